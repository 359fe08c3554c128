#pragma once
// One QApplication per test program (offscreen unless the environment says otherwise).
#include <QApplication>

#include <cstdlib>

namespace Tessarin::Test {

inline QApplication& qtApp() {
  static int argc = 1;
  static char name[] = "test";
  static char* argv[] = {name, nullptr};
  if (!std::getenv("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", "offscreen", 0);
  static QApplication app(argc, argv);
  return app;
}

}  // namespace Tessarin::Test
