/*
 * Simulates the USB tree that the port-info walk reads on Windows: host controllers with root
 * hubs, plain hubs, TarnHubs built from their wiring, and sensors keyed by HID path. Every hub and
 * sensor is a Node in nodes_, drawing ids from one counter, with hubNames_ mapping hub device
 * names and sensors_ mapping HID paths to those ids, all guarded by mu_. The building calls place
 * hubs and sensors through PlaceLocked, which sends a TarnHub's printed port to its hub-chip port.
 * The provider operations then answer the walk: a HID path yields a SIMHID instance, whose parent
 * is the SIMUSB instance of the same node, whose driver key equals the name DriverKeyName gives
 * for the port that sensor sits on.
 */
#include "sim/topology/virtual_topology.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>

#include "tarnportinfo/wiring.h"

namespace tarn::sim {

using tarnportinfo::ConnectionStatus;
using tarnportinfo::DeviceInstance;
using tarnportinfo::Handle;
using tarnportinfo::HidPathInfo;
using tarnportinfo::PortState;

namespace {

// Device interface class of hubs, as it appears at the end of a Windows hub device name.
constexpr std::string_view kHubInterfaceClass = "{f18a0e88-c30c-11d0-8815-00a0c906bed8}";
// Setup classes of USB and HID devices, as they begin a Windows driver key.
constexpr std::string_view kUsbClass = "{36fc9e60-c465-11cf-8056-444553540000}";
constexpr std::string_view kHidClass = "{745a17a0-74d3-11d0-b6fe-00a0c90f57da}";

// Instance ids are these prefixes followed by the node id in decimal, as ParseHidPath makes them
// and ParseId reads them back.
constexpr std::string_view kHidInstancePrefix = "SIMHID\\";
constexpr std::string_view kUsbInstancePrefix = "SIMUSB\\";

// The instance part of a hub's device name: its serial text when it has one that fits, else a made-up
// instance path as Windows gives hubs without a serial.
std::string HubInstance(const std::string& serial, uint32_t id) {
  // A '#' in the serial would add a field to the '#'-separated device name, so such a serial gets
  // the made-up form instead.
  if (!serial.empty() && serial.find('#') == std::string::npos) return serial;
  // Example: id 5 gives 7&2a3b0005&0&5.
  return fmt::format("7&{:x}&0&{}", 0x2a3b0000u + id, id);
}

std::optional<uint32_t> ParseId(std::string_view text, std::string_view prefix) {
  if (text.substr(0, prefix.size()) != prefix) return std::nullopt;
  text.remove_prefix(prefix.size());
  uint32_t id = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), id);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return id;
}

}  // namespace

// Names a hub by node id only; the casts in the provider operations assume every Handle passed in
// was made by this topology, and a hub removed since then fails in HubLocked.
class VirtualTopology::SimHandle : public Handle {
 public:
  explicit SimHandle(uint32_t hub) : hub(hub) {}
  uint32_t hub;
};

// A sensor's HID interface or its USB device.
class VirtualTopology::SimInstance : public DeviceInstance {
 public:
  // topo_ is not owned and each call dereferences it, so the topology must outlive the instance;
  // usb_ picks which of the node's two faces this is.
  SimInstance(VirtualTopology* topo, uint32_t sensor, bool usb) : topo_(topo), sensor_(sensor), usb_(usb) {}

  Result<std::unique_ptr<DeviceInstance>> Parent() override {
    if (usb_) return Fail(kTopologyNoSuchSensor);  // the walk never needs a USB device's parent
    // The HID interface's parent is the USB device of the same node.
    return topo_->OpenDeviceInstance(fmt::format("{}{}", kUsbInstancePrefix, sensor_));
  }

  Result<std::string> DriverKey() override {
    std::lock_guard lock(topo_->mu_);
    auto it = topo_->nodes_.find(sensor_);
    if (it == topo_->nodes_.end()) return Fail(kTopologyNoSuchSensor);
    if (usb_) return it->second.name;
    // The HID face reports the HID class with the zero-padded node id.
    return fmt::format("{}\\{:04}", kHidClass, sensor_);
  }

 private:
  VirtualTopology* topo_;
  uint32_t sensor_;
  bool usb_;
};

// Each root is made as a plain hub and then renamed to the root-hub form; hubNames_ must drop the
// old name and take the new one so OpenHub finds it. Example: controller 0 gets
// USB#ROOT_HUB20#4&1c0d0000&0&0 followed by the hub class.
VirtualTopology::VirtualTopology(unsigned controllers, uint32_t rootPorts) {
  std::lock_guard lock(mu_);
  for (unsigned n = 0; n < controllers; ++n) {
    const uint32_t id = NewHubLocked(0, 0, rootPorts, {}, 0x1D6B, 0x0002);
    Node& root = nodes_.at(id);
    hubNames_.erase(root.name);
    root.name = fmt::format("USB#ROOT_HUB20#4&{:x}&0&{}#{}", 0x1c0d0000u + n, n, kHubInterfaceClass);
    hubNames_[root.name] = id;
    roots_.push_back(id);
  }
}

HubRef VirtualTopology::RootHub(unsigned controller) const {
  std::lock_guard lock(mu_);
  // An out-of-range controller gives an empty HubRef{}.
  return controller < roots_.size() ? HubRef{roots_[controller]} : HubRef{};
}

Result<VirtualTopology::Node*> VirtualTopology::HubLocked(uint32_t id) {
  auto it = nodes_.find(id);
  // Sensors are nodes too, so the isHub check keeps a sensor id from passing as a hub.
  if (it == nodes_.end() || !it->second.isHub) return Fail(kTopologyNoSuchHub);
  return &it->second;
}

// Where a port of a hub really is: on a TarnHub the printed port is mapped to its hub-chip port.
Result<std::pair<uint32_t, uint32_t>> VirtualTopology::PlaceLocked(HubRef hubRef, uint32_t port) {
  Node* hub = TRY(HubLocked(hubRef.id));
  uint32_t target = hubRef.id;
  // On a TarnHub, the printed port maps to a position (Pos0, Pos1): the hub-chip on upstream port
  // Pos0 becomes the target with port Pos1, and the range and in-use checks below then apply to
  // that chip.
  if (!hub->tarnType.empty()) {
    auto pos = tarnportinfo::PositionOfPort(hub->tarnType, hub->tarnSerial, port);
    if (!pos) return Fail(kTopologyNoSuchPort);
    target = hub->chips.at(pos->Pos0);
    port = pos->Pos1;
    hub = TRY(HubLocked(target));
  }
  // Ports count from 1.
  if (port < 1 || port > hub->portCount) return Fail(kTopologyNoSuchPort);
  if (hub->ports.count(port)) return Fail(kTopologyPortInUse);
  return std::pair{target, port};
}

uint32_t VirtualTopology::NewHubLocked(uint32_t parent, uint32_t port, uint32_t ports, std::string serial,
                                       uint16_t vid, uint16_t pid) {
  // Hubs and sensors share this counter, so their ids do not collide; parent 0 stands for no
  // parent, as root hubs pass, and then no port slot is taken.
  const uint32_t id = nextId_++;
  Node node;
  node.isHub = true;
  node.vid = vid;
  node.pid = pid;
  node.serial = std::move(serial);
  node.portCount = ports;
  node.parent = parent;
  node.parentPort = port;
  node.name = fmt::format("USB#VID_{:04X}&PID_{:04X}#{}#{}", vid, pid, HubInstance(node.serial, id),
                          kHubInterfaceClass);
  // Two hubs with the same serial text would share a name; keep names unique as Windows does.
  if (hubNames_.count(node.name)) {
    node.name =
        fmt::format("USB#VID_{:04X}&PID_{:04X}#{}#{}", vid, pid, HubInstance({}, id), kHubInterfaceClass);
  }
  hubNames_[node.name] = id;
  if (parent != 0) nodes_.at(parent).ports[port] = id;
  nodes_.emplace(id, std::move(node));
  return id;
}

Result<HubRef> VirtualTopology::AddHub(HubRef parent, uint32_t port, uint32_t ports, std::string serial,
                                       uint16_t vid, uint16_t pid) {
  std::lock_guard lock(mu_);
  const auto [hub, p] = TRY(PlaceLocked(parent, port));
  return HubRef{NewHubLocked(hub, p, ports, std::move(serial), vid, pid)};
}

Result<HubRef> VirtualTopology::AddTarnHub(std::string_view type, uint32_t serialNumber) {
  std::lock_guard lock(mu_);
  // With no controllers there is no root to plug into.
  if (roots_.empty()) return Fail(kTopologyNoSuchHub);
  const Node& root = nodes_.at(roots_[0]);
  // Takes the lowest free port of the first root hub.
  for (uint32_t p = 1; p <= root.portCount; ++p) {
    if (!root.ports.count(p)) return AddTarnHubLocked(type, serialNumber, HubRef{roots_[0]}, p);
  }
  return Fail(kTopologyPortInUse);
}

Result<HubRef> VirtualTopology::AddTarnHub(std::string_view type, uint32_t serialNumber, HubRef parent,
                                           uint32_t port) {
  std::lock_guard lock(mu_);
  return AddTarnHubLocked(type, serialNumber, parent, port);
}

Result<HubRef> VirtualTopology::AddTarnHubLocked(std::string_view type, uint32_t serialNumber, HubRef parent,
                                                 uint32_t port) {
  const tarnportinfo::Wiring* wiring = tarnportinfo::WiringFor(type, serialNumber);
  if (!wiring) return Fail(kTopologyUnknownHubType);
  // The hub-chip levels the wiring implies: downstream chips on every upstream port that has printed
  // ports, each with as many ports as its highest position.
  std::map<uint32_t, uint32_t> chipPorts;
  // The upstream chip has at least four ports, more when the wiring names a higher upstream
  // position. Example: positions (1,2), (1,4) and (3,1) give a 4-port chip on port 1, a 1-port
  // chip on port 3, and a 4-port upstream.
  uint32_t upstreamPorts = 4;
  for (const auto& [pos, printed] : *wiring) {
    chipPorts[pos.Pos0] = std::max(chipPorts[pos.Pos0], pos.Pos1);
    upstreamPorts = std::max(upstreamPorts, pos.Pos0);
  }

  // Both the wiring lookup and the placement come before any node is made, so a failure leaves the
  // tree unchanged.
  const auto [at, p] = TRY(PlaceLocked(parent, port));
  const uint32_t upstream =
      NewHubLocked(at, p, upstreamPorts, fmt::format("{}-{}", type, serialNumber), kHubChipVid, kHubChipPid);
  // Setting tarnType and tarnSerial is what makes PlaceLocked map printed ports on this hub; chips
  // maps each upstream position to its chip.
  nodes_.at(upstream).tarnType = std::string(type);
  nodes_.at(upstream).tarnSerial = serialNumber;
  for (const auto& [pos0, ports] : chipPorts) {
    const uint32_t chip = NewHubLocked(upstream, pos0, ports, {}, kHubChipVid, kHubChipPid);
    nodes_.at(upstream).chips[pos0] = chip;
  }
  return HubRef{upstream};
}

void VirtualTopology::RemoveLocked(uint32_t id) {
  auto it = nodes_.find(id);
  if (it == nodes_.end()) return;
  // Children go first, iterating a copy because each child's removal erases its entry from this
  // node's ports.
  for (const auto& [port, child] : std::map<uint32_t, uint32_t>(it->second.ports)) RemoveLocked(child);
  // Looked up again because the recursion changed nodes_.
  Node& node = nodes_.at(id);
  if (node.isHub) {
    hubNames_.erase(node.name);
  } else {
    sensors_.erase(node.hidPath);
  }
  if (node.parent != 0) {
    if (auto parent = nodes_.find(node.parent); parent != nodes_.end())
      parent->second.ports.erase(node.parentPort);
  }
  nodes_.erase(id);
}

Status VirtualTopology::RemoveHub(HubRef hub) {
  std::lock_guard lock(mu_);
  TRY(HubLocked(hub.id));
  for (uint32_t root : roots_) {
    if (root == hub.id) return Fail(kTopologyNoSuchHub);  // root hubs stay
  }
  RemoveLocked(hub.id);
  return Ok();
}

// Callers have already placed hub and port through PlaceLocked and checked that hidPath is new;
// this writes without checking.
Status VirtualTopology::AttachLocked(const std::string& hidPath, uint32_t hub, uint32_t port, SensorIds ids) {
  const uint32_t id = nextId_++;
  Node node;
  node.vid = ids.vid;
  node.pid = ids.pid;
  // The USB driver key with the zero-padded id, e.g. the USB class then \0007 for node 7;
  // DriverKeyName for this port and the USB instance's DriverKey both return it, which is how the
  // walk finds the port.
  node.name = fmt::format("{}\\{:04}", kUsbClass, id);
  node.parent = hub;
  node.parentPort = port;
  node.hidPath = hidPath;
  nodes_.emplace(id, std::move(node));
  nodes_.at(hub).ports[port] = id;
  sensors_[hidPath] = id;
  return Ok();
}

Status VirtualTopology::AttachSensor(const std::string& hidPath, HubRef hub, uint32_t port, SensorIds ids) {
  // An empty path is refused before locking, as ParseHidPath does.
  if (hidPath.empty()) return Fail(tarnportinfo::kErrParsingHidPath);
  std::lock_guard lock(mu_);
  if (sensors_.count(hidPath)) return Fail(kTopologyPathInUse);
  const auto [at, p] = TRY(PlaceLocked(hub, port));
  return AttachLocked(hidPath, at, p, ids);
}

Status VirtualTopology::AttachSensorToRoot(const std::string& hidPath, unsigned controller,
                                           std::optional<uint32_t> port, SensorIds ids) {
  if (hidPath.empty()) return Fail(tarnportinfo::kErrParsingHidPath);
  std::lock_guard lock(mu_);
  if (sensors_.count(hidPath)) return Fail(kTopologyPathInUse);
  if (controller >= roots_.size()) return Fail(kTopologyNoSuchHub);
  const uint32_t root = roots_[controller];
  // Without a port, the lowest free one is taken; a full root fails with kTopologyPortInUse.
  if (!port) {
    const Node& hub = nodes_.at(root);
    for (uint32_t p = 1; p <= hub.portCount && !port; ++p) {
      if (!hub.ports.count(p)) port = p;
    }
    if (!port) return Fail(kTopologyPortInUse);
  }
  // Roots never get a TarnHub type, so PlaceLocked only checks range and use here.
  const auto [at, p] = TRY(PlaceLocked(HubRef{root}, *port));
  return AttachLocked(hidPath, at, p, ids);
}

Status VirtualTopology::DetachSensor(const std::string& hidPath) {
  std::lock_guard lock(mu_);
  auto it = sensors_.find(hidPath);
  if (it == sensors_.end()) return Fail(kTopologyNoSuchSensor);
  // Drops the sensor node, its sensors_ entry and its slot in the parent hub's ports.
  RemoveLocked(it->second);
  return Ok();
}

bool VirtualTopology::HasSensor(const std::string& hidPath) const {
  std::lock_guard lock(mu_);
  return sensors_.count(hidPath) > 0;
}

// --- Provider operations ---

Result<std::unique_ptr<Handle>> VirtualTopology::OpenHostController(unsigned n) {
  std::lock_guard lock(mu_);
  if (n >= roots_.size()) return Fail(kTopologyNoSuchHub);
  return std::unique_ptr<Handle>(std::make_unique<SimHandle>(roots_[n]));
}

Result<std::string> VirtualTopology::RootHubName(Handle& controller) {
  std::lock_guard lock(mu_);
  const Node* hub = TRY(HubLocked(static_cast<SimHandle&>(controller).hub));
  return hub->name;
}

Result<std::unique_ptr<Handle>> VirtualTopology::OpenHub(const std::string& name) {
  std::lock_guard lock(mu_);
  auto it = hubNames_.find(name);
  if (it == hubNames_.end()) return Fail(kTopologyNoSuchHub);
  return std::unique_ptr<Handle>(std::make_unique<SimHandle>(it->second));
}

Result<uint32_t> VirtualTopology::PortCount(Handle& hub) {
  std::lock_guard lock(mu_);
  const Node* node = TRY(HubLocked(static_cast<SimHandle&>(hub).hub));
  return node->portCount;
}

Result<PortState> VirtualTopology::GetPortState(Handle& hub, uint32_t port) {
  std::lock_guard lock(mu_);
  const Node* node = TRY(HubLocked(static_cast<SimHandle&>(hub).hub));
  if (port < 1 || port > node->portCount) return Fail(kTopologyNoSuchPort);
  PortState state;
  auto it = node->ports.find(port);
  // An empty port answers with a default PortState, not an error.
  if (it == node->ports.end()) return state;
  const Node& child = nodes_.at(it->second);
  state.vid = child.vid;
  state.pid = child.pid;
  state.isHub = child.isHub;
  state.status = ConnectionStatus::DeviceConnected;
  return state;
}

Result<std::string> VirtualTopology::PortNameLocked(Handle& hub, uint32_t port, bool wantHub) {
  const Node* node = TRY(HubLocked(static_cast<SimHandle&>(hub).hub));
  auto it = node->ports.find(port);
  // There is no range check here: a port beyond the count is simply absent and fails the same way.
  if (it == node->ports.end()) return Fail(kTopologyNoSuchPort);
  const Node& child = nodes_.at(it->second);
  // A hub port asked for a driver key, or a sensor port asked for a hub name, fails as if empty.
  if (child.isHub != wantHub) return Fail(kTopologyNoSuchPort);
  return child.name;
}

Result<std::string> VirtualTopology::ExtHubName(Handle& hub, uint32_t port) {
  std::lock_guard lock(mu_);
  return PortNameLocked(hub, port, true);
}

Result<std::string> VirtualTopology::DriverKeyName(Handle& hub, uint32_t port) {
  std::lock_guard lock(mu_);
  return PortNameLocked(hub, port, false);
}

std::optional<std::string> VirtualTopology::HubSerial(const std::string& hubName) {
  std::lock_guard lock(mu_);
  auto it = hubNames_.find(hubName);
  if (it == hubNames_.end()) return std::nullopt;
  const std::string& serial = nodes_.at(it->second).serial;
  // Hubs made without a serial, such as hub-chips and roots, report none.
  if (serial.empty()) return std::nullopt;
  return serial;
}

Result<HidPathInfo> VirtualTopology::ParseHidPath(std::string_view hidPath) {
  if (hidPath.empty()) return Fail(tarnportinfo::kErrParsingHidPath);
  std::lock_guard lock(mu_);
  auto it = sensors_.find(std::string(hidPath));
  if (it == sensors_.end()) return Fail(kTopologyNoSuchSensor);
  const Node& sensor = nodes_.at(it->second);
  HidPathInfo info;
  // The instance id carries the bare decimal node id, e.g. SIMHID\7 for node 7, which
  // OpenDeviceInstance parses back.
  info.instanceId = fmt::format("{}{}", kHidInstancePrefix, it->second);
  info.vid = sensor.vid;
  info.pid = sensor.pid;
  return info;
}

Result<std::unique_ptr<DeviceInstance>> VirtualTopology::OpenDeviceInstance(const std::string& instanceId) {
  bool usb = false;
  auto id = ParseId(instanceId, kHidInstancePrefix);
  // Not a HID instance id, so the USB form is tried.
  if (!id) {
    id = ParseId(instanceId, kUsbInstancePrefix);
    usb = true;
  }
  if (!id) return Fail(kTopologyNoSuchSensor);
  std::lock_guard lock(mu_);
  auto it = nodes_.find(*id);
  // Hub ids parse too, but only sensor nodes yield an instance.
  if (it == nodes_.end() || it->second.isHub) return Fail(kTopologyNoSuchSensor);
  return std::unique_ptr<DeviceInstance>(std::make_unique<SimInstance>(this, *id, usb));
}

}  // namespace tarn::sim
