// Choosing the plan: the short-cut for a single table read by a rowid or a
// unique-index equality, the path solver that picks the nesting order and one
// candidate loop per FROM item, the test of whether a path delivers rows in
// ORDER BY (GROUP BY, DISTINCT) order, and whether DISTINCT is needed at all.
#include <cstring>

#include "zorbel3/query/where_int.h"

namespace {

// Picks a plan and writes it into the shared WhereInfo: its levels, orderedCount, revMask,
// distinct and outputRows. whereShortCut fills level 0 directly, while wherePathSolver grows
// partial paths by one candidate from info->loops per level and keeps only the cheapest few. For a
// path whose order is still undecided the solver asks wherePathSatisfiesOrderBy, and it adds
// whereSortingCost for terms left unsorted. The clause and the candidate loops must be in place
// before the solver runs. Costs and row counts are logarithms, about 10 * log2(n), so adding two
// of them multiplies the quantities and zorbel3LogEstAdd sums them.
bool isUniqueIndex(const Index* index) { return index->onError != OE_None; }

// An expression column, whose number lies below kIndexColumnRowid, counts as nullable because no
// column declaration vouches for it. The rowid is never NULL.
bool indexColumnNotNull(const Index* index, int position) {
  int column = index->columns[position];
  if (column >= 0) return index->table->columns[column].notNull != 0;
  return column == kIndexColumnRowid;
}

// The position in `list` of a plain reference to index column `position`
// of `cursor` with the index column's collation, or -1.
int findIndexCol(ParseContext* parse, const ExprList* list, int cursor, const Index* index,
                 int position) {
  for (int i = 0; i < list->count; i++) {
    const Expr* expr = zorbel3ExprSkipCollate(list->items[i].expr);
    if (expr != nullptr && expr->op == TK_COLUMN_REF && expr->column == index->columns[position] &&
        expr->table == cursor) {
      // The collation comes from the unstripped expression, so an explicit COLLATE in the list
      // counts even though the column test above looks beneath it.
      CollSeq* collation = zorbel3ExprCollSeq(parse, list->items[i].expr);
      if (collation != nullptr &&
          zorbel3_stricmp(collation->name, index->collations[position]) == 0) {
        return i;
      }
    }
  }
  return -1;
}

// The cost of sorting `rows` rows when the first `sorted` of the
// `orderByCount` ORDER BY terms are already in order: about 3 N log N,
// scaled by the share of terms still to sort, with log M for the output
// (the LIMIT when it is smaller).
LogEst whereSortingCost(const WhereInfo* info, LogEst rows, int orderByCount, int sorted) {
  // The share is a percentage and 66 is the logarithm of 100, so the scale is zero or negative.
  // With 4 terms and 1 sorted, 75 percent gives 62 - 66 = -4. The caller must keep sorted below
  // orderByCount, which also rules out a division by zero.
  LogEst scale = static_cast<LogEst>(
      zorbel3LogEst(static_cast<uint64_t>((orderByCount - sorted) * 100 / orderByCount)) - 66);
  int cost = rows + scale + 16;
  // Only the log M factor shrinks with a LIMIT. The row count already added to the cost stays
  // whole, since the sorter still has to read every row.
  if ((info->callerFlags & kWhereUseLimit) != 0 && info->limitEstimate < rows) {
    rows = info->limitEstimate;
  }
  cost += whereEstLog(rows);
  return static_cast<LogEst>(cost);
}

}  // namespace

// Works for one FROM item only, because a join can repeat a row of either table. False means no
// proof was found, not that duplicates exist.
bool whereIsDistinctRedundant(ParseContext* parse, SrcList* from, WhereClause* clause,
                              ExprList* resultList) {
  if (from->count != 1 || resultList == nullptr) return false;
  int cursor = from->items[0].cursor;
  Table* table = from->items[0].table;
  for (int i = 0; i < resultList->count; i++) {
    const Expr* expr = zorbel3ExprSkipCollate(resultList->items[i].expr);
    // A negative column number is the rowid, which differs in every row of the table, so the
    // result rows cannot repeat.
    if (expr != nullptr && expr->op == TK_COLUMN_REF && expr->table == cursor && expr->column < 0) {
      return true;
    }
  }
  if (table == nullptr) return false;
  // A unique index every key column of which is fixed by an equality or
  // delivered as a NOT NULL result column makes each row distinct.
  for (Index* index = table->indexes; index != nullptr; index = index->next) {
    if (!isUniqueIndex(index)) continue;
    int i = 0;
    for (; i < index->keyColumnCount; i++) {
      // kAllBits shuts out equalities whose other side reads a table, so the column is held to one
      // value for the whole scan and need not appear in the result.
      if (zorbel3WhereFindTerm(clause, cursor, i, kAllBits, kWoEq, index) != nullptr) continue;
      if (findIndexCol(parse, resultList, cursor, index, i) < 0) break;
      if (!indexColumnNotNull(index, i)) break;
    }
    if (i == index->keyColumnCount) return true;
  }
  return false;
}

// Reads items[0] without checking the count, so the caller must pass a FROM list with a single
// table. Returning false leaves the levels untouched, and the general solver can then do the work.
bool whereShortCut(WhereLoopBuilder* builder) {
  WhereInfo* info = builder->info;
  if ((info->callerFlags & kWhereOrSubclause) != 0) return false;
  SrcItem* item = &info->from->items[0];
  Table* table = item->table;
  if (zorbel3IsVirtual(table) || item->flags.isIndexedBy || item->indexedByIndex != nullptr) {
    return false;
  }
  int cursor = item->cursor;
  WhereClause* clause = &info->clause;
  WhereLoop* loop = builder->newLoop;
  whereLoopInit(loop);
  // Column -1 asks for the rowid. It is tried before any index, being the cheaper lookup at 33
  // against 39.
  WhereTerm* term = zorbel3WhereFindTerm(clause, cursor, -1, 0, kWoEq | kWoIs, nullptr);
  if (term != nullptr) {
    loop->flags = kLoopColumnEq | kLoopIpk | kLoopOneRow;
    loop->terms[0] = term;
    loop->termCount = 1;
    loop->u.btree.eqCount = 1;
    loop->runCost = 33;  // a rowid lookup: 10 units
  } else {
    for (Index* index = table->indexes; index != nullptr; index = index->next) {
      // The terms are stored straight into loop->terms without growing it, so a key longer than
      // kLoopStaticTerms cannot be handled here. A partial index is passed over because it may
      // lack the wanted row.
      if (!isUniqueIndex(index) || index->partialWhere != nullptr ||
          index->keyColumnCount > kLoopStaticTerms) {
        continue;
      }
      // IS also matches NULL, and a unique index may hold several NULL keys. With a nullable
      // unique column x, "x IS NULL" can find three rows, which would break the one-row promise,
      // so IS is accepted only if the key cannot be NULL.
      uint32_t opMask = index->uniqueNotNull ? (kWoEq | kWoIs) : kWoEq;
      int j = 0;
      for (; j < index->keyColumnCount; j++) {
        term = zorbel3WhereFindTerm(clause, cursor, j, 0, opMask, index);
        if (term == nullptr) break;
        // A later index overwrites these slots from 0. termCount is set only after the full key
        // has matched, so terms from an index that failed halfway are not counted.
        loop->terms[j] = term;
      }
      if (j != index->keyColumnCount) continue;
      loop->flags = kLoopColumnEq | kLoopOneRow | kLoopIndexed;
      bool withoutRowidKey = !zorbel3HasRowid(table) && zorbel3IsPrimaryKeyIndex(index);
      // The table itself need not be read if the index holds every column the query uses, or if
      // the index is the primary key of a table without rowids and so is the table.
      if (index->covering || withoutRowidKey ||
          (item->columnsUsed & ~whereColumnsInIndex(index)) == 0) {
        loop->flags |= kLoopIdxOnly;
      }
      loop->termCount = static_cast<uint16_t>(j);
      loop->u.btree.eqCount = static_cast<uint16_t>(j);
      loop->u.btree.index = index;
      loop->runCost = 39;  // a unique index lookup: 15 units
      break;
    }
  }
  if (loop->flags == 0) return false;
  loop->outputRows = 1;
  loop->maskSelf = whereGetMask(&info->maskSet, cursor);
  info->levels[0].loop = loop;
  info->levels[0].tableCursor = cursor;
  info->levels[0].fromIndex = 0;
  info->outputRows = 1;
  // At most one row comes out, so any ORDER BY is met in full and DISTINCT has nothing to remove.
  if (info->orderBy != nullptr) info->orderedCount = static_cast<int8_t>(info->orderBy->count);
  if ((info->callerFlags & kWhereWantDistinct) != 0) info->distinct = kWhereDistinctUnique;
  return true;
}

// Walks the first loopCount loops of the path and then `last`, marking in a bit mask the ORDER BY
// terms already delivered in order. Returns the term count if all are met, a smaller count if only
// that many leading terms can ever be met, or -1 if a further inner loop might still complete the
// order. Bits are only added to *revMask, so the caller must pass it as 0.
int8_t wherePathSatisfiesOrderBy(WhereInfo* info, ExprList* orderBy, const WherePath* path,
                                 uint16_t flags, uint16_t loopCount, WhereLoop* last,
                                 Bitmask* revMask) {
  ParseContext* parse = info->parse;
  zorbel3* db = parse->db;
  if (loopCount > 0 && !zorbel3OptimizationEnabled(db, kOptOrderByIndexJoin)) return 0;
  int orderByCount = orderBy->count;
  // One bit is needed above the terms to build `all`. For 3 terms it is 8 - 1 = 7.
  if (orderByCount > kBitmaskBits - 1) return 0;

  bool orderDistinct = true;  // every loop so far delivers distinct order keys
  Bitmask satisfied = 0;
  const Bitmask all = maskBit(orderByCount) - 1;
  Bitmask orderDistinctMask = 0;
  Bitmask ready = 0;
  uint32_t eqOpMask = kWoEq | kWoIs | kWoIsNull;
  if ((flags & kWhereOrderByLimit) != 0) eqOpMask |= kWoIn;
  WhereLoop* loop = nullptr;
  for (int level = 0; orderDistinct && satisfied < all && level <= loopCount; level++) {
    // `loop` still points to the previous level here, so this must come before it is reassigned.
    // `ready` then holds exactly the loops outside the current one.
    if (level > 0) ready |= loop->maskSelf;
    if (level < loopCount) {
      loop = path->loops[level];
      // In this mode only the innermost loop is judged, for fixed values of the outer ones. The
      // outer loops are walked just to collect their masks in `ready`.
      if ((flags & kWhereOrderByLimit) != 0) continue;
    } else {
      loop = last;
    }
    if ((loop->flags & kLoopVirtualTable) != 0) {
      if (loop->u.vtab.orderedCount != 0) satisfied = all;
      break;
    }
    int cursor = info->from->items[loop->item].cursor;

    // Terms fixed by an equality against outer loops are satisfied.
    for (int i = 0; i < orderByCount; i++) {
      if ((maskBit(i) & satisfied) != 0) continue;
      const Expr* term = zorbel3ExprSkipCollate(orderBy->items[i].expr);
      if (term == nullptr || term->op != TK_COLUMN_REF || term->table != cursor) continue;
      WhereTerm* fixed =
          zorbel3WhereFindTerm(&info->clause, cursor, term->column, ~ready, eqOpMask, nullptr);
      if (fixed == nullptr) continue;
      if (fixed->operators == kWoIn) {
        // Only an IN the loop itself drives fixes the order.
        int j = 0;
        while (j < loop->termCount && fixed != loop->terms[j]) j++;
        if (j >= loop->termCount) continue;
      }
      // An equality fixes the order only under the same collation. With a case-blind x = 'a', both
      // 'a' and 'A' pass, and a binary ORDER BY x still has to tell them apart. Rowids are
      // integers, so they skip the test.
      if ((fixed->operators & (kWoEq | kWoIs)) != 0 && term->column >= 0) {
        const char* wanted = whereCollationName(parse, orderBy->items[i].expr);
        const char* given = whereCollationName(parse, fixed->expr);
        if (zorbel3_stricmp(wanted, given) != 0) continue;
      }
      satisfied |= maskBit(i);
    }

    // A loop of at most one row cannot disturb the order, so its index columns need no look.
    if ((loop->flags & kLoopOneRow) == 0) {
      const Index* index = nullptr;
      int keyColumns = 0;
      int columns = 1;
      if ((loop->flags & kLoopIpk) != 0) {
        // Rows in rowid order.
      } else if ((index = loop->u.btree.index) == nullptr || index->unordered) {
        return 0;
      } else {
        keyColumns = index->keyColumnCount;
        columns = index->columnCount;
        // A unique key gives one row per key value, so an inner loop may go on refining the order.
        // The column walk below withdraws this where NULLs or unmatched key columns spoil it.
        orderDistinct = isUniqueIndex(index);
      }
      bool rev = false;
      bool revSet = false;
      bool distinctColumns = false;
      for (int j = 0; j < columns; j++) {
        bool searchOnce = true;
        // The first skipCount columns have no equality term of their own and run through many
        // values, so they must be matched like unconstrained columns.
        if (j < loop->u.btree.eqCount && j >= loop->u.btree.skipCount) {
          uint16_t op = loop->terms[j]->operators;
          // A column held to one value does not affect the order, so the next index column takes
          // over. On an index (a, b) with a = 5, rows arrive in b order. IS NULL also ends
          // distinctness, since many entries of a unique index may be NULL.
          if ((op & eqOpMask) != 0) {
            if ((op & kWoIsNull) != 0) orderDistinct = false;
            continue;
          }
          if ((op & kWoIn) != 0) {
            // A member of a row-value IN that also constrains a later column
            // follows the order of the pairs, not of this column.
            const Expr* in = loop->terms[j]->expr;
            for (int i = j + 1; i < loop->u.btree.eqCount; i++) {
              if (loop->terms[i] != nullptr && loop->terms[i]->expr == in) {
                searchOnce = false;
                break;
              }
            }
          }
        }
        int column;
        uint8_t revIndex;
        if (index != nullptr) {
          column = index->columns[j];
          revIndex = index->sortOrders[j];
          // The integer primary key column is another name for the rowid, so it is mapped to -1 to
          // match how ORDER BY terms refer to it.
          if (column >= 0 && column == index->table->integerKey) column = -1;
        } else {
          column = kIndexColumnRowid;
          revIndex = 0;
        }
        // An unconstrained column that may be NULL breaks distinctness.
        if (orderDistinct && column >= 0 && j >= loop->u.btree.eqCount &&
            index->table->columns[column].notNull == 0) {
          orderDistinct = false;
        }
        bool match = false;
        int i = 0;
        for (; searchOnce && i < orderByCount; i++) {
          if ((maskBit(i) & satisfied) != 0) continue;
          const Expr* term = zorbel3ExprSkipCollate(orderBy->items[i].expr);
          // ORDER BY may match only its first unsatisfied term, while GROUP BY and DISTINCT may
          // match in any sequence. On an index (a, b), ORDER BY b, a stops at column a, but GROUP
          // BY b, a takes a as its second term and then b as its first.
          if ((flags & (kWhereGroupBy | kWhereDistinctBy)) == 0) searchOnce = false;
          if (term == nullptr) continue;
          if (column >= kIndexColumnRowid) {
            if (term->op != TK_COLUMN_REF || term->table != cursor || term->column != column) {
              continue;
            }
          } else {
            if (zorbel3ExprCompare(term, zorbel3ExprSkipCollate(index->columnExprs->items[j].expr),
                                   cursor) != 0) {
              continue;
            }
          }
          if (column >= 0) {
            const char* wanted = whereCollationName(parse, orderBy->items[i].expr);
            if (zorbel3_stricmp(wanted, index->collations[j]) != 0) continue;
          }
          match = true;
          break;
        }
        if (match && (flags & kWhereGroupBy) == 0) {
          // The direction is fixed by the first matched column; GROUP BY
          // does not care.
          bool wantDesc = orderBy->items[i].sortOrder != 0;
          if (revSet) {
            // The scan direction cannot change within a loop, so later columns must agree with it.
            // For an index (a, b DESC) and ORDER BY a DESC, b, column a sets rev, the reversed
            // scan yields b ascending, and both match. ORDER BY a DESC, b DESC would stop at b.
            if ((rev != (revIndex != 0)) != wantDesc) match = false;
          } else {
            rev = (revIndex != 0) != wantDesc;
            // The bit is numbered by nesting level, not by FROM position.
            if (rev) *revMask |= maskBit(level);
            revSet = true;
          }
        }
        if (match) {
          if (column == kIndexColumnRowid) distinctColumns = true;
          satisfied |= maskBit(i);
        } else {
          // Past an unmatched column the rows are no longer in order, so the walk ends. If the gap
          // falls within the key, equal order values may cover several rows. After a fully matched
          // key, distinctness stands as it was.
          if (j == 0 || j < keyColumns) orderDistinct = false;
          break;
        }
      }
      // Applied after the walk so that a matched rowid overrides an earlier loss of distinctness
      // through a non-unique index or a nullable column.
      if (distinctColumns) orderDistinct = true;
    }

    // Terms that are constant, or use only loops walked so far, are now
    // satisfied too.
    if (orderDistinct) {
      orderDistinctMask |= loop->maskSelf;
      for (int i = 0; i < orderByCount; i++) {
        if ((maskBit(i) & satisfied) != 0) continue;
        Expr* term = orderBy->items[i].expr;
        Bitmask used = zorbel3WhereExprUsage(&info->maskSet, term);
        // A term that reads no table yet is not constant, such as a random() call, can change from
        // row to row and must not be counted.
        if (used == 0 && !zorbel3ExprIsConstant(term)) continue;
        if ((used & ~orderDistinctMask) == 0) satisfied |= maskBit(i);
      }
    }
  }
  if (satisfied == all) return static_cast<int8_t>(orderByCount);
  if (!orderDistinct) {
    // Only an unbroken run of leading terms helps a sorter. With terms 1 and 3 of three satisfied,
    // the mask 5 fails the prefix 3 and passes the prefix 1, so the result is 1.
    for (int i = orderByCount - 1; i > 0; i--) {
      Bitmask prefix = maskBit(i) - 1;
      if ((satisfied & prefix) == prefix) return static_cast<int8_t>(i);
    }
    return 0;
  }
  return -1;
}

// Keeps up to maxChoice partial paths per level rather than every join order, so the result is the
// cheapest path found, not a proven optimum. With sortRows 0 the order is ignored and no sorting
// cost is charged. Returns ZORBEL_NOMEM or ZORBEL_ERROR before any level is written.
int wherePathSolver(WhereInfo* info, LogEst sortRows) {
  ParseContext* parse = info->parse;
  zorbel3* db = parse->db;
  int levelCount = info->levelCount;
  // One path for a single table, 5 for two, 10 for more.
  int maxChoice = levelCount <= 1 ? 1 : (levelCount == 2 ? 5 : 10);
  int orderByCount = (info->orderBy == nullptr || sortRows == 0) ? 0 : info->orderBy->count;

  // One block holds both path arrays, then their loop pointers, then the sorting costs, running
  // from the strictest alignment to the loosest.
  uint64_t bytes = (sizeof(WherePath) + sizeof(WhereLoop*) * static_cast<uint64_t>(levelCount)) *
                       static_cast<uint64_t>(maxChoice) * 2 +
                   sizeof(LogEst) * static_cast<uint64_t>(orderByCount);
  char* space = static_cast<char*>(zorbel3DbMallocRawNN(db, bytes));
  if (space == nullptr) return ZORBEL_NOMEM;
  WherePath* to = reinterpret_cast<WherePath*>(space);
  WherePath* from = to + maxChoice;
  // The block is not zeroed, so the empty starting path is cleared here. This must precede the
  // loop below, which sets its `loops` pointer.
  std::memset(from, 0, sizeof(from[0]));
  auto* loopSlots = reinterpret_cast<WhereLoop**>(from + maxChoice);
  for (int i = 0; i < maxChoice * 2; i++) {
    to[i].loops = loopSlots;
    loopSlots += levelCount;
  }
  LogEst* sortCosts = nullptr;
  if (orderByCount > 0) {
    // 0 means "not computed yet": a real sorting cost is never 0.
    sortCosts = reinterpret_cast<LogEst*>(loopSlots);
    std::memset(sortCosts, 0, sizeof(LogEst) * static_cast<size_t>(orderByCount));
  }

  // An automatic index must pay back within the first 28 rows.
  from[0].outputRows = parse->estimatedRuns < 48 ? parse->estimatedRuns : LogEst{48};
  // -1 marks the order as undecided, so the first loop will be tested. Without terms to satisfy,
  // the value is 0 and the test is never called.
  from[0].ordered =
      levelCount > 0 && orderByCount > 0 ? int8_t{-1} : static_cast<int8_t>(orderByCount);
  int fromCount = 1;
  for (int level = 0; level < levelCount; level++) {
    int toCount = 0;
    int worst = 0;
    LogEst worstCost = 0;
    LogEst worstUnsorted = 0;
    for (int p = 0; p < fromCount; p++) {
      WherePath* source = &from[p];
      for (WhereLoop* loop = info->loops; loop != nullptr; loop = loop->next) {
        info->plannerWork++;
        // A loop can join only after the tables it depends on, and the next test keeps a FROM item
        // from being used twice.
        if ((loop->prereq & ~source->maskLoop) != 0) continue;
        if ((loop->maskSelf & source->maskLoop) != 0) continue;
        // An automatic index for a loop that runs less than twice is waste.
        if ((loop->flags & kLoopAutoIndex) != 0 && source->outputRows < 10) continue;
        // The setup is paid once and the run cost once per outer row. A rowid lookup of 33 under
        // 100 outer rows (66) gives 99, about 1000 units.
        LogEst unsorted = zorbel3LogEstAdd(loop->setupCost,
                                           static_cast<LogEst>(loop->runCost + source->outputRows));
        unsorted = zorbel3LogEstAdd(unsorted, source->unsortedCost);
        LogEst rows = static_cast<LogEst>(source->outputRows + loop->outputRows);
        Bitmask mask = source->maskLoop | loop->maskSelf;
        Bitmask rev = 0;
        int8_t ordered = source->ordered;
        // An undecided order is judged again over the whole path with the new loop. A decided one
        // cannot improve with inner loops, so it is carried over with its reversal mask.
        if (ordered < 0) {
          ordered = wherePathSatisfiesOrderBy(info, info->orderBy, source, info->callerFlags,
                                              static_cast<uint16_t>(level), loop, &rev);
        } else {
          rev = source->revLoop;
        }
        LogEst cost = unsorted;
        if (ordered >= 0 && ordered < orderByCount) {
          if (sortCosts[ordered] == 0) {
            sortCosts[ordered] = whereSortingCost(info, sortRows, orderByCount, ordered);
          }
          cost = zorbel3LogEstAdd(unsorted, sortCosts[ordered]);
        }

        // A path over the same loops with the same known/unknown order?
        int j = 0;
        for (; j < toCount; j++) {
          // A path of undecided order is kept beside a cheaper one of decided order, since it may
          // yet avoid the sort.
          if (to[j].maskLoop == mask && (to[j].ordered < 0) == (ordered < 0)) break;
        }
        WherePath* target;
        if (j >= toCount) {
          // `worst` and its costs are valid only once the array is full. Until then a new path
          // takes a free slot.
          if (toCount >= maxChoice &&
              (cost > worstCost || (cost == worstCost && unsorted >= worstUnsorted))) {
            continue;
          }
          j = toCount < maxChoice ? toCount++ : worst;
          target = &to[j];
        } else {
          target = &to[j];
          // Ties on cost fall to fewer output rows and then to the lower unsorted cost. On a full
          // tie the earlier path stays.
          if (target->cost < cost ||
              (target->cost == cost &&
               (target->outputRows < rows ||
                (target->outputRows == rows && target->unsortedCost <= unsorted)))) {
            continue;
          }
        }
        target->maskLoop = mask;
        target->revLoop = rev;
        target->outputRows = rows;
        target->cost = cost;
        target->unsortedCost = unsorted;
        target->ordered = ordered;
        // Copies the pointers into the target's own slots. Source and target lie in different
        // arrays, so they cannot overlap.
        std::memcpy(target->loops, source->loops, sizeof(WhereLoop*) * static_cast<size_t>(level));
        target->loops[level] = loop;
        if (toCount >= maxChoice) {
          worst = 0;
          worstCost = to[0].cost;
          worstUnsorted = to[0].unsortedCost;
          for (int k = 1; k < maxChoice; k++) {
            if (to[k].cost > worstCost ||
                (to[k].cost == worstCost && to[k].unsortedCost > worstUnsorted)) {
              worstCost = to[k].cost;
              worstUnsorted = to[k].unsortedCost;
              worst = k;
            }
          }
        }
      }
    }
    // The paths just built become the sources for the next level, and the old array is reused. The
    // block is later freed through `space`, because `to` and `from` trade places.
    WherePath* swap = to;
    to = from;
    from = swap;
    fromCount = toCount;
  }

  // Reached when no path could take another loop at some level, for example because the remaining
  // candidates all wait for one another's tables.
  if (fromCount == 0) {
    zorbel3ErrorMsg(parse, "no query solution");
    zorbel3DbFree(db, space);
    return ZORBEL_ERROR;
  }
  WherePath* best = &from[0];
  for (int i = 1; i < fromCount; i++) {
    if (best->cost > from[i].cost) best = &from[i];
  }
  for (int level = 0; level < levelCount; level++) {
    NestLevel* nest = &info->levels[level];
    WhereLoop* loop = best->loops[level];
    nest->loop = loop;
    nest->fromIndex = loop->item;
    nest->tableCursor = info->from->items[loop->item].cursor;
  }

  if ((info->callerFlags & kWhereWantDistinct) != 0 &&
      (info->callerFlags & kWhereDistinctBy) == 0 && info->distinct == kWhereDistinctNoop &&
      sortRows != 0 && levelCount > 0 && info->resultList != nullptr) {
    Bitmask unused = 0;
    // The result columns are tested as if they were ORDER BY terms in any sequence. If all are
    // met, equal rows arrive next to each other and duplicates can be dropped by comparing
    // neighbours.
    int ordered = wherePathSatisfiesOrderBy(info, info->resultList, best, kWhereDistinctBy,
                                            static_cast<uint16_t>(levelCount - 1),
                                            best->loops[levelCount - 1], &unused);
    if (ordered == info->resultList->count) info->distinct = kWhereDistinctOrdered;
  }
  info->orderedInnerLoop = 0;
  if (info->orderBy != nullptr) {
    if ((info->callerFlags & kWhereDistinctBy) != 0) {
      if (best->ordered == info->orderBy->count) info->distinct = kWhereDistinctOrdered;
    } else {
      info->orderedCount = best->ordered;
      info->revMask = best->revLoop;
      // Both -1 and 0 mean that the full result has no usable order. The innermost loop may still
      // deliver sorted rows for each outer row, which is tested next.
      if (info->orderedCount <= 0) {
        info->orderedCount = 0;
        if (levelCount > 0) {
          uint32_t lastFlags = best->loops[levelCount - 1]->flags;
          if ((lastFlags & kLoopOneRow) == 0 &&
              (lastFlags & (kLoopIpk | kLoopColumnIn)) != (kLoopIpk | kLoopColumnIn)) {
            Bitmask mask = 0;
            int ordered = wherePathSatisfiesOrderBy(info, info->orderBy, best, kWhereOrderByLimit,
                                                    static_cast<uint16_t>(levelCount - 1),
                                                    best->loops[levelCount - 1], &mask);
            if (ordered == info->orderBy->count) {
              info->orderedInnerLoop = 1;
              info->revMask = mask;
            }
          }
        }
      }
    }
    if ((info->callerFlags & kWhereSortByGroup) != 0 &&
        info->orderedCount == info->orderBy->count && levelCount > 0) {
      Bitmask mask = 0;
      // Grouping accepted the terms in any sequence and direction. Flags of 0 repeat the test
      // under strict ORDER BY rules, and on success the reversal mask is replaced because
      // direction now matters.
      int ordered = wherePathSatisfiesOrderBy(info, info->orderBy, best, 0,
                                              static_cast<uint16_t>(levelCount - 1),
                                              best->loops[levelCount - 1], &mask);
      if (ordered == info->orderBy->count) {
        info->sorted = 1;
        info->revMask = mask;
      }
    }
  }
  info->outputRows = best->outputRows;
  zorbel3DbFree(db, space);
  return ZORBEL_OK;
}
