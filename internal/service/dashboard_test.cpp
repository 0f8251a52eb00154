/*
 * Tests normalisation, the demo dashboard, the atomic write and the store, using real files in a
 * TempDir. ReadFile and WriteFile handle raw bytes, Widget builds a valid widget with two channels
 * on different sensors, and Doc wraps widgets in a version 1 frame. OtherFiles lists anything left
 * beside the document, so tests can check that no temporary or aside file remains. Store tests
 * often open a second DashboardStore on the same path to show what survived on disk, since each
 * store reads its file only once. The last test goes through ServiceDispatcher to check the bridge
 * answers and the not-ready error.
 */
#include "internal/service/dashboard.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "common/testing/temp_dir.h"
#include "internal/service/dispatcher.h"
#include "internal/service/service.h"

namespace tarn::service {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteFile(const fs::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary);
  out << text;
}

// Already normalised, since its first channel matches the top-level fields, so a trend built here
// survives a save and reload unchanged.
Json Widget(const std::string& id, const std::string& type = "trend") {
  return Json{
      {"id", id},
      {"type", type},
      {"sensorId", 1001},
      {"sensorHash", "ABCDEFG"},
      {"channel", 1},
      {"channels", Json::array({Json{{"sensorId", 1001}, {"sensorHash", "ABCDEFG"}, {"channel", 1}},
                                Json{{"sensorId", 1002}, {"sensorHash", "HIJKLMN"}, {"channel", 2}}})},
      {"layout", Json{{"x", 0}, {"y", 5}, {"w", 6}, {"h", 10}}}};
}

Json Doc(std::vector<Json> widgets) { return Json{{"version", 1}, {"widgets", Json(std::move(widgets))}}; }

// Files other than the document itself in the folder (temporary files left behind, copies kept aside).
std::vector<std::string> OtherFiles(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    // Compared by file name only, so every other entry in the folder is reported.
    if (e.path().filename() != kDashboardFile) out.push_back(e.path().filename().string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

TEST(DashboardStore, KeepsTheDashboardOverARestart) {
  TempDir dir;
  const fs::path file = dir.Path() / kDashboardFile;
  const Json doc = Doc({Widget("trend-1-aaaa"), Widget("value-2-bbbb", "value")});
  {
    DashboardStore store(file);
    // A missing file reads as the empty dashboard, and Get does not create it.
    EXPECT_EQ(store.Get(), EmptyDashboard());
    EXPECT_FALSE(fs::exists(file)) << "nothing is written before the first change";
    ASSERT_TRUE(store.Save(doc));
  }
  DashboardStore again(file);
  const Json got = again.Get();
  ASSERT_EQ(got["widgets"].size(), 2u);
  EXPECT_EQ(got["widgets"][0], Widget("trend-1-aaaa"));
  // Widget gave this value widget two channels; normalisation keeps only the first.
  EXPECT_EQ(got["widgets"][1]["channels"].size(), 1u) << "a value widget keeps its first channel";
  EXPECT_FALSE(got.contains("problem"));
  EXPECT_EQ(OtherFiles(dir.Path()), std::vector<std::string>{}) << "no temporary file stays behind";
}

TEST(DashboardStore, NormalisesWhatThePagesSend) {
  Json w = Widget("w");
  // With own sensor 5 and hash H: entry 1 trims to H and 3.0 becomes 3, entry 2 inherits H, bare 4
  // becomes (5, H, 4), and entry 4 repeats (5, H, 3) and is dropped.
  w["channels"] = Json::array({Json{{"sensorId", 5}, {"sensorHash", "  H  "}, {"channel", 3.0}},
                               Json{{"sensorId", 6}, {"channel", 1}}, 4,
                               Json{{"sensorId", 5}, {"sensorHash", "H"}, {"channel", 3}}});
  w["sensorId"] = 5;
  w["sensorHash"] = "H";
  w["extra"] = "dropped";
  auto n = NormaliseWidget(w);
  ASSERT_TRUE(n) << n.error().Message();
  EXPECT_EQ((*n)["channels"], Json::parse(R"([{"sensorId":5,"sensorHash":"H","channel":3},
      {"sensorId":6,"sensorHash":"H","channel":1},{"sensorId":5,"sensorHash":"H","channel":4}])"))
      << "hashes trimmed, a missing one is the widget's, a bare number is a channel of its sensor, "
         "a repeated channel is dropped";
  EXPECT_FALSE(n->contains("extra"));

  // An older shape without a channel list: the widget's own channel.
  auto old = NormaliseWidget(Json::parse(
      R"({"id":"v","type":"value","sensorId":7,"sensorHash":"","layout":{"x":1,"y":2,"w":2,"h":5}})"));
  ASSERT_TRUE(old) << old.error().Message();
  EXPECT_EQ((*old)["channels"], Json::parse(R"([{"sensorId":7,"sensorHash":"00000000","channel":1}])"));
}

TEST(DashboardStore, RefusesAnInvalidDocumentAndKeepsTheStoredOne) {
  TempDir dir;
  const fs::path file = dir.Path() / kDashboardFile;
  DashboardStore store(file);
  ASSERT_TRUE(store.Save(Doc({Widget("kept")})));
  const std::string before = ReadFile(file);

  // `with` and `layout` each change one part of a valid widget, so each case fails for exactly one
  // reason.
  auto with = [](const char* key, Json v) {
    Json w = Widget("w");
    w[key] = std::move(v);
    return Doc({w});
  };
  auto layout = [](Json l) {
    Json w = Widget("w");
    w["layout"] = std::move(l);
    return Doc({w});
  };
  // Expected messages are full texts, so they pin both the path prefixes and the 1-based widget
  // numbering.
  const struct {
    const char* name;
    Json doc;
    const char* error;
  } cases[] = {
      {"not an object", Json::array(), "the dashboard must be a JSON object"},
      {"another version", Json{{"version", 2}, {"widgets", Json::array()}}, "version must be 1"},
      {"no widget list", Json{{"version", 1}}, "widgets must be a list"},
      {"a widget of unknown type", with("type", "gauge"), "widget 1: type must be \"value\" or \"trend\""},
      {"an empty id", with("id", ""), "widget 1: id must be a text of 1 to 100 characters"},
      {"a channel 0", with("channels", Json::array({Json{{"sensorId", 1}, {"channel", 0}}})),
       "widget 1: channels[0].channel must be a whole number from 1 to 255"},
      {"a serial too large", with("channels", Json::array({Json{{"sensorId", 1ull << 33}, {"channel", 1}}})),
       "widget 1: channels[0].sensorId must be a whole number from 1 to 4294967295"},
      {"a fractional width", layout(Json{{"x", 0}, {"y", 0}, {"w", 2.5}, {"h", 2}}),
       "widget 1: layout.w must be a whole number from 1 to 100"},
      {"a negative row", layout(Json{{"x", 0}, {"y", -1}, {"w", 2}, {"h", 2}}),
       "widget 1: layout.y must be a whole number from 0 to 100000"},
      {"no layout", with("layout", nullptr), "widget 1: layout must be an object"},
      {"one id twice", Doc({Widget("a"), Widget("a")}), "widget 2: id \"a\" is used twice"},
  };
  for (const auto& c : cases) {
    auto st = store.Save(c.doc);
    ASSERT_FALSE(st) << c.name;
    EXPECT_TRUE(st.error().Is(kInvalidDashboard)) << c.name;
    EXPECT_EQ(st.error().Message(), c.error) << c.name;
  }
  // No rejected save touched the file or the cached document.
  EXPECT_EQ(ReadFile(file), before);
  EXPECT_EQ(store.Get()["widgets"][0]["id"], "kept");

  Json many = Doc({});
  // The loop runs kMaxDashboardWidgets + 1 times, one widget over the limit.
  for (size_t i = 0; i <= kMaxDashboardWidgets; i++) many["widgets"].push_back(Widget(fmt::format("w{}", i)));
  EXPECT_FALSE(store.Save(many));
}

TEST(DashboardStore, ReplacesAnUnreadableDocumentAndReportsItOnce) {
  const struct {
    const char* name;
    std::string text;
    size_t widgets;
    const char* problem;
  } cases[] = {
      {"not JSON", "{\"version\": 1, \"widgets\": [", 0, kDashboardReplaced},
      {"empty", "", 0, kDashboardReplaced},
      {"another version", R"({"version": 7, "widgets": []})", 0, kDashboardReplaced},
      {"a list", "[]", 0, kDashboardReplaced},
      {"one bad widget of two", Doc({Widget("good"), Json{{"id", "bad"}}}).dump(), 1, kDashboardPartlyRead},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const fs::path file = dir.Path() / kDashboardFile;
    WriteFile(file, c.text);
    {
      DashboardStore store(file);
      const Json first = store.Get();
      EXPECT_EQ(first.value("problem", ""), c.problem) << c.name;
      EXPECT_EQ(first["widgets"].size(), c.widgets) << c.name;
      // The first Get cleared the problem.
      EXPECT_FALSE(store.Get().contains("problem")) << c.name << ": reported once";
    }
    // The unreadable document is kept aside, and the new one reads without a problem.
    EXPECT_EQ(ReadFile(file.string() + ".unreadable"), c.text) << c.name;
    DashboardStore again(file);
    const Json next = again.Get();
    EXPECT_FALSE(next.contains("problem")) << c.name;
    EXPECT_EQ(next["widgets"].size(), c.widgets) << c.name;
  }
}

TEST(DashboardStore, SeedsOnlyWhereNothingWasStored) {
  TempDir dir;
  const fs::path file = dir.Path() / kDashboardFile;
  // Two valid sensors give two value tiles and two trends.
  const Json ready = DemoDashboard({{1001, "AAAAAAA", 3}, {1002, "BBBBBBB", 2}});
  {
    DashboardStore store(file);
    ASSERT_TRUE(store.SeedIfAbsent(ready));
    EXPECT_EQ(store.Get()["widgets"].size(), ready["widgets"].size());
    // The user removes every widget: the next start must not bring the ready-made ones back.
    ASSERT_TRUE(store.Save(EmptyDashboard()));
  }
  DashboardStore again(file);
  // A file exists, even though it has no widgets, so seeding does nothing.
  ASSERT_TRUE(again.SeedIfAbsent(ready));
  EXPECT_EQ(again.Get(), EmptyDashboard());
}

TEST(DashboardStore, DemoDashboardHasValueTilesAndTwoTrends) {
  // The third sensor's empty hash becomes kNoHash in the comparing trend, which is the last
  // widget.
  const Json d = DemoDashboard({{1001, "AAAAAAA", 3}, {1002, "BBBBBBB", 2}, {1003, "", 1}});
  ASSERT_TRUE(NormaliseDashboard(d)) << NormaliseDashboard(d).error().Message();
  std::vector<std::string> types;
  for (const auto& w : d["widgets"]) types.push_back(w["type"]);
  EXPECT_EQ(types, (std::vector<std::string>{"value", "value", "value", "trend", "trend"}));
  // The lead sensor 1001 has 3 channels, well below the 64 cap.
  EXPECT_EQ(d["widgets"][3]["channels"].size(), 3u) << "every channel of the first sensor";
  EXPECT_EQ(d["widgets"][4]["channels"][2],
            Json::parse(R"({"sensorId":1003,"sensorHash":"00000000","channel":1})"));
  EXPECT_EQ(DemoDashboard({}), EmptyDashboard());
}

TEST(DashboardStore, AFailedWriteIsAnErrorAndLeavesNoTemporaryFile) {
  TempDir dir;
  {
    // The rename fails on a folder standing where the file goes.
    const fs::path target = dir.Path() / "taken";
    fs::create_directory(target);
    auto st = WriteFileAtomically(target, "{}");
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().Message().find("rename"), std::string::npos) << st.error().Message();
    // The directory that blocked the rename is left in place.
    EXPECT_TRUE(fs::is_directory(target));
  }
  {
    // The folder cannot be made: a file stands where it goes.
    WriteFile(dir.Path() / "plain", "x");
    // Open fails with a reason other than the file being missing, so Get still answers with the
    // empty dashboard, while Save fails when it tries to create the folder.
    DashboardStore store(dir.Path() / "plain" / kDashboardFile);
    EXPECT_EQ(store.Get()["widgets"], Json::array());
    EXPECT_FALSE(store.Save(Doc({Widget("w")})));
  }
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(dir.Path())) left.push_back(e.path().filename().string());
  std::sort(left.begin(), left.end());
  // Only the two obstacles remain: no temporary or aside file was left in the top folder.
  EXPECT_EQ(left, (std::vector<std::string>{"plain", "taken"}));
}

TEST(DashboardStore, ConcurrentSavesLeaveOneWholeDocument) {
  TempDir dir;
  const fs::path file = dir.Path() / kDashboardFile;
  DashboardStore store(file);
  std::vector<std::thread> threads;
  // Four threads each save ten documents of t+1 widgets and read between saves, so saves and loads
  // interleave under the store's mutex.
  for (int t = 0; t < 4; t++) {
    threads.emplace_back([&store, t] {
      for (int i = 0; i < 10; i++) {
        std::vector<Json> widgets;
        for (int k = 0; k <= t; k++) widgets.push_back(Widget(fmt::format("t{}-{}", t, k)));
        EXPECT_TRUE(store.Save(Doc(widgets)));
        (void)store.Get();
      }
    });
  }
  for (auto& th : threads) th.join();
  // Disk and cache agree on whichever save came last, and the file is one whole, valid document.
  const Json onDisk = Json::parse(ReadFile(file));
  ASSERT_TRUE(NormaliseDashboard(onDisk));
  EXPECT_EQ(onDisk, store.Get());
  EXPECT_EQ(OtherFiles(dir.Path()), std::vector<std::string>{});
}

TEST(DashboardBridge, GetAndSaveThroughTheDispatcher) {
  TempDir dir;
  TarnSensorService::Config cfg;
  cfg.DashboardFile = (dir.Path() / kDashboardFile).string();
  auto svc = std::make_shared<TarnSensorService>(cfg);
  ServiceDispatcher d(svc, 1);
  // A successful save answers with a null result.
  EXPECT_EQ(d.CallSync("SaveDashboard", Json::array({Doc({Widget("w")})})), ResultAnswer(nullptr));
  EXPECT_EQ(d.CallSync("GetDashboard", Json::array())["result"]["widgets"][0]["id"], "w");
  // A string argument is refused as neither an object nor null, while a missing argument gets the
  // plain "must be an object" message.
  EXPECT_EQ(d.CallSync("SaveDashboard", Json::array({"text"})),
            ErrorAnswer("SaveDashboard: argument 1 (document) must be an object or null"));
  EXPECT_EQ(d.CallSync("SaveDashboard", Json::array()),
            ErrorAnswer("SaveDashboard: argument 1 (document) must be an object"));

  // Without a file the methods say so.
  ServiceDispatcher none(std::make_shared<TarnSensorService>(TarnSensorService::Config{}), 1);
  EXPECT_EQ(none.CallSync("GetDashboard", Json::array()), ErrorAnswer("dashboard store not ready"));
}

}  // namespace
}  // namespace tarn::service
