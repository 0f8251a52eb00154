/*
 * Builds the host-side record of one sensor from what CreateTarnDevice reads over the bus, then
 * answers channel, timing and formatting queries from the stored records alone. Every class-2
 * query goes through class2(), which yields the record only when one is stored and its class is
 * the measuring one, so a bootloader sensor or a record of another class answers with empty texts
 * and zero times.
 */
#include "tarnbus/tarndevice/tarndevice.h"

#include <fmt/format.h>

#include "tarnbus/tarndevice/value_format.h"

namespace tarn::tarnbus::tarndevice {

TarnDevice::TarnDevice(std::shared_ptr<Tarnbus> bus, uint32_t serial, uint8_t capClassNb,
                       std::optional<tarnbus::Description> description,
                       std::optional<CapabilitiesClass> capClass)
    : bus_(std::move(bus)),
      serial_(serial & 0x7FFFFFFFu),
      capClassNb_(capClassNb),
      capClass_(std::move(capClass)),
      description_(std::move(description)) {
  // Name and channel count are copied once so Name() can hand out a reference; without a class-2
  // record they keep their empty and 0 defaults.
  if (const auto* c2 = class2()) {
    name_ = c2->Name;
    nbChannels_ = c2->NumberOfChannels;
  }
}

const CapabilitiesClass2* TarnDevice::class2() const {
  // A stored record of another class counts as none; GetCapabilitiesClass2 can itself return null,
  // which the callers treat the same way.
  return capClass_ && capClass_->Class == kCapClassMeasuring ? capClass_->GetCapabilitiesClass2() : nullptr;
}

const CapabilitiesClass2Channel* TarnDevice::channel(uint8_t ch) const {
  const auto* c2 = class2();
  if (c2 == nullptr) return nullptr;
  auto it = c2->Channels.find(ch);
  // Channels are looked up by key, not by position, so any uint8_t is accepted and a missing key
  // yields null.
  return it == c2->Channels.end() ? nullptr : &it->second;
}

std::string TarnDevice::SwVersString() const {
  if (!description_) return "v0.0 ()";
  return fmt::format("v{}.{} ({})", description_->SwMajor, description_->SwMinor, description_->SwDesc);
}

std::optional<CapabilitiesClassHash> TarnDevice::CapClassHash() const {
  if (!capClass_) return std::nullopt;
  return capClass_->Hash;
}

std::string TarnDevice::ChName(uint8_t ch) const {
  const auto* c = channel(ch);
  return c ? c->Name : std::string();
}

std::string TarnDevice::ChSymbol(uint8_t ch) const {
  const auto* c = channel(ch);
  return c ? c->Symbol : std::string();
}

std::string TarnDevice::ChUnit(uint8_t ch) const {
  const auto* c = channel(ch);
  return c ? c->Unit : std::string();
}

std::string TarnDevice::ChFmt(uint8_t ch) const {
  const auto* c = channel(ch);
  return c ? c->DisplayAccuracy.Fmt : std::string();
}

std::string TarnDevice::FmtChValue(uint8_t ch, float value) const {
  // Three outcomes: no record at all gives the empty text; a record without this channel,
  // including a record of another class, gives the general form; otherwise the channel's own
  // display format is used.
  if (!capClass_) return {};
  if (const auto* c = channel(ch)) return FormatValue(c->DisplayAccuracy.Fmt, value);
  return FormatGeneral(value);
}

std::chrono::milliseconds TarnDevice::ConversionTime() const {
  const auto* c2 = class2();
  return std::chrono::milliseconds(c2 ? c2->ConversionTime : 0);
}

std::chrono::milliseconds TarnDevice::PauseTime() const {
  const auto* c2 = class2();
  return std::chrono::milliseconds(c2 ? c2->PauseTime : 0);
}

std::pair<float, bool> TarnDevice::AutonomousModeSampleRate() const {
  // The rate is reported only for a measuring record whose extension is class 1 and actually holds
  // the class-1 alternative; every other combination yields (0, false).
  if (class2() == nullptr || !capClass_->ExtClass || capClass_->ExtClass->Class != 1) return {0.0f, false};
  if (const auto* e1 = std::get_if<CapabilitiesClassExtension1>(&capClass_->ExtClass->Value)) {
    return {e1->SampleRate, true};
  }
  return {0.0f, false};
}

std::string TarnDevice::CapabilitiesAsJson() const {
  if (!capClass_) return {};
  try {
    return capClass_->MarshalJSON().dump();
  } catch (const nlohmann::json::exception&) {
    // Texts from the sensor that are not UTF-8 cannot be written as JSON.
    return {};
  }
}

Result<std::shared_ptr<const TarnDevice>> CreateTarnDevice(std::shared_ptr<Tarnbus> bus) {
  auto disc = bus->Discover();
  // Each step stops at its first failure and prefixes the step's name to the error; the bus is not
  // closed on any of these paths.
  if (!disc) return Fail(Wrap(disc.error(), "discover: "));
  const uint8_t capClassNb = disc->Class;
  // The protocol version from Discover is set on the bus before the Description request and all
  // later ones.
  bus->SetProtoVersion(disc->Version);

  auto desc = bus->Description();
  if (!desc) return Fail(Wrap(desc.error(), "description: "));

  std::optional<CapabilitiesClass> capClass;
  // A sensor in its bootloader is asked for no capabilities and ends up with no record.
  if (capClassNb != kCapClassBootloader) {
    auto cc = bus->CapabilitiesClass(capClassNb);
    if (!cc) return Fail(Wrap(cc.error(), "capabilities class: "));
    // A record whose class differs from the one Discover reported, or that holds no class-2 value,
    // is dropped and the device keeps only the class number; the extension is requested only when
    // the class-2 record names a nonzero extension.
    if (cc->Class == capClassNb && cc->GetCapabilitiesClass2() != nullptr) {
      if (const uint8_t ext = cc->GetCapabilitiesClass2()->Extension; ext != 0) {
        auto e = bus->CapabilitiesClassExtension(ext);
        if (!e) return Fail(Wrap(e.error(), "capabilities class extension: "));
        cc->ExtClass = std::move(*e);
      }
      capClass = std::move(*cc);
    }
  }
  return std::make_shared<const TarnDevice>(std::move(bus), disc->Serial, capClassNb, std::move(*desc),
                                            std::move(capClass));
}

void to_json(nlohmann::json& j, const TarnDevice& d) {
  j = nlohmann::json::object();
  j["serial"] = d.Serial();
  j["cap_class_nb"] = d.CapClassNb();
  j["name"] = d.Name();
  j["nb_channels"] = d.NbChannels();
  // cap_class is written for any stored record whatever its class; description only when one was
  // read.
  if (const auto* cc = d.CapClass()) j["cap_class"] = cc->MarshalJSON();
  if (const auto* desc = d.Description()) j["description"] = *desc;
}

}  // namespace tarn::tarnbus::tarndevice
