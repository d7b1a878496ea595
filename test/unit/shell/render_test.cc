// Result rendering in every output mode, byte for byte, from fixed rows of
// every storage class: integers, reals as the engine writes them, text with
// quotes, separators, newlines, NUL bytes and multi-byte UTF-8, blobs, NULL
// and empty results. Also the widths of column mode, the explain layout with
// its loop indentation, the schema pretty-printer and the row stepping
// (out-of-memory and step errors).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "shell/row_source.h"
#include "shell/shell.h"
#include "test/unit/shell/fixed_rows.h"
#include "zorbel3/core/mem.h"

namespace {

using namespace std::string_literals;

// A shell context whose output goes to a temporary file.
class ShellRender : public testing::Test {
 protected:
  void SetUp() override {
    shell_context_init(&shell_);
    out_ = tmpfile();
    ASSERT_NE(out_, nullptr);
    shell_.out = out_;
  }
  void TearDown() override {
    explain_data_delete(&shell_);
    std::free(shell_.insertTable);
    fclose(out_);
  }

  // Everything written so far, and starts afresh.
  std::string output() {
    fflush(out_);
    std::string text;
    rewind(out_);
    char chunk[4096];
    for (size_t n; (n = fread(chunk, 1, sizeof chunk, out_)) > 0;) text.append(chunk, n);
    rewind(out_);
    EXPECT_EQ(ftruncate(fileno(out_), 0), 0);
    return text;
  }

  // Renders `rows` as one statement with text `sql`, as shell_exec does.
  std::string render(RowSource* rows, const char* sql = "SELECT") {
    shell_.rowsShown = 0;
    EXPECT_EQ(render_statement_rows(&shell_, rows, sql), ZORBEL_OK);
    return output();
  }

  // Runs a dot-command line; returns its result.
  int command(const std::string& line) {
    std::string copy = line;
    return do_meta_command(copy.data(), &shell_);
  }

  ShellContext shell_;
  FILE* out_ = nullptr;
};

// One table of values of every storage class, rendered in every mode.
const std::string kBlobBytes(
    "\0\xff"
    "A",
    3);
const std::string kUtf8 = "two\nlines\t\xC3\xBC\xE2\x9C\x93";  // ends in u-umlaut, check mark

FixedRows valueTable() {
  return FixedRows({"id", "real", "txt", "data", "nothing"},
                   {
                       {Int("1"), Real("2.5"), Text("it's"), Blob(kBlobBytes), Null()},
                       {Int("-17"), Real("1.0e+20"), Text("a|b,\"c\""), Blob(""), Text("")},
                       {Int("0"), Real("-0.125"), Text(kUtf8), Blob("A"), Null()},
                   });
}

TEST_F(ShellRender, EveryModeRendersTheValueTable) {
  struct Case {
    const char* setup;  // dot-commands, one per line
    std::string expected;
  } cases[] = {
      {".mode list",
       "1|2.5|it's|"s + kBlobBytes + "|\n-17|1.0e+20|a|b,\"c\"||\n0|-0.125|" + kUtf8 + "|A|\n"},
      {".mode list\n.headers on", "id|real|txt|data|nothing\n1|2.5|it's|"s + kBlobBytes +
                                      "|\n-17|1.0e+20|a|b,\"c\"||\n0|-0.125|" + kUtf8 + "|A|\n"},
      {".mode line\n.headers on",
       "     id = 1\n   real = 2.5\n    txt = it's\n   data = "s + kBlobBytes +
           "\nnothing = \n"
           "\n"
           "     id = -17\n   real = 1.0e+20\n    txt = a|b,\"c\"\n   data = \nnothing = \n"
           "\n"
           "     id = 0\n   real = -0.125\n    txt = " +
           kUtf8 + "\n   data = A\nnothing = \n"},
      {".mode column\n.headers on",
       "id          real        txt         data        nothing   \n"
       "----------  ----------  ----------  ----------  ----------\n"
       "1           2.5         it's        "s +
           kBlobBytes +
           "         "
           "          \n"
           "-17         1.0e+20     a|b,\"c\"                           \n"
           "0           -0.125      two\nlines\t  A                     \n"},
      {".mode column", "1           2.5         it's        "s + kBlobBytes +
                           "                   \n"
                           "-17         1.0e+20     a|b,\"c\"                           \n"
                           "0           -0.125      two\nlines\t  A                     \n"},
      {".mode html\n.headers on",
       "<TR><TH>id</TH>\n<TH>real</TH>\n<TH>txt</TH>\n<TH>data</TH>\n<TH>nothing</TH>\n</TR>\n"
       "<TR><TD>1</TD>\n<TD>2.5</TD>\n<TD>it&#39;s</TD>\n<TD>"s +
           kBlobBytes +
           "</TD>\n<TD></TD>\n</TR>\n"
           "<TR><TD>-17</TD>\n<TD>1.0e+20</TD>\n<TD>a|b,&quot;c&quot;</TD>\n<TD></TD>\n"
           "<TD></TD>\n</TR>\n"
           "<TR><TD>0</TD>\n<TD>-0.125</TD>\n<TD>" +
           kUtf8 + "</TD>\n<TD>A</TD>\n<TD></TD>\n</TR>\n"},
      {".mode insert t",
       "INSERT INTO t VALUES(1,2.5,'it''s',X'00ff41',NULL);\n"
       "INSERT INTO t VALUES(-17,1.0e+20,'a|b,\"c\"',X'','');\n"
       "INSERT INTO t VALUES(0,-0.125,'" +
           kUtf8 + "',X'41',NULL);\n"},
      {".mode insert t\n.headers on",
       "INSERT INTO t(id,real,txt,data,nothing) VALUES(1,2.5,'it''s',X'00ff41',NULL);\n"
       "INSERT INTO t(id,real,txt,data,nothing) VALUES(-17,1.0e+20,'a|b,\"c\"',X'','');\n"
       "INSERT INTO t(id,real,txt,data,nothing) VALUES(0,-0.125,'" +
           kUtf8 + "',X'41',NULL);\n"},
      {".mode quote\n.headers on",
       "'id','real','txt','data','nothing'\n"
       "1,2.5,'it''s',X'00ff41',NULL\n"
       "-17,1.0e+20,'a|b,\"c\"',X'',''\n"
       "0,-0.125,'" +
           kUtf8 + "',X'41',NULL\n"},
      {".mode tcl\n.headers on",
       "\"id\" \"real\" \"txt\" \"data\" \"nothing\"\n"
       "\"1\" \"2.5\" \"it's\" \"\\000\\377A\" \"\"\n"
       "\"-17\" \"1.0e+20\" \"a|b,\\\"c\\\"\" \"\" \"\"\n"
       "\"0\" \"-0.125\" \"two\\nlines\\t\\303\\274\\342\\234\\223\" \"A\" \"\"\n"},
      {".mode csv\n.headers on",
       "id,real,txt,data,nothing\r\n"
       "1,2.5,\"it's\",\""s +
           kBlobBytes +
           "\",\r\n"
           "-17,1.0e+20,\"a|b,\"\"c\"\"\",\"\",\"\"\r\n"
           "0,-0.125,\"" +
           kUtf8 + "\",A,\r\n"},
      {".mode ascii\n.headers on",
       "id\x1Freal\x1Ftxt\x1F"
       "data\x1Fnothing\x1E"
       "1\x1F"
       "2.5\x1Fit's\x1F"s +
           kBlobBytes +
           "\x1F\x1E"
           "-17\x1F"
           "1.0e+20\x1F"
           "a|b,\"c\"\x1F\x1F\x1E"
           "0\x1F-0.125\x1F" +
           kUtf8 +
           "\x1F"
           "A\x1F\x1E"},
      {".mode tabs\n.headers on",
       "id\treal\ttxt\tdata\tnothing\n"
       "1\t2.5\tit's\t"s +
           kBlobBytes +
           "\t\n"
           "-17\t1.0e+20\ta|b,\"c\"\t\t\n"
           "0\t-0.125\t" +
           kUtf8 + "\tA\t\n"},
      // .explain on: the explain widths (4, 13, 4, 4, 4, ...) and headers
      // always; a longer value widens its cell, a longer name is cut.
      {".explain on",
       "id    real           txt   data  noth\n"
       "----  -------------  ----  ----  ----\n"
       "1     2.5            it's  "s +
           kBlobBytes +
           "       \n"
           "-17   1.0e+20        a|b,\"c\"            \n"
           "0     -0.125         " +
           kUtf8 + "  A         \n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.setup);
    ShellContext fresh;
    shell_context_init(&fresh);
    fresh.out = out_;
    std::free(shell_.insertTable);
    shell_ = fresh;
    size_t start = 0;
    std::string setup = c.setup;
    while (start < setup.size()) {
      size_t end = setup.find('\n', start);
      if (end == std::string::npos) end = setup.size();
      ASSERT_EQ(command(setup.substr(start, end - start)), 0);
      start = end + 1;
    }
    FixedRows rows = valueTable();
    EXPECT_EQ(render(&rows), c.expected);
  }
  // Semi is the mode of the schema listing: the first value of each row and ";".
  shell_.outMode = kModeSemi;
  FixedRows rows = valueTable();
  EXPECT_EQ(render(&rows), "1;\n-17;\n0;\n");
}

TEST_F(ShellRender, NullTextAppearsWhereverNullIsShownAsText) {
  struct Case {
    const char* mode;
    std::string expected;
  } cases[] = {
      {"list", "-|\n"},
      {"line", "    a = -\n    b = \n"},
      {"csv", "-,\"\"\r\n"},
      {"html", "<TR><TD>-</TD>\n<TD></TD>\n</TR>\n"},
      {"tcl", "\"-\" \"\"\n"},
      {"column", "-                     \n"},
      // SQL modes write NULL whatever the setting.
      {"quote", "NULL,''\n"},
      {"insert", "INSERT INTO table VALUES(NULL,'');\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    ASSERT_EQ(command(".mode "s + c.mode), 0);
    ASSERT_EQ(command(".nullvalue -"), 0);
    FixedRows rows({"a", "b"}, {{Null(), Text("")}});
    EXPECT_EQ(render(&rows), c.expected);
  }
}

TEST_F(ShellRender, EmptyResultsWriteNothingEvenWithHeaders) {
  ASSERT_EQ(command(".headers on"), 0);
  for (const char* mode : {"list", "line", "column", "html", "insert", "quote", "tcl", "csv"}) {
    SCOPED_TRACE(mode);
    ASSERT_EQ(command(".mode "s + mode), 0);
    FixedRows rows({"a", "b"}, {});
    EXPECT_EQ(render(&rows), "");
    EXPECT_EQ(shell_.rowsShown, 0);
  }
}

// A call without values renders what a first row writes before its values.
TEST_F(ShellRender, HeadersOnlyCalls) {
  struct Case {
    const char* mode;
    std::string expected;
  } cases[] = {
      {"list", "a|b\n"},
      {"line", ""},
      {"column", "a           b         \n----------  ----------\n"},
      {"html", "<TR><TH>a</TH>\n<TH>b</TH>\n</TR>\n"},
      {"insert", ""},
      {"quote", "'a','b'\n"},
      {"tcl", "\"a\" \"b\"\n"},
      {"csv", "a,b\r\n"},
  };
  ASSERT_EQ(command(".headers on"), 0);
  const char* names[] = {"a", "b"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    ASSERT_EQ(command(".mode "s + c.mode), 0);
    shell_.rowsShown = 0;
    EXPECT_EQ(shell_callback(&shell_, 2, nullptr, names, nullptr), 0);
    EXPECT_EQ(output(), c.expected);
  }
}

TEST_F(ShellRender, HeadersOncePerStatement) {
  ASSERT_EQ(command(".headers on"), 0);
  std::vector<std::vector<FixedValue>> many(50, {Int("7")});
  FixedRows first({"n"}, many);
  std::string expected = "n\n";
  for (int i = 0; i < 50; i++) expected += "7\n";
  EXPECT_EQ(render(&first), expected);
  // The next statement starts its own result.
  FixedRows second({"m"}, {{Int("8")}});
  EXPECT_EQ(render(&second), "m\n8\n");
}

TEST_F(ShellRender, ColumnWidths) {
  ASSERT_EQ(command(".mode column"), 0);
  ASSERT_EQ(command(".headers on"), 0);
  // A positive width cuts and pads on the right, a negative one aligns right.
  ASSERT_EQ(command(".width 5 -5"), 0);
  FixedRows cut({"abcdefgh", "b"}, {{Text("1234567"), Text("xy")}, {Int("1"), Int("-123456")}});
  EXPECT_EQ(render(&cut),
            "abcde      b\n"
            "-----  -----\n"
            "12345     xy\n"
            "1      -1234\n");
  // Without widths: the longest of the name, 10 and the first value; a later
  // longer value is cut to that.
  ASSERT_EQ(command(".width 0 0"), 0);
  FixedRows automatic({"a", "long_column_name"},
                      {{Text("xyz"), Int("1")}, {Text("0123456789abc"), Int("2")}});
  EXPECT_EQ(render(&automatic),
            "a           long_column_name\n"
            "----------  ----------------\n"
            "xyz         1               \n"
            "0123456789  2               \n");
  FixedRows wideFirst({"a"}, {{Text("a first value of 26 bytes.")}, {Text("short")}});
  EXPECT_EQ(render(&wideFirst),
            "a                         \n"
            "--------------------------\n"
            "a first value of 26 bytes.\n"
            "short                     \n");
  // A width above the 116 dashes: the dashes end, the padding goes on.
  ASSERT_EQ(command(".width 120"), 0);
  FixedRows wide({"w"}, {{Text("v")}});
  EXPECT_EQ(render(&wide), "w" + std::string(119, ' ') + "\n" + std::string(116, '-') +
                               std::string(4, ' ') + "\n" + "v" + std::string(119, ' ') + "\n");
  // Headers off: no header lines, the same widths.
  ASSERT_EQ(command(".headers off"), 0);
  ASSERT_EQ(command(".width 3"), 0);
  FixedRows plain({"x"}, {{Text("abcdef")}});
  EXPECT_EQ(render(&plain), "abc\n");
}

// A cut never leaves half of a multi-byte character: the cell is padded
// instead.
TEST_F(ShellRender, ColumnCutsKeepUtf8Characters) {
  ASSERT_EQ(command(".mode column"), 0);
  const std::string text = "a\xC3\xBC\xE2\x9C\x93";  // a, u-umlaut (2 bytes), check mark (3)
  struct Case {
    const char* width;
    std::string expected;
  } cases[] = {
      {"1", "a\n"},           {"2", "a \n"},      {"3", "a\xC3\xBC\n"}, {"4", "a\xC3\xBC \n"},
      {"5", "a\xC3\xBC  \n"}, {"6", text + "\n"}, {"7", text + " \n"},  {"-4", " a\xC3\xBC\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.width);
    ASSERT_EQ(command(".width "s + c.width), 0);
    FixedRows rows({"u"}, {{Text(text)}});
    EXPECT_EQ(render(&rows), c.expected);
  }
}

TEST_F(ShellRender, ColumnsBeyondTheRememberedWidths) {
  ASSERT_EQ(command(".mode column"), 0);
  std::vector<std::string> names;
  std::vector<FixedValue> first;
  std::vector<FixedValue> second;
  for (int i = 0; i < 102; i++) {
    names.push_back(std::string("c").append(std::to_string(i)));
    first.push_back(Text(std::string(12, 'x')));
    second.push_back(Text(std::string(12, 'y')));
  }
  FixedRows rows(names, {first, second});
  std::string text = render(&rows);
  // The first 100 columns are 12 wide from the first row; later ones 10.
  std::string line1;
  std::string line2;
  for (int i = 0; i < 102; i++) {
    std::string sep = i == 101 ? "\n" : "  ";
    line1 += (i < 100 ? std::string(12, 'x') : std::string(10, 'x')) + sep;
    line2 += (i < 100 ? std::string(12, 'y') : std::string(10, 'y')) + sep;
  }
  EXPECT_EQ(text, line1 + line2);
}

TEST_F(ShellRender, ValuesOfAnySizePrintWhole) {
  const std::string big(1 << 20, 'q');
  const std::string withNul("a\0b\0"s);
  FixedRows rows({"v", "w"}, {{Text(big), Text(withNul)}});
  EXPECT_EQ(render(&rows), big + "|" + withNul + "\n");
  ASSERT_EQ(command(".mode csv"), 0);
  FixedRows again({"v", "w"}, {{Text(big), Text(withNul)}});
  EXPECT_EQ(render(&again), big + ",\"" + withNul + "\"\r\n");
  ASSERT_EQ(command(".mode quote"), 0);
  FixedRows quoted({"v"}, {{Text(withNul + "'")}});
  EXPECT_EQ(render(&quoted), "'" + withNul + "'''\n");
}

TEST_F(ShellRender, CsvQuoting) {
  ASSERT_EQ(command(".mode csv"), 0);
  struct Case {
    FixedValue value;
    std::string expected;
  } cases[] = {
      {Text("plain"), "plain"},
      {Text("a,b"), "\"a,b\""},
      {Text("a\"b"), "\"a\"\"b\""},
      {Text("it's"), "\"it's\""},
      {Text("a b"), "\"a b\""},
      {Text("tab\there"), "\"tab\there\""},
      {Text("caf\xC3\xA9"), "\"caf\xC3\xA9\""},
      {Text("del\x7F"), "\"del\x7F\""},
      {Text(""), "\"\""},
      {Null(), ""},
      {Int("-5"), "-5"},
      {Real("1.5e-07"), "1.5e-07"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    FixedRows rows({"v"}, {{c.value}});
    EXPECT_EQ(render(&rows), c.expected + "\r\n");
  }
  // A separator of several bytes forces quotes only where it occurs whole,
  // at any position.
  ASSERT_EQ(command(".separator ::"), 0);
  FixedRows rows({"a", "b", "c"}, {{Text("x:y"), Text("x::y"), Text("xy::")}});
  EXPECT_EQ(render(&rows), "x:y::\"x::y\"::\"xy::\"\r\n");
}

TEST_F(ShellRender, SqlLiteralsOfInsertAndQuoteModes) {
  ASSERT_EQ(command(".mode insert"), 0);
  // With types: text is quoted even when it looks like a number; reals keep
  // their text, infinities become 1e999.
  FixedRows typed({"a", "b", "c", "d", "e", "f"}, {{Text("12"), Text("-1.5e3"), Int("12"),
                                                    Real("Inf"), Real("-Inf"), Blob("\x01\xab")}});
  EXPECT_EQ(render(&typed), "INSERT INTO table VALUES('12','-1.5e3',12,1e999,-1e999,X'01ab');\n");
  // Without types (rows of zorbel3_exec): what reads as a number is written
  // as it is, everything else quoted.
  const char* values[] = {"12", "-1.5e3", "+7", "1.", "1e", "abc", "0x10", nullptr, " 1"};
  const char* names[] = {"a", "b", "c", "d", "e", "f", "g", "h", "i"};
  shell_.rowsShown = 0;
  shell_.queryMode = kModeQuote;
  EXPECT_EQ(callback(&shell_, 9, const_cast<char**>(values), const_cast<char**>(names)), 0);
  EXPECT_EQ(output(), "12,-1.5e3,+7,'1.','1e','abc','0x10',NULL,' 1'\n");
}

TEST_F(ShellRender, InsertTableNames) {
  struct Case {
    const char* command;
    const char* expected;
  } cases[] = {
      {".mode insert", "INSERT INTO table VALUES(1);\n"},
      {".mode insert _t9", "INSERT INTO _t9 VALUES(1);\n"},
      {".mode insert 'my table'", "INSERT INTO 'my table' VALUES(1);\n"},
      {".mode insert it's", "INSERT INTO 'it''s' VALUES(1);\n"},
      {".mode insert 9lives", "INSERT INTO '9lives' VALUES(1);\n"},
      {".mode insert ''", "INSERT INTO '' VALUES(1);\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    ASSERT_EQ(command(c.command), 0);
    FixedRows rows({"x"}, {{Int("1")}});
    EXPECT_EQ(render(&rows), c.expected);
  }
}

TEST_F(ShellRender, HtmlEscapesHeadersAndValues) {
  ASSERT_EQ(command(".mode html"), 0);
  ASSERT_EQ(command(".headers on"), 0);
  FixedRows rows({"<a&b>"}, {{Text("\"it's\" <&>")}});
  EXPECT_EQ(render(&rows),
            "<TR><TH>&lt;a&amp;b&gt;</TH>\n</TR>\n"
            "<TR><TD>&quot;it&#39;s&quot; &lt;&amp;&gt;</TD>\n</TR>\n");
}

TEST_F(ShellRender, SeparatorsOfListMode) {
  ASSERT_EQ(command(".separator ,, ;\\n"), 0);
  ASSERT_EQ(command(".headers on"), 0);
  FixedRows rows({"a", "b"}, {{Text("1"), Text("x,,y")}, {Null(), Int("2")}});
  // The separator inside a value is not quoted in list mode.
  EXPECT_EQ(render(&rows), "a,,b;\n1,,x,,y;\n,,2;\n");
}

TEST_F(ShellRender, LineModeNameWidth) {
  ASSERT_EQ(command(".mode line"), 0);
  FixedRows shortNames({"a", "bb"}, {{Int("1"), Int("2")}, {Int("3"), Int("4")}});
  EXPECT_EQ(render(&shortNames), "    a = 1\n   bb = 2\n\n    a = 3\n   bb = 4\n");
  ASSERT_EQ(command(".separator | ~"), 0);
  FixedRows longName({"a_long_name", "b"}, {{Int("1"), Text("x")}, {Int("2"), Null()}});
  EXPECT_EQ(render(&longName), "a_long_name = 1~          b = x~~a_long_name = 2~          b = ~");
}

// Semi and prettyprint are the modes of the schema listings.
TEST_F(ShellRender, SchemaLines) {
  struct Case {
    int mode;
    std::string sql;
    std::string expected;
  } cases[] = {
      {kModeSemi, "CREATE TABLE t(a)", "CREATE TABLE t(a);\n"},
      {kModeSemi, "CREATE TABLE \"t\"(a)", "CREATE TABLE IF NOT EXISTS \"t\"(a);\n"},
      {kModeSemi, "CREATE TABLE 't'(a)", "CREATE TABLE IF NOT EXISTS 't'(a);\n"},
      {kModeSemi, "create table \"t\"(a)", "create table \"t\"(a);\n"},
      {kModePretty, "CREATE VIEW v AS SELECT   1", "CREATE VIEW v AS SELECT   1;\n"},
      {kModePretty, "create trigger r after insert on t begin select 1; end",
       "create trigger r after insert on t begin select 1; end;\n"},
      // Short: only white space is squeezed.
      {kModePretty, "  CREATE TABLE t (\n  a INT ,\n   b   TEXT\n )  ",
       "CREATE TABLE t(a INT ,\nb TEXT);\n"},
      // Long: one line per item of the top-level list.
      {kModePretty,
       "CREATE TABLE long_table_name(first_column INTEGER PRIMARY KEY, second_column TEXT NOT "
       "NULL, third_column REAL DEFAULT (0.5))",
       "CREATE TABLE long_table_name(\n"
       "  first_column INTEGER PRIMARY KEY,\n"
       "  second_column TEXT NOT NULL,\n"
       "  third_column REAL DEFAULT(0.5)\n"
       ");\n"},
      {kModePretty,
       "CREATE TABLE \"quoted name\"(first_column INTEGER, second_column TEXT, third_column_x "
       "BLOB) WITHOUT ROWID",
       "CREATE TABLE IF NOT EXISTS \"quoted name\"(\n"
       "  first_column INTEGER,\n"
       "  second_column TEXT,\n"
       "  third_column_x BLOB\n"
       ") WITHOUT ROWID;\n"},
      // Parentheses inside an item stay on its line.
      {kModePretty,
       "CREATE TABLE t(a_column_with_a_long_name INTEGER,\n b_column_with_a_long_name TEXT "
       "CHECK(b_column_with_a_long_name <> 'x'))",
       "CREATE TABLE t(\n"
       "  a_column_with_a_long_name INTEGER,\n"
       "  b_column_with_a_long_name TEXT CHECK(b_column_with_a_long_name <> 'x')\n"
       ");\n"},
      // A newline kept by the squeeze breaks the line at depth 1 too.
      {kModePretty,
       "CREATE TABLE t(a_column_with_a_long_name INTEGER\n, b_column_with_a_long_name TEXT NOT "
       "NULL DEFAULT 'x')",
       "CREATE TABLE t(\n"
       "  a_column_with_a_long_name INTEGER\n"
       "  ,\n"
       "  b_column_with_a_long_name TEXT NOT NULL DEFAULT 'x'\n"
       ");\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    shell_.outMode = c.mode;
    FixedRows rows({"sql"}, {{Text(c.sql)}});
    EXPECT_EQ(render(&rows), c.expected);
  }
}

// The eight columns of an EXPLAIN listing, one row per instruction.
std::vector<FixedValue> op(int address, const char* opcode, int p1, int p2) {
  return {Int(std::to_string(address)),
          Text(opcode),
          Int(std::to_string(p1)),
          Int(std::to_string(p2)),
          Int("0"),
          Text(""),
          Text("00"),
          Null()};
}

const std::vector<std::string> kExplainNames = {"addr", "opcode", "p1", "p2",
                                                "p3",   "p4",     "p5", "comment"};

// An instruction line of the explain layout, with `indent` blanks before the
// opcode.
std::string opLine(int address, const char* opcode, int p1, int p2, int indent) {
  char line[200];
  std::snprintf(line, sizeof line, "%-4d  %*s%-13s  %-4d  %-4d  0                    00  %-13s\n",
                address, indent, "", opcode, p1, p2, "");
  return line;
}

const char kExplainHeader[] =
    "addr  opcode         p1    p2    p3    p4             p5  comment      \n"
    "----  -------------  ----  ----  ----  -------------  --  -------------\n";

TEST_F(ShellRender, ExplainListingsIndentLoopBodies) {
  // Two nested loops closed by Next, a co-routine entered by Goto, a Goto
  // with P1 set, and a sub-program whose addresses start again at 0.
  FixedRows rows(kExplainNames,
                 {
                     op(0, "Init", 0, 12),
                     op(1, "OpenRead", 0, 2),
                     op(2, "OpenRead", 1, 3),
                     op(3, "Rewind", 0, 10),
                     op(4, "Rewind", 1, 8),
                     op(5, "Column", 0, 0),
                     op(6, "Column", 1, 0),
                     op(7, "ResultRow", 1, 2),
                     op(8, "Next", 1, 5),
                     op(9, "Next", 0, 4),
                     op(10, "Halt", 0, 0),
                     op(11, "Yield", 1, 13),
                     op(12, "Goto", 0, 11),
                     op(13, "Goto", 1, 10),
                     op(20, "Next", 0, 0),
                 },
                 "EXPLAIN SELECT a FROM t");
  std::string expected = kExplainHeader;
  const int indents[] = {0, 0, 0, 0, 2, 4, 4, 4, 2, 0, 2, 4, 2, 0, 0};
  struct Instruction {
    int address;
    const char* opcode;
    int p1;
    int p2;
  } program[] = {{0, "Init", 0, 12},   {1, "OpenRead", 0, 2},  {2, "OpenRead", 1, 3},
                 {3, "Rewind", 0, 10}, {4, "Rewind", 1, 8},    {5, "Column", 0, 0},
                 {6, "Column", 1, 0},  {7, "ResultRow", 1, 2}, {8, "Next", 1, 5},
                 {9, "Next", 0, 4},    {10, "Halt", 0, 0},     {11, "Yield", 1, 13},
                 {12, "Goto", 0, 11},  {13, "Goto", 1, 10},    {20, "Next", 0, 0}};
  // Row 14 is a sub-program's Next back to its own address 0, which lies
  // before the first row: the range is clipped to rows 0 .. 13, adding 2 to
  // every one of them.
  for (int i = 0; i < 15; i++) {
    const Instruction& in = program[i];
    expected += opLine(in.address, in.opcode, in.p1, in.p2, indents[i] + (i < 14 ? 2 : 0));
  }
  EXPECT_EQ(render(&rows, "EXPLAIN SELECT a FROM t"), expected);
  EXPECT_EQ(rows.resets(), 1) << "the listing is run once for the indentation and rewound";
  EXPECT_EQ(shell_.explainIndents, nullptr) << "the indentation is released afterwards";
  EXPECT_EQ(shell_.queryMode, kModeExplain);
}

TEST_F(ShellRender, ExplainLayoutIsChosenOnlyForExplainListings) {
  auto listing = [] {
    return FixedRows(kExplainNames, {op(0, "Init", 0, 1), op(1, "Halt", 0, 0)},
                     "  explain select 1");
  };
  // explainAuto on (the default): the explain layout, whatever outMode is.
  {
    FixedRows rows = listing();
    EXPECT_EQ(render(&rows, "explain select 1"),
              kExplainHeader + opLine(0, "Init", 0, 1, 0) + opLine(1, "Halt", 0, 0, 0));
  }
  // Eight columns but another statement: the current mode.
  {
    FixedRows rows(kExplainNames, {op(0, "Init", 0, 1)}, "SELECT 1,2,3,4,5,6,7,8");
    EXPECT_EQ(render(&rows, "SELECT 1,2,3,4,5,6,7,8"), "0|Init|0|1|0||00|\n");
  }
  // An EXPLAIN text whose columns are not the listing's: the current mode,
  // and the statement is rewound before its real run.
  {
    std::vector<std::string> names = kExplainNames;
    names[7] = "remark";
    FixedRows rows(names, {op(0, "Init", 0, 1)}, "EXPLAIN x");
    EXPECT_EQ(render(&rows, "EXPLAIN x"), "0|Init|0|1|0||00|\n");
    EXPECT_EQ(rows.resets(), 1);
    EXPECT_EQ(shell_.queryMode, kModeList);
  }
  // explainAuto off: EXPLAIN output in the current mode.
  ASSERT_EQ(command(".explain off"), 0);
  {
    FixedRows rows = listing();
    EXPECT_EQ(render(&rows, "explain select 1"), "0|Init|0|1|0||00|\n1|Halt|0|0|0||00|\n");
  }
  // .explain on: every statement in the explain layout; a listing indented.
  ASSERT_EQ(command(".explain on"), 0);
  {
    FixedRows rows({"a"}, {{Int("1")}});
    EXPECT_EQ(render(&rows), "a   \n----\n1   \n");
  }
  // Columns past the eight of a listing get automatic widths.
  {
    std::vector<std::string> names;
    std::vector<FixedValue> values;
    for (int i = 0; i < 10; i++) {
      names.push_back(std::string(1, static_cast<char>('a' + i)));
      values.push_back(Int(std::to_string(i)));
    }
    FixedRows rows(names, {values});
    std::string expected =
        "a     b              c     d     e     f              g   h              i"
        "           j         \n"
        "----  -------------  ----  ----  ----  -------------  --  -------------  "
        "----------  ----------\n"
        "0     1              2     3     4     5              6   7              8"
        "           9         \n";
    EXPECT_EQ(render(&rows), expected);
  }
  {
    FixedRows rows(kExplainNames,
                   {op(0, "Rewind", 0, 3), op(1, "Column", 0, 0), op(2, "Next", 0, 1)},
                   "EXPLAIN y");
    EXPECT_EQ(render(&rows, "EXPLAIN y"), kExplainHeader + opLine(0, "Rewind", 0, 3, 0) +
                                              opLine(1, "Column", 0, 0, 2) +
                                              opLine(2, "Next", 0, 1, 0));
  }
}

// A listing whose indentation run is cut short is not shown wrongly indented:
// the statement fails with the run's error.
TEST_F(ShellRender, ExplainRunCutShortFailsTheStatement) {
  FixedRows rows(kExplainNames, {op(0, "Rewind", 0, 3), op(1, "Column", 0, 0), op(2, "Next", 0, 1)},
                 "EXPLAIN z");
  rows.failAt(2, ZORBEL_INTERRUPT);
  shell_.rowsShown = 0;
  EXPECT_EQ(render_statement_rows(&shell_, &rows, "EXPLAIN z"), ZORBEL_INTERRUPT);
  EXPECT_EQ(output(), "");
  EXPECT_EQ(shell_.explainIndents, nullptr);
  EXPECT_EQ(rows.resets(), 1);
}

TEST_F(ShellRender, SteppingStopsAtErrorsAndMissingMemory) {
  // A value that cannot be had as text for want of memory stops the output
  // and is reported as ZORBEL_NOMEM.
  {
    FixedRows rows({"a"}, {{Int("1")}, {Int("2")}, {Int("3")}});
    rows.noTextFrom(1);
    shell_.rowsShown = 0;
    EXPECT_EQ(render_statement_rows(&shell_, &rows, "SELECT"), ZORBEL_NOMEM);
    EXPECT_EQ(output(), "1\n");
  }
  // A NULL needs no text.
  {
    FixedRows rows({"a"}, {{Null()}, {Null()}});
    rows.noTextFrom(0);
    EXPECT_EQ(render(&rows), "\n\n");
  }
  // A step error ends the output; it is the finalize's to report.
  {
    FixedRows rows({"a"}, {{Int("1")}, {Int("2")}, {Int("3")}});
    rows.failAt(2, ZORBEL_CORRUPT);
    EXPECT_EQ(render(&rows), "1\n2\n");
  }
  {
    FixedRows rows({"a"}, {{Int("1")}});
    rows.failAt(0, ZORBEL_ERROR);
    EXPECT_EQ(render(&rows), "");
  }
}

// The row arrays come from the engine's allocator; when they cannot be had the
// statement fails with ZORBEL_NOMEM rather than showing an empty result.
TEST_F(ShellRender, NoMemoryForTheRowArrays) {
  FixedRows rows({"a"}, {{Int("1")}});
  shell_.rowsShown = 0;
  zorbel::test::FailAllocationAt(1);
  EXPECT_EQ(render_statement_rows(&shell_, &rows, "SELECT"), ZORBEL_NOMEM);
  EXPECT_EQ(zorbel::test::StopFailingAllocations(), 1);
  EXPECT_EQ(output(), "");
  EXPECT_EQ(shell_.curRows, nullptr);
}

TEST_F(ShellRender, ExecReportsTheFirstFailure) {
  zorbel3* db = nullptr;
  ASSERT_EQ(zorbel3_open(":memory:", &db), ZORBEL_OK);
  struct Case {
    const char* sql;
    int rc;
    const char* error;  // null: none
  } cases[] = {
      {"", ZORBEL_OK, nullptr},
      {"  ; -- only a comment\n /* and another */ ;", ZORBEL_OK, nullptr},
      {"; FAIL 2; FAIL 3;", ZORBEL_ERROR, "near \"FAIL\": syntax error"},
      {"SELECT 1 2", ZORBEL_ERROR, "near \"2\": syntax error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    char* error = reinterpret_cast<char*>(1);
    EXPECT_EQ(shell_exec(db, c.sql, &shell_, &error), c.rc);
    if (c.error == nullptr) {
      EXPECT_EQ(error, nullptr);
    } else {
      ASSERT_NE(error, nullptr);
      EXPECT_STREQ(error, c.error);
    }
    zorbel3_free(error);
    EXPECT_EQ(shell_.curStmt, nullptr);
  }
  // Under allocation failures the text fails cleanly: a code, and a message
  // when one could be copied.
  for (int n = 1; n < 200; n++) {
    SCOPED_TRACE(n);
    char* error = nullptr;
    zorbel::test::FailAllocationAt(n);
    int rc = shell_exec(db, "FAIL 1;", &shell_, &error);
    int failures = zorbel::test::StopFailingAllocations();
    EXPECT_NE(rc, ZORBEL_OK);
    if (error != nullptr) {
      EXPECT_GT(std::strlen(error), 0u);
    }
    zorbel3_free(error);
    if (failures == 0) {
      EXPECT_EQ(rc, ZORBEL_ERROR);
      break;
    }
  }
  EXPECT_EQ(output(), "");
  ASSERT_EQ(zorbel3_close(db), ZORBEL_OK);
}

// A real query under allocation failures, the N-th allocation failing for
// N = 1, 2, ... until the query gets through: each run either shows the whole
// result or fails with a code and shows a prefix of it, never another text,
// and the connection stays usable.
TEST_F(ShellRender, QueriesUnderAllocationFailures) {
  zorbel3* db = nullptr;
  ASSERT_EQ(zorbel3_open(":memory:", &db), ZORBEL_OK);
  // Without lookaside every allocation of the statement reaches the allocator.
  ASSERT_EQ(zorbel3_db_config(db, ZORBEL_DBCONFIG_LOOKASIDE, nullptr, 0, 0), ZORBEL_OK);
  struct Case {
    const char* setup;
    const char* sql;
  } cases[] = {
      {".mode list", "SELECT 1 AS a, 'x' AS b UNION ALL SELECT 2.5, x'00ff'; SELECT NULL;"},
      {".mode insert t", "SELECT 1 AS a, 'it''s' AS b, x'0102' AS c UNION ALL SELECT 2, 'y', x''"},
      {".mode column", "EXPLAIN SELECT * FROM (VALUES(1),(2)) ORDER BY 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    ASSERT_EQ(command(c.setup), 0);
    ASSERT_EQ(command(".headers on"), 0);
    char* error = nullptr;
    ASSERT_EQ(shell_exec(db, c.sql, &shell_, &error), ZORBEL_OK) << (error ? error : "");
    const std::string whole = output();
    ASSERT_FALSE(whole.empty());
    bool succeeded = false;
    for (int n = 1; n < 2000 && !succeeded; n++) {
      SCOPED_TRACE(n);
      zorbel::test::FailAllocationAt(n);
      int rc = shell_exec(db, c.sql, &shell_, &error);
      int failures = zorbel::test::StopFailingAllocations();
      std::string shown = output();
      if (rc == ZORBEL_OK) {
        EXPECT_EQ(shown, whole);
        EXPECT_EQ(error, nullptr);
        succeeded = failures == 0;
        continue;
      }
      EXPECT_EQ(rc, ZORBEL_NOMEM);
      EXPECT_EQ(whole.compare(0, shown.size(), shown), 0) << shown;
      if (error != nullptr) {
        EXPECT_STREQ(error, "out of memory");
      }
      zorbel3_free(error);
      error = nullptr;
      EXPECT_EQ(shell_.curStmt, nullptr);
      EXPECT_EQ(shell_.explainIndents, nullptr);
    }
    EXPECT_TRUE(succeeded) << "the query never got through";
    ASSERT_EQ(shell_exec(db, c.sql, &shell_, &error), ZORBEL_OK);
    EXPECT_EQ(output(), whole);
  }
  ASSERT_EQ(zorbel3_close(db), ZORBEL_OK);
}

// The rows being rendered are where insert and quote modes read blobs; after
// the statement none is current.
TEST_F(ShellRender, BlobsAreReadFromTheRowsBeingRendered) {
  ASSERT_EQ(command(".mode quote"), 0);
  FixedRows rows({"b"}, {{Blob("\x10\x20")}});
  EXPECT_EQ(render(&rows), "X'1020'\n");
  EXPECT_EQ(shell_.curRows, nullptr);
  // Without rows to read from, a blob is written from its text.
  const char* values[] = {"raw"};
  const char* names[] = {"b"};
  const int types[] = {ZORBEL_BLOB};
  shell_.rowsShown = 0;
  EXPECT_EQ(shell_callback(&shell_, 1, values, names, types), 0);
  EXPECT_EQ(output(), "'raw'\n");
}

TEST(ShellQuote, Helpers) {
  struct Case {
    std::string text;
    std::string html;
    std::string c;
    std::string sql;
  } cases[] = {
      {"", "", "\"\"", "''"},
      {"plain", "plain", "\"plain\"", "'plain'"},
      {"<&>\"'", "&lt;&amp;&gt;&quot;&#39;", "\"<&>\\\"'\"", "'<&>\"'''"},
      {"''", "&#39;&#39;", "\"''\"", "''''''"},
      {"a\tb\nc\rd\\e", "a\tb\nc\rd\\e", "\"a\\tb\\nc\\rd\\\\e\"", "'a\tb\nc\rd\\e'"},
      {"\x01\x7f\xc3\xa9"s + '\0', "\x01\x7f\xc3\xa9"s + '\0', "\"\\001\\177\\303\\251\\000\"",
       "'\x01\x7f\xc3\xa9"s + '\0' + "'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    FILE* out = tmpfile();
    ASSERT_NE(out, nullptr);
    auto take = [&] {
      fflush(out);
      std::string text;
      rewind(out);
      char chunk[256];
      for (size_t n; (n = fread(chunk, 1, sizeof chunk, out)) > 0;) text.append(chunk, n);
      rewind(out);
      EXPECT_EQ(ftruncate(fileno(out), 0), 0);
      return text;
    };
    output_html_string(out, std::string_view(c.text));
    EXPECT_EQ(take(), c.html);
    output_c_string(out, std::string_view(c.text));
    EXPECT_EQ(take(), c.c);
    output_quoted_string(out, std::string_view(c.text));
    EXPECT_EQ(take(), c.sql);
    output_html_string(out, static_cast<const char*>(nullptr));
    EXPECT_EQ(take(), "");
    fclose(out);
  }
}

TEST(ShellQuote, IsNumber) {
  struct Case {
    const char* text;
    int number;
  } cases[] = {
      {"0", 1},    {"-12", 1}, {"+3", 1},    {"1.5", 1},     {"-1.5e3", 1}, {"2E+10", 1},
      {"7e-2", 1}, {"", 0},    {"-", 0},     {"+", 0},       {".5", 0},     {"1.", 0},
      {"1e", 0},   {"1e+", 0}, {"1.5.2", 0}, {" 1", 0},      {"1 ", 0},     {"0x10", 0},
      {"1,5", 0},  {"--1", 0}, {"12abc", 0}, {"1.5e3.2", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(isNumber(c.text), c.number);
  }
}

}  // namespace
