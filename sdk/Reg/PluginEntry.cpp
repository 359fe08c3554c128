// Entry points of the host plug-in library "Tessarin.Reg".
#include "Reg/RegPlugin.h"
#include "Core/PluginEntryPoints.h"

TESSARIN_DEFINE_PLUGIN_ENTRY_POINTS(Tessarin::Reg::RegPlugin)
