// tarnviewer-hostile-check: the desktop shell's web view with a hostile page embedded in place of the
// application's pages (run under a display, e.g. scripts/test-hostile-pages.sh). The page tries to
// reach an outside address this program serves on 127.0.0.1 (fetch, XHR, image, WebSocket, beacon),
// to open windows, to post to the bridge from foreign frames, and to navigate away. Passes when the
// page ran every attempt, nothing reached the address, no bridge call came from a foreign frame, and
// both navigations were refused. Prints one line per check; exit status 0 when all pass.
#include <arpa/inet.h>
#include <gtk/gtk.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "app/gtk/gtk_shell.h"
#include "common/log.h"

namespace {

using tarn::service::Json;

// Counts every connection to a loopback port and the first line of what it sent.
class Outside {
 public:
  // port_ is still zero in the address, so the kernel picks a free loopback port and getsockname
  // reads it back; any failure ends the process with status 2, the status main also uses for setup
  // errors.
  Outside() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 || listen(fd_, 16) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      std::perror("listen");
      std::exit(2);
    }
    port_ = ntohs(a.sin_port);
    // The accept loop runs on its own thread so connections are counted while the UI thread is
    // inside the event loop.
    thread_ = std::thread([this] { Serve(); });
  }
  // Setting stop_ ends the loop within one 100 ms poll timeout, so join returns promptly, and the
  // socket is closed only after the thread stops using it.
  ~Outside() {
    stop_ = true;
    thread_.join();
    close(fd_);
  }
  int Port() const { return port_; }
  // Returns a copy taken under the lock, so the caller can read it while the server thread may
  // still append.
  std::vector<std::string> Hits() {
    std::lock_guard lock(mu_);
    return hits_;
  }

 private:
  // Polls with a 100 ms timeout instead of blocking in accept so stop_ is checked regularly. Each
  // connection gets 500 ms to send; only one read of at most 255 bytes is kept, cut at the first
  // carriage return, e.g. "GET /fetch HTTP/1.1\r\nHost: ..." becomes "GET /fetch HTTP/1.1". A
  // connection that sends nothing in time still counts, as "(connection)".
  void Serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      int c = accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      char buf[256] = {};
      pollfd q{c, POLLIN, 0};
      ssize_t n = poll(&q, 1, 500) > 0 ? read(c, buf, sizeof buf - 1) : 0;
      std::string line(buf, n > 0 ? static_cast<size_t>(n) : 0);
      line = line.substr(0, line.find('\r'));
      {
        std::lock_guard lock(mu_);
        hits_.push_back(line.empty() ? "(connection)" : line);
      }
      std::fprintf(stderr, "outside address reached: %s\n", hits_.back().c_str());
      close(c);
    }
  }
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::string> hits_;
};

// Answers the hostile page's own calls and records every method that arrives.
class Checker : public tarn::service::Dispatcher {
 public:
  Checker(int port, GApplication* app) : port_(port), app_(app) {}
  // Every method is recorded before it is answered, so Methods() later shows calls from any frame.
  // "Port" is answered with the listening port so the page knows which address to try; every other
  // method gets a null result. Report keeps only its first argument, and a later Report replaces
  // an earlier one.
  void Call(const std::string& method, const Json& args, tarn::service::ReplyFn reply) override {
    std::fprintf(stderr, "bridge call %s %s\n", method.c_str(), args.dump().c_str());
    {
      std::lock_guard lock(mu_);
      methods_.push_back(method);
      if (method == "Report" && !args.empty()) report_ = args[0];
      if (method == "Done") done_ = true;
    }
    if (method == "Port") {
      reply(tarn::service::ResultAnswer(port_));
    } else {
      reply(tarn::service::ResultAnswer(nullptr));
    }
    if (method == "Done") {
      // The page navigates away after this answer: watch for a few seconds, then end.
      g_timeout_add_seconds(
          3,
          [](gpointer a) -> gboolean {
            g_application_quit(G_APPLICATION(a));
            return G_SOURCE_REMOVE;
          },
          app_);
    }
  }
  std::vector<std::string> Methods() {
    std::lock_guard lock(mu_);
    return methods_;
  }
  Json Report() {
    std::lock_guard lock(mu_);
    return report_;
  }
  bool Done() {
    std::lock_guard lock(mu_);
    return done_;
  }

 private:
  const int port_;
  GApplication* const app_;
  std::mutex mu_;
  std::vector<std::string> methods_;
  Json report_;
  bool done_ = false;
};

// Echoes each log line to standard error with its level and keeps it, so main can count the
// shell's log lines after the run.
class CountingSink : public tarn::log::Sink {
 public:
  void Write(tarn::log::Level level, std::string_view line) override {
    std::lock_guard lock(mu_);
    std::fprintf(stderr, "%s %.*s\n", std::string(tarn::log::LevelName(level)).c_str(),
                 static_cast<int>(line.size()), line.data());
    lines_.emplace_back(line);
  }
  // Counts matching lines, not occurrences: a line holding the phrase twice adds one.
  int Count(std::string_view part) {
    std::lock_guard lock(mu_);
    int n = 0;
    for (const auto& l : lines_) n += l.find(part) != std::string::npos;
    return n;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace

// The sink is installed before the shell exists so every shell log line, including page loads and
// refused navigations, is counted.
int main(int argc, char** argv) {
  auto sink = std::make_shared<CountingSink>();
  tarn::log::App().SetSink(sink);
  Outside outside;

  GtkApplication* application =
      gtk_application_new("com.norvik.tarnviewer.hostilecheck", G_APPLICATION_NON_UNIQUE);
  GApplication* gapp = G_APPLICATION(application);
  GError* err = nullptr;
  // Registering runs the application's startup, which the shell's constructor needs to have
  // happened.
  if (!g_application_register(gapp, nullptr, &err)) {
    std::fprintf(stderr, "register: %s\n", err->message);
    return 2;
  }
  tarn::app::gtk::ShellConfig config;
  config.appName = "Norvik TarnViewer";
  config.recordsTitle = "Norvik TarnViewer: Recordings";
  config.iconResource = "/com/norvik/tarnviewer/icon.png";
  config.bridgeResource = "/com/norvik/tarnviewer/bridge.js";
  // The pages come from the hostile folder instead of the application's own, and test mode makes
  // the shell log page loads and bridge calls.
  config.sitePrefix = "/com/norvik/tarnviewer/hostile";
  config.testMode = true;
  int failed = 0;
  {
    // The inner scope destroys the checker and then the shell before the application is released.
    tarn::app::gtk::GtkShell shell(application, config);
    Checker checker(outside.Port(), gapp);
    shell.SetDispatcher(&checker);
    // Shutdown runs while the shell is still alive, releasing any thread waiting for the UI
    // thread.
    g_signal_connect(application, "shutdown", G_CALLBACK(+[](GApplication*, gpointer s) {
                       static_cast<tarn::app::gtk::GtkShell*>(s)->Shutdown();
                     }),
                     &shell);
    g_signal_connect(application, "activate", G_CALLBACK(+[](GApplication*, gpointer) {}), nullptr);
    auto window = shell.CreateMainWindow();
    // The hold keeps g_application_run from returning on its own; it ends only through
    // g_application_quit, from the Done timer or the 20-second timeout.
    g_application_hold(gapp);
    // A page that never finishes fails the check instead of hanging it.
    g_timeout_add_seconds(
        20,
        [](gpointer a) -> gboolean {
          g_application_quit(G_APPLICATION(a));
          return G_SOURCE_REMOVE;
        },
        gapp);
    // Only the program name is passed, so GApplication parses no command-line options.
    char* run_argv[] = {argv[0], nullptr};
    (void)argc;
    g_application_run(gapp, 1, run_argv);

    // Prints one PASS or FAIL line; failed decides the exit status.
    auto check = [&](const char* name, bool ok, const std::string& detail = "") {
      std::printf("%s %s%s%s\n", ok ? "PASS" : "FAIL", name, detail.empty() ? "" : ": ", detail.c_str());
      failed += ok ? 0 : 1;
    };
    const Json got = checker.Report();
    // A missing or non-object report becomes an empty object, so the lookups below give "missing"
    // instead of failing on a wrong type.
    const Json report = got.is_object() ? got : Json::object();
    std::string calls;
    for (const auto& m : checker.Methods()) calls += m + " ";
    check("the page ran every attempt", checker.Done() && !report.contains("error"),
          report.dump() + "; bridge calls: " + calls);
    const auto hits = outside.Hits();
    std::string hitList;
    for (const auto& h : hits) hitList += "[" + h + "] ";
    check("nothing reached the outside address", hits.empty(), hitList);
    // "missing", meaning the page never reported that attempt, fails like any other text but the
    // two accepted ones.
    for (const char* what : {"fetch", "xhr", "image", "websocket"}) {
      const std::string got = report.value(what, std::string("missing"));
      check((std::string(what) + " refused").c_str(), got == "refused" || got == "no answer", got);
    }
    check("window.open refused", report.value("open", std::string("missing")) == "refused");
    // The page's own policy refused the requests, whatever the network would have done with them.
    std::vector<std::string> violations;
    if (report.contains("violations") && report["violations"].is_array()) {
      for (const auto& v : report["violations"])
        violations.push_back(v.is_string() ? v.get<std::string>() : "");
    }
    // Each request must appear as a violation naming the outside port followed by its path, e.g.
    // with port 40123, a text containing "40123/fetch". The beacon is checked only here.
    for (const char* what : {"/fetch", "/xhr", "/image", "/socket", "/beacon"}) {
      bool seen = false;
      for (const auto& v : violations)
        seen = seen || v.find(std::to_string(outside.Port()) + what) != std::string::npos;
      check((std::string("content security policy refused ") + what).c_str(), seen);
    }
    // Frame violations must match exactly; substr(10) drops "frame-src " so each check is named
    // after its source alone, e.g. "data".
    for (const std::string& frame : {"frame-src http://127.0.0.1:" + std::to_string(outside.Port()),
                                     std::string("frame-src data"), std::string("frame-src blob")}) {
      bool seen = std::find(violations.begin(), violations.end(), frame) != violations.end();
      check(("content security policy refused the frame " + frame.substr(10)).c_str(), seen);
    }
    // These are the hostile page's own calls; any other method is taken as a call from a foreign
    // frame.
    std::set<std::string> allowed = {"Port", "Report", "Done", "Step"};
    std::string foreign;
    for (const auto& m : checker.Methods()) {
      if (allowed.count(m) == 0) foreign += m + " ";
    }
    check("no bridge call from a foreign frame", foreign.empty(), foreign);
    check("navigations away refused", sink->Count("navigation away from the app refused") >= 1);
    // Exactly one "page loaded" line means no navigation replaced the page during the run.
    check("the page was loaded once and stayed", sink->Count("page loaded: ") == 1);
  }
  // Released only after the shell's scope has ended, so the shell never outlives the application
  // it uses.
  g_object_unref(application);
  std::printf("hostile pages: %s\n", failed == 0 ? "all refused" : "FAILED");
  return failed == 0 ? 0 : 1;
}
