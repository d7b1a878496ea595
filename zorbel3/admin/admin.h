// Administrative statements: PRAGMA, ANALYZE and the statistics tables.
//
// This is the only header of admin/ that other subsystems include. admin/
// sits above change/. Its builders (zorbel3Pragma, zorbel3Analyze) are
// declared with the other grammar entry points in parse/builders.h, and the
// statistics loader the catalog calls (zorbel3AnalysisLoad) in
// schema/catalog.h. What is shared here is the pragma table, which the
// table-valued pragma functions of the virtual-table layer read: one row per
// pragma with its result columns and the flags that say how it may be used.
//
// The table is a constant: any thread may read it.
#pragma once

#include <cstdint>

#include "zorbel3/change/change.h"

// Flag bits of a pragma (PragmaName::flags).
// The catalog is read before the pragma runs; a catalog error stops it.
inline constexpr uint8_t kPragFlagNeedSchema = 0x01;
// The statement has no result columns.
inline constexpr uint8_t kPragFlagNoColumns = 0x02;
// Result columns are declared only when no value is given.
inline constexpr uint8_t kPragFlagNoColumns1 = 0x04;
// Read only: a value is ignored and the setting is only read.
inline constexpr uint8_t kPragFlagReadOnly = 0x08;
// Returns a result when used without an argument (a table-valued function).
inline constexpr uint8_t kPragFlagResult0 = 0x10;
// Takes an argument (the table-valued function's "arg" hidden column).
inline constexpr uint8_t kPragFlagResult1 = 0x20;
// May be qualified by a schema (the "schema" hidden column): 0x40 and 0x80.
inline constexpr uint8_t kPragFlagSchemaReq = 0x40;
inline constexpr uint8_t kPragFlagSchemaOpt = 0x80;

// One pragma: its name (lower case), the kind of action that runs it, its
// flag bits, its result column names (`columnCount` names of pragCName from
// `firstColumn`; none: one column named after the pragma) and the argument of
// its kind (a header cookie number, a connection flag bit, ...).
struct PragmaName {
  const char* name;
  uint8_t kind;
  uint8_t flags;
  uint8_t firstColumn;
  uint8_t columnCount;
  uint32_t argument;
};

// Number of pragmas in the table.
inline constexpr int kPragmaCount = 58;

// The pragma table, sorted by name.
extern const PragmaName aPragmaName[kPragmaCount];

// The result column names the rows of aPragmaName point into.
extern const char* const pragCName[];

// The pragma called `name` (compared without regard to ASCII case), or null
// when there is none. A binary search over aPragmaName.
const PragmaName* pragmaLocate(const char* name);
