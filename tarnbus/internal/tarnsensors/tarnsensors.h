// tarnbus/internal/tarnsensors: the built-in catalogue of the Tarn family's sensor models, its JSON
// readers, the lookup by firmware number and firmware version comparison.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/error.h"
#include "tarnbus/internal/tarnsensors/semver.h"

namespace tarn::tarnbus::tarnsensors {

// The release state of a firmware build.
enum class FirmwareVariantState { Untested, Approved, Internal };

std::string_view ToString(FirmwareVariantState s);
// Reads the JSON text form; anything but the three known words is an error.
Result<FirmwareVariantState> ReadFirmwareVariantState(const nlohmann::json& j);

// How a channel's value is displayed: the notation (mode 0-3) and the digit count (0-7). Carried by the
// catalogue so that virtual sensors can report what the real model reports.
struct DisplayAccuracy {
  uint8_t mode = 0;
  uint8_t digits = 0;
};

struct Channel {
  std::string Name;
  std::string Unit;
  std::optional<std::string> Resolution;
  std::optional<std::string> Sensor;
  // Device-side properties the model reports in its capabilities record (optional in documents).
  std::optional<std::string> Symbol;
  std::optional<DisplayAccuracy> Accuracy;
};

struct FirmwareVariant {
  SemVer Version;
  FirmwareVariantState State = FirmwareVariantState::Untested;
  std::vector<uint16_t> CompatiblePrintNumbers{42};
  std::optional<std::string> Filename;
  std::optional<std::string> Git;
  std::optional<std::string> Url;

  // Whether this build's version is greater than the given version text (whose parse error is returned).
  Result<bool> IsVersionNewer(std::string_view version) const;
  // Whether this build's version is greater than MAJOR.MINOR.
  bool IsVersionNewerNb(uint16_t major, uint16_t minor) const;
};

struct Firmware {
  uint16_t Number = 0;
  std::vector<FirmwareVariant> Variants;

  // The build with the highest version (the last listed among equals); none for an empty list. The list
  // is left in its order: the catalogue is shared by every thread and read without a lock.
  std::optional<FirmwareVariant> GetLatestVariant() const;
};

// Timing of one conversion cycle as the model reports it in its capabilities (milliseconds).
struct ModelTiming {
  uint16_t LeadTime = 0;
  uint16_t ConversionTime = 0;
  uint16_t PauseTime = 0;
};

struct Model {
  std::string Name;
  std::optional<std::string> Description;
  // Keyed by the channel number as text ("1", "2", ...).
  std::map<std::string, Channel> Channels;
  std::optional<tarnsensors::Firmware> Firmware;
  // Device-side properties (optional in documents).
  std::optional<ModelTiming> Timing;
  std::optional<float> SampleRate;  // autonomous-mode sample rate in Hz, when the model has one

  // The channels in ascending channel number; keys that are not numbers come last in text order.
  std::vector<std::pair<std::string, const Channel*>> OrderedChannels() const;
};

class Models : public std::map<std::string, Model> {
 public:
  // The model whose firmware number equals `number`; models without firmware never match.
  const Model* FindByFirmwareNumber(uint16_t number) const;
};

struct TarnSensors {
  tarnsensors::Models Models;
  std::optional<std::chrono::system_clock::time_point> Modified;
  uint64_t Version = 1;
};

// The document readers with their required-key checks and defaults. A key counts as missing when it is
// absent or null.
Result<TarnSensors> ParseTarnSensors(std::string_view json_text);
Result<TarnSensors> ReadTarnSensors(const nlohmann::json& j);
Result<Model> ReadModel(const nlohmann::json& j);
Result<Channel> ReadChannel(const nlohmann::json& j);
Result<Firmware> ReadFirmware(const nlohmann::json& j);
Result<FirmwareVariant> ReadFirmwareVariant(const nlohmann::json& j);

// The catalogue document compiled into the program.
std::string_view BuiltinJson();
// Parses the built-in document (wrapping a failure as "failed to unmarshal embedded tarn sensors json: ").
Result<TarnSensors> LoadBuiltin();
// The process-wide catalogue, parsed on first use (thread-safe). An unreadable built-in document ends the
// program: nothing can be named without it.
const TarnSensors& Builtin();

}  // namespace tarn::tarnbus::tarnsensors
