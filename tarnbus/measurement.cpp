/*
 * Builds the measurement and status requests of a Tarnbus sensor, parses their reply data with a
 * byte Reader, and turns the results into text and JSON. Each device method packs its request
 * data, sends it through transfer or command, checks the reply status, and hands the reply data to
 * a parser that can also be called alone. Status events arrive in batches: ParseStatusBatch turns
 * one reply into timestamped events, and ReadStatusEvents keeps asking from the last event's tick
 * while the sensor reports more, with one wall-clock time anchoring every batch.
 */
#include "tarnbus/measurement.h"

#include <fmt/format.h>

#include "common/floattext.h"
#include "common/timeutil.h"
#include "tarnbus/codec.h"
#include "tarnbus/tarnbus.h"

namespace tarn::tarnbus {

std::string_view String(TarnDeviceSensorStatus s) {
  switch (s) {
    case TarnDeviceSensorStatus::Unknown:
      return "Unknown";
    case TarnDeviceSensorStatus::Init:
      return "Init";
    case TarnDeviceSensorStatus::Warmup:
      return "Warmup";
    case TarnDeviceSensorStatus::Ready:
      return "Ready";
    case TarnDeviceSensorStatus::Busy:
      return "Busy";
    case TarnDeviceSensorStatus::Closed:
      return "Closed";
    case TarnDeviceSensorStatus::Error:
      return "Error";
    case TarnDeviceSensorStatus::ErrorNotReady:
      return "ErrorNotReady";
    case TarnDeviceSensorStatus::ErrorI2C:
      return "ErrorI2C";
    case TarnDeviceSensorStatus::ErrorUART:
      return "ErrorUART";
    case TarnDeviceSensorStatus::ErrorSPI:
      return "ErrorSPI";
  }
  // Reached for bytes outside the enumerators, which the status parser can produce by casting a
  // raw byte.
  return "???";
}

std::string_view String(TarnDeviceSystemStatus s) {
  switch (s) {
    case TarnDeviceSystemStatus::Unknown:
      return "Unknown";
    case TarnDeviceSystemStatus::PowerUp:
      return "PowerUp";
  }
  return "???";
}

std::string ReadCurrentData::FlagsStr() const {
  static constexpr const char* kNames[] = {"ConversionActive", "WarningError", "Reserved1", "Reserved2"};
  // Only the low four bits are named. Flags 3 gives "0011 (ConversionActive|WarningError)": the
  // binary digits print highest bit first, the names lowest bit first.
  const uint8_t f = Flags & 0x0F;
  std::string out = fmt::format("{:04b}", f);
  if (f == 0) return out;
  std::vector<const char*> set;
  for (int bit = 0; bit < 4; ++bit) {
    if (f & (1 << bit)) set.push_back(kNames[bit]);
  }
  return fmt::format("{} ({})", out, fmt::join(set, "|"));
}

Result<ReadCurrentData> ParseReadCurrentData(std::span<const uint8_t> data) {
  Reader r(data);
  ReadCurrentData d;
  const uint8_t b0 = TRY(r.ReadUint8());
  d.Counter = b0 & 0x0F;
  d.Flags = b0 >> 4;
  // An empty reply has already failed at the first read. Every full four bytes after the first
  // byte become one float; 10 bytes give (10-1)/4 = 2 values, and the last byte is ignored.
  const size_t n = (data.size() - 1) / 4;
  d.Value.reserve(n);
  for (size_t i = 0; i < n; ++i) d.Value.push_back(TRY(r.ReadFloat32()));
  return d;
}

Result<ReadNewData> ParseReadNewData(std::span<const uint8_t> data, uint8_t channels) {
  Reader r(data);
  ReadNewData d;
  d.Status = TRY(r.ReadUint8());
  d.Ts = TRY(r.ReadUint32());
  // Each sample is a 16-bit tick plus one float per channel. With 2 channels and 25 bytes,
  // sampleSize is 10 and (25-4)/10 = 2 samples. A sample cut short makes its read fail, and the
  // whole parse returns that error.
  const int64_t sampleSize = 4 * int64_t{channels} + 2;
  const int64_t count = std::max<int64_t>(0, (static_cast<int64_t>(data.size()) - 4) / sampleSize);
  d.Data.reserve(static_cast<size_t>(count));
  for (int64_t i = 0; i < count; ++i) {
    NewDataSample s;
    s.Ts = TRY(r.ReadUint16());
    s.Value.reserve(channels);
    for (uint8_t c = 0; c < channels; ++c) s.Value.push_back(TRY(r.ReadFloat32()));
    d.Data.push_back(std::move(s));
  }
  return d;
}

namespace {

// The time of an event: now moved by the ticks from the reference tick to the event's (nanoseconds,
// truncated), the sum rounded to the nearest millisecond (halves upward).
TimePoint eventTime(TimePoint now, uint32_t event, uint32_t reference) {
  // The difference is signed, so events before the reference land before now; 2^32 ticks times
  // 10^9 still fits in int64. An event 16384 ticks after the reference gives 500,000,000 ns, half
  // a second after now.
  const int64_t ns =
      (static_cast<int64_t>(event) - static_cast<int64_t>(reference)) * 1'000'000'000 / kStatusTicksPerSecond;
  const TimePoint exact = now + std::chrono::duration_cast<TimePoint::duration>(std::chrono::nanoseconds(ns));
  return std::chrono::floor<std::chrono::milliseconds>(exact + std::chrono::microseconds(500));
}

}  // namespace

Result<bool> ParseStatusBatch(std::span<const uint8_t> data, TimePoint now,
                              std::vector<StatusEvent>& events) {
  // Four bytes of reference tick plus one byte of the more flag are the least a batch can hold.
  if (data.size() < 5) return Fail(kResponseSizeError);
  Reader r(data);
  const uint32_t reference = TRY(r.ReadUint32());
  const bool more = TRY(r.ReadUint8()) != 0;

  // Stops the dictionary parser after the one element that describes an event.
  static constexpr ErrorKind kEventDone{"status event done"};
  // The loop sets tick and at before each dictionary parse, and the handlers capture them by
  // reference to stamp the event they append.
  uint32_t tick = 0;
  TimePoint at;
  const DictHandlers handlers{
      {1,
       [&](Reader& rr) -> Status {
         StatusEventSensorStatus s;
         s.Status = static_cast<TarnDeviceSensorStatus>(TRY(rr.ReadUint8()));
         // Only the I2C and SPI error statuses carry the two error words and the extra byte; other
         // events leave these at zero.
         if (s.Status == TarnDeviceSensorStatus::ErrorI2C || s.Status == TarnDeviceSensorStatus::ErrorSPI) {
           s.Err1 = TRY(rr.ReadUint16());
           s.Err2 = TRY(rr.ReadUint32());
           s.Res = TRY(rr.ReadUint8());
         }
         events.push_back({.Time = at, .Ts = tick, .SensorStatus = s, .SystemStatus = std::nullopt});
         return Fail(kEventDone);
       }},
      {2,
       [&](Reader& rr) -> Status {
         StatusEventSystemStatus s;
         s.Status = static_cast<TarnDeviceSystemStatus>(TRY(rr.ReadUint8()));
         events.push_back({.Time = at, .Ts = tick, .SensorStatus = std::nullopt, .SystemStatus = s});
         return Fail(kEventDone);
       }},
  };
  while (true) {
    auto m = r.ReadUint32();
    // Running out of bytes where the next tick would start is the normal end of a batch.
    if (!m) return more;
    tick = *m;
    at = eventTime(now, tick, reference);
    // The sentinel error marks a complete event; any other failure ends the batch with the
    // parser's error.
    if (auto st = r.CompactDictParser(handlers); !st && !Is(st.error(), kEventDone)) {
      return Fail(Wrap(st.error(), "compact dict parser: "));
    }
  }
}

Result<bool> Tarnbus::statusBatch(uint32_t from, TimePoint now, std::vector<StatusEvent>& events) {
  Writer w;
  // The request data is the byte 0x02 followed by the tick to start reading from.
  w.WriteUint8(0x02);
  w.WriteUint32(from);
  TarnTxPkg tx = NewTxPkg(kAddr, kCmdStatus, w.Take());
  const TarnRxPkg rx = TRY(transfer(tx));
  if (auto e = rx.Error()) return Fail(Wrap(*e, "rx: "));
  return ParseStatusBatch(rx.Data, now, events);
}

std::pair<std::vector<StatusEvent>, std::optional<Error>> Tarnbus::ReadStatusEvents() {
  // Using one now for all batches keeps every event's time relative to the same moment.
  const TimePoint now = std::chrono::system_clock::now();
  std::vector<StatusEvent> events;
  auto more = statusBatch(0, now, events);
  if (!more) return {std::vector<StatusEvent>{}, more.error()};
  // The next batch starts at the last event's tick. A sensor that announces more without getting past
  // that tick (nothing new, or its last event again) would be asked the same question forever: the
  // reading ends there. Ticks count modulo 2^32, so "past" is judged on the wrapped difference.
  while (*more && !events.empty()) {
    const uint32_t from = events.back().Ts;
    more = statusBatch(from, now, events);
    // A failed first batch returns no events, but a later failure returns the events gathered so
    // far together with the error.
    if (!more) return {std::move(events), more.error()};
    // From 0xFFFFFFF0 with a last tick of 0x10, the unsigned difference 0x20 reads as +32, so
    // reading goes on across the wrap. A last tick equal to from gives 0 and stops.
    if (static_cast<int32_t>(events.back().Ts - from) <= 0) break;
  }
  return {std::move(events), std::nullopt};
}

Status Tarnbus::Trigger(const std::vector<TriggerSubCmd>& subCmds) {
  Bytes data;
  // Only the first sub-command supplies data; an empty list or an empty function sends the trigger
  // without data.
  if (!subCmds.empty() && subCmds.front()) data = subCmds.front()();
  TRY(command(kCmdTrigger, std::move(data)));
  return Ok();
}

Result<ReadCurrentData> Tarnbus::ReadCurrentData(bool flag) {
  // A true flag sends no data and a false flag sends the single byte 0x01. A not-ready reply
  // becomes kNotReadyError instead of being parsed.
  const TarnRxPkg rx = TRY(command(kCmdReadCurrentData, flag ? Bytes{} : Bytes{0x01}));
  if (rx.NotReady()) return Fail(kNotReadyError);
  return ParseReadCurrentData(rx.Data);
}

Result<std::pair<ReadNewData, bool>> Tarnbus::ReadNewData(uint8_t channels) {
  TarnTxPkg tx = NewTxPkg(kAddr, kCmdReadNewData);
  const TarnRxPkg rx = TRY(transfer(tx));
  if (auto e = rx.Error()) return Fail(*e);
  tarnbus::ReadNewData d = TRY(ParseReadNewData(rx.Data, channels));
  // The transport stamps tx with the moment it wrote the request, during transfer.
  d.Time = tx.Ts;
  const bool more = (d.Status & 0x01) != 0;
  return std::pair{std::move(d), more};
}

Status Tarnbus::Reset(uint32_t value, uint8_t mode) {
  Writer w;
  w.WriteUint32(value);
  w.WriteUint8(mode);
  TarnTxPkg tx = NewTxPkg(kAddr, kCmdReset, w.Take());
  // The reply is discarded; only a failed transfer is reported.
  TRY(transfer(tx));
  return Ok();
}

// JSON.

namespace {
nlohmann::json floatsJson(const std::vector<float>& values) {
  auto arr = nlohmann::json::array();
  for (float v : values) {
    if (auto d = FloatAsJSONDouble(v)) {
      arr.push_back(*d);
    } else {
      // A value for which FloatAsJSONDouble gives nothing becomes null, so array positions still
      // match channel indexes.
      arr.push_back(nullptr);
    }
  }
  return arr;
}
}  // namespace

void to_json(nlohmann::json& j, const ReadCurrentData& d) {
  j = {{"counter", d.Counter}, {"flags", d.Flags}, {"value", floatsJson(d.Value)}};
}

void to_json(nlohmann::json& j, const NewDataSample& s) {
  j = {{"ts", s.Ts}, {"value", floatsJson(s.Value)}};
}

void to_json(nlohmann::json& j, const ReadNewData& d) {
  j = {{"time", FormatRFC3339Nano(d.Time)}, {"status", d.Status}, {"ts", d.Ts}, {"data", d.Data}};
}

void to_json(nlohmann::json& j, const StatusEvent& e) {
  j = {{"time", FormatRFC3339Nano(e.Time)}, {"ts", e.Ts}};
  if (e.SensorStatus) {
    auto s = nlohmann::json{{"status", static_cast<uint8_t>(e.SensorStatus->Status)}};
    // Zero error fields are left out, so events without them carry only the numeric status.
    if (e.SensorStatus->Err1 != 0) s["error1"] = e.SensorStatus->Err1;
    if (e.SensorStatus->Err2 != 0) s["error2"] = e.SensorStatus->Err2;
    if (e.SensorStatus->Res != 0) s["res"] = e.SensorStatus->Res;
    j["sensor_status"] = s;
  }
  if (e.SystemStatus) j["system_status"] = {{"status", static_cast<uint8_t>(e.SystemStatus->Status)}};
}

}  // namespace tarn::tarnbus
