// A text rendering of expression and query trees, for tests and debugging:
// each node is printed in a compact parenthesised form, so that a test can
// state the tree a statement must build as one line of text.
//
// Forms: a literal or name prints as its kind and text, e.g. (INTEGER 5),
// (STRING 'a'), (ID x); an operator as (KIND child child); a list as
// [item, item] with " AS name" and " DESC" where set; a SELECT as
// (SELECT cols:[...] from:[...] where:... ...) listing only the parts present;
// a compound as (UNION left right). Flags are not printed.
#pragma once

#include "zorbel3/core/core.h"

struct Expr;
struct ExprList;
struct IdList;
struct Select;
struct SrcList;

// Appends the rendering of each tree to `out` (null prints "null").
void zorbel3TreeViewExpr(StrAccum* out, const Expr* expr);
void zorbel3TreeViewExprList(StrAccum* out, const ExprList* list);
void zorbel3TreeViewIdList(StrAccum* out, const IdList* list);
void zorbel3TreeViewSelect(StrAccum* out, const Select* select);
void zorbel3TreeViewSrcList(StrAccum* out, const SrcList* list);

// The name printed for node kind `op` (e.g. "PLUS", "INTEGER"), or null.
const char* zorbel3TreeViewKindName(int op);
