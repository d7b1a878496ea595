// The WHERE loops, as an interim: a full scan of each FROM item in FROM
// order (a co-routine's rows, a materialised subquery's ephemeral table, or
// a catalog table), with the WHERE terms tested at the first level where all
// the tables they use are available, LEFT JOINs with their match flag and
// NULL row, and constant terms tested once before any loop.
//
// TODO: the query planner (WHERE analysis, candidate loops and their costs,
// join order, ORDER BY and DISTINCT answers, index lookups, IN loops,
// automatic indexes, one-pass modes) replaces the body of this file behind
// the same interface; until then every plan is a nest of full scans that
// delivers no ORDER BY in order and no DISTINCT answer.
#include "zorbel3/api/connection.h"
#include "zorbel3/query/query_int.h"

namespace {

enum class LoopKind : uint8_t { kCoroutine, kRecursive, kScan };

struct WhereLevel {
  int item;    // index of the FROM item
  int cursor;  // its cursor
  LoopKind kind;
  int breakLabel;
  int continueLabel;
  int top;            // address the step jumps back to
  int matchRegister;  // LEFT JOIN: set once the level produced a row, else 0
  int firstBody;      // address of the LEFT JOIN's "matched" code
  int bodyAddress;    // first instruction of the level's loop
};

struct WhereTermSlot {
  Expr* expr;
  bool coded;
};

}  // namespace

struct WhereInfo {
  ParseContext* parse;
  SrcList* from;
  ExprList* orderBy;
  uint16_t flags;
  int breakLabel;
  int continueLabel;
  int16_t savedLoopEstimate;
  int orderedCount;
  uint8_t distinct;
  LogEst outputRows;
  WhereTermSlot* terms;
  int termCount;
  int levelCount;
  WhereLevel levels[1];
};

namespace {

void splitAnd(zorbel3* db, Expr* expr, WhereTermSlot** terms, int* count) {
  if (expr == nullptr) return;
  Expr* core = zorbel3ExprSkipCollate(expr);
  if (core != nullptr && core->op == TK_AND) {
    splitAnd(db, core->left, terms, count);
    splitAnd(db, core->right, terms, count);
    return;
  }
  int index = -1;
  *terms = static_cast<WhereTermSlot*>(
      zorbel3ArrayAllocate(db, *terms, sizeof(WhereTermSlot), count, &index));
  if (index >= 0) (*terms)[index] = WhereTermSlot{expr, false};
}

// The cursors a term needs, against the levels of the plan: the highest
// level whose cursor it reads (an ON-clause term also needs the right table
// of its join), or -1 when it reads none of them.
struct TermLevel {
  const WhereInfo* info;
  int level;
};

int levelOfCursor(const WhereInfo* info, int cursor) {
  for (int i = 0; i < info->levelCount; i++) {
    if (info->levels[i].cursor == cursor) return i;
  }
  return -1;
}

int termLevelStep(Walker* walker, Expr* expr) {
  auto* state = static_cast<TermLevel*>(walker->u.pointer);
  int cursor = -1;
  if (expr->op == TK_COLUMN_REF || expr->op == TK_AGG_COLUMN_REF) cursor = expr->table;
  if (cursor >= 0) {
    int level = levelOfCursor(state->info, cursor);
    if (level > state->level) state->level = level;
  }
  return kWalkContinue;
}

int termLevelSelect(Walker* /*walker*/, Select* /*select*/) { return kWalkContinue; }

int termLevel(const WhereInfo* info, Expr* term) {
  TermLevel state{info, -1};
  Walker walker{};
  walker.exprCallback = termLevelStep;
  walker.selectCallback = termLevelSelect;
  walker.u.pointer = &state;
  zorbel::ignoreResult(zorbel3WalkExpr(&walker, term));
  if ((term->flags & kExprFromJoin) != 0) {
    int level = levelOfCursor(info, term->rightJoinTable);
    if (level > state.level) state.level = level;
  }
  return state.level;
}

void explainScan(ParseContext* parse, const SrcItem* item, int level, int fromIndex) {
  if (parse->explain != 2) return;
  zorbel3* db = parse->db;
  char* text;
  const char* alias = item->alias;
  if (item->select != nullptr) {
    text = zorbel3MPrintf(db, "SCAN SUBQUERY %d%s%s", item->selectNumber,
                          alias != nullptr ? " AS " : "", alias != nullptr ? alias : "");
  } else {
    text = zorbel3MPrintf(db, "SCAN TABLE %s%s%s", item->table->name,
                          alias != nullptr ? " AS " : "", alias != nullptr ? alias : "");
  }
  zorbel3VdbeAddOp4(parse->vdbe, OP_Explain, parse->selectNumber, level, fromIndex, text,
                    P4_TEXT_OWNED);
}

// Turns the reads of `cursor` from `start` on into copies of the
// co-routine's output registers from `first`.
void translateColumnToCopy(Vdbe* program, int start, int cursor, int first) {
  int end = zorbel3VdbeCurrentAddr(program);
  for (int address = start; address < end; address++) {
    VdbeOp* op = zorbel3VdbeGetOp(program, address);
    if (op->p1 != cursor) continue;
    if (op->opcode == OP_Column) {
      op->opcode = OP_Copy;
      op->p1 = op->p2 + first;
      op->p2 = op->p3;
      op->p3 = 0;
    } else if (op->opcode == OP_Rowid) {
      op->opcode = OP_Null;
      op->p1 = 0;
      op->p3 = 0;
    }
  }
}

void codeTermsAtLevel(WhereInfo* info, int level, bool afterMatch) {
  ParseContext* parse = info->parse;
  WhereLevel* current = &info->levels[level];
  for (int t = 0; t < info->termCount; t++) {
    WhereTermSlot* slot = &info->terms[t];
    if (slot->coded) continue;
    if (termLevel(info, slot->expr) > level) continue;
    // Before the match flag of a LEFT JOIN is set only the ON-clause terms
    // of that join decide whether the right row matches.
    if (!afterMatch && current->matchRegister != 0 && (slot->expr->flags & kExprFromJoin) == 0) {
      continue;
    }
    zorbel3ExprIfFalse(parse, slot->expr, current->continueLabel, kJumpIfNull);
    slot->coded = true;
  }
}

}  // namespace

WhereInfo* zorbel3WhereBegin(ParseContext* parse, SrcList* from, Expr* where, ExprList* orderBy,
                             ExprList* /*resultList*/, uint16_t flags, int /*aux*/) {
  zorbel3* db = parse->db;
  Vdbe* program = zorbel3GetVdbe(parse);
  if (program == nullptr) return nullptr;
  int levelCount = from != nullptr ? from->count : 0;
  if (levelCount > 64) {
    zorbel3ErrorMsg(parse, "at most %d tables in a join", 64);
    return nullptr;
  }
  uint64_t bytes = sizeof(WhereInfo) + sizeof(WhereLevel) * static_cast<uint64_t>(levelCount);
  auto* info = static_cast<WhereInfo*>(zorbel3DbMallocZero(db, bytes));
  if (info == nullptr) return nullptr;
  if ((db->optFlags & 0x0008) == 0) parse->constantFactoringOk = 1;
  info->parse = parse;
  info->from = from;
  info->orderBy = orderBy;
  info->flags = flags;
  info->levelCount = levelCount;
  info->breakLabel = zorbel3VdbeMakeLabel(program);
  info->continueLabel = info->breakLabel;
  info->savedLoopEstimate = parse->estimatedRuns;
  for (int i = 0; i < levelCount; i++) {
    info->levels[i].item = i;
    info->levels[i].cursor = from->items[i].cursor;
  }
  splitAnd(db, where, &info->terms, &info->termCount);

  // Terms that read no table of this plan decide once, before any loop.
  for (int t = 0; t < info->termCount; t++) {
    WhereTermSlot* slot = &info->terms[t];
    if (levelCount == 0 ||
        (zorbel3ExprIsConstantNotJoin(slot->expr) && termLevel(info, slot->expr) < 0)) {
      zorbel3ExprIfFalse(parse, slot->expr, info->breakLabel, kJumpIfNull);
      slot->coded = true;
    }
  }
  if (levelCount == 0) {
    if (orderBy != nullptr) info->orderedCount = orderBy->count;
    if ((flags & kWhereWantDistinct) != 0) info->distinct = kWhereDistinctUnique;
    return info;
  }

  LogEst rows = 0;
  for (int i = 0; i < levelCount; i++) {
    WhereLevel* level = &info->levels[i];
    SrcItem* item = &from->items[i];
    Table* table = item->table;
    if (table != nullptr) rows = static_cast<LogEst>(rows + table->rowEstimate);
    if (item->flags.viaCoroutine) {
      level->kind = LoopKind::kCoroutine;
    } else if (item->flags.isRecursive) {
      level->kind = LoopKind::kRecursive;
    } else {
      level->kind = LoopKind::kScan;
      if (item->select == nullptr && table != nullptr && (table->flags & kTableEphemeral) == 0) {
        if (zorbel3IsVirtual(table)) {
          // TODO: virtual-table loops (VOpen, VFilter, VNext) come with
          // virtual tables.
          zorbel3ErrorMsg(parse, "no such module: %s", table->name);
          zorbel3DbFree(db, info->terms);
          zorbel3DbFree(db, info);
          return nullptr;
        }
        int slot = zorbel3SchemaToSlot(db, table->schema);
        queryVerifyAndLock(parse, slot, table->rootPage, table->name);
        zorbel3VdbeAddOp3(program, OP_OpenRead, item->cursor, table->rootPage, slot);
        if (zorbel3HasRowid(table) && table->columnCount <= 63) {
          int used = 0;
          for (uint64_t mask = item->columnsUsed; mask != 0; mask >>= 1) used++;
          zorbel3VdbeChangeP4(program, -1,
                              reinterpret_cast<const char*>(static_cast<intptr_t>(used)),
                              P4_INT32_VALUE);
        }
      }
    }
  }
  info->outputRows = rows;

  for (int i = 0; i < levelCount; i++) {
    WhereLevel* level = &info->levels[i];
    SrcItem* item = &from->items[i];
    explainScan(parse, item, i, i);
    level->bodyAddress = zorbel3VdbeCurrentAddr(program);
    level->breakLabel = zorbel3VdbeMakeLabel(program);
    level->continueLabel = zorbel3VdbeMakeLabel(program);
    if (i > 0 && (item->joinType & kJoinLeft) != 0) {
      level->matchRegister = zorbel3NewRegister(parse);
      zorbel3VdbeAddOp2(program, OP_Integer, 0, level->matchRegister);
    }
    switch (level->kind) {
      case LoopKind::kCoroutine:
        zorbel3VdbeAddOp3(program, OP_InitCoroutine, item->returnRegister, 0, item->fillAddress);
        level->top = zorbel3VdbeAddOp2(program, OP_Yield, item->returnRegister, level->breakLabel);
        break;
      case LoopKind::kRecursive:
        // The single current row of the recursive table, in its pseudo cursor.
        level->top = -1;
        break;
      case LoopKind::kScan:
        level->top = 1 + zorbel3VdbeAddOp2(program, OP_Rewind, item->cursor, level->breakLabel);
        break;
    }
    codeTermsAtLevel(info, i, false);
    if (level->matchRegister != 0) {
      level->firstBody = zorbel3VdbeCurrentAddr(program);
      zorbel3VdbeAddOp2(program, OP_Integer, 1, level->matchRegister);
      zorbel3ExprCacheClear(parse);
      codeTermsAtLevel(info, i, true);
    }
    info->continueLabel = level->continueLabel;
  }
  parse->estimatedRuns = static_cast<int16_t>(parse->estimatedRuns + rows);
  return info;
}

void zorbel3WhereEnd(WhereInfo* info) {
  ParseContext* parse = info->parse;
  zorbel3* db = parse->db;
  Vdbe* program = parse->vdbe;
  zorbel3ExprCacheClear(parse);
  for (int i = info->levelCount - 1; i >= 0; i--) {
    WhereLevel* level = &info->levels[i];
    zorbel3VdbeResolveLabel(program, level->continueLabel);
    switch (level->kind) {
      case LoopKind::kCoroutine:
        zorbel3VdbeAddOp2(program, OP_Goto, 0, level->top);
        break;
      case LoopKind::kRecursive:
        break;
      case LoopKind::kScan:
        zorbel3VdbeAddOp2(program, OP_Next, level->cursor, level->top);
        zorbel3VdbeChangeP5(program, 1);
        break;
    }
    zorbel3VdbeResolveLabel(program, level->breakLabel);
    if (level->matchRegister != 0) {
      // No row of this level matched the outer row: it runs once more with
      // the level's table as a row of NULLs.
      int matched = zorbel3VdbeAddOp1(program, OP_IfPos, level->matchRegister);
      zorbel3VdbeAddOp1(program, OP_NullRow, level->cursor);
      zorbel3VdbeAddOp2(program, OP_Goto, 0, level->firstBody);
      zorbel3VdbeJumpHere(program, matched);
    }
  }
  zorbel3VdbeResolveLabel(program, info->breakLabel);
  for (int i = 0; i < info->levelCount; i++) {
    WhereLevel* level = &info->levels[i];
    if (level->kind == LoopKind::kCoroutine) {
      const SrcItem* item = &info->from->items[level->item];
      translateColumnToCopy(program, level->bodyAddress, level->cursor, item->resultRegister);
    }
  }
  parse->estimatedRuns = info->savedLoopEstimate;
  zorbel3DbFree(db, info->terms);
  zorbel3DbFree(db, info);
}

LogEst zorbel3WhereOutputRowCount(const WhereInfo* info) { return info->outputRows; }
int zorbel3WhereIsDistinct(const WhereInfo* info) { return info->distinct; }
int zorbel3WhereIsOrdered(const WhereInfo* info) { return info->orderedCount; }
bool zorbel3WhereOrderedInnerLoop(const WhereInfo* /*info*/) { return false; }
int zorbel3WhereOkOnePass(const WhereInfo* /*info*/, int cursors[2]) {
  cursors[0] = -1;
  cursors[1] = -1;
  return kOnePassOff;
}
bool zorbel3WhereIsSorted(const WhereInfo* /*info*/) { return false; }
int zorbel3WhereContinueLabel(const WhereInfo* info) { return info->continueLabel; }
int zorbel3WhereBreakLabel(const WhereInfo* info) { return info->breakLabel; }
