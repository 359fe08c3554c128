/*
 * Fills a cone-beam geometry from one multi-frame object, with one call to loadGeometry per frame.
 * Each call tries to store that frame's primary angle; the call for frame 0 also sizes the angle
 * list and sets the distances and detector size that all frames share. Frame 0 has to come first,
 * because angles that find no entry in the list are dropped.
 */
#include "io/dicom/XrayFunctionalGroups.h"

#include "Lib/SharedImageSet.h"
#include "geometry/ConeBeamGeometry.h"
#include "geometry/ConeBeamMetadata.h"
#include "geometry/ConeBeamUtils.h"
#include "io/dicom/XrayPositioning.h"

#include <dcmtk/dcmdata/dcdeftag.h>

namespace Tessarin::CT {

XrayFunctionalGroups::XrayFunctionalGroupMacro::XrayFunctionalGroupMacro(DcmItem& item)
    : Dicom::SequenceItem(item), primaryAngle(*this, DcmTag(DCM_PositionerPrimaryAngle), 1, true) {}

XrayFunctionalGroups::XrayFunctionalGroups(Dicom::ModuleList& list, Dicom::Module::Type type)
    : Dicom::Module(list, type),
      distanceSourceToDetector(*this, DcmTag(DCM_DistanceSourceToDetector), 1, true),
      distanceSourceToPatient(*this, DcmTag(DCM_DistanceSourceToPatient), 1, true),
      distanceSourceToIsocenter(*this, DcmTag(DCM_DistanceSourceToIsocenter), 1, true),
      imagerPixelSpacing(*this, DcmTag(DCM_ImagerPixelSpacing), 1, true),
      perFrameItems(*this, DcmTag(DCM_PerFrameFunctionalGroupsSequence), 0) {}

void XrayFunctionalGroups::loadGeometry(SharedImageSet& set, int frame) {
  ConeBeamMetadata* meta = ConeBeamMetadata::get(set);
  if (!meta) meta = &Utils::makeConeBeamData(set);
  ConeBeamGeometry& g = meta->geometry();
  // Only an empty list is filled, so angles already present stay until their own frame overwrites
  // them.
  if (frame == 0 && g.angles.empty()) g.angles.assign(static_cast<size_t>(set.size()), 0.0);

  // The sign is tested before the cast, which would turn -1 into a huge index; a negative frame
  // ends in the missing-item error.
  auto const* item = frame >= 0 ? perFrameItems[static_cast<size_t>(frame)] : nullptr;
  // None of these errors ends the call, so frame 0 without an item still sets the distances. An
  // angle that is absent or blank raises no error and its entry keeps its value, 0 in a fresh
  // list.
  if (!item) {
    registerError(Dicom::Error(Dicom::Error::MissingElement, Dicom::Error::StructureProblem,
                               "per-frame sequence is missing or does not have enough elements",
                               DCM_PerFrameFunctionalGroupsSequence));
  } else if (item->primaryAngle.exists() && !item->primaryAngle.parsed() && !item->primaryAngle.raw().text.empty()) {
    registerError(Dicom::Error(Dicom::Error::InvalidValue, Dicom::Error::ValueProblem,
                               "PositionerPrimaryAngle \"" + item->primaryAngle.valueString() + "\" of frame " +
                                   std::to_string(frame) + " is not a finite number",
                               DCM_PositionerPrimaryAngle));
  } else if (item->primaryAngle.isValid() && static_cast<size_t>(frame) < g.angles.size()) {
    g.angles[static_cast<size_t>(frame)] = item->primaryAngle.value();
  }
  if (frame != 0) return;
  checkDistanceAttributes(*this, distanceSourceToDetector, distanceSourceToPatient, distanceSourceToIsocenter);
  requireDistanceAttributes(*this, distanceSourceToDetector, distanceSourceToPatient.exists() ||
                                                                 distanceSourceToIsocenter.exists());
  if (distanceSourceToDetector.isValid()) g.sourceDetDistance = distanceSourceToDetector.value();
  // The patient distance wins; the isocentre distance steps in only when the former is not valid.
  if (distanceSourceToPatient.isValid()) g.sourcePatDistance = distanceSourceToPatient.value();
  else if (distanceSourceToIsocenter.isValid()) g.sourcePatDistance = distanceSourceToIsocenter.value();
  if (imagerPixelSpacing.isValid() && set.get(0))
    setDetectorSizeFromSpacing(g, imagerPixelSpacing.value(), set.get(0)->descriptor().width(),
                               set.get(0)->descriptor().height());
}

}  // namespace Tessarin::CT
