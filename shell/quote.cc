// Quoting helpers of the output modes: HTML entities, C-style string
// literals, SQL literals, hex blobs, CSV fields, schema lines, and the test
// for text that reads as a number. The dump and import commands use them too.
//
// Each helper writes the whole text it is given; the forms that take a view
// write NUL bytes inside it like any other byte, so a value is never cut short.
#include <cctype>
#include <cstring>

#include "shell/shell.h"
#include "shell/write.h"

namespace {

// Bytes that force a CSV field into double quotes: controls and the blank,
// both quote characters, DEL and every byte above ASCII.
constexpr bool csvQuoteNeeded(unsigned char c) {
  return c <= 0x20 || c == '"' || c == '\'' || c >= 0x7F;
}

struct CsvQuoteTable {
  bool needed[256];
  constexpr CsvQuoteTable() : needed() {
    for (int c = 0; c < 256; c++) needed[c] = csvQuoteNeeded(static_cast<unsigned char>(c));
  }
};
constexpr CsvQuoteTable needCsvQuote;
static_assert(needCsvQuote.needed[0] && needCsvQuote.needed[' '] && !needCsvQuote.needed['!']);
static_assert(needCsvQuote.needed['"'] && needCsvQuote.needed['\''] && !needCsvQuote.needed['~']);
static_assert(needCsvQuote.needed[0x7F] && needCsvQuote.needed[0xFF]);

bool isDigit(char c) { return c >= '0' && c <= '9'; }

std::string_view viewOf(const char* text) {
  return text == nullptr ? std::string_view() : std::string_view(text);
}

}  // namespace

void output_html_string(FILE* out, std::string_view text) {
  size_t runStart = 0;
  for (size_t i = 0; i < text.size(); i++) {
    const char* entity;
    switch (text[i]) {
      case '<':
        entity = "&lt;";
        break;
      case '>':
        entity = "&gt;";
        break;
      case '&':
        entity = "&amp;";
        break;
      case '"':
        entity = "&quot;";
        break;
      case '\'':
        entity = "&#39;";
        break;
      default:
        continue;
    }
    shell_write(out, text.substr(runStart, i - runStart));
    shell_write(out, entity, std::strlen(entity));
    runStart = i + 1;
  }
  shell_write(out, text.substr(runStart));
}

void output_html_string(FILE* out, const char* text) { output_html_string(out, viewOf(text)); }

void output_c_string(FILE* out, std::string_view text) {
  shell_putc(out, '"');
  for (char c : text) {
    switch (c) {
      case '\t':
        shell_write(out, "\\t");
        break;
      case '\n':
        shell_write(out, "\\n");
        break;
      case '\r':
        shell_write(out, "\\r");
        break;
      case '"':
        shell_write(out, "\\\"");
        break;
      case '\\':
        shell_write(out, "\\\\");
        break;
      default:
        if (std::isprint(static_cast<unsigned char>(c))) {
          shell_putc(out, c);
        } else {
          unsigned byte = static_cast<unsigned char>(c);
          char octal[4] = {'\\', static_cast<char>('0' + (byte >> 6)),
                           static_cast<char>('0' + ((byte >> 3) & 7)),
                           static_cast<char>('0' + (byte & 7))};
          shell_write(out, octal, sizeof(octal));
        }
        break;
    }
  }
  shell_putc(out, '"');
}

void output_c_string(FILE* out, const char* text) { output_c_string(out, viewOf(text)); }

void output_quoted_string(FILE* out, std::string_view text) {
  shell_putc(out, '\'');
  size_t runStart = 0;
  for (size_t i = 0; i < text.size(); i++) {
    if (text[i] != '\'') continue;
    // The run up to and including the apostrophe, then its double.
    shell_write(out, text.substr(runStart, i + 1 - runStart));
    shell_putc(out, '\'');
    runStart = i + 1;
  }
  shell_write(out, text.substr(runStart));
  shell_putc(out, '\'');
}

void output_quoted_string(FILE* out, const char* text) { output_quoted_string(out, viewOf(text)); }

void output_hex_blob(FILE* out, const void* blob, int bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  const auto* data = static_cast<const unsigned char*>(blob);
  shell_write(out, "X'");
  for (int i = 0; data != nullptr && i < bytes; i++) {
    shell_putc(out, kHex[data[i] >> 4]);
    shell_putc(out, kHex[data[i] & 15]);
  }
  shell_putc(out, '\'');
}

void output_csv(ShellContext* p, const char* text, size_t bytes, int withSeparator) {
  FILE* out = p->out;
  if (text == nullptr) {
    shell_write(out, p->nullText);
  } else {
    std::string_view value(text, bytes);
    std::string_view separator(p->colSep);
    bool quote = value.empty();
    for (size_t i = 0; i < value.size() && !quote; i++) {
      const char c = value[i];
      quote = needCsvQuote.needed[static_cast<unsigned char>(c)] ||
              (!separator.empty() && c == separator[0] &&
               value.compare(i, separator.size(), separator) == 0);
    }
    if (quote) {
      shell_putc(out, '"');
      size_t runStart = 0;
      for (size_t i = 0; i < value.size(); i++) {
        if (value[i] != '"') continue;
        shell_write(out, value.substr(runStart, i + 1 - runStart));
        shell_putc(out, '"');
        runStart = i + 1;
      }
      shell_write(out, value.substr(runStart));
      shell_putc(out, '"');
    } else {
      shell_write(out, value);
    }
  }
  if (withSeparator) shell_write(out, p->colSep);
}

void output_csv(ShellContext* p, const char* text, int withSeparator) {
  output_csv(p, text, text == nullptr ? 0 : std::strlen(text), withSeparator);
}

void printSchemaLine(FILE* out, std::string_view sql, const char* tail) {
  // The GLOB pattern "CREATE TABLE ['\"]*": the keywords exactly, then a name
  // that starts with a quote character.
  constexpr std::string_view kCreateTable = "CREATE TABLE ";
  if (sql.size() > kCreateTable.size() && sql.substr(0, kCreateTable.size()) == kCreateTable &&
      (sql[kCreateTable.size()] == '\'' || sql[kCreateTable.size()] == '"')) {
    shell_write(out, "CREATE TABLE IF NOT EXISTS ");
    shell_write(out, sql.substr(kCreateTable.size()));
  } else {
    shell_write(out, sql);
  }
  shell_write(out, tail, std::strlen(tail));
}

void printSchemaLine(FILE* out, const char* sql, const char* tail) {
  printSchemaLine(out, viewOf(sql), tail);
}

int isNumber(std::string_view text) {
  size_t i = 0;
  auto digitsFrom = [&]() {
    size_t start = i;
    while (i < text.size() && isDigit(text[i])) i++;
    return i > start;
  };
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) i++;
  if (!digitsFrom()) return 0;
  if (i < text.size() && text[i] == '.') {
    i++;
    if (!digitsFrom()) return 0;
  }
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    i++;
    if (i < text.size() && (text[i] == '-' || text[i] == '+')) i++;
    if (!digitsFrom()) return 0;
  }
  return i == text.size() ? 1 : 0;
}
