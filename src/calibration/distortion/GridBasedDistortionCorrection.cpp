/*
 * Measures the distortion of projection images from shots of a bead grid and corrects it with one
 * dense displacement field per frame. Frames are first resampled to a common square form; bead
 * images made from those feed a Radon search that yields a lattice map, from integer grid nodes to
 * world x-y. The map pairs beads with nodes, the pairs refit the map, and each bead's offset from
 * its node becomes a sample of the field. The steps hand their results on through members indexed
 * by frame, so each step relies on the ones before it.
 */
#include "calibration/distortion/GridBasedDistortionCorrection.h"

#include "calibration/distortion/BeadTemplate.h"
#include "calibration/distortion/DistortionKernels.h"
#include "calibration/distortion/InpaintingMask.h"
#include "calibration/distortion/RadonLineSearch.h"
#include "calibration/distortion/ZernikeModel.h"
#include "simulation/RadonTransformAlgorithm.h"

#include "Core/Log.h"
#include "Lib/BakeDeformationAlgorithm.h"
#include "Lib/CroppingMask.h"
#include "Lib/DataLogger.h"
#include "Lib/GlDenseDeformation.h"
#include "Lib/ImageInpaintingAlgorithm.h"
#include "Lib/ImageProcessing.h"
#include "Lib/ImageResamplingAlgorithm.h"
#include "Lib/LandmarksToImageAlgorithm.h"
#include "Lib/MorphologicalOperationsAlgorithm.h"
#include "Lib/PointCloud.h"
#include "Lib/SharedImageSet.h"
#include "Lib/TypedImage.h"
#include "Reg/ImageRegistration.h"
#include "Seg/MaskFluoroImageAlgorithm.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <complex>
#include <map>
#include <numbers>
#include <tuple>

namespace Tessarin::CT {

namespace {

constexpr int kPreparedSize = 1024;
// In texture units, where the frame is 1 wide. prepareProjections makes a prepared frame 2.5 field
// radii wide, so the field's edge lies at 1 / 2.5 = 0.4; the two numbers have to change together.
constexpr double kDiscRadius = 0.4;

// The division needs a non-zero third coordinate. The lattice maps built here end in the row 0 0
// 1, as do their inverses, so for them it is 1 and the map is affine.
Eigen::Vector2d applyHomography(Eigen::Matrix3d const& h, double x, double y) {
  Eigen::Vector3d const q = h * Eigen::Vector3d(x, y, 1.0);
  return q.head<2>() / q.z();
}

// Pixels per world unit of an image (|det|: a mirrored frame has a negative determinant).
double pixelScale(SharedImage const& image) {
  // The determinant is an area ratio, its square root a length ratio: a spacing of 0.25 in x and y
  // gives 4 * 4 = 16 and so 4 pixels per unit. A world radius times this value is a radius in
  // pixels.
  return std::pow(std::abs(image.worldToPixelMatrix().topLeftCorner<2, 2>().determinant()), 0.5);
}

// A lattice map that can be inverted: finite, and not degenerate against its own scale.
bool usableLatticeMap(Eigen::Matrix3d const& h) {
  // For a square lattice of pitch p the determinant is p * p and s is 2 * p * p, a ratio of one
  // half for small and large pitches alike. The limit therefore does not depend on the world unit.
  double const s = h.topLeftCorner<2, 2>().squaredNorm();
  return h.allFinite() && s > 0 && std::abs(h.determinant()) > 1e-12 * s;
}

// The empty deleter leaves ownership with the caller, so the returned pointer, and a set that
// holds it, must not outlive the image.
std::shared_ptr<SharedImage> borrowed(SharedImage& image) {
  return std::shared_ptr<SharedImage>(&image, [](SharedImage*) {});
}

// Wraps a single frame for the algorithms that take a set. The set refers to the caller's image
// and not to a copy, so whatever an algorithm writes in place lands in that image.
std::unique_ptr<SharedImageSet> oneFrameSet(SharedImage& image) {
  auto set = std::make_unique<SharedImageSet>();
  set->add(borrowed(image));
  return set;
}

// Texture distance of a pixel centre from (0.5, 0.5) in the x-y plane.
double textureDistance(int x, int y, int w, int h) {
  // The half pixel makes the distance symmetric about the middle: at width 1024, columns 511 and
  // 512 lie 0.5 / 1024 to the left and right of it.
  double const tx = (x + 0.5) / w - 0.5, ty = (y + 0.5) / h - 0.5;
  return std::sqrt(tx * tx + ty * ty);
}

// Runs one line search over the angles from minAngle to maxAngle, in degrees. The sinogram is
// handed out before the result is judged, so a caller can still show it when no line was found. An
// empty result stands for a cancel as well as a failure; callers tell them apart with
// cancelRequested().
std::optional<detail::RadonLine> radonLine(SharedImage& bead, double minAngle, double maxAngle, double step,
                                           int frame, std::unique_ptr<SharedImageSet>& sinogram, Progress* progress) {
  auto input = oneFrameSet(bead);
  RadonTransformAlgorithm radon(*input);
  radon.setProgress(progress);  // a search over a working frame takes a second or more: it reads the cancel
  radon.p_minimumAngle.setValue(minAngle);
  radon.p_maximumAngle.setValue(maxAngle);
  radon.p_stepAngle.setValue(step);
  radon.compute();
  OwningDataList out = radon.takeOutput();
  sinogram = out.extractFirstImage();
  // Tested ahead of the sinogram, so that a cancelled transform is not logged as a failed one.
  if (radon.status() == Algorithm::Cancelled) return std::nullopt;
  if (!sinogram || sinogram->empty()) {
    Log::error("", "Radon transform failed for image {}", frame);
    return std::nullopt;
  }
  std::optional<detail::RadonLine> line = detail::getBestRadonLine(*sinogram->get(0));
  if (!line) Log::error("", "Radon transform line fitting failed");
  return line;
}

// A column holds the projection at one angle, a row one line offset. The column is not
// range-checked here, so it has to come from a line found in this same sinogram.
std::optional<std::vector<float>> sinogramColumn(SharedImage& sinogram, int column) {
  TypedImage<float> const* s = sinogram.typedMem<float>();
  if (!s) {
    Log::error("", "Failed to get transformed bead image as float image");
    return std::nullopt;
  }
  std::vector<float> profile(std::size_t(s->height()));
  for (int k = 0; k < s->height(); ++k) profile[std::size_t(k)] = s->at(column, k);
  return profile;
}

}  // namespace

GridBasedDistortionCorrection::GridBasedDistortionCorrection(SharedImageSet& projections)
    : m_inputProjections(projections) {
  p_beadDetectionMode.setAttribute("values", "HoughTransform,MorphologicalClosing,None");
  p_beadDetectionMode.setParamType(8);
  // Both actions can be started without compute(): detectGrid prepares the frames itself, and
  // addMissingDetections returns an error while there are no detections.
  registerAction("detectGrid", "Detect grid", [this] { return Status(detectGrid()); });
  registerAction("addMissingDetections", "Add missing detections", [this] { return Status(addMissingDetections()); });
}

GridBasedDistortionCorrection::~GridBasedDistortionCorrection() = default;

// Accepts exactly one data item, which must be an X-ray image set. A null out merely asks whether
// the data fit; otherwise the caller receives a new object to own, and out stays untouched when
// the data are refused.
bool GridBasedDistortionCorrection::createCompatible(DataList const& data, Algorithm** out) {
  if (data.size() != 1 || data.getImages(Data::UNKNOWN, Data::NA).size() != 1) return false;
  SharedImageSet* xray = data.getImage(Data::UNKNOWN, Data::XRAY);
  if (xray && out) *out = new GridBasedDistortionCorrection(*xray);
  return xray != nullptr;
}

// --- preparation ---------------------------------------------------------------------------------------------

int GridBasedDistortionCorrection::prepareProjections() {
  // The prepared frames are made once and then reused. They are stored in the member after the
  // last frame has succeeded, so a cancel or an error leaves it null and the next call starts
  // again. flipProjection mirrors them itself to keep them in step with the input.
  if (m_preparedProjections) return Success;
  if (m_inputProjections.empty()) {
    Log::error("", "Need at least one projection");
    return Error;
  }
  SharedImage const& first = *m_inputProjections.get(0);
  Eigen::Vector3d const defaultCentre = first.matrixToWorld().block<3, 1>(0, 3);
  Eigen::Vector3d const firstExtent = first.descriptor().extent();
  // Fallback circle, centred on the first frame and reaching to its nearer edges. It serves the
  // frames for which no cropping mask can be found below.
  double const defaultRadius = 0.5 * std::min(firstExtent.x(), firstExtent.y());
  std::unique_ptr<SharedImageSet> prepared = m_inputProjections.clone(SharedImageSet::NoImages);
  // A quarter of a second or more per frame on a real detector: a Cancel is answered after the frame at hand.
  Progress::Task task(progress(), m_inputProjections.size(), "Preparing the frames");
  for (int i = 0; i < m_inputProjections.size(); ++i) {
    task.setCurrentStep(i);
    if (task.wasCanceled()) return Cancelled;
    std::unique_ptr<SharedImageSet> working = m_inputProjections.clone(SharedImageSet::NoImages);
    std::unique_ptr<SharedImage> copy = m_inputProjections.get(i)->clone();
    if (copy) {
      // A mask the input already carried must not be taken for the one that
      // MaskFluoroImageAlgorithm is expected to set.
      copy->setMask(nullptr);
      working->add(std::shared_ptr<SharedImage>(std::move(copy)));
    }
    Eigen::Vector3d centre = defaultCentre;
    double radius = defaultRadius;
    if (!working->empty()) {
      Eigen::Vector3d const spacing = working->get(0)->descriptor().spacing();
      double const sMin = std::min(spacing.x(), spacing.y());
      // The radius below is a pixel count times sMin, which is a length in both directions just
      // when x and y have the same spacing.
      if (spacing.x() != spacing.y()) {
        Log::warn("", "Spacing is not isotropic, resampling to isotropic spacing");
        ImageResamplingAlgorithm resampling(*working);
        resampling.setTargetSpacing(Eigen::Vector3d(sMin, sMin, spacing.z()));
        resampling.compute();
        OwningDataList out = resampling.takeOutput();
        if (auto isotropic = out.extractFirstImage()) working = std::move(isotropic);
      }
      MaskFluoroImageAlgorithm fluoro(*working);
      fluoro.compute();
      SharedImage const& frame = *working->get(0);
      auto const* crop = dynamic_cast<CroppingMask const*>(frame.mask().get());
      if (!frame.mask()) {
        Log::error("", "MaskFluoroAlgorithm failed");
      } else if (!crop) {
        Log::error("", "Mask is not a croppingMask");
      } else {
        // The borders count the pixels cut off at each side. With w = 1000, lo.x = 100 and hi.x =
        // 50 the columns 100 to 949 remain, and the middle is (100 + 999 - 50) / 2 = 524.5.
        Eigen::Vector3i const lo = crop->lowerBorder(), hi = crop->upperBorder();
        int const w = frame.descriptor().width(), h = frame.descriptor().height();
        Eigen::Vector3d const pixel((lo.x() + w - 1 - hi.x()) / 2.0, (lo.y() + h - 1 - hi.y()) / 2.0, 0.0);
        centre = frame.pixelToWorld(pixel);
        // Half the shorter remaining side. The division is an integer one and rounds down: 849 / 2
        // gives 424 pixels, so the circle does not reach past the border by a rounding.
        radius = sMin * double(std::min(w - lo.x() - hi.x() - 1, h - lo.y() - hi.y() - 1) / 2);
      }
    }
    // The copy was needed for measuring alone and is dropped before the large resampling, which
    // starts again from the input frame with its own pixels and spacing.
    working.reset();
    ImageDescriptorWorld target(ImageDescriptor(PixelType::Float, kPreparedSize, kPreparedSize));
    // A field radius of 102.4 gives 2.5 * 102.4 / 1024 = 0.25 per pixel, and the field then has a
    // radius of 409.6 pixels, 0.4 of the width. Frames with different fields get different
    // spacings but the same disc.
    double const spacing = 2.5 * radius / kPreparedSize;
    target.setSpacing(Eigen::Vector3d(spacing, spacing, 1.0), true);
    // Apart from the shift to the field's centre the pose is the identity, so rows and columns of
    // a prepared frame run along the world axes whatever the rotation of the input.
    Eigen::Matrix4d pose = Eigen::Matrix4d::Identity();
    pose.block<3, 1>(0, 3) = centre;
    target.setMatrixToWorld(pose);
    auto input = oneFrameSet(*m_inputProjections.get(i));
    ImageResamplingAlgorithm resampling(*input, std::vector<ImageDescriptorWorld>{target});
    resampling.compute();
    OwningDataList out = resampling.takeOutput();
    std::unique_ptr<SharedImageSet> resampled = out.extractFirstImage();
    if (!resampled || resampled->size() != 1) {
      Log::error("", "Failed to resample projections");
      return Error;
    }
    std::shared_ptr<SharedImage> frame = resampled->getShared(0);
    // Disc cut, then the outside filled from the disc.
    if (auto* mem = frame->typedMem<float>()) {
      int const w = mem->width(), h = mem->height();
      auto disc = TypedImage<std::uint8_t>::create(Eigen::Vector3i(w, h, 1));
      for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
          bool const inside = textureDistance(x, y, w, h) < kDiscRadius;
          if (!inside) mem->at(x, y) = 0.f;
          disc->at(x, y) = inside ? 1 : 0;
        }
      // The pixels were changed directly in main memory; the image has to be told before the
      // inpainting reads it.
      frame->setDirtyMem();
      SharedImage discImage(std::shared_ptr<MemImage>(std::move(disc)));
      // In this mask 1 marks the pixels to keep and 0 those to fill. The fill avoids a hard step
      // at the disc's edge, which the closing and the line search would otherwise answer to.
      ImageInpaintingAlgorithm fill(*frame, &discImage);
      fill.compute();
      frame->setMask(nullptr);
    }
    prepared->add(std::move(frame));
  }
  m_preparedProjections = std::move(prepared);
  return Success;
}

// Factor from a world length to pixels of the prepared frame, for instance to turn bead radii into
// search ranges. The prepared frames must exist and the index must be in range.
double GridBasedDistortionCorrection::preparedScale(int frame) const {
  return pixelScale(*m_preparedProjections->get(frame));
}

// Beads are kept in world x-y, so the point is taken at z = 0 into texture space, where the disc
// has one radius for every frame. Without prepared frames, or for an index out of range, no point
// counts as inside.
bool GridBasedDistortionCorrection::insidePreparedDisc(int frame, Eigen::Vector2d const& point) const {
  if (!m_preparedProjections || frame < 0 || frame >= m_preparedProjections->size()) return false;
  Eigen::Vector4d const t = m_preparedProjections->get(frame)->worldToTextureMatrix() * Eigen::Vector4d(point.x(), point.y(), 0, 1);
  return (t.head<2>() - Eigen::Vector2d(0.5, 0.5)).norm() <= kDiscRadius;
}

// Without a progress object there is nobody to cancel, and the answer is false.
bool GridBasedDistortionCorrection::cancelRequested() const { return progress() && progress()->isCancelled(); }

bool GridBasedDistortionCorrection::isInsideCropRadius(Eigen::Vector2d const& point, int frame) const {
  if (frame < 0 || !m_preparedProjections || frame >= m_preparedProjections->size()) return false;
  return insidePreparedDisc(frame, point);
}

// --- the run -------------------------------------------------------------------------------------------------

void GridBasedDistortionCorrection::compute() {
  // A cancel is sorted out first so that it ends quietly; the error line below is for inputs that
  // are empty or could not be resampled.
  if (int const prepared = prepareProjections(); prepared == Cancelled) {
    setStatus(Cancelled);
    return;
  } else if (prepared != Success || m_preparedProjections->empty()) {
    Log::error("", "No prepared projections: the input set is empty or could not be resampled");
    setStatus(Error);
    return;
  }
  // Detections already present, set through setBeadsCenters or left by an earlier detection, are
  // kept and the search is skipped.
  if (!m_detections) {
    setStatus(detectGrid());
    if (status() != Success) {
      if (status() != Cancelled) Log::error("", "Failed to detect grid");
      return;
    }
  }
  if (p_addMissingDetections.value()) {
    setStatus(cancelRequested() ? int(Cancelled) : addMissingDetections());
    if (status() == Cancelled) return;
    if (status() != Success) {
      Log::error("", "Failed to add missing detections");
      return;
    }
    // The added beads carry no node yet. This call assigns them one and rebuilds the inpainting
    // mask, so that they count in the field and are painted over too.
    updateCorrespondences(false);
  }
  // Beads are inpainted into copies and the fields attached to those: the input frames change only once the
  // run has succeeded.
  std::unique_ptr<SharedImageSet> working = m_inputProjections.clone(SharedImageSet::CloneAll);
  if (!working || working->size() != m_inputProjections.size()) {
    Log::error("", "Cannot copy the input frames");
    setStatus(Error);
    return;
  }
  // Inpainting has to come before baking: the mask marks the beads where they lie in the distorted
  // frames.
  bool const inpainted = p_inpaintBeads.value();
  if (inpainted) {
    setStatus(inpaintBeads(*working));
    if (status() != Success) return;
  }
  setStatus(createDeformation(*working));
  if (status() != Success) {
    if (status() != Cancelled) Log::error("", "Failed to create deformation");
    return;
  }
  if (!p_applyDeformation.value()) {
    // The result is the attached fields (on the inpainted frames when the beads were inpainted).
    for (int i = 0; i < working->size(); ++i) {
      // Inpainted pixels exist in the copies alone, so those frames take the place of the inputs.
      // Otherwise the pixels are unchanged and it is enough to move the field over.
      if (inpainted) m_inputProjections.replace(i, working->getShared(i));
      else m_inputProjections.get(i)->setDeformation(working->get(i)->deformation());
    }
    setStatus(Success);
    return;
  }
  if (cancelRequested()) {
    setStatus(Cancelled);
    return;
  }
  BakeDeformationAlgorithm bake(*working, working.get());
  bake.compute();
  OwningDataList out = bake.takeOutput();
  std::unique_ptr<SharedImageSet> baked = out.extractFirstImage();
  // The frame count is checked before the first replacement; a shorter result would leave
  // corrected and uncorrected frames mixed in one set.
  if (bake.status() != Success || !baked || baked->size() != m_inputProjections.size()) {
    Log::error("", "Failed to bake deformation");
    // A bake that reports success but hands out too few frames, or none, still has to end as an
    // error.
    setStatus(bake.status() != Success ? bake.status() : int(Error));
    return;
  }
  // Frames are replaced one by one so the set keeps its per-frame components (geometry) and timestamps.
  for (int i = 0; i < baked->size(); ++i) m_inputProjections.replace(i, baked->getShared(i));
  if (m_detections) {
    // Baking moves the beads to their ideal places, so the stored centres follow to the world
    // position of their node. Beads without a node, and frames without a lattice map, keep their
    // centres.
    for (std::size_t i = 0; i < m_detections->size() && i < m_latticeHomographies.size(); ++i) {
      if (!m_latticeHomographies[i]) continue;
      for (BeadDetection& bead : (*m_detections)[i])
        if (bead.latticeCoordinates)
          bead.center = applyHomography(*m_latticeHomographies[i], bead.latticeCoordinates->x(), bead.latticeCoordinates->y());
    }
  }
  detectionsChanged.emitSignal();
  setStatus(Success);
}

// The corrected frames are in the input set itself, so the output is empty unless debugging. In
// debug mode the intermediate sets are moved out and the members become null; steps that read
// them, such as inpaintBeads, need them made again first.
OwningDataList GridBasedDistortionCorrection::takeOutput() {
  OwningDataList out;
  if (!p_debugMode.value()) return out;
  out.add(std::move(m_beadImages));
  out.add(std::move(m_radonImages));
  out.add(std::move(m_inpaintingMask));
  return out;
}

// Finds beads and lattice map in turns, since each helps the other. With closing, a first bead
// image gives the map, the map gives the beads, and their size gives a better closing for a second
// round. With Hough, beads come first, are drawn as a clean bead image for the lattice search, and
// are then searched again in a narrower size range. Both ways end in the same cleaning, fitting
// and pruning.
int GridBasedDistortionCorrection::detectGrid() {
  if (int const prepared = prepareProjections(); prepared == Cancelled) return Cancelled;
  if (!m_preparedProjections || m_preparedProjections->empty()) {
    Log::error("", "No prepared projections to detect the grid on");
    return Error;
  }
  int const mode = p_beadDetectionMode.value();
  if (mode == MorphologicalClosing) {
    // This method returns true when it did not finish, for a cancel as well as a failure, so the
    // progress is asked which of the two it was.
    if (computeBeadImageMorphologicalClosing(15)) return cancelRequested() ? Cancelled : Error;
    // Asked before the lattice search, which takes seconds per frame and would find some strongest
    // line even in a picture without a grid.
    if (int const r = refuseWithoutBeads(); r != Success) return r;
  } else if (mode == HoughTransform) {
    if (int const r = detectBeadsHoughTransform(); r != 0) return r;
    if (computeBeadImageHough() != 0) return Error;
  }
  // Mode None arrives here without a bead image of its own making; one must be left from before,
  // or this call ends in an error.
  if (int const r = getGridParams(); r != 0) return r;
  if (mode == MorphologicalClosing) {
    if (int const r = detectBeadsBasedOnGridParams(); r != Success) return r == Cancelled ? r : int(Error);
    // The order counts: the fit reads the node numbers that updateCorrespondences has just
    // written. The refitted map then guides the second detection below.
    updateCorrespondences(false);
    fitFromCorrespondences();
    std::vector<double> radii = computeMedianRadii(*m_detections);
    double m = 0;
    if (!radii.empty()) {
      // The element at size / 2 is the middle one, so radii of 1.0, 1.2 and 1.1 give 1.1. At 10
      // pixels per unit the second closing then uses ceil(1.1 * 10 * 1.2) = 14 pixels, a fifth
      // more than the bead so that it is closed completely.
      std::nth_element(radii.begin(), radii.begin() + std::ptrdiff_t(radii.size() / 2), radii.end());
      m = radii[radii.size() / 2];
    }
    double const k = preparedScale(0);
    if (computeBeadImageMorphologicalClosing(int(std::ceil(m * k * 1.2)))) return cancelRequested() ? Cancelled : Error;
    if (int const r = detectBeadsBasedOnGridParams(); r != Success) return r == Cancelled ? r : int(Error);
  } else if (mode == HoughTransform) {
    for (int i = 0; i < m_preparedProjections->size(); ++i) {
      if (cancelRequested()) return Cancelled;
      double const mPx = computeMedianRadius(m_detections->at(std::size_t(i))) * preparedScale(i);
      // Search range around the measured radius, with a margin of two pixels: 7.3 gives 5 to 10.
      // The maximum with 4 keeps the lower end from falling below 2, so 3.1 gives 2 to 6.
      Eigen::Vector2i const range(std::max(int(std::floor(mPx)), 4) - 2, int(std::ceil(mPx) + 2));
      std::vector<BeadDetection> found =
          GridBasedDistortionCorrectionUtils::houghDetectPoints(*m_preparedProjections->get(i), range, 0.2f, 0.6f, 5);
      for (BeadDetection& bead : found)
        if (insidePreparedDisc(i, bead.center)) {
          // The beads of this pass share one score. Where several fall on the same node,
          // updateCorrespondences then picks the one nearest to it, while an earlier bead with a
          // higher score keeps its place.
          bead.score = double(0.6f);
          m_detections->at(std::size_t(i)).push_back(bead);
        }
    }
    // The pass above found many beads a second time and appended them. Erasing leaves one bead per
    // node and drops those too far from any node.
    updateCorrespondences(true);
  }
  if (!m_detections) return Error;  // mode None without beads set by the user
  cleanDetections();
  // cleanDetections returns nothing and simply stops on a cancel, so the cancel is picked up here.
  if (cancelRequested()) return Cancelled;
  // Beads are paired and the map refitted on the cleaned centres before the erasing call, so that
  // a bead's distance from its node is finally judged by the better map and not by the rougher
  // one.
  updateCorrespondences(false);
  fitFromCorrespondences();
  updateCorrespondences(true);
  // Frames without a lattice map would stay uncorrected: they are named, and a grid found on none is no grid.
  int mapped = 0;
  for (std::size_t i = 0; i < std::size_t(m_preparedProjections->size()); ++i) {
    if (i < m_latticeHomographies.size() && m_latticeHomographies[i]) ++mapped;
    else Log::warn("", "No grid found on frame {}: it will not be corrected", i);
  }
  if (mapped == 0) {
    Log::error("", "No grid found on any frame");
    return Error;
  }
  return Success;
}

// --- bead detection ------------------------------------------------------------------------------------------

double GridBasedDistortionCorrection::computeMedianRadius(std::vector<BeadDetection> const& beads) {
  // Zero stands for a frame without beads, and callers test for it. With an even count the upper
  // of the two middle values is taken: radii 3 and 5 give 5.
  if (beads.empty()) return 0.0;
  std::vector<double> radii;
  for (auto const& b : beads) radii.push_back(b.radius);
  std::nth_element(radii.begin(), radii.begin() + std::ptrdiff_t(radii.size() / 2), radii.end());
  return radii[radii.size() / 2];
}

// A frame without beads still gets its entry of 0, which keeps the index of a radius equal to the
// index of its frame.
std::vector<double> GridBasedDistortionCorrection::computeMedianRadii(Detections const& detections) {
  std::vector<double> radii;
  for (auto const& frame : detections) radii.push_back(computeMedianRadius(frame));
  return radii;
}

void GridBasedDistortionCorrection::filterToInsideCircle(int frame, std::vector<BeadDetection>& beads) const {
  std::erase_if(beads, [&](BeadDetection const& b) { return !insidePreparedDisc(frame, b.center); });
}

// Searches each frame twice: over a wide range of radii to learn the typical size, then over a
// narrow range around it, which leaves fewer false circles. The lists are stored after the last
// frame, so a cancel or a failure keeps the earlier detections.
int GridBasedDistortionCorrection::detectBeadsHoughTransform() {
  if (int const prepared = prepareProjections(); prepared != Success) return prepared;
  Detections lists;
  for (int i = 0; i < m_preparedProjections->size(); ++i) {
    if (cancelRequested()) return Cancelled;
    SharedImage& frame = *m_preparedProjections->get(i);
    std::vector<BeadDetection> found =
        GridBasedDistortionCorrectionUtils::houghDetectPoints(frame, Eigen::Vector2i(2, 15), 0.2f, 0.8f, 5);
    filterToInsideCircle(i, found);
    double const r = computeMedianRadius(found);
    // Covers a frame without a single bead inside the disc, whose median is 0. One such frame ends
    // the detection for the whole set.
    if (!(r > 0)) {
      Log::error("", "Failed to get any detections on frame {}", i);
      return Error;
    }
    double const rPx = r * preparedScale(i);
    Eigen::Vector2i const range(std::max(int(std::floor(rPx)), 4) - 2, int(std::ceil(rPx) + 2));
    found = GridBasedDistortionCorrectionUtils::houghDetectPoints(frame, range, 0.2f, 0.8f, 5);
    filterToInsideCircle(i, found);
    lists.push_back(std::move(found));
  }
  m_detections = std::move(lists);
  detectionsChanged.emitSignal();
  return Success;
}

// Draws the detected centres as landmarks, so that the lattice search sees equal dots and no
// anatomy, edges or noise. A frame's detections must be in the list at the index of that frame.
int GridBasedDistortionCorrection::computeBeadImageHough() {
  if (!m_detections) return Error;
  if (int const prepared = prepareProjections(); prepared != Success) return prepared;
  // Sized in advance because the lists below keep pointers to its elements; a vector growing in
  // the loop would move them and leave those pointers dangling.
  std::vector<PointCloud> clouds(m_detections->size());
  std::vector<std::vector<PointCloud const*>> lists;
  for (std::size_t i = 0; i < m_detections->size(); ++i) {
    for (auto const& b : (*m_detections)[i]) clouds[i].addPoint(Eigen::Vector3d(b.center.x(), b.center.y(), 0));
    lists.push_back({&clouds[i]});
  }
  LandmarksToImageAlgorithm landmarks(*m_preparedProjections, lists);
  landmarks.p_radius.setValue(3);
  landmarks.compute();
  OwningDataList out = landmarks.takeOutput();
  m_beadImages = out.extractFirstImage();
  if (!m_beadImages) {
    Log::error("", "No bead image created");
    return Error;
  }
  return Success;
}

// Returns true on failure or cancel and false on success, the reverse of what one might expect.
// The radius is in pixels of the prepared frame and must exceed the bead's, or the closing leaves
// the bead in place and the difference does not show it.
bool GridBasedDistortionCorrection::computeBeadImageMorphologicalClosing(int radius) {
  if (prepareProjections() != Success) return true;
  // Frame by frame, so that a Cancel is answered after the frame at hand (the caller tells it from a failure).
  std::unique_ptr<SharedImageSet> beads = m_preparedProjections->clone(SharedImageSet::NoImages);
  Progress::Task task(progress(), m_preparedProjections->size(), "Finding the beads");
  for (int i = 0; i < m_preparedProjections->size(); ++i) {
    task.setCurrentStep(i);
    if (task.wasCanceled()) return true;
    auto frame = oneFrameSet(*m_preparedProjections->get(i));
    MorphologicalOperationsAlgorithm closing(*frame);
    closing.setOpSize(radius);
    closing.setMode(MorphologicalOperationsAlgorithm::Closing);
    closing.setDistance(MorphologicalOperationsAlgorithm::Disc);
    // The set shares the prepared frame itself; closing in place would overwrite the frame that
    // the difference below and later rounds still need.
    closing.setInPlace(false);
    closing.compute();
    OwningDataList out = closing.takeOutput();
    std::unique_ptr<SharedImageSet> closed = out.extractFirstImage();
    if (!closed || closed->size() != 1) {
      m_beadImages.reset();
      Log::error("", "Failed to compute morphological closing");
      return true;
    }
    beads->add(closed->getShared(0));
  }
  m_beadImages = std::move(beads);
  // Beads are dark: the closing removes them, so closing minus frame shows them bright.
  for (int i = 0; i < m_beadImages->size() && i < m_preparedProjections->size(); ++i) {
    SharedImage& bead = *m_beadImages->get(i);
    DistortionKernels::ImageLeaf target(bead);
    // The closed image is operand and target at once. That works because each result pixel depends
    // on the same pixel of the two operands and on no neighbour.
    if (!(target = DistortionKernels::differenceExpr(DistortionKernels::ImageLeaf(bead),
                                                     DistortionKernels::ImageLeaf(*m_preparedProjections->get(i))))) {
      Log::error("", "The bead image of frame {} could not be written", i);
      return true;
    }
  }
  return false;
}

// Looks for beads near the nodes that the lattice map predicts and replaces the frame's list with
// them. Without bead images there is nothing to do and the call succeeds; a frame without a map
// keeps the detections it had.
int GridBasedDistortionCorrection::detectBeadsBasedOnGridParams() {
  if (!m_beadImages || m_beadImages->empty()) return Success;
  for (int i = 0; i < m_beadImages->size(); ++i) {
    if (cancelRequested()) return Cancelled;
    if (std::size_t(i) >= m_latticeHomographies.size() || !m_latticeHomographies[std::size_t(i)]) continue;
    if (!m_detections) m_detections = Detections(std::size_t(m_inputProjections.size()));
    if (std::size_t(i) >= m_detections->size()) m_detections->resize(std::size_t(i) + 1);
    (*m_detections)[std::size_t(i)].clear();
    auto found = GridBasedDistortionCorrectionUtils::morphologicalOpeningDetectPoints(
        *m_beadImages->get(i), p_maxRelativeDistortion.value(), *m_latticeHomographies[std::size_t(i)]);
    // A failure ends the call for all later frames too. The list of this frame has already been
    // emptied, while earlier frames keep their new beads.
    if (!found) {
      Log::error("", "Initial center detection failed");
      return Error;
    }
    // The detector looks at every node of the frame, also in the filled outside of the field of view, where
    // the fill can form bead-like blobs; beads found there would corrupt the fit of the field.
    if (i < m_preparedProjections->size()) filterToInsideCircle(i, *found);
    (*m_detections)[std::size_t(i)] = std::move(*found);
    detectionsChanged.emitSignal();
  }
  return Success;
}

// --- grid parameters -----------------------------------------------------------------------------------------

namespace {
// Number of compact blobs that a single frame must show for refuseWithoutBeads to accept the set.
constexpr int kFewestBeads = 9;

/// Whether the frame around a blob of the bead image (its pixels `pixels`, their centroid `cx`, `cy`) is brighter
/// than the blob on every side, as around a bead. A bead is a dark disc with background all round it; a tooth or
/// corner of an object's edge (the staircase of a coarse frame scaled up, a polygon's corner) has the object on
/// one side of it, so a good part of the ring around it is as dark as the blob itself.
bool surroundedLikeABead(MemImage const& frame, std::vector<std::pair<int, int>> const& pixels, double cx, double cy) {
  // The list of pixels must not be empty, since the blob's mean is taken over its size.
  int const w = frame.width(), h = frame.height();
  double blob = 0;
  for (auto const& [x, y] : pixels) blob += frame.valueAt(x, y);
  blob /= double(pixels.size());
  // The square root is the radius of a disc of the same area. A blob of 79 pixels has about 5, so
  // the ring lies at 2 * 5 + 3 = 13 pixels, well clear of the blob's soft edge.
  double const ringRadius = 2.0 * std::sqrt(double(pixels.size()) / std::numbers::pi) + 3.0;
  std::vector<double> ring;
  // About one sample per pixel of the ring's circumference, 82 for a radius of 13, and at least 24
  // so that a tenth of them is still a few values.
  int const samples = std::max(24, int(std::ceil(2 * std::numbers::pi * ringRadius)));
  for (int k = 0; k < samples; ++k) {
    double const a = 2 * std::numbers::pi * k / samples;
    int const x = int(std::lround(cx + ringRadius * std::cos(a))), y = int(std::lround(cy + ringRadius * std::sin(a)));
    // A ring that leaves the frame cannot show background on every side, so the blob is not
    // counted.
    if (x < 0 || y < 0 || x >= w || y >= h) return false;
    ring.push_back(frame.valueAt(x, y));
  }
  // With a blob at 100 and a ring median of 200, the value a tenth of the way up must exceed 150.
  // If a fifth of the ring lies on an object at 110, that value is 110 and the blob is refused,
  // although the median is still bright.
  std::sort(ring.begin(), ring.end());
  double const median = ring[ring.size() / 2], low = ring[ring.size() / 10];
  // The ring's darkest tenth still well above the blob: bright all round, not a half-dark edge.
  return median > blob && low - blob > 0.5 * (median - blob);
}

/// The 4-connected regions above `threshold` inside the texture disc of radius `inner` that are small (under a
/// thousandth of the frame, as beads are), do not touch the disc's edge and lie in `frame` (the prepared frame of
/// the bead image) as beads do: darker than what surrounds them on every side.
int compactBlobs(MemImage const& m, MemImage const* frame, double threshold, double inner) {
  // A flood fill with its own stack, so a large region cannot exhaust the call stack. A pixel is
  // marked when it is pushed and not when it is popped, which keeps it from being pushed again by
  // another neighbour.
  int const w = m.width(), h = m.height();
  std::vector<std::uint8_t> seen(std::size_t(w) * std::size_t(h), 0);
  auto inside = [&](int x, int y) { return std::hypot((x + 0.5) / w - 0.5, (y + 0.5) / h - 0.5) < inner; };
  // For a 1024 x 1024 image this is 1048 pixels, a disc of about 18 pixels radius.
  std::size_t const largest = std::size_t(w) * std::size_t(h) / 1000;
  int blobs = 0;
  std::vector<std::pair<int, int>> stack, pixels;
  for (int y0 = 0; y0 < h; ++y0)
    for (int x0 = 0; x0 < w; ++x0) {
      std::size_t const at = std::size_t(y0) * std::size_t(w) + std::size_t(x0);
      if (seen[at] || !inside(x0, y0) || !(m.valueAt(x0, y0) > threshold)) continue;
      seen[at] = 1;
      stack.assign(1, {x0, y0});
      std::size_t area = 0;
      bool edge = false;
      pixels.clear();
      double sx = 0, sy = 0;
      while (!stack.empty()) {
        auto const [x, y] = stack.back();
        stack.pop_back();
        ++area;
        pixels.emplace_back(x, y);
        sx += x;
        sy += y;
        for (auto const& [dx, dy] : {std::pair{1, 0}, std::pair{-1, 0}, std::pair{0, 1}, std::pair{0, -1}}) {
          int const nx = x + dx, ny = y + dy;
          if (nx < 0 || ny < 0 || nx >= w || ny >= h) continue;
          std::size_t const n = std::size_t(ny) * std::size_t(w) + std::size_t(nx);
          if (seen[n] || !(m.valueAt(nx, ny) > threshold)) continue;
          if (!inside(nx, ny)) {
            // The region is noted as touching the edge but still followed to its end inside the
            // disc. Stopping early would leave unmarked pixels, which the outer loop would take
            // for new blobs.
            edge = true;
            continue;
          }
          seen[n] = 1;
          stack.emplace_back(nx, ny);
        }
      }
      if (edge || area > largest) continue;
      // The ring test needs the prepared frame in the same pixel grid as the bead image; without
      // such a frame, size and edge alone decide.
      if (frame && frame->width() == w && frame->height() == h &&
          !surroundedLikeABead(*frame, pixels, sx / double(area), sy / double(area)))
        continue;
      ++blobs;
    }
  return blobs;
}
}  // namespace

// One frame that looks like a grid is enough to let the set pass; the search for the others goes
// on and frames without a map are named later. Without bead images there is nothing to judge, and
// the call succeeds.
int GridBasedDistortionCorrection::refuseWithoutBeads() {
  if (!m_beadImages) return Success;
  // Beads are peaks of the bead image far above its median (its noise); a field without beads has none.
  constexpr double kPeakOverMedian = 6.0;
  for (int i = 0; i < m_beadImages->size(); ++i) {
    if (cancelRequested()) return Cancelled;
    MemImage const* m = m_beadImages->mem(i);
    if (!m || m->elementCount() == 0) continue;
    // Looked at inside the field of view, clear of its edge, where the closing of the filled outside makes
    // ridges of its own.
    int const w = m->width(), h = m->height();
    // 0.4 - 0.03 = 0.37 of the width. compactBlobs gets the same radius, so peak, median and blobs
    // are taken from the same area.
    double const inner = kDiscRadius - 0.03;
    std::vector<double> v;
    v.reserve(m->elementCount());
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x)
        if (std::hypot((x + 0.5) / w - 0.5, (y + 0.5) / h - 0.5) < inner) v.push_back(m->valueAt(x, y));
    if (v.empty()) continue;
    // The peak has to be read from the unsorted or partly sorted values alike, but the median
    // needs nth_element first. With a median of 8 a peak must exceed 48 to count.
    double const peak = *std::max_element(v.begin(), v.end());
    std::nth_element(v.begin(), v.begin() + std::ptrdiff_t(v.size() / 2), v.end());
    double const median = std::max(0.0, v[v.size() / 2]);
    // And above a hundredth of the field's level: rounding leaves faint ridges on a field without beads.
    double level = 0;
    if (MemImage const* frame = i < m_preparedProjections->size() ? m_preparedProjections->mem(i) : nullptr) {
      std::vector<double> f;
      // Every fourth pixel in both directions, a sixteenth of them, is ample for a median.
      // Absolute values make the level a magnitude even where frames hold negative numbers: at a
      // level of 1000 the peak must exceed 10.
      for (int y = 0; y < frame->height(); y += 4)
        for (int x = 0; x < frame->width(); x += 4)
          if (std::hypot((x + 0.5) / frame->width() - 0.5, (y + 0.5) / frame->height() - 0.5) < inner)
            f.push_back(std::abs(frame->valueAt(x, y)));
      if (!f.empty()) {
        std::nth_element(f.begin(), f.begin() + std::ptrdiff_t(f.size() / 2), f.end());
        level = f[f.size() / 2];
      }
    }
    if (!(peak > kPeakOverMedian * median && peak > 0.01 * level && peak > 0)) continue;
    // A grid is many small blobs, each dark against a bright ring; an object's edge or corner in the field is one
    // or a few ridges, and the teeth of a coarse frame's scaled-up edge are many blobs with the object beside them.
    MemImage const* frame = i < m_preparedProjections->size() ? m_preparedProjections->mem(i) : nullptr;
    // Half the peak separates the beads from their surroundings: with a peak of 60, regions above
    // 30 are counted. A single very bright spot therefore raises the threshold for the whole
    // frame.
    if (compactBlobs(*m, frame, 0.5 * peak, inner) >= kFewestBeads) return Success;
  }
  Log::error("", "No beads on any of the {} frames: their bead images hold no peak above {} times their median "
                 "level and a hundredth of the field in at least {} separate small blobs, each darker than the "
                 "frame all round it as a bead is (an object's edges and corners are not beads); the correction needs "
                 "shots of the bead grid",
             m_beadImages->size(), kPeakOverMedian, kFewestBeads);
  return UnusableInput;
}

// Estimates each frame's lattice map from its bead image. Rows of beads add up along a line, so
// the strongest line of a coarse search gives the grid's direction; a fine search sharpens it, and
// another looks at right angles to it. The two profiles across these lines repeat with the bead
// distance, which gives the pitch, and the crossing of the lines gives a node to serve as origin.
// Later fits replace this first estimate.
int GridBasedDistortionCorrection::getGridParams() {
  if (!m_beadImages) {
    Log::error("", "Missing bead image");
    return Error;
  }
  if (int const prepared = prepareProjections(); prepared != Success) return prepared;
  m_radonImages = m_beadImages->clone(SharedImageSet::NoImages);
  // The old maps go at once, so after a cancel the frames not reached have none.
  m_latticeHomographies.assign(std::size_t(m_preparedProjections->size()), std::nullopt);
  // Seconds per frame (three line searches over sinograms of the prepared frame): a step per search, so a
  // Cancel is answered within one.
  Progress::Task task(progress(), 3 * m_beadImages->size(), "Searching the bead grid");
  auto stepDone = [&task](int steps) {
    task.setCurrentStep(steps);
    return !task.wasCanceled();
  };
  for (int i = 0; i < m_beadImages->size(); ++i) {
    if (!stepDone(3 * i)) return Cancelled;
    // The node numbers refer to the lattice map that is about to be replaced, whose origin and
    // direction may differ.
    if (m_detections && std::size_t(i) < m_detections->size())
      for (BeadDetection& b : (*m_detections)[std::size_t(i)]) b.latticeCoordinates.reset();
    SharedImage& bead = *m_beadImages->get(i);
    Eigen::Vector3d const spacing = bead.descriptor().spacing();
    // Angles and pitch are measured in pixels, and a grid that is square in the world is square in
    // pixels only with equal spacing.
    if (spacing.x() != spacing.y()) {
      Log::error("", "Non-isotropic spacing detected");
      return Error;
    }
    std::unique_ptr<SharedImageSet> coarse, refined, perpendicular;
    auto line = radonLine(bead, 0.0, 180.0, 0.5, i, coarse, progress());
    // Added before the line is checked, so the sinogram of a frame that fails can still be looked
    // at.
    if (coarse && !coarse->empty()) m_radonImages->add(coarse->getShared(0));
    if (!line) return cancelRequested() ? Cancelled : Error;
    if (!stepDone(3 * i + 1)) return Cancelled;
    auto line1 = radonLine(bead, line->angle - 5, line->angle + 5, 0.05, i, refined, progress());
    if (!line1) return cancelRequested() ? Cancelled : Error;
    if (!stepDone(3 * i + 2)) return Cancelled;
    auto p1 = sinogramColumn(*refined->get(0), line1->column);
    if (!p1) return Error;
    double const perpendicularAngle = line1->angle + 90;
    // The second direction is searched and not assumed, within 5 degrees of the right angle. It
    // also supplies the offset of a line that crosses the first one.
    auto line2 = radonLine(bead, perpendicularAngle - 5, perpendicularAngle + 5, 0.05, i, perpendicular, progress());
    if (!line2) return cancelRequested() ? Cancelled : Error;
    auto p2 = sinogramColumn(*perpendicular->get(0), line2->column);
    if (!p2) return Error;
    std::size_t const n = std::min(p1->size(), p2->size());
    std::vector<float> sum(n);
    // The grid has the same pitch in both directions, so the two profiles share their period and
    // their sum shows it more clearly. The shorter one limits the length.
    for (std::size_t k = 0; k < n; ++k) sum[k] = (*p1)[k] + (*p2)[k];
    // Both ends are included, hence 340 - 51 + 1 = 290 candidates, and period t is stored at index
    // t - 51. A period is a whole number of sinogram rows and is used below as a distance in
    // pixels.
    constexpr int kFirstPeriod = 51, kLastPeriod = 340, kPeriods = kLastPeriod - kFirstPeriod + 1;
    auto similarity = std::make_unique<Tensor<1>>(kPeriods);
    auto periods = std::make_unique<Tensor<1>>(kPeriods);
    int pitch = kFirstPeriod;
    {
      Tensor<1>::Access sim(*similarity), per(*periods);
      double best = -1;
      for (int t = kFirstPeriod; t <= kLastPeriod; ++t) {
        // One Fourier term of the profile per period. Peaks at rows 0, 100 and 200 are in step for
        // t = 100 and add up to 3; for t = 80 their phases are 0, 90 and 180 degrees and the sum
        // has magnitude 1.
        std::complex<double> c = 0;
        for (std::size_t k = 0; k < n; ++k) {
          double const phase = 2 * M_PI * double(k) / t;
          c += double(sum[k]) * std::complex<double>(std::cos(phase), -std::sin(phase));
        }
        double const magnitude = std::abs(c);
        sim.data()[t - kFirstPeriod] = magnitude;
        per.data()[t - kFirstPeriod] = t;
        // The strict comparison keeps the shorter period when two are equally strong.
        if (magnitude > best) {
          best = magnitude;
          pitch = t;
        }
      }
    }
    m_similarityCurve = {std::move(similarity), std::move(periods)};
    if (p_debugMode.value()) similarityCurveChanged.emitSignal();
    SharedImage const& prepared = *m_preparedProjections->get(i);
    // The line search works in degrees, the trigonometric functions below in radians. For theta1 =
    // 0 and theta2 = 90 degrees, offsets of 10 and 20 move the origin by (-20, 10) from the
    // centre: each offset runs along the normal of its line, and for lines at right angles the sum
    // is their crossing.
    double const theta1 = line1->angle * M_PI / 180, theta2 = line2->angle * M_PI / 180;
    // Offsets are measured from the pixel-grid centre of the transformed image.
    Eigen::Vector2d const origin = Eigen::Vector2d((prepared.descriptor().width() - 1) / 2.0, (prepared.descriptor().height() - 1) / 2.0) +
                                   line1->offset * Eigen::Vector2d(-std::sin(theta1), std::cos(theta1)) +
                                   line2->offset * Eigen::Vector2d(-std::sin(theta2), std::cos(theta2));
    Eigen::Matrix4d const m = prepared.pixelToWorldMatrix();
    Eigen::Matrix3d a;
    // Drops the z row and column, which leaves the plane affine map from pixels to world x-y.
    a << m(0, 0), m(0, 1), m(0, 3), m(1, 0), m(1, 1), m(1, 3), 0, 0, 1;
    double const s = pitch;
    Eigen::Matrix3d lattice;
    // The columns are one step along the grid's two axes. Both use theta1, so the lattice is
    // exactly square; line2 enters through the origin alone.
    lattice << s * std::cos(theta1), -s * std::sin(theta1), origin.x(), s * std::sin(theta1), s * std::cos(theta1),
        origin.y(), 0, 0, 1;
    // Read from right to left: node to prepared pixel, then pixel to world. Node (0, 0) lands on
    // the crossing of the two lines.
    m_latticeHomographies[std::size_t(i)] = a * lattice;
  }
  gridChanged.emitSignal();
  return Success;
}

// --- correspondences -----------------------------------------------------------------------------------------

void GridBasedDistortionCorrection::updateCorrespondences(bool erase) {
  // Gives each bead its nearest lattice node and leaves the best bead on each node. With erase
  // set, beads too far from their node go as well; without it they stay, marked as not valid.
  // Frames without a lattice map keep their beads but lose their node numbers.
  if (!m_detections) return;
  // The limit is in lattice units, a fraction of the pitch: 0.3 at a pitch of 10 world units
  // allows 3 units.
  double const limit = p_maxRelativeDistortion.value();
  for (std::size_t i = 0; i < m_latticeHomographies.size() && i < m_detections->size(); ++i) {
    std::vector<BeadDetection>& beads = (*m_detections)[i];
    for (BeadDetection& b : beads) b.latticeCoordinates.reset();
    if (!m_latticeHomographies[i]) continue;
    if (!usableLatticeMap(*m_latticeHomographies[i])) {
      Log::error("", "The lattice map of frame {} cannot be inverted: its beads get no lattice position", i);
      // Cleared so that later steps treat the frame as one without a grid and do not invert the
      // map either.
      m_latticeHomographies[i].reset();
      continue;
    }
    Eigen::Matrix3d const inverse = m_latticeHomographies[i]->inverse();
    auto locate = [&](BeadDetection const& b) {
      Eigen::Vector2d const a = applyHomography(inverse, b.center.x(), b.center.y());
      // A bead at lattice position (2.8, -1.1) belongs to node (3, -1) and is sqrt(0.04 + 0.01) =
      // 0.22 away from it.
      Eigen::Vector2i const node(int(std::round(a.x())), int(std::round(a.y())));
      return std::pair(node, (a - node.cast<double>()).norm());
    };
    using Key = std::pair<int, int>;
    std::map<Key, std::tuple<double, double, double>> best;
    int beyond = 0;
    for (BeadDetection& b : beads) {
      auto const [node, e] = locate(b);
      b.valid = e <= limit;
      b.latticeCoordinates = node;
      if (e > limit) ++beyond;
      // On equal validity and score the bead nearer its node wins.
      std::tuple<double, double, double> const triple(b.valid ? 1.0 : 0.0, b.score, -e);
      auto [it, inserted] = best.try_emplace(Key(node.x(), node.y()), triple);
      // A later bead that does not beat the holder of the node loses its valid mark. This also
      // settles exact duplicates: of two equal valid beads the second now ranks lower and is
      // removed below. A holder that is beaten here needs no mark, since its tuple is already
      // smaller than the best.
      if (!inserted) {
        if (it->second < triple) it->second = triple;
        else b.valid = false;
      }
    }
    if (erase && beyond != 0) Log::warn("", "Erasing {} points because distortion above threshold.", beyond);
    // Needs the finished table, hence a second walk over the beads. Each bead's node was entered
    // above, and the same computation finds it again, so the lookup succeeds.
    std::erase_if(beads, [&](BeadDetection const& b) {
      if (erase && !b.valid) return true;
      auto const [node, e] = locate(b);
      std::tuple<double, double, double> const triple(b.valid ? 1.0 : 0.0, b.score, -e);
      return triple < best.at(Key(node.x(), node.y()));
    });
  }
  // Rebuilt from the beads that remain, on the grid of the input frames, so the mask follows each
  // change made through this method.
  m_inpaintingMask = detail::createInpaintingMask(m_inputProjections, *m_detections, 2);
  detectionsChanged.emitSignal();
}

// Replaces the lattice maps by a scale, rotation and translation fitted from node numbers to
// measured centres. Beads with a node take part even when they are marked as not valid. Call
// updateCorrespondences first: beads without a node are ignored here.
void GridBasedDistortionCorrection::fitFromCorrespondences() {
  if (!m_detections) return;
  if (m_latticeHomographies.size() < m_detections->size()) m_latticeHomographies.resize(m_detections->size());
  for (std::size_t i = 0; i < m_detections->size(); ++i) {
    std::vector<Eigen::Vector2d> source, target;
    for (BeadDetection const& b : (*m_detections)[i])
      if (b.latticeCoordinates) {
        source.push_back(b.latticeCoordinates->cast<double>());
        target.push_back(b.center);
      }
    // Cleared before the checks, so that a frame with too few beads or a failed fit ends without a
    // map instead of keeping an outdated one.
    m_latticeHomographies[i].reset();
    if (source.size() < 4) continue;
    auto const fit = GridBasedDistortionCorrectionUtils::fitScaleAndRotation(source, target);
    if (!fit.valid) continue;
    Eigen::Matrix3d h = Eigen::Matrix3d::Identity();
    // A single scale with a rotation keeps the lattice square; distortion is left in the
    // residuals, where createDeformation reads it.
    h.topLeftCorner<2, 2>() = fit.scale * fit.rotation;
    h.block<2, 1>(0, 2) = fit.translation;
    m_latticeHomographies[i] = h;
  }
  gridChanged.emitSignal();
}

// --- cleaning and inpainting ---------------------------------------------------------------------------------

void GridBasedDistortionCorrection::cleanDetections() {
  if (!m_detections || !p_cleanBeads.value()) return;
  // Taken before the first frame is refined; each bead then receives its frame's median as its
  // radius.
  std::vector<double> const medians = computeMedianRadii(*m_detections);
  Progress::Task task(progress(), int(m_detections->size()), "Refining detections");
  for (std::size_t i = 0; i < m_detections->size() && i < std::size_t(m_inputProjections.size()); ++i) {
    if (task.wasCanceled()) return;
    // A median of 0 means no beads, and a template of radius 0 would be refused.
    if (medians[i] == 0) continue;
    // The refinement uses the input frame at its own resolution, not the resampled one. World
    // coordinates let the centres carry over unchanged.
    cleanDetectionsFrame(*m_inputProjections.get(int(i)), (*m_detections)[i], 1.2, medians[i]);
    task.incrementStep();
  }
}

// Moves each centre to where a synthetic bead fits the frame best. A given radius sizes the
// template and is written to the beads; without it the mean of their radii sizes the template and
// each bead keeps its own.
void GridBasedDistortionCorrection::cleanDetectionsFrame(SharedImage& frame, std::vector<BeadDetection>& beads,
                                                         double sizeFactor, std::optional<double> radius) {
  if (beads.empty()) return;
  double r = 0;
  if (radius) {
    r = *radius;
  } else {
    for (auto const& b : beads) r += b.radius;
    r /= double(beads.size());
  }
  // The template draws its disc at spacing 0.5 and is then given half the frame's spacing, which scales the
  // disc by the frame's x spacing; the radius is divided by it so the disc has the bead's size in the world.
  double const spacing = frame.descriptor().spacing().x();
  std::unique_ptr<SharedImageSet> beadTemplate =
      detail::makeBeadTemplate(frame, spacing > 0 ? r / spacing : r, sizeFactor);
  // Without a template the centres and radii stay as they are. makeBeadTemplate has already logged
  // the reason.
  if (!beadTemplate) return;
  auto fixed = oneFrameSet(frame);
  ImageRegistration registration(*fixed, *beadTemplate, 0, true);
  registration.parametric().affine = true;
  registration.parametric().similarityMeasure = 2;
  SharedImage& t = *beadTemplate->get(0);
  // Template and registration are shared by the beads. Setting the pose afresh starts each search
  // at that bead's own centre, not where the previous one ended.
  for (BeadDetection& b : beads) {
    Eigen::Matrix4d pose = Eigen::Matrix4d::Identity();
    pose(0, 3) = b.center.x();
    pose(1, 3) = b.center.y();
    t.setMatrixToWorld(pose);
    registration.compute();
    // A move beyond the bead's radius has left the bead (a neighbour, or noise): the centre stays.
    Eigen::Vector2d const moved = t.matrixToWorld().block<2, 1>(0, 3);
    if (moved.allFinite() && (moved - b.center).norm() <= r) b.center = moved;
    if (radius) b.radius = *radius;
  }
}

// Works on the input frames directly, whereas compute() passes copies so that a later failure
// leaves the input as it was.
int GridBasedDistortionCorrection::inpaintBeads() { return inpaintBeads(m_inputProjections); }

int GridBasedDistortionCorrection::inpaintBeads(SharedImageSet& frames) {
  // The mask comes from updateCorrespondences, so beads must have been detected or set, and then
  // paired, before this call.
  if (!m_inpaintingMask) {
    Log::error("", "Missing mask image for inpainting");
    return Error;
  }
  for (int i = 0; i < frames.size() && i < m_inpaintingMask->size(); ++i) {
    if (cancelRequested()) return Cancelled;
    ImageInpaintingAlgorithm inpainting(*frames.get(i), m_inpaintingMask->get(i));
    inpainting.compute();
    if (inpainting.status() != Success) {
      Log::error("", "Inpainting failed for frame {}", i);
      // Hands on the algorithm's own status, so a cancel inside it stays a cancel. Frames before
      // this one are already painted over by then.
      return inpainting.status();
    }
  }
  return Success;
}

// Replaces the beads of all frames at once; the outer index is the frame. Lattice maps and
// inpainting mask are not touched here and follow when the beads are next paired and fitted.
void GridBasedDistortionCorrection::setBeadsCenters(Detections detections) {
  m_detections = std::move(detections);
  detectionsChanged.emitSignal();
}

// Fills gaps inside the detected grid and does not extend it. A node is added when it lies between
// known beads both in its row and in its column: with beads at x = 0, 1, 3 in row 0 and at y = -1,
// 1 in column 2, node (2, 0) qualifies.
int GridBasedDistortionCorrection::addMissingDetections() {
  if (!m_detections) return Error;
  std::vector<double> const radii = computeMedianRadii(*m_detections);
  for (std::size_t i = 0; i < m_detections->size(); ++i) {
    if (i >= m_latticeHomographies.size() || !m_latticeHomographies[i]) continue;
    Eigen::Matrix3d const& h = *m_latticeHomographies[i];
    std::vector<BeadDetection>& beads = (*m_detections)[i];
    std::map<int, std::pair<int, int>> rows, columns;  // row -> column range, column -> row range
    std::map<std::pair<int, int>, bool> present;
    for (BeadDetection const& b : beads) {
      if (!b.latticeCoordinates) continue;
      int const x = b.latticeCoordinates->x(), y = b.latticeCoordinates->y();
      present[{x, y}] = true;
      auto widen = [](std::map<int, std::pair<int, int>>& table, int key, int value) {
        // A new key starts with a range of just this value, which the two lines below then leave
        // unchanged; a known key has its range widened.
        auto [it, inserted] = table.try_emplace(key, value, value);
        it->second.first = std::min(it->second.first, value);
        it->second.second = std::max(it->second.second, value);
      };
      widen(rows, y, x);
      widen(columns, x, y);
    }
    std::vector<BeadDetection> candidates;
    if (!present.empty()) {
      int const minX = columns.begin()->first, maxX = columns.rbegin()->first;
      int const minY = rows.begin()->first, maxY = rows.rbegin()->first;
      for (int x = minX; x <= maxX; ++x)
        for (int y = minY; y <= maxY; ++y) {
          if (present.count({x, y})) continue;
          auto row = rows.find(y);
          // The bounding box also holds rows and columns without a bead, so both lookups can come
          // back empty.
          auto column = columns.find(x);
          if (row == rows.end() || x < row->second.first || x > row->second.second) continue;
          if (column == columns.end() || y < column->second.first || y > column->second.second) continue;
          BeadDetection candidate;
          // Starts at the ideal position with the frame's median radius. If the refinement below
          // finds nothing better, the bead stays there and contributes a displacement of zero.
          candidate.center = applyHomography(h, x, y);
          candidate.radius = radii[i];
          candidates.push_back(candidate);
        }
    }
    if (i < std::size_t(m_inputProjections.size()))
      cleanDetectionsFrame(*m_inputProjections.get(int(i)), candidates, 1.2, radii[i]);
    // Appended without a node number; the next updateCorrespondences assigns it, as compute() does
    // right after this call.
    beads.insert(beads.end(), candidates.begin(), candidates.end());
  }
  detectionsChanged.emitSignal();
  return Success;
}

// --- dense deformation ---------------------------------------------------------------------------------------

int GridBasedDistortionCorrection::createDeformation() { return createDeformation(m_inputProjections); }

// Builds for each frame a displacement field with one sample per lattice node. Measured offsets go
// in first; a Zernike polynomial is fitted to them, outliers are dropped and it is fitted again.
// The model then fills nodes without a bead and replaces offsets that disagree with it. Frames
// without enough usable beads are skipped with a warning. Fields are attached as they are
// finished, so an early return leaves some frames with a field.
int GridBasedDistortionCorrection::createDeformation(SharedImageSet& frames) {
  if (!m_detections) return Error;
  if (int const prepared = prepareProjections(); prepared != Success) return prepared;
  // A run that corrects no frame has no result: it fails rather than hand the frames back as corrected.
  int corrected = 0;
  for (std::size_t i = 0; i < m_detections->size() && i < std::size_t(frames.size()); ++i) {
    if (cancelRequested()) return Cancelled;
    std::vector<BeadDetection> const& beads = (*m_detections)[i];
    if (i >= m_latticeHomographies.size() || !m_latticeHomographies[i] || !usableLatticeMap(*m_latticeHomographies[i])) {
      Log::warn("", "Frame {} has no lattice map: it is not corrected", i);
      continue;
    }
    Eigen::Matrix3d const& h = *m_latticeHomographies[i];
    // Start values of an empty range: if no bead has a node, cMax stays below cMin, which the test
    // after the loop uses.
    int cMin = INT_MAX, cMax = INT_MIN, rMin = INT_MAX, rMax = INT_MIN;
    for (BeadDetection const& b : beads)
      if (b.latticeCoordinates) {
        cMin = std::min(cMin, b.latticeCoordinates->x());
        cMax = std::max(cMax, b.latticeCoordinates->x());
        rMin = std::min(rMin, b.latticeCoordinates->y());
        rMax = std::max(rMax, b.latticeCoordinates->y());
      }
    if (cMax < cMin) {
      Log::warn("", "Frame {} has no bead on its lattice: it is not corrected", i);
      continue;
    }
    // The field's size grows with this range, so a single stray node number could ask for an
    // enormous image.
    if (cMax - cMin > 1000 || rMax - rMin > 1000) {
      Log::error("", "Lattice coordinates too far apart");
      return Error;
    }
    // The range itself needs one sample more than its difference, and ten more leave a margin of
    // five nodes per side. Columns -4 to 5 give 9 + 11 = 20, made odd as 21, so that one sample
    // lies exactly in the middle.
    int width = cMax - cMin + 11, height = rMax - rMin + 11;
    if (width % 2 == 0) ++width;
    if (height % 2 == 0) ++height;
    double const pitch = h.block<2, 1>(0, 0).norm();
    // The integer division is intended to hit a node: (-4 + 5) / 2 is 0. The middle sample, 10 of
    // 21, then lies on node 0, and the others fall on nodes as well, node -4 on sample 6 and node
    // 5 on sample 15.
    Eigen::Vector2d const centre = applyHomography(h, (cMin + cMax) / 2, (rMin + rMax) / 2);
    Eigen::Matrix4d pose = Eigen::Matrix4d::Identity();
    // The pose takes directions alone; the length of a step is carried by the spacing set below.
    pose.block<2, 1>(0, 0) = h.block<2, 1>(0, 0).normalized();
    pose.block<2, 1>(0, 1) = h.block<2, 1>(0, 1).normalized();
    pose.block<2, 1>(0, 3) = centre;
    ImageDescriptorWorld grid(ImageDescriptor(PixelType::Float, width, height, 1, 3), pose);
    grid.setSpacing(Eigen::Vector3d(pitch, pitch, 1.0), true);
    auto deformation = std::make_shared<GlDenseDeformation>(grid);
    SharedImage& field = deformation->displacementField();
    field.setMatrixToWorld(pose);
    TypedImage<float>* values = field.typedMem<float>();
    if (!values) return Error;
    Eigen::Matrix4d const gridToWorld = grid.pixelToWorldMatrix(), worldToGrid = grid.worldToPixelMatrix();
    Eigen::Matrix4d const worldToTexture = m_preparedProjections->get(int(std::min(i, std::size_t(m_preparedProjections->size() - 1))))->worldToTextureMatrix();
    // Takes a field sample to coordinates centred on the prepared frame and running from -1 to 1
    // across it. The field of view has radius 2 * 0.4 = 0.8 there, so its beads lie inside the
    // unit disc on which Zernike polynomials are defined.
    auto normalised = [&](int x, int y) {
      Eigen::Vector4d const w = gridToWorld * Eigen::Vector4d(x, y, 0, 1);
      Eigen::Vector4d const t = worldToTexture * Eigen::Vector4d(w.x(), w.y(), w.z(), 1);
      return Eigen::Vector2d(2 * t.x() - 1, 2 * t.y() - 1);
    };
    std::vector<char> measured(std::size_t(width) * height, 0);
    std::vector<detail::UnitDiskPointWithValue> xs, ys;
    for (BeadDetection const& b : beads) {
      if (!b.latticeCoordinates) continue;
      Eigen::Vector2d const ideal = applyHomography(h, b.latticeCoordinates->x(), b.latticeCoordinates->y());
      Eigen::Vector4d const q = worldToGrid * Eigen::Vector4d(ideal.x(), ideal.y(), 0, 1);
      if (!q.allFinite()) continue;
      // The ideal position is a node and thus a sample of the field, so rounding removes no more
      // than numerical error.
      Eigen::Vector3i const p(int(std::round(q.x())), int(std::round(q.y())), int(std::round(q.z())));
      if (p.x() < 0 || p.y() < 0 || p.x() >= width || p.y() >= height || p.z() != 0) {
        Log::error("", "Tried to access pixel coordinates at {} {} {}", p.x(), p.y(), p.z());
        continue;
      }
      // The displacement points from the ideal place to where the bead was seen: a node at (10, 0)
      // seen at (10.3, -0.1) stores (0.3, -0.1), in world units.
      Eigen::Vector2d const e = b.center - ideal;
      values->at(p.x(), p.y(), 0, 0) = float(e.x());
      values->at(p.x(), p.y(), 0, 1) = float(e.y());
      measured[std::size_t(p.y()) * width + p.x()] = 1;
      Eigen::Vector2d const d = normalised(p.x(), p.y());
      // Both lists get the same points in the same order, which lets one matrix, evaluated from
      // xs, serve the fits of both components.
      xs.push_back({d, e.x()});
      ys.push_back({d, e.y()});
    }
    // The model has 21 terms per component: fewer nodes than that fit noise, not the field.
    if (int(xs.size()) < kMinimumNodes) {
      Log::warn("", "Frame {} has {} measured lattice nodes, {} are needed: it is not corrected", i, xs.size(),
                kMinimumNodes);
      continue;
    }
    // Order n has (n + 1)(n + 2) / 2 terms, here 6 * 7 / 2 = 21. A higher order would need a
    // larger minimum of nodes.
    constexpr int kOrder = 5;
    Eigen::MatrixXd a = detail::evalZernikeAtPts(xs, kOrder);
    Eigen::VectorXd cx = detail::fitZernike(a, xs), cy = detail::fitZernike(a, ys);
    // Outliers by their absolute residual against a robust scale of all residuals (3 x their median, at
    // least half a pixel, about what a bead centre is measured to): a ratio to the displacement itself
    // explodes where the field is near zero, and a model of noise must not overrule a good measurement.
    double const pixel = frames.get(int(i))->descriptor().spacing().x();
    // Lists the distance between measurement and model for the measured nodes, row by row. The
    // loops below count through it with k and must visit the nodes in this same order.
    auto residuals = [&](std::vector<double>& r) {
      r.clear();
      for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
          if (!measured[std::size_t(y) * width + x]) continue;
          Eigen::Vector2d const d = normalised(x, y);
          Eigen::Vector2d const m(values->at(x, y, 0, 0), values->at(x, y, 0, 1));
          Eigen::Vector2d const f(detail::evalZernike(cx, d, kOrder), detail::evalZernike(cy, d, kOrder));
          r.push_back((m - f).norm());
        }
    };
    // Takes its argument by value because nth_element reorders it; the caller's list must stay in
    // node order. With a pixel of 0.2 and a median of 0.05 the limit is 3 * max(0.05, 0.1) = 0.3.
    auto robustLimit = [&](std::vector<double> r) {
      std::nth_element(r.begin(), r.begin() + std::ptrdiff_t(r.size() / 2), r.end());
      return 3.0 * std::max(r[r.size() / 2], 0.5 * (pixel > 0 ? pixel : 1.0));
    };
    std::vector<double> r;
    residuals(r);
    double limit = robustLimit(r);
    xs.clear();
    ys.clear();
    std::size_t k = 0;
    for (int y = 0; y < height; ++y)
      for (int x = 0; x < width; ++x) {
        if (!measured[std::size_t(y) * width + x]) continue;
        // The counter moves on for rejected nodes as well, which keeps it level with the list.
        if (r[k++] > limit) continue;
        Eigen::Vector2d const d = normalised(x, y);
        xs.push_back({d, values->at(x, y, 0, 0)});
        ys.push_back({d, values->at(x, y, 0, 1)});
      }
    if (int(xs.size()) < kMinimumNodes) {
      Log::warn("", "Frame {} keeps {} lattice nodes after the outlier test, {} are needed: it is not corrected", i,
                xs.size(), kMinimumNodes);
      continue;
    }
    a = detail::evalZernikeAtPts(xs, kOrder);
    cx = detail::fitZernike(a, xs);
    cy = detail::fitZernike(a, ys);
    // Measured against the second model, for the measured nodes and not just those it was fitted
    // to. A node rejected before can thus be kept in the end if the better model agrees with it.
    residuals(r);
    limit = robustLimit(r);
    // In the loop below the counter stands behind the test for a measured node, so it advances for
    // those alone and stays in step with the residuals.
    k = 0;
    for (int y = 0; y < height; ++y)
      for (int x = 0; x < width; ++x) {
        Eigen::Vector2d const d = normalised(x, y);
        float const fx = float(detail::evalZernike(cx, d, kOrder)), fy = float(detail::evalZernike(cy, d, kOrder));
        float& vx = values->at(x, y, 0, 0);
        float& vy = values->at(x, y, 0, 1);
        // A measured node keeps its value where it agrees with the model; elsewhere the model holds.
        bool const keep = measured[std::size_t(y) * width + x] && r[k++] <= limit;
        if (!keep) {
          vx = fx;
          vy = fy;
        }
      }
    // The samples were written through a pointer into main memory, so the field has to be marked
    // as changed before it is used elsewhere.
    field.setDirtyMem();
    if (p_debugMode.value()) DataLogger::addImage(field, "Deformation frame " + std::to_string(i));
    frames.get(int(i))->setDeformation(deformation);
    ++corrected;
  }
  if (corrected == 0) {
    Log::error("", "No frame of {} could be corrected: none has a lattice map with enough measured nodes",
               std::min(m_detections->size(), std::size_t(frames.size())));
    return Error;
  }
  return Success;
}

// --- flip ----------------------------------------------------------------------------------------------------

void GridBasedDistortionCorrection::flipProjection(int frame) {
  // Mirrors one frame left to right together with what was derived from it, so that detection need
  // not be repeated. Pixels, bead centres, lattice map and the intermediate images must change
  // together, or beads and pictures no longer match.
  if (frame < 0 || frame >= m_inputProjections.size()) {
    Log::error("", "Invalid index {} provided to flipProjection", frame);
    return;
  }
  SharedImage& input = *m_inputProjections.get(frame);
  if (MemImage* mem = input.mem()) {
    ImageProcessing::computeFlipped(*mem, ImageProcessing::AxisX);
    input.setDirtyMem();
  }
  // With 1000 columns the last index is 999, and a bead in column 10 moves to 989. The input keeps
  // its pose, so its beads are mirrored in its own pixel grid and taken back to the world.
  double const lastColumn = double(input.descriptor().width() - 1);
  if (m_detections && std::size_t(frame) < m_detections->size()) {
    for (BeadDetection& b : (*m_detections)[std::size_t(frame)]) {
      Eigen::Vector3d p = input.worldToPixel(Eigen::Vector3d(b.center.x(), b.center.y(), 0));
      p.x() = lastColumn - p.x();
      b.center = input.pixelToWorld(Eigen::Vector3d(p.x(), p.y(), 0)).head<2>();
    }
  }
  detectionsChanged.emitSignal();
  // World -> image, negate x, back: the mirror in world coordinates.
  Eigen::Matrix4d const w = input.matrixFromWorld(), wInverse = input.matrixToWorld();
  // Negates x in the image's own frame. Set between w and wInverse it becomes the mirror at the
  // image's vertical middle line, wherever the image lies in the world.
  Eigen::Matrix4d f4 = Eigen::Matrix4d::Identity();
  f4(0, 0) = -1;
  if (std::size_t(frame) < m_latticeHomographies.size() && m_latticeHomographies[std::size_t(frame)]) {
    auto xy = [](Eigen::Matrix4d const& m) {
      Eigen::Matrix3d r;
      r << m(0, 0), m(0, 1), m(0, 3), m(1, 0), m(1, 1), m(1, 3), 0, 0, 1;
      return r;
    };
    Eigen::Matrix3d f3 = Eigen::Matrix3d::Identity();
    f3(0, 0) = -1;
    // Mirrors the place that each node maps to. The node numbers of the beads therefore stay
    // valid, though the map now has a determinant of opposite sign.
    m_latticeHomographies[std::size_t(frame)] = xy(wInverse) * f3 * xy(w) * *m_latticeHomographies[std::size_t(frame)];
  }
  // Sets that do not exist yet, or are too short to hold this frame, are passed over. Each image
  // is mirrored at the input frame's middle line, not its own, since a prepared frame may be
  // centred elsewhere.
  for (SharedImageSet* set : {m_preparedProjections.get(), m_beadImages.get(), m_radonImages.get()}) {
    if (!set || frame >= set->size()) continue;
    SharedImage& image = *set->get(frame);
    if (MemImage* mem = image.mem()) ImageProcessing::computeFlipped(*mem, ImageProcessing::AxisX);
    // The mirrored pixels under the mirrored pose: each feature lands on its world mirror image, as the beads do.
    image.setMatrixToWorld(wInverse * f4 * w * image.matrixToWorld() * f4);
    image.setDirtyMem();
  }
  gridChanged.emitSignal();
}

}  // namespace Tessarin::CT
