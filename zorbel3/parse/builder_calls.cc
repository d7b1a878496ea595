// The grammar's callers of the statement builders, and the builder-call
// reports the grammar's tests read.
//
// Every rule action that hands a statement (or a piece of one) to a builder
// of schema/, query/, change/ or admin/ calls it through one of the
// parserCall* functions below. With a report hook installed (test control,
// builders.h) the caller first describes the call, its trees and tokens
// still intact, and only then runs the builder, which takes the trees over.
// The hook may also consume the call: the caller then frees what the builder
// would have taken over and does not call it, so that the grammar can be
// tested without any builder. Keeping the reports here, and not in the
// builders, means they stay the same while placeholder builders are
// replaced by real ones.
#include <cstdint>

#include "zorbel3/api/connection.h"
#include "zorbel3/parse/parse.h"
#include "zorbel3/parse/parse_int.h"

namespace {

// The installed report hook. Plain pointers: no constructor, no destructor.
BuilderCallHook gBuilderCallHook = nullptr;
// Passed back unchanged as the hook's first argument on every call. Nothing here copies or frees
// it, so it has to stay valid for as long as the hook is installed.
void* gBuilderCallHookContext = nullptr;

// Builds a BuilderCall argument by argument (typed pointers pick the kind;
// integers go through addInt) and hands it to the hook with consumed(),
// before the builder runs and takes the trees over.
// Requires: a hook is installed.
class BuilderCallReport {
 public:
  // Keeps the connection from the parse context because consumed() needs it for each delete call.
  // The builder name is a literal typed by hand at each call site; the compiler can't tie it to
  // the function called afterwards, so rename both together.
  BuilderCallReport(ParseContext* parse, const char* builder) : db_(parse->db) {
    call_.builder = builder;
    call_.parse = parse;
    // push() uses this count as the next free slot, so it has to start at zero. Entries of args at
    // or past argCount are not filled in here and should not be read.
    call_.argCount = 0;
  }
  // The add functions return a reference to the temporary report, so a whole chain works on one
  // object. A copy would hold the same owned pointers, and calling consumed() on both could free
  // each tree twice.
  BuilderCallReport(const BuilderCallReport&) = delete;
  BuilderCallReport& operator=(const BuilderCallReport&) = delete;

  // Reports the call. True when the hook consumed it: the trees the builder
  // would have taken over are freed here and the builder is not called.
  bool consumed() {
    // Calls through the global pointer without a check, which is why each caller tests it for null
    // first. The hook gets the address of a member of a temporary, so that pointer is good only
    // until the caller's condition has been evaluated. Zero means not consumed: nothing is freed
    // and the builder still gets the trees intact.
    if (gBuilderCallHook(gBuilderCallHookContext, &call_) == 0) return false;
    // Frees in the order the arguments were added. Two owned arguments must therefore never point
    // to the same tree or to parts of one another. A null owned pointer is not filtered out here;
    // it goes to its delete function as it is.
    for (int i = 0; i < call_.argCount; i++) {
      const BuilderArg& arg = call_.args[i];
      // Ownership is decided per argument and not by kind: a Select may be owned, when added
      // through add(), or kept, when added through addKept(). Kept ones have to be skipped here
      // because the caller goes on using them.
      if (!arg.owned) continue;
      switch (arg.kind) {
        case BuilderArgKind::kExpr:
          zorbel3ExprDelete(db_, const_cast<Expr*>(arg.expr));
          break;
        case BuilderArgKind::kExprList:
          zorbel3ExprListDelete(db_, const_cast<ExprList*>(arg.exprList));
          break;
        case BuilderArgKind::kIdList:
          zorbel3IdListDelete(db_, const_cast<IdList*>(arg.idList));
          break;
        case BuilderArgKind::kSrcList:
          zorbel3SrcListDelete(db_, const_cast<SrcList*>(arg.srcList));
          break;
        case BuilderArgKind::kSelect:
          // addKept() stores a const Select* in this same field, so the const has to be cast away
          // here. Only owned entries get this far, and those came in through add() as plain
          // Select*.
          zorbel3SelectDelete(db_, const_cast<Select*>(arg.select));
          break;
        case BuilderArgKind::kTriggerStep:
          zorbel3DeleteTriggerStep(db_, const_cast<TriggerStep*>(arg.step));
          break;
        // These kinds are recorded with owned false, so the test above has already skipped them.
        // They are listed so that the switch needs no default; a new kind that carries a tree
        // needs its own delete case here.
        case BuilderArgKind::kInt:
        case BuilderArgKind::kToken:
        case BuilderArgKind::kText:
          break;
      }
    }
    // The pointers left in call_ now refer to freed trees. A caller has to return at once, without
    // calling consumed() again or touching the trees it passed in.
    return true;
  }

  // A separate name keeps integers out of the add() overloads, which all take pointers. An int
  // argument widens to int64_t without loss, so a value of -1 is reported as -1.
  BuilderCallReport& addInt(const char* name, int64_t value) {
    push(name, BuilderArgKind::kInt)->integer = value;
    return *this;
  }
  // The token is reported by address and stays unowned, so consuming the call leaves it alone. The
  // hook can read it during the call, since the caller's token is still in place then.
  BuilderCallReport& add(const char* name, const Token* value) {
    push(name, BuilderArgKind::kToken)->token = value;
    return *this;
  }
  // This overload and the tree overloads below mark the argument as owned, so choosing add()
  // states that the builder takes the tree over. The static type selects the kind, so a null
  // variable of type Expr* is still reported as kExpr, while a bare nullptr would be ambiguous.
  BuilderCallReport& add(const char* name, Expr* value) {
    push(name, BuilderArgKind::kExpr, true)->expr = value;
    return *this;
  }
  BuilderCallReport& add(const char* name, ExprList* value) {
    push(name, BuilderArgKind::kExprList, true)->exprList = value;
    return *this;
  }
  BuilderCallReport& add(const char* name, IdList* value) {
    push(name, BuilderArgKind::kIdList, true)->idList = value;
    return *this;
  }
  BuilderCallReport& add(const char* name, SrcList* value) {
    push(name, BuilderArgKind::kSrcList, true)->srcList = value;
    return *this;
  }
  BuilderCallReport& add(const char* name, Select* value) {
    push(name, BuilderArgKind::kSelect, true)->select = value;
    return *this;
  }
  BuilderCallReport& add(const char* name, TriggerStep* value) {
    push(name, BuilderArgKind::kTriggerStep, true)->step = value;
    return *this;
  }
  // A query the caller keeps (the builder only reads it).
  BuilderCallReport& addKept(const char* name, const Select* value) {
    // Leaves owned at its default of false, so consumed() never deletes this query. A Select*
    // would also compile with add(), and the consumed path would then free a query that the caller
    // still holds.
    push(name, BuilderArgKind::kSelect)->select = value;
    return *this;
  }
  // Two pointers become one argument, so a builder with separate start and end parameters shows
  // one entry fewer in the report than in its signature. Only the pointers are stored; the
  // characters are not copied or examined here.
  BuilderCallReport& addText(const char* name, const char* start, const char* end) {
    BuilderArg* arg = push(name, BuilderArgKind::kText);
    arg->text.start = start;
    arg->text.end = end;
    return *this;
  }

 private:
  // Fills the part common to all kinds and returns the slot, so that the calling add function can
  // set the one value field that matches the kind. Ownership is off unless asked for, so a new add
  // function for a tree must pass true.
  BuilderArg* push(const char* name, BuilderArgKind kind, bool owned = false) {
    ZORBEL_ASSERT(call_.argCount < kMaxBuilderArgs, "a builder has at most kMaxBuilderArgs");
    // Takes the next slot and advances the count, so the first argument lands in args[0] and
    // leaves argCount at 1. At the limit the index falls back to 0, which keeps the write inside
    // the array. The longest report in use, for zorbel3CreateIndex, has 10 arguments, so
    // kMaxBuilderArgs has to be at least 10.
    BuilderArg* arg = &call_.args[call_.argCount < kMaxBuilderArgs ? call_.argCount++ : 0];
    arg->name = name;
    arg->kind = kind;
    arg->owned = owned;
    return arg;
  }

  zorbel3* db_;
  BuilderCall call_;
};

}  // namespace

// There is one slot for the whole program: a new hook replaces the previous one, and a null hook
// turns reporting off, after which the callers go straight to their builders. Hook and context are
// two separate stores, so set them while no parse is running.
void zorbel3SetBuilderCallHook(BuilderCallHook hook, void* context) {
  gBuilderCallHook = hook;
  gBuilderCallHookContext = context;
}

// Reports that a statement kind is not available yet, with kind filling the placeholder: "VACUUM"
// gives "VACUUM is not supported yet".
void zorbel3PendingStatement(ParseContext* parse, const char* kind) {
  // Stays silent when the parse has already failed or memory has run out, so that this message
  // does not cover the earlier and more useful cause.
  if (parse->errorCount > 0 || parse->db->oomRaised) return;
  zorbel3ErrorMsg(parse, "%s is not supported yet", kind);
}

// The pattern shared by the callers below. The null test comes first and short-circuits, so
// without a hook no report is built and the cost is one comparison. The arguments are added left
// to right, in the order of the builder's parameters; parse is not among them, as the report
// carries it in a field of its own.
void parserCallBeginTransaction(ParseContext* parse, int kind) {
  if (gBuilderCallHook != nullptr &&
      BuilderCallReport(parse, "zorbel3BeginTransaction").addInt("kind", kind).consumed())
    return;
  // Reached in two cases: no hook is installed, or the hook returned 0 after looking at the call.
  // The builder gets the same arguments in both.
  zorbel3BeginTransaction(parse, kind);
}

// Has nothing to add beyond the parse context, so the report goes out with argCount 0 and the
// freeing loop does nothing if the call is consumed.
void parserCallCommitTransaction(ParseContext* parse) {
  if (gBuilderCallHook != nullptr &&
      BuilderCallReport(parse, "zorbel3CommitTransaction").consumed())
    return;
  zorbel3CommitTransaction(parse);
}

void parserCallRollbackTransaction(ParseContext* parse) {
  if (gBuilderCallHook != nullptr &&
      BuilderCallReport(parse, "zorbel3RollbackTransaction").consumed())
    return;
  zorbel3RollbackTransaction(parse);
}

void parserCallSavepoint(ParseContext* parse, int operation, const Token* name) {
  if (gBuilderCallHook != nullptr && BuilderCallReport(parse, "zorbel3Savepoint")
                                         .addInt("operation", operation)
                                         .add("name", name)
                                         .consumed())
    return;
  zorbel3Savepoint(parse, operation, name);
}

// The hook decides call by call, and nothing here links this call to the column, constraint and
// end calls that follow. A hook that consumes this one but lets later ones through makes those
// builders run without zorbel3StartTable having run, so a test should treat the group alike.
void parserCallStartTable(ParseContext* parse, const Token* name1, const Token* name2, int isTemp,
                          int isView, int isVirtual, int noError) {
  if (gBuilderCallHook != nullptr && BuilderCallReport(parse, "zorbel3StartTable")
                                         .add("name1", name1)
                                         .add("name2", name2)
                                         .addInt("isTemp", isTemp)
                                         .addInt("isView", isView)
                                         .addInt("isVirtual", isVirtual)
                                         .addInt("noError", noError)
                                         .consumed())
    return;
  zorbel3StartTable(parse, name1, name2, isTemp, isView, isVirtual, noError);
}

void parserCallAddColumn(ParseContext* parse, const Token* name, const Token* type) {
  if (gBuilderCallHook != nullptr &&
      BuilderCallReport(parse, "zorbel3AddColumn").add("name", name).add("type", type).consumed())
    return;
  zorbel3AddColumn(parse, name, type);
}

void parserCallAddNotNull(ParseContext* parse, int onError) {
  if (gBuilderCallHook != nullptr &&
      BuilderCallReport(parse, "zorbel3AddNotNull").addInt("onError", onError).consumed())
    return;
  zorbel3AddNotNull(parse, onError);
}

// Reported as two arguments, expr and text, though the builder takes three after parse. Only expr
// is owned: consuming the call frees the expression and leaves the text range alone.
void parserCallAddDefaultValue(ParseContext* parse, Expr* expr, const char* start,
                               const char* end) {
  if (gBuilderCallHook != nullptr && BuilderCallReport(parse, "zorbel3AddDefaultValue")
                                         .add("expr", expr)
                                         .addText("text", start, end)
                                         .consumed())
    return;
  zorbel3AddDefaultValue(parse, expr, start, end);
}

// The column list is the only tree here, so consuming the call makes a single delete and drops the
// three integers with the report.
void parserCallAddPrimaryKey(ParseContext* parse, ExprList* columns, int onError, int autoIncrement,
                             int sortOrder) {
  if (gBuilderCallHook != nullptr && BuilderCallReport(parse, "zorbel3AddPrimaryKey")
                                         .add("columns", columns)
                                         .addInt("onError", onError)
                                         .addInt("autoIncrement", autoIncrement)
                                         .addInt("sortOrder", sortOrder)
                                         .consumed())
    return;
  zorbel3AddPrimaryKey(parse, columns, onError, autoIncrement, sortOrder);
}

void parserCallAddCheckConstraint(ParseContext* parse, Expr* expr) {
  if (gBuilderCallHook != nullptr &&
      BuilderCallReport(parse, "zorbel3AddCheckConstraint").add("expr", expr).consumed())
    return;
  zorbel3AddCheckConstraint(parse, expr);
}

void parserCallAddCollateType(ParseContext* parse, const Token* name) {
  if (gBuilderCallHook != nullptr &&
      BuilderCallReport(parse, "zorbel3AddCollateType").add("name", name).consumed())
    return;
  zorbel3AddCollateType(parse, name);
}

// Both column lists are owned and are freed one after the other on the consumed path, so they must
// be separate lists. The token for the target table lies between them in the report and is
// skipped.
void parserCallCreateForeignKey(ParseContext* parse, ExprList* fromColumns, const Token* toTable,
                                ExprList* toColumns, int actions) {
  if (gBuilderCallHook != nullptr && BuilderCallReport(parse, "zorbel3CreateForeignKey")
                                         .add("fromColumns", fromColumns)
                                         .add("toTable", toTable)
                                         .add("toColumns", toColumns)
                                         .addInt("actions", actions)
                                         .consumed())
    return;
  zorbel3CreateForeignKey(parse, fromColumns, toTable, toColumns, actions);
}

void parserCallDeferForeignKey(ParseContext* parse, int isDeferred) {
  if (gBuilderCallHook != nullptr && BuilderCallReport(parse, "zorbel3DeferForeignKey")
                                         .addInt("isDeferred", isDeferred)
                                         .consumed())
    return;
  zorbel3DeferForeignKey(parse, isDeferred);
}

// The query is kept: the caller still owns it after this returns, whether the builder ran or the
// hook consumed the call, and has to free it itself. This differs from parserCallCreateView, which
// gives its query away.
void parserCallEndTable(ParseContext* parse, const Token* columnsEnd, const Token* end, int options,
                        Select* select) {
  if (gBuilderCallHook != nullptr && BuilderCallReport(parse, "zorbel3EndTable")
                                         .add("columnsEnd", columnsEnd)
                                         .add("end", end)
                                         .addInt("options", options)
                                         .addKept("select", select)
                                         .consumed())
    return;
  zorbel3EndTable(parse, columnsEnd, end, options, select);
}

// Takes over both columns and select on either path, so the caller must not use or free them
// afterwards. A hook that returns 0 must leave them usable, since the builder receives the same
// pointers next.
void parserCallCreateView(ParseContext* parse, const Token* begin, const Token* name1,
                          const Token* name2, ExprList* columns, Select* select, int isTemp,
                          int noError) {
  if (gBuilderCallHook != nullptr && BuilderCallReport(parse, "zorbel3CreateView")
                                         .add("begin", begin)
                                         .add("name1", name1)
                                         .add("name2", name2)
                                         .add("columns", columns)
                                         .add("select", select)
                                         .addInt("isTemp", isTemp)
                                         .addInt("noError", noError)
                                         .consumed())
    return;
  zorbel3CreateView(parse, begin, name1, name2, columns, select, isTemp, noError);
}

// The name arrives as a SrcList and not as a token, so it is a tree that changes hands: freed here
// if consumed, passed to the builder if not.
void parserCallDropTable(ParseContext* parse, SrcList* name, int isView, int ifExists) {
  if (gBuilderCallHook != nullptr && BuilderCallReport(parse, "zorbel3DropTable")
                                         .add("name", name)
                                         .addInt("isView", isView)
                                         .addInt("ifExists", ifExists)
                                         .consumed())
    return;
  zorbel3DropTable(parse, name, isView, ifExists);
}

// Of the ten reported arguments three are owned: table, columns and where. They are freed in that
// order on the consumed path, while the tokens, start among them, stay with the caller. Another
// parameter would raise the number of slots this report needs to 11, so check kMaxBuilderArgs
// before adding one.
void parserCallCreateIndex(ParseContext* parse, const Token* name1, const Token* name2,
                           SrcList* table, ExprList* columns, int onError, const Token* start,
                           Expr* where, int sortOrder, int ifNotExists, int kind) {
  if (gBuilderCallHook != nullptr && BuilderCallReport(parse, "zorbel3CreateIndex")
                                         .add("name1", name1)
                                         .add("name2", name2)
                                         .add("table", table)
                                         .add("columns", columns)
                                         .addInt("onError", onError)
                                         .add("start", start)
                                         .add("where", where)
                                         .addInt("sortOrder", sortOrder)
                                         .addInt("ifNotExists", ifNotExists)
                                         .addInt("kind", kind)
                                         .consumed())
    return;
  zorbel3CreateIndex(parse, name1, name2, table, columns, onError, start, where, sortOrder,
                     ifNotExists, kind);
}

void parserCallDropIndex(ParseContext* parse, SrcList* name, int ifExists) {
  if (gBuilderCallHook != nullptr && BuilderCallReport(parse, "zorbel3DropIndex")
                                         .add("name", name)
                                         .addInt("ifExists", ifExists)
                                         .consumed())
    return;
  zorbel3DropIndex(parse, name, ifExists);
}

// Carries tokens only, so consuming it frees nothing and simply leaves out the builder call.
void parserCallReindex(ParseContext* parse, const Token* name1, const Token* name2) {
  if (gBuilderCallHook != nullptr &&
      BuilderCallReport(parse, "zorbel3Reindex").add("name1", name1).add("name2", name2).consumed())
    return;
  zorbel3Reindex(parse, name1, name2);
}

// Three expressions of the same type are told apart in the report only by their names and order.
// The compiler will not notice if two are swapped, so keep the chain and the builder call in step.
void parserCallAttach(ParseContext* parse, Expr* file, Expr* schema, Expr* key) {
  if (gBuilderCallHook != nullptr && BuilderCallReport(parse, "zorbel3Attach")
                                         .add("file", file)
                                         .add("schema", schema)
                                         .add("key", key)
                                         .consumed())
    return;
  zorbel3Attach(parse, file, schema, key);
}

void parserCallDetach(ParseContext* parse, Expr* schema) {
  if (gBuilderCallHook != nullptr &&
      BuilderCallReport(parse, "zorbel3Detach").add("schema", schema).consumed())
    return;
  zorbel3Detach(parse, schema);
}

void parserCallVacuum(ParseContext* parse, const Token* name) {
  if (gBuilderCallHook != nullptr &&
      BuilderCallReport(parse, "zorbel3Vacuum").add("name", name).consumed())
    return;
  zorbel3Vacuum(parse, name);
}

// Ownership is split: the table list is given away, while newName is only lent for the duration of
// the call.
void parserCallAlterRenameTable(ParseContext* parse, SrcList* table, const Token* newName) {
  if (gBuilderCallHook != nullptr && BuilderCallReport(parse, "zorbel3AlterRenameTable")
                                         .add("table", table)
                                         .add("newName", newName)
                                         .consumed())
    return;
  zorbel3AlterRenameTable(parse, table, newName);
}

// Only the table list travels with this call; the column definition comes later as a token through
// parserCallAlterFinishAddColumn. A hook should consume both or neither, since the finishing
// builder would otherwise run without the beginning one, or the reverse.
void parserCallAlterBeginAddColumn(ParseContext* parse, SrcList* table) {
  if (gBuilderCallHook != nullptr &&
      BuilderCallReport(parse, "zorbel3AlterBeginAddColumn").add("table", table).consumed())
    return;
  zorbel3AlterBeginAddColumn(parse, table);
}

void parserCallAlterFinishAddColumn(ParseContext* parse, const Token* definition) {
  if (gBuilderCallHook != nullptr && BuilderCallReport(parse, "zorbel3AlterFinishAddColumn")
                                         .add("definition", definition)
                                         .consumed())
    return;
  zorbel3AlterFinishAddColumn(parse, definition);
}

// Starts the virtual table group: the argument calls and the finishing call below are reported one
// by one, and each can be consumed separately. None of them carries a tree, so nothing is freed
// for the group on the consumed path.
void parserCallVtabBeginParse(ParseContext* parse, const Token* name1, const Token* name2,
                              const Token* module, int ifNotExists) {
  if (gBuilderCallHook != nullptr && BuilderCallReport(parse, "zorbel3VtabBeginParse")
                                         .add("name1", name1)
                                         .add("name2", name2)
                                         .add("module", module)
                                         .addInt("ifNotExists", ifNotExists)
                                         .consumed())
    return;
  zorbel3VtabBeginParse(parse, name1, name2, module, ifNotExists);
}

void parserCallVtabArgInit(ParseContext* parse) {
  if (gBuilderCallHook != nullptr && BuilderCallReport(parse, "zorbel3VtabArgInit").consumed())
    return;
  zorbel3VtabArgInit(parse);
}

void parserCallVtabArgExtend(ParseContext* parse, const Token* token) {
  if (gBuilderCallHook != nullptr &&
      BuilderCallReport(parse, "zorbel3VtabArgExtend").add("token", token).consumed())
    return;
  zorbel3VtabArgExtend(parse, token);
}

// The end token is passed on as it is, null included; this function never looks inside it.
void parserCallVtabFinishParse(ParseContext* parse, const Token* end) {
  if (gBuilderCallHook != nullptr &&
      BuilderCallReport(parse, "zorbel3VtabFinishParse").add("end", end).consumed())
    return;
  zorbel3VtabFinishParse(parse, end);
}

// The only caller here with a result. The query is kept, so the caller frees it on both paths, and
// target is read for the report before the builder can change it. With a hook installed target
// must not be null, as its kind and param are read directly.
int parserCallSelect(ParseContext* parse, Select* select, SelectTarget* target) {
  // The target is not reported as a pointer but as two integers, destination and param. The cast
  // is there because kind may be an enumeration, which addInt would not take if it is a scoped
  // one.
  if (gBuilderCallHook != nullptr && BuilderCallReport(parse, "zorbel3Select")
                                         .addKept("select", select)
                                         .addInt("destination", static_cast<int>(target->kind))
                                         .addInt("param", target->param)
                                         .consumed())
    return 0;
  // The builder's own result is returned unchanged. A consumed call returns 0 instead, so from the
  // result alone the grammar can't tell it from a builder that returned 0.
  return zorbel3Select(parse, select, target);
}

// Here the query is given away, unlike in parserCallSelect: after this call table, select and
// columns all belong to someone else or are already freed.
void parserCallInsert(ParseContext* parse, SrcList* table, Select* select, IdList* columns,
                      int onError) {
  if (gBuilderCallHook != nullptr && BuilderCallReport(parse, "zorbel3Insert")
                                         .add("table", table)
                                         .add("select", select)
                                         .add("columns", columns)
                                         .addInt("onError", onError)
                                         .consumed())
    return;
  zorbel3Insert(parse, table, select, columns, onError);
}

// Table, assignments and condition are three separate trees and are given up together. The report
// uses the same order as the builder's parameters, which is also the order of freeing when
// consumed.
void parserCallUpdate(ParseContext* parse, SrcList* table, ExprList* setList, Expr* where,
                      int onError) {
  if (gBuilderCallHook != nullptr && BuilderCallReport(parse, "zorbel3Update")
                                         .add("table", table)
                                         .add("setList", setList)
                                         .add("where", where)
                                         .addInt("onError", onError)
                                         .consumed())
    return;
  zorbel3Update(parse, table, setList, where, onError);
}

void parserCallDeleteFrom(ParseContext* parse, SrcList* table, Expr* where) {
  if (gBuilderCallHook != nullptr && BuilderCallReport(parse, "zorbel3DeleteFrom")
                                         .add("table", table)
                                         .add("where", where)
                                         .consumed())
    return;
  zorbel3DeleteFrom(parse, table, where);
}

// Nine arguments, of which columns, table and when are owned. They sit between integers in the
// chain, and since each entry carries its own owned flag, their position does not matter for the
// freeing.
void parserCallBeginTrigger(ParseContext* parse, const Token* name1, const Token* name2, int timing,
                            int event, IdList* columns, SrcList* table, Expr* when, int isTemp,
                            int noError) {
  if (gBuilderCallHook != nullptr && BuilderCallReport(parse, "zorbel3BeginTrigger")
                                         .add("name1", name1)
                                         .add("name2", name2)
                                         .addInt("timing", timing)
                                         .addInt("event", event)
                                         .add("columns", columns)
                                         .add("table", table)
                                         .add("when", when)
                                         .addInt("isTemp", isTemp)
                                         .addInt("noError", noError)
                                         .consumed())
    return;
  zorbel3BeginTrigger(parse, name1, name2, timing, event, columns, table, when, isTemp, noError);
}

// The steps are reported as one argument holding the pointer passed in, and a consumed call makes
// a single zorbel3DeleteTriggerStep call on it. The token all is only lent.
void parserCallFinishTrigger(ParseContext* parse, TriggerStep* steps, const Token* all) {
  if (gBuilderCallHook != nullptr && BuilderCallReport(parse, "zorbel3FinishTrigger")
                                         .add("steps", steps)
                                         .add("all", all)
                                         .consumed())
    return;
  zorbel3FinishTrigger(parse, steps, all);
}

void parserCallDropTrigger(ParseContext* parse, SrcList* name, int noError) {
  if (gBuilderCallHook != nullptr && BuilderCallReport(parse, "zorbel3DropTrigger")
                                         .add("name", name)
                                         .addInt("noError", noError)
                                         .consumed())
    return;
  zorbel3DropTrigger(parse, name, noError);
}

// The sign travels apart from the value: minus is reported as an integer next to the value token,
// so a hook that wants the whole setting has to read both.
void parserCallPragma(ParseContext* parse, const Token* name1, const Token* name2,
                      const Token* value, int minus) {
  if (gBuilderCallHook != nullptr && BuilderCallReport(parse, "zorbel3Pragma")
                                         .add("name1", name1)
                                         .add("name2", name2)
                                         .add("value", value)
                                         .addInt("minus", minus)
                                         .consumed())
    return;
  zorbel3Pragma(parse, name1, name2, value, minus);
}

// Like parserCallReindex it passes two tokens and no trees, so the caller has nothing to give up
// on either path.
void parserCallAnalyze(ParseContext* parse, const Token* name1, const Token* name2) {
  if (gBuilderCallHook != nullptr &&
      BuilderCallReport(parse, "zorbel3Analyze").add("name1", name1).add("name2", name2).consumed())
    return;
  zorbel3Analyze(parse, name1, name2);
}
