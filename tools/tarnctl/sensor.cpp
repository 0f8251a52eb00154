// Finding one sensor by its serial, and reading passwords from where the user keeps them.
#include <sys/stat.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <istream>
#include <mutex>
#include <set>

#include "tarnbus/usb/listener.h"
#include "tools/tarnctl/commands.h"

namespace tarn::tarnctl {

int WithSensor(const Options& options, uint32_t serial, std::ostream& err, const Context& stop,
               const SensorFn& fn) {
  auto hid = OpenHid(options);
  if (!hid) {
    err << hid.error().Message() << '\n';
    return 1;
  }
  std::mutex mu;
  bool claimed = false;  // the sensor was found and handed to fn (under mu)
  bool done = false;     // fn returned (under mu)
  int rc = 1;
  std::set<uint32_t> others;  // serials of the other sensors seen (under mu)
  Waiter changed;

  auto listener = tarnbus::usb::CreateListener(*hid);
  listener->Start([&](std::shared_ptr<tarnbus::usb::TarnbusUsb> transport) {
    auto bus = tarnbus::CreateTarnbus(transport);
    auto dev = tarnbus::tarndevice::CreateTarnDevice(bus);
    bool mine = false;
    {
      std::lock_guard lock(mu);
      if (dev && (*dev)->Serial() == serial && !claimed) {
        claimed = mine = true;
      } else if (dev) {
        others.insert((*dev)->Serial());
      }
    }
    if (mine) {
      changed.Notify();
      const int r = fn(*dev);
      std::lock_guard lock(mu);
      rc = r;
      done = true;
    }
    bus->Disconnect();
    changed.Notify();
  });

  auto onStop = changed.Watch(stop.Done());
  const auto deadline = SteadyClock::now() + options.listWait;
  for (;;) {
    if (stop.Cancelled()) break;
    bool isDone = false, isClaimed = false;
    {
      std::lock_guard lock(mu);
      isDone = done;
      isClaimed = claimed;
    }
    if (isDone || (!isClaimed && SteadyClock::now() >= deadline)) break;
    // Once found, fn runs on the listener's thread; its exchanges end it in bounded time.
    changed.WaitUntil(isClaimed ? SteadyClock::now() + std::chrono::hours(1) : deadline);
  }
  listener->Stop();
  listener.reset();  // closes what is still open and waits for the handlers

  std::lock_guard lock(mu);
  if (!claimed) {
    err << fmt::format("sensor {} not found", serial);
    if (!others.empty()) err << fmt::format(" (found: {})", fmt::join(others, ", "));
    err << '\n';
    return 1;
  }
  return done ? rc : 1;
}

Result<std::optional<std::string>> ReadSecret(const SecretSource& source, std::istream& in,
                                              std::ostream& warn) {
  if (!source.file.empty()) {
    std::string text;
    if (source.file == "-") {
      if (!std::getline(in, text)) return Fail(Error::New("no password on standard input"));
    } else {
      struct stat st {};
      if (::stat(source.file.c_str(), &st) != 0) {
        return Fail(Error::Format("password file {}: {}", source.file, std::strerror(errno)));
      }
      if ((st.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
        warn << fmt::format("warning: password file {} is accessible by other users (chmod 600 it)\n",
                            source.file);
      }
      std::ifstream f(source.file, std::ios::binary);
      if (!f) return Fail(Error::Format("password file {}: cannot be read", source.file));
      std::getline(f, text);  // the first line; an empty file gives the empty password
    }
    if (!text.empty() && text.back() == '\r') text.pop_back();
    return std::optional<std::string>(std::move(text));
  }
  if (!source.env.empty()) {
    const char* v = std::getenv(source.env.c_str());
    if (v == nullptr) return Fail(Error::Format("environment variable {} is not set", source.env));
    return std::optional<std::string>(v);
  }
  return std::optional<std::string>();
}

}  // namespace tarn::tarnctl
