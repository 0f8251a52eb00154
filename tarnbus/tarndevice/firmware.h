// tarnbus/tarndevice/firmware: replacing a sensor's firmware. UpgradeFirmware runs the bootloader's steps
// (descriptor, image, apply, leave) with progress in three stages; the checks around it make sure that
// nothing is written to a sensor that the build was not made for: the firmware number, the hardware print
// number and the build's release state are checked against the sensor first, and the sizes are bounded.
//
// A firmware package is what the maker's server offers for a catalogue variant: one file that carries
// the descriptor and the image together, so the two can never be mixed up:
//   "TFWP", format 1, descriptor length (4 bytes little-endian), the descriptor, the image (the rest).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "common/error.h"
#include "common/sync.h"
#include "tarnbus/internal/tarnsensors/tarnsensors.h"
#include "tarnbus/tarndevice/tarndevice.h"

namespace tarn::tarnbus::tarndevice {

// Progress stages of an update.
inline constexpr int kStageDescriptor = 1;  // bytes of the descriptor passed, descriptor length
inline constexpr int kStageImage = 2;       // bytes of the image passed, image length
inline constexpr int kStageFinishing = 3;   // 0 of 1 before applying, 1 of 1 after leaving the bootloader
using UpgradeProgress = std::function<void(int stage, int64_t done, int64_t total)>;

// The largest image any sensor of the family can hold, and the largest descriptor a bootloader takes.
inline constexpr size_t kMaxFirmwareImage = 1024 * 1024;
inline constexpr size_t kMaxFirmwareDescriptor = 4096;

// Writes the descriptor, then the image, then applies the update and leaves the bootloader, reporting
// progress. Every error ends the update at once and is returned unchanged; a cancellation ends a stream
// write before its next piece (the apply and leave steps cannot be cancelled). The device must run its
// bootloader; nothing here checks what is written — see CheckCompatibility and CheckFirmwareFiles.
Status UpgradeFirmware(const TarnDevice& device, const Context& cancel, std::span<const uint8_t> descriptor,
                       std::span<const uint8_t> image, const UpgradeProgress& progress);

// What an update is checked against: the application firmware number the sensor is made for (from its
// factory data, else from its application record), its hardware print number, and the application
// version it has (when it reports one).
struct FirmwareTarget {
  uint32_t serial = 0;
  uint16_t firmwareNumber = 0;
  uint16_t printNumber = 0;
  std::optional<std::pair<uint16_t, uint16_t>> appVersion;  // major, minor
};

inline constexpr ErrorKind kNotInBootloader{"sensor not in its bootloader"};
inline constexpr ErrorKind kIncompatibleFirmware{"incompatible firmware"};
inline constexpr ErrorKind kBadFirmwareFile{"bad firmware file"};

// The target of a sensor in its bootloader; kNotInBootloader for one that runs its application, an error
// for one whose description does not say which firmware it takes.
Result<FirmwareTarget> TargetOf(const TarnDevice& device);

// Which release states may be installed. Approved builds always; the others only when asked for.
struct FirmwarePolicy {
  bool allowUntested = false;
  bool allowInternal = false;
};

// Whether the catalogue's variant of firmware `firmwareNumber` may be written to the target: the number
// must be the target's, the target's print number must be among the variant's, and its state allowed.
// The error (kIncompatibleFirmware) says why not.
Status CheckCompatibility(const FirmwareTarget& target, uint16_t firmwareNumber,
                          const tarnsensors::FirmwareVariant& variant, const FirmwarePolicy& policy);

// The newest variant of `firmware` that passes CheckCompatibility and has a download address.
std::optional<tarnsensors::FirmwareVariant> LatestCompatibleVariant(const tarnsensors::Firmware& firmware,
                                                                    const FirmwareTarget& target,
                                                                    const FirmwarePolicy& policy);

// Sizes of a descriptor and an image before anything is written: neither empty, neither larger than a
// sensor takes (kBadFirmwareFile).
Status CheckFirmwareFiles(std::span<const uint8_t> descriptor, std::span<const uint8_t> image);

struct FirmwarePackage {
  std::vector<uint8_t> descriptor;
  std::vector<uint8_t> image;
};
// Reads a package (kBadFirmwareFile for anything malformed, or sizes CheckFirmwareFiles refuses).
Result<FirmwarePackage> ParseFirmwarePackage(std::span<const uint8_t> bytes);
std::vector<uint8_t> MakeFirmwarePackage(std::span<const uint8_t> descriptor, std::span<const uint8_t> image);

}  // namespace tarn::tarnbus::tarndevice
