/*
 * Implements a virtual Tarnbus sensor that answers output reports from its model and a repeatable
 * signal. The constructor builds the description, capabilities and extension records once, along
 * with a hash over the last two. HandleOutputReport decodes a report, applies injected faults,
 * either executes the command or replays the last answer, and packs the reply. Time is sensor time
 * since power-up on the configured clock. Conversions, fast-mode samples and visible status events
 * are worked out from it only when a request arrives. Methods that touch mutable state take mu_,
 * and the private helpers run under it.
 */
#include "sim/device/virtual_sensor.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "tarnbus/codec.h"

namespace tarn::sim {
namespace {

using tarnbus::TarnBusStatus;
using tarnbus::Writer;

// Status-event ticks per second. TickNow and the power-up events use this rate.
constexpr uint32_t kTicksPerSecond = 32768;
// The fast-mode sample counter: one tick every 31.25 µs.
constexpr uint32_t kFastTicksPerSecond = 32000;
// Answer data that fits one 64-byte report: less address, status, length and CRC.
constexpr size_t kMaxAnswerData = 60;
// A segmented answer carries a two-byte remaining count before its segment.
constexpr size_t kMaxSegment = kMaxAnswerData - 2;
// Samples a fast-mode sensor keeps before it drops the oldest.
constexpr uint64_t kFastBufferSamples = 1024;

constexpr uint8_t kSysPowerUp = 1;
constexpr uint8_t kSensInit = 1;
constexpr uint8_t kSensWarmup = 2;
constexpr uint8_t kSensReady = 3;

uint64_t SplitMix(uint64_t& state) {
  uint64_t z = (state += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

// The top 53 bits divided by 2^53 give a double uniform in [0, 1).
double Unit(uint64_t& state) { return static_cast<double>(SplitMix(state) >> 11) / 9007199254740992.0; }

// 32-bit FNV-1a over both spans as one byte sequence, so moving bytes from one record to the other
// leaves the hash unchanged.
uint32_t Fnv1a(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  uint32_t h = 2166136261u;
  for (auto part : {a, b}) {
    for (uint8_t c : part) {
      h ^= c;
      h *= 16777619u;
    }
  }
  return h;
}

// Texts longer than a length byte can announce are cut, so a test model with a long name still
// yields a well-formed record.
void PutText(Writer& w, std::string_view s) {
  (void)w.WritePString(s.substr(0, std::min<size_t>(s.size(), 255)));
}

// The version record puts minor before major. The description header writes them in the same
// order.
std::vector<uint8_t> VersionRecord(uint16_t number, uint16_t minor, uint16_t major, std::string_view desc) {
  Writer w;
  w.WriteUint16(number);
  w.WriteUint16(minor);
  w.WriteUint16(major);
  PutText(w, desc);
  return w.Take();
}

// Status-event ticks (32 768 a second) at sensor time d; the counter wraps at 32 bits like the real one.
// Split into whole seconds and the rest so that sped-up clocks running for days do not overflow.
uint32_t TicksAt(SimClock::duration d, uint64_t perSecond = kTicksPerSecond) {
  // Worked example for 1.5 s: 1 × 32768 + 500000000 × 32768 / 10^9 = 32768 + 16384 = 49152 ticks.
  const auto ns = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count());
  return static_cast<uint32_t>(ns / 1000000000ull * perSecond +
                               ns % 1000000000ull * perSecond / 1000000000ull);
}

TarnBusStatus CmdError() { return tarnbus::kStatusCmdError; }

// Channels beyond the most one current-data answer holds are dropped, so every record and answer
// stays within bounds.
SensorModel Clamped(SensorModel m) {
  if (m.channels.size() > kMaxChannels) m.channels.resize(kMaxChannels);
  return m;
}

}  // namespace

VirtualSensor::VirtualSensor(SensorModel model, uint32_t serial, VirtualSensorOptions options)
    : model_(Clamped(std::move(model))),
      serial_(serial),
      options_(std::move(options)),
      clock_(options_.clock ? options_.clock : RealClock()),
      powerUp_(clock_->Now()) {
  // Signal phases and periods per channel, from the seed and the serial: repeatable per sensor.
  uint64_t st = options_.seed * 0x100000001B3ull ^ serial_;
  for (size_t i = 0; i < model_.channels.size(); ++i) {
    phases_.push_back(Unit(st) * 2 * std::numbers::pi);
    phases_.push_back(Unit(st) * 2 * std::numbers::pi);
    phases_.push_back(600 + Unit(st) * 1200);  // slow wave: 10 to 30 minutes
    phases_.push_back(120 + Unit(st) * 180);   // faster wave: 2 to 5 minutes
  }

  // A sensor created in its bootloader gets bootloader state aimed at the model's firmware number
  // and print number and at the configured flash size.
  bootloader_ = options_.bootloader;
  if (bootloader_) {
    blState_.emplace(VirtualBootloader::Target{model_.swNumber, model_.printNumber, options_.flashSize},
                     options_.bootloaderWaitOffsets);
  }
  description_ = DescriptionRecord();

  // At most 14 channels remain after clamping, so the count fits in a byte.
  const auto n = static_cast<uint8_t>(model_.channels.size());
  Writer c;
  // Capabilities record: version, extension class (1 with a sample rate, else 0), channel count,
  // three times, three currents, the name, then symbols, names, units and accuracy bytes, each
  // grouped across all channels.
  c.WriteUint8(model_.capVersion);
  c.WriteUint8(model_.sampleRate ? 1 : 0);
  c.WriteUint8(n);
  c.WriteUint16(model_.leadTime);
  c.WriteUint16(model_.conversionTime);
  c.WriteUint16(model_.pauseTime);
  c.WriteFloat32(model_.idleCurrent);
  c.WriteFloat32(model_.cycleCurrentWarm);
  c.WriteFloat32(model_.cycleCurrentCold);
  PutText(c, model_.name);
  for (size_t i = 0; i < n; ++i) PutText(c, model_.channels[i].symbol);
  for (size_t i = 0; i < n; ++i) PutText(c, model_.channels[i].name);
  for (size_t i = 0; i < n; ++i) PutText(c, model_.channels[i].unit);
  for (size_t i = 0; i < n; ++i) c.WriteUint8(model_.channels[i].AccuracyByte());
  // Layout version 2 appends the user and calibration configuration dates and checksums.
  if (model_.capVersion >= 2) {
    c.WriteUint32(model_.userConfigDate);
    c.WriteUint16(model_.userConfigChecksum);
    c.WriteUint32(model_.calibConfigDate);
    c.WriteUint16(model_.calibConfigChecksum);
  }
  capRecord_ = c.Take();
  if (model_.sampleRate) {
    Writer e;
    e.WriteUint8(1);
    e.WriteFloat32(*model_.sampleRate);
    extRecord_ = e.Take();
  }
  // The hash covers both records, so a model that differs only in sample rate gets a different
  // hash. It is stored low byte first.
  const uint32_t h = Fnv1a(capRecord_, extRecord_);
  for (size_t k = 0; k < 4; ++k) hash_[k] = static_cast<uint8_t>(h >> (8 * k));

  // Values start as the signal at power-up, so a read before any trigger still returns a full set
  // of channels.
  current_ = ValuesAt(SimClock::duration{0});
  // A fast-mode rate in the options overrides the model's sample rate.
  fastRate_ = options_.fastModeRate ? options_.fastModeRate : model_.sampleRate;
  PowerUpEvents(SimClock::duration{0});
}

std::vector<uint8_t> VirtualSensor::DescriptionRecord() const {
  // In the bootloader, the header reports the bootloader's number, version and the text
  // "bootloader". After an applied update, the installed version replaces the model's application
  // version.
  const bool boot = bootloader_;
  const uint16_t major = installed_ ? installed_->major : model_.swMajor;
  const uint16_t minor = installed_ ? installed_->minor : model_.swMinor;
  const std::string& desc = installed_ ? installed_->desc : model_.swDesc;
  Writer d;
  d.WriteUint8(1);
  d.WriteUint16(boot ? model_.bootloaderMinor : minor);
  d.WriteUint16(boot ? model_.bootloaderMajor : major);
  d.WriteUint16(model_.printNumber);
  d.WriteUint16(boot ? model_.bootloaderSwNumber : model_.swNumber);
  d.WriteUint8(model_.hwConfig);
  d.WriteUint16(model_.prodData);
  PutText(d, boot ? std::string("bootloader") : desc);
  (void)d.WriteDictElement(1, VersionRecord(model_.bootloaderSwNumber, model_.bootloaderMinor,
                                            model_.bootloaderMajor, "bootloader"));
  // The 12-byte unique id is generated from the serial alone, so it is the same each time a sensor
  // with that serial is built.
  std::array<uint8_t, 12> uid{};
  uint64_t us = serial_ ^ 0xA5A5F00Dull;
  for (size_t i = 0; i < uid.size(); i += 4) {
    auto v = static_cast<uint32_t>(SplitMix(us));
    for (size_t k = 0; k < 4; ++k) uid[i + k] = static_cast<uint8_t>(v >> (8 * k));
  }
  (void)d.WriteDictElement(2, uid);
  (void)d.WriteDictElement(3, VersionRecord(model_.swNumber, minor, major, desc));
  // The one-time-programmable element carries the serial and the bootloader, firmware and print
  // numbers. The interop test reads the serial from it.
  Writer otp;
  otp.WriteUint32(serial_);
  otp.WriteUint16(model_.bootloaderSwNumber);
  otp.WriteUint16(model_.swNumber);
  otp.WriteUint16(model_.printNumber);
  otp.WriteUint8(model_.hwConfig);
  (void)d.WriteDictElement(4, otp.Bytes());
  return d.Take();
}

std::vector<uint8_t> VirtualSensor::DescriptionAnswer() const {
  std::lock_guard lk(mu_);
  return description_;
}

bool VirtualSensor::IsBootloader() const {
  std::lock_guard lk(mu_);
  return bootloader_;
}

std::pair<uint16_t, uint16_t> VirtualSensor::SoftwareVersion() const {
  std::lock_guard lk(mu_);
  if (installed_) return {installed_->major, installed_->minor};
  return {model_.swMajor, model_.swMinor};
}

VirtualSensor::Answer VirtualSensor::Bootloader(const std::vector<uint8_t>& data) {
  // Only a sensor in its bootloader takes bootloader sub-commands; otherwise the command is
  // refused.
  if (!bootloader_ || !blState_) return {CmdError(), {}};
  const auto out = blState_->Handle(data);
  Writer w;
  w.WriteUint16(out.status);
  if (out.leave) {
    // Restart into the application: the applied update's version from now on, a fresh power-up.
    if (blState_->Applied()) installed_ = blState_->Applied();
    blState_.reset();
    bootloader_ = false;
    // The description is rebuilt so later description requests report the application and the new
    // version.
    description_ = DescriptionRecord();
    converting_ = false;
    // powerUp_ is kept, so the new power-up events get ticks after all the earlier ones.
    PowerUpEvents(Elapsed());
    // The callback runs while the sensor's lock is held.
    if (options_.onLeaveBootloader) options_.onLeaveBootloader();
  }
  // The bus status is Ok even when the bootloader refuses a step. The bootloader's own status is
  // the two data bytes.
  return {tarnbus::kStatusOk, w.Take()};
}

void VirtualSensor::SetFastModeRate(std::optional<float> rate) {
  std::lock_guard lk(mu_);
  // A missing, zero or negative rate turns fast mode off.
  fastRate_ = rate && *rate > 0 ? rate : std::nullopt;
  if (fastRate_) {
    // Samples up to now are skipped. At 2.345 s and 100 Hz, the first sample served is
    // floor(234.5) + 1 = 235.
    nextFastSample_ =
        static_cast<uint64_t>(std::floor(std::chrono::duration<double>(Elapsed()).count() * *fastRate_)) + 1;
  }
}

Result<std::unique_ptr<VirtualSensor>> VirtualSensor::FromCatalogue(std::string_view keyOrName,
                                                                    uint32_t serial,
                                                                    VirtualSensorOptions options) {
  auto model = TRY(ModelFromCatalogue(keyOrName));
  return std::make_unique<VirtualSensor>(std::move(model), serial, std::move(options));
}

Result<std::unique_ptr<VirtualSensor>> VirtualSensor::FromCatalogue(size_t index, uint32_t serial,
                                                                    VirtualSensorOptions options) {
  auto model = TRY(ModelFromCatalogue(index));
  return std::make_unique<VirtualSensor>(std::move(model), serial, std::move(options));
}

SimClock::duration VirtualSensor::Elapsed() const { return clock_->Now() - powerUp_; }

uint32_t VirtualSensor::TickNow() const { return TicksAt(Elapsed()); }

std::vector<float> VirtualSensor::ValuesAt(SimClock::duration t) const {
  const double s = std::chrono::duration<double>(t).count();
  std::vector<float> out;
  out.reserve(model_.channels.size());
  for (size_t i = 0; i < model_.channels.size(); ++i) {
    const auto& sh = model_.channels[i].signal;
    // The four per-channel values written by the constructor.
    const double* p = &phases_[4 * i];
    // Noise changes ten times a second and is a pure function of seed, serial, channel and time.
    uint64_t ns = options_.seed ^ (static_cast<uint64_t>(serial_) << 20) ^ (i << 56) ^
                  static_cast<uint64_t>(std::floor(s * 10));
    const double noise = Unit(ns) * 2 - 1;
    // The weights 0.6, 0.3 and 0.1 add to 1, so the value stays within base ± amplitude before the
    // clamp to the minimum.
    double v =
        sh.base + sh.amplitude * (0.6 * std::sin(2 * std::numbers::pi * s / p[2] + p[0]) +
                                  0.3 * std::sin(2 * std::numbers::pi * s / p[3] + p[1]) + 0.1 * noise);
    out.push_back(static_cast<float>(std::max(v, sh.minimum)));
  }
  return out;
}

void VirtualSensor::InjectFault(Fault fault, int count, std::optional<uint8_t> onlyCmd) {
  // A zero or negative count injects nothing.
  if (count <= 0) return;
  std::lock_guard lk(mu_);
  faults_.push_back({fault, count, onlyCmd});
}

void VirtualSensor::ClearFaults() {
  std::lock_guard lk(mu_);
  faults_.clear();
}

// The first entry that matches the fault and the command is used. An entry without a command
// filter matches any command, and an entry is removed when its count reaches zero.
bool VirtualSensor::TakeFault(Fault f, uint8_t cmd) {
  for (auto it = faults_.begin(); it != faults_.end(); ++it) {
    if (it->fault != f || (it->onlyCmd && *it->onlyCmd != cmd)) continue;
    if (--it->count == 0) faults_.erase(it);
    return true;
  }
  return false;
}

void VirtualSensor::AddEvent(StatusEvent ev) {
  // Ticks strictly increase, so a host that continues from the last tick it saw loses nothing.
  if (!events_.empty() && ev.tick <= events_.back().tick) ev.tick = events_.back().tick + 1;
  events_.push_back(ev);
}

// Adds power-up, init, warm-up (only with a lead time) and ready, with ready dated one lead time
// later. StatusEvents holds ready back until that time.
void VirtualSensor::PowerUpEvents(SimClock::duration at) {
  const auto tick = [](SimClock::duration d) { return TicksAt(d); };
  const auto ready = at + std::chrono::milliseconds(model_.leadTime);
  AddEvent({at, tick(at), true, kSysPowerUp, 0, 0, 0});
  AddEvent({at, tick(at), false, kSensInit, 0, 0, 0});
  if (model_.leadTime > 0) AddEvent({at, tick(at), false, kSensWarmup, 0, 0, 0});
  AddEvent({ready, tick(ready), false, kSensReady, 0, 0, 0});
}

void VirtualSensor::AddSensorStatusEvent(uint8_t status, uint16_t err1, uint32_t err2, uint8_t res) {
  std::lock_guard lk(mu_);
  AddEvent({Elapsed(), TickNow(), false, status, err1, err2, res});
}

std::vector<tarnbus::TarnTxPkg> VirtualSensor::Requests() const {
  std::lock_guard lk(mu_);
  return requests_;
}

void VirtualSensor::ClearRequests() {
  std::lock_guard lk(mu_);
  requests_.clear();
}

void VirtualSensor::AdvanceConversion(SimClock::duration now) {
  // Completion happens only when a request looks. The values are taken at the finish time rather
  // than now, and the counter wraps in four bits, so 15 is followed by 0.
  if (converting_ && now >= conversionDone_) {
    current_ = ValuesAt(conversionDone_);
    counter_ = static_cast<uint8_t>((counter_ + 1) & 0x0F);
    converting_ = false;
  }
}

std::optional<SensorReply> VirtualSensor::HandleOutputReport(std::span<const uint8_t> report) {
  // Unnumbered reports only: the host writes report id 0 in front of the packet.
  if (report.size() < 2 || report[0] != 0x00) return std::nullopt;
  const auto packet = report.subspan(1);

  std::lock_guard lk(mu_);
  auto decoded = tarnbus::TxPkgFromData(packet);
  if (!decoded.pkg) {
    // For a packet that cannot be decoded, the sequence number comes from the top two bits of its
    // second byte, and command 0 is used for the reply's fault lookups.
    const uint8_t seq = static_cast<uint8_t>(packet.size() > 1 ? packet[1] >> 6 : 0);
    return Reply({tarnbus::kStatusPkgError, {}}, seq, 0);
  }
  const tarnbus::TarnTxPkg& tx = *decoded.pkg;
  // Packets for another address get no reply at all.
  if (tx.Addr != kAddr) return std::nullopt;
  // A CRC mismatch is answered before the request is recorded, so it neither executes nor becomes
  // the last request.
  if (decoded.err) return Reply({tarnbus::kStatusCrcError, {}}, tx.Seq, tx.Cmd);

  // The request log stops growing at kMaxKeptRequests; later requests still execute.
  if (requests_.size() < kMaxKeptRequests) requests_.push_back(tx);
  // A swallowed request does not execute and does not replace the stored last request and answer.
  if (TakeFault(Fault::NoAnswer, tx.Cmd)) return std::nullopt;

  Answer a;
  // An injected NotReady skips execution but is stored as the last answer. A following LastRsp
  // therefore runs the stored command then. A LastRsp can take this fault too, and is then
  // answered "not ready" without touching the stored pair.
  if (TakeFault(Fault::NotReady, tx.Cmd)) {
    a = {tarnbus::kStatusNotReady, {}};
  } else if (tx.Cmd == tarnbus::kCmdLastRsp) {
    // LastRsp before any other request has nothing to repeat.
    if (!lastRequest_) {
      a = {CmdError(), {}};
    } else if (lastAnswer_ && lastAnswer_->status.NotReady()) {
      // The previous request was not done yet: answer it afresh now.
      a = Execute(lastRequest_->first, lastRequest_->second);
      lastAnswer_ = a;
    } else {
      // A finished answer is replayed byte for byte without executing again. The early return
      // keeps LastRsp from ever becoming the stored request.
      a = *lastAnswer_;
    }
    return Reply(a, tx.Seq, tx.Cmd);
  } else {
    a = Execute(tx.Cmd, tx.Data);
  }
  if (tx.Cmd != tarnbus::kCmdLastRsp) {
    lastRequest_.emplace(tx.Cmd, tx.Data);
    lastAnswer_ = a;
  }
  return Reply(a, tx.Seq, tx.Cmd);
}

SensorReply VirtualSensor::Reply(const Answer& a, uint8_t seq, uint8_t cmd) {
  tarnbus::TarnRxPkg rx;
  rx.Addr = kAddr;
  rx.Status = a.status;
  rx.Data = a.data;
  if (rx.Data.size() > kMaxAnswerData) rx.Data.resize(kMaxAnswerData);  // never happens by construction
  // The WrongSeq fault answers with the next sequence number, wrapping 3 to 0.
  rx.Seq = static_cast<uint8_t>((TakeFault(Fault::WrongSeq, cmd) ? seq + 1 : seq) & 3);
  auto bytes = rx.Pack();
  // Flipping bits in the last packed byte spoils the CRC and leaves the rest of the reply intact.
  if (TakeFault(Fault::BadCrc, cmd)) bytes.back() ^= 0x5A;
  SensorReply r;
  std::copy(bytes.begin(), bytes.end(), r.bytes.begin());
  // The late delay replaces the normal reply delay only for a reply that takes the Late fault.
  r.delay = TakeFault(Fault::Late, cmd) ? options_.lateDelay : options_.replyDelay;
  return r;
}

VirtualSensor::Answer VirtualSensor::Execute(uint8_t cmd, const std::vector<uint8_t>& data) {
  const bool boot = bootloader_;
  switch (cmd) {
    case tarnbus::kCmdDiscover: {
      Writer w;
      w.WriteUint8(kProtocolVersion);
      w.WriteUint32(serial_);
      // Class 1 marks the bootloader and class 2 the application.
      w.WriteUint8(boot ? 1 : 2);
      return {tarnbus::kStatusOk, w.Take()};
    }
    case tarnbus::kCmdDescription:
      // The selector byte must be 0. Segment still needs the selector and two offset bytes, so
      // empty data answers a package error.
      if (!data.empty() && data[0] != 0x00) return {CmdError(), {}};
      return Segment(description_, data, 1);
    case tarnbus::kCmdCapabilities:
      if (boot) return {CmdError(), {}};
      return Capabilities(data);
    case tarnbus::kCmdTrigger: {
      if (boot || !data.empty()) return {CmdError(), {}};
      const auto now = Elapsed();
      AdvanceConversion(now);
      converting_ = true;
      // A trigger while a conversion runs first completes it if it is due, then starts a new one
      // ending one conversion time from now.
      conversionDone_ = now + std::chrono::milliseconds(model_.conversionTime);
      return {tarnbus::kStatusOk, {}};
    }
    case tarnbus::kCmdReadCurrentData:
      if (boot) return {CmdError(), {}};
      return ReadCurrentData(data);
    case tarnbus::kCmdReadNewData:
      if (boot) return {CmdError(), {}};
      return ReadNewData();
    case tarnbus::kCmdStatus:
      return StatusEvents(data);
    case tarnbus::kCmdReset:
      return Reset(data);
    case tarnbus::kCmdBootloader:
      return Bootloader(data);
    case tarnbus::kCmdUserConfig:
    case tarnbus::kCmdCalibConfig:
      if (boot) return {CmdError(), {}};
      return ConfigCommand(cmd, data);
    default:
      return {CmdError(), {}};
  }
}

VirtualSensor::Answer VirtualSensor::Segment(const std::vector<uint8_t>& whole,
                                             const std::vector<uint8_t>& data, size_t prefixLen) {
  if (data.size() < prefixLen + 2) return {tarnbus::kStatusPkgError, {}};
  // The offset is 16 bits little-endian, right after the prefix bytes.
  const size_t offset = data[prefixLen] | (data[prefixLen + 1] << 8);
  // An offset at or past the end yields a zero remaining count and an empty segment. For a
  // 130-byte record, offset 0 gives remaining 130 and 58 bytes, and offset 116 gives remaining 14
  // and 14 bytes.
  const size_t remaining = offset < whole.size() ? whole.size() - offset : 0;
  const size_t seg = std::min(remaining, kMaxSegment);
  Writer w;
  w.WriteUint16(static_cast<uint16_t>(std::min<size_t>(remaining, 0xFFFF)));
  w.Write(std::span<const uint8_t>(whole).subspan(std::min(offset, whole.size()), seg));
  return {tarnbus::kStatusOk, w.Take()};
}

VirtualSensor::Answer VirtualSensor::Capabilities(const std::vector<uint8_t>& data) {
  if (data.empty()) return {tarnbus::kStatusPkgError, {}};
  switch (data[0]) {
    // Selector 1 returns the hash, 2 the class-2 record, and 3 extension class 1, which exists
    // only with a sample rate.
    case 0x01:
      return {tarnbus::kStatusOk, std::vector<uint8_t>(hash_.begin(), hash_.end())};
    case 0x02:
      if (data.size() < 2) return {tarnbus::kStatusPkgError, {}};
      if (data[1] != 0x02) return {CmdError(), {}};
      return Segment(capRecord_, data, 2);
    case 0x03:
      if (data.size() < 2) return {tarnbus::kStatusPkgError, {}};
      if (data[1] != 0x01 || extRecord_.empty()) return {CmdError(), {}};
      return Segment(extRecord_, data, 2);
    default:
      return {CmdError(), {}};
  }
}

VirtualSensor::Answer VirtualSensor::ReadCurrentData(const std::vector<uint8_t>& data) {
  // With the byte 0x01 the host asks for a finished conversion ("Not ready" while one runs); without it
  // the sensor answers its latest values at once and flags a running conversion.
  const bool wait = !data.empty();
  if (wait && (data.size() != 1 || data[0] != 0x01)) return {CmdError(), {}};
  AdvanceConversion(Elapsed());
  if (converting_ && wait) return {tarnbus::kStatusNotReady, {}};
  // The first byte holds the counter in its low nibble and bit 4 set while a conversion runs.
  const uint8_t flags = converting_ ? 0x1 : 0x0;
  Writer w;
  w.WriteUint8(static_cast<uint8_t>((counter_ & 0x0F) | (flags << 4)));
  for (float v : current_) w.WriteFloat32(v);
  return {tarnbus::kStatusOk, w.Take()};
}

VirtualSensor::Answer VirtualSensor::ReadNewData() {
  const auto now = Elapsed();
  Writer w;
  // Each sample takes a 2-byte stamp plus 4 bytes per channel in the 55 bytes after the more byte
  // and the 4-byte tick. Two channels give 10 bytes and 5 samples; 14 channels give 58 bytes and
  // none, which leaves fast mode silent.
  const size_t perSample = 2 + 4 * model_.channels.size();
  const size_t fit = (kMaxAnswerData - 5) / perSample;
  uint8_t more = 0;
  std::vector<uint64_t> take;
  const std::optional<float> fastRate = fastRate_;
  if (fastRate && *fastRate > 0 && fit > 0) {
    const double rate = *fastRate;
    const auto latest = static_cast<uint64_t>(std::floor(std::chrono::duration<double>(now).count() * rate));
    // Only the newest 1024 samples are kept. If the host falls further behind, the start jumps
    // forward and the oldest samples are lost.
    if (latest + 1 > nextFastSample_ + kFastBufferSamples) nextFastSample_ = latest + 1 - kFastBufferSamples;
    // Example: with the next sample at 0 and the latest at 10, 11 are available, 5 are sent and
    // more is set.
    const uint64_t avail = latest + 1 > nextFastSample_ ? latest + 1 - nextFastSample_ : 0;
    const uint64_t n = std::min<uint64_t>(avail, fit);
    for (uint64_t k = 0; k < n; ++k) take.push_back(nextFastSample_ + k);
    nextFastSample_ += n;
    more = avail > n ? 1 : 0;
  }
  w.WriteUint8(more);
  // The answer's tick is now on the 32 000-per-second fast counter. Each sample's stamp keeps only
  // its low 16 bits.
  w.WriteUint32(TicksAt(now, kFastTicksPerSecond));
  for (uint64_t k : take) {
    // Sample k is taken at k / rate seconds; its stamp is the low 16 bits of the sample counter.
    const auto at = std::chrono::nanoseconds(std::llround(static_cast<double>(k) * 1e9 / *fastRate));
    w.WriteUint16(static_cast<uint16_t>(TicksAt(at, kFastTicksPerSecond) & 0xFFFF));
    for (float v : ValuesAt(at)) {
      w.WriteFloat32(v);
    }
  }
  return {tarnbus::kStatusOk, w.Take()};
}

VirtualSensor::Answer VirtualSensor::StatusEvents(const std::vector<uint8_t>& data) {
  // The host asks from tick 0 for everything, then from the tick of the last event it got: events
  // after that one follow (ticks are unique, so nothing is lost or repeated).
  if (data.empty() || data[0] != 0x02) return {CmdError(), {}};
  if (data.size() < 5) return {tarnbus::kStatusPkgError, {}};
  const uint32_t from = data[1] | (data[2] << 8) | (data[3] << 16) | (static_cast<uint32_t>(data[4]) << 24);
  const auto now = Elapsed();
  const uint32_t g = TickNow();
  Writer events;
  uint8_t more = 0;
  for (const auto& ev : events_) {
    // Events are scanned in the order they were added. The first one dated after now stops the
    // scan, so later events wait with it, such as an event added during warm-up waiting for ready.
    if (ev.at > now) break;
    if (from != 0 && ev.tick <= from) continue;
    Writer one;
    one.WriteUint32(ev.tick);
    Writer val;
    val.WriteUint8(ev.status);
    // Only sensor events with status 12 or 14 carry the two error codes and res.
    if (!ev.system && (ev.status == 12 || ev.status == 14)) {
      val.WriteUint16(ev.err1);
      val.WriteUint32(ev.err2);
      val.WriteUint8(ev.res);
    }
    (void)one.WriteDictElement(ev.system ? 2 : 1, val.Bytes());
    // Events must fit in the 55 bytes after the tick and the more byte. The first that does not
    // fit sets more, and the host asks again from the last tick it received.
    if (events.Len() + one.Len() > kMaxAnswerData - 5) {
      more = 1;
      break;
    }
    events.Write(one.Bytes());
  }
  Writer w;
  w.WriteUint32(g);
  w.WriteUint8(more);
  w.Write(events.Bytes());
  return {tarnbus::kStatusOk, w.Take()};
}

VirtualSensor::Answer VirtualSensor::Reset(const std::vector<uint8_t>& data) {
  // A reset needs exactly five data bytes; their content is not read.
  if (data.size() != 5) return {tarnbus::kStatusPkgError, {}};
  const auto now = Elapsed();
  // A running conversion is dropped without producing values. Counter and values restart from the
  // signal now.
  converting_ = false;
  counter_ = 0;
  current_ = ValuesAt(now);
  const std::optional<float> fastRate = fastRate_;
  if (fastRate && *fastRate > 0) {
    // Fast-mode samples restart after the reset time, so the buffered backlog is discarded.
    nextFastSample_ =
        static_cast<uint64_t>(std::floor(std::chrono::duration<double>(now).count() * *fastRate)) + 1;
  }
  // The clock origin is unchanged, so the new power-up events get later ticks than all the earlier
  // ones, bumped further if needed.
  PowerUpEvents(now);
  return {tarnbus::kStatusOk, {}};
}

}  // namespace tarn::sim
