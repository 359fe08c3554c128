// Entry points of the host plug-in library "Tessarin.Seg".
#include "Seg/SegPlugin.h"
#include "Core/PluginEntryPoints.h"

TESSARIN_DEFINE_PLUGIN_ENTRY_POINTS(Tessarin::Seg::SegPlugin)
