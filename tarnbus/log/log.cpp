/*
 * Keeps one process-wide logger whose sink starts as a single shared discarding sink; SetLogger
 * swaps the sink and falls back to that same discarder when given null.
 */
#include "tarnbus/log/log.h"

namespace tarn::tarnbus::log {

namespace {
std::shared_ptr<tarn::log::Sink> Discard() {
  static const auto sink = std::make_shared<tarn::log::DiscardSink>();
  return sink;
}
}  // namespace

tarn::log::Logger& Get() {
  static tarn::log::Logger logger(Discard());
  return logger;
}

void SetLogger(std::shared_ptr<tarn::log::Sink> sink) { Get().SetSink(sink ? std::move(sink) : Discard()); }

}  // namespace tarn::tarnbus::log
