/*
 * Checks BytesToString against a table of byte inputs and expected UTF-8. FromUtf8 is checked by
 * turning its output back into little-endian bytes and decoding them, plus two malformed inputs.
 * Le builds the byte layout that BytesToString reads.
 */
#include "tarnportinfo/utf16.h"

#include <gtest/gtest.h>

#include <vector>

namespace tarn::tarnportinfo::utf16 {
namespace {

std::vector<uint8_t> Le(std::initializer_list<uint16_t> units) {
  std::vector<uint8_t> b;
  for (uint16_t u : units) {
    b.push_back(static_cast<uint8_t>(u & 0xFF));
    b.push_back(static_cast<uint8_t>(u >> 8));
  }
  return b;
}

TEST(Utf16, BytesToString) {
  struct Case {
    std::string what;
    std::vector<uint8_t> bytes;
    std::string want;
  };
  // Interior NULs survive the trimming, and a leading U+FEFF is decoded like any other character.
  const std::vector<Case> cases{
      {"empty", {}, ""},
      {"ascii", Le({'U', 'S', 'B', '#'}), "USB#"},
      {"NULs at both ends trimmed", Le({0, 0, 'a', 0, 'b', 0, 0}), std::string("a\0b", 3)},
      {"only NULs", Le({0, 0, 0}), ""},
      {"two-byte and three-byte", Le({0x00E9, 0x20AC}), "\xC3\xA9\xE2\x82\xAC"},
      {"surrogate pair", Le({0xD83D, 0xDE00}), "\xF0\x9F\x98\x80"},
      {"lone high surrogate", Le({0xD83D, 'x'}), "\xEF\xBF\xBDx"},
      {"lone low surrogate", Le({0xDE00}), "\xEF\xBF\xBD"},
      {"byte-order mark kept", Le({0xFEFF, 'a'}),
       "\xEF\xBB\xBF"
       "a"},
      {"odd trailing byte ignored", {'a', 0, 'b'}, "a"},
  };
  for (const Case& c : cases) EXPECT_EQ(BytesToString(c.bytes), c.want) << c.what;
}

TEST(Utf16, FromUtf8RoundTrip) {
  // Each text is valid UTF-8, so the round trip must give it back exactly; the third covers two-,
  // three- and four-byte sequences.
  for (const std::string text : {"", "\\\\.\\HCD0", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"}) {
    const std::u16string wide = FromUtf8(text);
    std::vector<uint8_t> bytes;
    for (char16_t u : wide) {
      bytes.push_back(static_cast<uint8_t>(u & 0xFF));
      bytes.push_back(static_cast<uint8_t>(u >> 8));
    }
    EXPECT_EQ(BytesToString(bytes), text);
  }
  // A byte that cannot start a sequence is replaced on its own, and decoding resumes at the next
  // byte.
  EXPECT_EQ(FromUtf8("a\xFF"
                     "b"),
            (std::u16string{u'a', 0xFFFD, u'b'}));
  EXPECT_EQ(FromUtf8("\xE2\x82"), (std::u16string{0xFFFD, 0xFFFD}));  // truncated sequence
}

}  // namespace
}  // namespace tarn::tarnportinfo::utf16
