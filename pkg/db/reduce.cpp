// Reduced reads of long time series: min/max per time bucket, for charts of long recordings.
#include <algorithm>
#include <limits>
#include <optional>
#include <vector>

#include "pkg/db/db.h"
#include "pkg/db/db_impl.h"

namespace tarn::db {

using detail::Conn;
using detail::Stmt;

namespace {

constexpr std::string_view kSelectWindowAscending =
    "SELECT time_ms, value FROM time_series WHERE serial = ? AND hash = ? AND channel = ? "
    "AND time_ms BETWEEN ? AND ? ORDER BY time_ms ASC";
constexpr std::string_view kSelectWindowLastTime =
    "SELECT time_ms FROM time_series WHERE serial = ? AND hash = ? AND channel = ? "
    "AND time_ms BETWEEN ? AND ? ORDER BY time_ms DESC LIMIT 1";

struct Row {
  int64_t ms;
  float value;
};

TimeValue ToTimeValue(const Row& r) { return TimeValue{FromMillis(r.ms), r.value}; }

// Folds rows, oldest first, into equal time buckets over [first, last] and appends each bucket's
// smallest and largest row to `out` once the bucket is complete. Holds one bucket at a time: rows come
// in time order, so a bucket never reopens.
class MinMaxBuckets {
 public:
  MinMaxBuckets(int64_t first, int64_t last, int64_t buckets, std::vector<TimeValue>& out)
      : first_(first),
        // 128-bit: the span of extreme times times the bucket count does not fit 64 bits.
        span_(static_cast<__int128>(std::max(last, first)) - first + 1),
        buckets_(buckets),
        out_(out) {}

  void Add(const Row& r) {
    int64_t b = Index(r.ms);
    if (b != current_) {
      Flush();
      current_ = b;
      min_ = max_ = r;
      return;
    }
    // Strict comparisons: among equal values the earliest row stands for the bucket.
    if (r.value < min_.value) min_ = r;
    if (r.value > max_.value) max_ = r;
  }

  void Flush() {
    if (current_ < 0) return;
    const Row& a = min_.ms <= max_.ms ? min_ : max_;
    const Row& b = min_.ms <= max_.ms ? max_ : min_;
    Append(a);
    Append(b);
    current_ = -1;
  }

  // Appends a row unless it is already the newest output (the window's first row may also be its
  // bucket's minimum or maximum).
  void Append(const Row& r) {
    if (appended_ && lastAppendedMs_ >= r.ms) return;
    out_.push_back(ToTimeValue(r));
    appended_ = true;
    lastAppendedMs_ = r.ms;
  }

 private:
  int64_t Index(int64_t ms) const {
    __int128 i = (static_cast<__int128>(ms) - first_) * buckets_ / span_;
    // Rows outside [first, last] cannot come from one snapshot; clamp rather than trust it.
    return static_cast<int64_t>(std::clamp<__int128>(i, 0, buckets_ - 1));
  }

  const int64_t first_;
  const __int128 span_;
  const int64_t buckets_;
  std::vector<TimeValue>& out_;
  int64_t current_ = -1;
  Row min_{}, max_{};
  bool appended_ = false;
  int64_t lastAppendedMs_ = 0;
};

}  // namespace

namespace detail {

Result<std::vector<TimeValue>> ReduceAscending(Stmt& stream, const LastTimeQuery& lastTime,
                                               int64_t maxPoints) {
  const int64_t budget = std::clamp(maxPoints, kMinReducedPoints, kMaxReducedPoints);
  std::vector<TimeValue> out;
  // The first `budget` rows wait here: a window that ends within them comes back whole.
  std::vector<Row> head;
  head.reserve(static_cast<size_t>(std::min<int64_t>(budget, 4096)));
  std::optional<MinMaxBuckets> buckets;
  Row last{};
  while (TRY(stream.Step())) {
    // Values are stored widened from 32 bits, so narrowing gives back the original bits.
    Row r{stream.Int(0), static_cast<float>(stream.Double(1))};
    last = r;
    if (buckets) {
      buckets->Add(r);
      continue;
    }
    if (static_cast<int64_t>(head.size()) < budget) {
      head.push_back(r);
      continue;
    }
    // More rows than the budget: the buckets need the window's last time. The query runs while the
    // stream is open, so on the same connection it reads the same snapshot as the stream (a read
    // transaction lasts while any statement of the connection is active) and sees the same last row.
    int64_t lastMs = r.ms;
    if (auto t = TRY(lastTime())) lastMs = std::max(lastMs, *t);
    out.reserve(static_cast<size_t>(budget) + 2);
    buckets.emplace(head.front().ms, lastMs, budget / 2, out);
    buckets->Append(head.front());
    for (const Row& h : head) buckets->Add(h);
    head = {};
    buckets->Add(r);
  }
  if (!buckets) {
    out.reserve(head.size());
    for (const Row& h : head) out.push_back(ToTimeValue(h));
    return out;
  }
  buckets->Flush();
  buckets->Append(last);
  return out;
}

}  // namespace detail

Result<std::vector<TimeValue>> Db::GetValuesReduced(uint32_t serial, std::string_view hash, uint8_t channel,
                                                    std::optional<TimePoint> from,
                                                    std::optional<TimePoint> to, int64_t maxPoints) {
  if (maxPoints < 1) return Fail(Error(kMaxPointsNotPositive));
  const int64_t lo = from ? ToMillis(*from) : 0;
  const int64_t hi = to ? ToMillis(*to) : std::numeric_limits<int64_t>::max();

  if (lo > hi) return std::vector<TimeValue>{};
  auto lease = TRY(impl_->Conn());
  auto st = TRY(lease->Prepare(kSelectWindowAscending));
  st.Bind(1, int64_t{serial}).BindText(2, hash).Bind(3, int64_t{channel}).Bind(4, lo).Bind(5, hi);
  return detail::ReduceAscending(
      st,
      [&]() -> Result<std::optional<int64_t>> {
        auto lastSt = TRY(lease->Prepare(kSelectWindowLastTime));
        lastSt.Bind(1, int64_t{serial}).BindText(2, hash).Bind(3, int64_t{channel}).Bind(4, lo).Bind(5, hi);
        if (!TRY(lastSt.Step())) return std::optional<int64_t>{};
        return std::optional<int64_t>(lastSt.Int(0));
      },
      maxPoints);
}

}  // namespace tarn::db
