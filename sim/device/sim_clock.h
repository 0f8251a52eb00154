// The time base of virtual sensors. Conversions, drifting signals, sample and event ticks all follow a
// SimClock, so tests can run a slow sensor fast (ScaledClock) or step time by hand (ManualClock).
#pragma once

#include <atomic>
#include <chrono>
#include <memory>

namespace tarn::sim {

class SimClock {
 public:
  using duration = std::chrono::nanoseconds;
  using time_point = std::chrono::time_point<std::chrono::steady_clock, duration>;

  virtual ~SimClock() = default;
  // Sensor time: monotonic, never goes back. Safe to call from any thread.
  virtual time_point Now() const = 0;
  // How many sensor-time units pass per real-time unit (1 for real time). Used to turn sensor
  // durations (a late answer, for instance) into real waits.
  virtual double Scale() const { return 1.0; }
};

// Real time, optionally sped up: sensor time runs `factor` times as fast as the steady clock.
class ScaledClock : public SimClock {
 public:
  explicit ScaledClock(double factor = 1.0);
  time_point Now() const override;
  double Scale() const override { return factor_; }

 private:
  double factor_;
  std::chrono::steady_clock::time_point origin_;
};

// Time that moves only when told to.
class ManualClock : public SimClock {
 public:
  ManualClock() = default;
  time_point Now() const override { return time_point(duration(now_.load())); }
  void Advance(duration d) { now_.fetch_add(d.count()); }

 private:
  std::atomic<int64_t> now_{0};
};

// The shared real-time clock.
std::shared_ptr<SimClock> RealClock();

}  // namespace tarn::sim
