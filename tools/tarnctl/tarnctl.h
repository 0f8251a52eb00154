// tools/tarnctl: a command-line look at the sensors through the real listener, transport and device
// model. "list" prints every sensor found; "watch" prints one line per reading. --demo runs against
// virtual sensors on the virtual HID bus, --trace prints every packet.
#pragma once

#include <chrono>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include "common/sync.h"

namespace tarn::tarnctl {

struct Options {
  enum class Command { kList, kWatch, kHelp } command = Command::kHelp;
  bool demo = false;
  bool trace = false;
  // list: how long to look for sensors (the listener polls twice a second).
  std::chrono::milliseconds listWait{1500};
  // watch: readings per sensor before ending; none = until interrupted.
  std::optional<int> count;
};

// Parses the arguments after the program name; the error is a usage message.
Result<Options> ParseArgs(const std::vector<std::string>& args);
std::string Usage();

// Runs the command, writing results to `out` and problems to `err`; `stop` ends a watch early.
// Returns the process exit code.
int Run(const Options& options, std::ostream& out, std::ostream& err, const Context& stop);

}  // namespace tarn::tarnctl
