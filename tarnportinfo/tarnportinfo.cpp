/*
 * Turns a sensor's HID path into its chain of hub ports. GetInfoFromHidPath has the provider parse
 * the path, reads the driver key of the HID instance's parent, then builds a tree map filtered by
 * the path's IDs and copies the matching entry's links, splitting TarnHub serial texts on the way.
 * Chain::TarnHub maps the two indices below the first TarnHub to its printed port. A process-wide
 * slot, set explicitly or filled lazily with the platform provider through atomic shared_ptr
 * operations, backs the path-only overload.
 */
#include "tarnportinfo/tarnportinfo.h"

#include <re2/re2.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <limits>
#include <nlohmann/json.hpp>

#include "tarnportinfo/setupdi.h"
#include "tarnportinfo/usbtreemap.h"

namespace tarn::tarnportinfo {
namespace {

const RE2& HubSerialPattern() {
  // The type must be "th" plus at least one letter, digit or dot, then a dash and digits, so
  // "th1.4", "th1.4-" and "th-12" do not match.
  static const RE2 re(R"((?i)(th[a-z0-9.]+)-([0-9]{1,10}))");
  return re;
}

const RE2& WindowsHidPathPattern() {
  // Group 1 runs from "hid#" to the last "#{...}" class suffix; "#" must directly follow the four
  // pid digits, so an "&mi_00" suffix does not match.
  static const RE2 re(R"((?i)[\\?]+(hid#vid_([0-9a-f]{4})&pid_([0-9a-f]{4})#.+)#\{[0-9a-f\-]+\})");
  return re;
}

std::string ToLower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); });
  return s;
}

std::shared_ptr<UsbTopology>& TopologySlot() {
  static std::shared_ptr<UsbTopology> slot;
  return slot;
}

}  // namespace

void to_json(nlohmann::json& j, const TarnHub& h) {
  j = nlohmann::json{{"serial", h.Serial}, {"type", h.Type}, {"port", h.Port}};
}

// PartialMatch takes the leftmost match anywhere in the text: "ABC-th1.4-17-X" gives "th1.4-17",
// and "hub th9-5 th1.4-6" gives "th9-5". Leading zeros are read as decimal, so "0701000" gives
// 701000.
Result<HubSerialInfo> usbHubInfoFromSerial(std::string_view serial) {
  re2::StringPiece whole, type, number;
  if (!RE2::PartialMatch(serial, HubSerialPattern(), &type, &number)) {
    return Fail(kErrNotFound);
  }
  // The whole match starts at the type group and ends with the number group.
  whole = re2::StringPiece(type.data(), static_cast<size_t>(number.data() + number.size() - type.data()));

  // At most 10 digits: fits 64 bits; beyond 32 bits the number saturates.
  uint64_t n = 0;
  std::from_chars(number.data(), number.data() + number.size(), n);
  HubSerialInfo info;
  info.matched = std::string(whole);
  info.hubType = std::string(type);
  info.serialNumber = static_cast<uint32_t>(std::min<uint64_t>(n, std::numeric_limits<uint32_t>::max()));
  return info;
}

// TRY returns before any assignment, so on failure the link keeps its original serial text.
Status Link::updateSerial() {
  auto info = TRY(usbHubInfoFromSerial(Serial));
  Serial = std::move(info.matched);
  HubType = std::move(info.hubType);
  HubSerNb = info.serialNumber;
  return Ok();
}

std::string Chain::String() const {
  std::string out;
  for (size_t i = 0; i < links.size(); ++i) {
    if (i > 0) out += '-';
    out += std::to_string(links[i].Idx);
  }
  return out;
}

// The first link with a type and a nonzero number is the hub, and every later Idx is collected:
// for 1-3-2-4 with the hub at Idx 3 that gives {2, 4}. A second TarnHub further down counts only
// as another index, so the chain fails as kErrUsbChain.
Result<TarnHub> Chain::TarnHub() const {
  std::optional<tarnportinfo::TarnHub> hub;
  for (const Link& link : links) {
    if (hub) {
      hub->chain.push_back(link.Idx);
    } else if (!link.HubType.empty() && link.HubSerNb != 0) {
      hub.emplace();
      hub->Serial = link.HubSerNb;
      hub->t = link.HubType;
    }
  }
  if (!hub) return Fail(kErrNotFound);
  // A TarnHub has exactly two hub-chip levels above the sensor.
  if (hub->chain.size() != 2) return Fail(kErrUsbChain);

  hub->t = ToLower(hub->t);
  auto name = HubTypeName(hub->t);
  if (!name) return Fail(kErrNotFound);
  // An unknown type or a position the wiring does not cover gives kErrNotFound, e.g. th1.4-17 with
  // {1, 1}.
  auto port = PrintedPort(hub->t, hub->Serial, chainPos{hub->chain[0], hub->chain[1]});
  if (!port) return Fail(kErrNotFound);
  hub->Port = *port;
  hub->Type = *name;
  return *std::move(hub);
}

// PartialMatch lets text precede the "\\?\" run; turning "#" into "\" gives IDs like
// "hid\vid_1a2b&pid_0007\7&2b5d3e4f&0&0000".
Result<HidPathInfo> ParseWindowsHidPath(std::string_view hidPath) {
  std::string instance, vid, pid;
  if (!RE2::PartialMatch(hidPath, WindowsHidPathPattern(), &instance, &vid, &pid)) {
    return Fail(kErrParsingHidPath);
  }
  std::replace(instance.begin(), instance.end(), '#', '\\');
  HidPathInfo info;
  info.instanceId = std::move(instance);
  // The pattern allows exactly four hex digits, so these always parse.
  std::from_chars(vid.data(), vid.data() + vid.size(), info.vid, 16);
  std::from_chars(pid.data(), pid.data() + pid.size(), info.pid, 16);
  return info;
}

Result<Info> GetInfoFromHidPath(UsbTopology& topology, std::string_view hidPath) {
  const HidPathInfo hid = TRY(topology.ParseHidPath(hidPath));

  std::string driverKey;
  {
    auto device = TRY(setupdi::Device::New(topology, hid.instanceId));
    auto parent = TRY(device.Parent());
    driverKey = TRY(parent.DriverKey());
  }  // both instances closed here, before the walk

  // The walk is filtered by the IDs from the HID path, and the driver key must be a key of the
  // result; a device that has left the tree fails as kErrNotFound.
  const usbtreemap::TreeMap map = usbtreemap::BuildTreemap(topology, hid.vid, hid.pid);
  auto it = map.find(driverKey);
  if (it == map.end()) return Fail(kErrNotFound);

  Info info;
  for (const usbtreemap::Link& src : it->second.chain.links) {
    Link link;
    link.Idx = src.Idx;
    link.Vid = src.Vid;
    link.Pid = src.Pid;
    link.Serial = src.Serial;
    // A link that names no TarnHub keeps its serial text and an empty type.
    (void)link.updateSerial();
    info.chain.links.push_back(std::move(link));
  }
  return info;
}

void SetTopology(std::shared_ptr<UsbTopology> topology) {
  std::atomic_store(&TopologySlot(), std::move(topology));
}

std::shared_ptr<UsbTopology> CurrentTopology() {
  auto current = std::atomic_load(&TopologySlot());
  if (current) return current;
  // First use without a choice: install the platform's provider (once, even when several threads race).
  auto platform = NewPlatformTopology();
  std::shared_ptr<UsbTopology> expected;
  if (std::atomic_compare_exchange_strong(&TopologySlot(), &expected, platform)) return platform;
  // On a lost race compare_exchange writes the winner into expected, so every caller gets the same
  // installed provider and this thread's copy is dropped.
  return expected;
}

// The local shared_ptr keeps the provider alive for the whole call even if SetTopology replaces it
// meanwhile.
Result<Info> GetInfoFromHidPath(std::string_view hidPath) {
  auto topology = CurrentTopology();
  return GetInfoFromHidPath(*topology, hidPath);
}

}  // namespace tarn::tarnportinfo
