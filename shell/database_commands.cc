// The dot-commands that act on the connection rather than on the shell's
// settings: .open, .databases, .limits, .load, .log, .timeout, .trace and
// .auth, with the authorizer and trace callbacks they install.
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include "shell/commands.h"

namespace {

// Names of the authorizer's action codes, from 1 (ZORBEL_CREATE_INDEX) to 33
// (ZORBEL_RECURSIVE).
constexpr const char* azAction[] = {
    "CREATE_INDEX",
    "CREATE_TABLE",
    "CREATE_TEMP_INDEX",
    "CREATE_TEMP_TABLE",
    "CREATE_TEMP_TRIGGER",
    "CREATE_TEMP_VIEW",
    "CREATE_TRIGGER",
    "CREATE_VIEW",
    "DELETE",
    "DROP_INDEX",
    "DROP_TABLE",
    "DROP_TEMP_INDEX",
    "DROP_TEMP_TABLE",
    "DROP_TEMP_TRIGGER",
    "DROP_TEMP_VIEW",
    "DROP_TRIGGER",
    "DROP_VIEW",
    "INSERT",
    "PRAGMA",
    "READ",
    "SELECT",
    "TRANSACTION",
    "UPDATE",
    "ATTACH",
    "DETACH",
    "ALTER_TABLE",
    "REINDEX",
    "ANALYZE",
    "CREATE_VTABLE",
    "DROP_VTABLE",
    "FUNCTION",
    "SAVEPOINT",
    "RECURSIVE",
};
static_assert(sizeof(azAction) / sizeof(azAction[0]) == ZORBEL_RECURSIVE);

// The run-time limits that .limits shows and sets, in the order it lists them.
struct LimitName {
  const char* name;
  int limit;
};
constexpr LimitName aLimit[] = {
    {"length", ZORBEL_LIMIT_LENGTH},
    {"sql_length", ZORBEL_LIMIT_SQL_LENGTH},
    {"column", ZORBEL_LIMIT_COLUMN},
    {"expr_depth", ZORBEL_LIMIT_EXPR_DEPTH},
    {"compound_select", ZORBEL_LIMIT_COMPOUND_SELECT},
    {"vdbe_op", ZORBEL_LIMIT_VDBE_OP},
    {"function_arg", ZORBEL_LIMIT_FUNCTION_ARG},
    {"attached", ZORBEL_LIMIT_ATTACHED},
    {"like_pattern_length", ZORBEL_LIMIT_LIKE_PATTERN_LENGTH},
    {"variable_number", ZORBEL_LIMIT_VARIABLE_NUMBER},
    {"trigger_depth", ZORBEL_LIMIT_TRIGGER_DEPTH},
    {"worker_threads", ZORBEL_LIMIT_WORKER_THREADS},
};
static_assert(sizeof(aLimit) / sizeof(aLimit[0]) == ZORBEL_LIMIT_WORKER_THREADS + 1);

// The authorizer of ".auth on": reports every request on the output and
// allows it.
int shellAuth(void* context, int action, const char* text1, const char* text2, const char* database,
              const char* trigger) {
  auto* p = static_cast<ShellContext*>(context);
  if (action >= 1 && action <= ZORBEL_RECURSIVE) {
    std::fprintf(p->out, "authorizer: %s", azAction[action - 1]);
  } else {
    // Not a code the engine sends today; shown by number rather than dropped.
    std::fprintf(p->out, "authorizer: %d", action);
  }
  for (const char* text : {text1, text2, database, trigger}) {
    std::fputc(' ', p->out);
    if (text != nullptr) {
      output_c_string(p->out, text);
    } else {
      std::fputs("NULL", p->out);
    }
  }
  std::fputc('\n', p->out);
  return ZORBEL_OK;
}

// The trace of ".trace FILE": each statement as it starts, with its own
// trailing semicolons replaced by exactly one.
int sql_trace_callback(unsigned int event, void* context, void* /*stmt*/, void* sqlText) {
  auto* stream = static_cast<FILE*>(context);
  if (stream == nullptr || event != ZORBEL_TRACE_STMT || sqlText == nullptr) return 0;
  const char* sql = static_cast<const char*>(sqlText);
  size_t length = std::strlen(sql);
  while (length > 0 && sql[length - 1] == ';') length--;
  std::fwrite(sql, 1, length, stream);
  std::fputs(";\n", stream);
  return 0;
}

int clampToInt(int64_t value) {
  if (value > INT_MAX) return INT_MAX;
  if (value < INT_MIN) return INT_MIN;
  return static_cast<int>(value);
}

void printLimit(zorbel3* db, const LimitName& entry) {
  std::printf("%20s %d\n", entry.name, zorbel3_limit(db, entry.limit, -1));
}

// Removes `name` and the journal, log and shared-memory files beside it, so
// that a fresh database is not handed the pages of the one it replaces.
void deleteDatabaseFiles(const char* name) {
  static_cast<void>(unlink(name));
  for (const char* suffix : {"-journal", "-wal", "-shm"}) {
    std::string companion = std::string(name) + suffix;
    static_cast<void>(unlink(companion.c_str()));
  }
}

}  // namespace

int do_auth(ShellContext* p, int argCount, char** args) {
  if (argCount != 2) {
    std::fprintf(stderr, "Usage: .auth ON|OFF\n");
    return 1;
  }
  open_db(p, 0);
  if (booleanValue(args[1])) {
    static_cast<void>(zorbel3_set_authorizer(p->db, shellAuth, p));
  } else {
    static_cast<void>(zorbel3_set_authorizer(p->db, nullptr, nullptr));
  }
  return 0;
}

int do_databases(ShellContext* p, int /*argCount*/, char** /*args*/) {
  open_db(p, 0);
  ShellContext listing = *p;
  listing.outMode = kModeList;
  listing.queryMode = kModeList;
  listing.showHeaders = 0;
  listing.rowsShown = 0;
  std::memcpy(listing.colSep, ": ", 3);
  char* error = nullptr;
  // TODO: pragma_database_list comes with the table-valued pragma functions
  // of the virtual-table layer; until that is built this reports "no such
  // table" through the error below.
  static_cast<void>(zorbel3_exec(p->db, "SELECT name, file FROM pragma_database_list", callback,
                                 &listing, &error));
  if (error != nullptr) {
    std::fprintf(stderr, "Error: %s\n", error);
    zorbel3_free(error);
    return 1;
  }
  return 0;
}

int do_limits(ShellContext* p, int argCount, char** args) {
  open_db(p, 0);
  if (argCount == 1) {
    for (const LimitName& entry : aLimit) printLimit(p->db, entry);
    return 0;
  }
  if (argCount > 3) {
    std::fprintf(stderr, "Usage: .limit NAME ?NEW-VALUE?\n");
    return 1;
  }
  const LimitName* found = nullptr;
  const int length = static_cast<int>(std::strlen(args[1]));
  for (const LimitName& entry : aLimit) {
    if (zorbel3_strnicmp(entry.name, args[1], length) != 0) continue;
    if (found != nullptr) {
      std::fprintf(stderr, "ambiguous limit: \"%s\"\n", args[1]);
      return 1;
    }
    found = &entry;
  }
  if (found == nullptr) {
    std::fprintf(stderr, "unknown limit: \"%s\"\nenter \".limits\" with no arguments for a list.\n",
                 args[1]);
    return 1;
  }
  if (argCount == 3) {
    static_cast<void>(zorbel3_limit(p->db, found->limit, clampToInt(integerValue(args[2]))));
  }
  printLimit(p->db, *found);
  return 0;
}

int do_load(ShellContext* p, int argCount, char** args) {
  if (argCount < 2) {
    std::fprintf(stderr, "Usage: .load FILE ?ENTRYPOINT?\n");
    return 1;
  }
  const char* entryPoint = argCount >= 3 ? args[2] : nullptr;
  open_db(p, 0);
  char* error = nullptr;
  if (zorbel3_load_extension(p->db, args[1], entryPoint, &error) != ZORBEL_OK) {
    std::fprintf(stderr, "Error: %s\n", error != nullptr ? error : zorbel3_errmsg(p->db));
    zorbel3_free(error);
    return 1;
  }
  return 0;
}

int do_log(ShellContext* p, int argCount, char** args) {
  if (argCount != 2) {
    std::fprintf(stderr, "Usage: .log FILENAME\n");
    return 1;
  }
  output_file_close(p->logFile);
  p->logFile = output_file_open(args[1]);
  // output_file_open has said why a file could not be opened; "off" is no failure.
  return p->logFile == nullptr && std::strcmp(args[1], "off") != 0 ? 1 : 0;
}

int do_open(ShellContext* p, int argCount, char** args) {
  // The options are checked before anything is closed, so that a mistyped
  // command leaves the database that is open as it is.
  bool deleteFirst = false;
  int nameIndex = 1;
  for (; nameIndex < argCount && args[nameIndex][0] == '-'; nameIndex++) {
    if (optionMatch(args[nameIndex], "new")) {
      deleteFirst = true;
    } else {
      std::fprintf(stderr, "unknown option: %s\n", args[nameIndex]);
      return 1;
    }
  }

  if (p->db != nullptr) static_cast<void>(zorbel3_close(p->db));
  p->db = nullptr;
  globalDb = nullptr;
  if (p->dbFile == p->ownedDbFile) p->dbFile = nullptr;
  zorbel3_free(p->ownedDbFile);
  p->ownedDbFile = nullptr;

  int rc = 0;
  if (nameIndex < argCount) {
    char* name = zorbel3_mprintf("%s", args[nameIndex]);
    if (name == nullptr) {
      std::fprintf(stderr, "Error: out of memory\n");
      return 1;
    }
    if (deleteFirst) deleteDatabaseFiles(name);
    p->dbFile = name;
    open_db(p, 1);
    if (p->db != nullptr && zorbel3_errcode(p->db) == ZORBEL_OK) {
      p->ownedDbFile = name;
    } else {
      // A handle whose open failed is of no use: the temporary database
      // below takes its place.
      if (p->db != nullptr) static_cast<void>(zorbel3_close(p->db));
      p->db = nullptr;
      globalDb = nullptr;
      std::fprintf(stderr, "Error: cannot open '%s'\n", name);
      zorbel3_free(name);
      p->dbFile = nullptr;
      rc = 1;
    }
  }
  if (p->db == nullptr) {
    p->dbFile = nullptr;
    open_db(p, 0);
  }
  return rc;
}

int do_timeout(ShellContext* p, int argCount, char** args) {
  open_db(p, 0);
  int64_t milliseconds = argCount >= 2 ? integerValue(args[1]) : 0;
  static_cast<void>(zorbel3_busy_timeout(p->db, clampToInt(milliseconds)));
  return 0;
}

int do_trace(ShellContext* p, int argCount, char** args) {
  open_db(p, 0);
  if (argCount != 2) {
    std::fprintf(stderr, "Usage: .trace FILE|off\n");
    return 1;
  }
  output_file_close(p->traceFile);
  p->traceFile = output_file_open(args[1]);
  if (p->traceFile == nullptr) {
    static_cast<void>(zorbel3_trace_v2(p->db, 0, nullptr, nullptr));
    return std::strcmp(args[1], "off") != 0 ? 1 : 0;
  }
  static_cast<void>(zorbel3_trace_v2(p->db, ZORBEL_TRACE_STMT, sql_trace_callback, p->traceFile));
  return 0;
}
