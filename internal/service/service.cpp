#include "internal/service/service.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <map>
#include <set>
#include <tuple>

#include <fmt/format.h>

#include "common/log.h"

namespace tarn::service {

namespace {

std::string_view TrimSpace(std::string_view s) {
  auto space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

std::string DefaultRecordingName(TimePoint now) {
  const time_t tt = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  localtime_r(&tt, &tm);
  return fmt::format("Recording {:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

TarnSensorService::TarnSensorService(Config config) : config_(std::move(config)) {}

void TarnSensorService::SetTarn(std::shared_ptr<tarn::Tarn> manager) {
  std::lock_guard lock(tarn_mu_);
  tarn_ = std::move(manager);
}

std::shared_ptr<tarn::Tarn> TarnSensorService::GetTarn() const {
  std::lock_guard lock(tarn_mu_);
  return tarn_;
}

void TarnSensorService::Emit(const std::string& name) {
  if (config_.Events) config_.Events->Emit(name, Json::array());
}

std::string TarnSensorService::AppVersion() const { return std::string(TrimSpace(config_.Version)); }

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
      if (auto wrapper = manager->GetDevice(id.serial); wrapper && wrapper->HashText() == id.hash) {
        d.Online = wrapper->IsOnline();
        d.Address = wrapper->Address();
      }
    }
    const auto doc = TRY(config_.Db->GetDeviceProperties(id.serial, id.hash));
    if (!doc.empty()) d.Properties = TRY(tarn::ParseDeviceProperties(doc));
    out.push_back(std::move(d));
  }
  return out;
}

Result<TimesValues> TarnSensorService::GetValues(uint32_t serial, std::string_view hash, uint8_t channel,
                                                 std::optional<TimePoint> from, std::optional<TimePoint> to,
                                                 bool shiftEnd, bool descending) {
  if (!config_.Db) return Fail(kDbNotReady);
  TimesValues tv;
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

RecordingState TarnSensorService::GetRecordingState() {
  auto manager = GetTarn();
  if (!manager) return {};
  auto state = manager->GetRecordingState();
  RecordingState out;
  out.Active = state.Active;
  if (state.Rec) out.Recording = recordingEntryFromTarn(*state.Rec);
  return out;
}

Result<std::vector<RecordingEntry>> TarnSensorService::GetRecordings() {
  std::vector<RecordingEntry> out;
  if (!config_.Db) return out;
  const auto recs = TRY(config_.Db->GetRecordings());
  out.reserve(recs.size());
  for (const auto& r : recs) out.push_back(recordingEntryFromDb(r));
  return out;
}

Result<std::optional<RecordingEntry>> TarnSensorService::GetRecording(int64_t id) {
  if (!config_.Db) return std::optional<RecordingEntry>{};
  const auto rec = TRY(config_.Db->GetRecording(id));
  if (!rec) return std::optional<RecordingEntry>{};
  return std::optional<RecordingEntry>(recordingEntryFromDb(*rec));
}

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

Result<RecordingEntry> TarnSensorService::StartRecording(std::string name, std::optional<Json> properties) {
  auto manager = GetTarn();
  if (!manager) return Fail(kTarnNotReady);
  if (name.empty()) name = DefaultRecordingName(std::chrono::system_clock::now());
  Json props = properties && !properties->is_null() ? std::move(*properties) : Json::object();
  if (!props.is_object()) return Fail(Error::New("recording properties must be an object"));
  std::string document;
  try {
    document = props.dump();
  } catch (const std::exception& e) {
    return Fail(Error::Format("json: {}", e.what()));
  }
  const auto rec = TRY(manager->StartRecording(name, document));
  Emit(kRecordingsChanged);
  return recordingEntryFromTarn(rec);
}

Result<std::optional<RecordingEntry>> TarnSensorService::StopRecording() {
  auto manager = GetTarn();
  if (!manager) return Fail(kTarnNotReady);
  const auto rec = TRY(manager->StopRecording());
  Emit(kRecordingsChanged);
  if (!rec) return std::optional<RecordingEntry>{};
  return std::optional<RecordingEntry>(recordingEntryFromTarn(*rec));
}

Status TarnSensorService::DeleteRecording(int64_t id) {
  if (id <= 0) return Fail(kRecordingIdNotPositive);
  if (!config_.Db) return Fail(kDbNotReady);
  if (auto manager = GetTarn()) {
    auto state = manager->GetRecordingState();
    if (state.Active && state.Rec && state.Rec->ID == id) return Fail(kDeleteActiveRecording);
  }
  TRY(config_.Db->DeleteRecording(id));
  TRY(config_.Db->PurgeDeactivatedUnreferencedDevices());
  Emit(kRecordingsChanged);
  return Ok();
}

Status TarnSensorService::DeactivateDevice(uint32_t serial, std::string_view hash) {
  if (serial == 0) return Fail(kSerialNotPositive);
  if (!config_.Db) return Fail(kDbNotReady);
  if (auto manager = GetTarn()) (void)manager->DeactivateDevice(serial);
  std::string h(TrimSpace(hash));
  if (h.empty()) h = db::kNoHash;
  const int64_t refs = TRY(config_.Db->CountRecordingReferences(serial, h));
  if (refs > 0) return config_.Db->SetDeviceDeactivated(serial, h, true);
  auto deleted = config_.Db->DeleteDevice(serial, h);
  auto purged = config_.Db->PurgeDeactivatedUnreferencedDevices();
  if (!deleted) return deleted;
  if (!purged) return Fail(purged.error());
  return Ok();
}

Status TarnSensorService::ShowRecordWindow() {
  std::shared_ptr<Window> w = config_.GetWindow ? config_.GetWindow(kRecordsWindow) : nullptr;
  if (!w) return Fail(kRecordWindowNotFound);
  w->Show();
  return Ok();
}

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
  if (rel.empty() || rel == "." || *rel.begin() == "..") return Fail(kExportPathOutside);
  return resolved.string();
}

Status TarnSensorService::ExportRecordingCSV(int64_t id, const std::vector<CSVExportChannel>& channels,
                                             std::string_view delimiter, const std::string& path) {
  if (!config_.Db) return Fail(kExportNotReady);
  if (id <= 0) return Fail(kInvalidRecordingId);
  if (channels.empty()) return Fail(kNoExportChannels);
  if (path.empty()) return Fail(kNoOutputPath);
  const std::string target = TRY(ConfinedPath(path));
  const char sep = ExportSeparator(delimiter);

  // Only this recording's values: from its start to its end, or to now while it runs.
  const auto rec = TRY(config_.Db->GetRecording(id));
  if (!rec) return Fail(Error::Format("recording {} not found", id));
  const TimePoint from = rec->start;
  const TimePoint to = rec->end.value_or(std::chrono::system_clock::now());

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
    if (ch.SensorId == 0 || ch.Channel == 0) continue;
    if (!seen.emplace(ch.SensorId, ch.SensorHash, ch.Channel).second) continue;
    std::string label = formatExportChannelLabel(ch.SensorId, ch.SensorHash, ch.Name, ch.Unit);
    labelUses[label]++;
    columns.push_back({ch, std::move(label)});
  }
  for (auto& col : columns) {
    if (labelUses[col.label] < 2) continue;
    std::string name(TrimSpace(col.ch.Name));
    name = name.empty() ? fmt::format("channel {}", col.ch.Channel)
                        : fmt::format("{} (channel {})", name, col.ch.Channel);
    col.label = formatExportChannelLabel(col.ch.SensorId, col.ch.SensorHash, name, col.ch.Unit);
  }

  std::vector<CSVExportRow> rows;
  for (const auto& col : columns) {
    TRY(config_.Db->GetValues(col.ch.SensorId, col.ch.SensorHash, col.ch.Channel, from, to, false, false,
                              [&](const db::TimeValue& v) {
                                rows.push_back({v.time, col.label, v.value});
                                return true;
                              }));
  }
  SortExportRows(rows);

  TRY(EnsureParentDirectory(target));
  const int fd = ::open(target.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return Fail(Error::Format("open {}: {}", target, std::strerror(errno)));
  FdWriter writer(fd);
  auto st = writeRecordingCSV(writer, sep, rows);
  ::close(fd);
  return st;
}

}  // namespace tarn::service
