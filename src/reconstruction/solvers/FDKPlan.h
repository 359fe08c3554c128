#pragma once
// What the stages of an FDK solve share: the plan one solve fills in as it goes, and the helpers more than one
// stage file needs. Internal to the solver's files (FDK*.cpp).
//
// The stages, each in a file of its own, in the order a solve runs them:
//   FDKPlan.cpp           checks, paddings (FDK::planPasses); once the grid is set, scales, U, blocks (planScale)
//   FDKGrid.cpp           the grid the passes write, turned when the rotation axis is not its z (FDK::prepareGrid,
//                         FDK::turnBack)
//   FDKFilter.cpp         the ramp kernel, the weight leaves and formulas, the CPU filter workers
//   FDKNormaliser.cpp     the choice of normaliser, its volume or its share of the passes, the final division
//   FDKBackprojection.cpp the filtered frames back-projected into the grid, whole set or block by block
// FDK.cpp holds the solver's parameters and solveImpl, FDKFilterCache.cpp the whole-set mode's cache.
#include "reconstruction/solvers/FDK.h"

#include "Lib/Progress.h"
#include "Lib/SharedImageSet.h"
#include "geometry/DetectorPropertiesDataComponent.h"
#include "reconstruction/projector/GlCBCTProjector.h"
#include "reconstruction/weights/GeometricLeaves.h"
#include "reconstruction/weights/ProjectionGeometry.h"

#include <Eigen/Core>

#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace Tessarin {
class MemImage;
class SharedImage;
}

namespace Tessarin::ImageMath {
class ExprBase;
}

namespace Tessarin::CT::fdk {

inline constexpr char const* kCategory = "CT.Solver.FDK";
inline constexpr double kPi = 3.141592653589793;
// Slices of a normaliser that is the same in every slice. More than one: a one-slice image is a 2-D texture on
// the GPU, which the normalisation's linear read of another grid does not take.
inline constexpr int kPlanarSlices = 4;

// A solve's state, filled in stage by stage; each stage reads what the ones before it decided.
struct Plan {
  // Input.
  CBCTProjector const* A = nullptr;
  GlCBCTProjector const* gl = nullptr;  // A when it is the GPU projector, else null
  SharedImageSet const* b = nullptr;
  // The grid the passes write: the problem's, or (turned) the same box with its axes turned so that the
  // rotation axis is its z, written back into the problem's at the end.
  SharedImageSet* x = nullptr;
  std::unique_ptr<SharedImageSet> turned;
  int axis = -1;  // the problem's grid's axis the rotation axis runs along, -1 for none
  bool wasTurned = false;
  // The solver's settings for this solve.
  int weights = 0;  // FDK::AdditionalWeights
  bool normalize = true;
  int subsetSize = 0;
  bool wholeSet() const { return subsetSize < 1; }
  // The frames and the detector.
  std::vector<int> frames;  // the selected ones
  int N = 0;
  ImageDescriptor frameDesc;
  int W = 0;
  Weights::Trajectory trajectory;
  double pitchX = 0, pitchY = 0, s = 0;  // s: the detector pixel magnified to the iso-centre
  Weights::ScanFrames scan;
  bool fullTurn = false;
  double meanShare = 0;
  std::shared_ptr<std::vector<double> const> shares;  // per-frame angular shares, empty for an even scan
  int padLeft = 0, padRight = 0;
  // The weights' leaves.
  std::optional<CosProjectionAngle> cosine;
  std::optional<ParkerWeights> parker;
  std::optional<WangWeights> wang;
  std::optional<FrameFactor> share;
  // The grid and the scale.
  Eigen::Vector3d voxel = Eigen::Vector3d::Ones();
  double pixelArea = 0;
  int channels = 1;
  double countWeight = 0, U = 0;
  std::vector<std::vector<int>> blocks;
  // The normaliser chosen (FDKNormaliser.cpp): a view count in the passes (fused, counted in half floats), none
  // needed (seenWhole), or the weights' backprojection in one of its forms.
  bool angularCount = false, fused = false, seenWhole = false, counted = false, planar = false;
  double fullDensity = 0;
  std::optional<std::pair<int, int>> countCovered, weightsCovered, covered;
  std::shared_ptr<GlCBCTProjector::DensityColumns> weightColumns;
  std::unique_ptr<SharedImageSet> D;
  // Progress.
  Progress::Task* task = nullptr;
  int done = 0;

  int filteredWidth() const { return W + padLeft + padRight; }
  Selection selectedFrames() const {
    Selection sel;
    for (int f : frames) sel.setSelected(f, true);
    return sel;
  }
  bool frameDone() {
    task->setCurrentStep(++done);
    return !task->wasCanceled();
  }
};

// A buffer the run needs could not be made (GPU or CPU memory).
Status cannotAllocate(char const* what);
bool allZero(MemImage const& m);
// Gives the whole pages inside a frame nobody reads again back to the system (they read as zeros if touched).
void releasePages(MemImage& frame);
// A float GPU frame of the given size, filled with `value` unless the caller overwrites it anyway.
std::shared_ptr<SharedImage> gpuFrame(ImageDescriptor const& like, int width, float value = 0.0f, bool fill = true);
// A set shaped like b for the adjoint: every frame one shared frame (`blank`) until a block fills it.
std::unique_ptr<SharedImageSet> makeContainer(SharedImageSet const& b, std::shared_ptr<SharedImage> const& blank,
                                              int left, int right);
// A float GPU image over x's box, x's columns and rows and `slices` slices: the normaliser of weights that do
// not change along x's z axis.
std::unique_ptr<SharedImageSet> planarDensity(SharedImageSet const& x, int slices = kPlanarSlices, int first = 0,
                                             int last = -1);
// Whether `check(P, h)` holds for every frame's matrix P of every volume of x (its texture coordinates to the
// frame's) and the image h of each of the box's eight corners, each in front of the source. Curved detectors
// and deformed volumes never pass: the checks assume straight rays onto a flat detector.
template <class Check>
bool everyFrameAndCorner(SharedImageSet const& b, SharedImageSet const& x, std::vector<int> const& frames,
                         Check&& check) {
  auto const* props = DetectorPropertiesDataComponent::get(b);
  if (props && props->curvature.value() == DetectorPropertiesDataComponent::CYLINDRICAL) return false;
  for (int k = 0; k < x.size(); ++k) {
    if (!x.get(k) || x.get(k)->deformation()) return false;
    Eigen::Matrix4d const toWorld = x.get(k)->textureToWorldMatrix();
    for (int f : frames) {
      auto const P = GlCBCTProjector::projectionMatrix(b, f, toWorld);
      if (!P) return false;
      for (int c = 0; c < 8; ++c) {
        Eigen::Vector4d const h = *P * Eigen::Vector4d(c & 1, (c >> 1) & 1, (c >> 2) & 1, 1);
        if (!(h.w() > 0) || !check(*P, h)) return false;
      }
    }
  }
  return true;
}

// The grid's and the detector's scale, the normaliser's kind where the frames alone decide it, the update's
// factor U and the blocks of frames (FDKPlan.cpp).
Status planScale(Plan& p);

// Whether every voxel of x projects onto every frame, the frames `left` and `right` columns wider than b's.
bool seenByEveryFrame(SharedImageSet const& b, SharedImageSet const& x, std::vector<int> const& frames, int width,
                      int left, int right);
// fdkNormalize on the GPU for the volumes it can take; returns the volumes it left alone.
std::vector<int> normalizeOnGpu(SharedImageSet& x, SharedImageSet const& D, double N, double full, bool zero,
                                long& untrusted, int slice0 = 0, int slices = 0);

// The weighted projection formula the ramp filter receives (FDKFilter.cpp).
std::shared_ptr<ImageMath::ExprBase> weightedProjections(int weights, double s, CosProjectionAngle const& cosine,
                                                         ParkerWeights const& parker, WangWeights const& wang,
                                                         FrameFactor const* share, SharedImageSet const& b);
// The redundancy weights whose backprojection normalises the result (null for none: the constant 1).
std::shared_ptr<ImageMath::ExprBase> weightFunction(int weights, ParkerWeights const& parker, WangWeights const& wang);

// The subset loop for frames held in memory (FDKFilter.cpp): workers weight and filter the frames on the CPU
// ahead of the backprojection, which adds each chunk into x.
struct CpuFilterRun {
  ConvolutionFilter const& filter;
  CBCTProjector const& A;
  GlCBCTProjector const& gl;
  SharedImageSet const& b;
  SharedImageSet& x;
  std::vector<std::vector<int>> const& blocks;
  ImageMath::ExprBase const& weighted;  // carries U: the passes add straight into x
  SharedImageSet& container;
  std::shared_ptr<SharedImage> const& blank;
  ImageDescriptor const& frameDesc;
  int filteredWidth;
  bool inPlace;        // the projections are filtered where they lie
  bool releaseInputs;  // padded frames' projections give their pages back once filtered
  EventHandler* memory;
  Progress::Task& task;
  std::function<bool()> frameDone;
  std::function<void(int)> hook;
};
Status filterOnCpuAndBackproject(CpuFilterRun const& run);

}  // namespace Tessarin::CT::fdk
