// A scripted UsbTopology for the walk and resolution tests: a tree of named hubs with per-operation
// failures, a record of probed host controllers and a count of handles still open.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tarnportinfo/tarnportinfo.h"

namespace tarn::tarnportinfo::testing {

// Every scripted failure uses this kind, except an unknown HID path (kErrParsingHidPath) and a
// failing driver key (kErrUnexpectedPropertyType).
inline constexpr ErrorKind kFakeFailure{"fake failure"};

// What one hub port reports. The same name answers both ExtHubName and DriverKeyName, whichever
// the port's state leads the walk to ask.
struct FakePort {
  PortState state;
  std::string name;  // hub name or driver key
  bool failState = false;
  bool failName = false;
};

// portCount is what PortCount reports, independent of the map. A port in range without an entry
// reads as a default PortState.
struct FakeHub {
  std::map<uint32_t, FakePort> ports;
  uint32_t portCount = 4;
  bool failOpen = false;
  bool failPortCount = false;
};

struct FakeController {
  std::string rootName;
  bool failRootName = false;
};

// parent is the id of another entry in instances. An empty parent has no entry, so asking for it
// fails with kFakeFailure.
struct FakeInstance {
  std::string parent;
  std::string driverKey;
  bool failParent = false;
  bool failDriverKey = false;
};

class FakeTopology : public UsbTopology {
 public:
  std::map<unsigned, FakeController> controllers;
  std::map<std::string, FakeHub> hubs;
  std::map<std::string, FakeInstance> instances;
  std::map<std::string, HidPathInfo> hidPaths;  // hid path → parsed form
  // Every number passed to OpenHostController, found or not, in call order.
  std::vector<unsigned> probed;
  int openHandles = 0;
  int openInstances = 0;
  // The highest openInstances seen at any controller probe, sampled before the lookup.
  int maxOpenInstancesDuringWalk = 0;

  // Builders. Controller n with a root hub of the given name.
  FakeHub& Controller(unsigned n, const std::string& rootName, uint32_t ports = 4) {
    // hubs[rootName] keeps any ports already scripted for that name but resets its port count.
    controllers[n] = FakeController{rootName};
    FakeHub& hub = hubs[rootName];
    hub.portCount = ports;
    return hub;
  }
  FakeHub& AddHub(FakeHub& parent, uint32_t port, uint16_t vid, uint16_t pid, const std::string& name,
                  uint32_t ports = 4) {
    // The third state field is true here and false in AddDevice. The returned reference stays
    // valid as more hubs are added, since std::map never moves its elements.
    parent.ports[port] = FakePort{{vid, pid, true, ConnectionStatus::DeviceConnected}, name};
    FakeHub& hub = hubs[name];
    hub.portCount = ports;
    return hub;
  }
  static void AddDevice(FakeHub& parent, uint32_t port, uint16_t vid, uint16_t pid, const std::string& key,
                        ConnectionStatus status = ConnectionStatus::DeviceConnected) {
    parent.ports[port] = FakePort{{vid, pid, false, status}, key};
  }
  // A sensor whose HID interface "hid-<key>" has the USB device with driver key `key` as parent.
  void AddSensorPath(const std::string& hidPath, const std::string& key, uint16_t vid, uint16_t pid) {
    // Builds the chain hid path, then "hid-<key>", then "usb-<key>" with driver key `key`. With
    // key "k1", ParseHidPath gives "hid-k1", whose Parent opens "usb-k1", whose DriverKey is "k1".
    hidPaths[hidPath] = HidPathInfo{"hid-" + key, vid, pid};
    instances["hid-" + key] = FakeInstance{"usb-" + key, ""};
    instances["usb-" + key] = FakeInstance{"", key};
  }

  Result<std::unique_ptr<Handle>> OpenHostController(unsigned n) override {
    probed.push_back(n);
    maxOpenInstancesDuringWalk = std::max(maxOpenInstancesDuringWalk, openInstances);
    auto it = controllers.find(n);
    if (it == controllers.end()) return Fail(kFakeFailure);
    return MakeHandle(it->second.rootName);
  }
  Result<std::string> RootHubName(Handle& controller) override {
    for (auto& [n, c] : controllers) {
      // The controller is found by the handle's name. If two controllers share a root name, the
      // lowest number's flag decides.
      if (c.rootName == Name(controller)) {
        if (c.failRootName) return Fail(kFakeFailure);
        return c.rootName;
      }
    }
    return Fail(kFakeFailure);
  }
  Result<std::unique_ptr<Handle>> OpenHub(const std::string& name) override {
    auto it = hubs.find(name);
    if (it == hubs.end() || it->second.failOpen) return Fail(kFakeFailure);
    return MakeHandle(name);
  }
  Result<uint32_t> PortCount(Handle& hub) override {
    // std::map::at throws std::out_of_range for a name with no hub entry.
    FakeHub& h = hubs.at(Name(hub));
    if (h.failPortCount) return Fail(kFakeFailure);
    return h.portCount;
  }
  Result<PortState> GetPortState(Handle& hub, uint32_t port) override {
    FakeHub& h = hubs.at(Name(hub));
    auto it = h.ports.find(port);
    if (it == h.ports.end()) return PortState{};
    if (it->second.failState) return Fail(kFakeFailure);
    return it->second.state;
  }
  Result<std::string> ExtHubName(Handle& hub, uint32_t port) override { return PortName(hub, port); }
  Result<std::string> DriverKeyName(Handle& hub, uint32_t port) override { return PortName(hub, port); }

  Result<HidPathInfo> ParseHidPath(std::string_view hidPath) override {
    auto it = hidPaths.find(std::string(hidPath));
    if (it == hidPaths.end()) return Fail(kErrParsingHidPath);
    return it->second;
  }
  Result<std::unique_ptr<DeviceInstance>> OpenDeviceInstance(const std::string& id) override;

 private:
  // Counts itself in the owner's openHandles while alive, so the topology must outlive every
  // handle it gives out.
  struct FakeHandle : Handle {
    FakeHandle(FakeTopology* owner, std::string name) : owner(owner), name(std::move(name)) {
      ++owner->openHandles;
    }
    ~FakeHandle() override { --owner->openHandles; }
    FakeTopology* owner;
    std::string name;
  };
  struct FakeDeviceInstance : DeviceInstance {
    FakeDeviceInstance(FakeTopology* owner, std::string id) : owner(owner), id(std::move(id)) {
      ++owner->openInstances;
    }
    ~FakeDeviceInstance() override { --owner->openInstances; }
    // Each call opens a fresh instance, counted in openInstances until the caller drops it.
    Result<std::unique_ptr<DeviceInstance>> Parent() override {
      const FakeInstance& i = owner->instances.at(id);
      if (i.failParent) return Fail(kFakeFailure);
      return owner->OpenDeviceInstance(i.parent);
    }
    Result<std::string> DriverKey() override {
      const FakeInstance& i = owner->instances.at(id);
      if (i.failDriverKey) return Fail(kErrUnexpectedPropertyType);
      return i.driverKey;
    }
    FakeTopology* owner;
    std::string id;
  };

  std::unique_ptr<Handle> MakeHandle(const std::string& name) {
    return std::make_unique<FakeHandle>(this, name);
  }
  // Assumes every Handle passed in was made by MakeHandle.
  static const std::string& Name(Handle& h) { return static_cast<FakeHandle&>(h).name; }
  Result<std::string> PortName(Handle& hub, uint32_t port) {
    // A port with no entry throws std::out_of_range here, unlike GetPortState, which reports a
    // default state.
    FakePort& p = hubs.at(Name(hub)).ports.at(port);
    if (p.failName) return Fail(kFakeFailure);
    return p.name;
  }
};

// An unknown id fails with kFakeFailure. Each success adds one to openInstances until the returned
// pointer is destroyed.
inline Result<std::unique_ptr<DeviceInstance>> FakeTopology::OpenDeviceInstance(const std::string& id) {
  if (!instances.count(id)) return Fail(kFakeFailure);
  return std::unique_ptr<DeviceInstance>(std::make_unique<FakeDeviceInstance>(this, id));
}

}  // namespace tarn::tarnportinfo::testing
