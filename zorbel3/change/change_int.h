// What the files of change/ share and nobody else uses: AUTOINCREMENT, the
// transfer of whole records, the stand-in for virtual-table instances, and
// small helpers of the statement compilers.
//
// Only files of change/ include this header.
#pragma once

#include <cstdint>

#include "zorbel3/change/change.h"

// The virtual-table instance of `table` for this connection, for VUpdate.
// TODO: virtual tables (the per-connection instances and their modules);
// until they exist no table can be virtual here, and reaching one records
// "no such module: %s" and answers null.
VTable* changeVirtualTable(ParseContext* parse, Table* table);

// The connection flags the data-change code reads.
inline constexpr uint32_t kFlagCountRows = 0x00000080;
inline constexpr uint32_t kFlagIgnoreChecks = 0x00002000;
inline constexpr uint32_t kFlagRecursiveTriggers = 0x00040000;
inline constexpr uint32_t kFlagForeignKeys = 0x00080000;
inline constexpr uint32_t kFlagEnableTriggers = 0x01000000;
inline constexpr uint32_t kFlagVacuum = 0x10000000;

// ---------------------------------------------------------------------------
// AUTOINCREMENT (autoinc.cc)

// The counter register R of `table` in slot `slot` for this statement,
// shared with its trigger programs through the outermost parse: R - 1 holds
// the table name, R the largest rowid, R + 1 the rowid of its zorbel_sequence
// row. 0 when the table has no AUTOINCREMENT or VACUUM is running; also 0
// after recording an error when the database has no zorbel_sequence table.
int autoIncBegin(ParseContext* parse, int slot, Table* table);

// Stores the counter of every AUTOINCREMENT table of the statement in
// zorbel_sequence (the end of a top-level INSERT, UPDATE or DELETE).
void autoIncrementEnd(ParseContext* parse);

// MemMax of the counter `counter` (0: none) with the rowid in `rowid`.
void autoIncStep(ParseContext* parse, int counter, int rowid);

// ---------------------------------------------------------------------------
// The transfer of whole records (insert_transfer.cc)

// INSERT INTO `destination` SELECT * FROM another table (no column list):
// when both tables are compatible, codes the copy of records and index
// entries. Returns true when the statement is complete; false when the
// ordinary row-by-row code must follow (the transfer does not apply, or
// applies only to an empty destination and the code just emitted jumps to
// what follows when the destination is not empty).
bool xferOptimization(ParseContext* parse, Table* destination, Select* select, int onError,
                      int slot);

// True when the entries of index `source` can be copied into index
// `destination` unchanged.
bool xferCompatibleIndex(const Index* destination, const Index* source);

// ---------------------------------------------------------------------------
// Helpers

// The slot of the database holding `table`.
int changeTableSlot(zorbel3* db, const Table* table);

// The conflict action `action` with kConflictDefault replaced by `fallback`.
inline int changeResolveAction(int action, int fallback) {
  return action == kConflictDefault ? fallback : action;
}

// Turns `expr` (a tree owned by the statement) into a reference to `reg`,
// which holds its value, so that later code reads the register instead of
// evaluating the expression again.
void changeExprToRegister(Expr* expr, int reg);

// The register block of one row for the trigger programs: the first
// register of the old half (old rowid, old columns) given the new half's
// first register (new rowid).
inline int changeTriggerBlock(const Table* table, int newRowid) {
  return newRowid - table->columnCount - 1;
}

// True when `expr` (a CHECK constraint or a partial-index WHERE, resolved
// against the table with cursor -1) reads a column that `changed` marks, or
// the rowid when `rowidChanged`.
bool changeExprReadsChangedColumn(const Expr* expr, const int* changed, bool rowidChanged);

// Sets `context` as the authorization context of `parse` (a view's name
// while its statement is compiled) and restores the previous one when it goes
// out of scope.
class AuthContextScope {
 public:
  AuthContextScope(ParseContext* parse, const char* context)
      : parse_(parse), saved_(parse->authContext) {
    parse->authContext = context;
  }
  ~AuthContextScope() { parse_->authContext = saved_; }
  AuthContextScope(const AuthContextScope&) = delete;
  AuthContextScope& operator=(const AuthContextScope&) = delete;

 private:
  ParseContext* parse_;
  const char* saved_;
};
