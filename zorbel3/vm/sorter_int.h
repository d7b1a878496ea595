// The external sorter's internal records, shared by its three files only:
// sorter.cc (opening, loading, the in-memory sort, the comparisons, the end of
// the load and reading), sorter_io.cc (temporary files, run writers and
// readers) and sorter_merge.cc (merge engines, incremental mergers, the merge
// tree and the worker threads).
//
// Invariants:
//   1. Records in a list are SorterEntry blocks. Without an arena each entry is
//      its own allocation and `link.next` points at the next (older) entry.
//      In an arena, before the list is sorted, `link.offset` is the byte offset
//      of the next entry from the start of the arena and the entry at offset 0
//      ends the list; sorting turns every link into a pointer.
//   2. A run (PMA) on disk is a varint byte count followed by, for each record
//      in key order, a varint record size and the record bytes. The runs of a
//      task lie back to back in its run file, in the order written. The output
//      region of an incremental merger has the same record layout without the
//      leading byte count.
//   3. A reader whose `file` is null is at its end; a cleared reader owns
//      nothing. A merge engine's tree slot 1 holds the index of the reader with
//      the smallest key; slot i < treeSize holds the winner of its children.
//   4. The tree size of a merge engine is a power of two, at least 2 and at
//      least its input count; unused readers stay cleared.
//
// Memory: everything a worker thread may allocate or free (lists, arenas,
// readers, writers, engines, mergers, unpacked records, file records) comes
// from the global allocator, never from the connection's, whose lookaside and
// fault state belong to the connection's thread. Only the VdbeSorter block
// itself (with its tasks and key information) is the connection's memory.
//
// Thread rules: a task is used by at most one thread at a time. The calling
// thread hands a list or a merger to a task, starts the task's job and touches
// the task's data again only after joining it; `done` (read and written with
// atomic builtins) only tells whether a join is due. Worker jobs read the
// sorter's settings (page size, budgets, key information, VFS, map limit),
// which do not change while jobs run, and never the connection.
#pragma once

#include <cstdint>

#include "zorbel3/core/core.h"
#include "zorbel3/os/os.h"
#include "zorbel3/vm/vm.h"

struct SorterTask;
struct IncrMerger;

// Inputs of one merge engine of the merge tree.
inline constexpr int kSorterMergeWidth = 16;
// Open flags of the sorter's temporary files: temporary journal, read-write,
// create, exclusive, delete on close.
inline constexpr int kSorterTempFileFlags = 0x101E;
static_assert(kSorterTempFileFlags ==
              (ZORBEL_OPEN_TEMP_JOURNAL | ZORBEL_OPEN_READWRITE | ZORBEL_OPEN_CREATE |
               ZORBEL_OPEN_EXCLUSIVE | ZORBEL_OPEN_DELETEONCLOSE));
// Memory-map limit asked for on every temporary file.
inline constexpr int64_t kSorterMmapLimit = 0x7FFF0000;
// Chunk size of the pre-extension of temporary files.
inline constexpr int kSorterChunkBytes = 4096;
// Largest in-memory list, whatever the cache size says (512 MiB).
inline constexpr int64_t kSorterMaxPmaBytes = 0x20000000;
// Page size used when the connection has no main database open.
inline constexpr int kSorterDefaultPageSize = 4096;
// Cache size assumed then: the default setting of a new database, 2000 KiB.
inline constexpr int kSorterDefaultCacheSize = -2000;

// keyClassMask bits: every first field so far is an integer / a text.
inline constexpr uint8_t kSorterKeyInteger = 0x01;
inline constexpr uint8_t kSorterKeyText = 0x02;

// One record in a list: this header, then the record bytes.
struct SorterEntry {
  int32_t recordBytes;
  union {
    SorterEntry* next;  // without an arena, and in every sorted list
    uint32_t offset;    // in an unsorted arena list: the next entry's offset
  } link;

  uint8_t* record() { return reinterpret_cast<uint8_t*>(this + 1); }
  const uint8_t* record() const { return reinterpret_cast<const uint8_t*>(this + 1); }
};
static_assert(sizeof(SorterEntry) == 16, "an entry costs its record size + 16 bytes");

// A list of records not yet written, newest first.
struct SorterList {
  SorterEntry* head;  // first entry, or null
  uint8_t* arena;     // the block holding every entry, or null
  int64_t pmaBytes;   // sum of record size + its size varint: the run size
};

// A temporary file and the end of the data written to it.
struct TempFile {
  zorbel3_file* file;  // null while not open
  int64_t endOffset;
};

// Reads the records of one run (or of an incremental merger's regions).
struct PmaReader {
  int64_t readOffset;
  int64_t endOffset;
  int spanSize;        // bytes allocated at `span`
  int keyBytes;        // size of the current key
  zorbel3_file* file;  // null at the end
  uint8_t* span;       // a key that crosses a buffer boundary is put together here
  const uint8_t* key;  // the current key: into `map`, `buffer` or `span`
  uint8_t* buffer;     // one page of the file, aligned to page boundaries
  int bufferSize;      // the page size, once `buffer` exists
  const uint8_t* map;  // mapping of the whole file, or null
  IncrMerger* merger;  // source of the regions read, or null for a run
};

// Writes records through a page-sized buffer aligned to page boundaries.
struct PmaWriter {
  int errorCode;  // the first failure; later writes are skipped
  uint8_t* buffer;
  int bufferSize;
  int bufferStart;       // first byte not yet written out
  int bufferEnd;         // end of the bytes in the buffer
  int64_t bufferOffset;  // file offset of buffer[0]
  zorbel3_file* file;
};

// Merges its readers: tree slot 1 names the reader with the smallest key.
struct MergeEngine {
  int treeSize;        // N: a power of two, >= 2, >= the input count
  SorterTask* task;    // set when the engine is initialised
  PmaReader* readers;  // N readers
  int* tree;           // N slots; slot 0 is unused
};

// Drains a merge engine into a region of a file, a region at a time, so that a
// reader of the next level up can read the engine's output.
struct IncrMerger {
  SorterTask* task;
  MergeEngine* engine;  // owned
  int64_t startOffset;  // where the regions start in their file(s)
  int maxBytes;         // largest region
  bool atEnd;           // the engine is drained and the last region read
  bool usesThread;      // regions are filled by the task's thread, in two files of their own
  TempFile regions[2];  // 0: being read; 1: being filled
};

// A comparison of two records: negative, 0 or positive. `key2Unpacked` tells
// that the task's unpacked record already holds key 2; the comparison sets it
// when it unpacks key 2.
using SorterCompareFn = int (*)(SorterTask* task, bool* key2Unpacked, const uint8_t* key1,
                                int size1, const uint8_t* key2, int size2);

// A unit of work; the last task of a sorter is the calling thread's own.
struct SorterTask {
  zorbel::Thread* thread;    // the running (or finished, unjoined) job, or null
  uint8_t done;              // set by the job as its last act (atomic builtins)
  VdbeSorter* sorter;        // back pointer
  UnpackedRecord* unpacked;  // scratch key of this task's comparisons; collects corruption
  SorterList handoff;        // a list handed to a background flush
  int pmaCount;              // runs written to runFile
  SorterCompareFn compare;   // chosen from the sorter's keyClassMask
  TempFile runFile;          // this task's runs, back to back
  TempFile mergeFile;        // regions of this task's single-threaded mergers; its end
                             // offset first accumulates their reserved sizes
};

struct VdbeSorter {
  int minPmaBytes;          // below this list size memory pressure causes no flush
  int maxPmaBytes;          // list size at which the list is flushed; 0 = never
  int maxRecordBytes;       // largest record size + size varint inserted so far
  int pageSize;             // page size of the main database: every I/O buffer
  PmaReader* rootReader;    // the final reader when the merge runs with threads
  MergeEngine* rootMerger;  // the final merger when it runs without
  zorbel3* db;
  KeyInfo* keyInfo;          // private copy (in this block), connection cleared
  UnpackedRecord* unpacked;  // scratch key of zorbel3VdbeSorterCompare
  SorterList pending;        // records not yet written
  int arenaUsed;
  int arenaSize;
  bool usesPma;          // a run has been written (or handed to a thread)
  bool usesThreads;      // more than one task
  uint8_t taskCount;     // worker threads + 1
  uint8_t lastTask;      // the task of the last background flush
  uint8_t keyClassMask;  // kSorterKeyInteger | kSorterKeyText, narrowed by each insert
  // Taken from the connection at open, so that worker jobs never read it.
  zorbel3_vfs* vfs;
  int64_t mmapLimit;  // largest file read through a mapping (sorterMmapMax)
  SorterTask* tasks;  // taskCount tasks, in this block
};

// ---------------------------------------------------------------------------
// sorter.cc

// The comparison for `keyClassMask`: integer, text or general.
SorterCompareFn vdbeSorterCompareFor(uint8_t keyClassMask);
// The comparison vdbeSorterCompareFor gives for integer first fields: the
// first fields decoded as 64-bit integers, the other key fields by
// vdbeSorterCompareTail when they are equal.
int vdbeSorterCompareInt(SorterTask* task, bool* key2Unpacked, const uint8_t* key1, int size1,
                         const uint8_t* key2, int size2);
// The comparison of two records whose first key fields are equal: the
// remaining key fields decide (0 when there are none).
int vdbeSorterCompareTail(SorterTask* task, bool* key2Unpacked, const uint8_t* key1, int size1,
                          const uint8_t* key2, int size2);
// Gives `task` its unpacked record if it has none (error code cleared).
// Returns ZORBEL_OK or ZORBEL_NOMEM.
[[nodiscard]] int vdbeSorterAllocUnpacked(SorterTask* task);
// Sorts `list` in place on `task` (stable: equal keys oldest first). Returns
// ZORBEL_OK, ZORBEL_NOMEM (list unchanged) or the unpacked record's error
// (the list is sorted all the same).
[[nodiscard]] int vdbeSorterSort(SorterTask* task, SorterList* list);
// Frees the entries of a list that has no arena (null is ignored).
void vdbeSorterFreeEntries(SorterEntry* head);

// ---------------------------------------------------------------------------
// sorter_io.cc

// Opens a temporary file of the sorter's VFS into *file, asks for the largest
// memory map and, with `initialBytes` > 0, pre-extends it. Returns ZORBEL_OK or
// the open's error (then *file is null).
[[nodiscard]] int vdbeSorterOpenTempFile(VdbeSorter* sorter, int64_t initialBytes,
                                         zorbel3_file** file);
// Pre-extension: when `bytes` is within the map limit and the file offers
// mappings, sets a 4096-byte chunk size, gives the size hint and maps `bytes`
// once. Failures are ignored: the file simply grows as it is written.
void vdbeSorterExtendFile(VdbeSorter* sorter, zorbel3_file* file, int64_t bytes);
// Sorts `list` and writes it as the next run of `task`'s run file, freeing the
// entries that are not in an arena; the list head becomes null.
[[nodiscard]] int vdbeSorterListToPMA(SorterTask* task, SorterList* list);

void vdbePmaWriterInit(PmaWriter* writer, zorbel3_file* file, int bufferSize, int64_t start);
void vdbePmaWriteBlob(PmaWriter* writer, const uint8_t* data, int count);
void vdbePmaWriteVarint(PmaWriter* writer, uint64_t value);
// Writes out what is buffered, stores the end of the data in *endOffset, frees
// the buffer and returns the first error.
[[nodiscard]] int vdbePmaWriterFinish(PmaWriter* writer, int64_t* endOffset);

// Positions `reader` at `offset` of `file` (whose data ends at its end offset),
// mapping the file when allowed or loading the rest of the page at `offset`.
[[nodiscard]] int vdbePmaReaderSeek(SorterTask* task, PmaReader* reader, const TempFile* file,
                                    int64_t offset);
// Loads the next key of `reader`, moving to the next region of its merger when
// the current one is used up; at the very end the reader is cleared.
[[nodiscard]] int vdbePmaReaderNext(PmaReader* reader);
// Positions `reader` on the run at `offset` of `file`, limits it to that run,
// loads its first key and stores the offset after the run in *next.
[[nodiscard]] int vdbePmaReaderInit(SorterTask* task, const TempFile* file, int64_t offset,
                                    PmaReader* reader, int64_t* next);
// Releases the reader's buffers, mapping and merger and zeroes it.
void vdbePmaReaderClear(PmaReader* reader);

// ---------------------------------------------------------------------------
// sorter_merge.cc

// Modes of engine and merger initialisation.
enum class IncrInitMode : uint8_t { kNormal, kTask, kRoot };

// A new merge engine for `inputs` inputs (all readers cleared), or null.
[[nodiscard]] MergeEngine* vdbeMergeEngineNew(int inputs);
// Frees the engine and clears all its readers; null is ignored.
void vdbeMergeEngineFree(MergeEngine* engine);
// Advances the winner of `engine` and sets *atEnd when no key remains.
[[nodiscard]] int vdbeMergeEngineStep(MergeEngine* engine, bool* atEnd);
// Fills region 1 of `merger` from its engine (`vdbeIncrPopulate`).
[[nodiscard]] int vdbeIncrPopulate(IncrMerger* merger);
// The end of region 0 was reached: makes the next region current, setting
// atEnd when it is empty.
[[nodiscard]] int vdbeIncrSwap(IncrMerger* merger);
// Frees the merger, its engine and, for a threaded merger, its files, after
// joining its task's thread; null is ignored.
void vdbeIncrFree(IncrMerger* merger);

// Starts `job(arg)` for `task` (on a new thread, or at once when none can be
// started). Returns ZORBEL_OK or ZORBEL_NOMEM.
[[nodiscard]] int vdbeSorterCreateThread(SorterTask* task, zorbel::ThreadTask job, void* arg);
// Joins `task`'s job if it has one and returns the job's result.
[[nodiscard]] int vdbeSorterJoinThread(SorterTask* task);
// Joins every task's job, last task first; returns `rc` if it is an error,
// else the first job error.
[[nodiscard]] int vdbeSorterJoinAll(VdbeSorter* sorter, int rc);
// Builds the merge of every task's runs and positions it on the first key
// (steps 3 to 8 of ending the load).
[[nodiscard]] int vdbeSorterSetupMerge(VdbeSorter* sorter);

// Atomic access to a task's `done` flag.
inline void sorterSetDone(SorterTask* task) { __atomic_store_n(&task->done, 1, __ATOMIC_RELEASE); }
inline bool sorterIsDone(const SorterTask* task) {
  return __atomic_load_n(&task->done, __ATOMIC_ACQUIRE) != 0;
}
