// A long randomized model run of a table tree and an index tree against
// std::map and std::set, for every page size from 512 to 65536: inserts and
// replacements of rows from a few bytes to several overflow pages, deletes
// with and without a kept position (checking the next step), positioned
// overwrites, seeks with steps both ways, appends, an occasional clear, and a
// commit or a rollback after every batch, with the deep checker and a full
// read of both trees after each. Index keys are sized against the page so that
// interior pages hold only a few of them and the index grows four or more
// levels deep at every page size; on the small pages the table does too. Some
// runs use full or incremental auto-vacuum (with a few vacuum steps before
// each commit) and check after every commit that the file ends where the
// database does and, with full auto-vacuum, keeps no free page.
//
// The suite runs a short version. The long run is by hand:
//
//   BTREE_LONG_MODEL=1000000 ./build/release/test/unit_btree --gtest_filter='*LongModel*'
//
// runs that many operations for every configuration (BTREE_LONG_MODEL_SEED
// picks another seed) and prints the depths and sizes reached.
#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <set>

#include "test/unit/btree/btree_fixture.h"

namespace btree_test {
namespace {

struct LongModelConfig {
  int pageSize;
  int autoVacuum;  // 0 none, 1 full, 2 incremental
};

class LongModelTest : public BtreeTest, public ::testing::WithParamInterface<LongModelConfig> {
 protected:
  // Depth of the tree at `root`: levels from the root to its first leaf.
  int TreeDepth(uint32_t root, bool index) {
    BtreeCursor* cursor = Cursor(root, false, index);
    if (cursor == nullptr) return -1;
    int empty = 0;
    int depth = -1;
    if (zorbel3BtreeMoveFirst(cursor, &empty) == ZORBEL_OK) depth = empty ? 1 : cursor->depth + 1;
    CloseCursor(cursor);
    return depth;
  }
};

long operationsPerPageSize() {
  const char* text = std::getenv("BTREE_LONG_MODEL");
  return text != nullptr && std::atol(text) > 0 ? std::atol(text) : 3000;
}

bool longRun() { return std::getenv("BTREE_LONG_MODEL") != nullptr; }

// Index key `id`: a text whose length is set against the page (most keys about
// the largest local payload of an index cell, some spilling, some short) and
// whose first letters scatter the ids, then the id itself.
Bytes keyRecord(uint32_t id, uint32_t maxLocal) {
  std::mt19937 shape(id * 2654435761u + 17);
  const uint32_t pick = shape() % 10;
  size_t length = pick < 6   ? maxLocal / 2 + shape() % maxLocal
                  : pick < 8 ? maxLocal * 2 + shape() % (maxLocal * 3)
                             : 1 + shape() % 20;
  std::string text(length, 'a');
  for (char& c : text) c = static_cast<char>('a' + shape() % 26);
  return indexRecord(text, id);
}

TEST_P(LongModelTest, TableAndIndexAgainstModel) {
  const LongModelConfig config = GetParam();
  const char* seedText = std::getenv("BTREE_LONG_MODEL_SEED");
  const uint32_t seed = seedText != nullptr ? static_cast<uint32_t>(std::atol(seedText)) : 7;
  std::mt19937 rng(seed * 7919u + static_cast<uint32_t>(config.pageSize));
  const long operations = operationsPerPageSize();
  const bool verbose = longRun();
  ASSERT_EQ(OpenBtree(config.pageSize), ZORBEL_OK);
  ASSERT_EQ(zorbel3BtreeSetAutoVacuum(bt_, config.autoVacuum), ZORBEL_OK);
  zorbel3BtreeSetCacheSize(bt_, -8192);
  ASSERT_EQ(Begin(1), ZORBEL_OK);
  uint32_t tableRoot = 0;
  uint32_t indexRoot = 0;
  ASSERT_EQ(CreateTable(&tableRoot), ZORBEL_OK);
  ASSERT_EQ(CreateTable(&indexRoot, true), ZORBEL_OK);
  ASSERT_EQ(Commit(), ZORBEL_OK);

  const uint32_t usable = static_cast<uint32_t>(config.pageSize);
  const uint32_t maxLocalIndex = zorbel3BtreePayloadLimits(usable).maxLocalIndex;
  // Enough rows for four table levels on 512-byte pages; the index key space
  // is kept small since its keys are large.
  const int64_t rowSpace = longRun() ? 60000 : 3000;
  const uint32_t keySpace = longRun() ? 1500 : 400;

  // The model orders index records by their text and id like the tree's key
  // description does for these records (text BINARY, then integer), which is
  // not plain byte order: keep a map from the tree's order to records.
  auto keyLess = [](const std::pair<std::string, uint32_t>& a,
                    const std::pair<std::string, uint32_t>& b) { return a < b; };
  using IndexModel = std::set<std::pair<std::string, uint32_t>, decltype(keyLess)>;
  std::map<uint32_t, Bytes> keyRecords;
  auto recordOf = [&](uint32_t id) -> const Bytes& {
    auto found = keyRecords.find(id);
    if (found == keyRecords.end())
      found = keyRecords.emplace(id, keyRecord(id, maxLocalIndex)).first;
    return found->second;
  };
  auto textOf = [&](uint32_t id) {
    const Bytes& record = recordOf(id);
    // The record is its header (its size in the first byte), the text and
    // the 8-byte id.
    const size_t header = record[0];
    return std::string(record.begin() + static_cast<long>(header), record.end() - 8);
  };

  Table model;
  Table committed;
  IndexModel index(keyLess);
  IndexModel committedIndex(keyLess);
  int maxTableDepth = 0;
  int maxIndexDepth = 0;
  long done = 0;
  int batch = 0;
  while (done < operations) {
    SCOPED_TRACE(testing::Message() << "batch " << batch << " after " << done << " operations");
    const long batchOps = std::min<long>(operations - done, longRun() ? 20000 : 500);
    ASSERT_EQ(Begin(1), ZORBEL_OK);
    BtreeCursor* table = Cursor(tableRoot, true);
    BtreeCursor* keys = Cursor(indexRoot, true, true);
    ASSERT_NE(table, nullptr);
    ASSERT_NE(keys, nullptr);
    for (long op = 0; op < batchOps; op++) {
      const uint32_t kind = rng() % 100;
      int result = 0;
      int atEnd = 0;
      if (kind < 30) {
        // Insert or replace a row: mostly small, some spilling over pages.
        const int64_t rowid = static_cast<int64_t>(rng() % rowSpace) + 1;
        // Rows that spill are rarer on large pages, where each costs a page
        // or more, so that memory stays bounded at every size.
        const uint32_t sizeKind = rng() % 20;
        const bool spill = sizeKind == 19 && rng() % std::max(1u, usable / 4096) == 0;
        const size_t size = spill            ? usable + rng() % (usable * 3)
                            : sizeKind >= 16 ? rng() % std::min(usable / 2, 2000u)
                                             : rng() % 40;
        Bytes data = rowData(rowid, size, static_cast<int>(rng() % 50));
        ASSERT_EQ(InsertRow(table, rowid, data), ZORBEL_OK);
        model[rowid] = std::move(data);
      } else if (kind < 33) {
        // Append after the last row, through the cursor left at the end.
        ASSERT_EQ(zorbel3BtreeLast(table, &atEnd), ZORBEL_OK);
        const int64_t rowid = model.empty() ? 1 : model.rbegin()->first + 1;
        Bytes data = rowData(rowid, rng() % 30);
        ASSERT_EQ(InsertRow(table, rowid, data, BTREE_APPEND), ZORBEL_OK);
        model[rowid] = std::move(data);
      } else if (kind < 45) {
        // Delete a row; with a kept position the next step lands on the
        // neighbour.
        const int64_t rowid = static_cast<int64_t>(rng() % rowSpace) + 1;
        ASSERT_EQ(SeekRow(table, rowid, &result), ZORBEL_OK);
        if (result != 0) {
          ASSERT_EQ(model.count(rowid), 0u);
          continue;
        }
        const bool keep = rng() % 2 == 0;
        const bool forward = rng() % 2 == 0;
        ASSERT_EQ(zorbel3BtreeDelete(table, keep ? BTREE_SAVEPOSITION : 0), ZORBEL_OK);
        auto it = model.erase(model.find(rowid));
        if (keep) {
          if (forward) {
            ASSERT_EQ(zorbel3BtreeNext(table, &atEnd), ZORBEL_OK);
            ASSERT_EQ(atEnd != 0, it == model.end());
            if (!atEnd) {
              ASSERT_EQ(zorbel3BtreeRowKey(table), it->first);
            }
          } else {
            ASSERT_EQ(zorbel3BtreePrevious(table, &atEnd), ZORBEL_OK);
            ASSERT_EQ(atEnd != 0, it == model.begin());
            if (!atEnd) {
              ASSERT_EQ(zorbel3BtreeRowKey(table), std::prev(it)->first);
            }
          }
        }
      } else if (kind < 48) {
        // Overwrite the row under the cursor keeping the position, then step.
        if (model.empty()) continue;
        const int64_t rowid = static_cast<int64_t>(rng() % rowSpace) + 1;
        ASSERT_EQ(SeekRow(table, rowid, &result), ZORBEL_OK);
        const int64_t at = zorbel3BtreeRowKey(table);
        Bytes data = rowData(at, rng() % std::min(usable * 2, 6000u), 7);
        ASSERT_EQ(InsertRow(table, at, data, BTREE_SAVEPOSITION, 0), ZORBEL_OK);
        model[at] = data;
        auto it = model.find(at);
        if (rng() % 2 == 0) {
          ASSERT_EQ(zorbel3BtreeNext(table, &atEnd), ZORBEL_OK);
          ASSERT_EQ(atEnd != 0, std::next(it) == model.end());
          if (!atEnd) {
            ASSERT_EQ(zorbel3BtreeRowKey(table), std::next(it)->first);
          }
        } else {
          ASSERT_EQ(zorbel3BtreePrevious(table, &atEnd), ZORBEL_OK);
          ASSERT_EQ(atEnd != 0, it == model.begin());
          if (!atEnd) {
            ASSERT_EQ(zorbel3BtreeRowKey(table), std::prev(it)->first);
          }
        }
      } else if (kind < 58) {
        // Seek and walk a few steps either way.
        const int64_t rowid = static_cast<int64_t>(rng() % rowSpace) + 1;
        ASSERT_EQ(SeekRow(table, rowid, &result), ZORBEL_OK);
        if (model.empty()) {
          ASSERT_TRUE(zorbel3BtreeEof(table));
          continue;
        }
        auto it = model.lower_bound(rowid);
        if (result < 0 || it == model.end()) it = std::prev(it);
        ASSERT_EQ(zorbel3BtreeRowKey(table), it->first);
        const bool forward = rng() % 2 == 0;
        for (int step = 0; step < 5 && !atEnd; step++) {
          Bytes data;
          ASSERT_EQ(Payload(table, &data), ZORBEL_OK);
          ASSERT_EQ(data, it->second);
          if (forward) {
            ASSERT_EQ(zorbel3BtreeNext(table, &atEnd), ZORBEL_OK);
            ++it;
            ASSERT_EQ(atEnd != 0, it == model.end());
          } else {
            ASSERT_EQ(zorbel3BtreePrevious(table, &atEnd), ZORBEL_OK);
            ASSERT_EQ(atEnd != 0, it == model.begin());
            if (!atEnd) --it;
          }
          if (!atEnd) {
            ASSERT_EQ(zorbel3BtreeRowKey(table), it->first);
          }
        }
      } else if (kind < 80) {
        // Insert an index key (already present: the same entry again).
        const uint32_t id = rng() % keySpace;
        ASSERT_EQ(InsertKey(keys, recordOf(id)), ZORBEL_OK);
        index.insert({textOf(id), id});
      } else if (kind < 93) {
        // Delete an index key, checking the step after a kept position.
        const uint32_t id = rng() % keySpace;
        ASSERT_EQ(SeekKey(keys, recordOf(id), &result), ZORBEL_OK);
        auto it = index.find({textOf(id), id});
        if (it == index.end()) {
          ASSERT_TRUE(result != 0 || index.empty());
          continue;
        }
        ASSERT_EQ(result, 0);
        const bool keep = rng() % 2 == 0;
        ASSERT_EQ(zorbel3BtreeDelete(keys, keep ? BTREE_SAVEPOSITION : 0), ZORBEL_OK);
        it = index.erase(it);
        if (keep) {
          ASSERT_EQ(zorbel3BtreeNext(keys, &atEnd), ZORBEL_OK);
          ASSERT_EQ(atEnd != 0, it == index.end());
          if (!atEnd) {
            Bytes got;
            ASSERT_EQ(Payload(keys, &got), ZORBEL_OK);
            ASSERT_EQ(got, recordOf(it->second));
          }
        }
      } else if (kind < 99) {
        // Seek an index key and step back.
        if (index.empty()) continue;
        const uint32_t id = rng() % keySpace;
        ASSERT_EQ(SeekKey(keys, recordOf(id), &result), ZORBEL_OK);
        auto it = index.lower_bound({textOf(id), id});
        if (result < 0 || it == index.end()) it = std::prev(it);
        Bytes got;
        ASSERT_EQ(Payload(keys, &got), ZORBEL_OK);
        ASSERT_EQ(got, recordOf(it->second));
        ASSERT_EQ(zorbel3BtreePrevious(keys, &atEnd), ZORBEL_OK);
        ASSERT_EQ(atEnd != 0, it == index.begin());
        if (!atEnd) {
          ASSERT_EQ(Payload(keys, &got), ZORBEL_OK);
          ASSERT_EQ(got, recordOf(std::prev(it)->second));
        }
      } else if (rng() % 2000 == 0) {
        // Now and then the table is cleared.
        int64_t changes = 0;
        ASSERT_EQ(zorbel3BtreeClearTable(bt_, tableRoot, &changes), ZORBEL_OK);
        ASSERT_EQ(changes, static_cast<int64_t>(model.size()));
        model.clear();
      }
    }
    done += batchOps;
    CloseCursor(table);
    CloseCursor(keys);
    if (config.autoVacuum == 2) {
      // A few incremental steps, each freeing the last page of the file;
      // the checks below then see the trees after the moves.
      for (uint32_t step = rng() % 8; step > 0; step--) {
        const int rc = zorbel3BtreeVacuumStep(bt_);
        ASSERT_TRUE(rc == ZORBEL_OK || rc == ZORBEL_DONE) << rc;
      }
    }
    maxTableDepth = std::max(maxTableDepth, TreeDepth(tableRoot, false));
    maxIndexDepth = std::max(maxIndexDepth, TreeDepth(indexRoot, true));
    ASSERT_EQ(Check({tableRoot, indexRoot}, {false, true}), ZORBEL_OK);
    Table actual;
    ASSERT_EQ(ReadTable(tableRoot, &actual), ZORBEL_OK);
    ASSERT_EQ(actual, model);
    std::vector<Bytes> stored;
    ASSERT_EQ(ReadIndex(indexRoot, &stored), ZORBEL_OK);
    ASSERT_EQ(stored.size(), index.size());
    size_t at = 0;
    for (const auto& key : index) ASSERT_EQ(stored[at++], recordOf(key.second));
    if (rng() % 8 == 0) {
      ASSERT_EQ(Rollback(), ZORBEL_OK);
      model = committed;
      index = committedIndex;
      ASSERT_EQ(Begin(0), ZORBEL_OK);
      ASSERT_EQ(ReadTable(tableRoot, &actual), ZORBEL_OK);
      ASSERT_EQ(actual, model);
      ASSERT_EQ(Check({tableRoot, indexRoot}, {false, true}), ZORBEL_OK);
    }
    ASSERT_EQ(Commit(), ZORBEL_OK);
    committed = model;
    committedIndex = index;
    batch++;
    if (config.autoVacuum != 0) {
      // The file ends where the database does; with full auto-vacuum it
      // keeps no free page either.
      const size_t fileBytes = vfs_.Content("test.db").size();
      ASSERT_EQ(fileBytes, size_t{bt_->bt->pageCount} * usable);
      uint32_t freeCount = 0;
      ASSERT_EQ(Begin(0), ZORBEL_OK);
      zorbel3BtreeGetMeta(bt_, kMetaFreePageCount, &freeCount);
      ASSERT_EQ(Commit(), ZORBEL_OK);
      if (config.autoVacuum == 1) {
        ASSERT_EQ(freeCount, 0u);
      }
    }
  }
  // Everything survives a reopen.
  ASSERT_EQ(OpenBtree(0), ZORBEL_OK);
  ASSERT_EQ(Begin(0), ZORBEL_OK);
  Table actual;
  ASSERT_EQ(ReadTable(tableRoot, &actual), ZORBEL_OK);
  EXPECT_EQ(actual, model);
  BtreeCheckStats stats{};
  EXPECT_EQ(Check({tableRoot, indexRoot}, {false, true}, true, &stats), ZORBEL_OK);
  ASSERT_EQ(Commit(), ZORBEL_OK);
  if (verbose) {
    static const char* const kModes[] = {"", " full auto-vacuum", " incremental vacuum"};
    std::printf(
        "page size %d%s: %ld operations, table depth %d (%zu rows), index depth %d"
        " (%zu keys), %u tree pages, %u overflow pages, %u free pages\n",
        config.pageSize, kModes[config.autoVacuum], operations, maxTableDepth, model.size(),
        maxIndexDepth, index.size(), stats.pagesInTrees, stats.overflowPages, stats.freePages);
  }
  if (longRun()) {
    EXPECT_GE(maxIndexDepth, 4);
    if (config.pageSize == 512) {
      EXPECT_GE(maxTableDepth, 4);
    }
  }
}

std::vector<LongModelConfig> longModelConfigs() {
  if (!longRun()) return {{512, 0}, {4096, 0}, {512, 1}, {1024, 2}};
  std::vector<LongModelConfig> configs;
  for (int size = 512; size <= 65536; size *= 2) configs.push_back({size, 0});
  for (int size : {512, 1024, 4096, 65536}) configs.push_back({size, 1});
  for (int size : {512, 4096}) configs.push_back({size, 2});
  return configs;
}

std::string longModelName(const ::testing::TestParamInfo<LongModelConfig>& param) {
  static const char* const kModes[] = {"", "_full", "_incremental"};
  return "page" + std::to_string(param.param.pageSize) + kModes[param.param.autoVacuum];
}

INSTANTIATE_TEST_SUITE_P(PageSizes, LongModelTest, ::testing::ValuesIn(longModelConfigs()),
                         longModelName);

}  // namespace
}  // namespace btree_test
