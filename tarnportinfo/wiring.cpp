/*
 * Holds fixed tables that map a position below a TarnHub's two chip levels to the port number
 * printed on it, and answers lookups in both directions. The tables are keyed first by hub type
 * and then by serial number. Serial 0 covers every hub of a type that has no table of its own.
 * WiringFor chooses the table, and PrintedPort and PositionOfPort search it.
 */
#include "tarnportinfo/wiring.h"

namespace tarn::tarnportinfo {
namespace {

struct HubTypeWiring {
  std::string name;
  // Serial number → wiring; serial number 0 stands for every other hub of the type.
  std::map<uint32_t, Wiring> bySerial;
};

// Builds a wiring from rows of printed ports: rows are Pos0 = firstPos0, firstPos0 + 1, ...; columns
// Pos1 = 1 to 4.
Wiring Table(uint32_t firstPos0, std::initializer_list<std::initializer_list<uint32_t>> rows) {
  Wiring w;
  uint32_t pos0 = firstPos0;
  for (const auto& row : rows) {
    uint32_t pos1 = 1;
    // Example: Table(2, {{2, 4, 1, 3}}) maps {2,1} to 2, {2,2} to 4, {2,3} to 1 and {2,4} to 3.
    for (uint32_t port : row) w[chainPos{pos0, pos1++}] = port;
    ++pos0;
  }
  return w;
}

const std::map<std::string, HubTypeWiring, std::less<>>& portMap() {
  // Allocated once and never freed, so the returned reference stays valid even during static
  // destruction. std::less<> lets string_view keys be looked up without building a std::string.
  static const auto* const m = new std::map<std::string, HubTypeWiring, std::less<>>{
      {std::string(kTh14),
       {"Norvik TarnHub 1/4",
        {
            {0, Table(2, {{2, 4, 1, 3}})},
        }}},
      {std::string(kTh18),
       {"Norvik TarnHub 1/8",
        {
            {0, Table(1, {{4, 8, 3, 7},  //
                          {2, 6, 1, 5}})},
        }}},
      {std::string(kTh116),
       {"Norvik TarnHub 1/16",
        {
            {0, Table(1, {{8, 16, 6, 14},  //
                          {4, 12, 2, 10},
                          {7, 15, 5, 13},
                          {3, 11, 1, 9}})},
            // This hub was built with its downstream chips wired differently.
            {701000, Table(1, {{9, 1, 11, 3},  //
                               {13, 5, 15, 7},
                               {10, 2, 12, 4},
                               {14, 6, 16, 8}})},
        }}},
  };
  return *m;
}

}  // namespace

const std::vector<std::string>& HubTypes() {
  // Kept in size order; the map itself would order the keys "th1.16", "th1.4", "th1.8".
  static const std::vector<std::string> types{std::string(kTh14), std::string(kTh18), std::string(kTh116)};
  return types;
}

std::optional<std::string> HubTypeName(std::string_view typeKey) {
  auto it = portMap().find(typeKey);
  if (it == portMap().end()) return std::nullopt;
  return it->second.name;
}

const Wiring* WiringFor(std::string_view typeKey, uint32_t serialNumber) {
  auto it = portMap().find(typeKey);
  if (it == portMap().end()) return nullptr;
  const auto& bySerial = it->second.bySerial;
  auto w = bySerial.find(serialNumber);
  // Example: th1.16 serial 701000 gets its own table, and any other th1.16 serial gets the general
  // one.
  if (w == bySerial.end()) w = bySerial.find(0);
  return w == bySerial.end() ? nullptr : &w->second;
}

std::optional<uint32_t> PrintedPort(std::string_view typeKey, uint32_t serialNumber, chainPos pos) {
  const Wiring* w = WiringFor(typeKey, serialNumber);
  if (!w) return std::nullopt;
  auto it = w->find(pos);
  if (it == w->end()) return std::nullopt;
  return it->second;
}

std::optional<chainPos> PositionOfPort(std::string_view typeKey, uint32_t serialNumber,
                                       uint32_t printedPort) {
  const Wiring* w = WiringFor(typeKey, serialNumber);
  if (!w) return std::nullopt;
  // A linear scan over at most 16 entries, in position order, so if a printed port appeared twice
  // the lowest position would win. Example: th1.4 printed port 1 gives {2,3}.
  for (const auto& [pos, port] : *w) {
    if (port == printedPort) return pos;
  }
  return std::nullopt;
}

}  // namespace tarn::tarnportinfo
