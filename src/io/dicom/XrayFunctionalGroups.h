#pragma once
// Geometry of an enhanced multi-frame X-ray angiography object: per-frame primary angles from the items of
// the Per-frame Functional Groups Sequence (5200,9230), and, at frame 0, the distances and the detector size
// (Imager Pixel Spacing row \ column: detSizeX = column spacing x width). A frame without an item registers
// "per-frame sequence is missing or does not have enough elements". Tests: tests/io/DicomConeBeamTest.cpp.
#include "Dicom/Module.h"
#include "Dicom/Sequence.h"

namespace Tessarin {
class SharedImageSet;
}

namespace Tessarin::CT {

class XrayFunctionalGroups : public Dicom::Module {
public:
  class XrayFunctionalGroupMacro : public Dicom::SequenceItem {
  public:
    explicit XrayFunctionalGroupMacro(DcmItem& item);
    Dicom::Element<double> primaryAngle;
  };

  XrayFunctionalGroups(Dicom::ModuleList& list, Dicom::Module::Type type);
  void loadGeometry(SharedImageSet& set, int frame);

  Dicom::Element<double> distanceSourceToDetector;
  Dicom::Element<double> distanceSourceToPatient;
  Dicom::Element<double> distanceSourceToIsocenter;
  Dicom::Element<Eigen::Vector2d> imagerPixelSpacing;
  Dicom::Sequence<XrayFunctionalGroupMacro> perFrameItems;
};

}  // namespace Tessarin::CT
