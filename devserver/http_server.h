// devserver: the browser-mode host of the bridge. It serves the pages' build output, answers bridge
// calls over POST /bridge/call, streams events as server-sent events on GET /bridge/events, and lets
// tests and demos plug and unplug virtual sensors (/sim/...). It binds loopback addresses only and
// refuses requests that a foreign web page could send: a Host other than its own address, an Origin
// other than its own, and calls that are not application/json.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include <nlohmann/json.hpp>

#include "common/error.h"
#include "internal/service/bridge.h"
#include "internal/service/event_hub.h"

namespace httplib {
class Server;
}

namespace tarn::devserver {

using Json = nlohmann::json;

// Control of the virtual sensors behind the dev server.
class SimControl {
 public:
  virtual ~SimControl() = default;
  // {"serial": N, "model": "..." | "channels": [...], "hubType": "...", "hubSerial": N, "hubPort": N}
  virtual Result<Json> Plug(const Json& request) = 0;
  // {"serial": N}
  virtual Result<Json> Unplug(const Json& request) = 0;
  virtual Json Devices() = 0;
};

// One embedded file of the pages.
struct Asset {
  std::string_view path;  // "/index.html", "/assets/index-abc.js"
  std::string_view data;
};
// Looks a request path up among the embedded pages (defined by the generated assets source).
const Asset* FindAsset(std::string_view path);

// Splits "HOST:PORT" ("[::1]:PORT" for IPv6); the host must be a loopback address.
struct ListenAddress {
  std::string host;
  int port = 0;
};
Result<ListenAddress> ParseListenAddress(std::string_view text);

// The content type for a file name's extension.
std::string ContentTypeFor(std::string_view path);

class HttpServer {
 public:
  struct Options {
    ListenAddress listen;
    service::Dispatcher* dispatcher = nullptr;  // required
    service::EventHub* events = nullptr;        // required
    SimControl* sim = nullptr;                  // optional: /sim/... answer 404 without it
    // Events buffered for one slow event stream before it is dropped.
    size_t maxQueuedEvents = 10000;
  };

  explicit HttpServer(Options options);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds the address (port 0 picks a free one) and serves on a thread of its own.
  Status Start();
  // The bound port.
  int Port() const { return port_.load(); }
  // Ends every event stream and stops serving; waits for the serving thread.
  void Stop();
  // Blocks until Stop() (from another thread or a signal handler's thread).
  void Wait();

 private:
  struct Shared;
  bool HostAllowed(const std::string& host) const;
  bool OriginAllowed(const std::string& origin) const;

  Options options_;
  std::shared_ptr<Shared> shared_;
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  std::atomic<int> port_{0};
  std::mutex stop_mu_;
  std::condition_variable finished_cv_;
  bool stopped_ = false;
  bool finished_ = false;  // the serving thread has ended
};

}  // namespace tarn::devserver
