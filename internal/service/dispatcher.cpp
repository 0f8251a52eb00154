/*
 * Turns a bridge call, a method name plus a JSON array of positional arguments, into a call on
 * TarnSensorService and wraps the outcome as a result or an error answer. The constructor fills a
 * name-to-handler table. Each handler wraps its arguments in an Args reader, checks the count,
 * decodes each position by type, and stops at the first failure before the service is reached.
 * CallSync looks up and runs a handler on the caller's thread, while Call queues the same work on
 * a WorkerPool whose threads take jobs in order of arrival. The pool is torn down before the table
 * and the service it calls into.
 */
#include "internal/service/dispatcher.h"

#include <cmath>
#include <limits>
#include <optional>

#include "common/log.h"
#include "common/timeutil.h"

namespace tarn::service {

// Zero is raised to one, so a pool always has a thread to drain what Submit queues.
WorkerPool::WorkerPool(size_t threads) {
  if (threads == 0) threads = 1;
  threads_.reserve(threads);
  // Each thread runs Run on this pool, so the pool must outlive its threads; the destructor's
  // joins ensure that.
  for (size_t i = 0; i < threads; i++) threads_.emplace_back([this] { Run(); });
}

// The stop flag is set under the lock so a worker between its predicate check and its wait cannot
// miss it. Workers keep taking jobs until the queue is empty, so jobs submitted before destruction
// still run before the joins return.
WorkerPool::~WorkerPool() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  for (auto& t : threads_) t.join();
}

void WorkerPool::Submit(std::function<void()> job) {
  {
    std::lock_guard lock(mu_);
    jobs_.push_back(std::move(job));
  }
  // Notifying after the lock is released lets the woken worker take the mutex at once.
  cv_.notify_one();
}

void WorkerPool::Run() {
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock lock(mu_);
      // The predicate guards against spurious wakeups and lets a worker leave only when there is
      // work or the pool is stopping.
      cv_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
      if (jobs_.empty()) return;  // stopping and drained
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    // The job runs with the lock released, so other workers can take the next jobs meanwhile.
    job();
  }
}

namespace {

// Reads the positional arguments of one call; every error names the method and the argument.
class Args {
 public:
  // Only a reference to the argument array is kept, so an Args must not outlive the Json it reads;
  // each handler uses it only within one call.
  Args(std::string method, const Json& args) : method_(std::move(method)), args_(args) {}

  // Fails when more arguments than `n` were given.
  Status AtMost(size_t n) const {
    // Only surplus arguments are rejected here; too few are found by Get when a required position
    // is read. For example, n = 0 with one argument gives "expected 0 arguments, got 1", and the
    // plural s is dropped only for n = 1.
    if (args_.size() > n) {
      return Fail(
          Error::Format("{}: expected {} argument{}, got {}", method_, n, n == 1 ? "" : "s", args_.size()));
    }
    return Ok();
  }

  template <typename T>
  Result<T> Integer(size_t i, const char* name) const {
    const Json* v = TRY(Get(i, name));
    return ToInteger<T>(*v, i, name);
  }

  Result<std::string> Text(size_t i, const char* name) const {
    const Json* v = TRY(Get(i, name));
    // A null value reads as an empty string, not as an error.
    if (v->is_null()) return std::string();
    if (!v->is_string()) return Fail(Bad(i, name, "must be a string"));
    return v->get<std::string>();
  }

  Result<bool> Bool(size_t i, const char* name) const {
    const Json* v = TRY(Get(i, name));
    if (!v->is_boolean()) return Fail(Bad(i, name, "must be true or false"));
    return v->get<bool>();
  }

  // An RFC 3339 text, or null / absent for none.
  Result<std::optional<TimePoint>> OptionalTime(size_t i, const char* name) const {
    // Absent and null both mean no time, so trailing optional times may be left off the array.
    if (i >= args_.size() || args_[i].is_null()) return std::optional<TimePoint>{};
    const Json& v = args_[i];
    if (!v.is_string()) return Fail(Bad(i, name, "must be an RFC 3339 time or null"));
    auto t = ParseRFC3339(v.get_ref<const std::string&>());
    // The parser's own message is appended, for example when "yesterday" is given as a time.
    if (!t) return Fail(Bad(i, name, t.error().Message()));
    return std::optional<TimePoint>(*t);
  }

  // A JSON object, or null / absent for none.
  Result<std::optional<Json>> OptionalObject(size_t i, const char* name) const {
    // Arrays are rejected here; only a JSON object is accepted.
    if (i >= args_.size() || args_[i].is_null()) return std::optional<Json>{};
    if (!args_[i].is_object()) return Fail(Bad(i, name, "must be an object or null"));
    return std::optional<Json>(args_[i]);
  }

  Result<std::vector<CSVExportChannel>> ExportChannels(size_t i, const char* name) const {
    const Json* v = TRY(Get(i, name));
    std::vector<CSVExportChannel> out;
    // Null stands for no channels and gives an empty list.
    if (v->is_null()) return out;
    if (!v->is_array()) return Fail(Bad(i, name, "must be an array"));
    for (size_t k = 0; k < v->size(); k++) {
      auto ch = ParseCSVExportChannel((*v)[k]);
      // Stops at the first bad entry and names its zero-based index, such as "entry 0".
      if (!ch) return Fail(Bad(i, name, fmt::format("entry {}: {}", k, ch.error().Message())));
      out.push_back(std::move(*ch));
    }
    return out;
  }

 private:
  Error Bad(size_t i, const char* name, std::string_view what) const {
    // Positions are shown one-based: index 0 is reported as argument 1.
    return Error::Format("{}: argument {} ({}) {}", method_, i + 1, name, what);
  }

  Result<const Json*> Get(size_t i, const char* name) const {
    // Reading past the end is how a left-off required argument is reported.
    if (i >= args_.size()) return Fail(Error::Format("{}: missing argument {} ({})", method_, i + 1, name));
    return &args_[i];
  }

  template <typename T>
  Result<T> ToInteger(const Json& v, size_t i, const char* name) const {
    constexpr auto lo = std::numeric_limits<T>::min();
    constexpr auto hi = std::numeric_limits<T>::max();
    // The limits of T bound the accepted range and are printed in the message, for example 0 to
    // 255 for uint8_t.
    const auto range = fmt::format("must be a whole number from {} to {}", int64_t{lo}, uint64_t{hi});
    // Unsigned storage is checked first, because a value above the int64_t maximum fits only as
    // unsigned and would wrap if read as int64_t.
    if (v.is_number_unsigned()) {
      const auto u = v.get<uint64_t>();
      if (u > static_cast<uint64_t>(hi)) return Fail(Bad(i, name, range));
      return static_cast<T>(u);
    }
    if (v.is_number_integer()) {
      const auto s = v.get<int64_t>();
      // Negatives fail against lo. Positives are compared as unsigned so the test also holds when
      // T is unsigned. For uint32_t, -1 fails because it is below 0, and 4294967296 fails because
      // it exceeds 4294967295.
      if (s < static_cast<int64_t>(lo) || (s > 0 && static_cast<uint64_t>(s) > static_cast<uint64_t>(hi))) {
        return Fail(Bad(i, name, range));
      }
      return static_cast<T>(s);
    }
    if (v.is_number_float()) {
      // The pages' numbers are JavaScript doubles; whole ones in range are fine.
      const double d = v.get<double>();
      // Rejects NaN and infinities, fractions such as 1.5 (trunc gives 1), and magnitudes outside
      // T's limits such as 1e300 for int64_t; 42.0 becomes 42.
      if (!std::isfinite(d) || d != std::trunc(d) || d < static_cast<double>(lo) ||
          d > static_cast<double>(hi)) {
        return Fail(Bad(i, name, range));
      }
      return static_cast<T>(d);
    }
    // Strings, booleans, null, arrays and objects all fail with the range message.
    return Fail(Bad(i, name, range));
  }

  std::string method_;
  const Json& args_;
};

// An empty optional becomes JSON null, so looking up an unknown id answers a null result instead
// of an error.
template <typename T>
Json ToJson(const std::optional<T>& v) {
  return v ? Json(*v) : Json(nullptr);
}

// Commands that only succeed or fail answer a null result on success and pass the service's error
// through otherwise.
Result<Json> Done(Status st) {
  if (!st) return Fail(st.error());
  return Json(nullptr);
}

}  // namespace

ServiceDispatcher::ServiceDispatcher(std::shared_ptr<TarnSensorService> service, size_t workers)
    : service_(std::move(service)) {
  // Handlers capture this raw pointer; service_ keeps the service alive as long as the dispatcher,
  // and the pool is stopped before members are destroyed.
  auto* s = service_.get();
  auto add = [this](std::string name, std::function<Result<Json>(const Args&)> fn) {
    // The name is copied before it is moved into the map key, so each handler's Args can prefix
    // its errors with the method name.
    std::string method = name;
    methods_[std::move(name)] = [method, fn = std::move(fn)](const Json& args) {
      return fn(Args(method, args));
    };
  };

  add("AppVersion", [s](const Args& a) -> Result<Json> {
    TRY(a.AtMost(0));
    return Json(s->AppVersion());
  });
  add("GetDevices", [s](const Args& a) -> Result<Json> {
    TRY(a.AtMost(0));
    return Json(TRY(s->GetDevices()));
  });
  add("GetValues", [s](const Args& a) -> Result<Json> {
    // All seven positions must be present except from and to, which may be null; a missing boolean
    // fails in Get.
    TRY(a.AtMost(7));
    const auto serial = TRY(a.Integer<uint32_t>(0, "serial"));
    const auto hash = TRY(a.Text(1, "hash"));
    const auto channel = TRY(a.Integer<uint8_t>(2, "channel"));
    const auto from = TRY(a.OptionalTime(3, "from"));
    const auto to = TRY(a.OptionalTime(4, "to"));
    const auto shiftEnd = TRY(a.Bool(5, "shiftEnd"));
    const auto descending = TRY(a.Bool(6, "descending"));
    return Json(TRY(s->GetValues(serial, hash, channel, from, to, shiftEnd, descending)));
  });
  add("GetValuesReduced", [s](const Args& a) -> Result<Json> {
    TRY(a.AtMost(6));
    const auto serial = TRY(a.Integer<uint32_t>(0, "serial"));
    const auto hash = TRY(a.Text(1, "hash"));
    const auto channel = TRY(a.Integer<uint8_t>(2, "channel"));
    const auto from = TRY(a.OptionalTime(3, "from"));
    const auto to = TRY(a.OptionalTime(4, "to"));
    const auto maxPoints = TRY(a.Integer<int64_t>(5, "maxPoints"));
    return Json(TRY(s->GetValuesReduced(serial, hash, channel, from, to, maxPoints)));
  });
  add("GetRecordingValues", [s](const Args& a) -> Result<Json> {
    TRY(a.AtMost(6));
    const auto id = TRY(a.Integer<int64_t>(0, "recordingId"));
    const auto serial = TRY(a.Integer<uint32_t>(1, "serial"));
    const auto hash = TRY(a.Text(2, "hash"));
    const auto channel = TRY(a.Integer<uint8_t>(3, "channel"));
    const auto from = TRY(a.OptionalTime(4, "from"));
    const auto to = TRY(a.OptionalTime(5, "to"));
    return Json(TRY(s->GetRecordingValues(id, serial, hash, channel, from, to)));
  });
  add("GetRecordingValuesReduced", [s](const Args& a) -> Result<Json> {
    TRY(a.AtMost(7));
    const auto id = TRY(a.Integer<int64_t>(0, "recordingId"));
    const auto serial = TRY(a.Integer<uint32_t>(1, "serial"));
    const auto hash = TRY(a.Text(2, "hash"));
    const auto channel = TRY(a.Integer<uint8_t>(3, "channel"));
    const auto from = TRY(a.OptionalTime(4, "from"));
    const auto to = TRY(a.OptionalTime(5, "to"));
    const auto maxPoints = TRY(a.Integer<int64_t>(6, "maxPoints"));
    return Json(TRY(s->GetRecordingValuesReduced(id, serial, hash, channel, from, to, maxPoints)));
  });
  add("GetRecordingState", [s](const Args& a) -> Result<Json> {
    TRY(a.AtMost(0));
    return Json(s->GetRecordingState());
  });
  add("GetRecordings", [s](const Args& a) -> Result<Json> {
    TRY(a.AtMost(0));
    return Json(TRY(s->GetRecordings()));
  });
  add("GetRecording", [s](const Args& a) -> Result<Json> {
    TRY(a.AtMost(1));
    const auto id = TRY(a.Integer<int64_t>(0, "id"));
    return ToJson(TRY(s->GetRecording(id)));
  });
  add("GetRecordingSensors", [s](const Args& a) -> Result<Json> {
    TRY(a.AtMost(1));
    const auto id = TRY(a.Integer<int64_t>(0, "id"));
    return Json(TRY(s->GetRecordingSensors(id)));
  });
  add("StartRecording", [s](const Args& a) -> Result<Json> {
    TRY(a.AtMost(2));
    auto name = TRY(a.Text(0, "name"));
    auto props = TRY(a.OptionalObject(1, "properties"));
    // The name and properties are moved into the service call because nothing reads them
    // afterwards.
    return Json(TRY(s->StartRecording(std::move(name), std::move(props))));
  });
  add("StopRecording", [s](const Args& a) -> Result<Json> {
    TRY(a.AtMost(0));
    return ToJson(TRY(s->StopRecording()));
  });
  add("DeleteRecording", [s](const Args& a) -> Result<Json> {
    TRY(a.AtMost(1));
    const auto id = TRY(a.Integer<int64_t>(0, "id"));
    return Done(s->DeleteRecording(id));
  });
  add("DeactivateDevice", [s](const Args& a) -> Result<Json> {
    TRY(a.AtMost(2));
    const auto serial = TRY(a.Integer<uint32_t>(0, "serial"));
    const auto hash = TRY(a.Text(1, "hash"));
    return Done(s->DeactivateDevice(serial, hash));
  });
  add("ShowRecordWindow", [s](const Args& a) -> Result<Json> {
    TRY(a.AtMost(0));
    return Done(s->ShowRecordWindow());
  });
  add("ExportRecordingCSV", [s](const Args& a) -> Result<Json> {
    TRY(a.AtMost(5));
    const auto id = TRY(a.Integer<int64_t>(0, "id"));
    const auto channels = TRY(a.ExportChannels(1, "channels"));
    const auto delimiter = TRY(a.Text(2, "delimiter"));
    const auto path = TRY(a.Text(3, "path"));
    const auto optionsArg = TRY(a.OptionalObject(4, "options"));
    // Without an options object the default-constructed options are used. A malformed one is
    // parsed outside Args, so its error names argument 5 by hand.
    CSVExportOptions options;
    if (optionsArg) {
      auto parsed = ParseCSVExportOptions(*optionsArg);
      if (!parsed)
        return Fail(Error::Format("ExportRecordingCSV: argument 5 (options) {}", parsed.error().Message()));
      options = *parsed;
    }
    return Done(s->ExportRecordingCSV(id, channels, delimiter, path, options));
  });

  // Notes of recordings.
  add("AddNote", [s](const Args& a) -> Result<Json> {
    TRY(a.AtMost(3));
    const auto id = TRY(a.Integer<int64_t>(0, "recordingId"));
    const auto text = TRY(a.Text(1, "text"));
    const auto time = TRY(a.OptionalTime(2, "time"));
    return NoteJson(TRY(s->AddNote(id, text, time)));
  });
  add("GetNotes", [s](const Args& a) -> Result<Json> {
    TRY(a.AtMost(1));
    const auto id = TRY(a.Integer<int64_t>(0, "recordingId"));
    Json out = Json::array();
    // A failed lookup returns its error before any note is added; no notes answer an empty array.
    for (const auto& n : TRY(s->GetNotes(id))) out.push_back(NoteJson(n));
    return out;
  });
  add("UpdateNote", [s](const Args& a) -> Result<Json> {
    TRY(a.AtMost(3));
    const auto id = TRY(a.Integer<int64_t>(0, "noteId"));
    const auto text = TRY(a.Text(1, "text"));
    const auto time = TRY(a.OptionalTime(2, "time"));
    return NoteJson(TRY(s->UpdateNote(id, text, time)));
  });
  add("DeleteNote", [s](const Args& a) -> Result<Json> {
    TRY(a.AtMost(1));
    const auto id = TRY(a.Integer<int64_t>(0, "noteId"));
    return Done(s->DeleteNote(id));
  });

  // Sensors that dropped out of the running recording.
  add("GetAlarms", [s](const Args& a) -> Result<Json> {
    TRY(a.AtMost(0));
    return Json(s->GetAlarms());
  });
  add("AcknowledgeAlarm", [s](const Args& a) -> Result<Json> {
    TRY(a.AtMost(1));
    const auto serial = TRY(a.Integer<uint32_t>(0, "serial"));
    return Done(s->AcknowledgeAlarm(serial));
  });

  add("GetDashboard", [s](const Args& a) -> Result<Json> {
    TRY(a.AtMost(0));
    // The dashboard is already JSON and is answered as it stands.
    return TRY(s->GetDashboard());
  });
  add("SaveDashboard", [s](const Args& a) -> Result<Json> {
    TRY(a.AtMost(1));
    const auto document = TRY(a.OptionalObject(0, "document"));
    // OptionalObject lets null and absent through, so this check makes the document required.
    if (!document) return Fail(Error::New("SaveDashboard: argument 1 (document) must be an object"));
    return Done(s->SaveDashboard(*document));
  });

  // The pool is built only after every method is in the table.
  pool_ = std::make_unique<WorkerPool>(workers);
}

// Resetting the pool drains queued calls and joins the workers while methods_ and the service that
// queued jobs use still exist.
ServiceDispatcher::~ServiceDispatcher() { pool_.reset(); }

void ServiceDispatcher::Register(std::string name, Method method) {
  // Replaces any handler of the same name, built-in ones included. methods_ is read without a lock
  // by CallSync, so registration must finish before calls start.
  methods_[std::move(name)] = std::move(method);
}

std::vector<std::string> ServiceDispatcher::Methods() const {
  std::vector<std::string> names;
  // Names come out in std::map order, sorted by name.
  for (const auto& [name, m] : methods_) names.push_back(name);
  return names;
}

Json ServiceDispatcher::CallSync(const std::string& method, const Json& args) const {
  auto it = methods_.find(method);
  if (it == methods_.end()) return ErrorAnswer(fmt::format("unknown method \"{}\"", method));
  const Json none = Json::array();
  // Null arguments are treated as an empty array, so a no-argument method called with null answers
  // normally.
  const Json& list = args.is_null() ? none : args;
  // Objects and other non-array values are rejected before any handler runs.
  if (!list.is_array()) return ErrorAnswer(fmt::format("{}: arguments must be a JSON array", method));
  try {
    auto result = it->second(list);
    if (!result) return ErrorAnswer(result.error().Message());
    return ResultAnswer(std::move(*result));
  } catch (const std::exception& e) {
    // Nothing may throw through the bridge; a library exception becomes a failed call.
    log::App().Error("bridge call {} failed: {}", method, e.what());
    return ErrorAnswer(fmt::format("{}: internal error: {}", method, e.what()));
  }
}

void ServiceDispatcher::Call(const std::string& method, const Json& args, ReplyFn reply) {
  // The method name and arguments are captured by value because the job runs on a worker after
  // this call returns.
  pool_->Submit([this, method, args, reply = std::move(reply)] {
    Json answer = CallSync(method, args);
    // An empty reply function discards the answer.
    if (reply) reply(std::move(answer));
  });
}

}  // namespace tarn::service
