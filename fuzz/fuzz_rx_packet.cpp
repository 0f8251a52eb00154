// Response and request decoding; a sound response must survive being packed and decoded again.
#include <cstdlib>

#include "tarnbus/packet.h"

using namespace tarn::tarnbus;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> in(data, size);

  auto rx = RxPkgFromData(in);
  if (!rx.pkg && !rx.err) std::abort();  // every outcome is a packet, an error, or both
  if (rx.pkg) {
    (void)rx.pkg->String();
    if (!rx.err) {
      TarnRxPkg copy = *rx.pkg;
      const Bytes again = copy.Pack();
      auto back = RxPkgFromData(again);
      if (!back.pkg || back.err || back.pkg->Data != rx.pkg->Data || back.pkg->Seq != rx.pkg->Seq ||
          back.pkg->Status.Value() != rx.pkg->Status.Value()) {
        std::abort();
      }
    }
  }

  auto tx = TxPkgFromData(in);
  if (tx.pkg) {
    (void)tx.pkg->String();
    if (!tx.err) {
      TarnTxPkg copy = *tx.pkg;
      auto back = TxPkgFromData(copy.Pack());
      if (!back.pkg || back.err || back.pkg->Data != tx.pkg->Data || back.pkg->Cmd != tx.pkg->Cmd)
        std::abort();
    }
  }
  return 0;
}
