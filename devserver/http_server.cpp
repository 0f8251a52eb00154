/*
 * Serves a loopback-only HTTP front for the bridge. A pre-routing filter first refuses a foreign
 * Host, a foreign Origin and any POST that is not JSON. The routes then pass bridge calls to the
 * dispatcher, stream event-hub events as server-sent events, drive the optional SimControl, and
 * serve embedded assets for every other GET. Start binds the address and runs the library's accept
 * loop on thread_. Each event stream is an EventStream kept in the Shared set; a hub subscription
 * fills it and a chunked content provider drains it. Stop closes every stream, stops the server
 * and joins the thread, and Wait blocks until that thread ends.
 */
#include "devserver/http_server.h"

#include <httplib.h>

#include <charconv>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <set>

#include <fmt/format.h>

#include "common/log.h"

namespace tarn::devserver {

namespace {

// If an event stream has nothing to send for this long, it writes a comment line so the idle
// connection still carries traffic.
constexpr auto kKeepAlive = std::chrono::seconds(15);
// The limit is 16 MiB (16777216 bytes); the library refuses larger request bodies before any
// handler parses them.
constexpr size_t kMaxBody = 16 * 1024 * 1024;

// Output is compact (indent -1), and the replace handler turns invalid UTF-8 in strings into
// replacement characters instead of throwing.
std::string Dump(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

// Accepts "localhost", "::1", or a dotted address of exactly four decimal parts, each 0 to 255,
// whose first part is 127.
bool IsLoopbackHost(std::string_view host) {
  if (host == "localhost" || host == "::1") return true;
  // 127.0.0.0/8
  if (host.substr(0, 4) != "127.") return false;
  int parts = 0;
  size_t pos = 0;
  while (pos <= host.size()) {
    size_t dot = host.find('.', pos);
    if (dot == std::string_view::npos) dot = host.size();
    unsigned v = 0;
    auto res = std::from_chars(host.data() + pos, host.data() + dot, v);
    if (res.ec != std::errc() || res.ptr != host.data() + dot || v > 255 || dot == pos) return false;
    parts++;
    pos = dot + 1;
  }
  return parts == 4;
}

// Only the media type before any ';' is compared, after dropping trailing blanks and lowercasing.
// "Application/JSON; charset=utf-8" passes, while an empty or absent header fails.
bool IsJsonContentType(const std::string& value) {
  auto semi = value.find(';');
  std::string type = value.substr(0, semi);
  while (!type.empty() && type.back() == ' ') type.pop_back();
  for (auto& c : type) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return type == "application/json";
}

void SendJson(httplib::Response& res, int status, const Json& body) {
  res.status = status;
  res.set_content(Dump(body), "application/json");
}

}  // namespace

Result<ListenAddress> ParseListenAddress(std::string_view text) {
  ListenAddress out;
  std::string_view host;
  std::string_view port;
  if (!text.empty() && text.front() == '[') {
    const auto close = text.find(']');
    // The bracketed form needs "]:" right after the address, so "[::1]" and "[::1]8080" fail here.
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      return Fail(Error::Format("bad listen address \"{}\": want HOST:PORT", text));
    }
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos)
      return Fail(Error::Format("bad listen address \"{}\": want HOST:PORT", text));
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  // "localhost" passes IsLoopbackHost but is refused here. The bound host is therefore always a
  // literal address, and HostAllowed builds the expected Host header from it.
  if (!IsLoopbackHost(host) || host == "localhost") {
    return Fail(Error::Format("listen address \"{}\" is not a loopback address (127.x.x.x or [::1])", text));
  }
  int p = -1;
  auto res = std::from_chars(port.data(), port.data() + port.size(), p);
  // The port must be digits only, within 0 to 65535; "", "80x" and "70000" are refused.
  if (port.empty() || res.ec != std::errc() || res.ptr != port.data() + port.size() || p < 0 || p > 65535) {
    return Fail(Error::Format("bad port in listen address \"{}\"", text));
  }
  out.host = std::string(host);
  out.port = p;
  return out;
}

// The extension is the text after the last dot anywhere in the path, matched case-sensitively. No
// dot, or an unlisted extension, gives application/octet-stream.
std::string ContentTypeFor(std::string_view path) {
  const auto dot = path.rfind('.');
  const std::string_view ext = dot == std::string_view::npos ? "" : path.substr(dot + 1);
  if (ext == "html") return "text/html; charset=utf-8";
  if (ext == "js" || ext == "mjs") return "text/javascript; charset=utf-8";
  if (ext == "css") return "text/css; charset=utf-8";
  if (ext == "json" || ext == "map") return "application/json";
  if (ext == "svg") return "image/svg+xml";
  if (ext == "png") return "image/png";
  if (ext == "ico") return "image/x-icon";
  if (ext == "woff2") return "font/woff2";
  if (ext == "woff") return "font/woff";
  if (ext == "txt") return "text/plain; charset=utf-8";
  return "application/octet-stream";
}

// One open event stream: the events waiting to be written.
struct EventStream {
  std::mutex mu;
  std::condition_variable cv;
  // Holds formatted frames waiting for the content provider. Once closed is set, by Stop or by
  // overflow, the stream ends as soon as the queue has drained.
  std::deque<std::string> queue;
  bool closed = false;
};

// Handlers and stream releasers reach this through shared_ptr copies. Once Stop has started,
// stopping makes new event streams answer 503.
struct HttpServer::Shared {
  std::mutex mu;
  std::set<std::shared_ptr<EventStream>> streams;
  bool stopping = false;
};

HttpServer::HttpServer(Options options)
    : options_(std::move(options)),
      shared_(std::make_shared<Shared>()),
      server_(std::make_unique<httplib::Server>()) {}

HttpServer::~HttpServer() { Stop(); }

// Compares the Host header with the bound address and the current port, putting IPv6 hosts in
// brackets. On ::1 at port 8080, only "[::1]:8080" or "localhost:8080" pass; a Host without a port
// is refused.
bool HttpServer::HostAllowed(const std::string& host) const {
  const std::string port = std::to_string(Port());
  const auto& h = options_.listen.host;
  const std::string own = h.find(':') != std::string::npos ? "[" + h + "]:" + port : h + ":" + port;
  return host == own || host == "localhost:" + port;
}

bool HttpServer::OriginAllowed(const std::string& origin) const {
  if (origin.empty()) return true;
  const std::string prefix = "http://";
  if (origin.compare(0, prefix.size(), prefix) != 0) return false;
  return HostAllowed(origin.substr(prefix.size()));
}

Status HttpServer::Start() {
  if (!options_.dispatcher || !options_.events)
    return Fail(Error::New("dev server: dispatcher and events are required"));
  auto& srv = *server_;
  // Each connection is served on one of 32 pool threads.
  srv.new_task_queue = [] { return new httplib::ThreadPool(32); };
  srv.set_payload_max_length(kMaxBody);

  // A page on another site can make the browser send requests here; the Host and Origin checks
  // refuse them (and DNS rebinding: a foreign name resolving to 127.0.0.1 still carries its Host).
  srv.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    if (!HostAllowed(req.get_header_value("Host"))) {
      SendJson(res, 403, {{"error", "host not allowed"}});
      return httplib::Server::HandlerResponse::Handled;
    }
    if (req.has_header("Origin") && !OriginAllowed(req.get_header_value("Origin"))) {
      SendJson(res, 403, {{"error", "origin not allowed"}});
      return httplib::Server::HandlerResponse::Handled;
    }
    if (req.method == "POST" && !IsJsonContentType(req.get_header_value("Content-Type"))) {
      SendJson(res, 415, {{"error", "content type must be application/json"}});
      return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });

  // The worker thread stays in this handler until the dispatcher answers.
  srv.Post("/bridge/call", [this](const httplib::Request& req, httplib::Response& res) {
    Json body = Json::parse(req.body, nullptr, false);
    if (body.is_discarded() || !body.is_object())
      return SendJson(res, 400, {{"error", "body must be a JSON object"}});
    auto m = body.find("method");
    if (m == body.end() || !m->is_string() || m->get_ref<const std::string&>().empty()) {
      return SendJson(res, 400, {{"error", "\"method\" must be a non-empty string"}});
    }
    // An absent or null "args" becomes an empty array, so the dispatcher always receives an array.
    Json args = Json::array();
    if (auto a = body.find("args"); a != body.end() && !a->is_null()) {
      if (!a->is_array()) return SendJson(res, 400, {{"error", "\"args\" must be an array"}});
      args = *a;
    }
    // The callback shares ownership of the promise, so it can run on any thread. answer.get()
    // blocks until it does, and whatever it answers is sent with status 200.
    auto promise = std::make_shared<std::promise<Json>>();
    auto answer = promise->get_future();
    options_.dispatcher->Call(m->get<std::string>(), args,
                              [promise](Json a) { promise->set_value(std::move(a)); });
    SendJson(res, 200, answer.get());
  });

  srv.Get("/bridge/events", [this](const httplib::Request&, httplib::Response& res) {
    auto stream = std::make_shared<EventStream>();
    {
      std::lock_guard lock(shared_->mu);
      // This check and the insert happen under the mutex Stop holds while closing streams. A
      // stream is therefore either closed by Stop or refused here.
      if (shared_->stopping) return SendJson(res, 503, {{"error", "shutting down"}});
      shared_->streams.insert(stream);
    }
    const size_t maxQueued = options_.maxQueuedEvents;
    const uint64_t sub =
        options_.events->Subscribe([stream, maxQueued](const std::string& name, const Json& items) {
          std::string text = fmt::format("event: {}\ndata: {}\n\n", name, Dump(items));
          std::lock_guard lock(stream->mu);
          if (stream->closed) return;
          // With maxQueuedEvents at 10000, an event that arrives while 10000 are waiting closes
          // the stream instead. The waiting frames are still written before the provider ends it.
          if (stream->queue.size() >= maxQueued) {
            // A reader that does not keep up is dropped rather than buffered without bound.
            stream->closed = true;
          } else {
            stream->queue.push_back(std::move(text));
          }
          stream->cv.notify_all();
        });
    res.set_header("Cache-Control", "no-cache");
    res.set_chunked_content_provider(
        "text/event-stream",
        [stream](size_t, httplib::DataSink& sink) {
          // Each call waits at most kKeepAlive. If nothing is queued and the stream is not closed,
          // a comment line is written, which event-stream readers skip.
          std::unique_lock lock(stream->mu);
          if (!stream->cv.wait_for(lock, kKeepAlive,
                                   [&] { return stream->closed || !stream->queue.empty(); })) {
            lock.unlock();
            static constexpr std::string_view ping = ": keep-alive\n\n";
            return sink.write(ping.data(), ping.size());
          }
          // Closed with nothing left, so done() ends the response. A closed stream that still has
          // frames falls through and writes them first.
          if (stream->queue.empty()) {  // closed
            lock.unlock();
            sink.done();
            return true;
          }
          // Swapping the queue out keeps the lock free while writing to the socket. A failed write
          // returns false, which ends the response.
          std::deque<std::string> batch;
          batch.swap(stream->queue);
          lock.unlock();
          for (const auto& text : batch) {
            if (!sink.write(text.data(), text.size())) return false;
          }
          return true;
        },
        [this, stream, sub, shared = shared_](bool) {
          options_.events->Unsubscribe(sub);
          std::lock_guard lock(shared->mu);
          shared->streams.erase(stream);
        });
    // Tell the page at once that the stream is open.
    std::lock_guard lock(stream->mu);
    // push_front puts the greeting ahead of any event the subscription has already queued.
    stream->queue.push_front(": connected\n\n");
  });

  // Wraps one SimControl method as a route. It answers 404 without sim, 400 for a non-object body
  // or a failed Result (with its message), and otherwise 200 with the result.
  auto simHandler = [this](auto fn) {
    return [this, fn](const httplib::Request& req, httplib::Response& res) {
      if (!options_.sim) return SendJson(res, 404, {{"error", "no virtual sensors here"}});
      Json body = Json::parse(req.body, nullptr, false);
      if (body.is_discarded() || !body.is_object())
        return SendJson(res, 400, {{"error", "body must be a JSON object"}});
      auto result = fn(*options_.sim, body);
      if (!result) return SendJson(res, 400, {{"error", result.error().Message()}});
      SendJson(res, 200, *result);
    };
  };
  srv.Post("/sim/plug", simHandler([](SimControl& sim, const Json& b) { return sim.Plug(b); }));
  srv.Post("/sim/unplug", simHandler([](SimControl& sim, const Json& b) { return sim.Unplug(b); }));
  srv.Get("/sim/devices", [this](const httplib::Request&, httplib::Response& res) {
    if (!options_.sim) return SendJson(res, 404, {{"error", "no virtual sensors here"}});
    SendJson(res, 200, options_.sim->Devices());
  });

  // This catch-all is registered last, after the /bridge/events and /sim/devices routes. "/" maps
  // to "/index.html", other paths are looked up exactly as given, and unknown ones get a plain
  // 404.
  srv.Get(R"(/.*)", [](const httplib::Request& req, httplib::Response& res) {
    std::string path = req.path;
    if (path == "/") path = "/index.html";
    const Asset* asset = FindAsset(path);
    if (!asset) {
      res.status = 404;
      res.set_content("not found", "text/plain; charset=utf-8");
      return;
    }
    res.set_header("X-Content-Type-Options", "nosniff");
    // Assets go out uncompressed: the server only talks over loopback, and the HTTP library compresses
    // at full brotli strength on the fly, which takes close to a minute for the 4.6 MB chart bundle.
    // The library decides the encoding from the request after this handler returns, so drop the
    // client's offer here (the request object is the server's own, not a constant).
    const_cast<httplib::Request&>(req).headers.erase("Accept-Encoding");
    // The content type comes from the asset's own path, not from the request path.
    res.set_content(std::string(asset->data), ContentTypeFor(asset->path));
  });

  const auto& listen = options_.listen;
  // Port 0 lets the library choose a free port. The result is stored in port_, which Port() and
  // HostAllowed read.
  if (listen.port == 0) {
    const int port = srv.bind_to_any_port(listen.host);
    if (port <= 0) return Fail(Error::Format("cannot listen on {}", listen.host));
    port_ = port;
  } else {
    if (!srv.bind_to_port(listen.host, listen.port)) {
      return Fail(Error::Format("cannot listen on {}:{}", listen.host, listen.port));
    }
    port_ = listen.port;
  }
  // Binding has already succeeded, so this thread only runs the accept loop. When the loop
  // returns, finished_ is set under stop_mu_ to release Wait.
  thread_ = std::thread([this] {
    server_->listen_after_bind();
    std::lock_guard lock(stop_mu_);
    finished_ = true;
    finished_cv_.notify_all();
  });
  return Ok();
}

void HttpServer::Stop() {
  {
    std::lock_guard lock(stop_mu_);
    // Only the first call does anything; later calls, including the one from the destructor,
    // return here.
    if (stopped_) return;
    stopped_ = true;
  }
  {
    std::lock_guard lock(shared_->mu);
    shared_->stopping = true;
    // Closing each stream wakes its provider, so the response ends now instead of after up to 15
    // seconds of keep-alive waiting.
    for (const auto& s : shared_->streams) {
      std::lock_guard slock(s->mu);
      s->closed = true;
      s->cv.notify_all();
    }
  }
  server_->stop();
  if (thread_.joinable()) thread_.join();
}

void HttpServer::Wait() {
  std::unique_lock lock(stop_mu_);
  // finished_ covers a serving thread that has ended. !thread_.joinable() covers a thread that was
  // never started.
  finished_cv_.wait(lock, [&] { return finished_ || !thread_.joinable(); });
}

}  // namespace tarn::devserver
