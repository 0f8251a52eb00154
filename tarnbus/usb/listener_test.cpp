#include "tarnbus/usb/listener.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <random>
#include <thread>

#include "sim/hidbus/virtual_bus.h"
#include "tarnbus/usb/constants.h"
#include "tarnbus/usb/usb_test_util.h"

namespace tarn::tarnbus::usb {
namespace {

using namespace std::chrono_literals;
using testing::EchoPeripheral;

// Counts the polling cycles (one enumeration of the first pair each). Holding `gate` keeps enumerations
// out, so that changes made meanwhile happen between two polls.
class CountingHid : public HidApi {
 public:
  explicit CountingHid(std::shared_ptr<sim::VirtualBus> bus) : bus_(std::move(bus)) {}
  std::vector<DeviceInfo> Enumerate(uint16_t vid, uint16_t pid) override {
    std::lock_guard lock(gate);
    if (vid == kTarnVendorId && pid == kTarnProductId) ++cycles;
    return bus_->Enumerate(vid, pid);
  }
  Result<std::unique_ptr<HidDevice>> OpenPath(const std::string& path) override {
    return bus_->OpenPath(path);
  }
  std::atomic<int> cycles{0};
  std::mutex gate;

 private:
  std::shared_ptr<sim::VirtualBus> bus_;
};

// What the listener reported, with handlers that keep a device until its transport closes.
class Recorder {
 public:
  DeviceHandler Handler(bool keep = true) {
    return [this, keep](std::shared_ptr<TarnbusUsb> t) {
      {
        std::lock_guard lock(mu_);
        opened_.push_back(t->Path());
      }
      if (!keep) return;
      auto closed = std::make_shared<Signal>();
      t->OnClose([closed] { closed->Fire(); });
      if (t->IsOpen()) closed->Wait();
    };
  }
  OnUnplugFunc Unplug() {
    return [this](const std::vector<DeviceInfo>& infos) {
      std::lock_guard lock(mu_);
      unplugged_.insert(unplugged_.end(), infos.begin(), infos.end());
    };
  }
  OnRemoveFunc Remove() {
    return [this](std::shared_ptr<TarnbusUsb>, const std::string& path) {
      std::lock_guard lock(mu_);
      removed_.push_back(path);
    };
  }
  std::vector<std::string> Opened() {
    std::lock_guard lock(mu_);
    return opened_;
  }
  std::vector<DeviceInfo> Unplugged() {
    std::lock_guard lock(mu_);
    return unplugged_;
  }
  std::vector<std::string> Removed() {
    std::lock_guard lock(mu_);
    return removed_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> opened_;
  std::vector<DeviceInfo> unplugged_;
  std::vector<std::string> removed_;
};

// Waits (bounded) until the condition holds.
template <typename F>
bool Eventually(F cond, std::chrono::milliseconds limit = 3000ms) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

std::shared_ptr<EchoPeripheral> Echo(const std::string& serial, const std::string& product = "Kv2") {
  return std::make_shared<EchoPeripheral>(serial, product);
}

class ListenerTest : public ::testing::Test {
 protected:
  ListenerTest() : bus_(std::make_shared<sim::VirtualBus>()), hid_(std::make_shared<CountingHid>(bus_)) {}
  // Waits until `n` more polling cycles have run.
  void Cycles(int n) {
    const int target = hid_->cycles.load() + n;
    ASSERT_TRUE(Eventually([&] { return hid_->cycles.load() >= target; }));
  }

  std::shared_ptr<sim::VirtualBus> bus_;
  std::shared_ptr<CountingHid> hid_;
  Recorder rec_;
};

TEST_F(ListenerTest, PlugOpensWithinOnePeriodAndUnplugEndsHandler) {
  auto l = CreateListener(hid_);
  l->OnUnplug(rec_.Unplug());
  l->OnRemove(rec_.Remove());
  l->Start(rec_.Handler());
  Cycles(1);
  const int cyclesAtPlug = hid_->cycles.load();
  ASSERT_TRUE(bus_->Plug("sim:1", Echo("11")).has_value());
  ASSERT_TRUE(Eventually([&] { return rec_.Opened().size() == 1; }));
  // Found by the first poll after plugging (counted in cycles, not in wall time).
  EXPECT_LE(hid_->cycles.load() - cyclesAtPlug, 2);
  EXPECT_EQ(l->OpenPaths(), std::vector<std::string>{"sim:1"});

  // Polls go by while the handler runs; from then on the listener leaves the device to its handler.
  Cycles(2);
  ASSERT_TRUE(bus_->Unplug("sim:1"));
  ASSERT_TRUE(Eventually([&] { return l->OpenPaths().empty(); }));
  EXPECT_EQ(rec_.Removed(), std::vector<std::string>{"sim:1"});
  Cycles(2);
  EXPECT_TRUE(rec_.Unplugged().empty());  // opened devices are not reported as vanished
  l->Stop();
  EXPECT_EQ(bus_->OpenHandles(), 0);
}

TEST_F(ListenerTest, DefaultProductFilter) {
  struct Case {
    const char* product;
    bool opened;
  } cases[] = {
      {"Kv2", true},         {"Kv2-QZA", true}, {"Kv2-QZB extra", true}, {"Kv2-QZa", false},
      {"Kv2x", false},       {"xKv2", false},   {"Kv2-QZ", false},       {"", false},
      {"Kv2-QZZ-Kv2", true}, {"kv2", false},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    ASSERT_TRUE(
        bus_->Plug("sim:" + std::to_string(i), Echo(std::to_string(i), cases[i].product)).has_value());
  }
  auto l = CreateListener(hid_);
  l->Start(rec_.Handler());
  Cycles(2);
  auto opened = rec_.Opened();
  for (size_t i = 0; i < std::size(cases); ++i) {
    const bool got = std::count(opened.begin(), opened.end(), "sim:" + std::to_string(i)) == 1;
    EXPECT_EQ(got, cases[i].opened) << '"' << cases[i].product << '"';
  }
  l->Stop();
}

TEST_F(ListenerTest, ProductListEditing) {
  auto l = CreateListenerWithOpts(hid_, {ListenerWithDefaultProducts(), ListenerWithDefaultProducts()});
  const std::string defaults = "(?:^Kv2$)|(?:^Kv2-QZ[A-Z].*)";
  EXPECT_EQ(l->ProductPattern(), defaults);
  l->AddProduct("Kv2");  // present already
  EXPECT_EQ(l->ProductPattern(), defaults);
  l->AddProductRegex("Kv2");  // a regular expression with the same text is another entry
  l->RemoveProduct("Kv2");
  EXPECT_EQ(l->ProductPattern(), "(?:^Kv2-QZ[A-Z].*)|Kv2");
  l->AddProduct("a.b(c)");
  EXPECT_EQ(l->ProductPattern(), "(?:^Kv2-QZ[A-Z].*)|Kv2|(?:^a\\.b\\(c\\)$)");
  {
    testing::ScopedLogCapture log;
    l->AddProductRegex("(unclosed");
    EXPECT_EQ(l->ProductPattern(), "(?:^Kv2-QZ[A-Z].*)|Kv2|(?:^a\\.b\\(c\\)$)");  // previous one stays
    ASSERT_FALSE(log->Lines().empty());
    EXPECT_EQ(log->Lines()[0].rfind("error updating product regex: ", 0), 0u);
  }
  l->RemoveProductRegex("(unclosed");
  l->RemoveProductRegex("Kv2");
  l->RemoveProductRegex(std::string(kDefaultProductRegex));
  l->RemoveProduct("a.b(c)");
  EXPECT_EQ(l->ProductPattern(), "");
}

TEST_F(ListenerTest, EmptyProductListOpensEveryDeviceOfThePairs) {
  ASSERT_TRUE(bus_->Plug("sim:a", Echo("1", "anything")).has_value());
  ASSERT_TRUE(bus_->Plug("sim:b", Echo("2", ""), {.pid = kTarnSecondProductId}).has_value());
  ASSERT_TRUE(bus_->Plug("sim:c", Echo("3", "Kv2"), {.vid = 0x1234, .pid = 0x5678}).has_value());
  auto l = CreateListenerWithOpts(hid_, {ListenerWithVidPid(kTarnVendorId, kTarnProductId),
                                         ListenerWithVidPid(kTarnSecondVendorId, kTarnSecondProductId)});
  l->Start(rec_.Handler());
  ASSERT_TRUE(Eventually([&] { return rec_.Opened().size() == 2; }));
  Cycles(1);
  auto opened = rec_.Opened();
  std::sort(opened.begin(), opened.end());
  EXPECT_EQ(opened, (std::vector<std::string>{"sim:a", "sim:b"}));
  l->Stop();
}

TEST_F(ListenerTest, PathFilterIgnoresOtherDevices) {
  ASSERT_TRUE(bus_->Plug("sim:keep", Echo("1")).has_value());
  ASSERT_TRUE(bus_->Plug("sim:other", Echo("2")).has_value());
  ASSERT_TRUE(bus_->Plug("sim:serial", Echo("77")).has_value());
  auto l = CreateListener(hid_);
  l->AddPathToFilter("sim:keep");
  l->AddSerialToFilter("77");
  l->OnUnplug(rec_.Unplug());
  l->Start(rec_.Handler());
  Cycles(2);
  auto opened = rec_.Opened();
  std::sort(opened.begin(), opened.end());
  EXPECT_EQ(opened, (std::vector<std::string>{"sim:keep", "sim:serial"}));
  bus_->Unplug("sim:other");
  Cycles(2);
  EXPECT_TRUE(rec_.Unplugged().empty());
  l->Stop();
}

TEST_F(ListenerTest, RejectedDeviceReportedOnceWhenUnplugged) {
  ASSERT_TRUE(bus_->Plug("sim:no", Echo("5")).has_value());
  ASSERT_TRUE(bus_->Plug("sim:fails", Echo("6"), {.failOpen = true}).has_value());
  auto l = CreateListener(hid_);
  std::atomic<int> asked{0};
  l->SetFilterFunc([&](const DeviceInfo& info) {
    if (info.Path != "sim:no") return true;
    ++asked;
    return false;
  });
  l->OnUnplug(rec_.Unplug());
  l->Start(rec_.Handler());
  Cycles(2);
  EXPECT_GE(asked.load(), 1);
  EXPECT_TRUE(rec_.Opened().empty());
  const auto info = bus_->Enumerate(0, 0)[1];
  ASSERT_EQ(info.Path, "sim:no");
  bus_->Unplug("sim:no");
  bus_->Unplug("sim:fails");
  Cycles(3);
  auto gone = rec_.Unplugged();
  ASSERT_EQ(gone.size(), 2u);
  std::sort(gone.begin(), gone.end(), [](auto& a, auto& b) { return a.Path < b.Path; });
  EXPECT_EQ(gone[1], info);
  EXPECT_EQ(gone[0].Path, "sim:fails");
  l->Stop();
}

TEST_F(ListenerTest, NodeReusedByAnotherSensorWithinOnePoll) {
  // Sensor 5 is seen but refused (as the manager refuses a deactivated one); between two polls it is
  // unplugged and sensor 6 gets its node. Sensor 5 is gone and must be reported; sensor 6 is new.
  ASSERT_TRUE(bus_->Plug("sim:1", Echo("5")).has_value());
  auto l = CreateListener(hid_);
  l->SetFilterFunc([](const DeviceInfo& info) { return info.Serial != "5"; });
  l->OnUnplug(rec_.Unplug());
  l->Start(rec_.Handler());
  Cycles(2);
  const DeviceInfo five = bus_->Enumerate(0, 0).at(0);
  {
    std::lock_guard between(hid_->gate);
    ASSERT_TRUE(bus_->Unplug("sim:1"));
    ASSERT_TRUE(bus_->Plug("sim:1", Echo("6")).has_value());
  }
  ASSERT_TRUE(Eventually([&] { return rec_.Opened().size() == 1; }));
  Cycles(2);
  const auto gone = rec_.Unplugged();
  ASSERT_EQ(gone.size(), 1u);
  EXPECT_EQ(gone[0], five);
  EXPECT_EQ(rec_.Opened(), std::vector<std::string>{"sim:1"});
  l->Stop();
}

TEST_F(ListenerTest, OpenedDeviceGoneBeforeTheNextPollIsReported) {
  // The handler ends within the poll that opened the device, and the device is gone by the next one:
  // nothing else will ever tell that it left.
  ASSERT_TRUE(bus_->Plug("sim:1", Echo("9")).has_value());
  const DeviceInfo nine = bus_->Enumerate(0, 0).at(0);
  auto l = CreateListener(hid_);
  l->OnUnplug(rec_.Unplug());
  l->Start([&](std::shared_ptr<TarnbusUsb> t) {
    bus_->Unplug("sim:1");
    t->Close();
  });
  ASSERT_TRUE(Eventually([&] { return rec_.Unplugged().size() == 1; }));
  EXPECT_EQ(rec_.Unplugged()[0], nine);
  Cycles(2);
  EXPECT_EQ(rec_.Unplugged().size(), 1u);
  l->Stop();
}

TEST_F(ListenerTest, HandlerReturnLeadsToReopening) {
  ASSERT_TRUE(bus_->Plug("sim:1", Echo("1")).has_value());
  auto l = CreateListener(hid_);
  l->OnRemove(rec_.Remove());
  // The handler returns at once and leaves the transport open; the listener forgets the path anyway.
  l->Start(rec_.Handler(false));
  ASSERT_TRUE(Eventually([&] { return rec_.Opened().size() >= 2; }));
  EXPECT_GE(rec_.Removed().size(), 1u);
  l->Stop();
  l.reset();
  EXPECT_EQ(bus_->OpenHandles(), 0);  // dropped transports closed themselves
}

TEST_F(ListenerTest, StopSemantics) {
  auto idle = CreateListener(hid_);
  idle->Stop();  // never started: returns at once
  EXPECT_EQ(hid_->cycles.load(), 0);

  auto l = CreateListener(hid_);
  testing::ScopedLogCapture log;
  l->Start(rec_.Handler());
  Cycles(1);
  l->Stop();
  const int after = hid_->cycles.load();
  EXPECT_TRUE(log->Has("start usb listener"));
  EXPECT_TRUE(log->Has("usb listener stopped"));
  std::this_thread::sleep_for(600ms);
  EXPECT_EQ(hid_->cycles.load(), after);
  l->Stop();  // stopped already

  // It can run again; a device plugged meanwhile is found.
  ASSERT_TRUE(bus_->Plug("sim:1", Echo("1")).has_value());
  l->Start(rec_.Handler());
  ASSERT_TRUE(Eventually([&] { return rec_.Opened().size() == 1; }));
  l->Stop();
  EXPECT_EQ(l->OpenPaths().size(), 1u);  // Stop leaves open devices alone
}

int ThreadCount() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
    closedir(d);
  }
  return n;
}

// Threads of earlier tests (and of the sanitizer's runtime) may still be ending when a count is taken;
// the count is read once it has stayed the same for 100 ms (at most about 3 s).
int SettledThreadCount() {
  int last = ThreadCount();
  for (int i = 0; i < 30; i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const int now = ThreadCount();
    if (now == last) return now;
    last = now;
  }
  return last;
}

// Sensors plugged and unplugged at random while their handlers exchange packets: afterwards no thread
// and no open handle is left.
TEST_F(ListenerTest, ChurnLeavesNothingBehind) {
  const int threadsBefore = SettledThreadCount();
  {
    auto l = CreateListener(hid_);
    std::atomic<int> exchanges{0};
    l->Start([&](std::shared_ptr<TarnbusUsb> t) {
      for (uint8_t i = 0; t->IsOpen(); ++i) {
        TarnTxPkg tx;
        tx.Addr = 1;
        tx.Cmd = kCmdStatus;
        tx.Seq = i & 3;
        tx.Data = {i};
        if (t->Transfer(tx)) ++exchanges;
        std::this_thread::sleep_for(2ms);
      }
    });
    std::mt19937 rng(7);
    std::vector<bool> plugged(16, false);
    for (int step = 0; step < 300; ++step) {
      const size_t i = rng() % plugged.size();
      const std::string path = "sim:hub-" + std::to_string(i);
      if (plugged[i]) {
        bus_->Unplug(path);
      } else {
        ASSERT_TRUE(bus_->Plug(path, Echo(std::to_string(1000 + i))).has_value());
      }
      plugged[i] = !plugged[i];
      std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 20));
    }
    for (const auto& p : bus_->Paths()) bus_->Unplug(p);
    ASSERT_TRUE(Eventually([&] { return l->OpenPaths().empty(); }));
    EXPECT_GT(exchanges.load(), 0);
    l->Stop();
  }
  EXPECT_EQ(bus_->OpenHandles(), 0);
  EXPECT_LE(SettledThreadCount(), threadsBefore);
}

}  // namespace
}  // namespace tarn::tarnbus::usb
