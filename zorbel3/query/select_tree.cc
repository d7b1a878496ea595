// Query trees: building SELECT members, FROM lists (items, INDEXED BY,
// table-valued function arguments, join types, cursor numbers) and WITH
// clauses as the grammar actions ask; their copies and destructors; and the
// FROM-item names the formatter prints for "%S".
#include <cstring>

#include "zorbel3/api/connection.h"
#include "zorbel3/parse/parse.h"
#include "zorbel3/query/query_int.h"

namespace {

// A dequoted copy of `token`'s text into *out (null for a null or textless
// token). False when the copy could not be allocated.
bool nameFromToken(zorbel3* db, const Token* token, char** out) {
  *out = nullptr;
  // No name counts as success with a null *out, so callers test the return value for failure and
  // not the pointer.
  if (token == nullptr || token->text == nullptr) return true;
  // Token text is delimited by its length, so exactly that many bytes are copied; dequoting then
  // edits the private copy in place.
  char* name = zorbel3DbStrNDup(db, token->text, token->length);
  if (name == nullptr) return false;
  zorbel3Dequote(name);
  *out = name;
  return true;
}

// Copies `text` into *out; false when the copy failed.
bool dupText(zorbel3* db, const char* text, char** out) {
  *out = nullptr;
  if (text == nullptr) return true;
  *out = zorbel3DbStrDup(db, text);
  return *out != nullptr;
}

// Frees what an item owns but not the item itself, which is a slot in its list's array. The union
// u is read as the flags direct, and the table is a counted reference, so it is released and not
// freed.
void clearSrcItem(zorbel3* db, SrcItem* item) {
  zorbel3DbFree(db, item->database);
  zorbel3DbFree(db, item->name);
  zorbel3DbFree(db, item->alias);
  if (item->flags.isIndexedBy) zorbel3DbFree(db, item->u.indexedBy);
  if (item->flags.isTableFunction) zorbel3ExprListDelete(db, item->u.functionArgs);
  queryReleaseTable(db, item->table);
  zorbel3SelectDelete(db, item->select);
  zorbel3ExprDelete(db, item->on);
  zorbel3IdListDelete(db, item->usingList);
}

// Leaves the member itself and its prior link alone, so zorbel3SelectDelete can walk a compound.
// The freed pointers stay set: the caller must free the member next.
void clearSelectMember(zorbel3* db, Select* select) {
  zorbel3ExprListDelete(db, select->resultList);
  zorbel3SrcListDelete(db, select->from);
  zorbel3ExprDelete(db, select->where);
  zorbel3ExprListDelete(db, select->groupBy);
  zorbel3ExprDelete(db, select->having);
  zorbel3ExprListDelete(db, select->orderBy);
  zorbel3ExprDelete(db, select->limit);
  zorbel3ExprDelete(db, select->offset);
  zorbel3WithDelete(db, select->with);
}

// The count stays 0 even when slots are allocated; callers raise it as they fill them. With
// capacity 0 the items array is null.
SrcList* newSrcList(zorbel3* db, int capacity) {
  auto* list = static_cast<SrcList*>(zorbel3DbMallocZero(db, sizeof(SrcList)));
  if (list == nullptr || capacity == 0) return list;
  list->items = static_cast<SrcItem*>(
      zorbel3DbMallocZero(db, static_cast<uint64_t>(capacity) * sizeof(SrcItem)));
  if (list->items == nullptr) {
    zorbel3DbFreeNN(db, list);
    return nullptr;
  }
  list->capacity = capacity;
  return list;
}

}  // namespace

// ---------------------------------------------------------------------------
// Select

Select* zorbel3SelectNew(ParseContext* parse, ExprList* resultList, SrcList* from, Expr* where,
                         ExprList* groupBy, Expr* having, ExprList* orderBy, uint32_t flags,
                         Expr* limit, Expr* offset) {
  // All the trees passed in become this function's property: they end up in the new member or are
  // freed on failure, so the caller must not free them after a null result.
  zorbel3* db = parse->db;
  auto* select = static_cast<Select*>(zorbel3DbMallocRawNN(db, sizeof(Select)));
  if (select != nullptr) {
    std::memset(static_cast<void*>(select), 0, sizeof(Select));
    select->resultList = resultList;
    select->from = from;
    select->where = where;
    select->groupBy = groupBy;
    select->having = having;
    select->orderBy = orderBy;
    select->limit = limit;
    select->offset = offset;
    select->op = TK_SELECT;
    select->flags = flags;
    select->ephemeralOpen[0] = -1;
    select->ephemeralOpen[1] = -1;
    // A missing result list becomes a single "*" expression.
    if (select->resultList == nullptr) {
      select->resultList =
          zorbel3ExprListAppend(db, nullptr, zorbel3ExprAlloc(db, TK_ALL_COLUMNS, nullptr, 0));
    }
    // A SELECT without FROM gets an empty list with count 0 in place of a null pointer.
    if (select->from == nullptr) select->from = newSrcList(db, 0);
    // The first expression is tested too, because the "*" node may fail to allocate while the list
    // holding it succeeds. A list passed in must therefore have at least one item.
    bool complete = select->resultList != nullptr && select->from != nullptr &&
                    select->resultList->items[0].expr != nullptr;
    if (complete) return select;
    // The arguments are already stored in the member, so clearing it frees each of them once;
    // going on to the deletes below would free them twice.
    clearSelectMember(db, select);
    zorbel3DbFreeNN(db, select);
    return nullptr;
  }
  zorbel3ExprListDelete(db, resultList);
  zorbel3SrcListDelete(db, from);
  zorbel3ExprDelete(db, where);
  zorbel3ExprListDelete(db, groupBy);
  zorbel3ExprDelete(db, having);
  zorbel3ExprListDelete(db, orderBy);
  zorbel3ExprDelete(db, limit);
  zorbel3ExprDelete(db, offset);
  return nullptr;
}

// Frees the member and those reachable through prior, in a loop so that a long compound needs no
// deep recursion. Start from the rightmost member, since next is not followed.
void zorbel3SelectDelete(zorbel3* db, Select* select) {
  while (select != nullptr) {
    Select* prior = select->prior;
    clearSelectMember(db, select);
    zorbel3DbFreeNN(db, select);
    select = prior;
  }
}

// Copies a compound from its rightmost member leftwards. For A UNION B UNION C the argument is C:
// C' becomes the result, then B' goes into C'.prior with B'.next set to C', then A' likewise.
// Fields not assigned here stay zero.
Select* zorbel3SelectDup(zorbel3* db, const Select* select, int reduce) {
  Select* result = nullptr;
  Select** link = &result;
  Select* rightNeighbour = nullptr;
  for (const Select* member = select; member != nullptr; member = member->prior) {
    auto* copy = static_cast<Select*>(zorbel3DbMallocZero(db, sizeof(Select)));
    // The slot that link points to is still null, so the copies made so far form a properly ended
    // chain that can be deleted.
    if (copy == nullptr) {
      zorbel3SelectDelete(db, result);
      return nullptr;
    }
    *link = copy;
    link = &copy->prior;
    copy->next = rightNeighbour;
    rightNeighbour = copy;
    copy->op = member->op;
    copy->estimatedRows = member->estimatedRows;
    // The copy has opened no ephemeral tables of its own, so the flag is dropped and both entries
    // go back to -1.
    copy->flags = member->flags & ~kSelectUsesEphemeral;
    copy->ephemeralOpen[0] = -1;
    copy->ephemeralOpen[1] = -1;
    copy->resultList = zorbel3ExprListDup(db, member->resultList, reduce);
    copy->from = zorbel3SrcListDup(db, member->from, reduce);
    copy->where = zorbel3ExprDup(db, member->where, reduce);
    copy->groupBy = zorbel3ExprListDup(db, member->groupBy, reduce);
    copy->having = zorbel3ExprDup(db, member->having, reduce);
    copy->orderBy = zorbel3ExprListDup(db, member->orderBy, reduce);
    copy->limit = zorbel3ExprDup(db, member->limit, reduce);
    copy->offset = zorbel3ExprDup(db, member->offset, reduce);
    copy->with = zorbel3WithDup(db, member->with);
    // A null copy means failure just when the source part was not null.
    bool failed = (member->resultList != nullptr && copy->resultList == nullptr) ||
                  (member->from != nullptr && copy->from == nullptr) ||
                  (member->where != nullptr && copy->where == nullptr) ||
                  (member->groupBy != nullptr && copy->groupBy == nullptr) ||
                  (member->having != nullptr && copy->having == nullptr) ||
                  (member->orderBy != nullptr && copy->orderBy == nullptr) ||
                  (member->limit != nullptr && copy->limit == nullptr) ||
                  (member->offset != nullptr && copy->offset == nullptr) ||
                  (member->with != nullptr && copy->with == nullptr);
    // This copy is already linked into the chain, so deleting the result frees its finished parts
    // as well.
    if (failed) {
      zorbel3SelectDelete(db, result);
      return nullptr;
    }
  }
  return result;
}

// ---------------------------------------------------------------------------
// FROM lists

int zorbel3SrcListEnlarge(zorbel3* db, SrcList* list, int k, int position) {
  // Opens k empty slots at position, moving later items up. Pointers to items held by the caller
  // may be stale afterwards, because the array can move.
  ZORBEL_ASSERT(k >= 0 && position >= 0 && position <= list->count, "bad enlargement");
  if (list->count + k > list->capacity) {
    // Doubling keeps repeated appends cheap: with 3 items and k of 1, room for 7 is requested.
    uint64_t wanted = static_cast<uint64_t>(list->count) * 2 + static_cast<uint64_t>(k);
    auto* grown =
        static_cast<SrcItem*>(zorbel3DbRealloc(db, list->items, wanted * sizeof(SrcItem)));
    // The list's fields are untouched at this point, and the caller still owns the list and must
    // dispose of it.
    if (grown == nullptr) return ZORBEL_NOMEM;
    list->items = grown;
    // The allocator may grant more than was asked, so the capacity is taken from the real block
    // size, rounded down to whole items.
    list->capacity = zorbel3DbMallocSize(db, grown) / static_cast<int>(sizeof(SrcItem));
  }
  if (position < list->count) {
    // The ranges can overlap, hence memmove. With 4 items, position 1 and k of 2, items 1 to 3
    // move to 3 to 5.
    std::memmove(static_cast<void*>(&list->items[position + k]), &list->items[position],
                 static_cast<size_t>(list->count - position) * sizeof(SrcItem));
  }
  for (int i = position; i < position + k; i++) {
    // After the move these slots may still hold the pointers of the moved items; without zeroing,
    // deleting the list would free them twice. A cursor of -1 marks an item as not yet numbered.
    std::memset(static_cast<void*>(&list->items[i]), 0, sizeof(SrcItem));
    list->items[i].cursor = -1;
  }
  list->count += k;
  return ZORBEL_OK;
}

// Takes over the list: on failure it is deleted and null returned, so the caller must replace its
// pointer with the result.
SrcList* zorbel3SrcListAppend(zorbel3* db, SrcList* list, const Token* first, const Token* second) {
  if (list == nullptr) {
    list = newSrcList(db, 1);
    if (list == nullptr) return nullptr;
    list->count = 1;
    list->items[0].cursor = -1;
  } else if (zorbel3SrcListEnlarge(db, list, 1, list->count) != ZORBEL_OK) {
    zorbel3SrcListDelete(db, list);
    return nullptr;
  }
  SrcItem* item = &list->items[list->count - 1];
  const Token* database = nullptr;
  const Token* table = first;
  // In a qualified name the database comes first: main.t1 arrives as first "main" and second "t1".
  // With an empty second token, first is the table.
  if (second != nullptr && second->text != nullptr && second->length > 0) {
    database = first;
    table = second;
  }
  // The new item is already counted, so deleting the list also frees a name copied before the
  // failure.
  if (!nameFromToken(db, table, &item->name) || !nameFromToken(db, database, &item->database)) {
    zorbel3SrcListDelete(db, list);
    return nullptr;
  }
  return list;
}

SrcList* zorbel3SrcListAppendFromTerm(ParseContext* parse, SrcList* list, const Token* first,
                                      const Token* second, const Token* alias, Select* subquery,
                                      Expr* on, IdList* usingList) {
  zorbel3* db = parse->db;
  // Valid only while the subquery, ON and USING parts are still separate from the list; once an
  // item holds them, deleting the list frees them.
  auto failWith = [&](SrcList* owned) -> SrcList* {
    zorbel3SrcListDelete(db, owned);
    zorbel3SelectDelete(db, subquery);
    zorbel3ExprDelete(db, on);
    zorbel3IdListDelete(db, usingList);
    return nullptr;
  };
  // The first item has nothing to its left to join with, so ON or USING there is an error.
  if ((list == nullptr || list->count == 0) && (on != nullptr || usingList != nullptr)) {
    zorbel3ErrorMsg(parse, "a JOIN clause is required before %s", on != nullptr ? "ON" : "USING");
    return failWith(list);
  }
  list = zorbel3SrcListAppend(db, list, first, second);
  // The append has already deleted the list on failure, so just the other parts are left to free.
  if (list == nullptr) return failWith(nullptr);
  SrcItem* item = &list->items[list->count - 1];
  item->select = subquery;
  item->on = on;
  item->usingList = usingList;
  if (alias != nullptr && alias->length > 0 && !nameFromToken(db, alias, &item->alias)) {
    // The item owns the subquery, ON and USING by now, so failWith would free them a second time.
    zorbel3SrcListDelete(db, list);
    return nullptr;
  }
  return list;
}

void zorbel3SrcListIndexedBy(ParseContext* parse, SrcList* list, const Token* indexName) {
  if (list == nullptr || list->count == 0 || indexName == nullptr || indexName->length == 0) {
    return;
  }
  SrcItem* item = &list->items[list->count - 1];
  // The index name and the function arguments share the union u, so an item can have one or the
  // other.
  ZORBEL_ASSERT(!item->flags.isTableFunction, "INDEXED BY on a table-valued function");
  // A token of length 1 with null text is the marker for NOT INDEXED; no name is stored.
  if (indexName->length == 1 && indexName->text == nullptr) {
    item->flags.notIndexed = 1;
    return;
  }
  char* name = nullptr;
  // The new name is made before the old one is freed, so a failed copy leaves the item as it was.
  if (nameFromToken(parse->db, indexName, &name) && name != nullptr) {
    if (item->flags.isIndexedBy) zorbel3DbFree(parse->db, item->u.indexedBy);
    item->u.indexedBy = name;
    item->flags.isIndexedBy = 1;
  }
}

// Attaches the arguments to the last item and takes ownership of them; with no item to hold them
// they are freed.
void zorbel3SrcListFuncArgs(ParseContext* parse, SrcList* list, ExprList* arguments) {
  if (list == nullptr || list->count == 0) {
    zorbel3ExprListDelete(parse->db, arguments);
    return;
  }
  SrcItem* item = &list->items[list->count - 1];
  ZORBEL_ASSERT(!item->flags.isIndexedBy, "function arguments on an INDEXED BY item");
  if (item->flags.isTableFunction) zorbel3ExprListDelete(parse->db, item->u.functionArgs);
  item->u.functionArgs = arguments;
  // Set even for null arguments, so a call without any is still marked as a function;
  // zorbel3SrcListDup accepts that null.
  item->flags.isTableFunction = 1;
}

// Moves each join type from the item left of the operator to the item right of it, where the
// planner looks for LEFT. Types [LEFT, INNER, 0] become [0, LEFT, INNER]. Run it once per list, as
// a second call would shift again.
void zorbel3SrcListShiftJoinType(SrcList* list) {
  if (list == nullptr || list->count == 0) return;
  // Going from the end down reads each neighbour before it is overwritten; going up would spread
  // the first item's type over the whole list.
  for (int i = list->count - 1; i > 0; i--) list->items[i].joinType = list->items[i - 1].joinType;
  list->items[0].joinType = 0;
}

void zorbel3SrcListAssignCursors(ParseContext* parse, SrcList* list) {
  if (list == nullptr) return;
  for (int i = 0; i < list->count; i++) {
    SrcItem* item = &list->items[i];
    // A numbered item means the list was handled before, so the rest is left as it is.
    if (item->cursor >= 0) break;
    // An item is numbered before the contents of its subquery. Starting at 0, FROM a, (SELECT *
    // FROM b), c gives a 0, the subquery 1, b 2 and c 3.
    item->cursor = parse->builder.cursorCount++;
    if (item->select != nullptr) zorbel3SrcListAssignCursors(parse, item->select->from);
  }
}

void zorbel3SrcListDelete(zorbel3* db, SrcList* list) {
  if (list == nullptr) return;
  for (int i = 0; i < list->count; i++) clearSrcItem(db, &list->items[i]);
  zorbel3DbFree(db, list->items);
  zorbel3DbFreeNN(db, list);
}

// Makes a deep copy except for schema, table and chosen index, which are shared. Cursor numbers
// are kept, so column references copied along with the list still match its items.
SrcList* zorbel3SrcListDup(zorbel3* db, const SrcList* list, int reduce) {
  if (list == nullptr) return nullptr;
  SrcList* copy = newSrcList(db, list->count);
  if (copy == nullptr) return nullptr;
  for (int i = 0; i < list->count; i++) {
    const SrcItem& from = list->items[i];
    SrcItem* to = &copy->items[i];
    // Counted before it is filled, so that a failure below frees this partial item too; its unset
    // fields are zero.
    copy->count = i + 1;
    to->schema = from.schema;
    to->joinType = from.joinType;
    to->flags = from.flags;
    to->cursor = from.cursor;
    to->fillAddress = from.fillAddress;
    to->returnRegister = from.returnRegister;
    to->resultRegister = from.resultRegister;
    to->selectNumber = from.selectNumber;
    to->columnsUsed = from.columnsUsed;
    to->indexedByIndex = from.indexedByIndex;
    to->table = from.table;
    // The copy holds its own reference, which clearSrcItem gives back.
    if (to->table != nullptr) to->table->refCount++;
    // The flags copied above would claim union contents that do not exist yet; each is set again
    // once its part has been copied.
    to->flags.isIndexedBy = 0;
    to->flags.isTableFunction = 0;
    bool ok = dupText(db, from.database, &to->database) && dupText(db, from.name, &to->name) &&
              dupText(db, from.alias, &to->alias);
    if (ok && from.flags.isIndexedBy) {
      ok = dupText(db, from.u.indexedBy, &to->u.indexedBy);
      if (ok) to->flags.isIndexedBy = 1;
    }
    if (ok && from.flags.isTableFunction) {
      to->u.functionArgs = zorbel3ExprListDup(db, from.u.functionArgs, reduce);
      ok = from.u.functionArgs == nullptr || to->u.functionArgs != nullptr;
      if (ok) to->flags.isTableFunction = 1;
    }
    if (ok) {
      to->select = zorbel3SelectDup(db, from.select, reduce);
      to->on = zorbel3ExprDup(db, from.on, reduce);
      to->usingList = zorbel3IdListDup(db, from.usingList);
      ok = (from.select == nullptr || to->select != nullptr) &&
           (from.on == nullptr || to->on != nullptr) &&
           (from.usingList == nullptr || to->usingList != nullptr);
    }
    if (!ok) {
      zorbel3SrcListDelete(db, copy);
      return nullptr;
    }
  }
  return copy;
}

void zorbel3SrcListItemNames(const SrcList* list, int index, const char** database,
                             const char** table) {
  *database = nullptr;
  *table = nullptr;
  // For an index out of range both names stay null. Names handed out still belong to the list and
  // must not outlive it.
  if (list == nullptr || index < 0 || index >= list->count) return;
  *database = list->items[index].database;
  *table = list->items[index].name;
}

// ---------------------------------------------------------------------------
// Join types

namespace {

struct JoinKeyword {
  const char* word;
  uint8_t length;
  uint8_t bits;
};

// LEFT, RIGHT and FULL carry the outer bit themselves, so LEFT and LEFT OUTER give the same bits.
// RIGHT and FULL are listed so that they get their own message.
constexpr JoinKeyword kJoinKeywords[] = {
    {"natural", 7, kJoinNatural},
    {"left", 4, kJoinLeft | kJoinOuter},
    {"outer", 5, kJoinOuter},
    {"right", 5, kJoinRight | kJoinOuter},
    {"full", 4, kJoinLeft | kJoinRight | kJoinOuter},
    {"inner", 5, kJoinInner},
    {"cross", 5, kJoinInner | kJoinCross},
};
static_assert(sizeof(kJoinKeywords) / sizeof(kJoinKeywords[0]) == 7);

}  // namespace

// Combines up to three join words, in whatever order, into a bit mask. After an error it returns
// kJoinInner, so the caller still gets a usable type.
int zorbel3JoinType(ParseContext* parse, const Token* first, const Token* second,
                    const Token* third) {
  const Token* words[3] = {first, second, third};
  int bits = 0;
  for (int i = 0; i < 3 && words[i] != nullptr; i++) {
    const Token* word = words[i];
    bool found = false;
    for (const JoinKeyword& keyword : kJoinKeywords) {
      // Comparing lengths first keeps a prefix such as "lef" from matching "left".
      if (word->length == keyword.length && word->text != nullptr &&
          zorbel3_strnicmp(word->text, keyword.word, static_cast<int>(word->length)) == 0) {
        bits |= keyword.bits;
        found = true;
        break;
      }
    }
    if (!found) {
      bits |= kJoinError;
      break;
    }
  }
  // Inner and outer exclude each other: LEFT INNER or CROSS LEFT sets both bits and is refused,
  // while NATURAL LEFT passes.
  if ((bits & (kJoinInner | kJoinOuter)) == (kJoinInner | kJoinOuter) || (bits & kJoinError) != 0) {
    static const Token kNoWord{"", 0};
    zorbel3ErrorMsg(parse, "unknown or unsupported join type: %T %T%s%T", first,
                    second != nullptr ? second : &kNoWord, third != nullptr ? " " : "",
                    third != nullptr ? third : &kNoWord);
    return kJoinInner;
  }
  // An outer join must have the left bit alone. FULL has left and right, and a bare OUTER has
  // neither, so both stop here.
  if ((bits & kJoinOuter) != 0 && (bits & (kJoinLeft | kJoinRight)) != kJoinLeft) {
    zorbel3ErrorMsg(parse, "RIGHT and FULL OUTER JOINs are not currently supported");
    return kJoinInner;
  }
  return bits;
}

// ---------------------------------------------------------------------------
// WITH clauses

With* zorbel3WithAdd(ParseContext* parse, With* with, const Token* name, ExprList* columns,
                     Select* select) {
  // Takes ownership of columns and select on every path. On failure the clause passed in comes
  // back with its earlier entries, so the caller can go on using the result.
  zorbel3* db = parse->db;
  char* cteName = nullptr;
  bool named = nameFromToken(db, name, &cteName);
  if (named && cteName != nullptr && with != nullptr) {
    for (int i = 0; i < with->count; i++) {
      if (with->ctes[i].name != nullptr && zorbel3_stricmp(cteName, with->ctes[i].name) == 0) {
        // The error is recorded but the entry is still added, which keeps ownership the same as
        // for a valid name.
        zorbel3ErrorMsg(parse, "duplicate WITH table name: %s", cteName);
      }
    }
  }
  With* result = with;
  CommonTableExpr* ctes = nullptr;
  if (named) {
    if (result == nullptr) result = static_cast<With*>(zorbel3DbMallocZero(db, sizeof(With)));
    if (result != nullptr) {
      ctes = static_cast<CommonTableExpr*>(zorbel3DbRealloc(
          db, result->ctes, static_cast<uint64_t>(result->count + 1) * sizeof(CommonTableExpr)));
    }
  }
  // Reached when the name, the clause or the larger array could not be allocated.
  if (ctes == nullptr) {
    zorbel3ExprListDelete(db, columns);
    zorbel3SelectDelete(db, select);
    zorbel3DbFree(db, cteName);
    // Frees the clause just when it was created here; one passed in still belongs to the caller.
    if (result != with) zorbel3DbFree(db, result);
    return with;
  }
  result->ctes = ctes;
  CommonTableExpr* cte = &ctes[result->count++];
  // The slot comes from a realloc and not a zeroing allocation, so its fields are all given values
  // here.
  cte->name = cteName;
  cte->columns = columns;
  cte->select = select;
  cte->expandMessage = nullptr;
  return result;
}

void zorbel3WithDelete(zorbel3* db, With* with) {
  if (with == nullptr) return;
  for (int i = 0; i < with->count; i++) {
    zorbel3DbFree(db, with->ctes[i].name);
    zorbel3ExprListDelete(db, with->ctes[i].columns);
    zorbel3SelectDelete(db, with->ctes[i].select);
  }
  zorbel3DbFree(db, with->ctes);
  zorbel3DbFreeNN(db, with);
}

With* zorbel3WithDup(zorbel3* db, const With* with) {
  if (with == nullptr) return nullptr;
  auto* copy = static_cast<With*>(zorbel3DbMallocZero(db, sizeof(With)));
  if (copy == nullptr) return nullptr;
  if (with->count > 0) {
    copy->ctes = static_cast<CommonTableExpr*>(
        zorbel3DbMallocZero(db, static_cast<uint64_t>(with->count) * sizeof(CommonTableExpr)));
    if (copy->ctes == nullptr) {
      zorbel3DbFreeNN(db, copy);
      return nullptr;
    }
  }
  for (int i = 0; i < with->count; i++) {
    const CommonTableExpr& from = with->ctes[i];
    CommonTableExpr* to = &copy->ctes[i];
    // Counted first, so that zorbel3WithDelete also frees a half-copied entry.
    copy->count = i + 1;
    to->select = zorbel3SelectDup(db, from.select, 0);
    to->columns = zorbel3ExprListDup(db, from.columns, 0);
    bool ok = dupText(db, from.name, &to->name) &&
              (from.select == nullptr || to->select != nullptr) &&
              (from.columns == nullptr || to->columns != nullptr);
    if (!ok) {
      zorbel3WithDelete(db, copy);
      return nullptr;
    }
  }
  return copy;
}
