/*
 * Builds SensorModel values for simulated sensors, either from the built-in tarnsensors catalogue
 * or as generic models. Each channel gets a signal shape chosen from its unit. Both catalogue
 * lookups go through FromCatalogueModel, which copies firmware, timing, sample rate and the
 * ordered channels. SignalForUnit is shared by catalogue, generic and custom channels.
 */
#include "sim/device/sensor_model.h"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>

#include "tarnbus/internal/tarnsensors/tarnsensors.h"

namespace tarn::sim {
namespace {

namespace ts = tarn::tarnbus::tarnsensors;

// kUnitSignals is scanned in order and the first exact unit match wins; its "" entry covers
// channels without a unit.
struct UnitSignal {
  std::string_view unit;
  SignalShape shape;
};

// Typical indoor values; the minimum keeps quantities that cannot go negative at or above zero.
constexpr UnitSignal kUnitSignals[] = {
    {"°C", {21.5, 1.5, -273.15}}, {"%RH", {45, 8, 0}},       {"ppm", {600, 150, 0}},
    {"hPa", {1013, 3, 0}},        {"m", {120, 5, -1e30}},    {"lx", {320, 200, 0}},
    {"counts", {1200, 400, 0}},   {"µg/m³", {8, 5, 0}},      {"#/cm³", {30, 20, 0}},
    {"Pa", {25, 5, -1e30}},       {"sl/min", {2.5, 0.5, 0}}, {"ppb", {15, 8, 0}},
    {"%vol", {20.9, 0.1, 0}},     {"Bq/m³", {40, 20, 0}},    {"%VWC", {28, 4, 0}},
    {"mS/cm", {0.8, 0.1, 0}},     {"dB(A)", {42, 8, 0}},     {"V", {230, 2, 0}},
    {"A", {1.5, 1, 0}},           {"W", {345, 230, 0}},      {"Wh", {1200, 50, 0}},
    {"Hz", {50, 0.05, 0}},        {"", {100, 30, 0}},
};

// Parts missing from the catalogue (no Firmware, Timing or Accuracy) leave the SensorModel
// defaults. swDesc is "r" followed by patch + 1, e.g. patch 0 gives "r1". The symbol falls back to
// the channel name.
SensorModel FromCatalogueModel(const ts::Model& m) {
  SensorModel s;
  s.name = m.Name;
  if (m.Firmware) {
    s.swNumber = m.Firmware->Number;
    if (auto latest = m.Firmware->GetLatestVariant()) {
      s.swMajor = static_cast<uint16_t>(latest->Version.Major());
      s.swMinor = static_cast<uint16_t>(latest->Version.Minor());
      s.swDesc = fmt::format("r{}", latest->Version.Patch() + 1);
      if (!latest->CompatiblePrintNumbers.empty()) s.printNumber = latest->CompatiblePrintNumbers.front();
    }
  }
  if (m.Timing) {
    s.leadTime = m.Timing->LeadTime;
    s.conversionTime = m.Timing->ConversionTime;
    s.pauseTime = m.Timing->PauseTime;
  }
  s.sampleRate = m.SampleRate;
  for (const auto& [key, ch] : m.OrderedChannels()) {
    SensorChannel c;
    c.name = ch->Name;
    c.unit = ch->Unit;
    c.symbol = ch->Symbol.value_or(ch->Name);
    if (ch->Accuracy) {
      c.mode = ch->Accuracy->mode;
      c.digits = ch->Accuracy->digits;
    }
    c.signal = SignalForUnit(c.unit, c.name);
    s.channels.push_back(std::move(c));
  }
  return s;
}

}  // namespace

// A "g" channel whose name ends in 'Z' gets a base of 1.0 and other axes 0.0. Units absent from
// the table get a default SignalShape.
SignalShape SignalForUnit(std::string_view unit, std::string_view name) {
  // Accelerations: gravity on the vertical axis, small vibration on the others.
  if (unit == "g") return name.ends_with('Z') ? SignalShape{1.0, 0.02, -16} : SignalShape{0.0, 0.02, -16};
  for (const auto& u : kUnitSignals) {
    if (u.unit == unit) return u.shape;
  }
  return SignalShape{};
}

// The exact key is tried first, then a linear scan by display name in map order; the first match
// wins.
Result<SensorModel> ModelFromCatalogue(std::string_view keyOrName) {
  const auto& models = ts::Builtin().Models;
  if (auto it = models.find(std::string(keyOrName)); it != models.end())
    return FromCatalogueModel(it->second);
  for (const auto& [key, m] : models) {
    if (m.Name == keyOrName) return FromCatalogueModel(m);
  }
  return Fail(Error(kUnknownModel, fmt::format("unknown sensor model: {}", keyOrName)));
}

// The index counts in the map's iteration order, so a given catalogue always maps an index to the
// same model.
Result<SensorModel> ModelFromCatalogue(size_t index) {
  const auto& models = ts::Builtin().Models;
  if (index >= models.size()) {
    return Fail(
        Error(kUnknownModel, fmt::format("unknown sensor model: index {} of {}", index, models.size())));
  }
  return FromCatalogueModel(std::next(models.begin(), static_cast<std::ptrdiff_t>(index))->second);
}

// The count is clamped to 1..kMaxChannels, so 0 gives one channel. Kinds cycle in groups of four,
// and later rounds get a suffix: 6 channels give T, RH, CO₂, p, "T 2", "RH 2".
SensorModel GenericModel(size_t channels) {
  struct Kind {
    const char* symbol;
    const char* name;
    const char* unit;
    uint8_t mode, digits;
  };
  constexpr Kind kKinds[] = {{"T", "Temperature", "°C", 1, 2},
                             {"RH", "Relative humidity", "%RH", 1, 1},
                             {"CO₂", "CO₂", "ppm", 1, 0},
                             {"p", "Pressure", "hPa", 1, 1}};
  channels = std::clamp<size_t>(channels, 1, kMaxChannels);
  SensorModel m;
  m.name = fmt::format("Tarn Virtual {}", channels);
  m.swNumber = 9000;
  m.conversionTime = 150;
  m.pauseTime = 50;
  for (size_t i = 0; i < channels; ++i) {
    const Kind& k = kKinds[i % std::size(kKinds)];
    const std::string suffix = i < std::size(kKinds) ? "" : fmt::format(" {}", i / std::size(kKinds) + 1);
    m.channels.push_back(
        {k.symbol + suffix, k.name + suffix, k.unit, k.mode, k.digits, SignalForUnit(k.unit, k.name)});
  }
  return m;
}

// Bounds the index overload of ModelFromCatalogue.
size_t CatalogueModelCount() { return ts::Builtin().Models.size(); }

}  // namespace tarn::sim
