// The in-memory fault-injecting VFS of fault_vfs.h.
#include "test/support/fault_vfs.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>

namespace zorbel::test {

// The shared memory of one file name: its regions, and how many handles are
// attached. The lock slots held are kept by each handle.
struct FaultVfs::Shm {
  // Each region is its own heap block, so a pointer handed out by fvShmMap stays valid when this
  // vector grows.
  std::vector<std::unique_ptr<unsigned char[]>> regions;
  int attached = 0;
};

// The C++ state of one open file; the engine-allocated Handle points to it.
struct FaultVfs::HandleState {
  std::string name;
  // Shared ownership keeps the bytes alive after the name is deleted or replaced: an open handle
  // goes on reading and writing its old inode, as on a POSIX system.
  std::shared_ptr<Inode> inode;
  bool deleteOnClose = false;
  // Created as a journal, WAL or new database: the first sync also syncs
  // the directory, as the Unix VFS does.
  bool syncDirPending = false;
  bool mmap = false;
  // Level this handle holds itself. Conflicts are found by comparing it with the levels of the
  // other handles on the same inode, so no lock state is kept in the inode.
  int lock = 0;
  std::shared_ptr<Shm> shm;  // null until the first map
  uint16_t shmShared = 0;    // slots held shared
  uint16_t shmExcl = 0;      // slots held exclusively
};

// The engine allocates this block by the size given in szOsFile and passes it around as a
// zorbel3_file pointer. base must stay the first member, because handleOf simply casts that
// pointer back. No constructor runs here, so fvOpen assigns the fields one by one, and C++ objects
// belong in HandleState.
struct FaultVfs::Handle {
  zorbel3_file base;
  FaultVfs* owner;
  HandleState* state;
};

namespace {

using Inode = FaultVfs::Inode;

FaultVfs::Handle* handleOf(zorbel3_file* file) { return reinterpret_cast<FaultVfs::Handle*>(file); }
FaultVfs* ownerOf(zorbel3_vfs* vfs) { return static_cast<FaultVfs*>(vfs->pAppData); }

// Gives the directory whose sync makes a name durable: "a/b.db" gives "a", "/x" gives "/", and a
// bare "x" gives ".".
std::string directoryOf(const std::string& name) {
  size_t slash = name.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : name.substr(0, slash);
}

// Mapped pages point into an inode's buffer, so the buffer must not move while
// any is outstanding: it is reserved generously at the first fetch, and a test
// that outgrows that is told so.
constexpr size_t kMappedCapacity = size_t{32} << 20;

void growTo(Inode* inode, size_t size) {
  if (inode->current.size() >= size) return;
  // Growing within the reserved capacity leaves the buffer in place, so mapped pointers survive.
  // Beyond it, resize would reallocate under them, hence the abort. With no maps outstanding the
  // buffer may move freely.
  if (inode->maps > 0 && size > inode->current.capacity()) {
    std::fprintf(stderr, "fault VFS: a mapped file grew past %zu bytes\n", kMappedCapacity);
    std::abort();
  }
  inode->current.resize(size, 0);
}

// Declared early because fvClose detaches the shared memory before it frees the handle state.
int fvShmUnmap(zorbel3_file* file, int deleteFlag);

int fvClose(zorbel3_file* file) {
  FaultVfs::Handle* h = handleOf(file);
  FaultVfs* owner = h->owner;
  FaultVfs::HandleState* state = h->state;
  fvShmUnmap(file, 0);
  if (state->deleteOnClose) {
    // The name may have been deleted or given to a new inode since the open. The entry goes only
    // if it still names this handle's inode.
    auto it = owner->entries_.find(state->name);
    if (it != owner->entries_.end() && it->second.current == state->inode)
      owner->entries_.erase(it);
  }
  // The handle must leave the list before its state is deleted: othersMax, fvShmLock and Crash
  // follow the state pointer of each listed handle.
  owner->handles_.erase(std::remove(owner->handles_.begin(), owner->handles_.end(), h),
                        owner->handles_.end());
  owner->openHandles_--;
  delete state;
  h->state = nullptr;
  return ZORBEL_OK;
}

int fvRead(zorbel3_file* file, void* buffer, int amount, zorbel3_int64 offset) {
  FaultVfs::Handle* h = handleOf(file);
  if (int rc = h->owner->Count(false, ZORBEL_IOERR_READ); rc != ZORBEL_OK) return rc;
  const std::vector<unsigned char>& bytes = h->state->inode->current;
  auto* out = static_cast<unsigned char*>(buffer);
  int64_t size = static_cast<int64_t>(bytes.size());
  // Number of bytes the file can supply, clamped at 0 for an offset past the end. With a size of
  // 100, an offset of 90 and an amount of 20, it is 10; the other 10 bytes are zeroed and the
  // result is a short read.
  int64_t have = std::max<int64_t>(0, std::min<int64_t>(amount, size - offset));
  if (have > 0) std::memcpy(out, bytes.data() + offset, static_cast<size_t>(have));
  if (have < amount) {
    std::memset(out + have, 0, static_cast<size_t>(amount - have));
    return ZORBEL_IOERR_SHORT_READ;
  }
  return ZORBEL_OK;
}

int fvWrite(zorbel3_file* file, const void* buffer, int amount, zorbel3_int64 offset) {
  FaultVfs::Handle* h = handleOf(file);
  FaultVfs* owner = h->owner;
  // The fault check comes before the log entry and the copy, so a failed call leaves the file and
  // the log untouched.
  if (int rc = owner->Count(true, ZORBEL_IOERR_WRITE); rc != ZORBEL_OK) return rc;
  owner->Log("write", h->state->name);
  int count = amount;
  // With a limit of 10, a write of 100 bytes stores the first 10 and returns ZORBEL_FULL, while a
  // write of exactly 10 succeeds. A limit of 0 turns this off.
  bool shortWrite = owner->shortWrite_ > 0 && amount > owner->shortWrite_;
  if (shortWrite) count = owner->shortWrite_;
  Inode* inode = h->state->inode.get();
  growTo(inode, static_cast<size_t>(offset) + static_cast<size_t>(count));
  std::memcpy(inode->current.data() + offset, buffer, static_cast<size_t>(count));
  return shortWrite ? ZORBEL_FULL : ZORBEL_OK;
}

int fvTruncate(zorbel3_file* file, zorbel3_int64 size) {
  FaultVfs::Handle* h = handleOf(file);
  if (int rc = h->owner->Count(true, ZORBEL_IOERR_TRUNCATE); rc != ZORBEL_OK) return rc;
  h->owner->Log("truncate", h->state->name);
  Inode* inode = h->state->inode.get();
  auto wanted = static_cast<size_t>(size);
  if (inode->current.size() > wanted) {
    inode->current.resize(wanted);
  } else {
    growTo(inode, wanted);  // as ftruncate, a larger size extends with zeros
  }
  // The low-water mark survives later growth. Cutting a synced 4096-byte file to 1024 and then
  // extending it to 8192 leaves 1024 here, so ResolveInode can still apply the cut to the durable
  // image.
  inode->truncatedTo = std::min(inode->truncatedTo, wanted);
  return ZORBEL_OK;
}

int fvSync(zorbel3_file* file, int /*flags*/) {
  FaultVfs::Handle* h = handleOf(file);
  FaultVfs* owner = h->owner;
  if (int rc = owner->Count(true, ZORBEL_IOERR_FSYNC); rc != ZORBEL_OK) return rc;
  owner->syncCalls_++;
  owner->Log("sync", h->state->name);
  Inode* inode = h->state->inode.get();
  // The whole current image becomes the durable one. Setting the truncation mark to the full size
  // then records that no cut is pending.
  inode->durable = inode->current;
  inode->truncatedTo = inode->current.size();
  if (h->state->syncDirPending) {
    // The directory is synced once per handle. Later syncs through it cover the file's bytes
    // alone.
    h->state->syncDirPending = false;
    owner->SyncDirectory(h->state->name);
  }
  return ZORBEL_OK;
}

int fvFileSize(zorbel3_file* file, zorbel3_int64* size) {
  FaultVfs::Handle* h = handleOf(file);
  if (int rc = h->owner->Count(false, ZORBEL_IOERR_FSTAT); rc != ZORBEL_OK) return rc;
  *size = static_cast<zorbel3_int64>(h->state->inode->current.size());
  return ZORBEL_OK;
}

// Returns the highest lock level held by other handles on the same inode and counts those at
// SHARED or above. Comparing inodes rather than names means a handle on a deleted file does not
// conflict with one on its recreated namesake.
int othersMax(FaultVfs::Handle* h, int* sharedOthers) {
  int highest = 0;
  *sharedOthers = 0;
  for (FaultVfs::Handle* other : h->owner->handles_) {
    if (other == h || other->state->inode != h->state->inode) continue;
    highest = std::max(highest, other->state->lock);
    if (other->state->lock >= ZORBEL_LOCK_SHARED) (*sharedOthers)++;
  }
  return highest;
}

int fvLock(zorbel3_file* file, int level) {
  FaultVfs::Handle* h = handleOf(file);
  int& lock = h->state->lock;
  // Asking for a level already held, or a lower one, succeeds without change; lowering a lock is
  // left to fvUnlock.
  if (lock >= level) return ZORBEL_OK;
  int shared = 0;
  int highest = othersMax(h, &shared);
  if (level == ZORBEL_LOCK_SHARED) {
    // A RESERVED lock elsewhere still admits new readers; a PENDING or EXCLUSIVE one does not.
    if (highest >= ZORBEL_LOCK_PENDING) return ZORBEL_BUSY;
  } else if (level == ZORBEL_LOCK_RESERVED) {
    if (highest >= ZORBEL_LOCK_RESERVED) return ZORBEL_BUSY;
  } else if (level == ZORBEL_LOCK_EXCLUSIVE) {
    if (highest >= ZORBEL_LOCK_PENDING) return ZORBEL_BUSY;
    if (shared > 0) {
      // The PENDING level is kept although the call reports busy. It turns new readers away while
      // the present ones finish, and a repeated request gets EXCLUSIVE once they have gone. A
      // caller that gives up must unlock to let readers in again.
      lock = ZORBEL_LOCK_PENDING;
      return ZORBEL_BUSY;
    }
  }
  lock = level;
  return ZORBEL_OK;
}

int fvUnlock(zorbel3_file* file, int level) {
  FaultVfs::Handle* h = handleOf(file);
  // Only ever lowers the level, so unlocking to a level above the held one does nothing.
  if (h->state->lock > level) h->state->lock = level;
  return ZORBEL_OK;
}

int fvCheckReservedLock(zorbel3_file* file, int* result) {
  FaultVfs::Handle* h = handleOf(file);
  int shared = 0;
  *result = othersMax(h, &shared) >= ZORBEL_LOCK_RESERVED ? 1 : 0;
  return ZORBEL_OK;
}

int fvFileControl(zorbel3_file* file, int op, void* arg) {
  if (op != ZORBEL_FCNTL_HAS_MOVED) return ZORBEL_NOTFOUND;
  *static_cast<int*>(arg) = handleOf(file)->owner->moved_ ? 1 : 0;
  return ZORBEL_OK;
}
// Sector size and device bits are read from the owner at each call, so a changed setting also
// reaches files that are already open.
int fvSectorSize(zorbel3_file* file) { return handleOf(file)->owner->sector_; }
int fvDeviceCharacteristics(zorbel3_file* file) { return handleOf(file)->owner->device_; }

int fvFetch(zorbel3_file* file, zorbel3_int64 offset, int amount, void** pointer) {
  FaultVfs::Handle* h = handleOf(file);
  Inode* inode = h->state->inode.get();
  *pointer = nullptr;
  // A range that runs past the end of the file yields a null pointer with ZORBEL_OK: no mapping,
  // but no error either. Nothing is counted then, so there is no fetch to release.
  if (offset + amount <= static_cast<int64_t>(inode->current.size())) {
    // Reserving may move the buffer, which is harmless here: an earlier fetch would already have
    // raised the capacity to this size, so no mapped pointer exists yet.
    if (inode->current.capacity() < kMappedCapacity) inode->current.reserve(kMappedCapacity);
    *pointer = inode->current.data() + offset;
    inode->maps++;
    h->owner->outstandingMaps_++;
  }
  return ZORBEL_OK;
}

int fvUnfetch(zorbel3_file* file, zorbel3_int64 /*offset*/, void* pointer) {
  FaultVfs::Handle* h = handleOf(file);
  // A null pointer releases nothing. Each successful fetch must be matched by one call with a
  // non-null pointer, or the inode's count stays up and growTo keeps treating the buffer as
  // pinned.
  if (pointer != nullptr) {
    h->state->inode->maps--;
    h->owner->outstandingMaps_--;
  }
  return ZORBEL_OK;
}

int fvShmMap(zorbel3_file* file, int region, int regionSize, int extend, void volatile** pointer) {
  FaultVfs::Handle* h = handleOf(file);
  *pointer = nullptr;
  if (int rc = h->owner->Count(false, ZORBEL_IOERR_SHMMAP); rc != ZORBEL_OK) return rc;
  FaultVfs::HandleState* state = h->state;
  // The first map attaches the handle, even if no region results from it. Later maps reuse the
  // block, so one handle counts once in attached.
  if (state->shm == nullptr) state->shm = h->owner->AttachShm(state->name);
  auto& regions = state->shm->regions;
  // Adds zero-filled regions up to and including the one asked for. Without extend, a region that
  // does not exist gives a null pointer and ZORBEL_OK.
  while (extend != 0 && static_cast<int>(regions.size()) <= region) {
    regions.emplace_back(new unsigned char[static_cast<size_t>(regionSize)]());
  }
  if (static_cast<int>(regions.size()) > region)
    *pointer = regions[static_cast<size_t>(region)].get();
  return ZORBEL_OK;
}

int fvShmLock(zorbel3_file* file, int offset, int count, int flags) {
  FaultVfs::Handle* h = handleOf(file);
  FaultVfs::HandleState* state = h->state;
  if (state->shm == nullptr || offset < 0 || count < 1 || offset + count > ZORBEL_SHM_NLOCK) {
    return ZORBEL_MISUSE;
  }
  // One bit per slot: offset 3 and count 2 give 32 - 8 = 24, which is bits 3 and 4. The range
  // check above keeps the shifts within ZORBEL_SHM_NLOCK.
  const auto mask = static_cast<uint16_t>((1u << (offset + count)) - (1u << offset));
  // Unlocking clears the slots in both masks, whichever kind was held, and never reports busy.
  if ((flags & ZORBEL_SHM_UNLOCK) != 0) {
    state->shmShared = static_cast<uint16_t>(state->shmShared & ~mask);
    state->shmExcl = static_cast<uint16_t>(state->shmExcl & ~mask);
    return ZORBEL_OK;
  }
  uint16_t shared = 0;
  uint16_t excl = 0;
  // The caller's own slots are gathered too. A handle holding a slot shared therefore gets busy
  // when it asks for that slot exclusively, and must release it first.
  for (FaultVfs::Handle* other : h->owner->handles_) {
    if (other->state->shm != state->shm) continue;
    shared = static_cast<uint16_t>(shared | other->state->shmShared);
    excl = static_cast<uint16_t>(excl | other->state->shmExcl);
  }
  if ((flags & ZORBEL_SHM_SHARED) != 0) {
    if ((excl & mask) != 0) return ZORBEL_BUSY;
    state->shmShared = static_cast<uint16_t>(state->shmShared | mask);
    return ZORBEL_OK;
  }
  // A range is granted whole or not at all: one slot in conflict leaves the handle's masks as they
  // were.
  if (((shared | excl) & mask) != 0) return ZORBEL_BUSY;
  state->shmExcl = static_cast<uint16_t>(state->shmExcl | mask);
  return ZORBEL_OK;
}

void fvShmBarrier(zorbel3_file* /*file*/) { std::atomic_thread_fence(std::memory_order_seq_cst); }

// The last handle to detach drops the block: whoever attaches next starts
// from an empty one and rebuilds the index, as after the "-shm" file of the
// Unix VFS is reset by its next first opener.
int fvShmUnmap(zorbel3_file* file, int /*deleteFlag*/) {
  FaultVfs::Handle* h = handleOf(file);
  FaultVfs::HandleState* state = h->state;
  if (state->shm == nullptr) return ZORBEL_OK;
  state->shmShared = 0;
  state->shmExcl = 0;
  if (--state->shm->attached == 0) {
    auto it = h->owner->shm_.find(state->name);
    // After a power cut the table may hold a newer block under the same name, or none, while this
    // handle still has the old one. Comparing the pointers keeps the newer block in place.
    if (it != h->owner->shm_.end() && it->second == state->shm) h->owner->shm_.erase(it);
  }
  state->shm = nullptr;
  return ZORBEL_OK;
}

// The three method records are filled by position, so the order must follow the fields of
// zorbel3_file_methods. The leading number is the interface version; the lower versions below
// leave the entries they do not offer null.
const zorbel3_file_methods kMethodsMmap = {3,
                                           fvClose,
                                           fvRead,
                                           fvWrite,
                                           fvTruncate,
                                           fvSync,
                                           fvFileSize,
                                           fvLock,
                                           fvUnlock,
                                           fvCheckReservedLock,
                                           fvFileControl,
                                           fvSectorSize,
                                           fvDeviceCharacteristics,
                                           fvShmMap,
                                           fvShmLock,
                                           fvShmBarrier,
                                           fvShmUnmap,
                                           fvFetch,
                                           fvUnfetch};

const zorbel3_file_methods kMethodsShm = {2,
                                          fvClose,
                                          fvRead,
                                          fvWrite,
                                          fvTruncate,
                                          fvSync,
                                          fvFileSize,
                                          fvLock,
                                          fvUnlock,
                                          fvCheckReservedLock,
                                          fvFileControl,
                                          fvSectorSize,
                                          fvDeviceCharacteristics,
                                          fvShmMap,
                                          fvShmLock,
                                          fvShmBarrier,
                                          fvShmUnmap,
                                          nullptr,
                                          nullptr};

const zorbel3_file_methods kMethods = {1,
                                       fvClose,
                                       fvRead,
                                       fvWrite,
                                       fvTruncate,
                                       fvSync,
                                       fvFileSize,
                                       fvLock,
                                       fvUnlock,
                                       fvCheckReservedLock,
                                       fvFileControl,
                                       fvSectorSize,
                                       fvDeviceCharacteristics,
                                       nullptr,
                                       nullptr,
                                       nullptr,
                                       nullptr,
                                       nullptr,
                                       nullptr};

int fvOpen(zorbel3_vfs* vfs, const char* name, zorbel3_file* file, int flags, int* outFlags) {
  FaultVfs* owner = ownerOf(vfs);
  // Both failing returns below leave the method pointer null, so a failed open never looks like an
  // open file.
  file->pMethods = nullptr;
  if (int rc = owner->Count(false, ZORBEL_CANTOPEN); rc != ZORBEL_OK) return rc;
  std::string path = name != nullptr ? name : "temp-" + std::to_string(++owner->tempCounter_);
  bool deleteOnClose = name == nullptr || (flags & ZORBEL_OPEN_DELETEONCLOSE) != 0;
  bool create = (flags & ZORBEL_OPEN_CREATE) != 0;
  // This lookup inserts an empty entry when the name is new, which the failure path below has to
  // take out again.
  FaultVfs::Entry& entry = owner->entries_[path];
  bool created = false;
  if (entry.current == nullptr) {
    if (!create) {
      // An entry with a durable inode stays: the name was deleted but its directory not yet
      // synced, and Crash may still bring the file back.
      if (entry.durable == nullptr) owner->entries_.erase(path);
      return ZORBEL_CANTOPEN;
    }
    // If the name was deleted without a directory sync, the entry still holds the old durable
    // inode beside this new one, and Crash picks between them.
    entry.current = std::make_shared<Inode>();
    entry.current->temporary = deleteOnClose;
    created = true;
  }
  // Clears the low eight bits, where the create and delete-on-close flags sit, so that the file
  // type can be compared for equality.
  int type = flags & 0xFFFFFF00;
  auto* state = new FaultVfs::HandleState;
  state->name = path;
  state->inode = entry.current;
  state->deleteOnClose = deleteOnClose;
  // Where the Unix VFS syncs the directory at a file's first sync.
  state->syncDirPending =
      create && (type == ZORBEL_OPEN_MAIN_JOURNAL || type == ZORBEL_OPEN_MASTER_JOURNAL ||
                 type == ZORBEL_OPEN_WAL || (type == ZORBEL_OPEN_MAIN_DB && created));
  state->mmap = owner->mmap_;
  auto* h = reinterpret_cast<FaultVfs::Handle*>(file);
  h->owner = owner;
  h->state = state;
  // The record is fixed at open, so later EnableMmap or EnableShm calls do not affect this handle.
  // Memory mapping takes precedence, and its record offers shared memory even when
  // EnableShm(false) is set.
  h->base.pMethods = state->mmap ? &kMethodsMmap : owner->shmOn_ ? &kMethodsShm : &kMethods;
  owner->handles_.push_back(h);
  owner->openHandles_++;
  if (outFlags != nullptr) *outFlags = flags;
  return ZORBEL_OK;
}

int fvDelete(zorbel3_vfs* vfs, const char* name, int syncDir) {
  FaultVfs* owner = ownerOf(vfs);
  if (int rc = owner->Count(true, ZORBEL_IOERR_DELETE); rc != ZORBEL_OK) return rc;
  auto it = owner->entries_.find(name);
  // Deleting a missing name still counts as a mutating call, but it is not logged and syncs no
  // directory.
  if (it == owner->entries_.end() || it->second.current == nullptr) {
    return ZORBEL_IOERR_DELETE_NOENT;
  }
  owner->Log("delete", name);
  it->second.current = nullptr;
  // A file whose name never became durable leaves no trace. Otherwise the entry stays with a null
  // current inode until a directory sync or a crash settles the delete. The iterator may be
  // invalid after this line.
  if (it->second.durable == nullptr) owner->entries_.erase(it);
  if (syncDir != 0) owner->SyncDirectory(name);
  return ZORBEL_OK;
}

int fvAccess(zorbel3_vfs* vfs, const char* name, int /*kind*/, int* result) {
  FaultVfs* owner = ownerOf(vfs);
  if (int rc = owner->Count(false, ZORBEL_IOERR_ACCESS); rc != ZORBEL_OK) return rc;
  // An empty file is reported as absent, whichever kind of access is asked for. Exists, by
  // contrast, counts it as present.
  auto it = owner->entries_.find(name);
  *result = it != owner->entries_.end() && it->second.current != nullptr &&
                    !it->second.current->current.empty()
                ? 1
                : 0;
  return ZORBEL_OK;
}

// Names are used unchanged, since they are the keys of entries_; two spellings of one path would
// be two files.
int fvFullPathname(zorbel3_vfs* /*vfs*/, const char* name, int outSize, char* out) {
  std::snprintf(out, static_cast<size_t>(outSize), "%s", name);
  return ZORBEL_OK;
}

// A fixed sequence (11, 48, 85 and so on), the same at each call, keeps runs reproducible.
int fvRandomness(zorbel3_vfs* /*vfs*/, int count, char* buffer) {
  for (int i = 0; i < count; i++) buffer[i] = static_cast<char>(i * 37 + 11);
  return count;
}

// Nothing runs concurrently inside one test process, so waiting cannot help:
// the sleep returns at once.
int fvSleep(zorbel3_vfs* /*vfs*/, int microseconds) { return microseconds; }

// A constant clock, so that no result depends on when the test runs.
int fvCurrentTime(zorbel3_vfs* /*vfs*/, double* julianDay) {
  *julianDay = 2440587.5;
  return ZORBEL_OK;
}

}  // namespace

FaultVfs::FaultVfs(const char* name, uint64_t seed) : name_(name), rng_(seed) {
  vfs_.iVersion = 1;
  vfs_.szOsFile = static_cast<int>(sizeof(Handle));
  vfs_.mxPathname = 512;
  // The record points into name_ and back at this object, which works because the class can be
  // neither copied nor moved.
  vfs_.zName = name_.c_str();
  vfs_.pAppData = this;
  vfs_.xOpen = fvOpen;
  vfs_.xDelete = fvDelete;
  vfs_.xAccess = fvAccess;
  vfs_.xFullPathname = fvFullPathname;
  vfs_.xRandomness = fvRandomness;
  vfs_.xSleep = fvSleep;
  vfs_.xCurrentTime = fvCurrentTime;
}

FaultVfs::~FaultVfs() = default;

void FaultVfs::FailAt(int n, bool sticky) {
  // Stored as an absolute call number: after 10 calls, FailAt(3) stores 13, and Count fails the
  // 13th. Zero means disarmed.
  failAt_ = n > 0 ? ioCalls_ + n : 0;
  sticky_ = sticky;
  fired_ = false;
  firstInjected_ = 0;
}

void FaultVfs::CutPowerAfter(int n) {
  // Here the limit is the last call that still succeeds: after 5 mutating calls, CutPowerAfter(2)
  // stores 7, so calls 6 and 7 pass and the 8th trips the cut.
  cutAfter_ = n > 0 ? mutatingCalls_ + n : 0;
  cut_ = false;
  fired_ = false;
}

// The gate for fault injection: file methods call it before they change anything and return its
// result if it is not ZORBEL_OK. errorCode is what the caller would report for a failure of its
// own kind.
int FaultVfs::Count(bool mutating, int errorCode) {
  ioCalls_++;
  if (mutating) {
    // Once the power is cut, refused calls still raise ioCalls_ but no longer mutatingCalls_.
    // Reads are not refused by the cut.
    if (cut_) return ZORBEL_IOERR_WRITE;
    mutatingCalls_++;
    if (cutAfter_ != 0 && mutatingCalls_ > cutAfter_) {
      cut_ = true;
      fired_ = true;
      return ZORBEL_IOERR_WRITE;
    }
  }
  if (failAt_ != 0 && (ioCalls_ == failAt_ || (sticky_ && ioCalls_ > failAt_))) {
    if (!fired_) firstInjected_ = errorCode;
    fired_ = true;
    return errorCode;
  }
  return ZORBEL_OK;
}

void FaultVfs::SyncDirectory(const std::string& name) {
  const std::string directory = directoryOf(name);
  dirSyncs_++;
  Log("dirsync", directory);
  for (auto it = entries_.begin(); it != entries_.end();) {
    // Only names directly in this directory are settled; those in its subdirectories need a sync
    // of their own.
    if (directoryOf(it->first) != directory) {
      ++it;
      continue;
    }
    // A file unlinked at open never has a durable name.
    Entry& entry = it->second;
    // Settles creates, deletes and replacements alike, because the durable side simply takes over
    // the current inode, null included. The bytes are not synced by this: a new file can have a
    // durable name and an empty durable image.
    entry.durable = entry.current != nullptr && entry.current->temporary ? nullptr : entry.current;
    if (entry.current == nullptr && entry.durable == nullptr) {
      it = entries_.erase(it);
    } else {
      ++it;
    }
  }
}

// What the disk holds of `inode` after the power cut: the durable image, with
// the pending truncation applied or not, and then each sector that differs
// from it whole, torn or not at all.
void FaultVfs::ResolveInode(Inode* inode) {
  std::vector<unsigned char> result = inode->durable;
  // The random choice is drawn only when a cut is pending. If it is not applied, the old tail past
  // the current end survives, since the loop below visits only sectors of the current image.
  if (inode->truncatedTo < result.size() && (rng_() & 1) != 0) result.resize(inode->truncatedTo);
  const std::vector<unsigned char>& now = inode->current;
  const size_t sector = sector_ > 0 ? static_cast<size_t>(sector_) : 512;
  const bool powersafe = (device_ & ZORBEL_IOCAP_POWERSAFE_OVERWRITE) != 0;
  for (size_t at = 0; at < now.size(); at += sector) {
    const size_t stop = std::min(at + sector, now.size());
    // A sector reaching past the end of the result counts as different, and testing that first
    // keeps memcmp inside the buffer.
    const bool differs =
        stop > result.size() || std::memcmp(now.data() + at, result.data() + at, stop - at) != 0;
    if (!differs) continue;
    switch (rng_() % 3) {
      case 0:  // not at all
        break;
      case 1:  // whole
        // Growing here fills skipped sectors with zeros. If a new 1024-byte file loses its first
        // 512-byte sector and keeps the second, it comes back as 512 zeros followed by the new
        // data.
        if (result.size() < stop) result.resize(stop, 0);
        std::memcpy(result.data() + at, now.data() + at, stop - at);
        break;
      default: {  // torn: a prefix or a suffix of the sector is new
        if (result.size() < stop) result.resize(stop, 0);
        const size_t span = stop - at;
        // The cut lies strictly inside the sector, at 1 to 511 for a span of 512, so both parts
        // are non-empty. With a cut of 100 in the sector at 512, a prefix covers bytes 512 to 611
        // and a suffix 612 to 1023.
        const size_t cut = span > 1 ? 1 + rng_() % (span - 1) : 1;
        const bool prefix = (rng_() & 1) != 0;
        const size_t newFirst = prefix ? at : at + cut;
        const size_t newLast = prefix ? at + cut : stop;
        std::memcpy(result.data() + newFirst, now.data() + newFirst, newLast - newFirst);
        if (!powersafe) {
          // The part that did not reach the disk is damaged, bytes the write
          // never covered included.
          const size_t oldFirst = prefix ? at + cut : at;
          const size_t oldLast = prefix ? stop : at + cut;
          for (size_t i = oldFirst; i < oldLast; i++)
            result[i] = static_cast<unsigned char>(rng_());
        }
        break;
      }
    }
  }
  // Both images now agree and no truncation is pending, so another crash without new writes leaves
  // the bytes alone.
  inode->current = result;
  inode->durable = result;
  inode->truncatedTo = result.size();
}

void FaultVfs::Crash() {
  std::set<Inode*> resolved;
  for (auto it = entries_.begin(); it != entries_.end();) {
    Entry& entry = it->second;
    // Covers a create, a delete and a replacement. For a delete, one outcome drops the entry and
    // the other restores the old inode. Temporary files get no choice: their durable side is null,
    // so they vanish.
    if (entry.current != entry.durable && (entry.current == nullptr || !entry.current->temporary)) {
      // An unsynced change of the directory: lasts or is undone.
      if ((rng_() & 1) != 0) entry.durable = entry.current;
    }
    entry.current = entry.durable;
    if (entry.current == nullptr) {
      it = entries_.erase(it);
      continue;
    }
    // Only the inode the name ended up with is resolved. The losing one stays as it was for
    // handles still open on it.
    if (resolved.insert(entry.current.get()).second) ResolveInode(entry.current.get());
    ++it;
  }
  // The handles stay listed and still have to be closed; only what they held is dropped.
  for (Handle* h : handles_) {
    h->state->lock = 0;
    h->state->shmShared = 0;
    h->state->shmExcl = 0;
  }
  // Handles keep their pointer to the old block until they unmap or close, but a new attachment
  // gets a fresh one.
  shm_.clear();
  // Zero also ends a sticky failure, because Count tests this first. fired_ and firstInjected_ are
  // kept, so a test can still ask after the crash whether its fault struck.
  failAt_ = 0;
  cutAfter_ = 0;
  cut_ = false;
  shortWrite_ = 0;
}

std::shared_ptr<FaultVfs::Shm> FaultVfs::AttachShm(const std::string& name) {
  std::shared_ptr<Shm>& shm = shm_[name];
  if (shm == nullptr) shm = std::make_shared<Shm>();
  // Each call adds an attachment that one fvShmUnmap must take back, so fvShmMap calls this only
  // while the handle has no block.
  shm->attached++;
  return shm;
}

int FaultVfs::ShmAttached(const std::string& name) const {
  auto it = shm_.find(name);
  return it == shm_.end() ? 0 : it->second->attached;
}

bool FaultVfs::Exists(const std::string& name) const {
  auto it = entries_.find(name);
  return it != entries_.end() && it->second.current != nullptr;
}

std::vector<unsigned char> FaultVfs::Content(const std::string& name) const {
  auto it = entries_.find(name);
  if (it == entries_.end() || it->second.current == nullptr) return {};
  return it->second.current->current;
}

void FaultVfs::SetContent(const std::string& name, const std::vector<unsigned char>& bytes) {
  // A new inode replaces the old one instead of changing it, so handles already open keep seeing
  // the former content. The change is neither counted nor logged.
  auto inode = std::make_shared<Inode>();
  inode->current = bytes;
  inode->durable = bytes;
  inode->truncatedTo = bytes.size();
  entries_[name] = Entry{inode, inode};
}

}  // namespace zorbel::test
