// Test helpers: a real Mosquitto broker on 127.0.0.1 started from the Debian package, a throwaway
// certificate authority for TLS, and a subscriber that records every message. Header-only; tests only.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <mosquitto.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace tarn::mqtt::testing {

// A port on 127.0.0.1 that nothing listens on right now.
inline int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("bind");
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

inline bool PortOpen(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// Runs a program to its end; its exit status (-1 when it could not start). Output goes to `log`.
inline int RunProgram(const std::vector<std::string>& argv, const std::filesystem::path& log) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return -1;
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A certificate authority made for one test, and a server certificate it signed for localhost and
// 127.0.0.1 (made with the openssl command).
struct TestCa {
  std::filesystem::path caCert, serverCert, serverKey;

  static TestCa Make(const std::filesystem::path& dir, const std::string& name) {
    TestCa ca;
    const auto d = dir / name;
    std::filesystem::create_directories(d);
    ca.caCert = d / "ca.crt";
    ca.serverCert = d / "server.crt";
    ca.serverKey = d / "server.key";
    const auto log = d / "openssl.log";
    std::ofstream(d / "san.cnf") << "subjectAltName=DNS:localhost,IP:127.0.0.1\n";
    const std::string ec = "ec";
    auto run = [&](std::vector<std::string> argv) {
      if (RunProgram(argv, log) != 0) throw std::runtime_error("openssl failed, see " + log.string());
    };
    run({"openssl", "req", "-x509", "-newkey", ec, "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
         "-keyout", (d / "ca.key").string(), "-out", ca.caCert.string(), "-days", "2", "-subj",
         "/CN=Tarn test CA " + name});
    run({"openssl", "req", "-newkey", ec, "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
         ca.serverKey.string(), "-out", (d / "server.csr").string(), "-subj", "/CN=localhost"});
    run({"openssl", "x509", "-req", "-in", (d / "server.csr").string(), "-CA", ca.caCert.string(), "-CAkey",
         (d / "ca.key").string(), "-CAcreateserial", "-out", ca.serverCert.string(), "-days", "2", "-extfile",
         (d / "san.cnf").string()});
    return ca;
  }
};

// One mosquitto process with its own configuration, persistence and log in `dir`. Stop() ends it
// with SIGTERM (it saves its persistent state); Start() again brings it back on the same port.
class TestBroker {
 public:
  struct Options {
    std::string user;  // with a user: anonymous clients are refused
    std::string password;
    const TestCa* tls = nullptr;  // TLS listener on Port(); a plain listener on PlainPort() as well
  };

  TestBroker(std::filesystem::path dir, Options options)
      : dir_(std::move(dir)), options_(std::move(options)), port_(FreePort()) {
    plainPort_ = options_.tls ? FreePort() : port_;
    std::filesystem::create_directories(dir_);
    std::ofstream conf(dir_ / "mosquitto.conf");
    // Started as root, mosquitto would switch to its own user, which cannot read this folder.
    const passwd* pw = ::getpwuid(::geteuid());
    if (pw != nullptr) conf << "user " << pw->pw_name << "\n";
    conf << "per_listener_settings false\n"
         << "persistence true\n"
         << "persistence_location " << (dir_ / "").string() << "\n"
         << "max_queued_messages 0\n"
         << "log_dest file " << (dir_ / "broker.log").string() << "\n"
         << "log_type all\n";
    if (!options_.user.empty()) {
      const auto pw = dir_ / "passwd";
      std::ofstream(pw) << "";
      if (RunProgram({"mosquitto_passwd", "-b", pw.string(), options_.user, options_.password},
                     dir_ / "passwd.log") != 0) {
        throw std::runtime_error("mosquitto_passwd failed");
      }
      conf << "allow_anonymous false\npassword_file " << pw.string() << "\n";
    } else {
      conf << "allow_anonymous true\n";
    }
    conf << "listener " << port_ << " 127.0.0.1\n";
    if (options_.tls) {
      conf << "cafile " << options_.tls->caCert.string() << "\n"
           << "certfile " << options_.tls->serverCert.string() << "\n"
           << "keyfile " << options_.tls->serverKey.string() << "\n"
           << "listener " << plainPort_ << " 127.0.0.1\n";
    }
  }
  ~TestBroker() { Stop(); }

  void Start() {
    if (pid_ > 0) return;
    const std::string exe =
        std::filesystem::exists("/usr/sbin/mosquitto") ? "/usr/sbin/mosquitto" : "mosquitto";
    const std::string conf = (dir_ / "mosquitto.conf").string();
    char* argv[] = {const_cast<char*>(exe.c_str()), const_cast<char*>("-c"), const_cast<char*>(conf.c_str()),
                    nullptr};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    const std::string out = (dir_ / "broker.out").string();
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    const int rc = posix_spawnp(&pid_, argv[0], &fa, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) throw std::runtime_error("cannot start mosquitto");
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!(PortOpen(port_) && PortOpen(plainPort_))) {
      if (std::chrono::steady_clock::now() > end) throw std::runtime_error("mosquitto did not start");
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  void Stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = 0;
  }

  int Port() const { return port_; }
  pid_t Pid() const { return pid_; }
  int PlainPort() const { return plainPort_; }
  std::string Log() const {
    std::ifstream in(dir_ / "broker.log");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

 private:
  std::filesystem::path dir_;
  Options options_;
  int port_;
  int plainPort_;
  pid_t pid_ = 0;
};

// Subscribes to everything with a persistent session (QoS 1), so that messages queued for it while
// it was cut off arrive after it reconnects, also across a broker restart.
class TestSubscriber {
 public:
  struct Message {
    std::string topic;
    std::string payload;
    bool retained = false;
    std::chrono::steady_clock::time_point at;  // when it arrived
  };

  TestSubscriber(int port, std::string clientId, std::string user = {}, std::string password = {}) {
    mosquitto_lib_init();
    m_ = mosquitto_new(clientId.c_str(), false, this);
    if (!user.empty()) mosquitto_username_pw_set(m_, user.c_str(), password.c_str());
    mosquitto_reconnect_delay_set(m_, 1, 1, false);
    mosquitto_connect_callback_set(m_, [](mosquitto* m, void* obj, int rc) {
      auto* self = static_cast<TestSubscriber*>(obj);
      if (rc == 0) mosquitto_subscribe(m, nullptr, "#", 1);
      std::lock_guard lock(self->mu_);
      self->connects_++;
    });
    mosquitto_subscribe_callback_set(m_, [](mosquitto*, void* obj, int, int, const int*) {
      auto* self = static_cast<TestSubscriber*>(obj);
      std::lock_guard lock(self->mu_);
      self->subscribed_ = true;
    });
    mosquitto_message_callback_set(m_, [](mosquitto*, void* obj, const mosquitto_message* msg) {
      auto* self = static_cast<TestSubscriber*>(obj);
      std::lock_guard lock(self->mu_);
      Message m{msg->topic,
                std::string(static_cast<const char*>(msg->payload), static_cast<size_t>(msg->payloadlen)),
                msg->retain, std::chrono::steady_clock::now()};
      // The broker sends a QoS 1 message again, under the same message id, when it went down before
      // it had this subscriber's acknowledgement. That is the broker's repeat, not a new message.
      if (msg->mid != 0) {
        auto [it, fresh] = self->byMid_.try_emplace(msg->mid, m.payload);
        if (!fresh && it->second == m.payload) {
          self->redelivered_++;
          return;
        }
        it->second = m.payload;
      }
      self->messages_.push_back(std::move(m));
    });
    mosquitto_loop_start(m_);
    mosquitto_connect_async(m_, "127.0.0.1", port, 30);
  }
  ~TestSubscriber() {
    mosquitto_disconnect(m_);
    mosquitto_loop_stop(m_, false);
    mosquitto_destroy(m_);
  }

  bool Subscribed() const {
    std::lock_guard lock(mu_);
    return subscribed_;
  }
  std::vector<Message> Messages() const {
    std::lock_guard lock(mu_);
    return messages_;
  }
  size_t Count() const {
    std::lock_guard lock(mu_);
    return messages_.size();
  }
  void Clear() {
    std::lock_guard lock(mu_);
    messages_.clear();
  }
  std::vector<Message> On(const std::function<bool(const std::string&)>& topicMatches) const {
    std::vector<Message> out;
    for (auto& m : Messages()) {
      if (topicMatches(m.topic)) out.push_back(m);
    }
    return out;
  }

 private:
  mosquitto* m_ = nullptr;
  mutable std::mutex mu_;
  std::vector<Message> messages_;
  std::map<int, std::string> byMid_;
  int redelivered_ = 0;
  bool subscribed_ = false;
  int connects_ = 0;
};

}  // namespace tarn::mqtt::testing
