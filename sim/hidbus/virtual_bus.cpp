#include "sim/hidbus/virtual_bus.h"

#include <algorithm>
#include <condition_variable>
#include <deque>

#include "sim/device/virtual_sensor.h"

namespace tarn::sim {

using tarnbus::usb::DeviceInfo;
using tarnbus::usb::HidDevice;
using tarnbus::usb::kReportSize;

namespace {

class SensorPeripheral : public HidPeripheral {
 public:
  explicit SensorPeripheral(std::shared_ptr<VirtualSensor> s) : sensor_(std::move(s)) {}
  std::optional<HidReply> HandleOutputReport(std::span<const uint8_t> report) override {
    auto r = sensor_->HandleOutputReport(report);
    if (!r) return std::nullopt;
    return HidReply{std::vector<uint8_t>(r->bytes.begin(), r->bytes.end()), r->delay};
  }
  std::string SerialString() const override { return std::to_string(sensor_->Serial()); }
  std::string ProductString() const override { return sensor_->ProductString(); }

 private:
  std::shared_ptr<VirtualSensor> sensor_;
};

}  // namespace

std::shared_ptr<HidPeripheral> AsPeripheral(std::shared_ptr<VirtualSensor> sensor) {
  return std::make_shared<SensorPeripheral>(std::move(sensor));
}

// The state of one plugged device, shared by the bus and the device's open handles.
struct VirtualBus::Slot {
  DeviceInfo info;
  std::shared_ptr<HidPeripheral> device;
  bool failOpen = false;
  std::mutex mu;
  std::condition_variable cv;
  bool unplugged = false;  // under mu
};

namespace {

class VirtualHandle : public HidDevice {
 public:
  VirtualHandle(std::shared_ptr<VirtualBus::Slot> slot, std::shared_ptr<std::atomic<int>> counter)
      : slot_(std::move(slot)), counter_(std::move(counter)) {
    ++*counter_;
  }
  ~VirtualHandle() override { Close(); }

  Result<size_t> Write(std::span<const uint8_t> report) override {
    if (closed_) return Fail(Error::New("hid device closed"));
    if (report.empty() || report.size() > kReportSize + 1) return Fail(Error::New("invalid report length"));
    {
      std::lock_guard lock(slot_->mu);
      if (slot_->unplugged) return Fail(Error::New("No such device"));
    }
    // Like hidapi, a short report is padded with zeros to the device's report length.
    std::vector<uint8_t> padded(report.begin(), report.end());
    padded.resize(kReportSize + 1, 0);
    auto reply = slot_->device->HandleOutputReport(padded);
    if (reply) {
      reply->bytes.resize(std::min(reply->bytes.size(), kReportSize));
      std::lock_guard lock(slot_->mu);
      pending_.push_back({std::chrono::steady_clock::now() + reply->delay, std::move(reply->bytes)});
      std::stable_sort(pending_.begin(), pending_.end(),
                       [](const Pending& a, const Pending& b) { return a.ready < b.ready; });
      slot_->cv.notify_all();
    }
    return report.size();
  }

  Result<size_t> ReadTimeout(std::span<uint8_t> buf, std::chrono::milliseconds timeout) override {
    if (closed_) return Fail(Error::New("hid device closed"));
    const bool forever = timeout.count() < 0;
    const auto deadline =
        std::chrono::steady_clock::now() + (forever ? std::chrono::milliseconds(0) : timeout);
    std::unique_lock lock(slot_->mu);
    for (;;) {
      if (slot_->unplugged) return Fail(Error::New("No such device"));
      const auto now = std::chrono::steady_clock::now();
      if (!pending_.empty() && pending_.front().ready <= now) {
        auto bytes = std::move(pending_.front().bytes);
        pending_.pop_front();
        const size_t n = std::min(bytes.size(), buf.size());
        std::copy_n(bytes.begin(), n, buf.begin());
        return n;
      }
      if (woken_) {
        woken_ = false;
        return size_t{0};
      }
      if (!forever && now >= deadline) return size_t{0};
      if (pending_.empty() && forever) {
        slot_->cv.wait(lock);
        continue;
      }
      auto until = pending_.empty() ? deadline : pending_.front().ready;
      if (!forever) until = std::min(until, deadline);
      slot_->cv.wait_until(lock, until);
    }
  }

  void Wake() override {
    std::lock_guard lock(slot_->mu);
    woken_ = true;
    slot_->cv.notify_all();
  }

  void Close() override {
    if (!closed_) {
      closed_ = true;
      --*counter_;
    }
  }

 private:
  struct Pending {
    std::chrono::steady_clock::time_point ready;
    std::vector<uint8_t> bytes;
  };
  std::shared_ptr<VirtualBus::Slot> slot_;
  std::shared_ptr<std::atomic<int>> counter_;
  bool closed_ = false;          // the handle's user is one thread, like hidapi's
  std::deque<Pending> pending_;  // under slot_->mu
  bool woken_ = false;           // under slot_->mu
};

}  // namespace

VirtualBus::VirtualBus() : openHandles_(std::make_shared<std::atomic<int>>(0)) {}

VirtualBus::~VirtualBus() {
  std::lock_guard lock(mu_);
  for (auto& [path, slot] : slots_) {
    std::lock_guard l(slot->mu);
    slot->unplugged = true;
    slot->cv.notify_all();
  }
}

Status VirtualBus::Plug(const std::string& path, std::shared_ptr<HidPeripheral> device, PlugOptions options) {
  auto slot = std::make_shared<Slot>();
  slot->info.Path = path;
  slot->info.VendorID = options.vid;
  slot->info.ProductID = options.pid;
  slot->info.Serial = device->SerialString();
  slot->info.Release = options.release;
  slot->info.Manufacturer = options.manufacturer;
  slot->info.Product = device->ProductString();
  slot->info.UsagePage = 0xFF00;
  slot->info.Usage = 1;
  slot->info.Interface = 0;
  slot->info.Bus = tarnbus::usb::BusType::kUsb;
  slot->device = std::move(device);
  slot->failOpen = options.failOpen;
  std::lock_guard lock(mu_);
  if (!slots_.emplace(path, std::move(slot)).second) return Fail(Error(kPathInUse, "path in use: " + path));
  return Ok();
}

Status VirtualBus::Plug(const std::string& path, std::shared_ptr<VirtualSensor> sensor, PlugOptions options) {
  return Plug(path, AsPeripheral(std::move(sensor)), std::move(options));
}

bool VirtualBus::Unplug(const std::string& path) {
  std::shared_ptr<Slot> slot;
  {
    std::lock_guard lock(mu_);
    auto it = slots_.find(path);
    if (it == slots_.end()) return false;
    slot = std::move(it->second);
    slots_.erase(it);
  }
  std::lock_guard l(slot->mu);
  slot->unplugged = true;
  slot->cv.notify_all();
  return true;
}

std::vector<std::string> VirtualBus::Paths() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const auto& [path, slot] : slots_) out.push_back(path);
  return out;
}

std::vector<DeviceInfo> VirtualBus::Enumerate(uint16_t vid, uint16_t pid) {
  std::lock_guard lock(mu_);
  std::vector<DeviceInfo> out;
  for (const auto& [path, slot] : slots_) {
    if ((vid == 0 || slot->info.VendorID == vid) && (pid == 0 || slot->info.ProductID == pid)) {
      out.push_back(slot->info);
    }
  }
  return out;
}

Result<std::unique_ptr<HidDevice>> VirtualBus::OpenPath(const std::string& path) {
  std::lock_guard lock(mu_);
  auto it = slots_.find(path);
  if (it == slots_.end()) return Fail(Error::New("No such file or directory: " + path));
  if (it->second->failOpen) return Fail(Error::New("Permission denied: " + path));
  return std::unique_ptr<HidDevice>(std::make_unique<VirtualHandle>(it->second, openHandles_));
}

}  // namespace tarn::sim
