// tarnportinfo/setupdi: opened device instances and the two lookups that lead from a HID interface to
// the driver key of its USB device. The platform work is done by the UsbTopology provider.
#pragma once

#include <memory>
#include <string>

#include "tarnportinfo/topology.h"

namespace tarn::tarnportinfo::setupdi {

class Device {
 public:
  // Opens the device instance with the given ID; fails with the provider's error.
  [[nodiscard]] static Result<Device> New(UsbTopology& topology, const std::string& instanceId);

  // The parent instance, opened.
  [[nodiscard]] Result<Device> Parent();
  // The instance's driver key.
  [[nodiscard]] Result<std::string> DriverKey();
  // Releases the instance (also done on destruction).
  void Close() { instance_.reset(); }

 private:
  explicit Device(std::unique_ptr<DeviceInstance> instance) : instance_(std::move(instance)) {}
  std::unique_ptr<DeviceInstance> instance_;
};

}  // namespace tarn::tarnportinfo::setupdi
