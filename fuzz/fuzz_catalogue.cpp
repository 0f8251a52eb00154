// The sensor catalogue's JSON reader: any document is read into a catalogue or refused with an error,
// never a crash or an exception; a document that was read is read the same way twice.
#include <cstdlib>
#include <string_view>

#include "tarnbus/internal/tarnsensors/tarnsensors.h"

using namespace tarn::tarnbus::tarnsensors;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto first = ParseTarnSensors(text);
  if (!first) {
    if (first.error().Message().empty()) std::abort();
    return 0;
  }
  auto second = ParseTarnSensors(text);
  if (!second || second->Models.size() != first->Models.size() || second->Version != first->Version) {
    std::abort();
  }
  return 0;
}
