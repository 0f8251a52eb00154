// The device side of commands 17 ("UserConfig") and 18 ("CalibConfig"): a virtual sensor keeps both
// configuration records as blobs and serves their reads and writes step by step, answering each step
// with a result code as the firmware does.
#include "sim/device/virtual_sensor_config.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "sim/device/virtual_sensor.h"

namespace tarn::sim {

namespace tb = tarn::tarnbus;
using tb::ConfigResult;

// Makes one key pair the first time it is called and returns that same key for the rest of the
// process; if key generation fails, the simulator stops, because it cannot produce a signed
// default calibration record without a key.
const tarnbus::PrivateKey& DemoCalibrationKey() {
  static const tarnbus::PrivateKey key = [] {
    auto k = tarnbus::PrivateKey::Generate();
    if (!k) {
      std::fprintf(stderr, "simulator: %s\n", k.error().Message().c_str());
      std::abort();
    }
    return *k;
  }();
  return key;
}

tarnbus::PublicKey DemoCalibrationPublicKey() { return DemoCalibrationKey().Public(); }

tarnbus::UserConfig DefaultUserConfig(const SensorModel& model) {
  // Builds a user record from the model with every channel active. The conversion factors {0, 1}
  // are left as the identity pair, so stored values read back unchanged.
  tb::UserConfig2 c;
  c.ChangeDate = tb::FromConfigDate(model.userConfigDate);
  c.Name = model.name.substr(0, 255);
  // Only channel keys 0 to 127 are filled, so a model with more channels gets a record with its
  // first 128. Each text field is cut to 255 characters.
  for (size_t i = 0; i < model.channels.size() && i <= 127; ++i) {
    const auto& ch = model.channels[i];
    tb::UserConfig2ChannelConfig cc;
    cc.Active = true;
    cc.Symbol = ch.symbol.substr(0, 255);
    cc.Name = ch.name.substr(0, 255);
    cc.Unit = ch.unit.substr(0, 255);
    cc.DisplayAccuracy = {ch.digits, ch.mode, tb::DisplayAccuracy::FmtFor(ch.digits, ch.mode)};
    cc.ConversionFactors = {0.0f, 1.0f};
    c.ChannelConfig[static_cast<uint8_t>(i)] = std::move(cc);
  }
  return {tb::kUserConfigId, std::move(c), 0};
}

Result<tarnbus::CalibrationConfig> DefaultCalibrationConfig(const SensorModel& model,
                                                            const tarnbus::ConfigSigner& signer) {
  // Builds the calibration record the same way as the user record, but with four conversion
  // factors and a calibration range per channel. The record is then signed before it is returned.
  tb::CalibrationConfig1 c;
  c.ChangeDate = tb::FromConfigDate(model.calibConfigDate);
  c.Name = model.name.substr(0, 255);
  c.Calibrator = "Tarn factory calibration";
  // Five years of validity from the calibration date.
  c.Validity = c.ChangeDate + std::chrono::hours(24 * (5 * 365 + 1));
  for (size_t i = 0; i < model.channels.size() && i <= 127; ++i) {
    const auto& ch = model.channels[i];
    tb::CalibrationConfig1ChannelConfig cc;
    cc.Active = true;
    cc.Symbol = ch.symbol.substr(0, 255);
    cc.Name = ch.name.substr(0, 255);
    cc.Unit = ch.unit.substr(0, 255);
    cc.DisplayAccuracy = {ch.digits, ch.mode, tb::DisplayAccuracy::FmtFor(ch.digits, ch.mode)};
    cc.ConversionFactors = {0.0f, 1.0f, 0.0f, 0.0f};
    // The span the channel was calibrated over: its signal's range with room to spare.
    const double lo = std::max(ch.signal.minimum, ch.signal.base - 3 * ch.signal.amplitude);
    cc.CalibrationRange = {static_cast<float>(lo),
                           static_cast<float>(ch.signal.base + 3 * ch.signal.amplitude)};
    c.ChannelConfig[static_cast<uint8_t>(i)] = std::move(cc);
  }
  c.Description = "Calibrated against reference instruments at the factory.";
  // The options' signer is used when one is set; otherwise an ECDSA signer over the demo key is
  // used. If signing fails, TRY returns that error from this function.
  TRY(c.Sign(signer ? signer : tb::EcdsaSigner(DemoCalibrationKey())));
  return tb::CalibrationConfig{tb::kCalibrationConfigId, std::move(c), 0};
}

// --- the sensor's side --------------------------------------------------------------------------------

struct VirtualSensor::ConfigStore {
  // State of a write that is in progress. `size` is the length announced in the start step, and
  // `buf` collects the data pieces in order until it reaches that size.
  struct Write {
    uint16_t id = 0;
    size_t size = 0;
    std::vector<uint8_t> buf;
    int laterLeft = 0;  // "OkLater" answers still to give at the end step
  };
  struct Record {
    std::vector<uint8_t> blob;
    std::vector<uint8_t> password;
    // Holds a copy of the blob taken when the read started. Later writes or SetConfigBlob calls
    // therefore do not change what a running read returns.
    std::optional<std::vector<uint8_t>> reading;  // the blob a running read serves
    std::optional<Write> writing;
  };
  Record user;
  Record calibration;
  // Copied into each new write when its start step succeeds. Changing it only affects writes that
  // start afterwards.
  int endLater = 0;
};

namespace {

// A record that fails to pack becomes an empty blob rather than an error.
std::vector<uint8_t> blobOrEmpty(Result<std::vector<uint8_t>> r) {
  return r ? std::move(*r) : std::vector<uint8_t>{};
}

}  // namespace

// Builds the store lazily on first use, even from const methods, through the mutable `config_`.
// The public setters call it while holding `mu_`. If the default calibration record cannot be
// built, the calibration blob stays empty.
VirtualSensor::ConfigStore& VirtualSensor::Config() const {
  if (!config_) {
    auto store = std::make_shared<ConfigStore>();
    store->user.blob = blobOrEmpty(DefaultUserConfig(model_).Pack());
    if (auto cal = DefaultCalibrationConfig(model_, options_.calibrationSigner)) {
      store->calibration.blob = blobOrEmpty(cal->Pack());
    }
    config_ = std::move(store);
  }
  return *config_;
}

std::vector<uint8_t> VirtualSensor::ConfigBlob(ConfigRecord record) const {
  std::lock_guard lk(mu_);
  auto& store = Config();
  return record == ConfigRecord::kUser ? store.user.blob : store.calibration.blob;
}

void VirtualSensor::SetConfigBlob(ConfigRecord record, std::vector<uint8_t> blob) {
  std::lock_guard lk(mu_);
  auto& store = Config();
  (record == ConfigRecord::kUser ? store.user : store.calibration).blob = std::move(blob);
}

void VirtualSensor::SetConfigPassword(ConfigRecord record, std::vector<uint8_t> password) {
  std::lock_guard lk(mu_);
  auto& store = Config();
  (record == ConfigRecord::kUser ? store.user : store.calibration).password = std::move(password);
}

void VirtualSensor::SetConfigEndLater(int attempts) {
  std::lock_guard lk(mu_);
  // Negative counts are raised to 0, which means the end step gets no "OkLater" answers.
  Config().endLater = std::max(0, attempts);
}

VirtualSensor::Answer VirtualSensor::ConfigCommand(uint8_t cmd, const std::vector<uint8_t>& data) {
  auto& store = Config();
  const bool user = cmd == tb::kCmdUserConfig;
  auto& rec = user ? store.user : store.calibration;
  const uint16_t recordId = user ? tb::kUserConfigId : tb::kCalibrationConfigId;
  // Every sub-command reply is bus status Ok, followed by the ConfigResult byte and any payload.
  // Protocol-level faults use a non-Ok bus status instead.
  auto result = [](ConfigResult r, std::vector<uint8_t> more = {}) {
    std::vector<uint8_t> d{static_cast<uint8_t>(r)};
    d.insert(d.end(), more.begin(), more.end());
    return Answer{tb::kStatusOk, std::move(d)};
  };
  // The first data byte is the sub-command, and `args` holds everything after it.
  if (data.empty()) return {tb::kStatusPkgError, {}};
  const std::vector<uint8_t> args(data.begin() + 1, data.end());

  switch (data[0]) {
    case tb::kConfigReadStart: {
      // The calibration record is public; the user record may be locked.
      auto header = [&](ConfigResult r, const std::vector<uint8_t>& blob) {
        // Reads the id from the blob's first two bytes, little-endian, and reports a size clamped
        // to 0xFFFF. A refused read passes an empty blob, so it reports `recordId` and size 0.
        const uint16_t id = blob.size() >= 2 ? static_cast<uint16_t>(blob[0] | (blob[1] << 8)) : recordId;
        const auto size = static_cast<uint16_t>(std::min<size_t>(blob.size(), 0xFFFF));
        return result(r, {static_cast<uint8_t>(id), static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(size),
                          static_cast<uint8_t>(size >> 8)});
      };
      // Only the user record checks the password, and the whole argument list must equal it
      // exactly. With an empty password, the start step must carry no arguments.
      if (user && args != rec.password) return header(ConfigResult::PasswordError, {});
      rec.reading = rec.blob;
      return header(ConfigResult::Ok, rec.blob);
    }
    case tb::kConfigReadData: {
      if (!rec.reading) return result(ConfigResult::ProgramError);
      if (args.size() != 2) return {tb::kStatusPkgError, {}};
      // The offset is two bytes, little-endian. For example, with a 100-byte blob and offset 59, n
      // = min(59, 41), so 41 bytes are returned; an offset of 100 or more gets SizeError.
      const size_t off = args[0] | (args[1] << 8);
      if (off >= rec.reading->size()) return result(ConfigResult::SizeError);
      const size_t n = std::min<size_t>(59, rec.reading->size() - off);
      return result(ConfigResult::Ok,
                    std::vector<uint8_t>(rec.reading->begin() + static_cast<std::ptrdiff_t>(off),
                                         rec.reading->begin() + static_cast<std::ptrdiff_t>(off + n)));
    }
    case tb::kConfigReadEnd: {
      if (!rec.reading) return result(ConfigResult::ProgramError);
      rec.reading.reset();
      return result(ConfigResult::Ok);
    }
    case tb::kConfigWriteStart: {
      if (args.size() < 4) return {tb::kStatusPkgError, {}};
      const auto id = static_cast<uint16_t>(args[0] | (args[1] << 8));
      const size_t size = args[2] | (args[3] << 8);
      // Any earlier write is dropped before the new one is checked, so a start step that is
      // refused also ends the previous write.
      rec.writing.reset();
      // The bytes after id and size must equal the current password exactly, with no missing or
      // extra bytes.
      if (!std::equal(args.begin() + 4, args.end(), rec.password.begin(), rec.password.end())) {
        return result(ConfigResult::PasswordError);
      }
      if (id != recordId) return result(ConfigResult::IdentError);
      if (size < 4 || size > kMaxConfigBlob) return result(ConfigResult::SizeError);
      rec.writing = ConfigStore::Write{id, size, {}, store.endLater};
      return result(ConfigResult::Ok);
    }
    case tb::kConfigWriteData: {
      if (!rec.writing) return result(ConfigResult::ProgramError);
      if (args.size() < 2) return {tb::kStatusPkgError, {}};
      auto& w = *rec.writing;
      const size_t off = args[0] | (args[1] << 8);
      const size_t n = args.size() - 2;
      // Pieces must arrive contiguously and in order. A piece that would run past the announced
      // size, or that does not start where the buffer ends, cancels the whole write.
      if (off + n > w.size) {
        rec.writing.reset();
        return result(ConfigResult::SizeError);
      }
      if (off != w.buf.size()) {
        rec.writing.reset();
        return result(ConfigResult::DataError);
      }
      w.buf.insert(w.buf.end(), args.begin() + 2, args.end());
      return result(ConfigResult::Ok);
    }
    case tb::kConfigWriteEnd: {
      if (!rec.writing) return result(ConfigResult::ProgramError);
      auto& w = *rec.writing;
      if (w.buf.size() != w.size) {
        rec.writing.reset();
        return result(ConfigResult::SizeError);
      }
      // Keeps the write open, so the host has to repeat the end step until the counter taken at
      // the start step reaches 0.
      if (w.laterLeft > 0) {  // still storing the record
        --w.laterLeft;
        return result(ConfigResult::OkLater);
      }
      std::vector<uint8_t> blob = std::move(w.buf);
      rec.writing.reset();
      // The CRC computed over the complete blob must come out to zero, otherwise the record is
      // refused.
      if (tb::Crc16Arc(blob) != 0) return result(ConfigResult::CrcError);
      // The record must parse, and describe only channels this sensor has.
      std::vector<uint8_t> keys;
      if (user) {
        tb::UserConfig c;
        if (!c.Unpack(blob)) return result(ConfigResult::DataError);
        for (const auto& [k, ch] : c.Config->ChannelConfig) keys.push_back(k);
      } else {
        tb::CalibrationConfig c;
        if (!c.Unpack(blob)) return result(ConfigResult::DataError);
        for (const auto& [k, ch] : c.Config->ChannelConfig) keys.push_back(k);
      }
      // Any channel key at or beyond this model's channel count rejects the record, and the stored
      // blob stays unchanged.
      for (uint8_t k : keys) {
        if (k >= model_.channels.size()) return result(ConfigResult::ValidationError);
      }
      rec.blob = std::move(blob);
      // Sets the end step's whole argument list as the new lock password, so an end step with no
      // arguments removes the lock.
      rec.password = args;  // the lock password the write ends with
      return result(ConfigResult::Ok);
    }
    default:
      // An unknown sub-command gets a command error on the bus rather than a ConfigResult.
      return {tb::kStatusCmdError, {}};
  }
}

}  // namespace tarn::sim
