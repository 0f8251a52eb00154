// The payload reader with the compact dictionary, and the measurement and status reply parsers.
#include <chrono>

#include "tarnbus/codec.h"
#include "tarnbus/measurement.h"

using namespace tarn::tarnbus;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> in(data, size);

  // Handlers that read more, less or nothing of their element; the parse must stay inside the data.
  Reader r(in);
  DictHandlers handlers;
  for (uint8_t key = 0; key < 32; ++key) {
    handlers[key] = [key](Reader& rr) -> tarn::Status {
      switch (key % 5) {
        case 0:
          return tarn::Ok();
        case 1:
          (void)TRY(rr.ReadPString());
          return tarn::Ok();
        case 2:
          (void)TRY(rr.ReadFloat32());
          (void)TRY(rr.ReadUint16());
          return tarn::Ok();
        case 3:
          (void)TRY(rr.ReadBytes(12));
          return tarn::Ok();
        default:
          if (rr.Len() > 100) return tarn::Fail(kPackageError);
          (void)rr.Seek(-1, Reader::Whence::Current);
          return tarn::Ok();
      }
    };
  }
  (void)r.CompactDictParser(handlers);

  (void)ParseReadCurrentData(in);
  for (uint8_t channels : {0, 1, 3, 8}) (void)ParseReadNewData(in, channels);
  std::vector<StatusEvent> events;
  (void)ParseStatusBatch(in, std::chrono::system_clock::now(), events);
  (void)ToValidUtf8(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
