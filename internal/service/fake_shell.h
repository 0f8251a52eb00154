// A recording stand-in for the desktop shell, for tests without GTK. Every operation is recorded
// in Calls() (e.g. "SetTrayLabel(Norvik TarnViewer)", "GetWindow(records)", "Quit"); emitted
// events in Events(); windows are plain objects that remember their visibility. All of it is safe to
// use from several threads. InvokeSync and InvokeAsync run the function at once on the caller.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "internal/service/shell.h"

namespace tarn::service {

// Once closed, Show, Hide and RestoreAndFocus do nothing and IsVisible stays false. Counters and
// flags are atomics, while the two callbacks sit under mu_.
class FakeWindow : public Window {
 public:
  FakeWindow(std::string name, bool visible) : name_(std::move(name)), visible_(visible) {}

  std::string Name() const override { return name_; }
  void Show() override {
    if (closed_) return;
    shows_++;
    visible_ = true;
  }
  void Hide() override {
    if (closed_) return;
    hides_++;
    visible_ = false;
  }
  bool IsVisible() const override { return !closed_ && visible_; }
  void RestoreAndFocus() override {
    if (closed_) return;
    restores_++;
    visible_ = true;
  }
  void SetCloseHook(CloseHook hook) override {
    std::lock_guard lock(mu_);
    hook_ = std::move(hook);
  }

  // Acts as the user's click on the close button: runs the close hook and closes the window
  // unless the hook cancels. Returns true when the window closed.
  bool RequestClose() {
    if (closed_) return false;
    // The hook is copied under the lock and called without it, so a hook may call SetCloseHook or
    // HasCloseHook without deadlocking.
    CloseHook hook;
    {
      std::lock_guard lock(mu_);
      hook = hook_;
    }
    // A hook that returns true cancels the close. The window stays open and on_closed_ does not
    // run.
    if (hook && hook()) return false;
    // closed_ is set before on_closed_ runs, so the callback already sees a closed window.
    closed_ = true;
    std::function<void()> on_closed;
    {
      std::lock_guard lock(mu_);
      on_closed = on_closed_;
    }
    // For the records window, this is the callback set in FakeShell::GetWindow, which drops the
    // shell's pointer to it.
    if (on_closed) on_closed();
    return true;
  }

  bool Closed() const { return closed_; }
  int Shows() const { return shows_; }
  int Hides() const { return hides_; }
  int Restores() const { return restores_; }
  bool HasCloseHook() const {
    std::lock_guard lock(mu_);
    return static_cast<bool>(hook_);
  }

  // Called by FakeShell to learn when the window closes.
  void OnClosed(std::function<void()> fn) {
    std::lock_guard lock(mu_);
    on_closed_ = std::move(fn);
  }

 private:
  const std::string name_;
  std::atomic<bool> visible_;
  std::atomic<bool> closed_{false};
  std::atomic<int> shows_{0}, hides_{0}, restores_{0};
  mutable std::mutex mu_;
  CloseHook hook_;
  std::function<void()> on_closed_;
};

// Every override appends a text entry to calls_ under mu_. The accessors return copies, so tests
// can read them while other threads keep calling.
class FakeShell : public Shell {
 public:
  struct Event {
    std::string name;
    Json items;
  };

  // The main window exists, visible, from construction on. GetWindow hands back this same object
  // every time.
  FakeShell() : main_(std::make_shared<FakeWindow>(kMainWindow, true)) {}

  void Emit(const std::string& name, const Json& items) override {
    std::lock_guard lock(mu_);
    events_.push_back({name, items});
    calls_.push_back("Emit(" + name + ")");
  }

  struct Notification {
    std::string id, title, body;
  };
  void SendNotification(const std::string& id, const std::string& title, const std::string& body) override {
    std::lock_guard lock(mu_);
    notifications_.push_back({id, title, body});
    calls_.push_back("SendNotification(" + id + ")");
  }
  std::vector<Notification> Notifications() const {
    std::lock_guard lock(mu_);
    return notifications_;
  }

  // Every request is recorded, even ones that return nullptr. The records window is created hidden
  // on first request and reused until it closes; any other name returns nullptr.
  std::shared_ptr<Window> GetWindow(const std::string& name) override {
    std::shared_ptr<FakeWindow> created;
    std::shared_ptr<Window> result;
    {
      std::lock_guard lock(mu_);
      calls_.push_back("GetWindow(" + name + ")");
      if (name == kMainWindow) return main_;
      if (name != kRecordsWindow) return nullptr;
      if (!records_) {
        records_ = created = std::make_shared<FakeWindow>(kRecordsWindow, false);
        // Counts creations, so a test can tell a reopen after closing from reuse of the same
        // window.
        records_created_++;
      }
      result = records_;
    }
    // The close callback is set after mu_ is released. The callback itself locks mu_ when it runs.
    if (created) {
      std::weak_ptr<FakeWindow> weak = created;
      // The weak pointer avoids the window owning itself through its own callback. The comparison
      // stops an older, closed window from clearing a newer records_.
      created->OnClosed([this, weak] {
        std::lock_guard lock(mu_);
        if (records_ && records_ == weak.lock()) records_.reset();
      });
    }
    return result;
  }

  void SetTrayLabel(const std::string& label) override {
    std::lock_guard lock(mu_);
    tray_label_ = label;
    calls_.push_back("SetTrayLabel(" + label + ")");
  }

  void SetTrayMenu(std::vector<MenuItem> items) override {
    std::lock_guard lock(mu_);
    std::string text;
    // Labels are joined with commas, so items "Open" and "Quit" record "SetTrayMenu(Open,Quit)".
    for (const auto& item : items) text += (text.empty() ? "" : ",") + item.label;
    tray_menu_ = std::move(items);
    calls_.push_back("SetTrayMenu(" + text + ")");
  }

  std::string SaveFileDialog(const SaveFileOptions& options) override {
    std::lock_guard lock(mu_);
    calls_.push_back("SaveFileDialog(" + options.title + ")");
    last_save_options_ = options;
    // Returns whatever SetSaveAnswer last stored, or an empty string before any call.
    return save_answer_;
  }

  // fn runs on the caller's thread after mu_ is released, so fn may call back into the shell.
  void InvokeSync(std::function<void()> fn) override {
    {
      std::lock_guard lock(mu_);
      calls_.push_back("InvokeSync");
    }
    fn();
  }
  void InvokeAsync(std::function<void()> fn) override {
    {
      std::lock_guard lock(mu_);
      calls_.push_back("InvokeAsync");
    }
    fn();
  }

  void Quit() override {
    std::lock_guard lock(mu_);
    calls_.push_back("Quit");
    quit_ = true;
  }

  // --- inspection and control for tests ---

  std::shared_ptr<FakeWindow> Main() const { return main_; }
  // The records window if one exists, without recording a call.
  std::shared_ptr<FakeWindow> Records() const {
    std::lock_guard lock(mu_);
    return records_;
  }
  int RecordsCreated() const {
    std::lock_guard lock(mu_);
    return records_created_;
  }

  std::vector<std::string> Calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  std::vector<Event> Events() const {
    std::lock_guard lock(mu_);
    return events_;
  }
  std::string TrayLabel() const {
    std::lock_guard lock(mu_);
    return tray_label_;
  }
  std::vector<std::string> TrayMenuLabels() const {
    std::lock_guard lock(mu_);
    std::vector<std::string> labels;
    for (const auto& item : tray_menu_) labels.push_back(item.label);
    return labels;
  }
  // Runs the action of the tray menu item with this label; false when there is none.
  bool ClickTrayItem(const std::string& label) {
    // The action is copied under the lock and run outside it, so it can use the shell. With
    // duplicate labels, the last match wins.
    std::function<void()> action;
    {
      std::lock_guard lock(mu_);
      for (const auto& item : tray_menu_) {
        if (item.label == label) action = item.action;
      }
    }
    if (!action) return false;
    action();
    return true;
  }
  bool QuitRequested() const {
    std::lock_guard lock(mu_);
    return quit_;
  }
  void SetSaveAnswer(std::string path) {
    std::lock_guard lock(mu_);
    save_answer_ = std::move(path);
  }
  SaveFileOptions LastSaveOptions() const {
    std::lock_guard lock(mu_);
    return last_save_options_;
  }

 private:
  // Guards every field below except main_, which is const and shared.
  mutable std::mutex mu_;
  const std::shared_ptr<FakeWindow> main_;
  std::shared_ptr<FakeWindow> records_;
  int records_created_ = 0;
  std::vector<std::string> calls_;
  std::vector<Event> events_;
  std::vector<Notification> notifications_;
  std::string tray_label_;
  std::vector<MenuItem> tray_menu_;
  std::string save_answer_;
  SaveFileOptions last_save_options_;
  bool quit_ = false;
};

}  // namespace tarn::service
