// Running SQL text for the shell: preparing each statement in turn, the
// automatic query plan, stepping the rows into the renderer, the indentation
// of EXPLAIN listings, and the error text handed back to the input loop.
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "shell/row_source.h"
#include "shell/shell.h"
#include "shell/write.h"

namespace {

// Column names of an EXPLAIN listing, in order.
constexpr const char* explainCols[] = {"addr", "opcode", "p1", "p2", "p3", "p4", "p5", "comment"};
// Opcodes that close a loop (its body is indented), open one, and jump.
constexpr const char* kLoopClosers[] = {"Next",       "Prev",       "VPrev",     "VNext",
                                        "SorterNext", "NextIfOpen", "PrevIfOpen"};
constexpr const char* kLoopOpeners[] = {"Yield", "SeekLT", "SeekGT", "RowSetRead", "Rewind"};
constexpr int kIndentGrowth = 100;

template <size_t N>
bool isOneOf(const char* opcode, const char* const (&names)[N]) {
  for (const char* name : names) {
    if (std::strcmp(opcode, name) == 0) return true;
  }
  return false;
}

const char* skipSpace(const char* z) {
  while (std::isspace(static_cast<unsigned char>(*z))) z++;
  return z;
}

bool startsWithExplain(const char* sql) { return zorbel3_strlike("EXPLAIN%", sql, 0) == 0; }

// A copy of the connection's error message for the caller, or for a failure
// of the shell's own allocations (which the connection never saw) the text of
// ZORBEL_NOMEM.
char* save_err_msg(zorbel3* db, int rc) {
  const char* message = zorbel3_errmsg(db);
  if (rc == ZORBEL_NOMEM && zorbel3_errcode(db) != ZORBEL_NOMEM) message = zorbel3_errstr(rc);
  size_t bytes = std::strlen(message) + 1;
  char* copy = static_cast<char*>(zorbel3_malloc64(bytes));
  if (copy != nullptr) std::memcpy(copy, message, bytes);
  return copy;
}

// Prepares `sql`, with `format` around it, on `db`; null on failure.
zorbel3_stmt* prepareFormatted(zorbel3* db, const char* format, const char* sql, int* rc) {
  char* text = zorbel3_mprintf(format, sql);
  if (text == nullptr) {
    *rc = ZORBEL_NOMEM;
    return nullptr;
  }
  zorbel3_stmt* stmt = nullptr;
  *rc = zorbel3_prepare_v2(db, text, -1, &stmt, nullptr);
  zorbel3_free(text);
  return *rc == ZORBEL_OK ? stmt : nullptr;
}

// The query plan written before a statement with .eqp on, and with .eqp full
// its program in the explain layout. Returns the result of preparing them.
int show_query_plan(zorbel3* db, ShellContext* p, const char* sql) {
  int rc;
  if (zorbel3_stmt* plan = prepareFormatted(db, "EXPLAIN QUERY PLAN %s", sql, &rc)) {
    while (zorbel3_step(plan) == ZORBEL_ROW) {
      const unsigned char* detail = zorbel3_column_text(plan, 3);
      std::fprintf(p->out, "--EQP-- %d,%d,%d,%s\n", zorbel3_column_int(plan, 0),
                   zorbel3_column_int(plan, 1), zorbel3_column_int(plan, 2),
                   detail != nullptr ? reinterpret_cast<const char*>(detail) : "");
    }
    // The plan is a courtesy; a failure while stepping it is not the statement's.
    static_cast<void>(zorbel3_finalize(plan));
  }
  if (p->eqpMode >= 2) {
    if (zorbel3_stmt* program = prepareFormatted(db, "EXPLAIN %s", sql, &rc)) {
      StatementRows rows(program);
      p->queryMode = kModeExplain;
      if (explain_data_prepare(p, &rows) == ZORBEL_OK)
        static_cast<void>(exec_prepared_stmt(p, &rows));
      explain_data_delete(p);
      static_cast<void>(zorbel3_finalize(program));
    }
  }
  // The statement itself starts a result of its own: its first row writes
  // its headers and fixes its column widths.
  p->rowsShown = 0;
  return rc;
}

}  // namespace

void explain_data_delete(ShellContext* p) {
  std::free(p->explainIndents);
  p->explainIndents = nullptr;
  p->explainIndentCount = 0;
  p->explainIndentPos = 0;
}

int explain_data_prepare(ShellContext* p, RowSource* rows) {
  if (rows->columnCount() != 8) {
    p->queryMode = p->outMode;
    return ZORBEL_OK;
  }
  const char* sql = rows->sql();
  if (sql == nullptr) return ZORBEL_OK;
  while (*sql == ' ' || *sql == '\t' || *sql == '\n' || *sql == '\f' || *sql == '\r') sql++;
  if (zorbel3_strnicmp(sql, "explain", 7) != 0) {
    p->queryMode = p->outMode;
    return ZORBEL_OK;
  }
  for (int i = 0; i < 8; i++) {
    const char* name = rows->columnName(i);
    if (name == nullptr || std::strcmp(name, explainCols[i]) != 0) {
      p->queryMode = p->outMode;
      static_cast<void>(rows->reset());
      return ZORBEL_OK;
    }
  }
  explain_data_delete(p);
  std::vector<bool> opensLoop;
  int allocated = 0;
  int rc;
  for (int row = 0; (rc = rows->step()) == ZORBEL_ROW; row++) {
    if (row >= allocated) {
      // Without room for the indentation the listing is shown unindented.
      int grown = allocated + kIndentGrowth;
      void* bigger = std::realloc(p->explainIndents, sizeof(int) * static_cast<size_t>(grown));
      if (bigger == nullptr) {
        explain_data_delete(p);
        break;
      }
      p->explainIndents = static_cast<int*>(bigger);
      allocated = grown;
    }
    const int address = rows->columnInt(0);
    const char* opcode = rows->columnText(1);
    if (opcode == nullptr) opcode = "";
    const int p1 = rows->columnInt(2);
    const int p2 = rows->columnInt(3);
    // The row of the jump target. Instructions of a trigger's sub-program
    // count their addresses from their own start, so the target may lie
    // outside the rows seen; the range below is clipped to them.
    const int64_t target = static_cast<int64_t>(p2) + row - address;
    opensLoop.push_back(isOneOf(opcode, kLoopOpeners));
    p->explainIndents[row] = 0;
    p->explainIndentCount = row + 1;
    bool indentBody = isOneOf(opcode, kLoopClosers);
    if (!indentBody && std::strcmp(opcode, "Goto") == 0 && target >= 0 && target < row) {
      indentBody = opensLoop[static_cast<size_t>(target)] || p1 != 0;
    }
    if (indentBody) {
      for (int64_t k = target < 0 ? 0 : target; k < row; k++) p->explainIndents[k] += 2;
    }
  }
  p->explainIndentPos = 0;
  // The listing is shown only when the indentation covers all of it: with the
  // run cut short (out of memory, an interrupt) it would be indented wrongly,
  // so the statement fails with the run's error instead.
  int resetRc = rows->reset();
  if (rc == ZORBEL_DONE) return ZORBEL_OK;
  explain_data_delete(p);
  return resetRc != ZORBEL_OK ? resetRc : rc;
}

int exec_prepared_stmt(ShellContext* p, RowSource* rows) {
  if (rows->step() != ZORBEL_ROW) return ZORBEL_OK;
  RowSource* const outerRows = p->curRows;
  p->curRows = rows;
  const int count = rows->columnCount();
  const size_t slots = count > 0 ? static_cast<size_t>(count) : 1;
  // One block: names, values, types and lengths.
  void* block = zorbel3_malloc64((sizeof(const char*) * 2 + sizeof(int) * 2) * slots);
  if (block == nullptr) {
    p->curRows = outerRows;
    return ZORBEL_NOMEM;
  }
  auto* names = static_cast<const char**>(block);
  const char** values = names + slots;
  int* types = reinterpret_cast<int*>(values + slots);
  int* bytes = types + slots;
  for (int i = 0; i < count; i++) names[i] = rows->columnName(i);
  int rc = ZORBEL_ROW;
  while (rc == ZORBEL_ROW) {
    for (int i = 0; i < count; i++) {
      types[i] = rows->columnType(i);
      if (types[i] == ZORBEL_BLOB && p->queryMode == kModeInsert) {
        // Insert mode writes the blob itself, in hex.
        values[i] = "";
        bytes[i] = 0;
      } else {
        values[i] = rows->columnText(i);
        bytes[i] = values[i] != nullptr ? rows->columnBytes(i) : 0;
      }
      if (values[i] == nullptr && types[i] != ZORBEL_NULL) {
        rc = ZORBEL_NOMEM;
        break;
      }
    }
    if (rc != ZORBEL_ROW) break;
    if (shell_callback(p, count, values, names, types, bytes) != 0) break;
    rc = rows->step();
  }
  zorbel3_free(block);
  p->curRows = outerRows;
  return rc == ZORBEL_NOMEM ? ZORBEL_NOMEM : ZORBEL_OK;
}

int render_statement_rows(ShellContext* p, RowSource* rows, const char* stmtSql) {
  p->queryMode = p->outMode;
  if (p->explainAuto && rows->columnCount() == 8 && startsWithExplain(stmtSql)) {
    p->queryMode = kModeExplain;
  }
  int rc = ZORBEL_OK;
  if (p->queryMode == kModeExplain) rc = explain_data_prepare(p, rows);
  if (rc == ZORBEL_OK) rc = exec_prepared_stmt(p, rows);
  explain_data_delete(p);
  return rc;
}

int shell_exec(zorbel3* db, const char* sql, ShellContext* p, char** errorText) {
  if (errorText != nullptr) *errorText = nullptr;
  int rc = ZORBEL_OK;
  while (sql[0] != 0 && rc == ZORBEL_OK) {
    zorbel3_stmt* stmt = nullptr;
    const char* leftover = nullptr;
    rc = zorbel3_prepare_v2(db, sql, -1, &stmt, &leftover);
    if (rc != ZORBEL_OK) {
      if (errorText != nullptr) *errorText = save_err_msg(db, rc);
      break;
    }
    if (stmt == nullptr) {
      // Only white space or a comment was left.
      sql = skipSpace(leftover);
      continue;
    }
    const char* stmtSql = zorbel3_sql(stmt);
    stmtSql = skipSpace(stmtSql != nullptr ? stmtSql : "");
    StatementRows rows(stmt);
    p->curStmt = stmt;
    p->rowsShown = 0;
    if (p->echoInput) {
      shell_write(p->out, stmtSql, std::strlen(stmtSql));
      shell_putc(p->out, '\n');
    }
    if (p->eqpMode >= 1 && !startsWithExplain(stmtSql)) rc = show_query_plan(db, p, stmtSql);

    const int renderRc = render_statement_rows(p, &rows, stmtSql);
    // A failure of the shell's own (ZORBEL_NOMEM) or of the EXPLAIN run before
    // the rows is the statement's failure; its message is taken now, before
    // finalizing clears it.
    char* renderError = nullptr;
    if (renderRc != ZORBEL_OK && errorText != nullptr) renderError = save_err_msg(db, renderRc);
    if (p->showStats) display_stats(db, p);

    int finalizeRc = zorbel3_finalize(stmt);
    if (renderRc != ZORBEL_OK) {
      rc = renderRc;
    } else if (rc != ZORBEL_NOMEM) {
      rc = finalizeRc;
    }
    p->curStmt = nullptr;
    if (rc == ZORBEL_OK) {
      sql = skipSpace(leftover);
    } else if (errorText != nullptr) {
      *errorText = renderError != nullptr ? renderError : save_err_msg(db, rc);
      renderError = nullptr;
    }
    zorbel3_free(renderError);
  }
  return rc;
}
