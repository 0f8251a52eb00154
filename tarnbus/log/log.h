// tarnbus/log: the protocol's own replaceable logger. It discards every line until a sink is set, so
// the protocol, transport and listener code can log freely without the application seeing it.
#pragma once

#include <memory>

#include "common/log.h"

namespace tarn::tarnbus::log {

// The Tarnbus logger. Safe to use from any thread; its sink can be replaced at any time.
tarn::log::Logger& Get();

// Replaces the sink of the Tarnbus logger; a null sink restores the discarding default.
void SetLogger(std::shared_ptr<tarn::log::Sink> sink);

}  // namespace tarn::tarnbus::log
