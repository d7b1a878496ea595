// The library's version, source identifier, thread safety and compile options.
#include <cstring>

#include "zorbel3/core/core.h"
#include "zorbel3/zorbel3.h"

namespace {

#define ZORBEL_STRINGIFY2(x) #x
// The extra level lets the argument expand before # quotes it, so __clang_major__ gives "16"
// rather than its own name.
#define ZORBEL_STRINGIFY(x) ZORBEL_STRINGIFY2(x)

// The compiler that built this file, named as "gcc-12.2.0" or "clang-16.0.6".
#if defined(__clang__)
#define ZORBEL_COMPILER                                            \
  "clang-" ZORBEL_STRINGIFY(__clang_major__) "." ZORBEL_STRINGIFY( \
      __clang_minor__) "." ZORBEL_STRINGIFY(__clang_patchlevel__)
#elif defined(__GNUC__)
#define ZORBEL_COMPILER "gcc-" __VERSION__
#else
#define ZORBEL_COMPILER "unknown"
#endif

// The options the library was built with, as PRAGMA compile_options lists them.
constexpr const char* kCompileOptions[] = {
    "COMPILER=" ZORBEL_COMPILER,
    "SYSTEM_MALLOC",
    "THREADSAFE=1",
};
constexpr int kCompileOptionCount = sizeof(kCompileOptions) / sizeof(kCompileOptions[0]);
// Adding or removing an option stops the build until this count is updated too.
static_assert(kCompileOptionCount == 3);

constexpr char kOptionPrefix[] = "ZORBEL_";
constexpr int kOptionPrefixBytes = sizeof(kOptionPrefix) - 1;

}  // namespace

extern "C" const char* zorbel3_libversion(void) { return ZORBEL_VERSION; }

extern "C" int zorbel3_libversion_number(void) { return ZORBEL_VERSION_NUMBER; }

extern "C" const char* zorbel3_sourceid(void) { return ZORBEL_SOURCE_ID; }

// Must agree with the THREADSAFE=1 entry in kCompileOptions.
extern "C" int zorbel3_threadsafe(void) { return 1; }

extern "C" int zorbel3_compileoption_used(const char* name) {
  if (name == nullptr) return 0;
  // The prefix is optional and matches in either case, so ZORBEL_THREADSAFE and threadsafe ask the
  // same question.
  if (zorbel3_strnicmp(name, kOptionPrefix, kOptionPrefixBytes) == 0) name += kOptionPrefixBytes;
  int nameBytes = static_cast<int>(std::strlen(name));
  for (const char* option : kCompileOptions) {
    // A match must end where the option's word ends: "THREADSAFE" is followed by "=" and matches,
    // "THREAD" is followed by "S" and does not. The comparison runs first, which keeps the index
    // within the option's string.
    if (zorbel3_strnicmp(name, option, nameBytes) == 0 &&
        !zorbel3IsIdChar(static_cast<unsigned char>(option[nameBytes]))) {
      return 1;
    }
  }
  return 0;
}

extern "C" const char* zorbel3_compileoption_get(int n) {
  // Null past the end lets a caller count up from 0 until it gets null.
  return n >= 0 && n < kCompileOptionCount ? kCompileOptions[n] : nullptr;
}
