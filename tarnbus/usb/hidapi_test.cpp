#include "tarnbus/usb/hidapi.h"

#include <gtest/gtest.h>

namespace tarn::tarnbus::usb {
namespace {

TEST(HidApi, WideToUtf8) {
  struct Case {
    std::wstring in;
    std::string want;
  } cases[] = {
      {L"", ""},
      {L"Kv2-QZA", "Kv2-QZA"},
      {std::wstring{0xE9}, "\xC3\xA9"},             // é
      {std::wstring{0x2082}, "\xE2\x82\x82"},       // subscript two
      {std::wstring{0x1F321}, "\xF0\x9F\x8C\xA1"},  // four bytes
      {std::wstring{0xD800}, "\xEF\xBF\xBD"},       // lone surrogate
      {std::wstring{0x110000}, "\xEF\xBF\xBD"},     // beyond Unicode
  };
  for (const auto& c : cases) EXPECT_EQ(WideToUtf8(c.in.c_str()), c.want);
  EXPECT_EQ(WideToUtf8(nullptr), "");
}

TEST(HidApi, DeviceInfoText) {
  DeviceInfo d{"/dev/hidraw3", 0x1209, 0x7A52, "4711", 0x100, "Norvik", "Kv2", 0xFF00, 1, 0, BusType::kUsb};
  EXPECT_EQ(d.String(), "{/dev/hidraw3 4617 31314 4711 256 Norvik Kv2 65280 1 0 1}");
}

}  // namespace
}  // namespace tarn::tarnbus::usb
