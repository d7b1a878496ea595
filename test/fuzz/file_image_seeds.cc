// Writes the seed inputs of the file_image fuzz target: small valid database
// images built through the B-tree layer (page sizes from 512 to 65536, with
// and without auto-vacuum, tables and indexes with overflow chains and free
// pages, a schema table naming the roots), images with a hot journal left by a
// power cut in the middle of a commit, and the damaged images of faults the
// target once found.
//
//   fuzz_file_image_seeds DIR
//
// Each file is an input in the target's layout: a flag byte, the image length
// (4 bytes, big-endian), the image, then the journal when the flag says so.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "test/support/fault_vfs.h"
#include "zorbel3/api/connection.h"
#include "zorbel3/btree/btree.h"
#include "zorbel3/btree/btree_int.h"
#include "zorbel3/core/core.h"
#include "zorbel3/vm/vm.h"

namespace {

using Bytes = std::vector<uint8_t>;
constexpr const char* kName = "fuzz.db\0";
constexpr int kOpenFlags = ZORBEL_OPEN_READWRITE | ZORBEL_OPEN_CREATE | ZORBEL_OPEN_MAIN_DB;

void require(int rc, const char* what) {
  if (rc != ZORBEL_OK) {
    std::fprintf(stderr, "fuzz_file_image_seeds: %s failed with %d\n", what, rc);
    std::exit(1);
  }
}

void putVarint(Bytes* out, uint64_t value) {
  uint8_t buffer[9];
  const int bytes = zorbel3PutVarint(buffer, value);
  out->insert(out->end(), buffer, buffer + bytes);
}

// A record from its header (without the size byte, at most 126 bytes) and body.
Bytes joinRecord(const Bytes& header, const Bytes& body) {
  Bytes record(1 + header.size() + body.size());
  record[0] = static_cast<uint8_t>(1 + header.size());
  std::memcpy(record.data() + 1, header.data(), header.size());
  std::memcpy(record.data() + 1 + header.size(), body.data(), body.size());
  return record;
}

// A schema-table record: type, name, table name, root page, SQL text.
Bytes schemaRecord(const std::string& type, const std::string& name, uint32_t root) {
  const std::string sql = "CREATE " + type + " " + name + "(a, b)";
  Bytes header;
  Bytes body;
  for (const std::string* text : {&type, &name, &name}) {
    putVarint(&header, 13 + 2 * text->size());
    body.insert(body.end(), text->begin(), text->end());
  }
  header.push_back(4);  // a 4-byte integer
  for (int shift = 24; shift >= 0; shift -= 8) body.push_back(static_cast<uint8_t>(root >> shift));
  putVarint(&header, 13 + 2 * sql.size());
  body.insert(body.end(), sql.begin(), sql.end());
  return joinRecord(header, body);
}

// An index record: a text and an integer.
Bytes keyRecord(const std::string& text, int64_t value) {
  Bytes header;
  putVarint(&header, 13 + 2 * text.size());
  header.push_back(6);
  Bytes body(text.begin(), text.end());
  for (int shift = 56; shift >= 0; shift -= 8) {
    body.push_back(static_cast<uint8_t>(static_cast<uint64_t>(value) >> shift));
  }
  return joinRecord(header, body);
}

struct Database {
  zorbel::test::FaultVfs vfs{"seedvfs"};
  zorbel3* db = nullptr;
  Btree* bt = nullptr;
  KeyInfo* keyInfo = nullptr;
  uint32_t table = 0;
  uint32_t index = 0;

  Database(int pageSize, int autoVacuum) {
    require(zorbel3_open_v2(":memory:", &db, ZORBEL_OPEN_READWRITE | ZORBEL_OPEN_CREATE, nullptr),
            "open");
    keyInfo = zorbel3KeyInfoAlloc(db, 1, 1);
    require(zorbel3BtreeOpen(vfs.vfs(), kName, db, &bt, 0, kOpenFlags), "btree open");
    require(zorbel3BtreeSetPageSize(bt, pageSize, 0, false), "page size");
    require(zorbel3BtreeSetAutoVacuum(bt, autoVacuum), "auto-vacuum");
  }
  ~Database() {
    zorbel::ignoreResult(zorbel3BtreeClose(bt));  // always succeeds
    zorbel3KeyInfoUnref(keyInfo);
    zorbel::ignoreResult(zorbel3_close(db));  // no statements are open
  }

  void WithCursor(uint32_t root, bool isIndex, const std::function<void(BtreeCursor*)>& body) {
    Bytes memory(static_cast<size_t>(zorbel3BtreeCursorSize()));
    auto* cursor = reinterpret_cast<BtreeCursor*>(memory.data());
    zorbel3BtreeCursorZero(cursor);
    require(zorbel3BtreeCursor(bt, root, BTREE_WRCSR, isIndex ? keyInfo : nullptr, cursor),
            "cursor");
    body(cursor);
    zorbel3BtreeCloseCursor(cursor);
  }
  static void InsertRow(BtreeCursor* cursor, int64_t rowid, const Bytes& data) {
    InsertPayload payload{};
    payload.keyBytes = rowid;
    payload.data = data.data();
    payload.dataBytes = static_cast<int>(data.size());
    require(zorbel3BtreeInsert(cursor, &payload, 0, 0), "insert row");
  }
  static void InsertKey(BtreeCursor* cursor, const Bytes& record) {
    InsertPayload payload{};
    payload.key = record.data();
    payload.keyBytes = static_cast<int64_t>(record.size());
    require(zorbel3BtreeInsert(cursor, &payload, 0, 0), "insert key");
  }

  // A table of `rows` rows (every 9th spilling onto overflow pages) and an
  // index of `keys` keys, both named in the schema table; then every 5th row
  // is deleted, leaving free pages.
  void Fill(int rows, int keys, uint32_t pageSize) {
    require(zorbel3BtreeBeginTrans(bt, 1), "begin");
    require(zorbel3BtreeCreateTable(bt, &table, BTREE_INTKEY), "create table");
    require(zorbel3BtreeCreateTable(bt, &index, BTREE_BLOBKEY), "create index");
    WithCursor(1, false, [&](BtreeCursor* cursor) {
      InsertRow(cursor, 1, schemaRecord("table", "t", table));
      InsertRow(cursor, 2, schemaRecord("index", "i", index));
    });
    WithCursor(table, false, [&](BtreeCursor* cursor) {
      for (int i = 1; i <= rows; i++) {
        const size_t size = i % 9 == 0 ? pageSize + 100 * static_cast<size_t>(i % 4) : 20 + i % 30;
        InsertRow(cursor, i, Bytes(size, static_cast<uint8_t>(i)));
      }
    });
    WithCursor(index, true, [&](BtreeCursor* cursor) {
      for (int i = 0; i < keys; i++) {
        InsertKey(cursor, keyRecord(std::string(i % 7 == 0 ? pageSize / 2 : 6, 'k') +
                                        std::to_string(i * 31 % 97),
                                    i));
      }
    });
    WithCursor(table, false, [&](BtreeCursor* cursor) {
      for (int i = 5; i <= rows; i += 5) {
        int result = 0;
        require(zorbel3BtreeMovetoUnpacked(cursor, nullptr, i, 0, &result), "seek");
        if (result == 0) require(zorbel3BtreeDelete(cursor, 0), "delete");
      }
    });
    require(zorbel3BtreeCommit(bt), "commit");
  }

  Bytes Image() { return vfs.Content("fuzz.db"); }
};

void writeInput(const std::string& dir, const std::string& name, const Bytes& image,
                const Bytes* journal = nullptr, uint8_t flags = 0) {
  Bytes input;
  input.push_back(static_cast<uint8_t>(flags | (journal != nullptr ? 1 : 0)));
  for (int shift = 24; shift >= 0; shift -= 8) {
    input.push_back(static_cast<uint8_t>(image.size() >> shift));
  }
  input.insert(input.end(), image.begin(), image.end());
  if (journal != nullptr) input.insert(input.end(), journal->begin(), journal->end());
  const std::string path = dir + "/" + name;
  FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr || std::fwrite(input.data(), 1, input.size(), file) != input.size()) {
    std::fprintf(stderr, "fuzz_file_image_seeds: cannot write %s\n", path.c_str());
    std::exit(1);
  }
  std::fclose(file);
}

uint8_t* pageOf(Bytes& image, uint32_t pageSize, uint32_t number) {
  return image.data() + static_cast<size_t>(number - 1) * pageSize;
}

// A commit cut by a power failure after `cut` writes: the image as written so
// far and the hot journal beside it.
void writeHotJournal(const std::string& dir, const std::string& name, int pageSize) {
  for (int cut = 1; cut < 200; cut++) {
    Database database(pageSize, 0);
    database.Fill(60, 20, static_cast<uint32_t>(pageSize));
    const Bytes before = database.Image();
    require(zorbel3BtreeBeginTrans(database.bt, 1), "begin");
    database.WithCursor(database.table, false, [&](BtreeCursor* cursor) {
      for (int i = 1; i <= 60; i += 2) {
        Database::InsertRow(cursor, i, Bytes(40 + i, 0xEE));
      }
    });
    database.vfs.CutPowerAfter(cut);
    const int rc = zorbel3BtreeCommit(database.bt);
    const Bytes image = database.Image();
    const Bytes journal = database.vfs.Content("fuzz.db-journal");
    if (rc != ZORBEL_OK && image != before && !journal.empty() && journal[0] != 0) {
      writeInput(dir, name, image, &journal);
      database.vfs.Crash();
      return;
    }
    database.vfs.Crash();
  }
  std::fprintf(stderr, "fuzz_file_image_seeds: no cut left a hot journal\n");
  std::exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s DIR\n", argv[0]);
    return 2;
  }
  const std::string dir = argv[1];
  require(zorbel3_initialize(), "initialize");
  {
    Database empty(512, 0);
    require(zorbel3BtreeBeginTrans(empty.bt, 1), "begin");
    require(zorbel3BtreeCommit(empty.bt), "commit");
    writeInput(dir, "empty_512", empty.Image());
  }
  struct Shape {
    const char* name;
    int pageSize;
    int autoVacuum;
    int rows;
    int keys;
  };
  const Shape shapes[] = {
      {"tables_512", 512, 0, 120, 60},      {"tables_1024", 1024, 0, 200, 80},
      {"tables_4096", 4096, 0, 60, 20},     {"tables_65536", 65536, 0, 8, 3},
      {"autovacuum_512", 512, 1, 120, 60},  {"autovacuum_1024", 1024, 1, 150, 40},
      {"incremental_512", 512, 2, 100, 30},
  };
  for (const Shape& shape : shapes) {
    Database database(shape.pageSize, shape.autoVacuum);
    database.Fill(shape.rows, shape.keys, static_cast<uint32_t>(shape.pageSize));
    writeInput(dir, shape.name, database.Image(), nullptr, shape.rows % 2 == 0 ? 2 : 4);
  }
  writeHotJournal(dir, "hot_journal_512", 512);
  writeHotJournal(dir, "hot_journal_1024", 1024);

  {
    // A damaged overflow page number in an auto-vacuum file once became a
    // pointer-map write far past the end of the file at commit.
    Database database(512, 1);
    database.Fill(40, 0, 512);
    Bytes image = database.Image();
    BtreePage* page = nullptr;
    require(zorbel3BtreeBeginTrans(database.bt, 0), "begin");
    require(btreeGetAndInitPage(database.bt->bt, database.table, &page, 0), "page");
    const bool interior = !page->layout.leaf;
    btreeReleasePageNotNull(page);
    require(zorbel3BtreeCommit(database.bt), "commit");
    uint32_t leaf = database.table;
    if (interior) {
      // The first leaf: the left child of the root's first cell.
      uint8_t* root = pageOf(image, 512, database.table);
      const uint32_t cell = zorbel::btreeGet2(root + 12);
      leaf = zorbel::btreeGet4(root + cell);
    }
    // The first spilled row of the leaf: its cell ends in the number of its
    // first overflow page.
    uint8_t* data = pageOf(image, 512, leaf);
    PageLayout layout{};
    require(zorbel3BtreeInitPageLayout({data, 512}, leaf, 512, true, &layout), "layout");
    for (uint32_t i = 0; i < layout.cellCount; i++) {
      uint32_t at = 0;
      CellParse cell{};
      require(zorbel3BtreeCellOffset(layout, {data, 512}, i, &at), "cell offset");
      require(zorbel3BtreeParseCell(layout, {data, 512}, at, &cell), "cell");
      if (cell.localBytes < cell.payloadSize) {
        zorbel::btreePut4(data + at + cell.cellBytes - 4, 0x00FFFFF0);
        break;
      }
    }
    writeInput(dir, "ptrmap_page_out_of_range", image);
  }
  {
    // A damaged index cell claiming a payload of 1.25 GiB once made every
    // key seek allocate that much.
    Database database(512, 0);
    require(zorbel3BtreeBeginTrans(database.bt, 1), "begin");
    require(zorbel3BtreeCreateTable(database.bt, &database.index, BTREE_BLOBKEY), "create");
    database.WithCursor(1, false, [&](BtreeCursor* cursor) {
      Database::InsertRow(cursor, 1, schemaRecord("index", "i", database.index));
    });
    database.WithCursor(database.index, true, [&](BtreeCursor* cursor) {
      Database::InsertKey(cursor, keyRecord(std::string(300, 'k'), 1));
    });
    require(zorbel3BtreeCommit(database.bt), "commit");
    Bytes image = database.Image();
    uint8_t* leaf = pageOf(image, 512, database.index);
    const uint32_t cell = zorbel::btreeGet2(leaf + 8);
    static constexpr uint8_t kHuge[] = {0x85, 0x80, 0x80, 0x80, 0x00};  // 0x50000000
    std::memcpy(leaf + cell - 3, kHuge, sizeof kHuge);
    zorbel::btreePut2(leaf + 8, cell - 3);
    zorbel::btreePut2(leaf + 5, cell - 3);
    writeInput(dir, "index_payload_huge", image);
  }
  return 0;
}
