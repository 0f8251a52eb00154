// tarnbus/usb: the HID transport of Tarnbus packets (TarnbusUsb) and the hot-plug listener that finds the
// family's sensors (Listener), both on the HidApi seam.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "common/error.h"
#include "common/sync.h"
#include "tarnbus/packet.h"
#include "tarnbus/usb/hidapi.h"

namespace tarn::tarnbus::usb {

inline constexpr ErrorKind kHidDeviceClosed{"hid device closed"};
inline constexpr ErrorKind kTxError{"tx error"};
inline constexpr ErrorKind kRxTimeout{"rx timeout"};
inline constexpr ErrorKind kRxError{"rx error"};

// Carries one Tarnbus packet per HID report over one opened device. A dedicated I/O worker thread is the
// only one that reads the device: it waits in the read without a time-out, so an idle transport sleeps,
// and hands each report it reads to the waiting Transfer. Transfer writes its request itself, on the
// caller's thread under the transport's lock, so an exchange costs no wake-up of the worker for the
// request: only the answer wakes it (and it wakes the caller). Close wakes the worker
// (HidDevice::Wake). Open from creation until Close or until a read fails (unplug); never reopened.
class TarnbusUsb : public Bus, public std::enable_shared_from_this<TarnbusUsb> {
 public:
  // Takes over an opened device. The worker is not running yet: call RunIoWorker once.
  TarnbusUsb(std::unique_ptr<HidDevice> device, DeviceInfo info);
  // Closes the transport if still open and waits for the worker. The close callback may drop the last
  // reference (the transport must be owned by a shared_ptr): the worker then destroys it once its
  // shutdown is complete.
  ~TarnbusUsb() override;
  TarnbusUsb(const TarnbusUsb&) = delete;
  TarnbusUsb& operator=(const TarnbusUsb&) = delete;

  // Starts the I/O worker; later calls do nothing.
  void RunIoWorker();

  // Returns once the worker has ended, the close callback has run and the device is closed. Does nothing
  // on a closed transport. Must not be called from the close callback.
  void Close() override;
  bool IsOpen() override;
  void OnClose(std::function<void()> callback) override;
  void Open() override;
  std::string Path() override;
  // One exchange, serialised per device: the answer, or "hid device closed", "tx error", "rx timeout",
  // "rx error: <parse error>". A CRC error or another sequence number is passed up with the packet.
  // The packet goes out as one whole output report (report ID 0x00, then 64 bytes, zero-padded); one
  // that does not fit is refused with "tx error" and never written. A write the device refuses is
  // "tx error: <the device's error>" at once: no answer can follow it.
  Result<TarnRxPkg> Transfer(TarnTxPkg& tx) override;
  // The opened device's record; none once closed.
  std::optional<tarnbus::usb::DeviceInfo> DeviceInfo();

 private:
  struct RxEntry {
    std::optional<TarnRxPkg> pkg;
    std::optional<Error> err;
  };

  void ioWorker();
  void close();

  const std::string serial_;  // for log lines; fixed at creation
  std::mutex lock_;           // all fields below; held for a whole exchange, so also for its write
  std::unique_ptr<HidDevice> hid_;
  tarnbus::usb::DeviceInfo info_;
  // Atomic rather than under lock_: set by Close (holding lock_) and by close() before it waits for
  // lock_; the worker reads it between reads, while a Transfer may hold lock_ waiting for its answer.
  std::atomic<bool> stopping_{false};
  Chan<RxEntry> rxChan_{0};

  std::mutex cbMu_;
  std::function<void()> onClose_;

  std::mutex workerMu_;
  std::thread worker_;
  bool started_ = false;
  // The device handle as the worker reads it. Transfer writes through hid_ under lock_ while the worker
  // may be in a read (the seam allows one write beside one read); Close only wakes it, under lock_
  // while hid_ is set; it is closed under lock_ after the worker's loop ended, when no write runs.
  HidDevice* io_ = nullptr;
};

}  // namespace tarn::tarnbus::usb
