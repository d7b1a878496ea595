// The public case-insensitive comparisons over the case-folding table.
#include "zorbel3/core/ctype.h"

#include "zorbel3/zorbel3.h"

// Both comparisons walk two strings through the folding table and return the first byte
// difference; null sorts before any string and equals null.
extern "C" int zorbel3_stricmp(const char* left, const char* right) {
  if (left == nullptr) return right ? -1 : 0;
  if (right == nullptr) return 1;
  const auto* a = reinterpret_cast<const unsigned char*>(left);
  const auto* b = reinterpret_cast<const unsigned char*>(right);
  for (;;) {
    int diff = zorbel3UpperToLower[*a] - zorbel3UpperToLower[*b];
    // At diff 0 a zero in a means b ended too; "ab" against "A" gives 98 - 0 = 98.
    if (diff != 0 || *a == 0) return diff;
    a++;
    b++;
  }
}

extern "C" int zorbel3_strnicmp(const char* left, const char* right, int count) {
  if (left == nullptr) return right ? -1 : 0;
  if (right == nullptr) return 1;
  const auto* a = reinterpret_cast<const unsigned char*>(left);
  const auto* b = reinterpret_cast<const unsigned char*>(right);
  for (; count > 0; count--, a++, b++) {
    int diff = zorbel3UpperToLower[*a] - zorbel3UpperToLower[*b];
    if (diff != 0 || *a == 0) return diff;
  }
  // Count bytes matched, or count was zero or negative.
  return 0;
}
