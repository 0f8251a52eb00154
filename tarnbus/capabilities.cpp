/*
 * Converts capabilities records between the sensor's byte form, C++ structs and JSON. The Tarnbus
 * methods fetch a record over the bus. ParseCapabilitiesClass2 and
 * ParseCapabilitiesClassExtension1 decode the assembled bytes with a Reader, and the to_json
 * overloads write the structs out. The JSON readers work in the other direction:
 * CapabilitiesClass::UnmarshalJSON checks the outer object and then hands its "value" to
 * CapabilitiesClass2FromJSON, where readIf and readFloatIf range-check each field and guarded
 * turns JSON library exceptions into error values. Display accuracy templates are always rebuilt
 * from digits and mode and are never read from JSON.
 */
#include "tarnbus/capabilities.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <limits>
#include <type_traits>
#include <utility>

#include "common/encoding.h"
#include "common/floattext.h"
#include "common/timeutil.h"
#include "tarnbus/codec.h"
#include "tarnbus/tarnbus.h"

namespace tarn::tarnbus {

namespace {
// 2000-01-01T00:00:00Z in Unix seconds.
constexpr int64_t kTarnEpoch = 946684800;
}  // namespace

TimePoint FromTarnDate(uint32_t seconds) {
  // Zero stays the empty time point rather than meaning 2000-01-01. Any other value is an offset
  // from kTarnEpoch, so 1 becomes Unix second 946684801.
  if (seconds == 0) return TimePoint{};
  return TimePoint{std::chrono::seconds(kTarnEpoch + seconds)};
}

uint32_t ToTarnDate(TimePoint t) {
  if (t == TimePoint{}) return 0;
  // Times are floored to whole seconds. Anything at or before 2000-01-01T00:00:00Z gives 0, the
  // same as "never". Anything past the uint32 range is clamped to its maximum instead of wrapping.
  const int64_t s = std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count() - kTarnEpoch;
  if (s <= 0) return 0;
  return static_cast<uint32_t>(std::min<int64_t>(s, std::numeric_limits<uint32_t>::max()));
}

std::string CapabilitiesClassHash::String() const { return Base32Encode(Bytes, Padding::kWithout); }

nlohmann::json CapabilitiesClassHash::MarshalJSON() const { return Base32Encode(Bytes, Padding::kWith); }

Result<CapabilitiesClassHash> CapabilitiesClassHash::FromText(std::string_view text) {
  // Eight characters is the padded text length of 4 bytes, so longer text is refused before
  // decoding.
  if (text.size() > 8) return Fail(Error(kBadEncoding, "capabilities class hash: malformed text"));
  // The padded form is tried first and the unpadded one second. Whatever decodes is copied to the
  // front of Bytes.
  auto bytes = Base32Decode(text, Padding::kWith);
  if (!bytes) bytes = Base32Decode(text, Padding::kWithout);
  if (!bytes) return Fail(bytes.error());
  if (bytes->size() > 4) return Fail(Error(kBadEncoding, "capabilities class hash: malformed text"));
  CapabilitiesClassHash h;
  std::copy(bytes->begin(), bytes->end(), h.Bytes.begin());
  return h;
}

Result<CapabilitiesClassHash> CapabilitiesClassHash::UnmarshalJSON(const nlohmann::json& j) {
  if (!j.is_string()) return Fail(Error::New("capabilities class hash: not a JSON string"));
  return FromText(j.get_ref<const std::string&>());
}

// Mode 1 gives fixed notation, mode 2 gives exponent notation and any other mode gives general
// notation. For example, digits 3 with mode 1 give "%0.3f", while digits 0 in general mode give
// plain "%g" with its default precision.
std::string DisplayAccuracy::FmtFor(uint8_t digits, uint8_t mode) {
  switch (mode) {
    case 1:
      return fmt::format("%0.{}f", digits);
    case 2:
      return fmt::format("%0.{}e", digits);
    default:
      return digits > 0 ? fmt::format("%0.{}g", digits) : std::string("%g");
  }
}

// Mode goes to bits 3-4 and Digits to bits 0-2, each masked so that a large value cannot spill
// into the other field: Digits 3 with Mode 2 packs to 0x13.
uint8_t DisplayAccuracy::Pack() const { return static_cast<uint8_t>(((Mode << 3) & 0x18) | (Digits & 0x07)); }

Result<size_t> DisplayAccuracy::Unpack(std::span<const uint8_t> b) {
  if (b.empty()) return Fail(Error::New("DisplayAccuracy: Unpack: to bew bytes"));
  // Only the first byte is read and its top three bits are ignored. Fmt is rebuilt here so it
  // always matches the decoded fields.
  Digits = b[0] & 0x07;
  Mode = (b[0] >> 3) & 0x03;
  Fmt = FmtFor(Digits, Mode);
  return size_t{1};
}

Result<CapabilitiesClass2> ParseCapabilitiesClass2(std::span<const uint8_t> answer) {
  Reader r(answer);
  CapabilitiesClass2 c;
  // Fields are read in wire order, little-endian. Any read that fails ends the parse with that
  // error.
  c.Version = TRY(r.ReadUint8());
  c.Extension = TRY(r.ReadUint8());
  c.NumberOfChannels = TRY(r.ReadUint8());
  c.LeadTime = TRY(r.ReadUint16());
  c.ConversionTime = TRY(r.ReadUint16());
  c.PauseTime = TRY(r.ReadUint16());
  c.IdleCurrent = TRY(r.ReadFloat32());
  c.CycleCurrentWarm = TRY(r.ReadFloat32());
  c.CycleCurrentCold = TRY(r.ReadFloat32());
  c.Name = TRY(r.ReadPString());

  const uint8_t n = c.NumberOfChannels;
  // Channel strings are stored column by column: all n symbols, then all names, then all units,
  // then one display accuracy byte per channel. Channels are keyed 0 to n-1.
  for (uint8_t i = 0; i < n; ++i) c.Channels[i] = {};
  for (uint8_t i = 0; i < n; ++i) c.Channels[i].Symbol = TRY(r.ReadPString());
  for (uint8_t i = 0; i < n; ++i) c.Channels[i].Name = TRY(r.ReadPString());
  for (uint8_t i = 0; i < n; ++i) c.Channels[i].Unit = TRY(r.ReadPString());
  for (uint8_t i = 0; i < n; ++i) {
    // Each accuracy byte is read first and then unpacked on its own, so Unpack sees exactly one
    // byte.
    const uint8_t b = TRY(r.ReadUint8());
    TRY(c.Channels[i].DisplayAccuracy.Unpack(std::span<const uint8_t>(&b, 1)));
  }

  // Only version 2 records carry the two configuration stamps, each a protocol date followed by a
  // 16-bit checksum. A version other than 1 or 2 is refused only after the channels have been
  // read.
  if (c.Version == 2) {
    CapabilitiesClass2v2 v2;
    v2.UserConfig.ChangeDate = FromTarnDate(TRY(r.ReadUint32()));
    v2.UserConfig.Checksum = TRY(r.ReadUint16());
    v2.CalibrationConfig.ChangeDate = FromTarnDate(TRY(r.ReadUint32()));
    v2.CalibrationConfig.Checksum = TRY(r.ReadUint16());
    c.V2 = v2;
  } else if (c.Version != 1) {
    return Fail(Error::Format("unknown capabilities class version: {}", c.Version));
  }
  return c;
}

Result<CapabilitiesClassExtension1> ParseCapabilitiesClassExtension1(std::span<const uint8_t> answer) {
  Reader r(answer);
  CapabilitiesClassExtension1 e;
  e.Version = TRY(r.ReadUint8());
  e.SampleRate = TRY(r.ReadFloat32());
  return e;
}

Result<CapabilitiesClass> Tarnbus::CapabilitiesClass(uint8_t cls) {
  // The first exchange asks for the record hash. Its first 4 data bytes become Hash, and a shorter
  // reply leaves Hash at its default.
  const TarnRxPkg rx = TRY(command(kCmdCapabilities, Bytes{0x01}));
  tarnbus::CapabilitiesClass out;
  if (rx.Data.size() >= 4) std::copy_n(rx.Data.begin(), 4, out.Hash.Bytes.begin());

  static constexpr uint8_t kPrefix[] = {0x02, 0x02};
  // The class record itself comes from a multi-part transfer with this prefix. Its bytes are
  // fetched before cls is checked, and only class 2 is decoded.
  const Bytes answer = TRY(transferMultiple(kCmdCapabilities, kPrefix, 0, {}));
  if (cls != 2) return Fail(kUnknownCapabilityClass);
  out.Class = 2;
  out.Value = TRY(ParseCapabilitiesClass2(answer));
  return out;
}

Result<std::optional<CapabilitiesClassExtension>> Tarnbus::CapabilitiesClassExtension(uint8_t extClass) {
  static constexpr uint8_t kPrefix[] = {0x03, 0x01};
  const Bytes answer = TRY(transferMultiple(kCmdCapabilities, kPrefix, 0, {}));
  // An extension class other than 1 is not an error: the record is still fetched, and the result
  // is an empty optional.
  if (extClass != 1) return std::optional<tarnbus::CapabilitiesClassExtension>{};
  tarnbus::CapabilitiesClassExtension ext{.Class = 1, .Value = TRY(ParseCapabilitiesClassExtension1(answer))};
  return std::optional<tarnbus::CapabilitiesClassExtension>(std::move(ext));
}

// JSON.

nlohmann::json FloatJson(float v) {
  // FloatAsJSONDouble gives no value for NaN and infinities, and those become JSON null.
  if (auto d = FloatAsJSONDouble(v)) return *d;
  return nullptr;
}

namespace {

nlohmann::json stampJson(const ConfigStamp& s) {
  auto j = nlohmann::json::object();
  // A zero date and a zero checksum are left out, so a stamp that was never set is written as {}.
  // stampFromJson reads that back as the same empty stamp.
  if (s.ChangeDate != TimePoint{})
    j["change_date"] = FormatRFC3339Nano(s.ChangeDate, std::chrono::seconds(0));
  if (s.Checksum != 0) j["checksum"] = s.Checksum;
  return j;
}

// Runs a JSON reading step, turning the library's exceptions into an error value; either error is
// prefixed with what was being read.
template <typename F>
Status guarded(std::string_view what, F&& f) {
  try {
    // Only nlohmann::json exceptions are caught. A returned error keeps its own text and gains the
    // prefix.
    Status st = f();
    if (!st) return Fail(Wrap(st.error(), fmt::format("{}: ", what)));
    return st;
  } catch (const nlohmann::json::exception& e) {
    return Fail(Error::Format("{}: {}", what, e.what()));
  }
}

// Reads an optional field; absent and null leave `out` as it is. An integer field takes only a whole
// JSON number within the field's range (and `max`, when lower): a value that does not fit is refused,
// never wrapped or cut down ("class": 258 is not class 2). Texts of the wrong JSON type throw, which
// guarded() turns into an error.
template <typename T>
Status readIf(const nlohmann::json& j, const char* key, T& out,
              T max = std::numeric_limits<T>::max()) requires std::is_integral_v<T> {
  const auto it = j.find(key);
  if (it == j.end() || it->is_null()) return Ok();
  bool fits = false;
  T value{};
  if (it->is_number_unsigned()) {
    // Unsigned and signed JSON integers are checked separately, so std::in_range compares without
    // sign conversion. A float such as 2.0 matches neither branch and is refused. Example: for a
    // uint8_t with max 7, 7 is stored, while 8 and -1 both fail.
    const auto v = it->get<uint64_t>();
    fits = std::in_range<T>(v);
    if (fits) value = static_cast<T>(v);
  } else if (it->is_number_integer()) {
    const auto v = it->get<int64_t>();
    fits = std::in_range<T>(v);
    if (fits) value = static_cast<T>(v);
  }
  if (!fits || value > max) {
    return Fail(Error::Format("\"{}\": {} is not a whole number from {} to {}", key, it->dump(),
                              +std::numeric_limits<T>::min(), +max));
  }
  out = value;
  return Ok();
}

Status readIf(const nlohmann::json& j, const char* key, std::string& out) {
  // get<std::string> throws for a non-string value, and the enclosing guarded() reports it as an
  // error.
  if (auto it = j.find(key); it != j.end() && !it->is_null()) out = it->get<std::string>();
  return Ok();
}

// A 32-bit float field: any JSON number that rounds to a finite float. The shortest text of the
// largest float ("3.4028235e+38") reads as a double slightly above it, which still rounds to it; from
// half a step above it on, the value would round to infinity.
Status readFloatIf(const nlohmann::json& j, const char* key, float& out) {
  const auto it = j.find(key);
  if (it == j.end() || it->is_null()) return Ok();
  // get<double> accepts any JSON number and throws for other types.
  const auto v = it->get<double>();
  // Near the largest float, consecutive floats are 2^104 apart. So 2^103 above the maximum is the
  // halfway point from which rounding goes to infinity.
  static const double kRoundsToFinite =
      static_cast<double>(std::numeric_limits<float>::max()) + std::ldexp(1.0, 103);
  // The check is written as a negated less-than so that a NaN value also fails it.
  if (!(std::fabs(v) < kRoundsToFinite)) {
    return Fail(Error::Format("\"{}\": {} is beyond the range of a 32-bit float", key, it->dump()));
  }
  out = static_cast<float>(v);
  return Ok();
}

Result<ConfigStamp> stampFromJson(const nlohmann::json& j) {
  ConfigStamp s;
  // A null stamp is the empty stamp, the same as an object with neither field.
  if (j.is_null()) return s;
  if (!j.is_object()) return Fail(Error::New("config stamp: not an object"));
  if (auto it = j.find("change_date"); it != j.end() && !it->is_null()) {
    // The date must be RFC 3339 text, and the checksum must fit 16 bits.
    s.ChangeDate = TRY(ParseRFC3339(it->get<std::string>()));
  }
  TRY(readIf(j, "checksum", s.Checksum));
  return s;
}

}  // namespace

void to_json(nlohmann::json& j, const DisplayAccuracy& d) {
  j = {{"digits", d.Digits}, {"mode", d.Mode}};
  // Fmt is written only when set, so a default-constructed accuracy gives just digits and mode.
  if (!d.Fmt.empty()) j["fmt"] = d.Fmt;
}

void to_json(nlohmann::json& j, const CapabilitiesClass2& c) {
  j = nlohmann::json::object();
  j["version"] = c.Version;
  j["extension"] = c.Extension;
  j["number_of_channels"] = c.NumberOfChannels;
  j["lead_time"] = c.LeadTime;
  j["conversion_time"] = c.ConversionTime;
  j["pause_time"] = c.PauseTime;
  j["idle_current"] = FloatJson(c.IdleCurrent);
  j["cycle_current_warm"] = FloatJson(c.CycleCurrentWarm);
  j["cycle_current_cold"] = FloatJson(c.CycleCurrentCold);
  // Names come from sensor bytes of unknown encoding. nlohmann::json throws on invalid UTF-8 when
  // dumping, so each string is repaired first.
  j["name"] = ToValidUtf8(c.Name);
  // JSON object keys must be strings, so channel indexes are written as decimal text such as "0",
  // which CapabilitiesClass2FromJSON parses back.
  auto& chans = j["channels"] = nlohmann::json::object();
  for (const auto& [idx, ch] : c.Channels) {
    chans[std::to_string(idx)] = {{"symbol", ToValidUtf8(ch.Symbol)},
                                  {"name", ToValidUtf8(ch.Name)},
                                  {"unit", ToValidUtf8(ch.Unit)},
                                  {"display_accuracy", ch.DisplayAccuracy}};
  }
  if (c.V2) {
    j["user_config"] = stampJson(c.V2->UserConfig);
    j["calibration_config"] = stampJson(c.V2->CalibrationConfig);
  }
}

void to_json(nlohmann::json& j, const CapabilitiesClassExtension& e) {
  j = {{"class", e.Class}};
  std::visit(
      [&](const auto& v) {
        using V = std::decay_t<decltype(v)>;
        // A class 1 record is written field by field so that its float goes through FloatJson. A
        // generic JSON value is copied as it stands.
        if constexpr (std::is_same_v<V, CapabilitiesClassExtension1>) {
          j["value"] = {{"version", v.Version}, {"sample_rate", FloatJson(v.SampleRate)}};
        } else {
          j["value"] = v;
        }
      },
      e.Value);
}

void to_json(nlohmann::json& j, const CapabilitiesClass& c) {
  j = {{"hash", c.Hash.MarshalJSON()}, {"class", c.Class}};
  // "value" is always present in the output, as null when no record is held. "ext_class" appears
  // only when set.
  j["value"] = c.Value ? nlohmann::json(*c.Value) : nlohmann::json(nullptr);
  if (c.ExtClass) j["ext_class"] = *c.ExtClass;
}

// Converts through the to_json overload for CapabilitiesClass.
nlohmann::json CapabilitiesClass::MarshalJSON() const { return *this; }

Result<CapabilitiesClass2> CapabilitiesClass2FromJSON(const nlohmann::json& j) {
  if (!j.is_object()) return Fail(Error::New("capabilities class 2: not an object"));
  CapabilitiesClass2 c;
  // Every field read runs inside guarded(), so a type error or out-of-range value is reported with
  // the prefix "capabilities class 2: ". Absent or null fields keep their defaults.
  TRY(guarded("capabilities class 2", [&]() -> Status {
    TRY(readIf(j, "version", c.Version));
    TRY(readIf(j, "extension", c.Extension));
    TRY(readIf(j, "number_of_channels", c.NumberOfChannels));
    TRY(readIf(j, "lead_time", c.LeadTime));
    TRY(readIf(j, "conversion_time", c.ConversionTime));
    TRY(readIf(j, "pause_time", c.PauseTime));
    TRY(readFloatIf(j, "idle_current", c.IdleCurrent));
    TRY(readFloatIf(j, "cycle_current_warm", c.CycleCurrentWarm));
    TRY(readFloatIf(j, "cycle_current_cold", c.CycleCurrentCold));
    TRY(readIf(j, "name", c.Name));
    if (auto it = j.find("channels"); it != j.end() && !it->is_null()) {
      for (const auto& [key, cj] : it->items()) {
        unsigned idx = 0;
        // The whole key must be decimal digits with a value up to 255. "3" and "07" read as 3 and
        // 7, while "-1", "3a" and "256" are refused. Keys that give the same index overwrite each
        // other in the map.
        auto [p, ec] = std::from_chars(key.data(), key.data() + key.size(), idx);
        if (ec != std::errc() || p != key.data() + key.size() || idx > 255) {
          return Fail(Error::Format("bad channel key '{}'", key));
        }
        CapabilitiesClass2Channel ch;
        TRY(readIf(cj, "symbol", ch.Symbol));
        TRY(readIf(cj, "name", ch.Name));
        TRY(readIf(cj, "unit", ch.Unit));
        if (auto da = cj.find("display_accuracy"); da != cj.end() && !da->is_null()) {
          // The one-byte form has room for digits 0 to 7 and modes 0 to 3.
          TRY(readIf(*da, "digits", ch.DisplayAccuracy.Digits, uint8_t{7}));
          TRY(readIf(*da, "mode", ch.DisplayAccuracy.Mode, uint8_t{3}));
          // The template is derived, never taken from outside.
          ch.DisplayAccuracy.Fmt =
              DisplayAccuracy::FmtFor(ch.DisplayAccuracy.Digits, ch.DisplayAccuracy.Mode);
        }
        // The cast is exact because idx was checked to be at most 255.
        c.Channels[static_cast<uint8_t>(idx)] = std::move(ch);
      }
    }
    const auto uc = j.find("user_config");
    const auto cc = j.find("calibration_config");
    // Either stamp key, even when null, is enough to create V2. A missing or null stamp stays
    // empty.
    if (uc != j.end() || cc != j.end()) {
      CapabilitiesClass2v2 v2;
      if (uc != j.end()) v2.UserConfig = TRY(stampFromJson(*uc));
      if (cc != j.end()) v2.CalibrationConfig = TRY(stampFromJson(*cc));
      c.V2 = v2;
    }
    return Ok();
  }));
  return c;
}

Result<CapabilitiesClass> CapabilitiesClass::UnmarshalJSON(const nlohmann::json& j) {
  if (!j.is_object()) return Fail(Error::New("capabilities class: not an object"));
  CapabilitiesClass c;
  const nlohmann::json* value = nullptr;
  // The hash is decoded outside guarded(), so its errors carry no "capabilities class" prefix.
  if (auto it = j.find("hash"); it != j.end() && !it->is_null()) {
    c.Hash = TRY(CapabilitiesClassHash::UnmarshalJSON(*it));
  }
  TRY(guarded("capabilities class", [&]() -> Status {
    TRY(readIf(j, "class", c.Class));
    // Only a pointer to the value is kept here. It is parsed after the class is known to be 2.
    if (auto it = j.find("value"); it != j.end() && !it->is_null()) value = &*it;
    if (auto it = j.find("ext_class"); it != j.end() && !it->is_null()) {
      tarnbus::CapabilitiesClassExtension ext;
      TRY(readIf(*it, "class", ext.Class));
      // A missing value becomes JSON null. The extension's value stays generic unless it is class
      // 1 and an object, in which case it is decoded into CapabilitiesClassExtension1.
      nlohmann::json v = it->value("value", nlohmann::json());
      ext.Value = v;
      if (ext.Class == 1 && v.is_object()) {
        CapabilitiesClassExtension1 e1;
        TRY(readIf(v, "version", e1.Version));
        TRY(readFloatIf(v, "sample_rate", e1.SampleRate));
        ext.Value = e1;
      }
      c.ExtClass = std::move(ext);
    }
    return Ok();
  }));
  // Class 2 is the only class read, and its value is required.
  if (c.Class != 2) return Fail(Error::New("unknown class"));
  if (value == nullptr) return Fail(Error::New("could not parse capability class '2'"));
  c.Value = TRY(CapabilitiesClass2FromJSON(*value));
  return c;
}

}  // namespace tarn::tarnbus
