// tarnbus/codec: the payload encodings of Tarnbus (little-endian integers and floats, length-prefixed
// texts), a read cursor (Reader) and a growing buffer (Writer) for them, and the compact dictionary,
// a tagged key/value list that sensors use for optional parts of an answer.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "tarnbus/errors.h"

namespace tarn::tarnbus {

// What a single read from a byte source delivered: a count and, possibly, an error (both may be set).
struct ReadResult {
  size_t n = 0;
  std::optional<Error> err;
};

// A source of bytes: each call fills at most the given buffer and tells how many bytes it delivered,
// with an error when it could not deliver more (both may be set).
using ByteSource = std::function<ReadResult(std::span<uint8_t>)>;

class Reader;
// A compact dictionary handler: called with the reader at the element's first value byte.
using DictHandler = std::function<Status(Reader&)>;
using DictHandlers = std::map<uint8_t, DictHandler>;

// A read cursor over one byte string (owned). Fixed-width reads take at most their width: a short rest
// forms the low-order part of the value and is no error; only an exhausted payload fails with "EOF".
class Reader {
 public:
  enum class Whence { Start, Current, End };

  Reader() = default;
  explicit Reader(std::span<const uint8_t> bytes) : data_(bytes.begin(), bytes.end()) {}
  explicit Reader(std::vector<uint8_t> bytes) : data_(std::move(bytes)) {}
  explicit Reader(std::string_view bytes) : data_(bytes.begin(), bytes.end()) {}

  Result<uint8_t> ReadUint8();
  Result<uint16_t> ReadUint16();
  Result<uint32_t> ReadUint32();
  Result<int32_t> ReadInt32();
  Result<float> ReadFloat32();
  // A length byte n, then n bytes. A truncated text keeps its announced length, zero-filled at its end.
  Result<std::string> ReadPString();
  // Exactly n bytes; fewer left is "EOF" (and nothing is consumed).
  Result<std::vector<uint8_t>> ReadBytes(size_t n);

  // Parses a compact dictionary from the position to the end of the data. Keys with a handler get
  // their element; others are skipped by size. Only handler errors are reported; a dictionary that
  // ends inside an element ends the parse silently.
  Status CompactDictParser(const DictHandlers& handlers);

  Result<int64_t> Pos() const { return static_cast<int64_t>(pos_); }

  // Byte-cursor operations.
  size_t Len() const { return pos_ >= data_.size() ? 0 : data_.size() - pos_; }  // unread rest
  size_t Size() const { return data_.size(); }
  // Copies up to buf.size() bytes; "EOF" with a count of 0 when nothing is left (and buf not empty).
  ReadResult Read(std::span<uint8_t> buf);
  // Reads at an absolute offset without moving; fewer bytes than asked comes with "EOF".
  ReadResult ReadAt(std::span<uint8_t> buf, int64_t off) const;
  Result<uint8_t> ReadByte() { return ReadUint8(); }
  Status UnreadByte();
  // One UTF-8 character; an invalid sequence yields U+FFFD and a size of 1.
  struct Rune {
    char32_t ch;
    size_t size;
  };
  Result<Rune> ReadRune();
  // Undoes the last ReadRune; fails when the previous operation was not a ReadRune.
  Status UnreadRune();
  // Moves the position; a resulting negative position fails. Positions past the end are allowed.
  Result<int64_t> Seek(int64_t offset, Whence whence);
  void Reset(std::span<const uint8_t> bytes);
  // Hands the unread rest to the sink and moves to the end.
  size_t WriteTo(const std::function<void(std::span<const uint8_t>)>& sink);

  std::span<const uint8_t> Remaining() const {
    return Len() == 0 ? std::span<const uint8_t>{} : std::span<const uint8_t>(data_).subspan(pos_);
  }

 private:
  // Copies at most width bytes into a zeroed little-endian buffer; "EOF" when none is left.
  Result<uint32_t> readLittle(size_t width);

  std::vector<uint8_t> data_;
  size_t pos_ = 0;
  int lastRune_ = -1;  // size of the last ReadRune, -1 after any other operation
};

// A growing byte string for payloads. Writes everything a Reader reads.
class Writer {
 public:
  Writer() = default;
  explicit Writer(size_t reserve) { buf_.reserve(reserve); }

  void WriteUint8(uint8_t v) { buf_.push_back(v); }
  void WriteByte(uint8_t v) { buf_.push_back(v); }
  void WriteUint16(uint16_t v);
  void WriteUint32(uint32_t v);
  void WriteInt32(int32_t v) { WriteUint32(static_cast<uint32_t>(v)); }
  void WriteFloat32(float v);
  void Write(std::span<const uint8_t> bytes) { buf_.insert(buf_.end(), bytes.begin(), bytes.end()); }
  // Fails with "string too long" for 256 bytes or more and then writes nothing.
  Status WritePString(std::string_view text);
  // One read of at most n bytes from the source; appends what it delivered.
  ReadResult WriteFrom(const ByteSource& source, size_t n);
  // One compact dictionary element: the tag (key << 3 | type) and the value. The type is chosen from
  // the value's size: 1 byte → 0; 2, 4, ..., 12 bytes → size / 2; anything else → 7 with a length
  // byte. Keys above 31 or values above 255 bytes (type 7) fail and write nothing.
  Status WriteDictElement(uint8_t key, std::span<const uint8_t> value);

  const std::vector<uint8_t>& Bytes() const { return buf_; }
  std::vector<uint8_t> Take() { return std::move(buf_); }
  size_t Len() const { return buf_.size(); }

 private:
  std::vector<uint8_t> buf_;
};

// Texts from a sensor are bytes taken without conversion; JSON needs UTF-8. Invalid sequences become
// U+FFFD, so writing a record as JSON never fails on what a sensor sent.
std::string ToValidUtf8(std::string_view bytes);

// The keys of a map keyed by unsigned 8-bit numbers, ascending.
template <typename Map>
std::vector<uint8_t> sortedKeys(const Map& m) {
  std::vector<uint8_t> keys;
  keys.reserve(m.size());
  for (const auto& [k, v] : m) keys.push_back(static_cast<uint8_t>(k));
  std::sort(keys.begin(), keys.end());
  return keys;
}

}  // namespace tarn::tarnbus
