/*
 * Reads the positioning attributes of an X-ray dataset, checks them and writes them into the
 * cone-beam geometry of an image set. loadGeometry is the driver and expects the frames in order:
 * frame 0 sizes the angle list and sets reference distances, later frames are compared with these,
 * and the last one settles distances, detector size and the final usability check. The profile,
 * chosen from manufacturer and pitch, decides which maker-specific step runs and which sign the
 * angles get. Problems are collected through registerError and do not stop the load, so a geometry
 * can be partly filled when errors are present.
 */
#include "io/dicom/XrayPositioning.h"

#include "Core/Log.h"
#include "Lib/ImageProcessing.h"
#include "Lib/SharedImageSet.h"
#include "geometry/ConeBeamGeometry.h"
#include "geometry/ConeBeamMetadata.h"
#include "geometry/ConeBeamUtils.h"
#include "geometry/ScanGeometryCheck.h"
#include "geometry/StandardProjectionGeometries.h"

#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcitem.h>

#include <algorithm>
#include <cctype>
#include <cmath>

namespace Tessarin::CT {

namespace {

using Dicom::Error;

constexpr double kPi = 3.14159265358979323846;

DcmTag privateTag(Uint16 group, Uint16 element, DcmEVR vr) { return DcmTag(group, element, DcmVR(vr)); }

// The lambda takes unsigned char because std::tolower is undefined for negative values, which a
// plain char can hold for non-ASCII letters.
std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// Both ends are included. NaN fails both comparisons and so counts as out of range.
bool angleInRange(double v) { return v >= -360.0 && v <= 360.0; }

/// Degrees: the bound of the scan geometry's check.
constexpr double kMaxPrimaryAngle = 1e6;

/// A primary angle turns the positioner about the patient's long axis: a full circle, so a value beyond one
/// turn names the same position as its remainder (sign kept).
double wrapPrimaryAngle(double v) { return angleInRange(v) ? v : std::fmod(v, 360.0); }

}  // namespace

// Reports distances that are present but unusable; absent ones are the business of
// requireDistanceAttributes. With a detector distance of 1000, a patient distance of 800 passes,
// while 1000 is refused because the patient must lie strictly short of the detector. The tests are
// written as !(a > b) so that a NaN would be refused too.
void checkDistanceAttributes(Dicom::Module& module, Dicom::Element<double> const& sdd,
                             Dicom::Element<double> const& spd, Dicom::Element<double> const& sid) {
  auto refuse = [&](Dicom::ElementBase const& e, std::string const& why) {
    module.registerError(Error(Error::InvalidValue, Error::ValueProblem,
                               e.tagName() + " \"" + e.valueString() + "\" " + why, e.tagKey()));
  };
  // Set only for a good detector distance, so that a bad one is reported once and not again
  // through the comparison below.
  bool sddUsable = false;
  if (sdd.exists()) {
    if (!sdd.parsed()) refuse(sdd, "is not a finite number");
    else if (!(sdd.value() > 0)) refuse(sdd, "is not a positive distance");
    else sddUsable = true;
  }
  // The source-patient distance, else the source-isocentre one, is the one the geometry takes.
  for (Dicom::Element<double> const* e : {&spd, &sid}) {
    if (!e->exists()) continue;
    if (!e->parsed()) refuse(*e, "is not a finite number");
    else if (!(e->value() > 0)) refuse(*e, "is not a positive distance");
    else if (sddUsable && !(e->value() < sdd.value()))
      refuse(*e, "does not lie short of the detector (DistanceSourceToDetector " + sdd.valueString() + ")");
    // Stops at the first distance that exists, even if it was refused: the isocentre distance is
    // looked at only when the patient distance is absent.
    break;
  }
}

// Tests presence only. A value that is present but wrong raises no error here, which keeps it from
// being reported both as missing and as invalid. The caller decides what counts as a patient
// distance, since a private attribute may stand in for it.
void requireDistanceAttributes(Dicom::Module& module, Dicom::Element<double> const& sdd, bool patientDistance) {
  // Without them the geometry would be made of zeros and fail only at reconstruction, naming neither.
  if (!sdd.exists())
    module.registerError(Error(Error::MissingElement, Error::ValueProblem,
                               "DistanceSourceToDetector is missing; the scan geometry needs it",
                               DCM_DistanceSourceToDetector));
  if (!patientDistance)
    module.registerError(Error(Error::MissingElement, Error::ValueProblem,
                               "DistanceSourceToPatient (or DistanceSourceToIsocenter) is missing; the scan geometry "
                               "needs it",
                               DCM_DistanceSourceToPatient));
}

// Runs once per object although loadGeometry calls it for each frame; without the flag a series of
// 100 frames would repeat every error 100 times. The frame count of the first call is therefore
// the one the increments are held to.
void XrayPositioning::checkAttributes(int frameCount) {
  if (m_checked) return;
  m_checked = true;
  auto refuse = [&](Dicom::ElementBase const& e, std::string const& why) {
    registerError(Error(Error::InvalidValue, Error::ValueProblem,
                        e.tagName() + " \"" + e.valueString() + "\" " + why, e.tagKey()));
  };
  for (Dicom::Element<double> const* angle : {&primaryAngle, &secondaryAngle}) {
    if (!angle->exists()) continue;
    // The count is tested only for text that parsed, so one angle gets at most one of these two
    // messages.
    if (!angle->parsed()) refuse(*angle, "is not a finite number");
    else if (angle->raw().values.size() > 1) refuse(*angle, "holds several values where one angle is expected");
  }
  // A primary angle is wrapped into one turn, but one this large has lost its precision long before: what it
  // named cannot be told (the same bound as every other reader of angles).
  if (primaryAngle.parsed() && !(std::abs(primaryAngle.value()) <= kMaxPrimaryAngle))
    refuse(primaryAngle, "lies beyond 1e6 degrees");
  // A secondary angle tilts towards the head or the feet: half a circle, nothing to wrap into.
  if (secondaryAngle.parsed() && !angleInRange(secondaryAngle.value()))
    refuse(secondaryAngle, "lies outside -360 .. 360 degrees");
  if (primaryAngleIncrement.exists()) {
    if (!primaryAngleIncrement.parsed()) {
      refuse(primaryAngleIncrement, "holds a value that is not a finite number");
    } else {
      std::size_t const count = primaryAngleIncrement.value().size();
      // For 100 frames, 1 or 100 values pass and 3 are refused. loadGeometry uses the same two
      // forms and leaves the angles alone for any other count.
      if (count != 1 && count != static_cast<std::size_t>(frameCount))
        refuse(primaryAngleIncrement, "holds " + std::to_string(count) + " values for " +
                                          std::to_string(frameCount) + " frames (one, or one per frame)");
    }
  }
  if (secondaryAngleIncrement.exists() && !secondaryAngleIncrement.parsed())
    refuse(secondaryAngleIncrement, "is not a finite number");
  checkDistanceAttributes(*this, distanceSourceToDetector, distanceSourceToPatient, distanceSourceToIsocenter);
}

// Process-wide default, atomic so that it can be set and read from different threads.
std::atomic<bool> XrayPositioning::s_flipAndCropDefault{true};

// The constructor initialises m_flipAndCrop from this value, so set it before the objects that
// should follow it are made.
void XrayPositioning::setFlipAndCropZiehmData(bool on) { s_flipAndCropDefault = on; }
bool XrayPositioning::flipAndCropZiehmDataDefault() { return s_flipAndCropDefault; }

XrayPositioning::ZiehmImageSpotPositionSequence::ZiehmImageSpotPositionSequence(DcmItem& item)
    : Dicom::SequenceItem(item),
      spotPosition(*this, privateTag(0x0029, 0x1002, EVR_DS), 0),
      imagePose(*this, privateTag(0x0029, 0x1004, EVR_DS), 0) {}

// Passes errors of a module inside the sequence item on to the item itself. The handler keeps a
// pointer to this item, so the item must still exist whenever the module reports something. The
// cast is needed because the module arrives as const while a handler is added to it.
void XrayPositioning::ZiehmImageSpotPositionSequence::addModule(Dicom::Module const& module) {
  Dicom::ModuleList::addModule(module);
  const_cast<Dicom::Module&>(module).registerErrorHandler([this](Error const& e) { registerError(e); });
}

XrayPositioning::XrayPositioning(Dicom::ModuleList& list, Dicom::Module::Type type)
    : Dicom::Module(list, type),
      primaryAngle(*this, DcmTag(DCM_PositionerPrimaryAngle), 1),
      secondaryAngle(*this, DcmTag(DCM_PositionerSecondaryAngle), 1),
      primaryAngleIncrement(*this, DcmTag(DCM_PositionerPrimaryAngleIncrement), 1),
      secondaryAngleIncrement(*this, DcmTag(DCM_PositionerSecondaryAngleIncrement), 1),
      distanceSourceToDetector(*this, DcmTag(DCM_DistanceSourceToDetector), 1),
      distanceSourceToPatient(*this, DcmTag(DCM_DistanceSourceToPatient), 1),
      distanceSourceToIsocenter(*this, DcmTag(DCM_DistanceSourceToIsocenter), 1),
      imagerPixelSpacing(*this, DcmTag(DCM_ImagerPixelSpacing), 1),
      fieldOfViewDimensions(*this, DcmTag(DCM_FieldOfViewDimensions), 1),
      detectorElementSpacing(*this, DcmTag(DCM_DetectorElementSpacing), 1),
      detectorCorners(*this, privateTag(0x0029, 0x1000, EVR_DS), 1),
      sourcePosition(*this, privateTag(0x0029, 0x1001, EVR_DS), 1),
      imageSpotPositions(*this, DcmTag(0x0029, 0x10FF, DcmVR(EVR_SQ)), 1),
      rfdPixelSpacing(*this, privateTag(0x0019, 0x1014, EVR_DS), 1),
      rfdFirstColumn(*this, privateTag(0x0019, 0x100C, EVR_OW), 1),
      rfdLastColumn(*this, privateTag(0x0019, 0x100D, EVR_OW), 1),
      rfdFirstRow(*this, privateTag(0x0019, 0x100E, EVR_OW), 1),
      rfdLastRow(*this, privateTag(0x0019, 0x100F, EVR_OW), 1),
      rfdDetectorOffset(*this, privateTag(0x0019, 0x1011, EVR_OW), 1),
      rfdVolumeRotation(*this, privateTag(0x0019, 0x110C, EVR_OW), 1),
      rfdStartAngle(*this, privateTag(0x0019, 0x110D, EVR_OW), 1),
      rfdVolumeOffsetX(*this, privateTag(0x0019, 0x110E, EVR_OW), 1),
      rfdVolumeOffsetY(*this, privateTag(0x0019, 0x110F, EVR_OW), 1),
      transverseSpacing(*this, privateTag(0x7029, 0x1002, EVR_OB), 1),
      axialSpacing(*this, privateTag(0x7029, 0x1006, EVR_OB), 1),
      constantRadialDistance(*this, privateTag(0x7031, 0x1031, EVR_OB), 1),
      focalCentreAngle(*this, privateTag(0x7031, 0x1001, EVR_OB), 1),
      focalCentreAxial(*this, privateTag(0x7031, 0x1002, EVR_OB), 1),
      focalCentreRadial(*this, privateTag(0x7031, 0x1003, EVR_OB), 1),
      centralElement(*this, privateTag(0x7031, 0x1033, EVR_OB), 1),
      sourceAngularShift(*this, privateTag(0x7033, 0x100B, EVR_OB), 1),
      sourceAxialShift(*this, privateTag(0x7033, 0x100C, EVR_OB), 1),
      sourceRadialShift(*this, privateTag(0x7033, 0x100D, EVR_OB), 1),
      rescaleIntercept(*this, DcmTag(DCM_RescaleIntercept), 1),
      rescaleSlope(*this, DcmTag(DCM_RescaleSlope), 1),
      detectorShape(*this, privateTag(0x7029, 0x100B, EVR_OB), 1),
      spiralPitchFactor(*this, DcmTag(DCM_SpiralPitchFactor), 1),
      imageType(*this, DcmTag(DCM_ImageType), 1),
      siemensDetectorRotation(*this, privateTag(0x0021, 0x1071, EVR_DS), 1),
      siemensSourcePatientDistance(*this, privateTag(0x0021, 0x1017, EVR_SL), 1),
      manufacturer(*this, DcmTag(DCM_Manufacturer), 1),
      m_flipAndCrop(s_flipAndCropDefault) {
  // On a failed lookup m_sopClassUid is left as it was. The UID has to be read before the
  // conditions below are set, because they capture copies of it.
  OFString uid;
  if (dataset().findAndGetOFString(DCM_SOPClassUID, uid, 0, OFFalse).good()) m_sopClassUid = uid.c_str();
  std::string const angioUid = m_sopClassUid;
  primaryAngle.setCondition([angioUid] { return angioUid == "1.2.840.10008.5.1.4.1.1.12.1"; });
  std::string const dxUid = m_sopClassUid;
  // The condition tests the same four UIDs as isDigitalXray; a change to one list belongs in the
  // other as well.
  imagerPixelSpacing.setCondition([dxUid] {
    return dxUid == "1.2.840.10008.5.1.4.1.1.1.1" || dxUid == "1.2.840.10008.5.1.4.1.1.1.1.1" ||
           dxUid == "1.2.840.10008.5.1.4.1.1.1.3" || dxUid == "1.2.840.10008.5.1.4.1.1.1.3.1";
  });
  // Any finite primary angle is a position (beyond one turn it is wrapped when used); the secondary one is
  // checked against its range by checkAttributes.
  secondaryAngle.setValidator(angleInRange);
  // Zero or negative spacing makes the element invalid, which sends distancesAndDetector to its
  // error branch instead of giving a detector of no size.
  imagerPixelSpacing.setValidator([](Eigen::Vector2d const& v) { return v[0] > 0 && v[1] > 0; });
  detectorCorners.setValidator([](std::vector<double> const& v) { return v.size() == 12; });
  sourcePosition.setValidator([](std::vector<double> const& v) { return v.size() == 3; });
}

// Picks the first rule that matches, so the order counts. A Siemens dataset with a pitch factor of
// 0.9 is HelicalCT, with 0 or no pitch it is Siemens, and a Ziehm name wins over any pitch. A
// missing manufacturer becomes an empty name, which leaves only HelicalCT or Generic.
XrayPositioning::Profile XrayPositioning::profile() const {
  // Makers write their name in any case ("SIEMENS", "Siemens"); compare without it.
  std::string const maker = lower(manufacturer.isValid() ? manufacturer.value() : std::string());
  if (maker.find("ziehm") != std::string::npos) return Profile::Ziehm;
  if (spiralPitchFactor.isValid() && spiralPitchFactor.value() != 0.0) return Profile::HelicalCT;
  if (maker.find("siemens") != std::string::npos) return Profile::Siemens;
  if (maker.find("eos imaging") != std::string::npos) return Profile::EOS;
  if (maker.find("toshiba_mec") != std::string::npos) return Profile::Toshiba;
  return Profile::Generic;
}

// The spacing comes as row, then column, so the indices cross over: spacing (0.2, 0.3) on an image
// 1000 wide and 500 high gives detSizeX = 0.3 x 1000 = 300 and detSizeY = 0.2 x 500 = 100.
void setDetectorSizeFromSpacing(ConeBeamGeometry& g, Eigen::Vector2d const& rowColumn, int width, int height) {
  g.detSizeX = rowColumn[1] * width;
  g.detSizeY = rowColumn[0] * height;
}

// Must be called for every frame from 0 to the last, as the closing steps run only when frame is n
// - 1. Within a call the maker's step comes first, then the standard angles, then the distances,
// so a later stage overwrites what an earlier one wrote to the same field.
void XrayPositioning::loadGeometry(SharedImageSet& set, int frame) {
  ConeBeamMetadata* meta = ConeBeamMetadata::get(set);
  if (!meta) meta = &Utils::makeConeBeamData(set);
  ConeBeamGeometry& g = meta->geometry();
  int const n = set.size();
  // A list that already has entries is kept, whatever its length; that is why writes below go
  // through inRange.
  if (frame == 0 && g.angles.empty()) g.angles.assign(static_cast<size_t>(n), 0.0);
  checkAttributes(n);
  // Taken before the validity is known, and used only in branches that test isValid. 725 becomes 5
  // and -725 becomes -5, while 360 stays 360.
  double const primary = wrapPrimaryAngle(primaryAngle.value());

  Profile const p = profile();
  // Siemens and Toshiba angles are stored with the opposite sign. The Toshiba branch writes its
  // minus signs directly, so s matters there no further.
  double const s = (p == Profile::Siemens || p == Profile::Toshiba) ? -1.0 : 1.0;
  auto inRange = [&] { return frame >= 0 && static_cast<size_t>(frame) < g.angles.size(); };

  if (p == Profile::Ziehm) ziehmFrameStep(set, frame, g);
  else if (p == Profile::HelicalCT) helicalFrameStep(set, frame, g);
  else if (p == Profile::Siemens) siemensStep(set, frame, g);

  if (p == Profile::Toshiba) {
    // Here the increment adds to the primary angle: primary 30 with a single increment of 2 gives
    // frame 3 the angle -30 - 3 x 2 = -36. With one value per frame, that frame's own value is
    // subtracted instead.
    if (primaryAngle.isValid() && inRange()) g.angles[frame] = -primary;
    if (primaryAngleIncrement.isValid()) {
      std::vector<double> const inc = primaryAngleIncrement.value();
      if (inc.size() == g.angles.size() && inRange()) g.angles[frame] -= inc[frame];
      else if (inc.size() == 1 && inRange()) g.angles[frame] -= frame * inc[0];
    }
    if (secondaryAngle.isValid()) g.reconRotX = secondaryAngle.value();
    if (secondaryAngleIncrement.isValid()) g.reconRotX += secondaryAngleIncrement.value();
  } else {
    // Outside Toshiba a valid increment replaces the primary angle: a single 2 gives frame 3 of a
    // Siemens series -6, whatever the primary angle is. The per-frame test comes first, so in a
    // set of one frame a single value is taken as the angle itself and not multiplied by frame 0.
    if (primaryAngleIncrement.isValid()) {
      std::vector<double> const inc = primaryAngleIncrement.value();
      if (inc.size() == g.angles.size() && inRange()) g.angles[frame] = s * inc[frame];
      else if (inc.size() == 1 && inRange()) g.angles[frame] = s * frame * inc[0];
    } else if (primaryAngle.isValid() && inRange()) {
      g.angles[frame] = s * primary;
    }
    // A valid secondary increment keeps the secondary angle from being used in every profile of
    // this branch, though only Siemens turns it into a shear. A distance of 1000 and an increment
    // of 1 degree give 1000 x tan(1°), about 17.46.
    if (secondaryAngleIncrement.isValid()) {
      // The shear needs a real source-detector distance; without one the increment is not used.
      if (p == Profile::Siemens && distanceSourceToDetector.isValid())
        g.detShearX = distanceSourceToDetector.value() * std::tan(secondaryAngleIncrement.value() * kPi / 180.0);
    } else if (secondaryAngle.isValid() && inRange()) {
      // reconRotX is one value for the whole set, so the last frame to write it decides.
      g.reconRotX = secondaryAngle.value();
    }
  }

  // eosStep brings its own distances, detector size and angles, and it runs after the standard
  // angles so that its values stand. Returning here keeps distancesAndDetector from replacing
  // them.
  if (p == Profile::EOS) {
    eosStep(set, frame, *meta, g);
    return;
  }
  if (frame == n - 1 && withoutDistances()) {
    // A radiograph series that says nothing of its source still has its pictures to look at: frames without
    // a scan geometry, not a refusal of the whole series.
    std::string const missing = missingDistances();
    // missingDistances joins two names with " and ", so finding that word selects the plural verb.
    Log::warn("CT.DicomConeBeamIOD",
              "{} {} missing: the digital X-ray series is opened as {} without a scan geometry (reconstructions and "
              "registrations need one)",
              missing, missing.find(" and ") == std::string::npos ? "is" : "are",
              n == 1 ? std::string("a frame") : std::to_string(n) + " frames");
    // meta and g refer to the metadata removed here and must not be used afterwards, hence the
    // immediate return. Waiting for the last frame keeps the metadata in place while earlier
    // frames still write to it.
    set.components().remove<ConeBeamMetadata>();
    return;
  }
  distancesAndDetector(set, frame, g);
  // Runs after distancesAndDetector, which on this same frame has just written the final distances
  // and detector size.
  if (frame == n - 1 && p == Profile::Ziehm) ziehmFinalStep(*meta, g);
  // The check the native file's reader makes, so that an imported series can be saved and read back. An
  // attribute refused above already names its tag and value: the geometry made without it would be reported
  // with a value the file does not hold.
  bool const refused = std::any_of(errors().begin(), errors().end(), [](Error const& e) {
    // hasTag is tested first because some errors, such as the unrecognised image type, are
    // registered without a tag. Missing or varying distances carry these tags too and so also
    // suppress the final check.
    return e.hasTag && (e.tag == DCM_DistanceSourceToDetector || e.tag == DCM_DistanceSourceToPatient ||
                        e.tag == DCM_DistanceSourceToIsocenter);
  });
  // An empty string means the geometry is usable; otherwise the text is the reason and goes into
  // the error.
  if (frame == n - 1 && !refused)
    if (std::string const why = unusableScanGeometry(set); !why.empty())
      registerError(Error(Error::InvalidValue, Error::ValueProblem,
                          "the scan geometry made from the series is not usable: " + why));
}

bool XrayPositioning::isDigitalXray() const {
  return m_sopClassUid == "1.2.840.10008.5.1.4.1.1.1.1" || m_sopClassUid == "1.2.840.10008.5.1.4.1.1.1.1.1" ||
         m_sopClassUid == "1.2.840.10008.5.1.4.1.1.1.3" || m_sopClassUid == "1.2.840.10008.5.1.4.1.1.1.3.1";
}

// Returns the names for the log message, or an empty string when nothing is missing. It goes by
// presence, not validity: a detector distance of 0 counts as given, so it leads to an error and
// not to opening the series without geometry. The private Siemens distance counts only in the
// Siemens profile.
std::string XrayPositioning::missingDistances() const {
  Profile const p = profile();
  bool const patient = distanceSourceToPatient.exists() || distanceSourceToIsocenter.exists() ||
                       (p == Profile::Siemens && siemensSourcePatientDistance.exists());
  std::string out = distanceSourceToDetector.exists() ? "" : "DistanceSourceToDetector (0018,1110)";
  if (!patient)
    out += (out.empty() ? "" : " and ") + std::string("DistanceSourceToPatient (0018,1111) (or DistanceSourceToIsocenter)");
  return out;
}

// One missing distance is enough: a detector distance without any patient distance still gives
// true.
bool XrayPositioning::withoutDistances() const {
  // Only the standard attributes place a generic, Toshiba or Siemens source (the other profiles bring their own).
  Profile const p = profile();
  return isDigitalXray() && (p == Profile::Generic || p == Profile::Toshiba || p == Profile::Siemens) &&
         !missingDistances().empty();
}

// Works in three stages: frame 0 of a longer series only stores its distances, middle frames only
// compare, and the last frame compares, stores and then finds the detector size. In a set of one
// frame, frame 0 is also the last, so it skips the early return and the comparison and does all
// the rest.
void XrayPositioning::distancesAndDetector(SharedImageSet& set, int frame, ConeBeamGeometry& g) {
  int const n = set.size();
  // An invalid distance leaves the geometry's field unchanged.
  auto writeDistances = [&] {
    if (distanceSourceToDetector.isValid()) g.sourceDetDistance = distanceSourceToDetector.value();
    if (distanceSourceToPatient.isValid()) g.sourcePatDistance = distanceSourceToPatient.value();
    else if (distanceSourceToIsocenter.isValid()) g.sourcePatDistance = distanceSourceToIsocenter.value();
  };
  // The first frame sets the distances that every later one, the last included, must agree with; comparing
  // with what the geometry held before this load would report every consistent series as varying.
  if (frame == 0 && n > 1) {
    writeDistances();
    return;
  }
  if (frame > 0) {
    // Differences up to 0.01 are let through as rounding: against 1000, a value of 1000.005 passes
    // and 1000.02 is reported. The load goes on after the error.
    if (distanceSourceToDetector.isValid() && std::abs(distanceSourceToDetector.value() - g.sourceDetDistance) > 0.01)
      registerError(Error(Error::InvalidValue, Error::ValueProblem, "Source-Detector distance varies between frames",
                          DCM_DistanceSourceToDetector));
    if (distanceSourceToPatient.isValid() && std::abs(distanceSourceToPatient.value() - g.sourcePatDistance) > 0.01)
      registerError(Error(Error::InvalidValue, Error::ValueProblem, "Source-Patient distance varies between frames",
                          DCM_DistanceSourceToPatient));
  }
  if (frame != n - 1) return;
  writeDistances();
  // Only the standard attributes place a generic, Toshiba or Siemens source; a Siemens series may give the
  // source-patient distance in its private attribute instead.
  Profile const p = profile();
  if (p == Profile::Generic || p == Profile::Toshiba || p == Profile::Siemens)
    requireDistanceAttributes(*this, distanceSourceToDetector,
                              distanceSourceToPatient.exists() || distanceSourceToIsocenter.exists() ||
                                  (p == Profile::Siemens && siemensSourcePatientDistance.exists()));

  // Without an image the size is 0 x 0, and a detector size derived from spacing becomes 0.
  SharedImage const* image = set.get(frame);
  int const w = image ? image->descriptor().width() : 0;
  int const h = image ? image->descriptor().height() : 0;
  // The sources are tried in a fixed order: detector element spacing, field of view, imager pixel
  // spacing. The first valid one decides, even if its values then turn out to be unusable, as with
  // three field-of-view numbers.
  if (detectorElementSpacing.isValid()) {
    setDetectorSizeFromSpacing(g, detectorElementSpacing.value(), w, h);
  } else if (fieldOfViewDimensions.isValid()) {
    std::vector<double> const v = fieldOfViewDimensions.value();
    // One value describes a square detector. Two values are taken as X then Y, unlike the
    // spacings, which come as row then column.
    if (v.size() == 1) {
      g.detSizeX = g.detSizeY = v[0];
    } else if (v.size() == 2) {
      g.detSizeX = v[0];
      g.detSizeY = v[1];
    } else {
      registerError(Error(Error::InvalidValue, Error::ValueProblem, "Invalid FieldOfViewDimensions values.",
                          DCM_FieldOfViewDimensions));
    }
  } else if (imagerPixelSpacing.isValid()) {
    setDetectorSizeFromSpacing(g, imagerPixelSpacing.value(), w, h);
  } else if (Dicom::ElementBase const* bad = imagerPixelSpacing.exists()       ? &imagerPixelSpacing
                                             : detectorElementSpacing.exists() ? &detectorElementSpacing
                                                                               : nullptr) {
    // Present but unusable (NaN, 0, negative, one value): say so, rather than that there is none.
    registerError(Error(Error::InvalidValue, Error::ValueProblem,
                        bad->tagName() + " \"" + bad->valueString() +
                            "\" is not two positive pixel spacings (mm): the detector size is unknown.",
                        bad->tagKey()));
  } else {
    registerError(
        Error(Error::InvalidValue, Error::ValueProblem, "No spacing information provided.", DCM_ImagerPixelSpacing));
  }
}

// Runs for each frame before the standard attributes are read, so the distance and detector size
// written here are fallbacks that distancesAndDetector replaces where the file has valid standard
// values.
void XrayPositioning::siemensStep(SharedImageSet& set, int frame, ConeBeamGeometry& g) {
  // The flip changes the pixels themselves, so a second call for the same frame would turn them
  // back. setDirtyMem has to follow to mark the image's memory as changed.
  if (MemImage* mem = set.mem(frame)) {
    ImageProcessing::computeFlipped(*mem, ImageProcessing::AxisX);
    set.get(frame)->setDirtyMem();
  }
  if (siemensSourcePatientDistance.isValid()) {
    // The private distance is held to the rules of the standard one.
    double const spd = siemensSourcePatientDistance.value();
    DcmTagKey const tag(0x0021, 0x1017);
    auto refuse = [&](std::string const& why) {
      registerError(Error(Error::InvalidValue, Error::ValueProblem,
                          "Private source-patient distance \"" + siemensSourcePatientDistance.valueString() + "\" " + why,
                          tag));
    };
    // A refused value leaves sourcePatDistance as it was. With a detector distance of 1200, a
    // private distance of 1200 is refused and 750 is stored.
    if (!std::isfinite(spd) || !(spd > 0)) refuse("is not a positive distance");
    else if (distanceSourceToDetector.isValid() && !(spd < distanceSourceToDetector.value()))
      refuse("does not lie short of the detector (DistanceSourceToDetector " + distanceSourceToDetector.valueString() +
             ")");
    else g.sourcePatDistance = spd;
  }
  if (siemensDetectorRotation.isValid()) {
    std::vector<double> const rot = siemensDetectorRotation.value();
    size_t const n = static_cast<size_t>(set.size());
    DcmTagKey const tag(0x0021, 0x1071);
    // The size and range tests come first so that rot[frame] stays within the list.
    if (rot.size() == n && frame >= 0 && static_cast<size_t>(frame) < n && rot[0] != rot[frame])
      registerError(Error(Error::InvalidValue, Error::ValueProblem,
                          "Detector rotation varies between frames, using first entry", tag));
    // One entry for the whole series or one per frame is accepted; 5 entries for 100 frames are
    // reported.
    if (rot.size() != n && rot.size() != 1)
      registerError(
          Error(Error::InvalidValue, Error::ValueProblem, "Invalid number of rotation entries, using first entry", tag));
  }
  g.detSizeX = 381.92;
  g.detSizeY = 297.6;
  g.reconSize = 250;
}

// Takes the geometry from a standard one for the image height and row spacing, and uses the frame
// only to choose which of its views to copy. Distances, detector size and iso matrix belong to the
// whole set and are rewritten on each call; offset and angle are stored per frame.
void XrayPositioning::eosStep(SharedImageSet& set, int frame, ConeBeamMetadata& meta, ConeBeamGeometry& g) {
  g.useFanBeam = true;
  SharedImage const* image = set.get(frame);
  int const w = image ? image->descriptor().width() : 0;
  int const h = image ? image->descriptor().height() : 0;
  // -1 means undecided. It remains so when the image type is missing or names neither plane, and
  // the image width then decides.
  int view = -1;
  if (imageType.isValid()) {
    std::string const type = imageType.value();
    if (type.find("BIPLANE B") != std::string::npos) view = 1;
    else if (type.find("BIPLANE A") != std::string::npos) view = 0;
    else
      registerError(Error(Error::UnrecognizedValue, Error::ValueProblem,
                          "Image type with value " + type + " not recognized"));
  }
  if (view < 0) view = w == 1764 ? 1 : 0;
  double const spacingY = image ? image->descriptor().spacing().y() : 1.0;
  ConeBeamGeometry const standard = SpecificProjectionGeometries::EOS::standardGeometry(h, spacingY);
  g.sourceDetDistance = standard.sourceDetDistance;
  g.sourcePatDistance = standard.sourcePatDistance;
  g.detSizeX = standard.detSizeX;
  g.detSizeY = standard.detSizeY;
  g.setIsoMatrix(standard.isoMatrix());
  // A negative frame has no entry in the lists, so only the values for the whole set are written.
  if (frame < 0) return;
  size_t const f = static_cast<size_t>(frame);
  // Grows the lists only when the frame lies beyond their end and keeps existing entries. The
  // explicit zero matters because a default-constructed Eigen vector is left uninitialised.
  if (g.offsets.size() <= f) g.offsets.resize(f + 1, Eigen::Vector3d::Zero());
  if (g.angles.size() <= f) g.angles.resize(f + 1, 0.0);
  // view indexes the standard geometry's lists while f indexes those of the set: frame 5 showing
  // view 1 copies entry 1 into entry 5. If the standard list is too short, the frame keeps its
  // current value.
  if (static_cast<size_t>(view) < standard.offsets.size()) g.offsets[f] = standard.offsets[view];
  if (static_cast<size_t>(view) < standard.angles.size()) g.angles[f] = standard.angles[view];
  meta.p_i0.setValue(0.0);
}

}  // namespace Tessarin::CT
