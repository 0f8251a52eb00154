/*
 * Implements TarnSensorService: each method checks that storage (config_.Db) or the sensor manager
 * is present, delegates to it, converts the results into the records.h structs and emits events to
 * the pages after changes. Read methods without storage either return an empty result or fail with
 * kDbNotReady, depending on the method. The manager pointer is swapped under tarn_mu_ and copied
 * once per call through GetTarn, so each call keeps one manager even if SetTarn runs meanwhile.
 * The dropout alarm map is shared under alarms_mu_ and cleared when a recording stops. The CSV
 * export confines its output path, streams stored values into a file and can add metadata as
 * comment lines or a sidecar JSON file.
 */
#include "internal/service/service.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <map>
#include <set>
#include <span>
#include <tuple>

#include <fmt/format.h>

#include "common/timeutil.h"

#include "common/log.h"
#include "common/text.h"

namespace tarn::service {

// localtime_r fills tm in the local zone. tm_year counts from 1900 and tm_mon counts from 0, hence
// the +1900 and +1.
std::string DefaultRecordingName(TimePoint now) {
  const time_t tt = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  localtime_r(&tt, &tm);
  return fmt::format("Recording {:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

TarnSensorService::TarnSensorService(Config config) : config_(std::move(config)) {
  // Without a configured file, dashboard_ stays null.
  if (!config_.DashboardFile.empty()) dashboard_ = std::make_unique<DashboardStore>(config_.DashboardFile);
}

void TarnSensorService::SetTarn(std::shared_ptr<tarn::Tarn> manager) {
  std::lock_guard lock(tarn_mu_);
  tarn_ = std::move(manager);
}

std::shared_ptr<tarn::Tarn> TarnSensorService::GetTarn() const {
  std::lock_guard lock(tarn_mu_);
  return tarn_;
}

// Events carry an empty argument array. Nothing is sent when no event sink is configured.
void TarnSensorService::Emit(const std::string& name) {
  if (config_.Events) config_.Events->Emit(name, Json::array());
}

// The stopped event goes first, then the list-changed event, so the pages learn the reason before
// they reload the list.
void TarnSensorService::TellRecordingStopped(int64_t id, const std::string& reason) {
  if (config_.Events)
    config_.Events->Emit(kRecordingStopped, Json::array({Json{{"id", id}, {"reason", reason}}}));
  Emit(kRecordingsChanged);
}

// Surrounding whitespace in the configured version is removed.
std::string TarnSensorService::AppVersion() const { return std::string(TrimSpace(config_.Version)); }

// Without storage the list is empty rather than an error. A failure to read or parse any device's
// properties fails the whole call.
Result<std::vector<SensorDevice>> TarnSensorService::GetDevices() {
  std::vector<SensorDevice> out;
  if (!config_.Db) return out;
  auto manager = GetTarn();
  const auto ids = TRY(config_.Db->GetDevices());
  out.reserve(ids.size());
  for (const auto& id : ids) {
    SensorDevice d;
    d.Serial = id.serial;
    d.Hash = id.hash;
    if (manager) {
      // Live state is taken only when the manager's device with this serial has the same hash, so
      // a stored entry whose hash differs from the live device's stays offline with no address.
      if (auto wrapper = manager->GetDevice(id.serial); wrapper && wrapper->HashText() == id.hash) {
        d.Online = wrapper->IsOnline();
        d.Address = wrapper->Address();
      }
    }
    const auto doc = TRY(config_.Db->GetDeviceProperties(id.serial, id.hash));
    // An empty properties document leaves Properties unset, so to_json omits "properties".
    if (!doc.empty()) d.Properties = TRY(tarn::ParseDeviceProperties(doc));
    out.push_back(std::move(d));
  }
  return out;
}

Result<TimesValues> TarnSensorService::GetValues(uint32_t serial, std::string_view hash, uint8_t channel,
                                                 std::optional<TimePoint> from, std::optional<TimePoint> to,
                                                 bool shiftEnd, bool descending) {
  // Unlike GetDevices, missing storage is an error here.
  if (!config_.Db) return Fail(kDbNotReady);
  TimesValues tv;
  // The reservations are only a capacity hint. The callback appends time and value together, so
  // the two vectors stay the same length; returning true keeps the read going.
  tv.Time.reserve(1000);
  tv.Value.reserve(1000);
  TRY(config_.Db->GetValues(serial, hash, channel, from, to, shiftEnd, descending,
                            [&](const db::TimeValue& v) {
                              tv.Time.push_back(v.time);
                              tv.Value.push_back(v.value);
                              return true;
                            }));
  return tv;
}

Result<TimesValues> TarnSensorService::GetValuesReduced(uint32_t serial, std::string_view hash,
                                                        uint8_t channel, std::optional<TimePoint> from,
                                                        std::optional<TimePoint> to, int64_t maxPoints) {
  if (!config_.Db) return Fail(kDbNotReady);
  const auto values = TRY(config_.Db->GetValuesReduced(serial, hash, channel, from, to, maxPoints));
  TimesValues tv;
  tv.Time.reserve(values.size());
  tv.Value.reserve(values.size());
  for (const auto& v : values) {
    tv.Time.push_back(v.time);
    tv.Value.push_back(v.value);
  }
  return tv;
}

namespace {

// Splits storage pairs into two parallel vectors, where index i of Time belongs to index i of
// Value.
TimesValues ToTimesValues(const std::vector<db::TimeValue>& values) {
  TimesValues tv;
  tv.Time.reserve(values.size());
  tv.Value.reserve(values.size());
  for (const auto& v : values) {
    tv.Time.push_back(v.time);
    tv.Value.push_back(v.value);
  }
  return tv;
}

}  // namespace

Result<TimesValues> TarnSensorService::GetRecordingValues(int64_t recordingId, uint32_t serial,
                                                          std::string_view hash, uint8_t channel,
                                                          std::optional<TimePoint> from,
                                                          std::optional<TimePoint> to) {
  // The id is checked before storage, so a non-positive id fails even when storage is missing.
  if (recordingId <= 0) return Fail(kRecordingIdNotPositive);
  if (!config_.Db) return Fail(kDbNotReady);
  TimesValues tv;
  TRY(config_.Db->GetRecordingValues(recordingId, serial, hash, channel, from, to,
                                     [&](const db::TimeValue& v) {
                                       tv.Time.push_back(v.time);
                                       tv.Value.push_back(v.value);
                                       return true;
                                     }));
  return tv;
}

Result<TimesValues> TarnSensorService::GetRecordingValuesReduced(int64_t recordingId, uint32_t serial,
                                                                 std::string_view hash, uint8_t channel,
                                                                 std::optional<TimePoint> from,
                                                                 std::optional<TimePoint> to,
                                                                 int64_t maxPoints) {
  if (recordingId <= 0) return Fail(kRecordingIdNotPositive);
  if (!config_.Db) return Fail(kDbNotReady);
  return ToTimesValues(
      TRY(config_.Db->GetRecordingValuesReduced(recordingId, serial, hash, channel, from, to, maxPoints)));
}

// Without a manager the state is inactive with no recording.
RecordingState TarnSensorService::GetRecordingState() {
  auto manager = GetTarn();
  if (!manager) return {};
  auto state = manager->GetRecordingState();
  RecordingState out;
  out.Active = state.Active;
  if (state.Rec) out.Recording = recordingEntryFromTarn(*state.Rec);
  return out;
}

// Without storage the list is empty rather than an error.
Result<std::vector<RecordingEntry>> TarnSensorService::GetRecordings() {
  std::vector<RecordingEntry> out;
  if (!config_.Db) return out;
  const auto recs = TRY(config_.Db->GetRecordings());
  out.reserve(recs.size());
  for (const auto& r : recs) out.push_back(recordingEntryFromDb(r));
  return out;
}

// Both missing storage and an unknown id give an empty optional.
Result<std::optional<RecordingEntry>> TarnSensorService::GetRecording(int64_t id) {
  if (!config_.Db) return std::optional<RecordingEntry>{};
  const auto rec = TRY(config_.Db->GetRecording(id));
  if (!rec) return std::optional<RecordingEntry>{};
  return std::optional<RecordingEntry>(recordingEntryFromDb(*rec));
}

// Errors from reading or parsing properties are ignored here, unlike in GetDevices. The name falls
// back to "Sensor <serial>" when the document is missing, empty or unparsable, or when its name is
// empty.
Result<std::vector<RecordingSensor>> TarnSensorService::GetRecordingSensors(int64_t id) {
  std::vector<RecordingSensor> out;
  if (!config_.Db) return out;
  const auto stats = TRY(config_.Db->GetRecordingDeviceStats(id));
  out.reserve(stats.size());
  for (const auto& s : stats) {
    RecordingSensor rs;
    rs.Serial = s.serial;
    rs.Hash = s.hash;
    rs.NumberOfSamples = s.number_of_samples;
    if (auto doc = config_.Db->GetDeviceProperties(s.serial, s.hash); doc && !doc->empty()) {
      if (auto props = tarn::ParseDeviceProperties(*doc); props && !props->Name.empty())
        rs.Name = props->Name;
    }
    if (rs.Name.empty()) rs.Name = fmt::format("Sensor {}", s.serial);
    out.push_back(std::move(rs));
  }
  return out;
}

// An empty name gets the local-time default. Absent or null properties become {}, and anything
// that is not an object fails before the manager is called.
Result<RecordingEntry> TarnSensorService::StartRecording(std::string name, std::optional<Json> properties) {
  auto manager = GetTarn();
  if (!manager) return Fail(kTarnNotReady);
  if (name.empty()) name = DefaultRecordingName(std::chrono::system_clock::now());
  Json props = properties && !properties->is_null() ? std::move(*properties) : Json::object();
  if (!props.is_object()) return Fail(Error::New("recording properties must be an object"));
  std::string document;
  try {
    // nlohmann's dump throws on strings that are not valid UTF-8; that exception becomes an error
    // result.
    document = props.dump();
  } catch (const std::exception& e) {
    return Fail(Error::Format("json: {}", e.what()));
  }
  // The list-changed event is sent only after the manager succeeded.
  const auto rec = TRY(manager->StartRecording(name, document));
  Emit(kRecordingsChanged);
  return recordingEntryFromTarn(rec);
}

// If the manager fails, the method returns before the alarms are touched. The list-changed event
// is sent even when no recording was running and the result is empty.
Result<std::optional<RecordingEntry>> TarnSensorService::StopRecording() {
  auto manager = GetTarn();
  if (!manager) return Fail(kTarnNotReady);
  const auto rec = TRY(manager->StopRecording());
  // Alarms belong to the running recording.
  bool hadAlarms = false;
  {
    // The map is emptied under the lock. EmitAlarms runs after the lock is released, and only when
    // there was something to clear.
    std::lock_guard lock(alarms_mu_);
    hadAlarms = !dropouts_.empty();
    dropouts_.clear();
  }
  if (hadAlarms) EmitAlarms();
  Emit(kRecordingsChanged);
  if (!rec) return std::optional<RecordingEntry>{};
  return std::optional<RecordingEntry>(recordingEntryFromTarn(*rec));
}

// The running recording cannot be deleted. Without a manager that check is skipped.
Status TarnSensorService::DeleteRecording(int64_t id) {
  if (id <= 0) return Fail(kRecordingIdNotPositive);
  if (!config_.Db) return Fail(kDbNotReady);
  if (auto manager = GetTarn()) {
    auto state = manager->GetRecordingState();
    if (state.Active && state.Rec && state.Rec->ID == id) return Fail(kDeleteActiveRecording);
  }
  TRY(config_.Db->DeleteRecording(id));
  // Deleting a recording can leave deactivated devices with no recording referring to them; the
  // purge removes those.
  TRY(config_.Db->PurgeDeactivatedUnreferencedDevices());
  Emit(kRecordingsChanged);
  return Ok();
}

// The manager's deactivation result is ignored. A blank hash is stored as db::kNoHash.
Status TarnSensorService::DeactivateDevice(uint32_t serial, std::string_view hash) {
  if (serial == 0) return Fail(kSerialNotPositive);
  if (!config_.Db) return Fail(kDbNotReady);
  if (auto manager = GetTarn()) (void)manager->DeactivateDevice(serial);
  std::string h(TrimSpace(hash));
  if (h.empty()) h = db::kNoHash;
  const int64_t refs = TRY(config_.Db->CountRecordingReferences(serial, h));
  // A device still referenced by recordings is only marked deactivated, so those recordings keep
  // their device row; otherwise the device is deleted.
  if (refs > 0) return config_.Db->SetDeviceDeactivated(serial, h, true);
  auto deleted = config_.Db->DeleteDevice(serial, h);
  // The purge runs even when the delete failed. The delete error is reported first.
  auto purged = config_.Db->PurgeDeactivatedUnreferencedDevices();
  if (!deleted) return deleted;
  if (!purged) return Fail(purged.error());
  return Ok();
}

Status TarnSensorService::ShowRecordWindow() {
  // A missing lookup function and an unknown window both give kRecordWindowNotFound.
  std::shared_ptr<Window> w = config_.GetWindow ? config_.GetWindow(kRecordsWindow) : nullptr;
  if (!w) return Fail(kRecordWindowNotFound);
  w->Show();
  return Ok();
}

// Without an export root the path is returned unchanged. Relative paths are taken below the root.
// With root /exp, "../x.csv" resolves to /x.csv, its relative path starts with "..", and it fails.
// The root itself gives "." and also fails, since a folder is not a file.
Result<std::string> TarnSensorService::ConfinedPath(const std::string& path) const {
  if (config_.ExportRoot.empty()) return path;
  namespace fs = std::filesystem;
  std::error_code ec;
  const fs::path root = fs::weakly_canonical(fs::absolute(config_.ExportRoot, ec), ec);
  if (ec) return Fail(Error::Format("export folder: {}", ec.message()));
  fs::path p(path);
  if (p.is_relative()) p = root / p;
  // weakly_canonical resolves symbolic links of the part that exists, so a link inside the folder
  // cannot lead out of it.
  const fs::path resolved = fs::weakly_canonical(p, ec);
  if (ec) return Fail(Error::Format("output path: {}", ec.message()));
  auto rel = resolved.lexically_relative(root);
  // lexically_relative gives an empty path when no relative path exists between the two.
  if (rel.empty() || rel == "." || *rel.begin() == "..") return Fail(kExportPathOutside);
  return resolved.string();
}

// null gives the defaults, and null values inside the object keep the default for their key.
// Comparing a Json value with a string literal is false for non-strings, so a wrong type falls
// into the error branch.
Result<CSVExportOptions> ParseCSVExportOptions(const Json& j) {
  CSVExportOptions o;
  if (j.is_null()) return o;
  if (!j.is_object()) return Fail(Error::New("must be an object"));
  for (const auto& [key, v] : j.items()) {
    if (v.is_null()) continue;
    if (key == "time") {
      if (v == "utc") {
        o.localTime = false;
      } else if (v == "local") {
        o.localTime = true;
      } else {
        return Fail(Error::New("\"time\" must be \"utc\" or \"local\""));
      }
    } else if (key == "metadata") {
      if (v == "none") {
        o.metadata = ExportMetadata::kNone;
      } else if (v == "comments") {
        o.metadata = ExportMetadata::kComments;
      } else if (v == "sidecar") {
        o.metadata = ExportMetadata::kSidecar;
      } else {
        return Fail(Error::New("\"metadata\" must be \"none\", \"comments\" or \"sidecar\""));
      }
    } else if (key == "decimalComma" || key == "notes") {
      if (!v.is_boolean()) return Fail(Error::Format("\"{}\" must be true or false", key));
      (key == "notes" ? o.notes : o.decimalComma) = v.get<bool>();
    } else if (key == "from" || key == "to") {
      if (!v.is_string()) return Fail(Error::Format("\"{}\" must be an RFC 3339 time", key));
      auto t = ParseRFC3339(v.get_ref<const std::string&>());
      if (!t) return Fail(Error::Format("\"{}\": {}", key, t.error().Message()));
      (key == "from" ? o.from : o.to) = *t;
    } else {
      return Fail(Error::Format("unknown option \"{}\"", key));
    }
  }
  // from equal to to is allowed, which selects a single instant.
  if (o.from && o.to && *o.to < *o.from) return Fail(Error::New("\"to\" is before \"from\""));
  return o;
}

// Only a dot after the last slash counts as an extension, and ".csv" matches in any case. So
// "a.CSV" gives "a.json", "a.txt" gives "a.txt.json", and "dir.v1/data" gives "dir.v1/data.json".
std::string ExportSidecarPath(const std::string& csvPath) {
  const auto dot = csvPath.find_last_of('.');
  const auto slash = csvPath.find_last_of('/');
  if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) {
    std::string ext = csvPath.substr(dot);
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
    if (ext == ".csv") return csvPath.substr(0, dot) + ".json";
  }
  return csvPath + ".json";
}

namespace {

// One line of a metadata comment: line breaks would end the comment, so they become spaces.
std::string OneLine(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  return out;
}

}  // namespace

Status TarnSensorService::ExportRecordingCSV(int64_t id, const std::vector<CSVExportChannel>& channels,
                                             std::string_view delimiter, const std::string& path,
                                             const CSVExportOptions& options) {
  if (!config_.Db) return Fail(kExportNotReady);
  if (id <= 0) return Fail(kInvalidRecordingId);
  if (channels.empty()) return Fail(kNoExportChannels);
  if (path.empty()) return Fail(kNoOutputPath);
  const std::string target = TRY(ConfinedPath(path));
  CSVFormat format;
  // A comma decimal mark would clash with a comma separator, so ';' replaces whatever delimiter
  // was passed.
  format.separator = options.decimalComma ? ';' : ExportSeparator(delimiter);
  format.decimalComma = options.decimalComma;
  format.localTime = options.localTime;
  format.notesColumn = options.notes;
  // Used only for metadata times. The UTC branch formats with a zero offset.
  auto timeText = [&](TimePoint t) {
    return options.localTime ? FormatRFC3339Nano(t) : FormatRFC3339Nano(t, std::chrono::seconds(0));
  };

  // The export holds what belongs to the recording: every value stored under its id, whatever its
  // time (a wall-clock step while recording stamps values outside the start and end).
  const auto rec = TRY(config_.Db->GetRecording(id));
  if (!rec) return Fail(Error::Format("recording {} not found", id));
  std::vector<db::Note> notes;
  // Notes are loaded only when the notes column is requested.
  if (options.notes) notes = TRY(config_.Db->GetNotes(id));
  // Both bounds are inclusive, and values and notes are filtered alike.
  auto inRange = [&](TimePoint t) {
    return (!options.from || t >= *options.from) && (!options.to || t <= *options.to);
  };

  // The chosen channels, each once. Channels whose labels collide (same sensor, same name and
  // unit) would share one column; they get their channel number to tell them apart.
  struct Column {
    CSVExportChannel ch;
    std::string label;
  };
  std::vector<Column> columns;
  std::set<std::tuple<uint32_t, std::string, uint8_t>> seen;
  std::map<std::string, int> labelUses;
  for (const auto& ch : channels) {
    // A 0 SensorId or Channel is what ParseCSVExportChannel leaves for a missing key. Repeats of
    // the same serial, hash and channel are dropped, keeping the first.
    if (ch.SensorId == 0 || ch.Channel == 0) continue;
    if (!seen.emplace(ch.SensorId, ch.SensorHash, ch.Channel).second) continue;
    std::string label = formatExportChannelLabel(ch.SensorId, ch.SensorHash, ch.Name, ch.Unit);
    // Uses are counted before any renaming, so every member of a colliding pair is renamed. Two
    // channels of sensor 7, both named "Temp" with unit "C" on channels 1 and 2, become "Temp
    // (channel 1)" and "Temp (channel 2)"; a blank name becomes "channel N".
    labelUses[label]++;
    columns.push_back({ch, std::move(label)});
  }
  std::vector<db::SeriesKey> series;
  std::vector<std::string> labels;
  for (auto& col : columns) {
    if (labelUses[col.label] >= 2) {
      std::string name(TrimSpace(col.ch.Name));
      name = name.empty() ? fmt::format("channel {}", col.ch.Channel)
                          : fmt::format("{} (channel {})", name, col.ch.Channel);
      col.label = formatExportChannelLabel(col.ch.SensorId, col.ch.SensorHash, name, col.ch.Unit);
    }
    // series and labels stay index-aligned with columns, and the storage callbacks' series index
    // refers to this position.
    series.push_back({col.ch.SensorId, col.ch.SensorHash, col.ch.Channel});
    labels.push_back(col.label);
  }

  // What the numbers mean, per written column.
  auto metadata = [&](const CSVColumns& order) -> Result<Json> {
    Json meta{{"recording", rec->name}, {"start", timeText(rec->start)}};
    // A running recording has no end, written as null.
    meta["end"] = rec->end ? Json(timeText(*rec->end)) : Json(nullptr);
    if (options.from) meta["from"] = timeText(*options.from);
    if (options.to) meta["to"] = timeText(*options.to);
    meta["time"] = options.localTime ? "local" : "utc";
    Json cols = Json::array();
    auto manager = GetTarn();
    for (size_t c = 0; c < order.labels.size(); c++) {
      size_t i = 0;
      while (i < order.columnOf.size() && order.columnOf[i] != c) i++;
      const auto& ch = columns[i].ch;
      std::string sensor, firmware, address;
      const auto doc = TRY(config_.Db->GetDeviceProperties(ch.SensorId, ch.SensorHash));
      if (!doc.empty()) {
        if (auto props = tarn::ParseDeviceProperties(doc)) {
          sensor = props->Name;
          firmware = props->SwVers;
        }
      }
      if (manager) {
        if (auto w = manager->GetDevice(ch.SensorId); w && w->HashText() == ch.SensorHash)
          address = w->Address();
      }
      cols.push_back(Json{{"label", order.labels[c]},
                          {"serial", ch.SensorId},
                          {"hash", std::string(TrimSpace(ch.SensorHash))},
                          {"sensor", sensor},
                          {"channel", std::string(TrimSpace(ch.Name))},
                          {"unit", std::string(TrimSpace(ch.Unit))},
                          {"address", address},
                          {"firmware", firmware}});
    }
    meta["columns"] = std::move(cols);
    return meta;
  };
  // Top-level keys come in a fixed order and absent from/to are skipped. Non-string values such as
  // a null end print as empty. Column fields that are not strings, such as serial, print through
  // dump. Columns are numbered from 1.
  auto commentBlock = [](const Json& meta) {
    std::string out;
    for (const char* key : {"recording", "start", "end", "from", "to", "time"}) {
      if (!meta.contains(key)) continue;
      const Json& v = meta[key];
      out += fmt::format("# {}: {}\n", key, OneLine(v.is_string() ? v.get<std::string>() : ""));
    }
    size_t n = 0;
    for (const auto& col : meta["columns"]) {
      ++n;
      for (const char* key :
           {"label", "serial", "hash", "sensor", "channel", "unit", "address", "firmware"}) {
        const Json& v = col[key];
        out += fmt::format("# column {} {}: {}\n", n, key,
                           OneLine(v.is_string() ? v.get<std::string>() : v.dump()));
      }
    }
    return out;
  };

  // The channels are read side by side in time order and each line is written once its second is
  // complete, so memory stays the same however long the recording. The file is created once every
  // channel's read has begun: a storage that cannot be read leaves the disk untouched.
  int fd = -1;
  // These are filled only inside the start callback. If the read fails before it runs, out stays
  // empty and nothing is written or finished.
  std::optional<FdWriter> file;
  std::optional<CSVLineWriter> out;
  CSVColumns order;
  Json meta;
  size_t nextNote = 0;
  // Continues from where the last call stopped, so each note is considered once. Notes outside the
  // range are consumed without being written, and nullopt flushes all that remain.
  auto notesUpTo = [&](std::optional<TimePoint> t) {
    for (; nextNote < notes.size() && (!t || notes[nextNote].time <= *t); nextNote++) {
      if (inRange(notes[nextNote].time)) out->AddNote(notes[nextNote].time, notes[nextNote].text);
    }
  };
  // The first callback receives each series' first time before any value arrives. The second
  // receives each value together with its series index.
  const Status read = config_.Db->GetRecordingSeries(
      id, series,
      [&](std::span<const std::optional<TimePoint>> firstTimes) -> Status {
        // columnOf maps each series index to its written column.
        order = OrderExportColumns(labels, firstTimes);
        // Metadata is built before the file is opened, so a storage failure here leaves the disk
        // untouched. It is also kept for the sidecar.
        if (options.metadata != ExportMetadata::kNone) meta = TRY(metadata(order));
        TRY(EnsureParentDirectory(target));
        // O_TRUNC replaces an existing file; the 0666 mode is reduced by the umask.
        fd = ::open(target.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        if (fd < 0) return Fail(Error::Format("open {}: {}", target, std::strerror(errno)));
        file.emplace(fd);
        out.emplace(*file, format);
        if (options.metadata == ExportMetadata::kComments) out->Raw(commentBlock(meta));
        out->Header(order.labels);
        return Ok();
      },
      [&](size_t i, const db::TimeValue& v) {
        if (options.to && v.time > *options.to) return false;  // time order: nothing later belongs
        // Values before from are skipped but the read continues.
        if (!inRange(v.time)) return true;
        notesUpTo(v.time);
        out->Add(v.time, *order.columnOf[i], v.value);
        return out->Good();  // a failed write ends the read; Finish reports it
      });
  // The remaining notes are written only when the read succeeded.
  if (out && read) notesUpTo(std::nullopt);
  // Finish runs whenever the file was opened, and the descriptor is closed before either status is
  // checked. A read error takes precedence over a write error.
  const Status written = out ? out->Finish() : Ok();
  if (fd >= 0) ::close(fd);
  if (!read) return read;
  TRY(written);
  // The sidecar is written only after the CSV succeeded, from the meta built in the start
  // callback.
  if (options.metadata == ExportMetadata::kSidecar) {
    const std::string sidecar = ExportSidecarPath(target);
    const int sfd = ::open(sidecar.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (sfd < 0) return Fail(Error::Format("open {}: {}", sidecar, std::strerror(errno)));
    FdWriter w(sfd);
    // dump(2) indents the JSON by two spaces.
    const Status st = w.Write(meta.dump(2) + "\n");
    ::close(sfd);
    TRY(st);
  }
  return Ok();
}

}  // namespace tarn::service
