// Opening, schema, migration of older files, Close and the closed state.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>

#include "pkg/db/db.h"
#include "pkg/db/sqlite.h"
#include "pkg/db/test_util.h"

namespace tarn::db {
namespace {

using testing::MustOpen;
using testing::RawDb;
using testing::TempDir;
using Rows = std::vector<std::vector<std::string>>;

// PRAGMA table_info rows: cid, name, type, notnull, dflt_value, pk.
const Rows kRecordingColumns = {
    {"0", "id", "INTEGER", "0", "NULL", "1"},
    {"1", "name", "TEXT", "1", "NULL", "0"},
    {"2", "start_time_ms", "INTEGER", "1", "NULL", "0"},
    {"3", "end_time_ms", "INTEGER", "0", "NULL", "0"},
    {"4", "properties", "JSON", "1", "'{}'", "0"},
};
// Device rows are keyed by the autoincrementing id (pk column 1). Serial and hash are both NOT
// NULL, and the deactivation flag defaults to 0, so rows written before deactivation existed read
// as active.
const Rows kDeviceColumns = {
    {"0", "id", "INTEGER", "0", "NULL", "1"},
    {"1", "serial", "INTEGER", "1", "NULL", "0"},
    {"2", "hash", "TEXT", "1", "NULL", "0"},
    {"3", "properties", "JSON", "1", "'{}'", "0"},
    {"4", "settings", "JSON", "1", "'{}'", "0"},
    {"5", "is_deactivated", "INTEGER", "1", "0", "0"},
    {"6", "deactivated_at_ms", "INTEGER", "0", "NULL", "0"},
};
// The pk numbers 1 to 4 give the order of the composite key: serial, hash, channel, time_ms. Only
// recording_id may be NULL, so a value need not belong to a recording.
const Rows kTimeSeriesColumns = {
    {"0", "serial", "INTEGER", "1", "NULL", "1"},  {"1", "hash", "TEXT", "1", "NULL", "2"},
    {"2", "channel", "INTEGER", "1", "NULL", "3"}, {"3", "time_ms", "INTEGER", "1", "NULL", "4"},
    {"4", "value", "REAL", "1", "NULL", "0"},      {"5", "recording_id", "INTEGER", "0", "NULL", "0"},
};

// Checks every visible part of the current schema: column layouts, the set of named tables and
// indexes, each index's key columns, the UNIQUE constraint, the foreign keys and the AUTOINCREMENT
// counter table.
void ExpectCurrentSchema(RawDb& raw) {
  EXPECT_EQ(raw.Query("PRAGMA table_info(recording)"), kRecordingColumns);
  EXPECT_EQ(raw.Query("PRAGMA table_info(device)"), kDeviceColumns);
  EXPECT_EQ(raw.Query("PRAGMA table_info(time_series)"), kTimeSeriesColumns);

  // Names starting with sqlite_ (automatic indexes, sqlite_sequence) are left out, so only named
  // objects are compared. Ordering by type and then name makes the list independent of creation
  // order.
  EXPECT_EQ(raw.Query("SELECT type, name, tbl_name FROM sqlite_master WHERE name NOT LIKE 'sqlite_%' "
                      "ORDER BY type, name"),
            (Rows{
                {"index", "idx_device_serial", "device"},
                {"index", "idx_recording_note_recording", "recording_note"},
                {"index", "idx_recording_start_time_ms", "recording"},
                {"index", "idx_time_series_recording", "time_series"},
                {"index", "idx_time_series_serial_channel_time", "time_series"},
                {"table", "device", "device"},
                {"table", "recording", "recording"},
                {"table", "recording_note", "recording_note"},
                {"table", "time_series", "time_series"},
            }));
  auto indexColumns = [&](const std::string& index) {
    std::vector<std::string> cols;
    for (auto& r : raw.Query("PRAGMA index_info(" + index + ")")) cols.push_back(r[2]);
    return cols;
  };
  using Cols = std::vector<std::string>;
  EXPECT_EQ(indexColumns("idx_recording_start_time_ms"), (Cols{"start_time_ms"}));
  EXPECT_EQ(indexColumns("idx_device_serial"), (Cols{"serial"}));
  EXPECT_EQ(indexColumns("idx_time_series_serial_channel_time"), (Cols{"serial", "channel", "time_ms"}));
  EXPECT_EQ(indexColumns("idx_time_series_recording"),
            (Cols{"recording_id", "serial", "channel", "time_ms"}));

  // UNIQUE(serial, hash) on device; the composite primary key on time_series.
  EXPECT_EQ(raw.Query("SELECT origin, \"unique\" FROM pragma_index_list('device') WHERE origin <> 'c'"),
            (Rows{{"u", "1"}}));
  // SQLite names the index behind a table's first UNIQUE or non-rowid key constraint
  // sqlite_autoindex_<table>_1. Its origin 'u' above shows it comes from UNIQUE(serial, hash),
  // while origin 'c' (CREATE INDEX) was excluded.
  EXPECT_EQ(indexColumns("sqlite_autoindex_device_1"), (Cols{"serial", "hash"}));
  // The composite primary key is not a rowid alias, so SQLite backs it with an automatic index
  // whose origin is 'pk'. A bare rowid table would list no such row.
  EXPECT_EQ(raw.Query("SELECT origin FROM pragma_index_list('time_series') WHERE origin <> 'c'"),
            (Rows{{"pk"}}));

  // Foreign keys: table, from, to, on delete.
  EXPECT_EQ(
      raw.Query("SELECT \"table\", \"from\", \"to\", on_delete FROM pragma_foreign_key_list('time_series') "
                "ORDER BY \"table\", seq"),
      (Rows{{"device", "serial", "serial", "CASCADE"},
            {"device", "hash", "hash", "CASCADE"},
            {"recording", "recording_id", "id", "CASCADE"}}));
  // AUTOINCREMENT keeps its counter table.
  EXPECT_EQ(raw.Scalar("SELECT count(*) FROM sqlite_master WHERE name = 'sqlite_sequence'"), "1");
}

// schema_version is bumped by every schema change, so an equal version and identical sqlite_master
// text after the second open show that planning found nothing and no DDL ran.
TEST(Schema, FreshFileGetsFullSchemaAndReopeningChangesNothing) {
  TempDir dir;
  auto path = dir.File("fresh.db");
  ASSERT_TRUE(MustOpen(path)->Close());
  std::string version;
  Rows master;
  {
    // The raw connection lives only in this block, so it is closed before the file is opened
    // again.
    RawDb raw(path);
    ExpectCurrentSchema(raw);
    version = raw.Scalar("PRAGMA schema_version");
    master = raw.Query("SELECT type, name, sql FROM sqlite_master ORDER BY name");
  }
  ASSERT_TRUE(MustOpen(path)->Close());
  RawDb raw(path);
  EXPECT_EQ(raw.Scalar("PRAGMA schema_version"), version);
  EXPECT_EQ(raw.Query("SELECT type, name, sql FROM sqlite_master ORDER BY name"), master);
}

// WAL mode is stored in the file itself, so the second block checks that opening with kRollback
// actively switches the same file back to "delete" rather than inheriting WAL.
TEST(Schema, JournalSettings) {
  TempDir dir;
  {
    auto db = MustOpen(dir.File("wal.db"));
    ASSERT_TRUE(db->Close());
    RawDb raw(dir.File("wal.db"));
    EXPECT_EQ(raw.Scalar("PRAGMA journal_mode"), "wal");
  }
  {
    auto db = MustOpen(dir.File("wal.db"), Journal::kRollback);
    ASSERT_TRUE(db->Close());
    RawDb raw(dir.File("wal.db"));
    EXPECT_EQ(raw.Scalar("PRAGMA journal_mode"), "delete");
  }
}

// Files written by earlier generations of the program.
struct MigrationCase {
  // Becomes the test's name suffix through the instantiation's name lambda, so it may hold only
  // letters, digits and underscores.
  const char* name;
  std::vector<std::string> setup;
  Rows expectDevices;       // serial, hash, properties, is_deactivated, deactivated_at_ms
  Rows expectTimeSeries;    // serial, hash, channel, time_ms, recording_id
  bool expectCopy = false;  // the upgrade removes rows, so a copy of the file is kept first
};

// Rows per table of a file.
std::map<std::string, std::string> TableCounts(RawDb& raw) {
  // Counts are kept as the strings Scalar returns, so comparing two maps compares the exact row
  // count of each table, and the set of table names as well.
  std::map<std::string, std::string> counts;
  for (auto& row :
       raw.Query("SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%'")) {
    // The table name is double-quoted so it is read as an identifier.
    counts[row[0]] = raw.Scalar("SELECT count(*) FROM \"" + row[0] + "\"");
  }
  return counts;
}

class Migration : public ::testing::TestWithParam<MigrationCase> {};

// Builds an older file by hand, records its counts, lets MustOpen migrate it, checks the copy
// taken before the change, then closes and inspects the migrated file.
TEST_P(Migration, BringsFileToCurrentSchema) {
  const auto& tc = GetParam();
  TempDir dir;
  auto path = dir.File("old.db");
  std::map<std::string, std::string> before;
  {
    RawDb raw(path);
    for (auto& sql : tc.setup) raw.Exec(sql);
    before = TableCounts(raw);
  }
  auto db = MustOpen(path);
  ASSERT_TRUE(db);
  // The file was brought up to date, not replaced.
  EXPECT_EQ(db->Opened().movedAside, "");
  // ASSERT rather than EXPECT, so copies[0] is only read when exactly one copy exists.
  ASSERT_EQ(db->Opened().copies.size(), tc.expectCopy ? 1u : 0u);
  if (tc.expectCopy) {
    RawDb copy(db->Opened().copies[0]);
    // Equal counts to those taken before opening show the copy was made before any row was
    // dropped, merged or replaced.
    EXPECT_EQ(TableCounts(copy), before);
    EXPECT_EQ(copy.Scalar("PRAGMA integrity_check"), "ok");
  }
  ASSERT_TRUE(db->Close());
  RawDb raw(path);
  EXPECT_EQ(raw.Scalar("PRAGMA integrity_check"), "ok");
  // Ordering by id gives insertion order for the surviving device rows. Query shows SQL NULL as
  // "NULL", which keeps a NULL deactivated_at_ms apart from an empty hash.
  EXPECT_EQ(
      raw.Query("SELECT serial, hash, properties, is_deactivated, deactivated_at_ms FROM device ORDER BY id"),
      tc.expectDevices);
  EXPECT_EQ(
      raw.Query("SELECT serial, hash, channel, time_ms, recording_id FROM time_series ORDER BY time_ms"),
      tc.expectTimeSeries);
  // Whatever generation a case starts from, these columns must exist afterwards; the streamed name
  // identifies which one is missing.
  for (const char* col : {"id", "hash", "is_deactivated", "deactivated_at_ms"}) {
    EXPECT_EQ(raw.Scalar(std::string("SELECT count(*) FROM pragma_table_info('device') WHERE name = '") +
                         col + "'"),
              "1")
        << col;
  }
  for (const char* col : {"hash", "recording_id"}) {
    EXPECT_EQ(raw.Scalar(std::string("SELECT count(*) FROM pragma_table_info('time_series') WHERE name = '") +
                         col + "'"),
              "1")
        << col;
  }
  // Recordings are never migrated away.
  EXPECT_EQ(raw.Scalar("SELECT count(*) FROM recording"), "1");
  // foreign_key_check returns a row per dangling reference, so this expects none: every value has
  // a device row and any recording it names exists.
  EXPECT_EQ(raw.Scalar("PRAGMA foreign_key_check"), "");
}

// Every case shares this current recording table and one row in it, which the test expects to
// survive each migration untouched.
const char* kRecording =
    "CREATE TABLE recording (id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT NOT NULL, "
    "start_time_ms INTEGER NOT NULL, end_time_ms INTEGER, properties JSON NOT NULL DEFAULT '{}')";
// On an empty AUTOINCREMENT table this row gets id 1, which the time_series rows in the cases
// reference as recording_id 1.
const char* kOneRecording = "INSERT INTO recording (name, start_time_ms, end_time_ms) VALUES ('r', 1, 2)";
// Device table keyed by serial alone.
const char* kDeviceBySerial =
    "CREATE TABLE device (serial INTEGER PRIMARY KEY, properties JSON NOT NULL DEFAULT '{}', "
    "settings JSON NOT NULL DEFAULT '{}')";
// Device table with both keys but before deactivation existed; hash still nullable.
const char* kDeviceNoDeactivation =
    "CREATE TABLE device (id INTEGER PRIMARY KEY AUTOINCREMENT, serial INTEGER NOT NULL, hash TEXT, "
    "properties JSON NOT NULL DEFAULT '{}', settings JSON NOT NULL DEFAULT '{}', UNIQUE(serial, hash))";
// Device table with both keys whose hash is still nullable.
const char* kDeviceCurrentNullableHash =
    "CREATE TABLE device (id INTEGER PRIMARY KEY AUTOINCREMENT, serial INTEGER NOT NULL, hash TEXT, "
    "properties JSON NOT NULL DEFAULT '{}', settings JSON NOT NULL DEFAULT '{}', "
    "is_deactivated INTEGER NOT NULL DEFAULT 0, deactivated_at_ms INTEGER, UNIQUE(serial, hash))";
// Device table with hash but without id.
const char* kDeviceWithoutId =
    "CREATE TABLE device (serial INTEGER NOT NULL, hash TEXT NOT NULL, "
    "properties JSON NOT NULL DEFAULT '{}', settings JSON NOT NULL DEFAULT '{}', UNIQUE(serial, hash))";
// The current time series.
const char* kSeriesCurrent =
    "CREATE TABLE time_series (serial INTEGER NOT NULL, hash TEXT NOT NULL, channel INTEGER NOT NULL, "
    "time_ms INTEGER NOT NULL, value REAL NOT NULL, recording_id INTEGER, "
    "PRIMARY KEY (serial, hash, channel, time_ms), "
    "FOREIGN KEY(serial, hash) REFERENCES device(serial, hash) ON DELETE CASCADE, "
    "FOREIGN KEY(recording_id) REFERENCES recording(id) ON DELETE CASCADE)";
// Time series before hashes and recordings.
const char* kSeriesBySerial =
    "CREATE TABLE time_series (serial INTEGER NOT NULL, channel INTEGER NOT NULL, time_ms INTEGER NOT NULL, "
    "value REAL NOT NULL, PRIMARY KEY (serial, channel, time_ms), "
    "FOREIGN KEY(serial) REFERENCES device(serial) ON DELETE CASCADE)";
// Time series with hashes but without recordings.
const char* kSeriesNoRecording =
    "CREATE TABLE time_series (serial INTEGER NOT NULL, hash TEXT, channel INTEGER NOT NULL, "
    "time_ms INTEGER NOT NULL, value REAL NOT NULL, PRIMARY KEY (serial, hash, channel, time_ms))";
// Current time series whose hash is still nullable.
const char* kSeriesNullableHash =
    "CREATE TABLE time_series (serial INTEGER NOT NULL, hash TEXT, channel INTEGER NOT NULL, "
    "time_ms INTEGER NOT NULL, value REAL NOT NULL, recording_id INTEGER, "
    "PRIMARY KEY (serial, hash, channel, time_ms), "
    "FOREIGN KEY(serial, hash) REFERENCES device(serial, hash) ON DELETE CASCADE, "
    "FOREIGN KEY(recording_id) REFERENCES recording(id) ON DELETE CASCADE)";

// Trace of the collision case: after NULL becomes '', the rows at serial 7, channel 1, time 1000
// are 1.5 (already ''), 2.5 and 3.5. The last written, 3.5 with recording_id NULL, stays, giving
// two surviving rows with the 2000 row. Values are replaced, so RemovesRows holds and a copy is
// expected. In the merge case, serial 8 keeps its '' row and takes {"n":8} from the NULL row.
INSTANTIATE_TEST_SUITE_P(
    OlderFiles, Migration,
    ::testing::Values(
        MigrationCase{
            "OldestGenerationIsReplacedEmpty",
            {kRecording, kOneRecording, kDeviceBySerial, kSeriesBySerial, "PRAGMA foreign_keys = ON",
             "INSERT INTO device (serial, properties) VALUES (7, '{\"name\":\"a\"}')",
             "INSERT INTO time_series VALUES (7, 1, 1000, 1.5)"},
            {},
            {},
            true},
        MigrationCase{
            "DeviceWithoutHashIsDropped",
            {kRecording, kOneRecording,
             "CREATE TABLE device (id INTEGER PRIMARY KEY AUTOINCREMENT, serial INTEGER NOT NULL UNIQUE, "
             "properties JSON NOT NULL DEFAULT '{}', settings JSON NOT NULL DEFAULT '{}')",
             "INSERT INTO device (serial) VALUES (7)"},
            {},
            {},
            true},
        MigrationCase{"DeviceWithoutIdIsDropped",
                      {kRecording, kOneRecording, kDeviceWithoutId,
                       "INSERT INTO device (serial, hash) VALUES (7, 'AAAAAAA')"},
                      {},
                      {},
                      true},
        // Replacing the device table must not take the values that reference it along (a DROP TABLE
        // with foreign keys enforced deletes the referencing rows); they get bare device rows.
        MigrationCase{"DeviceTableReplacedUnderCurrentValuesKeepsThem",
                      {kRecording, kOneRecording, kDeviceWithoutId, kSeriesCurrent,
                       "INSERT INTO device (serial, hash, properties) VALUES (7, 'AAAAAAA', '{\"n\":1}')",
                       "INSERT INTO time_series VALUES (7, 'AAAAAAA', 1, 1000, 1.5, 1)",
                       "INSERT INTO time_series VALUES (7, 'AAAAAAA', 2, 1000, 2.5, 1)"},
                      {{"7", "AAAAAAA", "{}", "0", "NULL"}},
                      {{"7", "AAAAAAA", "1", "1000", "1"}, {"7", "AAAAAAA", "2", "1000", "1"}},
                      true},
        MigrationCase{"DeviceGainsDeactivationColumnsAndKeepsRows",
                      {kRecording, kOneRecording, kDeviceNoDeactivation,
                       "INSERT INTO device (serial, hash, properties) VALUES (7, 'AAAAAAA', '{\"n\":1}')",
                       "INSERT INTO device (serial, hash, properties) VALUES (8, NULL, '{\"n\":2}')"},
                      {{"7", "AAAAAAA", "{\"n\":1}", "0", "NULL"}, {"8", "", "{\"n\":2}", "0", "NULL"}},
                      {}},
        MigrationCase{"TimeSeriesWithoutRecordingIsDropped",
                      {kRecording, kOneRecording, kDeviceNoDeactivation, kSeriesNoRecording,
                       "INSERT INTO device (serial, hash) VALUES (7, 'AAAAAAA')",
                       "INSERT INTO time_series VALUES (7, 'AAAAAAA', 1, 1000, 1.5)"},
                      {{"7", "AAAAAAA", "{}", "0", "NULL"}},
                      {},
                      true},
        MigrationCase{"NullHashesBecomeEmptyText",
                      {kRecording, kOneRecording, kDeviceNoDeactivation, kSeriesNullableHash,
                       "INSERT INTO device (serial, hash) VALUES (7, NULL)",
                       "INSERT INTO device (serial, hash) VALUES (8, 'BBBBBBB')",
                       "INSERT INTO time_series VALUES (7, NULL, 1, 1000, 1.5, 1)",
                       "INSERT INTO time_series VALUES (8, 'BBBBBBB', 1, 2000, 2.5, NULL)"},
                      {{"7", "", "{}", "0", "NULL"}, {"8", "BBBBBBB", "{}", "0", "NULL"}},
                      {{"7", "", "1", "1000", "1"}, {"8", "BBBBBBB", "1", "2000", "NULL"}}},
        // Files that could not be migrated at all before: UNIQUE allows several NULL hashes per serial,
        // which collide as '' (the device rows are merged: the row that already has '' or else the
        // oldest stays, missing documents come from the newest row, deactivated only when all were).
        MigrationCase{
            "NullHashDevicesOfOneSerialAreMerged",
            {kRecording, kOneRecording, kDeviceCurrentNullableHash, kSeriesNullableHash,
             "INSERT INTO device (serial, hash, properties, is_deactivated) VALUES (7, NULL, '{}', 1)",
             "INSERT INTO device (serial, hash, properties, is_deactivated) VALUES (7, NULL, "
             "'{\"n\":\"b\"}', 0)",
             "INSERT INTO device (serial, hash, properties, is_deactivated, deactivated_at_ms) "
             "VALUES (8, NULL, '{\"n\":8}', 1, 50)",
             "INSERT INTO device (serial, hash, properties, is_deactivated, deactivated_at_ms) "
             "VALUES (8, '', '{}', 1, 40)",
             "INSERT INTO time_series VALUES (7, NULL, 1, 1000, 1.5, 1)",
             "INSERT INTO time_series VALUES (7, NULL, 1, 2000, 2.5, 1)",
             "INSERT INTO time_series VALUES (8, NULL, 1, 3000, 3.5, NULL)",
             "INSERT INTO time_series VALUES (8, '', 1, 4000, 4.5, NULL)"},
            {{"7", "", "{\"n\":\"b\"}", "0", "NULL"}, {"8", "", "{\"n\":8}", "1", "50"}},
            {{"7", "", "1", "1000", "1"},
             {"7", "", "1", "2000", "1"},
             {"8", "", "1", "3000", "NULL"},
             {"8", "", "1", "4000", "NULL"}}},
        // A value without hash whose device has no row: giving it the empty hash broke the foreign key.
        MigrationCase{"NullHashValueWithoutDeviceRowGetsOne",
                      {kRecording, kOneRecording, kDeviceCurrentNullableHash, kSeriesNullableHash,
                       "INSERT INTO device (serial, hash) VALUES (8, 'BBBBBBB')",
                       "INSERT INTO time_series VALUES (9, NULL, 1, 1000, 1.5, 1)",
                       "INSERT INTO time_series VALUES (9, NULL, 2, 1000, 2.5, 1)"},
                      {{"8", "BBBBBBB", "{}", "0", "NULL"}, {"9", "", "{}", "0", "NULL"}},
                      {{"9", "", "1", "1000", "1"}, {"9", "", "2", "1000", "1"}}},
        // Values without hash of one serial, channel and millisecond collide as ''. The one written last
        // stays (as a later store of the same millisecond replaces the earlier one); the copy keeps all.
        MigrationCase{"CollidingNullHashValuesKeepTheLastAndACopy",
                      {kRecording, kOneRecording, kDeviceCurrentNullableHash, kSeriesNullableHash,
                       "INSERT INTO device (serial, hash) VALUES (7, '')",
                       "INSERT INTO time_series VALUES (7, '', 1, 1000, 1.5, 1)",
                       "INSERT INTO time_series VALUES (7, NULL, 1, 1000, 2.5, 1)",
                       "INSERT INTO time_series VALUES (7, NULL, 1, 1000, 3.5, NULL)",
                       "INSERT INTO time_series VALUES (7, NULL, 1, 2000, 4.5, 1)"},
                      {{"7", "", "{}", "0", "NULL"}},
                      {{"7", "", "1", "1000", "NULL"}, {"7", "", "1", "2000", "1"}},
                      true}),
    [](const auto& info) { return std::string(info.param.name); });

// With no option naming a source, NewDb fails with kNoSource and this exact message.
TEST(Open, NewDbWithoutFileFails) {
  auto db = NewDb({});
  ASSERT_FALSE(db);
  EXPECT_TRUE(Is(db.error(), kNoSource));
  EXPECT_EQ(db.error().Message(),
            "could not create db, use either FromFile() or FromDb() as argument to NewDb()");
}

// Options run in the order given. The failing one ends NewDb before FromFile creates the file and
// before the later option runs.
TEST(Open, FirstFailingOptionEndsNewDb) {
  TempDir dir;
  bool laterRan = false;
  Option failing = [](Db&) -> Status { return Fail(Error::New("option failed")); };
  Option later = [&](Db&) -> Status {
    laterRan = true;
    return Ok();
  };
  auto db = NewDb({failing, FromFile(dir.File("x.db"), false), later});
  ASSERT_FALSE(db);
  EXPECT_EQ(db.error().Message(), "option failed");
  EXPECT_FALSE(laterRan);
  EXPECT_FALSE(std::filesystem::exists(dir.File("x.db")));
}

// The missing folder makes the engine fail with CANTOPEN, which EngineError maps to kIo. The
// message is the engine's own.
TEST(Open, UnopenableFileReportsEngineError) {
  TempDir dir;
  auto db = NewDb({FromFile(dir.File("missing-folder/x.db"), false)});
  ASSERT_FALSE(db);
  EXPECT_TRUE(Is(db.error(), kIo));
  EXPECT_EQ(db.error().Message(), "unable to open database file");
}

// Conn::Open prefixes "./" to a name starting with "file:", so this creates a file with that
// literal name instead of an in-memory database. The working directory is switched so the relative
// name lands in the temp folder, and it is restored before any ASSERT can return early.
TEST(Open, PathIsNeverReadAsUri) {
  TempDir dir;
  auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir.File(""));
  auto db = NewDb({FromFile("file:t.db?mode=memory", false)});
  std::filesystem::current_path(cwd);
  ASSERT_TRUE(db) << db.error().Message();
  // Storing a recording makes sure the file is really written to disk under that literal name.
  ASSERT_TRUE((*db)->CreateRecording("r", "{}"));
  ASSERT_TRUE((*db)->Close());
  EXPECT_TRUE(std::filesystem::exists(dir.File("file:t.db?mode=memory")));
}

// Two hundred 4000-byte blobs inserted and then deleted leave more than 100 free pages. Passing
// true to FromFile, where other tests pass false, must bring the free list to 0 by the time NewDb
// returns.
TEST(Open, VacuumOnOpenCompactsFile) {
  TempDir dir;
  auto path = dir.File("v.db");
  {
    RawDb raw(path);
    raw.Exec("CREATE TABLE filler (x BLOB)");
    // The recursive CTE counts 1 to 200, one row per blob.
    raw.Exec(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 200) "
        "INSERT INTO filler SELECT randomblob(4000) FROM n");
    raw.Exec("DELETE FROM filler");
    EXPECT_GT(std::stoi(raw.Scalar("PRAGMA freelist_count")), 100);
  }
  auto db = NewDb({FromFile(path, true)});
  ASSERT_TRUE(db);
  {
    // The raw connection reads the file while the db still has it open, so the compaction must
    // already have happened during opening.
    RawDb raw(path);
    EXPECT_EQ(raw.Scalar("PRAGMA freelist_count"), "0");
  }
  ASSERT_TRUE((*db)->Close());
}

// NeedsVacuum compares free/pages strictly above 0.25, so 25/100 and 1/4 stay false while 26/100
// and 2/4 are true. A page count of 0 returns false before dividing, which covers {5, 0}.
TEST(Vacuum, ThresholdIsMoreThanAQuarterFree) {
  struct Case {
    int64_t free, pages;
    bool vacuum;
  } cases[] = {{0, 0, false}, {5, 0, false}, {25, 100, false}, {26, 100, true},
               {1, 4, false}, {2, 4, true},  {0, 10, false},   {100, 100, true}};
  for (auto c : cases) {
    EXPECT_EQ(detail::NeedsVacuum(c.free, c.pages), c.vacuum) << c.free << "/" << c.pages;
  }
}

// Close compacts a file with many free pages and leaves one with few alone.
TEST(Vacuum, CloseCompactsOnlyWhenMuchIsFree) {
  // In the first pass, 40000 values are stored and all deleted, so free pages exceed a quarter and
  // Close compacts to 0. In the second, only 2000 extra values are deleted, staying under the
  // threshold, so free pages remain.
  for (bool deleteMost : {false, true}) {
    SCOPED_TRACE(deleteMost ? "most deleted" : "little deleted");
    TempDir dir;
    auto path = dir.File("c.db");
    auto db = MustOpen(path);
    std::vector<std::optional<TimeValue>> values;
    for (int i = 0; i < 20000; ++i) values.push_back(TimeValue{testing::Ms(i), float(i)});
    ASSERT_TRUE(db->InsertValues(1, "AAAAAAA", 1, values));
    ASSERT_TRUE(db->InsertValues(2, "AAAAAAA", 1, values));
    if (deleteMost) {
      ASSERT_TRUE(db->DeleteAllValues(1, "AAAAAAA"));
      ASSERT_TRUE(db->DeleteAllValues(2, "AAAAAAA"));
    } else {
      // std::span::first(2000) takes the first 2000 of the 20000 values for serial 3.
      ASSERT_TRUE(db->InsertValues(3, "AAAAAAA", 1, std::span(values).first(2000)));
      ASSERT_TRUE(db->DeleteAllValues(3, "AAAAAAA"));
    }
    ASSERT_TRUE(db->Close());
    RawDb raw(path);
    int64_t freePages = std::stoll(raw.Scalar("PRAGMA freelist_count"));
    if (deleteMost) {
      EXPECT_EQ(freePages, 0);
    } else {
      EXPECT_GT(freePages, 0);
    }
  }
}

// Close gives every recording still without an end time the current time, and leaves an already
// ended one as it is.
TEST(Close, EndsEveryOpenRecordingAndKeepsEndedOnes) {
  TempDir dir;
  auto path = dir.File("c.db");
  auto db = MustOpen(path);
  auto a = db->CreateRecording("a", "{}");
  auto b = db->CreateRecording("b", "{}");
  auto c = db->CreateRecording("c", "{}");
  ASSERT_TRUE(a && b && c);
  {
    RawDb raw(path);
    // Ends recording b behind the db's back with a fixed time, so its value after Close shows
    // Close did not overwrite it.
    raw.Exec("UPDATE recording SET end_time_ms = 1234 WHERE id = " + std::to_string(b->id));
  }
  // before and after bracket the Close call, so the end time it writes must fall between them.
  auto before = ToMillis(std::chrono::system_clock::now());
  ASSERT_TRUE(db->Close());
  auto after = ToMillis(std::chrono::system_clock::now());
  RawDb raw(path);
  auto rows = raw.Query("SELECT id, end_time_ms FROM recording ORDER BY id");
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[1][1], "1234");
  for (int i : {0, 2}) {
    ASSERT_NE(rows[i][1], "NULL");
    int64_t end = std::stoll(rows[i][1]);
    EXPECT_GE(end, before);
    EXPECT_LE(end, after);
  }
}

// Once the pool is closed, Acquire fails with kClosed, so every operation must report that kind
// and message. A second Close returns Ok because the pool is already marked closed.
TEST(Close, OperationsAfterCloseFailClearly) {
  TempDir dir;
  auto db = MustOpen(dir.File("c.db"));
  ASSERT_TRUE(db->Close());
  ASSERT_TRUE(db->Close());  // a second Close does nothing

  auto visitor = [](const TimeValue&) { return true; };
  // Each operation's value is mapped away so all of them fit one Status-returning signature and
  // one loop can check them.
  std::vector<std::pair<const char*, std::function<tl::expected<void, Error>()>>> ops = {
      {"GetDevices", [&]() -> Status { return db->GetDevices().map([](auto&&) {}); }},
      {"DeleteDevice", [&] { return db->DeleteDevice(1, "h"); }},
      {"SetDeviceDeactivated", [&] { return db->SetDeviceDeactivated(1, "h", false); }},
      {"CountRecordingReferences",
       [&]() -> Status { return db->CountRecordingReferences(1, "h").map([](auto) {}); }},
      {"Purge", [&]() -> Status { return db->PurgeDeactivatedUnreferencedDevices().map([](auto) {}); }},
      {"UpdateDeviceSettings", [&] { return db->UpdateDeviceSettings(1, "h", "{}"); }},
      {"UpdateDeviceProperties", [&] { return db->UpdateDeviceProperties(1, "h", "{}"); }},
      {"GetDeviceProperties", [&]() -> Status { return db->GetDeviceProperties(1, "h").map([](auto&&) {}); }},
      {"CreateRecording", [&]() -> Status { return db->CreateRecording("r", "{}").map([](auto&&) {}); }},
      {"StopRecording", [&]() -> Status { return db->StopRecording(1).map([](auto&&) {}); }},
      {"DeleteRecording", [&] { return db->DeleteRecording(1); }},
      {"GetRecording", [&]() -> Status { return db->GetRecording(1).map([](auto&&) {}); }},
      {"GetRecordings", [&]() -> Status { return db->GetRecordings().map([](auto&&) {}); }},
      {"GetRecordingDeviceStats",
       [&]() -> Status { return db->GetRecordingDeviceStats(1).map([](auto&&) {}); }},
      {"InsertValuesForRecording",
       [&] {
         return db->InsertValuesForRecording(1, 1, "h", 1, TimeValue{testing::Ms(1), 1.0f});
       }},
      {"GetValues", [&] { return db->GetValues(1, "h", 1, {}, {}, false, false, visitor); }},
      {"GetLatestValue", [&]() -> Status { return db->GetLatestValue(1, "h", 1).map([](auto&&) {}); }},
      {"HasValues", [&]() -> Status { return db->HasValues(1, "h").map([](auto) {}); }},
      {"DeleteAllValues", [&] { return db->DeleteAllValues(1, "h"); }},
  };
  // The name is streamed with each check, so a failure names the operation that did not report the
  // closed state.
  for (auto& [name, op] : ops) {
    auto r = op();
    ASSERT_FALSE(r) << name;
    EXPECT_TRUE(Is(r.error(), kClosed)) << name;
    EXPECT_EQ(r.error().Message(), "database is closed") << name;
  }
}

// ToMillis rounds toward negative infinity: -500 µs gives -1 ms, where truncation would give 0.
// -1000 µs is exactly -1, and 1999999 µs floors to 1999.
TEST(Times, MillisecondsAreFloored) {
  using std::chrono::microseconds;
  struct Case {
    microseconds us;
    int64_t ms;
  } cases[] = {{microseconds(0), 0},
               {microseconds(1999999), 1999},
               {microseconds(-500), -1},
               {microseconds(-1000), -1},
               {microseconds(1700000000123456), 1700000000123}};
  for (auto c : cases) EXPECT_EQ(ToMillis(TimePoint(c.us)), c.ms) << c.us.count();
  // FromMillis maps the count back to a time point with exactly that many milliseconds since the
  // epoch.
  EXPECT_EQ(FromMillis(1700000000123).time_since_epoch(), std::chrono::milliseconds(1700000000123));
}

}  // namespace
}  // namespace tarn::db
