/*
 * Finds the data folder and database path from the XDG variables, and passes manager callbacks on
 * to the shell. Measurements and device events become page events, and recording changes swap the
 * tray label and menu. While a recording runs, the main window's close hook hides the window and
 * cancels the close. The menu actions capture this, so a Wiring must outlive the tray menus it
 * installs.
 */
#include "app/wiring.h"

#include <system_error>

#include "common/log.h"

namespace tarn::app {

std::string DataFolderName(std::string_view display_name) {
  std::string out(display_name);
  for (char& c : out) {
    if (c == ' ') c = '-';
  }
  return out;
}

Result<std::filesystem::path> UserDataDir(const char* xdg_data_home, const char* home) {
  if (xdg_data_home != nullptr && *xdg_data_home != '\0') {
    std::filesystem::path p(xdg_data_home);
    if (p.is_absolute()) return p;
    log::App().Warn("ignoring relative XDG_DATA_HOME");
  }
  // A relative XDG_DATA_HOME such as "data" ends up here; with HOME "/home/u" the result is
  // "/home/u/.local/share".
  if (home == nullptr || *home == '\0' || !std::filesystem::path(home).is_absolute()) {
    return Fail(Error::New("no absolute home directory to place the data folder in"));
  }
  return std::filesystem::path(home) / ".local" / "share";
}

Result<std::filesystem::path> PrepareDatabasePath(const std::filesystem::path& data_dir, bool demo) {
  const std::filesystem::path folder = data_dir / DataFolderName();
  std::error_code ec;
  // The error_code overload reports failure without throwing, and a folder that already exists is
  // not an error.
  std::filesystem::create_directories(folder, ec);
  if (ec) return Fail(Error::Format("create data folder {}: {}", folder.string(), ec.message()));
  return folder / (demo ? kDemoDatabaseFile : kDatabaseFile);
}

Wiring::Wiring(service::Shell& shell, Hooks hooks) : shell_(shell), hooks_(std::move(hooks)) {}

void Wiring::ShowMainWindow() {
  if (auto main = shell_.GetWindow(service::kMainWindow)) main->RestoreAndFocus();
}

std::vector<service::MenuItem> Wiring::StartupMenu() {
  return {{kMenuShow, [this] { ShowMainWindow(); }}, {kMenuQuit, [this] { shell_.Quit(); }}};
}

std::vector<service::MenuItem> Wiring::RecordingMenu() {
  return {{kMenuShow, [this] { ShowMainWindow(); }},
          {kMenuQuit, [this] { shell_.Quit(); }},
          {kMenuStopRecording, [this] {
             if (hooks_.stopRecording) hooks_.stopRecording();
           }}};
}

void Wiring::InstallTray() { OnRecordingChanged(false); }

void Wiring::OnMeasurement(const Json& measurement) {
  shell_.Emit(kEventMeasurement, Json::array({measurement}));
}

void Wiring::OnDeviceEvent(const Json* event) {
  // A null record, one that is not an object, or one whose "type" is missing or not a string is
  // dropped silently, as is any type other than "added" and "removed".
  if (event == nullptr || !event->is_object()) return;
  auto it = event->find("type");
  if (it == event->end() || !it->is_string()) return;
  const auto& type = it->get_ref<const std::string&>();
  if (type == "added") {
    shell_.Emit(kEventDeviceAdded, Json::array({*event}));
  } else if (type == "removed") {
    shell_.Emit(kEventDeviceRemoved, Json::array({*event}));
  }
}

void Wiring::OnRecordingChanged(bool active) {
  std::lock_guard lock(tray_mu_);
  shell_.SetTrayLabel(active ? kTrayLabelRecording : kTrayLabelIdle);
  shell_.SetTrayMenu(active ? RecordingMenu() : StartupMenu());
}

bool Wiring::OnMainWindowClosing() {
  if (!hooks_.recordingActive) return false;
  Result<bool> active = hooks_.recordingActive();
  // An error while reading the state counts as no recording, so the window then closes normally.
  if (!active || !*active) return false;
  auto main = shell_.GetWindow(service::kMainWindow);
  if (!main) return false;
  // The window is hidden rather than closed, so the recording goes on and "Show TarnViewer" in the
  // tray menu brings the window back.
  shell_.InvokeSync([&main] { main->Hide(); });
  return true;
}

}  // namespace tarn::app
