// internal/service dashboard: the live dashboard's widgets (type, channels, grid place and size) kept in
// the data folder as one JSON document, so that a dashboard built once is there after a restart.
//
// The document: {"version": 1, "widgets": [{"id", "type": "value"|"trend", "sensorId", "sensorHash",
// "channel", "channels": [{"sensorId", "sensorHash", "channel"}], "layout": {"x", "y", "w", "h"}}]}.
// It is written whole, atomically (a temporary file renamed over the old one), and validated on read.
// A document that cannot be read is kept beside it (".unreadable"), replaced by an empty dashboard (or
// by its readable widgets), and reported once: in the log and with the next GetDashboard answer.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "internal/service/bridge.h"

namespace tarn::service {

inline constexpr const char* kDashboardFile = "dashboard.json";
// The desktop app's demo mode keeps its dashboard apart from the user's.
inline constexpr const char* kDemoDashboardFile = "dashboard-demo.json";
inline constexpr int kDashboardVersion = 1;
// Bounds of what a page may store: far beyond any real dashboard, small enough to read at once.
inline constexpr size_t kMaxDashboardWidgets = 500;
inline constexpr size_t kMaxWidgetChannels = 64;
inline constexpr size_t kMaxDashboardBytes = 1 << 20;

inline constexpr ErrorKind kDashboardNotReady{"dashboard store not ready"};
inline constexpr ErrorKind kInvalidDashboard{"invalid dashboard"};

// The text the pages show once when the saved dashboard could not be read.
inline constexpr const char* kDashboardReplaced =
    "The saved dashboard could not be read and was replaced by an empty one.";
inline constexpr const char* kDashboardPartlyRead =
    "Some widgets of the saved dashboard could not be read and were left out.";

// One widget checked and brought into the stored shape (unknown keys dropped, hashes trimmed, the
// first channel repeated as "sensorId"/"sensorHash"/"channel", a value widget keeping one channel).
Result<Json> NormaliseWidget(const Json& widget);

// A whole document as the pages send it, checked and normalised; the error names the first fault.
Result<Json> NormaliseDashboard(const Json& document);

// The empty dashboard.
Json EmptyDashboard();

// A sensor of demo mode, for the ready-made dashboard.
struct DashboardSensor {
  uint32_t serial = 0;
  std::string hash;
  int channels = 0;
};

// Demo mode's ready-made dashboard: a value tile of the first channel of each of the first four
// sensors, a trend of every channel of the first sensor and a trend comparing the first channels.
Json DemoDashboard(const std::vector<DashboardSensor>& sensors);

// Writes `content` to `file` so that the file holds either its old or its new content, whatever
// happens: a temporary file in the same folder, flushed to disk, renamed over `file`.
Status WriteFileAtomically(const std::filesystem::path& file, std::string_view content);

// The stored document. Thread-safe; the file is read once and then kept in memory (this store is its
// only writer).
class DashboardStore {
 public:
  explicit DashboardStore(std::filesystem::path file);

  // {"version": 1, "widgets": [...]} and, in the first answer after an unreadable document was found,
  // "problem": a text for the user.
  Json Get();
  // Validates and stores a document; an invalid one is an error and changes nothing.
  Status Save(const Json& document);
  // Stores `document` when no dashboard has been stored yet (demo mode's ready-made one).
  Status SeedIfAbsent(const Json& document);

  const std::filesystem::path& File() const { return file_; }

 private:
  void LoadLocked();

  std::mutex mu_;
  const std::filesystem::path file_;
  bool loaded_ = false;
  bool exists_ = false;
  Json current_;
  std::string problem_;  // reported with the next Get, then cleared
};

}  // namespace tarn::service
