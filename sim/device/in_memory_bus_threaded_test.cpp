// Concurrency of the virtual sensor and the in-memory bus (run under the thread sanitizer).
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "sim/device/in_memory_bus.h"
#include "sim/device/virtual_sensor.h"

namespace tarn::sim {
namespace {

using namespace std::chrono_literals;
namespace tb = tarn::tarnbus;

// Four threads each send 200 requests, alternating trigger and read-current-data, to one sensor on
// a 100x clock. A fifth thread injects 100 one-shot NoAnswer faults and status events meanwhile.
// The bound of 4 × 200 − 100 = 700 answers allows one lost answer per injected fault.
TEST(VirtualSensorThreadsTest, ConcurrentReportsAndKnobs) {
  auto s = VirtualSensor::FromCatalogue("tarn-m1", 7, {.clock = std::make_shared<ScaledClock>(100.0)});
  ASSERT_TRUE(s);
  VirtualSensor& sensor = **s;
  std::atomic<int> answered{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        tb::TarnTxPkg tx{1,
                         static_cast<uint8_t>(i % 2 ? tb::kCmdTrigger : tb::kCmdReadCurrentData),
                         {},
                         static_cast<uint8_t>(t & 3)};
        auto packed = tx.Pack();
        std::vector<uint8_t> report{0};
        report.insert(report.end(), packed.begin(), packed.end());
        // 65 bytes: the report id plus a 64-byte packet.
        report.resize(65);
        if (auto r = sensor.HandleOutputReport(report)) {
          auto d = tb::RxPkgFromData(r->bytes);
          EXPECT_TRUE(d.pkg.has_value());
          answered++;
        }
      }
    });
  }
  threads.emplace_back([&] {
    for (int i = 0; i < 100; ++i) {
      sensor.InjectFault(Fault::NoAnswer, 1);
      sensor.AddSensorStatusEvent(4);
      (void)sensor.Requests();
    }
  });
  for (auto& th : threads) th.join();
  EXPECT_GE(answered.load(), 800 - 100);
}

// The sensor never answers and the timeout is ten seconds, so Transfer sits in WaitOpen until the
// closer thread closes the bus after 50 ms. The test expects kRxTimeout well under five seconds
// and exactly one callback.
TEST(InMemoryBusThreadsTest, CloseEndsAWaitingExchange) {
  auto s = VirtualSensor::FromCatalogue("tarn-t1", 1);
  ASSERT_TRUE(s);
  std::shared_ptr<VirtualSensor> sensor(std::move(*s));
  auto bus =
      std::make_shared<InMemoryBus>(sensor, "mem:1", InMemoryBusOptions{.realTime = true, .timeout = 10s});
  std::atomic<int> closed{0};
  bus->OnClose([&] { closed++; });
  sensor->InjectFault(Fault::NoAnswer);
  std::thread closer([&] {
    std::this_thread::sleep_for(50ms);
    bus->Close();
  });
  tb::TarnTxPkg tx{1, tb::kCmdDiscover, {}, 1};
  const auto start = std::chrono::steady_clock::now();
  auto r = bus->Transfer(tx);
  closer.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), kRxTimeout));
  // Ended by the close, long before the ten-second time-out.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_EQ(closed.load(), 1);
}

// Four threads share one bus, each with its own sequence number, for 80 exchanges in all. Each
// reply must carry its request's sequence number, which shows that transferMu_ keeps request and
// answer paired.
TEST(InMemoryBusThreadsTest, ExchangesDoNotInterleave) {
  auto s = VirtualSensor::FromCatalogue("tarn-th1", 1);
  ASSERT_TRUE(s);
  std::shared_ptr<VirtualSensor> sensor(std::move(*s));
  auto bus = std::make_shared<InMemoryBus>(sensor, "mem:1", InMemoryBusOptions{.realTime = true});
  std::vector<std::thread> threads;
  for (uint8_t seq = 0; seq < 4; ++seq) {
    threads.emplace_back([&, seq] {
      for (int i = 0; i < 20; ++i) {
        tb::TarnTxPkg tx{1, tb::kCmdDiscover, {}, seq};
        auto r = bus->Transfer(tx);
        ASSERT_TRUE(r) << r.error().Message();
        EXPECT_EQ(r->Seq, seq);  // each caller gets the answer to its own request
      }
    });
  }
  for (auto& th : threads) th.join();
}

}  // namespace
}  // namespace tarn::sim
