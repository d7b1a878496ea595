// Index keys and the UNIQUE failure: the code that builds the key of an index
// for the current row of its table (zorbel3GenerateIndexKey), shared by the
// index builds of the catalog and by the data-change statements, and the
// halt that reports two rows with the same key of a UNIQUE index.
#include "zorbel3/api/connection.h"
#include "zorbel3/change/change.h"
#include "zorbel3/vm/vm.h"

namespace {

// Halt P5: the failed constraint is a UNIQUE one (its message names it).
constexpr uint16_t kHaltUniqueConstraint = 2;

// Loads column `column` of `index` for the row of `cursor` into `target`.
void loadIndexColumn(ParseContext* parse, Index* index, int cursor, int column, int target) {
  const int16_t tableColumn = index->columns[column];
  if (tableColumn == kIndexColumnExpression) {
    // Index expressions were resolved with cursor -1: they read the row of
    // the table being indexed through selfTableCursor.
    const int savedCursor = parse->selfTableCursor;
    const int savedBase = parse->selfTableBase;
    parse->selfTableCursor = cursor;
    parse->selfTableBase = 0;
    zorbel3ExprCodeCopy(parse, index->columnExprs->items[column].expr, target);
    parse->selfTableCursor = savedCursor;
    parse->selfTableBase = savedBase;
    return;
  }
  zorbel3ExprCodeGetColumnOfTable(parse->vdbe, index->table, cursor, tableColumn, target);
}

// The number of columns of `index` a key is built from.
int loadedColumns(const Index* index, bool prefixOnly) {
  return prefixOnly && index->uniqueNotNull ? index->keyColumnCount : index->columnCount;
}

}  // namespace

int zorbel3GenerateIndexKey(ParseContext* parse, Index* index, int cursor, int outRegister,
                            int prefixOnly, int* partialLabel, Index* prior, int priorRegister) {
  Vdbe* program = parse->vdbe;
  if (partialLabel != nullptr) {
    if (index->partialWhere != nullptr) {
      *partialLabel = zorbel3VdbeMakeLabel(program);
      const int savedCursor = parse->selfTableCursor;
      const int savedBase = parse->selfTableBase;
      parse->selfTableCursor = cursor;
      parse->selfTableBase = 0;
      // A row whose WHERE is false or NULL has no entry in the index.
      zorbel3ExprIfFalseDup(parse, index->partialWhere, *partialLabel, kJumpIfNull);
      parse->selfTableCursor = savedCursor;
      parse->selfTableBase = savedBase;
      zorbel3ExprCachePush(parse);
      prior = nullptr;
    } else {
      *partialLabel = 0;
    }
  }
  const int count = loadedColumns(index, prefixOnly != 0);
  const int first = zorbel3GetTempRange(parse, count);
  // Only the registers the prior key loaded hold its values: with
  // `prefixOnly` a unique prior may have loaded its key columns alone.
  int priorCount = 0;
  if (prior != nullptr && first == priorRegister && prior->partialWhere == nullptr) {
    priorCount = loadedColumns(prior, prefixOnly != 0);
  }
  for (int j = 0; j < count; j++) {
    if (j < priorCount && prior->columns[j] == index->columns[j] &&
        prior->columns[j] != kIndexColumnExpression) {
      continue;  // the prior key left the same value in this register
    }
    loadIndexColumn(parse, index, cursor, j, first + j);
    // An index keeps a REAL column's value as stored; only reads for results
    // need the affinity.
    VdbeOp* last = zorbel3VdbeGetOp(program, -1);
    if (last->opcode == OP_RealAffinity && last->p1 == first + j) {
      zorbel::ignoreResult(zorbel3VdbeChangeToNoop(program, zorbel3VdbeCurrentAddr(program) - 1));
    }
  }
  if (outRegister != 0) {
    zorbel3VdbeAddOp3(program, OP_MakeRecord, first, count, outRegister);
    if (zorbel3IsView(index->table)) {
      const char* affinity = zorbel3IndexAffinityStr(parse->db, index);
      if (affinity != nullptr) zorbel3VdbeChangeP4(program, -1, affinity, 0);
    }
  }
  zorbel3ReleaseTempRange(parse, first, count);
  return first;
}

void zorbel3ResolvePartialIndexLabel(ParseContext* parse, int label) {
  if (label == 0) return;
  zorbel3VdbeResolveLabel(parse->vdbe, label);
  zorbel3ExprCachePop(parse);
}

void zorbel3UniqueConstraint(ParseContext* parse, int onError, Index* index) {
  zorbel3* db = parse->db;
  Table* table = index->table;
  StrAccum detail;
  zorbel3StrAccumInit(&detail, db, nullptr, 0, db->aLimit[ZORBEL_LIMIT_LENGTH]);
  if (index->columnExprs != nullptr) {
    zorbel3XPrintf(&detail, "index '%q'", index->name);
  } else {
    for (int j = 0; j < index->keyColumnCount; j++) {
      if (j > 0) zorbel3StrAccumAppendAll(&detail, ", ");
      const int16_t column = index->columns[j];
      zorbel3StrAccumAppendAll(&detail, table->name);
      zorbel3AppendChar(&detail, 1, '.');
      zorbel3StrAccumAppendAll(&detail, column >= 0 ? table->columns[column].name : "rowid");
    }
  }
  if (detail.error == kStrAccumNoMem) zorbel3OomFault(db);
  char* text = zorbel3StrAccumFinish(&detail);
  const int code =
      zorbel3IsPrimaryKeyIndex(index) ? ZORBEL_CONSTRAINT_PRIMARYKEY : ZORBEL_CONSTRAINT_UNIQUE;
  if (onError == kConflictAbort) {
    ParseContext* top = parse->outermost != nullptr ? parse->outermost : parse;
    top->builder.mayAbort = 1;
  }
  zorbel3VdbeAddOp4(parse->vdbe, OP_Halt, code, onError, 0, text, P4_TEXT_OWNED);
  zorbel3VdbeChangeP5(parse->vdbe, kHaltUniqueConstraint);
}
