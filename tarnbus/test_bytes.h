// For the protocol's tests: packets written as lists of small integers.
#pragma once

#include <initializer_list>

#include "tarnbus/packet.h"

namespace tarn::tarnbus {

inline Bytes B(std::initializer_list<int> v) {
  Bytes out;
  for (int x : v) out.push_back(static_cast<uint8_t>(x));
  return out;
}

}  // namespace tarn::tarnbus
