// Preparation of a SELECT before code generation: the conversion of a
// compound whose ORDER BY has a COLLATE into a subquery, the expansion of
// FROM clauses (catalog tables, views, common table expressions, subqueries,
// joins, *), then name resolution (resolve.cc), then the column types of the
// subqueries in FROM. Also the result-set tables of views and CREATE TABLE
// ... AS, unique column names, and INDEXED BY lookups.
#include <cstring>

#include "zorbel3/api/connection.h"
#include "zorbel3/core/core.h"
#include "zorbel3/query/query_int.h"

namespace {

// ---------------------------------------------------------------------------
// Compound to subquery

// A compound with a COLLATE in its ORDER BY and an operator other than UNION
// ALL becomes SELECT * FROM (compound) ORDER BY ..., so that the ORDER BY is
// resolved against the subquery's columns with its collations.
int convertCompoundSelectToSubquery(Walker* walker, Select* select) {
  // Only the rightmost member of a compound whose chain has an ORDER BY goes on from here. A
  // member rewritten below and then reached as `inner` has a null ORDER BY, so this test also
  // keeps it from being wrapped twice.
  if (select->prior == nullptr || select->orderBy == nullptr) return kWalkContinue;
  Select* member = select;
  // The scan stops at the first member joined by something other than UNION ALL. For a UNION ALL b
  // UNION c it stops at once on the UNION; for a UNION ALL b it runs off the end, and the compound
  // is left as it is.
  while (member != nullptr && (member->op == TK_ALL || member->op == TK_SELECT)) {
    member = member->prior;
  }
  if (member == nullptr) return kWalkContinue;
  bool hasCollate = false;
  for (int i = 0; i < select->orderBy->count; i++) {
    const Expr* term = select->orderBy->items[i].expr;
    if (term != nullptr && (term->flags & kExprHasCollate) != 0) hasCollate = true;
  }
  if (!hasCollate) return kWalkContinue;
  ParseContext* parse = walker->parse;
  zorbel3* db = parse->db;
  // The new Select goes into the FROM term while still zeroed and is filled in later. Everything
  // that can fail therefore happens before `select` is changed, and an abort leaves the original
  // compound intact.
  auto* inner = static_cast<Select*>(zorbel3DbMallocZero(db, sizeof(Select)));
  if (inner == nullptr) return kWalkAbort;
  ExprList* star = zorbel3ExprListAppend(db, nullptr, zorbel3Expr(db, TK_ALL_COLUMNS, nullptr));
  if (star == nullptr || star->items[0].expr == nullptr) {
    zorbel3ExprListDelete(db, star);
    // No FROM term holds `inner` yet, so it is freed here by hand, unlike on the next failure
    // path.
    zorbel3DbFreeNN(db, inner);
    return kWalkAbort;
  }
  Token noAlias{nullptr, 0};
  SrcList* from = zorbel3SrcListAppendFromTerm(parse, nullptr, nullptr, nullptr, &noAlias, inner,
                                               nullptr, nullptr);
  if (from == nullptr) {
    // The FROM term freed `inner` (still empty) along with everything else.
    zorbel3ExprListDelete(db, star);
    return kWalkAbort;
  }
  *inner = *select;
  // After the struct copy both Selects point at the same children, so each pointer has to be
  // cleared on one side or it would be freed twice. The outer query keeps ORDER BY, LIMIT and
  // OFFSET; the inner one keeps the rest, including the WITH clause.
  inner->orderBy = nullptr;
  // The LIMIT and OFFSET stay with the outer query: they apply to the sorted
  // rows, not to the compound before it is sorted.
  inner->limit = nullptr;
  inner->offset = nullptr;
  // The previous member still links forward to `select`, which is now the outer query. Its link
  // must lead to `inner`, because rightmostMember follows `next` to find the WITH of the compound.
  // `prior` is not null here: the first test of the function saw to that.
  inner->prior->next = inner;
  inner->next = nullptr;
  select->from = from;
  select->resultList = star;
  select->op = TK_SELECT;
  select->where = nullptr;
  select->groupBy = nullptr;
  select->having = nullptr;
  select->prior = nullptr;
  select->next = nullptr;
  select->with = nullptr;
  // These flags describe the compound, and `inner` received them with the copy. The outer query is
  // now a plain SELECT * over one subquery.
  select->flags &=
      ~(kSelectIsCompound | kSelectDistinct | kSelectAggregate | kSelectValues | kSelectMultiValue |
        kSelectRecursive | kSelectMinMaxAggregate | kSelectUsesEphemeral | kSelectAll);
  select->flags |= kSelectConverted;
  return kWalkContinue;
}

// ---------------------------------------------------------------------------
// FROM expansion

Select* rightmostMember(Select* select) {
  while (select->next != nullptr) select = select->next;
  return select;
}

// The stack is threaded through the With objects by their `outer` links, so nothing is allocated.
// A push has to be matched by setting withStack back to `outer`, which selectPopWith does.
void pushWith(ParseContext* parse, With* with) {
  if (with == nullptr) return;
  with->outer = parse->withStack;
  parse->withStack = with;
}

// Looks up the With in the same way as the push in selectExpander, through the rightmost member,
// so that the two stay paired for every member of a compound.
void selectPopWith(Walker* walker, Select* select) {
  With* with = rightmostMember(select)->with;
  if (with != nullptr) walker->parse->withStack = with->outer;
}

// A FROM item written as a table-valued call of something that is not a
// function: "'%s' is not a function".
bool cannotBeFunction(ParseContext* parse, const SrcItem* item) {
  if (item->flags.isTableFunction) {
    zorbel3ErrorMsg(parse, "'%s' is not a function", item->name);
    return true;
  }
  return false;
}

// The common table expression named by `item` on the WITH stack, with the
// WITH that holds it in *context.
CommonTableExpr* searchWith(With* with, const SrcItem* item, With** context) {
  // A name qualified with a database can't mean a common table expression, and a subquery item has
  // no name to look up.
  if (item->database != nullptr || item->name == nullptr) return nullptr;
  // The innermost WITH is searched first, so an inner definition hides an outer one of the same
  // name.
  for (With* level = with; level != nullptr; level = level->outer) {
    for (int i = 0; i < level->count; i++) {
      if (zorbel3_stricmp(item->name, level->ctes[i].name) == 0) {
        *context = level;
        return &level->ctes[i];
      }
    }
  }
  return nullptr;
}

// Binds `item` to a common table expression when its name is one. Returns
// ZORBEL_OK (also when the name is none) or ZORBEL_ERROR.
int withExpand(Walker* walker, SrcItem* item) {
  ParseContext* parse = walker->parse;
  zorbel3* db = parse->db;
  With* context = nullptr;
  CommonTableExpr* cte = searchWith(parse->withStack, item, &context);
  if (cte == nullptr) return ZORBEL_OK;
  // expandMessage is set only while the body of this expression is being expanded. Meeting the
  // name again in that time is an error, and the stored text says which kind.
  if (cte->expandMessage != nullptr) {
    zorbel3ErrorMsg(parse, zorbel::RuntimeFormat{cte->expandMessage}, cte->name);
    return ZORBEL_ERROR;
  }
  if (cannotBeFunction(parse, item)) return ZORBEL_ERROR;
  Table* table = zorbel3TransientTable(db, cte->name);
  if (table == nullptr) return ZORBEL_ERROR;
  item->table = table;
  table->flags |= kTableEphemeral | kTableNoVisibleRowid;
  // Every reference works on its own copy of the body, because expansion rewrites the Select in
  // place and the definition may be referenced again.
  item->select = zorbel3SelectDup(db, cte->select, 0);
  if (item->select == nullptr) return ZORBEL_NOMEM;
  Select* body = item->select;
  // Only a body whose last operator is UNION or UNION ALL can be recursive, and only the FROM
  // clause of that last member is searched for the name of the expression itself.
  bool mayRecurse = body->op == TK_ALL || body->op == TK_UNION;
  if (mayRecurse) {
    SrcList* from = body->from;
    for (int i = 0; i < from->count; i++) {
      SrcItem* reference = &from->items[i];
      if (reference->database == nullptr && reference->name != nullptr &&
          zorbel3_stricmp(reference->name, cte->name) == 0) {
        // The recursive reference shares the Table of the outer item and takes a reference on it.
        // With isRecursive set, selectExpander skips the item instead of expanding the body
        // without end.
        reference->table = table;
        reference->flags.isRecursive = 1;
        table->refCount++;
        body->flags |= kSelectRecursive;
      }
    }
  }
  // The transient table starts with one reference, for `item`. One recursive reference makes two,
  // which is allowed; a second one makes three and is refused.
  if (table->refCount > 2) {
    zorbel3ErrorMsg(parse, "multiple references to recursive table: %s", cte->name);
    return ZORBEL_ERROR;
  }
  cte->expandMessage = "circular reference: %s";
  With* saved = parse->withStack;
  // The body sees the WITH that defines it and those further out, not the ones nested around the
  // place of the reference. The caller's stack is kept in `saved` and has to be put back on every
  // return below.
  parse->withStack = context;
  // A body that may be recursive is expanded in two steps. The members before the last come first,
  // since they supply the columns of the table that the recursive member reads.
  zorbel::ignoreResult(zorbel3WalkSelect(walker, mayRecurse ? body->prior : body));
  // The result of the walk is ignored, so the stack is set again whatever state the walk left it
  // in.
  parse->withStack = context;
  Select* leftmost = body;
  while (leftmost->prior != nullptr) leftmost = leftmost->prior;
  // The leftmost member names the columns, and its list is read only now that its stars are
  // expanded. A declared column list replaces these names but must match in number: t(a, b) AS
  // (SELECT 1) fails with 1 values for 2 columns.
  ExprList* names = leftmost->resultList;
  if (cte->columns != nullptr) {
    if (names != nullptr && names->count != cte->columns->count) {
      zorbel3ErrorMsg(parse, "table %s has %d values for %d columns", cte->name, names->count,
                      cte->columns->count);
      cte->expandMessage = nullptr;
      parse->withStack = saved;
      return ZORBEL_ERROR;
    }
    names = cte->columns;
  }
  if (zorbel3ColumnsFromExprList(parse, names, &table->columnCount, &table->columns) != ZORBEL_OK) {
    cte->expandMessage = nullptr;
    parse->withStack = saved;
    return ZORBEL_NOMEM;
  }
  if (mayRecurse) {
    // A direct reference was bound above and is skipped by the walk, so any reference found now is
    // an additional one, or one hidden in a subquery. The message is chosen to fit.
    cte->expandMessage = (body->flags & kSelectRecursive) != 0
                             ? "multiple recursive references: %s"
                             : "recursive reference in a subquery: %s";
    // Walks the whole body this time. The members expanded in the first walk carry
    // kSelectExpanded, so selectExpander prunes there and they are not expanded again.
    zorbel::ignoreResult(zorbel3WalkSelect(walker, body));
  }
  cte->expandMessage = nullptr;
  parse->withStack = saved;
  // Both walks report failure through errorCount alone, which is why it is tested here and not
  // their results.
  return parse->errorCount > 0 ? ZORBEL_ERROR : ZORBEL_OK;
}

// The leftmost FROM item before `limit` that has a column named `name`:
// true with *itemIndex and *columnIndex set.
bool tableAndColumnIndex(const SrcList* from, int limit, const char* name, int* itemIndex,
                         int* columnIndex) {
  for (int i = 0; i < limit; i++) {
    int column =
        from->items[i].table != nullptr ? zorbel3ColumnIndex(from->items[i].table, name) : -1;
    if (column >= 0) {
      // The two output pointers go together: either both are given or both are null, and only
      // itemIndex is tested.
      if (itemIndex != nullptr) {
        *itemIndex = i;
        *columnIndex = column;
      }
      return true;
    }
  }
  return false;
}

// A resolved COLUMN_REF for column `column` of FROM item `index`.
Expr* createColumnExpr(zorbel3* db, SrcList* from, int index, int column) {
  Expr* expr = zorbel3ExprAlloc(db, TK_COLUMN_REF, nullptr, 0);
  if (expr == nullptr) return nullptr;
  SrcItem* item = &from->items[index];
  expr->tableRecord = item->table;
  expr->table = item->cursor;
  // The integer key column is an alias of the rowid and is written as column -1. It sets no bit in
  // columnsUsed.
  if (item->table->integerKey == column) {
    expr->column = -1;
  } else {
    expr->column = static_cast<int16_t>(column);
    // The mask has 64 bits, so column 5 sets bit 5, while column 63 and those after it share bit
    // 63. That top bit means that some column from 63 on is used.
    item->columnsUsed |= uint64_t{1} << (column >= 63 ? 63 : column);
  }
  expr->flags |= kExprResolved;
  return expr;
}

// Marks every node of the ON expression `expr` as a term of the ON clause of
// the join whose right table has cursor `cursor`.
void setJoinExpr(Expr* expr, int cursor) {
  while (expr != nullptr) {
    // The ON condition ends up ANDed into the WHERE clause. For an outer join the two differ: a
    // failed ON test still yields a row padded with NULLs, a failed WHERE test drops the row.
    // These marks are what keeps the terms apart.
    expr->flags |= kExprFromJoin;
    expr->rightJoinTable = static_cast<int16_t>(cursor);
    // `x` holds either an argument list or a Select, as told by kExprIsSelect, so the flag must be
    // tested before the list is read. The arguments hang outside the left and right links and need
    // a recursion of their own.
    if (expr->op == TK_FUNCTION_CALL && (expr->flags & kExprIsSelect) == 0 &&
        expr->x.list != nullptr) {
      for (int i = 0; i < expr->x.list->count; i++)
        setJoinExpr(expr->x.list->items[i].expr, cursor);
    }
    setJoinExpr(expr->left, cursor);
    expr = expr->right;
  }
}

// ANDs left.column = right.column into *where.
void addWhereTerm(ParseContext* parse, SrcList* from, int left, int leftColumn, int right,
                  int rightColumn, bool isOuter, Expr** where) {
  zorbel3* db = parse->db;
  Expr* leftExpr = createColumnExpr(db, from, left, leftColumn);
  Expr* rightExpr = createColumnExpr(db, from, right, rightColumn);
  Expr* equal = zorbel3PExpr(parse, TK_EQUAL, leftExpr, rightExpr);
  // For an outer join the equality is marked as a join term of the right table, as setJoinExpr
  // does for an ON clause.
  if (equal != nullptr && isOuter) {
    equal->flags |= kExprFromJoin;
    equal->rightJoinTable = static_cast<int16_t>(from->items[right].cursor);
  }
  *where = zorbel3ExprAnd(db, *where, equal);
}

// NATURAL joins, ON and USING: the join conditions become WHERE terms.
int processJoins(ParseContext* parse, Select* select) {
  SrcList* from = select->from;
  // Each step handles the join between the items up to i and item i + 1. The items need their
  // cursors and tables by now, because the generated column references copy both.
  for (int i = 0; i + 1 < from->count; i++) {
    SrcItem* right = &from->items[i + 1];
    Table* rightTable = right->table;
    if (from->items[i].table == nullptr || rightTable == nullptr) continue;
    bool isOuter = (right->joinType & kJoinOuter) != 0;
    if ((right->joinType & kJoinNatural) != 0) {
      if (right->on != nullptr || right->usingList != nullptr) {
        zorbel3ErrorMsg(parse, "a NATURAL join may not have an ON or USING clause");
        return 1;
      }
      for (int j = 0; j < rightTable->columnCount; j++) {
        int leftItem = 0;
        int leftColumn = 0;
        // The left column is looked up in all items before the right one, leftmost first. In a
        // NATURAL JOIN b NATURAL JOIN c, a column of c is sought in a and then in b. Without a
        // common column no term is added, and the join is a plain cross product.
        if (tableAndColumnIndex(from, i + 1, rightTable->columns[j].name, &leftItem, &leftColumn)) {
          addWhereTerm(parse, from, leftItem, leftColumn, i + 1, j, isOuter, &select->where);
        }
      }
    }
    if (right->on != nullptr && right->usingList != nullptr) {
      zorbel3ErrorMsg(parse, "cannot have both ON and USING clauses in the same join");
      return 1;
    }
    if (right->on != nullptr) {
      if (isOuter) setJoinExpr(right->on, right->cursor);
      select->where = zorbel3ExprAnd(parse->db, select->where, right->on);
      // The expression now belongs to the WHERE tree, so the item must let go of it or it would be
      // freed twice.
      right->on = nullptr;
    }
    if (right->usingList != nullptr) {
      // The USING list stays on the item after its terms are built, because expandStars reads it
      // to leave out the repeated columns.
      IdList* names = right->usingList;
      for (int j = 0; j < names->count; j++) {
        const char* name = names->items[j].name;
        int rightColumn = zorbel3ColumnIndex(rightTable, name);
        int leftItem = 0;
        int leftColumn = 0;
        if (rightColumn < 0 || !tableAndColumnIndex(from, i + 1, name, &leftItem, &leftColumn)) {
          zorbel3ErrorMsg(parse, "cannot join using column %s - column not present in both tables",
                          name);
          return 1;
        }
        addWhereTerm(parse, from, leftItem, leftColumn, i + 1, rightColumn, isOuter,
                     &select->where);
      }
    }
  }
  return 0;
}

// Replaces every * and T.* of the result list by the columns it stands for.
int expandStars(ParseContext* parse, Select* select) {
  zorbel3* db = parse->db;
  ExprList* list = select->resultList;
  SrcList* from = select->from;
  bool hasStar = false;
  for (int k = 0; k < list->count; k++) {
    const Expr* item = list->items[k].expr;
    if (item == nullptr) continue;
    if (item->op == TK_ALL_COLUMNS ||
        (item->op == TK_DOT && item->right != nullptr && item->right->op == TK_ALL_COLUMNS)) {
      hasStar = true;
      break;
    }
  }
  if (hasStar) {
    ExprList* expanded = nullptr;
    // Names of the form table.column are used only when the full names flag is on and the short
    // names flag is off. zorbel3ResultSetOfSelect sets both flags to rule them out.
    bool longNames =
        (db->flags & kFullColumnNamesFlag) != 0 && (db->flags & kShortColumnNamesFlag) == 0;
    for (int k = 0; k < list->count; k++) {
      ExprListItem* old = &list->items[k];
      Expr* item = old->expr;
      bool isStar = item != nullptr &&
                    (item->op == TK_ALL_COLUMNS || (item->op == TK_DOT && item->right != nullptr &&
                                                    item->right->op == TK_ALL_COLUMNS));
      if (!isStar) {
        expanded = zorbel3ExprListAppend(db, expanded, item);
        // The expression, name and span move to the new list. The old entry must not keep them,
        // since the old list is deleted as a whole at the end.
        old->expr = nullptr;
        if (expanded != nullptr) {
          ExprListItem* moved = &expanded->items[expanded->count - 1];
          moved->name = old->name;
          moved->span = old->span;
          old->name = nullptr;
          old->span = nullptr;
        }
        continue;
      }
      const char* wanted = item->op == TK_DOT ? item->left->u.token : nullptr;
      bool tableSeen = false;
      for (int i = 0; i < from->count && !db->oomRaised; i++) {
        SrcItem* source = &from->items[i];
        Table* table = source->table;
        if (table == nullptr) continue;
        // `sub` stays set only for a subquery marked kSelectNestedFrom. There the T of T.* may
        // name a table inside the subquery, so it is compared with the span of each column and not
        // with the name of the item.
        Select* sub = source->select;
        const char* tableName = source->alias != nullptr ? source->alias : table->name;
        const char* schemaName = nullptr;
        if (sub == nullptr || (sub->flags & kSelectNestedFrom) == 0) {
          sub = nullptr;
          if (wanted != nullptr && zorbel3_stricmp(wanted, tableName) != 0) continue;
          int slot = zorbel3SchemaToSlot(db, table->schema);
          if (slot >= 0) schemaName = db->dbs[slot].name;
        }
        for (int j = 0; j < table->columnCount; j++) {
          const char* columnName = table->columns[j].name;
          if (wanted != nullptr && sub != nullptr &&
              !zorbel3MatchSpanName(sub->resultList->items[j].span, nullptr, wanted, nullptr)) {
            continue;
          }
          if ((select->flags & kSelectIncludeHidden) == 0 &&
              (table->columns[j].flags & kColumnHidden) != 0) {
            continue;
          }
          tableSeen = true;
          // A plain * shows a joined column once, from the left side; T.* shows all columns of T.
          // With a(x, y) JOIN b(x, z) USING (x), * gives x, y, z and b.* gives x, z.
          if (i > 0 && wanted == nullptr) {
            if ((source->joinType & kJoinNatural) != 0 &&
                tableAndColumnIndex(from, i, columnName, nullptr, nullptr)) {
              continue;
            }
            if (zorbel3IdListIndex(source->usingList, columnName) >= 0) continue;
          }
          Expr* right = zorbel3Expr(db, TK_IDENTIFIER, columnName);
          Expr* column;
          char* displayName = nullptr;
          // With more than one FROM item the column is qualified by its table, and by its schema
          // when known, so that name resolution doesn't find the same name ambiguous in two
          // tables.
          if (longNames || from->count > 1) {
            Expr* left = zorbel3Expr(db, TK_IDENTIFIER, tableName);
            column = zorbel3PExpr(parse, TK_DOT, left, right);
            if (schemaName != nullptr) {
              left = zorbel3Expr(db, TK_IDENTIFIER, schemaName);
              column = zorbel3PExpr(parse, TK_DOT, left, column);
            }
            if (longNames) displayName = zorbel3MPrintf(db, "%s.%s", tableName, columnName);
          } else {
            column = right;
          }
          expanded = zorbel3ExprListAppend(db, expanded, column);
          const char* name = displayName != nullptr ? displayName : columnName;
          Token nameToken{name, static_cast<unsigned int>(zorbel3Strlen30(name))};
          zorbel3ExprListSetName(parse, expanded, &nameToken, 0);
          if (expanded != nullptr && (select->flags & kSelectNestedFrom) != 0) {
            ExprListItem* added = &expanded->items[expanded->count - 1];
            if (sub != nullptr) {
              // The span of the inner column is passed on unchanged, so the original table name
              // survives several levels of nesting.
              const char* span = sub->resultList->items[j].span;
              added->span = span != nullptr ? zorbel3DbStrDup(db, span) : nullptr;
            } else {
              // The span records where the column came from, for example main.t.a, for the T.*
              // test of an enclosing query. A `*` takes the place of a schema that has no slot.
              added->span = zorbel3MPrintf(db, "%s.%s.%s", schemaName != nullptr ? schemaName : "*",
                                           tableName, name);
            }
            added->spanIsTableAndColumn = 1;
          }
          zorbel3DbFree(db, displayName);
        }
      }
      // Nothing matched the star. SELECT * without a FROM clause has no items to loop over and
      // ends with the second message.
      if (!tableSeen) {
        if (wanted != nullptr) {
          zorbel3ErrorMsg(parse, "no such table: %s", wanted);
        } else {
          zorbel3ErrorMsg(parse, "no tables specified");
        }
      }
    }
    zorbel3ExprListDelete(db, list);
    select->resultList = expanded;
    if (expanded == nullptr) {
      // Out of memory (the result list can never be emptied otherwise): an
      // empty list keeps the member well formed for whoever frees it.
      select->resultList = zorbel3ExprListAppend(db, nullptr, nullptr);
      return 1;
    }
  }
  // The limit is tested after expansion, so the columns a star stands for are counted, and also
  // for lists that had no star.
  if (select->resultList != nullptr &&
      select->resultList->count > db->aLimit[ZORBEL_LIMIT_COLUMN]) {
    zorbel3ErrorMsg(parse, "too many columns in result set");
    return 1;
  }
  return 0;
}

// The expansion step of one SELECT member.
int selectExpander(Walker* walker, Select* select) {
  ParseContext* parse = walker->parse;
  zorbel3* db = parse->db;
  if (db->oomRaised) return kWalkAbort;
  // A member can be reached twice, as when withExpand walks a recursive body. The flag makes the
  // second visit harmless and also avoids pushing its WITH again.
  if ((select->flags & kSelectExpanded) != 0) return kWalkPrune;
  select->flags |= kSelectExpanded;
  // The WITH must be on the stack before the FROM items are looked at, because they may name its
  // expressions.
  pushWith(parse, rightmostMember(select)->with);
  SrcList* from = select->from;
  zorbel3SrcListAssignCursors(parse, from);
  for (int i = 0; i < from->count; i++) {
    SrcItem* item = &from->items[i];
    if (item->flags.isRecursive) continue;
    // Common table expressions are tried before the catalog, so they hide a table or view of the
    // same name.
    if (withExpand(walker, item) != ZORBEL_OK) return kWalkAbort;
    if (item->table != nullptr) {
      // bound to a common table expression
    } else if (item->name == nullptr) {
      Select* sub = item->select;
      // The subquery is expanded first: its columns can be named only after its own stars are
      // gone.
      if (zorbel3WalkSelect(walker, sub) != kWalkContinue) return kWalkAbort;
      Table* table = zorbel3TransientTable(db, nullptr);
      if (table == nullptr) return kWalkAbort;
      item->table = table;
      // The address of the table makes the generated name distinct from that of any other live
      // subquery table.
      table->name = zorbel3MPrintf(db, "zorbel_sq_%p", static_cast<void*>(table));
      table->flags |= kTableEphemeral;
      while (sub->prior != nullptr) sub = sub->prior;
      if (table->name == nullptr ||
          zorbel3ColumnsFromExprList(parse, sub->resultList, &table->columnCount,
                                     &table->columns) != ZORBEL_OK) {
        return kWalkAbort;
      }
    } else {
      Table* table = queryLocateTable(parse, item);
      if (table == nullptr) return kWalkAbort;
      // Tested before the increment, so the counter can't pass 65535.
      if (table->refCount >= 0xffff) {
        zorbel3ErrorMsg(parse, "too many references to \"%s\": max 65535", table->name);
        return kWalkAbort;
      }
      table->refCount++;
      item->table = table;
      if (!zorbel3IsVirtual(table) && cannotBeFunction(parse, item)) return kWalkAbort;
      if (zorbel3IsVirtual(table) || zorbel3IsView(table)) {
        if (zorbel3ViewGetColumnNames(parse, table) != 0) return kWalkAbort;
        if (zorbel3IsView(table)) {
          // The schema's own Select is shared by the users of the view, so the expansion works on
          // a copy held by this FROM item.
          item->select = zorbel3SelectDup(db, table->select, 0);
          if (item->select == nullptr) return kWalkAbort;
          // A view being expanded has -1 columns: meeting it again inside
          // its own body is a circular definition.
          int16_t columns = table->columnCount;
          table->columnCount = -1;
          zorbel::ignoreResult(zorbel3WalkSelect(walker, item->select));
          table->columnCount = columns;
          // The error is tested only after columnCount is restored. The table belongs to the
          // schema, and a count left at -1 would make the view look circular to later statements.
          if (parse->errorCount > 0) return kWalkAbort;
        }
      }
    }
    if (zorbel3IndexedByLookup(parse, item) != 0) return kWalkAbort;
  }
  // Joins and stars wait until all items are bound, since both search the columns of the items to
  // the left.
  if (db->oomRaised || processJoins(parse, select) != 0) return kWalkAbort;
  if (expandStars(parse, select) != 0) return kWalkAbort;
  return kWalkContinue;
}

void selectExpand(ParseContext* parse, Select* select) {
  Walker walker{};
  walker.parse = parse;
  walker.exprCallback = zorbel3WalkExprNoop;
  // The conversion is a separate walk that must come first: the expander assigns cursors and
  // builds tables for the FROM clauses, including those the conversion creates.
  if (parse->hasCompound) {
    walker.selectCallback = convertCompoundSelectToSubquery;
    zorbel::ignoreResult(zorbel3WalkSelect(&walker, select));
  }
  walker.selectCallback = selectExpander;
  walker.selectAfter = selectPopWith;
  zorbel::ignoreResult(zorbel3WalkSelect(&walker, select));
}

// ---------------------------------------------------------------------------
// Types of subquery columns

void selectAddSubqueryTypeInfo(Walker* walker, Select* select) {
  // The same flag makes zorbel3SelectPrep return at once for a query already prepared.
  if ((select->flags & kSelectHasTypeInfo) != 0) return;
  select->flags |= kSelectHasTypeInfo;
  SrcList* from = select->from;
  for (int i = 0; i < from->count; i++) {
    Table* table = from->items[i].table;
    Select* sub = from->items[i].select;
    // withExpand and selectExpander mark their transient tables as ephemeral. A view also has a
    // Select on its item, but its column types are set in zorbel3ViewGetColumnNames.
    if (table == nullptr || sub == nullptr || (table->flags & kTableEphemeral) == 0) continue;
    while (sub->prior != nullptr) sub = sub->prior;
    zorbel3SelectAddColumnTypeAndCollation(walker->parse, table, sub);
  }
}

// Must run after name resolution, because columnType finds a column through the cursor stored in a
// resolved reference.
void selectAddTypeInfo(ParseContext* parse, Select* select) {
  Walker walker{};
  walker.parse = parse;
  walker.exprCallback = zorbel3WalkExprNoop;
  walker.selectAfter = selectAddSubqueryTypeInfo;
  zorbel::ignoreResult(zorbel3WalkSelect(&walker, select));
}

// The declared type of `expr` as a column of a query over the scopes from
// `scope` outward.
const char* columnType(const NameScope* scope, const Expr* expr, uint8_t* sizeEstimate) {
  const char* type = nullptr;
  uint8_t estimate = 1;
  if (expr != nullptr && scope != nullptr && scope->from != nullptr) {
    if (expr->op == TK_COLUMN_REF || expr->op == TK_AGG_COLUMN_REF) {
      Table* table = nullptr;
      Select* sub = nullptr;
      const NameScope* level = scope;
      // Goes outward one scope at a time until an item with the cursor of the reference is found.
      // `level` is left at that scope, which becomes the outer scope for looking into a subquery.
      while (level != nullptr && table == nullptr) {
        const SrcList* from = level->from;
        int j = 0;
        while (from != nullptr && j < from->count && from->items[j].cursor != expr->table) j++;
        if (from != nullptr && j < from->count) {
          table = from->items[j].table;
          sub = from->items[j].select;
        } else {
          level = level->outer;
        }
      }
      int column = expr->column;
      if (table == nullptr) {
        // A correlated column of a query further out than `scope` knows.
      } else if (sub != nullptr) {
        // The type is followed down through the subquery. For SELECT a FROM (SELECT x AS a FROM
        // t), column 0 leads to x, and the recursion returns the declared type of t.x. A rowid
        // reference has no entry in the list and gets no type.
        if (column >= 0 && column < sub->resultList->count) {
          NameScope inner{};
          inner.from = sub->from;
          inner.outer = const_cast<NameScope*>(level);
          type = columnType(&inner, sub->resultList->items[column].expr, &estimate);
        }
      } else if (table->schema != nullptr) {
        // Column -1 is the rowid. It takes the type of the integer key column if the table has
        // one, and INTEGER otherwise. Transient tables have no schema and don't reach this point.
        if (column < 0) column = table->integerKey;
        if (column < 0 || column >= table->columnCount) {
          type = "INTEGER";
        } else {
          type = zorbel3ColumnType(&table->columns[column], nullptr);
          estimate = table->columns[column].sizeEstimate;
        }
      }
    } else if (expr->op == TK_SELECT && (expr->flags & kExprIsSelect) != 0) {
      // A scalar subquery has the type of its first result column.
      Select* sub = expr->x.select;
      NameScope inner{};
      inner.from = sub->from;
      inner.outer = const_cast<NameScope*>(scope);
      type = columnType(&inner, sub->resultList->items[0].expr, &estimate);
    }
  }
  if (sizeEstimate != nullptr) *sizeEstimate = estimate;
  return type;
}

}  // namespace

// ---------------------------------------------------------------------------
// Tables

Table* zorbel3TransientTable(zorbel3* db, const char* name) {
  // The caller owns the single reference of the returned table. The zeroed memory leaves the
  // schema null, which zorbel3SchemaToSlot answers with -1, and integerKey is -1 because 0 would
  // mean the first column.
  auto* table = static_cast<Table*>(zorbel3DbMallocZero(db, sizeof(Table)));
  if (table == nullptr) return nullptr;
  table->refCount = 1;
  table->integerKey = -1;
  table->rowEstimate = kDefaultRowEstimate;
  if (name != nullptr) {
    table->name = zorbel3DbStrDup(db, name);
    if (table->name == nullptr) {
      zorbel3DbFreeNN(db, table);
      return nullptr;
    }
  }
  return table;
}

int zorbel3ColumnIndex(const Table* table, const char* name) {
  // The comparison ignores case and the first match wins. A view being expanded has a count of -1,
  // so the loop doesn't run and no column is found.
  for (int i = 0; i < table->columnCount; i++) {
    if (zorbel3_stricmp(table->columns[i].name, name) == 0) return i;
  }
  return -1;
}

int zorbel3SchemaToSlot(const zorbel3* db, const Schema* schema) {
  if (schema == nullptr) return -1;
  for (int i = 0; i < db->dbCount; i++) {
    if (db->dbs[i].schema == schema) return i;
  }
  return -1;
}

// Wraps `from` in a temporary scope placed inside `scope`, so that columns are sought there first
// and then outward.
const char* zorbel3ColumnDeclaredType(const SrcList* from, const NameScope* scope, const Expr* expr,
                                      uint8_t* sizeEstimate) {
  NameScope level{};
  level.from = const_cast<SrcList*>(from);
  level.outer = const_cast<NameScope*>(scope);
  return columnType(&level, expr, sizeEstimate);
}

int zorbel3ColumnsFromExprList(ParseContext* parse, ExprList* list, int16_t* count,
                               Column** columns) {
  zorbel3* db = parse->db;
  *count = 0;
  *columns = nullptr;
  // A null list is valid and gives zero columns with ZORBEL_OK.
  int n = list != nullptr ? list->count : 0;
  Column* array = nullptr;
  if (n > 0) {
    array =
        static_cast<Column*>(zorbel3DbMallocZero(db, static_cast<uint64_t>(n) * sizeof(Column)));
    if (array == nullptr) return ZORBEL_NOMEM;
  }
  Hash names;
  zorbel3HashInit(&names);
  int i = 0;
  for (; i < n && !db->oomRaised; i++) {
    Column* column = &array[i];
    // The name comes from the AS clause if there is one, then from the column or identifier
    // itself, then from the source text. For a dotted name the last part counts, so t.a becomes a.
    const char* name = list->items[i].name;
    char* generated = nullptr;
    if (name == nullptr) {
      const Expr* expr = zorbel3ExprSkipCollate(list->items[i].expr);
      while (expr != nullptr && expr->op == TK_DOT) expr = expr->right;
      if (expr != nullptr && expr->op == TK_COLUMN_REF && expr->tableRecord != nullptr) {
        const Table* table = expr->tableRecord;
        int index = expr->column < 0 ? table->integerKey : expr->column;
        name = index >= 0 && index < table->columnCount ? table->columns[index].name : "rowid";
      } else if (expr != nullptr && expr->op == TK_IDENTIFIER &&
                 (expr->flags & kExprIntValue) == 0) {
        name = expr->u.token;
      } else {
        name = list->items[i].span;
      }
      if (name == nullptr) {
        // A VALUES row has no source text for its items: its columns are
        // column1, column2, ..., the names it shows as a result.
        generated = zorbel3MPrintf(db, "column%d", i + 1);
        name = generated;
      }
    }
    char* unique = zorbel3DbStrDup(db, name != nullptr ? name : "");
    zorbel3DbFree(db, generated);
    unsigned int counter = 0;
    // Duplicates get a numbered suffix, and an existing suffix is replaced, not extended. For
    // three columns named a, the second becomes a:1; the third tries a:1, finds it taken, cuts it
    // back to a and becomes a:2.
    while (unique != nullptr && zorbel3HashFind(&names, unique) != nullptr) {
      int length = zorbel3Strlen30(unique);
      if (length > 0) {
        int j = length - 1;
        while (j > 0 && zorbel3Isdigit(static_cast<unsigned char>(unique[j]))) j--;
        if (unique[j] == ':') length = j;
      }
      unique = zorbel3MPrintf(db, "%.*z:%u", length, unique, ++counter);
      // After a few collisions the counter jumps to a random value, so a long list of equal names
      // doesn't try every number in turn.
      if (counter > 3) zorbel3_randomness(sizeof(counter), &counter);
    }
    column->name = unique;
    column->sizeEstimate = 1;
    // The name was just found to be absent, so getting the new column back can't mean a replaced
    // entry; it signals that the insertion ran out of memory.
    if (unique != nullptr && zorbel3HashInsert(&names, unique, column) == column) {
      zorbel3OomFault(db);
    }
  }
  zorbel3HashClear(&names);
  if (db->oomRaised) {
    // The array was zeroed, so names the loop never reached are null. The outputs stay at 0 and
    // null, and the caller has nothing to free.
    for (int j = 0; j < n; j++) zorbel3DbFree(db, array[j].name);
    zorbel3DbFree(db, array);
    return ZORBEL_NOMEM;
  }
  *count = static_cast<int16_t>(n);
  *columns = array;
  return ZORBEL_OK;
}

void zorbel3SelectAddColumnTypeAndCollation(ParseContext* parse, Table* table, Select* select) {
  zorbel3* db = parse->db;
  if (db->oomRaised) return;
  NameScope scope{};
  scope.parse = parse;
  scope.from = select->from;
  ExprList* list = select->resultList;
  // The counts may differ, so the loop covers only the columns that both sides have.
  int n = table->columnCount < list->count ? table->columnCount : list->count;
  uint64_t totalSize = 0;
  for (int i = 0; i < n; i++) {
    Column* column = &table->columns[i];
    Expr* expr = list->items[i].expr;
    uint8_t estimate = 1;
    const char* type = columnType(&scope, expr, &estimate);
    column->sizeEstimate = estimate;
    totalSize += estimate;
    column->affinity = zorbel3ExprAffinity(expr);
    int typeLength = type != nullptr ? zorbel3Strlen30(type) : 0;
    // The declared type is stored behind the name in the same allocation. For id and INTEGER that
    // is 2 + 7 + 2 = 11 bytes: the name, its terminator, then the type and its own. The flag tells
    // readers that a type follows and stops a second call from adding another.
    if (typeLength > 0 && (column->flags & kColumnHasType) == 0) {
      int nameLength = zorbel3Strlen30(column->name);
      auto* name = static_cast<char*>(zorbel3DbReallocOrFree(
          db, column->name, static_cast<uint64_t>(nameLength + typeLength + 2)));
      // On failure the old block is already gone, so the null must be stored as well; otherwise
      // the column would keep a dangling name.
      column->name = name;
      if (name != nullptr) {
        std::memcpy(&name[nameLength + 1], type, static_cast<size_t>(typeLength) + 1);
        column->flags |= kColumnHasType;
      }
    }
    if (column->affinity == 0) column->affinity = AFFINITY_BLOB;
    CollSeq* collation = zorbel3ExprCollSeq(parse, expr);
    // A collation already present on the column is kept.
    if (collation != nullptr && column->collation == nullptr) {
      column->collation = zorbel3DbStrDup(db, collation->name);
    }
  }
  table->rowSizeEstimate = zorbel3LogEst(totalSize * 4);
}

// ---------------------------------------------------------------------------
// Preparation

void zorbel3SelectPrep(ParseContext* parse, Select* select, NameScope* outer) {
  zorbel3* db = parse->db;
  if (select == nullptr || db->oomRaised) return;
  if ((select->flags & kSelectHasTypeInfo) != 0) return;
  // The three steps depend on each other: names can be resolved only once stars and views are
  // expanded, and types need resolved columns. Each step is skipped if an earlier one failed.
  selectExpand(parse, select);
  if (parse->errorCount > 0 || db->oomRaised) return;
  zorbel3ResolveSelectNames(parse, select, outer);
  if (parse->errorCount > 0 || db->oomRaised) return;
  selectAddTypeInfo(parse, select);
}

int zorbel3IndexedByLookup(ParseContext* parse, SrcItem* item) {
  if (item->table == nullptr || !item->flags.isIndexedBy) return 0;
  const char* name = item->u.indexedBy;
  Index* index = item->table->indexes;
  while (index != nullptr && zorbel3_stricmp(index->name, name) != 0) index = index->next;
  if (index == nullptr) {
    zorbel3ErrorMsg(parse, "no such index: %s", name);
    // The index may be missing only because the schema in memory is out of date, so a schema check
    // is requested along with the error.
    parse->checkSchema = 1;
    return 1;
  }
  item->indexedByIndex = index;
  return 0;
}

Table* zorbel3SrcListLookup(ParseContext* parse, SrcList* list) {
  SrcItem* item = &list->items[0];
  Table* table = queryLocateTable(parse, item);
  // The item gives up the reference it held before and takes one on the new table, so the counts
  // stay balanced when the lookup is repeated.
  queryReleaseTable(parse->db, item->table);
  item->table = table;
  if (table != nullptr) table->refCount++;
  if (zorbel3IndexedByLookup(parse, item) != 0) return nullptr;
  return table;
}

Table* zorbel3ResultSetOfSelect(ParseContext* parse, Select* select) {
  zorbel3* db = parse->db;
  // The column names of a view or a created table must not depend on the naming flags of the
  // connection, so short names are forced during preparation.
  uint32_t savedFlags = db->flags;
  db->flags &= ~kFullColumnNamesFlag;
  db->flags |= kShortColumnNamesFlag;
  zorbel3SelectPrep(parse, select, nullptr);
  // The names are settled: the flags go back on every path.
  db->flags = savedFlags;
  if (parse->errorCount > 0 || db->oomRaised) return nullptr;
  while (select->prior != nullptr) select = select->prior;
  // The columns follow the leftmost member of a compound. The caller receives the only reference
  // and releases it with queryReleaseTable.
  Table* table = zorbel3TransientTable(db, nullptr);
  if (table == nullptr) return nullptr;
  if (zorbel3ColumnsFromExprList(parse, select->resultList, &table->columnCount, &table->columns) !=
      ZORBEL_OK) {
    queryReleaseTable(db, table);
    return nullptr;
  }
  zorbel3SelectAddColumnTypeAndCollation(parse, table, select);
  if (db->oomRaised) {
    queryReleaseTable(db, table);
    return nullptr;
  }
  return table;
}

int zorbel3ViewGetColumnNames(ParseContext* parse, Table* table) {
  zorbel3* db = parse->db;
  if (queryVtabConnect(parse, table) != 0) return 1;
  if (zorbel3IsVirtual(table)) return 0;
  // A positive count means that the columns were worked out earlier and are kept in the schema; -1
  // means that this view is being worked out right now.
  if (table->columnCount > 0) return 0;
  if (table->columnCount < 0) {
    zorbel3ErrorMsg(parse, "view %s is circularly defined", table->name);
    return 1;
  }
  int errors = 0;
  // Preparation rewrites the Select, and the definition in the schema has to stay as it was
  // parsed.
  Select* copy = zorbel3SelectDup(db, table->select, 0);
  if (copy == nullptr) return 1;
  // The copy is never run, so the cursor numbers it uses are given back afterwards.
  int cursors = parse->builder.cursorCount;
  zorbel3SrcListAssignCursors(parse, copy->from);
  table->columnCount = -1;
  // The column array built below stays in the schema's table after this statement, so lookaside
  // memory is kept off until the copy is deleted.
  zorbel3LookasideDisable(db);
  auto* savedAuth = db->authCallback;
  db->authCallback = nullptr;
  Table* result = zorbel3ResultSetOfSelect(parse, copy);
  db->authCallback = savedAuth;
  parse->builder.cursorCount = cursors;
  // Ends the circularity mark before the outcome is known. If the work fails, the count stays 0
  // and the next use of the view tries again.
  table->columnCount = 0;
  if (table->checks != nullptr) {
    // CREATE VIEW name(columns) AS ...: the view keeps its declared column
    // names in `checks`.
    if (zorbel3ColumnsFromExprList(parse, table->checks, &table->columnCount, &table->columns) !=
        ZORBEL_OK) {
      // Declared names are used even if their number differs from the result list of the query,
      // but types and collations are added only when the two agree.
      errors++;
    } else if (!db->oomRaised && parse->errorCount == 0 &&
               table->columnCount == copy->resultList->count) {
      Select* leftmost = copy;
      while (leftmost->prior != nullptr) leftmost = leftmost->prior;
      zorbel3SelectAddColumnTypeAndCollation(parse, table, leftmost);
    }
  } else if (result != nullptr) {
    // The column array moves to the view. It must be detached from `result`, or releasing that
    // table would free the columns still in use.
    table->columnCount = result->columnCount;
    table->columns = result->columns;
    result->columnCount = 0;
    result->columns = nullptr;
  } else {
    errors++;
  }
  queryReleaseTable(db, result);
  zorbel3SelectDelete(db, copy);
  zorbel3LookasideEnable(db);
  // Records that the schema now holds derived view columns, which a later reset of the views can
  // look for.
  if (table->schema != nullptr) table->schema->flags |= kSchemaResetViews;
  return errors > 0 || parse->errorCount > 0 ? 1 : 0;
}
