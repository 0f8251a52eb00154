// What a virtual sensor reports about itself: identity, software versions, timing, currents and
// channels, and the shape of the signal each channel produces. Usually taken from the built-in
// catalogue; tests build their own.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace tarn::sim {

inline constexpr ErrorKind kUnknownModel{"unknown sensor model"};

// A slowly varying signal: base + amplitude × (two slow waves + a little noise), kept at or above
// `minimum`. Each channel gets its own phases and periods from the sensor's seed.
struct SignalShape {
  double base = 50;
  double amplitude = 10;
  double minimum = -1e30;
};

struct SensorChannel {
  std::string symbol;
  std::string name;
  std::string unit;
  uint8_t mode = 0;    // display notation 0-3
  uint8_t digits = 0;  // display digits 0-7
  SignalShape signal;

  // The one-byte display accuracy: mode in bits 3-4, digits in bits 0-2.
  uint8_t AccuracyByte() const { return static_cast<uint8_t>(((mode & 3) << 3) | (digits & 7)); }
};

struct SensorModel {
  std::string name;  // the model name in the capabilities record
  // Description record.
  uint16_t swNumber = 0;  // firmware number (the catalogue's lookup key)
  uint16_t swMajor = 1;
  uint16_t swMinor = 0;
  std::string swDesc = "r1";
  uint16_t printNumber = 42;
  uint8_t hwConfig = 1;
  uint16_t prodData = 0x2519;
  uint16_t bootloaderSwNumber = 900;
  uint16_t bootloaderMajor = 1;
  uint16_t bootloaderMinor = 3;
  // Capabilities record (class 2).
  uint8_t capVersion = 2;  // layout version 1 or 2
  uint16_t leadTime = 0;
  uint16_t conversionTime = 100;  // ms
  uint16_t pauseTime = 0;         // ms
  float idleCurrent = 0.0004f;
  float cycleCurrentWarm = 0.012f;
  float cycleCurrentCold = 0.018f;
  std::vector<SensorChannel> channels;
  // Autonomous-mode sample rate in Hz; when set, the sensor announces extension class 1 and buffers
  // samples for ReadNewData at this rate.
  std::optional<float> sampleRate;
  // Version 2 part: configuration change dates (seconds since 2000-01-01 UTC, 0 = never) and checksums.
  uint32_t userConfigDate = 0;
  uint16_t userConfigChecksum = 0;
  uint32_t calibConfigDate = 767750400;  // 2024-05-01
  uint16_t calibConfigChecksum = 0x5A17;
};

// The most channels a sensor can report: one current-data answer carries a counter byte and a float
// per channel in 60 bytes.
inline constexpr size_t kMaxChannels = 14;

// A plausible signal for a channel of the given unit (temperatures near room temperature, humidity
// near 45 %, CO2 near 600 ppm, ...).
SignalShape SignalForUnit(std::string_view unit, std::string_view name);

// The catalogue model with this key ("tarn-th1") or display name ("Tarn TH1 Climate").
Result<SensorModel> ModelFromCatalogue(std::string_view keyOrName);
// The catalogue model at this position in key order.
Result<SensorModel> ModelFromCatalogue(size_t index);
// A model outside the catalogue with `channels` channels (1 to kMaxChannels), cycling through
// temperature, humidity, CO2 and pressure; its firmware number names no catalogue model.
SensorModel GenericModel(size_t channels);
// Number of catalogue models (the valid indexes are below it).
size_t CatalogueModelCount();

}  // namespace tarn::sim
