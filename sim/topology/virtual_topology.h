// sim/topology: a virtual USB tree (host controllers, plain hubs, TarnHubs of every type with their two
// hub-chip levels, and sensors keyed by their HID path) that serves the hub-tree walk and the HID path
// resolution as the platform providers do. Sensors and hubs can be added and removed from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "tarnportinfo/topology.h"

namespace tarn::sim {

inline constexpr ErrorKind kTopologyNoSuchHub{"no such hub"};
inline constexpr ErrorKind kTopologyNoSuchSensor{"no such sensor"};
inline constexpr ErrorKind kTopologyPortInUse{"port in use"};
inline constexpr ErrorKind kTopologyNoSuchPort{"no such port"};
inline constexpr ErrorKind kTopologyPathInUse{"hid path in use"};
inline constexpr ErrorKind kTopologyUnknownHubType{"unknown hub type"};

// A hub of the virtual tree: a root hub, a plain hub or a TarnHub (its upstream chip).
struct HubRef {
  uint32_t id = 0;
  bool operator==(const HubRef&) const = default;
};

// The IDs in a sensor's device descriptor. The default is the family's first vendor/product pair (the
// same values as the USB transport's constants).
struct SensorIds {
  uint16_t vid = 0x1209;
  uint16_t pid = 0x7A52;
};

// IDs of the hub chips inside TarnHubs and of plain hubs unless given.
inline constexpr uint16_t kHubChipVid = 0x0424;
inline constexpr uint16_t kHubChipPid = 0x2514;

class VirtualTopology : public tarnportinfo::UsbTopology {
 public:
  // `controllers` host controllers (numbered from 0), each with a root hub of `rootPorts` ports.
  explicit VirtualTopology(unsigned controllers = 1, uint32_t rootPorts = 4);

  // --- Building the tree (any thread) ---

  HubRef RootHub(unsigned controller = 0) const;

  // A plain hub on a port of another hub. On a TarnHub the port is the printed one.
  Result<HubRef> AddHub(HubRef parent, uint32_t port, uint32_t ports = 4, std::string serial = {},
                        uint16_t vid = kHubChipVid, uint16_t pid = kHubChipPid);

  // A TarnHub of type th1.4, th1.8 or th1.16 with the serial text "<type>-<serialNumber>", on the first
  // free port of controller 0's root hub, or on the given port.
  Result<HubRef> AddTarnHub(std::string_view type, uint32_t serialNumber);
  Result<HubRef> AddTarnHub(std::string_view type, uint32_t serialNumber, HubRef parent, uint32_t port);

  // Unplugs a hub with everything below it.
  Status RemoveHub(HubRef hub);

  // A sensor under the given HID path on a port of a hub; on a TarnHub, the port printed on it (the sensor
  // goes to the hub-chip port the hub's wiring gives, so resolution yields the printed port back).
  Status AttachSensor(const std::string& hidPath, HubRef hub, uint32_t port, SensorIds ids = {});
  // A sensor straight on a root port: the given one, or the first free one.
  Status AttachSensorToRoot(const std::string& hidPath, unsigned controller = 0,
                            std::optional<uint32_t> port = std::nullopt, SensorIds ids = {});
  Status DetachSensor(const std::string& hidPath);
  bool HasSensor(const std::string& hidPath) const;

  // --- tarnportinfo::UsbTopology ---

  Result<std::unique_ptr<tarnportinfo::Handle>> OpenHostController(unsigned n) override;
  Result<std::string> RootHubName(tarnportinfo::Handle& controller) override;
  Result<std::unique_ptr<tarnportinfo::Handle>> OpenHub(const std::string& name) override;
  Result<uint32_t> PortCount(tarnportinfo::Handle& hub) override;
  Result<tarnportinfo::PortState> GetPortState(tarnportinfo::Handle& hub, uint32_t port) override;
  Result<std::string> ExtHubName(tarnportinfo::Handle& hub, uint32_t port) override;
  Result<std::string> DriverKeyName(tarnportinfo::Handle& hub, uint32_t port) override;
  std::optional<std::string> HubSerial(const std::string& hubName) override;
  // Any non-empty text is a HID path of the simulator; a path with no sensor attached fails.
  Result<tarnportinfo::HidPathInfo> ParseHidPath(std::string_view hidPath) override;
  Result<std::unique_ptr<tarnportinfo::DeviceInstance>> OpenDeviceInstance(
      const std::string& instanceId) override;

 private:
  struct Node {
    bool isHub = false;
    uint16_t vid = 0;
    uint16_t pid = 0;
    std::string name;    // hubs: device name; sensors: driver key
    std::string serial;  // hubs: serial text
    uint32_t portCount = 0;
    std::map<uint32_t, uint32_t> ports;  // port → child node
    uint32_t parent = 0;
    uint32_t parentPort = 0;
    // TarnHubs (upstream chip): type key, serial number, downstream chips by upstream port.
    std::string tarnType;
    uint32_t tarnSerial = 0;
    std::map<uint32_t, uint32_t> chips;
    // Sensors.
    std::string hidPath;
  };
  class SimHandle;
  class SimInstance;

  // Callers hold mu_.
  Result<Node*> HubLocked(uint32_t id);
  Result<std::pair<uint32_t, uint32_t>> PlaceLocked(HubRef hub, uint32_t port);
  Result<HubRef> AddTarnHubLocked(std::string_view type, uint32_t serialNumber, HubRef parent, uint32_t port);
  uint32_t NewHubLocked(uint32_t parent, uint32_t port, uint32_t ports, std::string serial, uint16_t vid,
                        uint16_t pid);
  void RemoveLocked(uint32_t id);
  Status AttachLocked(const std::string& hidPath, uint32_t hub, uint32_t port, SensorIds ids);
  Result<std::string> PortNameLocked(tarnportinfo::Handle& hub, uint32_t port, bool wantHub);

  mutable std::mutex mu_;
  std::map<uint32_t, Node> nodes_;
  std::vector<uint32_t> roots_;               // controller → root hub node
  std::map<std::string, uint32_t> sensors_;   // HID path → sensor node
  std::map<std::string, uint32_t> hubNames_;  // device name → hub node
  uint32_t nextId_ = 1;
};

}  // namespace tarn::sim
