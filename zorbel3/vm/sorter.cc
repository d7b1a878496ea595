// The external sorter: opening, loading, the end of the load and reading the
// sorted records.
#include "zorbel3/api/connection.h"
#include "zorbel3/vm/vm.h"

// TODO: the sorter itself (runs, merges, worker threads) is being built; these
// placeholders let the sorter opcodes be written against the interface.
int zorbel3VdbeSorterInit(zorbel3* /*db*/, int /*keyFieldHint*/, const KeyInfo* /*keyInfo*/,
                          VdbeSorter** out) {
  *out = nullptr;
  return ZORBEL_ERROR;
}

int zorbel3VdbeSorterWrite(VdbeSorter* /*sorter*/, Mem* /*record*/) { return ZORBEL_ERROR; }

int zorbel3VdbeSorterRewind(VdbeSorter* /*sorter*/, bool* empty) {
  *empty = false;
  return ZORBEL_ERROR;
}

int zorbel3VdbeSorterNext(VdbeSorter* /*sorter*/, bool* atEnd) {
  *atEnd = true;
  return ZORBEL_ERROR;
}

int zorbel3VdbeSorterRowkey(const VdbeSorter* /*sorter*/, Mem* out) {
  zorbel3VdbeMemRelease(out);
  return ZORBEL_ERROR;
}

int zorbel3VdbeSorterCompare(VdbeSorter* /*sorter*/, const Mem* /*record*/, int /*keyFieldCount*/,
                             int* result) {
  *result = 0;
  return ZORBEL_ERROR;
}

void zorbel3VdbeSorterReset(zorbel3* /*db*/, VdbeSorter* /*sorter*/) {}

void zorbel3VdbeSorterClose(zorbel3* /*db*/, VdbeSorter* /*sorter*/) {}
