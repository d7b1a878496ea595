// The EXPLAIN QUERY PLAN line of one level of a WHERE loop: how the level
// reads its FROM item ("SCAN TABLE t", "SEARCH TABLE t USING INDEX i
// (a=? AND b>?)", ...).
#include "zorbel3/query/where_int.h"

namespace {

// Builds one line of plan text per loop level and stores it in the program as an OP_Explain
// instruction. The entry point at the end decides whether a line is due, then has the text
// assembled in a fixed order: verb, source, alias, access path. For index loops a range in
// parentheses follows, whose column names come from the index and whose values are shown as "?".
// The loop's flags pick the wording, and they also tell which member of the loop's union may be
// read.
const char* explainIndexColumnName(const Index* index, int position) {
  int column = index->columns[position];
  if (column == kIndexColumnExpression) return "<expr>";
  if (column == kIndexColumnRowid) return "rowid";
  return index->table->columns[column].name;
}

}  // namespace

// Writes one bound, using row-value form for several columns: with index columns (a,b,c),
// termCount 2, firstColumn 1 and op ">", the text is " AND (b,c)>(?,?)". Exactly one character of
// op is appended, so a two-character operator would be cut.
void explainAppendTerm(StrAccum* text, const Index* index, int termCount, int firstColumn,
                       bool andPrefix, const char* op) {
  if (andPrefix) zorbel3StrAccumAppend(text, " AND ", 5);
  if (termCount > 1) zorbel3StrAccumAppend(text, "(", 1);
  for (int i = 0; i < termCount; i++) {
    if (i > 0) zorbel3StrAccumAppend(text, ",", 1);
    zorbel3StrAccumAppendAll(text, explainIndexColumnName(index, firstColumn + i));
  }
  if (termCount > 1) zorbel3StrAccumAppend(text, ")", 1);
  zorbel3StrAccumAppend(text, op, 1);
  if (termCount > 1) zorbel3StrAccumAppend(text, "(", 1);
  for (int i = 0; i < termCount; i++) {
    if (i > 0) zorbel3StrAccumAppend(text, ",", 1);
    zorbel3StrAccumAppend(text, "?", 1);
  }
  if (termCount > 1) zorbel3StrAccumAppend(text, ")", 1);
}

namespace {

// " (a=? AND b>?)": the equality columns and the bounds of an index loop.
void explainIndexRange(StrAccum* text, const WhereLoop* loop) {
  const Index* index = loop->u.btree.index;
  int eqCount = loop->u.btree.eqCount;
  int skipped = loop->u.btree.skipCount;
  if (index == nullptr) return;
  // A loop with neither equalities nor bounds reads the whole index, so no empty parentheses are
  // printed.
  if (eqCount == 0 && (loop->flags & (kLoopBtmLimit | kLoopTopLimit)) == 0) return;
  zorbel3StrAccumAppend(text, " (", 2);
  int i = 0;
  for (; i < eqCount; i++) {
    const char* name = explainIndexColumnName(index, i);
    if (i > 0) zorbel3StrAccumAppend(text, " AND ", 5);
    // Leading columns below skipCount have no value to compare with. With columns (a,b,c), eqCount
    // 2, skipCount 1 and a lower bound the result is " (ANY(a) AND b=? AND c>?)".
    if (i >= skipped) {
      zorbel3XPrintf(text, "%s=?", name);
    } else {
      zorbel3XPrintf(text, "ANY(%s)", name);
    }
  }
  // Both bounds start at the column after the equalities; the position is kept here because i then
  // serves just to tell whether " AND " is needed.
  int first = i;
  if ((loop->flags & kLoopBtmLimit) != 0) {
    explainAppendTerm(text, index, loop->u.btree.lowerVector, first, i > 0, ">");
    i = 1;
  }
  if ((loop->flags & kLoopTopLimit) != 0) {
    explainAppendTerm(text, index, loop->u.btree.upperVector, first, i > 0, "<");
  }
  zorbel3StrAccumAppend(text, ")", 1);
}

}  // namespace

char* whereExplainText(ParseContext* parse, SrcList* from, const NestLevel* level,
                       uint16_t callerFlags) {
  const WhereLoop* loop = level->loop;
  const SrcItem* item = &from->items[level->fromIndex];
  uint32_t flags = loop->flags;
  // The virtual-table test must precede the eqCount read, as u then holds vtab data instead of
  // btree data.
  bool isSearch = (flags & (kLoopBtmLimit | kLoopTopLimit)) != 0 ||
                  ((flags & kLoopVirtualTable) == 0 && loop->u.btree.eqCount > 0) ||
                  (callerFlags & (kWhereOrderByMin | kWhereOrderByMax)) != 0;
  char buffer[100];
  StrAccum text;
  zorbel3StrAccumInit(&text, parse->db, buffer, sizeof(buffer), 1000000000);
  zorbel3StrAccumAppendAll(&text, isSearch ? "SEARCH" : "SCAN");
  if (item->select != nullptr) {
    zorbel3XPrintf(&text, " SUBQUERY %d", item->selectNumber);
  } else {
    zorbel3XPrintf(&text, " TABLE %s", item->name != nullptr ? item->name : item->table->name);
  }
  if (item->alias != nullptr) zorbel3XPrintf(&text, " AS %s", item->alias);
  if ((flags & (kLoopIpk | kLoopVirtualTable)) == 0) {
    const Index* index = loop->u.btree.index;
    const char* kind = nullptr;
    bool named = false;
    if (index != nullptr && !zorbel3HasRowid(item->table) && zorbel3IsPrimaryKeyIndex(index)) {
      // A full scan leaves kind null, so the line ends without a USING part.
      if (isSearch) kind = "PRIMARY KEY";
    } else if ((flags & kLoopPartialIndex) != 0) {
      kind = "AUTOMATIC PARTIAL COVERING INDEX";
    } else if ((flags & kLoopAutoIndex) != 0) {
      kind = "AUTOMATIC COVERING INDEX";
    } else if ((flags & kLoopIdxOnly) != 0) {
      kind = "COVERING INDEX";
      named = true;
    } else {
      kind = "INDEX";
      named = true;
    }
    if (kind != nullptr) {
      zorbel3StrAccumAppend(&text, " USING ", 7);
      zorbel3StrAccumAppendAll(&text, kind);
      if (named && index != nullptr) zorbel3XPrintf(&text, " %s", index->name);
      explainIndexRange(&text, loop);
    }
  } else if ((flags & kLoopIpk) != 0 && (flags & kLoopConstraint) != 0) {
    const char* range;
    if ((flags & (kLoopColumnEq | kLoopColumnIn)) != 0) {
      range = "=";
    } else if ((flags & kLoopBothLimit) == kLoopBothLimit) {
      // Fills the middle of the format below, giving "(rowid>? AND rowid<?)".
      range = ">? AND rowid<";
    } else if ((flags & kLoopBtmLimit) != 0) {
      range = ">";
    } else {
      range = "<";
    }
    zorbel3XPrintf(&text, " USING INTEGER PRIMARY KEY (rowid%s?)", range);
  } else if ((flags & kLoopVirtualTable) != 0) {
    zorbel3XPrintf(&text, " VIRTUAL TABLE INDEX %d:%s", loop->u.vtab.indexNumber,
                   loop->u.vtab.indexString != nullptr ? loop->u.vtab.indexString : "");
  }
  return zorbel3StrAccumFinish(&text);
}

int zorbel3WhereExplainOneScan(ParseContext* parse, SrcList* from, const NestLevel* level,
                               int levelNumber, int fromIndex, uint16_t callerFlags) {
  // Any other explain mode adds nothing and returns 0.
  if (parse->explain != 2) return 0;
  if ((level->loop->flags & kLoopMultiOr) != 0 || (callerFlags & kWhereOrSubclause) != 0) return 0;
  Vdbe* program = parse->vdbe;
  char* text = whereExplainText(parse, from, level, callerFlags);
  // The text is handed over with the instruction, so it is not freed here.
  return zorbel3VdbeAddOp4(program, OP_Explain, parse->selectNumber, levelNumber, fromIndex, text,
                           P4_TEXT_OWNED);
}
