// The zorbel3 shell: its state record, process-wide globals and the functions
// shared by the shell's source files.
//
// The shell is single-threaded. The only asynchronous path is the SIGINT
// handler, which touches nothing but `seenInterrupt` and `globalDb`.
#pragma once

#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string_view>

#include "zorbel3/zorbel3.h"

// Output modes, indexes of modeDescr.
enum ShellMode : int {
  kModeLine = 0,
  kModeColumn = 1,
  kModeList = 2,
  kModeSemi = 3,
  kModeHtml = 4,
  kModeInsert = 5,
  kModeQuote = 6,
  kModeTcl = 7,
  kModeCsv = 8,
  kModeExplain = 9,
  kModeAscii = 10,
  kModePretty = 11,
};
extern const char* const modeDescr[12];

// Bits of ShellContext::memConfigFlags.
inline constexpr unsigned kMemConfigScratch = 1;
inline constexpr unsigned kMemConfigPageCache = 2;
inline constexpr unsigned kMemConfigLookaside = 4;

inline constexpr int kMaxColumnWidths = 100;

class RowSource;  // shell/row_source.h

// The shell's state: one record for the whole run, created in main and passed to
// every shell function.
struct ShellContext {
  zorbel3* db;                        // open connection, or null until the database is opened
  int echoInput;                      // print each input line or statement before running it
  int explainAuto;                    // show EXPLAIN statements in the explain layout
  int eqpMode;                        // automatic EXPLAIN QUERY PLAN: 0 off, 1 on, 2 full
  int showStats;                      // print statistics after each statement
  int showScanStats;                  // scan-status metrics
  int showChanges;                    // print change counts after each successful statement
  int expandEscapes;                  // resolve backslash escapes in SQL text before running it
  int outputTurnsLeft;                // nonzero while a one-shot output redirection is pending
  int rowsShown;                      // rows rendered so far by the current query
  FILE* out;                          // where results go
  FILE* traceFile;                    // destination of statement tracing
  int dumpErrors;                     // errors met during .dump
  int outMode;                        // output mode (ShellMode)
  int queryMode;                      // mode used for the statement being run
  int modeBeforeExplain;              // mode to restore when explain mode is switched off
  int schemaWritableEmitted;          // .dump wrote "PRAGMA writable_schema=ON;"
  int showHeaders;                    // print column names
  int checkCount;                     // .check commands that passed
  unsigned memConfigFlags;            // kMemConfig* bits
  char* insertTable;                  // table name for insert mode (owned, malloc'd)
  char testcaseName[30];              // name of the current .testcase
  char colSep[20];                    // column separator
  char rowSep[20];                    // row separator
  int colWidths[kMaxColumnWidths];    // requested column widths
  int shownWidths[kMaxColumnWidths];  // widths actually used by column mode
  char nullText[20];                  // text shown for NULL
  char outName[4096];                 // current output file; "|" first marks a pipe
  const char* dbFile;                 // database file name
  char* ownedDbFile;                  // a file name the context owns (freed with zorbel3_free)
  zorbel3_stmt* curStmt;              // statement being stepped
  RowSource* curRows;                 // rows being rendered; insert and quote modes read blobs here
  FILE* logFile;                      // destination of the engine's log messages
  int* explainIndents;                // indentation per instruction in explain mode
  int explainIndentCount;             // entries in explainIndents
  int explainIndentPos;               // index of the next instruction's indentation
};

// Process-wide shell globals.
extern int stdin_is_interactive;
extern int bail_on_error;
extern volatile std::sig_atomic_t seenInterrupt;
extern zorbel3* volatile globalDb;
extern const char* Argv0;
extern char mainPrompt[20];
extern char continuePrompt[20];
extern int enableTimer;
// The LIKE pattern the schema commands hand to SQL through shellstatic(), or
// null while none of them runs.
extern const char* zShellStatic;

// Sets up a zero-filled context with the shell's defaults (list mode, "|" and
// newline separators, explainAuto on, lookaside in use, output to stdout).
void shell_context_init(ShellContext* p);

// Runs the read-evaluate loop over `in`; a null stream means the terminal
// (prompts are shown and standard input is read). Returns 1 if any error was
// counted, else 0.
int process_input(ShellContext* p, FILE* in);

// Runs one complete SQL text collected by the loop; `startLine` is the line on
// which it began, for error messages. Returns 1 on error, else 0.
int runOneSqlLine(ShellContext* p, char* sql, FILE* in, int startLine);

// Reads one line into a growable buffer, reusing `line` when it is not null.
// Both "\n" and "\r\n" end a line; the terminator is removed. Returns the
// buffer (to be freed with free), or null at end of input.
char* local_getline(char* line, FILE* in);

// 1 when `text` holds only white space and complete comments.
int _all_whitespace(const char* text);

// Rewrites the backslash escapes of `text` in place.
void resolve_backslashes(char* text);

// Argument parsers shared by the dot-commands.
int booleanValue(const char* text);
int64_t integerValue(const char* text);

// 1 when `text` (which begins with "-") is `option` preceded by one or two dashes.
int optionMatch(const char* text, const char* option);

// Opens dbFile if no connection is open yet. On failure prints the error and,
// when `keepAlive` is 0, exits with status 1.
void open_db(ShellContext* p, int keepAlive);

// The argument at `index`, or prints "missing argument" and exits 1 when there
// is none.
char* cmdline_option_value(int argc, char** argv, int index);

// The user's home directory, cached after the first success (null if unknown).
const char* find_home_dir();
// Frees the cached home directory.
void free_home_dir();

void interrupt_handler(int signalNumber);

// Wall-clock time in milliseconds, from the default VFS.
int64_t timeOfDay();

// The engine's log callback: writes "(code) message" lines to logFile.
void shellLog(void* context, int code, const char* message);

// Runs a dot-command line. Returns 0 on success, 1 on error, 2 to leave the
// current input.
int do_meta_command(char* line, ShellContext* p);

// Runs every statement of `sql` in order and renders its rows in the output
// mode. Stops at the first statement that fails to prepare or run and returns
// its result code (0 when all succeeded); then, when `errorText` is not null,
// *errorText receives a copy of the error message that the caller frees with
// zorbel3_free (null if even that copy could not be made).
int shell_exec(zorbel3* db, const char* sql, ShellContext* p, char** errorText);

// Steps `rows` to its end and renders each row with shell_callback in
// `queryMode`. Returns ZORBEL_NOMEM when a row could not be read for want of
// memory (its output stops there), else ZORBEL_OK; errors of stepping itself
// are left to whoever finalizes the statement.
int exec_prepared_stmt(ShellContext* p, RowSource* rows);

// Renders the rows of one statement whose text (leading white space skipped)
// is `stmtSql`: sets `queryMode` from `outMode`, or to the explain layout for
// an EXPLAIN listing while `explainAuto` is on, and runs exec_prepared_stmt.
// Returns the error of explain_data_prepare, else what exec_prepared_stmt
// returns.
int render_statement_rows(ShellContext* p, RowSource* rows, const char* stmtSql);

// Renders one row in `queryMode`. `values` holds `columnCount` texts (a null
// entry is NULL) or is null for a call that renders only the headers;
// `valueBytes`, when given, holds their lengths (so a value may hold NUL
// bytes), else they are C strings. `types` holds the column types (1 integer
// ... 5 NULL) or is null for rows that come without them. Returns 0 to go on.
int shell_callback(ShellContext* p, int columnCount, const char* const* values,
                   const char* const* names, const int* types, const int* valueBytes = nullptr);

// The row callback for zorbel3_exec: shell_callback without types.
int callback(void* context, int columnCount, char** values, char** names);

// Works out the indentation of each instruction of an EXPLAIN listing from its
// loops and stores it in explainIndents; `rows` is run and rewound. A
// statement that is not an EXPLAIN listing sets `queryMode` back to
// `outMode`. Returns ZORBEL_OK, or the error that cut the run short (then no
// indentation is kept and the listing is not to be shown).
int explain_data_prepare(ShellContext* p, RowSource* rows);
// Frees the indentation data.
void explain_data_delete(ShellContext* p);

// Writes the memory, cache, statement and I/O statistics to `out`; `db` may
// be null (no connection lines then).
void display_stats(zorbel3* db, ShellContext* p);

// Quoting helpers, shared by rendering, dump and import. Each writes `text`
// whole (NUL bytes included in the forms that take a view).
// HTML: < > & " ' become entities; a null text writes nothing.
void output_html_string(FILE* out, const char* text);
void output_html_string(FILE* out, std::string_view text);
// A C-style string literal in double quotes: \t \n \r \" \\ and
// \ooo for bytes that are not printable.
void output_c_string(FILE* out, const char* text);
void output_c_string(FILE* out, std::string_view text);
// An SQL string literal: apostrophes around, each apostrophe doubled.
void output_quoted_string(FILE* out, const char* text);
void output_quoted_string(FILE* out, std::string_view text);
// A blob as an SQL literal: X'' around two lower-case hex digits per byte.
void output_hex_blob(FILE* out, const void* blob, int bytes);
// A CSV field: `nullText` unquoted for a null text; else the text, in double
// quotes (inner ones doubled) when it is empty, holds a byte that needs them
// or holds the column separator. With `withSeparator`, colSep follows.
void output_csv(ShellContext* p, const char* text, int withSeparator);
void output_csv(ShellContext* p, const char* text, size_t bytes, int withSeparator);
// Writes a schema statement and `tail`; a CREATE TABLE whose name starts with
// a quote character gets IF NOT EXISTS.
void printSchemaLine(FILE* out, const char* sql, const char* tail);
void printSchemaLine(FILE* out, std::string_view sql, const char* tail);
// 1 when `text` is an optionally signed decimal number with an optional
// fraction and exponent and nothing else.
int isNumber(std::string_view text);

// Output streams. "stdout" and "stderr" name the standard streams, "off" none;
// any other name is a file opened for writing ("Error: cannot open" on
// failure, null returned).
FILE* output_file_open(const char* name);
// Closes `stream` unless it is null or a standard stream.
void output_file_close(FILE* stream);
// Closes the current output (a pipe when outName begins with "|") and puts
// output back on standard output.
void output_reset(ShellContext* p);
