// Recording on virtual sensors while storage fails under it: the disk fills up (a small tmpfs where
// this process may mount one, failing writes elsewhere), or another process holds the file's write lock
// for 10 s. Nothing stored is damaged, no value disappears without a log line, the pages are told once,
// and the program goes on measuring.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <thread>

#include "internal/tarn/tarn.h"
#include "internal/tarn/test_util.h"
#include "pkg/db/db.h"
#include "pkg/db/test_util.h"
#include "pkg/db/testing/fault_vfs.h"
#include "pkg/db/testing/lock_holder.h"
#include "sim/device/in_memory_bus.h"
#include "sim/device/virtual_sensor.h"

namespace tarn::tarn {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::WaitFor;

sim::SensorModel Model() {
  sim::SensorModel m;
  m.name = "TH1";
  m.swMajor = 1;
  m.swMinor = 0;
  m.conversionTime = 100;
  m.pauseTime = 0;
  for (const char* name : {"Temperature", "Humidity", "CO2"}) {
    sim::SensorChannel ch;
    ch.symbol = std::string(1, name[0]);
    ch.name = name;
    ch.unit = "u";
    ch.digits = 1;
    m.channels.push_back(ch);
  }
  return m;
}

// A manager without listener whose sensors are connected directly, as in the manager's own tests; the
// loops run `scale` times as slow as real (0.01: the 1 s period lasts 10 ms).
class Recorder {
 public:
  Recorder(std::shared_ptr<db::Db> db, double scale) : db_(std::move(db)), scale_(scale) {
    manager_ = Tarn::New(
        Context::New(), db_,
        {WithoutListener(), WithTimeScale(scale), WithDataCallback([this](const SensorMeasurement& m) {
           std::lock_guard lock(mu_);
           for (const auto& [ch, values] : m.Values) {
             for (const auto& v : values) readings_[{m.Serial, ch}].push_back(v.Time);
           }
         }),
         WithRecordingEventsCallback([this](const Recording&, bool active) {
           std::lock_guard lock(mu_);
           recordingEvents_.push_back(active);
         }),
         WithRecordingFailedCallback([this](const Recording& r, const std::string& reason) {
           std::lock_guard lock(mu_);
           failures_.emplace_back(r.ID, reason);
         })});
  }
  ~Recorder() {
    manager_->Shutdown();
    for (auto& t : threads_) t.join();
  }

  void Connect(uint32_t serial) {
    sim::VirtualSensorOptions opts;
    opts.clock = std::make_shared<sim::ScaledClock>(1.0 / scale_);
    auto sensor = std::make_shared<sim::VirtualSensor>(Model(), serial, opts);
    auto bus = std::make_shared<sim::InMemoryBus>(sensor, "sim/" + std::to_string(serial));
    threads_.emplace_back([m = manager_, bus] { m->HandleConnection(bus); });
  }

  Tarn& Manager() { return *manager_; }
  size_t Readings() {
    std::lock_guard lock(mu_);
    size_t n = 0;
    for (const auto& [key, times] : readings_) n += times.size();
    return n;
  }
  // The readings the loops reported (each after it was stored or failed to be).
  std::map<std::pair<uint32_t, uint8_t>, std::vector<TimePoint>> ReadingTimes() {
    std::lock_guard lock(mu_);
    return readings_;
  }
  std::vector<std::pair<int64_t, std::string>> Failures() {
    std::lock_guard lock(mu_);
    return failures_;
  }
  std::vector<bool> RecordingEvents() {
    std::lock_guard lock(mu_);
    return recordingEvents_;
  }

 private:
  std::shared_ptr<db::Db> db_;
  double scale_;
  std::shared_ptr<Tarn> manager_;
  std::vector<std::thread> threads_;
  std::mutex mu_;
  std::map<std::pair<uint32_t, uint8_t>, std::vector<TimePoint>> readings_;
  std::vector<std::pair<int64_t, std::string>> failures_;
  std::vector<bool> recordingEvents_;
};

std::string Scalar(const std::string& path, const std::string& sql) {
  db::testing::RawDb raw(path);
  return raw.Scalar(sql);
}

class DiskFull : public ::testing::TestWithParam<bool> {};

TEST_P(DiskFull, RecordingStopsOnceToldAndStartsAgainWhenSpaceIsFreed) {
  const bool real = GetParam();
  testing::TempDir dir;
  const std::string root = dir.File("data");
  fs::create_directory(root);
  std::unique_ptr<db::testing::TmpfsMount> mount;
  std::unique_ptr<db::testing::FaultVfs> vfs;
  if (real) {
    mount = std::make_unique<db::testing::TmpfsMount>(root, "2m");
    if (!mount->Mounted()) GTEST_SKIP() << "cannot mount a small file system here";
  } else {
    vfs = std::make_unique<db::testing::FaultVfs>();
  }
  const std::string path = root + "/m.db";
  const std::string filler = root + "/filler";
  auto log = testing::CapturedLog::Install();
  {
    auto db = testing::OpenDb(path);
    ASSERT_TRUE(db);
    if (real) {
      // Most of the space: what the user deletes to make room.
      std::ofstream(filler) << std::string(1536 * 1024, 'x');
    } else {
      vfs->SetFreeSpace(512 * 1024);
    }
    Recorder rec(db, 0.01);
    for (uint32_t serial : {11u, 12u, 13u}) rec.Connect(serial);
    ASSERT_TRUE(WaitFor([&] { return rec.Readings() > 0; }));
    auto first = rec.Manager().StartRecording("until full", "{}");
    ASSERT_TRUE(first);

    // The disk fills: the recording stops, and the pages are told once although every loop fails.
    ASSERT_TRUE(WaitFor([&] { return !rec.Failures().empty(); }, 60s)) << "the disk never filled";
    EXPECT_FALSE(rec.Manager().GetRecordingState().Active);
    const size_t atFailure = rec.Readings();
    ASSERT_TRUE(WaitFor([&] { return rec.Readings() > atFailure + 30; })) << "measuring goes on";
    auto failures = rec.Failures();
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(failures[0].first, first->ID);
    EXPECT_EQ(failures[0].second, "recording stopped: disk full");
    EXPECT_EQ(rec.RecordingEvents(), (std::vector<bool>{true, false}));
    EXPECT_EQ(log->CountContaining("recording stopped: disk full: "), 1);
    EXPECT_GE(log->CountContaining(" not stored: database or disk is full"), 1);

    // Space is freed: recording starts again and stores.
    if (real) {
      fs::remove(filler);
    } else {
      vfs->SetFreeSpace(-1);
    }
    auto second = rec.Manager().StartRecording("after", "{}");
    ASSERT_TRUE(second) << second.error().Message();
    ASSERT_TRUE(WaitFor(
        [&] {
          auto stats = db->GetRecordingDeviceStats(second->ID);
          return stats && stats->size() == 3 && stats->front().number_of_samples >= 5;
        },
        30s))
        << "failures " << rec.Failures().size() << ", last: " << rec.Failures().back().second << "; log:\n"
        << [&] {
             std::string all;
             for (const auto& l : log->Lines()) all += l.text + "\n";
             return all.substr(all.size() > 3000 ? all.size() - 3000 : 0);
           }();
    ASSERT_TRUE(rec.Manager().StopRecording());
    EXPECT_EQ(rec.Failures().size(), 1u);
    rec.Manager().Shutdown();
    ASSERT_TRUE(db->Close());
  }
  log->Restore();
  vfs.reset();
  // Nothing stored was damaged, and the stopped recording did not get a later time as its end.
  EXPECT_EQ(Scalar(path, "PRAGMA integrity_check"), "ok");
  EXPECT_EQ(Scalar(path,
                   "SELECT (SELECT end_time_ms FROM recording WHERE id = 1) <= "
                   "(SELECT start_time_ms FROM recording WHERE id = 2)"),
            "1");
  EXPECT_EQ(Scalar(path, "SELECT count(*) FROM recording WHERE end_time_ms IS NULL"), "0");
  EXPECT_NE(Scalar(path, "SELECT count(*) FROM time_series WHERE recording_id = 1"), "0");
}

INSTANTIATE_TEST_SUITE_P(RealAndEmulated, DiskFull, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Tmpfs" : "FailingWrites"; });

TEST(Locked, TenSecondsOfAnotherProcessesWriteLockLoseNoValue) {
  testing::TempDir dir;
  const std::string path = dir.File("m.db");
  auto log = testing::CapturedLog::Install();
  auto db = testing::OpenDb(path);
  ASSERT_TRUE(db);
  {
    Recorder rec(db, 0.05);
    rec.Connect(21);
    rec.Connect(22);
    auto recording = rec.Manager().StartRecording("locked", "{}");
    ASSERT_TRUE(recording);
    ASSERT_TRUE(WaitFor([&] { return rec.Readings() >= 6 * 3; }));

    const pid_t holder = db::testing::HoldLock(path, 10);
    ASSERT_GT(holder, 0) << "the lock holder ended without taking the lock";
    int status = 0;
    ASSERT_EQ(waitpid(holder, &status, 0), holder);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    // The loops tried while the file was locked, said so, kept the values and stored them afterwards.
    const size_t afterLock = rec.Readings();
    ASSERT_TRUE(WaitFor([&] { return rec.Readings() >= afterLock + 2 * 10 * 3; }));
    EXPECT_TRUE(rec.Manager().GetRecordingState().Active);
    EXPECT_TRUE(rec.Failures().empty());
    EXPECT_GE(log->CountContaining(" values wait to be stored: database is locked"), 1);
    const TimePoint stopAt = std::chrono::system_clock::now();
    ASSERT_TRUE(rec.Manager().StopRecording());
    rec.Manager().Shutdown();
    // Every reading the loops reported while recording is in the file (readings taken just around the
    // start and the stop may fall on either side).
    for (const auto& [key, times] : rec.ReadingTimes()) {
      std::set<int64_t> stored;
      ASSERT_TRUE(db->GetValues(key.first, rec.Manager().GetDevice(key.first)->HashText(), key.second,
                                std::nullopt, std::nullopt, false, false, [&](const db::TimeValue& v) {
                                  stored.insert(db::ToMillis(v.time));
                                  return true;
                                }));
      size_t checked = 0;
      for (TimePoint t : times) {
        if (t <= recording->Start || t >= stopAt - 200ms) continue;
        EXPECT_EQ(stored.count(db::ToMillis(t)), 1u) << key.first << "/" << int(key.second);
        checked++;
      }
      EXPECT_GE(checked, 5u);
    }
  }
  ASSERT_TRUE(db->Close());
  log->Restore();
  EXPECT_EQ(Scalar(path, "PRAGMA integrity_check"), "ok");
}

}  // namespace
}  // namespace tarn::tarn
