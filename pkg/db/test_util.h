// Test helpers of pkg/db: a temporary folder per test and raw access to the file.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/mount.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/log.h"
#include "common/testing/temp_dir.h"
#include "pkg/db/db.h"

namespace tarn::db::testing {

using ::tarn::testing::TempDir;

// A raw connection for building old files and inspecting the schema.
class RawDb {
 public:
  explicit RawDb(const std::string& path) {
    if (sqlite3_open(path.c_str(), &db_) != SQLITE_OK) ADD_FAILURE() << sqlite3_errmsg(db_);
    sqlite3_busy_timeout(db_, 5000);
  }
  ~RawDb() { sqlite3_close(db_); }
  void Exec(const std::string& sql) {
    char* err = nullptr;
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
      ADD_FAILURE() << sql << ": " << (err ? err : "?");
      sqlite3_free(err);
    }
  }
  // Every row of a query, each column as text ("NULL" for NULL).
  std::vector<std::vector<std::string>> Query(const std::string& sql) {
    std::vector<std::vector<std::string>> rows;
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
      ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db_);
      return rows;
    }
    while (sqlite3_step(st) == SQLITE_ROW) {
      std::vector<std::string> row;
      for (int i = 0; i < sqlite3_column_count(st); ++i) {
        const unsigned char* t = sqlite3_column_text(st, i);
        row.push_back(t ? reinterpret_cast<const char*>(t) : "NULL");
      }
      rows.push_back(std::move(row));
    }
    sqlite3_finalize(st);
    return rows;
  }
  std::string Scalar(const std::string& sql) {
    auto rows = Query(sql);
    return rows.empty() || rows[0].empty() ? "" : rows[0][0];
  }

 private:
  sqlite3* db_ = nullptr;
};

inline std::shared_ptr<Db> MustOpen(const std::string& path, Journal journal = Journal::kWal) {
  auto db = NewDb({FromFile(path, false, journal)});
  if (!db) {
    ADD_FAILURE() << db.error().Message();
    return nullptr;
  }
  return *db;
}

inline TimePoint Ms(int64_t ms) { return FromMillis(ms); }

// The transactions committed into the WAL of the database at `path` since it was last restarted: the
// frames of the current WAL generation (salts equal to the header's) that end a transaction (a non-zero
// database size). Counts commits of every connection without touching the file.
inline int WalCommits(const std::string& path) {
  std::ifstream in(path + "-wal", std::ios::binary);
  std::vector<unsigned char> wal((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto u32 = [&](size_t at) {
    return uint32_t{wal[at]} << 24 | uint32_t{wal[at + 1]} << 16 | uint32_t{wal[at + 2]} << 8 | wal[at + 3];
  };
  if (wal.size() < 32) return 0;
  const uint32_t pageSize = u32(8);
  int commits = 0;
  for (size_t at = 32; at + 24 + pageSize <= wal.size(); at += 24 + pageSize) {
    if (u32(at + 8) != u32(16) || u32(at + 12) != u32(20)) break;  // left over from an older generation
    if (u32(at + 4) != 0) commits++;
  }
  return commits;
}

// Keeps the application logger's lines while it lives.
class LogCapture : public log::Sink {
 public:
  LogCapture() : previous_(log::App().GetSink()) {}
  void Install(const std::shared_ptr<LogCapture>& self) { log::App().SetSink(self); }
  ~LogCapture() override = default;
  void Restore() { log::App().SetSink(previous_); }
  void Write(log::Level level, std::string_view line) override {
    std::lock_guard lock(mu_);
    lines_.push_back({level, std::string(line)});
  }
  // Lines at the level that contain the text.
  int Count(log::Level level, std::string_view part) const {
    std::lock_guard lock(mu_);
    int n = 0;
    for (const auto& [l, text] : lines_) n += l == level && text.find(part) != std::string::npos;
    return n;
  }
  std::string All() const {
    std::lock_guard lock(mu_);
    std::string out;
    for (const auto& [l, text] : lines_) out += std::string(log::LevelName(l)) + " " + text + "\n";
    return out;
  }

 private:
  std::shared_ptr<log::Sink> previous_;
  mutable std::mutex mu_;
  std::vector<std::pair<log::Level, std::string>> lines_;
};

// Captures the log for one scope.
struct ScopedLog {
  ScopedLog() : log(std::make_shared<LogCapture>()) { log->Install(log); }
  ~ScopedLog() { log->Restore(); }
  LogCapture* operator->() const { return log.get(); }
  std::shared_ptr<LogCapture> log;
};

// A small tmpfs mounted on `dir` while it lives, where this process may mount file systems (root with
// the right to); Mounted() is false elsewhere, and when TARN_TEST_NO_MOUNT is set (to run the
// fallbacks of the tests on purpose).
class TmpfsMount {
 public:
  TmpfsMount(std::string dir, const std::string& size) : dir_(std::move(dir)), options_("size=" + size) {
    if (std::getenv("TARN_TEST_NO_MOUNT") != nullptr) return;
    mounted_ = ::mount("tarn-test", dir_.c_str(), "tmpfs", 0, options_.c_str()) == 0;
  }
  ~TmpfsMount() {
    if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
  }
  TmpfsMount(const TmpfsMount&) = delete;
  TmpfsMount& operator=(const TmpfsMount&) = delete;
  bool Mounted() const { return mounted_; }
  bool RemountReadOnly() {
    return mounted_ &&
           ::mount("tarn-test", dir_.c_str(), "tmpfs", MS_REMOUNT | MS_RDONLY, options_.c_str()) == 0;
  }

 private:
  std::string dir_;
  std::string options_;
  bool mounted_ = false;
};

// One file made read-only by a read-only bind mount onto itself while it lives (its folder stays
// writable), where this process may mount.
class ReadOnlyBind {
 public:
  explicit ReadOnlyBind(std::string file) : file_(std::move(file)) {
    if (std::getenv("TARN_TEST_NO_MOUNT") != nullptr) return;
    if (::mount(file_.c_str(), file_.c_str(), nullptr, MS_BIND, nullptr) != 0) return;
    mounted_ = true;
    readOnly_ = ::mount(nullptr, file_.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) == 0;
  }
  ~ReadOnlyBind() {
    if (mounted_) ::umount2(file_.c_str(), MNT_DETACH);
  }
  ReadOnlyBind(const ReadOnlyBind&) = delete;
  ReadOnlyBind& operator=(const ReadOnlyBind&) = delete;
  bool ReadOnly() const { return readOnly_; }

 private:
  std::string file_;
  bool mounted_ = false;
  bool readOnly_ = false;
};

}  // namespace tarn::db::testing
