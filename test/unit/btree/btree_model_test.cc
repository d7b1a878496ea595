// Seeded random model tests: inserts, replacements, deletes and seeks on a
// table tree and an index tree in 512-byte pages (so that splits, merges and
// overflow chains happen often), compared with std::map and std::set, with the
// deep invariant checker after every batch and a commit or rollback between
// batches. BTREE_MODEL_SEEDS in the environment runs more seeds by hand.
#include <cstdlib>
#include <random>
#include <set>

#include "test/unit/btree/btree_fixture.h"

namespace btree_test {
namespace {

// Replays one seed's run: a single generator decides the operations and their data, so an added or
// removed draw changes all that follows. Each batch opens a write transaction, applies 120
// operations to the trees and their models in step, then closes its cursors and compares the two
// before the transaction ends. The models of the last commit are kept aside, because a rollback
// must bring both sides back to that point.
class BtreeModelTest : public BtreeTest, public ::testing::WithParamInterface<uint32_t> {};

struct IndexKey {
  std::string text;
  int64_t value;
  // Must sort as the index does, since the read-back compares positions and not only contents:
  // text first, then value, so ("ab", 9) comes before ("b", 1).
  bool operator<(const IndexKey& other) const {
    return text != other.text ? text < other.text : value < other.value;
  }
};

std::string randomText(std::mt19937& rng) {
  // Mostly short keys, some long enough to spill onto overflow pages.
  std::uniform_int_distribution<int> pick(0, 9);
  // Eight picks in ten give 1 to 12 letters; the rest give 150 to 849, and the longest of these
  // exceed a whole 512-byte page.
  size_t length = pick(rng) < 8 ? 1 + rng() % 12 : 150 + rng() % 700;
  std::string text(length, 'a');
  for (char& c : text) c = static_cast<char>('a' + rng() % 26);
  return text;
}

TEST_P(BtreeModelTest, TableAndIndexAgainstModel) {
  std::mt19937 rng(GetParam());
  ASSERT_EQ(OpenBtree(512), ZORBEL_OK);
  ASSERT_EQ(Begin(1), ZORBEL_OK);
  uint32_t tableRoot = 0;
  uint32_t indexRoot = 0;
  ASSERT_EQ(CreateTable(&tableRoot), ZORBEL_OK);
  ASSERT_EQ(CreateTable(&indexRoot, true), ZORBEL_OK);
  // Both roots are committed before the first batch, so a rollback in batch 0 returns to two empty
  // trees, matching the empty committed models.
  ASSERT_EQ(Commit(), ZORBEL_OK);

  Table model;
  std::set<IndexKey> indexModel;
  Table committed;
  std::set<IndexKey> committedIndex;
  for (int batch = 0; batch < 12; batch++) {
    SCOPED_TRACE(batch);
    ASSERT_EQ(Begin(1), ZORBEL_OK);
    BtreeCursor* table = Cursor(tableRoot, true);
    BtreeCursor* index = Cursor(indexRoot, true, true);
    ASSERT_NE(table, nullptr);
    ASSERT_NE(index, nullptr);
    for (int op = 0; op < 120; op++) {
      // Out of ten kinds, 0-4 write a row, 5-6 delete one, 7-8 work on the index and 9 seeks.
      const int kind = static_cast<int>(rng() % 10);
      // Only ids 1 to 400 occur, so replacements and successful deletes are frequent.
      const int64_t rowid = static_cast<int64_t>(rng() % 400) + 1;
      int result = 0;
      if (kind < 5) {
        // Insert or replace a row; sizes cross the overflow threshold.
        size_t size = rng() % 4 == 0 ? 400 + rng() % 1500 : rng() % 120;
        // The version changes the bytes, so a replacement that kept the old content would show up.
        // The size can be 0, which stores an empty row.
        Bytes data = rowData(rowid, size, static_cast<int>(rng() % 100));
        ASSERT_EQ(InsertRow(table, rowid, data), ZORBEL_OK);
        model[rowid] = data;
      } else if (kind < 7) {
        // The delete acts on the cursor's position, so the seek has to come first and report an
        // exact match.
        ASSERT_EQ(SeekRow(table, rowid, &result), ZORBEL_OK);
        if (model.count(rowid)) {
          ASSERT_EQ(result, 0);
          ASSERT_EQ(zorbel3BtreeDelete(table, 0), ZORBEL_OK);
          model.erase(rowid);
        } else if (!model.empty()) {
          ASSERT_NE(result, 0);
        }
      } else if (kind < 9) {
        IndexKey key{randomText(rng), rowid};
        // The model is a set, so a key already present is skipped to keep one index entry per key.
        if (indexModel.count(key) == 0) {
          ASSERT_EQ(InsertKey(index, indexRecord(key.text, key.value)), ZORBEL_OK);
          indexModel.insert(key);
        }
        if (!indexModel.empty() && rng() % 3 == 0) {
          // Delete a random existing key, with or without keeping position.
          auto it = indexModel.begin();
          std::advance(it, static_cast<long>(rng() % indexModel.size()));
          ASSERT_EQ(SeekKey(index, indexRecord(it->text, it->value), &result), ZORBEL_OK);
          ASSERT_EQ(result, 0);
          const bool keep = rng() % 2 == 0;
          ASSERT_EQ(zorbel3BtreeDelete(index, keep ? BTREE_SAVEPOSITION : 0), ZORBEL_OK);
          // Take the successor before the erase, which invalidates `it` but leaves other set
          // iterators usable. With keys a, b, c and b deleted, `next` is c.
          auto next = std::next(it);
          indexModel.erase(it);
          if (keep) {
            // The next Next lands on the following key.
            int atEnd = 0;
            ASSERT_EQ(zorbel3BtreeNext(index, &atEnd), ZORBEL_OK);
            if (next == indexModel.end()) {
              ASSERT_TRUE(atEnd);
            } else {
              ASSERT_FALSE(atEnd);
              Bytes got;
              ASSERT_EQ(Payload(index, &got), ZORBEL_OK);
              ASSERT_EQ(got, indexRecord(next->text, next->value));
            }
          }
        }
      } else {
        // Seek and step: the neighbour must match the model.
        ASSERT_EQ(SeekRow(table, rowid, &result), ZORBEL_OK);
        // First id not below `rowid`. With rows 10 and 20, a seek for 15 may stop on either: a
        // negative result must mean 10, a positive one 20.
        auto it = model.lower_bound(rowid);
        if (model.empty()) {
          ASSERT_TRUE(zorbel3BtreeEof(table));
          continue;
        }
        int64_t at = zorbel3BtreeRowKey(table);
        if (result == 0) {
          ASSERT_EQ(at, rowid);
        } else if (result < 0) {
          ASSERT_LT(at, rowid);
          ASSERT_TRUE(it == model.end() || it->first > rowid);
          ASSERT_EQ(std::prev(it)->first, at);
        } else {
          ASSERT_GT(at, rowid);
          ASSERT_EQ(it->first, at);
        }
        Bytes data;
        ASSERT_EQ(Payload(table, &data), ZORBEL_OK);
        ASSERT_EQ(data, model[at]);
      }
    }
    CloseCursor(table);
    CloseCursor(index);
    // The second list runs parallel to the roots and marks which tree is checked as an index.
    ASSERT_EQ(Check({tableRoot, indexRoot}, {false, true}), ZORBEL_OK);
    Table actual;
    ASSERT_EQ(ReadTable(tableRoot, &actual), ZORBEL_OK);
    ASSERT_EQ(actual, model);
    std::vector<Bytes> keys;
    ASSERT_EQ(ReadIndex(indexRoot, &keys), ZORBEL_OK);
    ASSERT_EQ(keys.size(), indexModel.size());
    size_t i = 0;
    // Set order is the expected index order, so this catches misplaced keys as well as wrong ones.
    for (const IndexKey& key : indexModel) ASSERT_EQ(keys[i++], indexRecord(key.text, key.value));
    if (rng() % 4 == 0) {
      ASSERT_EQ(Rollback(), ZORBEL_OK);
      model = committed;
      indexModel = committedIndex;
      // The rollback ended the write transaction, so reading the restored trees needs a new one.
      ASSERT_EQ(Begin(0), ZORBEL_OK);
      ASSERT_EQ(ReadTable(tableRoot, &actual), ZORBEL_OK);
      ASSERT_EQ(actual, model);
      ASSERT_EQ(Check({tableRoot, indexRoot}, {false, true}), ZORBEL_OK);
    }
    // Ends the batch's write transaction or, after a rollback, the read transaction opened above.
    ASSERT_EQ(Commit(), ZORBEL_OK);
    committed = model;
    committedIndex = indexModel;
  }
  // Everything survives a reopen.
  ASSERT_EQ(OpenBtree(0), ZORBEL_OK);
  ASSERT_EQ(Begin(0), ZORBEL_OK);
  Table actual;
  ASSERT_EQ(ReadTable(tableRoot, &actual), ZORBEL_OK);
  EXPECT_EQ(actual, model);
  EXPECT_EQ(Check({tableRoot, indexRoot}, {false, true}), ZORBEL_OK);
  ASSERT_EQ(Commit(), ZORBEL_OK);
}

std::vector<uint32_t> modelSeeds() {
  std::vector<uint32_t> seeds{1, 2, 3, 4, 5, 6};
  // The variable holds a count: "3" adds seeds 100, 101 and 102. Text that is not a number reads
  // as 0 and adds none.
  if (const char* extra = std::getenv("BTREE_MODEL_SEEDS")) {
    for (uint32_t s = 100; s < 100 + static_cast<uint32_t>(std::atoi(extra)); s++) {
      seeds.push_back(s);
    }
  }
  return seeds;
}

INSTANTIATE_TEST_SUITE_P(Seeds, BtreeModelTest, ::testing::ValuesIn(modelSeeds()));

}  // namespace
}  // namespace btree_test
