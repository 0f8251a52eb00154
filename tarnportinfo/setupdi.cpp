/*
 * Wraps a provider's DeviceInstance: after Close both lookups fail with kClosed, and any other
 * failure passes through from the provider unchanged.
 */
#include "tarnportinfo/setupdi.h"

namespace tarn::tarnportinfo::setupdi {

namespace {
constexpr ErrorKind kClosed{"device instance closed"};
}

Result<Device> Device::New(UsbTopology& topology, const std::string& instanceId) {
  auto instance = TRY(topology.OpenDeviceInstance(instanceId));
  return Device(std::move(instance));
}

Result<Device> Device::Parent() {
  if (!instance_) return Fail(kClosed);
  auto parent = TRY(instance_->Parent());
  return Device(std::move(parent));
}

Result<std::string> Device::DriverKey() {
  if (!instance_) return Fail(kClosed);
  return instance_->DriverKey();
}

}  // namespace tarn::tarnportinfo::setupdi
