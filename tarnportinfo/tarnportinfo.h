// tarnportinfo: tells where a sensor is plugged in. From a sensor's HID path it finds the USB device,
// looks it up in the hub tree and returns the chain of hub ports down to it; Chain::TarnHub turns the two
// ports below a TarnHub's upstream chip into the port printed on the hub.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "tarnportinfo/topology.h"
#include "tarnportinfo/wiring.h"

namespace tarn::tarnportinfo {

// The TarnHub found on a chain.
struct TarnHub {
  uint32_t Serial = 0;          // the hub's serial number
  std::string Type;             // display name, e.g. "Norvik TarnHub 1/16"
  std::string t;                // type key, lower case: th1.4, th1.8 or th1.16
  uint32_t Port = 0;            // the port printed on the hub, 1 to 16
  std::vector<uint32_t> chain;  // Idx of every link below the hub's own link

  bool operator==(const TarnHub&) const = default;
};

// JSON keys "serial", "type", "port".
void to_json(nlohmann::json& j, const TarnHub& h);

// The parts of a hub serial text that names a TarnHub.
struct HubSerialInfo {
  std::string matched;  // the whole matched text, e.g. "th1.4-17"
  std::string hubType;  // as written, e.g. "TH1.8"
  uint32_t serialNumber = 0;
};

// Finds "(?i)(th[a-z0-9.]+)-([0-9]{1,10})" in a serial text; a number beyond 32 bits reads as 4294967295.
// Fails with kErrNotFound when the text names no TarnHub.
[[nodiscard]] Result<HubSerialInfo> usbHubInfoFromSerial(std::string_view serial);

// One step of a chain (see usbtreemap::Link), with the TarnHub parts of a hub's serial text.
struct Link {
  uint32_t Idx = 0;
  uint16_t Vid = 0;
  uint16_t Pid = 0;
  std::string Serial;     // the hub's serial text, shortened to the TarnHub part when it has one
  std::string HubType;    // TarnHub type as written in the serial; empty when not a TarnHub
  uint32_t HubSerNb = 0;  // TarnHub serial number; 0 when not a TarnHub

  // Splits a TarnHub serial text into Serial, HubType and HubSerNb. Leaves the link unchanged and fails
  // with kErrNotFound when the serial names no TarnHub.
  [[nodiscard]] Status updateSerial();

  bool operator==(const Link&) const = default;
};

struct Chain {
  std::vector<Link> links;

  // Every link's Idx in decimal joined by "-", e.g. "1-3-2-4".
  std::string String() const;
  // The first TarnHub on the chain with its printed port. kErrNotFound: no TarnHub, unknown type or a
  // position outside its wiring; kErrUsbChain: other than two links below the hub.
  [[nodiscard]] Result<tarnportinfo::TarnHub> TarnHub() const;
};

struct Info {
  Chain chain;
};

// Takes a Windows HID interface path apart:
// "(?i)[\\?]+(hid#vid_([0-9a-f]{4})&pid_([0-9a-f]{4})#.+)#{[0-9a-f\-]+}". The instance ID is group 1 with
// every "#" turned into "\". Fails with kErrParsingHidPath.
[[nodiscard]] Result<HidPathInfo> ParseWindowsHidPath(std::string_view hidPath);

// Resolves a sensor's HID path (in the provider's platform form) to its chain of hub ports. Walks the
// whole USB tree each time; nothing is cached.
[[nodiscard]] Result<Info> GetInfoFromHidPath(UsbTopology& topology, std::string_view hidPath);

// The provider the application chose at start-up (the real one or the simulated one). Until one is set,
// the platform's own provider is used. Safe from any thread.
void SetTopology(std::shared_ptr<UsbTopology> topology);
std::shared_ptr<UsbTopology> CurrentTopology();
// The provider of the platform this program was built for (Win32 or Linux sysfs).
std::shared_ptr<UsbTopology> NewPlatformTopology();

// GetInfoFromHidPath with CurrentTopology().
[[nodiscard]] Result<Info> GetInfoFromHidPath(std::string_view hidPath);

}  // namespace tarn::tarnportinfo
