// tarnbus/measurement: replies of the measurement and status commands (Trigger, ReadCurrentData,
// ReadNewData, status events), their parsers, texts and JSON forms.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/error.h"
#include "tarnbus/packet.h"

namespace tarn::tarnbus {

// An optional sub-command of Trigger: returns the request data bytes.
using TriggerSubCmd = std::function<std::vector<uint8_t>()>;

// Flag bits of ReadCurrentData.
inline constexpr uint8_t kFlagConversionActive = 1 << 0;
inline constexpr uint8_t kFlagWarningError = 1 << 1;
inline constexpr uint8_t kFlagReserved1 = 1 << 2;
inline constexpr uint8_t kFlagReserved2 = 1 << 3;

struct ReadCurrentData {
  uint8_t Counter = 0;       // 0..15
  uint8_t Flags = 0;         // 0..15
  std::vector<float> Value;  // one per channel, in channel index order

  // "0011 (ConversionActive|WarningError)", "0000".
  std::string FlagsStr() const;
};

struct NewDataSample {
  uint16_t Ts = 0;  // low 16 bits of the sensor's tick counter
  std::vector<float> Value;
};

struct ReadNewData {
  TimePoint Time{};    // when the request was written
  uint8_t Status = 0;  // bit 0: more samples wait
  uint32_t Ts = 0;     // the sensor's tick count when it answered
  std::vector<NewDataSample> Data;
};

enum class TarnDeviceSensorStatus : uint8_t {
  Unknown = 0,
  Init = 1,
  Warmup = 2,
  Ready = 3,
  Busy = 4,
  Closed = 5,
  Error = 10,
  ErrorNotReady = 11,
  ErrorI2C = 12,
  ErrorUART = 13,
  ErrorSPI = 14,
};
std::string_view String(TarnDeviceSensorStatus s);

enum class TarnDeviceSystemStatus : uint8_t { Unknown = 0, PowerUp = 1 };
std::string_view String(TarnDeviceSystemStatus s);

struct StatusEventSensorStatus {
  TarnDeviceSensorStatus Status{};
  uint16_t Err1 = 0;
  uint32_t Err2 = 0;
  uint8_t Res = 0;
};

struct StatusEventSystemStatus {
  TarnDeviceSystemStatus Status{};
};

struct StatusEvent {
  TimePoint Time{};
  uint32_t Ts = 0;  // status-event ticks, 32768 per second
  std::optional<StatusEventSensorStatus> SensorStatus;
  std::optional<StatusEventSystemStatus> SystemStatus;
};

// The status-event tick rate.
inline constexpr int64_t kStatusTicksPerSecond = 32768;

// Parses a ReadCurrentData reply's data.
Result<ReadCurrentData> ParseReadCurrentData(std::span<const uint8_t> data);
// Parses a ReadNewData reply's data for the given number of channels; Time is left for the caller.
Result<ReadNewData> ParseReadNewData(std::span<const uint8_t> data, uint8_t channels);
// Parses one status batch reply, appending its events; returns whether more events wait.
Result<bool> ParseStatusBatch(std::span<const uint8_t> data, TimePoint now, std::vector<StatusEvent>& events);

void to_json(nlohmann::json& j, const ReadCurrentData& d);
void to_json(nlohmann::json& j, const NewDataSample& s);
void to_json(nlohmann::json& j, const ReadNewData& d);
void to_json(nlohmann::json& j, const StatusEvent& e);

}  // namespace tarn::tarnbus
