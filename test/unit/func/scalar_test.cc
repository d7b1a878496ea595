// The core scalar functions, called through Function instructions: for each
// function a table of cases over NULL, every storage class, edge numbers,
// multi-byte and malformed UTF-8 and empty values; results over the length
// limit; and the registration of the whole built-in table.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "test/unit/func/func_test_util.h"

namespace {

using functest::Arg;
using functest::Blob;
using functest::Int;
using functest::integer;
using functest::Null;
using functest::Real;
using functest::real;
using functest::Text;
using functest::text;

// The two ends of the 64-bit range are not mirror images: kSmallest has no positive counterpart,
// while kSmallest + 1 negates exactly to kLargest. Abs and RandomAndRandomblob depend on that gap.
constexpr int64_t kSmallest = INT64_MIN;
constexpr int64_t kLargest = INT64_MAX;
const std::string kEuro = "\xE2\x82\xAC";  // U+20AC
const std::string kEAcute = "\xC3\xA9";    // U+00E9
const std::string kEGrave = "\xC3\xA8";    // U+00E8
// U+FFFD, the character that char() gives for a number below 0 or above 0x10FFFF.
const std::string kReplacement = "\xEF\xBF\xBD";

// One call and its rendered result. The number of args also picks the definition, since call()
// looks the name up by argument count. The rendering carries the storage class, so integer(5) and
// real(5) do not match each other, and a NULL value ("NULL") differs from the text NULL
// ("TEXT:NULL"). An empty `expected` is used by the allocation test alone, for a blob of random
// bytes.
struct Case {
  const char* name;
  std::vector<Arg> args;
  std::string expected;
};

class ScalarTest : public functest::FuncCallTest {
 protected:
  // Runs the table through call(), which builds a new program for each case on the one connection
  // db_. The collation applies to the whole table, so cases that need different collations go in
  // separate check() calls. The trace spells out the call because a mismatch would otherwise show
  // just the two renderings.
  void check(const std::vector<Case>& cases, const char* collation = nullptr) {
    for (const Case& c : cases) {
      std::string trace = std::string(c.name) + "(";
      for (size_t i = 0; i < c.args.size(); i++) {
        if (i > 0) trace += ", ";
        trace += c.args[i].kind == Arg::kNull   ? "NULL"
                 : c.args[i].kind == Arg::kInt  ? std::to_string(c.args[i].intValue)
                 : c.args[i].kind == Arg::kReal ? std::to_string(c.args[i].realValue)
                                                : "'" + c.args[i].bytes + "'";
      }
      SCOPED_TRACE(trace + ")");
      EXPECT_EQ(call(c.name, c.args, collation), c.expected);
    }
  }
  // The limit is set on the connection and stays for the rest of the test, so tables that need the
  // default have to run before it, or the test has to raise it again.
  void setLengthLimit(int limit) { zorbel3_limit(db_, ZORBEL_LIMIT_LENGTH, limit); }
};

// Negating kSmallest would overflow, so it is an error and not a wrapped or REAL result. Text and
// blobs give a REAL even when they look like whole numbers: '-5' becomes 5.0, and bytes that do
// not start a number count as 0.
TEST_F(ScalarTest, Abs) {
  check({
      {"abs", {Int(-5)}, integer(5)},
      {"abs", {Int(7)}, integer(7)},
      {"abs", {Int(kLargest)}, integer(kLargest)},
      {"abs", {Int(kSmallest + 1)}, integer(kLargest)},
      {"abs", {Int(kSmallest)}, "error 1: integer overflow"},
      {"abs", {Null()}, "NULL"},
      {"abs", {Real(-2.5)}, real(2.5)},
      {"abs", {Text("-5")}, real(5)},  // no conversion of the type first
      {"abs", {Text("abc")}, real(0)},
      {"abs", {Blob("\x01")}, real(0)},
  });
}

// The pairs sit on both sides of the points where UTF-8 grows by a byte: 0x7F takes one byte and
// 0x80 two, 0x7FF two and 0x800 three, 0xFFFF three and 0x10000 four. Arguments are first turned
// into integers, so '66' and 67.9 become 66 and 67, giving "BC". No arguments at all give empty
// text, not NULL.
TEST_F(ScalarTest, CharEncodesCodePoints) {
  check({
      {"char", {}, text("")},
      {"char", {Int(65), Int(0x20AC)}, text("A" + kEuro)},
      {"char", {Int(0x7F), Int(0x80)}, text("\x7F\xC2\x80")},
      {"char", {Int(0x7FF), Int(0x800)}, text("\xDF\xBF\xE0\xA0\x80")},
      {"char", {Int(0xFFFF), Int(0x10000)}, text("\xEF\xBF\xBF\xF0\x90\x80\x80")},
      {"char", {Int(0x10FFFF)}, text("\xF4\x8F\xBF\xBF")},
      {"char", {Int(-1)}, text(kReplacement)},
      {"char", {Int(0x110000)}, text(kReplacement)},
      {"char", {Int(0xD800)}, text("\xED\xA0\x80")},  // encoded as it is
      {"char", {Text("66"), Real(67.9)}, text("BC")},
  });
}

// Numbers are shown through their text, not their binary form: 12 is the characters '1' and '2',
// bytes 31 and 32, hence "3132". NULL gives empty text. The blob with a zero byte is built with an
// explicit length, because a plain literal would end at that byte.
TEST_F(ScalarTest, Hex) {
  check({
      {"hex", {Null()}, text("")},
      {"hex", {Int(12)}, text("3132")},
      {"hex", {Real(1.5)}, text("312E35")},
      {"hex", {Blob(std::string("\x0a\xff\x00", 3))}, text("0AFF00")},
      {"hex", {Blob("")}, text("")},
      {"hex", {Text(kEAcute)}, text("C3A9")},
  });
}

// Positions start at 1, and 0 means not found. In "a", euro sign, "b" the letter b is the fifth
// byte but the third character, so the answer is 3; two blobs are counted in bytes instead. A
// match has to begin where a character begins, which is why searching E2 82 for the single byte 82
// gives 0. The split literals keep the letter b from being read as another digit of the hex
// escape.
TEST_F(ScalarTest, InstrCountsCharactersOfTextAndBytesOfBlobs) {
  check({
      {"instr", {Text("abc"), Text("")}, integer(1)},
      {"instr", {Text(""), Text("")}, integer(1)},
      {"instr", {Null(), Text("a")}, "NULL"},
      {"instr", {Text("a"), Null()}, "NULL"},
      {"instr", {Text("abc"), Text("c")}, integer(3)},
      {"instr", {Text("abc"), Text("d")}, integer(0)},
      {"instr", {Text("ab"), Text("abc")}, integer(0)},
      {"instr", {Text("a" + kEuro + "b"), Text("b")}, integer(3)},
      {"instr", {Text(kEuro + kEuro), Text(kEuro)}, integer(1)},
      {"instr", {Blob("\x01\x02\x03"), Blob("\x03")}, integer(3)},
      {"instr", {Blob("abc"), Text("c")}, integer(3)},  // mixed: as text
      {"instr", {Int(123), Int(3)}, integer(3)},
      // A truncated sequence is one character and the scan stops at the end.
      {"instr",
       {Text("\xE2\x82"
             "b"),
        Text("b")},
       integer(2)},
      {"instr", {Text("\xE2\x82"), Text("\x82")}, integer(0)},
  });
}

// Text is scanned by character and stops at a zero byte, so the four bytes "ab\0c" have length 2,
// while the blob 00 01 counts both its bytes. A continuation byte with no lead byte before it
// counts as a character of its own, so 80 80 61 has length 3, but E2 82 is one character because
// the lead byte takes what follows it. Numbers are measured by their text: -123 is four
// characters.
TEST_F(ScalarTest, LengthCountsCharactersUpToTheFirstNul) {
  check({
      {"length", {Text("abc")}, integer(3)},
      {"length", {Text("")}, integer(0)},
      {"length", {Text("a" + kEuro)}, integer(2)},
      {"length", {Text(std::string("ab\0c", 4))}, integer(2)},
      {"length",
       {Text("\x80\x80"
             "a")},
       integer(3)},                                // stray continuation bytes
      {"length", {Text("\xE2\x82")}, integer(1)},  // truncated sequence
      {"length", {Int(-123)}, integer(4)},
      {"length", {Real(1.5)}, integer(3)},
      {"length", {Blob(std::string("\x00\x01", 2))}, integer(2)},
      {"length", {Null()}, "NULL"},
  });
}

// The bytes C3 A9 and C3 89 are the small and capital forms of one letter, and both pass through
// unchanged. Numbers come back as text, so upper(12) is TEXT and not INT.
TEST_F(ScalarTest, UpperAndLowerChangeAsciiOnly) {
  check({
      {"upper", {Text("abc" + kEAcute + "z")}, text("ABC" + kEAcute + "Z")},
      {"lower", {Text("ABC \xC3\x89")}, text("abc \xC3\x89")},
      {"upper", {Text("")}, text("")},
      {"upper", {Int(12)}, text("12")},
      {"upper", {Null()}, "NULL"},
      {"lower", {Null()}, "NULL"},
  });
}

// The first argument comes back as it was unless the two compare equal. 1 and 1.0 are equal across
// the two number classes, and a NULL second argument equals nothing, so nullif(1, NULL) stays 1.
TEST_F(ScalarTest, NullifUsesTheCallCollation) {
  check({
      {"nullif", {Int(1), Int(1)}, "NULL"},
      {"nullif", {Int(1), Real(1.0)}, "NULL"},
      {"nullif", {Int(1), Int(2)}, integer(1)},
      {"nullif", {Text("a"), Text("A")}, text("a")},
      {"nullif", {Null(), Int(1)}, "NULL"},
      {"nullif", {Int(1), Null()}, integer(1)},
  });
  // The same arguments as in the table above, now with a CollSeq instruction ahead of the call.
  // The result turns to NULL, which shows that the function reads the collation of its own call.
  check({{"nullif", {Text("a"), Text("A")}, "NULL"}}, "NOCASE");
}

// Results are SQL literals, so NULL becomes the four-letter text and quotes inside a string are
// doubled. An integer stays an INT. A REAL uses the short form if that reads back as the same
// double, as 0.1 does; otherwise more digits are written. 1e999 is beyond the range of a double,
// so reading it gives infinity again.
TEST_F(ScalarTest, Quote) {
  check({
      {"quote", {Text("it's")}, text("'it''s'")},
      {"quote", {Text("")}, text("''")},
      {"quote", {Blob("\x0a\xff")}, text("X'0AFF'")},
      {"quote", {Blob("")}, text("X''")},
      {"quote", {Null()}, text("NULL")},
      {"quote", {Int(-12)}, integer(-12)},
      {"quote", {Real(0.1)}, text("0.1")},
      {"quote", {Real(100.0)}, text("100.0")},
      {"quote", {Real(1e100)}, text("1.0e+100")},
      // Fifteen digits would not read back as the same double.
      {"quote", {Real(1.0 / 3)}, text("3.33333333333333314829e-01")},
      {"quote",
       {Real(std::numeric_limits<double>::denorm_min())},
       text("4.94065645841246544288e-324")},
      // An infinity as a literal that reads back as itself, not as the name Inf.
      {"quote", {Real(std::numeric_limits<double>::infinity())}, text("1e999")},
      {"quote", {Real(-std::numeric_limits<double>::infinity())}, text("-1e999")},
      // The formatter gives no sign to a negative zero.
      {"quote", {Real(-0.0)}, text("0.0")},
  });
}

TEST_F(ScalarTest, RandomAndRandomblob) {
  for (int i = 0; i < 50; i++) {
    std::string value = call("random", {});
    // rfind with position 0 can match at the very start only, so this is a prefix test.
    ASSERT_EQ(value.rfind("INT:", 0), 0u) << value;
    // abs() fails on kSmallest, so abs(random()) could raise an overflow error if this value were
    // ever drawn.
    EXPECT_NE(value, integer(kSmallest));
  }
}

// Counts below 1, and NULL, which converts to 0, still give one byte.
TEST_F(ScalarTest, RandomblobSizes) {
  struct SizeCase {
    Arg count;
    size_t bytes;
  };
  for (const SizeCase& c : std::vector<SizeCase>{
           {Int(0), 1}, {Int(-5), 1}, {Null(), 1}, {Int(16), 16}, {Text("3"), 3}}) {
    std::string value = call("randomblob", {c.count});
    ASSERT_EQ(value.rfind("BLOB:", 0), 0u) << value;
    // Five characters are the "BLOB:" prefix and each byte is rendered as two hex digits, so 16
    // bytes leave 32 characters.
    EXPECT_EQ(value.size() - 5, c.bytes * 2) << value;
  }
  setLengthLimit(100);
  // The limit is inclusive: 100 bytes pass and 101 are refused.
  EXPECT_EQ(call("randomblob", {Int(100)}).size(), 5u + 200u);
  EXPECT_EQ(call("randomblob", {Int(101)}), "error 18: string or blob too big");
}

// Matches are taken from the left and do not overlap: in "aaa" the first two letters become "b"
// and the last one has no partner, giving "ba". An empty search string returns the first argument
// untouched, so 5 stays an INT, whereas 123 with a real search string comes back as text.
TEST_F(ScalarTest, Replace) {
  check({
      {"replace", {Text("abcabc"), Text("b"), Text("XY")}, text("aXYcaXYc")},
      {"replace", {Text("aaa"), Text("aa"), Text("b")}, text("ba")},
      {"replace", {Text("abc"), Text("abc"), Text("")}, text("")},
      {"replace", {Text("abc"), Text("abcd"), Text("x")}, text("abc")},
      {"replace", {Text(""), Text("a"), Text("x")}, text("")},
      {"replace", {Text("a" + kEuro + "b"), Text(kEuro), Text("e")}, text("aeb")},
      {"replace", {Int(123), Text("2"), Text("x")}, text("1x3")},
      {"replace", {Int(5), Text(""), Text("x")}, integer(5)},  // unchanged, type and all
      {"replace", {Null(), Text("a"), Text("b")}, "NULL"},
      {"replace", {Text("abc"), Null(), Text("b")}, "NULL"},
      {"replace", {Text("abc"), Text("b"), Null()}, "NULL"},
  });
}

// Five matches of three letters make exactly 15 bytes and fit; six make 18 and do not.
TEST_F(ScalarTest, ReplaceGrowthStopsAtTheLengthLimit) {
  setLengthLimit(15);
  EXPECT_EQ(call("replace", {Text("aaaaa"), Text("a"), Text("xxx")}), text(std::string(15, 'x')));
  EXPECT_EQ(call("replace", {Text("aaaaaa"), Text("a"), Text("xxx")}),
            "error 18: string or blob too big");
  // Many replacements in a long text stay within the limit and are exact.
  setLengthLimit(1000000000);
  // Every letter is a match and the text doubles to 40000 bytes, so the output has to grow over
  // and over. The limit of 15 set above would refuse it, which is why it is raised first.
  std::string many(20000, 'a');
  std::string expected;
  for (int i = 0; i < 20000; i++) expected += "bc";
  EXPECT_EQ(call("replace", {Text(many), Text("a"), Text("bc")}), text(expected));
}

// Halves go away from zero: 2.5 gives 3.0 and -2.5 gives -3.0. The result is a REAL even for an
// integer argument, so kLargest turns into the nearest double, 9223372036854775808.0.
// 4503599627370495.5 is the largest double that still has a fraction; from 4503599627370496 (2 to
// the 52nd) upward there is nothing left to round.
TEST_F(ScalarTest, Round) {
  check({
      {"round", {Real(2.5)}, real(3.0)},
      {"round", {Real(-2.5)}, real(-3.0)},
      {"round", {Real(2.4)}, real(2.0)},
      {"round", {Real(1.2345), Int(2)}, real(1.23)},
      {"round", {Real(1.5), Int(-1)}, real(2.0)},  // negative digits are 0
      {"round", {Real(0.1), Int(40)}, real(0.1)},  // at most 30 digits
      {"round", {Int(7)}, real(7.0)},
      {"round", {Text("2.5")}, real(3.0)},
      {"round", {Real(1e300)}, real(1e300)},
      // Whole numbers too large for exact decimal text are their own rounding.
      {"round", {Int(kLargest)}, real(9223372036854775808.0)},
      {"round", {Real(-9007199254740993.0), Int(3)}, real(-9007199254740993.0)},
      {"round", {Real(4503599627370495.5)}, real(4503599627370496.0)},
      {"round", {Real(INFINITY)}, real(INFINITY)},
      {"round", {Real(-INFINITY), Int(2)}, real(-INFINITY)},
      {"round", {Null()}, "NULL"},
      {"round", {Real(1.5), Null()}, "NULL"},
      {"round", {Null(), Int(1)}, "NULL"},
  });
}

// Places in front of the text use up length. With start 0 and length 2, one place falls before the
// "a", leaving "a". Start -10 in six characters begins four places early, so length 3 yields
// nothing and length 6 yields "ab". A negative length takes the characters before the start: start
// 3, length -2 gives "ab". The 32-bit extremes check that negating or adding these numbers does
// not go wrong.
TEST_F(ScalarTest, Substr) {
  // Text is cut by character and blobs by byte. The stray 80 after a complete two-byte letter is
  // skipped along with it, so the second character is "x"; length() has the other case, where
  // continuation bytes come first and count singly. A start past the end gives an empty value of
  // the same class, not NULL.
  check({
      {"substr", {Text("abcdef"), Int(0), Int(2)}, text("a")},
      {"substr", {Text("abcdef"), Int(-2)}, text("ef")},
      {"substr", {Text("abcdef"), Int(3), Int(-2)}, text("ab")},
      {"substr", {Text("abc"), Int(10)}, text("")},
      {"substr", {Text("abc"), Int(2)}, text("bc")},
      {"substr", {Text("abc"), Int(0)}, text("abc")},
      {"substr", {Text("abcdef"), Int(-10), Int(3)}, text("")},
      {"substr", {Text("abcdef"), Int(-10), Int(6)}, text("ab")},
      {"substr", {Text("abc"), Int(2), Int(-5)}, text("a")},
      {"substr", {Text("abc"), Int(1), Int(-2147483648LL)}, text("")},
      {"substr", {Text("abc"), Int(2147483647), Int(2147483647)}, text("")},
      {"substr", {Text("a" + kEuro + "b"), Int(2), Int(1)}, text(kEuro)},
      {"substr", {Text("a" + kEuro + "b"), Int(-2)}, text(kEuro + "b")},
      {"substr",
       {Text(kEAcute + "\x80"
                       "x"),
        Int(2)},
       text("x")},  // one malformed character
      {"substr", {Int(12345), Int(2), Int(3)}, text("234")},
      {"substr", {Blob("\x01\x02\x03"), Int(2)}, "BLOB:0203"},
      {"substr", {Blob("\x01\x02\x03"), Int(-1)}, "BLOB:03"},
      {"substr", {Blob("\x01\x02"), Int(5)}, "BLOB:"},
      {"substr", {Blob("\x01\x02\x03"), Int(3), Int(-2)}, "BLOB:0102"},
      {"substr", {Null(), Int(1)}, "NULL"},
      {"substr", {Text("abc"), Null()}, "NULL"},
      {"substr", {Text("abc"), Int(1), Null()}, "NULL"},
  });
}

// The second argument is a set of characters, not a string to match: "ba" strips both a and b from
// the ends of "abcba", in whatever order they occur. An empty set strips nothing. kEAcute and
// kEGrave both begin with the byte C3, so a trim working byte by byte would cut a letter in half.
TEST_F(ScalarTest, Trim) {
  check({
      {"trim", {Text("  x  ")}, text("x")},
      {"ltrim", {Text("  x  ")}, text("x  ")},
      {"rtrim", {Text("  x  ")}, text("  x")},
      {"trim", {Text(" \tx\t ")}, text("\tx\t")},  // only blanks by default
      {"ltrim", {Text("xxaxx"), Text("x")}, text("axx")},
      {"rtrim", {Text("xxaxx"), Text("x")}, text("xxa")},
      {"trim", {Text("abcba"), Text("ba")}, text("c")},
      {"trim", {Text("abc"), Text("")}, text("abc")},
      {"trim", {Text("aaa"), Text("a")}, text("")},
      {"trim", {Text(kEuro + "a" + kEuro), Text(kEuro)}, text("a")},
      // Whole characters: a set character sharing only its lead byte stays.
      {"trim", {Text(kEAcute + "a"), Text(kEGrave)}, text(kEAcute + "a")},
      {"trim", {Int(121), Text("1")}, text("2")},
      {"trim", {Null()}, "NULL"},
      {"trim", {Text("ab"), Null()}, "NULL"},
  });
}

// typeof(NULL) is the text "null", not a NULL value. unicode() decodes just the first character,
// and has none to decode in empty text, hence NULL. The integer 12 is read as the text "12", so
// the answer is the code of '1', 49.
TEST_F(ScalarTest, TypeofAndUnicode) {
  check({
      {"typeof", {Int(1)}, text("integer")},
      {"typeof", {Real(1)}, text("real")},
      {"typeof", {Text("1")}, text("text")},
      {"typeof", {Blob("1")}, text("blob")},
      {"typeof", {Null()}, text("null")},
      {"unicode", {Text("A")}, integer(65)},
      {"unicode", {Text(kEuro + "x")}, integer(0x20AC)},
      {"unicode", {Text("\xF0\x9F\x98\x80")}, integer(0x1F600)},
      {"unicode", {Text("")}, "NULL"},
      {"unicode", {Null()}, "NULL"},
      {"unicode", {Int(12)}, integer('1')},
  });
}

// The "ZEROBLOB:" rendering appears only while the zeros are still a count in the cell and not
// written out as bytes, so these cases also check that the function does not expand them. Negative
// counts and NULL become 0.
TEST_F(ScalarTest, Zeroblob) {
  check({
      {"zeroblob", {Int(-5)}, "ZEROBLOB:0"},
      {"zeroblob", {Int(3)}, "ZEROBLOB:3"},
      {"zeroblob", {Null()}, "ZEROBLOB:0"},
  });
  setLengthLimit(100);
  EXPECT_EQ(call("zeroblob", {Int(100)}), "ZEROBLOB:100");
  EXPECT_EQ(call("zeroblob", {Int(101)}), "error 18: string or blob too big");
}

// A conversion without an argument behaves as if given an empty value: %s adds nothing and %d
// prints 0. %q doubles quotes without adding outer ones. A missing or NULL format gives NULL, but
// an empty format gives empty text.
TEST_F(ScalarTest, Printf) {
  check({
      {"printf", {Text("%d-%s"), Int(5), Text("x")}, text("5-x")},
      {"printf", {Text("%5.2f|%q"), Real(3.14159), Text("it's")}, text(" 3.14|it''s")},
      {"printf", {Text("%s%d")}, text("0")},  // missing arguments
      {"printf", {Text("")}, text("")},
      {"printf", {Null()}, "NULL"},
      {"printf", {}, "NULL"},
  });
  // Padding counts toward the limit: the number is one digit, yet %11d asks for eleven characters
  // and is refused.
  setLengthLimit(10);
  EXPECT_EQ(call("printf", {Text("%10d"), Int(1)}), text("         1"));
  EXPECT_EQ(call("printf", {Text("%11d"), Int(1)}), "error 18: string or blob too big");
}

// One NULL argument makes the result NULL. Across classes, numbers sort before text and text
// before blobs, so the single zero byte beats 'a' and 2.5. On a tie, min moves on to the later
// argument and max keeps the earlier one, which shows in whether 1 or 1.0 comes back.
TEST_F(ScalarTest, ScalarMinMax) {
  check({
      {"max", {Int(1), Null(), Int(3)}, "NULL"},
      {"min", {Int(1), Real(1.0)}, real(1.0)},   // the later of a tie
      {"max", {Int(1), Real(1.0)}, integer(1)},  // the earlier of a tie
      {"max", {Int(1), Text("a"), Blob(std::string(1, '\0')), Real(2.5)}, "BLOB:00"},
      {"min", {Text("b"), Int(9), Text("a")}, integer(9)},
      {"max", {Text("a"), Text("B")}, text("a")},
  });
  // By bytes 'B' (42) sorts before 'a' (61), so max gave 'a' above. NOCASE compares them as
  // letters and the answer changes.
  check({{"max", {Text("a"), Text("B")}, text("B")}, {"min", {Text("B"), Text("a")}, text("a")}},
        "NOCASE");
}

TEST_F(ScalarTest, LibraryAndConnectionFunctions) {
  EXPECT_EQ(call("zorbel_version", {}), text(zorbel3_libversion()));
  EXPECT_EQ(call("zorbel_source_id", {}), text(zorbel3_sourceid()));
  // An index outside the list gives NULL on either side. A name has to match in full up to the
  // '=': THREADSAFE finds "THREADSAFE=1", while the shorter THREAD does not.
  check({
      {"zorbel_compileoption_get", {Int(0)}, text(zorbel3_compileoption_get(0))},
      {"zorbel_compileoption_get", {Int(2)}, text("THREADSAFE=1")},
      {"zorbel_compileoption_get", {Int(3)}, "NULL"},
      {"zorbel_compileoption_get", {Int(-1)}, "NULL"},
      {"zorbel_compileoption_used", {Text("THREADSAFE")}, integer(1)},
      {"zorbel_compileoption_used", {Text("zorbel_system_malloc")}, integer(1)},
      {"zorbel_compileoption_used", {Text("THREAD")}, integer(0)},
      {"zorbel_compileoption_used", {Null()}, "NULL"},
  });
  // The three counters get different values, so a function that reads the wrong one fails. They
  // are written straight into the connection, with no table needed.
  db_->lastRowid = -42;
  db_->changeCount = 3;
  db_->totalChanges = 17;
  EXPECT_EQ(call("last_insert_rowid", {}), integer(-42));
  EXPECT_EQ(call("changes", {}), integer(3));
  EXPECT_EQ(call("total_changes", {}), integer(17));
}

TEST_F(ScalarTest, ZorbelLogWritesTheMessageAsData) {
  // Emptied first, so that a message logged earlier cannot satisfy the check below.
  apitest::LogCapture::instance().clear();
  // The message holds conversions of its own. If it were used as a format, "%s" would be replaced
  // or read an argument that is not there.
  EXPECT_EQ(call("zorbel_log", {Int(5), Text("100% %s done")}), "NULL");
  EXPECT_TRUE(apitest::LogCapture::instance().contains(5, "100% %s done"));
}

// Two separate switches are involved. The configuration option opens loading to the C interface,
// and SQL stays refused until zorbel3_enable_load_extension is called, so the order of the steps
// matters here.
TEST_F(ScalarTest, LoadExtensionNeedsTheSqlPermission) {
  EXPECT_EQ(call("load_extension", {Text("nosuchlib")}), "error 1: not authorized");
  // The C interface alone does not let SQL load libraries.
  ASSERT_EQ(zorbel3_db_config(db_, ZORBEL_DBCONFIG_ENABLE_LOAD_EXTENSION, 1, nullptr), ZORBEL_OK);
  EXPECT_EQ(call("load_extension", {Text("nosuchlib")}), "error 1: not authorized");
  ASSERT_EQ(zorbel3_enable_load_extension(db_, 1), ZORBEL_OK);
  EXPECT_EQ(call("load_extension", {Null()}), "NULL");
  // Loading is now permitted, so the failure comes from the missing library itself. Just the error
  // code and the library name are checked, which keeps the test free of the platform's own
  // wording.
  std::string failure = call("load_extension", {Text("nosuchlib"), Text("entry")});
  EXPECT_EQ(failure.rfind("error 1: ", 0), 0u) << failure;
  EXPECT_NE(failure.find("nosuchlib"), std::string::npos) << failure;
}

// Every row of the built-in table is registered with its argument count;
// rows without an implementation are found by name only (so a call with that
// count is a wrong number of arguments).
TEST_F(ScalarTest, EveryBuiltinIsRegistered) {
  // For an implemented row, `argc` is the count used in a call, not the registered one: min with 5
  // resolves to the definition that takes a varying number. For the other rows it is compared with
  // the registered argCount itself. `flags` is compared whole, so an extra bit fails as well as a
  // missing one.
  struct Row {
    const char* name;
    int argc;
    uint16_t flags;
    bool implemented;
  };
  const std::vector<Row> rows = {
      {"load_extension", 1, 0x0001, true},
      {"load_extension", 2, 0x0001, true},
      {"zorbel_compileoption_used", 1, 0x2001, true},
      {"zorbel_compileoption_get", 1, 0x2001, true},
      {"unlikely", 1, 0x0c01, true},
      {"likelihood", 2, 0x0c01, true},
      {"likely", 1, 0x0c01, true},
      {"ltrim", 1, 0x0801, true},
      {"ltrim", 2, 0x0801, true},
      {"rtrim", 1, 0x0801, true},
      {"rtrim", 2, 0x0801, true},
      {"trim", 1, 0x0801, true},
      {"trim", 2, 0x0801, true},
      {"min", 5, 0x0821, true},
      {"min", 0, 0x0821, false},
      {"min", 1, 0x1021, true},
      {"max", 5, 0x0821, true},
      {"max", 0, 0x0821, false},
      {"max", 1, 0x1021, true},
      {"typeof", 1, 0x0881, true},
      {"length", 1, 0x0841, true},
      {"instr", 2, 0x0801, true},
      {"printf", 3, 0x0801, true},
      {"unicode", 1, 0x0801, true},
      {"char", 4, 0x0801, true},
      {"abs", 1, 0x0801, true},
      {"round", 1, 0x0801, true},
      {"round", 2, 0x0801, true},
      {"upper", 1, 0x0801, true},
      {"lower", 1, 0x0801, true},
      {"hex", 1, 0x0801, true},
      {"ifnull", 2, 0x0a01, true},
      {"random", 0, 0x0001, true},
      {"randomblob", 1, 0x0001, true},
      {"nullif", 2, 0x0821, true},
      {"zorbel_version", 0, 0x2001, true},
      {"zorbel_source_id", 0, 0x2001, true},
      {"zorbel_log", 2, 0x0801, true},
      {"quote", 1, 0x0801, true},
      {"last_insert_rowid", 0, 0x0001, true},
      {"changes", 0, 0x0001, true},
      {"total_changes", 0, 0x0001, true},
      {"replace", 3, 0x0801, true},
      {"zeroblob", 1, 0x0801, true},
      {"substr", 2, 0x0801, true},
      {"substr", 3, 0x0801, true},
      {"sum", 1, 0x0001, true},
      {"total", 1, 0x0001, true},
      {"avg", 1, 0x0001, true},
      {"count", 0, 0x0101, true},
      {"count", 1, 0x0001, true},
      {"group_concat", 1, 0x0001, true},
      {"group_concat", 2, 0x0001, true},
      {"glob", 2, 0x080d, true},
      {"like", 2, 0x0805, true},
      {"like", 3, 0x0805, true},
      {"coalesce", 1, 0x0801, false},
      {"coalesce", 0, 0x0801, false},
      {"coalesce", 3, 0x0a01, true},
      {"julianday", 2, 0x2001, true},
      {"date", 0, 0x2001, true},
      {"time", 1, 0x2001, true},
      {"datetime", 3, 0x2001, true},
      {"strftime", 2, 0x2001, true},
      {"current_time", 0, 0x2001, true},
      {"current_timestamp", 0, 0x2001, true},
      {"current_date", 0, 0x2001, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.name) + "/" + std::to_string(row.argc));
    Funcdef* found = find(row.name, row.argc);
    if (!row.implemented) {
      EXPECT_EQ(found, nullptr);
      // The definition exists: it is just not callable with this count.
      bool exists = false;
      // One name can have several definitions, such as coalesce with 0, 1 and a varying number of
      // arguments, so the chain is walked until the count fits.
      for (Funcdef* p = zorbel3FindBuiltinFunction(row.name); p != nullptr; p = p->nextSameName) {
        if (p->argCount == row.argc) {
          exists = true;
          EXPECT_EQ(p->flags, row.flags);
        }
      }
      EXPECT_TRUE(exists);
      continue;
    }
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->flags, row.flags);
    // Aggregates keep their step function in the same field, so this check holds for them too;
    // what sets them apart is `finalize`, tested for sum below.
    EXPECT_NE(found->scalarOrStep, nullptr);
  }
  EXPECT_EQ(find("coalesce", 2)->flags & FUNC_COALESCE, FUNC_COALESCE);
  EXPECT_EQ(find("nosuchfunction", 1), nullptr);
  EXPECT_EQ(find("sum", 1)->finalize != nullptr, true);
  // A wrong count gives nullptr just as an unknown name does; telling the two apart takes
  // zorbel3FindBuiltinFunction, as in the loop above.
  EXPECT_EQ(find("abs", 2), nullptr);
}

// Each allocation of a call fails in turn: every run either succeeds with the
// right result or reports out of memory, and nothing leaks (the fixture
// checks the balance).
TEST_F(ScalarTest, AllocationFailuresAreReportedAndLeakNothing) {
  // Without lookaside every allocation reaches the allocator that fails.
  ASSERT_EQ(zorbel3_db_config(db_, ZORBEL_DBCONFIG_LOOKASIDE, nullptr, 0, 0), ZORBEL_OK);
  const std::vector<Case> cases = {
      {"upper", {Text("abc")}, text("ABC")},
      {"hex", {Blob("\x01\x02")}, text("0102")},
      {"quote", {Text("a'b")}, text("'a''b'")},
      {"quote", {Blob("\x01")}, text("X'01'")},
      {"char", {Int(65), Int(66)}, text("AB")},
      {"replace",
       {Text(std::string(100, 'a')), Text("a"), Text("bb")},
       text(std::string(200, 'b'))},
      {"trim", {Text("xaxx"), Text("x")}, text("a")},
      {"printf", {Text("%s-%d"), Text("x"), Int(3)}, text("x-3")},
      // The numbers' text is made inside the formatter.
      {"printf", {Text("%s|%s"), Int(12345), Real(2.5)}, text("12345|2.5")},
      {"length", {Int(12345)}, functest::integer(5)},
      {"hex", {Int(255)}, text("323535")},
      {"instr", {Int(12345), Int(34)}, functest::integer(3)},
      {"round", {Real(1.25), Int(1)}, real(1.3)},
      {"substr", {Int(12345), Int(2)}, text("2345")},
      {"randomblob", {Int(0)}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bool succeeded = false;
    int failures = 0;
    // Fails the first allocation, then the second, and so on until a run finishes with no failure
    // injected. If a call allocates three times, runs 1 to 3 each lose one allocation and run 4 is
    // undisturbed and ends the loop. call() starts counting after the program is built and clears
    // the out-of-memory state afterwards, so each run starts on a usable connection.
    for (int failAt = 1; failAt < 100 && !succeeded; failAt++) {
      std::string result = call(c.name, c.args, nullptr, failAt);
      // A run may lose an allocation and still return a value, if the code can do without that
      // memory. The value then has to be the right one, but the loop goes on, since later
      // allocations are still untested.
      if (lastInjected_ == 0 || result.rfind("error", 0) != 0) {
        // Random bytes cannot be predicted, so for randomblob just the class of the result is
        // checked.
        if (c.expected.empty()) {
          EXPECT_EQ(result.rfind("BLOB:", 0), 0u) << result;
        } else {
          EXPECT_EQ(result, c.expected);
        }
        succeeded = lastInjected_ == 0;
      } else {
        EXPECT_EQ(result.rfind("error 7", 0), 0u) << "at " << failAt << ": " << result;
        failures++;
      }
    }
    // Fails if 99 runs were not enough to reach an undisturbed one.
    EXPECT_TRUE(succeeded);
    // Guards against a test that proves nothing: with no failure reported, the injected errors
    // never reached the function.
    EXPECT_GT(failures, 0);
  }
}

}  // namespace
