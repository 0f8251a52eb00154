// app/instance_lock: one program at a time on a database file. The desktop application and the
// headless recorder both take an exclusive lock on "<database>.lock" before they open the database,
// so they never write into one file at once (two writers would each end the other's recordings at
// start and close). The lock is an flock on an open file: the system drops it when the holder ends,
// however it ends, so a crash never leaves a stale lock behind.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "common/error.h"

namespace tarn::app {

inline constexpr ErrorKind kDatabaseInUse{"database in use"};

class InstanceLock {
 public:
  // Takes the lock next to `databasePath` for `program` ("tarnviewer", "tarnviewerd"). When another
  // process holds it, fails with kDatabaseInUse and a message naming that program and its process id.
  static Result<std::unique_ptr<InstanceLock>> Acquire(const std::filesystem::path& databasePath,
                                                       std::string_view program);
  ~InstanceLock();
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;

  const std::filesystem::path& Path() const { return path_; }

 private:
  InstanceLock(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}
  int fd_;
  std::filesystem::path path_;
};

}  // namespace tarn::app
