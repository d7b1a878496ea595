// The scalar functions on text: trim/ltrim/rtrim, length, instr, substr,
// upper, lower, replace, unicode, char and printf.
//
// Text is taken in UTF-8. Positions and lengths count characters where the
// function is about characters (length, instr, substr, trim's set): a lead
// byte and the continuation bytes after it are one character, a stray
// continuation byte is a character of its own, and no scan ever goes past the
// text's terminator or its byte count, so malformed text is safe to measure.
#include <cstring>

#include "zorbel3/core/core.h"
#include "zorbel3/func/func_int.h"

namespace {

// Advances past one character of NUL-terminated text.
// Requires: not at the terminator.
inline void skipUtf8(const unsigned char** cursor) {
  const unsigned char* p = *cursor;
  if (*p++ >= 0xC0) {
    while ((*p & 0xC0) == 0x80) p++;
  }
  *cursor = p;
}

// Advances past one character of the bytes up to `end`.
// Requires: *cursor < end.
inline void skipUtf8Limited(const unsigned char** cursor, const unsigned char* end) {
  const unsigned char* p = *cursor;
  if (*p++ >= 0xC0) {
    while (p < end && (*p & 0xC0) == 0x80) p++;
  }
  *cursor = p;
}

}  // namespace

namespace zorbel::func {

void lengthFunc(zorbel3_context* context, int /*argc*/, zorbel3_value** argv) {
  switch (zorbel3_value_type(argv[0])) {
    case ZORBEL_BLOB:
    case ZORBEL_INTEGER:
    case ZORBEL_FLOAT: {
      int bytes = zorbel3_value_bytes(argv[0]);
      if (funcConversionFailed(context)) return;
      zorbel3_result_int(context, bytes);
      break;
    }
    case ZORBEL_TEXT: {
      const unsigned char* text = zorbel3_value_text(argv[0]);
      if (text == nullptr) {
        funcTextFailed(context, argv[0]);
        return;
      }
      int characters = 0;
      while (*text != 0) {
        skipUtf8(&text);
        characters++;
      }
      zorbel3_result_int(context, characters);
      break;
    }
    default:
      zorbel3_result_null(context);
      break;
  }
}

void instrFunc(zorbel3_context* context, int /*argc*/, zorbel3_value** argv) {
  int haystackType = zorbel3_value_type(argv[0]);
  int needleType = zorbel3_value_type(argv[1]);
  if (haystackType == ZORBEL_NULL || needleType == ZORBEL_NULL) return;
  const bool bytes = haystackType == ZORBEL_BLOB && needleType == ZORBEL_BLOB;
  const unsigned char* haystack;
  const unsigned char* needle;
  if (bytes) {
    haystack = static_cast<const unsigned char*>(zorbel3_value_blob(argv[0]));
    needle = static_cast<const unsigned char*>(zorbel3_value_blob(argv[1]));
  } else {
    haystack = zorbel3_value_text(argv[0]);
    needle = zorbel3_value_text(argv[1]);
  }
  int haystackBytes = zorbel3_value_bytes(argv[0]);
  int needleBytes = zorbel3_value_bytes(argv[1]);
  if (funcConversionFailed(context)) return;
  if (needleBytes == 0) {
    zorbel3_result_int(context, 1);
    return;
  }
  // An empty blob has no bytes to point at; anything else missing is memory.
  if (needle == nullptr || (haystack == nullptr && haystackBytes > 0)) {
    zorbel3_result_error_nomem(context);
    return;
  }
  const unsigned char* end = haystack + haystackBytes;
  int position = 1;
  while (end - haystack >= needleBytes) {
    if (std::memcmp(haystack, needle, static_cast<size_t>(needleBytes)) == 0) {
      zorbel3_result_int(context, position);
      return;
    }
    if (bytes) {
      haystack++;
    } else {
      skipUtf8Limited(&haystack, end);
    }
    position++;
  }
  zorbel3_result_int(context, 0);
}

// substr(X, P [, L]): P is 1-based; a negative P counts from the end; a
// negative L takes the characters before P. The arithmetic is done in 64 bits
// so that extreme positions and lengths cannot overflow.
void substrFunc(zorbel3_context* context, int argc, zorbel3_value** argv) {
  if (zorbel3_value_type(argv[1]) == ZORBEL_NULL) return;
  if (argc == 3 && zorbel3_value_type(argv[2]) == ZORBEL_NULL) return;
  const bool isBlob = zorbel3_value_type(argv[0]) == ZORBEL_BLOB;
  const unsigned char* bytes;
  int64_t length = 0;  // bytes for a blob, characters (when needed) for text
  if (isBlob) {
    bytes = static_cast<const unsigned char*>(zorbel3_value_blob(argv[0]));
    length = zorbel3_value_bytes(argv[0]);
    if (funcConversionFailed(context)) return;
  } else {
    bytes = zorbel3_value_text(argv[0]);
    if (bytes == nullptr) {
      funcTextFailed(context, argv[0]);
      return;
    }
  }
  int64_t start = zorbel3_value_int(argv[1]);
  int64_t count = argc == 3 ? zorbel3_value_int(argv[2]) : funcLengthLimit(context);
  bool backwards = false;
  if (count < 0) {
    count = -count;
    backwards = true;
  }
  if (start < 0) {
    if (!isBlob) {
      for (const unsigned char* p = bytes; *p != 0; length++) skipUtf8(&p);
    }
    start += length;
    if (start < 0) {
      count += start;
      start = 0;
      if (count < 0) count = 0;
    }
  } else if (start > 0) {
    start--;
  } else if (count > 0) {
    count--;  // position 0 is one before the first character
  }
  if (backwards) {
    start -= count;
    if (start < 0) {
      count += start;
      start = 0;
    }
  }
  if (isBlob) {
    if (start + count > length) count = length - start > 0 ? length - start : 0;
    if (count == 0) {
      zorbel3_result_blob(context, "", 0, ZORBEL_STATIC);
      return;
    }
    zorbel3_result_blob64(context, bytes + start, static_cast<zorbel3_uint64>(count),
                          ZORBEL_TRANSIENT);
    return;
  }
  const unsigned char* from = bytes;
  while (*from != 0 && start > 0) {
    skipUtf8(&from);
    start--;
  }
  const unsigned char* to = from;
  while (*to != 0 && count > 0) {
    skipUtf8(&to);
    count--;
  }
  zorbel3_result_text64(context, reinterpret_cast<const char*>(from),
                        static_cast<zorbel3_uint64>(to - from), ZORBEL_TRANSIENT, ZORBEL_UTF8);
}

// trim(X [, Y]): the user data selects the sides. Y's characters are tried in
// their order at each end until none of them matches there.
void trimFunc(zorbel3_context* context, int argc, zorbel3_value** argv) {
  if (zorbel3_value_type(argv[0]) == ZORBEL_NULL) return;
  const unsigned char* text = zorbel3_value_text(argv[0]);
  if (text == nullptr) {
    funcTextFailed(context, argv[0]);
    return;
  }
  int64_t textBytes = zorbel3_value_bytes(argv[0]);
  static const unsigned char kBlank[] = " ";
  const unsigned char* set = kBlank;
  int64_t setBytes = 1;
  if (argc == 2) {
    set = zorbel3_value_text(argv[1]);
    if (set == nullptr) {
      funcTextFailed(context, argv[1]);
      return;
    }
    setBytes = zorbel3_value_bytes(argv[1]);
  }

  if (setBytes > 0) {
    // The set's characters: where each starts and how many bytes it has.
    int64_t setChars = 0;
    for (const unsigned char* p = set; p < set + setBytes; setChars++) {
      skipUtf8Limited(&p, set + setBytes);
    }
    const int64_t arrayBytes = setChars * static_cast<int64_t>(sizeof(unsigned char*) + 1);
    auto* starts = static_cast<const unsigned char**>(funcContextMalloc(context, arrayBytes));
    if (starts == nullptr) return;
    auto* lengths = reinterpret_cast<unsigned char*>(starts + setChars);
    const unsigned char* p = set;
    for (int64_t i = 0; i < setChars; i++) {
      starts[i] = p;
      skipUtf8Limited(&p, set + setBytes);
      // A character is at most a lead byte and its continuation bytes; a
      // pathological run longer than a byte can count is cut there.
      int64_t bytes = p - starts[i];
      lengths[i] = static_cast<unsigned char>(bytes > 255 ? 255 : bytes);
    }
    const uint8_t sides = *static_cast<const uint8_t*>(zorbel3_user_data(context));
    if ((sides & kTrimLeft) != 0) {
      while (textBytes > 0) {
        int64_t i = 0;
        for (; i < setChars; i++) {
          int64_t n = lengths[i];
          if (n <= textBytes && std::memcmp(text, starts[i], static_cast<size_t>(n)) == 0) break;
        }
        if (i >= setChars) break;
        text += lengths[i];
        textBytes -= lengths[i];
      }
    }
    if ((sides & kTrimRight) != 0) {
      while (textBytes > 0) {
        int64_t i = 0;
        for (; i < setChars; i++) {
          int64_t n = lengths[i];
          if (n <= textBytes &&
              std::memcmp(text + textBytes - n, starts[i], static_cast<size_t>(n)) == 0) {
            break;
          }
        }
        if (i >= setChars) break;
        textBytes -= lengths[i];
      }
    }
    zorbel3DbFree(funcDb(context), starts);
  }
  zorbel3_result_text64(context, reinterpret_cast<const char*>(text),
                        static_cast<zorbel3_uint64>(textBytes), ZORBEL_TRANSIENT, ZORBEL_UTF8);
}

// upper() and lower() change ASCII letters only; every other byte is copied.
void upperFunc(zorbel3_context* context, int /*argc*/, zorbel3_value** argv) {
  const unsigned char* text = zorbel3_value_text(argv[0]);
  if (text == nullptr) {
    funcTextFailed(context, argv[0]);
    return;
  }
  int64_t bytes = zorbel3_value_bytes(argv[0]);
  auto* out = static_cast<unsigned char*>(funcContextMalloc(context, bytes + 1));
  if (out == nullptr) return;
  for (int64_t i = 0; i < bytes; i++) out[i] = zorbel3Toupper(text[i]);
  out[bytes] = 0;
  funcResultOwnedText(context, reinterpret_cast<char*>(out), bytes);
}

void lowerFunc(zorbel3_context* context, int /*argc*/, zorbel3_value** argv) {
  const unsigned char* text = zorbel3_value_text(argv[0]);
  if (text == nullptr) {
    funcTextFailed(context, argv[0]);
    return;
  }
  int64_t bytes = zorbel3_value_bytes(argv[0]);
  auto* out = static_cast<unsigned char*>(funcContextMalloc(context, bytes + 1));
  if (out == nullptr) return;
  for (int64_t i = 0; i < bytes; i++) out[i] = zorbel3Tolower(text[i]);
  out[bytes] = 0;
  funcResultOwnedText(context, reinterpret_cast<char*>(out), bytes);
}

// replace(X, Y, Z): every non-overlapping Y in X, left to right, becomes Z.
void replaceFunc(zorbel3_context* context, int /*argc*/, zorbel3_value** argv) {
  const unsigned char* text = zorbel3_value_text(argv[0]);
  if (text == nullptr) {
    funcTextFailed(context, argv[0]);
    return;
  }
  int64_t textBytes = zorbel3_value_bytes(argv[0]);
  const unsigned char* pattern = zorbel3_value_text(argv[1]);
  if (pattern == nullptr) {
    funcTextFailed(context, argv[1]);
    return;
  }
  const unsigned char* replacement = zorbel3_value_text(argv[2]);
  if (replacement == nullptr) {
    funcTextFailed(context, argv[2]);
    return;
  }
  int64_t patternBytes = zorbel3_value_bytes(argv[1]);
  if (patternBytes == 0) {
    zorbel3_result_value(context, argv[0]);
    return;
  }
  int64_t replacementBytes = zorbel3_value_bytes(argv[2]);
  const int64_t limit = funcLengthLimit(context);
  zorbel3* db = funcDb(context);

  // The output's size starts at len(X) + 1 and grows by len(Z) - len(Y) per
  // replacement; the buffer grows geometrically so that many replacements
  // stay linear.
  int64_t outSize = textBytes + 1;
  int64_t capacity = outSize;
  auto* out = static_cast<unsigned char*>(funcContextMalloc(context, capacity));
  if (out == nullptr) return;
  int64_t written = 0;
  int64_t i = 0;
  for (; i <= textBytes - patternBytes; i++) {
    if (text[i] != pattern[0] ||
        std::memcmp(&text[i], pattern, static_cast<size_t>(patternBytes)) != 0) {
      out[written++] = text[i];
      continue;
    }
    if (replacementBytes > patternBytes) {
      outSize += replacementBytes - patternBytes;
      if (outSize - 1 > limit) {
        zorbel3DbFree(db, out);
        zorbel3_result_error_toobig(context);
        return;
      }
      if (outSize > capacity) {
        int64_t grown = capacity * 2 > outSize ? capacity * 2 : outSize;
        if (grown > limit + 1) grown = limit + 1;
        auto* larger =
            static_cast<unsigned char*>(zorbel3DbRealloc(db, out, static_cast<uint64_t>(grown)));
        if (larger == nullptr) {
          zorbel3DbFree(db, out);
          zorbel3_result_error_nomem(context);
          return;
        }
        out = larger;
        capacity = grown;
      }
    }
    std::memcpy(&out[written], replacement, static_cast<size_t>(replacementBytes));
    written += replacementBytes;
    i += patternBytes - 1;
  }
  std::memcpy(&out[written], &text[i], static_cast<size_t>(textBytes - i));
  written += textBytes - i;
  out[written] = 0;
  funcResultOwnedText(context, reinterpret_cast<char*>(out), written);
}

void unicodeFunc(zorbel3_context* context, int /*argc*/, zorbel3_value** argv) {
  const unsigned char* text = zorbel3_value_text(argv[0]);
  if (text == nullptr) {
    funcTextFailed(context, argv[0]);
    return;
  }
  if (*text == 0) return;
  zorbel3_result_int64(context, zorbel3Utf8Read(&text));
}

// char(X1, ..., XN): each integer as a UTF-8 character; values outside
// 0 .. 0x10FFFF become U+FFFD.
void charFunc(zorbel3_context* context, int argc, zorbel3_value** argv) {
  auto* out = static_cast<unsigned char*>(funcContextMalloc(context, int64_t{argc} * 4 + 1));
  if (out == nullptr) return;
  unsigned char* p = out;
  for (int i = 0; i < argc; i++) {
    int64_t x = zorbel3_value_int64(argv[i]);
    uint32_t c = x < 0 || x > 0x10FFFF ? 0xFFFD : static_cast<uint32_t>(x);
    if (c < 0x80) {
      *p++ = static_cast<unsigned char>(c);
    } else if (c < 0x800) {
      *p++ = static_cast<unsigned char>(0xC0 + (c >> 6));
      *p++ = static_cast<unsigned char>(0x80 + (c & 0x3F));
    } else if (c < 0x10000) {
      *p++ = static_cast<unsigned char>(0xE0 + (c >> 12));
      *p++ = static_cast<unsigned char>(0x80 + ((c >> 6) & 0x3F));
      *p++ = static_cast<unsigned char>(0x80 + (c & 0x3F));
    } else {
      *p++ = static_cast<unsigned char>(0xF0 + (c >> 18));
      *p++ = static_cast<unsigned char>(0x80 + ((c >> 12) & 0x3F));
      *p++ = static_cast<unsigned char>(0x80 + ((c >> 6) & 0x3F));
      *p++ = static_cast<unsigned char>(0x80 + (c & 0x3F));
    }
  }
  *p = 0;
  funcResultOwnedText(context, reinterpret_cast<char*>(out), p - out);
}

// printf(F, ...): the formatting engine with the SQL values as its arguments.
void printfFunc(zorbel3_context* context, int argc, zorbel3_value** argv) {
  if (argc < 1) return;
  const auto* format = reinterpret_cast<const char*>(zorbel3_value_text(argv[0]));
  if (format == nullptr) {
    funcTextFailed(context, argv[0]);
    return;
  }
  zorbel3* db = funcDb(context);
  PrintfArguments arguments{argc - 1, 0, argv + 1};
  StrAccum accumulator;
  zorbel3StrAccumInit(&accumulator, db, nullptr, 0, static_cast<int>(funcLengthLimit(context)));
  accumulator.flags = kPrintfSqlFunc;
  zorbel3XPrintf(&accumulator, zorbel::RuntimeFormat{format}, &arguments);
  uint32_t length = accumulator.len;
  char* text = zorbel3StrAccumFinish(&accumulator);
  if (funcDb(context)->oomRaised != 0) {
    // An argument's text could not be made: the output would miss it.
    zorbel3DbFree(db, text);
    zorbel3_result_error_nomem(context);
  } else if (accumulator.error == kStrAccumTooBig) {
    zorbel3DbFree(db, text);
    zorbel3_result_error_toobig(context);
  } else if (accumulator.error == kStrAccumNoMem) {
    zorbel3DbFree(db, text);
    zorbel3_result_error_nomem(context);
  } else if (text == nullptr) {
    zorbel3_result_text(context, "", 0, ZORBEL_STATIC);
  } else {
    funcResultOwnedText(context, text, length);
  }
}

}  // namespace zorbel::func
