#pragma once
// Host plug-in "Tessarin.Dicom": DICOM import; keeps the registry of DICOM containers and loaders.
#include "Core/PluginBase.h"

namespace Tessarin::Dicom {

class DicomPlugin : public PluginBase {
public:
  static char const* id();
  std::string author() const override;
  std::string description() const override;
  int init() override;
};

}  // namespace Tessarin::Dicom
