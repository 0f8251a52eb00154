#include "tarnbus/usb/tarnbus_usb.h"

#include <fmt/format.h>
#include <pthread.h>

#include <algorithm>
#include <array>
#include <vector>

#include "tarnbus/errors.h"
#include "tarnbus/log/log.h"
#include "tarnbus/usb/constants.h"

namespace tarn::tarnbus::usb {

namespace tlog = tarn::tarnbus::log;

TarnbusUsb::TarnbusUsb(std::unique_ptr<HidDevice> device, tarnbus::usb::DeviceInfo info)
    : serial_(info.Serial), hid_(std::move(device)), info_(std::move(info)), io_(hid_.get()) {}

TarnbusUsb::~TarnbusUsb() {
  Close();
  std::lock_guard lock(workerMu_);
  // Still joinable only when the worker itself dropped the last reference, at the very end of its
  // close(): the thread touches nothing of this object any more and ends by itself.
  if (worker_.joinable()) worker_.detach();
}

void TarnbusUsb::RunIoWorker() {
  std::lock_guard lock(workerMu_);
  if (started_) return;
  started_ = true;
  {
    std::lock_guard l(lock_);
    if (!hid_) return;  // closed before it ever ran
  }
  worker_ = std::thread([this] { ioWorker(); });
}

void TarnbusUsb::ioWorker() {
  pthread_setname_np(pthread_self(), "tarn-io");  // for tools: top -H, perf, the manager benchmark
  std::array<uint8_t, kReportSize> buf{};
  while (!stopping_.load()) {
    // One report. The worker sleeps here until one arrives, or until Close wakes it for the end: an idle
    // transport costs no wake-ups at all, and an exchange only the one of its answer.
    auto n = io_->ReadTimeout(buf, kWaitForever);
    if (!n) {
      tlog::Get().Error("[{}] {}, close loop", serial_, n.error().Message());
      break;
    }
    if (*n == 0) continue;

    auto decoded = RxPkgFromData(std::span<const uint8_t>(buf.data(), *n));
    if (decoded.pkg) {
      decoded.pkg->Ts = std::chrono::system_clock::now();
      if (tlog::Get().Enabled(tarn::log::Level::Debug)) {
        tlog::Get().Debug(">>> [{}] {}", serial_, decoded.pkg->String());
      }
    } else {
      tlog::Get().Warn("rx: {}: {}", decoded.err ? decoded.err->Message() : std::string("<nil>"),
                       BytesText(std::span<const uint8_t>(buf.data(), *n)));
    }
    // Hand over. A Transfer (or Close) already waiting takes it for sure, so the worker goes straight
    // back to its read instead of sleeping until the taker has run; with nobody waiting (a late or
    // unsolicited report) it waits until the next Transfer discards it or Close takes it.
    RxEntry entry{std::move(decoded.pkg), std::move(decoded.err)};
    if (!rxChan_.TrySend(entry)) (void)rxChan_.Send(std::move(entry));
  }
  close();
}

void TarnbusUsb::close() {
  // The close callback may let go of the last reference to this transport (a handler that forgets the
  // device once it is gone). This reference keeps the transport alive until close() is done; when it is
  // the last one, the destructor runs right here on the worker, after lock_ has been released, finds
  // the transport closed and has nothing left to wait for.
  const std::shared_ptr<TarnbusUsb> keep = weak_from_this().lock();
  // Before the lock, which an exchange may hold for up to its time-out: a Transfer that starts
  // meanwhile fails at once instead of writing to a device nobody reads any more.
  stopping_.store(true);
  std::lock_guard lock(lock_);
  rxChan_.Close();
  std::function<void()> cb;
  {
    std::lock_guard l(cbMu_);
    cb = onClose_;
  }
  if (cb) cb();
  if (hid_) {
    hid_->Close();
    hid_.reset();
  }
  tlog::Get().Debug("[{}] closed", serial_);
}

void TarnbusUsb::Close() {
  {
    std::unique_lock w(workerMu_);
    if (!started_) {
      // The worker never ran: nothing to stop, close right here.
      started_ = true;
      w.unlock();
      bool open;
      {
        std::lock_guard l(lock_);
        open = hid_ != nullptr;
      }
      if (open) close();
      return;
    }
  }
  bool drain = false;
  {
    // Under lock_: no exchange is under way, and none starts writing once stopping_ is set.
    std::lock_guard lock(lock_);
    if (hid_) {
      stopping_.store(true);
      hid_->Wake();  // the worker sees stopping_ at once
      drain = true;
    }
  }
  if (drain) {
    // Take whatever the worker hands over until its close() ends the queue.
    while (rxChan_.Receive()) {
    }
  }
  std::lock_guard w(workerMu_);
  if (worker_.joinable() && worker_.get_id() != std::this_thread::get_id()) worker_.join();
}

bool TarnbusUsb::IsOpen() {
  std::lock_guard lock(lock_);
  return hid_ != nullptr;
}

void TarnbusUsb::OnClose(std::function<void()> callback) {
  std::lock_guard lock(cbMu_);
  onClose_ = std::move(callback);
}

void TarnbusUsb::Open() {
  if (!IsOpen()) tlog::Get().Error("TarnbusUsb can't be opened if already closed");
}

std::string TarnbusUsb::Path() {
  std::lock_guard lock(lock_);
  return hid_ ? info_.Path : std::string();
}

std::optional<DeviceInfo> TarnbusUsb::DeviceInfo() {
  std::lock_guard lock(lock_);
  if (!hid_) return std::nullopt;
  return info_;
}

Result<TarnRxPkg> TarnbusUsb::Transfer(TarnTxPkg& tx) {
  std::lock_guard lock(lock_);
  // Closing (Close has begun, or the worker's read failed): the worker reads no answer any more.
  if (!hid_ || stopping_.load()) {
    tlog::Get().Debug("hid device closed");
    return Fail(kHidDeviceClosed);
  }
  // A late answer or an unsolicited report from before is not ours.
  (void)rxChan_.TryReceive();

  const Bytes packed = tx.Pack();
  if (packed.size() > kReportSize) {
    return Fail(Error(kTxError, fmt::format("tx error: a packet of {} bytes does not fit one {}-byte report",
                                            packed.size(), kReportSize)));
  }
  if (tlog::Get().Enabled(tarn::log::Level::Debug)) tlog::Get().Debug("<<< [{}] {}", serial_, tx.String());
  // Always the whole report: the report ID, the packet, zeros up to 64 bytes. hidraw passes on exactly
  // the bytes it is given, and a sensor may ignore a short report. Written here rather than by the
  // worker: handing the report over would wake the worker once more per exchange.
  std::array<uint8_t, 1 + kReportSize> report{};
  report[0] = kOutputReportId;
  std::copy(packed.begin(), packed.end(), report.begin() + 1);
  const auto written = hid_->Write(report);
  tx.Ts = std::chrono::system_clock::now();
  if (!written) {
    tlog::Get().Debug("[{}] write: {}", serial_, written.error().Message());
    return Fail(Error::WrapAs(kTxError, written.error(), "tx error: "));
  }

  auto r = rxChan_.ReceiveUntil(SteadyClock::now() + kAnswerTimeout);
  switch (r.status) {
    case Chan<RxEntry>::RecvStatus::kTimeout:
      tlog::Get().Debug("[{}] rx timeout", serial_);
      return Fail(kRxTimeout);
    case Chan<RxEntry>::RecvStatus::kClosed:
      // The worker's close() waits for this exchange, so the queue cannot end during it.
      return Fail(kHidDeviceClosed);
    case Chan<RxEntry>::RecvStatus::kValue:
      break;
  }
  RxEntry& entry = *r.value;
  if (entry.err && !Is(*entry.err, kCrcError)) return Fail(Error::WrapAs(kRxError, *entry.err, "rx error: "));
  if (entry.pkg) {
    if (entry.pkg->Seq != tx.Seq) {
      tlog::Get().Debug("[{}] seq number error: '{}' <-> '{}'", serial_, tx.String(), entry.pkg->String());
    }
    return std::move(*entry.pkg);
  }
  return Fail(kRxError);
}

}  // namespace tarn::tarnbus::usb
