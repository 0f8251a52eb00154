/*
 * Picks the provider at compile time, Win32 on Windows and sysfs under "/sys" elsewhere; each call
 * builds a new instance.
 */
#include "tarnportinfo/tarnportinfo.h"

#if defined(_WIN32)
#include "tarnportinfo/windows/win32_topology.h"
#else
#include "tarnportinfo/linux/sysfs_topology.h"
#endif

namespace tarn::tarnportinfo {

std::shared_ptr<UsbTopology> NewPlatformTopology() {
#if defined(_WIN32)
  return std::make_shared<windows::Win32Topology>();
#else
  return std::make_shared<linux_sysfs::SysfsTopology>("/sys");
#endif
}

}  // namespace tarn::tarnportinfo
