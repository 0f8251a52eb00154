// tarnctl config show / set-user and watch --fast on the demo's virtual sensors, the password sources, and
// that no password reaches a packet trace.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>

#include <nlohmann/json.hpp>

#include "common/testing/temp_dir.h"
#include "common/timeutil.h"
#include "tarnbus/config_signature.h"
#include "tools/tarnctl/commands.h"
#include "tools/tarnctl/tarnctl.h"

namespace tarn::tarnctl {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

void WriteFile(const std::string& path, const std::string& text, mode_t mode = 0600) {
  std::ofstream(path, std::ios::binary) << text;
  ::chmod(path.c_str(), mode);
}

// Each case checks only whether ParseArgs succeeds. 4294967296 is 2^32, one past the largest
// uint32, so it must fail as a serial. Every spelling of a password given as a value must be
// refused as well.
TEST(TarnctlConfigArgs, Parsing) {
  struct Case {
    std::vector<std::string> args;
    bool ok;
  } cases[] = {
      {{"config", "show", "5"}, true},
      {{"config", "show", "5", "--demo", "--key", "k.pem", "--password-env", "PW"}, true},
      {{"config", "set-user", "5", "f.json", "--password-file", "-", "--lock-password-file", "l"}, true},
      {{"watch", "--fast"}, true},
      {{"config"}, false},
      {{"config", "get", "5"}, false},
      {{"config", "show"}, false},
      {{"config", "show", "five"}, false},
      {{"config", "show", "-5"}, false},
      {{"config", "show", "4294967296"}, false},
      {{"config", "set-user", "5"}, false},
      {{"list", "config", "show", "5"}, false},
      {{"config", "show", "5", "--key"}, false},
      {{"config", "show", "5", "--password-file", ""}, false},
      // A password value on the command line ends up in shell histories and process lists.
      {{"config", "show", "5", "--password", "secret"}, false},
      {{"config", "show", "5", "--password=secret"}, false},
      {{"config", "show", "5", "--lock-password", "secret"}, false},
  };
  for (const auto& c : cases) {
    // On a mismatch the failing argument vector is printed, since the cases have no names of their
    // own.
    EXPECT_EQ(ParseArgs(c.args).has_value(), c.ok) << ::testing::PrintToString(c.args);
  }
  // One successful parse is then checked field by field. 20240101 still fits a uint32 serial.
  auto o = ParseArgs({"config", "set-user", "20240101", "user.json", "--demo", "--password-env", "PW"});
  ASSERT_TRUE(o) << o.error().Message();
  EXPECT_EQ(o->command, Options::Command::kConfigSetUser);
  EXPECT_EQ(o->serial, 20240101u);
  EXPECT_EQ(o->file, "user.json");
  EXPECT_EQ(o->passwordEnv, "PW");
  EXPECT_TRUE(o->demo);
  auto err = ParseArgs({"config", "show", "5", "--password", "secret"});
  // The refusal of a password given on the command line is checked for whether it quotes the value
  // back.
  EXPECT_EQ(err.error().Message().find("secret"), std::string::npos) << "the refusal must not repeat it";
}

// Covers each way ReadSecret can get a password, and when it warns about file permissions.
TEST(TarnctlConfigArgs, PasswordSources) {
  tarn::testing::TempDir dir;
  const std::string pw = dir.File("pw");
  const std::string open = dir.File("open");
  const std::string crlf = dir.File("crlf");
  const std::string empty = dir.File("empty");
  // These files test four things: only the first line is expected to count, a CRLF ending is
  // expected to be trimmed, an empty file is expected to give an empty password rather than an
  // error, and a 0644 file is expected to be read with a warning.
  WriteFile(pw, "s3cret\nsecond line\n");
  WriteFile(open, "s3cret", 0644);
  WriteFile(crlf, "s3cret\r\n");
  WriteFile(empty, "");
  ::setenv("TARNCTL_TEST_PW", "from-env", 1);
  ::unsetenv("TARNCTL_TEST_UNSET");

  struct Case {
    // The braced values set the file first and the environment variable second. A file of "-"
    // means the standard input.
    SecretSource source;
    std::string stdinText;
    // Only the open-permission case sets warns to true.
    std::optional<std::string> want;  // none: an error
    bool warns;
  } cases[] = {
      {{pw, ""}, "", "s3cret", false},
      {{crlf, ""}, "", "s3cret", false},
      {{empty, ""}, "", "", false},
      {{open, ""}, "", "s3cret", true},
      {{"-", ""}, "typed\nrest", "typed", false},
      {{"-", ""}, "", std::nullopt, false},
      {{dir.File("missing"), ""}, "", std::nullopt, false},
      {{"", "TARNCTL_TEST_PW"}, "", "from-env", false},
      {{"", "TARNCTL_TEST_UNSET"}, "", std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source.file + c.source.env);
    std::istringstream in(c.stdinText);
    std::ostringstream warn;
    // The result has two layers. The outer Result carries an error, and the inner optional is
    // empty when no source was named at all.
    auto got = ReadSecret(c.source, in, warn);
    if (!c.want) {
      EXPECT_FALSE(got);
      continue;
    }
    ASSERT_TRUE(got) << got.error().Message();
    ASSERT_TRUE(got->has_value());
    // Two dereferences are needed: one through the Result and one through the optional.
    EXPECT_EQ(**got, *c.want);
    EXPECT_EQ(!warn.str().empty(), c.warns) << warn.str();
    // Warnings may name the file but must not contain the secret read from it.
    EXPECT_EQ(warn.str().find("s3cret"), std::string::npos);
  }
  std::istringstream in;
  std::ostringstream warn;
  // An empty source is not an error. It gives "no password", so a command can still run against a
  // sensor that has none.
  auto none = ReadSecret({}, in, warn);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
}

// Builds demo-mode Options with a 3 s listWait. Tests that need a shorter wait change listWait
// afterwards.
Options Demo(Options::Command command, uint32_t serial) {
  Options o;
  o.command = command;
  o.demo = true;
  o.serial = serial;
  o.listWait = 3s;
  return o;
}

TEST(TarnctlConfig, ShowPrintsBothRecordsWithAVerifiedSignature) {
  std::ostringstream out, err;
  auto stop = Context::New();
  // Demo sensor 20240102 is expected to report user config id 2 and calibration id 101. Its
  // signature is expected to verify against the simulator key.
  ASSERT_EQ(tarnctl::Run(Demo(Options::Command::kConfigShow, 20240102), out, err, *stop), 0) << err.str();
  const json j = json::parse(out.str());
  EXPECT_EQ(j["serial"], 20240102);
  EXPECT_EQ(j["user_config"]["id"], 2);
  EXPECT_EQ(j["calibration_config"]["id"], 101);
  EXPECT_EQ(j["calibration_config"]["config"]["signature"]["type"], 1);
  EXPECT_EQ(j["calibration"]["signature"], "verified");
  EXPECT_EQ(j["calibration"]["key"], "simulator");
  EXPECT_EQ(j["calibration"]["expired"], false);
  EXPECT_TRUE(j["user_config_checksum"].get<std::string>().starts_with("0x"));

  // Checked with another key, the same signature is refused.
  tarn::testing::TempDir dir;
  const std::string key = dir.File("key.pem");
  // The built-in calibration key is written out as a file. Checked with that key, the simulator's
  // signature comes out "invalid", yet the run still exits with 0: a bad signature is reported,
  // not fatal.
  WriteFile(key, std::string(tarnbus::BuiltinCalibrationKeyPem()));
  Options o = Demo(Options::Command::kConfigShow, 20240102);
  o.keyFile = key;
  std::ostringstream out2, err2;
  ASSERT_EQ(tarnctl::Run(o, out2, err2, *stop), 0) << err2.str();
  EXPECT_EQ(json::parse(out2.str())["calibration"]["signature"], "invalid");

  // A key file that is no key, and a sensor that is not there.
  WriteFile(key, "not a key");
  std::ostringstream out3, err3;
  // An unparsable key file gives exit code 2, with the PEM parser's message passed through.
  EXPECT_EQ(tarnctl::Run(o, out3, err3, *stop), 2);
  EXPECT_NE(err3.str().find("failed to parse PEM block containing the public key"), std::string::npos)
      << err3.str();
  std::ostringstream out4, err4;
  o = Demo(Options::Command::kConfigShow, 999);
  // The wait is shortened to 1200 ms so the not-found path does not take the full 3 s. A missing
  // sensor gives exit code 1.
  o.listWait = 1200ms;
  EXPECT_EQ(tarnctl::Run(o, out4, err4, *stop), 1);
  EXPECT_NE(err4.str().find("sensor 999 not found"), std::string::npos) << err4.str();
}

TEST(TarnctlConfig, SetUserWritesReadsBackAndRefusesBadFiles) {
  // The user record as "config show" prints it, changed.
  std::ostringstream shown, err;
  auto stop = Context::New();
  ASSERT_EQ(tarnctl::Run(Demo(Options::Command::kConfigShow, 20240101), shown, err, *stop), 0) << err.str();
  // The user record is taken from the output of "config show" and then edited. The edited
  // document, or just its user_config part, must be accepted by set-user.
  json doc = json::parse(shown.str());
  doc["user_config"]["config"]["user"] = "lab 3";
  doc["user_config"]["config"]["channel_config"]["0"]["conversion_factors"] = {{"a0", -0.25}, {"a1", 1.5}};

  tarn::testing::TempDir dir;
  struct Case {
    const char* name;
    std::string text;
    int rc;
    const char* says;
  } cases[] = {
      {"the whole output of config show", doc.dump(), 0, "written and read back"},
      {"only the user record", doc["user_config"].dump(), 0, "written and read back"},
      {"not JSON", "{", 2, "not a JSON document"},
      {"another identifier", R"({"id": 3, "config": {}})", 2, "unknown user config id"},
      {"no record", R"({"id": 2})", 2, "could not parse user config with id '2'"},
      {"a text too long", json{{"id", 2}, {"config", {{"name", std::string(300, 'n')}}}}.dump(), 2,
       "string too long"},
      {"a channel the sensor lacks", R"({"id": 2, "config": {"channel_config": {"7": {}}}})", 2,
       "channel 7 does not exist"},
  };
  // Bad file contents give exit code 2. The expected text may be in either stream, so both are
  // searched together.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // One path is rewritten for every case, so no case sees a file left over from an earlier one.
    const std::string file = dir.File("user.json");
    WriteFile(file, c.text);
    Options o = Demo(Options::Command::kConfigSetUser, 20240101);
    o.file = file;
    std::ostringstream out, e;
    EXPECT_EQ(tarnctl::Run(o, out, e, *stop), c.rc) << e.str();
    EXPECT_NE((out.str() + e.str()).find(c.says), std::string::npos) << out.str() << e.str();
  }

  // The sensor's own refusal reaches the user with its result text: a password it does not know.
  const std::string file = dir.File("user.json");
  WriteFile(file, doc.dump());
  ::setenv("TARNCTL_TEST_WRONG_PW", "guess", 1);
  Options o = Demo(Options::Command::kConfigSetUser, 20240101);
  o.file = file;
  o.passwordEnv = "TARNCTL_TEST_WRONG_PW";
  std::ostringstream out, e;
  EXPECT_EQ(tarnctl::Run(o, out, e, *stop), 1);
  EXPECT_NE(e.str().find("wrong password"), std::string::npos) << e.str();
}

TEST(TarnctlConfig, TraceNeverShowsThePassword) {
  ::setenv("TARNCTL_TEST_TRACE_PW", "zq", 1);  // bytes 122 113
  // With trace on, the packet log goes to stderr, so stderr is captured rather than the err
  // stream.
  Options o = Demo(Options::Command::kConfigShow, 20240103);
  o.trace = true;
  o.passwordEnv = "TARNCTL_TEST_TRACE_PW";
  std::ostringstream out, err;
  auto stop = Context::New();
  ::testing::internal::CaptureStderr();
  const int rc = tarnctl::Run(o, out, err, *stop);
  const std::string trace = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(rc, 1);  // the demo sensor has no password, so it refuses this one
  EXPECT_NE(trace.find("UserConfig"), std::string::npos) << "no trace written";
  // The password payload is expected to show in the trace only in its masked form. Neither the raw
  // bytes nor the text may appear anywhere.
  EXPECT_NE(trace.find("data: [4 ***]"), std::string::npos);
  EXPECT_EQ(trace.find("122 113"), std::string::npos);
  EXPECT_EQ(trace.find("zq"), std::string::npos);
}

// With count 4 in fast mode, each demo sensor is expected to stream four timestamped samples.
TEST(TarnctlWatch, FastModeStreamsDatedSamples) {
  Options o;
  o.command = Options::Command::kWatch;
  o.demo = true;
  o.fast = true;
  o.count = 4;
  std::ostringstream out, err;
  auto stop = Context::New();
  EXPECT_EQ(tarnctl::Run(o, out, err, *stop), 0) << err.str();
  // Four sample lines per demo sensor, each "<time> [serial] <model>: ...", in time order per sensor.
  std::map<std::string, std::vector<std::string>> times;
  std::istringstream lines(out.str());
  for (std::string line; std::getline(lines, line);) {
    // Other output is skipped: lines without " [", lines of the "[x]: " form, and indented
    // continuation lines. For a line "T [S] M: v", the time "T" is filed under the key "S".
    const auto open = line.find(" [");
    if (open == std::string::npos || line.find("]: ") != std::string::npos || line[0] == ' ') continue;
    const auto close = line.find(']', open);
    times[line.substr(open + 2, close - open - 2)].push_back(line.substr(0, open));
  }
  // Three demo sensors are expected.
  ASSERT_EQ(times.size(), 3u) << out.str();
  for (const auto& [serial, ts] : times) {
    ASSERT_EQ(ts.size(), 4u) << serial;
    // Within each sensor the timestamps must strictly increase.
    for (size_t i = 1; i < ts.size(); ++i) {
      auto a = ParseRFC3339(ts[i - 1]);
      auto b = ParseRFC3339(ts[i]);
      ASSERT_TRUE(a && b) << ts[i - 1] << " " << ts[i];
      EXPECT_LT(*a, *b) << serial;
    }
  }
}

}  // namespace
}  // namespace tarn::tarnctl
