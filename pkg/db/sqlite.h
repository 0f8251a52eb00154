// pkg/db internal: a thin RAII layer over the SQLite C API and the connection pool of a Db.
#pragma once

#include <sqlite3.h>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/error.h"
#include "pkg/db/db.h"

namespace tarn::db::detail {

inline constexpr int kBusyTimeoutMs = 5000;

// The engine's error for a result code, with the engine's message unchanged.
Error EngineError(sqlite3* db, int rc);

// A prepared statement borrowed from a connection's cache. Destruction resets it and clears its bindings,
// which also ends the read it may hold open, so a cached statement never pins a snapshot.
class Stmt {
 public:
  Stmt(sqlite3_stmt* stmt, sqlite3* db) : stmt_(stmt), db_(db) {}
  Stmt(Stmt&& o) noexcept : stmt_(o.stmt_), db_(o.db_), bindRc_(o.bindRc_) { o.stmt_ = nullptr; }
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  Stmt& operator=(Stmt&&) = delete;
  ~Stmt();

  // Parameters are numbered from 1. A failed bind is reported by the next Step/Exec.
  Stmt& Bind(int i, int64_t v);
  Stmt& Bind(int i, double v);
  Stmt& BindText(int i, std::string_view v);
  Stmt& BindBlob(int i, std::string_view v);  // an empty value is an empty blob, never NULL
  Stmt& BindNull(int i);

  // true: a row is ready; false: done.
  Result<bool> Step();
  // Runs to completion, ignoring rows.
  Status Exec();
  // Makes the statement ready to run again; bindings stay until replaced.
  void Reset() { sqlite3_reset(stmt_); }

  int64_t Int(int col) const { return sqlite3_column_int64(stmt_, col); }
  double Double(int col) const { return sqlite3_column_double(stmt_, col); }
  bool IsNull(int col) const { return sqlite3_column_type(stmt_, col) == SQLITE_NULL; }
  // Text or blob contents as bytes, whichever storage class the column holds.
  std::string Bytes(int col) const;

 private:
  void Note(int rc);
  sqlite3_stmt* stmt_;
  sqlite3* db_;
  int bindRc_ = SQLITE_OK;
};

// How the connections of a Db open its file.
struct OpenMode {
  Journal journal = Journal::kWal;
  // The file or its folder cannot be written: read only, every write fails with kReadOnly.
  bool readOnly = false;
  // The folder cannot hold the journal files a WAL file needs even for reading: the file is read as it
  // is, without locking (only with readOnly).
  bool immutable = false;
};

// One connection with its statement cache. Used by one thread at a time.
class Conn {
 public:
  // Opens `path` as a plain file name (never as a URI), with foreign keys on and the busy time-out set.
  static Result<std::unique_ptr<Conn>> Open(const std::string& path, const OpenMode& mode);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // A cached statement for a constant SQL text (the cache is keyed by the text).
  Result<Stmt> Prepare(std::string_view sql);
  // Runs SQL text without parameters (schema statements, PRAGMAs, VACUUM).
  Status Exec(const char* sql);
  // Ends a transaction left open by a failed commit or an early return.
  void RollbackIfOpen();
  // Closes the connection, reporting the engine's answer.
  Status Close();
  sqlite3* Raw() const { return db_; }

 private:
  explicit Conn(sqlite3* db) : db_(db) {}
  sqlite3* db_;
  std::unordered_map<std::string_view, sqlite3_stmt*> cache_;
};

class Pool;

// A connection taken from the pool; goes back on destruction.
class Lease {
 public:
  Lease(Pool* pool, std::unique_ptr<Conn> conn) : pool_(pool), conn_(std::move(conn)) {}
  Lease(Lease&&) = default;
  Lease& operator=(Lease&&) = delete;
  ~Lease();
  Conn& operator*() const { return *conn_; }
  Conn* operator->() const { return conn_.get(); }

 private:
  Pool* pool_;
  std::unique_ptr<Conn> conn_;
};

// Connections to one file, opened on demand and kept for reuse. Close stops new leases, waits for the
// running ones to come back, runs a last step on one connection and closes them all.
class Pool {
 public:
  Pool(std::string path, OpenMode mode, std::unique_ptr<Conn> first);
  ~Pool();

  Result<Lease> Acquire();
  // `last` runs on one connection after all leases have returned; when it fails, that error is
  // returned (the connections are closed either way), else the result of closing.
  Status Close(const std::function<Status(Conn&)>& last);

  // Serialises this process's writers, so that several measurement threads queue here instead of
  // polling SQLite's file lock; the busy time-out still covers other processes.
  std::mutex& WriteMutex() { return writeMu_; }

 private:
  friend class Lease;
  void Release(std::unique_ptr<Conn> conn);

  static constexpr size_t kMaxIdle = 8;
  const std::string path_;
  const OpenMode mode_;
  std::mutex mu_;
  std::condition_variable returned_;
  bool closed_ = false;
  int leased_ = 0;
  std::vector<std::unique_ptr<Conn>> idle_;
  std::mutex writeMu_;
};

// A "file:" URI naming `path` (made absolute) with every byte outside the unreserved set escaped.
std::string FileUri(const std::string& path, std::string_view query);

// Whether Close compacts the file: more than a quarter of its pages free.
bool NeedsVacuum(int64_t freelistCount, int64_t pageCount);

// Hash normalisation of the removal operations: trimmed of white space, kNoHash when blank.
std::string NormalizeHash(std::string_view hash);

}  // namespace tarn::db::detail
