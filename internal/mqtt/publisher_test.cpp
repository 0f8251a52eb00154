// The publisher against a real Mosquitto broker on 127.0.0.1, and against the real sensor manager with
// virtual sensors for the outage during a recording.
#include "internal/mqtt/publisher.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <set>

#include <nlohmann/json.hpp>

#include "common/floattext.h"
#include "common/timeutil.h"
#include "internal/mqtt/payload.h"
#include "internal/mqtt/test_broker.h"
#include "internal/tarn/tarn.h"
#include "internal/tarn/test_util.h"
#include "pkg/db/db.h"
#include "sim/demo.h"

namespace tarn::mqtt {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using ::tarn::testing::CapturedLog;
using ::tarn::testing::OpenDb;
using ::tarn::testing::TempDir;
using ::tarn::testing::WaitFor;
using testing::TestBroker;
using testing::TestCa;
using testing::TestSubscriber;

// Serial shared by most tests; it appears as "1234" in every expected topic, such as
// "lab/sensors/1234/reading".
constexpr uint32_t kSerial = 1234;

// Builds an "added" event whose channels are numbered from 1. Names and units repeat every three
// channels, so with channels = 2 the sensor has channel 1 Temperature in °C and channel 2 Humidity
// in %RH.
tarn::DeviceLifecycleEvent Added(uint32_t serial, int channels) {
  auto props = std::make_shared<tarn::DeviceProperties>();
  props->Serial = serial;
  props->Hash = "ABCDEFG";
  props->Name = "Tarn TH2";
  props->SwVers = "v1.3 (rel)";
  const char* names[] = {"Temperature", "Humidity", "Pressure"};
  const char* units[] = {"°C", "%RH", "hPa"};
  for (int i = 0; i < channels; i++) {
    const auto nb = static_cast<uint8_t>(i + 1);
    // The map key equals the channel's own number, so payload channel keys "1", "2" match the
    // channel numbers.
    props->Channels[nb] = tarn::DeviceChannel{nb, names[i % 3], units[i % 3], "%.2f"};
  }
  tarn::DeviceLifecycleEvent e;
  e.Type = "added";
  e.Serial = serial;
  e.Hash = "ABCDEFG";
  e.Properties = props;
  e.Online = true;
  e.Address = "TarnHub SN77 - 3";
  return e;
}

// Value i becomes channel i + 1, each stamped with the same time. For example, {21.5f, 40.25f} at
// ms gives channel 1 = 21.5 and channel 2 = 40.25, both at ms.
tarn::SensorMeasurement Measurement(uint32_t serial, int64_t ms, std::vector<float> values) {
  tarn::SensorMeasurement m;
  m.Serial = serial;
  m.Hash = "ABCDEFG";
  for (size_t i = 0; i < values.size(); i++) {
    m.Values[static_cast<uint8_t>(i + 1)] = {tarn::MeasurementValue{values[i], FromUnixMillis(ms)}};
  }
  return m;
}

// Only reading topics end this way; meta, availability, status and discovery topics are filtered
// out.
bool IsReading(const std::string& topic) { return topic.ends_with("/reading"); }

class PublisherTest : public ::testing::Test {
 protected:
  // No TLS and no credentials. The prefix "lab" makes every publisher topic start with "lab/",
  // except the discovery topics.
  Config PlainConfig(int port) {
    Config c;
    c.enabled = true;
    c.host = "127.0.0.1";
    c.port = port;
    c.clientId = "tarn-test-publisher";
    c.topicPrefix = "lab";
    return c;
  }
  // The short retry bounds (50 to 200 ms) keep reconnect attempts frequent enough for the waits
  // below. Sharing db_ lets the publisher read stored readings back after an outage.
  Publisher::Options Options(Config c) {
    Publisher::Options o;
    o.config = std::move(c);
    o.db = db_;
    o.retryMin = 50ms;
    o.retryMax = 200ms;
    o.connectTimeout = 5s;
    return o;
  }
  // A failed start is recorded as a test failure with the error text, and nullptr is returned.
  std::unique_ptr<Publisher> StartPublisher(Publisher::Options o) {
    auto p = Publisher::Start(std::move(o));
    EXPECT_TRUE(p) << p.error().Message();
    return p ? std::move(*p) : nullptr;
  }

  TempDir dir_;
  // This is declared after dir_ and so is initialised after it; the database file lives in that
  // directory.
  std::shared_ptr<db::Db> db_ = OpenDb(dir_.File("t.db"));
};

TEST_F(PublisherTest, MetadataReadingsAndDiscoveryArriveWithTheirTopicsAndPayloads) {
  TestBroker broker(dir_.Path() / "broker", {});
  broker.Start();
  TestSubscriber sub(broker.Port(), "watcher");
  // The subscriber must be subscribed before anything is sent, because readings are not retained
  // and would otherwise be missed.
  ASSERT_TRUE(WaitFor([&] { return sub.Subscribed(); }));

  auto cfg = PlainConfig(broker.Port());
  cfg.homeAssistant = true;
  std::vector<PublisherStatus> statuses;
  std::mutex statusMu;
  auto opts = Options(cfg);
  opts.onStatus = [&](const PublisherStatus& s) {
    std::lock_guard lock(statusMu);
    statuses.push_back(s);
  };
  auto pub = StartPublisher(opts);
  // The description is queued before the connection exists; the meta and discovery checks below
  // show it is still sent once connected.
  pub->OnDeviceEvent(Added(kSerial, 2));
  ASSERT_TRUE(WaitFor([&] { return pub->Status().connected; })) << pub->Status().lastError;

  const int64_t t0 = 1773061500000;
  // Three readings one second apart. Channel 1 rises 21.5, 22.5, 23.5 while channel 2 stays at
  // 40.25.
  for (int i = 0; i < 3; i++) pub->OnMeasurement(Measurement(kSerial, t0 + i * 1000, {21.5f + i, 40.25f}));
  ASSERT_TRUE(WaitFor([&] { return sub.On(IsReading).size() == 3; }));

  auto readings = sub.On(IsReading);
  for (int i = 0; i < 3; i++) {
    EXPECT_EQ(readings[i].topic, "lab/sensors/1234/reading");
    EXPECT_FALSE(readings[i].retained);
    EXPECT_EQ(readings[i].payload,
              ReadingPayload(Reading{
                  kSerial, "ABCDEFG", t0 + i * 1000, {{1, 21.5f + static_cast<float>(i)}, {2, 40.25f}}}));
  }
  // Retained: a subscriber that comes later gets the descriptions (and only they) at once.
  TestSubscriber late(broker.Port(), "late-watcher");
  // Five retained topics are expected: status, meta, availability and one discovery config per
  // channel. Every message must be retained and the set must match exactly, so a retained reading
  // would fail the check.
  ASSERT_TRUE(WaitFor([&] { return late.Messages().size() >= 5; }));
  std::set<std::string> retained;
  for (const auto& m : late.Messages()) {
    EXPECT_TRUE(m.retained) << m.topic;
    retained.insert(m.topic);
  }
  EXPECT_EQ(retained,
            (std::set<std::string>{"lab/status", "lab/sensors/1234/meta", "lab/sensors/1234/availability",
                                   "homeassistant/sensor/tarn_1234/ch1/config",
                                   "homeassistant/sensor/tarn_1234/ch2/config"}));

  auto meta = sub.On([](const std::string& t) { return t == "lab/sensors/1234/meta"; });
  ASSERT_EQ(meta.size(), 1u);
  auto mj = Json::parse(meta[0].payload);
  EXPECT_EQ(mj["name"], "Tarn TH2");
  EXPECT_EQ(mj["address"], "TarnHub SN77 - 3");
  EXPECT_EQ(mj["firmware"], "v1.3 (rel)");
  EXPECT_EQ(mj["channels"]["1"]["unit"], "°C");
  auto discovery =
      sub.On([](const std::string& t) { return t.starts_with("homeassistant/sensor/tarn_1234/"); });
  ASSERT_EQ(discovery.size(), 2u);
  // The second discovery message is for channel 2, which Added names Humidity.
  EXPECT_EQ(Json::parse(discovery[1].payload)["device_class"], "humidity");
  auto status = sub.On([](const std::string& t) { return t == "lab/status"; });
  ASSERT_FALSE(status.empty());
  EXPECT_EQ(status.back().payload, "online");

  // Unplugged: the sensor's availability and description say so.
  auto removed = Added(kSerial, 2);
  // A removal carries no properties, only the serial and hash.
  removed.Type = "removed";
  removed.Properties = nullptr;
  pub->OnDeviceEvent(removed);
  auto avail = [&] {
    return sub.On([](const std::string& t) { return t == "lab/sensors/1234/availability"; });
  };
  // Availability is retained, so its last payload is checked rather than its count.
  ASSERT_TRUE(WaitFor([&] { return !avail().empty() && avail().back().payload == "offline"; }));

  pub->Stop();
  // Stop announces "offline" on the status topic before disconnecting.
  ASSERT_TRUE(WaitFor([&] {
    auto s = sub.On([](const std::string& t) { return t == "lab/status"; });
    return s.back().payload == "offline";
  }));
  // Only the three acknowledged readings count; metadata, availability and discovery messages do
  // not.
  EXPECT_EQ(pub->Status().published, 3u);
  std::lock_guard lock(statusMu);
  ASSERT_FALSE(statuses.empty());
  // The final status callback reports "off", and at least one earlier callback saw the connection
  // up.
  EXPECT_EQ(statuses.back().state, "off");
  EXPECT_TRUE(
      std::any_of(statuses.begin(), statuses.end(), [](const PublisherStatus& s) { return s.connected; }));
}

TEST_F(PublisherTest, BrokerCredentialsAreCheckedAndARefusalIsReportedOnce) {
  TestBroker broker(dir_.Path() / "broker", {.user = "bench", .password = "right-one", .tls = nullptr});
  broker.Start();
  struct Case {
    const char* password;
    bool connects;
  };
  // The same broker is tried once with the right password and once with the wrong one.
  for (const Case& c : {Case{"right-one", true}, Case{"wrong-one", false}}) {
    SCOPED_TRACE(c.password);
    const auto pwFile = dir_.Path() / (std::string("pw-") + c.password);
    // The file holds the password followed by a newline and is made readable and writable by its
    // owner only.
    std::ofstream(pwFile) << c.password << "\n";
    std::filesystem::permissions(pwFile,
                                 std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    auto cfg = PlainConfig(broker.Port());
    cfg.username = "bench";
    cfg.passwordFile = pwFile;
    // A fresh capture per case makes the log counts cover only this publisher.
    auto log = CapturedLog::Install();
    auto pub = StartPublisher(Options(cfg));
    if (c.connects) {
      EXPECT_TRUE(WaitFor([&] { return pub->Status().connected; })) << pub->Status().lastError;
    } else {
      // Let it try several times.
      auto refusals = [&] {
        // Counts refusals in the broker's log by searching again from one past each hit.
        const std::string text = broker.Log();
        size_t n = 0;
        for (size_t pos = text.find("not authorised"); pos != std::string::npos;
             pos = text.find("not authorised", pos + 1)) {
          n++;
        }
        return n;
      };
      // Waiting for three refusals proves repeated attempts, so the single log line below means
      // the error is not repeated per attempt.
      ASSERT_TRUE(WaitFor([&] { return refusals() >= 3; }));
      const auto s = pub->Status();
      EXPECT_FALSE(s.connected);
      EXPECT_NE(s.lastError.find("refused the connection: Connection Refused: not authorised"),
                std::string::npos)
          << s.lastError;
      EXPECT_NE(s.lastError.find("check username and password_file"), std::string::npos);
      EXPECT_EQ(log->CountContaining("refused the connection"), 1) << "one error, not one per attempt";
      EXPECT_EQ(log->CountContaining("wrong-one"), 0) << "the password is never logged";
    }
    pub->Stop();
    log->Restore();
  }
}

TEST_F(PublisherTest, TlsIsVerifiedAgainstTheConfiguredCa) {
  const auto ca = TestCa::Make(dir_.Path(), "lab");
  const auto other = TestCa::Make(dir_.Path(), "other");
  TestBroker broker(dir_.Path() / "broker", {.user = {}, .password = {}, .tls = &ca});
  broker.Start();
  // The subscriber uses the broker's plain port, so it sees readings whatever TLS setting the
  // publisher uses.
  TestSubscriber sub(broker.PlainPort(), "watcher");
  ASSERT_TRUE(WaitFor([&] { return sub.Subscribed(); }));

  struct Case {
    const char* name;
    const TestCa* trusted;
    bool connects;
  };
  for (const Case& c : {Case{"broker's CA", &ca, true}, Case{"another CA", &other, false}}) {
    SCOPED_TRACE(c.name);
    auto cfg = PlainConfig(broker.Port());
    cfg.host = "localhost";
    cfg.tls = true;
    // Only the broker's own CA should verify its certificate; "other" is an unrelated CA.
    cfg.caFile = c.trusted->caCert;
    auto pub = StartPublisher(Options(cfg));
    if (c.connects) {
      ASSERT_TRUE(WaitFor([&] { return pub->Status().connected; })) << pub->Status().lastError;
      pub->OnMeasurement(Measurement(kSerial, 1773061500000, {1.5f}));
      EXPECT_TRUE(WaitFor([&] { return sub.On(IsReading).size() == 1; }));
    } else {
      ASSERT_TRUE(WaitFor([&] { return !pub->Status().lastError.empty(); }));
      const auto s = pub->Status();
      EXPECT_FALSE(s.connected);
      EXPECT_NE(s.lastError.find("TLS error"), std::string::npos) << s.lastError;
      EXPECT_NE(s.lastError.find("certificate verify failed"), std::string::npos) << s.lastError;
    }
    pub->Stop();
  }
}

TEST_F(PublisherTest, WithoutABrokerReadingsOutsideRecordingsAreDroppedAndCounted) {
  // A free port has no broker, so every connection attempt is refused.
  auto opts = Options(PlainConfig(testing::FreePort()));
  opts.queueCapacity = 16;
  auto pub = StartPublisher(opts);
  // Far more than fit the queue: the calls return at once and nothing piles up.
  for (int i = 0; i < 5000; i++) pub->OnMeasurement(Measurement(kSerial, 1000 + i, {1.0f}));
  ASSERT_TRUE(WaitFor([&] { return pub->Status().dropped == 5000; })) << pub->Status().dropped;
  // The queue can be full before the first connection attempt has failed.
  ASSERT_TRUE(WaitFor([&] { return !pub->Status().lastError.empty(); }));
  const auto s = pub->Status();
  EXPECT_FALSE(s.connected);
  // Nothing was stored, so there is nothing to read back.
  EXPECT_EQ(s.backlog, 0);
  EXPECT_NE(s.lastError.find("Connection refused"), std::string::npos) << s.lastError;
}

// Stored readings of a recording are read back once the broker can be reached: oldest first across
// sensors, each exactly once, bounded per sensor.
TEST_F(PublisherTest, StoredReadingsAreSentOldestFirstWithinTheBacklogLimit) {
  // Three sensors, 600 readings each (ten minutes at 1 Hz); sensor 3 lacks channel 2 every 7th
  // reading, so readings with fewer channels cross the read-back rounds.
  auto rec = db_->CreateRecording("outage", "{}");
  ASSERT_TRUE(rec);
  const int64_t start = ToUnixMillis(rec->start);
  const int kReadings = 600;
  std::map<uint32_t, std::map<int64_t, std::vector<std::pair<uint8_t, float>>>> stored;
  for (uint32_t serial : {1u, 2u, 3u}) {
    auto ev = Added(serial, 2);
    ASSERT_TRUE(db_->UpdateDeviceProperties(serial, "ABCDEFG", Json(*ev.Properties).dump()));
    for (uint8_t ch = 1; ch <= 2; ch++) {
      std::vector<std::optional<db::TimeValue>> values;
      for (int i = 0; i < kReadings; i++) {
        // Sensor 3 skips channel 2 at i = 3, 10, 17, …, which is 86 of 600 readings, leaving 514.
        if (serial == 3 && ch == 2 && i % 7 == 3) continue;
        // Sensors tick at different offsets within the second.
        const int64_t t = start + 1000 + i * 1000 + serial * 10;
        // The value is unique per sensor, reading and channel. For example, serial 2 at i = 5
        // gives 2005.5 on channel 1 and 2006.0 on channel 2.
        const float v = static_cast<float>(serial * 1000 + i) + ch * 0.5f;
        values.push_back(db::TimeValue{FromUnixMillis(t), v});
        // Channels are grouped by time, the same way a reading payload groups them.
        stored[serial][t].emplace_back(ch, v);
      }
      ASSERT_TRUE(db_->InsertValuesForRecording(rec->id, serial, "ABCDEFG", ch, values));
    }
  }

  struct Case {
    int64_t limit;
    int expectedPerSensor;
  };
  // Three limits give 600, 5 and 0 readings per sensor.
  for (const Case& c : {Case{86'400, kReadings}, Case{5, 5}, Case{0, 0}}) {
    SCOPED_TRACE(c.limit);
    // The subscriber's session is made first; the publisher starts while the broker is down.
    TestBroker broker(dir_.Path() / fmt::format("broker-{}", c.limit), {});
    broker.Start();
    TestSubscriber sub(broker.Port(), "watcher");
    ASSERT_TRUE(WaitFor([&] { return sub.Subscribed(); }));
    broker.Stop();
    auto cfg = PlainConfig(broker.Port());
    cfg.backlogLimit = c.limit;
    auto log = CapturedLog::Install();
    auto pub = StartPublisher(Options(cfg));
    // Marks the stored recording as running, so its readings are read back from the database after
    // reconnecting.
    tarn::Recording running{rec->id, rec->name, rec->start, {}, "{}"};
    pub->OnRecording(running, true);
    // At least one attempt must have failed before the broker comes up, so the readings really
    // arrive through the read-back path.
    ASSERT_TRUE(WaitFor([&] { return !pub->Status().lastError.empty(); }));

    broker.Start();
    ASSERT_TRUE(WaitFor([&] { return pub->Status().connected; }));
    ASSERT_TRUE(
        WaitFor([&] { return sub.On(IsReading).size() >= static_cast<size_t>(3 * c.expectedPerSensor); }));
    // Nothing more comes: one live reading after the backlog marks the end.
    pub->OnMeasurement(Measurement(9, start + 10'000'000, {0}));
    ASSERT_TRUE(WaitFor([&] {
      return sub.On(IsReading).size() == static_cast<size_t>(3 * c.expectedPerSensor + 1);
    })) << sub.On(IsReading).size();

    auto got = sub.On(IsReading);
    // Removes the live reading; the rest are the read-back ones.
    got.pop_back();
    int64_t previous = 0;
    std::map<uint32_t, int> perSensor;
    for (const auto& m : got) {
      auto j = Json::parse(m.payload);
      const auto serial = j["serial"].get<uint32_t>();
      auto t = ParseRFC3339(j["time"].get<std::string>());
      ASSERT_TRUE(t);
      const int64_t ms = ToUnixMillis(*t);
      // Times must not decrease across all sensors together, not only within one sensor.
      EXPECT_GE(ms, previous) << "oldest first across sensors";
      previous = ms;
      perSensor[serial]++;
      auto it = stored[serial].find(ms);
      ASSERT_NE(it, stored[serial].end()) << m.payload;
      EXPECT_EQ(m.payload, ReadingPayload(Reading{serial, "ABCDEFG", ms, it->second}));
      // The newest readings are the ones kept.
      EXPECT_GE(std::distance(it, stored[serial].end()), 1);
      EXPECT_LE(std::distance(it, stored[serial].end()), c.expectedPerSensor);
    }
    for (uint32_t serial : {1u, 2u, 3u}) EXPECT_EQ(perSensor[serial], c.expectedPerSensor) << serial;
    // The cut-off message is expected three times with limit 5 and never with 86 400 or 0.
    EXPECT_EQ(log->CountContaining("readings waiting; readings before"), c.limit == 5 ? 3 : 0);
    EXPECT_EQ(pub->Status().backlog, 0);
    pub->Stop();
    log->Restore();
  }
}

// The whole road: virtual sensors measured by the real manager into a real recording, the broker
// stopped for a while and started again; every stored value arrives exactly once, in order.
TEST_F(PublisherTest, BrokerOutageDuringARecordingLosesNothing) {
  TestBroker broker(dir_.Path() / "broker", {});
  broker.Start();
  TestSubscriber sub(broker.Port(), "watcher");
  ASSERT_TRUE(WaitFor([&] { return sub.Subscribed(); }));

  auto pub = StartPublisher(Options(PlainConfig(broker.Port())));
  ASSERT_TRUE(WaitFor([&] { return pub->Status().connected; }));

  // Scaling by 0.02 turns a 1 s sample period into 20 ms.
  const double scale = 0.02;  // a 1 s sample period becomes 20 ms
  sim::DemoWorld world(sim::DemoWorld::Options{1.0 / scale});
  // A raw pointer is safe here because manager is declared after pub and is shut down before
  // pub->Stop.
  Publisher* p = pub.get();
  auto stop = Context::New();
  auto manager = tarn::Tarn::New(
      stop, db_,
      {tarn::WithHidApi(world.Bus()), tarn::WithTopology(world.Topology()), tarn::WithTimeScale(scale),
       tarn::WithDataCallback([p](const tarn::SensorMeasurement& m) { p->OnMeasurement(m); }),
       tarn::WithDeviceEventsCallback([p](const tarn::DeviceLifecycleEvent& e) { p->OnDeviceEvent(e); }),
       tarn::WithRecordingEventsCallback([p](const tarn::Recording& r, bool a) { p->OnRecording(r, a); })});
  ASSERT_TRUE(world.PlugDemo(3));
  // Live readings arrive before any recording starts.
  ASSERT_TRUE(WaitFor([&] { return sub.On(IsReading).size() >= 3; }));

  auto rec = manager->StartRecording("outage", "{}");
  ASSERT_TRUE(rec);
  const size_t before = sub.On(IsReading).size();
  // At least 30 readings are sent live during the recording before the outage.
  ASSERT_TRUE(WaitFor([&] { return sub.On(IsReading).size() >= before + 30; }));

  broker.Stop();
  // Long enough for the slower sensors (200 ms here) to store several readings meanwhile.
  ASSERT_TRUE(WaitFor([&] { return !pub->Status().connected && pub->Status().backlog > 60; }))
      << pub->Status().backlog;
  broker.Start();
  // Connected with a zero backlog means every stored reading has been read back and sent.
  ASSERT_TRUE(WaitFor([&] { return pub->Status().connected && pub->Status().backlog == 0; }))
      << pub->Status().lastError;
  const size_t resumed = sub.On(IsReading).size();
  ASSERT_TRUE(WaitFor([&] { return sub.On(IsReading).size() >= resumed + 30; })) << "live again";

  // Ending the recording and shutting the manager down means no new values are stored while the
  // comparisons run.
  auto ended = manager->StopRecording();
  ASSERT_TRUE(ended && *ended);
  manager->Shutdown();
  auto stats = db_->GetRecordingDeviceStats(rec->ID);
  ASSERT_TRUE(stats);
  ASSERT_EQ(stats->size(), 3u);

  // Every stored reading (its time and channel 1) that has not arrived.
  auto missing = [&] {
    // Holds the (serial, time) pairs received so far, compared against channel 1 of each sensor's
    // stored values.
    std::set<std::pair<uint32_t, int64_t>> got;
    for (const auto& m : sub.On(IsReading)) {
      auto j = Json::parse(m.payload);
      got.emplace(j["serial"].get<uint32_t>(), ToUnixMillis(*ParseRFC3339(j["time"].get<std::string>())));
    }
    std::vector<std::pair<uint32_t, int64_t>> out;
    for (const auto& st : *stats) {
      (void)db_->GetValues(st.serial, st.hash, 1, std::nullopt, std::nullopt, false, false,
                           [&](const db::TimeValue& v) {
                             if (!got.count({st.serial, ToUnixMillis(v.time)}))
                               out.emplace_back(st.serial, ToUnixMillis(v.time));
                             return true;
                           });
    }
    return out;
  };
  // Waiting until nothing is missing comes before Stop; the leftovers are then reported one by
  // one.
  EXPECT_TRUE(WaitFor([&] { return missing().empty(); }));
  pub->Stop();
  for (const auto& [serial, t] : missing())
    ADD_FAILURE() << "stored reading " << serial << "@" << t << " never arrived";

  // Received readings per sensor: time → payload.
  std::map<uint32_t, std::vector<std::pair<int64_t, std::string>>> received;
  for (const auto& m : sub.On(IsReading)) {
    auto j = Json::parse(m.payload);
    auto t = ParseRFC3339(j["time"].get<std::string>());
    ASSERT_TRUE(t);
    received[j["serial"].get<uint32_t>()].emplace_back(ToUnixMillis(*t), m.payload);
  }
  for (const auto& st : *stats) {
    SCOPED_TRACE(st.serial);
    const auto& got = received[st.serial];
    for (size_t i = 1; i < got.size(); i++) {
      // A strictly increasing time per sensor shows both the time order and that no reading
      // arrived twice.
      ASSERT_LT(got[i - 1].first, got[i].first) << "in order and never twice";
    }
    std::map<int64_t, std::string> byTime(got.begin(), got.end());
    int64_t checked = 0;
    ASSERT_TRUE(db_->GetValues(st.serial, st.hash, 1, std::nullopt, std::nullopt, false, false,
                               [&](const db::TimeValue& v) {
                                 auto it = byTime.find(ToUnixMillis(v.time));
                                 if (it != byTime.end()) {
                                   // The payload must carry channel 1's stored value formatted
                                   // exactly as the JSON encoder writes it.
                                   const std::string value = "\"1\":" + *FormatFloatJSON(v.value);
                                   EXPECT_NE(it->second.find(value), std::string::npos) << it->second;
                                 }
                                 checked++;
                                 return true;
                               }));
    // Every stored sample of the sensor was visited, and there must be more than five of them.
    EXPECT_EQ(checked, st.number_of_samples);
    EXPECT_GT(checked, 5);
  }
}

}  // namespace
}  // namespace tarn::mqtt
