// Fuzz target for the record decoders: arbitrary bytes read as a record
// through the header reader, single-column extraction, unpacking into a search
// key and record-against-key comparison (the general routine and the fast
// path). Clang builds it with -fsanitize=fuzzer; a build without libFuzzer
// replays the files of corpus/record_decode/ through the same entry point.
//
// Every input must either decode or be reported as corrupt and never read
// outside the bytes; the fast-path comparison must agree with the general one.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "zorbel3/vm/vm.h"
#include "zorbel3/zorbel3.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // An exact-size copy, so that a read past the end is caught by the sanitizer.
  std::vector<uint8_t> bytes(data, data + size);
  const std::span<const uint8_t> record(bytes.data(), bytes.size());

  RecordHeader header;
  const int headerRc = zorbel3VdbeRecordHeader(record, &header);
  if (headerRc != ZORBEL_OK && headerRc != ZORBEL_CORRUPT) std::abort();
  for (uint32_t column = 0; column < 66; column++) {
    Mem cell;
    zorbel3VdbeMemInit(&cell, nullptr, CELL_NULL);
    const int rc = zorbel3VdbeRecordColumn(record, column, ZORBEL_UTF8, &cell);
    if (rc != ZORBEL_OK && rc != ZORBEL_CORRUPT) std::abort();
    if (headerRc == ZORBEL_OK && rc != ZORBEL_OK) std::abort();
    if ((cell.flags & (CELL_TEXT | CELL_BLOB)) != 0 && cell.byteCount > 0) {
      const auto* text = reinterpret_cast<const uint8_t*>(cell.text);
      if (text < bytes.data() || text + cell.byteCount > bytes.data() + bytes.size()) std::abort();
    }
    zorbel3VdbeMemRelease(&cell);
  }

  KeyInfo* keyInfo = zorbel3KeyInfoAlloc(nullptr, 8, 0);
  if (keyInfo == nullptr) return 0;
  UnpackedRecord* key = zorbel3VdbeAllocUnpackedRecord(keyInfo);
  if (key != nullptr) {
    zorbel3VdbeRecordUnpack(keyInfo, record, key);
    key->errorCode = 0;
    key->defaultResult = 0;
    const int general = zorbel3VdbeRecordCompare(static_cast<int>(size), bytes.data(), key);
    RecordCompare compare = zorbel3VdbeFindCompare(key);
    const int fast = compare(static_cast<int>(size), bytes.data(), key);
    // Both routines agree (NaN reals and reserved types read back as NULL, so
    // a record need not equal its own unpacked form).
    if (key->errorCode == 0 && (general < 0) != (fast < 0)) std::abort();
    zorbel3VdbeFreeUnpackedRecord(key);
  }
  zorbel3KeyInfoUnref(keyInfo);
  return 0;
}
