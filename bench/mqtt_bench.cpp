// Figures of the MQTT publisher against a real Mosquitto broker on 127.0.0.1 (a plain executable: the
// runs take minutes and are measured once).
//
//   mqtt_bench live [--seconds N] [--sensors N] [--rounds N]
//     N virtual 8-channel sensors at 1 Hz through the real manager into a recording, with one
//     connected publisher. Alternates rounds in which the loops hand their readings to it or not, and
//     prints the process CPU of each, so the difference is what publishing adds. A last phase with a
//     subscriber gives the latency from the reading's hand-over by the measurement loop to its delivery by
//     the broker.
//
//   mqtt_bench catchup [--minutes N] [--sensors N]
//     A recording holding N minutes of readings of the sensors (8 channels at 1 Hz) that the publisher
//     has not sent, as after an outage of that length; measures how long it takes from the broker's
//     return until it has acknowledged all of them, as a multiple of real time.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "bench/bench_util.h"
#include "common/sync.h"
#include "common/timeutil.h"
#include "internal/mqtt/publisher.h"
#include "internal/mqtt/test_broker.h"
#include "internal/tarn/tarn.h"
#include "pkg/db/db.h"
#include "sim/demo.h"
#include "sim/device/sensor_model.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;
using Json = nlohmann::json;
namespace tt = tarn::tarn;

double CpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// utime + stime of another process, in seconds.
double ProcessCpuSeconds(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/stat", pid));
  std::string text((std::istreambuf_iterator<char>(in)), {});
  const auto close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::vector<std::string> fields;
  size_t pos = close + 2;
  while (pos < text.size()) {
    const auto sp = text.find(' ', pos);
    fields.push_back(text.substr(pos, sp - pos));
    if (sp == std::string::npos) break;
    pos = sp + 1;
  }
  if (fields.size() < 13) return 0;
  return (std::stod(fields[11]) + std::stod(fields[12])) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// CPU seconds of this process's threads with the given name.
double ThreadsCpuSeconds(const std::string& name) {
  double total = 0;
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string n;
    std::getline(comm, n);
    if (n != name) continue;
    std::ifstream in(task.path() / "stat");
    std::string text((std::istreambuf_iterator<char>(in)), {});
    const auto close = text.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(text.substr(close + 2));
    std::string field;
    std::vector<std::string> fields;
    while (rest >> field) fields.push_back(field);
    if (fields.size() < 13) continue;
    total += (std::stod(fields[11]) + std::stod(fields[12])) / static_cast<double>(sysconf(_SC_CLK_TCK));
  }
  return total;
}

// The publisher's threads: its own and libmosquitto's network thread. Measured only while no other
// MQTT client runs in this process.
double PublisherCpuSeconds() { return ThreadsCpuSeconds("tarn-mqtt") + ThreadsCpuSeconds("mosquitto loop"); }

using tarn::bench::ArgValue;
using tarn::bench::MakeTempDir;
using tarn::bench::OpenDb;

tarn::mqtt::Config BrokerConfig(int port) {
  tarn::mqtt::Config c;
  c.enabled = true;
  c.host = "127.0.0.1";
  c.port = port;
  c.clientId = "tarn-bench";
  c.topicPrefix = "bench";
  return c;
}

std::unique_ptr<tarn::mqtt::Publisher> StartPublisher(tarn::mqtt::Config c,
                                                      std::shared_ptr<tarn::db::Db> db) {
  tarn::mqtt::Publisher::Options o;
  o.config = std::move(c);
  o.db = std::move(db);
  auto p = tarn::mqtt::Publisher::Start(std::move(o));
  if (!p) {
    fmt::print(stderr, "publisher: {}\n", p.error().Message());
    std::exit(2);
  }
  return std::move(*p);
}

double Percentile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const auto i = static_cast<size_t>(q * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

// ---------------------------------------------------------------------------------------------------

int RunLive(long seconds, long sensors, long rounds) {
  const fs::path dir = MakeTempDir("mqtt-live");
  auto db = OpenDb(dir / "tarn.db");
  tarn::mqtt::testing::TestBroker broker(dir / "broker", {});
  broker.Start();

  tarn::sim::DemoWorld world;
  const auto channels = tarn::sim::GenericModel(8).channels;
  for (long i = 0; i < sensors; i++) {
    tarn::sim::PlugRequest req;
    req.serial = static_cast<uint32_t>(100001 + i);
    req.channels = channels;
    req.model = "Bench 8ch";
    if (i >= 4) {
      req.hubType = "th1.16";
      req.hubSerial = static_cast<uint32_t>(5000 + (i - 4) / 16);
    }
    if (auto p = world.Plug(req); !p) {
      fmt::print(stderr, "plug: {}\n", p.error().Message());
      return 2;
    }
  }

  // One publisher for the whole run, started before the recording (as in the programs). Between
  // rounds the loops' readings are handed to it or not; an idle connected publisher costs nothing.
  auto pub = StartPublisher(BrokerConfig(broker.Port()), db);
  std::atomic<bool> forward{false};
  std::mutex mu;
  // Hand-over time of each reading to the publisher, for the latency phase.
  std::atomic<bool> stamp{false};
  std::map<std::pair<uint32_t, int64_t>, Clock::time_point> handedOver;
  tarn::mqtt::Publisher* p = pub.get();

  auto stop = tarn::Context::New();
  auto manager = tt::Tarn::New(
      stop, db,
      {tt::WithHidApi(world.Bus()), tt::WithTopology(world.Topology()),
       tt::WithDataCallback([&](const tt::SensorMeasurement& m) {
         if (!forward.load()) return;
         if (stamp.load() && !m.Values.empty()) {
           const int64_t ms = tarn::ToUnixMillis(m.Values.begin()->second.front().Time);
           std::lock_guard lock(mu);
           handedOver[{m.Serial, ms}] = Clock::now();
         }
         p->OnMeasurement(m);
       }),
       tt::WithDeviceEventsCallback([p](const tt::DeviceLifecycleEvent& e) { p->OnDeviceEvent(e); }),
       tt::WithRecordingEventsCallback([p](const tt::Recording& r, bool a) { p->OnRecording(r, a); })});
  const auto setupStart = Clock::now();
  for (;;) {
    long online = 0;
    for (const auto& d : manager->Devices()) online += d->IsOnline() ? 1 : 0;
    if (online >= sensors && pub->Status().connected) break;
    if (Clock::now() - setupStart > std::chrono::seconds(180)) {
      fmt::print(stderr, "only {} of {} sensors connected\n", online, sensors);
      return 2;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  auto rec = manager->StartRecording("bench", "{}");
  if (!rec) return 2;

  struct Phase {
    double cpu = 0, wall = 0, broker = 0, publisher = 0;
  };
  auto measure = [&](long secs) {
    const double c0 = CpuSeconds();
    const double b0 = ProcessCpuSeconds(broker.Pid());
    const double p0 = PublisherCpuSeconds();
    const auto w0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(secs));
    return Phase{CpuSeconds() - c0, std::chrono::duration<double>(Clock::now() - w0).count(),
                 ProcessCpuSeconds(broker.Pid()) - b0, PublisherCpuSeconds() - p0};
  };

  fmt::print("{} sensors x 8 channels at 1 Hz, recording; {} rounds of {} s without and with publishing\n",
             sensors, rounds, seconds);
  double offCpu = 0, offWall = 0, onCpu = 0, onWall = 0, pubCpu = 0;
  uint64_t published = 0;
  for (long r = 0; r < rounds; r++) {
    const Phase off = measure(seconds);
    forward.store(true);
    const uint64_t p0 = pub->Status().published;
    const Phase on = measure(seconds);
    forward.store(false);
    published += pub->Status().published - p0;
    fmt::print(
        "  round {}: process without {:.2f}% of one core, with {:.2f}% (+{:.2f} points); publisher threads "
        "{:.3f}% "
        "(idle round {:.3f}%); broker {:.2f}%\n",
        r + 1, 100 * off.cpu / off.wall, 100 * on.cpu / on.wall,
        100 * (on.cpu / on.wall - off.cpu / off.wall), 100 * on.publisher / on.wall,
        100 * off.publisher / off.wall, 100 * on.broker / on.wall);
    pubCpu += on.publisher;
    std::fflush(stdout);
    offCpu += off.cpu;
    offWall += off.wall;
    onCpu += on.cpu;
    onWall += on.wall;
  }
  fmt::print(
      "all rounds: process without {:.2f}%, with {:.2f}% of one core (+{:.2f} points); "
      "the publisher's threads {:.3f}% of one core; {} readings published ({:.1f}/s), {} dropped\n",
      100 * offCpu / offWall, 100 * onCpu / onWall, 100 * (onCpu / onWall - offCpu / offWall),
      100 * pubCpu / onWall, published, static_cast<double>(published) / onWall, pub->Status().dropped);

  // Latency: reading handed over by its loop → delivered to a subscriber by the broker.
  tarn::mqtt::testing::TestSubscriber sub(broker.Port(), "bench-watcher");
  while (!sub.Subscribed()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  stamp.store(true);
  forward.store(true);
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  forward.store(false);
  stamp.store(false);
  std::this_thread::sleep_for(std::chrono::seconds(1));
  std::vector<double> latencies;
  for (const auto& m : sub.Messages()) {
    if (!m.topic.ends_with("/reading")) continue;
    const auto j = Json::parse(m.payload);
    const auto t = tarn::ParseRFC3339(j["time"].get<std::string>());
    std::lock_guard lock(mu);
    auto it = handedOver.find({j["serial"].get<uint32_t>(), tarn::ToUnixMillis(*t)});
    if (it != handedOver.end())
      latencies.push_back(std::chrono::duration<double, std::milli>(m.at - it->second).count());
  }
  fmt::print("latency hand-over → delivery over {} readings: p50 {:.2f} ms, p99 {:.2f} ms, max {:.2f} ms\n",
             latencies.size(), Percentile(latencies, 0.5), Percentile(latencies, 0.99),
             latencies.empty() ? 0.0 : *std::max_element(latencies.begin(), latencies.end()));
  (void)manager->StopRecording();
  manager->Shutdown();
  pub->Stop();
  (void)db->Close();
  fs::remove_all(dir);
  return 0;
}

// ---------------------------------------------------------------------------------------------------

int RunCatchup(long minutes, long sensors) {
  const fs::path dir = MakeTempDir("mqtt-catchup");
  auto db = OpenDb(dir / "tarn.db");
  auto rec = db->CreateRecording("outage", "{}");
  if (!rec) return 2;
  const int64_t start = tarn::ToUnixMillis(rec->start);
  const long readings = minutes * 60;
  const auto fill0 = Clock::now();
  for (long s = 0; s < sensors; s++) {
    const auto serial = static_cast<uint32_t>(100001 + s);
    tt::DeviceProperties props;
    props.Serial = serial;
    props.Hash = "ABCDEFG";
    props.Name = "Bench 8ch";
    for (uint8_t ch = 1; ch <= 8; ch++)
      props.Channels[ch] = tt::DeviceChannel{ch, fmt::format("c{}", ch), "u", ""};
    (void)db->UpdateDeviceProperties(serial, "ABCDEFG", Json(props).dump());
    for (uint8_t ch = 1; ch <= 8; ch++) {
      std::vector<std::optional<tarn::db::TimeValue>> values;
      for (long i = 0; i < readings; i++) {
        values.push_back(tarn::db::TimeValue{tarn::FromUnixMillis(start + 1000 + i * 1000 + s * 7),
                                             static_cast<float>(i) * 0.5f});
      }
      if (auto st = db->InsertValuesForRecording(rec->id, serial, "ABCDEFG", ch, values); !st) {
        fmt::print(stderr, "insert: {}\n", st.error().Message());
        return 2;
      }
    }
  }
  const double fillS = std::chrono::duration<double>(Clock::now() - fill0).count();
  const long total = readings * sensors;
  fmt::print(
      "backlog of {} min: {} sensors x {} readings x 8 channels = {} readings ({} values), stored in {:.1f} "
      "s\n",
      minutes, sensors, readings, total, total * 8, fillS);

  // The outage: the publisher knows the recording while the broker is down; the clock starts when
  // the broker is back. No subscriber runs in this process, so the CPU of the threads named
  // "mosquitto loop" is the publisher's (delivery to subscribers is what the tests check).
  tarn::mqtt::testing::TestBroker broker(dir / "broker", {});
  auto pub = StartPublisher(BrokerConfig(broker.Port()), db);
  pub->OnRecording(tt::Recording{rec->id, rec->name, rec->start, {}, "{}"}, true);
  while (pub->Status().lastError.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(20));

  broker.Start();
  const double c0 = CpuSeconds();
  const double b0 = ProcessCpuSeconds(broker.Pid());
  const double p0 = PublisherCpuSeconds();
  const auto t0 = Clock::now();
  while (pub->Status().published < static_cast<uint64_t>(total)) {
    if (Clock::now() - t0 > std::chrono::minutes(30)) {
      fmt::print(stderr, "gave up: {} published\n", pub->Status().published);
      return 2;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  const double ackS = std::chrono::duration<double>(Clock::now() - t0).count();
  const double cpu = CpuSeconds() - c0;
  const double pubCpu = PublisherCpuSeconds() - p0;
  const double brokerCpu = ProcessCpuSeconds(broker.Pid()) - b0;
  fmt::print(
      "after the broker came back: all {} readings acknowledged in {:.2f} s ({:.0f} readings/s) = catch-up "
      "rate {:.0f}x real time\n",
      total, ackS, static_cast<double>(total) / ackS, static_cast<double>(minutes * 60) / ackS);
  fmt::print(
      "CPU: publisher's threads {:.2f} s ({:.1f} us per reading), whole process {:.2f} s, broker {:.2f} s\n",
      pubCpu, 1e6 * pubCpu / static_cast<double>(total), cpu, brokerCpu);
  pub->Stop();
  (void)db->Close();
  fs::remove_all(dir);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "live") {
    return RunLive(ArgValue(argc, argv, "--seconds", 60), ArgValue(argc, argv, "--sensors", 64),
                   ArgValue(argc, argv, "--rounds", 3));
  }
  if (mode == "catchup") {
    return RunCatchup(ArgValue(argc, argv, "--minutes", 10), ArgValue(argc, argv, "--sensors", 64));
  }
  std::fputs(
      "usage: mqtt_bench live [--seconds N] [--sensors N] [--rounds N] | catchup [--minutes N] [--sensors "
      "N]\n",
      stderr);
  return 2;
}
