#include "internal/tarn/tarn.h"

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

void Tarn::dropFromMap(const std::shared_ptr<TarnDevice>& wrapper) {
  std::unique_lock lock(devices_mu_);
  auto it = devices_.find(wrapper->Serial());
  if (it != devices_.end() && it->second == wrapper) devices_.erase(it);
}

Status Tarn::DeactivateDevice(uint32_t serial) {
  auto w = GetDevice(serial);
  if (!w) return Ok();
  w->SetDoNotConnect(true);
  // Closing the bus fires its disconnect signal, which ends the loop.
  w->Device()->Bus()->Disconnect();
  return Ok();
}

bool Tarn::deviceFilter(const tarnbus::usb::DeviceInfo& info) {
  auto serial = ParseSerial(info.Serial);
  if (!serial) {
    Log().Error("Could not parse serial '{}': {}\n", info.Serial, serial.error().Message());
    return false;
  }
  auto w = GetDevice(*serial);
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
    Log().Error("Could not create tarn device on path '{}'", path);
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

  auto wrapper = GetDevice(device->Serial());
  if (!wrapper) wrapper = std::make_shared<TarnDevice>(device);
  if (!wrapper->Claim()) {
    // Another connection of the same serial is running; a sensor is never connected twice.
    Log().Error("[{}] already connected, closing '{}'", device->Serial(), path);
    bus->Disconnect();
    return;
  }
  // A wrapper measured again holds the new connection's device object.
  wrapper->SetDevice(device);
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
  wrapper->Release();
  removeDevice(wrapper, false);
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
    auto w = GetDevice(*serial);
    if (!w) continue;
    // A wrapper that a running connection holds is not the unplugged device (that one had no
    // connection); leave it alone.
    if (w->Connected()) continue;
    w->SetAddress("");
    removeDevice(w, true);
  }
}

void Tarn::addDevice(const std::shared_ptr<TarnDevice>& wrapper) {
  addToMap(wrapper);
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

void Tarn::removeDevice(const std::shared_ptr<TarnDevice>& wrapper, bool drop) {
  if (drop) dropFromMap(wrapper);
  if (device_events_) {
    DeviceLifecycleEvent ev;
    ev.Type = "removed";
    ev.Serial = wrapper->Serial();
    ev.Hash = wrapper->HashText();
    ev.Online = false;
    device_events_(ev);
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
  // deadlines of the same wait.
  Waiter waiter;
  Subscription onDisconnect = waiter.Watch(bus->Disconnected());
  Subscription onStop = waiter.Watch(stop_->Done());

  const auto loopStart = Clock::now();
  const auto wallStart = std::chrono::system_clock::now();
  auto nextTick = loopStart + period;
  // The read timer: armed while readPending, due at readAt.
  bool readPending = true;
  Clock::time_point readAt = loopStart + readDelay;

  TimePoint measurementTime = std::chrono::system_clock::now();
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
        Log().Error("reading current data failed");
        continue;
      }
      int64_t recordingId = 0;
      {
        std::shared_lock lock(recording_mu_);
        if (active_record_) recordingId = active_record_->ID;
      }
      SensorMeasurement m;
      if (data_callback_) {
        m.Serial = serial;
        m.Hash = hash;
      }
      for (size_t p = 0; p < data->Value.size(); p++) {
        const auto channel = static_cast<uint8_t>(p + 1);
        const float value = data->Value[p];
        if (recordingId > 0 && db_) {
          if (auto st = db_->InsertValuesForRecording(recordingId, serial, hash, channel,
                                                      db::TimeValue{measurementTime, value});
              !st) {
            Log().Error("insert recording value failed: {}", st.error().Message());
          }
        }
        if (data_callback_) m.Values[channel] = {MeasurementValue{value, measurementTime}};
      }
      if (data_callback_) data_callback_(m);
      continue;
    }
    if (now >= nextTick) {
      // At most one pending tick: it carries the time it fell due; ticks missed since are dropped.
      const auto tick = nextTick;
      while (nextTick <= now) nextTick += period;
      measurementTime =
          wallStart + std::chrono::duration_cast<std::chrono::system_clock::duration>(tick - loopStart);
      if (auto st = bus->Trigger(); !st) {
        Log().Error("[{}] trigger failed", serial);
      } else {
        readPending = true;
        readAt = Clock::now() + readDelay;
      }
      continue;
    }
    const auto deadline = readPending ? std::min(readAt, nextTick) : nextTick;
    waiter.WaitUntil(deadline);
  }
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
