#include <hidapi.h>

#include <fmt/format.h>

#include <mutex>

#include "tarnbus/usb/hidapi.h"

namespace tarn::tarnbus::usb {

std::string DeviceInfo::String() const {
  return fmt::format("{{{} {} {} {} {} {} {} {} {} {} {}}}", Path, VendorID, ProductID, Serial, Release,
                     Manufacturer, Product, UsagePage, Usage, Interface, static_cast<int>(Bus));
}

std::string WideToUtf8(const wchar_t* text) {
  std::string out;
  if (text == nullptr) return out;
  for (const wchar_t* p = text; *p != 0; ++p) {
    auto c = static_cast<uint32_t>(*p);
    if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = 0xFFFD;
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

namespace {

std::string LastError(hid_device* dev) {
  std::string text = WideToUtf8(hid_error(dev));
  return text.empty() ? "unknown hid error" : text;
}

class SystemDevice : public HidDevice {
 public:
  explicit SystemDevice(hid_device* dev) : dev_(dev) {}
  ~SystemDevice() override { Close(); }

  Result<size_t> Write(std::span<const uint8_t> report) override {
    if (dev_ == nullptr) return Fail(Error::New("hid device closed"));
    const int n = hid_write(dev_, report.data(), report.size());
    if (n < 0) return Fail(Error::New(LastError(dev_)));
    return static_cast<size_t>(n);
  }

  Result<size_t> ReadTimeout(std::span<uint8_t> buf, std::chrono::milliseconds timeout) override {
    if (dev_ == nullptr) return Fail(Error::New("hid device closed"));
    const int n = hid_read_timeout(dev_, buf.data(), buf.size(), static_cast<int>(timeout.count()));
    if (n < 0) return Fail(Error::New(LastError(dev_)));
    return static_cast<size_t>(n);
  }

  void Close() override {
    if (dev_ != nullptr) {
      hid_close(dev_);
      dev_ = nullptr;
    }
  }

 private:
  hid_device* dev_;
};

class SystemHid : public HidApi {
 public:
  std::vector<DeviceInfo> Enumerate(uint16_t vid, uint16_t pid) override {
    std::lock_guard lock(mu_);  // hidapi keeps its last global error per process
    std::vector<DeviceInfo> out;
    hid_device_info* list = hid_enumerate(vid, pid);
    for (hid_device_info* d = list; d != nullptr; d = d->next) {
      DeviceInfo info;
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
      info.Bus = static_cast<BusType>(d->bus_type);
#endif
      out.push_back(std::move(info));
    }
    hid_free_enumeration(list);
    return out;
  }

  Result<std::unique_ptr<HidDevice>> OpenPath(const std::string& path) override {
    std::lock_guard lock(mu_);
    hid_device* dev = hid_open_path(path.c_str());
    if (dev == nullptr) return Fail(Error::New(LastError(nullptr)));
    return std::unique_ptr<HidDevice>(std::make_unique<SystemDevice>(dev));
  }

 private:
  std::mutex mu_;
};

}  // namespace

Result<std::shared_ptr<HidApi>> SystemHidApi() {
  static const Result<std::shared_ptr<HidApi>> api = []() -> Result<std::shared_ptr<HidApi>> {
    if (hid_init() != 0) return Fail(Error::New("hid_init: " + LastError(nullptr)));
    return std::shared_ptr<HidApi>(std::make_shared<SystemHid>());
  }();
  return api;
}

}  // namespace tarn::tarnbus::usb
