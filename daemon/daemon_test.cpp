// tarnviewerd as a user runs it: the real binaries, recording control through tarnctl, the database
// lock against a second instance; and, in the process, its HTTP host and its MQTT publishing.
#include "daemon/daemon.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <regex>

#include <nlohmann/json.hpp>

#include "internal/mqtt/test_broker.h"
#include "internal/tarn/test_util.h"
#include "pkg/db/db.h"

// The test's own environment, handed to each child by posix_spawn.
extern char** environ;

namespace tarn::daemon {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using ::tarn::testing::OpenDb;
using ::tarn::testing::TempDir;
using ::tarn::testing::WaitFor;

// status stays -1 when the program could not be started or did not exit normally.
struct Output {
  int status = -1;
  std::string out;
  std::string err;
};

// Reads until end of file, so it returns only once every writer of the pipe has closed it.
std::string Drain(int fd) {
  std::string s;
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) s.append(buf, static_cast<size_t>(n));
  return s;
}

// Starts a program with its standard output on a pipe and its standard error on a pipe, or in a file
// (for a long-running program whose log nobody reads while it runs).
pid_t Spawn(const std::vector<std::string>& argv, int& outFd, int& errFd, const char* errFile = nullptr) {
  int out[2], err[2];
  // Close-on-exec keeps the pipe ends out of the child; dup2 onto descriptors 1 and 2 gives the
  // child its own copies without that flag.
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) return -1;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  if (errFile != nullptr) {
    // With a log file the error pipe still exists but nobody writes to it, so errFd reaches end of
    // file at once.
    posix_spawn_file_actions_addopen(&fa, 2, errFile, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  } else {
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  }
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  // args[0] must be a path: posix_spawn does not search PATH.
  if (posix_spawn(&pid, args[0], &fa, nullptr, args.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  // The parent closes its write ends so the read ends see end of file once the child exits.
  close(out[1]);
  close(err[1]);
  outFd = out[0];
  errFd = err[0];
  return pid;
}

Output RunToEnd(const std::vector<std::string>& argv) {
  int outFd = -1, errFd = -1;
  Output o;
  const pid_t pid = Spawn(argv, outFd, errFd);
  if (pid < 0) return o;
  // Standard output is read to its end before standard error, then the child is reaped.
  o.out = Drain(outFd);
  o.err = Drain(errFd);
  close(outFd);
  close(errFd);
  int status = 0;
  waitpid(pid, &status, 0);
  o.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return o;
}

// The first line a process writes, within the time-out.
std::string FirstLine(int fd, std::chrono::milliseconds timeout) {
  std::string line;
  // One byte at a time, so nothing after the newline is taken from the pipe; the 100 ms poll lets
  // the deadline be checked. On time-out or end of file the partial line is returned.
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    char c;
    if (read(fd, &c, 1) != 1) break;
    if (c == '\n') return line;
    line.push_back(c);
  }
  return line;
}

TEST(Tarnviewerd, RecordsThroughTarnctlAndRefusesASecondInstance) {
  TempDir dir;
  const std::string data = (dir.Path() / "data").string();
  const std::string noMqtt = (dir.Path() / "mqtt.conf").string();  // absent: publishing off
  // Port 0 lets the system choose; the daemon's first output line names the address. Its standard
  // error goes to a file because nobody reads it while it runs.
  const std::vector<std::string> daemonArgs = {
      TARNVIEWERD_BIN, "--listen", "127.0.0.1:0", "--data-dir", data, "--demo", "--mqtt-config", noMqtt};
  int outFd = -1, errFd = -1;
  const std::string daemonLog = (dir.Path() / "tarnviewerd.log").string();
  const pid_t daemon = Spawn(daemonArgs, outFd, errFd, daemonLog.c_str());
  ASSERT_GT(daemon, 0);
  const std::string line = FirstLine(outFd, 30s);
  std::smatch m;
  // The capture is the base URL without the trailing slash, passed to tarnctl as --url.
  ASSERT_TRUE(std::regex_match(line, m, std::regex(R"(listening on (http://127\.0\.0\.1:\d+)/)"))) << line;
  const std::string url = m[1];
  auto tarnctl = [&](std::vector<std::string> args) {
    // Every call becomes "tarnctl record <args> --url <url>".
    args.insert(args.begin(), {TARNCTL_BIN, "record"});
    args.insert(args.end(), {"--url", url});
    return RunToEnd(args);
  };

  auto o = tarnctl({"status"});
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out, "no recording active\n");

  o = tarnctl({"start", "chamber run", "--description", "door closed"});
  ASSERT_EQ(o.status, 0) << o.err;
  // rfind at position 0 is a starts-with check, since the start time after "at" varies.
  EXPECT_EQ(o.out.rfind("started recording 1 \"chamber run\" at ", 0), 0u) << o.out;

  o = tarnctl({"start", "second"});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err, "tarnctl record start: recording already active\n");

  // The demo's four sensors store readings under the recording.
  std::string status;
  // Polls status until all four demo sensors report and at least four readings are stored.
  ASSERT_TRUE(WaitFor(
      [&] {
        status = tarnctl({"status"}).out;
        std::smatch r;
        return std::regex_search(status, r, std::regex(R"(: 4 sensors, (\d+) readings)")) &&
               std::stoi(r[1]) >= 4;
      },
      20s))
      << status;
  EXPECT_EQ(status.rfind("recording 1 \"chamber run\" running since ", 0), 0u) << status;

  // A second recorder on the same data folder refuses with a clear message, before opening anything.
  o = RunToEnd(daemonArgs);
  // Same arguments while the first daemon holds the lock: exit status 75 and a message naming its
  // process id and the database file.
  EXPECT_EQ(o.status, kExitDatabaseInUse);
  EXPECT_NE(o.err.find("tarnviewerd (process " + std::to_string(daemon) + ") is already using " + data +
                       "/norvik-tarnviewer-1.db"),
            std::string::npos)
      << o.err;

  o = tarnctl({"stop"});
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out.rfind("stopped recording 1 \"chamber run\" (", 0), 0u) << o.out;
  o = tarnctl({"stop"});
  EXPECT_EQ(o.out, "no recording was running\n");

  // SIGTERM must end the daemon with status 0; otherwise its log file is printed.
  ASSERT_EQ(kill(daemon, SIGTERM), 0);
  int st = 0;
  ASSERT_EQ(waitpid(daemon, &st, 0), daemon);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << std::ifstream(daemonLog).rdbuf();
  close(outFd);
  close(errFd);

  // With the daemon gone, tarnctl must fail to connect.
  o = tarnctl({"status"});
  EXPECT_EQ(o.status, 1);
  EXPECT_NE(o.err.find("cannot reach tarnviewerd at " + url), std::string::npos) << o.err;

  // The database is opened only after the daemon has exited and released it.
  auto db = OpenDb(data + "/norvik-tarnviewer-1.db");
  ASSERT_TRUE(db);
  auto recs = db->GetRecordings();
  ASSERT_TRUE(recs);
  ASSERT_EQ(recs->size(), 1u);
  EXPECT_EQ((*recs)[0].name, "chamber run");
  EXPECT_TRUE((*recs)[0].end.has_value());
  // tarnctl's --description ends up in the recording's properties.
  EXPECT_EQ(Json::parse((*recs)[0].properties), (Json{{"description", "door closed"}}));
  auto stats = db->GetRecordingDeviceStats((*recs)[0].id);
  ASSERT_TRUE(stats);
  EXPECT_EQ(stats->size(), 4u);
  // Each of the four sensors has samples under the recording.
  for (const auto& s : *stats) EXPECT_GT(s.number_of_samples, 0) << s.serial;
}

TEST(Tarnviewerd, ServesOnlyItsOwnHostAndRefusesUnusableMqttSettings) {
  TempDir dir;
  Config c;
  c.listen = {"127.0.0.1", 0};
  c.dataDir = dir.Path() / "data";
  c.mqttConfig = dir.Path() / "mqtt.conf";
  // "hots" is an unknown setting, so Start must fail and name the file and the line.
  std::ofstream(c.mqttConfig) << "enabled = true\nhots = broker\n";
  auto refused = Daemon::Start(c);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().Message().find("mqtt.conf: line 2: unknown setting \"hots\""), std::string::npos)
      << refused.error().Message();

  std::filesystem::remove(c.mqttConfig);
  // The refused Start released its lock when it failed, so a second Start on the same folder in
  // this process succeeds; without the file, publishing is off.
  auto d = Daemon::Start(c);
  ASSERT_TRUE(d) << d.error().Message();
  httplib::Client client("127.0.0.1", (*d)->Port());
  auto res = client.Post("/bridge/call", R"({"method":"GetMqttStatus","args":[]})", "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(Json::parse(res->body)["result"]["state"], "off");
  EXPECT_EQ(Json::parse(res->body)["result"]["enabled"], false);

  // A page of another site, or a foreign name resolving to this address, is refused.
  res = client.Get("/", {{"Host", "evil.example:80"}});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 403);
  res = client.Post("/bridge/call", {{"Origin", "http://evil.example"}}, R"({"method":"StopRecording"})",
                    "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 403);
  (*d)->Stop();
}

TEST(Tarnviewerd, PublishesLiveReadingsWithHomeAssistantDiscovery) {
  TempDir dir;
  // A local test broker; the test waits for the subscriber to be subscribed before starting the
  // daemon.
  mqtt::testing::TestBroker broker(dir.Path() / "broker", {});
  broker.Start();
  mqtt::testing::TestSubscriber sub(broker.Port(), "watcher");
  ASSERT_TRUE(WaitFor([&] { return sub.Subscribed(); }));

  Config c;
  c.listen = {"127.0.0.1", 0};
  c.dataDir = dir.Path() / "data";
  c.mqttConfig = dir.Path() / "mqtt.conf";
  c.demo = true;
  // Publishing to the test broker's port, with topics under "chamber" and Home Assistant discovery
  // on.
  std::ofstream(c.mqttConfig) << "enabled = true\nhost = 127.0.0.1\nport = " << broker.Port()
                              << "\ntopic_prefix = chamber\nhome_assistant = true\n";
  auto d = Daemon::Start(c);
  ASSERT_TRUE(d) << d.error().Message();

  auto has = [&](const std::string& prefix) {
    return !sub.On([&](const std::string& t) { return t.starts_with(prefix); }).empty();
  };
  // Discovery topics and per-sensor topics must both appear, then at least one topic ending in
  // "/reading".
  EXPECT_TRUE(WaitFor([&] { return has("homeassistant/sensor/tarn_") && has("chamber/sensors/"); }, 20s));
  EXPECT_TRUE(WaitFor(
      [&] { return !sub.On([](const std::string& t) { return t.ends_with("/reading"); }).empty(); }, 20s));

  httplib::Client client("127.0.0.1", (*d)->Port());
  auto res = client.Post("/bridge/call", R"({"method":"GetMqttStatus","args":[]})", "application/json");
  ASSERT_TRUE(res);
  auto s = Json::parse(res->body)["result"];
  // The bridge must report the live connection and the broker as host:port.
  EXPECT_EQ(s["state"], "connected") << s.dump();
  EXPECT_EQ(s["broker"], "127.0.0.1:" + std::to_string(broker.Port()));
  (*d)->Stop();
}

}  // namespace
}  // namespace tarn::daemon
