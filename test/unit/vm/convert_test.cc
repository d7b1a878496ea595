// Conversions of value cells: affinity coercion across storage classes (with
// 64-bit range edges, -0.0, huge and tiny reals, blanks), CAST, reading cells
// as numbers, rendering numbers, text-encoding translation, the public text
// and byte views, and the affinity of declared types.
#include <cmath>
#include <limits>
#include <optional>
#include <random>
#include <vector>

#include "test/unit/vm/vm_test_util.h"

namespace {

using vmtest::Cell;
using vmtest::VmTest;

// A value description for the tables below.
struct Value {
  // Says which of the fields below counts; the others keep their defaults. It has no default
  // itself, so a Value is built through the helpers below, which fill the fields by position and
  // so depend on this declaration order.
  enum Kind { kNull, kInt, kReal, kText, kBlob } kind;
  int64_t intValue = 0;
  double realValue = 0;
  // Holds the bytes of both texts and blobs. Embedded zero bytes survive when the string is built
  // with an explicit length.
  std::string text = {};
};
Value null() { return {Value::kNull}; }
Value integer(int64_t value) { return {Value::kInt, value}; }
Value real(double value) { return {Value::kReal, 0, value}; }
Value text(std::string value) { return {Value::kText, 0, 0, std::move(value)}; }
Value blob(std::string value) { return {Value::kBlob, 0, 0, std::move(value)}; }

// Labels failures in the traces and is no exact rendering: std::to_string prints six decimals, so
// 1e-300 appears as 0.000000.
std::string describe(const Value& value) {
  switch (value.kind) {
    case Value::kNull:
      return "NULL";
    case Value::kInt:
      return "INT " + std::to_string(value.intValue);
    case Value::kReal:
      return "REAL " + std::to_string(value.realValue);
    case Value::kText:
      return "TEXT '" + value.text + "'";
    case Value::kBlob:
      return "BLOB x'" + value.text + "'";
  }
  return "?";
}

// Gives the tables below a way to put a Value into a cell and to compare a cell with a Value after
// a conversion.
class ConvertTest : public VmTest {
 protected:
  // Replaces whatever the cell held, so a test can load the same cell twice and start again from
  // the original input.
  void load(Mem* cell, const Value& value) {
    switch (value.kind) {
      case Value::kNull:
        zorbel3VdbeMemSetNull(cell);
        break;
      case Value::kInt:
        zorbel3VdbeMemSetInt64(cell, value.intValue);
        break;
      case Value::kReal:
        zorbel3VdbeMemSetDouble(cell, value.realValue);
        break;
      case Value::kText:
        setText(cell, value.text);
        break;
      case Value::kBlob:
        setBlob(cell, value.text);
        break;
    }
  }
  // Checks the datatype bits and value of `cell` against `expected`;
  // `keepsText` says whether a numeric result also still holds its text.
  void expectValue(Mem* cell, const Value& expected, std::optional<bool> keepsText = {}) {
    // CELL_TEXT is left out of the mask on purpose: a cell may hold a number and its text at once,
    // and that still counts as a number here. Whether the text stayed is the separate check at the
    // end.
    const uint16_t type = cell->flags & (CELL_NULL | CELL_INT | CELL_REAL | CELL_BLOB);
    switch (expected.kind) {
      case Value::kNull:
        EXPECT_EQ(type, CELL_NULL);
        break;
      case Value::kInt:
        EXPECT_EQ(type, CELL_INT);
        EXPECT_EQ(cell->value.intValue, expected.intValue);
        break;
      case Value::kReal:
        EXPECT_EQ(type, CELL_REAL);
        // NaN compares unequal to itself, so for an expected NaN the type bit is the whole check.
        if (std::isnan(expected.realValue)) break;
        EXPECT_EQ(cell->value.realValue, expected.realValue);
        // 0.0 == -0.0 is true, so the comparison above cannot see a lost or gained minus sign; the
        // sign bit can.
        EXPECT_EQ(std::signbit(cell->value.realValue), std::signbit(expected.realValue));
        break;
      case Value::kText:
        // Here the numeric bits are in the mask, so an expected text fails if the cell also holds
        // a number. This is stricter than the numeric cases, which tolerate a text beside the
        // number.
        EXPECT_EQ(cell->flags & (CELL_TEXT | CELL_INT | CELL_REAL | CELL_BLOB), CELL_TEXT);
        EXPECT_EQ(bytesOf(cell), expected.text);
        break;
      case Value::kBlob:
        EXPECT_EQ(cell->flags & (CELL_TEXT | CELL_INT | CELL_REAL | CELL_BLOB), CELL_BLOB);
        EXPECT_EQ(bytesOf(cell), expected.text);
        break;
    }
    // An empty optional leaves the question open; rows that leave out keepsText land here without
    // a check.
    if (keepsText.has_value()) {
      EXPECT_EQ((cell->flags & CELL_TEXT) != 0, *keepsText);
    }
  }
};

// The magnitude of kMin is one larger than kMax, so it has no positive counterpart; the tables
// treat both ends separately for that reason.
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

// Affinity converts only when nothing is lost: text that is not wholly a number, such as "12abc",
// "0x10" or blanks alone, stays text, and blobs stay blobs. CastTable shows the forced conversion.
TEST_F(ConvertTest, AffinityTable) {
  struct Case {
    Value in;
    char affinity;
    Value out;
    // True when the number sits beside its original text, false when the text must be gone, empty
    // when the row does not check it.
    std::optional<bool> keepsText = {};
  };
  // A real becomes an integer when it is whole and strictly inside the 64-bit range: 2^53
  // converts, while -2^63 stays real although kMin could hold it. The literal
  // 9223372036854775807.0 rounds to 2^63, which no int64_t holds. "12" turns into an integer and
  // keeps its text, but "2.0" passes through a real to become 2 and drops it; -0.0 becomes plain
  // 0.
  const Case cases[] = {
      // NUMERIC, INTEGER and REAL behave alike on storage.
      {real(3.0), AFFINITY_REAL, integer(3), false},
      {real(3.0), AFFINITY_NUMERIC, integer(3), false},
      {real(-0.0), AFFINITY_NUMERIC, integer(0), false},
      {real(3.5), AFFINITY_INTEGER, real(3.5), false},
      {real(1e19), AFFINITY_REAL, real(1e19), false},
      {real(-9223372036854775808.0), AFFINITY_NUMERIC, real(-9223372036854775808.0), false},
      {real(9223372036854775807.0), AFFINITY_NUMERIC, real(9223372036854775807.0), false},
      {real(9007199254740992.0), AFFINITY_NUMERIC, integer(9007199254740992), false},
      {real(1e-300), AFFINITY_NUMERIC, real(1e-300), false},
      {integer(kMin), AFFINITY_REAL, integer(kMin), false},
      {text("12"), AFFINITY_NUMERIC, integer(12), true},
      {text("12abc"), AFFINITY_NUMERIC, text("12abc")},
      {text("1.5"), AFFINITY_NUMERIC, real(1.5), true},
      {text("2.0"), AFFINITY_NUMERIC, integer(2), false},
      {text(" 7 "), AFFINITY_INTEGER, integer(7), false},
      {text(""), AFFINITY_NUMERIC, text("")},
      {text("   "), AFFINITY_NUMERIC, text("   ")},
      {text("9223372036854775807"), AFFINITY_NUMERIC, integer(kMax), true},
      {text("-9223372036854775808"), AFFINITY_NUMERIC, integer(kMin), true},
      {text("9223372036854775808"), AFFINITY_NUMERIC, real(9223372036854775808.0), true},
      {text("1e400"), AFFINITY_NUMERIC, real(std::numeric_limits<double>::infinity()), true},
      {text("-0"), AFFINITY_NUMERIC, integer(0), true},
      {text("-0.0"), AFFINITY_NUMERIC, integer(0), false},
      {text("0x10"), AFFINITY_NUMERIC, text("0x10")},
      {blob("12"), AFFINITY_NUMERIC, blob("12")},
      {null(), AFFINITY_NUMERIC, null()},
      // TEXT renders numbers.
      {integer(12), AFFINITY_TEXT, text("12")},
      {integer(kMin), AFFINITY_TEXT, text("-9223372036854775808")},
      {real(1.0), AFFINITY_TEXT, text("1.0")},
      {real(-2.25), AFFINITY_TEXT, text("-2.25")},
      {real(1e19), AFFINITY_TEXT, text("1.0e+19")},
      {text("5"), AFFINITY_TEXT, text("5")},
      {blob("5"), AFFINITY_TEXT, blob("5")},
      // BLOB (none) changes nothing.
      {integer(5), AFFINITY_BLOB, integer(5)},
      {text("5"), AFFINITY_BLOB, text("5")},
      {real(2.0), AFFINITY_BLOB, real(2.0)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << describe(c.in) << " affinity " << c.affinity);
    Cell cell(db_);
    load(cell.get(), c.in);
    // Stops the test on an error code, since the state of the cell would then say nothing about
    // the conversion.
    ASSERT_EQ(applyAffinity(cell.get(), c.affinity, ZORBEL_UTF8), ZORBEL_OK);
    expectValue(cell.get(), c.out, c.keepsText);
  }
}

// A cast forces the target type where affinity would leave the value alone: "12abc" yields its
// numeric prefix 12, "abc" yields 0, and a blob is read as text first. NULL stays NULL for the
// targets tried here.
TEST_F(ConvertTest, CastTable) {
  struct Case {
    Value in;
    char affinity;
    Value out;
  };
  // Out-of-range reals clamp to the nearest end and fractions are cut toward zero, so -3.9 gives
  // -3. 18446744073709551616 is 2^64, whose low 64 bits are zero: a parser that wrapped would
  // return 0 instead of kMax. For NUMERIC, too many digits give a real, 1e20, rather than a
  // clamped integer, and "1.5e1" gives the integer 15.
  const Case cases[] = {
      {text("12.0"), AFFINITY_INTEGER, integer(12)},
      {text("12abc"), AFFINITY_INTEGER, integer(12)},
      {text("abc"), AFFINITY_INTEGER, integer(0)},
      {real(1e30), AFFINITY_INTEGER, integer(kMax)},
      {real(-1e30), AFFINITY_INTEGER, integer(kMin)},
      {real(-3.9), AFFINITY_INTEGER, integer(-3)},
      // Text beyond the 64-bit range saturates, however many digits it has.
      {text("99999999999999999999"), AFFINITY_INTEGER, integer(kMax)},
      {text("-99999999999999999999"), AFFINITY_INTEGER, integer(kMin)},
      {text("18446744073709551616"), AFFINITY_INTEGER, integer(kMax)},
      {text("99999999999999999999"), AFFINITY_NUMERIC, real(1e20)},
      {text("12.0"), AFFINITY_NUMERIC, integer(12)},
      {text("1.5e1"), AFFINITY_NUMERIC, integer(15)},
      {text("abc"), AFFINITY_NUMERIC, integer(0)},
      {text("1e19"), AFFINITY_NUMERIC, real(1e19)},
      {blob("7"), AFFINITY_NUMERIC, integer(7)},
      {text(" 2.5"), AFFINITY_REAL, real(2.5)},
      {integer(3), AFFINITY_REAL, real(3.0)},
      {blob("12"), AFFINITY_TEXT, text("12")},
      {integer(12), AFFINITY_BLOB, blob("12")},
      {real(0.5), AFFINITY_BLOB, blob("0.5")},
      {text("xy"), AFFINITY_BLOB, blob("xy")},
      {blob("xy"), AFFINITY_BLOB, blob("xy")},
      {integer(-7), AFFINITY_TEXT, text("-7")},
      {null(), AFFINITY_INTEGER, null()},
      {null(), AFFINITY_TEXT, null()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << describe(c.in) << " AS " << c.affinity);
    Cell cell(db_);
    load(cell.get(), c.in);
    ASSERT_EQ(zorbel3VdbeMemCast(cell.get(), c.affinity, ZORBEL_UTF8), ZORBEL_OK);
    expectValue(cell.get(), c.out);
  }
}

// A zero-blob stores its tail as a count rather than as bytes. The cast has to write those bytes
// out, so the zero-tail flag must be gone and three real zero bytes must be present.
TEST_F(ConvertTest, CastZeroBlobToTextKeepsItsZeros) {
  Cell cell(db_);
  zorbel3VdbeMemSetZeroBlob(cell.get(), 3);
  ASSERT_EQ(zorbel3VdbeMemCast(cell.get(), AFFINITY_TEXT, ZORBEL_UTF8), ZORBEL_OK);
  EXPECT_EQ(cell->flags & (CELL_TEXT | CELL_BLOB | CELL_ZERO_TAIL), CELL_TEXT);
  EXPECT_EQ(bytesOf(cell.get()), std::string(3, '\0'));
}

// Reads each cell through the internal and the public accessors and requires that reading does not
// convert it.
TEST_F(ConvertTest, ReadingAsNumbers) {
  struct Case {
    Value in;
    int64_t asInt;
    double asReal;
  };
  // kMax as a double rounds up to 2^63, and reading that double back as an integer clamps to kMax.
  // Text is read by prefix: leading blanks are skipped and trailing characters ignored, so "
  // 42xyz" is 42. ".5" has no integer part and reads as 0, while its real value is 0.5.
  const Case cases[] = {
      {integer(kMax), kMax, 9223372036854775807.0},
      {real(9223372036854775808.0), kMax, 9223372036854775808.0},
      {real(-9223372036854775808.0), kMin, -9223372036854775808.0},
      {real(1e300), kMax, 1e300},
      {real(-2.7), -2, -2.7},
      {real(-0.0), 0, -0.0},
      {text("  42xyz"), 42, 42.0},
      {text("-9223372036854775809"), kMin, -9223372036854775809.0},
      {text("100000000000000000000"), kMax, 1e20},
      {text("  -123456789012345678901234 rest"), kMin, -123456789012345678901234.0},
      {text(".5"), 0, 0.5},
      {text(""), 0, 0.0},
      {blob("3"), 3, 3.0},
      {null(), 0, 0.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(describe(c.in));
    Cell cell(db_);
    load(cell.get(), c.in);
    // Taken before the reads, so that a reader which cached its result by changing the type bits
    // would show up below.
    const uint16_t before = cell->flags;
    EXPECT_EQ(zorbel3VdbeIntValue(cell.get()), c.asInt);
    EXPECT_EQ(zorbel3VdbeRealValue(cell.get()), c.asReal);
    EXPECT_EQ(zorbel3_value_int64(cell.get()), c.asInt);
    EXPECT_EQ(cell->flags, before);
  }
}

// The two calls answer different questions about the same input: numeric_type says what the whole
// value looks like, while Numerify makes a number of it even when only a prefix, or nothing, is
// numeric.
TEST_F(ConvertTest, NumerifyAndNumericType) {
  struct Case {
    Value in;
    Value numerified;
    int numericType;
  };
  // "12abc" is still TEXT by type but numerifies to 12. "4.0" is a FLOAT by type yet numerifies to
  // the integer 4, whereas a cell that already holds the real 2.0 stays real.
  const Case cases[] = {
      {text("12"), integer(12), ZORBEL_INTEGER}, {text("12abc"), integer(12), ZORBEL_TEXT},
      {text(" 1.5 "), real(1.5), ZORBEL_FLOAT},  {text("4.0"), integer(4), ZORBEL_FLOAT},
      {text("x"), integer(0), ZORBEL_TEXT},      {blob("9"), integer(9), ZORBEL_BLOB},
      {real(2.0), real(2.0), ZORBEL_FLOAT},      {null(), null(), ZORBEL_NULL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(describe(c.in));
    Cell cell(db_);
    load(cell.get(), c.in);
    EXPECT_EQ(zorbel3_value_numeric_type(cell.get()), c.numericType);
    // Loads the input again so that Numerify starts from the original value, whatever the type
    // query did to the cell.
    load(cell.get(), c.in);
    ASSERT_EQ(zorbel3VdbeMemNumerify(cell.get()), ZORBEL_OK);
    expectValue(cell.get(), c.numerified);
  }
}

// When several type bits are set, one has to win. The steps fix the order: integer before real,
// real before text, text before blob.
TEST_F(ConvertTest, PublicTypeOfCombinedFlags) {
  Cell cell(db_);
  setText(cell.get(), "12");
  // Adds the integer beside the text "12", giving a genuinely combined cell before the flags are
  // set by hand.
  applyNumericAffinity(cell.get(), false);
  EXPECT_EQ(cell->flags & (CELL_INT | CELL_TEXT), CELL_INT | CELL_TEXT);
  EXPECT_EQ(zorbel3_value_type(cell.get()), ZORBEL_INTEGER);
  // From here the flags are written directly, without matching values, because the answers concern
  // the bits alone.
  cell->flags |= CELL_REAL;
  EXPECT_EQ(zorbel3_value_type(cell.get()), ZORBEL_INTEGER);
  cell->flags = CELL_REAL | CELL_TEXT | CELL_TERMINATED;
  EXPECT_EQ(zorbel3_value_type(cell.get()), ZORBEL_FLOAT);
  cell->flags = CELL_TEXT | CELL_BLOB | CELL_TERMINATED;
  EXPECT_EQ(zorbel3_value_type(cell.get()), ZORBEL_TEXT);
  // No type bit at all: the public type falls back to BLOB, not NULL.
  cell->flags = CELL_TERMINATED;
  EXPECT_EQ(zorbel3_value_type(cell.get()), ZORBEL_BLOB);
  cell->flags = CELL_NULL;
  EXPECT_EQ(zorbel3_value_type(cell.get()), ZORBEL_NULL);
}

// Returns the type bit the value would have as a number, or 0 if it has none, and leaves the
// cell's flags as they were. A blob gives 0 as well.
TEST_F(ConvertTest, ComputeNumericTypeLeavesFlags) {
  struct Case {
    Value in;
    uint16_t type;
  };
  const Case cases[] = {{text("17"), CELL_INT}, {text("1.5"), CELL_REAL}, {text("a"), 0},
                        {integer(3), CELL_INT}, {real(3.5), CELL_REAL},   {blob(""), 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(describe(c.in));
    Cell cell(db_);
    load(cell.get(), c.in);
    const uint16_t before = cell->flags;
    EXPECT_EQ(computeNumericType(cell.get()), c.type);
    EXPECT_EQ(cell->flags, before);
  }
}

// With a false last argument the number stays valid beside its text; with true, as in the UTF-16
// part, it is dropped. A whole real keeps its ".0", so 1.0 and 1 render differently.
TEST_F(ConvertTest, StringifyRendersIntegersAndReals) {
  struct Case {
    Value in;
    const char* expected;
  };
  const Case cases[] = {{integer(1), "1"},      {real(1.0), "1.0"},
                        {real(0.5), "0.5"},     {integer(kMin), "-9223372036854775808"},
                        {real(100.0), "100.0"}, {real(-2.25), "-2.25"},
                        {real(0.1), "0.1"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    Cell cell(db_);
    load(cell.get(), c.in);
    ASSERT_EQ(zorbel3VdbeMemStringify(cell.get(), ZORBEL_UTF8, false), ZORBEL_OK);
    EXPECT_EQ(bytesOf(cell.get()), c.expected);
    EXPECT_NE(cell->flags & (CELL_INT | CELL_REAL), 0);  // not forced: still a number
    EXPECT_NE(cell->flags & CELL_TERMINATED, 0);
    // The public accessor must return the rendered text as a terminated C string.
    EXPECT_STREQ(reinterpret_cast<const char*>(zorbel3_value_text(cell.get())), c.expected);
  }
  // Rendered straight into UTF-16.
  Cell cell(db_);
  zorbel3VdbeMemSetInt64(cell.get(), 42);
  ASSERT_EQ(zorbel3VdbeMemStringify(cell.get(), ZORBEL_UTF16BE, true), ZORBEL_OK);
  EXPECT_EQ(cell->encoding, ZORBEL_UTF16BE);
  // The literal is split because "\0" directly followed by 4 or 2 would be read as one octal
  // escape. The explicit length 4 is needed since the first byte is zero. The digits 4 and 2
  // become 00 34 00 32 in big-endian order.
  EXPECT_EQ(bytesOf(cell.get()), std::string("\0"
                                             "4\0"
                                             "2",
                                             4));
  EXPECT_EQ(cell->flags & (CELL_INT | CELL_REAL), 0);
}

// Integers are rendered without the formatting engine: the text must be the
// bytes "%lld" gives for every width, sign and digit pattern.
TEST_F(ConvertTest, StringifyOfIntegersMatchesTheFormattingEngine) {
  std::vector<int64_t> values = {
      0, 1, -1, 9, 10, 11, 99, 100, 101, -99, -100, kMin, INT64_MAX, INT64_MAX - 1, kMin + 1};
  // The bound keeps the multiplication in range: the last power used is 10^17, and the step to
  // 10^18 ends the loop without overflow.
  for (int64_t power = 1; power <= INT64_MAX / 10; power *= 10) {
    // Straddles each change in digit count: for power 100 the values are 99, 100, 101 and 500,
    // each with both signs.
    for (int64_t value : {power - 1, power, power + 1, 5 * power}) {
      values.push_back(value);
      values.push_back(-value);
    }
  }
  // A fixed seed makes every run test the same values. It must not be zero, since the
  // shift-and-xor steps below would then yield zero forever.
  uint64_t seed = 88172645463325252u;
  for (int i = 0; i < 2000; i++) {
    seed ^= seed << 13;
    seed ^= seed >> 7;
    seed ^= seed << 17;
    // The shift varies the width: at i % 64 == 0 all 64 bits remain and the value may be negative,
    // while at 63 only 0 or 1 is left. Without it nearly all values would have 18 or 19 digits.
    values.push_back(static_cast<int64_t>(seed >> (i % 64)));
  }
  for (int64_t value : values) {
    SCOPED_TRACE(value);
    // The longest text, that of kMin, takes 20 characters plus the terminator.
    char expected[32];
    zorbel3_snprintf(sizeof(expected), expected, "%lld", static_cast<long long>(value));
    Cell cell(db_);
    zorbel3VdbeMemSetInt64(cell.get(), value);
    ASSERT_EQ(zorbel3VdbeMemStringify(cell.get(), ZORBEL_UTF8, false), ZORBEL_OK);
    ASSERT_EQ(bytesOf(cell.get()), expected);
    // The terminator lies just past the text and is not included in byteCount.
    EXPECT_EQ(cell->text[cell->byteCount], 0);
  }
}

// Covers valid input and malformed input, for which the translation has a defined result rather
// than an error.
TEST_F(ConvertTest, TranslateBetweenEncodings) {
  struct Case {
    const char* what;
    std::string in;
    uint8_t from;
    uint8_t to;
    std::string out;
  };
  // F0 9F 98 80 is U+1F600: subtracting 0x10000 leaves 0xF600, which splits into the pair D83D
  // DE00. C1 81 would decode to 'A' but is overlong and becomes FFFD, while a stray 80 passes as
  // U+0080. An odd last byte is dropped on the way to UTF-8, yet a plain byte-order swap keeps it.
  // Strings containing zero bytes carry their length explicitly.
  const Case cases[] = {
      {"ascii to LE", "ab", ZORBEL_UTF8, ZORBEL_UTF16LE, std::string("a\0b\0", 4)},
      {"ascii to BE", "ab", ZORBEL_UTF8, ZORBEL_UTF16BE, std::string("\0a\0b", 4)},
      {"two-byte form", "\xC3\xA9", ZORBEL_UTF8, ZORBEL_UTF16LE, std::string("\xE9\0", 2)},
      {"overlong A", "\xC1\x81", ZORBEL_UTF8, ZORBEL_UTF16LE, "\xFD\xFF"},
      {"four-byte form", "\xF0\x9F\x98\x80", ZORBEL_UTF8, ZORBEL_UTF16BE,
       std::string("\xD8\x3D\xDE\x00", 4)},
      {"stray continuation", "\x80", ZORBEL_UTF8, ZORBEL_UTF16LE, std::string("\x80\0", 2)},
      {"LE to UTF-8", std::string("\xE9\0", 2), ZORBEL_UTF16LE, ZORBEL_UTF8, "\xC3\xA9"},
      {"pair to UTF-8", std::string("\x3D\xD8\x00\xDE", 4), ZORBEL_UTF16LE, ZORBEL_UTF8,
       "\xF0\x9F\x98\x80"},
      {"lone high surrogate at the end", std::string("a\0\x00\xD8", 4), ZORBEL_UTF16LE, ZORBEL_UTF8,
       "a\xED\xA0\x80"},
      {"odd byte dropped", std::string("a\0b", 3), ZORBEL_UTF16LE, ZORBEL_UTF8, "a"},
      {"LE to BE", std::string("a\0b\0", 4), ZORBEL_UTF16LE, ZORBEL_UTF16BE,
       std::string("\0a\0b", 4)},
      {"BE to LE odd", std::string("\0ab", 3), ZORBEL_UTF16BE, ZORBEL_UTF16LE,
       std::string("a\0b", 3)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Cell cell(db_);
    setText(cell.get(), c.in, c.from);
    ASSERT_EQ(zorbel3VdbeMemTranslate(cell.get(), c.to), ZORBEL_OK);
    EXPECT_EQ(cell->encoding, c.to);
    EXPECT_EQ(bytesOf(cell.get()), c.out);
    // The terminator is checked only when one side is UTF-8; for a swap between the two UTF-16
    // orders this test makes no claim about it.
    if (c.from == ZORBEL_UTF8 || c.to == ZORBEL_UTF8) {
      EXPECT_NE(cell->flags & CELL_TERMINATED, 0);
      EXPECT_EQ(cell->text[cell->byteCount], 0);
    }
  }
}

// Well-formed UTF-8 of random code points survives UTF-8 -> UTF-16 (either
// order) -> the other order -> UTF-8 unchanged.
TEST_F(ConvertTest, RandomTextRoundTripsThroughUtf16) {
  // A fixed seed keeps the texts the same from run to run, so a reported round can be repeated.
  std::mt19937 random(5);
  for (int round = 0; round < 500; round++) {
    std::string text;
    // Lengths run from 0 to 19 code points, so empty text is covered too.
    const int length = static_cast<int>(random() % 20);
    for (int i = 0; i < length; i++) {
      uint32_t code;
      // Draws again for surrogates, which well-formed UTF-8 cannot contain, and for FFFE and FFFF.
      do {
        // These are the limits of the one-, two-, three- and four-byte forms. Choosing a limit
        // first makes short forms common; a single draw over the whole range would give mostly
        // four-byte characters.
        const uint32_t ranges[] = {0x80, 0x800, 0x10000, 0x110000};
        // Yields 1 to limit - 1, for example 1 to 127 for 0x80, so code point zero does not occur.
        code = 1 + random() % (ranges[random() % 4] - 1);
      } while ((code >= 0xD800 && code <= 0xDFFF) || code == 0xFFFE || code == 0xFFFF);
      unsigned char bytes[4];
      const int n = zorbel3Utf8Write(bytes, code);
      text.append(reinterpret_cast<char*>(bytes), n);
    }
    SCOPED_TRACE(round);
    Cell cell(db_);
    setText(cell.get(), text);
    // Choosing the first order at random exercises the swap in both directions.
    const uint8_t first = random() % 2 ? ZORBEL_UTF16LE : ZORBEL_UTF16BE;
    ASSERT_EQ(zorbel3VdbeMemTranslate(cell.get(), first), ZORBEL_OK);
    ASSERT_EQ(zorbel3VdbeMemTranslate(cell.get(),
                                      first == ZORBEL_UTF16LE ? ZORBEL_UTF16BE : ZORBEL_UTF16LE),
              ZORBEL_OK);
    ASSERT_EQ(zorbel3VdbeMemTranslate(cell.get(), ZORBEL_UTF8), ZORBEL_OK);
    ASSERT_EQ(bytesOf(cell.get()), text);
  }
}

// A translation that runs out of memory must leave the type bits, encoding and bytes as they were,
// so the caller still has a usable value and can try again.
TEST_F(ConvertTest, TranslateFailureLeavesCellUnchanged) {
  // Static storage, because the cell borrows these bytes under ZORBEL_STATIC instead of copying
  // them. The array has a fifth byte, the literal's terminator, which the length 4 used below
  // leaves out.
  static const char kLe[] = "u\0n\0";
  struct Case {
    const char* what;
    std::string bytes;
    uint8_t from;
    void (*destructor)(void*);
    uint8_t to;
  };
  const Case cases[] = {
      {"UTF-8 to UTF-16", "unchanged", ZORBEL_UTF8, ZORBEL_TRANSIENT, ZORBEL_UTF16LE},
      {"UTF-16 to UTF-8", std::string(kLe, 4), ZORBEL_UTF16LE, ZORBEL_TRANSIENT, ZORBEL_UTF8},
      // Swapping borrowed bytes needs a private copy first.
      {"static LE to BE", std::string(kLe, 4), ZORBEL_UTF16LE, ZORBEL_STATIC, ZORBEL_UTF16BE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Cell cell(db_);
    // For the static row the cell must point at kLe itself; c.bytes holds equal content, so the
    // later comparison works for both.
    const char* source = c.destructor == ZORBEL_STATIC ? kLe : c.bytes.data();
    ASSERT_EQ(zorbel3VdbeMemSetStr(cell.get(), source, static_cast<int>(c.bytes.size()), c.from,
                                   c.destructor),
              ZORBEL_OK);
    const uint16_t flags = cell->flags;
    // Armed only after the text is stored, so that the failure hits the translation and not the
    // setup.
    zorbel::test::FailAllocationAt(1);
    EXPECT_EQ(zorbel3VdbeMemTranslate(cell.get(), c.to), ZORBEL_NOMEM);
    zorbel::test::StopFailingAllocations();
    // Clears the out-of-memory state on the connection as well; stopping the injected faults alone
    // does not do that, and the retry below needs both.
    zorbel3OomClear(db_);
    EXPECT_EQ(cell->flags, flags);
    EXPECT_EQ(cell->encoding, c.from);
    EXPECT_EQ(bytesOf(cell.get()), c.bytes);
    // Without the fault the same translation succeeds.
    ASSERT_EQ(zorbel3VdbeMemTranslate(cell.get(), c.to), ZORBEL_OK);
    EXPECT_EQ(cell->encoding, c.to);
  }
  // The swapped copy is private: the static bytes are untouched.
  Cell cell(db_);
  ASSERT_EQ(zorbel3VdbeMemSetStr(cell.get(), kLe, 4, ZORBEL_UTF16LE, ZORBEL_STATIC), ZORBEL_OK);
  ASSERT_EQ(zorbel3VdbeMemTranslate(cell.get(), ZORBEL_UTF16BE), ZORBEL_OK);
  EXPECT_EQ(bytesOf(cell.get()), std::string("\0u\0n", 4));
  // The static flag must be gone, since the cell now holds its own buffer, and this swapped copy
  // is terminated.
  EXPECT_EQ(cell->flags & (CELL_STATIC | CELL_TERMINATED), CELL_TERMINATED);
  EXPECT_EQ(kLe[0], 'u');
}

// Runs one cell through the views in sequence. Each request may convert the cell in place, so a
// pointer from an earlier view must not be used after a later request.
TEST_F(ConvertTest, PublicTextViews) {
  Cell cell(db_);
  setText(cell.get(), "h\xC3\xA9");
  // "h" takes one byte and U+00E9 two in UTF-8, three together; in UTF-16 they are two units, four
  // bytes.
  EXPECT_EQ(zorbel3_value_bytes(cell.get()), 3);
  EXPECT_EQ(zorbel3_value_bytes16(cell.get()), 4);
  const auto* le = static_cast<const uint8_t*>(zorbel3_value_text16le(cell.get()));
  ASSERT_NE(le, nullptr);
  // Compares six bytes: four of text and the two-byte terminator that UTF-16 needs.
  EXPECT_EQ(std::memcmp(le, "h\0\xE9\0\0\0", 6), 0);
  const auto* be = static_cast<const uint8_t*>(zorbel3_value_text16be(cell.get()));
  ASSERT_NE(be, nullptr);
  EXPECT_EQ(std::memcmp(be, "\0h\0\xE9\0\0", 6), 0);
  EXPECT_STREQ(reinterpret_cast<const char*>(zorbel3_value_text(cell.get())), "h\xC3\xA9");
  // Equal pointers show that the native order is little-endian here and that asking again for the
  // current encoding does not move the text.
  EXPECT_EQ(zorbel3_value_text16(cell.get()), zorbel3_value_text16le(cell.get()));

  zorbel3VdbeMemSetInt64(cell.get(), -15);
  // "-15" is three characters, hence six bytes in UTF-16 and three in UTF-8. Both lengths leave
  // out the terminator.
  EXPECT_EQ(zorbel3_value_bytes16(cell.get()), 6);
  EXPECT_EQ(zorbel3_value_type(cell.get()), ZORBEL_INTEGER);  // still a number
  EXPECT_EQ(zorbel3_value_bytes(cell.get()), 3);

  zorbel3VdbeMemSetNull(cell.get());
  EXPECT_EQ(zorbel3_value_text(cell.get()), nullptr);
  EXPECT_EQ(zorbel3_value_bytes(cell.get()), 0);
  // A null value pointer is accepted by these accessors and behaves like SQL NULL: null text and
  // blob, zero length and zero as a number.
  EXPECT_EQ(zorbel3ValueText(nullptr, ZORBEL_UTF8), nullptr);
  EXPECT_EQ(zorbel3_value_type(nullptr), ZORBEL_NULL);
  EXPECT_EQ(zorbel3_value_bytes(nullptr), 0);
  EXPECT_EQ(zorbel3_value_int64(nullptr), 0);
  EXPECT_EQ(zorbel3_value_blob(nullptr), nullptr);
  EXPECT_EQ(zorbel3_value_text(nullptr), nullptr);

  setBlob(cell.get(), "");
  // An empty blob also gives a null pointer, so callers need the type, not the pointer, to tell it
  // from NULL.
  EXPECT_EQ(zorbel3_value_blob(cell.get()), nullptr);
  setBlob(cell.get(), std::string("a\0b", 3));
  EXPECT_EQ(zorbel3_value_bytes(cell.get()), 3);
  EXPECT_EQ(std::memcmp(zorbel3_value_blob(cell.get()), "a\0b", 3), 0);
  // Reading a blob as text makes it text as well.
  EXPECT_NE(zorbel3_value_text(cell.get()), nullptr);
  // Follows from the order tested in PublicTypeOfCombinedFlags: once the text bit is set, text
  // wins over blob.
  EXPECT_EQ(zorbel3_value_type(cell.get()), ZORBEL_TEXT);
}

TEST_F(ConvertTest, AlignedUtf16View) {
  // Text that starts at an odd address is copied when alignment is asked for.
  alignas(8) char storage[8] = {'x', 'a', 0, 'b', 0, 0, 0, 0};
  Cell cell(db_);
  // The array is aligned to 8, so storage + 1 is certainly odd. Storing it as static makes the
  // cell keep that address instead of a copy that might happen to be aligned.
  ASSERT_EQ(zorbel3VdbeMemSetStr(cell.get(), storage + 1, 4, ZORBEL_UTF16LE, ZORBEL_STATIC),
            ZORBEL_OK);
  const void* text = zorbel3ValueText(cell.get(), ZORBEL_UTF16LE | ZORBEL_UTF16_ALIGNED);
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(text) & 1, 0u);
  EXPECT_EQ(std::memcmp(text, "a\0b\0", 4), 0);
}

// The affinity comes from words found anywhere in the type name, regardless of case, and the
// estimate from a size in parentheses.
TEST(AffinityType, DeclaredTypes) {
  struct Case {
    const char* type;
    char affinity;
    uint8_t estimate;
  };
  // INT beats the other words, which is why "FLOATING POINT" is an integer type. The text words
  // beat BLOB, and BLOB beats REAL. For text and blob types a size n gives n / 4 + 1, capped at
  // 255: 100 gives 26, 1015 gives 254 and 2000 gives 255. Without a size, TEXT, CLOB and BLOB give
  // 5 and CHAR gives 1.
  const Case cases[] = {
      {"VARCHAR(100)", AFFINITY_TEXT, 26},
      {"BLOBINT", AFFINITY_INTEGER, 1},
      {"FLOATING POINT", AFFINITY_INTEGER, 1},
      {"DOUBLE", AFFINITY_REAL, 1},
      {"", AFFINITY_NUMERIC, 1},
      {nullptr, AFFINITY_NUMERIC, 1},
      {"TEXT", AFFINITY_TEXT, 5},
      {"clob", AFFINITY_TEXT, 5},
      {"BLOB", AFFINITY_BLOB, 5},
      {"blob(40)", AFFINITY_BLOB, 11},
      {"CHARACTER(2000)", AFFINITY_TEXT, 255},
      {"VARCHAR(1015)", AFFINITY_TEXT, 254},
      {"VARCHAR(1019)", AFFINITY_TEXT, 255},
      {"VARCHAR(99999999999)", AFFINITY_TEXT, 255},  // too long for 32 bits: still the widest
      {"VARCHAR(0x40)", AFFINITY_TEXT, 1},           // decimal digits only: 0
      {"BLOB (5)", AFFINITY_BLOB, 5},                // "(" not right after: no size
      {"char", AFFINITY_TEXT, 1},
      {"REAL", AFFINITY_REAL, 1},
      {"FLOAT", AFFINITY_REAL, 1},
      {"DECIMAL(10,5)", AFFINITY_NUMERIC, 1},
      {"BIGINT", AFFINITY_INTEGER, 1},
      {"TEXTBLOB", AFFINITY_TEXT, 5},
      {"REALBLOB", AFFINITY_BLOB, 5},
      {"DOUBLE TEXT", AFFINITY_TEXT, 5},
      {"Int", AFFINITY_INTEGER, 1},
      {"POINT", AFFINITY_INTEGER, 1},
      {"STRING", AFFINITY_NUMERIC, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type != nullptr ? c.type : "(null)");
    // No expected estimate is 0, so a call that failed to write the estimate would be noticed.
    uint8_t estimate = 0;
    EXPECT_EQ(zorbel3AffinityType(c.type, &estimate), c.affinity);
    EXPECT_EQ(estimate, c.estimate);
    // The estimate is optional; a null pointer must not change the affinity.
    EXPECT_EQ(zorbel3AffinityType(c.type, nullptr), c.affinity);
  }
}

TEST(AffinityType, ComparisonAffinity) {
  struct Case {
    // A 0 stands for a side without any affinity, as opposed to AFFINITY_BLOB, which is a letter
    // of its own.
    char left, right, expected;
  };
  // If both sides have an affinity, one numeric side is enough for NUMERIC; otherwise the result
  // is BLOB, meaning no conversion, even for two text sides. If only one side has an affinity,
  // that one is used.
  const Case cases[] = {{AFFINITY_TEXT, AFFINITY_TEXT, AFFINITY_BLOB},
                        {AFFINITY_TEXT, AFFINITY_INTEGER, AFFINITY_NUMERIC},
                        {AFFINITY_REAL, AFFINITY_BLOB, AFFINITY_NUMERIC},
                        {AFFINITY_BLOB, AFFINITY_BLOB, AFFINITY_BLOB},
                        {AFFINITY_TEXT, 0, AFFINITY_TEXT},
                        {0, AFFINITY_REAL, AFFINITY_REAL},
                        {0, 0, AFFINITY_BLOB}};
  for (const Case& c : cases) {
    // Printed as integers because a char of 0 would put a zero byte into the message.
    SCOPED_TRACE(testing::Message() << int{c.left} << " " << int{c.right});
    EXPECT_EQ(zorbel3CompareAffinityLetters(c.left, c.right), c.expected);
  }
}

}  // namespace
