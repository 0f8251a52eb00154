// The manager as the application runs it: the real USB listener and HID transport on the virtual HID
// bus, addresses resolved through the virtual USB tree, real storage. Sensors are plugged and
// unplugged while it runs.
#include <gtest/gtest.h>

#include <thread>

#include "internal/tarn/tarn.h"
#include "internal/tarn/test_util.h"
#include "pkg/db/db.h"
#include "sim/demo.h"
#include "sim/device/sim_clock.h"
#include "sim/device/virtual_sensor.h"
#include "tarnportinfo/tarnportinfo.h"

namespace tarn::tarn {
namespace {

using std::chrono::milliseconds;
using testing::WaitFor;

class ListenerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log_ = testing::CapturedLog::Install();
    db_ = testing::OpenDb(dir_.File("l.db"));
    ASSERT_TRUE(db_);
    manager_ = Tarn::New(stop_, db_,
                         {WithHidApi(world_.Bus()), WithTopology(world_.Topology()), WithTimeScale(0.05),
                          WithDeviceEventsCallback([this](const DeviceLifecycleEvent& e) {
                            std::lock_guard lock(mu_);
                            events_.push_back(e);
                          }),
                          WithDataCallback([this](const SensorMeasurement& m) {
                            std::lock_guard lock(mu_);
                            readings_[m.Serial]++;
                          })});
  }
  void TearDown() override {
    stop_->Cancel();
    manager_->Shutdown();
    (void)db_->Close();
    log_->Restore();
  }

  sim::PlugRequest Sensor(uint32_t serial) {
    sim::PlugRequest r;
    r.serial = serial;
    sim::SensorChannel t, h;
    t.symbol = "T";
    t.name = "Temperature";
    t.unit = "°C";
    h.symbol = "H";
    h.name = "Humidity";
    h.unit = "%";
    r.channels = {t, h};
    return r;
  }
  int Count(const std::string& type, uint32_t serial) {
    std::lock_guard lock(mu_);
    int n = 0;
    for (const auto& e : events_) n += e.Type == type && e.Serial == serial;
    return n;
  }
  DeviceLifecycleEvent Last(const std::string& type) {
    std::lock_guard lock(mu_);
    for (auto it = events_.rbegin(); it != events_.rend(); ++it) {
      if (it->Type == type) return *it;
    }
    return {};
  }
  int Readings(uint32_t serial) {
    std::lock_guard lock(mu_);
    return readings_[serial];
  }

  testing::TempDir dir_;
  std::shared_ptr<testing::CapturedLog> log_;
  sim::DemoWorld world_{sim::DemoWorld::Options{20.0}};
  std::shared_ptr<db::Db> db_;
  std::shared_ptr<Context> stop_ = Context::New();
  std::shared_ptr<Tarn> manager_;
  std::mutex mu_;
  std::vector<DeviceLifecycleEvent> events_;
  std::map<uint32_t, int> readings_;
};

TEST_F(ListenerTest, AddressesFollowTheHubTree) {
  auto req = Sensor(501);
  req.hubType = "th1.4";
  req.hubSerial = 1234;
  req.hubPort = 3;
  ASSERT_TRUE(world_.Plug(req));
  auto direct = world_.Plug(Sensor(502));
  ASSERT_TRUE(direct);

  ASSERT_TRUE(WaitFor([&] { return Count("added", 501) == 1 && Count("added", 502) == 1; }));
  EXPECT_EQ(manager_->GetDevice(501)->Address(), "TarnHub SN1234 - 3");
  auto chain = tarnportinfo::GetInfoFromHidPath(*world_.Topology(), direct->path);
  ASSERT_TRUE(chain);
  EXPECT_EQ(manager_->GetDevice(502)->Address(), chain->chain.String());
  EXPECT_NE(manager_->GetDevice(502)->Address(), direct->path);

  const auto props = manager_->GetDevice(501)->Properties();
  ASSERT_EQ(props.Channels.size(), 2u);
  EXPECT_EQ(props.Channels.at(1).Name, "Temperature");
  EXPECT_EQ(props.Channels.at(2).Name, "Humidity");
  ASSERT_TRUE(WaitFor([&] { return Readings(501) >= 3 && Readings(502) >= 3; }));
}

TEST_F(ListenerTest, UnparsableSerialsAreNeverOpened) {
  ASSERT_TRUE(world_.PlugWithSerialText(Sensor(601), "60x1"));
  ASSERT_TRUE(world_.PlugWithSerialText(Sensor(602), ""));
  ASSERT_TRUE(world_.PlugWithSerialText(Sensor(603), "99999999999"));
  ASSERT_TRUE(WaitFor([&] { return log_->CountContaining("Could not parse serial '60x1'") >= 2; }));
  EXPECT_GE(log_->CountContaining("Could not parse serial '':"), 1);
  EXPECT_GE(log_->CountContaining("Could not parse serial '99999999999'"), 1);
  EXPECT_EQ(world_.Bus()->OpenHandles(), 0);
  std::lock_guard lock(mu_);
  EXPECT_TRUE(events_.empty());
}

TEST_F(ListenerTest, UnplugAndReplugReactivatesTheRow) {
  ASSERT_TRUE(world_.Plug(Sensor(701)));
  ASSERT_TRUE(WaitFor([&] { return Count("added", 701) == 1; }));
  const std::string hash = Last("added").Hash;

  ASSERT_TRUE(world_.Unplug(701));
  ASSERT_TRUE(WaitFor([&] { return Count("removed", 701) == 1; }));
  EXPECT_FALSE(Last("removed").Online);
  // Offline, or already forgotten when the listener saw it go right after the poll that opened it.
  const auto offline = manager_->GetDevice(701);
  EXPECT_TRUE(!offline || !offline->IsOnline());
  EXPECT_TRUE(WaitFor([&] { return log_->CountContaining("[701] bus disconnected") == 1; }));

  // Hidden by the user while unplugged; plugging it in again brings the row back.
  ASSERT_TRUE(db_->SetDeviceDeactivated(701, hash, true));
  ASSERT_TRUE(db_->GetDevices()->empty());
  ASSERT_TRUE(world_.Plug(Sensor(701)));
  ASSERT_TRUE(WaitFor([&] { return Count("added", 701) == 2; }));
  ASSERT_EQ(db_->GetDevices()->size(), 1u);
  const int before = Readings(701);
  EXPECT_TRUE(WaitFor([&] { return Readings(701) >= before + 3; }));
}

TEST_F(ListenerTest, DeactivatedSensorStaysUnconnectedUntilUnplugged) {
  // Serials of 2^31 and above are kept without bit 31 by the device model; the listener's serial
  // strings carry the full number. Both must lead to the same wrapper.
  for (const uint32_t plugged : {801u, 0x80000001u}) {
    const uint32_t serial = DeviceSerial(plugged);
    SCOPED_TRACE(plugged);
    ASSERT_TRUE(world_.Plug(Sensor(plugged)));
    ASSERT_TRUE(WaitFor([&] { return Count("added", serial) == 1 && Readings(serial) >= 1; }));
    ASSERT_TRUE(manager_->DeactivateDevice(serial));
    ASSERT_TRUE(WaitFor([&] { return Count("removed", serial) == 1; }));
    ASSERT_TRUE(WaitFor([&] { return world_.Bus()->OpenHandles() == 0; }));

    // Several polls later it is still plugged, still refused, still not measured.
    const int readings = Readings(serial);
    std::this_thread::sleep_for(milliseconds(1500));
    EXPECT_EQ(Count("added", serial), 1);
    EXPECT_EQ(Readings(serial), readings);
    EXPECT_EQ(world_.Bus()->OpenHandles(), 0);

    // Unplugging it is reported (the listener saw it unopened), which forgets the wrapper without a
    // second "removed" (its departure was told when it was deactivated); the next time it is plugged
    // in, it is connected again.
    ASSERT_TRUE(world_.Unplug(plugged));
    ASSERT_TRUE(WaitFor([&] { return !manager_->GetDevice(serial); }));
    EXPECT_EQ(Count("removed", serial), 1);
    EXPECT_GE(log_->CountContaining("deviceUnplugged: "), 1);
    ASSERT_TRUE(world_.Plug(Sensor(plugged)));
    ASSERT_TRUE(WaitFor([&] { return Count("added", serial) == 2; }));
    EXPECT_FALSE(manager_->GetDevice(serial)->DoNotConnect());
    ASSERT_TRUE(world_.Unplug(plugged));
  }
}

TEST_F(ListenerTest, RemovedWhileOfflineConnectsAtTheNextPlug) {
  ASSERT_TRUE(world_.Plug(Sensor(901)));
  ASSERT_TRUE(WaitFor([&] { return Count("added", 901) == 1; }));
  ASSERT_TRUE(world_.Unplug(901));
  ASSERT_TRUE(WaitFor([&] { return Count("removed", 901) == 1; }));

  // The user removes the offline sensor: the manager forgets it, so plugging it in connects it.
  ASSERT_TRUE(manager_->DeactivateDevice(901));
  EXPECT_FALSE(manager_->GetDevice(901));
  ASSERT_TRUE(world_.Plug(Sensor(901)));
  ASSERT_TRUE(WaitFor([&] { return Count("added", 901) == 2; }));
  const int before = Readings(901);
  EXPECT_TRUE(WaitFor([&] { return Readings(901) >= before + 3; }));
}

TEST_F(ListenerTest, TwoPathsWithOneSerialGiveOneConnection) {
  // Two HID paths answer with the same serial, found in the same poll: one connection measures it,
  // the other is closed with one line; nothing is announced twice and nothing removed meanwhile.
  const auto model = [] {
    sim::SensorModel m;
    m.name = "Twin";
    sim::SensorChannel ch;
    ch.symbol = "T";
    ch.name = "Temperature";
    ch.unit = "°C";
    m.channels = {ch};
    return m;
  }();
  sim::VirtualSensorOptions opts;
  opts.clock = std::make_shared<sim::ScaledClock>(20.0);
  ASSERT_TRUE(world_.Bus()->Plug("sim/twin-a", std::make_shared<sim::VirtualSensor>(model, 1001, opts)));
  ASSERT_TRUE(world_.Bus()->Plug("sim/twin-b", std::make_shared<sim::VirtualSensor>(model, 1001, opts)));
  ASSERT_TRUE(WaitFor([&] { return Count("added", 1001) == 1 && Readings(1001) >= 3; }));
  ASSERT_TRUE(WaitFor([&] { return world_.Bus()->OpenHandles() == 1; })) << "the second path is closed";
  std::this_thread::sleep_for(milliseconds(1200));  // a few more polls
  EXPECT_EQ(Count("added", 1001), 1);
  EXPECT_EQ(Count("removed", 1001), 0);
  EXPECT_EQ(world_.Bus()->OpenHandles(), 1);
  EXPECT_EQ(log_->CountContaining("[1001] already connected, closing 'sim/twin-"), 1);
  ASSERT_TRUE(manager_->GetDevice(1001));
  EXPECT_TRUE(manager_->GetDevice(1001)->IsOnline());

  // Readings come from one loop: at most one per 50 ms period, not two.
  const int r0 = Readings(1001);
  const auto t0 = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(milliseconds(500));
  const int r1 = Readings(1001);
  const auto periods = (std::chrono::steady_clock::now() - t0) / milliseconds(50);
  EXPECT_LE(r1 - r0, periods + 2);
  world_.Bus()->Unplug("sim/twin-a");
  world_.Bus()->Unplug("sim/twin-b");
}

}  // namespace
}  // namespace tarn::tarn
