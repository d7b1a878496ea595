// Generated SQL scripts for the robustness sweeps: a grammar-aware generator
// of statements over a schema it builds as it goes (tables with and without
// rowids, indexes partial and on expressions, views; INSERT, UPDATE, DELETE
// with conflict clauses; SELECT with joins, subqueries, grouping, compounds,
// common table expressions, ordering and limits; transactions, savepoints
// and pragmas), and the runner that plays one script against a fresh
// database and checks what must hold whatever the statements were.
//
// Every choice comes from a `Choices`: a seeded generator (the seeded sweep in
// test/unit/robust/) or the bytes of a fuzz input (test/fuzz/sql_script_fuzz.cc),
// so a script is reproduced from its seed or its input alone.
//
// What the runner checks: every statement ends in a result code an
// application may meet with a sound database (a syntax or constraint error,
// an interrupt of a statement that ran too long, ...) and never in
// corruption, an I/O error, out of memory, misuse or an internal error; an
// error always comes with its message; after the script the integrity check
// reports "ok"; closing the connection returns every byte of engine memory;
// a database in a file shows, reopened, exactly what it showed before it was
// closed, and passes the integrity check again.
#pragma once

#include <cstddef>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "zorbel3/zorbel3.h"

namespace zorbel::test {

// The source of every choice of a script.
class Choices {
 public:
  explicit Choices(uint64_t seed) : seeded_(true), random_(seed) {}
  Choices(const uint8_t* data, size_t size) : data_(data), size_(size) {}

  // A number in [0, n) for n >= 1. Past the end of a fuzz input: 0.
  uint32_t Below(uint32_t n);
  bool OneIn(uint32_t n) { return Below(n) == 0; }
  // Whether a fuzz input is used up (a seeded source never is).
  bool Exhausted() const { return !seeded_ && at_ >= size_; }

 private:
  bool seeded_ = false;
  std::mt19937_64 random_;
  const uint8_t* data_ = nullptr;
  size_t size_ = 0;
  size_t at_ = 0;
};

// One table of the generator's model of the schema, read back from the
// database after every statement that changed it.
struct ModelTable {
  std::string name;
  std::vector<std::string> columns;
  bool isView = false;
  bool hasRowid = true;
};

class SqlGenerator {
 public:
  explicit SqlGenerator(Choices* choices) : choices_(choices) {}

  // The next statement. `inTransaction`: the connection is not in
  // autocommit mode.
  std::string Next(bool inTransaction);
  // Reads the schema back from `db` (tables, views, their columns, indexes).
  void Refresh(zorbel3* db);

  const std::vector<ModelTable>& tables() const { return tables_; }

 private:
  struct Scope {
    std::vector<std::string> columns;  // qualified or bare column references
  };

  uint32_t Below(uint32_t n) { return choices_->Below(n); }
  bool OneIn(uint32_t n) { return choices_->OneIn(n); }
  template <size_t N>
  const char* Pick(const char* const (&options)[N]) {
    return options[Below(N)];
  }

  std::string CreateTable();
  std::string CreateIndex();
  std::string CreateView();
  std::string Drop();
  std::string Alter();
  std::string Insert();
  std::string Update();
  std::string Delete();
  std::string Transaction(bool inTransaction);
  std::string Pragma();
  std::string Other();

  // A SELECT with `columns` result columns (0: any number, '*' allowed),
  // which may refer to the columns of `outer` (a correlated subquery).
  std::string Select(int depth, int columns, const Scope& outer);
  std::string SimpleSelect(int depth, int columns, const Scope& outer);
  // The FROM items; their columns are added to `scope` (subqueries in FROM
  // see no outer columns).
  std::string FromClause(int depth, Scope* scope);
  std::string Expr(int depth, const Scope& scope);
  std::string Literal();
  std::string TypeName();
  const ModelTable* AnyTable(bool viewsToo);

  Choices* choices_;
  std::vector<ModelTable> tables_;
  std::vector<std::string> indexes_;
  int nextName_ = 0;
  int aliasCounter_ = 0;
  int ctes_ = 0;               // common table expressions in scope ("r")
  bool noSubqueries_ = false;  // inside an index definition
};

// How the database of a script is set up before its first statement.
struct ScriptSettings {
  bool inMemory = false;  // ":memory:" instead of a file of the in-memory test VFS
  int pageSize = 1024;
  int autoVacuum = 0;  // 0 none, 1 full, 2 incremental
  const char* journalMode = "delete";
  int cacheSize = 0;  // 0: the default
};

struct ScriptResult {
  std::string failure;  // empty: every check held
  std::string log;      // the statements run, with their outcome, one a line
  int statements = 0;
};

// Runs one generated script of at most `maxStatements` statements (fewer when
// a fuzz input runs out) on a fresh database, checking what the header
// describes.
ScriptResult RunGeneratedScript(Choices* choices, int maxStatements);

// Replays the log of a script (ScriptResult::log: the database's settings,
// then one statement a line, outcomes indented), statements left pending
// again, with the same checks: a failure of a long run is reduced from its
// log.
ScriptResult RunLoggedScript(const std::string& log);

// Runs a fixed script (statements separated as by the shell) with the same
// checks; used for the faults the generator found.
ScriptResult RunFixedScript(const ScriptSettings& settings, const std::string& script);

}  // namespace zorbel::test
