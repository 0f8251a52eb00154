/*
 * Exercises the dispatcher over a real TarnSensorService backed by a temporary database and a
 * FakeShell, mostly calling through CallSync and comparing exact JSON answers. One table-driven
 * test sends malformed arguments to every method and then checks that storage, events and windows
 * are untouched. Others walk a recording through start, stop, reads, export and delete, register
 * an extra method, and race asynchronous calls on the worker pool. The EventHub tests check
 * fan-out, unsubscription, and emission from several threads while subscribers come and go.
 */
#include "internal/service/dispatcher.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <set>

#include "common/timeutil.h"
#include "internal/service/event_hub.h"
#include "internal/service/fake_shell.h"
#include "internal/tarn/test_util.h"

namespace tarn::service {
namespace {

class DispatcherTest : public ::testing::Test {
 protected:
  // The service shares the database, uses the FakeShell both as window source and event sink, and
  // gets an export root inside the temporary directory.
  void SetUp() override {
    db_ = testing::OpenDb(dir_.File("d.db"));
    ASSERT_TRUE(db_);
    TarnSensorService::Config cfg;
    cfg.Db = db_;
    cfg.GetWindow = [this](const std::string& n) { return shell_.GetWindow(n); };
    cfg.Version = "v1.0.0-a1adc7c";
    cfg.Events = &shell_;
    cfg.ExportRoot = dir_.File("exports");
    service_ = std::make_shared<TarnSensorService>(cfg);
    manager_ = tarn::Tarn::New(Context::New(), db_, {tarn::WithoutListener()});
    service_->SetTarn(manager_);
    dispatcher_ = std::make_unique<ServiceDispatcher>(service_, 4);
  }
  // The dispatcher goes first, so its workers are joined before the manager shuts down and the
  // database closes.
  void TearDown() override {
    dispatcher_.reset();
    manager_->Shutdown();
    (void)db_->Close();
  }

  // Goes through the synchronous path, so each answer is complete on return.
  Json Call(const std::string& method, Json args) { return dispatcher_->CallSync(method, args); }

  testing::TempDir dir_;
  std::shared_ptr<db::Db> db_;
  FakeShell shell_;
  std::shared_ptr<TarnSensorService> service_;
  std::shared_ptr<tarn::Tarn> manager_;
  std::unique_ptr<ServiceDispatcher> dispatcher_;
};

// Every method with arguments of the wrong type, missing or surplus answers an error text and does not
// reach the service (nothing changes in storage, no event).
TEST_F(DispatcherTest, BadArgumentsAreErrorsNeverCalls) {
  // A valid channel list, so the ExportRecordingCSV cases fail on the argument each one targets.
  const Json ch = Json::array({Json{{"sensorId", 1}, {"sensorHash", "H"}, {"channel", 1}}});
  // wantPart is matched as a substring, so a case pins the method and argument position without
  // depending on the rest of the message.
  struct Case {
    std::string method;
    Json args;
    std::string wantPart;
  } cases[] = {
      {"NoSuchMethod", Json::array(), "unknown method \"NoSuchMethod\""},
      {"AppVersion", Json::object(), "arguments must be a JSON array"},
      {"AppVersion", Json::array({1}), "expected 0 arguments, got 1"},
      {"GetDevices", Json::array({nullptr}), "expected 0 arguments"},
      {"GetValues", Json::array({1, "H", 1, nullptr, nullptr, false}), "missing argument 7 (descending)"},
      {"GetValues", Json::array({-1, "H", 1, nullptr, nullptr, false, false}), "argument 1 (serial)"},
      {"GetValues", Json::array({4294967296LL, "H", 1, nullptr, nullptr, false, false}),
       "argument 1 (serial)"},
      {"GetValues", Json::array({1.5, "H", 1, nullptr, nullptr, false, false}), "argument 1 (serial)"},
      {"GetValues", Json::array({1, 7, 1, nullptr, nullptr, false, false}),
       "argument 2 (hash) must be a string"},
      {"GetValues", Json::array({1, "H", 256, nullptr, nullptr, false, false}), "argument 3 (channel)"},
      {"GetValues", Json::array({1, "H", 1, "yesterday", nullptr, false, false}), "argument 4 (from)"},
      {"GetValues", Json::array({1, "H", 1, nullptr, 5, false, false}), "argument 5 (to)"},
      {"GetValues", Json::array({1, "H", 1, nullptr, nullptr, "no", false}), "argument 6 (shiftEnd)"},
      {"GetValues", Json::array({1, "H", 1, nullptr, nullptr, false, false, 1}), "expected 7 arguments"},
      {"GetValuesReduced", Json::array({1, "H", 1, nullptr, nullptr}), "missing argument 6 (maxPoints)"},
      {"GetValuesReduced", Json::array({1, "H", 1, nullptr, nullptr, "many"}), "argument 6 (maxPoints)"},
      {"GetValuesReduced", Json::array({1, "H", 1, nullptr, nullptr, 100, 1}), "expected 6 arguments"},
      {"GetRecordingValues", Json::array({1, 2, "H"}), "missing argument 4 (channel)"},
      {"GetRecordingValues", Json::array({"1", 2, "H", 1}), "argument 1 (recordingId)"},
      {"GetRecordingValues", Json::array({1, -2, "H", 1}), "argument 2 (serial)"},
      {"GetRecordingValues", Json::array({1, 2, "H", 1, "soon"}), "argument 5 (from)"},
      {"GetRecordingValues", Json::array({1, 2, "H", 1, nullptr, nullptr, 3}), "expected 6 arguments"},
      {"GetRecordingValuesReduced", Json::array({1, 2, "H", 1, nullptr, nullptr}),
       "missing argument 7 (maxPoints)"},
      {"GetRecordingValuesReduced", Json::array({1, 2, "H", 1, nullptr, 7, 100}), "argument 6 (to)"},
      {"GetRecordingValuesReduced", Json::array({1, 2, "H", 1, nullptr, nullptr, 100, 0}),
       "expected 7 arguments"},
      {"GetRecordingState", Json::array({1}), "expected 0 arguments"},
      {"GetRecordings", Json::array({1}), "expected 0 arguments"},
      {"GetRecording", Json::array(), "missing argument 1 (id)"},
      {"GetRecording", Json::array({"1"}), "argument 1 (id)"},
      {"GetRecordingSensors", Json::array({true}), "argument 1 (id)"},
      {"StartRecording", Json::array(), "missing argument 1 (name)"},
      {"StartRecording", Json::array({5}), "argument 1 (name) must be a string"},
      {"StartRecording", Json::array({"n", "props"}), "argument 2 (properties) must be an object or null"},
      {"StartRecording", Json::array({"n", Json::array()}), "argument 2 (properties)"},
      {"StopRecording", Json::array({"x"}), "expected 0 arguments"},
      {"DeleteRecording", Json::array({nullptr}), "argument 1 (id)"},
      {"DeleteRecording", Json::array({1e300}), "argument 1 (id)"},
      {"DeactivateDevice", Json::array({5}), "missing argument 2 (hash)"},
      {"DeactivateDevice", Json::array({"5", "H"}), "argument 1 (serial)"},
      {"ShowRecordWindow", Json::array({1}), "expected 0 arguments"},
      {"ExportRecordingCSV", Json::array({1, ch, ","}), "missing argument 4 (path)"},
      {"ExportRecordingCSV", Json::array({1, "all", ",", "x.csv"}), "argument 2 (channels) must be an array"},
      {"ExportRecordingCSV", Json::array({1, Json::array({1}), ",", "x.csv"}), "entry 0"},
      {"ExportRecordingCSV", Json::array({1, Json::array({Json{{"sensorId", "1"}}}), ",", "x.csv"}),
       "\"sensorId\""},
      {"ExportRecordingCSV", Json::array({1, Json::array({Json{{"channel", 300}}}), ",", "x.csv"}),
       "\"channel\""},
      {"ExportRecordingCSV", Json::array({1, ch, 44, "x.csv"}), "argument 3 (delimiter)"},
  };
  // Integer bounds in the table: -1 and 4294967296 lie outside uint32_t's 0 to 4294967295, 256 is
  // above uint8_t's 255, 1.5 is not whole, and 1e300 exceeds int64_t. Cases expecting a count pass
  // one surplus argument, and "missing" cases stop one short of a required one.
  for (const auto& c : cases) {
    const Json answer = Call(c.method, c.args);
    // ASSERT ends the loop at the first case without an error, since the next checks would read a
    // key that is not there.
    ASSERT_TRUE(answer.contains("error")) << c.method << " " << c.args.dump() << " -> " << answer.dump();
    EXPECT_FALSE(answer.contains("result"));
    EXPECT_NE(answer["error"].get<std::string>().find(c.wantPart), std::string::npos)
        << c.method << " " << c.args.dump() << " -> " << answer.dump();
  }
  // No call reached the service: no events, no stored recordings, and no record window, even from
  // the StartRecording and ShowRecordWindow cases.
  EXPECT_TRUE(shell_.Events().empty());
  EXPECT_TRUE(db_->GetRecordings()->empty());
  EXPECT_FALSE(shell_.Records()) << "no window was opened";
}

TEST_F(DispatcherTest, MethodsAnswerTheirJsonShapes) {
  EXPECT_EQ(Call("AppVersion", Json::array()), (Json{{"result", "v1.0.0-a1adc7c"}}));
  EXPECT_EQ(Call("AppVersion", nullptr), (Json{{"result", "v1.0.0-a1adc7c"}})) << "null args = none";
  // With nothing running, the state is only active false, and StopRecording answers null.
  EXPECT_EQ(Call("GetDevices", Json::array()), (Json{{"result", Json::array()}}));
  EXPECT_EQ(Call("GetRecordingState", Json::array()), (Json{{"result", Json{{"active", false}}}}));
  EXPECT_EQ(Call("StopRecording", Json::array()), (Json{{"result", nullptr}}));

  // The properties object passes through OptionalObject unchanged into the stored recording.
  Json started = Call("StartRecording", Json::array({"Bench", Json{{"description", "d"}}}));
  ASSERT_TRUE(started.contains("result")) << started.dump();
  const Json rec = started["result"];
  EXPECT_EQ(rec["name"], "Bench");
  EXPECT_EQ(rec["properties"], (Json{{"description", "d"}}));
  EXPECT_TRUE(rec["start"].is_string());
  // A running recording has a start time but no end.
  EXPECT_FALSE(rec.contains("end"));
  // Whole JavaScript numbers arrive as doubles; they are accepted.
  const double id = rec["id"].get<double>();

  // The state carries the running recording, with the same id StartRecording returned.
  Json state = Call("GetRecordingState", Json::array())["result"];
  EXPECT_EQ(state["active"], true);
  EXPECT_EQ(state["recording"]["id"], rec["id"]);
  // The service refuses to delete the running recording, and its error text is answered as it
  // stands.
  EXPECT_EQ(Call("DeleteRecording", Json::array({id})), (Json{{"error", "cannot delete active recording"}}));

  Json stopped = Call("StopRecording", Json::array())["result"];
  EXPECT_TRUE(stopped["end"].is_string());
  EXPECT_EQ(Call("GetRecording", Json::array({id}))["result"]["name"], "Bench");
  // An unknown id is an empty optional, answered as a null result rather than an error.
  EXPECT_EQ(Call("GetRecording", Json::array({12345})), (Json{{"result", nullptr}}));
  EXPECT_EQ(Call("GetRecordings", Json::array())["result"].size(), 1u);
  EXPECT_EQ(Call("GetRecordingSensors", Json::array({id})), (Json{{"result", Json::array()}}));
  // A serial with no stored values answers empty time and value arrays rather than an error.
  EXPECT_EQ(Call("GetValues", Json::array({1, "H", 1, rec["start"], nullptr, false, false})),
            (Json{{"result", Json{{"time", Json::array()}, {"value", Json::array()}}}}));
  // Recording-scoped reads: the values stored under the recording, in the shape of GetValues.
  ASSERT_TRUE(db_->InsertValuesForRecording(static_cast<int64_t>(id), 1, "H", 1,
                                            db::TimeValue{FromUnixMillis(1'700'000'000'250), 21.5f}));
  // The single stored value comes back, and its time survives the RFC 3339 round trip to the
  // millisecond, 1'700'000'000'250.
  const Json series = Call("GetRecordingValues", Json::array({id, 1, "H", 1, nullptr, nullptr}));
  ASSERT_TRUE(series.contains("result")) << series.dump();
  EXPECT_EQ(series["result"]["value"], Json::array({21.5}));
  ASSERT_EQ(series["result"]["time"].size(), 1u);
  EXPECT_EQ(ToUnixMillis(*ParseRFC3339(series["result"]["time"][0].get<std::string>())), 1'700'000'000'250);
  EXPECT_EQ(Call("GetRecordingValues", Json::array({id, 1, "H", 1})), series)
      << "from and to may be left out";
  // With one point and maxPoints 100 there is nothing to reduce, so the reduced answer equals the
  // full one.
  EXPECT_EQ(Call("GetRecordingValuesReduced", Json::array({id, 1, "H", 1, nullptr, nullptr, 100})), series);
  // A from bound equal to the stored time still includes that point.
  EXPECT_EQ(Call("GetRecordingValues", Json::array({id, 1, "H", 1, series["result"]["time"][0], nullptr})),
            series);
  // Range rules beyond type, such as a positive id or maxPoints, are the service's, so arguments
  // that decode fine can still fail there.
  EXPECT_EQ(Call("GetRecordingValues", Json::array({0, 1, "H", 1, nullptr, nullptr})),
            (Json{{"error", "recording id must be positive"}}));
  EXPECT_EQ(Call("GetRecordingValuesReduced", Json::array({id, 1, "H", 1, nullptr, nullptr, 0})),
            (Json{{"error", "max points must be positive"}}));
  // A relative file name inside the export root succeeds with a null result.
  EXPECT_EQ(Call("ExportRecordingCSV",
                 Json::array({id, Json::array({Json{{"sensorId", 1}, {"sensorHash", "H"}, {"channel", 1}}}),
                              ";", "x.csv"})),
            (Json{{"result", nullptr}}));
  // An absolute path outside the export root is refused by the service.
  EXPECT_EQ(Call("ExportRecordingCSV",
                 Json::array({id, Json::array({Json{{"sensorId", 1}, {"sensorHash", "H"}, {"channel", 1}}}),
                              ";", "/etc/x.csv"})),
            (Json{{"error", "output path is outside the export folder"}}));
  EXPECT_EQ(Call("DeactivateDevice", Json::array({0, ""})), (Json{{"error", "serial must be positive"}}));
  // Once the recording is stopped it can be deleted.
  EXPECT_EQ(Call("DeleteRecording", Json::array({id})), (Json{{"result", nullptr}}));
  // ShowRecordWindow makes the FakeShell's record window visible.
  EXPECT_EQ(Call("ShowRecordWindow", Json::array()), (Json{{"result", nullptr}}));
  EXPECT_TRUE(shell_.Records()->IsVisible());
}

TEST_F(DispatcherTest, RegisteredShellMethod) {
  // Registered after construction, this handler receives the whole argument array and parses it
  // itself instead of using Args.
  dispatcher_->Register("SaveFileDialog", [](const Json& args) -> Result<Json> {
    auto opts = TRY(ParseSaveFileOptions(args));
    return Json("/exports/" + opts.defaultFilename);
  });
  EXPECT_EQ(Call("SaveFileDialog", Json::array({Json{{"defaultFilename", "a.csv"}}})),
            (Json{{"result", "/exports/a.csv"}}));
  // A number where the options object belongs is refused by the parser; only the presence of an
  // error text is checked.
  EXPECT_TRUE(Call("SaveFileDialog", Json::array({1}))["error"].is_string());
}

TEST_F(DispatcherTest, ConcurrentCallsAllAnswered) {
  // The 64 calls split by i % 3: 22 GetRecordingState, 21 GetDevices, and 21 StartRecording with
  // null properties.
  constexpr int kCalls = 64;
  // Sized once before any call, so no promise moves while worker threads set values on them.
  std::vector<std::promise<Json>> answers(kCalls);
  for (int i = 0; i < kCalls; i++) {
    const char* method = i % 3 == 0 ? "GetRecordingState" : (i % 3 == 1 ? "GetDevices" : "StartRecording");
    Json args = i % 3 == 2 ? Json::array({"r", nullptr}) : Json::array();
    // Each reply sets only its own promise, exactly once.
    dispatcher_->Call(method, args, [&answers, i](Json a) { answers[i].set_value(std::move(a)); });
  }
  int started = 0;
  for (int i = 0; i < kCalls; i++) {
    Json a = answers[i].get_future().get();
    // Starts that lose the race are not counted; every call of the other two methods must succeed.
    if (i % 3 == 2 && a.contains("result")) started++;
    if (i % 3 != 2) {
      EXPECT_TRUE(a.contains("result")) << a.dump();
    }
  }
  EXPECT_EQ(started, 1) << "exactly one of the racing starts wins";
}

// a sees one event and b sees two, because a is removed between the emits, leaving one subscriber.
TEST(EventHubTest, FansOutToEverySubscriberUntilUnsubscribed) {
  EventHub hub;
  std::atomic<int> a{0}, b{0};
  const auto ida = hub.Subscribe([&](const std::string& name, const Json& items) {
    EXPECT_EQ(name, "sensor-measurement");
    EXPECT_TRUE(items.is_array());
    a++;
  });
  hub.Subscribe([&](const std::string&, const Json&) { b++; });
  hub.Emit("sensor-measurement", Json::array({1}));
  hub.Unsubscribe(ida);
  hub.Emit("sensor-measurement", Json::array({2}));
  EXPECT_EQ(a, 1);
  EXPECT_EQ(b, 2);
  EXPECT_EQ(hub.Subscribers(), 1u);
}

// Four threads emit 500 events each, 2000 in total, while another thread adds and removes
// subscribers in a loop.
TEST(EventHubTest, EmitFromManyThreadsWhileSubscribing) {
  EventHub hub;
  std::atomic<int> seen{0};
  std::atomic<bool> done{false};
  // The steady subscriber sees each of the 2000 emits, and churning subscribers may add more,
  // hence EXPECT_GE.
  const auto steady = hub.Subscribe([&](const std::string&, const Json&) { seen++; });
  std::vector<std::thread> emitters;
  for (int t = 0; t < 4; t++) {
    emitters.emplace_back([&] {
      for (int i = 0; i < 500; i++) hub.Emit("e", Json::array());
    });
  }
  std::thread churn([&] {
    while (!done) {
      auto id = hub.Subscribe([&](const std::string&, const Json&) { seen++; });
      hub.Unsubscribe(id);
    }
  });
  for (auto& t : emitters) t.join();
  // Churn stops only after every emitter is done, so subscribing overlaps all the emits.
  done = true;
  churn.join();
  // With steady removed and churn joined, no subscriber is left, so a further emit changes
  // nothing.
  hub.Unsubscribe(steady);
  EXPECT_GE(seen.load(), 2000);
  // After unsubscribing, nothing arrives any more.
  const int before = seen;
  hub.Emit("e", Json::array());
  EXPECT_EQ(seen.load(), before);
}

}  // namespace
}  // namespace tarn::service
