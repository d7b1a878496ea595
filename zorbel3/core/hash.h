// The string-keyed hash table (Hash) used for every named object of a schema
// and connection: tables, indexes, triggers, foreign keys, functions,
// collations, modules.
//
// Keys are NUL-terminated texts compared without regard to ASCII case; the
// table does not copy them, so the caller keeps each key alive while its
// element exists (usually the key is a field of the data object). Data are
// untyped pointers; null data never lives in the table.
//
// Invariants:
//  - every element is on one doubly linked list from `first`; the elements of a
//    bucket are adjacent on it and the bucket points at the first of them;
//  - `count` is the number of elements; the bucket counts add up to it;
//  - without a bucket array (bucketCount 0) lookups walk the whole list; the
//    array is created once 10 elements exist and holds at most 64 buckets
//    (1024 bytes), so below 10 elements the table is a plain list;
//  - an empty table owns no memory.
// Thread rules: none inside; the owner serialises access.
#pragma once

#include <cstdint>

struct HashElem {
  HashElem* next;   // next element on the list of all elements
  HashElem* prev;   // previous element, null for the first
  void* data;       // the data (never null)
  const char* key;  // the key (not owned)
};
static_assert(sizeof(HashElem) == 32, "hash elements are 32-byte allocations");

struct HashBucket {
  uint32_t count;   // elements in this bucket
  HashElem* chain;  // first element of the bucket on the list (valid when count > 0)
};
static_assert(sizeof(HashBucket) == 16, "bucket arrays are sized in 16-byte entries");

struct Hash {
  uint32_t bucketCount;  // buckets in `buckets`; 0 while there is no array
  uint32_t count;        // number of elements
  HashElem* first;       // first element of the list of all elements
  HashBucket* buckets;   // bucket array (global allocator), or null
};

// Largest bucket array the table allocates, in bytes.
inline constexpr int kHashMaxBucketBytes = 1024;

// Sets `hash` up empty.
void zorbel3HashInit(Hash* hash);

// Inserts, replaces or removes the element for `key`:
//  - the key exists, `data` not null: the element takes `data` and `key`; the
//    old data is returned;
//  - the key exists, `data` null: the element is removed (and freed) and its old
//    data returned; an emptied table frees all its memory;
//  - the key is new, `data` null: nothing happens; null is returned;
//  - the key is new: a new element is added and null returned; when the element
//    cannot be allocated nothing is inserted and `data` itself is returned, which
//    is how a caller tells an out-of-memory failure.
// A failed growth of the bucket array is not an error (lookups stay correct).
// Requires: `key` is not null and lives as long as the element.
[[nodiscard]] void* zorbel3HashInsert(Hash* hash, const char* key, void* data);

// The data stored for `key` (case-insensitive), or null.
void* zorbel3HashFind(const Hash* hash, const char* key);

// Frees the bucket array and every element (not keys or data) and leaves the
// table empty.
void zorbel3HashClear(Hash* hash);

// Iteration over all elements: for (HashElem* e = zorbel3HashFirst(h); e;
// e = zorbel3HashNext(e)). The order is unspecified. Removing the current
// element invalidates it; take its successor first.
inline HashElem* zorbel3HashFirst(const Hash* hash) { return hash->first; }
inline HashElem* zorbel3HashNext(const HashElem* elem) { return elem->next; }
inline void* zorbel3HashData(const HashElem* elem) { return elem->data; }
inline const char* zorbel3HashKey(const HashElem* elem) { return elem->key; }
