// IN and subqueries as values: the choice of the table an IN tests
// membership in (an existing table or index, an ephemeral table built from
// the right side, or none: comparisons one by one), the IN test itself with
// its NULL rules, and the code of scalar, EXISTS and IN subqueries (run once
// unless correlated).
#include "zorbel3/api/connection.h"
#include "zorbel3/query/query_int.h"

namespace {

// Sets `hasNull` to NULL when the smallest entry of the index `cursor` is
// NULL, i.e. when the set holds a NULL. NULL sorts first, so it is the first
// entry, or the last one when the index's first column is descending.
void setHasNullFlag(Vdbe* program, int cursor, int hasNull, bool descending = false) {
  zorbel3VdbeAddOp2(program, OP_Integer, 0, hasNull);
  int empty = zorbel3VdbeAddOp1(program, descending ? OP_Last : OP_Rewind, cursor);
  zorbel3VdbeAddOp3(program, OP_Column, cursor, 0, hasNull);
  zorbel3VdbeChangeP5(program, FUNC_TYPEOF);
  zorbel3VdbeJumpHere(program, empty);
}

// The subquery of `in` when it can use a table of the catalog directly:
// not correlated, no compound, DISTINCT, aggregate, LIMIT or WHERE, one FROM
// item that is an ordinary table, only column references as results.
Select* candidateForInTable(Expr* in) {
  if ((in->flags & kExprIsSelect) == 0 || (in->flags & kExprCorrelated) != 0) return nullptr;
  Select* select = in->x.select;
  if (select->prior != nullptr) return nullptr;
  if ((select->flags & (kSelectDistinct | kSelectAggregate)) != 0) return nullptr;
  if (select->limit != nullptr || select->where != nullptr) return nullptr;
  SrcList* from = select->from;
  if (from->count != 1 || from->items[0].select != nullptr) return nullptr;
  Table* table = from->items[0].table;
  if (table == nullptr || zorbel3IsVirtual(table) || zorbel3IsView(table) ||
      table->schema == nullptr) {
    return nullptr;
  }
  ExprList* list = select->resultList;
  for (int i = 0; i < list->count; i++) {
    if (list->items[i].expr == nullptr || list->items[i].expr->op != TK_COLUMN_REF) return nullptr;
  }
  return select;
}

// True when the right-hand list of `in` is constant.
bool inRightSideIsConstant(Expr* in) {
  Expr* left = in->left;
  in->left = nullptr;
  bool constant = zorbel3ExprIsConstant(in);
  in->left = left;
  return constant;
}

char tableColumnAffinity(const Table* table, int column) {
  if (column < 0 || column >= table->columnCount) return AFFINITY_INTEGER;
  return table->columns[column].affinity;
}

bool isNumericAffinity(char affinity) { return affinity >= AFFINITY_NUMERIC; }

}  // namespace

char* zorbel3ExprInAffinity(ParseContext* parse, Expr* in) {
  Expr* left = in->left;
  int size = zorbel3ExprVectorSize(left);
  Select* select = (in->flags & kExprIsSelect) != 0 ? in->x.select : nullptr;
  auto* affinity =
      static_cast<char*>(zorbel3DbMallocZero(parse->db, static_cast<uint64_t>(size) + 1));
  if (affinity == nullptr) return nullptr;
  for (int i = 0; i < size; i++) {
    char own = zorbel3ExprAffinity(zorbel3VectorFieldSubexpr(left, i));
    if (select != nullptr) {
      affinity[i] = zorbel3CompareAffinity(select->resultList->items[i].expr, own);
    } else {
      affinity[i] = own;
    }
  }
  return affinity;
}

int zorbel3CodeSubselect(ParseContext* parse, Expr* expr, int hasNullRegister, bool rowidTable) {
  Vdbe* program = zorbel3GetVdbe(parse);
  if (program == nullptr) return 0;
  zorbel3* db = parse->db;
  int result = 0;
  zorbel3ExprCachePush(parse);
  int once = -1;
  if ((expr->flags & kExprCorrelated) == 0) once = zorbel3VdbeAddOp0(program, OP_Once);
  if (parse->explain == 2) {
    char* message = zorbel3MPrintf(db, "EXECUTE %s%s SUBQUERY %d", once >= 0 ? "" : "CORRELATED ",
                                   expr->op == TK_IN ? "LIST" : "SCALAR", parse->selectCounter);
    zorbel3VdbeAddOp4(program, OP_Explain, parse->selectNumber, 0, 0, message, P4_TEXT_OWNED);
  }
  if (expr->op == TK_IN) {
    Expr* left = expr->left;
    int size = zorbel3ExprVectorSize(left);
    expr->table = zorbel3NewCursor(parse);
    int open = zorbel3VdbeAddOp2(program, OP_OpenEphemeral, expr->table, rowidTable ? 0 : size);
    KeyInfo* keyInfo = rowidTable ? nullptr : zorbel3KeyInfoAlloc(db, size, 1);
    if ((expr->flags & kExprIsSelect) != 0) {
      Select* select = expr->x.select;
      ExprList* list = select->resultList;
      if (list->count == size) {
        SelectTarget target;
        zorbel3SelectDestInit(&target, SelectDest::kSet, expr->table);
        char* affinity = zorbel3ExprInAffinity(parse, expr);
        target.affinity = affinity;
        select->limitRegister = 0;
        if (zorbel3Select(parse, select, &target) != 0) {
          zorbel3DbFree(db, affinity);
          zorbel3KeyInfoUnref(keyInfo);
          zorbel3ExprCachePop(parse);
          return 0;
        }
        zorbel3DbFree(db, affinity);
        if (keyInfo != nullptr) {
          for (int i = 0; i < size; i++) {
            keyInfo->collations[i] = zorbel3BinaryCompareCollSeq(
                parse, zorbel3VectorFieldSubexpr(left, i), list->items[i].expr);
          }
        }
      }
    } else if (expr->x.list != nullptr) {
      ExprList* list = expr->x.list;
      char affinity = zorbel3ExprAffinity(left);
      if (affinity == 0) affinity = AFFINITY_BLOB;
      if (keyInfo != nullptr) keyInfo->collations[0] = zorbel3ExprCollSeq(parse, left);
      int r1 = zorbel3GetTempReg(parse);
      int r2 = zorbel3GetTempReg(parse);
      if (rowidTable) zorbel3VdbeAddOp2(program, OP_Null, 0, r2);
      for (int i = 0; i < list->count; i++) {
        Expr* value = list->items[i].expr;
        // A value that is not constant rebuilds the set on every evaluation.
        if (once >= 0 && !zorbel3ExprIsConstant(value)) {
          zorbel::ignoreResult(zorbel3VdbeChangeToNoop(program, once));
          once = -1;
        }
        int rowid = 0;
        if (rowidTable && zorbel3ExprIsInteger(value, &rowid)) {
          zorbel3VdbeAddOp3(program, OP_InsertInt, expr->table, r2, rowid);
        } else {
          int reg = zorbel3ExprCodeTarget(parse, value, r1);
          if (rowidTable) {
            zorbel3VdbeAddOp2(program, OP_MustBeInt, reg, zorbel3VdbeCurrentAddr(program) + 2);
            zorbel3VdbeAddOp3(program, OP_Insert, expr->table, r2, reg);
          } else {
            zorbel3VdbeAddOp4(program, OP_MakeRecord, reg, 1, r2, &affinity, 1);
            zorbel3ExprCacheRemove(parse, reg, 1);
            zorbel3VdbeAddOp4Int(program, OP_IdxInsert, expr->table, r2, reg, 1);
          }
        }
      }
      zorbel3ReleaseTempReg(parse, r1);
      zorbel3ReleaseTempReg(parse, r2);
    }
    if (keyInfo != nullptr) {
      zorbel3VdbeChangeP4(program, open, reinterpret_cast<const char*>(keyInfo), P4_KEY_INFO);
    }
  } else {
    Select* select = expr->x.select;
    int count = expr->op == TK_SELECT ? select->resultList->count : 1;
    SelectTarget target;
    zorbel3SelectDestInit(&target, SelectDest::kMem, zorbel3NewRegisters(parse, count));
    if (expr->op == TK_SELECT) {
      target.firstRegister = target.param;
      target.registerCount = count;
      zorbel3VdbeAddOp3(program, OP_Null, 0, target.param, target.param + count - 1);
    } else {
      target.kind = SelectDest::kExists;
      zorbel3VdbeAddOp2(program, OP_Integer, 0, target.param);
    }
    // Only the first row is ever needed.
    Select* rightmost = select;
    zorbel3ExprDelete(db, rightmost->limit);
    rightmost->limit = zorbel3Expr(db, TK_INTEGER_LITERAL, "1");
    rightmost->limitRegister = 0;
    rightmost->flags &= ~kSelectMultiValue;
    if (zorbel3Select(parse, select, &target) != 0) {
      zorbel3ExprCachePop(parse);
      return 0;
    }
    result = target.param;
  }
  if (hasNullRegister != 0) setHasNullFlag(program, expr->table, hasNullRegister);
  if (once >= 0) zorbel3VdbeJumpHere(program, once);
  zorbel3ExprCachePop(parse);
  return result;
}

int zorbel3FindInIndex(ParseContext* parse, Expr* in, int flags, int* hasNullRegister,
                       int* columnMap) {
  Vdbe* program = zorbel3GetVdbe(parse);
  zorbel3* db = parse->db;
  int type = 0;
  int cursor = zorbel3NewCursor(parse);
  bool mustBeUnique = (flags & kInLoop) != 0;
  if (hasNullRegister != nullptr) *hasNullRegister = 0;
  // A subquery whose results cannot be NULL needs no NULL scan.
  if (hasNullRegister != nullptr && (in->flags & kExprIsSelect) != 0) {
    ExprList* list = in->x.select->resultList;
    int i = 0;
    while (i < list->count && !zorbel3ExprCanBeNull(list->items[i].expr)) i++;
    if (i == list->count) hasNullRegister = nullptr;
  }
  Select* select = nullptr;
  if (parse->errorCount == 0) select = candidateForInTable(in);
  if (select != nullptr) {
    Table* table = select->from->items[0].table;
    ExprList* list = select->resultList;
    int count = list->count;
    int slot = zorbel3SchemaToSlot(db, table->schema);
    queryVerifyAndLock(parse, slot, table->rootPage, table->name);
    if (count == 1 && list->items[0].expr->column < 0) {
      int once = zorbel3VdbeAddOp0(program, OP_Once);
      zorbel3VdbeAddOp4Int(program, OP_OpenRead, cursor, table->rootPage, slot, table->columnCount);
      type = kInIndexRowid;
      zorbel3VdbeJumpHere(program, once);
    } else {
      bool affinityOk = true;
      for (int i = 0; i < count && affinityOk; i++) {
        Expr* member = zorbel3VectorFieldSubexpr(in->left, i);
        char columnAffinity = tableColumnAffinity(table, list->items[i].expr->column);
        char compare = zorbel3CompareAffinity(member, columnAffinity);
        if (compare != AFFINITY_BLOB && compare != AFFINITY_TEXT) {
          affinityOk = isNumericAffinity(columnAffinity);
        }
      }
      for (Index* index = affinityOk ? table->indexes : nullptr; index != nullptr && type == 0;
           index = index->next) {
        if (index->columnCount < count || index->columnCount >= 63) continue;
        // A partial index lacks the rows its condition leaves out.
        if (index->partialWhere != nullptr) continue;
        if (mustBeUnique && (index->keyColumnCount > count ||
                             (index->columnCount > count && index->onError == 0))) {
          continue;
        }
        uint64_t used = 0;
        int i = 0;
        for (; i < count; i++) {
          Expr* member = zorbel3VectorFieldSubexpr(in->left, i);
          Expr* column = list->items[i].expr;
          CollSeq* wanted = zorbel3BinaryCompareCollSeq(parse, member, column);
          int j = 0;
          for (; j < count; j++) {
            if (index->columns[j] != column->column) continue;
            if (wanted != nullptr && index->collations[j] != nullptr &&
                zorbel3_stricmp(wanted->name, index->collations[j]) != 0) {
              continue;
            }
            break;
          }
          if (j == count) break;
          uint64_t bit = uint64_t{1} << j;
          if ((used & bit) != 0) break;
          used |= bit;
          if (columnMap != nullptr) columnMap[i] = j;
        }
        if (i < count || used != (uint64_t{1} << count) - 1) continue;
        int once = zorbel3VdbeAddOp0(program, OP_Once);
        zorbel3VdbeAddOp4(program, OP_Explain, 0, 0, 0,
                          zorbel3MPrintf(db, "USING INDEX %s FOR IN-OPERATOR", index->name),
                          P4_TEXT_OWNED);
        zorbel3VdbeAddOp3(program, OP_OpenRead, cursor, index->rootPage, slot);
        zorbel3VdbeChangeP4(program, -1,
                            reinterpret_cast<const char*>(zorbel3KeyInfoOfIndex(parse, index)),
                            P4_KEY_INFO);
        type = index->sortOrders[0] != 0 ? kInIndexDescending : kInIndexAscending;
        if (hasNullRegister != nullptr) {
          *hasNullRegister = zorbel3NewRegister(parse);
          if (count == 1) {
            setHasNullFlag(program, cursor, *hasNullRegister, index->sortOrders[0] != 0);
          }
        }
        zorbel3VdbeJumpHere(program, once);
      }
    }
  }
  if (type == 0 && (flags & kInNoTableOk) != 0 && (in->flags & kExprIsSelect) == 0 &&
      (!inRightSideIsConstant(in) || in->x.list->count <= 2)) {
    type = kInIndexNoTable;
  }
  if (type == 0) {
    // An ephemeral table built from the right side.
    int16_t savedLoops = parse->estimatedRuns;
    int mayHaveNull = 0;
    type = kInIndexEphemeral;
    if ((flags & kInLoop) != 0) {
      parse->estimatedRuns = 0;
      if (in->left->op == TK_COLUMN_REF && in->left->column < 0 &&
          (in->flags & kExprIsSelect) == 0) {
        type = kInIndexRowid;
      }
    } else if (hasNullRegister != nullptr) {
      mayHaveNull = zorbel3NewRegister(parse);
      *hasNullRegister = mayHaveNull;
    }
    zorbel::ignoreResult(zorbel3CodeSubselect(parse, in, mayHaveNull, type == kInIndexRowid));
    parse->estimatedRuns = savedLoops;
  } else {
    in->table = cursor;
  }
  if (columnMap != nullptr && type != kInIndexAscending && type != kInIndexDescending) {
    int size = zorbel3ExprVectorSize(in->left);
    for (int i = 0; i < size; i++) columnMap[i] = i;
  }
  return type;
}

void zorbel3ExprCodeIN(ParseContext* parse, Expr* in, int falseLabel, int nullLabel) {
  zorbel3* db = parse->db;
  Vdbe* program = parse->vdbe;
  Expr* left = in->left;
  if (zorbel3ExprCheckIN(parse, in) != 0) return;
  char* affinity = zorbel3ExprInAffinity(parse, in);
  int size = zorbel3ExprVectorSize(left);
  auto* columnMap =
      static_cast<int*>(zorbel3DbMallocZero(db, static_cast<uint64_t>(size) * sizeof(int) + 1));
  if (db->oomRaised || affinity == nullptr || columnMap == nullptr) {
    zorbel3DbFree(db, columnMap);
    zorbel3DbFree(db, affinity);
    return;
  }
  int hasNull = 0;
  int type = zorbel3FindInIndex(parse, in, kInMembership | kInNoTableOk,
                                falseLabel == nullLabel ? nullptr : &hasNull, columnMap);
  zorbel3ExprCachePush(parse);
  int temp = 0;
  int original = zorbel3ExprCodeVector(parse, left, &temp);
  int lhs = original;
  int i = 0;
  while (i < size && columnMap[i] == i) i++;
  if (i < size) {
    lhs = zorbel3GetTempRange(parse, size);
    for (i = 0; i < size; i++)
      zorbel3VdbeAddOp3(program, OP_Copy, original + i, lhs + columnMap[i], 0);
  }
  if (size == 1 && temp == 0 && lhs == original && type != kInIndexNoTable &&
      type != kInIndexRowid) {
    // The value sits in a register this code does not own (a constant
    // factored into the program head, shared by every use of the same
    // constant, or a cached column): the Affinity below converts in place
    // and would change it for those other uses, so it works on a copy.
    lhs = zorbel3GetTempReg(parse);
    zorbel3VdbeAddOp2(program, OP_Copy, original, lhs);
  }
  if (type == kInIndexNoTable) {
    ExprList* list = in->x.list;
    CollSeq* collation = zorbel3ExprCollSeq(parse, left);
    int ok = zorbel3VdbeMakeLabel(program);
    int checkNull = 0;
    if (nullLabel != falseLabel) {
      checkNull = zorbel3GetTempReg(parse);
      zorbel3VdbeAddOp3(program, OP_BitAnd, lhs, lhs, checkNull);
    }
    for (int k = 0; k < list->count; k++) {
      int valueTemp = 0;
      int value = zorbel3ExprCodeTemp(parse, list->items[k].expr, &valueTemp);
      if (checkNull != 0 && zorbel3ExprCanBeNull(list->items[k].expr)) {
        zorbel3VdbeAddOp3(program, OP_BitAnd, checkNull, value, checkNull);
      }
      if (k < list->count - 1 || nullLabel != falseLabel) {
        zorbel3VdbeAddOp4(program, OP_Eq, lhs, ok, value, reinterpret_cast<const char*>(collation),
                          P4_COLLATION);
        zorbel3VdbeChangeP5(program, static_cast<uint8_t>(affinity[0]));
      } else {
        zorbel3VdbeAddOp4(program, OP_Ne, lhs, falseLabel, value,
                          reinterpret_cast<const char*>(collation), P4_COLLATION);
        zorbel3VdbeChangeP5(program,
                            static_cast<uint16_t>(static_cast<uint8_t>(affinity[0]) | kJumpIfNull));
      }
      zorbel3ReleaseTempReg(parse, valueTemp);
    }
    if (checkNull != 0) {
      zorbel3VdbeAddOp2(program, OP_IsNull, checkNull, nullLabel);
      zorbel3VdbeAddOp2(program, OP_Goto, 0, falseLabel);
    }
    zorbel3VdbeResolveLabel(program, ok);
    zorbel3ReleaseTempReg(parse, checkNull);
  } else {
    // A NULL on the left makes the result NULL or false: the search of the
    // right side is skipped.
    int step2 = falseLabel;
    int step6 = 0;
    if (nullLabel != falseLabel) step2 = step6 = zorbel3VdbeMakeLabel(program);
    if (type != kInIndexRowid) {
      // Converted before the NULL tests: a left side with a NULL member is
      // still compared with every entry below, by comparisons that apply no
      // affinity of their own ('1' must meet an INTEGER column as 1).
      zorbel3VdbeAddOp4(program, OP_Affinity, lhs, size, 0, affinity, size);
      // The conversion happens in place: a column cached in these registers
      // no longer holds the column's own value.
      zorbel3ExprCacheRemove(parse, lhs, size);
    }
    for (i = 0; i < size; i++) {
      if (zorbel3ExprCanBeNull(zorbel3VectorFieldSubexpr(left, i))) {
        zorbel3VdbeAddOp2(program, OP_IsNull, lhs + i, step2);
      }
    }
    int truth;
    bool finished = false;
    if (type == kInIndexRowid) {
      zorbel3VdbeAddOp3(program, OP_SeekRowid, in->table, falseLabel, lhs);
      truth = zorbel3VdbeAddOp0(program, OP_Goto);
    } else {
      if (falseLabel == nullLabel) {
        zorbel3VdbeAddOp4Int(program, OP_NotFound, in->table, falseLabel, lhs, size);
        finished = true;
        truth = 0;
      } else {
        truth = zorbel3VdbeAddOp4Int(program, OP_Found, in->table, 0, lhs, size);
      }
    }
    if (!finished) {
      if (hasNull != 0 && size == 1) zorbel3VdbeAddOp2(program, OP_NotNull, hasNull, falseLabel);
      if (falseLabel == nullLabel) zorbel3VdbeAddOp2(program, OP_Goto, 0, falseLabel);
      // Not found: the result is NULL when some entry compares NULL with
      // the left side, else false.
      if (step6 != 0) zorbel3VdbeResolveLabel(program, step6);
      // One member needs only the smallest entry, where a NULL would be:
      // the first, or the last of an index whose column is descending.
      int top =
          zorbel3VdbeAddOp2(program, size == 1 && type == kInIndexDescending ? OP_Last : OP_Rewind,
                            in->table, falseLabel);
      int notNull = size > 1 ? zorbel3VdbeMakeLabel(program) : falseLabel;
      for (i = 0; i < size; i++) {
        int column = zorbel3GetTempReg(parse);
        CollSeq* collation = zorbel3ExprCollSeq(parse, zorbel3VectorFieldSubexpr(left, i));
        zorbel3VdbeAddOp3(program, OP_Column, in->table, i, column);
        zorbel3VdbeAddOp4(program, OP_Ne, lhs + i, notNull, column,
                          reinterpret_cast<const char*>(collation), P4_COLLATION);
        zorbel3ReleaseTempReg(parse, column);
      }
      zorbel3VdbeAddOp2(program, OP_Goto, 0, nullLabel);
      if (size > 1) {
        zorbel3VdbeResolveLabel(program, notNull);
        zorbel3VdbeAddOp2(program, OP_Next, in->table, top + 1);
        zorbel3VdbeAddOp2(program, OP_Goto, 0, falseLabel);
      }
      zorbel3VdbeJumpHere(program, truth);
    }
  }
  if (lhs != original) zorbel3ReleaseTempRange(parse, lhs, size);
  zorbel3ReleaseTempReg(parse, temp);
  zorbel3ExprCachePop(parse);
  zorbel3DbFree(db, columnMap);
  zorbel3DbFree(db, affinity);
}
