// tarnbus/discovery: the Discover and Description replies, their parsers and JSON forms.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/error.h"

namespace tarn::tarnbus {

namespace tarnsensors {
class Models;
}

// Reply of the Discover command.
struct Discover {
  uint8_t Version = 0;  // protocol version
  uint32_t Serial = 0;
  uint8_t Class = 0;  // capabilities class number
};

// An optional sub-command: returns the request data bytes.
using DiscoverSubCmd = std::function<std::vector<uint8_t>()>;

struct DescriptionBootloader {
  uint16_t SwNumber = 0;
  uint16_t SwMinor = 0;
  uint16_t SwMajor = 0;
  std::string Desc;
};

struct DescriptionApplication {
  uint16_t SwNumber = 0;
  uint16_t SwMinor = 0;
  uint16_t SwMajor = 0;
  std::string Desc;
};

struct DescriptionOtp1 {
  uint32_t Serial = 0;
  uint16_t BootloaderSwNumber = 0;
  uint16_t ApplicationSwNumber = 0;
  uint16_t PrintNumber = 0;
  uint8_t HwConfig = 0;
};

// The 96-bit unique identifier, stored with its bytes reversed from the wire order.
using DescriptionUid96 = std::array<uint8_t, 12>;

using DescriptionDictValue =
    std::variant<DescriptionBootloader, DescriptionApplication, DescriptionOtp1, DescriptionUid96>;

// Reply of the Description command.
struct Description {
  std::string Name;  // from the catalogue by SwNumber; empty without a match
  uint16_t SwMinor = 0;
  uint16_t SwMajor = 0;
  uint16_t PrintNumber = 0;
  uint16_t SwNumber = 0;
  uint8_t HwConfig = 0;
  uint16_t ProdData = 0;
  std::string SwDesc;
  // Keys "bootloader", "application", "otp1", "uid96".
  std::map<std::string, DescriptionDictValue> Dict;
};

// Parses a Discover reply's data; "EOF" when it ends before the class byte.
Result<Discover> ParseDiscover(std::span<const uint8_t> data);
// Parses the whole assembled Description answer; the model name comes from `catalogue`.
Result<Description> ParseDescription(std::span<const uint8_t> answer, const tarnsensors::Models& catalogue);

void to_json(nlohmann::json& j, const Discover& d);
void to_json(nlohmann::json& j, const DescriptionBootloader& d);
void to_json(nlohmann::json& j, const DescriptionApplication& d);
void to_json(nlohmann::json& j, const DescriptionOtp1& d);
void to_json(nlohmann::json& j, const Description& d);

}  // namespace tarn::tarnbus
