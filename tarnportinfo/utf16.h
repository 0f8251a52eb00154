// tarnportinfo/utf16: decoding of the UTF-16 texts that the Windows hub I/O controls and SetupAPI return.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace tarn::tarnportinfo::utf16 {

// Decodes little-endian UTF-16 (no byte-order mark handling) into UTF-8 and removes NUL characters at
// both ends. Unpaired surrogates become U+FFFD; an odd trailing byte is ignored.
std::string BytesToString(std::span<const uint8_t> bytes);

// The reverse, for building wide-character platform arguments: UTF-8 to UTF-16 code units. Invalid UTF-8
// sequences become U+FFFD.
std::u16string FromUtf8(std::string_view text);

}  // namespace tarn::tarnportinfo::utf16
