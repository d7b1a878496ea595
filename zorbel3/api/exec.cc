// One-shot execution: zorbel3_exec runs every statement of a text in turn,
// handing each result row to a callback as text.
//
// It is written over the public statement interface (prepare, step, column,
// finalize), exactly as a caller could write it, with the connection's mutex
// held throughout so that the whole run is one call of the connection.
#include <cstdint>
#include <cstring>

#include "zorbel3/api/api.h"
#include "zorbel3/api/api_int.h"
#include "zorbel3/api/connection.h"
#include "zorbel3/core/core.h"
#include "zorbel3/core/mem.h"
#include "zorbel3/core/mutex.h"
#include "zorbel3/zorbel3.h"

namespace {

// Connection flag: call the callback once for a statement that returns no row.
constexpr uint32_t kEmptyResultCallbacks = 0x00000100;

// The state of one run; the statement and the column array are released by
// the caller of runAll on every path.
struct ExecRun {
  zorbel3* db;
  zorbel3_callback callback;
  void* arg;
  zorbel3_stmt* stmt = nullptr;
  char** columns = nullptr;  // names, then values, then a null
};

// Steps the prepared statement run->stmt to its end, calling the callback.
// Returns the statement's result, ZORBEL_ABORT when the callback stopped it,
// or ZORBEL_NOMEM when memory ran out mid-run (the connection's fault is
// raised too, but finalizing the statement clears it before the exit path
// could report it, so the code itself must say it).
int stepStatement(ExecRun* run) {
  zorbel3* db = run->db;
  int columnCount = zorbel3_column_count(run->stmt);
  bool namesReady = false;
  for (;;) {
    int rc = zorbel3_step(run->stmt);
    bool wantsCallback = run->callback != nullptr &&
                         (rc == ZORBEL_ROW || (rc == ZORBEL_DONE && !namesReady &&
                                               (db->flags & kEmptyResultCallbacks) != 0));
    if (wantsCallback) {
      if (!namesReady) {
        run->columns = static_cast<char**>(
            zorbel3DbMallocRaw(db, (2 * static_cast<uint64_t>(columnCount) + 1) * sizeof(char*)));
        if (run->columns == nullptr) return ZORBEL_NOMEM;
        for (int i = 0; i < columnCount; i++) {
          run->columns[i] = const_cast<char*>(zorbel3_column_name(run->stmt, i));
          if (run->columns[i] == nullptr) {
            zorbel3OomFault(db);
            return ZORBEL_NOMEM;
          }
        }
        namesReady = true;
      }
      char** values = nullptr;
      if (rc == ZORBEL_ROW) {
        values = &run->columns[columnCount];
        for (int i = 0; i < columnCount; i++) {
          values[i] = reinterpret_cast<char*>(
              const_cast<unsigned char*>(zorbel3_column_text(run->stmt, i)));
          if (values[i] == nullptr && zorbel3_column_type(run->stmt, i) != ZORBEL_NULL) {
            zorbel3OomFault(db);
            return ZORBEL_NOMEM;
          }
        }
        values[columnCount] = nullptr;
      }
      if (run->callback(run->arg, columnCount, values, run->columns) != 0) {
        zorbel::ignoreResult(zorbel3_finalize(run->stmt));  // the abort is what is reported
        run->stmt = nullptr;
        zorbel3Error(db, ZORBEL_ABORT);
        return ZORBEL_ABORT;
      }
    }
    if (rc != ZORBEL_ROW) {
      rc = zorbel3_finalize(run->stmt);
      run->stmt = nullptr;
      return rc;
    }
  }
}

// Runs every statement of `sql`. Returns the first failure, or ZORBEL_OK.
int runAll(ExecRun* run, const char* sql) {
  int rc = ZORBEL_OK;
  while (rc == ZORBEL_OK && sql[0] != 0) {
    const char* tail = nullptr;
    rc = zorbel3_prepare_v2(run->db, sql, -1, &run->stmt, &tail);
    if (rc != ZORBEL_OK) break;
    if (run->stmt == nullptr) {
      // Only a comment or white space: nothing to run.
      sql = tail;
      continue;
    }
    rc = stepStatement(run);
    zorbel3DbFree(run->db, run->columns);
    run->columns = nullptr;
    if (rc == ZORBEL_ABORT || run->db->oomRaised) break;
    sql = tail;
    while (zorbel3Isspace(static_cast<unsigned char>(sql[0]))) sql++;
  }
  return rc;
}

}  // namespace

extern "C" int zorbel3_exec(zorbel3* db, const char* sql, zorbel3_callback callback, void* arg,
                            char** errorMessage) {
  if (!zorbel3SafetyCheckOk(db)) return ZORBEL_MISUSE_BKPT;
  if (sql == nullptr) sql = "";
  zorbel::MutexGuard guard(db->mutex);
  zorbel3Error(db, ZORBEL_OK);

  ExecRun run{db, callback, arg};
  int rc = runAll(&run, sql);
  if (run.stmt != nullptr) {
    zorbel::ignoreResult(zorbel3_finalize(run.stmt));  // the first failure is what is reported
  }
  zorbel3DbFree(db, run.columns);

  rc = zorbel3ApiExit(db, rc);
  if (errorMessage != nullptr) {
    *errorMessage = nullptr;
    if (rc != ZORBEL_OK) {
      const char* message = zorbel3_errmsg(db);
      size_t bytes = std::strlen(message) + 1;
      *errorMessage = static_cast<char*>(zorbel3Malloc(bytes));
      if (*errorMessage == nullptr) {
        rc = ZORBEL_NOMEM;
        zorbel3Error(db, ZORBEL_NOMEM);
      } else {
        std::memcpy(*errorMessage, message, bytes);
      }
    }
  }
  return rc;
}
