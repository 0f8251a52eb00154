// A recorded sensor unplugged from the virtual bus and plugged back: the pages hear of it, the desktop
// shows one notification, and the recording gets a note for each end of the gap.
#include <gtest/gtest.h>

#include "internal/service/dispatcher.h"
#include "internal/service/fake_shell.h"
#include "internal/tarn/test_util.h"
#include "sim/demo.h"

namespace tarn::service {
namespace {

using testing::WaitFor;

class DisconnectAlarm : public ::testing::Test {
 protected:
  void SetUp() override {
    log_ = testing::CapturedLog::Install();
    db_ = testing::OpenDb(dir_.File("a.db"));
    ASSERT_TRUE(db_);
    TarnSensorService::Config cfg;
    cfg.Db = db_;
    cfg.Events = &shell_;
    cfg.Notify = &shell_;
    svc_ = std::make_shared<TarnSensorService>(cfg);
    manager_ = tarn::Tarn::New(
        stop_, db_,
        {tarn::WithHidApi(world_.Bus()), tarn::WithTopology(world_.Topology()), tarn::WithTimeScale(0.05),
         tarn::WithDeviceEventsCallback(
             [this](const tarn::DeviceLifecycleEvent& e) { svc_->OnDeviceEvent(e); })});
    svc_->SetTarn(manager_);
  }
  void TearDown() override {
    stop_->Cancel();
    manager_->Shutdown();
    (void)db_->Close();
    log_->Restore();
  }
  std::vector<Json> AlarmEvents() const {
    std::vector<Json> out;
    for (const auto& e : shell_.Events()) {
      if (e.name == kSensorAlarms) out.push_back(e.items[0]);
    }
    return out;
  }
  size_t Stored(int64_t rec, uint32_t serial) {
    auto devs = db_->GetRecordingDevices(rec);
    if (!devs) return 0;
    size_t n = 0;
    for (const auto& d : *devs) n += d.serial == serial;
    return n;
  }

  testing::TempDir dir_;
  std::shared_ptr<testing::CapturedLog> log_;
  sim::DemoWorld world_{sim::DemoWorld::Options{20.0}};
  std::shared_ptr<db::Db> db_;
  FakeShell shell_;
  std::shared_ptr<TarnSensorService> svc_;
  std::shared_ptr<Context> stop_ = Context::New();
  std::shared_ptr<tarn::Tarn> manager_;
};

TEST_F(DisconnectAlarm, UnplugAndReplugDuringARecording) {
  sim::PlugRequest recorded, bystander;
  recorded.serial = 41;
  bystander.serial = 42;
  ASSERT_TRUE(world_.Plug(recorded));
  auto rec = svc_->StartRecording("run", std::nullopt);
  ASSERT_TRUE(rec);
  ASSERT_TRUE(WaitFor([&] { return Stored(rec->ID, 41) == 1; }));
  // A sensor without values in the recording raises nothing.
  ASSERT_TRUE(world_.Plug(bystander));
  ASSERT_TRUE(WaitFor([&] { return manager_->GetDevice(42) != nullptr; }));
  ASSERT_TRUE(world_.Unplug(42));

  ASSERT_TRUE(world_.Unplug(41));
  // The event goes out before the notification: wait for both.
  ASSERT_TRUE(WaitFor([&] { return !AlarmEvents().empty() && !shell_.Notifications().empty(); }));
  auto events = AlarmEvents();
  ASSERT_EQ(events.size(), 1u);
  ASSERT_EQ(events[0].size(), 1u);
  EXPECT_EQ(events[0][0]["serial"], 41);
  EXPECT_EQ(events[0][0]["recordingId"], rec->ID);
  EXPECT_EQ(svc_->GetAlarms().size(), 1u);
  auto notifications = shell_.Notifications();
  ASSERT_EQ(notifications.size(), 1u);
  EXPECT_NE(notifications[0].body.find("41"), std::string::npos) << notifications[0].body;
  auto notes = db_->GetNotes(rec->ID);
  ASSERT_TRUE(notes);
  ASSERT_EQ(notes->size(), 1u);
  EXPECT_EQ((*notes)[0].kind, "disconnect");

  // Acknowledged through the bridge: the banner goes, the dropout is still followed.
  ServiceDispatcher dispatcher(svc_, 1);
  EXPECT_EQ(dispatcher.CallSync("AcknowledgeAlarm", Json::array({41})), Json({{"result", nullptr}}));
  EXPECT_EQ(dispatcher.CallSync("GetAlarms", Json::array()), Json({{"result", Json::array()}}));

  ASSERT_TRUE(world_.Plug(recorded));
  ASSERT_TRUE(WaitFor([&] { return db_->GetNotes(rec->ID)->size() == 2; }));
  notes = db_->GetNotes(rec->ID);
  EXPECT_EQ((*notes)[1].kind, "reconnect");
  EXPECT_NE((*notes)[1].text.find("back online after"), std::string::npos) << (*notes)[1].text;
  EXPECT_EQ(shell_.Notifications().size(), 1u);
  EXPECT_TRUE(svc_->GetAlarms().empty());
  ASSERT_TRUE(svc_->StopRecording());
}

// Dropping out and coming back before anyone acknowledged clears the banner by itself.
TEST_F(DisconnectAlarm, ReturnClearsTheBanner) {
  sim::PlugRequest s;
  s.serial = 43;
  ASSERT_TRUE(world_.Plug(s));
  auto rec = svc_->StartRecording("run", std::nullopt);
  ASSERT_TRUE(rec);
  ASSERT_TRUE(WaitFor([&] { return Stored(rec->ID, 43) == 1; }));
  ASSERT_TRUE(world_.Unplug(43));
  ASSERT_TRUE(WaitFor([&] { return svc_->GetAlarms().size() == 1; }));
  ASSERT_TRUE(world_.Plug(s));
  // The banner's state changes before its event and the note are out: wait for all three.
  ASSERT_TRUE(WaitFor([&] {
    return svc_->GetAlarms().empty() && AlarmEvents().size() == 2 && db_->GetNotes(rec->ID)->size() == 2;
  }));
  auto events = AlarmEvents();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_TRUE(events[1].empty());
  ASSERT_TRUE(svc_->StopRecording());
}

}  // namespace
}  // namespace tarn::service
