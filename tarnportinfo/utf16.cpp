/*
 * Converts between little-endian UTF-16 byte buffers and UTF-8 strings in both directions, putting
 * U+FFFD in place of anything that cannot be decoded rather than failing. BytesToString builds
 * 16-bit units from byte pairs, joins surrogate pairs into code points and hands each one to
 * AppendUtf8. FromUtf8 validates each UTF-8 sequence and splits code points above U+FFFF back into
 * surrogate pairs. Both directions share the replacement value and keep no state between calls.
 */
#include "tarnportinfo/utf16.h"

#include <string_view>

namespace tarn::tarnportinfo::utf16 {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Expects cp to be at most 0x10FFFF; every caller passes a BMP unit, a joined surrogate pair or
// the replacement. Example: U+20AC takes the three-byte branch and gives E2 82 AC.
void AppendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

bool IsHighSurrogate(char16_t u) { return u >= 0xD800 && u < 0xDC00; }
bool IsLowSurrogate(char16_t u) { return u >= 0xDC00 && u < 0xE000; }

}  // namespace

std::string BytesToString(std::span<const uint8_t> bytes) {
  const size_t units = bytes.size() / 2;
  // Low byte first, so bytes 0x3D 0xD8 make the unit 0xD83D. An odd final byte lies beyond units
  // and is never read.
  auto unit = [&](size_t i) { return static_cast<char16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8)); };

  // Trim NUL units at both ends before decoding.
  size_t begin = 0, end = units;
  while (begin < end && unit(begin) == 0) ++begin;
  while (end > begin && unit(end - 1) == 0) --end;

  std::string out;
  out.reserve(end - begin);
  for (size_t i = begin; i < end; ++i) {
    const char16_t u = unit(i);
    if (IsHighSurrogate(u) && i + 1 < end && IsLowSurrogate(unit(i + 1))) {
      // Example: 0xD83D 0xDE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, written as F0 9F 98
      // 80.
      const char32_t cp = 0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) + (unit(i + 1) - 0xDC00);
      AppendUtf8(out, cp);
      // Skips the low half that has just been consumed.
      ++i;
    } else if (IsHighSurrogate(u) || IsLowSurrogate(u)) {
      // A high surrogate with no low one after it, or a low one on its own, becomes one
      // replacement per unit.
      AppendUtf8(out, kReplacement);
    } else {
      AppendUtf8(out, u);
    }
  }
  return out;
}

std::u16string FromUtf8(std::string_view text) {
  std::u16string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    const auto b0 = static_cast<uint8_t>(text[i]);
    char32_t cp = kReplacement;
    size_t len = 1;
    if (b0 < 0x80) {
      cp = b0;
    } else {
      size_t need = 0;
      char32_t min = 0;
      // The lead byte fixes how many continuation bytes follow and the smallest code point that
      // length may carry.
      if ((b0 & 0xE0) == 0xC0) {
        need = 1, cp = b0 & 0x1F, min = 0x80;
      } else if ((b0 & 0xF0) == 0xE0) {
        need = 2, cp = b0 & 0x0F, min = 0x800;
      } else if ((b0 & 0xF8) == 0xF0) {
        need = 3, cp = b0 & 0x07, min = 0x10000;
      }
      // A lead byte that matches no pattern, such as a stray continuation byte or 0xF8 and above,
      // leaves need at 0 and falls through to the replacement.
      bool ok = need > 0;
      for (size_t k = 1; ok && k <= need; ++k) {
        if (i + k >= text.size()) {
          ok = false;
          break;
        }
        const auto b = static_cast<uint8_t>(text[i + k]);
        if ((b & 0xC0) != 0x80) {
          ok = false;
          break;
        }
        cp = (cp << 6) | (b & 0x3F);
      }
      // Rejects overlong forms through min, values past U+10FFFF and encoded surrogates.
      if (ok && cp >= min && cp <= 0x10FFFF && !(cp >= 0xD800 && cp < 0xE000)) {
        len = need + 1;
      } else {
        cp = kReplacement;
        // Only the lead byte is consumed on failure, so the bytes after it are decoded afresh:
        // "\xE2\x82" yields two replacements, one for the truncated E2 and one for the lone 82.
        len = 1;
      }
    }
    i += len;
    // Example: U+1F600 minus 0x10000 is 0xF600, which gives 0xD83D and 0xDE00.
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
  }
  return out;
}

}  // namespace tarn::tarnportinfo::utf16
