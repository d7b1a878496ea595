// Failure reporting behind ZORBEL_ASSERT and ZORBEL_UNREACHABLE, and the
// corruption, misuse and open-failure reports.
#include "zorbel3/core/assert.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace zorbel {
namespace {

std::atomic<int> lastReportLine{0};

int report(int resultCode, std::source_location where) {
  lastReportLine.store(static_cast<int>(where.line()), std::memory_order_relaxed);
  // TODO: log "<kind> at line %d of [%.10s]" through zorbel3_log once the
  // formatting engine and the log callback exist.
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

int corruptError(std::source_location where) { return report(ZORBEL_CORRUPT, where); }
int misuseError(std::source_location where) { return report(ZORBEL_MISUSE, where); }
int cantOpenError(std::source_location where) { return report(ZORBEL_CANTOPEN, where); }

int lastReportedErrorLine() { return lastReportLine.load(std::memory_order_relaxed); }

}  // namespace zorbel
