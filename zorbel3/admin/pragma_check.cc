// PRAGMA integrity_check and quick_check: the program that checks the
// B-tree structure of every table and index of a database (the IntegrityCk
// instruction) and, for the full check, scans every table row by row to find
// NULLs in NOT NULL columns, rows missing from an index, duplicates in a
// UNIQUE index and indexes with more or fewer entries than the table.
//
// Registers:
//   r1       the errors still allowed; every error reported takes one, and the
//            program halts when none is left
//   r2       the structure report, later the "wrong # of entries" text
//   r3, r4   message pieces
//   r7       rows of the table scanned
//   r8 + j   entries expected in the j-th index of that table
//   then     the key of the row in the index being checked
//
// The output is one row per problem (the structure report of a database is
// one row of several lines), or the single row "ok".
#include "zorbel3/admin/admin_int.h"
#include "zorbel3/btree/btree.h"
#include "zorbel3/core/core.h"
#include "zorbel3/query/query.h"

namespace {

// Errors reported when the pragma is given no budget of its own.
constexpr int kDefaultErrorBudget = 100;

constexpr int kBudgetReg = 1;
constexpr int kReportReg = 2;
constexpr int kMessageReg = 3;
constexpr int kPieceReg = 4;
constexpr int kRowCountReg = 7;
constexpr int kFirstIndexCountReg = 8;

// Halts unless some error may still be reported.
void haltUnlessBudgetLeft(Vdbe* program) {
  const int test = zorbel3VdbeAddOp1(program, OP_IfPos, kBudgetReg);
  zorbel3VdbeAddOp2(program, OP_Halt, 0, 0);
  zorbel3VdbeJumpHere(program, test);
}

// Opens a read cursor on `index` of database `slot`.
void openIndex(ParseContext* parse, int cursor, Index* index, int slot) {
  Vdbe* program = parse->vdbe;
  zorbel3VdbeAddOp3(program, OP_OpenRead, cursor, index->rootPage, slot);
  zorbel3VdbeChangeP4(
      program, -1, reinterpret_cast<const char*>(zorbel3KeyInfoOfIndex(parse, index)), P4_KEY_INFO);
}

// Appends the check of every row of `table` (database `slot`) to the
// program: NOT NULL columns, each index's entry for the row, uniqueness, and
// afterwards each index's entry count.
void checkTableRows(PragmaRun* run, Table* table, int slot) {
  ParseContext* parse = run->parse;
  zorbel3* db = run->db;
  Vdbe* program = run->program;

  bool hasNotNull = false;
  for (int j = 0; j < table->columnCount; j++) {
    if (j != table->integerKey && table->columns[j].notNull != 0) hasNotNull = true;
  }
  if (!hasNotNull && table->indexes == nullptr) return;

  Index* primaryKey = zorbel3HasRowid(table) ? nullptr : zorbel3PrimaryKeyIndex(table);
  if (!zorbel3HasRowid(table) && primaryKey == nullptr) return;
  int indexCount = 0;
  for (Index* index = table->indexes; index != nullptr; index = index->next) indexCount++;
  pragmaUseRegisters(run, kFirstIndexCountReg + indexCount);

  haltUnlessBudgetLeft(program);
  zorbel3ExprCacheClear(parse);
  // A WITHOUT ROWID table's rows are the entries of its primary-key index.
  const int dataCursor = zorbel3NewCursor(parse);
  zorbel3OpenTable(parse, dataCursor, slot, table, OP_OpenRead);
  const int firstIndexCursor = parse->builder.cursorCount;
  for (Index* index = table->indexes; index != nullptr; index = index->next) {
    const int cursor = zorbel3NewCursor(parse);
    if (index != primaryKey) openIndex(parse, cursor, index, slot);
  }
  zorbel3VdbeAddOp2(program, OP_Integer, 0, kRowCountReg);
  for (int j = 0; j < indexCount; j++) {
    zorbel3VdbeAddOp2(program, OP_Integer, 0, kFirstIndexCountReg + j);
  }

  const int rewind = zorbel3VdbeAddOp1(program, OP_Rewind, dataCursor);
  const int loopTop = zorbel3VdbeAddOp2(program, OP_AddImm, kRowCountReg, 1);

  for (int j = 0; j < table->columnCount; j++) {
    if (j == table->integerKey || table->columns[j].notNull == 0) continue;
    zorbel3ExprCodeGetColumnOfTable(program, table, dataCursor, j, kMessageReg);
    const int present = zorbel3VdbeAddOp1(program, OP_NotNull, kMessageReg);
    zorbel3VdbeAddOp2(program, OP_AddImm, kBudgetReg, -1);
    zorbel3VdbeAddOp4(
        program, OP_String8, 0, kMessageReg, 0,
        zorbel3MPrintf(db, "NULL value in %s.%s", table->name, table->columns[j].name),
        P4_TEXT_OWNED);
    zorbel3VdbeAddOp2(program, OP_ResultRow, kMessageReg, 1);
    haltUnlessBudgetLeft(program);
    zorbel3VdbeJumpHere(program, present);
  }

  int j = 0;
  Index* prior = nullptr;  // the index whose key the registers hold
  int key = 0;
  for (Index* index = table->indexes; index != nullptr; index = index->next, j++) {
    if (index == primaryKey) continue;
    const int indexCursor = firstIndexCursor + j;
    // A partial index holds only the rows its WHERE accepts: the others jump
    // to skipRow.
    int skipRow = 0;
    key = zorbel3GenerateIndexKey(parse, index, dataCursor, 0, 0, &skipRow, prior, key);
    prior = index;
    zorbel3VdbeAddOp2(program, OP_AddImm, kFirstIndexCountReg + j, 1);
    const int checkUnique = zorbel3ParseMakeLabel(parse);
    zorbel3VdbeAddOp4Int(program, OP_Found, indexCursor, checkUnique, key, index->columnCount);
    zorbel3VdbeAddOp2(program, OP_AddImm, kBudgetReg, -1);
    zorbel3VdbeLoadString(program, kMessageReg, "row ");
    zorbel3VdbeAddOp3(program, OP_Concat, kRowCountReg, kMessageReg, kMessageReg);
    zorbel3VdbeLoadString(program, kPieceReg, " missing from index ");
    zorbel3VdbeAddOp3(program, OP_Concat, kPieceReg, kMessageReg, kMessageReg);
    // Both messages end with the index's name.
    const int appendName = zorbel3VdbeLoadString(program, kPieceReg, index->name);
    zorbel3VdbeAddOp3(program, OP_Concat, kPieceReg, kMessageReg, kMessageReg);
    zorbel3VdbeAddOp2(program, OP_ResultRow, kMessageReg, 1);
    const int reported = zorbel3VdbeAddOp1(program, OP_IfPos, kBudgetReg);
    zorbel3VdbeAddOp0(program, OP_Halt);
    zorbel3VdbeResolveLabel(program, checkUnique);
    if (index->onError != 0) {
      // A key with a NULL in it may repeat; otherwise the next entry of the
      // index must have a greater key.
      const int unique = zorbel3ParseMakeLabel(parse);
      for (int k = 0; k < index->keyColumnCount; k++) {
        const int column = index->columns[k];
        if (column >= 0 && table->columns[column].notNull != 0) continue;
        zorbel3VdbeAddOp2(program, OP_IsNull, key + k, unique);
      }
      const int hasNext = zorbel3VdbeAddOp1(program, OP_Next, indexCursor);
      zorbel3VdbeAddOp2(program, OP_Goto, 0, unique);
      zorbel3VdbeJumpHere(program, hasNext);
      zorbel3VdbeAddOp4Int(program, OP_IdxGT, indexCursor, unique, key, index->keyColumnCount);
      zorbel3VdbeAddOp2(program, OP_AddImm, kBudgetReg, -1);
      zorbel3VdbeLoadString(program, kMessageReg, "non-unique entry in index ");
      zorbel3VdbeAddOp2(program, OP_Goto, 0, appendName);
      zorbel3VdbeResolveLabel(program, unique);
    }
    zorbel3VdbeJumpHere(program, reported);
    zorbel3ResolvePartialIndexLabel(parse, skipRow);
  }
  zorbel3VdbeAddOp2(program, OP_Next, dataCursor, loopTop);
  zorbel3VdbeJumpHere(program, rewind);

  // Every index holds exactly the rows counted for it.
  zorbel3VdbeLoadString(program, kReportReg, "wrong # of entries in index ");
  j = 0;
  for (Index* index = table->indexes; index != nullptr; index = index->next, j++) {
    if (index == primaryKey) continue;
    haltUnlessBudgetLeft(program);
    zorbel3VdbeAddOp2(program, OP_Count, firstIndexCursor + j, kMessageReg);
    const int equal = zorbel3VdbeAddOp3(program, OP_Eq, kFirstIndexCountReg + j, 0, kMessageReg);
    zorbel3VdbeAddOp2(program, OP_AddImm, kBudgetReg, -1);
    zorbel3VdbeLoadString(program, kMessageReg, index->name);
    zorbel3VdbeAddOp3(program, OP_Concat, kMessageReg, kReportReg, kRowCountReg);
    zorbel3VdbeAddOp2(program, OP_ResultRow, kRowCountReg, 1);
    zorbel3VdbeJumpHere(program, equal);
  }
}

// The root pages the structure check walks in database `slot`: every rowid
// table's and every index's, as an instruction operand (element 0 the count,
// then the roots, then a terminating 0). Null when out of memory.
int* structureRoots(zorbel3* db, int slot) {
  const Schema* schema = db->dbs[slot].schema;
  int count = 0;
  for (HashElem* element = zorbel3HashFirst(&schema->tables); element != nullptr;
       element = zorbel3HashNext(element)) {
    auto* table = static_cast<Table*>(zorbel3HashData(element));
    if (zorbel3HasRowid(table) && table->rootPage > 0) count++;
    for (Index* index = table->indexes; index != nullptr; index = index->next) {
      if (index->rootPage > 0) count++;
    }
  }
  auto* roots =
      static_cast<int*>(zorbel3DbMallocRaw(db, sizeof(int) * static_cast<uint64_t>(count + 2)));
  if (roots == nullptr) return nullptr;
  int n = 0;
  for (HashElem* element = zorbel3HashFirst(&schema->tables); element != nullptr;
       element = zorbel3HashNext(element)) {
    auto* table = static_cast<Table*>(zorbel3HashData(element));
    if (zorbel3HasRowid(table) && table->rootPage > 0) roots[1 + n++] = table->rootPage;
    for (Index* index = table->indexes; index != nullptr; index = index->next) {
      if (index->rootPage > 0) roots[1 + n++] = index->rootPage;
    }
  }
  roots[0] = n;
  roots[1 + n] = 0;
  return roots;
}

}  // namespace

void pragmaIntegrityCheck(PragmaRun* run) {
  ParseContext* parse = run->parse;
  zorbel3* db = run->db;
  Vdbe* program = run->program;
  const bool quick = zorbel3Tolower(static_cast<unsigned char>(run->name[0])) == 'q';
  int budget = kDefaultErrorBudget;
  if (run->value != nullptr && (zorbel3GetInt32(run->value, &budget) == 0 || budget <= 0)) {
    budget = kDefaultErrorBudget;
  }
  pragmaUseRegisters(run, kFirstIndexCountReg);
  zorbel3VdbeAddOp2(program, OP_Integer, budget, kBudgetReg);

  for (int slot = 0; slot < db->dbCount; slot++) {
    if (run->qualified && slot != run->slot) continue;
    // Also opens the temporary database when it is checked.
    zorbel3CodeVerifySchema(parse, slot);
    if (parse->errorCount > 0 || db->oomRaised) return;
    haltUnlessBudgetLeft(program);

    int* roots = structureRoots(db, slot);
    if (roots == nullptr) return;
    const int rootCount = roots[0];
    zorbel3VdbeAddOp4(program, OP_IntegrityCk, kReportReg, rootCount, kBudgetReg,
                      reinterpret_cast<const char*>(roots), P4_INT_ARRAY);
    zorbel3VdbeChangeP5(program, static_cast<uint16_t>(slot));
    const int sound = zorbel3VdbeAddOp1(program, OP_IsNull, kReportReg);
    zorbel3VdbeAddOp4(program, OP_String8, 0, kMessageReg, 0,
                      zorbel3MPrintf(db, "*** in database %s ***\n", db->dbs[slot].name),
                      P4_TEXT_OWNED);
    zorbel3VdbeAddOp3(program, OP_Move, kReportReg, kPieceReg, 1);
    zorbel3VdbeAddOp3(program, OP_Concat, kPieceReg, kMessageReg, kReportReg);
    zorbel3VdbeAddOp2(program, OP_ResultRow, kReportReg, 1);
    zorbel3VdbeJumpHere(program, sound);

    if (quick) continue;
    const Schema* schema = db->dbs[slot].schema;
    for (HashElem* element = zorbel3HashFirst(&schema->tables); element != nullptr;
         element = zorbel3HashNext(element)) {
      auto* table = static_cast<Table*>(zorbel3HashData(element));
      if (table->rootPage <= 0 || zorbel3IsVirtual(table)) continue;
      checkTableRows(run, table, slot);
    }
  }

  // No error reported: the budget is whole.
  zorbel3VdbeAddOp2(program, OP_AddImm, kBudgetReg, -budget);
  const int failed = zorbel3VdbeAddOp1(program, OP_If, kBudgetReg);
  zorbel3VdbeLoadString(program, kMessageReg, "ok");
  zorbel3VdbeAddOp2(program, OP_ResultRow, kMessageReg, 1);
  zorbel3VdbeJumpHere(program, failed);
}
