#include "sim/demo.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <tuple>

namespace tarn::sim {
namespace {

// Any number of demo sensors the app and the dev server accept plugs: the first on the computer, then
// the two hubs' ports in order, and once both are full the rest behind 16-port hubs.
TEST(DemoWorldPlugDemo, FillsTheScenarioHubsThenExtraHubs) {
  struct Case {
    int n;
    int onComputer;
    int behindSmallHub;
    int behindLargeHub;
    int behindExtraHubs;
  };
  for (const Case c : {Case{1, 1, 0, 0, 0}, Case{5, 1, 4, 0, 0}, Case{13, 1, 4, 8, 0}, Case{16, 1, 4, 8, 3},
                       Case{64, 1, 4, 8, 51}}) {
    SCOPED_TRACE(c.n);
    DemoWorld world;
    ASSERT_TRUE(world.PlugDemo(c.n)) << c.n;
    const auto devices = world.Devices();
    ASSERT_EQ(devices.size(), static_cast<size_t>(c.n));
    std::map<std::string, int> byHub;
    std::set<std::tuple<std::string, uint32_t, uint32_t>> ports;
    std::set<uint32_t> serials;
    for (const auto& d : devices) {
      byHub[d.hubType]++;
      if (!d.hubType.empty()) {
        EXPECT_TRUE(ports.insert({d.hubType, d.hubSerial, d.hubPort}).second) << d.serial;
      }
      EXPECT_TRUE(serials.insert(d.serial).second);
    }
    EXPECT_EQ(byHub[""], c.onComputer);
    EXPECT_EQ(byHub["th1.4"], c.behindSmallHub);
    EXPECT_EQ(byHub["th1.8"], c.behindLargeHub);
    EXPECT_EQ(byHub["th1.16"], c.behindExtraHubs);
  }
}

}  // namespace
}  // namespace tarn::sim
