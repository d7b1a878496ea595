// Shared fixture for the program, opcode and interpreter tests (and the
// function-registry tests): an open in-memory connection per test with the
// engine's log captured, balanced-memory checks around each test, a program
// under construction that is freed on every path, and a readable rendering
// of cells.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "test/unit/api/api_test_util.h"
#include "zorbel3/api/connection.h"
#include "zorbel3/api/func.h"
#include "zorbel3/core/core.h"
#include "zorbel3/vm/vm.h"

namespace vdbetest {

inline zorbel3_int64 liveAllocations() {
  zorbel3_int64 current = 0;
  zorbel3_int64 highwater = 0;
  EXPECT_EQ(zorbel3_status64(ZORBEL_STATUS_MALLOC_COUNT, &current, &highwater, 0), ZORBEL_OK);
  return current;
}

// "NULL", "INT:5", "REAL:3.5", "TEXT:abc" or "BLOB:<hex>" for a cell.
inline std::string describe(const Mem* cell) {
  if ((cell->flags & CELL_NULL) != 0) return "NULL";
  if ((cell->flags & CELL_INT) != 0) return "INT:" + std::to_string(cell->value.intValue);
  if ((cell->flags & CELL_REAL) != 0) {
    char text[64];
    std::snprintf(text, sizeof(text), "REAL:%.17g", cell->value.realValue);
    return text;
  }
  if ((cell->flags & CELL_TEXT) != 0) return "TEXT:" + std::string(cell->text, cell->byteCount);
  if ((cell->flags & CELL_BLOB) != 0) {
    std::string hex = "BLOB:";
    for (int i = 0; i < cell->byteCount; i++) {
      char pair[4];
      std::snprintf(pair, sizeof(pair), "%02x", static_cast<unsigned char>(cell->text[i]));
      hex += pair;
    }
    return hex;
  }
  if ((cell->flags & CELL_UNDEFINED) != 0) return "UNDEFINED";
  return "?";
}

// A program being built on `db`; deleted (with its builder state) on scope exit.
class Program {
 public:
  explicit Program(zorbel3* db, int registers = 16) {
    builder_.db = db;
    builder_.memCount = registers;
    vdbe_ = zorbel3VdbeCreate(&builder_);
  }
  ~Program() {
    zorbel3VdbeBuilderClear(&builder_);
    zorbel3VdbeDelete(vdbe_);
  }
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  Vdbe* get() { return vdbe_; }
  Vdbe* operator->() { return vdbe_; }
  VdbeBuilder& builder() { return builder_; }
  void ready() { zorbel3VdbeMakeReady(vdbe_, &builder_); }
  int run() { return zorbel3VdbeRun(vdbe_); }
  Mem* reg(int index) { return &vdbe_->mem[index]; }
  std::string error() const { return vdbe_->errMsg != nullptr ? vdbe_->errMsg : ""; }

 private:
  VdbeBuilder builder_{};
  Vdbe* vdbe_ = nullptr;
};

// An open in-memory connection per test; memory must balance afterwards.
class VdbeTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    apitest::ensureLogCapture();
    // Warm up process-wide structures (the connection registry) so that
    // they do not count against the first test's balance.
    zorbel3* db = nullptr;
    ASSERT_EQ(zorbel3_open_v2(":memory:", &db, ZORBEL_OPEN_READWRITE | ZORBEL_OPEN_CREATE, nullptr),
              ZORBEL_OK);
    ASSERT_EQ(zorbel3_close(db), ZORBEL_OK);
  }
  void SetUp() override {
    startBytes_ = zorbel3_memory_used();
    startCount_ = liveAllocations();
    ASSERT_EQ(
        zorbel3_open_v2(":memory:", &db_, ZORBEL_OPEN_READWRITE | ZORBEL_OPEN_CREATE, nullptr),
        ZORBEL_OK);
    apitest::LogCapture::instance().clear();
  }
  void TearDown() override {
    zorbel::test::StopFailingAllocations();
    if (db_ != nullptr) {
      zorbel3OomClear(db_);
      db_->activeStmts = 0;
      EXPECT_EQ(zorbel3_close(db_), ZORBEL_OK);
    }
    EXPECT_EQ(zorbel3_memory_used(), startBytes_) << "memory not given back";
    EXPECT_EQ(liveAllocations(), startCount_) << "allocations not given back";
  }

  // Clears an out-of-memory state left by a failed allocation.
  void clearFault() {
    zorbel::test::StopFailingAllocations();
    zorbel3OomClear(db_);
  }

  zorbel3* db_ = nullptr;
  zorbel3_int64 startBytes_ = 0;
  zorbel3_int64 startCount_ = 0;
};

}  // namespace vdbetest
