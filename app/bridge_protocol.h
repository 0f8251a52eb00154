// app/bridge_protocol: the page side of the desktop bridge without any GTK: reading a page's call
// message, the scripts that answer it and push events, and how the app's own URI scheme maps paths
// to embedded files.
//
// The page posts JSON.stringify({id, method, args}) to the message handler "tarnBridge"; every
// message is answered by evaluating window.__tarnBridge.reply(id, answer) with answer
// {"result": ...} or {"error": "..."}. Events arrive as window.__tarnBridge.event(name, items).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"
#include "internal/service/bridge.h"

namespace tarn::app {

using service::Json;

inline constexpr const char* kBridgeHandlerName = "tarnBridge";
inline constexpr const char* kScheme = "tarn";
// Every page lives under this origin.
inline constexpr const char* kOrigin = "tarn://app";
inline constexpr const char* kMainUrl = "tarn://app/";
inline constexpr const char* kRecordsUrl = "tarn://app/#/records";

// Styles may be inline (the component kit injects <style> elements at run time); charts draw
// images from data: and blob: URLs. Nothing may be loaded from or sent to another origin.
inline constexpr const char* kContentSecurityPolicy =
    "default-src 'none'; script-src tarn:; style-src tarn: 'unsafe-inline'; img-src tarn: data: blob:; "
    "font-src tarn: data:; connect-src tarn:; worker-src tarn: blob:; manifest-src tarn:; "
    "base-uri 'none'; form-action 'none'; frame-ancestors 'none'; object-src 'none'";

struct BridgeCall {
  Json id;  // number or string, as the page sent it
  std::string method;
  Json args;  // always an array
};

// Reads one posted message. On failure the error says what was wrong, and *id (when given) holds
// the message's id if one could be read, else null, so that the caller can still answer it.
Result<BridgeCall> ParseBridgeMessage(std::string_view text, Json* id);

// JSON text with every non-ASCII character escaped; invalid UTF-8 is replaced, never thrown on.
std::string ToAsciiJson(const Json& value);

std::string ReplyScript(const Json& id, const Json& answer);
std::string EventScript(std::string_view name, const Json& items);

// Maps the path of a request to the embedded file's path ("/" → "/index.html"); nullopt for paths
// that cannot name an embedded file (dot segments, empty segments, backslashes, escapes, NUL).
std::optional<std::string> AssetPath(std::string_view request_path);

// The MIME type by file extension; "application/octet-stream" when unknown.
std::string_view MimeTypeFor(std::string_view path);

// Every header of the answer for an embedded file, its content type included: the web view takes
// these in place of the answer's own headers, and with "nosniff" a file without its type is not
// used (every stylesheet was dropped that way).
std::vector<std::pair<std::string_view, std::string_view>> AssetHeaders(std::string_view path);

// True for URIs of the app's own origin.
bool IsAppUri(std::string_view uri);

}  // namespace tarn::app
