/*
 * Tests the firmware update path against a simulated sensor on an in-memory bus: a full update
 * with the progress it reports, refusals from the sensor's bootloader, cancellation and unplugging
 * mid-update, then the pure checks (CheckCompatibility, LatestCompatibleVariant) and package
 * reading. Each update test builds a fresh "tarn-th1" sensor in its bootloader, connects a device
 * to it over a bus that does not run in real time, and makes firmware files with
 * sim::MakeFirmware. The sensor's request record lets a test see which bootloader command was sent
 * last.
 */
#include "tarnbus/tarndevice/firmware.h"

#include <gtest/gtest.h>

#include <thread>
#include <tuple>

#include "sim/device/in_memory_bus.h"
#include "sim/device/virtual_bootloader.h"
#include "sim/device/virtual_sensor.h"
#include "tarnbus/bootloader.h"

namespace tarn::tarnbus::tarndevice {
namespace {

using namespace std::chrono_literals;
using sim::InMemoryBus;
using sim::VirtualSensor;
using tarnsensors::FirmwareVariant;
using tarnsensors::FirmwareVariantState;
using tarnsensors::SemVer;

// "tarn-th1": firmware number 1201, print number 42, application 1.10.
constexpr uint16_t kTh1Firmware = 1201;

// The clock and the bootloader flag always overwrite what the caller passed, so callers write
// .clock = {} only to reach the designated fields after it; serial 4711 is fixed.
std::shared_ptr<VirtualSensor> BootloaderSensor(sim::VirtualSensorOptions o = {}) {
  o.clock = std::make_shared<sim::ManualClock>();
  o.bootloader = true;
  auto s = VirtualSensor::FromCatalogue("tarn-th1", 4711, std::move(o));
  EXPECT_TRUE(s) << s.error().Message();
  return std::shared_ptr<VirtualSensor>(std::move(*s));
}

// The bus is kept beside the device so a test can Close it to act as an unplug.
struct Connection {
  std::shared_ptr<InMemoryBus> bus;
  std::shared_ptr<const TarnDevice> dev;
};

// Each call opens a new connection to the same sensor, which is how a test sees the sensor again
// after it leaves its bootloader; dev stays null when the device cannot be created.
Connection Connect(const std::shared_ptr<VirtualSensor>& sensor) {
  Connection c;
  c.bus = std::make_shared<InMemoryBus>(sensor, "sim:usb-1", sim::InMemoryBusOptions{.realTime = false});
  auto dev = CreateTarnDevice(CreateTarnbus(c.bus));
  EXPECT_TRUE(dev) << dev.error().Message();
  if (dev) c.dev = *dev;
  return c;
}

// Version 1.minor for print number 42 only (the simulated sensor's), described as "r2"; size is
// the image length in bytes.
sim::FirmwareFiles Build(uint16_t number, uint16_t minor, uint32_t size = 300) {
  return sim::MakeFirmware({.firmwareNumber = number,
                            .major = 1,
                            .minor = minor,
                            .printNumbers = {42},
                            .desc = "r2",
                            .imageSize = size});
}

using Step = std::tuple<int, int64_t, int64_t>;

TEST(UpgradeFirmwareTest, UpdatesAVirtualSensorEndToEnd) {
  // bootloaderWaitOffsets makes the sensor answer the image piece that starts at offset 110 with a
  // wait instead of a plain acceptance.
  auto sensor = BootloaderSensor({.clock = {}, .bootloaderWaitOffsets = {110}});
  auto c = Connect(sensor);
  ASSERT_TRUE(c.dev->IsBootloader());
  auto target = TargetOf(*c.dev);
  ASSERT_TRUE(target) << target.error().Message();
  EXPECT_EQ(target->firmwareNumber, kTh1Firmware);
  EXPECT_EQ(target->printNumber, 42);
  EXPECT_EQ(target->appVersion, std::make_pair(uint16_t{1}, uint16_t{10}));

  const auto fw = Build(kTh1Firmware, 11, 200);
  std::vector<Step> steps;
  auto cancel = Context::New();
  auto st = UpgradeFirmware(
      *c.dev, *cancel, fw.descriptor, fw.image,
      [&](int stage, int64_t done, int64_t total) { steps.emplace_back(stage, done, total); });
  ASSERT_TRUE(st) << st.error().Message();
  const auto d = static_cast<int64_t>(fw.descriptor.size());
  // The descriptor must fit in a single 55-byte piece, or stage 1 would report more than the one
  // step {1, d, d} that want expects.
  ASSERT_LT(d, 55);
  // The piece at 110 was answered "Ok_Wait": no progress for it; the last piece completes the image.
  const std::vector<Step> want{{1, d, d}, {2, 55, 200}, {2, 110, 200}, {2, 200, 200}, {3, 0, 1}, {3, 1, 1}};
  EXPECT_EQ(steps, want);
  // The sensor has left its bootloader by the time UpgradeFirmware returns, before any new
  // connection is made.
  EXPECT_FALSE(sensor->IsBootloader());

  // The sensor comes back on a new connection running the new application.
  auto after = Connect(sensor);
  ASSERT_TRUE(after.dev);
  EXPECT_FALSE(after.dev->IsBootloader());
  // "v1.11 (r2)" follows from Build's minor 11 and its description "r2".
  EXPECT_EQ(after.dev->SwVersString(), "v1.11 (r2)");
  EXPECT_EQ(after.dev->Name(), "Tarn TH1 Climate");
  // ErrorKinds are compared by address, so the kind must be the very kNotInBootloader object.
  EXPECT_EQ(TargetOf(*after.dev).error().Kind(), &kNotInBootloader);
}

// What the sensor itself refuses ends the update with its status, and the sensor keeps its application.
TEST(UpgradeFirmwareTest, SensorRefusals) {
  struct Case {
    const char* name;
    sim::FirmwareFiles files;
    uint32_t flashSize;
    // The full message: the failing bootloader step (".End", ".Data") followed by the sensor's
    // status or the host's own check.
    std::string want;
  };
  auto corrupted = Build(kTh1Firmware, 11);
  // Flipping one bit after the descriptor was made leaves the descriptor's hash of the image
  // stale, so the data step fails.
  corrupted.image[123] ^= 0x40;
  // Claims print numbers 43 and 44, while the simulated sensor has 42.
  auto otherPrint =
      sim::MakeFirmware({.firmwareNumber = kTh1Firmware, .minor = 11, .printNumbers = {43, 44}});
  const Case cases[] = {
      {"another model's firmware", Build(1101, 11), 256 * 1024,
       ".End: unexpected status received: Error_SwNumber (Error_SwNumber)"},
      {"another print number", otherPrint, 256 * 1024,
       ".End: unexpected status received: Error_PrintNumber (Error_PrintNumber)"},
      {"image changed after the descriptor was made", corrupted, 256 * 1024, ".Data: hash validation failed"},
      {"image larger than the flash", Build(kTh1Firmware, 11, 4000), 2048,
       ".End: unexpected status received: Error_No_Space (Error_No_Space)"},
      {"not a descriptor",
       {{1, 2, 3}, std::vector<uint8_t>(10)},
       256 * 1024,
       ".End: unexpected status received: Error_In_Desc (Error_In_Desc)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A flashSize of 2048 bytes is smaller than the 4000-byte image, which gives Error_No_Space.
    auto sensor = BootloaderSensor({.clock = {}, .flashSize = c.flashSize});
    auto conn = Connect(sensor);
    auto cancel = Context::New();
    // No progress callback is passed here.
    auto st = UpgradeFirmware(*conn.dev, *cancel, c.files.descriptor, c.files.image, nullptr);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), c.want);
    EXPECT_TRUE(sensor->IsBootloader());
    // The application version 1.10 is still the one recorded, so nothing of the refused build was
    // applied.
    EXPECT_EQ(sensor->SoftwareVersion(), std::make_pair(uint16_t{1}, uint16_t{10}));
  }
}

TEST(UpgradeFirmwareTest, CancelBetweenPieces) {
  auto sensor = BootloaderSensor();
  auto c = Connect(sensor);
  const auto fw = Build(kTh1Firmware, 11, 1000);
  auto cancel = Context::New();
  auto st = UpgradeFirmware(*c.dev, *cancel, fw.descriptor, fw.image, [&](int stage, int64_t done, int64_t) {
    // The callback runs between pieces, so the cancellation is seen before the piece after 220
    // image bytes is written.
    if (stage == kStageImage && done >= 220) cancel->Cancel(Error::New("interrupted"));
  });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "interrupted");
  EXPECT_TRUE(sensor->IsBootloader());
  // Nothing after the piece that saw the cancellation: no end step, no apply.
  const auto rq = sensor->Requests();
  // The last request is a Data piece, so neither the end step nor the apply step was sent.
  EXPECT_EQ(rq.back().Data.at(0), static_cast<uint8_t>(BlCmd::Data));
}

// The sensor drops off while the host waits out its "Not ready" after the last image piece.
TEST(UpgradeFirmwareTest, UnplugDuringTheEndStep) {
  auto sensor = BootloaderSensor();
  auto c = Connect(sensor);
  const auto fw = Build(kTh1Firmware, 11, 120);
  auto cancel = Context::New();
  std::thread unplug;
  auto st =
      UpgradeFirmware(*c.dev, *cancel, fw.descriptor, fw.image, [&](int stage, int64_t done, int64_t total) {
        if (stage != kStageImage || done != total) return;
        // From here on, bootloader commands are answered "Not ready" for the end step that
        // follows.
        sensor->InjectFault(sim::Fault::NotReady, 1000, kCmdBootloader);
        // Runs on its own thread because the end step is sent only after this callback returns; it
        // polls about every millisecond, up to 400 times, for the end-step request to be the last
        // one recorded.
        unplug = std::thread([&] {
          // The end step was answered "Not ready" (its request is the last one): the host waits its poll
          // period now; unplug then.
          for (int i = 0; i < 400; ++i) {
            const auto rq = sensor->Requests();
            if (rq.back().Cmd == kCmdBootloader && rq.back().Data == Bytes{3}) break;
            std::this_thread::sleep_for(1ms);
          }
          c.bus->Close();
        });
      });
  // A std::thread that is still joinable calls std::terminate when it is destroyed, and the thread
  // uses this test's locals, so it is joined first.
  unplug.join();
  ASSERT_FALSE(st);
  // The message chains the step, the wait for readiness and the bus's disconnect.
  EXPECT_EQ(st.error().Message(), ".End: wait until ready: disconnected");
}

TEST(UpgradeFirmwareTest, UnplugDuringTheImage) {
  auto sensor = BootloaderSensor();
  auto c = Connect(sensor);
  const auto fw = Build(kTh1Firmware, 11, 1000);
  auto cancel = Context::New();
  auto st = UpgradeFirmware(*c.dev, *cancel, fw.descriptor, fw.image, [&](int stage, int64_t done, int64_t) {
    // Closing the bus after the second 55-byte piece makes the next Data write fail.
    if (stage == kStageImage && done == 110) c.bus->Close();
  });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), ".Data: hid device closed");
  // The error keeps the bus's kind beneath the ".Data" prefix.
  EXPECT_TRUE(Is(st.error(), sim::kBusClosed));
}

FirmwareVariant Variant(const char* version, FirmwareVariantState state, std::vector<uint16_t> prints = {42},
                        bool url = true) {
  FirmwareVariant v;
  v.Version = *SemVer::Parse(version);
  v.State = state;
  v.CompatiblePrintNumbers = std::move(prints);
  // With url false the variant has no download address, which makes LatestCompatibleVariant skip
  // it.
  if (url) v.Url = std::string("https://127.0.0.1/fw/") + version;
  return v;
}

TEST(FirmwareCompatibilityTest, Checks) {
  // No appVersion: none of these checks uses it.
  const FirmwareTarget target{.serial = 7, .firmwareNumber = 1201, .printNumber = 42, .appVersion = {}};
  struct Case {
    const char* name;
    uint16_t number;
    FirmwareVariant variant;
    FirmwarePolicy policy;
    std::string want;  // empty: compatible
  };
  // Each state has its own flag: "internal" is refused with allowUntested alone, and "internal
  // allowed" passes with only allowInternal.
  const Case cases[] = {
      {"approved", 1201, Variant("1.2", FirmwareVariantState::Approved), {}, ""},
      {"another firmware",
       1101,
       Variant("1.2", FirmwareVariantState::Approved),
       {},
       "firmware 1101 1.2.0 is not for sensor 7, which takes firmware 1201"},
      {"another print",
       1201,
       Variant("1.2", FirmwareVariantState::Approved, {43, 44}),
       {},
       "firmware 1201 1.2.0 does not run on print number 42 (only on 43, 44)"},
      {"untested",
       1201,
       Variant("1.3", FirmwareVariantState::Untested),
       {},
       "firmware 1201 1.3.0 is untested; allow untested builds to install it"},
      {"untested allowed", 1201, Variant("1.3", FirmwareVariantState::Untested), {.allowUntested = true}, ""},
      {"internal",
       1201,
       Variant("1.4", FirmwareVariantState::Internal),
       {.allowUntested = true},
       "firmware 1201 1.4.0 is an internal build; allow internal builds to install it"},
      {"internal allowed", 1201, Variant("1.4", FirmwareVariantState::Internal), {.allowInternal = true}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto st = CheckCompatibility(target, c.number, c.variant, c.policy);
    EXPECT_EQ(st ? std::string() : st.error().Message(), c.want);
    if (!st) {
      EXPECT_TRUE(Is(st.error(), kIncompatibleFirmware));
    }
  }

  // The variants are unordered on purpose: 1.11 has no address, 2.0 takes only print 43, and 1.10
  // is untested. So the default policy picks 1.2, and with untested builds allowed it picks 1.10,
  // which shows that versions compare by number and not as text.
  tarnsensors::Firmware fw{.Number = 1201,
                           .Variants = {Variant("1.2", FirmwareVariantState::Approved),
                                        Variant("1.10", FirmwareVariantState::Untested),
                                        Variant("1.11", FirmwareVariantState::Approved, {42}, false),
                                        Variant("2.0", FirmwareVariantState::Approved, {43}),
                                        Variant("1.1", FirmwareVariantState::Approved)}};
  EXPECT_EQ(LatestCompatibleVariant(fw, target, {})->Version, SemVer(1, 2, 0));
  EXPECT_EQ(LatestCompatibleVariant(fw, target, {.allowUntested = true})->Version, SemVer(1, 10, 0));
  // With another firmware number, every variant fails the number check.
  fw.Number = 1101;
  EXPECT_FALSE(LatestCompatibleVariant(fw, target, {}).has_value());
}

TEST(FirmwarePackageTest, Reading) {
  const std::vector<uint8_t> desc{1, 2, 3}, image(100, 7);
  auto pkg = ParseFirmwarePackage(MakeFirmwarePackage(desc, image));
  ASSERT_TRUE(pkg) << pkg.error().Message();
  EXPECT_EQ(pkg->descriptor, desc);
  EXPECT_EQ(pkg->image, image);

  // A copy of b with one byte replaced; at() throws if the offset is past the end.
  auto with = [](std::vector<uint8_t> b, size_t at, uint8_t v) {
    b.at(at) = v;
    return b;
  };
  const auto good = MakeFirmwarePackage(desc, image);
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    std::string want;
  };
  // Bytes 0 and 4 hold the magic and the format; byte 8 lies within the descriptor length, so
  // writing 1 there declares a descriptor that runs past the end of the package.
  const Case cases[] = {
      {"empty", {}, "not a firmware package"},
      {"another magic", with(good, 0, 'X'), "not a firmware package"},
      {"unknown format", with(good, 4, 2), "firmware package format 2 is not known"},
      {"descriptor past the end", with(good, 8, 1), "the firmware package is cut short"},
      {"no image", MakeFirmwarePackage(desc, {}), "the image is empty"},
      {"no descriptor", MakeFirmwarePackage({}, image), "the descriptor is empty"},
      {"image larger than any sensor's flash",
       MakeFirmwarePackage(desc, std::vector<uint8_t>(kMaxFirmwareImage + 1)),
       "the image has 1048577 bytes, more than any sensor holds (1048576)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = ParseFirmwarePackage(c.bytes);
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().Message(), c.want);
    EXPECT_TRUE(Is(p.error(), kBadFirmwareFile));
  }
}

}  // namespace
}  // namespace tarn::tarnbus::tarndevice
