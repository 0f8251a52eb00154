/*
 * Gives the level names and the standard error sink. The sink drops lines below its minimum level,
 * prints the rest as "LEVEL line" under a mutex and flushes each one. App builds its logger once,
 * at info level.
 */
#include "common/log.h"

#include <cstdio>

namespace tarn::log {

std::string_view LevelName(Level level) {
  switch (level) {
    case Level::Debug:
      return "DEBUG";
    case Level::Info:
      return "INFO";
    case Level::Warning:
      return "WARN";
    case Level::Error:
      return "ERROR";
  }
  return "?";
}

void StderrSink::Write(Level level, std::string_view line) {
  if (level < min_) return;
  std::lock_guard lock(mu_);
  fmt::print(stderr, "{} {}\n", LevelName(level), line);
  std::fflush(stderr);
}

Logger& App() {
  static Logger logger(std::make_shared<StderrSink>(Level::Info));
  return logger;
}

}  // namespace tarn::log
