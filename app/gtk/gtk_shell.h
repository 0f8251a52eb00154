// app/gtk: the desktop shell on GTK 3, WebKitGTK 4.1 and Ayatana AppIndicator. It owns the web
// views (pages served from the embedded files through the app's own URI scheme), the bridge between
// pages and the service, the tray, and the hand-over of work to the UI thread.
//
// GTK and WebKit are touched only on the UI thread (the thread that constructed the shell). Calls
// from other threads are queued on the default main context as idle sources; synchronous ones wait
// for their turn, and are released (without running) when the shell shuts down.
#pragma once

#include <gtk/gtk.h>

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "internal/service/bridge.h"
#include "internal/service/shell.h"

typedef struct _WebKitWebContext WebKitWebContext;
typedef struct _WebKitSettings WebKitSettings;
typedef struct _AppIndicator AppIndicator;

namespace tarn::app::gtk {

struct ShellConfig {
  std::string appName;
  std::string mainTitle;  // empty: the application name
  std::string recordsTitle;
  std::string iconResource;    // GResource path of the PNG icon
  std::string bridgeResource;  // GResource path of the page-side bridge script
  std::string sitePrefix;      // GResource folder holding the pages
  // Smoke tests: page loads and bridge calls are logged, page console lines go to standard output.
  bool testMode = false;
  // Test mode: the start milestones are logged in milliseconds since this moment (g_get_monotonic_time).
  int64_t startMicros = 0;
};

// Sets the environment WebKit's web processes inherit. Call first thing in main(), before any thread
// starts (it changes the environment) and before the shell exists.
void PrepareWebProcessEnvironment();

class GtkWindowHandle;

class GtkShell final : public service::Shell {
 public:
  // On the UI thread, after GTK is initialised (the application's startup has run).
  GtkShell(GtkApplication* app, ShellConfig config);
  ~GtkShell() override;
  GtkShell(const GtkShell&) = delete;
  GtkShell& operator=(const GtkShell&) = delete;

  // UI thread, before the event loop runs. Bridge calls of pages that arrive before it are held and
  // passed on here, in their order.
  void SetDispatcher(service::Dispatcher* dispatcher);
  // UI thread: creates the main window without showing it and starts loading its page, so that the
  // web process starts and the page loads while the back end opens the storage.
  void PrepareMainWindow();
  // UI thread: shows the main window (preparing it first if needed).
  std::shared_ptr<service::Window> CreateMainWindow();
  // Test mode: logs a start milestone with its time since ShellConfig::startMicros.
  void LogMilestone(const std::string& what) const;
  // UI thread: creates the tray icon with the label and menu set so far.
  void CreateTray();
  // UI thread, when the application shuts down: destroys the tray and the windows and releases
  // every thread waiting for the UI thread. Later calls from other threads do nothing.
  void Shutdown();

  // service::Shell
  void Emit(const std::string& name, const service::Json& items) override;
  std::shared_ptr<service::Window> GetWindow(const std::string& name) override;
  void SetTrayLabel(const std::string& label) override;
  void SetTrayMenu(std::vector<service::MenuItem> items) override;
  std::string SaveFileDialog(const service::SaveFileOptions& options) override;
  void InvokeSync(std::function<void()> fn) override;
  void InvokeAsync(std::function<void()> fn) override;
  void Quit() override;
  void SendNotification(const std::string& id, const std::string& title, const std::string& body) override;

  bool OnUiThread() const { return std::this_thread::get_id() == ui_thread_; }

 private:
  friend class GtkWindowHandle;
  struct SyncTask;

  std::shared_ptr<GtkWindowHandle> CreateWindow(const std::string& name, const std::string& title, int width,
                                                int height, const std::string& url, bool hidden);
  void Forget(GtkWindowHandle* window);
  void HandleBridgeMessage(const std::shared_ptr<GtkWindowHandle>& window, const std::string& text);
  void FlushEvents();
  void ShowSaveDialog(const service::SaveFileOptions& options, GtkWindow* parent,
                      std::function<void(std::string)> done);
  void ScheduleTray();
  void ApplyTray();
  void ServeAsset(void* request);

  static void OnSchemeRequest(void* request, gpointer self);

  const std::thread::id ui_thread_;
  GtkApplication* const app_;
  const ShellConfig config_;
  GdkPixbuf* icon_ = nullptr;
  std::string bridge_script_;
  WebKitWebContext* context_ = nullptr;
  WebKitSettings* settings_ = nullptr;
  service::Dispatcher* dispatcher_ = nullptr;  // set before the loop runs, then read-only

  // UI thread only.
  // Bridge messages that came before the dispatcher was set.
  std::vector<std::pair<std::weak_ptr<GtkWindowHandle>, std::string>> early_calls_;
  bool first_call_logged_ = false;
  std::vector<std::shared_ptr<GtkWindowHandle>> windows_;
  std::shared_ptr<GtkWindowHandle> main_;
  AppIndicator* indicator_ = nullptr;
  std::string icon_dir_;

  // The records window reference; written on the UI thread, read from any thread.
  std::mutex records_mu_;
  std::shared_ptr<GtkWindowHandle> records_;

  // Tray state as last requested, from any thread; applied on the UI thread.
  std::mutex tray_mu_;
  std::string tray_label_;
  std::shared_ptr<std::vector<service::MenuItem>> tray_menu_;

  // Threads waiting for the UI thread; all released by Shutdown().
  std::mutex wait_mu_;
  std::condition_variable wait_cv_;
  bool shut_down_ = false;
  std::set<std::shared_ptr<SyncTask>> pending_;
  std::set<std::string> logged_events_;  // test mode: event names already logged
  // Event scripts waiting for the next flush to the pages; a flush is queued while it is non-empty.
  std::string pending_events_;
};

}  // namespace tarn::app::gtk
