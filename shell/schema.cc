// The schema listings: ".schema" and ".fullschema" print the CREATE
// statements of the catalogs (optionally pretty-printed), ".tables" and
// ".indexes" the names of the objects of every attached database in columns.
//
// The LIKE pattern of a listing reaches its query through shellstatic()
// (zShellStatic) rather than through the query text, so that no pattern can
// change what the query does.
#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>

#include "shell/commands.h"

namespace {

// The left side of the UNION ALL gives the subquery its column names, which the outer WHERE then
// uses. Rows with a null sql are dropped, as they have no statement to print.
constexpr char kSchemaQuery[] =
    "SELECT sql FROM   (SELECT sql sql, type type, tbl_name tbl_name, name name, rowid x     "
    "FROM zorbel_master UNION ALL   SELECT sql, type, tbl_name, name, rowid FROM "
    "zorbel_temp_master) WHERE type!='meta' AND sql NOTNULL AND name NOT LIKE 'zorbel_%' ORDER "
    "BY rowid";
// Same selection as kSchemaQuery; a change to what .schema lists has to be repeated here to reach
// .fullschema.
constexpr char kFullSchemaQuery[] =
    "SELECT sql FROM  (SELECT sql sql, type type, tbl_name tbl_name, name name, rowid x     "
    "FROM zorbel_master UNION ALL   SELECT sql, type, tbl_name, name, rowid FROM "
    "zorbel_temp_master) WHERE type!='meta' AND sql NOTNULL AND name NOT LIKE 'zorbel_%' ORDER "
    "BY rowid";
// Matches tbl_name rather than name, so a table's indexes and triggers are listed along with it.
// The column is lowered here and the pattern in do_schema; both are needed for a match that
// ignores case. Unlike the queries above, it has no filter on names, so a pattern can also bring
// up the zorbel_ tables.
constexpr char kSchemaLikeQuery[] =
    "SELECT sql FROM   (SELECT sql sql, type type, tbl_name tbl_name, name name, rowid x     "
    "FROM zorbel_master UNION ALL   SELECT sql, type, tbl_name, name, rowid FROM "
    "zorbel_temp_master) WHERE lower(tbl_name) LIKE shellstatic()  AND type!='meta' AND sql "
    "NOTNULL ORDER BY rowid";

// do_schema prints this text when the pattern is exactly zorbel_master, without running a query.
constexpr char kMasterSchema[] =
    "CREATE TABLE zorbel_master (\n"
    "  type text,\n"
    "  name text,\n"
    "  tbl_name text,\n"
    "  rootpage integer,\n"
    "  sql text\n"
    ")";
constexpr char kTempMasterSchema[] =
    "CREATE TEMP TABLE zorbel_temp_master (\n"
    "  type text,\n"
    "  name text,\n"
    "  tbl_name text,\n"
    "  rootpage integer,\n"
    "  sql text\n"
    ")";

bool isIndentOption(const char* arg) { return optionMatch(arg, "indent") != 0; }

// A copy of the context that renders schema statements: semi mode, or the
// pretty-printer with --indent.
ShellContext schemaRenderer(const ShellContext* p, bool indent) {
  // A shallow copy: out and the other pointers are shared with the caller's context, so nothing
  // may be freed through it. Mode and header changes made on the copy leave the user's settings
  // alone.
  ShellContext copy = *p;
  copy.outMode = indent ? kModePretty : kModeSemi;
  // The callback renders in queryMode, and zorbel3_exec does not derive that from outMode, so both
  // are set.
  copy.queryMode = copy.outMode;
  copy.showHeaders = 0;
  copy.rowsShown = 0;
  return copy;
}

// Renders one fixed statement as a one-column row named "sql".
void renderFixedStatement(ShellContext* renderer, const char* text) {
  const char* values[] = {text};
  const char* names[] = {"sql"};
  // The casts only fit the callback's signature; shell_callback takes the texts as const.
  static_cast<void>(callback(renderer, 1, const_cast<char**>(values), const_cast<char**>(names)));
}

// Reports the failure of a listing query. Returns 1.
int reportSchemaError(int rc, char* error) {
  // Takes over the message and frees it, so the caller must not use it afterwards. A failure code
  // without a message gets the general text below.
  if (error != nullptr) {
    std::fprintf(stderr, "Error: %s\n", error);
    zorbel3_free(error);
  } else if (rc != ZORBEL_OK) {
    std::fprintf(stderr, "Error: querying schema information\n");
  }
  return 1;
}

// The names collected by .tables and .indexes. Its growth reports failure
// rather than ending the shell, so a listing too big for memory is an error
// of that command only.
class NameList {
 public:
  NameList() = default;
  // The list owns its strings, so a copy would free them a second time.
  NameList(const NameList&) = delete;
  NameList& operator=(const NameList&) = delete;
  ~NameList() {
    for (size_t i = 0; i < count_; i++) std::free(names_[i]);
    std::free(names_);
  }

  // Appends a copy of `name`; false when memory runs out.
  bool add(const char* name) {
    if (count_ == capacity_) {
      // Capacity goes 0, 10, 30, 70, so that adding many names needs few reallocations.
      size_t capacity = capacity_ * 2 + 10;
      auto* grown = static_cast<char**>(std::realloc(names_, capacity * sizeof(char*)));
      // A failed realloc leaves the old array valid and still in names_, for the destructor to
      // free.
      if (grown == nullptr) return false;
      names_ = grown;
      capacity_ = capacity;
    }
    char* copy = strdup(name);
    if (copy == nullptr) return false;
    // Counted only once the copy exists, so the destructor sees filled slots only.
    names_[count_++] = copy;
    return true;
  }

  // Writes the names in as many columns as fit in 80 characters, filling
  // each column before the next.
  void printInColumns(FILE* out) const {
    size_t width = 0;
    for (size_t i = 0; i < count_; i++) width = std::max(width, std::strlen(names_[i]));
    // Each column takes the longest name plus two spaces. A width of 10 gives 80 / 12 = 6 columns;
    // a width of 79 or more gives 0, which is raised to 1 because the next step divides by it.
    size_t columns = 80 / (width + 2);
    if (columns < 1) columns = 1;
    // Rounds up: 14 names in 6 columns need (14 + 5) / 6 = 3 rows, and row 0 then shows names 0,
    // 3, 6, 9 and 12. An empty list gives 0 rows and prints nothing.
    const size_t rows = (count_ + columns - 1) / columns;
    for (size_t row = 0; row < rows; row++) {
      for (size_t i = row; i < count_; i += rows) {
        std::fprintf(out, "%s%-*s", i < rows ? "" : "  ", static_cast<int>(width), names_[i]);
      }
      std::fputc('\n', out);
    }
  }

 private:
  char** names_ = nullptr;
  size_t count_ = 0;
  size_t capacity_ = 0;
};

}  // namespace

int do_schema(ShellContext* p, int argCount, char** args) {
  open_db(p, 0);
  bool indent = false;
  int patternIndex = 1;
  if (argCount >= 2 && isIndentOption(args[1])) {
    indent = true;
    patternIndex = 2;
  }
  const bool withPattern = patternIndex < argCount;
  // With --indent the pattern moves to index 2, so up to three arguments are accepted, otherwise
  // two. A pattern starting with a dash is taken for an unknown option.
  if (argCount > patternIndex + 1 || (withPattern && args[patternIndex][0] == '-')) {
    std::fprintf(stderr, "Usage: .schema ?--indent? ?LIKE-PATTERN?\n");
    return 1;
  }
  ShellContext renderer = schemaRenderer(p, indent);
  char* error = nullptr;
  int rc = ZORBEL_OK;
  if (!withPattern) {
    rc = zorbel3_exec(p->db, kSchemaQuery, callback, &renderer, &error);
  } else {
    // Lowered in place, so the caller's argument changes. The cast to unsigned char is needed
    // because tolower is undefined for negative char values.
    char* pattern = args[patternIndex];
    for (char* z = pattern; *z != 0; z++)
      *z = static_cast<char>(std::tolower(static_cast<unsigned char>(*z)));
    if (std::strcmp(pattern, "zorbel_master") == 0) {
      renderFixedStatement(&renderer, kMasterSchema);
    } else if (std::strcmp(pattern, "zorbel_temp_master") == 0) {
      renderFixedStatement(&renderer, kTempMasterSchema);
    } else {
      // The query reads the pattern through this global while it runs, so it must stay set until
      // zorbel3_exec returns. It is cleared afterwards so that it does not outlive the argument
      // text.
      zShellStatic = pattern;
      rc = zorbel3_exec(p->db, kSchemaLikeQuery, callback, &renderer, &error);
      zShellStatic = nullptr;
    }
  }
  if (rc != ZORBEL_OK || error != nullptr) return reportSchemaError(rc, error);
  return 0;
}

int do_fullschema(ShellContext* p, int argCount, char** args) {
  bool indent = false;
  if (argCount == 2 && isIndentOption(args[1])) {
    indent = true;
  } else if (argCount > 1) {
    std::fprintf(stderr, "Usage: .fullschema ?--indent?\n");
    return 1;
  }
  open_db(p, 0);
  ShellContext renderer = schemaRenderer(p, indent);
  char* error = nullptr;
  int rc = zorbel3_exec(p->db, kFullSchemaQuery, callback, &renderer, &error);
  if (rc != ZORBEL_OK || error != nullptr) return reportSchemaError(rc, error);

  bool haveStats = false;
  zorbel3_stmt* probe = nullptr;
  // One matching row is enough to know that statistics exist. If the probe cannot be prepared,
  // that counts as having none, and the command still succeeds.
  if (zorbel3_prepare_v2(p->db,
                         "SELECT rowid FROM zorbel_master WHERE name GLOB 'zorbel_stat[134]'", -1,
                         &probe, nullptr) == ZORBEL_OK &&
      probe != nullptr) {
    haveStats = zorbel3_step(probe) == ZORBEL_ROW;
  }
  static_cast<void>(zorbel3_finalize(probe));
  if (!haveStats) {
    std::fputs("/* No STAT tables available */\n", p->out);
    return 0;
  }
  std::fputs("ANALYZE zorbel_master;\n", p->out);
  // No analysis is run here: the query selects the text as a row, and the renderer writes it like
  // a schema statement.
  static_cast<void>(
      zorbel3_exec(p->db, "SELECT 'ANALYZE zorbel_master'", callback, &renderer, nullptr));
  // The statistics rows as INSERT statements; a statistics table that does
  // not exist is no error.
  renderer.outMode = kModeInsert;
  static const struct {
    const char* table;
    const char* query;
  } kStatTables[] = {
      {"zorbel_stat1", "SELECT * FROM zorbel_stat1"},
      {"zorbel_stat3", "SELECT * FROM zorbel_stat3"},
      {"zorbel_stat4", "SELECT * FROM zorbel_stat4"},
  };
  for (const auto& stat : kStatTables) {
    // insertTable is a writable char pointer, hence the string copy. It lives just for this pass
    // of the loop, which is enough because shell_exec is the last to use it. The caller's own
    // insertTable is untouched, as renderer is a copy.
    std::string table = stat.table;
    renderer.insertTable = table.data();
    static_cast<void>(shell_exec(p->db, stat.query, &renderer, nullptr));
  }
  std::fputs("ANALYZE zorbel_master;\n", p->out);
  return 0;
}

int do_tables(ShellContext* p, int argCount, char** args, bool indexes) {
  open_db(p, 0);
  if (indexes && argCount > 2) {
    std::fprintf(stderr, "Usage: .indexes ?LIKE-PATTERN?\n");
    return 1;
  }
  zorbel3_stmt* list = nullptr;
  if (zorbel3_prepare_v2(p->db, "PRAGMA database_list", -1, &list, nullptr) != ZORBEL_OK) {
    std::fprintf(stderr, "Error: %s\n", zorbel3_errmsg(p->db));
    return 1;
  }
  // Builds one SELECT per database, joined by UNION ALL. The doubled percent sign yields a single
  // one after formatting, and each part uses the same ?1, so one bind serves them all.
  char* query = zorbel3_mprintf(
      indexes ? "SELECT name FROM zorbel_master WHERE type='index'   AND tbl_name LIKE ?1"
              : "SELECT name FROM zorbel_master WHERE type IN ('table','view')   AND name NOT "
                "LIKE 'zorbel_%%'   AND name LIKE ?1");
  for (int row = 0; query != nullptr && zorbel3_step(list) == ZORBEL_ROW; row++) {
    const char* database = reinterpret_cast<const char*>(zorbel3_column_text(list, 1));
    // The first database is already covered by the unqualified query above. Names from the others
    // get a prefix, such as aux.t1 for t1 in aux.
    if (row == 0 || database == nullptr) continue;
    // The %z splices in the text so far and takes over its ownership, so the old string is not
    // freed here. %q quotes the name for a string literal, %w for a quoted identifier.
    query = zorbel3_mprintf(
        indexes ? "%z UNION ALL SELECT '%q.' || name FROM \"%w\".zorbel_master WHERE "
                  "type='index'   AND tbl_name LIKE ?1"
                : "%z UNION ALL SELECT '%q.' || name FROM \"%w\".zorbel_master WHERE type IN "
                  "('table','view')   AND name NOT LIKE 'zorbel_%%'   AND name LIKE ?1",
        query, database, database);
  }
  // The loop ends alike on the last row, a step error or lack of memory; finalizing tells a step
  // error apart and releases the list in each case.
  int rc = zorbel3_finalize(list);
  if (query == nullptr) {
    std::fprintf(stderr, "Error: out of memory\n");
    return 1;
  }
  if (rc != ZORBEL_OK) {
    zorbel3_free(query);
    std::fprintf(stderr, "Error: %s\n", zorbel3_errmsg(p->db));
    return 1;
  }
  query = zorbel3_mprintf("%z ORDER BY 1", query);
  if (query == nullptr) {
    std::fprintf(stderr, "Error: out of memory\n");
    return 1;
  }
  zorbel3_stmt* stmt = nullptr;
  rc = zorbel3_prepare_v2(p->db, query, -1, &stmt, nullptr);
  // Freed before rc is checked, so both outcomes release it.
  zorbel3_free(query);
  if (rc != ZORBEL_OK) {
    std::fprintf(stderr, "Error: %s\n", zorbel3_errmsg(p->db));
    return 1;
  }
  // Without an argument the pattern % matches every name. A bind error keeps the loop below from
  // starting.
  rc = zorbel3_bind_text(stmt, 1, argCount > 1 ? args[1] : "%", -1, ZORBEL_TRANSIENT);
  NameList names;
  while (rc == ZORBEL_OK && zorbel3_step(stmt) == ZORBEL_ROW) {
    const char* name = reinterpret_cast<const char*>(zorbel3_column_text(stmt, 0));
    // add copies with strdup, which needs a non-null string; the copy is needed because the column
    // text is lost at the next step.
    if (!names.add(name != nullptr ? name : "")) {
      static_cast<void>(zorbel3_finalize(stmt));
      std::fprintf(stderr, "Error: out of memory\n");
      return 1;
    }
  }
  int finalRc = zorbel3_finalize(stmt);
  // A bind error takes precedence; otherwise finalizing brings up an error that ended the
  // stepping. Names are printed after this check, so a failed listing shows no partial result.
  if (rc == ZORBEL_OK) rc = finalRc;
  if (rc != ZORBEL_OK) {
    std::fprintf(stderr, "Error: %s\n", zorbel3_errmsg(p->db));
    return 1;
  }
  names.printInColumns(p->out);
  return 0;
}
