// The result loop of a SELECT: computing each candidate row and delivering
// it to its destination (the inner loop), DISTINCT, ORDER BY through the
// external sorter or an ephemeral index (with the partial sort when the WHERE
// loop delivers a prefix of the order, and the LIMIT that keeps the sorter
// small), the sort tail that outputs the sorted rows, and the LIMIT and
// OFFSET counters.
#include "zorbel3/api/connection.h"
#include "zorbel3/query/query_int.h"

namespace {

// Pushes the row in `count` registers from `data` onto the sorter. `original`
// holds the row as computed (the ORDER BY values may be copied from it), or
// 0; `prefixCount` registers in front of `data` are reserved for the key.
void pushOntoSorter(ParseContext* parse, SortContext* sort, Select* select, int data, int original,
                    int count, int prefixCount) {
  // The entry is laid out as ORDER BY terms, then a sequence number when an ephemeral index is
  // used, then the data. With 2 terms, an index and 3 data registers, `fields` is 6: terms at base
  // and base + 1, sequence at base + 2, data from base + 3.
  Vdbe* program = parse->vdbe;
  int withSequence = sort->useSorter ? 0 : 1;
  int terms = sort->orderBy->count;
  int fields = terms + withSequence + count;
  int base;
  int record = zorbel3NewRegister(parse);
  int satisfied = sort->satisfiedCount;
  // When the caller reserved registers in front of `data`, the key is built there and the data
  // stays put; otherwise a new block is allocated and the data is moved into it after the key has
  // been computed.
  if (prefixCount != 0) {
    base = data - terms - withSequence;
  } else {
    base = zorbel3NewRegisters(parse, fields);
  }
  // Rows that OFFSET will skip must still be sorted, so with an OFFSET the bound is the
  // LIMIT+OFFSET counter that computeLimitRegisters keeps in the register after the offset.
  int limit = select->offsetRegister != 0 ? select->offsetRegister + 1 : select->limitRegister;
  // Created here but resolved only at the end of zorbel3GenerateSortTail, so the inner loop must
  // be generated before the tail.
  sort->doneLabel = zorbel3VdbeMakeLabel(program);
  zorbel::ignoreResult(zorbel3ExprCodeExprList(
      parse, sort->orderBy, base, original,
      static_cast<uint8_t>(kCodeListCopy | (original != 0 ? kCodeListRef : 0))));
  if (withSequence != 0) zorbel3VdbeAddOp2(program, OP_Sequence, sort->cursor, base + terms);
  // This must come after the ORDER BY terms are coded, because they may still be copied from the
  // registers that the move empties.
  if (prefixCount == 0 && count > 0) {
    zorbel3ExprCodeMove(parse, data, base + terms + withSequence, count);
  }
  // Leading terms that the WHERE loop already delivers in order are left out of the stored record.
  // With 3 terms, 1 of them satisfied, a sequence and 2 data fields, `fields` is 6 and the record
  // holds 5.
  zorbel3VdbeAddOp3(program, OP_MakeRecord, base + satisfied, fields - satisfied, record);
  if (satisfied > 0) {
    // A partial sort: each group of rows with equal leading terms is sorted
    // and output on its own, when the next group starts.
    int previous = zorbel3NewRegisters(parse, satisfied);
    int keyCount = terms - satisfied + withSequence;
    // The first row has no previous group to compare with or flush, so this test jumps straight to
    // the move that saves its leading terms.
    int first;
    if (withSequence != 0) {
      first = zorbel3VdbeAddOp1(program, OP_IfNot, base + terms);
    } else {
      first = zorbel3VdbeAddOp1(program, OP_SequenceTest, sort->cursor);
    }
    zorbel3VdbeAddOp3(program, OP_Compare, previous, base, satisfied);
    // The sorter was opened before the partial sort was known, for entries with all terms. Its
    // column count and key information are narrowed here to the shorter record: for 3 terms, 1
    // satisfied, a sequence and 2 data fields, p2 becomes 3 + 2 = 5.
    VdbeOp* open = zorbel3VdbeGetOp(program, sort->openAddress);
    if (parse->db->oomRaised) return;
    open->p2 = keyCount + count;
    KeyInfo* keyInfo = open->p4.keyInfo;
    // Only equality of the prefix matters: the OP_Jump below sends "less" and "greater" to the
    // same place, so the sort directions can be cleared.
    for (int i = 0; i < keyInfo->keyFieldCount; i++) keyInfo->sortOrders[i] = 0;
    // The Compare takes over the open's key information (for the prefix);
    // the open gets one for the remaining terms.
    zorbel3VdbeChangeP4(program, -1, reinterpret_cast<const char*>(keyInfo), P4_KEY_INFO);
    // zorbel3KeyInfoFromExprList adds one to its `extra` argument, hence the minus one: the new
    // key information is allocated with the same number of extra fields as the old.
    open->p4.keyInfo =
        zorbel3KeyInfoFromExprList(parse, sort->orderBy, satisfied, keyInfo->extraFieldCount - 1);
    // If the allocation failed, the operand kind is reset so that the instruction does not claim
    // key information it lacks.
    if (open->p4.keyInfo == nullptr) open->p4Kind = P4_NONE;
    int jump = zorbel3VdbeCurrentAddr(program);
    // An equal prefix takes the middle target, patched below to land after the move, so the row
    // simply joins the current group. A different prefix falls through to the flush.
    zorbel3VdbeAddOp3(program, OP_Jump, jump + 1, 0, jump + 1);
    sort->flushLabel = zorbel3VdbeMakeLabel(program);
    sort->returnRegister = zorbel3NewRegister(parse);
    // The subroutine at `flushLabel` is the body of the sort tail; it outputs the finished group
    // and comes back through `returnRegister`. The sorter is then emptied, so that the new group
    // does not mix with rows already delivered.
    zorbel3VdbeAddOp2(program, OP_Gosub, sort->returnRegister, sort->flushLabel);
    zorbel3VdbeAddOp1(program, OP_ResetSorter, sort->cursor);
    // A counter at zero means the groups so far already supplied LIMIT+OFFSET rows. Later groups
    // sort after them and cannot contribute, so the whole scan ends.
    if (limit != 0) zorbel3VdbeAddOp2(program, OP_IfNot, limit, sort->doneLabel);
    // The first row and the first row of each new group both arrive here, and their leading terms
    // become the values that later rows are compared with.
    zorbel3VdbeJumpHere(program, first);
    zorbel3ExprCodeMove(parse, base, previous, satisfied);
    zorbel3VdbeJumpHere(program, jump);
  }
  int insert = sort->useSorter ? OP_SorterInsert : OP_IdxInsert;
  zorbel3VdbeAddOp4Int(program, insert, sort->cursor, record, base + satisfied, fields - satisfied);
  if (limit != 0) {
    // Once LIMIT+OFFSET rows are held, every insert is followed by the
    // removal of the largest one: the sorter never holds more.
    int full = zorbel3VdbeAddOp1(program, OP_IfNotZero, limit);
    zorbel3VdbeAddOp1(program, OP_Last, sort->cursor);
    int sequence = 0;
    // The sequence number of the largest entry has to be read before the Delete removes that
    // entry; afterwards it tells whether the victim was the row just inserted.
    if (sort->orderedInnerLoop != 0) {
      sequence = zorbel3NewRegister(parse);
      zorbel3VdbeAddOp3(program, OP_Column, sort->cursor, terms, sequence);
    }
    zorbel3VdbeAddOp1(program, OP_Delete, sort->cursor);
    if (sort->orderedInnerLoop != 0) {
      // The row just inserted was the largest: the rest of this ordered
      // inner loop is larger still, so the loop's step (the next
      // instruction) is skipped.
      int past = zorbel3VdbeCurrentAddr(program) + 2;
      zorbel3VdbeAddOp3(program, OP_Eq, base + terms, past, sequence);
      zorbel3VdbeChangeP5(program, CMP_NULL_EQ);
    }
    zorbel3VdbeJumpHere(program, full);
  }
}

}  // namespace

// Builds the collations and sort directions for the terms from `start` on, stored from index 0. A
// partial sort passes the number of satisfied terms as `start`. Returns null when the allocation
// fails, which callers must handle.
KeyInfo* zorbel3KeyInfoFromExprList(ParseContext* parse, ExprList* list, int start, int extra) {
  zorbel3* db = parse->db;
  int count = list->count;
  KeyInfo* keyInfo = zorbel3KeyInfoAlloc(db, count - start, extra + 1);
  if (keyInfo == nullptr) return nullptr;
  for (int i = start; i < count; i++) {
    CollSeq* collation = zorbel3ExprCollSeq(parse, list->items[i].expr);
    // A term without a collation of its own compares with the connection's default one, so no slot
    // is left null.
    if (collation == nullptr) collation = db->defaultColl;
    keyInfo->collations[i - start] = collation;
    keyInfo->sortOrders[i - start] = list->items[i].sortOrder;
  }
  return keyInfo;
}

// Emits a row of the query plan only at explain level 2. Ownership of the formatted message passes
// to the instruction through P4_TEXT_OWNED, so it must not be freed here.
void explainTempTable(ParseContext* parse, const char* usage) {
  if (parse->explain != 2) return;
  char* message = zorbel3MPrintf(parse->db, "USE TEMP B-TREE FOR %s", usage);
  zorbel3VdbeAddOp4(parse->vdbe, OP_Explain, parse->selectNumber, 0, 0, message, P4_TEXT_OWNED);
}

// Register 0 stands for "no OFFSET". Otherwise the generated test skips the row while the counter
// is positive, taking one off each time: with OFFSET 2 the first two rows go to `continueLabel`
// and the third passes.
void codeOffset(Vdbe* program, int offsetRegister, int continueLabel) {
  if (offsetRegister > 0) zorbel3VdbeAddOp3(program, OP_IfPos, offsetRegister, continueLabel, 1);
}

// Generates a lookup of the `count` registers from `first` in the index at `cursor`. A row already
// there goes to `skipLabel`; a new one is added, so later duplicates find it. The lookup must come
// before the insert, or each row would match itself.
void codeDistinct(ParseContext* parse, int cursor, int skipLabel, int count, int first) {
  Vdbe* program = parse->vdbe;
  int record = zorbel3GetTempReg(parse);
  zorbel3VdbeAddOp4Int(program, OP_Found, cursor, skipLabel, first, count);
  zorbel3VdbeAddOp3(program, OP_MakeRecord, first, count, record);
  zorbel3VdbeAddOp4Int(program, OP_IdxInsert, cursor, record, first, count);
  zorbel3VdbeChangeP5(program, 0x10);
  zorbel3ReleaseTempReg(parse, record);
}

// Allocates the LIMIT and OFFSET counters and generates the code that fills them, leaving for
// `breakLabel` when the limit is zero. A second call for the same SELECT does nothing, since
// `limitRegister` is already set. An OFFSET is coded only when there is a LIMIT.
void computeLimitRegisters(ParseContext* parse, Select* select, int breakLabel) {
  if (select->limitRegister != 0) return;
  zorbel3ExprCacheClear(parse);
  if (select->limit == nullptr) return;
  Vdbe* program = zorbel3GetVdbe(parse);
  int limit = zorbel3NewRegister(parse);
  select->limitRegister = limit;
  int n = 0;
  // A constant limit is settled now: zero becomes an unconditional jump, and a positive one may
  // lower the row estimate. A negative constant changes neither the flow nor the estimate.
  if (zorbel3ExprIsInteger(select->limit, &n)) {
    zorbel3VdbeAddOp2(program, OP_Integer, n, limit);
    if (n == 0) {
      zorbel3VdbeAddOp2(program, OP_Goto, 0, breakLabel);
    } else if (n > 0 && select->estimatedRows > zorbel3LogEst(static_cast<uint64_t>(n))) {
      select->estimatedRows = zorbel3LogEst(static_cast<uint64_t>(n));
      select->flags |= kSelectFixedLimit;
    }
  } else {
    // The value is known only at run time, so the checks for an integer and for zero become
    // instructions.
    zorbel3ExprCode(parse, select->limit, limit);
    zorbel3VdbeAddOp1(program, OP_MustBeInt, limit);
    zorbel3VdbeAddOp2(program, OP_IfNot, limit, breakLabel);
  }
  if (select->offset != nullptr) {
    int offset = zorbel3NewRegisters(parse, 2);  // the OFFSET and LIMIT+OFFSET
    select->offsetRegister = offset;
    zorbel3ExprCode(parse, select->offset, offset);
    zorbel3VdbeAddOp1(program, OP_MustBeInt, offset);
    // Stores the combined count after the offset, for pushOntoSorter. LIMIT 10 OFFSET 5 leaves 10
    // in `limit`, 5 in `offset` and 15 in `offset + 1`.
    zorbel3VdbeAddOp3(program, OP_OffsetLimit, limit, offset + 1, offset);
  }
}

// Generates the body run for one candidate row: compute the columns, drop duplicates, then either
// hand the row to the sorter or deliver it to `target`. With a sorter, OFFSET and delivery are
// left to zorbel3GenerateSortTail.
void selectInnerLoop(ParseContext* parse, Select* select, ExprList* resultList, int sourceCursor,
                     SortContext* sort, DistinctContext* distinct, SelectTarget* target,
                     int continueLabel, int breakLabel) {
  Vdbe* program = parse->vdbe;
  SelectDest kind = target->kind;
  int param = target->param;
  bool hasDistinct = distinct != nullptr && distinct->mode != kWhereDistinctNoop;
  if (sort != nullptr && sort->orderBy == nullptr) sort = nullptr;
  // OFFSET counts rows of the final result. With DISTINCT the test therefore waits until
  // duplicates are gone, and with a sorter until the rows come out sorted.
  if (sort == nullptr && !hasDistinct) codeOffset(program, select->offsetRegister, continueLabel);

  int resultCount = resultList->count;
  int prefixCount = 0;
  // The key registers are reserved directly in front of the result, so pushOntoSorter can build
  // its entry in place. With 20 registers in use, 2 terms and an ephemeral index, 21 to 23 are the
  // prefix and the result starts at 24; the base is then 24 - 2 - 1 = 21.
  if (target->firstRegister == 0) {
    if (sort != nullptr) {
      prefixCount = sort->orderBy->count + (sort->useSorter ? 0 : 1);
      parse->builder.memCount += prefixCount;
    }
    target->firstRegister = parse->builder.memCount + 1;
    parse->builder.memCount += resultCount;
  } else if (target->firstRegister + resultCount > parse->builder.memCount) {
    // Possible only when the statement is already in error (INSERT ...
    // SELECT with too many columns); keeps the registers addressable.
    parse->builder.memCount += resultCount;
  }
  target->registerCount = resultCount;
  int result = target->firstRegister;
  int original = result;
  if (sourceCursor >= 0) {
    for (int i = 0; i < resultCount; i++) {
      zorbel3VdbeAddOp3(program, OP_Column, sourceCursor, i, result + i);
    }
  } else if (kind != SelectDest::kExists) {
    uint8_t flags = 0;
    if (kind == SelectDest::kMem || kind == SelectDest::kOutput || kind == SelectDest::kCoroutine) {
      flags = kCodeListCopy;
    }
    // DISTINCT needs every column in the result registers, and a table destination packs them all
    // into one record, so neither may omit columns.
    if (sort != nullptr && !hasDistinct && kind != SelectDest::kEphemeralTable &&
        kind != SelectDest::kTable) {
      // Result columns that are also ORDER BY terms are read back from the
      // sort key instead of being stored twice.
      flags |= kCodeListOmitRef | kCodeListRef;
      // Example: for results a, b ordered by b, the term's `column` is 2, so item 1 is marked with
      // key position 1. Only a is then stored as data, and the sort tail reads b from key column
      // 0. Satisfied terms are not in the stored key, so the loop starts after them.
      for (int i = sort->satisfiedCount; i < sort->orderBy->count; i++) {
        int column = sort->orderBy->items[i].u.x.orderByColumn;
        if (column > 0) {
          resultList->items[column - 1].u.x.orderByColumn =
              static_cast<uint16_t>(i + 1 - sort->satisfiedCount);
        }
      }
      // With columns omitted, the result registers no longer match the column numbers, so the
      // ORDER BY terms must not be copied from them.
      original = 0;
    }
    // The count returned may be smaller than the list, as omitted columns take no register;
    // `target->registerCount` keeps the full number.
    resultCount = zorbel3ExprCodeExprList(parse, resultList, result, 0, flags);
  }

  if (hasDistinct) {
    switch (distinct->mode) {
      case kWhereDistinctOrdered: {
        // Duplicates are adjacent: compare with the previous row.
        int previous = zorbel3NewRegisters(parse, resultCount);
        // No index is needed to find adjacent duplicates, so the instruction that opened it is
        // rewritten in place into an OP_Null on the first of the `previous` registers.
        zorbel::ignoreResult(zorbel3VdbeChangeToNoop(program, distinct->openAddress));
        VdbeOp* op = zorbel3VdbeGetOp(program, distinct->openAddress);
        op->opcode = OP_Null;
        op->p1 = 1;
        op->p2 = previous;
        // One comparison is generated per column, so this is the address of the Copy that follows
        // them. With 3 columns at address 50, a difference in either of the first two jumps to 53;
        // the third, at 52, skips the row if equal and otherwise falls through to 53.
        int jump = zorbel3VdbeCurrentAddr(program) + resultCount;
        for (int i = 0; i < resultCount; i++) {
          CollSeq* collation = zorbel3ExprCollSeq(parse, resultList->items[i].expr);
          if (i < resultCount - 1) {
            zorbel3VdbeAddOp3(program, OP_Ne, result + i, jump, previous + i);
          } else {
            zorbel3VdbeAddOp3(program, OP_Eq, result + i, continueLabel, previous + i);
          }
          zorbel3VdbeChangeP4(program, -1, reinterpret_cast<const char*>(collation), P4_COLLATION);
          // DISTINCT treats two NULLs as the same value, so the comparisons must too.
          zorbel3VdbeChangeP5(program, CMP_NULL_EQ);
        }
        zorbel3VdbeAddOp3(program, OP_Copy, result, previous, resultCount - 1);
        break;
      }
      case kWhereDistinctUnique:
        // The rows are already known to be distinct, so the index is never used and its opening is
        // dropped.
        zorbel::ignoreResult(zorbel3VdbeChangeToNoop(program, distinct->openAddress));
        break;
      default:
        codeDistinct(parse, distinct->cursor, continueLabel, resultCount, result);
        break;
    }
    if (sort == nullptr) codeOffset(program, select->offsetRegister, continueLabel);
  }

  switch (kind) {
    case SelectDest::kUnion: {
      int record = zorbel3GetTempReg(parse);
      zorbel3VdbeAddOp3(program, OP_MakeRecord, result, resultCount, record);
      zorbel3VdbeAddOp4Int(program, OP_IdxInsert, param, record, result, resultCount);
      zorbel3ReleaseTempReg(parse, record);
      break;
    }
    case SelectDest::kExcept:
      zorbel3VdbeAddOp3(program, OP_IdxDelete, param, result, resultCount);
      break;
    case SelectDest::kFifo:
    case SelectDest::kDistFifo:
    case SelectDest::kTable:
    case SelectDest::kEphemeralTable: {
      // Mirrors the register layout above for a record destination: the whole row becomes a single
      // data field with room for the sort key in front. Without a sorter `prefixCount` is 0, so
      // `record` itself holds the row.
      int record = zorbel3GetTempRange(parse, prefixCount + 1);
      zorbel3VdbeAddOp3(program, OP_MakeRecord, result, resultCount, record + prefixCount);
      if (kind == SelectDest::kDistFifo) {
        // Only rows not yet seen (the index at cursor param + 1) are queued.
        int skip = zorbel3VdbeCurrentAddr(program) + 4;
        zorbel3VdbeAddOp4Int(program, OP_Found, param + 1, skip, record, 0);
        zorbel3VdbeAddOp4Int(program, OP_IdxInsert, param + 1, record, result, resultCount);
      }
      if (sort != nullptr) {
        pushOntoSorter(parse, sort, select, record + prefixCount, result, 1, prefixCount);
      } else {
        int rowid = zorbel3GetTempReg(parse);
        zorbel3VdbeAddOp2(program, OP_NewRowid, param, rowid);
        zorbel3VdbeAddOp3(program, OP_Insert, param, record, rowid);
        zorbel3VdbeChangeP5(program, 0x08);
        zorbel3ReleaseTempReg(parse, rowid);
      }
      zorbel3ReleaseTempRange(parse, record, prefixCount + 1);
      break;
    }
    case SelectDest::kSet:
      if (sort != nullptr) {
        pushOntoSorter(parse, sort, select, result, original, resultCount, prefixCount);
      } else {
        int record = zorbel3GetTempReg(parse);
        zorbel3VdbeAddOp4(program, OP_MakeRecord, result, resultCount, record, target->affinity,
                          resultCount);
        // The record was built with an affinity applied to these registers, so they are no longer
        // relied on as cached column values.
        zorbel3ExprCacheRemove(parse, result, resultCount);
        zorbel3VdbeAddOp4Int(program, OP_IdxInsert, param, record, result, resultCount);
        zorbel3ReleaseTempReg(parse, record);
      }
      break;
    case SelectDest::kExists:
      zorbel3VdbeAddOp2(program, OP_Integer, 1, param);
      break;
    case SelectDest::kMem:
      if (sort != nullptr) {
        pushOntoSorter(parse, sort, select, result, original, resultCount, prefixCount);
      }
      break;
    case SelectDest::kCoroutine:
    case SelectDest::kOutput:
      if (sort != nullptr) {
        pushOntoSorter(parse, sort, select, result, original, resultCount, prefixCount);
      } else if (kind == SelectDest::kCoroutine) {
        zorbel3VdbeAddOp1(program, OP_Yield, param);
      } else {
        zorbel3VdbeAddOp2(program, OP_ResultRow, result, resultCount);
        zorbel3ExprCacheRemove(parse, result, resultCount);
      }
      break;
    case SelectDest::kQueue:
    case SelectDest::kDistQueue: {
      ExprList* order = target->orderBy;
      int keyCount = order->count;
      int record = zorbel3GetTempReg(parse);
      // The queue entry holds the sort keys, a sequence number and the packed row. With 2 keys and
      // `key` at 10, the keys are in 10 and 11, the sequence in 12 and the row in 13.
      int key = zorbel3GetTempRange(parse, keyCount + 2);
      int row = key + keyCount + 1;
      int test = 0;
      if (kind == SelectDest::kDistQueue) {
        // The jump target is not known yet; it is patched below to pass over the whole insertion,
        // so a row seen before is not queued again.
        test = zorbel3VdbeAddOp4Int(program, OP_Found, param + 1, 0, result, resultCount);
      }
      zorbel3VdbeAddOp3(program, OP_MakeRecord, result, resultCount, row);
      if (kind == SelectDest::kDistQueue) {
        zorbel3VdbeAddOp2(program, OP_IdxInsert, param + 1, row);
        zorbel3VdbeChangeP5(program, 0x10);
      }
      for (int i = 0; i < keyCount; i++) {
        zorbel3VdbeAddOp2(program, OP_SCopy, result + order->items[i].u.x.orderByColumn - 1,
                          key + i);
      }
      zorbel3VdbeAddOp2(program, OP_Sequence, param, key + keyCount);
      zorbel3VdbeAddOp3(program, OP_MakeRecord, key, keyCount + 2, record);
      zorbel3VdbeAddOp4Int(program, OP_IdxInsert, param, record, key, keyCount + 2);
      if (test != 0) zorbel3VdbeJumpHere(program, test);
      zorbel3ReleaseTempReg(parse, record);
      zorbel3ReleaseTempRange(parse, key, keyCount + 2);
      break;
    }
    case SelectDest::kDiscard:
      break;
  }
  // Counts rows delivered directly. With a sorter nothing has been delivered yet, and the bound in
  // pushOntoSorter limits the rows instead.
  if (sort == nullptr && select->limitRegister != 0) {
    zorbel3VdbeAddOp2(program, OP_DecrJumpZero, select->limitRegister, breakLabel);
  }
}

// Generates the loop that reads the sorted entries back, applies OFFSET and delivers the rows. In
// a partial sort the same code serves as a subroutine, called once for each finished group and
// once more for the last.
void zorbel3GenerateSortTail(ParseContext* parse, Select* select, SortContext* sort,
                             int columnCount, SelectTarget* target) {
  Vdbe* program = parse->vdbe;
  int done = sort->doneLabel;
  int next = zorbel3VdbeMakeLabel(program);
  ExprList* order = sort->orderBy;
  SelectDest kind = target->kind;
  int param = target->param;
  ExprListItem* out = select->resultList->items;
  // After the scan the last group is still in the sorter. It is flushed by this call, and the Goto
  // then keeps control from falling into the subroutine body a second time.
  if (sort->flushLabel != 0) {
    zorbel3VdbeAddOp2(program, OP_Gosub, sort->returnRegister, sort->flushLabel);
    zorbel3VdbeAddOp2(program, OP_Goto, 0, done);
    zorbel3VdbeResolveLabel(program, sort->flushLabel);
  }
  int cursor = sort->cursor;
  int rowid = 0;
  int row;
  // Rows of a table destination are whole records (one data column); the
  // others read every column.
  bool recordData = kind == SelectDest::kTable || kind == SelectDest::kEphemeralTable;
  int dataCount = recordData ? 1 : columnCount;
  if (kind == SelectDest::kOutput || kind == SelectDest::kCoroutine || kind == SelectDest::kMem) {
    row = target->firstRegister;
  } else {
    rowid = zorbel3GetTempReg(parse);
    row = zorbel3GetTempRange(parse, dataCount);
  }
  int keyCount = order->count - sort->satisfiedCount;
  int readCursor;
  int withSequence;
  int loop;
  if (sort->useSorter) {
    int sortOut = zorbel3NewRegister(parse);
    readCursor = zorbel3NewCursor(parse);
    int once = 0;
    // The subroutine may run for many groups, but the pseudo cursor needs opening only once.
    if (sort->flushLabel != 0) once = zorbel3VdbeAddOp0(program, OP_Once);
    zorbel3VdbeAddOp3(program, OP_OpenPseudo, readCursor, sortOut, keyCount + 1 + dataCount);
    if (once != 0) zorbel3VdbeJumpHere(program, once);
    // The loop returns to the instruction after the sort, so each row meets the OFFSET test again;
    // an empty sorter goes straight to `done`.
    loop = 1 + zorbel3VdbeAddOp2(program, OP_SorterSort, cursor, done);
    codeOffset(program, select->offsetRegister, next);
    zorbel3VdbeAddOp3(program, OP_SorterData, cursor, sortOut, readCursor);
    withSequence = 0;
  } else {
    loop = 1 + zorbel3VdbeAddOp2(program, OP_Sort, cursor, done);
    codeOffset(program, select->offsetRegister, next);
    readCursor = cursor;
    withSequence = 1;
  }
  // Data fields follow the key. Ordering results a, b by b through an index gives one key and a
  // sequence, so a is read from column 2, while b, marked with position 1, comes from column 0.
  int column = keyCount + withSequence;
  for (int i = 0; i < dataCount; i++) {
    int read;
    if (!recordData && out[i].u.x.orderByColumn != 0) {
      read = out[i].u.x.orderByColumn - 1;
    } else {
      read = column++;
    }
    zorbel3VdbeAddOp3(program, OP_Column, readCursor, read, row + i);
  }
  switch (kind) {
    case SelectDest::kTable:
    case SelectDest::kEphemeralTable:
      zorbel3VdbeAddOp2(program, OP_NewRowid, param, rowid);
      zorbel3VdbeAddOp3(program, OP_Insert, param, row, rowid);
      zorbel3VdbeChangeP5(program, 0x08);
      break;
    case SelectDest::kSet:
      // `rowid` serves here as the register for the finished record, since an index entry needs no
      // row number.
      zorbel3VdbeAddOp4(program, OP_MakeRecord, row, columnCount, rowid, target->affinity,
                        columnCount);
      zorbel3ExprCacheRemove(parse, row, columnCount);
      zorbel3VdbeAddOp4Int(program, OP_IdxInsert, param, rowid, row, columnCount);
      break;
    case SelectDest::kMem:
      break;
    case SelectDest::kOutput:
      zorbel3VdbeAddOp2(program, OP_ResultRow, target->firstRegister, columnCount);
      zorbel3ExprCacheRemove(parse, target->firstRegister, columnCount);
      break;
    default:
      zorbel3VdbeAddOp1(program, OP_Yield, param);
      break;
  }
  if (rowid != 0) {
    zorbel3ReleaseTempRange(parse, row, dataCount);
    zorbel3ReleaseTempReg(parse, rowid);
  }
  // Rows skipped by OFFSET land here, past the delivery but before the step to the next entry.
  zorbel3VdbeResolveLabel(program, next);
  if (sort->useSorter) {
    zorbel3VdbeAddOp2(program, OP_SorterNext, cursor, loop);
  } else {
    zorbel3VdbeAddOp2(program, OP_Next, cursor, loop);
  }
  // Present only for a partial sort, where it resumes the scan after the Gosub. `done` is resolved
  // after it, so a jump there leaves the sort altogether instead of returning.
  if (sort->returnRegister != 0) zorbel3VdbeAddOp1(program, OP_Return, sort->returnRegister);
  zorbel3VdbeResolveLabel(program, done);
}
