// Fuzz target for the file-format decoders: arbitrary bytes read as page 1 (the
// file header), as a B-tree page (validation with and without the cell-size
// check, then every cell), as a free-list trunk and as a pointer-map page.
// Clang builds it with -fsanitize=fuzzer; a build without libFuzzer replays the
// files of corpus/page_format/ through the same entry point.
//
// The first input byte picks the page size (512, 1024 or 4096) and the reserve;
// the rest fills the page (zero-padded). Every decoder must accept or report
// corruption, and nothing it hands back may point outside the page.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "zorbel3/btree/btree.h"
#include "zorbel3/zorbel3.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint32_t pageSize = 512u << (data[0] % 3);
  const uint32_t usable = pageSize - ((data[0] >> 2) % 2) * 32;
  std::vector<uint8_t> page(pageSize, 0);
  std::memcpy(page.data(), data + 1, std::min<size_t>(size - 1, pageSize));

  DbFileHeader header;
  const int headerRc = zorbel3BtreeDecodeHeader(page, &header);
  if (headerRc != ZORBEL_OK && headerRc != ZORBEL_NOTADB) std::abort();
  if (headerRc == ZORBEL_OK && header.usableSize < kMinUsableSize) std::abort();

  for (uint32_t pageNumber : {1u, 2u}) {
    for (bool check : {true, false}) {
      PageLayout layout;
      if (zorbel3BtreeInitPageLayout(page, pageNumber, usable, check, &layout) != ZORBEL_OK) {
        continue;
      }
      if (layout.freeBytes < 0 || static_cast<uint32_t>(layout.freeBytes) > usable) std::abort();
      for (uint32_t i = 0; i < layout.cellCount; i++) {
        uint32_t offset;
        if (zorbel3BtreeCellOffset(layout, page, i, &offset) != ZORBEL_OK) continue;
        CellParse cell;
        if (zorbel3BtreeParseCell(layout, page, offset, &cell) != ZORBEL_OK) continue;
        if (offset + cell.cellBytes > usable) std::abort();
        if (cell.payload != nullptr && cell.payload + cell.localBytes > page.data() + usable) {
          std::abort();
        }
      }
    }
  }

  uint32_t next, leaves;
  if (zorbel3BtreeDecodeTrunk(page, usable, &next, &leaves) == ZORBEL_OK) {
    for (uint32_t i = 0; i < leaves; i++) zorbel3BtreeTrunkLeaf(page, i);
  }
  for (uint32_t offset = 0; offset < usable; offset += 97) {
    uint8_t type;
    uint32_t parent;
    const int rc = zorbel3BtreePtrmapDecode(page, usable, offset, &type, &parent);
    if (rc == ZORBEL_OK && (type < kPtrmapRootPage || type > kPtrmapBtree)) std::abort();
  }
  return 0;
}
