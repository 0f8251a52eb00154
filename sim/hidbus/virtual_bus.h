// sim/hidbus: a virtual HID bus. It implements the HidApi seam over virtual devices plugged at stable
// paths, so the real transport and listener run unchanged against simulated sensors. Devices can be
// plugged and unplugged at any time from any thread; handles of an unplugged device fail their reads
// and writes as the kernel's do, and a device plugged again at the same path is a new device.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/error.h"
#include "tarnbus/usb/constants.h"
#include "tarnbus/usb/hidapi.h"

namespace tarn::sim {

class VirtualSensor;

// One input report a device sends in answer to an output report, readable after `delay`.
struct HidReply {
  std::vector<uint8_t> bytes;  // at most 64 bytes, no report ID
  std::chrono::milliseconds delay{0};
};

// The device side of one virtual HID device. Implementations must be thread-safe.
class HidPeripheral {
 public:
  virtual ~HidPeripheral() = default;
  // One output report as the host writes it: report ID first, zero-padded to 65 bytes.
  virtual std::optional<HidReply> HandleOutputReport(std::span<const uint8_t> report) = 0;
  virtual std::string SerialString() const = 0;
  virtual std::string ProductString() const = 0;
};

// A virtual sensor as a HID peripheral: 64-byte input reports, the serial as a decimal text.
std::shared_ptr<HidPeripheral> AsPeripheral(std::shared_ptr<VirtualSensor> sensor);

struct PlugOptions {
  uint16_t vid = tarnbus::usb::kTarnVendorId;
  uint16_t pid = tarnbus::usb::kTarnProductId;
  std::string manufacturer = "Norvik";
  uint16_t release = 0x0100;
  // The path cannot be opened (as when another program holds the device exclusively).
  bool failOpen = false;
};

inline constexpr ErrorKind kPathInUse{"path in use"};

class VirtualBus : public tarnbus::usb::HidApi {
 public:
  VirtualBus();
  ~VirtualBus() override;

  // Plugs a device at `path`; fails when a device is plugged there already.
  Status Plug(const std::string& path, std::shared_ptr<HidPeripheral> device, PlugOptions options = {});
  Status Plug(const std::string& path, std::shared_ptr<VirtualSensor> sensor, PlugOptions options = {});
  // Unplugs the device at `path`; false when none is there. Open handles fail from now on.
  bool Unplug(const std::string& path);
  // Paths of the plugged devices, sorted.
  std::vector<std::string> Paths() const;
  // Handles opened and not yet closed, over all devices (plugged or not).
  int OpenHandles() const { return openHandles_->load(); }

  // CPU time spent inside the handles' writes and reads since CountDeviceCpu(true), summed over every
  // device, as the threads' CPU clocks measure it. The simulator has no threads of its own: a write
  // runs the virtual device (it computes the answer) on the writer's thread, and a read stands in for
  // the kernel's poll and read of a hidraw node. On real sensors neither cost is in the process, so a
  // benchmark subtracts them to see what the program itself uses. Off by default: each clock read is a
  // system call.
  struct DeviceCpu {
    std::chrono::nanoseconds write{0};
    std::chrono::nanoseconds read{0};
  };
  void CountDeviceCpu(bool on);
  DeviceCpu DeviceCpuTime() const;

  std::vector<tarnbus::usb::DeviceInfo> Enumerate(uint16_t vid, uint16_t pid) override;
  Result<std::unique_ptr<tarnbus::usb::HidDevice>> OpenPath(const std::string& path) override;

  struct Slot;         // one plugged device
  struct CpuCounters;  // the CPU counts, shared with the open handles

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<Slot>> slots_;
  std::shared_ptr<std::atomic<int>> openHandles_;
  std::shared_ptr<CpuCounters> cpu_;
};

}  // namespace tarn::sim
