// internal/mqtt payload: the topics and message bodies the publisher sends. Pure functions, no I/O.
//
//   <prefix>/status                        "online" / "offline" (retained; "offline" is also the will)
//   <prefix>/sensors/<serial>/meta         the sensor's description, JSON (retained)
//   <prefix>/sensors/<serial>/availability "online" / "offline" (retained)
//   <prefix>/sensors/<serial>/reading      one message per reading, JSON (QoS 1, not retained)
//   <discovery>/sensor/tarn_<serial>/ch<n>/config   Home Assistant discovery, one per channel (retained)
//
// Reading times are RFC 3339 in UTC with milliseconds ("2026-03-09T13:05:00.250Z"); values are keyed
// by channel number from 1, as everywhere outside the protocol.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarn::mqtt {

struct ChannelMeta {
  std::string name;
  std::string unit;
  bool operator==(const ChannelMeta&) const = default;
};

struct SensorMeta {
  uint32_t serial = 0;
  std::string hash;
  std::string name;      // model name
  std::string firmware;  // software version text
  std::string address;   // TarnHub port or USB path; empty while offline
  bool online = false;
  std::map<uint8_t, ChannelMeta> channels;  // by channel number, from 1
  bool operator==(const SensorMeta&) const = default;
};

struct Reading {
  uint32_t serial = 0;
  std::string hash;
  int64_t timeMs = 0;                             // milliseconds since the Unix epoch
  std::vector<std::pair<uint8_t, float>> values;  // by channel number, ascending
};

std::string StatusTopic(std::string_view prefix);
std::string MetaTopic(std::string_view prefix, uint32_t serial);
std::string AvailabilityTopic(std::string_view prefix, uint32_t serial);
std::string ReadingTopic(std::string_view prefix, uint32_t serial);

// "YYYY-MM-DDTHH:MM:SS.mmmZ".
std::string UtcMillisText(int64_t ms);

// {"serial","hash","name","firmware","address","online","channels":{"1":{"name","unit"}}}
std::string MetaPayload(const SensorMeta& meta);
// {"time","serial","hash","values":{"1":21.5}}; a value that is not a finite number is null.
std::string ReadingPayload(const Reading& reading);

struct Message {
  std::string topic;
  std::string payload;
};
// One retained discovery message per channel, so that Home Assistant lists each channel as a sensor
// of one device, with its name and unit, available while both the publisher and the sensor are.
std::vector<Message> HomeAssistantDiscovery(const SensorMeta& meta, std::string_view prefix,
                                            std::string_view discoveryPrefix);

}  // namespace tarn::mqtt
