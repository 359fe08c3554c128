/*
 * Supplies the DICOM plug-in's identity texts; init does no work of its own and returns 0.
 */
#include "Dicom/DicomPlugin.h"

namespace Tessarin::Dicom {

char const* DicomPlugin::id() { return "Tessarin.Dicom"; }
std::string DicomPlugin::author() const { return "Tessarin GmbH"; }
std::string DicomPlugin::description() const { return "DICOM import and the registry of DICOM loaders"; }
int DicomPlugin::init() { return 0; }

}  // namespace Tessarin::Dicom
