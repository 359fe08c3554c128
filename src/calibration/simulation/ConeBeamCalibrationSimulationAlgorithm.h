#pragma once
// Synthetic calibration acquisitions with known ground truth: bead markers (from point clouds, or a generated
// helix) are optionally jittered, voxelised (ConeBeamCalibrationPhantomUtils) at their world position,
// projected along a legacy geometry by the cone-beam simulation, and frame by frame a lens distortion and a
// random free-form distortion are baked in, while the marker projections without and with distortion are
// recorded (image-centred mm, y down: pixel = projection / spacing + (size - 1) / 2).
//
// Status of compute: 0 success; 1 failure (no phantom record, volume of 2^30 voxels or more, simulation or
// baking failed); 2 no clouds, clouds without points, or radius and value lists that do not match the clouds;
// 3 cancelled. Only a successful run hands anything over. "seed" makes the jitter, the random distortion and
// the photon noise reproducible (unset: a new seed every run).
// In the algorithm factory (menu "CT;Cone-beam Calibration Simulation"; made from no data or from point clouds).
// Needs the OpenGL context current.
// Tests: tests/calibration/CalibrationSimulationTest.cpp.
#include <Eigen/Core>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Core/Parameter.h"
#include "Lib/Algorithm.h"
#include "geometry/ConeBeamGeometry.h"

namespace Tessarin {
class PointCloud;
class SharedImageSet;
}  // namespace Tessarin

namespace Tessarin::CT {

class ConeBeamGeometryAlgorithm;

class ConeBeamCalibrationSimulationAlgorithm : public Algorithm {
public:
  static constexpr char const* kCategory = "CT.Calibration.Simulation";

  enum PhantomSource : int { PointClouds = 0, PhantomGeneration = 1 };

  /// The generated helix: bead k at angle (k + 1) deltaPitchRad, z = (k + 1) deltaPitchZ - N deltaPitchZ / 2.
  struct SimulationPhantom {
    std::uint64_t N = 24;
    double deltaPitchZ = 8.0;
    double radius = 50.0;
    double deltaPitchRad = 0.2731819698773733;  // 2 pi / 23
    double markerRadius = 2.5;
    int huVal = 3025;
  };

  using Points2 = std::vector<std::vector<Eigen::Vector2d>>;

  ConeBeamCalibrationSimulationAlgorithm();
  /// The clouds are borrowed and must outlive the algorithm.
  explicit ConeBeamCalibrationSimulationAlgorithm(std::vector<PointCloud*> const& clouds);
  ~ConeBeamCalibrationSimulationAlgorithm() override;

  /// True for an empty list (phantom generation) or a list of point clouds only.
  static bool createCompatible(DataList const& data, Algorithm** algorithm);

  void configure(Properties const* p) override;
  void configuration(Properties* p) const override;
  void compute() override;
  /// After a successful compute: the deformation maps (if kept), the generated cloud, the phantom volume,
  /// the distorted and the undistorted projections.
  OwningDataList takeOutput() override;

  Points2 const& markerProjectionNoDistortion() const { return m_markerProjectionNoDistortion; }
  Points2 const& markerProjectionDistortion() const { return m_markerProjectionDistortion; }
  /// Where the beads as designed (the input clouds' points, before the jitter) land by the geometry the sweep
  /// was simulated with, undistorted: the estimate a calibration of these frames starts from (image mm).
  Points2 const& markerInitialEstimationProjection() const { return m_markerInitialEstimationProjection; }
  std::array<double, 5> const& distCoeffs() const { return m_distCoeffs; }
  std::vector<PointCloud*> const& inputPointClouds() const { return m_inputPointClouds; }
  /// The markers of the last run, jitter included (world mm), in cloud and point order.
  std::vector<Eigen::Vector3d> const& markerPositions() const { return m_markerPositions; }
  SharedImageSet* projData() const { return m_projData.get(); }
  SharedImageSet* projDataNoDistortion() const { return m_projDataNoDistortion.get(); }
  SharedImageSet* phantomVolume() const { return m_phantomVolume.get(); }
  SharedImageSet* deformationMaps() const { return m_deformationMaps.get(); }
  ConeBeamGeometryAlgorithm* coneBeamGeomAlg() const { return m_coneBeamGeomAlg.get(); }
  ConeBeamGeometry& geometry() { return m_geometry; }
  SimulationPhantom const* phantom() const { return m_phantom.get(); }
  int mode() const { return m_mode; }

  Parameter<std::optional<unsigned long long>> p_seed{"seed", std::nullopt, this};
  /// In phantom generation, the name of a phantom configuration the calibration offers ("Veterinary 121.8 CCW",
  /// ...): the beads are then that configuration's helix in calibration order (bead 0 imaged lowest), with the
  /// radius and value of the "Phantom" block, so that a calibration with the same configuration needs no
  /// phantom file. Empty: the "Phantom" block's helix.
  Parameter<std::string> p_phantomConfiguration{"phantomConfiguration", "", this};

private:
  void init();
  /// Lens and random distortion of every frame and the marker projections; false after a failure.
  bool processFrames(std::vector<Eigen::Vector3d> const& markers, std::vector<Eigen::Vector3d> const& designed,
                     std::uint64_t seed);

  int m_mode = PhantomGeneration;
  ConeBeamGeometry m_geometry;
  std::unique_ptr<ConeBeamGeometryAlgorithm> m_coneBeamGeomAlg;
  std::unique_ptr<SharedImageSet> m_projData;
  std::unique_ptr<SharedImageSet> m_projDataNoDistortion;
  std::unique_ptr<SharedImageSet> m_phantomVolume;
  std::vector<std::unique_ptr<PointCloud>> m_generatedPointClouds;
  std::vector<PointCloud*> m_inputPointClouds;
  Points2 m_markerProjectionNoDistortion;
  Points2 m_markerProjectionDistortion;
  Points2 m_markerInitialEstimationProjection;
  Eigen::Vector3d m_spacing{0.5, 0.5, 0.5};
  double m_phantomNoiseStd = 0.1;
  std::vector<double> m_markerRadii;
  std::vector<int> m_huValues;
  bool m_exportDeformationMaps = false;
  bool m_addCameraDistortion = true;
  std::array<double, 5> m_distCoeffs{-0.9, 0.6, 0, 0, -0.5};
  bool m_centerPhantom = true;
  Eigen::Vector3d m_isoOffset = Eigen::Vector3d::Zero();
  bool m_addElecMagDistortion = false;
  Eigen::Vector2i m_electroMagneticFfdSubdivision{9, 9};
  double m_electroMagneticNoiseStd = 5.0;
  int m_width = 1024;
  int m_height = 1024;
  int m_numberOfFrames = 5;
  bool m_addPoissonNoise = true;
  std::unique_ptr<SharedImageSet> m_deformationMaps;
  std::unique_ptr<SimulationPhantom> m_phantom;
  std::vector<Eigen::Vector3d> m_markerPositions;
  bool m_outputReady = false;
};

}  // namespace Tessarin::CT
