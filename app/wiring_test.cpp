#include "app/wiring.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "app/backend.h"
#include "internal/service/fake_shell.h"

namespace tarn::app {
namespace {

namespace fs = std::filesystem;
using service::FakeShell;

// A unique scratch directory made by mkdtemp, removed with everything in it when the object goes
// out of scope.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "tarn-app-test-XXXXXX").string();
    // mkdtemp rewrites the trailing XXXXXX of the template in place and returns a pointer to that
    // same buffer.
    path_ = mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    // Uses the error_code overload, so a failed removal is ignored instead of throwing from a
    // destructor.
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

TEST(DataLocation, FolderNameReplacesBlanks) {
  EXPECT_EQ(DataFolderName(), "Norvik-TarnViewer");
  // Each blank becomes one dash, so the double blank in "a b  c" gives "a-b--c".
  EXPECT_EQ(DataFolderName("a b  c"), "a-b--c");
}

TEST(DataLocation, UserDataDirFollowsXdgRules) {
  struct Case {
    const char* xdg;
    const char* home;
    const char* want;  // nullptr: error
  };
  // An absolute XDG value wins even with HOME unset. A relative or empty XDG value falls back to
  // HOME/.local/share. HOME must itself be set, non-empty and absolute, or the result is an error.
  const Case cases[] = {
      {"/srv/data", "/home/u", "/srv/data"},
      {"relative/data", "/home/u", "/home/u/.local/share"},  // relative values are ignored
      {"", "/home/u", "/home/u/.local/share"},
      {nullptr, "/home/u", "/home/u/.local/share"},
      {"/srv/data", nullptr, "/srv/data"},
      {nullptr, nullptr, nullptr},
      {nullptr, "", nullptr},
      {nullptr, "home/u", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.xdg ? c.xdg : "(unset)") + " / " + (c.home ? c.home : "(unset)"));
    auto dir = UserDataDir(c.xdg, c.home);
    if (c.want == nullptr) {
      EXPECT_FALSE(dir.has_value());
    } else {
      // ASSERT ends the whole test, not just this case. The streamed error message is only
      // evaluated when the check fails.
      ASSERT_TRUE(dir.has_value()) << dir.error().Message();
      EXPECT_EQ(dir->string(), c.want);
    }
  }
}

TEST(DataLocation, PrepareDatabasePathCreatesTheFolder) {
  TempDir tmp;
  auto path = PrepareDatabasePath(tmp.path() / "nested");
  ASSERT_TRUE(path.has_value()) << path.error().Message();
  // The result is <base>/Norvik-TarnViewer/norvik-tarnviewer-1.db, with every missing folder along
  // the way created.
  EXPECT_EQ(*path, tmp.path() / "nested" / "Norvik-TarnViewer" / "norvik-tarnviewer-1.db");
  EXPECT_TRUE(fs::is_directory(path->parent_path()));
  EXPECT_FALSE(fs::exists(*path));  // the storage creates the file

  // Demo mode keeps its data in a file of its own in the same folder.
  auto demo = PrepareDatabasePath(tmp.path() / "nested", true);
  ASSERT_TRUE(demo.has_value());
  EXPECT_EQ(*demo, tmp.path() / "nested" / "Norvik-TarnViewer" / "norvik-tarnviewer-demo.db");

  // A file where the data directory should be.
  std::ofstream(tmp.path() / "blocker") << "x";
  // A regular file sits where the folder should go, so creating the folder fails and no path is
  // returned.
  EXPECT_FALSE(PrepareDatabasePath(tmp.path() / "blocker").has_value());
}

// `recording` is read every time recordingActive runs, so a test can change it between calls.
// `stops` counts calls of the stopRecording hook.
struct WiringFixture : ::testing::Test {
  FakeShell shell;
  std::atomic<int> stops{0};
  Result<bool> recording = false;
  // Declared last: members are built in declaration order, so the shell and the fields the lambdas
  // capture exist before Wiring is constructed.
  Wiring wiring{shell, Wiring::Hooks{
                           .recordingActive = [this] { return recording; },
                           .stopRecording = [this] { stops++; },
                       }};
};

TEST_F(WiringFixture, MeasurementBecomesEventWithOnePayloadItem) {
  Json m = {{"serial", 42}, {"values", Json::array({{{"channel", 1}, {"value", 21.5}}})}};
  wiring.OnMeasurement(m);
  auto events = shell.Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].name, "sensor-measurement");
  // The whole measurement object is passed through unchanged as the event's only payload item.
  EXPECT_EQ(events[0].items, Json::array({m}));
}

TEST_F(WiringFixture, DeviceEventsByType) {
  struct Case {
    const char* name;
    Json record;
    const char* want;  // nullptr: nothing emitted
  };
  // Only the texts "added" and "removed" map to events. Any other type, a missing or non-text
  // type, or a non-object record emits nothing.
  const Case cases[] = {
      {"added", {{"type", "added"}, {"serial", 7}, {"online", true}}, "sensor-device-added"},
      {"removed", {{"type", "removed"}, {"serial", 7}, {"online", false}}, "sensor-device-removed"},
      {"other type", {{"type", "changed"}, {"serial", 7}}, nullptr},
      {"no type", {{"serial", 7}}, nullptr},
      {"type not text", {{"type", 1}}, nullptr},
      {"not an object", Json::array(), nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a fresh shell, so events from earlier cases are not counted, and Wiring gets
    // empty hooks.
    FakeShell s;
    Wiring w(s, {});
    w.OnDeviceEvent(&c.record);
    auto events = s.Events();
    if (c.want == nullptr) {
      EXPECT_TRUE(events.empty());
    } else {
      ASSERT_EQ(events.size(), 1u);
      EXPECT_EQ(events[0].name, c.want);
      EXPECT_EQ(events[0].items, Json::array({c.record}));
    }
  }
  // A null record pointer is accepted and emits nothing.
  wiring.OnDeviceEvent(nullptr);
  EXPECT_TRUE(shell.Events().empty());
}

TEST_F(WiringFixture, TrayFollowsRecordingState) {
  wiring.InstallTray();
  EXPECT_EQ(shell.TrayLabel(), "Norvik TarnViewer");
  EXPECT_EQ(shell.TrayMenuLabels(), (std::vector<std::string>{"Show TarnViewer", "Quit"}));

  // Going active appends " - Recording active" to the label and adds a third item, "Stop
  // Recording".
  wiring.OnRecordingChanged(true);
  EXPECT_EQ(shell.TrayLabel(), "Norvik TarnViewer - Recording active");
  EXPECT_EQ(shell.TrayMenuLabels(), (std::vector<std::string>{"Show TarnViewer", "Quit", "Stop Recording"}));

  // The click runs the stopRecording hook once and does not request a quit.
  ASSERT_TRUE(shell.ClickTrayItem("Stop Recording"));
  EXPECT_EQ(stops, 1);
  EXPECT_FALSE(shell.QuitRequested());

  wiring.OnRecordingChanged(false);
  EXPECT_EQ(shell.TrayLabel(), "Norvik TarnViewer");
  EXPECT_EQ(shell.TrayMenuLabels(), (std::vector<std::string>{"Show TarnViewer", "Quit"}));
  // Once idle, the item is gone, so ClickTrayItem reports that no item was found.
  EXPECT_FALSE(shell.ClickTrayItem("Stop Recording"));
}

TEST_F(WiringFixture, ShowItemBringsTheHiddenMainWindowBack) {
  // During a recording, closing the main window hides it; the tray's first item brings it back,
  // in either menu.
  auto main = shell.Main();
  // The hook's return value decides whether the close goes ahead; false cancels it and the window
  // is hidden instead.
  main->SetCloseHook([this] { return wiring.OnMainWindowClosing(); });
  for (bool active : {true, false}) {
    SCOPED_TRACE(active ? "recording menu" : "start-up menu");
    // The state is true at close time so the window is hidden, then set to `active` to pick which
    // menu the click is made in.
    recording = true;
    ASSERT_FALSE(main->RequestClose());
    ASSERT_FALSE(main->IsVisible());
    recording = active;
    wiring.OnRecordingChanged(active);
    // The restore count is taken before the click, so exactly one extra restore is expected.
    const int restores = main->Restores();
    ASSERT_TRUE(shell.ClickTrayItem("Show TarnViewer"));
    EXPECT_TRUE(main->IsVisible());
    EXPECT_EQ(main->Restores(), restores + 1);
    EXPECT_FALSE(shell.QuitRequested());
    EXPECT_EQ(stops, 0);
  }
}

TEST_F(WiringFixture, QuitInEitherMenuQuits) {
  for (bool active : {false, true}) {
    FakeShell s;
    Wiring w(s, {});
    w.OnRecordingChanged(active);
    ASSERT_TRUE(s.ClickTrayItem("Quit"));
    EXPECT_TRUE(s.QuitRequested()) << "active=" << active;
  }
}

TEST_F(WiringFixture, CloseHookHidesMainWindowOnlyDuringRecording) {
  struct Case {
    const char* name;
    Result<bool> state;
    bool cancel;
  };
  const Case cases[] = {
      {"recording", true, true},
      {"idle", false, false},
      {"state unavailable", Fail(Error::New("db service not ready")), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeShell s;
    Wiring w(s, Wiring::Hooks{.recordingActive = [&] { return c.state; }, .stopRecording = {}});
    auto main = s.Main();
    main->SetCloseHook([&w] { return w.OnMainWindowClosing(); });
    bool closed = main->RequestClose();
    EXPECT_EQ(closed, !c.cancel);
    EXPECT_EQ(main->IsVisible(), false);  // hidden or closed either way
    EXPECT_EQ(main->Closed(), !c.cancel);
    // Exactly one hide happens, and only when the close was cancelled.
    EXPECT_EQ(main->Hides(), c.cancel ? 1 : 0);
  }
}

TEST_F(WiringFixture, ConcurrentStateChangesKeepLabelAndMenuTogether) {
  // Recording callbacks arrive from different threads; a label of one state must never be left
  // with the menu of the other.
  for (int round = 0; round < 50; round++) {
    // The two threads finish in no fixed order, so either final state is accepted. Only the
    // pairing is checked: the active label goes with 3 menu items, the idle label with 2.
    std::thread a([&] { wiring.OnRecordingChanged(true); });
    std::thread b([&] { wiring.OnRecordingChanged(false); });
    a.join();
    b.join();
    bool label_active = shell.TrayLabel() == "Norvik TarnViewer - Recording active";
    EXPECT_EQ(shell.TrayMenuLabels().size(), label_active ? 3u : 2u) << "round " << round;
  }
}

TEST(FakeShellWindows, RecordsWindowIsCreatedHiddenAndForgottenWhenClosed) {
  FakeShell shell;
  // Only "main" and "records" are known names; any other lookup yields null.
  EXPECT_EQ(shell.GetWindow("other"), nullptr);
  EXPECT_EQ(shell.GetWindow("main"), shell.Main());

  auto first = shell.GetWindow("records");
  ASSERT_NE(first, nullptr);
  EXPECT_FALSE(first->IsVisible());
  EXPECT_EQ(shell.GetWindow("records"), first);

  first->Show();
  // Closing forgets the records window, so the next lookup builds a new hidden one and
  // RecordsCreated reaches 2.
  ASSERT_TRUE(shell.Records()->RequestClose());
  auto second = shell.GetWindow("records");
  ASSERT_NE(second, nullptr);
  EXPECT_NE(second, first);
  EXPECT_FALSE(second->IsVisible());
  EXPECT_EQ(shell.RecordsCreated(), 2);
}

TEST(StandInDispatcher, AnswersVersionAndRecordWindowAndFailsTheRest) {
  FakeShell shell;
  StandInDispatcher d("v1.2.3", [&shell](const std::string& n) { return shell.GetWindow(n); });
  Json answer;
  auto capture = [&answer](Json a) { answer = std::move(a); };

  // Each answer reaches the callback as an object with either a "result" key or an "error" key.
  d.Call("AppVersion", Json::array(), capture);
  EXPECT_EQ(answer, (Json{{"result", "v1.2.3"}}));

  // Looks up "records" through the given function, shows it, and answers with a null result.
  d.Call("ShowRecordWindow", Json::array(), capture);
  EXPECT_EQ(answer, (Json{{"result", nullptr}}));
  ASSERT_NE(shell.Records(), nullptr);
  EXPECT_TRUE(shell.Records()->IsVisible());

  d.Call("GetDevices", Json::array(), capture);
  EXPECT_TRUE(answer.contains("error"));

  // A lookup that yields null turns ShowRecordWindow into the "record window not found" error.
  StandInDispatcher none("v", [](const std::string&) { return nullptr; });
  none.Call("ShowRecordWindow", Json::array(), capture);
  EXPECT_EQ(answer, (Json{{"error", "record window not found"}}));
}

TEST(StandInBackend, OpensDatabaseAndClosesItOnShutdown) {
  TempDir tmp;
  auto path = PrepareDatabasePath(tmp.path());
  ASSERT_TRUE(path.has_value());
  BackendOptions options;
  options.databasePath = *path;
  options.version = "v";
  auto backend = BuildStandInBackend(options);
  ASSERT_TRUE(backend.has_value()) << backend.error().Message();
  EXPECT_TRUE(fs::exists(*path));
  auto active = (*backend)->RecordingActive();
  ASSERT_TRUE(active.has_value());
  EXPECT_FALSE(*active);
  (*backend)->Shutdown();
  (*backend)->Shutdown();  // a second shutdown is harmless

  // The file is not held open any more: an exclusive lock can be taken.
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path->c_str(), &db), SQLITE_OK);
  // BEGIN EXCLUSIVE needs every other connection's lock released, so success shows the backend
  // closed its handle.
  EXPECT_EQ(sqlite3_exec(db, "BEGIN EXCLUSIVE; COMMIT;", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);
}

TEST(StandInBackend, FailsWhenTheDatabaseCannotBeOpened) {
  TempDir tmp;
  struct Case {
    const char* name;
    fs::path path;
  };
  // 4096 bytes of 'x' do not form an SQLite header, so opening this file as a database fails.
  std::ofstream(tmp.path() / "garbage.db") << std::string(4096, 'x');
  const Case cases[] = {
      {"folder missing", tmp.path() / "missing" / "x.db"},
      {"path is a folder", tmp.path()},
      {"not a database", tmp.path() / "garbage.db"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BackendOptions options;
    options.databasePath = c.path;
    EXPECT_FALSE(BuildStandInBackend(options).has_value());
  }
}

TEST(StandInBackend, TestEventsStopAtShutdown) {
  TempDir tmp;
  FakeShell shell;
  BackendOptions options;
  options.databasePath = tmp.path() / "t.db";
  // testEvents makes the backend emit "app-test-event" through `events` once sensors start.
  options.testEvents = true;
  options.events = &shell;
  auto backend = BuildStandInBackend(options);
  ASSERT_TRUE(backend.has_value());
  ASSERT_TRUE((*backend)->StartSensors({}).has_value());
  // Polls every 10 ms for the first event, giving up after 10 seconds.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (shell.Events().empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  (*backend)->Shutdown();
  auto events = shell.Events();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events[0].name, "app-test-event");
  size_t after = events.size();
  // No new events during the 50 ms wait shows that emission stopped at Shutdown.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(shell.Events().size(), after);
}

}  // namespace
}  // namespace tarn::app
