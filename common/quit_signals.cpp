/*
 * Blocks SIGINT and SIGTERM in the constructing thread and ignores SIGPIPE; Wait then takes one of
 * them with sigwait.
 */
#include "common/quit_signals.h"

#include <pthread.h>

namespace tarn {

QuitSignals::QuitSignals() {
  sigemptyset(&set_);
  sigaddset(&set_, SIGINT);
  sigaddset(&set_, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set_, nullptr);
  std::signal(SIGPIPE, SIG_IGN);
}

int QuitSignals::Wait() const {
  int sig = 0;
  sigwait(&set_, &sig);
  return sig;
}

}  // namespace tarn
