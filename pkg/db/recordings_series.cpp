// Values read by the recording they are stored under: one channel (whole or thinned for a chart), or
// several channels merged into one time order for the CSV export.
#include <algorithm>
#include <limits>
#include <memory>
#include <queue>
#include <vector>

#include "pkg/db/db.h"
#include "pkg/db/db_impl.h"

namespace tarn::db {

using detail::Conn;
using detail::Stmt;

namespace {

constexpr std::string_view kSelectRecordingWindowLastTime =
    "SELECT time_ms FROM time_series INDEXED BY idx_time_series_recording "
    "WHERE recording_id = ? AND serial = ? AND channel = ? AND hash = ? AND time_ms BETWEEN ? AND ? "
    "ORDER BY time_ms DESC LIMIT 1";

using detail::kSelectRecordingWindow;

struct Window {
  int64_t lo = 0;
  int64_t hi = std::numeric_limits<int64_t>::max();
};

Window WindowOf(std::optional<TimePoint> from, std::optional<TimePoint> to) {
  Window w;
  if (from) w.lo = ToMillis(*from);
  if (to) w.hi = ToMillis(*to);
  return w;
}

void BindSeries(Stmt& st, int64_t id, uint32_t serial, std::string_view hash, uint8_t channel, Window w) {
  st.Bind(1, id)
      .Bind(2, int64_t{serial})
      .Bind(3, int64_t{channel})
      .BindText(4, hash)
      .Bind(5, w.lo)
      .Bind(6, w.hi);
}

// A statement of its own, outside the connection's cache: the merged read runs the same SQL text once
// per series at the same time, which one cached statement cannot do.
class Cursor {
 public:
  static Result<Cursor> Open(Conn& c, std::string_view sql) {
    sqlite3_stmt* raw = nullptr;
    const int rc = sqlite3_prepare_v3(c.Raw(), sql.data(), static_cast<int>(sql.size()), 0, &raw, nullptr);
    if (rc != SQLITE_OK) {
      sqlite3_finalize(raw);
      return Fail(detail::EngineError(c.Raw(), rc));
    }
    return Cursor(raw, c.Raw());
  }
  Stmt& operator*() { return st_; }
  Stmt* operator->() { return &st_; }

 private:
  struct Finalize {
    void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
  };
  Cursor(sqlite3_stmt* raw, sqlite3* db) : raw_(raw), st_(raw, db) {}
  // Declared in this order so that the statement is reset before it is finalized.
  std::unique_ptr<sqlite3_stmt, Finalize> raw_;
  Stmt st_;
};

// The head of one series in the merge: ordered by time, then by the series' place in the list.
struct Head {
  int64_t ms;
  size_t series;
  float value;
  bool operator>(const Head& o) const { return ms != o.ms ? ms > o.ms : series > o.series; }
};

}  // namespace

Status Db::GetRecordingValues(int64_t id, uint32_t serial, std::string_view hash, uint8_t channel,
                              std::optional<TimePoint> from, std::optional<TimePoint> to,
                              const Visitor& visitor) {
  if (!visitor || id <= 0) return Ok();
  const Window w = WindowOf(from, to);
  if (w.lo > w.hi) return Ok();
  auto lease = TRY(impl_->Conn());
  auto st = TRY(lease->Prepare(kSelectRecordingWindow));
  BindSeries(st, id, serial, hash, channel, w);
  while (TRY(st.Step())) {
    // Values are stored widened from 32 bits, so narrowing gives back the original bits.
    if (!visitor(TimeValue{FromMillis(st.Int(0)), static_cast<float>(st.Double(1))})) return Ok();
  }
  return Ok();
}

Result<std::vector<TimeValue>> Db::GetRecordingValuesReduced(int64_t id, uint32_t serial,
                                                             std::string_view hash, uint8_t channel,
                                                             std::optional<TimePoint> from,
                                                             std::optional<TimePoint> to, int64_t maxPoints) {
  if (maxPoints < 1) return Fail(Error(kMaxPointsNotPositive));
  const Window w = WindowOf(from, to);
  if (id <= 0 || w.lo > w.hi) return std::vector<TimeValue>{};
  auto lease = TRY(impl_->Conn());
  auto st = TRY(lease->Prepare(kSelectRecordingWindow));
  BindSeries(st, id, serial, hash, channel, w);
  return detail::ReduceAscending(
      st,
      [&]() -> Result<std::optional<int64_t>> {
        auto last = TRY(lease->Prepare(kSelectRecordingWindowLastTime));
        BindSeries(last, id, serial, hash, channel, w);
        if (!TRY(last.Step())) return std::optional<int64_t>{};
        return std::optional<int64_t>(last.Int(0));
      },
      maxPoints);
}

Status Db::GetRecordingSeries(int64_t id, std::span<const SeriesKey> series, const SeriesStart& start,
                              const SeriesVisitor& visitor) {
  std::vector<std::optional<TimePoint>> firstTimes(series.size());
  if (id <= 0 || series.empty()) return start ? start(firstTimes) : Ok();

  auto lease = TRY(impl_->Conn());
  Conn& c = *lease;
  // One read transaction: every cursor sees the same snapshot, also while a recording keeps storing.
  TRY(c.Exec("BEGIN"));
  Status result = [&]() -> Status {
    std::vector<Cursor> cursors;
    cursors.reserve(series.size());
    std::priority_queue<Head, std::vector<Head>, std::greater<>> heads;
    for (size_t i = 0; i < series.size(); i++) {
      cursors.push_back(TRY(Cursor::Open(c, kSelectRecordingWindow)));
      Stmt& st = *cursors.back();
      BindSeries(st, id, series[i].serial, series[i].hash, series[i].channel, Window{});
      if (TRY(st.Step())) {
        heads.push({st.Int(0), i, static_cast<float>(st.Double(1))});
        firstTimes[i] = FromMillis(st.Int(0));
      }
    }
    if (start) TRY(start(firstTimes));
    while (!heads.empty()) {
      const Head h = heads.top();
      heads.pop();
      if (visitor && !visitor(h.series, TimeValue{FromMillis(h.ms), h.value})) return Ok();
      Stmt& st = *cursors[h.series];
      if (TRY(st.Step())) heads.push({st.Int(0), h.series, static_cast<float>(st.Double(1))});
    }
    return Ok();
  }();
  // The cursors are gone; ending the read-only transaction releases the snapshot.
  c.RollbackIfOpen();
  return result;
}

}  // namespace tarn::db
