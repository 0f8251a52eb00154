// common/encoding: Base32 and Base64 with the standard alphabets of RFC 4648 (Base64 also in its URL-safe
// form). Decoding is strict about the alphabet, the padding and the length, and reports where it failed.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace tarn {

inline constexpr ErrorKind kBadEncoding{"illegal encoded data"};

enum class Padding { kWith, kWithout };

std::string Base32Encode(std::span<const uint8_t> data, Padding padding = Padding::kWith);
// With padding the text must be a whole number of 8-character groups, padded with '='; without padding
// a '=' is an error and only lengths that an encoder can produce are accepted.
Result<std::vector<uint8_t>> Base32Decode(std::string_view text, Padding padding = Padding::kWith);

enum class Base64Alphabet { kStandard, kUrl };

std::string Base64Encode(std::span<const uint8_t> data, Padding padding = Padding::kWith,
                         Base64Alphabet alphabet = Base64Alphabet::kStandard);
Result<std::vector<uint8_t>> Base64Decode(std::string_view text, Padding padding = Padding::kWith,
                                          Base64Alphabet alphabet = Base64Alphabet::kStandard);

}  // namespace tarn
