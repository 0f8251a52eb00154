// tarnctl config show | set-user: a sensor's configuration records as JSON, the calibration's validity
// and signature verdict, and writing the user configuration with a read-back check. Passwords come from a
// file or the environment, never from the command line.
#include <fmt/format.h>

#include <charconv>
#include <fstream>
#include <iostream>
#include <sstream>

#include "common/log.h"
#include "common/timeutil.h"
#include "sim/device/virtual_sensor_config.h"
#include "tarnbus/config.h"
#include "tarnbus/config_signature.h"
#include "tarnbus/log/log.h"
#include "tools/tarnctl/commands.h"

namespace tarn::tarnctl {

namespace tb = tarn::tarnbus;
using nlohmann::json;

namespace {

// Default sources for the two passwords when neither a file nor another variable is named.
constexpr const char* kPasswordEnv = "TARNCTL_PASSWORD";
constexpr const char* kLockPasswordEnv = "TARNCTL_LOCK_PASSWORD";
// Configuration files and keys are small; anything larger is not one.
constexpr std::streamsize kMaxFile = 1 << 20;

// The whole string must be a decimal number that fits in uint32_t: "", "12a", "-1" and
// "4294967296" all give nullopt.
std::optional<uint32_t> parseSerial(const std::string& s) {
  uint32_t v = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || r.ec != std::errc() || r.ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

Result<std::string> readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return Fail(Error::Format("{}: cannot be read", path));
  // One byte past the limit is read to tell a file of exactly kMaxFile bytes from a larger one:
  // 1048576 bytes pass, 1048577 fail.
  std::string text(static_cast<size_t>(kMaxFile) + 1, '\0');
  f.read(text.data(), kMaxFile + 1);
  if (f.gcount() > kMaxFile) return Fail(Error::Format("{}: larger than {} bytes", path, kMaxFile));
  // Shrinks the buffer to the bytes actually read.
  text.resize(static_cast<size_t>(f.gcount()));
  return text;
}

tb::Bytes bytesOf(const std::string& s) { return tb::Bytes(s.begin(), s.end()); }

// unlock opens the user record; lock is the password the record is locked with after a write.
struct Passwords {
  tb::Bytes unlock;
  tb::Bytes lock;
};

// The explicit source, else the default environment variable when it is set.
Result<std::optional<std::string>> secret(std::string file, std::string env, const char* defaultEnv,
                                          std::ostream& err) {
  // The default variable is used only when neither explicit source is given and the variable
  // exists; otherwise the sources are passed on as they stand.
  if (file.empty() && env.empty() && std::getenv(defaultEnv) != nullptr) env = defaultEnv;
  return ReadSecret({std::move(file), std::move(env)}, std::cin, err);
}

Result<Passwords> passwords(const Options& o, std::ostream& err) {
  Passwords p;
  // Without an unlock password, unlock stays empty.
  const auto unlock = TRY(secret(o.passwordFile, o.passwordEnv, kPasswordEnv, err));
  if (unlock) p.unlock = bytesOf(*unlock);
  const auto lock = TRY(secret(o.lockPasswordFile, o.lockPasswordEnv, kLockPasswordEnv, err));
  // Without a lock password of its own, a write keeps the record locked as it was.
  p.lock = lock ? bytesOf(*lock) : p.unlock;
  return p;
}

// The calibration's signature checker and the name of its key.
Result<std::pair<tb::ConfigVerifier, std::string>> verifier(const Options& o) {
  if (!o.keyFile.empty()) {
    const std::string pem = TRY(readFile(o.keyFile));
    auto key = tb::PublicKey::FromPem(pem);
    // The key file's path is put in front of the parse error.
    if (!key) return Fail(Wrap(key.error(), o.keyFile + ": "));
    return std::pair{tb::EcdsaVerifier(*key), o.keyFile};
  }
  // Virtual sensors are signed by the simulator's own authority, never by the program's key.
  if (o.demo) return std::pair{tb::EcdsaVerifier(sim::DemoCalibrationPublicKey()), std::string("simulator")};
  return std::pair{tb::EcdsaVerifier(tb::BuiltinCalibrationKey()), std::string("built-in")};
}

std::string signatureVerdict(const tb::CalibrationConfig1& c, const tb::ConfigVerifier& v) {
  // Only type 0 with no value counts as unsigned; every other combination goes through Verify.
  if (c.Signature.Type == 0 && c.Signature.Value.empty()) return "unsigned";
  if (c.Verify(v)) return "verified";
  return "invalid";
}

// Returns 2 when the passwords or the key cannot be prepared, which happens before any sensor is
// contacted. Returns 1 when either record could not be read, and 0 otherwise. Both records are
// read even if the first fails, so the JSON always has both keys.
int show(const Options& o, std::ostream& out, std::ostream& err, const Context& stop) {
  const auto pw = passwords(o, err);
  if (!pw) {
    err << pw.error().Message() << '\n';
    return 2;
  }
  const auto check = verifier(o);
  if (!check) {
    err << check.error().Message() << '\n';
    return 2;
  }
  return WithSensor(o, o.serial, err, stop, [&](const std::shared_ptr<const tb::tarndevice::TarnDevice>& d) {
    tb::Tarnbus& bus = *d->Bus();
    int rc = 0;
    // In reading order: the sensor, its user record, its calibration record and the verdict on it.
    nlohmann::ordered_json j;
    j["serial"] = d->Serial();
    j["model"] = d->Name();

    auto user = tb::ReadUserConfig(bus, {tb::WithUnlockPassword(pw->unlock)});
    if (user) {
      j["user_config"] = user->MarshalJSON();  // its own keys stay sorted
      // Four upper-case hex digits, e.g. 0x00AB.
      j["user_config_checksum"] = fmt::format("0x{:04X}", user->Checksum);
    } else {
      j["user_config"] = nullptr;
      j["user_config_error"] = user.error().Message();
      rc = 1;
    }

    auto cal = tb::ReadCalibrationConfig(bus);
    if (cal) {
      j["calibration_config"] = cal->MarshalJSON();
      j["calibration_config_checksum"] = fmt::format("0x{:04X}", cal->Checksum);
      const auto& c = *cal->Config;
      auto& verdict = j["calibration"];
      verdict["valid_until"] = FormatRFC3339Nano(c.Validity, std::chrono::seconds(0));
      // Compared with the time the command runs, so the same record can read false now and true
      // later.
      verdict["expired"] = std::chrono::system_clock::now() > c.Validity;
      verdict["signature"] = signatureVerdict(c, check->first);
      verdict["key"] = check->second;
    } else {
      j["calibration_config"] = nullptr;
      j["calibration_config_error"] = cal.error().Message();
      rc = 1;
    }
    // Written only after both records have been tried, so the output is one complete JSON
    // document.
    out << j.dump(2) << '\n' << std::flush;
    return rc;
  });
}

// Reads the user configuration from the file: its JSON form, or the output of "config show".
Result<tb::UserConfig> userConfigFromFile(const std::string& path) {
  const std::string text = TRY(readFile(path));
  // With exceptions off, a syntax error gives a discarded value instead of throwing.
  json j = json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) return Fail(Error::Format("{}: not a JSON document", path));
  if (j.is_object() && j.contains("user_config")) j = j["user_config"];
  auto cfg = tb::UserConfig::UnmarshalJSON(j);
  if (!cfg) return Fail(Wrap(cfg.error(), path + ": "));
  if (auto blob = cfg->Pack(); !blob) return Fail(Wrap(blob.error(), path + ": "));
  return cfg;
}

// The file and the passwords are checked before WithSensor contacts a sensor. The channels are
// then checked, the change date set, and the record written, read back and compared. Returns 2 for
// bad input and 1 for failures on the bus.
int setUser(const Options& o, std::ostream& out, std::ostream& err, const Context& stop) {
  auto cfg = userConfigFromFile(o.file);
  if (!cfg) {
    err << cfg.error().Message() << '\n';
    return 2;
  }
  const auto pw = passwords(o, err);
  if (!pw) {
    err << pw.error().Message() << '\n';
    return 2;
  }
  return WithSensor(o, o.serial, err, stop, [&](const std::shared_ptr<const tb::tarndevice::TarnDevice>& d) {
    // Only channels the sensor has; the sensor refuses others, but a clear message is better.
    for (const auto& [key, ch] : cfg->Config->ChannelConfig) {
      // A sensor that reports no channels skips the check, which also keeps NbChannels() - 1 from
      // wrapping. Example: with 4 channels, key 4 fails with "channels 0 to 3".
      if (d->NbChannels() > 0 && key >= d->NbChannels()) {
        err << fmt::format("{}: channel {} does not exist: sensor {} has channels 0 to {}\n", o.file, key,
                           d->Serial(), d->NbChannels() - 1);
        return 2;
      }
    }
    // The record's change date is the moment it is written.
    tb::UserConfig toWrite = *cfg;
    // Rounded down to whole seconds.
    toWrite.Config->ChangeDate = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());

    tb::Tarnbus& bus = *d->Bus();
    if (auto st = tb::WriteUserConfig(bus, toWrite,
                                      {tb::WithUnlockPassword(pw->unlock), tb::WithLockPassword(pw->lock)});
        !st) {
      err << fmt::format("writing the user configuration of sensor {}: {}\n", d->Serial(),
                         st.error().Message());
      return 1;
    }
    // After the write the record is locked with the lock password, so that password opens it for
    // the read-back.
    auto back = tb::ReadUserConfig(bus, {tb::WithUnlockPassword(pw->lock)});
    if (!back) {
      err << fmt::format("reading the user configuration of sensor {} back: {}\n", d->Serial(),
                         back.error().Message());
      return 1;
    }
    // Comparing the packed forms catches a difference in any field.
    if (*back->Pack() != *toWrite.Pack()) {
      err << fmt::format("sensor {} returned another user configuration than was written\n", d->Serial());
      return 1;
    }
    out << fmt::format("user configuration of sensor {} written and read back (checksum 0x{:04X})\n",
                       d->Serial(), back->Checksum);
    return 0;
  });
}

}  // namespace

// Expects args[i] to be "config"; show takes SERIAL and set-user takes SERIAL FILE. On success i
// points at the last operand consumed. Example: {"config", "set-user", "123", "u.json"} with i = 0
// sets serial 123 and file u.json, and leaves i = 3.
Status ParseConfigCommand(const std::vector<std::string>& args, size_t& i, Options& o) {
  const std::string sub = i + 1 < args.size() ? args[i + 1] : std::string();
  size_t operands = 0;
  if (sub == "show") {
    o.command = Options::Command::kConfigShow;
    operands = 1;
  } else if (sub == "set-user") {
    o.command = Options::Command::kConfigSetUser;
    operands = 2;
  } else {
    return Fail(Error::New("config needs show or set-user"));
  }
  // Example: "config show" alone is 2 args, and 0 + 1 + 1 >= 2 fails.
  if (i + 1 + operands >= args.size()) {
    return Fail(Error::Format("config {} needs {}", sub, operands == 1 ? "SERIAL" : "SERIAL FILE"));
  }
  const auto serial = parseSerial(args[i + 2]);
  if (!serial) return Fail(Error::Format("not a serial number: {}", args[i + 2]));
  o.serial = *serial;
  if (operands == 2) o.file = args[i + 3];
  i += 1 + operands;
  return Ok();
}

// Returns false for an argument it does not handle and true after consuming an option and its
// value. Inline passwords are refused in every form. The message names the option without its
// value, so "--password=x" points to --password-file and --password-env. Values must be separate
// arguments, so "--key=path" is not recognised here.
Result<bool> ParseSecretOption(const std::vector<std::string>& args, size_t& i, Options& o) {
  const std::string& a = args[i];
  if (a == "--password" || a == "--lock-password" || a.starts_with("--password=") ||
      a.starts_with("--lock-password=")) {
    return Fail(
        Error::Format("{} is not taken on the command line, where others can read it: use {}-file or {}-env",
                      a.substr(0, a.find('=')), a.substr(0, a.find('=')), a.substr(0, a.find('='))));
  }
  std::string* target = nullptr;
  if (a == "--password-file") target = &o.passwordFile;
  if (a == "--password-env") target = &o.passwordEnv;
  if (a == "--lock-password-file") target = &o.lockPasswordFile;
  if (a == "--lock-password-env") target = &o.lockPasswordEnv;
  if (a == "--key") target = &o.keyFile;
  if (target == nullptr) return false;
  // A missing or empty value is an error.
  if (i + 1 >= args.size() || args[i + 1].empty()) return Fail(Error::New(a + " needs a value"));
  *target = args[++i];
  return true;
}

int RunConfig(const Options& options, std::ostream& out, std::ostream& err, const Context& stop) {
  // The debug logger lasts only for this command and is removed afterwards.
  if (options.trace) tarnbus::log::SetLogger(std::make_shared<log::StderrSink>(log::Level::Debug));
  // Any command other than kConfigShow runs setUser, so options.command must have been set by
  // ParseConfigCommand.
  const int rc = options.command == Options::Command::kConfigShow ? show(options, out, err, stop)
                                                                  : setUser(options, out, err, stop);
  tarnbus::log::SetLogger(nullptr);
  return rc;
}

}  // namespace tarn::tarnctl
