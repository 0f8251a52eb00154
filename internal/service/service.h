// internal/service: TarnSensorService, the one object the pages reach through the bridge. It reads
// and changes storage, asks the sensor manager for live state and recording control, opens the
// records window, exports recordings to CSV and tells the pages when the recordings changed.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "internal/service/bridge.h"
#include "internal/service/csv_export.h"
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
  };

  explicit TarnSensorService(Config config);

  // The manager is set once it exists (after the service); until then the recording methods answer
  // "tarn service not ready". Safe to call while other threads use the service.
  void SetTarn(std::shared_ptr<tarn::Tarn> manager);
  std::shared_ptr<tarn::Tarn> GetTarn() const;
  const std::shared_ptr<db::Db>& Db() const { return config_.Db; }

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
                            std::string_view delimiter, const std::string& path);

 private:
  void Emit(const std::string& name);
  Result<std::string> ConfinedPath(const std::string& path) const;

  const Config config_;
  std::shared_ptr<tarn::Tarn> tarn_;  // guarded by tarn_mu_
  mutable std::mutex tarn_mu_;
};

// "Recording YYYY-MM-DD hh:mm:ss" in local time.
std::string DefaultRecordingName(TimePoint now);

}  // namespace tarn::service
