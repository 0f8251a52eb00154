// Capabilities: the class 2 and extension parsers, their JSON forms read back, and the commands over a
// bus replaying the input.
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "fuzz/replay_bus.h"

using namespace tarn::tarnbus;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> in(data, size);
  if (auto c2 = ParseCapabilitiesClass2(in)) {
    CapabilitiesClass c{.Hash = {}, .Class = 2, .Value = *c2, .ExtClass = std::nullopt};
    const nlohmann::json j = c.MarshalJSON();
    (void)j.dump();
    // The JSON form must read back; after one round (null for a non-finite float reads back as 0) it
    // must be stable.
    auto back = CapabilitiesClass::UnmarshalJSON(j);
    if (!back) std::abort();
    const nlohmann::json j2 = back->MarshalJSON();
    auto again = CapabilitiesClass::UnmarshalJSON(j2);
    if (!again || again->MarshalJSON() != j2) std::abort();
  }
  (void)ParseCapabilitiesClassExtension1(in);

  auto tb = CreateTarnbus(fuzz::ReplayBus(data, size));
  if (auto c = tb->CapabilitiesClass(2)) {
    if (auto c2 = c->GetCapabilitiesClass2(); c2 && c2->Extension != 0) {
      if (auto e = tb->CapabilitiesClassExtension(c2->Extension); e && *e) c->ExtClass = **e;
    }
    (void)c->MarshalJSON().dump();
  }
  return 0;
}
