// Shared fixture for the expression- and query-tree tests: an open in-memory
// connection with lookaside off (so that every allocation reaches the
// counting allocator and fault injection), a parse context on it, balanced
// memory checked after each test, a renderer of trees as text, and a helper
// that runs a workload failing the Nth allocation for N = 1, 2, ...
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "test/unit/vm/vdbe_test_util.h"
#include "zorbel3/parse/parse.h"
#include "zorbel3/query/query.h"

namespace querytest {

inline Token tok(const char* text) {
  return Token{text, static_cast<unsigned int>(text != nullptr ? std::strlen(text) : 0)};
}

template <typename T, void (*View)(StrAccum*, const T*)>
std::string render(const T* tree) {
  StrAccum acc;
  zorbel3StrAccumInit(&acc, nullptr, nullptr, 0, 1 << 20);
  View(&acc, tree);
  char* text = zorbel3StrAccumFinish(&acc);
  std::string result = text != nullptr ? text : "";
  zorbel3_free(text);
  return result;
}

inline std::string view(const Expr* expr) { return render<Expr, zorbel3TreeViewExpr>(expr); }
inline std::string view(const ExprList* list) {
  return render<ExprList, zorbel3TreeViewExprList>(list);
}
inline std::string view(const Select* select) {
  return render<Select, zorbel3TreeViewSelect>(select);
}
inline std::string view(const SrcList* list) {
  return render<SrcList, zorbel3TreeViewSrcList>(list);
}
inline std::string view(const IdList* list) { return render<IdList, zorbel3TreeViewIdList>(list); }

class TreeTest : public vdbetest::VdbeTest {
 protected:
  void SetUp() override {
    vdbetest::VdbeTest::SetUp();
    zorbel3LookasideDisable(db_);
    zorbel3ParseInit(&parse_, db_);
  }
  void TearDown() override {
    zorbel::test::StopFailingAllocations();
    resetParse();
    zorbel3LookasideEnable(db_);
    vdbetest::VdbeTest::TearDown();
  }
  void resetParse() {
    zorbel3ParserReset(&parse_);
    if (parse_.vdbe != nullptr) zorbel3VdbeDelete(parse_.vdbe);
    zorbel3ParseInit(&parse_, db_);
  }
  std::string error() const { return parse_.errorMessage != nullptr ? parse_.errorMessage : ""; }

  Expr* leaf(int op, const char* text, int dequote = 0) {
    Token t = tok(text);
    return zorbel3ExprAlloc(db_, op, &t, dequote);
  }
  Expr* id(const char* name) { return leaf(TK_IDENTIFIER, name); }
  Expr* num(const char* text) { return leaf(TK_INTEGER_LITERAL, text); }
  Expr* binary(int op, Expr* left, Expr* right) { return zorbel3PExpr(&parse_, op, left, right); }

  // Runs `workload` with allocation N failing for N = 1, 2, ... until a run
  // sees no injected failure. `workload` returns true when it produced its
  // result; after each failed run memory must be back where it started and
  // the connection's out-of-memory fault raised.
  void failEveryAllocation(const std::function<bool()>& workload, int limit = 400) {
    zorbel3_int64 bytes = zorbel3_memory_used();
    zorbel3_int64 count = vdbetest::liveAllocations();
    bool done = false;
    int runs = 0;
    for (int n = 1; n < limit && !done; n++) {
      runs = n;
      SCOPED_TRACE("failing allocation " + std::to_string(n));
      zorbel::test::FailAllocationAt(n);
      bool produced = workload();
      int failures = zorbel::test::StopFailingAllocations();
      if (failures == 0) {
        EXPECT_TRUE(produced);
        done = true;
      } else {
        EXPECT_TRUE(db_->oomRaised != 0);
      }
      resetParse();
      zorbel3OomClear(db_);
      ASSERT_EQ(zorbel3_memory_used(), bytes);
      ASSERT_EQ(vdbetest::liveAllocations(), count);
    }
    EXPECT_TRUE(done) << "the workload never completed";
    EXPECT_GT(runs, 5) << "the workload allocates too little to exercise failures";
  }

  ParseContext parse_{};
};

}  // namespace querytest
