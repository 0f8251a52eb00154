/*
 * Checks CreateTarnDevice against catalogue virtual sensors reached through an in-memory bus whose
 * clock never moves on its own: identity fields, which capabilities requests are sent, how each
 * failing step's error is wrapped, and the channel, format and JSON answers. A forwarding bus
 * fails chosen requests to reach each error path, and devices built directly from hand-made
 * records cover formats and classes no catalogue sensor has.
 */
#include "tarnbus/tarndevice/tarndevice.h"

#include <gtest/gtest.h>

#include <functional>

#include "sim/device/in_memory_bus.h"
#include "sim/device/virtual_sensor.h"

namespace tarn::tarnbus::tarndevice {
namespace {

using namespace std::chrono_literals;
using sim::InMemoryBus;
using sim::VirtualSensor;

std::shared_ptr<VirtualSensor> CatalogueSensor(std::string_view model, uint32_t serial,
                                               bool bootloader = false) {
  // A manual clock keeps the sensor's time still, so nothing it answers depends on how fast the
  // test runs.
  auto s = VirtualSensor::FromCatalogue(
      model, serial, {.clock = std::make_shared<sim::ManualClock>(), .bootloader = bootloader});
  EXPECT_TRUE(s) << s.error().Message();
  return std::shared_ptr<VirtualSensor>(std::move(*s));
}

std::shared_ptr<Tarnbus> BusFor(std::shared_ptr<VirtualSensor> sensor,
                                std::shared_ptr<tarnbus::Bus>* raw = nullptr) {
  auto bus = std::make_shared<InMemoryBus>(std::move(sensor), "sim:usb-1",
                                           sim::InMemoryBusOptions{.realTime = false});
  // The raw transport is handed out so a test can wrap it in another Bus; the Tarnbus built here
  // is then left unused.
  if (raw) *raw = bus;
  return CreateTarnbus(bus);
}

// The capabilities requests' first data bytes in the order sent, segments of one read counted once.
std::vector<uint8_t> CapabilityRequests(const VirtualSensor& s) {
  std::vector<uint8_t> out;
  for (const auto& r : s.Requests()) {
    // Consecutive requests with the same first data byte are merged, so a record read in several
    // segments (0x02, 0x02, 0x02) is listed once as 0x02.
    if (r.Cmd == kCmdCapabilities && (out.empty() || out.back() != r.Data.at(0))) out.push_back(r.Data.at(0));
  }
  return out;
}

TEST(CreateTarnDeviceTest, MeasuringSensorWithoutExtension) {
  auto sensor = CatalogueSensor("tarn-th1", 0x80000005);
  auto dev = CreateTarnDevice(BusFor(sensor));
  ASSERT_TRUE(dev) << dev.error().Message();
  const TarnDevice& d = **dev;

  // 0x80000005 with bit 31 cleared is 5.
  EXPECT_EQ(d.Serial(), 5u);  // bit 31 cleared
  EXPECT_EQ(d.CapClassNb(), 2);
  EXPECT_FALSE(d.IsBootloader());
  EXPECT_EQ(d.Name(), "Tarn TH1 Climate");
  EXPECT_EQ(d.NbChannels(), 2);
  EXPECT_EQ(d.Bus()->ProtoVersion(), VirtualSensor::kProtocolVersion);
  EXPECT_EQ(d.Address(), "sim:usb-1");
  ASSERT_NE(d.Description(), nullptr);
  EXPECT_EQ(d.Description()->Name, "Tarn TH1 Climate");
  EXPECT_EQ(d.SwVersString(), "v1.10 (r1)");
  ASSERT_TRUE(d.CapClassHash());
  EXPECT_EQ(d.CapClassHash()->Bytes, sensor->CapabilitiesHash());
  EXPECT_EQ(d.ConversionTime(), 120ms);
  EXPECT_EQ(d.PauseTime(), 30ms);
  EXPECT_EQ(d.AutonomousModeSampleRate(), std::make_pair(0.0f, false));

  // Discover, Description, Capabilities (hash and record): no extension asked for.
  ASSERT_FALSE(sensor->Requests().empty());
  EXPECT_EQ(sensor->Requests().front().Cmd, kCmdDiscover);
  // The hash (0x01) and the record (0x02) are asked for, and no 0x03 because this model's record
  // names no extension.
  EXPECT_EQ(CapabilityRequests(*sensor), (std::vector<uint8_t>{0x01, 0x02}));
}

TEST(CreateTarnDeviceTest, MeasuringSensorWithExtension) {
  auto sensor = CatalogueSensor("tarn-f1", 77);
  auto dev = CreateTarnDevice(BusFor(sensor));
  ASSERT_TRUE(dev) << dev.error().Message();
  // tarn-f1's record names an extension, so a third capabilities request (0x03) follows and its
  // class-1 sample rate of 100 is reported.
  EXPECT_EQ((*dev)->AutonomousModeSampleRate(), std::make_pair(100.0f, true));
  EXPECT_EQ(CapabilityRequests(*sensor), (std::vector<uint8_t>{0x01, 0x02, 0x03}));
  ASSERT_NE((*dev)->CapClass(), nullptr);
  EXPECT_TRUE((*dev)->CapClass()->ExtClass.has_value());
  EXPECT_EQ((*dev)->ConversionTime(), 10ms);
}

TEST(CreateTarnDeviceTest, BootloaderSensor) {
  auto sensor = CatalogueSensor("tarn-th1", 9, /*bootloader=*/true);
  auto dev = CreateTarnDevice(BusFor(sensor));
  ASSERT_TRUE(dev) << dev.error().Message();
  const TarnDevice& d = **dev;
  EXPECT_TRUE(d.IsBootloader());
  EXPECT_EQ(d.CapClassNb(), 1);
  EXPECT_EQ(d.CapClass(), nullptr);
  EXPECT_FALSE(d.CapClassHash());
  EXPECT_EQ(d.Name(), "");
  EXPECT_EQ(d.NbChannels(), 0);
  EXPECT_EQ(d.ChName(0), "");
  // FmtChValue gives the empty text here, not the general form, because the device holds no record
  // at all.
  EXPECT_EQ(d.FmtChValue(0, 1.0f), "");
  EXPECT_EQ(d.ConversionTime(), 0ms);
  EXPECT_EQ(d.PauseTime(), 0ms);
  EXPECT_EQ(d.CapabilitiesAsJson(), "");
  ASSERT_NE(d.Description(), nullptr);
  EXPECT_EQ(d.Description()->SwNumber, sensor->Model().bootloaderSwNumber);
  // The description is still read for a bootloader sensor; only the capabilities requests are
  // skipped.
  EXPECT_EQ(d.Description()->Name, "");  // the bootloader's number names no catalogue model
  EXPECT_TRUE(CapabilityRequests(*sensor).empty());

  nlohmann::json j = d;
  EXPECT_FALSE(j.contains("cap_class"));
  EXPECT_TRUE(j.contains("description"));
  EXPECT_EQ(j["cap_class_nb"], 1);
}

// Forwards to the in-memory bus but fails the requests a predicate picks.
class FailingBus : public tarnbus::Bus {
 public:
  FailingBus(std::shared_ptr<tarnbus::Bus> inner, std::function<bool(const TarnTxPkg&)> fail)
      : inner_(std::move(inner)), fail_(std::move(fail)) {}
  void Close() override { inner_->Close(); }
  bool IsOpen() override { return inner_->IsOpen(); }
  void OnClose(std::function<void()> cb) override { inner_->OnClose(std::move(cb)); }
  void Open() override { inner_->Open(); }
  std::string Path() override { return inner_->Path(); }
  Result<TarnRxPkg> Transfer(TarnTxPkg& tx) override {
    // The failure's message is the kind's text, "broken", which CreateTarnDevice then prefixes
    // with the step's name.
    if (fail_(tx)) return Fail(Error(kBroken));
    return inner_->Transfer(tx);
  }
  static constexpr ErrorKind kBroken{"broken"};

 private:
  std::shared_ptr<tarnbus::Bus> inner_;
  std::function<bool(const TarnTxPkg&)> fail_;
};

TEST(CreateTarnDeviceTest, WrapsTheFailingStep) {
  struct Case {
    const char* want;
    std::function<bool(const TarnTxPkg&)> fail;
  };
  const Case cases[] = {
      {"discover: broken", [](const TarnTxPkg& tx) { return tx.Cmd == kCmdDiscover; }},
      {"description: broken", [](const TarnTxPkg& tx) { return tx.Cmd == kCmdDescription; }},
      {"capabilities class: broken",
       [](const TarnTxPkg& tx) { return tx.Cmd == kCmdCapabilities && tx.Data.at(0) == 0x01; }},
      {"capabilities class: broken",
       [](const TarnTxPkg& tx) {
         // Only record requests whose third data byte is above zero fail, so the first record
         // request passes and the error still comes back under the capabilities-class prefix.
         return tx.Cmd == kCmdCapabilities && tx.Data.at(0) == 0x02 && tx.Data.at(2) > 0;
       }},
      {"capabilities class extension: broken",
       [](const TarnTxPkg& tx) { return tx.Cmd == kCmdCapabilities && tx.Data.at(0) == 0x03; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    // tarn-pm2: eight channels, so its capabilities record takes more than one segment.
    auto sensor = CatalogueSensor(
        c.want == std::string_view("capabilities class extension: broken") ? "tarn-a1" : "tarn-pm2", 1);
    std::shared_ptr<tarnbus::Bus> inner;
    BusFor(sensor, &inner);
    auto failing = std::make_shared<FailingBus>(inner, c.fail);
    auto dev = CreateTarnDevice(CreateTarnbus(failing));
    ASSERT_FALSE(dev);
    EXPECT_EQ(dev.error().Message(), c.want);
    EXPECT_TRUE(Is(dev.error(), FailingBus::kBroken));
    // CreateTarnDevice leaves the transport open after a failed step.
    EXPECT_TRUE(failing->IsOpen());  // the caller decides about the transport
  }
}

TEST(CreateTarnDeviceTest, SensorStatusErrorsAndFaults) {
  auto sensor = CatalogueSensor("tarn-t1", 3);
  // Each injected fault is given a count of 1, so it affects one matching request and the third
  // attempt below meets no fault.
  sensor->InjectFault(sim::Fault::WrongSeq, 1, kCmdDiscover);
  auto dev = CreateTarnDevice(BusFor(sensor));
  ASSERT_FALSE(dev);
  EXPECT_TRUE(Is(dev.error(), kSequenceError));
  EXPECT_EQ(dev.error().Message(), "discover: sequence number error");

  sensor->InjectFault(sim::Fault::NoAnswer, 1, kCmdDescription);
  dev = CreateTarnDevice(BusFor(sensor));
  ASSERT_FALSE(dev);
  // A missing answer surfaces as the bus's "rx timeout" error under the description prefix.
  EXPECT_EQ(dev.error().Message(), "description: rx timeout");

  // A fresh bus works again.
  dev = CreateTarnDevice(BusFor(sensor));
  EXPECT_TRUE(dev) << dev.error().Message();
}

TEST(TarnDeviceTest, ChannelQueriesAndFormats) {
  auto dev = CreateTarnDevice(BusFor(CatalogueSensor("tarn-e1", 11)));
  ASSERT_TRUE(dev) << dev.error().Message();
  const TarnDevice& d = **dev;
  struct Case {
    uint8_t ch;
    const char* name;
    const char* symbol;
    const char* unit;
    const char* fmt;
    float value;
    const char* shown;
  };
  // 229.96 with %0.1f rounds to 230.0, and 1234567 under %g needs seven significant digits against
  // %g's six, so it switches to the exponent form 1.234567e+06.
  const Case cases[] = {
      {0, "Voltage", "U", "V", "%0.1f", 229.96f, "230.0"},
      {1, "Current", "I", "A", "%0.3f", 1.5f, "1.500"},
      {2, "Power", "P", "W", "%0.5g", 345.678f, "345.68"},
      {3, "Energy", "E", "Wh", "%g", 1234567.0f, "1.234567e+06"},
      {4, "Frequency", "f", "Hz", "%0.2f", 49.999f, "50.00"},
      // Keys the record does not have: empty texts, general numeric form.
      {5, "", "", "", "", 0.25f, "0.25"},
      {255, "", "", "", "", 1.25e6f, "1.25e+06"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(int(c.ch));
    EXPECT_EQ(d.ChName(c.ch), c.name);
    EXPECT_EQ(d.ChSymbol(c.ch), c.symbol);
    EXPECT_EQ(d.ChUnit(c.ch), c.unit);
    EXPECT_EQ(d.ChFmt(c.ch), c.fmt);
    EXPECT_EQ(d.FmtChValue(c.ch, c.value), c.shown);
  }

  // parse would throw on the empty text, so this also checks that the catalogue record can be
  // written as JSON.
  auto json = nlohmann::json::parse(d.CapabilitiesAsJson());
  EXPECT_EQ(json["class"], 2);
  EXPECT_EQ(json["value"]["name"], "Tarn E1 Energy Meter");
  EXPECT_EQ(json["value"]["channels"].size(), 5u);

  nlohmann::json j = d;
  EXPECT_EQ(j["serial"], 11);
  EXPECT_EQ(j["name"], "Tarn E1 Energy Meter");
  EXPECT_EQ(j["nb_channels"], 5);
  EXPECT_TRUE(j.contains("cap_class"));
  EXPECT_TRUE(j.contains("description"));
}

TEST(TarnDeviceTest, HostileFormatFromAStoredRecordNeverReachesPrintf) {
  CapabilitiesClass cc;
  cc.Class = 2;
  cc.Value.emplace();
  cc.Value->NumberOfChannels = 3;
  cc.Value->Channels[0].DisplayAccuracy.Fmt = "%s%s%s%n";
  cc.Value->Channels[1].DisplayAccuracy.Fmt = "%999999f";
  cc.Value->Channels[2].DisplayAccuracy.Fmt = "%0.2f";
  // Built without a bus or description, so Address and SwVersString give their defaults; each of
  // these formats still yields 0.25 for the value.
  TarnDevice d(nullptr, 1, 2, std::nullopt, cc);
  EXPECT_EQ(d.FmtChValue(0, 0.25f), "0.25");
  EXPECT_EQ(d.FmtChValue(1, 0.25f), "0.25");
  EXPECT_EQ(d.FmtChValue(2, 0.25f), "0.25");
  EXPECT_EQ(d.ChFmt(0), "%s%s%s%n");  // the text itself is only data
  EXPECT_EQ(d.SwVersString(), "v0.0 ()");
  EXPECT_EQ(d.Address(), "");

  // A record of another class counts as none for the channel queries.
  cc.Class = 3;
  // With class 3, class2() finds nothing: Name and ChName are empty, while FmtChValue uses the
  // general form because a record is stored.
  TarnDevice other(nullptr, 1, 3, std::nullopt, cc);
  EXPECT_EQ(other.Name(), "");
  EXPECT_EQ(other.ChName(0), "");
  EXPECT_EQ(other.FmtChValue(0, 0.25f), "0.25");
}

TEST(TarnDeviceTest, CapabilitiesJsonOfInvalidTextStillReadable) {
  CapabilitiesClass cc;
  cc.Class = 2;
  cc.Value.emplace();
  cc.Value->Name = "bad \xff name";
  TarnDevice d(nullptr, 1, 2, std::nullopt, cc);
  const std::string text = d.CapabilitiesAsJson();
  // Either outcome passes: the empty text when the name cannot be written, or text that parses as
  // JSON.
  EXPECT_TRUE(text.empty() || nlohmann::json::accept(text)) << text;
}

}  // namespace
}  // namespace tarn::tarnbus::tarndevice
