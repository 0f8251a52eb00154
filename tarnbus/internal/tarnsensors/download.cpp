/*
 * Fetches the sensor catalogue and firmware packages over HTTPS with libcurl, and swaps a newer
 * catalogue into the shared one. HttpsGet performs every transfer. It refuses any address that is
 * not https, limits the client to https for redirects too, verifies the peer, and streams the body
 * through OnData into a Body that stops at the size limit. Download builds the catalogue address
 * with ServerBase and parses what arrives. Update runs under a mutex: it merges the download into
 * Current() and publishes the result. DownloadFirmware fetches a variant's Url under the firmware
 * size limit.
 */
#include "tarnbus/internal/tarnsensors/download.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <cstdlib>
#include <memory>
#include <mutex>

namespace tarn::tarnbus::tarnsensors {
namespace {

bool IsHttps(std::string_view url) {
  constexpr std::string_view kScheme = "https://";
  if (url.size() <= kScheme.size()) return false;
  for (size_t i = 0; i < kScheme.size(); ++i) {
    const char c = url[i];
    if ((c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c) != kScheme[i]) return false;
  }
  return true;
}

// Holds the response as the write callback receives it. tooLarge records that OnData refused a
// chunk, so that refusal can be told apart from other write errors curl reports.
struct Body {
  std::vector<uint8_t> bytes;
  size_t max = 0;
  bool tooLarge = false;
};

// A libcurl write callback: returning anything other than size*n aborts the transfer. With max 10
// and 8 bytes held, a 4-byte chunk gives 12 > 10, so the transfer stops before the append and
// bytes never exceeds max.
size_t OnData(char* data, size_t size, size_t n, void* user) {
  auto* body = static_cast<Body*>(user);
  const size_t len = size * n;
  if (body->bytes.size() + len > body->max) {
    body->tooLarge = true;
    return 0;  // ends the transfer with a write error
  }
  body->bytes.insert(body->bytes.end(), data, data + len);
  return len;
}

std::string ServerBase(const DownloadOptions& options) {
  std::string s = options.server.empty() ? DownloadServer() : options.server;
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

}  // namespace

// An empty variable counts as unset and falls back to the default.
std::string DownloadServer() {
  const char* env = std::getenv(kDownloadServerEnv);
  if (env != nullptr && *env != '\0') return env;
  return std::string(kDefaultDownloadServer);
}

Result<std::vector<uint8_t>> HttpsGet(const std::string& url, size_t maxBytes,
                                      const DownloadOptions& options) {
  if (!IsHttps(url)) return Fail(Error(kNotHttps, fmt::format("not an https:// address: {}", url)));
  // curl_global_init must not run concurrently with other libcurl calls, so it runs once per
  // process however many threads call HttpsGet.
  static std::once_flag init;
  std::call_once(init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });

  // The handle is freed on every return path, including the early error returns below.
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> h(curl_easy_init(), curl_easy_cleanup);
  if (!h) return Fail(Error(kDownloadFailed, "download failed: the HTTP client could not start"));
  CURL* c = h.get();
  Body body;
  body.max = maxBytes;
  // libcurl writes its detailed error text here during curl_easy_perform, so the buffer must
  // outlive that call.
  char errbuf[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  // Stops libcurl from using signals for its timeouts, which matters when downloads run off the
  // main thread.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  // HTTPS only, redirects included, and only a few of them.
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, options.maxRedirects);
  // The peer is always verified: its chain against the trust anchors, its name against the address.
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  // TLS 1.2 is the oldest version accepted.
  curl_easy_setopt(c, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  // With CURL_BLOB_COPY libcurl copies the PEM while the option is set. The given anchors replace
  // the default bundle, and CAPATH is cleared so no CA directory is consulted either.
  curl_blob ca{};
  if (!options.caPem.empty()) {
    ca.data = const_cast<char*>(options.caPem.data());
    ca.len = options.caPem.size();
    ca.flags = CURL_BLOB_COPY;
    curl_easy_setopt(c, CURLOPT_CAINFO_BLOB, &ca);
    curl_easy_setopt(c, CURLOPT_CAPATH, nullptr);
  }
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(options.timeout.count()));
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connectTimeout.count()));
  // A body whose announced length is too big fails before any of it is read. Bodies with no
  // announced length are caught by OnData instead.
  curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(maxBytes));
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, OnData);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(c, CURLOPT_USERAGENT, "TarnViewer/1.0");

  const CURLcode rc = curl_easy_perform(c);
  // tooLarge is checked first because OnData's refusal surfaces as a write error, which would
  // otherwise fall through to the generic failure below.
  if (body.tooLarge || rc == CURLE_FILESIZE_EXCEEDED) {
    return Fail(Error(kDownloadTooLarge, fmt::format("download too large: more than {} bytes", maxBytes)));
  }
  if (rc == CURLE_OPERATION_TIMEDOUT) {
    return Fail(
        Error(kDownloadTimeout, fmt::format("download timed out after {} ms", options.timeout.count())));
  }
  if (rc != CURLE_OK) {
    // libcurl's detailed message is preferred; the generic text for the code is used when the
    // buffer stayed empty.
    const std::string detail = errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
    return Fail(Error(kDownloadFailed, fmt::format("download failed: {}", detail)));
  }
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  // Any status but 200 fails, other 2xx codes included. After redirects, this is the code of the
  // last response.
  if (status != 200) return Fail(Error(kStatusError, fmt::format("status error: {}", status)));
  return std::move(body.bytes);
}

Result<TarnSensors> Download(const DownloadOptions& options) {
  // TRY passes the HttpsGet error through unchanged, so timeouts, size and status errors keep
  // their own kind.
  const auto body =
      TRY(HttpsGet(ServerBase(options) + std::string(kCataloguePath), kMaxCatalogueSize, options));
  // The bytes are viewed as text in place, with no copy.
  auto doc = ParseTarnSensors(std::string_view(reinterpret_cast<const char*>(body.data()), body.size()));
  if (!doc) return Fail(Error::WrapAs(kNotACatalogue, doc.error(), "could not parse remove sensor list: "));
  return doc;
}

Result<std::optional<MergeChanges>> Update(const DownloadOptions& options) {
  static std::mutex updating;  // two updates at once would each merge into the same old catalogue
  std::lock_guard lock(updating);
  // The download runs while the lock is held. A second caller waits for the whole transfer, then
  // merges against whatever the first one published.
  auto downloaded = Download(options);
  if (!downloaded)
    return Fail(Error::WrapAs(kUpdateFailed, downloaded.error(), "failed to update tarn sensors: "));
  const auto current = Current();
  auto merged = Merge(*current, *downloaded);
  // When Merge declines, the result is success with an empty optional and nothing is published.
  if (!merged) return std::optional<MergeChanges>();
  Publish(std::make_shared<const TarnSensors>(std::move(merged->first)));
  return std::optional<MergeChanges>(std::move(merged->second));
}

Result<std::vector<uint8_t>> DownloadFirmware(const FirmwareVariant& variant,
                                              const DownloadOptions& options) {
  // An absent Url and an empty one both fail, before any network activity.
  if (!variant.Url || variant.Url->empty()) return Fail(Error(kFirmwareUrlMissing));
  return HttpsGet(*variant.Url, kMaxFirmwarePackageSize, options);
}

}  // namespace tarn::tarnbus::tarnsensors
