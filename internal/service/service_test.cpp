/*
 * Tests TarnSensorService against a temporary database, with a FakeShell standing in for window
 * lookup and the event sink, and optionally a Tarn manager. The cases cover the answers of a
 * service whose Config is empty, the order of argument checks, and the start/stop/delete lifecycle
 * with the kRecordingsChanged events it sends. They also cover device listing and deactivation,
 * value queries with bounds and reduction, and CSV export. ExportTest rewrites recording windows
 * straight in SQLite so that each recording's start and end are exact. Its Line helper formats the
 * timestamp expected in a CSV row.
 */
#include "internal/service/service.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/timeutil.h"
#include "internal/service/fake_shell.h"
#include "internal/tarn/test_util.h"

namespace tarn::service {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using testing::TempDir;

// Reads the whole file as bytes; if the file cannot be opened, nothing is copied and the result is
// an empty string.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class ServiceTest : public ::testing::Test {
 protected:
  // An ASSERT in SetUp stops the test before its body runs when the database cannot be opened.
  void SetUp() override {
    db_ = testing::OpenDb(dir_.File("test.db"));
    ASSERT_TRUE(db_);
  }
  // The manager, which was given db_, is shut down before the database is closed. Either may be
  // absent, when Make was never called with a manager or SetUp failed.
  void TearDown() override {
    if (manager_) manager_->Shutdown();
    if (db_) (void)db_->Close();
  }

  // A service with storage, window lookup and events; with a manager when `withTarn`.
  std::shared_ptr<TarnSensorService> Make(bool withTarn = true, std::string exportRoot = "") {
    TarnSensorService::Config cfg;
    cfg.Db = db_;
    // The lambda captures this, so shell_ must outlive the service; the fixture owns both.
    cfg.GetWindow = [this](const std::string& name) { return shell_.GetWindow(name); };
    // The leading spaces and trailing newline are there for AppVersionIsTrimmed to check.
    cfg.Version = "  v1.0.0-a1adc7c\n";
    cfg.Events = &shell_;
    cfg.ExportRoot = std::move(exportRoot);
    auto svc = std::make_shared<TarnSensorService>(std::move(cfg));
    if (withTarn) {
      // The manager is kept in manager_ so that TearDown can shut it down; WithoutListener is
      // passed so that only values the test stores itself appear.
      manager_ = tarn::Tarn::New(Context::New(), db_, {tarn::WithoutListener()});
      svc->SetTarn(manager_);
    }
    return svc;
  }

  // Counts the FakeShell's recorded events whose name matches; bools add as 0 or 1.
  int Emitted(const std::string& name) const {
    int n = 0;
    for (const auto& e : shell_.Events()) n += e.name == name;
    return n;
  }

  // Stores values of one channel under a recording at the given times (seconds after t0).
  void Store(int64_t rec, uint32_t serial, const std::string& hash, uint8_t ch, TimePoint t0,
             std::vector<int> secs, float base = 0) {
    // Example: secs {1,2,3} with base 20 stores 21, 22 and 23 at t0+1s..t0+3s. An ASSERT here
    // returns only from Store, not from the calling test.
    for (int s : secs) {
      ASSERT_TRUE(
          db_->InsertValuesForRecording(rec, serial, hash, ch, db::TimeValue{t0 + seconds(s), base + s}));
    }
  }

  TempDir dir_;
  std::shared_ptr<db::Db> db_;
  std::shared_ptr<tarn::Tarn> manager_;
  FakeShell shell_;
};

// A default Config has no database, no window lookup and no manager. Reads come back empty, while
// calls return errors. Argument checks come before readiness: DeleteRecording(0) reports the id,
// DeleteRecording(3) reports the missing database.
TEST_F(ServiceTest, NotReadyAnswers) {
  TarnSensorService none(TarnSensorService::Config{});
  EXPECT_EQ(none.AppVersion(), "");
  EXPECT_TRUE(none.GetDevices()->empty());
  EXPECT_TRUE(none.GetRecordings()->empty());
  EXPECT_FALSE(none.GetRecording(1)->has_value());
  EXPECT_TRUE(none.GetRecordingSensors(1)->empty());
  EXPECT_FALSE(none.GetRecordingState().Active);

  struct Case {
    const char* what;
    std::function<Status()> call;
    std::string want;
  } cases[] = {
      {"StartRecording", [&] { return Status(none.StartRecording("x", {}).map([](auto&&) {})); },
       "tarn service not ready"},
      {"StopRecording", [&] { return Status(none.StopRecording().map([](auto&&) {})); },
       "tarn service not ready"},
      {"DeleteRecording(0)", [&] { return none.DeleteRecording(0); }, "recording id must be positive"},
      {"DeleteRecording(-4)", [&] { return none.DeleteRecording(-4); }, "recording id must be positive"},
      {"DeleteRecording(3)", [&] { return none.DeleteRecording(3); }, "db service not ready"},
      {"DeactivateDevice(0)", [&] { return none.DeactivateDevice(0, "ABCDEFG"); }, "serial must be positive"},
      {"DeactivateDevice(5)", [&] { return none.DeactivateDevice(5, "ABCDEFG"); }, "db service not ready"},
      {"ShowRecordWindow", [&] { return none.ShowRecordWindow(); }, "record window not found"},
      {"GetRecordingValues(0)",
       [&] { return Status(none.GetRecordingValues(0, 1, "H", 1, {}, {}).map([](auto&&) {})); },
       "recording id must be positive"},
      {"GetRecordingValues(1)",
       [&] { return Status(none.GetRecordingValues(1, 1, "H", 1, {}, {}).map([](auto&&) {})); },
       "db service not ready"},
      {"GetRecordingValuesReduced(-1)",
       [&] { return Status(none.GetRecordingValuesReduced(-1, 1, "H", 1, {}, {}, 10).map([](auto&&) {})); },
       "recording id must be positive"},
      {"GetRecordingValuesReduced(1)",
       [&] { return Status(none.GetRecordingValuesReduced(1, 1, "H", 1, {}, {}, 10).map([](auto&&) {})); },
       "db service not ready"},
      {"ExportRecordingCSV",
       [&] {
         // The arguments are valid here, so the failure comes from readiness alone.
         return none.ExportRecordingCSV(1, {{1, "H", 1, "", ""}}, ",", "/tmp/x.csv");
       },
       "export service is not ready"},
  };
  // Each case must fail, and its message is compared word for word.
  for (const auto& c : cases) {
    auto st = c.call();
    ASSERT_FALSE(st) << c.what;
    EXPECT_EQ(st.error().Message(), c.want) << c.what;
  }
}

// The checks run in a fixed order: id, channels, path, then recording lookup. For example, {0, {},
// ""} is wrong three ways but reports only the id.
TEST_F(ServiceTest, ExportArgumentChecksInOrder) {
  auto svc = Make(false);
  const std::vector<CSVExportChannel> one = {{1, "H", 1, "", ""}};
  struct Case {
    int64_t id;
    std::vector<CSVExportChannel> channels;
    std::string path;
    std::string want;
  } cases[] = {
      {0, {}, "", "invalid recording id"},
      {-1, one, "x.csv", "invalid recording id"},
      {1, {}, "", "no channels selected for export"},
      {1, one, "", "output path is required"},
      {99, one, dir_.File("x.csv"), "recording 99 not found"},
  };
  for (const auto& c : cases) {
    auto st = svc->ExportRecordingCSV(c.id, c.channels, ",", c.path);
    ASSERT_FALSE(st) << c.want;
    EXPECT_EQ(st.error().Message(), c.want);
  }
}

// The configured "  v1.0.0-a1adc7c\n" comes back without the surrounding whitespace.
TEST_F(ServiceTest, AppVersionIsTrimmed) { EXPECT_EQ(Make(false)->AppVersion(), "v1.0.0-a1adc7c"); }

TEST_F(ServiceTest, RecordingLifecycleAndEvents) {
  auto svc = Make();
  // Stop while idle: none, no error, but the pages are told all the same.
  auto stopped = svc->StopRecording();
  ASSERT_TRUE(stopped);
  EXPECT_FALSE(stopped->has_value());
  // One event has been sent, although nothing was stopped.
  EXPECT_EQ(Emitted(kRecordingsChanged), 1);

  const auto before = std::chrono::system_clock::now();
  auto rec = svc->StartRecording("", std::nullopt);
  ASSERT_TRUE(rec) << rec.error().Message();
  // A blank name becomes "Recording " plus a timestamp; its length is compared with a sample of
  // the same format.
  EXPECT_EQ(rec->Name.rfind("Recording ", 0), 0u);
  EXPECT_EQ(rec->Name.size(), std::string("Recording 2026-03-09 14:05:00").size());
  EXPECT_EQ(rec->Properties, Json::object());
  // A running recording serializes without an "end" key.
  EXPECT_EQ(Json(*rec).count("end"), 0u);
  // This allows one second of slack between the stored start and the clock read just before.
  EXPECT_GE(rec->Start + seconds(1), before);
  EXPECT_EQ(Emitted(kRecordingsChanged), 2);

  auto again = svc->StartRecording("second", Json{{"description", "d"}});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message(), "recording already active");
  EXPECT_EQ(Emitted(kRecordingsChanged), 2) << "a failed start sends nothing";

  auto state = svc->GetRecordingState();
  ASSERT_TRUE(state.Active);
  ASSERT_TRUE(state.Recording);
  EXPECT_EQ(state.Recording->ID, rec->ID);

  // Deletion is refused while the recording is running; it succeeds after the stop (see below).
  auto del = svc->DeleteRecording(rec->ID);
  ASSERT_FALSE(del);
  EXPECT_EQ(del.error().Message(), "cannot delete active recording");

  auto ended = svc->StopRecording();
  ASSERT_TRUE(ended);
  ASSERT_TRUE(ended->has_value());
  // After the stop, End is set.
  EXPECT_NE((*ended)->End, TimePoint{});
  EXPECT_FALSE(svc->GetRecordingState().Active);

  auto named = svc->StartRecording("Kept", Json{{"description", "window sill"}});
  ASSERT_TRUE(named);
  EXPECT_EQ(named->Properties, (Json{{"description", "window sill"}}));
  ASSERT_TRUE(svc->StopRecording());

  auto list = svc->GetRecordings();
  ASSERT_TRUE(list);
  // Both stopped recordings are listed before one is deleted.
  ASSERT_EQ(list->size(), 2u);
  ASSERT_TRUE(svc->DeleteRecording(rec->ID));
  EXPECT_EQ(svc->GetRecordings()->size(), 1u);
  // A deleted id is not an error: the call succeeds with an empty optional.
  auto missing = svc->GetRecording(rec->ID);
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->has_value());
}

TEST_F(ServiceTest, StartRecordingRejectsNonObjectProperties) {
  auto svc = Make();
  // Array properties are refused, and no recording is left active afterwards.
  auto r = svc->StartRecording("x", Json::array({1, 2}));
  ASSERT_FALSE(r);
  EXPECT_FALSE(svc->GetRecordingState().Active);
}

TEST_F(ServiceTest, GetDevicesListsStoredRows) {
  auto svc = Make();
  // Serial 20 is stored before 10, yet the list returns 10 first (j[0]).
  ASSERT_TRUE(db_->UpdateDeviceProperties(
      20, "BBBBBBB",
      R"j({"serial":20,"hash":"BBBBBBB","name":"TH1","sw_vers":"v1.4 (r2)","channels":{"1":{"nb":1,"name":"Temperature","unit":"°C","fmt":"%.1f"}}})j"));
  ASSERT_TRUE(db_->UpdateDeviceProperties(10, "AAAAAAA", ""));
  auto list = svc->GetDevices();
  ASSERT_TRUE(list) << list.error().Message();
  ASSERT_EQ(list->size(), 2u);
  Json j = *list;
  EXPECT_EQ(j[0]["serial"], 10);
  EXPECT_FALSE(j[0].contains("properties")) << "empty properties are left out";
  // With no listener nothing is online, and no "address" key is written.
  EXPECT_EQ(j[0]["online"], false);
  EXPECT_FALSE(j[0].contains("address"));
  EXPECT_EQ(j[1]["properties"]["channels"]["1"]["unit"], "°C");
  EXPECT_EQ(j[1]["properties"]["sw_vers"], "v1.4 (r2)");

  // A "serial" that is a string makes the whole GetDevices call fail, not just skip that row.
  ASSERT_TRUE(db_->UpdateDeviceProperties(30, "CCCCCCC", R"({"serial":"not a number"})"));
  EXPECT_FALSE(svc->GetDevices()) << "a properties document that does not parse fails the call";
}

TEST_F(ServiceTest, DeactivateDeviceDeletesOrDeactivates) {
  auto svc = Make();
  // Unreferenced, blank hash: the row "00000000" is deleted.
  ASSERT_TRUE(db_->UpdateDeviceProperties(5, "00000000", "{}"));
  ASSERT_TRUE(svc->DeactivateDevice(5, "   "));
  EXPECT_TRUE(svc->GetDevices()->empty());

  // Referenced by a recording: only deactivated, the values stay.
  auto rec = db_->CreateRecording("r", "{}");
  ASSERT_TRUE(rec);
  Store(rec->id, 7, "HHHHHHH", 1, std::chrono::system_clock::now(), {0, 1});
  // Marks the device active so that GetDevices lists it before the call under test.
  ASSERT_TRUE(db_->SetDeviceDeactivated(7, "HHHHHHH", false));
  ASSERT_EQ(svc->GetDevices()->size(), 1u);
  ASSERT_TRUE(svc->DeactivateDevice(7, " HHHHHHH "));
  EXPECT_TRUE(svc->GetDevices()->empty());
  // Deactivation keeps the stored values: both samples are still readable.
  EXPECT_EQ(svc->GetValues(7, "HHHHHHH", 1, std::nullopt, std::nullopt, false, false)->Value.size(), 2u);

  // Deleting the recording purges the deactivated device.
  ASSERT_TRUE(svc->DeleteRecording(rec->id));
  // After the only referencing recording is gone, no references remain and the device's properties
  // read as empty.
  EXPECT_EQ(*db_->CountRecordingReferences(7, "HHHHHHH"), 0);
  EXPECT_EQ(*db_->GetDeviceProperties(7, "HHHHHHH"), "");
}

TEST_F(ServiceTest, RecordingSensorsAreNamed) {
  auto svc = Make();
  auto rec = db_->CreateRecording("r", "{}");
  ASSERT_TRUE(rec);
  const auto t0 = std::chrono::system_clock::now();
  // Serial 1234 has no stored properties, so its name falls back to "Sensor 1234"; its three
  // samples are counted.
  Store(rec->id, 1234, "AAAAAAA", 1, t0, {0, 1, 2});
  Store(rec->id, 77, "BBBBBBB", 1, t0, {0});
  ASSERT_TRUE(db_->UpdateDeviceProperties(77, "BBBBBBB", R"({"name":"Tarn TH1"})"));
  auto sensors = svc->GetRecordingSensors(rec->id);
  ASSERT_TRUE(sensors);
  ASSERT_EQ(sensors->size(), 2u);
  std::map<uint32_t, RecordingSensor> by;
  for (const auto& s : *sensors) by[s.Serial] = s;
  EXPECT_EQ(by[1234].Name, "Sensor 1234");
  EXPECT_EQ(by[1234].NumberOfSamples, 3);
  EXPECT_EQ(by[77].Name, "Tarn TH1");
  // The sample count serializes under "number_of_samples".
  EXPECT_EQ(Json(by[77])["number_of_samples"], 1);
}

TEST_F(ServiceTest, ShowRecordWindow) {
  auto svc = Make(false);
  // No manager is needed; the FakeShell creates the records window on request and reports it
  // visible afterwards.
  ASSERT_TRUE(svc->ShowRecordWindow());
  ASSERT_TRUE(shell_.Records());
  EXPECT_TRUE(shell_.Records()->IsVisible());
}

TEST_F(ServiceTest, GetValuesPassesBoundsThrough) {
  auto svc = Make(false);
  auto rec = db_->CreateRecording("r", "{}");
  // A fixed t0 keeps the stored times the same on every run.
  const auto t0 = FromUnixMillis(1'700'000'000'000);
  Store(rec->id, 3, "H", 2, t0, {0, 1, 2, 3, 4});
  // Bounds 1s..3s keep three of the five values. With the last flag true they come newest first:
  // 3, 2, 1.
  auto tv = svc->GetValues(3, "H", 2, t0 + seconds(1), t0 + seconds(3), false, true);
  ASSERT_TRUE(tv);
  EXPECT_EQ(tv->Value, (std::vector<float>{3, 2, 1}));
  Json j = *tv;
  // Values serialize as floats, so 3 is written as 3.0.
  EXPECT_EQ(j["value"].dump(), "[3.0,2.0,1.0]");
  EXPECT_EQ(j["time"].size(), 3u);
}

TEST_F(ServiceTest, GetValuesReducedKeepsExtremes) {
  auto svc = Make(false);
  auto rec = db_->CreateRecording("r", "{}");
  const auto t0 = FromUnixMillis(1'700'000'000'000);
  // 1000 one-second samples, all 1.0 except index 517.
  for (int i = 0; i < 1000; ++i) {
    // A flat line with one spike that a chart of the whole series must still show.
    const float v = i == 517 ? 99.0f : 1.0f;
    ASSERT_TRUE(db_->InsertValuesForRecording(rec->id, 3, "H", 2, db::TimeValue{t0 + seconds(i), v}));
  }

  auto reduced = svc->GetValuesReduced(3, "H", 2, std::nullopt, std::nullopt, 40);
  ASSERT_TRUE(reduced) << reduced.error().Message();
  // A target of 40 may yield up to two points more, but never loses the spike.
  EXPECT_LE(reduced->Value.size(), 42u);
  EXPECT_EQ(reduced->Time.size(), reduced->Value.size());
  EXPECT_EQ(*std::max_element(reduced->Value.begin(), reduced->Value.end()), 99.0f);
  EXPECT_TRUE(std::is_sorted(reduced->Time.begin(), reduced->Time.end()));

  // A window small enough comes back whole, exactly as GetValues gives it.
  auto window = svc->GetValuesReduced(3, "H", 2, t0 + seconds(10), t0 + seconds(19), 40);
  auto full = svc->GetValues(3, "H", 2, t0 + seconds(10), t0 + seconds(19), false, false);
  ASSERT_TRUE(window && full);
  EXPECT_EQ(window->Value, full->Value);
  EXPECT_EQ(window->Time, full->Time);

  // A target of zero points is an error.
  EXPECT_FALSE(svc->GetValuesReduced(3, "H", 2, std::nullopt, std::nullopt, 0));
}

// --- CSV export through the service -------------------------------------------------------------------

class ExportTest : public ServiceTest {
 protected:
  // svc_ has no manager; t0_ is floored to whole seconds so that Line() matches the exported
  // stamps.
  void SetUp() override {
    ServiceTest::SetUp();
    svc_ = Make(false);
    // Whole seconds an hour ago, so that windows and lines are easy to state.
    t0_ = std::chrono::floor<seconds>(std::chrono::system_clock::now() - std::chrono::hours(1));
  }
  // A recording whose window is [start, end] (no end: still running).
  int64_t Rec(TimePoint start, std::optional<TimePoint> end) {
    auto rec = db_->CreateRecording("r", "{}");
    EXPECT_TRUE(rec);
    // A second SQLite connection writes start_time_ms/end_time_ms directly. The 5000 ms busy
    // timeout waits out locks held by db_, and NULL marks a recording still running.
    sqlite3* raw = nullptr;
    EXPECT_EQ(sqlite3_open(dir_.File("test.db").c_str(), &raw), SQLITE_OK);
    sqlite3_busy_timeout(raw, 5000);
    const std::string sql =
        fmt::format("UPDATE recording SET start_time_ms={}, end_time_ms={} WHERE id={}", ToUnixMillis(start),
                    end ? std::to_string(ToUnixMillis(*end)) : "NULL", rec->id);
    EXPECT_EQ(sqlite3_exec(raw, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(raw);
    return rec->id;
  }
  // The expected CSV timestamp for t0_ + s seconds.
  std::string Line(int s) const { return FormatUTCSeconds(t0_ + seconds(s)); }

  std::shared_ptr<TarnSensorService> svc_;
  TimePoint t0_;
};

TEST_F(ExportTest, WritesTheRecordingsValuesAndOverwrites) {
  // Serial 1 with base 20 at 1, 2, 3 gives 21, 22, 23. Serial 2 with base 40 at 1 and 3 gives 41
  // and 43, so row 2 ends with an empty cell. The 500-byte filler shows that the file is replaced,
  // not appended to.
  const int64_t rec = Rec(t0_, t0_ + seconds(10));
  Store(rec, 1, "AAAAAAA", 1, t0_, {1, 2, 3}, 20);
  Store(rec, 2, "BBBBBBB", 1, t0_, {1, 3}, 40);
  const std::string path = dir_.File("out/sub/export.csv");
  std::filesystem::create_directories(dir_.File("out/sub"));
  std::ofstream(path) << std::string(500, 'x');
  std::vector<CSVExportChannel> channels = {
      {1, "AAAAAAA", 1, "Temperature", "°C"},
      {2, "BBBBBBB", 1, "Humidity", "%"},
      {0, "AAAAAAA", 1, "skipped: serial 0", ""},
      {1, "AAAAAAA", 0, "skipped: channel 0", ""},
  };
  ASSERT_TRUE(svc_->ExportRecordingCSV(rec, channels, ";", path));
  // Columns are headed serial::hash::name[unit]; the channels with serial 0 or channel 0 add no
  // column.
  EXPECT_EQ(ReadFile(path), "timestamp;1::AAAAAAA::Temperature[°C];2::BBBBBBB::Humidity[%]\n" + Line(1) +
                                ";21;41\n" + Line(2) + ";22;\n" + Line(3) + ";23;43\n");
}

TEST_F(ExportTest, CreatesMissingFolders) {
  const int64_t rec = Rec(t0_, t0_ + seconds(10));
  const std::string path = dir_.File("a/b/c/export.csv");
  // Serial 9 has no stored values, so it adds no column and the file holds only the header.
  ASSERT_TRUE(svc_->ExportRecordingCSV(rec, {{9, "H", 1, "", ""}}, ",", path));
  EXPECT_EQ(ReadFile(path), "timestamp\n");
  // umask can only be read by setting it, so it is set and restored; the created folders must be
  // 0755 less the umask.
  const mode_t mask = umask(0);
  umask(mask);
  struct stat st {};
  ASSERT_EQ(stat(dir_.File("a/b").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u & ~mask);
}

TEST_F(ExportTest, AllChannelsSkippedGivesHeaderOnly) {
  const int64_t rec = Rec(t0_, t0_ + seconds(10));
  const std::string path = dir_.File("empty.csv");
  // Both entries are skipped (serial 5 has channel 0), so even with a tab separator only the
  // header is written.
  ASSERT_TRUE(svc_->ExportRecordingCSV(rec, {{0, "H", 1, "", ""}, {5, "H", 0, "", ""}}, "\t", path));
  EXPECT_EQ(ReadFile(path), "timestamp\n");
}

TEST_F(ExportTest, OnlyValuesOfThatRecording) {
  // A value belongs to the recording it is stored under, whatever its time: the export of a recording
  // holds all of its values and none of another recording or of none.
  const int64_t first = Rec(t0_, t0_ + seconds(10));
  const int64_t second = Rec(t0_ + seconds(20), t0_ + seconds(30));
  const int64_t running = Rec(t0_ + seconds(40), std::nullopt);
  Store(first, 1, "AAAAAAA", 1, t0_, {1, 2});
  // Stamped before its recording's start (a wall clock set back while it ran).
  Store(first, 1, "AAAAAAA", 1, t0_, {-3});
  Store(second, 1, "AAAAAAA", 1, t0_, {21});
  Store(running, 1, "AAAAAAA", 1, t0_, {41});
  // A value stored outside any recording, between the two windows.
  ASSERT_TRUE(db_->InsertValues(
      1, "AAAAAAA", 1, std::vector<std::optional<db::TimeValue>>{db::TimeValue{t0_ + seconds(15), 15}}));
  // Stamped ahead of the clock (a wall clock set forward while it ran), and inside second's window.
  const TimePoint ahead = t0_ + std::chrono::hours(2);
  // Two hours past t0_, under running; it is exported last, after 41.
  ASSERT_TRUE(db_->InsertValuesForRecording(running, 1, "AAAAAAA", 1, db::TimeValue{ahead, 99}));
  ASSERT_TRUE(db_->InsertValuesForRecording(running, 1, "AAAAAAA", 1, db::TimeValue{t0_ + seconds(25), 25}));

  const std::vector<CSVExportChannel> ch = {{1, "AAAAAAA", 1, "", ""}};
  struct Case {
    int64_t id;
    std::string want;
  } cases[] = {
      {first, "timestamp,1::AAAAAAA\n" + Line(-3) + ",-3\n" + Line(1) + ",1\n" + Line(2) + ",2\n"},
      {second, "timestamp,1::AAAAAAA\n" + Line(21) + ",21\n"},
      {running, "timestamp,1::AAAAAAA\n" + Line(25) + ",25\n" + Line(41) + ",41\n" + FormatUTCSeconds(ahead) +
                    ",99\n"},
  };
  // The value at 15, stored under no recording, appears in none of the three files.
  for (const auto& c : cases) {
    const std::string path = dir_.File(fmt::format("rec{}.csv", c.id));
    ASSERT_TRUE(svc_->ExportRecordingCSV(c.id, ch, ",", path));
    EXPECT_EQ(ReadFile(path), c.want) << "recording " << c.id;
  }
}

// "Temperature" on channels 1 and 2 collides, so each label gets "(channel N)". Columns are
// ordered by label, putting Humidity first. The row reads 30, 10, 20 in that column order.
TEST_F(ExportTest, CollidingLabelsGetChannelNumbers) {
  const int64_t rec = Rec(t0_, t0_ + seconds(10));
  Store(rec, 1, "AAAAAAA", 1, t0_, {0}, 10);
  Store(rec, 1, "AAAAAAA", 2, t0_, {0}, 20);
  Store(rec, 1, "AAAAAAA", 3, t0_, {0}, 30);
  const std::string path = dir_.File("c.csv");
  ASSERT_TRUE(svc_->ExportRecordingCSV(rec,
                                       {{1, "AAAAAAA", 1, "Temperature", "°C"},
                                        {1, "AAAAAAA", 2, "Temperature", "°C"},
                                        {1, "AAAAAAA", 3, "Humidity", "%"},
                                        {1, "AAAAAAA", 3, "Humidity", "%"}},  // chosen twice: one column
                                       ",", path));
  EXPECT_EQ(ReadFile(path),
            "timestamp,1::AAAAAAA::Humidity[%],1::AAAAAAA::Temperature (channel 1)[°C],"
            "1::AAAAAAA::Temperature (channel 2)[°C]\n" +
                Line(0) + ",30,10,20\n");
}

// root/link points outside root. Relative paths are taken under root, while "..", absolute paths
// outside, the symlink and root itself are refused.
TEST_F(ExportTest, ConfinedToTheExportFolder) {
  const std::string root = dir_.File("exports");
  std::filesystem::create_directories(root);
  std::filesystem::create_directories(dir_.File("elsewhere"));
  std::filesystem::create_symlink(dir_.File("elsewhere"), root + "/link");
  auto svc = Make(false, root);
  const int64_t rec = Rec(t0_, t0_ + seconds(10));
  const std::vector<CSVExportChannel> one = {{1, "H", 1, "", ""}};

  struct Case {
    std::string path;
    bool ok;
  } cases[] = {
      {root + "/a.csv", true},
      {"relative/b.csv", true},
      {root + "/../escape.csv", false},
      {"../escape.csv", false},
      {dir_.File("outside.csv"), false},
      {root + "/link/through-link.csv", false},
      {root, false},
  };
  for (const auto& c : cases) {
    auto st = svc->ExportRecordingCSV(rec, one, ",", c.path);
    EXPECT_EQ(static_cast<bool>(st), c.ok) << c.path << ": " << (st ? "" : st.error().Message());
    if (!c.ok && !st) {
      EXPECT_EQ(st.error().Message(), "output path is outside the export folder") << c.path;
    }
  }
  // The relative path was written under root, with its missing "relative" folder created.
  EXPECT_TRUE(std::filesystem::exists(root + "/relative/b.csv"));
  EXPECT_FALSE(std::filesystem::exists(dir_.File("escape.csv")));
  EXPECT_FALSE(std::filesystem::exists(dir_.File("elsewhere/through-link.csv")));
}

}  // namespace
}  // namespace tarn::service
