/*
 * Drives a VirtualSensor directly through HandleOutputReport with hand-built output reports, and
 * checks what comes back: answer frames byte by byte, segmented capability and description reads,
 * conversion timing, fault injection, request recording, status event batches, reset, buffered
 * fast-mode samples, bootloader answers, catalogue and generic models, and signal determinism.
 * Requests are packed with the host's own TarnTxPkg and answers decoded with RxPkgFromData, so
 * both directions pass through the library's codec. Time moves through the shared ManualClock's
 * Advance, which makes readiness and tick values exact in every test.
 */
#include "sim/device/virtual_sensor.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include "sim/device/in_memory_bus.h"
#include "tarnbus/codec.h"
#include "tarnbus/internal/tarnsensors/tarnsensors.h"

namespace tarn::sim {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using Bytes = std::vector<uint8_t>;
using namespace std::chrono_literals;

// Two channels with a constant signal, so answers can be written out byte for byte.
SensorModel FlatModel() {
  // Flat signal values make every data answer fixed: channel T always reads 21.5 and RH always
  // reads 45.0.
  SensorModel m;
  m.name = "Unit";
  m.swNumber = 1201;
  m.swMajor = 1;
  m.swMinor = 4;
  m.swDesc = "r2";
  m.capVersion = 1;
  m.conversionTime = 100;
  // Zero currents keep the twelve current bytes of the capabilities record at zero, as the
  // expected record in CapabilitiesRecordInSegments spells out.
  m.idleCurrent = m.cycleCurrentWarm = m.cycleCurrentCold = 0;
  m.channels = {
      {"T", "Temperature", "°C", 1, 2, {21.5, 0, -1e30}},
      {"RH", "Humidity", "%RH", 1, 1, {45.0, 0, 0}},
  };
  return m;
}

// Wraps a packet as an output report: report ID 0 first, then the packet, zero-padded to 65 bytes
// (one ID byte plus 64 payload bytes). IgnoresForeignReports relies on the sensor dropping any
// other report ID.
Bytes Report(const Bytes& packet) {
  Bytes r{0x00};
  r.insert(r.end(), packet.begin(), packet.end());
  r.resize(65, 0);
  return r;
}

// Packs a request for address 1 with the library's own encoder, so the CRC is always right unless
// a test damages it afterwards.
Bytes Request(uint8_t cmd, uint8_t seq, Bytes data = {}) {
  tarnbus::TarnTxPkg tx{1, cmd, std::move(data), seq};
  return tx.Pack();
}

// The answer frame: address, status, length, data, CRC; the padding after it must be zero.
Bytes Frame(const SensorReply& r) {
  // Frame length is 4 plus the length byte at index 2, which covers address, status, length and
  // CRC. For example, a length byte of 0x06 gives a 10-byte frame. Everything after that must be
  // zero padding.
  const size_t n = 4u + r.bytes[2];
  for (size_t i = n; i < r.bytes.size(); ++i) EXPECT_EQ(r.bytes[i], 0) << "padding at " << i;
  return Bytes(r.bytes.begin(), r.bytes.begin() + static_cast<std::ptrdiff_t>(n));
}

tarnbus::TarnRxPkg Decode(const SensorReply& r) {
  auto d = tarnbus::RxPkgFromData(r.bytes);
  // The pkg is also returned when err is set, so a failed decode still gives the test a value to
  // compare; it falls back to an empty TarnRxPkg only when there is none.
  EXPECT_FALSE(d.err.has_value()) << d.err->Message();
  return d.pkg.value_or(tarnbus::TarnRxPkg{});
}

class VirtualSensorTest : public ::testing::Test {
 protected:
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  // Seed 7 and the shared manual clock make every fixture sensor produce the same values, and its
  // clock moves only when a test calls Advance.
  VirtualSensor sensor{FlatModel(), 0x075BCD15, {.seed = 7, .clock = clock}};

  SensorReply Send(const Bytes& packet) {
    auto r = sensor.HandleOutputReport(Report(packet));
    // A nullopt reply fails the test here, and a default SensorReply is returned so the caller can
    // go on comparing.
    EXPECT_TRUE(r.has_value());
    return r.value_or(SensorReply{});
  }
};

TEST_F(VirtualSensorTest, HandWrittenFrames) {
  struct Case {
    const char* what;
    Bytes request;
    Bytes answer;
  };
  const Case cases[] = {
      {"discover", {0x01, 0x41, 0x67}, {0x01, 0x60, 0x06, 0x02, 0x15, 0xCD, 0x5B, 0x07, 0x02, 0xFB}},
      {"bad request CRC", {0x01, 0x41, 0x68}, {0x01, 0x4F, 0x00, 0x48}},
      {"unknown command", Request(6, 2), {0x01, 0x8D, 0x00, 0x26}},
      {"trigger", Request(12, 3), {0x01, 0xC0, 0x00, 0x0B}},
      {"read before the conversion ends", Request(9, 0, {0x01}), {0x01, 0x05, 0x00, 0xA4}},
      {"length past the report", {0x01, 0x29, 0x3F, 0x01}, {0x01, 0x0E, 0x00, 0x35}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_THAT(Frame(Send(c.request)), ElementsAreArray(c.answer));
  }
  // 100 ms equals the model's conversionTime, so the conversion started by the trigger case has
  // finished.
  clock->Advance(100ms);
  // Counter 1 after one conversion, no flags, 21.5 and 45.0.
  EXPECT_THAT(Frame(Send(Request(9, 1, {0x01}))),
              ElementsAre(0x01, 0x60, 0x09, 0x01, 0x00, 0x00, 0xAC, 0x41, 0x00, 0x00, 0x34, 0x42, 0xEC));
}

TEST_F(VirtualSensorTest, IgnoresForeignReports) {
  Bytes numbered = Report(Request(1, 1));
  // A report ID other than 0 gets no reply at all, not an error frame.
  numbered[0] = 0x02;
  EXPECT_FALSE(sensor.HandleOutputReport(numbered));
  Bytes otherAddr = Request(1, 1);
  otherAddr[0] = 2;
  // The address byte is changed and the CRC recomputed over the first two bytes, so only the
  // address differs. A sensor at address 1 stays silent.
  otherAddr.back() = tarnbus::Crc8(std::span(otherAddr).first(2));
  EXPECT_FALSE(sensor.HandleOutputReport(Report(otherAddr)));
  // A report ID with no packet and a completely empty buffer also get no reply.
  EXPECT_FALSE(sensor.HandleOutputReport(Bytes{0x00}));
  EXPECT_FALSE(sensor.HandleOutputReport(Bytes{}));
}

TEST_F(VirtualSensorTest, CapabilitiesRecordInSegments) {
  const Bytes record = {
      0x01, 0x00, 0x02,                                                // version 1, no extension, 2 channels
      0x00, 0x00, 0x64, 0x00, 0x00, 0x00,                              // lead 0, conversion 100, pause 0
      0,    0,    0,    0,    0,    0,    0,   0,   0,   0,   0,   0,  // three currents
      0x04, 'U',  'n',  'i',  't',                                     // name
      0x01, 'T',  0x02, 'R',  'H',                                     // symbols
      0x0B, 'T',  'e',  'm',  'p',  'e',  'r', 'a', 't', 'u', 'r', 'e',  // names
      0x08, 'H',  'u',  'm',  'i',  'd',  'i', 't', 'y',                 //
      0x03, 0xC2, 0xB0, 'C',  0x03, '%',  'R', 'H',                      // units
      0x0A, 0x09,                                                        // display accuracies
  };
  // 62 bytes is larger than one segment can carry, so reading it takes two requests.
  ASSERT_EQ(record.size(), 62u);
  EXPECT_EQ(sensor.CapabilitiesRecord(), record);

  // Segmented requests carry sequence number 0: the sensor echoes it.
  auto first = Decode(Send(Request(5, 0, {0x02, 0x02, 0x00, 0x00})));
  EXPECT_EQ(first.Status.Value(), 0);
  EXPECT_EQ(first.Seq, 0);
  Bytes want = {62, 0};
  want.insert(want.end(), record.begin(), record.begin() + 58);
  EXPECT_EQ(first.Data, want);

  auto second = Decode(Send(Request(5, 0, {0x02, 0x02, 58, 0x00})));
  // From offset 58 the remaining count is 62 − 58 = 4, followed by those last four bytes.
  EXPECT_EQ(second.Data, (Bytes{4, 0, 'R', 'H', 0x0A, 0x09}));

  auto past = Decode(Send(Request(5, 0, {0x02, 0x02, 200, 0x00})));
  // An offset past the end gives a remaining count of 0 and no bytes, not an error.
  EXPECT_EQ(past.Data, (Bytes{0, 0}));

  auto hash = Decode(Send(Request(5, 1, {0x01})));
  const auto h = sensor.CapabilitiesHash();
  EXPECT_EQ(hash.Data, Bytes(h.begin(), h.end()));

  struct Bad {
    Bytes data;
    uint8_t status;
  };
  // Payloads that are too short for their sub-command get 14. Known sub-commands with the wrong
  // form, and unknown sub-commands, get 13 (the command error).
  const Bad bad[] = {
      {{}, 14},     {{0x02}, 14}, {{0x02, 0x02}, 14}, {{0x02, 0x01, 0, 0}, 13}, {{0x03, 0x01, 0, 0}, 13},
      {{0x07}, 13},
  };
  for (const auto& b : bad) {
    EXPECT_EQ(Decode(Send(Request(5, 2, b.data))).Status.Value(), b.status)
        << ::testing::PrintToString(b.data);
  }
}

TEST_F(VirtualSensorTest, DescriptionInSegments) {
  const Bytes whole = sensor.DescriptionAnswer();
  // Fixed part: skipped byte, minor 4, major 1, print 42, firmware 1201, hw config 1, production data,
  // software description "r2".
  const Bytes head = {0x01, 0x04, 0x00, 0x01, 0x00, 42, 0x00, 0xB1, 0x04, 0x01, 0x19, 0x25, 0x02, 'r', '2'};
  ASSERT_GT(whole.size(), 58u);
  EXPECT_TRUE(std::equal(head.begin(), head.end(), whole.begin()));
  // Then the dictionary: bootloader (key 1, type 7), uid96 (key 2, type 6), application (key 3, type 7),
  // otp1 (key 4, type 7).
  size_t pos = head.size();
  std::vector<uint8_t> tags;
  while (pos < whole.size()) {
    // In the dictionary walk the tag's low three bits give the type. Type 7 is followed by a
    // length byte, so it takes 2 + length bytes. Type 0 takes 2 bytes, and any other type takes 1
    // + 2 × type bytes.
    const uint8_t tag = whole[pos];
    tags.push_back(tag);
    const size_t type = tag & 7;
    pos += type == 7 ? 2 + whole[pos + 1] : type == 0 ? 2 : 1 + 2 * type;
  }
  // Ending exactly at the answer's size proves that no element runs past the end.
  EXPECT_EQ(pos, whole.size());
  EXPECT_THAT(tags, ElementsAre(0x0F, 0x16, 0x1F, 0x27));

  Bytes assembled;
  uint16_t offset = 0;
  // The loop is capped at five rounds, so a segment that returns no data cannot spin forever. The
  // second condition stops the loop as soon as the whole description has been assembled.
  for (int i = 0; i < 5 && assembled.size() < whole.size(); ++i) {
    auto rx =
        Decode(Send(Request(4, 0, {0x00, static_cast<uint8_t>(offset), static_cast<uint8_t>(offset >> 8)})));
    ASSERT_GE(rx.Data.size(), 2u);
    // As with capabilities, the first two bytes count what remains from the requested offset, and
    // each answer's data stays within 60 bytes (a 2-byte count plus at most 58 bytes).
    EXPECT_EQ(rx.Data[0] | (rx.Data[1] << 8), whole.size() - offset);
    EXPECT_LE(rx.Data.size(), 60u);
    assembled.insert(assembled.end(), rx.Data.begin() + 2, rx.Data.end());
    offset = static_cast<uint16_t>(assembled.size());
  }
  EXPECT_EQ(assembled, whole);
  EXPECT_EQ(Decode(Send(Request(4, 0, {0x01, 0, 0}))).Status.Value(), 13);
  EXPECT_EQ(Decode(Send(Request(4, 0, {0x00}))).Status.Value(), 14);
}

TEST_F(VirtualSensorTest, ConversionAndLastResponse) {
  // Before any trigger the sensor answers the values of its power-up conversion.
  auto rx = Decode(Send(Request(9, 1, {0x01})));
  // The first data byte is the conversion counter. It is 0 because only the power-up conversion
  // has run.
  EXPECT_EQ(rx.Data[0], 0x00);

  EXPECT_EQ(Decode(Send(Request(12, 2))).Status.Value(), 0);
  // 60 ms is short of the 100 ms conversion time, so a read that waits (data byte 1) is answered
  // NotReady.
  clock->Advance(60ms);
  EXPECT_TRUE(Decode(Send(Request(9, 3, {0x01}))).NotReady());
  // Without the wait byte the sensor answers at once and flags the running conversion.
  rx = Decode(Send(Request(9, 0)));
  // The counter byte 0x10 here differs from the 0x00 a finished state gives; the difference is the
  // running conversion.
  EXPECT_EQ(rx.Data[0], 0x10);
  // LastRsp keeps asking the unfinished request; once done it gets the values, with its own seq.
  EXPECT_TRUE(Decode(Send(Request(9, 1, {0x01}))).NotReady());
  // Command 31 asks again for the last request, which is still the unfinished read with wait byte
  // 1, so it is also NotReady.
  EXPECT_TRUE(Decode(Send(Request(31, 2))).NotReady());
  // This brings the total to 100 ms, so the conversion finishes and LastRsp gets the read's data,
  // with the counter now 1.
  clock->Advance(40ms);
  EXPECT_THAT(Frame(Send(Request(31, 2))),
              ElementsAre(0x01, 0xA0, 0x09, 0x01, 0x00, 0x00, 0xAC, 0x41, 0x00, 0x00, 0x34, 0x42, 0xCB));
  // A finished answer is repeated as it was.
  auto again = Decode(Send(Request(31, 3)));
  // The repeated answer carries the sequence number of the LastRsp request, not the one of the
  // original read.
  EXPECT_EQ(again.Seq, 3);
  EXPECT_EQ(again.Data, (Bytes{0x01, 0x00, 0x00, 0xAC, 0x41, 0x00, 0x00, 0x34, 0x42}));

  // The counter runs modulo 16.
  for (int i = 0; i < 16; ++i) {
    Send(Request(12, 0));
    clock->Advance(100ms);
  }
  EXPECT_EQ(Decode(Send(Request(9, 1, {0x01}))).Data[0], 0x01);
  // Wait bytes other than 0 and 1, and a trigger with data, are command errors.
  EXPECT_EQ(Decode(Send(Request(9, 1, {0x02}))).Status.Value(), 13);
  EXPECT_EQ(Decode(Send(Request(12, 1, {0x05}))).Status.Value(), 13);
}

TEST(VirtualSensorLastRspTest, WithoutPreviousRequestIsACommandError) {
  // A fresh sensor has no earlier request for LastRsp to answer, so it returns status 13.
  VirtualSensor s(FlatModel(), 1, {.clock = std::make_shared<ManualClock>()});
  auto r = s.HandleOutputReport(Report(Request(31, 1)));
  ASSERT_TRUE(r);
  EXPECT_EQ(Decode(*r).Status.Value(), 13);
}

TEST_F(VirtualSensorTest, FaultKnobs) {
  struct Case {
    Fault fault;
    // Each check gets the raw optional reply, so NoAnswer can assert that nothing came back.
    std::function<void(const std::optional<SensorReply>&)> check;
  };
  const Case cases[] = {
      {Fault::NotReady, [](const auto& r) { EXPECT_TRUE(Decode(*r).NotReady()); }},
      {Fault::BadCrc,
       [](const auto& r) {
         auto d = tarnbus::RxPkgFromData(r->bytes);
         ASSERT_TRUE(d.pkg && d.err);
         EXPECT_TRUE(Is(*d.err, tarnbus::kCrcError));
         // With BadCrc the frame still decodes far enough to show the discover answer's 6 data
         // bytes. Only the CRC check fails.
         EXPECT_EQ(d.pkg->Data.size(), 6u);
       }},
      {Fault::WrongSeq, [](const auto& r) { EXPECT_NE(Decode(*r).Seq, 1); }},
      {Fault::NoAnswer, [](const auto& r) { EXPECT_FALSE(r.has_value()); }},
      {Fault::Late, [](const auto& r) { EXPECT_EQ(r->delay, 700ms); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.fault));
    // A count of 2 applies the fault to the next two answers only, whatever the command.
    sensor.InjectFault(c.fault, 2);
    for (int i = 0; i < 2; ++i) {
      auto r = sensor.HandleOutputReport(Report(Request(1, 1)));
      if (c.fault != Fault::NoAnswer) {
        ASSERT_TRUE(r);
      }
      c.check(r);
    }
    // Spent after two answers.
    auto r = sensor.HandleOutputReport(Report(Request(1, 1)));
    ASSERT_TRUE(r);
    EXPECT_THAT(Frame(*r), ElementsAre(0x01, 0x60, 0x06, 0x02, 0x15, 0xCD, 0x5B, 0x07, 0x02, 0xFB));
    // Once the fault count is spent, the discover answer is whole again and comes with the normal
    // 1 ms delay. The Late fault raises that delay to 700 ms.
    EXPECT_EQ(r->delay, 1ms);
  }

  // A fault for one command leaves the others alone; ClearFaults drops pending ones.
  sensor.InjectFault(Fault::NoAnswer, 1, tarnbus::kCmdTrigger);
  EXPECT_TRUE(sensor.HandleOutputReport(Report(Request(1, 1))));
  EXPECT_FALSE(sensor.HandleOutputReport(Report(Request(12, 2))));
  EXPECT_TRUE(sensor.HandleOutputReport(Report(Request(12, 3))));
  sensor.InjectFault(Fault::NoAnswer, 5);
  // ClearFaults removes the pending NoAnswer faults before any request uses them, so the next
  // discover is answered.
  sensor.ClearFaults();
  EXPECT_TRUE(sensor.HandleOutputReport(Report(Request(1, 1))));
}

TEST_F(VirtualSensorTest, NotReadyFaultThenLastRspGetsTheAnswer) {
  sensor.InjectFault(Fault::NotReady, 2);
  // The first NotReady is spent on discover and the second on the first LastRsp. The third LastRsp
  // therefore gets discover's stored answer, with its own sequence number 3.
  EXPECT_TRUE(Decode(Send(Request(1, 1))).NotReady());
  EXPECT_TRUE(Decode(Send(Request(31, 2))).NotReady());
  auto rx = Decode(Send(Request(31, 3)));
  EXPECT_EQ(rx.Seq, 3);
  EXPECT_EQ(rx.Data, (Bytes{0x02, 0x15, 0xCD, 0x5B, 0x07, 0x02}));
}

TEST_F(VirtualSensorTest, RecordsRequests) {
  Send(Request(1, 1));
  Send(Request(5, 2, {0x01}));
  // The sensor records requests in the order they arrive, keeping their command and data.
  // ClearRequests empties the list.
  auto reqs = sensor.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].Cmd, 1);
  EXPECT_EQ(reqs[1].Cmd, 5);
  EXPECT_EQ(reqs[1].Data, Bytes{0x01});
  sensor.ClearRequests();
  EXPECT_TRUE(sensor.Requests().empty());
}

struct Event {
  uint32_t tick;
  uint8_t tag;
  Bytes value;
};

// Splits a status batch answer into reference tick, more byte and events.
std::tuple<uint32_t, uint8_t, std::vector<Event>> SplitStatus(const Bytes& d) {
  // The layout is a 4-byte reference tick, a 1-byte more flag, then events until the data runs
  // out. Each event is a 4-byte tick and a tag, followed by a value whose size comes from the tag.
  tarnbus::Reader r(d);
  uint32_t g = *r.ReadUint32();
  uint8_t more = *r.ReadUint8();
  std::vector<Event> evs;
  while (r.Len() > 0) {
    Event e;
    e.tick = *r.ReadUint32();
    e.tag = *r.ReadUint8();
    const size_t type = e.tag & 7;
    // The value size comes from the tag's low three bits. Type 0 is 1 byte and type 7 has its own
    // length byte; any other type is 2 × type bytes. For example, tag 0x0C is type 4, so its value
    // is 8 bytes.
    size_t n = type == 0 ? 1 : type == 7 ? *r.ReadUint8() : 2 * type;
    e.value = *r.ReadBytes(n);
    evs.push_back(e);
  }
  return {g, more, evs};
}

TEST_F(VirtualSensorTest, StatusEvents) {
  clock->Advance(1s);
  auto [g, more, evs] = SplitStatus(Decode(Send(Request(3, 1, {0x02, 0, 0, 0, 0}))).Data);
  // One second after start the reference tick is 32768, so the tick runs at 32768 per second.
  EXPECT_EQ(g, 32768u);
  // Request data 0x02 plus a 32-bit after-tick of 0 asks for every event since power-up.
  EXPECT_EQ(more, 0);
  ASSERT_EQ(evs.size(), 3u);
  EXPECT_EQ(evs[0].tag, 0x10);  // system status: power-up
  EXPECT_EQ(evs[0].value, Bytes{1});
  EXPECT_EQ(evs[1].tag, 0x08);  // sensor status: init
  EXPECT_EQ(evs[1].value, Bytes{1});
  EXPECT_EQ(evs[2].value, Bytes{3});  // ready
  EXPECT_LT(evs[0].tick, evs[1].tick);

  // An I2C error carries its error fields: status, err1, err2, res in an 8-byte element.
  sensor.AddSensorStatusEvent(12, 0x0102, 0x03040506, 7);
  for (int i = 0; i < 5; ++i) sensor.AddSensorStatusEvent(4);
  auto [g2, more2, evs2] = SplitStatus(Decode(Send(Request(3, 2, {0x02, 0, 0, 0, 0}))).Data);
  // Three power-up events, one I2C error and five status-4 events make nine.
  EXPECT_EQ(more2, 1);  // nine events do not fit one answer
  ASSERT_GE(evs2.size(), 4u);
  EXPECT_EQ(evs2[3].tag, 0x0C);
  EXPECT_EQ(evs2[3].value, (Bytes{12, 0x02, 0x01, 0x06, 0x05, 0x04, 0x03, 7}));

  // The next batch continues after the last tick seen.
  const uint32_t last = evs2.back().tick;
  // Passing the last tick of the previous batch as the after-tick returns only later events.
  // Together the two batches give all nine.
  auto [g3, more3, evs3] =
      SplitStatus(Decode(Send(Request(3, 3,
                                      {0x02, static_cast<uint8_t>(last), static_cast<uint8_t>(last >> 8),
                                       static_cast<uint8_t>(last >> 16), static_cast<uint8_t>(last >> 24)})))
                      .Data);
  EXPECT_EQ(more3, 0);
  EXPECT_EQ(evs2.size() + evs3.size(), 9u);
  for (const auto& e : evs3) EXPECT_GT(e.tick, last);

  // The reference tick wraps at 32 bits, also after days of (sped-up) running.
  clock->Advance(std::chrono::hours(240) - 1s);
  // An after-tick of 0xFFFFFFFF is past every recorded event, so the batch is empty.
  auto [g4, more4, evs4] = SplitStatus(Decode(Send(Request(3, 1, {0x02, 0xFF, 0xFF, 0xFF, 0xFF}))).Data);
  EXPECT_EQ(g4, static_cast<uint32_t>(240ull * 3600 * 32768));
  EXPECT_TRUE(evs4.empty());

  // A payload too short to hold the after-tick gives 14, and sub-command 1 gives 13.
  EXPECT_EQ(Decode(Send(Request(3, 1, {0x02, 0}))).Status.Value(), 14);
  EXPECT_EQ(Decode(Send(Request(3, 1, {0x01, 0, 0, 0, 0}))).Status.Value(), 13);
}

TEST_F(VirtualSensorTest, ResetStartsAfresh) {
  Send(Request(12, 1));
  clock->Advance(100ms);
  EXPECT_EQ(Decode(Send(Request(9, 2, {0x01}))).Data[0], 0x01);
  Send(Request(12, 3));
  // Command 7 with five data bytes resets the sensor, and with a single byte it returns 14. The
  // reset drops the running conversion and restarts the counter at 0.
  EXPECT_EQ(Decode(Send(Request(7, 0, {1, 2, 3, 4, 5}))).Status.Value(), 0);
  // The running conversion is gone and the counter starts over.
  EXPECT_EQ(Decode(Send(Request(9, 1, {0x01}))).Data[0], 0x00);
  EXPECT_EQ(Decode(Send(Request(7, 2, {1}))).Status.Value(), 14);
  auto [g, more, evs] = SplitStatus(Decode(Send(Request(3, 3, {0x02, 0, 0, 0, 0}))).Data);
  // Each power-up logs the same three events seen in StatusEvents, so the one before the reset and
  // the one after it make 6.
  EXPECT_EQ(evs.size(), 6u);  // two power-ups
}

TEST(VirtualSensorFastModeTest, BuffersSamplesAtTheSampleRate) {
  auto clock = std::make_shared<ManualClock>();
  SensorModel m = FlatModel();
  m.channels.resize(1);
  m.sampleRate = 10.0f;
  VirtualSensor s(m, 5, {.clock = clock});
  // A model with a sampleRate sets byte 1 of the capabilities record to 1. FlatModel leaves that
  // byte at 0.
  EXPECT_EQ(s.CapabilitiesRecord()[1], 1);  // extension 1 announced

  // Sub-command 3 reads the extension record in the same segmented form, a remaining count
  // followed by the data.
  auto ext = s.HandleOutputReport(Report(Request(5, 0, {0x03, 0x01, 0, 0})));
  EXPECT_EQ(Decode(*ext).Data, (Bytes{5, 0, 0x01, 0x00, 0x00, 0x20, 0x41}));  // version 1, 10.0

  clock->Advance(1s);
  auto read = [&](uint8_t seq) { return Decode(*s.HandleOutputReport(Report(Request(10, seq)))).Data; };
  // Samples 0..10 (11 of them) wait; one answer holds 9 of 6 bytes each.
  Bytes d = read(1);
  ASSERT_EQ(d.size(), 5u + 9 * 6);
  EXPECT_EQ(d[0], 1);
  // The sample counter ticks every 31.25 µs.
  EXPECT_EQ(d[1] | (d[2] << 8) | (d[3] << 16) | (d[4] << 24), 32000);
  EXPECT_EQ(d[5] | (d[6] << 8), 0);       // sample 0 at tick 0
  EXPECT_EQ(d[11] | (d[12] << 8), 3200);  // sample 1 at 0.1 s
  d = read(2);
  ASSERT_EQ(d.size(), 5u + 2 * 6);
  EXPECT_EQ(d[0], 0);
  d = read(3);
  // Once the buffer is drained an answer is just the 5-byte header.
  EXPECT_EQ(d.size(), 5u);

  // A sensor without autonomous mode has nothing buffered, and no extension record.
  VirtualSensor plain(FlatModel(), 6, {.clock = clock});
  EXPECT_EQ(Decode(*plain.HandleOutputReport(Report(Request(10, 1)))).Data.size(), 5u);
  // FlatModel sets no sampleRate, so the extension sub-command is a command error there.
  EXPECT_EQ(Decode(*plain.HandleOutputReport(Report(Request(5, 0, {0x03, 0x01, 0, 0})))).Status.Value(), 13);
}

TEST(VirtualSensorBootloaderTest, AnswersAsBootloader) {
  VirtualSensor s(FlatModel(), 0x80000005, {.clock = std::make_shared<ManualClock>(), .bootloader = true});
  auto disc = Decode(*s.HandleOutputReport(Report(Request(1, 1))));
  EXPECT_EQ(disc.Data, (Bytes{0x02, 0x05, 0x00, 0x00, 0x80, 0x01}));
  for (uint8_t cmd : {tarnbus::kCmdCapabilities, tarnbus::kCmdTrigger, tarnbus::kCmdReadCurrentData}) {
    // The capabilities request needs a data byte (an empty one gives 14). Giving it one here makes
    // the bootloader's 13 the result under test.
    auto r =
        s.HandleOutputReport(Report(Request(cmd, 2, cmd == tarnbus::kCmdCapabilities ? Bytes{1} : Bytes{})));
    EXPECT_EQ(Decode(*r).Status.Value(), 13) << int(cmd);
  }
  // The description names the bootloader's software (900 = 0x0384), not the application's.
  const Bytes d = s.DescriptionAnswer();
  EXPECT_EQ(d[7] | (d[8] << 8), 900);
  EXPECT_EQ(d[12], 10);  // "bootloader"
}

TEST(VirtualSensorCatalogueTest, PicksModels) {
  const auto& cat = tarnbus::tarnsensors::Builtin().Models;
  auto byKey = VirtualSensor::FromCatalogue("tarn-th1", 42);
  ASSERT_TRUE(byKey) << byKey.error().Message();
  auto byName = VirtualSensor::FromCatalogue("Tarn TH1 Climate", 43);
  ASSERT_TRUE(byName);
  const SensorModel& m = (*byKey)->Model();
  EXPECT_EQ(m.name, "Tarn TH1 Climate");
  EXPECT_EQ(m.swNumber, 1201);
  EXPECT_EQ(m.swMajor, 1);
  EXPECT_EQ(m.swMinor, 10);  // latest variant 1.10
  EXPECT_EQ(m.conversionTime, 120);
  EXPECT_EQ(m.pauseTime, 30);
  ASSERT_EQ(m.channels.size(), 2u);
  EXPECT_EQ(m.channels[0].symbol, "T");
  EXPECT_EQ(m.channels[0].unit, "°C");
  EXPECT_EQ(m.channels[0].AccuracyByte(), 0x0A);
  EXPECT_EQ(m.channels[1].unit, "%RH");
  EXPECT_EQ((*byName)->Model().name, m.name);
  EXPECT_EQ((*byKey)->Serial(), 42u);
  EXPECT_EQ((*byKey)->ProductString(), "Kv2");

  // Walks the catalogue by index in its own iteration order. Each model must load, carry the
  // catalogue name and keep its capabilities record under the 16-bit size limit.
  for (size_t i = 0; i < cat.size(); ++i) {
    auto s = VirtualSensor::FromCatalogue(i, 100 + static_cast<uint32_t>(i));
    ASSERT_TRUE(s) << i;
    EXPECT_EQ((*s)->Model().name, std::next(cat.begin(), static_cast<std::ptrdiff_t>(i))->second.Name);
    // Every catalogue model's records fit the protocol's limits.
    EXPECT_LT((*s)->CapabilitiesRecord().size(), 0xFFFFu);
  }
  auto unknownName = VirtualSensor::FromCatalogue("no-such-model", 1);
  ASSERT_FALSE(unknownName);
  // An unknown name and an index one past the end both fail with kUnknownModel.
  EXPECT_TRUE(Is(unknownName.error(), kUnknownModel));
  auto unknownIndex = VirtualSensor::FromCatalogue(cat.size(), 1);
  ASSERT_FALSE(unknownIndex);
  EXPECT_TRUE(Is(unknownIndex.error(), kUnknownModel));
}

TEST(VirtualSensorCatalogueTest, GenericModels) {
  for (size_t n : {1u, 4u, 5u, 14u}) {
    SensorModel m = GenericModel(n);
    ASSERT_EQ(m.channels.size(), n);
    // Generic models use a firmware number the built-in catalogue does not know.
    EXPECT_EQ(tarnbus::tarnsensors::Builtin().Models.FindByFirmwareNumber(m.swNumber), nullptr);
  }
  // A request for zero channels still yields one channel.
  EXPECT_EQ(GenericModel(0).channels.size(), 1u);
  EXPECT_EQ(GenericModel(5).channels[4].name, "Temperature 2");
  // More channels than one answer can carry are cut, so every answer still fits a report.
  SensorModel wide = GenericModel(14);
  wide.channels.resize(20, wide.channels[0]);
  VirtualSensor s(wide, 1, {.clock = std::make_shared<ManualClock>()});
  auto r = s.HandleOutputReport(Report(Request(9, 1, {0x01})));
  ASSERT_TRUE(r);
  // The 20 channels are cut to kMaxChannels. The read answer is one counter byte plus 4 bytes per
  // channel.
  EXPECT_EQ(Decode(*r).Data.size(), 1u + 4 * kMaxChannels);
}

TEST(VirtualSensorSignalTest, DeterministicAndPlausible) {
  auto model = *ModelFromCatalogue("tarn-m1");
  auto clock = std::make_shared<ManualClock>();
  // a and b share seed 3, so they must agree at every time. c uses seed 4 and must differ at one
  // or more of the sampled minutes.
  VirtualSensor a(model, 9, {.seed = 3, .clock = clock});
  VirtualSensor b(model, 9, {.seed = 3, .clock = clock});
  VirtualSensor c(model, 9, {.seed = 4, .clock = clock});
  bool differs = false;
  for (int minute = 0; minute < 120; minute += 7) {
    const auto t = std::chrono::minutes(minute);
    auto va = a.ValuesAt(t);
    EXPECT_EQ(va, b.ValuesAt(t));
    differs |= va != c.ValuesAt(t);
    ASSERT_EQ(va.size(), model.channels.size());
    for (size_t i = 0; i < va.size(); ++i) {
      const auto& sh = model.channels[i].signal;
      // Each value stays within the channel's amplitude of its base, allowing 1e-3 for float
      // rounding, and never falls below its minimum.
      EXPECT_LE(std::abs(va[i] - sh.base), sh.amplitude * 1.0 + 1e-3) << model.channels[i].name;
      EXPECT_GE(va[i], sh.minimum);
    }
  }
  EXPECT_TRUE(differs);
  // The values drift: not constant over an hour.
  EXPECT_NE(a.ValuesAt(0min)[0], a.ValuesAt(30min)[0]);
}

TEST(ScaledClockTest, RunsFaster) {
  // At scale 1000, 5 ms of real sleep shows as at least 5 s on the scaled clock.
  ScaledClock fast(1000.0);
  auto t0 = fast.Now();
  std::this_thread::sleep_for(5ms);
  EXPECT_GE(fast.Now() - t0, 5s);
  EXPECT_EQ(fast.Scale(), 1000.0);
}

}  // namespace
}  // namespace tarn::sim
