// tarnviewerd: the headless recorder (see daemon.h). Runs until SIGTERM or SIGINT.
#include <csignal>
#include <cstdio>
#include <iostream>

#include "common/log.h"
#include "common/memory.h"
#include "common/quit_signals.h"
#include "daemon/daemon.h"

// Exits 0 after printing usage when help is asked for, 2 on a bad command line after printing the
// error and usage, and 1 or the database-in-use code when the daemon fails to start.
int main(int argc, char** argv) {
  tarn::LimitAllocatorArenas();
  bool help = false;
  // argv[0] is dropped, so ParseArgs sees only the options; it sets help itself rather than
  // reporting it as a result.
  auto config = tarn::daemon::ParseArgs(std::vector<std::string>(argv + 1, argv + argc), help);
  if (help) {
    std::cout << tarn::daemon::Usage();
    return 0;
  }
  if (!config) {
    std::cerr << "tarnviewerd: " << config.error().Message() << "\n" << tarn::daemon::Usage();
    return 2;
  }

  const tarn::QuitSignals quit;

  auto daemon = tarn::daemon::Daemon::Start(*config);
  if (!daemon) {
    std::cerr << "tarnviewerd: " << daemon.error().Message() << "\n";
    return daemon.error().Is(tarn::app::kDatabaseInUse) ? tarn::daemon::kExitDatabaseInUse : 1;
  }
  // The port is read from the running daemon rather than from the config, and stdout is flushed so
  // a process reading the pipe sees the line at once.
  std::printf("listening on http://%s:%d/\n", config->listen.host.c_str(), (*daemon)->Port());
  std::fflush(stdout);

  quit.Wait();
  tarn::log::App().Info("tarnviewerd: stopping");
  (*daemon)->Stop();
  return 0;
}
