// tarnbus/tarndevice: the host's picture of one connected sensor, built by interrogating it once
// (identity, description, capabilities) and answering questions about channels, timing and value
// formatting from what it read, without further bus traffic.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "common/error.h"
#include "tarnbus/capabilities.h"
#include "tarnbus/discovery.h"
#include "tarnbus/tarnbus.h"

namespace tarn::tarnbus::tarndevice {

// Capabilities class numbers reported by Discover.
inline constexpr uint8_t kCapClassBootloader = 1;
inline constexpr uint8_t kCapClassMeasuring = 2;

// Immutable once built, so it may be read from several threads without a lock. The Tarnbus it refers
// to is not: its commands come from one thread at a time.
class TarnDevice {
 public:
  // Assembles a device from records already read (CreateTarnDevice uses it after interrogating).
  TarnDevice(std::shared_ptr<Tarnbus> bus, uint32_t serial, uint8_t capClassNb,
             std::optional<tarnbus::Description> description, std::optional<CapabilitiesClass> capClass);

  // The serial reported by Discover with bit 31 cleared.
  uint32_t Serial() const { return serial_; }
  // 1 = the sensor runs its bootloader, 2 = a measuring sensor.
  uint8_t CapClassNb() const { return capClassNb_; }
  // Model name and channel count from the class-2 capabilities record; empty and 0 without one.
  const std::string& Name() const { return name_; }
  uint8_t NbChannels() const { return nbChannels_; }
  const CapabilitiesClass* CapClass() const { return capClass_ ? &*capClass_ : nullptr; }
  const tarnbus::Description* Description() const { return description_ ? &*description_ : nullptr; }

  const std::shared_ptr<Tarnbus>& Bus() const { return bus_; }
  // The transport's path.
  std::string Address() const { return bus_ ? bus_->Path() : std::string(); }
  // "v%d.%d (%s)": major, minor and software description; "v0.0 ()" without a description.
  std::string SwVersString() const;
  // The capabilities record's hash; none without a record.
  std::optional<CapabilitiesClassHash> CapClassHash() const;

  // Per channel key (0-based); the empty text where the class-2 record has no such channel.
  std::string ChName(uint8_t ch) const;
  std::string ChSymbol(uint8_t ch) const;
  std::string ChUnit(uint8_t ch) const;
  std::string ChFmt(uint8_t ch) const;
  // The value in the channel's display format; the general "%g" form for a channel the record does not
  // have (or whose format is not a valid template); the empty text without a capabilities record.
  std::string FmtChValue(uint8_t ch, float value) const;

  // From the class-2 record; 0 without one.
  std::chrono::milliseconds ConversionTime() const;
  std::chrono::milliseconds PauseTime() const;
  // The autonomous-mode sample rate of an extension class 1 record, and whether there is one.
  std::pair<float, bool> AutonomousModeSampleRate() const;
  // The JSON form of the capabilities record; empty without a record or when it cannot be written.
  std::string CapabilitiesAsJson() const;
  bool IsBootloader() const { return capClassNb_ == kCapClassBootloader; }

 private:
  const CapabilitiesClass2* class2() const;
  const CapabilitiesClass2Channel* channel(uint8_t ch) const;

  std::shared_ptr<Tarnbus> bus_;
  uint32_t serial_ = 0;
  uint8_t capClassNb_ = 0;
  std::string name_;
  uint8_t nbChannels_ = 0;
  std::optional<CapabilitiesClass> capClass_;
  std::optional<tarnbus::Description> description_;
};

// Interrogates the sensor behind `bus`: Discover, Description, then (unless it runs its bootloader) the
// capabilities record and, when that announces one, its extension. The steps' errors come back wrapped
// as "discover: ", "description: ", "capabilities class: ", "capabilities class extension: "; the
// transport is left open on error.
Result<std::shared_ptr<const TarnDevice>> CreateTarnDevice(std::shared_ptr<Tarnbus> bus);

// JSON form: "serial", "cap_class_nb", "name", "nb_channels", and "cap_class" and "description" when
// present.
void to_json(nlohmann::json& j, const TarnDevice& d);

}  // namespace tarn::tarnbus::tarndevice
