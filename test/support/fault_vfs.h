// An in-memory VFS for storage tests, with fault injection and a power-cut
// model.
//
// Files are inodes named by directory entries, as on a POSIX file system. Each
// inode keeps two images: the bytes as written so far and the bytes made
// durable by its last sync. Directory entries are kept twice as well: a
// create, a delete or a replacement of a name lasts only after the directory
// holding it was synced. Syncs of directories happen where the Unix VFS does
// them: a delete asked to sync its directory, and the first sync of a file
// created as a rollback, master or WAL journal or as a new main database.
// The VFS interface has no rename, and nothing in the engine renames.
//
// Crash() is the power cut. Every directory change since its directory was
// last synced independently lasts or is undone; every unsynced truncation
// independently happens or not; and every sector of a file whose unsynced
// bytes differ from its durable ones independently reaches the disk whole,
// torn (part of it new, part old), or not at all. A seeded generator makes
// each choice, so a run is reproducible and a seed loop explores the
// combinations. Without power-safe overwrite (SetDeviceCharacteristics without
// ZORBEL_IOCAP_POWERSAFE_OVERWRITE), a torn sector also garbles its bytes
// outside the written range.
//
// A test can make the Nth I/O call fail with its extended I/O error, make
// every mutating call from the Nth on fail (the power cut at step N: the calls
// after the cut never happen), make writes short, and count calls. Locks follow
// the engine's lock levels across all handles of one VFS, so two pagers on one
// file exclude each other as two processes would.
//
// Files offer shared memory (method records of version 2): one block per file
// name, shared by all its handles, with the eight lock slots arbitrated
// between handles as between processes. A power cut loses it, as it loses
// the processes. EnableShm(false) makes files opened afterwards offer none
// (version 1), EnableMmap(true) memory-mapped reads as well (version 3).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "zorbel3/zorbel3.h"

namespace zorbel::test {

class FaultVfs {
 public:
  explicit FaultVfs(const char* name = "faultvfs", uint64_t seed = 1);
  ~FaultVfs();
  FaultVfs(const FaultVfs&) = delete;
  FaultVfs& operator=(const FaultVfs&) = delete;

  zorbel3_vfs* vfs() { return &vfs_; }

  // Fails the `n`-th counted I/O call from now (n >= 1) with its I/O error;
  // with `sticky` every call from then on fails too. 0 disarms.
  void FailAt(int n, bool sticky = false);
  // Power cut after `n` mutating calls (write, truncate, sync, delete) from
  // now: every later mutating call fails with ZORBEL_IOERR_WRITE and changes
  // nothing. 0 disarms.
  void CutPowerAfter(int n);
  // The power cut: resolves every unsynced change as described above, then
  // clears the fault settings, all locks and all shared memory (the
  // processes that held them are gone).
  void Crash();
  // Seeds the generator behind Crash().
  void SetSeed(uint64_t seed) { rng_.seed(seed); }
  // Makes every write of more than `bytes` bytes write only `bytes` and fail.
  void ShortWrites(int bytes) { shortWrite_ = bytes; }

  int ioCalls() const { return ioCalls_; }
  int mutatingCalls() const { return mutatingCalls_; }
  int syncCalls() const { return syncCalls_; }
  int dirSyncs() const { return dirSyncs_; }
  bool faultFired() const { return fired_; }
  // The error code of the first injected failure since the last FailAt.
  int firstInjected() const { return firstInjected_; }

  void SetDeviceCharacteristics(int bits) { device_ = bits; }
  void SetSectorSize(int bytes) { sector_ = bytes; }
  // Answer of ZORBEL_FCNTL_HAS_MOVED (other file controls are not handled).
  void SetMoved(bool moved) { moved_ = moved; }
  // Files opened from now on offer memory-mapped reads (method version 3).
  void EnableMmap(bool on) { mmap_ = on; }
  // Files opened from now on offer shared memory (on by default).
  void EnableShm(bool on) { shmOn_ = on; }
  // Handles attached to the shared memory of `name` (0 when it has none).
  int ShmAttached(const std::string& name) const;
  int outstandingMaps() const { return outstandingMaps_; }

  // While logging, every mutating call appends "<op> <file>" (op is write,
  // truncate, sync, dirsync or delete) to the log; a directory sync names the
  // directory ("." for names without one).
  void StartLog() {
    log_.clear();
    logging_ = true;
  }
  std::vector<std::string> StopLog() {
    logging_ = false;
    return log_;
  }

  // Whether `name` exists now (not necessarily durably).
  bool Exists(const std::string& name) const;
  // Current (not necessarily durable) content; empty when missing.
  std::vector<unsigned char> Content(const std::string& name) const;
  // Creates or replaces `name` with `bytes`, durably, entry included.
  void SetContent(const std::string& name, const std::vector<unsigned char>& bytes);
  // Removes `name` durably.
  void Remove(const std::string& name) { entries_.erase(name); }
  int OpenHandles() const { return openHandles_; }

  // Internals shared with the file methods.
  struct Inode {
    std::vector<unsigned char> current;
    std::vector<unsigned char> durable;
    size_t truncatedTo = 0;  // smallest size since the last sync
    bool temporary = false;  // removed from the name space at open
    int maps = 0;            // fetched pages outstanding
  };
  struct Entry {
    std::shared_ptr<Inode> current;  // null: the name does not exist now
    std::shared_ptr<Inode> durable;  // null: it does not exist on disk
  };
  struct Shm;
  struct HandleState;
  struct Handle;

  int Count(bool mutating, int errorCode);
  void Log(const char* op, const std::string& file) {
    if (logging_) log_.push_back(std::string(op) + " " + file);
  }
  void SyncDirectory(const std::string& name);
  std::shared_ptr<Shm> AttachShm(const std::string& name);

  std::map<std::string, Entry> entries_;
  std::map<std::string, std::shared_ptr<Shm>> shm_;
  std::vector<Handle*> handles_;
  int device_ = ZORBEL_IOCAP_POWERSAFE_OVERWRITE;
  int sector_ = 512;
  int shortWrite_ = 0;
  int tempCounter_ = 0;
  int openHandles_ = 0;
  bool mmap_ = false;
  bool shmOn_ = true;
  bool moved_ = false;
  int outstandingMaps_ = 0;
  int syncCalls_ = 0;
  int dirSyncs_ = 0;

 private:
  void ResolveInode(Inode* inode);

  zorbel3_vfs vfs_{};
  std::string name_;
  std::mt19937_64 rng_;
  int failAt_ = 0;
  bool sticky_ = false;
  int cutAfter_ = 0;
  bool cut_ = false;
  bool fired_ = false;
  int firstInjected_ = 0;
  int ioCalls_ = 0;
  int mutatingCalls_ = 0;
  bool logging_ = false;
  std::vector<std::string> log_;
};

}  // namespace zorbel::test
