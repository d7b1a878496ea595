// Failure reporting behind ZORBEL_ASSERT and ZORBEL_UNREACHABLE, and the
// corruption, misuse and open-failure reports.
#include "zorbel3/core/assert.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace zorbel {
namespace {

std::atomic<int> lastReportLine{0};

// Logs "<kind> at line N of [<first ten characters of the source id>]" with
// the result code, so that a log callback sees where the failure was found.
int report(int resultCode, const char* kind, std::source_location where) {
  int line = static_cast<int>(where.line());
  lastReportLine.store(line, std::memory_order_relaxed);
  zorbel3_log(resultCode, "%s at line %d of [%.10s]", kind, line, zorbel3_sourceid());
  return resultCode;
}

}  // namespace

void assertFailed(const char* condition, const char* what, const char* file, int line) {
  std::fprintf(stderr, "%s:%d: assertion failed: %s (%s)\n", file, line, condition, what);
  std::abort();
}

void unreachable(const char* file, int line) {
  std::fprintf(stderr, "%s:%d: unreachable code reached\n", file, line);
  std::abort();
}

int corruptError(std::source_location where) {
  return report(ZORBEL_CORRUPT, "database corruption", where);
}
int misuseError(std::source_location where) { return report(ZORBEL_MISUSE, "misuse", where); }
int cantOpenError(std::source_location where) {
  return report(ZORBEL_CANTOPEN, "cannot open file", where);
}

int lastReportedErrorLine() { return lastReportLine.load(std::memory_order_relaxed); }

}  // namespace zorbel
