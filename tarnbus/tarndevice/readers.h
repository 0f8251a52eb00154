// tarnbus/tarndevice/readers: two background readers that turn a device into a stream of measurements on
// a queue, each on a thread of its own. MeasurementReader paces the sensor (trigger, wait the conversion
// time, read the current values once per sampling period); FastModeMeasurementReader collects what a
// sensor in fast mode has buffered, polling at an interval that adapts to how much arrives, and dates each
// sample from the sensor's tick counter.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/error.h"
#include "common/sync.h"
#include "tarnbus/tarndevice/tarndevice.h"

namespace tarn::tarnbus::tarndevice {

using Duration = std::chrono::nanoseconds;

// One reading: the ReadCurrentData fields and when it was taken.
struct Measurement {
  uint8_t Counter = 0;
  uint8_t Flags = 0;
  std::vector<float> Value;
  TimePoint Time{};

  std::string FlagsStr() const;
};
void to_json(nlohmann::json& j, const Measurement& m);

using MeasurementQueue = Chan<std::shared_ptr<const Measurement>>;
using ErrorQueue = Chan<Error>;

// Queue capacities.
inline constexpr size_t kMeasurementQueueCapacity = 5;
inline constexpr size_t kFastModeQueueCapacity = 10;
inline constexpr size_t kErrorQueueCapacity = 1;

// The device's minimum sampling period: conversion plus pause time plus 50 ms, rounded to the nearest
// 100 ms (halves away from zero).
Duration MinimumSamplingPeriod(const TarnDevice& d);

// Fast-mode dating: one tick of the sensor's sample counter is 31.25 µs; samples carry its low 16 bits.
inline constexpr std::chrono::duration<int64_t, std::ratio<1, 32000>> kFastModeTick{1};
// The time of a sample taken at tick `sampleTs` when the sensor answered at tick `recordTs` and the request
// was written at `requestTime`; the 16-bit counter may have wrapped between the two.
TimePoint FastModeSampleTime(TimePoint requestTime, uint32_t recordTs, uint16_t sampleTs);

// The poll interval of the fast-mode reader: 20 ms to 500 ms in steps of 20 ms.
inline constexpr std::chrono::milliseconds kFastPollMin{20};
inline constexpr std::chrono::milliseconds kFastPollMax{500};
inline constexpr std::chrono::milliseconds kFastPollStep{20};
// The next interval after a cycle with `reads` successful reads: longer when little arrived (up to 5
// reads), shorter when much did (20 reads or more).
std::chrono::milliseconds NextFastPollInterval(std::chrono::milliseconds interval, int reads);

// Start, Stop and the queue accessors may be called from any thread. Each run gets new queues: take them
// after Start. Consumers read Ch until it is closed; Err may be read at any time.
class MeasurementReader {
 public:
  ~MeasurementReader();
  MeasurementReader(const MeasurementReader&) = delete;
  MeasurementReader& operator=(const MeasurementReader&) = delete;

  Duration SamplingPeriod() const;
  // Stores and returns the larger of `period` and the device's minimum period.
  Duration SetSamplingPeriod(Duration period);
  // Real waits are this factor times the described ones (tests run a 1 s period in 50 ms); stamps stay
  // wall-clock times. Takes effect at the next Start.
  void SetTimeScale(double factor);

  // False when already running; else new queues, a new stop signal, the thread started.
  bool Start();
  // False when not running; else stops the thread, discarding what is left in Ch, and returns once the
  // thread has ended — also when the consumer stopped reading.
  bool Stop();
  bool Running() const { return running_.load(); }

  std::shared_ptr<MeasurementQueue> Ch() const;
  std::shared_ptr<ErrorQueue> Err() const;
  const std::shared_ptr<const TarnDevice>& Device() const { return d_; }

 private:
  friend std::unique_ptr<MeasurementReader> NewMeasurementReader(
      std::shared_ptr<const TarnDevice> d,
      const std::vector<std::function<void(MeasurementReader&)>>& options);
  explicit MeasurementReader(std::shared_ptr<const TarnDevice> d) : d_(std::move(d)) {}
  void run(std::shared_ptr<Signal> stop, std::shared_ptr<MeasurementQueue> ch,
           std::shared_ptr<ErrorQueue> err, Duration every, double scale);

  const std::shared_ptr<const TarnDevice> d_;
  std::atomic<int64_t> every_{0};  // nanoseconds
  std::atomic<double> scale_{1.0};

  std::mutex ctl_;  // Start and Stop, one at a time
  std::atomic<bool> running_{false};
  std::thread thread_;
  std::shared_ptr<Signal> stop_;
  mutable std::mutex queuesMu_;
  std::shared_ptr<MeasurementQueue> ch_;
  std::shared_ptr<ErrorQueue> err_;
};

// An operation applied to a new reader after its default period is set.
using MeasurementReaderOptions = std::function<void(MeasurementReader&)>;
// A reader of `d` with the period 1 s (or the device's minimum when that is longer).
std::unique_ptr<MeasurementReader> NewMeasurementReader(
    std::shared_ptr<const TarnDevice> d, const std::vector<MeasurementReaderOptions>& options = {});
MeasurementReaderOptions ReaderWithTimeScale(double factor);

class FastModeMeasurementReader {
 public:
  ~FastModeMeasurementReader();
  FastModeMeasurementReader(const FastModeMeasurementReader&) = delete;
  FastModeMeasurementReader& operator=(const FastModeMeasurementReader&) = delete;

  const std::shared_ptr<const tarndevice::TarnDevice>& TarnDevice() const { return d_; }
  // Real waits are this factor times the described ones; takes effect at the next Start.
  void SetTimeScale(double factor);
  // The poll interval the reader uses now (unscaled).
  std::chrono::milliseconds PollInterval() const { return std::chrono::milliseconds(interval_.load()); }
  // Called on the reader's thread after each cycle with its successful reads and the interval chosen
  // for the next one (diagnostics, tests). Takes effect at the next Start.
  using CycleObserver = std::function<void(int reads, std::chrono::milliseconds next)>;
  void SetCycleObserver(CycleObserver observer);

  bool Start();
  bool Stop();
  bool Running() const { return running_.load(); }

  std::shared_ptr<MeasurementQueue> Ch() const;
  std::shared_ptr<ErrorQueue> Err() const;

 private:
  friend std::unique_ptr<FastModeMeasurementReader> NewFastModeMeasurementReader(
      std::shared_ptr<const tarndevice::TarnDevice> d,
      const std::vector<std::function<void(FastModeMeasurementReader&)>>& options);
  explicit FastModeMeasurementReader(std::shared_ptr<const tarndevice::TarnDevice> d) : d_(std::move(d)) {}
  void run(std::shared_ptr<Signal> stop, std::shared_ptr<MeasurementQueue> ch,
           std::shared_ptr<ErrorQueue> err, double scale, CycleObserver observer);

  const std::shared_ptr<const tarndevice::TarnDevice> d_;
  std::atomic<double> scale_{1.0};
  std::atomic<int64_t> interval_{kFastPollMin.count()};  // milliseconds

  std::mutex ctl_;  // Start, Stop and the observer
  CycleObserver observer_;
  std::atomic<bool> running_{false};
  std::thread thread_;
  std::shared_ptr<Signal> stop_;
  mutable std::mutex queuesMu_;
  std::shared_ptr<MeasurementQueue> ch_;
  std::shared_ptr<ErrorQueue> err_;
};

using FastModeMeasurementReaderOptions = std::function<void(FastModeMeasurementReader&)>;
std::unique_ptr<FastModeMeasurementReader> NewFastModeMeasurementReader(
    std::shared_ptr<const TarnDevice> d, const std::vector<FastModeMeasurementReaderOptions>& options = {});
FastModeMeasurementReaderOptions FastReaderWithTimeScale(double factor);

}  // namespace tarn::tarnbus::tarndevice
