/*
 * Firmware handling for a sensor in its bootloader. TargetOf reads from the sensor's description
 * which firmware number, print number and version it has. CheckCompatibility and
 * LatestCompatibleVariant match catalogue variants against that target under a policy.
 * ParseFirmwarePackage and MakeFirmwarePackage convert between one package byte stream and its
 * descriptor and image, which CheckFirmwareFiles validates. UpgradeFirmware writes descriptor then
 * image, applies the update and leaves the bootloader, reporting progress per stage.
 */
#include "tarnbus/tarndevice/firmware.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <variant>

#include "tarnbus/bootloader.h"

namespace tarn::tarnbus::tarndevice {

namespace {
constexpr std::array<uint8_t, 4> kPackageMagic{'T', 'F', 'W', 'P'};
constexpr uint8_t kPackageFormat = 1;
// Header layout: 4 magic bytes, 1 format byte, then the descriptor length as 4 little-endian
// bytes, 9 bytes in all. The descriptor follows, then the image up to the end.
constexpr size_t kPackageHeader = kPackageMagic.size() + 1 + 4;
}  // namespace

Status UpgradeFirmware(const TarnDevice& device, const Context& cancel, std::span<const uint8_t> descriptor,
                       std::span<const uint8_t> image, const UpgradeProgress& progress) {
  Tarnbus& bus = *device.Bus();
  // The progress callback is optional, so report does nothing when it is empty.
  auto report = [&](int stage, int64_t done, int64_t total) {
    if (progress) progress(stage, done, total);
  };
  const auto descLen = static_cast<uint32_t>(descriptor.size());
  const auto imageLen = static_cast<uint32_t>(image.size());

  Reader d(descriptor);
  // Order matters: the descriptor goes before the image, and apply and leave come only after both.
  // TRY returns at the first failure, skipping the later steps.
  TRY(BootloaderWriteDesc(bus, cancel, d, descLen,
                          [&](uint32_t pos) { report(kStageDescriptor, pos, descLen); }));
  Reader i(image);
  TRY(BootloaderWriteImage(bus, cancel, i, imageLen,
                           [&](uint32_t pos) { report(kStageImage, pos, imageLen); }));
  // The finishing stage reports 0 of 1 before apply and leave, and 1 of 1 after both succeed.
  report(kStageFinishing, 0, 1);
  TRY(BootloaderApplyUpdate(bus));
  TRY(BootloaderLeave(bus));
  report(kStageFinishing, 1, 1);
  return Ok();
}

Result<FirmwareTarget> TargetOf(const TarnDevice& device) {
  if (!device.IsBootloader()) {
    return Fail(Error(kNotInBootloader,
                      fmt::format("sensor {} runs its application, not its bootloader", device.Serial())));
  }
  const auto* desc = device.Description();
  if (desc == nullptr) return Fail(Error::Format("sensor {} has no description", device.Serial()));
  FirmwareTarget t;
  t.serial = device.Serial();
  t.printNumber = desc->PrintNumber;
  bool haveNumber = false;
  // The otp1 number comes first. The application entry's number is used only without it, but its
  // version is always recorded.
  if (auto it = desc->Dict.find("otp1"); it != desc->Dict.end()) {
    if (const auto* otp = std::get_if<DescriptionOtp1>(&it->second)) {
      t.firmwareNumber = otp->ApplicationSwNumber;
      haveNumber = true;
    }
  }
  if (auto it = desc->Dict.find("application"); it != desc->Dict.end()) {
    if (const auto* app = std::get_if<DescriptionApplication>(&it->second)) {
      if (!haveNumber) t.firmwareNumber = app->SwNumber;
      haveNumber = true;
      t.appVersion = std::make_pair(app->SwMajor, app->SwMinor);
    }
  }
  if (!haveNumber) {
    return Fail(Error::Format("sensor {} does not report which firmware it takes", device.Serial()));
  }
  return t;
}

Status CheckCompatibility(const FirmwareTarget& target, uint16_t firmwareNumber,
                          const tarnsensors::FirmwareVariant& variant, const FirmwarePolicy& policy) {
  const std::string version = variant.Version.String();
  // The checks run in order (firmware number, print number, untested, internal), and the first
  // that fails gives the message.
  if (firmwareNumber != target.firmwareNumber) {
    return Fail(Error(kIncompatibleFirmware,
                      fmt::format("firmware {} {} is not for sensor {}, which takes firmware {}",
                                  firmwareNumber, version, target.serial, target.firmwareNumber)));
  }
  const auto& prints = variant.CompatiblePrintNumbers;
  if (std::find(prints.begin(), prints.end(), target.printNumber) == prints.end()) {
    return Fail(Error(kIncompatibleFirmware,
                      fmt::format("firmware {} {} does not run on print number {} (only on {})",
                                  firmwareNumber, version, target.printNumber, fmt::join(prints, ", "))));
  }
  using tarnsensors::FirmwareVariantState;
  if (variant.State == FirmwareVariantState::Untested && !policy.allowUntested) {
    return Fail(Error(kIncompatibleFirmware,
                      fmt::format("firmware {} {} is untested; allow untested builds to install it",
                                  firmwareNumber, version)));
  }
  if (variant.State == FirmwareVariantState::Internal && !policy.allowInternal) {
    return Fail(Error(kIncompatibleFirmware,
                      fmt::format("firmware {} {} is an internal build; allow internal builds to install it",
                                  firmwareNumber, version)));
  }
  return Ok();
}

std::optional<tarnsensors::FirmwareVariant> LatestCompatibleVariant(const tarnsensors::Firmware& firmware,
                                                                    const FirmwareTarget& target,
                                                                    const FirmwarePolicy& policy) {
  const tarnsensors::FirmwareVariant* best = nullptr;
  for (const auto& v : firmware.Variants) {
    // Variants without a Url are skipped, as are variants that fail CheckCompatibility.
    if (!v.Url || !CheckCompatibility(target, firmware.Number, v, policy)) continue;
    // With >=, among equal versions the later one in the list wins.
    if (best == nullptr || v.Version >= best->Version) best = &v;
  }
  if (best == nullptr) return std::nullopt;
  return *best;
}

Status CheckFirmwareFiles(std::span<const uint8_t> descriptor, std::span<const uint8_t> image) {
  if (descriptor.empty()) return Fail(Error(kBadFirmwareFile, "the descriptor is empty"));
  if (image.empty()) return Fail(Error(kBadFirmwareFile, "the image is empty"));
  if (descriptor.size() > kMaxFirmwareDescriptor) {
    return Fail(
        Error(kBadFirmwareFile, fmt::format("the descriptor has {} bytes, more than the {} a sensor takes",
                                            descriptor.size(), kMaxFirmwareDescriptor)));
  }
  if (image.size() > kMaxFirmwareImage) {
    return Fail(Error(kBadFirmwareFile, fmt::format("the image has {} bytes, more than any sensor holds ({})",
                                                    image.size(), kMaxFirmwareImage)));
  }
  return Ok();
}

Result<FirmwarePackage> ParseFirmwarePackage(std::span<const uint8_t> bytes) {
  if (bytes.size() < kPackageHeader ||
      !std::equal(kPackageMagic.begin(), kPackageMagic.end(), bytes.begin())) {
    return Fail(Error(kBadFirmwareFile, "not a firmware package"));
  }
  if (bytes[4] != kPackageFormat) {
    return Fail(Error(kBadFirmwareFile, fmt::format("firmware package format {} is not known", bytes[4])));
  }
  // Little-endian length, for example bytes 05 01 00 00 give 261.
  const uint64_t descLen =
      bytes[5] | (bytes[6] << 8) | (bytes[7] << 16) | (static_cast<uint64_t>(bytes[8]) << 24);
  // The first check ensures size >= 9, so the subtraction does not wrap. A length beyond the
  // remaining bytes means the package is truncated.
  if (descLen > bytes.size() - kPackageHeader) {
    return Fail(Error(kBadFirmwareFile, "the firmware package is cut short"));
  }
  const auto rest = bytes.subspan(kPackageHeader);
  FirmwarePackage p;
  p.descriptor.assign(rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(descLen));
  // There is no image length field, so the image is everything after the descriptor.
  p.image.assign(rest.begin() + static_cast<std::ptrdiff_t>(descLen), rest.end());
  // A package with an empty image or an oversized part is rejected here, after it has been split.
  TRY(CheckFirmwareFiles(p.descriptor, p.image));
  return p;
}

std::vector<uint8_t> MakeFirmwarePackage(std::span<const uint8_t> descriptor,
                                         std::span<const uint8_t> image) {
  std::vector<uint8_t> out(kPackageMagic.begin(), kPackageMagic.end());
  out.push_back(kPackageFormat);
  const auto n = static_cast<uint32_t>(descriptor.size());
  // Length written low byte first, matching the parser.
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(n >> (8 * i)));
  out.insert(out.end(), descriptor.begin(), descriptor.end());
  out.insert(out.end(), image.begin(), image.end());
  // The parts are not validated here, so an empty part is written as-is and rejected only when
  // parsed.
  return out;
}

}  // namespace tarn::tarnbus::tarndevice
