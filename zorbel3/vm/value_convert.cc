// Conversions of value cells: numbers to text, text to numbers, the affinity
// rules, CAST, the translation of text between UTF-8 and the two UTF-16 byte
// orders, the text views behind the public accessors, and the affinity of a
// declared column type.
//
// Conversions never fail on bad text: text that is not a number reads as 0 or
// 0.0 and keeps its text under NUMERIC affinity. They fail only when memory
// for a rendered number or a translated text cannot be had.
#include <cstring>

#include "zorbel3/api/connection.h"
#include "zorbel3/vm/vm_int.h"

namespace {

// Moves Mem cells between number, text and blob form, rewriting them in place. Flags combine, so
// one cell can hold a number together with its text. Parsing goes through zorbel3AtoF and
// zorbel3Atoi64: affinity converts only text that is a number as a whole, while the value readers
// and CAST also take a numeric prefix. Rendering goes through zorbel3VdbeMemStringify, which
// writes UTF-8 and passes other encodings on to zorbel3VdbeChangeEncoding and
// zorbel3VdbeMemTranslate. The text accessors return pointers to the cell's current bytes, so a
// later change to the cell can invalidate them.
constexpr double kTwoPow63 = 9223372036854775808.0;

// The bytes of a TEXT or BLOB cell for the number parsers ("" when a zero-blob
// has nothing materialised).
const char* cellBytes(const Mem* cell) { return cell->text != nullptr ? cell->text : ""; }

// A real converted to a 64-bit integer with saturation.
int64_t doubleToInt64(double value) {
  if (value <= -kTwoPow63) return INT64_MIN;
  // INT64_MAX has no exact double, so the bound is 2^63 itself. The next double below it is 2^63 -
  // 1024, which fits, so the cast at the end is defined for each value that gets there.
  if (value >= kTwoPow63) return INT64_MAX;
  // A NaN fails both tests above; converting it is undefined, so it reads as 0.
  if (value != value) return 0;
  return static_cast<int64_t>(value);
}

// Writes the decimal text of `value` (the bytes "%lld" gives) with its
// terminator at `out`, which has room for 21 bytes; returns the length. Text
// of integers is made for every number that meets a string operator or a
// text column: digits are produced two at a time from a table rather than
// through the formatting engine's general path.
int renderInt64(int64_t value, char* out) {
  static constexpr char kDigitPairs[] =
      "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
      "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
      "8081828384858687888990919293949596979899";
  // The magnitude as unsigned, so that INT64_MIN has one too.
  uint64_t magnitude = value < 0 ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
  char digits[20];
  int at = 20;
  while (magnitude >= 100) {
    const unsigned pair = static_cast<unsigned>(magnitude % 100) * 2;
    magnitude /= 100;
    digits[--at] = kDigitPairs[pair + 1];
    digits[--at] = kDigitPairs[pair];
  }
  if (magnitude >= 10) {
    const unsigned pair = static_cast<unsigned>(magnitude) * 2;
    digits[--at] = kDigitPairs[pair + 1];
    digits[--at] = kDigitPairs[pair];
  } else {
    digits[--at] = static_cast<char>('0' + magnitude);
  }
  int length = 0;
  if (value < 0) out[length++] = '-';
  std::memcpy(out + length, digits + at, static_cast<size_t>(20 - at));
  length += 20 - at;
  out[length] = 0;
  return length;
}

}  // namespace

int zorbel3VdbeMemStringify(Mem* cell, uint8_t encoding, bool force) {
  constexpr int kNumberTextBytes = 32;
  const uint16_t numberBits = cell->flags & (CELL_INT | CELL_REAL);
  const auto value = cell->value;
  if (int rc = zorbel3VdbeMemClearAndResize(cell, kNumberTextBytes); rc != ZORBEL_OK) {
    cell->encoding = 0;
    return rc;
  }
  if ((numberBits & CELL_INT) != 0) {
    cell->byteCount = renderInt64(value.intValue, cell->text);
  } else {
    zorbel3_snprintf(kNumberTextBytes, cell->text, "%!.15g", value.realValue);
    cell->byteCount = static_cast<int32_t>(strnlen(cell->text, kNumberTextBytes - 1));
  }
  cell->value = value;
  cell->encoding = ZORBEL_UTF8;
  cell->flags = static_cast<uint16_t>(numberBits | CELL_TEXT | CELL_TERMINATED);
  if (force) cell->flags &= static_cast<uint16_t>(~(CELL_INT | CELL_REAL));
  if (encoding != ZORBEL_UTF8 && encoding != 0) {
    if (int rc = zorbel3VdbeChangeEncoding(cell, encoding); rc != ZORBEL_OK) {
      cell->encoding = 0;
      return rc;
    }
  }
  return ZORBEL_OK;
}

int64_t zorbel3VdbeIntValue(const Mem* cell) {
  const uint16_t flags = cell->flags;
  if ((flags & CELL_INT) != 0) return cell->value.intValue;
  if ((flags & CELL_REAL) != 0) return doubleToInt64(cell->value.realValue);
  if ((flags & (CELL_TEXT | CELL_BLOB)) != 0) {
    int64_t value = 0;
    // The result code only says whether the whole text was an integer; the
    // value of its longest integer prefix is what is wanted here.
    zorbel::ignoreResult(zorbel3Atoi64(cellBytes(cell), &value, cell->byteCount, cell->encoding));
    return value;
  }
  return 0;
}

double zorbel3VdbeRealValue(const Mem* cell) {
  const uint16_t flags = cell->flags;
  if ((flags & CELL_REAL) != 0) return cell->value.realValue;
  if ((flags & CELL_INT) != 0) return static_cast<double>(cell->value.intValue);
  if ((flags & (CELL_TEXT | CELL_BLOB)) != 0) {
    double value = 0.0;
    // As in zorbel3VdbeIntValue: the value of a numeric prefix is what counts.
    zorbel::ignoreResult(zorbel3AtoF(cellBytes(cell), &value, cell->byteCount, cell->encoding));
    return value;
  }
  return 0.0;
}

// Turns a real into an integer when no value is lost: 3.0 becomes 3, while 3.5 stays real.
// Negative zero compares equal to 0 and so becomes the integer 0, losing its sign.
void vdbeRealToIntIfExact(Mem* cell) {
  const double real = cell->value.realValue;
  // The test is written in the negative so that a NaN, which fails both comparisons, returns here
  // too. Infinities and both ends of the range are also turned away, which keeps the cast below
  // defined.
  if (!(real > -kTwoPow63 && real < kTwoPow63)) return;
  const auto integer = static_cast<int64_t>(real);
  if (static_cast<double>(integer) != real) return;
  if (integer == INT64_MIN || integer == INT64_MAX) return;
  cell->value.intValue = integer;
  zorbel3VdbeMemSetTypeFlag(cell, CELL_INT);
}

// Gives a text cell a number if the whole text is one, and otherwise leaves the cell untouched.
// With tryForInt, "1e3" is not integer text but parses as 1000.0 and ends as the integer 1000.
void applyNumericAffinity(Mem* cell, bool tryForInt) {
  ZORBEL_ASSERT((cell->flags & (CELL_INT | CELL_REAL)) == 0, "already numeric");
  ZORBEL_ASSERT((cell->flags & CELL_TEXT) != 0, "numeric affinity on non-text");
  double real;
  if (zorbel3AtoF(cellBytes(cell), &real, cell->byteCount, cell->encoding) == 0) return;
  int64_t integer;
  if (zorbel3Atoi64(cellBytes(cell), &integer, cell->byteCount, cell->encoding) == 0) {
    cell->value.intValue = integer;
    // The integer flag is added to the text flag rather than replacing it, so the cell keeps its
    // text.
    cell->flags |= CELL_INT;
    return;
  }
  cell->value.realValue = real;
  cell->flags |= CELL_REAL;
  if (tryForInt) vdbeRealToIntIfExact(cell);
}

// Reports the type without changing the cell, and 0 for NULL or for bytes that are not a number.
// The spelling decides: "1e3" reports CELL_REAL, although applyNumericAffinity with tryForInt
// would store an integer.
uint16_t computeNumericType(const Mem* cell) {
  if ((cell->flags & (CELL_INT | CELL_REAL)) != 0) return cell->flags & (CELL_INT | CELL_REAL);
  if ((cell->flags & (CELL_TEXT | CELL_BLOB)) == 0) return 0;
  double real;
  if (zorbel3AtoF(cellBytes(cell), &real, cell->byteCount, cell->encoding) == 0) return 0;
  int64_t integer;
  if (zorbel3Atoi64(cellBytes(cell), &integer, cell->byteCount, cell->encoding) == 0) {
    return CELL_INT;
  }
  return CELL_REAL;
}

int applyAffinity(Mem* cell, char affinity, uint8_t encoding) {
  if (affinity >= AFFINITY_NUMERIC) {
    if ((cell->flags & CELL_INT) == 0) {
      if ((cell->flags & CELL_REAL) != 0) {
        vdbeRealToIntIfExact(cell);
      } else if ((cell->flags & CELL_TEXT) != 0) {
        applyNumericAffinity(cell, true);
      }
    }
    // A REAL column reads its integers back as reals. An integer no real
    // holds exactly (beyond 2^53) is stored as the real it reads back as:
    // kept whole, it would change when a row is rewritten from what was
    // read (an UPDATE of another column) while the index entries made from
    // it keep the old value.
    if (affinity == AFFINITY_REAL && (cell->flags & CELL_INT) != 0) {
      const int64_t integer = cell->value.intValue;
      const auto real = static_cast<double>(integer);
      if (real >= kTwoPow63 || static_cast<int64_t>(real) != integer) {
        cell->value.realValue = real;
        zorbel3VdbeMemSetTypeFlag(cell, CELL_REAL);
        vdbeRealToIntIfExact(cell);
      }
    }
    return ZORBEL_OK;
  }
  if (affinity == AFFINITY_TEXT) {
    int rc = ZORBEL_OK;
    if ((cell->flags & CELL_TEXT) == 0 && (cell->flags & (CELL_INT | CELL_REAL)) != 0) {
      rc = zorbel3VdbeMemStringify(cell, encoding, true);
    }
    cell->flags &= static_cast<uint16_t>(~(CELL_INT | CELL_REAL));
    return rc;
  }
  return ZORBEL_OK;
}

// Forces a number out of text or a blob, unlike applyNumericAffinity, which leaves non-numbers
// alone. "12abc" is not a whole integer, so its prefix is read as 12.0 and then stored as 12;
// "abc" becomes 0. NULL stays NULL, and a number already present is kept.
int zorbel3VdbeMemNumerify(Mem* cell) {
  if ((cell->flags & (CELL_INT | CELL_REAL | CELL_NULL)) == 0) {
    int64_t integer;
    if (zorbel3Atoi64(cellBytes(cell), &integer, cell->byteCount, cell->encoding) == 0) {
      cell->value.intValue = integer;
      zorbel3VdbeMemSetTypeFlag(cell, CELL_INT);
    } else {
      cell->value.realValue = zorbel3VdbeRealValue(cell);
      zorbel3VdbeMemSetTypeFlag(cell, CELL_REAL);
      vdbeRealToIntIfExact(cell);
    }
  }
  cell->flags &= static_cast<uint16_t>(~(CELL_TEXT | CELL_BLOB | CELL_ZERO_TAIL));
  return ZORBEL_OK;
}

int zorbel3VdbeMemCast(Mem* cell, char affinity, uint8_t encoding) {
  if ((cell->flags & CELL_NULL) != 0) return ZORBEL_OK;
  switch (affinity) {
    case AFFINITY_BLOB: {
      if ((cell->flags & CELL_BLOB) != 0) {
        cell->flags &= 0x7E10;
        return ZORBEL_OK;
      }
      // A number becomes a blob by way of its text: 42 gives the two bytes of "42" in UTF-8, or
      // four in UTF-16. Text keeps its present encoding, since applyAffinity does not translate
      // it.
      int rc = applyAffinity(cell, AFFINITY_TEXT, encoding);
      if ((cell->flags & CELL_TEXT) != 0) zorbel3VdbeMemSetTypeFlag(cell, CELL_BLOB);
      return rc;
    }
    case AFFINITY_NUMERIC:
      return zorbel3VdbeMemNumerify(cell);
    case AFFINITY_INTEGER:
      // Only the integer prefix counts here, so the text "1e3" casts to 1, whereas the NUMERIC
      // case gives 1000.
      cell->value.intValue = zorbel3VdbeIntValue(cell);
      zorbel3VdbeMemSetTypeFlag(cell, CELL_INT);
      return ZORBEL_OK;
    case AFFINITY_REAL:
      cell->value.realValue = zorbel3VdbeRealValue(cell);
      zorbel3VdbeMemSetTypeFlag(cell, CELL_REAL);
      return ZORBEL_OK;
    default: {
      // The zeros of a zero-blob are part of the text it becomes.
      if (int rc = zorbel3VdbeMemExpandBlob(cell); rc != ZORBEL_OK) return rc;
      // The blob's bytes are taken as text in the cell's current encoding, without conversion. The
      // text flag must be set before the blob flag is cleared below, or the cell would be left
      // with no type.
      if ((cell->flags & CELL_BLOB) != 0) cell->flags |= CELL_TEXT;
      int rc = applyAffinity(cell, AFFINITY_TEXT, encoding);
      cell->flags &= static_cast<uint16_t>(~(CELL_ZERO_TAIL | CELL_BLOB | CELL_INT | CELL_REAL));
      return rc;
    }
  }
}

int zorbel3VdbeMemTranslate(Mem* cell, uint8_t encoding) {
  ZORBEL_ASSERT((cell->flags & CELL_TEXT) != 0, "translating a cell without text");
  ZORBEL_ASSERT(encoding >= ZORBEL_UTF8 && encoding <= ZORBEL_UTF16BE, "bad target encoding");
  ZORBEL_ASSERT(cell->encoding != encoding, "translating to the same encoding");
  if (cell->encoding != ZORBEL_UTF8 && encoding != ZORBEL_UTF8) {
    // Between the two UTF-16 orders: swap the bytes of every unit in place.
    // Borrowed bytes are first copied into a new buffer taken before anything
    // is released, rather than through zorbel3VdbeMemMakeWriteable, whose
    // failure would leave the cell NULL instead of unchanged.
    if ((cell->flags & CELL_ZERO_TAIL) == 0 &&
        !(cell->bufferSize > 0 && cell->text == cell->buffer)) {
      // The two extra bytes hold a UTF-16 terminator.
      const int64_t copyBytes = int64_t{cell->byteCount} + 2;
      auto* copy =
          static_cast<char*>(zorbel3DbMallocRaw(cell->db, copyBytes < 32 ? 32 : copyBytes));
      if (copy == nullptr) return ZORBEL_NOMEM;
      if (cell->byteCount > 0) std::memcpy(copy, cell->text, static_cast<size_t>(cell->byteCount));
      copy[cell->byteCount] = 0;
      copy[cell->byteCount + 1] = 0;
      // The old bytes are released only after they have been copied. The cell's own buffer is
      // freed separately, because it can exist while the text points elsewhere.
      if ((cell->flags & CELL_DYNAMIC) != 0) cell->destructor(cell->text);
      if (cell->bufferSize != 0) zorbel3DbFree(cell->db, cell->buffer);
      cell->text = cell->buffer = copy;
      cell->bufferSize = zorbel3DbMallocSize(cell->db, copy);
      cell->flags &= static_cast<uint16_t>(~(CELL_DYNAMIC | CELL_STATIC | CELL_EPHEMERAL));
      cell->flags |= CELL_TERMINATED;
    } else if (int rc = zorbel3VdbeMemMakeWriteable(cell); rc != ZORBEL_OK) {
      return rc;
    }
    // An odd last byte is half a unit and stays as it is: of 5 bytes, the first 4 are swapped. The
    // conversion to UTF-8 below drops such a byte instead.
    const int32_t evenBytes = cell->byteCount & ~1;
    for (int32_t i = 0; i < evenBytes; i += 2) {
      const char low = cell->text[i];
      cell->text[i] = cell->text[i + 1];
      cell->text[i + 1] = low;
    }
    cell->encoding = encoding;
    return ZORBEL_OK;
  }

  const auto* input = reinterpret_cast<const unsigned char*>(cellBytes(cell));
  int64_t inputBytes = cell->byteCount;
  int64_t outputBytes;
  if (encoding == ZORBEL_UTF8) {
    inputBytes &= ~int64_t{1};
    outputBytes = zorbel3Utf16ToUtf8Bound(inputBytes);
  } else {
    outputBytes = zorbel3Utf8ToUtf16Bound(inputBytes);
  }
  auto* output = static_cast<unsigned char*>(zorbel3DbMallocRaw(cell->db, outputBytes));
  // Nothing has been released yet, so a failure here leaves the cell unchanged.
  if (output == nullptr) return ZORBEL_NOMEM;
  int length;
  if (encoding == ZORBEL_UTF8) {
    length = zorbel3Utf16ToUtf8(input, static_cast<int>(inputBytes), output, cell->encoding);
  } else {
    length = zorbel3Utf8ToUtf16(input, static_cast<int>(inputBytes), output, encoding);
  }

  const uint16_t kept = cell->flags & (CELL_NULL | CELL_INT | CELL_REAL | CELL_BLOB | CELL_SUBTYPE);
  const auto value = cell->value;
  const uint8_t subtype = cell->subtype;
  // The clearing must follow the conversion, because the input pointer refers to the cell's old
  // bytes. The value and subtype are saved across it, so a number held beside the text survives.
  vdbeMemClear(cell);
  cell->value = value;
  cell->subtype = subtype;
  cell->flags = static_cast<uint16_t>(kept | CELL_TEXT | CELL_TERMINATED);
  cell->encoding = encoding;
  cell->text = cell->buffer = reinterpret_cast<char*>(output);
  cell->bufferSize = zorbel3DbMallocSize(cell->db, output);
  cell->byteCount = length;
  return ZORBEL_OK;
}

// Filters out the cases that zorbel3VdbeMemTranslate asserts against. A blob without the text flag
// is left alone and still reports success.
int zorbel3VdbeChangeEncoding(Mem* cell, int encoding) {
  if ((cell->flags & CELL_TEXT) == 0 || cell->encoding == encoding) return ZORBEL_OK;
  return zorbel3VdbeMemTranslate(cell, static_cast<uint8_t>(encoding));
}

const void* valueToText(Mem* cell, uint8_t encoding) {
  const uint8_t wanted = encoding & static_cast<uint8_t>(~ZORBEL_UTF16_ALIGNED);
  if ((cell->flags & (CELL_TEXT | CELL_BLOB)) != 0) {
    if (zorbel3VdbeMemExpandBlob(cell) != ZORBEL_OK) return nullptr;
    // Set before the encoding check, since zorbel3VdbeChangeEncoding would skip a plain blob.
    cell->flags |= CELL_TEXT;
    if (cell->encoding != wanted) {
      if (zorbel3VdbeChangeEncoding(cell, wanted) != ZORBEL_OK) return nullptr;
    }
    // Borrowed text may begin at an odd address, which UTF-16 readers asking for alignment cannot
    // use, so it is moved to a buffer of the cell's own.
    if ((encoding & ZORBEL_UTF16_ALIGNED) != 0 &&
        (reinterpret_cast<uintptr_t>(cell->text) & 1) != 0) {
      if (zorbel3VdbeMemMakeWriteable(cell) != ZORBEL_OK) return nullptr;
    }
    if ((cell->flags & CELL_TERMINATED) == 0) {
      if (vdbeMemAddTerminator(cell) != ZORBEL_OK) return nullptr;
    }
  } else {
    // The number flag is kept, so reading a number as text does not change its type.
    if (zorbel3VdbeMemStringify(cell, wanted, false) != ZORBEL_OK) return nullptr;
  }
  if (cell->encoding != wanted) return nullptr;
  return cell->text;
}

const void* zorbel3ValueText(Mem* cell, uint8_t encoding) {
  if (cell == nullptr) return nullptr;
  if ((cell->flags & (CELL_TEXT | CELL_TERMINATED)) == (CELL_TEXT | CELL_TERMINATED) &&
      cell->encoding == encoding) {
    return cell->text;
  }
  if ((cell->flags & CELL_NULL) != 0) return nullptr;
  return valueToText(cell, encoding);
}

int zorbel3ValueBytes(Mem* cell, uint8_t encoding) {
  if ((cell->flags & CELL_TEXT) != 0 && cell->encoding == encoding) return cell->byteCount;
  if ((cell->flags & CELL_BLOB) != 0) {
    // The zero tail is counted without being built: 3 stored bytes and a tail of 1000 give 1003.
    if ((cell->flags & CELL_ZERO_TAIL) != 0) return cell->byteCount + cell->value.zeroTail;
    return cell->byteCount;
  }
  if ((cell->flags & CELL_NULL) != 0) return 0;
  // The count is read after the conversion, which sets it: the integer 42 gives 2 in UTF-8 and 4
  // in UTF-16.
  return valueToText(cell, encoding) != nullptr ? cell->byteCount : 0;
}

int zorbel3ValueApplyAffinity(Mem* cell, char affinity, uint8_t encoding) {
  return applyAffinity(cell, affinity, encoding);
}

// Looks for key words anywhere in the type name, ignoring case. "int" wins over the rest and ends
// the scan, so "POINT" is INTEGER; "char", "clob" and "text" override what was found earlier;
// "blob" yields to text, and the real words replace only the NUMERIC default. A null or empty type
// stays NUMERIC.
char zorbel3AffinityType(const char* type, uint8_t* sizeEstimate) {
  constexpr auto word = [](const char(&text)[5]) {
    return (uint32_t{static_cast<uint8_t>(text[0])} << 24) |
           (uint32_t{static_cast<uint8_t>(text[1])} << 16) |
           (uint32_t{static_cast<uint8_t>(text[2])} << 8) | static_cast<uint8_t>(text[3]);
  };
  char affinity = AFFINITY_NUMERIC;
  const char* sizeAt = nullptr;  // where a "(n)" size may follow
  uint32_t rolling = 0;
  const char* at = type != nullptr ? type : "";
  while (*at != 0) {
    // Holds the last four letters as one integer; the shift pushes the oldest out, so each word
    // test is a single comparison.
    rolling = (rolling << 8) | zorbel3UpperToLower[static_cast<uint8_t>(*at)];
    at++;
    if (rolling == word("char")) {
      affinity = AFFINITY_TEXT;
      sizeAt = at;
    } else if (rolling == word("clob") || rolling == word("text")) {
      affinity = AFFINITY_TEXT;
    } else if (rolling == word("blob") &&
               (affinity == AFFINITY_NUMERIC || affinity == AFFINITY_REAL)) {
      affinity = AFFINITY_BLOB;
      if (*at == '(') sizeAt = at;
    } else if ((rolling == word("real") || rolling == word("floa") || rolling == word("doub")) &&
               affinity == AFFINITY_NUMERIC) {
      affinity = AFFINITY_REAL;
    } else if ((rolling & 0x00FFFFFF) == ((uint32_t{'i'} << 16) | (uint32_t{'n'} << 8) | 't')) {
      affinity = AFFINITY_INTEGER;
      break;
    }
  }
  if (sizeEstimate != nullptr) {
    uint8_t estimate = 1;
    if (affinity < AFFINITY_NUMERIC) {
      // Only "char", or "blob" directly followed by a parenthesis, records a size position, so
      // "TEXT(30)" gets 5 as plain "TEXT" does. "CHAR" without digits keeps the estimate of 1.
      if (sizeAt == nullptr) {
        estimate = 5;
      } else {
        while (*sizeAt != 0 && !zorbel3Isdigit(static_cast<uint8_t>(*sizeAt))) sizeAt++;
        if (*sizeAt != 0) {
          // The digits are read with saturation: any width from 1020 up gives
          // the largest estimate, however many digits it has.
          uint32_t declared = 0;
          for (; zorbel3Isdigit(static_cast<uint8_t>(*sizeAt)); sizeAt++) {
            if (declared < 1020) declared = declared * 10 + static_cast<uint32_t>(*sizeAt - '0');
          }
          // "VARCHAR(20)" gives 20 / 4 + 1 = 6. The test keeps the sum within a byte: 1019 gives
          // 254 + 1 = 255, and larger widths stay at 255.
          estimate = declared / 4 < 255 ? static_cast<uint8_t>(declared / 4 + 1) : 255;
        }
      }
    }
    *sizeEstimate = estimate;
  }
  return affinity;
}

// Picks the affinity for comparing two operands, where 0 means an operand has none. TEXT against
// INTEGER gives NUMERIC, and TEXT against TEXT gives BLOB, under which applyAffinity converts
// nothing. If only one side has an affinity, that one is used.
char zorbel3CompareAffinityLetters(char left, char right) {
  if (left != 0 && right != 0) {
    return (left >= AFFINITY_NUMERIC || right >= AFFINITY_NUMERIC) ? AFFINITY_NUMERIC
                                                                   : AFFINITY_BLOB;
  }
  if (left == 0 && right == 0) return AFFINITY_BLOB;
  return left != 0 ? left : right;
}
