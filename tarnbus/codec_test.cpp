/*
 * Tests for the payload codec: fixed-width and length-prefixed reads on full, short and empty
 * input, the byte-cursor operations, the compact dictionary parser, the Writer, and sortedKeys.
 * The dictionary tests build their input by hand from tag bytes of the form key << 3 | type. This
 * lets handlers that read too little or too much show that the parser steps over each element by
 * its encoded size. The Writer test writes every encoding and reads it back with a Reader, so the
 * two stay symmetric.
 */
#include "tarnbus/codec.h"

#include <gtest/gtest.h>

#include <unordered_map>

#include "tarnbus/test_bytes.h"

namespace tarn::tarnbus {
namespace {

// Each case gives the bytes, the width to read, and the expected value, EOF flag and final
// position. "u32 three bytes" reads {1, 2, 3} as 0x030201: the short rest fills the low-order end
// without error.
TEST(Reader, FixedWidthReadsTakeWhatIsThere) {
  struct Case {
    const char* name;
    std::vector<uint8_t> in;
    int width;
    uint32_t want;
    bool eof;
    size_t pos;
  };
  const Case cases[] = {
      {"u8", B({0x7F, 1}), 1, 0x7F, false, 1},
      {"u8 empty", {}, 1, 0, true, 0},
      {"u16", B({0x34, 0x12}), 2, 0x1234, false, 2},
      {"u16 one byte", B({0x34}), 2, 0x0034, false, 1},
      {"u16 empty", {}, 2, 0, true, 0},
      {"u32", B({0x15, 0xCD, 0x5B, 0x07}), 4, 0x075BCD15, false, 4},
      {"u32 three bytes", B({1, 2, 3}), 4, 0x030201, false, 3},
      {"u32 empty", {}, 4, 0, true, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reader r(c.in);
    // The narrower reads are widened to uint32_t so that one comparison serves all three widths.
    Result<uint32_t> got = c.width == 1   ? r.ReadUint8().map([](uint8_t v) { return uint32_t{v}; })
                           : c.width == 2 ? r.ReadUint16().map([](uint16_t v) { return uint32_t{v}; })
                                          : r.ReadUint32();
    if (c.eof) {
      ASSERT_FALSE(got);
      EXPECT_TRUE(Is(got.error(), kEOF));
      EXPECT_EQ(got.error().Message(), "EOF");
    } else {
      ASSERT_TRUE(got);
      EXPECT_EQ(*got, c.want);
    }
    // The position shows that a short read consumes only what was there and that an EOF consumes
    // nothing.
    EXPECT_EQ(*r.Pos(), static_cast<int64_t>(c.pos));
  }
}

TEST(Reader, FloatAndSigned) {
  // 00 00 80 3F is 0x3F800000 little-endian, which is 1.0f. FE FF FF FF is 0xFFFFFFFE, which is -2
  // as int32. The third read then finds nothing left.
  Reader r(B({0x00, 0x00, 0x80, 0x3F, 0xFE, 0xFF, 0xFF, 0xFF}));
  EXPECT_EQ(*r.ReadFloat32(), 1.0f);
  EXPECT_EQ(*r.ReadInt32(), -2);
  EXPECT_FALSE(r.ReadFloat32());
}

TEST(Reader, PString) {
  struct Case {
    const char* name;
    std::vector<uint8_t> in;
    std::string want;
    bool eof;
  };
  // A partial text is padded to its announced length. A text with no byte after its length byte
  // fails with EOF instead.
  const Case cases[] = {
      {"empty text", B({0}), "", false},
      {"whole", B({3, 'a', 'b', 'c', 'z'}), "abc", false},
      {"truncated keeps its length", B({5, 'a', 'b', 'c'}), std::string("abc\0\0", 5), false},
      {"nothing", {}, "", true},
      {"length byte only", B({4}), "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reader r(c.in);
    auto got = r.ReadPString();
    if (c.eof) {
      ASSERT_FALSE(got);
      EXPECT_TRUE(Is(got.error(), kEOF));
    } else {
      ASSERT_TRUE(got);
      EXPECT_EQ(*got, c.want);
    }
  }
}

TEST(Reader, CursorOperations) {
  // Four bytes: 'h', the two-byte UTF-8 sequence for U+00E9, and '!'.
  Reader r(std::string_view("h\xC3\xA9!"));
  EXPECT_EQ(r.Size(), 4u);
  auto rune = r.ReadRune();
  EXPECT_EQ(rune->ch, U'h');
  rune = r.ReadRune();
  EXPECT_EQ(rune->ch, U'\u00E9');
  EXPECT_EQ(rune->size, 2u);
  EXPECT_TRUE(r.UnreadRune());
  // The first UnreadRune counts as an operation of its own, so it clears what a second one would
  // need.
  EXPECT_FALSE(r.UnreadRune());  // only once
  EXPECT_EQ(r.Len(), 3u);

  // Seeking from End with -1 on four bytes gives 4 - 1 = 3.
  EXPECT_EQ(*r.Seek(-1, Reader::Whence::End), 3);
  EXPECT_EQ(*r.ReadByte(), '!');
  EXPECT_FALSE(r.ReadByte());
  // The failed ReadByte leaves the position at 4, so UnreadByte steps back to 3. From there,
  // seeking -5 would give -2, so the Seek fails and the position stays 3.
  EXPECT_TRUE(r.UnreadByte());
  EXPECT_FALSE(r.Seek(-5, Reader::Whence::Current));  // negative position
  EXPECT_EQ(*r.Pos(), 3);
  EXPECT_EQ(*r.Seek(10, Reader::Whence::Start), 10);  // past the end is allowed; reads find EOF
  EXPECT_EQ(r.Len(), 0u);
  EXPECT_TRUE(Is(r.ReadUint16().error(), kEOF));

  uint8_t buf[3];
  // ReadAt ignores the position of 10. At offset 2 only bytes 2 and 3 remain (0xA9 and '!'), so it
  // returns two bytes with EOF.
  auto at = r.ReadAt(buf, 2);
  EXPECT_EQ(at.n, 2u);
  EXPECT_TRUE(at.err && Is(*at.err, kEOF));
  EXPECT_EQ(buf[1], '!');

  // Reset replaces the data and starts reading from its first byte again.
  r.Reset(B({1, 2, 3}));
  auto rd = r.Read(std::span<uint8_t>(buf, 2));
  EXPECT_EQ(rd.n, 2u);
  std::vector<uint8_t> sunk;
  EXPECT_EQ(r.WriteTo([&](std::span<const uint8_t> s) { sunk.assign(s.begin(), s.end()); }), 1u);
  EXPECT_EQ(sunk, B({3}));
  rd = r.Read(buf);
  EXPECT_EQ(rd.n, 0u);
  EXPECT_TRUE(rd.err && Is(*rd.err, kEOF));
}

// The tag byte is key << 3 | type. Type 0 carries one byte, types 1 to 6 carry 2 × type bytes, and
// type 7 carries a length byte followed by that many bytes.
TEST(CompactDict, ElementSizesAndHandlers) {
  std::vector<std::string> calls;
  std::vector<size_t> aheadAtCall;
  DictHandlers handlers{
      {1,
       [&](Reader& r) -> Status {
         calls.push_back("k1=" + std::to_string(*r.ReadUint8()));
         return Ok();
       }},
      {2,
       [&](Reader& r) -> Status {
         calls.push_back("k2");
         aheadAtCall.push_back(r.Len());
         // The key 2 handler reads none of its 12 bytes. The key 3 handler reads up to 8 bytes
         // into its 10-byte element.
         return Ok();  // reads nothing: the next element must still be found
       }},
      {3,
       [&](Reader& r) -> Status {
         calls.push_back("k3");
         (void)r.ReadUint32();  // reads past its 2-byte element: must not shift the next one
         (void)r.ReadUint32();
         return Ok();
       }},
  };

  std::vector<uint8_t> in;
  in.push_back(0x16);  // key 2, type 6: 12 value bytes
  for (int i = 0; i < 12; ++i) in.push_back(static_cast<uint8_t>(i));
  in.insert(in.end(), {0x1F, 10});  // key 3, type 7, L = 10
  in.insert(in.end(), 10, 0xEE);
  in.insert(in.end(), {0x27, 10});  // key 4 (no handler), type 7, L = 10: skipped as 12 bytes
  in.insert(in.end(), 10, 0xEE);
  in.insert(in.end(), {0x39, 1, 2});  // key 7 (no handler), type 1
  in.insert(in.end(), {0x08, 42});    // key 1, type 0
  // Type 3 announces 6 bytes, but only one follows. The expected calls below show that the key 1
  // handler still runs and reads that byte before the parse ends.
  in.insert(in.end(), {0x0B, 1});     // key 1, type 3, cut short: ends the parse silently

  Reader r(in);
  ASSERT_TRUE(r.CompactDictParser(handlers));
  EXPECT_EQ(calls, (std::vector<std::string>{"k2", "k3", "k1=42", "k1=1"}));
  // The handler sees the reader at its first value byte (position 1) with the whole rest of the
  // input ahead of it, not just a slice holding its own element.
  EXPECT_EQ(aheadAtCall[0], in.size() - 1);
}

TEST(CompactDict, EndsAndErrors) {
  const ErrorKind stop{"stop"};
  DictHandlers handlers{{1, [&](Reader&) -> Status { return Fail(stop); }}};

  Reader empty(std::vector<uint8_t>{});
  EXPECT_TRUE(empty.CompactDictParser(handlers));
  // Tag 0x17 is key 2 with type 7, and the length byte is missing.
  Reader lengthMissing(B({0x17}));  // type 7 without its length byte
  EXPECT_TRUE(lengthMissing.CompactDictParser(handlers));

  // Key 2 (no handler) is skipped as two bytes, and the key 1 handler then fails. The parse stops
  // there, so the second key 2 element is never reached.
  Reader r(B({0x10, 5, 0x08, 9, 0x10, 6}));
  auto st = r.CompactDictParser(handlers);
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), stop));
  EXPECT_EQ(*r.Pos(), 3);  // where the handler stopped
}

// The third element is 5 bytes, so it takes type 7. Its handler sees exactly those 5 bytes left,
// because it is called after the length byte.
TEST(Writer, RoundTripsWithReader) {
  Writer w(100);
  w.WriteUint8(7);
  w.WriteUint16(0xBEEF);
  w.WriteUint32(0xDEADBEEF);
  w.WriteInt32(-5);
  w.WriteFloat32(0.1f);
  ASSERT_TRUE(w.WritePString("ppm"));
  ASSERT_TRUE(w.WriteDictElement(1, B({9})));
  ASSERT_TRUE(w.WriteDictElement(2, std::vector<uint8_t>(12, 3)));
  ASSERT_TRUE(w.WriteDictElement(3, std::vector<uint8_t>(5, 4)));
  EXPECT_FALSE(w.WriteDictElement(32, B({1})));
  EXPECT_FALSE(w.WriteDictElement(4, std::vector<uint8_t>(256, 0)));

  Reader r(w.Bytes());
  EXPECT_EQ(*r.ReadUint8(), 7);
  EXPECT_EQ(*r.ReadUint16(), 0xBEEF);
  EXPECT_EQ(*r.ReadUint32(), 0xDEADBEEFu);
  EXPECT_EQ(*r.ReadInt32(), -5);
  EXPECT_EQ(*r.ReadFloat32(), 0.1f);
  EXPECT_EQ(*r.ReadPString(), "ppm");
  std::vector<std::pair<uint8_t, size_t>> seen;
  DictHandlers h;
  for (uint8_t k = 1; k <= 3; ++k) {
    // k is captured by value so that each handler records its own key.
    h[k] = [&, k](Reader& rr) -> Status {
      seen.emplace_back(k, rr.Len());
      return Ok();
    };
  }
  ASSERT_TRUE(r.CompactDictParser(h));
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[2], (std::pair<uint8_t, size_t>{3, 5}));
}

TEST(Writer, PStringLimitAndWriteFrom) {
  Writer w;
  // A 255-byte text is the longest allowed. With its length byte it takes 256 bytes.
  ASSERT_TRUE(w.WritePString(std::string(255, 'x')));
  EXPECT_EQ(w.Len(), 256u);
  auto st = w.WritePString(std::string(256, 'x'));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "string too long");
  EXPECT_EQ(w.Len(), 256u);

  Writer f;
  Reader src(B({1, 2, 3}));
  // The source delivers 3 of the 5 bytes asked for, without an error. The second call finds the
  // source empty and gets EOF with a count of 0.
  auto got = f.WriteFrom([&](std::span<uint8_t> buf) { return src.Read(buf); }, 5);
  EXPECT_EQ(got.n, 3u);
  EXPECT_FALSE(got.err);
  EXPECT_EQ(f.Bytes(), B({1, 2, 3}));
  got = f.WriteFrom([&](std::span<uint8_t> buf) { return src.Read(buf); }, 5);
  EXPECT_EQ(got.n, 0u);
  EXPECT_TRUE(got.err && Is(*got.err, kEOF));
}

TEST(SortedKeys, Ascending) {
  // An unordered_map iterates in no fixed order, so the ascending result comes from the sort.
  std::unordered_map<uint8_t, int> m{{3, 0}, {1, 0}, {2, 0}};
  EXPECT_EQ(sortedKeys(m), B({1, 2, 3}));
  EXPECT_TRUE(sortedKeys(std::map<uint8_t, int>{}).empty());
}

}  // namespace
}  // namespace tarn::tarnbus
