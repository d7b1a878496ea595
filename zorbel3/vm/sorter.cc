// The external sorter: opening, inserting and flushing, the in-memory sort
// and the record comparisons, the end of the load, and reading the sorted
// records. Runs on disk are written and read in sorter_io.cc; the merge tree
// and the worker threads are sorter_merge.cc.
//
// Records stay in an in-memory list (in one arena that grows by doubling, or
// one allocation per record when temporary storage is in memory) until the
// list reaches the sorter's budget; then the list is sorted and written as one
// run, by the calling thread or by an idle worker. At the end of the load a
// sorter that never wrote a run sorts its list once and hands the records out
// from it; otherwise the runs are merged.
#include <cstring>

#include "zorbel3/api/connection.h"
#include "zorbel3/btree/btree.h"
#include "zorbel3/vm/sorter_int.h"
#include "zorbel3/vm/vm_int.h"

namespace {

constexpr int64_t roundUp8(int64_t bytes) { return (bytes + 7) & ~int64_t{7}; }

// The temporary-storage setting that keeps temporary data in memory.
constexpr uint8_t kTempStoreMemory = 2;
// Slots of the in-memory merge sort: slot i holds a sorted run of 2^i entries.
constexpr int kSortSlots = 64;
// Largest worker-thread count a sorter uses (the limit's hard maximum).
constexpr int kMaxWorkers = 8;

int sign(int value) { return value < 0 ? -1 : (value > 0 ? 1 : 0); }

// Worker threads a new sorter of `db` may use: none when temporary storage
// is in memory or the library runs without core mutexes.
int sorterWorkerCount(const zorbel3* db) {
  if (db->tempStore == kTempStoreMemory || zorbel3Config.coreMutex == 0) return 0;
  int limit = db->aLimit[ZORBEL_LIMIT_WORKER_THREADS];
  if (limit < 0) return 0;
  return limit > kMaxWorkers ? kMaxWorkers : limit;
}

int sorterMainPageSize(const zorbel3* db) {
  if (db->dbs != nullptr && db->dbs[0].btree != nullptr) {
    return zorbel3BtreeGetPageSize(db->dbs[0].btree);
  }
  return kSorterDefaultPageSize;
}

// The main database's cache-size setting: pages when positive, -KiB when
// negative (PRAGMA cache_size). The catalog keeps the setting too, but it
// sits above vm/; the B-tree reports the size it was last given, which is
// the same value (the catalog hands every change down to it).
int sorterMainCacheSize(const zorbel3* db) {
  if (db->dbs != nullptr && db->dbs[0].btree != nullptr) {
    return zorbel3BtreeGetCacheSize(db->dbs[0].btree);
  }
  return kSorterDefaultCacheSize;
}

// The class of the first field of a record for the fast comparisons:
// kSorterKeyInteger for serial types 1-6, 8 and 9, kSorterKeyText for text,
// 0 otherwise. The fast comparisons read the first field without checks, so
// a record whose header size needs more than one byte, or whose first field
// does not lie inside the record, is given class 0 (the general comparison
// checks everything).
uint8_t sorterFirstFieldClass(const uint8_t* record, int size) {
  if (size < 2) return 0;
  const uint8_t headerBytes = record[0];
  if (headerBytes < 2 || headerBytes >= 0x80 || headerBytes > size) return 0;
  uint64_t serialType;
  if (vdbeGetVarintBounded(record + 1, record + headerBytes, &serialType) == 0) return 0;
  if (serialType > 0xFFFFFFFFu) return 0;
  const uint32_t type = static_cast<uint32_t>(serialType);
  if (int64_t{headerBytes} + zorbel3VdbeSerialTypeLen(type) > size) return 0;
  if ((type >= 1 && type <= 6) || type == 8 || type == 9) return kSorterKeyInteger;
  // Text starts at 13: the reserved type 11 is odd but holds no text.
  if (type >= 13 && (type & 1) != 0) return kSorterKeyText;
  return 0;
}

// Unpacks `key2` into `task`'s unpacked record, limited to the sorter's key
// fields (the record may carry more fields than are compared).
void sorterUnpack(SorterTask* task, const uint8_t* key2, int size2) {
  KeyInfo* keyInfo = task->sorter->keyInfo;
  UnpackedRecord* unpacked = task->unpacked;
  zorbel3VdbeRecordUnpack(keyInfo, std::span<const uint8_t>(key2, static_cast<size_t>(size2)),
                          unpacked);
  if (unpacked->fieldCount > keyInfo->keyFieldCount) unpacked->fieldCount = keyInfo->keyFieldCount;
}

int vdbeSorterCompare(SorterTask* task, bool* key2Unpacked, const uint8_t* key1, int size1,
                      const uint8_t* key2, int size2) {
  if (!*key2Unpacked) {
    sorterUnpack(task, key2, size2);
    *key2Unpacked = true;
  }
  return zorbel3VdbeRecordCompareWithSkip(size1, key1, task->unpacked, false);
}

}  // namespace

// The first fields are equal: the remaining key fields decide.
int vdbeSorterCompareTail(SorterTask* task, bool* key2Unpacked, const uint8_t* key1, int size1,
                          const uint8_t* key2, int size2) {
  if (task->sorter->keyInfo->keyFieldCount < 2) return 0;
  if (!*key2Unpacked) {
    sorterUnpack(task, key2, size2);
    *key2Unpacked = true;
  }
  return zorbel3VdbeRecordCompareWithSkip(size1, key1, task->unpacked, true);
}

// Both first fields are integers (serial types 1-6, 8, 9; checked at insert).
// The values are decoded and compared as 64-bit integers rather than by their
// bytes: a comparison of widths and sign bits alone would misorder a 0 or 1
// stored in one byte (legacy format) against the constants of types 8 and 9,
// and decoding six bytes at most costs no more.
int vdbeSorterCompareInt(SorterTask* task, bool* key2Unpacked, const uint8_t* key1, int size1,
                         const uint8_t* key2, int size2) {
  const int64_t value1 = vdbeRecordInt(key1 + key1[0], key1[1]);
  const int64_t value2 = vdbeRecordInt(key2 + key2[0], key2[1]);
  if (value1 == value2) return vdbeSorterCompareTail(task, key2Unpacked, key1, size1, key2, size2);
  const int result = value1 < value2 ? -1 : 1;
  return task->sorter->keyInfo->sortOrders[0] != 0 ? -result : result;
}

namespace {

// Both first fields are text compared as bytes (BINARY).
int vdbeSorterCompareText(SorterTask* task, bool* key2Unpacked, const uint8_t* key1, int size1,
                          const uint8_t* key2, int size2) {
  uint32_t type1;
  uint32_t type2;
  zorbel3GetVarint32Fast(key1 + 1, &type1);
  zorbel3GetVarint32Fast(key2 + 1, &type2);
  const uint32_t length1 = (type1 - 13) / 2;
  const uint32_t length2 = (type2 - 13) / 2;
  int result =
      sign(std::memcmp(key1 + key1[0], key2 + key2[0], length1 < length2 ? length1 : length2));
  if (result == 0) result = length1 < length2 ? -1 : (length1 > length2 ? 1 : 0);
  if (result == 0) return vdbeSorterCompareTail(task, key2Unpacked, key1, size1, key2, size2);
  return task->sorter->keyInfo->sortOrders[0] != 0 ? -result : result;
}

// Merges two sorted lists with `compare`; on equal keys entries of `first`
// come first. A template so that the integer merge below gets the comparison
// inlined; the general one calls through the task's pointer.
template <typename Compare>
SorterEntry* sorterMergeWith(SorterEntry* first, SorterEntry* second, Compare&& compare) {
  SorterEntry* result = nullptr;
  SorterEntry** tail = &result;
  for (;;) {
    if (compare(first, second) <= 0) {
      *tail = first;
      tail = &first->link.next;
      first = first->link.next;
      if (first == nullptr) {
        *tail = second;
        break;
      }
      compare.firstMoved();
    } else {
      *tail = second;
      tail = &second->link.next;
      second = second->link.next;
      if (second == nullptr) {
        *tail = first;
        break;
      }
      compare.secondMoved();
    }
  }
  return result;
}

// Any comparison, through the task's function; the unpacked form of the
// second key is kept while the second list stays on the same entry.
struct GeneralMerge {
  SorterTask* task;
  bool key2Unpacked = false;
  int operator()(SorterEntry* first, SorterEntry* second) {
    return task->compare(task, &key2Unpacked, first->record(), first->recordBytes, second->record(),
                         second->recordBytes);
  }
  void firstMoved() {}
  void secondMoved() { key2Unpacked = false; }
};

// vdbeSorterCompareInt inline: the first fields of both lists' current
// entries are integers (the key class says so for every record of the list).
// Each decoded value is kept until its list moves on, so a step decodes one
// record rather than two.
struct IntegerMerge {
  SorterTask* task;
  bool descending;
  bool hasTail;  // key fields after the first, compared when the first are equal
  bool key2Unpacked = false;
  bool haveFirst = false;
  bool haveSecond = false;
  int64_t firstValue = 0;
  int64_t secondValue = 0;
  int operator()(SorterEntry* first, SorterEntry* second) {
    const uint8_t* key1 = first->record();
    const uint8_t* key2 = second->record();
    if (!haveFirst) {
      firstValue = vdbeRecordInt(key1 + key1[0], key1[1]);
      haveFirst = true;
    }
    if (!haveSecond) {
      secondValue = vdbeRecordInt(key2 + key2[0], key2[1]);
      haveSecond = true;
    }
    if (firstValue == secondValue) {
      if (!hasTail) return 0;
      return vdbeSorterCompareTail(task, &key2Unpacked, key1, first->recordBytes, key2,
                                   second->recordBytes);
    }
    const int result = firstValue < secondValue ? -1 : 1;
    return descending ? -result : result;
  }
  void firstMoved() { haveFirst = false; }
  void secondMoved() {
    haveSecond = false;
    key2Unpacked = false;
  }
};

SorterEntry* vdbeSorterMerge(SorterTask* task, SorterEntry* first, SorterEntry* second) {
  if (task->compare == vdbeSorterCompareInt) {
    const KeyInfo* keyInfo = task->sorter->keyInfo;
    return sorterMergeWith(
        first, second,
        IntegerMerge{task, keyInfo->sortOrders[0] != 0, keyInfo->keyFieldCount >= 2});
  }
  return sorterMergeWith(first, second, GeneralMerge{task});
}

void* vdbeSorterFlushThread(void* arg) {
  auto* task = static_cast<SorterTask*>(arg);
  const int rc = vdbeSorterListToPMA(task, &task->handoff);
  sorterSetDone(task);
  return reinterpret_cast<void*>(static_cast<intptr_t>(rc));
}

// Writes the pending list as a run: on an idle worker when there is one,
// else on the calling thread. The sorter's list is empty afterwards.
int vdbeSorterFlushPMA(VdbeSorter* sorter) {
  sorter->usesPma = true;
  const SorterCompareFn compare = vdbeSorterCompareFor(sorter->keyClassMask);
  const int workers = sorter->taskCount - 1;
  int chosen = -1;
  for (int i = 0; i < workers; i++) {
    const int index = (sorter->lastTask + i + 1) % workers;
    SorterTask* task = &sorter->tasks[index];
    if (sorterIsDone(task)) {
      if (int rc = vdbeSorterJoinThread(task); rc != ZORBEL_OK) return rc;
    }
    if (task->thread == nullptr) {
      chosen = index;
      break;
    }
  }
  if (chosen < 0) {
    SorterTask* own = &sorter->tasks[workers];
    own->compare = compare;
    const int rc = vdbeSorterListToPMA(own, &sorter->pending);
    sorter->pending.pmaBytes = 0;
    return rc;
  }

  // The comparison is fixed here, on this thread: keyClassMask goes on
  // narrowing with the inserts while the worker sorts, and the mask of this
  // moment is valid for every record handed over.
  SorterTask* task = &sorter->tasks[chosen];
  task->compare = compare;
  uint8_t* spareArena = task->handoff.arena;
  const bool usedArena = sorter->pending.arena != nullptr;
  task->handoff = sorter->pending;
  sorter->pending = SorterList{};
  sorter->lastTask = static_cast<uint8_t>(chosen);
  if (spareArena != nullptr) {
    sorter->pending.arena = spareArena;
    sorter->arenaSize = zorbel3MallocSize(spareArena);
  } else if (usedArena) {
    sorter->pending.arena = static_cast<uint8_t*>(zorbel3Malloc(sorter->arenaSize));
    if (sorter->pending.arena == nullptr) return ZORBEL_NOMEM;
  }
  return vdbeSorterCreateThread(task, vdbeSorterFlushThread, task);
}

// Frees what a task holds and zeroes it (keeping its back pointer).
void vdbeSorterTaskCleanup(SorterTask* task) {
  VdbeSorter* sorter = task->sorter;
  zorbel3VdbeFreeUnpackedRecord(task->unpacked);
  if (task->handoff.arena != nullptr) {
    zorbel3_free(task->handoff.arena);
  } else {
    vdbeSorterFreeEntries(task->handoff.head);
  }
  if (task->runFile.file != nullptr) zorbel3OsCloseFree(task->runFile.file);
  if (task->mergeFile.file != nullptr) zorbel3OsCloseFree(task->mergeFile.file);
  std::memset(static_cast<void*>(task), 0, sizeof(*task));
  task->sorter = sorter;
}

// The current record of a sorter that is reading.
const uint8_t* sorterCurrentRecord(const VdbeSorter* sorter, int* size) {
  if (sorter->usesPma) {
    const PmaReader* reader = sorter->usesThreads
                                  ? sorter->rootReader
                                  : &sorter->rootMerger->readers[sorter->rootMerger->tree[1]];
    *size = reader->keyBytes;
    return reader->key;
  }
  *size = sorter->pending.head->recordBytes;
  return sorter->pending.head->record();
}

}  // namespace

SorterCompareFn vdbeSorterCompareFor(uint8_t keyClassMask) {
  if (keyClassMask == kSorterKeyInteger) return vdbeSorterCompareInt;
  if (keyClassMask == kSorterKeyText) return vdbeSorterCompareText;
  return vdbeSorterCompare;
}

int vdbeSorterAllocUnpacked(SorterTask* task) {
  if (task->unpacked != nullptr) return ZORBEL_OK;
  task->unpacked = zorbel3VdbeAllocUnpackedRecord(task->sorter->keyInfo);
  if (task->unpacked == nullptr) return ZORBEL_NOMEM;
  task->unpacked->fieldCount = task->sorter->keyInfo->keyFieldCount;
  task->unpacked->errorCode = 0;
  return ZORBEL_OK;
}

int vdbeSorterSort(SorterTask* task, SorterList* list) {
  if (int rc = vdbeSorterAllocUnpacked(task); rc != ZORBEL_OK) return rc;
  auto** slots = static_cast<SorterEntry**>(zorbel3MallocZero(kSortSlots * sizeof(SorterEntry*)));
  if (slots == nullptr) return ZORBEL_NOMEM;

  // The walk runs from the newest entry to the oldest; the run carried up
  // holds entries older than those already in the slot, so it goes first and
  // equal keys come out oldest first.
  SorterEntry* entry = list->head;
  while (entry != nullptr) {
    SorterEntry* next;
    if (list->arena != nullptr) {
      next = reinterpret_cast<uint8_t*>(entry) == list->arena
                 ? nullptr
                 : reinterpret_cast<SorterEntry*>(list->arena + entry->link.offset);
    } else {
      next = entry->link.next;
    }
    entry->link.next = nullptr;
    int slot = 0;
    for (; slots[slot] != nullptr; slot++) {
      entry = vdbeSorterMerge(task, entry, slots[slot]);
      slots[slot] = nullptr;
    }
    slots[slot] = entry;
    entry = next;
  }

  // Lower slots hold the older entries.
  SorterEntry* sorted = nullptr;
  for (int slot = 0; slot < kSortSlots; slot++) {
    if (slots[slot] == nullptr) continue;
    sorted = sorted != nullptr ? vdbeSorterMerge(task, sorted, slots[slot]) : slots[slot];
  }
  list->head = sorted;
  zorbel3_free(slots);
  return task->unpacked->errorCode;
}

void vdbeSorterFreeEntries(SorterEntry* head) {
  while (head != nullptr) {
    SorterEntry* next = head->link.next;
    zorbel3_free(head);
    head = next;
  }
}

// ---------------------------------------------------------------------------
// The interface

int zorbel3VdbeSorterInit(zorbel3* db, int keyFieldHint, const KeyInfo* keyInfo, VdbeSorter** out) {
  *out = nullptr;
  const int workers = sorterWorkerCount(db);
  const int fields = keyInfo->keyFieldCount + keyInfo->extraFieldCount;
  const int64_t sorterBytes = roundUp8(sizeof(VdbeSorter));
  const int64_t taskBytes = roundUp8(static_cast<int64_t>(sizeof(SorterTask)) * (workers + 1));
  const int64_t keyInfoBytes =
      static_cast<int64_t>(sizeof(KeyInfo)) + fields * static_cast<int64_t>(sizeof(CollSeq*) + 1);
  auto* block = static_cast<uint8_t*>(
      zorbel3DbMallocZero(db, static_cast<uint64_t>(sorterBytes + taskBytes + keyInfoBytes)));
  if (block == nullptr) return ZORBEL_NOMEM;

  auto* sorter = reinterpret_cast<VdbeSorter*>(block);
  sorter->tasks = reinterpret_cast<SorterTask*>(block + sorterBytes);
  // The private copy has no connection, so that the unpacked records and the
  // collation conversions of worker threads use the global allocator.
  auto* copy = reinterpret_cast<KeyInfo*>(block + sorterBytes + taskBytes);
  copy->refCount = 1;
  copy->encoding = keyInfo->encoding;
  copy->keyFieldCount = keyInfo->keyFieldCount;
  copy->extraFieldCount = keyInfo->extraFieldCount;
  copy->db = nullptr;
  copy->collations = reinterpret_cast<CollSeq**>(copy + 1);
  copy->sortOrders = reinterpret_cast<uint8_t*>(copy->collations + fields);
  if (fields > 0) {
    std::memcpy(copy->collations, keyInfo->collations,
                static_cast<size_t>(fields) * sizeof(CollSeq*));
    std::memcpy(copy->sortOrders, keyInfo->sortOrders, static_cast<size_t>(fields));
  }
  if (keyFieldHint > 0 && workers == 0 && keyFieldHint <= fields) {
    copy->keyFieldCount = static_cast<uint16_t>(keyFieldHint);
    copy->extraFieldCount = static_cast<uint16_t>(fields - keyFieldHint);
  }
  sorter->keyInfo = copy;
  sorter->db = db;
  sorter->vfs = db->vfs;
  sorter->mmapLimit = db->sorterMmapMax;
  sorter->pageSize = sorterMainPageSize(db);
  sorter->taskCount = static_cast<uint8_t>(workers + 1);
  sorter->lastTask = static_cast<uint8_t>(workers - 1);
  sorter->usesThreads = sorter->taskCount > 1;
  for (int i = 0; i <= workers; i++) sorter->tasks[i].sorter = sorter;

  if (db->tempStore != kTempStoreMemory) {
    const int64_t pageSize = sorter->pageSize;
    int64_t minBytes = int64_t{zorbel3Config.sorterPmaSize} * pageSize;
    if (minBytes > 0x7FFFFFFF) minBytes = 0x7FFFFFFF;
    const int64_t cacheSize = sorterMainCacheSize(db);
    int64_t cacheBytes = cacheSize < 0 ? -cacheSize * 1024 : cacheSize * pageSize;
    if (cacheBytes > kSorterMaxPmaBytes) cacheBytes = kSorterMaxPmaBytes;
    sorter->minPmaBytes = static_cast<int>(minBytes);
    sorter->maxPmaBytes = static_cast<int>(minBytes > cacheBytes ? minBytes : cacheBytes);
    if (zorbel3Config.scratchBuffer == nullptr) {
      sorter->arenaSize = sorter->pageSize;
      sorter->pending.arena = static_cast<uint8_t*>(zorbel3Malloc(sorter->pageSize));
      if (sorter->pending.arena == nullptr) {
        zorbel3DbFree(db, block);
        return ZORBEL_NOMEM;
      }
    }
  }
  if (fields <= 12 && copy->keyFieldCount >= 1 &&
      (copy->collations[0] == nullptr || copy->collations[0] == db->defaultColl)) {
    sorter->keyClassMask = kSorterKeyInteger | kSorterKeyText;
  }
  *out = sorter;
  return ZORBEL_OK;
}

int zorbel3VdbeSorterWrite(VdbeSorter* sorter, Mem* record) {
  if (int rc = zorbel3VdbeMemExpandBlob(record); rc != ZORBEL_OK) return rc;
  const auto* bytes = reinterpret_cast<const uint8_t*>(record->text);
  const int size = record->byteCount;
  sorter->keyClassMask &= sorterFirstFieldClass(bytes, size);

  const int64_t entryBytes = int64_t{size} + static_cast<int64_t>(sizeof(SorterEntry));
  const int runBytes = size + zorbel3VarintLen(static_cast<uint64_t>(size));
  SorterList* list = &sorter->pending;

  if (sorter->maxPmaBytes != 0) {
    bool flush;
    if (list->arena != nullptr) {
      flush = sorter->arenaUsed != 0 && sorter->arenaUsed + entryBytes > sorter->maxPmaBytes;
    } else {
      flush = list->pmaBytes > sorter->maxPmaBytes ||
              (list->pmaBytes > sorter->minPmaBytes && zorbel3HeapNearlyFull());
    }
    if (flush) {
      const int rc = vdbeSorterFlushPMA(sorter);
      list->pmaBytes = 0;
      sorter->arenaUsed = 0;
      if (rc != ZORBEL_OK) return rc;
    }
  }

  SorterEntry* entry;
  if (list->arena != nullptr) {
    const int64_t need = sorter->arenaUsed + entryBytes;
    if (need > sorter->arenaSize) {
      int64_t size2 = int64_t{sorter->arenaSize} * 2;
      if (size2 <= 0) size2 = need;
      while (size2 < need) size2 *= 2;
      if (size2 > sorter->maxPmaBytes)
        size2 = need > sorter->maxPmaBytes ? need : sorter->maxPmaBytes;
      if (size2 > int64_t{zorbel::kMaxAllocationBytes}) return ZORBEL_NOMEM;
      auto* grown =
          static_cast<uint8_t*>(zorbel3Realloc(list->arena, static_cast<uint64_t>(size2)));
      if (grown == nullptr) return ZORBEL_NOMEM;
      if (list->head != nullptr) {
        list->head = reinterpret_cast<SorterEntry*>(
            grown + (reinterpret_cast<uint8_t*>(list->head) - list->arena));
      }
      list->arena = grown;
      sorter->arenaSize = static_cast<int>(size2);
    }
    entry = reinterpret_cast<SorterEntry*>(list->arena + sorter->arenaUsed);
    sorter->arenaUsed += static_cast<int>(roundUp8(entryBytes));
    if (list->head != nullptr) {
      entry->link.offset =
          static_cast<uint32_t>(reinterpret_cast<uint8_t*>(list->head) - list->arena);
    }
  } else {
    entry = static_cast<SorterEntry*>(zorbel3Malloc(static_cast<uint64_t>(entryBytes)));
    if (entry == nullptr) return ZORBEL_NOMEM;
    entry->link.next = list->head;
  }
  if (size > 0) std::memcpy(entry->record(), bytes, static_cast<size_t>(size));
  entry->recordBytes = size;
  list->head = entry;
  list->pmaBytes += runBytes;
  if (runBytes > sorter->maxRecordBytes) sorter->maxRecordBytes = runBytes;
  return ZORBEL_OK;
}

int zorbel3VdbeSorterRewind(VdbeSorter* sorter, bool* empty) {
  *empty = false;
  if (!sorter->usesPma) {
    if (sorter->pending.head == nullptr) {
      *empty = true;
      return ZORBEL_OK;
    }
    SorterTask* task = &sorter->tasks[0];
    task->compare = vdbeSorterCompareFor(sorter->keyClassMask);
    return vdbeSorterSort(task, &sorter->pending);
  }
  // A flush is always followed by the insert that caused it, so the list is
  // normally not empty here; an empty one is simply not written.
  int rc = ZORBEL_OK;
  if (sorter->pending.head != nullptr) {
    rc = vdbeSorterFlushPMA(sorter);
    sorter->pending.pmaBytes = 0;
    sorter->arenaUsed = 0;
  }
  rc = vdbeSorterJoinAll(sorter, rc);
  if (rc != ZORBEL_OK) return rc;
  return vdbeSorterSetupMerge(sorter);
}

int zorbel3VdbeSorterNext(VdbeSorter* sorter, bool* atEnd) {
  if (sorter->usesPma) {
    if (sorter->usesThreads) {
      const int rc = vdbePmaReaderNext(sorter->rootReader);
      *atEnd = rc != ZORBEL_OK || sorter->rootReader->file == nullptr;
      return rc;
    }
    bool end = true;
    const int rc = vdbeMergeEngineStep(sorter->rootMerger, &end);
    *atEnd = rc != ZORBEL_OK || end;
    return rc;
  }
  SorterEntry* entry = sorter->pending.head;
  sorter->pending.head = entry->link.next;
  entry->link.next = nullptr;
  if (sorter->pending.arena == nullptr) zorbel3_free(entry);
  *atEnd = sorter->pending.head == nullptr;
  return ZORBEL_OK;
}

int zorbel3VdbeSorterRowkey(const VdbeSorter* sorter, Mem* out) {
  int size = 0;
  const uint8_t* record = sorterCurrentRecord(sorter, &size);
  if (int rc = zorbel3VdbeMemClearAndResize(out, size); rc != ZORBEL_OK) return rc;
  out->byteCount = size;
  zorbel3VdbeMemSetTypeFlag(out, CELL_BLOB);
  if (size > 0) std::memcpy(out->text, record, static_cast<size_t>(size));
  return ZORBEL_OK;
}

int zorbel3VdbeSorterCompare(VdbeSorter* sorter, const Mem* record, int keyFieldCount,
                             int* result) {
  *result = 0;
  UnpackedRecord* key = sorter->unpacked;
  if (key == nullptr) {
    key = zorbel3VdbeAllocUnpackedRecord(sorter->keyInfo);
    if (key == nullptr) return ZORBEL_NOMEM;
    sorter->unpacked = key;
  }
  int size = 0;
  const uint8_t* current = sorterCurrentRecord(sorter, &size);
  zorbel3VdbeRecordUnpack(sorter->keyInfo,
                          std::span<const uint8_t>(current, static_cast<size_t>(size)), key);
  // Keys with a NULL among the compared fields never count as duplicates.
  if (key->fieldCount < keyFieldCount) {
    *result = -1;
    return ZORBEL_OK;
  }
  for (int i = 0; i < keyFieldCount; i++) {
    if ((key->fields[i].flags & CELL_NULL) != 0) {
      *result = -1;
      return ZORBEL_OK;
    }
  }
  key->fieldCount = static_cast<uint16_t>(keyFieldCount);
  key->defaultResult = 0;
  key->errorCode = 0;
  *result = zorbel3VdbeRecordCompare(record->byteCount, record->text, key);
  return key->errorCode;
}

void zorbel3VdbeSorterReset(zorbel3* db, VdbeSorter* sorter) {
  ZORBEL_ASSERT(db == sorter->db, "a sorter is reset through its own connection");
  // Whatever the jobs still running were producing is being thrown away, and
  // so are their errors.
  zorbel::ignoreResult(vdbeSorterJoinAll(sorter, ZORBEL_OK));
  if (sorter->rootReader != nullptr) {
    vdbePmaReaderClear(sorter->rootReader);
    zorbel3_free(sorter->rootReader);
    sorter->rootReader = nullptr;
  }
  vdbeMergeEngineFree(sorter->rootMerger);
  sorter->rootMerger = nullptr;
  for (int i = 0; i < sorter->taskCount; i++) vdbeSorterTaskCleanup(&sorter->tasks[i]);
  if (sorter->pending.arena == nullptr) vdbeSorterFreeEntries(sorter->pending.head);
  sorter->pending.head = nullptr;
  sorter->pending.pmaBytes = 0;
  sorter->usesPma = false;
  sorter->arenaUsed = 0;
  sorter->maxRecordBytes = 0;
  zorbel3VdbeFreeUnpackedRecord(sorter->unpacked);
  sorter->unpacked = nullptr;
}

void zorbel3VdbeSorterClose(zorbel3* db, VdbeSorter* sorter) {
  if (sorter == nullptr) return;
  zorbel3VdbeSorterReset(db, sorter);
  zorbel3_free(sorter->pending.arena);
  zorbel3DbFree(db, sorter);
}
