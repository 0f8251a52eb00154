// daemon: tarnviewerd, the headless recorder. The same storage, service, sensor manager and MQTT
// publisher as the desktop application, without a window: the pages and the bridge are served over
// HTTP on a loopback address only (the dev server's host, with its Host and Origin checks), so a
// browser on the same machine, or one at the end of an SSH tunnel, shows them. It records into the
// same database folder as the desktop application and never at the same time (InstanceLock).
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "app/backend.h"
#include "app/instance_lock.h"
#include "common/error.h"
#include "devserver/http_server.h"
#include "internal/service/event_hub.h"

namespace tarn::daemon {

inline constexpr int kDefaultPort = 8470;
// Exit status when another program holds the database (systemd does not restart on it).
inline constexpr int kExitDatabaseInUse = 75;

struct Config {
  devserver::ListenAddress listen{"127.0.0.1", kDefaultPort};
  // The folder holding the database; empty: the user's data folder, as the desktop application.
  std::filesystem::path dataDir;
  // Where CSV exports from the pages are written; empty: <data folder>/exports.
  std::filesystem::path exportDir;
  // The MQTT settings file; empty: the user's settings folder.
  std::filesystem::path mqttConfig;
  bool demo = false;  // virtual sensors instead of the USB bus
};

// Parses the arguments after the program name; a failure is a message for the user. `help` is set
// for --help.
Result<Config> ParseArgs(const std::vector<std::string>& args, bool& help);
std::string Usage();

class Daemon {
 public:
  // Fills the defaults from the environment, takes the database lock (failing with
  // app::kDatabaseInUse), checks the MQTT settings (an unusable file is an error here: a service
  // should not run with settings it ignores), opens the storage, starts the sensors and serves.
  static Result<std::unique_ptr<Daemon>> Start(Config config);
  ~Daemon();

  int Port() const { return http_->Port(); }
  const std::filesystem::path& DatabasePath() const { return dbPath_; }
  // Stops serving, ends the measurement loops and the publisher, closes the storage, releases the
  // lock. Idempotent.
  void Stop();

 private:
  Daemon() = default;

  std::filesystem::path dbPath_;
  std::unique_ptr<app::InstanceLock> lock_;
  std::shared_ptr<service::EventHub> hub_;
  std::unique_ptr<app::Backend> backend_;
  std::unique_ptr<service::Dispatcher> bridge_;
  std::unique_ptr<devserver::HttpServer> http_;
  bool stopped_ = false;
};

}  // namespace tarn::daemon
