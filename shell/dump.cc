// ".dump": the database as an SQL script that recreates it.
//
// The script is one transaction: the tables with their rows first (the
// sequence table of AUTOINCREMENT after them), then the indexes, triggers and
// views, each in the order it was created. Rows are turned into INSERT
// statements by the engine itself, through quote(), so that every value reads
// back as the same value of the same storage class. Errors met on the way are
// written into the script as SQL comments and turn its final COMMIT into a
// ROLLBACK, so a damaged dump cannot be loaded as if it were whole.
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "shell/commands.h"
#include "shell/write.h"

namespace {

// Appends `text` to `target`; with a quote character, enclosed in it with
// every occurrence of it doubled.
void appendText(std::string* target, const char* text, char quote) {
  if (quote == 0) {
    target->append(text);
    return;
  }
  target->push_back(quote);
  for (const char* z = text; *z != 0; z++) {
    target->push_back(*z);
    if (*z == quote) target->push_back(quote);
  }
  target->push_back(quote);
}

void reportDumpError(ShellContext* p, int rc) {
  std::fprintf(p->out, "/**** ERROR: (%d) %s *****/\n", rc, zorbel3_errmsg(p->db));
  // A damaged file is reported but still dumped as far as it can be read; any
  // other failure makes the script roll back.
  if ((rc & 0xFF) != ZORBEL_CORRUPT) p->dumpErrors++;
}

// Writes the SQL text of a row's values. The script is read back line by
// line, and the line reader takes a carriage return before a newline for part
// of the line break: inside a string literal such a carriage return is
// written as char(13) instead ('a'||char(13)||'...'), so that the value reads
// back whole. Texts without one are written as they are.
void writeRowText(FILE* out, std::string_view text) {
  if (text.find("\r\n") == std::string_view::npos) {
    shell_write(out, text);
    return;
  }
  char quote = 0;  // the quote character of the literal or identifier we are in
  size_t runStart = 0;
  for (size_t i = 0; i < text.size(); i++) {
    const char c = text[i];
    if (quote == 0) {
      if (c == '\'' || c == '"') quote = c;
    } else if (c == quote) {
      // A doubled quote leaves and enters again; nothing lies between.
      quote = 0;
    } else if (quote == '\'' && c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
      shell_write(out, text.substr(runStart, i - runStart));
      shell_write(out, "'||char(13)||'");
      runStart = i + 1;
    }
  }
  shell_write(out, text.substr(runStart));
}

// Runs `select` and writes each row as one statement: the columns joined by
// ",", then ";" (on a line of its own when the first column holds "--", so
// that a trailing comment cannot swallow it). `firstLine`, when not null, is
// written once before the first row. With `rowValues` the columns are the
// quoted values of a table's row (writeRowText); otherwise SQL written as it
// is.
int run_table_dump_query(ShellContext* p, const char* select, const char* firstLine,
                         bool rowValues) {
  zorbel3_stmt* stmt = nullptr;
  int rc = zorbel3_prepare_v2(p->db, select, -1, &stmt, nullptr);
  if (rc != ZORBEL_OK || stmt == nullptr) {
    if (rc == ZORBEL_OK) rc = ZORBEL_ERROR;
    reportDumpError(p, rc);
    return rc;
  }
  const int columnCount = zorbel3_column_count(stmt);
  FILE* out = p->out;
  while (zorbel3_step(stmt) == ZORBEL_ROW) {
    // Every column is SQL text (the content queries quote NULL as the word
    // NULL), so a missing text means memory ran out: the row is left out
    // rather than written with a hole in it.
    bool complete = true;
    for (int i = 0; i < columnCount && complete; i++) {
      complete = zorbel3_column_text(stmt, i) != nullptr;
    }
    if (!complete) {
      std::fprintf(p->out, "/**** ERROR: (%d) %s *****/\n", ZORBEL_NOMEM,
                   zorbel3_errstr(ZORBEL_NOMEM));
      p->dumpErrors++;
      break;
    }
    if (firstLine != nullptr) {
      shell_write(out, firstLine, std::strlen(firstLine));
      firstLine = nullptr;
    }
    const char* first = reinterpret_cast<const char*>(zorbel3_column_text(stmt, 0));
    for (int i = 0; i < columnCount; i++) {
      if (i > 0) shell_putc(out, ',');
      std::string_view text(reinterpret_cast<const char*>(zorbel3_column_text(stmt, i)),
                            static_cast<size_t>(zorbel3_column_bytes(stmt, i)));
      if (rowValues) {
        writeRowText(out, text);
      } else {
        shell_write(out, text);
      }
    }
    shell_write(out, std::strstr(first, "--") != nullptr ? "\n;\n" : ";\n");
  }
  rc = zorbel3_finalize(stmt);
  if (rc != ZORBEL_OK) reportDumpError(p, rc);
  return rc;
}

// Builds in `select` the query that turns each row of `table` into the text
// of its INSERT statement, one result column per value. Returns false, with
// the error written into the dump (reportDumpError), when the table has no
// columns or they cannot be listed.
bool buildContentQuery(ShellContext* p, const char* table, std::string* select) {
  std::string pragma = "PRAGMA table_info(";
  appendText(&pragma, table, '"');
  pragma += ");";
  zorbel3_stmt* info = nullptr;
  int rc = zorbel3_prepare_v2(p->db, pragma.c_str(), -1, &info, nullptr);
  if (rc != ZORBEL_OK || info == nullptr) {
    reportDumpError(p, rc != ZORBEL_OK ? rc : ZORBEL_ERROR);
    return false;
  }
  select->assign("SELECT 'INSERT INTO ' || ");
  // The name is always quoted, even when it looks plain: it may be a keyword.
  std::string quotedName;
  appendText(&quotedName, table, '"');
  appendText(select, quotedName.c_str(), '\'');
  *select += " || ' VALUES(' || ";
  int columns = 0;
  rc = zorbel3_step(info);
  while (rc == ZORBEL_ROW) {
    const char* column = reinterpret_cast<const char*>(zorbel3_column_text(info, 1));
    *select += "quote(";
    appendText(select, column != nullptr ? column : "", '"');
    rc = zorbel3_step(info);
    *select += rc == ZORBEL_ROW ? "), " : ") ";
    columns++;
  }
  rc = zorbel3_finalize(info);
  if (rc != ZORBEL_OK) {
    reportDumpError(p, rc);
    return false;
  }
  if (columns == 0) {
    std::fprintf(p->out, "/**** ERROR: table %s has no columns *****/\n", table);
    p->dumpErrors++;
    return false;
  }
  *select += "|| ')' FROM  ";
  appendText(select, table, '"');
  return true;
}

// The row callback of the schema queries: writes one object (name, type,
// sql) and, for a table, its rows.
int dump_callback(void* context, int columnCount, char** values, char** /*names*/) {
  auto* p = static_cast<ShellContext*>(context);
  if (columnCount != 3 || values == nullptr) return 1;
  const char* table = values[0];
  const char* type = values[1];
  const char* sql = values[2];
  if (table == nullptr || type == nullptr || sql == nullptr) {
    // Only the sequence query can meet an entry without SQL, and only in a
    // damaged catalog.
    std::fputs("/**** ERROR: catalog entry without name, type or SQL *****/\n", p->out);
    p->dumpErrors++;
    return 1;
  }

  const char* firstLine = nullptr;
  if (std::strcmp(table, "zorbel_sequence") == 0) {
    firstLine = "DELETE FROM zorbel_sequence;\n";
  } else if (zorbel3_strglob("zorbel_stat?", table) == 0) {
    std::fputs("ANALYZE zorbel_master;\n", p->out);
  } else if (std::strncmp(table, "zorbel_", 7) == 0) {
    return 0;
  } else if (std::strncmp(sql, "CREATE VIRTUAL TABLE", 20) == 0) {
    // A virtual table has no rows of its own to dump: its catalog entry is
    // written directly, which takes a writable catalog.
    if (!p->schemaWritableEmitted) {
      std::fputs("PRAGMA writable_schema=ON;\n", p->out);
      p->schemaWritableEmitted = 1;
    }
    char* insert = zorbel3_mprintf(
        "INSERT INTO zorbel_master(type,name,tbl_name,rootpage,sql)"
        "VALUES('table','%q','%q',0,'%q');",
        table, table, sql);
    if (insert == nullptr) {
      std::fputs("/**** ERROR: out of memory *****/\n", p->out);
      p->dumpErrors++;
      return 0;
    }
    std::fprintf(p->out, "%s\n", insert);
    zorbel3_free(insert);
    return 0;
  } else {
    printSchemaLine(p->out, sql, ";\n");
  }

  if (std::strcmp(type, "table") == 0) {
    std::string select;
    if (!buildContentQuery(p, table, &select)) return 1;
    int rc = run_table_dump_query(p, select.c_str(), firstLine, true);
    if (rc == ZORBEL_CORRUPT) {
      // A damaged tree may still read backwards past the damage.
      select += " ORDER BY rowid DESC";
      static_cast<void>(run_table_dump_query(p, select.c_str(), nullptr, true));
    }
  }
  return 0;
}

// Runs a schema query through dump_callback. A damaged catalog is read
// backwards once more, to reach the entries after the damage.
int run_schema_dump_query(ShellContext* p, const char* query) {
  char* error = nullptr;
  int rc = zorbel3_exec(p->db, query, dump_callback, p, &error);
  if (rc == ZORBEL_CORRUPT) {
    std::fputs("/****** CORRUPTION ERROR *******/\n", p->out);
    if (error != nullptr) {
      std::fprintf(p->out, "/****** %s ******/\n", error);
      zorbel3_free(error);
      error = nullptr;
    }
    std::string backwards = std::string(query) + " ORDER BY rowid DESC";
    int retry = zorbel3_exec(p->db, backwards.c_str(), dump_callback, p, &error);
    if (retry != ZORBEL_OK) {
      std::fprintf(p->out, "/****** ERROR: %s ******/\n",
                   error != nullptr ? error : zorbel3_errstr(retry));
      zorbel3_free(error);
      return retry;
    }
    return rc;
  }
  // ZORBEL_ABORT: dump_callback stopped the query and has written why.
  if (rc != ZORBEL_OK && rc != ZORBEL_ABORT) {
    // The catalog could not be read at all (not a database, out of memory):
    // an empty script that commits would pass for a dump of an empty database.
    std::fprintf(p->out, "/**** ERROR: (%d) %s *****/\n", rc,
                 error != nullptr ? error : zorbel3_errstr(rc));
    p->dumpErrors++;
  }
  zorbel3_free(error);
  return rc;
}

}  // namespace

int exec_with_retry(zorbel3* db, const char* sql) {
  constexpr int kAttempts = 3;
  int rc = ZORBEL_OK;
  for (int attempt = 0; attempt < kAttempts; attempt++) {
    rc = zorbel3_exec(db, sql, nullptr, nullptr, nullptr);
    if (rc == ZORBEL_OK) break;
  }
  return rc;
}

int do_dump(ShellContext* p, int argCount, char** args) {
  if (argCount > 2) {
    std::fprintf(stderr, "Usage: .dump ?LIKE-PATTERN?\n");
    return 1;
  }
  open_db(p, 0);
  std::fputs("PRAGMA foreign_keys=OFF;\n", p->out);
  std::fputs("BEGIN TRANSACTION;\n", p->out);
  p->schemaWritableEmitted = 0;
  // Reading inside a savepoint gives the dump one consistent snapshot; a
  // writable catalog lets it read past entries the engine would refuse.
  // Neither is required for a healthy database, so failures are ignored.
  const bool ownTransaction = zorbel3_get_autocommit(p->db) != 0;
  static_cast<void>(
      zorbel3_exec(p->db, "SAVEPOINT dump; PRAGMA writable_schema=ON", nullptr, nullptr, nullptr));
  p->dumpErrors = 0;
  if (argCount == 1) {
    static_cast<void>(
        run_schema_dump_query(p,
                              "SELECT name, type, sql FROM zorbel_master "
                              "WHERE sql NOT NULL AND type=='table' AND name!='zorbel_sequence'"));
    static_cast<void>(run_schema_dump_query(
        p, "SELECT name, type, sql FROM zorbel_master WHERE name=='zorbel_sequence'"));
    static_cast<void>(run_table_dump_query(
        p,
        "SELECT sql FROM zorbel_master WHERE sql NOT NULL AND type IN ('index','trigger','view')",
        nullptr, false));
  } else {
    zShellStatic = args[1];
    static_cast<void>(run_schema_dump_query(p,
                                            "SELECT name, type, sql FROM zorbel_master "
                                            "WHERE tbl_name LIKE shellstatic() AND type=='table'"
                                            "  AND sql NOT NULL"));
    static_cast<void>(run_table_dump_query(p,
                                           "SELECT sql FROM zorbel_master "
                                           "WHERE sql NOT NULL"
                                           "  AND type IN ('index','trigger','view')"
                                           "  AND tbl_name LIKE shellstatic()",
                                           nullptr, false));
    zShellStatic = nullptr;
  }
  if (p->schemaWritableEmitted) {
    std::fputs("PRAGMA writable_schema=OFF;\n", p->out);
    p->schemaWritableEmitted = 0;
  }
  // A savepoint left open would hold everything typed after the dump in an
  // uncommitted transaction, and a catalog left writable would let a mistyped
  // statement damage it: so these are tried again when they fail. What still
  // fails leaves the connection as closing it would; the dump loses nothing.
  static_cast<void>(exec_with_retry(p->db, "PRAGMA writable_schema=OFF;"));
  if (exec_with_retry(p->db, "RELEASE dump;") != ZORBEL_OK && ownTransaction &&
      zorbel3_get_autocommit(p->db) == 0) {
    // The transaction is the dump's own and has only read.
    static_cast<void>(exec_with_retry(p->db, "ROLLBACK;"));
  }
  std::fputs(p->dumpErrors != 0 ? "ROLLBACK; -- due to errors\n" : "COMMIT;\n", p->out);
  return 0;
}
