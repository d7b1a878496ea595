// Worker threads for the external sorter: a thin wrapper over pthreads that
// falls back to running the task inline when a thread cannot be started.
//
// The inline fallback keeps the caller's logic single: it always joins, and a
// task that ran inline simply hands back its stored result.
#include <pthread.h>

#include <cstring>

#include "zorbel3/core/global.h"
#include "zorbel3/core/mem.h"
#include "zorbel3/core/mutex.h"

// Fault-simulation code that makes thread creation run the task inline.
inline constexpr int kFaultThreadCreate = 200;

namespace zorbel {

struct Thread {
  pthread_t handle;  // valid unless ranInline
  int ranInline;     // the task ran on the creating thread
  void* result;      // the task's result when it ran inline
  ThreadTask task;
  void* arg;
};

}  // namespace zorbel

int zorbel3ThreadCreate(zorbel::Thread** thread, zorbel::ThreadTask task, void* arg) {
  *thread = nullptr;
  auto* record = static_cast<zorbel::Thread*>(zorbel3MallocZero(sizeof(zorbel::Thread)));
  if (record == nullptr) return ZORBEL_NOMEM;
  record->task = task;
  record->arg = arg;
  if (zorbel3FaultSim(kFaultThreadCreate) != 0 ||
      pthread_create(&record->handle, nullptr, task, arg) != 0) {
    record->result = task(arg);
    record->ranInline = 1;
  }
  *thread = record;
  return ZORBEL_OK;
}

int zorbel3ThreadJoin(zorbel::Thread* thread, void** result) {
  if (thread == nullptr) return ZORBEL_NOMEM;
  int rc = ZORBEL_OK;
  if (thread->ranInline) {
    *result = thread->result;
  } else {
    rc = pthread_join(thread->handle, result) == 0 ? ZORBEL_OK : ZORBEL_ERROR;
  }
  zorbel3_free(thread);
  return rc;
}
