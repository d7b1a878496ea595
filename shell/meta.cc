// Dot-commands: splitting a command line into arguments, choosing the command
// by its abbreviated name, and the commands that need nothing but the shell's
// own state: the settings of the output modes (.mode, .headers, .separator,
// .width, ...), the output redirections (.output, .once), .read, .print and
// .quit. The commands that act on the connection, the dump, the schema
// listings and the import live in their own files (shell/commands.h).
#include <cctype>
#include <cstdlib>
#include <cstring>

#include "shell/commands.h"

namespace {

// Also the length of the array in do_meta_command, so splitArguments may fill it but not pass it;
// text after the fiftieth argument is ignored.
constexpr int kMaxArgs = 50;

// Splits `line` (which begins with ".") into at most kMaxArgs arguments in
// place. Returns the number of arguments.
int splitArguments(char* line, char** args) {
  int count = 0;
  // Starts past the leading "."; the callers hand a line over only after seeing that dot, so
  // line[1] is at worst the terminator.
  int h = 1;
  while (line[h] != 0 && count < kMaxArgs) {
    while (std::isspace(static_cast<unsigned char>(line[h]))) h++;
    // White space at the end of the line must not produce an empty last argument.
    if (line[h] == 0) break;
    if (line[h] == '\'' || line[h] == '"') {
      const char quote = line[h];
      // The argument begins after the opening quote. Text right after the closing quote starts a
      // new argument, so 'a'b gives a and b.
      args[count++] = &line[++h];
      while (line[h] != 0 && line[h] != quote) {
        // Inside double quotes a backslash shields the next character, so "a\"b" is one argument.
        // In single quotes a backslash is ordinary text. The test for 0 keeps a backslash at the
        // end of the line from carrying h past the terminator.
        if (line[h] == '\\' && quote == '"' && line[h + 1] != 0) h++;
        h++;
      }
      // An unclosed quote takes the rest of the line; h then stays on the terminator and the outer
      // loop ends.
      if (line[h] == quote) line[h++] = 0;
      // Must follow the cut above, so that only this argument is rewritten and not the rest of the
      // line. Single-quoted text is left as typed.
      if (quote == '"') resolve_backslashes(args[count - 1]);
    } else {
      args[count++] = &line[h];
      while (line[h] != 0 && !std::isspace(static_cast<unsigned char>(line[h]))) h++;
      // Steps over the separator only when there is one; at the end of the line h must stay on the
      // terminator for the loop test to see it.
      if (line[h] != 0) line[h++] = 0;
      resolve_backslashes(args[count - 1]);
    }
  }
  return count;
}

// The order here carries no meaning: which command an abbreviation selects is decided by the order
// of kCommands.
enum class Command {
  kAuth,
  kBackup,
  kBail,
  kBinary,
  kBreakpoint,
  kChanges,
  kCheck,
  kClone,
  kDatabases,
  kDbinfo,
  kDump,
  kEcho,
  kEqp,
  kExit,
  kExplain,
  kFullschema,
  kHeaders,
  kHelp,
  kImport,
  kImposter,
  kIndices,
  kIndexes,
  kLimits,
  kLint,
  kLoad,
  kLog,
  kMode,
  kNullvalue,
  kOpen,
  kOutput,
  kOnce,
  kPrint,
  kPrompt,
  kQuit,
  kRead,
  kRestore,
  kSave,
  kScanstats,
  kSchema,
  kSeparator,
  kShell,
  kShow,
  kStats,
  kSystem,
  kTables,
  kTestcase,
  kTestctrl,
  kTimeout,
  kTimer,
  kTrace,
  kVersion,
  kVfsinfo,
  kVfslist,
  kVfsname,
  kWidth,
};

// One row of the dispatch table. A short form need not be unique, because findCommand takes the
// first row that fits.
struct CommandName {
  const char* name;
  int shortest;  // the shortest accepted abbreviation
  Command command;
};

// In dispatch order: an abbreviation goes to the first command it reaches.
constexpr CommandName kCommands[] = {
    {"auth", 1, Command::kAuth},
    {"backup", 3, Command::kBackup},
    {"save", 3, Command::kSave},
    {"bail", 3, Command::kBail},
    {"binary", 3, Command::kBinary},
    {"breakpoint", 3, Command::kBreakpoint},
    {"changes", 3, Command::kChanges},
    {"check", 3, Command::kCheck},
    {"clone", 1, Command::kClone},
    {"databases", 2, Command::kDatabases},
    {"dbinfo", 1, Command::kDbinfo},
    {"dump", 2, Command::kDump},
    {"echo", 1, Command::kEcho},
    {"eqp", 2, Command::kEqp},
    {"exit", 2, Command::kExit},
    {"explain", 3, Command::kExplain},
    {"fullschema", 1, Command::kFullschema},
    {"headers", 1, Command::kHeaders},
    {"help", 3, Command::kHelp},
    {"import", 1, Command::kImport},
    {"imposter", 5, Command::kImposter},
    {"indices", 2, Command::kIndices},
    {"indexes", 4, Command::kIndexes},
    {"limits", 5, Command::kLimits},
    {"lint", 3, Command::kLint},
    {"load", 1, Command::kLoad},
    {"log", 3, Command::kLog},
    {"mode", 1, Command::kMode},
    {"nullvalue", 1, Command::kNullvalue},
    {"open", 2, Command::kOpen},
    {"output", 1, Command::kOutput},
    {"once", 2, Command::kOnce},
    {"print", 3, Command::kPrint},
    {"prompt", 1, Command::kPrompt},
    {"quit", 1, Command::kQuit},
    {"read", 3, Command::kRead},
    {"restore", 3, Command::kRestore},
    {"scanstats", 1, Command::kScanstats},
    {"schema", 3, Command::kSchema},
    {"separator", 2, Command::kSeparator},
    {"shell", 2, Command::kShell},
    {"show", 3, Command::kShow},
    {"stats", 2, Command::kStats},
    {"system", 2, Command::kSystem},
    {"tables", 2, Command::kTables},
    {"testcase", 8, Command::kTestcase},
    {"testctrl", 8, Command::kTestctrl},
    {"timeout", 5, Command::kTimeout},
    {"timer", 5, Command::kTimer},
    {"trace", 1, Command::kTrace},
    {"version", 1, Command::kVersion},
    {"vfsinfo", 2, Command::kVfsinfo},
    {"vfslist", 4, Command::kVfslist},
    {"vfsname", 4, Command::kVfsname},
    {"width", 1, Command::kWidth},
};

// Finds the first entry of which the typed text is a prefix, case-sensitively and at least
// `shortest` characters long. So "sc" gives scanstats, because schema asks for three letters,
// while "sch" gives schema; "ex" gives exit and "exp" explain. Moving a row or changing its
// minimum can therefore change what an existing abbreviation runs.
const CommandName* findCommand(const char* typed, int argCount) {
  const size_t length = std::strlen(typed);
  for (const CommandName& entry : kCommands) {
    // Each minimum is at least 1, which also rejects an empty name, as typed with .""; strncmp
    // over zero characters would otherwise match the first row.
    if (length < static_cast<size_t>(entry.shortest) || length > std::strlen(entry.name)) continue;
    if (std::strncmp(typed, entry.name, length) != 0) continue;
    // Without an argument this entry is passed over, and since no other entry fits, the caller
    // reports an unknown command or invalid arguments.
    if (entry.command == Command::kTestctrl && argCount < 2) continue;
    return &entry;
  }
  return nullptr;
}

// Runs a command that takes exactly one boolean argument.
int setBoolean(int argCount, char** args, int* target, const char* usageText) {
  // args[0] is the command name itself, so one argument means a count of 2. On a wrong count the
  // target keeps its value.
  if (argCount != 2) {
    std::fprintf(stderr, "%s", usageText);
    return 1;
  }
  *target = booleanValue(args[1]);
  return 0;
}

void copyTruncated(char* target, size_t targetSize, const char* text) {
  // zorbel3_snprintf takes the size before the buffer, the reverse of the standard snprintf.
  zorbel3_snprintf(static_cast<int>(targetSize), target, "%s", text);
}

// Sets the table name of insert mode: as it is when it is a plain identifier,
// else as an SQL string literal.
void set_table_name(ShellContext* p, const char* name) {
  // The old name is freed before the new one is copied, so `name` must not point into
  // p->insertTable. The field has to hold malloc memory or null, since it is released with
  // std::free here and in main's finish.
  std::free(p->insertTable);
  p->insertTable = nullptr;
  // An empty name fails this test and so becomes the literal ''. The casts are needed because the
  // cctype functions are undefined for negative char values.
  bool plain = std::isalpha(static_cast<unsigned char>(name[0])) || name[0] == '_';
  size_t apostrophes = 0;
  for (const char* z = name; *z != 0; z++) {
    if (!std::isalnum(static_cast<unsigned char>(*z)) && *z != '_') plain = false;
    if (*z == '\'') apostrophes++;
  }
  size_t length = std::strlen(name);
  // The quoted form needs two enclosing quotes and the terminator, plus one more byte for each
  // apostrophe that is doubled. For it's that is 4 + 1 + 3 = 8 bytes, holding 'it''s' and its
  // terminator.
  size_t size = plain ? length + 1 : length + apostrophes + 3;
  char* copy = static_cast<char*>(std::malloc(size));
  if (copy == nullptr) {
    std::fprintf(stderr, "Error: out of memory\n");
    std::exit(1);
  }
  if (plain) {
    std::memcpy(copy, name, size);
  } else {
    size_t j = 0;
    copy[j++] = '\'';
    for (const char* z = name; *z != 0; z++) {
      copy[j++] = *z;
      if (*z == '\'') copy[j++] = '\'';
    }
    copy[j++] = '\'';
    copy[j] = 0;
  }
  p->insertTable = copy;
}

// ".mode NAME ?TABLE?": NAME is an abbreviation of a mode name, compared from
// its first letter; some modes also set the separators.
int setMode(int argCount, char** args, ShellContext* p) {
  // A missing name becomes "", whose first character matches no branch below, so it ends in the
  // error message.
  const char* mode = argCount >= 2 ? args[1] : "";
  const size_t length = std::strlen(mode);
  // True when the typed text is a prefix of the name, which is why "line" and "column" fit "lines"
  // and "columns". An empty text would fit every name; the checks of `first` prevent that.
  auto is = [&](const char* name) { return std::strncmp(mode, name, length) == 0; };
  auto setSeparators = [&](const char* column, const char* row) {
    // A null argument leaves that separator as it was.
    if (column != nullptr) copyTruncated(p->colSep, sizeof(p->colSep), column);
    if (row != nullptr) copyTruncated(p->rowSep, sizeof(p->rowSep), row);
  };
  int rc = 0;
  const char first = mode[0];
  // "l" and "li" fit both lines and list and are refused; "lin" and "lis" decide. Other shared
  // letters are settled by the order of the branches: "c" is column and "cs" csv, "t" is tcl and
  // "ta" tabs.
  if (first == 'l' && length > 2 && is("lines")) {
    p->outMode = kModeLine;
    setSeparators(nullptr, "\n");
  } else if (first == 'c' && is("columns")) {
    p->outMode = kModeColumn;
    setSeparators(nullptr, "\n");
  } else if (first == 'l' && length > 2 && is("list")) {
    p->outMode = kModeList;
    setSeparators("|", "\n");
  } else if (first == 'h' && is("html")) {
    p->outMode = kModeHtml;
  } else if (first == 't' && is("tcl")) {
    p->outMode = kModeTcl;
    setSeparators(" ", "\n");
  } else if (first == 'c' && is("csv")) {
    p->outMode = kModeCsv;
    setSeparators(",", "\r\n");
  } else if (first == 't' && is("tabs")) {
    // Tabs is not a mode of its own but list mode with a tab between columns, so .show reports it
    // as list mode.
    p->outMode = kModeList;
    setSeparators("\t", "\n");
  } else if (first == 'i' && is("insert")) {
    p->outMode = kModeInsert;
    set_table_name(p, argCount >= 3 ? args[2] : "table");
  } else if (first == 'q' && is("quote")) {
    p->outMode = kModeQuote;
  } else if (first == 'a' && is("ascii")) {
    p->outMode = kModeAscii;
    setSeparators("\x1F", "\x1E");
  } else {
    std::fprintf(stderr,
                 "Error: mode should be one of: ascii column csv html insert line list quote tabs "
                 "tcl\n");
    rc = 1;
  }
  // Keeps the two modes equal, as the option loop in main does. An unknown name also gets here,
  // with outMode unchanged.
  p->queryMode = p->outMode;
  return rc;
}

// ".output ?FILE?" and ".once FILE".
int redirectOutput(const CommandName& entry, int argCount, char** args, ShellContext* p) {
  // The default serves a bare .output; .once without a file is turned away below.
  const char* target = argCount >= 2 ? args[1] : "stdout";
  if (argCount > 2) {
    std::fprintf(stderr, "Usage: .%s FILE\n", args[0]);
    return 1;
  }
  if (entry.command == Command::kOnce) {
    if (argCount < 2) {
      std::fprintf(stderr, "Usage: .once FILE\n");
      return 1;
    }
    // Two turns, because do_meta_command takes one off as soon as this .once returns. The one left
    // covers the next command or statement.
    p->outputTurnsLeft = 2;
  } else {
    p->outputTurnsLeft = 0;
  }
  // Runs before the new target is opened, so after a failed open p->out is whatever output_reset
  // left there.
  output_reset(p);
  if (target[0] == '|') {
    // A pipe to a command the user typed: running it is what was asked.
    FILE* pipe = popen(target + 1, "w");
    // popen starts a shell to run the text, so a misspelled command does not show up here; null
    // means the pipe or process could not be created.
    if (pipe == nullptr) {
      std::fprintf(stderr, "Error: cannot open pipe \"%s\"\n", target + 1);
      return 1;
    }
    p->out = pipe;
  } else {
    FILE* stream = output_file_open(target);
    if (stream == nullptr) {
      // A null stream for "off" gets no message, but it still returns 1 and leaves outName alone.
      if (std::strcmp(target, "off") != 0) {
        std::fprintf(stderr, "Error: cannot write to \"%s\"\n", target);
      }
      return 1;
    }
    p->out = stream;
  }
  // Recorded only once the target is open, with any leading "|" kept; .show prints this text.
  copyTruncated(p->outName, sizeof(p->outName), target);
  return 0;
}

// ".show": the settings, one "name: value" line each.
int showSettings(int argCount, ShellContext* p) {
  if (argCount != 1) {
    std::fprintf(stderr, "Usage: .show\n");
    return 1;
  }
  FILE* out = p->out;
  auto onOff = [](int value) { return value != 0 ? "on" : "off"; };
  auto line = [&](const char* name, const char* value) {
    // Names are right-aligned in 12 columns and cut there; "colseparator" and "rowseparator" fill
    // the width exactly, so a longer name would lose its end.
    std::fprintf(out, "%12.12s: %s\n", name, value);
  };
  // For values that may contain line breaks or control characters, such as the "\r\n" row
  // separator of csv mode, which would spoil the one-line layout if printed raw.
  auto escapedLine = [&](const char* name, const char* value) {
    std::fprintf(out, "%12.12s: ", name);
    output_c_string(out, value);
    std::fputc('\n', out);
  };
  line("echo", onOff(p->echoInput));
  line("eqp", p->eqpMode == 0 ? "off" : p->eqpMode == 1 ? "on" : "full");
  line("explain", p->outMode == kModeExplain ? "on" : p->explainAuto ? "auto" : "off");
  line("headers", onOff(p->showHeaders));
  // modeDescr is indexed by the mode value, so its entries must stay in step with the kMode
  // constants.
  line("mode", modeDescr[p->outMode]);
  escapedLine("nullvalue", p->nullText);
  line("output", p->outName[0] != 0 ? p->outName : "stdout");
  escapedLine("colseparator", p->colSep);
  escapedLine("rowseparator", p->rowSep);
  line("stats", onOff(p->showStats));
  std::fprintf(out, "%12.12s: ", "width");
  // A width of 0 ends the list: after ".width 5 0 7" only 5 is printed. The bound is tested first
  // so that a full array is not read past its end.
  for (int i = 0; i < kMaxColumnWidths && p->colWidths[i] != 0; i++) {
    std::fprintf(out, "%d ", p->colWidths[i]);
  }
  std::fputc('\n', out);
  line("filename", p->dbFile != nullptr ? p->dbFile : "");
  return 0;
}

// Returns 0 on success, 1 on an error and 2 to ask the caller to stop; process_input leaves its
// loop on 2. The switch has no default, so a compiler can warn when a new Command value is not
// handled.
int runCommand(const CommandName& entry, int argCount, char** args, ShellContext* p) {
  switch (entry.command) {
    case Command::kBail:
      return setBoolean(argCount, args, &bail_on_error, "Usage: .bail on|off\n");
    case Command::kBinary: {
      // The argument is checked and converted, then dropped: the command is accepted but changes
      // no setting.
      int ignored = 0;
      return setBoolean(argCount, args, &ignored, "Usage: .binary on|off\n");
    }
    case Command::kBreakpoint: {
      static int breakpointCount = 0;
      breakpointCount++;
      return 0;
    }
    case Command::kChanges:
      return setBoolean(argCount, args, &p->showChanges, "Usage: .changes on|off\n");
    case Command::kEcho:
      return setBoolean(argCount, args, &p->echoInput, "Usage: .echo on|off\n");
    case Command::kEqp:
      if (argCount != 2) {
        std::fprintf(stderr, "Usage: .eqp on|off|full\n");
        return 1;
      }
      // 2 is the value that -eqpfull sets and that .show prints as "full".
      p->eqpMode = std::strcmp(args[1], "full") == 0 ? 2 : booleanValue(args[1]);
      return 0;
    case Command::kExit:
      if (argCount > 1) {
        int status = static_cast<int>(integerValue(args[1]));
        // A nonzero status ends the process on the spot, without passing through main's finish.
        // Status 0 returns 2 instead, just as .quit does.
        if (status != 0) std::exit(status);
      }
      return 2;
    case Command::kQuit:
      return 2;
    case Command::kExplain: {
      int value = 1;
      // 99 keeps "auto" apart from on and off; with no argument the command means on.
      if (argCount >= 2) value = std::strcmp(args[1], "auto") == 0 ? 99 : booleanValue(args[1]);
      // The mode is saved only on entering explain mode. A second ".explain on" would otherwise
      // save explain mode itself, and off could not bring back the earlier one.
      if (value == 1 && p->outMode != kModeExplain) {
        p->modeBeforeExplain = p->outMode;
        p->outMode = kModeExplain;
        p->explainAuto = 0;
      } else if (value == 0 || value == 99) {
        // The saved mode returns only if explain mode is still active, so a mode chosen with .mode
        // in the meantime is kept.
        if (p->outMode == kModeExplain) p->outMode = p->modeBeforeExplain;
        p->explainAuto = value == 99 ? 1 : 0;
      }
      return 0;
    }
    case Command::kMode:
      return setMode(argCount, args, p);
    case Command::kOutput:
    case Command::kOnce:
      return redirectOutput(entry, argCount, args, p);
    case Command::kShow:
      return showSettings(argCount, p);
    case Command::kStats:
      if (argCount == 2) {
        p->showStats = booleanValue(args[1]);
      } else if (argCount == 1) {
        display_stats(p->db, p);
      } else {
        std::fprintf(stderr, "Usage: .stats ?on|off?\n");
        return 1;
      }
      return 0;
    case Command::kHeaders:
      return setBoolean(argCount, args, &p->showHeaders, "Usage: .headers on|off\n");
    case Command::kNullvalue:
      if (argCount != 2) {
        std::fprintf(stderr, "Usage: .nullvalue STRING\n");
        return 1;
      }
      copyTruncated(p->nullText, sizeof(p->nullText), args[1]);
      return 0;
    case Command::kPrint:
      // Arguments are joined by single spaces, so wider gaps survive only inside quotes.
      for (int i = 1; i < argCount; i++) {
        if (i > 1) std::fputc(' ', p->out);
        std::fputs(args[i], p->out);
      }
      std::fputc('\n', p->out);
      return 0;
    case Command::kPrompt:
      if (argCount >= 2) copyTruncated(mainPrompt, sizeof(mainPrompt), args[1]);
      if (argCount >= 3) copyTruncated(continuePrompt, sizeof(continuePrompt), args[2]);
      return 0;
    case Command::kRead: {
      if (argCount != 2) {
        std::fprintf(stderr, "Usage: .read FILE\n");
        return 1;
      }
      FILE* in = std::fopen(args[1], "rb");
      if (in == nullptr) {
        std::fprintf(stderr, "Error: cannot open \"%s\"\n", args[1]);
        return 1;
      }
      // Re-enters the input loop with its own statement buffer and line count but the same
      // settings. It returns only 0 or 1, so a .quit in the file ends that file and not the loop
      // that ran .read.
      int rc = process_input(p, in);
      std::fclose(in);
      return rc;
    }
    case Command::kScanstats:
      if (argCount != 2) {
        std::fprintf(stderr, "Usage: .scanstats on|off\n");
        return 1;
      }
      p->showScanStats = booleanValue(args[1]);
      std::fprintf(stderr, "Warning: .scanstats not available in this build.\n");
      return 0;
    case Command::kSeparator:
      if (argCount < 2) {
        std::fprintf(stderr, "Usage: .separator COL ?ROW?\n");
        return 1;
      }
      copyTruncated(p->colSep, sizeof(p->colSep), args[1]);
      if (argCount >= 3) copyTruncated(p->rowSep, sizeof(p->rowSep), args[2]);
      if (argCount > 3) {
        std::fprintf(stderr, "Usage: .separator COL ?ROW?\n");
        return 1;
      }
      return 0;
    case Command::kTimer:
      return setBoolean(argCount, args, &enableTimer, "Usage: .timer on|off\n");
    case Command::kVersion:
      std::fprintf(p->out, "Zorbel %s %s\n", zorbel3_libversion(), zorbel3_sourceid());
      return 0;
    case Command::kWidth:
      // Argument i sets width i - 1, so the bound includes kMaxColumnWidths itself. Widths beyond
      // the arguments given keep their old values.
      for (int i = 1; i < argCount && i <= kMaxColumnWidths; i++) {
        p->colWidths[i - 1] = static_cast<int>(integerValue(args[i]));
      }
      return 0;
    case Command::kHelp:
      show_help(p->out);
      return 0;
    case Command::kAuth:
      return do_auth(p, argCount, args);
    case Command::kDatabases:
      return do_databases(p, argCount, args);
    case Command::kLimits:
      return do_limits(p, argCount, args);
    case Command::kLoad:
      return do_load(p, argCount, args);
    case Command::kLog:
      return do_log(p, argCount, args);
    case Command::kOpen:
      return do_open(p, argCount, args);
    case Command::kTimeout:
      return do_timeout(p, argCount, args);
    case Command::kTrace:
      return do_trace(p, argCount, args);
    case Command::kDump:
      return do_dump(p, argCount, args);
    case Command::kSchema:
      return do_schema(p, argCount, args);
    case Command::kFullschema:
      return do_fullschema(p, argCount, args);
    case Command::kTables:
      return do_tables(p, argCount, args, false);
    case Command::kIndices:
    case Command::kIndexes:
      // Both spellings share this call; the last argument is what sets them apart from .tables.
      return do_tables(p, argCount, args, true);
    case Command::kImport:
      return do_import(p, argCount, args);
    case Command::kBackup:
    case Command::kSave:
    case Command::kCheck:
    case Command::kClone:
    case Command::kDbinfo:
    case Command::kImposter:
    case Command::kLint:
    case Command::kRestore:
    case Command::kShell:
    case Command::kSystem:
    case Command::kTestcase:
    case Command::kTestctrl:
    case Command::kVfsinfo:
    case Command::kVfslist:
    case Command::kVfsname:
      // TODO: the utility commands (backup, restore, clone, dbinfo, lint,
      // imposter tables, test cases, system commands, VFS reports and test
      // control) are not built yet.
      std::fprintf(stderr, "Error: .%s is not available yet\n", entry.name);
      return 1;
  }
  // Each Command value returns above; this gives the function a result for a value outside the
  // enum.
  return 1;
}

}  // namespace

// Runs one dot-command and passes on runCommand's 0, 1 or 2. The line must be writable and begin
// with "."; it is cut up in place and args points into it, so its text is no longer whole
// afterwards.
int do_meta_command(char* line, ShellContext* p) {
  char* args[kMaxArgs];
  int argCount = splitArguments(line, args);
  // A lone "." does nothing, and by returning here it does not use up a turn of .once.
  if (argCount == 0) return 0;
  int rc;
  const CommandName* entry = findCommand(args[0], argCount);
  if (entry == nullptr) {
    std::fprintf(stderr,
                 "Error: unknown command or invalid arguments:  \"%s\". Enter \".help\" for "
                 "help\n",
                 args[0]);
    rc = 1;
  } else {
    rc = runCommand(*entry, argCount, args, p);
  }
  // Counts down the turns of .once; unknown and failed commands use one up too. After an SQL
  // statement, process_input does the reset itself and sets the count to 0.
  if (p->outputTurnsLeft) {
    p->outputTurnsLeft--;
    if (p->outputTurnsLeft == 0) output_reset(p);
  }
  return rc;
}
