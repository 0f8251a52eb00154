// Discover and Description: the parsers directly, and the commands over a bus replaying the input.
#include <nlohmann/json.hpp>

#include "fuzz/replay_bus.h"
#include "tarnbus/internal/tarnsensors/tarnsensors.h"

using namespace tarn::tarnbus;

// Runs the same input through ParseDiscover and ParseDescription directly, then through Discover
// and Description on a tarnbus whose bus replays the bytes as replies. Each description that
// parses is dumped as JSON. The one-model catalogue is built once, when the static is first
// initialized.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const tarnsensors::Models catalogue = [] {
    tarnsensors::Models m;
    tarnsensors::Model model;
    model.Name = "fuzz model";
    model.Firmware = tarnsensors::Firmware{.Number = 0x0101, .Variants = {}};
    m["fuzz"] = model;
    return m;
  }();

  const std::span<const uint8_t> in(data, size);
  (void)ParseDiscover(in);
  if (auto d = ParseDescription(in, catalogue)) (void)nlohmann::json(*d).dump();

  auto tb = CreateTarnbus(fuzz::ReplayBus(data, size));
  (void)tb->Discover();
  if (auto d = tb->Description(catalogue)) (void)nlohmann::json(*d).dump();
  return 0;
}
