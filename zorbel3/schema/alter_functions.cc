// The three SQL functions behind ALTER TABLE ... RENAME TO, which rewrite the
// stored CREATE texts of the catalog:
//   zorbel_rename_table(sql, new)        a CREATE TABLE or CREATE INDEX text
//   zorbel_rename_trigger(sql, new)      a CREATE TRIGGER text
//   zorbel_rename_parent(sql, old, new)  the REFERENCES clauses of a child table
// Each finds the token to replace with the tokenizer, so that names inside
// strings, comments and quoted identifiers are told apart from the name
// itself, and writes the new name as a double-quoted identifier (inner double
// quotes doubled). A text in which the name cannot be found gives NULL.
//
// They are ordinary built-in functions (the UPDATE statements that ALTER
// TABLE compiles call them by name), registered at library initialisation.
#include <cstring>

#include "zorbel3/api/connection.h"
#include "zorbel3/api/func.h"
#include "zorbel3/schema/schema.h"
#include "zorbel3/vm/vm.h"

namespace {

struct TokenSpan {
  const unsigned char* start;
  int length;
};

// The next token at or after `at` that is not whitespace or a comment, with
// its code in *code; {null, 0} at the end of the text.
TokenSpan nextToken(const unsigned char* at, int* code) {
  while (*at != 0) {
    const int length = zorbel3GetToken(at, code);
    if (*code != TK_WHITESPACE) return TokenSpan{at, length};
    at += length;
  }
  return TokenSpan{nullptr, 0};
}

// Sets the result to `sql` with the token `name` replaced by `newName` as a
// quoted identifier.
void resultWithTokenReplaced(zorbel3_context* context, const unsigned char* sql, TokenSpan name,
                             const char* newName) {
  zorbel3* db = zorbel3_context_db_handle(context);
  char* text = zorbel3MPrintf(db, "%.*s\"%w\"%s", static_cast<int>(name.start - sql),
                              reinterpret_cast<const char*>(sql), newName,
                              reinterpret_cast<const char*>(name.start + name.length));
  if (text == nullptr) {
    zorbel3_result_error_nomem(context);
    return;
  }
  zorbel3_result_text(context, text, -1, ZORBEL_DYNAMIC);
}

// zorbel_rename_table(sql, new): the name is the token right before the
// first "(" (CREATE TABLE t(...), CREATE INDEX i ON t(...)) or USING
// (CREATE VIRTUAL TABLE t USING m).
void renameTableFunc(zorbel3_context* context, int /*argCount*/, zorbel3_value** args) {
  const unsigned char* sql = zorbel3_value_text(args[0]);
  const auto* newName = reinterpret_cast<const char*>(zorbel3_value_text(args[1]));
  if (sql == nullptr || newName == nullptr) return;
  TokenSpan previous{nullptr, 0};
  int code = 0;
  for (TokenSpan token = nextToken(sql, &code); token.start != nullptr;
       token = nextToken(token.start + token.length, &code)) {
    if ((code == TK_LEFT_PAREN || code == TK_USING) && previous.start != nullptr) {
      resultWithTokenReplaced(context, sql, previous, newName);
      return;
    }
    previous = token;
  }
}

// zorbel_rename_trigger(sql, new): the table name of CREATE TRIGGER ... ON
// [db.]table {WHEN|FOR|BEGIN} is the token that follows ON or "." and is
// itself followed by WHEN, FOR or BEGIN.
void renameTriggerFunc(zorbel3_context* context, int /*argCount*/, zorbel3_value** args) {
  const unsigned char* sql = zorbel3_value_text(args[0]);
  const auto* newName = reinterpret_cast<const char*>(zorbel3_value_text(args[1]));
  if (sql == nullptr || newName == nullptr) return;
  TokenSpan previous{nullptr, 0};
  int sinceOn = 0;  // tokens since the last ON or "."
  int code = 0;
  for (TokenSpan token = nextToken(sql, &code); token.start != nullptr;
       token = nextToken(token.start + token.length, &code)) {
    sinceOn++;
    if (code == TK_DOT || code == TK_ON) sinceOn = 0;
    if (sinceOn == 2 && (code == TK_WHEN || code == TK_FOR || code == TK_BEGIN)) {
      resultWithTokenReplaced(context, sql, previous, newName);
      return;
    }
    previous = token;
  }
}

// zorbel_rename_parent(sql, old, new): every table named `old` after
// REFERENCES becomes `new`; the rest of the text is kept as it is.
void renameParentFunc(zorbel3_context* context, int /*argCount*/, zorbel3_value** args) {
  zorbel3* db = zorbel3_context_db_handle(context);
  const unsigned char* input = zorbel3_value_text(args[0]);
  const auto* oldName = reinterpret_cast<const char*>(zorbel3_value_text(args[1]));
  const auto* newName = reinterpret_cast<const char*>(zorbel3_value_text(args[2]));
  if (input == nullptr || oldName == nullptr || newName == nullptr) return;
  char* output = nullptr;  // the rewritten text up to `input`
  int code = 0;
  for (TokenSpan token = nextToken(input, &code); token.start != nullptr;
       token = nextToken(token.start + token.length, &code)) {
    if (code != TK_REFERENCES) continue;
    TokenSpan parent = nextToken(token.start + token.length, &code);
    if (parent.start == nullptr || code == TK_ILLEGAL_TOKEN) break;
    char* name = zorbel3DbStrNDup(db, reinterpret_cast<const char*>(parent.start),
                                  static_cast<uint64_t>(parent.length));
    if (name == nullptr) break;
    zorbel3Dequote(name);
    if (zorbel3_stricmp(name, oldName) == 0) {
      char* grown = zorbel3MPrintf(db, "%s%.*s\"%w\"", output != nullptr ? output : "",
                                   static_cast<int>(parent.start - input),
                                   reinterpret_cast<const char*>(input), newName);
      zorbel3DbFree(db, output);
      output = grown;
      input = parent.start + parent.length;
    }
    zorbel3DbFree(db, name);
    if (db->oomRaised) break;
    token = parent;
  }
  char* result = zorbel3MPrintf(db, "%s%s", output != nullptr ? output : "",
                                reinterpret_cast<const char*>(input));
  zorbel3DbFree(db, output);
  if (result == nullptr || db->oomRaised) {
    zorbel3DbFree(db, result);
    zorbel3_result_error_nomem(context);
    return;
  }
  zorbel3_result_text(context, result, -1, ZORBEL_DYNAMIC);
}

constexpr Funcdef alterFunction(const char* name, int argCount, FuncScalar function) {
  return Funcdef{static_cast<int8_t>(argCount),
                 static_cast<uint16_t>(ZORBEL_UTF8 | FUNC_CONSTANT),
                 nullptr,
                 nullptr,
                 function,
                 nullptr,
                 name,
                 {nullptr}};
}

constinit Funcdef alterFunctions[] = {
    alterFunction("zorbel_rename_table", 2, renameTableFunc),
    alterFunction("zorbel_rename_trigger", 2, renameTriggerFunc),
    alterFunction("zorbel_rename_parent", 3, renameParentFunc),
};

}  // namespace

void zorbel3RegisterAlterFunctions() {
  zorbel3InsertBuiltinFuncs(alterFunctions, sizeof(alterFunctions) / sizeof(alterFunctions[0]));
}
