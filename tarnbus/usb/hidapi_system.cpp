/*
 * Provides the system HID backend. SystemHid enumerates through hidapi and copies each
 * hid_device_info record into a DeviceInfo. Opening does not go through hidapi: it opens the
 * device path directly and wraps the descriptor with HidDeviceFromFd into an FdDevice. An FdDevice
 * pairs that descriptor with a non-blocking eventfd, and ReadTimeout polls both, so a Wake from
 * another thread ends a waiting read. SystemHidApi runs hid_init once and returns the same shared
 * instance, or the same error, to every caller.
 */
#include <fcntl.h>
#include <hidapi.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <mutex>

#include "tarnbus/usb/hidapi.h"

namespace tarn::tarnbus::usb {

// Doubled braces are literal braces in fmt, and Bus prints as its number: "{/dev/hidraw3 4617
// 31314 ... 1}".
std::string DeviceInfo::String() const {
  return fmt::format("{{{} {} {} {} {} {} {} {} {} {} {}}}", Path, VendorID, ProductID, Serial, Release,
                     Manufacturer, Product, UsagePage, Usage, Interface, static_cast<int>(Bus));
}

std::string WideToUtf8(const wchar_t* text) {
  std::string out;
  if (text == nullptr) return out;
  for (const wchar_t* p = text; *p != 0; ++p) {
    auto c = static_cast<uint32_t>(*p);
    // Surrogates and values above U+10FFFF become U+FFFD, which the three-byte branch encodes as
    // EF BF BD, so the output is always valid UTF-8.
    if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = 0xFFFD;
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      // Two-byte form, for example U+00E9 becomes C3 A9.
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      // Four-byte form for U+10000 to U+10FFFF, for example U+1F321 becomes F0 9F 8C A1.
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

namespace {

// SystemHidApi calls this with nullptr to read hidapi's global error. Empty text is replaced by a
// fixed message.
std::string LastError(hid_device* dev) {
  std::string text = WideToUtf8(hid_error(dev));
  return text.empty() ? "unknown hid error" : text;
}

std::string ErrnoText(const char* what, int err) { return fmt::format("{}: {}", what, std::strerror(err)); }

// Reads and writes go straight to the hidraw node, as hidapi's own hidraw backend does, so that a read
// can wait in poll() for the node and an eventfd at once: the I/O worker then sleeps until a report
// arrives or it is given something to do, instead of waking on a timer.
class FdDevice : public HidDevice {
 public:
  FdDevice(int fd, int wake) : fd_(fd), wake_(wake) {}
  ~FdDevice() override { Close(); }

  Result<size_t> Write(std::span<const uint8_t> report) override {
    if (fd_ < 0) return Fail(Error::New("hid device closed"));
    for (;;) {
      // Only a signal interruption is retried. A short write count is returned as it is.
      const ssize_t n = ::write(fd_, report.data(), report.size());
      if (n >= 0) return static_cast<size_t>(n);
      if (errno != EINTR) return Fail(Error::New(ErrnoText("write", errno)));
    }
  }

  Result<size_t> ReadTimeout(std::span<uint8_t> buf, std::chrono::milliseconds timeout) override {
    if (fd_ < 0) return Fail(Error::New("hid device closed"));
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
    // poll takes whole milliseconds as an int: a negative time-out becomes -1 (no limit), and
    // larger values are clamped to INT_MAX.
    const int wait = timeout.count() < 0 ? -1 : static_cast<int>(std::min<int64_t>(timeout.count(), INT_MAX));
    int r;
    do {
      r = ::poll(fds, 2, wait);
    } while (r < 0 && errno == EINTR);
    if (r < 0) return Fail(Error::New(ErrnoText("poll", errno)));
    // r == 0 means the time-out passed with neither descriptor ready.
    if (r == 0) return size_t{0};
    // An unplugged node reports a hang-up or an error, possibly together with readable data.
    if (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) {
      return Fail(Error::New("read: unexpected poll error (device disconnected)"));
    }
    if (fds[0].revents & POLLIN) {
      // A report first: a wake that came meanwhile stays set and ends the next read.
      for (;;) {
        const ssize_t n = ::read(fd_, buf.data(), buf.size());
        if (n >= 0) return static_cast<size_t>(n);
        // EAGAIN is reported as nothing read.
        if (errno == EAGAIN || errno == EWOULDBLOCK) return size_t{0};
        if (errno != EINTR) return Fail(Error::New(ErrnoText("read", errno)));
      }
    }
    // This is reached when the eventfd is readable. Reading it resets its counter to zero, so any
    // number of wakes end one read.
    uint64_t count = 0;
    (void)!::read(wake_, &count, sizeof count);  // non-blocking: takes every wake so far
    return size_t{0};
  }

  // Adding 1 to the eventfd counter makes it readable until the next drain. The write's result is
  // ignored.
  void Wake() override {
    const uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
  }

  // fd_ guards both descriptors, so a second Close does nothing.
  void Close() override {
    if (fd_ >= 0) {
      ::close(fd_);
      ::close(wake_);
      fd_ = -1;
      wake_ = -1;
    }
  }

 private:
  int fd_;
  int wake_;
};

class SystemHid : public HidApi {
 public:
  std::vector<DeviceInfo> Enumerate(uint16_t vid, uint16_t pid) override {
    std::lock_guard lock(mu_);  // hidapi keeps its last global error per process
    std::vector<DeviceInfo> out;
    hid_device_info* list = hid_enumerate(vid, pid);
    for (hid_device_info* d = list; d != nullptr; d = d->next) {
      DeviceInfo info;
      // A null path becomes an empty string.
      info.Path = d->path != nullptr ? d->path : "";
      info.VendorID = d->vendor_id;
      info.ProductID = d->product_id;
      info.Serial = WideToUtf8(d->serial_number);
      info.Release = d->release_number;
      info.Manufacturer = WideToUtf8(d->manufacturer_string);
      info.Product = WideToUtf8(d->product_string);
      info.UsagePage = d->usage_page;
      info.Usage = d->usage;
      info.Interface = d->interface_number;
#if defined(HID_API_VERSION) && HID_API_VERSION >= HID_API_MAKE_VERSION(0, 13, 0)
      // Built only when hidapi is 0.13.0 or newer. With older versions Bus stays kUnknown.
      info.Bus = static_cast<BusType>(d->bus_type);
#endif
      out.push_back(std::move(info));
    }
    // The list is freed only after all its strings have been copied into the records.
    hid_free_enumeration(list);
    return out;
  }

  Result<std::unique_ptr<HidDevice>> OpenPath(const std::string& path) override {
    // The node is opened directly so that reads can be polled together with the eventfd. O_CLOEXEC
    // keeps the descriptor out of child processes.
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return Fail(Error::New(fmt::format("open {}: {}", path, std::strerror(errno))));
    return HidDeviceFromFd(fd);
  }

 private:
  std::mutex mu_;
};

}  // namespace

Result<std::unique_ptr<HidDevice>> HidDeviceFromFd(int fd) {
  // Non-blocking, so draining it in ReadTimeout never blocks. If it cannot be made, fd is closed,
  // because ownership passed with the call.
  const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    const int err = errno;
    ::close(fd);
    return Fail(Error::New(ErrnoText("eventfd", err)));
  }
  return std::unique_ptr<HidDevice>(std::make_unique<FdDevice>(fd, wake));
}

Result<std::shared_ptr<HidApi>> SystemHidApi() {
  // A function-local static is initialised once, even with concurrent callers. A failure is kept
  // too, so later calls return the same error without retrying hid_init.
  static const Result<std::shared_ptr<HidApi>> api = []() -> Result<std::shared_ptr<HidApi>> {
    if (hid_init() != 0) return Fail(Error::New("hid_init: " + LastError(nullptr)));
    return std::shared_ptr<HidApi>(std::make_shared<SystemHid>());
  }();
  return api;
}

}  // namespace tarn::tarnbus::usb
