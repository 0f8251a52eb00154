// webkit-floor: what a GTK window with a WebKit view costs on this machine before any of our own code
// runs. The same web set-up as the desktop app (ephemeral context, hardware acceleration off, the
// optimising script compilers off, a custom scheme serving the page, a script message handler), a page of
// SENSORS x 4 values that change once a second, and nothing else: no storage, no sensors, no React, no
// charts.
//
// It writes the log lines that scripts/measure-app.sh waits for ("page loaded: tarn://app/...", "bridge
// call ... answered"), so the script measures it exactly as it measures the app:
//   TARNVIEWER_BIN=build-bench/bench/webkit-floor POLICIES=default scripts/measure-app.sh
// The figures are the floor under the app's start time, memory and idle CPU.
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

int64_t g_start_us = 0;

void Log(const std::string& text) {
  std::fprintf(stderr, "%s (at %lld ms)\n", text.c_str(),
               static_cast<long long>((g_get_monotonic_time() - g_start_us) / 1000));
  std::fflush(stderr);
}

std::string Page(int sensors) {
  std::string html =
      "<!doctype html><html><head><meta charset=utf-8><title>floor</title>"
      "<style>body{font:14px sans-serif;margin:16px}td{padding:2px 8px}</style></head><body><table>";
  for (int s = 0; s < sensors; s++) {
    html += "<tr><td>sensor " + std::to_string(s + 1) + "</td>";
    for (int c = 0; c < 4; c++) html += "<td class=v>0.00</td>";
    html += "</tr>";
  }
  html +=
      "</table><script>"
      "const cells=[...document.querySelectorAll('.v')];"
      "setInterval(()=>{for(const c of cells)c.textContent=(Math.random()*100).toFixed(2);},1000);"
      "window.webkit.messageHandlers.tarnBridge.postMessage('{\"id\":1,\"method\":\"GetDevices\"}');"
      "</script></body></html>";
  return html;
}

void OnScheme(WebKitURISchemeRequest* request, gpointer data) {
  const auto* page = static_cast<const std::string*>(data);
  GInputStream* stream =
      g_memory_input_stream_new_from_data(page->data(), static_cast<gssize>(page->size()), nullptr);
  webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(page->size()), "text/html");
  g_object_unref(stream);
}

}  // namespace

int main(int argc, char** argv) {
  g_start_us = g_get_monotonic_time();
  // Accepts and ignores the app's own option, so the measuring script can start either.
  (void)argc;
  (void)argv;
  const char* env = std::getenv("TARNVIEWER_DEMO_SENSORS");
  const int sensors = env != nullptr ? std::max(1, std::atoi(env)) : 16;
  static const std::string page = Page(sensors);
  g_setenv("JSC_useDFGJIT", "false", FALSE);  // as the app sets it for its web processes

  gtk_init(nullptr, nullptr);
  Log("start: gtk up");
  WebKitWebContext* context = webkit_web_context_new_ephemeral();
  if (geteuid() != 0) webkit_web_context_set_sandbox_enabled(context, TRUE);
  webkit_web_context_register_uri_scheme(context, "tarn", OnScheme, const_cast<std::string*>(&page), nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, "tarn");

  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  g_signal_connect(content, "script-message-received::tarnBridge",
                   G_CALLBACK(+[](WebKitUserContentManager*, WebKitJavascriptResult*, gpointer) {
                     Log("bridge call GetDevices answered");
                   }),
                   nullptr);
  webkit_user_content_manager_register_script_message_handler(content, "tarnBridge");
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "settings",
                                            settings, "user-content-manager", content, nullptr));
  g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView* v, WebKitLoadEvent event, gpointer) {
                     if (event == WEBKIT_LOAD_FINISHED)
                       Log(std::string("page loaded: ") + webkit_web_view_get_uri(v));
                   }),
                   nullptr);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1280, 800);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  webkit_web_view_load_uri(view, "tarn://app/index.html");
  gtk_widget_show_all(window);
  Log("start: window shown");

  g_unix_signal_add(
      SIGTERM,
      +[](gpointer) -> gboolean {
        gtk_main_quit();
        return G_SOURCE_REMOVE;
      },
      nullptr);
  gtk_main();
  return 0;
}
