// Whole-system figures of the sensor manager and of the CSV export (a plain executable: these runs
// take minutes and are measured once, not repeated by a benchmark framework).
//
//   manager_bench record [--seconds N] [--sensors N]
//     N virtual 8-channel sensors at 1 Hz on the virtual HID bus (most behind virtual TarnHubs),
//     through the real listener, transport, measurement loops and a real SQLite file, with a recording
//     running. Prints the process CPU time as % of one core, the threads, memory and wake-ups
//     (voluntary context switches per second), and compares the values stored per sensor and channel
//     with the readings the data callback saw. Then splits the CPU time: per thread name (the
//     connections' measurement loops "tarn-conn", the transports' I/O workers "tarn-io", the
//     listener "tarn-listen", the rest under the program's name), and the part spent inside the
//     virtual HID handles (the virtual sensors compute their answers in the writes; the reads stand
//     in for the kernel's hidraw poll and read), which a run on real sensors does not have.
//
//   manager_bench idle [--seconds N] [--sensors N]
//     The same without a recording: what the loops and the transport cost without storage.
//
//   manager_bench export [--days N] [--repeats N]
//     One recording of 2 sensors x 8 channels x 86 400 s per day, exported with ExportRecordingCSV in a
//     child process (wall time, CPU time, peak RSS), against the sqlite3 shell dumping the same rows and
//     against the same file built in memory (every row collected and sorted before writing, as the
//     export did before it streamed); the two files must be byte for byte the same.
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <fmt/format.h>

#include "bench/bench_util.h"
#include "common/sync.h"
#include "internal/service/service.h"
#include "internal/tarn/tarn.h"
#include "pkg/db/db.h"
#include "sim/demo.h"
#include "sim/device/sensor_model.h"
#include "sim/hidbus/virtual_bus.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

double Seconds(const timeval& tv) { return static_cast<double>(tv.tv_sec) + tv.tv_usec / 1e6; }

struct CpuSample {
  double user = 0, sys = 0;
  Clock::time_point wall;
  long waits = 0;  // voluntary context switches of all threads: how often a thread went to sleep
};

CpuSample SampleSelf() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return {Seconds(ru.ru_utime), Seconds(ru.ru_stime), Clock::now(), ru.ru_nvcsw};
}

// A field of /proc/self/status as a number ("Threads", "VmRSS" in kB, ...); -1 when missing.
long ProcStatus(const char* field) {
  FILE* f = std::fopen("/proc/self/status", "r");
  if (!f) return -1;
  char line[256];
  long value = -1;
  const size_t len = std::strlen(field);
  while (std::fgets(line, sizeof line, f)) {
    if (std::strncmp(line, field, len) == 0 && line[len] == ':') {
      value = std::strtol(line + len + 1, nullptr, 10);
      break;
    }
  }
  std::fclose(f);
  return value;
}

// One thread's name, CPU time and sleeps, from /proc/self/task/<tid>/.
struct ThreadSample {
  std::string name;
  int64_t cpuNs = 0;  // schedstat's run time: exact, unlike the clock ticks of stat
  long waits = 0;     // voluntary context switches
};

std::string ReadSmallFile(const fs::path& file) {
  std::string text;
  if (FILE* f = std::fopen(file.c_str(), "r")) {
    char buf[512];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
    std::fclose(f);
  }
  return text;
}

std::map<long, ThreadSample> SampleThreads() {
  std::map<long, ThreadSample> out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc/self/task", ec)) {
    const long tid = std::strtol(entry.path().filename().c_str(), nullptr, 10);
    ThreadSample t;
    t.name = ReadSmallFile(entry.path() / "comm");
    while (!t.name.empty() && t.name.back() == '\n') t.name.pop_back();
    t.cpuNs = std::strtoll(ReadSmallFile(entry.path() / "schedstat").c_str(), nullptr, 10);
    const std::string status = ReadSmallFile(entry.path() / "status");
    if (const auto at = status.find("voluntary_ctxt_switches:"); at != std::string::npos)
      t.waits = std::strtol(status.c_str() + at + std::strlen("voluntary_ctxt_switches:"), nullptr, 10);
    out[tid] = std::move(t);
  }
  return out;
}

// The CPU split of the measured span: per thread name (threads alive at both ends), and the part of it
// spent inside the virtual HID handles.
void PrintCpuSplit(const std::map<long, ThreadSample>& t0, const std::map<long, ThreadSample>& t1,
                   const tarn::sim::VirtualBus::DeviceCpu& d0, const tarn::sim::VirtualBus::DeviceCpu& d1,
                   double wall, double processCpu) {
  struct Group {
    long threads = 0;
    int64_t cpuNs = 0;
    long waits = 0;
  };
  std::map<std::string, Group> groups;
  for (const auto& [tid, end] : t1) {
    const auto it = t0.find(tid);
    if (it == t0.end()) continue;
    Group& g = groups[end.name];
    g.threads++;
    g.cpuNs += end.cpuNs - it->second.cpuNs;
    g.waits += end.waits - it->second.waits;
  }
  const auto pct = [&](double ns) { return 100 * ns / 1e9 / wall; };
  fmt::print("cpu per thread name (% of one core, wake-ups/s):\n");
  double sum = 0;
  for (const auto& [name, g] : groups) {
    sum += static_cast<double>(g.cpuNs);
    fmt::print("  {:<16} {:4} threads  {:6.2f}%  {:7.0f}/s\n", name, g.threads,
               pct(static_cast<double>(g.cpuNs)), static_cast<double>(g.waits) / wall);
  }
  const double writeNs = static_cast<double>((d1.write - d0.write).count());
  const double readNs = static_cast<double>((d1.read - d0.read).count());
  fmt::print(
      "virtual HID handles: writes {:.2f}% (the virtual sensors answering), reads {:.2f}% (stand-in "
      "for the kernel's hidraw poll and read)\n",
      pct(writeNs), pct(readNs));
  // The process figure counts every thread; the per-thread sum misses threads that came or went.
  const double total = 100 * processCpu / wall;
  fmt::print(
      "split: total {:.2f}% = program {:.2f}% + virtual sensors {:.2f}% + virtual reads {:.2f}% "
      "(threads summed {:.2f}%)\n",
      total, total - pct(writeNs) - pct(readNs), pct(writeNs), pct(readNs), pct(sum));
}

// Threads, memory and wake-ups of the measured span, the same line for every mode.
void PrintProcess(const CpuSample& c0, const CpuSample& c1) {
  const double wall = std::chrono::duration<double>(c1.wall - c0.wall).count();
  fmt::print(
      "threads {}, rss {:.1f} MB, peak rss {:.1f} MB, wake-ups {:.0f}/s (voluntary context switches)\n",
      ProcStatus("Threads"), ProcStatus("VmRSS") / 1024.0, ProcStatus("VmHWM") / 1024.0,
      static_cast<double>(c1.waits - c0.waits) / wall);
}

using tarn::bench::ArgValue;
using tarn::bench::MakeTempDir;
using tarn::bench::OpenDb;

// ---------------------------------------------------------------------------------------------------
// record

int RunRecord(long seconds, long sensors, bool record) {
  const fs::path dir = MakeTempDir("record");
  auto db = OpenDb(dir / "tarn.db");

  // Four sensors and the hubs on root ports, as many as they need.
  tarn::sim::DemoWorld::Options worldOptions;
  worldOptions.rootPorts =
      std::max<uint32_t>(8, static_cast<uint32_t>(4 + (std::max(sensors, 4L) - 4 + 15) / 16));
  tarn::sim::DemoWorld world(worldOptions);
  const auto channels = tarn::sim::GenericModel(8).channels;  // 150 + 50 ms busy: 1 s period
  for (long i = 0; i < sensors; i++) {
    tarn::sim::PlugRequest req;
    req.serial = static_cast<uint32_t>(100001 + i);
    req.channels = channels;
    req.model = "Bench 8ch";
    if (i >= 4) {  // the first four on root ports, the rest behind 16-port hubs
      req.hubType = "th1.16";
      req.hubSerial = static_cast<uint32_t>(5000 + (i - 4) / 16);
    }
    if (auto p = world.Plug(req); !p) {
      fmt::print(stderr, "plug {}: {}\n", req.serial, p.error().Message());
      return 2;
    }
  }

  // Readings the data callback saw: times in ms per (serial, channel), and the hash per serial.
  std::mutex mu;
  std::map<std::pair<uint32_t, uint8_t>, std::vector<int64_t>> seen;
  std::map<uint32_t, std::string> hashes;
  std::atomic<bool> collect{false};
  auto onData = [&](const tarn::tarn::SensorMeasurement& m) {
    if (!collect.load()) return;
    std::lock_guard lock(mu);
    hashes[m.Serial] = m.Hash;
    for (const auto& [ch, values] : m.Values) {
      auto& v = seen[{m.Serial, ch}];
      for (const auto& mv : values)
        v.push_back(
            std::chrono::duration_cast<std::chrono::milliseconds>(mv.Time.time_since_epoch()).count());
    }
  };

  auto stop = tarn::Context::New();
  const auto setupStart = Clock::now();
  auto manager =
      tarn::tarn::Tarn::New(stop, db,
                            {tarn::tarn::WithHidApi(world.Bus()), tarn::tarn::WithTopology(world.Topology()),
                             tarn::tarn::WithDataCallback(onData)});
  // Wait until every sensor is connected.
  for (;;) {
    long online = 0;
    for (const auto& d : manager->Devices()) online += d->IsOnline() ? 1 : 0;
    if (online >= sensors) break;
    if (Clock::now() - setupStart > std::chrono::seconds(120)) {
      fmt::print(stderr, "only {} of {} sensors connected after 120 s\n", online, sensors);
      return 2;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  const double setupS = std::chrono::duration<double>(Clock::now() - setupStart).count();

  collect.store(true);
  auto rec = record ? manager->StartRecording("bench", "{}") : tarn::Result<tarn::tarn::Recording>{};
  if (!rec) {
    fmt::print(stderr, "start recording: {}\n", rec.error().Message());
    return 2;
  }
  world.Bus()->CountDeviceCpu(true);
  const auto threads0 = SampleThreads();
  const auto device0 = world.Bus()->DeviceCpuTime();
  const CpuSample c0 = SampleSelf();
  // Progress every 60 s: the CPU share so far.
  for (long left = seconds; left > 0;) {
    const long step = std::min<long>(left, 60);
    std::this_thread::sleep_for(std::chrono::seconds(step));
    left -= step;
    const CpuSample c = SampleSelf();
    const double wall = std::chrono::duration<double>(c.wall - c0.wall).count();
    fmt::print("  {:5.0f} s: cpu {:.2f}% of one core (user {:.2f}%, sys {:.2f}%)\n", wall,
               100 * (c.user + c.sys - c0.user - c0.sys) / wall, 100 * (c.user - c0.user) / wall,
               100 * (c.sys - c0.sys) / wall);
    std::fflush(stdout);
  }
  const CpuSample c1 = SampleSelf();
  const auto device1 = world.Bus()->DeviceCpuTime();
  const auto threads1 = SampleThreads();
  PrintProcess(c0, c1);  // before the stop: every loop and worker still running
  PrintCpuSplit(threads0, threads1, device0, device1,
                std::chrono::duration<double>(c1.wall - c0.wall).count(),
                c1.user + c1.sys - c0.user - c0.sys);
  auto stopped = record ? manager->StopRecording() : tarn::Result<std::optional<tarn::tarn::Recording>>{};
  if (!stopped) {
    fmt::print(stderr, "stop recording: {}\n", stopped.error().Message());
    return 2;
  }
  // Keep counting until the loops have ended: a reading taken just before the stop may still be
  // stored under the recording and reach the callback afterwards.
  manager->Shutdown();
  collect.store(false);
  if (!record) {
    const double wall = std::chrono::duration<double>(c1.wall - c0.wall).count();
    const double cpu = c1.user + c1.sys - c0.user - c0.sys;
    fmt::print(
        "sensors {} x 8 channels at 1 Hz, no recording, {:.1f} s: cpu {:.2f}% of one core "
        "(user {:.2f}%, sys {:.2f}%)\n",
        sensors, wall, 100 * cpu / wall, 100 * (c1.user - c0.user) / wall, 100 * (c1.sys - c0.sys) / wall);
    return 0;
  }

  // Compare: every reading the callback saw between the first and last stored value of a channel
  // must be stored; readings at the edges may fall on either side of start/stop.
  long totalSeen = 0, totalStored = 0, lost = 0, extra = 0, channelsChecked = 0;
  long minStored = -1, maxStored = 0;
  std::lock_guard lock(mu);
  for (const auto& [key, cbTimes] : seen) {
    const auto& [serial, ch] = key;
    std::set<int64_t> stored;
    auto st = db->GetValues(
        serial, hashes[serial], ch, std::nullopt, std::nullopt, false, false,
        [&](const tarn::db::TimeValue& v) {
          stored.insert(
              std::chrono::duration_cast<std::chrono::milliseconds>(v.time.time_since_epoch()).count());
          return true;
        });
    if (!st) {
      fmt::print(stderr, "read back {}/{}: {}\n", serial, ch, st.error().Message());
      return 2;
    }
    std::set<int64_t> cb(cbTimes.begin(), cbTimes.end());
    channelsChecked++;
    totalSeen += static_cast<long>(cb.size());
    totalStored += static_cast<long>(stored.size());
    const long n = static_cast<long>(stored.size());
    minStored = minStored < 0 ? n : std::min(minStored, n);
    maxStored = std::max(maxStored, n);
    if (stored.empty()) {
      lost += static_cast<long>(cb.size());
      continue;
    }
    for (int64_t t : cb)
      if (t >= *stored.begin() && t <= *stored.rbegin() && !stored.count(t)) lost++;
    for (int64_t t : stored)
      if (!cb.count(t)) extra++;
  }

  const double wall = std::chrono::duration<double>(c1.wall - c0.wall).count();
  const double cpu = c1.user + c1.sys - c0.user - c0.sys;
  fmt::print("sensors {} x 8 channels at 1 Hz, recording {:.1f} s (setup until all connected {:.1f} s)\n",
             sensors, wall, setupS);
  fmt::print("cpu {:.2f} s = {:.2f}% of one core (user {:.2f}%, sys {:.2f}%)\n", cpu, 100 * cpu / wall,
             100 * (c1.user - c0.user) / wall, 100 * (c1.sys - c0.sys) / wall);
  fmt::print("channels checked {} (expected {}); readings seen {}, values stored {}\n", channelsChecked,
             sensors * 8, totalSeen, totalStored);
  fmt::print(
      "stored per channel min {} max {} (ideal {:.0f}); lost inside the stored span {}, "
      "stored without a reading {}\n",
      minStored, maxStored, wall, lost, extra);
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  fmt::print("peak rss {:.1f} MB\n", ru.ru_maxrss / 1024.0);

  (void)db->Close();
  std::error_code ec;
  fs::remove_all(dir, ec);
  return (lost == 0 && extra == 0 && channelsChecked == sensors * 8) ? 0 : 1;
}

// ---------------------------------------------------------------------------------------------------
// export

constexpr uint32_t kExportSerials[] = {200001, 200002};
constexpr const char* kExportHash = "0a1b2c3d";

// Builds the fixture: one recording holding `days` days of 1 s values of 16 channels, written in bulk
// through one raw connection (one transaction per channel and day). Returns the recording id.
int64_t BuildExportFixture(const fs::path& file, long days) {
  {
    auto db = OpenDb(file);  // creates the schema
    (void)db->Close();
  }
  sqlite3* raw = nullptr;
  if (sqlite3_open(file.string().c_str(), &raw) != SQLITE_OK) std::exit(2);
  auto exec = [&](const std::string& sql) {
    char* err = nullptr;
    if (sqlite3_exec(raw, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
      fmt::print(stderr, "{}: {}\n", sql, err ? err : "?");
      std::exit(2);
    }
  };
  auto ms = [](auto tp) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(tp.time_since_epoch()).count();
  };
  // The recording ends a minute ago and starts `days` days before.
  const auto end = std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now()) -
                   std::chrono::minutes(1);
  const long total = days * 86400;
  const auto first = end - std::chrono::seconds(total);
  exec(
      fmt::format("INSERT INTO recording (name, start_time_ms, end_time_ms, properties) "
                  "VALUES ('export bench', {}, {}, '{{}}')",
                  ms(first), ms(end)));
  const int64_t id = sqlite3_last_insert_rowid(raw);
  for (uint32_t serial : kExportSerials)
    exec(fmt::format("INSERT INTO device (serial, hash) VALUES ({}, '{}')", serial, kExportHash));

  sqlite3_stmt* ins = nullptr;
  sqlite3_prepare_v2(raw,
                     "INSERT INTO time_series (serial, hash, channel, time_ms, value, recording_id) "
                     "VALUES (?, ?, ?, ?, ?, ?)",
                     -1, &ins, nullptr);
  for (uint32_t serial : kExportSerials) {
    for (int ch = 1; ch <= 8; ch++) {
      for (long d = 0; d < days; d++) {
        exec("BEGIN");
        for (long s = d * 86400; s < (d + 1) * 86400; s++) {
          const float v = 20.0f + ch + static_cast<float>(s % 977) / 97.0f;
          sqlite3_bind_int64(ins, 1, serial);
          sqlite3_bind_text(ins, 2, kExportHash, -1, SQLITE_STATIC);
          sqlite3_bind_int64(ins, 3, ch);
          // Each channel a few milliseconds after the previous one, as a reading's values would be
          // if stored one by one.
          sqlite3_bind_int64(ins, 4, ms(first + std::chrono::seconds(s)) + ch);
          sqlite3_bind_double(ins, 5, static_cast<double>(v));
          sqlite3_bind_int64(ins, 6, id);
          if (sqlite3_step(ins) != SQLITE_DONE) {
            fmt::print(stderr, "insert: {}\n", sqlite3_errmsg(raw));
            std::exit(2);
          }
          sqlite3_reset(ins);
        }
        exec("COMMIT");
      }
    }
  }
  sqlite3_finalize(ins);
  sqlite3_close(raw);
  return id;
}

struct ChildFigures {
  double wall = 0, user = 0, sys = 0, maxRssMb = 0;
  int status = 0;
};

// Runs `body` in a forked child and measures it from outside.
template <typename F>
ChildFigures InChild(F body) {
  std::fflush(stdout);
  const auto t0 = Clock::now();
  const pid_t pid = fork();
  if (pid == 0) {
    const int rc = body();
    std::fflush(stdout);
    _exit(rc);
  }
  int status = 0;
  rusage ru{};
  wait4(pid, &status, 0, &ru);
  ChildFigures f;
  f.wall = std::chrono::duration<double>(Clock::now() - t0).count();
  f.user = Seconds(ru.ru_utime);
  f.sys = Seconds(ru.ru_stime);
  f.maxRssMb = ru.ru_maxrss / 1024.0;
  f.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return f;
}

long VmKb(const char* field) {
  FILE* f = std::fopen("/proc/self/status", "r");
  if (!f) return -1;
  char line[256];
  long kb = -1;
  const size_t n = std::strlen(field);
  while (std::fgets(line, sizeof line, f)) {
    if (std::strncmp(line, field, n) == 0) kb = std::strtol(line + n + 1, nullptr, 10);
  }
  std::fclose(f);
  return kb;
}

std::vector<tarn::service::CSVExportChannel> ExportChannels() {
  std::vector<tarn::service::CSVExportChannel> channels;
  for (uint32_t serial : kExportSerials)
    for (uint8_t ch = 1; ch <= 8; ch++)
      channels.push_back({serial, kExportHash, ch, fmt::format("c{}", ch), "C"});
  return channels;
}

// The same file built as the export did before it streamed: every row of every channel collected,
// sorted by time and label, then written.
int InMemoryChild(const fs::path& file, int64_t id, const fs::path& out) {
  auto db = OpenDb(file);
  std::vector<tarn::service::CSVExportRow> rows;
  for (const auto& ch : ExportChannels()) {
    const std::string label =
        tarn::service::formatExportChannelLabel(ch.SensorId, ch.SensorHash, ch.Name, ch.Unit);
    auto st = db->GetRecordingValues(id, ch.SensorId, ch.SensorHash, ch.Channel, std::nullopt, std::nullopt,
                                     [&](const tarn::db::TimeValue& v) {
                                       rows.push_back({v.time, label, v.value});
                                       return true;
                                     });
    if (!st) return 1;
  }
  tarn::service::SortExportRows(rows);
  const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return 1;
  tarn::service::FdWriter w(fd);
  auto st = tarn::service::writeRecordingCSV(w, ',', rows);
  ::close(fd);
  (void)db->Close();
  return st ? 0 : 1;
}

bool SameFile(const fs::path& a, const fs::path& b) {
  FILE* fa = std::fopen(a.c_str(), "rb");
  FILE* fb = std::fopen(b.c_str(), "rb");
  bool same = fa != nullptr && fb != nullptr;
  std::vector<char> ba(1 << 16), bb(1 << 16);
  while (same) {
    const size_t na = std::fread(ba.data(), 1, ba.size(), fa);
    const size_t nb = std::fread(bb.data(), 1, bb.size(), fb);
    same = na == nb && std::memcmp(ba.data(), bb.data(), na) == 0;
    if (na == 0) break;
  }
  if (fa) std::fclose(fa);
  if (fb) std::fclose(fb);
  return same;
}

int ExportChild(const fs::path& file, int64_t id, const fs::path& out) {
  auto db = OpenDb(file);
  tarn::service::TarnSensorService::Config config;
  config.Db = db;
  tarn::service::TarnSensorService service(config);
  const auto channels = ExportChannels();
  const long before = VmKb("VmHWM:");
  const auto t0 = Clock::now();
  auto st = service.ExportRecordingCSV(id, channels, ",", out.string());
  const double s = std::chrono::duration<double>(Clock::now() - t0).count();
  fmt::print("  export call {:.2f} s; VmHWM before {:.1f} MB, after {:.1f} MB\n", s, before / 1024.0,
             VmKb("VmHWM:") / 1024.0);
  if (!st) {
    fmt::print(stderr, "export: {}\n", st.error().Message());
    return 1;
  }
  (void)db->Close();
  return 0;
}

int SqliteChild(const fs::path& file, int64_t id, const fs::path& out) {
  const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0 || dup2(fd, STDOUT_FILENO) < 0) return 127;
  const std::string query =
      fmt::format("SELECT time_ms, value FROM time_series WHERE recording_id = {} ORDER BY time_ms;", id);
  execlp("sqlite3", "sqlite3", "-csv", "-readonly", file.c_str(), query.c_str(), static_cast<char*>(nullptr));
  return 127;
}

int RunExport(long days, int repeats) {
  const fs::path dir = MakeTempDir("export");
  const fs::path file = dir / "tarn.db";
  const auto b0 = Clock::now();
  const int64_t id = BuildExportFixture(file, days);
  fmt::print("fixture: {} values in {:.1f} s, file {:.1f} MB\n", 16 * 86400 * days,
             std::chrono::duration<double>(Clock::now() - b0).count(), fs::file_size(file) / 1048576.0);

  for (int r = 0; r < repeats; r++) {
    const auto out = dir / "export.csv";
    auto e = InChild([&] { return ExportChild(file, id, out); });
    fmt::print(
        "ExportRecordingCSV: wall {:.2f} s, cpu {:.2f} s (user {:.2f}, sys {:.2f}), peak rss {:.1f} MB, "
        "file {:.1f} MB, exit {}\n",
        e.wall, e.user + e.sys, e.user, e.sys, e.maxRssMb, fs::file_size(out) / 1048576.0, e.status);
    const auto memOut = dir / "in-memory.csv";
    auto m = InChild([&] { return InMemoryChild(file, id, memOut); });
    fmt::print(
        "in memory, sorted:  wall {:.2f} s, cpu {:.2f} s (user {:.2f}, sys {:.2f}), peak rss {:.1f} MB, "
        "exit {}; files identical: {}\n",
        m.wall, m.user + m.sys, m.user, m.sys, m.maxRssMb, m.status, SameFile(out, memOut) ? "yes" : "NO");
    const auto sqlOut = dir / "sqlite.csv";
    auto q = InChild([&] { return SqliteChild(file, id, sqlOut); });
    fmt::print(
        "sqlite3 -csv:       wall {:.2f} s, cpu {:.2f} s (user {:.2f}, sys {:.2f}), peak rss {:.1f} MB, "
        "file {:.1f} MB, exit {}\n",
        q.wall, q.user + q.sys, q.user, q.sys, q.maxRssMb, fs::file_size(sqlOut) / 1048576.0, q.status);
    fmt::print(
        "ratio export/sqlite3: wall {:.2f}x, cpu {:.2f}x; export/in-memory: wall {:.2f}x, rss {:.2f}x\n",
        e.wall / q.wall, (e.user + e.sys) / (q.user + q.sys), e.wall / m.wall, e.maxRssMb / m.maxRssMb);
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "record" || mode == "idle") {
    // "idle": the same sensors and loops without a recording, to separate storage from the rest.
    return RunRecord(ArgValue(argc, argv, "--seconds", 600), ArgValue(argc, argv, "--sensors", 64),
                     mode == "record");
  }
  if (mode == "export")
    return RunExport(ArgValue(argc, argv, "--days", 1),
                     static_cast<int>(ArgValue(argc, argv, "--repeats", 2)));
  fmt::print(stderr,
             "usage: manager_bench record|idle [--seconds N] [--sensors N]\n"
             "       manager_bench export [--days N] [--repeats N]\n");
  return 2;
}
