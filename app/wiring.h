// app/wiring: the GTK-free part of start-up and of the shell wiring: where the database lives,
// the fixed texts of the application, and how manager news turns into page events, tray changes and
// the close decision of the main window. Everything here talks to the shell through the Shell seam,
// so it runs against FakeShell in tests.
#pragma once

#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "internal/service/bridge.h"
#include "internal/service/shell.h"

namespace tarn::app {

using service::Json;

inline constexpr const char* kAppName = "Norvik TarnViewer";
inline constexpr const char* kAppDescription = "Visualize measurement data from Norvik TarnSensors";
// Single-instance identifier; also the program name given to the window system.
inline constexpr const char* kAppId = "com.norvik.tarnviewer";
inline constexpr const char* kVersion = "v1.0.0-a1adc7c";
inline constexpr const char* kDatabaseFile = "norvik-tarnviewer-1.db";
// Demo mode's virtual sensors and recordings live in a file of their own beside the user's.
inline constexpr const char* kDemoDatabaseFile = "norvik-tarnviewer-demo.db";
inline constexpr const char* kRecordsWindowTitle = "Norvik TarnViewer: Recordings";
// Window titles in demo mode say so.
inline constexpr const char* kDemoMainWindowTitle = "Norvik TarnViewer (demo)";
inline constexpr const char* kDemoRecordsWindowTitle = "Norvik TarnViewer: Recordings (demo)";

inline constexpr const char* kTrayLabelIdle = "Norvik TarnViewer";
inline constexpr const char* kTrayLabelRecording = "Norvik TarnViewer - Recording active";
inline constexpr const char* kMenuShow = "Show TarnViewer";
inline constexpr const char* kMenuQuit = "Quit";
inline constexpr const char* kMenuStopRecording = "Stop Recording";

inline constexpr const char* kEventMeasurement = "sensor-measurement";
inline constexpr const char* kEventDeviceAdded = "sensor-device-added";
inline constexpr const char* kEventDeviceRemoved = "sensor-device-removed";

// The display name with every blank replaced by "-": "Norvik-TarnViewer".
std::string DataFolderName(std::string_view display_name = kAppName);

// The per-user data directory by the XDG base-directory rules: XDG_DATA_HOME when it is set to an
// absolute path, otherwise $HOME/.local/share. A relative XDG_DATA_HOME is ignored, as the rules
// require. Null arguments mean "not set". Fails when no absolute home directory is known.
Result<std::filesystem::path> UserDataDir(const char* xdg_data_home, const char* home);

// <data dir>/Norvik-TarnViewer/norvik-tarnviewer-1.db, or norvik-tarnviewer-demo.db in demo mode, so
// that demo data never mixes with the user's; creates the folder when missing.
Result<std::filesystem::path> PrepareDatabasePath(const std::filesystem::path& data_dir, bool demo = false);

// Turns manager news into events and tray changes, and decides what closing the main window does.
// Every method may be called from any thread.
class Wiring {
 public:
  struct Hooks {
    // The service's GetRecordingState: the "active" flag, or an error.
    std::function<Result<bool>()> recordingActive;
    // The service's StopRecording; its result is ignored.
    std::function<void()> stopRecording;
  };

  Wiring(service::Shell& shell, Hooks hooks);

  // Tray label "Norvik TarnViewer" with the start-up menu ("Show TarnViewer", "Quit").
  void InstallTray();

  // Data callback: "sensor-measurement" with the record as the single payload item.
  void OnMeasurement(const Json& measurement);
  // Device-events callback: "added" / "removed" by the record's "type"; nothing for a missing
  // record or another type.
  void OnDeviceEvent(const Json* event);
  // Recording-events callback: tray label and menu follow the recording state.
  void OnRecordingChanged(bool active);

  // The main window's close hook: true (cancel the close) after hiding the window when a recording
  // is active; false when none is or the state cannot be read.
  bool OnMainWindowClosing();

 private:
  std::vector<service::MenuItem> StartupMenu();
  std::vector<service::MenuItem> RecordingMenu();
  // Shows, un-minimises and raises the main window (also when closing it only hid it).
  void ShowMainWindow();

  service::Shell& shell_;
  const Hooks hooks_;
  // Serialises tray changes so that label and menu of one state change are never interleaved with
  // those of another coming from a different thread.
  std::mutex tray_mu_;
};

}  // namespace tarn::app
