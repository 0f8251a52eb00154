// Test helpers shared by the manager's and the service's tests: a temporary folder, a storage file in
// it, a log sink that keeps the lines, and waiting for a condition.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/log.h"
#include "common/testing/temp_dir.h"
#include "pkg/db/db.h"

namespace tarn::testing {

inline std::shared_ptr<db::Db> OpenDb(const std::string& path) {
  auto db = db::NewDb({db::FromFile(path, false)});
  if (!db) {
    ADD_FAILURE() << "NewDb: " << db.error().Message();
    return nullptr;
  }
  return *db;
}

// Keeps every log line of the application logger while it lives.
class CapturedLog : public log::Sink {
 public:
  struct Line {
    log::Level level;
    std::string text;
  };

  static std::shared_ptr<CapturedLog> Install() {
    auto sink = std::make_shared<CapturedLog>();
    sink->previous_ = log::App().GetSink();
    log::App().SetSink(sink);
    return sink;
  }
  ~CapturedLog() override = default;
  void Restore() {
    if (previous_) log::App().SetSink(previous_);
  }

  void Write(log::Level level, std::string_view line) override {
    std::lock_guard lock(mu_);
    lines_.push_back({level, std::string(line)});
  }
  std::vector<Line> Lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  int Count(log::Level level, std::string_view text) const {
    std::lock_guard lock(mu_);
    int n = 0;
    for (const auto& l : lines_) {
      if (l.level == level && l.text == text) n++;
    }
    return n;
  }
  int CountContaining(std::string_view part) const {
    std::lock_guard lock(mu_);
    int n = 0;
    for (const auto& l : lines_) {
      if (l.text.find(part) != std::string::npos) n++;
    }
    return n;
  }

 private:
  mutable std::mutex mu_;
  std::vector<Line> lines_;
  std::shared_ptr<log::Sink> previous_;
};

// Polls cond every few milliseconds until it holds or the time-out passes; true when it held.
inline bool WaitFor(const std::function<bool()>& cond,
                    std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return cond();
}

}  // namespace tarn::testing
