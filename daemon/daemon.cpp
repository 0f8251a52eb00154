/*
 * Builds and runs the headless recorder. ParseArgs turns the command line into a Config;
 * Daemon::Start resolves the paths, takes the instance lock, checks the MQTT settings, builds the
 * backend with callbacks that emit sensor events on a hub, starts the sensors and finally the HTTP
 * server, whose bridge calls pass through DaemonBridge. The daemon holds the lock, backend, bridge
 * and server, and shares the hub with the callbacks; the server gets raw pointers to the bridge
 * and hub. Stop tears everything down once, the server first and the lock last.
 */
#include "daemon/daemon.h"

#include <cstdlib>

#include <fmt/format.h>

#include "app/wiring.h"
#include "common/log.h"
#include "devserver/devserver.h"
#include "internal/mqtt/config.h"
#include "internal/service/shell.h"

namespace tarn::daemon {

using service::Json;

namespace {

// The service's bridge plus the save dialog of a browser: an export lands in the export folder under
// the suggested file name.
class DaemonBridge : public service::Dispatcher {
 public:
  DaemonBridge(service::Dispatcher& inner, std::filesystem::path exportDir)
      : inner_(inner), export_dir_(std::move(exportDir)) {}
  // Only SaveFileDialog is handled here: no dialog is shown, and the reply is the export folder
  // joined with the suggested name after devserver::SafeFileName, or an error answer when the
  // arguments do not parse. Every other method goes to the wrapped dispatcher unchanged.
  void Call(const std::string& method, const Json& args, service::ReplyFn reply) override {
    if (method != "SaveFileDialog") {
      inner_.Call(method, args, std::move(reply));
      return;
    }
    auto opts = service::ParseSaveFileOptions(args);
    if (!opts) {
      reply(service::ErrorAnswer(opts.error().Message()));
      return;
    }
    reply(service::ResultAnswer((export_dir_ / devserver::SafeFileName(opts->defaultFilename)).string()));
  }

 private:
  // Not owned: the backend's bridge, which must outlive this object.
  service::Dispatcher& inner_;
  const std::filesystem::path export_dir_;
};

}  // namespace

std::string Usage() {
  return fmt::format(
      "usage: tarnviewerd [--listen 127.0.0.1:PORT] [--data-dir DIR] [--export-dir DIR] [--mqtt-config FILE] "
      "[--demo]\n"
      "  Records the Tarn sensors without a window and serves the pages on a loopback address\n"
      "  (default 127.0.0.1:{}). Control recordings with \"tarnctl record start NAME|stop|status\".\n"
      "  --listen       loopback address and port to serve on\n"
      "  --data-dir     folder of the database (default: the desktop application's data folder)\n"
      "  --export-dir   folder for CSV exports from the pages (default: <data folder>/exports)\n"
      "  --mqtt-config  MQTT publisher settings (default: $XDG_CONFIG_HOME/Norvik-TarnViewer/mqtt.conf)\n"
      "  --demo         virtual sensors instead of the USB bus\n",
      kDefaultPort);
}

Result<Config> ParseArgs(const std::vector<std::string>& args, bool& help) {
  Config c;
  help = false;
  for (size_t i = 0; i < args.size(); i++) {
    const std::string& a = args[i];
    auto value = [&]() -> Result<std::string> {
      // A missing or empty next argument is an error; otherwise the next argument is taken
      // whatever it is, so "--data-dir --demo" sets the data folder to "--demo". A repeated flag
      // overwrites the earlier value.
      if (i + 1 >= args.size() || args[i + 1].empty()) return Fail(Error::Format("{} needs a value", a));
      return args[++i];
    };
    if (a == "--listen") {
      c.listen = TRY(devserver::ParseListenAddress(TRY(value())));
    } else if (a == "--data-dir") {
      c.dataDir = TRY(value());
    } else if (a == "--export-dir") {
      c.exportDir = TRY(value());
    } else if (a == "--mqtt-config") {
      c.mqttConfig = TRY(value());
    } else if (a == "--demo") {
      c.demo = true;
    } else if (a == "-h" || a == "--help") {
      // Parsing goes on after --help, so a later unknown argument still fails.
      help = true;
    } else {
      return Fail(Error::Format("unknown argument \"{}\"", a));
    }
  }
  return c;
}

Result<std::unique_ptr<Daemon>> Daemon::Start(Config config) {
  // Any early return destroys d, and the destructor's Stop releases whatever was already taken,
  // the lock included.
  std::unique_ptr<Daemon> d(new Daemon());
  if (config.dataDir.empty()) {
    const auto dataHome = TRY(app::UserDataDir(std::getenv("XDG_DATA_HOME"), std::getenv("HOME")));
    d->dbPath_ = TRY(app::PrepareDatabasePath(dataHome));
  } else {
    std::error_code ec;
    std::filesystem::create_directories(config.dataDir, ec);
    if (ec) return Fail(Error::Format("data folder {}: {}", config.dataDir.string(), ec.message()));
    d->dbPath_ = config.dataDir / app::kDatabaseFile;
  }
  // The default follows the database folder actually chosen, whether given or derived from the
  // environment.
  if (config.exportDir.empty()) config.exportDir = d->dbPath_.parent_path() / "exports";
  if (config.mqttConfig.empty()) {
    config.mqttConfig = TRY(mqtt::DefaultConfigPath(std::getenv("XDG_CONFIG_HOME"), std::getenv("HOME")));
  }

  // The lock comes before the storage is opened: a refused start must not touch the file.
  d->lock_ = TRY(app::InstanceLock::Acquire(d->dbPath_, "tarnviewerd"));
  // The loaded settings are not kept; only a failure matters here, and the backend receives the
  // file's path.
  TRY(mqtt::LoadConfig(config.mqttConfig));

  std::error_code ec;
  std::filesystem::create_directories(config.exportDir, ec);
  if (ec) return Fail(Error::Format("export folder {}: {}", config.exportDir.string(), ec.message()));

  d->hub_ = std::make_shared<service::EventHub>();
  app::BackendOptions options;
  options.databasePath = d->dbPath_;
  options.version = app::kVersion;
  options.demo = config.demo;
  options.getWindow = [](const std::string& name) -> std::shared_ptr<service::Window> {
    // Only the records and main windows exist; any other name yields no window.
    if (name != service::kRecordsWindow && name != service::kMainWindow) return nullptr;
    return std::make_shared<devserver::BrowserWindow>(name);
  };
  options.events = d->hub_.get();
  options.mqttConfigFile = config.mqttConfig;
  d->backend_ = TRY(app::BuildBackend(std::move(options)));
  log::App().Info("tarnviewerd: recording into {}", d->dbPath_.string());

  app::ManagerCallbacks callbacks;
  auto hub = d->hub_;
  // Each measurement is emitted as a one-element argument list.
  callbacks.onMeasurement = [hub](const Json& m) { hub->Emit(app::kEventMeasurement, Json::array({m})); };
  callbacks.onDeviceEvent = [hub](const Json* e) {
    // Events that are not objects with a "type" are dropped, as are types other than "added" and
    // "removed".
    if (e == nullptr || !e->is_object() || !e->contains("type")) return;
    const auto& type = (*e)["type"];
    if (type == "added") hub->Emit(app::kEventDeviceAdded, Json::array({*e}));
    if (type == "removed") hub->Emit(app::kEventDeviceRemoved, Json::array({*e}));
  };
  callbacks.onRecordingChanged = [](bool active) {
    log::App().Info("tarnviewerd: recording {}", active ? "started" : "stopped");
  };
  // A sensor failure is only logged: the daemon keeps starting and serves.
  if (auto started = d->backend_->StartSensors(std::move(callbacks)); !started) {
    log::App().Error("sensors unavailable: {}", started.error().Message());
  }

  d->bridge_ = std::make_unique<DaemonBridge>(d->backend_->Bridge(), config.exportDir);
  devserver::HttpServer::Options ho;
  ho.listen = config.listen;
  ho.dispatcher = d->bridge_.get();
  ho.events = d->hub_.get();
  d->http_ = std::make_unique<devserver::HttpServer>(ho);
  // On failure the error is returned and d's destructor stops what was already built.
  TRY(d->http_->Start());
  return d;
}

Daemon::~Daemon() { Stop(); }

void Daemon::Stop() {
  // stopped_ makes repeated calls, and the destructor's call after an explicit Stop, do nothing.
  if (stopped_) return;
  stopped_ = true;
  // Serving stops before the backend it forwards to is shut down; the lock is released last, after
  // the backend, and with it the storage, is gone.
  if (http_) http_->Stop();
  if (backend_) {
    backend_->Shutdown();
    backend_.reset();
  }
  bridge_.reset();
  lock_.reset();
}

}  // namespace tarn::daemon
