#pragma once
// Geometric calibration of a cone-beam sweep from the projections of a helical bead phantom.
//
// compute: extract the beads of every frame (when no points exist), track them, write "points.txt" and
// "phantom.txt", and when the track count equals the phantom's bead count run the calibration (per-frame poses
// from DLT and calibrated pose estimates with shared intrinsics, neighbour repair, sparse bundle adjustment,
// alignment to the phantom), write the result into the set's legacy geometry and save the result files.
// A frame's projection is K [R_j | t_j]: a phantom point X lands on pixel K (R_j X + t_j).
// Track t is phantom bead t; tracks are numbered from the largest mean image row, so the phantom must be imaged
// with bead 0 (the highest bead of the helix) lowest in the image (docs/calibration.md).
// Status of compute: 0 after a run whose results were saved, 1 failed run or save, 2 track and bead counts
// differ, 3 cancelled; on failure no result file is written and the geometry stays as it was.
// Tests: tests/calibration/ConeBeamCalibrationTest.cpp, tests/calibration/CalibrationSweepTest.cpp.
#include <Eigen/Core>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <span>
#include <vector>

#include "Lib/Algorithm.h"
#include "Lib/InPlaceWrites.h"
#include "geometry/VisionDeviceParameters.h"
#include "calibration/geometric/PointInfo.h"

namespace Tessarin {
class SharedImageSet;
class MemImage;
class Mask;
}  // namespace Tessarin

namespace Tessarin::CT {

class ConeBeamCalibration : public Algorithm, public InPlaceWriter {
public:
  using PointInfo = CT::PointInfo;
  static constexpr char const* kCategory = "CT.Calibration";

  struct Phantom {
    int spheres = 10;
    bool fromFile = false;
    double deltaHeight = 5;
    double deltaAngle = 12.5;
    double diameter = 120;
    bool doubleHelix = false;
    bool circular = false;
  };

  /// A phantom configuration the calibration panel offers by name (one helix, integer angle step).
  struct StandardPhantom {
    char const* name;
    int spheres;
    double deltaHeight;
    int deltaAngle;
    double diameter;
  };
  static std::span<StandardPhantom const> standardPhantoms();
  /// The beads of a built helix, in calibration order (bead 0 first); empty for a diameter or count that is
  /// not positive. Both helices of a double helix.
  static std::vector<Eigen::Vector3d> helixPoints(Phantom const& phantom);

  struct Statistics {
    std::vector<double> sourceRadialDeviation;
    std::vector<double> sourcePlaneDeviation;
    std::vector<double> detectorRadialDeviation;
    std::vector<double> detectorPlaneDeviation;
    std::vector<double> sourceAngleSteps;
    std::vector<double> detectorAngleSteps;
  };

  explicit ConeBeamCalibration(SharedImageSet* input);
  ~ConeBeamCalibration() override;

  static bool createCompatible(DataList const& data, Algorithm** out);

  void configure(Properties const* p) override;
  void configuration(Properties* p) const override;
  void compute() override;
  /// The input's geometry, written at the end of a run (a failed save of the results puts it back here too).
  InPlaceWrites writtenInPlace() const override { return {{}, {m_input}}; }
  void reset();

  bool extractPoints(int frame);
  int trackPoints();

  void imagePoints(std::vector<std::vector<PointInfo>>& points) const { points = m_imagePoints; }
  void imagePoints(int frame, std::vector<PointInfo>& points) const;
  void setImagePoints(std::vector<std::vector<PointInfo>> const& points);
  void setImagePoints(int frame, std::vector<PointInfo> const& points);
  void sortPoints();

  bool setPhantom(Phantom const& phantom);
  void setPhantomPoints(std::vector<Eigen::Vector3d> const& points, bool center);
  bool setInitialPoses(Eigen::Matrix3d const& K, std::vector<Eigen::Matrix3d> const& R,
                       std::vector<Eigen::Vector3d> const& t);
  void applyGeometry();

  bool saveImagePoints(std::string const& fileName);
  bool loadImagePoints(std::string const& fileName);
  bool savePhantom(std::string const& fileName) const;
  bool setPhantom(std::string const& fileName);

  bool saveCalibration(std::string const& folder) const;
  std::optional<Statistics> computeStatistics() const;
  void fitCylinder(MemImage const* volume, double* radius, Eigen::Vector3d* center, Eigen::Matrix3d* rotation,
                   double* residual);

  bool run(Progress* progress);
  void refinePose(std::vector<Eigen::Vector3d> const& objectPoints, std::vector<Eigen::Vector2d> const& imagePoints,
                  Eigen::Matrix3d const& K, Eigen::Matrix3d& R, Eigen::Vector3d& t);
  using RefinementData = std::tuple<std::vector<Eigen::Vector3d>, std::vector<Eigen::Vector2d>, Eigen::Matrix3d>;
  static void computeEpsRefinement(Eigen::VectorXd const& p, RefinementData const& data, Eigen::VectorXd& eps);
  static void computeJRefinement(Eigen::VectorXd const& p, RefinementData const& data, Eigen::MatrixXd& J);
  /// False (logged, nothing changed) when the results cannot be aligned.
  bool alignResults();
  /// Moves the results by the similarity T; false (logged, naming the frames, nothing changed) when the matrix
  /// of a frame does not decompose.
  bool transformResults(Eigen::Matrix4d const& T);

  /// Fixed data of the device-model fit; free entries of `parameters` and `objectPoints` are overwritten from
  /// the solver's vector on every evaluation.
  struct DeviceParametersOptimizationArguments {
    Vision::DeviceParameters parameters;
    int width = 0;
    int height = 0;
    Eigen::Matrix<std::uint8_t, Eigen::Dynamic, Eigen::Dynamic> visibility;  ///< frames x object points
    std::vector<std::vector<Eigen::Vector2d>> imagePoints;  ///< per frame, in ascending track order
    std::vector<Eigen::Vector3d> objectPoints;
    std::vector<bool> mask;  ///< 14 device bits, then x, y, z of every object point
  };
  /// Fits the C-arm device model to the bead observations (rigid iso stage, then every free quantity) and
  /// optionally replaces the calibration's matrices by the model's (DeviceParametersFit.cpp).
  bool optimizeDeviceParameters(std::vector<bool> const& mask, bool initializeFromMatrices, bool replaceMatrices);
  static void computeDeviceParametersEps(Eigen::VectorXd const& x, DeviceParametersOptimizationArguments const& a,
                                         Eigen::VectorXd& eps);
  static void computeDeviceParametersJ(Eigen::VectorXd const& x, DeviceParametersOptimizationArguments const& a,
                                       Eigen::MatrixXd& J);

  // Read by the calibration's user interface and the tests.
  Phantom const& phantom() const { return m_phantom; }
  std::vector<Eigen::Vector3d> const& phantomPoints() const { return m_phantomPoints; }
  std::vector<Eigen::Vector3d> const& objectPoints() const { return m_objectPoints; }
  Eigen::Matrix3d const& intrinsics() const { return m_intrinsics; }
  Eigen::Matrix3d const& initialIntrinsics() const { return m_initialIntrinsics; }
  std::vector<Eigen::Matrix3d> const& rotations() const { return m_rotations; }
  std::vector<Eigen::Vector3d> const& translations() const { return m_translations; }
  double meanReprojectionError() const { return m_meanReprojectionError; }
  std::vector<double> const& errorHistory() const { return m_errorHistory; }
  Vision::DeviceParameters const& deviceParameters() const { return m_deviceParameters; }
  /// True once a run fitted or optimised the device parameters ("fitDeviceParameters",
  /// "optimizeDeviceParameters"): only then does saveCalibration write "deviceParameters.xml".
  bool deviceParametersFitted() const { return m_deviceParametersFitted; }
  std::string const& outputFolder() const { return m_outputFolder; }
  std::string const& pointsFile() const { return m_pointsFile; }
  std::string const& phantomFile() const { return m_phantomFile; }
  int numFrames() const { return m_numFrames; }
  SharedImageSet* input() const { return m_input; }
  /// The source circle of the last device-parameter fit: centre, radius, orientation (rows: in-plane axes, normal).
  Eigen::Vector3d const& sourceCircleCenter() const { return m_sourceCircleCenter; }
  double sourceCircleRadius() const { return m_sourceCircleRadius; }
  Eigen::Matrix3d const& sourceCircleRotation() const { return m_sourceCircleRotation; }

  /// One parameter by its configuration key, for the calibration's user interface: unlike configure, nothing
  /// else is touched (no phantom rebuild, no points reload). Numbers and switches alike as double; false or
  /// nullopt for a key that is not a plain parameter.
  bool setParameter(std::string const& key, double value);
  std::optional<double> parameter(std::string const& key) const;
  void setOutputFolder(std::string const& folder) { m_outputFolder = folder; }

  // Switches the calibration's user interface sets directly.
  int m_debugLevel = 0;
  bool m_useInitialIntrinsics = false;
  bool m_principalPointAtCenter = false;
  bool m_flipX = false;
  bool m_flipY = false;
  bool m_alignResults = true;
  bool m_deletePoints = false;
  bool m_removeDuplicatePoints = false;
  double m_aspectRatio = 1.0;
  Eigen::Matrix3d m_initialIntrinsics = Eigen::Matrix3d::Identity();
  std::vector<bool> m_deviceParameterSelection;
  bool m_useDeviceParameterSelection = false;

private:
  void extractFrame(int frame, Mask const* mask);
  /// The set's mask for all frames (that of its focus frame), or null.
  std::shared_ptr<Mask> setMask() const;
  bool debugFile(std::string const& name, std::string const& content) const;

  SharedImageSet* m_input = nullptr;
  std::vector<std::vector<PointInfo>> m_imagePoints;
  std::vector<Eigen::Vector3d> m_phantomPoints;
  std::vector<Eigen::Vector3d> m_objectPoints;
  Vision::DeviceParameters m_deviceParameters;
  /// Whether m_deviceParameters hold a fit of this run's poses (else they are placeholders, not saved).
  bool m_deviceParametersFitted = false;
  int m_width = 0;
  int m_height = 0;
  double m_pixelSize = 0.24;
  double m_fixedSrcPatDist = 0;
  Eigen::Matrix3d m_intrinsics = Eigen::Matrix3d::Identity();
  std::vector<Eigen::Matrix3d> m_rotations;
  std::vector<Eigen::Vector3d> m_translations;
  bool m_optimizeDeviceParameters = false;
  bool m_optimizePoints = true;
  bool m_hasInitialPoses = false;
  bool m_fitDeviceParameters = false;
  bool m_alignMatricesToDeviceParameters = true;
  double m_meanReprojectionError = 0;
  int m_numFrames = 0;
  double m_radThreshold = 1.2;
  double m_minDiameter = 7;
  double m_maxDiameter = 30;
  double m_gradientThreshold = 0.08;
  double m_isoThreshold = 0.8;
  int m_minTrackLength = 2;
  int m_matchingThreshold = 10;
  int m_pointTolerance = 4;
  double m_pointContrast = 0.05;
  bool m_joinTracks = true;
  bool m_checkConvexity = false;
  bool m_contrastEnhancement = false;
  bool m_completeTracksWithMirrorPoints = false;
  float m_deletedPointsMaxDist = 0.0001f;
  float m_duplicatePointsMaxDist = 0.5f;
  std::string m_pointsFile;
  Phantom m_phantom;
  std::string m_phantomFile;
  std::string m_unreadPhantomFile;  ///< a configured phantom file that could not be read
  std::string m_outputFolder;
  Eigen::Vector3d m_sourceCircleCenter = Eigen::Vector3d::Zero();
  double m_sourceCircleRadius = 0;
  Eigen::Matrix3d m_sourceCircleRotation = Eigen::Matrix3d::Identity();
  std::vector<double> m_errorHistory;
};

}  // namespace Tessarin::CT
