// tarnbus/internal/tarnsensors: the catalogue of the Tarn family's sensor models — the built-in document
// (builtin_catalogue.json, embedded at build time), its JSON readers, the lookup by firmware number,
// firmware version comparison, and the process-wide catalogue that a downloaded document can update.
//
// Besides the catalogue's own keys, the built-in document lists what each model reports about itself
// (channel "symbol" and "display_accuracy", the model's "conversion_time", "pause_time", "lead_time" in
// milliseconds and its autonomous-mode "sample_rate") so that virtual sensors can present themselves as
// the real models do. Those keys are outside the catalogue's schema: a well-formed value is taken, any
// other is ignored, never a reason to refuse a document.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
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

  friend bool operator==(const DisplayAccuracy&, const DisplayAccuracy&) = default;
};

struct Channel {
  std::string Name;
  std::string Unit;
  std::optional<std::string> Resolution;
  std::optional<std::string> Sensor;
  // Device-side properties the model reports in its capabilities record (optional in documents).
  std::optional<std::string> Symbol;
  std::optional<DisplayAccuracy> Accuracy;

  friend bool operator==(const Channel&, const Channel&) = default;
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

  friend bool operator==(const FirmwareVariant&, const FirmwareVariant&) = default;
};

struct Firmware {
  uint16_t Number = 0;
  std::vector<FirmwareVariant> Variants;

  // The build with the highest version (the last listed among equals); none for an empty list. The list
  // is left in its order: the catalogue is shared by every thread and read without a lock.
  std::optional<FirmwareVariant> GetLatestVariant() const;

  friend bool operator==(const Firmware&, const Firmware&) = default;
};

// Timing of one conversion cycle as the model reports it in its capabilities (milliseconds).
struct ModelTiming {
  uint16_t LeadTime = 0;
  uint16_t ConversionTime = 0;
  uint16_t PauseTime = 0;

  friend bool operator==(const ModelTiming&, const ModelTiming&) = default;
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

  friend bool operator==(const Model&, const Model&) = default;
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
// The built-in catalogue. It is parsed while the program starts (before main), so a broken document
// ends the program at once with "failed to unmarshal embedded tarn sensors json: ..." rather than on
// first use on some device thread. Never changes afterwards.
const TarnSensors& Builtin();

// The process-wide catalogue in force: the built-in one until Publish replaces it. Readers keep the
// snapshot they got for as long as they use it; a replacement never changes a snapshot already handed
// out, so a reader never sees a half-merged catalogue. Thread-safe.
std::shared_ptr<const TarnSensors> Current();
// Makes `catalogue` the process-wide catalogue, as a whole.
void Publish(std::shared_ptr<const TarnSensors> catalogue);

// What merging a newer document into the current one changes: the keys of the models added and of those
// replaced by a different model.
struct MergeChanges {
  std::vector<std::string> Added;
  std::vector<std::string> Replaced;
  std::optional<std::chrono::system_clock::time_point> From;  // "modified" before and after
  std::optional<std::chrono::system_clock::time_point> To;
};
// The merge rule of an update: only when both documents carry "modified" and the downloaded one is later,
// the result takes the downloaded "modified" and every downloaded model under its key (added or
// replaced); models the download lacks stay; "version" is kept. Otherwise none: nothing changes.
std::optional<std::pair<TarnSensors, MergeChanges>> Merge(const TarnSensors& current,
                                                          const TarnSensors& downloaded);

}  // namespace tarn::tarnbus::tarnsensors
