// The bead detectors of GridBasedDistortionCorrectionUtils.h.
#include "calibration/distortion/DistortionKernels.h"
#include "calibration/distortion/GridBasedDistortionCorrectionUtils.h"

#include "Core/Log.h"
#include "Core/ScopeGuard.h"
#include "Lib/CircleHoughTransform.h"
#include "Lib/ConnectedComponentsAlgorithm.h"
#include "Lib/ExplicitMask.h"
#include "Lib/GlHistogram.h"
#include "Lib/MorphologicalOperationsAlgorithm.h"
#include "Lib/SharedImage.h"
#include "Lib/SharedImageSet.h"

#include <Eigen/LU>

#include <cmath>
#include <limits>
#include <map>
#include <numbers>

namespace Tessarin::CT::GridBasedDistortionCorrectionUtils {

namespace {

using DistortionKernels::ImageLeaf;
using DistortionKernels::LabelLeaf;
using DistortionKernels::MaskLeaf;

// Applies a homogeneous 3x3 transform to the point (x, y) and divides by the third component, so
// the scale of `t` cancels out. The result is only finite when that component is not zero.
Eigen::Vector2d project(Eigen::Matrix3d const& t, double x, double y) {
  Eigen::Vector3d h = t * Eigen::Vector3d(x, y, 1.0);
  return h.head<2>() / h[2];
}

/// Writes 1 where a pixel is closer than maxNodeDistance (lattice units) to the nearest node, else 0; every
/// slice gets the pattern of the first.
void writeNearNodeMask(TypedImage<std::uint8_t>& mask, Eigen::Matrix3d const& pixelToLattice, double maxNodeDistance) {
  // Rounding gives the nearest node, so the offset is at most 0.5 per axis. With uv = (2.9, -1.1)
  // the node is (3, -1), the offset (-0.1, -0.1) and its length about 0.141, which a
  // maxNodeDistance of 0.2 accepts. Since no offset is longer than about 0.707, a larger limit
  // marks every pixel.
  int const w = mask.width(), h = mask.height();
  std::uint8_t* p = mask.pointer();
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      Eigen::Vector2d uv = project(pixelToLattice, x, y);
      Eigen::Vector2d offset(uv.x() - std::round(uv.x()), uv.y() - std::round(uv.y()));
      p[std::size_t(y) * w + x] = offset.norm() < maxNodeDistance ? 1 : 0;
    }
  std::size_t const plane = std::size_t(w) * h;
  for (int z = 1; z < mask.slices(); ++z) std::copy(p, p + plane, p + z * plane);
}

/// First bin whose running count exceeds 90% of the total, as an intensity; 0 when there is none.
double backgroundThreshold(TypedImage<float> const* counts, double maximum) {
  // Missing or empty counts give 0, which the caller treats as a failure to find a threshold.
  if (!counts || counts->width() == 0) return 0.0;
  int const bins = counts->width();
  float total = 0.0f;
  for (int j = 0; j < bins; ++j) total += counts->at(j);
  double const target = 0.9 * double(total);
  double running = 0.0;
  for (int j = 0; j < bins; ++j) {
    running += double(counts->at(j));
    // The comparison is strict, so an all-zero histogram never passes it and falls through to 0.
    // The centre of the bin is returned: counts 80, 15, 3, 2 with maximum 100 have the target 90,
    // the running count reaches 95 at j = 1, and the result is 100 * 1.5 / 4 = 37.5.
    if (running > target) return maximum * (j + 0.5) / bins + 0.0;
  }
  return 0.0;
}

/// Per label the box of its pixels, widened by one pixel and clipped to the image: the nearest pixel
/// outside a component is always inside that box, so reductions over it equal those over the image.
struct LabelBox {
  // The inverted start values let the first pixel set all four sides. An x1 that is still -1 marks
  // a label without pixels, which the widening step and the detector both skip.
  int x0 = std::numeric_limits<int>::max(), y0 = std::numeric_limits<int>::max(), x1 = -1, y1 = -1;
};
std::vector<LabelBox> labelBoxes(TypedImage<std::uint16_t> const& labels, int count, double scale, double shift) {
  // One extra element lets a label index its box directly; element 0 stays empty because label 0
  // is never accepted.
  std::vector<LabelBox> boxes(std::size_t(count) + 1);
  int const w = labels.width(), h = labels.height();
  std::uint16_t const* p = labels.pointer();
  for (int z = 0; z < labels.slices(); ++z)
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        // Undoes the stored intensity mapping to get the label number back. The negated range test
        // also rejects NaN, and fractional or out-of-range values are skipped, so the index below
        // stays within `boxes`.
        double v = double(p[(std::size_t(z) * h + y) * w + x]) / scale - shift;
        if (!(v >= 1.0 && v <= count) || v != std::floor(v)) continue;
        LabelBox& b = boxes[std::size_t(v)];
        b.x0 = std::min(b.x0, x);
        b.y0 = std::min(b.y0, y);
        b.x1 = std::max(b.x1, x);
        b.y1 = std::max(b.y1, y);
      }
  for (LabelBox& b : boxes) {
    if (b.x1 < 0) continue;
    // A label covering x = 0..4 in a wide image gets the box 0..5: the left side is clipped, the
    // right side gains its margin pixel.
    b.x0 = std::max(b.x0 - 1, 0);
    b.y0 = std::max(b.y0 - 1, 0);
    b.x1 = std::min(b.x1 + 1, w - 1);
    b.y1 = std::min(b.y1 + 1, h - 1);
  }
  return boxes;
}

/// The labels inside the box as an image of their own, with the label image's intensity mapping.
std::shared_ptr<SharedImage> cropLabels(TypedImage<std::uint16_t> const& labels, LabelBox const& b) {
  // Stored values are copied unconverted, so the descriptor taken over from the label image still
  // describes them. Only the dimensions change.
  ImageDescriptor d = labels.descriptor();
  d.setDimensions(b.x1 - b.x0 + 1, b.y1 - b.y0 + 1, labels.slices());
  auto crop = TypedImage<std::uint16_t>::create(d);
  for (int z = 0; z < labels.slices(); ++z)
    for (int y = b.y0; y <= b.y1; ++y)
      for (int x = b.x0; x <= b.x1; ++x) crop->at(x - b.x0, y - b.y0, z) = labels.at(x, y, z);
  return std::make_shared<SharedImage>(std::shared_ptr<MemImage>(std::move(crop)));
}

/// (x, y, 1) over the crop, x and y being the pixel indices of the full label image.
DistortionKernels::CombinedCoordinates offsetCoordinates(SharedImage const& crop, LabelBox const& b) {
  ImageMath::internal::CoordinatesImpl impl = ImageMath::internal::coordinatesOf({&crop}, ImageMath::CoordinateType::Pixel);
  // The translation column moves crop pixel (0, 0) to (x0, y0). Centroids computed on a crop are
  // therefore already in full-image pixels and need no later shift.
  impl.matrices.front()(0, 3) = b.x0;
  impl.matrices.front()(1, 3) = b.y0;
  ImageMath::Coordinates<SharedImage const> coordinates(impl);
  // The constant third channel makes a sum over a label also yield its total weight, the divisor
  // of the centroid.
  return ImageMath::combineChannels(coordinates.head<2>(), 1.0);
}

}  // namespace

// Finds beads as bright blobs near the nodes of a known lattice, where `gridMatrix` maps lattice
// to world coordinates. Returns nullopt on failure and an empty vector when no blob is found. On
// success the image is changed too: pixels outside the accepted blobs become zero and the
// near-node mask stays attached.
std::optional<std::vector<BeadDetection>> morphologicalOpeningDetectPoints(SharedImage& image, double maxNodeDistance,
                                                                           Eigen::Matrix3d const& gridMatrix) {
  // Every failure below restores the mask the image came with; the pixels change only once nothing can fail.
  std::shared_ptr<Mask> const previousMask = image.mask();
  auto restoreMask = Utils::makeScopeGuard([&] { image.setMask(previousMask); });
  ImageDescriptor const d = image.descriptor();
  if (d.width() <= 0 || d.height() <= 0 || !image.mem()) {
    Log::error("", "Bead detection needs an image with pixels");
    return std::nullopt;
  }
  if (!gridMatrix.allFinite() || !std::isfinite(gridMatrix.determinant()) || gridMatrix.determinant() == 0.0) {
    Log::error("", "Bead detection refused: the grid matrix is singular");
    return std::nullopt;
  }

  // 1. Pixel-to-lattice transform T = G^-1 A.
  Eigen::Matrix4d const p = image.pixelToWorldMatrix();
  Eigen::Matrix3d a;
  // Drops the z column and z row of the pixel-to-world matrix, leaving the planar map of the slice
  // z = 0. The inverse grid matrix then takes world positions to lattice units.
  a << p(0, 0), p(0, 1), p(0, 3), p(1, 0), p(1, 1), p(1, 3), 0.0, 0.0, 1.0;
  Eigen::Matrix3d const pixelToLattice = gridMatrix.inverse() * a;

  // 2. Near-node mask, attached to the image.
  auto mask = std::make_shared<ExplicitMask>(d.size(), std::uint8_t(1));
  SharedImage& maskImage = *mask->maskImage();
  maskImage.setSpacing(d.spacing(), d.isMetric());
  maskImage.setMatrixToWorld(image.matrixToWorld());
  image.setMask(mask);
  writeNearNodeMask(*maskImage.typedMem<std::uint8_t>(), pixelToLattice, maxNodeDistance);
  // The pixels were written directly through the memory pointer, so the image has to be told that
  // this copy is the current one.
  maskImage.setDirtyMem();
  // The formulas below run on the GPU when the image lives there; the mask then goes along.
  if (image.hasGl()) maskImage.gl();

  // 3. Image maximum.
  Eigen::VectorXd const maximum = ImageLeaf(image).max();
  if (maximum.size() < 1) {
    Log::error("", "Failed to compute the image maximum for bead detection");
    return std::nullopt;
  }

  // 4.-6. Background threshold from the pixels between the nodes.
  auto unwritten = [](char const* what) {
    Log::error("", "Bead detection failed: {} could not be written", what);
    return std::nullopt;
  };
  ImageLeaf maskLeaf(maskImage);
  // Swaps 0 and 1, so the attached mask selects the pixels between the nodes while the histogram
  // is taken. The same expression after the histogram swaps them back; the two must stay paired,
  // because the later products need the near-node form.
  if (!(maskLeaf = DistortionKernels::integerThresholdExpr(ImageLeaf(maskImage), 0, 0, 1))) return unwritten("the node mask");
  GlHistogram histogram;
  // The range must end at the same maximum that is passed to `backgroundThreshold`, which turns a
  // bin index back into an intensity. With maximum 256 and 128 bins, bin 10 stands for 256 * 10.5
  // / 128 = 21.
  histogram.setMinmaxIntensity(Eigen::Vector2d(0.0, maximum[0]));
  histogram.setBinCount(128);
  double threshold = 0.0;
  if (maximum[0] > 0.0 && histogram.update(image, mask.get()))
    threshold = backgroundThreshold(histogram.typedData(), maximum[0]);
  if (!(maskLeaf = DistortionKernels::integerThresholdExpr(ImageLeaf(maskImage), 0, 0, 1))) return unwritten("the node mask");
  // Zero covers an image without positive values, a failed histogram update and an empty histogram
  // alike.
  if (!(threshold != 0.0) || !std::isfinite(threshold)) {
    Log::error("", "Failed to compute threshold");
    return std::nullopt;
  }

  // 7.-10. Binarised, restricted to the nodes, opened.
  std::unique_ptr<SharedImage> clone = image.clone();
  if (!clone) {
    Log::error("", "Failed to copy the image for bead detection");
    return std::nullopt;
  }
  SharedImageSet work;
  work.add(std::shared_ptr<SharedImage>(std::move(clone)));
  SharedImage& binary = *work.get(0);
  ImageLeaf binaryLeaf(binary);
  // The cut is twice the background level: a threshold of 21 keeps pixels above 42 as 1 and sets
  // the rest to 0.
  if (!(binaryLeaf = DistortionKernels::realThresholdExpr(ImageLeaf(image), 2.0 * threshold, 1.0, 0.0)) ||
      !(binaryLeaf = DistortionKernels::productExpr(ImageLeaf(binary), MaskLeaf(maskImage))))
    return unwritten("the binary bead image");
  MorphologicalOperationsAlgorithm opening(work);
  opening.setOpSize(2);
  opening.setOpMode(MorphologicalOperationsAlgorithm::Opening);
  opening.setDistance(MorphologicalOperationsAlgorithm::Disc);
  // Working in place leaves the opened result in `binary`, which both the labelling and the
  // product with the image read afterwards.
  opening.setInPlace(true);
  opening.compute();
  if (opening.status() != Algorithm::Success) {
    Log::error("", "The morphological opening of the bead image failed");
    return std::nullopt;
  }

  // 12. Labelling, before the image is changed so that a failure leaves it as it was.
  ConnectedComponentsAlgorithm components(&work);
  // With 4-connectivity, blobs that touch only at a corner get separate labels.
  components.connectivity = 4;
  components.threshold = 1.0;
  components.sixteenBit = true;
  components.compute();
  OwningDataList labelOutput = components.takeOutput();
  // `labelSet` owns the label image; `labelImage` and `labels` only borrow from it, so it has to
  // live until the loop over the labels is done.
  std::unique_ptr<SharedImageSet> labelSet = labelOutput.extractFirstImage(0, 0);
  SharedImage* labelImage = labelSet && !labelSet->empty() ? labelSet->get(0) : nullptr;
  TypedImage<std::uint16_t> const* labels = labelImage ? labelImage->typedMem<std::uint16_t>() : nullptr;
  if (components.status() != Algorithm::Success || !labels) {
    Log::error("", "Labelling the bead candidates failed (a uint16 label image is needed)");
    return std::nullopt;
  }
  Eigen::VectorXd const labelMax = ImageLeaf(*labelImage).max();
  double const s = pixelSize(labelImage->pixelToWorldMatrix());
  if (labelMax.size() < 1 || !std::isfinite(labelMax[0]) || !std::isfinite(s) || s == 0.0) {
    Log::error("", "Bead detection failed: no label count or pixel size");
    return std::nullopt;
  }

  // 11. The image keeps its own values on the opened blobs near the nodes.
  ImageLeaf imageLeaf(image);
  if (!(imageLeaf = DistortionKernels::productExpr(ImageLeaf(image), ImageLeaf(binary))) ||
      !(imageLeaf = DistortionKernels::productExpr(ImageLeaf(image), MaskLeaf(maskImage))))
    return unwritten("the bead image");
  // From here on the new mask stays, also when the label count turns out to be zero.
  restoreMask.dismiss();

  // 13.-16. One bead per node: the largest radius wins, the lower label on a tie.
  int const count = int(labelMax[0]);
  // Keyed by the node's integer lattice position, so the beads come out sorted by first and then
  // second lattice index, not by label.
  std::map<std::pair<int, int>, BeadDetection> nodes;
  if (count < 1) return std::vector<BeadDetection>{};
  ImageDescriptor const ld = labelImage->descriptor();
  std::vector<LabelBox> const boxes = labelBoxes(*labels, count, ld.scale(), ld.shift());
  for (int k = 1; k <= count; ++k) {
    LabelBox const& box = boxes[std::size_t(k)];
    if (box.x1 < 0) continue;
    std::shared_ptr<SharedImage> crop = cropLabels(*labels, box);
    auto const coordinates = offsetCoordinates(*crop, box);
    LabelLeaf const labelLeaf(*crop);
    Eigen::VectorXd const moments = DistortionKernels::labelMomentExpr(labelLeaf, k, coordinates).sum();
    if (moments.size() < 3 || moments[2] == 0.0) continue;
    Eigen::Vector2d const c(moments[0] / moments[2], moments[1] / moments[2]);
    Eigen::VectorXd const area = DistortionKernels::labelIndicatorExpr(labelLeaf, k).sum();
    Eigen::VectorXd const inner = DistortionKernels::labelDistanceExpr(labelLeaf, k, coordinates, c).min();
    if (area.size() < 1 || inner.size() < 1) continue;
    // Averages two radius estimates in world units: that of a disc of equal area, and the distance
    // from the centroid to the nearest pixel outside the label. With s = 0.2, an area of 314
    // pixels and an inner distance of 9, this is 0.5 * (2.0 + 1.8) = 1.9. An irregular blob has a
    // small inner distance and so scores lower than a round one of the same area.
    double const r = 0.5 * (s * std::sqrt(area[0] / std::numbers::pi) + s * inner[0]);
    Eigen::Vector2d const uv = project(pixelToLattice, c.x(), c.y());
    std::pair<int, int> const node(int(std::round(uv.x())), int(std::round(uv.y())));
    Eigen::Vector2d const center = image.pixelToWorld(Eigen::Vector3d(c.x(), c.y(), 0.0)).head<2>();
    auto it = nodes.find(node);
    if (it == nodes.end()) {
      BeadDetection bead;
      bead.center = center;
      bead.radius = r;
      bead.score = r;
      nodes.emplace(node, bead);
    } else if (it->second.score < r) {
      // Labels are visited in ascending order and the comparison is strict, so an equal radius
      // leaves the earlier bead in place.
      it->second.center = center;
      it->second.radius = r;
      it->second.score = r;
    }
  }
  std::vector<BeadDetection> beads;
  beads.reserve(nodes.size());
  for (auto const& entry : nodes) beads.push_back(entry.second);
  return beads;
}

// Finds circles without a lattice and leaves the image's pixels and mask as they are. A failed
// transform returns an empty list, which the caller cannot tell from an image without circles.
std::vector<BeadDetection> houghDetectPoints(SharedImage& image, Eigen::Vector2i const& radiusRange,
                                             float computeThreshold, float detectionThreshold, int transformOption) {
  std::vector<BeadDetection> beads;
  CircleHoughTransform hough(image.mem(), Eigen::Vector4i::Zero(), radiusRange);
  hough.blurSize = transformOption;
  hough.normalize = true;
  if (!hough.compute(computeThreshold, 0.0f)) return beads;
  Eigen::Matrix4d const p = image.pixelToWorldMatrix();
  double const s = pixelSize(p);
  for (Eigen::Vector3i const& circle : hough.detections(detectionThreshold, true)) {
    BeadDetection bead;
    // Circles come as integer pixel values (x, y, radius), so centres lie on whole pixels, unlike
    // the centroids of the opening detector.
    bead.center = (p * Eigen::Vector4d(circle[0], circle[1], 0.0, 1.0)).head<2>();
    bead.radius = s * circle[2];
    // Each bead gets the detection threshold as its score, so scores from this detector do not
    // rank its beads.
    bead.score = double(detectionThreshold);
    beads.push_back(bead);
  }
  return beads;
}

}  // namespace Tessarin::CT::GridBasedDistortionCorrectionUtils
