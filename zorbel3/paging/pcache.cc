// The generic page cache: page handles over the page store, reference counts,
// the dirty list in recency order, the choice of a page to spill, and the
// allocation-free merge sort of the dirty list by page number.
//
// The store beneath is reached only through its method record
// (zorbel3_pcache_methods2), so a configured store replaces the built-in one.
#include <cstring>

#include "zorbel3/core/global.h"
#include "zorbel3/paging/paging.h"
#include "zorbel3/paging/paging_int.h"

namespace {

// The store in force. Tests and library initialisation install the built-in
// store when none is configured, so a cache can be made before zorbel3_initialize.
const zorbel3_pcache_methods2* methods() {
  // An empty xCreate marks the record as not configured. This check runs on each call, so a caller
  // that arrives before initialisation still gets a usable record.
  if (zorbel3Config.pageCacheMethods.xCreate == nullptr) zorbel3PcacheSetDefault();
  return &zorbel3Config.pageCacheMethods;
}

// Dirty-list removal; keeps the synced pointer on a page still in the list.
void pcacheDirtyRemove(PageHeader* page) {
  // dirtyPrev leads towards the head, the newer pages, and dirtyNext towards the tail, the older
  // ones. When the removed page is the synced one, the pointer steps to the next newer page, or to
  // null at the head.
  Pcache* cache = page->cache;
  if (cache->synced == page) cache->synced = page->dirtyPrev;
  if (page->dirtyNext != nullptr) {
    page->dirtyNext->dirtyPrev = page->dirtyPrev;
  } else {
    cache->dirtyTail = page->dirtyPrev;
  }
  if (page->dirtyPrev != nullptr) {
    page->dirtyPrev->dirtyNext = page->dirtyNext;
  } else {
    cache->dirtyHead = page->dirtyNext;
  }
  page->dirtyNext = nullptr;
  page->dirtyPrev = nullptr;
  // With no dirty page left there is nothing to spill, so the next fetch may ask the store to
  // create a page at full effort.
  if (cache->dirtyHead == nullptr) cache->createMode = 2;
}

// Puts the page at the head as the most recent one. The page must not be in the list already,
// because its links are overwritten.
void pcacheDirtyAdd(PageHeader* page) {
  Pcache* cache = page->cache;
  page->dirtyNext = cache->dirtyHead;
  page->dirtyPrev = nullptr;
  if (cache->dirtyHead != nullptr) {
    cache->dirtyHead->dirtyPrev = page;
  } else {
    cache->dirtyTail = page;
    // Mode 1 lets the store refuse a new page, which gives the caller a chance to spill first.
    // Caches that are not purgeable stay at mode 2: their max90 in the built-in store stays 0, so
    // it would refuse each mode 1 creation.
    if (cache->purgeable) cache->createMode = 1;
  }
  cache->dirtyHead = page;
  // synced is where the search for a cheap victim starts, so a page that still needs a journal
  // sync does not set it.
  if (cache->synced == nullptr && (page->flags & PAGE_NEED_SYNC) == 0) cache->synced = page;
}

// A page of a cache that is not purgeable is never offered for recycling, so it stays pinned in
// the store even with no references.
void pcacheUnpin(PageHeader* page) {
  if (page->cache->purgeable) {
    methods()->xUnpin(page->cache->store, page->storePage, 0);
  }
}

// Turns a limit into pages: zero or more is a page count, a negative value is a budget in KiB.
// With size -2000, pageSize 4096 and extraSize 100, 2048000 / 4196 gives 488 pages. The 64-bit
// product avoids overflow.
int pcacheLimitFor(const Pcache* cache, int size) {
  if (size >= 0) return size;
  int64_t bytes = -1024 * static_cast<int64_t>(size);
  return static_cast<int>(bytes / (cache->pageSize + cache->extraSize));
}

// Merges two lists sorted by page number, the lower number first, stable.
PageHeader* pcacheMerge(PageHeader* left, PageHeader* right) {
  // The local head spares a special case for the first node. If both inputs are null its writeNext
  // stays null, and that is the result.
  PageHeader head{};
  PageHeader* tail = &head;
  while (left != nullptr && right != nullptr) {
    if (left->pageNumber <= right->pageNumber) {
      tail->writeNext = left;
      left = left->writeNext;
    } else {
      tail->writeNext = right;
      right = right->writeNext;
    }
    tail = tail->writeNext;
  }
  tail->writeNext = left != nullptr ? left : right;
  return head.writeNext;
}

constexpr int kSortBuckets = 32;

// Bottom-up merge sort: bucket i holds a sorted run of 2^i pages (the last
// bucket whatever reaches it). Allocates nothing, O(n log n).
PageHeader* pcacheSortList(PageHeader* in) {
  // Buckets work like a binary counter. After three pages, bucket 0 holds one page and bucket 1
  // holds two; the fourth page merges with both and lands in bucket 2 as a run of four.
  PageHeader* buckets[kSortBuckets] = {};
  while (in != nullptr) {
    PageHeader* carry = in;
    in = in->writeNext;
    // The page must be cut from the input first, or the merge would run on into unsorted pages.
    carry->writeNext = nullptr;
    int i = 0;
    for (; i < kSortBuckets - 1 && buckets[i] != nullptr; i++) {
      carry = pcacheMerge(buckets[i], carry);
      buckets[i] = nullptr;
    }
    // The last bucket has no successor, so it merges with what it already holds instead of passing
    // a carry on.
    buckets[i] = i == kSortBuckets - 1 ? pcacheMerge(buckets[i], carry) : carry;
  }
  PageHeader* out = nullptr;
  for (PageHeader* bucket : buckets) out = pcacheMerge(bucket, out);
  return out;
}

}  // namespace

void zorbel3PcacheSetDefault() { zorbel3Config.pageCacheMethods = *zorbel3PcacheDefaultMethods(); }

// A store without xInit counts as initialised.
int zorbel3PcacheInitialize() {
  const zorbel3_pcache_methods2* store = methods();
  if (store->xInit == nullptr) return ZORBEL_OK;
  return store->xInit(store->pArg);
}

void zorbel3PcacheShutdown() {
  const zorbel3_pcache_methods2* store = methods();
  if (store->xShutdown != nullptr) store->xShutdown(store->pArg);
}

int zorbel3PcacheSize() { return static_cast<int>(sizeof(Pcache)); }

int zorbel3PcacheCreate(int pageSize, int extraSize, bool purgeable, PcacheStressFn stress,
                        void* stressArg, Pcache* cache) {
  std::memset(cache, 0, sizeof(*cache));
  // Any nonzero value will do here: zorbel3PcacheSetPageSize returns early without making a store
  // when pageSize is 0, which is what the memset left.
  cache->pageSize = 1;
  cache->extraSize = extraSize;
  cache->purgeable = purgeable;
  cache->createMode = 2;
  // Without purging there is no spilling, so the callback is dropped.
  cache->stress = purgeable ? stress : nullptr;
  cache->stressArg = stressArg;
  cache->cacheSize = 100;
  cache->spillSize = 1;
  return zorbel3PcacheSetPageSize(cache, pageSize);
}

// Replaces the store, and with it all cached pages, which is why no page may be referenced or
// dirty. The new store is made before the old one is destroyed, so on ZORBEL_NOMEM the cache keeps
// its old store and page size.
int zorbel3PcacheSetPageSize(Pcache* cache, int pageSize) {
  ZORBEL_ASSERT(cache->totalRefs == 0 && cache->dirtyHead == nullptr, "page size of a used cache");
  if (cache->pageSize == 0) return ZORBEL_OK;
  // The page handle lives at the start of the store's extra area, with the client's extra bytes
  // right behind it, so the store must reserve room for both.
  zorbel3_pcache* store = methods()->xCreate(
      pageSize, cache->extraSize + static_cast<int>(sizeof(PageHeader)), cache->purgeable ? 1 : 0);
  if (store == nullptr) return ZORBEL_NOMEM;
  // Must be set before the next call, since a limit given in KiB is converted with the page size.
  cache->pageSize = pageSize;
  methods()->xCachesize(store, zorbel3PcachePageLimit(cache));
  if (cache->store != nullptr) methods()->xDestroy(cache->store);
  cache->store = store;
  return ZORBEL_OK;
}

// First step of a fetch. Without createFlag it is a pure lookup. With it, null can mean that the
// store refused under mode 1, and zorbel3PcacheFetchWithSpill can then make room and insist.
zorbel3_pcache_page* zorbel3PcacheFetchStart(Pcache* cache, uint32_t pageNumber, bool createFlag) {
  ZORBEL_ASSERT(pageNumber > 0, "page 0 fetched");
  int mode = createFlag ? cache->createMode : 0;
  return methods()->xFetch(cache->store, pageNumber, mode);
}

int zorbel3PcacheFetchWithSpill(Pcache* cache, uint32_t pageNumber, zorbel3_pcache_page** out) {
  *out = nullptr;
  // Mode 2 means there is no dirty page or the cache is not purgeable, so spilling is skipped.
  if (cache->createMode != 2 && methods()->xPagecount(cache->store) > cache->spillSize) {
    // Prefers an unreferenced page that can be written without a journal sync, searching from
    // older to newer.
    PageHeader* victim = cache->synced;
    while (victim != nullptr && (victim->refCount != 0 || (victim->flags & PAGE_NEED_SYNC) != 0)) {
      victim = victim->dirtyPrev;
    }
    // Keeping the position saves the next search from walking over the same unsuitable pages.
    cache->synced = victim;
    // The second choice is the oldest unreferenced dirty page, even if writing it needs a sync
    // first.
    if (victim == nullptr) {
      victim = cache->dirtyTail;
      while (victim != nullptr && victim->refCount != 0) victim = victim->dirtyPrev;
    }
    if (victim != nullptr && cache->stress != nullptr) {
      int rc = cache->stress(cache->stressArg, victim);
      // ZORBEL_BUSY only means that this page could not be spilled now. The fetch goes on and the
      // cache grows past its spill limit; other errors end it.
      if (rc != ZORBEL_OK && rc != ZORBEL_BUSY) return rc;
    }
  }
  *out = methods()->xFetch(cache->store, pageNumber, 2);
  return *out == nullptr ? ZORBEL_NOMEM : ZORBEL_OK;
}

// Last step of a fetch: turns the store's page into a handle and takes one reference.
PageHeader* zorbel3PcacheFetchFinish(Pcache* cache, uint32_t pageNumber,
                                     zorbel3_pcache_page* storePage) {
  auto* page = static_cast<PageHeader*>(storePage->pExtra);
  // The built-in store zeroes the first eight bytes of the extra area whenever it hands out a new
  // or recycled page. A null storePage therefore marks a handle that must be set up, while a
  // cached page keeps its flags and data.
  if (page->storePage == nullptr) {
    std::memset(page, 0, sizeof(*page));
    page->storePage = storePage;
    page->data = storePage->pBuf;
    page->extra = page + 1;
    // At most the first eight client bytes are cleared; the rest holds whatever the block held
    // before.
    std::memset(page->extra, 0, cache->extraSize < 8 ? cache->extraSize : 8);
    page->cache = cache;
    page->pageNumber = pageNumber;
    page->flags = PAGE_CLEAN;
  }
  page->refCount++;
  cache->totalRefs++;
  return page;
}

void zorbel3PcacheAddRef(PageHeader* page) {
  ZORBEL_ASSERT(page->refCount > 0, "add a reference to an unreferenced page");
  page->refCount++;
  page->cache->totalRefs++;
}

// On the last reference a clean page goes back to the store, which may free it at once, so the
// handle must not be used afterwards. A dirty page stays pinned and moves to the head, which keeps
// the tail the least recently released.
void zorbel3PcacheRelease(PageHeader* page) {
  ZORBEL_ASSERT(page->refCount > 0, "release an unreferenced page");
  page->cache->totalRefs--;
  if (--page->refCount != 0) return;
  if (page->flags & PAGE_CLEAN) {
    pcacheUnpin(page);
  } else if (page->cache->dirtyHead != page) {
    pcacheDirtyRemove(page);
    pcacheDirtyAdd(page);
  }
}

// Throws the page away even if it is dirty, so unwritten changes are lost. The caller must hold
// the only reference, and the handle is dead on return.
void zorbel3PcacheDrop(PageHeader* page) {
  ZORBEL_ASSERT(page->refCount == 1, "drop a page referenced elsewhere");
  if (page->flags & PAGE_DIRTY) pcacheDirtyRemove(page);
  page->cache->totalRefs--;
  page->refCount = 0;
  methods()->xUnpin(page->cache->store, page->storePage, 1);
}

// A page that is already dirty and has PAGE_DONT_WRITE set only loses that flag; it is in the
// dirty list already and must not be added twice.
void zorbel3PcacheMakeDirty(PageHeader* page) {
  if ((page->flags & (PAGE_CLEAN | PAGE_DONT_WRITE)) == 0) return;
  page->flags &= static_cast<uint16_t>(~PAGE_DONT_WRITE);
  if (page->flags & PAGE_CLEAN) {
    // Exactly one of the two flags is set, so one exclusive-or swaps them.
    page->flags ^= (PAGE_DIRTY | PAGE_CLEAN);
    pcacheDirtyAdd(page);
  }
}

void zorbel3PcacheMakeClean(PageHeader* page) {
  if ((page->flags & PAGE_DIRTY) == 0) return;
  pcacheDirtyRemove(page);
  page->flags &= static_cast<uint16_t>(~(PAGE_DIRTY | PAGE_NEED_SYNC | PAGE_WRITEABLE));
  page->flags |= PAGE_CLEAN;
  // The release of a dirty page skipped the unpin, so it is made up for here.
  if (page->refCount == 0) pcacheUnpin(page);
}

// Ends because each call takes the current head off the list.
void zorbel3PcacheMakeAllClean(Pcache* cache) {
  while (cache->dirtyHead != nullptr) zorbel3PcacheMakeClean(cache->dirtyHead);
}

void zorbel3PcacheResetWriteable(Pcache* cache) {
  for (PageHeader* p = cache->dirtyHead; p != nullptr; p = p->dirtyNext) {
    p->flags &= static_cast<uint16_t>(~(PAGE_WRITEABLE | PAGE_NEED_SYNC));
  }
  // No page needs a sync any more, so the search for a victim can start at the oldest page again.
  cache->synced = cache->dirtyTail;
}

void zorbel3PcacheResetNeedSync(Pcache* cache) {
  for (PageHeader* p = cache->dirtyHead; p != nullptr; p = p->dirtyNext) {
    p->flags &= static_cast<uint16_t>(~PAGE_NEED_SYNC);
  }
  cache->synced = cache->dirtyTail;
}

// Gives a page a new number and keeps its content and references. The caller must have removed any
// page held under newNumber, since the built-in rekey does not look for one.
void zorbel3PcacheMove(PageHeader* page, uint32_t newNumber) {
  Pcache* cache = page->cache;
  methods()->xRekey(cache->store, page->storePage, page->pageNumber, newNumber);
  page->pageNumber = newNumber;
  // A page that still needs a sync becomes the most recent, so it is among the last to be spilled.
  if ((page->flags & PAGE_DIRTY) && (page->flags & PAGE_NEED_SYNC)) {
    pcacheDirtyRemove(page);
    pcacheDirtyAdd(page);
  }
}

// Forgets the pages above limit. Dirty ones are made clean first, so their content is never
// written and no list entry points at a freed page.
void zorbel3PcacheTruncate(Pcache* cache, uint32_t limit) {
  if (cache->store == nullptr) return;
  PageHeader* next = nullptr;
  for (PageHeader* p = cache->dirtyHead; p != nullptr; p = next) {
    // Read beforehand, because cleaning clears the links and may free the page.
    next = p->dirtyNext;
    if (p->pageNumber > limit) zorbel3PcacheMakeClean(p);
  }
  // While references exist, page 1 is kept with zeroed content instead of being removed.
  if (limit == 0 && cache->totalRefs > 0) {
    zorbel3_pcache_page* first = methods()->xFetch(cache->store, 1, 0);
    if (first != nullptr) {
      std::memset(first->pBuf, 0, static_cast<size_t>(cache->pageSize));
      limit = 1;
    }
  }
  // The store removes keys from its argument upwards: limit 5 passes 6, and pages 1 to 5 remain.
  methods()->xTruncate(cache->store, limit + 1);
}

// Links the pages through writeNext, so sorting leaves the recency order in dirtyNext and
// dirtyPrev untouched. The chain is a snapshot that later changes to the list do not update.
PageHeader* zorbel3PcacheSortedDirtyList(Pcache* cache) {
  for (PageHeader* p = cache->dirtyHead; p != nullptr; p = p->dirtyNext)
    p->writeNext = p->dirtyNext;
  return pcacheSortList(cache->dirtyHead);
}

PageHeader* zorbel3PcacheDirtyList(Pcache* cache) {
  for (PageHeader* p = cache->dirtyHead; p != nullptr; p = p->dirtyNext)
    p->writeNext = p->dirtyNext;
  return cache->dirtyHead;
}

void zorbel3PcacheDestroy(Pcache* cache) {
  if (cache->store != nullptr) methods()->xDestroy(cache->store);
  // A null store makes zorbel3PcacheTruncate and zorbel3PcachePageTotal treat the cache as empty.
  cache->store = nullptr;
}

void zorbel3PcacheDropAll(Pcache* cache) { zorbel3PcacheTruncate(cache, 0); }

int64_t zorbel3PcacheTotalRefs(Pcache* cache) { return cache->totalRefs; }

int zorbel3PcachePageTotal(Pcache* cache) {
  return cache->store == nullptr ? 0 : methods()->xPagecount(cache->store);
}

int zorbel3PcachePageLimit(Pcache* cache) { return pcacheLimitFor(cache, cache->cacheSize); }

// The value is kept as given, so a negative KiB limit is converted anew when the page size
// changes.
void zorbel3PcacheSetCacheLimit(Pcache* cache, int size) {
  cache->cacheSize = size;
  methods()->xCachesize(cache->store, zorbel3PcachePageLimit(cache));
}

// Size 0 only queries. Unlike the cache limit, a negative size is converted once, with the current
// page size. The result is the larger of both limits: a cache limit of 100 and a spill limit of 1
// give 100.
int zorbel3PcacheSetSpillLimit(Pcache* cache, int size) {
  if (size != 0) cache->spillSize = pcacheLimitFor(cache, size);
  int limit = zorbel3PcachePageLimit(cache);
  return limit > cache->spillSize ? limit : cache->spillSize;
}

void zorbel3PcacheShrinkMemory(Pcache* cache) { methods()->xShrink(cache->store); }

int zorbel3PcacheDirtyCount(Pcache* cache) {
  int count = 0;
  for (PageHeader* p = cache->dirtyHead; p != nullptr; p = p->dirtyNext) count++;
  return count;
}
