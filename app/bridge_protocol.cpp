/*
 * Implements the page side of the desktop bridge. It validates posted call messages and wraps
 * answers and events into scripts whose JSON is pure ASCII. It maps request paths to embedded file
 * paths and content types, and it recognises the app's own origin. Every function is pure and
 * keeps no state.
 */
#include "app/bridge_protocol.h"

#include <array>
#include <utility>

namespace tarn::app {

Result<BridgeCall> ParseBridgeMessage(std::string_view text, Json* id) {
  // The id is cleared first and filled as soon as a valid one is read, so a later failure still
  // leaves the caller an id to answer. For example, {"id":4,"args":[]} fails for lack of a method
  // with *id = 4.
  if (id != nullptr) *id = nullptr;
  // With exceptions off, bad JSON (empty text included) comes back as a discarded value instead of
  // throwing.
  Json msg = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (msg.is_discarded()) return Fail(Error::New("bridge: message is not JSON"));
  if (!msg.is_object()) return Fail(Error::New("bridge: message is not an object"));

  BridgeCall call;
  auto it = msg.find("id");
  if (it == msg.end() || !(it->is_number() || it->is_string())) {
    return Fail(Error::New("bridge: message has no id"));
  }
  call.id = *it;
  if (id != nullptr) *id = call.id;

  it = msg.find("method");
  if (it == msg.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) {
    return Fail(Error::New("bridge: message has no method"));
  }
  call.method = it->get<std::string>();

  it = msg.find("args");
  // A missing or null args becomes an empty array, so dispatchers always receive an array.
  if (it == msg.end() || it->is_null()) {
    call.args = Json::array();
  } else if (it->is_array()) {
    call.args = std::move(*it);
  } else {
    return Fail(Error::New("bridge: args must be an array"));
  }
  return call;
}

std::string ToAsciiJson(const Json& value) {
  // Indent -1 gives compact output. ensure_ascii escapes every non-ASCII character, U+2028
  // included, and the replace handler turns invalid UTF-8 into U+FFFD instead of throwing.
  return value.dump(-1, ' ', /*ensure_ascii=*/true, Json::error_handler_t::replace);
}

std::string ReplyScript(const Json& id, const Json& answer) {
  // The && guard turns the script into a no-op while the page's bridge object is not defined yet.
  return "window.__tarnBridge&&window.__tarnBridge.reply(" + ToAsciiJson(id) + "," + ToAsciiJson(answer) +
         ");";
}

std::string EventScript(std::string_view name, const Json& items) {
  return "window.__tarnBridge&&window.__tarnBridge.event(" + ToAsciiJson(Json(std::string(name))) + "," +
         ToAsciiJson(items) + ");";
}

std::optional<std::string> AssetPath(std::string_view path) {
  // An empty path and "/" both serve the index page.
  if (path.empty() || path == "/") return "/index.html";
  if (path.front() != '/') return std::nullopt;
  for (char c : path) {
    // Percent signs are refused outright, so an encoded dot segment such as %2e%2e never reaches
    // the segment check below.
    if (c == '\\' || c == '%' || c == '\0' || static_cast<unsigned char>(c) < 0x20) return std::nullopt;
  }
  // Every segment must be a plain name: no "", "." or "..".
  size_t start = 1;
  // Walks the segments between slashes, and a trailing slash yields an empty last segment. For
  // "/assets/", the segment "assets" ends at 7; start then becomes 8, which equals the size, so
  // one more, empty segment is read and the path is refused.
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view seg = path.substr(start, end - start);
    if (seg.empty() || seg == "." || seg == "..") return std::nullopt;
    start = end + 1;
  }
  return std::string(path);
}

std::string_view MimeTypeFor(std::string_view path) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 14> kTypes{{
      {".html", "text/html"},
      {".js", "text/javascript"},
      {".mjs", "text/javascript"},
      {".css", "text/css"},
      {".json", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".ico", "image/x-icon"},
      {".woff2", "font/woff2"},
      {".woff", "font/woff"},
      {".ttf", "font/ttf"},
      {".map", "application/json"},
      {".txt", "text/plain"},
      {".webmanifest", "application/manifest+json"},
  }};
  size_t slash = path.rfind('/');
  size_t dot = path.rfind('.');
  // The dot counts only when it lies after the last slash. In "/dir.js/file" the dot is at 4 and
  // the slash at 7, so the type is unknown. Matching is exact and case-sensitive, and only the
  // last extension counts.
  if (dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash)) {
    std::string_view ext = path.substr(dot);
    for (const auto& [e, type] : kTypes) {
      if (e == ext) return type;
    }
  }
  return "application/octet-stream";
}

std::vector<std::pair<std::string_view, std::string_view>> AssetHeaders(std::string_view path) {
  return {
      {"Content-Type", MimeTypeFor(path)},
      {"Content-Security-Policy", kContentSecurityPolicy},
      {"X-Content-Type-Options", "nosniff"},
  };
}

bool IsAppUri(std::string_view uri) {
  std::string_view origin = kOrigin;
  if (uri.substr(0, origin.size()) != origin) return false;
  if (uri.size() == origin.size()) return true;
  char next = uri[origin.size()];
  return next == '/' || next == '#' || next == '?';
}

}  // namespace tarn::app
