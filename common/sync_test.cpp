/*
 * Exercises the thread primitives: Signal firing once, with callbacks that can be reset even
 * during a firing; Context cancellation flowing from parent to children but not back; Waiter woken
 * by signals, notifications or deadlines; and Chan in buffered and hand-over modes, under close,
 * timeouts and many threads.
 */
#include "common/sync.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>
#include <vector>

namespace tarn {
namespace {

using namespace std::chrono_literals;

constexpr ErrorKind kStop{"stop"};
constexpr ErrorKind kOther{"other"};

// ---- Signal ----

TEST(Signal, FiresOnceAndWakesAllWaiters) {
  Signal s;
  std::atomic<int> woke{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < 4; ++i)
    ts.emplace_back([&] {
      s.Wait();
      ++woke;
    });
  EXPECT_FALSE(s.WaitFor(10ms));
  EXPECT_FALSE(s.Fired());
  EXPECT_TRUE(s.Fire());
  EXPECT_FALSE(s.Fire());
  for (auto& t : ts) t.join();
  EXPECT_EQ(woke.load(), 4);
  EXPECT_TRUE(s.Fired());
  EXPECT_TRUE(s.WaitUntil(SteadyClock::now() - 1s));  // fired: no wait even with a past deadline
}

TEST(Signal, CallbacksRunOnceAndCanBeRemoved) {
  Signal s;
  int a = 0, b = 0;
  Subscription sa = s.OnFire([&] { ++a; });
  Subscription sb = s.OnFire([&] { ++b; });
  EXPECT_TRUE(sb.Active());
  // Reset removes sb's callback from the map before the firing, so b stays 0.
  sb.Reset();
  s.Fire();
  s.Fire();
  EXPECT_EQ(a, 1);
  EXPECT_EQ(b, 0);
  // Registering after the firing runs the callback at once.
  int c = 0;
  Subscription sc = s.OnFire([&] { ++c; });
  EXPECT_EQ(c, 1);
  EXPECT_FALSE(sc.Active());
}

TEST(Signal, CallbackMayResetItsOwnSubscription) {
  Signal s;
  Subscription sub;
  int n = 0;
  // The callback runs inside Fire outside the signal's lock. Its Reset finds the id already taken
  // out of the map, and since it is on the firing thread it does not wait.
  sub = s.OnFire([&] {
    ++n;
    sub.Reset();  // must not deadlock
  });
  s.Fire();
  EXPECT_EQ(n, 1);
}

// Reset() from another thread waits for a callback that is running, so a callback never touches an
// object after its owner unsubscribed and went away.
TEST(Signal, ResetWaitsForRunningCallback) {
  Signal s;
  std::atomic<bool> in_cb{false};
  std::atomic<bool> done{false};
  Subscription sub = s.OnFire([&] {
    in_cb = true;
    std::this_thread::sleep_for(50ms);
    done = true;
  });
  // Fire runs on another thread, so the Reset below finds the id gone from the map and waits for
  // running_callbacks_ to clear.
  std::thread firer([&] { s.Fire(); });
  while (!in_cb) std::this_thread::yield();
  sub.Reset();
  // done is set 50ms into the callback, so it is true here only because Reset waited for the
  // callback to end.
  EXPECT_TRUE(done.load());
  firer.join();
}

// ---- Context ----

TEST(Context, FirstCancelWins) {
  auto ctx = Context::New();
  EXPECT_FALSE(ctx->Err().has_value());
  EXPECT_FALSE(ctx->Cancelled());
  EXPECT_TRUE(ctx->Cancel(kStop));
  EXPECT_FALSE(ctx->Cancel(kOther));
  EXPECT_TRUE(ctx->Done().Fired());
  ASSERT_TRUE(ctx->Err().has_value());
  EXPECT_TRUE(Is(*ctx->Err(), kStop));
  EXPECT_FALSE(Is(*ctx->Err(), kOther));

  auto plain = Context::New();
  plain->Cancel();
  EXPECT_TRUE(Is(*plain->Err(), kCanceled));
}

TEST(Context, ChildFollowsParentNotTheOtherWay) {
  auto parent = Context::New();
  auto child = parent->NewChild();
  auto grandchild = child->NewChild();
  auto sibling = parent->NewChild();
  // Cancelling a child fires only its own Done, whose callbacks reach only its own children, so
  // the parent and the siblings keep running.
  sibling->Cancel(kOther);
  EXPECT_FALSE(parent->Cancelled());
  EXPECT_FALSE(child->Cancelled());

  // Parent's callback cancels child, and child's callback cancels grandchild, all on thread t with
  // the parent's reason.
  std::thread t([&] { parent->Cancel(kStop); });
  EXPECT_TRUE(grandchild->Done().WaitFor(5s));
  t.join();
  EXPECT_TRUE(Is(*child->Err(), kStop));
  EXPECT_TRUE(Is(*grandchild->Err(), kStop));
  EXPECT_TRUE(Is(*sibling->Err(), kOther));  // cancelled earlier: keeps its own reason

  auto late = parent->NewChild();
  // The parent is already cancelled, so OnFire runs the callback at once inside NewChild and the
  // child starts cancelled.
  EXPECT_TRUE(late->Cancelled());
  EXPECT_TRUE(Is(*late->Err(), kStop));
}

TEST(Context, ChildMayOutliveOrDieBeforeParent) {
  auto parent = Context::New();
  { auto gone = parent->NewChild(); }
  parent->Cancel();                         // the dead child's subscription is gone: nothing to call
  auto child = Context::New()->NewChild();  // the parent lives as long as the child
  child->Cancel();
  EXPECT_TRUE(child->Cancelled());
}

// ---- Waiter ----

TEST(Waiter, WokenBySignalsOrDeadline) {
  Signal stop, unplug;
  Waiter w;
  Subscription s1 = w.Watch(stop);
  Subscription s2 = w.Watch(unplug);
  EXPECT_FALSE(w.WaitUntil(SteadyClock::now() + 10ms));
  std::thread t([&] {
    std::this_thread::sleep_for(10ms);
    unplug.Fire();
  });
  // Firing unplug runs Notify on thread t, which wakes this wait long before the 5s limit.
  EXPECT_TRUE(w.WaitUntil(SteadyClock::now() + 5s));
  t.join();
  EXPECT_TRUE(unplug.Fired());
  EXPECT_FALSE(stop.Fired());
  // A notification before the wait is latched, and consumed by the wait.
  w.Notify();
  // A deadline of now still returns true, because the predicate is checked before waiting and
  // notified_ is already set.
  EXPECT_TRUE(w.WaitUntil(SteadyClock::now()));
  EXPECT_FALSE(w.WaitUntil(SteadyClock::now() + 1ms));
  // Watching a signal that fired already notifies at once.
  Subscription s3 = w.Watch(unplug);
  EXPECT_TRUE(w.WaitUntil(SteadyClock::now()));
}

// ---- Chan ----

TEST(Chan, BufferedKeepsOrderAndCapacity) {
  Chan<int> ch(2);
  EXPECT_TRUE(ch.TrySend(1));
  EXPECT_TRUE(ch.Send(2));
  EXPECT_FALSE(ch.TrySend(3));
  EXPECT_EQ(ch.Size(), 2u);
  EXPECT_EQ(ch.TryReceive(), 1);
  EXPECT_EQ(ch.Receive(), 2);
  EXPECT_EQ(ch.TryReceive(), std::nullopt);
}

TEST(Chan, ReceiveUntilTellsValueTimeoutClosed) {
  Chan<std::string> ch(1);
  auto r = ch.ReceiveFor(5ms);
  EXPECT_EQ(r.status, Chan<std::string>::RecvStatus::kTimeout);
  EXPECT_FALSE(r.value.has_value());
  ASSERT_TRUE(ch.Send("x"));
  ch.Close();
  // Values buffered before Close are still delivered, then closed is reported at once.
  r = ch.ReceiveFor(5s);
  EXPECT_EQ(r.status, Chan<std::string>::RecvStatus::kValue);
  EXPECT_EQ(r.value, "x");
  r = ch.ReceiveFor(5s);
  EXPECT_EQ(r.status, Chan<std::string>::RecvStatus::kClosed);
  EXPECT_FALSE(ch.Send("y"));
  EXPECT_FALSE(ch.TrySend("y"));
  EXPECT_EQ(ch.Receive(), std::nullopt);
}

TEST(Chan, HandOverSendWaitsForReceiver) {
  Chan<int> ch(0);
  // With capacity 0, TrySend succeeds only when more receivers wait than there are values offered;
  // here none wait.
  EXPECT_FALSE(ch.TrySend(1));  // nobody is receiving
  std::atomic<bool> sent{false};
  std::thread sender([&] {
    EXPECT_TRUE(ch.Send(7));
    sent = true;
  });
  std::this_thread::sleep_for(30ms);
  // The sender's value sits in the buffer with its sequence number, but Send keeps waiting until a
  // receiver pops it.
  EXPECT_FALSE(sent.load());  // no receiver yet: the send has not completed
  EXPECT_EQ(ch.Receive(), 7);
  sender.join();
  EXPECT_TRUE(sent.load());
}

TEST(Chan, HandOverTrySendSucceedsOnlyForWaitingReceiver) {
  Chan<int> ch(0);
  std::optional<int> got;
  std::thread receiver([&] { got = ch.Receive(); });
  // Retry until the receiver is waiting; each failed TrySend leaves nothing behind.
  while (!ch.TrySend(5)) std::this_thread::yield();
  receiver.join();
  EXPECT_EQ(got, 5);
  EXPECT_EQ(ch.Size(), 0u);
}

TEST(Chan, CloseWakesBlockedSendersAndReceivers) {
  for (size_t cap : {size_t{0}, size_t{1}}) {
    Chan<int> full(cap);
    if (cap == 1) {
      // With capacity 1 this value fills the queue, so the three later Sends block; with capacity
      // 0 every Send blocks until a receiver takes it.
      ASSERT_TRUE(full.Send(0));
    }
    std::atomic<int> failed_sends{0};
    std::vector<std::thread> ts;
    for (int i = 0; i < 3; ++i)
      ts.emplace_back([&] {
        if (!full.Send(1)) ++failed_sends;
      });
    Chan<int> empty(cap);
    std::atomic<int> closed_receives{0};
    for (int i = 0; i < 3; ++i)
      ts.emplace_back([&] {
        if (!empty.Receive().has_value()) ++closed_receives;
      });
    // The sleep lets the six threads reach their waits before Close; a Send or Receive that
    // arrives after Close fails in the same way.
    std::this_thread::sleep_for(20ms);
    full.Close();
    empty.Close();
    for (auto& t : ts) t.join();
    EXPECT_EQ(failed_sends.load(), 3) << cap;
    EXPECT_EQ(closed_receives.load(), 3) << cap;
    // A hand-over channel withdraws the failed offers.
    if (cap == 0) {
      // Each failed hand-over Send erased its own item by sequence number, so the buffer is empty
      // again.
      EXPECT_EQ(full.Size(), 0u);
    }
  }
}

TEST(Chan, ManyProducersAndConsumersLoseNothing) {
  for (size_t cap : {size_t{0}, size_t{3}}) {
    Chan<int> ch(cap);
    constexpr int kProducers = 4, kConsumers = 3, kPerProducer = 500;
    std::vector<std::thread> producers, consumers;
    std::mutex mu;
    std::multiset<int> got;
    for (int p = 0; p < kProducers; ++p)
      producers.emplace_back([&, p] {
        for (int i = 0; i < kPerProducer; ++i) {
          const int v = p * kPerProducer + i;
          if (i % 2 == 0) {
            ASSERT_TRUE(ch.Send(v));
          } else {
            while (!ch.TrySend(v)) std::this_thread::yield();
          }
        }
      });
    for (int c = 0; c < kConsumers; ++c)
      consumers.emplace_back([&, c] {
        for (;;) {
          std::optional<int> v;
          if (c == 0) {
            // This consumer polls with a 1ms deadline; a kTimeout only leaves v empty, and the
            // loop tries again.
            auto r = ch.ReceiveFor(1ms);
            if (r.status == Chan<int>::RecvStatus::kClosed) return;
            v = r.value;
          } else {
            v = ch.Receive();
            if (!v) return;
          }
          if (v) {
            std::lock_guard lock(mu);
            got.insert(*v);
          }
        }
      });
    for (auto& t : producers) t.join();
    // Close comes only after every producer has finished, so no value is refused; the consumers
    // then drain the buffer and see closed.
    ch.Close();
    for (auto& t : consumers) t.join();
    ASSERT_EQ(got.size(), size_t{kProducers * kPerProducer}) << cap;
    // The multiset is sorted, so reading exactly 0, 1, 2 and so on up to 1999 means nothing was
    // lost or duplicated.
    int want = 0;
    for (int v : got) {
      EXPECT_EQ(v, want++);
    }
  }
}

TEST(Chan, MoveOnlyValues) {
  Chan<std::unique_ptr<int>> ch(1);
  ASSERT_TRUE(ch.Send(std::make_unique<int>(3)));
  auto v = ch.Receive();
  ASSERT_TRUE(v && *v);
  EXPECT_EQ(**v, 3);
}

}  // namespace
}  // namespace tarn
