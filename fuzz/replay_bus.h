// A bus that answers every request with the next 64-byte slice of the fuzz input, decoded as the HID
// transport does, with the request's sequence number echoed so the exchange reaches the parsers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "tarnbus/scripted_bus.h"
#include "tarnbus/tarnbus.h"

namespace tarn::tarnbus::fuzz {

inline std::shared_ptr<ScriptedBus> ReplayBus(const uint8_t* data, size_t size) {
  auto bus = std::make_shared<ScriptedBus>();
  for (size_t at = 0; at < size; at += kMaxPacketSize) {
    const size_t n = std::min(kMaxPacketSize, size - at);
    bus->PushRaw(Bytes(data + at, data + at + n), /*echoSeq=*/true);
  }
  return bus;
}

}  // namespace tarn::tarnbus::fuzz
