// The date and time functions: tables of cases per function and modifier with
// the boundaries (ends of months, leap days, the range limits, fractional
// seconds), local time through fixed POSIX zones set in TZ (so no test
// depends on the machine's zone or zone files), 'now' from a VFS clock the
// tests control, and the whole calendar checked day by day against an
// independent proleptic Gregorian conversion.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <random>
#include <string>
#include <vector>

#include "test/unit/func/func_test_util.h"
#include "zorbel3/core/global.h"
#include "zorbel3/func/func_int.h"

namespace {

using functest::Arg;
using functest::Blob;
using functest::Int;
using functest::Null;
using functest::Program;
using functest::Real;
using functest::real;
using functest::Text;
using functest::text;

constexpr int64_t kMsPerDay = 86400000;
// The same instant as 1970-01-01 00:00 in Julian milliseconds: 2440587.5 * 86400000. The half is
// there because Julian days begin at noon.
constexpr int64_t kUnixEpochMs = 210866760000000;
// The Julian day number (of the day starting at midnight) of 1970-01-01.
constexpr int64_t kUnixEpochDay = 2440588;

// The test clock: each read returns `now` and then advances it by `step`.
struct TestClock {
  // In Julian milliseconds, the unit that the VFS clock reports.
  int64_t now = 0;
  int64_t step = 0;
  // Counts clock reads, so that a test can prove how often 'now' was really fetched.
  int reads = 0;
  // The code that each read returns; an error code simulates a broken clock.
  int result = ZORBEL_OK;
};
// Global because clockTime is a plain callback and takes no state from the VFS it is given. SetUp
// resets it before each test.
TestClock testClock;
// Registered by address and later looked up by name, so it has to outlive every test that opens a
// connection through it.
zorbel3_vfs clockVfs;

int clockTime(zorbel3_vfs* /*vfs*/, zorbel3_int64* milliseconds) {
  testClock.reads++;
  *milliseconds = testClock.now;
  // Advanced after the value has been handed out, so the first read sees exactly the time that the
  // test has set. With a step of 1000 the second read is one second later.
  testClock.now += testClock.step;
  return testClock.result;
}

// Julian milliseconds of a UTC calendar time.
int64_t daysFromCivil(int64_t year, unsigned month, unsigned day) {
  // Years are counted from March, which puts the leap day at the very end. January and February
  // therefore belong to the year before.
  year -= month <= 2;
  // Eras are blocks of 400 years. Division truncates towards zero, so negative years are shifted
  // first: year -1 gives -400 / 400 = -1, not 0.
  const int64_t era = (year >= 0 ? year : year - 399) / 400;
  const unsigned yearOfEra = static_cast<unsigned>(year - era * 400);
  // The fraction yields the days before a month counted from March: April (1) gives 155 / 5 = 31,
  // May (2) gives 308 / 5 = 61.
  const unsigned dayOfYear = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
  const unsigned dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
  // An era has 146097 days, and 719468 days lie between 0000-03-01 and 1970-01-01. For 1970-01-01
  // the sum is 4 * 146097 + 135080 - 719468 = 0.
  return era * 146097 + static_cast<int64_t>(dayOfEra) - 719468;
}

// The inverse of daysFromCivil, in the same years that begin in March. It shares no code with the
// functions under test, so an agreement between the two means something.
void civilFromDays(int64_t days, int64_t* year, unsigned* month, unsigned* day) {
  days += 719468;
  // Rounds down for negative days as well: day -1 belongs to era -1.
  const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const unsigned dayOfEra = static_cast<unsigned>(days - era * 146097);
  // Takes the leap days out before dividing by 365. On the last day of an era, 146096, this leaves
  // 145999 and so year 399; a plain division would give 400, one year too many.
  const unsigned yearOfEra =
      (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
  const unsigned dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
  // The inverse of the month fraction: day 30 gives 152 / 153 = 0, which is March, and day 31
  // gives 157 / 153 = 1, April. Months 10 and 11 are January and February of the following
  // calendar year, hence the year correction at the end.
  const unsigned shifted = (5 * dayOfYear + 2) / 153;
  *day = dayOfYear - (153 * shifted + 2) / 5 + 1;
  *month = shifted < 10 ? shifted + 3 : shifted - 9;
  *year = static_cast<int64_t>(yearOfEra) + era * 400 + (*month <= 2);
}

// kUnixEpochDay names the day by its noon, so half a day is taken off to reach midnight before the
// time of day is added. For 1970-01-01 at 0 this gives kUnixEpochMs.
int64_t julianMsOf(int64_t year, unsigned month, unsigned day, int64_t msOfDay) {
  return (daysFromCivil(year, month, day) + kUnixEpochDay) * kMsPerDay - kMsPerDay / 2 + msOfDay;
}

// The environment belongs to the whole process, and the C library may keep the old zone until
// tzset reads the variable again. SetUp sets the Eastern zone before each test, so a zone chosen
// inside one test does not carry over to the next.
void setZone(const char* zone) {
  setenv("TZ", zone, 1);
  tzset();
}

// North American Eastern time, by a rule string (no zone files needed).
constexpr const char* kEastern = "EST5EDT,M3.2.0,M11.1.0";

// Runs every case on a connection whose clock is testClock and in a known time zone. The clock VFS
// is registered once for the suite; the connection, the clock's state and the zone are set up
// again for each test.
class DateTest : public functest::FuncCallTest {
 protected:
  static void SetUpTestSuite() {
    FuncCallTest::SetUpTestSuite();
    // The registration lasts as long as the process, so a repeated run of the suite finds the VFS
    // in place and leaves it alone.
    if (zorbel3_vfs_find("clockvfs") == nullptr) {
      // Starts as a copy of the default VFS, so everything but the name and the clock behaves as
      // usual.
      clockVfs = *zorbel3_vfs_find(nullptr);
      clockVfs.zName = "clockvfs";
      clockVfs.xCurrentTimeInt64 = clockTime;
      // The millisecond clock method belongs to version 2 of the VFS structure; with an older
      // version the override would not be used.
      ASSERT_GE(clockVfs.iVersion, 2);
      // The 0 keeps this VFS from becoming the default, so only connections that ask for it by
      // name get the test clock.
      ASSERT_EQ(zorbel3_vfs_register(&clockVfs, 0), ZORBEL_OK);
    }
  }
  void SetUp() override {
    FuncCallTest::SetUp();
    // The base fixture has already opened a connection on the ordinary VFS. It is replaced because
    // the VFS is chosen when a connection is opened.
    ASSERT_EQ(zorbel3_close(db_), ZORBEL_OK);
    // Cleared before the new open, so that a failure there does not leave the closed handle behind
    // for TearDown.
    db_ = nullptr;
    ASSERT_EQ(
        zorbel3_open_v2(":memory:", &db_, ZORBEL_OPEN_READWRITE | ZORBEL_OPEN_CREATE, "clockvfs"),
        ZORBEL_OK);
    // Resets the step, the read count and the result code too, since tests change them.
    testClock = TestClock{};
    testClock.now = julianMsOf(2013, 5, 7, (10 * 3600 + 20 * 60 + 30) * 1000);
    setZone(kEastern);
  }
  void TearDown() override {
    // Done here as well, so that a test that ends early cannot leave the process-wide fault
    // switched on for the next one.
    zorbel3Config.localtimeFault = 0;
    FuncCallTest::TearDown();
  }

  struct Case {
    const char* name;
    std::vector<Arg> args;
    std::string expected;
  };
  // Each case is traced as a readable call, such as date('2013-05-07', '+1 day'), so a failure
  // names its row in the table.
  void check(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
      std::string trace = std::string(c.name) + "(";
      for (size_t i = 0; i < c.args.size(); i++) {
        if (i > 0) trace += ", ";
        // Blobs fall into the last branch and are printed in quotes like text.
        trace += c.args[i].kind == Arg::kNull   ? "NULL"
                 : c.args[i].kind == Arg::kInt  ? std::to_string(c.args[i].intValue)
                 : c.args[i].kind == Arg::kReal ? std::to_string(c.args[i].realValue)
                                                : "'" + c.args[i].bytes + "'";
      }
      SCOPED_TRACE(trace + ")");
      EXPECT_EQ(call(c.name, c.args), c.expected);
    }
  }
};

// A zone suffix is subtracted to reach UTC: 10:20:30 +02:30 becomes 07:50:30, and 01:00-05:00
// becomes 06:00. Fractions of a second are cut, not rounded, so 30.999 shows as 30. Whole Julian
// days fall on noon, which is why 2451545.25 is 18:00.
TEST_F(DateTest, TimeValueFormats) {
  check({
      {"date", {Text("2013-05-07")}, text("2013-05-07")},
      {"datetime", {Text("2013-05-07T10:20:30.5Z")}, text("2013-05-07 10:20:30")},
      {"datetime", {Text("2013-05-07 10:20")}, text("2013-05-07 10:20:00")},
      {"datetime", {Text("2013-05-07  T T10:20:30")}, text("2013-05-07 10:20:30")},
      {"datetime", {Text("2013-05-07 10:20:30 +02:30")}, text("2013-05-07 07:50:30")},
      {"datetime", {Text("2013-05-07 01:00-05:00")}, text("2013-05-07 06:00:00")},
      {"datetime", {Text("2013-05-07 10:20z  ")}, text("2013-05-07 10:20:00")},
      {"time", {Text("10:20")}, text("10:20:00")},
      {"time", {Text("10:20:30.999")}, text("10:20:30")},
      {"date", {Text("10:20")}, text("2000-01-01")},  // a time alone is on 2000-01-01
      {"julianday", {Text("2000-01-01 12:00:00")}, real(2451545.0)},
      {"datetime", {Real(2451545.0)}, text("2000-01-01 12:00:00")},
      {"datetime", {Int(2451545)}, text("2000-01-01 12:00:00")},
      {"datetime", {Text("2451545.25")}, text("2000-01-01 18:00:00")},
      {"date", {Text(" 2451545 ")}, text("2000-01-01")},
      {"datetime", {Text("NOW")}, text("2013-05-07 10:20:30")},
  });
}

// Bad input yields NULL rather than an error. The fields need their full width, so '2013-1-01' and
// '1:20' fail. Julian day 5373484.5 is midnight at the end of 9999-12-31, the first instant out of
// range.
TEST_F(DateTest, InvalidTimeValuesAreNull) {
  check({
      {"date", {Text("10000-01-01")}, "NULL"},
      {"date", {Int(-1)}, "NULL"},
      {"date", {Real(5373484.5)}, "NULL"},
      {"datetime", {Text("2013-05-07 25:00")}, "NULL"},
      {"datetime", {Text("2013-05-07 10:60")}, "NULL"},
      {"datetime", {Text("2013-05-07 10:20:60")}, "NULL"},
      {"date", {Text("2013-13-01")}, "NULL"},
      {"date", {Text("2013-00-01")}, "NULL"},
      {"date", {Text("2013-01-32")}, "NULL"},
      {"date", {Text("2013-01-00")}, "NULL"},
      {"date", {Text("13-01-01")}, "NULL"},
      {"date", {Text("2013-1-01")}, "NULL"},
      {"date", {Text("2013-05-07x")}, "NULL"},
      {"date", {Text("2013-05-07 10:20 junk")}, "NULL"},
      {"datetime", {Text("2013-05-07 10:20+15:00")}, "NULL"},
      {"datetime", {Text("2013-05-07 10:20+05")}, "NULL"},
      {"time", {Text("1:20")}, "NULL"},
      {"date", {Text("")}, "NULL"},
      {"date", {Text("yesterday")}, "NULL"},
      {"date", {Null()}, "NULL"},
      {"date", {Blob("2013-05-07")}, text("2013-05-07")},  // a blob's text is read
  });
}

// A day past the end of its month carries into the next month (the parts
// are taken from the Julian day again), so a date that does not exist is
// never shown; so does the hour 24.
TEST_F(DateTest, DaysPastTheEndOfTheMonthCarryOver) {
  // February 2013 has 28 days, so its 30th lies two days past the end and becomes 2 March. 1900
  // was not a leap year but 2000 was, so the 29th carries over in one and stays in the other.
  check({
      {"date", {Text("2013-02-30")}, text("2013-03-02")},
      {"date", {Text("2013-04-31")}, text("2013-05-01")},
      {"date", {Text("2012-02-30")}, text("2012-03-01")},
      {"date", {Text("1900-02-29")}, text("1900-03-01")},
      {"date", {Text("2000-02-29")}, text("2000-02-29")},
      {"strftime", {Text("%d/%m"), Text("2013-02-29")}, text("01/03")},
      {"datetime", {Text("2013-05-07 24:00")}, text("2013-05-08 00:00:00")},
      {"datetime", {Text("2013-12-31 24:00:00")}, text("2014-01-01 00:00:00")},
  });
}

// The range runs from Julian day 0, noon on -4713-11-24, to the last millisecond of 9999. From day
// 0 the end is 5373484.5 * 86400 = 464269060800 seconds away: one second less still works, while
// the full count gives NULL.
TEST_F(DateTest, RangeLimits) {
  check({
      {"datetime", {Text("9999-12-31 23:59:59.999")}, text("9999-12-31 23:59:59")},
      {"date", {Text("9999-12-31"), Text("+1 day")}, "NULL"},
      {"date", {Text("0000-01-01")}, text("0000-01-01")},
      {"datetime", {Real(0.0)}, text("-4713-11-24 12:00:00")},
      {"julianday", {Text("-4713-11-24 12:00")}, real(0.0)},
      {"julianday", {Text("-4713-11-24 11:59:59")}, "NULL"},
      {"julianday", {Text("-4714-12-31")}, "NULL"},
      {"date", {Real(5373484.49)}, text("9999-12-31")},
      {"julianday",
       {Real(0.0), Text("+464269060799 seconds")},
       real(464269060799000.0 / kMsPerDay)},
      {"julianday", {Real(0.0), Text("+464269060800 seconds")}, "NULL"},  // at the unit's limit
      {"date", {Text("2013-05-07"), Text("+5373485 days")}, "NULL"},
      {"date", {Text("2013-05-07"), Text("+14713 years")}, "NULL"},
      {"date", {Text("2013-05-07"), Text("-2013 years")}, text("0000-05-07")},
  });
}

// 253402300799 is the last second of 9999 and the next one gives NULL. At the other end, Julian
// day 0 is 210866760000 seconds before 1970, so one second earlier is out of range too.
TEST_F(DateTest, Unixepoch) {
  check({
      {"datetime", {Int(0), Text("unixepoch")}, text("1970-01-01 00:00:00")},
      {"datetime", {Int(1092941466), Text("unixepoch")}, text("2004-08-19 18:51:06")},
      {"datetime", {Text("1092941466"), Text("UNIXEPOCH")}, text("2004-08-19 18:51:06")},
      {"datetime", {Real(1092941466.9), Text("unixepoch")}, text("2004-08-19 18:51:06")},
      {"strftime", {Text("%f"), Real(1.25), Text("unixepoch")}, text("01.250")},
      {"datetime", {Int(-1), Text("unixepoch")}, text("1969-12-31 23:59:59")},
      {"datetime", {Int(253402300799), Text("unixepoch")}, text("9999-12-31 23:59:59")},
      {"datetime", {Int(253402300800), Text("unixepoch")}, "NULL"},
      {"datetime", {Int(-210866760001), Text("unixepoch")}, "NULL"},
      {"date", {Text("now"), Text("unixepoch")}, "NULL"},
      {"date", {Text("2013-05-07"), Text("unixepoch")}, "NULL"},
      // Only right after the number: once a modifier has taken it as a
      // Julian day it is no longer raw.
      {"date", {Int(0), Text("+1 day"), Text("unixepoch")}, "NULL"},
      {"date", {Int(86400), Text("unixepoch"), Text("unixepoch")}, "NULL"},
      {"date", {Int(86400), Text("unixepoch"), Text("+1 day")}, text("1970-01-03")},
  });
}

// A number is a Julian day for every modifier but 'unixepoch'.
TEST_F(DateTest, NumbersAreJulianDaysForOtherModifiers) {
  check({
      {"date", {Real(2451545.0), Text("start of day")}, text("2000-01-01")},
      {"date", {Real(2451545.0), Text("start of month")}, text("2000-01-01")},
      {"date", {Real(2451545.0), Text("+1 month")}, text("2000-02-01")},
      {"date", {Real(2451545.0), Text("+1 year")}, text("2001-01-01")},
      {"date", {Real(2451545.0), Text("weekday 0")}, text("2000-01-02")},
      {"datetime", {Int(2451545), Text("+1 hour")}, text("2000-01-01 13:00:00")},
      {"datetime", {Int(2451545), Text("+01:30")}, text("2000-01-01 13:30:00")},
      // A number that is no Julian day cannot be used that way.
      {"date", {Int(1092941466), Text("start of day")}, "NULL"},
      {"date", {Int(1092941466), Text("+1 day")}, "NULL"},
      {"date", {Int(1092941466), Text("+1 month")}, "NULL"},
      {"date", {Int(-5), Text("localtime")}, "NULL"},
  });
}

// 'weekday N' counts from Sunday as 0 and moves forward to the nearest such day, or stays if the
// date is already on it. 2013-05-07 is a Tuesday, so 'weekday 2' keeps it and 'weekday 1' goes six
// days on to the 13th. The time of day is kept, unlike with 'start of'.
TEST_F(DateTest, StartOfAndWeekday) {
  check({
      {"date", {Text("2013-05-07"), Text("start of month")}, text("2013-05-01")},
      {"datetime", {Text("2013-05-07 10:20"), Text("start of year")}, text("2013-01-01 00:00:00")},
      {"datetime", {Text("2013-05-07 10:20"), Text("start of day")}, text("2013-05-07 00:00:00")},
      {"date", {Text("2013-05-07"), Text("START OF Month")}, text("2013-05-01")},
      {"date", {Text("2013-05-07"), Text("start of week")}, "NULL"},
      {"date", {Text("2013-05-07"), Text("start of")}, "NULL"},
      {"date", {Text("2013-05-07"), Text("weekday 0")}, text("2013-05-12")},
      {"date", {Text("2013-05-12"), Text("weekday 0")}, text("2013-05-12")},  // stays
      {"date", {Text("2013-05-07"), Text("weekday 2")}, text("2013-05-07")},
      {"date", {Text("2013-05-07"), Text("weekday 1")}, text("2013-05-13")},
      {"datetime", {Text("2013-05-07 10:20"), Text("Weekday 6")}, text("2013-05-11 10:20:00")},
      {"date", {Text("2013-12-30"), Text("weekday 3")}, text("2014-01-01")},
      {"date", {Text("2013-05-07"), Text("weekday 7")}, "NULL"},
      {"date", {Text("2013-05-07"), Text("weekday 1.5")}, "NULL"},
      {"date", {Text("2013-05-07"), Text("weekday -1")}, "NULL"},
      {"date", {Text("2013-05-07"), Text("weekday")}, "NULL"},
      {"date", {Text("2013-05-07"), Text("weekday x")}, "NULL"},
  });
  // Every weekday from every day of two weeks lands on that weekday within a week.
  for (int start = 1; start <= 14; start++) {
    for (int weekday = 0; weekday < 7; weekday++) {
      // Days below 10 need the leading zero, because a one-digit day is not read as a date.
      std::string day = (start < 10 ? "2013-05-0" : "2013-05-") + std::to_string(start);
      std::string moved = call("date", {Text(day), Text("weekday " + std::to_string(weekday))});
      // Must hold before the prefix is cut off: substr(5) on the four characters of NULL would
      // throw.
      ASSERT_EQ(moved.rfind("TEXT:", 0), 0u) << moved;
      EXPECT_EQ(call("strftime", {Text("%w"), Text(moved.substr(5))}),
                text(std::to_string(weekday)));
      // Only for the failure messages: the Julian days of the result and of the start.
      std::string lag =
          call("julianday", {Text(moved.substr(5))}) + " " + call("julianday", {Text(day)});
      double movedDay = std::stod(call("julianday", {Text(moved.substr(5))}).substr(5));
      double startDay = std::stod(call("julianday", {Text(day)}).substr(5));
      // Both dates are at midnight, so the difference is a whole number: 0 if the day already
      // matched and at most 6 otherwise.
      EXPECT_GE(movedDay - startDay, 0) << lag;
      EXPECT_LT(movedDay - startDay, 7) << lag;
    }
  }
}

// Months and years change the calendar fields first, and a day that does not exist then carries
// over: 2001-01-31 plus a month is 31 February, which is 3 March. A fraction of a month counts in
// 30 days, so half a month adds 15. Fractions of a second are rounded to milliseconds, 1.0015 to
// 1.002. A clock-style shift needs two-digit hours, hence NULL for '+1:30'.
TEST_F(DateTest, AddingUnits) {
  check({
      {"date", {Text("2001-01-31"), Text("+1 month")}, text("2001-03-03")},
      {"date", {Text("2001-03-31"), Text("-1 months")}, text("2001-03-03")},
      {"date", {Text("2013-01-31"), Text("+13 months")}, text("2014-03-03")},
      {"date", {Text("2013-05-15"), Text("-17 months")}, text("2011-12-15")},
      {"date", {Text("2013-05-15"), Text("-5 months")}, text("2012-12-15")},
      {"date", {Text("2013-05-15"), Text("-4 months")}, text("2013-01-15")},
      {"date", {Text("2013-05-15"), Text("+0.5 month")}, text("2013-05-30")},
      {"date", {Text("2012-02-29"), Text("+1 year")}, text("2013-03-01")},
      {"date", {Text("2012-02-29"), Text("+4 years")}, text("2016-02-29")},
      {"date", {Text("2012-02-28"), Text("+1 day")}, text("2012-02-29")},
      {"date", {Text("2013-02-28"), Text("+1 day")}, text("2013-03-01")},
      {"date", {Text("2013-03-01"), Text("-1 day")}, text("2013-02-28")},
      {"datetime", {Text("2013-05-07 00:00"), Text("+1.5 day")}, text("2013-05-08 12:00:00")},
      {"datetime", {Text("2013-05-07 00:00"), Text("+36 hours")}, text("2013-05-08 12:00:00")},
      {"datetime", {Text("2013-05-07 00:00"), Text("-90 minutes")}, text("2013-05-06 22:30:00")},
      {"datetime", {Text("2013-05-07 00:00"), Text("+1.5 seconds")}, text("2013-05-07 00:00:01")},
      {"strftime",
       {Text("%H:%M:%f"), Text("2013-05-07 00:00"), Text("+1.0015 seconds")},
       text("00:00:01.002")},
      {"datetime", {Text("2013-05-07 00:00"), Text("5 DAYS")}, text("2013-05-12 00:00:00")},
      {"datetime", {Text("2013-05-07 00:00"), Text("+10:30")}, text("2013-05-07 10:30:00")},
      {"datetime", {Text("2013-05-07 00:00"), Text("-10:30")}, text("2013-05-06 13:30:00")},
      {"datetime", {Text("2013-05-07 00:00"), Text("+10:30:15.5")}, text("2013-05-07 10:30:15")},
      {"datetime", {Text("2013-05-07 00:00"), Text("+1 fortnight")}, "NULL"},
      {"datetime", {Text("2013-05-07 00:00"), Text("+1")}, "NULL"},
      {"datetime", {Text("2013-05-07 00:00"), Text("+1 day ")}, "NULL"},
      {"datetime", {Text("2013-05-07 00:00"), Text("+ 1 day")}, "NULL"},
      {"datetime", {Text("2013-05-07 00:00"), Text("+x day")}, "NULL"},
      {"datetime", {Text("2013-05-07 00:00"), Text("+1:30")}, "NULL"},
      {"datetime", {Text("2013-05-07"), Null()}, "NULL"},
      {"datetime", {Text("2013-05-07"), Text("bogus")}, "NULL"},
      {"datetime", {Text("2013-05-07"), Text("")}, "NULL"},
  });
}

// %W counts weeks that begin on Monday, and the days before the year's first Monday are week 00.
// %j is the day of the year: 7 May 2013 is 31 + 28 + 31 + 30 + 7 = 127. %f cuts to milliseconds,
// so 59.9999 stays 59.999 and does not become 60. An unknown directive or a lone percent sign
// makes the whole result NULL.
TEST_F(DateTest, Strftime) {
  check({
      {"strftime",
       {Text("%d %H %m %M %S %W %w %j %Y %s %f %%"), Text("2013-05-07 10:20:30.5")},
       text("07 10 05 20 30 18 2 127 2013 1367922030 30.500 %")},
      {"strftime", {Text("%J"), Text("2013-05-07 12:00")}, text("2456420")},
      {"strftime", {Text("%J"), Text("2000-01-01 18:00")}, text("2451545.25")},
      {"strftime", {Text("%Y-%j"), Text("2013-12-31")}, text("2013-365")},
      {"strftime", {Text("%Y-%j"), Text("2012-12-31")}, text("2012-366")},
      {"strftime", {Text("%j"), Text("2013-01-01 23:59")}, text("001")},
      {"strftime", {Text("%W"), Text("2013-01-01")}, text("00")},  // a Tuesday
      {"strftime", {Text("%W"), Text("2013-01-07")}, text("01")},  // the first Monday
      {"strftime", {Text("%W"), Text("2012-01-01")}, text("00")},  // a Sunday
      {"strftime", {Text("%W"), Text("2012-01-02")}, text("01")},  // a Monday
      {"strftime", {Text("%s"), Text("1970-01-02")}, text("86400")},
      {"strftime", {Text("%s"), Text("1969-12-31 23:59:59")}, text("-1")},
      {"strftime", {Text("%f"), Text("2013-05-07 10:20:59.9999")}, text("59.999")},
      {"strftime", {Text("%f"), Text("10:20:30.123456")}, text("30.123")},
      {"strftime", {Text("%Y"), Text("0001-01-01")}, text("0001")},
      {"strftime", {Text("no directives")}, text("no directives")},
      {"strftime", {Text("")}, text("")},
      {"strftime", {Text("%q"), Text("now")}, "NULL"},
      {"strftime", {Text("%"), Text("now")}, "NULL"},
      {"strftime", {Text("%Y"), Text("bogus")}, "NULL"},
      {"strftime", {Null(), Text("now")}, "NULL"},
      {"strftime", {}, "NULL"},
      {"strftime", {Text("%Y %m")}, text("2013 05")},  // no time value: now
  });
}

TEST_F(DateTest, StrftimeBuffersAndTheLengthLimit) {
  std::string longFormat;
  std::string expected;
  // 200 repeats of 13 characters give a result of 2600 bytes, far longer than a single date.
  for (int i = 0; i < 200; i++) {
    longFormat += "%Y-%J|";
    expected += "2000-2451545|";
  }
  EXPECT_EQ(call("strftime", {Text(longFormat), Text("2000-01-01 12:00")}), text(expected));
  // The size is judged before formatting: every %J may take 52 bytes.
  zorbel3_limit(db_, ZORBEL_LIMIT_LENGTH, 1000);
  EXPECT_EQ(call("strftime", {Text(longFormat), Text("2000-01-01 12:00")}),
            "error 18: string or blob too big");
  // The same low limit leaves a short format alone.
  EXPECT_EQ(call("strftime", {Text("%Y"), Text("2000-01-01 12:00")}), text("2000"));
}

TEST_F(DateTest, AllocationFailures) {
  // As in the aggregate tests, lookaside would serve small requests without reaching the injected
  // fault.
  ASSERT_EQ(zorbel3_db_config(db_, ZORBEL_DBCONFIG_LOOKASIDE, nullptr, 0, 0), ZORBEL_OK);
  std::string longFormat;
  std::string expected;
  for (int i = 0; i < 40; i++) {
    longFormat += "%Y-%m-%d|";
    expected += "2013-05-07|";
  }
  // The cases take different paths: a long formatted result, a conversion to local time and a
  // plain date. 1367922030 is 10:20:30 UTC, which is 06:20:30 in Eastern summer time.
  const std::vector<Case> cases = {
      {"strftime", {Text(longFormat), Text("2013-05-07")}, text(expected)},
      {"datetime",
       {Int(1367922030), Text("unixepoch"), Text("localtime")},
       text("2013-05-07 06:20:30")},
      {"date", {Real(2456420.0), Text("+1 month")}, text("2013-06-07")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int failures = 0;
    bool succeeded = false;
    // Moves the fault one allocation further on each pass, until a run completes without meeting
    // it.
    for (int failAt = 1; failAt < 50 && !succeeded; failAt++) {
      std::string result = call(c.name, c.args, nullptr, failAt);
      // Zero means that the fault did not fire, so this run has to give the correct result.
      if (lastInjected_ == 0) {
        EXPECT_EQ(result, c.expected);
        succeeded = true;
      } else {
        EXPECT_EQ(result.rfind("error 7", 0), 0u) << "at " << failAt << ": " << result;
        failures++;
      }
    }
    // Fails if 49 passes were not enough to get beyond the last allocation.
    EXPECT_TRUE(succeeded);
    EXPECT_GT(failures, 0);
  }
}

// Eastern time is UTC-4 in summer and UTC-5 in winter, so noon becomes 08:00 in May and 07:00 in
// January. The June dates of 1950 and 2050 show 07:00, because the January offset of 2000 is used
// for them. Converting 9999-12-31 23:00 to UTC adds hours that lead into the year 10000, hence
// NULL.
TEST_F(DateTest, LocalTimeUnderAFixedZone) {
  check({
      {"datetime", {Text("2013-05-07 12:00"), Text("localtime")}, text("2013-05-07 08:00:00")},
      {"datetime", {Text("2013-01-07 12:00"), Text("localtime")}, text("2013-01-07 07:00:00")},
      {"datetime", {Text("2013-05-07 08:00"), Text("utc")}, text("2013-05-07 12:00:00")},
      {"datetime", {Text("2013-01-07 07:00"), Text("UTC")}, text("2013-01-07 12:00:00")},
      // Around the spring change (02:00 local on 2013-03-10).
      {"datetime", {Text("2013-03-10 06:59:59"), Text("localtime")}, text("2013-03-10 01:59:59")},
      {"datetime", {Text("2013-03-10 07:00:00"), Text("localtime")}, text("2013-03-10 03:00:00")},
      // Outside 1971-2037 the offset of 2000-01-01 serves.
      {"datetime", {Text("1950-06-01 12:00"), Text("localtime")}, text("1950-06-01 07:00:00")},
      {"datetime", {Text("2050-06-01 12:00"), Text("localtime")}, text("2050-06-01 07:00:00")},
      // 'utc' after a zone suffix does nothing.
      {"datetime", {Text("2013-05-07 10:00Z"), Text("utc")}, text("2013-05-07 10:00:00")},
      {"datetime", {Text("2013-05-07 10:00+02:00"), Text("utc")}, text("2013-05-07 08:00:00")},
      {"datetime",
       {Text("2013-05-07 10:00"), Text("utc"), Text("utc")},
       text("2013-05-07 14:00:00")},
      // After 'localtime' the value is local time, so 'utc' converts it back
      // even when the text had a zone suffix.
      {"datetime",
       {Text("2013-05-07 12:00"), Text("localtime"), Text("utc")},
       text("2013-05-07 12:00:00")},
      {"datetime",
       {Text("2013-05-07 12:00Z"), Text("localtime"), Text("utc")},
       text("2013-05-07 12:00:00")},
      {"datetime", {Text("9999-12-31 23:00"), Text("localtime")}, text("9999-12-31 18:00:00")},
      {"datetime", {Text("9999-12-31 23:00"), Text("utc")}, "NULL"},
  });
  // POSIX zone strings count hours west of Greenwich as positive, so the minus sign means five and
  // a half hours ahead of UTC.
  setZone("IST-5:30");
  check({
      {"datetime", {Text("2013-05-07 00:00"), Text("localtime")}, text("2013-05-07 05:30:00")},
      {"datetime", {Text("2013-05-07 05:30"), Text("utc")}, text("2013-05-07 00:00:00")},
  });
  // With no offset the conversion has to leave the value as it is.
  setZone("UTC0");
  check({{"datetime", {Text("2013-05-07 00:00"), Text("localtime")}, text("2013-05-07 00:00:00")}});
}

TEST_F(DateTest, LocalTimeFailureIsAnError) {
  // Makes the local time lookup fail. Such a failure is reported as an error, while bad input
  // gives NULL. A value with a zone suffix is already UTC and needs no lookup, so 'utc' still
  // succeeds for it.
  zorbel3Config.localtimeFault = 1;
  EXPECT_EQ(call("datetime", {Text("2013-05-07"), Text("localtime")}),
            "error 1: local time unavailable");
  EXPECT_EQ(call("datetime", {Text("2013-05-07"), Text("utc")}), "error 1: local time unavailable");
  EXPECT_EQ(call("datetime", {Text("2013-05-07 00:00Z"), Text("utc")}), text("2013-05-07 00:00:00"))
      << "nothing to convert";
  zorbel3Config.localtimeFault = 0;
}

// Without arguments the functions use the current time, which is the 10:20:30 that SetUp gave the
// clock.
TEST_F(DateTest, CurrentTimeFunctions) {
  check({
      {"datetime", {Text("now")}, text("2013-05-07 10:20:30")},
      {"date", {}, text("2013-05-07")},
      {"time", {}, text("10:20:30")},
      {"datetime", {}, text("2013-05-07 10:20:30")},
      {"current_date", {}, text("2013-05-07")},
      {"current_time", {}, text("10:20:30")},
      {"current_timestamp", {}, text("2013-05-07 10:20:30")},
      {"strftime", {Text("%s")}, text("1367922030")},
      {"datetime", {Text("now"), Text("start of month")}, text("2013-05-01 00:00:00")},
      {"datetime", {Text("now"), Text("localtime")}, text("2013-05-07 06:20:30")},
  });
  // clockTime still stores a plausible time here, so the NULL has to come from checking the result
  // code.
  testClock.result = ZORBEL_IOERR;
  EXPECT_EQ(call("datetime", {Text("now")}), "NULL");
  testClock.result = ZORBEL_OK;
  // A clock reading of zero or less counts as no time, although Julian day 0 is accepted when it
  // is passed as a number.
  testClock.now = 0;
  EXPECT_EQ(call("current_date", {}), "NULL");
  testClock.now = -5;
  EXPECT_EQ(call("current_date", {}), "NULL");
}

// 'now' is read once per run of a statement: every call in it, in every row,
// sees the same instant; the next run reads the clock again.
TEST_F(DateTest, NowIsFixedForTheWholeStatement) {
  testClock.step = 1000;  // the clock moves on at every read
  Funcdef* datetime = find("datetime", 1);
  ASSERT_NE(datetime, nullptr);
  Program program(db_, 8);
  Vdbe* v = program.get();
  // Register 1 holds 'now' and serves as the argument of all three calls.
  zorbel3VdbeLoadString(v, 1, "now");
  for (int reg : {2, 3}) {
    // Reads its argument from register 1 and writes its result to reg. P5, set just below, is the
    // number of arguments.
    zorbel3VdbeAddOp4(v, OP_Function0, 0, 1, reg, reinterpret_cast<const char*>(datetime),
                      P4_FUNCTION);
    zorbel3VdbeChangeP5(v, 1);
  }
  // The first row is registers 2 and 3, the two results to compare.
  zorbel3VdbeAddOp2(v, OP_ResultRow, 2, 2);
  zorbel3VdbeAddOp4(v, OP_Function0, 0, 1, 4, reinterpret_cast<const char*>(datetime), P4_FUNCTION);
  zorbel3VdbeChangeP5(v, 1);
  zorbel3VdbeAddOp2(v, OP_ResultRow, 4, 1);
  zorbel3VdbeAddOp0(v, OP_Halt);
  program.ready();

  ASSERT_EQ(program.run(), ZORBEL_ROW);
  const std::string first = functest::describe(program.reg(2));
  EXPECT_EQ(first, text("2013-05-07 10:20:30"));
  EXPECT_EQ(functest::describe(program.reg(3)), first);
  // Goes on from the first row within the same run, so the stored time must still apply.
  ASSERT_EQ(program.run(), ZORBEL_ROW);
  EXPECT_EQ(functest::describe(program.reg(4)), first) << "the second row";
  // One read for three calls. The clock has moved on by a second since then, so a second read
  // would have shown up in the results as well.
  EXPECT_EQ(testClock.reads, 1);
  ASSERT_EQ(program.run(), ZORBEL_DONE);

  // The run before ended with DONE, so this one starts over. It reads the time that the first read
  // left behind, 10:20:31.
  ASSERT_EQ(program.run(), ZORBEL_ROW);  // a new run of the statement
  EXPECT_EQ(functest::describe(program.reg(2)), text("2013-05-07 10:20:31"));
  EXPECT_EQ(testClock.reads, 2);
}

// Every Julian day of the range turns into the proleptic Gregorian date that
// an independent conversion gives, and back into the same Julian day.
TEST_F(DateTest, EveryDayOfTheRangeConvertsBothWays) {
  using zorbel::func::DateTime;
  constexpr int64_t kLastDay = 5373484;  // 9999-12-31
  // Calls the conversion functions directly, since going through a statement for each of more than
  // five million days would be slow.
  for (int64_t dayNumber = 0; dayNumber <= kLastDay; dayNumber++) {
    int64_t year;
    unsigned month;
    unsigned day;
    // Both sides name a day by its noon, so subtracting kUnixEpochDay gives the days since
    // 1970-01-01.
    civilFromDays(dayNumber - kUnixEpochDay, &year, &month, &day);
    DateTime fromJulian{};
    fromJulian.julianMs = dayNumber * kMsPerDay;  // noon
    // Marks the Julian value as the one that holds, so the year, month and day are worked out from
    // it.
    fromJulian.validJD = 1;
    zorbel::func::dateComputeYMD(&fromJulian);
    if (fromJulian.year != year || fromJulian.month != static_cast<int>(month) ||
        fromJulian.day != static_cast<int>(day)) {
      // Stops at the first wrong day; a systematic mistake would otherwise print millions of
      // failures.
      FAIL() << "Julian day " << dayNumber << " gave " << fromJulian.year << "-" << fromJulian.month
             << "-" << fromJulian.day << ", expected " << year << "-" << month << "-" << day;
    }
    DateTime fromParts{};
    fromParts.year = static_cast<int>(year);
    fromParts.month = static_cast<int>(month);
    fromParts.day = static_cast<int>(day);
    // Noon makes the expected value a whole multiple of a day, the same number that the first
    // conversion started from.
    fromParts.hour = 12;
    // The two flags say that the date and time fields are filled in and the Julian value is still
    // to be computed.
    fromParts.validYMD = 1;
    fromParts.validHMS = 1;
    zorbel::func::dateComputeJD(&fromParts);
    if (fromParts.isError || fromParts.julianMs != dayNumber * kMsPerDay) {
      FAIL() << year << "-" << month << "-" << day << " gave " << fromParts.julianMs
             << ", expected Julian day " << dayNumber;
    }
  }
  // The year 300 is divisible by 100 but not by 400, so it has no 29 February and consecutive
  // Julian days go from the 28th to 1 March.
  EXPECT_EQ(call("date", {Real(1830692.0)}), text("0300-03-01"));
  EXPECT_EQ(call("date", {Real(1830691.0)}), text("0300-02-28"));
  EXPECT_EQ(call("date", {Real(1721060.0)}), text("0000-01-01"));
}

// Random calendar times round-trip through julianday() and datetime().
TEST_F(DateTest, RandomTimesRoundTrip) {
  // The fixed seed makes a failure repeatable.
  std::mt19937_64 random(17);
  for (int i = 0; i < 300; i++) {
    const int64_t year = static_cast<int64_t>(random() % 10000);
    const unsigned month = static_cast<unsigned>(random() % 12 + 1);
    // At most 28, so the day exists in every month and nothing carries over.
    const unsigned day = static_cast<unsigned>(random() % 28 + 1);
    const int64_t seconds = static_cast<int64_t>(random() % 86400);
    char textTime[64];
    std::snprintf(textTime, sizeof(textTime), "%04lld-%02u-%02u %02lld:%02lld:%02lld",
                  static_cast<long long>(year), month, day, static_cast<long long>(seconds / 3600),
                  static_cast<long long>(seconds / 60 % 60), static_cast<long long>(seconds % 60));
    SCOPED_TRACE(textTime);
    // A double has steps of less than a tenth of a millisecond at this size, so a whole second
    // survives the trip to a Julian day and back.
    const double julian = static_cast<double>(julianMsOf(year, month, day, seconds * 1000)) /
                          static_cast<double>(kMsPerDay);
    EXPECT_EQ(call("julianday", {Text(textTime)}), real(julian));
    EXPECT_EQ(call("datetime", {Real(julian)}), text(textTime));
    // The time has no fraction of a second, so the division by 1000 is exact before 1970 too,
    // where the result is negative.
    EXPECT_EQ(
        call("strftime", {Text("%s"), Text(textTime)}),
        text(std::to_string((julianMsOf(year, month, day, seconds * 1000) - kUnixEpochMs) / 1000)));
  }
}

}  // namespace
