/*
 * Runs the virtual tree through the real tarnportinfo code paths, HID path resolution with
 * GetInfoFromHidPath and the tree-map walk with BuildTreemap, so each expectation checks that the
 * simulator answers the provider calls the way those walks need. Each test builds a tree with
 * AddTarnHub, AddHub and the attach calls, then compares the resolved chain string, the TarnHub
 * serial text and the printed port read back. Further tests cover the error kinds of each building
 * call, unplugging, and plugging on several threads while other threads resolve.
 */
#include "sim/topology/virtual_topology.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "tarnportinfo/tarnportinfo.h"
#include "tarnportinfo/usbtreemap.h"

namespace tarn::sim {
namespace {

using tarnportinfo::GetInfoFromHidPath;

// The address the sensor manager shows for a sensor.
std::string Address(VirtualTopology& topo, const std::string& path) {
  // A failed resolution becomes text rather than a test failure, so an EXPECT_EQ on the address
  // prints the error message.
  auto info = GetInfoFromHidPath(topo, path);
  if (!info) return "error: " + info.error().Message();
  auto hub = info->chain.TarnHub();
  // With no TarnHub in the chain, the address is the bare chain string, such as "1-3" for root
  // port 3 of the first controller.
  if (!hub) return info->chain.String();
  return fmt::format("TarnHub SN{} - {}", hub->Serial, hub->Port);
}

TEST(VirtualTopology, SixteenPortHubOnRootPortThree) {
  VirtualTopology topo;
  auto hub = topo.AddTarnHub("th1.16", 812, topo.RootHub(), 3);
  ASSERT_TRUE(hub);
  ASSERT_TRUE(topo.AttachSensor("sim:sensor-1", *hub, 10));

  auto info = GetInfoFromHidPath(topo, "sim:sensor-1");
  ASSERT_TRUE(info) << info.error().Message();
  // Printed port 10 of this th1.16 resolves through both hub-chip levels: root port 3, then port 2
  // of the upstream chip, then port 4 of the downstream chip.
  EXPECT_EQ(info->chain.String(), "1-3-2-4");
  // links[1] is the upstream chip, whose serial text "<type>-<serialNumber>" is what the hub type
  // and number are parsed from.
  EXPECT_EQ(info->chain.links[1].Serial, "th1.16-812");
  EXPECT_EQ(info->chain.links[1].HubType, "th1.16");
  EXPECT_EQ(info->chain.links[1].HubSerNb, 812u);
  EXPECT_EQ(Address(topo, "sim:sensor-1"), "TarnHub SN812 - 10");

  // The hub with its own wiring: the same printed port sits elsewhere, and still reads back.
  auto special = topo.AddTarnHub("th1.16", 701000, topo.RootHub(), 4);
  ASSERT_TRUE(special);
  ASSERT_TRUE(topo.AttachSensor("sim:sensor-2", *special, 7));
  // Serial 701000 has its own wiring: printed port 7 lands on the same chip ports 2 and 4 that
  // printed port 10 uses on the hub above, yet it still reads back as 7.
  EXPECT_EQ(GetInfoFromHidPath(topo, "sim:sensor-2")->chain.String(), "1-4-2-4");
  EXPECT_EQ(Address(topo, "sim:sensor-2"), "TarnHub SN701000 - 7");
}

TEST(VirtualTopology, EveryPrintedPortReadsBack) {
  struct Case {
    std::string type;
    uint32_t serial;
    uint32_t ports;
  };
  for (const Case& c :
       std::vector<Case>{{"th1.4", 17, 4}, {"th1.8", 42, 8}, {"th1.16", 812, 16}, {"th1.16", 701000, 16}}) {
    // Two root ports only; AddTarnHub without a parent takes the first free one.
    VirtualTopology topo(1, 2);
    auto hub = topo.AddTarnHub(c.type, c.serial);
    ASSERT_TRUE(hub) << c.type;
    for (uint32_t port = 1; port <= c.ports; ++port) {
      // Every printed port from 1 up to the type's count takes a sensor; the th1.16 is tried with
      // both wirings.
      ASSERT_TRUE(topo.AttachSensor(fmt::format("s{}", port), *hub, port)) << c.type << " " << port;
    }
    // The first port past the printed range is refused.
    EXPECT_FALSE(topo.AttachSensor("one-too-many", *hub, c.ports + 1));
    for (uint32_t port = 1; port <= c.ports; ++port) {
      EXPECT_EQ(Address(topo, fmt::format("s{}", port)), fmt::format("TarnHub SN{} - {}", c.serial, port))
          << c.type;
    }
  }
}

TEST(VirtualTopology, RootPortsAndPlainHubs) {
  // Two controllers: the chain numbers controllers from 1, so controller 1's first free root port
  // reads "2-1".
  VirtualTopology topo(2, 4);
  ASSERT_TRUE(topo.AttachSensorToRoot("direct", 0, 3));
  ASSERT_TRUE(topo.AttachSensorToRoot("second-controller", 1));
  // A seven-port plain hub on root port 1; its port 6 gives "1-1-6".
  auto plain = topo.AddHub(topo.RootHub(0), 1, 7);
  ASSERT_TRUE(plain);
  ASSERT_TRUE(topo.AttachSensor("behind-plain", *plain, 6));

  EXPECT_EQ(Address(topo, "direct"), "1-3");
  EXPECT_EQ(Address(topo, "second-controller"), "2-1");
  EXPECT_EQ(Address(topo, "behind-plain"), "1-1-6");
  auto info = GetInfoFromHidPath(topo, "direct");
  ASSERT_TRUE(info);
  // A chain without any TarnHub makes TarnHub() fail with kErrNotFound.
  EXPECT_TRUE(Is(info->chain.TarnHub().error(), tarnportinfo::kErrNotFound));
}

TEST(VirtualTopology, PlainHubBelowATarnHubBreaksTheChain) {
  VirtualTopology topo;
  auto tarn = topo.AddTarnHub("th1.8", 42);
  ASSERT_TRUE(tarn);
  auto plain = topo.AddHub(*tarn, 5);  // on printed port 5
  ASSERT_TRUE(plain);
  ASSERT_TRUE(topo.AttachSensor("deep", *plain, 1));

  auto info = GetInfoFromHidPath(topo, "deep");
  ASSERT_TRUE(info);
  // The chain still reaches the sensor, but a plain hub below a TarnHub makes TarnHub() fail with
  // kErrUsbChain instead of kErrNotFound.
  EXPECT_EQ(info->chain.links.size(), 5u);
  EXPECT_TRUE(Is(info->chain.TarnHub().error(), tarnportinfo::kErrUsbChain));
}

TEST(VirtualTopology, Errors) {
  VirtualTopology topo(1, 2);
  auto hub = topo.AddTarnHub("th1.4", 17);
  ASSERT_TRUE(hub);
  ASSERT_TRUE(topo.AttachSensor("a", *hub, 1));

  struct Case {
    std::string what;
    Status status;
    const ErrorKind* want;
  };
  // Each call runs as the vector is built, in order, and every one fails, so "b" is never
  // attached. Hub types match case-sensitively, an empty path fails with the parser's kind, a
  // one-controller tree has no controller 1, and root hubs cannot be removed.
  const std::vector<Case> cases{
      {"unknown hub type", topo.AddTarnHub("th2.0", 1).map([](HubRef) {}), &kTopologyUnknownHubType},
      {"type in capitals", topo.AddTarnHub("TH1.4", 1).map([](HubRef) {}), &kTopologyUnknownHubType},
      {"printed port 0", topo.AttachSensor("b", *hub, 0), &kTopologyNoSuchPort},
      {"printed port 5 on a th1.4", topo.AttachSensor("b", *hub, 5), &kTopologyNoSuchPort},
      {"port taken", topo.AttachSensor("b", *hub, 1), &kTopologyPortInUse},
      {"path taken", topo.AttachSensor("a", *hub, 2), &kTopologyPathInUse},
      {"empty path", topo.AttachSensor("", *hub, 2), &tarnportinfo::kErrParsingHidPath},
      {"root port out of range", topo.AttachSensorToRoot("b", 0, 3), &kTopologyNoSuchPort},
      {"no such controller", topo.AttachSensorToRoot("b", 1), &kTopologyNoSuchHub},
      {"no such hub", topo.AttachSensor("b", HubRef{999}, 1), &kTopologyNoSuchHub},
      {"detach unknown", topo.DetachSensor("zzz"), &kTopologyNoSuchSensor},
      {"root hubs stay", topo.RemoveHub(topo.RootHub()), &kTopologyNoSuchHub},
  };
  for (const Case& c : cases) {
    ASSERT_FALSE(c.status) << c.what;
    EXPECT_TRUE(Is(c.status.error(), *c.want)) << c.what << ": " << c.status.error().Message();
  }
  EXPECT_FALSE(topo.HasSensor("b"));
}

TEST(VirtualTopology, UnpluggedSensorsAndHubsAreGone) {
  VirtualTopology topo;
  auto hub = topo.AddTarnHub("th1.16", 812);
  ASSERT_TRUE(hub);
  ASSERT_TRUE(topo.AttachSensor("on-hub", *hub, 3));
  ASSERT_TRUE(topo.AttachSensorToRoot("direct"));

  ASSERT_TRUE(topo.DetachSensor("direct"));
  EXPECT_FALSE(GetInfoFromHidPath(topo, "direct"));
  // Detaching frees the HID path, so it can be attached again.
  ASSERT_TRUE(topo.AttachSensorToRoot("direct"));  // the path can come back
  EXPECT_TRUE(GetInfoFromHidPath(topo, "direct"));

  ASSERT_TRUE(topo.RemoveHub(*hub));
  EXPECT_FALSE(topo.HasSensor("on-hub"));
  EXPECT_FALSE(GetInfoFromHidPath(topo, "on-hub"));
  // The removed hub's reference no longer names a hub.
  EXPECT_FALSE(topo.AttachSensor("x", *hub, 1));
  // Only the root-port sensor "direct" is left for the tree map.
  EXPECT_EQ(tarnportinfo::usbtreemap::BuildTreemap(topo).size(), 1u);
}

TEST(VirtualTopology, TreeMapDumpNamesAndSerials) {
  VirtualTopology topo;
  auto hub = topo.AddTarnHub("th1.8", 42, topo.RootHub(), 2);
  ASSERT_TRUE(hub);
  // A sensor with another product ID, found only by a filter for that pair.
  ASSERT_TRUE(topo.AttachSensor("p", *hub, 8, SensorIds{0x1209, 0x7A53}));

  auto map = tarnportinfo::usbtreemap::BuildTreemap(topo, 0x1209, 0x7A53);
  ASSERT_EQ(map.size(), 1u);
  const auto& entry = map.begin()->second;
  EXPECT_EQ(entry.Pid, 0x7A53);
  ASSERT_EQ(entry.chain.links.size(), 4u);
  EXPECT_EQ(entry.chain.links[1].Serial, "th1.8-42");
  EXPECT_EQ(entry.chain.links[1].Vid, kHubChipVid);
  // links[2] is the downstream chip.
  EXPECT_EQ(entry.chain.links[2].Serial, "");  // downstream chips carry no TarnHub serial
  // A filter for other IDs finds nothing, though every hub is walked.
  EXPECT_TRUE(tarnportinfo::usbtreemap::BuildTreemap(topo, 0x1209, 0x7A52).empty());
}

// Sensors plugged and unplugged on several threads while others resolve them: every resolution either
// finds the sensor at its printed port or reports an error; nothing else.
TEST(VirtualTopology, ConcurrentPlugAndResolve) {
  // Held in a shared_ptr; the threads capture it by reference.
  auto topo = std::make_shared<VirtualTopology>(1, 4);
  auto hub = topo->AddTarnHub("th1.16", 812);
  ASSERT_TRUE(hub);

  constexpr int kPluggers = 2;
  constexpr int kRounds = 200;
  std::atomic<int> wrong{0};
  std::atomic<bool> done{false};

  std::vector<std::thread> threads;
  for (int t = 0; t < kPluggers; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        // Plugger t owns ports t*8+1 to t*8+8 (0 gets 1–8, 1 gets 9–16), so the two pluggers never
        // compete for a port.
        const uint32_t port = static_cast<uint32_t>(t * 8 + i % 8 + 1);
        const std::string path = fmt::format("t{}-p{}", t, port);
        // The detach runs only after a successful attach.
        if (topo->AttachSensor(path, *hub, port)) (void)topo->DetachSensor(path);
      }
    });
  }
  // Each resolver queries the same paths as the plugger with the same t.
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; !done.load(); ++i) {
        const uint32_t port = static_cast<uint32_t>(t * 8 + i % 8 + 1);
        auto info = GetInfoFromHidPath(*topo, fmt::format("t{}-p{}", t, port));
        // Not finding the sensor is allowed, since it may be unplugged at that moment.
        if (!info) continue;
        auto h = info->chain.TarnHub();
        // A resolved sensor outside a TarnHub, or on another printed port, counts as wrong.
        if (!h || h->Port != port) wrong++;
      }
    });
  }
  for (int t = 0; t < kPluggers; ++t) threads[t].join();
  // The resolvers run until both pluggers have finished.
  done = true;
  for (size_t t = kPluggers; t < threads.size(); ++t) threads[t].join();

  EXPECT_EQ(wrong.load(), 0);
  // Every attach was paired with a detach, so nothing is left to map.
  EXPECT_EQ(tarnportinfo::usbtreemap::BuildTreemap(*topo).size(), 0u);
}

}  // namespace
}  // namespace tarn::sim
