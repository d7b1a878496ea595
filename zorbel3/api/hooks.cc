// Callbacks a caller installs on a connection: the busy handler and busy
// timeout, the progress handler, the trace callbacks (legacy and event mask),
// the profile, commit, rollback, update and WAL hooks, and the interrupt.
//
// Each setter checks the connection, takes its mutex while it changes the
// fields, and (for the hooks) returns the argument it replaced. The layers that
// run the callbacks read the fields directly; the busy handler is the one
// invoked through a function here, because its retry count is shared state.
#include <cstdint>

#include "zorbel3/api/api.h"
#include "zorbel3/api/api_int.h"
#include "zorbel3/api/connection.h"
#include "zorbel3/core/core.h"
#include "zorbel3/core/mutex.h"
#include "zorbel3/os/os.h"
#include "zorbel3/zorbel3.h"

namespace {

// Microseconds the default busy callback waits per call: the wait proceeds in
// whole seconds.
constexpr int kBusySleepMicroseconds = 1000000;

// The events zorbel3_trace_v2 knows.
constexpr unsigned kTraceEventBits =
    ZORBEL_TRACE_STMT | ZORBEL_TRACE_PROFILE | ZORBEL_TRACE_ROW | ZORBEL_TRACE_CLOSE;

// The WAL hook installed by zorbel3_wal_autocheckpoint; its argument is the
// frame count that triggers a checkpoint.
int defaultWalHook(void* arg, zorbel3* db, const char* database, int frames) {
  auto threshold = static_cast<int>(reinterpret_cast<intptr_t>(arg));
  if (frames < threshold) return ZORBEL_OK;
  // A passive checkpoint: it copies what no reader needs and never waits.
  // Whatever it meets, the commit that called the hook stands.
  zorbel3BeginBenignMalloc();
  zorbel::ignoreResult(zorbel3_wal_checkpoint(db, database));  // errors are ignored
  zorbel3EndBenignMalloc();
  return ZORBEL_OK;
}

// Installs `callback` and `arg` in the connection's hook slots (given as
// member pointers) and returns the argument they replace, or null for a
// handle that fails the safety check.
template <typename Callback>
void* replaceHook(zorbel3* db, Callback zorbel3::*callbackSlot, void* zorbel3::*argSlot,
                  Callback callback, void* arg) {
  if (!zorbel3SafetyCheckOk(db)) {
    zorbel::ignoreResult(ZORBEL_MISUSE_BKPT);  // the result is the old argument
    return nullptr;
  }
  zorbel::MutexGuard guard(db->mutex);
  void* old = db->*argSlot;
  db->*callbackSlot = callback;
  db->*argSlot = arg;
  return old;
}

}  // namespace

namespace zorbel {

int defaultBusyCallback(void* arg, int count) {
  auto* db = static_cast<zorbel3*>(arg);
  // Compare in 64 bits: count + 1 seconds overflows an int long before the
  // caller would notice.
  if (static_cast<int64_t>(db->busyTimeout) < (static_cast<int64_t>(count) + 1) * 1000) return 0;
  zorbel::ignoreResult(zorbel3OsSleep(db->vfs, kBusySleepMicroseconds));  // slept time unused
  return 1;
}

}  // namespace zorbel

int zorbel3InvokeBusyHandler(zorbel3* db) {
  auto& handler = db->busyHandler;
  if (handler.callback == nullptr || handler.count < 0) return 0;
  int retry = handler.callback(handler.arg, handler.count);
  if (retry == 0) {
    handler.count = -1;  // no further calls until the handler is re-armed
  } else {
    handler.count++;
  }
  return retry;
}

void zorbel3InvokeProfile(zorbel3* db, zorbel3_stmt* stmt, const char* sql,
                          zorbel3_int64* startMilliseconds) {
  int64_t now = 0;
  if (zorbel3OsCurrentTimeInt64(db->vfs, &now) != ZORBEL_OK) now = *startMilliseconds;
  // A clock that went backwards reports no time rather than a huge one.
  int64_t elapsed = now > *startMilliseconds ? now - *startMilliseconds : 0;
  auto nanoseconds = static_cast<zorbel3_uint64>(elapsed) * 1000000u;
  if (db->profileCallback != nullptr) db->profileCallback(db->profileArg, sql, nanoseconds);
  if (db->traceMask & ZORBEL_TRACE_PROFILE) {
    zorbel::ignoreResult(db->traceCallback.events(ZORBEL_TRACE_PROFILE, db->traceArg, stmt,
                                                  &nanoseconds));  // the answer has no meaning
  }
  *startMilliseconds = 0;
}

extern "C" int zorbel3_busy_handler(zorbel3* db, int (*callback)(void* arg, int count), void* arg) {
  if (!zorbel3SafetyCheckOk(db)) return ZORBEL_MISUSE_BKPT;
  zorbel::MutexGuard guard(db->mutex);
  db->busyHandler.callback = callback;
  db->busyHandler.arg = arg;
  db->busyHandler.count = 0;
  db->busyTimeout = 0;
  return ZORBEL_OK;
}

extern "C" int zorbel3_busy_timeout(zorbel3* db, int milliseconds) {
  if (!zorbel3SafetyCheckOk(db)) return ZORBEL_MISUSE_BKPT;
  if (milliseconds > 0) {
    zorbel::ignoreResult(
        zorbel3_busy_handler(db, zorbel::defaultBusyCallback, db));  // checked above
    zorbel::MutexGuard guard(db->mutex);
    db->busyTimeout = milliseconds;
  } else {
    zorbel::ignoreResult(zorbel3_busy_handler(db, nullptr, nullptr));  // checked above
  }
  return ZORBEL_OK;
}

extern "C" void zorbel3_progress_handler(zorbel3* db, int instructions, int (*callback)(void* arg),
                                         void* arg) {
  if (!zorbel3SafetyCheckOk(db)) {
    zorbel::ignoreResult(ZORBEL_MISUSE_BKPT);  // no result to return
    return;
  }
  zorbel::MutexGuard guard(db->mutex);
  if (instructions > 0 && callback != nullptr) {
    db->progressCallback = callback;
    db->progressOps = instructions;
    db->progressArg = arg;
  } else {
    db->progressCallback = nullptr;
    db->progressOps = 0;
    db->progressArg = nullptr;
  }
}

extern "C" void* zorbel3_trace(zorbel3* db, void (*callback)(void* arg, const char* sql),
                               void* arg) {
  if (!zorbel3SafetyCheckOk(db)) {
    zorbel::ignoreResult(ZORBEL_MISUSE_BKPT);  // the result is the old argument
    return nullptr;
  }
  zorbel::MutexGuard guard(db->mutex);
  void* old = db->traceArg;
  db->traceMask = callback != nullptr ? kTraceLegacy : 0;
  db->traceCallback.legacy = callback;
  db->traceArg = arg;
  return old;
}

extern "C" int zorbel3_trace_v2(zorbel3* db, unsigned mask,
                                int (*callback)(unsigned event, void* arg, void* p, void* x),
                                void* arg) {
  if (!zorbel3SafetyCheckOk(db)) return ZORBEL_MISUSE_BKPT;
  zorbel::MutexGuard guard(db->mutex);
  // Only the four event bits are kept: a stray bit must never read as the
  // legacy form, which would call `callback` with the wrong signature.
  mask &= kTraceEventBits;
  if (mask == 0 || callback == nullptr) {
    db->traceMask = 0;
    db->traceCallback.events = nullptr;
  } else {
    db->traceMask = static_cast<uint8_t>(mask);
    db->traceCallback.events = callback;
  }
  db->traceArg = arg;
  return ZORBEL_OK;
}

extern "C" void* zorbel3_profile(zorbel3* db,
                                 void (*callback)(void* arg, const char* sql,
                                                  zorbel3_uint64 nanoseconds),
                                 void* arg) {
  return replaceHook(db, &zorbel3::profileCallback, &zorbel3::profileArg, callback, arg);
}

extern "C" void* zorbel3_commit_hook(zorbel3* db, int (*callback)(void* arg), void* arg) {
  return replaceHook(db, &zorbel3::commitCallback, &zorbel3::commitArg, callback, arg);
}

extern "C" void* zorbel3_rollback_hook(zorbel3* db, void (*callback)(void* arg), void* arg) {
  return replaceHook(db, &zorbel3::rollbackCallback, &zorbel3::rollbackArg, callback, arg);
}

extern "C" void* zorbel3_update_hook(zorbel3* db,
                                     void (*callback)(void* arg, int operation,
                                                      const char* database, const char* table,
                                                      zorbel3_int64 rowid),
                                     void* arg) {
  return replaceHook(db, &zorbel3::updateCallback, &zorbel3::updateArg, callback, arg);
}

extern "C" void* zorbel3_wal_hook(zorbel3* db,
                                  int (*callback)(void* arg, zorbel3* db, const char* database,
                                                  int frames),
                                  void* arg) {
  return replaceHook(db, &zorbel3::walCallback, &zorbel3::walArg, callback, arg);
}

extern "C" int zorbel3_wal_autocheckpoint(zorbel3* db, int frames) {
  if (!zorbel3SafetyCheckOk(db)) return ZORBEL_MISUSE_BKPT;
  if (frames > 0) {
    // The argument is the threshold itself; the replaced argument is dropped.
    zorbel3_wal_hook(db, defaultWalHook, reinterpret_cast<void*>(static_cast<intptr_t>(frames)));
  } else {
    zorbel3_wal_hook(db, nullptr, nullptr);
  }
  return ZORBEL_OK;
}

int zorbel3WalAutocheckpointFrames(const zorbel3* db) {
  if (db->walCallback != defaultWalHook) return 0;
  return static_cast<int>(reinterpret_cast<intptr_t>(db->walArg));
}

extern "C" void zorbel3_interrupt(zorbel3* db) {
  // Any thread may interrupt, also while the connection is a zombie whose
  // statements still run; only the flag is written, without the mutex.
  if (db == nullptr || !zorbel3RegistryContains(db)) {
    zorbel::logBadConnection(db);
    zorbel::ignoreResult(ZORBEL_MISUSE_BKPT);  // no result to return
    return;
  }
  uint32_t magic = db->magic;
  if (magic != kMagicOpen && magic != kMagicSick && magic != kMagicBusy && magic != kMagicZombie) {
    zorbel::logBadConnection(db);
    zorbel::ignoreResult(ZORBEL_MISUSE_BKPT);
    return;
  }
  // Several threads may interrupt at once, and a running statement reads the
  // flag concurrently: the store is atomic.
  __atomic_store_n(&db->interrupted, 1, __ATOMIC_RELAXED);
}
