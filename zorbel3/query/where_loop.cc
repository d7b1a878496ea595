// Candidate loops: every way of reading one FROM item that the WHERE terms
// allow (full scans, rowid lookups and ranges, index equalities, ranges and
// IN lists, covering and automatic indexes, skip-scans, multi-index OR), each
// with its estimated setup cost, run cost and output rows in LogEst units,
// and the rules that keep only the candidates that can win.
#include <cstring>

#include "zorbel3/core/global.h"
#include "zorbel3/query/where_int.h"

namespace {

// The ORDER BY terms of the query, for "may this index serve the order".
bool indexMightHelpWithOrderBy(const WhereLoopBuilder* builder, const Index* index, int cursor) {
  if (index->unordered) return false;
  const ExprList* orderBy = builder->info->orderBy;
  if (orderBy == nullptr) return false;
  for (int i = 0; i < orderBy->count; i++) {
    const Expr* expr = zorbel3ExprSkipCollate(orderBy->items[i].expr);
    if (expr == nullptr) continue;
    if (expr->op == TK_COLUMN_REF && expr->table == cursor) {
      if (expr->column < 0) return true;
      for (int j = 0; j < index->keyColumnCount; j++) {
        if (expr->column == index->columns[j]) return true;
      }
    } else if (index->columnExprs != nullptr) {
      for (int j = 0; j < index->keyColumnCount; j++) {
        if (index->columns[j] != kIndexColumnExpression) continue;
        if (zorbel3ExprCompare(expr, zorbel3ExprSkipCollate(index->columnExprs->items[j].expr),
                               cursor) == 0) {
          return true;
        }
      }
    }
  }
  return false;
}

// Whether every column of `cursor` that `expr` reads is in `index`.
// Subqueries count as not covered.
bool exprCoveredByIndex(const Expr* expr, int cursor, const Index* index) {
  if (expr == nullptr) return true;
  if (expr->op == TK_COLUMN_REF) {
    return expr->table != cursor || whereColumnOfIndex(index, expr->column) >= 0;
  }
  if (!zorbel3ExprMayHaveChildren(expr)) return true;
  if ((expr->flags & kExprIsSelect) != 0) return false;
  if (!exprCoveredByIndex(expr->left, cursor, index)) return false;
  if (!exprCoveredByIndex(expr->right, cursor, index)) return false;
  if (expr->x.list != nullptr) {
    for (int i = 0; i < expr->x.list->count; i++) {
      if (!exprCoveredByIndex(expr->x.list->items[i].expr, cursor, index)) return false;
    }
  }
  return true;
}

// Whether index column `position` can never hold NULL.
bool indexColumnNotNull(const Index* index, int position) {
  int column = index->columns[position];
  if (column >= 0) return index->table->columns[column].notNull != 0;
  return column == kIndexColumnRowid;
}

// Whether every AND part of a partial index's WHERE is implied by a term
// that is not an ON term of another join.
bool whereUsablePartialIndex(int cursor, const WhereClause* clause, const Expr* where) {
  if (where->op == TK_AND) {
    if (!whereUsablePartialIndex(cursor, clause, where->left)) return false;
    where = where->right;
  }
  for (int i = 0; i < clause->termCount; i++) {
    const Expr* expr = clause->terms[i].expr;
    if (((expr->flags & kExprFromJoin) == 0 || expr->rightJoinTable == cursor) &&
        zorbel3ExprImpliesExpr(expr, where, cursor)) {
      return true;
    }
  }
  return false;
}

// How many index columns from `eqCount` on the row-value bound of `term`
// covers: the members must be the following index columns in the same
// direction, with the index's affinity and collation.
int whereRangeVectorLen(ParseContext* parse, int cursor, const Index* index, int eqCount,
                        const WhereTerm* term) {
  int compared = zorbel3ExprVectorSize(term->expr->left);
  if (compared > index->columnCount - eqCount) compared = index->columnCount - eqCount;
  int i = 1;
  for (; i < compared; i++) {
    Expr* left = term->expr->left->x.list->items[i].expr;
    Expr* right = term->expr->right;
    if ((right->flags & kExprIsSelect) != 0) {
      right = right->x.select->resultList->items[i].expr;
    } else {
      right = right->x.list->items[i].expr;
    }
    if (left->op != TK_COLUMN_REF || left->table != cursor ||
        left->column != index->columns[i + eqCount] ||
        index->sortOrders[i + eqCount] != index->sortOrders[eqCount]) {
      break;
    }
    char affinity = zorbel3CompareAffinity(right, zorbel3ExprAffinity(left));
    char indexAffinity =
        left->column < 0 ? AFFINITY_INTEGER : index->table->columns[left->column].affinity;
    if (affinity != indexAffinity) break;
    CollSeq* collation = zorbel3BinaryCompareCollSeq(parse, left, right);
    if (collation == nullptr) break;
    if (zorbel3_stricmp(collation->name, index->collations[i + eqCount]) != 0) break;
  }
  return i;
}

// The output after the bounds of a range: each bound's truth probability, or
// a quarter of the rows without one, and another quarter when both bounds
// come without probabilities; at least 10, and below the rows before.
void whereRangeScanEst(const WhereTerm* lower, const WhereTerm* upper, WhereLoop* loop) {
  int rows = loop->outputRows;
  int estimate = rows;
  if (lower != nullptr) estimate += lower->truthProb <= 0 ? lower->truthProb : -20;
  if (upper != nullptr) estimate += upper->truthProb <= 0 ? upper->truthProb : -20;
  if (lower != nullptr && lower->truthProb > 0 && upper != nullptr && upper->truthProb > 0) {
    estimate -= 20;
  }
  rows -= (lower != nullptr) + (upper != nullptr);
  if (estimate < 10) estimate = 10;
  if (estimate < rows) rows = estimate;
  loop->outputRows = static_cast<LogEst>(rows);
}

// Copies `from` into `to` (which keeps its own term array); what `from`
// owned passes to `to`.
[[nodiscard]] int whereLoopXfer(zorbel3* db, WhereLoop* to, WhereLoop* from) {
  if ((to->flags & kLoopVirtualTable) != 0 && to->u.vtab.freeIndexString) {
    zorbel3_free(to->u.vtab.indexString);
  }
  std::memset(&to->u, 0, sizeof(to->u));
  to->flags = 0;
  if (whereLoopResize(db, to, from->termCount) != ZORBEL_OK) return ZORBEL_NOMEM;
  WhereTerm** terms = to->terms;
  uint16_t capacity = to->termCapacity;
  WhereLoop* next = to->next;
  to->prereq = from->prereq;
  to->maskSelf = from->maskSelf;
  to->item = from->item;
  to->sortIndex = from->sortIndex;
  to->setupCost = from->setupCost;
  to->runCost = from->runCost;
  to->outputRows = from->outputRows;
  to->flags = from->flags;
  to->termCount = from->termCount;
  to->u = from->u;
  to->terms = terms;
  to->termCapacity = capacity;
  to->next = next;
  std::memcpy(to->terms, from->terms, sizeof(WhereTerm*) * from->termCount);
  if ((from->flags & kLoopVirtualTable) != 0) from->u.vtab.freeIndexString = 0;
  return ZORBEL_OK;
}

// Whether `x` uses a proper subset of the terms of `y` (not counting
// skip-scan slots) and costs no more.
bool whereLoopCheaperProperSubset(const WhereLoop* x, const WhereLoop* y) {
  if (x->termCount - x->u.btree.skipCount >= y->termCount - y->u.btree.skipCount) return false;
  if (y->u.btree.skipCount > x->u.btree.skipCount) return false;
  if (x->runCost >= y->runCost) {
    if (x->runCost > y->runCost) return false;
    if (x->outputRows > y->outputRows) return false;
  }
  for (int i = x->termCount - 1; i >= 0; i--) {
    if (x->terms[i] == nullptr) continue;
    int j = y->termCount - 1;
    while (j >= 0 && y->terms[j] != x->terms[i]) j--;
    if (j < 0) return false;
  }
  return true;
}

// An index loop that uses more terms than a cheaper one is made a little
// cheaper than it, and one that uses fewer a little dearer, so that the
// statistics never make a loop with more constraints look worse.
void whereLoopAdjustCost(const WhereLoop* list, WhereLoop* candidate) {
  if ((candidate->flags & kLoopIndexed) == 0) return;
  for (const WhereLoop* p = list; p != nullptr; p = p->next) {
    if (p->item != candidate->item || (p->flags & kLoopIndexed) == 0) continue;
    if (whereLoopCheaperProperSubset(p, candidate)) {
      candidate->runCost = p->runCost;
      candidate->outputRows = static_cast<LogEst>(p->outputRows - 1);
    } else if (whereLoopCheaperProperSubset(candidate, p)) {
      candidate->runCost = p->runCost;
      candidate->outputRows = static_cast<LogEst>(p->outputRows + 1);
    }
  }
}

// The place where `candidate` goes in the list starting at *link: the link
// of a loop it replaces, the null link at the end when it is simply added,
// or null when an existing loop makes it useless.
WhereLoop** whereLoopFindLesser(WhereInfo* info, WhereLoop** link, const WhereLoop* candidate) {
  for (WhereLoop* p = *link; p != nullptr; link = &p->next, p = *link) {
    info->plannerWork++;
    // Loops of different items, or that may serve ORDER BY through different
    // indexes, are kept apart: neither can stand in for the other.
    if (p->item != candidate->item || p->sortIndex != candidate->sortIndex) continue;
    // An index with an equality beats an automatic index.
    if ((p->flags & kLoopAutoIndex) != 0 && candidate->u.btree.skipCount == 0 &&
        (candidate->flags & kLoopIndexed) != 0 && (candidate->flags & kLoopColumnEq) != 0 &&
        (p->prereq & candidate->prereq) == candidate->prereq) {
      break;
    }
    if ((p->prereq & candidate->prereq) == p->prereq && p->setupCost <= candidate->setupCost &&
        p->runCost <= candidate->runCost && p->outputRows <= candidate->outputRows) {
      return nullptr;
    }
    if ((p->prereq & candidate->prereq) == candidate->prereq && p->runCost >= candidate->runCost &&
        p->outputRows >= candidate->outputRows) {
      break;
    }
  }
  return link;
}

// Builds the loops that use index `probe` of the item from its next column
// on, recursively: each usable term on that column extends the loop under
// construction; `inMultiplier` is the LogEst of the IN lists so far.
int whereLoopAddBtreeIndex(WhereLoopBuilder* builder, SrcItem* source, Index* probe,
                           LogEst inMultiplier) {
  WhereInfo* info = builder->info;
  ParseContext* parse = info->parse;
  zorbel3* db = parse->db;
  WhereLoop* loop = builder->newLoop;
  if (db->oomRaised) return ZORBEL_NOMEM;

  uint32_t opMask;
  if ((loop->flags & kLoopBtmLimit) != 0) {
    opMask = kWoLt | kWoLe;
  } else {
    opMask = kWoEq | kWoIn | kWoGt | kWoGe | kWoLt | kWoLe | kWoIsNull | kWoIs;
  }
  if (probe->unordered) opMask &= ~static_cast<uint32_t>(kWoGt | kWoGe | kWoLt | kWoLe);

  const uint16_t savedEq = loop->u.btree.eqCount;
  const uint16_t savedLower = loop->u.btree.lowerVector;
  const uint16_t savedUpper = loop->u.btree.upperVector;
  const uint16_t savedSkip = loop->u.btree.skipCount;
  const uint16_t savedTermCount = loop->termCount;
  const uint32_t savedFlags = loop->flags;
  const Bitmask savedPrereq = loop->prereq;
  const LogEst savedOutput = loop->outputRows;
  const LogEst tableRows = probe->rowEstimates[0];
  const LogEst logRows = whereEstLog(tableRows);
  const int tableRowSize = source->table->rowSizeEstimate > 0 ? source->table->rowSizeEstimate : 1;
  int rc = ZORBEL_OK;

  WhereScan scan;
  WhereTerm* term = whereScanInit(&scan, builder->clause, source->cursor, savedEq, opMask, probe);
  loop->setupCost = 0;
  for (; rc == ZORBEL_OK && term != nullptr; term = whereScanNext(&scan)) {
    uint16_t op = term->operators;
    if (op == kWoIsNull && indexColumnNotNull(probe, savedEq)) continue;
    if ((term->prereqRight & loop->maskSelf) != 0) continue;
    // The upper bound of a LIKE range comes only with its lower bound.
    if ((term->flags & kTermLikeOpt) != 0 && term->operators == kWoLt) continue;
    // On the right side of a LEFT JOIN, IS and IS NULL from the WHERE
    // clause would also match the NULL row the join adds.
    if ((source->joinType & kJoinLeft) != 0 && (term->expr->flags & kExprFromJoin) == 0 &&
        (op & (kWoIs | kWoIsNull)) != 0) {
      continue;
    }

    loop->flags = savedFlags;
    loop->u.btree.eqCount = savedEq;
    loop->u.btree.lowerVector = savedLower;
    loop->u.btree.upperVector = savedUpper;
    loop->termCount = savedTermCount;
    if (whereLoopResize(db, loop, loop->termCount + 1) != ZORBEL_OK) break;
    loop->terms[loop->termCount++] = term;
    loop->prereq = (savedPrereq | term->prereqRight) & ~loop->maskSelf;

    LogEst inRows = 0;
    const WhereTerm* lower = nullptr;
    const WhereTerm* upper = nullptr;
    if ((op & kWoIn) != 0) {
      Expr* expr = term->expr;
      loop->flags |= kLoopColumnIn;
      if ((expr->flags & kExprIsSelect) != 0) {
        // A subquery is taken to return 25 rows, counted once for all the
        // members of a row-value IN.
        inRows = 46;
        for (int i = 0; i < loop->termCount - 1; i++) {
          if (loop->terms[i] != nullptr && loop->terms[i]->expr == expr) inRows = 0;
        }
      } else if (expr->x.list != nullptr && expr->x.list->count > 0) {
        inRows = zorbel3LogEst(static_cast<uint64_t>(expr->x.list->count));
      }
    } else if ((op & (kWoEq | kWoIs)) != 0) {
      int column = probe->columns[savedEq];
      loop->flags |= kLoopColumnEq;
      if (column == kIndexColumnRowid ||
          (column > 0 && inMultiplier == 0 && savedEq == probe->keyColumnCount - 1)) {
        if (column >= 0 && !probe->uniqueNotNull) {
          loop->flags |= kLoopUniqueNeeded;
        } else {
          loop->flags |= kLoopOneRow;
        }
      }
    } else if ((op & kWoIsNull) != 0) {
      loop->flags |= kLoopColumnNull;
    } else if ((op & (kWoGt | kWoGe)) != 0) {
      loop->flags |= kLoopColumnRange | kLoopBtmLimit;
      loop->u.btree.lowerVector =
          static_cast<uint16_t>(whereRangeVectorLen(parse, source->cursor, probe, savedEq, term));
      lower = term;
      if ((term->flags & kTermLikeOpt) != 0) {
        // LIKE ranges always come in pairs: the upper bound follows.
        WhereClause* owner = term->clause;
        WhereTerm* top = term + 1;
        if (top - owner->terms < owner->termCount && (top->flags & kTermLikeOpt) != 0 &&
            top->operators == kWoLt) {
          if (whereLoopResize(db, loop, loop->termCount + 1) != ZORBEL_OK) break;
          loop->terms[loop->termCount++] = top;
          loop->flags |= kLoopTopLimit;
          loop->u.btree.upperVector = 1;
          upper = top;
        }
      }
    } else {
      loop->flags |= kLoopColumnRange | kLoopTopLimit;
      loop->u.btree.upperVector =
          static_cast<uint16_t>(whereRangeVectorLen(parse, source->cursor, probe, savedEq, term));
      upper = term;
      lower = (loop->flags & kLoopBtmLimit) != 0 ? loop->terms[loop->termCount - 2] : nullptr;
    }

    // The rows visited before the IN lists multiply them.
    if ((loop->flags & kLoopColumnRange) != 0) {
      whereRangeScanEst(lower, upper, loop);
    } else {
      int eqCount = ++loop->u.btree.eqCount;
      if (term->truthProb <= 0 && probe->columns[savedEq] >= 0) {
        loop->outputRows = static_cast<LogEst>(loop->outputRows + term->truthProb - inRows);
      } else {
        loop->outputRows = static_cast<LogEst>(loop->outputRows + probe->rowEstimates[eqCount] -
                                               probe->rowEstimates[eqCount - 1]);
        // Without a probability, IS NULL is taken to match twice as many
        // rows as an equality.
        if ((op & kWoIsNull) != 0) loop->outputRows = static_cast<LogEst>(loop->outputRows + 10);
      }
    }

    // Visiting the index rows, plus the table rows unless the index covers.
    int indexCost = loop->outputRows + 1 + (15 * probe->rowSizeEstimate) / tableRowSize;
    loop->runCost = zorbel3LogEstAdd(logRows, static_cast<LogEst>(indexCost));
    if ((loop->flags & (kLoopIdxOnly | kLoopIpk)) == 0) {
      loop->runCost = zorbel3LogEstAdd(loop->runCost, static_cast<LogEst>(loop->outputRows + 16));
    }
    LogEst unadjusted = loop->outputRows;
    loop->runCost = static_cast<LogEst>(loop->runCost + inMultiplier + inRows);
    loop->outputRows = static_cast<LogEst>(loop->outputRows + inMultiplier + inRows);
    whereLoopOutputAdjust(builder->clause, loop, tableRows);
    rc = whereLoopInsert(builder, loop);

    loop->outputRows = (loop->flags & kLoopColumnRange) != 0 ? savedOutput : unadjusted;
    if ((loop->flags & kLoopTopLimit) == 0 && loop->u.btree.eqCount < probe->columnCount) {
      int nested = whereLoopAddBtreeIndex(builder, source, probe,
                                          static_cast<LogEst>(inMultiplier + inRows));
      if (rc == ZORBEL_OK) rc = nested;
    }
    loop->outputRows = savedOutput;
  }
  loop->prereq = savedPrereq;
  loop->u.btree.eqCount = savedEq;
  loop->u.btree.lowerVector = savedLower;
  loop->u.btree.upperVector = savedUpper;
  loop->u.btree.skipCount = savedSkip;
  loop->flags = savedFlags;
  loop->outputRows = savedOutput;
  loop->termCount = savedTermCount;

  // Skip-scan: no constraint on the leading column, but each of its values
  // repeats at least 18 times on average (which only statistics can tell),
  // so seeking each value and then the next column beats a full scan.
  if (rc == ZORBEL_OK && savedEq == savedSkip && savedEq + 1 < probe->keyColumnCount &&
      !probe->noSkipScan && probe->rowEstimates[savedEq + 1] >= 42 &&
      (rc = whereLoopResize(db, loop, loop->termCount + 1)) == ZORBEL_OK) {
    loop->u.btree.eqCount++;
    loop->u.btree.skipCount++;
    loop->terms[loop->termCount++] = nullptr;
    loop->flags |= kLoopSkipScan;
    LogEst iterations =
        static_cast<LogEst>(probe->rowEstimates[savedEq] - probe->rowEstimates[savedEq + 1]);
    loop->outputRows = static_cast<LogEst>(loop->outputRows - iterations);
    // A skip-scan's estimates are uncertain: a small penalty.
    iterations = static_cast<LogEst>(iterations + 5);
    rc = whereLoopAddBtreeIndex(builder, source, probe,
                                static_cast<LogEst>(iterations + inMultiplier));
    loop->outputRows = savedOutput;
    loop->u.btree.eqCount = savedEq;
    loop->u.btree.skipCount = savedSkip;
    loop->flags = savedFlags;
    loop->termCount = savedTermCount;
  }
  return rc;
}

// Every candidate loop of a B-tree table item: automatic indexes, the full
// scan, full index scans and the loops of each index's constraints.
int whereLoopAddBtree(WhereLoopBuilder* builder, Bitmask prereq) {
  WhereInfo* info = builder->info;
  zorbel3* db = info->parse->db;
  WhereLoop* loop = builder->newLoop;
  SrcItem* source = &info->from->items[loop->item];
  Table* table = source->table;
  WhereClause* clause = builder->clause;
  int rc = ZORBEL_OK;

  // The rowid pseudo-index: one key column, the rowid, with N rows.
  Index rowidIndex;
  std::memset(&rowidIndex, 0, sizeof(rowidIndex));
  int16_t rowidColumn = kIndexColumnRowid;
  LogEst rowidEstimates[2] = {table->rowEstimate, 0};
  const char* rowidCollation = "BINARY";
  uint8_t rowidOrder = 0;
  Index* probe;
  if (source->indexedByIndex != nullptr) {
    probe = source->indexedByIndex;
  } else if (!zorbel3HasRowid(table)) {
    probe = table->indexes;
  } else {
    rowidIndex.name = const_cast<char*>("rowid");
    rowidIndex.columns = &rowidColumn;
    rowidIndex.rowEstimates = rowidEstimates;
    rowidIndex.collations = &rowidCollation;
    rowidIndex.sortOrders = &rowidOrder;
    rowidIndex.onError = OE_Replace;
    rowidIndex.table = table;
    rowidIndex.rowSizeEstimate = table->rowSizeEstimate;
    rowidIndex.keyColumnCount = 1;
    rowidIndex.columnCount = 1;
    rowidIndex.uniqueNotNull = 1;
    if (!source->flags.notIndexed) rowidIndex.next = table->indexes;
    probe = &rowidIndex;
  }
  builder->rowidIndex = &rowidIndex;
  LogEst rows = table->rowEstimate;
  LogEst logRows = whereEstLog(rows);
  const int tableRowSize = table->rowSizeEstimate > 0 ? table->rowSizeEstimate : 1;

  // Automatic indexes, one per term that can drive one.
  if (builder->orSet == nullptr && (info->callerFlags & kWhereOrSubclause) == 0 &&
      (db->flags & kFlagAutomaticIndex) != 0 && source->indexedByIndex == nullptr &&
      !source->flags.isIndexedBy && !source->flags.notIndexed && zorbel3HasRowid(table) &&
      !source->flags.isCorrelated && !source->flags.isRecursive) {
    for (int i = 0; rc == ZORBEL_OK && i < clause->termCount; i++) {
      WhereTerm* term = &clause->terms[i];
      if ((term->prereqRight & loop->maskSelf) != 0) continue;
      if (!termCanDriveIndex(term, source, 0)) continue;
      loop->u.btree.eqCount = 1;
      loop->u.btree.skipCount = 0;
      loop->u.btree.index = nullptr;
      loop->termCount = 1;
      loop->terms[0] = term;
      // Building it costs about N log N; less for views and subqueries,
      // which have no index of their own to compete with.
      int setup = logRows + rows + 4;
      if (!zorbel3IsView(table) && (table->flags & kTableEphemeral) == 0) setup += 24;
      loop->setupCost = static_cast<LogEst>(setup < 0 ? 0 : setup);
      // Each lookup is taken to find 20 rows.
      loop->outputRows = 43;
      loop->runCost = zorbel3LogEstAdd(logRows, loop->outputRows);
      loop->flags = kLoopAutoIndex;
      loop->prereq = prereq | term->prereqRight;
      rc = whereLoopInsert(builder, loop);
    }
  }

  int sortIndex = 1;
  for (; rc == ZORBEL_OK && probe != nullptr;
       probe = source->indexedByIndex != nullptr ? nullptr : probe->next, sortIndex++) {
    if (probe->partialWhere != nullptr &&
        !whereUsablePartialIndex(source->cursor, clause, probe->partialWhere)) {
      continue;
    }
    LogEst indexRows = probe->rowEstimates[0];
    loop->u.btree.eqCount = 0;
    loop->u.btree.lowerVector = 0;
    loop->u.btree.upperVector = 0;
    loop->u.btree.skipCount = 0;
    loop->termCount = 0;
    loop->sortIndex = 0;
    loop->setupCost = 0;
    loop->prereq = prereq;
    loop->outputRows = indexRows;
    loop->u.btree.index = probe;
    bool servesOrder = indexMightHelpWithOrderBy(builder, probe, source->cursor);
    if (probe == &rowidIndex) {
      // The full table scan: about 3 x N.
      loop->flags = kLoopIpk;
      loop->sortIndex = static_cast<uint8_t>(servesOrder ? sortIndex : 0);
      loop->runCost = static_cast<LogEst>(indexRows + 16);
      whereLoopOutputAdjust(clause, loop, indexRows);
      rc = whereLoopInsert(builder, loop);
      loop->outputRows = indexRows;
      if (rc != ZORBEL_OK) break;
    } else {
      bool withoutRowidKey = !zorbel3HasRowid(table) && zorbel3IsPrimaryKeyIndex(probe);
      Bitmask missing = 0;
      if (probe->covering || withoutRowidKey) {
        loop->flags = kLoopIdxOnly | kLoopIndexed;
      } else {
        missing = source->columnsUsed & ~whereColumnsInIndex(probe);
        loop->flags = missing == 0 ? (kLoopIdxOnly | kLoopIndexed) : kLoopIndexed;
      }
      if (servesOrder || !zorbel3HasRowid(table) || probe->partialWhere != nullptr ||
          (missing == 0 && !probe->unordered && probe->rowSizeEstimate < table->rowSizeEstimate &&
           (info->callerFlags & kWhereOnePassDesired) == 0 && zorbel3Config.coveringIndexScan &&
           zorbel3OptimizationEnabled(db, kOptCoveringIndexScan))) {
        // A full scan of the index: N x (1.1 to 3.0) by the relative widths.
        loop->sortIndex = static_cast<uint8_t>(servesOrder ? sortIndex : 0);
        loop->runCost =
            static_cast<LogEst>(indexRows + 1 + (15 * probe->rowSizeEstimate) / tableRowSize);
        if (missing != 0) {
          // Plus a table lookup (3 units) for each row, less the rows that
          // the terms the index alone can test reject first.
          int lookups = indexRows + 16;
          for (int i = 0; i < info->clause.termCount; i++) {
            const WhereTerm* term = &info->clause.terms[i];
            if (!exprCoveredByIndex(term->expr, source->cursor, probe)) break;
            if (term->truthProb <= 0) {
              lookups += term->truthProb;
            } else {
              lookups--;
              if ((term->operators & (kWoEq | kWoIs)) != 0) lookups -= 19;
            }
          }
          loop->runCost = zorbel3LogEstAdd(loop->runCost, static_cast<LogEst>(lookups));
        }
        whereLoopOutputAdjust(clause, loop, indexRows);
        rc = whereLoopInsert(builder, loop);
        loop->outputRows = indexRows;
        if (rc != ZORBEL_OK) break;
      }
    }
    rc = whereLoopAddBtreeIndex(builder, source, probe, 0);
  }
  builder->rowidIndex = nullptr;
  return rc;
}

void whereOrMove(WhereOrSet* to, const WhereOrSet* from) {
  to->count = from->count;
  std::memcpy(to->entries, from->entries, sizeof(to->entries[0]) * from->count);
}

// Multi-index OR loops for the OR terms whose every branch can use an index
// of this item: the best loops of each branch are combined.
int whereLoopAddOr(WhereLoopBuilder* builder, Bitmask prereq, Bitmask unusable) {
  WhereInfo* info = builder->info;
  WhereClause* clause = builder->clause;
  WhereLoop* loop = builder->newLoop;
  SrcItem* source = &info->from->items[loop->item];
  int cursor = source->cursor;
  int rc = ZORBEL_OK;

  for (int t = 0; t < clause->termCount && rc == ZORBEL_OK; t++) {
    WhereTerm* term = &clause->terms[t];
    if ((term->operators & kWoOr) == 0 || (term->sub.orInfo->indexable & loop->maskSelf) == 0) {
      continue;
    }
    WhereClause* orClause = &term->sub.orInfo->clause;
    WhereOrSet sum;
    sum.count = 0;
    WhereOrSet current;
    WhereLoopBuilder sub = *builder;
    sub.orderBy = nullptr;
    sub.orSet = &current;
    bool first = true;
    for (int b = 0; b < orClause->termCount; b++) {
      WhereTerm* branch = &orClause->terms[b];
      WhereClause single;
      if ((branch->operators & kWoAnd) != 0) {
        sub.clause = &branch->sub.andInfo->clause;
      } else if (branch->leftCursor == cursor) {
        whereClauseInit(&single, clause->info);
        single.outer = clause;
        single.termCount = 1;
        single.capacity = 1;
        single.terms = branch;
        sub.clause = &single;
      } else {
        continue;
      }
      current.count = 0;
      if (zorbel3IsVirtual(source->table)) {
        rc = whereLoopAddVirtual(&sub, prereq, unusable);
      } else {
        rc = whereLoopAddBtree(&sub, prereq);
      }
      if (rc == ZORBEL_OK) rc = whereLoopAddOr(&sub, prereq, unusable);
      if (current.count == 0) {
        sum.count = 0;
        break;
      }
      if (first) {
        whereOrMove(&sum, &current);
        first = false;
      } else {
        WhereOrSet previous;
        whereOrMove(&previous, &sum);
        sum.count = 0;
        for (int i = 0; i < previous.count; i++) {
          for (int j = 0; j < current.count; j++) {
            whereOrInsert(
                &sum, previous.entries[i].prereq | current.entries[j].prereq,
                zorbel3LogEstAdd(previous.entries[i].runCost, current.entries[j].runCost),
                zorbel3LogEstAdd(previous.entries[i].outputRows, current.entries[j].outputRows));
          }
        }
      }
    }
    loop->termCount = 1;
    loop->terms[0] = term;
    loop->flags = kLoopMultiOr;
    loop->setupCost = 0;
    loop->sortIndex = 0;
    std::memset(&loop->u, 0, sizeof(loop->u));
    for (int i = 0; rc == ZORBEL_OK && i < sum.count; i++) {
      // The sum of the branch costs can round to the cost of the dearest
      // branch; one unit more keeps a single scan cheaper than an OR of it.
      loop->runCost = static_cast<LogEst>(sum.entries[i].runCost + 1);
      loop->outputRows = sum.entries[i].outputRows;
      loop->prereq = sum.entries[i].prereq;
      rc = whereLoopInsert(builder, loop);
    }
  }
  return rc;
}

}  // namespace

LogEst whereEstLog(LogEst rows) {
  return rows <= 10 ? LogEst{0}
                    : static_cast<LogEst>(zorbel3LogEst(static_cast<uint64_t>(rows)) - 33);
}

Bitmask whereColumnsInIndex(const Index* index) {
  Bitmask mask = 0;
  for (int j = index->columnCount - 1; j >= 0; j--) {
    int column = index->columns[j];
    if (column >= 0 && column < kBitmaskBits - 1) mask |= maskBit(column);
  }
  return mask;
}

bool termCanDriveIndex(const WhereTerm* term, const SrcItem* item, Bitmask notReady) {
  if (term->leftCursor != item->cursor) return false;
  if ((term->operators & (kWoEq | kWoIs)) == 0) return false;
  if ((item->joinType & kJoinLeft) != 0 && (term->expr->flags & kExprFromJoin) == 0 &&
      (term->operators & kWoIs) != 0) {
    return false;
  }
  if ((term->prereqRight & notReady) != 0) return false;
  if (term->leftColumn < 0) return false;
  char affinity = item->table->columns[term->leftColumn].affinity;
  return whereIndexAffinityOk(term->expr, affinity);
}

void whereLoopInit(WhereLoop* loop) {
  std::memset(loop, 0, sizeof(*loop));
  loop->terms = loop->staticTerms;
  loop->termCapacity = kLoopStaticTerms;
}

void whereLoopClear(zorbel3* db, WhereLoop* loop) {
  if (loop->terms != loop->staticTerms) zorbel3DbFree(db, loop->terms);
  if ((loop->flags & kLoopVirtualTable) != 0) {
    if (loop->u.vtab.freeIndexString) zorbel3_free(loop->u.vtab.indexString);
  } else if ((loop->flags & kLoopAutoIndex) != 0 && loop->u.btree.index != nullptr) {
    zorbel3FreeIndex(db, loop->u.btree.index);
  }
  whereLoopInit(loop);
}

void whereLoopDelete(zorbel3* db, WhereLoop* loop) {
  whereLoopClear(db, loop);
  zorbel3DbFree(db, loop);
}

int whereLoopResize(zorbel3* db, WhereLoop* loop, int count) {
  if (loop->termCapacity >= count) return ZORBEL_OK;
  int capacity = (count + 7) & ~7;
  auto* terms = static_cast<WhereTerm**>(
      zorbel3DbMallocRawNN(db, sizeof(WhereTerm*) * static_cast<uint64_t>(capacity)));
  if (terms == nullptr) return ZORBEL_NOMEM;
  std::memcpy(terms, loop->terms, sizeof(WhereTerm*) * loop->termCount);
  if (loop->terms != loop->staticTerms) zorbel3DbFree(db, loop->terms);
  loop->terms = terms;
  loop->termCapacity = static_cast<uint16_t>(capacity);
  return ZORBEL_OK;
}

bool whereOrInsert(WhereOrSet* set, Bitmask prereq, LogEst runCost, LogEst outputRows) {
  WhereOrCost* entry = nullptr;
  for (int i = 0; i < set->count; i++) {
    WhereOrCost* p = &set->entries[i];
    if (runCost <= p->runCost && (prereq & p->prereq) == prereq) {
      entry = p;
      break;
    }
    if (p->runCost <= runCost && (p->prereq & prereq) == p->prereq) return false;
  }
  if (entry == nullptr) {
    if (set->count < kWhereOrCosts) {
      entry = &set->entries[set->count++];
      entry->outputRows = outputRows;
    } else {
      entry = &set->entries[0];
      for (int i = 1; i < set->count; i++) {
        if (entry->runCost > set->entries[i].runCost) entry = &set->entries[i];
      }
      if (entry->runCost <= runCost) return false;
    }
  }
  entry->prereq = prereq;
  entry->runCost = runCost;
  if (entry->outputRows > outputRows) entry->outputRows = outputRows;
  return true;
}

void whereLoopOutputAdjust(WhereClause* clause, WhereLoop* loop, LogEst tableRows) {
  Bitmask notAllowed = ~(loop->prereq | loop->maskSelf);
  LogEst reduce = 0;
  int output = loop->outputRows;
  for (int i = 0; i < clause->termCount; i++) {
    const WhereTerm* term = &clause->terms[i];
    if ((term->flags & kTermVirtual) != 0) break;
    if ((term->prereqAll & loop->maskSelf) == 0) continue;
    if ((term->prereqAll & notAllowed) != 0) continue;
    int j = loop->termCount - 1;
    for (; j >= 0; j--) {
      const WhereTerm* used = loop->terms[j];
      if (used == nullptr) continue;
      if (used == term) break;
      if (used->parent >= 0 && &used->clause->terms[used->parent] == term) break;
    }
    if (j >= 0) continue;
    if (term->truthProb <= 0) {
      output += term->truthProb;
    } else {
      output--;
      if ((term->operators & (kWoEq | kWoIs)) != 0) {
        int value = 0;
        LogEst k = (zorbel3ExprIsInteger(term->expr->right, &value) && value >= -1 && value <= 1)
                       ? 10
                       : 20;
        if (reduce < k) reduce = k;
      }
    }
  }
  if (output > tableRows - reduce) output = tableRows - reduce;
  loop->outputRows = static_cast<LogEst>(output);
}

int whereLoopInsert(WhereLoopBuilder* builder, WhereLoop* candidate) {
  WhereInfo* info = builder->info;
  zorbel3* db = info->parse->db;
  if (builder->orSet != nullptr) {
    if (candidate->termCount > 0) {
      whereOrInsert(builder->orSet, candidate->prereq, candidate->runCost, candidate->outputRows);
    }
    return ZORBEL_OK;
  }
  whereLoopAdjustCost(info->loops, candidate);
  WhereLoop** link = whereLoopFindLesser(info, &info->loops, candidate);
  if (link == nullptr) return ZORBEL_OK;
  WhereLoop* target = *link;
  if (target == nullptr) {
    target = static_cast<WhereLoop*>(zorbel3DbMallocRawNN(db, sizeof(WhereLoop)));
    if (target == nullptr) return ZORBEL_NOMEM;
    whereLoopInit(target);
    *link = target;
  } else {
    // Every later loop the candidate also beats goes.
    WhereLoop** tail = &target->next;
    while (*tail != nullptr) {
      tail = whereLoopFindLesser(info, tail, candidate);
      if (tail == nullptr || *tail == nullptr) break;
      WhereLoop* gone = *tail;
      *tail = gone->next;
      whereLoopDelete(db, gone);
    }
  }
  int rc = whereLoopXfer(db, target, candidate);
  if ((target->flags & kLoopVirtualTable) == 0 && target->u.btree.index == builder->rowidIndex &&
      builder->rowidIndex != nullptr) {
    target->u.btree.index = nullptr;
  }
  return rc;
}

int whereLoopAddAll(WhereLoopBuilder* builder) {
  WhereInfo* info = builder->info;
  zorbel3* db = info->parse->db;
  SrcList* from = info->from;
  WhereLoop* loop = builder->newLoop;
  Bitmask prereq = 0;
  Bitmask prior = 0;
  uint8_t priorJoinType = 0;
  int rc = ZORBEL_OK;
  whereLoopInit(loop);
  for (int i = 0; i < info->levelCount; i++) {
    SrcItem* item = &from->items[i];
    loop->item = static_cast<uint8_t>(i);
    loop->maskSelf = whereGetMask(&info->maskSet, item->cursor);
    // Nothing moves ahead of the right side of a LEFT or CROSS join, nor
    // ahead of the item that follows it.
    if (((item->joinType | priorJoinType) & (kJoinLeft | kJoinCross)) != 0) prereq = prior;
    priorJoinType = item->joinType;
    Bitmask unusable = 0;
    if (zorbel3IsVirtual(item->table)) {
      for (int j = i + 1; j < info->levelCount; j++) {
        if (unusable != 0 || (from->items[j].joinType & (kJoinLeft | kJoinCross)) != 0) {
          unusable |= whereGetMask(&info->maskSet, from->items[j].cursor);
        }
      }
      rc = whereLoopAddVirtual(builder, prereq, unusable);
    } else {
      rc = whereLoopAddBtree(builder, prereq);
    }
    if (rc == ZORBEL_OK) rc = whereLoopAddOr(builder, prereq, unusable);
    prior |= loop->maskSelf;
    if (rc != ZORBEL_OK || db->oomRaised) break;
  }
  whereLoopClear(db, loop);
  if (rc == ZORBEL_OK && db->oomRaised) rc = ZORBEL_NOMEM;
  return rc;
}
