#pragma once
// Loader IODs that read X-ray DICOM objects into cone-beam projection sets.
//
// DicomSingleFrameConeBeamIOD (XA, DX, intra-oral, RF, raw data): a Number of Frames of 2 or more lists that
// many frames of the pixel data; frames of all datasets of a series are sorted by primary angle (stable;
// kept in input order when any frame lacks a valid angle; XA keeps the base grouping); the geometry comes
// from XrayPositioning. DicomMultiFrameConeBeamIOD (enhanced XA): frames in object order with identity
// poses; geometry from XrayFunctionalGroups. Both write the geometry only into cone-beam data.
// Tests: tests/io/DicomConeBeamTest.cpp.
#include "Dicom/ImageIOD.h"
#include "io/dicom/XrayFunctionalGroups.h"
#include "io/dicom/XrayPositioning.h"

namespace Tessarin::CT {

class DicomSingleFrameConeBeamIOD : public Dicom::MultiFrameImageIOD {
public:
  DicomSingleFrameConeBeamIOD(DcmDataset& dataset, std::string const& sopClassUid);

  std::vector<Dicom::FrameDescriptor> loadFrames() override;
  std::vector<Dicom::FrameGroup> sortAndGroupFrames(std::vector<Dicom::FrameDescriptor> const& frames) const override;
  void loadFrameProperties(Dicom::FrameDescriptor const& frame, SharedImageSet& set) override;

  XrayPositioning& positioning() { return m_positioning; }
  XrayPositioning const& positioning() const { return m_positioning; }

private:
  Dicom::Element<int> m_numberOfFrames;
  XrayPositioning m_positioning;
};

class DicomMultiFrameConeBeamIOD : public Dicom::EnhancedMultiFrameImageIOD {
public:
  DicomMultiFrameConeBeamIOD(DcmDataset& dataset, std::string const& sopClassUid);

  std::vector<Dicom::FrameDescriptor> loadFrames() override;
  std::vector<Dicom::FrameGroup> sortAndGroupFrames(std::vector<Dicom::FrameDescriptor> const& frames) const override;
  void loadFrameProperties(Dicom::FrameDescriptor const& frame, SharedImageSet& set) override;

  XrayFunctionalGroups& functionalGroups() { return m_groups; }

private:
  XrayFunctionalGroups m_groups;
};

}  // namespace Tessarin::CT
