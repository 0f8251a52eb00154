// internal/mqtt config: the publisher's settings file, "mqtt.conf" in the user's configuration folder
// ($XDG_CONFIG_HOME/Norvik-TarnViewer/). Lines of "key = value"; '#' starts a comment; blank lines are
// ignored. Every key is checked on reading: an unknown key, a repeated key or a value out of range is
// an error naming the line, so a typo never turns into a silently ignored setting. The password is
// never in this file: it lives in a file of its own that only its owner may read (mode 0600).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"

namespace tarn::mqtt {

inline constexpr const char* kConfigFileName = "mqtt.conf";
inline constexpr int kDefaultPort = 1883;
inline constexpr int kDefaultTlsPort = 8883;

struct Config {
  bool enabled = false;
  std::string host = "localhost";
  int port = kDefaultPort;  // kDefaultTlsPort when tls is on and no port is given
  std::string clientId;     // empty: "tarnviewer-<host name>"
  std::string topicPrefix = "tarnviewer";
  std::string username;                // empty: no user name sent
  std::filesystem::path passwordFile;  // absolute once read; empty: no password
  bool tls = false;
  std::filesystem::path caFile;  // absolute once read; empty with tls: the system's CA certificates
  bool homeAssistant = false;
  std::string discoveryPrefix = "homeassistant";
  // Readings per sensor sent after an outage at most; older ones stay only in the database.
  int64_t backlogLimit = 86'400;
  std::chrono::seconds keepAlive{30};
};

// The settings file: <XDG_CONFIG_HOME or $HOME/.config>/Norvik-TarnViewer/mqtt.conf. A relative
// XDG_CONFIG_HOME is ignored, as the XDG rules require. Null arguments mean "not set".
Result<std::filesystem::path> DefaultConfigPath(const char* xdg_config_home, const char* home);

// Parses the text of a settings file. Relative file names (password_file, ca_file) are taken relative
// to `baseDir`, the folder of the file. Files named in it are not opened here.
Result<Config> ParseConfig(std::string_view text, const std::filesystem::path& baseDir);

// Reads and parses the file. A missing file is no error: none (publishing stays off). With
// `enabled = true`, the password file and the CA file must be usable (see ReadSecretFile).
Result<std::optional<Config>> LoadConfig(const std::filesystem::path& path);

// The first line of a secret file, without its line ending. Refused when the file is not a regular
// file owned by the current user, or when anyone but its owner may read or write it (mode & 077).
Result<std::string> ReadSecretFile(const std::filesystem::path& path);

// "tarnviewer-" and the host name, with characters outside [A-Za-z0-9_-] replaced by '-'.
std::string DefaultClientId();

}  // namespace tarn::mqtt
