/*
 * Reads the replies to the Discover and Description commands into plain structs and turns them
 * back into JSON. Tarnbus::Discover and Tarnbus::Description send the command and hand the reply
 * bytes to ParseDiscover or ParseDescription. ParseDescription reads a fixed header, takes the
 * model name from the catalogue it is given, then fills Dict from the tagged entries that follow.
 * The to_json overloads emit the same fields, with text passed through ToValidUtf8 and the unique
 * identifier as Base64.
 */
#include "tarnbus/discovery.h"

#include <algorithm>

#include "common/encoding.h"
#include "tarnbus/codec.h"
#include "tarnbus/internal/tarnsensors/tarnsensors.h"
#include "tarnbus/tarnbus.h"

namespace tarn::tarnbus {

// Reads exactly three fields in order: one byte, four bytes, one byte, so six bytes in all. The
// first read that runs short ends the parse with its error; any bytes after the class byte are
// ignored.
Result<Discover> ParseDiscover(std::span<const uint8_t> data) {
  Reader r(data);
  Discover d;
  d.Version = TRY(r.ReadUint8());
  d.Serial = TRY(r.ReadUint32());
  d.Class = TRY(r.ReadUint8());
  return d;
}

namespace {

// Shared by the bootloader and application entries, which have the same layout: three 16-bit
// numbers, then a length-prefixed string.
template <typename Versions>
Result<Versions> readVersions(Reader& r) {
  Versions v;
  v.SwNumber = TRY(r.ReadUint16());
  v.SwMinor = TRY(r.ReadUint16());
  v.SwMajor = TRY(r.ReadUint16());
  v.Desc = TRY(r.ReadPString());
  return v;
}

}  // namespace

// The fixed header takes 12 bytes: one skipped byte, four 16-bit fields, one byte and one more
// 16-bit field. The string and the dictionary entries follow it.
Result<Description> ParseDescription(std::span<const uint8_t> answer, const tarnsensors::Models& catalogue) {
  Reader r(answer);
  Description d;
  (void)r.ReadUint8();  // unused leading byte; its absence is no error
  d.SwMinor = TRY(r.ReadUint16());
  d.SwMajor = TRY(r.ReadUint16());
  d.PrintNumber = TRY(r.ReadUint16());
  d.SwNumber = TRY(r.ReadUint16());
  d.HwConfig = TRY(r.ReadUint8());
  d.ProdData = TRY(r.ReadUint16());
  d.SwDesc = TRY(r.ReadPString());

  // Only the name depends on the catalogue; every other field comes from the answer bytes alone.
  if (const auto* model = catalogue.FindByFirmwareNumber(d.SwNumber)) d.Name = model->Name;

  DictHandlers handlers{
      {1,
       [&](Reader& rr) -> Status {
         d.Dict["bootloader"] = TRY(readVersions<DescriptionBootloader>(rr));
         return Ok();
       }},
      {2,
       [&](Reader& rr) -> Status {
         // A fixed-width field: a short rest fills the first bytes and leaves the others zero; only
         // an exhausted answer is an error.
         DescriptionUid96 wire{};
         const ReadResult got = rr.Read(wire);
         if (got.err) return Fail(*got.err);
         DescriptionUid96 uid{};
         // For example, wire bytes 01 02 … 0C are stored as 0C … 02 01.
         std::reverse_copy(wire.begin(), wire.end(), uid.begin());
         d.Dict["uid96"] = uid;
         return Ok();
       }},
      {3,
       [&](Reader& rr) -> Status {
         d.Dict["application"] = TRY(readVersions<DescriptionApplication>(rr));
         return Ok();
       }},
      {4,
       [&](Reader& rr) -> Status {
         DescriptionOtp1 o;
         o.Serial = TRY(rr.ReadUint32());
         o.BootloaderSwNumber = TRY(rr.ReadUint16());
         o.ApplicationSwNumber = TRY(rr.ReadUint16());
         o.PrintNumber = TRY(rr.ReadUint16());
         o.HwConfig = TRY(rr.ReadUint8());
         d.Dict["otp1"] = o;
         return Ok();
       }},
  };
  // Each entry's key selects one of the four handlers above, and a repeated key overwrites the
  // earlier Dict value. A handler's failure ends the whole parse.
  TRY(r.CompactDictParser(handlers));
  return d;
}

Result<Discover> Tarnbus::Discover(const std::vector<DiscoverSubCmd>& subCmds) {
  Bytes data;
  // Only the first sub-command is used. An empty list, or an empty function in front, sends the
  // command with no data.
  if (!subCmds.empty() && subCmds.front()) data = subCmds.front()();
  const TarnRxPkg rx = TRY(command(kCmdDiscover, std::move(data)));
  return ParseDiscover(rx.Data);
}

Result<Description> Tarnbus::Description() {
  // A snapshot of the catalogue in force: an update published meanwhile does not change it under us.
  const auto catalogue = tarnsensors::Current();
  // The overload below does the work; this one only supplies the catalogue.
  return Description(catalogue->Models);
}

Result<Description> Tarnbus::Description(const tarnsensors::Models& catalogue) {
  // The Description request always carries this one zero byte.
  static constexpr uint8_t kPrefix[] = {0x00};
  const Bytes answer = TRY(transferMultiple(kCmdDescription, kPrefix, 0, {}));
  return ParseDescription(answer, catalogue);
}

namespace {

template <typename Versions>
nlohmann::json versionsJson(const Versions& v) {
  return {{"sw_number", v.SwNumber},
          {"sw_minor", v.SwMinor},
          {"sw_major", v.SwMajor},
          {"desc", ToValidUtf8(v.Desc)}};
}

}  // namespace

void to_json(nlohmann::json& j, const Discover& d) {
  j = {{"version", d.Version}, {"serial", d.Serial}, {"class", d.Class}};
}
void to_json(nlohmann::json& j, const DescriptionBootloader& d) { j = versionsJson(d); }
void to_json(nlohmann::json& j, const DescriptionApplication& d) { j = versionsJson(d); }
void to_json(nlohmann::json& j, const DescriptionOtp1& d) {
  j = {{"serial", d.Serial},
       {"bootloader_sw_number", d.BootloaderSwNumber},
       {"application_sw_number", d.ApplicationSwNumber},
       {"print_number", d.PrintNumber},
       {"hw_config", d.HwConfig}};
}

void to_json(nlohmann::json& j, const Description& d) {
  j = nlohmann::json::object();
  if (!d.Name.empty()) j["name"] = ToValidUtf8(d.Name);
  j["sw_minor"] = d.SwMinor;
  j["sw_major"] = d.SwMajor;
  j["print_number"] = d.PrintNumber;
  j["sw_number"] = d.SwNumber;
  j["hw_config"] = d.HwConfig;
  j["prod_data"] = d.ProdData;
  j["sw_desc"] = ToValidUtf8(d.SwDesc);
  if (!d.Dict.empty()) {
    auto& dict = j["dict"] = nlohmann::json::object();
    for (const auto& [key, value] : d.Dict) {
      std::visit(
          [&, k = key](const auto& v) {
            using V = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<V, DescriptionUid96>) {
              dict[k] = Base64Encode(v);
            } else {
              dict[k] = v;
            }
          },
          value);
    }
  }
}

}  // namespace tarn::tarnbus
