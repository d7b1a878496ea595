// The built-in page store: page buffers in a hash table keyed by page number,
// least-recently-used recycling of unpinned pages across the caches of a group,
// bulk allocation of a cache's first pages, the global and per-cache limits,
// and the optional page-memory pool configured at start.
//
// A page is one block: content (page size), then the store-page record, then
// the client's extra area. Unpinned pages of purgeable caches sit on their
// group's circular LRU list, whose anchor is a dummy page; the newest entry is
// the anchor's lruNext, the oldest its lruPrev.
//
// Every operation on a group runs under the group mutex (the LRU static mutex
// for the shared group, none for private groups); the pool has its own mutex.
#include <cstring>

#include "zorbel3/core/global.h"
#include "zorbel3/core/mem.h"
#include "zorbel3/core/mutex.h"
#include "zorbel3/paging/paging.h"

namespace {

struct Pcache1;

// The zorbel3_pcache_page pointer handed to the client casts straight back to this record because
// base is the first member, and base.pBuf leads back to the start of the block. A page in a hash
// table is on the group's LRU list exactly when pinned is 0.
struct Pcache1Page {
  zorbel3_pcache_page base;  // content and extra pointers
  uint32_t key;
  uint8_t pinned;
  uint8_t bulkLocal;  // the block belongs to its cache's bulk allocation
  uint8_t anchor;     // the group's LRU anchor
  // Links the hash bucket while the page is in use and the cache's freeList while it is not, so a
  // page cannot be on both.
  Pcache1Page* hashNext;
  Pcache1* cache;
  Pcache1Page* lruNext;
  Pcache1Page* lruPrev;
};

struct Pcache1Group {
  zorbel3_mutex* mutex;
  uint32_t maxPages;
  uint32_t minPages;
  // Recomputed as maxPages + 10 - minPages when a cache is created, resized or destroyed. Two
  // purgeable caches of 100 pages each give 200 + 10 - 20 = 190.
  uint32_t maxPinned;
  uint32_t purgeableCount;
  Pcache1Page lru;
};

// pageCount covers the pages in the hash table, and recyclable those of them on the LRU list, so
// pageCount - recyclable is the number of pinned pages.
struct Pcache1 {
  Pcache1Group* group;
  int pageSize;
  int extraSize;
  int allocSize;
  bool purgeable;
  uint32_t minPages;
  uint32_t maxPages;
  uint32_t max90;
  // An upper bound rather than the exact maximum: recycling or discarding a page does not lower
  // it, truncation does.
  uint32_t largestKey;
  uint32_t recyclable;
  uint32_t pageCount;
  uint32_t hashSize;
  Pcache1Page** hash;
  // Unused pages carved from bulk. They point into that block, so the list must be dropped
  // whenever bulk is freed.
  Pcache1Page* freeList;
  void* bulk;
};

// Laid over the first bytes of a free slot, so the free list needs no memory of its own.
struct PoolSlot {
  PoolSlot* next;
};

// Process-wide state of the store; zero-initialised, no constructor.
struct Pcache1Global {
  Pcache1Group group;  // shared by every cache unless separateCache
  bool initialised;
  bool separateCache;
  int initialBulk;  // pages if > 0, -KiB if < 0
  int slotSize;
  int slotCount;
  int reserve;
  void* start;
  void* end;
  zorbel3_mutex* poolMutex;
  PoolSlot* freeSlots;
  int freeCount;
  bool underPressure;
};

constinit Pcache1Global pcache1_g{};

constexpr uint32_t kMinHashBuckets = 256;

// The bucket of `key`. The table starts at 256 buckets and only ever doubles,
// so its size is a power of two and the remainder is a mask (a division on
// every fetch was measurable).
inline uint32_t bucketOf(uint32_t key, uint32_t hashSize) { return key & (hashSize - 1); }

// -- pool allocator ---------------------------------------------------------

void* pcache1Alloc(int bytes) {
  // slotSize is 0 without a pool, which sends requests to the heap.
  if (bytes <= pcache1_g.slotSize) {
    zorbel::MutexGuard guard(pcache1_g.poolMutex);
    PoolSlot* slot = pcache1_g.freeSlots;
    if (slot != nullptr) {
      pcache1_g.freeSlots = slot->next;
      pcache1_g.freeCount--;
      // Recomputed under the pool mutex whenever freeCount changes. With 50 slots the reserve is
      // 6, so the allocation that leaves 5 free turns the flag on.
      pcache1_g.underPressure = pcache1_g.freeCount < pcache1_g.reserve;
      zorbel3StatusHighwater(ZORBEL_STATUS_PAGECACHE_SIZE, bytes);
      zorbel3StatusUp(ZORBEL_STATUS_PAGECACHE_USED, 1);
      return slot;
    }
  }
  // Reached when the request is too large for a slot or no slot is free. The guard above has
  // ended, so the heap is called without holding the pool mutex, which is taken again for the
  // statistics.
  void* block = zorbel3Malloc(static_cast<uint64_t>(bytes));
  if (block != nullptr) {
    zorbel::MutexGuard guard(pcache1_g.poolMutex);
    zorbel3StatusHighwater(ZORBEL_STATUS_PAGECACHE_SIZE, bytes);
    zorbel3StatusUp(ZORBEL_STATUS_PAGECACHE_OVERFLOW, zorbel3MallocSize(block));
  }
  return block;
}

// Tells a pool slot from a heap block by its address alone, so callers need not remember the
// origin. Without a pool both bounds are null and no block falls between them.
void pcache1Free(void* block) {
  if (block == nullptr) return;
  if (block >= pcache1_g.start && block < pcache1_g.end) {
    zorbel::MutexGuard guard(pcache1_g.poolMutex);
    zorbel3StatusDown(ZORBEL_STATUS_PAGECACHE_USED, 1);
    auto* slot = static_cast<PoolSlot*>(block);
    slot->next = pcache1_g.freeSlots;
    pcache1_g.freeSlots = slot;
    pcache1_g.freeCount++;
    pcache1_g.underPressure = pcache1_g.freeCount < pcache1_g.reserve;
    return;
  }
  {
    zorbel::MutexGuard guard(pcache1_g.poolMutex);
    zorbel3StatusDown(ZORBEL_STATUS_PAGECACHE_OVERFLOW, zorbel3MallocSize(block));
  }
  zorbel3_free(block);
}

// Pages that fit a slot are judged by the pool's free slots, larger ones by the heap. Fetch uses
// the answer both to refuse optional pages and to recycle earlier.
bool pcache1UnderMemoryPressure(const Pcache1* cache) {
  if (pcache1_g.slotSize > 0 && cache->pageSize + cache->extraSize <= pcache1_g.slotSize) {
    return pcache1_g.underPressure;
  }
  return zorbel3HeapNearlyFull();
}

// -- pages ------------------------------------------------------------------

Pcache1Page* pageOfBlock(Pcache1* cache, void* block) {
  // With a 4096-byte page the record starts at byte 4096 of the block and the extra area right
  // behind the record. The key, owner, pin state and LRU links are left for fetch to set.
  auto* bytes = static_cast<unsigned char*>(block);
  auto* page = reinterpret_cast<Pcache1Page*>(bytes + cache->pageSize);
  page->base.pBuf = block;
  page->base.pExtra = page + 1;
  page->bulkLocal = 0;
  page->anchor = 0;
  return page;
}

// Takes a page from the cache's free list, or else a single block from pcache1Alloc; the first
// allocation may fill the free list from one large block beforehand. If that large block cannot be
// had, the single block is still tried. The result is not yet in the hash table, but already
// counted in purgeableCount.
Pcache1Page* pcache1AllocPage(Pcache1* cache, bool benign) {
  Pcache1Page* page = nullptr;
  if (cache->freeList == nullptr && cache->pageCount == 0 && pcache1_g.initialBulk != 0 &&
      cache->maxPages > 2 && cache->bulk == nullptr) {
    // Minus 100 asks for 102400 bytes, plus 20 for 20 blocks of allocSize. The products are formed
    // in 64 bits, and the result is cut to what maxPages pages would take.
    int64_t bulkBytes = pcache1_g.initialBulk < 0
                            ? -1024 * static_cast<int64_t>(pcache1_g.initialBulk)
                            : static_cast<int64_t>(pcache1_g.initialBulk) * cache->allocSize;
    int64_t cap = static_cast<int64_t>(cache->allocSize) * cache->maxPages;
    if (bulkBytes > cap) bulkBytes = cap;
    if (benign) zorbel3BeginBenignMalloc();
    void* bulk =
        bulkBytes >= cache->allocSize ? zorbel3Malloc(static_cast<uint64_t>(bulkBytes)) : nullptr;
    if (benign) zorbel3EndBenignMalloc();
    if (bulk != nullptr) {
      // Counts by the size the allocator reports, so any surplus it gave is used for pages too.
      int count = zorbel3MallocSize(bulk) / cache->allocSize;
      cache->bulk = bulk;
      auto* bytes = static_cast<unsigned char*>(bulk);
      for (int i = 0; i < count; i++) {
        Pcache1Page* carved = pageOfBlock(cache, bytes + static_cast<size_t>(i) * cache->allocSize);
        carved->bulkLocal = 1;
        carved->hashNext = cache->freeList;
        cache->freeList = carved;
      }
    }
  }
  if (cache->freeList != nullptr) {
    page = cache->freeList;
    cache->freeList = page->hashNext;
  } else {
    if (benign) zorbel3BeginBenignMalloc();
    void* block = pcache1Alloc(cache->allocSize);
    if (benign) zorbel3EndBenignMalloc();
    if (block == nullptr) return nullptr;
    page = pageOfBlock(cache, block);
  }
  page->anchor = 0;
  // Paired with the decrement in pcache1FreePage. A recycled page passes through neither, so fetch
  // corrects the count itself.
  if (cache->purgeable) cache->group->purgeableCount++;
  return page;
}

// A bulk page cannot be freed alone and returns to its cache's free list. The page must already be
// out of the hash table and the LRU list, because hashNext is reused here and the record may
// vanish with its block.
void pcache1FreePage(Pcache1Page* page) {
  Pcache1* cache = page->cache;
  if (page->bulkLocal) {
    page->hashNext = cache->freeList;
    cache->freeList = page;
  } else {
    pcache1Free(page->base.pBuf);
  }
  if (cache->purgeable) cache->group->purgeableCount--;
}

// Pins a page by unlinking it. The recyclable count lowered is the owner's, which need not be the
// cache making the request. A page that is already pinned has null neighbours and must not be
// passed in.
void lruRemove(Pcache1Page* page) {
  page->lruPrev->lruNext = page->lruNext;
  page->lruNext->lruPrev = page->lruPrev;
  page->lruNext = nullptr;
  page->lruPrev = nullptr;
  page->pinned = 1;
  page->cache->recyclable--;
}

// The page must be in the table under its current key: the walk has no test for the end of the
// chain.
void hashRemove(Pcache1Page* page) {
  Pcache1* cache = page->cache;
  Pcache1Page** link = &cache->hash[bucketOf(page->key, cache->hashSize)];
  while (*link != page) link = &(*link)->hashNext;
  *link = page->hashNext;
  cache->pageCount--;
}

// Frees the oldest unpinned pages until the group is within its limit. When only pinned pages
// remain it stops, so the limit can stay exceeded. Victims may belong to other caches, but only
// the given cache's bulk block is considered for release.
void pcache1EnforceMaxPage(Pcache1* cache) {
  Pcache1Group* group = cache->group;
  while (group->purgeableCount > group->maxPages) {
    Pcache1Page* oldest = group->lru.lruPrev;
    if (oldest->anchor) break;
    lruRemove(oldest);
    hashRemove(oldest);
    pcache1FreePage(oldest);
  }
  // With no page in the hash table, all carved pages are back on the free list, so block and list
  // can go together.
  if (cache->pageCount == 0 && cache->bulk != nullptr) {
    zorbel3_free(cache->bulk);
    cache->bulk = nullptr;
    cache->freeList = nullptr;
  }
}

// Grows the table from 0 to 256 buckets, then to 512 and so on. If memory runs out the old table
// stays in use with longer chains; at creation there is no old table, so pcache1Create must test
// for null.
void pcache1ResizeHash(Pcache1* cache) {
  uint32_t newSize = cache->hashSize * 2;
  if (newSize < kMinHashBuckets) newSize = kMinHashBuckets;
  if (cache->hashSize != 0) zorbel3BeginBenignMalloc();
  auto** table = static_cast<Pcache1Page**>(zorbel3MallocZero(sizeof(Pcache1Page*) * newSize));
  if (cache->hashSize != 0) zorbel3EndBenignMalloc();
  if (table == nullptr) return;
  for (uint32_t i = 0; i < cache->hashSize; i++) {
    Pcache1Page* next = nullptr;
    for (Pcache1Page* p = cache->hash[i]; p != nullptr; p = next) {
      next = p->hashNext;
      uint32_t bucket = bucketOf(p->key, newSize);
      p->hashNext = table[bucket];
      table[bucket] = p;
    }
  }
  zorbel3_free(cache->hash);
  cache->hash = table;
  cache->hashSize = newSize;
}

// Drops the pages with keys from limit upwards, pinned ones included. The caller must hold the
// group mutex.
void pcache1TruncateUnsafe(Pcache1* cache, uint32_t limit) {
  if (limit > cache->largestKey) return;
  uint32_t first = 0;
  uint32_t last = 0;
  // When the key range is smaller than the table, just its buckets are visited. With 256 buckets,
  // limit 250 and largestKey 260, the walk goes from bucket 250 to 255 and wraps round to 4.
  if (cache->largestKey - limit < cache->hashSize) {
    first = bucketOf(limit, cache->hashSize);
    last = bucketOf(cache->largestKey, cache->hashSize);
  } else {
    // A wider range needs the whole table: with 256 buckets the walk starts at 128 and ends at
    // 127.
    first = cache->hashSize / 2;
    last = first == 0 ? cache->hashSize - 1 : first - 1;
  }
  for (uint32_t bucket = first;; bucket = bucketOf(bucket + 1, cache->hashSize)) {
    Pcache1Page** link = &cache->hash[bucket];
    while (*link != nullptr) {
      Pcache1Page* page = *link;
      if (page->key >= limit) {
        cache->pageCount--;
        *link = page->hashNext;
        if (!page->pinned) lruRemove(page);
        pcache1FreePage(page);
      } else {
        link = &page->hashNext;
      }
    }
    // Tested after the bucket was handled, so a range of one bucket is still visited.
    if (bucket == last) break;
  }
  cache->largestKey = limit - 1;
}

// -- method record ----------------------------------------------------------

int pcache1Init(void* /*arg*/) {
  // A second initialisation must not wipe the groups of caches still open.
  if (pcache1_g.initialised) return ZORBEL_OK;
  std::memset(static_cast<void*>(&pcache1_g), 0, sizeof(pcache1_g));
  pcache1_g.separateCache =
      zorbel3Config.pageCacheBuffer == nullptr || zorbel3Config.coreMutex != 0;
  if (zorbel3Config.coreMutex != 0) {
    pcache1_g.group.mutex = zorbel3MutexAlloc(ZORBEL_MUTEX_STATIC_LRU);
    pcache1_g.poolMutex = zorbel3MutexAlloc(ZORBEL_MUTEX_STATIC_PMEM);
  }
  // Bulk allocation goes with private groups. In a shared group another cache could recycle a
  // carved page and still hold it when the owner frees the bulk block.
  if (pcache1_g.separateCache && zorbel3Config.pageCacheSlotCount != 0 &&
      zorbel3Config.pageCacheBuffer == nullptr) {
    pcache1_g.initialBulk = zorbel3Config.pageCacheSlotCount;
  }
  pcache1_g.group.maxPinned = 10;
  pcache1_g.reserve = 1;
  pcache1_g.initialised = true;
  return ZORBEL_OK;
}

void pcache1Shutdown(void* /*arg*/) {
  std::memset(static_cast<void*>(&pcache1_g), 0, sizeof(pcache1_g));
}

zorbel3_pcache* pcache1Create(int pageSize, int extraSize, int purgeable) {
  // A private group lies right behind its cache in one block, so one free releases both, and
  // zeroed memory gives it a null mutex.
  size_t bytes = sizeof(Pcache1) + (pcache1_g.separateCache ? sizeof(Pcache1Group) : 0);
  auto* cache = static_cast<Pcache1*>(zorbel3MallocZero(bytes));
  if (cache == nullptr) return nullptr;
  Pcache1Group* group = nullptr;
  if (pcache1_g.separateCache) {
    group = reinterpret_cast<Pcache1Group*>(cache + 1);
    group->maxPinned = 10;
  } else {
    group = &pcache1_g.group;
  }
  zorbel::MutexGuard guard(group->mutex);
  if (group->lru.anchor == 0) {
    group->lru.anchor = 1;
    group->lru.lruNext = &group->lru;
    group->lru.lruPrev = &group->lru;
  }
  cache->group = group;
  cache->pageSize = pageSize;
  cache->extraSize = extraSize;
  int recordBytes = static_cast<int>(sizeof(Pcache1Page));
  // Rounds up to a multiple of 8, so that pages carved one after another keep the alignment of the
  // bulk block: 4245 becomes 4248.
  cache->allocSize = (pageSize + recordBytes + extraSize + 7) & ~7;
  cache->purgeable = purgeable != 0;
  pcache1ResizeHash(cache);
  if (cache->hash == nullptr) {
    zorbel3_free(cache);
    return nullptr;
  }
  if (cache->purgeable) {
    cache->minPages = 10;
    group->minPages += cache->minPages;
    // For the first cache this gives 0 + 10 - 10 = 0, so fetches with createMode 1 add no page
    // until pcache1Cachesize sets a limit.
    group->maxPinned = group->maxPages + 10 - group->minPages;
  }
  return reinterpret_cast<zorbel3_pcache*>(cache);
}

Pcache1* asCache(zorbel3_pcache* store) { return reinterpret_cast<Pcache1*>(store); }

void pcache1Cachesize(zorbel3_pcache* store, int pages) {
  Pcache1* cache = asCache(store);
  if (!cache->purgeable) return;
  if (pages < 0) pages = 0;
  Pcache1Group* group = cache->group;
  zorbel::MutexGuard guard(group->mutex);
  // The unsigned difference may wrap, yet the sum comes out right: lowering one cache from 100 to
  // 40 pages in a group of 300 leaves 240.
  group->maxPages += static_cast<uint32_t>(pages) - cache->maxPages;
  group->maxPinned = group->maxPages + 10 - group->minPages;
  cache->maxPages = static_cast<uint32_t>(pages);
  cache->max90 = cache->maxPages * 9 / 10;
  pcache1EnforceMaxPage(cache);
}

int pcache1Pagecount(zorbel3_pcache* store) {
  Pcache1* cache = asCache(store);
  zorbel::MutexGuard guard(cache->group->mutex);
  return static_cast<int>(cache->pageCount);
}

// Looks the page up and, if it is absent, adds it as createMode allows: 0 adds nothing, 1 gives up
// when pages are scarce, other values go on until memory runs out. The page returned is pinned. A
// new page's content is not cleared and may be that of a recycled page.
zorbel3_pcache_page* pcache1FetchNoMutex(Pcache1* cache, uint32_t key, int createMode) {
  for (Pcache1Page* p = cache->hash[bucketOf(key, cache->hashSize)]; p != nullptr;
       p = p->hashNext) {
    if (p->key != key) continue;
    // The caller reads the page's header and the records in its extra area
    // right after this. Starting those loads now lets them overlap the LRU
    // unlink, whose neighbours are as likely to be cold: in a large cache the
    // misses then cost about one memory latency instead of three in a row.
    __builtin_prefetch(p->base.pBuf);
    __builtin_prefetch(static_cast<const char*>(p->base.pBuf) + 64);
    __builtin_prefetch(p->base.pExtra);
    __builtin_prefetch(static_cast<const char*>(p->base.pExtra) + 64);
    if (!p->pinned) lruRemove(p);
    return &p->base;
  }
  if (createMode == 0) return nullptr;
  Pcache1Group* group = cache->group;
  if (createMode == 1) {
    // A lone cache with maxPages 100 has maxPinned 100 and max90 90, so the request is refused
    // from 90 pinned pages on.
    uint32_t pinned = cache->pageCount - cache->recyclable;
    if (pinned >= group->maxPinned || pinned >= cache->max90 ||
        (pcache1UnderMemoryPressure(cache) && cache->recyclable < pinned)) {
      return nullptr;
    }
  }
  // Must come before the new page's bucket is worked out, since a resize changes the mask.
  if (cache->pageCount >= cache->hashSize) pcache1ResizeHash(cache);
  Pcache1Page* page = nullptr;
  // With maxPages 100, a cache already holding 99 pages reuses the group's oldest unpinned page
  // instead of allocating one.
  if (cache->purgeable && !group->lru.lruPrev->anchor &&
      (cache->pageCount + 1 >= cache->maxPages || pcache1UnderMemoryPressure(cache))) {
    Pcache1Page* oldest = group->lru.lruPrev;
    lruRemove(oldest);
    hashRemove(oldest);
    Pcache1* other = oldest->cache;
    if (other->allocSize == cache->allocSize) {
      page = oldest;
      if (other->purgeable != cache->purgeable) {
        group->purgeableCount += (cache->purgeable ? 1u : 0u) - (other->purgeable ? 1u : 0u);
      }
    } else {
      pcache1FreePage(oldest);
    }
  }
  if (page == nullptr) {
    page = pcache1AllocPage(cache, createMode == 1);
    if (page == nullptr) return nullptr;
  }
  cache->pageCount++;
  page->key = key;
  page->cache = cache;
  uint32_t bucket = bucketOf(key, cache->hashSize);
  page->hashNext = cache->hash[bucket];
  cache->hash[bucket] = page;
  page->pinned = 1;
  page->lruNext = nullptr;
  page->lruPrev = nullptr;
  // The extra area must have at least 8 bytes; what lies beyond them is left as it was.
  std::memset(page->base.pExtra, 0, 8);
  if (key > cache->largestKey) cache->largestKey = key;
  return &page->base;
}

// The group mutex on the two calls of every page reference, fetch and unpin.
// A private group (every group when caches are separate) has none: the test
// is made here, inline, instead of two calls into the mutex layer per call.
class GroupGuard {
 public:
  explicit GroupGuard(zorbel3_mutex* mutex) : mutex_(mutex) {
    if (mutex_ != nullptr) zorbel3MutexEnter(mutex_);
  }
  ~GroupGuard() {
    if (mutex_ != nullptr) zorbel3MutexLeave(mutex_);
  }
  GroupGuard(const GroupGuard&) = delete;
  GroupGuard& operator=(const GroupGuard&) = delete;

 private:
  zorbel3_mutex* mutex_;
};

zorbel3_pcache_page* pcache1Fetch(zorbel3_pcache* store, unsigned int key, int createMode) {
  Pcache1* cache = asCache(store);
  GroupGuard guard(cache->group->mutex);
  return pcache1FetchNoMutex(cache, key, createMode);
}

// The page must be pinned, or it would be linked into the list twice. When the group is over its
// limit the page is freed even without discard, which brings the group back towards the limit.
void pcache1Unpin(zorbel3_pcache* store, zorbel3_pcache_page* storePage, int discard) {
  Pcache1* cache = asCache(store);
  auto* page = reinterpret_cast<Pcache1Page*>(storePage);
  Pcache1Group* group = cache->group;
  GroupGuard guard(group->mutex);
  if (discard != 0 || group->purgeableCount > group->maxPages) {
    hashRemove(page);
    pcache1FreePage(page);
    return;
  }
  page->lruPrev = &group->lru;
  page->lruNext = group->lru.lruNext;
  page->lruNext->lruPrev = page;
  group->lru.lruNext = page;
  page->pinned = 0;
  cache->recyclable++;
}

// Moves the page to another bucket and leaves its pin state and the counts alone. No other page
// may hold newKey: that is not checked, and a lookup would return whichever page comes first in
// the chain.
void pcache1Rekey(zorbel3_pcache* store, zorbel3_pcache_page* storePage, unsigned int oldKey,
                  unsigned int newKey) {
  Pcache1* cache = asCache(store);
  auto* page = reinterpret_cast<Pcache1Page*>(storePage);
  zorbel::MutexGuard guard(cache->group->mutex);
  Pcache1Page** link = &cache->hash[bucketOf(oldKey, cache->hashSize)];
  while (*link != page) link = &(*link)->hashNext;
  *link = page->hashNext;
  uint32_t bucket = bucketOf(newKey, cache->hashSize);
  page->key = newKey;
  page->hashNext = cache->hash[bucket];
  cache->hash[bucket] = page;
  if (newKey > cache->largestKey) cache->largestKey = newKey;
}

void pcache1Truncate(zorbel3_pcache* store, unsigned int limit) {
  Pcache1* cache = asCache(store);
  zorbel::MutexGuard guard(cache->group->mutex);
  pcache1TruncateUnsafe(cache, limit);
}

void pcache1Destroy(zorbel3_pcache* store) {
  Pcache1* cache = asCache(store);
  Pcache1Group* group = cache->group;
  {
    // The guard's scope ends before the cache is freed, because a private group lies inside the
    // cache's block.
    zorbel::MutexGuard guard(group->mutex);
    if (cache->pageCount > 0) pcache1TruncateUnsafe(cache, 0);
    group->maxPages -= cache->maxPages;
    group->minPages -= cache->minPages;
    group->maxPinned = group->maxPages + 10 - group->minPages;
    pcache1EnforceMaxPage(cache);
  }
  zorbel3_free(cache->bulk);
  zorbel3_free(cache->hash);
  zorbel3_free(cache);
}

// A limit of 0 makes pcache1EnforceMaxPage free the group's unpinned pages, those of other caches
// included. Pinned pages stay, and the limit is then put back.
void pcache1Shrink(zorbel3_pcache* store) {
  Pcache1* cache = asCache(store);
  if (!cache->purgeable) return;
  Pcache1Group* group = cache->group;
  zorbel::MutexGuard guard(group->mutex);
  uint32_t saved = group->maxPages;
  group->maxPages = 0;
  pcache1EnforceMaxPage(cache);
  group->maxPages = saved;
}

constexpr zorbel3_pcache_methods2 kDefaultMethods = {
    1,
    nullptr,
    pcache1Init,
    pcache1Shutdown,
    pcache1Create,
    pcache1Cachesize,
    pcache1Pagecount,
    pcache1Fetch,
    pcache1Unpin,
    pcache1Rekey,
    pcache1Truncate,
    pcache1Destroy,
    pcache1Shrink,
};

}  // namespace

const zorbel3_pcache_methods2* zorbel3PcacheDefaultMethods() { return &kDefaultMethods; }

int zorbel3HeaderSizePcache() { return static_cast<int>(sizeof(PageHeader) + sizeof(Pcache1Page)); }

// Ignored before pcache1Init, which would wipe the result. No slot of an earlier pool may still be
// in use, since pcache1Free would find it outside the new bounds and hand it to the heap.
void zorbel3PCacheBufferSetup(void* buffer, int slotSize, int count) {
  if (!pcache1_g.initialised) return;
  slotSize &= ~7;
  if (buffer == nullptr || slotSize < static_cast<int>(sizeof(PoolSlot)) || count <= 0) {
    pcache1_g.slotSize = 0;
    pcache1_g.slotCount = 0;
    pcache1_g.freeCount = 0;
    pcache1_g.reserve = 1;
    pcache1_g.start = nullptr;
    pcache1_g.end = nullptr;
    pcache1_g.freeSlots = nullptr;
    pcache1_g.underPressure = false;
    return;
  }
  pcache1_g.slotSize = slotSize;
  pcache1_g.slotCount = count;
  pcache1_g.freeCount = count;
  // One tenth of the slots plus one, at most 10: 50 slots reserve 6, and 90 or 200 slots reserve
  // 10.
  pcache1_g.reserve = count > 90 ? 10 : count / 10 + 1;
  pcache1_g.start = buffer;
  pcache1_g.freeSlots = nullptr;
  auto* bytes = static_cast<unsigned char*>(buffer);
  for (int i = 0; i < count; i++) {
    auto* slot = reinterpret_cast<PoolSlot*>(bytes + static_cast<size_t>(i) * slotSize);
    slot->next = pcache1_g.freeSlots;
    pcache1_g.freeSlots = slot;
  }
  pcache1_g.end = bytes + static_cast<size_t>(count) * slotSize;
  pcache1_g.underPressure = false;
}
