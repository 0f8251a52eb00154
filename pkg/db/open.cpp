// Opening the database file: what is done with a file that cannot be used, a file that cannot be
// written, an upgrade that removes rows, and recordings that an earlier run left open.
#include <sqlite3.h>

#include <array>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "common/log.h"
#include "common/timeutil.h"
#include "pkg/db/db_impl.h"
#include "pkg/db/schema.h"

namespace tarn::db::detail {
namespace {

namespace fs = std::filesystem;

log::Logger& Log() { return log::App(); }

// The journal files SQLite keeps next to a database file.
constexpr std::array<const char*, 3> kSideFiles = {"-wal", "-shm", "-journal"};

bool NonEmptyFile(const std::string& p) {
  std::error_code ec;
  auto n = fs::file_size(p, ec);
  return !ec && n > 0;
}

uint32_t Be(const unsigned char* p, int n) {
  uint32_t v = 0;
  for (int i = 0; i < n; ++i) v = (v << 8) | p[i];
  return v;
}

// What the file's first 100 bytes (SQLite's header) and its size say before SQLite reads it.
struct Probe {
  bool exists = false;
  uint64_t size = 0;
  bool walMode = false;
  std::string damage;  // why the file cannot be a usable database; empty when it may be one
};

Probe ProbeFile(const std::string& path) {
  Probe pr;
  std::error_code ec;
  auto st = fs::status(path, ec);
  if (ec || !fs::exists(st)) return pr;
  pr.exists = true;
  if (!fs::is_regular_file(st)) {
    pr.damage = "it is not a file";
    return pr;
  }
  pr.size = fs::file_size(path, ec);
  if (ec || pr.size == 0) return pr;

  std::array<unsigned char, 100> h{};
  std::ifstream in(path, std::ios::binary);
  if (!in) return pr;  // unreadable (permissions): SQLite reports it
  in.read(reinterpret_cast<char*>(h.data()), h.size());
  const auto got = static_cast<size_t>(in.gcount());

  static constexpr char kMagic[] = "SQLite format 3";  // followed by a NUL, which kMagic ends with
  if (std::memcmp(h.data(), kMagic, std::min(got, sizeof kMagic)) != 0) {
    pr.damage = "it is not a database file";
    return pr;
  }
  if (got < h.size()) {
    pr.damage = fmt::format("it is truncated ({} bytes)", pr.size);
    return pr;
  }
  uint32_t pageSize = Be(&h[16], 2);
  if (pageSize == 1) pageSize = 65536;
  if (pageSize < 512 || pageSize > 65536 || (pageSize & (pageSize - 1)) != 0) {
    pr.damage = "its header is damaged";
    return pr;
  }
  pr.walMode = h[18] == 2 && h[19] == 2;
  // The page count in the header is valid when the change counter equals "version valid for". A file
  // shorter than that lost its end, unless a journal still holds pages to be written back into it.
  const uint64_t pages = Be(&h[28], 4);
  const bool countValid = Be(&h[24], 4) == Be(&h[92], 4);
  const bool journalPending = NonEmptyFile(path + "-wal") || NonEmptyFile(path + "-journal");
  if (countValid && pages > 0 && !journalPending && pr.size < pages * pageSize) {
    pr.damage = fmt::format("it is truncated ({} of {} bytes)", pr.size, pages * pageSize);
  }
  return pr;
}

// Asked through SQLite's file layer, which also answers for read-only mounts (where root may not write).
bool Writable(const std::string& p) {
  sqlite3_vfs* vfs = sqlite3_vfs_find(nullptr);
  int res = 0;
  if (vfs == nullptr || vfs->xAccess(vfs, p.c_str(), SQLITE_ACCESS_READWRITE, &res) != SQLITE_OK)
    return false;
  return res != 0;
}

std::string FolderOf(const std::string& path) {
  fs::path dir = fs::path(path).parent_path();
  return dir.empty() ? std::string(".") : dir.string();
}

std::string Stamp() {
  std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm tm{};
  localtime_r(&now, &tm);
  return fmt::format("{:04}{:02}{:02}-{:02}{:02}{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// A free name next to `path`: "<stem>.<tag>-<date>-<time>[-n]<extension>".
std::string SiblingName(const std::string& path, std::string_view tag) {
  fs::path p(path);
  const std::string base = (p.parent_path() / p.stem()).string() + "." + std::string(tag) + "-" + Stamp();
  const std::string ext = p.extension().string();
  for (int n = 1;; ++n) {
    std::string candidate = n == 1 ? base + ext : fmt::format("{}-{}{}", base, n, ext);
    std::error_code ec;
    bool taken = fs::exists(candidate, ec);
    for (const char* side : kSideFiles) taken = taken || fs::exists(candidate + side, ec);
    if (!taken) return candidate;
  }
}

// Renames the file and its journal files; nothing is deleted.
Result<std::string> MoveAside(const std::string& path) {
  const std::string target = SiblingName(path, "unusable");
  std::error_code ec;
  fs::rename(path, target, ec);
  if (ec) return Fail(Error::Format("could not move {} aside: {}", path, ec.message()));
  for (const char* side : kSideFiles) {
    if (!fs::exists(path + side, ec)) continue;
    fs::rename(path + side, target + side, ec);
    if (ec) return Fail(Error::Format("could not move {}{} aside: {}", path, side, ec.message()));
  }
  return target;
}

// A consistent copy of the open file (WAL contents included) next to it.
Result<std::string> KeepCopy(Conn& c, const std::string& path) {
  const std::string target = SiblingName(path, "before-upgrade");
  const std::string name = target.rfind("file:", 0) == 0 ? "./" + target : target;
  sqlite3* dest = nullptr;
  int rc = sqlite3_open_v2(name.c_str(), &dest, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  if (rc == SQLITE_OK) {
    sqlite3_backup* b = sqlite3_backup_init(dest, "main", c.Raw(), "main");
    if (b == nullptr) {
      rc = sqlite3_errcode(dest);
    } else {
      rc = sqlite3_backup_step(b, -1);
      int fin = sqlite3_backup_finish(b);
      rc = rc == SQLITE_DONE ? fin : rc;
    }
  }
  std::string why = rc == SQLITE_OK ? "" : (dest != nullptr ? sqlite3_errmsg(dest) : sqlite3_errstr(rc));
  int closeRc = sqlite3_close(dest);
  if (rc == SQLITE_OK && closeRc != SQLITE_OK) {
    rc = closeRc;
    why = sqlite3_errstr(closeRc);
  }
  if (rc != SQLITE_OK) {
    std::error_code ec;
    fs::remove(target, ec);  // a partial copy of our own making
    return Fail(Error::Format("could not keep a copy of {} before upgrading it: {}", path, why));
  }
  return target;
}

// Errors that say the file's contents cannot be used, as opposed to errors of its surroundings (locked,
// full, read-only, input/output), after which the file must stay where it is.
bool IsContentError(const Error& e) { return Is(e, kCorrupt) || Is(e, kConstraint) || Is(e, kSqlite); }

Error Unusable(std::string why) { return Error(kUnusableFile, std::move(why)); }

Result<std::vector<std::string>> TableNames(Conn& c) {
  auto st = TRY(c.Prepare(
      "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite\\_%' ESCAPE '\\' "
      "ORDER BY name"));
  std::vector<std::string> names;
  while (TRY(st.Step())) names.push_back(st.Bytes(0));
  return names;
}

Result<std::string> PragmaText(Conn& c, std::string_view sql) {
  auto st = TRY(c.Prepare(sql));
  if (!TRY(st.Step())) return std::string();
  return st.Bytes(0);
}

// Sets the journal mode and checks the answer: SQLite answers the mode in force, which differs from the
// one asked for where it is refused (WAL needs shared memory that some file systems do not offer).
Result<std::string> SetJournal(Conn& c, const std::string& path, Journal journal) {
  const char* want = journal == Journal::kWal ? "wal" : "delete";
  auto answer =
      PragmaText(c, journal == Journal::kWal ? "PRAGMA journal_mode = WAL" : "PRAGMA journal_mode = DELETE");
  if (!answer) {
    if (!Is(answer.error(), kBusy)) return Fail(answer.error());
    // Another process holds the file: keep its mode.
    Log().Warn("database file {}: journal mode not set, the file is locked ({})", path, answer.error());
    return PragmaText(c, "PRAGMA journal_mode");
  }
  if (*answer != want) {
    Log().Warn(
        "database file {} refused the {} journal and keeps \"{}\": long chart reads and exports may delay "
        "storing values",
        path, want, *answer);
  }
  return answer;
}

Result<std::unique_ptr<Conn>> TryOpen(const std::string& path, bool vacuum, Journal journal,
                                      OpenReport& report, OpenMode& mode) {
  const Probe probe = ProbeFile(path);
  if (!probe.damage.empty()) return Fail(Unusable(probe.damage));
  if (probe.exists && probe.size == 0)
    Log().Info("database file {} is empty; setting up a new database in it", path);

  const std::string dir = FolderOf(path);
  std::error_code ec;
  const bool dirWritable = Writable(dir);
  if (!probe.exists && !dirWritable && fs::is_directory(dir, ec)) {
    return Fail(Error(kReadOnly,
                      fmt::format("cannot create the database file {}: its folder cannot be written", path)));
  }
  mode = OpenMode{};
  mode.journal = journal;
  mode.readOnly = probe.exists && (!dirWritable || !Writable(path));
  mode.immutable = mode.readOnly && !dirWritable && probe.walMode;

  // Content errors from here on mean the file cannot be used; the surroundings' errors pass through.
  auto fail = [](Error e) -> Result<std::unique_ptr<Conn>> {
    if (Is(e, kCorrupt)) return Fail(Error::WrapAs(kUnusableFile, std::move(e), "it is damaged: "));
    return Fail(std::move(e));
  };

  auto opened = Conn::Open(path, mode);
  if (!opened) return fail(opened.error());
  std::unique_ptr<Conn> conn = std::move(*opened);

  auto tables = TableNames(*conn);
  if (!tables) return fail(tables.error());
  const bool ours = std::any_of(tables->begin(), tables->end(), [](const std::string& t) {
    return t == "recording" || t == "device" || t == "time_series";
  });
  if (!tables->empty() && !ours) {
    return Fail(Unusable(fmt::format("it holds another program's tables ({})", fmt::join(*tables, ", "))));
  }

  auto journalMode =
      mode.readOnly ? PragmaText(*conn, "PRAGMA journal_mode") : SetJournal(*conn, path, journal);
  if (!journalMode) return fail(journalMode.error());
  report.journalMode = *journalMode;

  auto plan = PlanSchema(*conn);
  if (!plan) return fail(plan.error());
  if (mode.readOnly && plan->OnlyNotesMissing()) {
    Log().Info(
        "database file {} was written before notes existed and cannot be written: it is read without notes",
        path);
  } else if (!plan->Empty()) {
    if (mode.readOnly) {
      return Fail(
          Error(kReadOnly, fmt::format("database file {} needs an upgrade but cannot be written", path)));
    }
    if (plan->RemovesRows()) {
      const std::string copy = TRY(KeepCopy(*conn, path));
      report.copies.push_back(copy);
      Log().Warn("upgrading database file {} removes {} stored rows; kept a copy of it as {}", path,
                 plan->deviceRowsDropped + plan->seriesRowsDropped + plan->seriesValuesReplaced, copy);
    }
    if (auto s = MigrateSchema(*conn, *plan); !s) {
      if (IsContentError(s.error())) {
        return Fail(Error::WrapAs(kUnusableFile, s.error(), "it cannot be brought up to date: "));
      }
      return Fail(s.error());
    }
  }

  report.readOnly = mode.readOnly;
  if (mode.readOnly) {
    Log().Warn("database file {} cannot be written ({}): recordings cannot be stored", path,
               dirWritable ? "the file is read-only" : "its folder is read-only");
    return conn;
  }

  // A recording still open now was left so by a run that ended without closing the file (a crash, a
  // kill, a power cut); its end is the last value it holds. Failing here costs nothing but the end time.
  // Another process holding the file's write lock is likely still using the recording: no waiting for it.
  sqlite3_busy_timeout(conn->Raw(), 0);
  auto open = OpenRecordings(*conn);
  auto ended = open ? EndAtLastValue(*conn, *open) : Result<std::vector<int64_t>>(Fail(open.error()));
  sqlite3_busy_timeout(conn->Raw(), kBusyTimeoutMs);
  if (ended) {
    report.closedRecordings = std::move(*ended);
  } else {
    Log().Warn("database file {}: recordings left open by an earlier run not ended: {}", path, ended.error());
  }

  if (vacuum) TRY(conn->Exec("VACUUM"));
  return conn;
}

}  // namespace

Result<std::vector<int64_t>> OpenRecordings(Conn& c) {
  auto st = TRY(c.Prepare("SELECT id FROM recording WHERE end_time_ms IS NULL ORDER BY id"));
  std::vector<int64_t> ids;
  while (TRY(st.Step())) ids.push_back(st.Int(0));
  return ids;
}

Result<std::vector<int64_t>> EndAtLastValue(Conn& c, const std::vector<int64_t>& ids) {
  std::vector<int64_t> ended;
  if (ids.empty()) return ended;
  TRY(c.Exec("BEGIN IMMEDIATE"));
  Status body = [&]() -> Status {
    for (int64_t id : ids) {
      auto q =
          TRY(c.Prepare("SELECT name, start_time_ms, (SELECT max(time_ms) FROM time_series WHERE "
                        "recording_id = recording.id) "
                        "FROM recording WHERE id = ? AND end_time_ms IS NULL"));
      q.Bind(1, id);
      if (!TRY(q.Step())) continue;
      const std::string name = q.Bytes(0);
      const int64_t start = q.Int(1);
      const bool empty = q.IsNull(2);
      const int64_t end = empty ? start : std::max(start, q.Int(2));
      auto up = TRY(c.Prepare("UPDATE recording SET end_time_ms = ? WHERE id = ?"));
      up.Bind(1, end).Bind(2, id);
      TRY(up.Exec());
      Log().Info("recording {} \"{}\" was left open; ended it at {} ({})", id, name,
                 FormatRFC3339Nano(FromMillis(end)),
                 empty ? "its start, it holds no value" : "its last stored value");
      ended.push_back(id);
    }
    return Ok();
  }();
  if (!body) {
    c.RollbackIfOpen();
    return Fail(body.error());
  }
  if (auto s = c.Exec("COMMIT"); !s) {
    c.RollbackIfOpen();
    return Fail(s.error());
  }
  return ended;
}

Status OpenFile(Db::Impl& impl, const std::string& path, bool vacuum, Journal journal) {
  OpenReport report;
  OpenMode mode;
  auto conn = TryOpen(path, vacuum, journal, report, mode);
  if (!conn && Is(conn.error(), kUnusableFile)) {
    const std::string problem = conn.error().Message();
    const std::string moved = TRY(MoveAside(path));
    Log().Error("database file {} cannot be used, {}; moved it to {} and started a new one", path, problem,
                moved);
    report = OpenReport{};
    report.problem = problem;
    report.movedAside = moved;
    conn = TryOpen(path, vacuum, journal, report, mode);
  }
  if (!conn) return Fail(conn.error());
  impl.mode = mode;
  impl.report = std::move(report);
  impl.pool = std::make_shared<Pool>(path, mode, std::move(*conn));
  return Ok();
}

}  // namespace tarn::db::detail
