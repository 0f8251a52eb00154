/*
 * Tests the bootloader steps against a ScriptedBus, which answers each request from a queue of
 * scripted replies or callbacks and records every request it was sent. Fixture wires that bus into
 * a Tarnbus, collects progress positions, and decodes the recorded requests back into data pieces
 * and sub-commands. The cases check how streams are cut into pieces, which statuses continue or
 * fail each phase with what message, the Ok_Wait pause, cancellation, a disconnect during the end
 * wait, and the one-byte commands.
 */
#include "tarnbus/bootloader.h"

#include <gtest/gtest.h>

#include <numeric>
#include <optional>

#include "tarnbus/scripted_bus.h"

namespace tarn::tarnbus {
namespace {

using namespace std::chrono_literals;

// Little-endian, the byte order ReadBlStatus reads.
Bytes Status16(uint16_t v) { return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8)}; }

Bytes Stream(size_t n) {
  Bytes b(n);
  // Bytes 1, 2, 3, and so on, so each position holds a distinct value up to 255.
  std::iota(b.begin(), b.end(), uint8_t{1});
  return b;
}

struct Fixture {
  std::shared_ptr<ScriptedBus> bus = std::make_shared<ScriptedBus>();
  std::shared_ptr<Tarnbus> tb = CreateTarnbus(bus);
  std::shared_ptr<Context> cancel = Context::New();
  std::vector<uint32_t> progress;

  // Packet status ok, carrying the bootloader status in two bytes.
  void Reply(BlStatus s) { bus->PushReply(kStatusOk, Status16(s)); }

  Status Write(bool image, const Bytes& stream) {
    Reader r(stream);
    auto p = [this](uint32_t pos) { progress.push_back(pos); };
    const auto len = static_cast<uint32_t>(stream.size());
    return image ? BootloaderWriteImage(*tb, *cancel, r, len, p)
                 : BootloaderWriteDesc(*tb, *cancel, r, len, p);
  }

  // The data pieces sent: (offset, stream bytes carried).
  std::vector<std::pair<uint32_t, size_t>> Pieces() const {
    std::vector<std::pair<uint32_t, size_t>> out;
    for (const auto& rq : bus->Requests()) {
      // Keeps only data pieces (sub-command 2). The offset sits in bytes 1 to 4, and the carried
      // count is the size less those 5 header bytes.
      if (rq.Cmd != kCmdBootloader || rq.Data.empty() || rq.Data[0] != 2) continue;
      Reader r(rq.Data);
      (void)r.ReadUint8();
      out.emplace_back(*r.ReadUint32(), rq.Data.size() - 5);
    }
    return out;
  }
  std::vector<uint8_t> SubCommands() const {
    std::vector<uint8_t> out;
    // 0 marks a request that carries no data.
    for (const auto& rq : bus->Requests()) out.push_back(rq.Data.empty() ? 0 : rq.Data[0]);
    return out;
  }
};

TEST(BlStatusTest, Texts) {
  EXPECT_EQ(BlStatus(1).String(), "Ok");
  EXPECT_EQ(BlStatus(6).String(), "Ok_Wait");
  EXPECT_EQ(BlStatus(71).String(), "Error_Selected_Desc_Type");
  EXPECT_EQ(BlStatus(131).String(), "Error_Validation");
  EXPECT_EQ(BlStatus(156).String(), "Error_Version");
  // 0 is below the first status, and 157 is just past the last one listed.
  for (uint16_t unknown : {0, 2, 49, 157, 0xFFFF}) EXPECT_EQ(BlStatus(unknown).String(), "Unknown status");
}

// How streams are cut into pieces, which answers continue, and what progress is reported.
TEST(BootloaderStreamTest, Pieces) {
  struct Case {
    const char* name;
    bool image;
    size_t length;
    std::vector<BlStatus> dataReplies;
    std::vector<std::pair<uint32_t, size_t>> pieces;
    std::vector<uint32_t> progress;
  };
  // Each case is scripted as Ok to begin, the listed data replies, then Ok to end; Pending() being
  // 0 shows that every reply was used.
  const Case cases[] = {
      {"image of 110 bytes ends with an empty piece",
       true,
       110,
       {kBlOkReceived, kBlOkReceived, kBlOkReceived},
       {{0, 55}, {55, 55}, {110, 0}},
       {55, 110, 110}},
      {"descriptor of 100 bytes", false, 100, {kBlOkReceived, kBlOkReceived}, {{0, 55}, {55, 45}}, {55, 100}},
      {"Image_Received ends the data phase early",
       true,
       200,
       {kBlOkReceived, kBlImageReceived},
       {{0, 55}, {55, 55}},
       {55, 110}},
      {"empty stream", false, 0, {kBlOkReceived}, {{0, 0}}, {0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.Reply(kBlOk);
    for (auto s : c.dataReplies) f.Reply(s);
    f.Reply(kBlOk);
    ASSERT_TRUE(f.Write(c.image, Stream(c.length)));
    EXPECT_EQ(f.Pieces(), c.pieces);
    EXPECT_EQ(f.progress, c.progress);
    EXPECT_EQ(f.bus->Pending(), 0u);
    const auto rq = f.bus->Requests();
    // Begin names the kind and the length; end is the single sub-command byte.
    Bytes begin{1,
                static_cast<uint8_t>(c.image ? 2 : 1),
                static_cast<uint8_t>(c.length),
                static_cast<uint8_t>(c.length >> 8),
                0,
                0};
    EXPECT_EQ(rq.front().Data, begin);
    EXPECT_EQ(rq.back().Data, Bytes{3});
    for (const auto& r : rq) EXPECT_EQ(r.Cmd, kCmdBootloader);
  }
}

TEST(BootloaderStreamTest, PieceCarriesTheStreamBytes) {
  Fixture f;
  const Bytes stream = Stream(60);
  for (auto s : {kBlOk, kBlOkReceived, kBlOkReceived, kBlOk}) f.Reply(s);
  ASSERT_TRUE(f.Write(true, stream));
  const auto rq = f.bus->Requests();
  // The second piece has sub-command 2, offset 55 little-endian, then the last 5 stream bytes.
  Bytes second{2, 55, 0, 0, 0};
  second.insert(second.end(), stream.begin() + 55, stream.end());
  EXPECT_EQ(rq.at(2).Data, second);
  // 1 sub-command byte plus 4 offset bytes plus 55 stream bytes.
  EXPECT_EQ(rq.at(1).Data.size(), 60u);  // the most a request carries
}

// A longer stream than announced: only the announced bytes are sent.
TEST(BootloaderStreamTest, ReadsNoMoreThanAnnounced) {
  Fixture f;
  for (auto s : {kBlOk, kBlOkReceived, kBlOk}) f.Reply(s);
  Bytes stream = Stream(80);
  Reader r(stream);
  // Length 30 against an 80-byte stream gives one short piece of 30, which ends the data phase; a
  // null progress callback is allowed.
  ASSERT_TRUE(BootloaderWriteImage(*f.tb, *f.cancel, r, 30, nullptr));
  EXPECT_EQ(f.Pieces(), (std::vector<std::pair<uint32_t, size_t>>{{0, 30}}));
}

TEST(BootloaderStreamTest, OkWaitPausesWithoutResending) {
  Fixture f;
  std::optional<SteadyClock::time_point> waited, second;
  f.Reply(kBlOk);
  f.bus->Push([&](const TarnTxPkg& tx) -> Result<TarnRxPkg> {
    waited = SteadyClock::now();
    return ScriptedBus::Reply(tx, 0, Status16(kBlOkWait));
  });
  f.bus->Push([&](const TarnTxPkg& tx) -> Result<TarnRxPkg> {
    second = SteadyClock::now();
    return ScriptedBus::Reply(tx, 0, Status16(kBlOkReceived));
  });
  f.Reply(kBlOk);
  ASSERT_TRUE(f.Write(true, Stream(70)));
  // The piece after the wait starts at offset 55, so the waited piece was not sent again.
  EXPECT_EQ(f.Pieces(), (std::vector<std::pair<uint32_t, size_t>>{{0, 55}, {55, 15}}));
  ASSERT_TRUE(waited && second);
  EXPECT_GE(*second - *waited, kBlWaitPeriod);
  EXPECT_EQ(f.progress, std::vector<uint32_t>{70});  // no progress for the waited piece
}

TEST(BootloaderStreamTest, Failures) {
  const Error rxTimeout(kScriptEnded);
  struct Case {
    const char* name;
    bool image;
    std::function<void(ScriptedBus&)> script;
    std::string want;
  };
  // Turns a list of (packet status, data) pairs into a script that queues them in order.
  auto replies = [](std::vector<std::pair<TarnBusStatus, Bytes>> rs) {
    return [rs](ScriptedBus& b) {
      for (const auto& [st, data] : rs) b.PushReply(st, data);
    };
  };
  const Bytes ok = Status16(kBlOk), rcv = Status16(kBlOkReceived);
  // Each case writes a 10-byte stream, so one short piece ends the data phase and the next reply
  // goes to the end step. The whole message is compared, so the phase prefix and the wrapping
  // order are checked as well.
  const Case cases[] = {
      {"begin transport error", true, [](ScriptedBus& b) { b.PushError(Error(kScriptEnded)); },
       ".Begin: rx timeout"},
      {"begin wrong sequence number", true, [](ScriptedBus& b) { b.PushReplyWithSeq(0, Status16(1), 0); },
       ".Begin: sequence number error"},
      {"begin command error", true, replies({{kStatusCmdError, {}}}), ".Begin: rx: command error"},
      {"begin not ready", false, replies({{kStatusNotReady, {}}}),
       ".Begin: rx: unexpected packet status: 5 (Not ready)"},
      {"begin without status", true, replies({{0, {}}}), ".Begin: read status: EOF"},
      {"begin refused", true, replies({{0, Status16(kBlErrorNoSpace)}}),
       ".Begin: unexpected status received: Error_No_Space (Error_No_Space)"},
      {"begin Ok_Received is not Ok", true, replies({{0, rcv}}),
       ".Begin: unexpected status received: Ok_Received (Ok_Received)"},
      {"data transport error", true,
       [ok](ScriptedBus& b) {
         // The begin step is accepted, and then the data transfer fails.
         b.PushReply(0, ok);
         b.PushError(Error(kScriptEnded));
       },
       ".Data: rx timeout"},
      {"data CRC error", false, replies({{0, ok}, {kStatusCrcError, {}}}), ".Data: rx: CRC error"},
      {"data without status", false, replies({{0, ok}, {0, {}}}), ".Data: read status: EOF"},
      {"descriptor Ok_Wait", false, replies({{0, ok}, {0, Status16(kBlOkWait)}}),
       ".Data: unexpected status received: Ok_Wait (Ok_Wait)"},
      {"descriptor Image_Received", false, replies({{0, ok}, {0, Status16(kBlImageReceived)}}),
       ".Data: unexpected status received: Image_Received (Image_Received)"},
      {"image hash rejected", true, replies({{0, ok}, {0, Status16(kBlErrorValidation)}}),
       ".Data: hash validation failed"},
      {"descriptor Error_Validation", false, replies({{0, ok}, {0, Status16(kBlErrorValidation)}}),
       ".Data: unexpected status received: Error_Validation (Error_Validation)"},
      {"image refused for its firmware number", true, replies({{0, ok}, {0, Status16(kBlErrorSwNumber)}}),
       ".Data: unexpected status received: Error_SwNumber (Error_SwNumber)"},
      {"end refused", true, replies({{0, ok}, {0, rcv}, {0, Status16(kBlErrorLength)}}),
       ".End: unexpected status received: Error_Length (Error_Length)"},
      {"descriptor end without status", false, replies({{0, ok}, {0, rcv}, {0, {}}}),
       ".End: read status: EOF"},
      {"image end without status", true, replies({{0, ok}, {0, rcv}, {0, {}}}),
       ".End: unexpected status received: Unknown status (Unknown status)"},
      {"end package error", true, replies({{0, ok}, {0, rcv}, {kStatusPkgError, {}}}),
       ".End: wait until ready: package error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    c.script(*f.bus);
    auto st = f.Write(c.image, Stream(10));
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), c.want);
  }
  // The hash failure and the unexpected statuses keep their identity under the phase prefix.
  Fixture f;
  f.Reply(kBlOk);
  f.Reply(kBlErrorValidation);
  EXPECT_TRUE(Is(f.Write(true, Stream(3)).error(), kBlHashValidationFailed));
}

TEST(BootloaderStreamTest, CancelledBeforeAPiece) {
  Fixture f;
  f.Reply(kBlOk);
  // The cancel arrives while the first piece is answered, and is seen before the second.
  f.bus->Push([&](const TarnTxPkg& tx) -> Result<TarnRxPkg> {
    f.cancel->Cancel(Error::New("user stopped"));
    return ScriptedBus::Reply(tx, 0, Status16(kBlOkReceived));
  });
  auto st = f.Write(true, Stream(200));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "user stopped");  // unwrapped
  EXPECT_EQ(f.Pieces().size(), 1u);
  // Only begin and one data piece were sent.
  EXPECT_EQ(f.SubCommands(), (std::vector<uint8_t>{1, 2}));  // no end step either
}

// A sensor that drops off while the host waits out its "Not ready" at the end step.
TEST(BootloaderStreamTest, DisconnectDuringEndWait) {
  Fixture f;
  f.Reply(kBlOk);
  f.Reply(kBlOkReceived);
  // Answers "Not ready" to the end step, then closes the bus during the wait.
  f.bus->Push([&](const TarnTxPkg& tx) -> Result<TarnRxPkg> {
    auto rx = ScriptedBus::Reply(tx, kStatusNotReady, {});
    f.bus->Close();
    return rx;
  });
  const auto start = SteadyClock::now();
  auto st = f.Write(true, Stream(10));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), ".End: wait until ready: disconnected");
  EXPECT_TRUE(Is(st.error(), kDisconnectedError));
  // The disconnect ends the wait before a full poll period has passed.
  EXPECT_LT(SteadyClock::now() - start, kNotReadyPollPeriod);  // not after the poll period
}

TEST(BootloaderSimpleCmdTest, AcceptedStatuses) {
  struct Case {
    const char* name;
    std::function<Status(Tarnbus&)> op;
    std::function<void(ScriptedBus&)> script;
    uint8_t sub;
    std::string want;  // empty: success
  };
  auto reply = [](TarnBusStatus st, Bytes data) { return [=](ScriptedBus& b) { b.PushReply(st, data); }; };
  const Case cases[] = {
      {"leave on Ok_Wait", BootloaderLeave, reply(0, Status16(kBlOkWait)), 10, ""},
      {"leave on Ok", BootloaderLeave, reply(0, Status16(kBlOk)), 10, ""},
      {"leave on Ok_Received", BootloaderLeave, reply(0, Status16(kBlOkReceived)), 10,
       "unexpected status received: Ok_Received (Ok_Received)"},
      {"apply on Ok", BootloaderApplyUpdate, reply(0, Status16(kBlOk)), 4, ""},
      {"apply on Ok_Wait", BootloaderApplyUpdate, reply(0, Status16(kBlOkWait)), 4,
       "unexpected status received: Ok_Wait (Ok_Wait)"},
      {"apply refused", BootloaderApplyUpdate, reply(0, Status16(kBlErrorNoApplication)), 4,
       "unexpected status received: Error_No_Application (Error_No_Application)"},
      {"one status byte is a partial value", BootloaderApplyUpdate, reply(0, Bytes{1}), 4, ""},
      {"no status bytes", BootloaderLeave, reply(0, {}), 10, "read status: EOF"},
      {"command error", BootloaderLeave, reply(kStatusCmdError, {}), 10, "wait until ready: command error"},
      {"transport error", BootloaderApplyUpdate, [](ScriptedBus& b) { b.PushError(Error(kScriptEnded)); }, 4,
       "wait until ready: rx timeout"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    c.script(*f.bus);
    auto st = c.op(*f.tb);
    // An empty `want` means the call must succeed.
    EXPECT_EQ(st ? std::string() : st.error().Message(), c.want);
    // Exactly one request, whose data is the sub-command byte alone.
    ASSERT_EQ(f.bus->Requests().size(), 1u);
    EXPECT_EQ(f.bus->Requests()[0].Data, Bytes{c.sub});
  }
}

// "Not ready" is polled with LastRsp until the sensor answers.
TEST(BootloaderSimpleCmdTest, WaitsOutNotReady) {
  Fixture f;
  f.bus->PushReply(kStatusNotReady);
  f.bus->PushReply(0, Status16(kBlOk));
  ASSERT_TRUE(BootloaderApplyUpdate(*f.tb));
  const auto rq = f.bus->Requests();
  ASSERT_EQ(rq.size(), 2u);
  // After "Not ready" the host asks for the last response rather than resending the command.
  EXPECT_EQ(rq[1].Cmd, kCmdLastRsp);
}

}  // namespace
}  // namespace tarn::tarnbus
