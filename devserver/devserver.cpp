/*
 * Assembles and tears down the browser-mode back end. ParseArgs turns the command line into a
 * Config; DevServer::Start creates the data and export folders, opens the database, builds the
 * simulated world, event hub, sensor service and sensor manager, wires the manager's callbacks to
 * the hub and service, registers a save-dialog handler confined to the export folder, then starts
 * the HTTP server and optionally plugs demo sensors. WorldControl adapts the simulated world to
 * the HTTP sim routes. Stop undoes this in a fixed order and runs once, either explicitly or from
 * the destructor.
 */
#include "devserver/devserver.h"

#include <charconv>

#include <fmt/format.h>

#include "common/log.h"

namespace tarn::devserver {

namespace {

// Forwards the HTTP sim routes to the world it references; it does not own the world, which
// DevServer declares before sim_ so the world is destroyed after it.
class WorldControl : public SimControl {
 public:
  explicit WorldControl(sim::DemoWorld& world) : world_(world) {}
  Result<Json> Plug(const Json& request) override {
    auto req = TRY(sim::ParsePlugRequest(request));
    return Json(TRY(world_.Plug(req)));
  }
  Result<Json> Unplug(const Json& request) override {
    auto it = request.find("serial");
    // Only JSON integers count: an unsigned number, or a signed one above zero, so -5, 1.5 and "7"
    // all fail here.
    const bool whole = it != request.end() &&
                       (it->is_number_unsigned() || (it->is_number_integer() && it->get<int64_t>() > 0));
    // The upper bound keeps the value inside uint32_t; 4294967296 is refused instead of being
    // truncated to 0 by the cast below.
    if (!whole || it->get<uint64_t>() == 0 || it->get<uint64_t>() > 0xFFFFFFFFull) {
      return Fail(Error::New("\"serial\" must be a positive whole number"));
    }
    TRY(world_.Unplug(static_cast<uint32_t>(it->get<uint64_t>())));
    return Json{{"unplugged", it->get<uint64_t>()}};
  }
  Json Devices() override { return Json(world_.Devices()); }

 private:
  sim::DemoWorld& world_;
};

}  // namespace

// Keeps the text after the last '/' or '\', drops control bytes and DEL, then strips leading
// spaces and dots, so the result can never be "." or "..". Example: "../../etc/passwd" becomes
// "passwd", ".." ends up empty and falls back to "export.csv".
std::string SafeFileName(std::string_view suggested) {
  const auto slash = suggested.find_last_of("/\\");
  std::string name(slash == std::string_view::npos ? suggested : suggested.substr(slash + 1));
  std::string clean;
  for (char c : name) {
    // The unsigned cast keeps bytes of 0x80 and above, such as UTF-8, which as a signed char would
    // compare below 0x20.
    if (static_cast<unsigned char>(c) >= 0x20 && c != 0x7F) clean.push_back(c);
  }
  while (!clean.empty() && (clean.front() == ' ' || clean.front() == '.')) clean.erase(clean.begin());
  if (clean.empty()) return "export.csv";
  return clean;
}

// argv[0] is skipped. The value lambda consumes the next argument by advancing i, so a flag and
// its value are handled in one step; a repeated flag overwrites the earlier value, and a flag at
// the end yields "<flag> needs a value".
Result<Config> ParseArgs(int argc, const char* const* argv) {
  Config c;
  bool haveListen = false;
  for (int i = 1; i < argc; i++) {
    const std::string_view arg = argv[i];
    auto value = [&]() -> Result<std::string_view> {
      if (i + 1 >= argc) return Fail(Error::Format("{} needs a value", arg));
      return std::string_view(argv[++i]);
    };
    if (arg == "--listen") {
      c.listen = TRY(ParseListenAddress(TRY(value())));
      haveListen = true;
    } else if (arg == "--data-dir") {
      c.dataDir = std::string(TRY(value()));
    } else if (arg == "--export-dir") {
      c.exportDir = std::string(TRY(value()));
    } else if (arg == "--demo") {
      const auto v = TRY(value());
      int n = -1;
      // The whole value must parse: "3x" fails the ptr check, "-1" parses but fails n < 0, and
      // "65" fails the upper bound.
      auto res = std::from_chars(v.data(), v.data() + v.size(), n);
      if (res.ec != std::errc() || res.ptr != v.data() + v.size() || n < 0 || n > 64) {
        return Fail(Error::Format("--demo wants a number from 0 to 64, not \"{}\"", v));
      }
      c.demo = n;
    } else {
      return Fail(Error::Format("unknown argument \"{}\"", arg));
    }
  }
  // Only --listen and --data-dir are required; an empty export folder is filled in by Start, and
  // timeScale cannot be set from the command line.
  if (!haveListen) return Fail(Error::New("--listen 127.0.0.1:PORT is required"));
  if (c.dataDir.empty()) return Fail(Error::New("--data-dir DIR is required"));
  return c;
}

Result<std::unique_ptr<DevServer>> DevServer::Start(Config config) {
  // The constructor is private, so std::make_unique cannot reach it. If any later step fails, s is
  // destroyed and the destructor's Stop tears down whatever was already built.
  std::unique_ptr<DevServer> s(new DevServer());
  std::error_code ec;
  std::filesystem::create_directories(config.dataDir, ec);
  if (ec) return Fail(Error::Format("data folder {}: {}", config.dataDir.string(), ec.message()));
  // Without --export-dir, exports go to <dataDir>/exports.
  if (config.exportDir.empty()) config.exportDir = config.dataDir / "exports";
  std::filesystem::create_directories(config.exportDir, ec);
  if (ec) return Fail(Error::Format("export folder {}: {}", config.exportDir.string(), ec.message()));
  // The export folder confines every export; one that cannot be resolved must not leave exports
  // unconfined.
  const auto resolved = std::filesystem::canonical(config.exportDir, ec);
  if (ec || resolved.empty()) {
    return Fail(Error::Format("export folder {}: {}", config.exportDir.string(),
                              ec ? ec.message() : "cannot be resolved"));
  }
  // The canonical path is what ExportRoot and the save dialog use, so both compare against the
  // real folder with links and ".." resolved.
  config.exportDir = resolved;
  s->config_ = config;

  s->db_ = TRY(db::NewDb({db::FromFile((config.dataDir / kDatabaseFile).string(), false)}));
  // The world receives the reciprocal of the time scale; the tests' 0.05 gives 20.
  s->world_ = std::make_unique<sim::DemoWorld>(sim::DemoWorld::Options{1.0 / config.timeScale});
  s->hub_ = std::make_shared<service::EventHub>();

  service::TarnSensorService::Config sc;
  sc.Db = s->db_;
  // Only the records and main window names yield a window, a fresh BrowserWindow on each call; any
  // other name gets null.
  sc.GetWindow = [](const std::string& name) -> std::shared_ptr<service::Window> {
    if (name != service::kRecordsWindow && name != service::kMainWindow) return nullptr;
    return std::make_shared<BrowserWindow>(name);
  };
  sc.Version = kVersion;
  sc.Events = s->hub_.get();
  sc.ExportRoot = config.exportDir.string();
  sc.DashboardFile = (config.dataDir / service::kDashboardFile).string();
  s->service_ = std::make_shared<service::TarnSensorService>(sc);

  // A copy of the hub pointer lets the manager's callbacks keep the hub alive on their own.
  auto hub = s->hub_;
  s->stop_ = Context::New();
  s->manager_ = tarn::Tarn::New(
      s->stop_, s->db_,
      {tarn::WithHidApi(s->world_->Bus()), tarn::WithTopology(s->world_->Topology()),
       tarn::WithTimeScale(config.timeScale), tarn::WithDataCallback([hub](const tarn::SensorMeasurement& m) {
         // Each measurement is sent as a one-element array, which is why readers take element [0].
         hub->Emit("sensor-measurement", Json::array({Json(m)}));
       }),
       tarn::WithDeviceEventsCallback(
           [hub, svc = std::weak_ptr(s->service_)](const tarn::DeviceLifecycleEvent& e) {
             if (auto sp = svc.lock()) sp->OnDeviceEvent(e);
             if (e.Type == "added") hub->Emit("sensor-device-added", Json::array({Json(e)}));
             if (e.Type == "removed") hub->Emit("sensor-device-removed", Json::array({Json(e)}));
           }),
       // Weak: the service holds the manager.
       tarn::WithRecordingFailedCallback(
           [svc = std::weak_ptr(s->service_)](const tarn::Recording& r, const std::string& reason) {
             if (auto sp = svc.lock()) sp->TellRecordingStopped(r.ID, reason);
           })});
  // The manager's callbacks refer to the service, so the service exists first and is handed the
  // manager afterwards.
  s->service_->SetTarn(s->manager_);

  s->dispatcher_ = std::make_unique<service::ServiceDispatcher>(s->service_, 8);
  const auto exportDir = config.exportDir;
  // Stands in for a native save dialog: no one is asked, and the answer is always a file directly
  // inside the export folder. Example: a suggested "../../rec.csv" yields <exportDir>/rec.csv.
  s->dispatcher_->Register("SaveFileDialog", [exportDir](const Json& args) -> Result<Json> {
    auto opts = TRY(service::ParseSaveFileOptions(args));
    return Json((exportDir / SafeFileName(opts.defaultFilename)).string());
  });

  s->sim_ = std::make_unique<WorldControl>(*s->world_);
  HttpServer::Options ho;
  ho.listen = config.listen;
  ho.dispatcher = s->dispatcher_.get();
  ho.events = s->hub_.get();
  ho.sim = s->sim_.get();
  // The server gets raw pointers to the dispatcher, hub and sim control, which DevServer keeps
  // alive until Stop has stopped HTTP.
  s->http_ = std::make_unique<HttpServer>(ho);
  TRY(s->http_->Start());

  if (config.demo > 0) {
    TRY(s->world_->PlugDemo(config.demo));
    // A new user sees live charts at once: a ready-made dashboard over the demo sensors, unless one
    // was stored before.
    std::vector<service::DashboardSensor> sensors;
    // The dashboard is built from the devices as the world reports them, so its widgets name each
    // sensor by the same serial and hash that GetDevices returns.
    for (const auto& d : s->world_->Devices()) sensors.push_back({d.serial, d.hash, d.channels});
    TRY(s->service_->SeedDashboard(service::DemoDashboard(sensors)));
  }
  return s;
}

// Stop runs on destruction too, so a failed Start or a dropped server still closes the database.
DevServer::~DevServer() { Stop(); }

// HTTP stops first so no bridge call reaches the service while the context is cancelled and the
// manager shuts down. The database closes last, after everything that could write to it.
void DevServer::Stop() {
  if (stopped_) return;
  stopped_ = true;
  if (http_) http_->Stop();
  if (stop_) stop_->Cancel();
  if (manager_) manager_->Shutdown();
  dispatcher_.reset();
  if (db_) {
    // Stop returns nothing, so a close failure can only be logged.
    if (auto st = db_->Close(); !st) log::App().Error("closing the database: {}", st.error().Message());
  }
}

}  // namespace tarn::devserver
