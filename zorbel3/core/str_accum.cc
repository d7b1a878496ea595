// The string accumulator: a text that grows through the engine allocator up to
// a limit, or fills a fixed buffer and silently truncates.
#include <cstring>

#include "zorbel3/core/mem.h"
#include "zorbel3/core/printf.h"

namespace {

// Records an error: nothing more is appended from now on. With growth allowed
// the text is discarded at once, so that a failed result never escapes half
// built.
void setError(StrAccum* acc, uint8_t error) {
  acc->error = error;
  if (acc->maxSize > 0) zorbel3StrAccumReset(acc);
  acc->capacity = 0;
}

void enlargeAndAppend(StrAccum* acc, const char* bytes, int length) {
  length = zorbel3StrAccumEnlarge(acc, length);
  if (length > 0) {
    std::memcpy(acc->text + acc->len, bytes, static_cast<size_t>(length));
    acc->len += static_cast<uint32_t>(length);
  }
}

}  // namespace

void zorbel3StrAccumInit(StrAccum* acc, zorbel3* db, char* buffer, int capacity, int maxSize) {
  acc->db = db;
  acc->initialBuf = buffer;
  acc->text = buffer;
  acc->len = 0;
  acc->capacity = buffer != nullptr && capacity > 0 ? static_cast<uint32_t>(capacity) : 0;
  acc->maxSize = maxSize > 0 ? static_cast<uint32_t>(maxSize) : 0;
  acc->error = 0;
  acc->flags = 0;
}

int zorbel3StrAccumEnlarge(StrAccum* acc, int needed) {
  if (acc->error != 0 || needed <= 0) return 0;
  if (acc->maxSize == 0) {
    // Fixed buffer: keep what fits with room for the terminator.
    int fits = acc->capacity > acc->len ? static_cast<int>(acc->capacity - acc->len - 1) : 0;
    acc->error = kStrAccumTooBig;
    acc->capacity = 0;
    return fits < needed ? fits : needed;
  }
  // Doubling keeps appends amortised linear; it is skipped near the limit so
  // that a text just under maxSize can still be built.
  uint64_t newSize = static_cast<uint64_t>(acc->len) + static_cast<uint64_t>(needed) + 1;
  if (newSize + acc->len <= acc->maxSize) newSize += acc->len;
  if (newSize > acc->maxSize) {
    setError(acc, kStrAccumTooBig);
    return 0;
  }
  char* old = (acc->flags & kPrintfMalloced) != 0 ? acc->text : nullptr;
  char* grown;
  if (acc->db != nullptr) {
    grown = static_cast<char*>(zorbel3DbRealloc(acc->db, old, newSize));
  } else {
    grown = static_cast<char*>(zorbel3Realloc(old, newSize));
  }
  if (grown == nullptr) {
    setError(acc, kStrAccumNoMem);
    return 0;
  }
  if (old == nullptr && acc->len > 0) std::memcpy(grown, acc->text, acc->len);
  acc->text = grown;
  acc->flags |= kPrintfMalloced;
  // The allocator may give more than asked for; all of it is usable.
  const int usable =
      acc->db != nullptr ? zorbel3DbMallocSize(acc->db, grown) : zorbel3MallocSize(grown);
  acc->capacity = usable > 0 && static_cast<uint64_t>(usable) > newSize
                      ? static_cast<uint32_t>(usable)
                      : static_cast<uint32_t>(newSize);
  return needed;
}

void zorbel3StrAccumAppend(StrAccum* acc, const char* bytes, int length) {
  if (length <= 0 || bytes == nullptr) return;
  if (static_cast<uint64_t>(acc->len) + static_cast<uint64_t>(length) >= acc->capacity) {
    enlargeAndAppend(acc, bytes, length);
    return;
  }
  std::memcpy(acc->text + acc->len, bytes, static_cast<size_t>(length));
  acc->len += static_cast<uint32_t>(length);
}

void zorbel3StrAccumAppendAll(StrAccum* acc, const char* text) {
  if (text == nullptr) return;
  zorbel3StrAccumAppend(acc, text, static_cast<int>(std::strlen(text) & 0x3FFFFFFF));
}

void zorbel3AppendChar(StrAccum* acc, int count, char byte) {
  if (count <= 0) return;
  if (static_cast<uint64_t>(acc->len) + static_cast<uint64_t>(count) >= acc->capacity) {
    count = zorbel3StrAccumEnlarge(acc, count);
    if (count <= 0) return;
  }
  std::memset(acc->text + acc->len, static_cast<unsigned char>(byte), static_cast<size_t>(count));
  acc->len += static_cast<uint32_t>(count);
}

char* zorbel3StrAccumFinish(StrAccum* acc) {
  if (acc->text == nullptr) return nullptr;
  acc->text[acc->len] = 0;
  if (acc->maxSize > 0 && (acc->flags & kPrintfMalloced) == 0) {
    // Still in the caller's (stack) buffer: hand out a heap copy of exactly
    // the text's size.
    auto* copy = static_cast<char*>(zorbel3DbMallocRaw(acc->db, acc->len + 1ULL));
    if (copy == nullptr) {
      acc->error = kStrAccumNoMem;
      acc->capacity = 0;
      acc->text = nullptr;
      acc->len = 0;
      return nullptr;
    }
    std::memcpy(copy, acc->text, acc->len + 1ULL);
    acc->text = copy;
  }
  // The heap text now belongs to the caller: a later reset must not free it.
  acc->flags &= static_cast<uint8_t>(~kPrintfMalloced);
  return acc->text;
}

void zorbel3StrAccumReset(StrAccum* acc) {
  if ((acc->flags & kPrintfMalloced) != 0) {
    zorbel3DbFree(acc->db, acc->text);
    acc->flags &= static_cast<uint8_t>(~kPrintfMalloced);
  }
  acc->text = nullptr;
  acc->len = 0;
  acc->capacity = 0;
}
