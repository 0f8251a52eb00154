// common/log: the levelled application logger (standard error, info and above) and a replaceable
// logger type that the protocol code uses (it discards by default).
#pragma once

#include <fmt/format.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace tarn::log {

enum class Level { Debug = 0, Info = 1, Warning = 2, Error = 3 };

std::string_view LevelName(Level level);

// A sink for log lines. Implementations must be safe to call from any thread.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual void Write(Level level, std::string_view line) = 0;
  // Whether lines of this level are written at all. A logger asks before it formats a line, so
  // lines nobody reads (debug lines of every exchange with a sensor) cost nothing.
  virtual bool Wants(Level) const { return true; }
};

// Writes "LEVEL line" to standard error for lines at or above the minimum level.
class StderrSink : public Sink {
 public:
  explicit StderrSink(Level min = Level::Info) : min_(min) {}
  void Write(Level level, std::string_view line) override;
  bool Wants(Level level) const override { return level >= min_; }

 private:
  Level min_;
  std::mutex mu_;
};

class DiscardSink : public Sink {
 public:
  void Write(Level, std::string_view) override {}
  bool Wants(Level) const override { return false; }
};

// A logger whose sink can be replaced at run time from any thread.
class Logger {
 public:
  explicit Logger(std::shared_ptr<Sink> sink) : sink_(std::move(sink)) {}

  void SetSink(std::shared_ptr<Sink> sink) { std::atomic_store(&sink_, std::move(sink)); }
  std::shared_ptr<Sink> GetSink() const { return std::atomic_load(&sink_); }

  void Log(Level level, std::string_view line) const {
    auto s = GetSink();
    if (s && s->Wants(level)) s->Write(level, line);
  }
  // Whether a line of this level would be written; for callers whose arguments cost to compute.
  bool Enabled(Level level) const {
    auto s = GetSink();
    return s && s->Wants(level);
  }
  template <typename... Args>
  void Debug(fmt::format_string<Args...> f, Args&&... a) const {
    Emit(Level::Debug, f, std::forward<Args>(a)...);
  }
  template <typename... Args>
  void Info(fmt::format_string<Args...> f, Args&&... a) const {
    Emit(Level::Info, f, std::forward<Args>(a)...);
  }
  template <typename... Args>
  void Warn(fmt::format_string<Args...> f, Args&&... a) const {
    Emit(Level::Warning, f, std::forward<Args>(a)...);
  }
  template <typename... Args>
  void Error(fmt::format_string<Args...> f, Args&&... a) const {
    Emit(Level::Error, f, std::forward<Args>(a)...);
  }

 private:
  // Formats only a line the sink wants.
  template <typename... Args>
  void Emit(Level level, fmt::format_string<Args...> f, Args&&... a) const {
    auto s = GetSink();
    if (s && s->Wants(level)) s->Write(level, fmt::format(f, std::forward<Args>(a)...));
  }

  std::shared_ptr<Sink> sink_;
};

// The application's logger: standard error, info and above.
Logger& App();

}  // namespace tarn::log
