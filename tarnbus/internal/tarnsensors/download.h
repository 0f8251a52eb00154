// tarnbus/internal/tarnsensors/download: fetching a newer catalogue and firmware packages from the
// maker's server over HTTPS (libcurl). TLS peers are always verified against the system's CA store,
// only https:// is spoken (redirects included, at most a few of them), and every download has a time
// limit and a size limit. A failed download or update leaves the catalogue in force unchanged.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "tarnbus/internal/tarnsensors/tarnsensors.h"

namespace tarn::tarnbus::tarnsensors {

// The maker's server. This is the one place of its default; the environment variable overrides it for
// every program, and tarnctl's --server for one run. The default is a placeholder name until the maker's
// server is assigned.
inline constexpr std::string_view kDefaultDownloadServer = "https://downloads.norvik.example";
inline constexpr const char* kDownloadServerEnv = "TARNVIEWER_DOWNLOAD_SERVER";
// Where the catalogue lies on the server.
inline constexpr std::string_view kCataloguePath = "/transfer/tarn-sensors/tarn-sensors.json";

// A catalogue is a few tens of kilobytes; a firmware package holds at most the largest image a sensor
// takes plus its descriptor.
inline constexpr size_t kMaxCatalogueSize = 4 * 1024 * 1024;
inline constexpr size_t kMaxFirmwarePackageSize = 1024 * 1024 + 8 * 1024;

struct DownloadOptions {
  // Base address ("https://host[:port]"); empty: DownloadServer().
  std::string server;
  // The whole transfer, and the connection alone.
  std::chrono::milliseconds timeout{60000};
  std::chrono::milliseconds connectTimeout{15000};
  // Trust anchors (PEM) used instead of the system store; for a private server. Never a way to switch
  // verification off.
  std::string caPem;
  long maxRedirects = 3;
};

// The server in force: $TARNVIEWER_DOWNLOAD_SERVER when set and not empty, else the default.
std::string DownloadServer();

inline constexpr ErrorKind kStatusError{"status error"};
inline constexpr ErrorKind kDownloadTooLarge{"download too large"};
inline constexpr ErrorKind kDownloadTimeout{"download timed out"};
inline constexpr ErrorKind kDownloadFailed{"download failed"};
inline constexpr ErrorKind kNotHttps{"not an https address"};
inline constexpr ErrorKind kNotACatalogue{"could not parse remove sensor list"};
inline constexpr ErrorKind kFirmwareUrlMissing{"firmware download url missing"};
inline constexpr ErrorKind kUpdateFailed{"failed to update tarn sensors"};

// GET `url` (https:// only): the whole body of a 200 answer. Errors: "status error: 404" for another
// status, kDownloadTooLarge past `maxBytes`, kDownloadTimeout past the time limit, kDownloadFailed with
// the client's text for connection and TLS failures.
Result<std::vector<uint8_t>> HttpsGet(const std::string& url, size_t maxBytes,
                                      const DownloadOptions& options);

// The catalogue on the server, parsed (kNotACatalogue when it is not one).
Result<TarnSensors> Download(const DownloadOptions& options = {});

// Downloads the catalogue and merges it into the one in force (see Merge); the merged catalogue is
// published as a whole. Answers what changed, or none when the download is not newer. Errors are
// wrapped as "failed to update tarn sensors: ..." and change nothing. Updates run one at a time.
Result<std::optional<MergeChanges>> Update(const DownloadOptions& options = {});

// The firmware package at the variant's address ("firmware download url missing" without one).
Result<std::vector<uint8_t>> DownloadFirmware(const FirmwareVariant& variant,
                                              const DownloadOptions& options = {});

}  // namespace tarn::tarnbus::tarnsensors
