/*
 * Default UsbTopology operations for providers that don't override them: the hub serial comes from
 * the Windows hub name, controllers are 0 to 9, and hubs open as "\\.\<name>".
 */
#include "tarnportinfo/topology.h"

#include "tarnportinfo/usbtreemap.h"

namespace tarn::tarnportinfo {

std::optional<std::string> UsbTopology::HubSerial(const std::string& hubName) {
  return usbtreemap::SerialFromHubName(hubName);
}

std::vector<unsigned> UsbTopology::HostControllers() {
  std::vector<unsigned> all(10);
  for (unsigned n = 0; n < all.size(); ++n) all[n] = n;
  return all;
}

std::string UsbTopology::HubDevicePath(const std::string& hubName) { return "\\\\.\\" + hubName; }

}  // namespace tarn::tarnportinfo
