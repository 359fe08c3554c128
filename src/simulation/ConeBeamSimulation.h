#pragma once
// Simulated cone-beam acquisitions (digitally reconstructed radiographs) of one volume, rendered on the GPU
// by the legacy projector (GlConeBeamForward) along a legacy parametric geometry of this object's own.
//
// Free mode (no projection set): the geometry comes from a device preset ("geometryPreset", 0-7; -1 none)
// and the patient motion from a motion preset ("motionPreset", 0-7; -1 none). Reference mode (a cone-beam
// set given): geometry, frame count and frame size are the set's, presets and motion are off, and with
// "subtract" frame i of the set is the projector's difference image.
// Frames are photon counts (i0 * exp(-p), optionally with Poisson noise: 1 / (i0 * 65535) per photon for
// floating-point frames) or log-converted attenuations p = line integral / "scaling". The output's
// metadata records "globalScaling" and "i0" (0 for attenuation frames); frame i has timestamp
// duration * i / frames.
//
// Status: 0; 2 when the set-up is invalid (no size, no frames, neither a distance nor stored matrices) or
// "subtract" has too few reference frames; 3 when cancelled (nothing handed over); 1 when a frame cannot be
// made. A "geometryPreset" outside -1..7 is refused and the previous value kept.
// Live updates (updateProjections, "continuousUpdates") re-render into the last computed set, also after
// takeOutput, until the host deletes that set.
// Must run where the OpenGL context is current. Tests: tests/simulation/ConeBeamSimulationTest.cpp.
#include "Core/Parameter.h"
#include "Core/Signal.h"
#include "Lib/Algorithm.h"
#include "geometry/ConeBeamGeometry.h"

#include <Eigen/Core>

#include <cstdint>
#include <memory>
#include <optional>

namespace Tessarin {
class SharedImage;
class SharedImageSet;
class Progress;
class Properties;
}  // namespace Tessarin

namespace Tessarin::CT {

class ConeBeamGeometryAlgorithm;

class ConeBeamSimulation : public Algorithm, public SignalReceiver {
public:
  enum GeometryPreset : int {
    HalfScan = 0,
    FullScan = 1,
    ShortScan = 2,
    SingleShot = 3,
    BiplanarShot = 4,
    EOS = 5,
    CArm = 6,
    CardiovascularCArm = 7
  };
  enum MotionPreset : int {
    NoMotion = 0,
    FollowingDetector = 1,
    NodAfter25 = 2,
    NodAfter50 = 3,
    NodAfter75 = 4,
    DeviceJitter = 5,
    Ramp = 6,
    IsoJitter = 7
  };
  enum Projection : int { PhotonCount = 0, LogAttenuation = 1 };
  /// Controller labels, indexed by the enumeration value.
  static char const* const kGeometryPresetLabels[8];
  static char const* const kMotionPresetLabels[8];
  static char const* const kProjectionLabels[2];

  /// `projections` null selects free mode; both are borrowed.
  ConeBeamSimulation(SharedImage& volume, SharedImageSet* projections);
  ~ConeBeamSimulation() override;

  void configure(Properties const* p) override;
  void configuration(Properties* p) const override;
  void compute() override;
  OwningDataList takeOutput() override;

  /// Renders every frame into the current output set (nothing before the first compute); returns the status.
  int updateProjections(Progress* progress);

  /// Fits the defaults to the volume, for a first look at a volume larger than the defaults suit (the panel
  /// calls it when it opens): the detector, at the default distances, grows to take in the volume's cylinder
  /// about the rotation axis (never below its 300 mm; not with projections given or with matrices), and with
  /// the volume's pixels on the CPU (or small enough to read back) a "scaling" of 1 becomes half the line integral along the volume's central
  /// x line, so that photon counts through the middle are about i0 / e^2 rather than nothing. Values already
  /// changed from those defaults stay. Geometry presets picked later fit the detector again.
  void fitToVolume();
  /// Whether fitToVolume ran: the geometry presets then fit the detector to the volume again.
  bool fittedToVolume() const { return m_fitDetector; }

  void setGeometryPreset(GeometryPreset preset);
  void setMotionPreset(MotionPreset preset);
  void setMotion(int par, Eigen::Vector3i pos, Eigen::Vector3d amp, Eigen::Vector3d ofs, bool jitterMode);

  /// One or two items: a CT volume (kind 2, else 4; else a volume of no stated modality) and optionally one
  /// cone-beam X-ray set.
  static bool createCompatible(DataList const& data, Algorithm** out);

  ConeBeamGeometry& geometry() { return m_geometry; }
  ConeBeamGeometry const& geometry() const { return m_geometry; }
  Properties const* motion() const { return m_motion.get(); }
  ConeBeamGeometryAlgorithm& geometryAlgorithm() { return *m_geometryAlgorithm; }
  Eigen::Matrix4d const& defaultIsoMatrix() const { return m_defaultIsoMatrix; }
  /// The set live updates render into: the last computed output, null once the host deleted it.
  SharedImageSet* currentOutput() const { return m_currentOutput; }

  Parameter<GeometryPreset> p_geometryPreset{"geometryPreset", HalfScan, this};
  Parameter<MotionPreset> p_motionPreset{"motionPreset", NoMotion, this};
  Parameter<Projection> p_projType{"projType", PhotonCount, this};
  Parameter<int> p_width{"width", 0, this};
  Parameter<int> p_height{"height", 0, this};
  Parameter<int> p_frames{"frames", 0, this};
  Parameter<unsigned int> p_dataType{"dataType", 5126u, this};
  Parameter<bool> p_subtract{"subtract", false, this};
  Parameter<double> p_scaling{"scaling", 1.0, this};
  Parameter<double> p_i0{"i0", 1.0, this};
  Parameter<bool> p_addPoissonNoise{"addPoissonNoise", false, this};
  Parameter<bool> p_physicalUnits{"physicalUnits", false, this};
  Parameter<bool> p_streamProj{"streamProj", false, this};
  Parameter<double> p_duration{"duration", 1.0, this};
  Parameter<std::optional<unsigned long long>> p_randomSeed{"randomSeed", std::nullopt, this};
  Parameter<bool> p_continuousUpdates{"continuousUpdates", false, this};

private:
  bool validGeometryPreset(int v) const { return v >= -1 && v <= 7; }
  void onGeometryPresetChanged();
  void fitDetectorToVolume();
  void setCurrentOutput(SharedImageSet* set);
  bool addNoise(SharedImageSet& out);

  SharedImage& m_volume;
  SharedImageSet* m_projections;
  std::unique_ptr<SharedImageSet> m_output;
  SharedImageSet* m_currentOutput = nullptr;
  std::shared_ptr<SignalConnection> m_currentOutputDeleted;
  ConeBeamGeometry m_geometry;
  std::unique_ptr<Properties> m_motion;
  Eigen::Matrix4d m_defaultIsoMatrix = Eigen::Matrix4d::Identity();
  std::unique_ptr<ConeBeamGeometryAlgorithm> m_geometryAlgorithm;
  int m_appliedGeometryPreset = HalfScan;
  bool m_fitDetector = false;
};

}  // namespace Tessarin::CT
