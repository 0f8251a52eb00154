// internal/service dispatcher: the bridge's method table over TarnSensorService. A call is a method
// name and a JSON array of arguments; each method decodes its arguments (a wrong type, a missing
// argument or an unknown method is an error text and no call is made), runs on a small worker pool
// so that several calls proceed at once, and answers {"result": ...} or {"error": "..."}.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/error.h"
#include "internal/service/bridge.h"
#include "internal/service/service.h"

namespace tarn::service {

// A fixed set of threads running queued jobs in order of arrival. The destructor finishes the queued
// jobs and joins the threads.
class WorkerPool {
 public:
  explicit WorkerPool(size_t threads);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  void Submit(std::function<void()> job);

 private:
  void Run();

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

class ServiceDispatcher : public Dispatcher {
 public:
  // A method: decodes args (a JSON array) and returns the result's JSON form or an error.
  using Method = std::function<Result<Json>(const Json& args)>;

  // Registers every method of the service. `workers` threads run the calls.
  explicit ServiceDispatcher(std::shared_ptr<TarnSensorService> service, size_t workers = 4);
  ~ServiceDispatcher() override;

  // Adds or replaces a method (for shell methods such as "SaveFileDialog"); call before the bridge
  // starts taking calls.
  void Register(std::string name, Method method);

  // Answers on a worker thread.
  void Call(const std::string& method, const Json& args, ReplyFn reply) override;
  // Answers on the calling thread (for tests and for transports with their own threads).
  Json CallSync(const std::string& method, const Json& args) const;

  std::vector<std::string> Methods() const;

 private:
  std::shared_ptr<TarnSensorService> service_;
  std::map<std::string, Method> methods_;
  std::unique_ptr<WorkerPool> pool_;  // last: its threads stop before the table goes
};

}  // namespace tarn::service
