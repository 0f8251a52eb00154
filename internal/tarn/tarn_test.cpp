// The manager and its loops on virtual sensors reached through in-memory transports, with a real
// storage file. Sample periods are shrunk with the manager's time scale and the sensors' clocks are
// sped up by the same factor, so a minute period runs in a tenth of a second.
#include "internal/tarn/tarn.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <set>
#include <thread>

#include "internal/tarn/test_util.h"
#include "pkg/db/db.h"
#include "pkg/db/test_util.h"
#include "sim/device/in_memory_bus.h"
#include "sim/device/virtual_sensor.h"
#include "tarnbus/packet.h"
#include "tarnbus/tarndevice/tarndevice.h"

namespace tarn::tarn {
namespace {

using std::chrono::milliseconds;
using testing::WaitFor;

sim::SensorModel Model(uint16_t conversionMs, uint16_t pauseMs, int channels = 3) {
  sim::SensorModel m;
  m.name = "TH1";
  m.swMajor = 1;
  m.swMinor = 4;
  m.swDesc = "r2";
  m.conversionTime = conversionMs;
  m.pauseTime = pauseMs;
  const char* names[] = {"Temperature", "Humidity", "CO2", "Pressure"};
  const char* units[] = {"°C", "%", "ppm", "hPa"};
  for (int i = 0; i < channels; i++) {
    sim::SensorChannel ch;
    ch.symbol = std::string(1, static_cast<char>('A' + i));
    ch.name = names[i % 4];
    ch.unit = units[i % 4];
    ch.digits = 1;
    m.channels.push_back(ch);
  }
  return m;
}

// Whether d is a whole number (at least one) of periods. Stamps are wall-clock times at which the ticks
// fell due, read beside the steady clock that paces the ticks, so they sit on the tick grid to well
// within a millisecond.
bool WholePeriods(std::chrono::nanoseconds d, std::chrono::nanoseconds period) {
  const auto n = (d + period / 2) / period;
  const auto off = d - n * period;
  return n >= 1 && off < milliseconds(2) && off > -milliseconds(2);
}

// A wall clock that runs with the system clock and can be stepped while the loops run.
struct SteppedClock {
  std::atomic<int64_t> offsetMs{0};
  TimePoint Now() const { return std::chrono::system_clock::now() + milliseconds(offsetMs.load()); }
};

class ManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log_ = testing::CapturedLog::Install();
    db_ = testing::OpenDb(dir_.File("m.db"));
    ASSERT_TRUE(db_);
  }
  void TearDown() override {
    if (manager_) manager_->Shutdown();
    for (auto& c : conns_) {
      if (c->thread.joinable()) c->thread.join();
    }
    if (db_) (void)db_->Close();
    log_->Restore();
  }

  // The manager with loops `scale` times as slow as real (0.01: a 10 s period lasts 100 ms).
  void Start(double scale, std::shared_ptr<db::Db> db = nullptr, WallClock wall = nullptr) {
    scale_ = scale;
    manager_ = Tarn::New(stop_, db ? db : db_,
                         {WithoutListener(), WithTimeScale(scale), WithWallClock(std::move(wall)),
                          WithDataCallback([this](const SensorMeasurement& m) {
                            std::lock_guard lock(mu_);
                            measurements_.push_back(m);
                          }),
                          WithDeviceEventsCallback([this](const DeviceLifecycleEvent& e) {
                            std::lock_guard lock(mu_);
                            events_.push_back(e);
                          }),
                          WithRecordingEventsCallback([this](const Recording& r, bool active) {
                            std::lock_guard lock(mu_);
                            recordingEvents_.emplace_back(r, active);
                          })});
  }

  struct Conn {
    std::shared_ptr<sim::VirtualSensor> sensor;
    std::shared_ptr<sim::InMemoryBus> bus;
    std::thread thread;
  };

  // Plugs a virtual sensor: its connection runs on a thread of its own, as the listener does it.
  Conn& Connect(const sim::SensorModel& model, uint32_t serial, std::string path = "sim/1",
                bool bootloader = false, bool realTime = true) {
    sim::VirtualSensorOptions opts;
    opts.clock = std::make_shared<sim::ScaledClock>(1.0 / scale_);
    opts.bootloader = bootloader;
    auto conn = std::make_unique<Conn>();
    conn->sensor = std::make_shared<sim::VirtualSensor>(model, serial, opts);
    conn->bus = std::make_shared<sim::InMemoryBus>(conn->sensor, path, sim::InMemoryBusOptions{realTime});
    conn->thread = std::thread([m = manager_, bus = conn->bus] { m->HandleConnection(bus); });
    conns_.push_back(std::move(conn));
    return *conns_.back();
  }

  std::vector<DeviceLifecycleEvent> Events() {
    std::lock_guard lock(mu_);
    return events_;
  }
  std::vector<SensorMeasurement> Measurements() {
    std::lock_guard lock(mu_);
    return measurements_;
  }
  size_t MeasurementCount() {
    std::lock_guard lock(mu_);
    return measurements_.size();
  }
  int EventsOf(const std::string& type) {
    int n = 0;
    for (const auto& e : Events()) n += e.Type == type;
    return n;
  }
  bool WaitMeasurements(size_t n) {
    return WaitFor([&] { return MeasurementCount() >= n; });
  }
  size_t StoredValues(uint32_t serial, const std::string& hash, uint8_t ch) {
    size_t n = 0;
    EXPECT_TRUE(
        db_->GetValues(serial, hash, ch, std::nullopt, std::nullopt, false, false, [&](const db::TimeValue&) {
          n++;
          return true;
        }));
    return n;
  }
  std::chrono::nanoseconds Scaled(std::chrono::milliseconds d) const {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(d * scale_);
  }

  testing::TempDir dir_;
  std::shared_ptr<testing::CapturedLog> log_;
  std::shared_ptr<db::Db> db_;
  std::shared_ptr<Context> stop_ = Context::New();
  std::shared_ptr<Tarn> manager_;
  double scale_ = 1;
  std::vector<std::unique_ptr<Conn>> conns_;
  std::mutex mu_;
  std::vector<DeviceLifecycleEvent> events_;
  std::vector<SensorMeasurement> measurements_;
  std::vector<std::pair<Recording, bool>> recordingEvents_;
};

TEST_F(ManagerTest, AnnouncesMeasuresAndStoresOnlyWhileRecording) {
  Start(0.05);  // 1 s period → 50 ms
  auto& conn = Connect(Model(100, 200), 4711);
  ASSERT_TRUE(WaitFor([&] { return EventsOf("added") == 1; }));
  const auto added = Events()[0];
  const std::string hash = added.Hash;
  EXPECT_EQ(hash.size(), 7u);
  EXPECT_EQ(added.Serial, 4711u);
  EXPECT_TRUE(added.Online);
  EXPECT_EQ(added.Address, "sim/1") << "a path the topology cannot resolve is the address";
  ASSERT_TRUE(added.Properties);
  EXPECT_EQ(added.Properties->Name, "TH1");
  EXPECT_EQ(added.Properties->SwVers, "v1.4 (r2)");
  ASSERT_EQ(added.Properties->Channels.size(), 3u);
  EXPECT_EQ(added.Properties->Channels.at(1).Nb, 1);
  EXPECT_EQ(added.Properties->Channels.at(1).Name, "Temperature");
  EXPECT_EQ(added.Properties->Channels.at(3).Unit, "ppm");

  // Stored description and active row.
  auto stored = db_->GetDeviceProperties(4711, hash);
  ASSERT_TRUE(stored);
  EXPECT_EQ(Json::parse(*stored)["channels"]["2"]["name"], "Humidity");
  ASSERT_EQ(db_->GetDevices()->size(), 1u);
  auto wrapper = manager_->GetDevice(4711);
  ASSERT_TRUE(wrapper);
  EXPECT_TRUE(wrapper->IsOnline());
  EXPECT_EQ(wrapper->HashText(), hash);

  ASSERT_TRUE(WaitMeasurements(5));
  EXPECT_EQ(StoredValues(4711, hash, 1), 0u) << "nothing is stored outside a recording";

  const int commitsBefore = db::testing::WalCommits(dir_.File("m.db"));
  auto rec = manager_->StartRecording("r", "{}");
  ASSERT_TRUE(rec);
  const size_t atStart = MeasurementCount();
  ASSERT_TRUE(WaitMeasurements(atStart + 4));
  ASSERT_TRUE(manager_->StopRecording());
  const size_t stored1 = StoredValues(4711, hash, 1);
  EXPECT_GE(stored1, 3u);
  EXPECT_EQ(StoredValues(4711, hash, 2), stored1);
  EXPECT_EQ(StoredValues(4711, hash, 3), stored1);
  EXPECT_EQ(*db_->CountRecordingReferences(4711, hash), 1);
  auto stats = db_->GetRecordingDeviceStats(rec->ID);
  ASSERT_TRUE(stats);
  ASSERT_EQ(stats->size(), 1u);
  EXPECT_EQ((*stats)[0].number_of_samples, static_cast<int64_t>(stored1));

  // After the stop, at most a reading already under way is stored.
  const size_t afterStop = MeasurementCount();
  ASSERT_TRUE(WaitMeasurements(afterStop + 3));
  EXPECT_LE(StoredValues(4711, hash, 1), stored1 + 1);
  // One commit per reading, all channels together, besides the recording's start and end.
  EXPECT_LE(db::testing::WalCommits(dir_.File("m.db")) - commitsBefore,
            static_cast<int>(StoredValues(4711, hash, 1)) + 2);

  // Every reading: one value per channel keyed 1..3, all with the same time; the times follow the
  // ticks, one period apart (or a whole number of periods when the machine was slow).
  const auto ms = Measurements();
  const auto period = Scaled(milliseconds(1000));
  for (size_t i = 0; i < ms.size(); i++) {
    const auto& m = ms[i];
    EXPECT_EQ(m.Serial, 4711u);
    EXPECT_EQ(m.Hash, hash);
    ASSERT_EQ(m.Values.size(), 3u);
    for (uint8_t c = 1; c <= 3; c++) {
      ASSERT_EQ(m.Values.at(c).size(), 1u);
      EXPECT_EQ(m.Values.at(c)[0].Time, m.Values.at(1)[0].Time);
    }
    if (i >= 2) {  // the first reading is stamped before the first trigger, off the tick grid
      const auto d = m.Values.at(1)[0].Time - ms[i - 1].Values.at(1)[0].Time;
      EXPECT_TRUE(WholePeriods(d, period)) << "reading " << i << ": " << d.count();
    }
  }
  (void)conn;
}

TEST_F(ManagerTest, StampsFollowTheWallClockThroughSteps) {
  // The wall clock steps an hour forward, then two hours back, while a recording runs: every reading
  // is stamped with the wall-clock time of its tick and stored under the recording.
  SteppedClock wall;
  Start(0.05, nullptr, [&wall] { return wall.Now(); });
  Connect(Model(100, 0, 2), 404);
  ASSERT_TRUE(WaitMeasurements(2));
  auto rec = manager_->StartRecording("steps", "{}");
  ASSERT_TRUE(rec);
  struct Phase {
    int64_t offsetMs;
    size_t from = 0, to = 0;  // readings taken entirely within the phase
    TimePoint realFrom{}, realTo{};
  };
  std::vector<Phase> phases(3);
  phases[0].offsetMs = 0;
  phases[1].offsetMs = 3'600'000;
  phases[2].offsetMs = -3'600'000;
  for (auto& p : phases) {
    wall.offsetMs = p.offsetMs;
    p.realFrom = std::chrono::system_clock::now();
    // The reading delivered first may have been triggered before the step; the next ones were not.
    p.from = MeasurementCount() + 1;
    ASSERT_TRUE(WaitMeasurements(p.from + 3));
    p.to = MeasurementCount();
    p.realTo = std::chrono::system_clock::now();
  }
  ASSERT_TRUE(manager_->StopRecording());
  manager_->Shutdown();
  for (auto& c : conns_) c->thread.join();
  conns_.clear();

  const auto ms = Measurements();
  const std::string hash = Events()[0].Hash;
  std::set<int64_t> stored;
  ASSERT_TRUE(
      db_->GetRecordingValues(rec->ID, 404, hash, 2, std::nullopt, std::nullopt, [&](const db::TimeValue& v) {
        stored.insert(db::ToMillis(v.time));
        return true;
      }));
  for (const auto& p : phases) {
    SCOPED_TRACE(p.offsetMs);
    for (size_t i = p.from; i < p.to; i++) {
      const TimePoint t = ms[i].Values.at(2)[0].Time;
      EXPECT_GE(t, p.realFrom + milliseconds(p.offsetMs) - milliseconds(5)) << "reading " << i;
      EXPECT_LE(t, p.realTo + milliseconds(p.offsetMs)) << "reading " << i;
      EXPECT_EQ(stored.count(db::ToMillis(t)), 1u) << "reading " << i << " not stored under the recording";
    }
  }
}

TEST_F(ManagerTest, ReadingTriggeredBeforeTheStartBelongsToNoRecording) {
  // A reading belongs to the recording that ran when its tick fired: the reading in flight when a
  // recording starts (triggered, not yet read) is not stored under it, so the recording's count, its
  // export and its charts all begin with the first tick after the start.
  Start(0.05);
  sim::VirtualSensorOptions opts;
  opts.clock = std::make_shared<sim::ScaledClock>(20);
  opts.lateDelay = milliseconds(1000);
  auto sensor = std::make_shared<sim::VirtualSensor>(Model(100, 0, 2), 17, opts);
  auto bus =
      std::make_shared<sim::InMemoryBus>(sensor, "sim/17", sim::InMemoryBusOptions{true, milliseconds(3000)});
  std::thread t([m = manager_, bus] { m->HandleConnection(bus); });
  auto reads = [&] {
    size_t n = 0;
    for (const auto& r : sensor->Requests()) n += r.Cmd == tarnbus::kCmdReadCurrentData;
    return n;
  };
  ASSERT_TRUE(WaitMeasurements(2));
  // Right after a reading, the next read is most of a period away: make it a slow one and start the
  // recording while the loop waits for its answer.
  const size_t seen = MeasurementCount();
  ASSERT_TRUE(WaitMeasurements(seen + 1));
  const size_t before = reads();
  sensor->InjectFault(sim::Fault::Late, 1, tarnbus::kCmdReadCurrentData);
  ASSERT_TRUE(WaitFor([&] { return reads() > before; }));
  const size_t inFlight = MeasurementCount();
  auto rec = manager_->StartRecording("r", "{}");
  ASSERT_TRUE(rec);
  ASSERT_TRUE(WaitMeasurements(inFlight + 4));
  ASSERT_TRUE(manager_->StopRecording());
  bus->Close();
  t.join();

  const auto ms = Measurements();
  const std::string hash = Events()[0].Hash;
  std::vector<int64_t> stored;
  ASSERT_TRUE(
      db_->GetRecordingValues(rec->ID, 17, hash, 1, std::nullopt, std::nullopt, [&](const db::TimeValue& v) {
        stored.push_back(db::ToMillis(v.time));
        return true;
      }));
  ASSERT_FALSE(stored.empty());
  const int64_t late = db::ToMillis(ms[inFlight].Values.at(1)[0].Time);
  EXPECT_LT(ms[inFlight].Values.at(1)[0].Time, rec->Start)
      << "the slow reading was triggered before the start";
  EXPECT_EQ(std::count(stored.begin(), stored.end(), late), 0) << "the reading in flight was stored";
  EXPECT_EQ(stored.front(), db::ToMillis(ms[inFlight + 1].Values.at(1)[0].Time));
  auto stats = db_->GetRecordingDeviceStats(rec->ID);
  ASSERT_TRUE(stats && stats->size() == 1u);
  EXPECT_EQ((*stats)[0].number_of_samples, static_cast<int64_t>(stored.size()));
}

TEST_F(ManagerTest, SamplePeriodsFollowTheSensorTiming) {
  struct Case {
    uint16_t conversion, pause;
    milliseconds period;
  } cases[] = {
      {0, 0, milliseconds(1000)},
      {3000, 4000, milliseconds(10000)},
      {30000, 30000, milliseconds(120000)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "conversion " << c.conversion << " pause " << c.pause);
    // Each period runs as 80 ms.
    stop_ = Context::New();
    measurements_.clear();
    Start(80.0 / static_cast<double>(c.period.count()));
    Connect(Model(c.conversion, c.pause, 1), 100 + c.conversion);
    ASSERT_TRUE(WaitMeasurements(5));
    const auto ms = Measurements();
    const auto period = Scaled(c.period);
    int exact = 0;
    for (size_t i = 2; i < ms.size(); i++) {
      const auto d = std::chrono::duration_cast<std::chrono::nanoseconds>(ms[i].Values.at(1)[0].Time -
                                                                          ms[i - 1].Values.at(1)[0].Time);
      EXPECT_TRUE(WholePeriods(d, period)) << d.count();
      exact += WholePeriods(d, period) && d < period + period / 2;
    }
    EXPECT_GE(exact, 1);
    manager_->Shutdown();
    for (auto& conn : conns_) conn->thread.join();
    conns_.clear();
  }
}

TEST_F(ManagerTest, FirstTriggerFailsThenFirstTickReads) {
  Start(0.05);
  sim::VirtualSensorOptions opts;
  opts.clock = std::make_shared<sim::ScaledClock>(20);
  auto sensor = std::make_shared<sim::VirtualSensor>(Model(100, 0, 1), 9, opts);
  // The setup commands answer; the first trigger gets no answer at all.
  sensor->InjectFault(sim::Fault::NoAnswer, 1, tarnbus::kCmdTrigger);
  auto bus =
      std::make_shared<sim::InMemoryBus>(sensor, "sim/9", sim::InMemoryBusOptions{true, milliseconds(20)});
  const auto before = std::chrono::system_clock::now();
  std::thread t([m = manager_, bus] { m->HandleConnection(bus); });
  ASSERT_TRUE(WaitMeasurements(1));
  const auto first = Measurements()[0].Values.at(1)[0].Time;
  EXPECT_GE(first - before, Scaled(milliseconds(1000))) << "no reading before the first tick";
  EXPECT_EQ(log_->Count(log::Level::Error, "[9] trigger failed"), 1);
  bus->Close();
  t.join();
}

TEST_F(ManagerTest, ANotReadyReadingIsAskedAgainAndKeepsItsTick) {
  Start(0.05);
  auto& conn = Connect(Model(100, 0, 1), 21);
  ASSERT_TRUE(WaitMeasurements(2));
  // The next two reads meet a conversion that still runs; the third one gets the values.
  auto reads = [&] {
    size_t n = 0;
    for (const auto& r : conn.sensor->Requests()) n += r.Cmd == tarnbus::kCmdReadCurrentData;
    return n;
  };
  const size_t readsBefore = reads();
  conn.sensor->InjectFault(sim::Fault::NotReady, 2, tarnbus::kCmdReadCurrentData);
  const size_t seen = MeasurementCount();
  ASSERT_TRUE(WaitMeasurements(seen + 2));
  EXPECT_GE(reads() - readsBefore, 4u) << "two reads answered not ready, then two readings";
  const auto ms = Measurements();
  // Each reading carries its own tick: the retried one is neither lost nor stamped twice.
  EXPECT_LT(ms[seen - 1].Values.at(1)[0].Time, ms[seen].Values.at(1)[0].Time);
  EXPECT_LT(ms[seen].Values.at(1)[0].Time, ms[seen + 1].Values.at(1)[0].Time);
  EXPECT_EQ(log_->Count(log::Level::Error, "reading current data failed"), 0);
  conn.bus->Close();
  conn.thread.join();
  conns_.clear();
}

TEST_F(ManagerTest, UnplugEndsTheLoopAndAReconnectMeasuresAgain) {
  Start(0.05);
  auto& first = Connect(Model(100, 0), 55);
  ASSERT_TRUE(WaitMeasurements(2));
  auto wrapper = manager_->GetDevice(55);
  const auto firstDevice = wrapper->Device();
  first.bus->Close();  // unplugged: the transport closes
  first.thread.join();
  EXPECT_EQ(log_->Count(log::Level::Info, "[55] bus disconnected"), 1);
  ASSERT_EQ(EventsOf("removed"), 1);
  const auto removed = Events().back();
  EXPECT_EQ(removed.Type, "removed");
  EXPECT_FALSE(removed.Properties);
  EXPECT_FALSE(removed.Online);
  EXPECT_TRUE(removed.Address.empty());
  EXPECT_FALSE(wrapper->IsOnline());
  EXPECT_EQ(manager_->GetDevice(55), wrapper) << "an offline wrapper stays known";

  // The user hid the device meanwhile; the next connection makes its row active again.
  ASSERT_TRUE(db_->SetDeviceDeactivated(55, removed.Hash, true));
  ASSERT_TRUE(db_->GetDevices()->empty());
  const size_t before = MeasurementCount();
  Connect(Model(100, 0), 55, "sim/2");
  ASSERT_TRUE(WaitFor([&] { return EventsOf("added") == 2; }));
  ASSERT_TRUE(WaitMeasurements(before + 2));
  EXPECT_EQ(db_->GetDevices()->size(), 1u);
  EXPECT_NE(wrapper->Device(), firstDevice) << "the wrapper holds the new connection's device object";
  EXPECT_EQ(wrapper->Address(), "sim/2");
}

TEST_F(ManagerTest, DeactivateEndsTheLoopAndRefusesLaterConnections) {
  Start(0.05);
  auto& conn = Connect(Model(100, 0), 77);
  ASSERT_TRUE(WaitMeasurements(1));
  ASSERT_TRUE(manager_->DeactivateDevice(77));
  conn.thread.join();
  EXPECT_FALSE(conn.bus->IsOpen());
  EXPECT_EQ(EventsOf("removed"), 1);
  ASSERT_TRUE(manager_->GetDevice(77));
  EXPECT_TRUE(manager_->GetDevice(77)->DoNotConnect());
  ASSERT_TRUE(manager_->DeactivateDevice(12345)) << "an unknown serial changes nothing";

  // A connection that reaches the manager anyway is closed at once and not announced.
  const size_t before = MeasurementCount();
  auto& again = Connect(Model(100, 0), 77, "sim/3");
  again.thread.join();
  EXPECT_FALSE(again.bus->IsOpen());
  EXPECT_EQ(EventsOf("added"), 1);
  std::this_thread::sleep_for(milliseconds(150));
  EXPECT_EQ(MeasurementCount(), before);
}

TEST_F(ManagerTest, SecondConnectionOfAConnectedSerialIsRefused) {
  Start(0.05);
  Connect(Model(100, 0), 31, "sim/a");
  ASSERT_TRUE(WaitFor([&] { return EventsOf("added") == 1; }));
  auto& twin = Connect(Model(100, 0), 31, "sim/b");
  twin.thread.join();
  EXPECT_FALSE(twin.bus->IsOpen());
  EXPECT_EQ(EventsOf("added"), 1);
  EXPECT_EQ(EventsOf("removed"), 0);
  EXPECT_EQ(manager_->GetDevice(31)->Address(), "sim/a");
}

TEST_F(ManagerTest, BootloaderSensorIsClosedAndNotAnnounced) {
  Start(0.05);
  auto& conn = Connect(Model(100, 0), 66, "sim/boot", /*bootloader=*/true);
  conn.thread.join();
  EXPECT_FALSE(conn.bus->IsOpen());
  EXPECT_TRUE(Events().empty());
  EXPECT_FALSE(manager_->GetDevice(66));
  EXPECT_TRUE(db_->GetDevices()->empty());
  EXPECT_EQ(log_->CountContaining("[66] no capabilities record"), 1);
}

TEST_F(ManagerTest, FailedInterrogationClosesWithoutEvent) {
  Start(0.05);
  sim::VirtualSensorOptions opts;
  auto sensor = std::make_shared<sim::VirtualSensor>(Model(100, 0), 8, opts);
  sensor->InjectFault(sim::Fault::NoAnswer, 100, tarnbus::kCmdDiscover);
  auto bus = std::make_shared<sim::InMemoryBus>(sensor, "sim/mute", sim::InMemoryBusOptions{false});
  manager_->HandleConnection(bus);
  EXPECT_FALSE(bus->IsOpen());
  EXPECT_TRUE(Events().empty());
  EXPECT_EQ(log_->Count(log::Level::Error, "Could not create tarn device on path 'sim/mute'"), 1);
}

// On quit the programs shut the manager down while a sensor may still be interrogated; the exchange
// that the shutdown cuts short is no fault of the sensor and must not be logged as one.
TEST_F(ManagerTest, InterrogationCutByShutdownIsNotAnError) {
  Start(0.05);
  sim::VirtualSensorOptions opts;
  auto sensor = std::make_shared<sim::VirtualSensor>(Model(100, 0), 8, opts);
  sensor->InjectFault(sim::Fault::NoAnswer, 100, tarnbus::kCmdDiscover);
  // In real time: the unanswered exchange is still waiting for its time-out when the shutdown comes.
  auto bus = std::make_shared<sim::InMemoryBus>(sensor, "sim/quit", sim::InMemoryBusOptions{true});
  std::thread handler([&] { manager_->HandleConnection(bus); });
  ASSERT_TRUE(WaitFor([&] { return !sensor->Requests().empty(); }));
  manager_->Shutdown();  // waits for the handler
  handler.join();
  EXPECT_TRUE(Events().empty());
  EXPECT_EQ(log_->CountContaining("Could not create tarn device"), 0);
}

TEST_F(ManagerTest, FailedReactivationIsLoggedAndStillMeasured) {
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open(dir_.File("m.db").c_str(), &raw), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(raw,
                         "CREATE TRIGGER refuse BEFORE UPDATE OF is_deactivated ON device "
                         "BEGIN SELECT RAISE(ABORT, 'reactivation refused'); END",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(raw);
  Start(0.05);
  Connect(Model(100, 0), 21);
  ASSERT_TRUE(WaitMeasurements(2));
  EXPECT_EQ(EventsOf("added"), 1);
  EXPECT_EQ(log_->CountContaining("could not reactivate device 21/"), 1);
}

TEST_F(ManagerTest, StopSignalEndsEveryLoopWithoutALine) {
  Start(0.05);
  Connect(Model(100, 0), 1, "sim/1");
  Connect(Model(100, 0), 2, "sim/2");
  ASSERT_TRUE(WaitFor([&] { return EventsOf("added") == 2; }));
  stop_->Cancel();
  for (auto& c : conns_) c->thread.join();
  EXPECT_EQ(log_->CountContaining("bus disconnected"), 0);
  EXPECT_EQ(EventsOf("removed"), 2);
}

TEST_F(ManagerTest, StorageClosedUnderRunningLoopsOnlyLogs) {
  Start(0.05);
  Connect(Model(100, 0), 3);
  ASSERT_TRUE(WaitMeasurements(1));
  ASSERT_TRUE(manager_->StartRecording("r", "{}"));
  ASSERT_TRUE(db_->Close());
  const size_t n = MeasurementCount();
  ASSERT_TRUE(WaitMeasurements(n + 3)) << "the loop keeps measuring";
  EXPECT_GE(log_->CountContaining("insert recording value failed: "), 3);
  auto stop = manager_->StopRecording();
  ASSERT_FALSE(stop);
  EXPECT_TRUE(manager_->GetRecordingState().Active) << "a failed stop leaves the recording running";
}

TEST_F(ManagerTest, RecordingControlStates) {
  Start(1);
  // Idle: stop answers none, no callback.
  auto none = manager_->StopRecording();
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
  EXPECT_TRUE(recordingEvents_.empty());

  auto rec = manager_->StartRecording("A", R"({"description":"x"})");
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->Name, "A");
  ASSERT_EQ(recordingEvents_.size(), 1u);
  EXPECT_TRUE(recordingEvents_[0].second);
  EXPECT_EQ(recordingEvents_[0].first.ID, rec->ID);

  auto state = manager_->GetRecordingState();
  EXPECT_TRUE(state.Active);
  ASSERT_TRUE(state.Rec);
  EXPECT_EQ(state.Rec->Properties, R"({"description":"x"})");

  auto twice = manager_->StartRecording("B", "{}");
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().Message(), "recording already active");
  EXPECT_EQ(recordingEvents_.size(), 1u);

  auto ended = manager_->StopRecording();
  ASSERT_TRUE(ended && *ended);
  EXPECT_NE((*ended)->End, TimePoint{});
  ASSERT_EQ(recordingEvents_.size(), 2u);
  EXPECT_FALSE(recordingEvents_[1].second);
  EXPECT_EQ(recordingEvents_[1].first.End, (*ended)->End);
  EXPECT_FALSE(manager_->GetRecordingState().Active);

  // Storage failing: the start fails and nothing changes.
  ASSERT_TRUE(db_->Close());
  auto failed = manager_->StartRecording("C", "{}");
  ASSERT_FALSE(failed);
  EXPECT_FALSE(manager_->GetRecordingState().Active);
  EXPECT_EQ(recordingEvents_.size(), 2u);
}

TEST_F(ManagerTest, NotInitializedWithoutStorage) {
  auto bare = Tarn::New(Context::New(), nullptr, {WithoutListener()});
  auto start = bare->StartRecording("x", "{}");
  ASSERT_FALSE(start);
  EXPECT_EQ(start.error().Message(), "tarn is not initialized");
  auto stop = bare->StopRecording();
  ASSERT_FALSE(stop);
  EXPECT_EQ(stop.error().Message(), "tarn is not initialized");
  EXPECT_FALSE(bare->GetRecordingState().Active);
}

TEST_F(ManagerTest, OpenRecordingOfAnEarlierRunIsNotResumed) {
  auto leftOpen = db_->CreateRecording("crashed", "{}");
  ASSERT_TRUE(leftOpen);
  Start(0.05);
  EXPECT_FALSE(manager_->GetRecordingState().Active);
  Connect(Model(100, 0), 12);
  ASSERT_TRUE(WaitMeasurements(3));
  auto stats = db_->GetRecordingDeviceStats(leftOpen->id);
  ASSERT_TRUE(stats);
  EXPECT_TRUE(stats->empty());
}

}  // namespace
}  // namespace tarn::tarn
