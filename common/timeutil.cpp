/*
 * Converts between stored milliseconds, clock time points and RFC 3339 text. Formatting shifts a
 * time by a zone offset in ToCivil, which splits it into date, time of day and nanoseconds, and
 * DateTime prints it down to whole seconds; FormatRFC3339Nano then appends the trimmed fraction
 * and the zone, while FormatUTCSeconds appends only "Z". ParseRFC3339 walks the text with a
 * Scanner cursor, checks the whole layout before any field range, then subtracts the offset and
 * checks that the result fits a time point. Only LocalUtcOffset consults process state, the local
 * zone.
 */
#include "common/timeutil.h"

#include <fmt/format.h>

#include <ctime>

namespace tarn {

using std::chrono::days;
using std::chrono::duration_cast;
using std::chrono::floor;
using std::chrono::nanoseconds;
using std::chrono::seconds;
using std::chrono::sys_days;
using std::chrono::year_month_day;

TimePoint FromUnixMillis(int64_t ms) {
  return TimePoint(duration_cast<TimePoint::duration>(std::chrono::milliseconds(ms)));
}

// floor rather than duration_cast, which truncates towards zero: -1 ns gives -1 ms, not 0.
int64_t ToUnixMillis(TimePoint t) { return floor<std::chrono::milliseconds>(t.time_since_epoch()).count(); }

std::chrono::seconds LocalUtcOffset(TimePoint t) {
  const std::time_t secs = static_cast<std::time_t>(floor<seconds>(t.time_since_epoch()).count());
  std::tm tm{};
  // localtime_r applies the process's zone rules; tm_gmtoff is seconds east of UTC. If the
  // conversion fails the offset is 0, so the local form prints "Z".
  if (localtime_r(&secs, &tm) == nullptr) return seconds(0);
  return seconds(tm.tm_gmtoff);
}

namespace {

// Civil date and time of a time point shifted by an offset, plus the nanoseconds within the second.
struct Civil {
  year_month_day ymd;
  std::chrono::hh_mm_ss<seconds> hms{seconds(0)};
  int64_t nanos = 0;
};

Civil ToCivil(TimePoint t, seconds offset) {
  // The offset is added before splitting, so date and time are the zone's wall clock. floor keeps
  // times before the epoch right: -0.5 s gives secs -1 s, day -1 (1969-12-31), time of day 86399 s
  // = 23:59:59 and nanos 500000000.
  const auto ns = duration_cast<nanoseconds>(t.time_since_epoch()) + offset;
  const auto secs = floor<seconds>(ns);
  const auto day = floor<days>(secs);
  Civil c;
  c.ymd = year_month_day(sys_days(day));
  c.hms = std::chrono::hh_mm_ss<seconds>(secs - day);
  c.nanos = (ns - secs).count();
  return c;
}

std::string DateTime(const Civil& c) {
  return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", static_cast<int>(c.ymd.year()),
                     static_cast<unsigned>(c.ymd.month()), static_cast<unsigned>(c.ymd.day()),
                     c.hms.hours().count(), c.hms.minutes().count(), c.hms.seconds().count());
}

}  // namespace

std::string FormatRFC3339Nano(TimePoint t) { return FormatRFC3339Nano(t, LocalUtcOffset(t)); }

std::string FormatRFC3339Nano(TimePoint t, seconds utc_offset) {
  const Civil c = ToCivil(t, utc_offset);
  std::string out = DateTime(c);
  if (c.nanos != 0) {
    std::string frac = fmt::format("{:09d}", c.nanos);
    // Nine zero-padded digits, then the trailing zeros are cut: 250000000 becomes "25". nanos is
    // non-zero here, so a non-zero digit always exists.
    frac.erase(frac.find_last_not_of('0') + 1);
    out += '.';
    out += frac;
  }
  const int64_t off = utc_offset.count();
  // Offset 0 is written "Z", never "+00:00". Seconds within an offset are dropped; -19800 gives a
  // = 19800, 5 hours and 30 minutes, "-05:30".
  if (off == 0) {
    out += 'Z';
  } else {
    const int64_t a = off < 0 ? -off : off;
    out += fmt::format("{}{:02d}:{:02d}", off < 0 ? '-' : '+', a / 3600, (a / 60) % 60);
  }
  return out;
}

std::string FormatUTCSeconds(TimePoint t) { return DateTime(ToCivil(t, seconds(0))) + "Z"; }

namespace {

// Forward-only cursor. Digits and Lit move pos_ only on success, so a failed match leaves the
// position and out unchanged; Next has no bounds check, so callers first confirm a character with
// Peek or PeekDigit.
class Scanner {
 public:
  explicit Scanner(std::string_view s) : s_(s) {}
  bool Digits(int n, int& out) {
    if (pos_ + static_cast<size_t>(n) > s_.size()) return false;
    int v = 0;
    for (int i = 0; i < n; ++i) {
      const char ch = s_[pos_ + i];
      if (ch < '0' || ch > '9') return false;
      v = v * 10 + (ch - '0');
    }
    pos_ += n;
    out = v;
    return true;
  }
  // b == 0 means there is no alternative character.
  bool Lit(char a, char b = 0) {
    if (pos_ >= s_.size()) return false;
    if (s_[pos_] != a && (b == 0 || s_[pos_] != b)) return false;
    ++pos_;
    return true;
  }
  bool Peek(char c) const { return pos_ < s_.size() && s_[pos_] == c; }
  bool AtEnd() const { return pos_ == s_.size(); }
  bool PeekDigit() const { return pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9'; }
  char Next() { return s_[pos_++]; }

 private:
  std::string_view s_;
  size_t pos_ = 0;
};

}  // namespace

Result<TimePoint> ParseRFC3339(std::string_view text) {
  const auto bad = [&](std::string_view why) {
    return Fail(Error(kBadTime, fmt::format("bad time: {}", why)));
  };
  Scanner sc(text);
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
  // Digits needs exactly the given count, so "2026-3-09" fails at the month and a sign before the
  // year fails at once.
  if (!sc.Digits(4, y) || !sc.Lit('-') || !sc.Digits(2, mo) || !sc.Lit('-') || !sc.Digits(2, d)) {
    return bad("expected YYYY-MM-DD");
  }
  if (!sc.Lit('T', 't')) return bad("expected T");
  if (!sc.Digits(2, h) || !sc.Lit(':') || !sc.Digits(2, mi) || !sc.Lit(':') || !sc.Digits(2, s)) {
    return bad("expected hh:mm:ss");
  }
  int64_t nanos = 0;
  if (sc.Lit('.')) {
    if (!sc.PeekDigit()) return bad("empty fraction");
    // Each digit is weighted by scale from 1e8 down; after the ninth digit scale reaches 0, so
    // later digits are read but add nothing: ".1234567891234" yields 123456789.
    int64_t scale = 100000000;
    while (sc.PeekDigit()) {
      const int digit = sc.Next() - '0';
      nanos += digit * scale;
      scale /= 10;
    }
  }
  int64_t offset = 0;
  if (sc.Lit('Z', 'z')) {
    offset = 0;
  } else if (sc.Peek('+') || sc.Peek('-')) {
    const bool neg = sc.Next() == '-';
    int oh, om;
    if (!sc.Digits(2, oh) || !sc.Lit(':') || !sc.Digits(2, om)) return bad("expected zone offset hh:mm");
    if (oh > 23 || om > 59) return bad("zone offset out of range");
    // Example: "-05:30" gives -(5*3600 + 30*60) = -19800.
    offset = (oh * 3600 + om * 60) * (neg ? -1 : 1);
  } else {
    return bad("expected Z or zone offset");
  }
  if (!sc.AtEnd()) return bad("extra text after the time");

  // Ranges are checked only after the whole text matched; ymd.ok() rejects month 0 or 13, day 0,
  // 31 April and 29 February outside leap years.
  const year_month_day ymd{std::chrono::year(y), std::chrono::month(static_cast<unsigned>(mo)),
                           std::chrono::day(static_cast<unsigned>(d))};
  if (!ymd.ok()) return bad("date out of range");
  if (h > 23 || mi > 59 || s > 59) return bad("time of day out of range");
  // Subtracting the offset turns wall time into UTC: 14:05:00+01:00 becomes 13:05:00Z.
  const seconds whole = duration_cast<seconds>(sys_days(ymd).time_since_epoch()) + std::chrono::hours(h) +
                        std::chrono::minutes(mi) + seconds(s) - seconds(offset);
  // A time point counts nanoseconds in 64 bits: about the years 1678 to 2261.
  constexpr auto kLimit = duration_cast<seconds>(TimePoint::duration::max()) - seconds(1);
  // Checked in seconds, before converting to the nanosecond tick, which could not hold years such
  // as 0020 or 9999. The second kept back from the maximum leaves room for the fraction added
  // below, which is always under one second.
  if (whole < -kLimit || whole > kLimit) return bad("date out of range");
  return TimePoint(duration_cast<TimePoint::duration>(whole) +
                   duration_cast<TimePoint::duration>(nanoseconds(nanos)));
}

}  // namespace tarn
