/*
 * Base32 and Base64 run through one generic bit-packing encoder and one strict decoder, each told
 * its alphabet, bits per character and group length. The public functions only choose these
 * settings: Base32 uses 5 bits per character in groups of 8, and Base64 uses 6 bits in groups of
 * 4. Decoding looks each character up in a reverse table that is built once. It also checks the
 * padding and the length of the last group, and its errors name the input byte where the check
 * failed.
 */
#include "common/encoding.h"

#include <array>

namespace tarn {
namespace {

constexpr std::string_view kBase32 = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
constexpr std::string_view kBase64Std = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kBase64Url = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Maps each byte to its 5- or 6-bit value, 0xFF for bytes outside the alphabet.
std::array<uint8_t, 256> ReverseTable(std::string_view alphabet) {
  std::array<uint8_t, 256> t{};
  t.fill(0xFF);
  for (size_t i = 0; i < alphabet.size(); ++i) t[static_cast<uint8_t>(alphabet[i])] = static_cast<uint8_t>(i);
  return t;
}

Error BadAt(std::string_view name, size_t pos) {
  return Error(kBadEncoding, "illegal " + std::string(name) + " data at input byte " + std::to_string(pos));
}

// Generic radix-2^bits codec: groups of `group_chars` characters carry `group_bytes` bytes.
std::string Encode(std::span<const uint8_t> data, std::string_view alphabet, int bits, size_t group_chars,
                   Padding padding) {
  // The reserve covers every data character plus up to one group of padding, so the string does
  // not grow again.
  std::string out;
  out.reserve((data.size() * 8 + bits - 1) / bits + group_chars);
  // Bits are added to acc on the right, and a character is taken from the top whenever bits or
  // more are waiting; nacc counts the bits not yet used.
  uint32_t acc = 0;
  int nacc = 0;
  const uint32_t mask = (1u << bits) - 1;
  for (uint8_t b : data) {
    acc = (acc << 8) | b;
    nacc += 8;
    while (nacc >= bits) {
      nacc -= bits;
      out += alphabet[(acc >> nacc) & mask];
    }
  }
  // Leftover bits are shifted up and filled with zeros to make the last character. For Base64 "f"
  // (0x66), the loop emits 0x66>>2=25 ('Z') and keeps 2 bits; (0x66<<4)&63=32 gives 'g', and
  // padding makes "Zg==".
  if (nacc > 0) out += alphabet[(acc << (bits - nacc)) & mask];
  if (padding == Padding::kWith) {
    while (out.size() % group_chars != 0) out += '=';
  }
  return out;
}

Result<std::vector<uint8_t>> Decode(std::string_view text, const std::array<uint8_t, 256>& table, int bits,
                                    size_t group_chars, std::string_view name, Padding padding,
                                    std::span<const size_t> valid_tails) {
  size_t n = text.size();
  if (padding == Padding::kWith) {
    // A padded text must be whole groups; a bad length is reported at the start of the incomplete
    // group, so "MY=====" (7 characters) fails at 0.
    if (n % group_chars != 0) return Fail(BadAt(name, n - n % group_chars));
    // Strip the padding of the last group; every '=' must come after the last data character.
    while (n > 0 && text[n - 1] == '=') --n;
    // A whole group of '=' is rejected, so "========" fails at 0. A '=' that comes before data is
    // not stripped and fails later as a character outside the alphabet.
    if (text.size() - n >= group_chars) return Fail(BadAt(name, n));
  }
  std::vector<uint8_t> out;
  out.reserve(n * bits / 8);
  uint32_t acc = 0;
  int nacc = 0;
  for (size_t i = 0; i < n; ++i) {
    const uint8_t v = table[static_cast<uint8_t>(text[i])];
    // Without padding any '=' lands here too, since '=' is in no alphabet.
    if (v == 0xFF) return Fail(BadAt(name, i));
    acc = (acc << bits) | v;
    nacc += bits;
    // One byte is emitted as soon as 8 bits are waiting; the bits of a final partial byte are
    // dropped.
    if (nacc >= 8) {
      nacc -= 8;
      out.push_back(static_cast<uint8_t>(acc >> nacc));
    }
  }
  const size_t tail = n % group_chars;
  bool tail_ok = tail == 0;
  for (size_t t : valid_tails) tail_ok = tail_ok || t == tail;
  // An empty tail or one the encoder can produce is accepted; "M=======" strips to one character,
  // a tail of 1, and fails at 1.
  if (!tail_ok) return Fail(BadAt(name, n));
  return out;
}

const std::array<uint8_t, 256>& Base32Table() {
  static const auto t = ReverseTable(kBase32);
  return t;
}
// The first call builds both tables, whichever alphabet it asks for.
const std::array<uint8_t, 256>& Base64Table(Base64Alphabet a) {
  static const auto std_table = ReverseTable(kBase64Std);
  static const auto url_table = ReverseTable(kBase64Url);
  return a == Base64Alphabet::kUrl ? url_table : std_table;
}

// Lengths of a last, partial group that an encoder can produce.
constexpr std::array<size_t, 4> kBase32Tails{2, 4, 5, 7};
// A last group holding 1, 2, 3 or 4 bytes is 2, 4, 5 or 7 Base32 characters; 1 or 2 bytes are 2 or
// 3 Base64 characters.
constexpr std::array<size_t, 2> kBase64Tails{2, 3};

}  // namespace

std::string Base32Encode(std::span<const uint8_t> data, Padding padding) {
  return Encode(data, kBase32, 5, 8, padding);
}

Result<std::vector<uint8_t>> Base32Decode(std::string_view text, Padding padding) {
  return Decode(text, Base32Table(), 5, 8, "base32", padding, kBase32Tails);
}

std::string Base64Encode(std::span<const uint8_t> data, Padding padding, Base64Alphabet alphabet) {
  return Encode(data, alphabet == Base64Alphabet::kUrl ? kBase64Url : kBase64Std, 6, 4, padding);
}

Result<std::vector<uint8_t>> Base64Decode(std::string_view text, Padding padding, Base64Alphabet alphabet) {
  return Decode(text, Base64Table(alphabet), 6, 4, "base64", padding, kBase64Tails);
}

}  // namespace tarn
