// An in-memory VFS for storage tests, with fault injection and crash simulation.
//
// Every file lives in memory twice: the bytes written so far and the bytes made
// durable by the last sync. Crash() throws the unsynced part away, as a power
// cut would. A test can make the Nth I/O call fail with its extended I/O error,
// make every mutating call from the Nth on fail (power cut at step N: the
// calls after the cut never happen), make writes short, and count calls.
// Deleting a file is durable at once. Locks follow the engine's lock levels
// across all handles of one VFS, so two pagers on one file exclude each other.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "zorbel3/zorbel3.h"

namespace zorbel::test {

class FaultVfs {
 public:
  explicit FaultVfs(const char* name = "faultvfs");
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
  // Drops every unsynced byte of every file and clears the fault settings and
  // all locks (the processes that held them are gone).
  void Crash();
  // Makes every write of more than `bytes` bytes write only `bytes` and fail.
  void ShortWrites(int bytes) { shortWrite_ = bytes; }

  int ioCalls() const { return ioCalls_; }
  int mutatingCalls() const { return mutatingCalls_; }
  int syncCalls() const { return syncCalls_; }
  bool faultFired() const { return fired_; }
  // The error code of the first injected failure since the last FailAt.
  int firstInjected() const { return firstInjected_; }

  void SetDeviceCharacteristics(int bits) { device_ = bits; }
  void SetSectorSize(int bytes) { sector_ = bytes; }
  // Answer of ZORBEL_FCNTL_HAS_MOVED (other file controls are not handled).
  void SetMoved(bool moved) { moved_ = moved; }
  bool moved_ = false;
  // Files opened from now on offer memory-mapped reads (method version 3).
  void EnableMmap(bool on) { mmap_ = on; }
  int outstandingMaps() const { return outstandingMaps_; }

  // While logging, every mutating call appends "<op> <file>" (op is write,
  // truncate, sync or delete) to the log.
  void StartLog() {
    log_.clear();
    logging_ = true;
  }
  std::vector<std::string> StopLog() {
    logging_ = false;
    return log_;
  }
  void Log(const char* op, const std::string& file) {
    if (logging_) log_.push_back(std::string(op) + " " + file);
  }

  bool Exists(const std::string& name) const { return files_.count(name) != 0; }
  // Current (not necessarily durable) content; empty when missing.
  std::vector<unsigned char> Content(const std::string& name) const;
  void SetContent(const std::string& name, const std::vector<unsigned char>& bytes);
  void Remove(const std::string& name) { files_.erase(name); }
  int OpenHandles() const { return openHandles_; }

  // Internals used by the file methods.
  struct FileData {
    std::vector<unsigned char> current;
    std::vector<unsigned char> durable;
  };
  struct Handle;
  int Count(bool mutating, int errorCode);
  std::map<std::string, FileData> files_;
  std::vector<Handle*> handles_;
  int device_ = ZORBEL_IOCAP_POWERSAFE_OVERWRITE;
  int sector_ = 512;
  int shortWrite_ = 0;
  int tempCounter_ = 0;
  int openHandles_ = 0;
  bool mmap_ = false;
  int outstandingMaps_ = 0;

 private:
  zorbel3_vfs vfs_{};
  std::string name_;
  int failAt_ = 0;
  bool sticky_ = false;
  int cutAfter_ = 0;
  bool cut_ = false;
  bool fired_ = false;
  int firstInjected_ = 0;
  int ioCalls_ = 0;
  int mutatingCalls_ = 0;
  int syncCalls_ = 0;
  bool logging_ = false;
  std::vector<std::string> log_;

 public:
  void CountSync() { syncCalls_++; }
};

}  // namespace zorbel::test
