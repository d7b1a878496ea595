/* The public header used from C: it compiles as C99 with -pedantic, and a C
** program can call the library through it. */
#include <stdio.h>
#include <string.h>

#include "zorbel3/zorbel3.h"

/* Calls the library from plain C and compares version data, constants and the life of one
   connection with fixed values. Each comparison goes through check, which reports a mismatch and
   lets the program carry on, so one run shows them all. The total kept here decides the exit
   status. */
static int failures = 0;

static void check(int condition, const char* what) {
  if (!condition) {
    fprintf(stderr, "c_api_test: %s\n", what);
    failures++;
  }
}

int main(void) {
  check(strcmp(zorbel3_libversion(), ZORBEL_VERSION) == 0, "version text");
  check(zorbel3_libversion_number() == ZORBEL_VERSION_NUMBER, "version number");
  check(strlen(ZORBEL_SOURCE_ID) == 60, "source identifier length");
  check(strcmp(zorbel3_sourceid(), ZORBEL_SOURCE_ID) == 0, "source identifier");
  check(zorbel3_complete("SELECT 1;") == 1, "complete statement");
  check(zorbel3_complete("SELECT 1") == 0, "incomplete statement");
  /* Extended codes are primary code + detail * 256. */
  check(ZORBEL_IOERR_READ == 266 && ZORBEL_IOERR_SHORT_READ == 522, "extended I/O codes");
  check(ZORBEL_OK == 0 && ZORBEL_ROW == 100 && ZORBEL_DONE == 101, "primary codes");
  check(ZORBEL_UTF8 == 1 && ZORBEL_UTF16LE == 2 && ZORBEL_UTF16BE == 3, "encodings");
  check(ZORBEL_INTEGER == 1 && ZORBEL_NULL == 5, "datatypes");

  /* A connection through the C interface: open, read its state, close. */
  {
    /* Starts as null so the test after the open proves that a handle was stored. */
    zorbel3* db = 0;
    check(zorbel3_open(":memory:", &db) == ZORBEL_OK && db != 0, "open");
    check(zorbel3_errcode(db) == ZORBEL_OK, "errcode after open");
    check(strcmp(zorbel3_errmsg(db), "not an error") == 0, "errmsg after open");
    /* The call returns the old limit while setting a new one. */
    check(zorbel3_limit(db, ZORBEL_LIMIT_COLUMN, 5000) == 2000, "limit read");
    /* A negative value only reads. Getting 2000 back shows that the 5000 requested above was cut
       to the maximum. */
    check(zorbel3_limit(db, ZORBEL_LIMIT_COLUMN, -1) == 2000, "limit clamped");
    check(zorbel3_busy_timeout(db, 100) == ZORBEL_OK, "busy timeout");
    check(zorbel3_exec(db, "  ", 0, 0, 0) == ZORBEL_OK, "exec of white space");
    check(zorbel3_get_autocommit(db) == 1, "autocommit");
    check(zorbel3_close(db) == ZORBEL_OK, "close");
  }
  check(zorbel3_open_v2(":memory:", 0, ZORBEL_OPEN_READWRITE, 0) == ZORBEL_MISUSE,
        "open without a handle pointer");
  check(strcmp(zorbel3_errstr(ZORBEL_ABORT_ROLLBACK), "abort due to ROLLBACK") == 0, "errstr");
  /* With no handle to ask, the library answers with the out-of-memory code. */
  check(zorbel3_errcode(0) == ZORBEL_NOMEM, "errcode of a missing handle");
  check(zorbel3_threadsafe() == 1, "threadsafe");
  check(zorbel3_compileoption_used("THREADSAFE") == 1, "compile option");
  /* Reduced to 0 or 1 because a raw count could be truncated by the system and look like success. */
  return failures == 0 ? 0 : 1;
}
