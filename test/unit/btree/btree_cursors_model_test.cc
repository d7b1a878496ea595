// Seeded model tests with several cursors on one tree under every storage
// setting that changes the write path (page size, secure delete, auto-vacuum,
// the bulk-load hint): a writer inserts, replaces and deletes (with and
// without keeping its position) while readers sit on rows and must step to
// the right neighbour afterwards, which exercises saving and restoring
// positions around every kind of change. The deep checker runs after every
// batch.
#include <optional>
#include <random>
#include <set>
#include <string>

#include "test/unit/btree/btree_fixture.h"

namespace btree_test {
namespace {

struct StoreConfig {
  const char* name;
  int pageSize;
  bool secureDelete;
  bool autoVacuum;
  bool bulk;
};

class CursorsModelTest : public BtreeTest, public ::testing::WithParamInterface<StoreConfig> {
 protected:
  void Configure() {
    const StoreConfig& config = GetParam();
    ASSERT_EQ(OpenBtree(config.pageSize), ZORBEL_OK);
    if (config.autoVacuum) {
      ASSERT_EQ(zorbel3BtreeSetAutoVacuum(bt_, 1), ZORBEL_OK);
    }
    if (config.secureDelete) {
      ASSERT_EQ(zorbel3BtreeSecureDelete(bt_, 1), 1);
    }
  }
};

// The smallest key of `model` above `key`, or nullopt.
std::optional<int64_t> successor(const Table& model, int64_t key) {
  auto it = model.upper_bound(key);
  if (it == model.end()) return std::nullopt;
  return it->first;
}

TEST_P(CursorsModelTest, ReadersFollowTheWriter) {
  Configure();
  const StoreConfig& config = GetParam();
  ASSERT_EQ(Begin(1), ZORBEL_OK);
  uint32_t root = 0;
  ASSERT_EQ(CreateTable(&root), ZORBEL_OK);
  ASSERT_EQ(Commit(), ZORBEL_OK);

  for (uint32_t seed = 1; seed <= 3; seed++) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed * 7919 + static_cast<uint32_t>(config.pageSize));
    Table model;
    ASSERT_EQ(Begin(1), ZORBEL_OK);
    ASSERT_EQ(ReadTable(root, &model), ZORBEL_OK);
    BtreeCursor* writer = Cursor(root, true);
    ASSERT_NE(writer, nullptr);
    if (config.bulk) zorbel3BtreeCursorHints(writer, BTREE_BULKLOAD);
    BtreeCursor* reader = Cursor(root, false);
    ASSERT_NE(reader, nullptr);
    for (int op = 0; op < 400; op++) {
      SCOPED_TRACE(op);
      // Park the reader on a random existing row.
      int64_t readerKey = -1;
      if (!model.empty()) {
        auto it = model.begin();
        std::advance(it, static_cast<long>(rng() % model.size()));
        int result = 0;
        ASSERT_EQ(SeekRow(reader, it->first, &result), ZORBEL_OK);
        ASSERT_EQ(result, 0);
        readerKey = it->first;
      }
      const int64_t rowid = static_cast<int64_t>(rng() % 600) + 1;
      const int kind = static_cast<int>(rng() % 10);
      if (kind < 6) {
        // Appends (the quick path) or random rows; sizes cross the overflow threshold.
        const int64_t key = kind < 2 && !model.empty() ? model.rbegin()->first + 1 : rowid;
        const size_t size = rng() % 5 == 0 ? 300 + rng() % 2000 : rng() % 90;
        Bytes data = rowData(key, size, static_cast<int>(rng() % 50));
        ASSERT_EQ(InsertRow(writer, key, data), ZORBEL_OK);
        model[key] = data;
      } else {
        int result = 0;
        ASSERT_EQ(SeekRow(writer, rowid, &result), ZORBEL_OK);
        if (result != 0) continue;
        const bool keep = rng() % 2 == 0;
        ASSERT_EQ(zorbel3BtreeDelete(writer, keep ? BTREE_SAVEPOSITION : 0), ZORBEL_OK);
        model.erase(rowid);
        if (keep) {
          // The writer steps on to the row after the deleted one.
          int atEnd = 0;
          ASSERT_EQ(zorbel3BtreeNext(writer, &atEnd), ZORBEL_OK);
          const std::optional<int64_t> next = successor(model, rowid);
          ASSERT_EQ(atEnd != 0, !next.has_value());
          if (next) {
            ASSERT_EQ(zorbel3BtreeRowKey(writer), *next);
          }
        }
      }
      if (readerKey >= 0) {
        // Whatever happened to its row, the reader's next row is the
        // successor of the row it sat on.
        int atEnd = 0;
        ASSERT_EQ(zorbel3BtreeNext(reader, &atEnd), ZORBEL_OK);
        const std::optional<int64_t> next = successor(model, readerKey);
        ASSERT_EQ(atEnd != 0, !next.has_value());
        if (next) {
          ASSERT_EQ(zorbel3BtreeRowKey(reader), *next);
          Bytes data;
          ASSERT_EQ(Payload(reader, &data), ZORBEL_OK);
          ASSERT_EQ(data, model[*next]);
        }
      }
    }
    CloseCursor(writer);
    CloseCursor(reader);
    ASSERT_EQ(Check({root}), ZORBEL_OK);
    Table actual;
    ASSERT_EQ(ReadTable(root, &actual), ZORBEL_OK);
    ASSERT_EQ(actual, model);
    ASSERT_EQ(Commit(), ZORBEL_OK);
  }
}

// Index trees under the same settings: deletes from interior pages move a
// leaf cell up, and with the bulk hint or secure delete the divider handling
// differs. (The bulk run once missed the divider such a delete leaves as an
// overflow cell of the interior page, and reported the tree corrupt.)
TEST_P(CursorsModelTest, IndexDeletesWithReaders) {
  Configure();
  ASSERT_EQ(Begin(1), ZORBEL_OK);
  uint32_t root = 0;
  ASSERT_EQ(CreateTable(&root, true), ZORBEL_OK);
  std::mt19937 rng(static_cast<uint32_t>(GetParam().pageSize) + 17);
  std::set<std::pair<std::string, int64_t>> model;
  BtreeCursor* writer = Cursor(root, true, true);
  ASSERT_NE(writer, nullptr);
  if (GetParam().bulk) zorbel3BtreeCursorHints(writer, BTREE_BULKLOAD);
  BtreeCursor* reader = Cursor(root, false, true);
  ASSERT_NE(reader, nullptr);
  for (int op = 0; op < 1500; op++) {
    SCOPED_TRACE(op);
    const int64_t value = static_cast<int64_t>(rng() % 100000);
    std::string text(rng() % 7 == 0 ? 100 + rng() % 600 : 1 + rng() % 30, 'k');
    for (char& c : text) c = static_cast<char>('a' + rng() % 26);
    if (model.empty() || rng() % 3 != 0) {
      if (model.insert({text, value}).second) {
        ASSERT_EQ(InsertKey(writer, indexRecord(text, value)), ZORBEL_OK);
      }
      continue;
    }
    auto victim = model.begin();
    std::advance(victim, static_cast<long>(rng() % model.size()));
    auto parked = model.begin();
    std::advance(parked, static_cast<long>(rng() % model.size()));
    const auto parkedKey = *parked;
    int result = 0;
    ASSERT_EQ(SeekKey(reader, indexRecord(parkedKey.first, parkedKey.second), &result), ZORBEL_OK);
    ASSERT_EQ(result, 0);
    ASSERT_EQ(SeekKey(writer, indexRecord(victim->first, victim->second), &result), ZORBEL_OK);
    ASSERT_EQ(result, 0);
    ASSERT_EQ(zorbel3BtreeDelete(writer, rng() % 2 ? BTREE_SAVEPOSITION : 0), ZORBEL_OK);
    model.erase(victim);
    int atEnd = 0;
    ASSERT_EQ(zorbel3BtreeNext(reader, &atEnd), ZORBEL_OK);
    auto next = model.upper_bound(parkedKey);
    ASSERT_EQ(atEnd != 0, next == model.end());
    if (next != model.end()) {
      Bytes got;
      ASSERT_EQ(Payload(reader, &got), ZORBEL_OK);
      ASSERT_EQ(got, indexRecord(next->first, next->second));
    }
  }
  CloseCursor(writer);
  CloseCursor(reader);
  ASSERT_EQ(Check({root}, {true}), ZORBEL_OK);
  std::vector<Bytes> keys;
  ASSERT_EQ(ReadIndex(root, &keys), ZORBEL_OK);
  ASSERT_EQ(keys.size(), model.size());
  size_t i = 0;
  for (const auto& key : model) ASSERT_EQ(keys[i++], indexRecord(key.first, key.second));
  ASSERT_EQ(Commit(), ZORBEL_OK);
}

INSTANTIATE_TEST_SUITE_P(Settings, CursorsModelTest,
                         ::testing::Values(StoreConfig{"plain512", 512, false, false, false},
                                           StoreConfig{"plain1024", 1024, false, false, false},
                                           StoreConfig{"plain4096", 4096, false, false, false},
                                           StoreConfig{"secureDelete", 512, true, false, false},
                                           StoreConfig{"autoVacuum", 512, false, true, false},
                                           StoreConfig{"autoVacuumSecure", 1024, true, true, false},
                                           StoreConfig{"bulk", 512, false, false, true},
                                           StoreConfig{"bulkSecure", 1024, true, false, true}),
                         [](const ::testing::TestParamInfo<StoreConfig>& param) {
                           return param.param.name;
                         });

}  // namespace
}  // namespace btree_test

namespace btree_test {
namespace {

class CursorsRegressionTest : public BtreeTest {};

// A restoring seek parses the cell it lands on; a Next or Previous that then
// steps away must not report that cell's row id.
TEST_F(CursorsRegressionTest, StepAfterRestoreReportsTheNewRow) {
  ASSERT_EQ(OpenBtree(512), ZORBEL_OK);
  ASSERT_EQ(Begin(1), ZORBEL_OK);
  uint32_t root = 0;
  ASSERT_EQ(CreateTable(&root), ZORBEL_OK);
  BtreeCursor* writer = Cursor(root, true);
  BtreeCursor* reader = Cursor(root, false);
  ASSERT_NE(writer, nullptr);
  ASSERT_NE(reader, nullptr);
  for (int64_t rowid = 1; rowid <= 3; rowid++) {
    ASSERT_EQ(InsertRow(writer, rowid, rowData(rowid, 10)), ZORBEL_OK);
  }
  struct Case {
    const char* name;
    int64_t parkedOn;
    int64_t inserted;
    bool forward;
    int64_t expected;
  };
  const Case cases[] = {
      {"next", 1, 10, true, 2},
      {"previous", 3, 11, false, 2},
      {"next over the new row", 3, 12, true, 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int result = 0;
    ASSERT_EQ(SeekRow(reader, c.parkedOn, &result), ZORBEL_OK);
    ASSERT_EQ(result, 0);
    ASSERT_EQ(zorbel3BtreeRowKey(reader), c.parkedOn);
    ASSERT_EQ(InsertRow(writer, c.inserted, rowData(c.inserted, 10)), ZORBEL_OK);
    int atEnd = 0;
    ASSERT_EQ(c.forward ? zorbel3BtreeNext(reader, &atEnd) : zorbel3BtreePrevious(reader, &atEnd),
              ZORBEL_OK);
    ASSERT_FALSE(atEnd);
    EXPECT_EQ(zorbel3BtreeRowKey(reader), c.expected);
  }
  ASSERT_EQ(Commit(), ZORBEL_OK);
}

// A damaged schema whose second tree is rooted at a leaf of the first: while
// a cursor of that second tree holds the leaf, balancing the first tree must
// refuse to edit the shared page in place.
TEST_F(CursorsRegressionTest, BalanceRefusesASiblingHeldElsewhere) {
  ASSERT_EQ(OpenBtree(512), ZORBEL_OK);
  ASSERT_EQ(Begin(1), ZORBEL_OK);
  uint32_t root = 0;
  ASSERT_EQ(CreateTable(&root), ZORBEL_OK);
  BtreeCursor* writer = Cursor(root, true);
  ASSERT_NE(writer, nullptr);
  for (int64_t rowid = 1; rowid <= 60; rowid++) {
    ASSERT_EQ(InsertRow(writer, rowid * 10, rowData(rowid, 40)), ZORBEL_OK);
  }
  int result = 0;
  ASSERT_EQ(SeekRow(writer, 10, &result), ZORBEL_OK);
  ASSERT_GT(writer->depth, 0);
  const uint32_t firstLeaf = writer->pages[writer->depth]->pageNumber;
  BtreeCursor* intruder = Cursor(firstLeaf, false);
  ASSERT_NE(intruder, nullptr);
  int empty = 1;
  ASSERT_EQ(zorbel3BtreeMoveFirst(intruder, &empty), ZORBEL_OK);
  ASSERT_FALSE(empty);
  // Fill the neighbourhood of the held leaf until a balance takes it in.
  int rc = ZORBEL_OK;
  for (int64_t rowid = 1; rowid < 400 && rc == ZORBEL_OK; rowid++) {
    if (rowid % 10 == 0) continue;
    rc = InsertRow(writer, rowid, rowData(rowid, 40));
  }
  EXPECT_EQ(rc, ZORBEL_CORRUPT);
  CloseCursor(intruder);
  ASSERT_EQ(Rollback(), ZORBEL_OK);
}

}  // namespace
}  // namespace btree_test
