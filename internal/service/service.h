// internal/service: TarnSensorService, the one object the pages reach through the bridge. It reads
// and changes storage, asks the sensor manager for live state and recording control, opens the
// records window, exports recordings to CSV and tells the pages when the recordings changed.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "internal/service/bridge.h"
#include "internal/service/csv_export.h"
#include "internal/service/dashboard.h"
#include "internal/service/records.h"
#include "internal/service/shell.h"
#include "internal/tarn/tarn.h"
#include "pkg/db/db.h"

namespace tarn::service {

inline constexpr ErrorKind kTarnNotReady{"tarn service not ready"};
inline constexpr ErrorKind kDbNotReady{"db service not ready"};
inline constexpr ErrorKind kRecordingIdNotPositive{"recording id must be positive"};
inline constexpr ErrorKind kDeleteActiveRecording{"cannot delete active recording"};
inline constexpr ErrorKind kSerialNotPositive{"serial must be positive"};
inline constexpr ErrorKind kRecordWindowNotFound{"record window not found"};
inline constexpr ErrorKind kExportNotReady{"export service is not ready"};
inline constexpr ErrorKind kInvalidRecordingId{"invalid recording id"};
inline constexpr ErrorKind kNoExportChannels{"no channels selected for export"};
inline constexpr ErrorKind kNoOutputPath{"output path is required"};
inline constexpr ErrorKind kExportPathOutside{"output path is outside the export folder"};

// The event the service sends after the list of recordings changed.
inline constexpr const char* kRecordingsChanged = "recordings-changed";
// The event that tells the pages a recording stopped on its own because its values could not be stored:
// one item {"id": <recording id>, "reason": "recording stopped: disk full"}.
inline constexpr const char* kRecordingStopped = "recording-stopped";

// The event that tells the pages which recorded sensors are offline: one item, the list of alarms
// (AlarmJson) still shown; empty when none is left.
inline constexpr const char* kSensorAlarms = "sensor-alarms";

// A sensor that dropped out of the running recording and has not been acknowledged or come back.
struct SensorAlarm {
  uint32_t Serial = 0;
  std::string Hash;
  std::string Name;  // the sensor's name, or "sensor <serial>"
  TimePoint Since;
  int64_t RecordingId = 0;
};
void to_json(Json& j, const SensorAlarm& a);

// The event that tells the pages the notes of a recording changed: one item {"recordingId": <id>}.
inline constexpr const char* kNotesChanged = "notes-changed";
inline constexpr ErrorKind kNoActiveRecording{"no recording is running"};

// Options of a CSV export. The defaults give the plain format (UTC seconds, the given separator).
enum class ExportMetadata { kNone, kComments, kSidecar };
struct CSVExportOptions {
  bool localTime = false;     // line times in the local zone with their offset (RFC 3339)
  bool decimalComma = false;  // ";" separator and "," decimal mark (the delimiter argument is ignored)
  // Recording name, start, end and per column serial, hash, sensor, channel, unit, address and
  // firmware: as "# key: value" lines before the header, or in a .json file next to the CSV.
  ExportMetadata metadata = ExportMetadata::kNone;
  bool notes = false;  // a last column with the notes of each second
  // Only values (and notes) with from <= time <= to; none leaves that side open.
  std::optional<TimePoint> from, to;
};
// Reads the options object the pages send: {"time": "utc"|"local", "decimalComma": bool,
// "metadata": "none"|"comments"|"sidecar", "notes": bool, "from": RFC 3339|null, "to": ...}; missing
// keys keep the defaults, anything else is an error.
Result<CSVExportOptions> ParseCSVExportOptions(const Json& j);
// The sidecar file of an export: the path with ".csv" replaced by ".json" (or ".json" appended).
std::string ExportSidecarPath(const std::string& csvPath);

// A note as the pages see it: {"id", "recordingId", "time" (RFC 3339), "text", "kind"}.
Json NoteJson(const db::Note& n);

class TarnSensorService {
 public:
  using WindowLookup = std::function<std::shared_ptr<Window>(const std::string& name)>;

  struct Config {
    std::shared_ptr<db::Db> Db;
    WindowLookup GetWindow;
    std::string Version;
    EventSink* Events = nullptr;  // receives "recordings-changed"; may be null; must outlive the service
    // When set, ExportRecordingCSV writes only below this folder (the dev server's export folder).
    std::string ExportRoot;
    // The dashboard document (in the data folder); empty: the dashboard methods are not ready.
    std::string DashboardFile;
    // Shows a system notification when a recorded sensor drops out; may be null.
    Notifier* Notify = nullptr;
  };

  explicit TarnSensorService(Config config);

  // The manager is set once it exists (after the service); until then the recording methods answer
  // "tarn service not ready". Safe to call while other threads use the service.
  void SetTarn(std::shared_ptr<tarn::Tarn> manager);
  std::shared_ptr<tarn::Tarn> GetTarn() const;
  const std::shared_ptr<db::Db>& Db() const { return config_.Db; }

  // The manager stopped recording `id` because storing failed: tells the pages (kRecordingStopped, then
  // kRecordingsChanged).
  void TellRecordingStopped(int64_t id, const std::string& reason);

  // The manager's device events. A sensor with values in the running recording that goes offline
  // raises an alarm (kSensorAlarms), adds a "disconnect" note and one system notification; when it
  // comes back, the alarm ends and a "reconnect" note records the gap. From any thread.
  void OnDeviceEvent(const tarn::DeviceLifecycleEvent& e);
  std::vector<SensorAlarm> GetAlarms() const;
  // Hides the alarm of a sensor (the reconnect note still follows when it returns).
  Status AcknowledgeAlarm(uint32_t serial);

  std::string AppVersion() const;
  Result<std::vector<SensorDevice>> GetDevices();
  Result<TimesValues> GetValues(uint32_t serial, std::string_view hash, uint8_t channel,
                                std::optional<TimePoint> from, std::optional<TimePoint> to, bool shiftEnd,
                                bool descending);
  // The channel's values between from and to reduced to about maxPoints points, keeping each time
  // bucket's minimum and maximum (all values when there are no more than maxPoints): what a chart of a
  // long recording needs at its pixel width.
  Result<TimesValues> GetValuesReduced(uint32_t serial, std::string_view hash, uint8_t channel,
                                       std::optional<TimePoint> from, std::optional<TimePoint> to,
                                       int64_t maxPoints);
  // The values of one channel stored under a recording (and no others), oldest first: what belongs
  // to the recording, whatever the clocks did while it ran. `from` and `to` narrow it to a time span
  // (a chart's zoom); none for either leaves that side open, so both none give the whole recording.
  Result<TimesValues> GetRecordingValues(int64_t recordingId, uint32_t serial, std::string_view hash,
                                         uint8_t channel, std::optional<TimePoint> from,
                                         std::optional<TimePoint> to);
  // The same values reduced for a chart as GetValuesReduced reduces a window.
  Result<TimesValues> GetRecordingValuesReduced(int64_t recordingId, uint32_t serial, std::string_view hash,
                                                uint8_t channel, std::optional<TimePoint> from,
                                                std::optional<TimePoint> to, int64_t maxPoints);
  RecordingState GetRecordingState();
  Result<std::vector<RecordingEntry>> GetRecordings();
  Result<std::optional<RecordingEntry>> GetRecording(int64_t id);
  Result<std::vector<RecordingSensor>> GetRecordingSensors(int64_t id);
  // properties: a JSON object, or none for an empty one.
  Result<RecordingEntry> StartRecording(std::string name, std::optional<Json> properties);
  Result<std::optional<RecordingEntry>> StopRecording();
  Status DeleteRecording(int64_t id);
  Status DeactivateDevice(uint32_t serial, std::string_view hash);
  Status ShowRecordWindow();
  Status ExportRecordingCSV(int64_t id, const std::vector<CSVExportChannel>& channels,
                            std::string_view delimiter, const std::string& path,
                            const CSVExportOptions& options = {});
  // Notes of recordings. recordingId 0 names the running recording; no time means now. Every change
  // tells the pages (kNotesChanged).
  Result<db::Note> AddNote(int64_t recordingId, std::string_view text, std::optional<TimePoint> time,
                           std::string_view kind = {});
  Result<std::vector<db::Note>> GetNotes(int64_t recordingId);
  Result<db::Note> UpdateNote(int64_t noteId, std::string_view text, std::optional<TimePoint> time);
  Status DeleteNote(int64_t noteId);
  // The live dashboard's widgets (dashboard.h).
  Result<Json> GetDashboard();
  Status SaveDashboard(const Json& document);
  // Demo mode: stores a ready-made dashboard unless one was stored before.
  Status SeedDashboard(const Json& document);

 private:
  void Emit(const std::string& name);
  Result<std::string> ConfinedPath(const std::string& path) const;

  const Config config_;
  std::unique_ptr<DashboardStore> dashboard_;  // set once by the constructor
  std::shared_ptr<tarn::Tarn> tarn_;           // guarded by tarn_mu_
  mutable std::mutex tarn_mu_;
  // Sensors offline since they dropped out of the running recording, by serial; `shown` says whether
  // the banner still shows them.
  struct Dropout {
    SensorAlarm alarm;
    bool shown = true;
  };
  std::map<uint32_t, Dropout> dropouts_;  // guarded by alarms_mu_
  mutable std::mutex alarms_mu_;
  void EmitAlarms();
};

// "Recording YYYY-MM-DD hh:mm:ss" in local time.
std::string DefaultRecordingName(TimePoint now);

}  // namespace tarn::service
