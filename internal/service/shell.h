// The desktop shell as the back end sees it: events to the pages, windows by name, the tray, the
// save-file dialog, work on the user-interface thread, and quitting. The real implementation is the
// GTK/WebKitGTK shell in app/gtk; tests use FakeShell (fake_shell.h); the dev server offers the same
// to browser pages. No GTK type appears here.
//
// Threading: every operation may be called from any thread. The implementation hands work that
// needs its UI thread over to it; synchronous operations wait for it, and run directly when called
// on the UI thread itself (so they never deadlock there).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/error.h"
#include "internal/service/bridge.h"

namespace tarn::service {

// The names of the two windows the program has.
inline constexpr const char* kMainWindow = "main";
inline constexpr const char* kRecordsWindow = "records";

// A top-level window with a web view. Safe to use from any thread. Once the window has been
// closed, the object stays valid but its operations do nothing and IsVisible() is false.
class Window {
 public:
  virtual ~Window() = default;

  virtual std::string Name() const = 0;
  virtual void Show() = 0;
  virtual void Hide() = 0;
  virtual bool IsVisible() const = 0;
  // Un-minimises the window, shows it (also when hidden) and gives it the focus.
  virtual void RestoreAndFocus() = 0;

  // Runs before the window closes on a user's request (window manager close button). Returning
  // true cancels the close. Runs on the UI thread; one hook per window, a new one replaces it.
  using CloseHook = std::function<bool()>;
  virtual void SetCloseHook(CloseHook hook) = 0;
};

// One entry of the tray menu. The action runs on the UI thread.
struct MenuItem {
  std::string label;
  std::function<void()> action;
};

struct SaveFileFilter {
  std::string displayName;
  std::string pattern;  // a glob such as "*.csv"
};

struct SaveFileOptions {
  std::string title;
  std::string defaultFilename;
  bool canCreateDirectories = false;
  std::vector<SaveFileFilter> filters;
};

// System notifications of the desktop (GNotification in the GTK shell).
class Notifier {
 public:
  virtual ~Notifier() = default;
  // Shows one notification; a later one with the same id replaces it. From any thread.
  virtual void SendNotification(const std::string& id, const std::string& title, const std::string& body) = 0;
};

class Shell : public EventSink, public Notifier {
 public:
  // Notifier::SendNotification: shells without notifications show nothing.
  void SendNotification(const std::string&, const std::string&, const std::string&) override {}

  // EventSink::Emit(name, items): delivers the event to every open page, from any thread.

  // "main" → the main window; "records" → the records window, created hidden on the first request
  // and forgotten when closed (the next request creates a new one); any other name → nullptr.
  virtual std::shared_ptr<Window> GetWindow(const std::string& name) = 0;

  virtual void SetTrayLabel(const std::string& label) = 0;
  virtual void SetTrayMenu(std::vector<MenuItem> items) = 0;

  // Shows the native save dialog and waits for the user. Returns the chosen path, or "" when the
  // user cancels. Must not be called on the UI thread by code that holds a lock the UI needs.
  virtual std::string SaveFileDialog(const SaveFileOptions& options) = 0;

  // Runs fn on the UI thread and waits for it to finish (runs it at once on the UI thread).
  virtual void InvokeSync(std::function<void()> fn) = 0;
  // Queues fn for the UI thread and returns at once.
  virtual void InvokeAsync(std::function<void()> fn) = 0;

  // Ends the event loop soon; returns at once.
  virtual void Quit() = 0;
};

// Reads the single argument of the bridge method "SaveFileDialog":
// {"title","defaultFilename","canCreateDirectories","filters":[{"displayName","pattern"}]}.
// Missing keys take empty/false defaults; keys of the wrong type are an error.
inline Result<SaveFileOptions> ParseSaveFileOptions(const Json& args) {
  const Json* arg = &args;
  if (args.is_array()) {
    if (args.size() != 1) return Fail(Error::New("SaveFileDialog: expected one argument"));
    arg = &args[0];
  }
  if (!arg->is_object()) return Fail(Error::New("SaveFileDialog: argument must be an object"));
  SaveFileOptions opts;
  auto text = [&](const Json& obj, const char* key, std::string& out) -> Status {
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return Ok();
    if (!it->is_string()) return Fail(Error::Format("SaveFileDialog: \"{}\" must be a string", key));
    out = it->get<std::string>();
    return Ok();
  };
  TRY(text(*arg, "title", opts.title));
  TRY(text(*arg, "defaultFilename", opts.defaultFilename));
  if (auto it = arg->find("canCreateDirectories"); it != arg->end() && !it->is_null()) {
    if (!it->is_boolean()) {
      return Fail(Error::New("SaveFileDialog: \"canCreateDirectories\" must be a boolean"));
    }
    opts.canCreateDirectories = it->get<bool>();
  }
  if (auto it = arg->find("filters"); it != arg->end() && !it->is_null()) {
    if (!it->is_array()) return Fail(Error::New("SaveFileDialog: \"filters\" must be an array"));
    for (const Json& f : *it) {
      if (!f.is_object()) return Fail(Error::New("SaveFileDialog: a filter must be an object"));
      SaveFileFilter filter;
      TRY(text(f, "displayName", filter.displayName));
      TRY(text(f, "pattern", filter.pattern));
      opts.filters.push_back(std::move(filter));
    }
  }
  return opts;
}

}  // namespace tarn::service
