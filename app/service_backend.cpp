// The back end of the program: storage, the service behind the bridge and the sensor manager on
// the USB bus (or, with --demo, on the virtual bus of the demo world).
#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string>

#include "app/backend.h"
#include "common/log.h"
#include "common/sync.h"
#include "internal/service/dispatcher.h"
#include "internal/service/service.h"
#include "internal/tarn/tarn.h"
#include "pkg/db/db.h"
#include "sim/demo.h"

namespace tarn::app {

namespace {

constexpr int kDemoSensors = 4;
constexpr int kDemoHubSensors = 13;  // one on the computer, 4 behind the 1/4 hub, 8 behind the 1/8 hub
constexpr int kMaxDemoSensors = 64;

// Measurement knob, read only in demo mode: TARNVIEWER_DEMO_SENSORS=N (1..64) plugs N virtual sensors
// instead of 4 (used by scripts/measure-app.sh). The first 13 follow the demo scenario; the rest go
// straight onto root ports. Anything that is not a number in range keeps the default.
int DemoSensorCount() {
  const char* env = std::getenv("TARNVIEWER_DEMO_SENSORS");
  if (env == nullptr || *env == '\0') return kDemoSensors;
  char* end = nullptr;
  long n = std::strtol(env, &end, 10);
  if (*end != '\0' || n < 1 || n > kMaxDemoSensors) {
    log::App().Warn("TARNVIEWER_DEMO_SENSORS ignored: not a number from 1 to {}", kMaxDemoSensors);
    return kDemoSensors;
  }
  return static_cast<int>(n);
}

Status PlugDemoSensors(sim::DemoWorld& world, int n) {
  TRY(world.PlugDemo(std::min(n, kDemoHubSensors)));
  for (int i = kDemoHubSensors; i < n; i++) {
    sim::PlugRequest r;
    r.serial = static_cast<uint32_t>(2001 + i);
    TRY(world.Plug(r));
  }
  return Ok();
}

class ServiceBackend : public Backend {
 public:
  ServiceBackend(std::shared_ptr<db::Db> db, BackendOptions options)
      : options_(std::move(options)), db_(std::move(db)) {
    service_ = std::make_shared<service::TarnSensorService>(service::TarnSensorService::Config{
        .Db = db_,
        .GetWindow = options_.getWindow,
        .Version = options_.version,
        .Events = options_.events,
        .ExportRoot = {},
    });
    dispatcher_ = std::make_unique<service::ServiceDispatcher>(service_);
  }
  ~ServiceBackend() override { Shutdown(); }

  service::Dispatcher& Bridge() override { return *dispatcher_; }

  Status StartSensors(ManagerCallbacks cb) override {
    stop_ = Context::New();
    std::vector<tarn::Option> opts{
        tarn::WithDataCallback([cb](const tarn::SensorMeasurement& m) {
          if (cb.onMeasurement) cb.onMeasurement(Json(m));
        }),
        tarn::WithDeviceEventsCallback([cb](const tarn::DeviceLifecycleEvent& e) {
          if (!cb.onDeviceEvent) return;
          Json j = e;
          cb.onDeviceEvent(&j);
        }),
        tarn::WithRecordingEventsCallback([cb](const tarn::Recording&, bool active) {
          if (cb.onRecordingChanged) cb.onRecordingChanged(active);
        }),
    };
    if (options_.demo) {
      world_ = std::make_unique<sim::DemoWorld>();
      if (auto plugged = PlugDemoSensors(*world_, DemoSensorCount()); !plugged) {
        log::App().Error("demo sensors: {}", plugged.error().Message());
      }
      opts.push_back(tarn::WithHidApi(world_->Bus()));
      opts.push_back(tarn::WithTopology(world_->Topology()));
    }
    manager_ = tarn::Tarn::New(stop_, db_, std::move(opts));
    service_->SetTarn(manager_);
    return Ok();
  }

  Result<bool> RecordingActive() override { return service_->GetRecordingState().Active; }

  void StopRecording() override {
    if (auto r = service_->StopRecording(); !r) log::App().Warn("stop recording: {}", r.error().Message());
  }

  void Shutdown() override {
    if (shut_down_.exchange(true)) return;
    // The loops end at their next wait; closing the storage does not wait for them.
    if (stop_) stop_->Cancel();
    if (auto closed = db_->Close(); closed) {
      log::App().Info("storage closed");
    } else {
      log::App().Error("closing storage: {}", closed.error().Message());
    }
  }

 private:
  const BackendOptions options_;
  std::shared_ptr<db::Db> db_;
  std::shared_ptr<service::TarnSensorService> service_;
  std::unique_ptr<service::ServiceDispatcher> dispatcher_;
  std::unique_ptr<sim::DemoWorld> world_;
  std::shared_ptr<Context> stop_;
  std::shared_ptr<tarn::Tarn> manager_;
  std::atomic<bool> shut_down_{false};
};

}  // namespace

Result<std::unique_ptr<Backend>> BuildBackend(BackendOptions options) {
  auto db = db::NewDb({db::FromFile(options.databasePath.string(), /*vacuum=*/false)});
  if (!db) return Fail(db.error());
  return std::unique_ptr<Backend>(new ServiceBackend(std::move(*db), std::move(options)));
}

}  // namespace tarn::app
