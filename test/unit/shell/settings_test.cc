// The dot-commands of the output modes and their settings: the abbreviations
// of .mode and the separators each mode sets, the settings report of .show,
// the statistics report, and output redirection with .output and .once (files,
// pipes, "off", failures to open and to write).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "shell/shell.h"

namespace {

// Runs dot-commands on a freshly initialised ShellContext and checks what they leave behind: the
// return code, the text on standard error, the context's fields and the files written. Commands go
// through command(), and their output goes wherever shell_.out points: standard output, a
// temporary file that a test installs itself, or the stream opened by .output or .once. TearDown
// takes an out other than stdout as a redirection still to be undone, so a test that installs its
// own stream puts stdout back before closing it.
class ShellSettings : public testing::Test {
 protected:
  void SetUp() override {
    shell_context_init(&shell_);
    shell_.dbFile = ":memory:";
    // The process id keeps test processes that run at the same time out of each other's files.
    // Tests in one process share the name, which works because TearDown removes the directory.
    dir_ = std::filesystem::temp_directory_path() /
           ("zorbel_shell_settings_" + std::to_string(getpid()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override {
    // A failed ASSERT leaves the test body at once, but TearDown still runs, so a redirection can
    // be in force here.
    if (shell_.out != stdout) output_reset(&shell_);
    std::free(shell_.insertTable);
    if (shell_.db != nullptr) static_cast<void>(zorbel3_close(shell_.db));
    // The next test in this process must not find a pointer to the connection just closed.
    globalDb = nullptr;
    std::filesystem::remove_all(dir_);
  }

  // do_meta_command takes a writable buffer, so it gets a copy and the caller's string stays as it
  // was.
  int command(const std::string& line) {
    std::string copy = line;
    return do_meta_command(copy.data(), &shell_);
  }

  // Runs `line` with standard error captured into `errors`.
  int command(const std::string& line, std::string* errors) {
    // GoogleTest allows one capture of standard error at a time, so each start is paired with its
    // GetCapturedStderr here. The result replaces the old value of errors, which lets a test reuse
    // one string for several commands.
    testing::internal::CaptureStderr();
    int rc = command(line);
    *errors = testing::internal::GetCapturedStderr();
    return rc;
  }

  std::string path(const char* name) const { return (dir_ / name).string(); }

  // Reads in binary mode, so line ends compare byte for byte. A file that cannot be opened gives
  // an empty string.
  static std::string contents(const std::string& file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  ShellContext shell_;
  std::filesystem::path dir_;
};

TEST_F(ShellSettings, ModeNamesAndTheirSeparators) {
  const char kModeError[] =
      "Error: mode should be one of: ascii column csv html insert line list quote tabs tcl\n";
  // A "#" or "~" in the expected columns means that the mode leaves that separator alone: "lines"
  // changes only the row separator, "html" neither. The short arguments pin down how ties resolve:
  // "c" is column, so csv needs "cs"; "t" is tcl, so tabs needs "ta", which is list mode with a
  // tab between columns.
  struct Case {
    const char* argument;
    int mode;
    const char* colSep;  // after starting from "#" and "~"
    const char* rowSep;
  } cases[] = {
      {"lines", kModeLine, "#", "\n"},     {"lin", kModeLine, "#", "\n"},
      {"list", kModeList, "|", "\n"},      {"lis", kModeList, "|", "\n"},
      {"c", kModeColumn, "#", "\n"},       {"co", kModeColumn, "#", "\n"},
      {"columns", kModeColumn, "#", "\n"}, {"cs", kModeCsv, ",", "\r\n"},
      {"csv", kModeCsv, ",", "\r\n"},      {"h", kModeHtml, "#", "~"},
      {"html", kModeHtml, "#", "~"},       {"t", kModeTcl, " ", "\n"},
      {"tcl", kModeTcl, " ", "\n"},        {"ta", kModeList, "\t", "\n"},
      {"tabs", kModeList, "\t", "\n"},     {"i", kModeInsert, "#", "~"},
      {"insert", kModeInsert, "#", "~"},   {"q", kModeQuote, "#", "~"},
      {"a", kModeAscii, "\x1F", "\x1E"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.argument);
    // Without this reset, a separator set by the previous case would carry over and hide whether
    // the current mode sets it.
    ASSERT_EQ(command(".separator # ~"), 0);
    // No case expects kModeSemi, so the checks below pass only if the command has written both
    // fields.
    shell_.outMode = kModeSemi;
    shell_.queryMode = kModeSemi;
    std::string errors;
    EXPECT_EQ(command(std::string(".mode ") + c.argument, &errors), 0);
    EXPECT_EQ(errors, "");
    EXPECT_EQ(shell_.outMode, c.mode);
    EXPECT_EQ(shell_.queryMode, c.mode);
    EXPECT_STREQ(shell_.colSep, c.colSep);
    EXPECT_STREQ(shell_.rowSep, c.rowSep);
  }
  // "l" and "li" fit both line and list and are refused. Names must also match in case and not run
  // past the full word, and "explain" and "semi" cannot be chosen by name.
  for (const char* wrong : {"", "l", "li", "linesx", "columnsx", "CSV", "x", "explain", "semi"}) {
    SCOPED_TRACE(wrong);
    shell_.outMode = kModeHtml;
    // The two modes start out different; otherwise the copy from outMode to queryMode would not
    // show.
    shell_.queryMode = kModeLine;
    std::string errors;
    EXPECT_EQ(command(std::string(".mode ") + wrong, &errors), 1);
    EXPECT_EQ(errors, kModeError);
    EXPECT_EQ(shell_.outMode, kModeHtml);
    EXPECT_EQ(shell_.queryMode, kModeHtml) << "queryMode follows outMode even after an error";
  }
  std::string errors;
  EXPECT_EQ(command(".mode", &errors), 1);
  EXPECT_EQ(errors, kModeError);
}

TEST_F(ShellSettings, ShowReportsTheSettings) {
  FILE* out = tmpfile();
  ASSERT_NE(out, nullptr);
  shell_.out = out;
  ASSERT_EQ(command(".mode csv"), 0);
  ASSERT_EQ(command(".headers on"), 0);
  ASSERT_EQ(command(".nullvalue \"N\\tA\""), 0);
  ASSERT_EQ(command(".eqp full"), 0);
  // The report ends the list at the first zero, so "5 -3 0 7" comes back as "5 -3 ", with a
  // trailing space.
  ASSERT_EQ(command(".width 5 -3 0 7"), 0);
  ASSERT_EQ(command(".stats on"), 0);
  ASSERT_EQ(command(".show"), 0);
  fflush(out);
  rewind(out);
  std::string text;
  char chunk[512];
  for (size_t n; (n = fread(chunk, 1, sizeof chunk, out)) > 0;) text.append(chunk, n);
  // The output line says stdout although the text goes to a temporary file, because the test swaps
  // the stream directly and not through .output. The row separator is the one that .mode csv set.
  EXPECT_EQ(text,
            "        echo: off\n"
            "         eqp: full\n"
            "     explain: auto\n"
            "     headers: on\n"
            "        mode: csv\n"
            "   nullvalue: \"N\\tA\"\n"
            "      output: stdout\n"
            "colseparator: \",\"\n"
            "rowseparator: \"\\r\\n\"\n"
            "       stats: on\n"
            "       width: 5 -3 \n"
            "    filename: :memory:\n");
  // Must come before fclose, or later commands and TearDown would work with a closed stream.
  shell_.out = stdout;
  fclose(out);
  std::string errors;
  EXPECT_EQ(command(".show extra", &errors), 1);
  EXPECT_EQ(errors, "Usage: .show\n");
}

TEST_F(ShellSettings, StatisticsReport) {
  // The pager, schema and statement figures belong to a connection, so the report needs an open
  // database.
  open_db(&shell_, 0);
  FILE* out = tmpfile();
  ASSERT_NE(out, nullptr);
  shell_.out = out;
  // These flags bring in the page cache, scratch and lookaside lines; the second half of the test
  // clears them and expects those lines to be gone.
  shell_.memConfigFlags = kMemConfigPageCache | kMemConfigScratch | kMemConfigLookaside;
  ASSERT_EQ(command(".stats"), 0);
  fflush(out);
  rewind(out);
  std::vector<std::string> labels;
  char line[1000];
  while (fgets(line, sizeof line, out) != nullptr) {
    std::string text = line;
    ASSERT_EQ(text.back(), '\n');
    // Keeps the label up to its colon, since the numbers vary between runs. A line without a colon
    // gives npos + 1, which is 0, hence an empty label that matches nothing expected.
    labels.push_back(text.substr(0, text.find(':') + 1));
  }
  const std::vector<std::string> expected = {"Memory Used:",
                                             "Number of Outstanding Allocations:",
                                             "Number of Pcache Pages Used:",
                                             "Number of Pcache Overflow Bytes:",
                                             "Number of Scratch Allocations Used:",
                                             "Number of Scratch Overflow Bytes:",
                                             "Largest Allocation:",
                                             "Largest Pcache Allocation:",
                                             "Largest Scratch Allocation:",
                                             "Lookaside Slots Used:",
                                             "Successful lookaside attempts:",
                                             "Lookaside failures due to size:",
                                             "Lookaside failures due to OOM:",
                                             "Pager Heap Usage:",
                                             "Page cache hits:",
                                             "Page cache misses:",
                                             "Page cache writes:",
                                             "Schema Heap Usage:",
                                             "Statement Heap/Lookaside Usage:"};
  // Guards the indexing in the next loop, which would run past the end of a shorter report.
  ASSERT_GE(labels.size(), expected.size());
  for (size_t i = 0; i < expected.size(); i++) EXPECT_EQ(labels[i], expected[i]) << i;
  // The I/O lines of /proc come last, when the system has them.
  for (size_t i = expected.size(); i < labels.size(); i++) {
    EXPECT_TRUE(labels[i] == "Bytes received by read():" || labels[i] == "Bytes sent to write():" ||
                labels[i] == "Read() system calls:" || labels[i] == "Write() system calls:" ||
                labels[i] == "Bytes read from storage:" ||
                labels[i] == "Bytes written to storage:" || labels[i] == "Cancelled write bytes:")
        << labels[i];
  }
  shell_.out = stdout;
  fclose(out);
  // Optional lines follow the memory configuration.
  out = tmpfile();
  ASSERT_NE(out, nullptr);
  shell_.out = out;
  shell_.memConfigFlags = 0;
  display_stats(shell_.db, &shell_);
  fflush(out);
  rewind(out);
  std::string text;
  for (size_t n; (n = fread(line, 1, sizeof line, out)) > 0;) text.append(line, n);
  EXPECT_EQ(text.find("Pcache Pages"), std::string::npos);
  EXPECT_EQ(text.find("Scratch Allocations Used"), std::string::npos);
  EXPECT_EQ(text.find("Lookaside Slots Used"), std::string::npos);
  // Shows that a report was written at all; the three absence checks above would also pass on
  // empty text.
  EXPECT_NE(text.find("Pager Heap Usage:"), std::string::npos);
  shell_.out = stdout;
  fclose(out);
  std::string errors;
  EXPECT_EQ(command(".stats on off", &errors), 1);
  EXPECT_EQ(errors, "Usage: .stats ?on|off?\n");
}

TEST_F(ShellSettings, OutputToAFileAndBack) {
  const std::string file = path("out.txt");
  ASSERT_EQ(command(".output " + file), 0);
  EXPECT_STREQ(shell_.outName, file.c_str());
  ASSERT_EQ(command(".print one"), 0);
  ASSERT_EQ(command(".print two"), 0);
  ASSERT_EQ(command(".output"), 0);
  EXPECT_EQ(shell_.out, stdout);
  // Read only after .output has closed the file, when buffered text has reached it.
  EXPECT_EQ(contents(file), "one\ntwo\n");
  // .output again truncates the file.
  ASSERT_EQ(command(".output " + file), 0);
  ASSERT_EQ(command(".output stdout"), 0);
  EXPECT_EQ(contents(file), "");
}

// .once sends the output of the next command or statement only.
TEST_F(ShellSettings, OnceCoversOneCommand) {
  const std::string file = path("once.txt");
  ASSERT_EQ(command(".once " + file), 0);
  // The .once command does not use up its own turn: the count is still 1 when it returns, and the
  // following .print takes it to 0 and restores stdout.
  EXPECT_EQ(shell_.outputTurnsLeft, 1);
  ASSERT_EQ(command(".print first"), 0);
  EXPECT_EQ(shell_.out, stdout);
  EXPECT_EQ(shell_.outputTurnsLeft, 0);
  testing::internal::CaptureStdout();
  ASSERT_EQ(command(".print second"), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "second\n");
  EXPECT_EQ(contents(file), "first\n");
  std::string errors;
  EXPECT_EQ(command(".once", &errors), 1);
  EXPECT_EQ(errors, "Usage: .once FILE\n");
  EXPECT_EQ(command(".output a b", &errors), 1);
  EXPECT_EQ(errors, "Usage: .output FILE\n");
  EXPECT_EQ(command(".o a b", &errors), 1);
  EXPECT_EQ(errors, "Usage: .o FILE\n") << "the command as typed";
}

TEST_F(ShellSettings, OutputThroughAPipe) {
  const std::string file = path("piped.txt");
  // The single quotes keep the whole pipeline, spaces included, as one argument. The leading bar
  // makes it a command to write to instead of a file name.
  ASSERT_EQ(command(".output '|tr a-z A-Z > " + file + "'"), 0);
  EXPECT_EQ(shell_.outName[0], '|');
  ASSERT_EQ(command(".print shouted"), 0);
  ASSERT_EQ(command(".output"), 0);
  // The file is complete at this point only because closing the pipe waits for tr to finish.
  EXPECT_EQ(contents(file), "SHOUTED\n");
}

TEST_F(ShellSettings, OutputFailures) {
  std::string errors;
  // "off" is no stream: a failure without a message.
  EXPECT_EQ(command(".output off", &errors), 1);
  EXPECT_EQ(errors, "");
  EXPECT_EQ(shell_.out, stdout);
  EXPECT_STREQ(shell_.outName, "");
  EXPECT_FALSE(std::filesystem::exists("off"));
  const std::string missing = path("no/such/dir/out.txt");
  EXPECT_EQ(command(".output " + missing, &errors), 1);
  // Two messages are expected from one failed open, and the output falls back to stdout.
  EXPECT_EQ(errors,
            "Error: cannot open \"" + missing + "\"\nError: cannot write to \"" + missing + "\"\n");
  EXPECT_EQ(shell_.out, stdout);
  // Rows that never reach the file are reported when the file is closed.
  if (std::filesystem::exists("/dev/full")) {
    // On Linux this device can be opened, but writes to it fail as if the disk were full. The
    // short .print stays in the stream's buffer, so the loss shows only on closing, and the
    // closing command still returns 0.
    ASSERT_EQ(command(".output /dev/full"), 0);
    ASSERT_EQ(command(".print lost"), 0);
    EXPECT_EQ(command(".output stdout", &errors), 0);
    EXPECT_EQ(errors, "Error: cannot write to \"/dev/full\"\n");
  }
  // The standard streams are never closed.
  ASSERT_EQ(command(".output stderr"), 0);
  EXPECT_EQ(shell_.out, stderr);
  ASSERT_EQ(command(".output"), 0);
  // fcntl returns -1 for a closed descriptor, so any other value shows that leaving stderr did not
  // close it.
  EXPECT_NE(fcntl(STDERR_FILENO, F_GETFD), -1);
}

}  // namespace
