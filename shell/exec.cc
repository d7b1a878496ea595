// Running SQL text for the shell and rendering its results.
#include <cctype>

#include "shell/shell.h"

namespace {

// True when `z` holds no statement: only ";", white space and comments.
bool holdsNoStatement(const char* z) {
  for (;;) {
    while (*z == ';' || std::isspace(static_cast<unsigned char>(*z))) z++;
    if (*z == 0) return true;
    if (z[0] == '-' && z[1] == '-') {
      while (*z != 0 && *z != '\n') z++;
    } else if (z[0] == '/' && z[1] == '*') {
      z += 2;
      while (z[0] != 0 && (z[0] != '*' || z[1] != '/')) z++;
      if (z[0] == 0) return false;
      z += 2;
    } else {
      return false;
    }
  }
}

}  // namespace

int shell_exec(zorbel3* db, const char* sql, ShellContext* p, char** errorText) {
  static_cast<void>(db);
  static_cast<void>(p);
  *errorText = nullptr;
  if (holdsNoStatement(sql)) return ZORBEL_OK;
  // TODO: prepare, step and render each statement once statement preparation
  // and the statement interface exist.
  *errorText = zorbel3_mprintf("statement execution is not available yet");
  return ZORBEL_ERROR;
}
