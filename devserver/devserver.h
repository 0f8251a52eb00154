// devserver: assembly of the browser-mode back end — storage, service, sensor manager on the virtual
// HID bus and USB tree, bridge dispatcher, event hub and HTTP server — so that main() and the tests
// start exactly the same thing.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <utility>

#include "common/error.h"
#include "common/sync.h"
#include "devserver/http_server.h"
#include "internal/service/dispatcher.h"
#include "internal/service/event_hub.h"
#include "internal/service/service.h"
#include "internal/tarn/tarn.h"
#include "pkg/db/db.h"
#include "sim/demo.h"

namespace tarn::devserver {

inline constexpr const char* kDatabaseFile = "norvik-tarnviewer-1.db";
inline constexpr const char* kVersion = "v1.0.0-a1adc7c";

struct Config {
  ListenAddress listen{"127.0.0.1", 0};
  std::filesystem::path dataDir;
  std::filesystem::path exportDir;  // empty: <dataDir>/exports
  int demo = 0;                     // virtual sensors plugged at start
  double timeScale = 1.0;           // the loops' time scale (tests); the sensors' clocks follow
};

// Parses the command line; the error text is meant for the user.
Result<Config> ParseArgs(int argc, const char* const* argv);

// The file name the save dialog answers below the export folder: the last path component of the
// suggested name, "export.csv" when nothing usable is left.
std::string SafeFileName(std::string_view suggested);

// A window the pages ask for when they run in a browser: the records window has no meaning there
// (the pages open their own route), so showing it succeeds and does nothing.
class BrowserWindow : public service::Window {
 public:
  explicit BrowserWindow(std::string name) : name_(std::move(name)) {}
  std::string Name() const override { return name_; }
  void Show() override {}
  void Hide() override {}
  bool IsVisible() const override { return true; }
  void RestoreAndFocus() override {}
  void SetCloseHook(CloseHook) override {}

 private:
  std::string name_;
};

class DevServer {
 public:
  static Result<std::unique_ptr<DevServer>> Start(Config config);
  ~DevServer();

  int Port() const { return http_->Port(); }
  sim::DemoWorld& World() { return *world_; }
  // Blocks until Stop.
  void Wait() { http_->Wait(); }
  // Stops serving, ends the loops and closes the storage. Idempotent.
  void Stop();

 private:
  DevServer() = default;

  Config config_;
  std::shared_ptr<db::Db> db_;
  std::unique_ptr<sim::DemoWorld> world_;
  std::shared_ptr<service::EventHub> hub_;
  std::shared_ptr<service::TarnSensorService> service_;
  std::shared_ptr<Context> stop_;
  std::shared_ptr<tarn::Tarn> manager_;
  std::unique_ptr<service::ServiceDispatcher> dispatcher_;
  std::unique_ptr<SimControl> sim_;
  std::unique_ptr<HttpServer> http_;
  bool stopped_ = false;
};

}  // namespace tarn::devserver
