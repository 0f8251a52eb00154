// The virtual sensor's configuration records through the host's own read and write procedures: defaults
// per model, the signed calibration, passwords, "OkLater", and the result codes of damaged transfers.
#include "sim/device/virtual_sensor_config.h"

#include <gtest/gtest.h>

#include "sim/device/in_memory_bus.h"
#include "sim/device/virtual_sensor.h"
#include "tarnbus/tarnbus.h"

namespace tarn::sim {
namespace {

namespace tb = tarn::tarnbus;
using Bytes = std::vector<uint8_t>;
using namespace std::chrono_literals;

// Passwords and other raw payloads are byte vectors; this copies the characters unchanged.
Bytes Str(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Builds a catalogue sensor with serial 31 behind a non-real-time in-memory bus, and opens a host
// Tarnbus on that bus. Tests reach the sensor's stored records directly through `sensor` and the
// host procedures through `tarnbus`.
struct ConfigRig {
  explicit ConfigRig(std::string_view model = "tarn-th1", VirtualSensorOptions opts = {}) {
    // The caller's clock is always replaced by a manual one, so every rig runs on its own manual
    // time.
    opts.clock = std::make_shared<ManualClock>();
    auto s = VirtualSensor::FromCatalogue(model, 31, opts);
    EXPECT_TRUE(s) << s.error().Message();
    sensor = std::shared_ptr<VirtualSensor>(std::move(*s));
    tarnbus = tb::CreateTarnbus(
        std::make_shared<InMemoryBus>(sensor, "sim:cfg", InMemoryBusOptions{.realTime = false}));
  }
  // One configuration request; the reply's data (its first byte is the result code).
  Bytes Raw(uint8_t cmd, Bytes data) {
    // The request goes to address 1 with the raw configuration command and sub-command bytes,
    // bypassing the host's read and write procedures.
    auto tx = tb::NewTxPkg(1, cmd, std::move(data));
    auto rx = tarnbus->transfer(tx);
    EXPECT_TRUE(rx) << rx.error().Message();
    // A failed transfer returns no bytes, which the step loop's empty check then reports.
    return rx ? rx->Data : Bytes{};
  }
  std::shared_ptr<VirtualSensor> sensor;
  std::shared_ptr<tb::Tarnbus> tarnbus;
};

TEST(VirtualSensorConfig, DefaultsFollowTheModel) {
  ConfigRig rig;
  auto user = tb::ReadUserConfig(*rig.tarnbus);
  ASSERT_TRUE(user) << user.error().Message();
  ASSERT_TRUE(user->Config);
  const auto& model = rig.sensor->Model();
  ASSERT_EQ(user->Config->ChannelConfig.size(), model.channels.size());
  for (size_t i = 0; i < model.channels.size(); ++i) {
    // Channel entries are keyed by a uint8_t channel index, matching the model's channel order.
    const auto& ch = user->Config->ChannelConfig.at(static_cast<uint8_t>(i));
    EXPECT_TRUE(ch.Active);
    EXPECT_EQ(ch.Name, model.channels[i].name);
    EXPECT_EQ(ch.Unit, model.channels[i].unit);
    // Every default channel carries the same conversion factors {0, 1}.
    EXPECT_EQ(ch.ConversionFactors, (tb::UserConfig2ConversionFactors{0, 1}));
  }
  EXPECT_EQ(user->Config->Name, model.name);
  const Bytes blob = rig.sensor->ConfigBlob(ConfigRecord::kUser);
  // The stored blob ends in its two CRC bytes, so the checksum covers everything before them.
  EXPECT_EQ(user->Checksum, tb::Crc16Arc(Bytes(blob.begin(), blob.end() - 2)));

  auto cal = tb::ReadCalibrationConfig(*rig.tarnbus);
  ASSERT_TRUE(cal) << cal.error().Message();
  EXPECT_EQ(cal->Config->ChangeDate, tb::FromConfigDate(model.calibConfigDate));
  // The default calibration's validity lies after its change date.
  EXPECT_GT(cal->Config->Validity, cal->Config->ChangeDate);
  EXPECT_EQ(cal->Config->ChannelConfig.size(), model.channels.size());
  // Signed by the simulator's key, which the program's built-in key does not match.
  EXPECT_TRUE(cal->Config->Verify(tb::EcdsaVerifier(DemoCalibrationPublicKey())));
  EXPECT_FALSE(cal->Config->Verify(tb::EcdsaVerifier(tb::BuiltinCalibrationKey())));

  // A caller's signer replaces the demo key.
  auto key = tb::PrivateKey::Generate();
  ASSERT_TRUE(key);
  // A second rig takes the signer from the options, and the record it starts with verifies only
  // against that key's public half.
  ConfigRig own("tarn-th1", {.calibrationSigner = tb::EcdsaSigner(*key)});
  auto ownCal = tb::ReadCalibrationConfig(*own.tarnbus);
  ASSERT_TRUE(ownCal) << ownCal.error().Message();
  EXPECT_TRUE(ownCal->Config->Verify(tb::EcdsaVerifier(key->Public())));
}

TEST(VirtualSensorConfig, WritesRoundTripWithPasswordsAndOkLater) {
  ConfigRig rig;
  // With a password set on the user record, a read without the unlock password fails.
  rig.sensor->SetConfigPassword(ConfigRecord::kUser, Str("1234"));
  auto denied = tb::ReadUserConfig(*rig.tarnbus);
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error().Message(), "wrong password");
  // The calibration record needs none.
  EXPECT_TRUE(tb::ReadCalibrationConfig(*rig.tarnbus));

  auto user = tb::ReadUserConfig(*rig.tarnbus, {tb::WithUnlockPassword(Str("1234"))});
  ASSERT_TRUE(user) << user.error().Message();
  user->Config->User = "lab 3";
  user->Config->ChannelConfig.at(0).ConversionFactors = {-0.5f, 1.01f};
  user->Config->ChannelConfig.at(1).Active = false;

  // The end step answers "OkLater" three times before "Ok", and the host's write keeps repeating
  // the end sub-command until then.
  rig.sensor->SetConfigEndLater(3);
  // Clearing the log first means the count below covers only this write's requests.
  rig.sensor->ClearRequests();
  auto wrote = tb::WriteUserConfig(*rig.tarnbus, *user,
                                   {tb::WithUnlockPassword(Str("1234")), tb::WithLockPassword(Str("abcd"))});
  ASSERT_TRUE(wrote) << wrote.error().Message();
  int ends = 0;
  // Counts configuration requests whose first data byte is 3, the end sub-command.
  for (const auto& r : rig.sensor->Requests()) ends += r.Cmd == tb::kCmdUserConfig && r.Data.at(0) == 3;
  EXPECT_EQ(ends, 4);  // three times "OkLater", then "Ok"

  // The record is now locked with the new password.
  EXPECT_FALSE(tb::ReadUserConfig(*rig.tarnbus, {tb::WithUnlockPassword(Str("1234"))}));
  auto back = tb::ReadUserConfig(*rig.tarnbus, {tb::WithUnlockPassword(Str("abcd"))});
  ASSERT_TRUE(back) << back.error().Message();
  // The record read back under the new password packs to the same bytes that were written.
  EXPECT_EQ(*back->Pack(), *user->Pack());

  // A sensor that keeps storing longer than the host waits.
  rig.sensor->SetConfigEndLater(100);
  auto late = tb::WriteUserConfig(
      *rig.tarnbus, *user,
      {tb::WithUnlockPassword(Str("abcd")), tb::WithLockPassword(Str("abcd")), tb::WithConfigTimeout(100ms)});
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().Message(), "timeout error");
}

TEST(VirtualSensorConfig, RefusedWritesKeepTheRecord) {
  // A user configuration naming a channel the two-channel sensor does not have.
  {
    ConfigRig rig;
    const Bytes before = rig.sensor->ConfigBlob(ConfigRecord::kUser);
    auto user = tb::ReadUserConfig(*rig.tarnbus);
    ASSERT_TRUE(user);
    user->Config->ChannelConfig[5] = {};
    // The sensor accepts the transfer and refuses the record only at the end step.
    auto st = tb::WriteUserConfig(*rig.tarnbus, *user);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), ".End: unexpected status: 'ValidationError'");
    // An unlock password sent to a record that has none is also refused as "wrong password".
    auto st2 = tb::WriteUserConfig(*rig.tarnbus, *user, {tb::WithUnlockPassword(Str("x"))});
    ASSERT_FALSE(st2);
    EXPECT_EQ(st2.error().Message(), "wrong password");
    // Neither refused write changed the stored blob.
    EXPECT_EQ(rig.sensor->ConfigBlob(ConfigRecord::kUser), before);
  }

  // Step by step, with the raw requests a faulty host might send.
  const Bytes good = ConfigRig().sensor->ConfigBlob(ConfigRecord::kUser);
  Bytes badCrc = good;
  // Flipping the last byte breaks the stored CRC and leaves the body intact.
  badCrc.back() ^= 0xFF;
  // Identifier 2 and a valid CRC around a body that does not parse.
  Bytes garbage{2, 0};
  garbage.insert(garbage.end(), 18, 0x55);
  const uint16_t crc = tb::Crc16Arc(garbage);
  garbage.push_back(static_cast<uint8_t>(crc));
  garbage.push_back(static_cast<uint8_t>(crc >> 8));

  // Sub-command 1 starts a write, giving a 16-bit record identifier and a 16-bit total size, both
  // little-endian.
  auto start = [](uint16_t id, size_t size) {
    return Bytes{1, static_cast<uint8_t>(id), static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(size),
                 static_cast<uint8_t>(size >> 8)};
  };
  // Sub-command 2 carries n blob bytes starting at a 16-bit little-endian offset; the offset must
  // follow on from the bytes already sent.
  auto data = [](size_t off, const Bytes& blob, size_t n) {
    Bytes d{2, static_cast<uint8_t>(off), static_cast<uint8_t>(off >> 8)};
    d.insert(d.end(), blob.begin() + static_cast<std::ptrdiff_t>(off),
             blob.begin() + static_cast<std::ptrdiff_t>(off + n));
    return d;
  };
  struct Step {
    Bytes request;
    uint8_t result;
  };
  // The whole blob in pieces of 57 bytes, each answered "Ok", then the end step with its answer.
  auto all = [&](const Bytes& blob, uint8_t endResult) {
    // For example, a 130-byte blob becomes pieces at offsets 0, 57 and 114 of 57, 57 and 16 bytes.
    // A start, three data steps and an end step make five steps.
    std::vector<Step> steps{{start(2, blob.size()), 1}};
    for (size_t off = 0; off < blob.size(); off += 57) {
      steps.push_back({data(off, blob, std::min<size_t>(57, blob.size() - off)), 1});
    }
    // The end step is the sub-command byte 3 alone, answered with the case's expected result code.
    steps.push_back({{3}, endResult});
    return steps;
  };
  struct Case {
    const char* name;
    uint8_t cmd;
    std::vector<Step> steps;
  } cases[] = {
      {"another identifier", tb::kCmdUserConfig, {{start(101, 40), 4}}},
      {"calibration identifier 2", tb::kCmdCalibConfig, {{start(2, 40), 4}}},
      {"too small", tb::kCmdUserConfig, {{start(2, 2), 6}}},
      {"too large", tb::kCmdUserConfig, {{start(2, kMaxConfigBlob + 1), 6}}},
      {"data beyond the size", tb::kCmdUserConfig, {{start(2, 10), 1}, {data(0, good, 11), 6}}},
      {"data out of order", tb::kCmdUserConfig, {{start(2, 40), 1}, {data(5, good, 10), 8}}},
      {"end before all data", tb::kCmdUserConfig, {{start(2, 40), 1}, {data(0, good, 20), 1}, {{3}, 6}}},
      {"the record as it is", tb::kCmdUserConfig, all(good, 1)},
      {"damaged CRC", tb::kCmdUserConfig, all(badCrc, 7)},
      {"undecodable record", tb::kCmdUserConfig, all(garbage, 8)},
      {"data without a start", tb::kCmdUserConfig, {{data(0, good, 4), 11}}},
      {"end without a start", tb::kCmdCalibConfig, {{{3}, 11}}},
      {"read data without a start", tb::kCmdUserConfig, {{{5, 0, 0}, 11}}},
      {"read past the end", tb::kCmdUserConfig, {{{4}, 1}, {{5, 0xFF, 0}, 6}}},
  };
  // Each case gets a fresh rig, so no half-finished transfer carries over. Afterwards the user
  // record must still equal the reference blob, even after the case that writes that same record
  // back.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ConfigRig rig;
    for (size_t i = 0; i < c.steps.size(); ++i) {
      const Bytes reply = rig.Raw(c.cmd, c.steps[i].request);
      ASSERT_FALSE(reply.empty()) << "step " << i;
      // The result code's text is printed next to a mismatch to make a failure readable.
      EXPECT_EQ(reply[0], c.steps[i].result) << "step " << i << ": " << tb::ConfigResultText(reply[0]);
    }
    EXPECT_EQ(rig.sensor->ConfigBlob(ConfigRecord::kUser), good);
  }

  // Unknown sub-commands are command errors; a sensor in its bootloader has no records.
  ConfigRig rig;
  // An unknown sub-command fails in the transfer's status, 13, not as a result code in the data.
  auto tx = tb::NewTxPkg(1, tb::kCmdUserConfig, {9});
  EXPECT_EQ(rig.tarnbus->transfer(tx)->Status.Value(), 13);
  // In bootloader mode the configuration command itself is a command error, so a read fails
  // already at its start step.
  ConfigRig boot("tarn-th1", {.bootloader = true});
  auto got = tb::ReadCalibrationConfig(*boot.tarnbus);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), ".Start: rx: command error");
}

TEST(VirtualSensorConfig, EmptyAndDamagedStoredRecords) {
  ConfigRig rig;
  // An empty stored record reads back without error, as identifier 2 with no channels.
  rig.sensor->SetConfigBlob(ConfigRecord::kUser, {});
  auto empty = tb::ReadUserConfig(*rig.tarnbus);
  ASSERT_TRUE(empty) << empty.error().Message();
  EXPECT_EQ(empty->Id, 2);
  EXPECT_TRUE(empty->Config->ChannelConfig.empty());

  Bytes damaged = rig.sensor->ConfigBlob(ConfigRecord::kCalibration);
  // A single flipped bit inside the stored calibration fails the host's CRC check when the data is
  // unpacked.
  damaged[10] ^= 1;
  rig.sensor->SetConfigBlob(ConfigRecord::kCalibration, damaged);
  auto cal = tb::ReadCalibrationConfig(*rig.tarnbus);
  ASSERT_FALSE(cal);
  EXPECT_EQ(cal.error().Message(), ".Data: unpack: crc error in configuration");
}

}  // namespace
}  // namespace tarn::sim
