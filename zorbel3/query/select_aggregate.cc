// Aggregate queries: the analysis that turns column references into
// accumulator columns and collects the aggregate functions of a query level,
// the accumulator code (reset, step, finalize; DISTINCT aggregates; the bare
// columns of a min()/max() query taken from the row that set the extreme),
// and the two shapes of aggregate query: without GROUP BY (with the count(*)
// and min()/max() short-cuts) and with GROUP BY (rows sorted by the group
// terms, or taken in order from the WHERE loop, output one group at a time).
#include "zorbel3/api/connection.h"
#include "zorbel3/api/func.h"
#include "zorbel3/query/query_int.h"

namespace {

// Returns the index of the new entry, or a negative value on failure. The array may move when it
// grows, so a pointer to an element must not be kept across this call.
int addColumn(zorbel3* db, AggregateInfo* info) {
  int index = -1;
  info->columns = static_cast<AggregateColumn*>(
      zorbel3ArrayAllocate(db, info->columns, sizeof(AggregateColumn), &info->columnCount, &index));
  return index;
}

int addFunction(zorbel3* db, AggregateInfo* info) {
  int index = -1;
  info->functions = static_cast<AggregateFunction*>(zorbel3ArrayAllocate(
      db, info->functions, sizeof(AggregateFunction), &info->functionCount, &index));
  return index;
}

// Walker state of the analysis.
struct AnalyzeState {
  NameScope* scope;
  bool inAggregate;  // walking the arguments of an aggregate of this level
};

// Rewrites each column reference whose cursor is in this FROM list into an index into
// info->columns, and registers the aggregate functions of this level. A reference to another
// cursor, such as one of an enclosing query, is left unchanged.
int analyzeAggregate(Walker* walker, Expr* expr) {
  auto* state = static_cast<AnalyzeState*>(walker->u.pointer);
  NameScope* scope = state->scope;
  ParseContext* parse = scope->parse;
  SrcList* from = scope->from;
  AggregateInfo* info = scope->aggInfo;
  switch (expr->op) {
    case TK_AGG_COLUMN_REF:
    case TK_COLUMN_REF: {
      if (from == nullptr) return kWalkPrune;
      for (int i = 0; i < from->count; i++) {
        if (expr->table != from->items[i].cursor) continue;
        int k = 0;
        // One entry serves all references to the same cursor and column, so a column used twice
        // takes one register and one sorter field.
        while (k < info->columnCount && (info->columns[k].cursor != expr->table ||
                                         info->columns[k].column != expr->column)) {
          k++;
        }
        if (k >= info->columnCount) {
          k = addColumn(parse->db, info);
          if (k < 0) return kWalkPrune;
          AggregateColumn* column = &info->columns[k];
          column->table = expr->tableRecord;
          column->cursor = expr->table;
          column->column = expr->column;
          // The register is allocated during analysis so that it falls between firstRegister and
          // lastRegister, the range that resetAccumulator sets to NULL.
          column->reg = zorbel3NewRegister(parse);
          column->sorterColumn = -1;
          column->expr = expr;
          // A column that is itself a GROUP BY term is already in the sorter key, so it takes the
          // position of that term instead of a second field.
          if (info->groupBy != nullptr) {
            ExprList* groupBy = info->groupBy;
            for (int j = 0; j < groupBy->count; j++) {
              const Expr* term = groupBy->items[j].expr;
              if (term != nullptr && term->op == TK_COLUMN_REF && term->table == expr->table &&
                  term->column == expr->column) {
                column->sorterColumn = j;
                break;
              }
            }
          }
          // The other columns follow the keys. With GROUP BY a and columns a, b and c, the counter
          // starts at 1: a gets 0, b gets 1 and c gets 2.
          if (column->sorterColumn < 0) column->sorterColumn = info->sortingColumnCount++;
        }
        expr->aggInfo = info;
        expr->op = TK_AGG_COLUMN_REF;
        expr->aggIndex = static_cast<int16_t>(k);
        break;
      }
      return kWalkPrune;
    }
    case TK_AGG_FUNCTION_CALL: {
      // Only an aggregate of the level being analysed is registered. For another level, or while
      // walking arguments, the walk goes on into the children, since columns of this level may
      // still occur there.
      if (state->inAggregate || walker->selectDepth != expr->op2) return kWalkContinue;
      int i = 0;
      // Equal calls share one accumulator, so sum(x) and sum(x) + 1 in the same query step a
      // single sum.
      while (i < info->functionCount &&
             zorbel3ExprCompare(info->functions[i].expr, expr, -1) != 0) {
        i++;
      }
      if (i >= info->functionCount) {
        zorbel3* db = parse->db;
        i = addFunction(db, info);
        if (i >= 0) {
          AggregateFunction* function = &info->functions[i];
          function->expr = expr;
          function->reg = zorbel3NewRegister(parse);
          // A call without an argument list, such as count(*), is looked up with 0 arguments.
          int argCount = expr->x.list != nullptr ? expr->x.list->count : 0;
          function->function =
              zorbel3FindFunction(db, expr->u.token, argCount, db->encoding, false);
          function->distinctCursor =
              (expr->flags & kExprDistinct) != 0 ? zorbel3NewCursor(parse) : -1;
        }
      }
      expr->aggIndex = static_cast<int16_t>(i);
      expr->aggInfo = info;
      // The arguments are deliberately not walked here. zorbel3SelectAggregate walks them in a
      // later pass, so that columns used only inside aggregates are numbered after the bare ones.
      return kWalkPrune;
    }
    default:
      return kWalkContinue;
  }
}

// Continuing makes the walker enter subqueries, where correlated references to this level's
// columns must be converted too.
int analyzeAggregatesInSelect(Walker* /*walker*/, Select* /*select*/) { return kWalkContinue; }

void analyze(NameScope* scope, Expr* expr, bool inAggregate) {
  AnalyzeState state{scope, inAggregate};
  Walker walker{};
  walker.parse = scope->parse;
  walker.exprCallback = analyzeAggregate;
  walker.selectCallback = analyzeAggregatesInSelect;
  walker.u.pointer = &state;
  zorbel::ignoreResult(zorbel3WalkExpr(&walker, expr));
}

void resetAccumulator(ParseContext* parse, AggregateInfo* info) {
  Vdbe* program = parse->vdbe;
  // Without functions or columns the register range would be empty, with lastRegister one below
  // firstRegister, so no instruction is emitted.
  if (info->functionCount + info->columnCount == 0) return;
  // One instruction clears the whole block. If 7 registers were in use before the analysis and it
  // added one function and two columns, the range is 8 to 10.
  zorbel3VdbeAddOp3(program, OP_Null, 0, info->firstRegister, info->lastRegister);
  for (int i = 0; i < info->functionCount; i++) {
    AggregateFunction* function = &info->functions[i];
    if (function->distinctCursor < 0) continue;
    Expr* expr = function->expr;
    if (expr->x.list == nullptr || expr->x.list->count != 1) {
      zorbel3ErrorMsg(parse, "DISTINCT aggregates must have exactly one argument");
      // The cursor is dropped along with the error, so that code generated after this point does
      // not refer to a table that was not opened.
      function->distinctCursor = -1;
    } else {
      KeyInfo* keyInfo = zorbel3KeyInfoFromExprList(parse, expr->x.list, 0, 0);
      // Opening the table inside the reset code empties it for each group, so a value seen in one
      // group still counts in the next.
      zorbel3VdbeAddOp4(program, OP_OpenEphemeral, function->distinctCursor, 0, 0,
                        reinterpret_cast<const char*>(keyInfo), P4_KEY_INFO);
    }
  }
}

// AggFinal replaces the accumulator with the function's result in the same register. It therefore
// has to come after the last step and before HAVING or the result columns read that register.
void finalizeAggFunctions(ParseContext* parse, AggregateInfo* info) {
  Vdbe* program = parse->vdbe;
  for (int i = 0; i < info->functionCount; i++) {
    AggregateFunction* function = &info->functions[i];
    ExprList* args = function->expr->x.list;
    zorbel3VdbeAddOp2(program, OP_AggFinal, function->reg, args != nullptr ? args->count : 0);
    zorbel3VdbeAppendP4(program, function->function, P4_FUNCTION);
  }
}

// Codes the work for one input row: each function is stepped with its arguments, then the bare
// columns are copied into their registers. directMode is 1 meanwhile, so that column references
// are read from the current row and not from the accumulators being built.
void updateAccumulator(ParseContext* parse, AggregateInfo* info) {
  Vdbe* program = parse->vdbe;
  int hit = 0;
  int hitTest = 0;
  info->directMode = 1;
  for (int i = 0; i < info->functionCount; i++) {
    AggregateFunction* function = &info->functions[i];
    ExprList* args = function->expr->x.list;
    int argCount = 0;
    int first = 0;
    if (args != nullptr) {
      argCount = args->count;
      first = zorbel3GetTempRange(parse, argCount);
      // The arguments must lie in consecutive registers for the step, and the copy flag asks for
      // real copies in that range.
      zorbel::ignoreResult(zorbel3ExprCodeExprList(parse, args, first, 0, kCodeListCopy));
    }
    int next = 0;
    if (function->distinctCursor >= 0) {
      // A value already in the DISTINCT table jumps to this label, past the step, so it is not
      // counted again.
      next = zorbel3VdbeMakeLabel(program);
      codeDistinct(parse, function->distinctCursor, next, 1, first);
    }
    if (function->function != nullptr && (function->function->flags & FUNC_NEEDCOLL) != 0) {
      // The first argument that has a collation decides; if none has one, the default of the
      // connection is used. The CollSeq instruction comes directly before the step that it applies
      // to.
      CollSeq* collation = nullptr;
      for (int j = 0; collation == nullptr && j < argCount; j++) {
        collation = zorbel3ExprCollSeq(parse, args->items[j].expr);
      }
      if (collation == nullptr) collation = parse->db->defaultColl;
      // The register is needed only if there are bare columns to protect. SELECT max(x) has none
      // and does without it; SELECT max(x), y allocates it, and a further function needing a
      // collation would share it.
      if (hit == 0 && info->accumulatorCount != 0) hit = zorbel3NewRegister(parse);
      zorbel3VdbeAddOp4(program, OP_CollSeq, hit, 0, 0, reinterpret_cast<const char*>(collation),
                        P4_COLLATION);
    }
    zorbel3VdbeAddOp3(program, OP_AggStep0, 0, first, function->reg);
    zorbel3VdbeAppendP4(program, function->function, P4_FUNCTION);
    zorbel3VdbeChangeP5(program, static_cast<uint16_t>(argCount));
    // The cached contents are forgotten before the registers return to the pool; otherwise a later
    // expression could take an old argument for a current column value.
    zorbel3ExprCacheRemove(parse, first, argCount);
    zorbel3ReleaseTempRange(parse, first, argCount);
    if (next != 0) {
      zorbel3VdbeResolveLabel(program, next);
      // The code before the label may have been jumped over, so nothing it put in the cache can be
      // relied on from here on.
      zorbel3ExprCacheClear(parse);
    }
  }
  // The bare columns: of the row that set the extreme in a min()/max()
  // query (the step sets `hit` when it skips a row). The cache is cleared
  // first so that each value is really copied, not shared with a register
  // that a later row overwrites.
  if (hit != 0) hitTest = zorbel3VdbeAddOp1(program, OP_If, hit);
  zorbel3ExprCacheClear(parse);
  // Only the first accumulatorCount entries are copied. In SELECT y, sum(x) that is just y; x is
  // read directly as an argument and never needs its accumulator register.
  for (int i = 0; i < info->accumulatorCount; i++) {
    AggregateColumn* column = &info->columns[i];
    zorbel3ExprCode(parse, column->expr, column->reg);
  }
  info->directMode = 0;
  // Cleared again before the jump lands here, because the copies above do not run for a row that
  // was skipped.
  zorbel3ExprCacheClear(parse);
  if (hitTest != 0) zorbel3VdbeJumpHere(program, hitTest);
}

// The table of SELECT count(*) FROM table (no WHERE, one result column that
// is a non-DISTINCT count(), one ordinary table), or null.
Table* isSimpleCount(Select* select, AggregateInfo* info) {
  if (select->where != nullptr || select->resultList->count != 1 || select->from->count != 1 ||
      select->from->items[0].select != nullptr) {
    return nullptr;
  }
  Table* table = select->from->items[0].table;
  Expr* expr = select->resultList->items[0].expr;
  // codeSimpleCount derives a schema slot from the table and opens its root page, so a virtual
  // table or one without a schema has to take the general path.
  if (table == nullptr || zorbel3IsVirtual(table) || table->schema == nullptr) return nullptr;
  if (expr == nullptr || expr->op != TK_AGG_FUNCTION_CALL || info->functionCount == 0)
    return nullptr;
  // The result list is analysed first, so entry 0 belongs to the single result column.
  Funcdef* function = info->functions[0].function;
  if (function == nullptr || (function->flags & FUNC_COUNT) == 0) return nullptr;
  if ((expr->flags & kExprDistinct) != 0) return nullptr;
  return table;
}

// For SELECT min(x) / max(x): the WHERE-loop flag (kWhereOrderByMin or
// kWhereOrderByMax) with *argument set to the argument list, or 0.
uint16_t minMaxQuery(AggregateInfo* info, ExprList** argument) {
  *argument = nullptr;
  // With both min(x) and max(x), no single scan direction puts both extremes first, so the
  // short-cut is limited to one function.
  if (info->functionCount != 1) return 0;
  Expr* expr = info->functions[0].expr;
  ExprList* args = expr->x.list;
  // By now the arguments have been analysed, so a plain column appears as TK_AGG_COLUMN_REF. An
  // expression such as max(x + 1) does not qualify.
  if (args == nullptr || args->count != 1 || args->items[0].expr == nullptr ||
      args->items[0].expr->op != TK_AGG_COLUMN_REF) {
    return 0;
  }
  if (zorbel3_stricmp(expr->u.token, "min") == 0) {
    *argument = args;
    return kWhereOrderByMin;
  }
  if (zorbel3_stricmp(expr->u.token, "max") == 0) {
    *argument = args;
    return kWhereOrderByMax;
  }
  return 0;
}

Index* primaryKeyIndexOf(const Table* table) {
  Index* index = table->indexes;
  while (index != nullptr && !zorbel3IsPrimaryKeyIndex(index)) index = index->next;
  return index;
}

// OP_Count writes the number of entries in a b-tree straight into the function's register. That is
// already the final value, so this path runs neither the reset nor the step nor AggFinal.
void codeSimpleCount(ParseContext* parse, Table* table, AggregateInfo* info) {
  zorbel3* db = parse->db;
  Vdbe* program = parse->vdbe;
  int slot = zorbel3SchemaToSlot(db, table->schema);
  int cursor = zorbel3NewCursor(parse);
  queryVerifyAndLock(parse, slot, table->rootPage, table->name);
  // A table without a rowid is stored in its primary key index, so that index is the starting
  // candidate. For a rowid table, null stands for the table itself.
  Index* best = zorbel3HasRowid(table) ? nullptr : primaryKeyIndexOf(table);
  // The narrowest index is cheapest to count (fewer pages than the table).
  for (Index* index = table->indexes; index != nullptr; index = index->next) {
    // A partial index would give too low a count because it lacks rows. Among the rest the
    // smallest row estimate wins: for a table of 40 with indexes of 12 and 8, the index of 8 is
    // used, and a tie keeps the one found first.
    if (index->unordered == 0 && index->rowSizeEstimate < table->rowSizeEstimate &&
        index->partialWhere == nullptr &&
        (best == nullptr || index->rowSizeEstimate < best->rowSizeEstimate)) {
      best = index;
    }
  }
  int root = table->rootPage;
  KeyInfo* keyInfo = nullptr;
  if (best != nullptr) {
    root = best->rootPage;
    keyInfo = zorbel3KeyInfoOfIndex(parse, best);
  }
  zorbel3VdbeAddOp4Int(program, OP_OpenRead, cursor, root, slot, 1);
  if (keyInfo != nullptr) {
    // The address -1 means the instruction just added, so nothing may be emitted between OpenRead
    // and this call.
    zorbel3VdbeChangeP4(program, -1, reinterpret_cast<const char*>(keyInfo), P4_KEY_INFO);
  }
  zorbel3VdbeAddOp2(program, OP_Count, cursor, info->functions[0].reg);
  zorbel3VdbeAddOp1(program, OP_Close, cursor);
  if (parse->explain == 2) {
    // The primary key index is not reported as a covering index, since scanning it is scanning the
    // table's own storage.
    bool coveringIndex = best != nullptr && !zorbel3IsPrimaryKeyIndex(best);
    char* message = zorbel3MPrintf(db, "SCAN TABLE %s%s%s", table->name,
                                   coveringIndex ? " USING COVERING INDEX " : "",
                                   coveringIndex ? best->name : "");
    // P4_TEXT_OWNED hands the message over to the program, so it is not freed here.
    zorbel3VdbeAddOp4(program, OP_Explain, parse->selectNumber, 0, 0, message, P4_TEXT_OWNED);
  }
}

// Aggregate without GROUP BY: exactly one row (unless HAVING rejects it).
int aggregateWithoutGroupBy(ParseContext* parse, Select* select, SelectTarget* target,
                            AggregateInfo* info, int endLabel) {
  zorbel3* db = parse->db;
  Table* countTable = isSimpleCount(select, info);
  if (countTable != nullptr) {
    codeSimpleCount(parse, countTable, info);
  } else {
    ExprList* minMax = nullptr;
    ExprList* owned = nullptr;
    uint16_t flag = 0;
    if (select->having == nullptr) flag = minMaxQuery(info, &minMax);
    if (flag != 0) {
      // The WHERE loop needs the argument as an ordinary column with a sort direction, ascending
      // for min() and descending for max(). The changes are made on a copy because
      // updateAccumulator still codes the original as an aggregate column.
      owned = zorbel3ExprListDup(db, minMax, 0);
      minMax = owned;
      if (owned != nullptr) {
        owned->items[0].sortOrder = flag == kWhereOrderByMax ? 1 : 0;
        owned->items[0].expr->op = TK_COLUMN_REF;
      }
    }
    // The reset stands before the loop, so an empty input still leaves accumulators that can be
    // finalised into one row, with count() giving 0.
    resetAccumulator(parse, info);
    WhereInfo* where =
        zorbel3WhereBegin(parse, select->from, select->where, minMax, nullptr, flag, 0);
    if (where == nullptr) {
      zorbel3ExprListDelete(db, owned);
      return 1;
    }
    updateAccumulator(parse, info);
    if (zorbel3WhereIsOrdered(where) > 0) {
      // The first row in min/max order holds the extreme.
      zorbel3VdbeAddOp2(parse->vdbe, OP_Goto, 0, zorbel3WhereBreakLabel(where));
    }
    zorbel3WhereEnd(where);
    finalizeAggFunctions(parse, info);
    // The WHERE loop was given this list as its ordering, so the list is deleted only after
    // zorbel3WhereEnd.
    zorbel3ExprListDelete(db, owned);
  }
  // A HAVING result of NULL rejects the row just as false does.
  zorbel3ExprIfFalse(parse, select->having, endLabel, kJumpIfNull);
  // A single row needs no sorting and no duplicate check, hence the two null contexts. Skipping
  // the row and stopping the query lead to the same place.
  selectInnerLoop(parse, select, select->resultList, -1, nullptr, nullptr, target, endLabel,
                  endLabel);
  return 0;
}

// Lays out a main loop followed by two subroutines. For each row the loop compares the group key
// with the previous one; on a change it calls the output routine for the finished group and then
// the reset routine, and in both cases it accumulates the row. Input comes from the sorter, or
// straight from the WHERE loop if that already groups the rows.
int aggregateWithGroupBy(ParseContext* parse, Select* select, SelectTarget* target,
                         SortContext* sort, DistinctContext* distinct, AggregateInfo* info,
                         bool orderByGroup, int endLabel) {
  zorbel3* db = parse->db;
  Vdbe* program = parse->vdbe;
  ExprList* groupBy = select->groupBy;
  int groupCount = groupBy->count;
  info->sortingCursor = zorbel3NewCursor(parse);
  KeyInfo* keyInfo = zorbel3KeyInfoFromExprList(parse, groupBy, 0, info->columnCount);
  // The sorter is opened before the plan is known. If the rows turn out to arrive in group order,
  // this instruction is turned into a no-op after the loop.
  int sorterOpen =
      zorbel3VdbeAddOp4(program, OP_SorterOpen, info->sortingCursor, info->sortingColumnCount, 0,
                        reinterpret_cast<const char*>(keyInfo), P4_KEY_INFO);
  int useFlag = zorbel3NewRegister(parse);
  int abortFlag = zorbel3NewRegister(parse);
  int outputReturn = zorbel3NewRegister(parse);
  int outputLabel = zorbel3VdbeMakeLabel(program);
  int resetReturn = zorbel3NewRegister(parse);
  int resetLabel = zorbel3VdbeMakeLabel(program);
  int currentKey = zorbel3NewRegisters(parse, groupCount);
  int newKey = zorbel3NewRegisters(parse, groupCount);
  zorbel3VdbeAddOp2(program, OP_Integer, 0, abortFlag);
  zorbel3VdbeAddOp2(program, OP_Integer, 0, useFlag);
  zorbel3VdbeAddOp3(program, OP_Null, 0, currentKey, currentKey + groupCount - 1);
  // The first row does not always trigger a reset: if its keys are all NULL, they compare equal to
  // the initial NULL key and the new-group code is skipped. This call prepares the accumulators
  // for that case.
  zorbel3VdbeAddOp2(program, OP_Gosub, resetReturn, resetLabel);
  WhereInfo* where = zorbel3WhereBegin(
      parse, select->from, select->where, groupBy, nullptr,
      static_cast<uint16_t>(kWhereGroupBy | (orderByGroup ? kWhereSortByGroup : 0)), 0);
  if (where == nullptr) return 1;
  // Only a complete ordering keeps each group together. With two GROUP BY terms of which one is
  // ordered, 1 differs from 2 and the rows are sorted.
  bool sortRows = zorbel3WhereIsOrdered(where) != groupCount;
  int sortOut = 0;
  if (sortRows) {
    // The rows come in no useful order: they go through the sorter keyed by
    // the GROUP BY terms, with the other columns the accumulators need.
    explainTempTable(parse, distinct->isDistinct != 0 && (select->flags & kSelectDistinct) == 0
                                ? "DISTINCT"
                                : "GROUP BY");
    int columnCount = groupCount;
    // Fields beyond the keys were numbered in ascending order, so `j` follows them. With one key
    // and sorter columns 0, 1 and 2, the first is skipped as a key and the others raise
    // columnCount from 1 to 3.
    int j = groupCount;
    for (int i = 0; i < info->columnCount; i++) {
      if (info->columns[i].sorterColumn >= j) {
        columnCount++;
        j++;
      }
    }
    int base = zorbel3GetTempRange(parse, columnCount);
    zorbel3ExprCacheClear(parse);
    // The keys are placed first because the sorter compares the leading fields of the record.
    zorbel::ignoreResult(zorbel3ExprCodeExprList(parse, groupBy, base, 0, 0));
    j = groupCount;
    for (int i = 0; i < info->columnCount; i++) {
      AggregateColumn* column = &info->columns[i];
      // This must select columns exactly as the counting loop did, so that base + j matches the
      // sorterColumn from which the value is later read.
      if (column->sorterColumn >= j) {
        zorbel3ExprCodeGetColumnToReg(parse, column->table, column->column, column->cursor,
                                      base + j);
        j++;
      }
    }
    int record = zorbel3GetTempReg(parse);
    zorbel3VdbeAddOp3(program, OP_MakeRecord, base, columnCount, record);
    zorbel3VdbeAddOp2(program, OP_SorterInsert, info->sortingCursor, record);
    zorbel3ReleaseTempReg(parse, record);
    zorbel3ReleaseTempRange(parse, base, columnCount);
    // The table scan ends here; from now on the rows are read back from the sorter.
    zorbel3WhereEnd(where);
    info->sortingPseudoCursor = zorbel3NewCursor(parse);
    sortOut = zorbel3GetTempReg(parse);
    // The pseudo-cursor presents the record held in register sortOut as a row, so that its fields
    // can be read with OP_Column. With an empty sorter, the next instruction goes to endLabel and
    // no group is output.
    zorbel3VdbeAddOp3(program, OP_OpenPseudo, info->sortingPseudoCursor, sortOut, columnCount);
    zorbel3VdbeAddOp2(program, OP_SorterSort, info->sortingCursor, endLabel);
    // Set only after the scan has been coded: until then columns had to be read from the tables,
    // and afterwards they come from the sorter record.
    info->useSortingIndex = 1;
    zorbel3ExprCacheClear(parse);
  }
  // If ORDER BY matches GROUP BY, the groups already come out in the requested order. Clearing
  // orderBy keeps the caller from coding a sort tail, and its sorter is no longer opened.
  if (orderByGroup && (db->optFlags & kOptGroupByOrder) == 0 &&
      (sortRows || zorbel3WhereIsSorted(where))) {
    sort->orderBy = nullptr;
    zorbel::ignoreResult(zorbel3VdbeChangeToNoop(program, sort->openAddress));
  }
  int top = zorbel3VdbeCurrentAddr(program);
  zorbel3ExprCacheClear(parse);
  if (sortRows) {
    zorbel3VdbeAddOp3(program, OP_SorterData, info->sortingCursor, sortOut,
                      info->sortingPseudoCursor);
  }
  for (int j = 0; j < groupCount; j++) {
    if (sortRows) {
      zorbel3VdbeAddOp3(program, OP_Column, info->sortingPseudoCursor, j, newKey + j);
    } else {
      // The key terms must be computed from the incoming row, not from accumulators that still
      // belong to the previous group.
      info->directMode = 1;
      zorbel3ExprCode(parse, groupBy->items[j].expr, newKey + j);
    }
  }
  // The KeyInfo is also attached to the SorterOpen instruction, so this instruction takes a
  // reference of its own; it stays valid even if that instruction is turned into a no-op.
  zorbel3VdbeAddOp4(program, OP_Compare, currentKey, newKey, groupCount,
                    reinterpret_cast<const char*>(zorbel3KeyInfoRef(keyInfo)), P4_KEY_INFO);
  int jump = zorbel3VdbeCurrentAddr(program);
  // The operands are the targets for less, equal and greater. With the jump at address 30, a
  // different key goes to 31, the new-group code; the 0 for equal is patched below to the start of
  // the accumulation code.
  zorbel3VdbeAddOp3(program, OP_Jump, jump + 1, 0, jump + 1);
  // A new group: the finished one is output and the accumulators reset.
  zorbel3ExprCodeMove(parse, newKey, currentKey, groupCount);
  // The order matters: the finished group is output while its accumulators are intact, the abort
  // flag is tested next, and only then are the accumulators cleared for the new group.
  zorbel3VdbeAddOp2(program, OP_Gosub, outputReturn, outputLabel);
  zorbel3VdbeAddOp2(program, OP_IfPos, abortFlag, endLabel);
  zorbel3VdbeAddOp2(program, OP_Gosub, resetReturn, resetLabel);
  zorbel3VdbeJumpHere(program, jump);
  updateAccumulator(parse, info);
  // Set after the first row has been accumulated. Until then the output routine returns at once,
  // which covers the key change that the very first row causes against the initial NULL key.
  zorbel3VdbeAddOp2(program, OP_Integer, 1, useFlag);
  if (sortRows) {
    zorbel3VdbeAddOp2(program, OP_SorterNext, info->sortingCursor, top);
  } else {
    zorbel3WhereEnd(where);
    zorbel::ignoreResult(zorbel3VdbeChangeToNoop(program, sorterOpen));
  }
  // The last group has no following row to trigger its output, so it is output here. Without any
  // input row the use flag is still 0 and nothing is produced. The Goto keeps control from running
  // into the subroutines below.
  zorbel3VdbeAddOp2(program, OP_Gosub, outputReturn, outputLabel);
  zorbel3VdbeAddOp2(program, OP_Goto, 0, endLabel);

  // The output subroutine: one row per group that saw at least one input
  // row; the abort flag stops the query once the LIMIT is reached.
  int setAbort = zorbel3VdbeCurrentAddr(program);
  // This entry is the break target of the output code: it sets the flag and returns, and the main
  // loop then leaves through its IfPos test instead of jumping out of the subroutine.
  zorbel3VdbeAddOp2(program, OP_Integer, 1, abortFlag);
  zorbel3VdbeAddOp1(program, OP_Return, outputReturn);
  zorbel3VdbeResolveLabel(program, outputLabel);
  int output = zorbel3VdbeCurrentAddr(program);
  // With this test at address 60, a set flag continues at 62 and a clear one reaches the Return at
  // 61. The same Return, output + 1, serves as the target when HAVING rejects the group or a row
  // is skipped.
  zorbel3VdbeAddOp2(program, OP_IfPos, useFlag, output + 2);
  zorbel3VdbeAddOp1(program, OP_Return, outputReturn);
  finalizeAggFunctions(parse, info);
  zorbel3ExprIfFalse(parse, select->having, output + 1, kJumpIfNull);
  selectInnerLoop(parse, select, select->resultList, -1, sort, distinct, target, output + 1,
                  setAbort);
  zorbel3VdbeAddOp1(program, OP_Return, outputReturn);

  zorbel3VdbeResolveLabel(program, resetLabel);
  resetAccumulator(parse, info);
  zorbel3VdbeAddOp1(program, OP_Return, resetReturn);
  return 0;
}

}  // namespace

// Frees only the two arrays; the structure itself belongs to the caller, which keeps it on its
// stack.
void zorbel3AggregateInfoClear(zorbel3* db, AggregateInfo* info) {
  zorbel3DbFree(db, info->columns);
  zorbel3DbFree(db, info->functions);
  info->columns = nullptr;
  info->functions = nullptr;
  info->columnCount = 0;
  info->functionCount = 0;
}

void zorbel3ExprAnalyzeAggregates(NameScope* scope, Expr* expr) { analyze(scope, expr, false); }

void zorbel3ExprAnalyzeAggList(NameScope* scope, ExprList* list) {
  if (list == nullptr) return;
  for (int i = 0; i < list->count; i++) analyze(scope, list->items[i].expr, false);
}

int zorbel3SelectAggregate(ParseContext* parse, Select* select, SelectTarget* target,
                           SortContext* sort, DistinctContext* distinct) {
  zorbel3* db = parse->db;
  Vdbe* program = parse->vdbe;
  ExprList* groupBy = select->groupBy;
  if (groupBy != nullptr) {
    for (int k = 0; k < select->resultList->count; k++) select->resultList->items[k].u.x.alias = 0;
    for (int k = 0; k < groupBy->count; k++) groupBy->items[k].u.x.alias = 0;
    if (select->estimatedRows > 66) select->estimatedRows = 66;
  } else {
    select->estimatedRows = 0;
  }
  // Compared before the analysis, which turns column references in ORDER BY into aggregate columns
  // but leaves GROUP BY as it is, so that equal lists would no longer look alike.
  bool orderByGroup = zorbel3ExprListCompare(groupBy, sort->orderBy, -1) == 0;
  int aggregateEnd = zorbel3VdbeMakeLabel(program);

  AggregateInfo info{};
  NameScope scope{};
  scope.parse = parse;
  scope.from = select->from;
  scope.aggInfo = &info;
  // The next free register is noted before the analysis and the last one after it. Nothing else
  // may allocate registers in between, since the whole range is treated as accumulators.
  info.firstRegister = parse->builder.memCount + 1;
  info.sortingColumnCount = groupBy != nullptr ? groupBy->count : 0;
  info.groupBy = groupBy;
  zorbel3ExprAnalyzeAggList(&scope, select->resultList);
  zorbel3ExprAnalyzeAggList(&scope, sort->orderBy);
  if (select->having != nullptr) zorbel3ExprAnalyzeAggregates(&scope, select->having);
  // Fixed before the arguments are walked, so the count covers exactly the columns that are used
  // outside aggregates.
  info.accumulatorCount = info.columnCount;
  for (int i = 0; i < info.functionCount; i++) {
    ExprList* args = info.functions[i].expr->x.list;
    if (args == nullptr) continue;
    // This pass adds columns but no functions, because inAggregate stops their registration, so
    // functionCount stays fixed during the loop.
    for (int j = 0; j < args->count; j++) analyze(&scope, args->items[j].expr, true);
  }
  info.lastRegister = parse->builder.memCount;
  int rc = 0;
  // After an allocation failure the arrays may be incomplete, so no code is generated from them.
  if (!db->oomRaised) {
    if (groupBy != nullptr) {
      rc = aggregateWithGroupBy(parse, select, target, sort, distinct, &info, orderByGroup,
                                aggregateEnd);
    } else {
      // One row needs no sorting, and with orderBy null the caller codes no sort tail.
      sort->orderBy = nullptr;
      rc = aggregateWithoutGroupBy(parse, select, target, &info, aggregateEnd);
    }
  } else {
    rc = 1;
  }
  // This label lies before the caller's sort tail, so an aggregate query that finishes or is cut
  // short still goes on to output the rows it put in the ORDER BY sorter.
  zorbel3VdbeResolveLabel(program, aggregateEnd);
  zorbel3AggregateInfoClear(db, &info);
  return rc;
}
