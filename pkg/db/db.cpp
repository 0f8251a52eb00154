#include "pkg/db/db.h"

#include <nlohmann/json.hpp>

#include <thread>

#include "common/log.h"
#include "pkg/db/db_impl.h"

namespace tarn::db {

int64_t ToMillis(TimePoint t) {
  return std::chrono::floor<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

TimePoint FromMillis(int64_t ms) { return TimePoint(std::chrono::milliseconds(ms)); }

void to_json(nlohmann::json& j, const DeviceIdentity& d) { j = {{"serial", d.serial}, {"hash", d.hash}}; }

void to_json(nlohmann::json& j, const RecordingDeviceStats& s) {
  j = {{"serial", s.serial}, {"hash", s.hash}, {"number_of_samples", s.number_of_samples}};
}

namespace detail {
namespace {

constexpr const char* kCreateRecording = R"(CREATE TABLE IF NOT EXISTS recording (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  name TEXT NOT NULL,
  start_time_ms INTEGER NOT NULL,
  end_time_ms INTEGER,
  properties JSON NOT NULL DEFAULT '{}'
))";

constexpr const char* kCreateDevice = R"(CREATE TABLE device (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  serial INTEGER NOT NULL,
  hash TEXT NOT NULL,
  properties JSON NOT NULL DEFAULT '{}',
  settings JSON NOT NULL DEFAULT '{}',
  is_deactivated INTEGER NOT NULL DEFAULT 0,
  deactivated_at_ms INTEGER,
  UNIQUE(serial, hash)
))";

constexpr const char* kCreateTimeSeries = R"(CREATE TABLE time_series (
  serial INTEGER NOT NULL,
  hash TEXT NOT NULL,
  channel INTEGER NOT NULL,
  time_ms INTEGER NOT NULL,
  value REAL NOT NULL,
  recording_id INTEGER,
  PRIMARY KEY (serial, hash, channel, time_ms),
  FOREIGN KEY(serial, hash) REFERENCES device(serial, hash) ON DELETE CASCADE,
  FOREIGN KEY(recording_id) REFERENCES recording(id) ON DELETE CASCADE
))";

constexpr const char* kCreateIndexes[] = {
    "CREATE INDEX IF NOT EXISTS idx_recording_start_time_ms ON recording(start_time_ms)",
    "CREATE INDEX IF NOT EXISTS idx_device_serial ON device(serial)",
    "CREATE INDEX IF NOT EXISTS idx_time_series_serial_channel_time ON time_series(serial, channel, time_ms)",
    ("CREATE INDEX IF NOT EXISTS idx_time_series_recording "
     "ON time_series(recording_id, serial, channel, time_ms)"),
};

Status CreateDeviceTable(Conn& c) { return c.Exec(kCreateDevice); }
Status CreateTimeSeriesTable(Conn& c) { return c.Exec(kCreateTimeSeries); }

Status EnsureDeviceTable(Conn& c) {
  if (!TRY(TableExists(c, "device"))) return CreateDeviceTable(c);
  bool hasId = TRY(ColumnExists(c, "device", "id"));
  bool hasHash = TRY(ColumnExists(c, "device", "hash"));
  bool hasDeactivated = TRY(ColumnExists(c, "device", "is_deactivated"));
  bool hasDeactivatedAt = TRY(ColumnExists(c, "device", "deactivated_at_ms"));
  if (hasId && hasHash) {
    if (!hasDeactivated)
      TRY(c.Exec("ALTER TABLE device ADD COLUMN is_deactivated INTEGER NOT NULL DEFAULT 0"));
    if (!hasDeactivatedAt) TRY(c.Exec("ALTER TABLE device ADD COLUMN deactivated_at_ms INTEGER"));
    return c.Exec("UPDATE device SET hash = '' WHERE hash IS NULL");
  }
  // A table of the generation keyed by serial alone cannot hold the current identities.
  TRY(c.Exec("DROP TABLE device"));
  return CreateDeviceTable(c);
}

Status EnsureTimeSeriesTable(Conn& c) {
  if (!TRY(TableExists(c, "time_series"))) return CreateTimeSeriesTable(c);
  bool hasHash = TRY(ColumnExists(c, "time_series", "hash"));
  bool hasRecording = TRY(ColumnExists(c, "time_series", "recording_id"));
  if (hasHash && hasRecording) return c.Exec("UPDATE time_series SET hash = '' WHERE hash IS NULL");
  TRY(c.Exec("DROP TABLE time_series"));
  return CreateTimeSeriesTable(c);
}

Result<int64_t> PragmaInt(Conn& c, std::string_view sql) {
  auto st = TRY(c.Prepare(sql));
  if (!TRY(st.Step())) return 0;
  return st.Int(0);
}

}  // namespace

Result<bool> TableExists(Conn& c, std::string_view table) {
  auto st = TRY(c.Prepare("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ? LIMIT 1"));
  st.BindText(1, table);
  return st.Step();
}

Result<bool> ColumnExists(Conn& c, std::string_view table, std::string_view column) {
  // The table-valued form of table_info takes the table name as a bound parameter.
  auto st = TRY(c.Prepare("SELECT name FROM pragma_table_info(?)"));
  st.BindText(1, table);
  while (TRY(st.Step())) {
    if (st.Bytes(0) == column) return true;
  }
  return false;
}

Status EnsureSchema(Conn& c) {
  TRY(c.Exec("PRAGMA foreign_keys = ON"));
  TRY(c.Exec(kCreateRecording));
  TRY(EnsureDeviceTable(c));
  TRY(EnsureTimeSeriesTable(c));
  for (const char* sql : kCreateIndexes) TRY(c.Exec(sql));
  return Ok();
}

Status StopActiveRecordings(Conn& c) {
  auto st = TRY(c.Prepare("UPDATE recording SET end_time_ms = ? WHERE end_time_ms IS NULL"));
  st.Bind(1, ToMillis(std::chrono::system_clock::now()));
  return st.Exec();
}

Status VacuumIfNeeded(Conn& c) {
  int64_t freelist = TRY(PragmaInt(c, "PRAGMA freelist_count"));
  int64_t pages = TRY(PragmaInt(c, "PRAGMA page_count"));
  if (!NeedsVacuum(freelist, pages)) return Ok();
  log::App().Info("compacting database: {} of {} pages free", freelist, pages);
  return c.Exec("VACUUM");
}

}  // namespace detail

// --- Db ------------------------------------------------------------------------------------------------

Db::Db() : impl_(std::make_unique<Impl>()) {}
Db::~Db() = default;

Option FromFile(std::string path, bool vacuum, Journal journal) {
  return [path = std::move(path), vacuum, journal](Db& db) -> Status {
    auto conn = TRY(detail::Conn::Open(path, journal));
    // The journal mode is a property of the file; setting it on one connection is enough.
    const char* mode =
        journal == Journal::kWal ? "PRAGMA journal_mode = WAL" : "PRAGMA journal_mode = DELETE";
    TRY(conn->Exec(mode));
    TRY(detail::EnsureSchema(*conn));
    if (vacuum) TRY(conn->Exec("VACUUM"));
    db.impl_->pool = std::make_shared<detail::Pool>(path, journal, std::move(conn));
    return Ok();
  };
}

Result<std::shared_ptr<Db>> NewDb(std::vector<Option> options) {
  std::shared_ptr<Db> db(new Db());
  for (auto& opt : options) {
    if (!opt) continue;
    TRY(opt(*db));
  }
  if (!db->impl_->pool) return Fail(Error(kNoSource));
  auto lease = db->impl_->pool->Acquire();
  if (!lease) return Fail(lease.error());
  if (auto s = detail::EnsureSchema(**lease); !s) return Fail(s.error());
  return db;
}

Status Db::Close() {
  if (!impl_->pool) return Ok();
  return impl_->pool->Close([](detail::Conn& c) -> Status {
    TRY(detail::StopActiveRecordings(c));
    if (auto s = detail::VacuumIfNeeded(c); !s) {
      log::App().Warn("could not compact database: {}", s.error());
    }
    return Ok();
  });
}

void Db::AddDeviceObserver(std::shared_ptr<DeviceObserver> observer) {
  if (!observer) return;
  std::unique_lock lock(impl_->hooks->mu);
  impl_->hooks->observers.push_back(std::move(observer));
}

void Db::RemoveDeviceObserver(const std::shared_ptr<DeviceObserver>& observer) {
  std::unique_lock lock(impl_->hooks->mu);
  std::erase(impl_->hooks->observers, observer);
}

void Db::Impl::NotifyDevicesChanged() {
  {
    std::shared_lock lock(hooks->mu);
    if (hooks->observers.empty()) return;  // no thread for nobody
  }
  std::thread([h = hooks] {
    std::shared_lock lock(h->mu);
    for (auto& o : h->observers) o->OnUpdateDevices();
  }).detach();
}

}  // namespace tarn::db
