// Several connections on one database file at once, in threads of this
// process and in child processes, in rollback-journal and WAL mode, with
// short busy timeouts. Writers move amounts between accounts (the total
// never changes), log each transaction and count it; readers check, inside
// one read transaction, that the total holds and that the count equals the
// log. Every statement ends in success or a busy code (a transaction that
// meets one is rolled back); at the end the log holds exactly the
// transactions whose COMMIT succeeded, the count agrees and the file passes
// the integrity check.
//
// ZORBEL_ROBUST_SCALE=K multiplies the transactions of each worker
// (robust_env.h), e.g.
//   ZORBEL_ROBUST_SCALE=20 build/release/test/unit_robust --gtest_filter='SqlConcurrency*'
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "test/unit/robust/robust_db.h"
#include "test/unit/robust/robust_env.h"

namespace {

// Stress-tests file locking by running the same worker routine from threads and from forked
// children, then comparing the database with what the workers reported. SetUp creates the database
// and closes it before workers start, and each worker opens its own connection by path. A worker
// returns the sequence numbers it committed, directly into a result slot for a thread or as text
// over a pipe for a child. checkModel runs once the workers have finished and rebuilds the
// expected log from those numbers, so a result's index must equal its worker number.
constexpr int kAccounts = 8;
constexpr int kTotal = 1000;
constexpr int kTransactions = 60;
constexpr int kBusyTimeoutMs = 20;

class TempDir {
 public:
  TempDir() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern =
        std::string(base != nullptr && base[0] != 0 ? base : "/tmp") + "/zorbel_robust_XXXXXX";
    // mkdtemp replaces the X characters in place, so it needs a writable, zero-terminated buffer.
    // If it fails, path_ stays empty: SetUp asserts on that and the destructor then removes
    // nothing.
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back(0);
    if (mkdtemp(buffer.data()) != nullptr) path_ = buffer.data();
  }
  ~TempDir() {
    if (!path_.empty()) std::filesystem::remove_all(path_);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

struct WorkerResult {
  std::vector<int> committed;  // sequence numbers of the committed writes
  std::string problem;         // the first unclean outcome, if any
  int busy = 0;
  int reads = 0;
};

// Extended result codes keep the primary code in their low byte, so the mask makes every busy
// variant match. work turns extended codes on.
bool isBusy(int rc) { return (rc & 0xff) == ZORBEL_BUSY; }

// Whether the rows of robust::rowsOf end in no error or a busy one.
bool busyError(const std::string& rows) {
  // The 7 skips the length of "error: ", so "error: 517" parses as 517, whose low byte is 5. Text
  // with no error also passes, which lets the caller test both query results alike.
  const size_t at = rows.find("error: ");
  return at == std::string::npos || isBusy(std::atoi(rows.c_str() + at + 7));
}

// One worker: `transactions` transactions on its own connection.
WorkerResult work(const std::string& path, int worker, int transactions) {
  WorkerResult result;
  zorbel3* db = nullptr;
  if (zorbel3_open_v2(path.c_str(), &db, ZORBEL_OPEN_READWRITE, nullptr) != ZORBEL_OK) {
    result.problem = "open failed";
    zorbel3_close(db);
    return result;
  }
  zorbel3_extended_result_codes(db, 1);
  zorbel3_busy_timeout(db, kBusyTimeoutMs);
  // A seed fixed per worker (1 for worker 0, 7920 for worker 1) repeats the same choices each run.
  // Busy outcomes draw no numbers, so they don't shift later transactions; only the interleaving
  // varies.
  std::mt19937 random(static_cast<unsigned>(worker) * 7919u + 1u);
  // Runs one statement; false when it did not succeed (busy is recorded,
  // anything else is a problem).
  auto step = [&](const std::string& sql) {
    const int rc = robust::runAll(db, sql);
    if (rc == ZORBEL_OK) return true;
    if (isBusy(rc)) {
      result.busy++;
    } else if (result.problem.empty()) {
      // Only the first problem is kept, and setting it also ends the transaction loop.
      result.problem = sql + " returned " + std::to_string(rc) + " " + zorbel3_errmsg(db);
    }
    return false;
  };
  // Each number is tried once. A transaction lost to a busy code is not retried, so its number
  // leaves a gap in the log.
  for (int i = 0; i < transactions && result.problem.empty(); i++) {
    if (random() % 3 == 0) {
      bool ok = step("BEGIN");
      if (ok) {
        const std::string sum = robust::rowsOf(db, "SELECT sum(bal) FROM acct");
        const std::string counts =
            robust::rowsOf(db, "SELECT (SELECT n FROM counter) = (SELECT count(*) FROM log)");
        if (sum.find("error: ") == std::string::npos &&
            counts.find("error: ") == std::string::npos) {
          // rowsOf ends each value with a bar and each row with a newline, so the intact total
          // reads "1000|\n" and a true comparison "1|\n".
          if (sum != std::to_string(kTotal) + "|\n" || counts != "1|\n") {
            result.problem = "a read saw a half transaction: sum " + sum + " counts " + counts;
          }
          result.reads++;
        } else if (!busyError(sum) || !busyError(counts)) {
          result.problem = "read failed: " + sum + counts;
        } else {
          result.busy++;
        }
      }
      // Autocommit is 0 while a transaction is open. If COMMIT itself meets a busy code the
      // transaction stays open, and the rollback below must end it or the next BEGIN would fail.
      if (zorbel3_get_autocommit(db) == 0) step("COMMIT");
      if (zorbel3_get_autocommit(db) == 0) robust::runAll(db, "ROLLBACK");
      continue;
    }
    // The two accounts may coincide and balances may go negative; the sum holds either way. Moving
    // 7 from account 0 to 3 at the start gives 993 and 7, still 1000.
    const int from = static_cast<int>(random() % kAccounts);
    const int to = static_cast<int>(random() % kAccounts);
    const int amount = static_cast<int>(random() % 10);
    const std::vector<std::string> statements = {
        random() % 2 == 0 ? "BEGIN" : "BEGIN IMMEDIATE",
        "UPDATE acct SET bal = bal - " + std::to_string(amount) +
            " WHERE id = " + std::to_string(from),
        "UPDATE acct SET bal = bal + " + std::to_string(amount) +
            " WHERE id = " + std::to_string(to),
        "INSERT INTO log VALUES(" + std::to_string(worker) + ", " + std::to_string(i) + ")",
        "UPDATE counter SET n = n + 1",
        "COMMIT"};
    bool ok = true;
    for (const std::string& sql : statements) {
      // The assignment is intended. Stopping at the first failure keeps COMMIT from storing half a
      // transfer.
      if (!(ok = step(sql))) break;
    }
    // Reached with ok true only after COMMIT succeeded, so the number is one the log must contain.
    if (ok) result.committed.push_back(i);
    if (zorbel3_get_autocommit(db) == 0) robust::runAll(db, "ROLLBACK");
  }
  if (zorbel3_close(db) != ZORBEL_OK && result.problem.empty()) result.problem = "close failed";
  return result;
}

// Parameterized by journal mode. Every test instance gets a new fixture, hence its own directory
// and database.
class SqlConcurrency : public testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    path_ = dir_.path() + "/shared.db";
    zorbel3* db = nullptr;
    ASSERT_EQ(zorbel3_open(path_.c_str(), &db), ZORBEL_OK);
    std::string sql = std::string("PRAGMA journal_mode = ") + GetParam() +
                      "; CREATE TABLE acct(id INTEGER PRIMARY KEY, bal);"
                      "CREATE TABLE log(worker, seq, PRIMARY KEY(worker, seq));"
                      "CREATE TABLE counter(n); INSERT INTO counter VALUES(0);";
    for (int i = 0; i < kAccounts; i++) {
      sql += "INSERT INTO acct VALUES(" + std::to_string(i) + ", " +
             std::to_string(i == 0 ? kTotal : 0) + ");";
    }
    ASSERT_EQ(robust::runAll(db, sql), ZORBEL_OK) << zorbel3_errmsg(db);
    ASSERT_EQ(zorbel3_close(db), ZORBEL_OK);
  }

  // Checks the file against the writes the workers saw commit.
  void checkModel(const std::vector<WorkerResult>& results) {
    // The set sorts by worker, then sequence, matching the ORDER BY below. Commits 0 and 2 of
    // worker 0 and 5 of worker 1 give "0|0|\n0|2|\n1|5|\n" and a count of 3.
    std::set<std::pair<int, int>> expected;
    for (size_t w = 0; w < results.size(); w++) {
      EXPECT_EQ(results[w].problem, "") << "worker " << w;
      for (int seq : results[w].committed) expected.insert({static_cast<int>(w), seq});
    }
    zorbel3* db = nullptr;
    ASSERT_EQ(zorbel3_open(path_.c_str(), &db), ZORBEL_OK);
    std::string want;
    for (const auto& [worker, seq] : expected) {
      want += std::to_string(worker) + "|" + std::to_string(seq) + "|\n";
    }
    EXPECT_EQ(robust::rowsOf(db, "SELECT worker, seq FROM log ORDER BY worker, seq"), want);
    EXPECT_EQ(robust::rowsOf(db, "SELECT n FROM counter"), std::to_string(expected.size()) + "|\n");
    EXPECT_EQ(robust::rowsOf(db, "SELECT sum(bal) FROM acct"), std::to_string(kTotal) + "|\n");
    EXPECT_EQ(robust::integrityOf(db), "ok");
    EXPECT_EQ(zorbel3_close(db), ZORBEL_OK);
    int busy = 0;
    for (const WorkerResult& result : results) busy += result.busy;
    RecordProperty("committed", static_cast<int>(expected.size()));
    RecordProperty("busy", busy);
  }

  TempDir dir_;
  std::string path_;
};

TEST_P(SqlConcurrency, ThreadsShareOneFile) {
  constexpr int kThreads = 4;
  const int transactions = kTransactions * robust::scale();
  // Sized before the threads start and never resized, so each thread can fill its own slot without
  // a lock.
  std::vector<WorkerResult> results(kThreads);
  std::vector<std::thread> threads;
  for (int w = 0; w < kThreads; w++) {
    // w is captured by value because the loop changes it; the references stay valid until the
    // joins.
    threads.emplace_back(
        [&, w] { results[static_cast<size_t>(w)] = work(path_, w, transactions); });
  }
  for (std::thread& thread : threads) thread.join();
  checkModel(results);
}

TEST_P(SqlConcurrency, ProcessesShareOneFile) {
  constexpr int kProcesses = 3;
  const int transactions = kTransactions * robust::scale();
  std::vector<WorkerResult> results(kProcesses);
  std::vector<std::pair<pid_t, int>> children;
  for (int w = 0; w < kProcesses; w++) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(fds[0]);
      const WorkerResult result = work(path_, w, transactions);
      // The report is the busy count, the number of commits, the sequence numbers, a newline, then
      // the problem text. Two busy codes and commits 0, 4 and 5 give "2 3 0 4 5\n".
      std::string out = std::to_string(result.busy) + " " + std::to_string(result.committed.size());
      for (int seq : result.committed) out += " " + std::to_string(seq);
      out += "\n" + result.problem;
      const char* at = out.c_str();
      size_t left = out.size();
      // write may accept only part of the text, so the loop resumes after the bytes taken.
      while (left > 0) {
        const ssize_t written = write(fds[1], at, left);
        if (written <= 0) break;
        at += written;
        left -= static_cast<size_t>(written);
      }
      close(fds[1]);
      // _exit skips destructors, so the child does not delete the directory the others still use,
      // nor carry on running tests.
      _exit(0);
    }
    // The parent must drop its writing end, or the read loop below would never reach end of file.
    close(fds[1]);
    children.emplace_back(pid, fds[0]);
  }
  for (size_t w = 0; w < children.size(); w++) {
    std::string text;
    char buffer[4096];
    ssize_t got;
    // Draining the pipe comes before waitpid: a child blocked on a full pipe could not exit.
    while ((got = read(children[w].second, buffer, sizeof(buffer))) > 0) {
      text.append(buffer, static_cast<size_t>(got));
    }
    close(children[w].second);
    int status = 0;
    ASSERT_EQ(waitpid(children[w].first, &status, 0), children[w].first);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "worker " << w;
    const size_t newline = text.find('\n');
    ASSERT_NE(newline, std::string::npos) << "worker " << w << " reported nothing";
    WorkerResult& result = results[w];
    result.problem = text.substr(newline + 1);
    std::vector<int> numbers;
    const char* at = text.c_str();
    char* end = nullptr;
    // strtol skips newlines, so the position test is what keeps digits in the problem text from
    // being read as sequence numbers.
    for (long value = std::strtol(at, &end, 10); end != at && at < text.c_str() + newline;
         value = std::strtol(at, &end, 10)) {
      numbers.push_back(static_cast<int>(value));
      at = end;
    }
    ASSERT_GE(numbers.size(), 2u);
    result.busy = numbers[0];
    result.committed.assign(numbers.begin() + 2, numbers.end());
    // The count sent must match the numbers parsed, which exposes a garbled report.
    ASSERT_EQ(result.committed.size(), static_cast<size_t>(numbers[1]));
  }
  checkModel(results);
}

INSTANTIATE_TEST_SUITE_P(Modes, SqlConcurrency, testing::Values("delete", "wal"));

}  // namespace
