// pkg/db internal: the state behind a Db and the helpers its operation files share.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "pkg/db/db.h"
#include "pkg/db/sqlite.h"

namespace tarn::db {

// The observer set. Notification threads keep it alive on their own, so they never outlive it.
struct Hooks {
  std::shared_mutex mu;
  std::vector<std::shared_ptr<DeviceObserver>> observers;
};

// One InsertValues call waiting to be stored.
struct InsertRequest {
  int64_t recordingId;  // 0: outside any recording
  uint32_t serial;
  std::string_view hash;
  uint8_t channel;
  std::span<const std::optional<TimeValue>> values;
  Status result = Ok();
  bool done = false;
};

// Calls waiting for the next commit, and whether a commit is running.
struct InsertQueue {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<InsertRequest*> queue;
  bool committing = false;
};

struct Db::Impl {
  std::shared_ptr<detail::Pool> pool;  // set once by FromFile, before the Db is shared
  std::shared_ptr<Hooks> hooks = std::make_shared<Hooks>();
  InsertQueue inserts;

  // A connection for one operation; kClosed once Close has begun.
  Result<detail::Lease> Conn() {
    if (!pool) return Fail(Error(kClosed));
    return pool->Acquire();
  }
  // Runs a write operation under the process's writer lock.
  template <typename F>
  auto Write(F&& f) -> decltype(f(std::declval<detail::Conn&>())) {
    if (!pool) return Fail(Error(kClosed));
    std::lock_guard lock(pool->WriteMutex());
    auto lease = TRY(pool->Acquire());
    return f(*lease);
  }
  // Tells the observers about a change, from a thread of its own, without waiting.
  void NotifyDevicesChanged();
};

namespace detail {
Status EnsureSchema(Conn& c);
Status StopActiveRecordings(Conn& c);
Status VacuumIfNeeded(Conn& c);
Result<bool> TableExists(Conn& c, std::string_view table);
Result<bool> ColumnExists(Conn& c, std::string_view table, std::string_view column);
}  // namespace detail

}  // namespace tarn::db
