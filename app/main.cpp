// tarnviewer: start-up and shutdown of the desktop application.
//
// Order: the single-instance check, the data folder, the shell with the main page loading in a hidden
// window, the storage (a failure ends the program before any window is shown) and the service, the
// main window shown with its close hook, the tray, then the sensor manager; then the event loop. After the
// loop: the shell destroys the tray, the measurement loops are stopped and the storage is closed.
#include <glib-unix.h>
#include <gtk/gtk.h>

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "app/backend.h"
#include "app/gtk/gtk_shell.h"
#include "app/instance_lock.h"
#include "app/wiring.h"
#include "common/log.h"
#include "common/memory.h"
#include "internal/mqtt/config.h"

namespace {

using namespace tarn;
using namespace tarn::app;

constexpr const char* kResourceRoot = "/com/norvik/tarnviewer";

void PrintUsage() { std::fputs("usage: tarnviewer [--demo]\n", stderr); }

// A start that fails before any window exists is told in a dialog as well, for a user who started
// the program from the desktop and sees no terminal.
void ShowStartError(const std::string& text, bool test_mode) {
  if (test_mode || !gtk_init_check(nullptr, nullptr)) return;
  GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_CLOSE,
                                             "%s", "Norvik TarnViewer cannot start");
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", text.c_str());
  gtk_dialog_run(GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);
}

}  // namespace

int main(int argc, char** argv) {
  tarn::LimitAllocatorArenas();
  tarn::app::gtk::PrepareWebProcessEnvironment();
  const int64_t start_micros = g_get_monotonic_time();
  bool demo = false;
  for (int i = 1; i < argc; i++) {
    if (std::strcmp(argv[i], "--demo") == 0) {
      demo = true;
    } else {
      PrintUsage();
      return 2;
    }
  }
  // Smoke tests: periodic test events, and page loads and bridge calls in the log.
  const char* test_env = std::getenv("TARNVIEWER_TEST_MODE");
  const bool test_mode = test_env != nullptr && std::strcmp(test_env, "1") == 0;

  // The window system's program name equals the single-instance identifier.
  g_set_prgname(kAppId);
  g_set_application_name(kAppName);

  GtkApplication* application = gtk_application_new(kAppId, G_APPLICATION_DEFAULT_FLAGS);
  GApplication* gapp = G_APPLICATION(application);

  // A second launch only hands over to the running instance: it must not open the storage, whose
  // closing would end the first instance's running recording.
  GError* err = nullptr;
  if (!g_application_register(gapp, nullptr, &err)) {
    std::fprintf(stderr, "Error running application: %s", err->message);
    g_error_free(err);
    g_object_unref(application);
    return 1;
  }
  char* run_argv[] = {argv[0], nullptr};  // the options were read above
  if (g_application_get_is_remote(gapp)) {
    // Sends "activate" to the first instance, which restores and focuses its main window.
    int status = g_application_run(gapp, 1, run_argv);
    g_object_unref(application);
    return status;
  }

  if (test_mode) {
    log::App().Info("start: application registered at {} ms", (g_get_monotonic_time() - start_micros) / 1000);
  }

  // Steps 1-2: the data folder and the database path.
  Result<std::filesystem::path> db_path = UserDataDir(std::getenv("XDG_DATA_HOME"), std::getenv("HOME"));
  if (db_path) db_path = PrepareDatabasePath(*db_path, demo);
  if (!db_path) {
    std::fprintf(stderr, "%s\n", db_path.error().Message().c_str());
    g_object_unref(application);
    return 1;
  }

  // One program at a time on the database: the headless recorder may hold it.
  auto instance_lock = InstanceLock::Acquire(*db_path, "tarnviewer");
  if (!instance_lock) {
    std::fprintf(stderr, "%s\n", instance_lock.error().Message().c_str());
    ShowStartError(instance_lock.error().Message(), test_mode);
    g_object_unref(application);
    return 1;
  }

  // The shell object exists from here on but shows nothing until step 6.
  gtk::ShellConfig config;
  config.appName = kAppName;
  config.mainTitle = demo ? kDemoMainWindowTitle : kAppName;
  config.recordsTitle = demo ? kDemoRecordsWindowTitle : kRecordsWindowTitle;
  config.iconResource = std::string(kResourceRoot) + "/icon.png";
  config.bridgeResource = std::string(kResourceRoot) + "/bridge.js";
  config.sitePrefix = std::string(kResourceRoot) + "/site";
  config.testMode = test_mode;
  config.startMicros = start_micros;
  auto shell = std::make_unique<gtk::GtkShell>(application, config);
  gtk::GtkShell* shell_ptr = shell.get();
  shell->LogMilestone("shell ready");
  // The web process starts and the page loads while the storage opens; the window stays hidden and
  // the page's bridge calls wait until the service is there.
  shell->PrepareMainWindow();
  shell->LogMilestone("main page requested");

  // Step 3: storage and service.
  BackendOptions options;
  options.databasePath = *db_path;
  options.version = kVersion;
  options.demo = demo;
  options.testEvents = test_mode;
  options.getWindow = [shell_ptr](const std::string& name) { return shell_ptr->GetWindow(name); };
  options.events = shell_ptr;
  options.notify = shell_ptr;
  if (auto mqtt_config = mqtt::DefaultConfigPath(std::getenv("XDG_CONFIG_HOME"), std::getenv("HOME"))) {
    options.mqttConfigFile = *mqtt_config;
  }
  auto backend = BuildBackend(std::move(options));
  if (!backend) {
    std::fprintf(stderr, "%s\n", backend.error().Message().c_str());
    shell.reset();
    g_object_unref(application);
    return 1;
  }
  shell->LogMilestone("storage and service ready");
  shell->SetDispatcher(&(*backend)->Bridge());

  Wiring wiring(*shell, Wiring::Hooks{
                            .recordingActive = [b = backend->get()] { return b->RecordingActive(); },
                            .stopRecording = [b = backend->get()] { b->StopRecording(); },
                        });

  // Step 5: application behaviour. A second launch restores and focuses the main window.
  g_signal_connect(application, "activate", G_CALLBACK(+[](GApplication*, gpointer data) {
                     auto* s = static_cast<gtk::GtkShell*>(data);
                     if (auto main = s->GetWindow(tarn::service::kMainWindow)) main->RestoreAndFocus();
                   }),
                   shell_ptr);
  // On shutdown: destroy the tray (and the windows still open).
  g_signal_connect(application, "shutdown", G_CALLBACK(+[](GApplication*, gpointer data) {
                     static_cast<gtk::GtkShell*>(data)->Shutdown();
                   }),
                   shell_ptr);

  // Step 6: the main window and its close hook.
  auto main_window = shell->CreateMainWindow();
  main_window->SetCloseHook([&wiring] { return wiring.OnMainWindowClosing(); });

  // Step 7: the tray with the start-up menu.
  wiring.InstallTray();
  shell->CreateTray();

  // Step 8: the stop signal and the sensor manager.
  ManagerCallbacks callbacks;
  callbacks.onMeasurement = [&wiring](const Json& m) { wiring.OnMeasurement(m); };
  callbacks.onDeviceEvent = [&wiring](const Json* e) { wiring.OnDeviceEvent(e); };
  callbacks.onRecordingChanged = [&wiring](bool active) { wiring.OnRecordingChanged(active); };
  if (auto started = (*backend)->StartSensors(std::move(callbacks)); !started) {
    log::App().Error("sensors unavailable: {}", started.error().Message());
  }
  shell->LogMilestone("sensors started");

  // SIGTERM and SIGINT act as "Quit" from the tray.
  auto on_signal = +[](gpointer data) -> gboolean {
    log::App().Info("quit requested by signal");
    static_cast<gtk::GtkShell*>(data)->Quit();
    return G_SOURCE_CONTINUE;
  };
  guint term_source = g_unix_signal_add(SIGTERM, on_signal, shell_ptr);
  guint int_source = g_unix_signal_add(SIGINT, on_signal, shell_ptr);

  // Step 9: the event loop.
  int status = g_application_run(gapp, 1, run_argv);
  if (status != 0) std::fprintf(stderr, "Error running application: exit status %d", status);

  g_source_remove(term_source);
  g_source_remove(int_source);

  // Step 10: stop the measurement loops, then close the storage. The shell goes last: replies of
  // calls still running in the back end may reach it until the back end is gone.
  (*backend)->Shutdown();
  backend->reset();
  shell.reset();
  g_object_unref(application);
  return 0;
}
