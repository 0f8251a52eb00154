/*
 * Turns the manager's records into the JSON the pages and storage read, and reads stored
 * properties documents back. Each to_json builds a fresh object and lets nlohmann::json call the
 * overloads for nested records, as DeviceProperties does for its channels. ParseDeviceProperties
 * checks each key through ReadText, ReadUnsigned and ParseChannelKey, which leave absent or null
 * keys at their defaults and fail on the first key of the wrong type.
 */
#include "internal/tarn/records.h"

#include <charconv>
#include <limits>

#include "common/timeutil.h"

namespace tarn::tarn {

Json TimeJson(TimePoint t) { return FormatRFC3339Nano(t); }

Result<TimePoint> TimeFromJson(const Json& j) {
  // Numbers such as epoch milliseconds are refused here; only text goes on to the RFC 3339 parser.
  if (!j.is_string()) return Fail(Error::New("time must be an RFC 3339 string"));
  return ParseRFC3339(j.get_ref<const std::string&>());
}

void to_json(Json& j, const DeviceChannel& c) {
  j = Json{{"nb", c.Nb}, {"name", c.Name}, {"unit", c.Unit}, {"fmt", c.Fmt}};
}

void to_json(Json& j, const DeviceProperties& p) {
  Json channels = Json::object();
  // Channel numbers become decimal string keys, 1 as "1"; the object orders its keys as text, so
  // "10" would come before "2".
  for (const auto& [nb, ch] : p.Channels) channels[std::to_string(nb)] = ch;
  j = Json{{"serial", p.Serial},
           {"hash", p.Hash},
           {"name", p.Name},
           {"sw_vers", p.SwVers},
           {"channels", std::move(channels)}};
}

void to_json(Json& j, const DeviceLifecycleEvent& e) {
  j = Json{{"type", e.Type}, {"serial", e.Serial}, {"hash", e.Hash}};
  // Properties and address appear only when present, so a "removed" event with neither carries
  // just type, serial, hash and online.
  if (e.Properties) j["properties"] = *e.Properties;
  j["online"] = e.Online;
  if (!e.Address.empty()) j["address"] = e.Address;
}

void to_json(Json& j, const MeasurementValue& v) {
  j = Json{{"value", FloatJson(v.Value)}, {"time", TimeJson(v.Time)}};
}

void to_json(Json& j, const SensorMeasurement& m) {
  Json values = Json::object();
  for (const auto& [nb, list] : m.Values) values[std::to_string(nb)] = list;
  j = Json{{"serial", m.Serial}, {"hash", m.Hash}, {"values", std::move(values)}};
}

void to_json(Json& j, const Recording& r) {
  j = Json{{"id", r.ID}, {"name", r.Name}, {"start", TimeJson(r.Start)}};
  // A default End (the epoch) marks a recording still running, so no end key is written.
  if (r.End != TimePoint{}) j["end"] = TimeJson(r.End);
  // The properties are a JSON document; embed it as such when it parses.
  Json props = Json::parse(r.Properties, nullptr, false);
  // Text that does not parse is kept as a JSON string, so a damaged document still reaches the
  // pages inside the record.
  j["properties"] = props.is_discarded() ? Json(r.Properties) : std::move(props);
}

void to_json(Json& j, const RecordingState& s) {
  j = Json{{"active", s.Active}};
  if (s.Rec) j["recording"] = *s.Rec;
}

namespace {

Status ReadText(const Json& obj, const char* key, std::string& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return Ok();
  if (!it->is_string()) return Fail(Error::Format("properties: \"{}\" must be a string", key));
  out = it->get<std::string>();
  return Ok();
}

template <typename T>
Status ReadUnsigned(const Json& obj, const char* key, T& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return Ok();
  // Floats are refused because they are neither kind of integer, and a negative signed value such
  // as -1 is not whole.
  const bool whole = it->is_number_unsigned() || (it->is_number_integer() && it->get<int64_t>() >= 0);
  // For a uint8_t, 300 exceeds 255 and the message names 256 as the bound.
  if (!whole || it->get<uint64_t>() > std::numeric_limits<T>::max()) {
    return Fail(Error::Format("properties: \"{}\" must be an unsigned number below {}", key,
                              uint64_t{std::numeric_limits<T>::max()} + 1));
  }
  out = static_cast<T>(it->get<uint64_t>());
  return Ok();
}

Result<uint8_t> ParseChannelKey(const std::string& key) {
  unsigned value = 0;
  auto res = std::from_chars(key.data(), key.data() + key.size(), value);
  // The whole key must be decimal digits within 0 to 255: "x", "1a" and "256" fail, while "007"
  // reads as 7.
  if (key.empty() || res.ec != std::errc() || res.ptr != key.data() + key.size() || value > 255) {
    return Fail(Error::Format("properties: bad channel key \"{}\"", key));
  }
  return static_cast<uint8_t>(value);
}

}  // namespace

Result<DeviceProperties> ParseDeviceProperties(std::string_view document) {
  Json j = Json::parse(document, nullptr, false);
  if (j.is_discarded()) return Fail(Error::New("properties: invalid JSON document"));
  if (j.is_null()) return DeviceProperties{};
  if (!j.is_object()) return Fail(Error::New("properties: document must be an object"));
  DeviceProperties p;
  TRY(ReadUnsigned(j, "serial", p.Serial));
  TRY(ReadText(j, "hash", p.Hash));
  TRY(ReadText(j, "name", p.Name));
  TRY(ReadText(j, "sw_vers", p.SwVers));
  if (auto it = j.find("channels"); it != j.end() && !it->is_null()) {
    if (!it->is_object()) return Fail(Error::New("properties: \"channels\" must be an object"));
    for (const auto& [key, value] : it->items()) {
      // The key is checked before the null test, so a bad key fails even with a null value; the
      // map is keyed by this number, not by the channel's nb field.
      const uint8_t nb = TRY(ParseChannelKey(key));
      if (value.is_null()) continue;
      if (!value.is_object()) return Fail(Error::Format("properties: channel \"{}\" must be an object", key));
      DeviceChannel ch;
      TRY(ReadUnsigned(value, "nb", ch.Nb));
      TRY(ReadText(value, "name", ch.Name));
      TRY(ReadText(value, "unit", ch.Unit));
      TRY(ReadText(value, "fmt", ch.Fmt));
      p.Channels[nb] = std::move(ch);
    }
  }
  return p;
}

}  // namespace tarn::tarn
