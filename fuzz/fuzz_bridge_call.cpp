// The bridge as the pages reach it: the desktop shell's message reader and the dispatcher over the real
// service, storage (a file in a temporary folder, with a recording and values) and sensor manager
// (without sensors). The first byte chooses what the rest is:
//   even: the text a page posts ({"id", "method", "args"}), read as the shell reads it;
//   odd:  a method of the table (chosen by the second byte) with the rest as its JSON arguments (or,
//         when the rest is no JSON, as one text argument).
// Every input must end in exactly one answer, {"result": ...} or {"error": "..."}, that can be written
// back to the page; no method may get as far as throwing (the dispatcher's last-resort "internal
// error" answer counts as a fault).
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "app/bridge_protocol.h"
#include "common/log.h"
#include "common/sync.h"
#include "internal/service/dispatcher.h"
#include "internal/service/service.h"
#include "internal/tarn/tarn.h"
#include "pkg/db/db.h"

namespace {

using namespace tarn;
using service::Json;
namespace fs = std::filesystem;

struct Fixture {
  fs::path dir;
  std::shared_ptr<db::Db> db;
  std::shared_ptr<::tarn::tarn::Tarn> manager;
  std::shared_ptr<service::TarnSensorService> svc;
  std::unique_ptr<service::ServiceDispatcher> dispatcher;
  std::vector<std::string> methods;

  Fixture() {
    log::App().SetSink(std::make_shared<log::DiscardSink>());
    std::string tmpl = (fs::temp_directory_path() / "tarn-fuzz-bridge-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) std::abort();
    dir = tmpl;
    fs::create_directory(dir / "exports");
    auto opened = db::NewDb({db::FromFile((dir / "fuzz.db").string(), false)});
    if (!opened) std::abort();
    db = *opened;
    // Something to read, list, export and delete.
    auto rec = db->CreateRecording("seed", R"({"description":"d"})");
    if (!rec) std::abort();
    std::vector<std::optional<db::TimeValue>> values;
    for (int i = 0; i < 50; ++i)
      values.push_back(db::TimeValue{rec->start + std::chrono::seconds(i), float(i)});
    (void)db->InsertValuesForRecording(rec->id, 1234, "AAAAAAA", 1, values);
    (void)db->UpdateDeviceProperties(1234, "AAAAAAA", R"({"serial":1234,"hash":"AAAAAAA","name":"T1"})");
    (void)db->StopRecording(rec->id);

    service::TarnSensorService::Config cfg;
    cfg.Db = db;
    cfg.Version = "v1.0.0-fuzz";
    cfg.ExportRoot = (dir / "exports").string();  // exports never leave the temporary folder
    svc = std::make_shared<service::TarnSensorService>(cfg);
    manager = ::tarn::tarn::Tarn::New(Context::New(), db, {::tarn::tarn::WithoutListener()});
    svc->SetTarn(manager);
    dispatcher = std::make_unique<service::ServiceDispatcher>(svc, 1);
    methods = dispatcher->Methods();
    std::atexit([] {
      std::error_code ec;
      fs::remove_all(Get().dir, ec);
    });
  }
  static Fixture& Get() {
    static Fixture* f = new Fixture();  // lives until the process ends
    return *f;
  }
};

// The dispatcher's last resort answers "METHOD: internal error: ..."; an unknown method's name is
// echoed in its error and may itself contain those words, so only a known method's prefix counts.
void CheckAnswer(const Json& answer, const std::string& method) {
  if (!answer.is_object() || answer.size() != 1) std::abort();
  if (answer.contains("error")) {
    if (!answer["error"].is_string()) std::abort();
    const auto& text = answer["error"].get_ref<const std::string&>();
    const auto& known = Fixture::Get().methods;
    if (std::find(known.begin(), known.end(), method) != known.end() &&
        text.rfind(method + ": internal error: ", 0) == 0) {
      std::abort();
    }
  } else if (!answer.contains("result")) {
    std::abort();
  }
  (void)app::ToAsciiJson(answer);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  Fixture& f = Fixture::Get();
  if ((data[0] & 1) == 0) {
    const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
    Json id;
    auto call = app::ParseBridgeMessage(text, &id);
    Json answer = call ? f.dispatcher->CallSync(call->method, call->args)
                       : service::ErrorAnswer(call.error().Message());
    CheckAnswer(answer, call ? call->method : std::string());
    (void)app::ReplyScript(id, answer);
    return 0;
  }
  const std::string& method = f.methods[data[1] % f.methods.size()];
  const std::string_view rest(reinterpret_cast<const char*>(data + 2), size - 2);
  Json args = Json::parse(rest, nullptr, false);
  if (args.is_discarded()) args = Json::array({std::string(rest)});
  CheckAnswer(f.dispatcher->CallSync(method, args), method);
  return 0;
}
