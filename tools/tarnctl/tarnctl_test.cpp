#include "tools/tarnctl/tarnctl.h"

#include <gtest/gtest.h>

#include <sstream>

namespace tarn::tarnctl {
namespace {

using namespace std::chrono_literals;

TEST(TarnctlArgs, Parsing) {
  struct Case {
    std::vector<std::string> args;
    bool ok;
  } cases[] = {
      {{"list"}, true},
      {{"watch", "--demo", "--trace", "--count", "3"}, true},
      {{"list", "--wait", "200"}, true},
      {{}, false},
      {{"list", "watch"}, false},
      {{"list", "--wait"}, false},
      {{"watch", "--count", "-1"}, false},
      {{"watch", "--count", "3x"}, false},
      {{"list", "--bogus"}, false},
      {{"--help"}, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ParseArgs(c.args).has_value(), c.ok) << testing::PrintToString(c.args);
  }
  auto o = ParseArgs({"watch", "--demo", "--count", "3"});
  ASSERT_TRUE(o.has_value());
  EXPECT_EQ(o->command, Options::Command::kWatch);
  EXPECT_TRUE(o->demo);
  EXPECT_EQ(o->count, 3);
}

// The demo sensors are found through the real listener, transport and device model.
TEST(Tarnctl, ListDemo) {
  Options o;
  o.command = Options::Command::kList;
  o.demo = true;
  o.listWait = 1200ms;
  std::ostringstream out, err;
  auto stop = Context::New();
  EXPECT_EQ(tarnctl::Run(o, out, err, *stop), 0) << err.str();
  const std::string text = out.str();
  EXPECT_NE(text.find("sim:usb1/1-1\n  serial:   20240101\n  hash:     "), std::string::npos) << text;
  EXPECT_NE(text.find("sim:usb1/1-3.2\n"), std::string::npos) << text;
  EXPECT_NE(text.find("  channels: 1 "), std::string::npos) << text;
}

TEST(Tarnctl, WatchDemoPrintsReadings) {
  Options o;
  o.command = Options::Command::kWatch;
  o.demo = true;
  o.count = 1;
  std::ostringstream out, err;
  auto stop = Context::New();
  EXPECT_EQ(tarnctl::Run(o, out, err, *stop), 0) << err.str();
  // One reading line per sensor: "<time> [serial] <model>: <channel> <value> <unit>, ...".
  const std::string text = out.str();
  size_t lines = 0;
  for (size_t p = text.find("] "); p != std::string::npos; p = text.find("] ", p + 1)) ++lines;
  EXPECT_EQ(lines, 3u) << text;
  EXPECT_EQ(err.str(), "");
}

}  // namespace
}  // namespace tarn::tarnctl
