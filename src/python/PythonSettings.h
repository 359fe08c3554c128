#pragma once
// The persistent settings of the embedded Python, block "Tessarin::PythonSettings" of the host's
// global settings. Every object loads the stored values when constructed and stores its values
// when destroyed, so a short-lived object on the stack reads or changes them. Two objects alive
// at once each store their own values; the one destroyed last wins, so keep them short-lived and
// never hold two across a change. Tested in tests/python/PythonSettingsTest.cpp.
#include "Core/Configurable.h"
#include "Core/Parameter.h"

#include <string>
#include <vector>

namespace Tessarin {

class __attribute__((visibility("default"))) PythonSettings : public Configurable {
public:
  enum ConsoleType : int { None = 0, Standard = 1, IPython = 2 };

  PythonSettings();
  ~PythonSettings() override;
  PythonSettings(PythonSettings const&) = delete;
  PythonSettings& operator=(PythonSettings const&) = delete;

  /// The name of the settings block, "Tessarin::PythonSettings".
  static std::string settingsName();

  /// All parameters, then the block label "Python".
  void configuration(Properties* p) const override;

  /// "environments" as a list (the text holds the host's text form of a list of strings).
  std::vector<std::string> environmentsList() const;
  void setEnvironmentsList(std::vector<std::string> const& list);

  /// Lists the Python runtime libraries the loader can open, newest version first, as
  /// "environments"; fills an empty "activeEnvironment" with the first one found.
  void autoDetectPythonEnvironments();

  Parameter<ConsoleType> consoleType{"consoleType", None, this};
  Parameter<std::string> consoleStartupCommands{"consoleStartupCommands", "", this};
  Parameter<std::string> startupScript{"startupScript", "", this};
  Parameter<bool> dontModifySysPath{"dontModifySysPath", false, this};
  /// Path of the Python executable or runtime library to use.
  Parameter<std::string> activeEnvironment{"activeEnvironment", "", this};
  Parameter<std::string> environments{"environments", "", this};
  /// Set while the interpreter starts; still set at the next start means that start crashed, unless the
  /// process that set it ("initializingProcess") is still running (then it is a start in progress).
  Parameter<bool> lastInitializationCrashed{"lastInitializationCrashed", false, this};
  /// The process id of the start that set lastInitializationCrashed; 0 when unknown.
  Parameter<int> initializingProcess{"initializingProcess", 0, this};
  /// The environment cleared after a crashed start, so the next refusal can say why none is set.
  Parameter<std::string> clearedEnvironment{"clearedEnvironment", "", this};
};

}  // namespace Tessarin
