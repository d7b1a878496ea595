// The external sorter: seeded random records of every serial type under
// random key descriptions (descending fields, collations in the records'
// encoding and in another one) checked against std::stable_sort with the same
// order, with 0 to 4 worker threads, mapped and buffered reads, with and
// without the arena; the run and merge-tree boundaries (in memory at exactly
// the budget, 2, 16, 17 and 257 runs); insertion order of equal keys; the
// integer constants against stored integers in the fast comparison; in-memory
// temporary storage; records larger than a page; threads that cannot start;
// the key-field hint; SorterCompare; reset and reuse; the real default VFS.
//
// Longer randomized runs by hand: SORTER_MODEL_SEEDS=300 build/release/test/unit_vm
// --gtest_filter='Cases/SorterModel.*' (each seed is a new key description and
// record set for every thread count and read path).
#include <cstdlib>
#include <set>

#include "test/unit/vm/sorter_test_util.h"

namespace {

using sortertest::FirstField;
using sortertest::RecordMaker;
using sortertest::ReferenceOrder;
using sortertest::SorterTest;
using sortertest::SortOptions;

// Reverse byte order over UTF-16LE text: a collation in another encoding than
// the records', so comparing converts (and allocates) on whichever thread sorts.
int reverseCompare(void*, int length1, const void* bytes1, int length2, const void* bytes2) {
  const int common = std::min(length1, length2);
  int c = std::memcmp(bytes1, bytes2, static_cast<size_t>(common));
  if (c == 0) c = length1 - length2;
  return -c;
}

std::string bigEndian(int64_t value) {
  std::string bytes(8, '\0');
  for (int i = 7; i >= 0; i--) {
    bytes[static_cast<size_t>(i)] = static_cast<char>(value & 0xFF);
    value = static_cast<int64_t>(static_cast<uint64_t>(value) >> 8);
  }
  return bytes;
}

// A 19-byte record: two 8-byte integers (serial type 6), `key` and `sequence`.
std::string fixedRecord(int64_t key, int64_t sequence) {
  return std::string("\x03\x06\x06", 3) + bigEndian(key) + bigEndian(sequence);
}

// Holds whole-budget entries of fixedRecord: 19 + 16 bytes, rounded to 40.
constexpr int kFixedEntryBytes = 40;

class SorterBasics : public SorterTest {
 protected:
  void SetUp() override {
    SorterTest::SetUp();
    binary_.encoding = ZORBEL_UTF8;
    binary_.compare = zorbel3BinaryCollate;
    nocase_.encoding = ZORBEL_UTF8;
    nocase_.compare = zorbel3NocaseCollate;
    reverse16_.encoding = ZORBEL_UTF16LE;
    reverse16_.compare = reverseCompare;
    db_->defaultColl = &binary_;
  }

  // Checks `out` against the reference order of `records`: exactly (equal
  // keys in insertion order) when `stable`, else as a sorted permutation.
  void expectSorted(const std::vector<std::string>& records, const std::vector<std::string>& out,
                    bool stable) {
    ReferenceOrder order(db_, keyInfo_);
    ASSERT_EQ(out.size(), records.size());
    if (stable) {
      EXPECT_TRUE(out == order.sorted(records)) << "not the stable order";
      return;
    }
    for (size_t i = 1; i < out.size(); i++) {
      ASSERT_LE(order.compare(out[i - 1], out[i]), 0) << "out of order at " << i;
    }
    std::multiset<std::string> expected(records.begin(), records.end());
    std::multiset<std::string> got(out.begin(), out.end());
    EXPECT_TRUE(expected == got) << "records lost or changed";
  }

  // A record (key, sequence[, blob]) as MakeRecord builds it.
  std::string recordOf(int64_t key, int64_t sequence, const std::string& blob = std::string()) {
    Mem cells[3];
    for (Mem& cell : cells) zorbel3VdbeMemInit(&cell, db_, CELL_NULL);
    zorbel3VdbeMemSetInt64(&cells[0], key);
    zorbel3VdbeMemSetInt64(&cells[1], sequence);
    const int count = blob.empty() ? 2 : 3;
    if (count == 3) {
      EXPECT_EQ(zorbel3VdbeMemSetStr(&cells[2], blob.data(), static_cast<int>(blob.size()), 0,
                                     ZORBEL_STATIC),
                ZORBEL_OK);
    }
    vmtest::Cell out(db_);
    EXPECT_EQ(zorbel3VdbeMakeRecord(cells, count, nullptr, 4, out.get()), ZORBEL_OK);
    for (Mem& cell : cells) zorbel3VdbeMemRelease(&cell);
    return std::string(out->text, static_cast<size_t>(out->byteCount));
  }

  CollSeq binary_{};
  CollSeq nocase_{};
  CollSeq reverse16_{};
};

// ---------------------------------------------------------------------------
// Random records against the reference order

struct ModelCase {
  int threads;
  bool mmap;
  FirstField first;
};

class SorterModel : public SorterBasics, public ::testing::WithParamInterface<ModelCase> {};

TEST_P(SorterModel, MatchesStableSortOfTheSameOrder) {
  const ModelCase param = GetParam();
  // Seeds take three roles in turn: runs with the first field eligible for
  // the fast comparisons; runs without the arena; everything in memory.
  uint64_t seeds = 3;
  if (const char* more = std::getenv("SORTER_MODEL_SEEDS"))
    seeds = std::strtoull(more, nullptr, 10);
  for (uint64_t seed = 1; seed <= seeds; seed++) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    const uint64_t role = (seed - 1) % 3;
    RecordMaker maker(db_, seed * 7919 + static_cast<uint64_t>(param.threads));
    const int keyFields = 1 + maker.pick(3);
    KeyInfo* keyInfo = makeKeyInfo(keyFields);
    CollSeq* choices[] = {nullptr, &binary_, &nocase_, &reverse16_};
    for (int i = 0; i < keyFields; i++) {
      keyInfo->sortOrders[i] = static_cast<uint8_t>(maker.pick(2));
      keyInfo->collations[i] = choices[i == 0 && role == 0 ? maker.pick(2) : maker.pick(4)];
    }
    std::vector<std::string> records;
    for (int i = 0; i < 1500; i++) records.push_back(maker.make(keyFields, param.first, i));

    SortOptions options;
    options.threads = param.threads;
    options.mmap = param.mmap;
    options.maxPmaBytes = role == 2 ? 0 : role == 1 ? 512 : 1024;
    options.arena = role != 1;
    ASSERT_EQ(open(options), ZORBEL_OK);
    std::vector<std::string> out;
    ASSERT_EQ(sortAll(records, &out), ZORBEL_OK);
    if (role == 2) {
      EXPECT_EQ(runCount(), 0);
    } else {
      EXPECT_GT(runCount(), 16) << "the case should need a two-level merge";
    }
    if (role == 0 && param.first != FirstField::kMixed) {
      EXPECT_EQ(sorter_->keyClassMask,
                param.first == FirstField::kInteger ? kSorterKeyInteger : kSorterKeyText);
    }
    expectSorted(records, out, param.threads == 0);
    zorbel3VdbeSorterClose(db_, sorter_);
    sorter_ = nullptr;
    EXPECT_EQ(mapVfs_.openFiles() + plainVfs_.openFiles(), 0);
  }
}

std::vector<ModelCase> modelCases() {
  std::vector<ModelCase> cases;
  for (int threads = 0; threads <= 4; threads++) {
    for (bool mmap : {false, true}) {
      for (FirstField first : {FirstField::kMixed, FirstField::kInteger, FirstField::kText}) {
        cases.push_back({threads, mmap, first});
      }
    }
  }
  return cases;
}

std::string modelName(const ::testing::TestParamInfo<ModelCase>& info) {
  const char* first[] = {"Mixed", "Integer", "Text"};
  return "Threads" + std::to_string(info.param.threads) + (info.param.mmap ? "Mapped" : "Read") +
         first[static_cast<int>(info.param.first)];
}

INSTANTIATE_TEST_SUITE_P(Cases, SorterModel, ::testing::ValuesIn(modelCases()), modelName);

// With a key that orders every record, any thread count gives the same
// records in the same order.
TEST_F(SorterBasics, SameRecordsWithAndWithoutThreads) {
  RecordMaker maker(db_, 99);
  makeKeyInfo(2, 0);  // the key includes the unique sequence field
  std::vector<std::string> records;
  for (int i = 0; i < 3000; i++) records.push_back(maker.make(1, FirstField::kMixed, i));
  std::vector<std::string> reference;
  for (int threads = 0; threads <= 4; threads++) {
    SCOPED_TRACE("threads " + std::to_string(threads));
    SortOptions options;
    options.threads = threads;
    options.maxPmaBytes = 1024;
    ASSERT_EQ(open(options), ZORBEL_OK);
    EXPECT_EQ(sorter_->taskCount, threads + 1);
    std::vector<std::string> out;
    ASSERT_EQ(sortAll(records, &out), ZORBEL_OK);
    if (threads == 0) {
      reference = out;
      expectSorted(records, out, true);
    } else {
      EXPECT_TRUE(out == reference);
    }
    zorbel3VdbeSorterClose(db_, sorter_);
    sorter_ = nullptr;
  }
}

// ---------------------------------------------------------------------------
// Runs and merge-tree boundaries

TEST_F(SorterBasics, RunAndTreeBoundaries) {
  struct Case {
    int records;
    int runs;
  };
  // Four entries fill the budget: exactly four stay in memory, a fifth makes
  // two runs, then 16 (one level-0 merge), 17 (two levels) and 257 (three).
  const Case cases[] = {{4, 0}, {5, 2}, {64, 16}, {68, 17}, {1028, 257}};
  makeKeyInfo(1);
  for (const Case& c : cases) {
    for (int threads : {0, 2}) {
      SCOPED_TRACE(std::to_string(c.records) + " records, " + std::to_string(threads) + " threads");
      std::mt19937_64 rng(static_cast<uint64_t>(c.records));
      std::vector<std::string> records;
      for (int i = 0; i < c.records; i++) {
        records.push_back(fixedRecord(static_cast<int64_t>(rng() % 50) - 25, -i));
      }
      SortOptions options;
      options.threads = threads;
      options.maxPmaBytes = 4 * kFixedEntryBytes;
      ASSERT_EQ(open(options), ZORBEL_OK);
      std::vector<std::string> out;
      ASSERT_EQ(sortAll(records, &out), ZORBEL_OK);
      EXPECT_EQ(runCount(), c.runs);
      if (threads == 0) {
        // Only a task with more than 16 runs needs intermediate regions.
        EXPECT_EQ(sorter_->tasks[0].mergeFile.file != nullptr, c.runs > 16);
      }
      expectSorted(records, out, threads == 0);
      zorbel3VdbeSorterClose(db_, sorter_);
      sorter_ = nullptr;
    }
  }
}

TEST_F(SorterBasics, EqualKeysComeBackInInsertionOrder) {
  makeKeyInfo(1);
  std::vector<std::string> records;
  // The extra field runs against insertion order: comparing it would show.
  for (int i = 0; i < 600; i++) records.push_back(fixedRecord(i % 3, 1000 - i));
  for (bool arena : {true, false}) {
    for (int budget : {0, 6 * kFixedEntryBytes}) {
      SCOPED_TRACE(std::string(arena ? "arena, " : "no arena, ") +
                   (budget == 0 ? "in memory" : "through runs"));
      SortOptions options;
      options.arena = arena;
      options.maxPmaBytes = budget;
      ASSERT_EQ(open(options), ZORBEL_OK);
      std::vector<std::string> out;
      ASSERT_EQ(sortAll(records, &out), ZORBEL_OK);
      EXPECT_EQ(runCount() > 0, budget != 0);
      ASSERT_EQ(out.size(), records.size());
      size_t at = 0;
      for (int key = 0; key < 3; key++) {
        for (int i = key; i < 600; i += 3) EXPECT_EQ(out[at++], records[static_cast<size_t>(i)]);
      }
      zorbel3VdbeSorterClose(db_, sorter_);
      sorter_ = nullptr;
    }
  }
}

// The integer comparison meets 0 and 1 both as constants (types 8 and 9) and
// as one-byte integers of the legacy format, next to every width and sign.
TEST_F(SorterBasics, IntegerConstantsOrderAgainstStoredIntegers) {
  const int64_t values[] = {
      INT64_MIN, -(int64_t{1} << 47) - 1, -(int64_t{1} << 31), -129,     -128, -1, 0, 1, 2, 127,
      128,       int64_t{1} << 31,        int64_t{1} << 47,    INT64_MAX};
  std::mt19937_64 rng(5);
  std::vector<std::string> records;
  for (int i = 0; i < 400; i++) {
    Mem cells[2];
    zorbel3VdbeMemInit(&cells[0], db_, CELL_NULL);
    zorbel3VdbeMemInit(&cells[1], db_, CELL_NULL);
    zorbel3VdbeMemSetInt64(&cells[0], values[rng() % std::size(values)]);
    zorbel3VdbeMemSetInt64(&cells[1], i);
    vmtest::Cell out(db_);
    ASSERT_EQ(zorbel3VdbeMakeRecord(cells, 2, nullptr, rng() % 2 == 0 ? 1 : 4, out.get()),
              ZORBEL_OK);
    records.emplace_back(out->text, static_cast<size_t>(out->byteCount));
  }
  for (uint8_t descending : {0, 1}) {
    for (int budget : {0, 512}) {
      SCOPED_TRACE(std::to_string(descending) + " " + std::to_string(budget));
      KeyInfo* keyInfo = makeKeyInfo(1);
      keyInfo->sortOrders[0] = descending;
      SortOptions options;
      options.maxPmaBytes = budget;
      ASSERT_EQ(open(options), ZORBEL_OK);
      std::vector<std::string> out;
      ASSERT_EQ(sortAll(records, &out), ZORBEL_OK);
      EXPECT_EQ(sorter_->keyClassMask, kSorterKeyInteger);
      expectSorted(records, out, true);
      zorbel3VdbeSorterClose(db_, sorter_);
      sorter_ = nullptr;
    }
  }
}

// Serial type 11 is odd and above 10 but reserved (read as NULL): it must not
// send the records to the text comparison, which would take its length as
// (11 - 13) / 2 bytes.
TEST_F(SorterBasics, ReservedSerialTypeIsNotText) {
  makeKeyInfo(1);
  RecordMaker maker(db_, 8);
  std::vector<std::string> records;
  for (int i = 0; i < 300; i++) {
    records.push_back(i % 50 == 7 ? std::string("\x03\x0B\x01\x05", 4)
                                  : maker.make(1, FirstField::kText, i));
  }
  for (int budget : {0, 1024}) {
    SortOptions options;
    options.maxPmaBytes = budget;
    ASSERT_EQ(open(options), ZORBEL_OK);
    std::vector<std::string> out;
    ASSERT_EQ(sortAll(records, &out), ZORBEL_OK);
    EXPECT_EQ(sorter_->keyClassMask, 0);
    expectSorted(records, out, true);
    zorbel3VdbeSorterClose(db_, sorter_);
    sorter_ = nullptr;
  }
}

TEST_F(SorterBasics, EmptySorterRewindsAsEmpty) {
  makeKeyInfo(1);
  for (int threads : {0, 3}) {
    SortOptions options;
    options.threads = threads;
    ASSERT_EQ(open(options), ZORBEL_OK);
    bool empty = false;
    ASSERT_EQ(zorbel3VdbeSorterRewind(sorter_, &empty), ZORBEL_OK);
    EXPECT_TRUE(empty);
    zorbel3VdbeSorterClose(db_, sorter_);
    sorter_ = nullptr;
  }
  EXPECT_EQ(mapVfs_.filesOpened(), 0);
}

TEST_F(SorterBasics, TemporaryStorageInMemoryWritesNoFile) {
  makeKeyInfo(1);
  std::vector<std::string> records;
  std::mt19937_64 rng(3);
  // About 3 MB: past the budget a sorter on disk would use.
  const std::string padding(150, 'x');
  for (int i = 0; i < 20000; i++) {
    records.push_back(recordOf(static_cast<int64_t>(rng() % 1000), i, padding));
  }
  SortOptions options;
  options.threads = 4;
  options.tempStore = 2;
  ASSERT_EQ(open(options), ZORBEL_OK);
  EXPECT_EQ(sorter_->taskCount, 1) << "no worker threads for in-memory temporary storage";
  EXPECT_EQ(sorter_->maxPmaBytes, 0);
  std::vector<std::string> out;
  ASSERT_EQ(sortAll(records, &out), ZORBEL_OK);
  EXPECT_EQ(runCount(), 0);
  EXPECT_EQ(mapVfs_.filesOpened(), 0);
  expectSorted(records, out, true);
}

TEST_F(SorterBasics, RecordsLargerThanAPageReadBackWhole) {
  makeKeyInfo(1);
  RecordMaker maker(db_, 17);
  std::vector<std::string> records;
  for (int i = 0; i < 60; i++) {
    // An integer key, then a blob of 3 to 20 KB (pages are 4 KiB).
    const int length = 3000 + maker.pick(17000);
    std::string blob;
    for (int j = 0; j < length; j++) blob += static_cast<char>(maker.pick(256));
    records.push_back(recordOf(maker.pick(10), i, blob));
  }
  for (bool mmap : {false, true}) {
    SortOptions options;
    options.mmap = mmap;
    options.maxPmaBytes = 30000;
    ASSERT_EQ(open(options), ZORBEL_OK);
    std::vector<std::string> out;
    ASSERT_EQ(sortAll(records, &out), ZORBEL_OK);
    EXPECT_GT(runCount(), 16);
    expectSorted(records, out, true);
    zorbel3VdbeSorterClose(db_, sorter_);
    sorter_ = nullptr;
  }
}

// ---------------------------------------------------------------------------
// Threads, options and the interface around the sort

TEST_F(SorterBasics, ThreadsThatCannotStartRunTheirJobsAtOnce) {
  makeKeyInfo(2, 0);
  RecordMaker maker(db_, 23);
  std::vector<std::string> records;
  for (int i = 0; i < 2000; i++) records.push_back(maker.make(1, FirstField::kInteger, i));
  zorbel::FaultCallback saved = zorbel3Config.faultCallback;
  zorbel3Config.faultCallback = [](int code) { return code == 200 ? 1 : 0; };
  SortOptions options;
  options.threads = 3;
  options.maxPmaBytes = 1024;
  ASSERT_EQ(open(options), ZORBEL_OK);
  std::vector<std::string> out;
  const int rc = sortAll(records, &out);
  zorbel3Config.faultCallback = saved;
  ASSERT_EQ(rc, ZORBEL_OK);
  expectSorted(records, out, true);
}

TEST_F(SorterBasics, KeyFieldHintComparesOnlyThatManyFields) {
  makeKeyInfo(2);
  std::vector<std::string> records;
  // Equal first fields, second fields descending in insertion order.
  for (int i = 0; i < 200; i++) records.push_back(fixedRecord(i % 2, 1000 - i));
  for (int threads : {0, 2}) {
    SortOptions options;
    options.threads = threads;
    options.keyFieldHint = 1;
    options.maxPmaBytes = 8 * kFixedEntryBytes;
    ASSERT_EQ(open(options), ZORBEL_OK);
    std::vector<std::string> out;
    ASSERT_EQ(sortAll(records, &out), ZORBEL_OK);
    ASSERT_EQ(out.size(), records.size());
    // Without threads only field 0 is compared: insertion order within each
    // value. With threads the hint is not used and field 1 orders too.
    for (int i = 0; i < 100; i++) {
      const int index = threads == 0 ? 2 * i : 198 - 2 * i;
      EXPECT_EQ(out[static_cast<size_t>(i)], records[static_cast<size_t>(index)]) << i;
    }
    zorbel3VdbeSorterClose(db_, sorter_);
    sorter_ = nullptr;
  }
}

TEST_F(SorterBasics, CompareWithTheCurrentRecord) {
  makeKeyInfo(2);
  ASSERT_EQ(open(SortOptions{}), ZORBEL_OK);
  auto record = [this](std::initializer_list<int> values) {
    std::vector<Mem> cells(values.size());
    size_t i = 0;
    for (int value : values) {
      zorbel3VdbeMemInit(&cells[i], db_, CELL_NULL);
      if (value >= 0) zorbel3VdbeMemSetInt64(&cells[i], value);
      i++;
    }
    vmtest::Cell out(db_);
    EXPECT_EQ(
        zorbel3VdbeMakeRecord(cells.data(), static_cast<int>(cells.size()), nullptr, 4, out.get()),
        ZORBEL_OK);
    return std::string(out->text, static_cast<size_t>(out->byteCount));
  };
  ASSERT_EQ(insert(record({5, -1, 9})), ZORBEL_OK);  // -1: NULL
  ASSERT_EQ(insert(record({3, 4, 9})), ZORBEL_OK);
  bool atEnd = false;
  ASSERT_EQ(zorbel3VdbeSorterRewind(sorter_, &atEnd), ZORBEL_OK);
  struct Case {
    std::string other;
    int fields;
    bool differs;
  };
  const std::vector<Case> onFirst = {{record({3, 4, 1}), 2, false},
                                     {record({3, 5, 9}), 2, true},
                                     {record({3, 5, 9}), 1, false},
                                     {record({2, 4, 9}), 1, true},
                                     {record({3, 4, 9}), 3, false}};
  for (const Case& c : onFirst) {
    vmtest::Cell other(db_);
    setBlob(other.get(), c.other);
    int result = 0;
    ASSERT_EQ(zorbel3VdbeSorterCompare(sorter_, other.get(), c.fields, &result), ZORBEL_OK);
    EXPECT_EQ(result != 0, c.differs) << c.fields;
  }
  ASSERT_EQ(zorbel3VdbeSorterNext(sorter_, &atEnd), ZORBEL_OK);
  ASSERT_FALSE(atEnd);
  // The current record (5, NULL) has a NULL in its second field: it differs
  // from everything on two fields, not on one.
  vmtest::Cell other(db_);
  setBlob(other.get(), record({5, -1, 9}));
  int result = 0;
  ASSERT_EQ(zorbel3VdbeSorterCompare(sorter_, other.get(), 2, &result), ZORBEL_OK);
  EXPECT_NE(result, 0);
  ASSERT_EQ(zorbel3VdbeSorterCompare(sorter_, other.get(), 1, &result), ZORBEL_OK);
  EXPECT_EQ(result, 0);
  ASSERT_EQ(zorbel3VdbeSorterNext(sorter_, &atEnd), ZORBEL_OK);
  EXPECT_TRUE(atEnd);
}

TEST_F(SorterBasics, ResetEmptiesTheSorterForReuse) {
  makeKeyInfo(1);
  for (int threads : {0, 2}) {
    SCOPED_TRACE(threads);
    SortOptions options;
    options.threads = threads;
    options.maxPmaBytes = 4 * kFixedEntryBytes;
    ASSERT_EQ(open(options), ZORBEL_OK);
    // Reset while loading, after some runs went to files.
    for (int i = 0; i < 100; i++) ASSERT_EQ(insert(fixedRecord(i, i)), ZORBEL_OK);
    EXPECT_GT(mapVfs_.openFiles(), 0);
    zorbel3VdbeSorterReset(db_, sorter_);
    EXPECT_EQ(mapVfs_.openFiles(), 0);
    // Reset in the middle of reading.
    std::vector<std::string> records;
    for (int i = 0; i < 50; i++) records.push_back(fixedRecord(50 - i, i));
    for (const std::string& record : records) ASSERT_EQ(insert(record), ZORBEL_OK);
    bool atEnd = false;
    ASSERT_EQ(zorbel3VdbeSorterRewind(sorter_, &atEnd), ZORBEL_OK);
    ASSERT_EQ(zorbel3VdbeSorterNext(sorter_, &atEnd), ZORBEL_OK);
    zorbel3VdbeSorterReset(db_, sorter_);
    EXPECT_EQ(mapVfs_.openFiles(), 0);
    // The same sorter sorts again from scratch.
    std::vector<std::string> out;
    ASSERT_EQ(sortAll(records, &out), ZORBEL_OK);
    expectSorted(records, out, threads == 0);
    zorbel3VdbeSorterClose(db_, sorter_);
    sorter_ = nullptr;
    EXPECT_EQ(mapVfs_.openFiles(), 0);
  }
}

TEST_F(SorterBasics, RunFilesAreMappedWhenTheVfsOffersMaps) {
  makeKeyInfo(1);
  std::vector<std::string> records;
  for (int i = 0; i < 2000; i++) records.push_back(fixedRecord((i * 7919) % 1000, i));
  for (bool mmap : {true, false}) {
    SCOPED_TRACE(mmap);
    SortOptions options;
    options.mmap = mmap;
    options.maxPmaBytes = 10 * kFixedEntryBytes;
    ASSERT_EQ(open(options), ZORBEL_OK);
    std::vector<std::string> out;
    ASSERT_EQ(sortAll(records, &out), ZORBEL_OK);
    expectSorted(records, out, true);
    zorbel3VdbeSorterClose(db_, sorter_);
    sorter_ = nullptr;
  }
  // Pre-extension hinted sizes and mapped the files; every map was given
  // back before its file closed. The plain VFS never maps.
  EXPECT_GT(mapVfs_.fetches(), 0);
  EXPECT_GT(mapVfs_.sizeHints(), 0);
  EXPECT_EQ(mapVfs_.outstandingFetches(), 0);
  EXPECT_EQ(mapVfs_.fetchesLeftAtClose(), 0);
  EXPECT_EQ(plainVfs_.fetches(), 0);
  EXPECT_EQ(plainVfs_.sizeHints(), 0);
}

// The real default VFS: temporary files on disk, mapped once the VFS maps
// files, read through buffers while it does not.
TEST_F(SorterBasics, DefaultVfsWithThreads) {
  zorbel3_vfs* unix = zorbel3_vfs_find(nullptr);
  ASSERT_NE(unix, nullptr);
  makeKeyInfo(2, 0);
  RecordMaker maker(db_, 41);
  std::vector<std::string> records;
  for (int i = 0; i < 4000; i++) records.push_back(maker.make(1, FirstField::kText, i));
  for (int threads : {0, 2}) {
    SortOptions options;
    options.threads = threads;
    options.vfs = unix;
    options.maxPmaBytes = 4096;
    ASSERT_EQ(open(options), ZORBEL_OK);
    std::vector<std::string> out;
    ASSERT_EQ(sortAll(records, &out), ZORBEL_OK);
    EXPECT_GT(runCount(), 16);
    expectSorted(records, out, true);
    zorbel3VdbeSorterClose(db_, sorter_);
    sorter_ = nullptr;
  }
}

}  // namespace
