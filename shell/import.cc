// ".import FILE TABLE": loads a delimited text file into a table, creating
// the table from the file's first line when it does not exist yet.
//
// Two field readers share one reader state: the CSV reader (the column and
// row separators of the context, fields optionally in double quotes with
// doubled quotes inside, so that a field may hold separators and line breaks)
// and the ASCII reader (the unit and record separators, no quoting). Fields
// are bound with their lengths, so a byte of any value, NUL included, reaches
// the table unchanged. Every record that does not fit the table is reported
// with the line it began on; none is dropped, merged or shifted silently.
#include <cstdlib>
#include <cstring>

#include "shell/commands.h"

namespace {

// The state of reading one import file.
struct ImportReader {
  const char* file = nullptr;  // for messages; "<pipe>" when reading a command's output
  FILE* in = nullptr;
  bool fromPipe = false;
  char* text = nullptr;  // the last field, NUL-terminated
  size_t length = 0;
  size_t capacity = 0;
  int line = 1;    // the line being read, counted by row separators
  int colSep = 0;  // column separator byte
  int rowSep = 0;  // row separator byte
  int term = EOF;  // what ended the last field: a separator byte or EOF

  ImportReader() = default;
  ImportReader(const ImportReader&) = delete;
  ImportReader& operator=(const ImportReader&) = delete;
  ~ImportReader() {
    if (in != nullptr) {
      // The input is only read; how the command that wrote it ended, or a
      // failing close of a file read to its end, changes nothing imported.
      if (fromPipe) {
        static_cast<void>(pclose(in));
      } else {
        static_cast<void>(std::fclose(in));
      }
    }
    std::free(text);
  }
};

void import_grow(ImportReader* r) {
  size_t capacity = r->capacity * 2 + 100;
  auto* grown = static_cast<char*>(std::realloc(r->text, capacity));
  if (grown == nullptr) {
    std::fprintf(stderr, "out of memory\n");
    std::exit(1);
  }
  r->text = grown;
  r->capacity = capacity;
}

void import_append_char(ImportReader* r, int c) {
  if (r->length + 1 >= r->capacity) import_grow(r);
  r->text[r->length++] = static_cast<char>(c);
}

const char* finishField(ImportReader* r, int terminator) {
  if (r->text == nullptr) import_grow(r);
  r->text[r->length] = 0;
  r->term = terminator;
  return r->text;
}

// Reads the next CSV field into the reader's text. Returns it, or null at
// the end of the input (or when an interrupt is pending).
const char* csv_read_one_field(ImportReader* r) {
  r->length = 0;
  int c = std::fgetc(r->in);
  if (c == EOF || seenInterrupt) {
    r->term = EOF;
    return nullptr;
  }
  constexpr int kQuote = '"';
  if (c != kQuote) {
    while (c != EOF && c != r->colSep && c != r->rowSep) {
      import_append_char(r, c);
      c = std::fgetc(r->in);
    }
    if (c == r->rowSep) {
      r->line++;
      if (r->length > 0 && r->text[r->length - 1] == '\r') r->length--;
    }
    return finishField(r, c);
  }

  // A quoted field. `previous` and `beforePrevious` are the last two bytes
  // kept; a doubled quote keeps only its first half and clears `previous`,
  // so that the next byte cannot read it as a closing quote.
  const int startLine = r->line;
  int previous = 0;
  int beforePrevious = 0;
  for (;;) {
    c = std::fgetc(r->in);
    if (c == r->rowSep) r->line++;
    if (c == kQuote && previous == kQuote) {
      previous = 0;
      continue;
    }
    if ((previous == kQuote && (c == r->colSep || c == r->rowSep || c == EOF)) ||
        (c == r->rowSep && previous == '\r' && beforePrevious == kQuote)) {
      // The field ended at the last quote kept: drop it and what follows it
      // (a carriage return before the row separator).
      do {
        r->length--;
      } while (r->text[r->length] != kQuote);
      return finishField(r, c);
    }
    if (previous == kQuote && c != '\r') {
      std::fprintf(stderr, "%s:%d: unescaped %c character\n", r->file, r->line, kQuote);
    }
    if (c == EOF) {
      std::fprintf(stderr, "%s:%d: unterminated %c-quoted field\n", r->file, startLine, kQuote);
      return finishField(r, c);
    }
    import_append_char(r, c);
    beforePrevious = previous;
    previous = c;
  }
}

// Reads the next field separated by the ASCII unit and record separators (or
// whatever single bytes the context holds), without quoting.
const char* ascii_read_one_field(ImportReader* r) {
  r->length = 0;
  int c = std::fgetc(r->in);
  if (c == EOF || seenInterrupt) {
    r->term = EOF;
    return nullptr;
  }
  while (c != EOF && c != r->colSep && c != r->rowSep) {
    import_append_char(r, c);
    c = std::fgetc(r->in);
  }
  if (c == r->rowSep) r->line++;
  return finishField(r, c);
}

using FieldReader = const char* (*)(ImportReader*);

// A statement that is finalized on every return.
struct StmtGuard {
  zorbel3_stmt* stmt = nullptr;
  StmtGuard() = default;
  StmtGuard(const StmtGuard&) = delete;
  StmtGuard& operator=(const StmtGuard&) = delete;
  ~StmtGuard() { static_cast<void>(zorbel3_finalize(stmt)); }
  void reset() {
    static_cast<void>(zorbel3_finalize(stmt));
    stmt = nullptr;
  }
};

// Creates `table` with one TEXT column per field of the reader's first
// record, named after the fields. Returns 0, or 1 after printing why not.
int createTableFromHeader(ShellContext* p, const char* table, ImportReader* r, FieldReader read) {
  char* create = zorbel3_mprintf("CREATE TABLE %s", table);
  char separator = '(';
  while (create != nullptr && read(r) != nullptr) {
    create = zorbel3_mprintf("%z%c\n  \"%w\" TEXT", create, separator, r->text);
    separator = ',';
    if (r->term != r->colSep) break;
  }
  if (create == nullptr) {
    std::fprintf(stderr, "Error: out of memory\n");
    return 1;
  }
  if (separator == '(') {
    zorbel3_free(create);
    std::fprintf(stderr, "%s: empty file\n", r->file);
    return 1;
  }
  create = zorbel3_mprintf("%z\n)", create);
  if (create == nullptr) {
    std::fprintf(stderr, "Error: out of memory\n");
    return 1;
  }
  int rc = zorbel3_exec(p->db, create, nullptr, nullptr, nullptr);
  zorbel3_free(create);
  if (rc != ZORBEL_OK) {
    std::fprintf(stderr, "CREATE TABLE %s(...) failed: %s\n", table, zorbel3_errmsg(p->db));
    return 1;
  }
  return 0;
}

// Prepares "SELECT * FROM table" into `select`; returns the result code.
int prepareTableQuery(ShellContext* p, const char* table, StmtGuard* select) {
  char* sql = zorbel3_mprintf("SELECT * FROM %s", table);
  if (sql == nullptr) return ZORBEL_NOMEM;
  int rc = zorbel3_prepare_v2(p->db, sql, -1, &select->stmt, nullptr);
  zorbel3_free(sql);
  return rc;
}

}  // namespace

int do_import(ShellContext* p, int argCount, char** args) {
  if (argCount != 3) {
    std::fprintf(stderr, "Usage: .import FILE TABLE\n");
    return 0;
  }
  const char* file = args[1];
  const char* table = args[2];
  seenInterrupt = 0;
  open_db(p, 0);

  const size_t colSepBytes = std::strlen(p->colSep);
  if (colSepBytes == 0) {
    std::fprintf(stderr, "Error: non-null column separator required for import\n");
    return 1;
  }
  if (colSepBytes > 1) {
    std::fprintf(stderr, "Error: multi-character column separators not allowed for import\n");
    return 1;
  }
  // The row separator of csv output (carriage return, newline) reads as a
  // newline; the separator of the context is left as it is for output.
  const char* rowSep = p->rowSep;
  if (rowSep[0] == 0) {
    std::fprintf(stderr, "Error: non-null row separator required for import\n");
    return 1;
  }
  if (p->outMode == kModeCsv && std::strcmp(rowSep, "\r\n") == 0) rowSep = "\n";
  if (std::strlen(rowSep) > 1) {
    std::fprintf(stderr, "Error: multi-character row separators not allowed for import\n");
    return 1;
  }

  ImportReader reader;
  reader.colSep = static_cast<unsigned char>(p->colSep[0]);
  reader.rowSep = static_cast<unsigned char>(rowSep[0]);
  if (file[0] == '|') {
    // Reading a command the user typed: running it is what was asked.
    reader.in = popen(file + 1, "r");
    reader.file = "<pipe>";
    reader.fromPipe = true;
  } else {
    reader.in = std::fopen(file, "rb");
    reader.file = file;
  }
  if (reader.in == nullptr) {
    std::fprintf(stderr, "Error: cannot open \"%s\"\n", file);
    return 1;
  }
  const bool ascii = p->outMode == kModeAscii;
  const FieldReader read = ascii ? ascii_read_one_field : csv_read_one_field;

  StmtGuard select;
  int rc = prepareTableQuery(p, table, &select);
  if (rc != ZORBEL_OK) {
    if (zorbel3_strglob("no such table: *", zorbel3_errmsg(p->db)) != 0) {
      std::fprintf(stderr, "Error: %s\n", zorbel3_errmsg(p->db));
      return 1;
    }
    if (createTableFromHeader(p, table, &reader, read) != 0) return 1;
    if (prepareTableQuery(p, table, &select) != ZORBEL_OK) {
      std::fprintf(stderr, "Error: %s\n", zorbel3_errmsg(p->db));
      return 1;
    }
  }
  const int columns = zorbel3_column_count(select.stmt);
  select.reset();
  if (columns == 0) return 0;

  char* insertSql = zorbel3_mprintf("INSERT INTO \"%w\" VALUES(?", table);
  for (int i = 1; insertSql != nullptr && i < columns; i++) {
    insertSql = zorbel3_mprintf("%z,?", insertSql);
  }
  if (insertSql != nullptr) insertSql = zorbel3_mprintf("%z)", insertSql);
  if (insertSql == nullptr) {
    std::fprintf(stderr, "Error: out of memory\n");
    return 1;
  }
  StmtGuard insert;
  rc = zorbel3_prepare_v2(p->db, insertSql, -1, &insert.stmt, nullptr);
  zorbel3_free(insertSql);
  if (rc != ZORBEL_OK) {
    std::fprintf(stderr, "Error: %s\n", zorbel3_errmsg(p->db));
    return 1;
  }
  // One transaction for the whole file, unless the user has one open.
  const bool ownTransaction = zorbel3_get_autocommit(p->db) != 0;
  if (ownTransaction) static_cast<void>(zorbel3_exec(p->db, "BEGIN", nullptr, nullptr, nullptr));

  rc = ZORBEL_OK;
  for (;;) {
    const int startLine = reader.line;
    bool noRecord = false;
    bool interrupted = false;
    // A value that cannot be bound (for want of memory) would go in as NULL:
    // such a record is reported and left out instead.
    int bindRc = ZORBEL_OK;
    for (int i = 0; i < columns; i++) {
      const char* field = read(&reader);
      if (seenInterrupt) {
        interrupted = true;
        break;
      }
      if (i == 0 && field == nullptr) {
        noRecord = true;
        break;
      }
      // An empty record between record separators holds nothing to import.
      if (ascii && i == 0 && reader.length == 0 && reader.term != reader.colSep) {
        noRecord = true;
        break;
      }
      // A field cut short by the end of the input right after a column
      // separator is an empty field, as it would be before a row separator.
      int bound = zorbel3_bind_text(insert.stmt, i + 1, field != nullptr ? field : "",
                                    static_cast<int>(reader.length), ZORBEL_TRANSIENT);
      if (bindRc == ZORBEL_OK) bindRc = bound;
      if (i < columns - 1 && reader.term != reader.colSep) {
        std::fprintf(stderr,
                     "%s:%d: expected %d columns but found %d - filling the rest with NULL\n",
                     reader.file, startLine, columns, i + 1);
        for (int k = i + 2; k <= columns; k++) {
          bound = zorbel3_bind_null(insert.stmt, k);
          if (bindRc == ZORBEL_OK) bindRc = bound;
        }
        break;
      }
    }
    // An interrupt stops the reading wherever it is: the record it cut short
    // is not the file's and is left out.
    if (interrupted) break;
    if (!noRecord) {
      if (reader.term == reader.colSep) {
        int found = columns;
        do {
          static_cast<void>(read(&reader));
          found++;
        } while (reader.term == reader.colSep);
        std::fprintf(stderr, "%s:%d: expected %d columns but found %d - extras ignored\n",
                     reader.file, startLine, columns, found);
      }
      if (bindRc != ZORBEL_OK) {
        rc = bindRc;
        std::fprintf(stderr, "%s:%d: INSERT failed: %s\n", reader.file, startLine,
                     zorbel3_errstr(bindRc));
      } else {
        static_cast<void>(zorbel3_step(insert.stmt));
        rc = zorbel3_reset(insert.stmt);
        if (rc != ZORBEL_OK) {
          std::fprintf(stderr, "%s:%d: INSERT failed: %s\n", reader.file, startLine,
                       zorbel3_errmsg(p->db));
        }
      }
    }
    if (reader.term == EOF) break;
  }

  insert.reset();
  if (ownTransaction && zorbel3_get_autocommit(p->db) == 0 &&
      exec_with_retry(p->db, "COMMIT") != ZORBEL_OK) {
    // Every row imported rides on this commit: its failure must be heard, and
    // the transaction must not stay open to swallow what is typed next.
    std::fprintf(stderr, "Error: %s\n", zorbel3_errmsg(p->db));
    if (zorbel3_get_autocommit(p->db) == 0) static_cast<void>(exec_with_retry(p->db, "ROLLBACK"));
    return 1;
  }
  return rc == ZORBEL_OK ? 0 : 1;
}
