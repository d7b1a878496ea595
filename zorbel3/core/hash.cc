// The case-insensitive string-keyed hash table.
#include "zorbel3/core/hash.h"

#include <cstring>

#include "zorbel3/core/assert.h"
#include "zorbel3/core/ctype.h"
#include "zorbel3/core/mem.h"
#include "zorbel3/zorbel3.h"

namespace {

// Folds ASCII case into the hash so that keys equal under zorbel3_stricmp land
// in the same bucket. The multiplier is the 32-bit golden-ratio constant, which
// spreads short keys well without a final mixing step.
uint32_t hashKey(const char* key) {
  uint32_t h = 0;
  for (const auto* p = reinterpret_cast<const unsigned char*>(key); *p != 0; p++) {
    h = (h + zorbel3UpperToLower[*p]) * 0x9E3779B1U;
  }
  return h;
}

// Links `elem` into the list: in front of its bucket's first element when the
// bucket has any, else at the front of the whole list. `bucket` is null when
// the table has no bucket array.
void insertElement(Hash* hash, HashBucket* bucket, HashElem* elem) {
  HashElem* head = nullptr;
  if (bucket != nullptr) {
    head = bucket->count != 0 ? bucket->chain : nullptr;
    bucket->count++;
    bucket->chain = elem;
  }
  if (head != nullptr) {
    elem->next = head;
    elem->prev = head->prev;
    if (head->prev != nullptr) {
      head->prev->next = elem;
    } else {
      hash->first = elem;
    }
    head->prev = elem;
  } else {
    elem->next = hash->first;
    if (hash->first != nullptr) hash->first->prev = elem;
    elem->prev = nullptr;
    hash->first = elem;
  }
}

// Replaces the bucket array by one of `wanted` buckets (at most 64) and
// re-links every element. A failed allocation is benign: the old array stays
// and lookups remain correct, only slower. Returns true when the array changed.
bool rehash(Hash* hash, uint32_t wanted) {
  constexpr uint32_t kMaxBuckets = kHashMaxBucketBytes / sizeof(HashBucket);
  if (wanted > kMaxBuckets) wanted = kMaxBuckets;
  if (wanted == hash->bucketCount) return false;
  zorbel3BeginBenignMalloc();
  auto* buckets = static_cast<HashBucket*>(zorbel3Malloc(wanted * sizeof(HashBucket)));
  zorbel3EndBenignMalloc();
  if (buckets == nullptr) return false;
  zorbel3_free(hash->buckets);
  // The allocator may have given more than asked; use all of it.
  const auto usable =
      static_cast<uint32_t>(zorbel3MallocSize(buckets) / static_cast<int>(sizeof(HashBucket)));
  std::memset(static_cast<void*>(buckets), 0, usable * sizeof(HashBucket));
  hash->buckets = buckets;
  hash->bucketCount = usable;
  HashElem* elem = hash->first;
  hash->first = nullptr;
  while (elem != nullptr) {
    HashElem* next = elem->next;
    insertElement(hash, &buckets[hashKey(elem->key) % usable], elem);
    elem = next;
  }
  return true;
}

// Finds the element for `key`; *bucketIndex gets its bucket (0 without an
// array) whether or not the key is present.
HashElem* findElementWithHash(const Hash* hash, const char* key, uint32_t* bucketIndex) {
  HashElem* elem;
  uint32_t remaining;
  uint32_t index = 0;
  if (hash->buckets != nullptr) {
    index = hashKey(key) % hash->bucketCount;
    elem = hash->buckets[index].chain;
    remaining = hash->buckets[index].count;
  } else {
    elem = hash->first;
    remaining = hash->count;
  }
  if (bucketIndex != nullptr) *bucketIndex = index;
  while (remaining-- > 0 && elem != nullptr) {
    if (zorbel3_stricmp(elem->key, key) == 0) return elem;
    elem = elem->next;
  }
  return nullptr;
}

void removeElement(Hash* hash, HashElem* elem, uint32_t bucketIndex) {
  if (elem->prev != nullptr) {
    elem->prev->next = elem->next;
  } else {
    hash->first = elem->next;
  }
  if (elem->next != nullptr) elem->next->prev = elem->prev;
  if (hash->buckets != nullptr) {
    HashBucket* bucket = &hash->buckets[bucketIndex];
    if (bucket->chain == elem) bucket->chain = elem->next;
    ZORBEL_ASSERT(bucket->count > 0, "bucket count out of step with its elements");
    bucket->count--;
  }
  zorbel3_free(elem);
  hash->count--;
  if (hash->count == 0) zorbel3HashClear(hash);
}

}  // namespace

void zorbel3HashInit(Hash* hash) {
  hash->bucketCount = 0;
  hash->count = 0;
  hash->first = nullptr;
  hash->buckets = nullptr;
}

void zorbel3HashClear(Hash* hash) {
  HashElem* elem = hash->first;
  zorbel3_free(hash->buckets);
  hash->buckets = nullptr;
  hash->bucketCount = 0;
  while (elem != nullptr) {
    HashElem* next = elem->next;
    zorbel3_free(elem);
    elem = next;
  }
  hash->first = nullptr;
  hash->count = 0;
}

void* zorbel3HashFind(const Hash* hash, const char* key) {
  ZORBEL_ASSERT(key != nullptr, "hash keys are never null");
  if (key == nullptr) return nullptr;
  HashElem* elem = findElementWithHash(hash, key, nullptr);
  return elem != nullptr ? elem->data : nullptr;
}

void* zorbel3HashInsert(Hash* hash, const char* key, void* data) {
  ZORBEL_ASSERT(key != nullptr, "hash keys are never null");
  if (key == nullptr) return data;
  uint32_t bucketIndex = 0;
  HashElem* elem = findElementWithHash(hash, key, &bucketIndex);
  if (elem != nullptr) {
    void* old = elem->data;
    if (data == nullptr) {
      removeElement(hash, elem, bucketIndex);
    } else {
      elem->data = data;
      elem->key = key;
    }
    return old;
  }
  if (data == nullptr) return nullptr;
  auto* fresh = static_cast<HashElem*>(zorbel3Malloc(sizeof(HashElem)));
  if (fresh == nullptr) return data;
  fresh->key = key;
  fresh->data = data;
  hash->count++;
  if (hash->count >= 10 && hash->count > 2 * hash->bucketCount) {
    if (rehash(hash, 2 * hash->count)) bucketIndex = hashKey(key) % hash->bucketCount;
  }
  insertElement(hash, hash->buckets != nullptr ? &hash->buckets[bucketIndex] : nullptr, fresh);
  return nullptr;
}
