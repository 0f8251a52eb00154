// A Tarnbus transport that hands each packet straight to a VirtualSensor, without HID in between.
// It frames and times exchanges like the HID transport: report id 0 in front of the request, the
// sensor's 64-byte report decoded with RxPkgFromData, a 500 ms answer time-out, CRC mismatches passed
// up as packets.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "sim/device/virtual_sensor.h"
#include "tarnbus/packet.h"

namespace tarn::sim {

inline constexpr ErrorKind kBusClosed{"hid device closed"};
inline constexpr ErrorKind kRxTimeout{"rx timeout"};
inline constexpr ErrorKind kRxError{"rx error"};

struct InMemoryBusOptions {
  // Wait out the sensor's answer delays (and the time-out for missing answers) in real time. Off, an
  // exchange returns at once; a missing or late answer still fails with "rx timeout".
  bool realTime = true;
  std::chrono::milliseconds timeout{500};
};

class InMemoryBus : public tarnbus::Bus {
 public:
  InMemoryBus(std::shared_ptr<VirtualSensor> sensor, std::string path, InMemoryBusOptions options = {});
  ~InMemoryBus() override;

  void Close() override;
  bool IsOpen() override;
  void OnClose(std::function<void()> callback) override;
  void Open() override {}
  std::string Path() override;
  Result<tarnbus::TarnRxPkg> Transfer(tarnbus::TarnTxPkg& tx) override;

  const std::shared_ptr<VirtualSensor>& Sensor() const { return sensor_; }

 private:
  // Waits up to d unless the bus closes first; false when it closed.
  bool WaitOpen(std::unique_lock<std::mutex>& lk, std::chrono::milliseconds d);

  const std::shared_ptr<VirtualSensor> sensor_;
  const std::string path_;
  const InMemoryBusOptions options_;

  std::mutex transferMu_;  // one exchange at a time
  std::mutex mu_;          // open state and callback
  std::condition_variable cv_;
  bool open_ = true;
  std::function<void()> onClose_;
};

}  // namespace tarn::sim
