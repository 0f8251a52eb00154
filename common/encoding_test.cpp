/*
 * These tests run both codecs against known vectors, with padding and without it, and round-trip
 * byte runs of several lengths in both alphabets. They also list inputs the decoders must reject,
 * each with the input byte position its message must give.
 */
#include "common/encoding.h"

#include <gtest/gtest.h>

namespace tarn {
namespace {

std::vector<uint8_t> Bytes(std::string_view s) { return {s.begin(), s.end()}; }

// RFC 4648 section 10 vectors, with and without padding.
struct Vector {
  const char* plain;
  const char* b32;
  const char* b64;
};
constexpr Vector kVectors[] = {
    {"", "", ""},
    {"f", "MY======", "Zg=="},
    {"fo", "MZXQ====", "Zm8="},
    {"foo", "MZXW6===", "Zm9v"},
    {"foob", "MZXW6YQ=", "Zm9vYg=="},
    {"fooba", "MZXW6YTB", "Zm9vYmE="},
    {"foobar", "MZXW6YTBOI======", "Zm9vYmFy"},
};

// find_last_not_of gives npos for an empty or all-'=' string; npos + 1 wraps to 0 and the whole
// string is erased.
std::string Unpadded(std::string s) {
  s.erase(s.find_last_not_of('=') + 1);
  return s;
}

TEST(Encoding, RfcVectorsBothWays) {
  for (const auto& v : kVectors) {
    const auto plain = Bytes(v.plain);
    EXPECT_EQ(Base32Encode(plain), v.b32);
    EXPECT_EQ(Base64Encode(plain), v.b64);
    EXPECT_EQ(Base32Encode(plain, Padding::kWithout), Unpadded(v.b32));
    EXPECT_EQ(Base64Encode(plain, Padding::kWithout), Unpadded(v.b64));
    EXPECT_EQ(Base32Decode(v.b32).value(), plain) << v.b32;
    EXPECT_EQ(Base64Decode(v.b64).value(), plain) << v.b64;
    EXPECT_EQ(Base32Decode(Unpadded(v.b32), Padding::kWithout).value(), plain) << v.b32;
    EXPECT_EQ(Base64Decode(Unpadded(v.b64), Padding::kWithout).value(), plain) << v.b64;
  }
}

// 4 bytes are 32 bits, which need 7 five-bit characters (35 bits, the last 3 zero); this is one of
// the tails Base32Decode accepts.
TEST(Encoding, FourByteHashIsSevenBase32Characters) {
  const std::vector<uint8_t> hash{0xDE, 0xAD, 0xBE, 0xEF};
  const std::string text = Base32Encode(hash, Padding::kWithout);
  EXPECT_EQ(text, "32W353Y");
  EXPECT_EQ(Base32Decode(text, Padding::kWithout).value(), hash);
}

TEST(Encoding, AllByteValuesRoundTrip) {
  std::vector<uint8_t> all(256);
  for (int i = 0; i < 256; ++i) all[i] = static_cast<uint8_t>(i);
  // n takes the values 0, 37, …, 222, so the run lengths leave different remainders modulo 3 and 5
  // and hit different partial last groups.
  for (size_t n = 0; n <= all.size(); n += 37) {
    std::span<const uint8_t> part(all.data(), n);
    std::vector<uint8_t> want(part.begin(), part.end());
    EXPECT_EQ(Base32Decode(Base32Encode(part)).value(), want);
    EXPECT_EQ(Base64Decode(Base64Encode(part, Padding::kWithout, Base64Alphabet::kUrl), Padding::kWithout,
                           Base64Alphabet::kUrl)
                  .value(),
              want);
  }
  // These bytes give the indices 62 and 63, the only two places where the standard and URL
  // alphabets differ.
  const std::vector<uint8_t> hi{0xFB, 0xFF};
  EXPECT_EQ(Base64Encode(hi), "+/8=");
  EXPECT_EQ(Base64Encode(hi, Padding::kWith, Base64Alphabet::kUrl), "-_8=");
}

TEST(Encoding, DecodeRejectsBadInput) {
  struct Case {
    const char* text;
    Padding padding;
    size_t pos;  // reported position
  } b32[] =
      {
          {"MY=====", Padding::kWith, 0},      // not whole groups
          {"MY======", Padding::kWithout, 2},  // padding where none is expected
          {"M1======", Padding::kWith, 1},     // '1' is not in the alphabet
          {"my======", Padding::kWith, 0},     // lower case is not the standard alphabet
          {"M=======", Padding::kWith, 1},     // a tail of one character cannot be produced
          {"========", Padding::kWith, 0},     // only padding
          {"MY=Y====", Padding::kWith, 2},     // padding inside the data
          {"MZX", Padding::kWithout, 3},       // tail of three
      },
    b64[] = {
        {"Zg=", Padding::kWith, 0},  {"Zg==", Padding::kWithout, 2},
        {"Z===", Padding::kWith, 1}, {"Zm9v\n", Padding::kWithout, 4},
        {"Z", Padding::kWithout, 1}, {"Zm-v", Padding::kWith, 2},  // URL character in the standard alphabet
    };
  // Each case must fail with the bad-encoding kind, and its message must carry the exact position
  // the decoder computed.
  for (const auto& c : b32) {
    auto r = Base32Decode(c.text, c.padding);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_TRUE(Is(r.error(), kBadEncoding));
    EXPECT_EQ(r.error().Message(), "illegal base32 data at input byte " + std::to_string(c.pos)) << c.text;
  }
  // Base64 cases run with the standard alphabet, so '-' in "Zm-v" is unknown and fails at 2;
  // "Zm9v\n" fails at the newline, byte 4.
  for (const auto& c : b64) {
    auto r = Base64Decode(c.text, c.padding);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().Message(), "illegal base64 data at input byte " + std::to_string(c.pos)) << c.text;
  }
}

}  // namespace
}  // namespace tarn
