/*
 * Tests the platform-independent part: serial text parsing, Chain::String and Chain::TarnHub
 * against the full wiring table of each hub type, Windows HID path parsing, and GetInfoFromHidPath
 * over a scripted FakeTopology. HubChain builds a hub on root port 3 of controller 0, so the
 * wiring cases vary only the two indices below it. The fake counts open instances and handles,
 * which lets the tests check that both lookups are closed before the walk and after every failure.
 * The last test changes the process-wide provider slot and clears it again.
 */
#include "tarnportinfo/tarnportinfo.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <set>

#include "tarnportinfo/fake_topology.h"

namespace tarn::tarnportinfo {
namespace {

using testing::FakeHub;
using testing::FakeTopology;

// --- Hub serial texts ---

TEST(HubSerial, Recognised) {
  struct Case {
    std::string serial, matched, type;
    uint32_t number;
  };
  // Covers case kept as written, a match inside other text, the leftmost of two matches, leading
  // zeros, saturation at 4294967295 and the ten-digit cap, where "99999999999" matches only its
  // first ten digits.
  for (const Case& c : std::vector<Case>{
           {"th1.16-812", "th1.16-812", "th1.16", 812},
           {"TH1.8-42", "TH1.8-42", "TH1.8", 42},
           {"ABC-th1.4-17-X", "th1.4-17", "th1.4", 17},
           {"Th1.16-0701000", "Th1.16-0701000", "Th1.16", 701000},
           {"th1.4-4294967295", "th1.4-4294967295", "th1.4", 4294967295u},
           {"th1.4-4294967296", "th1.4-4294967296", "th1.4", 4294967295u},   // saturates
           {"th1.4-99999999999", "th1.4-9999999999", "th1.4", 4294967295u},  // at most 10 digits
           {"hub th9-5 th1.4-6", "th9-5", "th9", 5},                         // leftmost match
       }) {
    auto info = usbHubInfoFromSerial(c.serial);
    ASSERT_TRUE(info) << c.serial;
    EXPECT_EQ(info->matched, c.matched) << c.serial;
    EXPECT_EQ(info->hubType, c.type) << c.serial;
    EXPECT_EQ(info->serialNumber, c.number) << c.serial;
  }
}

TEST(HubSerial, NotATarnHubLeavesTheLinkAlone) {
  // Texts that name no TarnHub: empty, a Windows instance suffix, a type with no number or no
  // dash, a wrong prefix and a missing type; each must fail and leave every field of the Link as
  // it was.
  for (const std::string serial : {"", "6&1b2c3d4e&0&2", "th1.4", "th1.4-", "tx1.4-12", "th-12"}) {
    EXPECT_TRUE(Is(usbHubInfoFromSerial(serial).error(), kErrNotFound)) << serial;
    Link link{3, 0, 0, serial, "", 0};
    auto st = link.updateSerial();
    ASSERT_FALSE(st) << serial;
    EXPECT_TRUE(Is(st.error(), kErrNotFound));
    EXPECT_EQ(link, (Link{3, 0, 0, serial, "", 0}));
  }
}

TEST(HubSerial, UpdateSerialShortensToTheMatch) {
  // Text around the match is cut from Serial while HubType keeps its capitals; only Chain::TarnHub
  // lowers them.
  Link link{3, 1, 2, "xxTH1.8-42yy", "", 0};
  ASSERT_TRUE(link.updateSerial());
  EXPECT_EQ(link, (Link{3, 1, 2, "TH1.8-42", "TH1.8", 42}));
}

// --- Wiring and Chain::TarnHub ---

// A chain: host controller 0, root port 3 with the TarnHub, then the two hub-chip ports.
Chain HubChain(const std::string& serial, std::vector<uint32_t> below) {
  // Link 0 is controller index 1 and link 1 the hub on port 3; a serial that names no TarnHub
  // leaves the hub plain, which the error cases rely on.
  Chain chain;
  chain.links.push_back(Link{1, 0, 0, "", "", 0});
  Link hub{3, 0x0424, 0x2514, serial, "", 0};
  (void)hub.updateSerial();
  chain.links.push_back(hub);
  for (uint32_t idx : below) chain.links.push_back(Link{idx, 0, 0, "", "", 0});
  return chain;
}

// rows[r][c] is the printed port for first index firstPos0 + r and second index c + 1.
struct WiringTable {
  std::string serialText;
  uint32_t firstPos0;
  std::vector<std::vector<uint32_t>> rows;  // Pos0 = firstPos0.., Pos1 = 1..4
};

// The printed ports as the hubs are wired.
const std::vector<WiringTable>& Tables() {
  // For example th1.16-812 with {2, 4} is row 1, column 3, port 10, while th1.16-701000 gives 7
  // for the same position, so the serial number takes part in the lookup; th1.4 rows start at
  // first index 2.
  static const std::vector<WiringTable> tables{
      {"th1.4-17", 2, {{2, 4, 1, 3}}},
      {"th1.8-42", 1, {{4, 8, 3, 7}, {2, 6, 1, 5}}},
      {"th1.16-812", 1, {{8, 16, 6, 14}, {4, 12, 2, 10}, {7, 15, 5, 13}, {3, 11, 1, 9}}},
      {"th1.16-701000", 1, {{9, 1, 11, 3}, {13, 5, 15, 7}, {10, 2, 12, 4}, {14, 6, 16, 8}}},
  };
  return tables;
}

// Checks every cell both ways: the chain resolves to the printed port, and PositionOfPort maps the
// port back to the position.
TEST(TarnHub, EveryPrintedPortOfEveryHub) {
  for (const WiringTable& table : Tables()) {
    auto serial = usbHubInfoFromSerial(table.serialText);
    ASSERT_TRUE(serial);
    std::set<uint32_t> seen;
    for (size_t r = 0; r < table.rows.size(); ++r) {
      for (size_t c = 0; c < 4; ++c) {
        const uint32_t pos0 = table.firstPos0 + static_cast<uint32_t>(r);
        const uint32_t pos1 = static_cast<uint32_t>(c) + 1;
        const uint32_t port = table.rows[r][c];
        auto hub = HubChain(table.serialText, {pos0, pos1}).TarnHub();
        ASSERT_TRUE(hub) << table.serialText << " " << pos0 << "/" << pos1 << ": " << hub.error().Message();
        EXPECT_EQ(hub->Port, port) << table.serialText << " " << pos0 << "/" << pos1;
        EXPECT_EQ(hub->Serial, serial->serialNumber);
        EXPECT_EQ(hub->chain, (std::vector<uint32_t>{pos0, pos1}));
        // The reverse lookup the simulator uses gives the position back.
        EXPECT_EQ(PositionOfPort(serial->hubType, serial->serialNumber, port), (chainPos{pos0, pos1}));
        seen.insert(port);
      }
    }
    // Every printed port from 1 to the hub's size appears exactly once.
    EXPECT_EQ(seen.size(), table.rows.size() * 4) << table.serialText;
    // N distinct values with a minimum of 1 and a maximum of N can only be exactly 1 to N.
    EXPECT_EQ(*seen.begin(), 1u);
    EXPECT_EQ(*seen.rbegin(), table.rows.size() * 4);
  }
}

TEST(TarnHub, SixteenPortHubOnRootPortThree) {
  // The JSON comparison also shows that to_json leaves out t and chain.
  auto hub = HubChain("th1.16-812", {2, 4}).TarnHub();
  ASSERT_TRUE(hub);
  EXPECT_EQ(
      *hub,
      (TarnHub{.Serial = 812, .Type = "Norvik TarnHub 1/16", .t = "th1.16", .Port = 10, .chain = {2, 4}}));
  EXPECT_EQ(nlohmann::json(*hub),
            nlohmann::json::parse(R"({"serial":812,"type":"Norvik TarnHub 1/16","port":10})"));
  EXPECT_EQ(HubChain("th1.16-701000", {2, 4}).TarnHub()->Port, 7u);
}

TEST(TarnHub, TypeNames) {
  for (auto [serial, name] : std::vector<std::pair<std::string, std::string>>{
           {"th1.4-1", "Norvik TarnHub 1/4"},
           {"th1.8-1", "Norvik TarnHub 1/8"},
           {"th1.16-1", "Norvik TarnHub 1/16"},
       }) {
    // {2, 1} is a valid position for all three types, since th1.4 rows start at 2.
    EXPECT_EQ(HubChain(serial, {2, 1}).TarnHub()->Type, name);
  }
}

TEST(TarnHub, CapitalSerialIsLoweredForTheLookupOnly) {
  // On th1.8-42, {1, 2} is row 0, column 1 of its table, which is port 8.
  Chain chain = HubChain("TH1.8-42", {1, 2});
  EXPECT_EQ(chain.links[1].HubType, "TH1.8");
  auto hub = chain.TarnHub();
  ASSERT_TRUE(hub);
  EXPECT_EQ(hub->t, "th1.8");
  EXPECT_EQ(hub->Port, 8u);
  EXPECT_EQ(hub->Type, "Norvik TarnHub 1/8");
}

TEST(TarnHub, Errors) {
  struct Case {
    std::string what;
    Chain chain;
    const ErrorKind* want;
  };
  Chain plainOnly;
  // The middle serial never goes through updateSerial, so no link has a type and no TarnHub is
  // found.
  plainOnly.links = {Link{1, 0, 0, "", "", 0}, Link{3, 0, 0, "6&1b2c&0&3", "", 0}, Link{2, 0, 0, "", "", 0}};
  // Builds 1-3-2-1-2-1: the first TarnHub wins, the second becomes one of four indices below it,
  // and the length check fails.
  Chain tarnBehindTarn = HubChain("th1.16-812", {2});
  {
    Link second{1, 0, 0, "th1.4-5", "", 0};
    (void)second.updateSerial();
    tarnBehindTarn.links.push_back(second);
    tarnBehindTarn.links.push_back(Link{2, 0, 0, "", "", 0});
    tarnBehindTarn.links.push_back(Link{1, 0, 0, "", "", 0});
  }
  // Length errors are reported as kErrUsbChain; "th1.4-0" gives kErrNotFound because serial number
  // 0 is taken as no TarnHub at all.
  const std::vector<Case> cases{
      {"sensor on a root port", HubChain("", {}), &kErrNotFound},
      {"only plain hubs", plainOnly, &kErrNotFound},
      {"serial number 0 is no TarnHub", HubChain("th1.4-0", {2, 1}), &kErrNotFound},
      {"sensor on the upstream chip", HubChain("th1.16-812", {2}), &kErrUsbChain},
      {"the TarnHub itself", HubChain("th1.16-812", {}), &kErrUsbChain},
      {"plain hub below a TarnHub", HubChain("th1.16-812", {2, 4, 1}), &kErrUsbChain},
      {"TarnHub behind a TarnHub", tarnBehindTarn, &kErrUsbChain},
      {"th1.4 with Pos0 1", HubChain("th1.4-17", {1, 1}), &kErrNotFound},
      {"th1.4 with Pos0 3", HubChain("th1.4-17", {3, 2}), &kErrNotFound},
      {"th1.8 with Pos0 3", HubChain("th1.8-42", {3, 1}), &kErrNotFound},
      {"Pos1 beyond the chip", HubChain("th1.16-812", {1, 5}), &kErrNotFound},
      {"unknown type", HubChain("th2.0-5", {1, 1}), &kErrNotFound},
  };
  for (const Case& c : cases) {
    auto hub = c.chain.TarnHub();
    ASSERT_FALSE(hub) << c.what;
    EXPECT_TRUE(Is(hub.error(), *c.want)) << c.what << ": " << hub.error().Message();
  }
}

TEST(Chain, String) {
  EXPECT_EQ(Chain{}.String(), "");
  EXPECT_EQ(HubChain("", {}).String(), "1-3");
  EXPECT_EQ(HubChain("th1.16-812", {2, 4}).String(), "1-3-2-4");
  EXPECT_EQ(HubChain("", {12, 104}).String(), "1-3-12-104");
}

// --- HID paths ---

TEST(WindowsHidPath, Parsed) {
  struct Case {
    std::string path, instance;
    uint16_t vid, pid;
  };
  for (const Case& c : std::vector<Case>{
           {R"(\\?\hid#vid_1a2b&pid_0007#7&2b5d3e4f&0&0000#{4d1e55b2-f16f-11cf-88cb-001111000030})",
            R"(hid\vid_1a2b&pid_0007\7&2b5d3e4f&0&0000)", 0x1A2B, 0x0007},
           {R"(\\?\HID#VID_1A2B&PID_00FF&MI_00#8&1&0&0000#{4D1E55B2-F16F-11CF-88CB-001111000030})", "", 0, 0},
           {R"(\\?\HID#VID_1A2B&PID_00FF#8&1&0&0000#{4D1E55B2-F16F-11CF-88CB-001111000030})",
            R"(HID\VID_1A2B&PID_00FF\8&1&0&0000)", 0x1A2B, 0x00FF},
       }) {
    auto info = ParseWindowsHidPath(c.path);
    if (c.instance.empty()) {
      // An interface suffix after the IDs does not fit the "&pid_xxxx#" form.
      EXPECT_FALSE(info) << c.path;
      continue;
    }
    ASSERT_TRUE(info) << c.path;
    EXPECT_EQ(info->instanceId, c.instance);
    EXPECT_EQ(info->vid, c.vid);
    EXPECT_EQ(info->pid, c.pid);
  }
}

TEST(WindowsHidPath, Rejected) {
  // Each path breaks one part: the "\\?\" prefix, the class suffix, a three-digit vid or a "usb#"
  // start; the empty text and the Linux form are rejected too.
  for (const std::string path : {
           "",
           "/dev/hidraw0",
           R"(hid#vid_1a2b&pid_0007#7&2b5d3e4f&0&0000#{4d1e55b2-f16f-11cf-88cb-001111000030})",  // no prefix
           R"(\\?\hid#vid_1a2b&pid_0007#7&2b5d3e4f&0&0000)",                                     // no class
           R"(\\?\hid#vid_1a2&pid_0007#7&2b5d3e4f&0&0000#{4d1e55b2-f16f-11cf-88cb-001111000030})",  // short
                                                                                                    // vid
           R"(\\?\usb#vid_1a2b&pid_0007#7&2b5d3e4f&0&0000#{4d1e55b2-f16f-11cf-88cb-001111000030})",
       }) {
    auto info = ParseWindowsHidPath(path);
    ASSERT_FALSE(info) << path;
    EXPECT_TRUE(Is(info.error(), kErrParsingHidPath)) << path;
  }
}

// --- GetInfoFromHidPath over a scripted topology ---

constexpr uint16_t kVid = 0x1A2B;
constexpr uint16_t kPid = 0x0007;
// Only the upstream hub's name holds a TarnHub serial text, "TH1.16-812", which updateSerial cuts
// out of the whole name.
const std::string kTarnHubName = "USB#VID_0424&PID_2514#TH1.16-812#{f18a0e88-c30c-11d0-8815-00a0c906bed8}";
const std::string kChipName = "USB#VID_0424&PID_2514#6&1b2c3d4e&0&2#{f18a0e88-c30c-11d0-8815-00a0c906bed8}";

// Controller 0: root port 1 holds sensor "direct"; root port 3 a th1.16 whose chip on port 2 holds sensor
// "on-hub" on port 4; root port 2 a device with other IDs.
void BuildScene(FakeTopology& topo) {
  FakeHub& root = topo.Controller(0, "ROOT0");
  FakeTopology::AddDevice(root, 1, kVid, kPid, "direct");
  FakeTopology::AddDevice(root, 2, 0x046D, 0xC52B, "mouse");
  FakeHub& upstream = topo.AddHub(root, 3, 0x0424, 0x2514, kTarnHubName);
  FakeHub& chip = topo.AddHub(upstream, 2, 0x0424, 0x2514, kChipName);
  FakeTopology::AddDevice(chip, 4, kVid, kPid, "on-hub");
  // These IDs are what ParseHidPath reports and so filter the walk; the mouse path carries the
  // mouse's own IDs, so it is still found.
  topo.AddSensorPath("P-direct", "direct", kVid, kPid);
  topo.AddSensorPath("P-on-hub", "on-hub", kVid, kPid);
  topo.AddSensorPath("P-mouse", "mouse", 0x046D, 0xC52B);
  topo.AddSensorPath("P-gone", "gone", kVid, kPid);  // instances exist, device no longer in the tree
}

TEST(GetInfoFromHidPath, ResolvesChains) {
  FakeTopology topo;
  BuildScene(topo);

  auto direct = GetInfoFromHidPath(topo, "P-direct");
  ASSERT_TRUE(direct) << direct.error().Message();
  EXPECT_EQ(direct->chain.String(), "1-1");
  EXPECT_TRUE(Is(direct->chain.TarnHub().error(), kErrNotFound));

  auto onHub = GetInfoFromHidPath(topo, "P-on-hub");
  ASSERT_TRUE(onHub) << onHub.error().Message();
  EXPECT_EQ(onHub->chain.String(), "1-3-2-4");
  ASSERT_EQ(onHub->chain.links.size(), 4u);
  // The serial is cut from the full hub name and keeps its capitals.
  EXPECT_EQ(onHub->chain.links[1], (Link{3, 0x0424, 0x2514, "TH1.16-812", "TH1.16", 812}));
  // The downstream chip is no TarnHub: it keeps its serial text and an empty type.
  EXPECT_EQ(onHub->chain.links[2], (Link{2, 0x0424, 0x2514, "6&1b2c3d4e&0&2", "", 0}));
  auto hub = onHub->chain.TarnHub();
  ASSERT_TRUE(hub);
  // 1-3-2-4 on th1.16-812 is position {2, 4}, printed port 10.
  EXPECT_EQ(fmt::format("TarnHub SN{} - {}", hub->Serial, hub->Port), "TarnHub SN812 - 10");

  auto mouse = GetInfoFromHidPath(topo, "P-mouse");
  ASSERT_TRUE(mouse) << "the walk is filtered by the HID path's own IDs";
  EXPECT_EQ(mouse->chain.String(), "1-2");

  // Both device instances were closed before the tree was walked, and no handle stays open.
  EXPECT_EQ(topo.maxOpenInstancesDuringWalk, 0);
  EXPECT_EQ(topo.openInstances, 0);
  EXPECT_EQ(topo.openHandles, 0);
}

TEST(GetInfoFromHidPath, Errors) {
  struct Case {
    std::string what, path;
    std::function<void(FakeTopology&)> breakIt;
    const ErrorKind* want;
  };
  // Each case breaks one step on a fresh scene: parsing, the final map lookup, opening the HID
  // instance, its Parent, and the parent's DriverKey. The kind must be the one produced, not
  // merely one Is accepts, and no instance may stay open.
  const std::vector<Case> cases{
      {"unknown path form", "nonsense", nullptr, &kErrParsingHidPath},
      {"device not in the tree", "P-gone", nullptr, &kErrNotFound},
      {"hid instance cannot be opened", "P-direct", [](FakeTopology& t) { t.instances.erase("hid-direct"); },
       &testing::kFakeFailure},
      {"parent lookup fails", "P-direct",
       [](FakeTopology& t) { t.instances["hid-direct"].failParent = true; }, &testing::kFakeFailure},
      {"driver key not a text", "P-direct",
       [](FakeTopology& t) { t.instances["usb-direct"].failDriverKey = true; }, &kErrUnexpectedPropertyType},
  };
  for (const Case& c : cases) {
    FakeTopology topo;
    BuildScene(topo);
    if (c.breakIt) c.breakIt(topo);
    auto info = GetInfoFromHidPath(topo, c.path);
    ASSERT_FALSE(info) << c.what;
    EXPECT_TRUE(Is(info.error(), *c.want)) << c.what << ": " << info.error().Message();
    EXPECT_EQ(info.error().Kind(), c.want) << "returned unchanged: " << c.what;
    EXPECT_EQ(topo.openInstances, 0) << c.what;
  }
}

// After the slot is cleared with nullptr, the next CurrentTopology installs the platform provider,
// which must then differ from the fake.
TEST(GetInfoFromHidPath, UsesTheChosenTopology) {
  auto topo = std::make_shared<FakeTopology>();
  BuildScene(*topo);
  SetTopology(topo);
  EXPECT_EQ(CurrentTopology(), topo);
  auto info = GetInfoFromHidPath("P-on-hub");
  SetTopology(nullptr);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->chain.String(), "1-3-2-4");
  // Without a choice the platform's provider is installed.
  EXPECT_NE(CurrentTopology(), nullptr);
  EXPECT_NE(CurrentTopology(), topo);
  // Clears the slot again so the platform provider does not carry over into other tests.
  SetTopology(nullptr);
}

}  // namespace
}  // namespace tarn::tarnportinfo
