// tarnctl firmware update / catalogue update: replacing a sensor's firmware through its bootloader, and
// fetching a newer sensor catalogue from the maker's server.
#include <fmt/format.h>
#include <unistd.h>

#include <charconv>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <ostream>
#include <thread>

#include "common/log.h"
#include "common/timeutil.h"
#include "sim/device/virtual_bootloader.h"
#include "sim/device/virtual_sensor.h"
#include "sim/hidbus/virtual_bus.h"
#include "tarnbus/bootloader.h"
#include "tarnbus/internal/tarnsensors/download.h"
#include "tarnbus/log/log.h"
#include "tarnbus/tarndevice/firmware.h"
#include "tarnbus/usb/listener.h"
#include "tools/tarnctl/tarnctl.h"

namespace tarn::tarnctl {

using namespace std::chrono_literals;
namespace td = tarnbus::tarndevice;
namespace ts = tarnbus::tarnsensors;

namespace {

// The demo's sensor in its bootloader, and the build it is given when no files are named.
constexpr uint32_t kDemoSerial = 20240199;
// The bus path where the demo sensor is plugged in, unplugged and plugged in again by DemoReplug.
constexpr const char* kDemoPath = "sim:usb1/1-4";
// The demo build's image is 16 KiB.
constexpr uint32_t kDemoImageSize = 16 * 1024;

// Parses the whole string as a decimal uint32. A sign, trailing text, an empty string or an
// overflow all give nullopt. For example, "-1", "12a" and "4294967296" all fail.
std::optional<uint32_t> Number(const std::string& s) {
  uint32_t v = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

// A file no larger than `max` bytes.
Result<std::vector<uint8_t>> ReadFile(const std::string& path, size_t max) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  if (ec) return Fail(Error::Format("{}: {}", path, ec.message()));
  if (size > max) return Fail(Error::Format("{}: {} bytes, more than the {} allowed", path, size, max));
  std::ifstream in(path, std::ios::binary);
  std::vector<uint8_t> bytes(static_cast<size_t>(size));
  if (!in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()))) {
    return Fail(Error::Format("{}: cannot be read", path));
  }
  return bytes;
}

// Copies the server unchanged, even when it is empty. The CA file is read only when one is named,
// and is limited to 1 MiB.
Result<ts::DownloadOptions> DownloadOptionsOf(const UpdateCommand& u) {
  ts::DownloadOptions o;
  o.server = u.server;
  if (!u.caFile.empty()) {
    auto pem = TRY(ReadFile(u.caFile, 1024 * 1024));
    o.caPem.assign(pem.begin(), pem.end());
  }
  return o;
}

// Any stage other than the two named ones, kStageFinishing included, shows as the final
// apply-and-restart text.
std::string StageName(int stage) {
  switch (stage) {
    case td::kStageDescriptor:
      return "writing descriptor";
    case td::kStageImage:
      return "writing image";
    default:
      return "applying, restarting";
  }
}

// Writes whole texts to one stream from several threads.
class Say {
 public:
  // Holds references only: the stream and the mutex must outlive this object. The mutex is the one
  // ProgressView also locks, so texts and progress lines never interleave.
  Say(std::ostream& s, std::mutex& mu) : s_(s), mu_(mu) {}
  void operator()(const std::string& text) const {
    std::lock_guard lock(mu_);
    s_ << text << std::flush;
  }

 private:
  std::ostream& s_;
  std::mutex& mu_;
};

// Progress on a terminal as a bar redrawn in place; otherwise as plain lines (stage starts and every
// tenth of a stream).
class ProgressView {
 public:
  ProgressView(std::ostream& out, std::mutex& mu, bool bar) : out_(out), bar_(bar), mu_(mu) {}

  // pct = done*100/total, and a total of 0 counts as 100%. For example, done 4096 of 16384 gives
  // 25%, so 25*30/100 = 7 '#' and 23 '.'. In bar mode, a change of stage first ends the old bar's
  // line so it stays visible. In line mode, a line is printed only when the stage or the tenth
  // changes: 25% and 29% share tenth 2, so only 25% prints.
  void Update(int stage, int64_t done, int64_t total) {
    std::lock_guard lock(mu_);
    stage_ = stage;
    const int pct = total > 0 ? static_cast<int>(done * 100 / total) : 100;
    if (bar_) {
      if (stage != shownStage_ && shownStage_ != 0) out_ << '\n';
      shownStage_ = stage;
      const int filled = pct * 30 / 100;
      out_ << fmt::format("\r{:<22} [{}{}] {:3}%", StageName(stage), std::string(filled, '#'),
                          std::string(30 - filled, '.'), pct);
      if (stage != td::kStageFinishing) out_ << fmt::format("  {}/{} bytes", done, total);
      out_ << std::flush;
      return;
    }
    if (stage != shownStage_ || pct / 10 != shownTenth_) {
      shownStage_ = stage;
      shownTenth_ = pct / 10;
      out_ << fmt::format("{}: {}%", StageName(stage), pct);
      if (stage != td::kStageFinishing) out_ << fmt::format(" ({}/{} bytes)", done, total);
      out_ << '\n' << std::flush;
    }
  }
  // Ends a bar still being drawn and resets shownStage_, so the next text starts on a fresh line.
  void End() {
    std::lock_guard lock(mu_);
    if (bar_ && shownStage_ != 0) out_ << '\n' << std::flush;
    shownStage_ = 0;
  }
  // Returns the last stage reported, which the caller uses after a failure to pick the LeftState
  // text.
  int Stage() const {
    std::lock_guard lock(mu_);
    return stage_;
  }

 private:
  std::ostream& out_;
  const bool bar_;
  std::mutex& mu_;  // shared with the other writers of the stream
  // shownStage_ 0 means nothing has been drawn yet. shownTenth_ starts at -1 so that the first
  // update always prints.
  int stage_ = 0;
  int shownStage_ = 0;
  int shownTenth_ = -1;
};

// What a stopped update leaves behind, by the last stage reached.
std::string LeftState(int stage) {
  // Depends on the stage order: any stage below kStageFinishing means the image was not fully
  // written.
  if (stage < td::kStageFinishing) {
    return "the sensor stays in its bootloader with its firmware incomplete; run the update again before it "
           "measures";
  }
  return "the sensor may already run the new firmware; plug it out and in again and check with tarnctl list";
}

// Unplugs the demo sensor when it restarts out of its bootloader and plugs it in again, as a real sensor
// drops off the bus and comes back.
class DemoReplug {
 public:
  // The thread waits for either the bootloader-left signal or cancellation. It then pauses 100 ms,
  // unplugs the sensor, waits 300 ms and plugs it back. Every wait returns early if stopped. stop_
  // is declared before thread_, so it is already constructed when the lambda copies it.
  DemoReplug(std::shared_ptr<sim::VirtualBus> bus, std::shared_ptr<Signal> left,
             std::shared_ptr<sim::VirtualSensor> sensor)
      : thread_([bus, left, sensor, stop = stop_] {
          Waiter w;
          auto a = w.Watch(*left);
          auto b = w.Watch(stop->Done());
          while (!left->Fired() && !stop->Cancelled()) w.Wait();
          if (stop->Cancelled()) return;
          // Let the host read the bootloader's last answer first.
          if (stop->Done().WaitFor(100ms)) return;
          bus->Unplug(kDemoPath);
          if (stop->Done().WaitFor(300ms)) return;
          (void)bus->Plug(kDemoPath, sensor);
        }) {}
  // Cancelling before the signal fires means no replug happens. The join makes sure the thread has
  // finished before the members go away.
  ~DemoReplug() {
    stop_->Cancel();
    thread_.join();
  }

 private:
  std::shared_ptr<Context> stop_ = Context::New();
  std::thread thread_;
};

// Errors reading the CA file or fetching the catalogue give exit code 1. An inner value that is
// empty means the server had nothing newer. Added and changed models are named from the catalogue
// now current.
int RunCatalogueUpdate(const UpdateCommand& u, std::ostream& out, std::ostream& err) {
  auto opts = DownloadOptionsOf(u);
  if (!opts) {
    err << opts.error().Message() << '\n';
    return 1;
  }
  // The name shown is either the override or the default server.
  const std::string server = u.server.empty() ? ts::DownloadServer() : u.server;
  auto changes = ts::Update(*opts);
  if (!changes) {
    err << changes.error().Message() << '\n';
    return 1;
  }
  const auto current = ts::Current();
  auto when = [](const std::optional<std::chrono::system_clock::time_point>& t) {
    return t ? FormatUTCSeconds(*t) : std::string("-");
  };
  if (!changes->has_value()) {
    out << fmt::format("catalogue up to date (modified {}); {} has nothing newer\n", when(current->Modified),
                       server);
    return 0;
  }
  const auto& c = **changes;
  out << fmt::format("catalogue updated from {}: modified {} -> {}\n", server, when(c.From), when(c.To));
  for (const auto& key : c.Added)
    out << fmt::format("  added:    {} ({})\n", key, current->Models.at(key).Name);
  for (const auto& key : c.Replaced) {
    out << fmt::format("  changed:  {} ({})\n", key, current->Models.at(key).Name);
  }
  if (c.Added.empty() && c.Replaced.empty()) out << "  no model changed\n";
  return 0;
}

// The descriptor and image to write to `target`: from the named files, from the catalogue's newest
// compatible variant (--latest), or (demo) a build the virtual sensor takes.
struct Build {
  std::vector<uint8_t> descriptor;
  std::vector<uint8_t> image;
  std::string what;
};

// Picks a build in this order: named files, then the demo build (reached without --latest only in
// demo mode, as the parser requires it), then the catalogue. An empty optional means nothing needs
// installing, and the caller treats that as success.
Result<std::optional<Build>> ChooseBuild(const Options& o, const td::FirmwareTarget& target, const Say& say) {
  const UpdateCommand& u = *o.update;
  if (!u.descriptorFile.empty()) {
    Build b;
    b.descriptor = TRY(ReadFile(u.descriptorFile, td::kMaxFirmwareDescriptor));
    b.image = TRY(ReadFile(u.imageFile, td::kMaxFirmwareImage));
    b.what = fmt::format("{} and {}", u.descriptorFile, u.imageFile);
    return std::optional<Build>(std::move(b));
  }
  if (!u.latest) {
    // Demo without files.
    const auto [major, minor] = target.appVersion.value_or(std::make_pair(uint16_t{1}, uint16_t{0}));
    auto files = sim::MakeFirmware({.firmwareNumber = target.firmwareNumber,
                                    .major = major,
                                    .minor = static_cast<uint16_t>(minor + 1),
                                    .printNumbers = {target.printNumber},
                                    .desc = "demo",
                                    .imageSize = kDemoImageSize});
    return std::optional<Build>(Build{std::move(files.descriptor), std::move(files.image),
                                      fmt::format("demo firmware {}.{}", major, minor + 1)});
  }

  // Failing to refresh the catalogue is not fatal: the catalogue at hand is used instead.
  auto opts = TRY(DownloadOptionsOf(u));
  if (auto changes = ts::Update(opts); !changes) {
    say(fmt::format("{}; using the catalogue at hand\n", changes.error().Message()));
  } else if (changes->has_value()) {
    say("catalogue updated from the server\n");
  }
  const auto catalogue = ts::Current();
  const ts::Model* model = catalogue->Models.FindByFirmwareNumber(target.firmwareNumber);
  // A model found without any firmware list is refused just like a missing model.
  if (model == nullptr || !model->Firmware) {
    return Fail(Error::Format("no catalogue model takes firmware {}", target.firmwareNumber));
  }
  const td::FirmwarePolicy policy{.allowUntested = u.allowUntested, .allowInternal = u.allowInternal};
  auto variant = td::LatestCompatibleVariant(*model->Firmware, target, policy);
  if (!variant) {
    return Fail(
        Error::Format("the catalogue has no firmware for sensor {} ({}, firmware {}, print number {})",
                      target.serial, model->Name, target.firmwareNumber, target.printNumber));
  }
  // The download is skipped when the installed version is known and not older than the variant,
  // unless --reinstall is given. If the version is unknown, the variant is always installed.
  if (target.appVersion && !variant->IsVersionNewerNb(target.appVersion->first, target.appVersion->second) &&
      !u.reinstall) {
    say(fmt::format(
        "sensor {} has firmware {}.{}; the newest compatible one is {} (--reinstall installs it)\n",
        target.serial, target.appVersion->first, target.appVersion->second, variant->Version.String()));
    return std::optional<Build>();
  }
  // Checked once more right before writing, whatever chose the variant.
  TRY(td::CheckCompatibility(target, model->Firmware->Number, *variant, policy));
  say(fmt::format("downloading {} {} from {}\n", model->Name, variant->Version.String(), *variant->Url));
  const auto bytes = TRY(ts::DownloadFirmware(*variant, opts));
  // The downloaded package is split into the descriptor and the image.
  auto pkg = TRY(td::ParseFirmwarePackage(bytes));
  return std::optional<Build>(Build{std::move(pkg.descriptor), std::move(pkg.image),
                                    fmt::format("{} firmware {}", model->Name, variant->Version.String())});
}

// The listener's callback handles each connection and moves through the phases Looking, Updating,
// Restarting and Done. The main loop waits on the Waiter with a deadline for each phase. rc and
// phase are shared under mu.
int RunFirmwareUpdate(const Options& o, std::ostream& out, std::ostream& err, const Context& stop) {
  const UpdateCommand& u = *o.update;
  std::shared_ptr<tarnbus::usb::HidApi> hid;
  std::shared_ptr<sim::VirtualBus> demo;
  std::unique_ptr<DemoReplug> replug;
  std::mutex ioMu;
  // Both writers and the progress view lock ioMu, so outputs from the handler thread and the main
  // thread stay whole.
  const Say sayOut(out, ioMu), sayErr(err, ioMu);
  if (o.demo) {
    demo = std::make_shared<sim::VirtualBus>();
    auto left = std::make_shared<Signal>();
    // The demo sensor starts in its bootloader. Leaving the bootloader fires `left`, which wakes
    // DemoReplug.
    auto sensor = sim::VirtualSensor::FromCatalogue("tarn-th1", kDemoSerial,
                                                    {.bootloader = true,
                                                     .bootloaderWaitOffsets = {55 * 100},
                                                     .onLeaveBootloader = [left] { left->Fire(); }});
    if (!sensor) {
      sayErr(sensor.error().Message() + "\n");
      return 1;
    }
    std::shared_ptr<sim::VirtualSensor> s(std::move(*sensor));
    (void)demo->Plug(kDemoPath, s);
    replug = std::make_unique<DemoReplug>(demo, left, s);
    hid = demo;
  } else {
    auto sys = tarnbus::usb::SystemHidApi();
    if (!sys) {
      sayErr(sys.error().Message() + "\n");
      return 1;
    }
    hid = *sys;
  }
  // The serial to update is the one named, else the demo serial in demo mode.
  const std::optional<uint32_t> wanted =
      u.serial ? u.serial : (o.demo ? std::optional(kDemoSerial) : std::nullopt);

  // The update runs on the handler thread of the sensor's connection; the main thread waits for it.
  std::mutex mu;
  enum class Phase { kLooking, kUpdating, kRestarting, kDone } phase = Phase::kLooking;
  // rc starts at 1, so a run that never finds its sensor fails.
  int rc = 1;
  Waiter changed;
  // A progress bar is shown on a terminal unless --progress settings override it.
  ProgressView view(out, ioMu, u.progressBar.value_or(isatty(STDOUT_FILENO) != 0));
  // Phase and rc change together under mu. Notify then wakes the main loop.
  auto setPhase = [&](Phase p, int code) {
    {
      std::lock_guard lock(mu);
      phase = p;
      rc = code;
    }
    changed.Notify();
  };

  auto listener = tarnbus::usb::CreateListener(hid);
  listener->Start([&](std::shared_ptr<tarnbus::usb::TarnbusUsb> transport) {
    auto bus = tarnbus::CreateTarnbus(transport);
    auto dev = td::CreateTarnDevice(bus);
    Phase now;
    {
      std::lock_guard lock(mu);
      now = phase;
    }
    // Connections are turned away, and disconnected, when the device cannot be created, has
    // another serial, or arrives while an update is running or finished.
    if (!dev || (*dev)->Serial() != *wanted || now == Phase::kUpdating || now == Phase::kDone) {
      bus->Disconnect();
      return;
    }
    const td::TarnDevice& d = **dev;
    // In the Restarting phase, a reconnect is the sensor returning after the update. If it comes
    // back in its bootloader, the new firmware did not start.
    if (now == Phase::kRestarting) {
      if (d.IsBootloader()) {
        sayErr(fmt::format("sensor {} came back in its bootloader: the new firmware did not start\n",
                           d.Serial()));
        setPhase(Phase::kDone, 1);
      } else {
        sayOut(fmt::format("sensor {} is back: {} {}\n", d.Serial(), d.Name(), d.SwVersString()));
        setPhase(Phase::kDone, 0);
      }
      bus->Disconnect();
      return;
    }
    // The phase switches to Updating before any work starts, so other connections are turned away
    // meanwhile.
    setPhase(Phase::kUpdating, 1);
    // Reports the text, drops the connection and ends the run with rc 1.
    auto fail = [&](const std::string& text) {
      sayErr(text + "\n");
      bus->Disconnect();
      setPhase(Phase::kDone, 1);
    };
    auto target = td::TargetOf(d);
    if (!target) {
      if (Is(target.error(), td::kNotInBootloader)) {
        return fail(target.error().Message() + "; bring it into its bootloader first");
      }
      return fail(target.error().Message());
    }
    sayOut(fmt::format("sensor {} in its bootloader: firmware {}, print number {}{}\n", d.Serial(),
                       target->firmwareNumber, target->printNumber,
                       target->appVersion ? fmt::format(", application {}.{}", target->appVersion->first,
                                                        target->appVersion->second)
                                          : std::string()));
    auto build = ChooseBuild(o, *target, sayOut);
    if (!build) return fail(build.error().Message());
    // Nothing newer to install ends the run with success.
    if (!build->has_value()) {
      bus->Disconnect();
      setPhase(Phase::kDone, 0);
      return;
    }
    // The files are checked before writing begins.
    if (auto st = td::CheckFirmwareFiles((*build)->descriptor, (*build)->image); !st) {
      return fail(st.error().Message());
    }
    sayOut(fmt::format("installing {}\n", (*build)->what));
    auto st =
        td::UpgradeFirmware(d, stop, (*build)->descriptor, (*build)->image,
                            [&](int stage, int64_t done, int64_t total) { view.Update(stage, done, total); });
    // Ends the bar line before any result text is printed.
    view.End();
    if (!st) {
      // A failure counts as cancelled only if a stop was requested and the error is not
      // kBlUnexpectedStatus. That status is reported as a failure even after Ctrl-C.
      const bool cancelled = stop.Cancelled() && !Is(st.error(), tarnbus::kBlUnexpectedStatus);
      return fail(fmt::format("update {}: {}; {}", cancelled ? "cancelled" : "failed", st.error().Message(),
                              LeftState(view.Stage())));
    }
    sayOut(fmt::format("firmware installed; sensor {} restarts\n", d.Serial()));
    bus->Disconnect();
    // rc is already 0 here. Even if the sensor never comes back, the run still succeeds, with a
    // note.
    setPhase(Phase::kRestarting, 0);
  });

  const auto findDeadline = SteadyClock::now() + u.findWait;
  std::optional<Deadline> backDeadline;
  // Makes a stop request wake the wait below as well.
  auto stopWatch = changed.Watch(stop.Done());
  for (;;) {
    Phase p;
    {
      std::lock_guard lock(mu);
      p = phase;
    }
    if (p == Phase::kDone) break;
    // While looking, a stop request or the --wait deadline ends the run with rc still 1.
    if (p == Phase::kLooking && (stop.Cancelled() || SteadyClock::now() >= findDeadline)) {
      sayErr(wanted ? fmt::format("sensor {} not found\n", *wanted) : std::string("no sensor named\n"));
      break;
    }
    if (p == Phase::kRestarting) {
      // The come-back deadline starts the first time the Restarting phase is seen.
      if (!backDeadline) backDeadline = SteadyClock::now() + u.comeBackWait;
      if (stop.Cancelled() || SteadyClock::now() >= *backDeadline) {
        sayOut("the sensor has not come back yet; check with tarnctl list once it has restarted\n");
        break;
      }
    }
    // An update in progress is never cut short here: it ends at its next piece when stopped.
    changed.WaitUntil(p == Phase::kRestarting ? *backDeadline
                      : p == Phase::kLooking  ? findDeadline
                                              : SteadyClock::now() + 1s);
  }
  // The listener is stopped and released first, since its callback captures this function's locals
  // by reference. Only then is the replug thread cancelled and joined. rc is read under mu.
  listener->Stop();
  listener.reset();
  replug.reset();
  std::lock_guard lock(mu);
  return rc;
}

}  // namespace

// The first argument that does not start with a dash decides. For example, "--demo firmware
// update" counts as an update command.
bool IsUpdateCommand(const std::vector<std::string>& args) {
  for (const auto& a : args) {
    if (a.rfind("-", 0) == 0) continue;
    return a == "firmware" || a == "catalogue";
  }
  return false;
}

std::string UpdateUsage() {
  return "usage: tarnctl firmware update [SERIAL] (--descriptor FILE --image FILE | --latest) [--demo]\n"
         "                [--allow-untested] [--allow-internal] [--reinstall] [--server URL] [--ca-file "
         "PEM]\n"
         "                [--wait MS] [--trace]\n"
         "       tarnctl catalogue update [--server URL] [--ca-file PEM] [--trace]\n"
         "  firmware update   write new firmware to the sensor SERIAL, which runs its bootloader; Ctrl-C\n"
         "                    stops between pieces. --latest takes the newest compatible build of the\n"
         "                    catalogue (approved ones unless --allow-untested / --allow-internal); with\n"
         "                    --demo and no files a virtual sensor gets a demo build\n"
         "  catalogue update  fetch the sensor catalogue from the maker's server and print what changed\n"
         "  --server          the maker's server (default: $TARNVIEWER_DOWNLOAD_SERVER, else " +
         std::string(ts::kDefaultDownloadServer) +
         ")\n"
         "  --ca-file         trust the certificates in PEM instead of the system's store (a private "
         "server)\n";
}

// Flags may appear anywhere. Every other argument is collected as a word: the command and update,
// then an optional serial.
Result<Options> ParseUpdateArgs(const std::vector<std::string>& args) {
  Options o;
  UpdateCommand u;
  std::vector<std::string> words;
  // Consumes the next argument as this flag's value, even if it starts with a dash. A flag given
  // last is an error.
  auto value = [&](size_t& i, const std::string& name) -> Result<std::string> {
    if (i + 1 >= args.size()) return Fail(Error::New(name + " needs a value"));
    return args[++i];
  };
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--demo") {
      o.demo = true;
    } else if (a == "--trace") {
      o.trace = true;
    } else if (a == "--latest") {
      u.latest = true;
    } else if (a == "--allow-untested") {
      u.allowUntested = true;
    } else if (a == "--allow-internal") {
      u.allowInternal = true;
    } else if (a == "--reinstall") {
      u.reinstall = true;
    } else if (a == "--descriptor") {
      u.descriptorFile = TRY(value(i, a));
    } else if (a == "--image") {
      u.imageFile = TRY(value(i, a));
    } else if (a == "--server") {
      u.server = TRY(value(i, a));
    } else if (a == "--ca-file") {
      u.caFile = TRY(value(i, a));
    } else if (a == "--wait") {
      auto v = Number(TRY(value(i, a)));
      // Number rejects signs, so "--wait -5" is refused here.
      if (!v) return Fail(Error::New("--wait needs a non-negative number"));
      u.findWait = std::chrono::milliseconds(*v);
    } else if (a.rfind("-", 0) == 0) {
      return Fail(Error::New("unknown argument: " + a));
    } else {
      words.push_back(a);
    }
  }
  // The second word must be "update".
  if (words.size() < 2 || words[1] != "update")
    return Fail(Error::New(words[0] + ": the command is \"update\""));
  if (words[0] == "catalogue") {
    // The catalogue command takes no serial.
    if (words.size() > 2) return Fail(Error::New("unknown argument: " + words[2]));
    u.kind = UpdateCommand::Kind::kCatalogue;
    o.update = u;
    return o;
  }
  if (words.size() > 3) return Fail(Error::New("unknown argument: " + words[3]));
  // A serial may be left out only with --demo.
  if (words.size() == 3) {
    u.serial = Number(words[2]);
    if (!u.serial) return Fail(Error::New("not a serial number: " + words[2]));
  } else if (!o.demo) {
    return Fail(Error::New("firmware update needs the sensor's serial number"));
  }
  // --descriptor and --image must be given together or not at all.
  if (u.descriptorFile.empty() != u.imageFile.empty()) {
    return Fail(Error::New("--descriptor and --image go together"));
  }
  const bool files = !u.descriptorFile.empty();
  if (files && u.latest) return Fail(Error::New("either files or --latest, not both"));
  // Running with neither files nor --latest is allowed only in demo mode, where ChooseBuild makes
  // a build.
  if (!files && !u.latest && !o.demo)
    return Fail(Error::New("firmware update needs --descriptor and --image, or --latest"));
  u.kind = UpdateCommand::Kind::kFirmware;
  o.update = u;
  return o;
}

int RunUpdate(const Options& options, std::ostream& out, std::ostream& err, const Context& stop) {
  // --trace sends debug logging to stderr for this one command. The logger is removed again before
  // returning.
  if (options.trace) tarnbus::log::SetLogger(std::make_shared<log::StderrSink>(log::Level::Debug));
  const int rc = options.update->kind == UpdateCommand::Kind::kCatalogue
                     ? RunCatalogueUpdate(*options.update, out, err)
                     : RunFirmwareUpdate(options, out, err, stop);
  tarnbus::log::SetLogger(nullptr);
  return rc;
}

}  // namespace tarn::tarnctl
