// The dev server over real HTTP on 127.0.0.1: virtual sensors, bridge calls, the event stream, CSV
// export through the save dialog, and the refusal of requests a foreign web page could send.
#include "devserver/devserver.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "internal/tarn/test_util.h"

namespace tarn::devserver {
namespace {

using testing::WaitFor;

// Each test gets a fresh temporary folder and a server on the default listen address with port 0;
// the client connects to whatever port the server reports.
class DevServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Config c;
    c.dataDir = dir_.Path() / "data";
    c.exportDir = dir_.Path() / "exports";
    c.timeScale = 0.05;  // 1 s sample periods take 50 ms
    auto s = DevServer::Start(c);
    // On failure, SetUp ends here with server_ still null, which is why TearDown checks it.
    ASSERT_TRUE(s) << s.error().Message();
    server_ = std::move(*s);
    client_ = std::make_unique<httplib::Client>("127.0.0.1", server_->Port());
  }
  void TearDown() override {
    client_.reset();
    if (server_) server_->Stop();
  }

  // Posts the {"method","args"} envelope and returns the parsed body, which holds "result" or
  // "error". It returns null only when the request itself fails, and a non-200 status is recorded
  // as a failure but still parsed.
  Json Call(const std::string& method, Json args) {
    auto res =
        client_->Post("/bridge/call", Json{{"method", method}, {"args", args}}.dump(), "application/json");
    EXPECT_TRUE(res);
    if (!res) return nullptr;
    EXPECT_EQ(res->status, 200) << res->body;
    return Json::parse(res->body);
  }

  testing::TempDir dir_;
  std::unique_ptr<DevServer> server_;
  std::unique_ptr<httplib::Client> client_;
};

// Reads the event stream on a thread of its own and keeps the events.
class EventReader {
 public:
  // The stream is read on a separate thread, so every accessor locks mu_ against the callback that
  // appends events.
  explicit EventReader(int port) : client_("127.0.0.1", port) {
    client_.set_read_timeout(30, 0);
    thread_ = std::thread([this] {
      // Chunks arrive at arbitrary boundaries, so bytes are buffered and only complete blocks
      // ending in a blank line are parsed. Example: "event: x\ndata: [1]\n\n" stores ("x", [1]),
      // while a partial "event: y" waits for more bytes.
      client_.Get("/bridge/events", [this](const char* data, size_t len) {
        std::lock_guard lock(mu_);
        buffer_.append(data, len);
        size_t end;
        while ((end = buffer_.find("\n\n")) != std::string::npos) {
          std::string block = buffer_.substr(0, end);
          buffer_.erase(0, end + 2);
          std::string name;
          std::string data;
          std::istringstream lines(block);
          for (std::string line; std::getline(lines, line);) {
            if (line.rfind("event: ", 0) == 0) name = line.substr(7);
            if (line.rfind("data: ", 0) == 0) data = line.substr(6);
          }
          // The ": connected" comment tells the tests that the stream is open, so events sent
          // after they wait on it cannot be missed.
          if (block.rfind(": connected", 0) == 0) connected_ = true;
          // Blocks without an event line, such as comments, are not stored; the data line must be
          // valid JSON or parse throws.
          if (!name.empty()) events_.emplace_back(name, Json::parse(data));
        }
        // Returning false ends the Get, which lets the destructor's stop take effect at the next
        // chunk.
        return !stop_.load();
      });
    });
  }
  ~EventReader() {
    // The flag is set before client_.stop() so a callback still running returns false instead of
    // reading on.
    stop_ = true;
    client_.stop();  // ends a read that waits for the next event
    thread_.join();
  }
  bool Connected() {
    std::lock_guard lock(mu_);
    return connected_;
  }
  int Count(const std::string& name) {
    std::lock_guard lock(mu_);
    int n = 0;
    for (const auto& [e, d] : events_) n += e == name;
    return n;
  }
  Json First(const std::string& name) {
    std::lock_guard lock(mu_);
    for (const auto& [e, d] : events_) {
      if (e == name) return d;
    }
    return nullptr;
  }

 private:
  httplib::Client client_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::string buffer_;
  bool connected_ = false;
  std::vector<std::pair<std::string, Json>> events_;
};

TEST_F(DevServerTest, SensorsEventsRecordingAndExport) {
  EventReader events(server_->Port());
  ASSERT_TRUE(WaitFor([&] { return events.Connected(); }));

  // The hub serial and port in this request are what produce the address "TarnHub SN1234 - 3"
  // checked below.
  auto plug = client_->Post(
      "/sim/plug",
      R"({"serial": 4242, "channels": [{"name": "Temperature", "unit": "°C"}, {"name": "Humidity", "unit": "%"}],
                                "hubType": "th1.4", "hubSerial": 1234, "hubPort": 3})",
      "application/json");
  ASSERT_TRUE(plug);
  ASSERT_EQ(plug->status, 200) << plug->body;
  ASSERT_TRUE(WaitFor([&] { return events.Count("sensor-device-added") == 1; }));
  const Json added = events.First("sensor-device-added");
  ASSERT_TRUE(added.is_array());
  EXPECT_EQ(added[0]["type"], "added");
  EXPECT_EQ(added[0]["address"], "TarnHub SN1234 - 3");
  // Channels are keyed by number as a string, starting at "1" for the first channel in the plug
  // request.
  EXPECT_TRUE(added[0]["properties"]["channels"].contains("1"));

  Json devices = Call("GetDevices", Json::array());
  ASSERT_EQ(devices["result"].size(), 1u) << devices.dump();
  EXPECT_EQ(devices["result"][0]["serial"], 4242);
  EXPECT_EQ(devices["result"][0]["online"], true);
  EXPECT_EQ(devices["result"][0]["address"], "TarnHub SN1234 - 3");
  // The hash, together with the serial, identifies the sensor in every later value, recording and
  // export call.
  const std::string hash = devices["result"][0]["hash"];

  ASSERT_TRUE(WaitFor([&] { return events.Count("sensor-measurement") >= 2; }));
  const Json m = events.First("sensor-measurement")[0];
  EXPECT_EQ(m["serial"], 4242);
  EXPECT_TRUE(m["values"]["1"][0]["value"].is_number());

  Json rec = Call("StartRecording", Json::array({"over http", Json::object()}));
  ASSERT_TRUE(rec.contains("result")) << rec.dump();
  const int64_t id = rec["result"]["id"];
  ASSERT_TRUE(WaitFor([&] { return events.Count("recordings-changed") == 1; }));
  const int before = events.Count("sensor-measurement");
  // At least four more measurements while recording, about 200 ms at this time scale, give the
  // recording enough samples for the checks below.
  ASSERT_TRUE(WaitFor([&] { return events.Count("sensor-measurement") >= before + 4; }));
  Json stopped = Call("StopRecording", Json::array());
  ASSERT_TRUE(stopped["result"]["end"].is_string()) << stopped.dump();

  Json sensors = Call("GetRecordingSensors", Json::array({id}));
  ASSERT_EQ(sensors["result"].size(), 1u) << sensors.dump();
  EXPECT_GE(sensors["result"][0]["number_of_samples"].get<int>(), 3);
  Json values =
      Call("GetValues",
           Json::array({4242, hash, 1, stopped["result"]["start"], stopped["result"]["end"], false, false}));
  EXPECT_GE(values["result"]["value"].size(), 3u) << values.dump();
  // The recording's own values, as many as its count says (once a reading still under way at the
  // stop is stored), in full and reduced for a chart.
  Json own;
  // Polled because the sample count can grow once a reading that was under way at the stop gets
  // stored.
  EXPECT_TRUE(WaitFor([&] {
    own = Call("GetRecordingValues", Json::array({id, 4242, hash, 1, nullptr, nullptr}));
    const Json count = Call("GetRecordingSensors", Json::array({id}))["result"][0]["number_of_samples"];
    return own["result"]["value"].size() == count.get<size_t>();
  }));
  ASSERT_TRUE(own.contains("result")) << own.dump();
  // With a limit of 1000 points, the reduced answer for this short recording is expected to equal
  // the full series.
  EXPECT_EQ(Call("GetRecordingValuesReduced", Json::array({id, 4242, hash, 1, nullptr, nullptr, 1000})), own);

  Json path =
      Call("SaveFileDialog", Json::array({Json{{"title", "Export"}, {"defaultFilename", "../../rec.csv"}}}));
  ASSERT_TRUE(path["result"].is_string()) << path.dump();
  const std::string file = path["result"];
  // Only the last component of "../../rec.csv" survives, and it lands inside the export folder.
  EXPECT_EQ(std::filesystem::path(file).filename(), "rec.csv");
  Json exported =
      Call("ExportRecordingCSV",
           Json::array({id, Json::array({Json{{"sensorId", 4242}, {"sensorHash", hash}, {"channel", 1}}}),
                        ",", file}));
  ASSERT_EQ(exported, (Json{{"result", nullptr}}));
  std::ifstream in(file);
  std::string header;
  std::getline(in, header);
  // The header starts with the timestamp column followed by a column named <serial>::<hash>.
  EXPECT_EQ(header.rfind("timestamp,4242::" + hash, 0), 0u) << header;

  Json outside =
      Call("ExportRecordingCSV",
           Json::array({id, Json::array({Json{{"sensorId", 4242}, {"sensorHash", hash}, {"channel", 1}}}),
                        ",", (dir_.Path() / "stolen.csv").string()}));
  // A path outside the export folder is refused inside the result body; Call has already checked
  // that the HTTP status is still 200.
  EXPECT_EQ(outside, (Json{{"error", "output path is outside the export folder"}}));

  auto list = client_->Get("/sim/devices");
  ASSERT_TRUE(list);
  EXPECT_EQ(Json::parse(list->body)[0]["hubPort"], 3);
  auto unplug = client_->Post("/sim/unplug", R"({"serial": 4242})", "application/json");
  ASSERT_TRUE(unplug);
  EXPECT_EQ(unplug->status, 200);
  ASSERT_TRUE(WaitFor([&] { return events.Count("sensor-device-removed") == 1; }));
}

TEST_F(DevServerTest, RefusesForeignRequests) {
  const std::string own = "127.0.0.1:" + std::to_string(server_->Port());
  const std::string call = R"({"method":"AppVersion","args":[]})";
  struct Case {
    httplib::Headers headers;
    std::string contentType;
    std::string body;
    int status;
  } cases[] = {
      {{}, "application/json", call, 200},
      {{{"Origin", "http://" + own}}, "application/json", call, 200},
      {{{"Host", "localhost:" + std::to_string(server_->Port())}}, "application/json", call, 200},
      {{{"Host", "evil.example:" + std::to_string(server_->Port())}}, "application/json", call, 403},
      {{{"Host", "127.0.0.1:1"}}, "application/json", call, 403},
      {{{"Origin", "http://evil.example"}}, "application/json", call, 403},
      {{{"Origin", "null"}}, "application/json", call, 403},
      {{}, "text/plain", call, 415},
      {{}, "application/x-www-form-urlencoded", call, 415},
      {{}, "application/json; charset=utf-8", call, 200},
      {{}, "application/json", "not json", 400},
      {{}, "application/json", R"({"args":[]})", 400},
      {{}, "application/json", R"({"method":"AppVersion","args":{}})", 400},
  };
  for (const auto& c : cases) {
    auto res = client_->Post("/bridge/call", c.headers, c.body, c.contentType.c_str());
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status) << c.body << " " << c.contentType << " " << res->body;
  }

  // An unknown method is an application error, so it comes back with status 200 and an "error"
  // body rather than an HTTP failure.
  auto unknown = client_->Post("/bridge/call", R"({"method":"Nope","args":[]})", "application/json");
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->status, 200);
  EXPECT_EQ(Json::parse(unknown->body), (Json{{"error", "unknown method \"Nope\""}}));

  // The sim routes apply the same origin check; the refused plug leaves the world empty.
  auto foreignPlug =
      client_->Post("/sim/plug", {{"Origin", "http://evil.example"}}, R"({"serial":1})", "application/json");
  ASSERT_TRUE(foreignPlug);
  EXPECT_EQ(foreignPlug->status, 403);
  EXPECT_TRUE(server_->World().Devices().empty());
}

TEST_F(DevServerTest, ServesThePages) {
  auto res = client_->Get("/");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->get_header_value("Content-Type").rfind("text/html", 0), 0u);
  EXPECT_NE(res->body.find("<html"), std::string::npos);
  auto missing = client_->Get("/no/such/file.js");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
}

// With demo sensors, a dashboard is seeded over them, but only when none is stored yet. A
// dashboard the user cleared survives a restart on the same data folder.
TEST(DevServerDemo, StartsWithAReadyMadeDashboardOverItsSensorsOnce) {
  testing::TempDir dir;
  Config c;
  c.dataDir = dir.Path() / "data";
  c.demo = 3;
  c.timeScale = 0.05;
  // A new client per call, because the second server may listen on a different port.
  auto call = [](DevServer& server, const std::string& method, Json args) {
    httplib::Client client("127.0.0.1", server.Port());
    auto res =
        client.Post("/bridge/call", Json{{"method", method}, {"args", args}}.dump(), "application/json");
    return res ? Json::parse(res->body) : Json();
  };
  {
    auto s = DevServer::Start(c);
    ASSERT_TRUE(s) << s.error().Message();
    DevServer& server = **s;
    Json devices;
    // Polled because the manager may report the demo devices only some time after Start has
    // plugged them.
    ASSERT_TRUE(WaitFor([&] {
      devices = call(server, "GetDevices", Json::array())["result"];
      return devices.size() == 3;
    }));
    std::set<std::pair<uint32_t, std::string>> known;
    for (const auto& d : devices) known.emplace(d["serial"].get<uint32_t>(), d["hash"].get<std::string>());

    const Json dashboard = call(server, "GetDashboard", Json::array())["result"];
    std::multiset<std::string> types;
    for (const auto& w : dashboard["widgets"]) {
      types.insert(w["type"].get<std::string>());
      // Every widget shows channels of the demo sensors, under the hash the host reads from them.
      for (const auto& ch : w["channels"]) {
        EXPECT_TRUE(known.count({ch["sensorId"].get<uint32_t>(), ch["sensorHash"].get<std::string>()})) << ch;
      }
    }
    // Three demo sensors yield two trend widgets and three value widgets.
    EXPECT_EQ(types, (std::multiset<std::string>{"trend", "trend", "value", "value", "value"}));
    // The user clears it; the next start keeps it cleared.
    const Json empty = {{"version", 1}, {"widgets", Json::array()}};
    const Json saved = call(server, "SaveDashboard", Json::array({empty}));
    EXPECT_EQ(saved, Json({{"result", nullptr}}));
    // Stopped before the second Start so its database is closed before the same data folder is
    // opened again.
    server.Stop();
  }
  auto again = DevServer::Start(c);
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ(call(**again, "GetDashboard", Json::array())["result"]["widgets"], Json::array());
}

// argv[0] is "x". Non-loopback addresses, host names, a missing port or one above 65535, missing
// required flags, a negative demo count, unknown flags and a flag without a value are all expected
// to fail.
TEST(DevServerArgs, Parsing) {
  struct Case {
    std::vector<const char*> args;
    bool ok;
  } cases[] = {
      {{"x", "--listen", "127.0.0.1:8080", "--data-dir", "/tmp/d"}, true},
      {{"x", "--listen", "127.0.0.1:0", "--data-dir", "/tmp/d", "--demo", "3", "--export-dir", "/tmp/e"},
       true},
      {{"x", "--listen", "[::1]:9000", "--data-dir", "/tmp/d"}, true},
      {{"x", "--listen", "0.0.0.0:8080", "--data-dir", "/tmp/d"}, false},
      {{"x", "--listen", "192.168.1.2:8080", "--data-dir", "/tmp/d"}, false},
      {{"x", "--listen", "localhost:8080", "--data-dir", "/tmp/d"}, false},
      {{"x", "--listen", "127.0.0.1", "--data-dir", "/tmp/d"}, false},
      {{"x", "--listen", "127.0.0.1:70000", "--data-dir", "/tmp/d"}, false},
      {{"x", "--data-dir", "/tmp/d"}, false},
      {{"x", "--listen", "127.0.0.1:1"}, false},
      {{"x", "--listen", "127.0.0.1:1", "--data-dir", "/tmp/d", "--demo", "-1"}, false},
      {{"x", "--listen", "127.0.0.1:1", "--data-dir", "/tmp/d", "--bogus"}, false},
      {{"x", "--listen"}, false},
  };
  for (const auto& c : cases) {
    auto r = ParseArgs(static_cast<int>(c.args.size()), c.args.data());
    std::string line;
    for (auto* a : c.args) line += std::string(a) + " ";
    EXPECT_EQ(static_cast<bool>(r), c.ok) << line << (r ? "" : r.error().Message());
  }
}

TEST(DevServerStart, ExportFolderThatCannotBeResolvedIsAnError) {
  // A folder that exists for the creation check but whose real path cannot be resolved: an open
  // handle of a folder that was removed since.
  testing::TempDir dir;
  const auto gone = dir.Path() / "gone";
  std::filesystem::create_directories(gone);
  const int fd = ::open(gone.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::rmdir(gone.c_str()), 0);
  Config c;
  c.dataDir = dir.Path() / "data";
  // The creation step finds this path existing, but its real path cannot be resolved, so Start
  // must refuse it.
  c.exportDir = "/proc/self/fd/" + std::to_string(fd);
  auto s = DevServer::Start(c);
  ::close(fd);
  ASSERT_FALSE(s) << "started with exports unconfined";
  EXPECT_NE(s.error().Message().find("export folder /proc/self/fd/"), std::string::npos)
      << s.error().Message();
}

// Backslash separators are honoured too, and a leading dot is stripped rather than rejecting the
// name.
TEST(DevServerArgs, SafeFileName) {
  EXPECT_EQ(SafeFileName("rec.csv"), "rec.csv");
  EXPECT_EQ(SafeFileName("../../etc/passwd"), "passwd");
  EXPECT_EQ(SafeFileName("C:\\Users\\x\\a.csv"), "a.csv");
  EXPECT_EQ(SafeFileName(".."), "export.csv");
  EXPECT_EQ(SafeFileName(""), "export.csv");
  EXPECT_EQ(SafeFileName(".hidden"), "hidden");
}

}  // namespace
}  // namespace tarn::devserver
