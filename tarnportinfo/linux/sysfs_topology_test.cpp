#include "tarnportinfo/linux/sysfs_topology.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "tarnportinfo/tarnportinfo.h"
#include "tarnportinfo/usbtreemap.h"

namespace tarn::tarnportinfo::linux_sysfs {
namespace {
namespace fs = std::filesystem;

// A sysfs tree laid out as the kernel does: device folders nested below the PCI controller, links to
// them in bus/usb/devices, and hidraw class links to the hidraw nodes below the HID devices.
//
// usb1 (controller 0, 4 ports)
//   1-1      sensor 1a2b:0007, hidraw1
//   1-2      keyboard 046d:c52b
//   1-3      TarnHub upstream chip, serial "th1.16-812"
//     1-3.2  downstream chip (no serial)
//       1-3.2.4  sensor 1a2b:0007, hidraw0
// usb2 (controller 1, 2 ports, empty)
// usb13 (controller 12, 2 ports; a bus number the kernel gives out with many controllers or docks)
//   13-2     sensor 1a2b:0007, hidraw2
class SysfsFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tarn-sysfs-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    const fs::path pci = root_ / "devices" / "pci0000:00" / "0000:00:14.0";

    const fs::path usb1 = UsbDevice(pci / "usb1", "1d6b", "0002", "09", 4, "0000:00:14.0");
    UsbDevice(pci / "usb2", "1d6b", "0003", "09", 2, "0000:00:14.0");
    const fs::path dock = root_ / "devices" / "pci0000:00" / "0000:00:0d.0";
    const fs::path usb13 = UsbDevice(dock / "usb13", "1d6b", "0002", "09", 2, "0000:00:0d.0");
    const fs::path far = UsbDevice(usb13 / "13-2", "1a2b", "0007", "00", 0, "");
    HidInterface(far, "13-2:1.0", "0003:1A2B:0007.0003", "hidraw2");
    const fs::path direct = UsbDevice(usb1 / "1-1", "1a2b", "0007", "00", 0, "");
    UsbDevice(usb1 / "1-2", "046d", "c52b", "00", 0, "");
    const fs::path upstream = UsbDevice(usb1 / "1-3", "0424", "2514", "09", 4, "th1.16-812");
    const fs::path chip = UsbDevice(upstream / "1-3.2", "0424", "2514", "09", 4, "");
    const fs::path sensor = UsbDevice(chip / "1-3.2.4", "1a2b", "0007", "00", 0, "");
    HidInterface(sensor, "1-3.2.4:1.0", "0003:1A2B:0007.0001", "hidraw0");
    HidInterface(direct, "1-1:1.0", "0003:1A2B:0007.0002", "hidraw1");
  }
  void TearDown() override { fs::remove_all(root_); }

  static void Write(const fs::path& file, const std::string& text) { std::ofstream(file) << text << "\n"; }

  fs::path UsbDevice(const fs::path& dir, const std::string& vid, const std::string& pid,
                     const std::string& cls, int maxchild, const std::string& serial) {
    fs::create_directories(dir);
    Write(dir / "idVendor", vid);
    Write(dir / "idProduct", pid);
    Write(dir / "bDeviceClass", cls);
    if (cls == "09") Write(dir / "maxchild", std::to_string(maxchild));
    if (!serial.empty()) Write(dir / "serial", serial);
    Link(root_ / "bus" / "usb" / "devices" / dir.filename(), dir);
    return dir;
  }

  void HidInterface(const fs::path& usbDevice, const std::string& ifName, const std::string& hidName,
                    const std::string& node) {
    const fs::path iface = usbDevice / ifName;
    fs::create_directories(iface);
    Write(iface / "bInterfaceClass", "03");
    Link(root_ / "bus" / "usb" / "devices" / ifName, iface);
    const fs::path hidraw = iface / hidName / "hidraw" / node;
    fs::create_directories(hidraw);
    fs::create_directory_symlink("../../../" + hidName, hidraw / "device");
    Link(root_ / "class" / "hidraw" / node, hidraw);
  }

  // A relative symlink, as sysfs has them.
  static void Link(const fs::path& at, const fs::path& target) {
    fs::create_directories(at.parent_path());
    fs::create_directory_symlink(fs::relative(target, at.parent_path()), at);
  }

  fs::path root_;
};

TEST_F(SysfsFixture, TreeMap) {
  SysfsTopology topo(root_);
  usbtreemap::TreeMap map = usbtreemap::BuildTreemap(topo);

  std::map<std::string, std::string> chains;
  for (const auto& [key, entry] : map) chains[key] = entry.chain.String();
  EXPECT_EQ(chains, (std::map<std::string, std::string>{
                        {"1-1", "1-1"}, {"1-2", "1-2"}, {"1-3.2.4", "1-3-2-4"}, {"13-2", "13-2"}}));

  const auto& links = map.at("1-3.2.4").chain.links;
  EXPECT_EQ(links[0], (usbtreemap::Link{1, 0, 0, "", "usb1"}));
  EXPECT_EQ(links[1], (usbtreemap::Link{3, 0x0424, 0x2514, "th1.16-812", "1-3"}));
  EXPECT_EQ(links[2], (usbtreemap::Link{2, 0x0424, 0x2514, "", "1-3.2"}));
  EXPECT_EQ(map.at("1-2").Vid, 0x046D);
  EXPECT_EQ(map.at("1-2").Pid, 0xC52B);

  // Filtered by the sensor's IDs, the keyboard drops out.
  EXPECT_EQ(usbtreemap::BuildTreemap(topo, 0x1A2B, 0x0007).count("1-2"), 0u);
}

TEST_F(SysfsFixture, HidrawPathsResolve) {
  SysfsTopology topo(root_);

  auto onHub = GetInfoFromHidPath(topo, "/dev/hidraw0");
  ASSERT_TRUE(onHub) << onHub.error().Message();
  EXPECT_EQ(onHub->chain.String(), "1-3-2-4");
  auto hub = onHub->chain.TarnHub();
  ASSERT_TRUE(hub) << hub.error().Message();
  EXPECT_EQ(fmt::format("TarnHub SN{} - {}", hub->Serial, hub->Port), "TarnHub SN812 - 10");

  auto direct = GetInfoFromHidPath(topo, "/dev/hidraw1");
  ASSERT_TRUE(direct) << direct.error().Message();
  EXPECT_EQ(direct->chain.String(), "1-1");
  EXPECT_TRUE(Is(direct->chain.TarnHub().error(), kErrNotFound));

  // A sensor on bus 13 gets its port chain, not its hidraw path.
  auto far = GetInfoFromHidPath(topo, "/dev/hidraw2");
  ASSERT_TRUE(far) << far.error().Message();
  EXPECT_EQ(far->chain.String(), "13-2");
}

TEST_F(SysfsFixture, BadHidPaths) {
  SysfsTopology topo(root_);
  for (const std::string path :
       {"", "hidraw0", "/dev/hidraw", "/dev/hidraw0/../../etc/passwd", "/dev/../hidraw0", "/dev/hidraw0 ",
        "/dev/usb/hiddev0",
        R"(\\?\hid#vid_1a2b&pid_0007#7&1&0&0000#{4d1e55b2-f16f-11cf-88cb-001111000030})"}) {
    auto info = GetInfoFromHidPath(topo, path);
    ASSERT_FALSE(info) << path;
    EXPECT_TRUE(Is(info.error(), kErrParsingHidPath)) << path;
  }
  // Well formed but absent: an error of the provider, not a parse error.
  auto gone = GetInfoFromHidPath(topo, "/dev/hidraw7");
  ASSERT_FALSE(gone);
  EXPECT_FALSE(Is(gone.error(), kErrParsingHidPath));
}

TEST_F(SysfsFixture, NamesNeverLeaveTheSysfsTree) {
  SysfsTopology topo(root_);
  for (const std::string name : {"../../../etc", "usb1/../../..", "/etc", "1-3/..", ""}) {
    EXPECT_FALSE(topo.OpenHub(name)) << name;
    EXPECT_EQ(topo.HubSerial(name), std::nullopt) << name;
  }
  EXPECT_FALSE(topo.OpenDeviceInstance("/etc"));
  EXPECT_FALSE(topo.OpenDeviceInstance((root_ / "devices" / ".." / "..").string()));
  // A device that is no hub is not opened as one.
  EXPECT_FALSE(topo.OpenHub("1-2"));
  EXPECT_TRUE(topo.OpenHub("1-3"));
}

TEST_F(SysfsFixture, ControllersAndPorts) {
  SysfsTopology topo(root_);
  // Every root hub, by bus number (usb13 after usb2), and none of the other devices.
  EXPECT_EQ(topo.HostControllers(), (std::vector<unsigned>{0, 1, 12}));
  EXPECT_TRUE(SysfsTopology(root_ / "nothing").HostControllers().empty());
  EXPECT_FALSE(topo.OpenHostController(2));  // usb3 does not exist
  auto c1 = topo.OpenHostController(1);
  ASSERT_TRUE(c1);
  EXPECT_EQ(*topo.RootHubName(**c1), "usb2");
  auto root = topo.OpenHub("usb2");
  ASSERT_TRUE(root);
  EXPECT_EQ(*topo.PortCount(**root), 2u);
  auto state = topo.GetPortState(**root, 1);
  ASSERT_TRUE(state);
  EXPECT_EQ(state->status, ConnectionStatus::NoDeviceConnected);

  // A device whose attributes cannot be read fails the port query.
  std::ofstream(root_ / "devices" / "pci0000:00" / "0000:00:14.0" / "usb1" / "1-2" / "idVendor") << "zz\n";
  auto usb1 = topo.OpenHub("usb1");
  ASSERT_TRUE(usb1);
  EXPECT_FALSE(topo.GetPortState(**usb1, 2));
}

}  // namespace
}  // namespace tarn::tarnportinfo::linux_sysfs
