// UTF-8 and UTF-16: decoding of valid, invalid and boundary sequences,
// encoding, measuring, validation, and conversion round trips.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "zorbel3/core/core.h"

namespace {

std::vector<uint32_t> decodeAll(const std::string& text) {
  std::vector<uint32_t> out;
  // The reader takes no end pointer and relies on the terminator of c_str(): NUL isn't a
  // continuation byte, so even a truncated sequence stops there. Text with an embedded NUL would
  // be decoded only up to it.
  const auto* p = reinterpret_cast<const unsigned char*>(text.c_str());
  while (*p != 0) out.push_back(zorbel3Utf8Read(&p));
  return out;
}

TEST(Utf8, DecodesValidAndInvalidSequences) {
  // The decoder judges the value it collected, not the number of bytes. A lone C3 leaves payload
  // 3, below 0x80, and becomes U+FFFD; E2 82 leaves 2 << 6 | 2 = 0x82, which is large enough to be
  // returned as it is.
  struct Row {
    const char* text;
    std::vector<uint32_t> expected;
  } rows[] = {
      {"A", {0x41}},
      {"\xC3\xA9", {0xE9}},
      {"\xE2\x82\xAC", {0x20AC}},
      {"\xF0\x9F\x98\x80", {0x1F600}},
      {"\xF4\x8F\xBF\xBF", {0x10FFFF}},
      {"\xC2\x80", {0x80}},  // smallest two-byte character
      {"\xDF\xBF", {0x7FF}},
      {"\xE0\xA0\x80", {0x800}},
      {"\xEF\xBF\xBD", {0xFFFD}},
      {"\xEF\xBF\xBE", {0xFFFD}},  // U+FFFE is not a character
      {"\xEF\xBF\xBF", {0xFFFD}},  // nor U+FFFF
      {"\xED\xA0\x80", {0xFFFD}},  // a surrogate
      {"\xED\xBF\xBF", {0xFFFD}},
      {"\xC1\x81", {0xFFFD}},  // overlong "A"
      {"\xC0\x80", {0xFFFD}},  // overlong NUL
      {"\x80", {0x80}},        // a stray continuation byte is itself
      {"\xBF"
       "A",
       {0xBF, 0x41}},
      {"\xC3", {0xFFFD}},  // a lead byte alone: payload 3 is overlong
      {"\xC3"
       "A",
       {0xFFFD, 0x41}},
      {"\xE2\x82", {0x20AC >> 6}},          // truncated: what was read
      {"\xC3\xA9\x80", {(0xE9 << 6) | 0}},  // every continuation byte is taken
      {"\xFE\x80\x80\x80\x80\x80\x80", {0}},
  };
  // The index names the last row, the FE sequence, counting from zero. A row inserted above it
  // shifts the index.
  rows[21].expected = {0xFFFD};  // payload 0 extended by six zero groups is overlong
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::PrintToString(std::string(row.text)));
    EXPECT_EQ(decodeAll(row.text), row.expected);
  }
}

TEST(Utf8, LimitedReadStopsAtTheEnd) {
  const unsigned char text[] = {0xE2, 0x82, 0xAC, 0x00, 0x41};
  const unsigned char* p = text;
  // The limit hides the third byte of the euro sign, so the two bytes read give 0x82 and the
  // pointer stops exactly at the limit.
  EXPECT_EQ(zorbel3Utf8ReadLimited(&p, text + 2), (0x02u << 6) | 0x02u);
  EXPECT_EQ(p, text + 2);
  p = text;
  // With the whole array in reach the same start gives the full character, and the pointer carries
  // on from call to call through the NUL to the final "A".
  EXPECT_EQ(zorbel3Utf8ReadLimited(&p, text + 5), 0x20ACu);
  EXPECT_EQ(zorbel3Utf8ReadLimited(&p, text + 5), 0u);  // NUL is an ordinary byte here
  EXPECT_EQ(zorbel3Utf8ReadLimited(&p, text + 5), 0x41u);
  EXPECT_EQ(p, text + 5);
}

TEST(Utf8, EncodesEveryLength) {
  // The rows pair the smallest and largest code point of each encoded length. U+FFFF is written as
  // plain three bytes, although the decoder above replaces it.
  struct Row {
    uint32_t codePoint;
    std::string bytes;
  } rows[] = {{0x00, std::string(1, '\0')},
              {0x7F, "\x7F"},
              {0x80, "\xC2\x80"},
              {0x7FF, "\xDF\xBF"},
              {0x800, "\xE0\xA0\x80"},
              {0xFFFF, "\xEF\xBF\xBF"},
              {0x10000, "\xF0\x90\x80\x80"},
              {0x10FFFF, "\xF4\x8F\xBF\xBF"}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.codePoint);
    unsigned char buf[4];
    const int length = zorbel3Utf8Write(buf, row.codePoint);
    // The string is built from the returned length because the writer's output for code point 0 is
    // itself a NUL byte.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), length), row.bytes);
  }
}

TEST(Utf16, EncodesAndDecodesPairs) {
  unsigned char buf[4];
  // Encoding 2 is little-endian and 3 is big-endian. 0x1F600 - 0x10000 is 0xF600: its upper ten
  // bits, 0x3D, give D83D and its lower ten, 0x200, give DE00.
  EXPECT_EQ(zorbel3Utf16Write(buf, 0x1F600, 2), 4);
  EXPECT_EQ(std::vector<unsigned char>(buf, buf + 4),
            (std::vector<unsigned char>{0x3D, 0xD8, 0x00, 0xDE}));
  EXPECT_EQ(zorbel3Utf16Write(buf, 0x1F600, 3), 4);
  EXPECT_EQ(std::vector<unsigned char>(buf, buf + 4),
            (std::vector<unsigned char>{0xD8, 0x3D, 0xDE, 0x00}));
  EXPECT_EQ(zorbel3Utf16Write(buf, 0xE9, 3), 2);
  EXPECT_EQ(buf[0], 0x00);
  EXPECT_EQ(buf[1], 0xE9);

  struct Row {
    std::vector<unsigned char> bytes;  // little-endian units
    // Any surrogate unit followed by another unit is combined with it. DE00 then 0041 puts 0x200
    // in the upper half and gives 0x90041; a surrogate with nothing after it is returned
    // unchanged.
    std::vector<uint32_t> expected;
  } rows[] = {
      {{0x41, 0x00}, {0x41}},
      {{0x3D, 0xD8, 0x00, 0xDE}, {0x1F600}},
      {{0x00, 0xDE, 0x41, 0x00}, {0x10000 + ((0x200u) << 10) + 0x41}},  // second unit untested
      {{0x41, 0x00, 0x3D, 0xD8}, {0x41, 0xD83D}},                       // lone surrogate at the end
      {{0xFF, 0xFF}, {0xFFFF}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::PrintToString(row.bytes));
    std::vector<uint32_t> out;
    const unsigned char* p = row.bytes.data();
    // A read needs a whole two-byte unit, so the loop stops when fewer than two bytes remain.
    const unsigned char* end = p + row.bytes.size();
    while (end - p >= 2) out.push_back(zorbel3Utf16Read(&p, end, 2));
    EXPECT_EQ(out, row.expected);
  }
}

TEST(Utf, Measures) {
  // The text holds characters of one, two, three and four bytes, hence 4. A count of -1 measures
  // up to the terminator.
  EXPECT_EQ(zorbel3Utf8CharLen("a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", -1), 4);
  EXPECT_EQ(zorbel3Utf8CharLen("a\xC3\xA9\xE2\x82\xAC", 2), 2);  // a lead byte counts
  EXPECT_EQ(zorbel3Utf8CharLen("abc", 0), 0);
  EXPECT_EQ(zorbel3Utf8CharLen(nullptr, -1), 0);
  // With an explicit byte count NUL is a character like the others, so it doesn't end the text.
  EXPECT_EQ(zorbel3Utf8CharLen("a\0b", 3), 3);
  // "A", the pair for U+1F600 and "B", little-endian. The calls below ask how many bytes the first
  // n characters take: 2, then 6 with the pair, then 8.
  const unsigned char wide[] = {0x41, 0x00, 0x3D, 0xD8, 0x00, 0xDE, 0x42, 0x00};
  EXPECT_EQ(zorbel3Utf16ByteLen(wide, 8, 1, 2), 2);
  EXPECT_EQ(zorbel3Utf16ByteLen(wide, 8, 2, 2), 6);
  EXPECT_EQ(zorbel3Utf16ByteLen(wide, 8, 3, 2), 8);
  EXPECT_EQ(zorbel3Utf16ByteLen(wide, 8, 10, 2), 8);
  EXPECT_EQ(zorbel3Utf16ByteLen(wide, 4, 10, 2), 4);  // a pair cut by the end
  // A single byte is no complete unit and counts as nothing.
  EXPECT_EQ(zorbel3Utf16ByteLen(wide, 1, 10, 2), 0);
}

// Validation is stricter than decoding: a stray 0x80 decodes to itself but is invalid here.
// Overlong forms fail by value: E0 9F BF carries 0x7FF, which fits in two bytes, and F0 8F BF BF
// carries 0xFFFF, which fits in three.
TEST(Utf8, Validation) {
  struct Row {
    std::string bytes;
    bool valid;
  } rows[] = {
      {"", true},
      {"plain", true},
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", true},
      {"\xF4\x8F\xBF\xBF", true},
      {"\xF4\x90\x80\x80", false},  // above U+10FFFF
      {"\xC1\x81", false},
      {"\xE0\x9F\xBF", false},      // overlong three-byte form
      {"\xF0\x8F\xBF\xBF", false},  // overlong four-byte form
      {"\xED\xA0\x80", false},
      {"\xEF\xBF\xBE", false},
      {"\x80", false},
      {"\xC3", false},
      {"\xC3\x41", false},
      {"\xF8\x88\x80\x80\x80", false},
      {std::string("a\0b", 3), true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::PrintToString(row.bytes));
    // The size is passed explicitly, so the row with an embedded NUL is checked to its end.
    EXPECT_EQ(zorbel3Utf8IsValid(reinterpret_cast<const unsigned char*>(row.bytes.data()),
                                 static_cast<int>(row.bytes.size())),
              row.valid);
  }
}

TEST(Utf, ConversionRules) {
  // Overlong "A" becomes U+FFFD; a stray continuation byte passes through.
  const unsigned char in[] = {0xC1, 0x81, 'y', 0x80, 'z'};
  // Sized by the bound for the five input bytes, which also leaves room for the shorter
  // conversions that reuse the buffer below.
  unsigned char out[zorbel3Utf8ToUtf16Bound(sizeof(in))];
  const int bytes = zorbel3Utf8ToUtf16(in, sizeof(in), out, 2);
  // Five bytes hold four characters, so four units or 8 bytes are reported. The comparison covers
  // ten, since the two-byte terminator is written but not counted.
  ASSERT_EQ(bytes, 8);
  EXPECT_EQ(std::vector<unsigned char>(out, out + 10),
            (std::vector<unsigned char>{0xFD, 0xFF, 'y', 0x00, 0x80, 0x00, 'z', 0x00, 0x00, 0x00}));
  // A lead byte takes every continuation byte that follows it.
  const unsigned char greedy[] = {0xC3, 0xA9, 0x80, 'z'};
  // C3 A9 80 collapses into one character, 0xE9 << 6 = 0x3A40, stored high byte first; with "z"
  // that makes 4 bytes.
  EXPECT_EQ(zorbel3Utf8ToUtf16(greedy, sizeof(greedy), out, 3), 4);
  EXPECT_EQ(std::vector<unsigned char>(out, out + 4),
            (std::vector<unsigned char>{0x3A, 0x40, 0x00, 'z'}));
  // A lone high surrogate at the end becomes a three-byte sequence.
  const unsigned char lone[] = {0x00, 0x41, 0xD8, 0x3D};
  unsigned char narrow[zorbel3Utf16ToUtf8Bound(sizeof(lone))];
  const int narrowBytes = zorbel3Utf16ToUtf8(lone, sizeof(lone), narrow, 3);
  // D83D splits into ED A0 BD. The extra byte in the length takes in the terminator, which the
  // returned count of 4 leaves out.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(narrow), narrowBytes + 1),
            std::string("A\xED\xA0\xBD", 5));
  // An odd byte count is rounded down.
  EXPECT_EQ(zorbel3Utf16ToUtf8(lone, 3, narrow, 3), 1);
  // Empty input reports no bytes but still writes the two-byte terminator.
  EXPECT_EQ(zorbel3Utf8ToUtf16(in, 0, out, 3), 0);
  EXPECT_EQ(out[0], 0);
  EXPECT_EQ(out[1], 0);
}

TEST(Utf, RandomRoundTrips) {
  // The fixed seed gives the same sequence on each run, so a round named in a failure can be
  // repeated.
  std::mt19937 rng(99);
  for (int round = 0; round < 300; round++) {
    std::vector<uint32_t> codePoints;
    std::string utf8;
    const int count = static_cast<int>(rng() % 40);
    for (int i = 0; i < count; i++) {
      uint32_t c;
      // Surrogates, U+FFFE and U+FFFF are drawn again, because decoding would turn them into
      // U+FFFD and the round trip could not match.
      do {
        // Each case covers one encoded length: 0x80 + (0 to 0x77F), for example, spans exactly the
        // two-byte range up to 0x7FF. Picking the case first keeps short sequences as frequent as
        // long ones.
        switch (rng() % 4) {
          case 0:
            // Starts at 1 because decodeAll and the -1 length both stop at NUL.
            c = 1 + rng() % 0x7F;
            break;
          case 1:
            c = 0x80 + rng() % 0x780;
            break;
          case 2:
            c = 0x800 + rng() % 0xF800;
            break;
          default:
            c = 0x10000 + rng() % 0x100000;
            break;
        }
      } while ((c >= 0xD800 && c <= 0xDFFF) || c == 0xFFFE || c == 0xFFFF);
      codePoints.push_back(c);
      unsigned char buf[4];
      utf8.append(reinterpret_cast<char*>(buf), zorbel3Utf8Write(buf, c));
    }
    SCOPED_TRACE(round);
    ASSERT_TRUE(zorbel3Utf8IsValid(reinterpret_cast<const unsigned char*>(utf8.data()),
                                   static_cast<int>(utf8.size())));
    EXPECT_EQ(decodeAll(utf8), codePoints);
    EXPECT_EQ(zorbel3Utf8CharLen(utf8.c_str(), -1), count);
    for (int encoding : {2, 3}) {
      // The bound provides for the terminator too, so a round with no characters still gets a
      // usable buffer.
      std::vector<unsigned char> wide(zorbel3Utf8ToUtf16Bound(utf8.size()));
      const int wideBytes =
          zorbel3Utf8ToUtf16(reinterpret_cast<const unsigned char*>(utf8.data()),
                             static_cast<int>(utf8.size()), wide.data(), encoding);
      // Asking for all count characters must cover every byte written, with each surrogate pair
      // counted as one character.
      EXPECT_EQ(zorbel3Utf16ByteLen(wide.data(), wideBytes, count, encoding), wideBytes);
      std::vector<unsigned char> back(zorbel3Utf16ToUtf8Bound(wideBytes));
      const int backBytes = zorbel3Utf16ToUtf8(wide.data(), wideBytes, back.data(), encoding);
      EXPECT_EQ(std::string(reinterpret_cast<char*>(back.data()), backBytes), utf8);
    }
  }
}

}  // namespace
