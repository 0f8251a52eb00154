// tools/tarnctl: a command-line look at the sensors through the real listener, transport and device
// model. "list" prints every sensor found; "watch" prints one line per reading (--fast: per fast-mode
// sample); "config show" and "config set-user" read and write a sensor's configuration records. --demo
// runs against virtual sensors on the virtual HID bus, --trace prints every packet.
#pragma once

#include <chrono>
#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include "common/sync.h"

namespace tarn::tarnctl {

// "firmware update" and "catalogue update" (cmd_firmware.cpp).
struct UpdateCommand {
  enum class Kind { kFirmware, kCatalogue } kind = Kind::kFirmware;
  std::optional<uint32_t> serial;
  std::string descriptorFile;
  std::string imageFile;
  bool latest = false;
  bool allowUntested = false;
  bool allowInternal = false;
  bool reinstall = false;
  std::string server;  // empty: $TARNVIEWER_DOWNLOAD_SERVER or the default
  std::string caFile;  // trust anchors instead of the system store
  std::chrono::milliseconds findWait{5000};
  std::chrono::milliseconds comeBackWait{10000};
  std::optional<bool> progressBar;  // none: a bar when standard output is a terminal
};

struct Options {
  enum class Command { kList, kWatch, kHelp, kConfigShow, kConfigSetUser } command = Command::kHelp;
  bool demo = false;
  bool trace = false;
  // list: how long to look for sensors (the listener polls twice a second).
  std::chrono::milliseconds listWait{1500};
  // watch: readings per sensor before ending; none = until interrupted.
  std::optional<int> count;
  // Set for the update commands; `command` is then not used.
  std::optional<UpdateCommand> update;
  // watch: read what sensors in fast mode buffer instead of triggering readings.
  bool fast = false;
  // config: the sensor's serial; set-user: the JSON file of the user configuration.
  uint32_t serial = 0;
  std::string file;
  // config: where the unlock and lock passwords come from (a file or an environment variable; by default
  // TARNCTL_PASSWORD and TARNCTL_LOCK_PASSWORD when set). The lock password defaults to the unlock one.
  std::string passwordFile, passwordEnv, lockPasswordFile, lockPasswordEnv;
  // config show: a PEM public key that checks the calibration signature instead of the built-in one.
  std::string keyFile;
};

// The update commands: recognised by their first word, parsed and run on their own.
bool IsUpdateCommand(const std::vector<std::string>& args);
Result<Options> ParseUpdateArgs(const std::vector<std::string>& args);
std::string UpdateUsage();
int RunUpdate(const Options& options, std::ostream& out, std::ostream& err, const Context& stop);

// Parses the arguments after the program name; the error is a usage message.
Result<Options> ParseArgs(const std::vector<std::string>& args);
std::string Usage();

// Runs the command, writing results to `out` and problems to `err`; `stop` ends a watch early.
// Returns the process exit code.
int Run(const Options& options, std::ostream& out, std::ostream& err, const Context& stop);

}  // namespace tarn::tarnctl
