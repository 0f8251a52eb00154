// app/backend: what start-up needs from the storage, the service and the sensor manager, in the
// order it uses them. BuildBackend() is the one place that assembles them; the shell and main.cpp
// only see this interface.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "common/error.h"
#include "internal/service/bridge.h"
#include "internal/service/shell.h"

namespace tarn::app {

using service::Json;

// The manager's callbacks, with its records already in their JSON form.
struct ManagerCallbacks {
  std::function<void(const Json& measurement)> onMeasurement;
  std::function<void(const Json* event)> onDeviceEvent;  // null for a missing record
  std::function<void(bool active)> onRecordingChanged;
};

struct BackendOptions {
  std::filesystem::path databasePath;
  std::string version;
  bool demo = false;  // virtual sensors instead of the USB bus
  // The stand-in emits "app-test-event" once a second (smoke tests of the bridge); never set in
  // normal runs.
  bool testEvents = false;
  // The shell's window lookup and event channel, for the service. Must outlive the backend.
  std::function<std::shared_ptr<service::Window>(const std::string&)> getWindow;
  service::EventSink* events = nullptr;
  // System notifications (a recorded sensor dropping out); may be null. Must outlive the backend.
  service::Notifier* notify = nullptr;
  // The MQTT publisher's settings file (internal/mqtt/config.h); empty: no publisher. A missing file
  // leaves publishing off; an unusable one is logged and shown as the publisher's status.
  std::filesystem::path mqttConfigFile;
};

class Backend {
 public:
  virtual ~Backend() = default;

  // The service as the pages' bridge sees it.
  virtual service::Dispatcher& Bridge() = 0;

  // Creates the stop signal and the sensor manager with the callbacks, and hands the manager to
  // the service. Sensors may be announced from here on.
  virtual Status StartSensors(ManagerCallbacks callbacks) = 0;

  // GetRecordingState and StopRecording of the service.
  virtual Result<bool> RecordingActive() = 0;
  virtual void StopRecording() = 0;

  // Cancels the stop signal, then closes the storage (which ends an open recording).
  virtual void Shutdown() = 0;
};

// Opens the storage on options.databasePath and creates the service. Fails before anything else
// exists when the storage cannot be opened. The real back end (storage, service, manager) when they
// are part of the build, else the stand-in below.
Result<std::unique_ptr<Backend>> BuildBackend(BackendOptions options);

// A back end without sensors: it opens (and so creates) the database file, answers through
// StandInDispatcher, and with testEvents emits "app-test-event" once a second.
Result<std::unique_ptr<Backend>> BuildStandInBackend(BackendOptions options);

// The bridge of the stand-in back end: answers "AppVersion" and "ShowRecordWindow" and fails every
// other method with "not available". Calls are answered on the calling thread.
class StandInDispatcher : public service::Dispatcher {
 public:
  StandInDispatcher(std::string version,
                    std::function<std::shared_ptr<service::Window>(const std::string&)> getWindow);
  void Call(const std::string& method, const Json& args, service::ReplyFn reply) override;

 private:
  const std::string version_;
  const std::function<std::shared_ptr<service::Window>(const std::string&)> get_window_;
};

}  // namespace tarn::app
