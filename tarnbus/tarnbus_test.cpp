/*
 * Tests drive a Tarnbus through a ScriptedBus. Each case queues canned replies, runs one exchange
 * procedure, then checks the result together with the requests the bus recorded: their data,
 * sequence numbers and timestamps. A fresh Fixture per case gives an empty script, an empty
 * request log and a sequence counter at zero. The wait and sleep cases run on real clocks, so they
 * assert lower bounds on elapsed time or rely on early wake-ups.
 */
#include "tarnbus/tarnbus.h"

#include <gtest/gtest.h>

#include <thread>

#include "tarnbus/scripted_bus.h"

namespace tarn::tarnbus {
namespace {

using namespace std::chrono_literals;

// Fills n bytes counting up from start, wrapping past 255, so each byte's position in an assembled
// answer can be checked.
Bytes Iota(size_t n, uint8_t start = 0) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(start + i);
  return b;
}

// bus is declared before tb, so it exists when CreateTarnbus registers the close callback and
// calls Open once.
struct Fixture {
  std::shared_ptr<ScriptedBus> bus = std::make_shared<ScriptedBus>();
  std::shared_ptr<Tarnbus> tb = CreateTarnbus(bus);
};

TEST(Tarnbus, CreateOpensAndCloseFiresDisconnected) {
  Fixture f;
  EXPECT_EQ(f.bus->OpenCalls(), 1);
  EXPECT_TRUE(f.tb->IsConnected());
  EXPECT_EQ(f.tb->Path(), "scripted");
  EXPECT_EQ(f.tb->Addr(), 1);
  EXPECT_FALSE(f.tb->Disconnected().Fired());
  f.tb->SetProtoVersion(2);
  EXPECT_EQ(f.tb->ProtoVersion(), 2);

  f.tb->Disconnect();
  EXPECT_TRUE(f.tb->Disconnected().Fired());
  EXPECT_FALSE(f.tb->IsConnected());
  TarnTxPkg tx = NewTxPkg(1, kCmdTrigger);
  // ScriptedBus refuses a transfer once closed, before recording it, and transfer returns that
  // error unchanged.
  auto rx = f.tb->transfer(tx);
  ASSERT_FALSE(rx);
  EXPECT_TRUE(Is(rx.error(), kScriptedBusClosed));  // transport errors pass unchanged
}

TEST(Tarnbus, CloseAfterTheTarnbusIsGoneIsSafe) {
  auto bus = std::make_shared<ScriptedBus>();
  { auto tb = CreateTarnbus(bus); }
  // The close callback holds only the shared Signal, so it fires a live object even though the
  // Tarnbus is destroyed.
  bus->Close();  // the callback must not touch the destroyed object
  EXPECT_FALSE(bus->IsOpen());
}

TEST(Tarnbus, SequenceNumbers) {
  Fixture f;
  std::vector<uint8_t> seqs;
  // The counter starts at 0 and getSeqNb returns the incremented value masked with 3, so the
  // numbers run 1, 2, 3, 0, 1.
  for (int i = 0; i < 5; ++i) {
    f.bus->PushReply(0);
    TarnTxPkg tx = NewTxPkg(1, kCmdTrigger);
    ASSERT_TRUE(f.tb->transfer(tx));
    seqs.push_back(tx.Seq);
  }
  EXPECT_EQ(seqs, (std::vector<uint8_t>{1, 2, 3, 0, 1}));

  // After five transfers the counter is 1, so the request carries 2 and this reply's 1 does not
  // match.
  f.bus->PushReplyWithSeq(0, {}, 1);  // the next request carries 2
  TarnTxPkg tx = NewTxPkg(1, kCmdTrigger);
  auto rx = f.tb->transfer(tx);
  ASSERT_FALSE(rx);
  EXPECT_TRUE(Is(rx.error(), kSequenceError));
  EXPECT_EQ(rx.error().Message(), "sequence number error");

  // Status 13 would be a command error through command(), but transfer compares only the sequence
  // number.
  f.bus->PushReply(13);  // transfer itself does not look at the status
  tx = NewTxPkg(1, kCmdTrigger);
  EXPECT_TRUE(f.tb->transfer(tx));
}

TEST(Tarnbus, TransferMultipleAssemblesSegments) {
  Fixture f;
  const Bytes answer = Iota(100);
  // Worked trace with a 100-byte answer and 58-byte segments: the first request, at offset 0, gets
  // "100 left" plus 58 bytes, and 100 > 58 moves the offset to 58. The second gets "42 left" plus
  // 42 bytes, and 42 <= 42 ends the read.
  f.bus->Push(SegmentedAnswer(answer, 2));
  f.bus->Push(SegmentedAnswer(answer, 2));
  const Bytes prefix{0x02, 0x02};
  const Bytes suffix{0xAA};
  auto got = f.tb->transferMultiple(kCmdCapabilities, prefix, 0, suffix);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, answer);

  const auto reqs = f.bus->Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].Data, (Bytes{0x02, 0x02, 0, 0, 0xAA}));
  EXPECT_EQ(reqs[1].Data, (Bytes{0x02, 0x02, 58, 0, 0xAA}));
  // transferMultiple calls the bus directly and never assigns Seq, so both requests keep the 0
  // from NewTxPkg.
  EXPECT_EQ(reqs[0].Seq, 0);
  EXPECT_EQ(reqs[1].Seq, 0);

  // The segmented read neither advanced nor checked the sequence counter.
  f.bus->PushReply(0);
  TarnTxPkg tx = NewTxPkg(1, kCmdTrigger);
  ASSERT_TRUE(f.tb->transfer(tx));
  EXPECT_EQ(tx.Seq, 1);
}

TEST(Tarnbus, TransferMultipleEndings) {
  struct Case {
    const char* name;
    std::function<void(ScriptedBus&)> script;
    Bytes want;
    const ErrorKind* err;
  };
  const ErrorKind unplugged{"unplugged"};
  const Case cases[] = {
      {"not ready first",
       [](ScriptedBus& b) {
         // Status 5 is not ok but yields no error from rx.Error(), so the read returns what it
         // has: nothing, and the reply's bytes are dropped.
         b.PushReply(5, {9, 9, 9});
       },
       {},
       nullptr},
      {"not ready later keeps the first segment",
       [](ScriptedBus& b) {
         // "5 left" with 2 carried means more is expected, so a second request goes out at offset
         // 2.
         b.PushReply(0, {5, 0, 1, 2});
         b.PushReply(5);
       },
       {1, 2},
       nullptr},
      {"command error", [](ScriptedBus& b) { b.PushReply(13); }, {}, &kCommandError},
      {"crc status", [](ScriptedBus& b) { b.PushReply(0x1F); }, {}, &kCrcError},
      {"empty segment", [](ScriptedBus& b) { b.PushReply(0, {}); }, {}, &kPackageError},
      {"one byte segment", [](ScriptedBus& b) { b.PushReply(0, {1}); }, {}, &kPackageError},
      {"no progress",
       [](ScriptedBus& b) {
         // Announces 10 bytes but carries none, so carried == 0 is a package error.
         b.PushReply(0, {10, 0});
       },
       {},
       &kPackageError},
      {"count only, nothing left",
       [](ScriptedBus& b) {
         // remaining 0 <= carried 0 returns before the progress check, so an empty answer is a
         // success.
         b.PushReply(0, {0, 0});
       },
       {},
       nullptr},
      {"transport error in a later segment",
       [&](ScriptedBus& b) {
         b.PushReply(0, {5, 0, 1, 2});
         // TRY passes the transport error up, and the two bytes already read are discarded.
         b.PushError(unplugged);
       },
       {},
       &unplugged},
      {"endless announcement stops at the 16-bit offset limit",
       [](ScriptedBus& b) {
         Bytes always{0xFF, 0xFF};  // "65535 bytes left", every time, with 58 bytes each
         always.resize(60, 7);
         // Each reply advances the offset by 58. The check fails on the 1130th reply, where 65482
         // + 58 > 65535, so 1200 replies are enough.
         for (int i = 0; i < 1200; ++i) b.PushReply(0, always);
       },
       {},
       &kPackageError},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    c.script(*f.bus);
    auto got = f.tb->transferMultiple(kCmdDescription, Bytes{0}, 0, {});
    if (c.err) {
      ASSERT_FALSE(got);
      EXPECT_TRUE(Is(got.error(), *c.err)) << got.error().Message();
    } else {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(*got, c.want);
    }
  }
}

TEST(Tarnbus, WaitUntilReadyPollsWithLastRsp) {
  Fixture f;
  // Each status 5 costs one 200 ms sleep and one kCmdLastRsp poll, and the third reply ends the
  // wait.
  f.bus->PushReply(5);
  f.bus->PushReply(5);
  f.bus->PushReply(0, {42});
  auto ctx = Context::New();
  TarnTxPkg tx = NewTxPkg(1, kCmdReadCurrentData, {1});
  auto rx = f.tb->transferWaitUntilReady(*ctx, tx);
  ASSERT_TRUE(rx) << rx.error().Message();
  EXPECT_EQ(rx->Data, Bytes{42});

  const auto reqs = f.bus->Requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].Cmd, kCmdReadCurrentData);
  EXPECT_EQ(reqs[1].Cmd, kCmdLastRsp);
  EXPECT_TRUE(reqs[1].Data.empty());
  EXPECT_EQ(reqs[2].Cmd, kCmdLastRsp);
  // The first request took 1, and each poll goes through transfer, which draws the next number.
  EXPECT_EQ(reqs[1].Seq, 2);  // every poll is a fresh exchange
  EXPECT_EQ(reqs[2].Seq, 3);
  // The bus stamps Ts on each transfer, so the sleep between exchanges shows as the gap between
  // them.
  EXPECT_GE(reqs[1].Ts - reqs[0].Ts, kNotReadyPollPeriod);
  EXPECT_GE(reqs[2].Ts - reqs[1].Ts, kNotReadyPollPeriod);
}

TEST(Tarnbus, WaitUntilReadyResults) {
  struct Case {
    uint8_t status;
    const ErrorKind* err;
  };
  // Statuses 0 to 3 are returned as replies and 13 to 15 become errors. Status 5 is left out
  // because it would start polling.
  const Case cases[] = {{0, nullptr},         {1, nullptr},         {2, nullptr},    {3, nullptr},
                        {13, &kCommandError}, {14, &kPackageError}, {15, &kCrcError}};
  for (const auto& c : cases) {
    SCOPED_TRACE(int{c.status});
    Fixture f;
    f.bus->PushReply(c.status);
    auto ctx = Context::New();
    TarnTxPkg tx = NewTxPkg(1, kCmdTrigger);
    auto rx = f.tb->transferWaitUntilReady(*ctx, tx);
    if (c.err) {
      ASSERT_FALSE(rx);
      EXPECT_TRUE(Is(rx.error(), *c.err));
    } else {
      EXPECT_TRUE(rx);
    }
  }
}

TEST(Tarnbus, WaitUntilReadyEndsOnDisconnectOrCancel) {
  const ErrorKind stopping{"stopping"};
  {  // already disconnected while waiting: no poll is sent
    Fixture f;
    // The responder closes the bus during the exchange, so sleepDisconnect's first check sees
    // Disconnected fired and no poll is sent.
    f.bus->Push([&](const TarnTxPkg& tx) -> Result<TarnRxPkg> {
      f.bus->Close();
      return ScriptedBus::Reply(tx, 5, {});
    });
    auto ctx = Context::New();
    TarnTxPkg tx = NewTxPkg(1, kCmdTrigger);
    auto rx = f.tb->transferWaitUntilReady(*ctx, tx);
    ASSERT_FALSE(rx);
    EXPECT_TRUE(Is(rx.error(), kDisconnectedError));
    EXPECT_EQ(rx.error().Message(), "disconnected");
    EXPECT_EQ(f.bus->Requests().size(), 1u);
  }
  {  // cancelled: the token's reason
    Fixture f;
    auto ctx = Context::New();
    // Cancelling before the sleep makes sleepDisconnect return the token's reason, checked after
    // disconnection.
    f.bus->Push([&](const TarnTxPkg& tx) -> Result<TarnRxPkg> {
      ctx->Cancel(stopping);
      return ScriptedBus::Reply(tx, 5, {});
    });
    TarnTxPkg tx = NewTxPkg(1, kCmdTrigger);
    auto rx = f.tb->transferWaitUntilReady(*ctx, tx);
    ASSERT_FALSE(rx);
    EXPECT_TRUE(Is(rx.error(), stopping));
    EXPECT_EQ(f.bus->Requests().size(), 1u);
  }
}

TEST(SleepDisconnect, WakesAtOnceOnDisconnectOrCancel) {
  // Periods far longer than any test run: returning at all proves the early wake-up.
  {
    Fixture f;
    auto ctx = Context::New();
    // The Waiter watches the disconnect signal, so closing from another thread ends the one-hour
    // wait.
    std::thread closer([&] {
      std::this_thread::sleep_for(20ms);
      f.bus->Close();
    });
    auto st = sleepDisconnect(*ctx, *f.tb, 1h);
    closer.join();
    ASSERT_FALSE(st);
    EXPECT_TRUE(Is(st.error(), kDisconnectedError));
  }
  {
    Fixture f;
    auto ctx = Context::New();
    std::thread canceller([&] {
      std::this_thread::sleep_for(20ms);
      // Cancelled without a reason, and the test expects kCanceled.
      ctx->Cancel();
    });
    auto st = sleepDisconnect(*ctx, *f.tb, 1h);
    canceller.join();
    ASSERT_FALSE(st);
    EXPECT_TRUE(Is(st.error(), kCanceled));
  }
  {  // neither: one period, no error
    Fixture f;
    auto ctx = Context::New();
    const auto start = std::chrono::steady_clock::now();
    // Nothing fires, so WaitUntil reaches the deadline and returns false, which ends the wait with
    // Ok.
    EXPECT_TRUE(sleepDisconnect(*ctx, *f.tb, 30ms));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 30ms);
  }
}

}  // namespace
}  // namespace tarn::tarnbus
