// Handlers and hooks: the busy handler's retry protocol and the default busy
// callback's whole-second waits, the progress handler, both trace forms, the
// hook setters returning the argument they replace, the close trace event,
// and the interrupt flag.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "test/unit/api/api_test_util.h"
#include "zorbel3/api/api.h"
#include "zorbel3/api/connection.h"
#include "zorbel3/zorbel3.h"

namespace {

class HooksTest : public apitest::ConnectionTest {};

// A VFS that records sleeps instead of sleeping.
struct SleepRecorder {
  // xSleep is a plain function pointer, so the record has to be static; each case clears it before
  // use.
  static std::vector<int>& sleeps() {
    static std::vector<int> recorded;
    return recorded;
  }
  static int sleep(zorbel3_vfs* /*vfs*/, int microseconds) {
    sleeps().push_back(microseconds);
    return microseconds;
  }
};

TEST_F(HooksTest, BusyHandlerRetriesUntilItSaysNo) {
  struct Calls {
    std::vector<int> counts;
    int answerYesTimes;
  } calls{{}, 3};
  // The handler gets its state through arg, as a lambda with captures would not convert to a
  // function pointer. It records the call before deciding: with answerYesTimes 3, calls one to
  // three return 1 and the fourth, with size 4, returns 0.
  auto handler = [](void* arg, int count) {
    auto* c = static_cast<Calls*>(arg);
    c->counts.push_back(count);
    return static_cast<int>(c->counts.size()) <= c->answerYesTimes ? 1 : 0;
  };
  ASSERT_EQ(zorbel3_busy_handler(db_, handler, &calls), ZORBEL_OK);
  EXPECT_EQ(zorbel3InvokeBusyHandler(db_), 1);
  EXPECT_EQ(zorbel3InvokeBusyHandler(db_), 1);
  EXPECT_EQ(zorbel3InvokeBusyHandler(db_), 1);
  EXPECT_EQ(zorbel3InvokeBusyHandler(db_), 0);
  // Once it gave up it is not called again during this wait.
  EXPECT_EQ(zorbel3InvokeBusyHandler(db_), 0);
  // Each count is the number of earlier calls in the same wait. Five invocations give four entries
  // because the last one never reached the handler.
  EXPECT_EQ(calls.counts, (std::vector<int>{0, 1, 2, 3}));
  // Re-arming (as a new statement run does) starts counting again.
  db_->busyHandler.count = 0;
  calls.counts.clear();
  calls.answerYesTimes = 0;
  EXPECT_EQ(zorbel3InvokeBusyHandler(db_), 0);
  EXPECT_EQ(calls.counts, (std::vector<int>{0}));
  // Without a handler the answer is give up.
  ASSERT_EQ(zorbel3_busy_handler(db_, nullptr, nullptr), ZORBEL_OK);
  EXPECT_EQ(zorbel3InvokeBusyHandler(db_), 0);
}

TEST_F(HooksTest, BusyTimeoutWaitsInWholeSeconds) {
  struct Case {
    int timeoutMs;
    int expectedSleeps;  // before giving up
  };
  // A wait is taken only when another full second still fits: for 2500 the totals 1000 and 2000
  // fit and 3000 does not, which makes two sleeps, and for 999 not even the first fits.
  const Case cases[] = {{500, 0}, {999, 0}, {1000, 1}, {2500, 2}, {3000, 3}, {0, 0}, {-5, 0}};
  // Only xSleep differs from the connection's real VFS. The copy is local, so db_->vfs must point
  // elsewhere again before this function returns.
  zorbel3_vfs recorder = *db_->vfs;
  recorder.xSleep = &SleepRecorder::sleep;
  db_->vfs = &recorder;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.timeoutMs);
    SleepRecorder::sleeps().clear();
    ASSERT_EQ(zorbel3_busy_timeout(db_, c.timeoutMs), ZORBEL_OK);
    EXPECT_EQ(db_->busyTimeout, c.timeoutMs > 0 ? c.timeoutMs : 0);
    // Each nonzero answer follows one sleep, so retries must equal the length of the record, with
    // 1000000 microseconds per entry.
    int retries = 0;
    while (zorbel3InvokeBusyHandler(db_) != 0) retries++;
    EXPECT_EQ(retries, c.expectedSleeps);
    EXPECT_EQ(SleepRecorder::sleeps(), std::vector<int>(c.expectedSleeps, 1000000));
  }
  db_->vfs = zorbel3_vfs_find(nullptr);
  // Installing a handler clears the timeout.
  ASSERT_EQ(zorbel3_busy_timeout(db_, 5000), ZORBEL_OK);
  ASSERT_EQ(zorbel3_busy_handler(
                db_, [](void*, int) { return 0; }, nullptr),
            ZORBEL_OK);
  EXPECT_EQ(db_->busyTimeout, 0);
}

TEST_F(HooksTest, ProgressHandlerInstallAndRemove) {
  auto callback = [](void*) { return 0; };
  int arg = 0;
  zorbel3_progress_handler(db_, 100, callback, &arg);
  EXPECT_EQ(db_->progressCallback, callback);
  EXPECT_EQ(db_->progressOps, 100);
  EXPECT_EQ(db_->progressArg, &arg);
  for (int n : {0, -1}) {
    SCOPED_TRACE(n);
    // Installs again so that each pass removes a handler that is really there; the first pass has
    // left none for the second.
    zorbel3_progress_handler(db_, 100, callback, &arg);
    zorbel3_progress_handler(db_, n, callback, &arg);
    EXPECT_EQ(db_->progressCallback, nullptr);
    EXPECT_EQ(db_->progressOps, 0);
  }
  zorbel3_progress_handler(db_, 5, nullptr, &arg);
  EXPECT_EQ(db_->progressCallback, nullptr);
}

TEST_F(HooksTest, TraceForms) {
  auto legacy = [](void*, const char*) {};
  auto events = [](unsigned, void*, void*, void*) { return 0; };
  int a = 0;
  int b = 0;
  EXPECT_EQ(zorbel3_trace(db_, legacy, &a), nullptr);
  // 0x80 marks the legacy form and lies outside the four event bits, which is why
  // zorbel3_trace_v2() must not let it through.
  EXPECT_EQ(db_->traceMask, 0x80);
  EXPECT_EQ(zorbel3_trace(db_, nullptr, &b), &a);
  EXPECT_EQ(db_->traceMask, 0);

  struct Case {
    unsigned mask;
    bool withCallback;
    uint8_t storedMask;
  };
  // Masks are cut to their low four bits: 0x1F1 leaves 1, the statement event, and 0x80 leaves 0,
  // which removes tracing like an empty mask.
  const Case cases[] = {
      {ZORBEL_TRACE_STMT, true, ZORBEL_TRACE_STMT},
      {ZORBEL_TRACE_STMT | ZORBEL_TRACE_PROFILE | ZORBEL_TRACE_ROW | ZORBEL_TRACE_CLOSE, true,
       0x0F},
      {0, true, 0},  // mask 0 removes tracing even with a callback
      {ZORBEL_TRACE_ROW, false, 0},
      // Bits outside the four events are dropped; never the legacy form.
      {0x80, true, 0},
      {0x1F1, true, ZORBEL_TRACE_STMT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mask);
    EXPECT_EQ(zorbel3_trace_v2(db_, c.mask, c.withCallback ? +events : nullptr, &a), ZORBEL_OK);
    EXPECT_EQ(db_->traceMask, c.storedMask);
    if (c.storedMask == 0) {
      EXPECT_EQ(db_->traceCallback.events, nullptr);
    } else {
      EXPECT_EQ(db_->traceCallback.events, +events);
    }
  }
}

TEST_F(HooksTest, SettersReturnThePreviousArgument) {
  int first = 0;
  int second = 0;
  auto commit = [](void*) { return 0; };
  auto rollback = [](void*) {};
  auto update = [](void*, int, const char*, const char*, zorbel3_int64) {};
  auto profile = [](void*, const char*, zorbel3_uint64) {};
  auto wal = [](void*, zorbel3*, const char*, int) { return 0; };
  EXPECT_EQ(zorbel3_commit_hook(db_, commit, &first), nullptr);
  // The setters give back the old user argument, not the old function, so the caller can release
  // it. Passing a null callback to remove a hook returns it too.
  EXPECT_EQ(zorbel3_commit_hook(db_, commit, &second), &first);
  EXPECT_EQ(db_->commitArg, &second);
  EXPECT_EQ(zorbel3_rollback_hook(db_, rollback, &first), nullptr);
  EXPECT_EQ(zorbel3_rollback_hook(db_, nullptr, nullptr), &first);
  EXPECT_EQ(db_->rollbackCallback, nullptr);
  EXPECT_EQ(zorbel3_update_hook(db_, update, &first), nullptr);
  EXPECT_EQ(zorbel3_update_hook(db_, update, &second), &first);
  EXPECT_EQ(zorbel3_profile(db_, profile, &first), nullptr);
  EXPECT_EQ(zorbel3_profile(db_, profile, &second), &first);
  // The connection starts with the default WAL hook at 1000 frames.
  EXPECT_NE(db_->walCallback, nullptr);
  // The argument is the frame threshold itself stored in the pointer, not an address to follow.
  EXPECT_EQ(reinterpret_cast<intptr_t>(db_->walArg), 1000);
  EXPECT_EQ(zorbel3_wal_hook(db_, wal, &first), reinterpret_cast<void*>(intptr_t{1000}));
  // The automatic checkpoint and zorbel3_wal_hook() share one slot: this call also drops the hook
  // installed just above, and 25 then installs the default one again.
  EXPECT_EQ(zorbel3_wal_autocheckpoint(db_, 0), ZORBEL_OK);
  EXPECT_EQ(db_->walCallback, nullptr);
  EXPECT_EQ(zorbel3_wal_autocheckpoint(db_, 25), ZORBEL_OK);
  EXPECT_EQ(reinterpret_cast<intptr_t>(db_->walArg), 25);
  EXPECT_EQ(db_->walCallback(db_->walArg, db_, "main", 30), ZORBEL_OK);
}

TEST_F(HooksTest, CloseRaisesTheCloseTraceEvent) {
  struct Seen {
    std::vector<unsigned> events;
    void* p = nullptr;
    // Starts non-null so that the null seen later must have come from the callback.
    void* x = reinterpret_cast<void*>(1);
  } seen;
  zorbel3* other = nullptr;
  ASSERT_EQ(zorbel3_open(":memory:", &other), ZORBEL_OK);
  auto callback = [](unsigned event, void* arg, void* p, void* x) {
    auto* s = static_cast<Seen*>(arg);
    s->events.push_back(event);
    s->p = p;
    s->x = x;
    return 0;
  };
  ASSERT_EQ(zorbel3_trace_v2(other, ZORBEL_TRACE_CLOSE, callback, &seen), ZORBEL_OK);
  ASSERT_EQ(zorbel3_close(other), ZORBEL_OK);
  EXPECT_EQ(seen.events, (std::vector<unsigned>{ZORBEL_TRACE_CLOSE}));
  EXPECT_EQ(seen.p, other);
  EXPECT_EQ(seen.x, nullptr);

  // Without the close bit, and with the legacy trace, nothing is raised.
  seen.events.clear();
  ASSERT_EQ(zorbel3_open(":memory:", &other), ZORBEL_OK);
  ASSERT_EQ(zorbel3_trace_v2(other, ZORBEL_TRACE_STMT, callback, &seen), ZORBEL_OK);
  ASSERT_EQ(zorbel3_close(other), ZORBEL_OK);
  EXPECT_TRUE(seen.events.empty());
}

TEST_F(HooksTest, ProfileReportsElapsedNanoseconds) {
  // Static, since the clock callback can capture nothing and still has to read it.
  static zorbel3_int64 clockMs = 0;
  zorbel3_vfs clock = *db_->vfs;
  // xCurrentTimeInt64 exists from version 2 of the VFS structure, so a lower version would leave
  // the test clock unused.
  clock.iVersion = 2;
  clock.xCurrentTimeInt64 = [](zorbel3_vfs*, zorbel3_int64* out) {
    *out = clockMs;
    return ZORBEL_OK;
  };
  zorbel3_vfs* saved = db_->vfs;
  db_->vfs = &clock;
  struct Seen {
    std::vector<std::string> legacy;
    std::vector<zorbel3_uint64> legacyNs;
    std::vector<zorbel3_uint64> traceNs;
    void* stmt = nullptr;
  } seen;
  ASSERT_EQ(zorbel3_profile(
                db_,
                [](void* arg, const char* sql, zorbel3_uint64 ns) {
                  static_cast<Seen*>(arg)->legacy.push_back(sql);
                  static_cast<Seen*>(arg)->legacyNs.push_back(ns);
                },
                &seen),
            nullptr);
  // No real statement is needed, as the pointer is only passed on to the trace callback and
  // compared there by address.
  auto* fakeStmt = reinterpret_cast<zorbel3_stmt*>(&seen);
  struct Case {
    zorbel3_int64 start;
    zorbel3_int64 now;
    unsigned traceMask;
    zorbel3_uint64 expectedNs;
  };
  // The clock counts milliseconds and the reports nanoseconds: 1250 - 1000 = 250 ms gives 250 *
  // 1000000 = 250000000. The profile callback is expected in every row, the trace callback only
  // where the mask has the profile bit.
  const Case cases[] = {
      {1000, 1250, 0, 250000000},
      {5000, 5000, ZORBEL_TRACE_PROFILE, 0},
      {7000, 9000, ZORBEL_TRACE_PROFILE | ZORBEL_TRACE_STMT, 2000000000},
      {9000, 8000, ZORBEL_TRACE_STMT, 0},  // a clock going back counts as no time
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.start);
    seen.legacyNs.clear();
    seen.traceNs.clear();
    ASSERT_EQ(zorbel3_trace_v2(
                  db_, c.traceMask,
                  [](unsigned event, void* arg, void* p, void* x) {
                    EXPECT_EQ(event, static_cast<unsigned>(ZORBEL_TRACE_PROFILE));
                    static_cast<Seen*>(arg)->stmt = p;
                    // x points to the elapsed time, so the value is copied out during the call.
                    static_cast<Seen*>(arg)->traceNs.push_back(*static_cast<zorbel3_uint64*>(x));
                    return 0;
                  },
                  &seen),
              ZORBEL_OK);
    // A copy, because the call sets the start time to 0 once it has reported, and the table is
    // const.
    zorbel3_int64 start = c.start;
    clockMs = c.now;
    zorbel3InvokeProfile(db_, fakeStmt, "SELECT 1", &start);
    EXPECT_EQ(start, 0);
    EXPECT_EQ(seen.legacyNs, std::vector<zorbel3_uint64>{c.expectedNs});
    if (c.traceMask & ZORBEL_TRACE_PROFILE) {
      EXPECT_EQ(seen.traceNs, std::vector<zorbel3_uint64>{c.expectedNs});
      EXPECT_EQ(seen.stmt, fakeStmt);
    } else {
      EXPECT_TRUE(seen.traceNs.empty());
    }
  }
  EXPECT_EQ(seen.legacy.back(), "SELECT 1");
  db_->vfs = saved;
}

TEST_F(HooksTest, SleepGoesThroughTheDefaultVfs) {
  EXPECT_EQ(zorbel3_sleep(0), 0);
  EXPECT_EQ(zorbel3_sleep(-5), 0);
  // The VFS may sleep longer than asked, for instance in whole seconds, so only a lower bound
  // holds.
  EXPECT_GE(zorbel3_sleep(1), 1);
}

TEST_F(HooksTest, InterruptSetsTheFlag) {
  EXPECT_EQ(db_->interrupted, 0);
  // With no statement running there is nothing to stop, so the flag is simply left set.
  zorbel3_interrupt(db_);
  EXPECT_EQ(db_->interrupted, 1);
}

}  // namespace
