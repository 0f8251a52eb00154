// sim/device: a virtual Tarn sensor — the device side of the Tarnbus protocol, byte for byte — and an
// in-memory transport that hands packets straight to it. Demo mode, the virtual HID bus and tests use it.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "common/error.h"
#include "sim/device/sensor_model.h"
#include "sim/device/sim_clock.h"
#include "sim/device/virtual_bootloader.h"
#include "tarnbus/config.h"
#include "tarnbus/packet.h"

namespace tarn::sim {

// One answer of a sensor: a 64-byte input report (no report id) and how long after the request the
// host can read it.
struct SensorReply {
  std::array<uint8_t, 64> bytes{};
  std::chrono::milliseconds delay{0};
};

// Faults a test or a demo can inject into the next answers.
enum class Fault {
  NotReady,  // answer "Not ready" instead of the real answer (LastRsp then gets the real one)
  BadCrc,    // the answer's CRC byte is wrong
  WrongSeq,  // the answer echoes another sequence number
  NoAnswer,  // no answer at all
  Late,      // the answer comes after the late delay
};

struct VirtualSensorOptions {
  uint64_t seed = 1;
  std::shared_ptr<SimClock> clock{};  // null: real time
  bool bootloader = false;            // the sensor runs its bootloader (capabilities class 1)
  std::string productString = "Kv2";
  std::chrono::milliseconds replyDelay{1};
  std::chrono::milliseconds lateDelay{700};  // used by Fault::Late; beyond the host's 500 ms time-out
  // Bootloader: the image offsets whose piece is answered "Ok_Wait", the application's flash size, and
  // what runs (under the sensor's lock: notify, do not call the sensor) when it leaves the bootloader
  // and restarts into its application — a real sensor drops off the USB bus then and comes back.
  std::set<uint32_t> bootloaderWaitOffsets{};
  uint32_t flashSize = 256 * 1024;
  std::function<void()> onLeaveBootloader{};
  // Fast mode: the sensor buffers samples at this rate (Hz) for ReadNewData. Unset, a model with an
  // autonomous-mode sample rate runs at that rate, other models buffer nothing.
  std::optional<float> fastModeRate{};
  // Signs the default calibration record; null: the simulator's demo key (DemoCalibrationKey).
  tarnbus::ConfigSigner calibrationSigner{};
};

// The two configuration records a sensor stores (commands 17 and 18).
enum class ConfigRecord { kUser, kCalibration };

// Thread-safe: every operation may be called from any thread.
class VirtualSensor {
 public:
  // The sensor's bus address; requests to other addresses get no answer.
  static constexpr uint8_t kAddr = 1;
  static constexpr uint8_t kProtocolVersion = 2;

  VirtualSensor(SensorModel model, uint32_t serial, VirtualSensorOptions options = {});

  // A sensor of a catalogue model, picked by key, display name or position in key order.
  static Result<std::unique_ptr<VirtualSensor>> FromCatalogue(std::string_view keyOrName, uint32_t serial,
                                                              VirtualSensorOptions options = {});
  static Result<std::unique_ptr<VirtualSensor>> FromCatalogue(size_t index, uint32_t serial,
                                                              VirtualSensorOptions options = {});

  // Takes one output report as the host writes it (report id 0x00 first, then the packet bytes, padded
  // with zeros), and returns what the sensor answers, if anything.
  std::optional<SensorReply> HandleOutputReport(std::span<const uint8_t> report);

  uint32_t Serial() const { return serial_; }
  // What the USB product string reads.
  std::string ProductString() const { return options_.productString; }
  const SensorModel& Model() const { return model_; }
  // Whether the sensor runs its bootloader now (it leaves it at the end of a firmware update).
  bool IsBootloader() const;
  uint8_t CapabilitiesClassNb() const { return IsBootloader() ? 1 : 2; }
  // The application version the sensor reports: the model's, or that of the last applied update.
  std::pair<uint16_t, uint16_t> SoftwareVersion() const;

  // The next `count` answers (only to command `onlyCmd` when given) get the fault. Faults of different
  // kinds combine; LastRsp requests count as answers of their own.
  void InjectFault(Fault fault, int count = 1, std::optional<uint8_t> onlyCmd = std::nullopt);
  void ClearFaults();

  // Configuration records (virtual_sensor_config.cpp). Each starts as the model's default: the user
  // record with the model's channels, the calibration record signed by the options' signer.
  std::vector<uint8_t> ConfigBlob(ConfigRecord record) const;
  // Stores a blob as it is (also an empty or damaged one, to test hosts against it).
  void SetConfigBlob(ConfigRecord record, std::vector<uint8_t> blob);
  // The password that unlocks reads and writes of the record (calibration reads need none); empty: no
  // password. A write's end step sets the lock password it carries as the new one.
  void SetConfigPassword(ConfigRecord record, std::vector<uint8_t> password);
  // Each write's end step answers "OkLater" this many times before its real answer.
  void SetConfigEndLater(int attempts);

  // Switches fast mode on at this rate (Hz), buffering from the next sample on, or off (none).
  void SetFastModeRate(std::optional<float> rate);

  // Adds a sensor status event (as the firmware logs status changes) at the current tick.
  void AddSensorStatusEvent(uint8_t status, uint16_t err1 = 0, uint32_t err2 = 0, uint8_t res = 0);

  // Introspection for tests.
  std::array<uint8_t, 4> CapabilitiesHash() const { return hash_; }
  // The full class-2 capabilities record and extension record as sent in segments.
  std::vector<uint8_t> CapabilitiesRecord() const { return capRecord_; }
  std::vector<uint8_t> DescriptionAnswer() const;
  // The values the channels have at sensor time t (time since power-up).
  std::vector<float> ValuesAt(SimClock::duration t) const;
  // Every decoded request, in order (including those that got no answer): the first kMaxKeptRequests
  // since the sensor was made or ClearRequests, so that a sensor measured for days (demo mode, long
  // runs) does not grow without end.
  static constexpr size_t kMaxKeptRequests = 4096;
  std::vector<tarnbus::TarnTxPkg> Requests() const;
  void ClearRequests();

 private:
  struct Answer {
    tarnbus::TarnBusStatus status;
    std::vector<uint8_t> data;
  };
  struct PendingFault {
    Fault fault;
    int count;
    std::optional<uint8_t> onlyCmd;
  };
  struct StatusEvent {
    SimClock::duration at;  // when it happens (events of a power-up are logged ahead)
    uint32_t tick;          // unique and increasing, so it can be at most a few ticks ahead of `at`
    bool system;
    uint8_t status;
    uint16_t err1;
    uint32_t err2;
    uint8_t res;
  };

  SimClock::duration Elapsed() const;  // sensor time since power-up
  uint32_t TickNow() const;            // 32 768 ticks per second
  bool TakeFault(Fault f, uint8_t cmd);
  void AdvanceConversion(SimClock::duration now);
  void AddEvent(StatusEvent ev);
  void PowerUpEvents(SimClock::duration at);

  Answer Execute(uint8_t cmd, const std::vector<uint8_t>& data);
  Answer Segment(const std::vector<uint8_t>& whole, const std::vector<uint8_t>& data, size_t prefixLen);
  Answer Capabilities(const std::vector<uint8_t>& data);
  Answer ReadCurrentData(const std::vector<uint8_t>& data);
  Answer ReadNewData();
  Answer StatusEvents(const std::vector<uint8_t>& data);
  Answer Reset(const std::vector<uint8_t>& data);
  Answer ConfigCommand(uint8_t cmd, const std::vector<uint8_t>& data);
  SensorReply Reply(const Answer& a, uint8_t seq, uint8_t cmd);
  Answer Bootloader(const std::vector<uint8_t>& data);
  std::vector<uint8_t> DescriptionRecord() const;  // for the current mode and software version

  const SensorModel model_;
  const uint32_t serial_;
  const VirtualSensorOptions options_;
  const std::shared_ptr<SimClock> clock_;
  const SimClock::time_point powerUp_;
  // Derived once: the answers that never change.
  std::vector<uint8_t> description_;
  std::vector<uint8_t> capRecord_;
  std::vector<uint8_t> extRecord_;
  std::array<uint8_t, 4> hash_{};
  std::vector<double> phases_;  // per channel: two phases and two periods

  mutable std::mutex mu_;
  std::vector<PendingFault> faults_;
  std::vector<tarnbus::TarnTxPkg> requests_;
  // Previous request and its answer, for LastRsp.
  std::optional<std::pair<uint8_t, std::vector<uint8_t>>> lastRequest_;
  std::optional<Answer> lastAnswer_;
  // Measurement state.
  bool converting_ = false;
  SimClock::duration conversionDone_{0};
  uint8_t counter_ = 0;
  std::vector<float> current_;
  uint64_t nextFastSample_ = 0;
  std::optional<float> fastRate_;  // samples per second in fast mode; none: no samples buffered
  std::vector<StatusEvent> events_;
  // Bootloader mode and the application an update installed.
  bool bootloader_ = false;
  std::optional<VirtualBootloader> blState_;
  std::optional<VirtualBootloader::Installed> installed_;
  // Configuration records and the state of their transfers, made on first use.
  struct ConfigStore;
  mutable std::shared_ptr<ConfigStore> config_;
  ConfigStore& Config() const;
};

}  // namespace tarn::sim
