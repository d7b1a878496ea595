// RowSet: the virtual machine's set of rowids.
//
// Entries (value, left, right) are carved from the memory the RowSet was set
// up in and then from 1016-byte chunks. Inserted values form a pending list
// linked through `right`. Reading sorts that list once (a bottom-up merge sort
// over 40 partial lists, dropping duplicates) and pops from its head. Batch
// tests instead fold the pending list into a forest: each holder of the forest
// owns one balanced tree; merging flattens the occupied holders in turn into
// one sorted list and puts it, rebuilt as a tree, into the first free holder.
#include "zorbel3/core/rowset.h"

#include <cstddef>
#include <cstdint>

#include "zorbel3/core/assert.h"
#include "zorbel3/core/mem.h"

namespace {

struct RowSetEntry {
  int64_t value;
  RowSetEntry* right;  // next entry of a list, or right child in a tree
  RowSetEntry* left;   // left child in a tree; for a forest holder, its tree
};

constexpr int kChunkEntries = 42;

struct RowSetChunk {
  RowSetChunk* next;
  RowSetEntry entries[kChunkEntries];
};
static_assert(sizeof(RowSetChunk) == 1016, "a row-set chunk is 1016 bytes");

constexpr uint16_t kFlagSorted = 0x1;   // the pending list is sorted (and duplicate-free)
constexpr uint16_t kFlagReading = 0x2;  // reading has begun

}  // namespace

namespace zorbel {

struct RowSet {
  RowSetChunk* chunks;         // chunks allocated for entries
  zorbel3* db;                 // allocator of the chunks
  RowSetEntry* entry;          // pending list head, in insertion order until sorted
  RowSetEntry* last;           // pending list tail
  RowSetEntry* fresh;          // unused entries
  RowSetEntry* forest;         // holders of the batch-test trees
  RowSetEntry* initialFresh;   // the entries inside the RowSet's own memory
  uint16_t freshCount;         // number of unused entries at `fresh`
  uint16_t flags;              // kFlagSorted, kFlagReading
  uint16_t initialFreshCount;  // number of entries inside the RowSet's own memory
  int batch;                   // current batch number
};

}  // namespace zorbel

using zorbel::RowSet;

namespace {

RowSetEntry* allocEntry(RowSet* rowSet) {
  if (rowSet->freshCount == 0) {
    auto* chunk = static_cast<RowSetChunk*>(zorbel3DbMallocRaw(rowSet->db, sizeof(RowSetChunk)));
    if (chunk == nullptr) return nullptr;
    chunk->next = rowSet->chunks;
    rowSet->chunks = chunk;
    rowSet->fresh = chunk->entries;
    rowSet->freshCount = kChunkEntries;
  }
  rowSet->freshCount--;
  return rowSet->fresh++;
}

// Merges two sorted, duplicate-free lists into one, keeping one entry of equal values.
RowSetEntry* mergeLists(RowSetEntry* a, RowSetEntry* b) {
  RowSetEntry head;
  RowSetEntry* tail = &head;
  while (a != nullptr && b != nullptr) {
    if (a->value < b->value) {
      tail->right = a;
      tail = a;
      a = a->right;
    } else if (b->value < a->value) {
      tail->right = b;
      tail = b;
      b = b->right;
    } else {
      b = b->right;
    }
  }
  tail->right = a != nullptr ? a : b;
  return head.right;
}

// Sorts a list and drops duplicates: element by element into partial lists of
// 1, 2, 4, ... entries, carried upward like a binary counter.
RowSetEntry* rowSetEntrySort(RowSetEntry* list) {
  constexpr int kBuckets = 40;
  RowSetEntry* buckets[kBuckets] = {};
  while (list != nullptr) {
    RowSetEntry* next = list->right;
    list->right = nullptr;
    int i = 0;
    for (; i < kBuckets - 1 && buckets[i] != nullptr; i++) {
      list = mergeLists(buckets[i], list);
      buckets[i] = nullptr;
    }
    buckets[i] = buckets[i] != nullptr ? mergeLists(buckets[i], list) : list;
    list = next;
  }
  RowSetEntry* sorted = nullptr;
  for (RowSetEntry* bucket : buckets) {
    if (bucket != nullptr) sorted = sorted != nullptr ? mergeLists(sorted, bucket) : bucket;
  }
  return sorted;
}

// Flattens the tree `root` into a list; *first and *last receive its ends.
void rowSetTreeToList(RowSetEntry* root, RowSetEntry** first, RowSetEntry** last) {
  if (root->left != nullptr) {
    RowSetEntry* leftLast = nullptr;
    rowSetTreeToList(root->left, first, &leftLast);
    leftLast->right = root;
  } else {
    *first = root;
  }
  if (root->right != nullptr) {
    rowSetTreeToList(root->right, &root->right, last);
  } else {
    *last = root;
  }
}

// Takes up to 2^depth - 1 entries from the front of *list into a complete tree.
RowSetEntry* rowSetNDeepTree(RowSetEntry** list, int depth) {
  if (*list == nullptr) return nullptr;
  if (depth == 1) {
    RowSetEntry* leaf = *list;
    *list = leaf->right;
    leaf->left = nullptr;
    leaf->right = nullptr;
    return leaf;
  }
  RowSetEntry* left = rowSetNDeepTree(list, depth - 1);
  RowSetEntry* node = *list;
  if (node == nullptr) return left;
  node->left = left;
  *list = node->right;
  node->right = rowSetNDeepTree(list, depth - 1);
  return node;
}

// Builds a balanced tree from a sorted list, in order by depth.
RowSetEntry* rowSetListToTree(RowSetEntry* list) {
  RowSetEntry* root = list;
  list = root->right;
  root->left = nullptr;
  root->right = nullptr;
  for (int depth = 1; list != nullptr; depth++) {
    RowSetEntry* left = root;
    root = list;
    list = root->right;
    root->left = left;
    root->right = rowSetNDeepTree(&list, depth);
  }
  return root;
}

RowSetEntry* listTail(RowSetEntry* list) {
  while (list != nullptr && list->right != nullptr) list = list->right;
  return list;
}

// Folds the pending list into the forest. Returns false when a new holder
// could not be allocated; the merged values then stay pending (sorted), so
// nothing is lost and the next test retries.
bool mergePendingIntoForest(RowSet* rowSet) {
  RowSetEntry* pending = rowSet->entry;
  if (!(rowSet->flags & kFlagSorted)) pending = rowSetEntrySort(pending);
  RowSetEntry** link = &rowSet->forest;
  RowSetEntry* holder = rowSet->forest;
  for (; holder != nullptr; holder = holder->right) {
    link = &holder->right;
    if (holder->left == nullptr) {
      holder->left = rowSetListToTree(pending);
      break;
    }
    RowSetEntry* first = nullptr;
    RowSetEntry* last = nullptr;
    rowSetTreeToList(holder->left, &first, &last);
    holder->left = nullptr;
    last->right = nullptr;
    pending = mergeLists(first, pending);
  }
  if (holder == nullptr) {
    holder = allocEntry(rowSet);
    if (holder == nullptr) {
      rowSet->entry = pending;
      rowSet->last = listTail(pending);
      rowSet->flags |= kFlagSorted;
      return false;
    }
    holder->value = 0;
    holder->right = nullptr;
    holder->left = rowSetListToTree(pending);
    *link = holder;
  }
  rowSet->entry = nullptr;
  rowSet->last = nullptr;
  rowSet->flags |= kFlagSorted;
  return true;
}

}  // namespace

int zorbel3RowSetHeaderBytes() {
  return static_cast<int>((sizeof(RowSet) + alignof(RowSetEntry) - 1) &
                          ~(alignof(RowSetEntry) - 1));
}

zorbel::RowSet* zorbel3RowSetInit(zorbel3* db, void* space, unsigned spaceBytes) {
  ZORBEL_ASSERT(spaceBytes >= static_cast<unsigned>(zorbel3RowSetHeaderBytes()),
                "row-set space too small");
  auto* rowSet = static_cast<RowSet*>(space);
  unsigned headerBytes = static_cast<unsigned>(zorbel3RowSetHeaderBytes());
  unsigned entries = (spaceBytes - headerBytes) / sizeof(RowSetEntry);
  if (entries > 0xFFFF) entries = 0xFFFF;
  rowSet->chunks = nullptr;
  rowSet->db = db;
  rowSet->entry = nullptr;
  rowSet->last = nullptr;
  rowSet->forest = nullptr;
  rowSet->initialFresh = reinterpret_cast<RowSetEntry*>(static_cast<char*>(space) + headerBytes);
  rowSet->initialFreshCount = static_cast<uint16_t>(entries);
  rowSet->fresh = rowSet->initialFresh;
  rowSet->freshCount = rowSet->initialFreshCount;
  rowSet->flags = kFlagSorted;
  rowSet->batch = 0;
  return rowSet;
}

void zorbel3RowSetClear(zorbel::RowSet* rowSet) {
  for (RowSetChunk* chunk = rowSet->chunks; chunk != nullptr;) {
    RowSetChunk* next = chunk->next;
    zorbel3DbFree(rowSet->db, chunk);
    chunk = next;
  }
  rowSet->chunks = nullptr;
  rowSet->entry = nullptr;
  rowSet->last = nullptr;
  rowSet->forest = nullptr;
  rowSet->fresh = rowSet->initialFresh;
  rowSet->freshCount = rowSet->initialFreshCount;
  rowSet->flags = kFlagSorted;
}

int zorbel3RowSetInsert(zorbel::RowSet* rowSet, int64_t value) {
  ZORBEL_ASSERT(!(rowSet->flags & kFlagReading), "insert into a row set being read");
  RowSetEntry* entry = allocEntry(rowSet);
  if (entry == nullptr) return ZORBEL_NOMEM;
  entry->value = value;
  entry->right = nullptr;
  entry->left = nullptr;
  RowSetEntry* last = rowSet->last;
  if (last != nullptr) {
    if (value <= last->value) rowSet->flags &= static_cast<uint16_t>(~kFlagSorted);
    last->right = entry;
  } else {
    rowSet->entry = entry;
  }
  rowSet->last = entry;
  return ZORBEL_OK;
}

int zorbel3RowSetNext(zorbel::RowSet* rowSet, int64_t* value) {
  // An empty set stays open for inserts: reading only begins with a value.
  if (rowSet->entry == nullptr) return 0;
  if (!(rowSet->flags & kFlagReading)) {
    if (!(rowSet->flags & kFlagSorted)) rowSet->entry = rowSetEntrySort(rowSet->entry);
    rowSet->flags |= kFlagSorted | kFlagReading;
  }
  RowSetEntry* entry = rowSet->entry;
  *value = entry->value;
  rowSet->entry = entry->right;
  if (rowSet->entry == nullptr) zorbel3RowSetClear(rowSet);
  return 1;
}

int zorbel3RowSetTest(zorbel::RowSet* rowSet, int batch, int64_t value) {
  if (batch != 0) {
    if (batch != rowSet->batch) {
      if (rowSet->entry != nullptr && !mergePendingIntoForest(rowSet)) return 0;
      rowSet->batch = batch;
    }
    for (RowSetEntry* holder = rowSet->forest; holder != nullptr; holder = holder->right) {
      for (RowSetEntry* node = holder->left; node != nullptr;) {
        if (node->value < value) {
          node = node->right;
        } else if (node->value > value) {
          node = node->left;
        } else {
          return 1;
        }
      }
    }
  }
  if (batch >= 0)
    zorbel::ignoreResult(zorbel3RowSetInsert(rowSet, value));  // fault raised on failure
  return 0;
}
