// Comparison: the total order of values across storage classes (exact
// integer/real comparison, zero-blobs), collated text in matching and other
// encodings, key descriptions and unpacked records, record-against-key
// comparison with sort orders, prefixes and default results, the fast paths
// (checked against the general routine on random keys), and corrupt records.
#include <algorithm>
#include <random>

#include "test/unit/vm/vm_test_util.h"
#include "zorbel3/api/func.h"

namespace {

using vmtest::Cell;
using vmtest::VmTest;

// Reduces a comparison result to -1, 0 or 1. The routines under test promise only the sign, and
// the collations below return raw byte or length differences, so results must pass through here
// before they are checked against a table.
int sign(int value) { return value < 0 ? -1 : (value > 0 ? 1 : 0); }

// ASCII case-insensitive collation over UTF-8 or UTF-16LE bytes.
int nocaseCompare(void*, int length1, const void* bytes1, int length2, const void* bytes2) {
  const auto* a = static_cast<const uint8_t*>(bytes1);
  const auto* b = static_cast<const uint8_t*>(bytes2);
  const int common = std::min(length1, length2);
  for (int i = 0; i < common; i++) {
    // Both bytes are folded through the table, so 'A' against 'b' is compared as 'a' against 'b'
    // and gives 97 - 98 = -1.
    int c = zorbel3UpperToLower[a[i]] - zorbel3UpperToLower[b[i]];
    if (c != 0) return c;
  }
  // The common part is equal, so the shorter text sorts first: "ab" against "ABC" gives 2 - 3 =
  // -1.
  return length1 - length2;
}

// Reverse byte order: makes collations visible in results.
int reverseCompare(void*, int length1, const void* bytes1, int length2, const void* bytes2) {
  const int common = std::min(length1, length2);
  int c = std::memcmp(bytes1, bytes2, common);
  if (c == 0) c = length1 - length2;
  // The length tie-break is negated along with the byte order, so a prefix sorts after the longer
  // text: "a" against "ab" gives 1.
  return -c;
}

CollSeq makeCollation(uint8_t encoding, CollSeq::Compare compare) {
  // Fields not set here are value-initialised. The RTRIM cases fill in userData afterwards,
  // because that field is what sets RTRIM apart from BINARY.
  CollSeq collation{};
  collation.encoding = encoding;
  collation.compare = compare;
  return collation;
}

// Fixture for the tests below. A table or a random generator describes each value as a V, and
// load() turns it into a cell, so the same description can feed a direct comparison, a record
// field or a key field.
class ValueCompareTest : public VmTest {
 protected:
  enum Kind { kNull, kInt, kReal, kText, kBlob, kZero };
  // The payload depends on the kind: `i` is the integer, or the number of zero bytes for kZero;
  // `r` is the real; `s` holds the bytes of a text or blob. Aggregate initialisation follows this
  // order, so a text needs two placeholder zeros first: {kText, 0, 0, "a"}.
  struct V {
    Kind kind;
    int64_t i = 0;
    double r = 0;
    std::string s = {};
  };
  void load(Mem* cell, const V& v) {
    switch (v.kind) {
      case kNull:
        zorbel3VdbeMemSetNull(cell);
        break;
      case kInt:
        zorbel3VdbeMemSetInt64(cell, v.i);
        break;
      case kReal:
        zorbel3VdbeMemSetDouble(cell, v.r);
        break;
      case kText:
        setText(cell, v.s);
        break;
      case kBlob:
        setBlob(cell, v.s);
        break;
      case kZero:
        // Only a length is given here; the cell stands for that many zero bytes without being
        // handed them, which is the form the comparison has to cope with.
        zorbel3VdbeMemSetZeroBlob(cell, static_cast<int>(v.i));
        break;
    }
  }
};

// A value's position in the table is its expected rank, so a new value must be inserted at its
// exact place. Adjacent entries are the hard cases: converting 2^53 + 1 to double rounds it to
// 2^53, which would make two neighbours compare equal instead of ordered.
TEST_F(ValueCompareTest, TotalOrderAcrossClasses) {
  // Strictly increasing.
  const std::vector<V> ordered = {
      {kNull},
      {kReal, 0, -1e300},
      {kInt, INT64_MIN},
      {kInt, -1},
      {kReal, 0, -0.5},
      {kInt, 0},
      {kInt, 1},
      {kReal, 0, 1.5},
      {kInt, 2},
      {kReal, 0, 9007199254740992.0},  // 2^53
      {kInt, 9007199254740993},        // 2^53 + 1: exactly larger
      {kInt, INT64_MAX},
      {kReal, 0, 9223372036854775808.0},  // 2^63
      {kText, 0, 0, ""},
      {kText, 0, 0, "A"},
      {kText, 0, 0, "a"},
      {kText, 0, 0, "ab"},
      {kZero, 0},
      {kBlob, 0, 0, std::string("\0", 1)},
      {kZero, 2},
      {kBlob, 0, 0, std::string("\0\1", 2)},
      {kBlob, 0, 0, "a"},
  };
  for (size_t i = 0; i < ordered.size(); i++) {
    // The inner loop also starts at 0, so each pair is checked in both directions and each value
    // against an equal copy of itself. This catches a comparison that is right one way round only.
    for (size_t j = 0; j < ordered.size(); j++) {
      SCOPED_TRACE(testing::Message() << "items " << i << " and " << j);
      Cell a(db_), b(db_);
      load(a.get(), ordered[i]);
      load(b.get(), ordered[j]);
      const int expected = i < j ? -1 : (i > j ? 1 : 0);
      EXPECT_EQ(sign(zorbel3MemCompare(a.get(), b.get(), nullptr)), expected);
    }
  }
}

// Random values of every class against a reference order: class rank first,
// then numbers by exact value (long double holds every 64-bit integer), texts
// and blobs by unsigned bytes then length.
TEST_F(ValueCompareTest, RandomAgainstReferenceOrder) {
  // The seed is fixed, so a failing round number identifies the same pair of values on the next
  // run.
  std::mt19937_64 random(1234);
  auto rank = [](const V& v) {
    switch (v.kind) {
      case kNull:
        return 0;
      case kInt:
      case kReal:
        return 1;
      case kText:
        return 2;
      default:
        return 3;
    }
  };
  // The model answers by rank alone when the classes differ, and two NULLs are equal. Only values
  // of the same rank get as far as comparing contents.
  auto reference = [&](const V& a, const V& b) {
    if (rank(a) != rank(b)) return rank(a) < rank(b) ? -1 : 1;
    if (rank(a) == 0) return 0;
    if (rank(a) == 1) {
      const long double x = a.kind == kInt ? static_cast<long double>(a.i) : a.r;
      const long double y = b.kind == kInt ? static_cast<long double>(b.i) : b.r;
      return x < y ? -1 : (x > y ? 1 : 0);
    }
    // A zero-blob is expanded to real bytes for the model, so {kZero, 3} and a blob of three zero
    // bytes must come out equal. std::string compares chars as unsigned bytes and then by length,
    // which is the order wanted for both texts and blobs.
    const std::string x = a.kind == kZero ? std::string(a.i, '\0') : a.s;
    const std::string y = b.kind == kZero ? std::string(b.i, '\0') : b.s;
    return sign(x.compare(y));
  };
  auto randomV = [&]() -> V {
    switch (random() % 6) {
      case 0:
        return {kNull};
      case 1:
        // The random shift spreads the magnitudes: a shift of 0 keeps all 64 bits, while 63 leaves
        // just 0 or -1. Without it nearly every integer would be huge and small values would
        // hardly be tested.
        return {kInt, static_cast<int64_t>(random()) >> (random() % 64)};
      case 2: {
        const double base = static_cast<double>(static_cast<int64_t>(random()) >> (random() % 64));
        // Half of the reals are divided by 4 to produce fractions, such as 0.75 from 3. The rest
        // are whole numbers, the larger ones rounded to what a double can hold.
        return {kReal, 0, random() % 2 ? base : base / 4};
      }
      case 3:
        // Zero to three copies of one letter out of 'a' to 'c', so equal texts and texts that are
        // prefixes of each other come up often.
        return {kText, 0, 0, std::string(random() % 4, static_cast<char>(0x61 + random() % 3))};
      case 4:
        // The repeated byte is 0x00, 0x7F or 0xFE. 0xFE sorts above 0x7F only when bytes are
        // compared as unsigned, and the 0x00 blobs can equal the zero-blobs generated below.
        return {kBlob, 0, 0, std::string(random() % 4, static_cast<char>(random() % 3 * 0x7F))};
      default:
        return {kZero, static_cast<int64_t>(random() % 4)};
    }
  };
  for (int round = 0; round < 5000; round++) {
    const V a = randomV();
    const V b = randomV();
    Cell x(db_), y(db_);
    load(x.get(), a);
    load(y.get(), b);
    ASSERT_EQ(sign(zorbel3MemCompare(x.get(), y.get(), nullptr)), reference(a, b))
        << "round " << round;
  }
}

// Pairs with different representations but the same value must compare equal in both directions.
// -2^63 is exactly representable as a double, so it equals INT64_MIN, and -0.0 equals integer 0.
TEST_F(ValueCompareTest, EqualAcrossClasses) {
  struct Case {
    V a, b;
  };
  const Case cases[] = {
      {{kInt, 3}, {kReal, 0, 3.0}},
      {{kInt, INT64_MIN}, {kReal, 0, -9223372036854775808.0}},
      {{kReal, 0, -0.0}, {kInt, 0}},
      {{kNull}, {kNull}},
      {{kZero, 3}, {kBlob, 0, 0, std::string(3, '\0')}},
      {{kZero, 0}, {kBlob, 0, 0, ""}},
  };
  for (const Case& c : cases) {
    Cell a(db_), b(db_);
    load(a.get(), c.a);
    load(b.get(), c.b);
    EXPECT_EQ(zorbel3MemCompare(a.get(), b.get(), nullptr), 0);
    EXPECT_EQ(zorbel3MemCompare(b.get(), a.get(), nullptr), 0);
  }
}

TEST_F(ValueCompareTest, BlobsWithMaterialisedBytesAndZeroTails) {
  // A zero-blob with some bytes materialised compares as the bytes it stands for.
  Cell a(db_), b(db_);
  setBlob(a.get(), std::string("\0\0x", 3));
  zorbel3VdbeMemSetZeroBlob(b.get(), 5);
  // The third byte decides: 'x' is above the zero it meets, so the shorter blob (3 bytes against
  // 5) is still the larger one.
  EXPECT_GT(zorbel3BlobCompare(a.get(), b.get()), 0);
  EXPECT_LT(zorbel3BlobCompare(b.get(), a.get()), 0);
  // Builds a blob that is part stored and part implied: one stored zero byte, then a tail of one
  // more that exists only as a count. The flag has to be set along with the count for the tail to
  // be part of the value.
  setBlob(b.get(), std::string("\0", 1));
  b->flags |= CELL_ZERO_TAIL;
  b->value.zeroTail = 1;  // "\0\0"
  setBlob(a.get(), std::string("\0\0", 2));
  EXPECT_EQ(zorbel3BlobCompare(a.get(), b.get()), 0);
  setBlob(a.get(), std::string("\0\0\0", 3));
  // Three zero bytes against one stored plus one implied: all common bytes match, so the length, 3
  // against 2, decides.
  EXPECT_GT(zorbel3BlobCompare(a.get(), b.get()), 0);
}

TEST_F(ValueCompareTest, CollatedText) {
  CollSeq nocase8 = makeCollation(ZORBEL_UTF8, nocaseCompare);
  // The cells below hold UTF-8, so this sequence can be used only after both texts are converted.
  // Its reversed order proves that it was really called: "a" against "b" gives 1 where plain bytes
  // would give -1.
  CollSeq reverse16 = makeCollation(ZORBEL_UTF16LE, reverseCompare);
  CollSeq binary8 = makeCollation(ZORBEL_UTF8, zorbel3BinaryCollate);
  CollSeq binary16 = makeCollation(ZORBEL_UTF16LE, zorbel3BinaryCollate);
  CollSeq rtrim8 = makeCollation(ZORBEL_UTF8, zorbel3BinaryCollate);
  rtrim8.userData = reinterpret_cast<void*>(1);
  struct Case {
    const char* what;
    std::string a, b;
    const CollSeq* collation;
    int expected;
  };
  const Case cases[] = {
      {"binary", "ABC", "abc", nullptr, -1},
      {"the built-in BINARY", "ABC", "abc", &binary8, -1},
      {"BINARY for UTF-16 compares UTF-16 bytes", "\xC4\x80", "\x7F", &binary16, -1},
      {"RTRIM", "abc  ", "abc", &rtrim8, 0},
      {"nocase equal", "ABC", "abc", &nocase8, 0},
      {"nocase length", "ab", "ABC", &nocase8, -1},
      {"converted to UTF-16 for the collation", "a", "b", &reverse16, 1},
      {"converted, equal", "same", "same", &reverse16, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Cell a(db_), b(db_);
    setText(a.get(), c.a);
    setText(b.get(), c.b);
    uint8_t error = 0;
    EXPECT_EQ(sign(zorbel3MemCompare(a.get(), b.get(), c.collation, &error)), c.expected);
    EXPECT_EQ(error, 0);
    // The cells themselves are not converted.
    EXPECT_EQ(a->encoding, ZORBEL_UTF8);
    // The bytes must also be the original ones, so any conversion made for the collation has to
    // leave the operands alone.
    EXPECT_EQ(bytesOf(a.get()), c.a);
  }
  // A failed conversion reports out of memory through the error code.
  Cell a(db_), b(db_);
  setText(a.get(), "a");
  setText(b.get(), "b");
  uint8_t error = 0;
  // Converting the operands to UTF-16 needs memory, so a failing allocation makes the conversion
  // fail. The comparison still returns a number, but it means nothing and is dropped; the error
  // code is the only sign of the failure.
  zorbel::test::FailAllocationAt(1, true);
  zorbel::ignoreResult(zorbel3MemCompare(a.get(), b.get(), &reverse16, &error));
  zorbel::test::StopFailingAllocations();
  // The failed allocation leaves the connection marked as out of memory. The mark is cleared once
  // allocations work again, so that it does not affect what follows.
  zorbel3OomClear(db_);
  EXPECT_EQ(error, ZORBEL_NOMEM);
}

// Records the alignment of the text an aligned collation is given.
bool gSawOddText = false;
int alignedCompare(void*, int length1, const void* bytes1, int length2, const void* bytes2) {
  // Or-ing the two addresses leaves the lowest bit set if either one is odd, so one test covers
  // both operands.
  if (((reinterpret_cast<uintptr_t>(bytes1) | reinterpret_cast<uintptr_t>(bytes2)) & 1) != 0) {
    gSawOddText = true;
  }
  const int common = std::min(length1, length2);
  int c = std::memcmp(bytes1, bytes2, common);
  return c != 0 ? c : length1 - length2;
}

TEST_F(ValueCompareTest, AlignedCollationNeverSeesOddText) {
  // The aligned flag is combined with the encoding and asks for text at even addresses. The
  // storage below is 8-aligned, so an odd offset is an odd address: storage + 1 holds "ab" there,
  // and the cells are given it directly.
  CollSeq aligned = makeCollation(ZORBEL_UTF16LE | ZORBEL_UTF16_ALIGNED, alignedCompare);
  // "ab" at an odd address, "ac" and "ab" at even ones (UTF-16LE).
  alignas(8) static const char storage[16] = {'x', 'a', 0,   'b', 0,   0, 0,   0,
                                              'a', 0,   'c', 0,   'a', 0, 'b', 0};
  struct Case {
    const char* what;
    const char* a;
    const char* b;
    int expected;
  };
  const Case cases[] = {{"odd first operand", storage + 1, storage + 8, -1},
                        {"odd second operand", storage + 8, storage + 1, 1},
                        {"both even", storage + 8, storage + 12, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The flag is global and is only ever set by the callback, so it has to be reset before each
    // case or one odd operand would fail the later cases too.
    gSawOddText = false;
    Cell a(db_), b(db_);
    ASSERT_EQ(zorbel3VdbeMemSetStr(a.get(), c.a, 4, ZORBEL_UTF16LE, ZORBEL_STATIC), ZORBEL_OK);
    ASSERT_EQ(zorbel3VdbeMemSetStr(b.get(), c.b, 4, ZORBEL_UTF16LE, ZORBEL_STATIC), ZORBEL_OK);
    uint8_t error = 0;
    // The order must also be right, not just the alignment: "ab" against "ac" gives -1 whether or
    // not an operand had to be realigned first.
    EXPECT_EQ(sign(zorbel3MemCompare(a.get(), b.get(), &aligned, &error)), c.expected);
    EXPECT_EQ(error, 0);
    EXPECT_FALSE(gSawOddText);
  }
}

TEST_F(ValueCompareTest, KeyInfoBlockAndReferences) {
  // Three key fields and two extra ones give five slots, and collations and sort orders cover all
  // five, not just the key fields.
  KeyInfo* keyInfo = zorbel3KeyInfoAlloc(db_, 3, 2);
  ASSERT_NE(keyInfo, nullptr);
  EXPECT_EQ(keyInfo->refCount, 1u);
  EXPECT_EQ(keyInfo->keyFieldCount, 3);
  EXPECT_EQ(keyInfo->extraFieldCount, 2);
  EXPECT_EQ(keyInfo->encoding, ZORBEL_UTF8);
  for (int i = 0; i < 5; i++) {
    EXPECT_EQ(keyInfo->collations[i], nullptr);
    EXPECT_EQ(keyInfo->sortOrders[i], 0);
  }
  // The sort orders start right behind the fifth collation pointer, so both arrays lie in one
  // block and their position depends on the total field count.
  EXPECT_EQ(reinterpret_cast<char*>(keyInfo->sortOrders),
            reinterpret_cast<char*>(keyInfo->collations + 5));
  EXPECT_EQ(zorbel3KeyInfoRef(keyInfo), keyInfo);
  EXPECT_EQ(keyInfo->refCount, 2u);
  // The count stands at 2, so the first call only drops it to 1 and the second one releases the
  // block. keyInfo must not be touched after that.
  zorbel3KeyInfoUnref(keyInfo);
  zorbel3KeyInfoUnref(keyInfo);  // frees; the fixture checks nothing leaked
  zorbel3KeyInfoUnref(nullptr);
  EXPECT_EQ(zorbel3KeyInfoRef(nullptr), nullptr);

  // On a failed allocation the caller gets null and the connection is marked as out of memory, so
  // the mark has to be cleared before the fixture goes on.
  zorbel::test::FailAllocationAt(1);
  EXPECT_EQ(zorbel3KeyInfoAlloc(db_, 1, 0), nullptr);
  zorbel::test::StopFailingAllocations();
  EXPECT_TRUE(db_->oomRaised);
  zorbel3OomClear(db_);
}

// Builds records of random values and compares each with unpacked keys,
// checking the general routine against field-by-field zorbel3MemCompare and
// the chosen fast path against the general routine.
TEST_F(ValueCompareTest, RecordCompareAgainstModel) {
  std::mt19937_64 random(4242);
  auto randomValue = [&](Mem* cell) {
    switch (random() % 6) {
      case 0:
        zorbel3VdbeMemSetNull(cell);
        break;
      case 1:
      case 2:
        // Integers from -3 to 3 and, below, reals from -3 to 3 in steps of a half: ranges this
        // narrow make an integer and a real meet at the same value often.
        zorbel3VdbeMemSetInt64(cell, static_cast<int64_t>(random() % 7) - 3);
        break;
      case 3:
        zorbel3VdbeMemSetDouble(cell, (static_cast<double>(random() % 13) - 6) / 2);
        break;
      case 4:
        setText(cell, std::string(random() % 3, static_cast<char>('a' + random() % 2)));
        break;
      default:
        setBlob(cell, std::string(random() % 3, static_cast<char>(random() % 2)));
        break;
    }
  };
  for (int round = 0; round < 400; round++) {
    const int keyFields = 1 + static_cast<int>(random() % 3);
    KeyInfo* keyInfo = zorbel3KeyInfoAlloc(db_, keyFields, 1);
    ASSERT_NE(keyInfo, nullptr);
    // `<=` is deliberate: the extra field after the key fields can take part in the comparison
    // too, so its sort order is randomised as well.
    for (int i = 0; i <= keyFields; i++) keyInfo->sortOrders[i] = random() % 2;
    UnpackedRecord* key = zorbel3VdbeAllocUnpackedRecord(keyInfo);
    ASSERT_NE(key, nullptr);
    const int fields = keyFields + 1;
    std::vector<Mem> recordFields(fields);
    for (Mem& cell : recordFields) {
      zorbel3VdbeMemInit(&cell, db_, CELL_NULL);
      randomValue(&cell);
    }
    Cell record(db_);
    ASSERT_EQ(zorbel3VdbeMakeRecord(recordFields.data(), fields, nullptr, 4, record.get()),
              ZORBEL_OK);
    // Key: a prefix of random length of random values; sometimes equal to the record's.
    const int keyLength = 1 + static_cast<int>(random() % fields);
    for (int i = 0; i < keyLength; i++) {
      // About one key field in three is copied from the record, so equal prefixes are common. Only
      // then do later fields and the default result get to decide.
      if (random() % 3 == 0) {
        ASSERT_EQ(zorbel3VdbeMemCopy(&key->fields[i], &recordFields[i]), ZORBEL_OK);
      } else {
        randomValue(&key->fields[i]);
      }
    }
    key->fieldCount = static_cast<uint16_t>(keyLength);
    // One of -1, 0 and 1. It is the answer when every key field equals the record's, which is how
    // a key that is only a prefix can be placed before, at or after the matching records.
    key->defaultResult = static_cast<int8_t>(static_cast<int>(random() % 3) - 1);

    int expected = 0;
    // The model: the first field that differs decides, with its sign flipped for a descending
    // field. Integer 1 against 2 gives -1, and 1 when descending. The default result is applied
    // afterwards and is never flipped.
    for (int i = 0; i < keyLength && expected == 0; i++) {
      expected = sign(zorbel3MemCompare(&recordFields[i], &key->fields[i], nullptr));
      if (keyInfo->sortOrders[i] != 0) expected = -expected;
    }
    if (expected == 0) expected = key->defaultResult;

    key->equalSeen = 0;
    key->errorCode = 0;
    const int general = sign(zorbel3VdbeRecordCompare(record->byteCount, record->text, key));
    ASSERT_EQ(general, expected) << "round " << round;
    EXPECT_EQ(key->errorCode, 0);
    const bool equalSeen = key->equalSeen != 0;
    // equalSeen is an output of the comparison. The general routine's value is saved and the field
    // cleared, so that the chosen routine has to set it again by itself.
    key->equalSeen = 0;
    // The choice depends on the key's first field, the sort orders and the collations, so it is
    // made after all of them are filled in. It may return the general routine itself.
    RecordCompare compare = zorbel3VdbeFindCompare(key);
    ASSERT_EQ(sign(compare(record->byteCount, record->text, key)), expected) << "round " << round;
    EXPECT_EQ(key->equalSeen != 0, equalSeen);

    // Releases all keyFields + 1 cells, not only the keyLength in use, before the record that
    // holds them goes away.
    for (int i = 0; i < keyFields + 1; i++) zorbel3VdbeMemRelease(&key->fields[i]);
    for (Mem& cell : recordFields) zorbel3VdbeMemRelease(&cell);
    zorbel3VdbeFreeUnpackedRecord(key);
    zorbel3KeyInfoUnref(keyInfo);
  }
}

TEST_F(ValueCompareTest, RecordFieldAgainstKeyEdges) {
  CollSeq nocase8 = makeCollation(ZORBEL_UTF8, nocaseCompare);
  CollSeq reverse16 = makeCollation(ZORBEL_UTF16LE, reverseCompare);
  struct Case {
    const char* what;
    V record;
    V key;
    const CollSeq* collation;
    bool descending;
    int expected;  // record against key
  };
  const Case cases[] = {
      {"real 2^53 below int 2^53 + 1",
       {kReal, 0, 9007199254740992.0},
       {kInt, 9007199254740993},
       nullptr,
       false,
       -1},
      {"int 2^53 + 1 above real 2^53",
       {kInt, 9007199254740993},
       {kReal, 0, 9007199254740992.0},
       nullptr,
       false,
       1},
      {"int equals real", {kInt, 3}, {kReal, 0, 3.0}, nullptr, false, 0},
      {"null below int", {kNull}, {kInt, 0}, nullptr, false, -1},
      {"text above int", {kText, 0, 0, "1"}, {kInt, 5}, nullptr, false, 1},
      {"blob above text", {kBlob, 0, 0, "a"}, {kText, 0, 0, "b"}, nullptr, false, 1},
      {"int below blob", {kInt, 9}, {kBlob, 0, 0, ""}, nullptr, false, -1},
      {"null equals null", {kNull}, {kNull}, nullptr, false, 0},
      {"int above null", {kInt, 1}, {kNull}, nullptr, false, 1},
      {"nocase equal", {kText, 0, 0, "abc"}, {kText, 0, 0, "ABC"}, &nocase8, false, 0},
      {"binary differs", {kText, 0, 0, "abc"}, {kText, 0, 0, "ABC"}, nullptr, false, 1},
      {"collation in another encoding",
       {kText, 0, 0, "a"},
       {kText, 0, 0, "b"},
       &reverse16,
       false,
       1},
      {"descending reverses", {kInt, 1}, {kInt, 2}, nullptr, true, 1},
      {"zero-blob key", {kBlob, 0, 0, std::string(2, '\0')}, {kZero, 2}, nullptr, false, 0},
      {"zero-blob key, non-zero byte",
       {kBlob, 0, 0, std::string("\0\1", 2)},
       {kZero, 2},
       nullptr,
       false,
       1},
      {"zero-blob key longer", {kBlob, 0, 0, std::string(1, '\0')}, {kZero, 3}, nullptr, false, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    KeyInfo* keyInfo = zorbel3KeyInfoAlloc(db_, 1, 0);
    ASSERT_NE(keyInfo, nullptr);
    // The case table holds const pointers while the key description takes mutable ones; the cast
    // only bridges that.
    keyInfo->collations[0] = const_cast<CollSeq*>(c.collation);
    keyInfo->sortOrders[0] = c.descending ? 1 : 0;
    UnpackedRecord* key = zorbel3VdbeAllocUnpackedRecord(keyInfo);
    ASSERT_NE(key, nullptr);
    load(&key->fields[0], c.key);
    key->fieldCount = 1;
    Cell field(db_);
    load(field.get(), c.record);
    Cell record(db_);
    ASSERT_EQ(zorbel3VdbeMakeRecord(field.get(), 1, nullptr, 4, record.get()), ZORBEL_OK);
    // The comparison gets a pointer and a byte count, and the count leaves out an implied zero
    // tail. Expanding turns such a tail into real bytes first.
    ASSERT_EQ(zorbel3VdbeMemExpandBlob(record.get()), ZORBEL_OK);
    EXPECT_EQ(sign(zorbel3VdbeRecordCompare(record->byteCount, record->text, key)), c.expected);
    EXPECT_EQ(key->errorCode, 0);
    RecordCompare compare = zorbel3VdbeFindCompare(key);
    // The same record and key go through whichever routine the key selects, so an edge case that
    // holds on the general path must hold on the fast path as well.
    EXPECT_EQ(sign(compare(record->byteCount, record->text, key)), c.expected);
    zorbel3VdbeFreeUnpackedRecord(key);
    zorbel3KeyInfoUnref(keyInfo);
  }
}

// The built-in BINARY sequence is compared as bytes without calling it, on the
// general path and through the text fast path: a replacement under any name,
// RTRIM (the same function with user data 1) and key text in another encoding
// than the record's must still go through the sequence.
TEST_F(ValueCompareTest, BuiltinBinarySequenceAndItsLookAlikes) {
  CollSeq binary = makeCollation(ZORBEL_UTF8, zorbel3BinaryCollate);
  CollSeq rtrim = makeCollation(ZORBEL_UTF8, zorbel3BinaryCollate);
  // The function pointer is the same as for BINARY and only the user data differs, so a shortcut
  // that looked at the function alone would treat "abc  " and "abc" as different.
  rtrim.userData = reinterpret_cast<void*>(1);
  CollSeq reversed = makeCollation(ZORBEL_UTF8, reverseCompare);
  // BINARY for UTF-16LE text orders U+0100 (bytes 00 01) below U+007F
  // (7F 00), where the UTF-8 bytes order it above.
  CollSeq binary16 = makeCollation(ZORBEL_UTF16LE, zorbel3BinaryCollate);
  struct Case {
    const char* what;
    const CollSeq* collation;
    const char* record;
    std::string key;  // in `keyEncoding`
    uint8_t keyEncoding;
    bool fastPath;  // the text fast path serves the key
    int expected;   // record against key
  };
  // The length is given explicitly so that the zero byte is kept: these two bytes are "b" in
  // UTF-16LE.
  const std::string b16("b\0", 2);
  const Case cases[] = {
      {"binary, smaller", &binary, "abc", "abd", ZORBEL_UTF8, true, -1},
      {"binary, larger by case", &binary, "abc", "ABC", ZORBEL_UTF8, true, 1},
      {"binary, prefix", &binary, "ab", "abc", ZORBEL_UTF8, true, -1},
      {"binary, equal", &binary, "abc", "abc", ZORBEL_UTF8, true, 0},
      {"rtrim ignores trailing spaces", &rtrim, "abc  ", "abc", ZORBEL_UTF8, false, 0},
      {"a replacement is called", &reversed, "abc", "abd", ZORBEL_UTF8, false, 1},
      {"key in UTF-16 is converted", &binary, "a", b16, ZORBEL_UTF16LE, false, -1},
      {"the UTF-16 sequence compares UTF-16", &binary16, "\xC4\x80", "\x7F", ZORBEL_UTF8, false,
       -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    KeyInfo* keyInfo = zorbel3KeyInfoAlloc(db_, 1, 0);
    ASSERT_NE(keyInfo, nullptr);
    keyInfo->collations[0] = const_cast<CollSeq*>(c.collation);
    UnpackedRecord* key = zorbel3VdbeAllocUnpackedRecord(keyInfo);
    ASSERT_NE(key, nullptr);
    // Only the key carries its own encoding; the record's text is always set as UTF-8. When the
    // two differ, comparing raw bytes would be meaningless, so no shortcut may be taken.
    setText(&key->fields[0], c.key, c.keyEncoding);
    key->fieldCount = 1;
    Cell field(db_);
    setText(field.get(), c.record);
    Cell record(db_);
    ASSERT_EQ(zorbel3VdbeMakeRecord(field.get(), 1, nullptr, 4, record.get()), ZORBEL_OK);
    EXPECT_EQ(sign(zorbel3VdbeRecordCompare(record->byteCount, record->text, key)), c.expected);
    RecordCompare compare = zorbel3VdbeFindCompare(key);
    // Comparing function pointers shows which path was chosen. Checking results alone could not
    // tell a fast path from the general routine, as both give the same answer.
    EXPECT_EQ(compare != zorbel3VdbeRecordCompare, c.fastPath);
    EXPECT_EQ(sign(compare(record->byteCount, record->text, key)), c.expected);
    EXPECT_EQ(key->errorCode, 0);
    zorbel3VdbeFreeUnpackedRecord(key);
    zorbel3KeyInfoUnref(keyInfo);
  }
}

TEST_F(ValueCompareTest, FastPathSelection) {
  KeyInfo* keyInfo = zorbel3KeyInfoAlloc(db_, 2, 0);
  ASSERT_NE(keyInfo, nullptr);
  UnpackedRecord* key = zorbel3VdbeAllocUnpackedRecord(keyInfo);
  ASSERT_NE(key, nullptr);
  CollSeq nocase = makeCollation(ZORBEL_UTF8, nocaseCompare);
  struct Case {
    int kind;  // 0 int, 1 text, 2 real, 3 null, 4 text with collation
    bool descending;
    bool general;
  };
  const Case cases[] = {{0, false, false}, {0, true, false}, {1, false, false},
                        {2, false, true},  {3, false, true}, {4, false, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    // One key is reused for all cases, so the sort order and the collation are set each time, or a
    // case would inherit them from the one before.
    keyInfo->sortOrders[0] = c.descending ? 1 : 0;
    keyInfo->collations[0] = c.kind == 4 ? &nocase : nullptr;
    if (c.kind == 0) zorbel3VdbeMemSetInt64(&key->fields[0], 1);
    if (c.kind == 1 || c.kind == 4) setText(&key->fields[0], "k");
    if (c.kind == 2) zorbel3VdbeMemSetDouble(&key->fields[0], 1.5);
    if (c.kind == 3) zorbel3VdbeMemSetNull(&key->fields[0]);
    RecordCompare compare = zorbel3VdbeFindCompare(key);
    EXPECT_EQ(compare == zorbel3VdbeRecordCompare, c.general);
    // The results for a smaller and a larger field are prepared for the sort order even when the
    // general routine is chosen: -1 and 1 ascending, 1 and -1 descending.
    EXPECT_EQ(key->resultSmaller, c.descending ? 1 : -1);
    EXPECT_EQ(key->resultLarger, c.descending ? -1 : 1);
  }
  keyInfo->collations[0] = nullptr;
  zorbel3VdbeFreeUnpackedRecord(key);
  zorbel3KeyInfoUnref(keyInfo);

  // More than 13 fields: always the general routine.
  keyInfo = zorbel3KeyInfoAlloc(db_, 10, 4);
  ASSERT_NE(keyInfo, nullptr);
  key = zorbel3VdbeAllocUnpackedRecord(keyInfo);
  ASSERT_NE(key, nullptr);
  zorbel3VdbeMemSetInt64(&key->fields[0], 1);
  EXPECT_EQ(zorbel3VdbeFindCompare(key), zorbel3VdbeRecordCompare);
  zorbel3VdbeFreeUnpackedRecord(key);
  zorbel3KeyInfoUnref(keyInfo);
}

TEST_F(ValueCompareTest, UnpackAndCorruptRecords) {
  KeyInfo* keyInfo = zorbel3KeyInfoAlloc(db_, 2, 0);
  ASSERT_NE(keyInfo, nullptr);
  UnpackedRecord* key = zorbel3VdbeAllocUnpackedRecord(keyInfo);
  ASSERT_NE(key, nullptr);
  // Two key fields give three cells: one more than the key fields, which leaves room for a
  // trailing field.
  EXPECT_EQ(key->fieldCount, 3);

  // Unpacking stops at the cells available.
  const std::vector<uint8_t> four = {0x05, 0x01, 0x01, 0x01, 0x01, 1, 2, 3, 4};
  zorbel3VdbeRecordUnpack(keyInfo, four, key);
  EXPECT_EQ(key->fieldCount, 3);
  EXPECT_EQ(key->fields[2].value.intValue, 3);
  // Type 0x13 is 19, a text of (19 - 13) / 2 = 3 bytes.
  const std::vector<uint8_t> one = {0x02, 0x13, 'x', 'y', 'z'};
  zorbel3VdbeRecordUnpack(keyInfo, one, key);
  EXPECT_EQ(key->fieldCount, 1);
  EXPECT_EQ(bytesOf(&key->fields[0]), "xyz");
  // The previous call lowered the field count to 1. Getting 3 again shows that the room for fields
  // is not taken from that count, so a key can be reused for records of any width.
  zorbel3VdbeRecordUnpack(keyInfo, four, key);
  EXPECT_EQ(key->fieldCount, 3);

  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
  };
  const Case cases[] = {
      {"header larger than the record", {0x09, 0x01, 0x05}},
      {"text past the end", {0x02, 0x21, 'a'}},
      {"empty record", {}},
      {"header varint cut", {0x02, 0x81}},
  };
  zorbel3VdbeMemSetInt64(&key->fields[0], 1);
  key->fieldCount = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> bytes = c.bytes;
    key->errorCode = 0;
    // A default result of 1 keeps the answers apart: returning 0 for a corrupt record cannot come
    // from the default.
    key->defaultResult = 1;
    // A corrupt record returns 0, the same as an equal one, so a caller has to look at errorCode
    // before it trusts the result.
    EXPECT_EQ(zorbel3VdbeRecordCompare(static_cast<int>(bytes.size()), bytes.data(), key), 0);
    EXPECT_EQ(key->errorCode, ZORBEL_CORRUPT);
  }
  // Text key against a text record running past the end (the string fast path).
  setText(&key->fields[0], "a");
  // The routine is chosen again because the first field changed from integer to text, and the
  // choice holds only for the kind of field it was made for.
  RecordCompare compare = zorbel3VdbeFindCompare(key);
  std::vector<uint8_t> bytes = {0x02, 0x21, 'a'};
  key->errorCode = 0;
  EXPECT_EQ(compare(3, bytes.data(), key), 0);
  EXPECT_EQ(key->errorCode, ZORBEL_CORRUPT);

  zorbel3VdbeFreeUnpackedRecord(key);
  zorbel3KeyInfoUnref(keyInfo);
}

// The fast paths give the general routine's answer on malformed records too:
// a field whose body runs past the end is corruption whatever its type.
TEST_F(ValueCompareTest, FastPathsAgreeOnCorruptRecords) {
  KeyInfo* keyInfo = zorbel3KeyInfoAlloc(db_, 1, 0);
  ASSERT_NE(keyInfo, nullptr);
  UnpackedRecord* key = zorbel3VdbeAllocUnpackedRecord(keyInfo);
  ASSERT_NE(key, nullptr);
  // The body sizes follow from the types: 0x10 is a blob of (16 - 12) / 2 = 2 bytes, 0x15 a text
  // of (21 - 13) / 2 = 4, and 0x81 0x00 is 128, a blob of 58. The well-formed records make sure
  // that a fast path does not report corruption where there is none.
  const std::vector<std::vector<uint8_t>> records = {
      {0x02, 0x06, 1, 2},          // integer body cut short
      {0x02, 0x07},                // real body missing
      {0x02, 0x10, 'a'},           // blob body cut short
      {0x02, 0x15, 'a'},           // text body cut short
      {0x03, 0x81, 0x00, 'a'},     // two-byte blob type, body cut short
      {0x02, 0x01},                // integer body missing
      {0x02, 0x00},                // NULL: well formed
      {0x02, 0x0C},                // empty blob: well formed
      {0x03, 0x01, 0x13, 5, 'x'},  // integer, then text cut short
  };
  for (int kind = 0; kind < 2; kind++) {
    if (kind == 0) zorbel3VdbeMemSetInt64(&key->fields[0], 5);
    if (kind == 1) setText(&key->fields[0], "a");
    key->fieldCount = 1;
    RecordCompare fast = zorbel3VdbeFindCompare(key);
    // If the general routine were chosen here, the loop would compare it with itself and prove
    // nothing.
    ASSERT_NE(fast, zorbel3VdbeRecordCompare);
    for (const auto& record : records) {
      SCOPED_TRACE(testing::Message() << "key kind " << kind << ", record of " << record.size()
                                      << " bytes, type " << int{record[1]});
      const int size = static_cast<int>(record.size());
      key->errorCode = 0;
      key->equalSeen = 0;
      const int general = zorbel3VdbeRecordCompare(size, record.data(), key);
      // Saved before the reset below, since both routines report through the same key and the
      // second call would overwrite it.
      const uint8_t generalError = key->errorCode;
      key->errorCode = 0;
      key->equalSeen = 0;
      EXPECT_EQ(sign(fast(size, record.data(), key)), sign(general));
      EXPECT_EQ(key->errorCode, generalError);
    }
  }
  zorbel3VdbeFreeUnpackedRecord(key);
  zorbel3KeyInfoUnref(keyInfo);
}

}  // namespace
