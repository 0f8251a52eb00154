/*
 * Implements the sped-up real-time clock and the one shared real-time instance. Scaled sensor time
 * counts from the moment each ScaledClock is constructed.
 */
#include "sim/device/sim_clock.h"

namespace tarn::sim {

// A zero or negative factor falls back to 1, so sensor time can never stall or run backwards.
ScaledClock::ScaledClock(double factor)
    : factor_(factor > 0 ? factor : 1.0), origin_(std::chrono::steady_clock::now()) {}

SimClock::time_point ScaledClock::Now() const {
  auto real = std::chrono::steady_clock::now() - origin_;
  auto scaled = std::chrono::duration<double, std::nano>(real) * factor_;
  return time_point(std::chrono::duration_cast<duration>(scaled));
}

std::shared_ptr<SimClock> RealClock() {
  static const std::shared_ptr<SimClock> clock = std::make_shared<ScaledClock>(1.0);
  return clock;
}

}  // namespace tarn::sim
