// The collating sequence record (`CollSeq`), one per collation name and text
// encoding. The function and collation registry (api/func.h) creates and owns
// these records, registers the built-in BINARY, NOCASE and RTRIM sequences
// and resolves names; the value and record code only compares with them, and
// a null sequence means BINARY there.
#pragma once

#include <cstdint>

// One collating sequence for one text encoding.
struct CollSeq {
  // Compares two strings in `encoding`: negative, 0 or positive.
  using Compare = int (*)(void* userData, int length1, const void* bytes1, int length2,
                          const void* bytes2);

  char* name;        // the collation's name (the group's allocation holds it)
  uint8_t encoding;  // ZORBEL_UTF8, ZORBEL_UTF16LE or ZORBEL_UTF16BE (plus 0x08 if aligned)
  void* userData;    // first argument of `compare`
  Compare compare;   // null while the slot has no implementation
  void (*destructor)(void* userData);  // releases `userData`, or null
};

// The bit added to a stored encoding registered as ZORBEL_UTF16_ALIGNED.
inline constexpr uint8_t kCollAlignedBit = 0x08;
