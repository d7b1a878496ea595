// RowSet: sorted reading with duplicates dropped, batch tests, reuse after
// clearing, seeded model tests against std::set, and allocation failure at
// every chunk allocation.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <random>
#include <set>
#include <vector>

#include "zorbel3/api/connection.h"
#include "zorbel3/core/core.h"

namespace {

class RowSetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(zorbel3_initialize(), ZORBEL_OK);
    startBytes_ = zorbel3_memory_used();
    record_ = std::make_unique<zorbel3>();
    zorbel3LookasideInitDisabled(record_.get());
  }
  void TearDown() override {
    zorbel::test::StopFailingAllocations();
    zorbel3OomClear(record_.get());
    EXPECT_EQ(zorbel3_memory_used(), startBytes_);
  }

  // A RowSet in this fixture's space, allocating from `db`.
  zorbel::RowSet* make(zorbel3* db, unsigned spaceBytes = sizeof(space_)) {
    return zorbel3RowSetInit(db, space_, spaceBytes);
  }

  static std::vector<int64_t> drain(zorbel::RowSet* rowSet) {
    std::vector<int64_t> values;
    int64_t value = 0;
    while (zorbel3RowSetNext(rowSet, &value)) values.push_back(value);
    return values;
  }

  alignas(8) unsigned char space_[256];
  std::unique_ptr<zorbel3> record_;
  zorbel3_int64 startBytes_ = 0;
};

TEST_F(RowSetTest, ReadsBackSortedWithoutDuplicates) {
  struct Case {
    std::vector<int64_t> inserted;
    std::vector<int64_t> expected;
  };
  const std::vector<Case> cases = {
      {{5, 3, 5, 1}, {1, 3, 5}},
      {{}, {}},
      {{42}, {42}},
      {{1, 2, 3, 4}, {1, 2, 3, 4}},
      {{4, 3, 2, 1}, {1, 2, 3, 4}},
      {{7, 7, 7, 7, 7}, {7}},
      {{INT64_MAX, INT64_MIN, 0, -1, INT64_MAX}, {INT64_MIN, -1, 0, INT64_MAX}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.inserted.size());
    zorbel::RowSet* rowSet = make(nullptr);
    for (int64_t value : c.inserted) ASSERT_EQ(zorbel3RowSetInsert(rowSet, value), ZORBEL_OK);
    EXPECT_EQ(drain(rowSet), c.expected);
    int64_t value = 0;
    EXPECT_EQ(zorbel3RowSetNext(rowSet, &value), 0);  // stays empty
    zorbel3RowSetClear(rowSet);
  }
}

TEST_F(RowSetTest, BatchTests) {
  zorbel::RowSet* rowSet = make(nullptr);
  ASSERT_EQ(zorbel3RowSetTest(rowSet, 0, 7), 0);   // batch 0: plain insert
  EXPECT_EQ(zorbel3RowSetTest(rowSet, 1, 7), 1);   // seen by the next batch
  EXPECT_EQ(zorbel3RowSetTest(rowSet, 1, 8), 0);   // inserted, but only pending
  EXPECT_EQ(zorbel3RowSetTest(rowSet, 1, 8), 0);   // still pending within batch 1
  EXPECT_EQ(zorbel3RowSetTest(rowSet, 2, 8), 1);   // visible once batch 2 begins
  EXPECT_EQ(zorbel3RowSetTest(rowSet, -1, 9), 0);  // test only: not inserted
  EXPECT_EQ(zorbel3RowSetTest(rowSet, 3, 9), 0);
  EXPECT_EQ(zorbel3RowSetTest(rowSet, 3, 7), 1);
  zorbel3RowSetClear(rowSet);
  EXPECT_EQ(zorbel3RowSetTest(rowSet, 4, 7), 0);  // cleared
  zorbel3RowSetClear(rowSet);
}

TEST_F(RowSetTest, ClearAllowsReuse) {
  zorbel::RowSet* rowSet = make(nullptr);
  for (int round = 0; round < 3; round++) {
    SCOPED_TRACE(round);
    for (int64_t value = 500; value > 0; value--) {
      ASSERT_EQ(zorbel3RowSetInsert(rowSet, value * 3 + round), ZORBEL_OK);
    }
    std::vector<int64_t> values = drain(rowSet);  // drains and resets
    ASSERT_EQ(values.size(), 500u);
    for (size_t k = 0; k < values.size(); k++)
      EXPECT_EQ(values[k], static_cast<int64_t>(k + 1) * 3 + round);
  }
  EXPECT_EQ(zorbel3_memory_used(), startBytes_);  // chunks freed by the drain
}

TEST_F(RowSetTest, SpaceOfTheHeaderOnlyUsesChunks) {
  zorbel::RowSet* rowSet = make(nullptr, static_cast<unsigned>(zorbel3RowSetHeaderBytes()));
  for (int64_t value = 0; value < 100; value++)
    ASSERT_EQ(zorbel3RowSetInsert(rowSet, value), ZORBEL_OK);
  EXPECT_GT(zorbel3_memory_used(), startBytes_);
  zorbel3RowSetClear(rowSet);
}

TEST_F(RowSetTest, ReadModelAgainstStdSet) {
  for (uint32_t seed : {1u, 2u, 3u, 4u}) {
    SCOPED_TRACE(seed);
    std::mt19937_64 random(seed);
    zorbel::RowSet* rowSet = make(record_.get());
    std::set<int64_t> model;
    int count = static_cast<int>(random() % 3000);
    int64_t range = seed % 2 ? 200 : INT64_MAX;
    for (int k = 0; k < count; k++) {
      int64_t value = static_cast<int64_t>(random() % static_cast<uint64_t>(range)) - range / 2;
      ASSERT_EQ(zorbel3RowSetInsert(rowSet, value), ZORBEL_OK);
      model.insert(value);
    }
    EXPECT_EQ(drain(rowSet), std::vector<int64_t>(model.begin(), model.end()));
    zorbel3RowSetClear(rowSet);
  }
}

TEST_F(RowSetTest, BatchModelAgainstStdSet) {
  for (uint32_t seed : {11u, 12u, 13u}) {
    SCOPED_TRACE(seed);
    std::mt19937 random(seed);
    zorbel::RowSet* rowSet = make(record_.get());
    std::set<int64_t> visible;  // values of earlier batches
    std::set<int64_t> pending;  // values inserted in the current batch
    int batch = 1;
    for (int op = 0; op < 6000; op++) {
      if (random() % 50 == 0) {
        batch++;
        visible.insert(pending.begin(), pending.end());
        pending.clear();
      }
      int64_t value = static_cast<int64_t>(random() % 400);
      bool testOnly = random() % 5 == 0;
      if (testOnly) {
        // A test with a different (negative) batch number first folds the
        // pending values in; the next positive batch is a new one again.
        visible.insert(pending.begin(), pending.end());
        pending.clear();
      }
      int found = zorbel3RowSetTest(rowSet, testOnly ? -batch : batch, value);
      if (testOnly) batch++;
      ASSERT_EQ(found, visible.count(value) ? 1 : 0) << "op " << op << " value " << value;
      if (!testOnly && !found) pending.insert(value);
    }
    zorbel3RowSetClear(rowSet);
  }
}

// Inserting through a connection whose chunk allocations fail at each step in
// turn: each failure drops that value only, raises the fault and leaks nothing.
TEST_F(RowSetTest, FailureAtEveryChunkAllocation) {
  zorbel3* db = record_.get();
  for (int n = 1;; n++) {
    SCOPED_TRACE(n);
    zorbel::RowSet* rowSet = make(db);
    std::set<int64_t> model;
    zorbel::test::FailAllocationAt(n);
    for (int64_t value = 0; value < 300; value++) {
      int64_t key = (value * 7919) % 1000;
      if (zorbel3RowSetInsert(rowSet, key) == ZORBEL_OK) {
        model.insert(key);
      } else {
        EXPECT_EQ(db->oomRaised, 1);
        EXPECT_EQ(zorbel3OomExit(db, ZORBEL_OK, 0), ZORBEL_NOMEM);
      }
    }
    int injected = zorbel::test::StopFailingAllocations();
    EXPECT_EQ(drain(rowSet), std::vector<int64_t>(model.begin(), model.end()));
    zorbel3RowSetClear(rowSet);
    EXPECT_EQ(zorbel3_memory_used(), startBytes_);
    if (injected == 0) break;
    EXPECT_EQ(model.size(), 299u);  // exactly one value was dropped
  }
}

TEST_F(RowSetTest, BatchMergeFailureKeepsValuesPending) {
  zorbel3* db = record_.get();
  // Header-sized space: every entry, and every forest holder, needs a chunk.
  zorbel::RowSet* rowSet = make(db, static_cast<unsigned>(zorbel3RowSetHeaderBytes()));
  for (int64_t value = 0; value < 42; value++)
    ASSERT_EQ(zorbel3RowSetInsert(rowSet, value), ZORBEL_OK);
  // The chunk is full: the forest holder needs a new chunk, which fails.
  zorbel::test::FailAllocationAt(1);
  EXPECT_EQ(zorbel3RowSetTest(rowSet, 1, 5), 0);
  zorbel::test::StopFailingAllocations();
  EXPECT_EQ(db->oomRaised, 1);
  zorbel3OomClear(db);
  // Retried on the next test: nothing was lost.
  EXPECT_EQ(zorbel3RowSetTest(rowSet, 1, 5), 1);
  EXPECT_EQ(zorbel3RowSetTest(rowSet, 1, 41), 1);
  EXPECT_EQ(zorbel3RowSetTest(rowSet, 1, 42), 0);
  zorbel3RowSetClear(rowSet);
}

}  // namespace
