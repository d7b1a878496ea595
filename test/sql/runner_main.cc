// The SQL test runner's command line:
//
//   sql_runner SCRIPT...
//
// Runs each script (format: runner_core.cc) in a fresh temporary directory,
// prints the report of every failed expectation, and exits 1 when any
// failed, 0 otherwise.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "test/sql/runner_core.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s SCRIPT...\n", argv[0]);
    return 2;
  }
  int failures = 0;
  for (int i = 1; i < argc; i++) {
    std::string pattern = (std::filesystem::temp_directory_path() / "zorbel-sql-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) {
      std::perror("mkdtemp");
      return 2;
    }
    sqltest::RunOptions options;
    options.directory = pattern;
    std::string report;
    failures += sqltest::runScript(argv[i], options, &report);
    std::fputs(report.c_str(), stdout);
    std::error_code ignored;
    std::filesystem::remove_all(pattern, ignored);
  }
  if (failures > 0) {
    std::printf("%d expectation%s failed\n", failures, failures == 1 ? "" : "s");
    return 1;
  }
  return 0;
}
