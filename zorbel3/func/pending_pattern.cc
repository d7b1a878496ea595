// Stand-ins for the public pattern matchers until the LIKE and GLOB matcher
// of the built-in functions exists.
#include "zorbel3/zorbel3.h"

// TODO: the LIKE and GLOB pattern matcher. Until then nothing matches: a
// non-zero result is "no match", the answer that promises nothing.
extern "C" int zorbel3_strglob(const char* /*pattern*/, const char* /*text*/) { return 1; }
extern "C" int zorbel3_strlike(const char* /*pattern*/, const char* /*text*/,
                               unsigned int /*escape*/) {
  return 1;
}
