// The read-evaluate loop and the runner of one statement text: their messages,
// the change counts and timer line, escapes, the one-shot output reset, and a
// seeded model of how lines are collected into statements.
//
// A statement meant to fail begins with the word FAIL, which makes a syntax
// error, so the start line in "Error: near line N:" shows which text ran and
// where it began; texts of only ";" and comments succeed.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "shell/shell.h"

namespace {

const char kFailure[] = "near \"FAIL\": syntax error";

// A fresh shell context on a transient database, with the globals the loop
// reads put back afterwards.
class ShellLoop : public testing::Test {
 protected:
  void SetUp() override {
    shell_context_init(&shell_);
    shell_.dbFile = ":memory:";
    savedInteractive_ = stdin_is_interactive;
    savedBail_ = bail_on_error;
    savedTimer_ = enableTimer;
    stdin_is_interactive = 0;
    bail_on_error = 0;
    enableTimer = 0;
  }
  void TearDown() override {
    if (shell_.db != nullptr) static_cast<void>(zorbel3_close(shell_.db));
    shell_.db = nullptr;
    globalDb = nullptr;
    stdin_is_interactive = savedInteractive_;
    bail_on_error = savedBail_;
    enableTimer = savedTimer_;
  }

  // Runs process_input over `script`; returns its result and sets `errors` to
  // what it wrote to standard error.
  int runScript(const std::string& script, std::string* errors) {
    FILE* in = tmpfile();
    EXPECT_NE(in, nullptr);
    fwrite(script.data(), 1, script.size(), in);
    rewind(in);
    testing::internal::CaptureStderr();
    int rc = process_input(&shell_, in);
    *errors = testing::internal::GetCapturedStderr();
    fclose(in);
    return rc;
  }

  ShellContext shell_;
  int savedInteractive_ = 0;
  int savedBail_ = 0;
  int savedTimer_ = 0;
};

std::string readAll(FILE* file) {
  std::string text;
  rewind(file);
  char chunk[256];
  for (size_t n; (n = fread(chunk, 1, sizeof chunk, file)) > 0;) text.append(chunk, n);
  return text;
}

TEST_F(ShellLoop, RunOneSqlLineMessages) {
  struct Case {
    bool fromFile;
    int interactive;
    const char* expected;
  } cases[] = {
      {true, 1, "Error: near line 7: near \"FAIL\": syntax error\n"},
      {true, 0, "Error: near line 7: near \"FAIL\": syntax error\n"},
      {false, 0, "Error: near line 7: near \"FAIL\": syntax error\n"},
      {false, 1, "Error: near \"FAIL\": syntax error\n"},
  };
  FILE* file = tmpfile();
  ASSERT_NE(file, nullptr);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    stdin_is_interactive = c.interactive;
    std::string sql = "FAIL 1;";
    testing::internal::CaptureStderr();
    EXPECT_EQ(runOneSqlLine(&shell_, sql.data(), c.fromFile ? file : nullptr, 7), 1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.expected);
  }
  fclose(file);
  EXPECT_NE(shell_.db, nullptr) << "the database is opened by the first statement";
}

TEST_F(ShellLoop, ChangeCountsFollowOnlySuccess) {
  FILE* out = tmpfile();
  ASSERT_NE(out, nullptr);
  shell_.out = out;
  shell_.showChanges = 1;
  std::string empty = "; -- nothing";
  EXPECT_EQ(runOneSqlLine(&shell_, empty.data(), nullptr, 1), 0);
  std::string failing = "FAIL 1;";
  testing::internal::CaptureStderr();
  EXPECT_EQ(runOneSqlLine(&shell_, failing.data(), nullptr, 2), 1);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(readAll(out), "changes:   0   total_changes: 0\n");
  shell_.out = stdout;
  fclose(out);
}

TEST_F(ShellLoop, TimerLine) {
  enableTimer = 1;
  std::string empty = ";";
  testing::internal::CaptureStdout();
  EXPECT_EQ(runOneSqlLine(&shell_, empty.data(), nullptr, 1), 0);
  std::string printed = testing::internal::GetCapturedStdout();
  // The shape of the line: each integer part becomes one "0", each decimal a "0".
  std::string shape;
  bool fraction = false;
  for (const char c : printed) {
    if (c >= '0' && c <= '9') {
      if (fraction || shape.empty() || shape.back() != '0') shape += '0';
    } else {
      fraction = c == '.' && !shape.empty() && shape.back() == '0';
      shape += c;
    }
  }
  EXPECT_EQ(shape, "Run Time: real 0.000 user 0.000000 sys 0.000000\n") << printed;
}

TEST_F(ShellLoop, EscapesAreResolvedOnlyWhenAsked) {
  std::string sql = "SELECT '\\t';";
  testing::internal::CaptureStderr();
  static_cast<void>(runOneSqlLine(&shell_, sql.data(), nullptr, 1));
  EXPECT_STREQ(sql.c_str(), "SELECT '\\t';");
  shell_.expandEscapes = 1;
  static_cast<void>(runOneSqlLine(&shell_, sql.data(), nullptr, 1));
  testing::internal::GetCapturedStderr();
  EXPECT_STREQ(sql.c_str(), "SELECT '\t';");
}

// A pending one-shot redirection ends after the next statement that runs, not
// after text that holds only comments; the standard streams stay open.
TEST_F(ShellLoop, OneShotOutputIsResetAfterAStatement) {
  struct Case {
    const char* script;
    bool toStderr;
    bool reset;
  } cases[] = {
      {";\n", false, true},
      {"SELECT 1\ngo\n", false, true},
      {"/* only\n a comment */\n", false, false},
      {";\n", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    FILE* target = c.toStderr ? stderr : tmpfile();
    ASSERT_NE(target, nullptr);
    shell_.out = target;
    std::snprintf(shell_.outName, sizeof(shell_.outName), "%s", c.toStderr ? "stderr" : "x.txt");
    shell_.outputTurnsLeft = 2;
    if (c.toStderr) {
      // Not captured: capturing would put a fresh descriptor 2 back afterwards
      // and hide a closed standard error.
      FILE* in = tmpfile();
      ASSERT_NE(in, nullptr);
      fputs(c.script, in);
      rewind(in);
      static_cast<void>(process_input(&shell_, in));
      fclose(in);
    } else {
      std::string errors;
      static_cast<void>(runScript(c.script, &errors));
    }
    if (c.reset) {
      EXPECT_EQ(shell_.out, stdout);
      EXPECT_STREQ(shell_.outName, "");
      EXPECT_EQ(shell_.outputTurnsLeft, 0);
    } else {
      EXPECT_EQ(shell_.out, target);
      EXPECT_EQ(shell_.outputTurnsLeft, 2);
      if (!c.toStderr) fclose(target);
    }
    EXPECT_NE(fcntl(STDERR_FILENO, F_GETFD), -1) << "standard error was closed";
    shell_.out = stdout;
    shell_.outName[0] = 0;
    shell_.outputTurnsLeft = 0;
  }
}

TEST_F(ShellLoop, BailStopsAtTheFirstError) {
  bail_on_error = 1;
  std::string errors;
  EXPECT_EQ(runScript("FAIL 1;\nFAIL 2;\n", &errors), 1);
  EXPECT_EQ(errors, std::string("Error: near line 1: ") + kFailure + "\n");
}

TEST_F(ShellLoop, LongStatementsGrowTheBuffer) {
  std::string script = "FAIL\n";
  for (int i = 0; i < 3000; i++) script += "  " + std::string(i % 200, 'x') + ",\n";
  script += "1;\n;\n";
  std::string errors;
  EXPECT_EQ(runScript(script, &errors), 1);
  EXPECT_EQ(errors, std::string("Error: near line 1: ") + kFailure + "\n");
}

// Random scripts of statements split over lines and ended by ";", "go" or "/",
// mixed with blank lines, comment lines, dot-commands and empty statements,
// against a model that knows the line on which each statement began.
TEST_F(ShellLoop, ModelOfStatementCollection) {
  for (unsigned seed = 1; seed <= 150; seed++) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    auto pick = [&](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };
    std::string script;
    std::string expected;
    int line = 0;
    bool anyCounted = false;
    auto addLine = [&](const std::string& text) {
      script += text;
      script += pick(4) == 0 ? "\r\n" : "\n";
      line++;
    };
    const int items = 1 + pick(12);
    for (int item = 0; item < items; item++) {
      switch (pick(5)) {
        case 0:
          addLine(pick(2) == 0 ? "   " : (pick(2) == 0 ? "-- note" : "/* note */ -- more"));
          break;
        case 1:
          addLine(".breakpoint");
          break;
        case 2:
          addLine(pick(2) == 0 ? ";" : (pick(2) == 0 ? "go" : " / "));
          break;
        default: {
          const int startLine = line + 1;
          const int lines = 1 + pick(4);
          bool terminated = false;
          for (int i = 0; i < lines; i++) {
            std::string text = i == 0 ? std::string(pick(3), ' ') + "FAIL 'a;b'" : ".x, 2";
            if (i == lines - 1 && pick(2) == 0) {
              text += ";";
              terminated = true;
            }
            addLine(text);
          }
          if (!terminated) {
            const char* terminators[] = {";", "go", "GO  ", " / -- end", "  gO /* x */"};
            addLine(terminators[pick(5)]);
          }
          expected += "Error: near line " + std::to_string(startLine) + ": " + kFailure + "\n";
          anyCounted = true;
          break;
        }
      }
    }
    // Sometimes a last statement without its ";": it runs, and its error
    // counts like any other.
    if (pick(3) == 0) {
      expected += "Error: near line " + std::to_string(line + 1) + ": " + kFailure + "\n";
      script += "FAIL 'tail'";
      anyCounted = true;
    }
    std::string errors;
    EXPECT_EQ(runScript(script, &errors), anyCounted ? 1 : 0) << script;
    EXPECT_EQ(errors, expected) << script;
  }
}

}  // namespace
