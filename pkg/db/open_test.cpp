// Opening off the happy path: files that cannot be used, recordings an earlier run left open, a refused
// WAL journal, read-only files and folders, a full disk and a file another process keeps locked.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <thread>

#include "pkg/db/db.h"
#include "pkg/db/test_util.h"
#include "pkg/db/testing/fault_vfs.h"
#include "pkg/db/testing/lock_holder.h"

namespace tarn::db {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::Ms;
using testing::MustOpen;
using testing::RawDb;
using testing::ScopedLog;
using testing::TempDir;
using testing::TmpfsMount;

// Reads the whole file as bytes. A missing file leaves the stream failed and yields an empty
// string, so a journal that does not exist reads as "" and the check at 98 is skipped.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Truncates before writing, so passing "" leaves an existing empty file, which is the case the
// empty-file test opens.
void WriteAll(const std::string& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// A closed database file of this program holding one recording with `n` values of channel 1.
void MakeDatabase(const std::string& path, int n = 2000) {
  auto db = MustOpen(path);
  ASSERT_TRUE(db);
  auto rec = db->CreateRecording("r", "{}");
  ASSERT_TRUE(rec);
  std::vector<std::optional<TimeValue>> values;
  // Times run from 1000 ms to 1000+n-1 ms and each value equals its index. With the default n=2000
  // the last value sits at 2999 ms.
  for (int i = 0; i < n; ++i) values.push_back(TimeValue{Ms(1000 + i), float(i)});
  // Serial 7 on channel 1. The read-only and locked tests count these values back under the same
  // key.
  ASSERT_TRUE(db->InsertValuesForRecording(rec->id, 7, "AAAAAAA", 1, values));
  ASSERT_TRUE(db->StopRecording(rec->id));
  // Closed before returning, so the file on disk is complete before a case resizes or rewrites its
  // bytes.
  ASSERT_TRUE(db->Close());
}

// The Db works: a recording with a value can be stored and read back.
void ExpectUsable(Db& db) {
  // Uses serial 1, which MakeDatabase never uses, so the count of exactly one at 63 holds even on
  // a file that already holds values.
  auto rec = db.CreateRecording("check", "{}");
  ASSERT_TRUE(rec) << rec.error().Message();
  ASSERT_TRUE(db.InsertValuesForRecording(rec->id, 1, "AAAAAAA", 1, TimeValue{Ms(5), 2.5f}));
  auto n = db.GetNumberOfValues(1, "AAAAAAA", 1);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 1u);
}

// --- files that cannot be used ---------------------------------------------------------------------

struct UnusableCase {
  // Also becomes the test's name through the lambda after the value list.
  const char* name;
  // Puts the unusable thing at the path before the Db opens it: a file, a file with a journal, or
  // a folder.
  std::function<void(const std::string& path)> make;
  const char* problem;  // the start of the reason given
};

class UnusableFile : public ::testing::TestWithParam<UnusableCase> {};

TEST_P(UnusableFile, IsMovedAsideAndANewFileStarted) {
  const auto& tc = GetParam();
  TempDir dir;
  const std::string path = dir.File("norvik-tarnviewer-1.db");
  tc.make(path);
  // Snapshots taken before opening, so the moved-aside copy can be compared byte for byte. A
  // folder has no bytes to compare and is only checked to still be a folder.
  const bool isFile = fs::is_regular_file(path);
  const std::string original = isFile ? ReadAll(path) : "";
  const std::string originalWal = ReadAll(path + "-wal");

  ScopedLog log;
  // Opening must succeed despite the broken file: the expected outcome is a report of what was
  // wrong, not an error.
  auto db = NewDb({FromFile(path, false)});
  ASSERT_TRUE(db) << db.error().Message();
  const OpenReport& report = (*db)->Opened();
  // rfind with position 0 is a starts-with test. This lets a case name only the beginning of the
  // reason, as "it is truncated (" does for a size that depends on the file.
  EXPECT_EQ(report.problem.rfind(tc.problem, 0), 0u) << report.problem;
  ASSERT_NE(report.movedAside, "");
  // The moved copy stays in the same folder as the database path.
  EXPECT_EQ(fs::path(report.movedAside).parent_path(), fs::path(path).parent_path());
  // Kept as it was, never deleted; its journal went along so that it cannot touch the new file.
  if (isFile) {
    EXPECT_EQ(ReadAll(report.movedAside), original);
  } else {
    EXPECT_TRUE(fs::is_directory(report.movedAside));
  }
  if (!originalWal.empty()) {
    EXPECT_EQ(ReadAll(report.movedAside + "-wal"), originalWal);
  }
  // One sentence says what happened.
  EXPECT_EQ(log->Count(log::Level::Error, "cannot be used, " + report.problem + "; moved it to " +
                                              report.movedAside + " and started a new one"),
            1)
      << log->All();
  // The new file at the original path works and, after closing, passes the engine's integrity
  // check. It holds exactly the one recording ExpectUsable created, so nothing of the old file was
  // carried over.
  ExpectUsable(**db);
  ASSERT_TRUE((*db)->Close());
  RawDb raw(path);
  EXPECT_EQ(raw.Scalar("PRAGMA integrity_check"), "ok");
  EXPECT_EQ(raw.Scalar("SELECT count(*) FROM recording"), "1");
}

// Seeded generator, so each case writes the same bytes on every run and a failure repeats.
std::string RandomBytes(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

INSTANTIATE_TEST_SUITE_P(
    Files, UnusableFile,
    ::testing::Values(
        UnusableCase{"RandomBytes", [](const std::string& p) { WriteAll(p, RandomBytes(64 * 1024, 1)); },
                     "it is not a database file"},
        UnusableCase{"RandomBytesWithJournal",
                     [](const std::string& p) {
                       // A random journal next to the file must be moved along with it (checked at
                       // 98) and not replayed into the new file.
                       WriteAll(p, RandomBytes(8192, 2));
                       WriteAll(p + "-wal", RandomBytes(4096, 3));
                     },
                     "it is not a database file"},
        UnusableCase{"TextFile", [](const std::string& p) { WriteAll(p, "hello\n"); },
                     "it is not a database file"},
        UnusableCase{"HeaderCut",
                     [](const std::string& p) {
                       MakeDatabase(p);
                       // 60 bytes cuts inside the 100-byte SQLite header, and the expected reason
                       // quotes that size exactly.
                       fs::resize_file(p, 60);
                     },
                     "it is truncated (60 bytes)"},
        UnusableCase{"Truncated",
                     [](const std::string& p) {
                       MakeDatabase(p);
                       // Halving a valid file leaves an intact header but too few pages. Only the
                       // start of the reason is fixed, because the size varies.
                       fs::resize_file(p, fs::file_size(p) / 2);
                     },
                     "it is truncated ("},
        UnusableCase{"DamagedHeader",
                     [](const std::string& p) {
                       MakeDatabase(p);
                       std::string bytes = ReadAll(p);
                       // SQLite keeps the page size as a big-endian 16-bit number at offsets 16
                       // and 17 of the header, so these two bytes replace it.
                       bytes[16] = 0x0b;  // page size 3000: not a power of two
                       bytes[17] = static_cast<char>(0xb8);
                       WriteAll(p, bytes);
                     },
                     "its header is damaged"},
        UnusableCase{"DamagedSchemaPage",
                     [](const std::string& p) {
                       MakeDatabase(p);
                       std::string bytes = ReadAll(p);
                       // The 100-byte header stays intact and the bytes after it up to 4096 are
                       // overwritten. The damage therefore shows only when the schema is read, not
                       // when the header is checked.
                       for (size_t i = 100; i < 4096; ++i) bytes[i] = static_cast<char>(0xA5);
                       WriteAll(p, bytes);
                     },
                     "it is damaged: "},
        UnusableCase{"AnotherProgramsFile",
                     [](const std::string& p) {
                       // A valid SQLite file whose tables this program does not know; the reason
                       // is expected to name them.
                       RawDb raw(p);
                       raw.Exec("CREATE TABLE contacts (name TEXT, phone TEXT)");
                       raw.Exec("CREATE TABLE notes (body TEXT)");
                       raw.Exec("INSERT INTO contacts VALUES ('a', '1')");
                     },
                     "it holds another program's tables (contacts, notes)"},
        UnusableCase{"Folder", [](const std::string& p) { fs::create_directory(p); }, "it is not a file"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(UnusableFile, EmptyFileBecomesANewDatabaseInPlace) {
  TempDir dir;
  const std::string path = dir.File("x.db");
  // A zero-length file is treated as a new database set up in place, not as damage, so nothing is
  // moved aside.
  WriteAll(path, "");
  ScopedLog log;
  auto db = MustOpen(path);
  ASSERT_TRUE(db);
  EXPECT_EQ(db->Opened().movedAside, "");
  EXPECT_EQ(log->Count(log::Level::Info, "is empty; setting up a new database in it"), 1);
  ExpectUsable(*db);
  ASSERT_TRUE(db->Close());
  // The folder is not empty after close.
  EXPECT_EQ(fs::directory_iterator(dir.Path()) == fs::directory_iterator(), false);
  // Every remaining entry is x.db, so no journal, shared-memory file or moved-aside copy is left
  // behind.
  for (const auto& e : fs::directory_iterator(dir.Path())) EXPECT_EQ(e.path().filename(), "x.db");
}

// --- recordings left open by an earlier run ----------------------------------------------------------

TEST(LeftOpen, RecordingsAreEndedAtTheirLastValueAtOpening) {
  TempDir dir;
  const std::string path = dir.File("x.db");
  // An open and close to get the program's schema into the file before rows are written into it
  // directly.
  ASSERT_TRUE(MustOpen(path)->Close());
  {
    // As a killed run leaves them: no end.
    RawDb raw(path);
    raw.Exec("INSERT INTO recording (id, name, start_time_ms) VALUES (1, 'with values', 500)");
    raw.Exec("INSERT INTO recording (id, name, start_time_ms) VALUES (2, 'empty', 700)");
    raw.Exec("INSERT INTO recording (id, name, start_time_ms, end_time_ms) VALUES (3, 'ended', 800, 900)");
    // Starts at 6000 while its only value (5500 below) is earlier. The expected end falls back to
    // the start, not to a time before it.
    raw.Exec("INSERT INTO recording (id, name, start_time_ms) VALUES (4, 'values before start', 6000)");
    raw.Exec("INSERT INTO device (serial, hash) VALUES (7, 'AAAAAAA')");
    // Rows are serial, hash, channel, time, value, recording. Recording 1 has values at 1000, 3000
    // and, on channel 2, 5000, so its latest is 5000 across channels. Recording 4 has only 5500.
    raw.Exec(
        "INSERT INTO time_series VALUES (7, 'AAAAAAA', 1, 1000, 1, 1), (7, 'AAAAAAA', 2, 5000, 2, 1), "
        "(7, 'AAAAAAA', 1, 3000, 3, 1), (7, 'AAAAAAA', 1, 5500, 4, 4)");
  }
  ScopedLog log;
  auto db = MustOpen(path);
  ASSERT_TRUE(db);
  // Recording 3 already had an end, so it is neither changed nor reported, leaving ids 1, 2 and 4.
  EXPECT_EQ(db->Opened().closedRecordings, (std::vector<int64_t>{1, 2, 4}));
  EXPECT_EQ(log->Count(log::Level::Info, "recording 1 \"with values\" was left open; ended it at "), 1)
      << log->All();
  // Recording 2 has no values and is ended at its start, 700.
  EXPECT_EQ(log->Count(log::Level::Info, "(its start, it holds no value)"), 1) << log->All();
  struct Want {
    int64_t id, end;
  } wants[] = {{1, 5000}, {2, 700}, {3, 900}, {4, 6000}};
  for (auto w : wants) {
    auto r = db->GetRecording(w.id);
    ASSERT_TRUE(r && *r);
    ASSERT_TRUE((*r)->end) << w.id;
    EXPECT_EQ(ToMillis(*(*r)->end), w.end) << w.id;
  }
  // A later orderly close keeps those ends.
  ASSERT_TRUE(db->Close());
  auto again = MustOpen(path);
  // Nothing is left open, so the second opening ends nothing.
  EXPECT_TRUE(again->Opened().closedRecordings.empty());
  auto r = again->GetRecording(1);
  EXPECT_EQ(ToMillis(*(*r)->end), 5000);
  ASSERT_TRUE(again->Close());
}

// --- journal ---------------------------------------------------------------------------------------

TEST(Journal, RefusedWalIsLoggedAndTheFileStillWorks) {
  TempDir dir;
  testing::FaultVfs vfs;
  // SQLite's WAL mode needs a shared-memory index. With that refused, the engine stays on the
  // delete journal and the Db must carry on with it.
  vfs.SetNoSharedMemory(true);
  ScopedLog log;
  auto db = MustOpen(dir.File("x.db"));
  ASSERT_TRUE(db);
  EXPECT_EQ(db->Opened().journalMode, "delete");
  EXPECT_EQ(log->Count(log::Level::Warning, "refused the wal journal and keeps \"delete\""), 1) << log->All();
  ExpectUsable(*db);
  ASSERT_TRUE(db->Close());

  // The FaultVfs is still alive. With shared memory allowed again, a fresh file gets WAL, which
  // shows the fallback above came from the refusal.
  vfs.SetNoSharedMemory(false);
  auto wal = MustOpen(dir.File("y.db"));
  EXPECT_EQ(wal->Opened().journalMode, "wal");
  ASSERT_TRUE(wal->Close());
}

// --- read-only files and folders ---------------------------------------------------------------------

// How a file or folder is made unwritable here: for real (permissions when not root, a read-only mount
// when root may mount) or through the failing file layer.
class Unwritable {
 public:
  // Without `real`, How stays empty and Apply goes through the FaultVfs. With `real`, the choice
  // depends on the user: permission bits for a non-root user, since root bypasses them; otherwise
  // a tmpfs mount for a folder, or a bind mount for a file unless TARN_TEST_NO_MOUNT is set.
  Unwritable(const TempDir& dir, bool folder, bool real) : folder_(folder) {
    root_ = dir.File("data");
    fs::create_directory(root_);
    path_ = root_ + "/x.db";
    if (!real) return;
    if (geteuid() != 0) {
      how_ = "permissions";
    } else if (folder) {
      mount_ = std::make_unique<TmpfsMount>(root_, "4m");
      // How stays empty when the mount failed, so the test skips instead of running unprotected.
      if (mount_->Mounted()) how_ = "read-only mount";
    } else if (std::getenv("TARN_TEST_NO_MOUNT") == nullptr) {
      how_ = "read-only bind mount";  // of the file onto itself, once it exists
    }
  }
  // Gives write access back so the folder and file can be removed after the test. The members are
  // then destroyed in reverse order: vfs, bind, then mount.
  ~Unwritable() {
    if (how_ == "permissions") {
      ::chmod(root_.c_str(), 0755);
      ::chmod(path_.c_str(), 0644);
    }
  }
  // Empty when the real condition cannot be made here.
  const std::string& How() const { return how_; }
  const std::string& Path() const { return path_; }
  const std::string& Root() const { return root_; }

  // Must run after the database is made, because making it writes, and a bind mount needs the file
  // to exist.
  void Apply() {
    if (how_ == "permissions") {
      // A folder keeps read and execute (0555) so the file inside stays openable; a file gets
      // 0444.
      ASSERT_EQ(::chmod(folder_ ? root_.c_str() : path_.c_str(), folder_ ? 0555 : 0444), 0);
    } else if (how_ == "read-only mount") {
      ASSERT_TRUE(mount_->RemountReadOnly());
    } else if (how_ == "read-only bind mount") {
      bind_ = std::make_unique<testing::ReadOnlyBind>(path_);
      // GTEST_SKIP here only returns from Apply, so the caller checks IsSkipped itself.
      if (!bind_->ReadOnly()) GTEST_SKIP() << "cannot bind-mount here";
    } else {
      vfs_ = std::make_unique<testing::FaultVfs>();
      vfs_->SetReadOnly(folder_ ? root_ : path_, folder_);
    }
  }

 private:
  bool folder_;
  std::string root_, path_, how_;
  std::unique_ptr<TmpfsMount> mount_;
  std::unique_ptr<testing::ReadOnlyBind> bind_;
  std::unique_ptr<testing::FaultVfs> vfs_;
};

// Parameters are (folder, real): what is made read-only, and whether for real or through the
// FaultVfs.
class ReadOnly : public ::testing::TestWithParam<std::tuple<bool, bool>> {};

TEST_P(ReadOnly, OpensForReadingAndRefusesWritesClearly) {
  const auto [folder, real] = GetParam();
  TempDir dir;
  Unwritable target(dir, folder, real);
  // Only the real variants skip; emulated ones always have the FaultVfs.
  if (real && target.How().empty()) GTEST_SKIP() << "cannot make it read-only for real here";
  MakeDatabase(target.Path(), 100);
  const std::string before = ReadAll(target.Path());
  target.Apply();
  // A skip or a failed ASSERT inside Apply only left Apply, so the test has to stop here on its
  // own.
  if (::testing::Test::IsSkipped() || HasFatalFailure()) return;

  ScopedLog log;
  auto db = MustOpen(target.Path());
  ASSERT_TRUE(db);
  EXPECT_TRUE(db->ReadOnly());
  EXPECT_TRUE(db->Opened().readOnly);
  EXPECT_EQ(log->Count(log::Level::Warning, folder ? "its folder is read-only" : "the file is read-only"), 1)
      << log->All();
  // What is stored stays readable.
  auto recs = db->GetRecordings();
  ASSERT_TRUE(recs);
  ASSERT_EQ(recs->size(), 1u);
  // The 100 values MakeDatabase stored under serial 7, channel 1.
  auto n = db->GetNumberOfValues(7, "AAAAAAA", 1);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 100u);
  // Writing fails with the engine's clear error, never silently.
  auto rec = db->CreateRecording("new", "{}");
  ASSERT_FALSE(rec);
  EXPECT_TRUE(Is(rec.error(), kReadOnly)) << rec.error().Message();
  auto ins = db->InsertValuesForRecording(recs->front().id, 7, "AAAAAAA", 1, TimeValue{Ms(99999), 1.0f});
  ASSERT_FALSE(ins);
  EXPECT_TRUE(Is(ins.error(), kReadOnly)) << ins.error().Message();
  ASSERT_TRUE(db->Close());
  // Not a single byte changed, not even on Close.
  EXPECT_EQ(ReadAll(target.Path()), before);
}

// Test names combine both flags, e.g. FolderReal or FileEmulated.
INSTANTIATE_TEST_SUITE_P(FileAndFolder, ReadOnly, ::testing::Combine(::testing::Bool(), ::testing::Bool()),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param) ? "Folder" : "File") +
                                  (std::get<1>(info.param) ? "Real" : "Emulated");
                         });

TEST(ReadOnlyFile, ThatNeedsAnUpgradeIsAClearError) {
  TempDir dir;
  const std::string path = dir.File("old.db");
  {
    RawDb raw(path);
    // A file with only a one-column device table. Opening must change its schema, which needs
    // writing.
    raw.Exec("CREATE TABLE device (serial INTEGER PRIMARY KEY)");
  }
  testing::FaultVfs vfs;
  vfs.SetReadOnly(path, false);
  auto db = NewDb({FromFile(path, false)});
  // With the file unwritable, the open fails instead of opening read-only on an old schema.
  ASSERT_FALSE(db);
  EXPECT_TRUE(Is(db.error(), kReadOnly));
  EXPECT_EQ(db.error().Message(), "database file " + path + " needs an upgrade but cannot be written");
}

TEST(ReadOnlyFolder, WithoutAFileIsAClearError) {
  TempDir dir;
  testing::FaultVfs vfs;
  // The folder refuses writes before any file exists, so the database file cannot be created at
  // all.
  vfs.SetReadOnly(dir.Path().string(), true);
  const std::string path = dir.File("x.db");
  auto db = NewDb({FromFile(path, false)});
  ASSERT_FALSE(db);
  EXPECT_EQ(db.error().Message(),
            "cannot create the database file " + path + ": its folder cannot be written");
}

// --- a full disk -----------------------------------------------------------------------------------

// Values go in until the disk is full: the failing call stores nothing and says so, everything stored
// before stays intact, and storing works again once there is space.
class DiskFull : public ::testing::TestWithParam<bool> {};

TEST_P(DiskFull, StopsStoringCleanlyAndResumesWhenSpaceIsFreed) {
  const bool real = GetParam();
  TempDir dir;
  const std::string root = dir.File("data");
  fs::create_directory(root);
  std::unique_ptr<TmpfsMount> mount;
  std::unique_ptr<testing::FaultVfs> vfs;
  if (real) {
    // A 1 MB tmpfs keeps the fill loop short.
    mount = std::make_unique<TmpfsMount>(root, "1m");
    if (!mount->Mounted()) GTEST_SKIP() << "cannot mount a small file system here";
  } else {
    vfs = std::make_unique<testing::FaultVfs>();
  }
  const std::string path = root + "/x.db";
  const std::string filler = root + "/filler";
  auto db = MustOpen(path);
  ASSERT_TRUE(db);
  if (real) {
    // Written after opening, so the Db starts with room. Deleting it at 425 is what frees space.
    WriteAll(filler, std::string(128 * 1024, 'x'));  // what the user deletes to make room
  } else {
    vfs->SetFreeSpace(1 << 20);
  }
  auto rec = db->CreateRecording("r", "{}");
  ASSERT_TRUE(rec);

  int64_t stored = 0;
  Status last = Ok();
  // Batches of 100 run until one fails, up to 10000 batches. `last` becomes false on the failing
  // call and ends the loop.
  for (int batch = 0; batch < 10000 && last; ++batch) {
    std::vector<std::optional<TimeValue>> values;
    // Times continue from `stored`, so every value is new. A repeated time would replace a row
    // instead of taking space.
    for (int i = 0; i < 100; ++i) values.push_back(TimeValue{Ms(stored + i), float(i)});
    last = db->InsertValuesForRecording(rec->id, 7, "AAAAAAA", 1, values);
    // Only successful calls count, which makes `stored` the exact number expected at 418.
    if (last) stored += 100;
  }
  ASSERT_FALSE(last) << "the disk never filled";
  EXPECT_TRUE(Is(last.error(), kFull)) << last.error().Message();
  EXPECT_GT(stored, 0);
  // Nothing of the failed call, everything before it.
  auto n = db->GetNumberOfValues(7, "AAAAAAA", 1);
  ASSERT_TRUE(n);
  // Exactly `stored`: the failing call left none of its 100 values.
  EXPECT_EQ(*n, static_cast<uint32_t>(stored));
  {
    // A second connection opened while the Db is still open checks that the file stayed sound.
    RawDb raw(path);
    EXPECT_EQ(raw.Scalar("PRAGMA integrity_check"), "ok");
  }

  if (real) {
    fs::remove(filler);
  } else {
    // Ends the emulated shortage so the write at 429 can succeed.
    vfs->SetFreeSpace(-1);
  }
  ASSERT_TRUE(db->InsertValuesForRecording(rec->id, 7, "AAAAAAA", 1, TimeValue{Ms(stored), 1.0f}));
  ASSERT_TRUE(db->StopRecording(rec->id));
  ASSERT_TRUE(db->Close());
  RawDb raw(path);
  EXPECT_EQ(raw.Scalar("PRAGMA integrity_check"), "ok");
  // All rows are this recording's channel-1 values: the `stored` ones plus the one written after
  // space returned.
  EXPECT_EQ(raw.Scalar("SELECT count(*) FROM time_series"), std::to_string(stored + 1));
}

INSTANTIATE_TEST_SUITE_P(RealAndEmulated, DiskFull, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Tmpfs" : "FailingWrites"; });

// A recording whose end cannot be stored must not later get the time of the next orderly close as its
// end (hours after its last value): it ends at its last value.
TEST(DiskFullStop, EndThatCannotBeStoredBecomesTheLastValue) {
  TempDir dir;
  testing::FaultVfs vfs;
  const std::string path = dir.File("x.db");
  // The rollback journal makes every write need a new file's space, so the failure is certain.
  auto db = MustOpen(path, Journal::kRollback);
  ASSERT_TRUE(db);
  auto rec = db->CreateRecording("r", "{}");
  ASSERT_TRUE(rec);
  // 4242 ms after the start, so an end taken from the close time would differ from this value.
  const int64_t last = ToMillis(rec->start) + 4242;
  ASSERT_TRUE(db->InsertValuesForRecording(rec->id, 7, "AAAAAAA", 1, TimeValue{Ms(last), 1.0f}));
  // No free space, so storing the end fails with kFull.
  vfs.SetFreeSpace(0);
  auto stopped = db->StopRecording(rec->id);
  ASSERT_FALSE(stopped);
  EXPECT_TRUE(Is(stopped.error(), kFull)) << stopped.error().Message();
  vfs.SetFreeSpace(-1);
  ASSERT_TRUE(db->Close());
  RawDb raw(path);
  // After an orderly close the stored end is the last value, not the time of the close.
  EXPECT_EQ(raw.Scalar("SELECT end_time_ms FROM recording"), std::to_string(last));
}

// --- a file another process keeps locked -------------------------------------------------------------

TEST(Locked, AnotherProcessHoldingTheWriteLockGivesClearErrorsAndNoDamage) {
  TempDir dir;
  const std::string path = dir.File("x.db");
  MakeDatabase(path, 10);
  {
    RawDb raw(path);  // a recording left open by an earlier run
    // No end time: a recording that opening would normally end.
    raw.Exec("INSERT INTO recording (name, start_time_ms) VALUES ('open', 5)");
  }
  const auto t0 = std::chrono::steady_clock::now();
  // The check at 492 needs the holder to keep the lock for more than nine seconds after t0.
  pid_t holder = testing::HoldLock(path, 10);
  ASSERT_GT(holder, 0);

  ScopedLog log;
  // Opening still works; the open recording is left alone while another process holds the file.
  auto db = MustOpen(path);
  ASSERT_TRUE(db);
  // Ending the left-open recording needs a write, which the lock blocks. It stays open and only a
  // warning is logged.
  EXPECT_TRUE(db->Opened().closedRecordings.empty());
  EXPECT_EQ(
      log->Count(log::Level::Warning, "recordings left open by an earlier run not ended: database is locked"),
      1)
      << log->All();
  auto recs = db->GetRecordings();
  ASSERT_TRUE(recs);
  // The recording from MakeDatabase plus "open".
  EXPECT_EQ(recs->size(), 2u);

  // A write waits out the busy time-out and then fails with a clear error; nothing is half-stored.
  auto ins = db->InsertValuesForRecording(recs->front().id, 7, "AAAAAAA", 1, TimeValue{Ms(77777), 1.0f});
  // The refusal must come while the lock is still held; otherwise the test would not prove the
  // error came from the lock.
  ASSERT_LT(std::chrono::steady_clock::now() - t0, 9s) << "the lock ended before the write was refused";
  ASSERT_FALSE(ins);
  EXPECT_TRUE(Is(ins.error(), kBusy)) << ins.error().Message();
  EXPECT_EQ(ins.error().Message(), "database is locked");

  int status = 0;
  ASSERT_EQ(waitpid(holder, &status, 0), holder);
  // The lock-holding process must have ended normally with status 0.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // With the lock gone, the same write now succeeds.
  ASSERT_TRUE(db->InsertValuesForRecording(recs->front().id, 7, "AAAAAAA", 1, TimeValue{Ms(77778), 1.0f}));
  ASSERT_TRUE(db->Close());
  RawDb raw(path);
  EXPECT_EQ(raw.Scalar("PRAGMA integrity_check"), "ok");
  // 11 = the 10 values from MakeDatabase plus the one written at 500; the refused write left
  // nothing.
  EXPECT_EQ(raw.Scalar("SELECT count(*) FROM time_series"), "11");
}

}  // namespace
}  // namespace tarn::db
