/*
 * Tests for the payload builders: topic layout, millisecond UTC times including a negative time,
 * the exact text of a reading with a non-finite value, the meta JSON, and Home Assistant discovery
 * per channel. A shared sample sensor has a temperature channel, a humidity channel whose unit is
 * renamed, and an unnamed channel with a unit outside the class table.
 */
#include "internal/mqtt/payload.h"

#include <gtest/gtest.h>

#include <cmath>

#include <nlohmann/json.hpp>

namespace tarn::mqtt {
namespace {

using Json = nlohmann::json;

// Channel 3 has no name and a unit ("counts") that is not in the class table, to test both
// fallbacks.
SensorMeta ThermoHygro() {
  SensorMeta m;
  m.serial = 1234;
  m.hash = "ABCDEFG";
  m.name = "Tarn TH2";
  m.firmware = "v1.3 (rel)";
  m.address = "TarnHub SN77 - 3";
  m.online = true;
  m.channels[1] = {"Temperature", "°C"};
  m.channels[2] = {"Humidity", "%RH"};
  m.channels[3] = {"", "counts"};
  return m;
}

TEST(MqttPayload, Topics) {
  EXPECT_EQ(StatusTopic("lab/a"), "lab/a/status");
  EXPECT_EQ(MetaTopic("lab/a", 1234), "lab/a/sensors/1234/meta");
  EXPECT_EQ(AvailabilityTopic("lab/a", 1234), "lab/a/sensors/1234/availability");
  // The largest serial checks the full unsigned range is printed.
  EXPECT_EQ(ReadingTopic("lab/a", 4294967295u), "lab/a/sensors/4294967295/reading");
}

TEST(MqttPayload, TimesAreUtcWithMilliseconds) {
  const struct {
    int64_t ms;
    const char* text;
  } cases[] = {
      {0, "1970-01-01T00:00:00.000Z"},
      {1773061500250, "2026-03-09T13:05:00.250Z"},
      {-1, "1969-12-31T23:59:59.999Z"},
  };
  // The -1 case checks that the milliseconds borrow from the previous second instead of printing a
  // negative fraction.
  for (const auto& c : cases) EXPECT_EQ(UtcMillisText(c.ms), c.text);
}

TEST(MqttPayload, ReadingCarriesTimeAndValuesByChannelNumber) {
  // NAN must come out as null, and 0.1f must print as 0.1 rather than its full float expansion.
  Reading r{1234, "ABCDEFG", 1773061500250, {{1, 21.5f}, {2, 0.1f}, {3, NAN}}};
  const std::string text = ReadingPayload(r);
  EXPECT_EQ(
      text,
      R"({"time":"2026-03-09T13:05:00.250Z","serial":1234,"hash":"ABCDEFG","values":{"1":21.5,"2":0.1,"3":null}})");
  // Besides the exact text, the result must be valid JSON.
  EXPECT_TRUE(Json::accept(text));
}

TEST(MqttPayload, MetaDescribesTheSensor) {
  auto j = Json::parse(MetaPayload(ThermoHygro()));
  EXPECT_EQ(j["serial"], 1234);
  EXPECT_EQ(j["hash"], "ABCDEFG");
  EXPECT_EQ(j["name"], "Tarn TH2");
  EXPECT_EQ(j["firmware"], "v1.3 (rel)");
  EXPECT_EQ(j["address"], "TarnHub SN77 - 3");
  EXPECT_EQ(j["online"], true);
  EXPECT_EQ(j["channels"]["2"], (Json{{"name", "Humidity"}, {"unit", "%RH"}}));

  SensorMeta bad = ThermoHygro();
  bad.name = "Tarn \xff";  // not UTF-8: still a message
  EXPECT_TRUE(Json::accept(MetaPayload(bad)));
}

TEST(MqttPayload, HomeAssistantDiscoveryPerChannel) {
  auto msgs = HomeAssistantDiscovery(ThermoHygro(), "lab", "homeassistant");
  // One message per channel, in ascending channel order.
  ASSERT_EQ(msgs.size(), 3u);
  EXPECT_EQ(msgs[0].topic, "homeassistant/sensor/tarn_1234/ch1/config");
  auto t = Json::parse(msgs[0].payload);
  EXPECT_EQ(t["name"], "Temperature");
  EXPECT_EQ(t["unique_id"], "tarn_1234_ch1");
  EXPECT_EQ(t["state_topic"], "lab/sensors/1234/reading");
  EXPECT_EQ(t["value_template"], "{{ value_json['values']['1'] }}");
  EXPECT_EQ(t["unit_of_measurement"], "°C");
  EXPECT_EQ(t["device_class"], "temperature");
  EXPECT_EQ(t["state_class"], "measurement");
  EXPECT_EQ(t["device"]["identifiers"][0], "tarn_1234");
  EXPECT_EQ(t["device"]["sw_version"], "v1.3 (rel)");
  ASSERT_EQ(t["availability"].size(), 2u);
  EXPECT_EQ(t["availability"][0]["topic"], "lab/status");
  EXPECT_EQ(t["availability"][1]["topic"], "lab/sensors/1234/availability");

  auto h = Json::parse(msgs[1].payload);
  EXPECT_EQ(h["device_class"], "humidity");
  EXPECT_EQ(h["unit_of_measurement"], "%") << "the unit Home Assistant expects for humidity";

  auto c = Json::parse(msgs[2].payload);
  // Without a name the channel is titled by its number, and an unknown unit gets no device class
  // but keeps its text.
  EXPECT_EQ(c["name"], "Channel 3");
  EXPECT_FALSE(c.contains("device_class"));
  EXPECT_EQ(c["unit_of_measurement"], "counts");
}

}  // namespace
}  // namespace tarn::mqtt
