#include "sim/hidbus/virtual_bus.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <array>
#include <thread>

namespace tarn::sim {
namespace {

using namespace std::chrono_literals;

// Answers every report with its first four bytes after a fixed delay, and remembers the last report.
class Probe : public HidPeripheral {
 public:
  explicit Probe(std::chrono::milliseconds delay) : delay_(delay) {}
  std::optional<HidReply> HandleOutputReport(std::span<const uint8_t> report) override {
    std::lock_guard lock(mu_);
    last_.assign(report.begin(), report.end());
    return HidReply{{report[0], report[1], report[2], report[3]}, delay_};
  }
  std::string SerialString() const override { return "42"; }
  std::string ProductString() const override { return "Kv2-QZA"; }
  std::vector<uint8_t> Last() {
    std::lock_guard lock(mu_);
    return last_;
  }

 private:
  std::chrono::milliseconds delay_;
  std::mutex mu_;
  std::vector<uint8_t> last_;
};

TEST(VirtualBus, EnumerateByIdsAndPlugRules) {
  VirtualBus bus;
  ASSERT_TRUE(bus.Plug("sim:b", std::make_shared<Probe>(0ms)).has_value());
  ASSERT_TRUE(bus.Plug("sim:a", std::make_shared<Probe>(0ms), {.pid = 0x1111}).has_value());
  auto again = bus.Plug("sim:a", std::make_shared<Probe>(0ms));
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(Is(again.error(), kPathInUse));

  auto family = bus.Enumerate(tarnbus::usb::kTarnVendorId, tarnbus::usb::kTarnProductId);
  ASSERT_EQ(family.size(), 1u);
  EXPECT_EQ(family[0].Path, "sim:b");
  EXPECT_EQ(family[0].Serial, "42");
  EXPECT_EQ(family[0].Product, "Kv2-QZA");
  EXPECT_EQ(bus.Enumerate(0, 0).size(), 2u);
  EXPECT_EQ(bus.Paths(), (std::vector<std::string>{"sim:a", "sim:b"}));
  EXPECT_FALSE(bus.OpenPath("sim:none").has_value());
  EXPECT_TRUE(bus.Unplug("sim:a"));
  EXPECT_FALSE(bus.Unplug("sim:a"));
}

TEST(VirtualBus, ReportsArePaddedAndAnswersWaitForTheirDelay) {
  VirtualBus bus;
  auto probe = std::make_shared<Probe>(200ms);
  ASSERT_TRUE(bus.Plug("sim:1", probe).has_value());
  auto dev = bus.OpenPath("sim:1");
  ASSERT_TRUE(dev.has_value());
  EXPECT_EQ(bus.OpenHandles(), 1);

  const std::array<uint8_t, 4> report{0x00, 1, 2, 3};
  const auto start = std::chrono::steady_clock::now();
  ASSERT_EQ((*dev)->Write(report).value(), 4u);
  std::vector<uint8_t> want{0x00, 1, 2, 3};
  want.resize(65, 0);
  EXPECT_EQ(probe->Last(), want);
  EXPECT_FALSE((*dev)->Write(std::vector<uint8_t>(66, 0)).has_value());  // longer than one report

  std::array<uint8_t, 64> buf{};
  EXPECT_EQ((*dev)->ReadTimeout(buf, 0ms).value(), 0u);  // not yet
  size_t n = 0;
  while (n == 0) n = (*dev)->ReadTimeout(buf, 10ms).value();
  EXPECT_GE(std::chrono::steady_clock::now() - start, 200ms);  // never before its delay
  EXPECT_EQ(n, 4u);
  EXPECT_EQ(buf[1], 1);

  (*dev)->Close();
  EXPECT_EQ(bus.OpenHandles(), 0);
  EXPECT_FALSE((*dev)->ReadTimeout(buf, 0ms).has_value());
}

TEST(VirtualBus, ReadWithoutLimitEndsOnAnswerOrWake) {
  VirtualBus bus;
  ASSERT_TRUE(bus.Plug("sim:1", std::make_shared<Probe>(50ms)).has_value());
  auto dev = std::move(bus.OpenPath("sim:1").value());
  std::array<uint8_t, 64> buf{};
  // A delayed answer ends a read without limit; a report waiting comes before a wake.
  ASSERT_TRUE(dev->Write(std::array<uint8_t, 2>{0, 7}).has_value());
  EXPECT_EQ(dev->ReadTimeout(buf, tarnbus::usb::kWaitForever).value(), 4u);
  // Wakes before the read end it at once, and only it; one during the read ends it too.
  dev->Wake();
  dev->Wake();
  EXPECT_EQ(dev->ReadTimeout(buf, tarnbus::usb::kWaitForever).value(), 0u);
  EXPECT_EQ(dev->ReadTimeout(buf, 0ms).value(), 0u);
  std::thread waker([&] {
    std::this_thread::sleep_for(20ms);
    dev->Wake();
  });
  EXPECT_EQ(dev->ReadTimeout(buf, tarnbus::usb::kWaitForever).value(), 0u);
  waker.join();
}

// How often the calling thread went to sleep so far (its voluntary context switches).
long ThreadSleeps() {
  rusage ru{};
  getrusage(RUSAGE_THREAD, &ru);
  return ru.ru_nvcsw;
}

TEST(VirtualBus, ReadWithoutLimitSleepsOnceUntilTheAnswerIsDue) {
  // A write while the reader sleeps must not wake it before the answer is due, only for it to learn
  // when that will be: a hidraw read wakes once per report, and the simulator's wake-ups count as the
  // program's in every benchmark run on it.
  VirtualBus bus;
  ASSERT_TRUE(bus.Plug("sim:1", std::make_shared<Probe>(30ms)).has_value());
  auto dev = std::move(bus.OpenPath("sim:1").value());
  std::array<uint8_t, 64> buf{};
  // One exchange first, so that whatever the first calls set up (also a sanitizer's bookkeeping) is
  // not counted.
  ASSERT_TRUE(dev->Write(std::array<uint8_t, 4>{0, 1, 2, 3}).has_value());
  ASSERT_EQ(dev->ReadTimeout(buf, tarnbus::usb::kWaitForever).value(), 4u);
  std::thread writer([&] {
    std::this_thread::sleep_for(20ms);  // the reader is asleep by now
    EXPECT_TRUE(dev->Write(std::array<uint8_t, 4>{0, 1, 2, 3}).has_value());
  });
  const long before = ThreadSleeps();
  EXPECT_EQ(dev->ReadTimeout(buf, tarnbus::usb::kWaitForever).value(), 4u);
  const long sleeps = ThreadSleeps() - before;
  writer.join();
  EXPECT_LE(sleeps, 1);
}

TEST(VirtualBus, UnplugFailsOpenHandlesEvenAfterReplug) {
  VirtualBus bus;
  ASSERT_TRUE(bus.Plug("sim:1", std::make_shared<Probe>(0ms)).has_value());
  auto old = std::move(bus.OpenPath("sim:1").value());
  std::array<uint8_t, 64> buf{};
  // A blocked read ends with an error when the device goes.
  std::thread unplug([&] {
    std::this_thread::sleep_for(20ms);
    bus.Unplug("sim:1");
  });
  auto r = old->ReadTimeout(buf, 5000ms);
  unplug.join();
  EXPECT_FALSE(r.has_value());
  const std::array<uint8_t, 2> report{0, 1};
  EXPECT_FALSE(old->Write(report).has_value());

  ASSERT_TRUE(bus.Plug("sim:1", std::make_shared<Probe>(0ms)).has_value());
  EXPECT_FALSE(old->ReadTimeout(buf, 0ms).has_value());
  auto fresh = std::move(bus.OpenPath("sim:1").value());
  EXPECT_TRUE(fresh->Write(std::array<uint8_t, 4>{0, 1, 2, 3}).has_value());
  EXPECT_EQ(bus.OpenHandles(), 2);
  old.reset();
  fresh.reset();
  EXPECT_EQ(bus.OpenHandles(), 0);
}

}  // namespace
}  // namespace tarn::sim
