// Configuration records: blob layout and CRC, dates and channel bytes, JSON forms, signatures with
// throwaway keys, the built-in key, and the read and write procedures over a scripted bus.
#include "tarnbus/config.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <limits>

#include "tarnbus/config_signature.h"
#include "tarnbus/scripted_bus.h"
#include "tarnbus/tarnbus.h"

namespace tarn::tarnbus {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Copies the characters of s byte for byte into a Bytes, with no terminator, so Str("pw") is two
// bytes.
Bytes Str(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Joins the parts in the order given. An empty list gives an empty Bytes.
Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Builds a length-prefixed text: one length byte, then the characters. For example, PStr("N") is
// {1, 'N'}. The cast keeps only the low byte of the length, so only texts up to 255 bytes are
// encoded faithfully.
Bytes PStr(std::string_view s) { return Concat({{static_cast<uint8_t>(s.size())}, Str(s)}); }

// Uses the same Writer as the packing code, so expected bytes follow its float encoding rather
// than a hand-written one.
Bytes F32(float v) {
  Writer w;
  w.WriteFloat32(v);
  return w.Take();
}

// Same Writer encoding for 32-bit integers. The Dates test shows 100 as 0x64 0x00 0x00 0x00, which
// is low byte first.
Bytes U32(uint32_t v) {
  Writer w;
  w.WriteUint32(v);
  return w.Take();
}

// Appends Crc16Arc of b, low byte first. The CRC test expects the CRC over a whole packed blob to
// be 0, so a blob rebuilt this way passes the CRC check even after its contents were altered.
Bytes WithCrc(Bytes b) {
  const uint16_t crc = Crc16Arc(b);
  b.push_back(static_cast<uint8_t>(crc));
  b.push_back(static_cast<uint8_t>(crc >> 8));
  return b;
}

// Lets FmtFor derive the format text from digits and mode. The JSON test shows digits 2 with mode
// 1 giving "%0.2f".
DisplayAccuracy Accuracy(uint8_t digits, uint8_t mode) {
  return {digits, mode, DisplayAccuracy::FmtFor(digits, mode)};
}

// Two channels given in the order 1, 0: the body writes key 0 first.
UserConfig SmallUserConfig() {
  UserConfig2 c;
  c.ChangeDate = kConfigEpoch + 100s;
  c.Name = "N";
  c.User = "U";
  c.ChannelConfig[1] = {true, "H", "Hum", "%", Accuracy(1, 1), {0.5f, 2.0f}};
  c.ChannelConfig[0] = {false, "T", "Temp", "C", Accuracy(2, 1), {0.0f, 1.0f}};
  c.Description = "D";
  // The packed blob starts 0x02 0x00, so kUserConfigId is 2 on the wire. The checksum starts at 0
  // because it is only filled in by Unpack.
  return {kUserConfigId, c, 0};
}

// Builds one active channel at key 3 with four conversion factors and a calibration range, plus a
// fixed signature of type 7 with two value bytes. The third signature field, the signed data,
// starts empty and is filled by Pack.
CalibrationConfig SmallCalibration() {
  CalibrationConfig1 c;
  c.ChangeDate = kConfigEpoch + 1000s;
  c.Name = "cal";
  c.Calibrator = "lab";
  c.Validity = kConfigEpoch + 2000s;
  c.ChannelConfig[3] = {true, "T", "Temp", "C", Accuracy(2, 1), {1, 2, 3, 4}, {-40, 85}};
  c.Description = "d";
  c.Signature = {7, {0xAA, 0xBB}, {}};
  return {kCalibrationConfigId, c, 0};
}

// ---- CRC, dates, channel bytes, layout ----

TEST(ConfigBlob, CrcCheckValueAndEveryFlippedBit) {
  // 0xBB3D is the check value of CRC-16/ARC over "123456789". An empty input yields the initial
  // value 0.
  EXPECT_EQ(Crc16Arc(Str("123456789")), 0xBB3D);
  EXPECT_EQ(Crc16Arc({}), 0);

  auto blob = SmallUserConfig().Pack();
  ASSERT_TRUE(blob) << blob.error().Message();
  // The packed blob ends in its own CRC, low byte first, so the CRC taken over the whole blob
  // comes out as zero.
  EXPECT_EQ(Crc16Arc(*blob), 0);
  UserConfig back;
  ASSERT_TRUE(back.Unpack(*blob)) << "intact blob";
  // Flips every bit of the blob, one at a time. Each flip, including flips in the two id bytes,
  // must be reported as a CRC error rather than an id or parse error, so Unpack has to check the
  // CRC before it reads anything else.
  for (size_t bit = 0; bit < blob->size() * 8; ++bit) {
    Bytes bad = *blob;
    // bit / 8 selects the byte and bit % 8 the bit within it. For example, bit 10 applies mask
    // 0x04 to byte 1.
    bad[bit / 8] ^= static_cast<uint8_t>(1 << (bit % 8));
    UserConfig c;
    auto r = c.Unpack(bad);
    ASSERT_FALSE(r) << "bit " << bit;
    ASSERT_TRUE(Is(r.error(), kConfigCrcError)) << "bit " << bit << ": " << r.error().Message();
    EXPECT_EQ(r.error().Message(), "crc error in configuration");
  }
}

TEST(ConfigBlob, Dates) {
  struct Case {
    TimePoint t;
    // The number of seconds since kConfigEpoch, as the 32-bit value stored in the blob.
    uint32_t wire;
  } cases[] = {
      {kConfigEpoch + 100s, 100},          // 2000-01-01 00:01:40 UTC
      {kConfigEpoch + 100s + 900ms, 100},  // truncated toward zero
      {kConfigEpoch - 500ms, 0},           // toward zero, also before the epoch
      {kConfigEpoch - 1s, 0xFFFFFFFF},     // low 32 bits
      {kConfigEpoch + std::chrono::seconds(1LL << 32), 0},
  };
  // ToConfigDate truncates toward zero, so both +900 ms and -500 ms lose their fraction. It keeps
  // only the low 32 bits, so -1 s wraps to 0xFFFFFFFF and 2^32 s wraps to 0.
  for (const auto& c : cases) EXPECT_EQ(ToConfigDate(c.t), c.wire);
  // FromConfigDate maps whole seconds back onto the epoch, inverting ToConfigDate for in-range
  // dates.
  EXPECT_EQ(FromConfigDate(0), kConfigEpoch);
  EXPECT_EQ(FromConfigDate(100), kConfigEpoch + 100s);

  UserConfig2 u;
  u.ChangeDate = kConfigEpoch + 100s;
  auto body = u.Pack();
  ASSERT_TRUE(body);
  // The body opens with the change date, 4 bytes low byte first: 100 seconds is 0x64 0x00 0x00
  // 0x00.
  EXPECT_EQ(Bytes(body->begin(), body->begin() + 4), (Bytes{0x64, 0x00, 0x00, 0x00}));
}

// In the expected body, channel byte 0x00 is key 0 inactive and 0x81 is key 1 active. The accuracy
// bytes 0x0A and 0x09 differ by one, exactly as digits 2 and 1 do, both with mode 1. The empty
// text sits between Name and User.
TEST(ConfigBlob, UserBodyLayout) {
  // Channel bytes in ascending key order with the active bit; every field for all channels before the
  // next field.
  // clang-format off
  const Bytes want = Concat({U32(100), U32(0), PStr("N"), PStr(""), PStr("U"),
                             {2, 0x00, 0x81},
                             PStr("T"), PStr("H"), PStr("Temp"), PStr("Hum"), PStr("C"), PStr("%"),
                             {0x0A, 0x09},
                             F32(0), F32(1), F32(0.5f), F32(2),
                             PStr("D")});
  // clang-format on
  auto body = SmallUserConfig().Config->Pack();
  ASSERT_TRUE(body) << body.error().Message();
  EXPECT_EQ(*body, want);

  auto blob = SmallUserConfig().Pack();
  ASSERT_TRUE(blob);
  // The full blob is the user id 0x02 0x00, then the body, then the CRC.
  EXPECT_EQ(*blob, WithCrc(Concat({{0x02, 0x00}, want})));

  UserConfig back;
  // Unpack returns the number of bytes it consumed. Here that is every byte, CRC included.
  ASSERT_EQ(back.Unpack(*blob), blob->size());
  // Checksum receives the CRC over the id and body, which is the value stored in the blob's last
  // two bytes.
  EXPECT_EQ(back.Checksum, Crc16Arc(Concat({{0x02, 0x00}, want})));
  // Comparing the JSON forms checks that every field survived the round trip, including the
  // channel map and its order.
  EXPECT_EQ(back.MarshalJSON(), SmallUserConfig().MarshalJSON());
}

// A channel entry that only sets Active still packs, with default texts, accuracy and factors.
TEST(ConfigBlob, ChannelByteCarriesKeyAndActiveBit) {
  UserConfig2 c;
  c.ChannelConfig[3].Active = true;
  auto body = c.Pack();
  ASSERT_TRUE(body);
  // date, reserved, three empty texts, then count and channel byte.
  ASSERT_GE(body->size(), 13u);
  EXPECT_EQ((*body)[11], 1);
  // Key 3 plus the active bit 0x80 gives 0x83.
  EXPECT_EQ((*body)[12], 0x83);

  UserConfig2 back;
  ASSERT_EQ(back.Unpack(*body), body->size());
  ASSERT_EQ(back.ChannelConfig.size(), 1u);
  EXPECT_TRUE(back.ChannelConfig.at(3).Active);

  // Key 128 would need the 0x80 bit that marks a channel active, so Pack refuses it.
  c.ChannelConfig[128] = {};
  auto bad = c.Pack();
  ASSERT_FALSE(bad);
  EXPECT_TRUE(Is(bad.error(), kConfigChannelKey));
}

// Calibration body layout: date, reserved, name, calibrator, validity date, channels, then the
// description. The six floats are the four conversion factors followed by the range start and end.
TEST(ConfigBlob, CalibrationLayoutAndSignedData) {
  // clang-format off
  const Bytes signedBody = Concat({U32(1000), U32(0), PStr("cal"), PStr("lab"), U32(2000),
                                   {1, 0x83},
                                   PStr("T"), PStr("Temp"), PStr("C"),
                                   {0x0A},
                                   F32(1), F32(2), F32(3), F32(4), F32(-40), F32(85),
                                   PStr("d")});
  // clang-format on
  auto cfg = SmallCalibration();
  auto blob = cfg.Pack();
  ASSERT_TRUE(blob) << blob.error().Message();
  // The signature follows the body as type 7, length 2 and value. It comes after the signed bytes
  // and before the CRC.
  EXPECT_EQ(*blob, WithCrc(Concat({{101, 0}, signedBody, {7, 2, 0xAA, 0xBB}})));
  // Pack stores the id and body, without the signature and CRC, in SignedData. Verify hands
  // exactly these bytes to the verifier.
  EXPECT_EQ(cfg.Config->Signature.SignedData, Concat({{101, 0}, signedBody}));

  CalibrationConfig back;
  ASSERT_EQ(back.Unpack(*blob), blob->size());
  // Unpack rebuilds SignedData from the bytes it read, so a record read from a sensor can be
  // verified without packing it again.
  EXPECT_EQ(back.Config->Signature.SignedData, Concat({{101, 0}, signedBody}));
  EXPECT_EQ(back.MarshalJSON(), SmallCalibration().MarshalJSON());

  // A signature length of 0 leaves the value empty.
  CalibrationConfig1 body;
  // The body-level Unpack takes no id and no CRC. The trailing {0, 0} is signature type 0 with
  // length 0.
  const Bytes unsigned_ = Concat({signedBody, {0, 0}});
  ASSERT_EQ(body.Unpack(unsigned_), unsigned_.size());
  EXPECT_TRUE(body.Signature.Value.empty());
}

TEST(ConfigBlob, PackAndUnpackFailures) {
  // Wraps a body in the user id and a fresh CRC, so failures that lie past the CRC check can be
  // provoked.
  auto userBlob = [](Bytes body) { return WithCrc(Concat({{0x02, 0x00}, body})); };
  auto goodBody = *SmallUserConfig().Config->Pack();
  auto calBlob = *SmallCalibration().Pack();

  struct Case {
    const char* name;
    std::function<Result<size_t>()> run;
    const ErrorKind* kind;
    const char* message;
  } cases[] = {
      {"one surplus byte (user)",
       [&] {
         // The CRC is valid and the body parses, but one byte is left over, which gives the
         // surplus error instead of success.
         return UserConfig{}.Unpack(userBlob(Concat({goodBody, {0}})));
       },
       &kUserConfigSurplus, "could not parse all user config data"},
      {"one surplus byte (calibration)",
       [&] {
         // Strips the id and CRC to get the body and signature, appends one byte, then rewraps
         // with id 101 and a new CRC.
         Bytes body(calBlob.begin() + 2, calBlob.end() - 2);
         body.push_back(0);
         return CalibrationConfig{}.Unpack(WithCrc(Concat({{101, 0}, body})));
       },
       &kCalibrationConfigSurplus, "could not parse all calibration config data"},
      {"calibration blob as user config", [&] { return UserConfig{}.Unpack(calBlob); }, &kUnknownUserConfigId,
       "unknown user config id"},
      {"user blob as calibration", [&] { return CalibrationConfig{}.Unpack(userBlob(goodBody)); },
       &kUnknownCalibrationConfigId, "unknown calibration config id"},
      {"body cut short",
       [&] { return UserConfig{}.Unpack(userBlob(Bytes(goodBody.begin(), goodBody.begin() + 10))); }, &kEOF,
       "EOF"},
      {"empty blob", [&] { return UserConfig{}.Unpack({}); }, &kEOF, "EOF"},
  };
  // Every case must fail with both the expected kind and the exact message. SCOPED_TRACE labels
  // any failure with the case name.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = c.run();
    ASSERT_FALSE(r);
    EXPECT_TRUE(Is(r.error(), *c.kind)) << r.error().Message();
    EXPECT_EQ(r.error().Message(), c.message);
  }

  struct PackCase {
    const char* name;
    std::function<Result<Bytes>()> run;
    const ErrorKind* kind;
  } packs[] = {
      {"user id 3",
       [] {
         // Id 3 is refused even though a record is present.
         return UserConfig{3, UserConfig2{}, 0}.Pack();
       },
       &kUnknownUserConfigId},
      {"user without record",
       [] {
         // Id 2 is accepted, but a missing record is its own error.
         return UserConfig{2, std::nullopt, 0}.Pack();
       },
       &kInvalidUserConfig},
      {"calibration id 2",
       [] {
         return CalibrationConfig{2, CalibrationConfig1{}, 0}.Pack();
       },
       &kUnknownCalibrationConfigId},
      {"calibration without record",
       [] {
         return CalibrationConfig{101, std::nullopt, 0}.Pack();
       },
       &kInvalidCalibrationConfig},
      {"text of 256 bytes",
       [] {
         // Each text carries a one-byte length, so 256 bytes cannot be encoded.
         UserConfig u = SmallUserConfig();
         u.Config->User = std::string(256, 'x');
         return u.Pack();
       },
       &kStringTooLong},
      {"signature of 256 bytes",
       [] {
         CalibrationConfig c = SmallCalibration();
         // The signature value has a one-byte length too, so 256 bytes cannot be encoded.
         c.Config->Signature.Value.assign(256, 1);
         return c.Pack();
       },
       &kSignatureTooLong},
  };
  for (const auto& c : packs) {
    SCOPED_TRACE(c.name);
    auto r = c.run();
    ASSERT_FALSE(r);
    EXPECT_TRUE(Is(r.error(), *c.kind)) << r.error().Message();
  }
}

// ---- JSON ----

TEST(ConfigJson, FormsAndRoundTrip) {
  // In the expected JSON, dates are UTC text, channel keys are strings, fmt is included, and there
  // is no checksum field.
  const json want = json::parse(R"({
    "id": 2,
    "config": {
      "change_date": "2000-01-01T00:01:40Z", "name": "N", "user": "U", "description": "D",
      "channel_config": {
        "0": {"active": false, "symbol": "T", "name": "Temp", "unit": "C",
              "display_accuracy": {"digits": 2, "mode": 1, "fmt": "%0.2f"},
              "conversion_factors": {"a0": 0, "a1": 1}},
        "1": {"active": true, "symbol": "H", "name": "Hum", "unit": "%",
              "display_accuracy": {"digits": 1, "mode": 1, "fmt": "%0.1f"},
              "conversion_factors": {"a0": 0.5, "a1": 2}}
      }
    }})");
  EXPECT_EQ(SmallUserConfig().MarshalJSON(), want);
  auto back = UserConfig::UnmarshalJSON(want);
  ASSERT_TRUE(back) << back.error().Message();
  // JSON carries no checksum, so a parsed record starts with 0. Packing it still reproduces the
  // original blob byte for byte.
  EXPECT_EQ(back->Checksum, 0);
  EXPECT_EQ(*back->Pack(), *SmallUserConfig().Pack());

  const json cal = SmallCalibration().MarshalJSON();
  // The validity date of 2000 s past the epoch is rendered as UTC text, like the change date.
  EXPECT_EQ(cal["config"]["validity"], "2000-01-01T00:33:20Z");
  // The signature value is carried as base64 text next to its numeric type.
  EXPECT_EQ(cal["config"]["signature"], json::parse(R"({"type": 7, "value": "qrs="})"));
  EXPECT_EQ(cal["config"]["channel_config"]["3"]["calibration_range"],
            json::parse(R"({"start": -40, "end": 85})"));
  // The extreme floats read back as themselves; beyond them is an error.
  UserConfig extreme = SmallUserConfig();
  // The most negative finite float and the smallest denormal must come back exactly through the
  // JSON text.
  extreme.Config->ChannelConfig[0].ConversionFactors = {-std::numeric_limits<float>::max(),
                                                        std::numeric_limits<float>::denorm_min()};
  auto extremeBack = UserConfig::UnmarshalJSON(extreme.MarshalJSON());
  ASSERT_TRUE(extremeBack) << extremeBack.error().Message();
  EXPECT_EQ(extremeBack->Config->ChannelConfig[0].ConversionFactors,
            extreme.Config->ChannelConfig[0].ConversionFactors);
  // 3.5e38 lies above the largest finite float, so parsing it as a conversion factor fails.
  auto tooLarge = UserConfig::UnmarshalJSON(std::string_view(
      R"({"id": 2, "config": {"channel_config": {"0": {"conversion_factors": {"a0": 3.5e38}}}}})"));
  EXPECT_FALSE(tooLarge);

  auto calBack = CalibrationConfig::UnmarshalJSON(cal);
  ASSERT_TRUE(calBack) << calBack.error().Message();
  // The calibration JSON form, including signature and validity, packs back to the same blob.
  EXPECT_EQ(*calBack->Pack(), *SmallCalibration().Pack());
}

// In these cases a missing or null config is a JSON error that names the id. A missing id next to
// a config is an unknown id. A negative id is a JSON error. Exact messages give a dotted path to
// the failing field.
TEST(ConfigJson, Refusals) {
  struct Case {
    const char* text;
    bool calibration;
    const ErrorKind* kind;
    const char* message;  // exact when set
  } cases[] = {
      {R"({"id": 2})", false, &kConfigJson, "could not parse user config with id '2'"},
      {R"({"id": 2, "config": null})", false, &kConfigJson, "could not parse user config with id '2'"},
      {R"({"id": 101})", true, &kConfigJson, "could not parse calibration config with id '101'"},
      {R"({"id": 3, "config": {}})", false, &kUnknownUserConfigId, "unknown user config id"},
      {R"({"config": {}})", true, &kUnknownCalibrationConfigId, "unknown calibration config id"},
      {R"({"id": -2, "config": {}})", false, &kConfigJson, nullptr},
      {R"({"id": 2, "config": []})", false, &kConfigJson, nullptr},
      {R"({"id": 2, "config": {"name": 5}})", false, &kConfigJson, "config.name: expected a string"},
      {R"({"id": 2, "config": {"change_date": "yesterday"}})", false, &kConfigJson, nullptr},
      {R"({"id": 2, "config": {"channel_config": {"x": {}}}})", false, &kConfigJson, nullptr},
      {R"({"id": 2, "config": {"channel_config": {"128": {}}}})", false, &kConfigJson, nullptr},
      {R"({"id": 2, "config": {"channel_config": {"0": {"display_accuracy": {"digits": 8}}}}})", false,
       &kConfigJson, "config.channel_config.0.display_accuracy.digits: expected a whole number from 0 to 7"},
      {R"({"id": 2, "config": {"channel_config": {"0": {"conversion_factors": {"a0": "1"}}}}})", false,
       &kConfigJson, nullptr},
      {R"({"id": 101, "config": {"signature": {"type": 1, "value": "!!"}}})", true, &kConfigJson, nullptr},
      {"not json", false, &kConfigJson, nullptr},
  };
  // Chooses the parser by the calibration flag and keeps its error. Every case must produce one.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::optional<Error> err;
    if (c.calibration) {
      auto r = CalibrationConfig::UnmarshalJSON(std::string_view(c.text));
      if (!r) err = r.error();
    } else {
      auto r = UserConfig::UnmarshalJSON(std::string_view(c.text));
      if (!r) err = r.error();
    }
    ASSERT_TRUE(err);
    EXPECT_TRUE(Is(*err, *c.kind)) << err->Message();
    if (c.message) {
      EXPECT_EQ(err->Message(), c.message);
    }
  }
}

// ---- signatures and keys ----

TEST(ConfigSignature, SignedCalibrationVerifiesAndOneFlippedBitDoesNot) {
  // A fresh key is generated on each run, so nothing depends on a fixed key.
  auto key = PrivateKey::Generate();
  ASSERT_TRUE(key) << key.error().Message();
  const ConfigVerifier verifier = EcdsaVerifier(key->Public());

  CalibrationConfig cfg = SmallCalibration();
  // Signing sets the type and value. The 64-byte value fits two 32-byte numbers for P-256.
  ASSERT_TRUE(cfg.Config->Sign(EcdsaSigner(*key)));
  EXPECT_EQ(cfg.Config->Signature.Type, kSignatureEcdsaP256Sha256);
  EXPECT_EQ(cfg.Config->Signature.Value.size(), 64u);
  EXPECT_TRUE(cfg.Config->Verify(verifier));

  // The blob as a sensor returns it verifies too.
  const Bytes blob = *cfg.Pack();
  CalibrationConfig read;
  ASSERT_TRUE(read.Unpack(blob));
  EXPECT_TRUE(read.Config->Verify(verifier));

  // One flipped bit anywhere in the signed part (CRC fixed up, as a forger would) is refused.
  const size_t signedLen = cfg.Config->Signature.SignedData.size();
  // Checks the first byte after the two id bytes, the middle byte and the last signed byte. Each
  // has 0x10 flipped and the CRC recomputed, so only the signature can catch the change.
  for (size_t byte : {size_t{2}, signedLen / 2, signedLen - 1}) {
    Bytes bad(blob.begin(), blob.end() - 2);
    bad[byte] ^= 0x10;
    CalibrationConfig forged;
    if (!forged.Unpack(WithCrc(bad))) continue;  // the flip broke the layout: nothing to verify
    EXPECT_FALSE(forged.Config->Verify(verifier)) << "byte " << byte;
  }
  // So is a flipped bit in the signature, another key, another type, and no signature at all.
  CalibrationConfig1 c = *read.Config;
  // Flips one bit of the signature value itself.
  c.Signature.Value[10] ^= 0x01;
  EXPECT_FALSE(c.Verify(verifier));
  auto other = PrivateKey::Generate();
  // A verifier built from another key's public half must refuse.
  EXPECT_FALSE(read.Config->Verify(EcdsaVerifier(other->Public())));
  c = *read.Config;
  // Changing only the type is enough for Verify to fail.
  c.Signature.Type = 2;
  EXPECT_FALSE(c.Verify(verifier));
  // The fixed type-7 two-byte signature of the unsigned record does not verify.
  EXPECT_FALSE(SmallCalibration().Config->Verify(verifier));
  // A null verifier makes Verify return false rather than fail open.
  EXPECT_FALSE(read.Config->Verify(nullptr));

  // The seam hands over exactly type, value and signed data.
  uint8_t seenType = 0;
  Bytes seenValue, seenData;
  // A verifier callback receives the type, value and signed data as spans. Its answer alone
  // decides the result, here true.
  EXPECT_TRUE(read.Config->Verify([&](uint8_t t, std::span<const uint8_t> v, std::span<const uint8_t> d) {
    seenType = t;
    seenValue.assign(v.begin(), v.end());
    seenData.assign(d.begin(), d.end());
    return true;
  }));
  // The ECDSA signature type is 1 on the wire.
  EXPECT_EQ(seenType, 1);
  EXPECT_EQ(seenValue, read.Config->Signature.Value);
  EXPECT_EQ(seenData, cfg.Config->Signature.SignedData);
}

// Writes the public key as PEM into a memory BIO, copies the text out, then frees both the BIO and
// the key. The caller must not use k afterwards.
std::string PemOf(EVP_PKEY* k) {
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_PUBKEY(b, k);
  char* data = nullptr;
  // The returned length bounds the BIO's buffer, which has no terminator. The copy must happen
  // before BIO_free releases that buffer.
  const long n = BIO_get_mem_data(b, &data);
  std::string out(data, static_cast<size_t>(n));
  BIO_free(b);
  EVP_PKEY_free(k);
  return out;
}

TEST(ConfigSignature, PublicKeyParsing) {
  // The built-in key's PEM is 178 characters long, and Pem() of the parsed key gives back the same
  // text.
  EXPECT_EQ(BuiltinCalibrationKeyPem().size(), 178u);
  EXPECT_EQ(BuiltinCalibrationKey().Pem(), BuiltinCalibrationKeyPem());

  // Generated at run time: valid keys, but of a kind the parser must refuse.
  const std::string rsa = PemOf(EVP_RSA_gen(1024));
  const std::string p384 = PemOf(EVP_EC_gen("P-384"));
  const std::string goodBody = std::string(BuiltinCalibrationKeyPem());
  std::string badDer = goodBody;
  // Only the base64 body changes, so the PEM framing still parses and the failure comes from DER
  // decoding.
  badDer.replace(badDer.find("MFkw"), 4, "MFow");  // the DER length byte no longer matches

  // A null kind means the PEM must parse.
  struct Case {
    const char* name;
    std::string pem;
    const ErrorKind* kind;
  } cases[] = {
      {"built-in", goodBody, nullptr},
      {"empty", "", &kPublicKeyPem},
      {"not PEM", "hello", &kPublicKeyPem},
      {"another block type", "-----BEGIN CERTIFICATE-----\nMFkw\n-----END CERTIFICATE-----\n",
       &kPublicKeyPem},
      {"broken DER", badDer, &kPublicKeyDer},
      {"RSA key", rsa, &kPublicKeyType},
      {"P-384 key", p384, &kPublicKeyType},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto k = PublicKey::FromPem(c.pem);
    if (!c.kind) {
      EXPECT_TRUE(k) << k.error().Message();
      continue;
    }
    ASSERT_FALSE(k);
    EXPECT_TRUE(Is(k.error(), *c.kind)) << k.error().Message();
    // DER errors append the underlying parser's text after a fixed prefix, so only the prefix and
    // a longer length are checked. Every other kind's message equals its text exactly.
    if (c.kind == &kPublicKeyDer) {
      EXPECT_TRUE(k.error().Message().starts_with("failed to parse DER encoded public key: "))
          << k.error().Message();
      EXPECT_GT(k.error().Message().size(), std::string_view(kPublicKeyDer.text).size());
    } else {
      EXPECT_EQ(k.error().Message(), c.kind->text);
    }
  }
}

// ---- read and write procedures ----

struct Fixture {
  // Replies are queued on the scripted bus before a procedure runs and are used in order.
  // Requests() records what was sent, and Pending() counts replies left unused.
  std::shared_ptr<ScriptedBus> bus = std::make_shared<ScriptedBus>();
  std::shared_ptr<Tarnbus> tb = CreateTarnbus(bus);
};

// Result byte for Ok. The messages below name 2 OkLater, 3 NotReady, 4 IdentError, 5 wrong
// password, 6 SizeError, 7 CrcError and 9 ValidationError.
constexpr uint8_t kOk = 1;

// A read start reply is five bytes: the result, then id and blob size, each low byte first. A
// four-byte reply is a size error.
Bytes StartReply(uint8_t result, uint16_t id, uint16_t size) {
  return {result, static_cast<uint8_t>(id), static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(size),
          static_cast<uint8_t>(size >> 8)};
}

// A sensor answering the data requests of a read from `blob`, 59 bytes at a time.
ScriptedBus::Responder DataFrom(Bytes blob) {
  // Reads the offset from request bytes 1 and 2, low byte first. It answers Ok plus up to 59 blob
  // bytes from there, and an offset past the end yields no data bytes.
  return [blob = std::move(blob)](const TarnTxPkg& tx) -> Result<TarnRxPkg> {
    const size_t off = tx.Data.at(1) | (tx.Data.at(2) << 8);
    Bytes d{kOk};
    // For example, a 130-byte blob at offset 118 returns 12 bytes.
    const size_t n = std::min<size_t>(59, blob.size() - std::min(off, blob.size()));
    d.insert(d.end(), blob.begin() + static_cast<std::ptrdiff_t>(off),
             blob.begin() + static_cast<std::ptrdiff_t>(off + n));
    return ScriptedBus::Reply(tx, 0, d);
  };
}

// Queues the start reply, one data responder per 59-byte piece (130 bytes gives offsets 0, 59 and
// 118), then the end reply.
void ServeRead(ScriptedBus& bus, uint16_t id, const Bytes& blob) {
  bus.PushReply(0, StartReply(kOk, id, static_cast<uint16_t>(blob.size())));
  for (size_t off = 0; off < blob.size(); off += 59) bus.Push(DataFrom(blob));
  bus.PushReply(0, {kOk});
}

TEST(ConfigRead, UserConfigInPieces) {
  Fixture f;
  UserConfig want = SmallUserConfig();
  // A 100-byte description makes the blob longer than 59 bytes, forcing several data requests.
  want.Config->Description = std::string(100, 'd');  // a blob of several pieces
  const Bytes blob = *want.Pack();
  ServeRead(*f.bus, 2, blob);

  auto got = ReadUserConfig(*f.tb, {WithUnlockPassword(Str("pw"))});
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got->Pack(), *want.Pack());
  EXPECT_EQ(got->Checksum, Crc16Arc(Bytes(blob.begin(), blob.end() - 2)));
  // No reply is left, so the read asked for exactly as many pieces as ServeRead queued.
  EXPECT_EQ(f.bus->Pending(), 0u);

  const auto reqs = f.bus->Requests();
  // Start, ceil(size / 59) data requests and end. Adding 58 before the division rounds up.
  ASSERT_EQ(reqs.size(), 2 + (blob.size() + 58) / 59);
  EXPECT_EQ(reqs.front().Cmd, kCmdUserConfig);
  // A user read start is sub-command 4 followed by the unlock password.
  EXPECT_EQ(reqs.front().Data, Concat({{4}, Str("pw")}));
  // A data request is sub-command 5 with the offset, low byte first. The second one asks for
  // offset 59.
  EXPECT_EQ(reqs[1].Data, (Bytes{5, 0, 0}));
  EXPECT_EQ(reqs[2].Data, (Bytes{5, 59, 0}));
  EXPECT_EQ(reqs.back().Data, (Bytes{6}));
}

TEST(ConfigRead, EmptyRecordsAndCalibrationWithoutPassword) {
  {
    Fixture f;
    // With size 0 no data request is sent, and the read goes straight to the end step.
    f.bus->PushReply(0, StartReply(kOk, 2, 0));
    f.bus->PushReply(0, {kOk});
    auto got = ReadUserConfig(*f.tb);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(got->Id, 2);
    ASSERT_TRUE(got->Config);
    // An empty blob yields a default record, compared through its JSON form.
    EXPECT_EQ(json(*got->Config), json(UserConfig2{}));
    EXPECT_EQ(f.bus->Requests().back().Data, (Bytes{6}));  // the end step ran
  }
  {
    Fixture f;
    // No end reply is queued. The unsupported id is reported under the Data phase and stops the
    // read before the end step.
    f.bus->PushReply(0, StartReply(kOk, 3, 0));
    auto got = ReadUserConfig(*f.tb);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), ".Data: unsupported config id: 3");
  }
  {
    Fixture f;
    const Bytes blob = *SmallCalibration().Pack();
    ServeRead(*f.bus, 101, blob);
    auto got = ReadCalibrationConfig(*f.tb, {WithUnlockPassword(Str("secret"))});
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(got->Config->Calibrator, "lab");
    EXPECT_EQ(f.bus->Requests().front().Cmd, kCmdCalibConfig);
    // Only sub-command 4 is sent: the calibration read start does not carry the unlock password.
    EXPECT_EQ(f.bus->Requests().front().Data, (Bytes{4}));
  }
}

TEST(ConfigRead, FailuresNameTheirPhase) {
  const Bytes blob = *SmallUserConfig().Pack();
  Bytes damaged = blob;
  // Flips a bit inside the body. The CRC catches it after the data arrives.
  damaged[5] ^= 1;
  using Script = std::function<void(ScriptedBus&)>;
  struct Case {
    const char* name;
    Script script;
    std::string message;
    const ErrorKind* kind;
    size_t requests;  // a failed step ends the procedure: nothing follows it
  } cases[] = {
      {"start transport error", [](ScriptedBus& b) { b.PushError(kScriptEnded); }, ".Start: rx timeout",
       &kScriptEnded, 1},
      {"start status 13", [](ScriptedBus& b) { b.PushReply(13); }, ".Start: rx: command error",
       &kCommandError, 1},
      {"start sequence error", [](ScriptedBus& b) { b.PushReplyWithSeq(0, StartReply(kOk, 2, 0), 3); },
       ".Start: sequence number error", &kSequenceError, 1},
      {"start reply of 4 bytes",
       [](ScriptedBus& b) {
         // One byte short of the five a read start reply needs.
         b.PushReply(0, {1, 2, 0, 0});
       },
       ".Start: error in response size", &kResponseSizeError, 1},
      {"wrong password", [](ScriptedBus& b) { b.PushReply(0, StartReply(5, 2, 0)); }, "wrong password",
       &kPasswordError, 1},
      {"start NotReady", [](ScriptedBus& b) { b.PushReply(0, StartReply(3, 2, 0)); },
       ".Start: unexpected status: 'NotReady'", &kConfigUnexpectedStatus, 1},
      {"start unknown code", [](ScriptedBus& b) { b.PushReply(0, StartReply(42, 2, 0)); },
       ".Start: unexpected status: 'unknown'", &kConfigUnexpectedStatus, 1},
      {"data empty reply",
       [](ScriptedBus& b) {
         // A size of 10 makes a data request follow. The empty data reply lacks even its result
         // byte.
         b.PushReply(0, StartReply(kOk, 2, 10));
         b.PushReply(0, {});
       },
       ".Data: error in response size", &kResponseSizeError, 2},
      {"data status 15",
       [](ScriptedBus& b) {
         b.PushReply(0, StartReply(kOk, 2, 10));
         b.PushReply(15);
       },
       ".Data: rx: CRC error", &kCrcError, 2},
      {"data SizeError",
       [](ScriptedBus& b) {
         b.PushReply(0, StartReply(kOk, 2, 10));
         b.PushReply(0, {6});
       },
       ".Data: unexpected status: 'SizeError'", &kConfigUnexpectedStatus, 2},
      {"data reply with only its result byte",
       [](ScriptedBus& b) {
         b.PushReply(0, StartReply(kOk, 2, 10));
         // A data reply holding only Ok, while 10 bytes are still owed, is a size error on the
         // first data request.
         for (int i = 0; i < 5; ++i) b.PushReply(0, {kOk});
       },
       ".Data: error in response size", &kResponseSizeError, 2},
      {"damaged blob", [&](ScriptedBus& b) { ServeRead(b, 2, damaged); },
       ".Data: unpack: crc error in configuration", &kConfigCrcError, 2},
      {"end status 14",
       [&](ScriptedBus& b) {
         // With size 0 the second request is already the end step.
         b.PushReply(0, StartReply(kOk, 2, 0));
         b.PushReply(14);
       },
       ".End: rx: package error", &kPackageError, 2},
      {"end empty reply",
       [&](ScriptedBus& b) {
         b.PushReply(0, StartReply(kOk, 2, 0));
         b.PushReply(0, {});
       },
       ".End: error in response size", &kResponseSizeError, 2},
      {"end NotReady",
       [&](ScriptedBus& b) {
         b.PushReply(0, StartReply(kOk, 2, 0));
         b.PushReply(0, {3});
       },
       ".End: unexpected status: 'NotReady'", &kConfigUnexpectedStatus, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh fixture per case. The request count shows that nothing is sent after a failed step.
    Fixture f;
    c.script(*f.bus);
    auto got = ReadUserConfig(*f.tb);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), c.message);
    EXPECT_TRUE(Is(got.error(), *c.kind));
    EXPECT_EQ(f.bus->Requests().size(), c.requests);
  }
  Fixture f;
  // A 60-byte unlock password is refused before any request is sent. With sub-command 4 it would
  // make 61 start bytes.
  auto got = ReadUserConfig(*f.tb, {WithUnlockPassword(Bytes(60, 'x'))});
  ASSERT_FALSE(got);
  EXPECT_TRUE(Is(got.error(), kPasswordTooLong));
  EXPECT_TRUE(f.bus->Requests().empty());
}

// A user configuration whose blob is exactly n bytes long.
UserConfig UserConfigOfSize(size_t n) {
  // base is the blob size without the description text. The small blob is 57 bytes with a one-byte
  // description, so base is 56 and n = 130 gives 74 x's. n must be at least base and at most base
  // + 255.
  UserConfig u = SmallUserConfig();
  const size_t base = u.Pack()->size() - u.Config->Description.size();
  u.Config->Description = std::string(n - base, 'x');
  return u;
}

TEST(ConfigWrite, SendsTheBlobInPiecesOf57) {
  Fixture f;
  const UserConfig cfg = UserConfigOfSize(130);
  const Bytes blob = *cfg.Pack();
  ASSERT_EQ(blob.size(), 130u);
  // The data steps follow even though the start was answered OkLater.
  f.bus->PushReply(0, {2});  // OkLater at the start continues
  for (int i = 0; i < 3; ++i) f.bus->PushReply(0, {kOk});
  // The end reply.
  f.bus->PushReply(0, {kOk});

  auto st = WriteUserConfig(*f.tb, cfg, {WithUnlockPassword(Str("old")), WithLockPassword(Str("new"))});
  ASSERT_TRUE(st) << st.error().Message();
  const auto reqs = f.bus->Requests();
  ASSERT_EQ(reqs.size(), 5u);
  // A write start is sub-command 1, id 2 and size 130, both low byte first, then the unlock
  // password. Its reply is a single result byte.
  EXPECT_EQ(reqs[0].Data, Concat({{1, 2, 0, 130, 0}, Str("old")}));
  // 130 bytes split at 57 gives pieces of 57, 57 and 16.
  const size_t offsets[] = {0, 57, 114};
  for (size_t i = 0; i < 3; ++i) {
    const auto& d = reqs[1 + i].Data;
    ASSERT_GE(d.size(), 3u);
    EXPECT_EQ(d[0], 2);
    // A write data request is sub-command 2, then the offset low byte first, then the piece.
    EXPECT_EQ(d[1] | (d[2] << 8), offsets[i]);
    const size_t n = std::min<size_t>(57, 130 - offsets[i]);
    EXPECT_EQ(Bytes(d.begin() + 3, d.end()), Bytes(blob.begin() + offsets[i], blob.begin() + offsets[i] + n));
    // Three header bytes plus a 57-byte piece must stay within kMaxRequestData.
    EXPECT_LE(d.size(), kMaxRequestData);
  }
  // The write end step is sub-command 3 carrying the lock password.
  EXPECT_EQ(reqs[4].Data, Concat({{3}, Str("new")}));
}

// The expected end attempts fit time-out / 100 ms + 2: 1 s gives 12, 300 ms gives 5 and 0 ms gives
// 2. Results 3 (NotReady) and 0 keep the polling going just as 2 (OkLater) does.
TEST(ConfigWrite, EndStepAttempts) {
  struct Case {
    const char* name;
    std::chrono::nanoseconds timeout;
    Bytes results;  // answers of the end step, the last repeated
    size_t endRequests;
    bool ok;
  } cases[] = {
      {"OkLater until the default time-out", 1s, {2}, 12, false},
      {"NotReady and 0 count too", 300ms, {3, 0, 3}, 5, false},
      {"a zero time-out leaves two attempts", 0ms, {2}, 2, false},
      {"OkLater twice, then Ok", 1s, {2, 2, 1}, 3, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    const UserConfig cfg = SmallUserConfig();
    f.bus->PushReply(0, {kOk});
    // The 57-byte small blob fits a single 57-byte piece. The 20 replies after it outnumber the
    // end attempts of any case.
    f.bus->PushReply(0, {kOk});  // one data piece
    for (size_t i = 0; i < 20; ++i) f.bus->PushReply(0, {c.results[std::min(i, c.results.size() - 1)]});
    // WithConfigTimeout bounds how long the end step keeps polling.
    auto st = WriteUserConfig(*f.tb, cfg, {WithConfigTimeout(c.timeout)});
    EXPECT_EQ(st.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_TRUE(Is(st.error(), kConfigTimeout)) << st.error().Message();
      EXPECT_EQ(st.error().Message(), "timeout error");
    }
    const auto reqs = f.bus->Requests();
    ASSERT_EQ(reqs.size(), 2 + c.endRequests);
    // Each end request follows the previous request by at least 100 ms.
    for (size_t i = 2; i < reqs.size(); ++i) {
      EXPECT_EQ(reqs[i].Data, (Bytes{3}));
      EXPECT_GE(reqs[i].Ts - reqs[i - 1].Ts, 100ms) << "end request " << i - 1;
    }
  }
}

TEST(ConfigWrite, FailuresNameTheirPhase) {
  using Script = std::function<void(ScriptedBus&)>;
  struct Case {
    const char* name;
    Script script;
    std::string message;
    const ErrorKind* kind;
  } cases[] = {
      {"start transport error", [](ScriptedBus& b) { b.PushError(kScriptEnded); }, ".Start: rx timeout",
       &kScriptEnded},
      {"start status 13", [](ScriptedBus& b) { b.PushReply(13); }, ".Start: rx: command error",
       &kCommandError},
      {"start empty reply", [](ScriptedBus& b) { b.PushReply(0); }, ".Start: error in response size",
       &kResponseSizeError},
      {"wrong password", [](ScriptedBus& b) { b.PushReply(0, {5}); }, "wrong password", &kPasswordError},
      {"start IdentError", [](ScriptedBus& b) { b.PushReply(0, {4}); },
       ".Start: unexpected status: 'IdentError'", &kConfigUnexpectedStatus},
      {"data CrcError",
       [](ScriptedBus& b) {
         // The start succeeds with status 1, and the data reply carries 7 (CrcError).
         b.PushReply(0, {1});
         b.PushReply(0, {7});
       },
       ".Data: unexpected status: 'CrcError'", &kConfigUnexpectedStatus},
      {"data empty reply",
       [](ScriptedBus& b) {
         b.PushReply(0, {1});
         // An empty data reply lacks even its result byte.
         b.PushReply(0);
       },
       ".Data: error in response size", &kResponseSizeError},
      {"end ValidationError",
       [](ScriptedBus& b) {
         b.PushReply(0, {1});
         b.PushReply(0, {1});
         b.PushReply(0, {9});
       },
       ".End: unexpected status: 'ValidationError'", &kConfigUnexpectedStatus},
      {"end transport error",
       [](ScriptedBus& b) {
         b.PushReply(0, {1});
         // No end reply is queued. The script running out is reported as an rx timeout under End,
         // with kind kScriptEnded.
         b.PushReply(0, {1});
       },
       ".End: rx timeout", &kScriptEnded},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    c.script(*f.bus);
    auto st = WriteUserConfig(*f.tb, SmallUserConfig());
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), c.message);
    EXPECT_TRUE(Is(st.error(), *c.kind));
  }

  // Packing errors come back unchanged, before anything is sent; so do passwords that cannot fit.
  Fixture f;
  // Packing fails on the missing record, and that error is returned with its own message and no
  // phase prefix.
  auto st = WriteCalibrationConfig(*f.tb, CalibrationConfig{101, std::nullopt, 0});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "invalid calibration config");
  // Five start bytes plus 56 password bytes make 61 request bytes, which the write refuses before
  // sending anything.
  st = WriteUserConfig(*f.tb, SmallUserConfig(), {WithUnlockPassword(Bytes(56, 'x'))});
  EXPECT_TRUE(!st && Is(st.error(), kPasswordTooLong));
  // Neither refusal sent a request.
  EXPECT_TRUE(f.bus->Requests().empty());
}

// In these cases the bytes after a user read start (4), a write end (3), and the five-byte write
// start header are shown as ***. Data requests and other commands are printed in full.
TEST(ConfigTrace, PasswordsNeverPrinted) {
  struct Case {
    uint8_t cmd;
    Bytes data;
    std::string shown;
  } cases[] = {
      {kCmdUserConfig, Concat({{4}, Str("pw")}), "[4 ***]"},
      {kCmdCalibConfig, Concat({{1, 101, 0, 130, 0}, Str("pw")}), "[1 101 0 130 0 ***]"},
      {kCmdUserConfig, Concat({{3}, Str("lock")}), "[3 ***]"},
      {kCmdUserConfig, {4}, "[4]"},
      {kCmdUserConfig, {2, 0, 0, 7}, "[2 0 0 7]"},
      {kCmdTrigger, {4, 1}, "[4 1]"},
  };
  for (const auto& c : cases) {
    // String() renders the data bytes in brackets after "data: ", which the search relies on.
    const std::string text = NewTxPkg(1, c.cmd, c.data).String();
    EXPECT_NE(text.find("data: " + c.shown + ","), std::string::npos) << text;
  }
}

}  // namespace
}  // namespace tarn::tarnbus
