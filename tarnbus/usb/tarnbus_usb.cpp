#include "tarnbus/usb/tarnbus_usb.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <vector>

#include "tarnbus/errors.h"
#include "tarnbus/log/log.h"
#include "tarnbus/usb/constants.h"

namespace tarn::tarnbus::usb {

namespace tlog = tarn::tarnbus::log;

TarnbusUsb::TarnbusUsb(std::unique_ptr<HidDevice> device, tarnbus::usb::DeviceInfo info)
    : serial_(info.Serial),
      hid_(std::move(device)),
      info_(std::move(info)),
      txChan_(std::make_shared<Chan<std::shared_ptr<TxRequest>>>(1)),
      io_(hid_.get()) {}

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
  std::shared_ptr<Chan<std::shared_ptr<TxRequest>>> tx;
  {
    std::lock_guard l(lock_);
    tx = txChan_;
  }
  if (!tx) return;  // closed before it ever ran
  worker_ = std::thread([this, tx] { ioWorker(tx); });
}

void TarnbusUsb::ioWorker(std::shared_ptr<Chan<std::shared_ptr<TxRequest>>> tx) {
  for (;;) {
    // 1. Send a waiting request; a closed queue ends the loop once it is empty.
    std::shared_ptr<TxRequest> req;
    if (tx->Closed()) {
      auto v = tx->TryReceive();
      if (!v) break;
      req = std::move(*v);
    } else if (auto v = tx->TryReceive()) {
      req = std::move(*v);
    }
    if (req) {
      tlog::Get().Debug("<<< [{}] {}", serial_, req->pkg.String());
      // Always the whole report: the report ID, the packet, zeros up to 64 bytes. hidraw passes on
      // exactly the bytes it is given, and a sensor may ignore a short report.
      std::array<uint8_t, 1 + kReportSize> report{};
      report[0] = kOutputReportId;
      std::copy(req->packed.begin(), req->packed.end(), report.begin() + 1);
      // A failed write shows up as a missing answer.
      (void)io_->Write(report);
      std::lock_guard l(req->mu);
      req->written = std::chrono::system_clock::now();
    }

    // 2.-4. One report. The worker sleeps here until one arrives, or until Transfer or Close wakes it
    // for a packet to send or for the end: an idle transport costs no wake-ups at all.
    std::array<uint8_t, kReportSize> buf{};
    auto n = io_->ReadTimeout(buf, kWaitForever);
    if (!n) {
      tlog::Get().Error("[{}] {}, close loop", serial_, n.error().Message());
      break;
    }
    if (*n == 0) continue;

    // 5.-6. Parse and hand over; waits until a Transfer (or Close) takes it.
    auto decoded = RxPkgFromData(std::span<const uint8_t>(buf.data(), *n));
    if (decoded.pkg) {
      decoded.pkg->Ts = std::chrono::system_clock::now();
      tlog::Get().Debug(">>> [{}] {}", serial_, decoded.pkg->String());
    } else {
      tlog::Get().Warn("rx: {}: {}", decoded.err ? decoded.err->Message() : std::string("<nil>"),
                       BytesText(std::span<const uint8_t>(buf.data(), *n)));
    }
    (void)rxChan_.Send(RxEntry{std::move(decoded.pkg), std::move(decoded.err)});
  }
  close();
}

void TarnbusUsb::close() {
  // The close callback may let go of the last reference to this transport (a handler that forgets the
  // device once it is gone). This reference keeps the transport alive until close() is done; when it is
  // the last one, the destructor runs right here on the worker, after lock_ has been released, finds
  // the transport closed and has nothing left to wait for.
  const std::shared_ptr<TarnbusUsb> keep = weak_from_this().lock();
  std::lock_guard lock(lock_);
  if (txChan_) {
    txChan_->Close();
    txChan_.reset();
  }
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
    std::lock_guard lock(lock_);
    if (hid_) {
      if (txChan_) {
        txChan_->Close();
        txChan_.reset();
      }
      hid_->Wake();  // the worker sees the closed queue at once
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
  if (!hid_) {
    tlog::Get().Debug("hid device closed");
    return Fail(kHidDeviceClosed);
  }
  // A late answer or an unsolicited report from before is not ours.
  (void)rxChan_.TryReceive();

  auto req = std::make_shared<TxRequest>();
  req->packed = tx.Pack();
  req->pkg = tx;
  if (req->packed.size() > kReportSize) {
    return Fail(Error(kTxError, fmt::format("tx error: a packet of {} bytes does not fit one {}-byte report",
                                            req->packed.size(), kReportSize)));
  }
  if (!txChan_ || !txChan_->TrySend(req)) return Fail(kTxError);
  hid_->Wake();  // the worker may be asleep in its read

  auto r = rxChan_.ReceiveUntil(SteadyClock::now() + kAnswerTimeout);
  {
    std::lock_guard l(req->mu);
    if (req->written) tx.Ts = *req->written;
  }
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
