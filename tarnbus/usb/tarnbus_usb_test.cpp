#include "tarnbus/usb/tarnbus_usb.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>

#include "sim/device/virtual_sensor.h"
#include "sim/hidbus/virtual_bus.h"
#include "tarnbus/errors.h"
#include "tarnbus/tarnbus.h"
#include "tarnbus/usb/constants.h"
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

// The HID calls on their way to the virtual bus, with every output report as it was written. The
// virtual bus itself pads short reports, as a real hidraw node does not, so only this record shows
// what a sensor on a real bus would receive.
class RecordingHid : public HidApi {
 public:
  explicit RecordingHid(HidApi& inner) : inner_(inner) {}

  std::vector<DeviceInfo> Enumerate(uint16_t vid, uint16_t pid) override {
    return inner_.Enumerate(vid, pid);
  }
  Result<std::unique_ptr<HidDevice>> OpenPath(const std::string& path) override {
    auto dev = TRY(inner_.OpenPath(path));
    return std::unique_ptr<HidDevice>(std::make_unique<Device>(std::move(dev), writes_));
  }
  int Reads() const { return writes_->reads.load(); }
  // From now on every write fails as a broken handle's does (recorded, not passed on).
  void FailWrites(bool fail) { writes_->failWrites.store(fail); }
  std::vector<Bytes> Writes() const {
    std::lock_guard lock(writes_->mu);
    return writes_->reports;
  }

 private:
  struct Record {
    std::mutex mu;
    std::vector<Bytes> reports;
    std::atomic<int> reads{0};  // every read that returned: the I/O worker's wake-ups
    std::atomic<bool> failWrites{false};
  };
  class Device : public HidDevice {
   public:
    Device(std::unique_ptr<HidDevice> inner, std::shared_ptr<Record> record)
        : inner_(std::move(inner)), record_(std::move(record)) {}
    Result<size_t> Write(std::span<const uint8_t> report) override {
      {
        std::lock_guard lock(record_->mu);
        record_->reports.emplace_back(report.begin(), report.end());
      }
      if (record_->failWrites.load()) return Fail(Error::New("Broken pipe"));
      return inner_->Write(report);
    }
    Result<size_t> ReadTimeout(std::span<uint8_t> buf, std::chrono::milliseconds timeout) override {
      auto r = inner_->ReadTimeout(buf, timeout);
      ++record_->reads;
      return r;
    }
    void Wake() override { inner_->Wake(); }
    void Close() override { inner_->Close(); }

   private:
    std::unique_ptr<HidDevice> inner_;
    std::shared_ptr<Record> record_;
  };

  HidApi& inner_;
  std::shared_ptr<Record> writes_ = std::make_shared<Record>();
};

// Every output report is the report ID 0x00 and 64 bytes: the packed packet, then zeros.
void ExpectWholeReports(const std::vector<Bytes>& writes) {
  for (const auto& w : writes) {
    ASSERT_EQ(w.size(), 1 + kReportSize) << BytesText(w);
    EXPECT_EQ(w[0], kOutputReportId);
    auto decoded = TxPkgFromData(std::span<const uint8_t>(w).subspan(1));
    ASSERT_TRUE(decoded.pkg.has_value()) << BytesText(w);
    const Bytes packed = decoded.pkg->Pack();
    EXPECT_TRUE(std::all_of(w.begin() + 1 + static_cast<std::ptrdiff_t>(packed.size()), w.end(),
                            [](uint8_t b) { return b == 0; }))
        << BytesText(w);
  }
}

// An open transport on a peripheral of the virtual bus, as the listener makes it.
class TransportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    echo_ = std::make_shared<EchoPeripheral>("4711", "Kv2");
    ASSERT_TRUE(bus_.Plug(kPath, echo_).has_value());
    transport_ = Open(kPath);
  }
  void TearDown() override {
    if (transport_) transport_->Close();
    ExpectWholeReports(hid_.Writes());
  }

  std::shared_ptr<TarnbusUsb> Open(const std::string& path) {
    auto infos = hid_.Enumerate(0, 0);
    auto dev = hid_.OpenPath(path);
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
  RecordingHid hid_{bus_};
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

TEST_F(TransportTest, RequestsOfEverySizeGoOutAsWholeReports) {
  // From no data to the most that fits one report; one byte more is refused and never written.
  for (size_t n : {size_t{0}, size_t{1}, size_t{33}, kMaxRequestData}) {
    SCOPED_TRACE(n);
    Bytes data(n);
    for (size_t i = 0; i < n; ++i) data[i] = static_cast<uint8_t>(i + 1);
    TarnTxPkg tx = Request(1, data);
    auto rx = transport_->Transfer(tx);
    ASSERT_TRUE(rx.has_value()) << rx.error().Message();
    EXPECT_EQ(rx->Data, data);
    const Bytes packed = tx.Pack();
    Bytes want{kOutputReportId};
    want.insert(want.end(), packed.begin(), packed.end());
    want.resize(1 + kReportSize, 0);
    EXPECT_EQ(hid_.Writes().back(), want);
  }
  const size_t written = hid_.Writes().size();
  TarnTxPkg tooLong = Request(1, Bytes(kMaxRequestData + 1, 7));
  auto rx = transport_->Transfer(tooLong);
  ASSERT_FALSE(rx.has_value());
  EXPECT_TRUE(Is(rx.error(), kTxError));
  EXPECT_EQ(rx.error().Message(), "tx error: a packet of 65 bytes does not fit one 64-byte report");
  EXPECT_EQ(hid_.Writes().size(), written);
  EXPECT_TRUE(transport_->IsOpen());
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

TEST_F(TransportTest, IdleTransportSleepsUntilItHasWork) {
  // Idle for a second, before the first exchange and after one: the worker must not wake (a read
  // with a time-out would return about a hundred times). One read may still end on a wake left over
  // from the exchange.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    const int before = hid_.Reads();
    std::this_thread::sleep_for(1s);
    EXPECT_LE(hid_.Reads() - before, 1);
    // Woken by the packet, it still answers, and a missing answer still times out after 500 ms.
    TarnTxPkg tx = Request(1, {7});
    auto rx = transport_->Transfer(tx);
    ASSERT_TRUE(rx.has_value()) << rx.error().Message();
    EXPECT_EQ(rx->Data, Bytes{7});
    echo_->Next(Mode::kNoAnswer);
    TarnTxPkg lost = Request(2, {8});
    const auto start = std::chrono::steady_clock::now();
    auto none = transport_->Transfer(lost);
    ASSERT_FALSE(none.has_value());
    EXPECT_TRUE(Is(none.error(), kRxTimeout));
    EXPECT_GE(std::chrono::steady_clock::now() - start, kAnswerTimeout);
  }
  // Close wakes the sleeping worker and drains.
  transport_->Close();
  EXPECT_FALSE(transport_->IsOpen());
  EXPECT_EQ(closes_.load(), 1);
  EXPECT_EQ(bus_.OpenHandles(), 0);
}

TEST_F(TransportTest, AnExchangeWakesTheWorkerOnlyForItsAnswer) {
  // The caller writes its request itself: the worker's read ends once per exchange, for the answer.
  // A request handed to the worker would end one more read per exchange (a thread wake-up each).
  const int before = hid_.Reads();
  for (uint8_t i = 0; i < 10; ++i) {
    TarnTxPkg tx = Request(i & 3, {i});
    auto rx = transport_->Transfer(tx);
    ASSERT_TRUE(rx.has_value()) << rx.error().Message();
    EXPECT_EQ(rx->Data, Bytes{i});
  }
  EXPECT_EQ(hid_.Reads() - before, 10);
}

TEST_F(TransportTest, WriteRefusedByTheDeviceIsATxErrorAtOnce) {
  // No answer can follow a refused write, so the exchange ends with the device's error instead of a
  // time-out; the transport stays open (only a failed read means the device is gone).
  hid_.FailWrites(true);
  TarnTxPkg tx = Request(1, {1});
  auto rx = transport_->Transfer(tx);
  ASSERT_FALSE(rx.has_value());
  EXPECT_TRUE(Is(rx.error(), kTxError));
  EXPECT_FALSE(Is(rx.error(), kRxTimeout));
  EXPECT_EQ(rx.error().Message(), "tx error: Broken pipe");
  EXPECT_TRUE(transport_->IsOpen());

  hid_.FailWrites(false);
  TarnTxPkg again = Request(2, {2});
  auto rx2 = transport_->Transfer(again);
  ASSERT_TRUE(rx2.has_value()) << rx2.error().Message();
  EXPECT_EQ(rx2->Data, Bytes{2});
}

TEST_F(TransportTest, CloseRacingExchangesOnOtherThreads) {
  // Exchanges write on their callers' threads while Close runs: each one either completes or finds the
  // transport closed. None is cut into a time-out or writes to a closed handle (a tx error).
  constexpr int kThreads = 2;
  std::atomic<int> done{0}, other{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t) {
    ts.emplace_back([&, t] {
      for (uint8_t i = 0;; ++i) {
        TarnTxPkg tx = Request(i & 3, {static_cast<uint8_t>(t), i});
        auto rx = transport_->Transfer(tx);
        if (rx) {
          ++done;
        } else if (Is(rx.error(), kHidDeviceClosed)) {
          return;
        } else {
          ++other;
          ADD_FAILURE() << rx.error().Message();
          return;
        }
      }
    });
  }
  for (int i = 0; i < 500 && done.load() < 10; ++i) std::this_thread::sleep_for(2ms);
  transport_->Close();
  for (auto& t : ts) t.join();
  EXPECT_GE(done.load(), 10);
  EXPECT_EQ(other.load(), 0);
  EXPECT_FALSE(transport_->IsOpen());
  EXPECT_EQ(closes_.load(), 1);
  EXPECT_EQ(bus_.OpenHandles(), 0);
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

// Fires a signal when the last owner lets go of it.
struct Sentinel {
  explicit Sentinel(std::shared_ptr<Signal> s) : gone(std::move(s)) {}
  ~Sentinel() { gone->Fire(); }
  std::shared_ptr<Signal> gone;
};

TEST_F(TransportTest, CloseCallbackMayDropTheLastReference) {
  // The callback forgets the transport, as a handler may once its device is gone; then nothing else
  // holds it, and the last reference goes on the worker thread in the middle of its shutdown.
  auto holder = std::make_shared<std::shared_ptr<TarnbusUsb>>(std::move(transport_));
  auto destroyed = std::make_shared<Signal>();
  auto sentinel = std::make_shared<Sentinel>(destroyed);
  std::weak_ptr<TarnbusUsb> weak = *holder;
  (*holder)->OnClose([holder, sentinel] { holder->reset(); });
  sentinel.reset();
  holder.reset();

  ASSERT_TRUE(bus_.Unplug(kPath));
  // The callback and its sentinel live in the transport: they go when its destructor has run.
  ASSERT_TRUE(destroyed->WaitFor(5s)) << "the transport was never destroyed";
  EXPECT_TRUE(weak.expired());
  EXPECT_EQ(bus_.OpenHandles(), 0);
}

// A virtual sensor interrogated through the transport as the device model does it: every request of
// every command reaches the HID layer as one whole report.
TEST(TransportWithSensor, InterrogationWritesWholeReports) {
  sim::VirtualBus bus;
  RecordingHid hid(bus);
  auto sensor = sim::VirtualSensor::FromCatalogue(size_t{0}, 7654321);
  ASSERT_TRUE(sensor.has_value()) << sensor.error().Message();
  ASSERT_TRUE(bus.Plug("sim:1-1", std::shared_ptr<sim::VirtualSensor>(std::move(*sensor))).has_value());
  auto infos = hid.Enumerate(kTarnVendorId, kTarnProductId);
  ASSERT_EQ(infos.size(), 1u);
  auto t = std::make_shared<TarnbusUsb>(std::move(*hid.OpenPath("sim:1-1")), infos[0]);
  t->RunIoWorker();
  auto tb = CreateTarnbus(t);
  auto d = tb->Discover();
  ASSERT_TRUE(d.has_value()) << d.error().Message();
  EXPECT_EQ(d->Serial, 7654321u);
  auto desc = tb->Description();
  ASSERT_TRUE(desc.has_value()) << desc.error().Message();
  auto caps = tb->CapabilitiesClass(d->Class);
  ASSERT_TRUE(caps.has_value()) << caps.error().Message();
  ASSERT_TRUE(tb->Trigger().has_value());
  tb->Disconnect();
  const auto writes = hid.Writes();
  EXPECT_GE(writes.size(), 4u);
  ExpectWholeReports(writes);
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
