// The in-memory fault-injecting VFS of fault_vfs.h.
#include "test/support/fault_vfs.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace zorbel::test {

// Keeps a small file system in memory and serves it to the engine through C function tables.
// fvOpen builds a Handle in storage the caller provides, and the later file calls cast that
// storage back and reach the shared FaultVfs through its owner. Data operations, opens, deletes
// and access checks first ask Count whether to fail, so an injected error leaves the stored bytes
// untouched; locks and mappings are not counted. Writes change only the current bytes, a sync
// copies them to the durable ones, and Crash copies them back.
struct FaultVfs::Handle {
  // Must stay the first member: the engine holds a zorbel3_file pointer and handleOf casts it
  // straight to a Handle.
  zorbel3_file base;
  FaultVfs* owner;
  std::string* name;  // owned
  bool deleteOnClose;
  int lock;
};

namespace {

FaultVfs::Handle* handleOf(zorbel3_file* file) { return reinterpret_cast<FaultVfs::Handle*>(file); }
FaultVfs* ownerOf(zorbel3_vfs* vfs) { return static_cast<FaultVfs*>(vfs->pAppData); }

// Looks the file up by name on each call, so a handle can outlive its file. After a delete the
// result is null, and if the name is created again the old handle sees the new file.
FaultVfs::FileData* dataOf(FaultVfs::Handle* h) {
  auto it = h->owner->files_.find(*h->name);
  return it == h->owner->files_.end() ? nullptr : &it->second;
}

int fvClose(zorbel3_file* file) {
  FaultVfs::Handle* h = handleOf(file);
  FaultVfs* owner = h->owner;
  // The name is the map key here, so this erase has to come before the string is deleted below.
  if (h->deleteOnClose) owner->files_.erase(*h->name);
  owner->handles_.erase(std::remove(owner->handles_.begin(), owner->handles_.end(), h),
                        owner->handles_.end());
  owner->openHandles_--;
  // Only the string is freed. The Handle itself lies in memory that fvOpen received from its
  // caller.
  delete h->name;
  h->name = nullptr;
  return ZORBEL_OK;
}

int fvRead(zorbel3_file* file, void* buffer, int amount, zorbel3_int64 offset) {
  FaultVfs::Handle* h = handleOf(file);
  if (int rc = h->owner->Count(false, ZORBEL_IOERR_READ); rc != ZORBEL_OK) return rc;
  FaultVfs::FileData* data = dataOf(h);
  auto* out = static_cast<unsigned char*>(buffer);
  int64_t size = data == nullptr ? 0 : static_cast<int64_t>(data->current.size());
  // Bytes available at this offset, clamped at zero for reads past the end. With a size of 100, a
  // read of 50 at offset 80 has 20 bytes, and one at offset 120 has none.
  int64_t have = std::max<int64_t>(0, std::min<int64_t>(amount, size - offset));
  if (have > 0) std::memcpy(out, data->current.data() + offset, static_cast<size_t>(have));
  if (have < amount) {
    // The missing tail is zeroed, so the buffer is fully defined even on a short read. A deleted
    // file has size 0 and reads as all zeros with the same code.
    std::memset(out + have, 0, static_cast<size_t>(amount - have));
    return ZORBEL_IOERR_SHORT_READ;
  }
  return ZORBEL_OK;
}

int fvWrite(zorbel3_file* file, const void* buffer, int amount, zorbel3_int64 offset) {
  FaultVfs::Handle* h = handleOf(file);
  if (int rc = h->owner->Count(true, ZORBEL_IOERR_WRITE); rc != ZORBEL_OK) return rc;
  FaultVfs::FileData* data = dataOf(h);
  // A write through a handle whose file was deleted fails instead of bringing the file back.
  if (data == nullptr) return ZORBEL_IOERR_WRITE;
  h->owner->Log("write", *h->name);
  int count = amount;
  // A limit of 0 turns short writes off. With a limit of 100, a 512-byte write stores its first
  // 100 bytes and returns ZORBEL_FULL, while a 100-byte write succeeds whole.
  bool shortWrite = h->owner->shortWrite_ > 0 && amount > h->owner->shortWrite_;
  if (shortWrite) count = h->owner->shortWrite_;
  size_t end = static_cast<size_t>(offset) + static_cast<size_t>(count);
  // Writing past the end fills the gap with zeros; writing inside the file never shrinks it.
  if (data->current.size() < end) data->current.resize(end, 0);
  std::memcpy(data->current.data() + offset, buffer, static_cast<size_t>(count));
  return shortWrite ? ZORBEL_FULL : ZORBEL_OK;
}

int fvTruncate(zorbel3_file* file, zorbel3_int64 size) {
  FaultVfs::Handle* h = handleOf(file);
  if (int rc = h->owner->Count(true, ZORBEL_IOERR_TRUNCATE); rc != ZORBEL_OK) return rc;
  FaultVfs::FileData* data = dataOf(h);
  if (data == nullptr) return ZORBEL_IOERR_TRUNCATE;
  h->owner->Log("truncate", *h->name);
  // Only shrinks. Asking for a size larger than the current one succeeds and leaves the file as it
  // is.
  if (static_cast<int64_t>(data->current.size()) > size)
    data->current.resize(static_cast<size_t>(size));
  return ZORBEL_OK;
}

int fvSync(zorbel3_file* file, int /*flags*/) {
  FaultVfs::Handle* h = handleOf(file);
  // An injected failure returns before the copy below, so the durable bytes stay those of the last
  // successful sync and the sync counter does not move.
  if (int rc = h->owner->Count(true, ZORBEL_IOERR_FSYNC); rc != ZORBEL_OK) return rc;
  h->owner->CountSync();
  h->owner->Log("sync", *h->name);
  FaultVfs::FileData* data = dataOf(h);
  if (data != nullptr) data->durable = data->current;
  return ZORBEL_OK;
}

int fvFileSize(zorbel3_file* file, zorbel3_int64* size) {
  FaultVfs::Handle* h = handleOf(file);
  if (int rc = h->owner->Count(false, ZORBEL_IOERR_FSTAT); rc != ZORBEL_OK) return rc;
  FaultVfs::FileData* data = dataOf(h);
  *size = data == nullptr ? 0 : static_cast<zorbel3_int64>(data->current.size());
  return ZORBEL_OK;
}

// Scans the other open handles on the same file name. Returns their highest lock level and stores
// in sharedOthers how many hold at least a shared lock; h itself is left out, so its own lock
// never blocks it.
int othersMax(FaultVfs::Handle* h, int* sharedOthers) {
  int highest = 0;
  *sharedOthers = 0;
  for (FaultVfs::Handle* other : h->owner->handles_) {
    if (other == h || *other->name != *h->name) continue;
    highest = std::max(highest, other->lock);
    if (other->lock >= ZORBEL_LOCK_SHARED) (*sharedOthers)++;
  }
  return highest;
}

int fvLock(zorbel3_file* file, int level) {
  FaultVfs::Handle* h = handleOf(file);
  // Asking for a level already held, or a lower one, succeeds without change; only fvUnlock lowers
  // a lock.
  if (h->lock >= level) return ZORBEL_OK;
  int shared = 0;
  int highest = othersMax(h, &shared);
  if (level == ZORBEL_LOCK_SHARED) {
    // A pending lock keeps new readers out, so a waiting writer only has to outlast the readers
    // already there.
    if (highest >= ZORBEL_LOCK_PENDING) return ZORBEL_BUSY;
  } else if (level == ZORBEL_LOCK_RESERVED) {
    if (highest >= ZORBEL_LOCK_RESERVED) return ZORBEL_BUSY;
  } else if (level == ZORBEL_LOCK_EXCLUSIVE) {
    if (highest >= ZORBEL_LOCK_PENDING) return ZORBEL_BUSY;
    if (shared > 0) {
      // The handle keeps the pending level although the call reports busy. Once the last reader
      // unlocks, a repeated request finds shared at 0 and gets the exclusive lock.
      h->lock = ZORBEL_LOCK_PENDING;
      return ZORBEL_BUSY;
    }
  }
  h->lock = level;
  return ZORBEL_OK;
}

int fvUnlock(zorbel3_file* file, int level) {
  FaultVfs::Handle* h = handleOf(file);
  if (h->lock > level) h->lock = level;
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
int fvSectorSize(zorbel3_file* file) { return handleOf(file)->owner->sector_; }
int fvDeviceCharacteristics(zorbel3_file* file) { return handleOf(file)->owner->device_; }

// Hands out a pointer into the current bytes when the whole range lies inside the file. Otherwise
// it still returns ZORBEL_OK but with a null pointer, which is not counted as a map.
int fvFetch(zorbel3_file* file, zorbel3_int64 offset, int amount, void** pointer) {
  FaultVfs::Handle* h = handleOf(file);
  FaultVfs::FileData* data = dataOf(h);
  *pointer = nullptr;
  if (data != nullptr && offset + amount <= static_cast<int64_t>(data->current.size())) {
    *pointer = data->current.data() + offset;
    h->owner->outstandingMaps_++;
  }
  return ZORBEL_OK;
}

int fvUnfetch(zorbel3_file* file, zorbel3_int64 /*offset*/, void* pointer) {
  // Null pointers are skipped because fvFetch did not count them, which keeps outstandingMaps_ at
  // zero once each map is returned.
  if (pointer != nullptr) handleOf(file)->owner->outstandingMaps_--;
  return ZORBEL_OK;
}

// Table for handles opened while mmap_ is set: version 3, with fvFetch and fvUnfetch in the last
// two slots.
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
                                           nullptr,
                                           nullptr,
                                           nullptr,
                                           nullptr,
                                           fvFetch,
                                           fvUnfetch};

// Same functions but version 1 and no fetch pair. A handle keeps the table it got at open,
// whatever mmap_ becomes later.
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
  // Cleared before any early return, so a failed open leaves no method table behind.
  file->pMethods = nullptr;
  if (int rc = owner->Count(false, ZORBEL_CANTOPEN); rc != ZORBEL_OK) return rc;
  // A null name asks for a temporary file. The counter gives each its own key, such as temp-1 and
  // then temp-2, and line of use ends with deletion on close.
  std::string path = name != nullptr ? name : "temp-" + std::to_string(++owner->tempCounter_);
  bool exists = owner->files_.count(path) != 0;
  if (!exists) {
    if ((flags & ZORBEL_OPEN_CREATE) == 0) return ZORBEL_CANTOPEN;
    owner->files_[path] = FaultVfs::FileData{};
  }
  auto* h = reinterpret_cast<FaultVfs::Handle*>(file);
  h->owner = owner;
  // The caller's storage is raw bytes on which no constructor runs, so the string is held by
  // pointer and freed in fvClose.
  h->name = new std::string(path);
  h->deleteOnClose = name == nullptr || (flags & ZORBEL_OPEN_DELETEONCLOSE) != 0;
  h->lock = 0;
  h->base.pMethods = owner->mmap_ ? &kMethodsMmap : &kMethods;
  owner->handles_.push_back(h);
  owner->openHandles_++;
  if (outFlags != nullptr) *outFlags = flags;
  return ZORBEL_OK;
}

int fvDelete(zorbel3_vfs* vfs, const char* name, int /*syncDir*/) {
  FaultVfs* owner = ownerOf(vfs);
  if (int rc = owner->Count(true, ZORBEL_IOERR_DELETE); rc != ZORBEL_OK) return rc;
  // Deleting a missing file still counts as a mutating call but is not logged.
  if (owner->files_.erase(name) == 0) return ZORBEL_IOERR_DELETE_NOENT;
  owner->Log("delete", name);
  return ZORBEL_OK;
}

int fvAccess(zorbel3_vfs* vfs, const char* name, int /*kind*/, int* result) {
  FaultVfs* owner = ownerOf(vfs);
  if (int rc = owner->Count(false, ZORBEL_IOERR_ACCESS); rc != ZORBEL_OK) return rc;
  auto it = owner->files_.find(name);
  *result = it != owner->files_.end() && !it->second.current.empty() ? 1 : 0;
  return ZORBEL_OK;
}

int fvFullPathname(zorbel3_vfs* /*vfs*/, const char* name, int outSize, char* out) {
  // Names are used unchanged as keys of files_, so no path is resolved.
  std::snprintf(out, static_cast<size_t>(outSize), "%s", name);
  return ZORBEL_OK;
}

int fvRandomness(zorbel3_vfs* /*vfs*/, int count, char* buffer) {
  // The bytes depend only on their index (11, 48, 85 and so on), so each call gives the same
  // sequence and test runs repeat exactly.
  for (int i = 0; i < count; i++) buffer[i] = static_cast<char>(i * 37 + 11);
  return count;
}

}  // namespace

FaultVfs::FaultVfs(const char* name) : name_(name) {
  vfs_.iVersion = 1;
  // Tells the engine how much storage to provide per file; it has to hold a whole Handle, not just
  // the base.
  vfs_.szOsFile = static_cast<int>(sizeof(Handle));
  vfs_.mxPathname = 512;
  // Points into name_, which lives as long as this object; copying is disabled, so the pointer
  // cannot end up in another instance.
  vfs_.zName = name_.c_str();
  vfs_.pAppData = this;
  vfs_.xOpen = fvOpen;
  vfs_.xDelete = fvDelete;
  vfs_.xAccess = fvAccess;
  vfs_.xFullPathname = fvFullPathname;
  vfs_.xRandomness = fvRandomness;
}

FaultVfs::~FaultVfs() = default;

void FaultVfs::FailAt(int n, bool sticky) {
  // Turns the relative n into an absolute call number. After 10 calls, FailAt(3) stores 13: calls
  // 11 and 12 pass and call 13 fails.
  failAt_ = n > 0 ? ioCalls_ + n : 0;
  sticky_ = sticky;
  fired_ = false;
  firstInjected_ = 0;
}

void FaultVfs::CutPowerAfter(int n) {
  // Here n calls still succeed. After 5 mutating calls, CutPowerAfter(2) stores 7, so calls 6 and
  // 7 pass and the eighth is the first to fail.
  cutAfter_ = n > 0 ? mutatingCalls_ + n : 0;
  cut_ = false;
  fired_ = false;
}

// Single gate for fault injection: it numbers the call and returns either ZORBEL_OK or the error
// the caller must pass on before doing its work. The power cut is tested first and affects
// mutating calls only, so reads go on working after it.
int FaultVfs::Count(bool mutating, int errorCode) {
  ioCalls_++;
  if (mutating) {
    // Calls after the cut are not added to mutatingCalls_, though ioCalls_ has already counted
    // them.
    if (cut_) return ZORBEL_IOERR_WRITE;
    mutatingCalls_++;
    if (cutAfter_ != 0 && mutatingCalls_ > cutAfter_) {
      cut_ = true;
      fired_ = true;
      return ZORBEL_IOERR_WRITE;
    }
  }
  if (failAt_ != 0 && (ioCalls_ == failAt_ || (sticky_ && ioCalls_ > failAt_))) {
    // Keeps the code of the first failure when sticky mode makes later calls fail with other
    // codes.
    if (!fired_) firstInjected_ = errorCode;
    fired_ = true;
    return errorCode;
  }
  return ZORBEL_OK;
}

void FaultVfs::Crash() {
  // A file that was never synced stays in the map with empty content, and fvAccess then reports it
  // as absent.
  for (auto& entry : files_) entry.second.current = entry.second.durable;
  // Handles stay open across a crash and still need closing; only their locks are dropped.
  for (Handle* h : handles_) h->lock = 0;
  failAt_ = 0;
  cutAfter_ = 0;
  cut_ = false;
  shortWrite_ = 0;
}

std::vector<unsigned char> FaultVfs::Content(const std::string& name) const {
  auto it = files_.find(name);
  return it == files_.end() ? std::vector<unsigned char>{} : it->second.current;
}

void FaultVfs::SetContent(const std::string& name, const std::vector<unsigned char>& bytes) {
  // Sets both copies, so the content survives Crash() without a sync. It bypasses Count and the
  // log.
  files_[name] = FileData{bytes, bytes};
}

}  // namespace zorbel::test
