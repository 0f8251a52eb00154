// Tests of storage under another process's write lock: the test binary runs itself again as the
// process that holds the lock.
#pragma once

#include <sys/types.h>

#include <string>

namespace tarn::db::testing {

// Starts this test binary again as a lock holder: it takes the write lock of the SQLite file at
// `path` (waiting for a moment between the commits of a running recording), keeps it for `seconds`
// and ends with status 0. Returns its pid once it holds the lock, -1 when it could not take it.
pid_t HoldLock(const std::string& path, int seconds);

}  // namespace tarn::db::testing
