// The grammar's rule actions: each statement kind builds the trees it should
// and reaches its builder with the right arguments (seen through the
// builder-call reports, with the builders themselves kept out: the hook
// consumes every call, so these tests do not change as builders land), the
// action level errors, host-parameter numbering, flags the printed trees do not
// show, and the failure paths: every allocation of a corpus failing in turn,
// syntax errors at every position of a statement, and random damage, with
// memory counters balanced after each run.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "test/unit/parse/corpus.h"
#include "zorbel3/api/connection.h"
#include "zorbel3/change/change.h"
#include "zorbel3/core/core.h"
#include "zorbel3/parse/parse.h"
#include "zorbel3/query/query.h"
#include "zorbel3/schema/schema.h"
#include "zorbel3/zorbel3.h"

namespace {

// --- Rendering of builder calls -------------------------------------------

template <typename Tree>
std::string render(zorbel3* db, void (*view)(StrAccum*, const Tree*), const Tree* tree) {
  // The view prints into a growing accumulator tied to `db`, and the finished text is a heap
  // string that this function owns. It is copied into a std::string and freed with the same
  // connection. The copy matters because run() compares the library's memory counter around the
  // whole parse, and rendering happens inside that window, so text left unfreed here would be
  // reported as a leak of the statement.
  StrAccum acc;
  zorbel3StrAccumInit(&acc, db, nullptr, 0, 1000000);
  view(&acc, tree);
  // A null result means no text was produced. It is turned into "<nomem>" because building a
  // std::string from a null pointer is undefined, and the odd text then shows up as a plain
  // mismatch.
  char* text = zorbel3StrAccumFinish(&acc);
  std::string out = text != nullptr ? text : "<nomem>";
  zorbel3DbFree(db, text);
  return out;
}

std::string renderToken(const Token* token) {
  if (token == nullptr) return "none";
  if (token->text == nullptr) return token->length == 0 ? "''" : "<marker>";
  return std::string(token->text, token->length);
}

// Turns the token code held by a trigger step into a keyword. A code outside the four handled ones
// gives "?", which makes the comparison fail visibly instead of hiding it.
const char* eventName(int event) {
  switch (event) {
    case TK_UPDATE:
      return "UPDATE";
    case TK_INSERT:
      return "INSERT";
    case TK_DELETE:
      return "DELETE";
    case TK_SELECT:
      return "SELECT";
    default:
      return "?";
  }
}

// Walks the `next` chain in order and prints each step in braces, joined by "; ". The onError
// value is always printed, while null parts are left out rather than shown as null, so "DELETE
// FROM z WHERE q" becomes {DELETE z onError=10 where=(ID q)}. An empty chain gives "none".
std::string renderSteps(zorbel3* db, const TriggerStep* step) {
  std::string out;
  for (; step != nullptr; step = step->next) {
    // `out` is empty only before the first step, so the separator never leads or trails.
    if (!out.empty()) out += "; ";
    out += std::string("{") + eventName(step->event);
    if (step->target != nullptr) out += std::string(" ") + step->target;
    out += " onError=" + std::to_string(step->onError);
    if (step->setList != nullptr)
      out += " set=" + render(db, zorbel3TreeViewExprList, step->setList);
    if (step->columns != nullptr)
      out += " columns=" + render(db, zorbel3TreeViewIdList, step->columns);
    if (step->select != nullptr)
      out += " select=" + render(db, zorbel3TreeViewSelect, step->select);
    if (step->where != nullptr) out += " where=" + render(db, zorbel3TreeViewExpr, step->where);
    out += "}";
  }
  return out.empty() ? "none" : out;
}

// "builder(name=value, ...)", trees printed by the tree view.
std::string describe(zorbel3* db, const BuilderCall* call) {
  // Arguments are printed in the order they were reported, with the names given in the report.
  // Renaming or reordering an argument in a builder's report therefore changes the expected
  // strings of this file too.
  std::string out = std::string(call->builder) + "(";
  for (int i = 0; i < call->argCount; i++) {
    const BuilderArg& arg = call->args[i];
    if (i > 0) out += ", ";
    out += std::string(arg.name) + "=";
    // `kind` says which member of the argument is meaningful, and only that one may be read. There
    // is no default case, so a new kind has to be added here, or it would print as its name and
    // "=" with nothing after it.
    switch (arg.kind) {
      case BuilderArgKind::kInt:
        out += std::to_string(arg.integer);
        break;
      case BuilderArgKind::kToken:
        out += renderToken(arg.token);
        break;
      case BuilderArgKind::kExpr:
        out += render(db, zorbel3TreeViewExpr, arg.expr);
        break;
      case BuilderArgKind::kExprList:
        out += render(db, zorbel3TreeViewExprList, arg.exprList);
        break;
      case BuilderArgKind::kIdList:
        out += render(db, zorbel3TreeViewIdList, arg.idList);
        break;
      case BuilderArgKind::kSrcList:
        out += render(db, zorbel3TreeViewSrcList, arg.srcList);
        break;
      case BuilderArgKind::kSelect:
        out += render(db, zorbel3TreeViewSelect, arg.select);
        break;
      case BuilderArgKind::kTriggerStep:
        out += renderSteps(db, arg.step);
        break;
      case BuilderArgKind::kText:
        // The text is a range that stops before `end`, and the quotes are added here. A default
        // written as 'x' keeps its own quotes inside the range, so it prints as ''x''.
        out += '\'';
        out.append(arg.text.start, arg.text.end - arg.text.start);
        out += '\'';
        break;
    }
  }
  return out + ")";
}

// --- Fixture ----------------------------------------------------------------

struct Outcome {
  // Taken from the parse context after the run, not from the parser call's return value.
  int rc;
  std::string message;             // "" when none
  // Stays empty when a test switches recordCalls_ off, even if builders were called.
  std::vector<std::string> calls;  // builder calls in order
};

// Owns one in-memory connection and the hook through which the tests see builder calls. A test
// sets inspect_, recordCalls_ or consume_ first and then calls run(). GoogleTest creates a new
// fixture object for each test, so these settings do not carry over from one test to the next.
class ActionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(zorbel3_open(":memory:", &db_), ZORBEL_OK);
    // The catalogs stay loaded for the connection's life: load them before
    // the runs whose memory must balance.
    char* message = nullptr;
    // Done before the hook is installed, so nothing that runs while the catalogs load can reach
    // onCall().
    ASSERT_EQ(zorbel3Init(db_, &message), ZORBEL_OK);
    zorbel3DbFree(db_, message);
    // The hook is set without naming a connection and keeps a raw pointer to this fixture, so
    // TearDown() has to take it out again before the object goes away.
    zorbel3SetBuilderCallHook(&ActionsTest::onCall, this);
  }
  void TearDown() override {
    // Cleared before the connection is closed, so that closing it cannot call back into a fixture
    // that is being taken down.
    zorbel3SetBuilderCallHook(nullptr, nullptr);
    zorbel3_close(db_);
  }

  // Static, with the fixture passed back as `context`. The result decides what happens next: 1
  // consumes the call and keeps the real builder out, and 0 lets the builder run after it has been
  // reported.
  static int onCall(void* context, const BuilderCall* call) {
    auto* self = static_cast<ActionsTest*>(context);
    // Runs for each reported call, whatever recordCalls_ says. The trees it is given belong to the
    // parse and are gone when run() returns, so a test must copy out the values it wants to check
    // later.
    if (self->inspect_) self->inspect_(call);
    // The call is turned into text right here, while its trees still exist. Storing the
    // BuilderCall pointer for later would leave it dangling.
    if (self->recordCalls_) self->calls_.push_back(describe(self->db_, call));
    return self->consume_ ? 1 : 0;
  }

  // Parses `sql` with every action running; the context is reset afterwards,
  // as statement preparation does. Memory must balance.
  Outcome run(const std::string& sql, int nested = 0) {
    // Makes the outcome hold the calls of this statement alone, since several tests call run()
    // many times on one fixture.
    calls_.clear();
    // Read before the parse context is initialised, so that whatever the set-up, the parser, the
    // actions and the hook's rendering allocate has to be given back by the end.
    const zorbel3_int64 before = zorbel3StatusValue(ZORBEL_STATUS_MEMORY_USED);
    ParseContext parse;
    zorbel3ParseInit(&parse, db_);
    // Set between initialising the context and running the parser. A nonzero value makes this a
    // nested parse, which is what lets "#N" through as a register reference.
    parse.nested = static_cast<uint8_t>(nested);
    char* message = nullptr;
    // The return value is dropped on purpose, as the tests judge a run by parse.rc and the
    // message.
    zorbel::ignoreResult(zorbel3RunParser(&parse, sql.c_str(), &message));
    // Copies rc, message and calls before the clean-up below. The message must be copied before it
    // is freed, and a null message becomes "", so tests can compare it without a null check.
    Outcome out{parse.rc, message != nullptr ? message : "", calls_};
    zorbel3DbFree(db_, message);
    zorbel3VdbeDelete(parse.vdbe);  // the program of a statement that compiled
    // Also undoes what the parse did to the connection: LookasideAndExplainModes relies on this
    // call to bring the connection's lookaside-disable count back.
    zorbel3ParserReset(&parse);
    // Compared only after the message, the program and the context are released. Each of them can
    // hold library memory, so an earlier check would report leaks that are not there. The SQL is
    // added to the failure, as many runs share this line.
    EXPECT_EQ(zorbel3StatusValue(ZORBEL_STATUS_MEMORY_USED), before) << sql;
    return out;
  }

  // The builder calls of `sql`, one per line.
  std::string callsOf(const std::string& sql) {
    Outcome out = run(sql);
    std::string text;
    for (const std::string& call : out.calls) text += call + "\n";
    return text;
  }

  zorbel3* db_ = nullptr;
  // When off, onCall() skips describe(), so no tree is printed and nothing is allocated for
  // printing. inspect_ still runs.
  bool recordCalls_ = true;
  bool consume_ = true;  // keep the builders out
  std::vector<std::string> calls_;
  // Empty means there is nothing to inspect. The lambdas stored here capture locals of the test by
  // reference, so one must be replaced or cleared before a further run() if those locals have gone
  // out of scope.
  std::function<void(const BuilderCall*)> inspect_;
};

}  // namespace

namespace {

// Each statement kind reaches its builder with the trees and values it
// should: the builder calls in order, trees printed by the tree view, tokens
// as their text ('' for an empty token, none for a missing one). Every
// statement fails, at its first error or at a builder that is not built yet.
struct BuilderCase {
  const char* sql;
  // Also decides the expected result code: "" stands for ZORBEL_DONE and any other text for
  // ZORBEL_ERROR.
  const char* message;  // an error of the actions themselves, or ""
  // Each line ends in a newline, and "" means the error came before any builder was reached. An
  // error does not rule out calls: "SELECT ?0" is an error, yet its zorbel3Select call is still
  // expected, with the parameter numbered #0.
  const char* calls;    // one line per builder call
};

// Some values are easier to read side by side. With no conflict clause onError is 10, while ABORT,
// FAIL, IGNORE and REPLACE give 2, 3, 4 and 5. Foreign key actions are packed: a lone ON DELETE
// RESTRICT gives 6, so the delete action sits in the low byte, and 1801 is 7 * 256 + 9, SET NULL
// on update and CASCADE on delete. A later ON UPDATE replaces an earlier one, which is why SET
// DEFAULT followed by NO ACTION ends as 0.
const BuilderCase kBuilderCases[] = {
    // A single parenthesised item keeps its function arguments and INDEXED BY.
    {"SELECT * FROM a, (f(1)) AS x, (t INDEXED BY i) AS y", "",
     "zorbel3Select(select=(SELECT cols:[(ALL_COLUMNS)] from:[a, join=0x01 f[(INTEGER 1)] AS x, "
     "join=0x01 t AS y INDEXED BY i]), destination=9, param=0)\n"},
    {"SELECT 1", "", "zorbel3Select(select=(SELECT cols:[(INTEGER 1)]), destination=9, param=0)\n"},
    {"BEGIN", "", "zorbel3BeginTransaction(kind=7)\n"},
    {"BEGIN IMMEDIATE", "", "zorbel3BeginTransaction(kind=8)\n"},
    {"BEGIN EXCLUSIVE TRANSACTION t", "", "zorbel3BeginTransaction(kind=9)\n"},
    {"COMMIT", "", "zorbel3CommitTransaction()\n"},
    {"END TRANSACTION", "", "zorbel3CommitTransaction()\n"},
    {"ROLLBACK", "", "zorbel3RollbackTransaction()\n"},
    {"SAVEPOINT s", "", "zorbel3Savepoint(operation=0, name=s)\n"},
    {"RELEASE SAVEPOINT s", "", "zorbel3Savepoint(operation=1, name=s)\n"},
    {"ROLLBACK TO s", "", "zorbel3Savepoint(operation=2, name=s)\n"},
    {"DROP TABLE IF EXISTS main.t", "", "zorbel3DropTable(name=[main.t], isView=0, ifExists=1)\n"},
    {"DROP VIEW v", "", "zorbel3DropTable(name=[v], isView=1, ifExists=0)\n"},
    {"CREATE TEMP VIEW IF NOT EXISTS s.v(a, b) AS SELECT x, y FROM t", "",
     "zorbel3CreateView(begin=CREATE, name1=s, name2=v, columns=[null AS a, null AS b], "
     "select=(SELECT cols:[(ID x), (ID y)] from:[t]), isTemp=1, noError=1)\n"},
    {"SELECT DISTINCT a AS x, t.*, * FROM t WHERE a > 1 GROUP BY a HAVING count(*) > 1 ORDER BY 1 "
     "DESC LIMIT 10, 20",
     "",
     "zorbel3Select(select=(SELECT DISTINCT cols:[(ID a) AS x, (DOT (ID t) (ALL_COLUMNS)), "
     "(ALL_COLUMNS)] from:[t] where:(GT (ID a) (INTEGER 1)) groupby:[(ID a)] having:(GT (FUNCTION "
     "count) (INTEGER 1)) orderby:[(INTEGER 1) DESC] limit:(INTEGER 20) offset:(INTEGER 10)), "
     "destination=9, param=0)\n"},
    {"SELECT a FROM t LIMIT 20 OFFSET 10", "",
     "zorbel3Select(select=(SELECT cols:[(ID a)] from:[t] limit:(INTEGER 20) offset:(INTEGER 10)), "
     "destination=9, param=0)\n"},
    {"WITH c(x) AS (SELECT 1) DELETE FROM t INDEXED BY i WHERE a = 1", "",
     "zorbel3DeleteFrom(table=[t INDEXED BY i], where=(EQ (ID a) (INTEGER 1)))\n"},
    {"UPDATE OR IGNORE t NOT INDEXED SET a = 1, (b, c) = (2, 3) WHERE d", "",
     "zorbel3Update(table=[t NOT INDEXED], setList=[(INTEGER 1) AS a, (INTEGER 2) AS b, (INTEGER "
     "3) AS c], where=(ID d), onError=4)\n"},
    {"REPLACE INTO t(a, b) VALUES (1, 2), (3, 4)", "",
     "zorbel3Insert(table=[t], select=(UNION_ALL (SELECT VALUES cols:[(INTEGER 1), (INTEGER 2)]) "
     "(SELECT VALUES cols:[(INTEGER 3), (INTEGER 4)])), columns=(a, b), onError=5)\n"},
    {"INSERT INTO t DEFAULT VALUES", "",
     "zorbel3Insert(table=[t], select=null, columns=null, onError=10)\n"},
    {"CREATE UNIQUE INDEX IF NOT EXISTS s.i ON t (a COLLATE nocase DESC, b + 1) WHERE a > 0", "",
     "zorbel3CreateIndex(name1=s, name2=i, table=[t], columns=[(COLLATE nocase (ID a)) DESC, (PLUS "
     "(ID b) (INTEGER 1))], onError=2, start=CREATE, where=(GT (ID a) (INTEGER 0)), sortOrder=0, "
     "ifNotExists=1, kind=0)\n"},
    {"DROP INDEX i", "", "zorbel3DropIndex(name=[i], ifExists=0)\n"},
    {"VACUUM", "", "zorbel3Vacuum(name=none)\n"},
    {"VACUUM x", "", "zorbel3Vacuum(name=x)\n"},
    {"PRAGMA a", "", "zorbel3Pragma(name1=a, name2='', value=none, minus=0)\n"},
    {"PRAGMA s.a = 5", "", "zorbel3Pragma(name1=s, name2=a, value=5, minus=0)\n"},
    {"PRAGMA a(-5)", "", "zorbel3Pragma(name1=a, name2='', value=5, minus=1)\n"},
    {"PRAGMA a = ON", "", "zorbel3Pragma(name1=a, name2='', value=ON, minus=0)\n"},
    {"PRAGMA a = 'x'", "", "zorbel3Pragma(name1=a, name2='', value='x', minus=0)\n"},
    {"CREATE TRIGGER IF NOT EXISTS s.tr INSTEAD OF UPDATE OF a, b ON v FOR EACH ROW WHEN new.a > 1 "
     "BEGIN UPDATE OR FAIL u SET x = new.a WHERE y; INSERT INTO w(p) SELECT 1; DELETE FROM z WHERE "
     "q; SELECT 2; END",
     "",
     "zorbel3BeginTrigger(name1=s, name2=tr, timing=77, event=110, columns=(a, b), table=[v], "
     "when=(GT (DOT (ID new) (ID a)) (INTEGER 1)), isTemp=0, noError=1)\n"
     "zorbel3FinishTrigger(steps={UPDATE u onError=3 set=[(DOT (ID new) (ID a)) AS x] where=(ID "
     "y)}; {INSERT w onError=10 columns=(p) select=(SELECT cols:[(INTEGER 1)])}; {DELETE z "
     "onError=10 where=(ID q)}; {SELECT onError=10 select=(SELECT cols:[(INTEGER 2)])}, all=tr "
     "INSTEAD OF UPDATE OF a, b ON v FOR EACH ROW WHEN new.a > 1 BEGIN UPDATE OR FAIL u SET x = "
     "new.a WHERE y; INSERT INTO w(p) SELECT 1; DELETE FROM z WHERE q; SELECT 2; END)\n"},
    {"CREATE TEMP TRIGGER tr DELETE ON t BEGIN REPLACE INTO u VALUES (old.a); END", "",
     "zorbel3BeginTrigger(name1=tr, name2='', timing=63, event=109, columns=null, table=[t], "
     "when=null, isTemp=1, noError=0)\n"
     "zorbel3FinishTrigger(steps={INSERT u onError=5 select=(SELECT VALUES cols:[(DOT (ID old) (ID "
     "a))])}, all=tr DELETE ON t BEGIN REPLACE INTO u VALUES (old.a); END)\n"},
    {"DROP TRIGGER IF EXISTS tr", "", "zorbel3DropTrigger(name=[tr], noError=1)\n"},
    {"ATTACH DATABASE 'f' AS x KEY 'k'", "",
     "zorbel3Attach(file=(STRING f), schema=(ID x), key=(STRING k))\n"},
    {"ATTACH 'f' AS x", "", "zorbel3Attach(file=(STRING f), schema=(ID x), key=null)\n"},
    {"DETACH x", "", "zorbel3Detach(schema=(ID x))\n"},
    {"REINDEX", "", "zorbel3Reindex(name1=none, name2=none)\n"},
    {"REINDEX a.b", "", "zorbel3Reindex(name1=a, name2=b)\n"},
    {"ANALYZE", "", "zorbel3Analyze(name1=none, name2=none)\n"},
    {"ANALYZE a", "", "zorbel3Analyze(name1=a, name2='')\n"},
    {"ALTER TABLE s.t RENAME TO u", "", "zorbel3AlterRenameTable(table=[s.t], newName=u)\n"},
    {"ALTER TABLE t ADD COLUMN c INT DEFAULT 1", "",
     "zorbel3AlterBeginAddColumn(table=[t])\n"
     "zorbel3AddColumn(name=c, type=INT)\n"
     "zorbel3AddDefaultValue(expr=(INTEGER 1), text='1')\n"
     "zorbel3AlterFinishAddColumn(definition=c INT DEFAULT 1)\n"},
    {"CREATE VIRTUAL TABLE v USING m", "",
     "zorbel3VtabBeginParse(name1=v, name2='', module=m, ifNotExists=0)\n"
     "zorbel3VtabFinishParse(end=none)\n"},
    {"CREATE VIRTUAL TABLE IF NOT EXISTS s.v USING m(a b, (c, d), e)", "",
     "zorbel3VtabBeginParse(name1=s, name2=v, module=m, ifNotExists=1)\n"
     "zorbel3VtabArgInit()\n"
     "zorbel3VtabArgExtend(token=a)\n"
     "zorbel3VtabArgExtend(token=b)\n"
     "zorbel3VtabArgInit()\n"
     "zorbel3VtabArgExtend(token=()\n"
     "zorbel3VtabArgExtend(token=))\n"
     "zorbel3VtabArgInit()\n"
     "zorbel3VtabArgExtend(token=e)\n"
     "zorbel3VtabFinishParse(end=))\n"},
    {"CREATE TABLE t(a INTEGER PRIMARY KEY DESC ON CONFLICT REPLACE AUTOINCREMENT, b VARCHAR(10) "
     "NOT NULL DEFAULT 'x' COLLATE nocase, c DECIMAL(10, -2) UNIQUE CHECK (c > 0) REFERENCES p(x) "
     "ON DELETE CASCADE ON UPDATE SET NULL DEFERRABLE INITIALLY DEFERRED, e DEFAULT -5 DEFAULT abc "
     "DEFAULT (1+2), CONSTRAINT pk PRIMARY KEY (a, b) ON CONFLICT ABORT, UNIQUE (b), CHECK (a<b), "
     "FOREIGN KEY (d, e) REFERENCES p(x, y) ON DELETE RESTRICT NOT DEFERRABLE) WITHOUT ROWID",
     "",
     "zorbel3StartTable(name1=t, name2='', isTemp=0, isView=0, isVirtual=0, noError=0)\n"
     "zorbel3AddColumn(name=a, type=INTEGER)\n"
     "zorbel3AddPrimaryKey(columns=null, onError=5, autoIncrement=1, sortOrder=1)\n"
     "zorbel3AddColumn(name=b, type=VARCHAR(10))\n"
     "zorbel3AddNotNull(onError=10)\n"
     "zorbel3AddDefaultValue(expr=(STRING x), text=''x'')\n"
     "zorbel3AddCollateType(name=nocase)\n"
     "zorbel3AddColumn(name=c, type=DECIMAL(10, -2))\n"
     "zorbel3CreateIndex(name1=none, name2=none, table=null, columns=null, onError=10, start=none, "
     "where=null, sortOrder=0, ifNotExists=0, kind=1)\n"
     "zorbel3AddCheckConstraint(expr=(GT (ID c) (INTEGER 0)))\n"
     "zorbel3CreateForeignKey(fromColumns=null, toTable=p, toColumns=[null AS x], actions=1801)\n"
     "zorbel3DeferForeignKey(isDeferred=1)\n"
     "zorbel3AddColumn(name=e, type='')\n"
     "zorbel3AddDefaultValue(expr=(NEGATE (INTEGER 5)), text='-5')\n"
     "zorbel3AddDefaultValue(expr=(STRING abc), text='abc')\n"
     "zorbel3AddDefaultValue(expr=(PLUS (INTEGER 1) (INTEGER 2)), text='1+2')\n"
     "zorbel3AddPrimaryKey(columns=[(ID a), (ID b)], onError=2, autoIncrement=0, sortOrder=0)\n"
     "zorbel3CreateIndex(name1=none, name2=none, table=null, columns=[(ID b)], onError=10, "
     "start=none, where=null, sortOrder=0, ifNotExists=0, kind=1)\n"
     "zorbel3AddCheckConstraint(expr=(LT (ID a) (ID b)))\n"
     "zorbel3CreateForeignKey(fromColumns=[null AS d, null AS e], toTable=p, toColumns=[null AS x, "
     "null AS y], actions=6)\n"
     "zorbel3DeferForeignKey(isDeferred=0)\n"
     "zorbel3EndTable(columnsEnd=,, end=), options=96, select=null)\n"},
    {"CREATE TEMP TABLE IF NOT EXISTS s.t(a UNIQUE ON CONFLICT IGNORE, b REFERENCES p MATCH full "
     "ON INSERT CASCADE ON UPDATE SET DEFAULT ON UPDATE NO ACTION DEFAULT +1.5 DEFAULT x'00' NULL)",
     "",
     "zorbel3StartTable(name1=s, name2=t, isTemp=1, isView=0, isVirtual=0, noError=1)\n"
     "zorbel3AddColumn(name=a, type='')\n"
     "zorbel3CreateIndex(name1=none, name2=none, table=null, columns=null, onError=4, start=none, "
     "where=null, sortOrder=0, ifNotExists=0, kind=1)\n"
     "zorbel3AddColumn(name=b, type='')\n"
     "zorbel3CreateForeignKey(fromColumns=null, toTable=p, toColumns=null, actions=0)\n"
     "zorbel3AddDefaultValue(expr=(FLOAT 1.5), text='1.5')\n"
     "zorbel3AddDefaultValue(expr=(BLOB x'00'), text='x'00'')\n"
     "zorbel3EndTable(columnsEnd='', end=), options=0, select=null)\n"},
    {"CREATE TABLE t AS SELECT 1", "",
     "zorbel3StartTable(name1=t, name2='', isTemp=0, isView=0, isVirtual=0, noError=0)\n"
     "zorbel3EndTable(columnsEnd=none, end=none, options=0, select=(SELECT cols:[(INTEGER 1)]))\n"},
    {"SELECT x IN (), x NOT IN (), x IN (5), x NOT IN (5, 6), x IN (SELECT 1), x NOT IN t, x IN "
     "s.f(1)",
     "",
     "zorbel3Select(select=(SELECT cols:[(INTEGER 0), (INTEGER 1), (EQ (ID x) (INTEGER 5)), (NOT "
     "(IN (ID x) [(INTEGER 5), (INTEGER 6)])), (IN (ID x) (SELECT cols:[(INTEGER 1)])), (NOT (IN "
     "(ID x) (SELECT cols:[(ALL_COLUMNS)] from:[t]))), (IN (ID x) (SELECT cols:[(ALL_COLUMNS)] "
     "from:[s.f[(INTEGER 1)]]))]), destination=9, param=0)\n"},
    {"SELECT a IS NULL, a ISNULL, a NOTNULL, a NOT NULL, a IS NOT NULL, a IS b, a IS NOT b", "",
     "zorbel3Select(select=(SELECT cols:[(ISNULL (ID a)), (ISNULL (ID a)), (NOTNULL (ID a)), "
     "(NOTNULL (ID a)), (NOTNULL (ID a)), (IS (ID a) (ID b)), (IS_NOT (ID a) (ID b))]), "
     "destination=9, param=0)\n"},
    {"SELECT a LIKE b, a NOT GLOB b ESCAPE c, a MATCH b, -a, +a, ~a, NOT a, a BETWEEN 1 AND 2, a "
     "NOT BETWEEN 1 AND 2",
     "",
     "zorbel3Select(select=(SELECT cols:[(FUNCTION LIKE [(ID b), (ID a)]), (NOT (FUNCTION GLOB "
     "[(ID b), (ID a), (ID c)])), (FUNCTION MATCH [(ID b), (ID a)]), (NEGATE (ID a)), (UPLUS (ID "
     "a)), (BITNOT (ID a)), (NOT (ID a)), (BETWEEN (ID a) [(INTEGER 1), (INTEGER 2)]), (NOT "
     "(BETWEEN (ID a) [(INTEGER 1), (INTEGER 2)]))]), destination=9, param=0)\n"},
    {"SELECT CASE a WHEN 1 THEN 2 ELSE 3 END, CASE WHEN 1 THEN 2 END, CAST(a AS INT), a COLLATE x, "
     "count(DISTINCT a), count(*), current_date, (1, 2), EXISTS (SELECT 1), (SELECT 2), s.t.c",
     "",
     "zorbel3Select(select=(SELECT cols:[(CASE (ID a) [(INTEGER 1), (INTEGER 2), (INTEGER 3)]), "
     "(CASE [(INTEGER 1), (INTEGER 2)]), (CAST INT (ID a)), (COLLATE x (ID a)), (FUNCTION count "
     "[(ID a)]), (FUNCTION count), (FUNCTION current_date), (ROW_VALUE [(INTEGER 1), (INTEGER "
     "2)]), (EXISTS (SELECT cols:[(INTEGER 1)])), (SELECT (SELECT cols:[(INTEGER 2)])), (DOT (ID "
     "s) (DOT (ID t) (ID c)))]), destination=9, param=0)\n"},
    {"SELECT a = b < c, NOT a = b, -a COLLATE x, a LIKE b ESCAPE c || d, 1 + 2 * 3, a OR b AND c",
     "",
     "zorbel3Select(select=(SELECT cols:[(EQ (ID a) (LT (ID b) (ID c))), (NOT (EQ (ID a) (ID b))), "
     "(COLLATE x (NEGATE (ID a))), (FUNCTION LIKE [(ID b), (ID a), (CONCAT (ID c) (ID d))]), (PLUS "
     "(INTEGER 1) (STAR (INTEGER 2) (INTEGER 3))), (OR (ID a) (AND (ID b) (ID c)))]), "
     "destination=9, param=0)\n"},
    {"SELECT 1 UNION SELECT 2 UNION ALL SELECT 3 EXCEPT VALUES (4), (5)", "",
     "zorbel3Select(select=(EXCEPT (UNION_ALL (UNION (SELECT cols:[(INTEGER 1)]) (SELECT "
     "cols:[(INTEGER 2)])) (SELECT cols:[(INTEGER 3)])) (SELECT cols:[(ALL_COLUMNS)] "
     "from:[(UNION_ALL (SELECT VALUES cols:[(INTEGER 4)]) (SELECT VALUES cols:[(INTEGER 5)]))])), "
     "destination=9, param=0)\n"},
    {"VALUES (1), (2), (3)", "",
     "zorbel3Select(select=(UNION_ALL (UNION_ALL (SELECT VALUES cols:[(INTEGER 1)]) (SELECT VALUES "
     "cols:[(INTEGER 2)])) (SELECT VALUES cols:[(INTEGER 3)])), destination=9, param=0)\n"},
    {"SELECT * FROM a LEFT OUTER JOIN b ON a.x = b.x NATURAL JOIN c USING (x), (d, e) AS f, "
     "(SELECT 1) g, h(1, 2) k, ((m))",
     "",
     "zorbel3Select(select=(SELECT cols:[(ALL_COLUMNS)] from:[a, join=0x28 b ON (EQ (DOT (ID a) "
     "(ID x)) (DOT (ID b) (ID x))), join=0x04 c USING (x), join=0x01 (SELECT cols:[(ALL_COLUMNS)] "
     "from:[d, join=0x01 e]) AS f, join=0x01 (SELECT cols:[(INTEGER 1)]) AS g, join=0x01 "
     "h[(INTEGER 1), (INTEGER 2)] AS k, join=0x01 m]), destination=9, param=0)\n"},
    {"SELECT * FROM a CROSS JOIN b, c INNER JOIN d", "",
     "zorbel3Select(select=(SELECT cols:[(ALL_COLUMNS)] from:[a, join=0x03 b, join=0x01 c, "
     "join=0x01 d]), destination=9, param=0)\n"},
    {"SELECT ?, ?5, ?, :a, @b, :a, $c, ?2", "",
     "zorbel3Select(select=(SELECT cols:[(PARAMETER ? #1), (PARAMETER ?5 #5), (PARAMETER ? #6), "
     "(PARAMETER :a #7), (PARAMETER @b #8), (PARAMETER :a #7), (PARAMETER $c #9), (PARAMETER ?2 "
     "#2)]), destination=9, param=0)\n"},
    {"SELECT ?2, ?", "",
     "zorbel3Select(select=(SELECT cols:[(PARAMETER ?2 #2), (PARAMETER ? #3)]), destination=9, "
     "param=0)\n"},
    {"WITH RECURSIVE c(n) AS (VALUES (1)), d AS (SELECT 2) SELECT n FROM c", "",
     "zorbel3Select(select=WITH[c[null AS n] AS (SELECT VALUES cols:[(INTEGER 1)]), d AS (SELECT "
     "cols:[(INTEGER 2)])] (SELECT cols:[(ID n)] from:[c]), destination=9, param=0)\n"},
    {"CREATE TABLE t(a) WITHOUT x", "unknown table option: x",
     "zorbel3StartTable(name1=t, name2='', isTemp=0, isView=0, isVirtual=0, noError=0)\n"
     "zorbel3AddColumn(name=a, type='')\n"
     "zorbel3EndTable(columnsEnd='', end=), options=0, select=null)\n"},
    {"SELECT ?0", "variable number must be between ?1 and ?999",
     "zorbel3Select(select=(SELECT cols:[(PARAMETER ?0 #0)]), destination=9, param=0)\n"},
    {"SELECT ?1000000", "variable number must be between ?1 and ?999",
     "zorbel3Select(select=(SELECT cols:[(PARAMETER ?1000000 #0)]), destination=9, param=0)\n"},
    {"CREATE TABLE t(a, FOREIGN KEY (a COLLATE x) REFERENCES p)",
     "syntax error after column name \"a\"",
     "zorbel3StartTable(name1=t, name2='', isTemp=0, isView=0, isVirtual=0, noError=0)\n"
     "zorbel3AddColumn(name=a, type='')\n"},
    {"CREATE VIEW v(a DESC) AS SELECT 1", "syntax error after column name \"a\"", ""},
    {"CREATE TRIGGER tr AFTER INSERT ON t BEGIN DELETE FROM main.t; END",
     "qualified table names are not allowed on INSERT, UPDATE, and DELETE statements within "
     "triggers",
     "zorbel3BeginTrigger(name1=tr, name2='', timing=59, event=108, columns=null, table=[t], "
     "when=null, isTemp=0, noError=0)\n"},
    {"CREATE TRIGGER tr AFTER INSERT ON t BEGIN DELETE FROM t INDEXED BY i; END",
     "the INDEXED BY clause is not allowed on UPDATE or DELETE statements within triggers",
     "zorbel3BeginTrigger(name1=tr, name2='', timing=59, event=108, columns=null, table=[t], "
     "when=null, isTemp=0, noError=0)\n"},
    {"CREATE TRIGGER tr AFTER INSERT ON t BEGIN UPDATE t NOT INDEXED SET a = 1; END",
     "the NOT INDEXED clause is not allowed on UPDATE or DELETE statements within triggers",
     "zorbel3BeginTrigger(name1=tr, name2='', timing=59, event=108, columns=null, table=[t], "
     "when=null, isTemp=0, noError=0)\n"},
    {"SELECT * FROM a RIGHT JOIN b", "RIGHT and FULL OUTER JOINs are not currently supported", ""},
    {"SELECT * FROM a FULL OUTER JOIN b", "RIGHT and FULL OUTER JOINs are not currently supported",
     ""},
    {"SELECT * FROM a LEFT FOO BAR JOIN b", "unknown or unsupported join type: LEFT FOO BAR", ""},
    {"SELECT * FROM a INNER OUTER JOIN b", "unknown or unsupported join type: INNER OUTER", ""},
    {"SELECT * FROM a OUTER JOIN b", "RIGHT and FULL OUTER JOINs are not currently supported", ""},
    {"SELECT #1", "near \"#1\": syntax error",
     "zorbel3Select(select=null, destination=9, param=0)\n"},
    {"UPDATE t SET (a, b) = (1, 2, 3)", "2 columns assigned 3 values",
     "zorbel3Update(table=[t], setList=null, where=null, onError=10)\n"},
    {"SELECT * FROM t ON 1", "a JOIN clause is required before ON",
     "zorbel3Select(select=(SELECT cols:[(ALL_COLUMNS)]), destination=9, param=0)\n"},
    {"SELECT * FROM t USING (a)", "a JOIN clause is required before USING",
     "zorbel3Select(select=(SELECT cols:[(ALL_COLUMNS)]), destination=9, param=0)\n"},
    {"WITH a AS (SELECT 1), a AS (SELECT 2) SELECT 1", "duplicate WITH table name: a", ""},
    {"SELECT 1 FROM t WHERE a = 1 AND 0", "",
     "zorbel3Select(select=(SELECT cols:[(INTEGER 1)] from:[t] where:(INTEGER 0)), destination=9, "
     "param=0)\n"},
    // The definition ends with its last real token: no ";", and no trailing
    // comment that would hide the closing parenthesis of the stored text.
    {"ALTER TABLE t ADD c INT;", "",
     "zorbel3AlterBeginAddColumn(table=[t])\n"
     "zorbel3AddColumn(name=c, type=INT)\n"
     "zorbel3AlterFinishAddColumn(definition=c INT)\n"},
    {"ALTER TABLE t ADD c INT /* size */ CHECK (c > 0)  -- why\n ;", "",
     "zorbel3AlterBeginAddColumn(table=[t])\n"
     "zorbel3AddColumn(name=c, type=INT)\n"
     "zorbel3AddCheckConstraint(expr=(GT (ID c) (INTEGER 0)))\n"
     "zorbel3AlterFinishAddColumn(definition=c INT /* size */ CHECK (c > 0))\n"},
    {"ALTER TABLE t ADD c -- note", "",
     "zorbel3AlterBeginAddColumn(table=[t])\n"
     "zorbel3AddColumn(name=c, type='')\n"
     "zorbel3AlterFinishAddColumn(definition=c)\n"},
    {"SELECT a FROM t WHERE b IN (5 COLLATE nocase)", "",
     "zorbel3Select(select=(SELECT cols:[(ID a)] from:[t] where:(EQ (ID b) (COLLATE nocase "
     "(INTEGER 5)))), destination=9, param=0)\n"},
    // A quoted bare word as a default is the string without its quotes; a
    // parenthesised default is written as the expression inside.
    {"CREATE TABLE t(a DEFAULT \"abc\", b DEFAULT [x y], c DEFAULT ( 1 + 2 ) )", "",
     "zorbel3StartTable(name1=t, name2='', isTemp=0, isView=0, isVirtual=0, noError=0)\n"
     "zorbel3AddColumn(name=a, type='')\n"
     "zorbel3AddDefaultValue(expr=(STRING abc), text='\"abc\"')\n"
     "zorbel3AddColumn(name=b, type='')\n"
     "zorbel3AddDefaultValue(expr=(STRING x y), text='[x y]')\n"
     "zorbel3AddColumn(name=c, type='')\n"
     "zorbel3AddDefaultValue(expr=(PLUS (INTEGER 1) (INTEGER 2)), text='1 + 2')\n"
     "zorbel3EndTable(columnsEnd='', end=), options=0, select=null)\n"},
    {"CREATE VIEW v AS SELECT a FROM t WHERE a = ?", "",
     "zorbel3CreateView(begin=CREATE, name1=v, name2='', columns=null, select=(SELECT "
     "cols:[(ID a)] from:[t] where:(EQ (ID a) (PARAMETER ? #1))), isTemp=0, noError=0)\n"},
    // A parenthesised join with nothing before it and no alias, ON or USING
    // stands for its own items; their join types survive the parentheses.
    {"SELECT * FROM (a JOIN b ON 1) LEFT JOIN c", "",
     "zorbel3Select(select=(SELECT cols:[(ALL_COLUMNS)] from:[a, join=0x01 b ON (INTEGER 1), "
     "join=0x28 c]), destination=9, param=0)\n"},
    {"EXPLAIN SELECT 1", "",
     "zorbel3Select(select=(SELECT cols:[(INTEGER 1)]), destination=9, param=0)\n"},
    {"EXPLAIN QUERY PLAN DROP TABLE t", "", "zorbel3DropTable(name=[t], isView=0, ifExists=0)\n"},
};

// Runs the table row by row with the builders kept out, so no row changes the schema and none
// depends on the rows before it. Tables such as t need not exist, because the actions only build
// trees from names.
TEST_F(ActionsTest, StatementsReachTheirBuilders) {
  for (const BuilderCase& c : kBuilderCases) {
    // Names the statement in every failure of this round, as all rows share the same few checks.
    SCOPED_TRACE(c.sql);
    Outcome out = run(c.sql);
    EXPECT_EQ(out.rc, c.message[0] != 0 ? ZORBEL_ERROR : ZORBEL_DONE);
    EXPECT_EQ(out.message, c.message);
    std::string calls;
    for (const std::string& call : out.calls) calls += call + "\n";
    // Comparing the joined text checks the number, the order and the arguments of the calls at
    // once, so a surplus or missing call fails as surely as a wrong value.
    EXPECT_EQ(calls, c.calls);
  }
}

}  // namespace

namespace {

// Inside a nested parse "#N" is a register reference; outside it is an error.
TEST_F(ActionsTest, RegisterReferencesOnlyInNestedParses) {
  // A value no "#N" can give, so a hook that never got as far as the assignment is told apart from
  // a wrong register number.
  int registerSeen = -1;
  inspect_ = [&](const BuilderCall* call) {
    // Outside a nested parse the parameter is an error and the query is none.
    if (std::string(call->builder) != "zorbel3Select" || call->parse->nested == 0) return;
    // The query is the first argument reported for zorbel3Select, as the "select=" at the head of
    // its printed form shows. The other tests that read args[0].select depend on the same
    // position.
    const Select* select = call->args[0].select;
    // An ASSERT inside this lambda leaves only the lambda, not the test. registerSeen then stays
    // -1, and the check after the run fails as well.
    ASSERT_NE(select, nullptr);
    const Expr* expr = select->resultList->items[0].expr;
    ASSERT_EQ(expr->op, TK_REGISTER_REF);
    // The register number travels in the expression's `table` field, so "#12" must arrive here as
    // 12.
    registerSeen = expr->table;
  };
  Outcome nested = run("SELECT #12", 1);
  EXPECT_EQ(registerSeen, 12);
  EXPECT_EQ(nested.message, "");
  // Same text with nested left at 0. The builder is still reached, but with a null query, so the
  // lambda has to return before it looks at the select.
  Outcome top = run("SELECT #12");
  EXPECT_EQ(top.message, "near \"#12\": syntax error");
}

// Flags and values the printed trees do not show.
TEST_F(ActionsTest, ExpressionFlags) {
  std::vector<const Expr*> columns;
  std::vector<uint32_t> flags;
  std::vector<uint32_t> rightFlags;
  inspect_ = [&](const BuilderCall* call) {
    // Cleared on each call, so the vectors describe the latest call only and stay empty if it was
    // another builder.
    flags.clear();
    rightFlags.clear();
    if (std::string(call->builder) != "zorbel3Select") return;
    const ExprList* list = call->args[0].select->resultList;
    for (int i = 0; i < list->count; i++) {
      const Expr* expr = list->items[i].expr;
      flags.push_back(expr->flags);
      // A result column without a right operand is recorded as 0, which keeps both vectors the
      // same length and lets one index mean the same column in each.
      rightFlags.push_back(expr->right != nullptr ? expr->right->flags : 0);
    }
  };
  // The checks below go by position: 0 and 1 are the two counts, 2 and 3 the LIKE forms, 4 and 5
  // the one-value IN forms.
  run("SELECT count(DISTINCT a), count(a), a LIKE b, a NOT LIKE b, x IN (5 COLLATE nocase), "
      "x NOT IN (5)");
  // Must be an ASSERT, since the lines below index the vectors up to 5 and would read past the end
  // if the hook had seen fewer columns.
  ASSERT_EQ(flags.size(), 6u);
  EXPECT_NE(flags[0] & kExprDistinct, 0u);
  EXPECT_EQ(flags[1] & kExprDistinct, 0u);
  EXPECT_NE(flags[2] & kExprInfixFunction, 0u);
  EXPECT_NE(flags[3] & kExprInfixFunction, 0u);  // on the NOT wrapper
  // x IN (v): v's affinity and collation are ignored, its COLLATE mark cleared.
  EXPECT_NE(rightFlags[4] & kExprGeneric, 0u);
  // Means something only together with the check before it: a missing right operand would also
  // give 0 here, but it could not carry kExprGeneric.
  EXPECT_EQ(rightFlags[4] & kExprHasCollate, 0u);
  // The NOT form must also have its single value directly as the right operand of the column's top
  // node, otherwise the recorded flags would be 0.
  EXPECT_NE(rightFlags[5] & kExprGeneric, 0u);
}

// VALUES rows are UNION ALL members marked VALUES, the last one multi-row; a
// compound marks every member and links it to its successor.
TEST_F(ActionsTest, CompoundMarksAndLinks) {
  std::vector<uint32_t> memberFlags;
  bool linked = false;
  int hasCompound = -1;
  inspect_ = [&](const BuilderCall* call) {
    memberFlags.clear();
    // The builder is handed the last member of a compound, and `prior` leads back to the first.
    // The flags are therefore collected in reverse, and memberFlags[0] belongs to the rightmost
    // SELECT or VALUES row.
    const Select* last = call->args[0].select;
    linked = true;
    for (const Select* member = last; member != nullptr; member = member->prior) {
      memberFlags.push_back(member->flags);
      // For each pair, the earlier member's `next` must point back at the one just visited. One
      // broken link is enough to clear `linked`.
      if (member->prior != nullptr && member->prior->next != member) linked = false;
    }
    if (last->next != nullptr) linked = false;
    // Copied during the call, because the parse context is a local of run() and no longer exists
    // when the checks are made.
    hasCompound = call->parse->hasCompound;
  };
  run("VALUES (1), (2), (3)");
  ASSERT_EQ(memberFlags.size(), 3u);
  EXPECT_TRUE(linked);
  EXPECT_EQ(hasCompound, 0);  // only UNION ALL
  const uint32_t member = kSelectValues | kSelectIsCompound;
  // The mask includes kSelectMultiValue in all three checks, so they also prove that it is absent
  // from the earlier rows. Index 0 is the row (3), the last one written, and the only one that may
  // carry the mark.
  EXPECT_EQ(memberFlags[0] & (member | kSelectMultiValue), member | kSelectMultiValue);
  EXPECT_EQ(memberFlags[1] & (member | kSelectMultiValue), member);
  EXPECT_EQ(memberFlags[2] & (member | kSelectMultiValue), member);

  run("SELECT 1 UNION SELECT 2");
  ASSERT_EQ(memberFlags.size(), 2u);
  EXPECT_TRUE(linked);
  // A real UNION sets the parse's mark, whereas the three VALUES rows above, joined by UNION ALL
  // alone, left it at 0.
  EXPECT_EQ(hasCompound, 1);
  for (uint32_t f : memberFlags)
    EXPECT_EQ(f & (kSelectIsCompound | kSelectValues), kSelectIsCompound);

  run("SELECT 1");
  ASSERT_EQ(memberFlags.size(), 1u);
  EXPECT_EQ(memberFlags[0] & kSelectIsCompound, 0u);  // a lone SELECT is no compound
}

// A parenthesised join of several items after another item becomes a nested
// SELECT * marked as such, whose items have their join types shifted.
TEST_F(ActionsTest, ParenthesisedJoinBecomesNestedFrom) {
  uint32_t nestedFlags = 0;
  int innerJoin = -1;
  inspect_ = [&](const BuilderCall* call) {
    const SrcList* from = call->args[0].select->from;
    // The outer FROM must hold two items, x and the whole parenthesis. Were the parenthesis the
    // first item and without an alias, its tables would be listed directly instead, as the builder
    // table shows for "(a JOIN b ON 1) LEFT JOIN c".
    ASSERT_EQ(from->count, 2);
    const Select* nested = from->items[1].select;
    ASSERT_NE(nested, nullptr);
    nestedFlags = nested->flags;
    ASSERT_EQ(nested->from->count, 2);
    // After the shift a join type sits on the right-hand item of its join, so the first item has
    // none and b carries the type of the LEFT JOIN.
    EXPECT_EQ(nested->from->items[0].joinType, 0);
    innerJoin = nested->from->items[1].joinType;
  };
  run("SELECT * FROM x, (a LEFT JOIN b) AS y");
  EXPECT_NE(nestedFlags & kSelectNestedFrom, 0u);
  // The same value that the tree view prints as join=0x28 for LEFT JOIN items in the builder
  // table.
  EXPECT_EQ(innerJoin, 0x28);
}

// The WITH clause of INSERT, UPDATE and DELETE is the parse's innermost WITH
// while the builder runs, and is gone afterwards (the fixture checks memory).
TEST_F(ActionsTest, WithClauseIsCurrentForDataChanges) {
  const char* const statements[] = {
      "WITH c AS (SELECT 1) DELETE FROM t",
      "WITH c AS (SELECT 1) UPDATE t SET a = 1",
      "WITH c AS (SELECT 1) INSERT INTO t SELECT * FROM c",
      "WITH c AS (SELECT 1) INSERT INTO t DEFAULT VALUES",
  };
  for (const char* sql : statements) {
    SCOPED_TRACE(sql);
    // Declared inside the loop, so a name found for one statement cannot make the next one pass.
    // The lambda refers to this string and is replaced in each round before run() is called.
    std::string cteName;
    inspect_ = [&](const BuilderCall* call) {
      const With* with = call->parse->withStack;
      // The name is copied, since the WITH object is freed with the parse. Requiring a count of 1
      // also checks that the clause holds just the one table.
      if (with != nullptr && with->count == 1) cteName = with->ctes[0].name;
    };
    run(sql);
    EXPECT_EQ(cteName, "c");
  }
  // Starts as "unset" so that a hook that was never called is not mistaken for a parse without a
  // WITH clause.
  std::string after = "unset";
  inspect_ = [&](const BuilderCall* call) {
    after = call->parse->withStack == nullptr ? "none" : "set";
  };
  run("DELETE FROM t");
  EXPECT_EQ(after, "none");
}

// A CONSTRAINT name is pending for the constraints that follow it, until the
// next column or the comma before the next table constraint.
TEST_F(ActionsTest, ConstraintNameIsPendingForItsConstraint) {
  std::vector<std::string> names;
  inspect_ = [&](const BuilderCall* call) {
    // Only CHECK constraints are looked at, as each of them is reported by one call and can be
    // matched with its text by order alone.
    if (std::string(call->builder) != "zorbel3AddCheckConstraint") return;
    const Token& name = call->parse->constraintName;
    // An empty token means no name is pending and is recorded as "-". The name is a slice of the
    // SQL, so it is copied by length.
    names.push_back(name.length == 0 ? "-" : std::string(name.text, name.length));
  };
  // Traced in order: c1 covers both checks of column a, because nothing between them clears it.
  // Column b starts without a name, c2 names the first table constraint, and the comma after it
  // clears the name for the last check. That gives c1, c1, -, c2, -.
  run("CREATE TABLE t(a CONSTRAINT c1 CHECK(a>0) CHECK(a<9), b CHECK(b>0), "
      "CONSTRAINT c2 CHECK(a<b), CHECK(b<9))");
  // The lambda refers to the local `names`, so it is dropped once the run is over.
  inspect_ = nullptr;
  EXPECT_EQ(names, (std::vector<std::string>{"c1", "c1", "-", "c2", "-"}));
}

// CREATE statements and ADD COLUMN keep catalog objects out of lookaside until
// the parse is reset; EXPLAIN sets the explain mode before the statement.
TEST_F(ActionsTest, LookasideAndExplainModes) {
  struct Case {
    const char* sql;
    int disables;  // parse's lookaside-disable count seen by the last builder
    int explain;
  };
  // The statements that store something in the catalog expect a count of 1, the others 0. Explain
  // is 0 for a plain statement, 1 for EXPLAIN and 2 for EXPLAIN QUERY PLAN, and it must already be
  // set when the builder is called.
  const Case cases[] = {
      {"CREATE TABLE t(a)", 1, 0},
      {"CREATE INDEX i ON t(a)", 1, 0},
      {"CREATE VIEW v AS SELECT 1", 1, 0},
      {"CREATE TRIGGER r AFTER INSERT ON t BEGIN SELECT 1; END", 1, 0},
      {"CREATE VIRTUAL TABLE v USING m", 1, 0},
      {"ALTER TABLE t ADD COLUMN b", 1, 0},
      {"SELECT 1", 0, 0},
      {"EXPLAIN SELECT 1", 0, 1},
      {"EXPLAIN QUERY PLAN DROP TABLE t", 0, 2},
  };
  // The connection may already have a nonzero count, so the checks below compare with this
  // starting value rather than with 0.
  const int before = db_->lookaside.disableCount;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    // These start at -1 so that a statement that reaches no builder fails the checks instead of
    // passing with a stale 0.
    int disables = -1;
    int explain = -1;
    int connectionDisables = -1;
    inspect_ = [&](const BuilderCall* call) {
      disables = call->parse->disableLookasideCount;
      explain = call->parse->explain;
      // The parse keeps its own count and the connection another one. Both are read, since the
      // parse's disabling must show in the connection by the same amount for it to have any
      // effect.
      connectionDisables = db_->lookaside.disableCount;
    };
    run(c.sql);
    EXPECT_EQ(disables, c.disables);
    EXPECT_EQ(connectionDisables, before + c.disables);
    EXPECT_EQ(explain, c.explain);
    EXPECT_EQ(db_->lookaside.disableCount, before);  // restored by the reset
  }
}

// Errors that depend on the connection's limits.
TEST_F(ActionsTest, LimitErrors) {
  struct Case {
    int limit;
    int value;
    const char* sql;
    const char* message;
  };
  // Most limits are tried with a statement that just fits and one that goes a step too far. "1 + 2
  // + 3" nests to the left and is three levels deep, and a fourth term makes it four. With three
  // variables allowed, ":a, :b, :a, :c" fits because the second :a shares the first one's number.
  // "a = 1, (b, c) = (2, 3)" counts as three columns against a limit of 2.
  const Case cases[] = {
      {ZORBEL_LIMIT_FUNCTION_ARG, 2, "SELECT f(1, 2)", ""},
      {ZORBEL_LIMIT_FUNCTION_ARG, 2, "SELECT f(1, 2, 3)", "too many arguments on function f"},
      {ZORBEL_LIMIT_COMPOUND_SELECT, 2, "SELECT 1 UNION SELECT 2", ""},
      {ZORBEL_LIMIT_COMPOUND_SELECT, 2, "SELECT 1 UNION SELECT 2 UNION SELECT 3",
       "too many terms in compound SELECT"},
      // A multi-row VALUES is one member however many rows it has.
      {ZORBEL_LIMIT_COMPOUND_SELECT, 2, "VALUES (1), (2), (3), (4)", ""},
      {ZORBEL_LIMIT_COMPOUND_SELECT, 2, "SELECT 1 UNION VALUES (1), (2), (3)", ""},
      {ZORBEL_LIMIT_COLUMN, 2, "UPDATE t SET a = 1, b = 2", ""},
      {ZORBEL_LIMIT_COLUMN, 2, "UPDATE t SET a = 1, (b, c) = (2, 3)",
       "too many columns in set list"},
      {ZORBEL_LIMIT_VARIABLE_NUMBER, 3, "SELECT ?3", ""},
      {ZORBEL_LIMIT_VARIABLE_NUMBER, 3, "SELECT ?4", "variable number must be between ?1 and ?3"},
      {ZORBEL_LIMIT_VARIABLE_NUMBER, 3, "SELECT ?, ?, ?, ?", "too many SQL variables"},
      {ZORBEL_LIMIT_VARIABLE_NUMBER, 3, "SELECT :a, :b, :a, :c", ""},
      {ZORBEL_LIMIT_VARIABLE_NUMBER, 3, "SELECT :a, :b, :c, :d", "too many SQL variables"},
      {ZORBEL_LIMIT_EXPR_DEPTH, 3, "SELECT 1 + 2 + 3", ""},
      {ZORBEL_LIMIT_EXPR_DEPTH, 3, "SELECT 1 + 2 + 3 + 4",
       "Expression tree is too large (maximum depth 3)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    // Setting a limit returns the previous value, which is kept so it can be put back.
    const int old = zorbel3_limit(db_, c.limit, c.value);
    Outcome out = run(c.sql);
    // Restored before the checks, so the next case starts with the normal limits whatever this one
    // gave.
    zorbel3_limit(db_, c.limit, old);
    EXPECT_EQ(out.rc, c.message[0] != 0 ? ZORBEL_ERROR : ZORBEL_DONE);
    EXPECT_EQ(out.message, c.message);
  }
}

// The statements of the shared corpus (written for the syntax alone) build
// their trees and reach their builders, or fail cleanly at one of the errors
// the actions themselves report; memory balances (the fixture).
TEST_F(ActionsTest, CorpusReachesItsBuildersOrFailsInAnAction) {
  // The complete list of errors a corpus statement may end with. Any other message, a plain syntax
  // error included, fails the test, so a new corpus statement that stops in another action needs
  // its message added here.
  const std::vector<std::string> actionErrors = {
      "syntax error after column name \"b\"",
      "syntax error after column name \"a\"",
      "qualified table names are not allowed on INSERT, UPDATE, and DELETE statements within "
      "triggers",
  };
  int compiledCount = 0;
  for (const char* sql : parsetest::kCorpus) {
    SCOPED_TRACE(sql);
    Outcome out = run(sql);
    if (out.rc == ZORBEL_DONE) {
      compiledCount++;
      EXPECT_EQ(out.message, "");
      // A statement that parses to the end must have reached some builder. An action that quietly
      // built nothing would be caught here.
      EXPECT_FALSE(out.calls.empty());
    } else {
      EXPECT_EQ(out.rc, ZORBEL_ERROR);
      EXPECT_NE(std::find(actionErrors.begin(), actionErrors.end(), out.message),
                actionErrors.end())
          << out.message;
    }
  }
  // Allows at most four corpus statements to fail, which keeps the test from passing when most of
  // them end in a listed error. The size is cast to int first, so that the subtraction and the
  // comparison are signed.
  EXPECT_GT(compiledCount, static_cast<int>(std::size(parsetest::kCorpus)) - 5);
}

// The syntax check runs no action: action-level errors do not appear and no
// builder is called.
TEST_F(ActionsTest, SyntaxCheckRunsNoActions) {
  // Three of these texts are action errors in the builder table, namely ?0, RIGHT JOIN and WITHOUT
  // x. The plain CREATE TABLE would reach builders if its actions ran.
  const char* const texts[] = {"SELECT ?0", "SELECT * FROM a RIGHT JOIN b", "CREATE TABLE t(a)",
                               "CREATE TABLE t(a) WITHOUT x"};
  for (const char* sql : texts) {
    SCOPED_TRACE(sql);
    // Cleared by hand, because this test calls the syntax check directly and not through run().
    calls_.clear();
    char* message = nullptr;
    int tail = 0;
    EXPECT_EQ(zorbel3ParseCheck(db_, sql, &message, &tail), ZORBEL_DONE);
    EXPECT_EQ(message, nullptr);
    zorbel3DbFree(db_, message);
    EXPECT_TRUE(calls_.empty());
  }
}

// Every allocation of every corpus statement fails in turn: each run ends
// with ZORBEL_NOMEM (or, once the failing allocation is no longer reached, as
// normal) and memory balances.
TEST_F(ActionsTest, AllocationFailuresAtEveryStep) {
  recordCalls_ = false;          // the test's own strings would only slow it down
  zorbel3LookasideDisable(db_);  // lookaside slots never reach the failing methods
  int failures = 0;
  for (const char* sql : parsetest::kCorpus) {
    SCOPED_TRACE(sql);
    // An undisturbed run made first. It gives the result that the final round, where nothing fails
    // any more, has to match.
    const Outcome baseline = run(sql);
    // `n` is the number of the allocation to fail, and the loop has no bound of its own. A
    // statement that makes three allocations fails at n = 1, 2 and 3, adds 3 to `failures`, and
    // leaves the loop in round 4, where nothing was injected.
    for (int n = 1;; n++) {
      SCOPED_TRACE(n);
      const zorbel3_int64 before = zorbel3StatusValue(ZORBEL_STATUS_MEMORY_USED);
      // Armed after the memory baseline is read and before the context is initialised, so
      // allocations made while setting up the context are counted too. This is why the round
      // repeats the steps of run() instead of calling it.
      zorbel::test::FailAllocationAt(n);
      ParseContext parse;
      zorbel3ParseInit(&parse, db_);
      char* message = nullptr;
      zorbel::ignoreResult(zorbel3RunParser(&parse, sql, &message));
      // Stopped as soon as the parser returns, so that the clean-up below runs with normal
      // allocation. The count tells whether allocation n was reached at all.
      const int injected = zorbel::test::StopFailingAllocations();
      // Copied before the context is reset, as is the message before it is freed.
      const int rc = parse.rc;
      const std::string text = message != nullptr ? message : "";
      zorbel3DbFree(db_, message);
      zorbel3VdbeDelete(parse.vdbe);
      zorbel3ParserReset(&parse);
      EXPECT_EQ(zorbel3StatusValue(ZORBEL_STATUS_MEMORY_USED), before);
      // Zero means the statement needs fewer than n allocations. The run was then undisturbed,
      // despite all the failed runs before it on the same connection, and must give the baseline's
      // result.
      if (injected == 0) {
        EXPECT_EQ(rc, baseline.rc);
        EXPECT_EQ(text, baseline.message);
        break;
      }
      EXPECT_EQ(rc, ZORBEL_NOMEM);
      failures++;
      // Takes the connection out of its out-of-memory state, so the next round begins like the
      // first and a later ZORBEL_NOMEM comes from its own injected failure.
      zorbel3OomClear(db_);
      // A stop for the open-ended loop, in case the parser keeps allocating in a way that makes
      // the injected failure reachable at any n.
      ASSERT_LT(n, 10000);
    }
  }
  // Pairs with the disable at the start of the test.
  zorbel3LookasideEnable(db_);
  // Every statement allocates at least its trees and its message.
  EXPECT_GT(failures, static_cast<int>(std::size(parsetest::kCorpus)) * 2);
}

// Every prefix of every corpus statement, and damaged statements, unwind
// whatever they left on the stack: no crash, one documented outcome, and
// memory balances (the fixture checks it on every run).
TEST_F(ActionsTest, PrefixesAndDamageUnwindCleanly) {
  recordCalls_ = false;
  auto check = [&](const std::string& sql) {
    Outcome out = run(sql);
    // An ASSERT in this lambda ends only the current check, so the loops go on with the next text.
    ASSERT_TRUE(out.rc == ZORBEL_OK || out.rc == ZORBEL_DONE || out.rc == ZORBEL_ERROR) << sql;
    // Holds in both directions: an error must come with a message, and a run that ends without an
    // error must leave none.
    EXPECT_EQ(out.rc == ZORBEL_ERROR, !out.message.empty()) << sql;
  };
  for (const char* sql : parsetest::kCorpus) {
    const std::string text = sql;
    // The bound is inclusive, so the texts run from the empty string to the whole statement, and
    // one of 8 bytes is tried 9 times. The cut goes by bytes and may fall inside a keyword, a
    // number or a quoted string.
    for (size_t cut = 0; cut <= text.size(); cut++) check(text.substr(0, cut));
  }
  // A fixed seed, and std::mt19937 yields the same sequence on every platform, so a failing round
  // can be repeated exactly.
  std::mt19937 random(20261221);
  // Words and signs that open, continue or close grammar rules, so that an insertion often leads
  // the parser into another rule with half-built trees on its stack.
  const std::vector<std::string> words = {
      "SELECT", "FROM", "WHERE", "(",     ")",      ",",      ";",      "a",       "1",   "'s'",
      "+",      "-",    "*",     "=",     "NOT",    "NULL",   "IN",     "CASE",    "END", "TABLE",
      "AS",     "JOIN", "ON",    "LEFT",  "VALUES", "INSERT", "SET",    "DEFAULT", "?",   ":a",
      "UNION",  "WITH", "BEGIN", "INDEX", "LIKE",   "ESCAPE", "COLLATE"};
  for (int round = 0; round < 3000; round++) {
    std::string base = parsetest::kCorpus[random() % std::size(parsetest::kCorpus)];
    const size_t cut = random() % (base.size() + 1);
    // Drops between 0 and 7 bytes after the cut. The std::min keeps the position within the
    // string, since substr() throws when it starts past the end.
    const size_t skip = std::min(base.size(), cut + random() % 8);
    // For "SELECT 1" with cut 7, skip 8 and the word "(", the text becomes "SELECT  ( ". The
    // spaces around the word keep it from merging with what is left on either side.
    check(base.substr(0, cut) + " " + words[random() % words.size()] + " " + base.substr(skip));
  }
}

}  // namespace

namespace {

// With the builders let in, the reports are the same and the builders' own
// checks apply: the parse stops at the first builder error.
TEST_F(ActionsTest, RealBuildersSeeTheSameCalls) {
  // From here on onCall() returns 0, so each call is recorded first and then carried out by the
  // real builder.
  consume_ = false;
  struct Case {
    const char* sql;
    const char* message;
    const char* calls;
  };
  // In the first case both zorbel3AddColumn calls are listed, because the report comes before the
  // builder finds the duplicate. No zorbel3EndTable follows, since the parse has stopped by then.
  // In the second case the view's single call is reported, and the error comes from the builder
  // itself.
  const Case cases[] = {
      {"CREATE TABLE t(a, a)", "duplicate column name: a",
       "zorbel3StartTable(name1=t, name2='', isTemp=0, isView=0, isVirtual=0, noError=0)\n"
       "zorbel3AddColumn(name=a, type='')\n"
       "zorbel3AddColumn(name=a, type='')\n"},
      {"CREATE VIEW v AS SELECT ?", "parameters are not allowed in views",
       "zorbel3CreateView(begin=CREATE, name1=v, name2='', columns=null, select=(SELECT "
       "cols:[(PARAMETER ? #1)]), isTemp=0, noError=0)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    Outcome out = run(c.sql);
    EXPECT_EQ(out.rc, ZORBEL_ERROR);
    EXPECT_EQ(out.message, c.message);
    std::string calls;
    for (const std::string& call : out.calls) calls += call + "\n";
    EXPECT_EQ(calls, c.calls);
  }
}

}  // namespace
