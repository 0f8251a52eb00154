// tarnportinfo/usbtreemap: walks the host's USB tree (host controllers, root hubs, external hubs) through
// a UsbTopology provider and records, per connected device, the chain of hub ports leading to it, keyed by
// the device's driver key.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "tarnportinfo/topology.h"

namespace tarn::tarnportinfo::usbtreemap {

// One step of a chain. First link: Idx = host controller number + 1 and Path = root hub name. A hub's
// link: the port number, the hub's IDs, its device name and (when the name carries one) its serial.
// The device's own link: the port number only.
struct Link {
  uint32_t Idx = 0;
  uint16_t Vid = 0;
  uint16_t Pid = 0;
  std::string Serial;
  std::string Path;

  bool operator==(const Link&) const = default;
};

// The links from the host controller's root hub down to a device's own port.
struct Chain {
  std::vector<Link> links;

  // Every link's Idx in decimal joined by "-", e.g. "1-3-2-4".
  std::string String() const;
  bool operator==(const Chain&) const = default;
};

// What is recorded per connected device: the IDs from its device descriptor and its chain.
struct Entry {
  uint16_t Vid = 0;
  uint16_t Pid = 0;
  Chain chain;

  bool operator==(const Entry&) const = default;
};

// Driver key name → entry.
using TreeMap = std::map<std::string, Entry>;

// JSON form as the diagnostic dump writes it (keys Vid, Pid, Chain; a link's Idx, Vid, Pid, Serial, Path).
void to_json(nlohmann::json& j, const Link& l);
void to_json(nlohmann::json& j, const Entry& e);

// The walk's logger. The default discards every line (and the walk then skips formatting the per-device
// dump altogether). Lines arrive fully formatted, ending in "\n".
class Logger {
 public:
  virtual ~Logger() = default;
  virtual void Errorf(std::string_view line) = 0;
  virtual void Infof(std::string_view line) = 0;
};

// Installs a logger for every walk; nullptr restores the default. Safe from any thread.
void SetLogger(std::shared_ptr<Logger> logger);

// The device name pattern of a Windows hub; group 3 is the instance part, the hub's serial number when
// it reports one. Returns that part, or nullopt when the name does not match.
std::optional<std::string> SerialFromHubName(std::string_view hubName);

// Walks the host controllers the provider lists (by default 0 to 9) and every hub below them. With vid (and
// pid) given, only devices whose descriptor carries those IDs are recorded; hubs are walked whatever their
// IDs. Never fails: problems are logged and the affected branch is left out. Every handle is closed before it
// returns.
TreeMap BuildTreemap(UsbTopology& topology, std::optional<uint16_t> vid = std::nullopt,
                     std::optional<uint16_t> pid = std::nullopt);

}  // namespace tarn::tarnportinfo::usbtreemap
