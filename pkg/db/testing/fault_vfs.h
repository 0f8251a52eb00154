// pkg/db testing: a file layer under SQLite that runs out of space, refuses writes or offers no shared
// memory on request, for tests of a full disk, a read-only file or folder and a refused WAL journal
// where the real conditions cannot be made (no mounting, running as root). Used by tests only.
#pragma once

#include <sqlite3.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

namespace tarn::db::testing {

// While it lives it is SQLite's default file layer, so every connection opened meanwhile goes through
// it; connections must be closed before it is destroyed. One at a time.
class FaultVfs {
 public:
  FaultVfs();
  ~FaultVfs();
  FaultVfs(const FaultVfs&) = delete;
  FaultVfs& operator=(const FaultVfs&) = delete;

  // Bytes that writes may still add to files (as on a nearly full disk: writes inside a file's
  // present size still succeed; a write that would grow it past the space fails with SQLITE_FULL).
  // Deleting or shrinking a file gives its bytes back. Negative: no limit (the start).
  void SetFreeSpace(int64_t bytes);
  int64_t FreeSpace() const;
  // Makes `path` unwritable: with folder false the one file (it opens read-only and the access check
  // says so); with folder true the folder and every file in it, and no file can be created there.
  // An empty path ends it.
  void SetReadOnly(std::string path, bool folder);
  // Files opened from now on offer no shared memory, so SQLite refuses the WAL journal.
  void SetNoSharedMemory(bool on) { noShm_ = on; }

  // Internal, for the file methods.
  struct File;
  sqlite3_vfs* Real() const { return real_; }
  bool Grow(int64_t bytes);  // takes bytes from the free space; false when there is not enough
  void Give(int64_t bytes);
  bool ReadOnlyPath(const char* path) const;
  bool NoSharedMemory() const { return noShm_; }

 private:
  sqlite3_vfs vfs_{};
  sqlite3_vfs* real_ = nullptr;
  mutable std::mutex mu_;
  int64_t free_ = -1;
  std::string readOnly_;
  bool readOnlyFolder_ = false;
  std::atomic<bool> noShm_{false};
};

}  // namespace tarn::db::testing
