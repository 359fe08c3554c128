#pragma once
// The X-ray positioning module of classic X-ray DICOM objects (XA, DX, intra-oral, RF, raw data): standard
// positioner angles, increments, distances and spacings plus the private attributes of several device
// makers, read from one dataset. loadGeometry(set, frame) writes frame `frame` of the set's legacy
// ConeBeamGeometry; the loader IOD calls it for frames 0 .. n-1 in order.
//
// Profiles by Manufacturer (case-insensitive substring) and Spiral Pitch Factor: "Ziehm" (C-arm: image-spot
// sequence, corner list or RFD attributes; XrayPositioningZiehm.cpp), helical CT projection data (a valid
// non-zero pitch; XrayPositioningHelical.cpp), "Siemens" (mirrored frames, fixed detector), "EOS imaging"
// (biplanar fan-beam views), "TOSHIBA_MEC" (negated angles, per-frame increments) and generic.
// Angles: the primary increment (one value per frame, or one step for all) decides, else the primary angle;
// the sign is -1 for Siemens and Toshiba. Distances and detector size are written at the last frame; at
// earlier frames distances that differ from the geometry's by more than 0.01 mm are errors. Spacing pairs
// (Detector Element Spacing, Imager Pixel Spacing) are row \ column as DICOM defines them: detSizeX = column
// spacing x width, detSizeY = row spacing x height.
//
// Primary angles beyond one turn (+-360 degrees) are wrapped by whole turns; a secondary angle beyond it, a
// value that is no finite number, an increment list that is neither one value nor one per frame, a distance
// that is not positive or a source-patient distance at or beyond the source-detector one are errors.
// Problems are registered as Dicom::Error on the module (they reach the IOD, and the command line refuses
// the input naming the file and the tag); they never stop a load. A digital X-ray series without the source
// distances is no problem: it opens as frames without a scan geometry, with a warning naming what is missing.
// Missing distances of every other class are problems.
// Log category "CT.DicomConeBeamIOD". Tests: tests/io/DicomConeBeamTest.cpp.
#include "Dicom/Module.h"
#include "Dicom/Sequence.h"

#include <atomic>
#include <string>
#include <vector>

namespace Tessarin {
class SharedImageSet;
}

namespace Tessarin::CT {

class ConeBeamGeometry;
class ConeBeamMetadata;

class XrayPositioning : public Dicom::Module {
public:
  enum class Profile { Generic, Ziehm, HelicalCT, Siemens, EOS, Toshiba };

  /// One item of the private image-spot position sequence (0029,10FF): the source position (0029,1002) and
  /// the 4x4 image pose (0029,1004, row by row) of one frame.
  class ZiehmImageSpotPositionSequence : public Dicom::SequenceItem {
  public:
    explicit ZiehmImageSpotPositionSequence(DcmItem& item);
    DcmItem& dataset() const override { return Dicom::SequenceItem::dataset(); }
    /// Adds the module and passes its errors on to this item.
    void addModule(Dicom::Module const& module) override;

    Dicom::Element<std::vector<double>> spotPosition;
    Dicom::Element<std::vector<double>> imagePose;
  };

  XrayPositioning(Dicom::ModuleList& list, Dicom::Module::Type type);

  void loadGeometry(SharedImageSet& set, int frame);
  Profile profile() const;

  /// The crop-and-mirror choice for Ziehm frames of imports that start after this call (default true).
  /// Each import keeps its own copy, so nothing one file holds changes another import.
  static void setFlipAndCropZiehmData(bool on);
  static bool flipAndCropZiehmDataDefault();
  /// This import's choice; frames read from image-spot items turn it on for this import.
  void setFlipAndCrop(bool on) { m_flipAndCrop = on; }
  bool flipAndCrop() const { return m_flipAndCrop; }

  Dicom::Element<double> primaryAngle;
  Dicom::Element<double> secondaryAngle;
  Dicom::Element<std::vector<double>> primaryAngleIncrement;
  Dicom::Element<double> secondaryAngleIncrement;
  Dicom::Element<double> distanceSourceToDetector;
  Dicom::Element<double> distanceSourceToPatient;
  Dicom::Element<double> distanceSourceToIsocenter;
  Dicom::Element<Eigen::Vector2d> imagerPixelSpacing;
  Dicom::Element<std::vector<double>> fieldOfViewDimensions;
  Dicom::Element<Eigen::Vector2d> detectorElementSpacing;
  Dicom::Element<std::vector<double>> detectorCorners;
  Dicom::Element<std::vector<double>> sourcePosition;
  Dicom::Sequence<ZiehmImageSpotPositionSequence> imageSpotPositions;
  Dicom::Element<Eigen::Vector2d> rfdPixelSpacing;
  Dicom::Element<std::string> rfdFirstColumn;
  Dicom::Element<std::string> rfdLastColumn;
  Dicom::Element<std::string> rfdFirstRow;
  Dicom::Element<std::string> rfdLastRow;
  Dicom::Element<std::string> rfdDetectorOffset;
  Dicom::Element<std::string> rfdVolumeRotation;
  Dicom::Element<std::string> rfdStartAngle;
  Dicom::Element<std::string> rfdVolumeOffsetX;
  Dicom::Element<std::string> rfdVolumeOffsetY;
  Dicom::Element<Dicom::Bytes> transverseSpacing;
  Dicom::Element<Dicom::Bytes> axialSpacing;
  Dicom::Element<Dicom::Bytes> constantRadialDistance;
  Dicom::Element<Dicom::Bytes> focalCentreAngle;
  Dicom::Element<Dicom::Bytes> focalCentreAxial;
  Dicom::Element<Dicom::Bytes> focalCentreRadial;
  Dicom::Element<Dicom::Bytes> centralElement;
  Dicom::Element<Dicom::Bytes> sourceAngularShift;
  Dicom::Element<Dicom::Bytes> sourceAxialShift;
  Dicom::Element<Dicom::Bytes> sourceRadialShift;
  Dicom::Element<double> rescaleIntercept;
  Dicom::Element<double> rescaleSlope;
  Dicom::Element<Dicom::Bytes> detectorShape;
  Dicom::Element<double> spiralPitchFactor;
  Dicom::Element<std::string> imageType;
  Dicom::Element<std::vector<double>> siemensDetectorRotation;
  Dicom::Element<int> siemensSourcePatientDistance;
  Dicom::Element<std::string> manufacturer;

private:
  void ziehmFrameStep(SharedImageSet& set, int frame, ConeBeamGeometry& g);
  void ziehmProjection(SharedImageSet& set, int frame, ConeBeamGeometry& g, std::vector<Eigen::Vector3d> const& p);
  void rfdStep(ConeBeamGeometry& g);
  void ziehmFinalStep(ConeBeamMetadata& meta, ConeBeamGeometry& g);
  void helicalFrameStep(SharedImageSet& set, int frame, ConeBeamGeometry& g);
  void siemensStep(SharedImageSet& set, int frame, ConeBeamGeometry& g);
  void eosStep(SharedImageSet& set, int frame, ConeBeamMetadata& meta, ConeBeamGeometry& g);
  void distancesAndDetector(SharedImageSet& set, int frame, ConeBeamGeometry& g);
  /// A digital X-ray (or intra-oral) object: a radiograph, which may come without its source's distances.
  bool isDigitalXray() const;
  /// The distance attributes the source needs and the object lacks ("" when none is missing).
  std::string missingDistances() const;
  /// A digital X-ray object of a profile placed by the standard distances, without them: opened as frames.
  bool withoutDistances() const;
  /// Registers an error (with its tag) for every geometry attribute of this object that does not parse or
  /// contradicts another: once per object, at its first frame. frameCount: the frames of the set.
  void checkAttributes(int frameCount);

  std::string m_sopClassUid;
  bool m_flipAndCrop;
  bool m_checked = false;
  static std::atomic<bool> s_flipAndCropDefault;
};

/// Registers an error on the module, naming the tag, for a source-detector distance or a source-patient (else
/// source-isocentre) distance that is not a positive finite number, and for a source-patient distance that
/// does not lie short of the source-detector one.
void checkDistanceAttributes(Dicom::Module& module, Dicom::Element<double> const& sdd,
                             Dicom::Element<double> const& spd, Dicom::Element<double> const& sid);

/// Registers an error naming the tag when the source-detector distance (0018,1110) is absent, or when no
/// source-patient distance (0018,1111, or one that stands for it) is given.
void requireDistanceAttributes(Dicom::Module& module, Dicom::Element<double> const& sdd, bool patientDistance);

/// detSizeX := column spacing x width, detSizeY := row spacing x height, for a DICOM row \ column pair.
void setDetectorSizeFromSpacing(ConeBeamGeometry& g, Eigen::Vector2d const& rowColumn, int width, int height);

}  // namespace Tessarin::CT
