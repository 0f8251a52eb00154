/*
 * Reads and checks the MQTT settings file. ParseConfig turns "key = value" lines into a Config,
 * checks each value with the local helpers and fills in defaults once all lines are read.
 * LoadConfig reads the file, parses it relative to its own folder and, when the settings are
 * enabled, checks that the password file and CA file can be read. ReadSecretFile refuses a
 * password file that other users could read. DefaultConfigPath and DefaultClientId supply the
 * default location and the default client identifier.
 */
#include "internal/mqtt/config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include <fmt/format.h>

namespace tarn::mqtt {

namespace {

constexpr const char* kFolder = "Norvik-TarnViewer";

// Strips blanks, tabs and carriage returns from both ends, so CRLF files parse like LF ones; an
// all-blank string becomes empty.
std::string_view Trim(std::string_view s) {
  const auto first = s.find_first_not_of(" \t\r");
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(" \t\r");
  return s.substr(first, last - first + 1);
}

// Only exact lowercase words match: "yes" and "0" are accepted, "True" is not.
Result<bool> ParseBool(std::string_view v) {
  static const std::map<std::string_view, bool> kWords = {{"true", true}, {"yes", true},    {"on", true},
                                                          {"1", true},    {"false", false}, {"no", false},
                                                          {"off", false}, {"0", false}};
  auto it = kWords.find(v);
  if (it == kWords.end()) return Fail(Error::New("want true or false"));
  return it->second;
}

// The whole text must be one decimal number inside [lo, hi]. "+5", "5s" and "" fail, while "-1"
// gets as far as the range check.
Result<int64_t> ParseInt(std::string_view v, int64_t lo, int64_t hi) {
  int64_t n = 0;
  auto res = std::from_chars(v.data(), v.data() + v.size(), n);
  if (v.empty() || res.ec != std::errc() || res.ptr != v.data() + v.size() || n < lo || n > hi) {
    return Fail(Error::Format("want a whole number from {} to {}", lo, hi));
  }
  return n;
}

bool HasSpace(std::string_view v) {
  for (char c : v) {
    // Bytes 0x80 and above are not counted, so UTF-8 text passes.
    if (c == ' ' || c == '\t' || static_cast<unsigned char>(c) < 0x20) return true;
  }
  return false;
}

// Topic levels are joined with '/'; wildcards and empty outer levels would change what the topics
// match or where they land.
Status CheckTopicPrefix(std::string_view v) {
  // Only the outer ends are checked, so an inner empty level such as "a//b" passes.
  if (v.empty()) return Fail(Error::New("must not be empty"));
  if (v.front() == '/' || v.back() == '/') return Fail(Error::New("must not begin or end with '/'"));
  if (v.find_first_of("+#") != std::string_view::npos) return Fail(Error::New("must not contain '+' or '#'"));
  if (HasSpace(v)) return Fail(Error::New("must not contain blanks or control characters"));
  return Ok();
}

Status CheckClientId(std::string_view v) {
  if (v.empty() || v.size() > 128) return Fail(Error::New("want 1 to 128 characters"));
  for (char c : v) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '_' || c == '.';
    if (!ok) return Fail(Error::New("only letters, digits, '-', '_' and '.' are allowed"));
  }
  return Ok();
}

}  // namespace

std::string DefaultClientId() {
  char name[256] = {};
  // The buffer is zeroed and gethostname gets one byte less than its size, so the name always ends
  // in a zero byte. A failed or empty name falls back to "host".
  if (gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') std::strcpy(name, "host");
  std::string id = "tarnviewer-";
  // Stops at 64 characters, which leaves 53 for the host after the 11-character prefix. Other
  // characters, '.' included, become '-', so "pc.local" gives "tarnviewer-pc-local".
  for (const char* p = name; *p != '\0' && id.size() < 64; ++p) {
    const char c = *p;
    const bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    id.push_back(ok ? c : '-');
  }
  return id;
}

Result<std::filesystem::path> DefaultConfigPath(const char* xdg_config_home, const char* home) {
  std::filesystem::path base;
  // An absolute first argument wins, then home plus ".config"; empty or relative values are
  // skipped. Home "/home/u" gives "/home/u/.config", then kFolder and kConfigFileName.
  if (xdg_config_home != nullptr && *xdg_config_home != '\0' &&
      std::filesystem::path(xdg_config_home).is_absolute()) {
    base = xdg_config_home;
  } else if (home != nullptr && *home != '\0' && std::filesystem::path(home).is_absolute()) {
    base = std::filesystem::path(home) / ".config";
  } else {
    return Fail(Error::New("no absolute home directory to find the settings folder in"));
  }
  return base / kFolder / kConfigFileName;
}

Result<Config> ParseConfig(std::string_view text, const std::filesystem::path& baseDir) {
  Config c;
  std::set<std::string> seen;
  bool portGiven = false;
  int lineNo = 0;
  // Relative file names are resolved against baseDir, which LoadConfig sets to the settings file's
  // folder.
  auto path = [&](std::string_view v) {
    std::filesystem::path p{std::string(v)};
    return p.is_absolute() ? p : baseDir / p;
  };
  while (!text.empty()) {
    const auto nl = text.find('\n');
    const std::string_view raw = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    lineNo++;
    const std::string_view line = Trim(raw);
    // Only whole lines starting with '#' are comments; a '#' after a value stays part of that
    // value.
    if (line.empty() || line.front() == '#') continue;
    const auto eq = line.find('=');
    if (eq == std::string_view::npos) {
      return Fail(Error::Format("line {}: want \"key = value\"", lineNo));
    }
    const std::string key(Trim(line.substr(0, eq)));
    const std::string_view v = Trim(line.substr(eq + 1));
    // A repeated key is refused, known or not, before its value is checked.
    if (!seen.insert(key).second) return Fail(Error::Format("line {}: \"{}\" is set twice", lineNo, key));
    auto bad = [&](const Error& why) {
      return Fail(Error::Format("line {}: {}: {}", lineNo, key, why.Message()));
    };

    if (key == "enabled" || key == "tls" || key == "home_assistant") {
      auto b = ParseBool(v);
      if (!b) return bad(b.error());
      (key == "enabled" ? c.enabled : key == "tls" ? c.tls : c.homeAssistant) = *b;
    } else if (key == "host") {
      if (v.empty() || HasSpace(v)) return bad(Error::New("want a host name or address"));
      c.host = std::string(v);
    } else if (key == "port") {
      auto n = ParseInt(v, 1, 65535);
      if (!n) return bad(n.error());
      c.port = static_cast<int>(*n);
      portGiven = true;
    } else if (key == "client_id") {
      if (auto st = CheckClientId(v); !st) return bad(st.error());
      c.clientId = std::string(v);
    } else if (key == "topic_prefix") {
      if (auto st = CheckTopicPrefix(v); !st) return bad(st.error());
      c.topicPrefix = std::string(v);
    } else if (key == "discovery_prefix") {
      if (auto st = CheckTopicPrefix(v); !st) return bad(st.error());
      c.discoveryPrefix = std::string(v);
    } else if (key == "username") {
      // An empty username is accepted and leaves the field empty.
      if (HasSpace(v) && !v.empty()) return bad(Error::New("must not contain blanks or control characters"));
      c.username = std::string(v);
    } else if (key == "password_file") {
      if (v.empty()) return bad(Error::New("want a file name"));
      c.passwordFile = path(v);
    } else if (key == "ca_file") {
      if (v.empty()) return bad(Error::New("want a file name"));
      c.caFile = path(v);
    } else if (key == "backlog_limit") {
      auto n = ParseInt(v, 0, 100'000'000);
      if (!n) return bad(n.error());
      c.backlogLimit = *n;
    } else if (key == "keepalive") {
      auto n = ParseInt(v, 5, 3600);
      if (!n) return bad(n.error());
      c.keepAlive = std::chrono::seconds(*n);
    } else if (key == "password") {
      return Fail(Error::Format(
          "line {}: passwords are not kept in this file; put it in a file of its own with mode 0600 and name "
          "that file in \"password_file\"",
          lineNo));
    } else {
      return Fail(Error::Format("line {}: unknown setting \"{}\"", lineNo, key));
    }
  }
  // An explicit port is kept even with tls on; only an absent one becomes kDefaultTlsPort.
  if (!portGiven && c.tls) c.port = kDefaultTlsPort;
  // CheckClientId refuses an empty value, so clientId is empty here only when the key was absent.
  if (c.clientId.empty()) c.clientId = DefaultClientId();
  // These checks run after every line is read, so the order of keys in the file does not matter.
  if (!c.passwordFile.empty() && c.username.empty()) {
    return Fail(Error::New("password_file is set but username is not"));
  }
  if (!c.caFile.empty() && !c.tls) return Fail(Error::New("ca_file is set but tls is off"));
  return c;
}

Result<std::string> ReadSecretFile(const std::filesystem::path& path) {
  // O_NOFOLLOW makes open fail when the last path component is a symbolic link. The checks below
  // run fstat on this descriptor, so they apply to the file actually opened.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return Fail(Error::Format("password file {}: {}", path.string(), std::strerror(errno)));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int e = errno;
    ::close(fd);
    return Fail(Error::Format("password file {}: {}", path.string(), std::strerror(e)));
  }
  // Closes the descriptor before returning the error; every refusal after the open goes through
  // here.
  auto refuse = [&](std::string why) {
    ::close(fd);
    return Fail(Error::Format("password file {}: {}", path.string(), why));
  };
  if (!S_ISREG(st.st_mode)) return refuse("not a regular file");
  if (st.st_uid != ::geteuid()) return refuse("not owned by the user running the program");
  // Any group or other permission bit refuses the file; mode 0640, for example, is reported as
  // "mode 0640".
  if ((st.st_mode & 077) != 0) {
    return refuse(fmt::format("mode {:04o} lets other users read it; run: chmod 600 {}", st.st_mode & 07777,
                              path.string()));
  }
  std::string data;
  char buf[512];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      // A read interrupted by a signal is retried.
      if (errno == EINTR) continue;
      return refuse(std::strerror(errno));
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
    // Checked after each read of up to 512 bytes, so content over 65536 bytes is refused.
    if (data.size() > 64 * 1024) return refuse("too large for a password");
  }
  ::close(fd);
  // Only the first line is the password, without a trailing CR, so "secret\r\nmore" gives
  // "secret". An empty first line is an error even if later lines hold text.
  const auto nl = data.find('\n');
  if (nl != std::string::npos) data.resize(nl);
  if (!data.empty() && data.back() == '\r') data.pop_back();
  if (data.empty()) return Fail(Error::Format("password file {}: empty", path.string()));
  return data;
}

Result<std::optional<Config>> LoadConfig(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::error_code ec;
    // A missing file means no settings rather than an error. The error-code form of exists also
    // returns false when the path cannot be checked, so that case counts as absent too.
    if (!std::filesystem::exists(path, ec)) return std::optional<Config>{};
    return Fail(Error::Format("{}: cannot be read", path.string()));
  }
  std::ostringstream text;
  text << in.rdbuf();
  auto parsed = ParseConfig(text.str(), path.parent_path());
  if (!parsed) return Fail(Wrap(parsed.error(), path.string() + ": "));
  // Disabled settings are returned without touching the password or CA file.
  if (parsed->enabled) {
    if (!parsed->passwordFile.empty()) {
      // The password is read only to confirm the file passes ReadSecretFile; its text is not
      // stored in Config.
      if (auto pw = ReadSecretFile(parsed->passwordFile); !pw)
        return Fail(Wrap(pw.error(), path.string() + ": "));
    }
    if (!parsed->caFile.empty()) {
      // Opened only to show it can be read; its contents are not checked here.
      std::ifstream ca(parsed->caFile);
      if (!ca)
        return Fail(Error::Format("{}: ca_file {} cannot be read", path.string(), parsed->caFile.string()));
    }
  }
  return std::optional<Config>(std::move(*parsed));
}

}  // namespace tarn::mqtt
