// tarnctl: lists and watches the Tarn sensors on this computer (or, with --demo, virtual ones), and
// controls the recordings of a running tarnviewerd ("tarnctl record ...").
#include <pthread.h>

#include <csignal>
#include <iostream>
#include <thread>

#include "tools/tarnctl/cmd_record.h"
#include "tools/tarnctl/tarnctl.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  // Recording control talks to a running tarnviewerd and needs nothing of the rest.
  if (!args.empty() && args[0] == "record") {
    return tarn::tarnctl::RunRecord({args.begin() + 1, args.end()}, std::cout, std::cerr);
  }
  auto options = tarn::tarnctl::ParseArgs(args);
  if (!options) {
    std::cerr << "tarnctl: " << options.error().Message() << "\n" << tarn::tarnctl::Usage();
    return 2;
  }

  // Ctrl-C and SIGTERM end a watch through the stop context; the signals are taken by one thread with
  // sigwait, blocked everywhere else (the mask is inherited by every thread started later).
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  auto stop = tarn::Context::New();
  std::thread waiter([set, stop] {
    int sig = 0;
    sigwait(&set, &sig);
    stop->Cancel();
  });

  const int rc = tarn::tarnctl::Run(*options, std::cout, std::cerr, *stop);
  // Wake the signal thread so it can end.
  if (!stop->Cancelled()) {
    stop->Cancel();
    pthread_kill(waiter.native_handle(), SIGTERM);
  }
  waiter.join();
  return rc;
}
