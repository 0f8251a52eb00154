/*
 * Implements "tarnctl record" by calling bridge methods of a running tarnviewerd over HTTP.
 * RunRecord parses its arguments first, and any misuse exits with 2 before any network traffic.
 * ParseUrl then splits the recorder address into host and port, and one Bridge posts each call as
 * JSON to /bridge/call. "start" and "stop" make one call each; "status" makes up to three calls in
 * order (state, sensors, MQTT). Transport failures, unusable replies and recorder errors all come
 * back from Bridge::Call as an Error, which RunRecord reports and turns into exit code 1.
 */
#include "tools/tarnctl/cmd_record.h"

#include <httplib.h>

#include <charconv>
#include <cstdlib>
#include <optional>
#include <ostream>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "common/error.h"

namespace tarn::tarnctl {

namespace {

using Json = nlohmann::json;

// The address as given, kept for messages, plus the host and port the HTTP client connects to.
struct Url {
  std::string text;
  std::string host;
  int port = 0;
};

// "http://HOST:PORT" (a trailing slash allowed); the recorder serves plain HTTP on loopback only.
Result<Url> ParseUrl(const std::string& text) {
  std::string_view v = text;
  constexpr std::string_view scheme = "http://";
  if (v.substr(0, scheme.size()) != scheme) return Fail(Error::Format("\"{}\": want http://HOST:PORT", text));
  v.remove_prefix(scheme.size());
  if (!v.empty() && v.back() == '/') v.remove_suffix(1);
  // The last colon is taken so that "[::1]:8470" splits before the port; a colon at position 0
  // means an empty host.
  const auto colon = v.rfind(':');
  if (colon == std::string_view::npos || colon == 0)
    return Fail(Error::Format("\"{}\": want http://HOST:PORT", text));
  Url u;
  u.text = text;
  u.host = std::string(v.substr(0, colon));
  // Brackets around an IPv6 host are stripped, so "[::1]" becomes "::1"; the size check leaves a
  // bare "[]" as it is.
  if (u.host.size() > 2 && u.host.front() == '[' && u.host.back() == ']')
    u.host = u.host.substr(1, u.host.size() - 2);
  const auto port = v.substr(colon + 1);
  auto res = std::from_chars(port.data(), port.data() + port.size(), u.port);
  if (port.empty() || res.ec != std::errc() || res.ptr != port.data() + port.size() || u.port < 1 ||
      u.port > 65535) {
    return Fail(Error::Format("\"{}\": bad port", text));
  }
  return u;
}

class Bridge {
 public:
  // client_ is built from url_.host, which works only because url_ is declared before client_ and
  // members are initialised in that order.
  explicit Bridge(Url url) : url_(std::move(url)), client_(url_.host, url_.port) {
    client_.set_connection_timeout(std::chrono::seconds(5));
    client_.set_read_timeout(std::chrono::seconds(30));
  }

  // The method's result, or the recorder's error text.
  Result<Json> Call(const std::string& method, Json args = Json::array()) {
    // The request is {"method": M, "args": [...]}; by default the args are an empty array.
    const Json body{{"method", method}, {"args", std::move(args)}};
    auto res = client_.Post("/bridge/call", body.dump(), "application/json");
    // No response at all means the connection or the exchange failed, not that the recorder
    // refused.
    if (!res) {
      return Fail(
          Error::Format("cannot reach tarnviewerd at {}: {} (is it running? \"systemctl --user status "
                        "tarnviewerd\")",
                        url_.text, httplib::to_string(res.error())));
    }
    // Parsing does not throw; invalid JSON becomes a discarded value. The HTTP status itself is
    // not checked, so any JSON object reply is accepted.
    Json answer = Json::parse(res->body, nullptr, false);
    if (answer.is_discarded() || !answer.is_object()) {
      return Fail(Error::Format("{} answered HTTP {} without a bridge answer", url_.text, res->status));
    }
    // An "error" member wins over any result; a non-string error is shown as its JSON text.
    if (auto e = answer.find("error"); e != answer.end()) {
      return Fail(Error::New(e->is_string() ? e->get<std::string>() : e->dump()));
    }
    // A missing "result" gives null, which "stop" reads as "nothing was running".
    return answer.value("result", Json());
  }

 private:
  Url url_;
  httplib::Client client_;
};

// A missing id prints as 0 and a missing name as an empty string.
std::string Describe(const Json& rec) {
  return fmt::format("recording {} \"{}\"", rec.value("id", int64_t{0}), rec.value("name", std::string()));
}

}  // namespace

std::string RecordUsage() {
  return fmt::format(
      "usage: tarnctl record start NAME [--description TEXT] | stop | status  [--url http://127.0.0.1:PORT]\n"
      "  start    start a recording in the running tarnviewerd (an empty NAME takes the date and time)\n"
      "  stop     stop the running recording\n"
      "  status   the running recording, its sensors and readings, and the MQTT publisher\n"
      "  --url    the recorder's address (default {}, or $TARNVIEWERD_URL)\n",
      kDefaultRecorderUrl);
}

int RunRecord(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  std::string command;
  std::optional<std::string> name;
  std::optional<std::string> description;
  const char* env = std::getenv("TARNVIEWERD_URL");
  // The environment variable counts only when it is set and non-empty; a later --url overrides
  // either source.
  std::string urlText = env != nullptr && *env != '\0' ? env : kDefaultRecorderUrl;
  auto usage = [&](const std::string& why) {
    err << "tarnctl record: " << why << "\n" << RecordUsage();
    return 2;
  };
  for (size_t i = 0; i < args.size(); i++) {
    const std::string& a = args[i];
    // The conditional picks the target: urlText or a freshly emplaced description, which then
    // takes the next argument. Repeating an option keeps the last value.
    if (a == "--url" || a == "--description") {
      if (i + 1 >= args.size()) return usage(a + " needs a value");
      (a == "--url" ? urlText : description.emplace()) = args[++i];
    } else if (a == "-h" || a == "--help") {
      out << RecordUsage();
      return 0;
    } else if (command.empty()) {
      if (a != "start" && a != "stop" && a != "status") return usage("unknown command \"" + a + "\"");
      command = a;
    } else if (command == "start" && !name) {
      name = a;
    } else {
      return usage("unexpected argument \"" + a + "\"");
    }
  }
  if (command.empty()) return usage("start, stop or status?");
  if (command == "start" && !name) return usage("start needs a NAME (\"\" for the date and time)");
  if (command != "start" && description) return usage("--description belongs to start");
  auto url = ParseUrl(urlText);
  // A bad address is reported as wrong usage (exit 2), not as a failure to reach the recorder.
  if (!url) return usage(url.error().Message());

  Bridge bridge(*url);
  auto fail = [&](const Error& e) {
    err << "tarnctl record " << command << ": " << e.Message() << "\n";
    return 1;
  };

  if (command == "start") {
    Json props = Json::object();
    // An empty description is left out; the properties object is always sent as the second
    // argument.
    if (description && !description->empty()) props["description"] = *description;
    auto rec = bridge.Call("StartRecording", Json::array({*name, props}));
    if (!rec) return fail(rec.error());
    out << "started " << Describe(*rec) << " at " << rec->value("start", std::string()) << "\n";
    return 0;
  }
  if (command == "stop") {
    auto rec = bridge.Call("StopRecording");
    if (!rec) return fail(rec.error());
    // A null result means there was no recording to stop, and this is still a success.
    if (rec->is_null()) {
      out << "no recording was running\n";
    } else {
      out << "stopped " << Describe(*rec) << " (" << rec->value("start", std::string()) << " to "
          << rec->value("end", std::string()) << ")\n";
    }
    return 0;
  }

  auto state = bridge.Call("GetRecordingState");
  if (!state) return fail(state.error());
  if (state->value("active", false) && state->contains("recording")) {
    const Json& rec = (*state)["recording"];
    out << Describe(rec) << " running since " << rec.value("start", std::string());
    // If this call fails, the line simply ends without counts. For example, two sensors with 10
    // and 5 samples print ": 2 sensors, 15 readings".
    auto sensors = bridge.Call("GetRecordingSensors", Json::array({rec.value("id", int64_t{0})}));
    if (sensors && sensors->is_array()) {
      int64_t readings = 0;
      for (const auto& s : *sensors) readings += s.value("number_of_samples", int64_t{0});
      out << ": " << sensors->size() << (sensors->size() == 1 ? " sensor, " : " sensors, ") << readings
          << (readings == 1 ? " reading" : " readings");
    }
    out << "\n";
  } else {
    out << "no recording active\n";
  }
  // The publisher's line, when the recorder has one running (older recorders lack the method).
  if (auto mqtt = bridge.Call("GetMqttStatus"); mqtt && mqtt->value("enabled", false)) {
    out << "MQTT: " << mqtt->value("state", std::string()) << " " << mqtt->value("broker", std::string());
    if (const auto backlog = mqtt->value("backlog", int64_t{0}); backlog > 0)
      out << ", " << backlog << " readings waiting";
    // The last error is shown only while the publisher is disconnected.
    if (!mqtt->value("connected", false)) {
      if (const auto e = mqtt->value("last_error", std::string()); !e.empty()) out << " (" << e << ")";
    }
    out << "\n";
  } else if (mqtt && mqtt->value("state", std::string()) == "error") {
    out << "MQTT: off, settings unusable: " << mqtt->value("last_error", std::string()) << "\n";
  }
  return 0;
}

}  // namespace tarn::tarnctl
