// tools/tarnctl/commands: what the command files of tarnctl share — opening the HID access (real or
// demo), finding one sensor by its serial, the reading line — and the commands kept in files of their own.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include "tarnbus/tarnbus.h"
#include "tarnbus/tarndevice/tarndevice.h"
#include "tarnbus/usb/hidapi.h"
#include "tools/tarnctl/tarnctl.h"

namespace tarn::tarnctl {

// The real HID access, or a virtual bus with the demo sensors (in fast mode for "watch --fast").
Result<std::shared_ptr<tarnbus::usb::HidApi>> OpenHid(const Options& options);

// "<time> [serial] <model>: <channel> <value> <unit>, ..."
std::string ReadingLine(const tarnbus::tarndevice::TarnDevice& d, tarnbus::TimePoint t,
                        const std::vector<float>& values);

// Finds the sensor with this serial through the listener and the device model and runs `fn` on it; the
// exit code is fn's, or 1 with a message when no such sensor shows up within the options' wait.
using SensorFn = std::function<int(const std::shared_ptr<const tarnbus::tarndevice::TarnDevice>&)>;
int WithSensor(const Options& options, uint32_t serial, std::ostream& err, const Context& stop,
               const SensorFn& fn);

// "config ..." arguments from position i on (the word "config" itself); leaves i on the last one used.
Status ParseConfigCommand(const std::vector<std::string>& args, size_t& i, Options& o);
// The password options ("--password-file F", ...); false when `args[i]` is none of them.
Result<bool> ParseSecretOption(const std::vector<std::string>& args, size_t& i, Options& o);
int RunConfig(const Options& options, std::ostream& out, std::ostream& err, const Context& stop);

// Streams the fast-mode samples of one sensor until stopped, unplugged or `count` samples were printed.
void WatchFast(const std::shared_ptr<const tarnbus::tarndevice::TarnDevice>& d, const Context& stop,
               std::optional<int> count, std::mutex& outMu, std::ostream& out, std::ostream& err);

// Where a password comes from; the value itself never passes through the command line.
struct SecretSource {
  std::string file;  // a file whose first line is the password; "-" for standard input
  std::string env;   // an environment variable holding it
};
// The password from its source; none when neither is set.
Result<std::optional<std::string>> ReadSecret(const SecretSource& source, std::istream& in,
                                              std::ostream& warn);

}  // namespace tarn::tarnctl
