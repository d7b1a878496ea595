// Properties of expression trees that depend on the catalog and the
// collation registry: affinity, collating sequences, can-be-NULL and
// affinity-without-effect (expr_props.cc). The trees, and the structural
// properties every compiler may ask (wrapper skipping, comparison,
// implication, constant tests), are declared in parse/expr_tree.h.
//
// Thread rules: as for the trees, one compilation at a time.
#pragma once

#include <cstdint>

#include "zorbel3/parse/parse.h"

struct CollSeq;

// ---------------------------------------------------------------------------
// Properties that read the catalog (pure; none of them allocates)

// The affinity letter of `expr`, or 0 for none.
char zorbel3ExprAffinity(const Expr* expr);

// The affinity for comparing `expr` with an operand of affinity `other`.
char zorbel3CompareAffinity(const Expr* expr, char other);

// The collating sequence of `expr`, or null. An unknown collation name is
// recorded as an error in `parse`.
CollSeq* zorbel3ExprCollSeq(ParseContext* parse, const Expr* expr);

// The collating sequence for comparing `left` with `right` (may be null).
CollSeq* zorbel3BinaryCompareCollSeq(ParseContext* parse, const Expr* left, const Expr* right);

// False only when the value of `expr` can never be NULL.
bool zorbel3ExprCanBeNull(const Expr* expr);

// True when applying `affinity` to the value of `expr` cannot change it.
bool zorbel3ExprNeedsNoAffinityChange(const Expr* expr, char affinity);
