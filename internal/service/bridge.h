// The method-call bridge between the pages and the back end, independent of its transport (the
// WebKit message handler in the desktop app, HTTP in the dev server).
//
// A call is a method name and a JSON array of arguments; the answer is exactly one JSON object,
// either {"result": <value>} or {"error": "<text>"}. Events are a name and a JSON array of payload
// items, pushed to every open page.
#pragma once

#include <nlohmann/json.hpp>

#include <functional>
#include <string>

namespace tarn::service {

using Json = nlohmann::json;

// Delivers one answer object ({"result": ...} or {"error": "..."}). May be called on any thread.
using ReplyFn = std::function<void(Json answer)>;

// Dispatches page calls. Call() returns at once; the reply comes later, possibly on another thread.
class Dispatcher {
 public:
  virtual ~Dispatcher() = default;
  virtual void Call(const std::string& method, const Json& args, ReplyFn reply) = 0;
};

// Receives events for the pages. Emit may be called from any thread.
class EventSink {
 public:
  virtual ~EventSink() = default;
  virtual void Emit(const std::string& name, const Json& items) = 0;
};

inline Json ResultAnswer(Json value) { return Json{{"result", std::move(value)}}; }
inline Json ErrorAnswer(const std::string& text) { return Json{{"error", text}}; }

}  // namespace tarn::service
