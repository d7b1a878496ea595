// A seeded model test of INSERT, UPDATE and DELETE: random statements with
// random conflict actions, some inside transactions that commit or roll
// back, run against a table with an INTEGER PRIMARY KEY, a UNIQUE column, a
// CHECK, a plain index, a two-column index and a partial index, and against
// an in-memory model of the table (std::map) that applies the same rules.
// After each statement the rows and the result must agree with the model;
// after each batch every index must hold exactly its table's entries and
// PRAGMA integrity_check must find nothing.
//
// The suite runs a few hundred statements per seed. A longer run:
//   ZORBEL_CHANGE_MODEL_ROUNDS=20000 build/release/test/unit_change
//       --gtest_filter='Seeds/ModelTest.*'
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "test/unit/change/change_test_util.h"

namespace changetest {
namespace {

struct ModelRow {
  int64_t b;
  std::optional<int> c;  // the UNIQUE column: 'c<n>' or NULL
  int64_t d;
};

using Model = std::map<int64_t, ModelRow>;

enum class Action { kAbort, kFail, kIgnore, kReplace, kRollback };

const char* actionSql(Action action) {
  switch (action) {
    case Action::kAbort:
      return "OR ABORT ";
    case Action::kFail:
      return "OR FAIL ";
    case Action::kIgnore:
      return "OR IGNORE ";
    case Action::kReplace:
      return "OR REPLACE ";
    case Action::kRollback:
      return "OR ROLLBACK ";
  }
  return "";
}

std::string cText(const std::optional<int>& c) {
  return c.has_value() ? "'c" + std::to_string(*c) + "'" : "NULL";
}

std::string render(const Model& model) {
  std::string out;
  for (const auto& [a, row] : model) {
    if (!out.empty()) out += "\n";
    out += std::to_string(a) + "|" + std::to_string(row.b) + "|" + cText(row.c) + "|" +
           std::to_string(row.d);
  }
  return out;
}

// The row of `model` other than `self` whose c is `c`, if any.
std::optional<int64_t> holderOf(const Model& model, const std::optional<int>& c, int64_t self) {
  if (!c.has_value()) return std::nullopt;
  for (const auto& [a, row] : model) {
    if (a != self && row.c == c) return a;
  }
  return std::nullopt;
}

// The outcome of one statement in the model: the error it reports ("" for
// none) and whether the whole transaction ends (ROLLBACK).
struct Outcome {
  std::string error;
  bool rollback = false;
};

const char* const kCheckError = "CHECK constraint failed: t";
const char* const kKeyError = "UNIQUE constraint failed: t.a";
const char* const kUniqueError = "UNIQUE constraint failed: t.c";

// No row: the `old` of an INSERT (rowids may be negative).
constexpr int64_t kNoRow = INT64_MIN;

// Applies one row change to `model`: the new row `row` at rowid `a`,
// replacing the row at `old` (an UPDATE) or nothing (kNoRow, an INSERT).
// Returns the error of the first check that fails (rows change only when it
// is "", or for REPLACE, when what stood in the way was removed).
// `uniqueFirst`: the UNIQUE index is checked before the key (a WITHOUT
// ROWID table checks its primary key among its indexes, after this one).
std::string applyRow(Model* model, int64_t old, int64_t a, const ModelRow& row, Action action,
                     bool uniqueFirst, bool* skipped) {
  *skipped = false;
  if (row.b < 0) {
    if (action == Action::kIgnore) {
      *skipped = true;
      return "";
    }
    return kCheckError;
  }
  const bool keyTaken = a != old && model->count(a) != 0;
  const std::optional<int64_t> holder = holderOf(*model, row.c, old);
  if (keyTaken || holder.has_value()) {
    if (action == Action::kIgnore) {
      *skipped = true;
      return "";
    }
    if (action != Action::kReplace) {
      if (uniqueFirst && holder.has_value()) return kUniqueError;
      return keyTaken ? kKeyError : kUniqueError;
    }
    if (keyTaken) model->erase(a);
    std::optional<int64_t> other = holderOf(*model, row.c, old);
    if (other.has_value()) model->erase(*other);
  }
  if (old != kNoRow) model->erase(old);
  (*model)[a] = row;
  return "";
}

// The seed, and whether the table is WITHOUT ROWID (its key is then a
// PRIMARY KEY column, never chosen by the insert).
using ModelParam = std::tuple<uint64_t, bool>;

class ModelTest : public ChangeTest, public ::testing::WithParamInterface<ModelParam> {
 protected:
  void SetUp() override {
    ChangeTest::SetUp();
    withoutRowid_ = std::get<1>(GetParam());
    create({withoutRowid_
                ? "CREATE TABLE t(a PRIMARY KEY, b CHECK(b >= 0), c UNIQUE, d) WITHOUT ROWID"
                : "CREATE TABLE t(a INTEGER PRIMARY KEY, b CHECK(b >= 0), c UNIQUE, d)",
            "CREATE INDEX tb ON t(b)", "CREATE INDEX tdc ON t(d, c)",
            "CREATE INDEX tpartial ON t(b) WHERE d > 5"});
  }

  bool withoutRowid_ = false;
  std::mt19937_64 random_;
  Model model_;
  std::optional<Model> transaction_;  // the model at BEGIN while one is open

  int pick(int low, int high) {
    return static_cast<int>(std::uniform_int_distribution<int>(low, high)(random_));
  }
  Action pickAction() {
    static const Action kActions[] = {Action::kAbort, Action::kFail, Action::kIgnore,
                                      Action::kReplace, Action::kRollback};
    return kActions[pick(0, 4)];
  }
  ModelRow pickRow() {
    ModelRow row;
    row.b = pick(-1, 30);
    if (pick(0, 5) != 0) row.c = pick(0, 40);
    row.d = pick(0, 9);
    return row;
  }

  // Ends a statement that failed with `action`: ABORT and FAIL keep what
  // the statement may keep, ROLLBACK ends the transaction.
  void settle(Model* statement, const Model& before, const Outcome& outcome, Action action) {
    if (outcome.error.empty()) return;
    if (action == Action::kRollback) {
      *statement = transaction_.has_value() ? *transaction_ : before;
      transaction_.reset();
    } else if (action != Action::kFail) {
      *statement = before;
    }
  }

  // A random INSERT of one to three rows: the SQL and its model outcome.
  std::string randomInsert(Outcome* outcome) {
    const Action action = pickAction();
    std::string sql = std::string("INSERT ") + actionSql(action) + "INTO t VALUES";
    Model next = model_;
    const int count = pick(1, 3);
    for (int i = 0; i < count; i++) {
      const ModelRow row = pickRow();
      const bool autoKey = !withoutRowid_ && pick(0, 3) == 0;
      int64_t a = autoKey ? 0 : pick(1, 60);
      sql += (i > 0 ? ", (" : " (") + (autoKey ? std::string("NULL") : std::to_string(a)) + ", " +
             std::to_string(row.b) + ", " + cText(row.c) + ", " + std::to_string(row.d) + ")";
      if (!outcome->error.empty()) continue;
      if (autoKey) a = next.empty() ? 1 : next.rbegin()->first + 1;
      bool skipped = false;
      outcome->error = applyRow(&next, kNoRow, a, row, action, withoutRowid_, &skipped);
    }
    settle(&next, model_, *outcome, action);
    model_ = next;
    return sql;
  }

  // A random UPDATE over a rowid range (rows change in rowid order).
  std::string randomUpdate(Outcome* outcome) {
    const Action action = pickAction();
    const int low = pick(1, 60);
    const int high = low + pick(0, 15);
    const int kind = pick(0, 3);
    const int step = pick(-3, 3);
    std::string set;
    switch (kind) {
      case 0:
        set = "b = b + " + std::to_string(step);
        break;
      case 1:
        set = "c = 'c' || (a % 7)";
        break;
      case 2:
        set = "a = a + " + std::to_string(step * 20 + 1);
        break;
      default:
        set = "d = (d + 1) % 10, b = b * 2";
        break;
    }
    const std::string sql = std::string("UPDATE ") + actionSql(action) + "t SET " + set +
                            " WHERE a BETWEEN " + std::to_string(low) + " AND " +
                            std::to_string(high);
    Model next = model_;
    std::vector<int64_t> keys;
    for (const auto& [a, row] : model_) {
      if (a >= low && a <= high) keys.push_back(a);
    }
    for (int64_t a : keys) {
      if (!outcome->error.empty()) break;
      auto found = next.find(a);
      if (found == next.end()) continue;  // a REPLACE removed it meanwhile
      ModelRow row = found->second;
      int64_t newKey = a;
      switch (kind) {
        case 0:
          row.b += step;
          break;
        case 1:
          row.c = static_cast<int>(a % 7);
          break;
        case 2:
          newKey = a + step * 20 + 1;
          break;
        default:
          row.d = (row.d + 1) % 10;
          row.b *= 2;
          break;
      }
      bool skipped = false;
      outcome->error = applyRow(&next, a, newKey, row, action, withoutRowid_, &skipped);
    }
    settle(&next, model_, *outcome, action);
    model_ = next;
    return sql;
  }

  std::string randomDelete() {
    std::string sql;
    std::vector<int64_t> gone;
    switch (pick(0, 6)) {
      case 0:
        sql = "DELETE FROM t";
        for (const auto& [a, row] : model_) gone.push_back(a);
        break;
      case 1:
      case 2: {
        const int b = pick(0, 30);
        sql = "DELETE FROM t WHERE b = " + std::to_string(b);
        for (const auto& [a, row] : model_) {
          if (row.b == b) gone.push_back(a);
        }
        break;
      }
      default: {
        const int low = pick(1, 60);
        const int high = low + pick(0, 5);
        sql =
            "DELETE FROM t WHERE a BETWEEN " + std::to_string(low) + " AND " + std::to_string(high);
        for (const auto& [a, row] : model_) {
          if (a >= low && a <= high) gone.push_back(a);
        }
        break;
      }
    }
    for (int64_t a : gone) model_.erase(a);
    return sql;
  }

  void runRounds(int rounds) {
    for (int round = 0; round < rounds; round++) {
      Outcome outcome;
      std::string sql;
      const int choice = pick(0, 19);
      if (choice < 9) {
        sql = randomInsert(&outcome);
      } else if (choice < 15) {
        sql = randomUpdate(&outcome);
      } else if (choice < 18) {
        sql = randomDelete();
      } else if (!transaction_.has_value()) {
        sql = "BEGIN";
        transaction_ = model_;
      } else if (pick(0, 1) == 0) {
        sql = "COMMIT";
        transaction_.reset();
      } else {
        sql = "ROLLBACK";
        model_ = *transaction_;
        transaction_.reset();
      }
      SCOPED_TRACE("round " + std::to_string(round) + ": " + sql);
      if (std::getenv("ZORBEL_CHANGE_MODEL_TRACE") != nullptr) std::printf("%s;\n", sql.c_str());
      const std::string result = run(sql);
      ASSERT_EQ(result, outcome.error.empty() ? "" : "error: " + outcome.error);
      ASSERT_EQ(zorbel3_get_autocommit(db_) != 0, !transaction_.has_value());
      ASSERT_EQ(rows("t"), render(model_));
      if (round % 25 == 24) {
        ASSERT_EQ(checkIndexes("t"), "");
        ASSERT_EQ(run("PRAGMA integrity_check"), "'ok'");
      }
    }
    if (transaction_.has_value()) {
      ASSERT_EQ(run("COMMIT"), "");
    }
    ASSERT_EQ(checkIndexes("t"), "");
    ASSERT_EQ(run("PRAGMA integrity_check"), "'ok'");
  }
};

TEST_P(ModelTest, RandomStatementsAgreeWithTheModel) {
  random_.seed(std::get<0>(GetParam()));
  int rounds = 400;
  if (const char* env = std::getenv("ZORBEL_CHANGE_MODEL_ROUNDS")) rounds = std::atoi(env);
  runRounds(rounds);
}

INSTANTIATE_TEST_SUITE_P(Seeds, ModelTest,
                         ::testing::Combine(::testing::Values(1, 2, 3), ::testing::Bool()));

}  // namespace
}  // namespace changetest
