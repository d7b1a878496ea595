// The mutex layer: pthread and no-op mutex methods, their installation, and
// the null-safe entry points used by the engine and the public interface.
//
// Static mutexes are constant-initialised pthread mutexes (no constructor runs)
// and default, non-recursive ones; new mutexes live in a zeroed allocation of
// the global allocator. The memory mutex is itself static, so allocating a
// mutex never needs a mutex that is not there yet.
#include "zorbel3/core/mutex.h"

#include <pthread.h>

#include "zorbel3/core/global.h"
#include "zorbel3/core/mem.h"

struct zorbel3_mutex {
  pthread_mutex_t mutex;
  int id;
};

namespace {

constexpr int kFirstStaticId = ZORBEL_MUTEX_STATIC_MASTER;
constexpr int kLastStaticId = ZORBEL_MUTEX_STATIC_VFS3;
constexpr int kStaticCount = kLastStaticId - kFirstStaticId + 1;
static_assert(kStaticCount == 12, "twelve static mutexes");

#define ZORBEL_STATIC_MUTEX(id) \
  { PTHREAD_MUTEX_INITIALIZER, id }
constinit zorbel3_mutex staticMutexes[kStaticCount] = {
    ZORBEL_STATIC_MUTEX(2),  ZORBEL_STATIC_MUTEX(3),  ZORBEL_STATIC_MUTEX(4),
    ZORBEL_STATIC_MUTEX(5),  ZORBEL_STATIC_MUTEX(6),  ZORBEL_STATIC_MUTEX(7),
    ZORBEL_STATIC_MUTEX(8),  ZORBEL_STATIC_MUTEX(9),  ZORBEL_STATIC_MUTEX(10),
    ZORBEL_STATIC_MUTEX(11), ZORBEL_STATIC_MUTEX(12), ZORBEL_STATIC_MUTEX(13),
};
#undef ZORBEL_STATIC_MUTEX

int pthreadMutexInit() { return ZORBEL_OK; }
int pthreadMutexEnd() { return ZORBEL_OK; }

zorbel3_mutex* pthreadMutexAlloc(int id) {
  if (id >= kFirstStaticId && id <= kLastStaticId) return &staticMutexes[id - kFirstStaticId];
  if (id != ZORBEL_MUTEX_FAST && id != ZORBEL_MUTEX_RECURSIVE) return nullptr;
  auto* mutex = static_cast<zorbel3_mutex*>(zorbel3MallocZero(sizeof(zorbel3_mutex)));
  if (mutex == nullptr) return nullptr;
  if (id == ZORBEL_MUTEX_RECURSIVE) {
    pthread_mutexattr_t attributes;
    pthread_mutexattr_init(&attributes);
    pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_init(&mutex->mutex, &attributes);
    pthread_mutexattr_destroy(&attributes);
  } else {
    pthread_mutex_init(&mutex->mutex, nullptr);
  }
  mutex->id = id;
  return mutex;
}

void pthreadMutexFree(zorbel3_mutex* mutex) {
  // Static mutexes are never freed; freeing one is a harmless no-op.
  if (mutex->id != ZORBEL_MUTEX_FAST && mutex->id != ZORBEL_MUTEX_RECURSIVE) return;
  pthread_mutex_destroy(&mutex->mutex);
  zorbel3_free(mutex);
}

void pthreadMutexEnter(zorbel3_mutex* mutex) { pthread_mutex_lock(&mutex->mutex); }

int pthreadMutexTry(zorbel3_mutex* mutex) {
  return pthread_mutex_trylock(&mutex->mutex) == 0 ? ZORBEL_OK : ZORBEL_BUSY;
}

void pthreadMutexLeave(zorbel3_mutex* mutex) { pthread_mutex_unlock(&mutex->mutex); }

constexpr zorbel3_mutex_methods kPthreadMethods = {
    pthreadMutexInit, pthreadMutexEnd,   pthreadMutexAlloc, pthreadMutexFree, pthreadMutexEnter,
    pthreadMutexTry,  pthreadMutexLeave, nullptr,           nullptr,
};

// The no-op mutex: every allocation returns this one token.
constinit char noopToken = 0;

int noopMutexInit() { return ZORBEL_OK; }
int noopMutexEnd() { return ZORBEL_OK; }
zorbel3_mutex* noopMutexAlloc(int id) {
  if (id < ZORBEL_MUTEX_FAST || id > kLastStaticId) return nullptr;
  return reinterpret_cast<zorbel3_mutex*>(&noopToken);
}
void noopMutexFree(zorbel3_mutex* /*mutex*/) {}
void noopMutexEnter(zorbel3_mutex* /*mutex*/) {}
int noopMutexTry(zorbel3_mutex* /*mutex*/) { return ZORBEL_OK; }
void noopMutexLeave(zorbel3_mutex* /*mutex*/) {}

constexpr zorbel3_mutex_methods kNoopMethods = {
    noopMutexInit, noopMutexEnd,   noopMutexAlloc, noopMutexFree, noopMutexEnter,
    noopMutexTry,  noopMutexLeave, nullptr,        nullptr,
};

// The alloc slot is what tells "installed" apart from "empty"; it is read
// without a lock by every allocation of a mutex.
zorbel3_mutex* (*loadAllocSlot())(int) {
  return __atomic_load_n(&zorbel3Config.mutexMethods.xMutexAlloc, __ATOMIC_ACQUIRE);
}

}  // namespace

const zorbel3_mutex_methods* zorbel3DefaultMutex() { return &kPthreadMethods; }
const zorbel3_mutex_methods* zorbel3NoopMutex() { return &kNoopMethods; }

int zorbel3MutexInit() {
  if (loadAllocSlot() == nullptr) {
    // Copy every slot but alloc, then publish alloc with a release store: a
    // thread whose acquire load (loadAllocSlot) sees alloc also sees the
    // other slots. No separate fence is needed for that.
    const zorbel3_mutex_methods* from = zorbel3Config.coreMutex ? &kPthreadMethods : &kNoopMethods;
    zorbel3_mutex_methods& to = zorbel3Config.mutexMethods;
    to.xMutexInit = from->xMutexInit;
    to.xMutexEnd = from->xMutexEnd;
    to.xMutexFree = from->xMutexFree;
    to.xMutexEnter = from->xMutexEnter;
    to.xMutexTry = from->xMutexTry;
    to.xMutexLeave = from->xMutexLeave;
    to.xMutexHeld = nullptr;
    to.xMutexNotheld = nullptr;
    __atomic_store_n(&to.xMutexAlloc, from->xMutexAlloc, __ATOMIC_RELEASE);
  }
  int (*init)(void) = zorbel3Config.mutexMethods.xMutexInit;
  return init != nullptr ? init() : ZORBEL_OK;
}

int zorbel3MutexEnd() {
  int (*end)(void) = zorbel3Config.mutexMethods.xMutexEnd;
  return end != nullptr ? end() : ZORBEL_OK;
}

zorbel3_mutex* zorbel3MutexAlloc(int id) {
  if (!zorbel3Config.coreMutex) return nullptr;
  if (loadAllocSlot() == nullptr && zorbel3MutexInit() != ZORBEL_OK) return nullptr;
  return loadAllocSlot()(id);
}

void zorbel3MutexFree(zorbel3_mutex* mutex) {
  if (mutex != nullptr) zorbel3Config.mutexMethods.xMutexFree(mutex);
}
void zorbel3MutexEnter(zorbel3_mutex* mutex) {
  if (mutex != nullptr) zorbel3Config.mutexMethods.xMutexEnter(mutex);
}
int zorbel3MutexTry(zorbel3_mutex* mutex) {
  return mutex != nullptr ? zorbel3Config.mutexMethods.xMutexTry(mutex) : ZORBEL_OK;
}
void zorbel3MutexLeave(zorbel3_mutex* mutex) {
  if (mutex != nullptr) zorbel3Config.mutexMethods.xMutexLeave(mutex);
}

extern "C" zorbel3_mutex* zorbel3_mutex_alloc(int type) {
  if (type <= ZORBEL_MUTEX_RECURSIVE) {
    if (zorbel3_initialize() != ZORBEL_OK) return nullptr;
  } else if (zorbel3MutexInit() != ZORBEL_OK) {
    return nullptr;
  }
  zorbel3_mutex* (*alloc)(int) = loadAllocSlot();
  if (alloc == nullptr && zorbel3MutexInit() != ZORBEL_OK) return nullptr;
  return loadAllocSlot()(type);
}

extern "C" void zorbel3_mutex_free(zorbel3_mutex* mutex) { zorbel3MutexFree(mutex); }
extern "C" void zorbel3_mutex_enter(zorbel3_mutex* mutex) { zorbel3MutexEnter(mutex); }
extern "C" int zorbel3_mutex_try(zorbel3_mutex* mutex) { return zorbel3MutexTry(mutex); }
extern "C" void zorbel3_mutex_leave(zorbel3_mutex* mutex) { zorbel3MutexLeave(mutex); }
