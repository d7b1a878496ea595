// Query compilation: name resolution, expression code generation, SELECT
// compilation and the planner with its WHERE-loop code (where.h), over the
// expression and query trees declared in parse/ (parse/expr_tree.h,
// parse/select_tree.h).
//
// This is the only header of query/ that other subsystems include. query/
// sits above schema/ (it resolves names against the catalog) and below
// change/; it implements the tree functions declared in parse/ and the
// SELECT entry point of parse/builders.h.
#pragma once

#include "zorbel3/parse/parse.h"
#include "zorbel3/query/expr.h"
#include "zorbel3/query/tree_view.h"
#include "zorbel3/query/where.h"
#include "zorbel3/schema/schema.h"
