// tarnportinfo/linux: the USB topology of a Linux host read from sysfs. Host controller n is the root hub
// "usb<n+1>", and every root hub listed in bus/usb/devices is walked, in the order of its bus number
// (buses above 10 are common with several xHCI controllers or docks); a hub's ports come from "maxchild"; the
// device on port p of hub "B-x" is "B-x.p" (of root hub "usbB": "B-p"); hubs have bDeviceClass 09; serial
// texts come from "serial"; a device's driver key is its sysfs name. A HID path "/dev/hidrawN" leads through
// class/hidraw/hidrawN/device to its HID device, whose parent USB device is the one the walk records.
#pragma once

#include <filesystem>
#include <string>

#include "tarnportinfo/topology.h"

namespace tarn::tarnportinfo::linux_sysfs {

class SysfsTopology : public UsbTopology {
 public:
  // sysRoot: the sysfs mount point ("/sys"); tests pass a fixture tree.
  explicit SysfsTopology(std::filesystem::path sysRoot = "/sys");

  std::vector<unsigned> HostControllers() override;
  Result<std::unique_ptr<Handle>> OpenHostController(unsigned n) override;
  Result<std::string> RootHubName(Handle& controller) override;
  Result<std::unique_ptr<Handle>> OpenHub(const std::string& name) override;
  Result<uint32_t> PortCount(Handle& hub) override;
  Result<PortState> GetPortState(Handle& hub, uint32_t port) override;
  Result<std::string> ExtHubName(Handle& hub, uint32_t port) override;
  Result<std::string> DriverKeyName(Handle& hub, uint32_t port) override;
  std::optional<std::string> HubSerial(const std::string& hubName) override;
  std::string HubDevicePath(const std::string& hubName) override;
  Result<HidPathInfo> ParseHidPath(std::string_view hidPath) override;
  Result<std::unique_ptr<DeviceInstance>> OpenDeviceInstance(const std::string& instanceId) override;

 private:
  std::filesystem::path UsbDevicePath(const std::string& name) const;
  Result<std::string> ChildName(Handle& hub, uint32_t port) const;

  std::filesystem::path root_;
};

}  // namespace tarn::tarnportinfo::linux_sysfs
