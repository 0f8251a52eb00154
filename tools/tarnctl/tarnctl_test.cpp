/*
 * Tests for the tarnctl command-line tool. ParseArgs is checked against tables of accepted and
 * rejected argument lists, and Run is driven end to end against the demo sensors or a local HTTPS
 * server. Each Run test builds Options directly or through ParseArgs, hands Run a fresh Context
 * for cancellation, captures stdout and stderr in string streams, and checks the exit code (0 or
 * 1) and exact output text. A fetched catalogue stays in effect across Run calls, so the tests
 * that fetch one publish the builtin catalogue again before they end.
 */
#include "tools/tarnctl/tarnctl.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "sim/device/virtual_bootloader.h"
#include "tarnbus/internal/tarnsensors/https_test_server.h"
#include "tarnbus/tarndevice/firmware.h"

namespace tarn::tarnctl {
namespace {

using namespace std::chrono_literals;

// Each case pairs an argument list with whether parsing must succeed. Rejected cases include two
// commands, a flag missing its value, a negative or non-numeric count, and an unknown flag; a bare
// "--help" is accepted.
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
    // PrintToString puts the offending argument list into the failure message.
    EXPECT_EQ(ParseArgs(c.args).has_value(), c.ok) << testing::PrintToString(c.args);
  }
  // Beyond accepting the arguments, the parsed fields must carry the command, the demo flag and
  // the numeric count.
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
  // The expected text below needs both demo sensors to be found within this wait.
  o.listWait = 1200ms;
  std::ostringstream out, err;
  auto stop = Context::New();
  EXPECT_EQ(tarnctl::Run(o, out, err, *stop), 0) << err.str();
  const std::string text = out.str();
  // Matches the device path, the serial line and the start of the hash line as one string, so the
  // order and the two-space, column-aligned layout are checked too.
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
  // Each reading line has exactly one "] " after the bracketed serial. With count 1 and three demo
  // sensors, that gives 3 matches; any "] " inside a value would inflate the count.
  size_t lines = 0;
  for (size_t p = text.find("] "); p != std::string::npos; p = text.find("] ", p + 1)) ++lines;
  EXPECT_EQ(lines, 3u) << text;
  EXPECT_EQ(err.str(), "");
}

// Every accepted case must also fill o->update. The rejected cases are: no build source, no
// serial, a descriptor without an image, both files and --latest, a non-numeric serial, an unknown
// verb, an extra positional word, and --server with no value.
TEST(TarnctlArgs, UpdateCommands) {
  struct Case {
    std::vector<std::string> args;
    bool ok;
  } cases[] = {
      {{"firmware", "update", "17", "--descriptor", "d", "--image", "i"}, true},
      {{"--demo", "firmware", "update"}, true},
      {{"firmware", "update", "17", "--latest", "--allow-untested", "--server", "https://x.example"}, true},
      {{"catalogue", "update", "--server", "https://127.0.0.1:8443", "--ca-file", "ca.pem"}, true},
      {{"firmware", "update", "17"}, false},                       // nothing to install
      {{"firmware", "update", "--latest"}, false},                 // no serial
      {{"firmware", "update", "17", "--descriptor", "d"}, false},  // image missing
      {{"firmware", "update", "17", "--descriptor", "d", "--image", "i", "--latest"}, false},
      {{"firmware", "update", "x17", "--latest"}, false},
      {{"firmware", "flash", "17", "--latest"}, false},
      {{"catalogue", "update", "now"}, false},
      {{"catalogue", "update", "--server"}, false},
  };
  for (const auto& c : cases) {
    auto o = ParseArgs(c.args);
    // On failure, the parser's error message is appended so the reason is visible.
    EXPECT_EQ(o.has_value(), c.ok) << testing::PrintToString(c.args) << (o ? "" : o.error().Message());
    if (o) {
      EXPECT_TRUE(o->update.has_value());
    }
  }
}

// A virtual sensor in its bootloader gets a new build through the real listener, transport, device
// model and bootloader steps, and comes back running it.
TEST(Tarnctl, FirmwareUpdateDemo) {
  // In demo mode no serial or build source is needed; the output below names demo sensor 20240199.
  auto o = ParseArgs({"--demo", "firmware", "update"});
  ASSERT_TRUE(o) << o.error().Message();
  // With the bar off, the progress is expected as a plain line, "writing image: 100% (16384/16384
  // bytes)".
  o->update->progressBar = false;
  std::ostringstream out, err;
  auto stop = Context::New();
  EXPECT_EQ(tarnctl::Run(*o, out, err, *stop), 0) << out.str() << err.str();
  const std::string text = out.str();
  EXPECT_NE(
      text.find("sensor 20240199 in its bootloader: firmware 1201, print number 42, application 1.10\n"),
      std::string::npos)
      << text;
  EXPECT_NE(text.find("writing image: 100% (16384/16384 bytes)\n"), std::string::npos) << text;
  EXPECT_NE(text.find("sensor 20240199 is back: Tarn TH1 Climate v1.11 (demo)\n"), std::string::npos) << text;
  EXPECT_EQ(err.str(), "");
}

TEST(Tarnctl, FirmwareUpdateRefusesFilesTheSensorDoesNotTake) {
  // The process id in the name keeps concurrent test runs from sharing a directory.
  const auto dir = std::filesystem::temp_directory_path() / ("tarnctl-fw-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  // Writes the bytes as a file in the temporary directory and returns that file's path for use as
  // a command-line argument.
  auto write = [&](const char* name, const std::vector<uint8_t>& bytes) {
    std::ofstream f(dir / name, std::ios::binary);
    f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return (dir / name).string();
  };
  // A build for another model: the sensor refuses the descriptor, and the tool says where that leaves it.
  auto files = sim::MakeFirmware({.firmwareNumber = 1101, .minor = 3});
  auto o = ParseArgs({"--demo", "firmware", "update", "20240199", "--descriptor",
                      write("d.bin", files.descriptor), "--image", write("i.bin", files.image)});
  ASSERT_TRUE(o) << o.error().Message();
  o->update->progressBar = false;
  std::ostringstream out, err;
  auto stop = Context::New();
  EXPECT_EQ(tarnctl::Run(*o, out, err, *stop), 1);
  EXPECT_EQ(
      err.str(),
      "update failed: .End: unexpected status received: Error_SwNumber (Error_SwNumber); the sensor stays in "
      "its bootloader with its firmware incomplete; run the update again before it measures\n");
  std::filesystem::remove_all(dir);
}

TEST(Tarnctl, FirmwareUpdateCancelled) {
  auto o = ParseArgs({"--demo", "firmware", "update"});
  ASSERT_TRUE(o);
  o->update->progressBar = false;
  std::ostringstream err;
  auto stop = Context::New();
  // Stops as soon as the image is being written.
  struct CancelOnImage : std::stringbuf {
    std::shared_ptr<Context> stop;
    std::streamsize xsputn(const char* s, std::streamsize n) override {
      if (std::string_view(s, static_cast<size_t>(n)).find("writing image") != std::string_view::npos)
        stop->Cancel();
      return std::stringbuf::xsputn(s, n);
    }
  } buf;
  // The buffer must hold the same Context that Run receives, or the cancel would reach nothing.
  buf.stop = stop;
  std::ostream out(&buf);
  EXPECT_EQ(tarnctl::Run(*o, out, err, *stop), 1);
  EXPECT_EQ(
      err.str(),
      "update cancelled: context canceled; the sensor stays in its bootloader with its firmware incomplete; "
      "run the update again before it measures\n");
}

// The catalogue update against a local HTTPS server, trusted through --ca-file.
TEST(Tarnctl, CatalogueUpdate) {
  namespace ts = tarnbus::tarnsensors;
  ts::testsupport::HttpsServer srv;
  // The served catalogue has a later modified time than the builtin one, a changed tarn-th1 entry
  // and a new tarn-zz9 model.
  srv.Server().Get(std::string(ts::kCataloguePath), [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"modified": "2099-01-01T00:00:00Z", "models": {
        "tarn-th1": {"name": "Tarn TH1 Climate", "firmware": {"number": 1201, "variants": [{"version": "9.0"}]}},
        "tarn-zz9": {"name": "Tarn ZZ9 Future", "firmware": {"number": 9999}}}})",
                    "application/json");
  });
  srv.Start();
  const auto ca =
      std::filesystem::temp_directory_path() / ("tarnctl-ca-" + std::to_string(::getpid()) + ".pem");
  // Writing the server's certificate to a PEM file is what lets --ca-file make this server
  // trusted.
  std::ofstream(ca) << srv.CertificatePem();
  auto o = ParseArgs({"catalogue", "update", "--server", srv.Base(), "--ca-file", ca.string()});
  ASSERT_TRUE(o) << o.error().Message();
  std::ostringstream out, err;
  auto stop = Context::New();
  EXPECT_EQ(tarnctl::Run(*o, out, err, *stop), 0) << err.str();
  // The diff is taken against the builtin catalogue, modified 2025-11-03: tarn-zz9 is reported as
  // added and tarn-th1 as changed.
  EXPECT_EQ(out.str(), "catalogue updated from " + srv.Base() +
                           ": modified 2025-11-03T09:30:00Z -> 2099-01-01T00:00:00Z\n"
                           "  added:    tarn-zz9 (Tarn ZZ9 Future)\n"
                           "  changed:  tarn-th1 (Tarn TH1 Climate)\n");
  // Once more: nothing newer.
  std::ostringstream again;
  // The first run kept the 2099 catalogue, so the same server now has nothing newer.
  EXPECT_EQ(tarnctl::Run(*o, again, err, *stop), 0);
  EXPECT_EQ(again.str(),
            "catalogue up to date (modified 2099-01-01T00:00:00Z); " + srv.Base() + " has nothing newer\n");
  // The aliasing constructor with an empty owner points at Builtin() without ever deleting it.
  // This restores the builtin catalogue so later tests are not affected by the fetched one.
  ts::Publish(
      std::shared_ptr<const ts::TarnSensors>(std::shared_ptr<const ts::TarnSensors>(), &ts::Builtin()));

  // Without the certificate the server is not trusted.
  auto untrusted = ParseArgs({"catalogue", "update", "--server", srv.Base()});
  std::ostringstream out2, err2;
  EXPECT_EQ(tarnctl::Run(*untrusted, out2, err2, *stop), 1);
  EXPECT_EQ(err2.str().rfind("failed to update tarn sensors: download failed: ", 0), 0u) << err2.str();
  std::filesystem::remove(ca);
}

// --latest: the newest approved build of the catalogue (fetched from the server) that fits the sensor is
// downloaded as a package and installed.
TEST(Tarnctl, FirmwareUpdateLatest) {
  namespace ts = tarnbus::tarnsensors;
  ts::testsupport::HttpsServer srv;
  // The package wraps this 1.12 descriptor and image (2000 bytes), and it is the only build the
  // server actually serves.
  const auto files =
      sim::MakeFirmware({.firmwareNumber = 1201, .major = 1, .minor = 12, .desc = "r12", .imageSize = 2000});
  const auto package = tarnbus::tarndevice::MakeFirmwarePackage(files.descriptor, files.image);
  // Doubled braces are literal JSON braces for fmt, and {0} is the server base. 1.13 is untested
  // and --allow-untested is absent; 2.0 lists only print number 43 while the demo sensor reports
  // 42. That leaves 1.12 as the expected pick.
  const std::string catalogue = fmt::format(R"({{"modified": "2099-01-01T00:00:00Z", "models": {{
      "tarn-th1": {{"name": "Tarn TH1 Climate", "firmware": {{"number": 1201, "variants": [
        {{"version": "1.12", "state": "approved", "url": "{0}/fw/th1-1.12.tfwp"}},
        {{"version": "1.13", "state": "untested", "url": "{0}/fw/th1-1.13.tfwp"}},
        {{"version": "2.0", "state": "approved", "compatible_print_numbers": [43], "url": "{0}/fw/th1-2.0.tfwp"}}
      ]}}}}}}}})",
                                            srv.Base());
  srv.Server().Get(std::string(ts::kCataloguePath), [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(catalogue, "application/json");
  });
  srv.Server().Get("/fw/th1-1.12.tfwp", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(std::string(package.begin(), package.end()), "application/octet-stream");
  });
  srv.Start();
  const auto ca =
      std::filesystem::temp_directory_path() / ("tarnctl-ca-" + std::to_string(::getpid()) + ".pem");
  std::ofstream(ca) << srv.CertificatePem();
  auto o = ParseArgs(
      {"--demo", "firmware", "update", "--latest", "--server", srv.Base(), "--ca-file", ca.string()});
  ASSERT_TRUE(o) << o.error().Message();
  o->update->progressBar = false;
  std::ostringstream out, err;
  auto stop = Context::New();
  EXPECT_EQ(tarnctl::Run(*o, out, err, *stop), 0) << out.str() << err.str();
  const std::string text = out.str();
  // The chosen version is printed in three-part form, 1.12.0, together with the variant's URL.
  EXPECT_NE(text.find("downloading Tarn TH1 Climate 1.12.0 from " + srv.Base() + "/fw/th1-1.12.tfwp\n"),
            std::string::npos)
      << text;
  // The desc "r12" given to MakeFirmware shows up in parentheses once the sensor runs the new
  // build.
  EXPECT_NE(text.find("sensor 20240199 is back: Tarn TH1 Climate v1.12 (r12)\n"), std::string::npos) << text;
  ts::Publish(
      std::shared_ptr<const ts::TarnSensors>(std::shared_ptr<const ts::TarnSensors>(), &ts::Builtin()));
  std::filesystem::remove(ca);
}

}  // namespace
}  // namespace tarn::tarnctl
