// Writing to the shell's output streams without per-call formatting.
//
// Result rows are written piece by piece (a value, a separator, a quote), a
// million rows make tens of millions of pieces, and the shell is
// single-threaded: so the pieces go through the stream's buffer with the
// unlocked stdio calls, and printf-style formatting is kept for the few places
// that format numbers.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string_view>

inline void shell_write(FILE* out, const void* data, size_t bytes) {
  if (bytes > 0) static_cast<void>(fwrite_unlocked(data, 1, bytes, out));
}

inline void shell_write(FILE* out, std::string_view text) {
  shell_write(out, text.data(), text.size());
}

inline void shell_putc(FILE* out, char c) { static_cast<void>(putc_unlocked(c, out)); }

// Writes `count` blanks.
inline void shell_pad(FILE* out, size_t count) {
  static constexpr char kBlanks[] =
      "                                                                ";
  constexpr size_t kChunk = sizeof(kBlanks) - 1;
  while (count > 0) {
    size_t n = count < kChunk ? count : kChunk;
    shell_write(out, kBlanks, n);
    count -= n;
  }
}
