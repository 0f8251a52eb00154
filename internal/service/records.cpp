/*
 * Turns the service's record structs into the JSON objects the pages read, and reads an export
 * channel back from the JSON the pages send. The to_json overloads are found by nlohmann's
 * argument-dependent lookup, so assigning one of these structs to a Json value calls them.
 * Optional or empty fields are left out rather than written as null. Recordings from the manager
 * and from storage both pass through ParsePropertiesObject, so their properties always come out as
 * a JSON object.
 */
#include "internal/service/records.h"

#include <limits>

namespace tarn::service {

void to_json(Json& j, const SensorDevice& d) {
  j = Json{{"serial", d.Serial}, {"hash", d.Hash}};
  if (d.Properties) j["properties"] = *d.Properties;
  j["online"] = d.Online;
  if (!d.Address.empty()) j["address"] = d.Address;
}

void to_json(Json& j, const TimesValues& tv) {
  Json times = Json::array();
  Json values = Json::array();
  for (const auto& t : tv.Time) times.push_back(tarn::TimeJson(t));
  for (float v : tv.Value) values.push_back(tarn::FloatJson(v));
  j = Json{{"time", std::move(times)}, {"value", std::move(values)}};
}

void to_json(Json& j, const RecordingEntry& r) {
  j = Json{{"id", r.ID}, {"name", r.Name}, {"start", tarn::TimeJson(r.Start)}};
  // A default TimePoint (the epoch) marks a running recording, so no "end" key is written;
  // recordingEntryFromDb maps a missing storage end to the same value.
  if (r.End != TimePoint{}) j["end"] = tarn::TimeJson(r.End);
  // A Properties value that is not an object, such as null or an array, is sent as {}, so the
  // pages can always read keys from it.
  j["properties"] = r.Properties.is_object() ? r.Properties : Json::object();
}

void to_json(Json& j, const RecordingSensor& s) {
  j = Json{
      {"name", s.Name}, {"serial", s.Serial}, {"hash", s.Hash}, {"number_of_samples", s.NumberOfSamples}};
}

void to_json(Json& j, const RecordingState& s) {
  j = Json{{"active", s.Active}};
  if (s.Recording) j["recording"] = *s.Recording;
}

void to_json(Json& j, const CSVExportChannel& c) {
  j = Json{{"sensorId", c.SensorId},
           {"sensorHash", c.SensorHash},
           {"channel", c.Channel},
           {"name", c.Name},
           {"unit", c.Unit}};
}

namespace {

// Leaves out untouched when the key is absent or null. It accepts unsigned integers, signed
// integers that are not negative, and floats with no fraction. For uint8_t, 3.0 gives 3, while
// 3.5, 256 and -1 all fail.
template <typename T>
Status ReadUnsigned(const Json& obj, const char* key, T& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return Ok();
  bool ok = false;
  uint64_t v = 0;
  if (it->is_number_unsigned()) {
    v = it->get<uint64_t>();
    ok = true;
  } else if (it->is_number_integer()) {
    ok = it->get<int64_t>() >= 0;
    if (ok) v = static_cast<uint64_t>(it->get<int64_t>());
  } else if (it->is_number_float()) {
    // Pages send plain JavaScript numbers; accept whole ones.
    const double d = it->get<double>();
    // The upper bound is checked in double before the cast, so the cast to uint64_t cannot
    // overflow. The round trip rejects fractions: 3.5 casts to 3, 3.0 != 3.5, so ok is false.
    ok = d >= 0 && d <= static_cast<double>(std::numeric_limits<T>::max()) &&
         d == static_cast<double>(static_cast<uint64_t>(d));
    if (ok) v = static_cast<uint64_t>(d);
  }
  // Integer inputs reach this point without a range check, so this catches values such as 300 for
  // a uint8_t.
  if (!ok || v > std::numeric_limits<T>::max()) {
    return Fail(Error::Format("\"{}\" must be a whole number from 0 to {}", key,
                              uint64_t{std::numeric_limits<T>::max()}));
  }
  out = static_cast<T>(v);
  return Ok();
}

// Absent or null keys leave out as it was; any other non-string is an error naming the key.
Status ReadText(const Json& obj, const char* key, std::string& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return Ok();
  if (!it->is_string()) return Fail(Error::Format("\"{}\" must be a string", key));
  out = it->get<std::string>();
  return Ok();
}

}  // namespace

// TRY returns at the first bad key, so the error names the first failing field in the order
// sensorId, sensorHash, channel, name, unit. Missing keys stay 0 or empty; ExportRecordingCSV
// skips channels whose SensorId or Channel is 0.
Result<CSVExportChannel> ParseCSVExportChannel(const Json& j) {
  if (!j.is_object()) return Fail(Error::New("an export channel must be an object"));
  CSVExportChannel c;
  TRY(ReadUnsigned(j, "sensorId", c.SensorId));
  TRY(ReadText(j, "sensorHash", c.SensorHash));
  TRY(ReadUnsigned(j, "channel", c.Channel));
  TRY(ReadText(j, "name", c.Name));
  TRY(ReadText(j, "unit", c.Unit));
  return c;
}

Json ParsePropertiesObject(std::string_view document) {
  if (document.empty()) return Json::object();
  // With allow_exceptions set to false, malformed text gives a discarded value instead of
  // throwing.
  Json j = Json::parse(document, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return Json::object();
  return j;
}

RecordingEntry recordingEntryFromTarn(const tarn::Recording& r) {
  return RecordingEntry{r.ID, r.Name, r.Start, r.End, ParsePropertiesObject(r.Properties)};
}

RecordingEntry recordingEntryFromDb(const db::Recording& r) {
  // A recording with no stored end becomes TimePoint{}, the same running marker the manager's
  // recordings use.
  return RecordingEntry{r.id, r.name, r.start, r.end.value_or(TimePoint{}),
                        ParsePropertiesObject(r.properties)};
}

}  // namespace tarn::service
