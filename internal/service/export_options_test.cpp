// Options of the CSV export, on a recording that spans the end of daylight-saving time in Berlin
// (2026-10-25, 03:00 CEST becomes 02:00 CET at 01:00 UTC), so local times repeat an hour there.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/timeutil.h"
#include "internal/service/dispatcher.h"
#include "internal/service/fake_shell.h"
#include "internal/tarn/test_util.h"

namespace tarn::service {
namespace {

using std::chrono::milliseconds;

// Dereferences the parse result without a check, so every literal passed here must be valid RFC
// 3339.
TimePoint At(const char* rfc3339) { return *ParseRFC3339(rfc3339); }

// Reads the file as raw bytes, so the comparisons see exact line endings and UTF-8 units. A file
// that is not there reads as an empty string.
std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class ExportOptions : public ::testing::Test {
 protected:
  void SetUp() override {
    // Keeps the caller's TZ so TearDown can restore it. Otherwise later tests in the same process
    // would run on Berlin local time.
    if (const char* tz = std::getenv("TZ")) oldTz_ = tz;
    setenv("TZ", "Europe/Berlin", 1);
    // tzset makes the C library reread TZ; setenv alone does not change what the local-time
    // conversions use.
    tzset();
    db_ = testing::OpenDb(dir_.File("e.db"));
    ASSERT_TRUE(db_);
    TarnSensorService::Config cfg;
    cfg.Db = db_;
    cfg.Events = &shell_;
    svc_ = std::make_shared<TarnSensorService>(cfg);
    auto rec = db_->CreateRecording("run", "{}");
    ASSERT_TRUE(rec);
    rec_ = rec->id;
    ASSERT_TRUE(db_->StopRecording(rec_));
    // Start and end as the recording stored them.
    sqlite3* raw = nullptr;
    // A second connection to the same file overwrites the stored start and end. That way the
    // metadata times are fixed values, not the clock at CreateRecording. The busy timeout lets it
    // wait while db_ holds a lock.
    ASSERT_EQ(sqlite3_open(dir_.File("e.db").c_str(), &raw), SQLITE_OK);
    sqlite3_busy_timeout(raw, 5000);
    const std::string sql =
        fmt::format("UPDATE recording SET start_time_ms={}, end_time_ms={} WHERE id={}",
                    ToUnixMillis(At("2026-10-25T00:59:58Z")), ToUnixMillis(At("2026-10-25T01:00:10Z")), rec_);
    ASSERT_EQ(sqlite3_exec(raw, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(raw);
    // Three values of sensor 7, channel 1. One falls before the change (00:59:59Z, local
    // 02:59:59+02:00) and one at it. The value at 01:00:01.5Z appears as 01:00:01Z, which shows
    // rows are keyed by whole second.
    for (auto [t, v] : std::vector<std::pair<const char*, float>>{{"2026-10-25T00:59:59Z", 1.5f},
                                                                  {"2026-10-25T01:00:00Z", 2.25f},
                                                                  {"2026-10-25T01:00:01.5Z", -3.0f}}) {
      ASSERT_TRUE(db_->InsertValuesForRecording(rec_, 7, "AAAAAAA", 1, db::TimeValue{At(t), v}));
    }
    // This value at 01:00:00.5Z shares the 01:00:00Z line with 2.25, because both fall in the same
    // second.
    ASSERT_TRUE(db_->InsertValuesForRecording(rec_, 8, "BBBBBBB", 2,
                                              db::TimeValue{At("2026-10-25T01:00:00.5Z"), 40.0f}));
    // Only sensor 7 gets properties, so the sensor and firmware lines of column 2 come out empty
    // in the metadata cases.
    ASSERT_TRUE(db_->UpdateDeviceProperties(
        7, "AAAAAAA",
        R"({"serial":7,"hash":"AAAAAAA","name":"Bath, left","sw_vers":"2.1","channels":{"1":{"nb":1,"name":"T","unit":"°C"}}})"));
    // Two notes fall inside one second (.2 and .9). The third is at 01:00:05Z, where no value
    // exists.
    ASSERT_TRUE(db_->AddNote(rec_, At("2026-10-25T01:00:00.2Z"), "heater on"));
    ASSERT_TRUE(db_->AddNote(rec_, At("2026-10-25T01:00:00.9Z"), "lid; open"));
    ASSERT_TRUE(db_->AddNote(rec_, At("2026-10-25T01:00:05Z"), "after the values"));
  }
  // The database is closed before TZ is restored. An unset TZ is unset again rather than set to an
  // empty string.
  void TearDown() override {
    if (db_) (void)db_->Close();
    if (oldTz_) {
      setenv("TZ", oldTz_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

  // The export writes its columns in this order, and the labels are built as
  // serial::hash::channel[unit].
  const std::vector<CSVExportChannel> channels_ = {{7, "AAAAAAA", 1, "T", "°C"},
                                                   {8, "BBBBBBB", 2, "RH", "%"}};
  std::optional<std::string> oldTz_;
  testing::TempDir dir_;
  std::shared_ptr<db::Db> db_;
  FakeShell shell_;
  std::shared_ptr<TarnSensorService> svc_;
  int64_t rec_ = 0;
};

TEST_F(ExportOptions, Table) {
  const std::string header = "timestamp,7::AAAAAAA::T[°C],8::BBBBBBB::RH[%]\n";
  const std::string plain = header +
                            "2026-10-25T00:59:59Z,1.5,\n"
                            "2026-10-25T01:00:00Z,2.25,40\n"
                            "2026-10-25T01:00:01Z,-3,\n";
  // A field with no value still gets its line, with nothing after the colon.
  const std::string columnsBlock =
      "# column 1 label: 7::AAAAAAA::T[°C]\n# column 1 serial: 7\n# column 1 hash: AAAAAAA\n"
      "# column 1 sensor: Bath, left\n# column 1 channel: T\n# column 1 unit: °C\n# column 1 address: \n"
      "# column 1 firmware: 2.1\n"
      "# column 2 label: 8::BBBBBBB::RH[%]\n# column 2 serial: 8\n# column 2 hash: BBBBBBB\n"
      "# column 2 sensor: \n# column 2 channel: RH\n# column 2 unit: %\n# column 2 address: \n"
      "# column 2 firmware: \n";
  // name feeds SCOPED_TRACE. A null options value selects the overload that takes no options at
  // all.
  const struct {
    const char* name;
    Json options;
    const char* delimiter;
    std::string want;
  } cases[] = {
      {"no options is today's format", nullptr, ",", plain},
      {"empty options are the same", Json::object(), ",", plain},
      {"utc spelled out", Json{{"time", "utc"}, {"metadata", "none"}, {"notes", false}}, ",", plain},
      // Local clock times repeat 02:xx; the offsets keep the lines apart.
      {"local time across the change", Json{{"time", "local"}}, ",",
       header + "2026-10-25T02:59:59+02:00,1.5,\n"
                "2026-10-25T02:00:00+01:00,2.25,40\n"
                "2026-10-25T02:00:01+01:00,-3,\n"},
      {"decimal comma preset overrides the delimiter", Json{{"decimalComma", true}}, ",",
       "timestamp;7::AAAAAAA::T[°C];8::BBBBBBB::RH[%]\n"
       "2026-10-25T00:59:59Z;1,5;\n"
       "2026-10-25T01:00:00Z;2,25;40\n"
       "2026-10-25T01:00:01Z;-3;\n"},
      {"metadata as comments", Json{{"metadata", "comments"}}, ",",
       "# recording: run\n# start: 2026-10-25T00:59:58Z\n# end: 2026-10-25T01:00:10Z\n# time: utc\n" +
           columnsBlock + plain},
      // Notes of one second share a cell; one without values gets a line of its own.
      {"notes column", Json{{"notes", true}}, ",",
       "timestamp,7::AAAAAAA::T[°C],8::BBBBBBB::RH[%],notes\n"
       "2026-10-25T00:59:59Z,1.5,,\n"
       "2026-10-25T01:00:00Z,2.25,40,heater on | lid; open\n"
       "2026-10-25T01:00:01Z,-3,,\n"
       "2026-10-25T01:00:05Z,,,after the values\n"},
      {"visible range holds exactly that range",
       Json{{"from", "2026-10-25T01:00:00Z"}, {"to", "2026-10-25T01:00:00.6Z"}, {"notes", true}}, ",",
       "timestamp,7::AAAAAAA::T[°C],8::BBBBBBB::RH[%],notes\n"
       "2026-10-25T01:00:00Z,2.25,40,heater on\n"},
  };
  // Every case writes the same out.csv and expects exactly its own bytes, so each export must
  // replace the earlier file.
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    const std::string path = dir_.File("out.csv");
    std::optional<CSVExportOptions> options;
    // An empty JSON object still goes through ParseCSVExportOptions. It must give the same plain
    // bytes as passing no options.
    if (!tc.options.is_null()) {
      auto parsed = ParseCSVExportOptions(tc.options);
      ASSERT_TRUE(parsed) << parsed.error().Message();
      options = *parsed;
    }
    // "," is passed in every case; the decimalComma case shows that preset replacing it with ';'.
    auto st = options ? svc_->ExportRecordingCSV(rec_, channels_, tc.delimiter, path, *options)
                      : svc_->ExportRecordingCSV(rec_, channels_, tc.delimiter, path);
    ASSERT_TRUE(st) << st.error().Message();
    EXPECT_EQ(ReadText(path), tc.want);
  }
}

// The default bytes are those of the plain format writer for the same values.
TEST_F(ExportOptions, DefaultMatchesThePlainWriter) {
  // Four rows, of which the 40 at 01:00:00.5Z merges into the 01:00:00Z line, as in the Table
  // cases.
  std::vector<CSVExportRow> rows = {
      {At("2026-10-25T00:59:59Z"), "7::AAAAAAA::T[°C]", 1.5f},
      {At("2026-10-25T01:00:00Z"), "7::AAAAAAA::T[°C]", 2.25f},
      {At("2026-10-25T01:00:00.5Z"), "8::BBBBBBB::RH[%]", 40.0f},
      {At("2026-10-25T01:00:01.5Z"), "7::AAAAAAA::T[°C]", -3.0f},
  };
  StringWriter want;
  ASSERT_TRUE(writeRecordingCSV(want, ',', rows));
  // A default-constructed CSVExportOptions must give these bytes, so every default matches the
  // plain format.
  ASSERT_TRUE(svc_->ExportRecordingCSV(rec_, channels_, ",", dir_.File("d.csv"), CSVExportOptions{}));
  EXPECT_EQ(ReadText(dir_.File("d.csv")), want.str());
}

TEST_F(ExportOptions, SidecarFileNextToTheCsv) {
  // The sidecar gets local times. The stored start 00:59:58Z becomes 02:59:58+02:00, and the end
  // 01:00:10Z becomes 02:00:10+01:00, after the clocks went back.
  auto options = ParseCSVExportOptions(Json{{"metadata", "sidecar"}, {"time", "local"}});
  ASSERT_TRUE(options);
  // An upper-case extension still yields run.json next to it.
  const std::string path = dir_.File("run.CSV");
  ASSERT_TRUE(svc_->ExportRecordingCSV(rec_, channels_, ",", path, *options));
  // rfind with position 0 only tests for a prefix, so this checks that the file starts with the
  // header line.
  EXPECT_EQ(ReadText(path).rfind("timestamp,", 0), 0u);  // no comments in the CSV itself
  const Json meta = Json::parse(ReadText(dir_.File("run.json")));
  EXPECT_EQ(meta["recording"], "run");
  EXPECT_EQ(meta["start"], "2026-10-25T02:59:58+02:00");
  EXPECT_EQ(meta["end"], "2026-10-25T02:00:10+01:00");
  ASSERT_EQ(meta["columns"].size(), 2u);
  EXPECT_EQ(meta["columns"][0], (Json{{"label", "7::AAAAAAA::T[°C]"},
                                      {"serial", 7},
                                      {"hash", "AAAAAAA"},
                                      {"sensor", "Bath, left"},
                                      {"channel", "T"},
                                      {"unit", "°C"},
                                      {"address", ""},
                                      {"firmware", "2.1"}}));
  // A dot in a directory name is not an extension, so ".json" is appended to the whole path.
  EXPECT_EQ(ExportSidecarPath("/a.b/x"), "/a.b/x.json");
  EXPECT_EQ(ExportSidecarPath("/a/x.csv"), "/a/x.json");
}

TEST_F(ExportOptions, BadOptionsThroughTheBridgeWriteNothing) {
  // The bridge parses the JSON options itself, so parse failures come back as "error" text instead
  // of a failed Result.
  ServiceDispatcher dispatcher(svc_, 1);
  const Json ch = Json::array({Json{{"sensorId", 7}, {"sensorHash", "AAAAAAA"}, {"channel", 1}}});
  const struct {
    Json options;
    const char* wantPart;
  } cases[] = {
      {Json{{"time", "berlin"}}, "\"time\" must be \"utc\" or \"local\""},
      {Json{{"metadata", true}}, "\"metadata\" must be"},
      {Json{{"notes", "yes"}}, "\"notes\" must be true or false"},
      {Json{{"from", "yesterday"}}, "\"from\""},
      {Json{{"from", "2026-10-25T01:00:01Z"}, {"to", "2026-10-25T01:00:00Z"}}, "\"to\" is before \"from\""},
      {Json{{"colour", "red"}}, "unknown option \"colour\""},
      {Json::array(), "argument 5 (options) must be an object"},
  };
  // All cases share one path, and the check after the loop finds no file. Every bad option
  // therefore fails before anything is written.
  const std::string path = dir_.File("bad.csv");
  for (const auto& tc : cases) {
    // The options are the fifth argument; an array there fails with "argument 5 (options)".
    auto answer = dispatcher.CallSync("ExportRecordingCSV", Json::array({rec_, ch, ",", path, tc.options}));
    ASSERT_TRUE(answer.contains("error")) << tc.options.dump();
    EXPECT_NE(answer["error"].get<std::string>().find(tc.wantPart), std::string::npos) << answer["error"];
  }
  EXPECT_FALSE(std::filesystem::exists(path));
  // The same call with a valid option succeeds, so the failures above come from the options alone.
  auto ok = dispatcher.CallSync("ExportRecordingCSV",
                                Json::array({rec_, ch, ",", path, Json{{"decimalComma", true}}}));
  EXPECT_TRUE(ok.contains("result")) << ok.dump();
}

}  // namespace
}  // namespace tarn::service
