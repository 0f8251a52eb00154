// tarnportinfo/topology: the seam between the hub-tree walk and the platform. A provider offers the
// operations the walk needs (open host controller n, root hub name, port count, port state, external hub
// name, driver key) and the device-instance lookups that lead from a HID path to the driver key of the USB
// device behind it. Providers: Win32 (IOCTLs and SetupAPI), Linux sysfs, and the simulator's tree.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace tarn::tarnportinfo {

// Fixed errors of the package; callers compare them by identity.
inline constexpr ErrorKind kErrNotFound{"not found"};
inline constexpr ErrorKind kErrParsingHidPath{"error parsing hid path"};
inline constexpr ErrorKind kErrUsbChain{"error in usb chain"};
// Returned by the device-instance lookups when a property is not a text.
inline constexpr ErrorKind kErrUnexpectedPropertyType{"unexpected proterty type returned"};

// The connection state of a hub port (values as the Windows hub driver reports them).
enum class ConnectionStatus : uint32_t {
  NoDeviceConnected = 0,
  DeviceConnected = 1,
  DeviceFailedEnumeration = 2,
  DeviceGeneralFailure = 3,
  DeviceCausedOvercurrent = 4,
  DeviceNotEnoughPower = 5,
  DeviceNotEnoughBandwidth = 6,
  DeviceHubNestedTooDeeply = 7,
  DeviceInLegacyHub = 8,
  DeviceEnumerating = 9,
  DeviceReset = 10,
};

// What a hub reports about one of its ports.
struct PortState {
  uint16_t vid = 0;  // idVendor of the device descriptor
  uint16_t pid = 0;  // idProduct of the device descriptor
  bool isHub = false;
  ConnectionStatus status = ConnectionStatus::NoDeviceConnected;
};

// An open host controller or hub. Destroying it closes the platform handle.
class Handle {
 public:
  virtual ~Handle() = default;
};

// An opened device instance (a HID interface, a USB device, ...). Destroying it closes it.
class DeviceInstance {
 public:
  virtual ~DeviceInstance() = default;
  // The parent device instance (for a HID interface: the USB device the walk records).
  [[nodiscard]] virtual Result<std::unique_ptr<DeviceInstance>> Parent() = 0;
  // The device's driver key: the same text the walk reports for the device's port.
  [[nodiscard]] virtual Result<std::string> DriverKey() = 0;
};

// A HID path of the provider's platform taken apart: the device instance of the HID interface and the
// vendor/product IDs of the device.
struct HidPathInfo {
  std::string instanceId;
  uint16_t vid = 0;
  uint16_t pid = 0;
};

// The platform operations. Implementations must be safe to call from several threads at once (the walk
// runs on each sensor's handler thread).
class UsbTopology {
 public:
  virtual ~UsbTopology() = default;

  // The numbers of the host controllers to walk, in the order of the walk. The default is 0 to 9, all
  // probed: a Windows host numbers its controllers from 0 and cannot list them. Providers that can
  // list their controllers return exactly those, however high their numbers.
  [[nodiscard]] virtual std::vector<unsigned> HostControllers();
  // Host controller n. A failure means that there is no such controller.
  [[nodiscard]] virtual Result<std::unique_ptr<Handle>> OpenHostController(unsigned n) = 0;
  [[nodiscard]] virtual Result<std::string> RootHubName(Handle& controller) = 0;
  // Opens a hub by the name RootHubName or ExtHubName gave.
  [[nodiscard]] virtual Result<std::unique_ptr<Handle>> OpenHub(const std::string& name) = 0;
  [[nodiscard]] virtual Result<uint32_t> PortCount(Handle& hub) = 0;
  [[nodiscard]] virtual Result<PortState> GetPortState(Handle& hub, uint32_t port) = 0;
  // The device name of the hub on a port.
  [[nodiscard]] virtual Result<std::string> ExtHubName(Handle& hub, uint32_t port) = 0;
  // The driver key of the device on a port.
  [[nodiscard]] virtual Result<std::string> DriverKeyName(Handle& hub, uint32_t port) = 0;

  // The serial text of a hub, given its device name. The default takes the instance part of a Windows
  // hub device name ("USB#VID_xxxx&PID_xxxx#<instance>#{guid}"); providers whose names carry no serial
  // look it up themselves. nullopt: the hub has no serial text.
  [[nodiscard]] virtual std::optional<std::string> HubSerial(const std::string& hubName);
  // The platform path a hub name is opened by, for log lines (default: the Windows form "\\.\<name>").
  [[nodiscard]] virtual std::string HubDevicePath(const std::string& hubName);

  // Takes a HID path of this platform apart. A path of the wrong form fails with kErrParsingHidPath.
  [[nodiscard]] virtual Result<HidPathInfo> ParseHidPath(std::string_view hidPath) = 0;
  // Opens a device instance by its ID.
  [[nodiscard]] virtual Result<std::unique_ptr<DeviceInstance>> OpenDeviceInstance(
      const std::string& instanceId) = 0;
};

}  // namespace tarn::tarnportinfo
