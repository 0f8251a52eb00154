#include "tarnportinfo/topology.h"

#include "tarnportinfo/usbtreemap.h"

namespace tarn::tarnportinfo {

std::optional<std::string> UsbTopology::HubSerial(const std::string& hubName) {
  return usbtreemap::SerialFromHubName(hubName);
}

std::string UsbTopology::HubDevicePath(const std::string& hubName) { return "\\\\.\\" + hubName; }

}  // namespace tarn::tarnportinfo
