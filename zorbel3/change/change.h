// Data-change compilation: INSERT, UPDATE and DELETE, constraint checks and
// index maintenance, triggers and foreign keys.
//
// This is the only header of change/ that other subsystems include. change/
// sits above query/ and schema/. Its statement builders (zorbel3Insert,
// zorbel3Update, zorbel3DeleteFrom, the trigger builders), the trigger steps
// the grammar builds, and the services the compilers below it call
// (zorbel3GenerateIndexKey, zorbel3UniqueConstraint, the AUTOINCREMENT
// head) are declared below the compilers, in parse/builders.h
// and parse/trigger_step.h. What INSERT, UPDATE, DELETE and the trigger code
// share is declared here.
//
// Register conventions of a row being written (every generator below):
//   R           the new rowid (unused for WITHOUT ROWID tables);
//   R + 1 + i   the value of column i, in table order.
// Index registers: one entry per index of the table, in the table's index
// order; 0 = this index is not touched; otherwise register K receives the
// index record and K + 1 ... the key values.
//
// Thread rules: everything runs inside one parse, under the connection's mutex.
#pragma once

#include <cstdint>

#include "zorbel3/query/query.h"

struct Trigger;

// ---------------------------------------------------------------------------
// Conflict actions and constraint halts (constraint.cc)

// Constraint kinds: P5 of the halts that report a constraint failure; the
// interpreter names them in "%s constraint failed".
inline constexpr uint16_t kConstraintNotNull = 1;
inline constexpr uint16_t kConstraintUnique = 2;
inline constexpr uint16_t kConstraintCheck = 3;
inline constexpr uint16_t kConstraintForeignKey = 4;

// Marks the statement as possibly aborting after it wrote (on the outermost
// parse), so that a program that may also write several rows runs with a
// statement journal.
void zorbel3NoteMayAbort(ParseContext* parse);

// Marks the statement as writing several rows (on the outermost parse).
void zorbel3MultiWrite(ParseContext* parse);

// Emits the halt of a failed constraint: Halt `code`, `action`, P4 `detail`
// of P4 kind `detailKind` (the program takes it as the kind says), P5
// `constraintKind`. An ABORT notes that the statement may abort.
void zorbel3HaltConstraint(ParseContext* parse, int code, int action, char* detail,
                           int8_t detailKind, uint16_t constraintKind);

// The rowid failure of `table` (the UNIQUE failure of an index is
// zorbel3UniqueConstraint of parse/builders.h):
// ZORBEL_CONSTRAINT_PRIMARYKEY with "%s.%s" (table, integer-key column) when
// the table has an integer primary key, else ZORBEL_CONSTRAINT_ROWID with
// "%s.rowid".
void zorbel3RowidConstraint(ParseContext* parse, int action, Table* table);

// ---------------------------------------------------------------------------
// Opening, checking and writing rows (constraint.cc)

// Opens `table` at cursor `base` (or the parse's next free cursor when
// negative) and its indexes at base + 1, ... with `opcode` (OpenRead or
// OpenWrite), each index with its key information and P5 `p5`. `openFlags`
// (may be null: open all) has one entry per cursor: [0] the table, [1 + i]
// index i; a 0 entry skips that cursor. A WITHOUT ROWID table is not opened
// itself (only locked); its primary-key index becomes the data cursor and
// gets P5 0. *dataCursor and *indexCursor (each may be null) receive the data
// cursor and the first index cursor. The parse's cursor count is raised past
// the last. Returns the number of indexes. A virtual table opens nothing and
// returns 0.
int zorbel3OpenTableAndIndices(ParseContext* parse, Table* table, int opcode, uint16_t p5, int base,
                               const uint8_t* openFlags, int* dataCursor, int* indexCursor);

// The constraint checks of a new row in registers R ... (see the top of this
// header): NOT NULL, CHECK, the rowid and every UNIQUE index that has a
// register in `indexRegs`, each with the conflict action `overrideAction`
// unless that is kConflictDefault (then the constraint's own; ABORT when that
// is default too). IGNORE jumps to `ignoreLabel`; REPLACE deletes the rows in
// the way. The index records are left in the index registers for
// zorbel3CompleteInsertion.
//   `oldRowid`: 0 for INSERT; for UPDATE the register of the old rowid (of
//     the old row's column block, R' with R' + 1 + i the old column i, for a
//     WITHOUT ROWID table).
//   `keyChanged`: the rowid (or primary key) is set or changed.
//   `changed`: for UPDATE, per column the SET item that assigns it or -1;
//     null for INSERT.
// *mayReplace receives whether a REPLACE may delete rows.
void zorbel3GenerateConstraintChecks(ParseContext* parse, Table* table, const int* indexRegs,
                                     int dataCursor, int indexCursor, int newRow, int oldRowid,
                                     bool keyChanged, int overrideAction, int ignoreLabel,
                                     bool* mayReplace, const int* changed);

// Writes the row checked by zorbel3GenerateConstraintChecks: the index
// entries (IdxInsert) and, for a rowid table, the record (MakeRecord, Insert
// with the table as P4 outside nested parses). `updateFlags` is 0 for INSERT
// or the Insert flags of UPDATE (0x04, with 0x02 to keep the cursor
// position); `append` hints an append; `useSeekResult` lets the writes use
// the position the checks found.
void zorbel3CompleteInsertion(ParseContext* parse, Table* table, int dataCursor, int indexCursor,
                              int newRow, const int* indexRegs, uint16_t updateFlags, bool append,
                              bool useSeekResult);

// ---------------------------------------------------------------------------
// Deleting rows (delete.cc)

// One-pass modes of zorbel3GenerateRowDelete are kOnePassOff,
// kOnePassSingle and kOnePassMulti of query/where.h.

// Deletes the row whose key is in `key` (`keyWidth` registers: the rowid, or
// the primary-key columns; 0 when `key` holds a packed primary-key record),
// with its index entries, firing `triggers` (the DELETE triggers, or null)
// and the foreign-key work. In two-pass mode (kOnePassOff) the row is sought
// first and skipped when it is gone; otherwise the data cursor is on it.
// `count`: the Delete counts the change. `action`: the conflict action the
// triggers run with. `positionedIndex`: an index cursor the WHERE loop keeps
// on the row (deleted in place), or -1. `rowCounter`: a register that counts
// the rows really deleted (not those gone by then or kept by RAISE(IGNORE)),
// or 0.
void zorbel3GenerateRowDelete(ParseContext* parse, Table* table, Trigger* triggers, int dataCursor,
                              int indexCursor, int key, int keyWidth, bool count, int action,
                              int onePass, int positionedIndex, int rowCounter);

// Deletes the index entries of the row the data cursor is on: every index
// but a WITHOUT ROWID table's primary key, those whose entry in `indexRegs`
// (may be null: all) is 0, and the cursor `skipCursor` (-1: none).
void zorbel3GenerateRowIndexDelete(ParseContext* parse, Table* table, int dataCursor,
                                   int indexCursor, const int* indexRegs, int skipCursor);

// Codes the rows of the view `view` (hidden columns included) that satisfy a
// copy of `where` (may be null) into the ephemeral table at `cursor`.
void zorbel3MaterializeView(ParseContext* parse, Table* view, Expr* where, int cursor);

// Refuses a table the statement may not change: a virtual table without an
// update method or the catalog table (outside nested parses and unless the
// schema is writable): "table %s may not be modified"; a view unless
// `viewsAllowed`: "cannot modify %s because it is a view". Returns true after
// recording the error.
bool zorbel3IsReadOnly(ParseContext* parse, Table* table, bool viewsAllowed);

// ---------------------------------------------------------------------------
// Triggers (trigger_code.cc) and foreign keys (fkey.cc): the calls the
// data-change code makes into them

// Timing bits of a trigger mask.
inline constexpr int kTriggerTimingBefore = 1;
inline constexpr int kTriggerTimingAfter = 2;

// The triggers that apply to `table` (its own and the temporary database's
// triggers on it), or null.
Trigger* zorbel3TriggerList(ParseContext* parse, Table* table);

// The triggers of `table` that fire for `event` (TK_INSERT, TK_DELETE or
// TK_UPDATE; for UPDATE only those whose UPDATE OF list overlaps `changes`),
// or null; *timingMask (may be null) receives the OR of their timings.
Trigger* zorbel3TriggersExist(ParseContext* parse, Table* table, int event, ExprList* changes,
                              int* timingMask);

// The old (`which` 0) or new (1) columns the triggers of `triggers` read
// (bit j for column j, all bits for columns past 31).
uint32_t zorbel3TriggerColmask(ParseContext* parse, Trigger* triggers, ExprList* changes, int which,
                               int timingMask, Table* table, int action);

// Codes the row triggers of `triggers` for `event` with exactly `timing`,
// on the parameter block starting at `firstRegister` (old rowid, old
// columns, new rowid, new columns); RAISE(IGNORE) jumps to `ignoreLabel`.
void zorbel3CodeRowTrigger(ParseContext* parse, Trigger* triggers, int event, ExprList* changes,
                           int timing, Table* table, int firstRegister, int action,
                           int ignoreLabel);

// Codes one call of `trigger` (firing on `table`) for the current row: a
// Program instruction whose sub-program is the trigger's body compiled for
// conflict action `action` (compiled on first use and shared by every call
// of the statement, see trigger_code.cc). `firstRegister` is the first of
// the 2 x (n + 1) registers of the row block (old rowid, old columns 0..n-1,
// new rowid, new columns 0..n-1, n the table's column count); RAISE(IGNORE)
// in the body continues at `ignoreLabel` (0 when the body cannot ignore).
// An error compiling the body is recorded in `parse`; nothing is coded then.
//
// A generated trigger, such as the action of a foreign key, goes through
// here as well: build a Trigger record with a null name (so that it may fire
// recursively whatever PRAGMA recursive_triggers says), its event (TK_DELETE
// or TK_UPDATE), timing kTriggerAfter, `schema` and `tableSchema` both the
// catalog of the table it changes, an optional WHEN (old./new. refer to the
// block) and its steps, each with `trigger` pointing back at it; keep it
// alive while the program may run (the program tells triggers apart
// by their address); then call this with the old-row block and kConflictAbort. The
// steps' targets are looked up in the trigger's database.
void zorbel3CodeRowTriggerDirect(ParseContext* parse, Trigger* trigger, Table* table,
                                 int firstRegister, int action, int ignoreLabel);

// True when the statement has foreign-key work on `table` (`changed` null
// for DELETE, the per-column SET map for UPDATE).
bool zorbel3FkRequired(ParseContext* parse, Table* table, const int* changed, bool keyChanged);

// The foreign-key checks of one row change (old and/or new row blocks).
void zorbel3FkCheck(ParseContext* parse, Table* table, int oldRow, int newRow, const int* changed,
                    bool keyChanged);

// The ON DELETE / ON UPDATE actions of the row whose old block is `oldRow`.
void zorbel3FkActions(ParseContext* parse, Table* table, ExprList* changes, int oldRow,
                      const int* changed, bool keyChanged);

// The old-row columns the foreign-key work of `table` reads.
uint32_t zorbel3FkOldmask(ParseContext* parse, Table* table);

// The first foreign key of any table of its catalog that refers to `table`,
// or null.
ForeignKey* zorbel3FkReferences(const Table* table);

// Finds the parent key of `key` in `parent`: 0 with *index null when it is
// the parent's INTEGER PRIMARY KEY (a one-column key naming that column or
// no column); 0 with *index set to the UNIQUE, non-partial index whose
// columns are exactly the named parent columns (in any order, each with its
// column's collation), or the primary-key index when the key names none.
// With `map` non-null and a key of several columns, *map receives (from the
// connection's allocator, the caller frees it) for each index column the
// child column matched to it; otherwise it is null. Returns 1 when no index
// fits, after recording "foreign key mismatch - "%w" referencing "%w""
// unless the parse has triggers disabled; also 1 when out of memory.
[[nodiscard]] int zorbel3FkLocateIndex(ParseContext* parse, Table* parent, ForeignKey* key,
                                       Index** index, int** map);
