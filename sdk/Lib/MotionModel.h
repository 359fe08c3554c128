#pragma once
// Smooth rigid motion over the frames of a sequence, described by a few control points.
//
// The model has "numControlPoints" control points N, each a six-value pose (Pose.h layout: tx, ty, tz in mm,
// rx, ry, rz in degrees) at a location in [0, 1]; frame f of n sits at f / (n - 1) (0 for a single frame).
// A frame's pose interpolates linearly between the two control points around it (outside the first or last
// location it takes that point's pose); in "blockMode" it takes the pose of the last control point at or
// before it, so the motion is piecewise constant.
// Which values are free (what an optimiser varies, see applyParameters):
// - "useFirstControlPoint" / "useLastControlPoint" false pin the first / last point to the identity;
// - "linkLastCPWithPrevious" makes the last point repeat the one before it (not free either);
// - "optimizeCPPositions" frees the locations of the inner points 1 … N-2 (otherwise evenly spaced,
//   i / (N - 1)); free locations are clamped to [0, 1] and the points are taken in location order.
// signalParametersChanged fires when any of the six settings changes. Tests: tests/geometry/MotionModelTest.cpp.
#include <Eigen/Core>

#include <vector>

#include "Core/Configurable.h"
#include "Core/Parameter.h"

namespace Tessarin {

class MotionModel : public Configurable {
public:
  /// A model over `numFrames` frames (at least 1), every frame at rest.
  explicit MotionModel(int numFrames = 1);
  MotionModel(MotionModel const& other) = default;
  MotionModel& operator=(MotionModel const& other) = default;
  ~MotionModel() override = default;

  int numberOfFrames() const { return m_numFrames; }
  /// Changes the frame count; the per-frame motion returns to rest.
  void setNumberOfFrames(int numFrames);

  /// Free control points c (six values each) and free locations l: applyParameters takes 6c + l values.
  int numberOfControlPointsToOptimize() const;
  int numberOfControlPointLocationsToOptimize() const;
  int numberOfParameters() const {
    return 6 * numberOfControlPointsToOptimize() + numberOfControlPointLocationsToOptimize();
  }

  /// Sets the per-frame motion from 6 values per free control point followed by one per free location.
  /// A count other than numberOfParameters() is refused (logged, motion unchanged): false then.
  bool applyParameters(int count, double const* values);
  /// What applyParameters would store, for `numFrames` frames, without changing the model; empty when
  /// the count is wrong or numFrames < 1.
  std::vector<Eigen::Matrix4d> computeMatrices(int count, double const* values, int numFrames) const;

  /// The per-frame motion left by the last applyParameters (identities before).
  std::vector<Eigen::Matrix4d> const& matrices() const { return m_matrices; }
  /// The parameter vector whose motion comes nearest to `matrices` (one per frame), in least squares over
  /// the frames' six pose values (the poses are linear in the control-point poses); free inner locations
  /// are evenly spaced. The model then holds that motion. Empty, model unchanged, for a matrix count other
  /// than the frame count.
  std::vector<double> fit(std::vector<Eigen::Matrix4d> const& matrices);

  /// Same six settings and frame count.
  bool operator==(MotionModel const& other) const;
  bool operator!=(MotionModel const& other) const { return !(*this == other); }

  Parameter<int> p_numControlPoints{"numControlPoints", 3, this};
  Parameter<bool> p_useFirstControlPoint{"useFirstControlPoint", true, this};
  Parameter<bool> p_useLastControlPoint{"useLastControlPoint", true, this};
  Parameter<bool> p_optimizeCPPositions{"optimizeCPPositions", false, this};
  Parameter<bool> p_linkLastCPWithPrevious{"linkLastCPWithPrevious", false, this};
  Parameter<bool> p_blockMode{"blockMode", false, this};

private:
  enum class Role { Free, Identity, LinkedToPrevious };
  /// Control-point count used for the computation (a count below 1 counts as 1).
  int controlPointCount() const;
  std::vector<Role> roles() const;

  int m_numFrames = 1;
  std::vector<Eigen::Matrix4d> m_matrices;
};

}  // namespace Tessarin
