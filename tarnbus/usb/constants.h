// tarnbus/usb/constants: the built-in values of the USB transport and listener — the family's
// vendor/product ID pairs, the default product filters, the report size, the time-outs and periods.
// There is no run-time configuration; change them here.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace tarn::tarnbus::usb {

// The family's vendor/product ID pairs. The vendor is the shared open-hardware vendor ID 0x1209; the
// product IDs are this family's own choice: 0x7A52 for the sensors' own pair, which the listener
// enumerates first, and 0x7A53 for the second pair (sensors with the older USB descriptor set).
// packaging/linux/70-tarn-sensors.rules lists the same pairs; keep both in step.
inline constexpr uint16_t kTarnVendorId = 0x1209;
inline constexpr uint16_t kTarnProductId = 0x7A52;
inline constexpr uint16_t kTarnSecondVendorId = 0x1209;
inline constexpr uint16_t kTarnSecondProductId = 0x7A53;

// The default product filters: the exact product string, and the expression for the model-coded names
// ("Kv2-QZ" followed by a capital letter and anything).
inline constexpr std::string_view kDefaultProduct = "Kv2";
inline constexpr std::string_view kDefaultProductRegex = "(?:^Kv2-QZ[A-Z].*)";

// One packet per unnumbered HID report of 64 bytes; output reports carry the report ID 0x00 first.
inline constexpr size_t kReportSize = 64;
inline constexpr uint8_t kOutputReportId = 0x00;

// The longest a packet given to Transfer, or a Close, waits for the I/O worker to notice it. The worker
// sleeps in its read until a report arrives or it is woken, and it is woken at once for both, so this
// is a bound that holds with room to spare, not a period anything runs at.
inline constexpr std::chrono::milliseconds kReadWait{10};
// How long Transfer waits for the answer to its packet.
inline constexpr std::chrono::milliseconds kAnswerTimeout{500};
// The listener's polling period.
inline constexpr std::chrono::milliseconds kPollPeriod{500};

}  // namespace tarn::tarnbus::usb
