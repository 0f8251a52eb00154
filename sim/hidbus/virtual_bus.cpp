#include "sim/hidbus/virtual_bus.h"

#include <poll.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <set>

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
  bool unplugged = false;  // under mu
  std::set<int> alarms;    // under mu: the open handles' timer descriptors, fired at the unplug
};

struct VirtualBus::CpuCounters {
  std::atomic<bool> on{false};
  std::atomic<int64_t> writeNs{0};
  std::atomic<int64_t> readNs{0};
};

namespace {

int64_t ThreadCpuNs() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// Adds the calling thread's CPU time from construction to destruction to a counter, when counting.
class CpuSpan {
 public:
  CpuSpan(const VirtualBus::CpuCounters& c, std::atomic<int64_t>& sum)
      : sum_(c.on.load(std::memory_order_relaxed) ? &sum : nullptr), start_(sum_ ? ThreadCpuNs() : 0) {}
  ~CpuSpan() {
    if (sum_) sum_->fetch_add(ThreadCpuNs() - start_, std::memory_order_relaxed);
  }
  CpuSpan(const CpuSpan&) = delete;
  CpuSpan& operator=(const CpuSpan&) = delete;

 private:
  std::atomic<int64_t>* sum_;
  int64_t start_;
};

// Sets a timer descriptor to expire at `at` on the monotonic clock (steady_clock's); a time already
// past expires it at once.
void FireAt(int timerFd, std::chrono::steady_clock::time_point at) {
  const auto ns = std::max<int64_t>(
      1, std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count());
  itimerspec its{};
  its.it_value.tv_sec = static_cast<time_t>(ns / 1000000000);
  its.it_value.tv_nsec = static_cast<long>(ns % 1000000000);
  timerfd_settime(timerFd, TFD_TIMER_ABSTIME, &its, nullptr);
}

void FireNow(int timerFd) { FireAt(timerFd, std::chrono::steady_clock::time_point{}); }

// One open handle. A read sleeps in poll() on a timer descriptor, as the system backend sleeps on the
// hidraw node: whatever should end the read (an answer falling due, a wake, the unplug) sets the timer
// to that moment. So the reader wakes once per answer, when it is due, and never early only to learn
// when that will be.
class VirtualHandle : public HidDevice {
 public:
  VirtualHandle(std::shared_ptr<VirtualBus::Slot> slot, std::shared_ptr<std::atomic<int>> counter,
                std::shared_ptr<VirtualBus::CpuCounters> cpu, int timerFd)
      : slot_(std::move(slot)), counter_(std::move(counter)), cpu_(std::move(cpu)), timerFd_(timerFd) {
    ++*counter_;
    std::lock_guard lock(slot_->mu);
    slot_->alarms.insert(timerFd_);
    if (slot_->unplugged) FireNow(timerFd_);
  }
  ~VirtualHandle() override {
    Close();
    {
      std::lock_guard lock(slot_->mu);
      slot_->alarms.erase(timerFd_);
    }
    ::close(timerFd_);
  }

  Result<size_t> Write(std::span<const uint8_t> report) override {
    const CpuSpan span(*cpu_, cpu_->writeNs);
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
      armLocked();
    }
    return report.size();
  }

  Result<size_t> ReadTimeout(std::span<uint8_t> buf, std::chrono::milliseconds timeout) override {
    const CpuSpan span(*cpu_, cpu_->readNs);
    if (closed_) return Fail(Error::New("hid device closed"));
    const bool forever = timeout.count() < 0;
    const auto deadline =
        std::chrono::steady_clock::now() + (forever ? std::chrono::milliseconds(0) : timeout);
    for (;;) {
      std::chrono::steady_clock::time_point now;
      {
        std::lock_guard lock(slot_->mu);
        if (slot_->unplugged) return Fail(Error::New("No such device"));
        now = std::chrono::steady_clock::now();
        if (!pending_.empty() && pending_.front().ready <= now) {
          auto bytes = std::move(pending_.front().bytes);
          pending_.pop_front();
          settleLocked();
          const size_t n = std::min(bytes.size(), buf.size());
          std::copy_n(bytes.begin(), n, buf.begin());
          return n;
        }
        if (woken_) {
          woken_ = false;
          settleLocked();
          return size_t{0};
        }
        if (!forever && now >= deadline) return size_t{0};
      }
      // Until the timer fires or the read's own limit passes. A stale expiry only makes the loop look
      // once more.
      pollfd p{timerFd_, POLLIN, 0};
      timespec left{};
      if (!forever) {
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - now).count();
        left.tv_sec = static_cast<time_t>(ns / 1000000000);
        left.tv_nsec = static_cast<long>(ns % 1000000000);
      }
      if (::ppoll(&p, 1, forever ? nullptr : &left, nullptr) > 0) drainTimer();
    }
  }

  void Wake() override {
    std::lock_guard lock(slot_->mu);
    woken_ = true;
    armLocked();
  }

  void Close() override {
    if (!closed_.exchange(true)) --*counter_;
  }

 private:
  struct Pending {
    std::chrono::steady_clock::time_point ready;
    std::vector<uint8_t> bytes;
  };

  // Sets the timer to the next moment a read must end: at once for a wake or an unplug, else when the
  // first answer falls due. Nothing waiting: it stays as it is.
  void armLocked() {
    if (woken_ || slot_->unplugged) {
      FireNow(timerFd_);
    } else if (!pending_.empty()) {
      FireAt(timerFd_, pending_.front().ready);
    }
  }
  // After a read took what ended it: forget expiries so far and arm for whatever still waits.
  void settleLocked() {
    drainTimer();
    armLocked();
  }
  void drainTimer() {
    uint64_t expired = 0;
    (void)!::read(timerFd_, &expired, sizeof expired);  // non-blocking: fails when none is pending
  }

  std::shared_ptr<VirtualBus::Slot> slot_;
  std::shared_ptr<std::atomic<int>> counter_;
  std::shared_ptr<VirtualBus::CpuCounters> cpu_;
  const int timerFd_;  // owned; non-blocking
  // Read by the writing and the reading thread (a transport writes from the caller of an exchange
  // while its I/O worker reads); set by Close, which runs when neither does.
  std::atomic<bool> closed_{false};
  std::deque<Pending> pending_;  // under slot_->mu
  bool woken_ = false;           // under slot_->mu
};

}  // namespace

VirtualBus::VirtualBus()
    : openHandles_(std::make_shared<std::atomic<int>>(0)), cpu_(std::make_shared<CpuCounters>()) {}

void VirtualBus::CountDeviceCpu(bool on) { cpu_->on.store(on); }

VirtualBus::DeviceCpu VirtualBus::DeviceCpuTime() const {
  return {std::chrono::nanoseconds(cpu_->writeNs.load()), std::chrono::nanoseconds(cpu_->readNs.load())};
}

VirtualBus::~VirtualBus() {
  std::lock_guard lock(mu_);
  for (auto& [path, slot] : slots_) {
    std::lock_guard l(slot->mu);
    slot->unplugged = true;
    for (int fd : slot->alarms) FireNow(fd);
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
  for (int fd : slot->alarms) FireNow(fd);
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
  const int timerFd = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
  if (timerFd < 0) return Fail(Error::New(std::string("timerfd: ") + std::strerror(errno)));
  return std::unique_ptr<HidDevice>(std::make_unique<VirtualHandle>(it->second, openHandles_, cpu_, timerFd));
}

}  // namespace tarn::sim
