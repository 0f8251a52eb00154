/*
 * Runs the two background readers declared in readers.h and the timing helpers they use. Each
 * Start makes fresh queues and a fresh stop Signal and launches run on a new thread. run loops
 * until its Waiter wakes on stop (or, for the paced reader, on disconnection), then closes both
 * queues and clears running_. Stop and the destructors fire the stop signal, drain the measurement
 * queue so that a thread blocked in Send can go on, and join the thread. Errors go to a one-slot
 * queue without blocking, so the earliest unread error is the one kept.
 */
#include "tarnbus/tarndevice/readers.h"

#include "common/floattext.h"
#include "common/timeutil.h"
#include "tarnbus/measurement.h"

namespace tarn::tarnbus::tarndevice {

namespace {

using namespace std::chrono_literals;

// Multiplies in double nanoseconds and truncates back to a Duration; for example 1 s with factor
// 0.05 gives 50 ms.
Duration scaled(Duration d, double factor) {
  return std::chrono::duration_cast<Duration>(std::chrono::duration<double, std::nano>(d) * factor);
}

// What a wait ended with.
enum class Woken { kDeadline, kStop, kDisconnected };

// Waits for the deadline unless the stop signal (checked first) or the disconnect signal fires.
Woken waitUntil(Waiter& waiter, const Signal& stop, const Signal* disconnected, Deadline deadline) {
  // Loops because the Waiter may wake before the deadline for either watched signal, or
  // spuriously; every pass re-checks all three conditions.
  for (;;) {
    if (stop.Fired()) return Woken::kStop;
    if (disconnected && disconnected->Fired()) return Woken::kDisconnected;
    if (SteadyClock::now() >= deadline) return Woken::kDeadline;
    waiter.WaitUntil(deadline);
  }
}

// Errors never wait: one already waiting in the queue wins.
void offer(ErrorQueue& err, Error e) { (void)err.TrySend(std::move(e)); }

// Fires the stop signal, drains the queue until the thread closes it, and joins the thread.
void stopAndJoin(Signal& stop, MeasurementQueue& ch, std::thread& t) {
  stop.Fire();
  // Receive yields a falsy value only once the thread has closed the queue after leaving its loop,
  // so this drain also waits for run to finish.
  while (ch.Receive()) {
  }
  if (t.joinable()) t.join();
}

}  // namespace

std::string Measurement::FlagsStr() const {
  // Reuses ReadCurrentData's flag text by placing Flags into an otherwise default record.
  ReadCurrentData d;
  d.Flags = Flags;
  return d.FlagsStr();
}

void to_json(nlohmann::json& j, const Measurement& m) {
  auto values = nlohmann::json::array();
  for (float v : m.Value) {
    if (auto d = FloatAsJSONDouble(v)) {
      values.push_back(*d);
    } else {
      // Values that FloatAsJSONDouble cannot give as a double become JSON null.
      values.push_back(nullptr);
    }
  }
  j = {{"counter", m.Counter}, {"flags", m.Flags}, {"value", values}, {"time", FormatRFC3339Nano(m.Time)}};
}

Duration MinimumSamplingPeriod(const TarnDevice& d) {
  // For example, 120 ms of conversion plus 30 ms of pause plus 50 ms gives 200 ms, and the
  // rounding keeps it at 200; a 249 ms sum also gives 200 ms, and 250 ms gives 300 ms. The cast to
  // milliseconds drops any parts below a millisecond first.
  const auto busy =
      std::chrono::duration_cast<std::chrono::milliseconds>(d.ConversionTime() + d.PauseTime()) + 50ms;
  // Nearest multiple of 100 ms, halves away from zero (the sum is never negative).
  return std::chrono::milliseconds((busy.count() + 50) / 100 * 100);
}

TimePoint FastModeSampleTime(TimePoint requestTime, uint32_t recordTs, uint16_t sampleTs) {
  // 16-bit arithmetic: a counter that wrapped between the sample and the answer still gives the distance.
  const auto ticks = static_cast<uint16_t>(static_cast<uint16_t>(recordTs) - sampleTs);
  return requestTime - std::chrono::duration_cast<TimePoint::duration>(ticks * kFastModeTick);
}

std::chrono::milliseconds NextFastPollInterval(std::chrono::milliseconds interval, int reads) {
  // An interval at 480 ms or below grows by 20 ms (480 becomes 500); at 500 it stays. Reads from 6
  // to 19 leave the interval unchanged.
  if (reads <= 5 && interval <= kFastPollMax - kFastPollStep) return interval + kFastPollStep;
  // Shrinks by 20 ms only while above 20 ms, so 40 becomes 20 and 20 stays.
  if (reads >= 20 && interval > kFastPollMin) return interval - kFastPollStep;
  return interval;
}

// --- MeasurementReader ----------------------------------------------------------------------------------

std::unique_ptr<MeasurementReader> NewMeasurementReader(
    std::shared_ptr<const TarnDevice> d, const std::vector<MeasurementReaderOptions>& options) {
  std::unique_ptr<MeasurementReader> r(new MeasurementReader(std::move(d)));
  // Set before the options so that an option can change it; SetSamplingPeriod raises it to the
  // device's minimum.
  r->SetSamplingPeriod(1s);
  for (const auto& o : options) {
    // Empty option functions are skipped.
    if (o) o(*r);
  }
  return r;
}

MeasurementReaderOptions ReaderWithTimeScale(double factor) {
  return [factor](MeasurementReader& r) { r.SetTimeScale(factor); };
}

MeasurementReader::~MeasurementReader() {
  std::lock_guard lk(ctl_);
  // stop_ exists once Start has run. For a run that already ended by itself, ch is closed, so the
  // drain returns at once and the join collects the thread.
  if (stop_) {
    std::shared_ptr<MeasurementQueue> ch;
    {
      std::lock_guard q(queuesMu_);
      ch = ch_;
    }
    stopAndJoin(*stop_, *ch, thread_);
  }
}

Duration MeasurementReader::SamplingPeriod() const { return Duration(every_.load()); }

Duration MeasurementReader::SetSamplingPeriod(Duration period) {
  // A period below the device's minimum is raised to it; the new value reaches the thread only at
  // the next Start.
  const Duration p = std::max(period, MinimumSamplingPeriod(*d_));
  every_.store(p.count());
  return p;
}

void MeasurementReader::SetTimeScale(double factor) {
  // Factors of zero or below are ignored, keeping the previous factor.
  if (factor > 0) scale_.store(factor);
}

std::shared_ptr<MeasurementQueue> MeasurementReader::Ch() const {
  std::lock_guard lk(queuesMu_);
  return ch_;
}

std::shared_ptr<ErrorQueue> MeasurementReader::Err() const {
  std::lock_guard lk(queuesMu_);
  return err_;
}

bool MeasurementReader::Start() {
  std::lock_guard lk(ctl_);
  if (running_.load()) return false;
  // Assigning a new std::thread over one that is still joinable would call std::terminate.
  if (thread_.joinable()) thread_.join();  // a run that ended by itself
  stop_ = std::make_shared<Signal>();
  auto ch = std::make_shared<MeasurementQueue>(kMeasurementQueueCapacity);
  auto err = std::make_shared<ErrorQueue>(kErrorQueueCapacity);
  {
    std::lock_guard q(queuesMu_);
    ch_ = ch;
    err_ = err;
  }
  // Set before the thread exists, so a Stop right after Start finds the reader running.
  running_.store(true);
  // The period and scale are passed by value; later changes do not reach this run.
  thread_ = std::thread(&MeasurementReader::run, this, stop_, ch, err, SamplingPeriod(), scale_.load());
  return true;
}

bool MeasurementReader::Stop() {
  std::lock_guard lk(ctl_);
  if (!running_.load()) return false;
  stopAndJoin(*stop_, *Ch(), thread_);
  return true;
}

void MeasurementReader::run(std::shared_ptr<Signal> stop, std::shared_ptr<MeasurementQueue> ch,
                            std::shared_ptr<ErrorQueue> err, Duration every, double scale) {
  const auto& bus = d_->Bus();
  const Signal& disconnected = bus->Disconnected();
  const Duration conversion = scaled(d_->ConversionTime(), scale);
  const Duration period = scaled(every, scale);

  // One waiter for the stop and disconnect signals; the conversion wait and the ticker are deadlines.
  Waiter waiter;
  Subscription onStop = waiter.Watch(*stop);
  Subscription onDisconnect = waiter.Watch(disconnected);

  const auto loopStart = SteadyClock::now();
  const auto wallStart = std::chrono::system_clock::now();
  // The first cycle runs at once, stamped wallStart; the first tick falls one scaled period later.
  auto nextTick = loopStart + period;
  TimePoint stamp = wallStart;  // the time the cycle began: its trigger

  // Only a disconnection is reported as an error; a stop ends the loop silently, and a deadline
  // lets it go on.
  auto ended = [&](Woken w) {
    if (w == Woken::kDisconnected) offer(*err, Error(kReaderDisconnectedError));
    return w != Woken::kDeadline;
  };

  for (;;) {
    // When the trigger fails, the read is skipped, but the loop still waits for the next tick, so
    // failures are retried once per period.
    if (auto st = bus->Trigger(); !st) {
      offer(*err, st.error());
    } else {
      // A stop or an unplug during the conversion ends the run without reading.
      if (ended(waitUntil(waiter, *stop, &disconnected, SteadyClock::now() + conversion))) break;
      if (auto data = bus->ReadCurrentData(false); !data) {
        offer(*err, data.error());
      } else {
        auto m = std::make_shared<Measurement>(Measurement{
            .Counter = data->Counter, .Flags = data->Flags, .Value = std::move(data->Value), .Time = stamp});
        // Waits for room; Stop drains the queue, so a full queue never holds the thread.
        (void)ch->Send(std::move(m));
      }
    }
    if (ended(waitUntil(waiter, *stop, &disconnected, nextTick))) break;
    // At most one pending tick, stamped with the time it fell due; ticks missed since are dropped.
    const auto tick = nextTick;
    const auto now = SteadyClock::now();
    while (nextTick <= now) nextTick += period;
    stamp = wallStart + std::chrono::duration_cast<TimePoint::duration>(tick - loopStart);
  }

  // Both queues are closed before running_ is cleared; closing ch is what ends the drain in Stop.
  err->Close();
  ch->Close();
  running_.store(false);
}

// --- FastModeMeasurementReader --------------------------------------------------------------------------

std::unique_ptr<FastModeMeasurementReader> NewFastModeMeasurementReader(
    std::shared_ptr<const TarnDevice> d, const std::vector<FastModeMeasurementReaderOptions>& options) {
  // Unlike MeasurementReader, no default is applied before the options.
  std::unique_ptr<FastModeMeasurementReader> r(new FastModeMeasurementReader(std::move(d)));
  for (const auto& o : options) {
    if (o) o(*r);
  }
  return r;
}

FastModeMeasurementReaderOptions FastReaderWithTimeScale(double factor) {
  return [factor](FastModeMeasurementReader& r) { r.SetTimeScale(factor); };
}

FastModeMeasurementReader::~FastModeMeasurementReader() {
  std::lock_guard lk(ctl_);
  if (stop_) {
    std::shared_ptr<MeasurementQueue> ch;
    {
      std::lock_guard q(queuesMu_);
      ch = ch_;
    }
    stopAndJoin(*stop_, *ch, thread_);
  }
}

void FastModeMeasurementReader::SetTimeScale(double factor) {
  if (factor > 0) scale_.store(factor);
}

void FastModeMeasurementReader::SetCycleObserver(CycleObserver observer) {
  // The lock pairs with Start, which copies observer_ into the thread under ctl_.
  std::lock_guard lk(ctl_);
  observer_ = std::move(observer);
}

std::shared_ptr<MeasurementQueue> FastModeMeasurementReader::Ch() const {
  std::lock_guard lk(queuesMu_);
  return ch_;
}

std::shared_ptr<ErrorQueue> FastModeMeasurementReader::Err() const {
  std::lock_guard lk(queuesMu_);
  return err_;
}

bool FastModeMeasurementReader::Start() {
  std::lock_guard lk(ctl_);
  if (running_.load()) return false;
  if (thread_.joinable()) thread_.join();
  stop_ = std::make_shared<Signal>();
  auto ch = std::make_shared<MeasurementQueue>(kFastModeQueueCapacity);
  auto err = std::make_shared<ErrorQueue>(kErrorQueueCapacity);
  {
    std::lock_guard q(queuesMu_);
    ch_ = ch;
    err_ = err;
  }
  // Each run starts again from the shortest interval, the same value run starts from.
  interval_.store(kFastPollMin.count());
  running_.store(true);
  thread_ = std::thread(&FastModeMeasurementReader::run, this, stop_, ch, err, scale_.load(), observer_);
  return true;
}

bool FastModeMeasurementReader::Stop() {
  std::lock_guard lk(ctl_);
  if (!running_.load()) return false;
  stopAndJoin(*stop_, *Ch(), thread_);
  return true;
}

void FastModeMeasurementReader::run(std::shared_ptr<Signal> stop, std::shared_ptr<MeasurementQueue> ch,
                                    std::shared_ptr<ErrorQueue> err, double scale, CycleObserver observer) {
  const auto& bus = d_->Bus();
  const uint8_t channels = d_->NbChannels();
  Waiter waiter;
  Subscription onStop = waiter.Watch(*stop);

  std::chrono::milliseconds interval = kFastPollMin;
  // The Waiter watches only stop, so a disconnect never wakes this thread early.
  Deadline next = SteadyClock::now();  // the first poll is immediate
  // Without a watch on the disconnect signal: after an unplug every poll fails, and the errors are offered
  // until the owner stops the reader.
  while (waitUntil(waiter, *stop, nullptr, next) == Woken::kDeadline) {
    int reads = 0;
    for (;;) {
      // Within a cycle, reading goes on while the answer's second element is true, with stop
      // checked between reads.
      auto r = bus->ReadNewData(channels);
      if (!r) {
        offer(*err, r.error());
        break;
      }
      const auto& rec = r->first;
      for (const auto& s : rec.Data) {
        // Fast-mode samples carry no counter or flags; each sample is dated from its own tick
        // relative to the record's tick.
        auto m = std::make_shared<Measurement>(Measurement{
            .Counter = 0, .Flags = 0, .Value = s.Value, .Time = FastModeSampleTime(rec.Time, rec.Ts, s.Ts)});
        (void)ch->Send(std::move(m));
      }
      // Only successful reads count; a cycle whose first read fails counts 0 reads, which
      // lengthens the interval.
      ++reads;
      if (!r->second || stop->Fired()) break;
    }
    interval = NextFastPollInterval(interval, reads);
    interval_.store(interval.count());
    if (observer) observer(reads, interval);
    // The next poll is timed from the end of this cycle, so the time spent reading adds to the
    // interval.
    next = SteadyClock::now() + scaled(interval, scale);
  }

  err->Close();
  ch->Close();
  running_.store(false);
}

}  // namespace tarn::tarnbus::tarndevice
