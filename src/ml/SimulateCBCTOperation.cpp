/*
 * Simulates a cone-beam scan of the item's primary volume and brings the handled images onto one
 * cubic grid around the scan centre. process first collects and checks the elements, then computes
 * and normalises one set of projections, which may get a metal wire imprinted. That set is shared
 * by everything that follows: it is the input of the reconstructions and supplies the geometry for
 * the crop and the ray coverage. New volumes are gathered in a list and handed to their elements
 * only at the end. The memory estimate is separate and has to follow the sizes used in process.
 */
#include "ml/SimulateCBCTOperation.h"

#include "ml/SimulationKernels.h"

#include "Lib/Geometry/Pose.h"
#include "Lib/MemImage.h"
#include "Lib/SharedImage.h"
#include "Lib/SharedImageSet.h"
#include "ML/DataItem.h"
#include "Seg/Spline.h"
#include "Seg/SplineLabelPainterAlgorithm.h"
#include "geometry/ConeBeamGeometry.h"
#include "reconstruction/projector/GlCBCTProjector.h"
#include "reconstruction/ReconstructionAlgorithm.h"
#include "reconstruction/SparseSharedImageSet.h"
#include "reconstruction/weights/GeometricLeaves.h"
#include "simulation/ConeBeamSimulation.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>
#include <vector>

namespace Tessarin::CT {

SimulateCBCTOperation::SimulateCBCTOperation() : ML::Operation("SimulateCBCTOperation", ML::Operation::Everything) {
  // As the randomised form draws them: no frame or no grid is no scan, refused naming the key rather than
  // failing inside the simulation.
  p_numFrames.accept(ValueRange::integersFrom(1));
  // There is no upper limit here because it depends on the volume's spacing; process checks the
  // resulting voxel count.
  p_reconSize.accept(ValueRange::above(0));
  p_detSizeY.accept(ValueRange::above(0));
}
SimulateCBCTOperation::~SimulateCBCTOperation() = default;

namespace {

constexpr int kCropFanBoth = 1;
constexpr double kCropRadius = 0.9;

/// A set holding one new image on the grid.
std::unique_ptr<SharedImageSet> canvas(SharedImageSet const& like, ImageDescriptorWorld const& grid) {
  auto set = like.clone(SharedImageSet::NoImages);
  auto mem = MemImage::create(grid.descriptor());
  if (!set || !mem) return nullptr;
  // Written out so that the content does not depend on what create leaves in the memory.
  for (std::size_t i = 0; i < mem->elementCount(); ++i) mem->setElementFromDouble(i, 0.0);
  auto image = std::make_shared<SharedImage>(std::move(mem));
  image->setMatrixToWorld(grid.matrixToWorld());
  set->add(std::move(image));
  return set;
}

/// False when the volume could not be written.
bool cropToFieldOfView(SharedImageSet& v, SharedImageSet const& projections) {
  SharedImage& image = *v.get(-1);
  // The mask is computed from the projections' geometry at the volume's own world placement, so
  // the volume's matrix must be set before the crop.
  CropFan const mask(projections, image.descriptorWorld(), kCropFanBoth, kCropRadius);
  ImageMath::ImageLeaf target(image), value(image);
  return (target = value * mask).ok();
}

}  // namespace

double SimulateCBCTOperation::estimatedBytes(ML::DataItem const& item) const {
  return estimatedBytesFor(item, p_numFrames.value(), p_reconSize.value(), p_reconstruct.value());
}

// Example with one image of spacing 1, 300 frames and reconSize 250: with a reconstruction the
// projections take 2 * 300 * 512 * 512 * 4 = 629,145,600 bytes and the volumes 3 * 250^3 * 4 =
// 187,500,000. Without one the projections shrink to 240,000 bytes. The products are formed in
// double, so large grids do not overflow an integer.
double SimulateCBCTOperation::estimatedBytesFor(ML::DataItem const& item, int frames, double reconSize,
                                                bool reconstruct) const {
  double spacing = 0.0;
  int images = 0;
  for (auto const& [name, element] : item.elements()) {
    auto* image = dynamic_cast<ML::ImageElement*>(element.get());
    if (!image || !image->sis() || image->sis()->size() == 0) continue;
    ++images;
    double const s = image->sis()->get(0)->descriptor().spacing().minCoeff();
    // The finest spacing of all images, while process uses the primary's alone. The primary is
    // among them, so the side estimated here is never smaller than the real one: with spacings 0.5
    // and 1 and reconSize 250 it is 500, even if the primary needs only 250.
    if (s > 0.0 && (spacing == 0.0 || s < spacing)) spacing = s;
  }
  if (images == 0 || !(spacing > 0.0)) return 0.0;
  double const side = std::ceil(std::max(reconSize, 0.0) / spacing);
  // Must match the projection width and height set in process: 512 x 512, or 10 x 10 = 100.
  double const pixels = reconstruct ? 512.0 * 512.0 : 100.0;
  return 2.0 * std::max(frames, 0) * pixels * sizeof(float) + 3.0 * images * side * side * side * sizeof(float);
}

// Each call advances the generator, so calling this outside process changes the wire the next run
// draws. The control points follow the value of "reconSize" at the time of the call.
SimulateCBCTOperation::Wire SimulateCBCTOperation::drawWire() {
  Wire wire;
  double const half = 0.5 * p_reconSize.value();
  for (int i = 0; i < 3; ++i) {
    Eigen::Vector3d q;
    for (int a = 0; a < 3; ++a) q[a] = randomGenerator().getUniformReal<double>(-half, half);
    wire.control.push_back(q);
  }
  wire.radius = randomGenerator().getUniformReal<double>(0.0, 5.0);
  return wire;
}

void SimulateCBCTOperation::process(ML::DataItem& item) {
  using namespace SimulationKernels;
  auto const& fields = activeFields();

  ML::KeypointsElement const* points = nullptr;
  std::vector<ML::ImageElement*> images;
  for (auto const& [name, element] : item.elements()) {
    if (!element || (fields && !fields->count(name))) continue;
    if (auto* p = dynamic_cast<ML::KeypointsElement*>(element.get())) {
      // A second key-point element is refused even when it is empty, because the elements are
      // counted before their content is looked at.
      if (points) throwOperationError("Invalid number of input keypoints elements, expected 1 only");
      points = p;
    } else if (auto* image = dynamic_cast<ML::ImageElement*>(element.get())) {
      if (image->batchSize() != 1) throwOperationError("Invalid input image batch size, expected 1 only: give a volume (one 3-D image per element)");
      images.push_back(image);
    }
  }
  if (images.empty()) throwOperationError("No input image element found");
  // Stable: the primary element of equal modalities is the first in item order.
  std::stable_sort(images.begin(), images.end(), [](ML::ImageElement const* a, ML::ImageElement const* b) {
    return a->sis()->modality() < b->sis()->modality();
  });
  // The reference stays valid through the whole computation because no element gets its new set
  // before the last loop.
  SharedImageSet& primary = *images.front()->sis();
  if (primary.size() != 1) throwOperationError("Invalid number of input images, expected 1 only");

  Eigen::Vector3d centre = primary.matrixToWorld().block<3, 1>(0, 3);
  // An empty key-point element counts as none, and the volume's own position stays the centre.
  if (points && points->batchSize() != 0 && points->keypoints()) {
    if (points->batchSize() != 1) throwOperationError("Invalid number of keypoints elements, expected 1 only");
    // A frame holds one 3-D point per channel.
    if (points->keypoints()->frame(0).size() != 1)
      throwOperationError("Invalid number of keypoints channels, expected 1 only");
    centre = points->keypoints()->frame(0).front();
  }

  double const spacing = primary.get(0)->descriptor().spacing().minCoeff();
  // Rounded up so that the grid is not smaller than asked: 250 / 0.6 = 416.7 gives 417 voxels,
  // which span 250.2.
  double const voxels = std::ceil(p_reconSize.value() / spacing);
  // The negated comparison also catches NaN, and a spacing of 0 shows up as infinity. The check
  // has to come before the conversion to int, which is undefined for values that do not fit.
  if (!(voxels >= 1.0) || !std::isfinite(voxels) || voxels > 4096.0)
    throwOperationError("Invalid reconstruction size");
  int const n = int(voxels);

  bool const reconstruct = p_reconstruct.value();
  ConeBeamSimulation sim(*primary.get(0), nullptr);
  sim.p_projType = ConeBeamSimulation::LogAttenuation;
  sim.p_geometryPreset = ConeBeamSimulation::FullScan;
  // Without a reconstruction the projections serve only their geometry (the field of view).
  sim.p_width = reconstruct ? 512 : 10;
  sim.p_height = reconstruct ? 512 : 10;
  sim.p_frames = p_numFrames.value();
  Eigen::Matrix4d pose = Eigen::Matrix4d::Identity();
  // The rotation is applied before the shift to the centre, so the scanner turns about the centre
  // and not about the world origin. The geometry takes the inverse, from world to scanner.
  pose.block<3, 3>(0, 0) = Pose::eulerToMat(p_offsetRot.value());
  pose.block<3, 1>(0, 3) = centre;
  sim.geometry().setIsoMatrix(pose.inverse());
  sim.geometry().detSizeY = p_detSizeY.value();
  // The simulation, the projectors and the reconstruction stop between frames once the run is cancelled.
  sim.setProgress(progress());
  if (p_numFrames.value() >= 1) sim.compute();
  // Comes before the output is looked at, so that a cancelled run is reported as cancelled and not
  // as a failed simulation.
  throwIfCancelled();
  std::unique_ptr<SharedImageSet> projections =
      p_numFrames.value() >= 1 ? sim.takeOutput().extractFirstImage() : nullptr;
  if (!projections || projections->size() == 0) throwOperationError("Failed to compute cone beam simulation");
  SharedImageSet& P = *projections;

  // Frame by frame, so that a cancelled run stops between frames: the extremes over the set are those of its
  // frames' extremes (a frame of NaN alone gives none).
  auto normalise = [&](SharedImageSet& set, char const* what) {
    // The extremes of all frames are needed before the first one is changed; scaling frame by
    // frame would give each its own scale and make them inconsistent for the reconstruction.
    double min = std::numeric_limits<double>::infinity(), max = -std::numeric_limits<double>::infinity();
    for (int i = 0; i < set.size(); ++i) {
      throwIfCancelled();
      auto const [low, high] = jointExtremes(ImageMath::ImageLeaf(*set.get(i)));
      if (!(low <= high)) continue;
      min = std::min(min, low);
      max = std::max(max, high);
    }
    if (!(min <= max)) throwOperationError(std::string(what) + " hold no finite range of values");
    for (int i = 0; i < set.size(); ++i) {
      throwIfCancelled();
      ImageMath::ImageLeaf target(*set.get(i));
      // Maps min to 0 and max to 1: with extremes -2 and 6 a value of 0 becomes 2 / 8 = 0.25. A
      // constant set has max - min == 0 and becomes 0 throughout.
      if (!(target = normaliseExpr(ImageMath::ImageLeaf(*set.get(i)), min, max - min)))
        throwOperationError(std::string(what) + " could not be normalised");
    }
  };
  normalise(P, "The projections");
  throwIfCancelled();

  ImageDescriptorWorld grid(ImageDescriptor(PixelType::Float, Eigen::Vector3i(n, n, n), 1));
  grid.setSpacing(Eigen::Vector3d::Constant(spacing), true);
  // Only the position is set: "offsetRot" tilts the scanner, while the grid stays aligned with the
  // world axes.
  Eigen::Matrix4d placement = Eigen::Matrix4d::Identity();
  placement.block<3, 1>(0, 3) = centre;
  grid.setMatrixToWorld(placement);

  auto handled = [&](ML::ImageElement const* e) { return p_cropTarget.value() || !e->isTarget(); };
  // If no element will be reconstructed, the wire is skipped and the generator is not advanced.
  bool const anyReconstruction = reconstruct && std::any_of(images.begin(), images.end(), [&](auto const* e) {
                                   return handled(e) && !e->isTarget();
                                 });

  // One wire per call: every reconstruction of the item sees the same projections.
  if (anyReconstruction && p_artifacts.value()) {
    auto k = canvas(primary, grid);
    if (!k) throwOperationError("Failed to create metal volume");
    Wire const drawn = drawWire();
    std::vector<Eigen::Vector3d> control;
    // From offsets to world positions: with the centre at (10, 0, 0) the offset (5, 0, 0) becomes
    // (15, 0, 0).
    for (Eigen::Vector3d const& q : drawn.control) control.push_back((placement * q.homogeneous()).head<3>());
    SplineLabelPainterAlgorithm painter(*k);
    painter.setSpline(Spline(control));
    painter.p_radius = drawn.radius;
    painter.p_falloff = 0.0;
    painter.compute();
    std::unique_ptr<SharedImageSet> wire = painter.takeOutput().extractFirstImage();
    if (!wire) throwOperationError("Failed to create metal volume");
    auto m = detail::cloneContainer(P, PixelType::Float, 0);
    GlCBCTProjector projector(*wire, P);
    projector.setCancellation(progress());
    if (projector.apply(*wire, *m, nullptr) != Success) {
      throwIfCancelled();
      throwOperationError("Failed to project metal volume");
    }
    // The imprint compares with 0.5, so the metal has to be scaled to [0, 1] first. A wire that no
    // ray crosses gives constant projections, which become 0 and leave P unchanged.
    normalise(*m, "The metal projections");
    ImageMath::SetLeaf target(P);
    // Where m is above 0.5 the projection is multiplied by 2 * (m + 0.5): p = 0.4 and m = 0.7 give
    // 0.8 * 1.2 = 0.96. Values in P can exceed 1 afterwards.
    if (!(target = wireImprintExpr(ImageMath::SetLeaf(P), ImageMath::SetLeaf(*m))))
      throwOperationError("Failed to imprint the metal projections");
  }

  std::vector<std::pair<ML::ImageElement*, std::shared_ptr<SharedImageSet>>> results;
  for (ML::ImageElement* e : images) {
    if (!handled(e)) continue;
    throwIfCancelled();
    SharedImageSet& s = *e->sis();
    std::shared_ptr<SharedImageSet> v;
    if (reconstruct && !e->isTarget()) {
      // The element's set serves only as the model for the container; the voxel values come from
      // P.
      auto k = canvas(s, grid);
      if (!k) throwOperationError("Failed to run CT reconstruction");
      ReconstructionAlgorithm rec(P, k.get());
      rec.p_problem = std::string("LeastSquaresProblem");
      rec.p_solver = std::string("FDK");
      rec.setProgress(progress());
      rec.compute();
      throwIfCancelled();
      if (rec.status() != 0) throwOperationError("Failed to run CT reconstruction");
      v = rec.takeOutput().extractFirstImage();
      if (!v || v->size() == 0) throwOperationError("Failed to run CT reconstruction");
      if (p_cropFan.value() && !cropToFieldOfView(*v, P))
        throwOperationError("Failed to crop the fan of the reconstruction");
      v->components().assign(primary.components());
    } else {
      // Keeping the element's own pixel type means that a label volume stays one of the same type.
      ImageDescriptorWorld own = grid;
      own.setPixelType(s.get(-1)->descriptor().pixelType());
      v = m_resampler.resample(s, {own}, false);
      if (!v) throwOperationError("Failed to resample image");
      if (p_cropFan.value()) {
        if (!cropToFieldOfView(*v, P)) throwOperationError("Failed to crop the fan of the resampled image");
      } else if (reconstruct) {
        // Ray coverage counts go into a fresh float volume: the element's own pixel type could wrap.
        auto coverage = canvas(*v, grid);
        // Back-projecting ones sums the ray weights at each voxel, so a voxel stays 0 where no ray
        // passes. Only targets get here, as non-targets were reconstructed above.
        auto ones = detail::cloneContainer(P, PixelType::Float, 0);
        ImageMath::SetLeaf onesLeaf(*ones);
        if (!(onesLeaf = 1.0)) throwOperationError("Failed to write the frame of ones");
        GlCBCTProjector projector(*coverage, P);
        projector.setCancellation(progress());
        if (projector.applyAdjoint(*ones, *coverage, nullptr) != Success) {
          throwIfCancelled();
          throwOperationError("Failed to compute the ray coverage");
        }
        // The condition in the element's own pixel type (1 where a ray passes): the CPU formulas take
        // operands of one type.
        SharedImage& image = *v->get(-1);
        MemImage const* counts = coverage->get(0)->mem();
        auto passed = MemImage::create(image.descriptor());
        if (!counts || !passed) throwOperationError("Failed to compute the ray coverage");
        passed->setShift(0.0);
        passed->setScale(1.0);
        std::size_t const channels = std::size_t(image.descriptor().channels());
        // Coverage has one channel, so all channels of a voxel share one count: with 3 channels
        // the elements 6, 7 and 8 read voxel 2.
        for (std::size_t i = 0; i < passed->elementCount(); ++i)
          passed->setElementFromDouble(i, counts->elementAsDouble(i / channels) > 0.0 ? 1.0 : 0.0);
        SharedImage condition(std::move(passed));
        ImageMath::ImageLeaf target(image);
        if (!(target = thresholdExpr(ImageMath::ImageLeaf(condition), 0.0, ImageMath::ImageLeaf(image), 0.0)))
          throwOperationError("Failed to clear the voxels no ray reaches");
      }
    }
    results.emplace_back(e, std::move(v));
  }
  // The last point where cancelling can stop the run; after it the finished volumes are only
  // handed over, so a cancelled run does not leave the item half changed.
  throwIfCancelled();
  for (auto& [e, v] : results) e->setSis(std::move(v));
}

}  // namespace Tessarin::CT
