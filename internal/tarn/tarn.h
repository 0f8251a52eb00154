// internal/tarn: the sensor manager. It runs the USB listener, opens the family's sensors as they
// are plugged in, keeps one wrapper per serial number, stores each connected sensor's description,
// announces arrivals and departures, runs one measurement loop per connected sensor, and holds the
// running recording that the loops store values under.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/sync.h"
#include "internal/tarn/records.h"

namespace tarn::db {
class Db;
struct TimeValue;
}  // namespace tarn::db
namespace tarn::tarnbus {
class Bus;
class Tarnbus;
}  // namespace tarn::tarnbus
namespace tarn::tarnbus::tarndevice {
class TarnDevice;
}
namespace tarn::tarnbus::usb {
class HidApi;
class Listener;
class TarnbusUsb;
struct DeviceInfo;
}  // namespace tarn::tarnbus::usb
namespace tarn::tarnportinfo {
class UsbTopology;
}

namespace tarn::tarn {

inline constexpr ErrorKind kNotInitialized{"tarn is not initialized"};
inline constexpr ErrorKind kRecordingActive{"recording already active"};

// The sample period for a sensor whose conversion plus pause time is `busy`: 1 s up to 1 s, 10 s up
// to 10 s, else the whole minute above (exactly 60 s gives 120 s).
std::chrono::milliseconds SamplePeriod(std::chrono::milliseconds busy);

// How long after a trigger the values are read: the conversion time plus 20 ms.
inline constexpr std::chrono::milliseconds kReadMargin{20};

// The manager's wrapper of one sensor (one per serial number it knows). It holds the device object
// of the sensor's current (or last) connection, the do-not-connect mark and the address text. All of
// it may be read and written from any thread.
class TarnDevice {
 public:
  explicit TarnDevice(std::shared_ptr<const tarnbus::tarndevice::TarnDevice> device);

  uint32_t Serial() const { return serial_; }
  // The device object of the current (or last) connection.
  std::shared_ptr<const tarnbus::tarndevice::TarnDevice> Device() const;
  // The text form of the capabilities hash ("" for a device without capabilities record).
  std::string HashText() const;

  DeviceProperties Properties() const;
  Result<std::string> PropertiesToJSON() const;

  bool IsOnline() const { return !Address().empty(); }
  std::string Address() const;
  bool DoNotConnect() const { return do_not_connect_.load(); }

 private:
  friend class Tarn;
  void SetDevice(std::shared_ptr<const tarnbus::tarndevice::TarnDevice> device);
  void SetAddress(std::string addr);
  void SetDoNotConnect(bool v) { do_not_connect_.store(v); }
  // Claims the wrapper for one connection; false when a connection already holds it.
  bool Claim() { return !connected_.exchange(true); }
  void Release() { connected_.store(false); }
  bool Connected() const { return connected_.load(); }

  const uint32_t serial_;
  mutable std::mutex mu_;
  std::shared_ptr<const tarnbus::tarndevice::TarnDevice> device_;  // guarded by mu_
  std::string addr_;                                               // guarded by mu_
  std::atomic<bool> do_not_connect_{false};
  std::atomic<bool> connected_{false};  // a handler owns a connection of this sensor
  // "added" was sent and its "removed" not yet: each arrival is matched by exactly one departure, also
  // when both the connection's end and the listener's unplug report would announce it.
  std::atomic<bool> announced_{false};
};

class Tarn;
using Option = std::function<void(Tarn&)>;

using DataCallback = std::function<void(const SensorMeasurement&)>;
using DeviceEventsCallback = std::function<void(const DeviceLifecycleEvent&)>;
using RecordingEventsCallback = std::function<void(const Recording&, bool active)>;
// The recording was stopped because its values could not be stored (a full disk, a file that cannot be
// written); `reason` is a sentence for the user ("recording stopped: disk full"). Told once per
// recording, after the recording events callback.
using RecordingFailedCallback = std::function<void(const Recording&, const std::string& reason)>;

Option WithDataCallback(DataCallback f);
Option WithDeviceEventsCallback(DeviceEventsCallback f);
Option WithRecordingEventsCallback(RecordingEventsCallback f);
Option WithRecordingFailedCallback(RecordingFailedCallback f);
// The HID access the listener uses: the real hidapi (default) or the simulator's virtual bus.
Option WithHidApi(std::shared_ptr<tarnbus::usb::HidApi> hid);
// Where HID paths are resolved to hub ports: the platform's provider (default) or the simulator's.
Option WithTopology(std::shared_ptr<tarnportinfo::UsbTopology> topology);
// No USB listener: connections come only through HandleConnection (tests, tools).
Option WithoutListener();
// Multiplies the loops' sample periods and read delays (tests run minute periods in milliseconds).
// Stamps stay wall-clock times.
Option WithTimeScale(double factor);
// The wall clock that stamps readings (default: the system clock). Pacing never reads it.
using WallClock = std::function<TimePoint()>;
Option WithWallClock(WallClock clock);

// The serial number the device model keeps for a sensor whose HID serial string (or Discover answer)
// reports `reported`: bit 31 cleared. Every serial the manager compares is of this width.
constexpr uint32_t DeviceSerial(uint32_t reported) { return reported & 0x7FFFFFFFu; }

class Tarn : public std::enable_shared_from_this<Tarn> {
 public:
  // Creates the manager, then creates, configures and starts its USB listener. `stop` ends every
  // measurement loop when cancelled; `db` may be null (the recording operations then fail).
  static std::shared_ptr<Tarn> New(std::shared_ptr<Context> stop, std::shared_ptr<db::Db> db,
                                   std::vector<Option> options = {});
  ~Tarn();
  Tarn(const Tarn&) = delete;
  Tarn& operator=(const Tarn&) = delete;

  // Stops the listener, ends every loop and waits until every connection handler has returned. The
  // programs call it on quit before they close the storage, so that no sensor is connected again
  // while they stop.
  void Shutdown();

  std::shared_ptr<TarnDevice> GetDevice(uint32_t serial) const;
  // Marks the sensor not to be connected and closes its bus, which ends its loop. Unknown serials
  // change nothing. Never fails.
  Status DeactivateDevice(uint32_t serial);

  Result<Recording> StartRecording(std::string_view name, std::string_view properties);
  Result<std::optional<Recording>> StopRecording();
  RecordingState GetRecordingState() const;

  // Wrappers currently known (connected, offline or deactivated), by serial.
  std::vector<std::shared_ptr<TarnDevice>> Devices() const;

  // Runs one connection on the calling thread, for as long as it lasts: interrogates the sensor,
  // announces it and measures it (the listener calls this for every device it opens). Returns at
  // once after Shutdown.
  void HandleConnection(std::shared_ptr<tarnbus::Bus> transport);

 private:
  struct Private {};

 public:
  Tarn(Private, std::shared_ptr<Context> stop, std::shared_ptr<db::Db> db);

 private:
  friend Option WithDataCallback(DataCallback);
  friend Option WithDeviceEventsCallback(DeviceEventsCallback);
  friend Option WithRecordingEventsCallback(RecordingEventsCallback);
  friend Option WithRecordingFailedCallback(RecordingFailedCallback);
  friend Option WithHidApi(std::shared_ptr<tarnbus::usb::HidApi>);
  friend Option WithTopology(std::shared_ptr<tarnportinfo::UsbTopology>);
  friend Option WithTimeScale(double);
  friend Option WithWallClock(WallClock);
  friend Option WithoutListener();

  // Listener callbacks.
  bool deviceFilter(const tarnbus::usb::DeviceInfo& info);
  void deviceHandler(std::shared_ptr<tarnbus::Bus> transport);
  void deviceUnplugged(const std::vector<tarnbus::usb::DeviceInfo>& list);

  void addDevice(const std::shared_ptr<TarnDevice>& wrapper);
  // Announces the removal ("removed"); the wrapper's place in the map is the caller's business.
  void removeDevice(const std::shared_ptr<TarnDevice>& wrapper);
  void handleNormalMode(const std::shared_ptr<TarnDevice>& wrapper);

  // A sensor's values that are still to be stored, per recording and channel, oldest first.
  struct PendingValues {
    int64_t recordingId;
    uint8_t channel;
    std::vector<std::optional<db::TimeValue>> values;
  };
  // Stores one reading under the recording, with the values still pending, in one commit. While another
  // process holds the file the values wait for the next reading; any other failure stops the recording.
  void storeReading(int64_t recordingId, uint32_t serial, const std::string& hash,
                    const std::vector<float>& values, TimePoint time, std::vector<PendingValues>& pending);
  // Stops the recording `id` (when it is still the active one) because storing failed, and tells it once.
  void recordingFailed(int64_t id, const Error& err);
  std::string addressOf(const std::string& path) const;

  // The device map: adding never replaces.
  std::shared_ptr<TarnDevice> addToMap(const std::shared_ptr<TarnDevice>& wrapper);
  // Looks up the wrapper of the device's serial (making and adding one when there is none) and claims
  // it for this connection, all under one lock; none when another connection holds it. The claimed
  // wrapper holds the new device object.
  std::shared_ptr<TarnDevice> claimWrapper(std::shared_ptr<const tarnbus::tarndevice::TarnDevice> device);
  // Removes the serial's wrapper unless a connection holds it; returns the removed one.
  std::shared_ptr<TarnDevice> forgetUnclaimed(uint32_t serial);

  // What a reading is stamped with and stored under: the wall-clock time at which its tick fell due
  // and the recording running then (0: none), both taken together under the recording lock.
  struct Stamp {
    TimePoint time;
    int64_t recordingId = 0;
  };
  Stamp stampAt(SteadyClock::time_point due) const;

  std::chrono::nanoseconds Scaled(std::chrono::nanoseconds d) const;

  std::shared_ptr<Context> stop_;  // a child of the caller's stop signal (Shutdown cancels it)
  std::shared_ptr<db::Db> db_;
  DataCallback data_callback_;
  DeviceEventsCallback device_events_;
  RecordingEventsCallback recording_events_;
  RecordingFailedCallback recording_failed_;
  std::shared_ptr<tarnbus::usb::HidApi> hid_;
  std::shared_ptr<tarnportinfo::UsbTopology> topology_;
  double time_scale_ = 1.0;
  WallClock wall_clock_ = [] { return std::chrono::system_clock::now(); };
  bool use_listener_ = true;

  mutable std::shared_mutex devices_mu_;
  std::map<uint32_t, std::shared_ptr<TarnDevice>> devices_;

  mutable std::shared_mutex recording_mu_;
  std::optional<Recording> active_record_;

  std::unique_ptr<tarnbus::usb::Listener> listener_;

  // Lets handler threads into the manager until Shutdown closes it, and counts those inside.
  // Shared with the threads, so that a late thread can still ask it after the manager is gone.
  struct HandlerGate {
    bool Enter();
    void Leave();
    void Close();  // refuses later entries and waits for those inside
    std::mutex mu;
    std::condition_variable cv;
    int running = 0;
    bool closed = false;
  };
  std::shared_ptr<HandlerGate> gate_ = std::make_shared<HandlerGate>();
  std::atomic<bool> shut_down_{false};
};

}  // namespace tarn::tarn
