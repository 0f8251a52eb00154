// tarn-reliability: the whole recording stack (virtual sensors on the virtual HID bus, the real
// listener, transport, measurement loops and a real SQLite file) for the reliability scenarios that
// run as scripts.
//
//   tarn-reliability record --db FILE [--sensors N] [--scale F]
//     Opens FILE (as the program does at start-up), starts a recording and records until killed.
//     Standard output: "opened <closed recordings> <moved aside>" once, "recording <id>" once, then one
//     line "value <serial> <hash> <channel> <ms> <value>" per stored value, each written (unbuffered)
//     after the reading's values were committed. scripts/kill-while-recording.py kills it at random.
//     SIGTERM ends it in order (stop recording, close the file).
//
//   tarn-reliability longrun --db FILE [--sensors 32] [--hours 24] [--scale F] [--channels 3]
//     Records N sensors for the given hours of sensor time (1 s period, time scaled by F). Samples the
//     process's resident memory after every sensor-hour, and at the end compares the readings the loops
//     reported with the file (counts per sensor and channel over the span they cover). Prints a table and
//     exits 0 when memory stayed flat (the last sample within 10% of the first hour's) and every reading is
//     stored.
#include <malloc.h>
#include <signal.h>
#include <sqlite3.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "common/floattext.h"
#include "common/log.h"
#include "common/memory.h"
#include "common/sync.h"
#include "internal/tarn/tarn.h"
#include "pkg/db/db.h"
#include "sim/demo.h"
#include "sim/device/sensor_model.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::string Arg(int argc, char** argv, const char* name, const char* def) {
  for (int i = 2; i + 1 < argc; i++) {
    if (std::strcmp(argv[i], name) == 0) return argv[i + 1];
  }
  return def;
}

void WriteLine(const std::string& line) {
  // One write per line: a line in the pipe is complete, whatever happens to the process afterwards.
  std::string l = line + "\n";
  const char* p = l.data();
  size_t left = l.size();
  while (left > 0) {
    ssize_t n = write(1, p, left);
    if (n <= 0) return;
    p += n;
    left -= static_cast<size_t>(n);
  }
}

long RssKb() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

std::shared_ptr<tarn::db::Db> Open(const std::string& file) {
  auto db = tarn::db::NewDb({tarn::db::FromFile(file, false)});
  if (!db) {
    fmt::print(stderr, "open {}: {}\n", file, db.error().Message());
    std::exit(2);
  }
  return *db;
}

// Plugs `n` generic sensors of `channels` channels (1 s period), the first four on root ports, the rest
// behind 16-port hubs.
void Plug(tarn::sim::DemoWorld& world, long n, size_t channels) {
  const auto model = tarn::sim::GenericModel(channels).channels;
  for (long i = 0; i < n; i++) {
    tarn::sim::PlugRequest req;
    req.serial = static_cast<uint32_t>(300001 + i);
    req.channels = model;
    req.model = "Reliability";
    if (i >= 4) {
      req.hubType = "th1.16";
      req.hubSerial = static_cast<uint32_t>(7000 + (i - 4) / 16);
    }
    if (auto p = world.Plug(req); !p) {
      fmt::print(stderr, "plug {}: {}\n", req.serial, p.error().Message());
      std::exit(2);
    }
  }
}

std::atomic<bool> g_term{false};

int Record(int argc, char** argv) {
  const std::string file = Arg(argc, argv, "--db", "");
  const long sensors = std::stol(Arg(argc, argv, "--sensors", "8"));
  const double scale = std::stod(Arg(argc, argv, "--scale", "0.05"));
  if (file.empty()) return 2;
  auto db = Open(file);
  const auto& report = db->Opened();
  std::string closed;
  for (int64_t id : report.closedRecordings) closed += (closed.empty() ? "" : ",") + std::to_string(id);
  WriteLine(fmt::format("opened {} {}", closed.empty() ? "-" : closed,
                        report.movedAside.empty() ? "-" : report.movedAside));

  tarn::sim::DemoWorld world(tarn::sim::DemoWorld::Options{1.0 / scale});
  Plug(world, sensors, 3);
  auto stop = tarn::Context::New();
  std::atomic<bool> recording{false};
  auto manager = tarn::tarn::Tarn::New(
      stop, db,
      {tarn::tarn::WithHidApi(world.Bus()), tarn::tarn::WithTopology(world.Topology()),
       tarn::tarn::WithTimeScale(scale),
       tarn::tarn::WithDataCallback([&](const tarn::tarn::SensorMeasurement& m) {
         // The loop stores a reading before it reports it.
         if (!recording.load()) return;
         for (const auto& [ch, values] : m.Values) {
           for (const auto& v : values) {
             WriteLine(fmt::format("value {} {} {} {} {}", m.Serial, m.Hash, ch, tarn::db::ToMillis(v.Time),
                                   tarn::FormatFloat(v.Value)));
           }
         }
       })});
  // Recording before the first sensor is connected: every reading is stored under it.
  auto rec = manager->StartRecording("killed", "{}");
  if (!rec) {
    fmt::print(stderr, "start recording: {}\n", rec.error().Message());
    return 2;
  }
  recording.store(true);
  WriteLine(fmt::format("recording {}", rec->ID));
  signal(SIGTERM, [](int) { g_term.store(true); });
  while (!g_term.load()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  recording.store(false);
  (void)manager->StopRecording();
  manager->Shutdown();
  auto closedOk = db->Close();
  return closedOk ? 0 : 1;
}

int LongRun(int argc, char** argv) {
  const std::string file = Arg(argc, argv, "--db", "");
  const long sensors = std::stol(Arg(argc, argv, "--sensors", "32"));
  const double hours = std::stod(Arg(argc, argv, "--hours", "24"));
  const double scale = std::stod(Arg(argc, argv, "--scale", "0.01"));
  const size_t channels = std::stoul(Arg(argc, argv, "--channels", "3"));
  if (file.empty()) return 2;
  auto db = Open(file);
  tarn::sim::DemoWorld world(tarn::sim::DemoWorld::Options{1.0 / scale});
  Plug(world, sensors, channels);

  // Per sensor and channel: the readings reported, their first and last time. Constant memory, so that
  // the process's own growth is what is measured.
  struct Reported {
    long count = 0;
    int64_t first = 0, last = 0;
  };
  std::mutex mu;
  std::map<std::pair<uint32_t, uint8_t>, Reported> seen;
  std::map<uint32_t, std::string> hashes;
  std::atomic<bool> collect{false};
  std::atomic<long> readings{0};
  // A reading whose tick fell before the recording's start belongs to no recording and is not stored;
  // the first reading after the start may be one.
  std::atomic<int64_t> recordingStartMs{0};
  auto onData = [&](const tarn::tarn::SensorMeasurement& m) {
    if (!collect.load()) return;
    readings++;
    std::lock_guard lock(mu);
    hashes[m.Serial] = m.Hash;
    for (const auto& [ch, values] : m.Values) {
      for (const auto& v : values) {
        const int64_t t = tarn::db::ToMillis(v.Time);
        if (t < recordingStartMs.load()) continue;
        auto& r = seen[{m.Serial, ch}];
        if (r.count == 0) r.first = t;
        r.last = t;
        r.count++;
      }
    }
  };
  auto stop = tarn::Context::New();
  auto manager =
      tarn::tarn::Tarn::New(stop, db,
                            {tarn::tarn::WithHidApi(world.Bus()), tarn::tarn::WithTopology(world.Topology()),
                             tarn::tarn::WithTimeScale(scale), tarn::tarn::WithDataCallback(onData)});
  const auto setup = Clock::now();
  for (;;) {
    long online = 0;
    for (const auto& d : manager->Devices()) online += d->IsOnline() ? 1 : 0;
    if (online >= sensors) break;
    if (Clock::now() - setup > std::chrono::seconds(300)) {
      fmt::print(stderr, "only {} of {} sensors connected\n", online, sensors);
      return 2;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  auto rec = manager->StartRecording("long run", "{}");
  if (!rec) {
    fmt::print(stderr, "start recording: {}\n", rec.error().Message());
    return 2;
  }
  recordingStartMs.store(tarn::db::ToMillis(rec->Start));
  collect.store(true);
  const auto start = Clock::now();
  const auto hour =
      std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(3600.0 * scale));
  fmt::print(
      "sensors {} x {} channels, 1 s period, {} h of sensor time at scale {} ({:.0f} s of wall time)\n",
      sensors, channels, hours, scale, hours * 3600 * scale);
  fmt::print("{:>6} {:>10} {:>12} {:>12} {:>12} {:>12}\n", "hour", "rss_kb", "heap_kb", "sqlite_kb",
             "readings", "wall_s");
  std::vector<long> rss;
  for (int h = 1; h <= static_cast<int>(hours); h++) {
    std::this_thread::sleep_until(start + h * hour);
    rss.push_back(RssKb());
    // Where the memory is: the C heap in use (SQLite's part of it separately).
    const struct mallinfo2 mi = mallinfo2();
    if (std::getenv("TARN_MALLOC_STATS") != nullptr) malloc_stats();
    fmt::print("{:>6} {:>10} {:>12} {:>12} {:>12} {:>12.1f}\n", h, rss.back(), mi.uordblks / 1024,
               sqlite3_memory_used() / 1024, readings.load(),
               std::chrono::duration<double>(Clock::now() - start).count());
    std::fflush(stdout);
  }
  // Readings reported from the stop on may fall on either side of it: not counted. Each loop reports in
  // order, so they all lie after the span counted for their channel.
  collect.store(false);
  auto stopped = manager->StopRecording();
  manager->Shutdown();
  if (!stopped) {
    fmt::print(stderr, "stop recording: {}\n", stopped.error().Message());
    return 2;
  }

  // Every reading the loops reported while recording is stored, nothing is stored that no reading
  // reported. The loops report until they end, so the readings after the stop (after each channel's
  // last stored value) are left out.
  long seenTotal = 0, storedTotal = 0, missing = 0, extra = 0;
  std::lock_guard lock(mu);
  for (const auto& [key, r] : seen) {
    long stored = 0;
    auto st = db->GetValues(key.first, hashes[key.first], key.second, tarn::db::FromMillis(r.first),
                            tarn::db::FromMillis(r.last), false, false, [&](const tarn::db::TimeValue&) {
                              stored++;
                              return true;
                            });
    if (!st) {
      fmt::print(stderr, "read back: {}\n", st.error().Message());
      return 2;
    }
    // Each reading has a time of its own: as many stored values in the span as readings reported.
    seenTotal += r.count;
    storedTotal += stored;
    missing += std::max(0L, r.count - stored);
    extra += std::max(0L, stored - r.count);
  }
  const double wall = std::chrono::duration<double>(Clock::now() - start).count();
  const long expected = static_cast<long>(hours * 3600) * sensors;
  fmt::print(
      "readings reported {} of {} ideal ({:.1f}%), values reported {} stored {}, missing {}, extra {}\n",
      readings.load(), expected, 100.0 * readings.load() / expected, seenTotal, storedTotal, missing, extra);
  const long first = rss.empty() ? 0 : rss.front();
  const long last = rss.empty() ? 0 : rss.back();
  long peak = 0;
  for (long r : rss) peak = std::max(peak, r);
  const double growth = first > 0 ? 100.0 * (last - first) / first : 0;
  fmt::print("rss first hour {} kB, last {} kB ({:+.1f}%), peak {} kB; wall {:.0f} s\n", first, last, growth,
             peak, wall);
  (void)db->Close();
  const bool ok = missing == 0 && extra == 0 && seenTotal > 0 && growth <= 10.0;
  fmt::print("long run: {}\n", ok ? "ok" : "FAILED");
  return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  // The same allocator settings as the programs whose memory this measures.
  tarn::LimitAllocatorArenas();
  if (argc < 2) {
    std::fputs("usage: tarn-reliability record|longrun [options]\n", stderr);
    return 2;
  }
  if (std::strcmp(argv[1], "record") == 0) return Record(argc, argv);
  if (std::strcmp(argv[1], "longrun") == 0) return LongRun(argc, argv);
  std::fputs("usage: tarn-reliability record|longrun [options]\n", stderr);
  return 2;
}
