// The integrity check: a clean file gives no report; each kind of damage
// (crafted on a small database, with and without auto-vacuum) gives its
// message; the error allowance caps the report; I/O errors and allocation
// failures during the check end cleanly; and a loop of random damage never
// crashes, never writes, and finds a problem whenever the deep invariant
// checker does.
#include <functional>
#include <random>

#include "test/unit/btree/btree_fixture.h"
#include "zorbel3/core/mem.h"

namespace btree_test {
namespace {

// Compares the text reports of zorbel3BtreeCheckIntegrity with the damage done to a small database
// file. Build writes and commits the database, then keeps its bytes in file_ and its page numbers
// in layout_; a test edits a copy of those bytes while the B-tree is closed, and Integrity puts
// the copy into the in-memory VFS, opens it and runs the check. Build has to come before
// Integrity, because the tree roots to check come from layout_. Two tests then give the same
// damaged bytes to the fixture's Check, so that the two checkers can be held against each other.
constexpr uint32_t kPage = 512;

// Where things are in the test database.
struct Layout {
  uint32_t table = 0;
  uint32_t index = 0;
  // In key order with the rightmost child last, so element 0 is the leaf with the lowest rowids.
  std::vector<uint32_t> tableLeaves;  // children of the table's interior root
  uint32_t indexLeaf = 0;             // a leaf of the index (its root when it is one)
  uint32_t overflowFirst = 0;         // row 10's overflow chain: two pages
  uint32_t overflowSecond = 0;
  uint32_t trunk = 0;  // the first free-list trunk
  // Taken from the file header, not counted along the free list, so damage cases can write it back
  // with an offset.
  uint32_t freeCount = 0;
};

// The helpers work on raw file bytes, not through the engine, so an edit can break rules that the
// B-tree code would keep. Those that return a pointer point into the vector passed in, and the
// pointer lasts as long as that vector is not resized or replaced.
class IntegrityTest : public BtreeTest {
 protected:
  // Page numbers start at 1, so page 3 begins at byte 1024; `number` must be at least 1 and within
  // the file.
  static uint8_t* Page(Bytes& file, uint32_t number) { return file.data() + (number - 1) * kPage; }
  // The result is an offset from the start of the page, on page 1 too, where the B-tree header
  // comes after the 100-byte file header. The two-byte big-endian pointers follow a header of 8
  // bytes on a leaf or 12 on an interior page, so pointer 1 of an interior page is at bytes 14 and
  // 15. `index` is not checked against the cell count.
  static uint32_t CellPointer(Bytes& file, uint32_t page, uint32_t index) {
    const uint8_t* data = Page(file, page);
    const uint32_t header = page == 1 ? 100 : 0;
    const uint32_t pointers =
        header + (data[header] == kPageTableLeaf || data[header] == kPageIndexLeaf ? 8 : 12);
    return (uint32_t{data[pointers + 2 * index]} << 8) | data[pointers + 2 * index + 1];
  }
  // Moves the pointer and leaves the cell's bytes where they are. The header is taken to start at
  // byte 0, so `page` must not be 1.
  static void SetCellPointer(Bytes& file, uint32_t page, uint32_t index, uint32_t value) {
    uint8_t* data = Page(file, page);
    const uint32_t pointers = data[0] == kPageTableLeaf || data[0] == kPageIndexLeaf ? 8 : 12;
    data[pointers + 2 * index] = static_cast<uint8_t>(value >> 8);
    data[pointers + 2 * index + 1] = static_cast<uint8_t>(value);
  }
  // For pages other than 1, as the count is read at bytes 3 and 4 of the page. An interior page
  // has one child more than this count.
  static uint32_t CellCount(Bytes& file, uint32_t page) {
    const uint8_t* data = Page(file, page);
    return (uint32_t{data[3]} << 8) | data[4];
  }

  // A committed database on 512-byte pages: a two-level table of 120 rows
  // (every 10th spilling onto two overflow pages) and an index of `keys` keys,
  // after which rows 50 to 70 are deleted, leaving free pages (incremental
  // vacuum keeps them in an auto-vacuum file).
  void Build(bool autoVacuum, int keys = 40) {
    // A test may call Build several times; without the reset, tableLeaves would still hold the
    // leaves of the previous file.
    layout_ = Layout{};
    vfs_.Remove("test.db");
    ASSERT_EQ(OpenBtree(kPage), ZORBEL_OK);
    if (autoVacuum) {
      ASSERT_EQ(zorbel3BtreeSetAutoVacuum(bt_, 2), ZORBEL_OK);  // keeps the free pages
    }
    ASSERT_EQ(Begin(1), ZORBEL_OK);
    ASSERT_EQ(CreateTable(&layout_.table), ZORBEL_OK);
    ASSERT_EQ(CreateTable(&layout_.index, true), ZORBEL_OK);
    BtreeCursor* cursor = Cursor(layout_.table, true);
    for (int64_t row = 1; row <= 120; row++) {
      // Twelve rows, 10 to 120, get 1200 bytes. An overflow page gives its first 4 bytes to the
      // next page number, leaving 508 for data, so two pages carry up to 1016 bytes and the cell
      // keeps the rest.
      ASSERT_EQ(InsertRow(cursor, row, rowData(row, row % 10 == 0 ? 1200 : 40)), ZORBEL_OK);
    }
    int result = 0;
    ASSERT_EQ(SeekRow(cursor, 10, &result), ZORBEL_OK);
    // cursor->info describes the cell under the cursor once it is parsed, so this has to come
    // after the seek and before the overflow page is read from it.
    ASSERT_EQ(btreeCursorParseCell(cursor), ZORBEL_OK);
    layout_.overflowFirst = zorbel3BtreeCellOverflowPage(cursor->info);
    CloseCursor(cursor);
    BtreeCursor* index = Cursor(layout_.index, true, true);
    for (int i = 0; i < keys; i++) {
      // Starting at 1000 keeps the numbers four digits long, so text order equals insertion order.
      // Each record is 18 bytes (3 header, 7 text, 8 integer); with a size byte and a 2-byte
      // pointer that is 21 per key, so 24 fit in the 504 bytes of a leaf and 40 keys give the
      // index an interior root.
      ASSERT_EQ(InsertKey(index, indexRecord("key" + std::to_string(1000 + i), i)), ZORBEL_OK);
    }
    CloseCursor(index);
    cursor = Cursor(layout_.table, true);
    // Rows 50, 60 and 70 are long ones, and each gives back its two overflow pages.
    for (int64_t row = 50; row <= 70; row++) {
      ASSERT_EQ(SeekRow(cursor, row, &result), ZORBEL_OK);
      ASSERT_EQ(zorbel3BtreeDelete(cursor, 0), ZORBEL_OK);
    }
    CloseCursor(cursor);
    // Proves the starting file sound, index key order included, so that a later report can be put
    // down to the damage.
    ASSERT_EQ(Check({layout_.table, layout_.index}, {false, true}), ZORBEL_OK);
    ASSERT_EQ(Commit(), ZORBEL_OK);
    CloseBtree();
    file_ = vfs_.Content("test.db");
    uint8_t* root = Page(file_, layout_.table);
    // The child numbers below are read on the assumption of an interior root; a single-leaf table
    // would make them meaningless.
    ASSERT_EQ(root[0], kPageTableInterior);
    for (uint32_t i = 0; i < CellCount(file_, layout_.table); i++) {
      // An interior cell begins with the four-byte number of its left child.
      layout_.tableLeaves.push_back(get4(root + CellPointer(file_, layout_.table, i)));
    }
    // The rightmost child has no cell; its number is in the page header at byte 8.
    layout_.tableLeaves.push_back(get4(root + 8));
    uint8_t* indexRoot = Page(file_, layout_.index);
    layout_.indexLeaf = indexRoot[0] == kPageIndexLeaf
                            ? layout_.index
                            : get4(indexRoot + CellPointer(file_, layout_.index, 0));
    // The first four bytes of an overflow page name the next page in the chain.
    layout_.overflowSecond = get4(Page(file_, layout_.overflowFirst));
    layout_.trunk = get4(file_.data() + kHeaderFirstTrunk);
    layout_.freeCount = get4(file_.data() + kHeaderFreePageCount);
    // The cases below drop a leaf from the trunk and set the header count to 1, which needs more
    // free pages than that.
    ASSERT_GT(layout_.freeCount, 3u);
  }

  // Runs the check over both trees of `file` (and page 1); returns the report
  // ("" for none) and sets `*errors`. The file must come out unchanged.
  std::string Integrity(const Bytes& file, int allowance = 100, int* errors = nullptr) {
    vfs_.SetContent("test.db", file);
    // Makes the journal test at the end speak for this run and not for an earlier one.
    vfs_.Remove("test.db-journal");
    std::string text = "(not checked)";
    // On this path `*errors` is not set and the B-tree stays open; the next OpenBtree or TearDown
    // closes it. The random damage test compares against this exact text.
    if (OpenBtree(0) != ZORBEL_OK || Begin(0) != ZORBEL_OK) return text;
    // Counted after the transaction has begun and compared after the close, so the check, the
    // commit and the close must all leave the file alone.
    const int writesBefore = vfs_.mutatingCalls();
    const uint32_t roots[] = {1, layout_.table, layout_.index};
    // Starting at -1 makes a count that was never stored fail the comparison with a null report.
    int count = -1;
    char* report = zorbel3BtreeCheckIntegrity(bt_, roots, 3, allowance, &count);
    text = report == nullptr ? "" : report;
    EXPECT_EQ(report == nullptr, count == 0);
    zorbel3_free(report);
    if (errors != nullptr) *errors = count;
    EXPECT_EQ(Commit(), ZORBEL_OK);
    CloseBtree();
    EXPECT_EQ(vfs_.mutatingCalls(), writesBefore);
    EXPECT_EQ(vfs_.Content("test.db"), file);
    EXPECT_FALSE(vfs_.Exists("test.db-journal"));
    return text;
  }

  // The pointer-map entry of `page` in `file`.
  static uint8_t* PtrmapEntry(Bytes& file, uint32_t page) {
    // For auto-vacuum files. An entry is one type byte followed by the four-byte number of the
    // parent page, so callers write the parent at entry + 1.
    const uint32_t map = zorbel3BtreePtrmapPage(kPage, zorbel3PendingBytePage(kPage), page);
    uint32_t offset = 0;
    EXPECT_EQ(zorbel3BtreePtrmapOffset(kPage, map, page, &offset), ZORBEL_OK);
    return Page(file, map) + offset;
  }

  Layout layout_;
  // Stays undamaged: tests edit a copy, so the page numbers in layout_ remain true of it.
  Bytes file_;
};

TEST_F(IntegrityTest, CleanFilesHaveNoReport) {
  for (bool autoVacuum : {false, true}) {
    SCOPED_TRACE(autoVacuum);
    Build(autoVacuum);
    // Not 0, so the test shows that the check stores a count even when it finds nothing.
    int errors = -1;
    EXPECT_EQ(Integrity(file_, 100, &errors), "");
    EXPECT_EQ(errors, 0);
  }
  // An empty file has nothing to check.
  vfs_.Remove("test.db");
  ASSERT_EQ(OpenBtree(kPage), ZORBEL_OK);
  ASSERT_EQ(Begin(0), ZORBEL_OK);
  int errors = -1;
  const uint32_t root = 1;
  EXPECT_EQ(zorbel3BtreeCheckIntegrity(bt_, &root, 1, 10, &errors), nullptr);
  EXPECT_EQ(errors, 0);
  ASSERT_EQ(Commit(), ZORBEL_OK);
}

struct DamageCase {
  const char* name;
  // Needed by the cases that edit pointer-map entries, which exist in auto-vacuum files.
  bool autoVacuum;
  // Damages the file; returns the lines the report must contain.
  std::function<std::vector<std::string>(IntegrityTest* test, Bytes& file, const Layout& at)>
      damage;
  // When set, the lines must also come in the order given and the error count must equal their
  // number. When clear, the damage may bring further messages, which the test lets pass.
  bool exact;  // the report is exactly those lines
};

// Republishes the protected helpers as public members; the damage functions call them through the
// alias T.
class IntegrityDamageTest : public IntegrityTest {
 public:
  using IntegrityTest::CellCount;
  using IntegrityTest::CellPointer;
  using IntegrityTest::Page;
  using IntegrityTest::PtrmapEntry;
  using IntegrityTest::SetCellPointer;
};

// Decimal text for the expected messages. The loop counter in the allocation test has the same
// name and hides this function there.
std::string n(uint32_t value) { return std::to_string(value); }

// Each damage function builds its expected lines from the layout and the bytes it edits, so no
// page number has to be fixed in the table.
TEST_F(IntegrityDamageTest, EachKindOfDamageGivesItsMessage) {
  using T = IntegrityDamageTest;
  const std::vector<DamageCase> cases = {
      {"rowids swapped on a leaf", false,
       [](IntegrityTest*, Bytes& file, const Layout& at) {
         const uint32_t leaf = at.tableLeaves[0];
         const uint32_t first = T::CellPointer(file, leaf, 0);
         const uint32_t second = T::CellPointer(file, leaf, 1);
         // The cells stay in place and their pointers trade places, so rowid 2 now comes before
         // rowid 1 and no byte is claimed twice.
         T::SetCellPointer(file, leaf, 0, second);
         T::SetCellPointer(file, leaf, 1, first);
         return std::vector<std::string>{"On tree page " + n(leaf) +
                                         " cell 0: Rowid 2 out of order"};
       },
       true},
      {"a free page dropped from its trunk", false,
       [](IntegrityTest*, Bytes& file, const Layout& at) {
         uint8_t* trunk = T::Page(file, at.trunk);
         const uint32_t leaves = get4(trunk + 4);
         const uint32_t lost = get4(trunk + 8 + 4 * (leaves - 1));
         // A trunk holds its leaf count at byte 4 and the leaf numbers from byte 8. Lowering this
         // count and the header count together keeps the free list consistent, so the lost page is
         // the sole complaint.
         put4(trunk + 4, leaves - 1);
         put4(file.data() + kHeaderFreePageCount, at.freeCount - 1);
         return std::vector<std::string>{"Page " + n(lost) + " is never used"};
       },
       true},
      {"a child referenced twice", false,
       [](IntegrityTest*, Bytes& file, const Layout& at) {
         uint8_t* root = T::Page(file, at.table);
         // The first child pointer now repeats the second, so one leaf is reached twice and the
         // other not at all.
         put4(root + T::CellPointer(file, at.table, 0), at.tableLeaves[1]);
         return std::vector<std::string>{"On tree page " + n(at.table) +
                                             " cell 0: 2nd reference to page " +
                                             n(at.tableLeaves[1]),
                                         "Page " + n(at.tableLeaves[0]) + " is never used"};
       },
       false},
      {"two cells at one offset", false,
       [](IntegrityTest*, Bytes& file, const Layout& at) {
         // The two cells lowest on the page: the overlap is the first range
         // pulled, so the fragment count is not judged.
         const uint32_t count = T::CellCount(file, at.indexLeaf);
         const uint32_t cell = T::CellPointer(file, at.indexLeaf, count - 1);
         // The last two cells now have the same key as well, but that brings no message, since the
         // check has no key description to compare keys with.
         T::SetCellPointer(file, at.indexLeaf, count - 2, cell);
         return std::vector<std::string>{"Multiple uses for byte " + n(cell) + " of page " +
                                         n(at.indexLeaf)};
       },
       true},
      {"a wrong fragment count", false,
       [](IntegrityTest*, Bytes& file, const Layout& at) {
         uint8_t* leaf = T::Page(file, at.indexLeaf);
         const uint32_t actual = leaf[7];
         // Byte 7 of the header holds the fragment count; the cells are untouched, so just the
         // stored number disagrees.
         leaf[7] = static_cast<uint8_t>(actual + 3);
         return std::vector<std::string>{"Fragmentation of " + n(actual) + " bytes reported as " +
                                         n(actual + 3) + " on page " + n(at.indexLeaf)};
       },
       true},
      {"a cell pointer into the header", false,
       [](IntegrityTest*, Bytes& file, const Layout& at) {
         const uint32_t leaf = at.tableLeaves[0];
         T::SetCellPointer(file, leaf, 0, 3);
         const uint8_t* data = T::Page(file, leaf);
         // The lower bound in the message is the start of the cell content, kept at bytes 5 and 6;
         // the upper bound, 508, is the page size less 4.
         const uint32_t content = (uint32_t{data[5]} << 8) | data[6];
         return std::vector<std::string>{"On tree page " + n(leaf) +
                                         " cell 0: Offset 3 out of range " + n(content) + "..508"};
       },
       true},
      {"a cell running off the page", false,
       [](IntegrityTest*, Bytes& file, const Layout& at) {
         const uint32_t leaf = at.tableLeaves[0];
         uint32_t last = 0;
         for (uint32_t i = 0; i < T::CellCount(file, leaf); i++) {
           if (T::CellPointer(file, leaf, i) > T::CellPointer(file, leaf, last)) last = i;
         }
         // 120 is below 128, so it still fits a one-byte size. A 40-byte row takes a 42-byte cell;
         // one starting at 470 ends at 512, but with this size it would run to 592.
         T::Page(file, leaf)[T::CellPointer(file, leaf, last)] = 120;  // payload size
         return std::vector<std::string>{"On tree page " + n(leaf) + " cell " + n(last) +
                                         ": Extends off end of page"};
       },
       false},
      {"a child beyond the file", false,
       [](IntegrityTest*, Bytes& file, const Layout& at) {
         uint8_t* root = T::Page(file, at.table);
         // One bad number gives three messages: the page cannot exist, its depth does not match
         // that of its siblings, and the real leaf is no longer reached.
         put4(root + T::CellPointer(file, at.table, 0), 60000);
         const std::string prefix = "On tree page " + n(at.table) + " cell 0: ";
         return std::vector<std::string>{prefix + "invalid page number 60000",
                                         prefix + "Child page depth differs",
                                         "Page " + n(at.tableLeaves[0]) + " is never used"};
       },
       false},
      {"an overflow chain cut short", false,
       [](IntegrityTest*, Bytes& file, const Layout& at) {
         put4(T::Page(file, at.overflowFirst), 0);
         return std::vector<std::string>{
             "1 of 2 pages missing from overflow list starting at " + n(at.overflowFirst),
             "Page " + n(at.overflowSecond) + " is never used"};
       },
       false},
      {"an overflow chain longer than its payload", false,
       [](IntegrityTest*, Bytes& file, const Layout& at) {
         // The second page should end the chain with 0; a third link is more than 1200 bytes of
         // payload call for.
         put4(T::Page(file, at.overflowSecond), at.tableLeaves[0]);
         return std::vector<std::string>{"overflow list starting at " + n(at.overflowFirst) +
                                         " is longer than its payload"};
       },
       false},
      {"a free count too small", false,
       [](IntegrityTest*, Bytes& file, const Layout&) {
         put4(file.data() + kHeaderFreePageCount, 1);
         return std::vector<std::string>{"Main freelist: free-page count in header is too small"};
       },
       false},
      {"a free count too large", false,
       [](IntegrityTest*, Bytes& file, const Layout& at) {
         // The chain itself is unchanged, so the shortfall is exactly the 3 added here: a count of
         // 7 would give "3 of 10".
         put4(file.data() + kHeaderFreePageCount, at.freeCount + 3);
         return std::vector<std::string>{"Main freelist: 3 of " + n(at.freeCount + 3) +
                                         " pages missing from overflow list starting at " +
                                         n(at.trunk)};
       },
       true},
      {"a trunk with too many leaves", false,
       [](IntegrityTest*, Bytes& file, const Layout& at) {
         // After its 8 bytes of header, a 512-byte trunk has room for (512 - 8) / 4 = 126 leaf
         // numbers.
         put4(T::Page(file, at.trunk) + 4, 200);
         return std::vector<std::string>{"Main freelist: freelist leaf count too big on page " +
                                         n(at.trunk)};
       },
       false},
      {"a page of an unknown kind", false,
       [](IntegrityTest*, Bytes& file, const Layout& at) {
         T::Page(file, at.tableLeaves[0])[0] = 0x07;
         return std::vector<std::string>{
             "Page " + n(at.tableLeaves[0]) + ": btreeInitPage() returns error code 11",
             "On tree page " + n(at.table) + " cell 0: Child page depth differs"};
       },
       false},
      {"a leaf without cells", false,
       [](IntegrityTest*, Bytes& file, const Layout& at) {
         uint8_t* leaf = T::Page(file, at.tableLeaves[1]);
         leaf[3] = 0;
         leaf[4] = 0;
         return std::vector<std::string>{"Page " + n(at.tableLeaves[1]) +
                                         ": no cells on a page below the root"};
       },
       false},
      {"an interior root without cells", false,
       [](IntegrityTest*, Bytes& file, const Layout& at) {
         uint8_t* root = T::Page(file, at.index);
         // The message expected here is about an interior root, so the index must have outgrown a
         // single leaf.
         EXPECT_EQ(root[0], kPageIndexInterior);
         root[3] = 0;
         root[4] = 0;
         return std::vector<std::string>{"Page " + n(at.index) + ": no cells on an interior root"};
       },
       false},
      {"a trunk beside a zero free count", false,
       [](IntegrityTest*, Bytes& file, const Layout&) {
         put4(file.data() + kHeaderFreePageCount, 0);
         return std::vector<std::string>{"Main freelist: free-page count in header is too small"};
       },
       false},
      {"an index page in a table tree", false,
       [](IntegrityTest*, Bytes& file, const Layout& at) {
         uint8_t* root = T::Page(file, at.table);
         // The leaf still belongs to the index tree too, so a second reference to it may be
         // reported beside this line.
         put4(root + T::CellPointer(file, at.table, 0), at.indexLeaf);
         return std::vector<std::string>{"Page " + n(at.indexLeaf) +
                                         ": index page in a table tree"};
       },
       false},
      {"a wrong parent in the pointer map", true,
       [](IntegrityTest*, Bytes& file, const Layout& at) {
         // The type byte stays 5 and the parent changes from the table's root to page 1, hence
         // "(5,1)" in the message.
         put4(T::PtrmapEntry(file, at.tableLeaves[0]) + 1, 1);
         return std::vector<std::string>{"On tree page " + n(at.table) +
                                         " cell 0: Bad ptr map entry key=" + n(at.tableLeaves[0]) +
                                         " expected=(5," + n(at.table) + ") got=(5,1)"};
       },
       true},
      {"an unknown pointer-map type", true,
       [](IntegrityTest*, Bytes& file, const Layout& at) {
         T::PtrmapEntry(file, at.overflowSecond)[0] = 9;
         return std::vector<std::string>{"Failed to read ptrmap key=" + n(at.overflowSecond)};
       },
       false},
      {"a root whose entry is not a root's", true,
       [](IntegrityTest*, Bytes& file, const Layout& at) {
         uint8_t* entry = T::PtrmapEntry(file, at.index);
         // A root's entry is (1,0), as it has no parent; this one now claims to be a child of the
         // table's root.
         entry[0] = kPtrmapBtree;
         put4(entry + 1, at.table);
         return std::vector<std::string>{"Bad ptr map entry key=" + n(at.index) +
                                         " expected=(1,0) got=(5," + n(at.table) + ")"};
       },
       true},
      {"a pointer-map page used as an overflow page", true,
       [](IntegrityTest*, Bytes& file, const Layout& at) {
         // Page 2 of an auto-vacuum file is a pointer-map page, which no tree or chain may refer
         // to.
         put4(T::Page(file, at.overflowFirst), 2);
         return std::vector<std::string>{"Pointer map page 2 is referenced"};
       },
       false},
  };
  for (const DamageCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Rebuilt for each case, since the vacuum mode varies and the damage functions rely on a
    // matching layout_.
    Build(c.autoVacuum);
    Bytes file = file_;
    const std::vector<std::string> expected = c.damage(this, file, layout_);
    int errors = 0;
    const std::string report = Integrity(file, 100, &errors);
    std::string joined;
    for (const std::string& line : expected) {
      EXPECT_NE(report.find(line), std::string::npos) << "missing: " << line << "\nreport:\n"
                                                      << report;
      joined += (joined.empty() ? "" : "\n") + line;
    }
    if (c.exact) {
      EXPECT_EQ(report, joined);
      EXPECT_EQ(errors, static_cast<int>(expected.size()));
    }
    // The deep invariant checker agrees that the file is damaged.
    vfs_.SetContent("test.db", file);
    ASSERT_EQ(OpenBtree(0), ZORBEL_OK);
    // Damage to the file header may be refused here already; then there is no transaction to check
    // or commit.
    if (Begin(0) == ZORBEL_OK) {
      // Without the index flags the deep checker gets no key description either, so both checkers
      // judge the same things.
      EXPECT_NE(Check({layout_.table, layout_.index}), ZORBEL_OK);
      ASSERT_EQ(Commit(), ZORBEL_OK);
    }
    CloseBtree();
  }
}

TEST_F(IntegrityTest, AllowanceCapsTheReport) {
  Build(false);
  Bytes file = file_;
  uint8_t* root = Page(file, layout_.table);
  put4(root + CellPointer(file, layout_.table, 0), 60000);  // three problems at least
  int errors = 0;
  const std::string one = Integrity(file, 1, &errors);
  EXPECT_EQ(errors, 1);
  EXPECT_EQ(one,
            "On tree page " + std::to_string(layout_.table) + " cell 0: invalid page number 60000");
  const std::string all = Integrity(file, 100, &errors);
  EXPECT_GE(errors, 3);
  // The allowance cuts the report short but does not change which problem comes first.
  EXPECT_EQ(all.substr(0, one.size()), one);
}

TEST_F(IntegrityTest, IoErrorsAndAllocationFailuresEndCleanly) {
  Build(true);
  const uint32_t roots[] = {1, layout_.table, layout_.index};
  // An I/O error at each read of the check: a message, never a crash.
  bool sawReadFailure = false;
  // Each pass fails one call later than the last, until a pass ends with no fault fired; 200 is
  // just an upper bound.
  for (int failAt = 1; failAt < 200; failAt++) {
    SCOPED_TRACE(failAt);
    vfs_.SetContent("test.db", file_);
    ASSERT_EQ(OpenBtree(0), ZORBEL_OK);
    // A small cache makes the check go back to the file for pages, giving the fault more reads to
    // hit.
    zorbel3BtreeSetCacheSize(bt_, 10);
    ASSERT_EQ(Begin(0), ZORBEL_OK);
    // Armed after Begin, so the counted calls start with those of the check.
    vfs_.FailAt(failAt);
    int errors = 0;
    char* report = zorbel3BtreeCheckIntegrity(bt_, roots, 3, 100, &errors);
    const bool fired = vfs_.faultFired();
    // Disarmed before the commit and close, which are not under test; whether the fault fired is
    // read first.
    vfs_.FailAt(0);
    if (report != nullptr) {
      const std::string text = report;
      sawReadFailure |= text.find("unable to get the page. error code=266") != std::string::npos ||
                        text.find("failed to get page") != std::string::npos ||
                        text.find("Failed to read ptrmap key=") != std::string::npos;
    }
    zorbel3_free(report);
    zorbel::ignoreResult(Commit());
    CloseBtree();
    if (!fired) break;
  }
  // Keeps the loop from passing without a single read failure having reached a report.
  EXPECT_TRUE(sawReadFailure);
  // An allocation failure at each allocation: no report and a counted error,
  // or the whole (empty) report; memory balanced either way.
  vfs_.SetContent("test.db", file_);
  ASSERT_EQ(OpenBtree(0), ZORBEL_OK);
  ASSERT_EQ(Begin(0), ZORBEL_OK);
  int clean = -1;
  EXPECT_EQ(zorbel3BtreeCheckIntegrity(bt_, roots, 3, 100, &clean), nullptr);  // warms the cache
  EXPECT_EQ(clean, 0);
  for (int n = 1;; n++) {
    SCOPED_TRACE(n);
    // Measured after the warming run, so pages cached there do not upset the balance; the report
    // is freed before the second reading.
    const int64_t before = zorbel3_memory_used();
    zorbel::test::FailAllocationAt(n);
    int errors = 0;
    char* report = zorbel3BtreeCheckIntegrity(bt_, roots, 3, 100, &errors);
    const int injected = zorbel::test::StopFailingAllocations();
    if (injected == 0) {
      EXPECT_EQ(report, nullptr);
      EXPECT_EQ(errors, 0);
    } else if (report == nullptr) {
      // The report was dropped and the failure counted, unless the failed
      // allocation was one the engine can do without.
      EXPECT_LE(errors, 1);
    } else {
      // A page that could not be loaded is a message of its own.
      const std::string text = report;
      EXPECT_TRUE(text.find("error code=7") != std::string::npos ||
                  text.find("Failed to read ptrmap") != std::string::npos)
          << text;
      EXPECT_GE(errors, 1);
    }
    zorbel3_free(report);
    EXPECT_EQ(zorbel3_memory_used(), before);
    if (injected == 0) break;
    // The loop has no bound of its own and ends at the first run in which no allocation was made
    // to fail.
    ASSERT_LT(n, 100);
  }
  ASSERT_EQ(Commit(), ZORBEL_OK);
}

// Random damage: bytes of random pages overwritten, mostly in page headers. The check must end,
// write nothing, and report a problem whenever the deep checker finds one (index key order aside:
// the check has no key description, so neither does the deep checker here). BTREE_INTEGRITY_ROUNDS
// runs more rounds by hand.
TEST_F(IntegrityTest, RandomDamageIsFoundAndNothingIsWritten) {
  const char* extra = std::getenv("BTREE_INTEGRITY_ROUNDS");
  // Text that is not a number gives 0 rounds, and the test then fails at its last expectation, so
  // the variable must hold a positive number.
  const int rounds = extra != nullptr ? std::atoi(extra) : 150;
  // The fixed seed makes a failing round come back on the next run. The generator carries on from
  // one vacuum mode to the other, so changing the number of rounds also changes the damage in the
  // second.
  std::mt19937 rng(4242);
  for (bool autoVacuum : {false, true}) {
    Build(autoVacuum, 150);
    const uint32_t pages = static_cast<uint32_t>(file_.size() / kPage);
    int found = 0;
    for (int round = 0; round < rounds; round++) {
      SCOPED_TRACE(testing::Message() << autoVacuum << " round " << round);
      Bytes file = file_;
      for (int hits = 1 + static_cast<int>(rng() % 4); hits > 0; hits--) {
        // Half of the hits land in a page's header and cell pointers, where
        // most bytes matter; the others anywhere past the file header.
        const uint32_t page = 1 + rng() % pages;
        // Spares the 100-byte file header, where damage could stop the file from opening before
        // the check runs.
        const uint32_t start = page == 1 ? 100 : 0;
        const uint32_t at = start + rng() % (rng() % 2 == 0 ? 40 : kPage - start);
        // The new byte may equal the old one or land in unused space, so a round can leave the
        // file sound.
        file[(page - 1) * kPage + at] = static_cast<uint8_t>(rng());
      }
      int errors = 0;
      const std::string report = Integrity(file, 50, &errors);
      if (report == "(not checked)") continue;
      EXPECT_LE(errors, 50);
      vfs_.SetContent("test.db", file);
      ASSERT_EQ(OpenBtree(0), ZORBEL_OK);
      ASSERT_EQ(Begin(0), ZORBEL_OK);
      const int deep = Check({layout_.table, layout_.index});
      ASSERT_EQ(Commit(), ZORBEL_OK);
      CloseBtree();
      // The comparison goes one way: the integrity check may report something the deep checker
      // accepts, but not the reverse.
      if (deep != ZORBEL_OK) {
        EXPECT_GT(errors, 0) << "the deep checker found damage the integrity check missed";
        found++;
      }
    }
    // Guards against damage that is mostly harmless: of 150 rounds in each mode, more than 30 must
    // be found by the deep checker.
    EXPECT_GT(found, rounds / 5);
  }
}

}  // namespace
}  // namespace btree_test
