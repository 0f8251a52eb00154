// tarnbus/config: the two configuration records a sensor stores — the user configuration (identifier 2)
// and the calibration configuration (identifier 101) — with their blob form (identifier, body, CRC-16),
// their JSON forms, the calibration's signature seam, and the multi-step read and write procedures of
// commands 17 ("UserConfig") and 18 ("CalibConfig").
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/error.h"
#include "tarnbus/capabilities.h"
#include "tarnbus/packet.h"

namespace tarn::tarnbus {

class Tarnbus;

inline constexpr uint16_t kUserConfigId = 2;
inline constexpr uint16_t kCalibrationConfigId = 101;

// Errors of packing, unpacking and decoding.
inline constexpr ErrorKind kConfigCrcError{"crc error in configuration"};
inline constexpr ErrorKind kUnknownUserConfigId{"unknown user config id"};
inline constexpr ErrorKind kUnknownCalibrationConfigId{"unknown calibration config id"};
inline constexpr ErrorKind kInvalidUserConfig{"invalid user config"};
inline constexpr ErrorKind kInvalidCalibrationConfig{"invalid calibration config"};
inline constexpr ErrorKind kUserConfigSurplus{"could not parse all user config data"};
inline constexpr ErrorKind kCalibrationConfigSurplus{"could not parse all calibration config data"};
// A channel key that does not fit the 7 bits of a channel byte.
inline constexpr ErrorKind kConfigChannelKey{"channel key out of range"};
// A signature value whose length does not fit its length byte.
inline constexpr ErrorKind kSignatureTooLong{"signature too long"};
// A blob longer than the 16-bit size and offsets of the transfer can address.
inline constexpr ErrorKind kConfigTooLarge{"configuration too large"};
// Errors of the read and write procedures.
inline constexpr ErrorKind kConfigTimeout{"timeout error"};
// A password that does not fit into its request next to the sub-command bytes.
inline constexpr ErrorKind kPasswordTooLong{"password too long"};
// A result code other than the expected one; the message names the phase and the code's text.
inline constexpr ErrorKind kConfigUnexpectedStatus{"unexpected status"};
// A JSON document that is not a configuration.
inline constexpr ErrorKind kConfigJson{"invalid configuration json"};

// The result code of a configuration step: the first data byte of each reply.
enum class ConfigResult : uint8_t {
  Ok = 1,
  OkLater = 2,
  NotReady = 3,
  IdentError = 4,
  PasswordError = 5,
  SizeError = 6,
  CrcError = 7,
  DataError = 8,
  ValidationError = 9,
  ActivationError = 10,
  ProgramError = 11,
};
// "Ok", "OkLater", ..., "ProgramError"; "unknown" for any other code.
std::string_view ConfigResultText(uint8_t code);

// Sub-commands of commands 17 and 18.
inline constexpr uint8_t kConfigWriteStart = 1;
inline constexpr uint8_t kConfigWriteData = 2;
inline constexpr uint8_t kConfigWriteEnd = 3;
inline constexpr uint8_t kConfigReadStart = 4;
inline constexpr uint8_t kConfigReadData = 5;
inline constexpr uint8_t kConfigReadEnd = 6;
// Bytes of the blob carried by one write data request (with the sub-command and the offset: 60).
inline constexpr size_t kConfigWritePiece = 57;

// CRC-16/ARC: polynomial 0x8005 reflected, initial value 0, no final XOR. "123456789" gives 0xBB3D; run
// over a blob including its little-endian CRC it gives 0.
uint16_t Crc16Arc(std::span<const uint8_t> bytes, uint16_t crc = 0);

// Dates in configuration bodies: seconds since 2000-01-01 00:00:00 UTC. 0 is that instant itself.
inline constexpr TimePoint kConfigEpoch{std::chrono::seconds(946684800)};
TimePoint FromConfigDate(uint32_t seconds);
// The distance from 2000-01-01 in seconds, truncated toward zero, low 32 bits.
uint32_t ToConfigDate(TimePoint t);

struct UserConfig2ConversionFactors {
  float A0 = 0;
  float A1 = 0;
  bool operator==(const UserConfig2ConversionFactors&) const = default;
};

struct UserConfig2ChannelConfig {
  bool Active = false;
  std::string Symbol;
  std::string Name;
  std::string Unit;
  tarnbus::DisplayAccuracy DisplayAccuracy;
  UserConfig2ConversionFactors ConversionFactors;
};

// The user configuration record. Channel keys are 0 to 127.
struct UserConfig2 {
  TimePoint ChangeDate = kConfigEpoch;
  std::string Name;
  std::string User;
  std::map<uint8_t, UserConfig2ChannelConfig> ChannelConfig;
  std::string Description;

  // The body of a blob.
  Result<Bytes> Pack() const;
  // Reads a body from the start of `b`; returns the bytes consumed.
  Result<size_t> Unpack(std::span<const uint8_t> b);
};

struct CalibrationConfig1ConversionFactors {
  float A0 = 0;
  float A1 = 0;
  float A2 = 0;
  float A3 = 0;
  bool operator==(const CalibrationConfig1ConversionFactors&) const = default;
};

struct CalibrationConfig1CalibrationRange {
  float Start = 0;
  float End = 0;
  bool operator==(const CalibrationConfig1CalibrationRange&) const = default;
};

struct CalibrationConfig1ChannelConfig {
  bool Active = false;
  std::string Symbol;
  std::string Name;
  std::string Unit;
  tarnbus::DisplayAccuracy DisplayAccuracy;
  CalibrationConfig1ConversionFactors ConversionFactors;
  CalibrationConfig1CalibrationRange CalibrationRange;
};

struct CalibrationConfig1Signature {
  uint8_t Type = 0;
  Bytes Value;
  // What the signature covers: the identifier 101 (two bytes, little-endian) and the body through the
  // description, as produced by the last Pack or Unpack of the record. Not part of the JSON form.
  Bytes SignedData;
};

// Produces a signature of the signed data: its type and value.
struct ConfigSignature {
  uint8_t Type = 0;
  Bytes Value;
};
using ConfigSigner = std::function<Result<ConfigSignature>(std::span<const uint8_t> signedData)>;
// Says whether the value of the given type is a valid signature of the signed data.
using ConfigVerifier =
    std::function<bool(uint8_t type, std::span<const uint8_t> value, std::span<const uint8_t> signedData)>;

// The calibration configuration record. Channel keys are 0 to 127.
struct CalibrationConfig1 {
  TimePoint ChangeDate = kConfigEpoch;
  std::string Name;
  std::string Calibrator;
  TimePoint Validity = kConfigEpoch;
  std::map<uint8_t, CalibrationConfig1ChannelConfig> ChannelConfig;
  std::string Description;
  CalibrationConfig1Signature Signature;

  // The body of a blob; sets the signed data.
  Result<Bytes> Pack();
  // Reads a body from the start of `b`, setting the signed data; returns the bytes consumed.
  Result<size_t> Unpack(std::span<const uint8_t> b);
  // Packs the record, hands the signed data to the signer and keeps the signature it returns.
  Status Sign(const ConfigSigner& signer);
  // The verifier's answer for the signature and the signed data of the last Pack or Unpack.
  bool Verify(const ConfigVerifier& verifier) const;
};

// A user configuration with its identifier. The record is present for identifier 2.
struct UserConfig {
  uint16_t Id = kUserConfigId;
  std::optional<UserConfig2> Config;
  // The CRC of the blob it was read from; not part of the JSON form.
  uint16_t Checksum = 0;

  // Identifier, body and CRC.
  Result<Bytes> Pack() const;
  // Reads a whole blob; returns its length.
  Result<size_t> Unpack(std::span<const uint8_t> blob);
  // {"id": 2, "config": {...}}
  nlohmann::json MarshalJSON() const;
  static Result<UserConfig> UnmarshalJSON(const nlohmann::json& j);
  static Result<UserConfig> UnmarshalJSON(std::string_view text);
};

// A calibration configuration with its identifier. The record is present for identifier 101.
struct CalibrationConfig {
  uint16_t Id = kCalibrationConfigId;
  std::optional<CalibrationConfig1> Config;
  uint16_t Checksum = 0;

  // Identifier, body and CRC; sets the record's signed data.
  Result<Bytes> Pack();
  Result<size_t> Unpack(std::span<const uint8_t> blob);
  nlohmann::json MarshalJSON() const;
  static Result<CalibrationConfig> UnmarshalJSON(const nlohmann::json& j);
  static Result<CalibrationConfig> UnmarshalJSON(std::string_view text);
};

void to_json(nlohmann::json& j, const UserConfig2& c);
void to_json(nlohmann::json& j, const CalibrationConfig1& c);

// Options of a read or write. The unlock password goes with the first step of a user configuration read
// and of both writes; the lock password with the last step of a write; the time-out bounds the last step
// of a write.
struct ConfigOpts {
  Bytes UnlockPassword;
  Bytes LockPassword;
  std::chrono::nanoseconds Timeout = std::chrono::seconds(1);
};
using ConfigOpt = std::function<void(ConfigOpts&)>;

ConfigOpt WithUnlockPassword(Bytes password);
ConfigOpt WithLockPassword(Bytes password);
ConfigOpt WithConfigTimeout(std::chrono::nanoseconds timeout);

// How long a write waits before each end request, and how the time-out becomes a number of them.
inline constexpr std::chrono::milliseconds kConfigEndPollPeriod{100};

// Reads and writes over a sensor's Tarnbus. Failures name their phase (".Start: ", ".Data: ", ".End: ",
// with "rx: " for status codes 13 to 15); a wrong password is "wrong password" without a prefix.
Result<UserConfig> ReadUserConfig(Tarnbus& tb, const std::vector<ConfigOpt>& options = {});
Status WriteUserConfig(Tarnbus& tb, const UserConfig& config, const std::vector<ConfigOpt>& options = {});
// The calibration read takes options but sends no password.
Result<CalibrationConfig> ReadCalibrationConfig(Tarnbus& tb, const std::vector<ConfigOpt>& options = {});
Status WriteCalibrationConfig(Tarnbus& tb, CalibrationConfig config,
                              const std::vector<ConfigOpt>& options = {});

}  // namespace tarn::tarnbus
