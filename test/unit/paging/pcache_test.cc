// Page cache and built-in page store: reference counts, dirty-list order, the
// sorted dirty list, spilling, limits, truncation and allocation failures.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "zorbel3/core/mem.h"
#include "zorbel3/paging/paging.h"

namespace {

// The cache gets a pointer to this as its callback argument. The callback appends to pages in call
// order, and a test can change result between fetches to choose what the next spill reports.
struct StressLog {
  std::vector<uint32_t> pages;
  int result = ZORBEL_OK;
};

// Stands in for the pager's spill callback. The page is cleaned only when the call is to succeed;
// with any other result it stays on the dirty list, so a failed or busy spill loses nothing.
int recordStress(void* arg, PageHeader* page) {
  auto* log = static_cast<StressLog*>(arg);
  log->pages.push_back(page->pageNumber);
  if (log->result == ZORBEL_OK) zorbel3PcacheMakeClean(page);
  return log->result;
}

class PcacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(zorbel3PcacheInitialize(), ZORBEL_OK);
    ASSERT_EQ(zorbel3PcacheCreate(1024, 16, true, recordStress, &log_, &cache_), ZORBEL_OK);
  }
  void TearDown() override { zorbel3PcacheDestroy(&cache_); }

  // Fetches in the order the cache requires: ask the store first, spill only if it returns
  // nothing, then turn the store page into a header. Returns nullptr when the spill step fails.
  // Each successful call takes a reference that the test must release.
  PageHeader* Fetch(uint32_t number) {
    zorbel3_pcache_page* store = zorbel3PcacheFetchStart(&cache_, number, true);
    if (store == nullptr && zorbel3PcacheFetchWithSpill(&cache_, number, &store) != ZORBEL_OK) {
      return nullptr;
    }
    return zorbel3PcacheFetchFinish(&cache_, number, store);
  }

  // Walks from dirtyHead along dirtyNext, so the most recently dirtied or released page comes
  // first.
  std::vector<uint32_t> DirtyOrder() {
    std::vector<uint32_t> order;
    for (PageHeader* p = cache_.dirtyHead; p != nullptr; p = p->dirtyNext)
      order.push_back(p->pageNumber);
    return order;
  }

  StressLog log_;
  Pcache cache_{};
};

TEST_F(PcacheTest, ReferenceCountsBalance) {
  PageHeader* a = Fetch(1);
  PageHeader* b = Fetch(2);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(a->flags, PAGE_CLEAN);
  // The extra area starts directly behind the header, in the same block.
  EXPECT_EQ(static_cast<char*>(a->extra), reinterpret_cast<char*>(a + 1));
  zorbel3PcacheAddRef(a);
  // Two fetches plus one AddRef give 3 references across the two pages.
  EXPECT_EQ(zorbel3PcacheTotalRefs(&cache_), 3);
  // This fetch also takes a reference: page 1 has now had fetch, AddRef and fetch, hence the count
  // of 3 and the three releases below.
  EXPECT_EQ(Fetch(1), a);  // the same handle again
  EXPECT_EQ(a->refCount, 3);
  zorbel3PcacheRelease(a);
  zorbel3PcacheRelease(a);
  zorbel3PcacheRelease(a);
  zorbel3PcacheRelease(b);
  EXPECT_EQ(zorbel3PcacheTotalRefs(&cache_), 0);
  EXPECT_EQ(zorbel3PcachePageTotal(&cache_), 2);  // unpinned pages stay cached
  zorbel3PcacheTruncate(&cache_, 0);
  EXPECT_EQ(zorbel3PcachePageTotal(&cache_), 0);
}

TEST_F(PcacheTest, DirtyListKeepsRecencyOrder) {
  std::vector<PageHeader*> pages;
  for (uint32_t n = 1; n <= 3; n++) {
    pages.push_back(Fetch(n));
    zorbel3PcacheMakeDirty(pages.back());
  }
  EXPECT_EQ(DirtyOrder(), (std::vector<uint32_t>{3, 2, 1}));
  EXPECT_EQ(cache_.dirtyTail->pageNumber, 1u);
  // Releasing the last reference of a dirty page moves it to the head.
  zorbel3PcacheRelease(pages[0]);
  EXPECT_EQ(DirtyOrder(), (std::vector<uint32_t>{1, 3, 2}));
  zorbel3PcacheMakeClean(pages[1]);
  EXPECT_EQ(DirtyOrder(), (std::vector<uint32_t>{1, 3}));
  EXPECT_EQ(pages[1]->flags, PAGE_CLEAN);
  // Page 1 was released above; pages 2 and 3 still hold their fetch reference.
  zorbel3PcacheRelease(pages[1]);
  zorbel3PcacheRelease(pages[2]);
  zorbel3PcacheMakeAllClean(&cache_);
  EXPECT_TRUE(DirtyOrder().empty());
  EXPECT_EQ(cache_.createMode, 2);
}

TEST_F(PcacheTest, ResetWriteableMovesSyncedPointerToOldest) {
  for (uint32_t n = 1; n <= 4; n++) {
    PageHeader* p = Fetch(n);
    // Set before the page is dirtied, so that no page joins the list as one that could be written
    // without a sync.
    p->flags |= PAGE_NEED_SYNC;
    zorbel3PcacheMakeDirty(p);
    p->flags |= PAGE_WRITEABLE;
    zorbel3PcacheRelease(p);
  }
  EXPECT_EQ(cache_.synced, nullptr);  // every page needed a sync
  zorbel3PcacheResetWriteable(&cache_);
  for (PageHeader* p = cache_.dirtyHead; p != nullptr; p = p->dirtyNext) {
    EXPECT_EQ(p->flags & (PAGE_WRITEABLE | PAGE_NEED_SYNC), 0);
  }
  // With the sync flags gone the oldest page qualifies, so synced points at the tail, here page 1.
  EXPECT_EQ(cache_.synced, cache_.dirtyTail);
  zorbel3PcacheMakeAllClean(&cache_);
}

TEST_F(PcacheTest, SortedDirtyListIsAscending) {
  // Covers the empty list, a single node that needs no merging, and a large shuffled input.
  for (int count : {0, 1, 10000}) {
    SCOPED_TRACE(count);
    std::vector<uint32_t> numbers(static_cast<size_t>(count));
    for (int i = 0; i < count; i++) numbers[static_cast<size_t>(i)] = static_cast<uint32_t>(i + 1);
    // The fixed seed gives the same order on each run.
    std::shuffle(numbers.begin(), numbers.end(), std::mt19937(7));
    // Above the largest count, so the cache limit plays no part while 10000 pages are held.
    zorbel3PcacheSetCacheLimit(&cache_, 20000);
    std::vector<PageHeader*> held;
    for (uint32_t n : numbers) {
      PageHeader* p = Fetch(n);
      ASSERT_NE(p, nullptr);
      zorbel3PcacheMakeDirty(p);
      held.push_back(p);
    }
    std::vector<uint32_t> sorted;
    // The sorted result is chained through writeNext, not the dirtyNext links that DirtyOrder
    // follows.
    for (PageHeader* p = zorbel3PcacheSortedDirtyList(&cache_); p != nullptr; p = p->writeNext) {
      sorted.push_back(p->pageNumber);
    }
    ASSERT_EQ(sorted.size(), numbers.size());
    EXPECT_TRUE(std::is_sorted(sorted.begin(), sorted.end()));
    // References go before the truncation because a referenced page 1 would survive it and carry
    // over into the next round.
    for (PageHeader* p : held) zorbel3PcacheRelease(p);
    zorbel3PcacheTruncate(&cache_, 0);
  }
}

TEST_F(PcacheTest, NegativeCacheSizeIsKibibytes) {
  Pcache big{};
  ASSERT_EQ(zorbel3PcacheCreate(4096, 136, true, nullptr, nullptr, &big), ZORBEL_OK);
  zorbel3PcacheSetCacheLimit(&big, -2000);
  // A negative size is a memory budget: 2000 * 1024 = 2048000 bytes, divided by 4096 + 136 = 4232
  // bytes per page, rounds down to 483 pages.
  EXPECT_EQ(zorbel3PcachePageLimit(&big), 2048000 / (4096 + 136));
  EXPECT_EQ(zorbel3PcacheSetSpillLimit(&big, 0), 2048000 / (4096 + 136));
  zorbel3PcacheDestroy(&big);
}

TEST_F(PcacheTest, TruncateToZeroKeepsReferencedPageOne) {
  PageHeader* one = Fetch(1);
  // A nonzero fill makes the later check for zeroed content meaningful.
  std::memset(one->data, 0xAB, 1024);
  PageHeader* two = Fetch(2);
  zorbel3PcacheMakeDirty(two);
  zorbel3PcacheRelease(two);
  zorbel3PcacheTruncate(&cache_, 0);
  // Page 2 is dropped although dirty; page 1 stays because it is still referenced, but its content
  // is cleared.
  EXPECT_EQ(zorbel3PcachePageTotal(&cache_), 1);
  auto* bytes = static_cast<unsigned char*>(one->data);
  EXPECT_TRUE(std::all_of(bytes, bytes + 1024, [](unsigned char b) { return b == 0; }));
  EXPECT_EQ(cache_.dirtyHead, nullptr);
  zorbel3PcacheRelease(one);
}

TEST_F(PcacheTest, CreateModeOneRespectsPinnedLimit) {
  const zorbel3_pcache_methods2* store = zorbel3PcacheDefaultMethods();
  zorbel3_pcache* raw = store->xCreate(1024, 64, 1);
  ASSERT_NE(raw, nullptr);
  store->xCachesize(raw, 10);  // group maximum pinned becomes 10
  // None of these keys is unpinned, so all ten count against the pinned limit.
  for (unsigned key = 1; key <= 10; key++) ASSERT_NE(store->xFetch(raw, key, 2), nullptr);
  // Mode 1 is an optional request and gives up at the limit; mode 2 on the next line creates the
  // page regardless.
  EXPECT_EQ(store->xFetch(raw, 11, 1), nullptr);
  EXPECT_NE(store->xFetch(raw, 11, 2), nullptr);
  EXPECT_EQ(store->xPagecount(raw), 11);
  // Removes keys from 5 upwards, pinned or not, leaving 1 to 4.
  store->xTruncate(raw, 5);
  EXPECT_EQ(store->xPagecount(raw), 4);
  store->xDestroy(raw);
}

// Past the soft heap limit the store reuses an unpinned page rather than ask
// the allocator for more, and refuses optional pages while most are pinned.
TEST_F(PcacheTest, SoftHeapLimitMakesTheStoreRecycle) {
  const zorbel3_pcache_methods2* store = zorbel3PcacheDefaultMethods();
  zorbel3_pcache* raw = store->xCreate(1024, 64, 1);
  ASSERT_NE(raw, nullptr);
  store->xCachesize(raw, 100);
  zorbel3_pcache_page* first = store->xFetch(raw, 1, 2);
  ASSERT_NE(first, nullptr);
  // A discard argument of 0 keeps the page cached but unpinned, which makes it available for
  // recycling below.
  store->xUnpin(raw, first, 0);
  // The limit applies to the whole process, so the old value is kept and put back before the test
  // ends.
  zorbel3_int64 previous = zorbel3_soft_heap_limit64(1);  // usage is above it at once
  ASSERT_TRUE(zorbel3HeapNearlyFull());
  zorbel3_pcache_page* second = store->xFetch(raw, 2, 2);
  EXPECT_EQ(second, first);  // page 1's memory now holds page 2
  EXPECT_EQ(store->xPagecount(raw), 1);
  EXPECT_EQ(store->xFetch(raw, 3, 1), nullptr);  // one pinned, none recyclable
  zorbel3_soft_heap_limit64(previous);
  EXPECT_FALSE(zorbel3HeapNearlyFull());
  EXPECT_NE(store->xFetch(raw, 3, 1), nullptr);
  store->xDestroy(raw);
}

TEST_F(PcacheTest, SpillPicksOldestUnreferencedPageWithoutSyncNeed) {
  zorbel3PcacheSetCacheLimit(&cache_, 10);
  // Pages 1..4 dirty and unreferenced; page 1 still needs a journal sync.
  for (uint32_t n = 1; n <= 4; n++) {
    PageHeader* p = Fetch(n);
    if (n == 1) p->flags |= PAGE_NEED_SYNC;
    zorbel3PcacheMakeDirty(p);
    zorbel3PcacheRelease(p);
  }
  zorbel3_pcache_page* store = nullptr;
  ASSERT_EQ(zorbel3PcacheFetchWithSpill(&cache_, 5, &store), ZORBEL_OK);
  ASSERT_EQ(log_.pages.size(), 1u);
  // Page 1 is the oldest but needs a sync, so the search passes over it and takes page 2.
  EXPECT_EQ(log_.pages[0], 2u);
  zorbel3PcacheRelease(zorbel3PcacheFetchFinish(&cache_, 5, store));
  // A failing spill is reported; ZORBEL_BUSY is not an error.
  log_.result = ZORBEL_IOERR_WRITE;
  EXPECT_EQ(zorbel3PcacheFetchWithSpill(&cache_, 6, &store), ZORBEL_IOERR_WRITE);
  log_.result = ZORBEL_BUSY;
  EXPECT_EQ(zorbel3PcacheFetchWithSpill(&cache_, 6, &store), ZORBEL_OK);
  zorbel3PcacheRelease(zorbel3PcacheFetchFinish(&cache_, 6, store));
  // Some pages are still dirty, as the last two spills did not clean theirs.
  zorbel3PcacheMakeAllClean(&cache_);
}

TEST_F(PcacheTest, RecyclesUnpinnedPagesAtTheLimit) {
  zorbel3PcacheSetCacheLimit(&cache_, 12);
  for (uint32_t n = 1; n <= 100; n++) {
    PageHeader* p = Fetch(n);
    ASSERT_NE(p, nullptr);
    // Releasing at once leaves each page clean and unpinned, so 100 pages can pass through a limit
    // of 12 without a spill.
    zorbel3PcacheRelease(p);
  }
  EXPECT_LE(zorbel3PcachePageTotal(&cache_), 12);
  // The newest pages survive, the oldest were recycled.
  EXPECT_NE(zorbel3PcacheFetchStart(&cache_, 100, false), nullptr);
  EXPECT_EQ(zorbel3PcacheFetchStart(&cache_, 1, false), nullptr);
}

TEST(PcacheAllocTest, FailuresAtEveryAllocationReportNomemAndLeakNothing) {
  ASSERT_EQ(zorbel3PcacheInitialize(), ZORBEL_OK);
  // Taken after initialization, so memory that call keeps is not counted as a leak.
  int64_t baseline = zorbel3StatusValue(ZORBEL_STATUS_MEMORY_USED);
  bool completed = false;
  int n = 1;
  // Round n makes the nth allocation fail. The loop ends with the first round that finishes before
  // reaching its failure point; 500 only bounds a run that never gets there.
  for (; !completed && n < 500; n++) {
    SCOPED_TRACE(n);
    zorbel::test::FailAllocationAt(n);
    Pcache cache{};
    int rc = zorbel3PcacheCreate(1024, 16, true, nullptr, nullptr, &cache);
    bool failed = rc != ZORBEL_OK;
    if (rc == ZORBEL_OK) {
      for (uint32_t page = 1; page <= 300; page++) {
        zorbel3_pcache_page* store = zorbel3PcacheFetchStart(&cache, page, true);
        if (store == nullptr) rc = zorbel3PcacheFetchWithSpill(&cache, page, &store);
        if (rc != ZORBEL_OK) {
          EXPECT_EQ(rc, ZORBEL_NOMEM);
          failed = true;
          break;
        }
        zorbel3PcacheRelease(zorbel3PcacheFetchFinish(&cache, page, store));
      }
      // Also reached after the break above, so a cache that failed partway through must still free
      // everything it holds.
      zorbel3PcacheDestroy(&cache);
    } else {
      EXPECT_EQ(rc, ZORBEL_NOMEM);
    }
    int injected = zorbel::test::StopFailingAllocations();
    completed = injected == 0;
    if (!completed) {
      EXPECT_TRUE(failed || injected > 0);
    }
    // Checked after each round, whether creation failed, a fetch failed or nothing did.
    EXPECT_EQ(zorbel3StatusValue(ZORBEL_STATUS_MEMORY_USED), baseline);
  }
  EXPECT_TRUE(completed);
  // n is incremented once more after the completing round, so a value above 3 means at least
  // rounds 1 and 2 had a failure injected.
  EXPECT_GT(n, 3);
}

}  // namespace
