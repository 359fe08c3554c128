#pragma once
// One QApplication per test program (offscreen unless the environment says otherwise). It lives until the
// process ends: the offscreen platform does not free its screen when the application goes, and a test program
// has no use for the teardown of Qt itself.
#include <QApplication>

#include <cstdlib>

namespace Tessarin::Test {

inline QApplication& qtApp() {
  static int argc = 1;
  static char name[] = "test";
  static char* argv[] = {name, nullptr};
  if (!std::getenv("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", "offscreen", 0);
  static QApplication* app = new QApplication(argc, argv);
  return *app;
}

}  // namespace Tessarin::Test
