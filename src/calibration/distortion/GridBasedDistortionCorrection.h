#pragma once
// Removes the geometric distortion of X-ray frames from shots of a regular bead grid, in place on the input
// set. Its first step (prepareProjections, run by compute and "detectGrid", never at creation) makes one
// 1024 x 1024 float working frame per input frame (the detector's circular field of view centred, the disc
// spanning 80 % of the width, the outside filled from the disc). The action "detectGrid" finds the beads (closing road or Hough road), the grid's pitch, orientation and origin from
// Radon transforms, gives every bead a lattice position and fits one lattice map per frame (lattice
// (column, row, 1) to world), and refines the bead centres against a bead template. compute then optionally
// adds beads at lattice holes, inpaints the beads, builds a dense displacement field per frame (measured bead
// offsets where they agree with a Zernike model of the field, the model elsewhere) and bakes it into the
// input frames. compute works on copies and replaces the input frames only once the bake succeeded: a failed
// run leaves the input as it was. All positions are world coordinates of the image plane (mm).
// Registered as "GridBasedDistortionCorrection" ("CT;Grid Based Distortion Correction").
// Tests: tests/calibration/GridBasedDistortionCorrectionTest.cpp.
#include "calibration/distortion/GridBasedDistortionCorrectionUtils.h"

#include "Core/Parameter.h"
#include "Core/Signal.h"
#include "Lib/Algorithm.h"
#include "Lib/Tensor.h"

#include <Eigen/Core>

#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace Tessarin {
class SharedImage;
class SharedImageSet;
}  // namespace Tessarin

namespace Tessarin::CT {

class GridBasedDistortionCorrection : public Algorithm {
public:
  using BeadDetection = GridBasedDistortionCorrectionUtils::BeadDetection;
  using Detections = std::vector<std::vector<BeadDetection>>;

  enum BeadDetectionMode : int { HoughTransform = 0, MorphologicalClosing = 1, None = 2 };

  explicit GridBasedDistortionCorrection(SharedImageSet& projections);
  ~GridBasedDistortionCorrection() override;

  /// Exactly one image set in the list, and an X-ray set among it.
  static bool createCompatible(DataList const& data, Algorithm** out);

  void compute() override;
  /// With "debugMode": the bead images, the coarse sinograms and the inpainting mask, in this order.
  OwningDataList takeOutput() override;

  /// Makes the working frames, once (a second call keeps them): Success, Cancelled (the progress read once a
  /// frame) or Error (no frames, a frame that cannot be resampled). Every step below that reads the working
  /// frames needs them; before this, preparedProjections() is null and no point is inside a frame's disc.
  int prepareProjections();
  int detectGrid();
  int addMissingDetections();

  // Steps of the detection and the correction, public for the controller and the tests.
  int detectBeadsHoughTransform();
  int computeBeadImageHough();
  /// False on success.
  bool computeBeadImageMorphologicalClosing(int radius);
  int detectBeadsBasedOnGridParams();
  void filterToInsideCircle(int frame, std::vector<BeadDetection>& beads) const;
  int getGridParams();
  /// UnusableInput, logged, when no frame's bead image holds a peak well above its typical level: such a set
  /// shows no beads, and the grid search would spend minutes on noise.
  int refuseWithoutBeads();
  void updateCorrespondences(bool erase);
  void fitFromCorrespondences();
  void cleanDetections();
  static void cleanDetectionsFrame(SharedImage& frame, std::vector<BeadDetection>& beads, double sizeFactor,
                                   std::optional<double> radius);
  /// Inpaints the beads of the mask into the input frames (an action of its own); compute inpaints copies.
  int inpaintBeads();
  /// The same into `frames`, one per input frame (a frame that fails stops the run, status logged).
  int inpaintBeads(SharedImageSet& frames);
  void setBeadsCenters(Detections detections);
  /// Attaches each frame's displacement field to the input frames; compute attaches them to copies.
  int createDeformation();
  /// The same onto `frames`. A frame without a lattice map, without an assigned bead or with fewer than
  /// kMinimumNodes measured nodes gets no deformation and a warning; when no frame gets one the result is 1.
  int createDeformation(SharedImageSet& frames);
  /// Measured nodes a frame needs for its field: the Zernike model has 21 terms per component.
  static constexpr int kMinimumNodes = 21;
  /// Mirrors frame `frame` along its x axis, in the input and the working sets, with its beads and lattice map.
  void flipProjection(int frame);
  /// Whether the world point lies in prepared frame `frame`'s field-of-view disc (texture radius 0.4).
  bool isInsideCropRadius(Eigen::Vector2d const& point, int frame) const;

  /// The upper median of the radii (0 for none), and that of every frame.
  static double computeMedianRadius(std::vector<BeadDetection> const& beads);
  static std::vector<double> computeMedianRadii(Detections const& detections);

  std::optional<Detections> const& detections() const { return m_detections; }
  std::vector<std::optional<Eigen::Matrix3d>> const& latticeHomographies() const { return m_latticeHomographies; }
  void setLatticeHomographies(std::vector<std::optional<Eigen::Matrix3d>> h) { m_latticeHomographies = std::move(h); }
  SharedImageSet* preparedProjections() const { return m_preparedProjections.get(); }
  SharedImageSet* beadImages() const { return m_beadImages.get(); }
  SharedImageSet* radonImages() const { return m_radonImages.get(); }
  SharedImageSet* inpaintingMask() const { return m_inpaintingMask.get(); }
  /// Similarity of each candidate period, and the periods (pixels of the prepared frame).
  std::pair<Tensor<1> const*, Tensor<1> const*> similarityCurve() const {
    return {m_similarityCurve.first.get(), m_similarityCurve.second.get()};
  }

  Parameter<int> p_beadDetectionMode{"beadDetectionMode", MorphologicalClosing, this};
  Parameter<bool> p_applyDeformation{"applyDeformation", true, this};
  Parameter<bool> p_cleanBeads{"cleanBeads", true, this};
  Parameter<bool> p_inpaintBeads{"inpaintBeads", true, this};
  Parameter<double> p_maxRelativeDistortion{"maxRelativeDistortion", 0.25, this};
  Parameter<bool> p_debugMode{"debugMode", false, this};
  Parameter<bool> p_addMissingDetections{"addMissingDetections", false, this};

  Signal<> detectionsChanged;
  Signal<> gridChanged;
  Signal<> similarityCurveChanged;

private:
  /// Whether the run's progress was cancelled: the loops over the frames read it once a frame.
  bool cancelRequested() const;
  /// Scale of prepared frame i: pixels per world unit.
  double preparedScale(int frame) const;
  bool insidePreparedDisc(int frame, Eigen::Vector2d const& point) const;

  std::optional<Detections> m_detections;
  SharedImageSet& m_inputProjections;
  std::vector<std::optional<Eigen::Matrix3d>> m_latticeHomographies;
  std::unique_ptr<SharedImageSet> m_preparedProjections;
  std::unique_ptr<SharedImageSet> m_beadImages;
  std::unique_ptr<SharedImageSet> m_radonImages;
  std::unique_ptr<SharedImageSet> m_inpaintingMask;
  std::pair<std::unique_ptr<Tensor<1>>, std::unique_ptr<Tensor<1>>> m_similarityCurve;
};

}  // namespace Tessarin::CT
