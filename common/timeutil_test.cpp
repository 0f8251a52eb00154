/*
 * Tests the time conversions at fixed instants: millisecond round trips and flooring, formatting
 * at given and local offsets, the texts the parser accepts and rejects, and parsing what was
 * formatted. At builds an instant from seconds and nanoseconds since the epoch, either of which
 * may be negative. The local-zone test changes TZ for the whole process and puts it back
 * afterwards.
 */
#include "common/timeutil.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace tarn {
namespace {

using namespace std::chrono;

TimePoint At(int64_t secs, int64_t nanos = 0) {
  return TimePoint(duration_cast<TimePoint::duration>(seconds(secs) + nanoseconds(nanos)));
}

TEST(TimeUtil, MillisRoundTripAndFloor) {
  // -86400001 is one day and one millisecond before the epoch, so the round trip covers negative
  // values too.
  for (int64_t ms : {int64_t{0}, int64_t{1}, int64_t{-1}, int64_t{1773061500123}, int64_t{-86400001}}) {
    EXPECT_EQ(ToUnixMillis(FromUnixMillis(ms)), ms) << ms;
  }
  // Sub-millisecond parts go towards the past, also before the epoch.
  EXPECT_EQ(ToUnixMillis(At(0, 1'999'999)), 1);
  // -1 ns floors to -1 ms, not 0.
  EXPECT_EQ(ToUnixMillis(At(0, -1)), -1);
}

TEST(TimeUtil, FormatRFC3339NanoWithOffset) {
  const int64_t t0 = 1773061500;  // 2026-03-09T13:05:00Z
  struct Case {
    int64_t nanos;
    int offset;
    const char* want;
  } cases[] = {
      {0, 0, "2026-03-09T13:05:00Z"},
      {250'000'000, 3600, "2026-03-09T14:05:00.25+01:00"},
      {123'000'000, -5 * 3600 - 30 * 60, "2026-03-09T07:35:00.123-05:30"},
      {1, 0, "2026-03-09T13:05:00.000000001Z"},
      {999'999'999, 0, "2026-03-09T13:05:00.999999999Z"},
      {0, 14 * 3600, "2026-03-10T03:05:00+14:00"},
  };
  // The +14:00 case moves 13:05 past midnight into 10 March.
  for (const auto& c : cases) {
    EXPECT_EQ(FormatRFC3339Nano(At(t0, c.nanos), seconds(c.offset)), c.want);
  }
  // Half a second before the epoch prints the previous day's last second plus ".5", which needs
  // flooring in the civil split.
  EXPECT_EQ(FormatRFC3339Nano(At(-1, 500'000'000), seconds(0)), "1969-12-31T23:59:59.5Z");
}

TEST(TimeUtil, FormatLocalUsesZoneOfThatTime) {
  // Zone rules with summer time: the offset depends on the date.
  const char* old = std::getenv("TZ");
  // Copied because setenv may overwrite the string getenv returned.
  std::string saved = old ? old : "";
  setenv("TZ", "Europe/Berlin", 1);
  // tzset makes the new TZ visible to localtime_r. In Berlin 9 March is still winter time, +01:00,
  // and 9 July summer time, +02:00.
  tzset();
  EXPECT_EQ(FormatRFC3339Nano(At(1773061500, 5'000'000)), "2026-03-09T14:05:00.005+01:00");
  EXPECT_EQ(FormatRFC3339Nano(At(1783602300)), "2026-07-09T15:05:00+02:00");
  setenv("TZ", "UTC", 1);
  tzset();
  EXPECT_EQ(FormatRFC3339Nano(At(1773061500)), "2026-03-09T13:05:00Z");
  // The checks above use EXPECT, not ASSERT, so this restore runs even when one of them fails.
  if (old) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

TEST(TimeUtil, ParseRFC3339Accepts) {
  struct Case {
    const char* text;
    int64_t secs;
    int64_t nanos;
  } cases[] = {
      {"2026-03-09T13:05:00Z", 1773061500, 0},
      {"2026-03-09t13:05:00z", 1773061500, 0},
      {"2026-03-09T14:05:00.25+01:00", 1773061500, 250'000'000},
      {"2026-03-09T07:35:00.123-05:30", 1773061500, 123'000'000},
      {"2026-03-09T13:05:00.1234567891234Z", 1773061500, 123'456'789},
      {"2024-02-29T00:00:00Z", 1709164800, 0},
      {"1969-12-31T23:59:59.5Z", -1, 500'000'000},
      {"2000-01-02T00:00:00Z", 946771200, 0},
  };
  for (const auto& c : cases) {
    auto r = ParseRFC3339(c.text);
    // ASSERT, so a failed parse is never dereferenced below; the message shows why it failed.
    ASSERT_TRUE(r.has_value()) << c.text << ": " << r.error().Message();
    EXPECT_EQ(*r, At(c.secs, c.nanos)) << c.text;
  }
}

TEST(TimeUtil, ParseRFC3339Rejects) {
  for (const char* text : {
           "",
           "2026-03-09",
           "2026-03-09T13:05:00",
           "2026-03-09 13:05:00Z",
           "2026-3-09T13:05:00Z",
           "2026-03-09T13:05Z",
           "2026-03-09T13:05:00.Z",
           "2026-03-09T13:05:00+0100",
           "2026-03-09T13:05:00+1:00",
           "2026-03-09T13:05:00Zjunk",
           "2026-13-01T00:00:00Z",
           "2026-02-29T00:00:00Z",
           "2026-04-31T00:00:00Z",
           "2026-03-09T24:00:00Z",
           "2026-03-09T13:60:00Z",
           "2026-03-09T13:05:60Z",
           "2026-03-09T13:05:00+24:00",
           "2026-03-09T13:05:00+01:60",
           "2026-00-09T13:05:00Z",
           "2026-03-00T13:05:00Z",
           "-026-03-09T13:05:00Z",
           "0020-03-09T13:05:00Z",  // beyond what a time point holds
           "9999-12-31T23:59:59Z",
       }) {
    // Every text must fail, and with kBadTime rather than another kind.
    auto r = ParseRFC3339(text);
    EXPECT_FALSE(r.has_value()) << text;
    if (!r) {
      EXPECT_TRUE(Is(r.error(), kBadTime));
    }
  }
}

TEST(TimeUtil, FormatThenParseRoundTrips) {
  // Offsets include a negative one and one with 45 minutes; nanos of 10 formats as nine digits
  // with leading zeros and must parse back exactly.
  for (int offset : {0, 3600, -12 * 3600, 5 * 3600 + 45 * 60}) {
    for (int64_t nanos : {int64_t{0}, int64_t{10}, int64_t{123'400'000}}) {
      const TimePoint t = At(1773061500, nanos);
      auto back = ParseRFC3339(FormatRFC3339Nano(t, seconds(offset)));
      ASSERT_TRUE(back.has_value());
      EXPECT_EQ(*back, t);
    }
  }
}

TEST(TimeUtil, FormatUTCSecondsCutsFraction) {
  EXPECT_EQ(FormatUTCSeconds(At(1773061500, 999'000'000)), "2026-03-09T13:05:00Z");
  EXPECT_EQ(FormatUTCSeconds(At(0)), "1970-01-01T00:00:00Z");
  EXPECT_EQ(FormatUTCSeconds(At(-1, 500'000'000)), "1969-12-31T23:59:59Z");
  // 951782400000 ms is the leap day 2000-02-29 at midnight UTC.
  EXPECT_EQ(FormatUTCSeconds(FromUnixMillis(951782400000)), "2000-02-29T00:00:00Z");
}

}  // namespace
}  // namespace tarn
