#pragma once
// The plug-in object of libTessarinPython. Other plug-ins find it among the host's loaded
// plug-ins by a checked cast from PluginBase, so the class is exported from the library.
#include "Lib/Plugin/TessarinLibPlugin.h"

#include <string>

namespace Tessarin {

class PythonInterpreter;

class __attribute__((visibility("default"))) PythonPlugin : public TessarinLibPlugin {
public:
  PythonPlugin();
  ~PythonPlugin() override;

  static char const* id();
  std::string author() const override;
  std::string description() const override;
  int init() override;
  void setApplicationController(ApplicationController& controller) override;

  /// True exactly when an interpreter object is held.
  bool isInterpreterRunning() const;
  /// The held interpreter, borrowed; null when none.
  PythonInterpreter* interpreter() const;

private:
  PythonInterpreter* m_interpreter = nullptr;
};

}  // namespace Tessarin
