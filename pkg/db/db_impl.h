// pkg/db internal: the state behind a Db and the helpers its operation files share.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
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
  detail::OpenMode mode;               // set with pool
  OpenReport report;                   // set with pool
  // Recordings created by this Db and not yet ended; and those whose end could not be stored (a full
  // disk): Close ends the first at the current time, the second at their last stored value.
  std::mutex recordingsMu;
  std::set<int64_t> liveRecordings;
  std::set<int64_t> unendedRecordings;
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
// FromFile's work: probes, opens (or moves aside and starts anew), migrates, ends stale recordings.
Status OpenFile(Db::Impl& impl, const std::string& path, bool vacuum, Journal journal);
// Ends the given open recordings at their last stored value (or their start when they hold none);
// answers the ids it ended.
Result<std::vector<int64_t>> EndAtLastValue(Conn& c, const std::vector<int64_t>& ids);
// The ids of the recordings without end.
Result<std::vector<int64_t>> OpenRecordings(Conn& c);
Status VacuumIfNeeded(Conn& c);
// One channel's values stored under one recording within a time window, oldest first. Parameters:
// recording id, serial, channel, hash, lowest and highest time in ms. The recording_id index
// (recording_id, serial, channel, time_ms) answers it in time order; hash and value come from the row.
// The index is named, so that the planner never walks the primary key instead, which would visit the
// channel's values of every other recording too.
inline constexpr std::string_view kSelectRecordingWindow =
    "SELECT time_ms, value FROM time_series INDEXED BY idx_time_series_recording "
    "WHERE recording_id = ? AND serial = ? AND channel = ? AND hash = ? AND time_ms BETWEEN ? AND ? "
    "ORDER BY time_ms ASC";

// The time of a reduced window's last row, asked only when the window holds more rows than the budget;
// none when it has no row.
using LastTimeQuery = std::function<Result<std::optional<int64_t>>()>;
// Reduces the rows of `stream` (time_ms, value; oldest first) as GetValuesReduced describes, with
// maxPoints >= 1 (clamped to the budget limits).
Result<std::vector<TimeValue>> ReduceAscending(Stmt& stream, const LastTimeQuery& lastTime,
                                               int64_t maxPoints);
}  // namespace detail

}  // namespace tarn::db
