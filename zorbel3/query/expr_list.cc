// Expression lists and identifier lists: appending (arrays that double when
// the count reaches a power of two), naming items, vector assignment, copies
// and deletion; and the row-value helpers (vector sizes, members, the IN
// operand check and its messages).
#include <cstring>

#include "zorbel3/api/connection.h"
#include "zorbel3/parse/parse.h"
#include "zorbel3/query/query.h"

namespace {

// Builds, names, copies and frees the two list types the parser fills, and answers size questions
// about row values. Both appenders keep no capacity field: the array's room is implied by the
// count, so growth happens just when the count hits a power of two, and the copy functions must
// allocate by that same rule. Vector assignment ties the halves together: it asks the row-value
// helpers for one expression per target name, appends each to an expression list and moves the
// name across. Appending takes over the expression passed in, and when memory runs out it frees
// the list as well and returns null, so callers must continue with the returned pointer.
bool isPowerOfTwo(int n) { return n > 0 && (n & (n - 1)) == 0; }

// Room for a list of `count` items under the doubling rule: the next power
// of two >= count, at least 1.
int listCapacityFor(int count) {
  // Starting at 1 gives an empty list one slot, which is what zorbel3ExprListAppend assumes for a
  // count of 0. A count of 5 gives 8, and a count of 4 stays 4.
  int capacity = 1;
  while (capacity < count) capacity *= 2;
  return capacity;
}

// A dequoted copy of `token`'s text, or null for a null/textless token.
// Returns false when the copy could not be allocated.
bool nameFromToken(zorbel3* db, const Token* token, char** out) {
  *out = nullptr;
  // A missing name counts as success with a null result, so callers can tell it apart from a
  // failed allocation.
  if (token == nullptr || token->text == nullptr) return true;
  char* name = zorbel3DbStrNDup(db, token->text, token->length);
  if (name == nullptr) return false;
  // Dequoting works in place on the private copy, so the text the token points to stays unchanged.
  zorbel3Dequote(name);
  *out = name;
  return true;
}

}  // namespace

// ---------------------------------------------------------------------------
// Expression lists

ExprList* zorbel3ExprListAppend(zorbel3* db, ExprList* list, Expr* expr) {
  // A new list starts with exactly one slot, so its first append needs no growth.
  if (list == nullptr) {
    list = static_cast<ExprList*>(zorbel3DbMallocRawNN(db, sizeof(ExprList)));
    if (list == nullptr) {
      // The expression belongs to this function from the call on, so each failure path must free
      // it; the caller has no use for it after a null result.
      zorbel3ExprDelete(db, expr);
      return nullptr;
    }
    list->count = 0;
    list->items = static_cast<ExprListItem*>(zorbel3DbMallocRawNN(db, sizeof(ExprListItem)));
    if (list->items == nullptr) {
      zorbel3DbFreeNN(db, list);
      zorbel3ExprDelete(db, expr);
      return nullptr;
    }
  } else if (isPowerOfTwo(list->count)) {
    auto* grown = static_cast<ExprListItem*>(zorbel3DbRealloc(
        db, list->items, static_cast<uint64_t>(list->count) * 2 * sizeof(ExprListItem)));
    if (grown == nullptr) {
      zorbel3ExprDelete(db, expr);
      // The list still holds its old array when growth fails, so deleting it releases the earlier
      // items too.
      zorbel3ExprListDelete(db, list);
      return nullptr;
    }
    list->items = grown;
  }
  ExprListItem* item = &list->items[list->count++];
  // Clearing the slot leaves name and span null, which the setters below depend on because they
  // free the old value before storing a new one.
  std::memset(static_cast<void*>(item), 0, sizeof(*item));
  item->expr = expr;
  return list;
}

// Takes over both names and vector whatever the outcome. For (a, b) = (1, 2) it appends copies of
// 1 and 2 named a and b, then frees the originals. A mismatch reports an error and returns the
// list unchanged; null after an allocation failure means the list is already freed.
ExprList* zorbel3ExprListAppendVector(ParseContext* parse, ExprList* list, IdList* names,
                                      Expr* vector) {
  zorbel3* db = parse->db;
  // Captured by reference, so setting vector to null further down keeps the final call from
  // freeing a subquery that has been handed over.
  auto cleanUp = [&]() {
    zorbel3ExprDelete(db, vector);
    zorbel3IdListDelete(db, names);
  };
  if (names == nullptr || vector == nullptr) {
    cleanUp();
    return list;
  }
  if (vector->op != TK_SELECT) {
    // A plain value has size 1, so (a, b) = 5 fails with "2 columns assigned 1 values". Subqueries
    // skip this comparison.
    int size = zorbel3ExprVectorSize(vector);
    if (names->count != size) {
      zorbel3ErrorMsg(parse, "%d columns assigned %d values", names->count, size);
      cleanUp();
      return list;
    }
  }
  // Remembers where this assignment's items begin, since the list may already hold items from
  // earlier assignments.
  int first = list != nullptr ? list->count : 0;
  for (int i = 0; i < names->count; i++) {
    Expr* field = zorbel3ExprForVectorField(parse, vector, i);
    if (field == nullptr) {
      zorbel3ExprListDelete(db, list);
      cleanUp();
      return nullptr;
    }
    list = zorbel3ExprListAppend(db, list, field);
    if (list == nullptr) {
      cleanUp();
      return nullptr;
    }
    // The name moves rather than being copied. Clearing the source pointer stops
    // zorbel3IdListDelete from freeing a string the list now owns.
    list->items[list->count - 1].name = names->items[i].name;
    names->items[i].name = nullptr;
  }
  if (vector->op == TK_SELECT && list != nullptr && list->count > first) {
    // The first SUBQUERY_COLUMN owns the subquery, so it is freed once and
    // evaluated once for all the columns.
    Expr* owner = list->items[first].expr;
    // Until this point the new fields only borrow the subquery through left. Storing it in right
    // marks the first field as its owner, and zorbel3ExprListDup uses a non-null right to
    // recognize that field.
    owner->right = vector;
    // The owner also records how many columns the assignment spans.
    owner->table = names->count;
    vector = nullptr;
  }
  cleanUp();
  return list;
}

void zorbel3ExprListSetName(ParseContext* parse, ExprList* list, const Token* name, int dequote) {
  // The setters work on the last item, so they must be called right after the append they belong
  // to. An empty list or null name is ignored.
  if (list == nullptr || list->count == 0 || name == nullptr) return;
  ExprListItem* item = &list->items[list->count - 1];
  zorbel3DbFree(parse->db, item->name);
  item->name = zorbel3DbStrNDup(parse->db, name->text != nullptr ? name->text : "", name->length);
  if (dequote != 0 && item->name != nullptr) zorbel3Dequote(item->name);
}

void zorbel3ExprListSetSpan(ParseContext* parse, ExprList* list, const char* start,
                            const char* end) {
  // The span covers the bytes from start up to but not including end; a reversed range is ignored.
  if (list == nullptr || list->count == 0 || start == nullptr || end < start) return;
  ExprListItem* item = &list->items[list->count - 1];
  zorbel3DbFree(parse->db, item->span);
  item->span = zorbel3DbStrNDup(parse->db, start, static_cast<uint64_t>(end - start));
}

void zorbel3ExprListSetSortOrder(ExprList* list, int sortOrder) {
  // A negative order means none was given and leaves the 0 set by the append.
  if (list == nullptr || list->count == 0 || sortOrder < 0) return;
  list->items[list->count - 1].sortOrder = static_cast<uint8_t>(sortOrder);
}

void zorbel3ExprListCheckLength(ParseContext* parse, const ExprList* list, const char* what) {
  // A count equal to the limit is accepted. Exceeding it only records an error; the list itself is
  // not shortened.
  if (list != nullptr && list->count > parse->db->aLimit[ZORBEL_LIMIT_COLUMN]) {
    zorbel3ErrorMsg(parse, "too many columns in %s", what);
  }
}

void zorbel3ExprListDelete(zorbel3* db, ExprList* list) {
  if (list == nullptr) return;
  for (int i = 0; i < list->count; i++) {
    ExprListItem& item = list->items[i];
    zorbel3ExprDelete(db, item.expr);
    zorbel3DbFree(db, item.name);
    zorbel3DbFree(db, item.span);
  }
  // The array goes after the items' contents and before the header, because both the loop and this
  // call read through the list.
  zorbel3DbFree(db, list->items);
  zorbel3DbFreeNN(db, list);
}

ExprList* zorbel3ExprListDup(zorbel3* db, const ExprList* list, int reduce) {
  if (list == nullptr) return nullptr;
  auto* copy = static_cast<ExprList*>(zorbel3DbMallocRawNN(db, sizeof(ExprList)));
  if (copy == nullptr) return nullptr;
  copy->count = 0;
  // Room must follow the doubling rule, not the exact count: a copy of 5 items with only 5 slots
  // would be overrun by the next append, which grows only at 8.
  copy->items = static_cast<ExprListItem*>(zorbel3DbMallocRawNN(
      db, static_cast<uint64_t>(listCapacityFor(list->count)) * sizeof(ExprListItem)));
  if (copy->items == nullptr) {
    zorbel3DbFreeNN(db, copy);
    return nullptr;
  }
  // Original and copy of the subquery most recently seen with its owner, carried between
  // iterations so later columns can find it.
  const Expr* priorSharedOld = nullptr;
  Expr* priorSharedNew = nullptr;
  for (int i = 0; i < list->count; i++) {
    const ExprListItem& from = list->items[i];
    ExprListItem* to = &copy->items[i];
    *to = from;
    // The struct assignment copied the source's pointers. They are cleared before anything can
    // fail, or deleting the partial copy would free the source's data.
    to->expr = nullptr;
    to->name = nullptr;
    to->span = nullptr;
    // Counting the item before filling it lets the failure path below free whatever part of it was
    // copied.
    copy->count = i + 1;
    to->expr = zorbel3ExprDup(db, from.expr, reduce);
    // A null source expression is legitimate, so only a null copy of a real one is a failure.
    bool failed = from.expr != nullptr && to->expr == nullptr;
    if (!failed && from.name != nullptr) {
      to->name = zorbel3DbStrDup(db, from.name);
      failed = to->name == nullptr;
    }
    if (!failed && from.span != nullptr) {
      to->span = zorbel3DbStrDup(db, from.span);
      failed = to->span == nullptr;
    }
    if (failed) {
      zorbel3ExprListDelete(db, copy);
      return nullptr;
    }
    // Re-point the shared SELECT of vector-assignment columns at the copy.
    const Expr* old = from.expr;
    if (old != nullptr && old->op == TK_SUBQUERY_COLUMN && to->expr != nullptr) {
      // For three columns over subquery S, the first has S in right, so its copy's right holds the
      // new S' and left is pointed there too. The second and third have S in left and are
      // redirected to S'. This needs the owner to come before its followers.
      if (old->right != nullptr) {
        to->expr->left = to->expr->right;
        priorSharedOld = old->left;
        priorSharedNew = to->expr->left;
      } else if (old->left == priorSharedOld && priorSharedOld != nullptr) {
        to->expr->left = priorSharedNew;
      }
    }
  }
  return copy;
}

// ---------------------------------------------------------------------------
// Identifier lists

void* zorbel3ArrayAllocate(zorbel3* db, void* array, int entrySize, int* count, int* index) {
  int n = *count;
  // Zero passes this test as well, giving one slot for the first entry; then 1 grows to 2 and 2 to
  // 4, while 3 needs no growth.
  if ((n & (n - 1)) == 0) {
    uint64_t slots = n == 0 ? 1 : 2 * static_cast<uint64_t>(n);
    void* grown = zorbel3DbRealloc(db, array, slots * static_cast<uint64_t>(entrySize));
    // On failure the old array comes back and the count is unchanged, so the caller still owns
    // valid data and must test the index, not the pointer.
    if (grown == nullptr) {
      *index = -1;
      return array;
    }
    array = grown;
  }
  char* bytes = static_cast<char*>(array);
  std::memset(bytes + static_cast<size_t>(n) * static_cast<size_t>(entrySize), 0,
              static_cast<size_t>(entrySize));
  *index = n;
  ++*count;
  return array;
}

IdList* zorbel3IdListAppend(zorbel3* db, IdList* list, const Token* name) {
  if (list == nullptr) {
    list = static_cast<IdList*>(zorbel3DbMallocZero(db, sizeof(IdList)));
    if (list == nullptr) return nullptr;
  }
  int index = -1;
  list->items = static_cast<IdListItem*>(
      zorbel3ArrayAllocate(db, list->items, sizeof(IdListItem), &list->count, &index));
  // The items pointer is still valid here, so the whole list can be freed in the normal way.
  if (index < 0) {
    zorbel3IdListDelete(db, list);
    return nullptr;
  }
  if (!nameFromToken(db, name, &list->items[index].name)) {
    zorbel3IdListDelete(db, list);
    return nullptr;
  }
  return list;
}

int zorbel3IdListIndex(const IdList* list, const char* name) {
  // Returns the first match ignoring case, or -1 when there is none; unnamed entries are skipped.
  if (list == nullptr || name == nullptr) return -1;
  for (int i = 0; i < list->count; i++) {
    if (list->items[i].name != nullptr && zorbel3_stricmp(list->items[i].name, name) == 0) {
      return i;
    }
  }
  return -1;
}

void zorbel3IdListDelete(zorbel3* db, IdList* list) {
  if (list == nullptr) return;
  for (int i = 0; i < list->count; i++) zorbel3DbFree(db, list->items[i].name);
  zorbel3DbFree(db, list->items);
  zorbel3DbFreeNN(db, list);
}

IdList* zorbel3IdListDup(zorbel3* db, const IdList* list) {
  if (list == nullptr) return nullptr;
  auto* copy = static_cast<IdList*>(zorbel3DbMallocZero(db, sizeof(IdList)));
  if (copy == nullptr) return nullptr;
  // An empty list keeps a null array, which zorbel3ArrayAllocate later grows from a count of 0.
  if (list->count > 0) {
    copy->items = static_cast<IdListItem*>(zorbel3DbMallocZero(
        db, static_cast<uint64_t>(listCapacityFor(list->count)) * sizeof(IdListItem)));
    if (copy->items == nullptr) {
      zorbel3DbFreeNN(db, copy);
      return nullptr;
    }
  }
  for (int i = 0; i < list->count; i++) {
    // Raised first so that a failed name copy can be cleaned up by deleting the partial list.
    copy->count = i + 1;
    copy->items[i].index = list->items[i].index;
    if (list->items[i].name != nullptr) {
      copy->items[i].name = zorbel3DbStrDup(db, list->items[i].name);
      if (copy->items[i].name == nullptr) {
        zorbel3IdListDelete(db, copy);
        return nullptr;
      }
    }
  }
  return copy;
}

// ---------------------------------------------------------------------------
// Row values

namespace {

// The kind a node stands for: a REGISTER_REF is judged by the kind it replaced.
int effectiveKind(const Expr* expr) {
  if (expr->op == TK_REGISTER_REF && zorbel3ExprIsFullSize(expr)) return expr->op2;
  return expr->op;
}

}  // namespace

int zorbel3ExprVectorSize(const Expr* expr) {
  if (expr == nullptr) return 1;
  int op = effectiveKind(expr);
  // Nodes without child fields must not have x read, so they count as single values. After this,
  // kExprIsSelect decides whether x.list or x.select is the one to read.
  if (!zorbel3ExprMayHaveChildren(expr)) return 1;
  if (op == TK_ROW_VALUE && (expr->flags & kExprIsSelect) == 0 && expr->x.list != nullptr) {
    return expr->x.list->count;
  }
  if (op == TK_SELECT && (expr->flags & kExprIsSelect) != 0 && expr->x.select != nullptr &&
      expr->x.select->resultList != nullptr) {
    return expr->x.select->resultList->count;
  }
  return 1;
}

// A one-member row or one-column subquery has size 1 and so is treated as a plain value.
bool zorbel3ExprIsVector(const Expr* expr) { return zorbel3ExprVectorSize(expr) > 1; }

Expr* zorbel3VectorFieldSubexpr(Expr* expr, int index) {
  // A plain value stands for itself at any index. The result is borrowed from the tree, unlike the
  // copy zorbel3ExprForVectorField returns.
  if (!zorbel3ExprIsVector(expr)) return expr;
  ZORBEL_ASSERT(index >= 0 && index < zorbel3ExprVectorSize(expr), "vector member out of range");
  if ((expr->flags & kExprIsSelect) != 0) return expr->x.select->resultList->items[index].expr;
  return expr->x.list->items[index].expr;
}

Expr* zorbel3ExprForVectorField(ParseContext* parse, Expr* vector, int index) {
  if (vector->op == TK_SELECT) {
    Expr* field = zorbel3PExpr(parse, TK_SUBQUERY_COLUMN, nullptr, nullptr);
    if (field != nullptr) {
      field->column = static_cast<int16_t>(index);
      // Set after the node is made and only as a borrowed link: all fields of one subquery share
      // this pointer, and the caller picks the owner.
      field->left = vector;
    }
    return field;
  }
  // For something other than a row value the member stays the whole expression, so a scalar yields
  // a copy of itself. The caller owns that copy and may free the vector afterwards.
  const Expr* member = vector;
  if (vector->op == TK_ROW_VALUE && zorbel3ExprMayHaveChildren(vector) &&
      vector->x.list != nullptr && index < vector->x.list->count) {
    member = vector->x.list->items[index].expr;
  }
  Expr* copy = zorbel3ExprDup(parse->db, member, 0);
  return copy;
}

void zorbel3SubselectError(ParseContext* parse, int actual, int expected) {
  zorbel3ErrorMsg(parse, "sub-select returns %d columns - expected %d", actual, expected);
}

void zorbel3VectorErrorMsg(ParseContext* parse, const Expr* expr) {
  if ((expr->flags & kExprIsSelect) != 0 && zorbel3ExprMayHaveChildren(expr)) {
    // Expects 1 because this message is for places where a single value is needed.
    zorbel3SubselectError(parse, expr->x.select->resultList->count, 1);
  } else {
    zorbel3ErrorMsg(parse, "row value misused");
  }
}

// Returns 0 when the sizes agree and 1 after reporting an error. (a, b) IN (SELECT x, y, z ...)
// has size 2 against 3 columns and fails; against a plain list, the left side must be a single
// value.
int zorbel3ExprCheckIN(ParseContext* parse, const Expr* in) {
  int size = zorbel3ExprVectorSize(in->left);
  if ((in->flags & kExprIsSelect) != 0) {
    int columns = in->x.select->resultList->count;
    if (size != columns) {
      zorbel3SubselectError(parse, columns, size);
      return 1;
    }
  } else if (size != 1) {
    zorbel3VectorErrorMsg(parse, in->left);
    return 1;
  }
  return 0;
}
