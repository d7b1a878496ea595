// The sorter's merge: merge engines (tournament trees over run readers),
// incremental mergers (an engine drained a region at a time into a file so a
// reader one level up can read it), the tree of 16-way merges over a task's
// runs, the set-up of the whole merge at the end of the load, and the worker
// threads that write runs and fill regions.
//
// With one task the merge is a plain tree: level-0 engines over groups of 16
// runs, joined by 16-input engines behind incremental mergers, all filled on
// demand by the calling thread through the task's one merge file. With worker
// threads each task's tree is wrapped in a threaded incremental merger with
// two files of its own (one being read while the task's thread fills the
// other), the main engine merges those, and the root reader reads the main
// engine through one more threaded merger, filled by the last task's thread.
#include <cstring>
#include <utility>

#include "zorbel3/vm/sorter_int.h"
#include "zorbel3/vm/vm_int.h"

namespace {

int resultOf(void* result) { return static_cast<int>(reinterpret_cast<intptr_t>(result)); }
void* resultFrom(int rc) { return reinterpret_cast<void*>(static_cast<intptr_t>(rc)); }

int taskErrorCode(const SorterTask* task) {
  return task->unpacked != nullptr ? task->unpacked->errorCode : ZORBEL_OK;
}

// Sets tree slot `slot` of `engine` to the winner of its two children.
void vdbeMergeEngineCompare(MergeEngine* engine, int slot) {
  int first;
  int second;
  if (slot >= engine->treeSize / 2) {
    first = (slot - engine->treeSize / 2) * 2;
    second = first + 1;
  } else {
    first = engine->tree[slot * 2];
    second = engine->tree[slot * 2 + 1];
  }
  const PmaReader* reader1 = &engine->readers[first];
  const PmaReader* reader2 = &engine->readers[second];
  int winner;
  if (reader1->file == nullptr) {
    winner = second;
  } else if (reader2->file == nullptr) {
    winner = first;
  } else {
    SorterTask* task = engine->task;
    bool key2Unpacked = false;
    const int c = task->compare(task, &key2Unpacked, reader1->key, reader1->keyBytes, reader2->key,
                                reader2->keyBytes);
    winner = c <= 0 ? first : second;
  }
  engine->tree[slot] = winner;
}

int vdbeMergeEngineInit(SorterTask* task, MergeEngine* engine, IncrInitMode mode);

// Initialises the merger of `reader` (`vdbePmaReaderIncrMergeInit`): its
// engine, its region files, the first fill of a threaded merger and, unless
// `mode` is kTask, the reader's first key.
int vdbePmaReaderIncrMergeInit(PmaReader* reader, IncrInitMode mode) {
  IncrMerger* merger = reader->merger;
  SorterTask* task = merger->task;
  VdbeSorter* sorter = task->sorter;
  int rc = vdbeMergeEngineInit(task, merger->engine, mode);
  if (rc == ZORBEL_OK) {
    if (merger->usesThread) {
      rc = vdbeSorterOpenTempFile(sorter, merger->maxBytes, &merger->regions[0].file);
      if (rc == ZORBEL_OK) {
        rc = vdbeSorterOpenTempFile(sorter, merger->maxBytes, &merger->regions[1].file);
      }
    } else {
      if (task->mergeFile.file == nullptr) {
        // The end offset holds the total reserved by the task's mergers so far.
        rc = vdbeSorterOpenTempFile(sorter, task->mergeFile.endOffset, &task->mergeFile.file);
        task->mergeFile.endOffset = 0;
      }
      if (rc == ZORBEL_OK) {
        merger->regions[1].file = task->mergeFile.file;
        merger->startOffset = task->mergeFile.endOffset;
        task->mergeFile.endOffset += merger->maxBytes;
      }
    }
  }
  // A threaded merger fills its first region on the thread running this
  // initialisation: a background one in kTask mode, or the calling thread for
  // the root, which has nothing better to do until that region is ready.
  if (rc == ZORBEL_OK && merger->usesThread) rc = vdbeIncrPopulate(merger);
  if (rc == ZORBEL_OK && mode != IncrInitMode::kTask) rc = vdbePmaReaderNext(reader);
  return rc;
}

void* vdbePmaReaderBgIncrInit(void* arg) {
  auto* reader = static_cast<PmaReader*>(arg);
  SorterTask* task = reader->merger->task;
  const int rc = vdbePmaReaderIncrMergeInit(reader, IncrInitMode::kTask);
  sorterSetDone(task);
  return resultFrom(rc);
}

// Initialises the merger of `reader` if it has one: on the task's thread for
// a threaded merger (always in kTask mode), else at once in `mode`.
int vdbePmaReaderIncrInit(PmaReader* reader, IncrInitMode mode) {
  IncrMerger* merger = reader->merger;
  if (merger == nullptr) return ZORBEL_OK;
  if (merger->usesThread) {
    return vdbeSorterCreateThread(merger->task, vdbePmaReaderBgIncrInit, reader);
  }
  return vdbePmaReaderIncrMergeInit(reader, mode);
}

int vdbeMergeEngineInit(SorterTask* task, MergeEngine* engine, IncrInitMode mode) {
  ZORBEL_ASSERT(engine->task == nullptr, "a merge engine belongs to one task");
  engine->task = task;
  const int inputs = engine->treeSize;
  for (int i = 0; i < inputs; i++) {
    int rc;
    if (mode == IncrInitMode::kRoot) {
      // The last input is filled by this thread itself: loading it before the
      // threaded inputs lets their threads work meanwhile.
      rc = vdbePmaReaderNext(&engine->readers[inputs - i - 1]);
    } else {
      rc = vdbePmaReaderIncrInit(&engine->readers[i], IncrInitMode::kNormal);
    }
    if (rc != ZORBEL_OK) return rc;
  }
  for (int slot = inputs - 1; slot > 0; slot--) vdbeMergeEngineCompare(engine, slot);
  return taskErrorCode(task);
}

void* vdbeIncrPopulateThread(void* arg) {
  auto* merger = static_cast<IncrMerger*>(arg);
  const int rc = vdbeIncrPopulate(merger);
  sorterSetDone(merger->task);
  return resultFrom(rc);
}

int vdbeIncrBgPopulate(IncrMerger* merger) {
  return vdbeSorterCreateThread(merger->task, vdbeIncrPopulateThread, merger);
}

// A new incremental merger over `engine` for `task`, reserving its region in
// the task's merge file. On failure the engine is freed.
int vdbeIncrMergerNew(SorterTask* task, MergeEngine* engine, IncrMerger** out) {
  auto* merger = static_cast<IncrMerger*>(zorbel3MallocZero(sizeof(IncrMerger)));
  *out = merger;
  if (merger == nullptr) {
    vdbeMergeEngineFree(engine);
    return ZORBEL_NOMEM;
  }
  const VdbeSorter* sorter = task->sorter;
  merger->engine = engine;
  merger->task = task;
  const int byRecord = sorter->maxRecordBytes + kMaxVarintBytes;
  const int byBudget = sorter->maxPmaBytes / 2;
  merger->maxBytes = byRecord > byBudget ? byRecord : byBudget;
  task->mergeFile.endOffset += merger->maxBytes;
  return ZORBEL_OK;
}

// Makes `merger` threaded: its regions get files of their own, so its
// reservation in the task's merge file is given back.
void vdbeIncrMergerSetThreads(IncrMerger* merger) {
  merger->usesThread = true;
  merger->task->mergeFile.endOffset -= merger->maxBytes;
}

// The smallest depth d >= 1 with 16^d >= runs.
int vdbeSorterTreeDepth(int runs) {
  int depth = 1;
  for (int64_t reach = kSorterMergeWidth; reach < runs; reach *= kSorterMergeWidth) depth++;
  return depth;
}

// A level-0 engine over `runs` runs of the task's run file from *offset;
// *offset moves past them.
int vdbeMergeEngineLevel0(SorterTask* task, int runs, int64_t* offset, MergeEngine** out) {
  MergeEngine* engine = vdbeMergeEngineNew(runs);
  *out = engine;
  if (engine == nullptr) return ZORBEL_NOMEM;
  int rc = ZORBEL_OK;
  int64_t at = *offset;
  for (int i = 0; i < runs && rc == ZORBEL_OK; i++) {
    rc = vdbePmaReaderInit(task, &task->runFile, at, &engine->readers[i], &at);
  }
  *offset = at;
  if (rc != ZORBEL_OK) {
    vdbeMergeEngineFree(engine);
    *out = nullptr;
  }
  return rc;
}

// Places `leaf`, the level-0 engine of run group `sequence`, in the tree under
// `root`, creating the inner engines on its way. The leaf is freed on failure.
int vdbeSorterAddToTree(SorterTask* task, int depth, int sequence, MergeEngine* root,
                        MergeEngine* leaf) {
  IncrMerger* leafMerger;
  int rc = vdbeIncrMergerNew(task, leaf, &leafMerger);
  if (rc != ZORBEL_OK) return rc;
  int divisor = 1;
  for (int level = 2; level < depth; level++) divisor *= kSorterMergeWidth;
  MergeEngine* engine = root;
  for (int level = 2; level < depth && rc == ZORBEL_OK; level++) {
    PmaReader* reader = &engine->readers[(sequence / divisor) % kSorterMergeWidth];
    if (reader->merger == nullptr) {
      MergeEngine* inner = vdbeMergeEngineNew(kSorterMergeWidth);
      rc = inner == nullptr ? ZORBEL_NOMEM : vdbeIncrMergerNew(task, inner, &reader->merger);
    }
    if (rc == ZORBEL_OK) {
      engine = reader->merger->engine;
      divisor /= kSorterMergeWidth;
    }
  }
  if (rc == ZORBEL_OK) {
    engine->readers[sequence % kSorterMergeWidth].merger = leafMerger;
  } else {
    vdbeIncrFree(leafMerger);
  }
  return rc;
}

// Builds the merge tree of every task with runs. With several tasks the
// result is the main engine, each task's root behind an incremental merger as
// its input of the same index; with one task it is that task's root.
int vdbeSorterMergeTreeBuild(VdbeSorter* sorter, MergeEngine** out) {
  *out = nullptr;
  MergeEngine* main = nullptr;
  int rc = ZORBEL_OK;
  if (sorter->taskCount > 1) {
    main = vdbeMergeEngineNew(sorter->taskCount);
    if (main == nullptr) rc = ZORBEL_NOMEM;
  }
  for (int t = 0; t < sorter->taskCount && rc == ZORBEL_OK; t++) {
    SorterTask* task = &sorter->tasks[t];
    if (task->pmaCount == 0) continue;
    MergeEngine* root = nullptr;
    int64_t offset = 0;
    if (task->pmaCount <= kSorterMergeWidth) {
      rc = vdbeMergeEngineLevel0(task, task->pmaCount, &offset, &root);
    } else {
      const int depth = vdbeSorterTreeDepth(task->pmaCount);
      root = vdbeMergeEngineNew(kSorterMergeWidth);
      if (root == nullptr) rc = ZORBEL_NOMEM;
      int sequence = 0;
      for (int i = 0; i < task->pmaCount && rc == ZORBEL_OK; i += kSorterMergeWidth) {
        const int remaining = task->pmaCount - i;
        MergeEngine* leaf = nullptr;
        rc = vdbeMergeEngineLevel0(
            task, remaining < kSorterMergeWidth ? remaining : kSorterMergeWidth, &offset, &leaf);
        if (rc == ZORBEL_OK) rc = vdbeSorterAddToTree(task, depth, sequence++, root, leaf);
      }
    }
    if (rc != ZORBEL_OK) {
      vdbeMergeEngineFree(root);
    } else if (main != nullptr) {
      rc = vdbeIncrMergerNew(task, root, &main->readers[t].merger);
    } else {
      main = root;
    }
  }
  if (rc != ZORBEL_OK) {
    vdbeMergeEngineFree(main);
    return rc;
  }
  *out = main;
  return ZORBEL_OK;
}

}  // namespace

// ---------------------------------------------------------------------------
// Merge engines

MergeEngine* vdbeMergeEngineNew(int inputs) {
  int treeSize = 2;
  while (treeSize < inputs) treeSize += treeSize;
  const size_t bytes =
      sizeof(MergeEngine) + static_cast<size_t>(treeSize) * (sizeof(PmaReader) + sizeof(int));
  auto* engine = static_cast<MergeEngine*>(zorbel3MallocZero(bytes));
  if (engine == nullptr) return nullptr;
  engine->treeSize = treeSize;
  engine->readers = reinterpret_cast<PmaReader*>(engine + 1);
  engine->tree = reinterpret_cast<int*>(engine->readers + treeSize);
  return engine;
}

void vdbeMergeEngineFree(MergeEngine* engine) {
  if (engine == nullptr) return;
  for (int i = 0; i < engine->treeSize; i++) vdbePmaReaderClear(&engine->readers[i]);
  zorbel3_free(engine);
}

int vdbeMergeEngineStep(MergeEngine* engine, bool* atEnd) {
  *atEnd = true;
  SorterTask* task = engine->task;
  const int previous = engine->tree[1];
  if (int rc = vdbePmaReaderNext(&engine->readers[previous]); rc != ZORBEL_OK) return rc;

  // Replay the matches on the way from the advanced reader's leaf to the
  // root. On equal keys the reader with the lower index wins, which keeps
  // records of earlier runs first.
  PmaReader* reader1 = &engine->readers[previous & ~1];
  PmaReader* reader2 = &engine->readers[previous | 1];
  bool key2Unpacked = false;
  // The integer comparison is done here inline: it runs once per level for
  // every record that passes through the tree.
  const bool integer = task->compare == vdbeSorterCompareInt;
  const bool descending = task->sorter->keyInfo->sortOrders[0] != 0;
  const bool hasTail = task->sorter->keyInfo->keyFieldCount >= 2;
  for (int slot = (engine->treeSize + previous) / 2; slot > 0; slot /= 2) {
    int c;
    if (reader1->file == nullptr) {
      c = 1;
    } else if (reader2->file == nullptr) {
      c = -1;
    } else if (integer) {
      const uint8_t* key1 = reader1->key;
      const uint8_t* key2 = reader2->key;
      const int64_t value1 = vdbeRecordInt(key1 + key1[0], key1[1]);
      const int64_t value2 = vdbeRecordInt(key2 + key2[0], key2[1]);
      if (value1 == value2) {
        c = hasTail ? vdbeSorterCompareTail(task, &key2Unpacked, key1, reader1->keyBytes, key2,
                                            reader2->keyBytes)
                    : 0;
      } else {
        c = (value1 < value2) != descending ? -1 : 1;
      }
    } else {
      c = task->compare(task, &key2Unpacked, reader1->key, reader1->keyBytes, reader2->key,
                        reader2->keyBytes);
    }
    if (c < 0 || (c == 0 && reader1 < reader2)) {
      engine->tree[slot] = static_cast<int>(reader1 - engine->readers);
      reader2 = &engine->readers[engine->tree[slot ^ 1]];
      key2Unpacked = false;
    } else {
      if (reader1->file != nullptr) key2Unpacked = false;
      engine->tree[slot] = static_cast<int>(reader2 - engine->readers);
      reader1 = &engine->readers[engine->tree[slot ^ 1]];
    }
  }
  *atEnd = engine->readers[engine->tree[1]].file == nullptr;
  return taskErrorCode(task);
}

// ---------------------------------------------------------------------------
// Incremental mergers

int vdbeIncrPopulate(IncrMerger* merger) {
  ZORBEL_ASSERT(!merger->atEnd, "a drained merger is not filled again");
  const int64_t start = merger->startOffset;
  TempFile* out = &merger->regions[1];
  MergeEngine* engine = merger->engine;
  PmaWriter writer;
  vdbePmaWriterInit(&writer, out->file, merger->task->sorter->pageSize, start);
  int rc = ZORBEL_OK;
  // A failed write stops the fill at once rather than draining the engine
  // into writes that are skipped anyway.
  while (rc == ZORBEL_OK && writer.errorCode == ZORBEL_OK) {
    const PmaReader* reader = &engine->readers[engine->tree[1]];
    if (reader->file == nullptr) break;
    const int keyBytes = reader->keyBytes;
    const int64_t end = writer.bufferOffset + writer.bufferEnd;
    if (end + keyBytes + zorbel3VarintLen(static_cast<uint64_t>(keyBytes)) >
        start + merger->maxBytes) {
      break;
    }
    vdbePmaWriteVarint(&writer, static_cast<uint64_t>(keyBytes));
    vdbePmaWriteBlob(&writer, reader->key, keyBytes);
    bool atEnd;
    rc = vdbeMergeEngineStep(engine, &atEnd);
  }
  const int rcFinish = vdbePmaWriterFinish(&writer, &out->endOffset);
  return rc != ZORBEL_OK ? rc : rcFinish;
}

int vdbeIncrSwap(IncrMerger* merger) {
  int rc = ZORBEL_OK;
  if (merger->usesThread) {
    rc = vdbeSorterJoinThread(merger->task);
    if (rc == ZORBEL_OK) {
      std::swap(merger->regions[0], merger->regions[1]);
      if (merger->regions[0].endOffset == merger->startOffset) {
        merger->atEnd = true;
      } else {
        rc = vdbeIncrBgPopulate(merger);
      }
    }
  } else {
    rc = vdbeIncrPopulate(merger);
    merger->regions[0] = merger->regions[1];
    if (merger->regions[0].endOffset == merger->startOffset) merger->atEnd = true;
  }
  return rc;
}

void vdbeIncrFree(IncrMerger* merger) {
  if (merger == nullptr) return;
  if (merger->usesThread) {
    // The fill in progress, if any, is thrown away with the merger.
    zorbel::ignoreResult(vdbeSorterJoinThread(merger->task));
    if (merger->regions[0].file != nullptr) zorbel3OsCloseFree(merger->regions[0].file);
    if (merger->regions[1].file != nullptr) zorbel3OsCloseFree(merger->regions[1].file);
  }
  vdbeMergeEngineFree(merger->engine);
  zorbel3_free(merger);
}

// ---------------------------------------------------------------------------
// Threads

int vdbeSorterCreateThread(SorterTask* task, zorbel::ThreadTask job, void* arg) {
  ZORBEL_ASSERT(task->thread == nullptr && !sorterIsDone(task), "a task runs one job at a time");
  return zorbel3ThreadCreate(&task->thread, job, arg);
}

int vdbeSorterJoinThread(SorterTask* task) {
  if (task->thread == nullptr) return ZORBEL_OK;
  // A join that fails leaves the preset result, an error.
  void* result = resultFrom(ZORBEL_ERROR);
  zorbel::ignoreResult(zorbel3ThreadJoin(task->thread, &result));
  task->thread = nullptr;
  __atomic_store_n(&task->done, 0, __ATOMIC_RELAXED);
  return resultOf(result);
}

int vdbeSorterJoinAll(VdbeSorter* sorter, int rc) {
  // The last task's job may itself be joining the other tasks' jobs (it fills
  // the root from the main engine), so it is joined first: no job is then
  // joined by two threads.
  for (int i = sorter->taskCount - 1; i >= 0; i--) {
    const int rcJoin = vdbeSorterJoinThread(&sorter->tasks[i]);
    if (rc == ZORBEL_OK) rc = rcJoin;
  }
  return rc;
}

// ---------------------------------------------------------------------------
// Setting up the merge

int vdbeSorterSetupMerge(VdbeSorter* sorter) {
  const SorterCompareFn compare = vdbeSorterCompareFor(sorter->keyClassMask);
  for (int t = 0; t < sorter->taskCount; t++) {
    SorterTask* task = &sorter->tasks[t];
    task->compare = compare;
    if (task->pmaCount > 0) {
      if (int rc = vdbeSorterAllocUnpacked(task); rc != ZORBEL_OK) return rc;
    }
  }
  MergeEngine* main = nullptr;
  int rc = vdbeSorterMergeTreeBuild(sorter, &main);
  if (rc != ZORBEL_OK) return rc;
  ZORBEL_ASSERT(main != nullptr, "a sorter that wrote runs has a merge");

  if (!sorter->usesThreads) {
    sorter->rootMerger = main;
    return vdbeMergeEngineInit(&sorter->tasks[0], main, IncrInitMode::kNormal);
  }

  SorterTask* last = &sorter->tasks[sorter->taskCount - 1];
  rc = vdbeSorterAllocUnpacked(last);
  if (rc == ZORBEL_OK) {
    sorter->rootReader = static_cast<PmaReader*>(zorbel3MallocZero(sizeof(PmaReader)));
    if (sorter->rootReader == nullptr) rc = ZORBEL_NOMEM;
  }
  if (rc != ZORBEL_OK) {
    vdbeMergeEngineFree(main);
    return rc;
  }
  // From here on the main engine belongs to the root reader's merger (which
  // frees it on failure) and everything built is freed by a reset.
  if (rc = vdbeIncrMergerNew(last, main, &sorter->rootReader->merger); rc != ZORBEL_OK) return rc;
  vdbeIncrMergerSetThreads(sorter->rootReader->merger);
  main = sorter->rootReader->merger->engine;
  for (int t = 0; t < sorter->taskCount - 1; t++) {
    if (IncrMerger* merger = main->readers[t].merger; merger != nullptr) {
      vdbeIncrMergerSetThreads(merger);
    }
  }
  // The inputs of the other tasks start on their threads; the last task's
  // input (single-threaded, since the root is filled on the last task) is
  // set up at once.
  for (int t = 0; t < sorter->taskCount && rc == ZORBEL_OK; t++) {
    rc = vdbePmaReaderIncrInit(&main->readers[t], IncrInitMode::kTask);
  }
  if (rc != ZORBEL_OK) return rc;
  return vdbePmaReaderIncrMergeInit(sorter->rootReader, IncrInitMode::kRoot);
}
