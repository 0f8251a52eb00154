// Notes through the bridge: add, list, edit, delete, the running recording as id 0, the event the
// pages listen to, and the errors a page can cause.
#include <gtest/gtest.h>

#include "common/timeutil.h"
#include "internal/service/dispatcher.h"
#include "internal/service/fake_shell.h"
#include "internal/tarn/test_util.h"

namespace tarn::service {
namespace {

class NotesBridge : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = testing::OpenDb(dir_.File("n.db"));
    ASSERT_TRUE(db_);
    TarnSensorService::Config cfg;
    cfg.Db = db_;
    cfg.Events = &shell_;
    service_ = std::make_shared<TarnSensorService>(cfg);
    // A real manager is used, so StartRecording and the id 0 lookup in AddNote work as in the
    // application.
    manager_ = tarn::Tarn::New(Context::New(), db_, {tarn::WithoutListener()});
    service_->SetTarn(manager_);
    // The dispatcher turns each call into an object holding either "result" or "error".
    dispatcher_ = std::make_unique<ServiceDispatcher>(service_, 1);
  }
  void TearDown() override {
    // Teardown runs in reverse of SetUp: dispatcher first, then the manager, then the database.
    dispatcher_.reset();
    manager_->Shutdown();
    (void)db_->Close();
  }
  Json Call(const std::string& method, Json args) { return dispatcher_->CallSync(method, args); }
  size_t NoteEvents() const {
    size_t n = 0;
    // Counts only kNotesChanged events; the bool comparison adds 0 or 1.
    for (const auto& e : shell_.Events()) n += e.name == kNotesChanged;
    return n;
  }

  testing::TempDir dir_;
  std::shared_ptr<db::Db> db_;
  FakeShell shell_;
  std::shared_ptr<TarnSensorService> service_;
  std::shared_ptr<tarn::Tarn> manager_;
  std::unique_ptr<ServiceDispatcher> dispatcher_;
};

TEST_F(NotesBridge, RoundTrip) {
  // Without a running recording, id 0 names nothing.
  auto none = Call("AddNote", Json::array({0, "too early"}));
  ASSERT_TRUE(none.contains("error"));
  EXPECT_EQ(none["error"], "no recording is running");

  auto rec = Call("StartRecording", Json::array({"run", nullptr}));
  ASSERT_TRUE(rec.contains("result")) << rec.dump();
  const int64_t id = rec["result"]["id"];

  // The answer carries the real id, not 0, and the default kind "user".
  auto now = Call("AddNote", Json::array({0, "lid opened"}));
  ASSERT_TRUE(now.contains("result")) << now.dump();
  EXPECT_EQ(now["result"]["recordingId"], id);
  EXPECT_EQ(now["result"]["kind"], "user");
  EXPECT_TRUE(ParseRFC3339(now["result"]["time"].get<std::string>()));

  // The optional third argument sets the time, and the half second survives the round trip.
  auto at = Call("AddNote", Json::array({id, "heater on", "2026-10-25T00:30:00.5Z"}));
  ASSERT_TRUE(at.contains("result")) << at.dump();
  EXPECT_EQ(at["result"]["time"], "2026-10-25T00:30:00.5Z");

  auto list = Call("GetNotes", Json::array({id}));
  ASSERT_TRUE(list.contains("result"));
  ASSERT_EQ(list["result"].size(), 2u);
  EXPECT_EQ(list["result"][0]["text"], "heater on");  // time order
  EXPECT_EQ(list["result"][1]["text"], "lid opened");

  const int64_t noteId = at["result"]["id"];
  // A null time leaves the stored time as it was, as the check on "time" below shows.
  auto edited = Call("UpdateNote", Json::array({noteId, "heater off", nullptr}));
  ASSERT_TRUE(edited.contains("result")) << edited.dump();
  EXPECT_EQ(edited["result"]["text"], "heater off");
  EXPECT_EQ(edited["result"]["time"], "2026-10-25T00:30:00.5Z");

  // A successful delete answers with a null result.
  EXPECT_EQ(Call("DeleteNote", Json::array({noteId})), Json({{"result", nullptr}}));
  EXPECT_EQ(Call("GetNotes", Json::array({id}))["result"].size(), 1u);
  EXPECT_EQ(NoteEvents(), 4u);  // add, add, edit, delete

  ASSERT_TRUE(Call("StopRecording", Json::array()).contains("result"));
  // A finished recording still takes notes by its id.
  EXPECT_TRUE(Call("AddNote", Json::array({id, "afterwards"})).contains("result"));
}

TEST_F(NotesBridge, ErrorsChangeNothing) {
  // The recording is started through the service directly; the cases below then use its id.
  auto rec = service_->StartRecording("run", std::nullopt);
  ASSERT_TRUE(rec);
  const struct {
    const char* method;
    Json args;
    const char* wantPart;
  } cases[] = {
      {"AddNote", Json::array({rec->ID, "   "}), "note text is empty"},
      {"AddNote", Json::array({rec->ID, std::string(db::kMaxNoteBytes + 1, 'x')}), "note text is too long"},
      {"AddNote", Json::array({rec->ID + 50, "x"}), "no such recording"},
      {"AddNote", Json::array({-1, "x"}), "recording id must be positive"},
      {"AddNote", Json::array({rec->ID, 5}), "argument 2 (text) must be a string"},
      {"AddNote", Json::array({rec->ID, "x", "noon"}), "argument 3 (time)"},
      {"GetNotes", Json::array({0}), "recording id must be positive"},
      {"UpdateNote", Json::array({999, "x"}), "note 999 not found"},
      {"DeleteNote", Json::array({999}), "note 999 not found"},
      {"DeleteNote", Json::array({1, 2}), "expected 1 argument"},
  };
  // Each case must fail. The checks after the loop find no event and no stored note, so every
  // error comes before any write.
  for (const auto& tc : cases) {
    auto answer = Call(tc.method, tc.args);
    ASSERT_TRUE(answer.contains("error")) << tc.method << " " << tc.args.dump();
    EXPECT_NE(answer["error"].get<std::string>().find(tc.wantPart), std::string::npos)
        << tc.method << ": " << answer["error"];
  }
  EXPECT_EQ(NoteEvents(), 0u);
  EXPECT_TRUE(db_->GetNotes(rec->ID)->empty());
}

}  // namespace
}  // namespace tarn::service
