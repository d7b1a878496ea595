// The shell's entry point: the two passes over the command line, the start-up
// file, the banner, and the choice between command-line SQL and the input loop.
//
// Options are read twice. The first pass handles what must reach the engine
// before it starts (memory configuration, the default VFS) and finds the
// database file and the start-up file; the second, after the start-up file has
// run, applies the display options, so the command line overrides .zorbelrc.
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "shell/shell.h"

namespace {

const char zOptions[] =
    "   -ascii               set output mode to 'ascii'\n"
    "   -bail                stop after hitting an error\n"
    "   -batch               force batch I/O\n"
    "   -column              set output mode to 'column'\n"
    "   -cmd COMMAND         run \"COMMAND\" before reading stdin\n"
    "   -csv                 set output mode to 'csv'\n"
    "   -echo                print commands before execution\n"
    "   -init FILENAME       read/process named file\n"
    "   -[no]header          turn headers on or off\n"
    "   -help                show this message\n"
    "   -html                set output mode to HTML\n"
    "   -interactive         force interactive I/O\n"
    "   -line                set output mode to 'line'\n"
    "   -list                set output mode to 'list'\n"
    "   -lookaside SIZE N    use N entries of SZ bytes for lookaside memory\n"
    "   -mmap N              default mmap size set to N\n"
    "   -newline SEP         set output row separator. Default: '\\n'\n"
    "   -nullvalue TEXT      set text string for NULL values. Default ''\n"
    "   -pagecache SIZE N    use N slots of SZ bytes each for page cache memory\n"
    "   -scratch SIZE N      use N slots of SZ bytes each for scratch memory\n"
    "   -separator SEP       set output column separator. Default: '|'\n"
    "   -stats               print memory stats before each finalize\n"
    "   -version             show Zorbel version\n"
    "   -vfs NAME            use NAME as the default VFS\n";

[[noreturn]] void usage() {
  std::fprintf(stderr,
               "Usage: %s [OPTIONS] FILENAME [SQL]\n"
               "FILENAME is the name of an Zorbel database. A new database is created\n"
               "if the file does not previously exist.\n",
               Argv0);
  std::fprintf(stderr, "OPTIONS include:\n%s", zOptions);
  std::exit(1);
}

// Everything main allocates, released on every way out of it.
struct MainResources {
  char** sqlArgs = nullptr;
  int sqlArgCount = 0;
  void* scratchBuffer = nullptr;
  void* pageCacheBuffer = nullptr;
};

int finish(ShellContext* p, MainResources* resources, int status) {
  std::free(p->insertTable);
  p->insertTable = nullptr;
  if (p->db != nullptr) {
    // The process is ending; a failure to close leaves nothing to act on.
    static_cast<void>(zorbel3_close(p->db));
    p->db = nullptr;
    globalDb = nullptr;
  }
  zorbel3_free(p->ownedDbFile);
  p->ownedDbFile = nullptr;
  free_home_dir();
  std::free(resources->sqlArgs);
  resources->sqlArgs = nullptr;
  // The scratch and page-cache buffers stay configured in the engine until the
  // process ends, so they are not freed here.
  return status;
}

// Clamps an option value read with integerValue into [low, high] as an int.
int clampedValue(const char* text, int64_t low, int64_t high) {
  int64_t value = integerValue(text);
  if (value < low) value = low;
  if (value > high) value = high;
  return static_cast<int>(value);
}

// First pass: options that configure the engine before it starts, the database
// file name, the start-up file and the SQL arguments.
void firstPass(int argc, char** argv, ShellContext* p, MainResources* resources,
               const char** initFile) {
  for (int i = 1; i < argc; i++) {
    char* z = argv[i];
    if (z[0] != '-') {
      if (p->dbFile == nullptr) {
        p->dbFile = z;
        continue;
      }
      char** grown = static_cast<char**>(
          std::realloc(resources->sqlArgs, sizeof(char*) * (resources->sqlArgCount + 1)));
      if (grown == nullptr) {
        std::fprintf(stderr, "out of memory\n");
        std::exit(1);
      }
      resources->sqlArgs = grown;
      resources->sqlArgs[resources->sqlArgCount++] = z;
      continue;
    }
    if (z[1] == '-') z++;
    if (std::strcmp(z, "-separator") == 0 || std::strcmp(z, "-nullvalue") == 0 ||
        std::strcmp(z, "-newline") == 0 || std::strcmp(z, "-cmd") == 0) {
      cmdline_option_value(argc, argv, ++i);
    } else if (std::strcmp(z, "-init") == 0) {
      *initFile = cmdline_option_value(argc, argv, ++i);
    } else if (std::strcmp(z, "-batch") == 0) {
      // Settled here already so that the start-up file runs in batch mode.
      stdin_is_interactive = 0;
    } else if (std::strcmp(z, "-heap") == 0) {
      cmdline_option_value(argc, argv, ++i);
    } else if (std::strcmp(z, "-scratch") == 0) {
      int size = clampedValue(cmdline_option_value(argc, argv, ++i), 2500, 400000);
      int count = clampedValue(cmdline_option_value(argc, argv, ++i), 1, 10);
      resources->scratchBuffer = std::malloc(static_cast<size_t>(size) * count + 1);
      static_cast<void>(
          zorbel3_config(ZORBEL_CONFIG_SCRATCH, resources->scratchBuffer, size, count));
      p->memConfigFlags |= kMemConfigScratch;
    } else if (std::strcmp(z, "-pagecache") == 0) {
      int size = clampedValue(cmdline_option_value(argc, argv, ++i), 0, 70000);
      int count = clampedValue(cmdline_option_value(argc, argv, ++i), INT32_MIN, INT32_MAX);
      if (size >= 1 && count >= 1) {
        resources->pageCacheBuffer = std::malloc(static_cast<size_t>(size) * count);
      }
      static_cast<void>(
          zorbel3_config(ZORBEL_CONFIG_PAGECACHE, resources->pageCacheBuffer, size, count));
      p->memConfigFlags |= kMemConfigPageCache;
    } else if (std::strcmp(z, "-lookaside") == 0) {
      int size = clampedValue(cmdline_option_value(argc, argv, ++i), 0, INT32_MAX);
      int count = clampedValue(cmdline_option_value(argc, argv, ++i), 0, INT32_MAX);
      static_cast<void>(zorbel3_config(ZORBEL_CONFIG_LOOKASIDE, size, count));
      if (static_cast<int64_t>(size) * count == 0) p->memConfigFlags &= ~kMemConfigLookaside;
    } else if (std::strcmp(z, "-mmap") == 0) {
      zorbel3_int64 size = integerValue(cmdline_option_value(argc, argv, ++i));
      static_cast<void>(zorbel3_config(ZORBEL_CONFIG_MMAP_SIZE, size, size));
    } else if (std::strcmp(z, "-vfs") == 0) {
      const char* name = cmdline_option_value(argc, argv, ++i);
      zorbel3_vfs* vfs = zorbel3_vfs_find(name);
      if (vfs == nullptr) {
        std::fprintf(stderr, "no such VFS: \"%s\"\n", name);
        std::exit(1);
      }
      static_cast<void>(zorbel3_vfs_register(vfs, 1));
    }
  }
}

// Runs a -cmd COMMAND. Returns -1 to go on, or the status the program ends with.
int runCommandOption(ShellContext* p, char* command) {
  if (command[0] == '.') {
    int rc = do_meta_command(command, p);
    if (rc != 0 && bail_on_error) return rc == 2 ? 0 : rc;
    return -1;
  }
  open_db(p, 0);
  char* errorText = nullptr;
  int rc = shell_exec(p->db, command, p, &errorText);
  if (errorText != nullptr) {
    std::fprintf(stderr, "Error: %s\n", errorText);
    zorbel3_free(errorText);
    if (bail_on_error) return rc != 0 ? rc : 1;
  } else if (rc != 0) {
    std::fprintf(stderr, "Error: unable to process SQL \"%s\"\n", command);
    if (bail_on_error) return rc;
  }
  return -1;
}

// Second pass: display options and -cmd. Returns -1 to go on, or the status the
// program ends with.
int secondPass(int argc, char** argv, ShellContext* p) {
  for (int i = 1; i < argc; i++) {
    char* z = argv[i];
    if (z[0] != '-') continue;
    if (z[1] == '-') z++;
    if (std::strcmp(z, "-init") == 0) {
      i++;
    } else if (std::strcmp(z, "-html") == 0) {
      p->outMode = kModeHtml;
    } else if (std::strcmp(z, "-list") == 0) {
      p->outMode = kModeList;
    } else if (std::strcmp(z, "-line") == 0) {
      p->outMode = kModeLine;
    } else if (std::strcmp(z, "-column") == 0) {
      p->outMode = kModeColumn;
    } else if (std::strcmp(z, "-csv") == 0) {
      p->outMode = kModeCsv;
      std::memcpy(p->colSep, ",", 2);
    } else if (std::strcmp(z, "-ascii") == 0) {
      p->outMode = kModeAscii;
      zorbel3_snprintf(sizeof(p->colSep), p->colSep, "%s", "\x1F");
      zorbel3_snprintf(sizeof(p->rowSep), p->rowSep, "%s", "\x1E");
    } else if (std::strcmp(z, "-separator") == 0) {
      zorbel3_snprintf(sizeof(p->colSep), p->colSep, "%s", cmdline_option_value(argc, argv, ++i));
    } else if (std::strcmp(z, "-newline") == 0) {
      zorbel3_snprintf(sizeof(p->rowSep), p->rowSep, "%s", cmdline_option_value(argc, argv, ++i));
    } else if (std::strcmp(z, "-nullvalue") == 0) {
      zorbel3_snprintf(sizeof(p->nullText), p->nullText, "%s",
                       cmdline_option_value(argc, argv, ++i));
    } else if (std::strcmp(z, "-header") == 0) {
      p->showHeaders = 1;
    } else if (std::strcmp(z, "-noheader") == 0) {
      p->showHeaders = 0;
    } else if (std::strcmp(z, "-echo") == 0) {
      p->echoInput = 1;
    } else if (std::strcmp(z, "-eqp") == 0) {
      p->eqpMode = 1;
    } else if (std::strcmp(z, "-eqpfull") == 0) {
      p->eqpMode = 2;
    } else if (std::strcmp(z, "-stats") == 0) {
      p->showStats = 1;
    } else if (std::strcmp(z, "-scanstats") == 0) {
      p->showScanStats = 1;
    } else if (std::strcmp(z, "-backslash") == 0) {
      p->expandEscapes = 1;
    } else if (std::strcmp(z, "-bail") == 0) {
      bail_on_error = 1;
    } else if (std::strcmp(z, "-version") == 0) {
      std::printf("%s %s\n", zorbel3_libversion(), zorbel3_sourceid());
      return 0;
    } else if (std::strcmp(z, "-interactive") == 0) {
      stdin_is_interactive = 1;
    } else if (std::strcmp(z, "-batch") == 0) {
      stdin_is_interactive = 0;
    } else if (std::strcmp(z, "-heap") == 0 || std::strcmp(z, "-mmap") == 0 ||
               std::strcmp(z, "-vfs") == 0) {
      i++;
    } else if (std::strcmp(z, "-scratch") == 0 || std::strcmp(z, "-pagecache") == 0 ||
               std::strcmp(z, "-lookaside") == 0) {
      i += 2;
    } else if (std::strcmp(z, "-help") == 0) {
      usage();
    } else if (std::strcmp(z, "-cmd") == 0) {
      if (i == argc - 1) break;
      int status = runCommandOption(p, cmdline_option_value(argc, argv, ++i));
      if (status >= 0) return status;
    } else {
      std::fprintf(stderr, "%s: Error: unknown option: %s\n", Argv0, z);
      std::fprintf(stderr, "Use -help for a list of options.\n");
      return 1;
    }
    p->queryMode = p->outMode;
  }
  return -1;
}

// Reads the -init file, or else ~/.zorbelrc. Its result is ignored.
void processStartupFile(ShellContext* p, const char* initFile) {
  char* formattedName = nullptr;
  if (initFile == nullptr) {
    const char* home = find_home_dir();
    if (home == nullptr) {
      std::fprintf(stderr, "-- warning: cannot find home directory; cannot read ~/.zorbelrc\n");
      return;
    }
    formattedName = zorbel3_mprintf("%s/.zorbelrc", home);
    if (formattedName == nullptr) {
      std::fprintf(stderr, "Error: out of memory\n");
      std::exit(1);
    }
    initFile = formattedName;
  }
  FILE* in = std::fopen(initFile, "rb");
  if (in != nullptr) {
    if (stdin_is_interactive) std::fprintf(stderr, "-- Loading resources from %s\n", initFile);
    static_cast<void>(process_input(p, in));
    std::fclose(in);
  }
  zorbel3_free(formattedName);
}

// Runs the SQL arguments in order. Returns the program's status.
int runSqlArguments(ShellContext* p, MainResources* resources) {
  for (int i = 0; i < resources->sqlArgCount; i++) {
    char* z = resources->sqlArgs[i];
    if (z[0] == '.') {
      int rc = do_meta_command(z, p);
      if (rc != 0) return rc == 2 ? 0 : rc;
      continue;
    }
    open_db(p, 0);
    char* errorText = nullptr;
    int rc = shell_exec(p->db, z, p, &errorText);
    if (errorText != nullptr) {
      std::fprintf(stderr, "Error: %s\n", errorText);
      zorbel3_free(errorText);
      return rc != 0 ? rc : 1;
    }
    if (rc != 0) {
      std::fprintf(stderr, "Error: unable to process SQL: %s\n", z);
      return rc;
    }
  }
  return 0;
}

void printBanner(bool warnTransientDb) {
  std::printf(
      "Zorbel version %s %.19s\n"
      "Enter \".help\" for usage hints.\n",
      zorbel3_libversion(), zorbel3_sourceid());
  if (warnTransientDb) {
    std::printf("Connected to a ");
    std::printf("\033[1m%s\033[0m", "transient in-memory database");
    std::printf(".\nUse \".open FILENAME\" to reopen on a persistent database.\n");
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stderr, nullptr, _IONBF, 0);
  stdin_is_interactive = isatty(0);

  if (std::strncmp(zorbel3_sourceid(), ZORBEL_SOURCE_ID, 60) != 0) {
    std::fprintf(stderr, "Zorbel header and source version mismatch\n%s\n%s\n", zorbel3_sourceid(),
                 ZORBEL_SOURCE_ID);
    return 1;
  }

  static ShellContext data;
  ShellContext* p = &data;
  shell_context_init(p);
  // Static, so that the buffers handed to the engine stay reachable to the end.
  static MainResources resources;

  // The engine is configured before anything else touches it.
  static_cast<void>(zorbel3_config(ZORBEL_CONFIG_URI, 1));
  static_cast<void>(zorbel3_config(ZORBEL_CONFIG_LOG, shellLog, static_cast<void*>(p)));
  static_cast<void>(zorbel3_config(ZORBEL_CONFIG_MULTITHREAD));

  zorbel3_snprintf(sizeof(mainPrompt), mainPrompt, "zorbel> ");
  zorbel3_snprintf(sizeof(continuePrompt), continuePrompt, "   ...> ");

  Argv0 = argv[0];
  std::signal(SIGINT, interrupt_handler);

  const char* initFile = nullptr;
  firstPass(argc, argv, p, &resources, &initFile);
  bool warnTransientDb = false;
  if (p->dbFile == nullptr) {
    p->dbFile = ":memory:";
    warnTransientDb = argc == 1;
  }
  p->out = stdout;

  // A file that does not exist yet is opened (and so created) only when a
  // statement needs it, so a mistyped name leaves nothing behind.
  if (access(p->dbFile, F_OK) == 0) open_db(p, 0);

  processStartupFile(p, initFile);

  int status = secondPass(argc, argv, p);
  if (status >= 0) return finish(p, &resources, status);

  if (resources.sqlArgCount > 0) {
    status = runSqlArguments(p, &resources);
  } else if (stdin_is_interactive) {
    printBanner(warnTransientDb);
    status = process_input(p, nullptr);
  } else {
    status = process_input(p, stdin);
  }
  return finish(p, &resources, status);
}
