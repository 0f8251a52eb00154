/*
 * Keeps a virtual HID bus and a virtual USB topology in step for a set of simulated sensors keyed
 * by serial number. ParsePlugRequest turns JSON into a PlugRequest. Plug and PlugWithSerialText
 * take mu_ and hand off to PlugLocked, which builds a VirtualSensor, attaches it in the topology
 * (on the root, or behind a hub that HubLocked finds or creates), then plugs it on the bus and
 * records it in sensors_. Unplug and the destructor undo both sides. PlugDemo builds the
 * scenario's requests and calls Plug once per sensor, so the lock is taken per sensor rather than
 * for the whole scenario.
 */
#include "sim/demo.h"

#include <fmt/format.h>

#include <limits>

#include "common/encoding.h"
#include "sim/device/sim_clock.h"
#include "sim/device/virtual_sensor.h"

namespace tarn::sim {

namespace {

using Json = nlohmann::json;

// An absent or null key leaves out untouched, so the caller's default stays. Unsigned integers are
// read through uint64_t and other numbers as double. Non-numbers leave d at -1, which fails the
// range check. The round trip through uint64_t rejects fractions: 2.5 becomes 2, which differs
// from 2.5.
Status ReadUnsigned(const Json& j, const char* key, uint32_t& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return Ok();
  double d = -1;
  if (it->is_number_unsigned()) {
    d = static_cast<double>(it->get<uint64_t>());
  } else if (it->is_number()) {
    d = it->get<double>();
  }
  if (d < 0 || d > std::numeric_limits<uint32_t>::max() ||
      d != static_cast<double>(static_cast<uint64_t>(d))) {
    return Fail(Error::Format("\"{}\" must be a whole number from 0 to 4294967295", key));
  }
  out = static_cast<uint32_t>(d);
  return Ok();
}

// Follows the same absent-or-null rule as ReadUnsigned; any other non-string value, numbers
// included, fails.
Status ReadText(const Json& j, const char* key, std::string& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return Ok();
  if (!it->is_string()) return Fail(Error::Format("\"{}\" must be a string", key));
  out = it->get<std::string>();
  return Ok();
}

// Printed ports of each TarnHub type.
uint32_t HubPorts(const std::string& type) {
  if (type == "th1.4") return 4;
  if (type == "th1.8") return 8;
  if (type == "th1.16") return 16;
  // 0 marks an unknown type, which HubLocked turns into an error.
  return 0;
}

}  // namespace

// Serial is checked only after every other field has parsed, so an absent serial (left at 0) is
// reported as required. Each custom channel takes its symbol from the first byte of its name, or
// "X" when the name is empty, and gets two digits and a signal derived from its unit and name.
Result<PlugRequest> ParsePlugRequest(const Json& j) {
  if (!j.is_object()) return Fail(Error::New("plug request must be an object"));
  PlugRequest r;
  TRY(ReadUnsigned(j, "serial", r.serial));
  TRY(ReadText(j, "model", r.model));
  TRY(ReadText(j, "hubType", r.hubType));
  TRY(ReadUnsigned(j, "hubSerial", r.hubSerial));
  TRY(ReadUnsigned(j, "hubPort", r.hubPort));
  if (auto it = j.find("channels"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) return Fail(Error::New("\"channels\" must be an array"));
    for (const auto& c : *it) {
      if (!c.is_object()) return Fail(Error::New("a channel must be an object"));
      SensorChannel ch;
      TRY(ReadText(c, "name", ch.name));
      TRY(ReadText(c, "unit", ch.unit));
      ch.symbol = ch.name.empty() ? "X" : ch.name.substr(0, 1);
      ch.digits = 2;
      ch.signal = SignalForUnit(ch.unit, ch.name);
      r.channels.push_back(std::move(ch));
    }
    // An explicit empty array fails, while an absent or null "channels" leaves the list empty so
    // that PlugLocked chooses a catalogue model instead.
    if (r.channels.empty()) return Fail(Error::New("\"channels\" must not be empty"));
  }
  if (r.serial == 0) return Fail(Error::New("\"serial\" is required and must be positive"));
  return r;
}

// The hub fields are written only when hubType is non-empty, so a sensor on the root port has no
// hub keys in its JSON.
void to_json(Json& j, const PluggedSensor& s) {
  j = Json{
      {"serial", s.serial}, {"path", s.path}, {"model", s.model}, {"hash", s.hash}, {"channels", s.channels}};
  if (!s.hubType.empty()) {
    j["hubType"] = s.hubType;
    j["hubSerial"] = s.hubSerial;
    j["hubPort"] = s.hubPort;
  }
}

DemoWorld::DemoWorld(Options options)
    : options_(options),
      bus_(std::make_shared<VirtualBus>()),
      topology_(std::make_shared<VirtualTopology>(1, options.rootPorts)) {}

// Holds the lock while every remaining sensor is unplugged from the bus and detached from the
// topology; detach errors are ignored.
DemoWorld::~DemoWorld() {
  std::lock_guard lock(mu_);
  for (const auto& [serial, e] : sensors_) {
    bus_->Unplug(e.info.path);
    (void)topology_->DetachSensor(e.info.path);
  }
}

// The caller must hold mu_. ports is set from the type even when the hub already exists. Hubs are
// keyed by (type, serial), so th1.4 SN 1 and th1.8 SN 1 are distinct. Only the first request for a
// key adds the hub to the topology; if AddTarnHub fails, nothing is cached.
Result<HubRef> DemoWorld::HubLocked(const std::string& type, uint32_t serial, uint32_t& ports) {
  ports = HubPorts(type);
  if (ports == 0) return Fail(Error::Format("unknown hub type \"{}\" (th1.4, th1.8 or th1.16)", type));
  auto key = std::make_pair(type, serial);
  if (auto it = hubs_.find(key); it != hubs_.end()) return it->second.ref;
  auto ref = TRY(topology_->AddTarnHub(type, serial));
  hubs_[key] = Hub{ref, ports};
  return ref;
}

Result<PluggedSensor> DemoWorld::Plug(const PlugRequest& request) {
  std::lock_guard lock(mu_);
  return PlugLocked(request, nullptr);
}

Result<PluggedSensor> DemoWorld::PlugWithSerialText(const PlugRequest& request, std::string serialText) {
  std::lock_guard lock(mu_);
  return PlugLocked(request, &serialText);
}

// Model choice: given channels make a custom model named after request.model, or "Custom" if that
// is empty. A model name alone is looked up in the catalogue. Neither picks catalogue index serial
// modulo model count, e.g. serial 1003 with 10 models picks index 3. The serial also seeds the
// sensor.
Result<PluggedSensor> DemoWorld::PlugLocked(const PlugRequest& request, const std::string* serialText) {
  if (request.serial == 0) return Fail(Error::New("serial must be positive"));
  if (sensors_.count(request.serial))
    return Fail(Error::Format("sensor {} is plugged already", request.serial));

  VirtualSensorOptions opts;
  opts.seed = request.serial;
  // Only a scale other than 1 installs a ScaledClock; otherwise opts.clock keeps its default.
  if (options_.clockScale != 1.0) opts.clock = std::make_shared<ScaledClock>(options_.clockScale);
  SensorModel model;
  if (!request.channels.empty()) {
    model.name = request.model.empty() ? "Custom" : request.model;
    model.channels = request.channels;
  } else if (!request.model.empty()) {
    model = TRY(ModelFromCatalogue(request.model));
  } else {
    model = TRY(ModelFromCatalogue(static_cast<size_t>(request.serial) % CatalogueModelCount()));
  }
  // The name is copied before the model is moved into the sensor.
  const std::string modelName = model.name;
  auto sensor = std::make_shared<VirtualSensor>(std::move(model), request.serial, opts);

  PluggedSensor info;
  info.serial = request.serial;
  info.model = modelName;
  info.hash = Base32Encode(sensor->CapabilitiesHash(), Padding::kWithout);
  info.channels = static_cast<int>(sensor->Model().channels.size());
  // nextPath_ advances before the attach or plug steps can fail, so a failed plug leaves a gap in
  // the numbering and paths are never reused.
  info.path = fmt::format("sim/hidraw{}", nextPath_++);

  if (!request.hubType.empty()) {
    uint32_t ports = 0;
    const HubRef hub = TRY(HubLocked(request.hubType, request.hubSerial, ports));
    uint32_t port = request.hubPort;
    // Port 0 scans ports 1..ports and picks the first one that no plugged sensor with the same hub
    // type and serial holds. For example, on a th1.4 with ports 1 and 2 taken, the sensor goes on
    // port 3. An explicit port is passed to AttachSensor unchecked.
    if (port == 0) {
      for (uint32_t p = 1; p <= ports && port == 0; p++) {
        bool taken = false;
        for (const auto& [s, e] : sensors_) {
          taken |= e.info.hubType == request.hubType && e.info.hubSerial == request.hubSerial &&
                   e.info.hubPort == p;
        }
        if (!taken) port = p;
      }
      if (port == 0)
        return Fail(Error::Format("TarnHub {}-{} has no free port", request.hubType, request.hubSerial));
    }
    // If the attach fails, the hub stays cached in hubs_ and no sensor is recorded.
    TRY(topology_->AttachSensor(info.path, hub, port));
    info.hubType = request.hubType;
    info.hubSerial = request.hubSerial;
    info.hubPort = port;
  } else {
    TRY(topology_->AttachSensorToRoot(info.path));
  }

  std::shared_ptr<HidPeripheral> peripheral = AsPeripheral(sensor);
  if (serialText) {
    // A peripheral that reports another serial-number string than its own.
    class Renamed : public HidPeripheral {
     public:
      Renamed(std::shared_ptr<HidPeripheral> inner, std::string serial)
          : inner_(std::move(inner)), serial_(std::move(serial)) {}
      std::optional<HidReply> HandleOutputReport(std::span<const uint8_t> report) override {
        return inner_->HandleOutputReport(report);
      }
      std::string SerialString() const override { return serial_; }
      std::string ProductString() const override { return inner_->ProductString(); }

     private:
      std::shared_ptr<HidPeripheral> inner_;
      std::string serial_;
    };
    // Renamed forwards reports and the product string to the wrapped peripheral and replaces only
    // the serial string; sensors_ keeps the unwrapped VirtualSensor.
    peripheral = std::make_shared<Renamed>(peripheral, *serialText);
  }
  // If the bus refuses the plug, the topology attachment is undone so the bus and topology stay in
  // step.
  if (auto st = bus_->Plug(info.path, peripheral); !st) {
    (void)topology_->DetachSensor(info.path);
    return Fail(st.error());
  }
  sensors_[request.serial] = Entry{info, sensor};
  return info;
}

Status DemoWorld::Unplug(uint32_t serial) {
  std::lock_guard lock(mu_);
  auto it = sensors_.find(serial);
  if (it == sensors_.end()) return Fail(Error::Format("sensor {} is not plugged", serial));
  bus_->Unplug(it->second.info.path);
  (void)topology_->DetachSensor(it->second.info.path);
  sensors_.erase(it);
  return Ok();
}

// Returns the sensors in ascending serial order, because sensors_ is a std::map.
std::vector<PluggedSensor> DemoWorld::Devices() const {
  std::lock_guard lock(mu_);
  std::vector<PluggedSensor> out;
  for (const auto& [serial, e] : sensors_) out.push_back(e.info);
  return out;
}

// Index 0 goes on the root, indexes 1..4 on th1.4 SN 1234, 5..12 on th1.8 SN 5678, and 13 onward
// on th1.16 hubs. Those hubs get serial 9001 + (i - 13) / 16, e.g. i = 29 gives 9002. Ports are
// left at 0, so the first free one is used. A failure stops the loop and leaves the sensors
// plugged so far in place.
Status DemoWorld::PlugDemo(int n) {
  for (int i = 0; i < n; i++) {
    PlugRequest r;
    if (i >= kDemoHubSensors) {
      // The scenario's two hubs are full: the rest go behind TarnHub 1/16s (the computer's root hub
      // has too few ports of its own for a large demo).
      r.serial = static_cast<uint32_t>(2001 + i);
      r.hubType = "th1.16";
      r.hubSerial = static_cast<uint32_t>(9001 + (i - kDemoHubSensors) / 16);
      TRY(Plug(r));
      continue;
    }
    // Scenario serials start at 1001 + i and skip past any that are already plugged. The extra
    // serials at 2001 + i are not adjusted, so a clash makes Plug fail.
    r.serial = static_cast<uint32_t>(1001 + i);
    {
      std::lock_guard lock(mu_);
      while (sensors_.count(r.serial)) r.serial++;
    }
    // Only the model name is kept; Plug looks that name up in the catalogue again.
    TRY(ModelFromCatalogue(static_cast<size_t>(i) % CatalogueModelCount()).map([&](const SensorModel& m) {
      r.model = m.name;
    }));
    if (i > 0 && i <= 4) {
      r.hubType = "th1.4";
      r.hubSerial = 1234;
    } else if (i > 4) {
      r.hubType = "th1.8";
      r.hubSerial = 5678;
    }
    TRY(Plug(r));
  }
  return Ok();
}

}  // namespace tarn::sim
