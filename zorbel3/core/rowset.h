// RowSet: a set of 64-bit integers (rowids) for the virtual machine.
//
// Values are first appended to a pending list in insertion order. Reading sorts
// the list (duplicates dropped) and hands the values back smallest first. Batch
// tests instead merge the pending list into a forest of balanced binary trees
// and search them, so that a value inserted in a batch is seen only by tests of
// later batches.
//
// A RowSet lives in memory given by its owner (a value cell); its entries come
// first from the rest of that memory, then from 1016-byte chunks of the
// connection's allocator. It belongs to one statement and is not locked.
#pragma once

#include <cstdint>

#include "zorbel3/zorbel3.h"

namespace zorbel {
struct RowSet;
}  // namespace zorbel

// Bytes of the RowSet header; memory given to zorbel3RowSetInit beyond it holds
// the first entries.
int zorbel3RowSetHeaderBytes();

// Sets up an empty RowSet in `space` (`spaceBytes` >= zorbel3RowSetHeaderBytes(),
// 8-byte aligned), allocating further entries from `db`. The caller owns
// `space`; it calls zorbel3RowSetClear before releasing it.
zorbel::RowSet* zorbel3RowSetInit(zorbel3* db, void* space, unsigned spaceBytes);

// Frees every chunk and empties the set (it stays usable).
void zorbel3RowSetClear(zorbel::RowSet* rowSet);

// Appends `value` to the pending list. Returns ZORBEL_OK, or ZORBEL_NOMEM (the
// value is dropped and the connection's out-of-memory fault raised).
// Requires: reading (zorbel3RowSetNext) has not begun since the last clear.
[[nodiscard]] int zorbel3RowSetInsert(zorbel::RowSet* rowSet, int64_t value);

// Removes the smallest value into *value and returns 1, or returns 0 when the
// set is empty (it is then reset, its chunks freed).
int zorbel3RowSetNext(zorbel::RowSet* rowSet, int64_t* value);

// Batch test: when `batch` differs from the current batch, merges the pending
// values into the searchable forest first. Returns 1 when `value` is in the
// forest (values of earlier batches), else 0. With batch >= 0 a value not
// found is then inserted; batch 0 only inserts (and returns 0); batch < 0 only
// tests. An allocation failure drops the insert (or leaves the pending values
// pending) and raises the connection's out-of-memory fault.
int zorbel3RowSetTest(zorbel::RowSet* rowSet, int batch, int64_t value);
