// Churn: 16 virtual sensors plugged and unplugged at random through the real listener and transport
// while a recording runs and a reader asks what the pages ask. No crash (and, in the ThreadSanitizer
// build, no race), no thread or file descriptor left behind, and for every sensor each "added" followed
// by exactly one "removed" before its next "added".
//
// TARN_CHURN_CYCLES sets the number of plug/unplug cycles (default 120; the documented run uses 1000).
#include <dirent.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <random>
#include <thread>

#include "internal/service/service.h"
#include "internal/tarn/tarn.h"
#include "internal/tarn/test_util.h"
#include "pkg/db/db.h"
#include "sim/demo.h"

namespace tarn::tarn {
namespace {

using namespace std::chrono_literals;
using testing::WaitFor;

int Entries(const char* dir) {
  int n = 0;
  if (DIR* d = opendir(dir)) {
    while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
    closedir(d);
  }
  return n;
}
int Threads() { return Entries("/proc/self/task"); }
// Open descriptors other than the storage file's: its connection pool grows with the number of
// threads that read at once (each connection holds the file and its WAL) and keeps what it made.
int Fds() {
  int n = 0;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    const auto target = std::filesystem::read_symlink(e.path(), ec);
    if (ec || target.filename().string().rfind("churn.db", 0) != 0) n++;
  }
  return n - 1;  // without the listing's own descriptor
}

constexpr uint32_t kFirstSerial = 4001;
constexpr int kSensors = 16;

sim::PlugRequest Sensor(uint32_t serial) {
  sim::PlugRequest r;
  r.serial = serial;
  r.model = "tarn-th1";
  if (serial >= kFirstSerial + 4) {  // four on the computer, the rest behind a TarnHub
    r.hubType = "th1.16";
    r.hubSerial = 9100;
  }
  return r;
}

TEST(Churn, SixteenSensorsPluggedAndUnpluggedWhileRecordingAndReading) {
  const char* env = std::getenv("TARN_CHURN_CYCLES");
  const int cycles = env != nullptr ? std::atoi(env) : 120;
  testing::TempDir dir;
  auto log = testing::CapturedLog::Install();
  auto db = testing::OpenDb(dir.File("churn.db"));
  ASSERT_TRUE(db);
  sim::DemoWorld world{sim::DemoWorld::Options{20.0}};

  std::mutex mu;
  std::map<uint32_t, std::vector<std::string>> events;  // per serial, in the order they came
  auto stop = Context::New();
  auto manager = Tarn::New(stop, db,
                           {WithHidApi(world.Bus()), WithTopology(world.Topology()), WithTimeScale(0.05),
                            WithDeviceEventsCallback([&](const DeviceLifecycleEvent& e) {
                              std::lock_guard lock(mu);
                              events[e.Serial].push_back(e.Type);
                            })});
  service::TarnSensorService::Config cfg;
  cfg.Db = db;
  auto svc = std::make_shared<service::TarnSensorService>(cfg);
  svc->SetTarn(manager);
  auto rec = svc->StartRecording("churn", std::nullopt);
  ASSERT_TRUE(rec);

  // What the pages read, all the time.
  std::atomic<bool> reading{true};
  std::atomic<long> reads{0};
  std::thread reader([&] {
    std::mt19937 rng(7);
    while (reading.load()) {
      auto devices = svc->GetDevices();
      (void)svc->GetRecordings();
      (void)svc->GetRecordingSensors(rec->ID);
      (void)svc->GetRecordingState();
      if (devices && !devices->empty()) {
        const auto& d = (*devices)[rng() % devices->size()];
        (void)svc->GetValuesReduced(d.Serial, d.Hash, 1, rec->Start, std::nullopt, 200);
      }
      reads++;
      std::this_thread::sleep_for(5ms);
    }
  });

  std::vector<bool> plugged(kSensors, false);
  auto plug = [&](int i) {
    auto p = world.Plug(Sensor(kFirstSerial + i));
    ASSERT_TRUE(p) << p.error().Message();
    plugged[i] = true;
  };
  auto unplug = [&](int i) {
    auto u = world.Unplug(kFirstSerial + i);
    ASSERT_TRUE(u) << u.error().Message();
    plugged[i] = false;
  };
  auto balanced = [&] {
    std::lock_guard lock(mu);
    for (const auto& [serial, list] : events) {
      int added = 0, removed = 0;
      for (const auto& t : list) (t == "added" ? added : removed)++;
      if (added != removed) return false;
    }
    return true;
  };
  auto quiet = [&] {
    for (const auto& d : manager->Devices()) {
      if (d->IsOnline()) return false;
    }
    return balanced();
  };

  // Warm-up: every sensor connected once, so that everything kept for reuse (storage connections,
  // the listener's state) exists before the counts are taken.
  for (int i = 0; i < kSensors; i++) plug(i);
  ASSERT_TRUE(WaitFor(
      [&] {
        std::lock_guard lock(mu);
        return events.size() == kSensors;
      },
      60s));
  for (int i = 0; i < kSensors; i++) unplug(i);
  ASSERT_TRUE(WaitFor(quiet, 60s));
  std::this_thread::sleep_for(1s);
  const int threadsBefore = Threads();
  const int fdsBefore = Fds();

  // Plug and unplug at random; some changes last longer than a polling cycle, some do not.
  std::mt19937 rng(20261216);
  int done = 0;
  while (done < cycles) {
    const int i = static_cast<int>(rng() % kSensors);
    if (plugged[i]) {
      unplug(i);
      done++;
    } else {
      plug(i);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 60));
  }
  for (int i = 0; i < kSensors; i++) {
    if (plugged[i]) unplug(i);
  }
  auto describe = [&] {
    std::string out;
    for (const auto& d : manager->Devices()) {
      if (d->IsOnline()) out += "online " + std::to_string(d->Serial()) + "; ";
    }
    std::lock_guard lock(mu);
    for (const auto& [serial, list] : events) {
      std::string seq;
      for (const auto& t : list) seq += t == "added" ? "+" : "-";
      out += std::to_string(serial) + " " + seq + "; ";
    }
    return out;
  };
  ASSERT_TRUE(WaitFor(quiet, 60s)) << "sensors still online or events unbalanced: " << describe();
  reading.store(false);
  reader.join();

  // Nothing left behind: the counts come back to where they were (the reader thread has ended since).
  EXPECT_TRUE(WaitFor([&] { return Threads() == threadsBefore - 1 && Fds() == fdsBefore; }, 20s))
      << "threads " << threadsBefore - 1 << " -> " << Threads() << ", fds " << fdsBefore << " -> " << Fds();

  // Every "added" followed by exactly one "removed" before the next "added".
  long connections = 0;
  {
    std::lock_guard lock(mu);
    for (const auto& [serial, list] : events) {
      for (size_t k = 0; k < list.size(); k++) {
        ASSERT_EQ(list[k], k % 2 == 0 ? "added" : "removed") << "sensor " << serial << ", event " << k;
      }
      connections += static_cast<long>(list.size() / 2);
    }
  }
  EXPECT_GT(connections, kSensors) << "the churn connected sensors again";
  EXPECT_GT(reads.load(), 10);
  EXPECT_EQ(log->CountContaining("not stored"), 0);
  ASSERT_TRUE(svc->StopRecording());
  RecordProperty("connections", static_cast<int>(connections));
  std::printf("churn: %d cycles, %ld connections, %ld reads; threads %d, fds %d before and after\n", cycles,
              connections, reads.load(), threadsBefore - 1, fdsBefore);
  manager->Shutdown();
  ASSERT_TRUE(db->Close());
  log->Restore();
}

}  // namespace
}  // namespace tarn::tarn
