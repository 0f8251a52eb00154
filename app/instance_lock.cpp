#include "app/instance_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace tarn::app {

namespace {

// What the holder wrote into the lock file: "<pid> <program>".
std::string Holder(int fd) {
  char buf[128] = {};
  const ssize_t n = ::pread(fd, buf, sizeof buf - 1, 0);
  std::string text = n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  const auto space = text.find(' ');
  if (text.empty() || space == std::string::npos) return "another TarnViewer program";
  return fmt::format("{} (process {})", text.substr(space + 1), text.substr(0, space));
}

}  // namespace

Result<std::unique_ptr<InstanceLock>> InstanceLock::Acquire(const std::filesystem::path& databasePath,
                                                            std::string_view program) {
  std::filesystem::path path = databasePath;
  path += ".lock";
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return Fail(Error::Format("lock file {}: {}", path.string(), std::strerror(errno)));
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int e = errno;
    if (e == EWOULDBLOCK) {
      std::string holder = Holder(fd);
      ::close(fd);
      return Fail(
          Error(kDatabaseInUse,
                fmt::format("{} is already using {}; only one program may record into a database at a "
                            "time (stop it first, e.g. \"systemctl --user stop tarnviewerd\" for the "
                            "recorder service)",
                            holder, databasePath.string())));
    }
    ::close(fd);
    return Fail(Error::Format("lock file {}: {}", path.string(), std::strerror(e)));
  }
  const std::string text = fmt::format("{} {}\n", ::getpid(), program);
  // Without the note the lock still holds; a refused second instance then names no holder.
  const bool noted = ::ftruncate(fd, 0) == 0 &&
                     ::pwrite(fd, text.data(), text.size(), 0) == static_cast<ssize_t>(text.size());
  (void)noted;
  return std::unique_ptr<InstanceLock>(new InstanceLock(fd, std::move(path)));
}

InstanceLock::~InstanceLock() {
  // Emptied first, so that a reader never finds a stale holder; the lock goes with the descriptor.
  const bool emptied = ::ftruncate(fd_, 0) == 0;
  (void)emptied;
  ::close(fd_);
}

}  // namespace tarn::app
