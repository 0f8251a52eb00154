/*
 * Runs each Tarnbus exchange against a VirtualSensor in the same process. Transfer serialises
 * exchanges with transferMu_, packs the request behind a zero report-id byte, asks the sensor for
 * its reply, optionally waits out the reply's delay on cv_, and decodes the result. mu_ guards
 * open_ and the close callback. Close flips open_, wakes any Transfer that is waiting, and runs
 * the callback.
 */
#include "sim/device/in_memory_bus.h"

#include <vector>

namespace tarn::sim {

InMemoryBus::InMemoryBus(std::shared_ptr<VirtualSensor> sensor, std::string path, InMemoryBusOptions options)
    : sensor_(std::move(sensor)), path_(std::move(path)), options_(options) {}

InMemoryBus::~InMemoryBus() { Close(); }

// The callback is moved out under the lock and run after it is released, so it may call IsOpen or
// Path. A second Close returns early, so the callback runs at most once.
void InMemoryBus::Close() {
  std::function<void()> cb;
  {
    std::lock_guard lk(mu_);
    if (!open_) return;
    open_ = false;
    cb = std::move(onClose_);
    onClose_ = nullptr;
  }
  cv_.notify_all();
  if (cb) cb();
}

bool InMemoryBus::IsOpen() {
  std::lock_guard lk(mu_);
  return open_;
}

void InMemoryBus::OnClose(std::function<void()> callback) {
  std::lock_guard lk(mu_);
  onClose_ = std::move(callback);
}

std::string InMemoryBus::Path() {
  std::lock_guard lk(mu_);
  return open_ ? path_ : std::string();
}

// Returns true only if the full delay elapsed while the bus stayed open.
bool InMemoryBus::WaitOpen(std::unique_lock<std::mutex>& lk, std::chrono::milliseconds d) {
  cv_.wait_for(lk, d, [&] { return !open_; });
  return open_;
}

Result<tarnbus::TarnRxPkg> InMemoryBus::Transfer(tarnbus::TarnTxPkg& tx) {
  std::lock_guard exchange(transferMu_);
  if (!IsOpen()) return Fail(Error(kBusClosed));

  // The buffer is zero-filled, and the packed request is truncated at kMaxPacketSize.
  std::vector<uint8_t> report(1 + tarnbus::kMaxPacketSize, 0);
  const auto packed = tx.Pack();
  std::copy_n(packed.begin(), std::min(packed.size(), tarnbus::kMaxPacketSize), report.begin() + 1);
  tx.Ts = std::chrono::system_clock::now();
  auto reply = sensor_->HandleOutputReport(report);

  // A missing or too-late reply waits the whole timeout in real time; a close during any wait also
  // yields kRxTimeout.
  const bool timedOut = !reply || reply->delay > options_.timeout;
  if (options_.realTime) {
    std::unique_lock lk(mu_);
    if (!WaitOpen(lk, timedOut ? options_.timeout : reply->delay)) return Fail(Error(kRxTimeout));
  }
  if (timedOut) return Fail(Error(kRxTimeout));

  auto decoded = tarnbus::RxPkgFromData(reply->bytes);
  // A CRC error alone does not fail the exchange as long as a packet was decoded.
  if (decoded.err && !Is(*decoded.err, tarnbus::kCrcError))
    return Fail(Error::WrapAs(kRxError, *decoded.err, "rx error: "));
  if (!decoded.pkg) return Fail(Error(kRxError));
  decoded.pkg->Ts = std::chrono::system_clock::now();
  return std::move(*decoded.pkg);
}

}  // namespace tarn::sim
