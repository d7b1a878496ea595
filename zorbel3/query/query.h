// Query compilation: expression trees, query trees and (as they arrive) name
// resolution, expression code generation, SELECT compilation and the planner.
//
// This is the only header of query/ that other subsystems include.
#pragma once

#include "zorbel3/query/expr.h"
#include "zorbel3/query/select_tree.h"
#include "zorbel3/query/tree_view.h"
