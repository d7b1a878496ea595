// Declarations shared by the files of schema/ only.
#pragma once

#include "zorbel3/schema/schema.h"

// Grows the column arrays of `index` (collations, column numbers, sort
// orders) to `columnCount` entries in one new zeroed block, keeping the old
// entries, and marks it resized. Nothing happens when it is large enough.
// Returns ZORBEL_OK or ZORBEL_NOMEM (the index unchanged).
[[nodiscard]] int zorbel3ResizeIndexObject(zorbel3* db, Index* index, int columnCount);

// Sets the row-size estimate of `index`: 4 x the sum of its columns' size
// estimates (1 for the rowid or an expression), as a LogEst.
void zorbel3EstimateIndexWidth(Index* index);
