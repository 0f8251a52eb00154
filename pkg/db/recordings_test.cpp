// Recordings and time series: creation, stopping, listing, deletion, storing and reading values.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>

#include "pkg/db/db.h"
#include "pkg/db/test_util.h"

namespace tarn::db {
namespace {

using testing::Ms;
using testing::MustOpen;
using testing::RawDb;
using testing::TempDir;

// Each test opens the file r.db in the fixture's temporary directory; TearDown then requires Close
// to succeed, so a test that leaves the database unable to close fails there.
class Store : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_.File("r.db");
    db_ = MustOpen(path_);
    ASSERT_TRUE(db_);
  }
  // Close is checked only while db_ is non-null, so a test can close and reset the database
  // itself.
  void TearDown() override {
    if (db_) {
      EXPECT_TRUE(db_->Close());
    }
  }
  // Returns 0 when creation fails, after a non-fatal failure. Every write tested here refuses id
  // 0, so a later Put fails too instead of storing under some other recording.
  int64_t NewRecording(const std::string& name = "r") {
    auto r = db_->CreateRecording(name, "{}");
    EXPECT_TRUE(r);
    return r ? r->id : 0;
  }
  // The default hash is the only one Read queries, so values stored under another hash are
  // invisible to Read.
  void Put(int64_t rec, uint32_t serial, uint8_t channel, int64_t ms, float v,
           const std::string& hash = "AAAAAAA") {
    ASSERT_TRUE(db_->InsertValuesForRecording(rec, serial, hash, channel, TimeValue{Ms(ms), v}));
  }
  // (time ms, value) pairs read back.
  std::vector<std::pair<int64_t, float>> Read(uint32_t serial, uint8_t channel, std::optional<int64_t> from,
                                              std::optional<int64_t> to, bool shiftEnd = false,
                                              bool descending = false) {
    std::vector<std::pair<int64_t, float>> out;
    // An absent bound is passed as nullopt, leaving that side of the window open. The visitor
    // never returns false, so every matching value is collected.
    auto s = db_->GetValues(serial, "AAAAAAA", channel, from ? std::optional(Ms(*from)) : std::nullopt,
                            to ? std::optional(Ms(*to)) : std::nullopt, shiftEnd, descending,
                            [&](const TimeValue& tv) {
                              out.emplace_back(ToMillis(tv.time), tv.value);
                              return true;
                            });
    EXPECT_TRUE(s) << s.error().Message();
    return out;
  }

  TempDir dir_;
  std::string path_;
  std::shared_ptr<Db> db_;
};

// Cases: an empty name becomes "Recording", and properties that do not parse as JSON (including
// empty and truncated ones) become "{}". Other names and any JSON value pass through unchanged.
TEST_F(Store, CreateRecordingNormalisesNameAndProperties) {
  struct Case {
    std::string name, props, wantName, wantProps;
  } cases[] = {
      {"", "not json", "Recording", "{}"},
      {"", "", "Recording", "{}"},
      {"Run 1", R"({"description":"cold room"})", "Run 1", R"({"description":"cold room"})"},
      {"  ", "[1,2]", "  ", "[1,2]"},  // no trimming; any JSON value is kept
      {"x", "{\"a\":", "x", "{}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + "|" + c.props);
    // Taken just before the call, so a start time earlier than the call fails the check below.
    auto before = std::chrono::system_clock::now();
    auto r = db_->CreateRecording(c.name, c.props);
    ASSERT_TRUE(r);
    EXPECT_GT(r->id, 0);
    EXPECT_EQ(r->name, c.wantName);
    EXPECT_EQ(r->properties, c.wantProps);
    EXPECT_FALSE(r->end);
    EXPECT_GE(r->start, before);
    auto stored = db_->GetRecording(r->id);
    ASSERT_TRUE(stored && *stored);
    EXPECT_EQ((*stored)->name, c.wantName);
    EXPECT_EQ((*stored)->properties, c.wantProps);
    // Compared in whole milliseconds, the unit the start is read back in.
    EXPECT_EQ(ToMillis((*stored)->start), ToMillis(r->start));
    EXPECT_FALSE((*stored)->end);
  }
  // The stored properties are checked to have SQLite type blob, not text.
  RawDb raw(path_);
  EXPECT_EQ(raw.Scalar("SELECT DISTINCT typeof(properties) FROM recording"), "blob");
}

// Ids 0 and -1 are refused by stop, delete and insert, while the reads return nothing. A positive
// id without a row is no error: stop yields an empty optional and delete succeeds.
TEST_F(Store, InvalidIdsAndMissingRows) {
  for (int64_t id : {0, -1}) {
    auto stop = db_->StopRecording(id);
    ASSERT_FALSE(stop);
    EXPECT_EQ(stop.error().Message(), "recording id must be positive");
    auto del = db_->DeleteRecording(id);
    ASSERT_FALSE(del);
    EXPECT_TRUE(Is(del.error(), kRecordingIdNotPositive));
    auto ins = db_->InsertValuesForRecording(id, 1, "AAAAAAA", 1, TimeValue{Ms(1), 1.0f});
    ASSERT_FALSE(ins);
    EXPECT_TRUE(Is(ins.error(), kRecordingIdNotPositive));
    EXPECT_FALSE(*db_->GetRecording(id));
    EXPECT_TRUE(db_->GetRecordingDevices(id)->empty());
    EXPECT_TRUE(db_->GetRecordingDeviceStats(id)->empty());
  }
  EXPECT_FALSE(*db_->HasValues(1, "AAAAAAA"));  // the refused insert stored nothing
  EXPECT_FALSE(*db_->GetRecording(999));
  auto stop = db_->StopRecording(999);
  ASSERT_TRUE(stop);
  EXPECT_FALSE(*stop);
  EXPECT_TRUE(db_->DeleteRecording(999));
}

// A second stop overwrites the end time with the current time. The raw update plants an end of 5
// ms first, so keeping the old end would fail the last check.
TEST_F(Store, StopSetsEndEvenWhenAlreadyEnded) {
  int64_t id = NewRecording();
  auto before = ToMillis(std::chrono::system_clock::now());
  auto stopped = db_->StopRecording(id);
  ASSERT_TRUE(stopped && *stopped);
  ASSERT_TRUE((*stopped)->end);
  EXPECT_GE(ToMillis(*(*stopped)->end), before);
  {
    // The raw connection lives only in this block, so it has gone out of scope before the next Db
    // call.
    RawDb raw(path_);
    raw.Exec("UPDATE recording SET end_time_ms = 5 WHERE id = " + std::to_string(id));
  }
  auto again = db_->StopRecording(id);
  ASSERT_TRUE(again && *again && (*again)->end);
  EXPECT_GE(ToMillis(*(*again)->end), before);
}

// Listing is by start time, newest first. Equal starts fall back to the higher id first.
TEST_F(Store, RecordingsAreListedNewestFirst) {
  int64_t a = NewRecording("a"), b = NewRecording("b"), c = NewRecording("c");
  {
    RawDb raw(path_);
    // a and b share start 1000, so the tie rule alone orders them. c starts earlier at 500, is
    // ended at 900 and gets empty properties.
    raw.Exec("UPDATE recording SET start_time_ms = 1000 WHERE id IN (" + std::to_string(a) + "," +
             std::to_string(b) + ")");
    raw.Exec("UPDATE recording SET start_time_ms = 500, end_time_ms = 900, properties = '' WHERE id = " +
             std::to_string(c));
  }
  auto list = db_->GetRecordings();
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 3u);
  EXPECT_EQ((*list)[0].id, b);  // same start: higher id first
  EXPECT_EQ((*list)[1].id, a);
  EXPECT_EQ((*list)[2].id, c);
  EXPECT_EQ((*list)[0].start, Ms(1000));
  EXPECT_FALSE((*list)[0].end);
  EXPECT_EQ((*list)[2].end, Ms(900));
  EXPECT_EQ((*list)[2].properties, "{}");  // empty stored document reads as "{}"
}

// Only r1's values on both channels go. r2's value and the one stored outside any recording stay
// in time order, and the device remains listed.
TEST_F(Store, DeletingARecordingRemovesOnlyItsValues) {
  int64_t r1 = NewRecording(), r2 = NewRecording();
  Put(r1, 1, 1, 1000, 1);
  Put(r1, 1, 2, 1000, 2);
  Put(r2, 1, 1, 2000, 3);
  ASSERT_TRUE(
      db_->InsertValues(1, "AAAAAAA", 1, std::vector<std::optional<TimeValue>>{TimeValue{Ms(3000), 4}}));
  ASSERT_TRUE(db_->DeleteRecording(r1));
  EXPECT_FALSE(*db_->GetRecording(r1));
  EXPECT_EQ(Read(1, 1, {}, {}), (std::vector<std::pair<int64_t, float>>{{2000, 3}, {3000, 4}}));
  EXPECT_TRUE(Read(1, 2, {}, {}).empty());
  EXPECT_EQ(*db_->GetDevices(), (std::vector<DeviceIdentity>{{1, "AAAAAAA"}}));
}

// Stats count only channel 1 per device, ordered by serial then hash. Device 20 reports 100
// although it stores 300 values over three channels. Device 5 has only channel 2, so it appears
// among the devices but not in the stats. The other recording's value is not counted.
TEST_F(Store, DevicesAndStatsOfARecording) {
  int64_t rec = NewRecording(), other = NewRecording();
  for (int i = 0; i < 100; ++i) {
    for (uint8_t ch = 1; ch <= 3; ++ch) Put(rec, 20, ch, 1000 * i, float(i));
  }
  for (int i = 0; i < 5; ++i) Put(rec, 10, 1, 1000 * i, 1, "BBBBBBB");
  for (int i = 0; i < 7; ++i) Put(rec, 10, 1, 1000 * i, 1, "AAAAAAA");
  Put(rec, 5, 2, 0, 1);       // nothing on channel 1: listed as a device, not in the stats
  Put(other, 20, 1, 500, 1);  // another recording
  using Stats = std::vector<RecordingDeviceStats>;
  EXPECT_EQ(*db_->GetRecordingDeviceStats(rec),
            (Stats{{10, "AAAAAAA", 7}, {10, "BBBBBBB", 5}, {20, "AAAAAAA", 100}}));
  EXPECT_EQ(*db_->GetRecordingDevices(rec),
            (std::vector<DeviceIdentity>{{5, "AAAAAAA"}, {10, "AAAAAAA"}, {10, "BBBBBBB"}, {20, "AAAAAAA"}}));
  EXPECT_TRUE(db_->GetRecordingDeviceStats(999)->empty());
}

// The same device, channel and millisecond under a second recording replaces the first row. One
// value remains (2.5), and r1 no longer lists the device.
TEST_F(Store, ValueAtTheSameMillisecondMovesToTheNewRecording) {
  int64_t r1 = NewRecording(), r2 = NewRecording();
  Put(r1, 1, 1, 1000, 1.5f);
  Put(r2, 1, 1, 1000, 2.5f);
  EXPECT_EQ(*db_->GetNumberOfValues(1, "AAAAAAA", 1), 1u);
  EXPECT_EQ(Read(1, 1, {}, {}), (std::vector<std::pair<int64_t, float>>{{1000, 2.5f}}));
  EXPECT_TRUE(db_->GetRecordingDevices(r1)->empty());
  EXPECT_EQ(db_->GetRecordingDevices(r2)->size(), 1u);
}

// Absent entries are skipped, the insert creates the device row, and values stored this way have a
// NULL recording_id.
TEST_F(Store, BatchSkipsAbsentEntriesAndCreatesTheDevice) {
  std::vector<std::optional<TimeValue>> batch = {TimeValue{Ms(1), 1}, std::nullopt, TimeValue{Ms(3), 3},
                                                 std::nullopt};
  ASSERT_TRUE(db_->InsertValues(7, "AAAAAAA", 1, batch));
  EXPECT_EQ(Read(7, 1, {}, {}), (std::vector<std::pair<int64_t, float>>{{1, 1}, {3, 3}}));
  EXPECT_EQ(*db_->GetDevices(), (std::vector<DeviceIdentity>{{7, "AAAAAAA"}}));
  RawDb raw(path_);
  EXPECT_EQ(raw.Scalar("SELECT count(*) FROM time_series WHERE recording_id IS NULL"), "2");
}

// The failing third entry takes the first two with it: afterwards the device has no values at all.
TEST_F(Store, FailedBatchStoresNoneOfItsValues) {
  int64_t rec = NewRecording();
  // NaN cannot be stored in the NOT NULL REAL column: the third entry fails.
  std::vector<std::optional<TimeValue>> batch = {TimeValue{Ms(1), 1}, TimeValue{Ms(2), 2},
                                                 TimeValue{Ms(3), std::numeric_limits<float>::quiet_NaN()}};
  auto s = db_->InsertValuesForRecording(rec, 7, "AAAAAAA", 1, batch);
  ASSERT_FALSE(s);
  EXPECT_TRUE(Is(s.error(), kConstraint));
  EXPECT_EQ(s.error().Message(), "NOT NULL constraint failed: time_series.value");
  EXPECT_FALSE(*db_->HasValues(7, "AAAAAAA"));
  EXPECT_EQ(*db_->GetDevices(), (std::vector<DeviceIdentity>{{7, "AAAAAAA"}}));  // the device row stays
  // The connection is usable afterwards: no transaction was left open.
  Put(rec, 7, 1, 4, 4);
  EXPECT_EQ(*db_->GetNumberOfValues(7, "AAAAAAA", 1), 1u);
  // A value for a recording that does not exist breaks the foreign key.
  auto fk = db_->InsertValuesForRecording(rec + 100, 7, "AAAAAAA", 1, TimeValue{Ms(5), 5});
  ASSERT_FALSE(fk);
  EXPECT_EQ(fk.error().Message(), "FOREIGN KEY constraint failed");
}

// Each channel of one reading gets its own result, and a failing channel leaves the others stored.
// All channels of one call share a single WAL commit.
TEST_F(Store, ChannelsOfAReadingShareOneCommitAndFailApart) {
  const int64_t rec = NewRecording();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    const char* name;
    std::vector<float> values;  // channel 1, 2, ...; NaN cannot be stored
    int64_t recordingId;        // 0: the recording
  };
  const std::vector<Case> cases = {
      {"eight channels", {1, 2, 3, 4, 5, 6, 7, 8}, 0},
      {"one channel fails", {1, nan, 3}, 0},
      {"negative recording id", {1, 2}, -1},
  };
  // Each case uses its own millisecond (1000, 2000, 3000), so Read(ms, ms) sees only that case's
  // values.
  int64_t ms = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ms += 1000;
    // The 0 in the case table stands for the fixture's recording, whose id is only known at run
    // time.
    const int64_t id = c.recordingId == 0 ? rec : c.recordingId;
    std::vector<std::vector<std::optional<TimeValue>>> values;
    std::vector<Db::ChannelValues> channels;
    for (size_t i = 0; i < c.values.size(); i++) values.push_back({TimeValue{Ms(ms), c.values[i]}});
    for (size_t i = 0; i < c.values.size(); i++)
      channels.push_back({id, static_cast<uint8_t>(i + 1), values[i]});
    const int before = testing::WalCommits(path_);
    const auto results = db_->InsertChannelValues(7, "AAAAAAA", channels);
    ASSERT_EQ(results.size(), c.values.size());
    for (size_t i = 0; i < c.values.size(); i++) {
      const auto channel = static_cast<uint8_t>(i + 1);
      const auto stored = Read(7, channel, ms, ms);
      if (id < 0) {
        ASSERT_FALSE(results[i]);
        EXPECT_TRUE(Is(results[i].error(), kRecordingIdNotPositive));
        EXPECT_TRUE(stored.empty());
      } else if (std::isnan(c.values[i])) {
        ASSERT_FALSE(results[i]) << "channel " << i + 1;
        EXPECT_TRUE(Is(results[i].error(), kConstraint));
        EXPECT_TRUE(stored.empty());
      } else {
        EXPECT_TRUE(results[i]) << "channel " << i + 1 << ": " << results[i].error().Message();
        EXPECT_EQ(stored, (std::vector<std::pair<int64_t, float>>{{ms, c.values[i]}}));
      }
    }
    // One commit for any positive id, even when a channel fails. None when every channel is
    // refused before storing.
    EXPECT_EQ(testing::WalCommits(path_) - before, id < 0 ? 0 : 1);
  }
}

// Each value goes to a new recording at its own millisecond 1 to 12, so Read returns them in array
// order on device 1, channel 1.
TEST_F(Store, FloatsReadBackBitForBit) {
  const float values[] = {1.1f,
                          -3.4028235e38f,
                          std::numeric_limits<float>::denorm_min(),
                          std::numeric_limits<float>::min(),
                          std::numeric_limits<float>::max(),
                          std::numeric_limits<float>::infinity(),
                          -std::numeric_limits<float>::infinity(),
                          123456.789f,
                          0.1f,
                          -273.15f,
                          16777217.0f,
                          0.0f};
  int64_t ms = 0;
  for (float v : values) Put(NewRecording(), 1, 1, ++ms, v);
  auto got = Read(1, 1, {}, {});
  ASSERT_EQ(got.size(), std::size(values));
  // Compared as bit patterns, so each value must come back exactly as stored, not merely equal or
  // close.
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(std::bit_cast<uint32_t>(got[i].second), std::bit_cast<uint32_t>(values[i])) << values[i];
  }
}

// Only device 1, channel 1 is read. The values on channel 2 and on device 2 at 250 ms would show
// up in the windows if the filter were ignored.
TEST_F(Store, WindowsOrderAndEarlyStop) {
  int64_t rec = NewRecording();
  for (int64_t ms : {100, 200, 300, 400}) Put(rec, 1, 1, ms, float(ms));
  Put(rec, 1, 2, 250, 0);  // other channel
  Put(rec, 2, 1, 250, 0);  // other device
  using V = std::vector<int64_t>;
  struct Case {
    const char* name;
    std::optional<int64_t> from, to;
    bool shiftEnd, descending;
    V want;
  } cases[] = {
      {"all", {}, {}, false, false, {100, 200, 300, 400}},
      {"inclusive bounds", 200, 300, false, false, {200, 300}},
      {"descending", 200, {}, false, true, {400, 300, 200}},
      {"inverted window", 300, 200, false, false, {}},
      {"shiftEnd ascending moves the end up", 100, 299, true, false, {100, 200, 300}},
      {"shiftEnd descending moves the end down", 100, 300, true, true, {200, 100}},
      {"shiftEnd without end has no effect", 300, {}, true, true, {400, 300}},
  };
  // shiftEnd moves the end bound one stored value outward in the read direction. Ascending,
  // 100..299 also takes 300. Descending, 100..300 ends at 200 and yields 200, 100. With no end
  // bound it changes nothing.
  for (const auto& c : cases) {
    V got;
    for (auto& [t, v] : Read(1, 1, c.from, c.to, c.shiftEnd, c.descending)) got.push_back(t);
    EXPECT_EQ(got, c.want) << c.name;
  }

  // A visitor returning false stops the read after the first value. A null visitor is accepted and
  // the call succeeds.
  int seen = 0;
  ASSERT_TRUE(db_->GetValues(1, "AAAAAAA", 1, {}, {}, false, false, [&](const TimeValue&) {
    ++seen;
    return false;
  }));
  EXPECT_EQ(seen, 1);
  EXPECT_TRUE(db_->GetValues(1, "AAAAAAA", 1, {}, {}, false, false, nullptr));
  // The early stop released its read: the file can be written and read again at once.
  Put(rec, 1, 1, 500, 5);
  EXPECT_EQ(Read(1, 1, 450, {}).size(), 1u);
}

// On an empty store, latest and oldest return a default value (zero time, value 0) rather than an
// error, and the count is 0.
TEST_F(Store, SingleValueQueries) {
  EXPECT_EQ(db_->GetLatestValue(1, "AAAAAAA", 1)->time, TimePoint{});
  EXPECT_EQ(db_->GetOldestValue(1, "AAAAAAA", 1)->value, 0.0f);
  EXPECT_EQ(*db_->GetNumberOfValues(1, "AAAAAAA", 1), 0u);
  EXPECT_FALSE(*db_->HasValues(1, "AAAAAAA"));

  int64_t r1 = NewRecording(), r2 = NewRecording();
  Put(r1, 1, 1, 300, 3);
  Put(r2, 1, 1, 100, 1);
  Put(r2, 1, 1, 200, 2);
  Put(r2, 1, 2, 900, 9);
  // Latest and oldest span all recordings of the device and channel. Channel 2's value at 900 ms
  // is not picked as latest.
  auto latest = db_->GetLatestValue(1, "AAAAAAA", 1);
  auto oldest = db_->GetOldestValue(1, "AAAAAAA", 1);
  EXPECT_EQ(latest->time, Ms(300));
  EXPECT_EQ(latest->value, 3.0f);
  EXPECT_EQ(oldest->time, Ms(100));
  EXPECT_EQ(*db_->GetNumberOfValues(1, "AAAAAAA", 1), 3u);  // all recordings together
  EXPECT_TRUE(*db_->HasValues(1, "AAAAAAA"));
  EXPECT_FALSE(*db_->HasValues(1, "BBBBBBB"));

  // DeleteAllValues removes every value of the device across recordings, while the recordings
  // themselves remain.
  ASSERT_TRUE(db_->DeleteAllValues(1, "AAAAAAA"));
  EXPECT_FALSE(*db_->HasValues(1, "AAAAAAA"));
  EXPECT_TRUE(*db_->GetRecording(r1));  // recordings stay
}

}  // namespace
}  // namespace tarn::db
