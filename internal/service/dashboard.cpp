/*
 * Validates, normalises and stores the live dashboard's JSON document, and builds demo mode's
 * ready-made one. Free helpers check numbers, hashes and the document frame. NormaliseWidget and
 * NormaliseDashboard turn what the pages send into the stored shape, and WriteFileAtomically puts
 * text on disk through a temporary file and a rename. DashboardStore ties these together under one
 * mutex: Get, Save and SeedIfAbsent each first run LoadLocked, which reads and checks the file
 * once, sets an unreadable one aside and caches the result. Later calls work on that cached copy
 * and rewrite the whole file on each change. The TarnSensorService methods forward to the store,
 * or report it not ready when there is none.
 */
#include "internal/service/dashboard.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <set>

#include <fmt/format.h>

#include "common/log.h"
#include "common/text.h"
#include "internal/service/service.h"

namespace tarn::service {

namespace {

// Hash used wherever a sensor has none, so every stored channel carries a non-empty hash to key
// by.
constexpr const char* kNoHash = "00000000";
// These are byte limits measured with size(), so a multibyte UTF-8 character counts more than
// once.
constexpr size_t kMaxIdBytes = 100;
constexpr size_t kMaxHashBytes = 64;

// True for any byte below 0x20 or DEL; bytes of 0x80 and above pass, so UTF-8 text is allowed.
bool HasControl(std::string_view s) {
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7F) return true;
  }
  return false;
}

// Every validation failure carries kInvalidDashboard, which callers and tests check with Is().
Error Invalid(std::string text) { return Error(kInvalidDashboard, std::move(text)); }

// A whole number from lo to hi: an integer, or a float without a fraction (the pages' numbers are
// JavaScript doubles).
std::optional<int64_t> Whole(const Json& v, int64_t lo, int64_t hi) {
  if (v.is_number_unsigned()) {
    const auto u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(hi)) return std::nullopt;
    return static_cast<int64_t>(u);
  }
  if (v.is_number_integer()) {
    const auto s = v.get<int64_t>();
    if (s < lo || s > hi) return std::nullopt;
    return s;
  }
  // Example: 3.0 gives 3, while 2.5 fails because trunc gives 2.0; NaN and infinity fail isfinite
  // before any comparison.
  if (v.is_number_float()) {
    const double d = v.get<double>();
    if (!std::isfinite(d) || d != std::trunc(d) || d < static_cast<double>(lo) ||
        d > static_cast<double>(hi)) {
      return std::nullopt;
    }
    return static_cast<int64_t>(d);
  }
  return std::nullopt;
}

// `where` prefixes the key with its path, so key "w" with where "layout." and range 1..100 yields
// "layout.w must be a whole number from 1 to 100".
Result<int64_t> Field(const Json& obj, const char* key, int64_t lo, int64_t hi, std::string_view where) {
  auto it = obj.find(key);
  if (it == obj.end()) return Fail(Invalid(fmt::format("{}{} is missing", where, key)));
  auto n = Whole(*it, lo, hi);
  if (!n) return Fail(Invalid(fmt::format("{}{} must be a whole number from {} to {}", where, key, lo, hi)));
  return *n;
}

// A hash as the pages key sensors by: trimmed, "00000000" when empty.
Result<std::string> Hash(const Json* v, std::string_view fallback, std::string_view where) {
  // A missing or null hash takes the caller's fallback, which for a channel is the widget's own
  // hash. A present but blank one becomes kNoHash after trimming.
  if (v == nullptr || v->is_null()) return std::string(fallback);
  if (!v->is_string()) return Fail(Invalid(fmt::format("{}sensorHash must be a string", where)));
  std::string h(TrimSpace(v->get_ref<const std::string&>()));
  // The limit applies after trimming, so surrounding spaces never count against the 64 bytes.
  if (h.size() > kMaxHashBytes || HasControl(h)) {
    return Fail(Invalid(fmt::format("{}sensorHash is not a sensor hash", where)));
  }
  return h.empty() ? std::string(kNoHash) : h;
}

// Points into obj, so it is valid only while obj lives unchanged; it is null when the key is
// absent.
const Json* Find(const Json& obj, const char* key) {
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

Json Channel(int64_t serial, const std::string& hash, int64_t channel) {
  return Json{{"sensorId", serial}, {"sensorHash", hash}, {"channel", channel}};
}

// Reads a whole file; none when it does not exist.
Result<std::optional<std::string>> ReadWholeFile(const std::filesystem::path& file) {
  // O_CLOEXEC keeps the descriptor from leaking into processes spawned while the file is open.
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // A missing file is success with no text, which LoadLocked reads as nothing stored yet; any
    // other open error fails.
    if (errno == ENOENT) return std::optional<std::string>{};
    return Fail(Error::Format("open: {}", std::strerror(errno)));
  }
  std::string out;
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    // An interrupted read is retried rather than reported.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // errno is saved first because close may overwrite it.
      const int err = errno;
      ::close(fd);
      return Fail(Error::Format("read: {}", std::strerror(err)));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
    // The check follows each append, so reading stops at most one buffer past the limit instead of
    // loading a file of any size.
    if (out.size() > kMaxDashboardBytes) {
      ::close(fd);
      return Fail(Error::Format("larger than {} bytes", kMaxDashboardBytes));
    }
  }
  ::close(fd);
  return std::optional<std::string>(std::move(out));
}

// The document's frame: an object of this version with a list of widgets.
Status CheckFrame(const Json& doc) {
  if (!doc.is_object()) return Fail(Invalid("the dashboard must be a JSON object"));
  const Json* version = Find(doc, "version");
  // Whole gives nullopt for a non-number or an out-of-range value, which never equals
  // kDashboardVersion; a float 1.0 passes as version 1.
  if (version == nullptr || Whole(*version, 0, INT32_MAX) != kDashboardVersion) {
    return Fail(Invalid(fmt::format("version must be {}", kDashboardVersion)));
  }
  const Json* widgets = Find(doc, "widgets");
  if (widgets == nullptr || !widgets->is_array()) return Fail(Invalid("widgets must be a list"));
  // LoadLocked uses this same check, so a stored file with too many widgets is set aside as
  // unreadable rather than partly loaded.
  if (widgets->size() > kMaxDashboardWidgets) {
    return Fail(Invalid(fmt::format("more than {} widgets", kMaxDashboardWidgets)));
  }
  return Ok();
}

}  // namespace

Result<Json> NormaliseWidget(const Json& w) {
  if (!w.is_object()) return Fail(Invalid("a widget must be an object"));
  const Json* id = Find(w, "id");
  if (id == nullptr || !id->is_string() || id->get_ref<const std::string&>().empty() ||
      id->get_ref<const std::string&>().size() > kMaxIdBytes ||
      HasControl(id->get_ref<const std::string&>())) {
    return Fail(Invalid(fmt::format("id must be a text of 1 to {} characters", kMaxIdBytes)));
  }
  const Json* type = Find(w, "type");
  if (type == nullptr || !type->is_string() || (*type != "value" && *type != "trend")) {
    return Fail(Invalid("type must be \"value\" or \"trend\""));
  }

  // The widget's own sensor: the default of channels given without one.
  std::optional<int64_t> ownSerial;
  std::string ownHash = kNoHash;
  // A bad top-level sensorId or sensorHash is not an error yet: it just leaves ownSerial empty or
  // ownHash at kNoHash.
  if (const Json* s = Find(w, "sensorId"); s != nullptr) ownSerial = Whole(*s, 1, UINT32_MAX);
  if (auto h = Hash(Find(w, "sensorHash"), kNoHash, ""); h) ownHash = *h;

  Json channels = Json::array();
  // The key is the full (serial, hash, channel) triple, so one channel number under two hashes is
  // kept twice; the first occurrence keeps its place.
  std::set<std::tuple<int64_t, std::string, int64_t>> seen;
  auto add = [&](int64_t serial, const std::string& hash, int64_t channel) {
    if (seen.emplace(serial, hash, channel).second) channels.push_back(Channel(serial, hash, channel));
  };
  // A missing or null list is treated like an empty one and leads to the fallback below.
  if (const Json* list = Find(w, "channels"); list != nullptr && !list->is_null()) {
    if (!list->is_array()) return Fail(Invalid("channels must be a list"));
    if (list->size() > kMaxWidgetChannels) {
      return Fail(Invalid(fmt::format("more than {} channels", kMaxWidgetChannels)));
    }
    for (size_t i = 0; i < list->size(); i++) {
      const Json& c = (*list)[i];
      // Prefix for Field messages, e.g. "channels[2].channel must be a whole number from 1 to
      // 255".
      const std::string where = fmt::format("channels[{}].", i);
      if (c.is_number()) {
        // A bare number is a channel of the widget's own sensor.
        auto nb = Whole(c, 1, 255);
        // A bare number needs a valid top-level sensorId and a value from 1 to 255; otherwise the
        // whole widget fails.
        if (!nb || !ownSerial) return Fail(Invalid(fmt::format("channels[{}] is not a channel", i)));
        add(*ownSerial, ownHash, *nb);
        continue;
      }
      if (!c.is_object()) return Fail(Invalid(fmt::format("channels[{}] must be an object", i)));
      const auto serial = TRY(Field(c, "sensorId", 1, UINT32_MAX, where));
      // A channel without its own hash inherits the widget's trimmed hash.
      const auto hash = TRY(Hash(Find(c, "sensorHash"), ownHash, where));
      const auto nb = TRY(Field(c, "channel", 1, 255, where));
      add(serial, hash, nb);
    }
  }
  // Reached when the list is missing, null or empty. Unlike the defaults taken above, here an
  // invalid top-level sensorId or sensorHash fails the widget.
  if (channels.empty()) {
    // An older or partial shape: the widget's own channel.
    const auto serial = TRY(Field(w, "sensorId", 1, UINT32_MAX, ""));
    const auto hash = TRY(Hash(Find(w, "sensorHash"), kNoHash, ""));
    // The channel defaults to 1 when it is absent or null.
    int64_t nb = 1;
    if (const Json* c = Find(w, "channel"); c != nullptr && !c->is_null())
      nb = TRY(Field(w, "channel", 1, 255, ""));
    add(serial, hash, nb);
  }
  // A value widget shows one reading, so only its first channel after deduplication is kept; the
  // list order decides which one.
  if (*type == "value" && channels.size() > 1) channels.erase(channels.begin() + 1, channels.end());

  const Json* layout = Find(w, "layout");
  if (layout == nullptr || !layout->is_object()) return Fail(Invalid("layout must be an object"));
  // Layout values are rebuilt as whole numbers, so 3.0 is stored as 3 and any other layout keys
  // are dropped.
  const auto x = TRY(Field(*layout, "x", 0, 100, "layout."));
  const auto y = TRY(Field(*layout, "y", 0, 100000, "layout."));
  const auto wd = TRY(Field(*layout, "w", 1, 100, "layout."));
  const auto h = TRY(Field(*layout, "h", 1, 1000, "layout."));

  // channels cannot be empty here, because the fallback always adds one entry; its first entry is
  // repeated as the widget's sensorId, sensorHash and channel.
  const Json& first = channels.front();
  return Json{{"id", *id},
              {"type", *type},
              {"sensorId", first["sensorId"]},
              {"sensorHash", first["sensorHash"]},
              {"channel", first["channel"]},
              {"channels", std::move(channels)},
              {"layout", Json{{"x", x}, {"y", y}, {"w", wd}, {"h", h}}}};
}

Result<Json> NormaliseDashboard(const Json& doc) {
  TRY(CheckFrame(doc));
  Json widgets = Json::array();
  std::set<std::string> ids;
  // CheckFrame has already made sure this is an array of at most kMaxDashboardWidgets entries.
  const Json& list = doc["widgets"];
  for (size_t i = 0; i < list.size(); i++) {
    auto w = NormaliseWidget(list[i]);
    // Widget errors get their 1-based position as a prefix, e.g. "widget 1: type must be ...".
    if (!w) return Fail(Wrap(w.error(), fmt::format("widget {}: ", i + 1)));
    const std::string& id = (*w)["id"].get_ref<const std::string&>();
    // Ids are compared after normalisation, and the error names the later widget that repeats one.
    if (!ids.insert(id).second)
      return Fail(Invalid(fmt::format("widget {}: id \"{}\" is used twice", i + 1, id)));
    widgets.push_back(std::move(*w));
  }
  // Only version and widgets are written out; any other top-level keys are dropped.
  return Json{{"version", kDashboardVersion}, {"widgets", std::move(widgets)}};
}

Json EmptyDashboard() { return Json{{"version", kDashboardVersion}, {"widgets", Json::array()}}; }

// Laid out in 10 columns, so it also fits the grid of a window narrower than 1200 pixels.
Json DemoDashboard(const std::vector<DashboardSensor>& sensors) {
  Json widgets = Json::array();
  std::vector<Json> firsts;
  for (const auto& s : sensors) {
    // A sensor with serial 0 or no channels is skipped both for the tiles and for the lead trend.
    if (s.serial == 0 || s.channels < 1) continue;
    const std::string hash = s.hash.empty() ? kNoHash : s.hash;
    // At most four value tiles, two columns each, filling columns 0 to 7 of the top row.
    if (firsts.size() < 4) firsts.push_back(Channel(s.serial, hash, 1));
  }
  if (firsts.empty()) return EmptyDashboard();
  auto widget = [](std::string id, const char* type, Json channels, int x, int y, int w, int h) {
    const Json first = channels.front();
    return Json{{"id", std::move(id)},
                {"type", type},
                {"sensorId", first["sensorId"]},
                {"sensorHash", first["sensorHash"]},
                {"channel", first["channel"]},
                {"channels", std::move(channels)},
                {"layout", Json{{"x", x}, {"y", y}, {"w", w}, {"h", h}}}};
  };
  for (size_t i = 0; i < firsts.size(); i++) {
    // Ids run value-0-0001 to value-0-0004, the 1-based index in four hex digits.
    widgets.push_back(widget(fmt::format("value-0-{:04x}", i + 1), "value", Json::array({firsts[i]}),
                             static_cast<int>(2 * i), 0, 2, 5));
  }
  // firsts is non-empty, so at least one sensor passes this same test and the dereference finds
  // the first such sensor.
  const auto& lead = *std::find_if(sensors.begin(), sensors.end(),
                                   [](const DashboardSensor& s) { return s.serial != 0 && s.channels >= 1; });
  Json all = Json::array();
  // Capped at kMaxWidgetChannels so the trend still passes NormaliseWidget; a lead with 3 channels
  // gives channels 1, 2 and 3.
  for (int c = 1; c <= std::min<int>(lead.channels, static_cast<int>(kMaxWidgetChannels)); c++) {
    all.push_back(Channel(lead.serial, lead.hash.empty() ? kNoHash : lead.hash, c));
  }
  // The two trends sit side by side below the tiles, at x 0 and 5 and five columns wide each,
  // together filling the ten columns.
  widgets.push_back(widget("trend-0-0001", "trend", std::move(all), 0, 5, 5, 10));
  widgets.push_back(widget("trend-0-0002", "trend", Json(firsts), 5, 5, 5, 10));
  return Json{{"version", kDashboardVersion}, {"widgets", std::move(widgets)}};
}

Status WriteFileAtomically(const std::filesystem::path& file, std::string_view content) {
  namespace fs = std::filesystem;
  // A bare file name is written into the current folder.
  const fs::path dir = file.has_parent_path() ? file.parent_path() : fs::path(".");
  std::error_code ec;
  // An existing folder is not an error; this fails when, for example, a plain file stands where a
  // folder must go.
  fs::create_directories(dir, ec);
  if (ec) return Fail(Error::Format("{}: {}", dir.string(), ec.message()));

  // The temporary file lives in the target's folder so the rename stays within one filesystem and
  // replaces the target in one step; mkostemp fills in the six X.
  std::string tmp = (dir / (file.filename().string() + ".tmp-XXXXXX")).string();
  const int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return Fail(Error::Format("create {}: {}", tmp, std::strerror(errno)));
  // Used only while fd is open: it closes fd, removes the temporary file and reports the errno it
  // saved first.
  auto fail = [&](const char* what) {
    const int err = errno;
    ::close(fd);
    ::unlink(tmp.c_str());
    return Fail(Error::Format("{} {}: {}", what, tmp, std::strerror(err)));
  };
  size_t done = 0;
  // write may accept only part of the buffer, so the loop resumes from `done` until every byte is
  // out.
  while (done < content.size()) {
    const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail("write");
    done += static_cast<size_t>(n);
  }
  // Flushing before the rename means the file name never points at data that has not reached the
  // disk.
  if (::fsync(fd) != 0) return fail("sync");
  // fd is gone after close, so the failures below remove the temporary file directly.
  if (::close(fd) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return Fail(Error::Format("close {}: {}", tmp, std::strerror(err)));
  }
  if (::rename(tmp.c_str(), file.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return Fail(Error::Format("rename to {}: {}", file.string(), std::strerror(err)));
  }
  // The rename itself reaches the disk with the folder.
  if (const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
    (void)::fsync(dfd);
    ::close(dfd);
  }
  return Ok();
}

DashboardStore::DashboardStore(std::filesystem::path file) : file_(std::move(file)) {}

// Must run with mu_ held. loaded_ is set before any work, so the body runs once per store and a
// failed load is never retried.
void DashboardStore::LoadLocked() {
  if (loaded_) return;
  loaded_ = true;
  // This stays the result when nothing is stored, when reading fails or when the frame is bad.
  current_ = EmptyDashboard();

  std::string reason;
  Json readable;
  size_t skipped = 0;
  // A read error, such as a file over kMaxDashboardBytes, is handled like bad content: the file is
  // set aside and replaced.
  if (auto text = ReadWholeFile(file_); !text) {
    reason = text.error().Message();
  } else if (!*text) {
    return;  // nothing stored yet
  } else {
    // Once the file is found it counts as present even if its content is bad, so SeedIfAbsent does
    // not seed over it.
    exists_ = true;
    // With exceptions off, a parse failure, an empty file included, becomes a discarded value
    // instead of a throw.
    Json doc = Json::parse(**text, nullptr, /*allow_exceptions=*/false);
    if (doc.is_discarded()) {
      reason = "not JSON";
    } else if (auto frame = CheckFrame(doc); !frame) {
      reason = frame.error().Message();
    } else {
      // The readable widgets stay; the others are left out.
      readable = EmptyDashboard();
      std::set<std::string> ids;
      for (const Json& w : doc["widgets"]) {
        auto n = NormaliseWidget(w);
        // An invalid widget and a widget reusing a kept id are both skipped; the first widget with
        // an id wins.
        if (!n || !ids.insert((*n)["id"].get<std::string>()).second) {
          // Only the first fault is kept as the reason, for the log.
          if (reason.empty() && !n) reason = n.error().Message();
          if (reason.empty()) reason = "an id is used twice";
          skipped++;
          continue;
        }
        readable["widgets"].push_back(std::move(*n));
      }
      if (skipped == 0) {
        current_ = std::move(readable);
        return;
      }
    }
  }

  // Keep the unreadable document beside the new one, so nothing of it is lost.
  const std::filesystem::path aside = file_.string() + ".unreadable";
  std::error_code ec;
  // A failed rename only changes the log's wording through ec; the write below still goes ahead.
  std::filesystem::rename(file_, aside, ec);
  // With skipped widgets the readable ones are written, possibly none at all; otherwise the empty
  // dashboard set above is written.
  if (skipped > 0) {
    current_ = std::move(readable);
    problem_ = kDashboardPartlyRead;
  } else {
    problem_ = kDashboardReplaced;
  }
  auto written = WriteFileAtomically(file_, current_.dump(2) + "\n");
  // exists_ follows the write, so if no replacement could be written a later SeedIfAbsent may
  // still seed.
  exists_ = written.has_value();
  log::App().Warn("dashboard: {} could not be read ({}); {}{}", file_.string(), reason,
                  ec ? fmt::format("it could not be kept aside ({})", ec.message())
                     : fmt::format("kept as {}", aside.string()),
                  written ? fmt::format(", replaced by {} widgets", current_["widgets"].size())
                          : fmt::format(", and could not be replaced: {}", written.error().Message()));
}

// Returns a copy, so callers cannot change the cache; the problem text goes out with one answer
// and is then cleared.
Json DashboardStore::Get() {
  std::lock_guard lock(mu_);
  LoadLocked();
  Json out = current_;
  if (!problem_.empty()) {
    out["problem"] = problem_;
    problem_.clear();
  }
  return out;
}

Status DashboardStore::Save(const Json& document) {
  // Validation and the size check run before the lock, so invalid input never reaches the file or
  // the cache.
  Json doc = TRY(NormaliseDashboard(document));
  std::string text = doc.dump(2) + "\n";
  // The size is measured on the two-space-indented text that is written, the same text a later
  // load checks against this limit.
  if (text.size() > kMaxDashboardBytes) {
    return Fail(Invalid(fmt::format("the dashboard is larger than {} bytes", kMaxDashboardBytes)));
  }
  std::lock_guard lock(mu_);
  // Loading first means an unreadable stored file is set aside before this write replaces it.
  LoadLocked();
  // current_ changes only after the write succeeds, so a failed save leaves the cache and the disk
  // as they were.
  TRY(WriteFileAtomically(file_, text));
  exists_ = true;
  current_ = std::move(doc);
  return Ok();
}

Status DashboardStore::SeedIfAbsent(const Json& document) {
  Json doc = TRY(NormaliseDashboard(document));
  std::lock_guard lock(mu_);
  LoadLocked();
  // exists_ is true when the load found a file, even an unreadable one, or when any earlier call
  // wrote one; the document is then ignored.
  if (exists_) return Ok();
  TRY(WriteFileAtomically(file_, doc.dump(2) + "\n"));
  exists_ = true;
  current_ = std::move(doc);
  return Ok();
}

// The service's side: the bridge methods over the store.

Result<Json> TarnSensorService::GetDashboard() {
  // dashboard_ is null when the service was set up without a store, for example with no dashboard
  // file in its config.
  if (!dashboard_) return Fail(kDashboardNotReady);
  return dashboard_->Get();
}

Status TarnSensorService::SaveDashboard(const Json& document) {
  if (!dashboard_) return Fail(kDashboardNotReady);
  return dashboard_->Save(document);
}

Status TarnSensorService::SeedDashboard(const Json& document) {
  if (!dashboard_) return Fail(kDashboardNotReady);
  return dashboard_->SeedIfAbsent(document);
}

}  // namespace tarn::service
