// The planning half of zorbel3WhereBegin (the steps from splitting the WHERE
// clause to the one-pass decision) and the freeing of a plan.
#include <cstring>

#include "zorbel3/query/where_int.h"

namespace {

// Rounds up to the engine's 8-byte alignment.
constexpr uint64_t round8(uint64_t bytes) { return (bytes + 7) & ~uint64_t{7}; }

// Drops trailing LEFT JOIN levels that cannot change the result: the right
// table is not read by the result or the ORDER BY, every term on it comes
// from its ON clause, and it matches at most one row (or DISTINCT is
// wanted, which removes the duplicates it could add).
void whereOmitNoopJoins(WhereInfo* info, ExprList* orderBy) {
  Bitmask used = zorbel3WhereExprListUsage(&info->maskSet, info->resultList);
  if (orderBy != nullptr) used |= zorbel3WhereExprListUsage(&info->maskSet, orderBy);
  while (info->levelCount >= 2) {
    WhereLoop* loop = info->levels[info->levelCount - 1].loop;
    if ((info->from->items[loop->item].joinType & kJoinLeft) == 0) break;
    if ((info->callerFlags & kWhereWantDistinct) == 0 && (loop->flags & kLoopOneRow) == 0) break;
    if ((used & loop->maskSelf) != 0) break;
    int i = 0;
    for (; i < info->clause.termCount; i++) {
      const WhereTerm* term = &info->clause.terms[i];
      if ((term->prereqAll & loop->maskSelf) != 0 && (term->expr->flags & kExprFromJoin) == 0) {
        break;
      }
    }
    if (i < info->clause.termCount) break;
    info->levelCount--;
  }
}

}  // namespace

WhereInfo* whereBeginPlan(ParseContext* parse, SrcList* from, Expr* where, ExprList* orderBy,
                          ExprList* resultList, uint16_t flags, int auxiliary) {
  zorbel3* db = parse->db;
  // An ORDER BY of 64 terms or more cannot be tracked in a mask.
  if (orderBy != nullptr && orderBy->count >= kBitmaskBits) orderBy = nullptr;
  if (!zorbel3OptimizationEnabled(db, kOptDistinct)) flags &= ~kWhereWantDistinct;
  if (from->count > kBitmaskBits) {
    zorbel3ErrorMsg(parse, "at most %d tables in a join", kBitmaskBits);
    return nullptr;
  }
  // An OR branch plans its first item only; the others are outer loops.
  int levelCount = (flags & kWhereOrSubclause) != 0 ? 1 : from->count;

  uint64_t infoBytes = round8(sizeof(WhereInfo));
  uint64_t levelBytes = round8(sizeof(NestLevel) * static_cast<uint64_t>(levelCount));
  auto* memory =
      static_cast<char*>(zorbel3DbMallocZero(db, infoBytes + levelBytes + sizeof(WhereLoop)));
  if (memory == nullptr) return nullptr;
  auto* info = reinterpret_cast<WhereInfo*>(memory);
  info->levels = reinterpret_cast<NestLevel*>(memory + infoBytes);
  info->shortcutLoop = reinterpret_cast<WhereLoop*>(memory + infoBytes + levelBytes);
  whereLoopInit(info->shortcutLoop);
  info->parse = parse;
  info->from = from;
  info->orderBy = orderBy;
  info->resultList = resultList;
  info->onePassCursors[0] = info->onePassCursors[1] = -1;
  info->levelCount = static_cast<uint8_t>(levelCount);
  info->breakLabel = info->continueLabel = zorbel3ParseMakeLabel(parse);
  info->callerFlags = flags;
  info->auxiliary = auxiliary;
  info->limitEstimate = static_cast<LogEst>((flags & kWhereUseLimit) != 0 ? auxiliary : 0);
  info->savedQueryLoop = parse->estimatedRuns;
  whereMaskSetInit(&info->maskSet);
  whereClauseInit(&info->clause, info);
  zorbel3WhereSplit(&info->clause, where, TK_AND);

  // Constant terms are tested once, before any cursor opens (the coding
  // half emits them first); with no FROM item every term is constant.
  for (int i = 0; i < info->clause.termCount; i++) {
    WhereTerm* term = &info->clause.terms[i];
    if (levelCount == 0 || zorbel3ExprIsConstantNotJoin(term->expr)) {
      term->flags |= kTermCoded | kTermConstant;
    }
  }
  if (levelCount == 0) {
    if (orderBy != nullptr) info->orderedCount = static_cast<int8_t>(orderBy->count);
    if ((flags & kWhereWantDistinct) != 0) info->distinct = kWhereDistinctUnique;
  }

  // Mask bits in FROM order (also for the items an OR branch leaves out),
  // and table-valued function arguments as terms.
  for (int i = 0; i < from->count; i++) {
    whereMaskSetAdd(&info->maskSet, from->items[i].cursor);
    whereTabFuncArgs(parse, &from->items[i], &info->clause);
  }
  whereExprAnalyzeAll(from, &info->clause);
  if (db->oomRaised || parse->errorCount != 0) {
    whereInfoFree(db, info);
    return nullptr;
  }

  if ((info->callerFlags & kWhereWantDistinct) != 0) {
    if (whereIsDistinctRedundant(parse, from, &info->clause, resultList)) {
      info->distinct = kWhereDistinctUnique;
    } else if (orderBy == nullptr) {
      // Ordering the rows by the result list makes duplicates adjacent.
      info->callerFlags |= kWhereDistinctBy;
      info->orderBy = resultList;
    }
  }

  WhereLoopBuilder builder;
  std::memset(&builder, 0, sizeof(builder));
  builder.info = info;
  builder.clause = &info->clause;
  builder.orderBy = orderBy;
  builder.newLoop = info->shortcutLoop;
  if (levelCount != 1 || !whereShortCut(&builder)) {
    int rc = whereLoopAddAll(&builder);
    if (rc == ZORBEL_OK) rc = wherePathSolver(info, 0);
    if (rc == ZORBEL_OK && info->orderBy != nullptr) {
      rc = wherePathSolver(info, static_cast<LogEst>(info->outputRows + 1));
    }
    if (rc != ZORBEL_OK || db->oomRaised) {
      whereInfoFree(db, info);
      return nullptr;
    }
  }
  if (info->orderBy == nullptr && (db->flags & kFlagReverseOrder) != 0) info->revMask = kAllBits;
  if (parse->errorCount != 0 || db->oomRaised) {
    whereInfoFree(db, info);
    return nullptr;
  }

  if (info->levelCount >= 2 && resultList != nullptr &&
      zorbel3OptimizationEnabled(db, kOptOmitNoopJoin)) {
    whereOmitNoopJoins(info, orderBy);
  }
  parse->estimatedRuns = static_cast<int16_t>(parse->estimatedRuns + info->outputRows);

  // One pass for UPDATE and DELETE: a one-row loop, or with permission any
  // loop not on a virtual table. Changing the rows needs the table row, so
  // a covering index is not enough.
  if ((flags & kWhereOnePassDesired) != 0 && info->levelCount > 0) {
    WhereLoop* loop = info->levels[0].loop;
    bool oneRow = (loop->flags & kLoopOneRow) != 0;
    if (oneRow ||
        ((flags & kWhereOnePassMultiRow) != 0 && (loop->flags & kLoopVirtualTable) == 0)) {
      info->onePass = static_cast<uint8_t>(oneRow ? kOnePassSingle : kOnePassMulti);
      if (zorbel3HasRowid(from->items[0].table) && (loop->flags & kLoopIdxOnly) != 0) {
        if ((flags & kWhereOnePassMultiRow) != 0) info->forDelete = 1;
        loop->flags &= ~kLoopIdxOnly;
      }
    }
  }
  return info;
}

void whereInfoFree(zorbel3* db, WhereInfo* info) {
  if (info == nullptr) return;
  for (int i = 0; i < info->levelCount; i++) {
    NestLevel* level = &info->levels[i];
    if (level->loop != nullptr && (level->loop->flags & kLoopInAble) != 0) {
      zorbel3DbFree(db, level->u.in.loops);
    }
  }
  whereClauseClear(&info->clause);
  while (info->loops != nullptr) {
    WhereLoop* loop = info->loops;
    info->loops = loop->next;
    whereLoopDelete(db, loop);
  }
  whereLoopClear(db, info->shortcutLoop);
  zorbel3DbFree(db, info);
}
