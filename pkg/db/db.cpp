/*
 * Turns times into stored milliseconds and back, builds a Db from its options, and shuts it down.
 * NewDb runs each option in order; FromFile's option fills the Impl through detail::OpenFile, and
 * NewDb then brings the schema up to date unless the file was opened read-only. Close hands the
 * pool one last callback that ends open recordings and may compact the file. Observers sit in a
 * shared Hooks object guarded by a shared mutex, and each change is announced on a detached
 * thread.
 */
#include "pkg/db/db.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <thread>

#include "common/log.h"
#include "pkg/db/db_impl.h"
#include "pkg/db/schema.h"

namespace tarn::db {

int64_t ToMillis(TimePoint t) {
  // std::chrono::floor rounds toward negative infinity, where duration_cast would round toward
  // zero and turn -0.5 ms into 0.
  return std::chrono::floor<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

int64_t NowMillis() { return ToMillis(std::chrono::system_clock::now()); }

TimePoint FromMillis(int64_t ms) {
  // A stored or requested millisecond count beyond what a time point holds (about the years 1678 to
  // 2261) is taken as the nearest one it can hold, never multiplied past its range.
  constexpr int64_t kLimit =
      std::chrono::duration_cast<std::chrono::milliseconds>(TimePoint::duration::max()).count();
  return TimePoint(std::chrono::milliseconds(std::clamp(ms, -kLimit, kLimit)));
}

void to_json(nlohmann::json& j, const DeviceIdentity& d) { j = {{"serial", d.serial}, {"hash", d.hash}}; }

void to_json(nlohmann::json& j, const RecordingDeviceStats& s) {
  j = {{"serial", s.serial}, {"hash", s.hash}, {"number_of_samples", s.number_of_samples}};
}

namespace detail {
namespace {

Result<int64_t> PragmaInt(Conn& c, std::string_view sql) {
  auto st = TRY(c.Prepare(sql));
  if (!TRY(st.Step())) return 0;
  return st.Int(0);
}

// Close runs this after EndAtLastValue, which has already given those recordings an end; they no
// longer match IS NULL and keep their last-value end.
Status StopActiveRecordings(Conn& c) {
  auto st = TRY(c.Prepare("UPDATE recording SET end_time_ms = ? WHERE end_time_ms IS NULL"));
  st.Bind(1, NowMillis());
  return st.Exec();
}

}  // namespace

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
    return detail::OpenFile(*db.impl_, path, vacuum, journal);
  };
}

// Null options are skipped, and the first failing option ends NewDb with its error. When no option
// set a pool, NewDb fails with kNoSource.
Result<std::shared_ptr<Db>> NewDb(std::vector<Option> options) {
  std::shared_ptr<Db> db(new Db());
  for (auto& opt : options) {
    if (!opt) continue;
    TRY(opt(*db));
  }
  if (!db->impl_->pool) return Fail(Error(kNoSource));
  // A read-only file was checked at opening: it is current, or lacks only the notes table.
  if (db->impl_->mode.readOnly) return db;
  // The Db is handed out only after EnsureSchema succeeds on a pooled connection.
  auto lease = db->impl_->pool->Acquire();
  if (!lease) return Fail(lease.error());
  if (auto s = detail::EnsureSchema(**lease); !s) return Fail(s.error());
  return db;
}

const OpenReport& Db::Opened() const { return impl_->report; }
bool Db::ReadOnly() const { return impl_->mode.readOnly; }

// A Db without a pool returns Ok, so a second Close does nothing. Inside the callback, only a
// failure to end the still-open recordings is returned. Failures of the last-value ends and of
// compaction are logged and do not stop the close.
Status Db::Close() {
  if (!impl_->pool) return Ok();
  return impl_->pool->Close([this](detail::Conn& c) -> Status {
    if (impl_->mode.readOnly) return Ok();
    std::vector<int64_t> unended;
    {
      std::lock_guard lock(impl_->recordingsMu);
      unended.assign(impl_->unendedRecordings.begin(), impl_->unendedRecordings.end());
    }
    if (auto r = detail::EndAtLastValue(c, unended); !r) {
      log::App().Warn("could not end recordings whose stop failed: {}", r.error());
    }
    TRY(detail::StopActiveRecordings(c));
    if (auto s = detail::VacuumIfNeeded(c); !s) {
      log::App().Warn("could not compact database: {}", s.error());
    }
    return Ok();
  });
}

// A null observer is ignored. Adding the same observer twice makes it hear each change twice, and
// the std::erase in RemoveDeviceObserver drops every copy at once.
void Db::AddDeviceObserver(std::shared_ptr<DeviceObserver> observer) {
  if (!observer) return;
  std::unique_lock lock(impl_->hooks->mu);
  impl_->hooks->observers.push_back(std::move(observer));
}

void Db::RemoveDeviceObserver(const std::shared_ptr<DeviceObserver>& observer) {
  std::unique_lock lock(impl_->hooks->mu);
  std::erase(impl_->hooks->observers, observer);
}

// The empty check spares a thread. The thread holds its own shared_ptr to the hooks, so it may
// outlive the Db. It keeps the shared lock while observers run, so Add and Remove wait until the
// callbacks finish.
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
