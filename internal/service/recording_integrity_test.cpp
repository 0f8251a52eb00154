// What a recording stored is what the user gets back: the manager records virtual sensors on the
// virtual HID bus through the real listener and transport into a real storage file, and the service's
// export, charts and counts are compared with every value stored under the recording, while the wall
// clock steps an hour forward and back and other recordings of the same sensors run before and after.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "internal/service/service.h"
#include "internal/tarn/test_util.h"
#include "sim/demo.h"

namespace tarn::service {
namespace {

using std::chrono::milliseconds;
using testing::WaitFor;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class RecordingIntegrity : public ::testing::Test {
 protected:
  void SetUp() override {
    log_ = testing::CapturedLog::Install();
    db_ = testing::OpenDb(dir_.File("r.db"));
    ASSERT_TRUE(db_);
    TarnSensorService::Config cfg;
    cfg.Db = db_;
    svc_ = std::make_shared<TarnSensorService>(cfg);
    manager_ = tarn::Tarn::New(stop_, db_,
                               {tarn::WithHidApi(world_.Bus()), tarn::WithTopology(world_.Topology()),
                                tarn::WithTimeScale(0.05), tarn::WithWallClock([this] {
                                  return std::chrono::system_clock::now() + milliseconds(offsetMs_.load());
                                }),
                                tarn::WithDataCallback([this](const tarn::SensorMeasurement& m) {
                                  std::lock_guard lock(mu_);
                                  readings_[m.Serial]++;
                                  hashes_[m.Serial] = m.Hash;
                                })});
    svc_->SetTarn(manager_);
  }
  void TearDown() override {
    stop_->Cancel();
    manager_->Shutdown();
    (void)db_->Close();
    log_->Restore();
  }

  sim::PlugRequest Sensor(uint32_t serial, int channels) {
    sim::PlugRequest r;
    r.serial = serial;
    const char* names[] = {"Temperature", "Humidity", "CO2"};
    const char* units[] = {"°C", "%", "ppm"};
    for (int i = 0; i < channels; i++) {
      sim::SensorChannel ch;
      ch.symbol = std::string(1, static_cast<char>('A' + i));
      ch.name = names[i];
      ch.unit = units[i];
      r.channels.push_back(ch);
    }
    return r;
  }
  int Readings(uint32_t serial) {
    std::lock_guard lock(mu_);
    return readings_[serial];
  }
  std::string Hash(uint32_t serial) {
    std::lock_guard lock(mu_);
    return hashes_[serial];
  }
  // Records until every sensor has given `n` more readings.
  int64_t Record(const std::string& name, int n, const std::function<void()>& midway = nullptr) {
    auto rec = manager_->StartRecording(name, "{}");
    EXPECT_TRUE(rec);
    for (int half = 0; half < 2; half++) {
      const int a = Readings(11), b = Readings(12);
      EXPECT_TRUE(WaitFor([&] { return Readings(11) >= a + n / 2 && Readings(12) >= b + n / 2; }));
      if (half == 0 && midway) midway();
    }
    EXPECT_TRUE(manager_->StopRecording());
    return rec ? rec->ID : 0;
  }

  testing::TempDir dir_;
  std::shared_ptr<testing::CapturedLog> log_;
  sim::DemoWorld world_{sim::DemoWorld::Options{20.0}};
  std::shared_ptr<db::Db> db_;
  std::shared_ptr<TarnSensorService> svc_;
  std::shared_ptr<Context> stop_ = Context::New();
  std::shared_ptr<tarn::Tarn> manager_;
  std::atomic<int64_t> offsetMs_{0};
  std::mutex mu_;
  std::map<uint32_t, int> readings_;
  std::map<uint32_t, std::string> hashes_;
};

TEST_F(RecordingIntegrity, ExportChartsAndCountsHoldEveryValueOfTheRecordingAndNoOther) {
  ASSERT_TRUE(world_.Plug(Sensor(11, 2)));
  ASSERT_TRUE(world_.Plug(Sensor(12, 3)));
  ASSERT_TRUE(WaitFor([&] { return Readings(11) >= 2 && Readings(12) >= 2; }));

  // Recordings of the same sensors before and after; in the middle one, the wall clock steps an hour
  // forward and then two hours back.
  const int64_t before = Record("before", 6);
  const int64_t stepped = Record("stepped", 12, [&] {
    offsetMs_ = 3'600'000;
    const int a = Readings(11), b = Readings(12);
    EXPECT_TRUE(WaitFor([&] { return Readings(11) >= a + 6 && Readings(12) >= b + 6; }));
    offsetMs_ = -3'600'000;
  });
  offsetMs_ = 0;
  const int64_t after = Record("after", 6);
  manager_->Shutdown();  // no reading stored from here on

  struct Channel {
    uint32_t serial;
    uint8_t channel;
    std::string name, unit;
  };
  const std::vector<Channel> chosen = {{11, 1, "Temperature", "°C"}, {11, 2, "Humidity", "%"},
                                       {12, 1, "Temperature", "°C"}, {12, 2, "Humidity", "%"},
                                       {12, 3, "CO2", "ppm"},        {11, 9, "Missing", ""}};
  std::vector<CSVExportChannel> channels;
  for (const auto& c : chosen) channels.push_back({c.serial, Hash(c.serial), c.channel, c.name, c.unit});

  const auto now = std::chrono::system_clock::now();
  std::map<int64_t, std::set<int64_t>> timesOf;  // per recording: the stamps (ms) of sensor 11, channel 1
  for (const int64_t rec : {before, stepped, after}) {
    SCOPED_TRACE(rec);
    // Every value stored under the recording, read back channel by channel: the reference.
    std::vector<CSVExportRow> rows;
    size_t perChannel = 0;
    for (const auto& c : chosen) {
      auto tv =
          svc_->GetRecordingValues(rec, c.serial, Hash(c.serial), c.channel, std::nullopt, std::nullopt);
      ASSERT_TRUE(tv) << tv.error().Message();
      const std::string label = formatExportChannelLabel(c.serial, Hash(c.serial), c.name, c.unit);
      for (size_t i = 0; i < tv->Time.size(); i++) rows.push_back({tv->Time[i], label, tv->Value[i]});
      if (c.serial == 11 && c.channel == 1) {
        perChannel = tv->Time.size();
        for (const auto& t : tv->Time) timesOf[rec].insert(db::ToMillis(t));
        // The chart's reduced read of a budget that fits gives the same values.
        auto reduced =
            svc_->GetRecordingValuesReduced(rec, 11, Hash(11), 1, std::nullopt, std::nullopt, 100'000);
        ASSERT_TRUE(reduced);
        EXPECT_EQ(reduced->Time, tv->Time);
        EXPECT_EQ(reduced->Value, tv->Value);
      }
    }
    // At least 6 readings came after each start; the first may have been triggered before it and so
    // belongs to no recording.
    ASSERT_GE(perChannel, 5u);

    // The recording's count is the number of readings stored under it.
    auto sensors = svc_->GetRecordingSensors(rec);
    ASSERT_TRUE(sensors);
    ASSERT_EQ(sensors->size(), 2u);
    EXPECT_EQ((*sensors)[0].Serial, 11u);
    EXPECT_EQ(static_cast<size_t>((*sensors)[0].NumberOfSamples), perChannel);

    // The export is exactly the file of those values.
    SortExportRows(rows);
    StringWriter want;
    ASSERT_TRUE(writeRecordingCSV(want, ';', rows));
    const std::string path = dir_.File("rec" + std::to_string(rec) + ".csv");
    ASSERT_TRUE(svc_->ExportRecordingCSV(rec, channels, ";", path));
    EXPECT_EQ(ReadFile(path), want.str());
  }

  // The stepped recording holds values stamped in all three clock phases.
  const auto& stepTimes = timesOf[stepped];
  const int64_t nowMs = db::ToMillis(now);
  auto count = [&](auto pred) { return std::count_if(stepTimes.begin(), stepTimes.end(), pred); };
  EXPECT_GE(count([&](int64_t t) { return t > nowMs + 1'800'000; }), 2) << "an hour ahead";
  EXPECT_GE(count([&](int64_t t) { return t < nowMs - 1'800'000; }), 2) << "an hour behind";
  EXPECT_GE(count([&](int64_t t) { return t > nowMs - 1'800'000 && t < nowMs + 1'800'000; }), 2);

  // Every stored value of the channel belongs to exactly one of the three recordings.
  size_t total = 0;
  ASSERT_TRUE(
      db_->GetValues(11, Hash(11), 1, std::nullopt, std::nullopt, false, false, [&](const db::TimeValue&) {
        total++;
        return true;
      }));
  EXPECT_EQ(total, timesOf[before].size() + timesOf[stepped].size() + timesOf[after].size());
}

}  // namespace
}  // namespace tarn::service
