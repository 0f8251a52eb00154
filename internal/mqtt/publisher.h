// internal/mqtt: the MQTT publisher. It sends each sensor's description (retained), every reading
// (QoS 1) and, as an option, Home Assistant discovery messages to one broker, through libmosquitto.
//
// The local database stays the record. The publisher keeps, per sensor, the time of the last reading
// the broker acknowledged. When the connection is lost (or the broker cannot keep up), readings of a
// running recording are not kept in memory: after reconnecting, the publisher reads what was stored
// since that mark back from the database and sends it, oldest first with the original times, up to a
// bound per sensor, then resumes live. Readings outside recordings that fall into an outage are
// dropped (they were never stored). Readings are sent in time order per sensor and never twice by
// the publisher itself; QoS 1 means a reading whose acknowledgement was lost with the connection can
// reach a subscriber a second time (with the same time).
//
// The On* entry points are called by the sensor manager's threads (measurement loops, the recording
// control). They only queue work under a short lock and never wait for the network or the database;
// a full queue drops the newest reading (a stored one is sent later from the database). All network
// and database work happens on the publisher's own thread and libmosquitto's network thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "common/error.h"
#include "internal/mqtt/config.h"

namespace tarn::db {
class Db;
}
namespace tarn::tarn {
struct SensorMeasurement;
struct DeviceLifecycleEvent;
struct Recording;
}  // namespace tarn::tarn

namespace tarn::mqtt {

// The bridge method that answers the status, and the event that tells the pages of a change.
inline constexpr const char* kStatusMethod = "GetMqttStatus";
inline constexpr const char* kStatusEvent = "mqtt-status";

struct PublisherStatus {
  bool enabled = false;
  // "off", "connecting", "connected", "waiting" (for the next connection attempt), "error" (the
  // settings file is unusable; nothing is sent).
  std::string state = "off";
  std::string broker;  // "host:port"
  bool connected = false;
  int64_t backlog = 0;  // stored readings waiting to be sent after an outage
  std::string lastError;
  uint64_t published = 0;  // readings the broker acknowledged
  uint64_t dropped = 0;    // readings outside recordings lost to outages or overload
  bool operator==(const PublisherStatus&) const = default;
};
// {"enabled","state","broker","connected","backlog","last_error","published","dropped"}
void to_json(nlohmann::json& j, const PublisherStatus& s);

class Publisher {
 public:
  struct Options {
    Config config;
    // Read back after an outage; may be null (then only live readings are sent).
    std::shared_ptr<db::Db> db;
    // Told of every change of state and, at most once a second, of the counts. Runs on the
    // publisher's thread.
    std::function<void(const PublisherStatus&)> onStatus;
    size_t queueCapacity = 8192;  // readings waiting for the publisher's thread
    size_t maxUnacked = 1000;     // readings handed to the broker connection and not yet acknowledged
    std::chrono::milliseconds retryMin{500};
    std::chrono::milliseconds retryMax{30'000};
    std::chrono::milliseconds connectTimeout{15'000};
  };

  // Starts the publisher's thread, which connects and keeps reconnecting. Fails only when the
  // password file cannot be read.
  static Result<std::unique_ptr<Publisher>> Start(Options options);
  ~Publisher();
  Publisher(const Publisher&) = delete;
  Publisher& operator=(const Publisher&) = delete;

  // Announces "offline", disconnects and ends the thread. Idempotent.
  void Stop();

  void OnMeasurement(const tarn::SensorMeasurement& m);
  void OnDeviceEvent(const tarn::DeviceLifecycleEvent& e);
  void OnRecording(const tarn::Recording& r, bool active);

  PublisherStatus Status() const;

  struct Impl;

 private:
  explicit Publisher(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The status to show when no publisher runs: off, or "error" with the reason (an unusable settings
// file).
PublisherStatus DisabledStatus(std::string error = {});

}  // namespace tarn::mqtt
