#pragma once
// Sparse bundle adjustment of a calibration: the shared intrinsics (f, cx, cy), a pose per camera and the bead
// positions, so that u = f·Xc.x/Xc.z + cx and v = a·f·Xc.y/Xc.z + cy (Xc = R X + t, a fixed aspect ratio) fall on
// the observations. Damped Gauss-Newton on the full normal equations, H + μ·diag(H), stored in a fixed pattern
// (every camera coupled with every point) ordered once by SYMAMD and factorised by sparse LDLᵀ each iteration;
// μ follows the gain ratio. Rotations are updated on the left: R ← R(ω)·R.
// Status of run: -1 not initialised, bad pairing or failed factorisation; 0 iteration limit, target error or
// nothing to do; 1 gradient below threshold; 2 step below threshold; 3 last accepted decrease below minChange
// times the error before it; 4 cancelled.
// Tests: tests/calibration/BundleAdjustmentTest.cpp.
#include <Eigen/Core>

#include <cstdint>
#include <vector>

namespace Tessarin {

class Progress;

template <int CameraParameters, int PointParameters, int SharedParameters>
class BundleAdjustmentCommon {
  static_assert(CameraParameters == 6 && PointParameters == 3 && SharedParameters == 3,
                "only the calibration's camera model is implemented");

public:
  using Matrix3 = Eigen::Matrix3d;
  using Vector3 = Eigen::Vector3d;
  using Visibility = Eigen::Matrix<std::uint8_t, Eigen::Dynamic, Eigen::Dynamic>;
  static constexpr int kCancelled = 4;

  BundleAdjustmentCommon() = default;
  ~BundleAdjustmentCommon() = default;
  BundleAdjustmentCommon(BundleAdjustmentCommon const&) = delete;
  BundleAdjustmentCommon& operator=(BundleAdjustmentCommon const&) = delete;

  void init(int numCameras, int numPoints);
  void reset();
  int run(Matrix3& K, std::vector<Matrix3>& R, std::vector<Vector3>& t, std::vector<Vector3>& X,
          std::vector<std::vector<Eigen::Vector2d>> const& observations, Visibility const& visibility,
          int maxIterations, double targetError, double minChange, double gradientThreshold, double updateThreshold,
          Progress* progress);

  bool initialised = false;
  int verbosity = 0;
  int numCameras = 0;
  int numPoints = 0;
  int numParameters = 0;
  bool optimizePoints = true;
  double aspectRatio = 1.0;

  /// Damping of the last iteration (for tests of the damping rule) and the number of iterations done.
  double lastDamping = 0;
  int iterations = 0;
  std::vector<double> dampingHistory;

private:
  void computeJtJPermutation();
  void setupSparseJtJ();
  int run_internal(int maxIterations, double targetError, double minChange, double gradientThreshold,
                   double updateThreshold, Progress* progress);
  double computeError();
  void buildNormalEquations();
  void fillSparseJtJ(double mu);
  void updateParameters(Eigen::VectorXd const& delta);
  bool coupled(int a, int b) const;
  double entry(int a, int b) const;

  std::vector<int> colPointers, rowIndices, Lp, Li, parent, Lnz, flag, pattern, ordering, spareOrdering;
  std::vector<double> values, Lx, D, Y;
  std::vector<Eigen::Matrix<double, 6, 6>> cameraBlocks;
  std::vector<Matrix3> pointBlocks;
  std::vector<Eigen::Matrix<double, 6, 3>> cameraPointBlocks;
  Matrix3 intrinsicBlock = Matrix3::Zero();
  std::vector<Eigen::Matrix<double, 3, 6>> intrinsicCameraBlocks;
  std::vector<Matrix3> intrinsicPointBlocks;
  Eigen::VectorXd residuals, cameraGradient, pointGradient, step, permutedStep, gradient, diagonal;
  Vector3 intrinsicGradient = Vector3::Zero();
  Matrix3 K = Matrix3::Identity(), savedK = Matrix3::Identity();
  std::vector<Matrix3> R, savedR;
  std::vector<Vector3> t, savedT, X, savedX;
  std::vector<std::vector<Eigen::Vector2d>> observations;
  Visibility visibility;
};

extern template class BundleAdjustmentCommon<6, 3, 3>;

}  // namespace Tessarin
