// Entry points of the host plug-in library "Tessarin.Dicom".
#include "Dicom/DicomPlugin.h"
#include "Core/PluginEntryPoints.h"

TESSARIN_DEFINE_PLUGIN_ENTRY_POINTS(Tessarin::Dicom::DicomPlugin)
