// internal/service event hub: an EventSink that fans every event out to all current subscribers
// (open pages of the dev server, the desktop shell, tests), from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "internal/service/bridge.h"

namespace tarn::service {

class EventHub : public EventSink {
 public:
  using Subscriber = std::function<void(const std::string& name, const Json& items)>;

  // Registers a subscriber; it is called on the emitting thread for every later event, until
  // Unsubscribe returns. Subscribers must not block for long.
  uint64_t Subscribe(Subscriber fn);
  // After Unsubscribe returns, the subscriber is not running and will not be called again (unless
  // called from inside that subscriber, which then finishes its current call).
  void Unsubscribe(uint64_t id);

  void Emit(const std::string& name, const Json& items) override;

  size_t Subscribers() const;

 private:
  struct Entry {
    Subscriber fn;
    // Serialises calls of this subscriber with its removal.
    std::shared_ptr<std::recursive_mutex> mu = std::make_shared<std::recursive_mutex>();
    std::shared_ptr<bool> alive = std::make_shared<bool>(true);
  };

  mutable std::mutex mu_;
  uint64_t next_id_ = 1;
  std::map<uint64_t, Entry> subs_;
};

}  // namespace tarn::service
