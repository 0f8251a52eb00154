// sim/demo: a small world of virtual sensors for demo mode and for tests — a virtual HID bus and a
// virtual USB tree kept in step, sensors plugged and unplugged by serial number, directly on the
// computer or behind TarnHubs, and the demo scenario that a new user without hardware sees.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/error.h"
#include "sim/device/sensor_model.h"
#include "sim/hidbus/virtual_bus.h"
#include "sim/topology/virtual_topology.h"

namespace tarn::sim {

// What to plug.
struct PlugRequest {
  uint32_t serial = 0;
  // A catalogue model by key or display name; empty (and no channels) picks a model by serial.
  std::string model;
  // Channels of a custom sensor instead of a catalogue model (name and unit are used).
  std::vector<SensorChannel> channels;
  // "th1.4", "th1.8" or "th1.16" to plug behind a TarnHub; empty: straight on a root port.
  std::string hubType;
  uint32_t hubSerial = 0;
  uint32_t hubPort = 0;  // the port printed on the hub; 0 = the first free one
};

// Reads {"serial", "model" | "channels": [{"name","unit"}], "hubType", "hubSerial", "hubPort"}.
Result<PlugRequest> ParsePlugRequest(const nlohmann::json& j);

struct PluggedSensor {
  uint32_t serial = 0;
  std::string path;  // its HID path on the virtual bus
  std::string model;
  std::string hash;     // the capabilities hash as the host reads it (7 Base32 characters)
  int channels = 0;     // number of channels
  std::string hubType;  // empty when plugged into the computer directly
  uint32_t hubSerial = 0;
  uint32_t hubPort = 0;
};
// {"serial","path","model","hash","channels"} plus {"hubType","hubSerial","hubPort"} behind a hub.
void to_json(nlohmann::json& j, const PluggedSensor& s);

class DemoWorld {
 public:
  struct Options {
    // Sensor time runs this many times as fast as real time (tests with fast loops).
    double clockScale = 1.0;
    // Ports of the computer's one root hub (a large bench plugs more hubs than a real computer has).
    uint32_t rootPorts = 8;
  };

  DemoWorld() : DemoWorld(Options{}) {}
  explicit DemoWorld(Options options);
  ~DemoWorld();
  DemoWorld(const DemoWorld&) = delete;
  DemoWorld& operator=(const DemoWorld&) = delete;

  // Hand these to the sensor manager (WithHidApi, WithTopology).
  std::shared_ptr<VirtualBus> Bus() const { return bus_; }
  std::shared_ptr<VirtualTopology> Topology() const { return topology_; }

  // Plugs a sensor; fails for serial 0, a serial already plugged, an unknown model, or a hub port
  // that is taken or does not exist.
  Result<PluggedSensor> Plug(const PlugRequest& request);
  // Plugs a sensor whose HID serial string is the given text (for sensors with broken serials).
  Result<PluggedSensor> PlugWithSerialText(const PlugRequest& request, std::string serialText);
  Status Unplug(uint32_t serial);
  std::vector<PluggedSensor> Devices() const;

  // The demo scenario: `n` sensors of different catalogue models, the first on the computer, the
  // others behind TarnHub 1/4 SN 1234 (and TarnHub 1/8 SN 5678 once that is full); once both hubs
  // are full (`kDemoHubSensors`), the rest behind TarnHub 1/16s SN 9001, 9002, ... with serials
  // from 2001 + n. Up to 64 sensors fit the computer's root hub.
  static constexpr int kDemoHubSensors = 13;
  Status PlugDemo(int n);

 private:
  struct Entry {
    PluggedSensor info;
    std::shared_ptr<VirtualSensor> sensor;
  };
  Result<PluggedSensor> PlugLocked(const PlugRequest& request, const std::string* serialText);
  Result<HubRef> HubLocked(const std::string& type, uint32_t serial, uint32_t& ports);

  const Options options_;
  const std::shared_ptr<VirtualBus> bus_;
  const std::shared_ptr<VirtualTopology> topology_;
  mutable std::mutex mu_;
  std::map<uint32_t, Entry> sensors_;  // by serial
  struct Hub {
    HubRef ref;
    uint32_t ports = 0;
  };
  std::map<std::pair<std::string, uint32_t>, Hub> hubs_;  // by (type, serial)
  uint32_t nextPath_ = 0;
};

}  // namespace tarn::sim
