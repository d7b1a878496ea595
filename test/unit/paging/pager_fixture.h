// The pager test fixture: a pager over the in-memory fault VFS, with helpers
// that write whole transactions, read the database back as an image, and build
// journals by hand.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "test/support/fault_vfs.h"
#include "zorbel3/core/global.h"
#include "zorbel3/core/mem.h"
#include "zorbel3/paging/paging.h"
#include "zorbel3/paging/paging_int.h"

namespace pager_test {

using zorbel::test::FaultVfs;
using Image = std::vector<std::vector<unsigned char>>;  // page contents, index 0 = page 1

// Names handed to the pager carry an (empty) URI parameter block.
inline constexpr const char* kDb = "test.db\0";
inline constexpr int kPage = 1024;

// Byte i is page * 7 + version * 13 + i, cut to 8 bits. Page 2 at version 1 starts at 14 + 13 =
// 27, and at version 2 at 14 + 26 = 40, so a page in the wrong place or version shows up in a
// comparison.
inline std::vector<unsigned char> pattern(uint32_t page, int version) {
  std::vector<unsigned char> bytes(kPage);
  for (int i = 0; i < kPage; i++)
    bytes[static_cast<size_t>(i)] = static_cast<unsigned char>(page * 7 + version * 13 + i);
  // Keep the change-counter area out of the comparison by zeroing it.
  std::memset(bytes.data() + 24, 0, 16);
  // Read clears the same two ranges, 24 to 39 and 92 to 99, on every page. The ranges must stay
  // equal in both places or intact images would stop matching.
  std::memset(bytes.data() + 92, 0, 8);
  return bytes;
}

class PagerTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(zorbel3PcacheInitialize(), ZORBEL_OK); }
  void TearDown() override { Close(); }

  int Open(int journalMode = JOURNAL_MODE_DELETE) {
    Close();
    int rc = zorbel3PagerCreate(vfs_.vfs(), &pager_, kDb, 16, 0,
                                ZORBEL_OPEN_READWRITE | ZORBEL_OPEN_CREATE | ZORBEL_OPEN_MAIN_DB,
                                nullptr);
    if (rc != ZORBEL_OK) return rc;
    uint32_t size = kPage;
    rc = zorbel3PagerSetPagesize(pager_, &size, -1);
    zorbel3PagerSetJournalMode(pager_, journalMode);
    return rc;
  }
  void Close() {
    if (pager_ != nullptr) {
      EXPECT_EQ(zorbel3PagerClose(pager_, true), ZORBEL_OK);
    }
    pager_ = nullptr;
  }

  // Writes `pages` (1-based numbers to contents) in one transaction.
  int Write(const std::vector<std::pair<uint32_t, std::vector<unsigned char>>>& pages,
            bool commit = true) {
    return WriteTo(pager_, pages, commit);
  }
  static int WriteTo(Pager* pager,
                     const std::vector<std::pair<uint32_t, std::vector<unsigned char>>>& pages,
                     bool commit = true) {
    int rc = zorbel3PagerSharedLock(pager);
    if (rc != ZORBEL_OK) return rc;
    PageHeader* one = nullptr;
    rc = zorbel3PagerGetPage(pager, 1, &one, 0);
    if (rc != ZORBEL_OK) return rc;
    rc = zorbel3PagerBeginWrite(pager, false, false);
    for (size_t i = 0; rc == ZORBEL_OK && i < pages.size(); i++) {
      PageHeader* page = nullptr;
      rc = zorbel3PagerGetPage(pager, pages[i].first, &page, 0);
      if (rc == ZORBEL_OK) rc = zorbel3PagerWrite(page);
      if (rc == ZORBEL_OK) std::memcpy(page->data, pages[i].second.data(), kPage);
      zorbel3PagerUnref(page);
    }
    if (rc == ZORBEL_OK && commit) rc = zorbel3PagerCommitPhaseOne(pager, nullptr, false);
    if (rc == ZORBEL_OK && commit) rc = zorbel3PagerFinishCommit(pager);
    if (rc != ZORBEL_OK || !commit) {
      int rollback = zorbel3PagerRollback(pager);
      if (rc == ZORBEL_OK) rc = rollback;
    }
    zorbel3PagerUnref(one);
    return rc;
  }

  int Read(Image* image) { return ReadFrom(pager_, image); }
  static int ReadFrom(Pager* pager, Image* image) {
    image->clear();
    int rc = zorbel3PagerSharedLock(pager);
    if (rc != ZORBEL_OK) return rc;
    PageHeader* one = nullptr;
    rc = zorbel3PagerGetPage(pager, 1, &one, 0);
    uint32_t count = zorbel3PagerPagecount(pager);
    for (uint32_t n = 1; rc == ZORBEL_OK && n <= count; n++) {
      PageHeader* page = nullptr;
      rc = zorbel3PagerGetPage(pager, n, &page, 0);
      if (rc != ZORBEL_OK) break;
      std::vector<unsigned char> bytes(static_cast<unsigned char*>(page->data),
                                       static_cast<unsigned char*>(page->data) + kPage);
      std::memset(bytes.data() + 24, 0, 16);
      std::memset(bytes.data() + 92, 0, 8);
      image->push_back(bytes);
      zorbel3PagerUnref(page);
    }
    zorbel3PagerUnref(one);
    return rc;
  }

  // Gives the input for Write: Pages(2, 3, 2) is pages 2 and 3 at version 2, with both ends
  // included.
  std::vector<std::pair<uint32_t, std::vector<unsigned char>>> Pages(uint32_t first, uint32_t last,
                                                                     int version) {
    std::vector<std::pair<uint32_t, std::vector<unsigned char>>> out;
    for (uint32_t n = first; n <= last; n++) out.emplace_back(n, pattern(n, version));
    return out;
  }
  // The image a database of pages 1 to count should give, in the form Read returns it, with page n
  // at index n - 1.
  static Image ImageOf(uint32_t count, int version) {
    Image image;
    for (uint32_t n = 1; n <= count; n++) image.push_back(pattern(n, version));
    return image;
  }

  // Switches the pager to WAL mode the way the B-tree does when the file
  // header asks for it: with the shared lock held (the pager is left idle).
  int EnterWal() { return EnterWal(pager_); }
  static int EnterWal(Pager* pager) {
    int rc = zorbel3PagerSharedLock(pager);
    if (rc != ZORBEL_OK) return rc;
    bool alreadyOpen = false;
    return zorbel3PagerOpenWal(pager, &alreadyOpen);
  }
  // Opens another pager on the same file, as another process would.
  int OpenOther(Pager** out) {
    int rc = zorbel3PagerCreate(vfs_.vfs(), out, kDb, 16, 0,
                                ZORBEL_OPEN_READWRITE | ZORBEL_OPEN_CREATE | ZORBEL_OPEN_MAIN_DB,
                                nullptr);
    if (rc != ZORBEL_OK) return rc;
    uint32_t size = kPage;
    return zorbel3PagerSetPagesize(*out, &size, -1);
  }

  FaultVfs vfs_;
  Pager* pager_ = nullptr;
};

// Writes a hot journal by hand: header + records of `pages` at version 1.
inline std::vector<unsigned char> handJournal(uint32_t origPages, uint32_t records,
                                              const std::vector<uint32_t>& pages, bool validMagic) {
  // The header fills one 512-byte sector, and the first record follows directly after it. With two
  // pages the journal is 512 + 2 x 1032 = 2576 bytes long.
  std::vector<unsigned char> journal(512, 0);
  if (validMagic) {
    std::memcpy(journal.data(), kJournalMagic, 8);
  } else {
    journal[0] = 1;  // still hot (first byte set), but no valid magic
  }
  put4(journal.data() + 8, records);
  // The starting value for the checksums. It has to equal the 77 used for the records below, or
  // every record would be rejected.
  put4(journal.data() + 12, 77);
  put4(journal.data() + 16, origPages);
  put4(journal.data() + 20, 512);
  put4(journal.data() + 24, kPage);
  for (uint32_t n : pages) {
    std::vector<unsigned char> record(8 + kPage);
    put4(record.data(), n);
    std::vector<unsigned char> content = pattern(n, 1);
    std::memcpy(record.data() + 4, content.data(), kPage);
    // Adds every 200th byte from the end: 824, 624, 424, 224 and 24. For page 2 that is 77 + 83 +
    // 139 + 195 + 251 + 0 = 745, the last being 0 because pattern clears byte 24. Damage to any
    // other byte goes unnoticed.
    uint32_t checksum = 77;
    for (int i = kPage - 200; i > 0; i -= 200) checksum += content[static_cast<size_t>(i)];
    put4(record.data() + 4 + kPage, checksum);
    journal.insert(journal.end(), record.begin(), record.end());
  }
  return journal;
}

}  // namespace pager_test
