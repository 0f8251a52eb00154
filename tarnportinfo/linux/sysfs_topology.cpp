/*
 * Implements the UsbTopology provider over a sysfs tree below root_, where every hub and device is
 * addressed by its kernel name in bus/usb/devices and a handle carries only that name. Host
 * controller n is root hub "usb<n+1>", a port's child is named by extending the hub's name, and
 * attributes such as bDeviceClass, idVendor and maxchild are read as trimmed text and parsed.
 * Names taken from callers must fit UsbNamePattern before they become paths. A hidraw node leads
 * through class/hidraw to its HID folder, whose canonical path is the instance ID that
 * OpenDeviceInstance reopens and walks up to the USB device.
 */
#include "tarnportinfo/linux/sysfs_topology.h"

#include <re2/re2.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <sstream>

namespace tarn::tarnportinfo::linux_sysfs {
namespace fs = std::filesystem;

namespace {

constexpr ErrorKind kNoSuchDevice{"no such device"};
constexpr ErrorKind kNotAHub{"not a hub"};
constexpr ErrorKind kBadAttribute{"bad sysfs attribute"};

// A host controller's root hub or an external hub, by its sysfs name.
struct SysfsHub : Handle {
  // The kernel name the handle stands for, e.g. "usb1" or "1-3.2"; every later lookup rebuilds its
  // path from this alone.
  std::string name;
};

// The only names the provider ever builds paths from: root hubs "usbB" and devices "B-p[.p...]". Anything
// else (e.g. "..", "/") is refused, so a name can never lead outside the USB device folder.
const RE2& UsbNamePattern() {
  // Used only with FullMatch, so the whole name must fit: "1-3.2.4" passes (bus 1, root port 3,
  // then .2 and .4), "1-3/.." and "usb1/../../.." do not; at most seven dotted levels may follow
  // the root port.
  static const RE2 re(R"(usb[0-9]{1,4}|[0-9]{1,4}-[0-9]{1,3}(\.[0-9]{1,3}){0,7})");
  return re;
}

// Strips leading and trailing spaces, tabs and line ends, since sysfs values end in a newline; a
// file holding only white space gives an empty string, not an error, while an unopenable file
// fails as kNoSuchDevice.
Result<std::string> ReadAttribute(const fs::path& file) {
  std::ifstream in(file);
  if (!in) return Fail(Error(kNoSuchDevice, fmt::format("cannot read {}", file.string())));
  std::stringstream ss;
  ss << in.rdbuf();
  std::string s = ss.str();
  const auto first = s.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return std::string();
  const auto last = s.find_last_not_of(" \t\r\n");
  return s.substr(first, last - first + 1);
}

// The whole trimmed text must be consumed: "09" in base 16 gives 9, while "zz", "12x", an empty
// file or a value outside T's range fail as kBadAttribute.
template <typename T>
Result<T> ReadNumber(const fs::path& file, int base) {
  const std::string text = TRY(ReadAttribute(file));
  T value{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) {
    return Fail(Error(kBadAttribute, fmt::format("bad value '{}' in {}", text, file.string())));
  }
  return value;
}

// Interface folders such as "1-1:1.0" and HID folders lack these two files, which is how Parent
// passes over them; a failed check reads as false.
bool IsUsbDevice(const fs::path& dir) {
  std::error_code ec;
  return fs::is_regular_file(dir / "idVendor", ec) && fs::is_regular_file(dir / "bDeviceClass", ec);
}

// Compares path components, not characters, so "/sys/devices2" is not within "/sys/devices", while
// a path equal to base is. ".." is not resolved here, so callers pass canonical paths.
bool IsWithin(const fs::path& path, const fs::path& base) {
  auto [b, p] = std::mismatch(base.begin(), base.end(), path.begin(), path.end());
  return b == base.end();
}

// A device folder below <root>/devices.
class SysfsInstance : public DeviceInstance {
 public:
  SysfsInstance(fs::path devicesRoot, fs::path dir)
      : devicesRoot_(std::move(devicesRoot)), dir_(std::move(dir)) {}

  // The nearest USB device above this one (a HID device's USB interface is passed over).
  Result<std::unique_ptr<DeviceInstance>> Parent() override {
    // Climbs one folder at a time and stops on reaching devicesRoot or leaving it, so the search
    // never goes above the device tree. From ".../1-3.2.4/1-3.2.4:1.0/0003:1A2B:0007.0001" the
    // interface folder is skipped and "1-3.2.4" is returned.
    for (fs::path p = dir_.parent_path(); IsWithin(p, devicesRoot_) && p != devicesRoot_;
         p = p.parent_path()) {
      if (IsUsbDevice(p)) return std::make_unique<SysfsInstance>(devicesRoot_, p);
    }
    return Fail(Error(kNoSuchDevice, fmt::format("no USB device above {}", dir_.string())));
  }

  // The folder name is the same text ChildName builds during the walk, so it can serve as a key
  // into the tree map.
  Result<std::string> DriverKey() override { return dir_.filename().string(); }

 private:
  fs::path devicesRoot_;
  fs::path dir_;
};

}  // namespace

SysfsTopology::SysfsTopology(fs::path sysRoot) : root_(std::move(sysRoot)) {}

fs::path SysfsTopology::UsbDevicePath(const std::string& name) const {
  return root_ / "bus" / "usb" / "devices" / name;
}

// Maps each "usbB" entry to controller index B-1, so usb1, usb2 and usb13 give 0, 1 and 12; "usb0"
// is dropped since it has no index. A missing directory gives an empty list, and entries like
// "1-1" or "1-1:1.0" do not match.
std::vector<unsigned> SysfsTopology::HostControllers() {
  std::vector<unsigned> out;
  std::error_code ec;
  fs::directory_iterator it(root_ / "bus" / "usb" / "devices", ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    unsigned bus = 0;
    if (RE2::FullMatch(it->path().filename().string(), R"(usb([0-9]{1,4}))", &bus) && bus > 0) {
      out.push_back(bus - 1);
    }
  }
  // The directory's order is the file system's; bus numbers give one that stays the same.
  std::sort(out.begin(), out.end());
  return out;
}

// The inverse of HostControllers; succeeds only if the folder "usb<n+1>" exists. The handle is a
// SysfsHub so later calls can cast it back.
Result<std::unique_ptr<Handle>> SysfsTopology::OpenHostController(unsigned n) {
  auto hub = std::make_unique<SysfsHub>();
  hub->name = fmt::format("usb{}", n + 1);
  std::error_code ec;
  if (!fs::is_directory(UsbDevicePath(hub->name), ec)) {
    return Fail(Error(kNoSuchDevice, fmt::format("no host controller {}", n)));
  }
  return std::unique_ptr<Handle>(std::move(hub));
}

Result<std::string> SysfsTopology::RootHubName(Handle& controller) {
  return static_cast<SysfsHub&>(controller).name;
}

// A device that exists but is not of hub class 09, such as a keyboard, fails with kNotAHub; a
// missing or malformed bDeviceClass passes its read error through.
Result<std::unique_ptr<Handle>> SysfsTopology::OpenHub(const std::string& name) {
  if (!RE2::FullMatch(name, UsbNamePattern())) {
    return Fail(Error(kNoSuchDevice, fmt::format("bad USB device name '{}'", name)));
  }
  const fs::path dir = UsbDevicePath(name);
  const auto cls = TRY(ReadNumber<unsigned>(dir / "bDeviceClass", 16));
  if (cls != 0x09) return Fail(kNotAHub);
  auto hub = std::make_unique<SysfsHub>();
  hub->name = name;
  return std::unique_ptr<Handle>(std::move(hub));
}

Result<uint32_t> SysfsTopology::PortCount(Handle& hub) {
  return ReadNumber<uint32_t>(UsbDevicePath(static_cast<SysfsHub&>(hub).name) / "maxchild", 10);
}

// A root hub "usbB" gives "B-p" (usb13, port 2 gives "13-2"); any other hub appends ".p" ("1-3",
// port 2 gives "1-3.2").
Result<std::string> SysfsTopology::ChildName(Handle& hub, uint32_t port) const {
  const std::string& name = static_cast<SysfsHub&>(hub).name;
  if (name.rfind("usb", 0) == 0) return fmt::format("{}-{}", name.substr(3), port);
  return fmt::format("{}.{}", name, port);
}

// A missing child folder means an empty port and yields the default PortState; a present one must
// have parsable idVendor, idProduct and bDeviceClass, or the whole query fails.
Result<PortState> SysfsTopology::GetPortState(Handle& hub, uint32_t port) {
  const std::string child = TRY(ChildName(hub, port));
  const fs::path dir = UsbDevicePath(child);
  PortState state;
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return state;  // nothing connected
  state.vid = TRY(ReadNumber<uint16_t>(dir / "idVendor", 16));
  state.pid = TRY(ReadNumber<uint16_t>(dir / "idProduct", 16));
  state.isHub = TRY(ReadNumber<unsigned>(dir / "bDeviceClass", 16)) == 0x09;
  state.status = ConnectionStatus::DeviceConnected;
  return state;
}

// The name both opens the downstream hub and, through DriverKeyName, serves as the driver key,
// matching SysfsInstance::DriverKey.
Result<std::string> SysfsTopology::ExtHubName(Handle& hub, uint32_t port) {
  std::string child = TRY(ChildName(hub, port));
  std::error_code ec;
  if (!fs::is_directory(UsbDevicePath(child), ec)) return Fail(kNoSuchDevice);
  return child;
}

Result<std::string> SysfsTopology::DriverKeyName(Handle& hub, uint32_t port) { return ExtHubName(hub, port); }

// nullopt for a name outside UsbNamePattern or a device with no "serial" file.
std::optional<std::string> SysfsTopology::HubSerial(const std::string& hubName) {
  if (!RE2::FullMatch(hubName, UsbNamePattern())) return std::nullopt;
  auto serial = ReadAttribute(UsbDevicePath(hubName) / "serial");
  if (!serial) return std::nullopt;
  return *serial;
}

std::string SysfsTopology::HubDevicePath(const std::string& hubName) {
  return UsbDevicePath(hubName).string();
}

// Only "/dev/hidrawN" with at most six digits passes, so paths with ".." or trailing text fail as
// kErrParsingHidPath before any file is touched; a well-formed but absent node fails as
// kNoSuchDevice instead.
Result<HidPathInfo> SysfsTopology::ParseHidPath(std::string_view hidPath) {
  std::string node;
  if (!RE2::FullMatch(hidPath, R"(/dev/(hidraw[0-9]{1,6}))", &node)) return Fail(kErrParsingHidPath);

  std::error_code ec;
  const fs::path hidDevice = fs::canonical(root_ / "class" / "hidraw" / node / "device", ec);
  if (ec) return Fail(Error(kNoSuchDevice, fmt::format("{}: {}", node, ec.message())));

  // The HID device is named "<bus>:<vendor>:<product>.<instance>" in hexadecimal.
  std::string vid, pid;
  // For "0003:1A2B:0007.0001" vid is 1A2B and pid is 0007, each exactly four hex digits.
  if (!RE2::FullMatch(hidDevice.filename().string(),
                      R"([0-9A-Fa-f]{4}:([0-9A-Fa-f]{4}):([0-9A-Fa-f]{4})\.[0-9A-Fa-f]+)", &vid, &pid)) {
    return Fail(kErrParsingHidPath);
  }
  HidPathInfo info;
  info.instanceId = hidDevice.string();
  std::from_chars(vid.data(), vid.data() + vid.size(), info.vid, 16);
  std::from_chars(pid.data(), pid.data() + pid.size(), info.pid, 16);
  return info;
}

Result<std::unique_ptr<DeviceInstance>> SysfsTopology::OpenDeviceInstance(const std::string& instanceId) {
  std::error_code ec;
  // Both sides are canonicalised, so neither symlinks nor ".." can make an outside folder look
  // inside: "<root>/devices/../.." resolves above devicesRoot and is refused, as is "/etc".
  const fs::path devicesRoot = fs::canonical(root_ / "devices", ec);
  if (ec) return Fail(Error(kNoSuchDevice, fmt::format("sysfs devices: {}", ec.message())));
  const fs::path dir = fs::canonical(instanceId, ec);
  if (ec || !IsWithin(dir, devicesRoot) || !fs::is_directory(dir, ec)) {
    return Fail(Error(kNoSuchDevice, fmt::format("no device instance '{}'", instanceId)));
  }
  return std::unique_ptr<DeviceInstance>(std::make_unique<SysfsInstance>(devicesRoot, dir));
}

}  // namespace tarn::tarnportinfo::linux_sysfs
