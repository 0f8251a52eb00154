// common/sync: stop signals and waits shared by the threads of the program — a one-shot Signal, a
// cancellable Context, a Waiter that several sources wake, and a bounded queue Chan<T> that can be
// closed.
//
// A wait on several things (timer, disconnect, stop) is built as one Waiter woken by Signal::OnFire
// callbacks, with a deadline for the timer; nothing here busy-waits.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "common/error.h"

namespace tarn {

// Waits take deadlines on the monotonic clock so that wall-clock changes never stretch a time-out.
using SteadyClock = std::chrono::steady_clock;
using Deadline = SteadyClock::time_point;

// The reason a context reports when it was cancelled without a reason of its own.
inline constexpr ErrorKind kCanceled{"context canceled"};

class Signal;

// Keeps an OnFire callback registered; unregisters it on destruction or Reset(). After Reset() returns,
// the callback is not running on any other thread, so it may safely capture objects that die next.
class [[nodiscard]] Subscription {
 public:
  Subscription() = default;
  Subscription(Subscription&& other) noexcept { *this = std::move(other); }
  Subscription& operator=(Subscription&& other) noexcept;
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;
  ~Subscription() { Reset(); }

  void Reset();
  bool Active() const { return signal_ != nullptr; }

 private:
  friend class Signal;
  Subscription(const Signal* signal, uint64_t id) : signal_(signal), id_(id) {}
  const Signal* signal_ = nullptr;
  uint64_t id_ = 0;
};

// A one-shot event: fires once, any number of waiters. Thread-safe; not copyable or movable (waiters and
// subscriptions refer to it by address). Its own callbacks must not destroy it.
class Signal {
 public:
  Signal() = default;
  Signal(const Signal&) = delete;
  Signal& operator=(const Signal&) = delete;
  ~Signal();

  // Fires the signal, wakes every waiter and runs the registered callbacks on this thread. Returns true
  // for the call that fired it, false when it had fired already.
  bool Fire();
  bool Fired() const;
  void Wait() const;
  // True when fired, false when the deadline passed first.
  bool WaitUntil(Deadline deadline) const;
  bool WaitFor(SteadyClock::duration d) const { return WaitUntil(SteadyClock::now() + d); }

  // Registers a callback for the firing. When the signal has fired already the callback runs at once on
  // this thread and the returned subscription is inactive. Callbacks must not block for long; they run on
  // the firing thread.
  Subscription OnFire(std::function<void()> callback) const;

 private:
  friend class Subscription;
  void Unsubscribe(uint64_t id) const;

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool fired_ = false;
  // Set while Fire() runs the callbacks outside the lock; Unsubscribe waits for it from other threads.
  bool running_callbacks_ = false;
  std::thread::id firing_thread_;
  mutable uint64_t next_id_ = 1;
  mutable std::map<uint64_t, std::function<void()>> callbacks_;
};

// A cancellation token with a reason. The first Cancel wins; Done() fires then. A child context is
// cancelled with its parent's reason when the parent is cancelled, and can be cancelled on its own.
class Context : public std::enable_shared_from_this<Context> {
 public:
  static std::shared_ptr<Context> New();
  // A context cancelled with this one's reason when this one is cancelled (at once if it is already).
  std::shared_ptr<Context> NewChild();

  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;
  ~Context() = default;

  // Cancels with the given reason; returns true for the call that cancelled.
  bool Cancel(Error reason);
  bool Cancel() { return Cancel(kCanceled); }
  const Signal& Done() const { return done_; }
  bool Cancelled() const { return done_.Fired(); }
  // The reason of the cancellation, or none while the context runs.
  std::optional<Error> Err() const;

 private:
  struct Private {};

 public:
  explicit Context(Private) {}

 private:
  mutable std::mutex mu_;
  std::optional<Error> reason_;
  Signal done_;
  std::shared_ptr<Context> parent_;  // keeps the parent's signal alive for the subscription below
  Subscription parent_sub_;
};

// One mutex and condition variable that several sources notify. Wake-ups are latched: a Notify() before
// the wait is not lost. Typical use: Watch() the stop and disconnect signals, then WaitUntil(next tick).
class Waiter {
 public:
  Waiter() = default;
  Waiter(const Waiter&) = delete;
  Waiter& operator=(const Waiter&) = delete;

  void Notify();
  // Waits for a notification (consuming it) or the deadline. True when notified.
  bool WaitUntil(Deadline deadline);
  void Wait();
  // Notifies this waiter when the signal fires (at once if it has fired). Keep the subscription while
  // the waiter lives.
  Subscription Watch(const Signal& signal);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool notified_ = false;
};

// A queue of values between threads with a fixed capacity (0 = hand-over: Send returns only once a
// receiver took the value), Close, blocking and non-blocking sends and receives, and receive with a
// deadline. Values left in the buffer at Close can still be received; after that receives report closed.
template <typename T>
class Chan {
 public:
  enum class RecvStatus { kValue, kTimeout, kClosed };
  struct RecvResult {
    RecvStatus status;
    std::optional<T> value;  // set exactly when status is kValue
  };

  explicit Chan(size_t capacity = 0) : capacity_(capacity) {}
  Chan(const Chan&) = delete;
  Chan& operator=(const Chan&) = delete;

  size_t Capacity() const { return capacity_; }

  // Blocks until the value is buffered (capacity > 0) or taken by a receiver (capacity 0). False when the
  // queue is or becomes closed before that; the value is then dropped.
  [[nodiscard]] bool Send(T value) {
    std::unique_lock lock(mu_);
    if (capacity_ > 0) {
      send_cv_.wait(lock, [&] { return closed_ || buf_.size() < capacity_; });
      if (closed_) return false;
      buf_.push_back({next_seq_++, std::move(value)});
      recv_cv_.notify_one();
      return true;
    }
    if (closed_) return false;
    const uint64_t seq = next_seq_++;
    buf_.push_back({seq, std::move(value)});
    recv_cv_.notify_one();
    send_cv_.wait(lock, [&] { return closed_ || Taken(seq); });
    if (Taken(seq)) return true;
    // Closed before anyone took it: withdraw the offer.
    for (auto it = buf_.begin(); it != buf_.end(); ++it) {
      if (it->seq == seq) {
        buf_.erase(it);
        break;
      }
    }
    return false;
  }

  // Sends without blocking: true when the value was buffered or (capacity 0) a receiver was waiting for it.
  [[nodiscard]] bool TrySend(T value) {
    std::lock_guard lock(mu_);
    if (closed_) return false;
    if (capacity_ > 0) {
      if (buf_.size() >= capacity_) return false;
    } else if (waiting_receivers_ <= buf_.size()) {
      return false;  // nobody waiting for an unclaimed value
    }
    buf_.push_back({next_seq_++, std::move(value)});
    recv_cv_.notify_one();
    return true;
  }

  std::optional<T> TryReceive() {
    std::lock_guard lock(mu_);
    return PopLocked();
  }

  // Blocks for a value; none when the queue is closed and empty.
  std::optional<T> Receive() {
    std::unique_lock lock(mu_);
    ++waiting_receivers_;
    recv_cv_.wait(lock, [&] { return closed_ || !buf_.empty(); });
    --waiting_receivers_;
    return PopLocked();
  }

  RecvResult ReceiveUntil(Deadline deadline) {
    std::unique_lock lock(mu_);
    ++waiting_receivers_;
    recv_cv_.wait_until(lock, deadline, [&] { return closed_ || !buf_.empty(); });
    --waiting_receivers_;
    if (auto v = PopLocked()) return {RecvStatus::kValue, std::move(v)};
    if (closed_) return {RecvStatus::kClosed, std::nullopt};
    return {RecvStatus::kTimeout, std::nullopt};
  }
  RecvResult ReceiveFor(SteadyClock::duration d) { return ReceiveUntil(SteadyClock::now() + d); }

  // Closes the queue: blocked senders fail, blocked receivers drain the buffer and then see closed.
  // Idempotent.
  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    recv_cv_.notify_all();
    send_cv_.notify_all();
  }
  bool Closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }
  // Values buffered (or offered by blocked senders, capacity 0).
  size_t Size() const {
    std::lock_guard lock(mu_);
    return buf_.size();
  }

 private:
  struct Item {
    uint64_t seq;
    T value;
  };

  // Items leave the buffer in sequence order (a withdrawn offer only removes its own), so a value was
  // taken exactly when nothing older or equal is left at the front.
  bool Taken(uint64_t seq) const { return buf_.empty() || buf_.front().seq > seq; }

  std::optional<T> PopLocked() {
    if (buf_.empty()) return std::nullopt;
    std::optional<T> v(std::move(buf_.front().value));
    buf_.pop_front();
    send_cv_.notify_all();
    return v;
  }

  const size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable recv_cv_;
  std::condition_variable send_cv_;
  std::deque<Item> buf_;
  uint64_t next_seq_ = 1;
  size_t waiting_receivers_ = 0;
  bool closed_ = false;
};

}  // namespace tarn
