#pragma once
// The per-frame preprocessing engine of acquisition loading: converts raw unsigned 16-bit detector frames of
// an image set in place, one thread-pool task per frame, while later frames are still being read.
//
// Per pixel (valid: outside the defect mask and inside the frame's own mask; raw v below the raw maximum R):
//   c0 = max(v - offset, 0); one gain map: c = c0 G0 / (g - offset); several: the gain interpolated linearly
//   in the value between the two maps bracketing c0 (extrapolated with the nearest two), clamped to [0, R]
//   log mode:  out = scalingFactor * ln(maxValue / (c + shift)), 65535 for c + shift < 1, then the optional
//              water pre-correction polynomial of out / 65535; raw mode: out = (c + shift) * scalingFactor;
//   stored truncated and held within 0 .. 65535.
// Defective pixels are then closed from their 4-neighbours (gap closing), and the frame is cropped,
// downsampled, rotated and mirrored (LoadTransform.h).
//
// A run: init(n, true) fixes the scaling from bitDepth or airValue when one is set (frames are converted as
// they are scheduled), else scheduled frames only have their corrected range measured and process() derives
// the scaling from the overall range and converts all frames. A frame that cannot be converted (a zero gain
// between two maps, a frame or map of the wrong size or type) keeps its raw pixels, is logged and listed in
// failedFrames(); the other frames go on and status() reports 1. Tests: tests/preprocessing/EngineTest.cpp.
#include "Core/Configurable.h"
#include "Core/ThreadPool.h"
#include "Lib/Progress.h"
#include "Lib/SharedImageSet.h"
#include "Lib/TypedImage.h"

#include <Eigen/Core>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace Tessarin::CT {

class ProjectionPreProcessing : public Configurable {
public:
  explicit ProjectionPreProcessing(SharedImageSet& imageSet);
  ~ProjectionPreProcessing() override;
  ProjectionPreProcessing(ProjectionPreProcessing const&) = delete;
  ProjectionPreProcessing& operator=(ProjectionPreProcessing const&) = delete;

  void configure(Properties const* p) override;
  void configuration(Properties* p) const override;
  /// Load options in the loader's codes: rotation 0 none, 1 right, 2 left, 3 half turn (both flips); flip
  /// 0 none, 1 horizontal, 2 vertical.
  void options(bool& rawValues, bool& downsample, int& rotation, int& flip) const;

  /// Borrowed maps of frame size; null or empty arguments leave the previous maps.
  void setOffsetMap(TypedImage<float>* map);
  void setGainMaps(std::vector<TypedImage<float>*> const& maps);
  /// Mean of each gain map over the usable pixels (all pixels when the mask leaves none), the maps sorted
  /// by ascending mean.
  void computeGlobalGain();
  /// A defect mask of the 16-bit image: 1 where the value is below the threshold.
  void setMask(MemImage const* image, int threshold);
  /// Closes the defective pixels of a one-channel 16-bit frame from their usable 4-neighbours (truncated
  /// mean), pass by pass until none is left or a pass fills nothing; returns the number filled.
  static int applyMask(MemImage* frame, TypedImage<unsigned char> const* mask);

  void init(int frameCount, bool useThreadPool);
  /// Converts frame i on the pool (nothing without one).
  void scheduleFrame(int frame);
  /// Waits for the scheduled frames and closes the run (see the class comment).
  void process(Progress* progress);
  /// The conversion of one frame (what a scheduled task runs).
  void processFrame(int frame);

  /// 0 when every frame was converted, 1 when some failed (see failedFrames).
  int status() const;
  std::vector<int> failedFrames() const;

  // State (the loader writes several of these directly).
  SharedImageSet& imageSet;
  std::vector<double> frameMin, frameMax;
  std::vector<double> waterPreCorrectCoeffs;
  double minValue = 0.0;
  double maxValue = 0.0;
  double maxTextureValue = 0.0;
  TypedImage<unsigned char>* mask = nullptr;
  bool ownsMask = false;
  bool loadOrigVal = false;
  bool loadRotateRight = false;
  bool loadRotateLeft = false;
  bool loadFlipHorizontal = false;
  bool loadFlipVertical = false;
  bool loadDownsample = false;
  bool finalPass = true;
  bool scalingFixed = true;
  double scalingFactor = 1.0;
  double shift = 0.0;
  Eigen::Vector4i loadCropping = Eigen::Vector4i::Zero();
  TypedImage<float>* offsetMap = nullptr;
  std::vector<TypedImage<float>*> gainMaps;
  std::vector<double> globalGains;
  int bitDepth = -1;
  int airValue = 0;
  std::mutex frameMutex;
  std::unique_ptr<Threading::ThreadPool> threadPool;

private:
  double rawMaximum() const;
  void applyScaling(double logRange);
  /// Corrects (and with `convert` converts) the frame; min and max of the valid corrected values inside the
  /// kept region [x0, x1) x [y0, y1). Throws std::runtime_error "Gain is zero".
  template <typename T>
  void convertFrame(TypedImage<T>* frame, bool convert, double& min, double& max, Mask const* frameMask,
                    Eigen::Vector4i const& region);
  void recordFailure(int frame, std::string const& why);
  void convertAll(Progress* progress, bool checkCancel, bool& cancelled, std::vector<int> const& skip);

  mutable std::mutex m_failureMutex;
  std::vector<int> m_failedFrames;
  std::optional<double> m_globalScalingBase;
};

}  // namespace Tessarin::CT
