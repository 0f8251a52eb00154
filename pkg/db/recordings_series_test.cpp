// Values read by the recording they are stored under: one channel, reduced, and several merged.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "pkg/db/db.h"
#include "pkg/db/db_impl.h"
#include "pkg/db/test_util.h"

namespace tarn::db {
namespace {

using testing::Ms;
using testing::MustOpen;
using testing::RawDb;
using testing::TempDir;

using Pairs = std::vector<std::pair<int64_t, float>>;

class RecordingSeries : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_.File("s.db");
    db_ = MustOpen(path_);
    ASSERT_TRUE(db_);
    a_ = db_->CreateRecording("a", "{}")->id;
    b_ = db_->CreateRecording("b", "{}")->id;
  }
  void TearDown() override {
    if (db_) {
      EXPECT_TRUE(db_->Close());
    }
  }
  void Put(int64_t rec, uint32_t serial, uint8_t channel, int64_t ms, float v,
           const std::string& hash = "H") {
    ASSERT_TRUE(db_->InsertValuesForRecording(rec, serial, hash, channel, TimeValue{Ms(ms), v}));
  }
  void PutOutside(uint32_t serial, uint8_t channel, int64_t ms, float v) {
    const std::optional<TimeValue> one[] = {TimeValue{Ms(ms), v}};
    ASSERT_TRUE(db_->InsertValues(serial, "H", channel, one));
  }
  Pairs Read(int64_t rec, uint32_t serial, uint8_t channel, std::optional<int64_t> from = std::nullopt,
             std::optional<int64_t> to = std::nullopt, const std::string& hash = "H", size_t stopAfter = 0) {
    Pairs out;
    auto st =
        db_->GetRecordingValues(rec, serial, hash, channel, from ? std::optional(Ms(*from)) : std::nullopt,
                                to ? std::optional(Ms(*to)) : std::nullopt, [&](const TimeValue& v) {
                                  out.emplace_back(ToMillis(v.time), v.value);
                                  return stopAfter == 0 || out.size() < stopAfter;
                                });
    EXPECT_TRUE(st) << st.error().Message();
    return out;
  }

  TempDir dir_;
  std::string path_;
  std::shared_ptr<Db> db_;
  int64_t a_ = 0, b_ = 0;
};

TEST_F(RecordingSeries, OneChannelReadsOnlyItsRecordingsValues) {
  // Recording a's values, one of them stamped long before and one long after the others (a wall
  // clock stepped while recording); b's values and a value outside any recording in between; a's
  // values of another hash and another channel.
  Put(a_, 7, 1, 5000, 1);
  Put(a_, 7, 1, 1000, 2);
  Put(a_, 7, 1, 900'000'000, 3);
  Put(a_, 7, 1, 6000, 4);
  Put(b_, 7, 1, 5500, 50);
  Put(b_, 7, 1, 7000, 51);
  PutOutside(7, 1, 6500, 60);
  Put(a_, 7, 1, 5200, 70, "OTHER");
  Put(a_, 7, 2, 5100, 80);

  struct Case {
    const char* name;
    int64_t rec;
    std::optional<int64_t> from, to;
    Pairs want;
  } cases[] = {
      {"whole recording a", a_, {}, {}, {{1000, 2}, {5000, 1}, {6000, 4}, {900'000'000, 3}}},
      {"whole recording b", b_, {}, {}, {{5500, 50}, {7000, 51}}},
      {"window, bounds included", a_, 5000, 6000, {{5000, 1}, {6000, 4}}},
      {"open start", a_, {}, 5000, {{1000, 2}, {5000, 1}}},
      {"open end", a_, 5001, {}, {{6000, 4}, {900'000'000, 3}}},
      {"inverted window", a_, 6000, 5000, {}},
      {"id 0", 0, {}, {}, {}},
      {"negative id", -3, {}, {}, {}},
      {"id without a row", b_ + 100, {}, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Read(c.rec, 7, 1, c.from, c.to), c.want);
  }
  EXPECT_EQ(Read(a_, 7, 1, {}, {}, "OTHER"), (Pairs{{5200, 70}}));
  EXPECT_EQ(Read(a_, 7, 1, {}, {}, "H", 2), (Pairs{{1000, 2}, {5000, 1}})) << "the visitor stops the read";
  EXPECT_TRUE(db_->GetRecordingValues(a_, 7, "H", 1, {}, {}, nullptr));
}

TEST_F(RecordingSeries, ReducedReadKeepsToItsRecording) {
  // Recording a: 1000 flat values with one spike; recording b stores larger values of the same channel
  // in between, which a reduced read of a must never show.
  for (int i = 0; i < 1000; i++) {
    Put(a_, 3, 1, 10'000 + i * 1000, i == 517 ? 99.0f : 1.0f);
    Put(b_, 3, 1, 10'000 + i * 1000 + 500, 500.0f);
  }
  auto reduced = db_->GetRecordingValuesReduced(a_, 3, "H", 1, std::nullopt, std::nullopt, 40);
  ASSERT_TRUE(reduced) << reduced.error().Message();
  EXPECT_LE(reduced->size(), 42u);
  EXPECT_GE(reduced->size(), 20u);
  float top = 0;
  for (const auto& v : *reduced) {
    EXPECT_EQ((ToMillis(v.time) - 10'000) % 1000, 0) << "a value of another recording";
    top = std::max(top, v.value);
  }
  EXPECT_EQ(top, 99.0f);
  EXPECT_EQ(ToMillis(reduced->front().time), 10'000);
  EXPECT_EQ(ToMillis(reduced->back().time), 10'000 + 999'000);

  // A window that holds no more than the budget comes back whole, as the full read gives it.
  auto window = db_->GetRecordingValuesReduced(a_, 3, "H", 1, Ms(20'000), Ms(29'000), 40);
  ASSERT_TRUE(window);
  Pairs got;
  for (const auto& v : *window) got.emplace_back(ToMillis(v.time), v.value);
  EXPECT_EQ(got, Read(a_, 3, 1, 20'000, 29'000));
  EXPECT_EQ(got.size(), 10u);

  EXPECT_FALSE(db_->GetRecordingValuesReduced(a_, 3, "H", 1, std::nullopt, std::nullopt, 0));
  EXPECT_TRUE(db_->GetRecordingValuesReduced(0, 3, "H", 1, std::nullopt, std::nullopt, 40)->empty());
}

TEST_F(RecordingSeries, ReadsUseTheRecordingIndex) {
  RawDb raw(path_);
  const auto plan = raw.Query("EXPLAIN QUERY PLAN " + std::string(detail::kSelectRecordingWindow));
  ASSERT_EQ(plan.size(), 1u);
  const std::string& detail = plan[0].back();
  EXPECT_EQ(detail,
            "SEARCH time_series USING INDEX idx_time_series_recording "
            "(recording_id=? AND serial=? AND channel=? AND time_ms>? AND time_ms<?)");
}

TEST_F(RecordingSeries, MergedSeriesInTimeOrder) {
  // Series 0 and 1 interleave with equal times; series 2 has values only in recording b; series 3
  // (the same channel as series 0 under another hash) has none at all.
  Put(a_, 1, 1, 3000, 10);
  Put(a_, 1, 1, 1000, 11);
  Put(a_, 2, 1, 1000, 20);
  Put(a_, 2, 1, 2000, 21);
  Put(a_, 2, 1, 3000, 22);
  Put(b_, 1, 1, 2000, 90);
  Put(b_, 5, 4, 1500, 91);
  PutOutside(2, 1, 2500, 92);
  const std::vector<SeriesKey> keys = {{1, "H", 1}, {2, "H", 1}, {5, "H", 4}, {1, "OTHER", 1}};

  std::vector<std::optional<int64_t>> first;
  std::vector<std::tuple<size_t, int64_t, float>> seen;
  auto st = db_->GetRecordingSeries(
      a_, keys,
      [&](std::span<const std::optional<TimePoint>> times) {
        EXPECT_TRUE(seen.empty()) << "start runs before the first value";
        for (const auto& t : times) first.push_back(t ? std::optional(ToMillis(*t)) : std::nullopt);
        return Ok();
      },
      [&](size_t series, const TimeValue& v) {
        seen.emplace_back(series, ToMillis(v.time), v.value);
        return true;
      });
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(first, (std::vector<std::optional<int64_t>>{1000, 1000, std::nullopt, std::nullopt}));
  EXPECT_EQ(seen, (std::vector<std::tuple<size_t, int64_t, float>>{
                      {0, 1000, 11}, {1, 1000, 20}, {1, 2000, 21}, {0, 3000, 10}, {1, 3000, 22}}));

  // The visitor stops the read; a failing start ends it with its error before any value.
  size_t n = 0;
  ASSERT_TRUE(db_->GetRecordingSeries(a_, keys, nullptr, [&](size_t, const TimeValue&) { return ++n < 2; }));
  EXPECT_EQ(n, 2u);
  n = 0;
  auto failed = db_->GetRecordingSeries(
      a_, keys, [](auto) -> Status { return Fail(Error::New("disk full")); },
      [&](size_t, const TimeValue&) { return ++n > 0; });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "disk full");
  EXPECT_EQ(n, 0u);

  // No series, or an id without values: start still runs, with nothing to report.
  for (int64_t id : {a_, int64_t{0}, b_ + 100}) {
    int starts = 0;
    const std::vector<SeriesKey> none;
    const auto& list = id == a_ ? none : keys;
    ASSERT_TRUE(db_->GetRecordingSeries(
        id, list,
        [&](std::span<const std::optional<TimePoint>> times) {
          starts++;
          EXPECT_EQ(times.size(), list.size());
          for (const auto& t : times) EXPECT_FALSE(t);
          return Ok();
        },
        [&](size_t, const TimeValue&) {
          ADD_FAILURE() << "no value expected";
          return true;
        }));
    EXPECT_EQ(starts, 1) << "id " << id;
  }

  // The read transaction ended with the read: the connection goes back to the pool, where the next
  // write (which begins a transaction of its own on it) and the next read use it.
  Put(a_, 1, 1, 4000, 12);
  EXPECT_EQ(Read(a_, 1, 1).back(), (std::pair<int64_t, float>{4000, 12}));
  ASSERT_TRUE(db_->Close());
  EXPECT_FALSE(db_->GetRecordingSeries(a_, keys, nullptr, nullptr));
  EXPECT_FALSE(db_->GetRecordingValuesReduced(a_, 1, "H", 1, std::nullopt, std::nullopt, 10));
  db_.reset();
}

}  // namespace
}  // namespace tarn::db
