// Compound queries: UNION ALL straight into the destination, UNION and
// EXCEPT through one temporary index, INTERSECT through two, a compound with
// ORDER BY as a merge of two co-routines, a multi-row VALUES row by row, and
// recursive common table expressions through a queue.
#include <cstring>

#include "zorbel3/api/connection.h"
#include "zorbel3/query/query_int.h"

namespace {

// The collating sequence of result column `column` of a compound: that of
// the leftmost member that has one.
CollSeq* multiSelectCollSeq(ParseContext* parse, Select* select, int column) {
  CollSeq* found = nullptr;
  // The walk runs from the right and overwrites `found`, so the last hit wins. In `a UNION b UNION
  // c`, where a and b have a collation, b's is found first and then replaced by a's. The result is
  // null when no member has one, and the key builders that need a collation then fall back to
  // `db->defaultColl`.
  for (Select* member = select; member != nullptr; member = member->prior) {
    if (column < member->resultList->count) {
      CollSeq* collation = zorbel3ExprCollSeq(parse, member->resultList->items[column].expr);
      if (collation != nullptr) found = collation;
    }
  }
  return found;
}

// Key information for the ORDER BY of a compound (plus `extra` key fields);
// terms without an explicit COLLATE get the compound's collation of their
// column as one, so that each side sorts the same way.
KeyInfo* multiSelectOrderByKeyInfo(ParseContext* parse, Select* select, int extra) {
  zorbel3* db = parse->db;
  ExprList* orderBy = select->orderBy;
  int count = orderBy->count;
  // Only the first `count` fields are filled in below; the `extra` ones keep what the allocation
  // gave them. A null result means the allocation failed.
  KeyInfo* keyInfo = zorbel3KeyInfoAlloc(db, count + extra, 1);
  if (keyInfo == nullptr) return nullptr;
  for (int i = 0; i < count; i++) {
    ExprListItem* item = &orderBy->items[i];
    Expr* term = item->expr;
    CollSeq* collation;
    if ((term->flags & kExprHasCollate) != 0) {
      collation = zorbel3ExprCollSeq(parse, term);
    } else {
      // `orderByColumn` counts from 1 while the lookup counts from 0, so a term for column 3 asks
      // for index 2. The lookup follows the `prior` links, so the compound must still be linked
      // together when this runs.
      collation = multiSelectCollSeq(parse, select, item->u.x.orderByColumn - 1);
      if (collation == nullptr) collation = db->defaultColl;
      // The wrapped term is stored back into the ORDER BY list itself. multiSelectOrderBy relies
      // on this: it copies the list for the left side after this call, so both sides carry the
      // same COLLATE.
      item->expr = zorbel3ExprAddCollateString(parse, term, collation->name);
    }
    keyInfo->collations[i] = collation;
    keyInfo->sortOrders[i] = item->sortOrder;
  }
  return keyInfo;
}

// Adds one OP_Explain row naming the two sub-selects by number, and does nothing unless
// `parse->explain` is 2. The message goes to the program tagged P4_TEXT_OWNED and is not released
// here.
void explainComposite(ParseContext* parse, int op, int first, int second, bool usesTemp) {
  if (parse->explain != 2) return;
  char* message = zorbel3MPrintf(parse->db, "COMPOUND SUBQUERIES %d AND %d %s(%s)", first, second,
                                 usesTemp ? "USING TEMP B-TREE " : "", zorbel3SelectOpName(op));
  zorbel3VdbeAddOp4(parse->vdbe, OP_Explain, parse->selectNumber, 0, 0, message, P4_TEXT_OWNED);
}

// Follows `next` to the end of the chain. Flags that concern the whole compound are put on this
// member, because its multiSelect call is the one that finishes the temporary indexes.
Select* rightmostOf(Select* select) {
  while (select->next != nullptr) select = select->next;
  return select;
}

// A compound takes its column names from its leftmost member, found at the end of the `prior`
// links.
void firstMemberColumnNames(ParseContext* parse, Select* select) {
  Select* first = select;
  while (first->prior != nullptr) first = first->prior;
  generateColumnNames(parse, first->from, first->resultList);
}

// Steps back to the first row while counting, then goes forward through `next` and compiles each
// row into the same target. With three rows, `rows` is 3 and every compiled member gets 3 as its
// estimate, so the last one, which stands for the whole compound, has the right count.
int multiSelectValues(ParseContext* parse, Select* select, SelectTarget* target) {
  int rows = 1;
  while (select->prior != nullptr) {
    select = select->prior;
    rows++;
  }
  int rc = 0;
  while (select != nullptr) {
    Select* prior = select->prior;
    // The member is cut off from its predecessors so that it compiles as a single SELECT. The link
    // is put back before `rc` is tested, so the chain is whole after a failure too.
    select->prior = nullptr;
    rc = zorbel3Select(parse, select, target);
    select->prior = prior;
    if (rc != 0) break;
    select->estimatedRows = static_cast<int16_t>(rows);
    select = select->next;
  }
  return rc;
}

// The subroutine of a merge that delivers the current row of one side
// (from `in`) to `target`, skipping duplicates of the previous row when
// `previous` is given.
int generateOutputSubroutine(ParseContext* parse, Select* select, SelectTarget* in,
                             SelectTarget* target, int returnRegister, int previous,
                             KeyInfo* keyInfo, int breakLabel) {
  Vdbe* program = parse->vdbe;
  int address = zorbel3VdbeCurrentAddr(program);
  int next = zorbel3VdbeMakeLabel(program);
  if (previous != 0) {
    // Register `previous` is a flag saying that a row was delivered, and the registers after it
    // hold a copy of that row. With OP_IfNot at address 20, OP_Compare is 21, OP_Jump 22 and
    // OP_Copy 23. The first row jumps from 20 to 23; later rows are compared, going to 23
    // (`compare + 2`) when they differ and to `next` when they are equal.
    int first = zorbel3VdbeAddOp1(program, OP_IfNot, previous);
    int compare =
        zorbel3VdbeAddOp4(program, OP_Compare, in->firstRegister, previous + 1, in->registerCount,
                          reinterpret_cast<const char*>(zorbel3KeyInfoRef(keyInfo)), P4_KEY_INFO);
    zorbel3VdbeAddOp3(program, OP_Jump, compare + 2, next, compare + 2);
    zorbel3VdbeJumpHere(program, first);
    // The third operand counts the registers beyond the first, hence the minus one: three columns
    // pass 2. The copy comes before the OFFSET test, so rows skipped by OFFSET still suppress
    // their duplicates.
    zorbel3VdbeAddOp3(program, OP_Copy, in->firstRegister, previous + 1, in->registerCount - 1);
    zorbel3VdbeAddOp2(program, OP_Integer, 1, previous);
  }
  if (parse->db->oomRaised) return 0;
  // Rows skipped by OFFSET go to `next`, past the LIMIT countdown, so they do not use up the
  // limit.
  codeOffset(program, select->offsetRegister, next);
  switch (target->kind) {
    case SelectDest::kEphemeralTable:
    case SelectDest::kTable: {
      int record = zorbel3GetTempReg(parse);
      int rowid = zorbel3GetTempReg(parse);
      zorbel3VdbeAddOp3(program, OP_MakeRecord, in->firstRegister, in->registerCount, record);
      zorbel3VdbeAddOp2(program, OP_NewRowid, target->param, rowid);
      zorbel3VdbeAddOp3(program, OP_Insert, target->param, record, rowid);
      zorbel3VdbeChangeP5(program, 0x08);
      zorbel3ReleaseTempReg(parse, rowid);
      zorbel3ReleaseTempReg(parse, record);
      break;
    }
    case SelectDest::kSet: {
      int record = zorbel3GetTempReg(parse);
      zorbel3VdbeAddOp4(program, OP_MakeRecord, in->firstRegister, in->registerCount, record,
                        target->affinity, in->registerCount);
      // Building the record applies the affinity to the source registers, so values cached for
      // them can no longer be relied on.
      zorbel3ExprCacheRemove(parse, in->firstRegister, in->registerCount);
      zorbel3VdbeAddOp4Int(program, OP_IdxInsert, target->param, record, in->firstRegister,
                           in->registerCount);
      zorbel3ReleaseTempReg(parse, record);
      break;
    }
    case SelectDest::kMem:
      zorbel3ExprCodeMove(parse, in->firstRegister, target->param, in->registerCount);
      break;
    case SelectDest::kCoroutine:
      // The registers are allocated when the first of the two subroutines is generated and reused
      // by the second, so the consumer of the co-routine finds rows from either side in the same
      // place.
      if (target->firstRegister == 0) {
        target->firstRegister = zorbel3GetTempRange(parse, in->registerCount);
        target->registerCount = in->registerCount;
      }
      zorbel3ExprCodeMove(parse, in->firstRegister, target->firstRegister, in->registerCount);
      zorbel3VdbeAddOp1(program, OP_Yield, target->param);
      break;
    default:
      zorbel3VdbeAddOp2(program, OP_ResultRow, in->firstRegister, in->registerCount);
      zorbel3ExprCacheRemove(parse, in->firstRegister, in->registerCount);
      break;
  }
  if (select->limitRegister != 0) {
    // Both subroutines count down the same register, so the limit holds for the merged output. At
    // zero, control goes to `breakLabel`, the end of the merge, instead of returning to the
    // caller.
    zorbel3VdbeAddOp2(program, OP_DecrJumpZero, select->limitRegister, breakLabel);
  }
  zorbel3VdbeResolveLabel(program, next);
  zorbel3VdbeAddOp1(program, OP_Return, returnRegister);
  return address;
}

// A compound with ORDER BY: both sides run as co-routines delivering rows
// in ORDER BY order, and the merge outputs them in order, applying the
// operator on equal rows.
int multiSelectOrderBy(ParseContext* parse, Select* select, SelectTarget* target) {
  zorbel3* db = parse->db;
  Vdbe* program = parse->vdbe;
  int endLabel = zorbel3VdbeMakeLabel(program);
  int compareLabel = zorbel3VdbeMakeLabel(program);
  int op = select->op;
  Select* prior = select->prior;
  ExprList* orderBy = select->orderBy;
  int orderCount = orderBy->count;
  if (op != TK_ALL) {
    // Every result column takes part in the comparison, or duplicates could
    // stay apart.
    for (int i = 1; !db->oomRaised && i <= select->resultList->count; i++) {
      int j = 0;
      while (j < orderCount && orderBy->items[j].u.x.orderByColumn != i) j++;
      if (j == orderCount) {
        Expr* number = zorbel3Expr(db, TK_INTEGER_LITERAL, nullptr);
        if (number == nullptr) return 1;
        number->flags |= kExprIntValue;
        number->u.intValue = i;
        orderBy = zorbel3ExprListAppend(db, orderBy, number);
        select->orderBy = orderBy;
        if (orderBy == nullptr) return 1;
        orderBy->items[orderCount++].u.x.orderByColumn = static_cast<uint16_t>(i);
      }
    }
  }
  auto* permutation = static_cast<int*>(
      zorbel3DbMallocRawNN(db, sizeof(int) * static_cast<uint64_t>(orderCount + 1)));
  KeyInfo* mergeKey = nullptr;
  if (permutation != nullptr) {
    // Slot 0 holds the number of terms and the rest hold zero-based column indexes, so ORDER BY 2,
    // 1 gives {2, 1, 0}. The merge comparison uses it to read row registers, which are in result
    // order, in ORDER BY order.
    permutation[0] = orderCount;
    for (int i = 1; i <= orderCount; i++) {
      permutation[i] = orderBy->items[i - 1].u.x.orderByColumn - 1;
    }
    // This must run before the two sides are unlinked below, since the collation lookup walks over
    // all members.
    mergeKey = multiSelectOrderByKeyInfo(parse, select, 1);
  }
  orderBy = select->orderBy;
  prior->orderBy = zorbel3ExprListDup(db, orderBy, 0);

  int previous = 0;
  KeyInfo* duplicateKey = nullptr;
  if (op != TK_ALL) {
    int count = select->resultList->count;
    // One flag register followed by one register per column. The flag starts at 0, meaning no row
    // was delivered yet.
    previous = zorbel3NewRegisters(parse, count + 1);
    zorbel3VdbeAddOp2(program, OP_Integer, 0, previous);
    duplicateKey = zorbel3KeyInfoAlloc(db, count, 1);
    if (duplicateKey != nullptr) {
      for (int i = 0; i < count; i++) {
        // Also built while the members are linked. The sort order is left at 0 because this key
        // only decides whether two rows are equal.
        duplicateKey->collations[i] = multiSelectCollSeq(parse, select, i);
        duplicateKey->sortOrders[i] = 0;
      }
    }
  }

  // Both links are cut so that each side compiles as a query of its own. They are restored at the
  // end of the function.
  select->prior = nullptr;
  prior->next = nullptr;
  zorbel::ignoreResult(zorbel3ResolveOrderGroupBy(parse, select, select->orderBy, "ORDER"));
  // A left side that is itself a compound is not resolved here, only a single SELECT is.
  if (prior->prior == nullptr) {
    zorbel::ignoreResult(zorbel3ResolveOrderGroupBy(parse, prior, prior->orderBy, "ORDER"));
  }

  // Must come before the limit expressions are deleted below. From then on the limit exists only
  // in registers.
  computeLimitRegisters(parse, select, endLabel);
  int limitA = 0;
  int limitB = 0;
  if (select->limitRegister != 0 && op == TK_ALL) {
    // Neither side needs more than LIMIT+OFFSET rows.
    limitA = zorbel3NewRegister(parse);
    limitB = zorbel3NewRegister(parse);
    // The register after the offset register holds LIMIT plus OFFSET. With LIMIT 10 OFFSET 5 each
    // side may deliver 15 rows, since all the rows wanted could come from one side. The other
    // operators get no such bound, because they drop rows during the merge and cannot tell in
    // advance how many each side must supply.
    zorbel3VdbeAddOp2(
        program, OP_Copy,
        select->offsetRegister != 0 ? select->offsetRegister + 1 : select->limitRegister, limitA);
    zorbel3VdbeAddOp2(program, OP_Copy, limitA, limitB);
  }
  zorbel3ExprDelete(db, select->limit);
  select->limit = nullptr;
  zorbel3ExprDelete(db, select->offset);
  select->offset = nullptr;

  int addressA = zorbel3NewRegister(parse);
  int addressB = zorbel3NewRegister(parse);
  int outputA = zorbel3NewRegister(parse);
  int outputB = zorbel3NewRegister(parse);
  SelectTarget destA;
  SelectTarget destB;
  zorbel3SelectDestInit(&destA, SelectDest::kCoroutine, addressA);
  zorbel3SelectDestInit(&destB, SelectDest::kCoroutine, addressB);

  // The co-routine body starts right after the OP_InitCoroutine about to be added: if that lands
  // at 50, the body starts at 51. Once the body is done, its jump is patched to lead past it, so
  // the body runs only when yielded to.
  int selectA = zorbel3VdbeCurrentAddr(program) + 1;
  int init = zorbel3VdbeAddOp3(program, OP_InitCoroutine, addressA, 0, selectA);
  prior->limitRegister = limitA;
  int firstNumber = parse->selectCounter;
  zorbel::ignoreResult(zorbel3Select(parse, prior, &destA));
  zorbel3VdbeAddOp1(program, OP_EndCoroutine, addressA);
  zorbel3VdbeJumpHere(program, init);

  int selectB = zorbel3VdbeCurrentAddr(program) + 1;
  init = zorbel3VdbeAddOp3(program, OP_InitCoroutine, addressB, 0, selectB);
  // While the right side compiles, it must see its own bound and no OFFSET. The real registers are
  // put back afterwards because the output subroutines apply them to the merged rows.
  int savedLimit = select->limitRegister;
  int savedOffset = select->offsetRegister;
  select->limitRegister = limitB;
  select->offsetRegister = 0;
  int secondNumber = parse->selectCounter;
  zorbel::ignoreResult(zorbel3Select(parse, select, &destB));
  select->limitRegister = savedLimit;
  select->offsetRegister = savedOffset;
  zorbel3VdbeAddOp1(program, OP_EndCoroutine, addressB);

  // The subroutines can be generated only now, as compiling the two sides is what fills in the
  // result registers of `destA` and `destB`.
  int outputAddressA = generateOutputSubroutine(parse, select, &destA, target, outputA, previous,
                                                duplicateKey, endLabel);
  int outputAddressB = 0;
  // EXCEPT and INTERSECT deliver rows from the left side only, so they need no subroutine for the
  // right one.
  if (op == TK_ALL || op == TK_UNION) {
    outputAddressB = generateOutputSubroutine(parse, select, &destB, target, outputB, previous,
                                              duplicateKey, endLabel);
  }
  zorbel3KeyInfoUnref(duplicateKey);

  int endOfA;
  int endOfANoB;
  // The left side has run out. EXCEPT and INTERSECT are then finished, while the other operators
  // deliver what remains of the right side. `endOfA` first outputs the right row already fetched;
  // `endOfANoB` is for a left side that was empty from the start, when no right row has been
  // fetched yet, and so enters at the yield.
  if (op == TK_EXCEPT || op == TK_INTERSECT) {
    endOfA = endOfANoB = endLabel;
  } else {
    endOfA = zorbel3VdbeAddOp2(program, OP_Gosub, outputB, outputAddressB);
    endOfANoB = zorbel3VdbeAddOp2(program, OP_Yield, addressB, endLabel);
    zorbel3VdbeAddOp2(program, OP_Goto, 0, endOfA);
    select->estimatedRows = zorbel3LogEstAdd(select->estimatedRows, prior->estimatedRows);
  }
  int endOfB;
  // The right side has run out. INTERSECT can find no more matches and ends; for the other
  // operators the current left row and all those after it are output.
  if (op == TK_INTERSECT) {
    endOfB = endOfA;
    if (select->estimatedRows > prior->estimatedRows) select->estimatedRows = prior->estimatedRows;
  } else {
    endOfB = zorbel3VdbeAddOp2(program, OP_Gosub, outputA, outputAddressA);
    zorbel3VdbeAddOp2(program, OP_Yield, addressA, endLabel);
    zorbel3VdbeAddOp2(program, OP_Goto, 0, endOfB);
  }
  // The left row is the smaller one: output it, fetch the next left row and compare again.
  int aLessB = zorbel3VdbeAddOp2(program, OP_Gosub, outputA, outputAddressA);
  zorbel3VdbeAddOp2(program, OP_Yield, addressA, endOfA);
  zorbel3VdbeAddOp2(program, OP_Goto, 0, compareLabel);
  int aEqualB;
  if (op == TK_ALL) {
    aEqualB = aLessB;
  } else if (op == TK_INTERSECT) {
    aEqualB = aLessB;
    // For INTERSECT a smaller left row has no match and must not be output. If the OP_Gosub above
    // is at 80, equal rows enter at 80 and are output, while smaller ones enter at 81, the yield.
    aLessB++;
  } else {
    // For UNION and EXCEPT an equal left row is dropped and only the left side advances. The right
    // row stays current, so further equal left rows are dropped as well. UNION outputs that right
    // row later; EXCEPT does not.
    aEqualB = zorbel3VdbeAddOp2(program, OP_Yield, addressA, endOfA);
    zorbel3VdbeAddOp2(program, OP_Goto, 0, compareLabel);
  }
  int aGreaterB = zorbel3VdbeCurrentAddr(program);
  // The right row is the smaller one. UNION ALL and UNION output it, the other two just step over
  // it.
  if (op == TK_ALL || op == TK_UNION) zorbel3VdbeAddOp2(program, OP_Gosub, outputB, outputAddressB);
  zorbel3VdbeAddOp2(program, OP_Yield, addressB, endOfB);
  zorbel3VdbeAddOp2(program, OP_Goto, 0, compareLabel);

  // The right co-routine's initial jump is aimed here, past its body, the output subroutines and
  // the handlers above. The first row of each side is fetched and the merge loop starts.
  zorbel3VdbeJumpHere(program, init);
  zorbel3VdbeAddOp2(program, OP_Yield, addressA, endOfANoB);
  zorbel3VdbeAddOp2(program, OP_Yield, addressB, endOfB);
  zorbel3VdbeResolveLabel(program, compareLabel);
  zorbel3VdbeAddOp4(program, OP_Permutation, 0, 0, 0, reinterpret_cast<const char*>(permutation),
                    P4_INT_ARRAY);
  zorbel3VdbeAddOp4(program, OP_Compare, destA.firstRegister, destB.firstRegister, orderCount,
                    reinterpret_cast<const char*>(mergeKey), P4_KEY_INFO);
  zorbel3VdbeChangeP5(program, 0x01);
  // The three targets are for left less than, equal to and greater than right, in that order.
  zorbel3VdbeAddOp3(program, OP_Jump, aLessB, aEqualB, aGreaterB);
  zorbel3VdbeResolveLabel(program, endLabel);

  if (target->kind == SelectDest::kOutput) firstMemberColumnNames(parse, prior);
  // Compiling the right side may have given it a `prior` of its own. That one is deleted before
  // the original link is restored, or it would be lost.
  if (select->prior != nullptr) zorbel3SelectDelete(db, select->prior);
  select->prior = prior;
  prior->next = select;
  explainComposite(parse, op, firstNumber, secondNumber, false);
  // The results of the inner compilations were ignored above, so the error count decides.
  return parse->errorCount != 0 ? 1 : 0;
}

// A recursive common table expression: the setup part fills a queue; each
// row taken from the queue is output and fed, as the only row of the
// recursive reference, to the recursive member, whose rows join the queue.
void generateWithRecursiveQuery(ParseContext* parse, Select* select, SelectTarget* target) {
  zorbel3* db = parse->db;
  Vdbe* program = parse->vdbe;
  SrcList* from = select->from;
  int columnCount = select->resultList->count;
  Select* setup = select->prior;
  if (queryAuthCheck(parse, kAuthRecursive, nullptr, nullptr, nullptr) != 0) return;
  int breakLabel = zorbel3VdbeMakeLabel(program);
  select->estimatedRows = 320;
  // LIMIT and OFFSET apply to the rows output, not to those put in the queue. The registers are
  // kept in locals and cleared in `select`, so that compiling the recursive member does not apply
  // them as well.
  computeLimitRegisters(parse, select, breakLabel);
  Expr* limit = select->limit;
  Expr* offset = select->offset;
  int limitRegister = select->limitRegister;
  int offsetRegister = select->offsetRegister;
  select->limit = nullptr;
  select->offset = nullptr;
  select->limitRegister = 0;
  select->offsetRegister = 0;
  ExprList* orderBy = select->orderBy;
  int current = 0;
  for (int i = 0; i < from->count; i++) {
    if (from->items[i].flags.isRecursive) {
      current = from->items[i].cursor;
      break;
    }
  }
  // The distinct index must be the cursor right after the queue.
  int queue = zorbel3NewCursor(parse);
  int distinctCursor = 0;
  SelectDest kind;
  if (select->op == TK_UNION) {
    // UNION must not queue a row twice and so uses the kinds with a distinct index; UNION ALL uses
    // the plain ones. An ORDER BY selects a sorted queue instead of a first-in, first-out one.
    kind = orderBy != nullptr ? SelectDest::kDistQueue : SelectDest::kDistFifo;
    distinctCursor = zorbel3NewCursor(parse);
  } else {
    kind = orderBy != nullptr ? SelectDest::kQueue : SelectDest::kFifo;
  }
  SelectTarget destQueue;
  zorbel3SelectDestInit(&destQueue, kind, queue);
  int currentRegister = zorbel3NewRegister(parse);
  // The recursive reference reads from a pseudo table whose single row is whatever record sits in
  // `currentRegister`.
  zorbel3VdbeAddOp3(program, OP_OpenPseudo, current, currentRegister, columnCount);
  if (orderBy != nullptr) {
    KeyInfo* keyInfo = multiSelectOrderByKeyInfo(parse, select, 1);
    // A sorted queue has two columns more than the ORDER BY has terms, and the last one holds the
    // row itself. With two terms there are four columns, and the row is read back from index 3.
    zorbel3VdbeAddOp4(program, OP_OpenEphemeral, queue, orderBy->count + 2, 0,
                      reinterpret_cast<const char*>(keyInfo), P4_KEY_INFO);
    destQueue.orderBy = select->orderBy;
  } else {
    zorbel3VdbeAddOp2(program, OP_OpenEphemeral, queue, columnCount);
  }
  orderBy = select->orderBy;
  if (distinctCursor != 0) {
    // The column count is 0 for now. The address is recorded so that the end of multiSelect can
    // fill in the count and the key information.
    select->ephemeralOpen[0] = zorbel3VdbeAddOp2(program, OP_OpenEphemeral, distinctCursor, 0);
    select->flags |= kSelectUsesEphemeral;
  }
  // The queue now does the sorting, so neither member may compile with the ORDER BY. The list is
  // put back at the end.
  select->orderBy = nullptr;
  setup->next = nullptr;
  int rc = zorbel3Select(parse, setup, &destQueue);
  setup->next = select;
  if (rc == 0) {
    // Top of the loop: an empty queue ends the recursion.
    int top = zorbel3VdbeAddOp2(program, OP_Rewind, queue, breakLabel);
    zorbel3VdbeAddOp1(program, OP_NullRow, current);
    if (orderBy != nullptr) {
      zorbel3VdbeAddOp3(program, OP_Column, queue, orderBy->count + 1, currentRegister);
    } else {
      zorbel3VdbeAddOp2(program, OP_RowData, queue, currentRegister);
    }
    // The row is removed before the recursive member runs, so the next pass finds a different
    // first row.
    zorbel3VdbeAddOp1(program, OP_Delete, queue);
    int continueLabel = zorbel3VdbeMakeLabel(program);
    codeOffset(program, offsetRegister, continueLabel);
    selectInnerLoop(parse, select, select->resultList, current, nullptr, nullptr, target,
                    continueLabel, breakLabel);
    if (limitRegister != 0) zorbel3VdbeAddOp2(program, OP_DecrJumpZero, limitRegister, breakLabel);
    // The label stands before the recursive member, so a row skipped by OFFSET is not output but
    // still produces its successors.
    zorbel3VdbeResolveLabel(program, continueLabel);
    if ((select->flags & kSelectAggregate) != 0) {
      zorbel3ErrorMsg(parse, "recursive aggregate queries not supported");
    } else {
      select->prior = nullptr;
      zorbel::ignoreResult(zorbel3Select(parse, select, &destQueue));
      select->prior = setup;
    }
    zorbel3VdbeAddOp2(program, OP_Goto, 0, top);
    zorbel3VdbeResolveLabel(program, breakLabel);
  }
  // An ORDER BY that compiling left on `select` is released before the original is put back.
  zorbel3ExprListDelete(db, select->orderBy);
  select->orderBy = orderBy;
  select->limit = limit;
  select->offset = offset;
}

}  // namespace

const char* zorbel3SelectOpName(int op) {
  switch (op) {
    case TK_ALL:
      return "UNION ALL";
    case TK_INTERSECT:
      return "INTERSECT";
    case TK_EXCEPT:
      return "EXCEPT";
    case TK_UNION:
      return "UNION";
    default:
      return "SELECT";
  }
}

// Handles one operator, the one joining `select` (the right member) to `select->prior`, which must
// not be null. The left part goes through zorbel3Select and may itself be a compound. Work is done
// on `dest`, a copy of the target; only the register fields are handed back at the end, so the
// caller's kind and parameter stay as they were.
int multiSelect(ParseContext* parse, Select* select, SelectTarget* target) {
  zorbel3* db = parse->db;
  Vdbe* program = parse->vdbe;
  Select* prior = select->prior;
  SelectTarget dest = *target;
  Select* toDelete = nullptr;
  int rc = 0;
  int firstNumber = 0;
  int secondNumber = 0;
  if (prior->orderBy != nullptr) {
    zorbel3ErrorMsg(parse, "ORDER BY clause should come after %s not before",
                    zorbel3SelectOpName(select->op));
    return 1;
  }
  if (prior->limit != nullptr) {
    zorbel3ErrorMsg(parse, "LIMIT clause should come after %s not before",
                    zorbel3SelectOpName(select->op));
    return 1;
  }
  if (dest.kind == SelectDest::kEphemeralTable) {
    // The table is opened once here and the copy switched to kTable, so the members just insert.
    // The ORDER BY path passes on the unchanged target, which is fine because its output
    // subroutine treats both kinds alike.
    zorbel3VdbeAddOp2(program, OP_OpenEphemeral, dest.param, select->resultList->count);
    dest.kind = SelectDest::kTable;
  }
  if ((select->flags & kSelectMultiValue) != 0) {
    rc = multiSelectValues(parse, select, &dest);
    target->firstRegister = dest.firstRegister;
    target->registerCount = dest.registerCount;
    return rc;
  }
  if ((select->flags & kSelectRecursive) != 0) {
    generateWithRecursiveQuery(parse, select, &dest);
  } else if (select->orderBy != nullptr) {
    return multiSelectOrderBy(parse, select, target);
  } else {
    switch (select->op) {
      case TK_ALL: {
        int skip = 0;
        // The left side runs first and counts down the same limit and offset as the whole
        // compound.
        prior->limitRegister = select->limitRegister;
        prior->offsetRegister = select->offsetRegister;
        prior->limit = select->limit;
        prior->offset = select->offset;
        firstNumber = parse->selectCounter;
        rc = zorbel3Select(parse, prior, &dest);
        // The expressions now belong to `prior`; leaving them here too would have them owned
        // twice.
        select->limit = nullptr;
        select->offset = nullptr;
        if (rc != 0) break;
        select->prior = nullptr;
        select->limitRegister = prior->limitRegister;
        select->offsetRegister = prior->offsetRegister;
        if (select->limitRegister != 0) {
          // When the left side has used up the limit, the right side is jumped over at run time.
          skip = zorbel3VdbeAddOp1(program, OP_IfNot, select->limitRegister);
          if (select->offsetRegister != 0) {
            // The left side may have consumed part of the limit and offset, so their sum is
            // computed again for the right side.
            zorbel3VdbeAddOp3(program, OP_OffsetLimit, select->limitRegister,
                              select->offsetRegister + 1, select->offsetRegister);
          }
        }
        secondNumber = parse->selectCounter;
        rc = zorbel3Select(parse, select, &dest);
        toDelete = select->prior;
        select->prior = prior;
        select->estimatedRows = zorbel3LogEstAdd(select->estimatedRows, prior->estimatedRows);
        int n = 0;
        // With a constant LIMIT the estimate is capped: LIMIT 10 means no more than 10 rows
        // however large the members are.
        if (prior->limit != nullptr && zorbel3ExprIsInteger(prior->limit, &n) && n > 0 &&
            select->estimatedRows > zorbel3LogEst(static_cast<uint64_t>(n))) {
          select->estimatedRows = zorbel3LogEst(static_cast<uint64_t>(n));
        }
        if (skip != 0) zorbel3VdbeJumpHere(program, skip);
        break;
      }
      case TK_EXCEPT:
      case TK_UNION: {
        int unionCursor;
        if (dest.kind == SelectDest::kUnion) {
          // The table of a UNION further right is reused.
          unionCursor = dest.param;
        } else {
          unionCursor = zorbel3NewCursor(parse);
          // Opened with 0 columns and no key; both are patched in at the end by the rightmost
          // member, which is why that member gets the flag.
          select->ephemeralOpen[0] = zorbel3VdbeAddOp2(program, OP_OpenEphemeral, unionCursor, 0);
          rightmostOf(select)->flags |= kSelectUsesEphemeral;
        }
        SelectTarget unionDest;
        zorbel3SelectDestInit(&unionDest, SelectDest::kUnion, unionCursor);
        firstNumber = parse->selectCounter;
        rc = zorbel3Select(parse, prior, &unionDest);
        if (rc != 0) break;
        select->prior = nullptr;
        // LIMIT and OFFSET belong to the finished result, so they are set aside while the right
        // member compiles.
        Expr* limit = select->limit;
        Expr* offset = select->offset;
        select->limit = nullptr;
        select->offset = nullptr;
        // The left rows are already in the index. UNION adds the right rows, EXCEPT takes them
        // out.
        unionDest.kind = select->op == TK_EXCEPT ? SelectDest::kExcept : SelectDest::kUnion;
        secondNumber = parse->selectCounter;
        rc = zorbel3Select(parse, select, &unionDest);
        // Flattening may have given the member an ORDER BY again.
        zorbel3ExprListDelete(db, select->orderBy);
        toDelete = select->prior;
        select->prior = prior;
        select->orderBy = nullptr;
        if (select->op == TK_UNION) {
          select->estimatedRows = zorbel3LogEstAdd(select->estimatedRows, prior->estimatedRows);
        }
        zorbel3ExprDelete(db, select->limit);
        select->limit = limit;
        select->offset = offset;
        // Cleared so that computeLimitRegisters starts afresh for the loop that reads the index.
        select->limitRegister = 0;
        select->offsetRegister = 0;
        // In `a UNION b UNION c` the inner call for a and b just leaves its rows in the shared
        // index; only the call that opened the index reads it out and closes it.
        if (dest.kind != SelectDest::kUnion) {
          if (dest.kind == SelectDest::kOutput) firstMemberColumnNames(parse, select);
          int breakLabel = zorbel3VdbeMakeLabel(program);
          int continueLabel = zorbel3VdbeMakeLabel(program);
          computeLimitRegisters(parse, select, breakLabel);
          zorbel3VdbeAddOp2(program, OP_Rewind, unionCursor, breakLabel);
          int start = zorbel3VdbeCurrentAddr(program);
          selectInnerLoop(parse, select, select->resultList, unionCursor, nullptr, nullptr, &dest,
                          continueLabel, breakLabel);
          zorbel3VdbeResolveLabel(program, continueLabel);
          zorbel3VdbeAddOp2(program, OP_Next, unionCursor, start);
          zorbel3VdbeResolveLabel(program, breakLabel);
          zorbel3VdbeAddOp2(program, OP_Close, unionCursor, 0);
        }
        break;
      }
      default: {  // INTERSECT
        int left = zorbel3NewCursor(parse);
        int right = zorbel3NewCursor(parse);
        select->ephemeralOpen[0] = zorbel3VdbeAddOp2(program, OP_OpenEphemeral, left, 0);
        rightmostOf(select)->flags |= kSelectUsesEphemeral;
        SelectTarget intersectDest;
        zorbel3SelectDestInit(&intersectDest, SelectDest::kUnion, left);
        firstNumber = parse->selectCounter;
        rc = zorbel3Select(parse, prior, &intersectDest);
        if (rc != 0) break;
        // The second slot of `ephemeralOpen` is used only here, for the index of the right rows.
        select->ephemeralOpen[1] = zorbel3VdbeAddOp2(program, OP_OpenEphemeral, right, 0);
        select->prior = nullptr;
        Expr* limit = select->limit;
        Expr* offset = select->offset;
        select->limit = nullptr;
        select->offset = nullptr;
        intersectDest.param = right;
        secondNumber = parse->selectCounter;
        rc = zorbel3Select(parse, select, &intersectDest);
        toDelete = select->prior;
        select->prior = prior;
        // An intersection cannot have more rows than its smaller side.
        if (select->estimatedRows > prior->estimatedRows)
          select->estimatedRows = prior->estimatedRows;
        zorbel3ExprDelete(db, select->limit);
        select->limit = limit;
        select->offset = offset;
        if (dest.kind == SelectDest::kOutput) firstMemberColumnNames(parse, select);
        int breakLabel = zorbel3VdbeMakeLabel(program);
        int continueLabel = zorbel3VdbeMakeLabel(program);
        computeLimitRegisters(parse, select, breakLabel);
        zorbel3VdbeAddOp2(program, OP_Rewind, left, breakLabel);
        int record = zorbel3GetTempReg(parse);
        // The loop walks the left index and looks up each whole record in the right one; a row not
        // found there goes straight to the next. OP_Next must return to this instruction, so that
        // the record is loaded again for each row.
        int start = zorbel3VdbeAddOp2(program, OP_RowData, left, record);
        zorbel3VdbeAddOp4Int(program, OP_NotFound, right, continueLabel, record, 0);
        zorbel3ReleaseTempReg(parse, record);
        selectInnerLoop(parse, select, select->resultList, left, nullptr, nullptr, &dest,
                        continueLabel, breakLabel);
        zorbel3VdbeResolveLabel(program, continueLabel);
        zorbel3VdbeAddOp2(program, OP_Next, left, start);
        zorbel3VdbeResolveLabel(program, breakLabel);
        zorbel3VdbeAddOp2(program, OP_Close, right, 0);
        zorbel3VdbeAddOp2(program, OP_Close, left, 0);
        break;
      }
    }
    explainComposite(parse, select->op, firstNumber, secondNumber, select->op != TK_ALL);
  }

  // The rightmost member attaches key information to the temporary indexes
  // of the whole compound: per column the collation of the leftmost member
  // that has one.
  if (rc == 0 && (select->flags & kSelectUsesEphemeral) != 0) {
    int count = select->resultList->count;
    KeyInfo* keyInfo = zorbel3KeyInfoAlloc(db, count, 1);
    if (keyInfo == nullptr) {
      zorbel3SelectDelete(db, toDelete);
      return 1;
    }
    for (int i = 0; i < count; i++) {
      CollSeq* collation = multiSelectCollSeq(parse, select, i);
      keyInfo->collations[i] = collation != nullptr ? collation : db->defaultColl;
    }
    for (Select* member = select; member != nullptr; member = member->prior) {
      for (int i = 0; i < 2; i++) {
        int address = member->ephemeralOpen[i];
        // A negative address marks an unused slot, and the second slot is filled only after the
        // first, so the search can stop here.
        if (address < 0) break;
        zorbel3VdbeChangeP2(program, address, count);
        zorbel3VdbeChangeP4(program, address,
                            reinterpret_cast<const char*>(zorbel3KeyInfoRef(keyInfo)), P4_KEY_INFO);
        // Marks the slot as done, so the instruction is not patched again.
        member->ephemeralOpen[i] = -1;
      }
    }
    zorbel3KeyInfoUnref(keyInfo);
  }
  // Co-routine registers may have been allocated on the copy during compilation, and the caller
  // needs to know where they are.
  target->firstRegister = dest.firstRegister;
  target->registerCount = dest.registerCount;
  zorbel3SelectDelete(db, toDelete);
  return rc;
}
