// Entry points of libTessarinPython. Compiled only into the shared plug-in; everything else of the
// plug-in lives in the static archive.
#include "Core/PluginAutoRegistrationGuard.h"
#include "Core/PluginEntryPoints.h"
#include "python/PythonPlugin.h"

extern "C" {

TESSARIN_PLUGIN_EXPORT Tessarin::PluginBase* tessarinCreatePlugin() { return new Tessarin::PythonPlugin; }

TESSARIN_PLUGIN_EXPORT char const* tessarinPluginId() { return Tessarin::PythonPlugin::id(); }

}

// The single-declaration form gives the constant external linkage.
extern "C" TESSARIN_PLUGIN_EXPORT char const* const tessarinPluginDescriptor = Tessarin::PluginDescriptor::text;

namespace {
Tessarin::PluginAutoRegistrationGuard const autoRegistration(&Tessarin::PythonPlugin::id);
}
