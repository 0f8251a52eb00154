#include "tarnbus/log/log.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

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

}  // namespace
}  // namespace tarn::tarnbus::log
