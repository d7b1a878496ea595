// Key descriptions (`KeyInfo`) and unpacked search keys.
//
// A KeyInfo is one block: the record, then one collation pointer per field,
// then one sort-order byte per field, all zero at first (BINARY, ascending). It
// is shared by reference count between the instructions and cursors that use
// it. An unpacked record is one block too: the record and its cells.
#include <cstring>

#include "zorbel3/api/connection.h"
#include "zorbel3/vm/vm_int.h"

namespace {

constexpr size_t roundUp8(size_t bytes) { return (bytes + 7) & ~size_t{7}; }

}  // namespace

KeyInfo* zorbel3KeyInfoAlloc(zorbel3* db, int keyFields, int extraFields) {
  ZORBEL_ASSERT(keyFields >= 0 && keyFields <= 0xFFFF, "key field count out of range");
  ZORBEL_ASSERT(extraFields >= 0 && extraFields <= 0xFFFF, "extra field count out of range");
  const auto fields = static_cast<size_t>(keyFields) + static_cast<size_t>(extraFields);
  const size_t bytes = sizeof(KeyInfo) + fields * sizeof(CollSeq*) + fields;
  auto* keyInfo = static_cast<KeyInfo*>(zorbel3DbMallocZero(db, bytes));
  if (keyInfo == nullptr) return nullptr;
  keyInfo->refCount = 1;
  keyInfo->encoding = db != nullptr && db->encoding != 0 ? db->encoding : ZORBEL_UTF8;
  keyInfo->keyFieldCount = static_cast<uint16_t>(keyFields);
  keyInfo->extraFieldCount = static_cast<uint16_t>(extraFields);
  keyInfo->db = db;
  keyInfo->collations = reinterpret_cast<CollSeq**>(keyInfo + 1);
  keyInfo->sortOrders = reinterpret_cast<uint8_t*>(keyInfo->collations + fields);
  return keyInfo;
}

KeyInfo* zorbel3KeyInfoRef(KeyInfo* keyInfo) {
  if (keyInfo != nullptr) keyInfo->refCount++;
  return keyInfo;
}

void zorbel3KeyInfoUnref(KeyInfo* keyInfo) {
  if (keyInfo == nullptr) return;
  ZORBEL_ASSERT(keyInfo->refCount > 0, "unref of a freed key description");
  if (--keyInfo->refCount == 0) zorbel3DbFree(keyInfo->db, keyInfo);
}

UnpackedRecord* zorbel3VdbeAllocUnpackedRecord(KeyInfo* keyInfo) {
  const size_t cells = size_t{keyInfo->keyFieldCount} + 1;
  const size_t head = roundUp8(sizeof(UnpackedRecord));
  void* block = zorbel3DbMallocRaw(keyInfo->db, head + cells * sizeof(Mem));
  if (block == nullptr) return nullptr;
  auto* key = static_cast<UnpackedRecord*>(block);
  std::memset(key, 0, sizeof(*key));
  key->keyInfo = keyInfo;
  key->fields = reinterpret_cast<Mem*>(static_cast<char*>(block) + head);
  for (size_t i = 0; i < cells; i++) zorbel3VdbeMemInit(&key->fields[i], keyInfo->db, CELL_NULL);
  key->fieldCount = static_cast<uint16_t>(cells);
  return key;
}

void zorbel3VdbeFreeUnpackedRecord(UnpackedRecord* key) {
  if (key == nullptr) return;
  const size_t cells = size_t{key->keyInfo->keyFieldCount} + 1;
  for (size_t i = 0; i < cells; i++) vdbeMemClear(&key->fields[i]);
  zorbel3DbFree(key->keyInfo->db, key);
}

void zorbel3VdbeRecordUnpack(KeyInfo* keyInfo, std::span<const uint8_t> record,
                             UnpackedRecord* key) {
  // The cells available, not the field count of an earlier unpack, bound the
  // decoding, so that a key can be reused for records of any length.
  const size_t limit = size_t{keyInfo->keyFieldCount} + 1;
  uint16_t decoded = 0;
  if (!record.empty() && limit > 0) {
    const uint8_t* begin = record.data();
    const uint8_t* end = begin + record.size();
    uint64_t headerBytes;
    uint32_t at = vdbeGetVarintBounded(begin, end, &headerBytes);
    if (at != 0 && headerBytes >= at && headerBytes <= record.size()) {
      const uint8_t* headerEnd = begin + headerBytes;
      uint64_t body = headerBytes;
      while (begin + at < headerEnd) {
        uint64_t serialType;
        uint8_t length = vdbeGetVarintBounded(begin + at, headerEnd, &serialType);
        if (length == 0 || serialType > 0xFFFFFFFFu) break;
        at += length;
        const uint32_t bodyLength = zorbel3VdbeSerialTypeLen(static_cast<uint32_t>(serialType));
        // A body past the end of the record is left out rather than read.
        if (body + bodyLength > record.size()) break;
        Mem* cell = &key->fields[decoded];
        cell->db = keyInfo->db;
        body += zorbel3VdbeSerialGet(begin + body, static_cast<uint32_t>(serialType),
                                     keyInfo->encoding, cell);
        if (++decoded >= limit) break;
      }
    }
  }
  key->fieldCount = decoded;
}
