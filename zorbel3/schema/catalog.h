// The catalog: the in-memory description of every database a connection has
// open (its `Schema`) and the objects in it (`Table` with its `Column`s,
// `Index`, `ForeignKey`, `Trigger`), how a catalog is obtained, loaded from
// the file's catalog table, cleared and searched.
//
// Included through schema/schema.h, the only header of schema/ that other
// subsystems include. The database list (`DbEntry`, one per slot) is part of
// the connection record (api/connection.h): slot 0 is "main", slot 1 "temp",
// slots 2 and up are attached databases.
//
// Invariants:
//   1. A `Schema` is loaded (kSchemaLoaded) exactly when every row of its
//      catalog table that compiled is in its hashes; clearing it empties the
//      hashes, drops the flag and increments `generation`.
//   2. Every table of a catalog is in `tables` under its own `name` (the hash
//      keys are the objects' name fields); the catalog holds one reference
//      on each. An index is in `indexes` under its name and on the list of
//      its table; a trigger is in `triggers` and, when its table is in the
//      same catalog, on that table's list.
//   3. `foreignKeys` maps a parent table name to the first foreign key, of any
//      child table of this catalog, that refers to it; the others with the
//      same parent name follow through `nextSameParent`.
//   4. An `Index` is one allocation with its arrays; `columnCount` =
//      `keyColumnCount` + the trailing rowid or primary-key columns.
//
// Thread rules: catalogs are read and changed only with the connection's
// mutex held and, for a B-tree in shared-cache mode, that B-tree's mutex
// entered (preparation enters them for a whole compilation).
#pragma once

#include <cstdint>

#include "zorbel3/api/connection.h"
#include "zorbel3/core/core.h"
#include "zorbel3/parse/parse.h"

struct Btree;
struct ForeignKey;
struct Index;
struct Table;
struct Trigger;
struct VTable;

// ---------------------------------------------------------------------------
// Catalogs

// `Schema`, the catalog of one database file, is a shared record declared
// with the connection's database list (api/connection.h) so that the
// interpreter can check and update its cookie; this layer keeps its
// invariants.

// The name of the catalog table of every database but the temporary one, and
// of the temporary database's.
inline constexpr const char* kMasterName = "zorbel_master";
inline constexpr const char* kTempMasterName = "zorbel_temp_master";
// The definition the catalog table is built from.
inline constexpr const char* kMasterSchemaSql =
    "CREATE TABLE x(type text,name text,tbl_name text,rootpage integer,sql text)";

// The catalog table name of slot `slot`.
inline const char* zorbel3MasterName(int slot) { return slot == 1 ? kTempMasterName : kMasterName; }

// ---------------------------------------------------------------------------
// Tables and columns

// Column::flags.
inline constexpr uint8_t kColumnPrimaryKey = 0x01;  // part of the primary key
inline constexpr uint8_t kColumnHidden = 0x02;      // hidden (virtual tables)
inline constexpr uint8_t kColumnHasType = 0x04;     // a declared type follows the name

struct Column {
  // The name; when kColumnHasType is set, the declared type text follows in
  // the same allocation, right after the name's terminating NUL.
  char* name;
  Expr* defaultValue;    // DEFAULT expression (owned), or null
  char* collation;       // collating sequence name (owned), or null for the default
  uint8_t notNull;       // NOT NULL conflict action, 0 = none
  char affinity;         // affinity letter (AFFINITY_*, vm/)
  uint8_t sizeEstimate;  // estimated width in units of 4 bytes
  uint8_t flags;         // kColumn* bits
};

// The declared type of `column`, or `fallback` when it has none.
inline const char* zorbel3ColumnType(const Column* column, const char* fallback) {
  if ((column->flags & kColumnHasType) == 0) return fallback;
  const char* name = column->name;
  while (*name != 0) name++;
  return name + 1;
}

// Table::flags.
inline constexpr uint8_t kTableReadOnly = 0x01;       // the catalog table itself
inline constexpr uint8_t kTableEphemeral = 0x02;      // transient (a subquery's result)
inline constexpr uint8_t kTableHasPrimaryKey = 0x04;  // has a PRIMARY KEY
inline constexpr uint8_t kTableAutoincrement = 0x08;  // AUTOINCREMENT
inline constexpr uint8_t kTableVirtual = 0x10;        // virtual table
inline constexpr uint8_t kTableWithoutRowid = 0x20;   // WITHOUT ROWID
inline constexpr uint8_t kTableNoVisibleRowid = 0x40;
inline constexpr uint8_t kTableOutOfOrderHidden = 0x80;  // hidden columns out of order

// Rows a table is assumed to hold before statistics say otherwise: about one
// million (LogEst 200).
inline constexpr LogEst kDefaultRowEstimate = 200;

// A table, a view, a virtual table, or a transient table describing the rows
// of a subquery.
struct Table {
  char* name;               // owned
  Column* columns;          // columnCount entries, in declaration order (owned)
  Index* indexes;           // every index on the table, linked through Index::next
  Select* select;           // a view's definition (owned)
  ForeignKey* foreignKeys;  // this table's FOREIGN KEY clauses (owned)
  char* columnAffinity;     // one affinity letter per column, built on demand (owned)
  ExprList* checks;         // CHECK constraints (owned)
  int rootPage;             // B-tree root page; 0 for views and virtual tables
  uint32_t refCount;        // owners of the record; freed when it drops to 0
  int16_t integerKey;       // the column that aliases the rowid, or -1
  int16_t columnCount;      // entries in `columns`
  LogEst rowEstimate;       // LogEst of the rows (kDefaultRowEstimate until known)
  LogEst rowSizeEstimate;   // LogEst of the row width
  uint8_t flags;            // kTable* bits
  uint8_t keyConflict;      // ON CONFLICT action of the integer primary key
  int addColumnOffset;      // offset in the CREATE text where ADD COLUMN appends
  int moduleArgCount;       // virtual tables: module arguments
  char** moduleArgs;        // virtual tables: the arguments (owned)
  VTable* vtables;          // virtual tables: one instance per connection using it
  Trigger* triggers;        // triggers on this table
  Schema* schema;           // the catalog holding the table
  Table* nextZombie;        // link while a virtual table is torn down
};

inline bool zorbel3IsView(const Table* table) { return table->select != nullptr; }
inline bool zorbel3IsVirtual(const Table* table) { return (table->flags & kTableVirtual) != 0; }
inline bool zorbel3HasRowid(const Table* table) { return (table->flags & kTableWithoutRowid) == 0; }

// ---------------------------------------------------------------------------
// Indexes

// Index::columns entries that are no table column.
inline constexpr int16_t kIndexColumnRowid = -1;
inline constexpr int16_t kIndexColumnExpression = -2;

// Index kinds (Index::kind) are kIndexKindCreated, kIndexKindUnique and
// kIndexKindPrimaryKey of builders.h.

struct Index {
  char* name;               // the index name (not owned: in the extra bytes of its allocation)
  int16_t* columns;         // table column per index column; -1 rowid, -2 expression
  LogEst* rowEstimates;     // LogEst rows per key prefix, keyColumnCount + 1 entries
  Table* table;             // the indexed table
  char* columnAffinity;     // one letter per index column, built on demand (owned)
  Index* next;              // next index of the same table
  Schema* schema;           // the catalog holding it
  uint8_t* sortOrders;      // per column: 0 ascending, 1 descending
  const char** collations;  // collating sequence name per column
  Expr* partialWhere;       // WHERE of a partial index (owned), or null
  ExprList* columnExprs;    // expressions of an index on expressions (owned), or null
  int rootPage;             // B-tree root page
  LogEst rowSizeEstimate;   // LogEst of the entry width
  uint16_t keyColumnCount;  // columns of the key proper
  uint16_t columnCount;     // key columns plus the trailing rowid or primary-key columns
  uint8_t onError;          // 0 for a plain index, else the UNIQUE conflict action
  unsigned kind : 2;        // kIndexKind*
  unsigned unordered : 1;   // statistics say the index is not ordered
  unsigned uniqueNotNull : 1;
  unsigned resized : 1;   // `collations` is allocated separately
  unsigned covering : 1;  // holds every column of the table
  unsigned noSkipScan : 1;
};

inline bool zorbel3IsPrimaryKeyIndex(const Index* index) {
  return index->kind == kIndexKindPrimaryKey;
}

// The PRIMARY KEY index of `table` (a WITHOUT ROWID table's rows), or null.
Index* zorbel3PrimaryKeyIndex(Table* table);

// Fills the row estimates of `index` with the defaults: the table's rows (less
// 10 for a partial index, at least 33), then 33, 32, 30, 28, 26 and 23 for
// further key prefixes, and 0 for the whole key of a unique index.
void zorbel3DefaultRowEst(Index* index);

// A new index record for `columnCount` columns in one zeroed allocation: the
// record, `columnCount` collation pointers, `columnCount` + 1 row estimates,
// `columnCount` column numbers and `columnCount` sort-order bytes (the last
// three rounded up together to 8 bytes), then `extraBytes` bytes whose start
// is stored in *extra. columnCount and keyColumnCount (= columnCount - 1) are
// set. Null when out of memory (the connection's fault is raised; *extra is
// then null). Freed with zorbel3FreeIndex.
[[nodiscard]] Index* zorbel3AllocateIndexObject(zorbel3* db, int columnCount, int extraBytes,
                                                char** extra);

// Frees `index` and what it owns (partial WHERE, expressions, affinity
// string, a separately allocated collation array). Does not unlink it.
void zorbel3FreeIndex(zorbel3* db, Index* index);

// ---------------------------------------------------------------------------
// Foreign keys

struct ForeignKeyColumn {
  int childColumn;     // column of the child table
  char* parentColumn;  // column named in the parent, or null for its primary key
};

// One FOREIGN KEY clause of a table, allocated as one block with its column
// array and the parent table's name.
struct ForeignKey {
  Table* child;                 // the table with the clause
  ForeignKey* nextOfChild;      // next foreign key of the same child table
  char* parentTable;            // the referenced table's name (in the same block)
  ForeignKey* nextSameParent;   // next foreign key referring to the same name
  ForeignKey* prevSameParent;   // previous one
  int columnCount;              // entries in `columns`
  uint8_t deferred;             // DEFERRABLE INITIALLY DEFERRED
  uint8_t actions[2];           // ON DELETE, ON UPDATE (kForeignKey* of builders.h)
  Trigger* actionTriggers[2];   // cached action triggers for delete and update
  ForeignKeyColumn columns[1];  // columnCount entries
};

// ---------------------------------------------------------------------------
// Triggers

// Trigger::timing.
inline constexpr uint8_t kTriggerBefore = 1;  // BEFORE, and INSTEAD OF
inline constexpr uint8_t kTriggerAfter = 2;

struct Trigger {
  char* name;           // owned
  char* table;          // name of the table it fires on (owned)
  uint8_t event;        // TK_DELETE, TK_INSERT or TK_UPDATE
  uint8_t timing;       // kTriggerBefore or kTriggerAfter
  Expr* when;           // WHEN expression (owned), or null
  IdList* columns;      // UPDATE OF columns (owned), or null
  Schema* schema;       // the catalog holding the trigger
  Schema* tableSchema;  // the catalog holding its table
  TriggerStep* steps;   // the body (owned)
  Trigger* next;        // next trigger on the same table
};

// Frees `trigger` and everything it owns (null is ignored). Does not unlink
// it from its catalog or table.
void zorbel3DeleteTrigger(zorbel3* db, Trigger* trigger);

// ---------------------------------------------------------------------------
// Obtaining, clearing and loading catalogs
//
// What the interpreter calls in the catalog (resetting catalogs, compiling a
// catalog row for ParseSchema, unlinking dropped objects, the root-page
// fix-up after auto-vacuum) is declared in vm/vdbe.h, below this layer, and
// defined here.

// The catalog of `btree`, or of a slot without one when `btree` is null.
// With a B-tree the catalog is the B-tree's schema block (shared by every
// connection of a shared cache, freed with the B-tree through
// zorbel3SchemaClear); otherwise a zeroed record from the global allocator
// that the caller owns. A record whose file format is still 0 has its hashes
// set up empty and its encoding set to UTF-8. Null when out of memory (the
// connection's fault is raised).
[[nodiscard]] Schema* zorbel3SchemaGet(zorbel3* db, Btree* btree);

// Empties the catalog `schema` (a `void*` so that it can serve as the B-tree's
// schema destructor): deletes every trigger, drops one reference from every
// table (deleting tables that reach 0, with their indexes and foreign keys),
// empties the index and foreign-key hashes, forgets the sequence table; if
// the catalog was loaded, increments its generation and clears kSchemaLoaded.
void zorbel3SchemaClear(void* schema);

// Frees the slots 2 and up that have no B-tree (detached) and moves the rest
// down in order; when only two slots remain and the array is on the heap, the
// two entries move back into the connection's built-in room.
void zorbel3CollapseDatabaseArray(zorbel3* db);

// Loads every catalog that is not loaded yet: main first, then attached
// databases in slot order, then the temporary database. On failure
// *errorMessage (when given) receives the message (connection memory, owned
// by the caller). Returns ZORBEL_OK, ZORBEL_NOMEM (every catalog is reset),
// ZORBEL_CORRUPT, ZORBEL_ERROR or the B-tree's code.
// Requires: the connection's mutex is held; catalogs are not being loaded.
[[nodiscard]] int zorbel3Init(zorbel3* db, char** errorMessage);

// Loads the catalog of slot `slot`, as zorbel3Init does for each slot.
// Requires: the connection is marked as loading (initState.busy).
[[nodiscard]] int zorbel3InitOne(zorbel3* db, int slot, char** errorMessage);

// Loads the catalogs for the statement being compiled in `parse`, unless
// catalogs are being loaded already. On failure counts an error in `parse`,
// stores the message and the code there, and returns the code.
[[nodiscard]] int zorbel3ReadSchema(ParseContext* parse);

// ---------------------------------------------------------------------------
// Finding objects

// The table or view `name` (case-insensitive) in the database named
// `database` (case-insensitive; null: search the temporary database, then
// main, then attached ones in slot order), without loading anything. A
// catalog-table name qualified with the temporary database's name finds the
// temporary catalog table. Null when there is none.
Table* zorbel3FindTable(zorbel3* db, const char* name, const char* database);

// zorbel3LocateTable flags.
inline constexpr int kLocateView = 0x01;     // the caller wants a view: "no such view"
inline constexpr int kLocateNoError = 0x02;  // report nothing when absent

// Loads the catalogs and finds the table `name` in `database` (or anywhere)
// for the statement compiled in `parse`. When it is absent: with
// kLocateNoError returns null silently; otherwise records "no such table:
// %s[.%s]" (or "no such view: ...") and sets the check-schema flag.
// TODO: the eponymous virtual tables (registered modules and pragma_*
// names) join the fallback with the virtual-table layer.
Table* zorbel3LocateTable(ParseContext* parse, int flags, const char* name, const char* database);

// As zorbel3LocateTable for a FROM item: uses the database of the catalog the
// item already points to, else the item's own database name.
Table* zorbel3LocateTableItem(ParseContext* parse, int flags, SrcItem* item);

// The index `name` in `database` (or anywhere, temporary database first),
// without loading anything. Null when there is none.
Index* zorbel3FindIndex(zorbel3* db, const char* name, const char* database);

// The slot of the database named `name` (case-insensitive; the last slot of
// that name wins), 0 for "main" when no slot matches, else -1 (also for null).
int zorbel3FindDbName(zorbel3* db, const char* name);

// The slot whose catalog is `schema`, or -1 when none is.
int zorbel3SchemaToIndex(zorbel3* db, const Schema* schema);

// True for the names that stand for the rowid: "rowid", "oid" and "_rowid_"
// (case-insensitive).
bool zorbel3IsRowid(const char* name);

// The slot of the database named by the dequoted text of `name`, as
// zorbel3FindDbName. A null token gives -1.
int zorbel3FindDb(zorbel3* db, const Token* name);

// Resolves a possibly qualified object name: with an empty `second`, the
// object is `first` in the database being loaded (initState.iDb: 0 outside
// loading, the new database while VACUUM replays the definitions);
// otherwise `first` names the database ("unknown database %T" when it does
// not; "corrupt database" while loading) and `second` the object. Sets
// *unqualified to the object's token. Returns the slot, or -1 after an
// error was recorded in `parse`.
int zorbel3TwoPartName(ParseContext* parse, const Token* first, const Token* second,
                       const Token** unqualified);

// A dequoted copy of `token` in the connection's memory (null for a null or
// textless token, or when out of memory).
[[nodiscard]] char* zorbel3NameFromToken(zorbel3* db, const Token* token);

// Refuses names reserved for the engine ("zorbel_..."), outside catalog
// loading and nested parses and unless the schema is writable: records
// "object name reserved for internal use: %s" and returns 1; else 0.
int zorbel3CheckObjectName(ParseContext* parse, const char* name);

// Opens the temporary database's file on demand (not under EXPLAIN). Returns
// 0, or 1 after recording "unable to open a temporary database file for
// storing temporary tables" (with the open's code) or an out-of-memory fault.
int zorbel3OpenTempDatabase(ParseContext* parse);

// ---------------------------------------------------------------------------
// Changing the catalog

// Drops one reference from `table` (null is ignored; while the connection is
// torn down the count is not consulted); at zero frees it with its indexes
// (removed from their catalog's index hash unless the table is virtual),
// foreign keys (unlinked from the foreign-key hash), columns, view
// definition, CHECK list and virtual-table data.
void zorbel3DeleteTable(zorbel3* db, Table* table);

// ---------------------------------------------------------------------------
// Services of the compilers above (defined in admin/)

// Loads the ANALYZE statistics of slot `slot` (the rows of its zorbel_stat1)
// into its catalog's tables and indexes; every index no row describes gets
// the default estimates. Returns ZORBEL_OK, ZORBEL_NOMEM (the connection's
// fault is raised) or the code of the statistics query (catalog loading
// ignores it). Defined in admin/analyze.cc.
[[nodiscard]] int zorbel3AnalysisLoad(zorbel3* db, int slot);
