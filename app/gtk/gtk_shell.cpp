/*
 * Hosts the app's pages in GTK windows with WebKit views. Each view is sandboxed where bubblewrap
 * works and loads its files from GLib resources through the tarn scheme. Pages post bridge
 * messages, which are parsed here and passed to the dispatcher once SetDispatcher supplies it, and
 * answers and events return as evaluated scripts. Other threads reach GTK only through InvokeAsync
 * and InvokeSync, which queue work on the default main context. wait_mu_ guards the shut-down
 * flag, pending sync tasks and batched events; records_mu_ guards the records window; tray_mu_
 * guards the tray label and menu. Shutdown abandons every waiter and destroys the windows.
 */
#include "app/gtk/gtk_shell.h"

#include <glib/gstdio.h>
#include <libayatana-appindicator/app-indicator.h>
#include <libsoup/soup.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "app/bridge_protocol.h"
#include "app/wiring.h"
#include "common/log.h"

namespace tarn::app::gtk {

using service::Json;

namespace {

// The view's background colour: components 6, 7 and 15 out of 255, fully opaque.
constexpr GdkRGBA kBackground{6 / 255.0, 7 / 255.0, 15 / 255.0, 1.0};

// Measurement events are handed to the pages together, at most this long after the first of them:
// every sensor reads at its own phase, and one script per reading would cost the web process a wake-up,
// a message and a script compile each. The pages show new readings at most four times a second, so
// a quarter of a second adds nothing they would show sooner.
constexpr guint kEventBatchMs = 250;

// Bridge calls held until the back end is ready; a page makes a handful at start.
constexpr size_t kMaxEarlyCalls = 256;

// Queues fn on the default main context. Unlike g_main_context_invoke, this never runs fn on the
// calling thread: before the event loop runs, g_main_context_invoke would acquire the free context
// and call GTK from a sensor thread.
void PostToUi(std::function<void()> fn) {
  // The function goes on the heap because a GSource carries only a pointer. The destroy notify
  // frees it whether the source ran or was dropped unrun.
  auto* heap = new std::function<void()>(std::move(fn));
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(
      source,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        // Removing the source after one run makes this a one-shot call.
        return G_SOURCE_REMOVE;
      },
      heap, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
  g_source_attach(source, g_main_context_default());
  // The context keeps its own reference after attach, so dropping ours leaves the source owned by
  // the context.
  g_source_unref(source);
}

// Consumes the error; a null error gives "unknown error", so callers never free it themselves.
std::string TakeGError(GError* err) {
  std::string text = err != nullptr ? err->message : "unknown error";
  if (err != nullptr) g_error_free(err);
  return text;
}

// WebKit composites in software: under measurement (16 live sensors, no GPU) its "always" policy
// cost about twice the idle CPU and 90 MB more memory than "never", and the pages (text, SVG charts)
// do not need GPU layers. TARNVIEWER_HW_ACCEL=always|never|ondemand overrides this at start, to
// compare the policies (scripts/measure-app.sh).
void ApplyHardwareAccelerationPolicy(WebKitSettings* settings) {
  // Defaults to never. An unrecognised value, "ALWAYS" in upper case for instance, logs a warning
  // and keeps never.
  WebKitHardwareAccelerationPolicy policy = WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER;
  const char* env = std::getenv("TARNVIEWER_HW_ACCEL");
  const std::string value = env != nullptr ? env : "";
  if (value == "always") {
    policy = WEBKIT_HARDWARE_ACCELERATION_POLICY_ALWAYS;
    log::App().Info("hardware acceleration policy: always");
  } else if (value == "ondemand") {
    policy = WEBKIT_HARDWARE_ACCELERATION_POLICY_ON_DEMAND;
    log::App().Info("hardware acceleration policy: ondemand");
  } else if (!value.empty() && value != "never") {
    log::App().Warn("TARNVIEWER_HW_ACCEL ignored: expected always, never or ondemand");
  }
  webkit_settings_set_hardware_acceleration_policy(settings, policy);
}

}  // namespace

// The pages' scripts are glue between the bridge and the page (a few hundred readings a second at
// most); they never run long enough for the optimising script compilers to pay off, which kept
// recompiling the same functions while the dashboard sat idle. Without them (the interpreter and the
// baseline compiler still run everything) the web process measured 11-13 MB and about 1.5 points of
// idle CPU less, and charts drew about 1.1 times slower. The variable is read by each web process
// when it starts; a value the user set wins.
void PrepareWebProcessEnvironment() { g_setenv("JSC_useDFGJIT", "false", FALSE); }

namespace {

// bubblewrap must exist and be able to create a namespace here for WebKit's sandbox to work.
bool SandboxUsable(std::string* why) {
  // WebKit's sandbox cannot be set up for root, so this is refused before any probe runs.
  if (geteuid() == 0) {
    *why = "running as root";
    return false;
  }
  gchar* bwrap = g_find_program_in_path("bwrap");
  if (bwrap == nullptr) {
    *why = "bubblewrap (bwrap) is not installed";
    return false;
  }
  // Runs true under bwrap with the root bound read-only and every namespace unshared; a clean exit
  // shows that namespaces can be created here.
  const gchar* argv[] = {bwrap, "--ro-bind", "/", "/", "--unshare-all", "true", nullptr};
  gint status = 0;
  GError* err = nullptr;
  gboolean ran =
      g_spawn_sync(nullptr, const_cast<gchar**>(argv), nullptr,
                   static_cast<GSpawnFlags>(G_SPAWN_STDOUT_TO_DEV_NULL | G_SPAWN_STDERR_TO_DEV_NULL), nullptr,
                   nullptr, nullptr, nullptr, &status, &err);
  g_free(bwrap);
  if (!ran) {
    *why = "bubblewrap cannot be started: " + TakeGError(err);
    return false;
  }
  // The status check fails for a non-zero exit or a death by signal.
  if (!g_spawn_check_wait_status(status, nullptr)) {
    *why = "bubblewrap cannot create namespaces on this system";
    return false;
  }
  return true;
}

}  // namespace

// One top-level window with its web view. The GTK pointers are used on the UI thread only; the
// flags are atomics so that any thread may ask.
class GtkWindowHandle : public service::Window, public std::enable_shared_from_this<GtkWindowHandle> {
 public:
  GtkWindowHandle(GtkShell* shell, std::string name) : shell_(shell), name_(std::move(name)) {}

  std::string Name() const override { return name_; }

  // Capturing shared_from_this keeps the handle alive until the queued task has run, so handles
  // must be owned by a shared_ptr, as CreateWindow makes them. After Forget, window_ is null and
  // the call does nothing.
  void Show() override {
    shell_->InvokeSync([self = shared_from_this()] {
      if (self->window_ != nullptr) gtk_window_present(GTK_WINDOW(self->window_));
    });
  }
  void Hide() override {
    shell_->InvokeSync([self = shared_from_this()] {
      if (self->window_ != nullptr) gtk_widget_hide(self->window_);
    });
  }
  // closed_ is set once the GTK window is destroyed, so a destroyed window reports itself hidden
  // even if its last visible_ flag was true.
  bool IsVisible() const override { return !closed_ && visible_; }
  void RestoreAndFocus() override {
    shell_->InvokeSync([self = shared_from_this()] {
      if (self->window_ == nullptr) return;
      gtk_window_deiconify(GTK_WINDOW(self->window_));
      gtk_widget_show(self->window_);
      gtk_window_present_with_time(GTK_WINDOW(self->window_), GDK_CURRENT_TIME);
    });
  }
  // Callable from any thread; hook_mu_ protects the stored hook against RunCloseHook on the UI
  // thread.
  void SetCloseHook(CloseHook hook) override {
    std::lock_guard lock(hook_mu_);
    hook_ = std::move(hook);
  }

  // --- UI thread ---
  bool RunCloseHook() {
    // The hook is copied under the lock and called outside it, so a hook that calls SetCloseHook
    // does not deadlock. True keeps the window open; with no hook the close proceeds.
    CloseHook hook;
    {
      std::lock_guard lock(hook_mu_);
      hook = hook_;
    }
    return hook && hook();
  }
  void Evaluate(const std::string& script) {
    // Fire and forget: no cancellable and no result callback, so script errors are not reported
    // here. Does nothing once the view is gone.
    if (view_ == nullptr) return;
    webkit_web_view_evaluate_javascript(view_, script.data(), static_cast<gssize>(script.size()), nullptr,
                                        nullptr, nullptr, nullptr, nullptr);
  }
  // The page may use the bridge only while it shows the app's own origin.
  bool ShowsAppPage() const {
    if (view_ == nullptr) return false;
    const char* uri = webkit_web_view_get_uri(view_);
    return uri != nullptr && IsAppUri(uri);
  }

  // window_ and view_ are set by CreateWindow and cleared by Forget; they are read and written on
  // the UI thread only.
  GtkShell* const shell_;
  const std::string name_;
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  std::atomic<bool> visible_{false};
  std::atomic<bool> closed_{false};

 private:
  std::mutex hook_mu_;
  CloseHook hook_;
};

// done and abandoned are read and written under wait_mu_; a waiter wakes when either is set.
struct GtkShell::SyncTask {
  std::function<void()> fn;
  bool done = false;
  bool abandoned = false;
};

// ui_thread_ records the constructing thread. The constructor loads the icon and the bridge script
// from resources, then builds the shared web context and settings that every window uses.
GtkShell::GtkShell(GtkApplication* app, ShellConfig config)
    : ui_thread_(std::this_thread::get_id()), app_(app), config_(std::move(config)) {
  GError* err = nullptr;
  if (GBytes* png =
          g_resources_lookup_data(config_.iconResource.c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE, &err)) {
    GInputStream* in = g_memory_input_stream_new_from_bytes(png);
    icon_ = gdk_pixbuf_new_from_stream(in, nullptr, &err);
    g_object_unref(in);
    g_bytes_unref(png);
  }
  if (icon_ != nullptr) {
    gtk_window_set_default_icon(icon_);
  } else {
    log::App().Warn("application icon unavailable: {}", TakeGError(err));
    // The GError was consumed above and must be null again before the next lookup may fill it.
    err = nullptr;
  }
  if (GBytes* js =
          g_resources_lookup_data(config_.bridgeResource.c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE, &err)) {
    gsize size = 0;
    const char* data = static_cast<const char*>(g_bytes_get_data(js, &size));
    // If the bridge script cannot be loaded, bridge_script_ stays empty and windows get no
    // injected script.
    bridge_script_.assign(data, size);
    g_bytes_unref(js);
  } else {
    log::App().Error("bridge script unavailable: {}", TakeGError(err));
  }

  LogMilestone("shell resources read");
  // Nothing the pages do is kept on disk: no cookies, caches or local storage.
  context_ = webkit_web_context_new_ephemeral();
  // The pages never use the network, and the policies below refuse every load from outside the app's
  // scheme. WebKit still opens a speculative connection to a link's host before it asks whether a new
  // window may open; a proxy address where nothing listens keeps even that on this machine.
  WebKitNetworkProxySettings* proxy = webkit_network_proxy_settings_new("http://127.0.0.1:1", nullptr);
  // The data manager copies the settings, so they are freed right after.
  webkit_website_data_manager_set_network_proxy_settings(
      webkit_web_context_get_website_data_manager(context_), WEBKIT_NETWORK_PROXY_MODE_CUSTOM, proxy);
  webkit_network_proxy_settings_free(proxy);
  LogMilestone("web context created");
  std::string why;
  // When the probe fails, pages still run, just without the web process sandbox, and the reason is
  // logged.
  if (SandboxUsable(&why)) {
    webkit_web_context_set_sandbox_enabled(context_, TRUE);
  } else {
    log::App().Info("web process sandbox disabled: {}", why);
  }
  // The shell is passed as user data with no destroy notify; the context is released only in the
  // destructor, after the last request could arrive.
  webkit_web_context_register_uri_scheme(
      context_, kScheme,
      [](WebKitURISchemeRequest* request, gpointer self) { OnSchemeRequest(request, self); }, this, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_);
  // Marking the scheme secure lets its pages count as a secure context.
  webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
  // Module scripts are fetched in CORS mode; without this the scheme's scripts are refused.
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);

  settings_ = webkit_settings_new();
  webkit_settings_set_enable_developer_extras(settings_, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings_, FALSE);
  webkit_settings_set_allow_file_access_from_file_urls(settings_, FALSE);
  webkit_settings_set_allow_universal_access_from_file_urls(settings_, FALSE);
  webkit_settings_set_enable_back_forward_navigation_gestures(settings_, FALSE);
  // Page console output reaches stdout only in test mode.
  webkit_settings_set_enable_write_console_messages_to_stdout(settings_, config_.testMode);
  ApplyHardwareAccelerationPolicy(settings_);
}

// Shutdown first, so that the windows using settings_ and context_ are destroyed before those
// objects are released.
GtkShell::~GtkShell() {
  Shutdown();
  if (settings_ != nullptr) g_object_unref(settings_);
  if (context_ != nullptr) g_object_unref(context_);
  if (icon_ != nullptr) g_object_unref(icon_);
}

// Replays calls that arrived before the back end was ready. They are moved out first, so handling
// them cannot grow the same list; calls whose window has closed or left the app's origin are
// dropped.
void GtkShell::SetDispatcher(service::Dispatcher* dispatcher) {
  dispatcher_ = dispatcher;
  auto early = std::move(early_calls_);
  early_calls_.clear();
  for (auto& [target, text] : early) {
    if (auto w = target.lock(); w && w->ShowsAppPage()) HandleBridgeMessage(w, text);
  }
}

// Elapsed microseconds divided by 1000; 1,234,567 µs after start logs as 1234 ms.
void GtkShell::LogMilestone(const std::string& what) const {
  if (!config_.testMode) return;
  log::App().Info("start: {} at {} ms", what, (g_get_monotonic_time() - config_.startMicros) / 1000);
}

// ---- hand-over to the UI thread ----

void GtkShell::InvokeAsync(std::function<void()> fn) {
  // On the UI thread fn runs immediately, before InvokeAsync returns, rather than after pending
  // idle work.
  if (OnUiThread()) {
    fn();
    return;
  }
  {
    std::lock_guard lock(wait_mu_);
    // After Shutdown, work from other threads is dropped without running.
    if (shut_down_) return;
  }
  PostToUi(std::move(fn));
}

void GtkShell::InvokeSync(std::function<void()> fn) {
  if (OnUiThread()) {
    fn();
    return;
  }
  // The task is registered in pending_ so that Shutdown can mark it abandoned and wake this
  // waiter.
  auto task = std::make_shared<SyncTask>();
  task->fn = std::move(fn);
  std::unique_lock lock(wait_mu_);
  // After shutdown fn never runs, and callers get whatever their captured result was initialised
  // to.
  if (shut_down_) return;
  pending_.insert(task);
  lock.unlock();
  PostToUi([this, task] {
    {
      std::lock_guard l(wait_mu_);
      // A task abandoned by Shutdown is skipped even if it was already queued.
      if (task->abandoned) return;
    }
    task->fn();
    std::lock_guard l(wait_mu_);
    task->done = true;
    wait_cv_.notify_all();
  });
  lock.lock();
  // Blocks the caller until the UI thread has run fn or Shutdown has abandoned it; a caller that
  // holds the UI thread busy while waiting here would never be released.
  wait_cv_.wait(lock, [&] { return task->done || task->abandoned; });
  pending_.erase(task);
}

void GtkShell::Quit() {
  InvokeAsync([this] { g_application_quit(G_APPLICATION(app_)); });
}

// The strings are copied into the lambda because it may run later, on the UI thread; the same id
// makes a later notification replace the earlier one.
void GtkShell::SendNotification(const std::string& id, const std::string& title, const std::string& body) {
  InvokeAsync([this, id, title, body] {
    GNotification* n = g_notification_new(title.c_str());
    g_notification_set_body(n, body.c_str());
    g_notification_set_priority(n, G_NOTIFICATION_PRIORITY_HIGH);
    g_application_send_notification(G_APPLICATION(app_), id.c_str(), n);
    g_object_unref(n);
  });
}

void GtkShell::Shutdown() {
  {
    // The flag makes Shutdown run once; the destructor calls it again.
    std::lock_guard lock(wait_mu_);
    if (shut_down_) return;
    shut_down_ = true;
    // Shutdown runs on the UI thread, so no task is running now; the rest never will.
    for (const auto& task : pending_) task->abandoned = true;
    wait_cv_.notify_all();
  }
  if (indicator_ != nullptr) {
    g_object_unref(indicator_);
    indicator_ = nullptr;
  }
  if (!icon_dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(icon_dir_, ec);
    icon_dir_.clear();
  }
  // The list is copied because destroying a window fires destroy, and Forget erases from windows_
  // during the loop.
  auto windows = windows_;
  for (const auto& w : windows) {
    if (w->window_ != nullptr) gtk_widget_destroy(w->window_);
  }
}

// ---- windows ----

void GtkShell::PrepareMainWindow() {
  // Created once and hidden; the title falls back to appName when mainTitle is empty.
  if (main_) return;
  main_ = CreateWindow(service::kMainWindow, config_.mainTitle.empty() ? config_.appName : config_.mainTitle,
                       1200, 742, kMainUrl, true);
}

std::shared_ptr<service::Window> GtkShell::CreateMainWindow() {
  PrepareMainWindow();
  // Showing all widgets turns the hidden prepared window visible.
  if (main_->window_ != nullptr) gtk_widget_show_all(main_->window_);
  return main_;
}

// Any thread may call this; both window pointers are read on the UI thread. After shutdown
// InvokeSync runs nothing and the result is null.
std::shared_ptr<service::Window> GtkShell::GetWindow(const std::string& name) {
  if (name == service::kMainWindow) {
    std::shared_ptr<service::Window> result;
    InvokeSync([&] { result = main_; });
    return result;
  }
  if (name != service::kRecordsWindow) return nullptr;
  std::shared_ptr<service::Window> result;
  InvokeSync([&] {
    std::lock_guard lock(records_mu_);
    // The records window is created on the first request, hidden, and re-created after Forget
    // cleared it; names other than the main and records windows get null.
    if (!records_) {
      records_ = CreateWindow(service::kRecordsWindow, config_.recordsTitle, 1000, 618, kRecordsUrl, true);
    }
    result = records_;
  });
  return result;
}

// Runs on the UI thread only. The raw handle pointer is the data for every GTK handler, so
// handlers must be disconnected before the handle can go away, as Forget does for the window's.
std::shared_ptr<GtkWindowHandle> GtkShell::CreateWindow(const std::string& name, const std::string& title,
                                                        int width, int height, const std::string& url,
                                                        bool hidden) {
  auto handle = std::make_shared<GtkWindowHandle>(this, name);
  GtkWindowHandle* raw = handle.get();

  GtkWidget* window = gtk_application_window_new(app_);
  gtk_window_set_title(GTK_WINDOW(window), title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), width, height);
  if (icon_ != nullptr) gtk_window_set_icon(GTK_WINDOW(window), icon_);

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  // Connect before registering, so that no early message is lost.
  g_signal_connect(content, "script-message-received::tarnBridge",
                   G_CALLBACK(+[](WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
                     auto* w = static_cast<GtkWindowHandle*>(data);
                     JSCValue* value = webkit_javascript_result_get_js_value(result);
                     std::string text;
                     // A message that is not a string leaves text empty, which the parser answers
                     // as "not JSON" with a null id.
                     if (jsc_value_is_string(value)) {
                       gchar* s = jsc_value_to_string(value);
                       text = s;
                       g_free(s);
                     }
                     // Messages are accepted only while the view shows the app's origin, so a page
                     // reached some other way gets no access to the service.
                     if (!w->ShowsAppPage()) {
                       log::App().Warn("bridge message from a foreign page ignored");
                       return;
                     }
                     w->shell_->HandleBridgeMessage(w->shared_from_this(), text);
                   }),
                   raw);
  webkit_user_content_manager_register_script_message_handler(content, kBridgeHandlerName);
  if (!bridge_script_.empty()) {
    WebKitUserScript* script =
        webkit_user_script_new(bridge_script_.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
  }

  // The view holds its own reference to the content manager, so ours is dropped next.
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_, "settings",
                                            settings_, "user-content-manager", content, nullptr));
  g_object_unref(content);
  webkit_web_view_set_background_color(view, &kBackground);

  g_signal_connect(view, "decide-policy",
                   G_CALLBACK(+[](WebKitWebView*, WebKitPolicyDecision* decision,
                                  WebKitPolicyDecisionType type, gpointer) -> gboolean {
                     // New-window requests are always refused; the "create" handler below also
                     // returns no view.
                     if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
                       webkit_policy_decision_ignore(decision);
                       return TRUE;
                     }
                     // Response decisions are left to WebKit's default handling.
                     if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
                     WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
                         WEBKIT_NAVIGATION_POLICY_DECISION(decision));
                     const char* uri =
                         webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
                     // Only navigations within the app's origin are allowed; any other link is
                     // logged and ignored.
                     if (uri != nullptr && IsAppUri(uri)) {
                       webkit_policy_decision_use(decision);
                     } else {
                       log::App().Warn("navigation away from the app refused");
                       webkit_policy_decision_ignore(decision);
                     }
                     return TRUE;
                   }),
                   nullptr);
  g_signal_connect(
      view, "create",
      G_CALLBACK(+[](WebKitWebView*, WebKitNavigationAction*, gpointer) -> GtkWidget* { return nullptr; }),
      nullptr);
  // Load milestones are logged only in test mode, so the handler is not even connected otherwise.
  if (config_.testMode) {
    g_signal_connect(view, "load-changed",
                     G_CALLBACK(+[](WebKitWebView* v, WebKitLoadEvent event, gpointer data) {
                       auto* w = static_cast<GtkWindowHandle*>(data);
                       if (event == WEBKIT_LOAD_COMMITTED)
                         w->shell_->LogMilestone("page committed (" + w->name_ + ")");
                       if (event != WEBKIT_LOAD_FINISHED) return;
                       w->shell_->LogMilestone("page loaded (" + w->name_ + ")");
                       log::App().Info("page loaded: {}", webkit_web_view_get_uri(v));
                     }),
                     raw);
  }
  g_signal_connect(
      view, "load-failed",
      G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent, gchar*, GError* error, gpointer) -> gboolean {
        log::App().Error("page failed to load: {}", error != nullptr ? error->message : "?");
        // Returning FALSE lets WebKit's default handling of the failure run as well.
        return FALSE;
      }),
      nullptr);
  g_signal_connect(view, "web-process-terminated",
                   G_CALLBACK(+[](WebKitWebView* v, WebKitWebProcessTerminationReason reason, gpointer) {
                     log::App().Error("web process ended unexpectedly (reason {}); reloading",
                                      static_cast<int>(reason));
                     // A crashed web process is reloaded in the same view, so the page starts over
                     // and makes its bridge calls again.
                     webkit_web_view_reload(v);
                   }),
                   nullptr);

  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  handle->window_ = window;
  handle->view_ = view;

  // The flags are atomic so that IsVisible can be asked from any thread.
  g_signal_connect(window, "show", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                     static_cast<GtkWindowHandle*>(data)->visible_ = true;
                   }),
                   raw);
  g_signal_connect(window, "hide", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                     static_cast<GtkWindowHandle*>(data)->visible_ = false;
                   }),
                   raw);
  g_signal_connect(window, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
                     // A close hook that returns true stops the close, for instance to hide
                     // instead.
                     return static_cast<GtkWindowHandle*>(data)->RunCloseHook() ? TRUE : FALSE;
                   }),
                   raw);
  g_signal_connect(window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                     auto* w = static_cast<GtkWindowHandle*>(data);
                     // Destroy is the one place where a handle is detached from its window.
                     w->shell_->Forget(w);
                   }),
                   raw);

  // windows_ holds the strong reference that keeps the handle alive while its window exists.
  windows_.push_back(handle);
  webkit_web_view_load_uri(view, url.c_str());
  // A hidden window shows only its view, so that a later present makes the whole window appear
  // with its page already in place.
  if (hidden) {
    gtk_widget_show(GTK_WIDGET(view));
  } else {
    gtk_widget_show_all(window);
  }
  return handle;
}

void GtkShell::Forget(GtkWindowHandle* w) {
  // Flags and pointers are cleared first, so Show, Hide, Evaluate and ShowsAppPage become no-ops
  // for callers that still hold the handle.
  w->closed_ = true;
  w->visible_ = false;
  g_signal_handlers_disconnect_by_data(w->window_, w);
  w->window_ = nullptr;
  w->view_ = nullptr;
  std::shared_ptr<GtkWindowHandle> keep;
  {
    std::lock_guard lock(records_mu_);
    // Clearing records_ here means the next records request builds a new window.
    if (records_.get() == w) {
      keep = records_;
      records_.reset();  // the next request creates a fresh records window
    }
  }
  auto it = std::find_if(windows_.begin(), windows_.end(), [w](const auto& p) { return p.get() == w; });
  if (it != windows_.end()) {
    if (!keep) keep = *it;
    windows_.erase(it);
  }
  // Let the handle outlive this signal handler; callers may still hold it.
  if (keep) PostToUi([keep] {});
}

// ---- events and bridge ----

void GtkShell::Emit(const std::string& name, const Json& items) {
  // Each event name is logged once, the first time it is sent.
  if (config_.testMode) {
    std::lock_guard lock(wait_mu_);
    if (logged_events_.insert(name).second) {
      log::App().Info("first event {} sent to the pages", name);
      LogMilestone("first " + name + " event");
    }
  }
  std::string script = EventScript(name, items);
  // Events other than measurements are queued to all windows without delay.
  if (name != kEventMeasurement) {
    InvokeAsync([this, script = std::move(script)] {
      for (const auto& w : windows_) w->Evaluate(script);
    });
    return;
  }
  bool schedule = false;
  {
    std::lock_guard lock(wait_mu_);
    if (shut_down_) return;
    // Only the first script after a flush schedules a timer. Readings at 0, 40 and 180 ms share
    // one timer that fires at 250 ms; a reading at 260 ms starts a new batch.
    schedule = pending_events_.empty();
    // Scripts can be concatenated because each one ends in a semicolon.
    pending_events_ += script;
  }
  if (!schedule) return;
  GSource* source = g_timeout_source_new(kEventBatchMs);
  g_source_set_callback(
      source,
      [](gpointer self) -> gboolean {
        static_cast<GtkShell*>(self)->FlushEvents();
        return G_SOURCE_REMOVE;
      },
      this, nullptr);
  g_source_attach(source, g_main_context_default());
  g_source_unref(source);
}

void GtkShell::FlushEvents() {
  std::string scripts;
  {
    std::lock_guard lock(wait_mu_);
    if (shut_down_) return;
    // Swapping empties the buffer, so the next measurement schedules a fresh timer.
    scripts.swap(pending_events_);
  }
  // Each window receives the whole batch in a single evaluation.
  for (const auto& w : windows_) w->Evaluate(scripts);
}

void GtkShell::HandleBridgeMessage(const std::shared_ptr<GtkWindowHandle>& window, const std::string& text) {
  if (!first_call_logged_) {
    first_call_logged_ = true;
    LogMilestone("first bridge call received");
  }
  // Up to kMaxEarlyCalls messages are held for SetDispatcher; later ones fall through and get
  // "service not ready", except the save dialog, which needs no dispatcher.
  if (dispatcher_ == nullptr && early_calls_.size() < kMaxEarlyCalls) {
    early_calls_.emplace_back(window, text);
    return;
  }
  Json id;
  // id is filled even when parsing fails, so the error answer reaches the right call.
  auto call = ParseBridgeMessage(text, &id);
  std::weak_ptr<GtkWindowHandle> target = window;
  // The dispatcher may call reply from any thread; InvokeAsync brings the script to the UI thread,
  // and the weak target drops the answer if the window has closed.
  std::function<void(Json)> reply = [this, target, id](Json answer) {
    InvokeAsync([target, script = ReplyScript(id, answer)] {
      if (auto w = target.lock()) w->Evaluate(script);
    });
  };
  if (!call) {
    log::App().Warn("{}", call.error().Message());
    reply(service::ErrorAnswer(call.error().Message()));
    return;
  }
  // The save dialog is handled by the shell itself; a cancelled dialog answers with an empty path
  // as its result.
  if (call->method == "SaveFileDialog") {
    auto options = service::ParseSaveFileOptions(call->args);
    if (!options) {
      reply(service::ErrorAnswer(options.error().Message()));
      return;
    }
    GtkWindow* parent = window->window_ != nullptr ? GTK_WINDOW(window->window_) : nullptr;
    ShowSaveDialog(*options, parent, [reply](std::string path) { reply(service::ResultAnswer(path)); });
    return;
  }
  if (dispatcher_ == nullptr) {  // more early calls than a page makes
    reply(service::ErrorAnswer("service not ready"));
    return;
  }
  if (config_.testMode) {
    std::string method = call->method;
    // The name comes from the page; keep the log line a single plain line.
    if (!std::all_of(method.begin(), method.end(), [](char c) { return g_ascii_isalnum(c) || c == '_'; })) {
      method = "(unnamed)";
    }
    reply = [this, reply, method](Json answer) {
      log::App().Info("bridge call {} answered with {}", method,
                      answer.contains("error") ? "an error" : "a result");
      if (method == "GetDevices") {
        std::lock_guard lock(wait_mu_);
        if (logged_events_.insert("GetDevices answer").second) LogMilestone("first GetDevices answered");
      }
      reply(std::move(answer));
    };
  }
  // An exception thrown by the dispatcher becomes an error answer instead of escaping into the GTK
  // signal handler.
  try {
    dispatcher_->Call(call->method, call->args, reply);
  } catch (const std::exception& e) {
    reply(service::ErrorAnswer(e.what()));
  }
}

// ---- save dialog ----

void GtkShell::ShowSaveDialog(const service::SaveFileOptions& options, GtkWindow* parent,
                              std::function<void(std::string)> done) {
  // Non-blocking: done is called once, from the response handler, with the chosen path or an empty
  // string.
  GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
      options.title.c_str(), parent, GTK_FILE_CHOOSER_ACTION_SAVE, "_Save", "_Cancel");
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
  gtk_file_chooser_set_create_folders(chooser, options.canCreateDirectories ? TRUE : FALSE);
  // Only a file name is suggested; a page cannot pick the folder this way.
  std::string suggested = std::filesystem::path(options.defaultFilename).filename().string();
  if (!suggested.empty()) gtk_file_chooser_set_current_name(chooser, suggested.c_str());
  for (const auto& f : options.filters) {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, f.displayName.c_str());
    gtk_file_filter_add_pattern(filter, f.pattern.c_str());
    gtk_file_chooser_add_filter(chooser, filter);  // takes the floating reference
  }
  // The callback lives on the heap until the response handler calls and deletes it.
  auto* state = new std::function<void(std::string)>(std::move(done));
  g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkNativeDialog* d, gint response, gpointer data) {
                     auto* cb = static_cast<std::function<void(std::string)>*>(data);
                     std::string path;
                     if (response == GTK_RESPONSE_ACCEPT) {
                       if (gchar* p = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(d))) {
                         path = p;
                         g_free(p);
                       }
                     }
                     (*cb)(path);
                     delete cb;
                     // The dialog was created with a reference held here, and this releases it
                     // after the single response.
                     g_object_unref(d);
                   }),
                   state);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

std::string GtkShell::SaveFileDialog(const service::SaveFileOptions& options) {
  struct Answer {
    bool done = false;
    std::string path;
  };
  auto answer = std::make_shared<Answer>();
  // A blocking variant of ShowSaveDialog that returns the path, or an empty string on cancel or
  // shutdown.
  if (OnUiThread()) {
    // A nested loop is the only way to wait here without blocking the dialog itself.
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    ShowSaveDialog(options, main_ && main_->window_ ? GTK_WINDOW(main_->window_) : nullptr,
                   [answer, loop](std::string path) {
                     answer->path = std::move(path);
                     answer->done = true;
                     g_main_loop_quit(loop);
                   });
    // The done check covers a callback that already ran; the loop would otherwise wait for a quit
    // that has already happened.
    if (!answer->done) g_main_loop_run(loop);
    g_main_loop_unref(loop);
    return answer->path;
  }
  // Off the UI thread this follows InvokeSync, except that done is set by the dialog's callback,
  // not when the posted task returns.
  auto task = std::make_shared<SyncTask>();
  std::unique_lock lock(wait_mu_);
  if (shut_down_) return "";
  pending_.insert(task);
  lock.unlock();
  PostToUi([this, task, answer, options] {
    {
      std::lock_guard l(wait_mu_);
      if (task->abandoned) return;
    }
    ShowSaveDialog(options, main_ && main_->window_ ? GTK_WINDOW(main_->window_) : nullptr,
                   [this, task, answer](std::string path) {
                     std::lock_guard l(wait_mu_);
                     answer->path = std::move(path);
                     task->done = true;
                     wait_cv_.notify_all();
                   });
  });
  lock.lock();
  wait_cv_.wait(lock, [&] { return task->done || task->abandoned; });
  pending_.erase(task);
  // An abandoned wait returns an empty path even if a dialog is still open.
  return task->done ? answer->path : "";
}

// ---- tray ----

void GtkShell::SetTrayLabel(const std::string& label) {
  {
    // The label is stored under tray_mu_ and applied on the UI thread by ApplyTray.
    std::lock_guard lock(tray_mu_);
    tray_label_ = label;
  }
  ScheduleTray();
}

void GtkShell::SetTrayMenu(std::vector<service::MenuItem> items) {
  {
    std::lock_guard lock(tray_mu_);
    // Each call makes a new vector, so ApplyTray sees a new pointer and rebuilds the menu.
    tray_menu_ = std::make_shared<std::vector<service::MenuItem>>(std::move(items));
  }
  ScheduleTray();
}

// Always queued, also on the UI thread: a menu item's action may change the menu, and the old menu
// must not be destroyed while its item is still being activated.
void GtkShell::ScheduleTray() {
  {
    // After shutdown no tray update is queued.
    std::lock_guard lock(wait_mu_);
    if (shut_down_) return;
  }
  PostToUi([this] { ApplyTray(); });
}

void GtkShell::CreateTray() {
  GError* err = nullptr;
  // The indicator takes an icon name and a directory, so the PNG is written to a private temporary
  // directory that Shutdown removes. If that fails, icon_dir_ stays empty.
  gchar* dir = g_dir_make_tmp("tarnviewer-icon-XXXXXX", &err);
  if (dir == nullptr) {
    log::App().Warn("tray icon file: {}", TakeGError(err));
  } else {
    icon_dir_ = dir;
    g_free(dir);
    // The file name must match the icon name "tarnviewer" passed to the indicator.
    std::string file = icon_dir_ + "/tarnviewer.png";
    if (GBytes* png =
            g_resources_lookup_data(config_.iconResource.c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr)) {
      gsize size = 0;
      const void* data = g_bytes_get_data(png, &size);
      if (!g_file_set_contents(file.c_str(), static_cast<const char*>(data), static_cast<gssize>(size),
                               &err)) {
        log::App().Warn("tray icon file: {}", TakeGError(err));
      }
      g_bytes_unref(png);
    }
  }
  indicator_ = app_indicator_new_with_path(g_get_prgname(), "tarnviewer",
                                           APP_INDICATOR_CATEGORY_APPLICATION_STATUS, icon_dir_.c_str());
  app_indicator_set_title(indicator_, config_.appName.c_str());
  app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
  ApplyTray();
}

void GtkShell::ApplyTray() {
  // Does nothing before CreateTray.
  if (indicator_ == nullptr) return;
  std::string label;
  std::shared_ptr<std::vector<service::MenuItem>> items;
  {
    std::lock_guard lock(tray_mu_);
    label = tray_label_;
    items = tray_menu_;
  }
  app_indicator_set_label(indicator_, label.c_str(), label.c_str());
  app_indicator_set_title(indicator_, label.empty() ? config_.appName.c_str() : label.c_str());
  GtkMenu* current = app_indicator_get_menu(indicator_);
  // The menu is rebuilt only when the item vector is a different object; label changes keep the
  // current menu. With no items and no menu of ours, both pointers are null and nothing is built.
  if (current != nullptr && g_object_get_data(G_OBJECT(current), "tarn-items") == items.get()) return;

  GtkWidget* menu = gtk_menu_new();
  if (items) {
    // The menu keeps its items alive for as long as it exists.
    auto* keep = new std::shared_ptr<std::vector<service::MenuItem>>(items);
    g_object_set_data_full(G_OBJECT(menu), "tarn-items-keep", keep, [](gpointer p) {
      delete static_cast<std::shared_ptr<std::vector<service::MenuItem>>*>(p);
    });
    g_object_set_data(G_OBJECT(menu), "tarn-items", items.get());
    for (const auto& item : *items) {
      GtkWidget* mi = gtk_menu_item_new_with_label(item.label.c_str());
      g_signal_connect(mi, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer data) {
                         const auto* it = static_cast<const service::MenuItem*>(data);
                         if (it->action) it->action();
                       }),
                       const_cast<service::MenuItem*>(&item));
      gtk_menu_shell_append(GTK_MENU_SHELL(menu), mi);
    }
  }
  gtk_widget_show_all(menu);
  app_indicator_set_menu(indicator_, GTK_MENU(menu));
}

// ---- embedded pages ----

void GtkShell::OnSchemeRequest(void* request, gpointer self) {
  // A static trampoline from the C callback to the shell passed as user data.
  static_cast<GtkShell*>(self)->ServeAsset(request);
}

void GtkShell::ServeAsset(void* req) {
  auto* request = static_cast<WebKitURISchemeRequest*>(req);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  std::optional<std::string> path;
  if (uri != nullptr && IsAppUri(uri)) path = AssetPath(webkit_uri_scheme_request_get_path(request));
  GBytes* bytes = nullptr;
  if (path) {
    bytes =
        g_resources_lookup_data((config_.sitePrefix + *path).c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr);
  }
  if (bytes == nullptr) {
    GError* err = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
    webkit_uri_scheme_request_finish_error(request, err);
    g_error_free(err);
    return;
  }
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  webkit_uri_scheme_response_set_status(response, 200, "OK");
  // The type is set on the response and repeated in the header set, which the view uses in place
  // of the response's own headers.
  webkit_uri_scheme_response_set_content_type(response, std::string(MimeTypeFor(*path)).c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : AssetHeaders(*path)) {
    soup_message_headers_append(headers, std::string(name).c_str(), std::string(value).c_str());
  }
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  // The response holds its own reference to the stream, so the references taken here are released.
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

}  // namespace tarn::app::gtk
