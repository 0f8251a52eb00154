/*
 * Builds the MQTT topic names and JSON bodies that the publisher sends, without any I/O. Metas and
 * discovery configs go through nlohmann::json and Dump, which replaces invalid UTF-8 instead of
 * throwing; readings are assembled as text so the values keep the order of Reading::values and
 * floats are written by FormatFloatJSON. HomeAssistantDiscovery turns one SensorMeta into one
 * retained config message per channel, looking up a device class from a fixed table of units.
 */
#include "internal/mqtt/payload.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "common/floattext.h"
#include "common/timeutil.h"

namespace tarn::mqtt {

namespace {

using Json = nlohmann::json;

// Texts from sensors that are not valid UTF-8 are written with replacement characters rather than
// failing the whole message.
std::string Dump(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

// Maps each byte outside [A-Za-z0-9_] to '_', one for one, so a multi-byte character becomes
// several underscores; "tarn_12_Rel. hum" becomes "tarn_12_Rel__hum".
std::string Sanitized(std::string_view s) {
  std::string out;
  for (char c : s) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    out.push_back(ok ? c : '_');
  }
  return out;
}

// Pairs a sensor unit with the device class and unit text Home Assistant uses; the two units
// differ for humidity, where "%RH" becomes "%".
struct HaClass {
  std::string_view unit;
  std::string_view deviceClass;
  std::string_view haUnit;  // the unit Home Assistant expects for that class
};
// Units whose meaning is unambiguous; other channels are plain measurements without a class.
constexpr HaClass kHaClasses[] = {
    {"°C", "temperature", "°C"}, {"°F", "temperature", "°F"},  {"K", "temperature", "K"},
    {"%RH", "humidity", "%"},    {"hPa", "pressure", "hPa"},   {"Pa", "pressure", "Pa"},
    {"kPa", "pressure", "kPa"},  {"mbar", "pressure", "mbar"}, {"lx", "illuminance", "lx"},
    {"W", "power", "W"},         {"V", "voltage", "V"},        {"A", "current", "A"},
    {"Hz", "frequency", "Hz"},
};

}  // namespace

// Topic builders; the serial is printed in decimal, so 4294967295 appears in full.
std::string StatusTopic(std::string_view prefix) { return fmt::format("{}/status", prefix); }
std::string MetaTopic(std::string_view prefix, uint32_t serial) {
  return fmt::format("{}/sensors/{}/meta", prefix, serial);
}
std::string AvailabilityTopic(std::string_view prefix, uint32_t serial) {
  return fmt::format("{}/sensors/{}/availability", prefix, serial);
}
std::string ReadingTopic(std::string_view prefix, uint32_t serial) {
  return fmt::format("{}/sensors/{}/reading", prefix, serial);
}

// Splits into whole seconds and a millisecond part that is never negative: -1 ms gives sec 0 and
// frac -1, corrected to sec -1 and frac 999, one second before the epoch plus .999; 1500 gives 1
// and 500.
std::string UtcMillisText(int64_t ms) {
  int64_t sec = ms / 1000;
  int64_t frac = ms % 1000;
  if (frac < 0) {
    frac += 1000;
    sec -= 1;
  }
  // FormatUTCSeconds ends in 'Z'; it is removed so the milliseconds can go before a new 'Z'.
  std::string s = FormatUTCSeconds(FromUnixMillis(sec * 1000));  // "...SSZ"
  s.pop_back();
  return fmt::format("{}.{:03d}Z", s, frac);
}

std::string MetaPayload(const SensorMeta& meta) {
  Json channels = Json::object();
  // JSON object keys must be strings, so channel numbers become "1", "2", and so on.
  for (const auto& [nb, ch] : meta.channels) {
    channels[std::to_string(nb)] = Json{{"name", ch.name}, {"unit", ch.unit}};
  }
  return Dump(Json{{"serial", meta.serial},
                   {"hash", meta.hash},
                   {"name", meta.name},
                   {"firmware", meta.firmware},
                   {"address", meta.address},
                   {"online", meta.online},
                   {"channels", std::move(channels)}});
}

std::string ReadingPayload(const Reading& reading) {
  // The hash goes through Dump so quotes or control characters in it are escaped; the doubled
  // braces are literal braces in fmt.
  std::string out = fmt::format(R"({{"time":"{}","serial":{},"hash":{},"values":{{)",
                                UtcMillisText(reading.timeMs), reading.serial, Dump(Json(reading.hash)));
  bool first = true;
  for (const auto& [nb, v] : reading.values) {
    if (!first) out.push_back(',');
    first = false;
    // FormatFloatJSON yields nothing for a value JSON cannot hold, such as NaN, and that channel
    // is written as null.
    auto text = FormatFloatJSON(v);
    fmt::format_to(std::back_inserter(out), R"("{}":{})", nb, text ? *text : "null");
  }
  // Closes the values object and then the outer object.
  out += "}}";
  return out;
}

std::vector<Message> HomeAssistantDiscovery(const SensorMeta& meta, std::string_view prefix,
                                            std::string_view discoveryPrefix) {
  std::vector<Message> out;
  // node is the device id shared by every channel of this serial, and the base of each unique_id
  // and of the topic.
  const std::string node = fmt::format("tarn_{}", meta.serial);
  const std::string model = meta.name.empty() ? std::string("Tarn sensor") : meta.name;
  const Json device{{"identifiers", Json::array({node})},
                    {"name", fmt::format("{} {}", model, meta.serial)},
                    {"model", model},
                    {"manufacturer", "Norvik"},
                    {"sw_version", meta.firmware},
                    {"serial_number", std::to_string(meta.serial)}};
  // Both topics are listed; with availability_mode "all" a channel counts as available only while
  // the publisher status and the sensor's own availability both say "online".
  const Json availability = Json::array(
      {Json{{"topic", StatusTopic(prefix)}}, Json{{"topic", AvailabilityTopic(prefix, meta.serial)}}});
  for (const auto& [nb, ch] : meta.channels) {
    Json config{
        {"name", ch.name.empty() ? fmt::format("Channel {}", nb) : ch.name},
        {"unique_id", fmt::format("{}_ch{}", node, nb)},
        {"object_id", Sanitized(fmt::format("{}_{}", node, ch.name.empty() ? std::to_string(nb) : ch.name))},
        {"state_topic", ReadingTopic(prefix, meta.serial)},
        {"value_template", fmt::format("{{{{ value_json['values']['{}'] }}}}", nb)},
        {"state_class", "measurement"},
        {"availability", availability},
        {"availability_mode", "all"},
        {"device", device}};
    std::string unit = ch.unit;
    // The unit must match a table entry exactly; on a match the class is set and the unit may be
    // swapped for the one Home Assistant expects.
    for (const auto& c : kHaClasses) {
      if (c.unit == ch.unit) {
        config["device_class"] = c.deviceClass;
        unit = c.haUnit;
        break;
      }
    }
    // A channel with no unit sends no unit_of_measurement at all rather than an empty one.
    if (!unit.empty()) config["unit_of_measurement"] = unit;
    // One topic per channel under the discovery prefix, e.g.
    // "homeassistant/sensor/tarn_1234/ch1/config".
    out.push_back(Message{fmt::format("{}/sensor/{}/ch{}/config", discoveryPrefix, node, nb), Dump(config)});
  }
  return out;
}

}  // namespace tarn::mqtt
