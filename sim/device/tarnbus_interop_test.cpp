// The virtual sensor as the host's protocol code sees it: through the in-memory bus and the real
// Tarnbus commands.
#include <gtest/gtest.h>

#include "common/sync.h"
#include "sim/device/in_memory_bus.h"
#include "sim/device/virtual_sensor.h"
#include "tarnbus/internal/tarnsensors/tarnsensors.h"
#include "tarnbus/tarnbus.h"

namespace tarn::sim {
namespace {

using namespace std::chrono_literals;
namespace tb = tarn::tarnbus;

// Wires one virtual sensor to an in-memory bus and a Tarnbus client. Sensors built from the
// catalogue use the rig's ManualClock, so tests move time only by hand.
struct Rig {
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::shared_ptr<VirtualSensor> sensor;
  std::shared_ptr<InMemoryBus> bus;
  std::shared_ptr<tb::Tarnbus> tarnbus;

  explicit Rig(std::shared_ptr<VirtualSensor> s, InMemoryBusOptions opts = {.realTime = false})
      : sensor(std::move(s)),
        bus(std::make_shared<InMemoryBus>(sensor, "mem:1", opts)),
        tarnbus(tb::CreateTarnbus(bus)) {}
  // Delegates with a null sensor first, then builds the catalogue sensor on the rig's clock and
  // rebuilds bus and client around it. The index must name a catalogue model, because the result
  // is dereferenced.
  Rig(size_t index, uint32_t serial, InMemoryBusOptions opts = {.realTime = false}) : Rig(nullptr, opts) {
    auto s = VirtualSensor::FromCatalogue(index, serial, {.clock = clock});
    sensor = std::shared_ptr<VirtualSensor>(std::move(*s));
    bus = std::make_shared<InMemoryBus>(sensor, "mem:1", opts);
    tarnbus = tb::CreateTarnbus(bus);
  }
};

// Relies on the built-in model map iterating in the same key order as the catalogue indexes, so
// the position counted here selects the matching ModelFromCatalogue entry.
TEST(TarnbusInteropTest, InterrogationYieldsWhatTheCatalogueDescribes) {
  const auto& models = tb::tarnsensors::Builtin().Models;
  size_t index = 0;
  for (const auto& [key, model] : models) {
    SCOPED_TRACE(key);
    // Serial 1000 plus the position gives each model's sensor its own serial and so its own signal
    // phases.
    Rig rig(index, 1000 + static_cast<uint32_t>(index));
    ++index;
    auto& t = *rig.tarnbus;

    auto disc = t.Discover();
    ASSERT_TRUE(disc) << disc.error().Message();
    EXPECT_EQ(disc->Serial, rig.sensor->Serial());
    // Discover answers class 2 from the application and class 1 from the bootloader, so this also
    // checks that catalogue sensors start outside their bootloader.
    EXPECT_EQ(disc->Class, 2);

    auto desc = t.Description();
    ASSERT_TRUE(desc) << desc.error().Message();
    EXPECT_EQ(desc->Name, model.Name);
    EXPECT_EQ(desc->SwNumber, model.Firmware->Number);
    const auto latest = model.Firmware->GetLatestVariant();
    EXPECT_EQ(desc->SwMajor, latest->Version.Major());
    EXPECT_EQ(desc->SwMinor, latest->Version.Minor());
    ASSERT_TRUE(desc->Dict.count("otp1"));
    EXPECT_EQ(std::get<tb::DescriptionOtp1>(desc->Dict.at("otp1")).Serial, rig.sensor->Serial());
    EXPECT_TRUE(desc->Dict.count("bootloader") && desc->Dict.count("application") &&
                desc->Dict.count("uid96"));

    auto caps = t.CapabilitiesClass(2);
    ASSERT_TRUE(caps) << caps.error().Message();
    // The hash is computed by the sensor over its capabilities and extension records. A mismatch
    // therefore means the host saw different record bytes.
    EXPECT_EQ(caps->Hash.Bytes, rig.sensor->CapabilitiesHash());
    const tb::CapabilitiesClass2* c2 = caps->GetCapabilitiesClass2();
    ASSERT_NE(c2, nullptr);
    EXPECT_EQ(c2->Name, model.Name);
    EXPECT_EQ(c2->ConversionTime, model.Timing->ConversionTime);
    EXPECT_EQ(c2->PauseTime, model.Timing->PauseTime);
    EXPECT_EQ(c2->LeadTime, model.Timing->LeadTime);
    ASSERT_EQ(c2->NumberOfChannels, model.Channels.size());
    uint8_t k = 0;
    // Channels are compared in the catalogue's channel order, which is the order the record lists
    // them.
    for (const auto& [nb, ch] : model.OrderedChannels()) {
      const auto& got = c2->Channels.at(k++);
      EXPECT_EQ(got.Name, ch->Name);
      EXPECT_EQ(got.Unit, ch->Unit);
      EXPECT_EQ(got.Symbol, *ch->Symbol);
      EXPECT_EQ(got.DisplayAccuracy.Mode, ch->Accuracy->mode);
      EXPECT_EQ(got.DisplayAccuracy.Digits, ch->Accuracy->digits);
    }
    // Extension class 1 is announced only by models with a sample rate. Only those models answer
    // the extension request.
    EXPECT_EQ(c2->Extension, model.SampleRate ? 1 : 0);
    if (model.SampleRate) {
      auto ext = t.CapabilitiesClassExtension(1);
      ASSERT_TRUE(ext && *ext) << key;
      EXPECT_EQ(std::get<tb::CapabilitiesClassExtension1>((*ext)->Value).SampleRate, *model.SampleRate);
    }

    // One measurement: trigger, wait the conversion time, read one value per channel.
    ASSERT_TRUE(t.Trigger());
    // A conversion completes once elapsed time reaches trigger time plus the conversion time.
    // Advancing exactly that much finishes it, and the counter goes from 0 to 1.
    rig.clock->Advance(std::chrono::milliseconds(c2->ConversionTime));
    auto data = t.ReadCurrentData(false);
    ASSERT_TRUE(data) << data.error().Message();
    EXPECT_EQ(data->Counter, 1);
    // The trigger came at elapsed zero, so the values read are the signal at the conversion's end,
    // which is the conversion time after power-up.
    EXPECT_EQ(data->Value, rig.sensor->ValuesAt(std::chrono::milliseconds(c2->ConversionTime)));
  }
}

// Uses two sensors: catalogue model 0 for status-event batching, and the fast-mode model on its
// own manual clock for sample buffering.
TEST(TarnbusInteropTest, StatusEventsAndFastModeDecode) {
  Rig rig(0, 1);
  auto fastClock = std::make_shared<ManualClock>();
  auto f1 = VirtualSensor::FromCatalogue("tarn-f1", 2, {.clock = fastClock});
  Rig fast(std::shared_ptr<VirtualSensor>(std::move(*f1)));
  // Status events added after this get ticks two seconds past the power-up ones.
  rig.clock->Advance(2s);

  // Status 12 is one of the two sensor statuses whose event carries err1, err2 and res.
  rig.sensor->AddSensorStatusEvent(12, 0x0102, 0x03040506, 9);
  // Status 4 events carry only the status byte. Each one is still a separate event with its own
  // rising tick.
  for (int i = 0; i < 6; ++i) rig.sensor->AddSensorStatusEvent(4);
  auto [events, err] = rig.tarnbus->ReadStatusEvents();
  ASSERT_FALSE(err) << err->Message();
  ASSERT_EQ(events.size(), 3u + 1 + 6);  // power-up, init, ready, the error and six busy: two batches
  ASSERT_TRUE(events[0].SystemStatus);
  EXPECT_EQ(events[0].SystemStatus->Status, tb::TarnDeviceSystemStatus::PowerUp);
  ASSERT_TRUE(events[3].SensorStatus);
  EXPECT_EQ(events[3].SensorStatus->Err1, 0x0102);
  EXPECT_EQ(events[3].SensorStatus->Err2, 0x03040506u);
  EXPECT_EQ(events[3].SensorStatus->Res, 9);

  // 100 Hz for 0.1 s: samples 0..10 wait; two channels take 10 bytes a sample, five fit one answer.
  fastClock->Advance(100ms);
  size_t total = 0;
  // With five samples fitting in one answer, the 11 waiting samples come back as 5, 5 and 1. The
  // loop stops at the first answer whose more flag is clear.
  for (int i = 0; i < 5; ++i) {
    auto r = fast.tarnbus->ReadNewData(2);
    ASSERT_TRUE(r) << r.error().Message();
    total += r->first.Data.size();
    if (!r->second) break;
  }
  EXPECT_EQ(total, 11u);
}

// Two NotReady faults are injected. Discover is answered "not ready" and so is the first LastRsp.
// The second LastRsp re-executes Discover because the stored answer is still "not ready", giving
// three requests in all.
TEST(TarnbusInteropTest, WaitUntilReadyRidesOutNotReady) {
  Rig rig(0, 1);
  rig.sensor->InjectFault(Fault::NotReady, 2);
  tb::TarnTxPkg tx{1, tb::kCmdDiscover, {}, 0};
  auto ctx = Context::New();
  auto rx = rig.tarnbus->transferWaitUntilReady(*ctx, tx);
  ASSERT_TRUE(rx) << rx.error().Message();
  // Discover data is the protocol version, the 4-byte serial and the class byte, 6 bytes in all.
  EXPECT_EQ(rx->Data.size(), 6u);
  auto reqs = rig.sensor->Requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[1].Cmd, tb::kCmdLastRsp);
  EXPECT_EQ(reqs[2].Cmd, tb::kCmdLastRsp);
}

TEST(InMemoryBusTest, FramingAndFailures) {
  Rig rig(0, 1);
  tb::TarnTxPkg tx{1, tb::kCmdDiscover, {}, 1};
  auto rx = rig.bus->Transfer(tx);
  ASSERT_TRUE(rx) << rx.error().Message();
  EXPECT_EQ(tx.crc, 0x67);  // packed on the way out
  EXPECT_NE(tx.Ts, tb::TimePoint{});
  EXPECT_NE(rx->Ts, tb::TimePoint{});
  // The sensor echoes the request's sequence number, kept to two bits.
  EXPECT_EQ(rx->Seq, 1);

  struct Case {
    Fault fault;
    const ErrorKind* err;  // null: the packet comes back
  };
  const Case cases[] = {
      {Fault::NoAnswer, &kRxTimeout},
      {Fault::Late, &kRxTimeout},
      {Fault::BadCrc, nullptr},    // a CRC mismatch is the caller's business
      {Fault::WrongSeq, nullptr},  // so is the sequence number
  };
  for (const auto& c : cases) {
    rig.sensor->InjectFault(c.fault);
    tb::TarnTxPkg t{1, tb::kCmdDiscover, {}, 2};
    auto r = rig.bus->Transfer(t);
    if (c.err) {
      ASSERT_FALSE(r);
      EXPECT_TRUE(Is(r.error(), *c.err)) << r.error().Message();
    } else {
      EXPECT_TRUE(r) << r.error().Message();
    }
  }
}

// Disconnecting through the client closes the bus, fires the Disconnected signal and clears the
// path. A second Close changes nothing, and any later transfer fails with kBusClosed.
TEST(InMemoryBusTest, CloseRunsTheCallbackOnce) {
  Rig rig(0, 1);
  EXPECT_TRUE(rig.tarnbus->IsConnected());
  EXPECT_EQ(rig.tarnbus->Path(), "mem:1");
  rig.tarnbus->Disconnect();
  EXPECT_TRUE(rig.tarnbus->Disconnected().Fired());
  EXPECT_FALSE(rig.bus->IsOpen());
  EXPECT_EQ(rig.bus->Path(), "");
  rig.bus->Close();  // second close does nothing
  tb::TarnTxPkg tx{1, tb::kCmdDiscover, {}, 1};
  auto r = rig.bus->Transfer(tx);
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), kBusClosed));
}

}  // namespace
}  // namespace tarn::sim
