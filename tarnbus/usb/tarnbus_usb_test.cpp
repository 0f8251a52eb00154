#include "tarnbus/usb/tarnbus_usb.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "sim/device/virtual_sensor.h"
#include "sim/hidbus/virtual_bus.h"
#include "tarnbus/errors.h"
#include "tarnbus/usb/usb_test_util.h"

namespace tarn::tarnbus::usb {
namespace {

using namespace std::chrono_literals;
using testing::EchoPeripheral;
using Mode = EchoPeripheral::Mode;

constexpr char kPath[] = "sim:1-2.3";

TarnTxPkg Request(uint8_t seq, Bytes data) {
  TarnTxPkg tx;
  tx.Addr = 1;
  tx.Cmd = kCmdStatus;
  tx.Data = std::move(data);
  tx.Seq = seq;
  return tx;
}

// An open transport on a peripheral of the virtual bus, as the listener makes it.
class TransportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    echo_ = std::make_shared<EchoPeripheral>("4711", "Kv2");
    ASSERT_TRUE(bus_.Plug(kPath, echo_).has_value());
    transport_ = Open(kPath);
  }

  std::shared_ptr<TarnbusUsb> Open(const std::string& path) {
    auto infos = bus_.Enumerate(0, 0);
    auto dev = bus_.OpenPath(path);
    EXPECT_TRUE(dev.has_value());
    DeviceInfo info;
    for (const auto& i : infos) {
      if (i.Path == path) info = i;
    }
    auto t = std::make_shared<TarnbusUsb>(std::move(*dev), info);
    t->OnClose([this] { ++closes_; });
    t->RunIoWorker();
    return t;
  }

  // Waits (bounded) until the transport has closed by itself.
  bool WaitClosed(const std::shared_ptr<TarnbusUsb>& t) {
    for (int i = 0; i < 300 && t->IsOpen(); ++i) std::this_thread::sleep_for(10ms);
    return !t->IsOpen();
  }

  sim::VirtualBus bus_;
  std::shared_ptr<EchoPeripheral> echo_;
  std::shared_ptr<TarnbusUsb> transport_;
  std::atomic<int> closes_{0};
};

TEST_F(TransportTest, ExchangeFramesOneReportEachWay) {
  TarnTxPkg tx = Request(2, {10, 20, 30});
  const auto before = std::chrono::system_clock::now();
  auto rx = transport_->Transfer(tx);
  ASSERT_TRUE(rx.has_value()) << rx.error().Message();
  EXPECT_EQ(rx->Data, (Bytes{10, 20, 30}));
  EXPECT_EQ(rx->Seq, 2);
  EXPECT_GE(tx.Ts, before);
  EXPECT_GE(rx->Ts, tx.Ts);
  EXPECT_NE(tx.crc, 0);  // packed on the way out

  // Report ID 0x00, the packed bytes, zero padding to 65 bytes.
  auto reports = echo_->Reports();
  ASSERT_EQ(reports.size(), 1u);
  Bytes want{0x00};
  const Bytes packed = Request(2, {10, 20, 30}).Pack();
  want.insert(want.end(), packed.begin(), packed.end());
  want.resize(65, 0);
  EXPECT_EQ(reports[0], want);
  EXPECT_EQ(transport_->Path(), kPath);
  EXPECT_EQ(transport_->DeviceInfo()->Serial, "4711");
}

TEST_F(TransportTest, AnswerFaultsAtThisLayer) {
  // CRC and sequence faults come up with the packet; a one-byte answer is an rx error around the parse
  // error; a missing answer is a time-out that leaves the transport open.
  echo_->Next(Mode::kBadCrc);
  TarnTxPkg a = Request(1, {1});
  auto ra = transport_->Transfer(a);
  ASSERT_TRUE(ra.has_value()) << ra.error().Message();
  EXPECT_EQ(ra->Data, Bytes{1});

  echo_->Next(Mode::kWrongSeq);
  TarnTxPkg b = Request(1, {2});
  auto rb = transport_->Transfer(b);
  ASSERT_TRUE(rb.has_value());
  EXPECT_EQ(rb->Seq, 2);

  echo_->Next(Mode::kOneByte);
  TarnTxPkg c = Request(1, {3});
  auto rc = transport_->Transfer(c);
  ASSERT_FALSE(rc.has_value());
  EXPECT_TRUE(Is(rc.error(), kRxError));
  EXPECT_TRUE(Is(rc.error(), kPackageError));
  EXPECT_EQ(rc.error().Message(), "rx error: package error");

  echo_->Next(Mode::kNoAnswer);
  TarnTxPkg d = Request(1, {4});
  const auto start = std::chrono::steady_clock::now();
  auto rd = transport_->Transfer(d);
  ASSERT_FALSE(rd.has_value());
  EXPECT_TRUE(Is(rd.error(), kRxTimeout));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 500ms);
  EXPECT_TRUE(transport_->IsOpen());

  TarnTxPkg e = Request(1, {5});
  auto re = transport_->Transfer(e);
  ASSERT_TRUE(re.has_value());
  EXPECT_EQ(re->Data, Bytes{5});
}

TEST_F(TransportTest, LateAnswerIsDiscardedByTheNextExchange) {
  echo_->Next(Mode::kEcho, 600ms);
  TarnTxPkg late = Request(1, {0xAA});
  auto r1 = transport_->Transfer(late);
  ASSERT_FALSE(r1.has_value());
  EXPECT_TRUE(Is(r1.error(), kRxTimeout));
  std::this_thread::sleep_for(200ms);  // the late answer is now waiting in the worker's hands
  TarnTxPkg own = Request(2, {0xBB});
  auto r2 = transport_->Transfer(own);
  ASSERT_TRUE(r2.has_value());
  EXPECT_EQ(r2->Data, Bytes{0xBB});
  EXPECT_EQ(r2->Seq, 2);
}

TEST_F(TransportTest, ConcurrentTransfersAreServedOneAfterAnother) {
  constexpr int kThreads = 3, kEach = 20;
  std::atomic<int> wrong{0}, failed{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t) {
    ts.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        TarnTxPkg tx =
            Request(static_cast<uint8_t>(i & 3), {static_cast<uint8_t>(t), static_cast<uint8_t>(i)});
        auto rx = transport_->Transfer(tx);
        if (!rx) {
          ++failed;
        } else if (rx->Data != tx.Data) {
          ++wrong;
        }
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(echo_->Reports().size(), size_t{kThreads * kEach});
}

TEST_F(TransportTest, UnplugBeforeExchangeClosesTransport) {
  testing::ScopedLogCapture log;
  ASSERT_TRUE(bus_.Unplug(kPath));
  ASSERT_TRUE(WaitClosed(transport_));
  EXPECT_EQ(closes_.load(), 1);
  TarnTxPkg tx = Request(1, {1});
  auto rx = transport_->Transfer(tx);
  ASSERT_FALSE(rx.has_value());
  EXPECT_TRUE(Is(rx.error(), kHidDeviceClosed));
  EXPECT_EQ(transport_->Path(), "");
  EXPECT_FALSE(transport_->DeviceInfo().has_value());
  EXPECT_TRUE(log->Has("[4711] No such device, close loop"));
  EXPECT_TRUE(log->Has("[4711] closed"));
  transport_->Close();  // closed already: nothing more happens
  EXPECT_EQ(closes_.load(), 1);
  EXPECT_EQ(bus_.OpenHandles(), 0);
}

TEST_F(TransportTest, UnplugDuringExchangeTimesOutThenCloses) {
  echo_->Next(Mode::kEcho, 300ms);
  std::thread unplug([&] {
    std::this_thread::sleep_for(50ms);
    bus_.Unplug(kPath);
  });
  TarnTxPkg tx = Request(1, {1});
  auto rx = transport_->Transfer(tx);
  unplug.join();
  ASSERT_FALSE(rx.has_value());
  EXPECT_TRUE(Is(rx.error(), kRxTimeout));
  ASSERT_TRUE(WaitClosed(transport_));
  TarnTxPkg again = Request(2, {2});
  auto rx2 = transport_->Transfer(again);
  ASSERT_FALSE(rx2.has_value());
  EXPECT_TRUE(Is(rx2.error(), kHidDeviceClosed));
  EXPECT_EQ(closes_.load(), 1);
}

TEST_F(TransportTest, CloseAndOpenSemantics) {
  testing::ScopedLogCapture log;
  transport_->Open();  // open already: nothing happens
  EXPECT_TRUE(transport_->IsOpen());
  EXPECT_FALSE(log->Has("TarnbusUsb can't be opened if already closed"));

  // An unsolicited report holds the worker in its hand-over; Close must still end it.
  echo_->Next(Mode::kEcho, 1ms);
  TarnTxPkg tx = Request(1, {1});
  ASSERT_TRUE(transport_->Transfer(tx).has_value());
  echo_->Next(Mode::kEcho, 0ms);
  ASSERT_TRUE(bus_.OpenHandles() == 1);

  transport_->Close();
  EXPECT_FALSE(transport_->IsOpen());
  EXPECT_EQ(closes_.load(), 1);
  EXPECT_EQ(bus_.OpenHandles(), 0);
  transport_->Close();
  EXPECT_EQ(closes_.load(), 1);
  transport_->Open();
  EXPECT_TRUE(log->Has("TarnbusUsb can't be opened if already closed"));
  EXPECT_FALSE(transport_->IsOpen());
}

TEST_F(TransportTest, CloseWithAnswerWaitingForAReceiver) {
  echo_->Next(Mode::kEcho, 600ms);
  TarnTxPkg tx = Request(1, {9});
  ASSERT_FALSE(transport_->Transfer(tx).has_value());
  std::this_thread::sleep_for(150ms);  // the late answer is read and offered to nobody
  transport_->Close();
  EXPECT_FALSE(transport_->IsOpen());
  EXPECT_EQ(closes_.load(), 1);
}

TEST_F(TransportTest, DestroyingAnOpenTransportClosesIt) {
  transport_.reset();
  EXPECT_EQ(closes_.load(), 1);
  EXPECT_EQ(bus_.OpenHandles(), 0);
}

// The real virtual sensor behind the virtual bus answers a discovery request.
TEST(TransportWithSensor, DiscoverExchange) {
  sim::VirtualBus bus;
  auto sensor = sim::VirtualSensor::FromCatalogue(size_t{0}, 1234567);
  ASSERT_TRUE(sensor.has_value()) << sensor.error().Message();
  ASSERT_TRUE(bus.Plug("sim:1-1", std::shared_ptr<sim::VirtualSensor>(std::move(*sensor))).has_value());
  auto infos = bus.Enumerate(kTarnVendorId, kTarnProductId);
  ASSERT_EQ(infos.size(), 1u);
  EXPECT_EQ(infos[0].Serial, "1234567");
  auto t = std::make_shared<TarnbusUsb>(std::move(*bus.OpenPath("sim:1-1")), infos[0]);
  t->RunIoWorker();
  TarnTxPkg tx;
  tx.Addr = 1;
  tx.Cmd = kCmdDiscover;
  tx.Seq = 1;
  auto rx = t->Transfer(tx);
  ASSERT_TRUE(rx.has_value()) << rx.error().Message();
  EXPECT_TRUE(rx->IsOk());
  EXPECT_EQ(rx->Seq, 1);
  t->Close();
}

}  // namespace
}  // namespace tarn::tarnbus::usb
