// Alarms for sensors that drop out of a running recording.
#include <fmt/format.h>

#include "common/log.h"
#include "common/timeutil.h"
#include "internal/service/service.h"
#include "internal/tarn/records.h"

namespace tarn::service {

// Since goes through TimeJson; the other fields are written as they are.
void to_json(Json& j, const SensorAlarm& a) {
  j = Json{{"serial", a.Serial},
           {"hash", a.Hash},
           {"name", a.Name},
           {"since", tarn::TimeJson(a.Since)},
           {"recordingId", a.RecordingId}};
}

namespace {

// Truncates to whole seconds and drops the seconds past an hour: 90 s gives "1 min 30 s", 3725 s
// gives "1 h 2 min".
std::string GapText(std::chrono::milliseconds gap) {
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(gap).count();
  if (s < 60) return fmt::format("{} s", s);
  if (s < 3600) return fmt::format("{} min {} s", s / 60, s % 60);
  return fmt::format("{} h {} min", s / 3600, (s % 3600) / 60);
}

}  // namespace

// Sends the full list of shown alarms as the one item of the event, so an empty list goes out once
// nothing is shown. Without Events it does nothing.
void TarnSensorService::EmitAlarms() {
  if (config_.Events) config_.Events->Emit(kSensorAlarms, Json::array({Json(GetAlarms())}));
}

std::vector<SensorAlarm> TarnSensorService::GetAlarms() const {
  std::lock_guard lock(alarms_mu_);
  std::vector<SensorAlarm> out;
  for (const auto& [serial, d] : dropouts_) {
    if (d.shown) out.push_back(d.alarm);
  }
  return out;
}

// Hides the banner but keeps the dropout, so a later return still gets its note. An unknown or
// already hidden serial returns Ok and emits nothing.
Status TarnSensorService::AcknowledgeAlarm(uint32_t serial) {
  {
    std::lock_guard lock(alarms_mu_);
    auto it = dropouts_.find(serial);
    if (it == dropouts_.end() || !it->second.shown) return Ok();  // already gone: nothing to do
    it->second.shown = false;
  }
  // EmitAlarms goes through GetAlarms, which locks alarms_mu_ again, so it runs only after the
  // scope above has released it.
  EmitAlarms();
  return Ok();
}

void TarnSensorService::OnDeviceEvent(const tarn::DeviceLifecycleEvent& e) {
  if (!config_.Db) return;
  const auto now = std::chrono::system_clock::now();
  // A removal counts only while a recording is active and the sensor already has stored values in
  // it.
  if (e.Type == "removed") {
    auto manager = GetTarn();
    if (!manager) return;
    const auto state = manager->GetRecordingState();
    if (!state.Active || !state.Rec) return;
    const int64_t id = state.Rec->ID;
    // Part of the recording: it has stored values under it.
    auto devices = config_.Db->GetRecordingDevices(id);
    if (!devices) return;
    bool recorded = false;
    // Serial and hash must both match.
    for (const auto& d : *devices) recorded = recorded || (d.serial == e.Serial && d.hash == e.Hash);
    if (!recorded) return;

    // "sensor 41" unless the stored properties give a name, which makes it "Name (41)".
    SensorAlarm alarm{e.Serial, e.Hash, fmt::format("sensor {}", e.Serial), now, id};
    if (auto doc = config_.Db->GetDeviceProperties(e.Serial, e.Hash); doc && !doc->empty()) {
      if (auto props = tarn::ParseDeviceProperties(*doc); props && !props->Name.empty()) {
        alarm.Name = fmt::format("{} ({})", props->Name, e.Serial);
      }
    }
    {
      std::lock_guard lock(alarms_mu_);
      // Dropouts are keyed by serial alone, so a repeated removal adds no second note or
      // notification.
      if (dropouts_.count(e.Serial)) return;  // already told
      dropouts_[e.Serial] = Dropout{alarm, true};
    }
    const std::string text = fmt::format("{} went offline", alarm.Name);
    // A failed note is only logged; the event and notification still go out.
    if (auto note = AddNote(id, text, now, "disconnect"); !note) {
      log::App().Warn("recording {}: note of {} not stored: {}", id, alarm.Name, note.error());
    }
    EmitAlarms();
    if (config_.Notify) {
      config_.Notify->SendNotification(
          fmt::format("sensor-offline-{}", e.Serial), "Sensor offline",
          fmt::format("{} dropped out of the recording at {}.", alarm.Name,
                      FormatRFC3339Nano(std::chrono::floor<std::chrono::seconds>(now))));
    }
    return;
  }
  if (e.Type == "added") {
    Dropout gone;
    {
      std::lock_guard lock(alarms_mu_);
      auto it = dropouts_.find(e.Serial);
      // A sensor that never dropped out of a recording leaves no note.
      if (it == dropouts_.end()) return;
      gone = it->second;
      dropouts_.erase(it);
    }
    // The note goes to the recording the dropout was seen in, even if another recording is active
    // now.
    const auto gap = std::chrono::duration_cast<std::chrono::milliseconds>(now - gone.alarm.Since);
    const std::string text =
        fmt::format("{} back online after {} (offline since {})", gone.alarm.Name, GapText(gap),
                    FormatRFC3339Nano(std::chrono::floor<std::chrono::seconds>(gone.alarm.Since)));
    if (auto note = AddNote(gone.alarm.RecordingId, text, now, "reconnect"); !note) {
      log::App().Warn("recording {}: note of {} not stored: {}", gone.alarm.RecordingId, gone.alarm.Name,
                      note.error());
    }
    // An acknowledged alarm is already gone from the list, so nothing is sent.
    if (gone.shown) EmitAlarms();
  }
}

}  // namespace tarn::service
