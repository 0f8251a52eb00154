/*
 * Makes the simulator's firmware files and runs the bootloader state machine behind command 13.
 * MakeFirmware derives image bytes from a seeded generator and writes a descriptor naming its
 * firmware number, version, print numbers, length and SHA-256. Handle dispatches sub-commands:
 * Begin opens a descriptor or image stream, Data appends pieces at exactly the next offset, End
 * closes the stream and validates it, and Apply records the installed version. A descriptor must
 * be ended and accepted before an image can begin. Apply needs both an accepted descriptor and a
 * verified image, with no stream open.
 */
#include "sim/device/virtual_bootloader.h"

#include <openssl/evp.h>

#include <algorithm>
#include <utility>

#include "tarnbus/bootloader.h"
#include "tarnbus/codec.h"

namespace tarn::sim {
namespace {

// CheckDescriptor refuses a descriptor unless it starts with these four bytes followed by this
// format byte.
constexpr std::array<uint8_t, 4> kMagic{'T', 'D', 'S', 'C'};
constexpr uint8_t kFormat = 1;
// A descriptor is small; anything longer is refused at its begin step.
constexpr uint32_t kMaxDescriptor = 1024;

// Splitmix64 step: the state advances by a fixed increment and the output is a scrambled copy, so
// equal seeds give equal images.
uint64_t Mix(uint64_t& s) {
  uint64_t z = (s += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

// Reads a little-endian 32-bit value from the first four bytes. Callers check that four bytes are
// present.
uint32_t Le32(std::span<const uint8_t> b) {
  return b[0] | (b[1] << 8) | (b[2] << 16) | (static_cast<uint32_t>(b[3]) << 24);
}

}  // namespace

std::array<uint8_t, 32> Sha256(std::span<const uint8_t> bytes) {
  std::array<uint8_t, 32> out{};
  unsigned int n = 0;
  EVP_Digest(bytes.data(), bytes.size(), out.data(), &n, EVP_sha256(), nullptr);
  return out;
}

FirmwareFiles MakeFirmware(const FirmwareSpec& spec) {
  FirmwareFiles f;
  f.image.resize(spec.imageSize);
  // Firmware number, major and minor are folded into the seed, so two versions built from the same
  // seed still get different images.
  uint64_t s =
      spec.seed ^ (static_cast<uint64_t>(spec.firmwareNumber) << 32) ^ (spec.major << 16) ^ spec.minor;
  // Each generator step fills 8 bytes, low byte first. For a 100-byte image, 13 steps run and the
  // last contributes only 4 bytes.
  for (size_t i = 0; i < f.image.size(); i += 8) {
    const uint64_t v = Mix(s);
    for (size_t k = 0; k < 8 && i + k < f.image.size(); ++k)
      f.image[i + k] = static_cast<uint8_t>(v >> (8 * k));
  }
  tarnbus::Writer w(64);
  w.Write(kMagic);
  w.WriteUint8(kFormat);
  w.WriteUint16(spec.firmwareNumber);
  w.WriteUint16(spec.major);
  w.WriteUint16(spec.minor);
  // The count byte caps the print numbers at 255; any beyond that are left out of the descriptor.
  const size_t n = std::min<size_t>(spec.printNumbers.size(), 255);
  w.WriteUint8(static_cast<uint8_t>(n));
  for (size_t i = 0; i < n; ++i) w.WriteUint16(spec.printNumbers[i]);
  w.WriteUint32(spec.imageSize);
  w.Write(Sha256(f.image));
  (void)w.WritePString(spec.desc.substr(0, 255));
  f.descriptor = w.Take();
  return f;
}

VirtualBootloader::Outcome VirtualBootloader::Handle(std::span<const uint8_t> data) {
  // An empty request has no sub-command byte to dispatch on.
  if (data.empty()) return {tarnbus::kBlErrorCmd};
  switch (static_cast<tarnbus::BlCmd>(data[0])) {
    case tarnbus::BlCmd::Begin:
      return {Begin(data.subspan(1))};
    case tarnbus::BlCmd::Data:
      return {Data(data.subspan(1))};
    case tarnbus::BlCmd::End:
      return {End()};
    case tarnbus::BlCmd::Apply:
      // Apply needs an accepted descriptor, an image that passed its end step and no open stream.
      // The version installed comes from the descriptor.
      if (!desc_ || !imageOk_ || stream_ != Stream::None) return {tarnbus::kBlErrorSequence};
      applied_ = Installed{desc_->major, desc_->minor, desc_->desc};
      return {tarnbus::kBlOk};
    case tarnbus::BlCmd::Leave:
      // Answers, then restarts into the application.
      return {tarnbus::kBlOkWait, true};
  }
  return {tarnbus::kBlErrorCmd};
}

uint16_t VirtualBootloader::Begin(std::span<const uint8_t> data) {
  // Begin needs a stream kind byte and a 4-byte little-endian length.
  if (data.size() < 5) return tarnbus::kBlErrorCmd;
  const uint8_t kind = data[0];
  const uint32_t length = Le32(data.subspan(1));
  if (kind == tarnbus::kBlStreamDescriptor) {
    // A new descriptor starts the update afresh.
    desc_.reset();
    imageOk_ = false;
    // The previous descriptor is dropped before the length check, so even a refused descriptor
    // begin leaves no descriptor selected.
    if (length == 0 || length > kMaxDescriptor) return tarnbus::kBlErrorLength;
    stream_ = Stream::Descriptor;
  } else if (kind == tarnbus::kBlStreamImage) {
    if (!desc_) return tarnbus::kBlErrorSelectedDesc;
    // The flash size is checked before the described length, so an oversized image reports no
    // space rather than a length error.
    if (length > target_.flashSize) return tarnbus::kBlErrorNoSpace;
    if (length != desc_->imageLength) return tarnbus::kBlErrorLength;
    imageOk_ = false;
    stream_ = Stream::Image;
  } else {
    return tarnbus::kBlErrorSelectedDescType;
  }
  // Every accepted begin starts an empty buffer and clears any earlier hash failure.
  length_ = length;
  buf_.clear();
  hashFailed_ = false;
  return tarnbus::kBlOk;
}

uint16_t VirtualBootloader::Data(std::span<const uint8_t> data) {
  // A data step needs an open stream and a 4-byte offset in front of the bytes.
  if (stream_ == Stream::None || data.size() < 4) return tarnbus::kBlErrorSequence;
  const uint32_t offset = Le32(data);
  const auto bytes = data.subspan(4);
  // Pieces must be contiguous. After 55 bytes have been received, the next piece must start at
  // offset 55.
  if (offset != buf_.size()) return tarnbus::kBlErrorSequence;
  if (buf_.size() + bytes.size() > length_) return tarnbus::kBlErrorSize;
  // Because the size check passed, only an empty piece can arrive after the stream is complete. It
  // is acknowledged without hashing again.
  const bool wasComplete = buf_.size() == length_;
  buf_.insert(buf_.end(), bytes.begin(), bytes.end());
  if (stream_ == Stream::Descriptor || wasComplete) return tarnbus::kBlOkReceived;
  // The image is hashed when its last byte arrives. A failure is remembered so that End refuses
  // the image too.
  if (buf_.size() == length_) {
    if (Sha256(buf_) != desc_->hash) {
      hashFailed_ = true;
      return tarnbus::kBlErrorValidation;
    }
    return tarnbus::kBlImageReceived;
  }
  // Offsets listed at construction answer "wait" instead of "received", making the host pause at
  // those points.
  return waitOffsets_.count(offset) > 0 ? tarnbus::kBlOkWait : tarnbus::kBlOkReceived;
}

uint16_t VirtualBootloader::End() {
  // The stream is closed whatever End answers, so after a failed end the host must begin again.
  const Stream s = std::exchange(stream_, Stream::None);
  if (s == Stream::None) return tarnbus::kBlErrorSequence;
  if (buf_.size() != length_) return tarnbus::kBlErrorLength;
  // A descriptor is parsed and checked only here, once all its bytes are in.
  if (s == Stream::Descriptor) return CheckDescriptor();
  if (hashFailed_) return tarnbus::kBlErrorValidation;
  imageOk_ = true;
  return tarnbus::kBlOk;
}

uint16_t VirtualBootloader::CheckDescriptor() {
  tarnbus::Reader r(buf_);
  auto magic = r.ReadBytes(kMagic.size());
  if (!magic || !std::equal(magic->begin(), magic->end(), kMagic.begin())) return tarnbus::kBlErrorInDesc;
  auto format = r.ReadUint8();
  if (!format || *format != kFormat) return tarnbus::kBlErrorInDesc;
  Descriptor d;
  // Seven bytes hold the three 16-bit numbers and the print-number count.
  if (r.Len() < 7) return tarnbus::kBlErrorInDesc;
  d.firmwareNumber = *r.ReadUint16();
  d.major = *r.ReadUint16();
  d.minor = *r.ReadUint16();
  const uint8_t n = *r.ReadUint8();
  // Two bytes per print number, 4 for the image length and 32 for the hash. This check covers the
  // unchecked reads below; the text is checked on its own.
  if (r.Len() < 2u * n + 4 + 32) return tarnbus::kBlErrorInDesc;
  for (uint8_t i = 0; i < n; ++i) d.printNumbers.push_back(*r.ReadUint16());
  d.imageLength = *r.ReadUint32();
  auto hash = r.ReadBytes(32);
  std::copy(hash->begin(), hash->end(), d.hash.begin());
  auto text = r.ReadPString();
  if (!text) return tarnbus::kBlErrorInDesc;
  d.desc = *text;

  // After parsing, the descriptor must match the sensor: the same firmware number, a print number
  // list containing the sensor's, and an image that fits its flash.
  if (d.firmwareNumber != target_.firmwareNumber) return tarnbus::kBlErrorSwNumber;
  if (std::find(d.printNumbers.begin(), d.printNumbers.end(), target_.printNumber) == d.printNumbers.end()) {
    return tarnbus::kBlErrorPrintNumber;
  }
  if (d.imageLength > target_.flashSize) return tarnbus::kBlErrorNoSpace;
  desc_ = std::move(d);
  return tarnbus::kBlOk;
}

}  // namespace tarn::sim
