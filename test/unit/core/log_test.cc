// The error log: formatting into a bounded buffer and the configured callback.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "zorbel3/core/core.h"

namespace {

// Sends messages through zorbel3_log and the three error reporters and checks what reaches a
// capturing callback. The callback and its argument are process-wide configuration, so the fixture
// saves them before a test and restores them afterwards. Captured entries collect in one shared
// list that is emptied in SetUp, which lets a test assert an exact entry count.
struct Entry {
  void* arg;
  int code;
  std::string message;
};
std::vector<Entry> entries;

void capture(void* arg, int code, const char* message) {
  // The text is copied into a std::string, so an entry stays usable after the callback returns.
  entries.push_back({arg, code, message != nullptr ? message : "(null)"});
}

class LogTest : public testing::Test {
 protected:
  void SetUp() override {
    savedCallback_ = zorbel3Config.logCallback;
    savedArg_ = zorbel3Config.logArg;
    entries.clear();
  }
  void TearDown() override {
    zorbel3Config.logCallback = savedCallback_;
    zorbel3Config.logArg = savedArg_;
  }
  zorbel::LogCallback savedCallback_ = nullptr;
  void* savedArg_ = nullptr;
};

TEST_F(LogTest, CallsTheCallbackWithCodeAndText) {
  int marker = 0;
  zorbel3Config.logCallback = capture;
  zorbel3Config.logArg = &marker;
  zorbel3_log(ZORBEL_CORRUPT, "%s at line %d of [%.10s]", "database corruption", 42,
              "0123456789abcdef");
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].arg, &marker);
  EXPECT_EQ(entries[0].code, ZORBEL_CORRUPT);
  EXPECT_EQ(entries[0].message, "database corruption at line 42 of [0123456789]");
}

TEST_F(LogTest, LongMessagesAreCut) {
  zorbel3Config.logCallback = capture;
  const std::string longText(1000, 'L');
  zorbel3_log(7, "<%s>", longText.c_str());
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].message.size(), static_cast<size_t>(kLogBufferBytes - 1));
  // The terminator takes one byte and "<" another, which leaves kLogBufferBytes - 2 for the L's;
  // the closing ">" is cut off.
  EXPECT_EQ(entries[0].message, std::string("<").append(kLogBufferBytes - 2, 'L'));
}

TEST_F(LogTest, WithoutCallbackNothingIsFormatted) {
  zorbel3Config.logCallback = nullptr;
  int count = -1;
  // A formatter that honours %n would store 3 here, so an unchanged -1 shows that the format was
  // not processed.
  zorbel3_log(1, "abc%n", &count);
  EXPECT_EQ(count, -1);
  EXPECT_TRUE(entries.empty());
}

}  // namespace

// Corruption, misuse and open failures are logged with the line that found
// them and the start of the source identifier, and return their code.
TEST_F(LogTest, ErrorReportsLogKindLineAndSourceId) {
  zorbel3Config.logCallback = capture;
  struct Case {
    int (*report)(std::source_location);
    int code;
    const char* kind;
  };
  const Case cases[] = {
      {zorbel::corruptError, ZORBEL_CORRUPT, "database corruption"},
      {zorbel::misuseError, ZORBEL_MISUSE, "misuse"},
      {zorbel::cantOpenError, ZORBEL_CANTOPEN, "cannot open file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    entries.clear();
    // The report call must stay on the very next line, because its source_location is compared
    // with this number.
    int line = __LINE__ + 1;
    EXPECT_EQ(c.report(std::source_location::current()), c.code);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].code, c.code);
    EXPECT_EQ(entries[0].message, std::string(c.kind) + " at line " + std::to_string(line) +
                                      " of [" + std::string(zorbel3_sourceid(), 10) + "]");
    EXPECT_EQ(zorbel::lastReportedErrorLine(), line);
  }
}
