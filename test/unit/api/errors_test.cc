// Result codes and messages: the standard message table, the error readers on
// missing, open and failed connections, extended codes and the error mask, and
// recording errors with and without messages.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "test/unit/api/api_test_util.h"
#include "zorbel3/api/connection.h"
#include "zorbel3/core/mem.h"
#include "zorbel3/zorbel3.h"

namespace {

// Checks how result codes turn into messages and how a connection records and reports its errors.
// The tests inject errors with zorbel3Error, zorbel3ErrorWithMsg and zorbel3OomFault, then look at
// them through the public readers. zorbel3ApiExit turns a raised out-of-memory fault into a result
// code and clears it. The extended-codes mask changes what is reported, not what was recorded.
struct MessageCase {
  int code;
  const char* message;
};

TEST(ErrorsTest, StandardMessageOfEveryCode) {
  // Some named codes, such as ZORBEL_INTERNAL and ZORBEL_ROW, have no text of their own and share
  // the fallback with numbers such as 29, 255 and -1.
  const MessageCase cases[] = {
      {ZORBEL_OK, "not an error"},
      {ZORBEL_ERROR, "SQL logic error or missing database"},
      {ZORBEL_INTERNAL, "unknown error"},
      {ZORBEL_PERM, "access permission denied"},
      {ZORBEL_ABORT, "callback requested query abort"},
      {ZORBEL_BUSY, "database is locked"},
      {ZORBEL_LOCKED, "database table is locked"},
      {ZORBEL_NOMEM, "out of memory"},
      {ZORBEL_READONLY, "attempt to write a readonly database"},
      {ZORBEL_INTERRUPT, "interrupted"},
      {ZORBEL_IOERR, "disk I/O error"},
      {ZORBEL_CORRUPT, "database disk image is malformed"},
      {ZORBEL_NOTFOUND, "unknown operation"},
      {ZORBEL_FULL, "database or disk is full"},
      {ZORBEL_CANTOPEN, "unable to open database file"},
      {ZORBEL_PROTOCOL, "locking protocol"},
      {ZORBEL_EMPTY, "table contains no data"},
      {ZORBEL_SCHEMA, "database schema has changed"},
      {ZORBEL_TOOBIG, "string or blob too big"},
      {ZORBEL_CONSTRAINT, "constraint failed"},
      {ZORBEL_MISMATCH, "datatype mismatch"},
      {ZORBEL_MISUSE, "library routine called out of sequence"},
      {ZORBEL_NOLFS, "large file support is disabled"},
      {ZORBEL_AUTH, "authorization denied"},
      {ZORBEL_FORMAT, "auxiliary database format error"},
      {ZORBEL_RANGE, "bind or column index out of range"},
      {ZORBEL_NOTADB, "file is encrypted or is not a database"},
      {ZORBEL_NOTICE, "unknown error"},
      {ZORBEL_WARNING, "unknown error"},
      {ZORBEL_ROW, "unknown error"},
      {ZORBEL_DONE, "unknown error"},
      {29, "unknown error"},
      {255, "unknown error"},
      {-1, "unknown error"},
      // Extended codes read their primary code's message, except 516.
      {ZORBEL_ABORT_ROLLBACK, "abort due to ROLLBACK"},
      {ZORBEL_IOERR_READ, "disk I/O error"},
      {ZORBEL_IOERR_SHORT_READ, "disk I/O error"},
      {ZORBEL_CONSTRAINT_UNIQUE, "constraint failed"},
      {ZORBEL_BUSY_SNAPSHOT, "database is locked"},
      {ZORBEL_READONLY_DBMOVED, "attempt to write a readonly database"},
      {ZORBEL_NOTICE_RECOVER_WAL, "unknown error"},
  };
  for (const MessageCase& c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_STREQ(zorbel3_errstr(c.code), c.message);
  }
}

TEST(ErrorsTest, MissingHandleReadsAsOutOfMemory) {
  EXPECT_EQ(zorbel3_errcode(nullptr), ZORBEL_NOMEM);
  EXPECT_EQ(zorbel3_extended_errcode(nullptr), ZORBEL_NOMEM);
  EXPECT_STREQ(zorbel3_errmsg(nullptr), "out of memory");
  // The function returns an untyped pointer to UTF-16 text with a terminator, so it is cast before
  // the string is built.
  EXPECT_EQ(std::u16string(static_cast<const char16_t*>(zorbel3_errmsg16(nullptr))),
            u"out of memory");
  EXPECT_EQ(zorbel3_system_errno(nullptr), 0);
}

class ConnectionErrorsTest : public apitest::ConnectionTest {};

TEST_F(ConnectionErrorsTest, FreshConnectionHasNoError) {
  EXPECT_EQ(zorbel3_errcode(db_), ZORBEL_OK);
  EXPECT_STREQ(zorbel3_errmsg(db_), "not an error");
  EXPECT_EQ(std::u16string(static_cast<const char16_t*>(zorbel3_errmsg16(db_))), u"not an error");
}

// Recording a code with and without a message, and what the readers report
// under each error mask.
TEST_F(ConnectionErrorsTest, RecordedErrorsAndTheMask) {
  struct Case {
    int code;
    const char* message;  // null: record without a message
    int expectedCode;     // errcode with the default mask
    const char* expectedMessage;
  };
  // The rows share one connection, so each one also checks that the previous error is gone.
  // ZORBEL_ABORT_ROLLBACK without a message follows "no such table: x" and must read as its
  // standard text, not the old one.
  const Case cases[] = {
      {ZORBEL_CONSTRAINT_UNIQUE, nullptr, ZORBEL_CONSTRAINT, "constraint failed"},
      {ZORBEL_CONSTRAINT_UNIQUE, "UNIQUE constraint failed: t.a", ZORBEL_CONSTRAINT,
       "UNIQUE constraint failed: t.a"},
      {ZORBEL_ERROR, "no such table: x", ZORBEL_ERROR, "no such table: x"},
      {ZORBEL_ABORT_ROLLBACK, nullptr, ZORBEL_ABORT, "abort due to ROLLBACK"},
      // I/O and can't-open errors never keep a message.
      {ZORBEL_IOERR_WRITE, "ignored", ZORBEL_IOERR, "disk I/O error"},
      {ZORBEL_CANTOPEN, "ignored", ZORBEL_CANTOPEN, "unable to open database file"},
      {ZORBEL_OK, nullptr, ZORBEL_OK, "not an error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    if (c.message != nullptr) {
      // The text goes in as an argument to "%s", so a percent sign in it would not be taken as a
      // format.
      zorbel3ErrorWithMsg(db_, c.code, "%s", c.message);
    } else {
      zorbel3Error(db_, c.code);
    }
    EXPECT_EQ(zorbel3_errcode(db_), c.expectedCode);
    // This reader ignores the mask: ZORBEL_CONSTRAINT_UNIQUE comes back whole here, while
    // zorbel3_errcode gives ZORBEL_CONSTRAINT.
    EXPECT_EQ(zorbel3_extended_errcode(db_), c.code);
    EXPECT_STREQ(zorbel3_errmsg(db_), c.expectedMessage);
    std::u16string wide(static_cast<const char16_t*>(zorbel3_errmsg16(db_)));
    // The expected texts are plain ASCII, so widening them byte by byte gives the right UTF-16
    // units.
    EXPECT_EQ(wide, std::u16string(c.expectedMessage,
                                   c.expectedMessage + std::strlen(c.expectedMessage)));
    // Turning extended codes on after the error was recorded still changes the answer, so the mask
    // is applied on reading. It is turned off again because expectedCode in the next row assumes
    // the default.
    ASSERT_EQ(zorbel3_extended_result_codes(db_, 1), ZORBEL_OK);
    EXPECT_EQ(zorbel3_errcode(db_), c.code);
    ASSERT_EQ(zorbel3_extended_result_codes(db_, 0), ZORBEL_OK);
  }
}

TEST_F(ConnectionErrorsTest, Utf16MessageFollowsTheUtf8One) {
  // The bytes C3 A9 are one character in UTF-8 and must become the single unit 00E9, so the
  // message is really decoded and not just widened.
  zorbel3ErrorWithMsg(db_, ZORBEL_ERROR, "near \"%s\": syntax error", "caf\xC3\xA9");
  EXPECT_EQ(std::u16string(static_cast<const char16_t*>(zorbel3_errmsg16(db_))),
            u"near \"caf\u00E9\": syntax error");
  // A new message replaces the cached UTF-16 form.
  zorbel3ErrorWithMsg(db_, ZORBEL_ERROR, "second");
  EXPECT_EQ(std::u16string(static_cast<const char16_t*>(zorbel3_errmsg16(db_))), u"second");
}

TEST_F(ConnectionErrorsTest, IoErrorSavesTheSystemErrorNumber) {
  // A VFS whose last error is fixed shows where sysErrno comes from.
  zorbel3_vfs fake{};
  fake.xGetLastError = [](zorbel3_vfs*, int, char*) { return 28; };
  // The fake VFS is a local variable, so the real one must be put back before the test returns and
  // the connection is used again.
  zorbel3_vfs* saved = db_->vfs;
  db_->vfs = &fake;
  zorbel3Error(db_, ZORBEL_IOERR_FSYNC);
  EXPECT_EQ(zorbel3_system_errno(db_), 28);
  zorbel3Error(db_, ZORBEL_IOERR_NOMEM);  // not an OS failure: errno kept as it was
  EXPECT_EQ(zorbel3_system_errno(db_), 28);
  db_->vfs = saved;
}

// While the out-of-memory fault is raised every reader says so; the exit
// path reports it once and clears it.
TEST_F(ConnectionErrorsTest, OutOfMemoryFaultIsReportedOnceThenCleared) {
  // An ordinary error is recorded first to show that the raised fault outranks it in the readers.
  zorbel3ErrorWithMsg(db_, ZORBEL_ERROR, "some failure");
  zorbel3OomFault(db_);
  EXPECT_EQ(zorbel3_errcode(db_), ZORBEL_NOMEM);
  EXPECT_STREQ(zorbel3_errmsg(db_), "out of memory");
  // The caller passes ZORBEL_OK, but the raised fault wins: the result is ZORBEL_NOMEM, that code
  // is recorded and oomRaised drops to 0. The same call further down finds no fault and returns
  // ZORBEL_OK.
  EXPECT_EQ(zorbel3ApiExit(db_, ZORBEL_OK), ZORBEL_NOMEM);
  EXPECT_EQ(db_->oomRaised, 0);
  EXPECT_EQ(zorbel3_errcode(db_), ZORBEL_NOMEM);  // the recorded code, no longer the fault
  EXPECT_STREQ(zorbel3_errmsg(db_), "out of memory");
  EXPECT_EQ(zorbel3ApiExit(db_, ZORBEL_OK), ZORBEL_OK);
  // No fault is raised at this point; ZORBEL_IOERR_NOMEM is itself treated as running out of
  // memory.
  EXPECT_EQ(zorbel3ApiExit(db_, ZORBEL_IOERR_NOMEM), ZORBEL_NOMEM);
  // The exit path applies the mask as well: the extended read error shrinks to ZORBEL_IOERR until
  // extended codes are turned on, and then passes through whole.
  EXPECT_EQ(zorbel3ApiExit(db_, ZORBEL_IOERR_READ), ZORBEL_IOERR);
  ASSERT_EQ(zorbel3_extended_result_codes(db_, 1), ZORBEL_OK);
  EXPECT_EQ(zorbel3ApiExit(db_, ZORBEL_IOERR_READ), ZORBEL_IOERR_READ);
}

TEST_F(ConnectionErrorsTest, Errmsg16ClearsTheFaultWhenNothingRuns) {
  // No statement is running, so zorbel3_errmsg16 can clear the fault itself, without a call to
  // zorbel3ApiExit.
  zorbel3OomFault(db_);
  EXPECT_EQ(std::u16string(static_cast<const char16_t*>(zorbel3_errmsg16(db_))), u"out of memory");
  EXPECT_EQ(db_->oomRaised, 0);
}

// A message that cannot be allocated leaves none and raises the fault.
TEST_F(ConnectionErrorsTest, MessageAllocationFailureRaisesTheFault) {
  // Each round makes a later allocation fail, so the different points at which building the
  // message can run out of memory are reached in turn.
  for (int n = 1; n <= 3; n++) {
    SCOPED_TRACE(n);
    zorbel::test::FailAllocationAt(n);
    // The format %0200d pads the number 1 with zeros to 200 digits, which makes the text too long
    // for a lookaside slot.
    zorbel3ErrorWithMsg(db_, ZORBEL_ERROR, "a message long enough to leave lookaside: %0200d", 1);
    // Failing is switched off before the checks, so that the readers can allocate; the returned
    // count tells whether the fault was hit.
    int failures = zorbel::test::StopFailingAllocations();
    // A count of zero means that the message needed fewer than n allocations. It was then stored
    // whole, and larger values of n would add nothing.
    if (failures == 0) {
      EXPECT_EQ(db_->oomRaised, 0);
      EXPECT_NE(std::string(zorbel3_errmsg(db_)).find("a message long enough"), std::string::npos);
      break;
    }
    EXPECT_EQ(zorbel3_errcode(db_), ZORBEL_NOMEM);
    EXPECT_EQ(db_->errMsg, nullptr);
    // Reporting the fault also clears it, so the next round starts without one.
    EXPECT_EQ(zorbel3ApiExit(db_, ZORBEL_ERROR), ZORBEL_NOMEM);
    EXPECT_EQ(db_->oomRaised, 0);
  }
}

}  // namespace
