// sim/device/virtual_bootloader: the bootloader of a virtual sensor (command 13). It takes a descriptor
// stream and an image stream, checks the descriptor against the sensor (firmware number, print number,
// flash size) and the image against the SHA-256 the descriptor carries, and applies the update. The
// simulator's firmware files are made by MakeFirmware.
//
// Descriptor layout (the simulator's own; the host passes descriptors through without reading them):
//   "TDSC", format 1, firmware number (2), major (2), minor (2), print number count (1) and the print
//   numbers (2 each), image length (4), SHA-256 of the image (32), software description (length byte and
//   text). Integers little-endian.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

namespace tarn::sim {

// What a firmware build says about itself.
struct FirmwareSpec {
  uint16_t firmwareNumber = 0;
  uint16_t major = 1;
  uint16_t minor = 0;
  std::vector<uint16_t> printNumbers{42};
  std::string desc = "r1";
  uint32_t imageSize = 4096;
  uint64_t seed = 1;  // the image bytes are a pure function of the seed
};

struct FirmwareFiles {
  std::vector<uint8_t> descriptor;
  std::vector<uint8_t> image;
};

// A descriptor and an image that a virtual sensor with the requested firmware number accepts.
FirmwareFiles MakeFirmware(const FirmwareSpec& spec);

std::array<uint8_t, 32> Sha256(std::span<const uint8_t> bytes);

// Not thread-safe: the sensor calls it under its own lock.
class VirtualBootloader {
 public:
  // The sensor the bootloader sits in.
  struct Target {
    uint16_t firmwareNumber = 0;
    uint16_t printNumber = 42;
    uint32_t flashSize = 256 * 1024;
  };
  // The application installed by an applied update.
  struct Installed {
    uint16_t major = 0;
    uint16_t minor = 0;
    std::string desc;
  };
  struct Outcome {
    uint16_t status = 0;  // the bootloader status answered
    bool leave = false;   // the sensor leaves its bootloader after this answer
  };

  VirtualBootloader(Target target, std::set<uint32_t> waitOffsets)
      : target_(target), waitOffsets_(std::move(waitOffsets)) {}

  // One command 13 request's data (sub-command first).
  Outcome Handle(std::span<const uint8_t> data);
  // The application of the last applied update, if any.
  const std::optional<Installed>& Applied() const { return applied_; }

 private:
  enum class Stream { None, Descriptor, Image };
  struct Descriptor {
    uint16_t firmwareNumber = 0;
    uint16_t major = 0;
    uint16_t minor = 0;
    std::vector<uint16_t> printNumbers;
    uint32_t imageLength = 0;
    std::array<uint8_t, 32> hash{};
    std::string desc;
  };

  uint16_t Begin(std::span<const uint8_t> data);
  uint16_t Data(std::span<const uint8_t> data);
  uint16_t End();
  // The status that refuses the descriptor, or 1 (Ok) with `desc_` set.
  uint16_t CheckDescriptor();

  const Target target_;
  const std::set<uint32_t> waitOffsets_;
  Stream stream_ = Stream::None;
  uint32_t length_ = 0;
  std::vector<uint8_t> buf_;
  bool hashFailed_ = false;
  std::optional<Descriptor> desc_;  // the descriptor accepted by its end step
  bool imageOk_ = false;
  std::optional<Installed> applied_;
};

}  // namespace tarn::sim
