/*
 * Table-driven tests of the bridge protocol helpers. They cover message parsing, including the id
 * a caller can still answer after a failure, and ASCII-only reply and event scripts. They also
 * check which request paths may name embedded files, the MIME types and full header set for
 * assets, the app-origin check, and the service's parsing of the save-dialog argument.
 */
#include "app/bridge_protocol.h"

#include <gtest/gtest.h>

#include <map>

#include "internal/service/shell.h"

namespace tarn::app {
namespace {

// want_id serves both as the expected call id on success and as the id left in *id on failure; the
// last five cases have no id that can be read.
TEST(BridgeMessage, Parse) {
  struct Case {
    const char* text;
    bool ok;
    Json want_id;  // the id the caller can answer with (null when none could be read)
    Json want_args;
  };
  const Case cases[] = {
      {R"({"id":1,"method":"GetValues","args":[1,"h",2]})", true, 1, Json::array({1, "h", 2})},
      {R"({"id":"a7","method":"AppVersion"})", true, "a7", Json::array()},
      {R"({"id":2,"method":"AppVersion","args":null})", true, 2, Json::array()},
      {R"({"id":3,"method":"AppVersion","args":{"x":1}})", false, 3, nullptr},
      {R"({"id":4,"args":[]})", false, 4, nullptr},
      {R"({"id":5,"method":""})", false, 5, nullptr},
      {R"({"id":6,"method":7})", false, 6, nullptr},
      {R"({"method":"AppVersion"})", false, nullptr, nullptr},
      {R"({"id":[1],"method":"AppVersion"})", false, nullptr, nullptr},
      {R"([1,2])", false, nullptr, nullptr},
      {R"(not json)", false, nullptr, nullptr},
      {"", false, nullptr, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Starting from a non-null value proves that the parser overwrites *id, setting it to null
    // when no id can be read.
    Json id = "stale";
    auto call = ParseBridgeMessage(c.text, &id);
    EXPECT_EQ(id, c.want_id);
    // ASSERT ends this case before a failed result could be dereferenced.
    ASSERT_EQ(call.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(call->id, c.want_id);
      EXPECT_EQ(call->args, c.want_args);
    }
  }
}

TEST(BridgeScripts, EmbedJsonAsAscii) {
  EXPECT_EQ(ReplyScript(3, Json{{"result", "°C"}}),
            R"(window.__tarnBridge&&window.__tarnBridge.reply(3,{"result":"\u00b0C"});)");
  // Quotes and line separators in texts cannot break out of the call.
  EXPECT_EQ(EventScript("a\"b", Json::array({"x\u2028y"})),
            R"(window.__tarnBridge&&window.__tarnBridge.event("a\"b",["x\u2028y"]);)");
  // Invalid UTF-8 from a device text is replaced instead of throwing.
  std::string bad = "ab\xff";
  // The byte 0xff is not valid UTF-8; the dump must replace it with U+FFFD rather than throw.
  std::string script;
  EXPECT_NO_THROW(script = ReplyScript(1, Json{{"error", bad}}));
  EXPECT_NE(script.find(R"("ab\ufffd")"), std::string::npos);
  // Every byte of the finished script must be below 0x80.
  for (char ch : script) EXPECT_LT(static_cast<unsigned char>(ch), 0x80);
}

TEST(Assets, PathsThatCanNameAnEmbeddedFile) {
  struct Case {
    const char* in;
    const char* want;  // nullptr: refused
  };
  // The refused cases cover dot segments, an empty segment from a double or trailing slash, a
  // percent escape, a backslash, and a path without its leading slash.
  const Case cases[] = {
      {"/", "/index.html"},
      {"", "/index.html"},
      {"/index.html", "/index.html"},
      {"/assets/index-Bx1.js", "/assets/index-Bx1.js"},
      {"/../etc/passwd", nullptr},
      {"/assets/../index.html", nullptr},
      {"/./index.html", nullptr},
      {"//index.html", nullptr},
      {"/assets/", nullptr},
      {"/a%2e%2e/b", nullptr},
      {"/a\\b", nullptr},
      {"index.html", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = AssetPath(c.in);
    if (c.want == nullptr) {
      EXPECT_FALSE(got.has_value());
    } else {
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(*got, c.want);
    }
  }
  // The explicit length keeps the NUL inside the view, where a plain C string would end at it.
  EXPECT_FALSE(AssetPath(std::string_view("/a\0b", 4)).has_value());
}

TEST(Assets, MimeTypes) {
  // The last two cases check that the extension must belong to the final segment and that only the
  // last extension counts.
  const std::pair<const char*, const char*> cases[] = {
      {"/index.html", "text/html"},
      {"/assets/x.js", "text/javascript"},
      {"/assets/x.css", "text/css"},
      {"/favicon.svg", "image/svg+xml"},
      {"/favicon.png", "image/png"},
      {"/favicon.ico", "image/x-icon"},
      {"/data.json", "application/json"},
      {"/f.woff2", "font/woff2"},
      {"/noext", "application/octet-stream"},
      {"/dir.js/file", "application/octet-stream"},
      {"/x.JS.bak", "application/octet-stream"},
  };
  for (const auto& [path, want] : cases) EXPECT_EQ(MimeTypeFor(path), want) << path;
}

// The web view replaces the answer's headers with these: each file must name its own type there, or
// "nosniff" makes the view ignore it (a stylesheet without its type is dropped).
TEST(Assets, HeadersNameTheTypeAndTheSecurityPolicy) {
  // A path with no known type is included so that the octet-stream fallback is shown to get the
  // full header set too.
  for (const char* path : {"/assets/x.css", "/assets/x.js", "/index.html", "/noext"}) {
    std::map<std::string, std::string> headers;
    for (const auto& [name, value] : AssetHeaders(path)) {
      // emplace reports false for a header name already present, and the test counts that as a
      // failure.
      EXPECT_TRUE(headers.emplace(std::string(name), std::string(value)).second)
          << path << ": twice " << name;
    }
    EXPECT_EQ(headers["Content-Type"], MimeTypeFor(path)) << path;
    EXPECT_EQ(headers["X-Content-Type-Options"], "nosniff") << path;
    EXPECT_EQ(headers["Content-Security-Policy"], kContentSecurityPolicy) << path;
  }
}

TEST(Assets, OnlyTheAppOriginIsOurs) {
  // Hosts that merely begin with the origin's text must be rejected, as must other schemes.
  const std::pair<const char*, bool> cases[] = {
      {"tarn://app/", true},
      {"tarn://app", true},
      {"tarn://app/#/records", true},
      {"tarn://app/assets/x.js", true},
      {"tarn://app.example.com/", false},
      {"tarn://apps/", false},
      {"tarn://app@example.com/", false},
      {"https://example.com/", false},
      {"file:///etc/passwd", false},
      {"about:blank", false},
  };
  for (const auto& [uri, want] : cases) EXPECT_EQ(IsAppUri(uri), want) << uri;
}

TEST(SaveFileOptions, ParseTheDialogArgument) {
  // The argument is an array that holds exactly one options object.
  auto ok = service::ParseSaveFileOptions(Json::parse(R"([{"title":"Export","defaultFilename":"rec.csv",
      "canCreateDirectories":true,"filters":[{"displayName":"CSV","pattern":"*.csv"}]}])"));
  ASSERT_TRUE(ok.has_value()) << ok.error().Message();
  EXPECT_EQ(ok->title, "Export");
  EXPECT_EQ(ok->defaultFilename, "rec.csv");
  EXPECT_TRUE(ok->canCreateDirectories);
  ASSERT_EQ(ok->filters.size(), 1u);
  EXPECT_EQ(ok->filters[0].displayName, "CSV");
  EXPECT_EQ(ok->filters[0].pattern, "*.csv");

  // An empty object is valid and takes every default.
  auto empty = service::ParseSaveFileOptions(Json::parse(R"([{}])"));
  ASSERT_TRUE(empty.has_value());
  EXPECT_FALSE(empty->canCreateDirectories);
  EXPECT_TRUE(empty->filters.empty());

  // Rejected inputs: no element, a non-object element, two elements, and fields or filters of the
  // wrong type.
  for (const char* bad :
       {R"([])", R"([1])", R"([{},{}])", R"([{"title":5}])", R"([{"canCreateDirectories":"yes"}])",
        R"([{"filters":{}}])", R"([{"filters":["*.csv"]}])", R"([{"filters":[{"pattern":1}]}])"}) {
    EXPECT_FALSE(service::ParseSaveFileOptions(Json::parse(bad)).has_value()) << bad;
  }
}

}  // namespace
}  // namespace tarn::app
