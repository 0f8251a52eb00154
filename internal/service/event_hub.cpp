/*
 * Emit copies the subscriber entries under the hub lock and calls each one outside it, holding
 * only that entry's own recursive mutex and checking its shared alive flag. Unsubscribe removes
 * the entry, then takes the same mutex and clears the flag, so a copy Emit already took skips it.
 */
#include "internal/service/event_hub.h"

#include <vector>

namespace tarn::service {

uint64_t EventHub::Subscribe(Subscriber fn) {
  std::lock_guard lock(mu_);
  const uint64_t id = next_id_++;
  subs_[id] = Entry{std::move(fn)};
  return id;
}

void EventHub::Unsubscribe(uint64_t id) {
  Entry entry;
  {
    std::lock_guard lock(mu_);
    auto it = subs_.find(id);
    if (it == subs_.end()) return;
    entry = std::move(it->second);
    subs_.erase(it);
  }
  // Wait for a call in progress on another thread, then make sure no later one starts.
  std::lock_guard call(*entry.mu);
  *entry.alive = false;
}

void EventHub::Emit(const std::string& name, const Json& items) {
  std::vector<Entry> targets;
  {
    std::lock_guard lock(mu_);
    targets.reserve(subs_.size());
    for (const auto& [id, entry] : subs_) targets.push_back(entry);
  }
  for (auto& entry : targets) {
    std::lock_guard call(*entry.mu);
    if (*entry.alive) entry.fn(name, items);
  }
}

size_t EventHub::Subscribers() const {
  std::lock_guard lock(mu_);
  return subs_.size();
}

}  // namespace tarn::service
