// tarnctl watch --fast: one line per sample that a sensor in fast mode buffered, dated from its tick
// counter by the fast-mode measurement reader.
#include <fmt/format.h>

#include "tarnbus/tarndevice/readers.h"
#include "tools/tarnctl/commands.h"

namespace tarn::tarnctl {

void WatchFast(const std::shared_ptr<const tarnbus::tarndevice::TarnDevice>& d, const Context& stop,
               std::optional<int> count, std::mutex& outMu, std::ostream& out, std::ostream& err) {
  using namespace std::chrono_literals;
  auto reader = tarnbus::tarndevice::NewFastModeMeasurementReader(d);
  if (!reader->Start()) return;
  auto ch = reader->Ch();
  auto errors = reader->Err();
  const auto& bus = d->Bus();
  int printed = 0;
  // The queue is read with a short deadline so that the stop request and an unplug are seen promptly.
  while (!stop.Cancelled() && (!count || printed < *count)) {
    auto r = ch->ReceiveFor(100ms);
    if (r.status == tarnbus::tarndevice::MeasurementQueue::RecvStatus::kClosed) break;
    if (r.value) {
      const std::string line = ReadingLine(*d, (*r.value)->Time, (*r.value)->Value);
      std::lock_guard lock(outMu);
      out << line << '\n' << std::flush;
      ++printed;
    }
    // After an unplug every poll fails: the sensor is gone, not faulty.
    if (!bus->IsConnected()) break;
    if (auto e = errors->TryReceive()) {
      std::lock_guard lock(outMu);
      err << fmt::format("[{}] {}\n", d->Serial(), e->Message());
    }
  }
  reader->Stop();
}

}  // namespace tarn::tarnctl
