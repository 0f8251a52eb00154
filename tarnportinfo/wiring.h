// tarnportinfo/wiring: how the ports of a TarnHub's two hub-chip levels map to the ports printed on it.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarn::tarnportinfo {

// A position below a TarnHub's upstream chip: its port (Pos0), then the downstream chip's port (Pos1).
struct chainPos {
  uint32_t Pos0 = 0;
  uint32_t Pos1 = 0;

  auto operator<=>(const chainPos&) const = default;
};

// Position → printed port for one hub.
using Wiring = std::map<chainPos, uint32_t>;

// Hub type keys.
inline constexpr std::string_view kTh14 = "th1.4";
inline constexpr std::string_view kTh18 = "th1.8";
inline constexpr std::string_view kTh116 = "th1.16";

// Every hub type key known, in a fixed order.
const std::vector<std::string>& HubTypes();

// The display name of a type key ("Norvik TarnHub 1/16"), nullopt for an unknown key.
std::optional<std::string> HubTypeName(std::string_view typeKey);

// The wiring of a hub: the one for its serial number when the table has one, else the type's general
// wiring. nullptr for an unknown (or not lower-case) type key.
const Wiring* WiringFor(std::string_view typeKey, uint32_t serialNumber);

// Printed port of a position, nullopt when the position has no port.
std::optional<uint32_t> PrintedPort(std::string_view typeKey, uint32_t serialNumber, chainPos pos);

// The reverse: where a printed port sits on the hub chips, nullopt when the hub has no such port.
std::optional<chainPos> PositionOfPort(std::string_view typeKey, uint32_t serialNumber, uint32_t printedPort);

}  // namespace tarn::tarnportinfo
