// The record format: serial types of every storage class and width, record
// building (header sizes, wide and empty records, zero tails, length limit),
// column extraction (lazily, without allocating), rejection of crafted corrupt
// records, a seeded random round trip against a std:: model, and random bytes
// decoded as records (never a crash or an out-of-bounds read).
#include <random>
#include <span>

#include "test/unit/vm/vm_test_util.h"

namespace {

using vmtest::Cell;
using vmtest::VmTest;

// The span borrows the record's bytes, so it is good only until the record is rebuilt, changed or
// released. It covers byteCount bytes and leaves out a zero tail, so a record that has one must be
// expanded first if its tail columns are to be read.
std::span<const uint8_t> spanOf(const Mem* record) {
  return {reinterpret_cast<const uint8_t*>(record->text), static_cast<size_t>(record->byteCount)};
}

// Fixture for tests that keep their input fields in a plain vector of Mem. The usual order is
// cells() for NULL fields, setters on some of them, build() into a separate record cell, and
// release() once the fields are no longer compared against.
class RecordTest : public VmTest {
 protected:
  // Builds a record of `fields` into `out` with schema format `format`.
  void build(std::vector<Mem>& fields, Mem* out, int format = 4) {
    // A fatal assertion leaves only this helper, not the test that called it, so after a failed
    // build the caller still runs on with whatever the output cell holds.
    ASSERT_EQ(
        zorbel3VdbeMakeRecord(fields.data(), static_cast<int>(fields.size()), nullptr, format, out),
        ZORBEL_OK);
  }
  // The vector gets its final size first and the cells are initialised in place afterwards. A
  // field the test does not set stays NULL and is encoded as such.
  std::vector<Mem> cells(size_t count) {
    std::vector<Mem> result(count);
    for (Mem& cell : result) zorbel3VdbeMemInit(&cell, db_, CELL_NULL);
    return result;
  }
  // Has to run before the vector is reassigned or goes out of scope, so that text and blob buffers
  // held by the fields go back to the engine.
  static void release(std::vector<Mem>& fields) {
    for (Mem& cell : fields) zorbel3VdbeMemRelease(&cell);
  }
};

// The narrowest signed width that holds the value decides the type. Type numbers and widths part
// company at the top: type 5 has a 6-byte body and type 6 an 8-byte one.
TEST_F(RecordTest, SerialTypesOfIntegers) {
  struct Case {
    int64_t value;
    int format;
    uint32_t type;
    uint32_t length;
  };
  // Rows sit on both sides of each width limit: 127 fits one signed byte and 128 needs two, while
  // -128 still fits one and -129 does not. The values 0 and 1 have types of their own, 8 and 9,
  // with no body under format 4, but take an ordinary one-byte body under format 1.
  const Case cases[] = {
      {0, 4, 8, 0},
      {1, 4, 9, 0},
      {0, 1, 1, 1},
      {1, 1, 1, 1},
      {2, 4, 1, 1},
      {127, 4, 1, 1},
      {128, 4, 2, 2},
      {-128, 4, 1, 1},
      {-129, 4, 2, 2},
      {32767, 4, 2, 2},
      {32768, 4, 3, 3},
      {-32768, 4, 2, 2},
      {8388607, 4, 3, 3},
      {8388608, 4, 4, 4},
      {2147483647, 4, 4, 4},
      {2147483648, 4, 5, 6},
      {-2147483649LL, 4, 5, 6},
      {(1LL << 47) - 1, 4, 5, 6},
      {1LL << 47, 4, 6, 8},
      {INT64_MAX, 4, 6, 8},
      {INT64_MIN, 4, 6, 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.value << " format " << c.format);
    Cell cell(db_);
    zorbel3VdbeMemSetInt64(cell.get(), c.value);
    // No row expects 99, so a call that fails to write the length is caught.
    uint32_t length = 99;
    EXPECT_EQ(zorbel3VdbeSerialType(cell.get(), c.format, &length), c.type);
    EXPECT_EQ(length, c.length);
    // A reader knows just the type, so the width derived from it must agree with the length
    // reported while encoding.
    EXPECT_EQ(zorbel3VdbeSerialTypeLen(c.type), c.length);
    // The body round-trips.
    uint8_t body[8];
    // Eight bytes hold the widest body. For types 8 and 9 nothing is written and the buffer stays
    // unset, so reading back must take the value from the type alone.
    EXPECT_EQ(zorbel3VdbeSerialPut(body, cell.get(), c.type), c.length);
    Cell back(db_);
    EXPECT_EQ(zorbel3VdbeSerialGet(body, c.type, ZORBEL_UTF8, back.get()), c.length);
    EXPECT_EQ(back->flags, CELL_INT);
    EXPECT_EQ(back->value.intValue, c.value);
  }
}

// Text of n bytes has the odd type 13 + 2n and a blob of n bytes the even type 12 + 2n, so "abc"
// gives 19 and an empty blob 12.
TEST_F(RecordTest, SerialTypesOfOtherClasses) {
  Cell cell(db_);
  uint32_t length;
  // The cell has not been set yet, so it is still NULL, which is type 0.
  EXPECT_EQ(zorbel3VdbeSerialType(cell.get(), 4, &length), 0u);
  zorbel3VdbeMemSetDouble(cell.get(), 0.5);
  EXPECT_EQ(zorbel3VdbeSerialType(cell.get(), 4, &length), 7u);
  EXPECT_EQ(length, 8u);
  setText(cell.get(), "abc");
  EXPECT_EQ(zorbel3VdbeSerialType(cell.get(), 4, &length), 19u);
  setBlob(cell.get(), "");
  EXPECT_EQ(zorbel3VdbeSerialType(cell.get(), 4, &length), 12u);
  // A zero-blob counts with its full length although its bytes are not stored: 12 + 2 * 5 = 22.
  zorbel3VdbeMemSetZeroBlob(cell.get(), 5);
  EXPECT_EQ(zorbel3VdbeSerialType(cell.get(), 4, &length), 22u);
  EXPECT_EQ(length, 5u);
  // Reserved types and NaN read as NULL.
  const uint8_t nanBytes[8] = {0x7F, 0xF8, 0, 0, 0, 0, 0, 1};
  // These three types have no body, so the result is 0 bytes read, whatever the buffer holds. The
  // cell still has the zero-blob from above, which shows that the old value is replaced.
  for (uint32_t type : {10u, 11u, 0u}) {
    EXPECT_EQ(zorbel3VdbeSerialGet(nanBytes, type, ZORBEL_UTF8, cell.get()), 0u);
    EXPECT_EQ(cell->flags, CELL_NULL);
  }
  // As type 7 the same bytes are a NaN. The cell becomes NULL, yet all 8 bytes count as read, so a
  // following column would still be found at the right offset.
  EXPECT_EQ(zorbel3VdbeSerialGet(nanBytes, 7, ZORBEL_UTF8, cell.get()), 8u);
  EXPECT_EQ(cell->flags, CELL_NULL);
  // The table and the function apply the same rule, half of the type minus 12: (126 - 12) / 2 = 57
  // and (1000 - 12) / 2 = 494.
  EXPECT_EQ(zorbel3SmallTypeSizes[12], 0);
  EXPECT_EQ(zorbel3SmallTypeSizes[126], 57);
  EXPECT_EQ(zorbel3VdbeSerialTypeLen(1000), 494u);
}

// Pins exact bytes, which a round trip cannot do: an encoder and a decoder that are wrong in the
// same way would still agree with each other.
TEST_F(RecordTest, KnownEncodings) {
  struct Case {
    const char* what;
    std::vector<int> values;  // -1000 stands for NULL
    int format;
    std::vector<uint8_t> bytes;
  };
  // A record is the header size, counting its own byte, then one serial type per field, then the
  // bodies. For -1 and 300 that is size 3, types 1 and 2, then FF and 01 2C, integers being stored
  // with the high byte first.
  const Case cases[] = {
      {"one NULL", {-1000}, 4, {0x02, 0x00}},
      {"no fields", {}, 4, {0x01}},
      {"0 and 1, format 4", {0, 1}, 4, {0x03, 0x08, 0x09}},
      {"1, legacy format", {1}, 1, {0x02, 0x01, 0x01}},
      {"-1 and 300", {-1, 300}, 4, {0x03, 0x01, 0x02, 0xFF, 0x01, 0x2C}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto fields = cells(c.values.size());
    for (size_t i = 0; i < c.values.size(); i++) {
      // The NULL marker is skipped, because cells() has already made the field NULL.
      if (c.values[i] != -1000) zorbel3VdbeMemSetInt64(&fields[i], c.values[i]);
    }
    Cell record(db_);
    build(fields, record.get(), c.format);
    EXPECT_EQ(record->flags, CELL_BLOB);
    // Both temporary spans view the same record bytes, so begin and end belong to one range.
    EXPECT_EQ(std::vector<uint8_t>(spanOf(record.get()).begin(), spanOf(record.get()).end()),
              c.bytes);
    release(fields);
  }
}

TEST_F(RecordTest, HeaderSizeVarint) {
  // s = total serial-type bytes: the header takes s + 1 up to 126, then s plus
  // the varint length of s (plus one when the sum needs a longer varint).
  struct Case {
    uint32_t count;
    uint32_t headerBytes;
  };
  // With NULL fields each serial type takes one byte, so s equals the field count. For 126 fields,
  // 126 + 1 = 127 still fits a one-byte size. For 127 the sum of 128 needs a two-byte size, giving
  // 129. The next step is at 16382: 16384 no longer fits two bytes, so the header is 16385.
  const Case cases[] = {{125, 126}, {126, 127},     {127, 129},     {128, 130},
                        {200, 202}, {16381, 16383}, {16382, 16385}, {16383, 16386}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.count);
    auto fields = cells(c.count);
    Cell record(db_);
    build(fields, record.get());
    RecordHeader header;
    ASSERT_EQ(zorbel3VdbeRecordHeader(spanOf(record.get()), &header), ZORBEL_OK);
    EXPECT_EQ(header.fieldCount, c.count);
    EXPECT_EQ(header.headerBytes, c.headerBytes);
    // NULL fields have no body, so the record is nothing but its header.
    EXPECT_EQ(static_cast<uint32_t>(record->byteCount), c.headerBytes);
    release(fields);
  }
}

TEST_F(RecordTest, RoundTripEveryClass) {
  const std::string longText(300, 'T');
  // Eight of the nine fields are set below; the last stays NULL.
  auto fields = cells(9);
  zorbel3VdbeMemSetInt64(&fields[0], -123456789012LL);
  zorbel3VdbeMemSetDouble(&fields[1], -0.0);
  setText(&fields[2], "h\xC3\xA9llo");
  // The explicit length keeps the blob at three bytes; as a C string it would end at its leading
  // zero byte.
  setBlob(&fields[3], std::string("\0\1\2", 3));
  setText(&fields[4], "");
  setText(&fields[5], longText);
  zorbel3VdbeMemSetDouble(&fields[6], 1e308);
  zorbel3VdbeMemSetInt64(&fields[7], 1);
  Cell record(db_);
  build(fields, record.get());
  // A view into the record cell, which therefore stays untouched while the columns are read.
  const auto bytes = spanOf(record.get());
  RecordHeader header;
  ASSERT_EQ(zorbel3VdbeRecordHeader(bytes, &header), ZORBEL_OK);
  EXPECT_EQ(header.fieldCount, 9u);
  // Runs one past the nine fields: index 8 is the NULL field and index 9 does not exist, and both
  // must read as NULL with ZORBEL_OK rather than as an error.
  for (uint32_t i = 0; i < 10; i++) {
    SCOPED_TRACE(i);
    Cell column(db_);
    ASSERT_EQ(zorbel3VdbeRecordColumn(bytes, i, ZORBEL_UTF8, column.get()), ZORBEL_OK);
    if (i >= 8) {
      EXPECT_EQ(column->flags, CELL_NULL);  // NULL field, then past the last field
      continue;
    }
    EXPECT_EQ(zorbel3MemCompare(column.get(), &fields[i], nullptr), 0);
    // Checked besides the value, so that a field which comes back equal but in another storage
    // class still fails.
    EXPECT_EQ(zorbel3_value_type(column.get()), zorbel3_value_type(&fields[i]));
    if ((column->flags & (CELL_TEXT | CELL_BLOB)) != 0) {
      // Text and blobs point into the record.
      EXPECT_NE(column->flags & CELL_EPHEMERAL, 0);
      // The end may equal the end of the record, hence less-or-equal, but no byte of the column
      // may lie outside.
      EXPECT_GE(reinterpret_cast<const uint8_t*>(column->text), bytes.data());
      EXPECT_LE(reinterpret_cast<const uint8_t*>(column->text) + column->byteCount,
                bytes.data() + bytes.size());
    }
  }
  // Minus zero compares equal to plus zero, so the comparison in the loop cannot tell whether the
  // sign survived. Reading field 1 again and testing the sign bit does.
  Cell real(db_);
  ASSERT_EQ(zorbel3VdbeRecordColumn(bytes, 1, ZORBEL_UTF8, real.get()), ZORBEL_OK);
  EXPECT_TRUE(std::signbit(real->value.realValue));
  release(fields);
}

TEST_F(RecordTest, ColumnExtractionDoesNotAllocate) {
  auto fields = cells(3);
  setText(&fields[0], std::string(500, 'a'));
  setBlob(&fields[1], std::string(500, 'b'));
  zorbel3VdbeMemSetInt64(&fields[2], 77);
  Cell record(db_);
  build(fields, record.get());
  Cell column(db_);
  // Taken after the record is built and the column cell exists, so that the difference below comes
  // from extraction alone. Fields of 500 bytes would show up clearly if they were copied.
  const zorbel3_int64 count = vmtest::liveAllocations();
  const zorbel3_int64 bytes = zorbel3_memory_used();
  for (uint32_t i = 0; i < 3; i++) {
    ASSERT_EQ(zorbel3VdbeRecordColumn(spanOf(record.get()), i, ZORBEL_UTF8, column.get()),
              ZORBEL_OK);
  }
  // The number of allocations and the bytes in use are compared separately, because a buffer that
  // is resized changes the second without changing the first.
  EXPECT_EQ(vmtest::liveAllocations(), count);
  EXPECT_EQ(zorbel3_memory_used(), bytes);
  // One cell is reused for the three columns, so it ends up with the last one, the integer.
  EXPECT_EQ(column->value.intValue, 77);
  release(fields);
}

TEST_F(RecordTest, AffinitiesAndZeroTails) {
  auto fields = cells(4);
  setText(&fields[0], "42");
  zorbel3VdbeMemSetInt64(&fields[1], 5);
  zorbel3VdbeMemSetZeroBlob(&fields[2], 1000);
  zorbel3VdbeMemSetZeroBlob(&fields[3], 10);
  Cell record(db_);
  // The affinity string covers the first two of the four fields: C turns the text 42 into an
  // integer and B turns the integer 5 into text. The zero-blobs after them stay as they are.
  ASSERT_EQ(zorbel3VdbeMakeRecord(fields.data(), 4, "CB", 4, record.get()), ZORBEL_OK);
  // The trailing zero-blobs are not materialised.
  EXPECT_EQ(record->flags, CELL_BLOB | CELL_ZERO_TAIL);
  EXPECT_EQ(record->value.zeroTail, 1010);
  // The header is 6 bytes because one type is wide: the 1000-byte blob has type 12 + 2000 = 2012,
  // a two-byte varint. The size byte and the other three types take one byte each.
  EXPECT_EQ(record->byteCount, 6 + 1 + 1);  // header 6, body '5' and the INT 42
  // Columns 2 and 3 lie in the zero tail, which spanOf leaves out. Without this step their bodies
  // would seem to run past the end of the record.
  ASSERT_EQ(zorbel3VdbeMemExpandBlob(record.get()), ZORBEL_OK);
  Cell column(db_);
  ASSERT_EQ(zorbel3VdbeRecordColumn(spanOf(record.get()), 0, ZORBEL_UTF8, column.get()), ZORBEL_OK);
  EXPECT_EQ(column->flags, CELL_INT);  // NUMERIC affinity made the text an integer
  ASSERT_EQ(zorbel3VdbeRecordColumn(spanOf(record.get()), 1, ZORBEL_UTF8, column.get()), ZORBEL_OK);
  EXPECT_EQ(bytesOf(column.get()), "5");  // TEXT affinity rendered it
  ASSERT_EQ(zorbel3VdbeRecordColumn(spanOf(record.get()), 2, ZORBEL_UTF8, column.get()), ZORBEL_OK);
  EXPECT_EQ(column->byteCount, 1000);

  // A zero-blob followed by body bytes is materialised.
  release(fields);
  // The old fields were released just above, since assigning a new vector would drop their cells.
  fields = cells(2);
  zorbel3VdbeMemSetZeroBlob(&fields[0], 4);
  zorbel3VdbeMemSetInt64(&fields[1], 300);
  build(fields, record.get());
  EXPECT_EQ(record->flags, CELL_BLOB);
  // Header of 3, then 4 written zero bytes, then 300 in two bytes. The zeros must be real here
  // because the integer's bytes come after them.
  EXPECT_EQ(record->byteCount, 3 + 4 + 2);
  release(fields);
}

// The limit applies to the whole record, including a zero tail that takes no memory: 50 + 60 is
// over 100 even before the header is added.
TEST_F(RecordTest, LengthLimit) {
  db_->aLimit[ZORBEL_LIMIT_LENGTH] = 100;
  auto fields = cells(2);
  setBlob(&fields[0], std::string(50, 'x'));
  zorbel3VdbeMemSetZeroBlob(&fields[1], 60);
  Cell record(db_);
  EXPECT_EQ(zorbel3VdbeMakeRecord(fields.data(), 2, nullptr, 4, record.get()), ZORBEL_TOOBIG);
  // Now the sum is 50 + 40 plus a 3-byte header, 93 in all, which fits.
  zorbel3VdbeMemSetZeroBlob(&fields[1], 40);
  EXPECT_EQ(zorbel3VdbeMakeRecord(fields.data(), 2, nullptr, 4, record.get()), ZORBEL_OK);
  release(fields);
}

TEST_F(RecordTest, RejectsCraftedCorruptRecords) {
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    uint32_t column;
  };
  // Each row breaks one rule. Type 0x1B is 27, a text of (27 - 13) / 2 = 7 bytes, but two follow.
  // In the later-column row, column 0 is intact and column 1 wants two bytes where one is left.
  // The last row's five-byte varint is 0xFFFFFFFF, a text of 2147483641 bytes, which also tries
  // the length arithmetic near its 32-bit limits.
  const Case cases[] = {
      {"header size beyond the record", {0x05, 0x01, 0x01}, 0},
      {"header size zero", {0x00, 0x01}, 0},
      {"header size varint cut", {0x81}, 0},
      {"serial type varint past the header", {0x02, 0x81, 0x01}, 0},
      {"integer body past the end", {0x02, 0x06, 0x00, 0x00}, 0},
      {"text body past the end", {0x02, 0x1B, 'a', 'b'}, 0},
      {"later column past the end", {0x03, 0x01, 0x11, 0x07, 'a'}, 1},
      {"huge serial type", {0x06, 0x8F, 0xFF, 0xFF, 0xFF, 0x7F}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Exact-size heap copies so that an overrun would be caught.
    std::vector<uint8_t> bytes = c.bytes;
    Cell column(db_);
    EXPECT_EQ(zorbel3VdbeRecordColumn(bytes, c.column, ZORBEL_UTF8, column.get()), ZORBEL_CORRUPT);
    EXPECT_EQ(column->flags, CELL_NULL);
    RecordHeader header;
    // The header decoder has to refuse these rows too, even where the header bytes are well
    // formed, as with the integer body. It must therefore hold the body sizes against the record
    // length as well.
    EXPECT_EQ(zorbel3VdbeRecordHeader(bytes, &header), ZORBEL_CORRUPT);
  }
  RecordHeader header;
  // No bytes at all is not corruption: it reads as a record with zero fields. Compare the lone
  // 0x00 header size above, which is refused.
  EXPECT_EQ(zorbel3VdbeRecordHeader({}, &header), ZORBEL_OK);
  EXPECT_EQ(header.fieldCount, 0u);
}

// Seeded random round trip against a model of the values.
TEST_F(RecordTest, RandomRoundTripAgainstModel) {
  // A fixed seed makes a failing round repeat when the same build runs again.
  std::mt19937_64 random(7);
  for (int round = 0; round < 300; round++) {
    // Gives 0 to 11 fields, so records without fields occur as well.
    const size_t count = random() % 12;
    auto fields = cells(count);
    std::vector<std::string> model(count);  // rendered expectation per field
    for (size_t i = 0; i < count; i++) {
      switch (random() % 5) {
        case 0:
          model[i] = "null";
          break;
        case 1: {
          // Shifting right by 0 to 63 bits spreads the magnitudes, so that short integer widths
          // turn up as well as the 8-byte one. The shift keeps the sign.
          int64_t value = static_cast<int64_t>(random()) >> (random() % 64);
          zorbel3VdbeMemSetInt64(&fields[i], value);
          model[i] = "int " + std::to_string(value);
          break;
        }
        case 2: {
          // Dividing an integer gives a finite number, so NaN, which would read back as NULL and
          // miss the model, cannot occur.
          double value = static_cast<double>(static_cast<int64_t>(random())) / 1e6;
          zorbel3VdbeMemSetDouble(&fields[i], value);
          model[i] = "real " + std::to_string(value);
          break;
        }
        case 3: {
          std::string value(random() % 200, 'a' + random() % 26);
          setText(&fields[i], value);
          model[i] = "text " + value;
          break;
        }
        default: {
          std::string value(random() % 200, static_cast<char>(random()));
          // The fill byte may have any value, including zero, so blob bytes must not be treated as
          // terminated text.
          setBlob(&fields[i], value);
          model[i] = "blob " + value;
          break;
        }
      }
    }
    Cell record(db_);
    build(fields, record.get());
    for (size_t i = 0; i < count; i++) {
      Cell column(db_);
      ASSERT_EQ(zorbel3VdbeRecordColumn(spanOf(record.get()), static_cast<uint32_t>(i), ZORBEL_UTF8,
                                        column.get()),
                ZORBEL_OK);
      std::string seen;
      // The class read back picks the prefix, so a value that returns in the wrong class differs
      // from the model even if its digits are the same.
      switch (zorbel3_value_type(column.get())) {
        case ZORBEL_NULL:
          seen = "null";
          break;
        case ZORBEL_INTEGER:
          seen = "int " + std::to_string(column->value.intValue);
          break;
        case ZORBEL_FLOAT:
          seen = "real " + std::to_string(column->value.realValue);
          break;
        case ZORBEL_TEXT:
          seen = "text " + bytesOf(column.get());
          break;
        default:
          seen = "blob " + bytesOf(column.get());
          break;
      }
      ASSERT_EQ(seen, model[i]) << "round " << round << " field " << i;
    }
    release(fields);
  }
}

// Random bytes decoded as records: every decoder either reports corruption or
// stays inside the bytes.
TEST_F(RecordTest, RandomBytesNeverOverrun) {
  std::mt19937 random(99);
  KeyInfo* keyInfo = zorbel3KeyInfoAlloc(db_, 4, 1);
  ASSERT_NE(keyInfo, nullptr);
  // One key is allocated up front and filled again in each round, so unpacking must also cope with
  // what the previous round left in it.
  UnpackedRecord* key = zorbel3VdbeAllocUnpackedRecord(keyInfo);
  ASSERT_NE(key, nullptr);
  // Up to 23 bytes, the empty record included. The vector has just the size of the data.
  for (int round = 0; round < 20000; round++) {
    std::vector<uint8_t> bytes(random() % 24);
    for (auto& byte : bytes) byte = static_cast<uint8_t>(random());
    // Even rounds get a header size between 0 and the length plus one, so that decoding often gets
    // past the first check yet also meets sizes just out of range. Odd rounds keep the raw byte,
    // which is usually far larger than the record.
    if (!bytes.empty() && round % 2 == 0)
      bytes[0] = static_cast<uint8_t>(random() % (bytes.size() + 2));
    RecordHeader header;
    // Either result code is acceptable for random bytes, so it is dropped explicitly.
    zorbel::ignoreResult(zorbel3VdbeRecordHeader(bytes, &header));
    for (uint32_t column = 0; column < 6; column++) {
      Cell cell(db_);
      // The pointer is checked only after a successful read of a text or blob, as other cells do
      // not refer to record bytes.
      if (zorbel3VdbeRecordColumn(bytes, column, ZORBEL_UTF8, cell.get()) == ZORBEL_OK &&
          (cell->flags & (CELL_TEXT | CELL_BLOB)) != 0) {
        ASSERT_LE(reinterpret_cast<const uint8_t*>(cell->text) + cell->byteCount,
                  bytes.data() + bytes.size());
      }
    }
    zorbel3VdbeRecordUnpack(keyInfo, bytes, key);
    // Unpacked fields may point into this round's bytes, so they are checked, and the key is
    // compared, while the vector is still alive.
    for (uint16_t i = 0; i < key->fieldCount; i++) {
      const Mem& cell = key->fields[i];
      if ((cell.flags & (CELL_TEXT | CELL_BLOB)) != 0) {
        ASSERT_LE(reinterpret_cast<const uint8_t*>(cell.text) + cell.byteCount,
                  bytes.data() + bytes.size());
      }
    }
    // Compare random records with the unpacked previous one.
    key->errorCode = 0;
    // The key was unpacked from these same bytes a few lines up. The ordering result does not
    // matter here, just that the comparison copes with malformed input.
    zorbel::ignoreResult(
        zorbel3VdbeRecordCompare(static_cast<int>(bytes.size()), bytes.data(), key));
    // The comparison function is chosen from the key's contents, so random keys can lead to
    // different ones. It gets the same input as the general comparison above.
    RecordCompare compare = zorbel3VdbeFindCompare(key);
    zorbel::ignoreResult(compare(static_cast<int>(bytes.size()), bytes.data(), key));
  }
  // The key was allocated from keyInfo, so it is freed before the reference to keyInfo is given
  // up.
  zorbel3VdbeFreeUnpackedRecord(key);
  zorbel3KeyInfoUnref(keyInfo);
}

}  // namespace
