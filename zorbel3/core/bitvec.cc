// Bitvec: the sparse bit vector of page numbers.
//
// Each node is 512 bytes: size, count, divisor and a 496-byte area that is a
// bitmap (size <= 3968), an open-addressing hash of values (a larger leaf), or
// 62 pointers to sub-vectors of `divisor` values each. A hash leaf that fills
// up (62 entries, or 123 while no insert probed) is split into sub-vectors.
// A split that runs out of memory is undone, so a failed set loses nothing.
#include "zorbel3/core/bitvec.h"

#include <cstring>

#include "zorbel3/core/mem.h"

namespace {

constexpr int kUsableBytes = kBitvecScratchBytes;             // 496
constexpr uint32_t kBitmapBits = kUsableBytes * 8;            // 3968
constexpr uint32_t kHashSlots = kUsableBytes / 4;             // 124
constexpr uint32_t kHashLimit = kHashSlots / 2;               // 62
constexpr uint32_t kSubCount = kUsableBytes / sizeof(void*);  // 62

uint32_t hashSlot(uint32_t zeroBased) { return zeroBased % kHashSlots; }

}  // namespace

namespace zorbel {

struct Bitvec {
  uint32_t size;     // values 1..size
  uint32_t count;    // entries of the hash (hash leaves only)
  uint32_t divisor;  // values per sub-vector; 0 for a leaf
  uint32_t unused;
  union {
    uint8_t bitmap[kUsableBytes];
    uint32_t hash[kHashSlots];
    Bitvec* sub[kSubCount];
  } u;
};

static_assert(sizeof(Bitvec) == 512, "a bit-vector node is 512 bytes");
static_assert(kSubCount == 62 && kHashSlots == 124 && kBitmapBits == 3968);

}  // namespace zorbel

using zorbel::Bitvec;

zorbel::Bitvec* zorbel3BitvecCreate(uint32_t size) {
  auto* vector = static_cast<Bitvec*>(zorbel3MallocZero(sizeof(Bitvec)));
  if (vector != nullptr) vector->size = size;
  return vector;
}

void zorbel3BitvecDestroy(zorbel::Bitvec* vector) {
  if (vector == nullptr) return;
  if (vector->divisor != 0) {
    for (Bitvec* sub : vector->u.sub) zorbel3BitvecDestroy(sub);
  }
  zorbel3_free(vector);
}

uint32_t zorbel3BitvecSize(const zorbel::Bitvec* vector) { return vector->size; }

int zorbel3BitvecSet(zorbel::Bitvec* vector, uint32_t i) {
  if (i == 0 || i > vector->size) return ZORBEL_ERROR;
  uint32_t index = i - 1;
  while (vector->size > kBitmapBits && vector->divisor != 0) {
    uint32_t bin = index / vector->divisor;
    index %= vector->divisor;
    if (vector->u.sub[bin] == nullptr) {
      vector->u.sub[bin] = zorbel3BitvecCreate(vector->divisor);
      if (vector->u.sub[bin] == nullptr) return ZORBEL_NOMEM;
    }
    vector = vector->u.sub[bin];
  }
  if (vector->size <= kBitmapBits) {
    vector->u.bitmap[index / 8] |= static_cast<uint8_t>(1u << (index & 7));
    return ZORBEL_OK;
  }
  uint32_t slot = hashSlot(index);
  uint32_t value = index + 1;
  bool mustSplit;
  if (vector->u.hash[slot] == 0) {
    // No collision: the hash may fill to all but one slot.
    mustSplit = vector->count >= kHashSlots - 1;
  } else {
    do {
      if (vector->u.hash[slot] == value) return ZORBEL_OK;
      slot = (slot + 1) % kHashSlots;
    } while (vector->u.hash[slot] != 0);
    mustSplit = vector->count >= kHashLimit;
  }
  if (!mustSplit) {
    vector->count++;
    vector->u.hash[slot] = value;
    return ZORBEL_OK;
  }

  // Split the hash into sub-vectors and set every value again.
  auto* old = static_cast<uint32_t*>(zorbel3Malloc(kUsableBytes));
  if (old == nullptr) return ZORBEL_NOMEM;
  std::memcpy(old, vector->u.hash, kUsableBytes);
  std::memset(&vector->u, 0, kUsableBytes);
  // In 64 bits: a size near 2^32 must not wrap.
  vector->divisor = static_cast<uint32_t>((uint64_t{vector->size} + kSubCount - 1) / kSubCount);
  int rc = zorbel3BitvecSet(vector, value);
  for (uint32_t j = 0; j < kHashSlots && rc == ZORBEL_OK; j++) {
    if (old[j] != 0) rc = zorbel3BitvecSet(vector, old[j]);
  }
  if (rc != ZORBEL_OK) {
    // Undo the split: the vector goes back to the hash it was.
    for (Bitvec* sub : vector->u.sub) zorbel3BitvecDestroy(sub);
    vector->divisor = 0;
    std::memcpy(vector->u.hash, old, kUsableBytes);
  }
  zorbel3_free(old);
  return rc;
}

void zorbel3BitvecClear(zorbel::Bitvec* vector, uint32_t i, void* scratch) {
  if (vector == nullptr || i == 0 || i > vector->size) return;
  uint32_t index = i - 1;
  while (vector->divisor != 0) {
    uint32_t bin = index / vector->divisor;
    index %= vector->divisor;
    vector = vector->u.sub[bin];
    if (vector == nullptr) return;
  }
  if (vector->size <= kBitmapBits) {
    vector->u.bitmap[index / 8] &= static_cast<uint8_t>(~(1u << (index & 7)));
    return;
  }
  auto* old = static_cast<uint32_t*>(scratch);
  std::memcpy(old, vector->u.hash, kUsableBytes);
  std::memset(vector->u.hash, 0, kUsableBytes);
  vector->count = 0;
  for (uint32_t j = 0; j < kHashSlots; j++) {
    if (old[j] == 0 || old[j] == index + 1) continue;
    uint32_t slot = hashSlot(old[j] - 1);
    vector->count++;
    while (vector->u.hash[slot] != 0) slot = (slot + 1) % kHashSlots;
    vector->u.hash[slot] = old[j];
  }
}

int zorbel3BitvecTestNotNull(const zorbel::Bitvec* vector, uint32_t i) {
  if (i == 0 || i > vector->size) return 0;
  uint32_t index = i - 1;
  while (vector->divisor != 0) {
    uint32_t bin = index / vector->divisor;
    index %= vector->divisor;
    vector = vector->u.sub[bin];
    if (vector == nullptr) return 0;
  }
  if (vector->size <= kBitmapBits) return (vector->u.bitmap[index / 8] >> (index & 7)) & 1;
  uint32_t slot = hashSlot(index);
  while (vector->u.hash[slot] != 0) {
    if (vector->u.hash[slot] == index + 1) return 1;
    slot = (slot + 1) % kHashSlots;
  }
  return 0;
}

int zorbel3BitvecTest(const zorbel::Bitvec* vector, uint32_t i) {
  return vector != nullptr ? zorbel3BitvecTestNotNull(vector, i) : 0;
}

int zorbel3BitvecBuiltinTest(int size, const int* ops) {
  if (size <= 0 || ops == nullptr) return -1;
  Bitvec* vector = zorbel3BitvecCreate(static_cast<uint32_t>(size));
  auto* bitmap = static_cast<uint8_t*>(zorbel3MallocZero(static_cast<uint64_t>(size) / 8 + 2));
  void* scratch = zorbel3Malloc(kBitvecScratchBytes);
  int result = 0;
  if (vector == nullptr || bitmap == nullptr || scratch == nullptr) result = -1;
  for (int pc = 0; result == 0 && ops[pc] != 0;) {
    int op = ops[pc];
    if (op < 1 || op > 4) {
      result = -1;
      break;
    }
    bool random = op >= 3;
    bool set = op == 1 || op == 3;
    int count = ops[pc + 1];
    uint32_t x = static_cast<uint32_t>(ops[pc + 2]);
    uint32_t y = random ? 0 : static_cast<uint32_t>(ops[pc + 3]);
    pc += random ? 3 : 4;
    for (int k = 0; k < count; k++) {
      if (random) x = x * 1103515245u + 12345u;
      uint32_t value =
          (random ? (x >> 8) : x + static_cast<uint32_t>(k) * y) % static_cast<uint32_t>(size) + 1;
      if (set) {
        bitmap[value / 8] |= static_cast<uint8_t>(1u << (value & 7));
        if (zorbel3BitvecSet(vector, value) != ZORBEL_OK) {
          result = -1;
          break;
        }
      } else {
        bitmap[value / 8] &= static_cast<uint8_t>(~(1u << (value & 7)));
        zorbel3BitvecClear(vector, value, scratch);
      }
    }
  }
  for (int value = 1; result == 0 && value <= size + 1; value++) {
    int expected = value <= size ? (bitmap[value / 8] >> (value & 7)) & 1 : 0;
    if (zorbel3BitvecTest(vector, static_cast<uint32_t>(value)) != expected) result = value;
  }
  zorbel3_free(scratch);
  zorbel3_free(bitmap);
  zorbel3BitvecDestroy(vector);
  return result;
}
