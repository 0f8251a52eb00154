/*
 * Parses tarnctl's general arguments and runs "list" and "watch"; the config and update commands
 * are handed to their own runners. Run opens HID access, either the system's or a virtual bus with
 * demo sensors, and starts a USB listener. For each transport the listener opens, the handler
 * builds the bus and device model on the listener's thread, then either stores a description
 * (list) or prints it and watches the sensor. Meanwhile the main thread waits for a fixed time
 * (list) or until it is stopped or the counted watches are done. Both sides share counters, the
 * found map and the watched set under one mutex, and a Waiter signals each change.
 */
#include "tools/tarnctl/tarnctl.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <map>
#include <mutex>
#include <ostream>
#include <set>

#include "common/log.h"
#include "common/timeutil.h"
#include "sim/device/virtual_sensor.h"
#include "sim/hidbus/virtual_bus.h"
#include "tarnbus/log/log.h"
#include "tarnbus/tarnbus.h"
#include "tarnbus/tarndevice/tarndevice.h"
#include "tarnbus/usb/listener.h"
#include "tools/tarnctl/commands.h"

namespace tarn::tarnctl {

using namespace std::chrono_literals;
using tarnbus::tarndevice::TarnDevice;

std::string Usage() {
  return "usage: tarnctl list|watch [--demo] [--trace] [--wait MS] [--count N] [--fast]\n"
         "       tarnctl config show SERIAL [--key PEM] [password options]\n"
         "       tarnctl config set-user SERIAL FILE.json [password options]\n"
         "       tarnctl record start NAME|stop|status [--url URL]  (see tarnctl record --help)\n"
         "  list     print every sensor found: path, serial, hash, model, software, channels\n"
         "  watch    print one line per reading of every sensor until interrupted\n"
         "  config show      print both configuration records as JSON, with the calibration's\n"
         "                   validity and signature check\n"
         "  config set-user  write the user configuration from a JSON file, read it back, compare\n"
         "  --demo   use virtual sensors instead of the USB devices\n"
         "  --trace  print every packet sent and received (passwords masked)\n"
         "  --wait   list, config: how long to look for sensors, in milliseconds (default 1500)\n"
         "  --count  watch: stop after N readings per sensor\n"
         "  --fast   watch: print the samples that sensors in fast mode buffer\n"
         "  --key    config show: check the signature with this public key instead of the built-in one\n"
         "  --password-file FILE, --password-env VAR: the password that unlocks the user configuration\n"
         "           (FILE - reads standard input; default: $TARNCTL_PASSWORD when set)\n"
         "  --lock-password-file FILE, --lock-password-env VAR: the password set-user locks it with\n"
         "           (default: $TARNCTL_LOCK_PASSWORD when set, else the unlock password)\n" +
         UpdateUsage();
}

// Update commands are recognised by their first word and parsed entirely on their own.
Result<Options> ParseArgs(const std::vector<std::string>& args) {
  if (IsUpdateCommand(args)) return ParseUpdateArgs(args);
  Options o;
  // Only a whole non-negative decimal is accepted: "12ms", "-1" and "" all fail.
  auto number = [](const std::string& s) -> std::optional<int> {
    int v = 0;
    auto r = std::from_chars(s.data(), s.data() + s.size(), v);
    if (r.ec != std::errc() || r.ptr != s.data() + s.size() || v < 0) return std::nullopt;
    return v;
  };
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "list" || a == "watch") {
      // kHelp doubles as "no command yet", so a second command word is refused.
      if (o.command != Options::Command::kHelp) return Fail(Error::New("one command only"));
      o.command = a == "list" ? Options::Command::kList : Options::Command::kWatch;
    } else if (a == "config") {
      if (o.command != Options::Command::kHelp) return Fail(Error::New("one command only"));
      TRY(ParseConfigCommand(args, i, o));
    } else if (a == "--fast") {
      o.fast = true;
    } else if (TRY(ParseSecretOption(args, i, o))) {
    } else if (a == "--demo") {
      o.demo = true;
    } else if (a == "--trace") {
      o.trace = true;
    } else if (a == "--wait" || a == "--count") {
      // A missing value fails the same way as a bad one.
      std::optional<int> v = i + 1 < args.size() ? number(args[i + 1]) : std::nullopt;
      if (!v) return Fail(Error::New(a + " needs a non-negative number"));
      ++i;
      if (a == "--wait") {
        // "--wait 0" is allowed and makes "list" stop looking at once.
        o.listWait = std::chrono::milliseconds(*v);
      } else {
        o.count = *v;
      }
    } else if (a == "-h" || a == "--help" || a == "help") {
      // Help returns at once, ignoring later arguments, even when a command came first.
      o.command = Options::Command::kHelp;
      return o;
    } else {
      return Fail(Error::New("unknown argument: " + a));
    }
  }
  if (o.command == Options::Command::kHelp) return Fail(Error::New("no command"));  // --help returned above
  return o;
}

namespace {

// The demo's sensors: the first catalogue models, two on root ports and one behind a hub. In fast mode
// they buffer samples at their model's rate, or 10 a second.
Status PlugDemoSensors(sim::VirtualBus& bus, bool fast) {
  const char* paths[] = {"sim:usb1/1-1", "sim:usb1/1-2", "sim:usb1/1-3.2"};
  for (size_t i = 0; i < std::size(paths); ++i) {
    // Catalogue index i gives the model, and each sensor gets a different consecutive serial.
    auto sensor = sim::VirtualSensor::FromCatalogue(i, static_cast<uint32_t>(20240101 + i));
    if (!sensor) return Fail(Wrap(sensor.error(), "demo sensor: "));
    if (fast) (*sensor)->SetFastModeRate((*sensor)->Model().sampleRate.value_or(10.0f));
    // The bus takes shared ownership of the sensor.
    TRY(bus.Plug(paths[i], std::shared_ptr<sim::VirtualSensor>(std::move(*sensor))));
  }
  return Ok();
}

std::string Channels(const TarnDevice& d) {
  std::string out;
  // Channels are shown numbered from 1, so index 0 prints as "1 NAME [UNIT]".
  for (uint8_t k = 0; k < d.NbChannels(); ++k) {
    if (k > 0) out += ", ";
    out += fmt::format("{} {} [{}]", k + 1, d.ChName(k), d.ChUnit(k));
  }
  return out;
}

std::string Describe(const std::string& path, const TarnDevice& d) {
  const auto hash = d.CapClassHash();
  // A missing hash, an empty name or zero channels are each shown as "-".
  return fmt::format("{}\n  serial:   {}\n  hash:     {}\n  model:    {}\n  software: {}\n  channels: {}\n",
                     path, d.Serial(), hash ? hash->String() : std::string("-"),
                     d.Name().empty() ? std::string("-") : d.Name(), d.SwVersString(),
                     d.NbChannels() > 0 ? Channels(d) : std::string("-"));
}

// Trigger, wait the conversion time plus 20 ms, read: one reading per period, as the application does.
void Watch(const TarnDevice& d, tarnbus::Tarnbus& bus, const Context& stop, std::optional<int> count,
           std::mutex& outMu, std::ostream& out, std::ostream& err) {
  const auto conversion = d.ConversionTime();
  // The period is at least one second: a 300 ms conversion gives 1 s, and a 1.5 s conversion gives
  // 1.52 s.
  const auto period = std::max<std::chrono::nanoseconds>(1s, conversion + 20ms);
  for (int n = 0; !count || n < *count; ++n) {
    const auto tick = std::chrono::steady_clock::now();
    // The steady clock paces the loop, while the wall clock, read before the trigger, dates the
    // printed line.
    const auto stamp = std::chrono::system_clock::now();
    Status st = bus.Trigger();
    // This starts as an error so that data is only a reading once the read has actually run.
    Result<tarnbus::ReadCurrentData> data = Fail(Error::New("not read"));
    if (st) st = tarnbus::sleepDisconnect(stop, bus, conversion + 20ms);
    if (st) data = bus.ReadCurrentData(false);
    if (!st || !data) {
      // The trigger or wait error takes precedence; otherwise the read error is used.
      const Error e = st ? data.error() : st.error();
      // Failures after a stop request or an unplug end the watch silently.
      if (stop.Cancelled() || !bus.IsConnected()) return;
      std::lock_guard lock(outMu);
      err << fmt::format("[{}] {}\n", d.Serial(), e.Message());
    } else {
      // The line is formatted before taking the lock, keeping the shared output lock short.
      const std::string line = ReadingLine(d, stamp, data->Value);
      std::lock_guard lock(outMu);
      out << line << '\n' << std::flush;
    }
    // After the last counted reading the watch returns at once, without waiting out the period.
    if (count && n + 1 >= *count) return;
    // The wait is measured from the trigger: if the work took 320 ms of a 1 s period, it sleeps
    // 680 ms; after an overrun it does not sleep.
    const auto left = period - (std::chrono::steady_clock::now() - tick);
    if (left > 0s && !tarnbus::sleepDisconnect(stop, bus, left)) return;
  }
}

}  // namespace

std::string ReadingLine(const TarnDevice& d, TimePoint t, const std::vector<float>& values) {
  std::string line = fmt::format("{} [{}] {}", FormatRFC3339Nano(t), d.Serial(), d.Name());
  for (size_t k = 0; k < values.size(); ++k) {
    const auto ch = static_cast<uint8_t>(k);
    // The first channel follows ":" and each later one follows ",".
    line += fmt::format("{} {} {} {}", k == 0 ? ":" : ",", d.ChName(ch), d.FmtChValue(ch, values[k]),
                        d.ChUnit(ch));
  }
  return line;
}

Result<std::shared_ptr<tarnbus::usb::HidApi>> OpenHid(const Options& options) {
  if (options.demo) {
    auto demo = std::make_shared<sim::VirtualBus>();
    // The demo sensors are plugged before the listener starts, so they are already present when it
    // first looks.
    TRY(PlugDemoSensors(*demo, options.fast));
    return std::shared_ptr<tarnbus::usb::HidApi>(demo);
  }
  return tarnbus::usb::SystemHidApi();
}

int Run(const Options& options, std::ostream& out, std::ostream& err, const Context& stop) {
  if (options.update) return RunUpdate(options, out, err, stop);
  if (options.command == Options::Command::kHelp) {
    out << Usage();
    return 0;
  }
  if (options.command == Options::Command::kConfigShow ||
      options.command == Options::Command::kConfigSetUser) {
    return RunConfig(options, out, err, stop);
  }
  // The packet logger is installed only for list and watch and is removed again after the listener
  // is gone.
  if (options.trace) tarnbus::log::SetLogger(std::make_shared<log::StderrSink>(log::Level::Debug));

  auto opened = OpenHid(options);
  if (!opened) {
    err << opened.error().Message() << '\n';
    return 1;
  }
  std::shared_ptr<tarnbus::usb::HidApi> hid = *opened;

  std::mutex mu;
  std::map<std::string, std::string> found;  // path -> description (list)
  int failures = 0;
  auto listener = tarnbus::usb::CreateListener(hid);
  // Handlers running (interrogating or watching) and watches done, under mu. A watch with a count ends
  // once no handler runs any more: a sensor still being interrogated must not be cut off.
  int running = 0, finished = 0;
  bool stopping = false;          // set before the listener closes what is open; failures then are expected
  std::set<std::string> watched;  // paths watched so far (under mu)
  Waiter changed;
  listener->Start([&](std::shared_ptr<tarnbus::usb::TarnbusUsb> transport) {
    const std::string path = transport->Path();
    {
      std::lock_guard lock(mu);
      // running is raised before interrogation begins, so the main loop never sees zero while a
      // sensor is still being set up.
      ++running;
    }
    // Every path through the handler ends in done; only a completed watch counts as finished.
    auto done = [&](bool watchedToEnd) {
      {
        std::lock_guard lock(mu);
        --running;
        if (watchedToEnd) ++finished;
      }
      changed.Notify();
    };
    auto bus = tarnbus::CreateTarnbus(transport);
    auto dev = tarnbus::tarndevice::CreateTarnDevice(bus);
    if (!dev) {
      {
        std::lock_guard lock(mu);
        // Failures after stopping are expected as the listener closes transports, so they are
        // neither counted nor printed.
        if (!stopping) {
          ++failures;
          err << fmt::format("{}: {}\n", path, dev.error().Message());
        }
      }
      bus->Disconnect();
      done(false);
      return;
    }
    if (options.command == Options::Command::kList) {
      {
        std::lock_guard lock(mu);
        // The map is keyed by path, so a sensor reopened during the wait replaces its own entry.
        found[path] = Describe(path, **dev);
      }
      bus->Disconnect();
      done(false);
      return;
    }
    bool repeat = false;
    {
      std::lock_guard lock(mu);
      // With a count, a sensor that has given its readings is not watched again when the listener
      // opens it anew.
      repeat = options.count && watched.count(path) > 0;
      if (!repeat) {
        watched.insert(path);
        // The description is printed under the lock so it cannot interleave with other sensors'
        // reading lines.
        out << Describe(path, **dev) << std::flush;
      }
    }
    if (repeat) {
      bus->Disconnect();
      done(false);
      return;
    }
    if (options.fast) {
      WatchFast(*dev, stop, options.count, mu, out, err);
    } else {
      Watch(**dev, *bus, stop, options.count, mu, out, err);
    }
    bus->Disconnect();
    // A watch counts as finished even when it ended through a stop request or an unplug.
    done(true);
  });

  if (options.command == Options::Command::kList) {
    // "list" waits the full listWait unless stopped earlier.
    stop.Done().WaitFor(options.listWait);
  } else {
    // Until interrupted; with a count, also once every sensor found has given its readings.
    auto sub = changed.Watch(stop.Done());
    for (;;) {
      changed.Wait();
      if (stop.Cancelled()) break;
      std::lock_guard lock(mu);
      // Requiring finished > 0 keeps the loop from ending before any sensor has been watched; one
      // sensor done and another still being interrogated (running 1) keeps it waiting.
      if (options.count && finished > 0 && running == 0) break;
    }
  }
  {
    std::lock_guard lock(mu);
    // This is set before the listener starts closing transports, so the handlers know that
    // failures from then on are expected.
    stopping = true;
  }
  listener->Stop();
  listener.reset();  // closes what is still open and waits for the handlers
  tarnbus::log::SetLogger(nullptr);

  if (options.command == Options::Command::kList) {
    if (found.empty()) out << "no sensors found\n";
    // The descriptions come out sorted by path because the map orders its keys.
    for (const auto& [path, text] : found) out << text;
  }
  // Exit code 1 when any sensor failed interrogation, even if the others worked.
  return failures > 0 ? 1 : 0;
}

}  // namespace tarn::tarnctl
