/*
 * Turns X-ray datasets into frame lists, puts the frames in order and hands each one to a geometry
 * reader. The loading overrides run the base class first and then adjust its result, or pass the
 * frame on to XrayPositioning or XrayFunctionalGroups if the set counts as cone-beam data. Sorting
 * puts each frame in a group of its own, except for the angiography UID in the single-frame class,
 * which is left to the base class.
 */
#include "io/dicom/DicomConeBeamIOD.h"

#include "Lib/SharedImageSet.h"
#include "geometry/ConeBeamUtils.h"

#include <dcmtk/dcmdata/dcdeftag.h>

#include <algorithm>

namespace Tessarin::CT {

namespace {
constexpr char const* kAngioUid = "1.2.840.10008.5.1.4.1.1.12.1";
}

DicomSingleFrameConeBeamIOD::DicomSingleFrameConeBeamIOD(DcmDataset& dataset, std::string const& sopClassUid)
    : Dicom::MultiFrameImageIOD(dataset, sopClassUid),
      m_numberOfFrames(*this, DcmTag(DCM_NumberOfFrames), sopClassUid == kAngioUid ? 0 : 1),
      m_positioning(*this, Dicom::Module::Mandatory) {}

std::vector<Dicom::FrameDescriptor> DicomSingleFrameConeBeamIOD::loadFrames() {
  std::vector<Dicom::FrameDescriptor> frames = Dicom::MultiFrameImageIOD::loadFrames();
  int const n = m_numberOfFrames.isValid() ? m_numberOfFrames.value() : 1;
  // The base list is empty when the pixel data cannot hold n frames.
  if (frames.empty() || n < 2) return frames;
  Dicom::FrameDescriptor const first = frames.front();
  // Every entry becomes a copy of the first descriptor and only frameNumber tells them apart: a
  // count of 3 gives 0, 1 and 2, however many entries the base list had.
  frames.assign(static_cast<size_t>(n), first);
  for (int k = 0; k < n; ++k) frames[static_cast<size_t>(k)].frameNumber = k;
  return frames;
}

std::vector<Dicom::FrameGroup> DicomSingleFrameConeBeamIOD::sortAndGroupFrames(
    std::vector<Dicom::FrameDescriptor> const& frames) const {
  if (sopClassUid() == kAngioUid) return Dicom::MultiFrameImageIOD::sortAndGroupFrames(frames);
  std::vector<std::pair<size_t, double>> order;
  bool sortable = true;
  for (size_t i = 0; i < frames.size() && sortable; ++i) {
    // Each angle is read from the frame's own IOD, since the frames may come from different
    // datasets. A null or foreign IOD fails the cast and ends the loop.
    auto const* iod = dynamic_cast<DicomSingleFrameConeBeamIOD const*>(frames[i].iod);
    if (!iod || !iod->m_positioning.primaryAngle.isValid()) sortable = false;
    else order.emplace_back(i, iod->m_positioning.primaryAngle.value());
  }
  if (sortable)
    std::stable_sort(order.begin(), order.end(), [](auto const& a, auto const& b) { return a.second < b.second; });
  std::vector<Dicom::FrameGroup> groups;
  // Angles 30, 10, 20 give the order 1, 2, 0. Unsortable input must use i itself, because order is
  // then shorter than frames.
  for (size_t i = 0; i < frames.size(); ++i) groups.push_back({frames[sortable ? order[i].first : i]});
  return groups;
}

void DicomSingleFrameConeBeamIOD::loadFrameProperties(Dicom::FrameDescriptor const& frame, SharedImageSet& set) {
  Dicom::MultiFrameImageIOD::loadFrameProperties(frame, set);
  if (Utils::isConeBeamData(set)) m_positioning.loadGeometry(set, frame.index);
}

DicomMultiFrameConeBeamIOD::DicomMultiFrameConeBeamIOD(DcmDataset& dataset, std::string const& sopClassUid)
    : Dicom::EnhancedMultiFrameImageIOD(dataset, sopClassUid), m_groups(*this, Dicom::Module::Mandatory) {}

std::vector<Dicom::FrameDescriptor> DicomMultiFrameConeBeamIOD::loadFrames() {
  std::vector<Dicom::FrameDescriptor> frames = Dicom::EnhancedMultiFrameImageIOD::loadFrames();
  for (auto& f : frames) {
    f.pose.setIdentity();
    f.hasPose = false;
  }
  return frames;
}

std::vector<Dicom::FrameGroup> DicomMultiFrameConeBeamIOD::sortAndGroupFrames(
    std::vector<Dicom::FrameDescriptor> const& frames) const {
  std::vector<Dicom::FrameGroup> groups;
  for (auto const& f : frames) groups.push_back({f});
  return groups;
}

void DicomMultiFrameConeBeamIOD::loadFrameProperties(Dicom::FrameDescriptor const& frame, SharedImageSet& set) {
  Dicom::EnhancedMultiFrameImageIOD::loadFrameProperties(frame, set);
  if (Utils::isConeBeamData(set)) m_groups.loadGeometry(set, frame.index);
}

}  // namespace Tessarin::CT
