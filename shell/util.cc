// Shell state set-up, globals, argument parsers, opening the database, the home
// directory, the clock, the interrupt handler and the engine log callback.
#include <pwd.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <cstring>

#include "shell/shell.h"

// Holds the shell's process-wide state and the helpers that the commands and the input loop lean
// on. A context is first reset to defaults, then open_db fills in its connection on demand and
// publishes the same handle in globalDb, through which the signal handler can stop a running
// query. The parsers turn argument text into numbers, flags and unescaped strings, and
// booleanValue builds on integerValue. The home directory and the clock's VFS are looked up once
// and kept for later calls.
int stdin_is_interactive = 1;
int bail_on_error = 0;
volatile std::sig_atomic_t seenInterrupt = 0;
// The pointer itself is volatile, not the connection, because the signal handler reads it
// asynchronously.
zorbel3* volatile globalDb = nullptr;
const char* Argv0 = "zorbel3";
char mainPrompt[20];
char continuePrompt[20];
int enableTimer = 0;

// The order must follow ShellMode, whose values index this array.
const char* const modeDescr[12] = {
    "line",  "column", "list", "semi",    "html",  "insert",
    "quote", "tcl",    "csv",  "explain", "ascii", "prettyprint",
};

void shell_context_init(ShellContext* p) {
  // This overwrites pointers without freeing them, so it must run before the context owns
  // anything.
  std::memset(p, 0, sizeof(*p));
  p->outMode = kModeList;
  p->queryMode = kModeList;
  p->modeBeforeExplain = kModeList;
  // Two bytes are copied: the separator and its terminator.
  std::memcpy(p->colSep, "|", 2);
  std::memcpy(p->rowSep, "\n", 2);
  p->explainAuto = 1;
  p->memConfigFlags = kMemConfigLookaside;
  p->out = stdout;
}

namespace {

// The -1 for anything else, the terminator included, is what stops the digit loops at the end of
// the text.
int hexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

char* cachedHomeDir = nullptr;

}  // namespace

int64_t integerValue(const char* z) {
  static const struct {
    const char* suffix;
    int64_t multiplier;
  } aMult[] = {
      {"KiB", 1024}, {"MiB", 1024 * 1024}, {"GiB", 1024 * 1024 * 1024},
      {"KB", 1000},  {"MB", 1000000},      {"GB", 1000000000},
      {"K", 1000},   {"M", 1000000},       {"G", 1000000000},
  };
  // Accumulated without overflow checks; unsigned arithmetic makes the
  // wrap-around defined.
  uint64_t value = 0;
  bool negative = false;
  if (z[0] == '-') {
    negative = true;
    z++;
  } else if (z[0] == '+') {
    z++;
  }
  if (z[0] == '0' && z[1] == 'x') {
    z += 2;
    for (int digit; (digit = hexDigitValue(z[0])) >= 0; z++) value = (value << 4) + digit;
  } else {
    for (; std::isdigit(static_cast<unsigned char>(z[0])); z++) value = value * 10 + (z[0] - '0');
  }
  for (const auto& entry : aMult) {
    // The whole remaining text must equal the suffix, ignoring case, so table order does not
    // matter: "2KiB" gives 2048 and "2k" gives 2000. With an unknown suffix the plain number
    // stands.
    if (zorbel3_stricmp(entry.suffix, z) == 0) {
      value *= static_cast<uint64_t>(entry.multiplier);
      break;
    }
  }
  // Two's complement negation in unsigned arithmetic, after scaling: "-2K" becomes 2000, then
  // -2000.
  if (negative) value = ~value + 1;
  return static_cast<int64_t>(value);
}

int booleanValue(const char* z) {
  int i;
  if (z[0] == '0' && z[1] == 'x') {
    for (i = 2; hexDigitValue(z[i]) >= 0; i++) {
    }
  } else {
    for (i = 0; z[i] >= '0' && z[i] <= '9'; i++) {
    }
  }
  if (i > 0 && z[i] == 0) {
    // Callers compare with 0 or use small values (".eqp 2"); a large value must
    // not turn false by truncation.
    int64_t value = integerValue(z);
    if (value == 0) return 0;
    // 4294967296 has 32 zero low bits, so a plain cast would give 0; it returns 1 instead, while 2
    // stays 2.
    return (value > 0 && value <= INT32_MAX) ? static_cast<int>(value) : 1;
  }
  if (zorbel3_stricmp(z, "on") == 0 || zorbel3_stricmp(z, "yes") == 0) return 1;
  if (zorbel3_stricmp(z, "off") == 0 || zorbel3_stricmp(z, "no") == 0) return 0;
  std::fprintf(stderr, "ERROR: Not a boolean value: \"%s\". Assuming \"no\".\n", z);
  return 0;
}

int optionMatch(const char* text, const char* option) {
  if (text[0] != '-') return 0;
  text++;
  if (text[0] == '-') text++;
  return std::strcmp(text, option) == 0;
}

// Reading at i and writing at j works in place because an escape never grows, so j cannot pass i.
// A lone backslash at the end is kept.
void resolve_backslashes(char* z) {
  while (*z != 0 && *z != '\\') z++;
  int i = 0;
  int j = 0;
  for (char c; (c = z[i]) != 0; i++, j++) {
    if (c == '\\' && z[i + 1] != 0) {
      c = z[++i];
      switch (c) {
        case 'a':
          c = '\a';
          break;
        case 'b':
          c = '\b';
          break;
        case 't':
          c = '\t';
          break;
        case 'n':
          c = '\n';
          break;
        case 'v':
          c = '\v';
          break;
        case 'f':
          c = '\f';
          break;
        case 'r':
          c = '\r';
          break;
        default:
          if (c >= '0' && c <= '7') {
            unsigned value = c - '0';
            // Takes up to three octal digits: \101 gives 65, the letter A. \477 is 319, which the
            // mask below cuts to 63.
            for (int digits = 1; digits < 3 && z[i + 1] >= '0' && z[i + 1] <= '7'; digits++) {
              value = (value << 3) + (z[++i] - '0');
            }
            c = static_cast<char>(value & 0xFF);
          }
          // Any other character, quotes and the backslash included, stands for itself.
          break;
      }
    }
    z[j] = c;
  }
  // If nothing shrank, the old terminator is already in the right place.
  if (j < i) z[j] = 0;
}

char* cmdline_option_value(int argc, char** argv, int index) {
  if (index >= argc) {
    std::fprintf(stderr, "%s: Error: missing argument to %s\n", argv[0], argv[argc - 1]);
    std::exit(1);
  }
  return argv[index];
}

const char* find_home_dir() {
  if (cachedHomeDir != nullptr) return cachedHomeDir;
  const char* home = nullptr;
  if (struct passwd* entry = getpwuid(getuid()); entry != nullptr) home = entry->pw_dir;
  if (home == nullptr) home = std::getenv("HOME");
  if (home == nullptr) return nullptr;
  // The copy is needed because getpwuid's record may be overwritten by a later call. Callers must
  // not free the result.
  cachedHomeDir = strdup(home);
  return cachedHomeDir;
}

void free_home_dir() {
  std::free(cachedHomeDir);
  // Without this reset, the next find_home_dir would return freed memory.
  cachedHomeDir = nullptr;
}

int64_t timeOfDay() {
  static zorbel3_vfs* clockVfs = nullptr;
  if (clockVfs == nullptr) clockVfs = zorbel3_vfs_find(nullptr);
  if (clockVfs == nullptr) return 0;
  if (clockVfs->iVersion >= 2 && clockVfs->xCurrentTimeInt64 != nullptr) {
    zorbel3_int64 now = 0;
    static_cast<void>(clockVfs->xCurrentTimeInt64(clockVfs, &now));
    return now;
  }
  double julianDay = 0;
  static_cast<void>(clockVfs->xCurrentTime(clockVfs, &julianDay));
  // A day has 86400000 milliseconds. The count starts at Julian day zero, not at the Unix epoch.
  return static_cast<int64_t>(julianDay * 86400000.0);
}

void interrupt_handler(int /*signalNumber*/) {
  seenInterrupt = seenInterrupt + 1;
  // When the count reaches three the process ends at once, without flushing streams or running
  // exit handlers; lower counts only ask the engine to stop.
  if (seenInterrupt > 2) std::_Exit(1);
  if (globalDb != nullptr) zorbel3_interrupt(globalDb);
}

void shellLog(void* context, int code, const char* message) {
  auto* p = static_cast<ShellContext*>(context);
  if (p->logFile == nullptr) return;
  std::fprintf(p->logFile, "(%d) %s\n", code, message);
  // Flushing after each message keeps it in the log even if the process then dies.
  std::fflush(p->logFile);
}

const char* zShellStatic = nullptr;

namespace {

// shellstatic(): the pattern of the running schema command as text, or NULL
// when no such command runs.
void shellstaticFunc(zorbel3_context* context, int /*argc*/, zorbel3_value** /*argv*/) {
  // Schema commands must set the pattern before running their SQL.
  if (zShellStatic == nullptr) {
    zorbel3_result_null(context);
  } else {
    zorbel3_result_text(context, zShellStatic, -1, ZORBEL_STATIC);
  }
}

}  // namespace

void open_db(ShellContext* p, int keepAlive) {
  if (p->db != nullptr) return;
  static_cast<void>(zorbel3_initialize());
  static_cast<void>(zorbel3_open(p->dbFile, &p->db));
  globalDb = p->db;
  if (p->db != nullptr && zorbel3_errcode(p->db) == ZORBEL_OK) {
    static_cast<void>(zorbel3_create_function(p->db, "shellstatic", 0, ZORBEL_UTF8, nullptr,
                                              shellstaticFunc, nullptr, nullptr));
  }
  // The error code is read again, so a failed shellstatic registration is also reported as a
  // failure to open.
  if (p->db == nullptr || zorbel3_errcode(p->db) != ZORBEL_OK) {
    std::fprintf(stderr, "Error: unable to open database \"%s\": %s\n", p->dbFile,
                 zorbel3_errmsg(p->db));
    if (keepAlive) return;
    std::exit(1);
  }
  static_cast<void>(zorbel3_enable_load_extension(p->db, 1));
  // TODO: register readfile, writefile and samefilecontent once the shell's
  // utility functions exist.
}
