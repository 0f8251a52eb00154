// Reduced reads: whole small windows, min/max per time bucket, first and last kept, point budgets.
#include <gtest/gtest.h>

#include <bit>
#include <limits>
#include <random>
#include <set>

#include "pkg/db/db.h"
#include "pkg/db/test_util.h"

namespace tarn::db {
namespace {

using testing::Ms;
using testing::MustOpen;
using testing::TempDir;

constexpr const char* kHash = "AAAAAAA";
constexpr int64_t kNoBound = std::numeric_limits<int64_t>::min();

// Compares values by their bits, so -0.0f differs from 0.0f and any change in the stored float is
// caught, not only a change in value.
struct Point {
  int64_t ms;
  float value;
  bool operator==(const Point& o) const {
    return ms == o.ms && std::bit_cast<uint32_t>(value) == std::bit_cast<uint32_t>(o.value);
  }
};

std::ostream& operator<<(std::ostream& os, const Point& p) {
  return os << "(" << p.ms << ", " << p.value << ")";
}

// kNoBound is the sentinel for an absent bound; Bound turns it into nullopt, so the reader uses 0
// or the largest time in its place.
std::optional<TimePoint> Bound(int64_t ms) {
  if (ms == kNoBound) return std::nullopt;
  return Ms(ms);
}

// The expected reduction, computed the plain way: every bucket's rows first, then its extremes.
std::vector<Point> Expected(const std::vector<Point>& window, int64_t budget) {
  // A window within the budget is expected back unchanged, with no buckets.
  if (static_cast<int64_t>(window.size()) <= budget) return window;
  // Each bucket yields two rows, so an odd budget loses one: 201 gives 100 buckets.
  int64_t nb = budget / 2;
  __int128 first = window.front().ms;
  // The +1 keeps the last row inside the last bucket. With first 0, last 999 and 5 buckets, span
  // is 1000, and 999 * 5 / 1000 = 4.
  __int128 span = __int128(window.back().ms) - first + 1;
  std::vector<std::vector<size_t>> rows(nb);
  for (size_t i = 0; i < window.size(); ++i)
    rows[static_cast<size_t>((window[i].ms - first) * nb / span)].push_back(i);
  // A sorted set returns rows in time order and drops the first or last row when it is also a
  // bucket extreme.
  std::set<size_t> keep{0, window.size() - 1};
  for (const auto& bucket : rows) {
    if (bucket.empty()) continue;
    size_t lo = bucket[0], hi = bucket[0];
    for (size_t i : bucket) {
      // Strict comparisons keep the earliest of tied values, as the reducer does.
      if (window[i].value < window[lo].value) lo = i;
      if (window[i].value > window[hi].value) hi = i;
    }
    keep.insert(lo);
    keep.insert(hi);
  }
  std::vector<Point> out;
  for (size_t i : keep) out.push_back(window[i]);
  return out;
}

class Reduce : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = MustOpen(dir_.File("reduce.db"));
    ASSERT_TRUE(db_);
  }
  void TearDown() override {
    if (db_) {
      EXPECT_TRUE(db_->Close());
    }
  }
  // Every row goes to serial 1; channel 1 and kHash by default match what Full and Reduced read.
  void Store(const std::vector<Point>& points, uint8_t channel = 1, const std::string& hash = kHash) {
    std::vector<std::optional<TimeValue>> values;
    values.reserve(points.size());
    for (const auto& p : points) values.push_back(TimeValue{Ms(p.ms), p.value});
    ASSERT_TRUE(db_->InsertValues(1, hash, channel, values));
  }
  // Full is the unreduced read of the same window, the reference for every comparison.
  std::vector<Point> Full(int64_t from, int64_t to) {
    std::vector<Point> out;
    auto s = db_->GetValues(1, kHash, 1, Bound(from), Bound(to), false, false, [&](const TimeValue& tv) {
      out.push_back({ToMillis(tv.time), tv.value});
      return true;
    });
    EXPECT_TRUE(s) << s.error().Message();
    return out;
  }
  std::vector<Point> Reduced(int64_t from, int64_t to, int64_t maxPoints) {
    auto r = db_->GetValuesReduced(1, kHash, 1, Bound(from), Bound(to), maxPoints);
    // On failure the error is recorded and an empty vector is returned, so the later checks still
    // run and report.
    EXPECT_TRUE(r) << r.error().Message();
    std::vector<Point> out;
    if (r) {
      for (const auto& tv : *r) out.push_back({ToMillis(tv.time), tv.value});
    }
    return out;
  }

  TempDir dir_;
  std::shared_ptr<Db> db_;
};

// Irregular gaps, integer values so that ties occur, and one value before the epoch.
std::vector<Point> RandomSeries(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int64_t> gap(1, 5000);
  std::uniform_int_distribution<int> value(-20, 20);
  // The row at -7000 lies before the epoch, so a window without a lower bound (which starts at 0)
  // leaves it out. The values are multiples of 0.25 between -5 and 5: exact floats with many ties.
  std::vector<Point> out{{-7000, 3.5f}};
  int64_t t = 1'700'000'000'000;
  for (size_t i = 0; i < n; ++i) {
    t += gap(rng);
    out.push_back({t, static_cast<float>(value(rng)) * 0.25f});
  }
  return out;
}

TEST_F(Reduce, WindowsWithinTheBudgetComeBackWhole) {
  // Reduced, the first four rows would lose the one at 1 ms (neither first, smallest nor largest).
  Store({{-1000, -1.0f}, {0, 0.5f}, {1, 0.1f}, {2, 3.0e38f}, {3, -0.0f}, {100, 7.25f}, {101, 1e-7f}});
  struct Case {
    const char* name;
    int64_t from, to, maxPoints;
    size_t want;
  } cases[] = {
      {"bounds absent: from the epoch on", kNoBound, kNoBound, 1000, 6},
      {"exactly the budget", kNoBound, kNoBound, 6, 6},
      {"from only", 2, kNoBound, 4, 4},
      {"to only", kNoBound, 2, 3, 3},
      {"both bounds inclusive", 1, 100, 4, 4},
      {"before the epoch when asked", -5000, 0, 2, 2},
      {"a single row", 3, 3, 2, 1},
      {"huge budget", kNoBound, kNoBound, std::numeric_limits<int64_t>::max(), 6},
  };
  // Comparing with Full shows that no row was dropped or altered. The row at -1000 explains why an
  // unbounded window has 6 rows, not 7.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = Reduced(c.from, c.to, c.maxPoints);
    EXPECT_EQ(got.size(), c.want);
    EXPECT_EQ(got, Full(c.from, c.to));
  }
}

TEST_F(Reduce, KeepsEachBucketsExtremesAndTheWindowsEnds) {
  auto series = RandomSeries(5000, 7);
  // Neighbours with wilder values on another channel and another hash must stay out.
  Store(series);
  // The same times with ±1e6 on channel 2 and on another hash would become bucket extremes if the
  // query let them through.
  Store({{series[10].ms, 1e6f}, {series[20].ms, -1e6f}}, 2);
  Store({{series[30].ms, 1e6f}, {series[40].ms, -1e6f}}, 1, "BBBBBBB");
  const int64_t mid = series[2500].ms;
  struct Case {
    const char* name;
    int64_t from, to, maxPoints;
  } cases[] = {
      {"whole channel", kNoBound, kNoBound, 200},
      {"whole channel, odd budget", kNoBound, kNoBound, 201},
      {"smallest budget", kNoBound, kNoBound, 2},
      {"budget of 1 counts as 2", kNoBound, kNoBound, 1},
      {"window from the middle", mid, kNoBound, 100},
      {"window to the middle", kNoBound, mid, 100},
      {"window between rows", mid - 1, series[4000].ms + 1, 64},
      {"including the value before the epoch", -10'000, kNoBound, 1000},
      {"one more than the budget", series[1].ms, series[101].ms, 100},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto window = Full(c.from, c.to);
    ASSERT_GT(window.size(), 2u);
    // Mirrors the lower clamp of the budget, taken here as 2.
    int64_t budget = std::max<int64_t>(c.maxPoints, 2);
    auto got = Reduced(c.from, c.to, c.maxPoints);
    EXPECT_EQ(got, Expected(window, budget));
    ASSERT_FALSE(got.empty());
    // Each of budget / 2 buckets gives at most two rows, plus the window's first and last. For
    // 201: 100 * 2 + 2 = 202.
    EXPECT_LE(static_cast<int64_t>(got.size()), budget + 2);
    // A window of up to budget + 2 rows may legitimately come back almost whole. The case with 101
    // rows and budget 100 still takes the bucket path, with 50 buckets.
    if (static_cast<int64_t>(window.size()) > budget + 2) {
      EXPECT_LT(got.size(), window.size());
    }
    EXPECT_EQ(got.front(), window.front());
    EXPECT_EQ(got.back(), window.back());
    // Strictly increasing times show that Append never writes a row twice, even when the first row
    // is also its bucket's extreme.
    for (size_t i = 1; i < got.size(); ++i) EXPECT_LT(got[i - 1].ms, got[i].ms) << i;
  }
}

TEST_F(Reduce, SpikeAndDipInTheMiddleSurvive) {
  std::vector<Point> series;
  for (int64_t i = 0; i < 5'000; ++i) series.push_back({1'000'000 + i * 1000, 21.5f});
  // With 50 buckets over 4,999,001 ms, the spike (2,499,000 ms from the start) falls in bucket 24
  // and the dip in bucket 25. Each is its bucket's only extreme; in flat buckets the first row
  // stands for both.
  series[2'499].value = 80.0f;
  series[2'501].value = -40.0f;
  Store(series);
  auto got = Reduced(kNoBound, kNoBound, 100);
  EXPECT_LE(got.size(), 102u);
  EXPECT_NE(std::find(got.begin(), got.end(), series[2'499]), got.end());
  EXPECT_NE(std::find(got.begin(), got.end(), series[2'501]), got.end());
  EXPECT_EQ(got.front(), series.front());
  EXPECT_EQ(got.back(), series.back());
}

TEST_F(Reduce, FirstAndLastStayWhenTheyAreNoExtreme) {
  // 5 buckets of 200 rows with the pattern 0, 5, -5, 1: each bucket gives its first 5 and its first
  // -5; the window's first (0) and last (1) come on top: maxPoints + 2 points.
  std::vector<Point> series;
  const float pattern[] = {0.0f, 5.0f, -5.0f, 1.0f};
  for (int64_t i = 0; i < 1000; ++i) series.push_back({i, pattern[i % 4]});
  Store(series);
  std::vector<Point> want{series[0]};
  for (int64_t b = 0; b < 5; ++b) {
    want.push_back(series[b * 200 + 1]);
    want.push_back(series[b * 200 + 2]);
  }
  want.push_back(series[999]);
  EXPECT_EQ(Reduced(kNoBound, kNoBound, 10), want);
}

TEST_F(Reduce, EmptyAndInvertedWindows) {
  // An empty database gives an empty result, not an error.
  auto none = Reduced(kNoBound, kNoBound, 100);
  EXPECT_TRUE(none.empty());
  Store({{100, 1.0f}, {200, 2.0f}, {300, 3.0f}});
  struct Case {
    const char* name;
    int64_t from, to;
  } cases[] = {
      {"between rows", 101, 199},
      {"after the last row", 301, kNoBound},
      {"before the first row", kNoBound, 99},
      {"to before from", 300, 100},
      {"to just before from", 200, 199},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = db_->GetValuesReduced(1, kHash, 1, Bound(c.from), Bound(c.to), 2);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_TRUE(r->empty());
  }
  // Channel 9 was never stored, so the window is empty.
  auto other = db_->GetValuesReduced(1, kHash, 9, std::nullopt, std::nullopt, 2);
  ASSERT_TRUE(other);
  EXPECT_TRUE(other->empty());
}

TEST_F(Reduce, PointBudget) {
  Store({{1000, 1.0f}, {2000, 2.0f}});
  // Budgets below 1 are rejected before any clamping, down to the smallest int64.
  for (int64_t bad : {int64_t{0}, int64_t{-1}, std::numeric_limits<int64_t>::min()}) {
    SCOPED_TRACE(bad);
    auto r = db_->GetValuesReduced(1, kHash, 1, std::nullopt, std::nullopt, bad);
    ASSERT_FALSE(r);
    EXPECT_TRUE(Is(r.error(), kMaxPointsNotPositive));
    EXPECT_EQ(r.error().Message(), "max points must be positive");
  }

  // A budget above the cap counts as the cap: the window holds more rows than a reduction to the cap
  // can give back, so it is reduced.
  std::vector<Point> series;
  // Three rows above the cap make the window larger than cap + 2, so it must be reduced.
  const int64_t n = kMaxReducedPoints + 3;
  for (int64_t i = 0; i < n; ++i)
    series.push_back({1000 + i, static_cast<float>(i % 7)});  // replaces the two rows above
  Store(series);
  auto capped = Reduced(kNoBound, kNoBound, std::numeric_limits<int64_t>::max());
  EXPECT_LE(static_cast<int64_t>(capped.size()), kMaxReducedPoints + 2);
  EXPECT_EQ(capped.front(), series.front());
  EXPECT_EQ(capped.back(), series.back());
  // Both budgets clamp to the same cap, so the two reductions must match exactly.
  EXPECT_EQ(capped, Reduced(kNoBound, kNoBound, kMaxReducedPoints));
}

TEST_F(Reduce, ClosedDatabaseFails) {
  ASSERT_TRUE(db_->Close());
  // The call fails with kClosed once the database is closed, although it still holds rows.
  auto r = db_->GetValuesReduced(1, kHash, 1, std::nullopt, std::nullopt, 100);
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), kClosed));
}

}  // namespace
}  // namespace tarn::db
