// Shared fixture for the value and record tests: a bare connection record with
// the memory layer set up (no lookaside), a length limit, balanced-memory checks
// after every test, and small helpers to make cells.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "zorbel3/api/connection.h"
#include "zorbel3/core/core.h"
#include "zorbel3/vm/vm.h"
#include "zorbel3/vm/vm_int.h"

namespace vmtest {

inline zorbel3_int64 liveAllocations() {
  zorbel3_int64 current = 0, highwater = 0;
  EXPECT_EQ(zorbel3_status64(ZORBEL_STATUS_MALLOC_COUNT, &current, &highwater, 0), ZORBEL_OK);
  return current;
}

// A cell released when it goes out of scope.
class Cell {
 public:
  explicit Cell(zorbel3* db) { zorbel3VdbeMemInit(&mem_, db, CELL_NULL); }
  ~Cell() { zorbel3VdbeMemRelease(&mem_); }
  Cell(const Cell&) = delete;
  Cell& operator=(const Cell&) = delete;
  Mem* get() { return &mem_; }
  Mem* operator->() { return &mem_; }
  Mem& operator*() { return mem_; }

 private:
  Mem mem_;
};

class VmTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(zorbel3_initialize(), ZORBEL_OK);
    startBytes_ = zorbel3_memory_used();
    startCount_ = liveAllocations();
    record_ = std::make_unique<zorbel3>();
    db_ = record_.get();
    zorbel3LookasideInitDisabled(db_);
    db_->aLimit[ZORBEL_LIMIT_LENGTH] = 1000000000;
    db_->encoding = ZORBEL_UTF8;
  }
  void TearDown() override {
    zorbel::test::StopFailingAllocations();
    zorbel3OomClear(db_);
    zorbel3LookasideEnd(db_);
    EXPECT_EQ(zorbel3_memory_used(), startBytes_) << "memory not given back";
    EXPECT_EQ(liveAllocations(), startCount_) << "allocations not given back";
  }

  // Cell setters that must succeed.
  static void setText(Mem* cell, std::string_view text, uint8_t encoding = ZORBEL_UTF8) {
    ASSERT_EQ(zorbel3VdbeMemSetStr(cell, text.data(), static_cast<int>(text.size()), encoding,
                                   ZORBEL_TRANSIENT),
              ZORBEL_OK);
  }
  static void setBlob(Mem* cell, std::string_view bytes) {
    ASSERT_EQ(zorbel3VdbeMemSetStr(cell, bytes.data(), static_cast<int>(bytes.size()), 0,
                                   ZORBEL_TRANSIENT),
              ZORBEL_OK);
  }
  static std::string bytesOf(const Mem* cell) {
    return std::string(cell->text != nullptr ? cell->text : "", cell->byteCount);
  }

  std::unique_ptr<zorbel3> record_;
  zorbel3* db_ = nullptr;
  zorbel3_int64 startBytes_ = 0;
  zorbel3_int64 startCount_ = 0;
};

}  // namespace vmtest
