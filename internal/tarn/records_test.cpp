/*
 * Checks the record JSON against fixed expected text and the properties reader against tables of
 * good and bad documents, plus the table of periods SamplePeriod must give for a loop's busy time.
 * Key order in the expected dumps is alphabetical because nlohmann::json keeps object keys sorted.
 */
#include "internal/tarn/records.h"

#include <gtest/gtest.h>

#include <limits>

#include "common/timeutil.h"
#include "internal/tarn/tarn.h"

namespace tarn::tarn {
namespace {

using std::chrono::milliseconds;

// The table expects steps at each bound: busy time up to 1000 ms keeps 1 s, up to 10000 ms gives
// 10 s, and from 10001 ms on the period is the next whole minute strictly above it, so 59999 gives
// 60000, 60000 and 75000 give 120000.
TEST(SamplePeriodTest, Table) {
  struct Case {
    milliseconds busy;
    milliseconds want;
  } cases[] = {
      {milliseconds(0), milliseconds(1000)},        {milliseconds(300), milliseconds(1000)},
      {milliseconds(350), milliseconds(1000)},      {milliseconds(1000), milliseconds(1000)},
      {milliseconds(1001), milliseconds(10000)},    {milliseconds(1200), milliseconds(10000)},
      {milliseconds(7000), milliseconds(10000)},    {milliseconds(10000), milliseconds(10000)},
      {milliseconds(10001), milliseconds(60000)},   {milliseconds(59999), milliseconds(60000)},
      {milliseconds(60000), milliseconds(120000)},  {milliseconds(75000), milliseconds(120000)},
      {milliseconds(120000), milliseconds(180000)},
  };
  for (const auto& c : cases) EXPECT_EQ(SamplePeriod(c.busy), c.want) << c.busy.count() << " ms";
}

TEST(RecordsJsonTest, DevicePropertiesKeysAndRoundTrip) {
  DeviceProperties p;
  p.Serial = 1234;
  p.Hash = "ABCDEFG";
  p.Name = "TH1";
  p.SwVers = "v1.4 (r2)";
  p.Channels[1] = {1, "Temperature", "°C", "%0.1f"};
  p.Channels[2] = {2, "Humidity", "%", "%0.0f"};
  // Assigning to Json calls the to_json overloads, so the channels come out as an object keyed "1"
  // and "2".
  const Json j = p;
  EXPECT_EQ(j.dump(), R"({"channels":{"1":{"fmt":"%0.1f","name":"Temperature","nb":1,"unit":"°C"},)"
                      R"("2":{"fmt":"%0.0f","name":"Humidity","nb":2,"unit":"%"}},)"
                      R"j("hash":"ABCDEFG","name":"TH1","serial":1234,"sw_vers":"v1.4 (r2)"})j");
  // Parsing the dump must give back an equal record, channel keys and nb fields included.
  auto back = ParseDeviceProperties(j.dump());
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(*back, p);
}

TEST(RecordsJsonTest, ParseDevicePropertiesErrors) {
  struct Case {
    std::string doc;
    bool ok;
  } cases[] = {
      {"{}", true},
      {R"({"serial":5,"extra":[1,2]})", true},
      {"null", true},
      {"", false},
      {"{", false},
      {"[]", false},
      {R"({"serial":-1})", false},
      {R"({"serial":4294967296})", false},
      {R"({"serial":"5"})", false},
      {R"({"name":5})", false},
      {R"({"channels":[]})", false},
      {R"({"channels":{"x":{}}})", false},
      {R"({"channels":{"256":{}}})", false},
      {R"({"channels":{"1":{"nb":300}}})", false},
      {R"({"channels":{"1":{"unit":1}}})", false},
  };
  // Only success or failure is compared; the false rows cover bad JSON, non-objects, negative or
  // oversized numbers, values of the wrong type, and channel keys that are not numbers up to 255.
  for (const auto& c : cases) EXPECT_EQ(static_cast<bool>(ParseDeviceProperties(c.doc)), c.ok) << c.doc;
}

TEST(RecordsJsonTest, LifecycleEventLeavesOutEmptyParts) {
  DeviceLifecycleEvent removed{"removed", 7, "HHHHHHH", nullptr, false, ""};
  // Null properties and an empty address drop out entirely, while online is written even when
  // false.
  EXPECT_EQ(Json(removed).dump(), R"({"hash":"HHHHHHH","online":false,"serial":7,"type":"removed"})");
  auto props = std::make_shared<DeviceProperties>();
  props->Serial = 7;
  DeviceLifecycleEvent added{"added", 7, "HHHHHHH", props, true, "TarnHub SN1234 - 3"};
  const Json j = added;
  EXPECT_EQ(j["address"], "TarnHub SN1234 - 3");
  EXPECT_EQ(j["online"], true);
  EXPECT_EQ(j["properties"]["serial"], 7);
}

TEST(RecordsJsonTest, MeasurementFloatsAndTimes) {
  const TimePoint t = *ParseRFC3339("2026-03-09T13:05:00.25Z");
  SensorMeasurement m{5, "AAAAAAA", {}};
  m.Values[1] = {{0.1f, t}};
  m.Values[2] = {{21.5f, t}};
  m.Values[3] = {{std::numeric_limits<float>::quiet_NaN(), t}};
  const Json j = m;
  const std::string text = j.dump();
  EXPECT_NE(text.find(R"("1":[{"time":)"), std::string::npos) << text;
  // 0.1f prints as 0.1, its shortest round-trip text, not the longer digits of its widening to
  // double.
  EXPECT_NE(text.find(R"("value":0.1})"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("value":21.5})"), std::string::npos) << text;
  // NaN cannot be a JSON number, so it is written as null.
  EXPECT_NE(text.find(R"("value":null})"), std::string::npos) << text;
  // The time is written in the local zone and reads back as the same instant.
  const std::string time = j["values"]["1"][0]["time"];
  EXPECT_EQ(time, FormatRFC3339Nano(t));
  EXPECT_EQ(*ParseRFC3339(time), t);
  EXPECT_NE(time.find(".25"), std::string::npos);
}

TEST(RecordsJsonTest, RecordingState) {
  EXPECT_EQ(Json(RecordingState{}).dump(), R"({"active":false})");
  Recording r{3, "R", *ParseRFC3339("2026-03-09T13:05:00Z"), TimePoint{}, R"({"description":"d"})"};
  Json j = RecordingState{true, r};
  EXPECT_EQ(j["recording"]["id"], 3);
  // End left at TimePoint{} means still running, so there is no end key; the valid properties text
  // is embedded as an object.
  EXPECT_FALSE(j["recording"].contains("end"));
  EXPECT_EQ(j["recording"]["properties"]["description"], "d");
  r.End = r.Start + std::chrono::seconds(5);
  EXPECT_TRUE(Json(r).contains("end"));
}

}  // namespace
}  // namespace tarn::tarn
