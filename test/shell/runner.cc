// End-to-end test runner for the zorbel3 shell.
//
//   shell_runner SHELL TESTFILE
//
// A test file holds one or more cases. Each case begins with a line
// "=== NAME" (a file of one case may leave it out) and is a list of sections,
// each opened by a line "--- NAME [ARGS]". Other lines outside sections (usually
// "#" comments) say what the file or case guards. Sections:
//
//   --- args              the command line after the program name, split as a
//                         POSIX shell would (quotes and backslashes)
//   --- stdin [MODS]      bytes fed to standard input
//   --- stdout [MODS]     expected standard output (exact)
//   --- stderr [MODS]     expected standard error (exact)
//   --- status            expected exit status (default 0)
//   --- file NAME [MODS]  a file created in the test's directory before the run
//   --- env               NAME=VALUE lines set, "-NAME" lines unset
//   --- tty               standard input is a terminal (a pseudo-terminal);
//                         its input ends with the end-of-file character
//   --- sigint N          after stdin is written, send SIGINT N times, then
//                         close stdin
//   --- exists NAME       NAME must exist in the test's directory after the run
//   --- absent NAME       NAME must not exist after the run
//
// Blank lines at the end of a section are not part of it. Content modifiers:
// "escaped" interprets \n \r \t \\ \0 and \xHH in the
// content; "noeol" drops the content's final newline; "repeat=N" makes the
// content N copies of itself (for inputs larger than a pipe holds).
//
// With ZORBEL_TEST_REPORT_DIR set, the runner also writes the file
// DIR/shell-NAME.counts (NAME: the test file's name) holding the number of
// cases run and the number that failed, for the totals of "./dev test".
//
// A shell that exits or stops reading before it has read all of its standard
// input has seen the end of its input: the rest is dropped. The runner ignores
// SIGPIPE for that; the shell runs with the default disposition.
//
// Each test runs in a fresh temporary directory that is also its HOME. The
// shell finds its default start-up file through the password database before
// HOME, so the suite assumes the user running it has no ~/.zorbelrc. A
// missing stdout or stderr section expects that stream to be empty. On failure
// the runner prints a line diff of each stream that differs and exits 1.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

struct TestCase {
  std::string name;
  std::vector<std::string> args;
  std::string stdinText;
  std::string expectedStdout;
  std::string expectedStderr;
  int expectedStatus = 0;
  std::vector<std::pair<std::string, std::string>> files;
  std::vector<std::pair<std::string, std::string>> env;  // value "\x01" means unset
  bool tty = false;
  int sigintCount = 0;
  std::vector<std::string> mustExist;
  std::vector<std::string> mustBeAbsent;
  bool sawSection = false;
};

[[noreturn]] void fail(const std::string& message) {
  std::fprintf(stderr, "shell_runner: %s\n", message.c_str());
  std::exit(2);
}

std::string unescape(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); i++) {
    char c = text[i];
    if (c != '\\' || i + 1 >= text.size()) {
      out += c;
      continue;
    }
    char next = text[++i];
    switch (next) {
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      case '0':
        out += '\0';
        break;
      case '\\':
        out += '\\';
        break;
      case 'x': {
        if (i + 2 >= text.size()) fail("bad \\x escape");
        out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
        i += 2;
        break;
      }
      default:
        out += '\\';
        out += next;
        break;
    }
  }
  return out;
}

std::vector<std::string> splitWords(const std::string& text) {
  std::vector<std::string> words;
  std::string word;
  bool inWord = false;
  for (size_t i = 0; i < text.size(); i++) {
    char c = text[i];
    if (c == '\'') {
      inWord = true;
      size_t end = text.find('\'', i + 1);
      if (end == std::string::npos) fail("unterminated ' in args");
      word += text.substr(i + 1, end - i - 1);
      i = end;
    } else if (c == '"') {
      inWord = true;
      for (i++; i < text.size() && text[i] != '"'; i++) {
        if (text[i] == '\\' && i + 1 < text.size() &&
            (text[i + 1] == '"' || text[i + 1] == '\\' || text[i + 1] == '$')) {
          i++;
        }
        word += text[i];
      }
      if (i >= text.size()) fail("unterminated \" in args");
    } else if (c == '\\' && i + 1 < text.size()) {
      inWord = true;
      word += text[++i];
    } else if (c == ' ' || c == '\t' || c == '\n') {
      if (inWord) words.push_back(word);
      word.clear();
      inWord = false;
    } else {
      inWord = true;
      word += c;
    }
  }
  if (inWord) words.push_back(word);
  return words;
}

std::vector<TestCase> parseTestFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) fail("cannot read " + path);
  std::stringstream buffer;
  buffer << in.rdbuf();
  const std::string all = buffer.str();

  std::vector<TestCase> cases(1);
  std::vector<std::string> header;
  std::string content;
  bool inSection = false;
  auto finishSection = [&]() {
    if (!inSection) return;
    inSection = false;
    TestCase& test = cases.back();
    std::string name = header[0];
    bool escaped = false;
    bool noEol = false;
    int repeat = 1;
    std::vector<std::string> params;
    for (size_t i = 1; i < header.size(); i++) {
      if (header[i] == "escaped") {
        escaped = true;
      } else if (header[i] == "noeol") {
        noEol = true;
      } else if (header[i].rfind("repeat=", 0) == 0) {
        repeat = std::atoi(header[i].c_str() + 7);
        if (repeat < 1) fail("bad repeat count: " + header[i]);
      } else {
        params.push_back(header[i]);
      }
    }
    // Blank lines that end a section separate it from the next one; an escaped
    // section writes "\\n" to expect an empty last line.
    std::string value = content;
    while (value.size() >= 2 && value[value.size() - 1] == '\n' &&
           value[value.size() - 2] == '\n') {
      value.pop_back();
    }
    if (value == "\n") value.clear();
    if (noEol && !value.empty() && value.back() == '\n') value.pop_back();
    if (escaped) value = unescape(value);
    if (repeat > 1) {
      std::string once = value;
      for (int i = 1; i < repeat; i++) value += once;
    }
    if (name == "args") {
      test.args = splitWords(value);
    } else if (name == "stdin") {
      test.stdinText = value;
    } else if (name == "stdout") {
      test.expectedStdout = value;
    } else if (name == "stderr") {
      test.expectedStderr = value;
    } else if (name == "status") {
      test.expectedStatus = std::atoi(value.c_str());
    } else if (name == "file") {
      if (params.size() != 1) fail("--- file needs one name");
      test.files.emplace_back(params[0], value);
    } else if (name == "env") {
      std::istringstream lines(value);
      for (std::string line; std::getline(lines, line);) {
        if (line.empty()) continue;
        if (line[0] == '-') {
          test.env.emplace_back(line.substr(1), "\x01");
        } else {
          size_t eq = line.find('=');
          if (eq == std::string::npos) fail("bad env line: " + line);
          test.env.emplace_back(line.substr(0, eq), line.substr(eq + 1));
        }
      }
    } else if (name == "tty") {
      test.tty = true;
    } else if (name == "sigint") {
      if (params.size() != 1) fail("--- sigint needs a count");
      test.sigintCount = std::atoi(params[0].c_str());
    } else if (name == "exists" || name == "absent") {
      if (params.size() != 1) fail("--- " + name + " needs one name");
      (name == "exists" ? test.mustExist : test.mustBeAbsent).push_back(params[0]);
    } else {
      fail("unknown section: " + name);
    }
  };

  size_t pos = 0;
  while (pos < all.size()) {
    size_t end = all.find('\n', pos);
    std::string line = all.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
    pos = end == std::string::npos ? all.size() : end + 1;
    if (line.rfind("=== ", 0) == 0) {
      finishSection();
      if (!cases.back().name.empty() || cases.size() > 1 || cases.back().sawSection) {
        cases.emplace_back();
      }
      cases.back().name = line.substr(4);
    } else if (line.rfind("--- ", 0) == 0) {
      finishSection();
      cases.back().sawSection = true;
      header = splitWords(line.substr(4));
      if (header.empty()) fail("empty section header");
      content.clear();
      inSection = true;
    } else if (inSection) {
      content += line;
      if (end != std::string::npos) content += '\n';
    }
  }
  finishSection();
  return cases;
}

struct RunResult {
  std::string out;
  std::string err;
  int status = -1;
  bool timedOut = false;
};

void setNonBlocking(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

RunResult runShell(const std::string& shell, const TestCase& test, const std::string& dir) {
  int outPipe[2];
  int errPipe[2];
  int inFds[2];  // [0] child's stdin, [1] our writing end
  if (pipe(outPipe) != 0 || pipe(errPipe) != 0) fail("pipe failed");
  int ptyMaster = -1;
  if (test.tty) {
    ptyMaster = posix_openpt(O_RDWR | O_NOCTTY);
    if (ptyMaster < 0 || grantpt(ptyMaster) != 0 || unlockpt(ptyMaster) != 0) {
      fail("cannot open a pseudo-terminal");
    }
    int slave = open(ptsname(ptyMaster), O_RDWR | O_NOCTTY);
    if (slave < 0) fail("cannot open the pseudo-terminal's slave");
    struct termios modes;
    tcgetattr(slave, &modes);
    modes.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    tcsetattr(slave, TCSANOW, &modes);
    inFds[0] = slave;
    inFds[1] = ptyMaster;
  } else if (pipe(inFds) != 0) {
    fail("pipe failed");
  }

  pid_t child = fork();
  if (child < 0) fail("fork failed");
  if (child == 0) {
    signal(SIGPIPE, SIG_DFL);  // ignored by the runner, not by the shell
    if (chdir(dir.c_str()) != 0) _exit(127);
    dup2(inFds[0], 0);
    dup2(outPipe[1], 1);
    dup2(errPipe[1], 2);
    for (int fd = 3; fd < 256; fd++) close(fd);
    setenv("HOME", dir.c_str(), 1);
    for (const auto& [name, value] : test.env) {
      if (value == "\x01") {
        unsetenv(name.c_str());
      } else {
        setenv(name.c_str(), value.c_str(), 1);
      }
    }
    std::vector<char*> argv;
    std::string argv0 = "zorbel3";
    argv.push_back(argv0.data());
    std::vector<std::string> args = test.args;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    execv(shell.c_str(), argv.data());
    _exit(127);
  }
  close(inFds[0]);
  close(outPipe[1]);
  close(errPipe[1]);
  int inWrite = inFds[1];
  setNonBlocking(inWrite);
  setNonBlocking(outPipe[0]);
  setNonBlocking(errPipe[0]);

  RunResult result;
  std::string pending = test.stdinText;
  // A terminal ends its input with the end-of-file character at the start of a
  // line; when interrupts are sent it comes only after the last of them.
  if (test.tty && test.sigintCount == 0) pending += "\x04";
  size_t written = 0;
  bool inputClosed = false;
  bool outOpen = true;
  bool errOpen = true;
  int sigintsLeft = test.sigintCount;
  auto start = std::chrono::steady_clock::now();
  auto lastSignal = start;
  bool inputWritten = false;
  const auto timeout = std::chrono::seconds(120);

  while (outOpen || errOpen) {
    auto now = std::chrono::steady_clock::now();
    if (now - start > timeout) {
      kill(child, SIGKILL);
      result.timedOut = true;
      break;
    }
    if (!inputClosed && inputWritten && sigintsLeft > 0 &&
        now - lastSignal > std::chrono::milliseconds(300)) {
      kill(child, SIGINT);
      sigintsLeft--;
      lastSignal = now;
    }
    if (!inputClosed && inputWritten && sigintsLeft == 0 &&
        now - lastSignal > std::chrono::milliseconds(test.sigintCount > 0 ? 300 : 0)) {
      if (!test.tty) {
        close(inWrite);
        inputClosed = true;
      } else if (test.sigintCount > 0 && (pending.empty() || pending.back() != '\x04')) {
        pending += "\x04";
        inputWritten = false;
      }
    }
    std::vector<pollfd> fds;
    if (outOpen) fds.push_back({outPipe[0], POLLIN, 0});
    if (errOpen) fds.push_back({errPipe[0], POLLIN, 0});
    if (!inputClosed && written < pending.size()) fds.push_back({inWrite, POLLOUT, 0});
    if (test.tty && !inputClosed) fds.push_back({ptyMaster, POLLIN, 0});
    poll(fds.data(), fds.size(), 50);
    for (const pollfd& p : fds) {
      if (p.revents == 0) continue;
      if (p.fd == inWrite && !(p.events & POLLIN)) {
        // Writable, or the shell closed its end (POLLERR): in that case the
        // write fails with EPIPE, and the rest of the input is never read.
        ssize_t n = write(inWrite, pending.data() + written, pending.size() - written);
        if (n > 0) written += static_cast<size_t>(n);
        if (n < 0 && errno != EAGAIN && errno != EINTR) written = pending.size();
        continue;
      }
      char chunk[4096];
      ssize_t n = read(p.fd, chunk, sizeof chunk);
      if (p.fd == ptyMaster) continue;  // terminal output is not part of the result
      if (n > 0) {
        (p.fd == outPipe[0] ? result.out : result.err).append(chunk, static_cast<size_t>(n));
      } else if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
        (p.fd == outPipe[0] ? outOpen : errOpen) = false;
      }
    }
    if (!inputWritten && written >= pending.size()) {
      inputWritten = true;
      lastSignal = std::chrono::steady_clock::now();
    }
  }
  if (!inputClosed) close(inWrite);
  close(outPipe[0]);
  close(errPipe[0]);
  int waitStatus = 0;
  waitpid(child, &waitStatus, 0);
  if (WIFEXITED(waitStatus)) {
    result.status = WEXITSTATUS(waitStatus);
  } else if (WIFSIGNALED(waitStatus)) {
    result.status = 128 + WTERMSIG(waitStatus);
  }
  return result;
}

std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) {
      lines.push_back(text.substr(pos) + "\\ (no newline at end)");
      break;
    }
    lines.push_back(text.substr(pos, end - pos));
    pos = end + 1;
  }
  return lines;
}

std::string visible(const std::string& line) {
  std::string out;
  for (unsigned char c : line) {
    if (c == '\t' || (c >= 0x20 && c != 0x7F)) {
      out += static_cast<char>(c);
    } else {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02X", c);
      out += hex;
    }
  }
  return out;
}

// Prints a line diff of `expected` against `actual` (longest common subsequence).
void printDiff(const std::string& what, const std::string& expected, const std::string& actual) {
  std::printf("%s differs (- expected, + actual):\n", what.c_str());
  auto a = splitLines(expected);
  auto b = splitLines(actual);
  if (a.size() * b.size() > 4000000) {
    for (const auto& line : a) std::printf("-%s\n", visible(line).c_str());
    for (const auto& line : b) std::printf("+%s\n", visible(line).c_str());
    return;
  }
  std::vector<std::vector<int>> lcs(a.size() + 1, std::vector<int>(b.size() + 1, 0));
  for (size_t i = a.size(); i-- > 0;) {
    for (size_t j = b.size(); j-- > 0;) {
      lcs[i][j] = a[i] == b[j] ? lcs[i + 1][j + 1] + 1 : std::max(lcs[i + 1][j], lcs[i][j + 1]);
    }
  }
  size_t i = 0;
  size_t j = 0;
  while (i < a.size() || j < b.size()) {
    if (i < a.size() && j < b.size() && a[i] == b[j]) {
      std::printf(" %s\n", visible(a[i]).c_str());
      i++;
      j++;
    } else if (j < b.size() && (i == a.size() || lcs[i][j + 1] >= lcs[i + 1][j])) {
      std::printf("+%s\n", visible(b[j++]).c_str());
    } else {
      std::printf("-%s\n", visible(a[i++]).c_str());
    }
  }
}

// Runs one case in a fresh directory; prints what differs. Returns true if it passed.
bool runCase(const std::string& shell, const TestCase& test) {
  const char* tmp = std::getenv("TMPDIR");
  std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/zorbel-shell-test-XXXXXX";
  std::vector<char> dirName(templ.begin(), templ.end());
  dirName.push_back(0);
  if (mkdtemp(dirName.data()) == nullptr) fail("cannot create a temporary directory");
  std::string dir = dirName.data();

  for (const auto& [name, content] : test.files) {
    std::ofstream file(dir + "/" + name, std::ios::binary);
    file << content;
  }

  RunResult result = runShell(shell, test, dir);

  bool ok = true;
  if (result.timedOut) {
    std::printf("the shell did not finish within the time limit\n");
    ok = false;
  }
  if (result.out != test.expectedStdout) {
    printDiff("stdout", test.expectedStdout, result.out);
    ok = false;
  }
  if (result.err != test.expectedStderr) {
    printDiff("stderr", test.expectedStderr, result.err);
    ok = false;
  }
  if (result.status != test.expectedStatus) {
    std::printf("exit status %d, expected %d\n", result.status, test.expectedStatus);
    ok = false;
  }
  for (const auto& name : test.mustExist) {
    if (!std::filesystem::exists(dir + "/" + name)) {
      std::printf("%s should exist after the run\n", name.c_str());
      ok = false;
    }
  }
  for (const auto& name : test.mustBeAbsent) {
    if (std::filesystem::exists(dir + "/" + name)) {
      std::printf("%s should not exist after the run\n", name.c_str());
      ok = false;
    }
  }
  if (std::getenv("ZORBEL_KEEP_TEST_DIR") == nullptr) {
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  } else {
    std::printf("test directory kept: %s\n", dir.c_str());
  }
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) fail("usage: shell_runner SHELL TESTFILE");
  // A shell that exits before reading all of its input closes the pipe we
  // write it to; the write then fails with EPIPE instead of killing us.
  signal(SIGPIPE, SIG_IGN);
  std::string shell = std::filesystem::absolute(argv[1]).string();
  std::vector<TestCase> cases = parseTestFile(argv[2]);
  int failed = 0;
  for (const TestCase& test : cases) {
    std::string label = std::string(argv[2]) + (test.name.empty() ? "" : ": " + test.name);
    bool ok = runCase(shell, test);
    std::printf("%s: %s\n", label.c_str(), ok ? "ok" : "FAILED");
    if (!ok) failed++;
  }
  if (failed > 0) std::printf("%d of %zu cases failed\n", failed, cases.size());
  if (const char* reportDir = std::getenv("ZORBEL_TEST_REPORT_DIR"); reportDir != nullptr) {
    const std::string name = std::filesystem::path(argv[2]).stem().string();
    std::ofstream report(std::filesystem::path(reportDir) / ("shell-" + name + ".counts"));
    report << cases.size() << " " << failed << "\n";
  }
  return failed == 0 ? 0 : 1;
}
