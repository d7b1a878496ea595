// Value cells: the storage kinds of every setter (transient, static, dynamic,
// engine-owned), length limits, UTF-16 terminators and byte-order marks,
// zero-blobs, buffer growth and reuse, private copies, copy/move/dup, row sets,
// and allocation failure at every step of a small workload.
#include <cmath>

#include "test/unit/vm/vm_test_util.h"

namespace {

using vmtest::Cell;
using vmtest::VmTest;

// A destructor is passed as a plain function pointer and cannot capture anything, so the count
// lives at file scope. Tests that use it reset it first.
int destructorCalls = 0;
// Frees nothing and ignores its argument, which is why the tests can pair it with static arrays
// and string literals.
void countingDestructor(void*) { destructorCalls++; }

class ValueTest : public VmTest {};

TEST_F(ValueTest, SetStrStorageKinds) {
  static const char kStatic[] = "static text";
  struct Case {
    const char* what;
    int kind;  // 0 transient, 1 static, 2 caller destructor, 3 engine memory
    uint8_t encoding;
    int byteCount;  // -1: up to the terminator
    uint16_t storage;
    bool samePointer;
  };
  // The storage column holds the flags expected besides the type. Encoding 0 means a blob, which
  // gets no terminator flag. A counted static text gets none either: after 6 bytes of "static
  // text" comes a space, not a terminator. Only the transient rows copy the bytes, so only they
  // end up with a different pointer.
  const Case cases[] = {
      {"transient text", 0, ZORBEL_UTF8, -1, CELL_TERMINATED, false},
      {"transient blob", 0, 0, 5, 0, false},
      {"static text", 1, ZORBEL_UTF8, -1, CELL_STATIC | CELL_TERMINATED, true},
      {"static counted", 1, ZORBEL_UTF8, 6, CELL_STATIC, true},
      {"caller destructor", 2, ZORBEL_UTF8, 4, CELL_DYNAMIC, true},
      {"engine memory", 3, ZORBEL_UTF8, -1, CELL_TERMINATED, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    destructorCalls = 0;
    {
      // The inner scope ends the cell's life before the last check of the round, so that a second
      // release of the same value would be counted.
      Cell cell(db_);
      const char* bytes = kStatic;
      void (*destructor)(void*) = ZORBEL_TRANSIENT;
      if (c.kind == 1) destructor = ZORBEL_STATIC;
      if (c.kind == 2) destructor = countingDestructor;
      if (c.kind == 3) {
        // The cell takes ownership of this block, so it must be a fresh copy from the engine's own
        // allocator and not the static array.
        char* owned = zorbel3DbStrDup(db_, kStatic);
        ASSERT_NE(owned, nullptr);
        bytes = owned;
        destructor = ZORBEL_DYNAMIC;
      }
      ASSERT_EQ(zorbel3VdbeMemSetStr(cell.get(), bytes, c.byteCount, c.encoding, destructor),
                ZORBEL_OK);
      const uint16_t type = c.encoding == 0 ? CELL_BLOB : CELL_TEXT;
      EXPECT_EQ(cell->flags, type | c.storage);
      // The -1 rows measure up to the terminator, and "static text" has 11 characters.
      EXPECT_EQ(cell->byteCount, c.byteCount < 0 ? 11 : c.byteCount);
      EXPECT_EQ(cell->text == bytes, c.samePointer);
      // The blob row passes encoding 0, yet the cell reports UTF-8.
      EXPECT_EQ(cell->encoding, ZORBEL_UTF8);
      EXPECT_EQ(std::string(cell->text, cell->byteCount), std::string(kStatic, cell->byteCount));
      if (c.kind == 3) {
        // Engine memory is adopted as the cell's own buffer instead of being kept as a foreign
        // pointer with a destructor. That is why this row expects no dynamic flag.
        EXPECT_EQ(cell->buffer, bytes);
        EXPECT_GT(cell->bufferSize, 0);
      }
      // Setting again releases the old value exactly once.
      zorbel3VdbeMemSetInt64(cell.get(), 5);
      EXPECT_EQ(destructorCalls, c.kind == 2 ? 1 : 0);
      EXPECT_EQ(cell->flags, CELL_INT);
    }
    // The cell is gone by now. The count must not have moved, since the value was already released
    // when the integer was set.
    EXPECT_EQ(destructorCalls, c.kind == 2 ? 1 : 0);
  }
}

TEST_F(ValueTest, NullBytesSetNull) {
  Cell cell(db_);
  setText(cell.get(), "x");
  // A null pointer wins over the byte count of 3: the call succeeds and the previous text is
  // replaced by NULL.
  ASSERT_EQ(zorbel3VdbeMemSetStr(cell.get(), nullptr, 3, ZORBEL_UTF8, ZORBEL_TRANSIENT), ZORBEL_OK);
  EXPECT_EQ(cell->flags, CELL_NULL);
}

// What an over-long value leaves behind depends on its storage. Transient bytes are refused before
// anything changes, while a static value is taken over although the call reports ZORBEL_TOOBIG. A
// caller must therefore go by the result code and not by the cell.
TEST_F(ValueTest, LengthLimit) {
  db_->aLimit[ZORBEL_LIMIT_LENGTH] = 10;
  const std::string longText(11, 'z');
  struct Case {
    const char* what;
    void (*destructor)(void*);
    int byteCount;
    bool keepsValue;
  };
  const Case cases[] = {
      {"transient: unchanged", ZORBEL_TRANSIENT, 11, false},
      {"transient terminated: unchanged", ZORBEL_TRANSIENT, -1, false},
      {"static: takes the value", ZORBEL_STATIC, 11, true},
      {"static terminated: cut to limit + 1", ZORBEL_STATIC, -1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Cell cell(db_);
    // A known old value, so that an untouched cell can be told from a replaced one.
    zorbel3VdbeMemSetInt64(cell.get(), 77);
    EXPECT_EQ(
        zorbel3VdbeMemSetStr(cell.get(), longText.c_str(), c.byteCount, ZORBEL_UTF8, c.destructor),
        ZORBEL_TOOBIG);
    if (c.keepsValue) {
      EXPECT_EQ(cell->flags & CELL_TEXT, CELL_TEXT);
      // Measuring up to the terminator stops at the limit plus one, here 11, which is also the
      // full length of the text.
      EXPECT_EQ(cell->byteCount, 11);
    } else {
      EXPECT_EQ(cell->flags, CELL_INT);
      EXPECT_EQ(cell->value.intValue, 77);
    }
  }
  // The limit is inclusive: exactly 10 bytes are accepted.
  Cell cell(db_);
  EXPECT_EQ(zorbel3VdbeMemSetStr(cell.get(), longText.c_str(), 10, ZORBEL_UTF8, ZORBEL_TRANSIENT),
            ZORBEL_OK);
}

// Terminated UTF-16 text is measured past the limit, so that a text longer
// than the limit is too big rather than cut at the limit with a terminator
// claimed where the text goes on.
TEST_F(ValueTest, Utf16TerminatedLengthLimit) {
  struct Case {
    int limit;
    int units;  // UTF-16 units before the terminator
    void (*destructor)(void*);
    int expect;
  };
  // The limit counts bytes and a unit takes two: 5 units are 10 bytes and fit a limit of 10, while
  // 6 units are 12 and do not. The odd limit of 11 checks that 12 bytes are not rounded down to
  // fit, and a limit of 0 still admits the empty text.
  const Case cases[] = {
      {10, 5, ZORBEL_TRANSIENT, ZORBEL_OK},     {10, 6, ZORBEL_TRANSIENT, ZORBEL_TOOBIG},
      {11, 6, ZORBEL_TRANSIENT, ZORBEL_TOOBIG}, {10, 6, ZORBEL_STATIC, ZORBEL_TOOBIG},
      {0, 1, ZORBEL_TRANSIENT, ZORBEL_TOOBIG},  {0, 0, ZORBEL_TRANSIENT, ZORBEL_OK},
      {10, 40, ZORBEL_STATIC, ZORBEL_TOOBIG},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "limit " << c.limit << ", " << c.units << " units");
    db_->aLimit[ZORBEL_LIMIT_LENGTH] = c.limit;
    // Declared before the cell, so it outlives it; the static rows keep a pointer into this
    // string.
    std::string text;
    // The explicit length of 2 keeps the zero high byte, which the C-string constructor would
    // drop. The terminator below is two zero bytes for the same reason.
    for (int i = 0; i < c.units; i++) text += std::string("a\0", 2);
    text += std::string("\0\0", 2);
    Cell cell(db_);
    zorbel3VdbeMemSetInt64(cell.get(), 77);
    EXPECT_EQ(zorbel3VdbeMemSetStr(cell.get(), text.data(), -1, ZORBEL_UTF16LE, c.destructor),
              c.expect);
    if (c.expect == ZORBEL_OK) {
      EXPECT_EQ(cell->byteCount, 2 * c.units);
      // UTF-16 text ends in a whole zero unit, so two bytes after the value must be zero.
      EXPECT_EQ(cell->text[cell->byteCount], 0);
      EXPECT_EQ(cell->text[cell->byteCount + 1], 0);
    } else if (c.destructor == ZORBEL_TRANSIENT) {
      EXPECT_EQ(cell->flags, CELL_INT);
    } else {
      // The static value is kept with a length above the limit, so it still shows as too long and
      // not as a shorter text that looks valid.
      EXPECT_GT(cell->byteCount, c.limit);
    }
  }
}

TEST_F(ValueTest, Utf16TerminatorsAndByteOrderMarks) {
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;  // includes the terminator where counted by -1
    int byteCount;
    uint8_t encoding;
    uint8_t expectEncoding;
    std::vector<uint8_t> expectBytes;
  };
  // A terminator counts only at an even offset. In a,0,0,b the two zeros belong to different
  // units, so the text goes on to the zero pair at offset 4. A leading byte-order mark is removed
  // and overrides the encoding passed in, so a mark alone leaves an empty text. A single byte is
  // too short to be a mark and is kept.
  const Case cases[] = {
      {"terminated LE",
       {'a', 0, 0, 'b', 0, 0},
       -1,
       ZORBEL_UTF16LE,
       ZORBEL_UTF16LE,
       {'a', 0, 0, 'b'}},
      {"aligned pair only",
       {0, 'a', 'b', 0, 0, 0},
       -1,
       ZORBEL_UTF16BE,
       ZORBEL_UTF16BE,
       {0, 'a', 'b', 0}},
      {"FE FF selects BE",
       {0xFE, 0xFF, 0, 'h', 0, 'i'},
       6,
       ZORBEL_UTF16LE,
       ZORBEL_UTF16BE,
       {0, 'h', 0, 'i'}},
      {"FF FE selects LE", {0xFF, 0xFE, 'h', 0}, 4, ZORBEL_UTF16BE, ZORBEL_UTF16LE, {'h', 0}},
      {"mark alone", {0xFF, 0xFE}, 2, ZORBEL_UTF16LE, ZORBEL_UTF16LE, {}},
      {"one byte keeps", {0xFF}, 1, ZORBEL_UTF16LE, ZORBEL_UTF16LE, {0xFF}},
      {"native order is LE", {'a', 0}, 2, ZORBEL_UTF16, ZORBEL_UTF16LE, {'a', 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Cell cell(db_);
    ASSERT_EQ(zorbel3VdbeMemSetStr(cell.get(), reinterpret_cast<const char*>(c.bytes.data()),
                                   c.byteCount, c.encoding, ZORBEL_TRANSIENT),
              ZORBEL_OK);
    EXPECT_EQ(cell->encoding, c.expectEncoding);
    ASSERT_EQ(cell->byteCount, static_cast<int>(c.expectBytes.size()));
    EXPECT_EQ(bytesOf(cell.get()), std::string(c.expectBytes.begin(), c.expectBytes.end()));
    // The terminator is looked at only where the flag claims one, since otherwise the bytes after
    // the value need not belong to it.
    if ((cell->flags & CELL_TERMINATED) != 0) {
      EXPECT_EQ(cell->text[cell->byteCount], 0);
      EXPECT_EQ(cell->text[cell->byteCount + 1], 0);
    }
  }
}

TEST_F(ValueTest, ZeroBlobReportsLengthWithoutAllocating) {
  db_->aLimit[ZORBEL_LIMIT_LENGTH] = 1000000;
  Cell cell(db_);
  // The setter accepts a length far above the limit of 1000000, because it records a count and
  // creates no bytes. The limit comes into play when the blob is expanded.
  zorbel3VdbeMemSetZeroBlob(cell.get(), 1000000000);
  const zorbel3_int64 before = zorbel3_memory_used();
  EXPECT_EQ(zorbel3_value_bytes(cell.get()), 1000000000);
  EXPECT_EQ(zorbel3_value_type(cell.get()), ZORBEL_BLOB);
  EXPECT_EQ(zorbel3_memory_used(), before);
  // Materialising it exceeds the length limit.
  EXPECT_EQ(zorbel3_value_blob(cell.get()), nullptr);
  // The accessor above can only signal failure with a null pointer; this call gives the reason.
  EXPECT_EQ(zorbel3VdbeMemExpandBlob(cell.get()), ZORBEL_TOOBIG);

  // A negative count is taken as zero.
  zorbel3VdbeMemSetZeroBlob(cell.get(), -5);
  EXPECT_EQ(cell->value.zeroTail, 0);
  zorbel3VdbeMemSetZeroBlob(cell.get(), 3);
  // Asking for the bytes expands the blob inside the cell itself, so afterwards the length is in
  // byteCount and the zero-tail flag is gone.
  const auto* bytes = static_cast<const uint8_t*>(zorbel3_value_blob(cell.get()));
  ASSERT_NE(bytes, nullptr);
  EXPECT_EQ(cell->byteCount, 3);
  EXPECT_EQ(cell->flags & CELL_ZERO_TAIL, 0);
  EXPECT_EQ(bytes[0] | bytes[1] | bytes[2], 0);
}

TEST_F(ValueTest, GrowKeepsOrDropsContentAndReusesBuffer) {
  Cell cell(db_);
  setText(cell.get(), "hello");
  char* first = cell->buffer;
  // The last argument asks for the content to be kept, so the text must survive even if the buffer
  // moves.
  ASSERT_EQ(zorbel3VdbeMemGrow(cell.get(), 200, true), ZORBEL_OK);
  EXPECT_GE(cell->bufferSize, 200);
  EXPECT_EQ(std::string(cell->text, 5), "hello");
  ASSERT_EQ(zorbel3VdbeMemGrow(cell.get(), 10, false), ZORBEL_OK);  // big enough: no change
  (void)first;

  // Static text grown with keep is copied into the buffer.
  static const char kStatic[] = "borrowed";
  ASSERT_EQ(zorbel3VdbeMemSetStr(cell.get(), kStatic, 8, ZORBEL_UTF8, ZORBEL_STATIC), ZORBEL_OK);
  // The cell did not own these bytes. Growing with keep copies them into its own buffer, so the
  // text pointer must change and the static flag must go, or later writes would hit the borrowed
  // array.
  ASSERT_EQ(zorbel3VdbeMemGrow(cell.get(), 64, true), ZORBEL_OK);
  EXPECT_EQ(cell->text, cell->buffer);
  EXPECT_EQ(cell->flags & CELL_STATIC, 0);
  EXPECT_EQ(std::string(cell->text, 8), "borrowed");

  // Repeated transient strings reuse the buffer: no allocation after the first.
  setText(cell.get(), "x");
  // Counted after one short text is in place. The loop then sets lengths from 0 to 29, which the
  // buffer already has room for, so the count must stay the same.
  const zorbel3_int64 count = vmtest::liveAllocations();
  for (int i = 0; i < 50; i++) setText(cell.get(), std::string(i % 30, 'q'));
  EXPECT_EQ(vmtest::liveAllocations(), count);
  EXPECT_GE(cell->bufferSize, 32);
}

TEST_F(ValueTest, MakeWriteableCopiesBorrowedBytes) {
  // A writable array, so that the test can change it later and see which cells still share it.
  // Passing it as static makes the source cell borrow the pointer.
  char borrowed[] = "page bytes";
  Cell source(db_);
  ASSERT_EQ(zorbel3VdbeMemSetStr(source.get(), borrowed, 4, ZORBEL_UTF8, ZORBEL_STATIC), ZORBEL_OK);
  Cell copy(db_);
  zorbel3VdbeMemShallowCopy(copy.get(), source.get(), CELL_EPHEMERAL);
  EXPECT_EQ(copy->text, borrowed);
  EXPECT_NE(copy->flags & CELL_STATIC, 0);  // a static source stays static

  // The flags are set by hand to make the source look like a cell that points at short-lived
  // bytes. This is possible because the cell owns nothing that would need releasing.
  source->flags = CELL_TEXT | CELL_EPHEMERAL;
  zorbel3VdbeMemShallowCopy(copy.get(), source.get(), CELL_EPHEMERAL);
  EXPECT_EQ(copy->flags, CELL_TEXT | CELL_EPHEMERAL);
  // Copies the 4 bytes into the cell's own buffer and adds a terminator, which the borrowed bytes
  // did not have: a space follows "page" there.
  ASSERT_EQ(zorbel3VdbeMemMakeWriteable(copy.get()), ZORBEL_OK);
  EXPECT_EQ(copy->flags, CELL_TEXT | CELL_TERMINATED);
  // Changing the original after the copy shows that the cell no longer shares its bytes.
  borrowed[0] = 'X';
  EXPECT_EQ(bytesOf(copy.get()), "page");
  EXPECT_EQ(copy->text[4], 0);
}

TEST_F(ValueTest, CopyMoveAndDup) {
  Cell source(db_);
  setText(source.get(), "shared value");
  Cell deep(db_);
  // A deep copy has its own bytes, unlike the shallow copy, so the pointers must differ.
  ASSERT_EQ(zorbel3VdbeMemCopy(deep.get(), source.get()), ZORBEL_OK);
  EXPECT_NE(deep->text, source->text);
  EXPECT_EQ(bytesOf(deep.get()), "shared value");

  Cell moved(db_);
  // A move hands the value over and leaves the source NULL with no buffer, so the two cells cannot
  // both release the same memory.
  zorbel3VdbeMemMove(moved.get(), deep.get());
  EXPECT_EQ(deep->flags, CELL_NULL);
  EXPECT_EQ(deep->bufferSize, 0);
  EXPECT_EQ(bytesOf(moved.get()), "shared value");

  zorbel3_value* dup = zorbel3_value_dup(source.get());
  ASSERT_NE(dup, nullptr);
  // The duplicate is tied to no connection, and its holder gives it back with zorbel3_value_free.
  EXPECT_EQ(dup->db, nullptr);
  EXPECT_NE(dup->text, source->text);
  // Overwriting the source must not reach the duplicate.
  setText(source.get(), "changed");
  EXPECT_STREQ(reinterpret_cast<const char*>(zorbel3_value_text(dup)), "shared value");
  zorbel3_value_free(dup);
  // Null is accepted by both calls: freeing it does nothing and duplicating it gives null.
  zorbel3_value_free(nullptr);
  EXPECT_EQ(zorbel3_value_dup(nullptr), nullptr);

  zorbel3VdbeMemSetDouble(source.get(), 2.5);
  dup = zorbel3_value_dup(source.get());
  ASSERT_NE(dup, nullptr);
  EXPECT_EQ(zorbel3_value_double(dup), 2.5);
  zorbel3_value_free(dup);
}

TEST_F(ValueTest, NumberSetters) {
  Cell cell(db_);
  // A cell holds no NaN; setting one stores NULL.
  zorbel3VdbeMemSetDouble(cell.get(), std::nan(""));
  EXPECT_EQ(cell->flags, CELL_NULL);
  zorbel3VdbeMemSetDouble(cell.get(), -0.0);
  EXPECT_EQ(cell->flags, CELL_REAL);
  // Checked by sign bit, because minus zero equals plus zero in a comparison.
  EXPECT_TRUE(std::signbit(cell->value.realValue));
  destructorCalls = 0;
  // Gives the cell a value with a destructor, so that the integer setter after it has something to
  // release.
  ASSERT_EQ(zorbel3VdbeMemSetStr(cell.get(), "abc", 3, ZORBEL_UTF8, countingDestructor), ZORBEL_OK);
  zorbel3VdbeMemSetInt64(cell.get(), INT64_MIN);
  EXPECT_EQ(destructorCalls, 1);
  EXPECT_EQ(cell->flags, CELL_INT);
  EXPECT_EQ(cell->value.intValue, INT64_MIN);
  zorbel3VdbeMemSetSubtype(cell.get(), 74);
  EXPECT_EQ(zorbel3_value_subtype(cell.get()), 74u);
  // Setting a new value also clears the subtype, so 74 cannot stick to an unrelated integer.
  zorbel3VdbeMemSetInt64(cell.get(), 1);
  EXPECT_EQ(zorbel3_value_subtype(cell.get()), 0u);
}

TEST_F(ValueTest, RowSetIsOwnedAndReleased) {
  Cell cell(db_);
  ASSERT_EQ(zorbel3VdbeMemSetRowSet(cell.get()), ZORBEL_OK);
  EXPECT_EQ(cell->flags, CELL_ROWSET);
  // 7919 shares no factor with 2000, so the products modulo 2000 hit each value from 0 to 1999
  // once, in scattered order: 0, 1919, 1838 and so on.
  for (int64_t i = 0; i < 2000; i++) {
    ASSERT_EQ(zorbel3RowSetInsert(cell->value.rowSet, (i * 7919) % 2000), ZORBEL_OK);
  }
  int64_t value = -1;
  // Values come out in ascending order whatever the insertion order; a result of 1 means a value
  // was delivered.
  ASSERT_EQ(zorbel3RowSetNext(cell->value.rowSet, &value), 1);
  EXPECT_EQ(value, 0);
  zorbel3VdbeMemSetInt64(cell.get(), 3);  // clears the row set's chunks
  EXPECT_EQ(cell->flags, CELL_INT);
}

int finalCalls = 0;
// Size 0 asks for the accumulator without requesting storage for one. The result of -1 would show
// that none was there, and finalCalls counts the runs.
void sumFinal(zorbel3_context* context) {
  finalCalls++;
  auto* sum = static_cast<int64_t*>(zorbel3_aggregate_context(context, 0));
  zorbel3_result_int64(context, sum != nullptr ? *sum : -1);
}

TEST_F(ValueTest, AggregateFinalisation) {
  Funcdef function{};
  function.finalize = sumFinal;
  function.name = "sum";
  Cell cell(db_);
  Cell output(db_);
  // Built by hand in place of a running statement: the accumulator cell, the function and the
  // output cell are what the calls below are given to work with.
  zorbel3_context context{};
  context.accumulator = cell.get();
  context.function = &function;
  context.output = output.get();
  finalCalls = 0;
  // The first request with a size creates the storage inside the accumulator cell, which then
  // carries the aggregate flag.
  auto* sum = static_cast<int64_t*>(zorbel3_aggregate_context(&context, sizeof(int64_t)));
  ASSERT_NE(sum, nullptr);
  *sum = 42;
  EXPECT_EQ(cell->flags, CELL_AGGREGATE);
  // The finaliser's result takes the place of the accumulator in the same cell, so 42 is read from
  // there and not from the output cell.
  EXPECT_EQ(zorbel3VdbeMemFinalize(cell.get(), &function), ZORBEL_OK);
  EXPECT_EQ(finalCalls, 1);
  EXPECT_EQ(cell->flags, CELL_INT);
  EXPECT_EQ(cell->value.intValue, 42);
  EXPECT_EQ(cell->db, db_);

  // An accumulator released before it was finalised still runs the finaliser.
  sum = static_cast<int64_t*>(zorbel3_aggregate_context(&context, sizeof(int64_t)));
  ASSERT_NE(sum, nullptr);
  *sum = 7;
  // Overwriting the cell runs the finaliser a second time, which lets a function free what its
  // accumulator refers to. The finaliser's own result of 7 is dropped and the cell ends up with 1.
  zorbel3VdbeMemSetInt64(cell.get(), 1);
  EXPECT_EQ(finalCalls, 2);
  EXPECT_EQ(cell->flags, CELL_INT);
  EXPECT_EQ(cell->value.intValue, 1);
  // A function without a finaliser leaves the cell alone.
  Funcdef scalar{};
  EXPECT_EQ(zorbel3VdbeMemFinalize(cell.get(), &scalar), ZORBEL_OK);
  EXPECT_EQ(cell->value.intValue, 1);
}

TEST_F(ValueTest, ValueNewAndFree) {
  Mem* cell = zorbel3ValueNew(db_);
  ASSERT_NE(cell, nullptr);
  EXPECT_EQ(cell->flags, CELL_NULL);
  // The 100-byte text gives the cell a buffer, so the single free below has to give back both the
  // buffer and the cell.
  setText(cell, std::string(100, 'w'));
  zorbel3ValueFree(cell);
  zorbel3ValueFree(nullptr);
}

// A workload touching every allocating path once; run with the N-th allocation
// failing for N = 1, 2, ... until it succeeds. Every run must end with a
// clean result code and give every byte back (checked by the fixture).
int valueWorkload(zorbel3* db) {
  // Values live in local Cell objects, so an early return at any step still releases what was
  // built so far. The accented letters make the translations to UTF-16 and back change the byte
  // length.
  Cell text(db);
  int rc = zorbel3VdbeMemSetStr(text.get(), "r\xC3\xA9sum\xC3\xA9 of a longer text value", -1,
                                ZORBEL_UTF8, ZORBEL_TRANSIENT);
  if (rc != ZORBEL_OK) return rc;
  Cell copy(db);
  if ((rc = zorbel3VdbeMemCopy(copy.get(), text.get())) != ZORBEL_OK) return rc;
  if ((rc = zorbel3VdbeMemTranslate(copy.get(), ZORBEL_UTF16BE)) != ZORBEL_OK) return rc;
  if ((rc = zorbel3VdbeMemTranslate(copy.get(), ZORBEL_UTF8)) != ZORBEL_OK) return rc;
  Cell number(db);
  zorbel3VdbeMemSetDouble(number.get(), 1.25);
  if ((rc = zorbel3VdbeMemStringify(number.get(), ZORBEL_UTF16LE, false)) != ZORBEL_OK) return rc;
  Cell zero(db);
  zorbel3VdbeMemSetZeroBlob(zero.get(), 300);
  if ((rc = zorbel3VdbeMemExpandBlob(zero.get())) != ZORBEL_OK) return rc;
  zorbel3_value* dup = zorbel3_value_dup(text.get());
  // This call has no result code, so a null pointer is mapped to the one the test expects.
  if (dup == nullptr) return ZORBEL_NOMEM;
  zorbel3_value_free(dup);
  Cell rowSet(db);
  if ((rc = zorbel3VdbeMemSetRowSet(rowSet.get())) != ZORBEL_OK) return rc;
  // Plain Mem objects, unlike Cell, are released by hand. That is why the record's result code is
  // kept in rc until the release loop has run, and only then checked.
  Mem fields[3];
  for (Mem& field : fields) zorbel3VdbeMemInit(&field, db, CELL_NULL);
  // The shallow copies borrow the bytes of text and number, which therefore must stay unchanged
  // until the record is built.
  zorbel3VdbeMemShallowCopy(&fields[0], text.get(), CELL_EPHEMERAL);
  zorbel3VdbeMemSetInt64(&fields[1], 123456789);
  zorbel3VdbeMemShallowCopy(&fields[2], number.get(), CELL_EPHEMERAL);
  Cell record(db);
  rc = zorbel3VdbeMakeRecord(fields, 3, nullptr, 4, record.get());
  for (Mem& field : fields) zorbel3VdbeMemRelease(&field);
  if (rc != ZORBEL_OK) return rc;
  Cell column(db);
  if ((rc = zorbel3VdbeRecordColumn(
           std::span(reinterpret_cast<const uint8_t*>(record->text), record->byteCount), 0,
           ZORBEL_UTF8, column.get())) != ZORBEL_OK) {
    return rc;
  }
  // Field 0 came from the text cell, so a run without failures must bring back the same bytes.
  return std::string(column->text, column->byteCount) == std::string(text->text, text->byteCount)
             ? ZORBEL_OK
             : ZORBEL_ERROR;
}

TEST_F(ValueTest, AllocationFailureAtEveryStep) {
  // The bound keeps the test finite if the workload keeps failing; the loop normally leaves
  // through the return below.
  for (int n = 1; n < 200; n++) {
    SCOPED_TRACE(testing::Message() << "failing allocation " << n);
    // Failures are switched on just around the workload, so that setup and checks cannot trip
    // them.
    zorbel::test::FailAllocationAt(n);
    const int rc = valueWorkload(db_);
    // Returns how many failures were injected. Zero means the workload made fewer than n
    // allocations and so ran through undisturbed.
    const int failures = zorbel::test::StopFailingAllocations();
    // Resets the out-of-memory state on the shared connection, so that each round starts fresh.
    zorbel3OomClear(db_);
    // Compared in each round and not just at the end, so a leak is tied to the allocation that
    // failed.
    EXPECT_EQ(zorbel3_memory_used(), startBytes_);
    EXPECT_EQ(vmtest::liveAllocations(), startCount_);
    if (failures == 0) {
      EXPECT_EQ(rc, ZORBEL_OK);
      // Guards against a hook that does not fire: the workload must have reached at least five
      // allocations, or the rounds before this one would have tested nothing.
      EXPECT_GT(n, 5);
      return;
    }
    // An injected failure has to surface as this code; a step that swallowed it and went on would
    // fail here.
    EXPECT_EQ(rc, ZORBEL_NOMEM);
  }
  FAIL() << "the workload never completed";
}

}  // namespace
