// The downloads against a real HTTPS server on 127.0.0.1, started by each test with a throwaway
// certificate.
#include "tarnbus/internal/tarnsensors/download.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "common/sync.h"
#include "tarnbus/internal/tarnsensors/https_test_server.h"

namespace tarn::tarnbus::tarnsensors {
namespace {

using namespace std::chrono_literals;
using testsupport::HttpsServer;
using testsupport::MakeCertificate;

// A string copy of the path, so that routes can be built with operator+.
const std::string kCataloguePathText(kCataloguePath);

// Builds a catalogue with one firmware model. extraModel is spliced in right after the tarn-th1
// entry inside "models", so it must start with a comma. Doubled braces are fmt escapes for literal
// braces.
std::string CatalogueJson(const char* modified, const char* extraModel = "") {
  return fmt::format(R"({{"modified": "{}", "models": {{"tarn-th1": {{"name": "Tarn TH1 Climate v2",
    "firmware": {{"number": 1201, "variants": [{{"version": "1.11", "state": "approved"}}]}}}}{}}}}})",
                     modified, extraModel);
}

// Each route sits under its own prefix. Setting DownloadOptions::server to Base() plus the prefix
// makes Download fetch prefix + kCataloguePath, so one server answers every case.
TEST(DownloadTest, CatalogueAnswers) {
  HttpsServer srv;
  // Counts the 64 KiB blocks the endless handler has produced.
  std::atomic<int> chunks{0};
  auto& s = srv.Server();
  s.Get("/ok" + kCataloguePathText, [](const httplib::Request&, httplib::Response& res) {
    res.set_content(CatalogueJson("2030-01-01T00:00:00Z", R"(, "x": {"name": "X", "future_key": [1, 2]})"),
                    "application/json");
  });
  s.Get("/notjson" + kCataloguePathText, [](const httplib::Request&, httplib::Response& res) {
    res.set_content("<html>hello</html>", "text/html");
  });
  s.Get("/nomodels" + kCataloguePathText, [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"version": 1})", "text/json");
  });
  s.Get("/slow" + kCataloguePathText, [&](const httplib::Request&, httplib::Response& res) {
    // Blocks until the test ends (the server destructor fires Released) or 5 s pass, well beyond
    // the 300 ms timeout of its case.
    srv.Released().WaitFor(5s);
    res.set_content("{}", "application/json");
  });
  s.Get("/huge" + kCataloguePathText, [](const httplib::Request&, httplib::Response& res) {
    // One byte over the limit with the length announced, so the client refuses it from the
    // announced size.
    res.set_content(std::string(kMaxCatalogueSize + 1, ' '), "application/json");
  });
  s.Get("/endless" + kCataloguePathText, [&](const httplib::Request&, httplib::Response& res) {
    // No length announced: the limit must hold while the body streams in.
    res.set_chunked_content_provider("application/json", [&](size_t, httplib::DataSink& sink) {
      ++chunks;
      std::string block(64 * 1024, ' ');
      // Returning false ends the stream once the test is released, so the handler thread stops
      // producing after the client has gone.
      return sink.write(block.data(), block.size()) && !srv.Released().Fired();
    });
  });
  s.Get("/moved" + kCataloguePathText, [&](const httplib::Request&, httplib::Response& res) {
    // An absolute redirect to the /ok route: one hop, within maxRedirects.
    res.set_redirect(srv.Base() + "/ok" + kCataloguePathText);
  });
  s.Get("/loop" + kCataloguePathText, [&](const httplib::Request&, httplib::Response& res) {
    // Redirects to itself without end; the client gives up after maxRedirects and reports a
    // generic failure.
    res.set_redirect("/loop" + kCataloguePathText);
  });
  s.Get("/plain" + kCataloguePathText, [&](const httplib::Request&, httplib::Response& res) {
    // A redirect to plain http, refused by the https-only redirect setting.
    res.set_redirect("http://127.0.0.1:1/transfer/tarn-sensors/tarn-sensors.json");
  });

  // Every route is registered before Start, because the server threads begin handling requests
  // there.
  srv.Start();
  struct Case {
    const char* prefix;
    std::chrono::milliseconds timeout;
    const ErrorKind* kind;  // null: success
    std::string text;       // the error's text, or the start of it with a trailing '*'
  };
  // "/missing" has no route, so the server answers 404. 4194304 is kMaxCatalogueSize, 4 * 1024 *
  // 1024.
  const Case cases[] = {
      {"/ok", 5s, nullptr, ""},
      {"/moved", 5s, nullptr, ""},
      {"/missing", 5s, &kStatusError, "status error: 404"},
      {"/notjson", 5s, &kNotACatalogue, "could not parse remove sensor list: *"},
      {"/nomodels", 5s, &kNotACatalogue,
       "could not parse remove sensor list: field models in TarnSensorsSchemaJson: required"},
      {"/slow", 300ms, &kDownloadTimeout, "download timed out after 300 ms"},
      {"/huge", 5s, &kDownloadTooLarge, "download too large: more than 4194304 bytes"},
      {"/endless", 5s, &kDownloadTooLarge, "download too large: more than 4194304 bytes"},
      {"/loop", 5s, &kDownloadFailed, "download failed: *"},
      {"/plain", 5s, &kDownloadFailed, "download failed: *"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.prefix);
    DownloadOptions o = srv.Options();
    // ServerBase strips only trailing slashes, so the prefix survives into the address.
    o.server = srv.Base() + c.prefix;
    o.timeout = c.timeout;
    auto doc = Download(o);
    if (c.kind == nullptr) {
      ASSERT_TRUE(doc) << doc.error().Message();
      EXPECT_EQ(doc->Models.at("tarn-th1").Name, "Tarn TH1 Climate v2");
      EXPECT_EQ(doc->Models.count("x"), 1u);  // a model with a key outside the schema is taken
      continue;
    }
    ASSERT_FALSE(doc);
    EXPECT_TRUE(Is(doc.error(), *c.kind)) << doc.error().Message();
    // A trailing '*' asks for a prefix match: rfind(prefix, 0) returns 0 only when the message
    // starts with that prefix.
    if (!c.text.empty() && c.text.back() == '*') {
      EXPECT_EQ(doc.error().Message().rfind(c.text.substr(0, c.text.size() - 1), 0), 0u)
          << doc.error().Message();
    } else {
      EXPECT_EQ(doc.error().Message(), c.text);
    }
  }
  // The limit is 64 blocks of 64 KiB. Fewer than 200 blocks (12.5 MiB) shows the transfer was cut
  // off while the body was still streaming.
  EXPECT_LT(chunks.load(), 200);  // the endless body was cut off near the limit
}

// TLS verification is on: a server whose certificate is not trusted, or an address that is not https,
// is refused.
TEST(DownloadTest, PeersAreVerified) {
  HttpsServer srv;
  srv.Server().Get(kCataloguePathText, [](const httplib::Request&, httplib::Response& res) {
    res.set_content(CatalogueJson("2030-01-01T00:00:00Z"), "application/json");
  });
  srv.Start();
  DownloadOptions o = srv.Options();
  // With the server's own certificate as anchor the download works, so the failures below come
  // from trust alone.
  ASSERT_TRUE(Download(o));

  o.caPem.clear();  // the system's store does not know the throwaway certificate
  auto untrusted = Download(o);
  ASSERT_FALSE(untrusted);
  EXPECT_TRUE(Is(untrusted.error(), kDownloadFailed)) << untrusted.error().Message();

  // The same name and address but a different key, so the served chain cannot be verified.
  o.caPem = MakeCertificate("127.0.0.1").pem;  // another certificate of the same name
  EXPECT_FALSE(Download(o));

  o = srv.Options();
  // IsHttps rejects this address before any connection is attempted.
  o.server = fmt::format("http://127.0.0.1:{}", 1);
  auto plain = Download(o);
  ASSERT_FALSE(plain);
  EXPECT_TRUE(Is(plain.error(), kNotHttps));
}

TEST(DownloadTest, ServerSetting) {
  // Saves the variable and restores it afterwards, so other tests in the process see the
  // environment unchanged.
  const char* old = std::getenv(kDownloadServerEnv);
  const std::string saved = old ? old : "";
  unsetenv(kDownloadServerEnv);
  EXPECT_EQ(DownloadServer(), kDefaultDownloadServer);
  setenv(kDownloadServerEnv, "", 1);
  EXPECT_EQ(DownloadServer(), kDefaultDownloadServer);
  setenv(kDownloadServerEnv, "https://mirror.example:8443", 1);
  EXPECT_EQ(DownloadServer(), "https://mirror.example:8443");
  if (old) {
    setenv(kDownloadServerEnv, saved.c_str(), 1);
  } else {
    unsetenv(kDownloadServerEnv);
  }
}

// Publishes a known catalogue for the duration of a test and puts the built-in one back afterwards.
struct CatalogueScope {
  // The parse result is dereferenced directly, so the given json must be a valid catalogue.
  explicit CatalogueScope(const char* json) {
    Publish(std::make_shared<const TarnSensors>(*ParseTarnSensors(json)));
  }
  ~CatalogueScope() {
    // Restores the built-in catalogue through an aliasing shared_ptr with no owner, the same form
    // Current() uses, so nothing is ever freed.
    Publish(std::shared_ptr<const TarnSensors>(std::shared_ptr<const TarnSensors>(), &Builtin()));
  }
};

TEST(UpdateTest, MergesOnlyANewerCatalogue) {
  HttpsServer srv;
  // The served body is switched between cases under mu, because the handler runs on the server's
  // threads.
  std::string served;
  std::mutex mu;
  srv.Server().Get(kCataloguePathText, [&](const httplib::Request&, httplib::Response& res) {
    std::lock_guard lock(mu);
    res.set_content(served, "application/json");
  });
  auto serve = [&](std::string body) {
    std::lock_guard lock(mu);
    served = std::move(body);
  };
  srv.Start();
  // The published catalogue is dated 2026-01-01 and includes a "kept" model that no download
  // carries, to show that Merge leaves models it is not given.
  CatalogueScope scope(R"({"modified": "2026-01-01T00:00:00Z", "models": {
      "tarn-th1": {"name": "Tarn TH1 Climate", "firmware": {"number": 1201}}, "kept": {"name": "Kept"}}})");

  struct Case {
    const char* name;
    std::string body;
  };
  // Merge declines each of these: an earlier date, an equal date (newer must be strictly later),
  // and no modified field at all.
  const Case unchanged[] = {
      {"older", CatalogueJson("2025-12-31T23:59:59Z")},
      {"as old", CatalogueJson("2026-01-01T00:00:00Z")},
      {"without modified", R"({"models": {"a": {"name": "A"}}})"},
  };
  for (const auto& c : unchanged) {
    SCOPED_TRACE(c.name);
    serve(c.body);
    const auto before = Current();
    auto r = Update(srv.Options());
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_FALSE(r->has_value());
    // Pointer equality shows nothing was published.
    EXPECT_EQ(Current(), before);
  }

  // Failures leave the catalogue in force as it was.
  const auto before = Current();
  serve("not a catalogue");
  auto bad = Update(srv.Options());
  ASSERT_FALSE(bad);
  EXPECT_EQ(
      bad.error().Message().rfind("failed to update tarn sensors: could not parse remove sensor list: ", 0),
      0u);
  EXPECT_TRUE(Is(bad.error(), kNotACatalogue));
  DownloadOptions gone = srv.Options();
  gone.server += "/nothing-here";
  // No route lies under "/nothing-here", so the 404 arrives wrapped by Update.
  EXPECT_EQ(Update(gone).error().Message(), "failed to update tarn sensors: status error: 404");
  EXPECT_EQ(Current(), before);

  serve(CatalogueJson("2026-02-01T00:00:00Z", R"(, "tarn-new": {"name": "New"})"));
  auto r = Update(srv.Options());
  ASSERT_TRUE(r) << r.error().Message();
  ASSERT_TRUE(r->has_value());
  // tarn-new is absent from the current catalogue, so it is added. tarn-th1 differs (new name,
  // variants), so it is replaced. "kept" exists only in the old one and stays.
  EXPECT_EQ((*r)->Added, std::vector<std::string>{"tarn-new"});
  EXPECT_EQ((*r)->Replaced, std::vector<std::string>{"tarn-th1"});
  const auto now = Current();
  EXPECT_NE(now, before);
  EXPECT_EQ(now->Models.FindByFirmwareNumber(1201)->Name, "Tarn TH1 Climate v2");
  EXPECT_EQ(now->Models.at("kept").Name, "Kept");
  // Publish swaps the pointer only; the object held in before keeps its contents.
  EXPECT_EQ(before->Models.at("tarn-th1").Name, "Tarn TH1 Climate");  // an old snapshot never changes
}

TEST(FirmwareDownloadTest, Package) {
  HttpsServer srv;
  srv.Server().Get("/fw/ok.bin", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(std::string(1000, 'x'), "application/octet-stream");
  });
  srv.Server().Get("/fw/huge.bin", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(std::string(kMaxFirmwarePackageSize + 1, 'x'), "application/octet-stream");
  });
  srv.Start();
  FirmwareVariant v;
  // A default FirmwareVariant carries no Url.
  EXPECT_EQ(DownloadFirmware(v, srv.Options()).error().Message(), "firmware download url missing");
  v.Url = srv.Base() + "/fw/ok.bin";
  auto ok = DownloadFirmware(v, srv.Options());
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(ok->size(), 1000u);
  v.Url = srv.Base() + "/fw/missing.bin";
  // The status error comes through HttpsGet unwrapped.
  EXPECT_EQ(DownloadFirmware(v, srv.Options()).error().Message(), "status error: 404");
  v.Url = srv.Base() + "/fw/huge.bin";
  EXPECT_TRUE(Is(DownloadFirmware(v, srv.Options()).error(), kDownloadTooLarge));
}

}  // namespace
}  // namespace tarn::tarnbus::tarnsensors
