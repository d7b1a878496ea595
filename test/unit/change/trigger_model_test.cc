// A seeded model test of row triggers on a wide table: random INSERT,
// UPDATE (of random columns, some past the 32nd, with values computed from
// the old row) and DELETE statements fire BEFORE and AFTER triggers, some
// with WHEN and UPDATE OF, that log old and new values of scattered
// columns. An in-memory model (std::map) applies the same statements and
// computes the log the triggers must write. After each statement the rows
// and the log must agree with the model (the log compared as a sorted list,
// the order of rows within a statement being the engine's choice).
//
// The suite runs a few hundred statements per seed. A longer run:
//   ZORBEL_TRIGGER_MODEL_ROUNDS=20000 build/release/test/unit_change
//       --gtest_filter='Seeds/TriggerModelTest.*'
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "test/unit/change/change_test_util.h"

namespace changetest {
namespace {

constexpr int kColumns = 40;
using Row = std::array<int64_t, kColumns>;
using Model = std::map<int64_t, Row>;

std::string column(int i) { return std::string("c").append(std::to_string(i)); }

std::vector<std::string> schema() {
  std::string table = "CREATE TABLE w(id INTEGER PRIMARY KEY";
  for (int i = 0; i < kColumns; i++) table.append(", ").append(column(i));
  table += ")";
  return {
      table,
      "CREATE INDEX w3 ON w(c3, c33)",
      "CREATE TABLE log(kind, a, b, c, d, e, f)",
      "CREATE TRIGGER w_bi BEFORE INSERT ON w WHEN new.c5 % 3 = 0 BEGIN"
      "  INSERT INTO log VALUES('bi', new.id, new.c5, new.c38, NULL, NULL, NULL); END",
      "CREATE TRIGGER w_ai AFTER INSERT ON w BEGIN"
      "  INSERT INTO log VALUES('ai', new.id, new.c3, new.c33, NULL, NULL, NULL); END",
      "CREATE TRIGGER w_bu BEFORE UPDATE OF c1, c34 ON w BEGIN"
      "  INSERT INTO log VALUES('bu', old.id, old.c1, new.c1, old.c34, new.c34, old.c20); END",
      "CREATE TRIGGER w_au AFTER UPDATE ON w BEGIN"
      "  INSERT INTO log VALUES('au', new.id, old.c0, new.c35, old.c39, new.c2, old.c31); END",
      "CREATE TRIGGER w_bd BEFORE DELETE ON w WHEN old.c7 > 50 BEGIN"
      "  INSERT INTO log VALUES('bd', old.id, old.c7, old.c36, NULL, NULL, NULL); END",
      "CREATE TRIGGER w_ad AFTER DELETE ON w BEGIN"
      "  INSERT INTO log VALUES('ad', old.id, old.c32, NULL, NULL, NULL, NULL); END",
  };
}

std::string logLine(const char* kind, std::vector<std::string> values) {
  std::string line = "'";
  line.append(kind).append("'");
  while (values.size() < 6) values.push_back("NULL");
  for (const std::string& value : values) line.append("|").append(value);
  return line;
}

std::string num(int64_t value) { return std::to_string(value); }

std::string sortedLines(const std::string& text) {
  std::vector<std::string> lines;
  std::stringstream stream(text);
  for (std::string line; std::getline(stream, line);) lines.push_back(line);
  std::sort(lines.begin(), lines.end());
  std::string out;
  for (const std::string& line : lines) out += line + "\n";
  return out;
}

std::string render(const Model& model) {
  std::string out;
  for (const auto& [id, row] : model) {
    if (!out.empty()) out += "\n";
    out += num(id);
    for (int64_t value : row) out.append("|").append(num(value));
  }
  return out;
}

class TriggerModelTest : public ChangeTest, public ::testing::WithParamInterface<uint32_t> {
 protected:
  // One random statement: its SQL, applied to `model`, with the log lines
  // its triggers must write appended to `expectedLog`.
  std::string nextStatement(std::mt19937& random, Model* model,
                            std::vector<std::string>* expectedLog) {
    auto pick = [&](int n) { return static_cast<int>(random() % static_cast<uint32_t>(n)); };
    const int kind = pick(10);
    if (kind < 4 || model->size() < 3) {
      std::string sql = "INSERT INTO w VALUES";
      const int count = 1 + pick(3);
      for (int k = 0; k < count; k++) {
        int64_t id = 1 + pick(500);
        while (model->count(id) != 0) id = 1 + pick(500);
        Row row;
        for (int i = 0; i < kColumns; i++) row[static_cast<size_t>(i)] = pick(100);
        sql += (k > 0 ? ", (" : " (") + num(id);
        for (int64_t value : row) sql.append(", ").append(num(value));
        sql += ")";
        (*model)[id] = row;
        if (row[5] % 3 == 0)
          expectedLog->push_back(logLine("bi", {num(id), num(row[5]), num(row[38])}));
        expectedLog->push_back(logLine("ai", {num(id), num(row[3]), num(row[33])}));
      }
      return sql;
    }
    const int modulus = 2 + pick(4);
    const int remainder = pick(modulus);
    const std::string where = " WHERE id % " + num(modulus) + " = " + num(remainder);
    auto matches = [&](int64_t id) { return id % modulus == remainder; };
    if (kind < 8) {
      // SET 1 to 3 distinct columns, each to a constant or to another
      // column of the old row plus a constant.
      std::vector<int> targets;
      const int count = 1 + pick(3);
      while (static_cast<int>(targets.size()) < count) {
        // Favour the columns the triggers watch.
        const int choices[] = {1, 34, 2, 35, pick(kColumns), pick(kColumns)};
        const int target = choices[pick(6)];
        if (std::find(targets.begin(), targets.end(), target) == targets.end()) {
          targets.push_back(target);
        }
      }
      struct Set {
        int target;
        int source;  // -1: a constant
        int64_t value;
      };
      std::vector<Set> sets;
      std::string sql = "UPDATE w SET ";
      for (size_t k = 0; k < targets.size(); k++) {
        Set set{targets[k], pick(2) == 0 ? -1 : pick(kColumns), pick(100)};
        sql += (k > 0 ? ", " : "") + column(set.target) + " = " +
               (set.source < 0 ? num(set.value) : column(set.source) + " + " + num(set.value));
        sets.push_back(set);
      }
      const bool watched = std::any_of(sets.begin(), sets.end(), [](const Set& set) {
        return set.target == 1 || set.target == 34;
      });
      for (auto& [id, row] : *model) {
        if (!matches(id)) continue;
        const Row old = row;
        for (const Set& set : sets) {
          row[static_cast<size_t>(set.target)] =
              set.source < 0 ? set.value : old[static_cast<size_t>(set.source)] + set.value;
        }
        if (watched) {
          expectedLog->push_back(logLine(
              "bu", {num(id), num(old[1]), num(row[1]), num(old[34]), num(row[34]), num(old[20])}));
        }
        expectedLog->push_back(logLine(
            "au", {num(id), num(old[0]), num(row[35]), num(old[39]), num(row[2]), num(old[31])}));
      }
      return sql + where;
    }
    for (auto it = model->begin(); it != model->end();) {
      if (!matches(it->first)) {
        ++it;
        continue;
      }
      const Row& old = it->second;
      if (old[7] > 50) {
        expectedLog->push_back(logLine("bd", {num(it->first), num(old[7]), num(old[36])}));
      }
      expectedLog->push_back(logLine("ad", {num(it->first), num(old[32])}));
      it = model->erase(it);
    }
    return "DELETE FROM w" + where;
  }
};

TEST_P(TriggerModelTest, RandomStatementsAgreeWithTheModel) {
  create(schema());
  // Every statement commits; the disk need not keep them.
  ASSERT_EQ(run("PRAGMA synchronous = OFF"), "");
  std::mt19937 random(GetParam());
  int rounds = 300;
  if (const char* text = std::getenv("ZORBEL_TRIGGER_MODEL_ROUNDS"); text != nullptr) {
    rounds = std::max(1, std::atoi(text));
  }
  Model model;
  for (int round = 0; round < rounds; round++) {
    std::vector<std::string> expectedLog;
    const std::string sql = nextStatement(random, &model, &expectedLog);
    SCOPED_TRACE(sql);
    ASSERT_EQ(run(sql), "");
    std::string expected;
    std::sort(expectedLog.begin(), expectedLog.end());
    for (const std::string& line : expectedLog) expected += line + "\n";
    ASSERT_EQ(sortedLines(run("SELECT * FROM log")), expected) << "round " << round;
    std::string columns = "id";
    for (int i = 0; i < kColumns; i++) columns.append(", ").append(column(i));
    ASSERT_EQ(run(std::string("SELECT ").append(columns).append(" FROM w ORDER BY id")),
              render(model))
        << "round " << round;
    ASSERT_EQ(run("DELETE FROM log"), "");
    if (round % 50 == 49) {
      ASSERT_EQ(checkIndexes("w"), "");
      ASSERT_EQ(run("PRAGMA integrity_check"), "'ok'");
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Seeds, TriggerModelTest, ::testing::Values(1u, 7u, 2027u));

}  // namespace
}  // namespace changetest
