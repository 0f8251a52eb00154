/*
 * Turns catalogue JSON into TarnSensors and keeps the catalogue the program uses. ParseTarnSensors
 * parses with nlohmann::json and descends through the Read functions, model by model and channel
 * by channel. Each Read function checks types and prefixes any error with its field and record.
 * The built-in document is parsed once by Builtin, and that parse is forced before main. Current
 * hands out whichever catalogue Publish installed last, the built-in one until then. Merge decides
 * whether a downloaded catalogue is newer and builds the combined one.
 */
#include "tarnbus/internal/tarnsensors/tarnsensors.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <utility>

#include "common/timeutil.h"

namespace tarn::tarnbus::tarnsensors {
namespace {

using nlohmann::json;

// The value under `key`, or null when the key is absent or its value is null (both count as missing).
const json* Field(const json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return nullptr;
  return &*it;
}

Error TypeError(std::string_view field, std::string_view record, std::string_view want) {
  return Error::Format("field {} in {}: expected {}", field, record, want);
}

Error Required(std::string_view field, std::string_view record) {
  return Error::Format("field {} in {}: required", field, record);
}

Result<std::string> ReadText(const json& j, std::string_view field, std::string_view record) {
  if (!j.is_string()) return Fail(TypeError(field, record, "a string"));
  // Only a JSON string is accepted; numbers are not converted to text.
  return j.get<std::string>();
}

Result<std::optional<std::string>> ReadOptionalText(const json& obj, const char* field,
                                                    std::string_view record) {
  const json* v = Field(obj, field);
  if (v == nullptr) return std::optional<std::string>{};
  return std::optional<std::string>(TRY(ReadText(*v, field, record)));
}

// An unsigned integer no greater than `max`; floats with a fraction and negatives are rejected.
Result<uint64_t> ReadUnsigned(const json& j, uint64_t max, std::string_view field, std::string_view record) {
  // nlohmann holds parsed non-negative integers as unsigned and negative ones as integer. Every
  // float, 3.0 included, takes neither branch and is rejected.
  if (j.is_number_unsigned()) {
    auto v = j.get<uint64_t>();
    if (v <= max) return v;
  } else if (j.is_number_integer()) {
    auto v = j.get<int64_t>();
    // The sign is checked before the cast, so -1 cannot wrap to 2^64-1.
    if (v >= 0 && static_cast<uint64_t>(v) <= max) return static_cast<uint64_t>(v);
  }
  return Fail(TypeError(field, record, fmt::format("an unsigned integer up to {}", max)));
}

Result<SemVer> ReadVersion(const json& j, std::string_view field, std::string_view record) {
  auto text = TRY(ReadText(j, field, record));
  auto v = SemVer::Parse(text);
  // The SemVer message is kept whole, with the field and record put in front.
  if (!v) return Fail(Wrap(v.error(), fmt::format("field {} in {}: ", field, record)));
  return *v;
}

// Numeric keys come first, in numeric order: "2" < "10" < "a". Keys of equal value fall back to
// text, so "02" sorts before "2".
bool ChannelKeyLess(const std::string& a, const std::string& b) {
  auto num = [](const std::string& s) -> std::optional<uint64_t> {
    uint64_t v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return std::nullopt;
    return v;
  };
  auto na = num(a), nb = num(b);
  if (na && nb) return *na != *nb ? *na < *nb : a < b;
  if (na.has_value() != nb.has_value()) return na.has_value();
  return a < b;
}

}  // namespace

std::string_view ToString(FirmwareVariantState s) {
  switch (s) {
    case FirmwareVariantState::Untested:
      return "untested";
    case FirmwareVariantState::Approved:
      return "approved";
    case FirmwareVariantState::Internal:
      return "internal";
  }
  // Reached only for a value outside the enum, which is then named as untested.
  return "untested";
}

Result<FirmwareVariantState> ReadFirmwareVariantState(const json& j) {
  if (!j.is_string()) return Fail(Error::New("FirmwareVariantState: expected a string"));
  const auto& s = j.get_ref<const std::string&>();
  // Only the exact lower-case names that ToString produces are matched.
  for (auto st :
       {FirmwareVariantState::Untested, FirmwareVariantState::Approved, FirmwareVariantState::Internal}) {
    if (s == ToString(st)) return st;
  }
  // The given value is printed as a JSON string so that control characters cannot reach a log line raw.
  return Fail(Error::Format("invalid value (expected one of [\"untested\", \"approved\", \"internal\"]): {}",
                            j.dump(-1, ' ', true, json::error_handler_t::replace)));
}

Result<bool> FirmwareVariant::IsVersionNewer(std::string_view version) const {
  auto other = TRY(SemVer::Parse(version));
  // A version text that does not parse is an error, not "not newer".
  return Version > other;
}

bool FirmwareVariant::IsVersionNewerNb(uint16_t major, uint16_t minor) const {
  // The pair maps to major.minor.0, so a variant 1.11.0 against (1, 11) compares equal and counts
  // as not newer.
  return Version > SemVer(major, minor, 0);
}

std::optional<FirmwareVariant> Firmware::GetLatestVariant() const {
  if (Variants.empty()) return std::nullopt;
  const FirmwareVariant* best = &Variants.front();
  for (const auto& v : Variants) {
    // With >=, the last of equal versions wins. For 1.0, 1.2, 1.2+b, the third is returned,
    // because build metadata is ignored.
    if (v.Version >= best->Version) best = &v;
  }
  return *best;
}

std::vector<std::pair<std::string, const Channel*>> Model::OrderedChannels() const {
  std::vector<std::pair<std::string, const Channel*>> out;
  out.reserve(Channels.size());
  // The pointers refer into Channels and remain valid only while this model lives.
  for (const auto& [k, ch] : Channels) out.emplace_back(k, &ch);
  std::sort(out.begin(), out.end(),
            [](const auto& a, const auto& b) { return ChannelKeyLess(a.first, b.first); });
  return out;
}

const Model* Models::FindByFirmwareNumber(uint16_t number) const {
  for (const auto& [key, model] : *this) {
    // The first match in iteration order is returned; models without firmware are skipped.
    if (model.Firmware && model.Firmware->Number == number) return &model;
  }
  return nullptr;
}

Result<FirmwareVariant> ReadFirmwareVariant(const json& j) {
  constexpr std::string_view kRec = "FirmwareVariantsElem";
  if (!j.is_object()) return Fail(Error::Format("{}: expected an object", kRec));
  const json* version = Field(j, "version");
  // version is the one required field of a variant.
  if (version == nullptr) return Fail(Required("version", kRec));
  FirmwareVariant v;
  v.Version = TRY(ReadVersion(*version, "version", kRec));
  if (const json* st = Field(j, "state")) v.State = TRY(ReadFirmwareVariantState(*st));
  if (const json* cpn = Field(j, "compatible_print_numbers")) {
    if (!cpn->is_array()) return Fail(TypeError("compatible_print_numbers", kRec, "a list"));
    // A list given in the JSON replaces whatever default the struct holds.
    v.CompatiblePrintNumbers.clear();
    for (const auto& n : *cpn) {
      v.CompatiblePrintNumbers.push_back(
          static_cast<uint16_t>(TRY(ReadUnsigned(n, 0xFFFF, "compatible_print_numbers", kRec))));
    }
  }
  v.Filename = TRY(ReadOptionalText(j, "filename", kRec));
  v.Git = TRY(ReadOptionalText(j, "git", kRec));
  v.Url = TRY(ReadOptionalText(j, "url", kRec));
  return v;
}

Result<Firmware> ReadFirmware(const json& j) {
  constexpr std::string_view kRec = "Firmware";
  if (!j.is_object()) return Fail(Error::Format("{}: expected an object", kRec));
  const json* number = Field(j, "number");
  if (number == nullptr) return Fail(Required("number", kRec));
  Firmware fw;
  // The cast cannot truncate, because ReadUnsigned has already capped the value at 0xFFFF.
  fw.Number = static_cast<uint16_t>(TRY(ReadUnsigned(*number, 0xFFFF, "number", kRec)));
  if (const json* vars = Field(j, "variants")) {
    if (!vars->is_array()) return Fail(TypeError("variants", kRec, "a list"));
    // One bad variant fails the firmware, and with it the model and the whole catalogue.
    for (const auto& v : *vars) fw.Variants.push_back(TRY(ReadFirmwareVariant(v)));
  }
  return fw;
}

Result<Channel> ReadChannel(const json& j) {
  constexpr std::string_view kRec = "Channel";
  if (!j.is_object()) return Fail(Error::Format("{}: expected an object", kRec));
  Channel ch;
  if (const json* n = Field(j, "name")) ch.Name = TRY(ReadText(*n, "name", kRec));
  if (const json* u = Field(j, "unit")) ch.Unit = TRY(ReadText(*u, "unit", kRec));
  ch.Resolution = TRY(ReadOptionalText(j, "resolution", kRec));
  ch.Sensor = TRY(ReadOptionalText(j, "sensor", kRec));
  // Device-side keys outside the schema: taken when well-formed, ignored otherwise.
  if (const json* sym = Field(j, "symbol"); sym && sym->is_string()) ch.Symbol = sym->get<std::string>();
  if (const json* da = Field(j, "display_accuracy"); da && da->is_object()) {
    const json* m = Field(*da, "mode");
    const json* d = Field(*da, "digits");
    // A missing mode or digits counts as 0. A value out of range (mode over 3, digits over 7)
    // drops the accuracy instead of failing the channel.
    auto mode = m ? ReadUnsigned(*m, 3, "mode", kRec) : Result<uint64_t>(0);
    auto digits = d ? ReadUnsigned(*d, 7, "digits", kRec) : Result<uint64_t>(0);
    if (mode && digits) {
      ch.Accuracy = DisplayAccuracy{static_cast<uint8_t>(*mode), static_cast<uint8_t>(*digits)};
    }
  }
  return ch;
}

Result<Model> ReadModel(const json& j) {
  constexpr std::string_view kRec = "Model";
  if (!j.is_object()) return Fail(Error::Format("{}: expected an object", kRec));
  Model m;
  if (const json* n = Field(j, "name")) m.Name = TRY(ReadText(*n, "name", kRec));
  m.Description = TRY(ReadOptionalText(j, "description", kRec));
  if (const json* chs = Field(j, "channels")) {
    if (!chs->is_object()) return Fail(TypeError("channels", kRec, "an object"));
    for (const auto& [key, ch] : chs->items()) {
      auto c = ReadChannel(ch);
      // The key is printed as a JSON string, so control characters in it come out escaped.
      if (!c)
        return Fail(
            Wrap(c.error(),
                 fmt::format("channel {}: ", json(key).dump(-1, ' ', true, json::error_handler_t::replace))));
      m.Channels.emplace(key, std::move(*c));
    }
  }
  if (const json* fw = Field(j, "firmware")) m.Firmware = TRY(ReadFirmware(*fw));
  // Device-side keys outside the schema: taken when well-formed, ignored otherwise.
  auto u16 = [&](const char* key) -> std::optional<uint16_t> {
    const json* v = Field(j, key);
    if (v == nullptr) return std::nullopt;
    auto r = ReadUnsigned(*v, 0xFFFF, key, kRec);
    return r ? std::optional<uint16_t>(static_cast<uint16_t>(*r)) : std::nullopt;
  };
  // Timing is set as soon as one of the three reads, and the others become 0. Only pause_time 500
  // gives ModelTiming{0, 0, 500}, in lead, conversion, pause order.
  const auto conv = u16("conversion_time"), pause = u16("pause_time"), lead = u16("lead_time");
  if (conv || pause || lead) {
    m.Timing = ModelTiming{lead.value_or(0), conv.value_or(0), pause.value_or(0)};
  }
  // Kept only when positive and within float range, so narrowing to float cannot overflow. A
  // non-number or zero is ignored.
  if (const json* sr = Field(j, "sample_rate"); sr && sr->is_number() && sr->get<double>() > 0 &&
                                                sr->get<double>() <= std::numeric_limits<float>::max()) {
    m.SampleRate = sr->get<float>();
  }
  return m;
}

Result<TarnSensors> ReadTarnSensors(const json& j) {
  constexpr std::string_view kRec = "TarnSensorsSchemaJson";
  if (!j.is_object()) return Fail(Error::Format("{}: expected an object", kRec));
  const json* models = Field(j, "models");
  // models is required, though an empty object passes.
  if (models == nullptr) return Fail(Required("models", kRec));
  if (!models->is_object()) return Fail(TypeError("models", kRec, "an object"));
  TarnSensors ts;
  for (const auto& [key, mj] : models->items()) {
    auto m = ReadModel(mj);
    if (!m)
      return Fail(Wrap(m.error(), fmt::format("model {}: ", json(key).dump(-1, ' ', true,
                                                                           json::error_handler_t::replace))));
    ts.Models.emplace(key, std::move(*m));
  }
  // Without modified, the Modified field stays empty, and Merge then never treats the catalogue as
  // newer.
  if (const json* mod = Field(j, "modified")) {
    auto text = TRY(ReadText(*mod, "modified", kRec));
    auto t = ParseRFC3339(text);
    if (!t) return Fail(Wrap(t.error(), "field modified in TarnSensorsSchemaJson: "));
    ts.Modified = *t;
  }
  if (const json* v = Field(j, "version")) {
    ts.Version = TRY(ReadUnsigned(*v, std::numeric_limits<uint64_t>::max(), "version", kRec));
  }
  return ts;
}

Result<TarnSensors> ParseTarnSensors(std::string_view json_text) {
  json j;
  try {
    j = json::parse(json_text);
  } catch (const json::exception& e) {
    // The parser reports errors as exceptions; the exception text becomes the error message.
    return Fail(Error::New(e.what()));
  }
  return ReadTarnSensors(j);
}

Result<TarnSensors> LoadBuiltin() {
  auto ts = ParseTarnSensors(BuiltinJson());
  if (!ts) return Fail(Wrap(ts.error(), "failed to unmarshal embedded tarn sensors json: "));
  return ts;
}

const TarnSensors& Builtin() {
  // The function-local static is initialised once, thread-safely. A broken built-in document
  // aborts the program, since no catalogue is left to fall back on.
  static const TarnSensors catalogue = [] {
    auto ts = LoadBuiltin();
    if (!ts) {
      std::fprintf(stderr, "%s\n", ts.error().Message().c_str());
      std::abort();
    }
    return std::move(*ts);
  }();
  return catalogue;
}

namespace {

// mu guards only the pointer. Readers share the catalogue itself, which is const and never changes
// once published.
struct Shared {
  std::mutex mu;
  std::shared_ptr<const TarnSensors> current;
};

Shared& SharedCatalogue() {
  static Shared shared;
  return shared;
}

// Parses the built-in document while the program starts: any program that can name a sensor links this
// file, so a broken document stops it before main instead of on a device thread later.
[[maybe_unused]] const bool kBuiltinParsedAtStartup = (Builtin(), true);

}  // namespace

std::shared_ptr<const TarnSensors> Current() {
  Shared& s = SharedCatalogue();
  std::lock_guard lock(s.mu);
  // Set on the first call, so Current() never returns null.
  if (!s.current) {
    // The built-in catalogue lives until the end of the program: share it without copying.
    s.current = std::shared_ptr<const TarnSensors>(std::shared_ptr<const TarnSensors>(), &Builtin());
  }
  return s.current;
}

void Publish(std::shared_ptr<const TarnSensors> catalogue) {
  // A null catalogue is ignored, so the one in force stays.
  if (!catalogue) return;
  Shared& s = SharedCatalogue();
  std::shared_ptr<const TarnSensors> old;
  {
    std::lock_guard lock(s.mu);
    old = std::exchange(s.current, std::move(catalogue));
  }
  // `old` is released here, outside the lock; readers that still hold it keep it alive.
}

std::optional<std::pair<TarnSensors, MergeChanges>> Merge(const TarnSensors& current,
                                                          const TarnSensors& downloaded) {
  // Both sides must carry a date, and the download's must be strictly later. Equal dates and
  // missing dates both decline.
  if (!current.Modified || !downloaded.Modified || !(*downloaded.Modified > *current.Modified)) {
    return std::nullopt;
  }
  // Starts from a copy of current, so models found only in current remain; a merge never removes a
  // model.
  std::pair<TarnSensors, MergeChanges> out{current, MergeChanges{}};
  auto& [merged, changes] = out;
  changes.From = current.Modified;
  changes.To = downloaded.Modified;
  merged.Modified = downloaded.Modified;
  for (const auto& [key, model] : downloaded.Models) {
    auto it = merged.Models.find(key);
    if (it == merged.Models.end()) {
      changes.Added.push_back(key);
      merged.Models.emplace(key, model);
    } else if (!(it->second == model)) {
      changes.Replaced.push_back(key);
      it->second = model;
    }
  }
  return out;
}

}  // namespace tarn::tarnbus::tarnsensors
