// Choosing a dot-command and splitting its line: every command reached by its
// shortest abbreviation (seen through the message or output it gives with
// arguments it does not accept), the abbreviations that reach nothing, quoting
// and escapes in arguments and the limit of 50 arguments; and the usage
// messages of the commands that act on the connection.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "shell/shell.h"

namespace {

// Feeds single dot-command lines to do_meta_command and compares the return code, the result
// output and the error text with exact expectations. The fixture points the shell's output at a
// temporary file, and run() empties that file, executes one line and returns all three
// observations as a Result. googletest builds a new fixture for each test, but the lines within
// one test share one ShellContext, so a connection or setting left by one line is there for the
// next. Text that a command sends to standard output escapes run(), so a test that needs it
// captures it around the call.
class ShellCommands : public testing::Test {
 protected:
  void SetUp() override {
    shell_context_init(&shell_);
    shell_.dbFile = ":memory:";
    out_ = tmpfile();
    ASSERT_NE(out_, nullptr);
    shell_.out = out_;
    // bail_on_error is a global that outlives the fixture, so its value is saved here and put back
    // in TearDown; otherwise a test could change it for the tests that follow.
    savedBail_ = bail_on_error;
  }
  void TearDown() override {
    // A command may have pointed shell_.out at something else. That is undone first, while out_
    // itself is closed separately below.
    if (shell_.out != out_) output_reset(&shell_);
    std::fclose(out_);
    std::free(shell_.insertTable);
    if (shell_.db != nullptr) static_cast<void>(zorbel3_close(shell_.db));
    zorbel3_free(shell_.ownedDbFile);
    // Cleared so that the next test cannot find a pointer to the connection just closed.
    globalDb = nullptr;
    bail_on_error = savedBail_;
  }

  struct Result {
    int rc;
    std::string out;
    std::string err;
  };

  // Runs one command line; what it wrote to `out` and to standard error.
  Result run(const std::string& line) {
    // do_meta_command gets a writable buffer, so it works on a copy and the caller's line stays
    // intact.
    std::string copy = line;
    // Leftover buffered text must reach the file before the truncation, or it would turn up in
    // this command's output. Truncating does not move the file position, so without the rewind the
    // next write would start at the old offset, behind a gap of NUL bytes.
    std::fflush(out_);
    static_cast<void>(ftruncate(fileno(out_), 0));
    std::rewind(out_);
    testing::internal::CaptureStderr();
    int rc = do_meta_command(copy.data(), &shell_);
    std::string err = testing::internal::GetCapturedStderr();
    // Flushing and rewinding are needed before a stream that was just written can be read. The
    // text comes from out_, so output that a command redirected elsewhere does not show up here.
    std::fflush(out_);
    std::rewind(out_);
    std::string text;
    char chunk[512];
    for (size_t n; (n = std::fread(chunk, 1, sizeof chunk, out_)) > 0;) text.append(chunk, n);
    return {rc, text, err};
  }

  ShellContext shell_;
  FILE* out_ = nullptr;
  int savedBail_ = 0;
};

// The expected message quotes the name without its leading dot.
std::string unknown(const char* name) {
  return std::string("Error: unknown command or invalid arguments:  \"") + name +
         "\". Enter \".help\" for help\n";
}

std::string notYet(const char* name) {
  return std::string("Error: .") + name + " is not available yet\n";
}

// Neighbouring prefixes can reach different commands: .p succeeds silently while .pri prints its
// arguments, and .i and .impo give the import usage while .impos goes to another command. Return
// codes differ too: .ex and .q give 2, and the import usage comes with 0 where the other usage
// messages come with 1.
TEST_F(ShellCommands, ShortestAbbreviations) {
  struct Case {
    const char* line;
    int rc;
    std::string err;
    std::string out;
  } cases[] = {
      {".a", 1, "Usage: .auth ON|OFF\n", ""},
      {".bac", 1, notYet("backup"), ""},
      {".bai", 1, "Usage: .bail on|off\n", ""},
      {".bin", 1, "Usage: .binary on|off\n", ""},
      {".bre", 0, "", ""},
      {".cha", 1, "Usage: .changes on|off\n", ""},
      {".che", 1, notYet("check"), ""},
      {".c", 1, notYet("clone"), ""},
      {".d", 1, notYet("dbinfo"), ""},
      {".du a b", 1, "Usage: .dump ?LIKE-PATTERN?\n", ""},
      {".e", 1, "Usage: .echo on|off\n", ""},
      {".eq", 1, "Usage: .eqp on|off|full\n", ""},
      {".ex", 2, "", ""},
      {".f x", 1, "Usage: .fullschema ?--indent?\n", ""},
      {".h", 1, "Usage: .headers on|off\n", ""},
      {".i", 0, "Usage: .import FILE TABLE\n", ""},
      {".impo", 0, "Usage: .import FILE TABLE\n", ""},
      {".impos", 1, notYet("imposter"), ""},
      {".in a b", 1, "Usage: .indexes ?LIKE-PATTERN?\n", ""},
      {".inde a b", 1, "Usage: .indexes ?LIKE-PATTERN?\n", ""},
      {".limit a b c", 1, "Usage: .limit NAME ?NEW-VALUE?\n", ""},
      {".lin", 1, notYet("lint"), ""},
      {".l", 1, "Usage: .load FILE ?ENTRYPOINT?\n", ""},
      {".log", 1, "Usage: .log FILENAME\n", ""},
      {".m", 1,
       "Error: mode should be one of: ascii column csv html insert line list quote tabs tcl\n", ""},
      {".n", 1, "Usage: .nullvalue STRING\n", ""},
      {".op -x", 1, "unknown option: -x\n", ""},
      {".o a b", 1, "Usage: .o FILE\n", ""},
      {".on", 1, "Usage: .once FILE\n", ""},
      {".pri a  b", 0, "", "a b\n"},
      {".p", 0, "", ""},
      {".q", 2, "", ""},
      {".rea", 1, "Usage: .read FILE\n", ""},
      {".res", 1, notYet("restore"), ""},
      {".sav", 1, notYet("save"), ""},
      {".s", 1, "Usage: .scanstats on|off\n", ""},
      {".sch a b c", 1, "Usage: .schema ?--indent? ?LIKE-PATTERN?\n", ""},
      {".se", 1, "Usage: .separator COL ?ROW?\n", ""},
      {".sh", 1, notYet("shell"), ""},
      {".sho x", 1, "Usage: .show\n", ""},
      {".st a b", 1, "Usage: .stats ?on|off?\n", ""},
      {".sy", 1, notYet("system"), ""},
      {".ta", 0, "", ""},
      {".testcase", 1, notYet("testcase"), ""},
      {".testctrl x", 1, notYet("testctrl"), ""},
      {".timeo", 0, "", ""},
      {".timer", 1, "Usage: .timer on|off\n", ""},
      {".t", 1, "Usage: .trace FILE|off\n", ""},
      {".vf", 1, notYet("vfsinfo"), ""},
      {".vfsl", 1, notYet("vfslist"), ""},
      {".vfsn", 1, notYet("vfsname"), ""},
      {".w", 0, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    Result result = run(c.line);
    EXPECT_EQ(result.rc, c.rc);
    EXPECT_EQ(result.err, c.err);
    EXPECT_EQ(result.out, c.out);
  }
}

// Besides prefixes that are too short, the list holds names in the wrong case (SCHEMA, Help) and
// names with a letter too many (helpx, quitx). A bare testctrl also ends here, although the same
// word with an argument gets its own message in the table above.
TEST_F(ShellCommands, AbbreviationsThatReachNothing) {
  for (const char* name :
       {"b",       "ba", "ch",  "li",   "lim",    "limi", "re",    "sa",    "te",       "testc",
        "testctr", "ti", "tim", "time", "SCHEMA", "Help", "helpx", "quitx", "testctrl", "x"}) {
    SCOPED_TRACE(name);
    Result result = run(std::string(".") + name);
    EXPECT_EQ(result.rc, 1);
    EXPECT_EQ(result.err, unknown(name));
  }
  // A dot followed by nothing or only blanks names no command and counts as success, not as an
  // unknown command.
  Result lone = run(".");
  EXPECT_EQ(lone.rc, 0);
  EXPECT_EQ(lone.err, "");
  Result blanks = run(".   \t ");
  EXPECT_EQ(blanks.rc, 0);
}

// Backslash escapes work in double quotes and in bare words but stay literal in single quotes: of
// the three spellings of x\ty, only the middle one keeps its backslash. Empty quoted strings still
// count as arguments, so '' "" x prints two spaces before the x. An unclosed quote runs to the end
// of the line.
TEST_F(ShellCommands, ArgumentSplitting) {
  struct Case {
    const char* line;
    const char* printed;
  } cases[] = {
      {".print 'a b'  \"c d\"", "a b c d\n"},
      {".print \"x\\ty\" 'x\\ty' x\\ty", "x\ty x\\ty x\ty\n"},
      {".print \"say \\\"hi\\\"\" done", "say \"hi\" done\n"},
      {".print 'unterminated rest of line", "unterminated rest of line\n"},
      {".print \"open \\\" quote", "open \" quote\n"},
      {".print '' \"\" x", "  x\n"},
      {".print \\101\\x", "Ax\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    Result result = run(c.line);
    EXPECT_EQ(result.rc, 0);
    EXPECT_EQ(result.out, c.printed);
  }

  // Argument 0 is the command: 49 more are taken and the rest of the line is
  // dropped.
  std::string line = ".print";
  std::string expected;
  for (int i = 1; i <= 60; i++) {
    line += ' ';
    line += std::to_string(i);
    // The line keeps growing to 60 arguments while the expected text stops at 49.
    if (i > 49) continue;
    if (i > 1) expected += ' ';
    expected += std::to_string(i);
  }
  EXPECT_EQ(run(line).out, expected + "\n");
}

TEST_F(ShellCommands, HelpText) {
  Result result = run(".help");
  EXPECT_EQ(result.rc, 0);
  EXPECT_EQ(result.err, "");
  // Its first and last entries, a continuation line and the schema entry's
  // deeper second line.
  EXPECT_EQ(result.out.substr(0, 49), ".auth ON|OFF           Show authorizer callbacks\n");
  EXPECT_NE(result.out.find(".dump ?TABLE? ...      Dump the database in an SQL text format\n"
                            "                         If TABLE specified, only dump tables "
                            "matching\n"
                            "                         LIKE pattern TABLE.\n"),
            std::string::npos);
  EXPECT_NE(result.out.find(".schema ?PATTERN?      Show the CREATE statements matching PATTERN\n"
                            "                          Add --indent for pretty-printing\n"),
            std::string::npos);
  const std::string last =
      ".width NUM1 NUM2 ...   Set column widths for \"column\" mode\n"
      "                         Negative values right-justify\n";
  // Guards the unsigned subtraction below, which would wrap around if the help were shorter than
  // its last entry.
  ASSERT_GE(result.out.size(), last.size());
  EXPECT_EQ(result.out.substr(result.out.size() - last.size()), last);
}

TEST_F(ShellCommands, Limits) {
  // The listing goes to standard output, not to the output of the results.
  testing::internal::CaptureStdout();
  Result all = run(".limits");
  std::string listing = testing::internal::GetCapturedStdout();
  EXPECT_EQ(all.rc, 0);
  EXPECT_EQ(all.err, "");
  EXPECT_EQ(all.out, "");
  // Names are right-aligned in 20 columns and followed by a space and the value: 14 blanks,
  // "length", a space, ten digits and the newline make 32 characters.
  EXPECT_EQ(listing.substr(0, 32), "              length 1000000000\n");
  EXPECT_NE(listing.find("\n like_pattern_length 50000\n"), std::string::npos);
  EXPECT_EQ(listing.substr(listing.size() - 23), "      worker_threads 0\n");

  // The order matters: the first case reads the starting value 25000, which the second then
  // replaces with 1234. Names match by prefix in either case, and a value may be hexadecimal. A
  // lone l is refused because it fits more than one name.
  struct Case {
    const char* line;
    int rc;
    const char* err;
    int limit;  // checked when rc is 0
    int value;
  } cases[] = {
      {".limits vd", 0, "", ZORBEL_LIMIT_VDBE_OP, 25000},
      {".limits VDBE_OP 1234", 0, "", ZORBEL_LIMIT_VDBE_OP, 1234},
      {".limits like 77", 0, "", ZORBEL_LIMIT_LIKE_PATTERN_LENGTH, 77},
      {".limits att 0x5", 0, "", ZORBEL_LIMIT_ATTACHED, 5},
      {".limits l", 1, "ambiguous limit: \"l\"\n", 0, 0},
      {".limits zz", 1, "unknown limit: \"zz\"\nenter \".limits\" with no arguments for a list.\n",
       0, 0},
      {".limits length 1 2", 1, "Usage: .limit NAME ?NEW-VALUE?\n", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    testing::internal::CaptureStdout();
    Result result = run(c.line);
    std::string line = testing::internal::GetCapturedStdout();
    EXPECT_EQ(result.rc, c.rc);
    EXPECT_EQ(result.err, c.err);
    if (c.rc == 0) {
      // One line of output is expected: 20 columns of name, a space, the digits and a newline, so
      // 27 characters for 25000.
      EXPECT_EQ(line.size(), 21 + std::to_string(c.value).size() + 1) << line;
      // Passing -1 reads the limit without changing it, which shows that the connection really
      // took the value and the command did not merely print it.
      EXPECT_EQ(zorbel3_limit(shell_.db, c.limit, -1), c.value);
    }
  }
}

TEST_F(ShellCommands, OpenKeepsTheDatabaseOnABadOption) {
  ASSERT_EQ(run(".open").rc, 0);
  zorbel3* before = shell_.db;
  ASSERT_NE(before, nullptr);
  Result result = run(".open --bogus x.db");
  EXPECT_EQ(result.rc, 1);
  EXPECT_EQ(result.err, "unknown option: --bogus\n");
  // A rejected option must leave the open connection in place, so the pointer has to be the one
  // from before the command.
  EXPECT_EQ(shell_.db, before);
}

}  // namespace
