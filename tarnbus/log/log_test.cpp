/*
 * Checks the protocol logger with recording sinks. Lines are dropped until a sink is set, are then
 * formatted into that sink, and are dropped again after a null sink. A formatter that counts its
 * own calls shows that arguments are never formatted for lines below the level the sink wants, or
 * for lines sent to the discarding default.
 */
#include "tarnbus/log/log.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

// Counts how often it is formatted: a line nobody writes must not format its arguments.
struct Costly {
  int* formatted;
};

template <>
struct fmt::formatter<Costly> : fmt::formatter<std::string_view> {
  auto format(const Costly& c, fmt::format_context& ctx) const {
    // Each format call bumps the caller's counter, so a count left at zero proves the arguments
    // were never formatted.
    ++*c.formatted;
    return fmt::formatter<std::string_view>::format("costly", ctx);
  }
};

namespace tarn::tarnbus::log {
namespace {

struct RecordingSink : tarn::log::Sink {
  std::vector<std::string> lines;
  void Write(tarn::log::Level, std::string_view line) override { lines.emplace_back(line); }
};

TEST(TarnbusLog, DiscardsByDefaultAndUsesReplacedSink) {
  Get().Info("dropped {}", 1);  // must not crash or print

  auto sink = std::make_shared<RecordingSink>();
  SetLogger(sink);
  Get().Debug("[{}] rx timeout", "AB12");
  ASSERT_EQ(sink->lines.size(), 1u);
  EXPECT_EQ(sink->lines[0], "[AB12] rx timeout");

  SetLogger(nullptr);  // back to discarding
  Get().Error("also dropped");
  EXPECT_EQ(sink->lines.size(), 1u);
}

struct InfoAndAbove : RecordingSink {
  // Rejects Debug, so the test expects Enabled(Debug) to be false and a Debug line to format
  // nothing.
  bool Wants(tarn::log::Level level) const override { return level >= tarn::log::Level::Info; }
};

TEST(TarnbusLog, LinesTheSinkDoesNotWantAreNeverFormatted) {
  int formatted = 0;
  auto sink = std::make_shared<InfoAndAbove>();
  SetLogger(sink);
  Get().Debug(">>> {}", Costly{&formatted});
  EXPECT_FALSE(Get().Enabled(tarn::log::Level::Debug));
  EXPECT_EQ(formatted, 0);
  EXPECT_TRUE(sink->lines.empty());

  Get().Info("<<< {}", Costly{&formatted});
  EXPECT_TRUE(Get().Enabled(tarn::log::Level::Info));
  EXPECT_EQ(formatted, 1);
  EXPECT_EQ(sink->lines, std::vector<std::string>{"<<< costly"});

  SetLogger(nullptr);  // the discarding default formats nothing either
  Get().Error("{}", Costly{&formatted});
  EXPECT_EQ(formatted, 1);
}

}  // namespace
}  // namespace tarn::tarnbus::log
