#include "internal/tarn/tarn.h"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "common/log.h"
#include "pkg/db/db.h"
#include "tarnbus/tarnbus.h"
#include "tarnbus/tarndevice/tarndevice.h"
#include "tarnbus/usb/listener.h"
#include "tarnportinfo/tarnportinfo.h"

namespace tarn::tarn {

namespace {

log::Logger& Log() { return log::App(); }

// The HID serial-number string as an unsigned decimal of at most 32 bits: digits only, no sign, no
// blanks, no other base.
Result<uint32_t> ParseSerial(const std::string& text) {
  if (text.empty()) return Fail(Error::Format("strconv.ParseUint: parsing \"{}\": invalid syntax", text));
  for (char c : text) {
    if (c < '0' || c > '9')
      return Fail(Error::Format("strconv.ParseUint: parsing \"{}\": invalid syntax", text));
  }
  uint32_t v = 0;
  auto res = std::from_chars(text.data(), text.data() + text.size(), v, 10);
  if (res.ec != std::errc() || res.ptr != text.data() + text.size()) {
    return Fail(Error::Format("strconv.ParseUint: parsing \"{}\": value out of range", text));
  }
  return v;
}

Recording FromDb(const db::Recording& r) {
  return Recording{r.id, r.name, r.start, r.end.value_or(TimePoint{}), r.properties};
}

}  // namespace

std::chrono::milliseconds SamplePeriod(std::chrono::milliseconds busy) {
  using namespace std::chrono_literals;
  if (busy <= 1s) return 1s;
  if (busy <= 10s) return 10s;
  return std::chrono::minutes(busy / 1min + 1);
}

// --- wrapper ---------------------------------------------------------------------------------------

TarnDevice::TarnDevice(std::shared_ptr<const tarnbus::tarndevice::TarnDevice> device)
    : serial_(device->Serial()), device_(std::move(device)) {}

std::shared_ptr<const tarnbus::tarndevice::TarnDevice> TarnDevice::Device() const {
  std::lock_guard lock(mu_);
  return device_;
}

void TarnDevice::SetDevice(std::shared_ptr<const tarnbus::tarndevice::TarnDevice> device) {
  std::lock_guard lock(mu_);
  device_ = std::move(device);
}

std::string TarnDevice::Address() const {
  std::lock_guard lock(mu_);
  return addr_;
}

void TarnDevice::SetAddress(std::string addr) {
  std::lock_guard lock(mu_);
  addr_ = std::move(addr);
}

std::string TarnDevice::HashText() const {
  auto hash = Device()->CapClassHash();
  return hash ? hash->String() : "";
}

DeviceProperties TarnDevice::Properties() const {
  auto dev = Device();
  DeviceProperties p;
  p.Serial = dev->Serial();
  p.Hash = HashText();
  p.Name = dev->Name();
  p.SwVers = dev->SwVersString();
  for (unsigned k = 0; k < dev->NbChannels(); k++) {
    const auto nb = static_cast<uint8_t>(k + 1);
    const auto key = static_cast<uint8_t>(k);
    p.Channels[nb] = DeviceChannel{nb, dev->ChName(key), dev->ChUnit(key), dev->ChFmt(key)};
  }
  return p;
}

Result<std::string> TarnDevice::PropertiesToJSON() const {
  try {
    return Json(Properties()).dump();
  } catch (const std::exception& e) {
    // Texts from the sensor that are not valid UTF-8 cannot be written as JSON.
    return Fail(Error::Format("json: {}", e.what()));
  }
}

// --- options ---------------------------------------------------------------------------------------

Option WithDataCallback(DataCallback f) {
  return [f = std::move(f)](Tarn& t) { t.data_callback_ = f; };
}
Option WithDeviceEventsCallback(DeviceEventsCallback f) {
  return [f = std::move(f)](Tarn& t) { t.device_events_ = f; };
}
Option WithRecordingEventsCallback(RecordingEventsCallback f) {
  return [f = std::move(f)](Tarn& t) { t.recording_events_ = f; };
}
Option WithRecordingFailedCallback(RecordingFailedCallback f) {
  return [f = std::move(f)](Tarn& t) { t.recording_failed_ = f; };
}
Option WithHidApi(std::shared_ptr<tarnbus::usb::HidApi> hid) {
  return [hid = std::move(hid)](Tarn& t) { t.hid_ = hid; };
}
Option WithTopology(std::shared_ptr<tarnportinfo::UsbTopology> topology) {
  return [topology = std::move(topology)](Tarn& t) { t.topology_ = topology; };
}
Option WithoutListener() {
  return [](Tarn& t) { t.use_listener_ = false; };
}
Option WithTimeScale(double factor) {
  return [factor](Tarn& t) { t.time_scale_ = factor > 0 ? factor : 1.0; };
}
Option WithWallClock(WallClock clock) {
  return [clock = std::move(clock)](Tarn& t) {
    if (clock) t.wall_clock_ = clock;
  };
}

// --- manager ---------------------------------------------------------------------------------------

Tarn::Tarn(Private, std::shared_ptr<Context> stop, std::shared_ptr<db::Db> db)
    : stop_(stop ? stop->NewChild() : Context::New()), db_(std::move(db)) {}

std::shared_ptr<Tarn> Tarn::New(std::shared_ptr<Context> stop, std::shared_ptr<db::Db> db,
                                std::vector<Option> options) {
  auto t = std::make_shared<Tarn>(Private{}, std::move(stop), std::move(db));
  for (auto& opt : options) {
    if (opt) opt(*t);
  }
  if (!t->topology_) t->topology_ = tarnportinfo::CurrentTopology();

  if (!t->use_listener_) return t;

  if (!t->hid_) {
    auto hid = tarnbus::usb::SystemHidApi();
    if (!hid) {
      Log().Error("USB access failed, no sensors will be found: {}", hid.error().Message());
      return t;
    }
    t->hid_ = *hid;
  }
  t->listener_ = tarnbus::usb::CreateListener(t->hid_);
  // The listener's threads call back into the manager. Filter and unplug callbacks run on its
  // polling thread, which Shutdown stops; handler threads pass the gate, which Shutdown closes.
  Tarn* self = t.get();
  t->listener_->SetFilterFunc(
      [self](const tarnbus::usb::DeviceInfo& info) { return self->deviceFilter(info); });
  t->listener_->OnUnplug(
      [self](const std::vector<tarnbus::usb::DeviceInfo>& list) { self->deviceUnplugged(list); });
  // The gate is captured by value: a thread that starts late must not touch a manager that is gone.
  t->listener_->Start([self, gate = t->gate_](std::shared_ptr<tarnbus::usb::TarnbusUsb> transport) {
    if (!gate->Enter()) {
      transport->Close();
      return;
    }
    self->deviceHandler(std::move(transport));
    gate->Leave();
  });
  return t;
}

Tarn::~Tarn() { Shutdown(); }

void Tarn::Shutdown() {
  if (shut_down_.exchange(true)) return;
  if (listener_) listener_->Stop();
  stop_->Cancel();
  gate_->Close();
}

void Tarn::HandleConnection(std::shared_ptr<tarnbus::Bus> transport) {
  if (!gate_->Enter()) {
    transport->Close();  // shutting down
    return;
  }
  deviceHandler(std::move(transport));
  gate_->Leave();
}

bool Tarn::HandlerGate::Enter() {
  std::lock_guard lock(mu);
  if (closed) return false;
  running++;
  return true;
}

void Tarn::HandlerGate::Leave() {
  std::lock_guard lock(mu);
  running--;
  cv.notify_all();
}

void Tarn::HandlerGate::Close() {
  std::unique_lock lock(mu);
  closed = true;
  cv.wait(lock, [&] { return running == 0; });
}

std::chrono::nanoseconds Tarn::Scaled(std::chrono::nanoseconds d) const {
  if (time_scale_ == 1.0) return d;
  return std::chrono::nanoseconds(static_cast<int64_t>(static_cast<double>(d.count()) * time_scale_));
}

std::shared_ptr<TarnDevice> Tarn::GetDevice(uint32_t serial) const {
  std::shared_lock lock(devices_mu_);
  auto it = devices_.find(serial);
  return it == devices_.end() ? nullptr : it->second;
}

std::vector<std::shared_ptr<TarnDevice>> Tarn::Devices() const {
  std::shared_lock lock(devices_mu_);
  std::vector<std::shared_ptr<TarnDevice>> out;
  for (const auto& [serial, w] : devices_) out.push_back(w);
  return out;
}

std::shared_ptr<TarnDevice> Tarn::addToMap(const std::shared_ptr<TarnDevice>& wrapper) {
  std::unique_lock lock(devices_mu_);
  auto [it, added] = devices_.try_emplace(wrapper->Serial(), wrapper);
  return it->second;
}

std::shared_ptr<TarnDevice> Tarn::claimWrapper(
    std::shared_ptr<const tarnbus::tarndevice::TarnDevice> device) {
  std::unique_lock lock(devices_mu_);
  auto& slot = devices_[device->Serial()];
  if (!slot) slot = std::make_shared<TarnDevice>(device);
  if (!slot->Claim()) return nullptr;
  // A wrapper measured again holds the new connection's device object.
  slot->SetDevice(std::move(device));
  return slot;
}

std::shared_ptr<TarnDevice> Tarn::forgetUnclaimed(uint32_t serial) {
  std::unique_lock lock(devices_mu_);
  auto it = devices_.find(serial);
  if (it == devices_.end() || it->second->Connected()) return nullptr;
  auto w = std::move(it->second);
  devices_.erase(it);
  return w;
}

Status Tarn::DeactivateDevice(uint32_t serial) {
  std::shared_ptr<tarnbus::Tarnbus> bus;
  {
    // Under the map's lock, so that no connection claims the wrapper between the check and the change.
    std::unique_lock lock(devices_mu_);
    auto it = devices_.find(serial);
    if (it == devices_.end()) return Ok();
    const auto& w = it->second;
    if (!w->Connected() && !w->DoNotConnect()) {
      // Offline (most likely unplugged): forget it, so that the next time it is plugged in it is
      // connected. A do-not-connect mark here would hold until an unplug that may already be over.
      devices_.erase(it);
      return Ok();
    }
    w->SetDoNotConnect(true);
    bus = w->Device()->Bus();
  }
  // Closing the bus fires its disconnect signal, which ends the loop.
  bus->Disconnect();
  return Ok();
}

bool Tarn::deviceFilter(const tarnbus::usb::DeviceInfo& info) {
  auto serial = ParseSerial(info.Serial);
  if (!serial) {
    Log().Error("Could not parse serial '{}': {}\n", info.Serial, serial.error().Message());
    return false;
  }
  auto w = GetDevice(DeviceSerial(*serial));
  if (!w) return true;
  // Never a second connection of a connected sensor, never one the user deactivated (it stays
  // seen by the listener, so its unplugging is reported and forgets the wrapper); an offline one is
  // connected again.
  if (w->DoNotConnect()) return false;
  return !w->Connected();
}

std::string Tarn::addressOf(const std::string& path) const {
  if (!topology_) return path;
  auto info = tarnportinfo::GetInfoFromHidPath(*topology_, path);
  if (!info) return path;
  auto hub = info->chain.TarnHub();
  if (!hub) return info->chain.String();
  return fmt::format("TarnHub SN{} - {}", hub->Serial, hub->Port);
}

void Tarn::deviceHandler(std::shared_ptr<tarnbus::Bus> transport) {
  const std::string path = transport->Path();
  Log().Debug("New tarn usb device via '{}'", path);
  auto bus = tarnbus::CreateTarnbus(transport);
  auto created = tarnbus::tarndevice::CreateTarnDevice(bus);
  if (!created) {
    // A shutdown closes the transports of sensors still being interrogated: not a fault of the sensor.
    if (shut_down_.load() || stop_->Cancelled()) {
      Log().Debug("Interrogation of '{}' ended by shutdown", path);
    } else {
      Log().Error("Could not create tarn device on path '{}'", path);
    }
    bus->Disconnect();
    return;
  }
  std::shared_ptr<const tarnbus::tarndevice::TarnDevice> device = std::move(*created);

  // Without a capabilities record (a bootloader, or another class) a sensor has no hash to be
  // stored, announced or measured under.
  if (!device->CapClassHash()) {
    Log().Error("[{}] no capabilities record (class {}), sensor not used", device->Serial(),
                device->CapClassNb());
    bus->Disconnect();
    return;
  }

  auto wrapper = claimWrapper(device);
  if (!wrapper) {
    // Another connection of the same serial is running; a sensor is never connected twice.
    Log().Error("[{}] already connected, closing '{}'", device->Serial(), path);
    bus->Disconnect();
    return;
  }
  wrapper->SetAddress(addressOf(path));

  if (wrapper->DoNotConnect()) {
    bus->Disconnect();
  } else {
    addDevice(wrapper);
    handleNormalMode(wrapper);
    // The loop ended (disconnect or stop signal); the transport is done with either way.
    bus->Disconnect();
  }
  wrapper->SetAddress("");
  // Announced before the wrapper is free for the next connection, whose "added" must come after it.
  removeDevice(wrapper);
  wrapper->Release();
}

void Tarn::deviceUnplugged(const std::vector<tarnbus::usb::DeviceInfo>& list) {
  std::vector<std::string> entries;
  for (const auto& info : list) entries.push_back(info.String());
  Log().Error("deviceUnplugged: [{}]", fmt::join(entries, " "));
  for (const auto& info : list) {
    auto serial = ParseSerial(info.Serial);
    if (!serial) {
      Log().Error("Could not parse serial '{}': {}\n", info.Serial, serial.error().Message());
      continue;
    }
    // A wrapper that a running connection holds is not the unplugged device (that one had no
    // connection); it stays.
    auto w = forgetUnclaimed(DeviceSerial(*serial));
    if (!w) continue;
    w->SetAddress("");
    removeDevice(w);
  }
}

void Tarn::addDevice(const std::shared_ptr<TarnDevice>& wrapper) {
  addToMap(wrapper);
  wrapper->announced_.store(true);
  const DeviceProperties props = wrapper->Properties();
  if (db_) {
    if (auto doc = wrapper->PropertiesToJSON()) {
      (void)db_->UpdateDeviceProperties(props.Serial, props.Hash, *doc);
    }
    if (auto st = db_->SetDeviceDeactivated(props.Serial, props.Hash, false); !st) {
      Log().Error("could not reactivate device {}/{}: {}", props.Serial, props.Hash, st.error().Message());
    }
  }
  if (device_events_) {
    DeviceLifecycleEvent ev;
    ev.Type = "added";
    ev.Serial = props.Serial;
    ev.Hash = props.Hash;
    ev.Properties = std::make_shared<const DeviceProperties>(props);
    ev.Online = wrapper->IsOnline();
    ev.Address = wrapper->Address();
    device_events_(ev);
  }
}

void Tarn::removeDevice(const std::shared_ptr<TarnDevice>& wrapper) {
  if (!wrapper->announced_.exchange(false)) return;  // its departure was told already, or never arrived
  if (device_events_) {
    DeviceLifecycleEvent ev;
    ev.Type = "removed";
    ev.Serial = wrapper->Serial();
    ev.Hash = wrapper->HashText();
    ev.Online = false;
    device_events_(ev);
  }
}

Tarn::Stamp Tarn::stampAt(SteadyClock::time_point due) const {
  using namespace std::chrono;
  std::shared_lock lock(recording_mu_);
  Stamp stamp;
  if (active_record_) stamp.recordingId = active_record_->ID;
  // The wall clock is read now, under the lock: a reading stamped after a recording's start (or
  // before its stop) is stored under it. A tick taken late by a busy loop still carries the time it
  // fell due: the delay since then, measured on the steady clock, is taken off. The two clocks are
  // read side by side; a read interrupted for long is repeated, so the delay is known to a millisecond.
  for (int attempt = 0;; attempt++) {
    const auto before = SteadyClock::now();
    const TimePoint wall = wall_clock_();
    const auto after = SteadyClock::now();
    if (after - before <= milliseconds(1) || attempt == 3) {
      const auto late = std::max(SteadyClock::duration::zero(), before + (after - before) / 2 - due);
      stamp.time = wall - duration_cast<system_clock::duration>(late);
      return stamp;
    }
  }
}

void Tarn::handleNormalMode(const std::shared_ptr<TarnDevice>& wrapper) {
  using Clock = SteadyClock;
  const auto device = wrapper->Device();
  const auto bus = device->Bus();
  const uint32_t serial = device->Serial();
  const std::string hash = wrapper->HashText();
  const auto period = Scaled(SamplePeriod(
      std::chrono::duration_cast<std::chrono::milliseconds>(device->ConversionTime() + device->PauseTime())));
  const auto readDelay = Scaled(device->ConversionTime() + kReadMargin);

  // One waiter woken by the disconnect and stop signals; the ticker and the read timer are
  // deadlines of the same wait. The steady clock paces; the wall clock only stamps (stampAt).
  Waiter waiter;
  Subscription onDisconnect = waiter.Watch(bus->Disconnected());
  Subscription onStop = waiter.Watch(stop_->Done());
  const auto stopping = [&] { return bus->Disconnected().Fired() || stop_->Cancelled(); };
  // A "not ready" answer is asked again after a tenth of the conversion time, a few times.
  constexpr int kNotReadyRetries = 5;
  const auto notReadyDelay =
      std::max<Clock::duration>(Scaled(device->ConversionTime() / 10), std::chrono::milliseconds(1));
  int notReadyRetries = 0;

  const auto loopStart = Clock::now();
  auto nextTick = loopStart + period;
  // The read timer: armed while readPending, due at readAt.
  bool readPending = true;
  Clock::time_point readAt = loopStart + readDelay;

  // The stamp of the reading the last successful trigger asked for.
  Stamp measurement = stampAt(Clock::now());
  std::vector<PendingValues> pending;
  if (auto st = bus->Trigger(); !st) {
    Log().Error("[{}] trigger failed", serial);
    readPending = false;
  }

  for (;;) {
    if (bus->Disconnected().Fired()) {
      Log().Info("[{}] bus disconnected", serial);
      return;
    }
    if (stop_->Cancelled()) return;

    const auto now = Clock::now();
    if (readPending && now >= readAt) {
      readPending = false;
      auto data = bus->ReadCurrentData(false);
      if (!data) {
        // The conversion still runs (the sensor was late, or took a trigger whose answer timed out):
        // the reading follows shortly, before the next tick.
        if (Is(data.error(), tarnbus::kNotReadyError) && notReadyRetries < kNotReadyRetries) {
          notReadyRetries++;
          readPending = true;
          readAt = Clock::now() + notReadyDelay;
          Log().Debug("[{}] reading not ready, asking again", serial);
          continue;
        }
        // A read cut short by the quit or the unplug is the loop's end, not a fault; the loop's
        // head says which.
        if (!stopping()) Log().Error("reading current data failed");
        continue;
      }
      notReadyRetries = 0;
      const int64_t recordingId = measurement.recordingId;
      const TimePoint measurementTime = measurement.time;
      if (recordingId > 0 && db_)
        storeReading(recordingId, serial, hash, data->Value, measurementTime, pending);
      if (data_callback_) {
        SensorMeasurement m;
        m.Serial = serial;
        m.Hash = hash;
        for (size_t p = 0; p < data->Value.size(); p++) {
          m.Values[static_cast<uint8_t>(p + 1)] = {MeasurementValue{data->Value[p], measurementTime}};
        }
        data_callback_(m);
      }
      continue;
    }
    if (now >= nextTick) {
      // At most one pending tick: it carries the time it fell due; ticks missed since are dropped.
      const auto tick = nextTick;
      while (nextTick <= now) nextTick += period;
      const Stamp stamp = stampAt(tick);
      if (auto st = bus->Trigger(); !st) {
        // No new reading; one still pending keeps the stamp of the trigger that asked for it.
        if (!stopping()) Log().Error("[{}] trigger failed", serial);
      } else {
        measurement = stamp;
        readPending = true;
        notReadyRetries = 0;
        readAt = Clock::now() + readDelay;
      }
      continue;
    }
    const auto deadline = readPending ? std::min(readAt, nextTick) : nextTick;
    waiter.WaitUntil(deadline);
  }
}

// --- storing values --------------------------------------------------------------------------------

namespace {

// What the user is told when a recording had to stop.
std::string StopReason(const Error& err) {
  if (Is(err, db::kFull)) return "recording stopped: disk full";
  if (Is(err, db::kReadOnly)) return "recording stopped: the database cannot be written";
  if (Is(err, db::kCorrupt)) return "recording stopped: the database file is damaged";
  return fmt::format("recording stopped: values could not be stored ({})", err.Message());
}

// Readings kept while another process holds the file: an hour of a 1 s sensor with 8 channels.
constexpr size_t kMaxPendingValues = 3600 * 8;

}  // namespace

void Tarn::storeReading(int64_t recordingId, uint32_t serial, const std::string& hash,
                        const std::vector<float>& values, TimePoint time,
                        std::vector<PendingValues>& pending) {
  auto Count = [](const std::vector<PendingValues>& list) {
    size_t n = 0;
    for (const auto& p : list) n += p.values.size();
    return n;
  };
  for (size_t p = 0; p < values.size(); p++) {
    const auto channel = static_cast<uint8_t>(p + 1);
    auto it = std::find_if(pending.begin(), pending.end(), [&](const PendingValues& v) {
      return v.recordingId == recordingId && v.channel == channel;
    });
    if (it == pending.end()) it = pending.insert(pending.end(), PendingValues{recordingId, channel, {}});
    it->values.push_back(db::TimeValue{time, values[p]});
  }
  // Everything still pending and the new reading go in one call, so they share one commit.
  std::vector<db::Db::ChannelValues> batch;
  batch.reserve(pending.size());
  for (const auto& p : pending) batch.push_back({p.recordingId, p.channel, p.values});
  const std::vector<Status> results = db_->InsertChannelValues(serial, hash, batch);
  std::optional<Error> failure;
  int64_t failedRecording = 0;
  for (size_t i = 0; i < pending.size(); i++) {
    if (results[i]) {
      pending[i].values.clear();
    } else if (!failure) {
      failure = results[i].error();
      failedRecording = pending[i].recordingId;
    }
  }
  std::erase_if(pending, [](const PendingValues& p) { return p.values.empty(); });
  if (!failure) return;
  if (Is(*failure, db::kBusy)) {
    // Another process holds the file's write lock: nothing is lost yet, the next reading tries again.
    size_t n = Count(pending);
    Log().Warn("[{}] {} values wait to be stored: {}", serial, n, failure->Message());
    for (auto& p : pending) {
      if (n <= kMaxPendingValues) break;
      const size_t drop = std::min(p.values.size(), n - kMaxPendingValues);
      Log().Error("[{}] {} values of channel {} dropped: the database stayed locked too long", serial, drop,
                  p.channel);
      p.values.erase(p.values.begin(), p.values.begin() + static_cast<std::ptrdiff_t>(drop));
      n -= drop;
    }
    std::erase_if(pending, [](const PendingValues& p) { return p.values.empty(); });
    return;
  }
  if (Is(*failure, db::kClosed)) {
    // The program is ending and has closed its storage under the running loops.
    Log().Error("insert recording value failed: {}", failure->Message());
    pending.clear();
    return;
  }
  Log().Error("[{}] {} values of recording {} not stored: {}", serial, Count(pending), failedRecording,
              failure->Message());
  pending.clear();
  recordingFailed(failedRecording, *failure);
}

void Tarn::recordingFailed(int64_t id, const Error& err) {
  Recording ended;
  {
    std::unique_lock lock(recording_mu_);
    // Every sensor's loop fails at about the same time; the first one ends the recording and tells it.
    if (!active_record_ || active_record_->ID != id) return;
    // On a full disk the end may not be storable either; storage then ends it at its last value.
    auto stopped = db_->StopRecording(id);
    ended = stopped && *stopped ? FromDb(**stopped) : *active_record_;
    active_record_.reset();
    if (recording_events_) recording_events_(ended, false);
  }
  const std::string reason = StopReason(err);
  Log().Error("{}: {}", reason, err.Message());
  if (recording_failed_) recording_failed_(ended, reason);
}

// --- recording control -----------------------------------------------------------------------------

Result<Recording> Tarn::StartRecording(std::string_view name, std::string_view properties) {
  if (!db_) return Fail(kNotInitialized);
  std::unique_lock lock(recording_mu_);
  if (active_record_) return Fail(kRecordingActive);
  const auto created = TRY(db_->CreateRecording(name, properties));
  active_record_ = FromDb(created);
  if (recording_events_) recording_events_(*active_record_, true);
  return *active_record_;
}

Result<std::optional<Recording>> Tarn::StopRecording() {
  if (!db_) return Fail(kNotInitialized);
  std::unique_lock lock(recording_mu_);
  if (!active_record_) return std::optional<Recording>{};
  const auto stopped = TRY(db_->StopRecording(active_record_->ID));
  // Storage answers none when the row vanished meanwhile; the recording has ended all the same.
  Recording ended = stopped ? FromDb(*stopped) : *active_record_;
  active_record_.reset();
  if (recording_events_) recording_events_(ended, false);
  return std::optional<Recording>(ended);
}

RecordingState Tarn::GetRecordingState() const {
  std::shared_lock lock(recording_mu_);
  if (!active_record_) return {};
  return RecordingState{true, *active_record_};
}

}  // namespace tarn::tarn
