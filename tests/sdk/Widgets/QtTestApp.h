#pragma once
// One QApplication per test program (offscreen unless the environment says otherwise). It lives until the
// process ends: the offscreen platform does not free its screen when the application goes, and a test program
// has no use for the teardown of Qt itself. Qt's settings (the file dialog's history, the dialogs' folders) go
// to a folder of the program's own, removed at exit, never into the user's configuration.
#include <QApplication>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace Tessarin::Test {

inline QApplication& qtApp() {
  static int argc = 1;
  static char name[] = "test";
  static char* argv[] = {name, nullptr};
  if (!std::getenv("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", "offscreen", 0);
  static std::string config;
  if (config.empty()) {
    std::string pattern = (std::filesystem::temp_directory_path() / "tessarin-qt-config-XXXXXX").string();
    if (mkdtemp(pattern.data())) {
      config = pattern;
      setenv("XDG_CONFIG_HOME", config.c_str(), 1);
      std::atexit([] {
        std::error_code ignored;
        std::filesystem::remove_all(config, ignored);
      });
    }
  }
  static QApplication* app = new QApplication(argc, argv);
  return *app;
}

}  // namespace Tessarin::Test
