// tarnviewer-devserver: the back end with virtual sensors, for the pages in an ordinary browser.
//   tarnviewer-devserver --listen 127.0.0.1:PORT --data-dir DIR [--demo N] [--export-dir DIR]
#include <csignal>
#include <cstdio>
#include <thread>

#include "common/log.h"
#include "common/quit_signals.h"
#include "devserver/devserver.h"

int main(int argc, char** argv) {
  auto config = tarn::devserver::ParseArgs(argc, argv);
  if (!config) {
    std::fprintf(stderr,
                 "%s\nusage: %s --listen 127.0.0.1:PORT --data-dir DIR [--demo N] [--export-dir DIR]\n",
                 config.error().Message().c_str(), argv[0]);
    return 2;
  }

  const tarn::QuitSignals quit;

  auto server = tarn::devserver::DevServer::Start(*config);
  if (!server) {
    tarn::log::App().Error("dev server: {}", server.error().Message());
    return 1;
  }
  std::printf("listening on http://%s:%d/\n", config->listen.host.c_str(), (*server)->Port());
  std::fflush(stdout);

  quit.Wait();
  tarn::log::App().Info("dev server: stopping");
  (*server)->Stop();
  return 0;
}
