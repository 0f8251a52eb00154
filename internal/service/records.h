// internal/service records: the JSON shapes the pages receive from and send to the service.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/error.h"
#include "internal/tarn/records.h"
#include "pkg/db/db.h"

namespace tarn::service {

using Json = nlohmann::json;
using TimePoint = std::chrono::system_clock::time_point;

struct SensorDevice {
  uint32_t Serial = 0;
  std::string Hash;
  std::optional<tarn::DeviceProperties> Properties;
  bool Online = false;
  std::string Address;
};

struct TimesValues {
  std::vector<TimePoint> Time;
  std::vector<float> Value;
};

struct RecordingEntry {
  int64_t ID = 0;
  std::string Name;
  TimePoint Start;
  TimePoint End;  // zero (the epoch) while running
  Json Properties = Json::object();
};

struct RecordingSensor {
  std::string Name;
  uint32_t Serial = 0;
  std::string Hash;
  int64_t NumberOfSamples = 0;
};

struct RecordingState {
  bool Active = false;
  std::optional<RecordingEntry> Recording;
};

struct CSVExportChannel {
  uint32_t SensorId = 0;
  std::string SensorHash;
  uint8_t Channel = 0;
  std::string Name;
  std::string Unit;
};

void to_json(Json& j, const SensorDevice& d);
void to_json(Json& j, const TimesValues& tv);
void to_json(Json& j, const RecordingEntry& r);
void to_json(Json& j, const RecordingSensor& s);
void to_json(Json& j, const RecordingState& s);
void to_json(Json& j, const CSVExportChannel& c);

// Reads an export channel as the pages send it; missing keys stay empty, wrong types are an error.
Result<CSVExportChannel> ParseCSVExportChannel(const Json& j);

// Conversions of storage and manager recordings (properties parsed as an object; an empty or
// unparsable document, or one that is not an object, gives an empty object).
Json ParsePropertiesObject(std::string_view document);
RecordingEntry recordingEntryFromTarn(const tarn::Recording& r);
RecordingEntry recordingEntryFromDb(const db::Recording& r);

}  // namespace tarn::service
