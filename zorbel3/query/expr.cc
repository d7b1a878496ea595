// Expression nodes: allocation from tokens and text, attaching children,
// binary, AND, function, subquery and COLLATE nodes, the height limit,
// host-parameter numbering, deletion and copying (full-size copies and the
// single-block reduced copies kept in catalog objects).
#include <cstring>

#include "zorbel3/api/connection.h"
#include "zorbel3/parse/parse.h"
#include "zorbel3/query/query.h"

namespace {

constexpr int round8(int bytes) { return (bytes + 7) & ~7; }

// Kinds whose nodes made straight from a token never get children.
bool exprIsLeafKind(int op) {
  switch (op) {
    case TK_INTEGER_LITERAL:
    case TK_FLOAT_LITERAL:
    case TK_STRING_LITERAL:
    case TK_BLOB_LITERAL:
    case TK_NULL:
    case TK_PARAMETER:
      return true;
    default:
      return false;
  }
}

int exprHeightOf(const Expr* expr) {
  if (expr == nullptr) return 0;
  if ((expr->flags & kExprTokenOnly) != 0) return 1;
  return expr->height;
}

void heightOfList(const ExprList* list, int* height) {
  if (list == nullptr) return;
  for (int i = 0; i < list->count; i++) {
    int h = exprHeightOf(list->items[i].expr);
    if (h > *height) *height = h;
  }
}

void heightOfSelect(const Select* select, int* height) {
  for (const Select* member = select; member != nullptr; member = member->prior) {
    const Expr* parts[] = {member->where, member->having, member->limit, member->offset};
    for (const Expr* part : parts) {
      int h = exprHeightOf(part);
      if (h > *height) *height = h;
    }
    heightOfList(member->resultList, height);
    heightOfList(member->groupBy, height);
    heightOfList(member->orderBy, height);
  }
}

uint32_t listPropagatedFlags(const ExprList* list) {
  uint32_t flags = 0;
  if (list == nullptr) return 0;
  for (int i = 0; i < list->count; i++) {
    if (list->items[i].expr != nullptr) flags |= list->items[i].expr->flags;
  }
  return flags & kExprPropagate;
}

// Recomputes the height of `expr` from its children, ORing in the
// propagating flags of list members (those of left and right were ORed in
// when they were attached).
void exprSetHeight(Expr* expr) {
  int height = 0;
  int h = exprHeightOf(expr->left);
  if (h > height) height = h;
  h = exprHeightOf(expr->right);
  if (h > height) height = h;
  if ((expr->flags & kExprIsSelect) != 0) {
    heightOfSelect(expr->x.select, &height);
  } else if (expr->x.list != nullptr) {
    heightOfList(expr->x.list, &height);
    expr->flags |= listPropagatedFlags(expr->x.list);
  }
  expr->height = height + 1;
}

// Bytes of the node itself (without token) for a node with these flags.
int exprStructSize(const Expr* expr) {
  if ((expr->flags & kExprTokenOnly) != 0) return kExprTokenOnlySize;
  if ((expr->flags & kExprReduced) != 0) return kExprReducedSize;
  return kExprFullSize;
}

bool exprHasTokenText(const Expr* expr) {
  return (expr->flags & kExprIntValue) == 0 && expr->u.token != nullptr;
}

// Size and form of the copy of `expr` made with `reduce`.
int dupedStructSize(const Expr* expr, int reduce, uint32_t* formFlag) {
  *formFlag = 0;
  if (reduce == 0 || expr->op == TK_SUBQUERY_COLUMN) return kExprFullSize;
  if (zorbel3ExprMayHaveChildren(expr) &&
      (expr->left != nullptr || expr->right != nullptr || expr->x.list != nullptr)) {
    *formFlag = kExprReduced;
    return kExprReducedSize;
  }
  *formFlag = kExprTokenOnly;
  return kExprTokenOnlySize;
}

int dupedNodeSize(const Expr* expr, int reduce) {
  uint32_t form = 0;
  int bytes = dupedStructSize(expr, reduce, &form);
  if (exprHasTokenText(expr)) bytes += zorbel3Strlen30(expr->u.token) + 1;
  return round8(bytes);
}

// Bytes of the single block a reduced copy of `expr` needs: the node, its
// right child and its left chain.
int dupedBlockSize(const Expr* expr, int reduce) {
  if (expr == nullptr) return 0;
  int bytes = dupedNodeSize(expr, reduce);
  // A SUBQUERY_COLUMN is copied at full size with its children outside the
  // block (its left is shared, its right an ordinary copy).
  if (reduce != 0 && zorbel3ExprMayHaveChildren(expr) && expr->op != TK_SUBQUERY_COLUMN) {
    bytes += dupedBlockSize(expr->left, reduce);
    bytes += dupedBlockSize(expr->right, reduce);
  }
  return bytes;
}

// Copies `source` into `*buffer` (advancing it) when a buffer is given, else
// into a new allocation. Returns the copy, or null when something could not
// be allocated (whatever was copied is freed again).
Expr* exprDup(zorbel3* db, const Expr* source, int reduce, char** buffer) {
  char* memory;
  uint32_t notOwned = 0;
  if (buffer != nullptr) {
    memory = *buffer;
    notOwned = kExprNotOwned;
  } else {
    memory = static_cast<char*>(
        zorbel3DbMallocRawNN(db, static_cast<uint64_t>(dupedBlockSize(source, reduce))));
    if (memory == nullptr) return nullptr;
  }
  Expr* copy = reinterpret_cast<Expr*>(memory);
  uint32_t form = 0;
  int newSize = dupedStructSize(source, reduce, &form);
  int sourceSize = exprStructSize(source);
  int copied = sourceSize < newSize ? sourceSize : newSize;
  std::memcpy(memory, source, static_cast<size_t>(copied));
  if (copied < newSize) {
    std::memset(memory + copied, 0, static_cast<size_t>(newSize - copied));
    if (newSize == kExprFullSize) copy->aggIndex = -1;
  }
  copy->flags &= ~(kExprReduced | kExprTokenOnly | kExprNotOwned | kExprSeparateToken);
  copy->flags |= form | notOwned;
  if (exprHasTokenText(source)) {
    char* text = memory + newSize;
    std::memcpy(text, source->u.token, static_cast<size_t>(zorbel3Strlen30(source->u.token)) + 1);
    copy->u.token = text;
  }
  char* next = memory + dupedNodeSize(source, reduce);
  if (!zorbel3ExprMayHaveChildren(source) || !zorbel3ExprMayHaveChildren(copy)) {
    if (form == kExprReduced || newSize == kExprFullSize) {
      copy->left = nullptr;
      copy->right = nullptr;
      copy->x.list = nullptr;
    }
    if (buffer != nullptr) *buffer = next;
    return copy;
  }
  // Clear the children first so that a failure below can delete the copy.
  const Expr* left = source->left;
  const Expr* right = source->right;
  copy->left = nullptr;
  copy->right = nullptr;
  copy->x.list = nullptr;
  bool failed = false;
  if ((source->flags & kExprIsSelect) != 0) {
    copy->x.select = zorbel3SelectDup(db, source->x.select, reduce);
    failed = source->x.select != nullptr && copy->x.select == nullptr;
  } else {
    copy->x.list = zorbel3ExprListDup(db, source->x.list, reduce);
    failed = source->x.list != nullptr && copy->x.list == nullptr;
  }
  if (form != 0) {
    // Reduced copy: the children are laid out in the same block.
    if (!failed && right != nullptr) {
      copy->right = exprDup(db, right, reduce, &next);
      failed = copy->right == nullptr;
    }
    if (!failed && left != nullptr) {
      copy->left = exprDup(db, left, reduce, &next);
      failed = copy->left == nullptr;
    }
  } else {
    if (source->op == TK_SUBQUERY_COLUMN) {
      copy->left = const_cast<Expr*>(left);  // shared; a list copy re-points it
    } else if (!failed && left != nullptr) {
      copy->left = exprDup(db, left, 0, nullptr);
      failed = copy->left == nullptr;
    }
    if (!failed && right != nullptr) {
      copy->right = exprDup(db, right, 0, nullptr);
      failed = copy->right == nullptr;
    }
  }
  if (buffer != nullptr) *buffer = next;
  if (failed) {
    zorbel3ExprDelete(db, copy);
    return nullptr;
  }
  return copy;
}

}  // namespace

// ---------------------------------------------------------------------------
// Construction

Expr* zorbel3ExprAlloc(zorbel3* db, int op, const Token* token, int dequote) {
  int extra = 0;
  int intValue = 0;
  bool isInt = false;
  if (token != nullptr) {
    if (op == TK_INTEGER_LITERAL && token->text != nullptr && token->length > 0) {
      // The token need not be NUL-terminated, so its digits are converted
      // from a copy. Leading zeros are dropped first so that a long literal
      // such as 000...0042 still fits the copy (they never change the value;
      // the zero of "0x" is kept).
      const char* start = token->text;
      unsigned int length = token->length;
      while (length > 1 && start[0] == '0' &&
             zorbel3Isdigit(static_cast<unsigned char>(start[1]))) {
        start++;
        length--;
      }
      char digits[40];
      if (length < sizeof(digits)) {
        std::memcpy(digits, start, length);
        digits[length] = 0;
        isInt = zorbel3GetInt32(digits, &intValue) != 0;
      }
    }
    if (!isInt) extra = static_cast<int>(token->length) + 1;
  }
  Expr* expr = static_cast<Expr*>(zorbel3DbMallocRawNN(
      db, static_cast<uint64_t>(kExprFullSize) + static_cast<uint64_t>(extra)));
  if (expr == nullptr) return nullptr;
  std::memset(static_cast<void*>(expr), 0, sizeof(Expr));
  expr->op = static_cast<uint8_t>(op);
  expr->aggIndex = -1;
  expr->height = 1;
  if (token != nullptr) {
    if (exprIsLeafKind(op)) expr->flags |= kExprLeaf;
    if (isInt) {
      expr->flags |= kExprIntValue;
      expr->u.intValue = intValue;
    } else {
      char* text = reinterpret_cast<char*>(expr) + kExprFullSize;
      if (token->length > 0) std::memcpy(text, token->text, token->length);
      text[token->length] = 0;
      expr->u.token = text;
      if (dequote != 0 && zorbel3Isquote(static_cast<unsigned char>(text[0]))) {
        if (text[0] == '"') expr->flags |= kExprDoubleQuoted;
        zorbel3Dequote(text);
      }
    }
  }
  return expr;
}

Expr* zorbel3Expr(zorbel3* db, int op, const char* text) {
  if (text == nullptr) return zorbel3ExprAlloc(db, op, nullptr, 0);
  Token token{text, static_cast<unsigned int>(zorbel3Strlen30(text))};
  return zorbel3ExprAlloc(db, op, &token, 0);
}

void zorbel3ExprAttachSubtrees(zorbel3* db, Expr* root, Expr* left, Expr* right) {
  if (root == nullptr) {
    zorbel3ExprDelete(db, left);
    zorbel3ExprDelete(db, right);
    return;
  }
  if (right != nullptr) {
    root->right = right;
    root->flags |= right->flags & kExprPropagate;
  }
  if (left != nullptr) {
    root->left = left;
    root->flags |= left->flags & kExprPropagate;
  }
  exprSetHeight(root);
}

int zorbel3ExprCheckHeight(ParseContext* parse, int height) {
  int limit = parse->db->aLimit[ZORBEL_LIMIT_EXPR_DEPTH];
  if (height > limit) {
    zorbel3ErrorMsg(parse, "Expression tree is too large (maximum depth %d)", limit);
    return ZORBEL_ERROR;
  }
  return ZORBEL_OK;
}

Expr* zorbel3PExpr(ParseContext* parse, int op, Expr* left, Expr* right) {
  zorbel3* db = parse->db;
  Expr* expr;
  if (op == TK_AND && parse->errorCount == 0) {
    expr = zorbel3ExprAnd(db, left, right);
  } else {
    expr = static_cast<Expr*>(zorbel3DbMallocRawNN(db, sizeof(Expr)));
    if (expr != nullptr) {
      std::memset(static_cast<void*>(expr), 0, sizeof(Expr));
      expr->op = static_cast<uint8_t>(op);
      expr->aggIndex = -1;
    }
    zorbel3ExprAttachSubtrees(db, expr, left, right);
  }
  if (expr != nullptr) zorbel::ignoreResult(zorbel3ExprCheckHeight(parse, expr->height));
  return expr;
}

namespace {

bool exprAlwaysFalse(const Expr* expr) {
  if ((expr->flags & kExprFromJoin) != 0) return false;
  int value = 0;
  return zorbel3ExprIsInteger(expr, &value) && value == 0;
}

}  // namespace

Expr* zorbel3ExprAnd(zorbel3* db, Expr* left, Expr* right) {
  if (left == nullptr) return right;
  if (right == nullptr) return left;
  if (exprAlwaysFalse(left) || exprAlwaysFalse(right)) {
    zorbel3ExprDelete(db, left);
    zorbel3ExprDelete(db, right);
    return zorbel3Expr(db, TK_INTEGER_LITERAL, "0");
  }
  Expr* expr = zorbel3ExprAlloc(db, TK_AND, nullptr, 0);
  zorbel3ExprAttachSubtrees(db, expr, left, right);
  return expr;
}

Expr* zorbel3ExprFunction(ParseContext* parse, ExprList* arguments, const Token* name) {
  zorbel3* db = parse->db;
  Expr* expr = zorbel3ExprAlloc(db, TK_FUNCTION_CALL, name, 1);
  if (expr == nullptr) {
    zorbel3ExprListDelete(db, arguments);
    return nullptr;
  }
  expr->x.list = arguments;
  zorbel3ExprSetHeightAndFlags(parse, expr);
  return expr;
}

void zorbel3PExprAddSelect(ParseContext* parse, Expr* expr, Select* select) {
  if (expr == nullptr) {
    zorbel3SelectDelete(parse->db, select);
    return;
  }
  ZORBEL_ASSERT(expr->x.list == nullptr, "the node already holds a list");
  expr->x.select = select;
  expr->flags |= kExprIsSelect | kExprHasSubquery;
  zorbel3ExprSetHeightAndFlags(parse, expr);
}

Expr* zorbel3ExprAddCollateToken(ParseContext* parse, Expr* expr, const Token* name, int dequote) {
  if (name == nullptr || name->length == 0) return expr;
  Expr* collate = zorbel3ExprAlloc(parse->db, TK_COLLATE, name, dequote);
  if (collate == nullptr) return expr;
  collate->left = expr;
  collate->flags |= kExprHasCollate | kExprSkip;
  if (expr != nullptr) collate->flags |= expr->flags & kExprPropagate;
  exprSetHeight(collate);
  // "x COLLATE a COLLATE b ..." is left-recursive in the grammar, so nothing
  // but this check bounds the chain: unchecked, a long enough chain makes
  // every recursive walk of the tree (deletion included) overflow the stack.
  zorbel::ignoreResult(zorbel3ExprCheckHeight(parse, collate->height));
  return collate;
}

Expr* zorbel3ExprAddCollateString(ParseContext* parse, Expr* expr, const char* name) {
  if (name == nullptr || name[0] == 0) return expr;
  Token token{name, static_cast<unsigned int>(zorbel3Strlen30(name))};
  return zorbel3ExprAddCollateToken(parse, expr, &token, 0);
}

void zorbel3ExprSetHeightAndFlags(ParseContext* parse, Expr* expr) {
  if (parse->errorCount != 0 || expr == nullptr) return;
  exprSetHeight(expr);
  zorbel::ignoreResult(zorbel3ExprCheckHeight(parse, expr->height));
}

void zorbel3ExprAssignVarNumber(ParseContext* parse, Expr* expr, uint32_t length) {
  if (expr == nullptr || (expr->flags & kExprIntValue) != 0 || expr->u.token == nullptr) return;
  zorbel3* db = parse->db;
  const char* text = expr->u.token;
  int limit = db->aLimit[ZORBEL_LIMIT_VARIABLE_NUMBER];
  VdbeBuilder& builder = parse->builder;
  int number;
  if (text[1] == 0) {
    number = ++builder.varCount;  // "?" alone
  } else {
    bool add = false;
    if (text[0] == '?') {
      int64_t value = 0;
      bool ok;
      if (length == 2) {
        value = text[1] - '0';
        ok = true;
      } else {
        ok = zorbel3Atoi64(text + 1, &value, static_cast<int>(length) - 1, ZORBEL_UTF8) == 0;
      }
      if (!ok || value < 1 || value > limit) {
        zorbel3ErrorMsg(parse, "variable number must be between ?1 and ?%d", limit);
        return;
      }
      number = static_cast<int>(value);
      if (number > builder.varCount) {
        builder.varCount = number;
        add = true;
      } else if (zorbel3VListNumToName(builder.varNames, number) == nullptr) {
        add = true;
      }
    } else {
      number = zorbel3VListNameToNum(builder.varNames, text, static_cast<int>(length));
      if (number == 0) {
        number = ++builder.varCount;
        add = true;
      }
    }
    if (add) {
      VList* grown = zorbel3VListAdd(db, builder.varNames, text, static_cast<int>(length), number);
      // On failure the old list stays; the raised fault fails the statement.
      if (grown != nullptr) builder.varNames = grown;
    }
  }
  expr->column = static_cast<int16_t>(number > 0x7FFF ? 0x7FFF : number);
  if (number > limit) zorbel3ErrorMsg(parse, "too many SQL variables");
}

// ---------------------------------------------------------------------------
// Deletion and copies

void zorbel3ExprDelete(zorbel3* db, Expr* expr) {
  if (expr == nullptr) return;
  if (zorbel3ExprMayHaveChildren(expr)) {
    if (expr->op != TK_SUBQUERY_COLUMN) zorbel3ExprDelete(db, expr->left);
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
  if ((expr->flags & kExprNotOwned) == 0) zorbel3DbFreeNN(db, expr);
}

Expr* zorbel3ExprDup(zorbel3* db, const Expr* expr, int reduce) {
  if (expr == nullptr) return nullptr;
  return exprDup(db, expr, reduce != 0 ? 1 : 0, nullptr);
}
