#include "pkg/db/testing/lock_holder.h"

#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <thread>

namespace tarn::db::testing {
namespace {

// Runs before the tests when the binary was started as the lock holder (TARN_TEST_LOCK_DB set): takes
// the file's write lock, says so on standard output, keeps it for TARN_TEST_LOCK_SECONDS and ends.
const int kLockHolder = [] {
  const char* path = std::getenv("TARN_TEST_LOCK_DB");
  if (path == nullptr) return 0;
  sqlite3* db = nullptr;
  // The recording commits all the time: wait for a moment between two of its commits.
  if (sqlite3_open(path, &db) != SQLITE_OK || sqlite3_busy_timeout(db, 10000) != SQLITE_OK ||
      sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK) {
    std::_Exit(3);
  }
  std::fputs("locked\n", stdout);
  std::fflush(stdout);
  std::this_thread::sleep_for(std::chrono::seconds(std::atoi(std::getenv("TARN_TEST_LOCK_SECONDS"))));
  sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(db);
  std::_Exit(0);
}();

}  // namespace

pid_t HoldLock(const std::string& path, int seconds) {
  int fds[2];
  if (pipe(fds) != 0) return -1;
  pid_t pid = fork();
  if (pid == 0) {
    dup2(fds[1], 1);
    close(fds[0]);
    setenv("TARN_TEST_LOCK_DB", path.c_str(), 1);
    setenv("TARN_TEST_LOCK_SECONDS", std::to_string(seconds).c_str(), 1);
    execl("/proc/self/exe", "lock-holder", nullptr);
    std::_Exit(4);
  }
  close(fds[1]);
  char buf[16] = {};
  const ssize_t got = read(fds[0], buf, sizeof buf - 1);
  close(fds[0]);
  if (got <= 0 || std::string_view(buf).rfind("locked", 0) != 0) {
    int status = 0;
    waitpid(pid, &status, 0);
    return -1;
  }
  return pid;
}

}  // namespace tarn::db::testing
