#include "pkg/db/sqlite.h"

#include <cctype>
#include <filesystem>
#include <utility>

#include <fmt/format.h>

namespace tarn::db::detail {

Error EngineError(sqlite3* db, int rc) {
  std::string msg = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  switch (rc & 0xff) {
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
      return Error(kBusy, std::move(msg));
    case SQLITE_CONSTRAINT:
      return Error(kConstraint, std::move(msg));
    case SQLITE_FULL:
      return Error(kFull, std::move(msg));
    case SQLITE_READONLY:
      return Error(kReadOnly, std::move(msg));
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
      return Error(kCorrupt, std::move(msg));
    case SQLITE_IOERR:
    case SQLITE_CANTOPEN:
    case SQLITE_PERM:
    case SQLITE_NOMEM:
    case SQLITE_PROTOCOL:
    case SQLITE_NOLFS:
    case SQLITE_INTERRUPT:
      return Error(kIo, std::move(msg));
    default:
      return Error(kSqlite, std::move(msg));
  }
}

// --- Stmt ----------------------------------------------------------------------------------------------

Stmt::~Stmt() {
  if (stmt_ != nullptr) {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
  }
}

void Stmt::Note(int rc) {
  if (rc != SQLITE_OK && bindRc_ == SQLITE_OK) bindRc_ = rc;
}

Stmt& Stmt::Bind(int i, int64_t v) {
  Note(sqlite3_bind_int64(stmt_, i, v));
  return *this;
}

Stmt& Stmt::Bind(int i, double v) {
  Note(sqlite3_bind_double(stmt_, i, v));
  return *this;
}

Stmt& Stmt::BindText(int i, std::string_view v) {
  // A zero-length text with a null pointer would bind NULL; "" keeps it an empty text.
  Note(sqlite3_bind_text64(stmt_, i, v.empty() ? "" : v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
  return *this;
}

Stmt& Stmt::BindBlob(int i, std::string_view v) {
  if (v.empty()) {
    Note(sqlite3_bind_zeroblob(stmt_, i, 0));
  } else {
    Note(sqlite3_bind_blob64(stmt_, i, v.data(), v.size(), SQLITE_TRANSIENT));
  }
  return *this;
}

Stmt& Stmt::BindNull(int i) {
  Note(sqlite3_bind_null(stmt_, i));
  return *this;
}

Result<bool> Stmt::Step() {
  if (bindRc_ != SQLITE_OK) return Fail(EngineError(db_, bindRc_));
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return Fail(EngineError(db_, rc));
}

Status Stmt::Exec() {
  for (;;) {
    bool row = TRY(Step());
    if (!row) return Ok();
  }
}

std::string Stmt::Bytes(int col) const {
  // sqlite3_column_blob returns the bytes of a text as well; the size must be asked afterwards.
  const void* p = sqlite3_column_blob(stmt_, col);
  int n = sqlite3_column_bytes(stmt_, col);
  if (p == nullptr || n <= 0) return {};
  return std::string(static_cast<const char*>(p), static_cast<size_t>(n));
}

// --- Conn ----------------------------------------------------------------------------------------------

Result<std::unique_ptr<Conn>> Conn::Open(const std::string& path, const OpenMode& mode) {
  std::string name;
  int flags = SQLITE_OPEN_NOMUTEX;
  if (mode.readOnly && mode.immutable) {
    // Only a URI can say "immutable"; the path is escaped completely, so it stays a path.
    name = FileUri(path, "immutable=1");
    flags |= SQLITE_OPEN_READONLY | SQLITE_OPEN_URI;
  } else {
    // The library is built to accept "file:" URIs anywhere; a path must stay a path, so such a name is
    // made explicitly relative.
    name = path.rfind("file:", 0) == 0 ? "./" + path : path;
    flags |= mode.readOnly ? SQLITE_OPEN_READONLY : (SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  }
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(name.c_str(), &raw, flags, nullptr);
  if (rc != SQLITE_OK) {
    Error err = EngineError(raw, rc);
    sqlite3_close_v2(raw);
    return Fail(std::move(err));
  }
  std::unique_ptr<Conn> conn(new Conn(raw));
  sqlite3_extended_result_codes(raw, 1);
  sqlite3_busy_timeout(raw, kBusyTimeoutMs);
  TRY(conn->Exec("PRAGMA foreign_keys = ON"));
  if (mode.journal == Journal::kWal) {
    // In WAL mode a commit needs no sync of the database file; a power cut may lose the last
    // commits but never corrupts the file.
    TRY(conn->Exec("PRAGMA synchronous = NORMAL"));
    // A long read lets the WAL grow past its usual size; shrink it again after the next checkpoint.
    TRY(conn->Exec("PRAGMA journal_size_limit = 67108864"));
  }
  return conn;
}

Conn::~Conn() {
  if (db_ != nullptr) {
    for (auto& [sql, stmt] : cache_) sqlite3_finalize(stmt);
    sqlite3_close_v2(db_);
  }
}

Result<Stmt> Conn::Prepare(std::string_view sql) {
  auto it = cache_.find(sql);
  if (it != cache_.end()) return Stmt(it->second, db_);
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &stmt,
                              nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return Fail(EngineError(db_, rc));
  }
  cache_.emplace(sql, stmt);
  return Stmt(stmt, db_);
}

Status Conn::Exec(const char* sql) {
  int rc = sqlite3_exec(db_, sql, nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return Fail(EngineError(db_, rc));
  return Ok();
}

void Conn::RollbackIfOpen() {
  if (db_ != nullptr && sqlite3_get_autocommit(db_) == 0) {
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
  }
}

Status Conn::Close() {
  for (auto& [sql, stmt] : cache_) sqlite3_finalize(stmt);
  cache_.clear();
  int rc = sqlite3_close(db_);
  if (rc != SQLITE_OK) {
    Error err = EngineError(db_, rc);
    sqlite3_close_v2(db_);  // frees the handle once whatever still holds it is gone
    db_ = nullptr;
    return Fail(std::move(err));
  }
  db_ = nullptr;
  return Ok();
}

// --- Pool ----------------------------------------------------------------------------------------------

Lease::~Lease() {
  if (conn_) pool_->Release(std::move(conn_));
}

Pool::Pool(std::string path, OpenMode mode, std::unique_ptr<Conn> first)
    : path_(std::move(path)), mode_(mode) {
  if (first) idle_.push_back(std::move(first));
}

Pool::~Pool() = default;

Result<Lease> Pool::Acquire() {
  {
    std::lock_guard lock(mu_);
    if (closed_) return Fail(Error(kClosed));
    ++leased_;
    if (!idle_.empty()) {
      auto conn = std::move(idle_.back());
      idle_.pop_back();
      return Lease(this, std::move(conn));
    }
  }
  auto conn = Conn::Open(path_, mode_);
  if (!conn) {
    std::lock_guard lock(mu_);
    --leased_;
    returned_.notify_all();
    return Fail(conn.error());
  }
  return Lease(this, std::move(*conn));
}

void Pool::Release(std::unique_ptr<Conn> conn) {
  // A connection must never go back with a transaction open: it would hold the file's write lock.
  conn->RollbackIfOpen();
  std::unique_lock lock(mu_);
  --leased_;
  if (idle_.size() < kMaxIdle) {
    idle_.push_back(std::move(conn));
    conn = nullptr;
  }
  returned_.notify_all();
  lock.unlock();
  // An extra connection is closed outside the lock (conn's destructor).
}

Status Pool::Close(const std::function<Status(Conn&)>& last) {
  std::vector<std::unique_ptr<Conn>> conns;
  {
    std::unique_lock lock(mu_);
    if (closed_) return Ok();
    closed_ = true;
    returned_.wait(lock, [&] { return leased_ == 0; });
    conns = std::move(idle_);
    idle_.clear();
  }
  Status lastResult = Ok();
  if (conns.empty()) {
    auto c = Conn::Open(path_, mode_);
    if (!c) return Fail(c.error());
    conns.push_back(std::move(*c));
  }
  lastResult = last(*conns.front());
  Status closeResult = Ok();
  for (auto& c : conns) {
    Status s = c->Close();
    if (!s && closeResult) closeResult = s;
  }
  if (!lastResult) return lastResult;
  return closeResult;
}

// --- helpers -------------------------------------------------------------------------------------------

std::string FileUri(const std::string& path, std::string_view query) {
  std::error_code ec;
  std::string abs = std::filesystem::absolute(path, ec).string();
  if (ec) abs = path;
  std::string uri = "file:";
  for (unsigned char c : abs) {
    if (std::isalnum(c) || c == '/' || c == '-' || c == '.' || c == '_' || c == '~') {
      uri += static_cast<char>(c);
    } else {
      uri += fmt::format("%{:02X}", c);
    }
  }
  if (!query.empty()) {
    uri += '?';
    uri += query;
  }
  return uri;
}

bool NeedsVacuum(int64_t freelistCount, int64_t pageCount) {
  if (pageCount <= 0) return false;
  return static_cast<double>(freelistCount) / static_cast<double>(pageCount) > 0.25;
}

namespace {

// Length of a white-space character (ASCII or Unicode, UTF-8 encoded) that starts at s[0], or 0.
size_t SpaceAtFront(std::string_view s) {
  if (s.empty()) return 0;
  unsigned char c = s[0];
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  if (s.size() >= 2 && c == 0xC2 &&
      (static_cast<unsigned char>(s[1]) == 0x85 || static_cast<unsigned char>(s[1]) == 0xA0)) {
    return 2;
  }
  if (s.size() >= 3) {
    unsigned char c1 = s[1], c2 = s[2];
    if (c == 0xE1 && c1 == 0x9A && c2 == 0x80) return 3;                                // U+1680
    if (c == 0xE2 && c1 == 0x80 && (c2 <= 0x8A && c2 >= 0x80)) return 3;                // U+2000-200A
    if (c == 0xE2 && c1 == 0x80 && (c2 == 0xA8 || c2 == 0xA9 || c2 == 0xAF)) return 3;  // U+2028/9, 202F
    if (c == 0xE2 && c1 == 0x81 && c2 == 0x9F) return 3;                                // U+205F
    if (c == 0xE3 && c1 == 0x80 && c2 == 0x80) return 3;                                // U+3000
  }
  return 0;
}

// Length of a white-space character that ends s, or 0. Lead bytes never occur as continuation bytes,
// so matching a suffix cannot split another character.
size_t SpaceAtBack(std::string_view s) {
  for (size_t n = 1; n <= 3 && n <= s.size(); ++n) {
    if (SpaceAtFront(s.substr(s.size() - n)) == n) return n;
  }
  return 0;
}

}  // namespace

std::string NormalizeHash(std::string_view hash) {
  while (size_t n = SpaceAtFront(hash)) hash.remove_prefix(n);
  while (size_t n = SpaceAtBack(hash)) hash.remove_suffix(n);
  if (hash.empty()) return std::string(kNoHash);
  return std::string(hash);
}

}  // namespace tarn::db::detail
