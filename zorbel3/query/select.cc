// zorbel3Select: the overall order of compiling one SELECT — preparation,
// flattening of FROM subqueries, compound queries, the code of the
// subqueries that survive (co-routines or materialised tables, with WHERE
// terms pushed into them), DISTINCT turned into GROUP BY, the ORDER BY
// sorter, LIMIT, the DISTINCT table, the body (simple or aggregate) and the
// sort tail; and the names and declared types of the result columns.
#include "zorbel3/api/connection.h"
#include "zorbel3/query/query_int.h"

namespace {

// Destinations that do not care about the order of the rows.
bool ignoresOrder(const SelectTarget* target) {
  // The test rests on the numeric order of SelectDest: a kind at or below kDistQueue loses its
  // ORDER BY in zorbel3Select, so a new enumerator has to be placed on the correct side of
  // kDistQueue.
  return static_cast<int>(target->kind) <= static_cast<int>(SelectDest::kDistQueue);
}

// Takes the tallest expression over every member of a compound, following `prior`. It does not
// descend into FROM subqueries; codeFromSubquery adds the result to parse->exprHeight while a
// nested SELECT is compiled, so the depths add up level by level.
int selectExprHeight(const Select* select) {
  int height = 0;
  for (const Select* member = select; member != nullptr; member = member->prior) {
    const Expr* parts[] = {member->where, member->having, member->limit, member->offset};
    for (const Expr* part : parts) {
      if (part != nullptr && part->height > height) height = part->height;
    }
    const ExprList* lists[] = {member->resultList, member->groupBy, member->orderBy};
    for (const ExprList* list : lists) {
      if (list == nullptr) continue;
      for (int i = 0; i < list->count; i++) {
        const Expr* expr = list->items[i].expr;
        if (expr != nullptr && expr->height > height) height = expr->height;
      }
    }
  }
  return height;
}

void releaseZombies(zorbel3* db, Table* zombies) {
  while (zombies != nullptr) {
    // The link is read and cut before the release, because the table may be gone once
    // queryReleaseTable returns.
    Table* next = zombies->nextZombie;
    zombies->nextZombie = nullptr;
    queryReleaseTable(db, zombies);
    zombies = next;
  }
}

// Codes the subquery of FROM item `index` of `select` once: as a co-routine
// when it is the outer loop, else as a subroutine that fills its ephemeral
// table.
void codeFromSubquery(ParseContext* parse, Select* select, int index) {
  zorbel3* db = parse->db;
  Vdbe* program = parse->vdbe;
  SrcList* from = select->from;
  SrcItem* item = &from->items[index];
  Select* sub = item->select;
  // A non-zero fillAddress doubles as the "already coded" mark. Both branches below store the
  // address of an instruction plus one, so even code placed at address 0 gives a non-zero value. A
  // co-routine needs no second call here and simply returns.
  if (item->fillAddress != 0) {
    // Coded before (the same FROM list coded twice): run the filling
    // subroutine again.
    if (!item->flags.viaCoroutine) {
      zorbel3VdbeAddOp2(program, OP_Gosub, item->returnRegister, item->fillAddress);
    }
    return;
  }
  // The height is added only for the time the nested SELECT is compiled and subtracted again at
  // the end. A return inserted between the two would leave parse->exprHeight too large for the
  // rest of the statement.
  int height = selectExprHeight(select);
  parse->exprHeight += height;
  // An item of an outer join receives no WHERE terms: filtering its rows before the join would
  // turn a rejected match into a row padded with NULLs instead of removing it.
  if ((item->joinType & kJoinOuter) == 0) {
    zorbel::ignoreResult(zorbel3PushDownWhereTerms(parse, sub, select->where, item->cursor));
  }
  bool outerLoop =
      index == 0 && (from->count == 1 || (from->items[1].joinType & (kJoinLeft | kJoinCross)) != 0);
  SelectTarget target;
  // A co-routine yields its rows once, in step with its consumer, so it suits only an item that is
  // certain to be the outermost loop: the first item, either alone or followed by a LEFT or CROSS
  // join. Set bits in optFlags switch an optimisation off, hence the comparison with zero.
  if (outerLoop && (select->flags & kSelectAll) == 0 && (db->optFlags & kOptCoroutines) == 0) {
    int top = zorbel3VdbeCurrentAddr(program) + 1;
    item->returnRegister = zorbel3NewRegister(parse);
    // With InitCoroutine at address 10, `top` is 11 and the body starts there. The jump patched
    // after EndCoroutine, at top - 1 = 10, makes the main program step over the body, which then
    // runs only when it is resumed.
    zorbel3VdbeAddOp3(program, OP_InitCoroutine, item->returnRegister, 0, top);
    item->fillAddress = top;
    zorbel3SelectDestInit(&target, SelectDest::kCoroutine, item->returnRegister);
    // Read before the nested call, because zorbel3Select takes the current selectCounter as its
    // own number and then increments it. Reading it afterwards would record a later SELECT.
    item->selectNumber = parse->selectCounter;
    zorbel::ignoreResult(zorbel3Select(parse, sub, &target));
    item->table->rowEstimate = sub->estimatedRows;
    item->flags.viaCoroutine = 1;
    // zorbel3SelectDestInit left firstRegister at 0, so the register of the result row is known
    // only after the nested SELECT has been coded.
    item->resultRegister = target.firstRegister;
    zorbel3VdbeAddOp1(program, OP_EndCoroutine, item->returnRegister);
    zorbel3VdbeJumpHere(program, top - 1);
    zorbel3ClearTempRegCache(parse);
  } else {
    // Run inline the first time (the return register then holds the
    // address of the Return itself); later uses call it with Gosub.
    item->returnRegister = zorbel3NewRegister(parse);
    // The operand 0 is a placeholder, replaced by the address of the Return once that is known.
    // With the Return at address 20 the register holds 20, and Return continues after the stored
    // address, at 21, so the inline run falls through. A later Gosub overwrites the register with
    // its own address.
    int integer = zorbel3VdbeAddOp2(program, OP_Integer, 0, item->returnRegister);
    item->fillAddress = integer + 1;
    int once = 0;
    // An uncorrelated subquery gives the same rows each time, so Once lets the table be filled a
    // single time. A correlated one is filled again on each run, with the current outer values.
    // `once` can use 0 for "none" because the Integer instruction always precedes it.
    if (!item->flags.isCorrelated) once = zorbel3VdbeAddOp0(program, OP_Once);
    zorbel3SelectDestInit(&target, SelectDest::kEphemeralTable, item->cursor);
    item->selectNumber = parse->selectCounter;
    zorbel::ignoreResult(zorbel3Select(parse, sub, &target));
    item->table->rowEstimate = sub->estimatedRows;
    if (once != 0) zorbel3VdbeJumpHere(program, once);
    int ret = zorbel3VdbeAddOp1(program, OP_Return, item->returnRegister);
    zorbel3VdbeChangeP1(program, integer, ret);
    zorbel3ClearTempRegCache(parse);
  }
  zorbel3ExprCacheClear(parse);
  parse->exprHeight -= height;
}

}  // namespace

// The meaning of `param` depends on the kind: codeFromSubquery passes a return register for
// kCoroutine and a table cursor for kEphemeralTable. The other fields are cleared so that the code
// generator can fill them in.
void zorbel3SelectDestInit(SelectTarget* target, SelectDest kind, int param) {
  target->kind = kind;
  target->affinity = nullptr;
  target->param = param;
  target->firstRegister = 0;
  target->registerCount = 0;
  target->orderBy = nullptr;
}

// The name is chosen in this order: the item's own name, the column name in the form the flags ask
// for, the span, and finally a numbered name. Names are set once per statement, which
// columnNamesSet ensures.
void generateColumnNames(ParseContext* parse, SrcList* from, ExprList* resultList) {
  zorbel3* db = parse->db;
  Vdbe* program = parse->vdbe;
  if (parse->explain != 0 || parse->columnNamesSet != 0 || db->oomRaised || program == nullptr) {
    return;
  }
  parse->columnNamesSet = 1;
  bool fullNames = (db->flags & kFullColumnNamesFlag) != 0;
  bool shortNames = (db->flags & kShortColumnNamesFlag) != 0;
  zorbel3VdbeSetNumCols(program, resultList->count);
  for (int i = 0; i < resultList->count; i++) {
    ExprListItem* item = &resultList->items[i];
    Expr* expr = item->expr;
    if (expr == nullptr) continue;
    char* owned = nullptr;
    const char* name = nullptr;
    if (item->name != nullptr) {
      name = item->name;
    } else if ((expr->op == TK_COLUMN_REF || expr->op == TK_AGG_COLUMN_REF) && from != nullptr) {
      const SrcItem* source = nullptr;
      for (int j = 0; j < from->count; j++) {
        if (from->items[j].cursor == expr->table) source = &from->items[j];
      }
      if (source != nullptr && source->table != nullptr) {
        const Table* table = source->table;
        // A negative column number means the rowid. It is shown under the name of the integer key
        // column if the table has one: integerKey 0 gives columns[0].name, while -1 falls outside
        // the range and gives "rowid".
        int column = expr->column < 0 ? table->integerKey : expr->column;
        const char* columnName =
            column >= 0 && column < table->columnCount ? table->columns[column].name : "rowid";
        if (!shortNames && !fullNames) {
          // With both flags set the full form wins, since fullNames is tested before the short
          // form is used.
          name = item->span;
        } else if (fullNames) {
          owned = zorbel3MPrintf(db, "%s.%s", table->name, columnName);
          name = owned;
        } else {
          name = columnName;
        }
      } else {
        name = item->span;
      }
    } else {
      name = item->span;
    }
    if (name == nullptr) {
      // Numbering starts at 1 for the reader, so the item at index 2 becomes "column3".
      owned = zorbel3MPrintf(db, "column%d", i + 1);
      name = owned;
    }
    if (name != nullptr) {
      // The name is passed as ZORBEL_TRANSIENT because `owned` is freed immediately afterwards.
      zorbel::ignoreResult(zorbel3VdbeSetColName(program, i, 0, name, ZORBEL_TRANSIENT));
    }
    zorbel3DbFree(db, owned);
    const char* type = zorbel3ColumnDeclaredType(from, nullptr, expr, nullptr);
    if (type != nullptr) {
      zorbel::ignoreResult(zorbel3VdbeSetColName(program, i, 1, type, ZORBEL_TRANSIENT));
    }
  }
}

// Returns 0 on success and 1 on failure. It calls itself through codeFromSubquery, so every exit
// after selectNumber has been changed must restore it, and must release the zombies once
// flattening has begun.
int zorbel3Select(ParseContext* parse, Select* select, SelectTarget* target) {
  zorbel3* db = parse->db;
  if (select == nullptr || db->oomRaised || parse->errorCount > 0) return 1;
  int savedNumber = parse->selectNumber;
  parse->selectNumber = parse->selectCounter++;
  if (queryAuthCheck(parse, kAuthSelect, nullptr, nullptr, nullptr) != 0) {
    parse->selectNumber = savedNumber;
    return 1;
  }
  if ((db->optFlags & kOptFactorConstants) == 0) parse->constantFactoringOk = 1;
  // ORDER BY is removed before preparation and before `sort` copies the pointer, so neither
  // analyses or uses a list that has been deleted.
  if (ignoresOrder(target)) {
    zorbel3ExprListDelete(db, select->orderBy);
    select->orderBy = nullptr;
  }
  zorbel3SelectPrep(parse, select, nullptr);
  int rc = 1;
  // Collects the tables that flattening hands back. They are released only at the exits, so code
  // generated in the meantime can still follow pointers to them.
  Table* zombies = nullptr;
  SortContext sort{};
  DistinctContext distinct{};
  sort.orderBy = select->orderBy;
  // The value -1 means that no sorter was opened; address 0 would be a valid instruction.
  sort.openAddress = -1;
  Vdbe* program = nullptr;
  SrcList* from = select->from;
  bool isAggregate = (select->flags & kSelectAggregate) != 0;
  int endLabel = 0;

  if (parse->errorCount > 0 || db->oomRaised) {
    parse->selectNumber = savedNumber;
    return 1;
  }
  // Compound queries skip this loop and go to multiSelect below.
  for (int i = 0; select->prior == nullptr && i < from->count; i++) {
    SrcItem* item = &from->items[i];
    Select* sub = item->select;
    if (sub == nullptr) continue;
    if (item->table->columnCount != sub->resultList->count) {
      zorbel3ErrorMsg(parse, "expected %d columns for '%s' but got %d", item->table->columnCount,
                      item->table->name, sub->resultList->count);
      releaseZombies(db, zombies);
      parse->selectNumber = savedNumber;
      return 1;
    }
    bool subIsAggregate = (sub->flags & kSelectAggregate) != 0;
    if (zorbel3FlattenSubquery(parse, select, i, isAggregate, subIsAggregate, &zombies)) {
      if (subIsAggregate) {
        isAggregate = true;
        select->flags |= kSelectAggregate;
      }
      // Flattening changes the FROM list, so the scan starts again: the increment turns -1 into 0,
      // and `from` is reloaded before the loop condition reads it.
      i = -1;
    }
    from = select->from;
    if (db->oomRaised) {
      releaseZombies(db, zombies);
      parse->selectNumber = savedNumber;
      return 1;
    }
    if (!ignoresOrder(target)) sort.orderBy = select->orderBy;
  }

  program = zorbel3GetVdbe(parse);
  if (program == nullptr) {
    releaseZombies(db, zombies);
    parse->selectNumber = savedNumber;
    return 1;
  }
  if (select->prior != nullptr) {
    rc = multiSelect(parse, select, target);
    releaseZombies(db, zombies);
    parse->selectNumber = savedNumber;
    return rc;
  }

  for (int i = 0; i < from->count; i++) {
    if (from->items[i].select == nullptr) continue;
    codeFromSubquery(parse, select, i);
    if (db->oomRaised) break;
  }
  // codeFromSubquery returns nothing and drops the result of the nested SELECT, so failures are
  // visible only in the parse state tested here.
  if (db->oomRaised || parse->errorCount > 0) {
    releaseZombies(db, zombies);
    parse->selectNumber = savedNumber;
    return 1;
  }

  ExprList* resultList = select->resultList;
  // Taken before the rewrite below clears kSelectDistinct, so that the GROUP BY code can still
  // tell that the query was written with DISTINCT.
  distinct.isDistinct = (select->flags & kSelectDistinct) != 0 ? 1 : 0;
  // SELECT DISTINCT x ... ORDER BY x is the same as GROUP BY x ORDER BY x,
  // which one index or sorter serves for both.
  if ((select->flags & (kSelectDistinct | kSelectAggregate)) == kSelectDistinct &&
      zorbel3ExprListCompare(sort.orderBy, resultList, -1) == 0) {
    select->flags &= ~kSelectDistinct;
    // GROUP BY gets its own copy because the result list is still needed. A non-null groupBy also
    // sends the query through the aggregate path below, even without an aggregate function.
    select->groupBy = zorbel3ExprListDup(db, resultList, 0);
  }
  if (sort.orderBy != nullptr) {
    KeyInfo* keyInfo = zorbel3KeyInfoFromExprList(parse, sort.orderBy, 0, resultList->count);
    sort.cursor = zorbel3NewCursor(parse);
    // Opened before the WHERE loop is planned, when it is not yet known whether sorting is needed;
    // the address is kept so that the instruction can be changed or removed later. Two ORDER BY
    // terms and three result columns give 2 + 1 + 3 = 6 columns.
    sort.openAddress = zorbel3VdbeAddOp4(program, OP_OpenEphemeral, sort.cursor,
                                         sort.orderBy->count + 1 + resultList->count, 0,
                                         reinterpret_cast<const char*>(keyInfo), P4_KEY_INFO);
  }
  if (target->kind == SelectDest::kEphemeralTable) {
    zorbel3VdbeAddOp2(program, OP_OpenEphemeral, target->param, resultList->count);
  }
  endLabel = zorbel3VdbeMakeLabel(program);
  if ((select->flags & kSelectFixedLimit) == 0) select->estimatedRows = 320;
  // Must run before the next test, which reads limitRegister to decide whether the ephemeral table
  // can become a plain sorter.
  computeLimitRegisters(parse, select, endLabel);
  if (select->limitRegister == 0 && sort.openAddress >= 0) {
    zorbel3VdbeChangeOpcode(program, sort.openAddress, OP_SorterOpen);
    sort.useSorter = 1;
  }
  if ((select->flags & kSelectDistinct) != 0) {
    distinct.cursor = zorbel3NewCursor(parse);
    distinct.openAddress = zorbel3VdbeAddOp4(
        program, OP_OpenEphemeral, distinct.cursor, 0, 0,
        reinterpret_cast<const char*>(zorbel3KeyInfoFromExprList(parse, resultList, 0, 0)),
        P4_KEY_INFO);
    zorbel3VdbeChangeP5(program, 0x08);
    distinct.mode = kWhereDistinctUnordered;
  } else {
    distinct.mode = kWhereDistinctNoop;
  }

  isAggregate = (select->flags & kSelectAggregate) != 0;
  if (!isAggregate && select->groupBy == nullptr) {
    uint16_t flags = distinct.isDistinct != 0 ? kWhereWantDistinct : 0;
    flags |= static_cast<uint16_t>(select->flags & kSelectFixedLimit) != 0 ? kWhereUseLimit : 0;
    WhereInfo* where = zorbel3WhereBegin(parse, from, select->where, sort.orderBy, resultList,
                                         flags, select->estimatedRows);
    if (where == nullptr) {
      releaseZombies(db, zombies);
      parse->selectNumber = savedNumber;
      return 1;
    }
    // The estimate is only ever lowered, so a planner guess above a fixed LIMIT does not replace
    // it.
    if (zorbel3WhereOutputRowCount(where) < select->estimatedRows) {
      select->estimatedRows = zorbel3WhereOutputRowCount(where);
    }
    if (distinct.isDistinct != 0 && zorbel3WhereIsDistinct(where) != 0) {
      distinct.mode = static_cast<uint8_t>(zorbel3WhereIsDistinct(where));
    }
    if (sort.orderBy != nullptr) {
      // Counts the ORDER BY terms that the loop already delivers in order. For ORDER BY a, b with
      // 1 satisfied, the sorter stays and handles the rest; with 2, orderBy becomes null, the
      // opening instruction is removed and no sort tail is coded.
      sort.satisfiedCount = zorbel3WhereIsOrdered(where);
      sort.orderedInnerLoop = zorbel3WhereOrderedInnerLoop(where) ? 1 : 0;
      if (sort.satisfiedCount == sort.orderBy->count) sort.orderBy = nullptr;
    }
    if (sort.openAddress >= 0 && sort.orderBy == nullptr) {
      zorbel::ignoreResult(zorbel3VdbeChangeToNoop(program, sort.openAddress));
    }
    selectInnerLoop(parse, select, resultList, -1, &sort, &distinct, target,
                    zorbel3WhereContinueLabel(where), zorbel3WhereBreakLabel(where));
    zorbel3WhereEnd(where);
  } else {
    if (zorbel3SelectAggregate(parse, select, target, &sort, &distinct) != 0) {
      releaseZombies(db, zombies);
      parse->selectNumber = savedNumber;
      return 1;
    }
  }
  if (distinct.mode == kWhereDistinctUnordered) explainTempTable(parse, "DISTINCT");
  // Either branch above may have cleared sort.orderBy, so this tests the outcome and not the query
  // text.
  if (sort.orderBy != nullptr) {
    explainTempTable(parse, sort.satisfiedCount > 0 ? "RIGHT PART OF ORDER BY" : "ORDER BY");
    zorbel3GenerateSortTail(parse, select, &sort, resultList->count, target);
  }
  // Placed after the sort tail, so a jump to endLabel skips the output of sorted rows as well as
  // the body.
  zorbel3VdbeResolveLabel(program, endLabel);
  rc = parse->errorCount > 0 ? 1 : 0;
  if (rc == 0 && target->kind == SelectDest::kOutput) {
    generateColumnNames(parse, from, resultList);
  }
  releaseZombies(db, zombies);
  parse->selectNumber = savedNumber;
  return rc;
}
