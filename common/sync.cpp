#include "common/sync.h"

#include <vector>

namespace tarn {

Subscription& Subscription::operator=(Subscription&& other) noexcept {
  if (this != &other) {
    Reset();
    signal_ = std::exchange(other.signal_, nullptr);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

void Subscription::Reset() {
  if (signal_ != nullptr) {
    signal_->Unsubscribe(id_);
    signal_ = nullptr;
    id_ = 0;
  }
}

Signal::~Signal() {
  // A Fire() on another thread may still be running callbacks; let it finish before the members go.
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return !running_callbacks_; });
}

bool Signal::Fire() {
  std::vector<std::function<void()>> to_run;
  {
    std::lock_guard lock(mu_);
    if (fired_) return false;
    fired_ = true;
    running_callbacks_ = true;
    firing_thread_ = std::this_thread::get_id();
    to_run.reserve(callbacks_.size());
    for (auto& [id, cb] : callbacks_) to_run.push_back(std::move(cb));
    callbacks_.clear();
    cv_.notify_all();
  }
  // Outside the lock: a callback may touch this signal (Fired(), a Subscription reset) without deadlock.
  for (auto& cb : to_run) cb();
  {
    std::lock_guard lock(mu_);
    running_callbacks_ = false;
    cv_.notify_all();
  }
  return true;
}

bool Signal::Fired() const {
  std::lock_guard lock(mu_);
  return fired_;
}

void Signal::Wait() const {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return fired_; });
}

bool Signal::WaitUntil(Deadline deadline) const {
  std::unique_lock lock(mu_);
  return cv_.wait_until(lock, deadline, [&] { return fired_; });
}

Subscription Signal::OnFire(std::function<void()> callback) const {
  {
    std::lock_guard lock(mu_);
    if (!fired_) {
      const uint64_t id = next_id_++;
      callbacks_.emplace(id, std::move(callback));
      return Subscription(this, id);
    }
  }
  callback();
  return Subscription();
}

void Signal::Unsubscribe(uint64_t id) const {
  std::unique_lock lock(mu_);
  if (callbacks_.erase(id) > 0) return;
  // Already handed to a running Fire(): wait until it is done unless we are inside that Fire() ourselves.
  if (running_callbacks_ && firing_thread_ != std::this_thread::get_id()) {
    cv_.wait(lock, [&] { return !running_callbacks_; });
  }
}

std::shared_ptr<Context> Context::New() { return std::make_shared<Context>(Private{}); }

std::shared_ptr<Context> Context::NewChild() {
  auto child = std::make_shared<Context>(Private{});
  // The child keeps its parent alive so that its subscription to the parent's signal never dangles.
  child->parent_ = shared_from_this();
  std::weak_ptr<Context> weak = child;
  Context* parent = this;
  child->parent_sub_ = done_.OnFire([weak, parent] {
    if (auto c = weak.lock()) c->Cancel(parent->Err().value_or(Error(kCanceled)));
  });
  return child;
}

bool Context::Cancel(Error reason) {
  {
    std::lock_guard lock(mu_);
    if (reason_) return false;
    reason_ = std::move(reason);
  }
  done_.Fire();
  return true;
}

std::optional<Error> Context::Err() const {
  std::lock_guard lock(mu_);
  return reason_;
}

void Waiter::Notify() {
  std::lock_guard lock(mu_);
  notified_ = true;
  cv_.notify_all();
}

bool Waiter::WaitUntil(Deadline deadline) {
  std::unique_lock lock(mu_);
  const bool got = cv_.wait_until(lock, deadline, [&] { return notified_; });
  notified_ = false;
  return got;
}

void Waiter::Wait() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return notified_; });
  notified_ = false;
}

Subscription Waiter::Watch(const Signal& signal) {
  return signal.OnFire([this] { Notify(); });
}

}  // namespace tarn
