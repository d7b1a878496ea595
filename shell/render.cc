// Rendering of one result row in each output mode (shell_callback), and the
// pretty-printer of schema statements used by mode prettyprint.
//
// A row arrives as texts (null for NULL), their lengths, the column names and,
// for rows read from a statement, the column types. The first row of a
// statement is the call made while rowsShown is 0; it writes the headers and,
// in the columnar modes, fixes the widths of every later row. Values are
// written whole and byte for byte; only column and explain modes cut a value
// to its column's width.
#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>

#include "shell/row_source.h"
#include "shell/shell.h"
#include "shell/write.h"

namespace {

// Widths of the eight columns of an EXPLAIN listing.
constexpr int aExplainWidths[] = {4, 13, 4, 4, 4, 13, 2, 13};
static_assert(sizeof(aExplainWidths) / sizeof(aExplainWidths[0]) == 8);

// The line under column headers: each column's share is cut from it.
constexpr char kDashes[] =
    "--------------------------------------------------------------------------------------------"
    "------------------------";
static_assert(sizeof(kDashes) - 1 == 116);

// Columns beyond the remembered widths use this width.
constexpr int kDefaultColumnWidth = 10;

// One call's row.
struct Row {
  int count;
  const char* const* values;  // null: headers only
  const int* bytes;           // null: values are C strings
  const char* const* names;
  const int* types;  // null: no types

  bool hasValues() const { return values != nullptr; }
  bool isNull(int i) const { return values[i] == nullptr; }
  // The text of a value that is not NULL.
  std::string_view text(int i) const {
    return bytes != nullptr ? std::string_view(values[i], static_cast<size_t>(bytes[i]))
                            : std::string_view(values[i]);
  }
  // The value, or `nullText` for NULL.
  std::string_view shown(const ShellContext* p, int i) const {
    return isNull(i) ? std::string_view(p->nullText) : text(i);
  }
  // A column name; a missing one (no memory for it) is empty.
  std::string_view name(int i) const {
    return names != nullptr && names[i] != nullptr ? std::string_view(names[i])
                                                   : std::string_view();
  }
};

// Writes `text` in a column of `width` bytes: left-aligned, or right-aligned
// in the magnitude of a negative width, padded with blanks, cut when longer.
// A cut that would split a multi-byte UTF-8 character is moved before it (and
// the cell padded instead), so the output never holds half a character.
void writeCell(FILE* out, std::string_view text, int64_t width) {
  bool right = width < 0;
  size_t size = static_cast<size_t>(right ? -width : width);
  size_t shown = std::min(text.size(), size);
  if (shown < text.size()) {
    while (shown > 0 && (static_cast<unsigned char>(text[shown]) & 0xC0) == 0x80) shown--;
  }
  size_t pad = size - shown;
  if (right) shell_pad(out, pad);
  shell_write(out, text.substr(0, shown));
  if (!right) shell_pad(out, pad);
}

void renderLine(ShellContext* p, const Row& row, bool first) {
  if (!row.hasValues()) return;
  size_t width = 5;
  for (int i = 0; i < row.count; i++) width = std::max(width, row.name(i).size());
  FILE* out = p->out;
  if (!first) shell_write(out, p->rowSep);
  for (int i = 0; i < row.count; i++) {
    std::string_view name = row.name(i);
    shell_pad(out, width - name.size());
    shell_write(out, name);
    shell_write(out, " = ");
    shell_write(out, row.shown(p, i));
    shell_write(out, p->rowSep);
  }
}

// Modes column and explain.
void renderColumns(ShellContext* p, const Row& row, bool first) {
  const bool explain = p->queryMode == kModeExplain;
  const bool showHeaders = explain || p->showHeaders;
  const std::string_view rowSep = explain ? std::string_view("\n") : std::string_view(p->rowSep);
  FILE* out = p->out;
  auto endOfCell = [&](int i) { shell_write(out, i == row.count - 1 ? rowSep : "  "); };
  auto widthOf = [&](int i) {
    return i < kMaxColumnWidths ? p->shownWidths[i] : kDefaultColumnWidth;
  };

  if (first) {
    for (int i = 0; i < row.count && i < kMaxColumnWidths; i++) {
      int requested = explain ? (i < 8 ? aExplainWidths[i] : 0) : p->colWidths[i];
      int width = requested;
      if (width == 0) {
        size_t longest = std::max<size_t>(row.name(i).size(), kDefaultColumnWidth);
        std::string_view value = row.hasValues() ? row.shown(p, i) : std::string_view(p->nullText);
        longest = std::max(longest, value.size());
        width = static_cast<int>(std::min<size_t>(longest, 0x7FFFFFFF));
      }
      p->shownWidths[i] = width;
    }
    if (showHeaders) {
      for (int i = 0; i < row.count; i++) {
        writeCell(out, row.name(i), widthOf(i));
        endOfCell(i);
      }
      for (int i = 0; i < row.count; i++) {
        int64_t width = widthOf(i);
        writeCell(out, kDashes, width < 0 ? -width : width);
        endOfCell(i);
      }
    }
  }
  if (!row.hasValues()) return;
  for (int i = 0; i < row.count; i++) {
    int64_t width = widthOf(i);
    if (explain && !row.isNull(i) && row.text(i).size() > static_cast<size_t>(width)) {
      width = static_cast<int64_t>(row.text(i).size());
    }
    if (i == 1 && p->explainIndents != nullptr) {
      if (p->explainIndentPos < p->explainIndentCount) {
        shell_pad(out, static_cast<size_t>(p->explainIndents[p->explainIndentPos]));
      }
      p->explainIndentPos++;
    }
    writeCell(out, row.shown(p, i), width);
    endOfCell(i);
  }
}

// Modes list, ascii and tcl: the header line and the values joined by the
// separators, each written plainly or as a C string.
void renderJoined(ShellContext* p, const Row& row, bool first, bool escaped) {
  FILE* out = p->out;
  auto write = [&](std::string_view text) {
    if (escaped) {
      output_c_string(out, text);
    } else {
      shell_write(out, text);
    }
  };
  if (first && p->showHeaders) {
    for (int i = 0; i < row.count; i++) {
      if (i > 0) shell_write(out, p->colSep);
      write(row.name(i));
    }
    shell_write(out, p->rowSep);
  }
  if (!row.hasValues()) return;
  for (int i = 0; i < row.count; i++) {
    if (i > 0) shell_write(out, p->colSep);
    write(row.shown(p, i));
  }
  shell_write(out, p->rowSep);
}

void renderHtml(ShellContext* p, const Row& row, bool first) {
  FILE* out = p->out;
  if (first && p->showHeaders) {
    shell_write(out, "<TR>");
    for (int i = 0; i < row.count; i++) {
      shell_write(out, "<TH>");
      output_html_string(out, row.name(i));
      shell_write(out, "</TH>\n");
    }
    shell_write(out, "</TR>\n");
  }
  if (!row.hasValues()) return;
  shell_write(out, "<TR>");
  for (int i = 0; i < row.count; i++) {
    shell_write(out, "<TD>");
    output_html_string(out, row.shown(p, i));
    shell_write(out, "</TD>\n");
  }
  shell_write(out, "</TR>\n");
}

// A value of insert and quote modes as an SQL literal.
void writeSqlValue(ShellContext* p, const Row& row, int i) {
  FILE* out = p->out;
  const int type = row.types != nullptr ? row.types[i] : 0;
  if (row.isNull(i) || type == ZORBEL_NULL) {
    shell_write(out, "NULL");
    return;
  }
  std::string_view text = row.text(i);
  if (type == ZORBEL_TEXT) {
    output_quoted_string(out, text);
  } else if (type == ZORBEL_INTEGER || type == ZORBEL_FLOAT) {
    // An infinite real reads "Inf", which SQL would take for a column name;
    // 1e999 reads back as the same infinity.
    if (type == ZORBEL_FLOAT && (text == "Inf" || text == "+Inf")) {
      shell_write(out, "1e999");
    } else if (type == ZORBEL_FLOAT && text == "-Inf") {
      shell_write(out, "-1e999");
    } else {
      shell_write(out, text);
    }
  } else if (type == ZORBEL_BLOB && p->curRows != nullptr) {
    const void* blob = p->curRows->columnBlob(i);
    output_hex_blob(out, blob, p->curRows->columnBytes(i));
  } else if (isNumber(text)) {
    shell_write(out, text);
  } else {
    output_quoted_string(out, text);
  }
}

void renderInsert(ShellContext* p, const Row& row) {
  if (!row.hasValues()) return;
  FILE* out = p->out;
  shell_write(out, "INSERT INTO ");
  shell_write(out, p->insertTable != nullptr ? p->insertTable : "table");
  if (p->showHeaders) {
    shell_putc(out, '(');
    for (int i = 0; i < row.count; i++) {
      if (i > 0) shell_putc(out, ',');
      shell_write(out, row.name(i));
    }
    shell_putc(out, ')');
  }
  shell_write(out, " VALUES(");
  for (int i = 0; i < row.count; i++) {
    if (i > 0) shell_putc(out, ',');
    writeSqlValue(p, row, i);
  }
  shell_write(out, ");\n");
}

void renderQuote(ShellContext* p, const Row& row, bool first) {
  FILE* out = p->out;
  if (first && p->showHeaders) {
    for (int i = 0; i < row.count; i++) {
      if (i > 0) shell_putc(out, ',');
      output_quoted_string(out, row.name(i));
    }
    shell_putc(out, '\n');
  }
  if (!row.hasValues()) return;
  for (int i = 0; i < row.count; i++) {
    if (i > 0) shell_putc(out, ',');
    writeSqlValue(p, row, i);
  }
  shell_putc(out, '\n');
}

void renderCsv(ShellContext* p, const Row& row, bool first) {
  if (first && p->showHeaders) {
    for (int i = 0; i < row.count; i++) {
      std::string_view name = row.name(i);
      output_csv(p, name.data() != nullptr ? name.data() : "", name.size(), i < row.count - 1);
    }
    shell_write(p->out, p->rowSep);
  }
  if (!row.hasValues() || row.count == 0) return;
  for (int i = 0; i < row.count; i++) {
    if (row.isNull(i)) {
      output_csv(p, nullptr, 0, i < row.count - 1);
    } else {
      std::string_view text = row.text(i);
      output_csv(p, text.data(), text.size(), i < row.count - 1);
    }
  }
  shell_write(p->out, p->rowSep);
}

bool isSpace(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

// Mode prettyprint: a schema statement with its white space squeezed and, when
// long, one line per top-level item of its parenthesised list.
void renderPretty(ShellContext* p, const Row& row) {
  if (!row.hasValues() || row.count < 1) return;
  FILE* out = p->out;
  std::string text(row.shown(p, 0));
  if (zorbel3_strlike("CREATE VIEW%", text.c_str(), 0) == 0 ||
      zorbel3_strlike("CREATE TRIG%", text.c_str(), 0) == 0) {
    shell_write(out, text);
    shell_write(out, ";\n");
    return;
  }
  // Squeeze white space: one blank character per run, none after "(" or
  // before "(" and ")", none at either end.
  std::string z;
  z.reserve(text.size());
  size_t i = 0;
  while (i < text.size() && isSpace(text[i])) i++;
  for (; i < text.size(); i++) {
    char c = text[i];
    if (isSpace(c)) {
      if (!z.empty() && (isSpace(z.back()) || z.back() == '(')) continue;
    } else if ((c == '(' || c == ')') && !z.empty() && isSpace(z.back())) {
      z.pop_back();
    }
    z.push_back(c);
  }
  while (!z.empty() && isSpace(z.back())) z.pop_back();

  if (z.size() > 78) {
    // Break after "(" and "," at depth 1 and before the ")" that closes the
    // list. Quote characters open spans, but as a span may be closed by
    // another kind of quote, the depth counts parentheses everywhere.
    std::string lineText;
    int depth = 0;
    char spanEnd = 0;
    int breaks = 0;
    for (size_t k = 0; k < z.size(); k++) {
      char c = z[k];
      if (c == spanEnd) {
        spanEnd = 0;
      } else if (c == '"' || c == '\'' || c == '`') {
        spanEnd = c;
      } else if (c == '[') {
        spanEnd = ']';
      } else if (c == '(') {
        depth++;
      } else if (c == ')') {
        depth--;
        if (breaks > 0 && depth == 0 && !lineText.empty()) {
          printSchemaLine(out, lineText, "\n");
          lineText.clear();
        }
      }
      lineText.push_back(c);
      if (depth == 1 && (c == '(' || c == ',' || c == '\n')) {
        if (c == '\n') lineText.pop_back();
        printSchemaLine(out, lineText, "\n  ");
        lineText.clear();
        breaks++;
        while (k + 1 < z.size() && isSpace(z[k + 1])) k++;
      }
    }
    z = lineText;
  }
  printSchemaLine(out, z, ";\n");
}

void renderSemi(ShellContext* p, const Row& row) {
  if (!row.hasValues() || row.count < 1) return;
  printSchemaLine(p->out, row.shown(p, 0), ";\n");
}

}  // namespace

int shell_callback(ShellContext* p, int columnCount, const char* const* values,
                   const char* const* names, const int* types, const int* valueBytes) {
  const Row row{columnCount, values, valueBytes, names, types};
  const bool first = p->rowsShown == 0;
  p->rowsShown++;
  switch (p->queryMode) {
    case kModeLine:
      renderLine(p, row, first);
      break;
    case kModeColumn:
    case kModeExplain:
      renderColumns(p, row, first);
      break;
    case kModeSemi:
      renderSemi(p, row);
      break;
    case kModeHtml:
      renderHtml(p, row, first);
      break;
    case kModeInsert:
      renderInsert(p, row);
      break;
    case kModeQuote:
      renderQuote(p, row, first);
      break;
    case kModeTcl:
      renderJoined(p, row, first, true);
      break;
    case kModeCsv:
      renderCsv(p, row, first);
      break;
    case kModePretty:
      renderPretty(p, row);
      break;
    case kModeList:
    case kModeAscii:
    default:
      renderJoined(p, row, first, false);
      break;
  }
  return 0;
}

int callback(void* context, int columnCount, char** values, char** names) {
  return shell_callback(static_cast<ShellContext*>(context), columnCount, values, names, nullptr);
}
