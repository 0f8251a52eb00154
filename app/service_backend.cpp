// The back end of the program: storage, the service behind the bridge and the sensor manager on
// the USB bus (or, with --demo, on the virtual bus of the demo world).
#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string>

#include "app/backend.h"
#include "common/log.h"
#include "common/sync.h"
#include "internal/mqtt/publisher.h"
#include "internal/service/dispatcher.h"
#include "internal/service/service.h"
#include "internal/tarn/tarn.h"
#include "pkg/db/db.h"
#include "sim/demo.h"

namespace tarn::app {

namespace {

constexpr int kDemoSensors = 4;
constexpr int kMaxDemoSensors = 64;

// Measurement knob, read only in demo mode: TARNVIEWER_DEMO_SENSORS=N (1..64) plugs N virtual sensors
// instead of 4 (used by scripts/measure-app.sh); see DemoWorld::PlugDemo for where they are plugged.
// Anything that is not a number in range keeps the default.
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
        .DashboardFile = (options_.databasePath.parent_path() /
                          (options_.demo ? service::kDemoDashboardFile : service::kDashboardFile))
                             .string(),
        .Notify = options_.notify,
    });
    dispatcher_ = std::make_unique<service::ServiceDispatcher>(service_);
    StartPublisher();
  }
  ~ServiceBackend() override { Shutdown(); }

  service::Dispatcher& Bridge() override { return *dispatcher_; }

  Status StartSensors(ManagerCallbacks cb) override {
    stop_ = Context::New();
    std::vector<tarn::Option> opts{
        tarn::WithDataCallback([cb, pub = publisher_](const tarn::SensorMeasurement& m) {
          if (pub) pub->OnMeasurement(m);
          if (cb.onMeasurement) cb.onMeasurement(Json(m));
        }),
        tarn::WithDeviceEventsCallback(
            [cb, pub = publisher_, svc = std::weak_ptr(service_)](const tarn::DeviceLifecycleEvent& e) {
              if (pub) pub->OnDeviceEvent(e);
              if (auto s = svc.lock()) s->OnDeviceEvent(e);
              if (!cb.onDeviceEvent) return;
              Json j = e;
              cb.onDeviceEvent(&j);
            }),
        tarn::WithRecordingEventsCallback([cb, pub = publisher_](const tarn::Recording& r, bool active) {
          if (pub) pub->OnRecording(r, active);
          if (cb.onRecordingChanged) cb.onRecordingChanged(active);
        }),
        // Weak: the service holds the manager.
        tarn::WithRecordingFailedCallback(
            [svc = std::weak_ptr(service_)](const tarn::Recording& r, const std::string& reason) {
              if (auto s = svc.lock()) s->TellRecordingStopped(r.ID, reason);
            }),
    };
    if (options_.demo) {
      world_ = std::make_unique<sim::DemoWorld>();
      if (auto plugged = world_->PlugDemo(DemoSensorCount()); !plugged) {
        log::App().Error("demo sensors: {}", plugged.error().Message());
      }
      // A new user sees live charts at once: a ready-made dashboard, unless one was stored before.
      std::vector<service::DashboardSensor> sensors;
      for (const auto& d : world_->Devices()) sensors.push_back({d.serial, d.hash, d.channels});
      if (auto seeded = service_->SeedDashboard(service::DemoDashboard(sensors)); !seeded) {
        log::App().Warn("demo dashboard: {}", seeded.error().Message());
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
    // The listener stops first, so that no sensor is connected again once its loop has ended, then the
    // loops end at their next wait; the manager waits for them before the storage is closed.
    if (manager_) {
      manager_->Shutdown();
    } else if (stop_) {
      stop_->Cancel();
    }
    // The publisher reads the storage after outages: it goes first.
    if (publisher_) publisher_->Stop();
    if (auto closed = db_->Close(); closed) {
      log::App().Info("storage closed");
    } else {
      log::App().Error("closing storage: {}", closed.error().Message());
    }
  }

 private:
  // The MQTT publisher when its settings file enables it, and the bridge method telling its status.
  void StartPublisher() {
    if (!options_.mqttConfigFile.empty()) {
      auto config = mqtt::LoadConfig(options_.mqttConfigFile);
      if (!config) {
        log::App().Error("MQTT publishing off: {}", config.error().Message());
        publisher_status_ = mqtt::DisabledStatus(config.error().Message());
      } else if (*config && (*config)->enabled) {
        mqtt::Publisher::Options po;
        po.config = **config;
        po.db = db_;
        po.onStatus = [events = options_.events](const mqtt::PublisherStatus& s) {
          if (events != nullptr) events->Emit(mqtt::kStatusEvent, Json::array({Json(s)}));
        };
        if (auto started = mqtt::Publisher::Start(std::move(po)); started) {
          publisher_ = std::move(*started);
        } else {
          log::App().Error("MQTT publishing off: {}", started.error().Message());
          publisher_status_ = mqtt::DisabledStatus(started.error().Message());
        }
      }
    }
    dispatcher_->Register(mqtt::kStatusMethod,
                          [pub = publisher_, off = publisher_status_](const Json&) -> Result<Json> {
                            return Json(pub ? pub->Status() : off);
                          });
  }

  const BackendOptions options_;
  std::shared_ptr<db::Db> db_;
  std::shared_ptr<service::TarnSensorService> service_;
  std::unique_ptr<service::ServiceDispatcher> dispatcher_;
  std::unique_ptr<sim::DemoWorld> world_;
  // Before the manager: the manager's loops call into it until the manager is gone.
  std::shared_ptr<mqtt::Publisher> publisher_;
  mqtt::PublisherStatus publisher_status_;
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
