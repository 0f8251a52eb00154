// SIGINT and SIGTERM for programs that run until they are told to stop.
#pragma once

#include <csignal>

namespace tarn {

// Blocks SIGINT and SIGTERM in the calling thread and ignores SIGPIPE (a peer that hangs up must not
// end the program). Every thread started later inherits the blocked mask, so none of them is
// interrupted; Wait takes the signal on the thread that calls it. Make one first thing in main.
class QuitSignals {
 public:
  QuitSignals();
  // Waits for SIGINT or SIGTERM and returns its number.
  int Wait() const;

 private:
  sigset_t set_;
};

}  // namespace tarn
