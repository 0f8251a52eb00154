/*
 * Reads and writes the little-endian byte layout of bus records. A Reader holds its data and a
 * position. Each read advances the position and fails with kEOF once nothing is left. lastRune_
 * remembers the size of the last ReadRune so that UnreadRune can undo it, and every other
 * operation clears it. CompactDictParser walks the tag-prefixed elements that
 * Writer::WriteDictElement produces, ToValidUtf8 uses ReadRune to repair text, and Writer appends
 * with the byte order the Reader expects.
 */
#include "tarnbus/codec.h"

#include <bit>
#include <cstring>

namespace tarn::tarnbus {

Result<uint32_t> Reader::readLittle(size_t width) {
  lastRune_ = -1;
  if (Len() == 0) return Fail(kEOF);
  const size_t n = std::min(width, Len());
  uint32_t v = 0;
  // Bytes are combined least significant first, so 34 12 read with width 2 gives 0x1234. Only an
  // empty remainder is an error: with fewer than width bytes left, the value is built from those
  // that remain.
  for (size_t i = 0; i < n; ++i) v |= static_cast<uint32_t>(data_[pos_ + i]) << (8 * i);
  pos_ += n;
  return v;
}

Result<uint8_t> Reader::ReadUint8() {
  auto v = readLittle(1);
  if (!v) return Fail(v.error());
  return static_cast<uint8_t>(*v);
}

Result<uint16_t> Reader::ReadUint16() {
  auto v = readLittle(2);
  if (!v) return Fail(v.error());
  return static_cast<uint16_t>(*v);
}

Result<uint32_t> Reader::ReadUint32() { return readLittle(4); }

Result<int32_t> Reader::ReadInt32() {
  auto v = readLittle(4);
  if (!v) return Fail(v.error());
  return static_cast<int32_t>(*v);
}

Result<float> Reader::ReadFloat32() {
  auto v = readLittle(4);
  if (!v) return Fail(v.error());
  // The four bytes are reinterpreted as the float's bit pattern, not converted as an integer.
  return std::bit_cast<float>(*v);
}

Result<std::string> Reader::ReadPString() {
  // A length byte precedes the text. A zero length gives the empty string even at the end of the
  // data. Otherwise at least one byte must remain, and the result always has length n.
  const uint8_t n = TRY(ReadUint8());
  if (n == 0) return std::string();
  if (Len() == 0) return Fail(kEOF);
  std::string s(n, '\0');
  const size_t take = std::min<size_t>(n, Len());
  std::memcpy(s.data(), data_.data() + pos_, take);
  pos_ += take;
  return s;
}

Result<std::vector<uint8_t>> Reader::ReadBytes(size_t n) {
  lastRune_ = -1;
  // Unlike the fixed-width reads, this is all or nothing: with fewer than n bytes left, nothing is
  // consumed.
  if (Len() < n) return Fail(kEOF);
  std::vector<uint8_t> out(data_.begin() + static_cast<std::ptrdiff_t>(pos_),
                           data_.begin() + static_cast<std::ptrdiff_t>(pos_ + n));
  pos_ += n;
  return out;
}

Status Reader::CompactDictParser(const DictHandlers& handlers) {
  lastRune_ = -1;
  while (true) {
    const size_t start = pos_;
    auto tag = ReadUint8();
    // Running out of data at a tag or length byte ends the dictionary without error.
    if (!tag) return Ok();
    // The tag holds the key in bits 3-7 and a type in bits 0-2. Type 0 is a 1-byte value, types 1
    // to 6 hold 2 to 12 bytes, and type 7 has an explicit length byte. size counts the whole
    // element, so key 5 with a 2-byte value (tag 0x29) spans 3 bytes.
    const uint8_t key = *tag >> 3;
    const uint8_t type = *tag & 7;
    size_t size = 0;
    if (type == 0) {
      size = 2;
    } else if (type < 7) {
      size = 1 + 2 * static_cast<size_t>(type);
    } else {
      auto len = ReadUint8();
      if (!len) return Ok();
      size = static_cast<size_t>(*len) + 2;
    }
    // The handler starts reading just past the tag, or past the length byte for type 7. A key
    // without a handler is skipped.
    if (auto it = handlers.find(key); it != handlers.end() && it->second) {
      TRY(it->second(*this));
    }
    // The element's size alone decides where the next one begins, whatever the handler consumed.
    pos_ = start + size;
  }
}

ReadResult Reader::Read(std::span<uint8_t> buf) {
  lastRune_ = -1;
  // An empty buffer reads nothing and reports no error, even at the end of the data.
  if (buf.empty()) return {0, std::nullopt};
  if (Len() == 0) return {0, Error(kEOF)};
  const size_t n = std::min(buf.size(), Len());
  std::memcpy(buf.data(), data_.data() + pos_, n);
  pos_ += n;
  return {n, std::nullopt};
}

ReadResult Reader::ReadAt(std::span<uint8_t> buf, int64_t off) const {
  if (off < 0) return {0, Error::New("Reader.ReadAt: negative offset")};
  // ReadAt leaves the position alone. A read that stops short of the buffer returns the bytes it
  // got together with kEOF.
  if (static_cast<uint64_t>(off) >= data_.size()) return {0, Error(kEOF)};
  const size_t from = static_cast<size_t>(off);
  const size_t n = std::min(buf.size(), data_.size() - from);
  std::memcpy(buf.data(), data_.data() + from, n);
  if (n < buf.size()) return {n, Error(kEOF)};
  return {n, std::nullopt};
}

Status Reader::UnreadByte() {
  lastRune_ = -1;
  if (pos_ == 0) return Fail(Error::New("Reader.UnreadByte: at beginning of data"));
  --pos_;
  return Ok();
}

Result<Reader::Rune> Reader::ReadRune() {
  lastRune_ = -1;
  if (Len() == 0) return Fail(kEOF);
  const uint8_t* p = data_.data() + pos_;
  const size_t avail = Len();
  const uint8_t c0 = p[0];
  // Any byte that does not start a complete, valid sequence decodes as U+FFFD and consumes one
  // byte. Overlong forms fail the min check, and surrogates and values above U+10FFFF are refused.
  // For example, C3 A9 gives 0xE9, while C0 80 gives U+FFFD.
  Rune r{0xFFFD, 1};
  if (c0 < 0x80) {
    r = {c0, 1};
  } else {
    size_t need = 0;
    char32_t ch = 0;
    char32_t min = 0;
    if ((c0 & 0xE0) == 0xC0) {
      need = 2, ch = c0 & 0x1F, min = 0x80;
    } else if ((c0 & 0xF0) == 0xE0) {
      need = 3, ch = c0 & 0x0F, min = 0x800;
    } else if ((c0 & 0xF8) == 0xF0) {
      need = 4, ch = c0 & 0x07, min = 0x10000;
    }
    bool valid = need != 0 && avail >= need;
    for (size_t i = 1; valid && i < need; ++i) {
      if ((p[i] & 0xC0) != 0x80) valid = false;
      ch = (ch << 6) | (p[i] & 0x3F);
    }
    if (valid && ch >= min && ch <= 0x10FFFF && !(ch >= 0xD800 && ch <= 0xDFFF)) r = {ch, need};
  }
  pos_ += r.size;
  lastRune_ = static_cast<int>(r.size);
  return r;
}

Status Reader::UnreadRune() {
  // Allowed only right after ReadRune, since every other operation resets lastRune_ to -1.
  if (lastRune_ <= 0 || pos_ < static_cast<size_t>(lastRune_)) {
    return Fail(Error::New("Reader.UnreadRune: previous operation was not ReadRune"));
  }
  pos_ -= static_cast<size_t>(lastRune_);
  lastRune_ = -1;
  return Ok();
}

Result<int64_t> Reader::Seek(int64_t offset, Whence whence) {
  lastRune_ = -1;
  int64_t base = 0;
  switch (whence) {
    case Whence::Start:
      base = 0;
      break;
    case Whence::Current:
      base = static_cast<int64_t>(pos_);
      break;
    case Whence::End:
      base = static_cast<int64_t>(data_.size());
      break;
  }
  const int64_t abs = base + offset;
  // Only a negative result is refused; a position past the end is kept.
  if (abs < 0) return Fail(Error::New("Reader.Seek: negative position"));
  pos_ = static_cast<size_t>(abs);
  return abs;
}

void Reader::Reset(std::span<const uint8_t> bytes) {
  data_.assign(bytes.begin(), bytes.end());
  pos_ = 0;
  lastRune_ = -1;
}

size_t Reader::WriteTo(const std::function<void(std::span<const uint8_t>)>& sink) {
  lastRune_ = -1;
  const auto rest = Remaining();
  if (!rest.empty() && sink) sink(rest);
  // The position moves to the end, but a position already past it is kept.
  pos_ = std::max(pos_, data_.size());
  return rest.size();
}

std::string ToValidUtf8(std::string_view bytes) {
  Reader r(bytes);
  std::string out;
  out.reserve(bytes.size());
  size_t at = 0;
  while (r.Len() > 0) {
    const auto rune = *r.ReadRune();
    // A one-byte U+FFFD marks an invalid byte. A real U+FFFD in the input is three bytes long and
    // is copied unchanged, as is every valid sequence.
    if (rune.ch == 0xFFFD && rune.size == 1) {
      out += "\xEF\xBF\xBD";
    } else {
      out.append(bytes.substr(at, rune.size));
    }
    at += rune.size;
  }
  return out;
}

void Writer::WriteUint16(uint16_t v) {
  buf_.push_back(static_cast<uint8_t>(v));
  buf_.push_back(static_cast<uint8_t>(v >> 8));
}

void Writer::WriteUint32(uint32_t v) {
  for (int i = 0; i < 4; ++i) buf_.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

void Writer::WriteFloat32(float v) { WriteUint32(std::bit_cast<uint32_t>(v)); }

Status Writer::WritePString(std::string_view text) {
  // The length must fit the one-byte prefix, so texts of 256 bytes or more are refused before
  // anything is written.
  if (text.size() >= 256) return Fail(kStringTooLong);
  buf_.push_back(static_cast<uint8_t>(text.size()));
  buf_.insert(buf_.end(), text.begin(), text.end());
  return Ok();
}

ReadResult Writer::WriteFrom(const ByteSource& source, size_t n) {
  std::vector<uint8_t> tmp(n);
  // A missing source counts as an immediate end of data. The count is clamped to n so that a
  // source reporting more than it was given cannot copy past tmp.
  ReadResult r = source ? source(tmp) : ReadResult{0, Error(kEOF)};
  r.n = std::min(r.n, n);
  buf_.insert(buf_.end(), tmp.begin(), tmp.begin() + static_cast<std::ptrdiff_t>(r.n));
  return r;
}

Status Writer::WriteDictElement(uint8_t key, std::span<const uint8_t> value) {
  if (key > 31) return Fail(Error::New("compact dict: key out of range"));
  const size_t n = value.size();
  uint8_t type = 7;
  // Mirrors CompactDictParser: a 1-byte value is type 0, even lengths from 2 to 12 use type n/2,
  // and everything else, including an empty value, takes type 7 with a length byte up to 255. Key
  // 3 with 4 bytes gives tag 0x1A.
  if (n == 1) {
    type = 0;
  } else if (n >= 2 && n <= 12 && n % 2 == 0) {
    type = static_cast<uint8_t>(n / 2);
  } else if (n > 255) {
    return Fail(Error::New("compact dict: value too long"));
  }
  buf_.push_back(static_cast<uint8_t>(key << 3 | type));
  if (type == 7) buf_.push_back(static_cast<uint8_t>(n));
  Write(value);
  return Ok();
}

}  // namespace tarn::tarnbus
