// Name resolution: binds every identifier of a statement's expressions to a
// column of a FROM item (COLUMN_REF), to a column of the old or new row of a
// trigger program (TRIGGER), to a result-column alias (the aliased expression
// is copied in), or, as a last resort, turns a double-quoted name into a
// string. Checks function calls against the registry, attaches aggregates to
// the query level that owns them, binds ORDER BY and GROUP BY terms to result
// columns, and resolves the names of whole SELECTs (compounds included).
#include <cstring>

#include "zorbel3/api/connection.h"
#include "zorbel3/api/func.h"
#include "zorbel3/core/core.h"
#include "zorbel3/query/query_int.h"

namespace {

// This pair of callbacks carries the whole resolution. resolveExprStep binds single nodes and
// walks into a subquery with the same walker; resolveSelectStep then opens a NameScope for each
// compound member and sends its clauses back through zorbel3ResolveExprNames, which starts a new
// walk with resolveExprStep.
int resolveExprStep(Walker* walker, Expr* expr);
int resolveSelectStep(Walker* walker, Select* select);

// The phrase naming what a restricted scope resolves, for "%s prohibited in
// %s".
const char* restrictedContext(const NameScope* scope) {
  // The last return serves as the default, so this is meaningful only for a scope that carries one
  // of the three restriction flags; notValid tests its mask first.
  if ((scope->flags & kScopeIndexExpr) != 0) return "index expressions";
  if ((scope->flags & kScopeCheck) != 0) return "CHECK constraints";
  return "partial index WHERE clauses";
}

// Records "%s prohibited in %s" when the scope is one of `mask`.
void notValid(ParseContext* parse, const NameScope* scope, const char* what, uint16_t mask) {
  // Only records the error and returns, so the caller carries on. The walk ends when
  // resolveExprStep sees parse->errorCount at its end.
  if ((scope->flags & mask) != 0) {
    zorbel3ErrorMsg(parse, "%s prohibited in %s", what, restrictedContext(scope));
  }
}

// The scopes that refuse subqueries and parameters. Other rules use narrower masks: the "."
// operator is refused only in index expressions, and non-deterministic functions pass in a CHECK
// constraint.
constexpr uint16_t kRestricted = kScopeCheck | kScopePartialIndex | kScopeIndexExpr;

// Adds `depth` to the nesting depth of every aggregate in `expr` (an alias
// copied into a subquery refers to aggregates of a query further out).
int incrementAggregateDepth(Walker* walker, Expr* expr) {
  // op2 of an aggregate call counts the query levels between the call and the level that owns it.
  // An aggregate with op2 0 whose alias is used one subquery further in becomes op2 1 in the copy,
  // and so still names the same owner.
  if (expr->op == TK_AGG_FUNCTION_CALL)
    expr->op2 = static_cast<uint8_t>(expr->op2 + walker->u.count);
  return kWalkContinue;
}

// Overwrites `expr` in place with a copy of result column `column` of
// `list` (alias substitution). `depth` is the number of query levels between
// the reference and the result list (not applied for GROUP BY).
void resolveAlias(ParseContext* parse, ExprList* list, int column, Expr* expr, const char* type,
                  int depth) {
  zorbel3* db = parse->db;
  // The result column itself stays untouched: several references may name it, and each receives
  // its own duplicate.
  Expr* original = list->items[column].expr;
  Expr* copy = zorbel3ExprDup(db, original, 0);
  if (copy == nullptr) return;
  if (depth > 0 && type[0] != 'G') {
    Walker walker{};
    walker.parse = parse;
    walker.exprCallback = incrementAggregateDepth;
    walker.u.count = depth;
    zorbel::ignoreResult(zorbel3WalkExpr(&walker, copy));
  }
  // When the term is itself a COLLATE node, the overwrite below would lose its collation, so it is
  // wrapped around the copy first.
  if (expr->op == TK_COLLATE && (expr->flags & kExprIntValue) == 0) {
    copy = zorbel3ExprAddCollateString(parse, copy, expr->u.token);
  }
  copy->flags |= kExprAlias;
  // The referring node keeps its own allocation (its parent points at it);
  // its children and separately allocated token go, and the copy's root is
  // moved into it. The copy's token lives behind the copy's root, which is
  // freed, so it is duplicated first.
  char* token = nullptr;
  // Taken before anything of `expr` is freed, so that running out of memory here leaves the
  // referring node whole.
  if ((copy->flags & kExprIntValue) == 0 && copy->u.token != nullptr) {
    token = zorbel3DbStrDup(db, copy->u.token);
    if (token == nullptr) {
      zorbel3ExprDelete(db, copy);
      return;
    }
  }
  if (zorbel3ExprMayHaveChildren(expr)) {
    zorbel3ExprDelete(db, expr->left);
    zorbel3ExprDelete(db, expr->right);
    if ((expr->flags & kExprIsSelect) != 0) {
      zorbel3SelectDelete(db, expr->x.select);
    } else {
      zorbel3ExprListDelete(db, expr->x.list);
    }
  }
  if ((expr->flags & kExprSeparateToken) != 0 && (expr->flags & kExprIntValue) == 0) {
    zorbel3DbFree(db, expr->u.token);
  }
  // kExprNotOwned describes the allocation of the node and not its content, so the old bit
  // survives the overwrite while the other flags come from the copy.
  uint32_t notOwned = expr->flags & kExprNotOwned;
  std::memcpy(static_cast<void*>(expr), copy, sizeof(Expr));
  expr->flags = (expr->flags & ~kExprNotOwned) | notOwned;
  if (token != nullptr) {
    expr->u.token = token;
    expr->flags |= kExprSeparateToken;
  }
  // Frees only the root record of the copy. Its children now hang under `expr`, so a recursive
  // delete here would free them while they are in use.
  zorbel3DbFreeNN(db, copy);
}

// A null list, for a join without USING, contains no name.
bool nameInUsingClause(const IdList* usingList, const char* column) {
  return usingList != nullptr && zorbel3IdListIndex(usingList, column) >= 0;
}

// Looks up the column `column` of table `table` of database `database` (the
// last two may be null) for the IDENTIFIER or DOT node `expr`, starting at
// `scope` and moving outward. Returns kWalkPrune on success, kWalkAbort on
// failure.
int lookupName(ParseContext* parse, const char* database, const char* table, const char* column,
               NameScope* scope, Expr* expr) {
  zorbel3* db = parse->db;
  int matches = 0;
  int tableMatches = 0;
  int depth = 0;
  SrcItem* matched = nullptr;
  NameScope* topScope = scope;
  Schema* schema = nullptr;
  bool isTrigger = false;
  bool fromAlias = false;

  // Starts from "nothing found". The trigger branch later stores 0 or 1 in `table`, and the
  // authorizer check at the end is skipped while tableRecord is null.
  expr->table = -1;
  expr->tableRecord = nullptr;
  if (database != nullptr) {
    if ((scope->flags & (kScopePartialIndex | kScopeCheck)) != 0) {
      // A database qualifier means nothing inside the definition of one table.
      database = nullptr;
    } else {
      // Turns the database name into its catalog pointer, which the FROM items are compared with
      // below. The comparison ignores case, and the first matching slot wins.
      for (int i = 0; i < db->dbCount; i++) {
        if (zorbel3_stricmp(db->dbs[i].name, database) == 0) {
          schema = db->dbs[i].schema;
          break;
        }
      }
    }
  }

  // Searches from the innermost level outward and stops at the first level with a match, so an
  // inner name hides an outer one. Two matches within one level leave `matches` at 2, which is
  // reported as ambiguous. After a match `scope` is the level that supplied the name; after a
  // failed search it is null.
  while (scope != nullptr && matches == 0) {
    SrcList* from = scope->from;
    if (from != nullptr) {
      for (int i = 0; i < from->count; i++) {
        SrcItem* item = &from->items[i];
        Table* itemTable = item->table;
        if (itemTable == nullptr) continue;
        // A nested FROM subquery stands for a parenthesized join. Its result columns carry
        // "database.table.column" spans, so a name qualified with a table inside the parentheses
        // can still be found.
        if (item->select != nullptr && (item->select->flags & kSelectNestedFrom) != 0) {
          bool hit = false;
          ExprList* columns = item->select->resultList;
          for (int j = 0; j < columns->count; j++) {
            if (zorbel3MatchSpanName(columns->items[j].span, column, table, database)) {
              matches++;
              tableMatches = 2;
              matched = item;
              expr->column = static_cast<int16_t>(j);
              hit = true;
            }
          }
          // After a hit the plain column scan below would count the same column again. An
          // unqualified name has been tested in full by the spans. Only a name with a table
          // qualifier goes on, to be compared with the alias or name of the item itself.
          if (hit || table == nullptr) continue;
        }
        if (database != nullptr && itemTable->schema != schema) continue;
        if (table != nullptr) {
          // An alias replaces the table name: with FROM t AS a, the reference a.x matches and t.x
          // does not.
          const char* name = item->alias != nullptr ? item->alias : itemTable->name;
          if (name == nullptr || zorbel3_stricmp(name, table) != 0) continue;
        }
        // Counts tables that fit the qualifier, whether or not they have the column. The rowid
        // rule below needs this count to be exactly 1, and the first such table is kept for it.
        if (tableMatches++ == 0) matched = item;
        for (int j = 0; j < itemTable->columnCount; j++) {
          if (zorbel3_stricmp(itemTable->columns[j].name, column) != 0) continue;
          // The right side of a NATURAL join and a USING column repeat a
          // column already matched on the left: not an ambiguity.
          if (matches == 1 && ((item->joinType & kJoinNatural) != 0 ||
                               nameInUsingClause(item->usingList, column))) {
            continue;
          }
          // The break limits a table to one match, so ambiguity arises only between FROM items.
          // The integer key column is stored as -1, the rowid: with integerKey 1, column 1 becomes
          // -1 and column 2 stays 2.
          matches++;
          matched = item;
          expr->column = static_cast<int16_t>(j == itemTable->integerKey ? -1 : j);
          break;
        }
      }
      // Fills in the node even when the match later proves ambiguous; the error path returns
      // kWalkAbort in that case. A column of an item joined with LEFT is marked as possibly NULL
      // because that item may have no matching row.
      if (matched != nullptr) {
        expr->table = matched->cursor;
        expr->tableRecord = matched->table;
        if ((matched->joinType & kJoinLeft) != 0) expr->flags |= kExprCanBeNull;
        schema = matched->table->schema;
      }
    }

    // new.x and old.x inside a trigger program.
    if (database == nullptr && table != nullptr && tableMatches == 0 &&
        parse->triggerTable != nullptr) {
      // A DELETE trigger has no new row and an INSERT trigger no old row, so those names are not
      // recognized there. The row is encoded in expr->table, 1 for new and 0 for old, and the
      // column masks below are chosen by that value.
      int op = parse->triggerEvent;
      Table* triggerTable = nullptr;
      if (op != TK_DELETE && zorbel3_stricmp("new", table) == 0) {
        expr->table = 1;
        triggerTable = parse->triggerTable;
      } else if (op != TK_INSERT && zorbel3_stricmp("old", table) == 0) {
        expr->table = 0;
        triggerTable = parse->triggerTable;
      }
      if (triggerTable != nullptr) {
        schema = triggerTable->schema;
        tableMatches++;
        // columnCount stands for "not found" and -1 for the rowid. With three columns, 0 to 2 is a
        // column, -1 the rowid, and 3 falls through to the error. A declared column with a rowid
        // name is found first and so wins over the rowid.
        int found = triggerTable->columnCount;
        for (int j = 0; j < triggerTable->columnCount; j++) {
          if (zorbel3_stricmp(triggerTable->columns[j].name, column) == 0) {
            found = j == triggerTable->integerKey ? -1 : j;
            break;
          }
        }
        if (found >= triggerTable->columnCount && zorbel3IsRowid(column) &&
            (triggerTable->flags & kTableNoVisibleRowid) == 0) {
          found = -1;
        }
        if (found < triggerTable->columnCount) {
          matches++;
          if (found < 0) {
            expr->affinity = AFFINITY_INTEGER;
          } else {
            // The masks tell which columns of the old and new rows the trigger program reads, one
            // bit per column: column 5 sets 0x20. A column from 32 on has no bit of its own, so it
            // sets all 32 and counts as a use of the whole row.
            uint32_t bit = found >= 32 ? 0xffffffffu : (1u << found);
            if (expr->table == 0) {
              parse->oldColumnMask |= bit;
            } else {
              parse->newColumnMask |= bit;
            }
          }
          expr->column = static_cast<int16_t>(found);
          expr->tableRecord = triggerTable;
          isTrigger = true;
        }
      }
    }

    // The rowid of the only table in sight.
    if (matches == 0 && tableMatches == 1 && matched != nullptr &&
        (scope->flags & kScopeIndexExpr) == 0 && zorbel3IsRowid(column) &&
        (matched->table->flags & kTableNoVisibleRowid) == 0) {
      // Reached only when no real column has the name, so a column called like a rowid hides the
      // rowid. With two candidate tables tableMatches is 2 and an unqualified rowid stays
      // unresolved at this level.
      matches = 1;
      expr->column = -1;
      expr->affinity = AFFINITY_INTEGER;
    }

    // A result-column alias (WHERE, HAVING, GROUP BY, ORDER BY).
    ExprList* resultList = scope->resultList;
    // A column of this level is preferred to an alias of the same name, because `matches` must
    // still be 0, and a qualified name cannot be an alias. The first alias that fits is used.
    if (resultList != nullptr && table == nullptr && matches == 0) {
      for (int j = 0; j < resultList->count; j++) {
        const char* as = resultList->items[j].name;
        if (as == nullptr || zorbel3_stricmp(as, column) != 0) continue;
        Expr* original = resultList->items[j].expr;
        // Copying an alias would smuggle its aggregate into a clause that may not hold one, so the
        // flag left on the result column by zorbel3ResolveExprNames is checked before the
        // substitution.
        if ((scope->flags & kScopeAllowAggregates) == 0 && original != nullptr &&
            (original->flags & kExprHasAggregate) != 0) {
          zorbel3ErrorMsg(parse, "misuse of aliased aggregate %s", as);
          return kWalkAbort;
        }
        if (zorbel3ExprVectorSize(original) != 1) {
          zorbel3ErrorMsg(parse, "row value misused");
          return kWalkAbort;
        }
        // From here `expr` is the copied expression and no longer a name. `depth` is the number of
        // levels walked outward, which corrects the aggregates in the copy. `matched` is cleared
        // because no FROM item was referenced directly.
        resolveAlias(parse, resultList, j, expr, "", depth);
        matches = 1;
        matched = nullptr;
        fromAlias = true;
        break;
      }
      // Leaves before `scope` moves outward, so the reference counts at the end stop at the level
      // that owns the alias.
      if (fromAlias) break;
    }

    if (matches == 0) {
      scope = scope->outer;
      depth++;
    }
  }

  if (!fromAlias) {
    if (matches == 0 && table == nullptr && (expr->flags & kExprDoubleQuoted) != 0) {
      // An unmatched "x" is the string 'x'; nothing outside was referenced.
      expr->op = TK_STRING_LITERAL;
      expr->tableRecord = nullptr;
      return kWalkPrune;
    }
    if (matches != 1) {
      const char* what = matches == 0 ? "no such column" : "ambiguous column name";
      if (database != nullptr) {
        zorbel3ErrorMsg(parse, "%s: %s.%s.%s", what, database, table, column);
      } else if (table != nullptr) {
        zorbel3ErrorMsg(parse, "%s: %s.%s", what, table, column);
      } else {
        zorbel3ErrorMsg(parse, "%s: %s", what, column);
      }
      parse->checkSchema = 1;
      topScope->errorCount++;
    }
    // Marks the column as read in its FROM item. Columns 0 to 62 have a bit each, and bit 63 is
    // shared by column 63 and those after it, so column 70 sets bit 63. The rowid sets no bit.
    if (expr->column >= 0 && matched != nullptr) {
      int bit = expr->column >= 63 ? 63 : expr->column;
      matched->columnsUsed |= uint64_t{1} << bit;
    }
    // For a DOT node the strings `database`, `table` and `column` belong to these children, so
    // they can be freed only after the messages above have been built.
    zorbel3ExprDelete(db, expr->left);
    expr->left = nullptr;
    zorbel3ExprDelete(db, expr->right);
    expr->right = nullptr;
    expr->op = isTrigger ? TK_TRIGGER : TK_COLUMN_REF;
  }
  if (matches != 1) return kWalkAbort;

  // Asks the authorizer about direct column reads. Alias copies are skipped, since the columns
  // inside them were resolved with the result list.
  if (!fromAlias && (expr->flags & kExprAlias) == 0 && db->authCallback != nullptr &&
      expr->tableRecord != nullptr) {
    int slot = zorbel3SchemaToSlot(db, schema);
    if (slot >= 0) {
      Table* owner = expr->tableRecord;
      int columnIndex = expr->column;
      const char* columnName;
      // A rowid read is reported under the name of the integer key column when the table has one,
      // else as "ROWID".
      if (columnIndex < 0) columnIndex = owner->integerKey;
      if (columnIndex >= 0 && columnIndex < owner->columnCount) {
        columnName = owner->columns[columnIndex].name;
      } else {
        columnName = "ROWID";
      }
      // An "ignore" answer keeps the statement valid but makes the column read as NULL.
      if (queryAuthReadColumn(parse, owner->name, columnName, slot) == kAuthIgnore) {
        expr->op = TK_NULL;
      }
    }
  }
  // Counts the reference at each level from the starting one to the owner. A name inside a
  // subquery that is found one level out raises both counters; resolveExprStep sees the outer one
  // change and marks the subquery correlated. `scope` is not null here because exactly one match
  // was found.
  for (NameScope* level = topScope;; level = level->outer) {
    level->refCount++;
    if (level == scope) break;
  }
  return kWalkPrune;
}

// Counts the column references of an aggregate's arguments, subqueries
// included, that belong to the FROM list of `scope` (inside) and those that
// belong to a level outside it (outside). A column of a subquery's own FROM
// list counts as neither.
struct SourceCount {
  const NameScope* scope;
  int inside;
  int outside;
};

// Cursor numbers identify FROM items across levels. A null list, as in a scope without FROM, holds
// none.
bool sourcesHaveCursor(const SrcList* from, int cursor) {
  const int n = from != nullptr ? from->count : 0;
  for (int i = 0; i < n; i++) {
    if (from->items[i].cursor == cursor) return true;
  }
  return false;
}

int countSources(Walker* walker, Expr* expr) {
  // Both forms of a column count, since aggregate analysis may already have turned some nodes into
  // AGG_COLUMN_REF.
  if (expr->op == TK_COLUMN_REF || expr->op == TK_AGG_COLUMN_REF) {
    auto* count = static_cast<SourceCount*>(walker->u.pointer);
    if (sourcesHaveCursor(count->scope->from, expr->table)) {
      count->inside++;
    } else {
      // Stops at the first outer level that owns the cursor, so a column counts once. A cursor
      // found at no level belongs to a subquery inside the arguments.
      for (const NameScope* level = count->scope->outer; level != nullptr; level = level->outer) {
        if (sourcesHaveCursor(level->from, expr->table)) {
          count->outside++;
          break;
        }
      }
    }
  }
  return kWalkContinue;
}

// Lets the walk enter subqueries in the arguments, whose columns may decide which level owns the
// aggregate.
int countSourcesInSubquery(Walker* /*walker*/, Select* /*select*/) { return kWalkContinue; }

// True when the aggregate `expr` belongs to the query level of `scope`: its
// arguments use a column of it, or no column of an outer level. Columns
// used in subqueries of the arguments count: total(a.x + (SELECT b.y)),
// with b the FROM of this level and a of the outer one, is this level's
// aggregate, computed where b's rows are.
bool functionUsesThisSource(Expr* expr, const NameScope* scope) {
  SourceCount count{scope, 0, 0};
  Walker walker{};
  walker.exprCallback = countSources;
  walker.selectCallback = countSourcesInSubquery;
  walker.u.pointer = &count;
  zorbel::ignoreResult(zorbel3WalkExprList(&walker, expr->x.list));
  // An aggregate without column arguments, such as count(*), has both counts at 0 and belongs to
  // the innermost level. One that reads only outer columns has inside 0 and outside above 0, and
  // is passed outward.
  return count.inside > 0 || count.outside == 0;
}

// The likelihood of the second argument of likelihood(): the probability
// times 2^27, or -1 when it is not a floating literal between 0.0 and 1.0.
int exprProbability(const Expr* expr) {
  if (expr == nullptr || expr->op != TK_FLOAT_LITERAL || (expr->flags & kExprIntValue) != 0) {
    return -1;
  }
  double value = -1.0;
  zorbel::ignoreResult(
      zorbel3AtoF(expr->u.token, &value, zorbel3Strlen30(expr->u.token), ZORBEL_UTF8));
  // Written as a negated range test so that a NaN is rejected too. The start value of -1.0 also
  // fails it.
  if (!(value >= 0.0 && value <= 1.0)) return -1;
  // For example, 0.5 gives 67108864, and 1.0 gives 134217728, which still fits an int.
  return static_cast<int>(value * 134217728.0);
}

// Resolves a function call: looks up the definition, applies the authorizer and scope rules, then
// walks the arguments itself and settles which level owns an aggregate. It returns kWalkPrune even
// after an error, since the arguments have been visited; errors travel through the counters of the
// parse and the scope.
int resolveFunction(Walker* walker, NameScope* scope, Expr* expr) {
  ParseContext* parse = scope->parse;
  zorbel3* db = parse->db;
  ExprList* args = expr->x.list;
  int argCount = args != nullptr ? args->count : 0;
  const char* name = expr->u.token;
  int nameLength = zorbel3Strlen30(name);
  bool noSuchFunction = false;
  bool wrongArgCount = false;
  bool isAggregate = false;
  Funcdef* function = zorbel3FindFunction(db, name, argCount, db->encoding, false);
  if (function == nullptr) {
    // A second lookup with -2 in place of the argument count separates a name that exists with
    // other argument counts from one that is unknown, so that the message fits.
    if (zorbel3FindFunction(db, name, -2, db->encoding, false) == nullptr) {
      noSuchFunction = true;
    } else {
      wrongArgCount = true;
    }
  } else {
    isAggregate = function->finalize != nullptr;
    if ((function->flags & FUNC_UNLIKELY) != 0) {
      // These functions only carry a planner hint. The probability, scaled by 2^27, is stored in
      // expr->table, a field a function call does not need for a cursor.
      expr->flags |= kExprSkip | kExprLikelihood;
      if (argCount == 2) {
        expr->table = exprProbability(args->items[1].expr);
        if (expr->table < 0) {
          zorbel3ErrorMsg(parse,
                          "second argument to likelihood() must be a constant between 0.0 and "
                          "1.0");
          scope->errorCount++;
        }
      } else {
        // The fixed hints on the same scale: 8388608 is 0.0625 and 125829120 is 0.9375 of 2^27.
        // Only the first letter of the registered name tells them apart.
        expr->table = (function->name[0] == 'u' || function->name[0] == 'U') ? 8388608 : 125829120;
      }
    }
    // Both refusals turn the call into NULL and leave its arguments unresolved; only a denial is
    // also an error.
    int auth = queryAuthCheck(parse, kAuthFunction, nullptr, function->name, nullptr);
    if (auth != ZORBEL_OK) {
      if (auth == kAuthDeny) {
        zorbel3ErrorMsg(parse, "not authorized to use function: %s", function->name);
        scope->errorCount++;
      }
      expr->op = TK_NULL;
      return kWalkPrune;
    }
    // A function flagged only FUNC_SLOW_CHANGE counts as constant for code generation but still
    // fails the determinism test below, which accepts FUNC_CONSTANT alone.
    if ((function->flags & (FUNC_CONSTANT | FUNC_SLOW_CHANGE)) != 0) {
      expr->flags |= kExprConstFunction;
    }
    if ((function->flags & FUNC_CONSTANT) == 0) {
      notValid(parse, scope, "non-deterministic functions", kScopeIndexExpr | kScopePartialIndex);
    }
  }
  // Clearing isAggregate lets the arguments be checked as for a plain function, so further errors
  // in them are still found. An unknown function is tolerated while initState.busy is set; the
  // node then stays an ordinary function call.
  if (isAggregate && (scope->flags & kScopeAllowAggregates) == 0) {
    zorbel3ErrorMsg(parse, "misuse of aggregate function %.*s()", nameLength, name);
    scope->errorCount++;
    isAggregate = false;
  } else if (noSuchFunction && db->initState.busy == 0) {
    zorbel3ErrorMsg(parse, "no such function: %.*s", nameLength, name);
    scope->errorCount++;
  } else if (wrongArgCount) {
    zorbel3ErrorMsg(parse, "wrong number of arguments to function %.*s()", nameLength, name);
    scope->errorCount++;
  }
  // Aggregates do not nest: with the flag off, the inner call in total(count(x)) is reported as
  // misuse. The flag is restored after the ownership test, for the siblings that follow.
  if (isAggregate) scope->flags &= ~kScopeAllowAggregates;
  zorbel::ignoreResult(zorbel3WalkExprList(walker, args));
  if (isAggregate) {
    expr->op = TK_AGG_FUNCTION_CALL;
    expr->op2 = 0;
    NameScope* owner = scope;
    // Needs the arguments resolved already, because ownership is judged by their cursors. Each
    // step outward adds 1 to op2. The outermost level has no outer columns to count and therefore
    // accepts, which ends the loop.
    while (owner != nullptr && !functionUsesThisSource(expr, owner)) {
      expr->op2++;
      owner = owner->outer;
    }
    if (owner != nullptr) {
      // Marks the owning level, which may lie outside the current one, as an aggregate query. The
      // FUNC_MINMAX bit is copied unchanged and later read as kScopeMinMaxAggregate, so the two
      // constants have to be the same bit.
      owner->flags |= kScopeHasAggregate | (function->flags & FUNC_MINMAX);
    }
    scope->flags |= kScopeAllowAggregates;
  }
  return kWalkPrune;
}

// The expression callback. Names and function calls are finished here and pruned; for other nodes
// it checks the rules of the scope and lets the walker go on to the children.
int resolveExprStep(Walker* walker, Expr* expr) {
  NameScope* scope = walker->u.scope;
  ParseContext* parse = scope->parse;
  // The mark makes resolution idempotent: a shared or already substituted tree is not bound twice.
  // It is set before the node is handled, so a node that failed is not tried again either.
  if ((expr->flags & kExprResolved) != 0) return kWalkPrune;
  expr->flags |= kExprResolved;
  switch (expr->op) {
    case TK_IDENTIFIER:
      return lookupName(parse, nullptr, nullptr, expr->u.token, scope, expr);
    // In a.b the right child is an identifier. In a.b.c it is a second DOT holding b and c, and
    // the left child is the database.
    case TK_DOT: {
      notValid(parse, scope, "the \".\" operator", kScopeIndexExpr);
      Expr* right = expr->right;
      const char* database = nullptr;
      const char* table;
      const char* column;
      if (right->op == TK_IDENTIFIER) {
        table = expr->left->u.token;
        column = right->u.token;
      } else {
        database = expr->left->u.token;
        table = right->left->u.token;
        column = right->right->u.token;
      }
      return lookupName(parse, database, table, column, scope, expr);
    }
    case TK_FUNCTION_CALL:
      return resolveFunction(walker, scope, expr);
    case TK_SELECT:
    case TK_EXISTS:
    case TK_IN:
      if ((expr->flags & kExprIsSelect) != 0) {
        // The walk into the subquery raises this counter only when a name inside resolves at this
        // level or passes through it, so a change means the subquery is correlated. The walker may
        // reach the SELECT again as a child afterwards; its resolved flag then prunes it.
        int refCount = scope->refCount;
        notValid(parse, scope, "subqueries", kRestricted);
        zorbel::ignoreResult(zorbel3WalkSelect(walker, expr->x.select));
        if (refCount != scope->refCount) {
          expr->flags |= kExprCorrelated;
          scope->flags |= kScopeCorrelated;
        }
      }
      break;
    case TK_PARAMETER:
      notValid(parse, scope, "parameters", kRestricted);
      break;
    case TK_BETWEEN:
    case TK_EQUAL:
    case TK_NOT_EQUAL:
    case TK_LESS:
    case TK_LESS_EQUAL:
    case TK_GREATER:
    case TK_GREATER_EQUAL:
    case TK_IS:
    case TK_IS_NOT: {
      // After an allocation failure the operands may be missing, so the size check is skipped.
      if (parse->db->oomRaised) break;
      int left = zorbel3ExprVectorSize(expr->left);
      int right;
      if (expr->op == TK_BETWEEN) {
        // Both bounds must be as wide as the left side. For (a, b) BETWEEN (1, 2) AND 3 the first
        // bound gives 2, then the second gives 1, and the mismatch is reported.
        right = zorbel3ExprVectorSize(expr->x.list->items[0].expr);
        if (right == left) right = zorbel3ExprVectorSize(expr->x.list->items[1].expr);
      } else {
        right = zorbel3ExprVectorSize(expr->right);
      }
      if (left != right) zorbel3ErrorMsg(parse, "row value misused");
      break;
    }
    default:
      break;
  }
  // Errors recorded by notValid or by the size check stop the walk here.
  return (parse->errorCount > 0 || parse->db->oomRaised) ? kWalkAbort : kWalkContinue;
}

// The result column whose AS name equals the identifier `expr`: its 1-based
// number, or 0.
int resolveAsName(ExprList* list, const Expr* expr) {
  // The first match wins. Callers strip COLLATE beforehand, since only a bare identifier
  // qualifies.
  if (expr == nullptr || expr->op != TK_IDENTIFIER || (expr->flags & kExprIntValue) != 0) return 0;
  for (int i = 0; i < list->count; i++) {
    const char* as = list->items[i].name;
    if (as != nullptr && zorbel3_stricmp(as, expr->u.token) == 0) return i + 1;
  }
  return 0;
}

void resolveOutOfRangeError(ParseContext* parse, const char* type, int term, int max) {
  zorbel3ErrorMsg(parse, "%r %s BY term out of range - should be between 1 and %d", term, type,
                  max);
}

// Resolves the copy `expr` of a compound ORDER BY term against the FROM list
// of member `select` (errors suppressed) and returns the 1-based result
// column it equals, or 0.
int resolveOrderByTermToExprList(ParseContext* parse, Select* select, Expr* expr) {
  // The term is resolved as if it stood in this member, with its aliases visible and aggregates
  // allowed. A failure is normal, because the term may belong to another member, hence the
  // suppressed messages. suppressErr is restored to its former value rather than cleared, so that
  // nested use works.
  ExprList* list = select->resultList;
  NameScope scope{};
  scope.parse = parse;
  scope.from = select->from;
  scope.resultList = list;
  scope.flags = kScopeAllowAggregates;
  zorbel3* db = parse->db;
  uint8_t saved = db->suppressErr;
  db->suppressErr = 1;
  int rc = zorbel3ResolveExprNames(&scope, expr);
  db->suppressErr = saved;
  if (rc != 0) return 0;
  for (int i = 0; i < list->count; i++) {
    // Accepts comparison results 0 and 1, a looser match than the exact 0 that
    // resolveOrderGroupByTerms asks for.
    if (zorbel3ExprCompare(list->items[i].expr, expr, -1) < 2) return i + 1;
  }
  return 0;
}

// Binds the ORDER BY of the compound whose rightmost member is `select`.
int resolveCompoundOrderBy(ParseContext* parse, Select* select) {
  // The compound's ORDER BY hangs on its rightmost member. Its terms can only be result column
  // numbers, so each one is matched against the members from left to right and replaced by the
  // number it finds.
  ExprList* orderBy = select->orderBy;
  if (orderBy == nullptr) return 0;
  zorbel3* db = parse->db;
  if (orderBy->count > db->aLimit[ZORBEL_LIMIT_COLUMN]) {
    zorbel3ErrorMsg(parse, "too many terms in ORDER BY clause");
    return 1;
  }
  for (int i = 0; i < orderBy->count; i++) orderBy->items[i].done = 0;
  select->next = nullptr;
  // Sets the forward links while moving to the leftmost member, so that the loop below can go back
  // to the right.
  while (select->prior != nullptr) {
    select->prior->next = select;
    select = select->prior;
  }
  bool moreToDo = true;
  // Each round tries the terms still open against one member. In SELECT a FROM t UNION SELECT b
  // FROM u ORDER BY b, where t has no b, the first round fails and the second binds the term to
  // column 1.
  while (select != nullptr && moreToDo) {
    moreToDo = false;
    ExprList* list = select->resultList;
    for (int i = 0; i < orderBy->count; i++) {
      ExprListItem* item = &orderBy->items[i];
      if (item->done) continue;
      int column = -1;
      Expr* core = zorbel3ExprSkipCollate(item->expr);
      if (core == nullptr) continue;
      // A number is checked against the width of the first member tried, and a bad one is an error
      // at once, with no attempt on later members.
      if (zorbel3ExprIsInteger(core, &column)) {
        if (column <= 0 || column > list->count) {
          resolveOutOfRangeError(parse, "ORDER", i + 1, list->count);
          return 1;
        }
      } else {
        column = resolveAsName(list, core);
        if (column == 0) {
          // Resolution rewrites the tree, so a copy is used; the original must stay unresolved for
          // the next member.
          Expr* copy = zorbel3ExprDup(db, core, 0);
          if (copy != nullptr) column = resolveOrderByTermToExprList(parse, select, copy);
          zorbel3ExprDelete(db, copy);
        }
      }
      if (column > 0) {
        // The term becomes the column number; a COLLATE around it stays.
        Expr* number = zorbel3Expr(db, TK_INTEGER_LITERAL, nullptr);
        if (number == nullptr) return 1;
        number->flags |= kExprIntValue;
        number->u.intValue = column;
        // Without COLLATE the term itself is replaced. Otherwise the wrapper directly above the
        // core is found by following left children, and the number is put under it before the old
        // core is deleted.
        if (item->expr == core) {
          item->expr = number;
        } else {
          Expr* parent = item->expr;
          while (parent != nullptr && parent->left != core) parent = parent->left;
          if (parent == nullptr) {
            zorbel3ExprDelete(db, number);
            return 1;
          }
          parent->left = number;
        }
        zorbel3ExprDelete(db, core);
        item->u.x.orderByColumn = static_cast<uint16_t>(column);
        item->done = 1;
      } else {
        // At least one term needs another member; the loop ends early once a round leaves none
        // open.
        moreToDo = true;
      }
    }
    select = select->next;
  }
  for (int i = 0; i < orderBy->count; i++) {
    if (orderBy->items[i].done == 0) {
      zorbel3ErrorMsg(parse, "%r ORDER BY term does not match any column in the result set", i + 1);
      return 1;
    }
  }
  return 0;
}

// The term rule of a simple SELECT's ORDER BY ("ORDER") or GROUP BY
// ("GROUP"), then the substitution of bound terms.
int resolveOrderGroupByTerms(NameScope* scope, Select* select, ExprList* list, const char* type) {
  // Each term ends with orderByColumn set to a 1-based result column or to 0 for an expression of
  // its own. The final call then replaces the bound terms by copies of their columns.
  if (list == nullptr) return 0;
  ParseContext* parse = scope->parse;
  ExprList* result = select->resultList;
  for (int i = 0; i < list->count; i++) {
    ExprListItem* item = &list->items[i];
    Expr* core = zorbel3ExprSkipCollate(item->expr);
    if (core == nullptr) continue;
    // ORDER BY prefers an alias to a column of the same name. GROUP BY skips this step, so
    // lookupName looks for a real column first and falls back to the alias.
    if (type[0] != 'G') {
      int column = resolveAsName(result, core);
      if (column > 0) {
        item->u.x.orderByColumn = static_cast<uint16_t>(column);
        continue;
      }
    }
    int column = 0;
    if (zorbel3ExprIsInteger(core, &column)) {
      // Guards the 16-bit field: 65537 would otherwise be stored as 1. The tighter limit, the
      // number of result columns, is checked in zorbel3ResolveOrderGroupBy.
      if (column < 1 || column > 0xffff) {
        resolveOutOfRangeError(parse, type, i + 1, result->count);
        return 1;
      }
      item->u.x.orderByColumn = static_cast<uint16_t>(column);
      continue;
    }
    item->u.x.orderByColumn = 0;
    if (zorbel3ResolveExprNames(scope, item->expr) != 0) return 1;
    // A term that equals a result column exactly is bound to it as well. When several columns are
    // equal, the last one is kept.
    for (int j = 0; j < result->count; j++) {
      if (zorbel3ExprCompare(item->expr, result->items[j].expr, -1) == 0) {
        item->u.x.orderByColumn = static_cast<uint16_t>(j + 1);
      }
    }
  }
  return zorbel3ResolveOrderGroupBy(parse, select, list, type);
}

void wrongTermCountError(ParseContext* parse, const Select* neighbour) {
  // VALUES rows are members of a compound too, but the user wrote no operator between them, so
  // they get their own message.
  if ((neighbour->flags & kSelectValues) != 0) {
    zorbel3ErrorMsg(parse, "all VALUES must have the same number of terms");
  } else {
    zorbel3ErrorMsg(parse,
                    "SELECTs to the left and right of %s do not have the same number of result "
                    "columns",
                    zorbel3SelectOpName(neighbour->op));
  }
}

// The SELECT callback: resolves the members of a compound from the rightmost to the left in one
// call and returns kWalkPrune, so the walker does not visit their clauses again. The order of the
// clauses matters, since flags gathered from the result list decide what the later ones may
// contain.
int resolveSelectStep(Walker* walker, Select* select) {
  NameScope* outer = walker->u.scope;
  ParseContext* parse = walker->parse;
  zorbel3* db = parse->db;
  if ((select->flags & kSelectResolved) != 0) return kWalkPrune;
  if ((select->flags & kSelectExpanded) == 0) {
    // A subquery of an expression resolved on its own (outside a SELECT
    // preparation) is prepared whole, expansion first.
    zorbel3SelectPrep(parse, select, outer);
    return (parse->errorCount > 0 || db->oomRaised) ? kWalkAbort : kWalkPrune;
  }
  bool isCompound = select->prior != nullptr;
  Select* rightmost = select;
  for (Select* member = select; member != nullptr; member = member->prior) {
    // Set before the clauses are handled, so that a second visit to this member is pruned.
    member->flags |= kSelectResolved;
    NameScope scope{};
    scope.parse = parse;
    // LIMIT and OFFSET are resolved in a scope that has no FROM list, no aliases and no outer
    // level, so a column name in them is an error.
    if (zorbel3ResolveExprNames(&scope, member->limit) != 0 ||
        zorbel3ResolveExprNames(&scope, member->offset) != 0) {
      return kWalkAbort;
    }
    // The ORDER BY of a compound moved into a subquery is resolved against
    // that subquery's columns.
    Select* converted = nullptr;
    if ((member->flags & kSelectConverted) != 0) {
      converted = member->from->items[0].select;
      converted->orderBy = member->orderBy;
      member->orderBy = nullptr;
    }
    for (int i = 0; i < member->from->count; i++) {
      SrcItem* item = &member->from->items[i];
      if (item->select == nullptr) continue;
      int refs = 0;
      // The sum of the outer counters before and after shows whether the subquery used a name from
      // an outer level. For example, 3 before and 4 after leaves -1, which marks the item
      // correlated.
      for (NameScope* level = outer; level != nullptr; level = level->outer)
        refs += level->refCount;
      const char* savedContext = parse->authContext;
      if (item->name != nullptr) parse->authContext = item->name;
      // Passes `outer` and not this member's scope, so a FROM subquery cannot see its sibling
      // items.
      zorbel3ResolveSelectNames(parse, item->select, outer);
      parse->authContext = savedContext;
      if (parse->errorCount > 0 || db->oomRaised) return kWalkAbort;
      for (NameScope* level = outer; level != nullptr; level = level->outer)
        refs -= level->refCount;
      item->flags.isCorrelated = refs != 0 ? 1 : 0;
    }
    scope.flags = kScopeAllowAggregates;
    scope.from = member->from;
    scope.outer = outer;
    // The alias list is not yet set in the scope, so one result column cannot refer to the alias
    // of another at this level.
    if (zorbel3ResolveExprListNames(&scope, member->resultList) != 0) return kWalkAbort;
    // GROUP BY alone makes the query an aggregate one. Otherwise aggregates are disallowed from
    // here on, so that one in WHERE is reported as misuse.
    if (member->groupBy != nullptr || (scope.flags & kScopeHasAggregate) != 0) {
      member->flags |= kSelectAggregate | (scope.flags & kScopeMinMaxAggregate);
    } else {
      scope.flags &= ~kScopeAllowAggregates;
    }
    if (member->having != nullptr && member->groupBy == nullptr) {
      zorbel3ErrorMsg(parse, "a GROUP BY clause is required before HAVING");
      return kWalkAbort;
    }
    // From here on the aliases are visible, to HAVING, WHERE, table-function arguments, ORDER BY
    // and GROUP BY.
    scope.resultList = member->resultList;
    if (zorbel3ResolveExprNames(&scope, member->having) != 0) return kWalkAbort;
    if (zorbel3ResolveExprNames(&scope, member->where) != 0) return kWalkAbort;
    for (int i = 0; i < member->from->count; i++) {
      SrcItem* item = &member->from->items[i];
      if (item->flags.isTableFunction &&
          zorbel3ResolveExprListNames(&scope, item->u.functionArgs) != 0) {
        return kWalkAbort;
      }
    }
    // ORDER BY and GROUP BY see only this level.
    scope.outer = nullptr;
    // Allowed again, whatever the result list held. For GROUP BY this only postpones the refusal
    // to the loop below, which gives a more specific message.
    scope.flags |= kScopeAllowAggregates;
    // Takes back the ORDER BY lent to the subquery above, now with its names bound there. If an
    // error ended the work earlier, it stays in the subquery, and it has one owner in either case.
    if (converted != nullptr) {
      member->orderBy = converted->orderBy;
      converted->orderBy = nullptr;
    }
    // In a compound the terms may match other members, so their binding waits until the members
    // are resolved.
    if (!isCompound && resolveOrderGroupByTerms(&scope, member, member->orderBy, "ORDER") != 0) {
      return kWalkAbort;
    }
    if (db->oomRaised) return kWalkAbort;
    if (member->groupBy != nullptr) {
      if (resolveOrderGroupByTerms(&scope, member, member->groupBy, "GROUP") != 0 ||
          db->oomRaised) {
        return kWalkAbort;
      }
      for (int i = 0; i < member->groupBy->count; i++) {
        Expr* term = member->groupBy->items[i].expr;
        if (term != nullptr && (term->flags & kExprHasAggregate) != 0) {
          zorbel3ErrorMsg(parse, "aggregate functions are not allowed in the GROUP BY clause");
          return kWalkAbort;
        }
      }
    }
    // `next` is the member to the right, which this loop has already handled. The operator named
    // in the message is therefore the one that joins the two.
    if (member->next != nullptr && member->resultList->count != member->next->resultList->count) {
      wrongTermCountError(parse, member->next);
      return kWalkAbort;
    }
  }
  if (isCompound && resolveCompoundOrderBy(parse, rightmost) != 0) return kWalkAbort;
  return kWalkPrune;
}

}  // namespace

bool zorbel3MatchSpanName(const char* span, const char* column, const char* table,
                          const char* database) {
  // A span lacking either of its two dots matches nothing, even when the filters are null.
  if (span == nullptr) return false;
  const char* dot = std::strchr(span, '.');
  if (dot == nullptr) return false;
  int n = static_cast<int>(dot - span);
  // Comparing n characters proves only a common prefix, so the filter must also end at n. With the
  // span part "t1", the filter "t12" agrees on two characters but has '2' at index 2 and is
  // rejected.
  if (database != nullptr && (zorbel3_strnicmp(span, database, n) != 0 || database[n] != 0)) {
    return false;
  }
  span = dot + 1;
  dot = std::strchr(span, '.');
  if (dot == nullptr) return false;
  n = static_cast<int>(dot - span);
  if (table != nullptr && (zorbel3_strnicmp(span, table, n) != 0 || table[n] != 0)) return false;
  span = dot + 1;
  return column == nullptr || zorbel3_stricmp(span, column) == 0;
}

// The entry point for one tree; resolveSelectStep comes back here for each clause, so calls nest
// with the subqueries. The outcome is left on the root as kExprError and kExprHasAggregate, which
// later steps read.
int zorbel3ResolveExprNames(NameScope* scope, Expr* expr) {
  if (expr == nullptr) return 0;
  ParseContext* parse = scope->parse;
  int limit = parse->db->aLimit[ZORBEL_LIMIT_EXPR_DEPTH];
  int height = zorbel3ExprIsFullSize(expr) || (expr->flags & kExprReduced) != 0 ? expr->height : 1;
  // resolveHeight holds the heights of the enclosing expressions still being resolved, so a deep
  // tree cannot escape the limit by hiding in subqueries. With a limit of 1000, a height of 11
  // inside 990 fails.
  if (parse->resolveHeight + height > limit) {
    zorbel3ErrorMsg(parse, "Expression tree is too large (maximum depth %d)", limit);
    return 1;
  }
  // Cleared for the walk so that the flags afterwards speak of this expression alone, then merged
  // back. The scope thus collects the aggregates of a whole list while each root learns only about
  // its own.
  uint16_t savedAggregate = scope->flags & (kScopeHasAggregate | kScopeMinMaxAggregate);
  scope->flags &= ~(kScopeHasAggregate | kScopeMinMaxAggregate);
  Walker walker{};
  walker.parse = parse;
  walker.exprCallback = resolveExprStep;
  walker.selectCallback = resolveSelectStep;
  walker.u.scope = scope;
  parse->resolveHeight += height;
  zorbel::ignoreResult(zorbel3WalkExpr(&walker, expr));
  parse->resolveHeight -= height;
  // Either counter marks the root, so an error recorded earlier in the same parse makes this call
  // fail as well.
  if (scope->errorCount > 0 || parse->errorCount > 0) expr->flags |= kExprError;
  if ((scope->flags & kScopeHasAggregate) != 0) expr->flags |= kExprHasAggregate;
  scope->flags |= savedAggregate;
  return (expr->flags & kExprError) != 0 ? 1 : 0;
}

int zorbel3ResolveExprListNames(NameScope* scope, ExprList* list) {
  if (list == nullptr) return 0;
  for (int i = 0; i < list->count; i++) {
    if (zorbel3ResolveExprNames(scope, list->items[i].expr) != 0) return kWalkAbort;
  }
  return 0;
}

// Starts a walk on a SELECT directly. With a null `outer` the query has no enclosing level. There
// is no return value; callers look at the error state of the parse.
void zorbel3ResolveSelectNames(ParseContext* parse, Select* select, NameScope* outer) {
  Walker walker{};
  walker.parse = parse;
  walker.exprCallback = resolveExprStep;
  walker.selectCallback = resolveSelectStep;
  walker.u.scope = outer;
  zorbel::ignoreResult(zorbel3WalkSelect(&walker, select));
}

int zorbel3ResolveOrderGroupBy(ParseContext* parse, Select* select, ExprList* list,
                               const char* type) {
  zorbel3* db = parse->db;
  if (list == nullptr || db->oomRaised) return 0;
  if (list->count > db->aLimit[ZORBEL_LIMIT_COLUMN]) {
    zorbel3ErrorMsg(parse, "too many terms in %s BY clause", type);
    return 1;
  }
  ExprList* result = select->resultList;
  for (int i = 0; i < list->count; i++) {
    ExprListItem* item = &list->items[i];
    // 0 marks a term that is an expression of its own and stays as it is.
    if (item->u.x.orderByColumn == 0) continue;
    // The check has to come before the substitution, because resolveAlias uses the number as an
    // index without testing it.
    if (item->u.x.orderByColumn > result->count) {
      resolveOutOfRangeError(parse, type, i + 1, result->count);
      return 1;
    }
    resolveAlias(parse, result, item->u.x.orderByColumn - 1, item->expr, type, 0);
  }
  return 0;
}

// The scope is empty, so a column name is an error, while an unmatched double-quoted name still
// becomes a string.
int zorbel3ResolveStandaloneExpr(ParseContext* parse, Expr* expr) {
  NameScope scope{};
  scope.parse = parse;
  return zorbel3ResolveExprNames(&scope, expr) != 0 ? 1 : 0;
}

void zorbel3ResolveSelfReference(ParseContext* parse, Table* table, int kind, Expr* expr,
                                 ExprList* list) {
  // Builds a FROM list with `table` as its one item, on the stack, for expressions inside the
  // table's own definition. Bound nodes keep a pointer to the table but none to these records. The
  // cursor is -1, so the references carry no real cursor number.
  SrcItem item{};
  item.name = table->name;
  item.table = table;
  item.cursor = -1;
  SrcList from{};
  from.count = 1;
  from.capacity = 1;
  from.items = &item;
  NameScope scope{};
  scope.parse = parse;
  scope.from = &from;
  // `kind` is used directly as the scope flags, so it has to be a kScope* value; it selects the
  // restrictions that notValid enforces.
  scope.flags = static_cast<uint16_t>(kind);
  // `list` is left unresolved when `expr` fails; a null `expr` counts as success.
  if (zorbel3ResolveExprNames(&scope, expr) != 0) return;
  if (list != nullptr) zorbel::ignoreResult(zorbel3ResolveExprListNames(&scope, list));
}
