#pragma once
// Per-frame motion analysis for the frame-by-frame 2D-3D registration: from the similarity before and
// after a frame's optimisation it decides whether the frame really moved (relative improvement above
// 0.5 %), keeps those ratios in percent, tags moving frames in the legacy frame parameters and, when the
// sequence started with known iso poses (the ground truth), measures how much of that motion is left.
// Poses are Pose::matToEuler's six values; the ground truth is stored parameter-major (p_k of frame i
// at k * N + i) and is empty when no parameter of any frame exceeded 1e-7 at construction.
// Tests: tests/registration/SequentialMotionTest.cpp.
#include <Eigen/Core>

#include <vector>

namespace Tessarin {
class SharedImageSet;
}

namespace Tessarin::CT {

class SequentialMotion {
public:
  explicit SequentialMotion(SharedImageSet& shots);

  /// ratio = after / before - 1 (mode 0), or (after - 0.5) * 2.2 * (after / before - 1); 0 unless
  /// before > 0. Stores 100 * ratio; true when the frame counts as moving. Frames outside 0..N-1: false.
  bool setSimRatio(int frame, double before, double after, int mode);
  void clear();
  /// Re-tags the listed frames from their stored ratios (a frame without a stored ratio did not move)
  /// and keeps only the moving ones, with their matrices.
  void chooseFramesToUse(std::vector<int>& frames, std::vector<Eigen::Matrix4d>& matrices);
  /// Per frame whether the ground truth differs from the previous frame's (frame 0 against the last);
  /// empty without ground truth (outputs untouched then).
  std::vector<bool> analyzeGroundTruth(std::vector<bool>* absoluteMotion, std::vector<double>* relativeSum,
                                       std::vector<double>* absoluteSum) const;
  /// Mean absolute difference of the current poses to the ground truth: of one parameter (0..5) or of all
  /// six (any other value). Without ground truth the mean absolute current pose parameter.
  double computeError(int parameter, bool absolute, bool skipCounts);
  void printLastFirstDiff(double const* pose) const;

  double motionThreshold() const { return m_threshold; }
  void setMotionThreshold(double t) { m_threshold = t; }
  std::vector<double> const& groundTruth() const { return m_groundTruth; }
  std::vector<std::vector<double>> const& similarityTable() const { return m_table; }
  std::vector<double> const& history() const { return m_history; }

private:
  int frameCount() const;
  std::vector<double> currentPose(int frame) const;
  double ratioPercent(int frame) const;

  SharedImageSet& m_shots;
  double m_threshold = 0.005;
  std::vector<double> m_groundTruth;
  std::vector<std::vector<double>> m_table;
  std::vector<double> m_history;
};

}  // namespace Tessarin::CT
