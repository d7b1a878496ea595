// The dot-commands that live outside meta.cc, each called by do_meta_command
// with the arguments of its line (args[0] is the command name as typed,
// `argCount` counts it). Each returns what do_meta_command returns: 0 for
// success, 1 for an error (its message already printed), 2 to leave the
// current input.
#pragma once

#include <cstdio>

#include "shell/shell.h"

// help.cc: writes the text of ".help" to `out`.
void show_help(FILE* out);

// database_commands.cc: the commands that act on the connection.
int do_auth(ShellContext* p, int argCount, char** args);
int do_databases(ShellContext* p, int argCount, char** args);
int do_limits(ShellContext* p, int argCount, char** args);
int do_load(ShellContext* p, int argCount, char** args);
int do_log(ShellContext* p, int argCount, char** args);
int do_open(ShellContext* p, int argCount, char** args);
int do_timeout(ShellContext* p, int argCount, char** args);
int do_trace(ShellContext* p, int argCount, char** args);

// Runs `sql` (no rows) up to three times until it succeeds, for the
// statements that must put the connection back as it was after a command
// (closing a savepoint, committing an import): a failure for want of memory
// is often gone at the next attempt. Returns the last result code.
int exec_with_retry(zorbel3* db, const char* sql);

// dump.cc: ".dump ?LIKE-PATTERN?".
int do_dump(ShellContext* p, int argCount, char** args);

// schema.cc: ".schema", ".fullschema", ".tables" and ".indexes" (`indexes`
// true for the latter).
int do_schema(ShellContext* p, int argCount, char** args);
int do_fullschema(ShellContext* p, int argCount, char** args);
int do_tables(ShellContext* p, int argCount, char** args, bool indexes);

// import.cc: ".import FILE TABLE".
int do_import(ShellContext* p, int argCount, char** args);
