/*
 * Builds a map from each connected device's driver key to its IDs and the chain of hub ports above
 * it. BuildTreemap opens each listed host controller and its root hub, starts a chain with the
 * controller's link, and hands the hub to Walk::iterateHubPorts. That method copies the chain for
 * each port, goes into external hubs through examHub, and records matching devices in the shared
 * map. Every failure is logged and only that branch is skipped. Handles are unique_ptrs released
 * when their scope ends, so one hub handle per open level stays open during recursion.
 */
#include "tarnportinfo/usbtreemap.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <atomic>
#include <nlohmann/json.hpp>

namespace tarn::tarnportinfo::usbtreemap {
namespace {

// The function-local static avoids static init order. It is only read and written through
// std::atomic_load/atomic_store, so SetLogger and concurrent walks do not race on it.
std::shared_ptr<Logger>& LoggerSlot() {
  static std::shared_ptr<Logger> slot;
  return slot;
}

// Returns a shared copy, so a walk keeps the logger it started with even if SetLogger swaps or
// clears the slot meanwhile.
std::shared_ptr<Logger> CurrentLogger() { return std::atomic_load(&LoggerSlot()); }

// Formats and writes a line only when a logger is installed.
class Log {
 public:
  // The logger is captured once per walk, and the shared_ptr keeps it alive for the whole walk.
  Log() : logger_(CurrentLogger()) {}
  bool Enabled() const { return logger_ != nullptr; }

  template <typename... Args>
  void Errorf(fmt::format_string<Args...> f, Args&&... args) const {
    // When no logger is installed, the arguments are never formatted.
    if (logger_) logger_->Errorf(fmt::format(f, std::forward<Args>(args)...));
  }
  template <typename... Args>
  void Infof(fmt::format_string<Args...> f, Args&&... args) const {
    if (logger_) logger_->Infof(fmt::format(f, std::forward<Args>(args)...));
  }

 private:
  std::shared_ptr<Logger> logger_;
};

// Holds the walk state shared across the recursion: the provider, the optional ID filter, the
// output map and the log. All are references, so a Walk must not outlive BuildTreemap's locals.
struct Walk {
  UsbTopology& topo;
  std::optional<uint16_t> vid;
  std::optional<uint16_t> pid;
  TreeMap& map;
  const Log& log;

  Status examHub(const std::string& name, const Chain& chain);
  void iterateHubPorts(Handle& hub, uint32_t portCount, const Chain& chain);
};

void Walk::iterateHubPorts(Handle& hub, uint32_t portCount, const Chain& chain) {
  // Lines about a port are indented by two blanks per link above the port.
  const size_t indent = 2 * chain.links.size();
  for (uint32_t p = 1; p <= portCount; ++p) {
    // Each port gets its own copy, so sibling ports never see each other's links. A hub below this
    // port inherits the chain ending in this port's link.
    Chain portChain = chain;
    portChain.links.emplace_back().Idx = p;
    Link& link = portChain.links.back();

    auto state = topo.GetPortState(hub, p);
    if (!state) {
      // "{:{}}" pads the empty string to indent width. For example, a root port (one link above)
      // gets two blanks and a port below one external hub gets four.
      log.Errorf("{:{}}[Port {}] error getting node infos: {}\n", "", indent, p, state.error());
      continue;
    }

    if (state->isHub) {
      log.Infof("{:{}}[Port {}] {}\n", "", indent, p, "USB Hub");
      auto name = topo.ExtHubName(hub, p);
      if (!name) {
        log.Errorf("{:{}}[Port {}] error getting name: {}\n", "", indent, p, name.error());
        continue;
      }
      // A name that doesn't match the hub pattern leaves Serial empty; Path and the IDs are set
      // regardless.
      if (auto serial = topo.HubSerial(*name)) link.Serial = std::move(*serial);
      link.Path = *name;
      link.Vid = state->vid;
      link.Pid = state->pid;
      // The vendor/product filter never applies to hubs: every hub is descended into.
      if (auto st = examHub(*name, portChain); !st) {
        log.Errorf("{:{}}[Port {}] error examining hub: {}\n", "", indent, p, st.error());
      }
      continue;
    }

    if (state->status == ConnectionStatus::NoDeviceConnected) {
      log.Infof("{:{}}[Port {}] {}\n", "", indent, p, "NoDeviceConnected");
      continue;
    }
    // Failed-enumeration, overcurrent and other non-connected states are dropped without any log
    // line.
    if (state->status != ConnectionStatus::DeviceConnected) continue;  // failed enumeration etc.

    // Each filter applies only when set. For example, vid=0x1A2B with no pid keeps every product
    // of that vendor.
    if ((vid && *vid != state->vid) || (pid && *pid != state->pid)) continue;

    auto key = topo.DriverKeyName(hub, p);
    if (!key) {
      log.Errorf("{:{}}[Port {}]: failed to get driver key: {}\n", "", indent, p, key.error());
      continue;
    }
    // operator[] creates the entry or overwrites an existing one, so the port walked last wins.
    Entry& entry = map[*key];  // a key seen twice keeps the later entry
    entry.Vid = state->vid;
    entry.Pid = state->pid;
    entry.chain = portChain;
    // Skips building the JSON dump entirely when nothing would receive it.
    if (log.Enabled()) {
      log.Infof("{:{}}[Port {}]: {}\n", "", indent, p, nlohmann::json(entry).dump(2));
    }
  }
}

Status Walk::examHub(const std::string& name, const Chain& chain) {
  // TRY returns the error early. The hub handle is released when examHub returns, after all its
  // ports, including nested hubs, are done.
  auto hub = TRY(topo.OpenHub(name));
  const uint32_t ports = TRY(topo.PortCount(*hub));
  iterateHubPorts(*hub, ports, chain);
  return Ok();
}

// Compiled once, with thread-safe static init. Groups 1 and 2 are four hex digits each, group 3
// runs up to the next '#', and the braced class allows no capital letters.
const RE2& HubNamePattern() {
  static const RE2 re(
      R"(USB#VID_([0-9a-fA-F]{4})&PID_([0-9a-fA-F]{4})#([^#]+)#\{[a-h0-9]{8}-[a-h0-9]{4}-[a-h0-9]{4}-)"
      R"([a-h0-9]{4}-[a-h0-9]{12}\})");
  return re;
}

}  // namespace

// An empty chain yields an empty string; one link yields its Idx alone.
std::string Chain::String() const {
  std::string out;
  for (size_t i = 0; i < links.size(); ++i) {
    if (i > 0) out += '-';
    out += std::to_string(links[i].Idx);
  }
  return out;
}

void to_json(nlohmann::json& j, const Link& l) {
  j = nlohmann::json{{"Idx", l.Idx}, {"Vid", l.Vid}, {"Pid", l.Pid}, {"Serial", l.Serial}, {"Path", l.Path}};
}

void to_json(nlohmann::json& j, const Entry& e) {
  j = nlohmann::json{{"Vid", e.Vid}, {"Pid", e.Pid}, {"Chain", e.chain.links}};
}

void SetLogger(std::shared_ptr<Logger> logger) { std::atomic_store(&LoggerSlot(), std::move(logger)); }

std::optional<std::string> SerialFromHubName(std::string_view hubName) {
  std::string serial;
  // PartialMatch accepts a match anywhere in the name; the two nullptr arguments skip the ID
  // groups so only group 3 is captured.
  if (!RE2::PartialMatch(hubName, HubNamePattern(), nullptr, nullptr, &serial)) return std::nullopt;
  return serial;
}

TreeMap BuildTreemap(UsbTopology& topology, std::optional<uint16_t> vid, std::optional<uint16_t> pid) {
  TreeMap map;
  const Log log;
  Walk walk{topology, vid, pid, map, log};

  // Logs and the first link use n + 1, so controller 0 shows as "RootHub 1" and chain prefix 1.
  for (unsigned n : topology.HostControllers()) {
    auto controller = topology.OpenHostController(n);
    // An open failure is read as an absent controller and not logged, since the default probes 0
    // to 9 blindly.
    if (!controller) continue;  // no such controller

    auto rootName = topology.RootHubName(**controller);
    if (!rootName) {
      log.Errorf("[RootHub {}]: failed to get root hub name: '{}'\n", n + 1, rootName.error());
      continue;
    }
    log.Infof("[RootHub {}]: {}\n", n + 1, *rootName);
    auto rootHub = topology.OpenHub(*rootName);
    if (!rootHub) {
      log.Errorf("[RootHub {}] failed to open device '{}': {}\n", n + 1, topology.HubDevicePath(*rootName),
                 rootHub.error());
      continue;
    }
    auto ports = topology.PortCount(**rootHub);
    if (!ports) {
      log.Errorf("[RootHub {}] failed to get note infos: {}\n", n + 1, ports.error());
      continue;
    }
    // The first link carries only Idx and the root hub name; its Vid, Pid and Serial stay empty.
    Chain chain;
    Link& first = chain.links.emplace_back();
    first.Idx = n + 1;
    first.Path = *rootName;
    walk.iterateHubPorts(**rootHub, *ports, chain);
  }
  return map;
}

}  // namespace tarn::tarnportinfo::usbtreemap
