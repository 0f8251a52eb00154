// Recordings and the values stored under them.
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <limits>

#include "pkg/db/db.h"
#include "pkg/db/db_impl.h"

namespace tarn::db {

using detail::Conn;
using detail::Stmt;

namespace {

inline constexpr std::string_view kDefaultRecordingName = "Recording";

Status CheckId(int64_t id) {
  if (id <= 0) return Fail(Error(kRecordingIdNotPositive));
  return Ok();
}

Bytes PropertiesOrEmptyObject(Bytes b) {
  if (b.empty()) return "{}";
  return b;
}

// Columns: id, name, start_time_ms, end_time_ms, properties.
Recording RecordingFromRow(const Stmt& st) {
  Recording r;
  r.id = st.Int(0);
  r.name = st.Bytes(1);
  r.start = FromMillis(st.Int(2));
  if (!st.IsNull(3)) r.end = FromMillis(st.Int(3));
  r.properties = PropertiesOrEmptyObject(st.Bytes(4));
  return r;
}

constexpr std::string_view kSelectRecording =
    "SELECT id, name, start_time_ms, end_time_ms, properties FROM recording WHERE id = ?";

Result<std::optional<Recording>> ReadRecording(Conn& c, int64_t id) {
  auto st = TRY(c.Prepare(kSelectRecording));
  st.Bind(1, id);
  if (!TRY(st.Step())) return std::optional<Recording>();
  return std::optional<Recording>(RecordingFromRow(st));
}

Status RunCached(Conn& c, std::string_view sql) {
  auto st = TRY(c.Prepare(sql));
  return st.Exec();
}

// Stores one call's device row and values inside the open transaction. The values sit in a savepoint
// of their own: when one fails, none of the call's values stay, the device row does, and the other calls
// of the same commit are unaffected.
Status StoreInTransaction(Conn& c, const InsertRequest& r) {
  {
    auto st =
        TRY(c.Prepare("INSERT INTO device (serial, hash, settings, properties) VALUES (?, ?, '{}', '{}') "
                      "ON CONFLICT(serial, hash) DO NOTHING"));
    st.Bind(1, int64_t{r.serial}).BindText(2, r.hash);
    TRY(st.Exec());
  }
  TRY(RunCached(c, "SAVEPOINT insert_values"));
  Status result = [&]() -> Status {
    auto st = TRY(
        c.Prepare("INSERT OR REPLACE INTO time_series (serial, hash, channel, time_ms, value, recording_id) "
                  "VALUES (?, ?, ?, ?, ?, ?)"));
    st.Bind(1, int64_t{r.serial}).BindText(2, r.hash).Bind(3, int64_t{r.channel});
    if (r.recordingId > 0) {
      st.Bind(6, r.recordingId);
    } else {
      st.BindNull(6);
    }
    for (const auto& v : r.values) {
      if (!v) continue;
      st.Reset();
      st.Bind(4, ToMillis(v->time)).Bind(5, static_cast<double>(v->value));
      TRY(st.Exec());
    }
    return Ok();
  }();
  if (result) return RunCached(c, "RELEASE insert_values");
  TRY(RunCached(c, "ROLLBACK TO insert_values"));
  TRY(RunCached(c, "RELEASE insert_values"));
  return result;
}

// One try at storing a batch of calls in one transaction; sets each call's result.
Status TryBatch(Conn& c, const std::vector<InsertRequest*>& batch) {
  TRY(RunCached(c, "BEGIN"));
  for (InsertRequest* r : batch) {
    r->result = StoreInTransaction(c, *r);
    // A failure that ended the transaction itself (rare: I/O, memory) fails the rest of the batch.
    if (!r->result && sqlite3_get_autocommit(c.Raw()) != 0) return Fail(r->result.error());
  }
  Status commit = RunCached(c, "COMMIT");
  // A failed commit leaves the transaction open: end it, so the connection holds no lock.
  if (!commit) c.RollbackIfOpen();
  return commit;
}

// Runs a batch of calls in one transaction and sets each call's result.
void StoreBatch(Db::Impl& impl, const std::vector<InsertRequest*>& batch) {
  Status s = impl.Write([&](Conn& c) -> Status {
    Status first = TryBatch(c, batch);
    bool full = !first && Is(first.error(), kFull);
    for (InsertRequest* r : batch) full = full || (!r->result && Is(r->result.error(), kFull));
    if (!full || impl.mode.journal != Journal::kWal) return first;
    // The WAL holds every commit's pages since the last checkpoint, often many times the room they take
    // in the file: on a full disk, moving them into the file and emptying the WAL may make room. The
    // batch is then stored again (a value stored twice replaces itself).
    c.RollbackIfOpen();
    if (!c.Exec("PRAGMA wal_checkpoint(TRUNCATE)")) return first;
    for (InsertRequest* r : batch) r->result = Ok();
    return TryBatch(c, batch);
  });
  if (!s) {
    for (InsertRequest* r : batch) {
      if (r->result) r->result = Fail(s.error());
    }
  }
}

// Stores calls' values. Calls that arrive while another call is committing are stored together in the
// next commit (each commit costs file locking and a WAL write, and every measurement thread stores a
// reading per period); every request still gets its own result. One call may bring several requests
// (the channels of one reading), which then always share one commit.
void InsertRequests(Db::Impl& impl, std::span<InsertRequest> reqs) {
  auto& g = impl.inserts;
  std::unique_lock lock(g.mu);
  for (InsertRequest& r : reqs) g.queue.push_back(&r);
  // The requests of one call are queued together and taken together, so the last one's end is all's.
  InsertRequest& last = reqs.back();
  while (!last.done) {
    if (g.committing) {
      g.cv.wait(lock);
      continue;
    }
    g.committing = true;
    std::vector<InsertRequest*> batch;
    batch.swap(g.queue);
    lock.unlock();
    StoreBatch(impl, batch);
    lock.lock();
    for (InsertRequest* r : batch) r->done = true;
    g.committing = false;
    g.cv.notify_all();
  }
}

Status InsertValuesImpl(Db::Impl& impl, int64_t recordingId, uint32_t serial, std::string_view hash,
                        uint8_t channel, std::span<const std::optional<TimeValue>> values) {
  InsertRequest req{recordingId, serial, hash, channel, values};
  InsertRequests(impl, std::span(&req, 1));
  return req.result;
}

// Ends the recordings whose StopRecording failed, at their last stored value; a failure leaves them
// for the next try.
void EndUnendedRecordings(Db::Impl& impl, Conn& c) {
  std::vector<int64_t> ids;
  {
    std::lock_guard lock(impl.recordingsMu);
    ids.assign(impl.unendedRecordings.begin(), impl.unendedRecordings.end());
  }
  if (ids.empty()) return;
  auto ended = detail::EndAtLastValue(c, ids);
  if (!ended) return;
  std::lock_guard lock(impl.recordingsMu);
  for (int64_t id : ids) impl.unendedRecordings.erase(id);
}

Result<TimeValue> ReadOneValue(Db::Impl& impl, std::string_view sql, uint32_t serial, std::string_view hash,
                               uint8_t channel) {
  auto lease = TRY(impl.Conn());
  auto st = TRY(lease->Prepare(sql));
  st.Bind(1, int64_t{serial}).BindText(2, hash).Bind(3, int64_t{channel});
  if (!TRY(st.Step())) return TimeValue{};
  return TimeValue{FromMillis(st.Int(0)), static_cast<float>(st.Double(1))};
}

}  // namespace

Result<Recording> Db::CreateRecording(std::string_view name, std::string_view properties) {
  Bytes props = properties.empty() || !nlohmann::json::accept(properties) ? Bytes("{}") : Bytes(properties);
  std::string n = name.empty() ? std::string(kDefaultRecordingName) : std::string(name);
  TimePoint now = std::chrono::system_clock::now();
  int64_t id = TRY(impl_->Write([&](Conn& c) -> Result<int64_t> {
    EndUnendedRecordings(*impl_, c);
    auto st = TRY(c.Prepare("INSERT INTO recording (name, start_time_ms, properties) VALUES (?, ?, ?)"));
    st.BindText(1, n).Bind(2, ToMillis(now)).BindBlob(3, props);
    TRY(st.Exec());
    return static_cast<int64_t>(sqlite3_last_insert_rowid(c.Raw()));
  }));
  {
    std::lock_guard lock(impl_->recordingsMu);
    impl_->liveRecordings.insert(id);
  }
  return Recording{id, std::move(n), now, std::nullopt, std::move(props)};
}

Result<std::optional<Recording>> Db::StopRecording(int64_t id) {
  TRY(CheckId(id));
  Status stopped = impl_->Write([&](Conn& c) -> Status {
    auto st = TRY(c.Prepare("UPDATE recording SET end_time_ms = ? WHERE id = ?"));
    st.Bind(1, NowMillis()).Bind(2, id);
    return st.Exec();
  });
  {
    std::lock_guard lock(impl_->recordingsMu);
    // A recording whose end could not be stored (a full disk) must not get a later time as its end:
    // it is ended at its last value as soon as the file can be written again.
    if (impl_->liveRecordings.erase(id) > 0 && !stopped) impl_->unendedRecordings.insert(id);
    if (stopped) impl_->unendedRecordings.erase(id);
  }
  TRY(stopped);
  return GetRecording(id);
}

Status Db::DeleteRecording(int64_t id) {
  TRY(CheckId(id));
  return impl_->Write([&](Conn& c) -> Status {
    auto st = TRY(c.Prepare("DELETE FROM recording WHERE id = ?"));
    st.Bind(1, id);
    return st.Exec();
  });
}

Result<std::optional<Recording>> Db::GetRecording(int64_t id) {
  if (id <= 0) return std::optional<Recording>();
  auto lease = TRY(impl_->Conn());
  return ReadRecording(*lease, id);
}

Result<std::vector<Recording>> Db::GetRecordings() {
  auto lease = TRY(impl_->Conn());
  auto st =
      TRY(lease->Prepare("SELECT id, name, start_time_ms, end_time_ms, properties FROM recording "
                         "ORDER BY start_time_ms DESC, id DESC"));
  std::vector<Recording> out;
  while (TRY(st.Step())) out.push_back(RecordingFromRow(st));
  return out;
}

Result<std::vector<DeviceIdentity>> Db::GetRecordingDevices(int64_t id) {
  std::vector<DeviceIdentity> out;
  if (id <= 0) return out;
  auto lease = TRY(impl_->Conn());
  auto st = TRY(lease->Prepare(
      "SELECT DISTINCT serial, hash FROM time_series WHERE recording_id = ? ORDER BY serial ASC, hash ASC"));
  st.Bind(1, id);
  while (TRY(st.Step())) out.push_back({static_cast<uint32_t>(st.Int(0)), st.Bytes(1)});
  return out;
}

Result<std::vector<RecordingDeviceStats>> Db::GetRecordingDeviceStats(int64_t id) {
  std::vector<RecordingDeviceStats> out;
  if (id <= 0) return out;
  auto lease = TRY(impl_->Conn());
  // Every reading stores all of a device's channels starting with channel 1, so counting channel 1
  // counts readings.
  auto st = TRY(
      lease->Prepare("SELECT serial, hash, COUNT(*) FROM time_series WHERE recording_id = ? AND channel = 1 "
                     "GROUP BY serial, hash ORDER BY serial ASC, hash ASC"));
  st.Bind(1, id);
  while (TRY(st.Step())) out.push_back({static_cast<uint32_t>(st.Int(0)), st.Bytes(1), st.Int(2)});
  return out;
}

Status Db::InsertValuesForRecording(int64_t id, uint32_t serial, std::string_view hash, uint8_t channel,
                                    std::span<const std::optional<TimeValue>> values) {
  TRY(CheckId(id));
  return InsertValuesImpl(*impl_, id, serial, hash, channel, values);
}

Status Db::InsertValuesForRecording(int64_t id, uint32_t serial, std::string_view hash, uint8_t channel,
                                    const TimeValue& value) {
  const std::optional<TimeValue> one[] = {value};
  return InsertValuesForRecording(id, serial, hash, channel, one);
}

Status Db::InsertValues(uint32_t serial, std::string_view hash, uint8_t channel,
                        std::span<const std::optional<TimeValue>> values) {
  return InsertValuesImpl(*impl_, 0, serial, hash, channel, values);
}

std::vector<Status> Db::InsertChannelValues(uint32_t serial, std::string_view hash,
                                            std::span<const ChannelValues> channels) {
  std::vector<Status> results(channels.size(), Ok());
  std::vector<InsertRequest> reqs;
  std::vector<size_t> index;  // position of each request in `channels`
  reqs.reserve(channels.size());
  for (size_t i = 0; i < channels.size(); i++) {
    const ChannelValues& c = channels[i];
    if (c.recordingId < 0) {
      results[i] = Fail(Error(kRecordingIdNotPositive));
      continue;
    }
    reqs.push_back(InsertRequest{c.recordingId, serial, hash, c.channel, c.values});
    index.push_back(i);
  }
  if (reqs.empty()) return results;
  InsertRequests(*impl_, reqs);
  for (size_t k = 0; k < reqs.size(); k++) results[index[k]] = std::move(reqs[k].result);
  return results;
}

Status Db::GetValues(uint32_t serial, std::string_view hash, uint8_t channel, std::optional<TimePoint> from,
                     std::optional<TimePoint> to, bool shiftEnd, bool descending, const Visitor& visitor) {
  if (!visitor) return Ok();
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  int64_t lo = from ? ToMillis(*from) : 0;
  int64_t hi = to ? ToMillis(*to) : kMax;
  if (shiftEnd && to) {
    if (descending) {
      hi -= 1;
    } else if (hi < kMax) {
      hi += 1;
    }
  }
  auto lease = TRY(impl_->Conn());
  auto st = TRY(lease->Prepare(
      descending ? "SELECT time_ms, value FROM time_series WHERE serial = ? AND hash = ? AND channel = ? "
                   "AND time_ms BETWEEN ? AND ? ORDER BY time_ms DESC"
                 : "SELECT time_ms, value FROM time_series WHERE serial = ? AND hash = ? AND channel = ? "
                   "AND time_ms BETWEEN ? AND ? ORDER BY time_ms ASC"));
  st.Bind(1, int64_t{serial}).BindText(2, hash).Bind(3, int64_t{channel}).Bind(4, lo).Bind(5, hi);
  while (TRY(st.Step())) {
    // Values are stored widened from 32 bits, so narrowing gives back the original bits.
    if (!visitor(TimeValue{FromMillis(st.Int(0)), static_cast<float>(st.Double(1))})) return Ok();
  }
  return Ok();
}

Result<TimeValue> Db::GetLatestValue(uint32_t serial, std::string_view hash, uint8_t channel) {
  return ReadOneValue(*impl_,
                      "SELECT time_ms, value FROM time_series WHERE serial = ? AND hash = ? AND channel = ? "
                      "ORDER BY time_ms DESC LIMIT 1",
                      serial, hash, channel);
}

Result<TimeValue> Db::GetOldestValue(uint32_t serial, std::string_view hash, uint8_t channel) {
  return ReadOneValue(*impl_,
                      "SELECT time_ms, value FROM time_series WHERE serial = ? AND hash = ? AND channel = ? "
                      "ORDER BY time_ms ASC LIMIT 1",
                      serial, hash, channel);
}

Result<uint32_t> Db::GetNumberOfValues(uint32_t serial, std::string_view hash, uint8_t channel) {
  auto lease = TRY(impl_->Conn());
  auto st =
      TRY(lease->Prepare("SELECT COUNT(*) FROM time_series WHERE serial = ? AND hash = ? AND channel = ?"));
  st.Bind(1, int64_t{serial}).BindText(2, hash).Bind(3, int64_t{channel});
  if (!TRY(st.Step())) return 0u;
  return static_cast<uint32_t>(std::min<int64_t>(st.Int(0), std::numeric_limits<uint32_t>::max()));
}

Result<bool> Db::HasValues(uint32_t serial, std::string_view hash) {
  auto lease = TRY(impl_->Conn());
  auto st = TRY(lease->Prepare("SELECT 1 FROM time_series WHERE serial = ? AND hash = ? LIMIT 1"));
  st.Bind(1, int64_t{serial}).BindText(2, hash);
  return st.Step();
}

Status Db::DeleteAllValues(uint32_t serial, std::string_view hash) {
  return impl_->Write([&](Conn& c) -> Status {
    auto st = TRY(c.Prepare("DELETE FROM time_series WHERE serial = ? AND hash = ?"));
    st.Bind(1, int64_t{serial}).BindText(2, hash);
    return st.Exec();
  });
}

}  // namespace tarn::db
