// tarnbus/usb/hidapi: the HID seam. HidApi enumerates HID devices by vendor/product ID and opens them by
// path; a HidDevice writes output reports and reads input reports with a time-out that another thread
// can cut short. The system backend enumerates through hidapi (hidraw) and reads and writes the hidraw
// node itself; the simulator's VirtualBus is the other implementation. The transport and the
// listener only ever see this interface.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "common/error.h"

namespace tarn::tarnbus::usb {

// Bus types as hidapi numbers them.
enum class BusType : int { kUnknown = 0, kUsb = 1, kBluetooth = 2, kI2c = 3, kSpi = 4 };

// The information record of one enumerated HID device. Strings are UTF-8.
struct DeviceInfo {
  std::string Path;  // platform device path; the key of a device in the listener
  uint16_t VendorID = 0;
  uint16_t ProductID = 0;
  std::string Serial;  // serial-number string; empty when the device has none
  uint16_t Release = 0;
  std::string Manufacturer;
  std::string Product;
  uint16_t UsagePage = 0;
  uint16_t Usage = 0;
  int Interface = -1;
  BusType Bus = BusType::kUnknown;

  // The default text form: all fields in order inside braces, separated by blanks.
  std::string String() const;
  bool operator==(const DeviceInfo&) const = default;
};

// A read time-out that waits until a report arrives, Wake is called or the device fails.
inline constexpr std::chrono::milliseconds kWaitForever{-1};

// One opened HID device. One thread may write while another reads (the transport writes from the
// thread of an exchange while its I/O worker reads); beyond that it is not thread-safe, apart from Wake:
// no two writes or two reads at once, and Close only when no write or read runs. Destruction closes it.
class HidDevice {
 public:
  virtual ~HidDevice() = default;
  // Writes one output report (report ID first). The error carries the backend's last error text.
  virtual Result<size_t> Write(std::span<const uint8_t> report) = 0;
  // Reads one input report (report ID removed) into buf, waiting at most `timeout` (kWaitForever, or
  // any negative time-out: no limit). 0 bytes: nothing arrived in time, or Wake was called. An error
  // means the device is gone or the handle is broken.
  virtual Result<size_t> ReadTimeout(std::span<uint8_t> buf, std::chrono::milliseconds timeout) = 0;
  // Makes the read under way return 0 bytes at once, or else the next one (wakes are not counted: any
  // number of them before a read ends one read). Any thread may call it, also during a read, but not
  // during or after Close.
  virtual void Wake() = 0;
  // Closes the handle; later calls fail. Idempotent.
  virtual void Close() = 0;
};

// The system backend's device: an opened hidraw node (the descriptor is taken over) read with poll(),
// and an eventfd that Wake signals. Any descriptor with report boundaries works, such as one end of a
// sequenced-packet socket pair. Fails when no eventfd can be made.
Result<std::unique_ptr<HidDevice>> HidDeviceFromFd(int fd);

// Enumeration and opening. Implementations are thread-safe.
class HidApi {
 public:
  virtual ~HidApi() = default;
  // The HID devices with this vendor/product ID (0 matches any), in the backend's order.
  virtual std::vector<DeviceInfo> Enumerate(uint16_t vid, uint16_t pid) = 0;
  // Opens a device by its path; the error carries the backend's last error text.
  virtual Result<std::unique_ptr<HidDevice>> OpenPath(const std::string& path) = 0;
};

// The system's HID devices through hidapi (hidraw). Initialises hidapi once, on first use; the error
// tells why hidapi could not start.
Result<std::shared_ptr<HidApi>> SystemHidApi();

// UTF-32 wide text (hidapi's strings on Linux) to UTF-8; invalid code points become U+FFFD.
std::string WideToUtf8(const wchar_t* text);

}  // namespace tarn::tarnbus::usb
