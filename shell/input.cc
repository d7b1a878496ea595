// The read-evaluate loop: reading lines, collecting them into complete
// statements, and handing statements and dot-commands on.
#include <sys/resource.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "shell/shell.h"

char* local_getline(char* line, FILE* in) {
  // A buffer passed in for reuse came from an earlier call, which always left at
  // least 100 bytes.
  // Sizes are size_t so that a line of gigabytes cannot overflow them; fgets
  // takes an int count, so a larger free part is filled over several reads.
  size_t allocated = line == nullptr ? 0 : 100;
  size_t length = 0;
  bool readAny = false;
  // Set once a NUL byte has been read: a line is C text, so it ends there, and
  // the rest up to the line break is read and dropped (rather than letting the
  // next line join this one).
  bool cutAtNul = false;
  for (;;) {
    if (length + 100 > allocated) {
      if (allocated > (SIZE_MAX - 100) / 2) {
        std::free(line);
        return nullptr;
      }
      size_t grownSize = allocated * 2 + 100;
      char* grown = static_cast<char*>(std::realloc(line, grownSize));
      if (grown == nullptr) {
        std::free(line);
        return nullptr;
      }
      line = grown;
      allocated = grownSize;
    }
    char* region = line + length;
    int room = static_cast<int>(std::min<size_t>(allocated - length, INT_MAX));
    // fgets reports no length; with the free part filled with nonzero bytes, the
    // terminator it writes is the last NUL of the region.
    std::memset(region, 1, room);
    if (std::fgets(region, room, in) == nullptr) {
      if (!readAny) {
        std::free(line);
        return nullptr;
      }
      line[length] = 0;
      return line;
    }
    readAny = true;
    int readBytes = room - 1;
    while (readBytes > 0 && region[readBytes] != 0) readBytes--;
    bool endsLine = readBytes > 0 && region[readBytes - 1] == '\n';
    if (!cutAtNul) {
      const void* nul = std::memchr(region, 0, readBytes);
      if (nul != nullptr) {
        cutAtNul = true;
        length += static_cast<size_t>(static_cast<const char*>(nul) - region);
      } else {
        length += static_cast<size_t>(readBytes);
        if (endsLine) {
          length--;
          if (length > 0 && line[length - 1] == '\r') length--;
        }
      }
    }
    line[length] = 0;
    if (endsLine) return line;
  }
}

int _all_whitespace(const char* z) {
  for (; *z != 0; z++) {
    if (std::isspace(static_cast<unsigned char>(*z))) continue;
    if (z[0] == '/' && z[1] == '*') {
      z += 2;
      while (z[0] != 0 && (z[0] != '*' || z[1] != '/')) z++;
      if (z[0] == 0) return 0;
      z++;
      continue;
    }
    if (z[0] == '-' && z[1] == '-') {
      z += 2;
      while (z[0] != 0 && z[0] != '\n') z++;
      if (z[0] == 0) return 1;
      continue;
    }
    return 0;
  }
  return 1;
}

namespace {

// A line that is "/" or "go" (any case) followed only by white space and
// comments ends the statement collected so far, as ";" would.
bool isCommandTerminator(const char* line) {
  while (std::isspace(static_cast<unsigned char>(line[0]))) line++;
  if (line[0] == '/' && _all_whitespace(line + 1)) return true;
  if (std::tolower(static_cast<unsigned char>(line[0])) == 'g' &&
      std::tolower(static_cast<unsigned char>(line[1])) == 'o' && _all_whitespace(line + 2)) {
    return true;
  }
  return false;
}

// True when the collected SQL is absent or would be complete with ";" appended.
// `sql` has room for two more bytes beyond `length`.
bool wouldBeComplete(char* sql, size_t length) {
  if (sql == nullptr) return true;
  sql[length] = ';';
  sql[length + 1] = 0;
  bool complete = zorbel3_complete(sql) != 0;
  sql[length] = 0;
  return complete;
}

// Reads the next line, prompting first when reading the terminal.
char* readInputLine(FILE* in, char* prior, bool continuation) {
  if (in != nullptr) return local_getline(prior, in);
  std::printf("%s", continuation ? continuePrompt : mainPrompt);
  std::fflush(stdout);
  return local_getline(prior, stdin);
}

bool containsSemicolon(const char* text, size_t length) {
  return std::memchr(text, ';', length) != nullptr;
}

struct rusage sBegin;
int64_t iBegin;

double secondsBetween(const struct timeval& start, const struct timeval& end) {
  return (end.tv_usec - start.tv_usec) * 0.000001 + static_cast<double>(end.tv_sec - start.tv_sec);
}

void beginTimer() {
  if (!enableTimer) return;
  getrusage(RUSAGE_SELF, &sBegin);
  iBegin = timeOfDay();
}

void endTimer() {
  if (!enableTimer) return;
  int64_t endMs = timeOfDay();
  struct rusage endUsage;
  getrusage(RUSAGE_SELF, &endUsage);
  std::printf("Run Time: real %.3f user %f sys %f\n", (endMs - iBegin) * 0.001,
              secondsBetween(sBegin.ru_utime, endUsage.ru_utime),
              secondsBetween(sBegin.ru_stime, endUsage.ru_stime));
}

}  // namespace

int runOneSqlLine(ShellContext* p, char* sql, FILE* in, int startLine) {
  open_db(p, 0);
  if (p->expandEscapes) resolve_backslashes(sql);
  beginTimer();
  char* errorText = nullptr;
  int rc = shell_exec(p->db, sql, p, &errorText);
  endTimer();
  if (rc != 0 || errorText != nullptr) {
    char prefix[100];
    if (in != nullptr || !stdin_is_interactive) {
      zorbel3_snprintf(sizeof(prefix), prefix, "Error: near line %d:", startLine);
    } else {
      zorbel3_snprintf(sizeof(prefix), prefix, "Error:");
    }
    if (errorText != nullptr) {
      std::fprintf(stderr, "%s %s\n", prefix, errorText);
      zorbel3_free(errorText);
    } else {
      std::fprintf(stderr, "%s %s\n", prefix, zorbel3_errmsg(p->db));
    }
    return 1;
  }
  if (p->showChanges) {
    std::fprintf(p->out, "changes: %3d   total_changes: %d\n", zorbel3_changes(p->db),
                 zorbel3_total_changes(p->db));
  }
  return 0;
}

int process_input(ShellContext* p, FILE* in) {
  char* line = nullptr;
  char* sql = nullptr;  // the statement being collected
  size_t sqlLength = 0;
  size_t sqlAllocated = 0;
  int errorCount = 0;
  int lineNumber = 0;
  int startLine = 0;
  const bool fromTerminal = in == nullptr;

  while (errorCount == 0 || !bail_on_error || (fromTerminal && stdin_is_interactive)) {
    std::fflush(p->out);
    line = readInputLine(in, line, sqlLength > 0);
    if (line == nullptr) {
      if (fromTerminal && stdin_is_interactive) std::printf("\n");
      break;
    }
    if (seenInterrupt) {
      if (!fromTerminal) break;
      seenInterrupt = 0;
    }
    lineNumber++;
    if (sqlLength == 0 && _all_whitespace(line)) {
      if (p->echoInput) std::printf("%s\n", line);
      continue;
    }
    if (sqlLength == 0 && line[0] == '.') {
      if (p->echoInput) std::printf("%s\n", line);
      int rc = do_meta_command(line, p);
      if (rc == 2) break;
      if (rc != 0) errorCount++;
      continue;
    }
    if (isCommandTerminator(line) && wouldBeComplete(sql, sqlLength)) std::memcpy(line, ";", 2);
    size_t lineLength = std::strlen(line);
    if (sqlLength + lineLength + 2 >= sqlAllocated) {
      sqlAllocated = sqlLength + lineLength + 100;
      char* grown = static_cast<char*>(std::realloc(sql, sqlAllocated));
      if (grown == nullptr) {
        std::fprintf(stderr, "Error: out of memory\n");
        std::exit(1);
      }
      sql = grown;
    }
    size_t priorLength = sqlLength;
    if (sqlLength == 0) {
      size_t skip = 0;
      while (line[skip] != 0 && std::isspace(static_cast<unsigned char>(line[skip]))) skip++;
      std::memcpy(sql, line + skip, lineLength + 1 - skip);
      startLine = lineNumber;
      sqlLength = lineLength - skip;
    } else {
      sql[sqlLength++] = '\n';
      std::memcpy(sql + sqlLength, line, lineLength + 1);
      sqlLength += lineLength;
    }
    if (sqlLength > 0 && containsSemicolon(sql + priorLength, sqlLength - priorLength) &&
        zorbel3_complete(sql)) {
      errorCount += runOneSqlLine(p, sql, in, startLine);
      sqlLength = 0;
      if (p->outputTurnsLeft) {
        output_reset(p);
        p->outputTurnsLeft = 0;
      }
    } else if (sqlLength > 0 && _all_whitespace(sql)) {
      if (p->echoInput) std::printf("%s\n", sql);
      sqlLength = 0;
    }
  }
  if (sqlLength > 0 && !_all_whitespace(sql)) {
    // A last statement without its ";" still runs, and its error counts like
    // any other: a script whose last statement fails must not exit with 0.
    errorCount += runOneSqlLine(p, sql, in, startLine);
  }
  std::free(sql);
  std::free(line);
  return errorCount > 0 ? 1 : 0;
}
