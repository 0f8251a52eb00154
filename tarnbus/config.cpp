/*
 * Converts sensor configuration records between in-memory structs, the device's binary blob and
 * JSON, and moves the blobs over the bus. Pack and Unpack on UserConfig2 and CalibrationConfig1
 * handle the body layout, and UserConfig and CalibrationConfig wrap a body in a two-byte
 * identifier and a trailing CRC-16. The JSON readers build fresh structs, and to_json writes them
 * back using the same decimal channel keys. ReadUserConfig, ReadCalibrationConfig and their Write
 * counterparts run a Start, Data, End exchange through Tarnbus, unpacking or packing the blob on
 * the way. A calibration body's signature covers its identifier and every body byte before the
 * signature fields.
 */
#include "tarnbus/config.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include "common/encoding.h"
#include "common/sync.h"
#include "common/timeutil.h"
#include "tarnbus/codec.h"
#include "tarnbus/tarnbus.h"

namespace tarn::tarnbus {

// Turns a raw result byte from the sensor into its enum name for error messages; a byte that
// matches none of the listed results gives "unknown".
std::string_view ConfigResultText(uint8_t code) {
  switch (static_cast<ConfigResult>(code)) {
    case ConfigResult::Ok:
      return "Ok";
    case ConfigResult::OkLater:
      return "OkLater";
    case ConfigResult::NotReady:
      return "NotReady";
    case ConfigResult::IdentError:
      return "IdentError";
    case ConfigResult::PasswordError:
      return "PasswordError";
    case ConfigResult::SizeError:
      return "SizeError";
    case ConfigResult::CrcError:
      return "CrcError";
    case ConfigResult::DataError:
      return "DataError";
    case ConfigResult::ValidationError:
      return "ValidationError";
    case ConfigResult::ActivationError:
      return "ActivationError";
    case ConfigResult::ProgramError:
      return "ProgramError";
  }
  return "unknown";
}

// --- CRC and dates ----------------------------------------------------------------------------------

namespace {

// Lookup table built at compile time: entry i is i run through eight shift-and-xor steps, so
// Crc16Arc handles a whole byte per lookup instead of one bit at a time.
constexpr std::array<uint16_t, 256> kCrc16ArcTable = [] {
  std::array<uint16_t, 256> t{};
  for (unsigned i = 0; i < 256; ++i) {
    uint16_t c = static_cast<uint16_t>(i);
    for (int k = 0; k < 8; ++k) c = (c & 1) ? static_cast<uint16_t>((c >> 1) ^ 0xA001) : (c >> 1);
    t[i] = c;
  }
  return t;
}();

}  // namespace

// Folds each byte into the running value: the low byte of crc xor the data byte picks a table
// entry, which is xored with crc shifted right by 8. Passing one call's result as crc to the next
// continues the same checksum over several spans.
uint16_t Crc16Arc(std::span<const uint8_t> bytes, uint16_t crc) {
  for (uint8_t b : bytes) crc = static_cast<uint16_t>((crc >> 8) ^ kCrc16ArcTable[(crc ^ b) & 0xFF]);
  return crc;
}

// Config dates are whole seconds counted from kConfigEpoch.
TimePoint FromConfigDate(uint32_t seconds) { return kConfigEpoch + std::chrono::seconds(seconds); }

uint32_t ToConfigDate(TimePoint t) {
  // duration_cast truncates toward zero; the cast keeps the low 32 bits.
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(t - kConfigEpoch).count();
  // Example: a time one second before kConfigEpoch gives s = -1, which the two casts turn into
  // 0xFFFFFFFF rather than an error.
  return static_cast<uint32_t>(static_cast<uint64_t>(s));
}

// --- bodies -------------------------------------------------------------------------------------------

namespace {

// Bit 7 of a channel byte carries the active flag, which is why channel keys are limited to the
// low 7 bits.
constexpr uint8_t kActiveBit = 0x80;
constexpr uint8_t kMaxChannelKey = 0x7F;

// Collects the map's keys in the order sortedKeys gives and refuses any above 127, since a larger
// key would collide with the active flag when written; this key list then fixes the order of every
// per-channel field written.
template <typename Map>
Result<std::vector<uint8_t>> channelKeys(const Map& m) {
  auto keys = sortedKeys(m);
  for (uint8_t k : keys) {
    if (k > kMaxChannelKey)
      return Fail(Error(kConfigChannelKey, fmt::format("channel key out of range: {}", k)));
  }
  return keys;
}

// Count byte, then one byte per channel: key in bits 0-6, the active flag in bit 7.
template <typename Map>
void writeChannelBytes(Writer& w, const Map& m, const std::vector<uint8_t>& keys) {
  // The count fits a byte: map keys are distinct and all at most 127, so there are at most 128 of
  // them. Example: key 5 active is written as 0x85, key 5 inactive as 0x05.
  w.WriteUint8(static_cast<uint8_t>(keys.size()));
  for (uint8_t k : keys) w.WriteUint8(static_cast<uint8_t>(k | (m.at(k).Active ? kActiveBit : 0)));
}

// Reads the count and channel bytes, creating the channels; returns the keys in the order received, which
// is the order of every per-channel field that follows.
template <typename Map>
Result<std::vector<uint8_t>> readChannelBytes(Reader& r, Map& m) {
  // Example: a count of 2 followed by 0x85 and 0x03 yields keys {5, 3}, with channel 5 active and
  // channel 3 inactive, and every field that follows is read for 5 first, then 3.
  const uint8_t n = TRY(r.ReadUint8());
  std::vector<uint8_t> keys;
  keys.reserve(n);
  for (uint8_t i = 0; i < n; ++i) {
    const uint8_t b = TRY(r.ReadUint8());
    const uint8_t key = b & kMaxChannelKey;
    // A repeated key reuses the same map entry and is pushed again, so its later per-channel
    // fields are read twice and the last ones win.
    m[key].Active = (b & kActiveBit) != 0;
    keys.push_back(key);
  }
  return keys;
}

// Writes symbols, names and units, each for all channels before the next, then the display accuracies.
template <typename Map>
Status writeChannelTexts(Writer& w, const Map& m, const std::vector<uint8_t>& keys) {
  // Any text the writer refuses stops the whole pack; keys must be the same list given to
  // writeChannelBytes so the reader pairs each text with the right channel.
  for (uint8_t k : keys) TRY(w.WritePString(m.at(k).Symbol));
  for (uint8_t k : keys) TRY(w.WritePString(m.at(k).Name));
  for (uint8_t k : keys) TRY(w.WritePString(m.at(k).Unit));
  for (uint8_t k : keys) w.WriteUint8(m.at(k).DisplayAccuracy.Pack());
  return Ok();
}

// Mirror of writeChannelTexts: four passes over the same key list, with each display accuracy
// decoded from its single byte.
template <typename Map>
Status readChannelTexts(Reader& r, Map& m, const std::vector<uint8_t>& keys) {
  for (uint8_t k : keys) m[k].Symbol = TRY(r.ReadPString());
  for (uint8_t k : keys) m[k].Name = TRY(r.ReadPString());
  for (uint8_t k : keys) m[k].Unit = TRY(r.ReadPString());
  for (uint8_t k : keys) {
    const uint8_t b = TRY(r.ReadUint8());
    TRY(m[k].DisplayAccuracy.Unpack(std::span<const uint8_t>(&b, 1)));
  }
  return Ok();
}

// Number of bytes the reader has consumed, used by the Unpack methods as their result.
size_t position(const Reader& r) { return static_cast<size_t>(*r.Pos()); }

}  // namespace

// Body layout: change date, a zero word, name, an empty text, user, channel bytes, channel texts,
// then A0 and A1 per channel, then the description. Every per-channel field follows the key order
// from channelKeys.
Result<Bytes> UserConfig2::Pack() const {
  const auto keys = TRY(channelKeys(ChannelConfig));
  Writer w(100);
  w.WriteUint32(ToConfigDate(ChangeDate));
  // This word and the empty text two lines down keep fixed slots in the layout; Unpack reads and
  // drops both.
  w.WriteUint32(0);
  TRY(w.WritePString(Name));
  TRY(w.WritePString(""));
  TRY(w.WritePString(User));
  writeChannelBytes(w, ChannelConfig, keys);
  TRY(writeChannelTexts(w, ChannelConfig, keys));
  for (uint8_t k : keys) {
    const auto& f = ChannelConfig.at(k).ConversionFactors;
    w.WriteFloat32(f.A0);
    w.WriteFloat32(f.A1);
  }
  TRY(w.WritePString(Description));
  return w.Take();
}

// Decodes into a local object and moves it into *this only after every field has been read, so a
// failed decode leaves this object as it was. Returns how many bytes were used, which may be fewer
// than b holds.
Result<size_t> UserConfig2::Unpack(std::span<const uint8_t> b) {
  Reader r(b);
  UserConfig2 c;
  c.ChangeDate = FromConfigDate(TRY(r.ReadUint32()));
  TRY(r.ReadUint32());
  c.Name = TRY(r.ReadPString());
  TRY(r.ReadPString());
  c.User = TRY(r.ReadPString());
  const auto keys = TRY(readChannelBytes(r, c.ChannelConfig));
  TRY(readChannelTexts(r, c.ChannelConfig, keys));
  for (uint8_t k : keys) {
    auto& f = c.ChannelConfig[k].ConversionFactors;
    f.A0 = TRY(r.ReadFloat32());
    f.A1 = TRY(r.ReadFloat32());
  }
  c.Description = TRY(r.ReadPString());
  *this = std::move(c);
  return position(r);
}

namespace {
// Identifier as two bytes, low byte first, the same order blobOf puts in front of the body.
Bytes idPrefix(uint16_t id) { return {static_cast<uint8_t>(id), static_cast<uint8_t>(id >> 8)}; }
}  // namespace

// Non-const because, besides returning the body, it rebuilds Signature.SignedData from the bytes
// just written.
Result<Bytes> CalibrationConfig1::Pack() {
  const auto keys = TRY(channelKeys(ChannelConfig));
  // The signature length goes out as one byte, so a longer value is refused before anything is
  // written.
  if (Signature.Value.size() > 0xFF) return Fail(kSignatureTooLong);
  Writer w(100);
  w.WriteUint32(ToConfigDate(ChangeDate));
  w.WriteUint32(0);
  TRY(w.WritePString(Name));
  TRY(w.WritePString(Calibrator));
  w.WriteUint32(ToConfigDate(Validity));
  writeChannelBytes(w, ChannelConfig, keys);
  TRY(writeChannelTexts(w, ChannelConfig, keys));
  for (uint8_t k : keys) {
    const auto& f = ChannelConfig.at(k).ConversionFactors;
    w.WriteFloat32(f.A0);
    w.WriteFloat32(f.A1);
    w.WriteFloat32(f.A2);
    w.WriteFloat32(f.A3);
  }
  for (uint8_t k : keys) {
    const auto& range = ChannelConfig.at(k).CalibrationRange;
    w.WriteFloat32(range.Start);
    w.WriteFloat32(range.End);
  }
  TRY(w.WritePString(Description));

  // SignedData is the identifier prefix plus everything written so far, from change date to
  // description, so it matches the start of the finished blob up to the signature fields.
  Bytes signedData = idPrefix(kCalibrationConfigId);
  signedData.insert(signedData.end(), w.Bytes().begin(), w.Bytes().end());
  Signature.SignedData = std::move(signedData);

  // The signature fields come after the signed part: type, a one-byte length, then the value
  // itself.
  w.WriteUint8(Signature.Type);
  w.WriteUint8(static_cast<uint8_t>(Signature.Value.size()));
  w.Write(Signature.Value);
  return w.Take();
}

// Same structure as UserConfig2::Unpack, with calibrator, validity, four conversion factors and a
// calibration range per channel, then the signature.
Result<size_t> CalibrationConfig1::Unpack(std::span<const uint8_t> b) {
  Reader r(b);
  CalibrationConfig1 c;
  c.ChangeDate = FromConfigDate(TRY(r.ReadUint32()));
  TRY(r.ReadUint32());
  c.Name = TRY(r.ReadPString());
  c.Calibrator = TRY(r.ReadPString());
  c.Validity = FromConfigDate(TRY(r.ReadUint32()));
  const auto keys = TRY(readChannelBytes(r, c.ChannelConfig));
  TRY(readChannelTexts(r, c.ChannelConfig, keys));
  for (uint8_t k : keys) {
    auto& f = c.ChannelConfig[k].ConversionFactors;
    f.A0 = TRY(r.ReadFloat32());
    f.A1 = TRY(r.ReadFloat32());
    f.A2 = TRY(r.ReadFloat32());
    f.A3 = TRY(r.ReadFloat32());
  }
  for (uint8_t k : keys) {
    auto& range = c.ChannelConfig[k].CalibrationRange;
    range.Start = TRY(r.ReadFloat32());
    range.End = TRY(r.ReadFloat32());
  }
  c.Description = TRY(r.ReadPString());

  // The signed part ends where the description ends; the min keeps the copy inside b even if the
  // reader's position were past it.
  const size_t signedEnd = std::min(position(r), b.size());
  c.Signature.SignedData = idPrefix(kCalibrationConfigId);
  c.Signature.SignedData.insert(c.Signature.SignedData.end(), b.begin(), b.begin() + signedEnd);

  // The signature fields are read only after SignedData is captured, so they are not part of what
  // the signature covers.
  c.Signature.Type = TRY(r.ReadUint8());
  const uint8_t len = TRY(r.ReadUint8());
  if (len > 0) {
    // Like a text: a value cut short keeps its announced length, zero-filled; nothing left is "EOF".
    if (r.Len() == 0) return Fail(kEOF);
    c.Signature.Value.assign(len, 0);
    (void)r.Read(c.Signature.Value);
  }
  *this = std::move(c);
  return position(r);
}

// Pack runs only to refresh SignedData from the current fields; its blob is dropped, and a pack
// error stops signing before the signer is called.
Status CalibrationConfig1::Sign(const ConfigSigner& signer) {
  TRY(Pack());
  if (!signer) return Fail(Error::New("sign: no signer"));
  // A signer error is passed on unchanged, and a value over 255 bytes is refused because Pack
  // could not write its length byte.
  auto sig = TRY(signer(Signature.SignedData));
  if (sig.Value.size() > 0xFF) return Fail(kSignatureTooLong);
  Signature.Type = sig.Type;
  Signature.Value = std::move(sig.Value);
  return Ok();
}

// Checks against SignedData as last set by Pack or Unpack, so one of them must have run on the
// current fields; with no verifier the result is false.
bool CalibrationConfig1::Verify(const ConfigVerifier& verifier) const {
  if (!verifier) return false;
  return verifier(Signature.Type, Signature.Value, Signature.SignedData);
}

// --- blobs --------------------------------------------------------------------------------------------

namespace {

// Blob layout: identifier low byte first, the body, then the CRC-16 of identifier and body, low
// byte first.
Bytes blobOf(uint16_t id, const Bytes& body) {
  Bytes blob;
  blob.reserve(body.size() + 4);
  blob.push_back(static_cast<uint8_t>(id));
  blob.push_back(static_cast<uint8_t>(id >> 8));
  blob.insert(blob.end(), body.begin(), body.end());
  // Appending the CRC low byte first is what lets splitBlob check the whole blob by expecting a
  // CRC of zero.
  const uint16_t crc = Crc16Arc(blob);
  blob.push_back(static_cast<uint8_t>(crc));
  blob.push_back(static_cast<uint8_t>(crc >> 8));
  return blob;
}

// Parts of a blob, with body as a view into the caller's bytes; it is only valid while that buffer
// lives.
struct BlobParts {
  uint16_t id;
  std::span<const uint8_t> body;
  uint16_t crc;
};

// Checks the CRC and splits the blob; the identifier is the caller's to check.
Result<BlobParts> splitBlob(std::span<const uint8_t> blob) {
  // Running the CRC over the blob including its own trailing CRC gives zero when the blob is
  // intact, so damage is reported as a CRC error before the length is checked.
  if (Crc16Arc(blob) != 0) return Fail(kConfigCrcError);
  if (blob.size() < 4) return Fail(kEOF);
  const auto n = blob.size();
  // Identifier and CRC are read low byte first; the body is everything between them, n - 4 bytes.
  return BlobParts{static_cast<uint16_t>(blob[0] | (blob[1] << 8)), blob.subspan(2, n - 4),
                   static_cast<uint16_t>(blob[n - 2] | (blob[n - 1] << 8))};
}

}  // namespace

// Only the one known identifier can be packed, and a missing body is an error rather than an empty
// blob.
Result<Bytes> UserConfig::Pack() const {
  if (Id != kUserConfigId) return Fail(kUnknownUserConfigId);
  if (!Config) return Fail(kInvalidUserConfig);
  return blobOf(Id, TRY(Config->Pack()));
}

// The body must be consumed exactly: bytes left over after UserConfig2::Unpack are an error.
// Fields are assigned only on success, and the whole blob length is returned.
Result<size_t> UserConfig::Unpack(std::span<const uint8_t> blob) {
  const auto parts = TRY(splitBlob(blob));
  if (parts.id != kUserConfigId) return Fail(kUnknownUserConfigId);
  UserConfig2 c;
  const size_t used = TRY(c.Unpack(parts.body));
  if (used != parts.body.size()) return Fail(kUserConfigSurplus);
  Config = std::move(c);
  Checksum = parts.crc;
  Id = parts.id;
  return blob.size();
}

// Non-const because CalibrationConfig1::Pack updates the body's SignedData.
Result<Bytes> CalibrationConfig::Pack() {
  if (Id != kCalibrationConfigId) return Fail(kUnknownCalibrationConfigId);
  if (!Config) return Fail(kInvalidCalibrationConfig);
  return blobOf(Id, TRY(Config->Pack()));
}

// Same checks as UserConfig::Unpack with the calibration identifier and body type; on success
// Config holds the SignedData captured while unpacking, ready for Verify.
Result<size_t> CalibrationConfig::Unpack(std::span<const uint8_t> blob) {
  const auto parts = TRY(splitBlob(blob));
  if (parts.id != kCalibrationConfigId) return Fail(kUnknownCalibrationConfigId);
  CalibrationConfig1 c;
  const size_t used = TRY(c.Unpack(parts.body));
  if (used != parts.body.size()) return Fail(kCalibrationConfigSurplus);
  Config = std::move(c);
  Checksum = parts.crc;
  Id = parts.id;
  return blob.size();
}

// --- JSON ---------------------------------------------------------------------------------------------

namespace {

using nlohmann::json;

// Dates are written as RFC 3339 text, the form readDate parses back.
std::string dateJson(TimePoint t) { return FormatRFC3339Nano(t, std::chrono::seconds(0)); }

// "fmt" is written only for readers of the JSON; readAccuracy ignores it and derives the template
// again from digits and mode.
json accuracyJson(const DisplayAccuracy& d) {
  return {{"digits", d.Digits}, {"mode", d.Mode}, {"fmt", DisplayAccuracy::FmtFor(d.Digits, d.Mode)}};
}

// Texts pass through ToValidUtf8 because the stored bytes need not be valid UTF-8, while JSON
// strings must be.
template <typename Channel>
json channelCommonJson(const Channel& ch) {
  return {{"active", ch.Active},
          {"symbol", ToValidUtf8(ch.Symbol)},
          {"name", ToValidUtf8(ch.Name)},
          {"unit", ToValidUtf8(ch.Unit)},
          {"display_accuracy", accuracyJson(ch.DisplayAccuracy)}};
}

// Errors read "path: what"; within adds the outer path parts in front of this.
Error jsonError(std::string_view path, std::string_view what) {
  return Error(kConfigJson, fmt::format("{}: {}", path, what));
}

// Each reader takes an object and a key; an absent key or null leaves the value as it is.
const json* field(const json& obj, const char* key) {
  // A key holding JSON null is treated the same as an absent key, so "config": null counts as
  // missing.
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return nullptr;
  return &*it;
}

// A present value of the wrong type fails instead of being converted; out changes only when a
// string is found.
Status readString(const json& obj, const char* key, std::string& out) {
  const json* v = field(obj, key);
  if (!v) return Ok();
  if (!v->is_string()) return Fail(jsonError(key, "expected a string"));
  out = v->get<std::string>();
  return Ok();
}

Status readBool(const json& obj, const char* key, bool& out) {
  const json* v = field(obj, key);
  if (!v) return Ok();
  if (!v->is_boolean()) return Fail(jsonError(key, "expected true or false"));
  out = v->get<bool>();
  return Ok();
}

// max bounds the value before the cast, so out's type is never overflowed; for example "digits": 8
// fails against max 7 and leaves out unchanged.
template <typename T>
Status readUint(const json& obj, const char* key, uint64_t max, T& out) {
  const json* v = field(obj, key);
  if (!v) return Ok();
  // nlohmann keeps non-negative whole numbers as unsigned; negative ones and fractions are refused.
  if (!v->is_number_unsigned() || v->get<uint64_t>() > max) {
    return Fail(jsonError(key, fmt::format("expected a whole number from 0 to {}", max)));
  }
  out = static_cast<T>(v->get<uint64_t>());
  return Ok();
}

// Any JSON number is accepted, whole or not, and is read as a double before the range check.
Status readFloat(const json& obj, const char* key, float& out) {
  const json* v = field(obj, key);
  if (!v) return Ok();
  if (!v->is_number()) return Fail(jsonError(key, "expected a number"));
  // The largest float's shortest text reads as a double just above it: anything that rounds to a finite
  // float is taken (clamped, so the conversion stays defined), anything beyond is an error.
  constexpr double kMax = std::numeric_limits<float>::max();
  constexpr double kRoundsToMax = 3.4028235677973366e38;  // halfway between the largest float and 2^128
  const double d = v->get<double>();
  // Example: 3.4028235e38, the largest float's shortest text, reads as a double just above it but
  // below kRoundsToMax, so it is clamped and stored as the largest float; 1e39 is refused. The
  // negated comparison also refuses NaN.
  if (!(std::abs(d) < kRoundsToMax)) return Fail(jsonError(key, "out of range"));
  out = static_cast<float>(std::clamp(d, -kMax, kMax));
  return Ok();
}

// A parse failure keeps ParseRFC3339's message, prefixed with the key.
Status readDate(const json& obj, const char* key, TimePoint& out) {
  const json* v = field(obj, key);
  if (!v) return Ok();
  if (!v->is_string()) return Fail(jsonError(key, "expected an RFC 3339 time"));
  auto t = ParseRFC3339(v->get<std::string>());
  if (!t) return Fail(jsonError(key, t.error().Message()));
  out = *t;
  return Ok();
}

Status expectObject(const json& j, std::string_view what) {
  if (!j.is_object()) return Fail(jsonError(what, "expected an object"));
  return Ok();
}

// Runs a decoding step and prefixes its errors with where they happened.
template <typename F>
Status within(std::string_view path, F&& f) {
  // Example: readUint failing on digits gives "digits: ...", which the nested calls turn into
  // "config.channel_config.3.display_accuracy.digits: ...". A success is returned unchanged.
  Status st = f();
  if (!st) return Fail(Error(kConfigJson, fmt::format("{}.{}", path, st.error().Message())));
  return st;
}

// Digits and mode keep their old values when absent, but Fmt is recomputed whenever the object is
// present, so it always matches the pair.
Status readAccuracy(const json& ch, DisplayAccuracy& d) {
  const json* v = field(ch, "display_accuracy");
  if (!v) return Ok();
  return within("display_accuracy", [&]() -> Status {
    TRY(expectObject(*v, "display_accuracy"));
    TRY(readUint(*v, "digits", 7, d.Digits));
    TRY(readUint(*v, "mode", 3, d.Mode));
    // The template is derived, never taken from outside.
    d.Fmt = DisplayAccuracy::FmtFor(d.Digits, d.Mode);
    return Ok();
  });
}

// Fields shared by both channel kinds; each absent one keeps the default of the freshly made
// channel.
template <typename Channel>
Status readChannelCommon(const json& ch, Channel& c) {
  TRY(readBool(ch, "active", c.Active));
  TRY(readString(ch, "symbol", c.Symbol));
  TRY(readString(ch, "name", c.Name));
  TRY(readString(ch, "unit", c.Unit));
  TRY(readAccuracy(ch, c.DisplayAccuracy));
  return Ok();
}

// "channel_config": an object keyed by the channel key in decimal (0 to 127).
template <typename Map, typename ReadOne>
Status readChannels(const json& obj, Map& out, ReadOne readOne) {
  // Each listed channel is built from a default-constructed entry and then replaces any channel
  // already under that key; channels not listed are left alone.
  const json* v = field(obj, "channel_config");
  if (!v) return Ok();
  if (!v->is_object()) return Fail(jsonError("channel_config", "expected an object"));
  for (auto it = v->begin(); it != v->end(); ++it) {
    const std::string& key = it.key();
    const json& cj = it.value();
    unsigned k = 0;
    auto [p, ec] = std::from_chars(key.data(), key.data() + key.size(), k);
    // from_chars takes only plain decimal digits into an unsigned, so "+5", "-1", "5a" and "" are
    // refused; leading zeros pass, so "007" names key 7 and would replace a channel given as "7".
    if (key.empty() || ec != std::errc() || p != key.data() + key.size() || k > kMaxChannelKey) {
      return Fail(
          jsonError("channel_config", fmt::format("channel key '{}' is not a number from 0 to 127", key)));
    }
    TRY(within(fmt::format("channel_config.{}", key), [&]() -> Status {
      TRY(expectObject(cj, "channel"));
      typename Map::mapped_type c;
      TRY(readOne(cj, c));
      out[static_cast<uint8_t>(k)] = std::move(c);
      return Ok();
    }));
  }
  return Ok();
}

// Starts from a default UserConfig2, so every field the JSON omits keeps its default; the first
// error stops the read and carries its path.
Result<UserConfig2> userConfig2FromJson(const json& j) {
  UserConfig2 c;
  TRY(expectObject(j, "config"));
  TRY(within("config", [&]() -> Status {
    TRY(readDate(j, "change_date", c.ChangeDate));
    TRY(readString(j, "name", c.Name));
    TRY(readString(j, "user", c.User));
    TRY(readString(j, "description", c.Description));
    return readChannels(j, c.ChannelConfig, [](const json& cj, UserConfig2ChannelConfig& ch) -> Status {
      TRY(readChannelCommon(cj, ch));
      if (const json* f = field(cj, "conversion_factors")) {
        TRY(expectObject(*f, "conversion_factors"));
        TRY(within("conversion_factors", [&]() -> Status {
          TRY(readFloat(*f, "a0", ch.ConversionFactors.A0));
          return readFloat(*f, "a1", ch.ConversionFactors.A1);
        }));
      }
      return Ok();
    });
  }));
  return c;
}

// Same pattern for the calibration body. Signature.SignedData is not set here; Pack fills it
// before signing or writing.
Result<CalibrationConfig1> calibrationConfig1FromJson(const json& j) {
  CalibrationConfig1 c;
  TRY(expectObject(j, "config"));
  TRY(within("config", [&]() -> Status {
    TRY(readDate(j, "change_date", c.ChangeDate));
    TRY(readString(j, "name", c.Name));
    TRY(readString(j, "calibrator", c.Calibrator));
    TRY(readDate(j, "validity", c.Validity));
    TRY(readString(j, "description", c.Description));
    if (const json* s = field(j, "signature")) {
      TRY(expectObject(*s, "signature"));
      TRY(within("signature", [&]() -> Status {
        TRY(readUint(*s, "type", 0xFF, c.Signature.Type));
        std::string value;
        TRY(readString(*s, "value", value));
        // The value is base64 text, and its decoded length must fit the one-byte length field that
        // Pack writes.
        auto bytes = Base64Decode(value);
        if (!bytes) return Fail(jsonError("value", bytes.error().Message()));
        if (bytes->size() > 0xFF) return Fail(jsonError("value", "longer than 255 bytes"));
        c.Signature.Value = std::move(*bytes);
        return Ok();
      }));
    }
    return readChannels(j, c.ChannelConfig,
                        [](const json& cj, CalibrationConfig1ChannelConfig& ch) -> Status {
                          TRY(readChannelCommon(cj, ch));
                          if (const json* f = field(cj, "conversion_factors")) {
                            TRY(expectObject(*f, "conversion_factors"));
                            TRY(within("conversion_factors", [&]() -> Status {
                              TRY(readFloat(*f, "a0", ch.ConversionFactors.A0));
                              TRY(readFloat(*f, "a1", ch.ConversionFactors.A1));
                              TRY(readFloat(*f, "a2", ch.ConversionFactors.A2));
                              return readFloat(*f, "a3", ch.ConversionFactors.A3);
                            }));
                          }
                          if (const json* r = field(cj, "calibration_range")) {
                            TRY(expectObject(*r, "calibration_range"));
                            TRY(within("calibration_range", [&]() -> Status {
                              TRY(readFloat(*r, "start", ch.CalibrationRange.Start));
                              return readFloat(*r, "end", ch.CalibrationRange.End);
                            }));
                          }
                          return Ok();
                        });
  }));
  return c;
}

// Reads "id" (a whole number from 0 to 65535) and finds "config".
Result<std::pair<uint16_t, const json*>> idAndConfig(const json& j) {
  // An absent "id" stays 0 and then goes through the caller's identifier check like any other
  // value; "config" comes back null when it is absent or JSON null.
  if (!j.is_object()) return Fail(jsonError("configuration", "expected an object"));
  uint16_t id = 0;
  TRY(readUint(j, "id", 0xFFFF, id));
  return std::pair{id, field(j, "config")};
}

Result<json> parseText(std::string_view text) {
  // With exceptions off, nlohmann returns a discarded value instead of throwing on malformed text.
  json j = json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) return Fail(Error(kConfigJson, "configuration: not a JSON document"));
  return j;
}

}  // namespace

// Channel keys become decimal strings, the form readChannels parses back, and texts are made valid
// UTF-8 before they are stored.
void to_json(nlohmann::json& j, const UserConfig2& c) {
  j = json::object();
  j["change_date"] = dateJson(c.ChangeDate);
  j["name"] = ToValidUtf8(c.Name);
  j["user"] = ToValidUtf8(c.User);
  auto& chans = j["channel_config"] = json::object();
  for (const auto& [k, ch] : c.ChannelConfig) {
    json cj = channelCommonJson(ch);
    cj["conversion_factors"] = {{"a0", FloatJson(ch.ConversionFactors.A0)},
                                {"a1", FloatJson(ch.ConversionFactors.A1)}};
    chans[std::to_string(k)] = std::move(cj);
  }
  j["description"] = ToValidUtf8(c.Description);
}

void to_json(nlohmann::json& j, const CalibrationConfig1& c) {
  j = json::object();
  j["change_date"] = dateJson(c.ChangeDate);
  j["name"] = ToValidUtf8(c.Name);
  j["calibrator"] = ToValidUtf8(c.Calibrator);
  j["validity"] = dateJson(c.Validity);
  auto& chans = j["channel_config"] = json::object();
  for (const auto& [k, ch] : c.ChannelConfig) {
    json cj = channelCommonJson(ch);
    const auto& f = ch.ConversionFactors;
    cj["conversion_factors"] = {
        {"a0", FloatJson(f.A0)}, {"a1", FloatJson(f.A1)}, {"a2", FloatJson(f.A2)}, {"a3", FloatJson(f.A3)}};
    cj["calibration_range"] = {{"start", FloatJson(ch.CalibrationRange.Start)},
                               {"end", FloatJson(ch.CalibrationRange.End)}};
    chans[std::to_string(k)] = std::move(cj);
  }
  j["description"] = ToValidUtf8(c.Description);
  // The signature is written as its type and base64 value; SignedData is not written, since Pack
  // derives it from the other fields.
  j["signature"] = {{"type", c.Signature.Type}, {"value", Base64Encode(c.Signature.Value)}};
}

// A missing body is written as "config": null, which UnmarshalJSON refuses.
nlohmann::json UserConfig::MarshalJSON() const {
  return {{"id", Id}, {"config", Config ? json(*Config) : json(nullptr)}};
}

nlohmann::json CalibrationConfig::MarshalJSON() const {
  return {{"id", Id}, {"config", Config ? json(*Config) : json(nullptr)}};
}

// The identifier is checked before the body is looked at, so a wrong id is reported even when
// "config" is missing.
Result<UserConfig> UserConfig::UnmarshalJSON(const nlohmann::json& j) {
  const auto [id, config] = TRY(idAndConfig(j));
  if (id != kUserConfigId) return Fail(kUnknownUserConfigId);
  if (!config) return Fail(Error(kConfigJson, fmt::format("could not parse user config with id '{}'", id)));
  UserConfig out;
  out.Id = id;
  out.Config = TRY(userConfig2FromJson(*config));
  return out;
}

// Parses the text first, so JSON syntax errors come back as kConfigJson errors before any field is
// read.
Result<UserConfig> UserConfig::UnmarshalJSON(std::string_view text) {
  return UnmarshalJSON(TRY(parseText(text)));
}

Result<CalibrationConfig> CalibrationConfig::UnmarshalJSON(const nlohmann::json& j) {
  const auto [id, config] = TRY(idAndConfig(j));
  if (id != kCalibrationConfigId) return Fail(kUnknownCalibrationConfigId);
  if (!config) {
    return Fail(Error(kConfigJson, fmt::format("could not parse calibration config with id '{}'", id)));
  }
  CalibrationConfig out;
  out.Id = id;
  out.Config = TRY(calibrationConfig1FromJson(*config));
  return out;
}

Result<CalibrationConfig> CalibrationConfig::UnmarshalJSON(std::string_view text) {
  return UnmarshalJSON(TRY(parseText(text)));
}

// --- read and write procedures ------------------------------------------------------------------------

ConfigOpt WithUnlockPassword(Bytes password) {
  // Each option is a closure that sets one field; applyOptions runs them in order, so a later
  // option for the same field wins.
  return [p = std::move(password)](ConfigOpts& o) { o.UnlockPassword = p; };
}
ConfigOpt WithLockPassword(Bytes password) {
  return [p = std::move(password)](ConfigOpts& o) { o.LockPassword = p; };
}
ConfigOpt WithConfigTimeout(std::chrono::nanoseconds timeout) {
  return [timeout](ConfigOpts& o) { o.Timeout = timeout; };
}

namespace {

// Empty option functions are skipped, and fields that no option sets keep the defaults of
// ConfigOpts.
ConfigOpts applyOptions(const std::vector<ConfigOpt>& options) {
  ConfigOpts o;
  for (const auto& opt : options) {
    if (opt) opt(o);
  }
  return o;
}

// One step of a procedure: the exchange's own errors prefixed with the phase, status codes 13 to 15 with
// the phase and "rx: ", and an empty reply as the response-size error.
Result<TarnRxPkg> step(Tarnbus& tb, uint8_t cmd, std::string_view phase, Bytes data) {
  // All three procedures send to Tarnbus::kAddr; because an empty reply is refused here, callers
  // may read Data[0] without checking the size.
  TarnTxPkg tx = NewTxPkg(Tarnbus::kAddr, cmd, std::move(data));
  auto rx = tb.transfer(tx);
  if (!rx) return Fail(Wrap(rx.error(), fmt::format("{}: ", phase)));
  if (auto e = rx->Error()) return Fail(Wrap(*e, fmt::format("{}: rx: ", phase)));
  if (rx->Data.empty()) return Fail(Wrap(kResponseSizeError, fmt::format("{}: ", phase)));
  return rx;
}

// Names the reply's result code in the message through ConfigResultText.
Error unexpected(std::string_view phase, uint8_t code) {
  return Error(kConfigUnexpectedStatus,
               fmt::format("{}: unexpected status: '{}'", phase, ConfigResultText(code)));
}

// Builds request data as the fixed header bytes followed by an optional tail such as a password or
// a data piece.
Bytes request(std::initializer_list<uint8_t> head, std::span<const uint8_t> tail = {}) {
  Bytes b(head);
  b.insert(b.end(), tail.begin(), tail.end());
  return b;
}

// head is the count of fixed bytes that come before the password in its request; together they
// must fit kMaxRequestData.
Status checkPassword(size_t head, const Bytes& password) {
  if (head + password.size() > kMaxRequestData) return Fail(kPasswordTooLong);
  return Ok();
}

// The read: start (result, identifier, size), data in pieces from growing offsets, end. Returns the
// identifier and the collected blob.
Result<std::pair<uint16_t, Bytes>> readBlob(Tarnbus& tb, uint8_t cmd, std::span<const uint8_t> password) {
  // Start reply: result byte, identifier low byte first, then total blob size low byte first, five
  // bytes in all.
  const TarnRxPkg start = TRY(step(tb, cmd, ".Start", request({kConfigReadStart}, password)));
  // A reply shorter than five bytes lacks the size field, so this check comes before any index
  // past 0.
  if (start.Data.size() <= 4) return Fail(Wrap(kResponseSizeError, ".Start: "));
  const uint8_t result = start.Data[0];
  const auto id = static_cast<uint16_t>(start.Data[1] | (start.Data[2] << 8));
  const size_t size = start.Data[3] | (start.Data[4] << 8);
  if (result == static_cast<uint8_t>(ConfigResult::PasswordError)) return Fail(kPasswordError);
  if (result != static_cast<uint8_t>(ConfigResult::Ok)) return Fail(unexpected(".Start", result));

  Bytes blob;
  blob.reserve(size);
  while (blob.size() < size) {
    // Each request asks for the bytes from the current blob length on, and the sensor decides how
    // many to send. Example: a 100-byte record sent as 60 and then 40 bytes is requested at
    // offsets 0 and 60.
    const auto offset = static_cast<uint16_t>(blob.size());
    const TarnRxPkg rx = TRY(
        step(tb, cmd, ".Data",
             request({kConfigReadData, static_cast<uint8_t>(offset), static_cast<uint8_t>(offset >> 8)})));
    if (rx.Data[0] != static_cast<uint8_t>(ConfigResult::Ok)) return Fail(unexpected(".Data", rx.Data[0]));
    // A reply with nothing after its result byte would have the same offset asked for again forever.
    if (rx.Data.size() == 1) return Fail(Wrap(kResponseSizeError, ".Data: "));
    blob.insert(blob.end(), rx.Data.begin() + 1, rx.Data.end());
  }
  return std::pair{id, std::move(blob)};
}

Status readEnd(Tarnbus& tb, uint8_t cmd) {
  const TarnRxPkg rx = TRY(step(tb, cmd, ".End", request({kConfigReadEnd})));
  if (rx.Data[0] != static_cast<uint8_t>(ConfigResult::Ok)) return Fail(unexpected(".End", rx.Data[0]));
  return Ok();
}

Status writeBlob(Tarnbus& tb, uint8_t cmd, uint16_t id, const Bytes& blob, const ConfigOpts& o) {
  // Length and offsets travel as 16-bit values, so a blob over 65535 bytes cannot be sent.
  if (blob.size() > 0xFFFF) return Fail(kConfigTooLarge);
  // The unlock password follows five header bytes in the Start request, and the lock password
  // follows one byte in the End request.
  TRY(checkPassword(5, o.UnlockPassword));
  TRY(checkPassword(1, o.LockPassword));
  const auto len = static_cast<uint16_t>(blob.size());

  const TarnRxPkg start =
      TRY(step(tb, cmd, ".Start",
               request({kConfigWriteStart, static_cast<uint8_t>(id), static_cast<uint8_t>(id >> 8),
                        static_cast<uint8_t>(len), static_cast<uint8_t>(len >> 8)},
                       o.UnlockPassword)));
  // OkLater is accepted alongside Ok at Start; only Ok is accepted for each data piece.
  const uint8_t result = start.Data[0];
  if (result == static_cast<uint8_t>(ConfigResult::PasswordError)) return Fail(kPasswordError);
  if (result != static_cast<uint8_t>(ConfigResult::Ok) &&
      result != static_cast<uint8_t>(ConfigResult::OkLater)) {
    return Fail(unexpected(".Start", result));
  }

  // Example: a 70-byte blob with 32-byte pieces goes as 32, 32 and 6 bytes at offsets 0, 32 and
  // 64.
  for (size_t off = 0; off < blob.size(); off += kConfigWritePiece) {
    const size_t n = std::min(kConfigWritePiece, blob.size() - off);
    const TarnRxPkg rx =
        TRY(step(tb, cmd, ".Data",
                 request({kConfigWriteData, static_cast<uint8_t>(off), static_cast<uint8_t>(off >> 8)},
                         std::span<const uint8_t>(blob).subspan(off, n))));
    if (rx.Data[0] != static_cast<uint8_t>(ConfigResult::Ok)) return Fail(unexpected(".Data", rx.Data[0]));
  }

  // The sensor may still be storing the record: ask again every 100 ms until the time-out is used up.
  int64_t attempts = (o.Timeout + std::chrono::milliseconds(200)) / kConfigEndPollPeriod;
  // Example: with a 1 s time-out and a 100 ms period, (1000 + 200) / 100 allows at most 12 End
  // requests; a time-out shorter than one period still allows one.
  if (attempts < 1) attempts = 1;
  // This context is never cancelled, so each sleep lasts the full period unless the bus
  // disconnects.
  const auto never = Context::New();
  while (true) {
    // Only a disconnection ends the wait early; it then fails the exchange below.
    (void)sleepDisconnect(*never, tb, kConfigEndPollPeriod);
    const TarnRxPkg rx = TRY(step(tb, cmd, ".End", request({kConfigWriteEnd}, o.LockPassword)));
    const uint8_t code = rx.Data[0];
    if (code == static_cast<uint8_t>(ConfigResult::Ok)) return Ok();
    // A non-Ok code at or below NotReady means the sensor is still busy, so the End request is
    // sent again until the attempts run out; any code above NotReady fails at once.
    if (code <= static_cast<uint8_t>(ConfigResult::NotReady)) {
      if (--attempts <= 0) return Fail(kConfigTimeout);
      continue;
    }
    return Fail(unexpected(".End", code));
  }
}

}  // namespace

// The unlock password travels after one command byte in the read Start request, and the blob is
// unpacked before End is sent.
Result<UserConfig> ReadUserConfig(Tarnbus& tb, const std::vector<ConfigOpt>& options) {
  const ConfigOpts o = applyOptions(options);
  TRY(checkPassword(1, o.UnlockPassword));
  auto [id, blob] = TRY(readBlob(tb, kCmdUserConfig, o.UnlockPassword));
  UserConfig cfg;
  // An empty blob means the sensor holds no record: it is accepted only with the expected
  // identifier and yields a default body.
  if (!blob.empty()) {
    if (auto st = cfg.Unpack(blob); !st) return Fail(Wrap(st.error(), ".Data: unpack: "));
  } else {
    if (id != kUserConfigId) return Fail(Error::Format(".Data: unsupported config id: {}", id));
    cfg.Id = id;
    cfg.Config = UserConfig2{};
  }
  TRY(readEnd(tb, kCmdUserConfig));
  return cfg;
}

Result<CalibrationConfig> ReadCalibrationConfig(Tarnbus& tb, const std::vector<ConfigOpt>& options) {
  (void)options;  // the calibration record is readable without a password
  // Same flow as ReadUserConfig, but the Start request carries no password.
  auto [id, blob] = TRY(readBlob(tb, kCmdCalibConfig, {}));
  CalibrationConfig cfg;
  if (!blob.empty()) {
    if (auto st = cfg.Unpack(blob); !st) return Fail(Wrap(st.error(), ".Data: unpack: "));
  } else {
    if (id != kCalibrationConfigId) return Fail(Error::Format(".Data: unsupported config id: {}", id));
    cfg.Id = id;
    cfg.Config = CalibrationConfig1{};
  }
  TRY(readEnd(tb, kCmdCalibConfig));
  return cfg;
}

// Packs first, so an invalid identifier or body fails before anything goes on the bus.
Status WriteUserConfig(Tarnbus& tb, const UserConfig& config, const std::vector<ConfigOpt>& options) {
  const ConfigOpts o = applyOptions(options);
  const Bytes blob = TRY(config.Pack());
  return writeBlob(tb, kCmdUserConfig, config.Id, blob, o);
}

// Taken by value because Pack is non-const and rewrites the body's SignedData; the caller's object
// stays as it was.
Status WriteCalibrationConfig(Tarnbus& tb, CalibrationConfig config, const std::vector<ConfigOpt>& options) {
  const ConfigOpts o = applyOptions(options);
  const Bytes blob = TRY(config.Pack());
  return writeBlob(tb, kCmdCalibConfig, config.Id, blob, o);
}

}  // namespace tarn::tarnbus
