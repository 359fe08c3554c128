#include "python/PythonPlugin.h"

namespace Tessarin {

PythonPlugin::PythonPlugin() = default;
PythonPlugin::~PythonPlugin() = default;

char const* PythonPlugin::id() { return "Tessarin.Python"; }
std::string PythonPlugin::author() const { return "Tessarin GmbH"; }
std::string PythonPlugin::description() const { return "Enables Python bindings for the TessarinLib"; }

// Starts without an interpreter: every request for one sees isInterpreterRunning() false.
int PythonPlugin::init() { return 0; }

void PythonPlugin::setApplicationController(ApplicationController&) {}

bool PythonPlugin::isInterpreterRunning() const { return m_interpreter != nullptr; }
PythonInterpreter* PythonPlugin::interpreter() const { return m_interpreter; }

}  // namespace Tessarin
