// The measurement readers against virtual sensors: periods, trigger-time stamps, disconnection, Stop with
// a full queue, errors offered without waiting, fast-mode dating across the 16-bit wrap and the poll
// interval's adaptation. Waits are scaled (a 1 s period runs in 50 ms) and the sensors' clocks with them.
#include "tarnbus/tarndevice/readers.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <future>
#include <mutex>
#include <thread>

#include "sim/device/in_memory_bus.h"
#include "sim/device/virtual_sensor.h"

namespace tarn::tarnbus::tarndevice {
namespace {

using namespace std::chrono_literals;
using sim::InMemoryBus;
using sim::VirtualSensor;

// Records when each request is sent, in front of the in-memory transport.
class RecordingBus : public Bus {
 public:
  explicit RecordingBus(std::shared_ptr<Bus> inner) : inner_(std::move(inner)) {}
  void Close() override { inner_->Close(); }
  bool IsOpen() override { return inner_->IsOpen(); }
  void OnClose(std::function<void()> cb) override { inner_->OnClose(std::move(cb)); }
  void Open() override { inner_->Open(); }
  std::string Path() override { return inner_->Path(); }
  Result<TarnRxPkg> Transfer(TarnTxPkg& tx) override {
    {
      std::lock_guard lk(mu_);
      log_.push_back({tx.Cmd, SteadyClock::now()});
    }
    return inner_->Transfer(tx);
  }
  std::vector<std::pair<uint8_t, SteadyClock::time_point>> Log() const {
    std::lock_guard lk(mu_);
    return log_;
  }

 private:
  std::shared_ptr<Bus> inner_;
  mutable std::mutex mu_;
  std::vector<std::pair<uint8_t, SteadyClock::time_point>> log_;
};

struct Rig {
  std::shared_ptr<VirtualSensor> sensor;
  std::shared_ptr<RecordingBus> bus;
  std::shared_ptr<const TarnDevice> device;
};

Rig MakeRig(sim::SensorModel model, std::shared_ptr<sim::SimClock> clock,
            sim::VirtualSensorOptions opts = {}) {
  opts.clock = std::move(clock);
  Rig r;
  r.sensor = std::make_shared<VirtualSensor>(std::move(model), 4242, opts);
  r.bus = std::make_shared<RecordingBus>(
      std::make_shared<InMemoryBus>(r.sensor, "sim:readers", sim::InMemoryBusOptions{.realTime = false}));
  auto dev = CreateTarnDevice(CreateTarnbus(r.bus));
  EXPECT_TRUE(dev) << dev.error().Message();
  r.device = *dev;
  return r;
}

sim::SensorModel Timing(uint16_t conversion, uint16_t pause, size_t channels = 2) {
  auto m = sim::GenericModel(channels);
  m.conversionTime = conversion;
  m.pauseTime = pause;
  return m;
}

// Receives from the queue until `n` values came, it closed, or the time-out passed.
std::vector<std::shared_ptr<const Measurement>> Take(MeasurementQueue& ch, size_t n,
                                                     SteadyClock::duration timeout = 10s) {
  std::vector<std::shared_ptr<const Measurement>> out;
  const auto end = SteadyClock::now() + timeout;
  while (out.size() < n) {
    auto r = ch.ReceiveUntil(end);
    if (r.status != MeasurementQueue::RecvStatus::kValue) break;
    out.push_back(*r.value);
  }
  return out;
}

// Calls f on another thread; a call that does not return within the time-out ends the test binary with
// a message instead of leaving it stuck.
bool ReturnsWithin(std::function<bool()> f, std::chrono::seconds timeout, const char* what) {
  std::promise<bool> done;
  auto result = done.get_future();
  std::thread t([&] { done.set_value(f()); });
  if (result.wait_for(timeout) != std::future_status::ready) {
    std::fprintf(stderr, "%s did not return within %llds\n", what, static_cast<long long>(timeout.count()));
    std::abort();
  }
  t.join();
  return result.get();
}

TEST(Readers, SamplingPeriods) {
  struct Case {
    uint16_t conversion, pause;
    Duration asked, got;
  } cases[] = {
      {120, 30, 10ms, 200ms},  // 200 ms, a multiple already
      {60, 0, 10ms, 100ms},    // 110 ms rounds down
      {100, 0, 10ms, 200ms},   // 150 ms: halves away from zero
      {250, 0, 10ms, 300ms},  {250, 0, 1s, 1s}, {0, 0, 0ms, 100ms},
  };
  auto clock = std::make_shared<sim::ManualClock>();
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.conversion << "+" << c.pause);
    Rig rig = MakeRig(Timing(c.conversion, c.pause), clock);
    auto r = NewMeasurementReader(rig.device);
    EXPECT_EQ(r->SamplingPeriod(), std::max<Duration>(1s, c.got));
    EXPECT_EQ(r->SetSamplingPeriod(c.asked), c.got);
    EXPECT_EQ(r->SamplingPeriod(), c.got);
  }
  // Options run after the default period is set.
  Rig rig = MakeRig(Timing(250, 0), clock);
  auto r = NewMeasurementReader(rig.device, {[](MeasurementReader& m) { m.SetSamplingPeriod(5s); }});
  EXPECT_EQ(r->SamplingPeriod(), 5s);
}

TEST(Readers, MeasurementsCarryTheirTriggerTimes) {
  constexpr double kScale = 0.05;  // 1 s runs as 50 ms
  Rig rig = MakeRig(Timing(250, 0), std::make_shared<sim::ScaledClock>(1 / kScale));
  auto r = NewMeasurementReader(rig.device, {ReaderWithTimeScale(kScale)});
  ASSERT_EQ(r->SamplingPeriod(), 1s);

  const auto before = std::chrono::system_clock::now();
  ASSERT_TRUE(r->Start());
  EXPECT_FALSE(r->Start());
  auto ch = r->Ch();
  const auto ms = Take(*ch, 4);
  const auto after = std::chrono::system_clock::now();
  ASSERT_TRUE(r->Stop());
  EXPECT_FALSE(r->Stop());
  ASSERT_EQ(ms.size(), 4u);

  // The first cycle is stamped when it began; later ones with the tick they belong to, a whole number of
  // (scaled) periods after the first.
  EXPECT_GE(ms[0]->Time, before);
  EXPECT_LT(ms[0]->Time, after);
  const auto period = std::chrono::duration_cast<TimePoint::duration>(Duration(50ms));
  for (size_t i = 1; i < ms.size(); ++i) {
    const auto d = ms[i]->Time - ms[0]->Time;
    EXPECT_EQ(d.count() % period.count(), 0) << "measurement " << i;
    EXPECT_GE(d, period * static_cast<int>(i));
    EXPECT_LE(ms[i]->Time, after);
  }
  for (const auto& m : ms) {
    EXPECT_EQ(m->Flags, 0) << "read before the conversion was done";
    EXPECT_EQ(m->Value.size(), 2u);
  }

  // Each trigger is followed by a read no sooner than the (scaled) conversion time.
  const auto log = rig.bus->Log();
  int pairs = 0;
  for (size_t i = 0; i + 1 < log.size(); ++i) {
    if (log[i].first != kCmdTrigger) continue;
    ASSERT_EQ(log[i + 1].first, kCmdReadCurrentData);
    EXPECT_GE(log[i + 1].second - log[i].second, 12500us);
    ++pairs;
  }
  EXPECT_GE(pairs, 4);

  // A new run gets new queues; the closed ones of the last run stay closed.
  EXPECT_TRUE(ch->Closed());
  ASSERT_TRUE(r->Start());
  EXPECT_NE(r->Ch(), ch);
  EXPECT_EQ(Take(*r->Ch(), 1).size(), 1u);
  EXPECT_TRUE(r->Stop());
}

TEST(Readers, DisconnectEndsTheReader) {
  // 200 ms between cycles, so the unplug below falls into the wait for the next tick.
  constexpr double kScale = 0.2;
  Rig rig = MakeRig(Timing(250, 0), std::make_shared<sim::ScaledClock>(1 / kScale));
  auto r = NewMeasurementReader(rig.device, {ReaderWithTimeScale(kScale)});
  ASSERT_TRUE(r->Start());
  auto ch = r->Ch();
  auto err = r->Err();
  ASSERT_EQ(Take(*ch, 1).size(), 1u);

  rig.device->Bus()->Disconnect();
  auto e = err->ReceiveFor(5s);
  ASSERT_EQ(e.status, ErrorQueue::RecvStatus::kValue);
  EXPECT_TRUE(Is(*e.value, kReaderDisconnectedError));
  EXPECT_EQ(e.value->Message(), "disconnected");
  // The queue closes (after what was still in it).
  while (true) {
    auto m = ch->ReceiveFor(5s);
    ASSERT_NE(m.status, MeasurementQueue::RecvStatus::kTimeout);
    if (m.status == MeasurementQueue::RecvStatus::kClosed) break;
  }
  EXPECT_TRUE(err->Closed());
  for (int i = 0; i < 500 && r->Running(); ++i) std::this_thread::sleep_for(1ms);
  EXPECT_FALSE(r->Running());
  EXPECT_FALSE(r->Stop());
}

TEST(Readers, StopReturnsWithAFullQueue) {
  constexpr double kScale = 0.01;
  Rig rig = MakeRig(Timing(10, 0), std::make_shared<sim::ScaledClock>(1 / kScale));
  auto r = NewMeasurementReader(rig.device, {ReaderWithTimeScale(kScale)});
  ASSERT_TRUE(r->Start());
  auto ch = r->Ch();
  // Nobody reads: the queue fills up and the thread waits for room.
  for (int i = 0; i < 5000 && ch->Size() < kMeasurementQueueCapacity; ++i) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(ch->Size(), kMeasurementQueueCapacity);
  std::this_thread::sleep_for(30ms);  // a few more periods: the thread is blocked now
  EXPECT_TRUE(ReturnsWithin([&] { return r->Stop(); }, 10s, "Stop with a full queue"));
  EXPECT_TRUE(ch->Closed());
  EXPECT_FALSE(r->Running());
}

TEST(Readers, ErrorsAreOfferedWithoutWaiting) {
  constexpr double kScale = 0.01;
  Rig rig = MakeRig(Timing(10, 0), std::make_shared<sim::ScaledClock>(1 / kScale));
  // Three cycles in a row without answers: one error waits, the others are dropped, and the reader goes on.
  rig.sensor->InjectFault(sim::Fault::NoAnswer, 3, kCmdTrigger);
  auto r = NewMeasurementReader(rig.device, {ReaderWithTimeScale(kScale)});
  ASSERT_TRUE(r->Start());
  ASSERT_EQ(Take(*r->Ch(), 3).size(), 3u);
  auto err = r->Err();
  EXPECT_EQ(err->Size(), 1u);
  auto e = err->TryReceive();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Message(), "rx timeout");
  EXPECT_FALSE(err->TryReceive());
  EXPECT_TRUE(r->Stop());
}

TEST(FastMode, SampleDating) {
  const TimePoint t0{std::chrono::seconds(1700000000)};
  struct Case {
    uint32_t record;
    uint16_t sample;
    Duration before;
  } cases[] = {
      {1000, 1000, 0ms},
      {1000, 968, 1ms},                 // 32 ticks of 31.25 µs
      {0x12345, 0x2345, 0ms},           // only the low 16 bits of the record count
      {0x10005, 65500, 1281250ns},      // wrapped: 41 ticks
      {0, 1, Duration(65535 * 31250)},  // the longest distance the counter can tell
  };
  for (const auto& c : cases) {
    EXPECT_EQ(t0 - FastModeSampleTime(t0, c.record, c.sample), c.before) << c.record << "/" << c.sample;
  }
}

TEST(FastMode, PollIntervalSteps) {
  struct Case {
    int interval, reads, next;
  } cases[] = {
      {20, 3, 40},  {20, 0, 40},    {480, 5, 500}, {500, 0, 500}, {40, 6, 40},
      {40, 19, 40}, {500, 25, 480}, {40, 20, 20},  {20, 25, 20},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(NextFastPollInterval(std::chrono::milliseconds(c.interval), c.reads).count(), c.next)
        << c.interval << " ms, " << c.reads << " reads";
  }
}

TEST(FastMode, DatesSamplesAcrossTheCounterWrap) {
  auto clock = std::make_shared<sim::ManualClock>();
  // 128 samples a second on one channel: 250 ticks apart; the 16-bit counter wraps after 2.048 s.
  Rig rig = MakeRig(Timing(10, 0, 1), clock, {.fastModeRate = 128.0f});
  clock->Advance(2s);
  auto r = NewFastModeMeasurementReader(rig.device);
  EXPECT_EQ(r->TarnDevice(), rig.device);
  ASSERT_TRUE(r->Start());
  auto ch = r->Ch();
  ASSERT_EQ(Take(*ch, 257).size(), 257u);  // samples 0 to 256, taken at 0 s to 2 s

  // Samples 257 to 264, at ticks 64250 to 66000: the counter wraps between the sixth and the seventh.
  const auto before = std::chrono::system_clock::now();
  clock->Advance(62500us);
  const auto ms = Take(*ch, 8);
  const auto after = std::chrono::system_clock::now();
  ASSERT_EQ(ms.size(), 8u);
  for (size_t i = 1; i < ms.size(); ++i) {
    EXPECT_EQ(ms[i]->Time - ms[i - 1]->Time, 7812500ns) << "sample " << i;
  }
  // The newest sample was taken when the sensor answered: at the request.
  EXPECT_GE(ms.back()->Time, before);
  EXPECT_LE(ms.back()->Time, after);
  for (const auto& m : ms) {
    EXPECT_EQ(m->Counter, 0);
    EXPECT_EQ(m->Flags, 0);
    ASSERT_EQ(m->Value.size(), 1u);
  }
  EXPECT_TRUE(r->Stop());
  EXPECT_FALSE(r->Stop());
}

TEST(FastMode, IntervalFollowsTheDataRate) {
  // The sensor's clock moves only when told, so each cycle's reads are known whatever the machine's speed.
  auto clock = std::make_shared<sim::ManualClock>();
  Rig rig = MakeRig(Timing(10, 0, 1), clock, {.fastModeRate = 100.0f});
  auto r = NewFastModeMeasurementReader(rig.device, {FastReaderWithTimeScale(0.1)});
  std::mutex mu;
  std::vector<std::pair<int, int>> cycles;  // reads, next interval in ms
  Waiter cycled;
  r->SetCycleObserver([&](int reads, std::chrono::milliseconds next) {
    {
      std::lock_guard lk(mu);
      cycles.emplace_back(reads, static_cast<int>(next.count()));
    }
    cycled.Notify();
  });
  auto waitFor = [&](const std::function<bool()>& done) {
    const auto end = SteadyClock::now() + 20s;
    while (SteadyClock::now() < end) {
      {
        std::lock_guard lk(mu);
        if (done()) return true;
      }
      cycled.WaitUntil(end);
    }
    return false;
  };
  ASSERT_TRUE(r->Start());
  auto ch = r->Ch();
  std::thread consumer([&] {
    while (ch->Receive()) {
    }
  });

  // Little arrives (one read per cycle): the interval grows by 20 ms a cycle.
  ASSERT_TRUE(waitFor([&] { return cycles.size() >= 4; }));
  // Then 3 s of samples at once: 300 samples, 34 reads in one cycle; the interval shrinks by 20 ms, and
  // grows again in the quiet cycle after it.
  clock->Advance(3s);
  ASSERT_TRUE(waitFor([&] { return cycles.size() >= 2 && cycles[cycles.size() - 2].first >= 20; }));
  EXPECT_TRUE(r->Stop());
  consumer.join();

  std::lock_guard lk(mu);
  int interval = 20;
  int bursts = 0;
  for (const auto& [reads, next] : cycles) {
    if (reads >= 20) {
      ++bursts;
      EXPECT_EQ(reads, 34);
      EXPECT_EQ(next, interval - 20);
    } else {
      EXPECT_EQ(reads, 1);
      EXPECT_EQ(next, std::min(interval + 20, 500));
    }
    interval = next;
  }
  EXPECT_EQ(bursts, 1);
}

TEST(FastMode, DisconnectOffersErrorsUntilStopped) {
  auto clock = std::make_shared<sim::ManualClock>();
  Rig rig = MakeRig(Timing(10, 0, 1), clock, {.fastModeRate = 100.0f});
  auto r = NewFastModeMeasurementReader(rig.device, {FastReaderWithTimeScale(0.1)});
  ASSERT_TRUE(r->Start());
  auto err = r->Err();
  rig.device->Bus()->Disconnect();
  auto e = err->ReceiveFor(5s);
  ASSERT_EQ(e.status, ErrorQueue::RecvStatus::kValue);
  EXPECT_EQ(e.value->Message(), "hid device closed");
  // It keeps polling (and failing) until its owner stops it.
  e = err->ReceiveFor(5s);
  EXPECT_EQ(e.status, ErrorQueue::RecvStatus::kValue);
  EXPECT_TRUE(r->Running());
  EXPECT_TRUE(r->Stop());
  EXPECT_TRUE(err->Closed());
}

TEST(FastMode, StopReturnsWithAFullQueue) {
  auto clock = std::make_shared<sim::ManualClock>();
  Rig rig = MakeRig(Timing(10, 0, 1), clock, {.fastModeRate = 100.0f});
  clock->Advance(5s);  // 500 samples wait
  auto r = NewFastModeMeasurementReader(rig.device);
  ASSERT_TRUE(r->Start());
  auto ch = r->Ch();
  for (int i = 0; i < 5000 && ch->Size() < kFastModeQueueCapacity; ++i) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(ch->Size(), kFastModeQueueCapacity);
  EXPECT_TRUE(ReturnsWithin([&] { return r->Stop(); }, 10s, "Stop with a full queue"));
  EXPECT_FALSE(r->Running());
}

}  // namespace
}  // namespace tarn::tarnbus::tarndevice
