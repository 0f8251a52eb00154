/*
 * Provides the back end that start-up gets from BuildBackend unless TARN_APP_SERVICE_BACKEND is
 * defined. StandInBackend opens the SQLite file and routes bridge calls through StandInDispatcher.
 * With testEvents set and an event sink given, it runs a thread that emits a numbered event each
 * second until Shutdown. Shutdown stops and joins that thread before it closes the database, and
 * the destructor calls it again, so an earlier explicit call does no harm.
 */
#include "app/backend.h"

#include <sqlite3.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "common/log.h"

namespace tarn::app {

StandInDispatcher::StandInDispatcher(
    std::string version, std::function<std::shared_ptr<service::Window>(const std::string&)> getWindow)
    : version_(std::move(version)), get_window_(std::move(getWindow)) {}

// Every branch answers through reply exactly once, on the calling thread; no method here reads
// args.
void StandInDispatcher::Call(const std::string& method, const Json& /*args*/, service::ReplyFn reply) {
  if (method == "AppVersion") {
    reply(service::ResultAnswer(version_));
  } else if (method == "ShowRecordWindow") {
    // Without a lookup function, or when the lookup yields null, the call ends with an error
    // answer and Show is never reached.
    auto window = get_window_ ? get_window_(service::kRecordsWindow) : nullptr;
    if (!window) {
      reply(service::ErrorAnswer("record window not found"));
      return;
    }
    window->Show();
    reply(service::ResultAnswer(nullptr));
  } else {
    reply(service::ErrorAnswer("not available"));
  }
}

namespace {

// Stands in for storage, service and manager until they are linked in: it opens (and so creates)
// the database file, answers the version, and has no sensors.
class StandInBackend : public Backend {
 public:
  // dispatcher_ is built from options_, which works only because options_ is declared above
  // dispatcher_; reordering those fields would read a member not yet constructed.
  StandInBackend(sqlite3* db, BackendOptions options)
      : db_(db), options_(std::move(options)), dispatcher_(options_.version, options_.getWindow) {}
  ~StandInBackend() override { Shutdown(); }

  service::Dispatcher& Bridge() override { return dispatcher_; }

  Status StartSensors(ManagerCallbacks callbacks) override {
    callbacks_ = std::move(callbacks);
    log::App().Info("stand-in back end: no sensors in this build");
    if (options_.testEvents && options_.events != nullptr) {
      ticker_ = std::thread([this] { TickTestEvents(); });
    }
    return Ok();
  }

  Result<bool> RecordingActive() override { return false; }
  void StopRecording() override {}

  // A second call finds the ticker already joined and db_ null, so it only sets the flag again.
  void Shutdown() override {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
    // The ticker captures this, so it must be joined before the database closes and before the
    // object is destroyed.
    if (ticker_.joinable()) ticker_.join();
    std::lock_guard lock(mu_);
    if (db_ != nullptr) {
      int rc = sqlite3_close(db_);
      db_ = nullptr;
      if (rc == SQLITE_OK) {
        log::App().Info("storage closed");
      } else {
        log::App().Error("closing storage: {}", sqlite3_errstr(rc));
      }
    }
  }

 private:
  void TickTestEvents() {
    std::unique_lock lock(mu_);
    // Emit runs with the lock released so that the sink never runs under mu_. The timed wait
    // returns early once Shutdown sets stopping_, so shutdown does not sit out the rest of the
    // second. Events carry n = 1, 2, 3 and so on, one per second.
    for (int n = 1; !stopping_; n++) {
      lock.unlock();
      options_.events->Emit("app-test-event", Json::array({Json{{"n", n}}}));
      lock.lock();
      cv_.wait_for(lock, std::chrono::seconds(1), [this] { return stopping_; });
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  sqlite3* db_;
  const BackendOptions options_;
  StandInDispatcher dispatcher_;
  ManagerCallbacks callbacks_;
  std::thread ticker_;
};

}  // namespace

Result<std::unique_ptr<Backend>> BuildStandInBackend(BackendOptions options) {
  sqlite3* db = nullptr;
  const std::string path = options.databasePath.string();
  // FULLMUTEX opens the connection in SQLite's serialized mode, so the handle may be used from
  // several threads.
  int rc = sqlite3_open_v2(path.c_str(), &db,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr);
  if (rc == SQLITE_OK) {
    // Reading the header proves the file is a usable database, not just an openable path.
    rc = sqlite3_exec(db, "PRAGMA schema_version", nullptr, nullptr, nullptr);
  }
  if (rc != SQLITE_OK) {
    // sqlite3_open_v2 may hand back a handle even when it fails, and that handle holds the
    // detailed message; closing a null handle is a no-op in SQLite.
    std::string text = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    sqlite3_close(db);
    return Fail(Error::Format("open database: {}", text));
  }
  // Ownership of db passes to the back end, which closes it in Shutdown.
  return std::unique_ptr<Backend>(new StandInBackend(db, std::move(options)));
}

#ifndef TARN_APP_SERVICE_BACKEND
Result<std::unique_ptr<Backend>> BuildBackend(BackendOptions options) {
  return BuildStandInBackend(std::move(options));
}
#endif

}  // namespace tarn::app
