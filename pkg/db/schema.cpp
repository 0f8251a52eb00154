// The schema of the four tables and the migration of files written by earlier generations.
//
// Bringing a file up to date is planned first with reads only, so that a current file (also a
// read-only one) is never written at opening. The changes then run in one transaction with foreign-key
// enforcement off: either the whole migration is in force or none of it, and dropping an old table
// never cascades into the values that reference it.
#include <map>

#include "common/log.h"
#include "pkg/db/db_impl.h"
#include "pkg/db/schema.h"

namespace tarn::db::detail {
namespace {

constexpr const char* kCreateRecording = R"(CREATE TABLE IF NOT EXISTS recording (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  name TEXT NOT NULL,
  start_time_ms INTEGER NOT NULL,
  end_time_ms INTEGER,
  properties JSON NOT NULL DEFAULT '{}'
))";

constexpr const char* kCreateDevice = R"(CREATE TABLE device (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  serial INTEGER NOT NULL,
  hash TEXT NOT NULL,
  properties JSON NOT NULL DEFAULT '{}',
  settings JSON NOT NULL DEFAULT '{}',
  is_deactivated INTEGER NOT NULL DEFAULT 0,
  deactivated_at_ms INTEGER,
  UNIQUE(serial, hash)
))";

constexpr const char* kCreateTimeSeries = R"(CREATE TABLE time_series (
  serial INTEGER NOT NULL,
  hash TEXT NOT NULL,
  channel INTEGER NOT NULL,
  time_ms INTEGER NOT NULL,
  value REAL NOT NULL,
  recording_id INTEGER,
  PRIMARY KEY (serial, hash, channel, time_ms),
  FOREIGN KEY(serial, hash) REFERENCES device(serial, hash) ON DELETE CASCADE,
  FOREIGN KEY(recording_id) REFERENCES recording(id) ON DELETE CASCADE
))";

// Notes a user (or the program, when a sensor drops out) attaches to a recording. A table of its own
// that references recording, so that adding it changes none of the older tables: a program that knows
// only those still opens a file that has notes, and deleting a recording there takes its notes along.
constexpr const char* kCreateRecordingNote = R"(CREATE TABLE IF NOT EXISTS recording_note (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  recording_id INTEGER NOT NULL,
  time_ms INTEGER NOT NULL,
  text TEXT NOT NULL,
  kind TEXT NOT NULL DEFAULT 'user',
  FOREIGN KEY(recording_id) REFERENCES recording(id) ON DELETE CASCADE
))";

struct IndexDef {
  const char* name;
  const char* sql;
};
constexpr IndexDef kIndexes[] = {
    {"idx_recording_start_time_ms",
     "CREATE INDEX IF NOT EXISTS idx_recording_start_time_ms ON recording(start_time_ms)"},
    {"idx_device_serial", "CREATE INDEX IF NOT EXISTS idx_device_serial ON device(serial)"},
    {"idx_time_series_serial_channel_time",
     "CREATE INDEX IF NOT EXISTS idx_time_series_serial_channel_time ON time_series(serial, channel, "
     "time_ms)"},
    {"idx_time_series_recording",
     "CREATE INDEX IF NOT EXISTS idx_time_series_recording ON time_series(recording_id, serial, channel, "
     "time_ms)"},
    {"idx_recording_note_recording",
     "CREATE INDEX IF NOT EXISTS idx_recording_note_recording ON recording_note(recording_id, time_ms)"},
};

Result<int64_t> Count(Conn& c, std::string_view sql) {
  auto st = TRY(c.Prepare(sql));
  if (!TRY(st.Step())) return 0;
  return st.Int(0);
}

Result<bool> HashDeclaredNotNull(Conn& c, std::string_view table) {
  auto st = TRY(c.Prepare("SELECT \"notnull\" FROM pragma_table_info(?) WHERE name = 'hash'"));
  st.BindText(1, table);
  if (!TRY(st.Step())) return false;
  return st.Int(0) != 0;
}

Result<bool> IndexExists(Conn& c, std::string_view name) {
  auto st = TRY(c.Prepare("SELECT 1 FROM sqlite_master WHERE type = 'index' AND name = ? LIMIT 1"));
  st.BindText(1, name);
  return st.Step();
}

// Two device rows of one serial whose hashes were both NULL (UNIQUE lets NULLs repeat), or a NULL row
// beside a row with the empty hash, would collide once NULL becomes ''. They are merged into one row: the
// row that already has the empty hash, else the oldest; documents the survivor lacks come from the newest
// row that has them; the device is deactivated only when every row was.
Status MergeNullHashDevices(Conn& c) {
  struct Row {
    int64_t id;
    bool nullHash;
    Bytes properties, settings;
    bool deactivated;
    std::optional<int64_t> deactivatedAt;
  };
  std::map<int64_t, std::vector<Row>> bySerial;
  {
    auto st = TRY(
        c.Prepare("SELECT id, serial, hash IS NULL, properties, settings, is_deactivated, deactivated_at_ms "
                  "FROM device WHERE hash IS NULL OR hash = '' ORDER BY serial, id"));
    while (TRY(st.Step())) {
      Row r{st.Int(0), st.Int(2) != 0, st.Bytes(3), st.Bytes(4), st.Int(5) != 0, std::nullopt};
      if (!st.IsNull(6)) r.deactivatedAt = st.Int(6);
      bySerial[st.Int(1)].push_back(std::move(r));
    }
  }
  auto usable = [](const Bytes& doc) { return !doc.empty() && doc != "{}"; };
  for (auto& [serial, rows] : bySerial) {
    size_t keep = 0;
    for (size_t i = 0; i < rows.size(); ++i) {
      if (!rows[i].nullHash) keep = i;
    }
    Row merged = rows[keep];
    bool allDeactivated = true;
    std::optional<int64_t> lastDeactivation;
    for (size_t i = rows.size(); i-- > 0;) {  // newest first
      const Row& r = rows[i];
      if (!usable(merged.properties) && usable(r.properties)) merged.properties = r.properties;
      if (!usable(merged.settings) && usable(r.settings)) merged.settings = r.settings;
      allDeactivated = allDeactivated && r.deactivated;
      if (r.deactivatedAt && (!lastDeactivation || *r.deactivatedAt > *lastDeactivation)) {
        lastDeactivation = r.deactivatedAt;
      }
    }
    if (rows.size() > 1) {
      log::App().Warn("database upgrade: {} device rows of serial {} without hash merged into one",
                      rows.size(), serial);
    }
    for (size_t i = 0; i < rows.size(); ++i) {
      if (i == keep) continue;
      auto del = TRY(c.Prepare("DELETE FROM device WHERE id = ?"));
      del.Bind(1, rows[i].id);
      TRY(del.Exec());
    }
    auto up =
        TRY(c.Prepare("UPDATE device SET hash = '', properties = ?, settings = ?, is_deactivated = ?, "
                      "deactivated_at_ms = ? WHERE id = ?"));
    up.BindBlob(1, merged.properties.empty() ? Bytes("{}") : merged.properties);
    up.BindBlob(2, merged.settings.empty() ? Bytes("{}") : merged.settings);
    up.Bind(3, int64_t{allDeactivated ? 1 : 0});
    if (allDeactivated && lastDeactivation) {
      up.Bind(4, *lastDeactivation);
    } else {
      up.BindNull(4);
    }
    up.Bind(5, merged.id);
    TRY(up.Exec());
  }
  return Ok();
}

// Values of one serial, channel and millisecond whose hashes are NULL or '' collide once NULL becomes
// ''. The one written last (highest rowid) stays, as a later store of the same millisecond replaces the
// earlier one; the caller has kept a copy of the file first.
#define TARN_COLLIDING_NULL_HASH_VALUES                                                 \
  "FROM time_series AS t WHERE (t.hash IS NULL OR t.hash = '') AND EXISTS ("            \
  "SELECT 1 FROM time_series AS u WHERE u.serial = t.serial AND u.channel = t.channel " \
  "AND u.time_ms = t.time_ms AND (u.hash IS NULL OR u.hash = '') AND u.rowid > t.rowid)"
// Statements are cached by their text, so both are constants.
constexpr const char* kCountCollidingValues = "SELECT count(*) " TARN_COLLIDING_NULL_HASH_VALUES;
constexpr const char* kDeleteCollidingValues = "DELETE " TARN_COLLIDING_NULL_HASH_VALUES;
#undef TARN_COLLIDING_NULL_HASH_VALUES

}  // namespace

Result<bool> TableExists(Conn& c, std::string_view table) {
  auto st = TRY(c.Prepare("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ? LIMIT 1"));
  st.BindText(1, table);
  return st.Step();
}

Result<bool> ColumnExists(Conn& c, std::string_view table, std::string_view column) {
  // The table-valued form of table_info takes the table name as a bound parameter.
  auto st = TRY(c.Prepare("SELECT name FROM pragma_table_info(?)"));
  st.BindText(1, table);
  while (TRY(st.Step())) {
    if (st.Bytes(0) == column) return true;
  }
  return false;
}

bool SchemaPlan::Empty() const {
  return !createRecording && !createRecordingNote && device == TableStep::kKeep &&
         timeSeries == TableStep::kKeep && !addIsDeactivated && !addDeactivatedAt && !deviceNullHashes &&
         !seriesNullHashes && missingIndexes.empty();
}

bool SchemaPlan::OnlyNotesMissing() const {
  SchemaPlan rest = *this;
  rest.createRecordingNote = false;
  std::erase_if(rest.missingIndexes, [](const char* sql) {
    return std::string_view(sql).find("recording_note") != std::string_view::npos;
  });
  return createRecordingNote && rest.Empty();
}

Result<SchemaPlan> PlanSchema(Conn& c) {
  SchemaPlan p;
  p.createRecording = !TRY(TableExists(c, "recording"));
  p.createRecordingNote = !TRY(TableExists(c, "recording_note"));

  if (!TRY(TableExists(c, "device"))) {
    p.device = TableStep::kCreate;
  } else {
    bool hasId = TRY(ColumnExists(c, "device", "id"));
    bool hasHash = TRY(ColumnExists(c, "device", "hash"));
    if (hasId && hasHash) {
      p.addIsDeactivated = !TRY(ColumnExists(c, "device", "is_deactivated"));
      p.addDeactivatedAt = !TRY(ColumnExists(c, "device", "deactivated_at_ms"));
      if (!TRY(HashDeclaredNotNull(c, "device"))) {
        p.deviceNullHashes = TRY(Count(c, "SELECT EXISTS (SELECT 1 FROM device WHERE hash IS NULL)")) != 0;
      }
    } else {
      // A table of the generation keyed by serial alone cannot hold the current identities.
      p.device = TableStep::kRebuild;
      p.deviceRowsDropped = TRY(Count(c, "SELECT count(*) FROM device"));
    }
  }

  if (!TRY(TableExists(c, "time_series"))) {
    p.timeSeries = TableStep::kCreate;
  } else {
    bool hasHash = TRY(ColumnExists(c, "time_series", "hash"));
    bool hasRecording = TRY(ColumnExists(c, "time_series", "recording_id"));
    // Only a table whose hash column may hold NULL is searched (a search reads every value).
    if (hasHash && hasRecording) {
      if (!TRY(HashDeclaredNotNull(c, "time_series"))) {
        p.seriesNullHashes =
            TRY(Count(c, "SELECT EXISTS (SELECT 1 FROM time_series WHERE hash IS NULL)")) != 0;
      }
      if (p.seriesNullHashes) {
        p.seriesValuesReplaced = TRY(Count(c, kCountCollidingValues));
      }
    } else {
      p.timeSeries = TableStep::kRebuild;
      p.seriesRowsDropped = TRY(Count(c, "SELECT count(*) FROM time_series"));
    }
  }

  for (const auto& idx : kIndexes) {
    if (!TRY(IndexExists(c, idx.name))) p.missingIndexes.push_back(idx.sql);
  }
  return p;
}

Status ApplySchema(Conn& c, const SchemaPlan& p) {
  TRY(c.Exec(kCreateRecording));

  switch (p.device) {
    case TableStep::kCreate:
      TRY(c.Exec(kCreateDevice));
      break;
    case TableStep::kRebuild:
      TRY(c.Exec("DROP TABLE device"));
      TRY(c.Exec(kCreateDevice));
      break;
    case TableStep::kKeep:
      if (p.addIsDeactivated) {
        TRY(c.Exec("ALTER TABLE device ADD COLUMN is_deactivated INTEGER NOT NULL DEFAULT 0"));
      }
      if (p.addDeactivatedAt) TRY(c.Exec("ALTER TABLE device ADD COLUMN deactivated_at_ms INTEGER"));
      if (p.deviceNullHashes) TRY(MergeNullHashDevices(c));
      break;
  }

  switch (p.timeSeries) {
    case TableStep::kCreate:
      TRY(c.Exec(kCreateTimeSeries));
      break;
    case TableStep::kRebuild:
      TRY(c.Exec("DROP TABLE time_series"));
      TRY(c.Exec(kCreateTimeSeries));
      break;
    case TableStep::kKeep:
      if (p.seriesNullHashes) {
        if (p.seriesValuesReplaced > 0) {
          TRY(c.Exec(kDeleteCollidingValues));
        }
        TRY(c.Exec("UPDATE time_series SET hash = '' WHERE hash IS NULL"));
      }
      break;
  }

  // Every stored value keeps a device row: values written while foreign keys were not enforced, and
  // those whose device table was just replaced, get a bare one (the sensor fills it in when it is next
  // plugged in).
  if (p.device == TableStep::kRebuild || p.deviceNullHashes || p.seriesNullHashes) {
    TRY(
        c.Exec("INSERT OR IGNORE INTO device (serial, hash, properties, settings) "
               "SELECT DISTINCT serial, hash, '{}', '{}' FROM time_series AS t WHERE NOT EXISTS ("
               "SELECT 1 FROM device AS d WHERE d.serial = t.serial AND d.hash = t.hash)"));
  }

  // After recording, which it references.
  TRY(c.Exec(kCreateRecordingNote));

  for (const char* sql : p.missingIndexes) TRY(c.Exec(sql));
  return Ok();
}

Status EnsureSchema(Conn& c) {
  auto plan = TRY(PlanSchema(c));
  if (plan.Empty()) return Ok();
  return MigrateSchema(c, plan);
}

Status MigrateSchema(Conn& c, const SchemaPlan& plan) {
  // Foreign keys cannot be switched inside a transaction; off, DROP TABLE device does not delete the
  // values that reference it.
  TRY(c.Exec("PRAGMA foreign_keys = OFF"));
  Status result = [&]() -> Status {
    TRY(c.Exec("BEGIN IMMEDIATE"));
    if (auto s = ApplySchema(c, plan); !s) {
      c.RollbackIfOpen();
      return s;
    }
    if (auto s = c.Exec("COMMIT"); !s) {
      c.RollbackIfOpen();
      return s;
    }
    return Ok();
  }();
  Status on = c.Exec("PRAGMA foreign_keys = ON");
  if (!result) return result;
  return on;
}

}  // namespace tarn::db::detail
