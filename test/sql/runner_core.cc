// The SQL test runner: scripts of SQL statements with their expected
// outcomes, run through the public C interface (never through the shell's
// rendering).
//
// A script is a list of records separated by blank lines; lines that start
// with "#" are comments. Each record starts with a directive line:
//
//   statement ok [changes N]
//   SQL...
//       The SQL (any number of statements, up to the next blank line) must
//       succeed; with "changes N", zorbel3_changes() afterwards must be N.
//
//   statement error [CODE] [: MESSAGE]
//   SQL...
//       One of the statements must fail (the ones before it must succeed).
//       CODE is a result code name without its ZORBEL_ prefix (ERROR,
//       CONSTRAINT_UNIQUE, ...), a number, or "*" for any; it is compared
//       with the extended code. MESSAGE, when given, is compared with
//       zorbel3_errmsg() exactly.
//
//   query [sorted] [names]
//   SQL...
//   ----
//   ROWS...
//       The SQL must succeed and produce exactly ROWS, one line per row,
//       values separated by " | ". A value shows its storage class by its
//       form: NULL, an integer as digits (42), a real always with a point or
//       an exponent (42.0, 1.5e+300), text in single quotes with inner
//       quotes doubled ('it''s'), a blob as x'00ff'. "sorted" sorts the
//       actual rows (as text) before comparing; "names" makes the first
//       line the column names, separated by " | ".
//
//   connection NAME
//       Later records run on the connection NAME, opened on the script's
//       database at its first use (the first connection is "main").
//   close NAME
//       Closes that connection (zorbel3_close must succeed).
//   setting NAME VALUE
//       Runs "PRAGMA NAME=VALUE" on every connection when it opens (and at
//       once on those open already): page_size, journal_mode, ...
//   matrix NAME VALUE1 VALUE2 ...
//       Runs the whole script once per value, each time as if it began with
//       "setting NAME VALUE". Several matrix records multiply.
//   database memory
//       The connections open ":memory:" (each its own database) instead of a
//       fresh file in the run's directory.
//
// In the SQL of a record "${dir}" stands for the run's directory (where
// further database files may be created, for ATTACH). Each run starts with
// that directory empty.
//   autocommit 0|1
//       zorbel3_get_autocommit() of the current connection must be that value
//       (1: no explicit transaction is open).
//   limit NAME VALUE
//       Sets the run-time limit NAME of the current connection to VALUE with
//       zorbel3_limit(); NAME is a limit's name without its ZORBEL_LIMIT_
//       prefix (LENGTH, LIKE_PATTERN_LENGTH, ...).
//   timezone TZ
//       The process's local time zone (the TZ environment variable, POSIX
//       form such as "EST5EDT,M3.2.0,M11.1.0") is TZ from here on; the zone
//       the run started with comes back when the run ends.
//
// Every failed expectation is reported as "FILE:LINE: what differs", with a
// line diff (- expected, + actual) for rows.
#include "test/sql/runner_core.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>

#include "zorbel3/zorbel3.h"

namespace sqltest {
namespace {

struct Record {
  int line = 0;                    // line of the directive
  std::vector<std::string> words;  // the directive's words
  std::string directive;           // the whole directive line
  std::string sql;                 // the SQL lines
  std::vector<std::string> rows;   // a query's expected lines
};

struct NamedCode {
  const char* name;
  int code;
};

constexpr NamedCode kCodes[] = {
    {"OK", ZORBEL_OK},
    {"ERROR", ZORBEL_ERROR},
    {"INTERNAL", ZORBEL_INTERNAL},
    {"PERM", ZORBEL_PERM},
    {"ABORT", ZORBEL_ABORT},
    {"BUSY", ZORBEL_BUSY},
    {"LOCKED", ZORBEL_LOCKED},
    {"NOMEM", ZORBEL_NOMEM},
    {"READONLY", ZORBEL_READONLY},
    {"INTERRUPT", ZORBEL_INTERRUPT},
    {"IOERR", ZORBEL_IOERR},
    {"CORRUPT", ZORBEL_CORRUPT},
    {"NOTFOUND", ZORBEL_NOTFOUND},
    {"FULL", ZORBEL_FULL},
    {"CANTOPEN", ZORBEL_CANTOPEN},
    {"PROTOCOL", ZORBEL_PROTOCOL},
    {"EMPTY", ZORBEL_EMPTY},
    {"SCHEMA", ZORBEL_SCHEMA},
    {"TOOBIG", ZORBEL_TOOBIG},
    {"CONSTRAINT", ZORBEL_CONSTRAINT},
    {"MISMATCH", ZORBEL_MISMATCH},
    {"MISUSE", ZORBEL_MISUSE},
    {"NOLFS", ZORBEL_NOLFS},
    {"AUTH", ZORBEL_AUTH},
    {"FORMAT", ZORBEL_FORMAT},
    {"RANGE", ZORBEL_RANGE},
    {"NOTADB", ZORBEL_NOTADB},
    {"NOTICE", ZORBEL_NOTICE},
    {"WARNING", ZORBEL_WARNING},
    {"ABORT_ROLLBACK", ZORBEL_ABORT_ROLLBACK},
    {"LOCKED_SHAREDCACHE", ZORBEL_LOCKED_SHAREDCACHE},
    {"READONLY_ROLLBACK", ZORBEL_READONLY_ROLLBACK},
    {"CONSTRAINT_CHECK", ZORBEL_CONSTRAINT_CHECK},
    {"CONSTRAINT_COMMITHOOK", ZORBEL_CONSTRAINT_COMMITHOOK},
    {"CONSTRAINT_FOREIGNKEY", ZORBEL_CONSTRAINT_FOREIGNKEY},
    {"CONSTRAINT_NOTNULL", ZORBEL_CONSTRAINT_NOTNULL},
    {"CONSTRAINT_PRIMARYKEY", ZORBEL_CONSTRAINT_PRIMARYKEY},
    {"CONSTRAINT_TRIGGER", ZORBEL_CONSTRAINT_TRIGGER},
    {"CONSTRAINT_UNIQUE", ZORBEL_CONSTRAINT_UNIQUE},
    {"CONSTRAINT_ROWID", ZORBEL_CONSTRAINT_ROWID},
};

std::string codeName(int code) {
  for (const NamedCode& named : kCodes) {
    if (named.code == code) return std::string(named.name) + " (" + std::to_string(code) + ")";
  }
  return std::to_string(code);
}

constexpr NamedCode kLimits[] = {
    {"LENGTH", ZORBEL_LIMIT_LENGTH},
    {"SQL_LENGTH", ZORBEL_LIMIT_SQL_LENGTH},
    {"COLUMN", ZORBEL_LIMIT_COLUMN},
    {"EXPR_DEPTH", ZORBEL_LIMIT_EXPR_DEPTH},
    {"COMPOUND_SELECT", ZORBEL_LIMIT_COMPOUND_SELECT},
    {"VDBE_OP", ZORBEL_LIMIT_VDBE_OP},
    {"FUNCTION_ARG", ZORBEL_LIMIT_FUNCTION_ARG},
    {"ATTACHED", ZORBEL_LIMIT_ATTACHED},
    {"LIKE_PATTERN_LENGTH", ZORBEL_LIMIT_LIKE_PATTERN_LENGTH},
    {"VARIABLE_NUMBER", ZORBEL_LIMIT_VARIABLE_NUMBER},
    {"TRIGGER_DEPTH", ZORBEL_LIMIT_TRIGGER_DEPTH},
    {"WORKER_THREADS", ZORBEL_LIMIT_WORKER_THREADS},
};

// The limit named by `text`, or -1 for an unknown name.
int limitOf(const std::string& text) {
  for (const NamedCode& named : kLimits) {
    if (text == named.name) return named.code;
  }
  return -1;
}

// The code named by `text`, or -1 for an unknown name.
int codeOf(const std::string& text) {
  if (!text.empty() && std::all_of(text.begin(), text.end(), ::isdigit)) return std::stoi(text);
  for (const NamedCode& named : kCodes) {
    if (text == named.name) return named.code;
  }
  return -1;
}

std::vector<std::string> splitWords(const std::string& line) {
  std::vector<std::string> words;
  std::istringstream in(line);
  std::string word;
  while (in >> word) words.push_back(word);
  return words;
}

std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::string line;
  std::istringstream in(text);
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

bool isBlank(const std::string& line) {
  return line.find_first_not_of(" \t\r") == std::string::npos;
}

// Parses the records of a script; a malformed directive is reported.
std::vector<Record> parseScript(const std::string& name, const std::string& text,
                                std::string* report, int* failures) {
  std::vector<Record> records;
  std::vector<std::string> lines = splitLines(text);
  size_t i = 0;
  while (i < lines.size()) {
    const std::string& line = lines[i];
    if (isBlank(line) || line[0] == '#') {
      i++;
      continue;
    }
    Record record;
    record.line = static_cast<int>(i + 1);
    record.directive = line;
    record.words = splitWords(line);
    i++;
    const std::string& kind = record.words[0];
    if (kind == "statement" || kind == "query") {
      bool inRows = false;
      while (i < lines.size() && !isBlank(lines[i])) {
        if (lines[i][0] == '#' && !inRows) {
          i++;
          continue;
        }
        if (kind == "query" && !inRows && lines[i] == "----") {
          inRows = true;
        } else if (inRows) {
          record.rows.push_back(lines[i]);
        } else {
          record.sql += lines[i] + "\n";
        }
        i++;
      }
      if (record.sql.empty()) {
        *report += name + ":" + std::to_string(record.line) + ": record without SQL\n";
        (*failures)++;
        continue;
      }
    } else if (kind != "connection" && kind != "close" && kind != "setting" && kind != "matrix" &&
               kind != "database" && kind != "autocommit" && kind != "limit" &&
               kind != "timezone") {
      *report +=
          name + ":" + std::to_string(record.line) + ": unknown directive \"" + kind + "\"\n";
      (*failures)++;
      continue;
    }
    records.push_back(std::move(record));
  }
  return records;
}

// A value as the row lines show it.
std::string renderValue(zorbel3_stmt* stmt, int column) {
  switch (zorbel3_column_type(stmt, column)) {
    case ZORBEL_NULL:
      return "NULL";
    case ZORBEL_INTEGER:
      return std::to_string(static_cast<long long>(zorbel3_column_int64(stmt, column)));
    case ZORBEL_FLOAT: {
      char buffer[64];
      zorbel3_snprintf(sizeof buffer, buffer, "%!.15g", zorbel3_column_double(stmt, column));
      std::string text = buffer;
      if (text.find_first_of(".eEnN") == std::string::npos) text += ".0";
      return text;
    }
    case ZORBEL_TEXT: {
      const auto* text = reinterpret_cast<const char*>(zorbel3_column_text(stmt, column));
      const int bytes = zorbel3_column_bytes(stmt, column);
      std::string out = "'";
      for (int i = 0; i < bytes; i++) {
        if (text[i] == '\'') out += '\'';
        out += text[i];
      }
      return out + "'";
    }
    default: {
      const auto* blob = static_cast<const unsigned char*>(zorbel3_column_blob(stmt, column));
      const int bytes = zorbel3_column_bytes(stmt, column);
      std::string out = "x'";
      static const char kHex[] = "0123456789abcdef";
      for (int i = 0; i < bytes; i++) {
        out += kHex[blob[i] >> 4];
        out += kHex[blob[i] & 15];
      }
      return out + "'";
    }
  }
}

std::string lineDiff(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  std::string out;
  std::vector<std::vector<int>> lcs(a.size() + 1, std::vector<int>(b.size() + 1, 0));
  for (size_t i = a.size(); i-- > 0;) {
    for (size_t j = b.size(); j-- > 0;) {
      lcs[i][j] = a[i] == b[j] ? lcs[i + 1][j + 1] + 1 : std::max(lcs[i + 1][j], lcs[i][j + 1]);
    }
  }
  size_t i = 0;
  size_t j = 0;
  while (i < a.size() || j < b.size()) {
    if (i < a.size() && j < b.size() && a[i] == b[j]) {
      out += "  " + a[i] + "\n";
      i++;
      j++;
    } else if (i < a.size() && (j == b.size() || lcs[i + 1][j] >= lcs[i][j + 1])) {
      out += "- " + a[i++] + "\n";
    } else {
      out += "+ " + b[j++] + "\n";
    }
  }
  if (!out.empty()) out.pop_back();  // the report adds the line's end
  return out;
}

// The outcome of running one SQL text.
struct Outcome {
  int code = ZORBEL_OK;  // the extended code of the first failure
  std::string message;
  std::vector<std::string> lines;  // result rows (names first when asked)
  int changes = 0;
};

Outcome runSql(zorbel3* db, const std::string& sql, bool withNames) {
  Outcome out;
  const char* next = sql.c_str();
  bool namesDone = !withNames;
  while (*next != 0) {
    zorbel3_stmt* stmt = nullptr;
    const char* tail = nullptr;
    int rc = zorbel3_prepare_v2(db, next, -1, &stmt, &tail);
    if (rc != ZORBEL_OK) {
      out.code = zorbel3_extended_errcode(db);
      out.message = zorbel3_errmsg(db);
      return out;
    }
    next = tail;
    if (stmt == nullptr) continue;
    const int columns = zorbel3_column_count(stmt);
    if (!namesDone && columns > 0) {
      std::string header;
      for (int i = 0; i < columns; i++) {
        if (i > 0) header += " | ";
        const char* name = zorbel3_column_name(stmt, i);
        header += name != nullptr ? name : "?";
      }
      out.lines.push_back(header);
      namesDone = true;
    }
    while ((rc = zorbel3_step(stmt)) == ZORBEL_ROW) {
      std::string row;
      for (int i = 0; i < columns; i++) {
        if (i > 0) row += " | ";
        row += renderValue(stmt, i);
      }
      out.lines.push_back(row);
    }
    if (rc != ZORBEL_DONE) {
      out.code = zorbel3_extended_errcode(db);
      out.message = zorbel3_errmsg(db);
      zorbel3_finalize(stmt);
      return out;
    }
    zorbel3_finalize(stmt);
  }
  out.changes = zorbel3_changes(db);
  return out;
}

class ScriptRun {
 public:
  ScriptRun(std::string name, const RunOptions& options,
            std::vector<std::pair<std::string, std::string>> settings, std::string label,
            std::string* report)
      : name_(std::move(name)),
        options_(options),
        settings_(std::move(settings)),
        label_(std::move(label)),
        report_(report) {}
  ScriptRun(const ScriptRun&) = delete;
  ScriptRun& operator=(const ScriptRun&) = delete;
  ~ScriptRun() {
    for (auto& [connectionName, db] : connections_) zorbel3_close_v2(db);
    if (zoneChanged_) {
      if (savedZone_.has_value()) {
        setenv("TZ", savedZone_->c_str(), 1);
      } else {
        unsetenv("TZ");
      }
      tzset();
    }
  }

  int run(const std::vector<Record>& records) {
    for (const Record& record : records) runRecord(record);
    return failures_;
  }

 private:
  void fail(const Record& record, const std::string& what) {
    *report_ += name_ + ":" + std::to_string(record.line) + ": " + label_ + what + "\n";
    failures_++;
  }

  // `sql` with every "${dir}" replaced by the run's directory.
  std::string expand(const std::string& sql) const {
    static const std::string kDir = "${dir}";
    std::string out = sql;
    for (size_t at = out.find(kDir); at != std::string::npos;
         at = out.find(kDir, at + options_.directory.size())) {
      out.replace(at, kDir.size(), options_.directory);
    }
    return out;
  }

  std::string databasePath() const {
    if (memory_) return ":memory:";
    return (std::filesystem::path(options_.directory) / "test.db").string();
  }

  zorbel3* connection(const Record& record) {
    auto found = connections_.find(current_);
    if (found != connections_.end()) return found->second;
    zorbel3* db = nullptr;
    if (zorbel3_open(databasePath().c_str(), &db) != ZORBEL_OK) {
      fail(record, "cannot open connection " + current_ + ": " +
                       (db != nullptr ? zorbel3_errmsg(db) : "out of memory"));
      zorbel3_close(db);
      return nullptr;
    }
    connections_[current_] = db;
    for (const auto& [setting, value] : settings_) applySetting(record, db, setting, value);
    return db;
  }

  void applySetting(const Record& record, zorbel3* db, const std::string& setting,
                    const std::string& value) {
    Outcome out = runSql(db, "PRAGMA " + setting + "=" + value + ";", false);
    if (out.code != ZORBEL_OK) {
      fail(record, "setting " + setting + "=" + value + " failed: " + codeName(out.code) + ": " +
                       out.message);
    }
  }

  void runRecord(const Record& record) {
    const std::vector<std::string>& words = record.words;
    const std::string& kind = words[0];
    if (kind == "connection" || kind == "close") {
      if (words.size() != 2) return fail(record, "expected: " + kind + " NAME");
      if (kind == "connection") {
        current_ = words[1];
        return;
      }
      auto found = connections_.find(words[1]);
      if (found == connections_.end()) return fail(record, "no connection " + words[1]);
      if (zorbel3_close(found->second) != ZORBEL_OK) {
        fail(record, "close failed: " + std::string(zorbel3_errmsg(found->second)));
        zorbel3_close_v2(found->second);
      }
      connections_.erase(found);
      return;
    }
    if (kind == "setting") {
      if (words.size() != 3) return fail(record, "expected: setting NAME VALUE");
      settings_.emplace_back(words[1], words[2]);
      for (auto& [connectionName, db] : connections_) applySetting(record, db, words[1], words[2]);
      return;
    }
    if (kind == "matrix") return;  // expanded by runScriptText
    if (kind == "timezone") {
      if (words.size() != 2) return fail(record, "expected: timezone TZ");
      if (!zoneChanged_) {
        const char* zone = std::getenv("TZ");
        if (zone != nullptr) savedZone_ = zone;
        zoneChanged_ = true;
      }
      setenv("TZ", words[1].c_str(), 1);
      tzset();
      return;
    }
    if (kind == "database") {
      if (words.size() != 2 || (words[1] != "memory" && words[1] != "file")) {
        return fail(record, "expected: database memory|file");
      }
      memory_ = words[1] == "memory";
      return;
    }
    zorbel3* db = connection(record);
    if (db == nullptr) return;
    if (kind == "autocommit") {
      if (words.size() != 2 || (words[1] != "0" && words[1] != "1")) {
        return fail(record, "expected: autocommit 0|1");
      }
      const int actual = zorbel3_get_autocommit(db);
      if (actual != std::stoi(words[1])) {
        fail(record, "autocommit is " + std::to_string(actual) + ", expected " + words[1]);
      }
      return;
    }
    if (kind == "limit") {
      if (words.size() != 3) return fail(record, "expected: limit NAME VALUE");
      const int limit = limitOf(words[1]);
      if (limit < 0) return fail(record, "unknown limit " + words[1]);
      char* end = nullptr;
      const long value = std::strtol(words[2].c_str(), &end, 10);
      if (*end != 0 || value < 0 || value > 0x7fffffff) {
        return fail(record, "limit value " + words[2] + " is not a number");
      }
      zorbel3_limit(db, limit, static_cast<int>(value));
      return;
    }
    if (kind == "statement") {
      runStatement(record, db);
    } else {
      runQuery(record, db);
    }
  }

  void runStatement(const Record& record, zorbel3* db) {
    const std::vector<std::string>& words = record.words;
    if (words.size() < 2) return fail(record, "expected: statement ok|error");
    Outcome out = runSql(db, expand(record.sql), false);
    if (words[1] == "ok") {
      if (out.code != ZORBEL_OK) {
        return fail(record, "statement failed: " + codeName(out.code) + ": " + out.message);
      }
      if (words.size() >= 4 && words[2] == "changes") {
        const int expected = std::stoi(words[3]);
        if (expected != out.changes) {
          fail(record,
               "changes differ: expected " + words[3] + ", got " + std::to_string(out.changes));
        }
      }
      return;
    }
    if (words[1] != "error") return fail(record, "expected: statement ok|error");
    // "statement error [CODE] [: MESSAGE]"
    std::string rest = record.directive.substr(record.directive.find("error") + 5);
    std::string message;
    bool hasMessage = false;
    if (size_t colon = rest.find(':'); colon != std::string::npos) {
      message = rest.substr(colon + 1);
      if (!message.empty() && message[0] == ' ') message.erase(0, 1);
      rest = rest.substr(0, colon);
      hasMessage = true;
    }
    std::vector<std::string> codeWords = splitWords(rest);
    int expectedCode = -2;  // any
    if (!codeWords.empty() && codeWords[0] != "*") {
      expectedCode = codeOf(codeWords[0]);
      if (expectedCode < 0) return fail(record, "unknown result code " + codeWords[0]);
    }
    if (out.code == ZORBEL_OK) {
      return fail(record, "statement succeeded, expected an error" +
                              (hasMessage ? ": " + message : std::string()));
    }
    const bool codeMatches = expectedCode == -2 || expectedCode == out.code;
    const bool messageMatches = !hasMessage || message == out.message;
    if (!codeMatches || !messageMatches) {
      std::string expected = expectedCode == -2 ? std::string("*") : codeName(expectedCode);
      if (hasMessage) expected += ": " + message;
      fail(record, "error differs:\n  expected " + expected + "\n  actual   " + codeName(out.code) +
                       ": " + out.message);
    }
  }

  void runQuery(const Record& record, zorbel3* db) {
    bool sorted = false;
    bool names = false;
    for (size_t i = 1; i < record.words.size(); i++) {
      if (record.words[i] == "sorted") {
        sorted = true;
      } else if (record.words[i] == "names") {
        names = true;
      } else {
        return fail(record, "unknown query option \"" + record.words[i] + "\"");
      }
    }
    Outcome out = runSql(db, expand(record.sql), names);
    if (out.code != ZORBEL_OK) {
      return fail(record, "query failed: " + codeName(out.code) + ": " + out.message);
    }
    std::vector<std::string> actual = out.lines;
    if (sorted) std::sort(actual.begin() + (names && !actual.empty() ? 1 : 0), actual.end());
    if (actual != record.rows) {
      fail(record, "query rows differ (- expected, + actual):\n" + lineDiff(record.rows, actual));
    }
  }

  std::string name_;
  const RunOptions& options_;
  std::vector<std::pair<std::string, std::string>> settings_;
  std::string label_;
  std::string* report_;
  std::map<std::string, zorbel3*> connections_;
  std::string current_ = "main";
  bool memory_ = false;
  int failures_ = 0;
  bool zoneChanged_ = false;              // a timezone record ran
  std::optional<std::string> savedZone_;  // TZ before it (none: unset)
};

}  // namespace

int runScriptText(const std::string& name, const std::string& text, const RunOptions& options,
                  std::string* report) {
  int failures = 0;
  std::vector<Record> records = parseScript(name, text, report, &failures);
  if (failures > 0) return failures;
  // Every combination of the matrix values is one run.
  std::vector<std::vector<std::pair<std::string, std::string>>> runs = {options.settings};
  for (const Record& record : records) {
    if (record.words[0] != "matrix") continue;
    if (record.words.size() < 3) {
      *report += name + ":" + std::to_string(record.line) + ": expected: matrix NAME VALUE...\n";
      return 1;
    }
    std::vector<std::vector<std::pair<std::string, std::string>>> expanded;
    for (const auto& base : runs) {
      for (size_t i = 2; i < record.words.size(); i++) {
        auto settings = base;
        settings.emplace_back(record.words[1], record.words[i]);
        expanded.push_back(std::move(settings));
      }
    }
    runs = std::move(expanded);
  }
  for (const auto& settings : runs) {
    std::string label;
    for (size_t i = options.settings.size(); i < settings.size(); i++) {
      label += "[" + settings[i].first + "=" + settings[i].second + "] ";
    }
    // Each run starts in an empty directory: a fresh database, and none of
    // the files an earlier run attached.
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator(options.directory, ignored)) {
      std::filesystem::remove_all(entry.path(), ignored);
    }
    ScriptRun run(name, options, settings, label, report);
    failures += run.run(records);
  }
  return failures;
}

int runScript(const std::string& path, const RunOptions& options, std::string* report) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    *report += path + ": cannot read the script\n";
    return 1;
  }
  std::stringstream text;
  text << in.rdbuf();
  return runScriptText(path, text.str(), options, report);
}

}  // namespace sqltest
