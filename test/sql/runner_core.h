// The SQL test runner's engine: reads a script (test/sql/*.test), runs its
// records through the C interface, and reports every expectation that fails
// with its file and line and a diff. runner_core.cc documents the format.
#pragma once

#include <string>
#include <vector>

namespace sqltest {

struct RunOptions {
  std::string directory;                                      // where the database files live
  std::vector<std::pair<std::string, std::string>> settings;  // extra "setting" records
};

// Runs the script at `path` (once per value of each "matrix" record). Appends
// the report of every failed expectation to `*report`. Returns the number of
// failed expectations (0: the script passed).
int runScript(const std::string& path, const RunOptions& options, std::string* report);

// Runs a script given as text (`name` stands for its path in the report).
int runScriptText(const std::string& name, const std::string& text, const RunOptions& options,
                  std::string* report);

}  // namespace sqltest
