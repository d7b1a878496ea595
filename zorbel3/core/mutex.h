// The mutex layer and the worker-thread wrapper.
//
// Mutexes are reached through the mutex methods of the configuration record
// (zorbel3Config.mutexMethods): pthread mutexes when core mutexes are on, no-op
// ones otherwise, or whatever an application installed before initialisation.
// Ids: ZORBEL_MUTEX_FAST (a new non-recursive mutex), ZORBEL_MUTEX_RECURSIVE (a
// new recursive mutex) and the twelve static mutexes ZORBEL_MUTEX_STATIC_MASTER
// ... ZORBEL_MUTEX_STATIC_VFS3, allocated once and never freed.
//
// Engine code uses the zorbel3Mutex* functions below and a zorbel::MutexGuard
// where it can. All of them accept a null mutex and then do nothing, which is
// what the engine gets when core mutexes are off.
//
// Thread rules: the methods are installed by zorbel3MutexInit and stay until
// zorbel3MutexEnd; the configuration may replace them only before that.
#pragma once

#include "zorbel3/zorbel3.h"

// Installs the mutex methods when none are configured (pthread ones when core
// mutexes are on, no-op ones otherwise) and calls their init. Safe to call more
// than once. Returns the init method's result.
[[nodiscard]] int zorbel3MutexInit();
// Calls the end method of the installed mutex methods. Returns its result.
int zorbel3MutexEnd();

// The pthread methods and the no-op methods (records with static lifetime).
const zorbel3_mutex_methods* zorbel3DefaultMutex();
const zorbel3_mutex_methods* zorbel3NoopMutex();

// Allocates mutex `id` for engine use: null when core mutexes are off, else the
// installed alloc method's result (null when out of memory or `id` is not a
// valid id). Initialises the mutex layer if needed, never the whole library.
// New mutexes (ids 0 and 1) are freed with zorbel3MutexFree; static ones never.
[[nodiscard]] zorbel3_mutex* zorbel3MutexAlloc(int id);
void zorbel3MutexFree(zorbel3_mutex* mutex);
void zorbel3MutexEnter(zorbel3_mutex* mutex);
// ZORBEL_OK when taken, ZORBEL_BUSY when another thread holds it; ZORBEL_OK for null.
[[nodiscard]] int zorbel3MutexTry(zorbel3_mutex* mutex);
void zorbel3MutexLeave(zorbel3_mutex* mutex);

namespace zorbel {

// Holds a mutex (possibly null) for the guard's lifetime.
class MutexGuard {
 public:
  explicit MutexGuard(zorbel3_mutex* mutex) : mutex_(mutex) { zorbel3MutexEnter(mutex_); }
  ~MutexGuard() { zorbel3MutexLeave(mutex_); }
  MutexGuard(const MutexGuard&) = delete;
  MutexGuard& operator=(const MutexGuard&) = delete;

 private:
  zorbel3_mutex* mutex_;
};

// A worker thread (zorbel3ThreadCreate). Opaque outside thread.cc.
struct Thread;

// Body of a worker thread: takes its argument, returns its result.
using ThreadTask = void* (*)(void* arg);

}  // namespace zorbel

// Starts `task(arg)` on a new thread and stores its record in *thread. When the
// fault-simulation hook answers non-zero for code 200, or the platform cannot
// start a thread, the task runs at once on the calling thread instead (still a
// success). Returns ZORBEL_OK, or ZORBEL_NOMEM (with *thread null) when the
// record cannot be allocated. The record is freed by zorbel3ThreadJoin.
[[nodiscard]] int zorbel3ThreadCreate(zorbel::Thread** thread, zorbel::ThreadTask task, void* arg);

// Waits for `thread`, stores the task's result in *result and frees the record.
// Returns ZORBEL_OK, ZORBEL_NOMEM for a null record, or ZORBEL_ERROR when the
// platform join fails (the record is freed all the same).
[[nodiscard]] int zorbel3ThreadJoin(zorbel::Thread* thread, void** result);
