/*
 * Table-driven tests cover the separator, label, quoting, value and timestamp texts, and then
 * whole files. Write sorts rows and then writes them in memory. LimitedWriter acts as a disk that
 * fills up and records the size of each write, which shows both the buffering and that nothing is
 * written after the first error. The streaming test merges series by time and checks that
 * CSVLineWriter writes the same bytes as writeRecordingCSV.
 */
#include "internal/service/csv_export.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <limits>

#include "common/timeutil.h"

namespace tarn::service {
namespace {

using std::chrono::milliseconds;

// The result is dereferenced without a check, so every text passed in must parse.
TimePoint At(std::string_view rfc3339) { return *ParseRFC3339(rfc3339); }

TEST(CsvFormat, SeparatorChoice) {
  struct Case {
    std::string delimiter;
    char want;
  } cases[] = {{",", ','}, {";", ';'}, {"\t", ','}, {",,", ','}, {"", ','}, {";;", ','}, {"|", ','}};
  for (const auto& c : cases)
    EXPECT_EQ(ExportSeparator(c.delimiter), c.want) << "delimiter '" << c.delimiter << "'";
}

TEST(CsvFormat, ChannelLabel) {
  struct Case {
    uint32_t serial;
    std::string hash, name, unit, want;
  } cases[] = {
      {1234, "ABCDEFG", "Temperature", "°C", "1234::ABCDEFG::Temperature[°C]"},
      {1234, "ABCDEFG", "", "", "1234::ABCDEFG"},
      {1234, " ABCDEFG ", "  Humidity\t", " % ", "1234::ABCDEFG::Humidity[%]"},
      {7, "H", "", "ppm", "7::H[ppm]"},
      {4294967295u, "", "CO2", "", "4294967295::::CO2"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(formatExportChannelLabel(c.serial, c.hash, c.name, c.unit), c.want);
  }
}

// Only the active separator forces quotes ("a;b" stays bare under ','), only leading white space
// counts, and only the exact field "\." is quoted.
TEST(CsvFormat, FieldQuoting) {
  struct Case {
    std::string field;
    char sep;
    std::string want;
  } cases[] = {
      {"plain", ',', "plain"},
      {"", ',', ""},
      {"a,b", ',', "\"a,b\""},
      {"a;b", ',', "a;b"},
      {"a;b", ';', "\"a;b\""},
      {"a,b", ';', "a,b"},
      {"say \"hi\"", ',', "\"say \"\"hi\"\"\""},
      {"two\nlines", ',', "\"two\nlines\""},
      {"cr\rhere", ',', "\"cr\rhere\""},
      {" leading", ',', "\" leading\""},
      {"\tleading", ',', "\"\tleading\""},
      {"\xC2\xA0nbsp", ',', "\"\xC2\xA0nbsp\""},  // U+00A0 is white space too
      {"trailing ", ',', "trailing "},
      {"\\.", ',', "\"\\.\""},
      {"\\.x", ',', "\\.x"},
  };
  for (const auto& c : cases) EXPECT_EQ(QuoteCSVField(c.field, c.sep), c.want) << "field '" << c.field << "'";
}

TEST(CsvFormat, ValueText) {
  struct Case {
    float v;
    std::string want;
  } cases[] = {
      {21.5f, "21.5"},
      {0.0001f, "0.0001"},
      {-3.0f, "-3"},
      {0.1f, "0.1"},
      {1e-7f, "0.0000001"},
      {16777216.0f, "16777216"},
      {1e20f, "100000000000000000000"},
      {0.0f, "0"},
      {std::numeric_limits<float>::quiet_NaN(), "NaN"},
      {std::numeric_limits<float>::infinity(), "+Inf"},
      {-std::numeric_limits<float>::infinity(), "-Inf"},
  };
  for (const auto& c : cases) EXPECT_EQ(ExportValueText(c.v), c.want);
}

TEST(CsvFormat, TimestampIsUtcWholeSecondsInAnyZone) {
  const char* old = std::getenv("TZ");
  const std::string saved = old ? old : "";
  // A zone other than UTC shows that the one-argument text ignores the local zone. The old TZ is
  // put back afterwards so other tests see the zone they started with.
  setenv("TZ", "Asia/Tokyo", 1);
  tzset();
  EXPECT_EQ(ExportTimestampText(At("2026-03-09T14:05:00.999+01:00")), "2026-03-09T13:05:00Z");
  // Half a second before 1970 floors to 23:59:59, not to the next whole second.
  EXPECT_EQ(ExportTimestampText(At("1969-12-31T23:59:59.5Z")), "1969-12-31T23:59:59Z");
  if (old) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

std::string Write(std::vector<CSVExportRow> rows, char sep = ',') {
  // writeRecordingCSV expects sorted rows, so the helper sorts a copy before writing.
  SortExportRows(rows);
  StringWriter w;
  EXPECT_TRUE(writeRecordingCSV(w, sep, rows));
  return w.str();
}

TEST(CsvWrite, NoRowsGivesHeaderOnly) { EXPECT_EQ(Write({}), "timestamp\n"); }

TEST(CsvWrite, TwoSensorsSideBySideWithGap) {
  const TimePoint t0 = At("2026-03-09T13:05:00Z");
  std::vector<CSVExportRow> rows;
  for (int s = 0; s < 4; s++) {
    rows.push_back({t0 + std::chrono::seconds(s) + milliseconds(120), "1::A::T[°C]", 20.0f + s});
    // The second sensor was unplugged during second 2.
    if (s != 2) rows.push_back({t0 + std::chrono::seconds(s) + milliseconds(480), "2::B::H[%]", 40.5f});
  }
  // Second 2 still gets a line because the first sensor has a value there; the missing humidity
  // leaves an empty last field.
  EXPECT_EQ(Write(rows),
            "timestamp,1::A::T[°C],2::B::H[%]\n"
            "2026-03-09T13:05:00Z,20,40.5\n"
            "2026-03-09T13:05:01Z,21,40.5\n"
            "2026-03-09T13:05:02Z,22,\n"
            "2026-03-09T13:05:03Z,23,40.5\n");
}

TEST(CsvWrite, ColumnsFollowFirstValueThenLabel) {
  const TimePoint t0 = At("2026-03-09T13:05:00Z");
  std::vector<CSVExportRow> rows = {
      {t0 + std::chrono::seconds(1), "a", 1},
      {t0, "c", 2},
      {t0, "b", 3},
  };
  // Sorting gives (t0, b), (t0, c), (t0+1 s, a), so the columns follow first time and then label:
  // b, c, a.
  EXPECT_EQ(Write(rows),
            "timestamp,b,c,a\n"
            "2026-03-09T13:05:00Z,3,2,\n"
            "2026-03-09T13:05:01Z,,,1\n");
}

TEST(CsvWrite, LatestValueInOneSecondWins) {
  const TimePoint t0 = At("2026-03-09T13:05:00Z");
  std::vector<CSVExportRow> rows = {
      {t0 + milliseconds(900), "x", 3},
      {t0 + milliseconds(100), "x", 1},
      {t0 + milliseconds(500), "x", 2},
  };
  // After sorting, the values arrive at 100, 500 and 900 ms in the same second, so 3, written
  // last, stays in the cell.
  EXPECT_EQ(Write(rows), "timestamp,x\n2026-03-09T13:05:00Z,3\n");
}

TEST(CsvWrite, SemicolonSeparatorAndQuotedLabels) {
  const TimePoint t0 = At("2026-03-09T13:05:00Z");
  std::vector<CSVExportRow> rows = {
      {t0, "1::A::Temp, inside", 1.5f},
      {t0, "1::A::say \"x\"", -2},
  };
  EXPECT_EQ(Write(rows, ','),
            "timestamp,\"1::A::Temp, inside\",\"1::A::say \"\"x\"\"\"\n"
            "2026-03-09T13:05:00Z,1.5,-2\n");
  // With ';' the label containing a comma is no longer quoted, but the label with quotes still is.
  EXPECT_EQ(Write(rows, ';'),
            "timestamp;1::A::Temp, inside;\"1::A::say \"\"x\"\"\"\n"
            "2026-03-09T13:05:00Z;1.5;-2\n");
}

// Fails once more than `limit` bytes were written; records the sizes of the writes.
class LimitedWriter : public ByteWriter {
 public:
  explicit LimitedWriter(size_t limit) : limit_(limit) {}
  Status Write(std::string_view bytes) override {
    // Every call is recorded, including the one that fails. total counts only accepted bytes.
    writes.push_back(bytes.size());
    if (total + bytes.size() > limit_) return Fail(Error::New("disk full"));
    total += bytes.size();
    return Ok();
  }
  size_t total = 0;
  std::vector<size_t> writes;

 private:
  size_t limit_;
};

TEST(CsvWrite, BuffersAndReportsTheFirstWriteError) {
  const TimePoint t0 = At("2026-03-09T13:05:00Z");
  std::vector<CSVExportRow> rows;
  for (int i = 0; i < 2000; i++)
    rows.push_back({t0 + std::chrono::seconds(i), "label", static_cast<float>(i)});

  LimitedWriter ok(std::numeric_limits<size_t>::max());
  ASSERT_TRUE(writeRecordingCSV(ok, ',', rows));
  EXPECT_GT(ok.writes.size(), 1u);
  // About 2000 lines of 23 to 26 bytes need many writes, none larger than the buffer.
  for (size_t n : ok.writes) EXPECT_LE(n, 4096u);

  // The first write of almost 4096 bytes fits the 5000-byte limit and the second exceeds it.
  // Exactly two calls then show that the writer stopped after the failure.
  LimitedWriter full(5000);
  auto st = writeRecordingCSV(full, ',', rows);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "disk full");
  EXPECT_EQ(full.writes.size(), 2u) << "no writes after the first failure";
}

// The streamed file against the in-memory one: each series' values oldest first, merged by time and
// then by the series' place in the list (the order storage's merged read gives), must give the same
// bytes as collecting every row, sorting and writing them.
TEST(CsvStream, SameBytesAsTheInMemoryFile) {
  struct Series {
    std::string label;
    std::vector<int64_t> ms;  // ascending
  };
  // Times are in Unix milliseconds. Each value, i*100 + k + 0.25, names its series and its
  // position, so a wrong cell can be traced back; these values are exact in float.
  const int64_t t0 = 1'773'061'500'000;  // 2026-03-09T13:05:00Z
  const std::vector<Series> series = {
      {"2::B::H[%]", {t0 + 480, t0 + 1480, t0 + 3480}},                         // a gap in second 2
      {"1::A::T[°C]", {t0 + 120, t0 + 1120, t0 + 2120, t0 + 2900, t0 + 3120}},  // twice in second 2
      {"0::C", {t0 + 120, t0 + 1120}},  // same first time as series 1, listed later, smaller label
      {"4::D;x \"q\"", {t0 + 5000}},    // first value late: last column; quoted label
      {"5::E", {}},                     // no value: no column
      {"0::C", {t0 + 120, t0 + 2500}},  // a label shared with series 2: equal times, later one wins
      {"0::Z", {-1500, -1}},            // before 1970: whole seconds round down
  };
  std::vector<CSVExportRow> rows;
  for (size_t i = 0; i < series.size(); i++) {
    for (size_t k = 0; k < series[i].ms.size(); k++) {
      rows.push_back(
          {FromUnixMillis(series[i].ms[k]), series[i].label, static_cast<float>(i * 100 + k) + 0.25f});
    }
  }
  // The stable sort keeps equal time and label in series order. This matches the merge below,
  // which breaks ties by lowest series index, so series 5's value replaces series 2's at t0+120 in
  // both files.
  SortExportRows(rows);

  for (char sep : {',', ';'}) {
    SCOPED_TRACE(std::string(1, sep));
    StringWriter whole;
    ASSERT_TRUE(writeRecordingCSV(whole, sep, rows));

    std::vector<std::string> labels;
    std::vector<std::optional<TimePoint>> first;
    for (const auto& s : series) {
      labels.push_back(s.label);
      first.push_back(s.ms.empty() ? std::nullopt : std::optional(FromUnixMillis(s.ms[0])));
    }
    // Series 6 has the earliest first time (-1500 ms), so "0::Z" is the first column. At t0+120
    // the ties break by label, giving "0::C" before "1::A::T[°C]".
    const CSVColumns cols = OrderExportColumns(labels, first);
    EXPECT_FALSE(cols.columnOf[4]);
    EXPECT_EQ(cols.columnOf[2], cols.columnOf[5]);
    StringWriter streamed;
    CSVLineWriter out(streamed, sep);
    out.Header(cols.labels);
    // next holds one cursor per series. Each round picks the series with the smallest next time,
    // and the strict < keeps the lowest index on ties.
    std::vector<size_t> next(series.size(), 0);
    for (;;) {
      std::optional<size_t> pick;
      for (size_t i = 0; i < series.size(); i++) {
        if (next[i] >= series[i].ms.size()) continue;
        if (!pick || series[i].ms[next[i]] < series[*pick].ms[next[*pick]]) pick = i;
      }
      if (!pick) break;
      const size_t i = *pick;
      out.Add(FromUnixMillis(series[i].ms[next[i]]), *cols.columnOf[i],
              static_cast<float>(i * 100 + next[i]) + 0.25f);
      next[i]++;
    }
    ASSERT_TRUE(out.Finish());
    EXPECT_EQ(streamed.str(), whole.str());
  }

  // Nothing to write: the header alone, as for no rows.
  StringWriter empty;
  CSVLineWriter none(empty, ',');
  // With no columns, no value can open a line, so Finish adds nothing after the header.
  none.Header({});
  ASSERT_TRUE(none.Finish());
  EXPECT_EQ(empty.str(), "timestamp\n");
}

TEST(CsvStream, StopsAtTheFirstWriteError) {
  const TimePoint t0 = At("2026-03-09T13:05:00Z");
  LimitedWriter full(5000);
  CSVLineWriter out(full, ',');
  const std::string label = "label";
  // A span of one label built from a pointer and a count.
  out.Header({&label, 1});
  int added = 0;
  // The loop stops on the first failure that Good reports, so fewer than 2000 values are added.
  for (int i = 0; i < 2000 && out.Good(); i++, added++) out.Add(t0 + std::chrono::seconds(i), 0, 1.5f);
  EXPECT_LT(added, 2000);
  auto st = out.Finish();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "disk full");
  // The streaming path makes the same two writes as writeRecordingCSV before it stops.
  EXPECT_EQ(full.writes.size(), 2u) << "no writes after the first failure";
}

}  // namespace
}  // namespace tarn::service
