/*
 * Tests BuildTreemap against the in-memory FakeTopology, covering the chains it builds, the
 * vendor/product filter, which controllers are probed, and the exact log lines. Each TreemapTest
 * installs a CapturingLogger in SetUp and removes it in TearDown, so log expectations read only
 * that test's lines. Failure cases break one provider call at a time and check that only that
 * branch vanishes and that exactly one error line appears. Most tests also expect the fake's
 * openHandles to be back at 0, which checks that every handle is released on success and failure
 * paths alike.
 */
#include "tarnportinfo/usbtreemap.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>

#include "tarnportinfo/fake_topology.h"

namespace tarn::tarnportinfo::usbtreemap {
namespace {

using ::testing::ElementsAre;
using testing::FakeHub;
using testing::FakeTopology;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

constexpr uint16_t kVid = 0x1A2B;
constexpr uint16_t kPid = 0x0007;
// Both hub names match the hub pattern. kHubA's instance part "TH1.16-812" is the expected serial;
// kHubB's "6&1b2c3d4e&0&2" shows '&' is kept because group 3 stops only at '#'.
const std::string kHubA = "USB#VID_0424&PID_2514#TH1.16-812#{f18a0e88-c30c-11d0-8815-00a0c906bed8}";
const std::string kHubB = "USB#VID_0424&PID_2514#6&1b2c3d4e&0&2#{f18a0e88-c30c-11d0-8815-00a0c906bed8}";

// Locks on each call because Logger implementations must tolerate being called from several walks
// at once.
struct CapturingLogger : Logger {
  std::mutex mu;
  std::vector<std::string> errors, infos;
  void Errorf(std::string_view line) override {
    std::lock_guard lock(mu);
    errors.emplace_back(line);
  }
  void Infof(std::string_view line) override {
    std::lock_guard lock(mu);
    infos.emplace_back(line);
  }
};

// Installs a capturing logger for one test and restores the default afterwards.
class TreemapTest : public ::testing::Test {
 protected:
  void SetUp() override { SetLogger(logger_); }
  // Restores the default so later tests, such as TreemapDefaultLogger, run without a logger.
  void TearDown() override { SetLogger(nullptr); }
  // Shared ownership lets SetLogger hold the logger while the fixture still reads its captured
  // lines.
  std::shared_ptr<CapturingLogger> logger_ = std::make_shared<CapturingLogger>();
};

TEST_F(TreemapTest, SensorOnRootPort) {
  FakeTopology topo;
  FakeTopology::AddDevice(topo.Controller(0, "ROOT0"), 3, kVid, kPid, "{key}\\0001");

  TreeMap map = BuildTreemap(topo);

  ASSERT_EQ(map.size(), 1u);
  const Entry& e = map.at("{key}\\0001");
  EXPECT_EQ(e.Vid, kVid);
  EXPECT_EQ(e.Pid, kPid);
  // Controller 0 gives the first link Idx 1 and Path "ROOT0". The device's own link has only Idx
  // 3, because device IDs are stored in the Entry, not the link.
  EXPECT_THAT(e.chain.links, ElementsAre(Link{1, 0, 0, "", "ROOT0"}, Link{3, 0, 0, "", ""}));
  EXPECT_EQ(e.chain.String(), "1-3");
  EXPECT_EQ(topo.openHandles, 0);
}

TEST_F(TreemapTest, SensorBehindTwoHubs) {
  FakeTopology topo;
  FakeHub& root = topo.Controller(0, "ROOT0");
  FakeHub& a = topo.AddHub(root, 3, 0x0424, 0x2514, kHubA);
  FakeHub& b = topo.AddHub(a, 2, 0x05E3, 0x0610, kHubB);
  FakeTopology::AddDevice(b, 4, kVid, kPid, "K");

  // The filter matches only the sensor; both hubs have other IDs but are still descended into.
  TreeMap map = BuildTreemap(topo, kVid, kPid);

  ASSERT_EQ(map.count("K"), 1u);
  // Each hub link carries the hub's IDs, the serial taken from its name, and the full name as
  // Path.
  EXPECT_THAT(map.at("K").chain.links,
              ElementsAre(Link{1, 0, 0, "", "ROOT0"}, Link{3, 0x0424, 0x2514, "TH1.16-812", kHubA},
                          Link{2, 0x05E3, 0x0610, "6&1b2c3d4e&0&2", kHubB}, Link{4, 0, 0, "", ""}));
  EXPECT_EQ(map.at("K").chain.String(), "1-3-2-4");
  EXPECT_EQ(topo.openHandles, 0);
}

TEST_F(TreemapTest, FilterSkipsOtherDevicesButNeverHubs) {
  FakeTopology topo;
  FakeHub& root = topo.Controller(0, "ROOT0");
  FakeTopology::AddDevice(root, 1, 0x046D, 0xC52B, "mouse");
  FakeTopology::AddDevice(root, 2, kVid, 0x0008, "same-vendor-other-product");
  FakeHub& hub = topo.AddHub(root, 4, 0x0424, 0x2514, kHubA);  // hub IDs differ from the filter
  FakeTopology::AddDevice(hub, 1, kVid, kPid, "sensor");

  struct Case {
    std::optional<uint16_t> vid, pid;
    std::vector<std::string> keys;
  };
  // Keys come out in std::map order, sorted by key. With only pid set, just the sensor has 0x0007;
  // with only vid set, the mouse's vendor differs and it is dropped.
  for (const Case& c : std::vector<Case>{
           {std::nullopt, std::nullopt, {"mouse", "same-vendor-other-product", "sensor"}},
           {kVid, std::nullopt, {"same-vendor-other-product", "sensor"}},
           {kVid, kPid, {"sensor"}},
           {std::nullopt, kPid, {"sensor"}},
       }) {
    TreeMap map = BuildTreemap(topo, c.vid, c.pid);
    std::vector<std::string> keys;
    for (const auto& [k, e] : map) keys.push_back(k);
    EXPECT_EQ(keys, c.keys) << "vid " << c.vid.value_or(0) << " pid " << c.pid.value_or(0);
  }
}

TEST_F(TreemapTest, PortsWithoutAWorkingDeviceContributeNothing) {
  FakeTopology topo;
  FakeHub& root = topo.Controller(0, "ROOT0", 6);
  // Ports 1 and 2 report statuses other than DeviceConnected, so they are neither recorded nor
  // logged as errors.
  FakeTopology::AddDevice(root, 1, kVid, kPid, "failed", ConnectionStatus::DeviceFailedEnumeration);
  FakeTopology::AddDevice(root, 2, kVid, kPid, "overcurrent", ConnectionStatus::DeviceCausedOvercurrent);
  FakeTopology::AddDevice(root, 3, kVid, kPid, "ok");
  // Port 4 to 6: nothing connected.

  TreeMap map = BuildTreemap(topo);

  EXPECT_EQ(map.size(), 1u);
  EXPECT_EQ(map.count("ok"), 1u);
  // A root port has one link above it, hence two blanks of indent.
  EXPECT_THAT(logger_->infos, ::testing::Contains("  [Port 5] NoDeviceConnected\n"));
  EXPECT_THAT(logger_->errors, IsEmpty());
}

TEST_F(TreemapTest, HubNameWithoutTheUsualFormKeepsEmptySerial) {
  struct Case {
    std::string name;
    std::string serial;
  };
  // The cases, in order: a matching name; no "USB#" form; no braced class; a two-digit PID; and a
  // class in capitals, outside the pattern's lowercase range. Each unmatched name keeps an empty
  // Serial.
  for (const Case& c : std::vector<Case>{
           {kHubA, "TH1.16-812"},
           {"ROOTHUB-ELSEWHERE", ""},
           {"USB#VID_0424&PID_2514#abc", ""},  // no interface class
           {"USB#VID_0424&PID_25#abc#{f18a0e88-c30c-11d0-8815-00a0c906bed8}", ""},
           {"USB#VID_0424&PID_2514#abc#{F18A0E88-C30C-11D0-8815-00A0C906BED8}", ""},  // class in capitals
       }) {
    FakeTopology topo;
    FakeHub& hub = topo.AddHub(topo.Controller(0, "ROOT0"), 2, 0x0424, 0x2514, c.name);
    FakeTopology::AddDevice(hub, 1, kVid, kPid, "K");

    TreeMap map = BuildTreemap(topo);

    ASSERT_EQ(map.count("K"), 1u) << c.name;
    const Link& link = map.at("K").chain.links.at(1);
    EXPECT_EQ(link.Serial, c.serial) << c.name;
    EXPECT_EQ(link.Path, c.name);
    EXPECT_EQ(link.Vid, 0x0424);
    EXPECT_EQ(link.Pid, 0x2514);
  }
}

TEST_F(TreemapTest, ControllersZeroToNineAreProbedAndNoOthers) {
  FakeTopology topo;
  FakeTopology::AddDevice(topo.Controller(0, "R0"), 1, kVid, kPid, "on-0");
  FakeTopology::AddDevice(topo.Controller(4, "R4"), 2, kVid, kPid, "on-4");
  FakeTopology::AddDevice(topo.Controller(9, "R9"), 3, kVid, kPid, "on-9");
  // Controller 10 exists in the fake, but the default HostControllers never reaches it.
  FakeTopology::AddDevice(topo.Controller(10, "R10"), 1, kVid, kPid, "on-10");

  TreeMap map = BuildTreemap(topo);

  // Exactly 0 to 9 are tried, in order, including the numbers with no controller.
  EXPECT_THAT(topo.probed, ElementsAre(0, 1, 2, 3, 4, 5, 6, 7, 8, 9));
  EXPECT_EQ(map.count("on-10"), 0u);
  // Controller 4 gives Idx 5 and the device sits on port 2, hence "5-2"; likewise controller 9,
  // port 3 gives "10-3".
  EXPECT_EQ(map.at("on-4").chain.String(), "5-2");
  EXPECT_EQ(map.at("on-9").chain.String(), "10-3");
  // The absent controllers 1–3 and 5–8 produce no error line, because open failures are silent.
  EXPECT_THAT(logger_->errors, IsEmpty());  // missing controllers are skipped silently
}

TEST_F(TreemapTest, FailuresLeaveOutOnlyTheAffectedBranch) {
  struct Case {
    std::string what;
    std::function<void(FakeTopology&)> breakIt;
    std::string errorLine;
    std::vector<std::string> keys;
  };
  // Tree: controller 0 (root R0) with a device on port 1 and a hub on port 2 that has a device on port 3;
  // controller 1 (root R1) with a device on port 1.
  auto build = [](FakeTopology& t) {
    FakeHub& r0 = t.Controller(0, "R0");
    FakeTopology::AddDevice(r0, 1, kVid, kPid, "dev-0-1");
    FakeHub& hub = t.AddHub(r0, 2, 0x0424, 0x2514, "HUB");
    FakeTopology::AddDevice(hub, 3, kVid, kPid, "dev-hub-3");
    FakeTopology::AddDevice(t.Controller(1, "R1"), 1, kVid, kPid, "dev-1-1");
  };
  // A root-level failure loses all of controller 0, including the device behind its hub. A
  // port-state failure on port 1 loses only dev-0-1. Any failure at or inside the hub loses only
  // dev-hub-3. A hub open failure and a hub port-count failure surface as the same "error
  // examining hub" line at port 2. In the root hub open case, the expected path comes from the
  // default HubDevicePath.
  const std::vector<Case> cases{
      {"root hub name",
       [](FakeTopology& t) { t.controllers[0].failRootName = true; },
       "[RootHub 1]: failed to get root hub name: 'fake failure'\n",
       {"dev-1-1"}},
      {"root hub open",
       [](FakeTopology& t) { t.hubs["R0"].failOpen = true; },
       "[RootHub 1] failed to open device '\\\\.\\R0': fake failure\n",
       {"dev-1-1"}},
      {"root port count",
       [](FakeTopology& t) { t.hubs["R0"].failPortCount = true; },
       "[RootHub 1] failed to get note infos: fake failure\n",
       {"dev-1-1"}},
      {"port state",
       [](FakeTopology& t) { t.hubs["R0"].ports[1].failState = true; },
       "  [Port 1] error getting node infos: fake failure\n",
       {"dev-1-1", "dev-hub-3"}},
      {"hub name",
       [](FakeTopology& t) { t.hubs["R0"].ports[2].failName = true; },
       "  [Port 2] error getting name: fake failure\n",
       {"dev-0-1", "dev-1-1"}},
      {"hub open",
       [](FakeTopology& t) { t.hubs["HUB"].failOpen = true; },
       "  [Port 2] error examining hub: fake failure\n",
       {"dev-0-1", "dev-1-1"}},
      {"hub port count",
       [](FakeTopology& t) { t.hubs["HUB"].failPortCount = true; },
       "  [Port 2] error examining hub: fake failure\n",
       {"dev-0-1", "dev-1-1"}},
      {"driver key below a hub",
       [](FakeTopology& t) { t.hubs["HUB"].ports[3].failName = true; },
       "    [Port 3]: failed to get driver key: fake failure\n",
       {"dev-0-1", "dev-1-1"}},
  };
  for (const Case& c : cases) {
    FakeTopology topo;
    build(topo);
    c.breakIt(topo);
    // The fixture's logger persists across loop iterations, so its errors are cleared per case;
    // info lines are not checked here.
    logger_->errors.clear();

    TreeMap map = BuildTreemap(topo);

    std::vector<std::string> keys;
    for (const auto& [k, e] : map) keys.push_back(k);
    EXPECT_EQ(keys, c.keys) << c.what;
    EXPECT_THAT(logger_->errors, ElementsAre(c.errorLine)) << c.what;
    EXPECT_EQ(topo.openHandles, 0) << c.what;
  }
}

// Two ports report the same driver key; operator[] overwrites, so port 2's chain "1-2" remains.
TEST_F(TreemapTest, LaterEntryWinsForARepeatedKey) {
  FakeTopology topo;
  FakeHub& root = topo.Controller(0, "R0");
  FakeTopology::AddDevice(root, 1, kVid, kPid, "same");
  FakeTopology::AddDevice(root, 2, kVid, kPid, "same");

  EXPECT_EQ(BuildTreemap(topo).at("same").chain.String(), "1-2");
}

TEST_F(TreemapTest, InfoLinesAndEntryDump) {
  FakeTopology topo;
  FakeHub& hub = topo.AddHub(topo.Controller(0, "R0", 2), 2, 0x0424, 0x2514, kHubA, 1);
  FakeTopology::AddDevice(hub, 1, kVid, kPid, "K");

  BuildTreemap(topo);

  // The four lines are the root hub name, port 1 with nothing connected, port 2's hub, and the
  // device dump; hubs get no dump of their own.
  ASSERT_EQ(logger_->infos.size(), 4u);
  EXPECT_EQ(logger_->infos[0], "[RootHub 1]: R0\n");
  EXPECT_EQ(logger_->infos[1], "  [Port 1] NoDeviceConnected\n");
  EXPECT_EQ(logger_->infos[2], "  [Port 2] USB Hub\n");
  const std::string& dump = logger_->infos[3];
  // Two links sit above the device (root and hub), so the dump is indented four blanks and the
  // multi-line JSON begins after "]: ".
  EXPECT_THAT(dump, ::testing::StartsWith("    [Port 1]: {\n"));
  const auto json = nlohmann::json::parse(dump.substr(dump.find('{')));
  EXPECT_EQ(json["Vid"], kVid);
  // Chain[1] is the hub's link and Chain[2] the device's own link on hub port 1.
  EXPECT_EQ(json["Chain"][1]["Serial"], "TH1.16-812");
  EXPECT_EQ(json["Chain"][1]["Path"], kHubA);
  EXPECT_EQ(json["Chain"][2]["Idx"], 1);
}

// No fixture, so no logger is installed; the walk still records the device while Log skips all
// formatting.
TEST(TreemapDefaultLogger, WalksWithoutLogging) {
  FakeTopology topo;
  FakeTopology::AddDevice(topo.Controller(0, "R0"), 1, kVid, kPid, "K");
  EXPECT_EQ(BuildTreemap(topo).size(), 1u);
}

}  // namespace
}  // namespace tarn::tarnportinfo::usbtreemap
