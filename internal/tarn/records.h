// internal/tarn records: what the sensor manager hands to the pages and to storage — device
// properties, lifecycle events, measurements — and the running recording as it holds it. JSON keys
// are fixed (the pages and the stored properties documents depend on them); times are RFC 3339 with
// fractional seconds and the local offset, 32-bit floats the shortest text that reads back the same.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/error.h"
// Must be seen before this file opens namespace tarn::tarn: it names ::tarn::Error as "tarn::Error"
// from inside namespace tarn, which would otherwise find tarn::tarn.
#include "tarnbus/capabilities.h"
#include "tarnbus/packet.h"

namespace tarn::tarn {

using Json = nlohmann::json;
using TimePoint = std::chrono::system_clock::time_point;

struct DeviceChannel {
  uint8_t Nb = 0;
  std::string Name;
  std::string Unit;
  std::string Fmt;
  bool operator==(const DeviceChannel&) const = default;
};

struct DeviceProperties {
  uint32_t Serial = 0;
  std::string Hash;
  std::string Name;
  std::string SwVers;
  std::map<uint8_t, DeviceChannel> Channels;  // keyed by channel number, from 1
  bool operator==(const DeviceProperties&) const = default;
};

struct DeviceLifecycleEvent {
  std::string Type;  // "added" or "removed"
  uint32_t Serial = 0;
  std::string Hash;
  std::shared_ptr<const DeviceProperties> Properties;  // none for "removed"
  bool Online = false;
  std::string Address;
};

struct MeasurementValue {
  float Value = 0;
  TimePoint Time;
};

struct SensorMeasurement {
  uint32_t Serial = 0;
  std::string Hash;
  std::map<uint8_t, std::vector<MeasurementValue>> Values;  // keyed by channel number, from 1
};

// The running recording, a copy of the storage's record. End is zero (the epoch) while it runs.
struct Recording {
  int64_t ID = 0;
  std::string Name;
  TimePoint Start;
  TimePoint End;
  std::string Properties;  // JSON document bytes
};

struct RecordingState {
  bool Active = false;
  std::optional<Recording> Rec;
};

// A 32-bit float as a JSON number that prints as the float's shortest round-trip text; null for NaN
// and infinities (what the pages can read).
using tarnbus::FloatJson;
// A point in time as RFC 3339 with fractional seconds and the local offset.
Json TimeJson(TimePoint t);
// Reads TimeJson's form (any RFC 3339 text).
Result<TimePoint> TimeFromJson(const Json& j);

void to_json(Json& j, const DeviceChannel& c);
void to_json(Json& j, const DeviceProperties& p);
void to_json(Json& j, const DeviceLifecycleEvent& e);
void to_json(Json& j, const MeasurementValue& v);
void to_json(Json& j, const SensorMeasurement& m);
void to_json(Json& j, const Recording& r);
void to_json(Json& j, const RecordingState& s);

// Reads a stored properties document. Unknown keys are ignored and missing ones stay empty; a
// document that is not JSON, or a key of the wrong type, is an error.
Result<DeviceProperties> ParseDeviceProperties(std::string_view document);

}  // namespace tarn::tarn
