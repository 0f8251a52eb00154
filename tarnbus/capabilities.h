// tarnbus/capabilities: capabilities class records (class 2 and extension class 1), the record hash
// with its text and JSON forms, and the one-byte display accuracy.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <variant>

#include <nlohmann/json.hpp>

#include "common/error.h"
#include "tarnbus/packet.h"

namespace tarn::tarnbus {

// The 4-byte identity of a capabilities record, in the order received.
struct CapabilitiesClassHash {
  std::array<uint8_t, 4> Bytes{};

  // Base32 (RFC 4648) without padding: always 7 characters; 00 00 00 00 is "AAAAAAA".
  std::string String() const;
  // The padded Base32 text (8 characters) as a JSON string.
  nlohmann::json MarshalJSON() const;
  // Accepts the padded or the unpadded text; anything else (or not exactly 4 bytes) is an error.
  static Result<CapabilitiesClassHash> UnmarshalJSON(const nlohmann::json& j);
  // The same decoding from the bare text.
  static Result<CapabilitiesClassHash> FromText(std::string_view text);

  bool operator==(const CapabilitiesClassHash&) const = default;
};

// How many digits to show and in which notation. One-byte form: bits 0-2 digits, bits 3-4 mode.
struct DisplayAccuracy {
  uint8_t Digits = 0;  // 0..7
  uint8_t Mode = 0;    // 0..3
  // printf-style template for one float, derived from Digits and Mode: "%0.Nf", "%0.Ne", "%0.Ng" or
  // "%g". Only these four shapes are ever produced.
  std::string Fmt;

  uint8_t Pack() const;
  // Decodes the first byte; returns the bytes consumed (1).
  Result<size_t> Unpack(std::span<const uint8_t> b);
  // The template for the given digits and mode.
  static std::string FmtFor(uint8_t digits, uint8_t mode);
};

// Date and checksum of a configuration stored in the sensor. A zero date means "never".
struct ConfigStamp {
  TimePoint ChangeDate{};
  uint16_t Checksum = 0;
};

struct CapabilitiesClass2v2 {
  ConfigStamp UserConfig;
  ConfigStamp CalibrationConfig;
};

struct CapabilitiesClass2Channel {
  std::string Symbol;
  std::string Name;
  std::string Unit;
  tarnbus::DisplayAccuracy DisplayAccuracy;
};

struct CapabilitiesClass2 {
  uint8_t Version = 0;    // 1 or 2
  uint8_t Extension = 0;  // extension class; 0 = none
  uint8_t NumberOfChannels = 0;
  uint16_t LeadTime = 0;
  uint16_t ConversionTime = 0;  // ms
  uint16_t PauseTime = 0;       // ms
  float IdleCurrent = 0;
  float CycleCurrentWarm = 0;
  float CycleCurrentCold = 0;
  std::string Name;
  std::map<uint8_t, CapabilitiesClass2Channel> Channels;
  std::optional<CapabilitiesClass2v2> V2;  // present in version 2 records
};

struct CapabilitiesClassExtension1 {
  uint8_t Version = 0;
  float SampleRate = 0;
};

struct CapabilitiesClassExtension {
  uint8_t Class = 0;
  // Class 1 decodes to its record; a value read back from JSON of another class stays generic.
  std::variant<CapabilitiesClassExtension1, nlohmann::json> Value;
};

struct CapabilitiesClass {
  CapabilitiesClassHash Hash;
  uint8_t Class = 0;
  std::optional<CapabilitiesClass2> Value;  // the class record; class 2 is the only one read
  std::optional<CapabilitiesClassExtension> ExtClass;

  const CapabilitiesClass2* GetCapabilitiesClass2() const { return Value ? &*Value : nullptr; }

  nlohmann::json MarshalJSON() const;
  static Result<CapabilitiesClass> UnmarshalJSON(const nlohmann::json& j);
};

// Converts between protocol dates (seconds since 2000-01-01 UTC; 0 = never) and time points.
TimePoint FromTarnDate(uint32_t seconds);
uint32_t ToTarnDate(TimePoint t);

// Parses an assembled class 2 record.
Result<CapabilitiesClass2> ParseCapabilitiesClass2(std::span<const uint8_t> answer);
// Parses an assembled extension class 1 record.
Result<CapabilitiesClassExtension1> ParseCapabilitiesClassExtension1(std::span<const uint8_t> answer);

// A 32-bit float as a JSON number that prints as the float's shortest round-trip text (0.1f as 0.1);
// null for NaN and infinities, which JSON has no numbers for.
nlohmann::json FloatJson(float v);

void to_json(nlohmann::json& j, const DisplayAccuracy& d);
void to_json(nlohmann::json& j, const CapabilitiesClass2& c);
void to_json(nlohmann::json& j, const CapabilitiesClassExtension& e);
void to_json(nlohmann::json& j, const CapabilitiesClass& c);
Result<CapabilitiesClass2> CapabilitiesClass2FromJSON(const nlohmann::json& j);

}  // namespace tarn::tarnbus
