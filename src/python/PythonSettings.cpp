/*
 * Keeps the embedded Python's options as parameters that are loaded from the host's global
 * settings on construction and written back on destruction. The list of environments is held as a
 * single text parameter, which the list accessors convert through a scratch Properties object.
 * Autodetection probes the dynamic loader and stores its result through the same accessor, so a
 * new list reaches the global settings only when the object is destroyed.
 */
#include "python/PythonSettings.h"

#include "Core/GlobalSettings.h"
#include "Core/Log.h"
#include "Core/Platform.h"
#include "Core/Properties.h"
#include "Core/String.h"

#include <dlfcn.h>

#include <algorithm>

namespace Tessarin {

PythonSettings::PythonSettings() {
  consoleType.setLabel("Console");
  consoleType.setAttribute("values", "None, Standard, IPython");
  // Keys pair with the values above by position and must match ConsoleType: "Standard" goes with
  // 1.
  consoleType.setAttribute("keys", "0,1,2");
  consoleType.setParamType(PropertiesDetail::Enum);
  consoleStartupCommands.setLabel("Console Startup Commands");
  startupScript.setLabel("Startup Script");
  startupScript.setAttribute("filter", "Python Script (*.py);;All Files (*)");
  startupScript.setParamType(PropertiesDetail::Path);
  dontModifySysPath.setLabel("Do not modify sys.path of embedded Python interpreter");
  dontModifySysPath.setAttribute("tooltip", "Enable this if you have issue with virtual environments.");
  dontModifySysPath.setParamType(PropertiesDetail::Bool);  // a check box in the generic editor
  environments.setAttribute("hidden", "true");
  lastInitializationCrashed.setAttribute("hidden", "true");
  initializingProcess.setAttribute("hidden", "true");
  clearedEnvironment.setAttribute("hidden", "true");
  GlobalSettings::load(settingsName(), *this);
}

PythonSettings::~PythonSettings() { GlobalSettings::store(settingsName(), *this); }

std::string PythonSettings::settingsName() { return GlobalSettings::settingsName<PythonSettings>(); }

void PythonSettings::configuration(Properties* p) const {
  if (!p) return;
  Configurable::configuration(p);
  p->clearAttributes();
  p->setAttribute("label", "Python");
}

std::vector<std::string> PythonSettings::environmentsList() const {
  Properties conversion;
  conversion.setParam("e", environments.value());
  std::vector<std::string> list;
  conversion.param("e", list);
  return list;
}

void PythonSettings::setEnvironmentsList(std::vector<std::string> const& list) {
  Properties conversion;
  conversion.setParam("e", list);
  std::string text;
  // A failed conversion leaves the previous text in place.
  if (conversion.param("e", text)) environments.setValue(text);
}

void PythonSettings::autoDetectPythonEnvironments() {
  std::vector<std::string> versions = String::split("3.10,3.11,3.12,3.13,3.14", ",");
  // Natural order compares the numbers, so 3.9 would come before 3.10, which plain text order gets
  // the other way round; after the reversal 3.14 is probed first.
  std::stable_sort(versions.begin(), versions.end(), [](auto const& a, auto const& b) { return String::naturalLess(a, b); });
  std::reverse(versions.begin(), versions.end());

  std::vector<std::string> found;
  for (auto const& v : versions) {
    std::string const base = "libpython" + v;
    for (std::string const& name : {base + "m.so", base + "m.so.1", base + ".so", base + ".so.1"}) {
      void* handle = dlopen(name.c_str(), RTLD_LAZY | RTLD_LOCAL);
      if (!handle) continue;
      // The path must be read while the handle is still open.
      std::string path = Platform::loadedImagePath(handle);
      if (path.empty() || path == name) {
        if (Log::isAccepted(Log::Debug, "Python")) Log::log(Log::Debug, "Python", "Could not detect full path to " + name, {}, -1);
        path = name;
      }
      found.push_back(path);
      dlclose(handle);
    }
  }
  setEnvironmentsList(found);
  // The list is newest first: with 3.12 and 3.10 found, an empty choice becomes the 3.12 library,
  // while an existing choice is kept even if it was not found.
  if (activeEnvironment.value().empty() && !found.empty()) activeEnvironment.setValue(found.front());
}

}  // namespace Tessarin
