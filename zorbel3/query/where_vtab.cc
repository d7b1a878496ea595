// Candidate loops of virtual tables: the WHERE terms and ORDER BY a module
// could use are offered to its best-index method in an index-information
// record, once with everything usable and again with fewer tables ready,
// and each answer becomes a candidate loop.
#include <cstring>

#include "zorbel3/query/where_int.h"

namespace {

// The connection's instance of virtual table `table`.
// TODO: the instances of virtual tables belong to the virtual-table layer
// (vtab/), which is not built yet; until it is, no virtual table can be
// created, so none is ever planned.
zorbel3_vtab* whereVtabInstance(ParseContext* /*parse*/, Table* /*table*/) { return nullptr; }

// The index-information record for `item`: one constraint per usable term,
// the ORDER BY when every term is a column of the item. Null after "out of
// memory" was recorded.
zorbel3_index_info* allocateIndexInfo(ParseContext* parse, WhereClause* clause, Bitmask unusable,
                                      const SrcItem* item, const ExprList* orderBy) {
  int termCount = 0;
  for (int i = 0; i < clause->termCount; i++) {
    const WhereTerm* term = &clause->terms[i];
    if (term->leftCursor != item->cursor) continue;
    if ((term->prereqRight & unusable) != 0) continue;
    if ((term->operators & ~(kWoIsNull | kWoEquiv | kWoIs)) == 0) continue;
    termCount++;
  }
  int orderByCount = 0;
  if (orderBy != nullptr) {
    int n = orderBy->count;
    int i = 0;
    for (; i < n; i++) {
      const Expr* expr = orderBy->items[i].expr;
      if (expr->op != TK_COLUMN_REF || expr->table != item->cursor) break;
    }
    if (i == n) orderByCount = n;
  }
  uint64_t bytes = sizeof(zorbel3_index_info) +
                   (sizeof(zorbel3_index_constraint) + sizeof(zorbel3_index_constraint_usage)) *
                       static_cast<uint64_t>(termCount) +
                   sizeof(zorbel3_index_orderby) * static_cast<uint64_t>(orderByCount);
  auto* info = static_cast<zorbel3_index_info*>(zorbel3DbMallocZero(parse->db, bytes));
  if (info == nullptr) {
    zorbel3ErrorMsg(parse, "out of memory");
    return nullptr;
  }
  auto* constraints = reinterpret_cast<zorbel3_index_constraint*>(&info[1]);
  auto* usages = reinterpret_cast<zorbel3_index_constraint_usage*>(&constraints[termCount]);
  auto* orderEntries = reinterpret_cast<zorbel3_index_orderby*>(&usages[termCount]);
  info->nConstraint = termCount;
  info->nOrderBy = orderByCount;
  info->aConstraint = constraints;
  info->aOrderBy = orderEntries;
  info->aConstraintUsage = usages;
  int j = 0;
  for (int i = 0; i < clause->termCount; i++) {
    const WhereTerm* term = &clause->terms[i];
    if (term->leftCursor != item->cursor) continue;
    if ((term->prereqRight & unusable) != 0) continue;
    if ((term->operators & ~(kWoIsNull | kWoEquiv | kWoIs)) == 0) continue;
    constraints[j].iColumn = term->leftColumn;
    constraints[j].iTermOffset = i;
    uint16_t op = term->operators & kWoAll;
    if (op == kWoIn) op = kWoEq;
    if (op == kWoMatch) op = term->matchOp;
    // A row-value range is passed inclusive: the module sees the first
    // member only, and the term is tested again in full.
    if ((op & (kWoLt | kWoLe | kWoGt | kWoGe)) != 0 && zorbel3ExprIsVector(term->expr->right)) {
      if (op == kWoLt) op = kWoLe;
      if (op == kWoGt) op = kWoGe;
    }
    constraints[j].op = static_cast<unsigned char>(op);
    j++;
  }
  for (int i = 0; i < orderByCount; i++) {
    const Expr* expr = orderBy->items[i].expr;
    orderEntries[i].iColumn = expr->column;
    orderEntries[i].desc = orderBy->items[i].sortOrder;
  }
  return info;
}

// Asks the module. Returns the parse's error state afterwards.
int vtabBestIndex(ParseContext* parse, zorbel3_vtab* instance, zorbel3_index_info* info) {
  int rc = instance->pModule->xBestIndex(instance, info);
  if (rc != ZORBEL_OK) {
    if (rc == ZORBEL_NOMEM) {
      zorbel3OomFault(parse->db);
    } else if (instance->zErrMsg == nullptr) {
      zorbel3ErrorMsg(parse, "%s", zorbel3_errstr(rc));
    } else {
      zorbel3ErrorMsg(parse, "%s", instance->zErrMsg);
    }
  }
  zorbel3_free(instance->zErrMsg);
  instance->zErrMsg = nullptr;
  if (parse->db->oomRaised) return ZORBEL_NOMEM;
  return parse->errorCount != 0 ? ZORBEL_ERROR : ZORBEL_OK;
}

bool isRowValueRange(const WhereTerm* term) {
  return (term->operators & (kWoLt | kWoLe | kWoGt | kWoGe)) != 0 &&
         zorbel3ExprIsVector(term->expr->right);
}

// One call of the best-index method with the constraints whose other side
// needs only `usable` tables and whose operator has no bit of `excluded`,
// and the candidate loop its answer makes. *usedIn tells whether the plan
// uses an IN term.
int whereLoopAddVirtualOne(WhereLoopBuilder* builder, zorbel3_vtab* instance, Bitmask prereq,
                           Bitmask usable, uint16_t excluded, zorbel3_index_info* info,
                           bool* usedIn) {
  WhereInfo* where = builder->info;
  ParseContext* parse = where->parse;
  WhereClause* clause = builder->clause;
  WhereLoop* loop = builder->newLoop;
  SrcItem* source = &where->from->items[loop->item];
  int constraintCount = info->nConstraint;
  zorbel3_index_constraint* constraints = info->aConstraint;
  zorbel3_index_constraint_usage* usages = info->aConstraintUsage;

  *usedIn = false;
  loop->prereq = prereq;
  for (int i = 0; i < constraintCount; i++) {
    const WhereTerm* term = &clause->terms[constraints[i].iTermOffset];
    constraints[i].usable = static_cast<unsigned char>(
        (term->prereqRight & usable) == term->prereqRight && (term->operators & excluded) == 0);
  }
  std::memset(usages, 0, sizeof(usages[0]) * static_cast<size_t>(constraintCount));
  info->idxStr = nullptr;
  info->idxNum = 0;
  info->needToFreeIdxStr = 0;
  info->orderByConsumed = 0;
  info->estimatedCost = 5e98;
  info->estimatedRows = 25;
  info->idxFlags = 0;
  info->colUsed = source->columnsUsed;

  int rc = vtabBestIndex(parse, instance, info);
  if (rc != ZORBEL_OK) return rc;

  int highest = -1;
  for (int i = 0; i < constraintCount; i++) loop->terms[i] = nullptr;
  loop->u.vtab.omitMask = 0;
  for (int i = 0; i < constraintCount; i++) {
    int position = usages[i].argvIndex - 1;
    if (position < 0) continue;
    int termIndex = constraints[i].iTermOffset;
    if (position >= constraintCount || termIndex < 0 || termIndex >= clause->termCount ||
        loop->terms[position] != nullptr || constraints[i].usable == 0) {
      zorbel3ErrorMsg(parse, "%s.xBestIndex malfunction", source->table->name);
      if (info->needToFreeIdxStr) zorbel3_free(info->idxStr);
      info->needToFreeIdxStr = 0;
      info->idxStr = nullptr;
      return ZORBEL_ERROR;
    }
    WhereTerm* term = &clause->terms[termIndex];
    loop->prereq |= term->prereqRight;
    loop->terms[position] = term;
    if (position > highest) highest = position;
    if (position < 16 && usages[i].omit && !isRowValueRange(term)) {
      loop->u.vtab.omitMask = static_cast<uint16_t>(loop->u.vtab.omitMask | (1u << position));
    }
    if ((term->operators & kWoIn) != 0) {
      // The order of the IN values says nothing about the order of the rows,
      // and several rows per value do not merge.
      info->orderByConsumed = 0;
      info->idxFlags &= ~ZORBEL_INDEX_SCAN_UNIQUE;
      *usedIn = true;
    }
  }
  loop->termCount = static_cast<uint16_t>(highest + 1);
  loop->u.vtab.indexNumber = info->idxNum;
  loop->u.vtab.freeIndexString = static_cast<uint8_t>(info->needToFreeIdxStr != 0);
  info->needToFreeIdxStr = 0;
  loop->u.vtab.indexString = info->idxStr;
  info->idxStr = nullptr;
  loop->u.vtab.orderedCount = static_cast<int8_t>(info->orderByConsumed ? info->nOrderBy : 0);
  loop->setupCost = 0;
  loop->runCost = zorbel3LogEstFromDouble(info->estimatedCost);
  loop->outputRows =
      zorbel3LogEst(static_cast<uint64_t>(info->estimatedRows < 0 ? 0 : info->estimatedRows));
  if ((info->idxFlags & ZORBEL_INDEX_SCAN_UNIQUE) != 0) {
    loop->flags |= kLoopOneRow;
  } else {
    loop->flags &= ~kLoopOneRow;
  }
  rc = whereLoopInsert(builder, loop);
  if (loop->u.vtab.freeIndexString) {
    zorbel3_free(loop->u.vtab.indexString);
    loop->u.vtab.freeIndexString = 0;
  }
  loop->u.vtab.indexString = nullptr;
  return rc;
}

}  // namespace

int whereLoopAddVirtual(WhereLoopBuilder* builder, Bitmask prereq, Bitmask unusable) {
  WhereInfo* where = builder->info;
  ParseContext* parse = where->parse;
  zorbel3* db = parse->db;
  WhereLoop* loop = builder->newLoop;
  SrcItem* source = &where->from->items[loop->item];
  zorbel3_vtab* instance = whereVtabInstance(parse, source->table);
  if (instance == nullptr) {
    zorbel3ErrorMsg(parse, "virtual tables are not supported yet");
    return ZORBEL_ERROR;
  }
  zorbel3_index_info* info =
      allocateIndexInfo(parse, builder->clause, unusable, source, builder->orderBy);
  if (info == nullptr) return ZORBEL_NOMEM;
  loop->setupCost = 0;
  loop->flags = kLoopVirtualTable;
  loop->termCount = 0;
  std::memset(&loop->u, 0, sizeof(loop->u));
  int constraintCount = info->nConstraint;
  if (whereLoopResize(db, loop, constraintCount) != ZORBEL_OK) {
    zorbel3DbFree(db, info);
    return ZORBEL_NOMEM;
  }

  // With every constraint usable first; a plan that needs no other table
  // makes every other call pointless.
  bool usedIn = false;
  int rc = whereLoopAddVirtualOne(builder, instance, prereq, kAllBits, 0, info, &usedIn);
  Bitmask best = loop->prereq & ~prereq;
  if (rc == ZORBEL_OK && best != 0) {
    bool seenZero = false;      // a plan needing only `prereq`
    bool seenZeroNoIn = false;  // ... and no IN
    Bitmask previous = 0;
    Bitmask bestNoIn = 0;
    if (usedIn) {
      rc = whereLoopAddVirtualOne(builder, instance, prereq, kAllBits, kWoIn, info, &usedIn);
      bestNoIn = loop->prereq & ~prereq;
      if (bestNoIn == 0) {
        seenZero = true;
        seenZeroNoIn = true;
      }
    }
    // Once for each distinct set of other tables the constraints need, in
    // increasing order.
    while (rc == ZORBEL_OK) {
      Bitmask next = kAllBits;
      for (int i = 0; i < constraintCount; i++) {
        Bitmask needed =
            builder->clause->terms[info->aConstraint[i].iTermOffset].prereqRight & ~prereq;
        if (needed > previous && needed < next) next = needed;
      }
      previous = next;
      if (next == kAllBits) break;
      if (next == best || next == bestNoIn) continue;
      rc = whereLoopAddVirtualOne(builder, instance, prereq, next | prereq, 0, info, &usedIn);
      if (loop->prereq == prereq) {
        seenZero = true;
        if (!usedIn) seenZeroNoIn = true;
      }
    }
    if (rc == ZORBEL_OK && !seenZero) {
      rc = whereLoopAddVirtualOne(builder, instance, prereq, prereq, 0, info, &usedIn);
      if (!usedIn) seenZeroNoIn = true;
    }
    if (rc == ZORBEL_OK && !seenZeroNoIn) {
      rc = whereLoopAddVirtualOne(builder, instance, prereq, prereq, kWoIn, info, &usedIn);
    }
  }
  if (info->needToFreeIdxStr) zorbel3_free(info->idxStr);
  zorbel3DbFree(db, info);
  return rc;
}
