// Entry points of the host plug-in library "Tessarin.ML".
#include "ML/MLPlugin.h"
#include "Core/PluginEntryPoints.h"

TESSARIN_DEFINE_PLUGIN_ENTRY_POINTS(Tessarin::ML::MLPlugin)
