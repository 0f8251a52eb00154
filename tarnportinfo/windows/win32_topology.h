// tarnportinfo/windows: the USB topology of a Windows host, read with the USB hub I/O controls on the host
// controllers ("\\.\HCD<n>") and hubs, and with SetupAPI device properties (DEVPKEY_Device_Parent,
// DEVPKEY_Device_Driver) for the device-instance lookups. Built on Windows only.
#pragma once

#include "tarnportinfo/topology.h"

namespace tarn::tarnportinfo::windows {

class Win32Topology : public UsbTopology {
 public:
  Result<std::unique_ptr<Handle>> OpenHostController(unsigned n) override;
  Result<std::string> RootHubName(Handle& controller) override;
  Result<std::unique_ptr<Handle>> OpenHub(const std::string& name) override;
  Result<uint32_t> PortCount(Handle& hub) override;
  Result<PortState> GetPortState(Handle& hub, uint32_t port) override;
  Result<std::string> ExtHubName(Handle& hub, uint32_t port) override;
  Result<std::string> DriverKeyName(Handle& hub, uint32_t port) override;
  Result<HidPathInfo> ParseHidPath(std::string_view hidPath) override;
  Result<std::unique_ptr<DeviceInstance>> OpenDeviceInstance(const std::string& instanceId) override;
};

}  // namespace tarn::tarnportinfo::windows
