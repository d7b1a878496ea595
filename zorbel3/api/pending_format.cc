// Stand-in for the formatting engine until it lands.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "zorbel3/zorbel3.h"

// TODO: replace with the engine's own formatter.
extern "C" char* zorbel3_vsnprintf(int size, char* buffer, const char* format, va_list args) {
  // A size of zero or less leaves the buffer untouched, without even a terminator. The test must
  // come before the cast, which would turn -1 into a huge size_t.
  if (size <= 0) return buffer;
  std::vsnprintf(buffer, static_cast<size_t>(size), format, args);  // lint: allow stand-in
  return buffer;
}
extern "C" char* zorbel3_snprintf(int size, char* buffer, const char* format, ...) {
  va_list args;
  va_start(args, format);
  zorbel3_vsnprintf(size, buffer, format, args);
  va_end(args);
  return buffer;
}
extern "C" char* zorbel3_vmprintf(const char* format, va_list args) {
  va_list copy;
  // Measuring consumes the list it reads, so it runs on a copy and args is still unread for the
  // pass that writes the text.
  va_copy(copy, args);
  int length = std::vsnprintf(nullptr, 0, format, copy);  // lint: allow stand-in
  va_end(copy);
  if (length < 0) return nullptr;
  // The measured length leaves out the terminator: "ab" gives 2 and needs 3 bytes.
  char* text = static_cast<char*>(std::malloc(static_cast<size_t>(length) + 1));
  if (text != nullptr) std::vsnprintf(text, static_cast<size_t>(length) + 1, format, args);
  return text;
}
extern "C" char* zorbel3_mprintf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  char* text = zorbel3_vmprintf(format, args);
  va_end(args);
  return text;
}
