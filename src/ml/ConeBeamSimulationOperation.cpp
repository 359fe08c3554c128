/*
 * Turns an item's CT volume and its other 3-D elements into cone-beam projections. process first
 * picks the CT and checks the inputs, then fixes one geometry and creates the empty X-ray frames
 * that carry it. One projector serves the CT, the other volumes and the label maps, and its
 * interpolation flag is shared state that is set again before each use. The X-ray set must keep
 * its cone-beam metadata until the last element is projected, because the output containers are
 * cloned from it and the key points are projected through it. Results gather in a separate item
 * and move into the caller's item only at the end.
 */
#include "ml/ConeBeamSimulationOperation.h"

#include "ml/SimulationKernels.h"

#include "GL/GlImage.h"
#include "Lib/Geometry/Pose.h"
#include "Lib/MemImage.h"
#include "Lib/MergeChannelsAlgorithm.h"
#include "Lib/SharedImage.h"
#include "Lib/SharedImageSet.h"
#include "Lib/TypedImage.h"
#include "ML/DataItem.h"
#include "geometry/ConeBeamMetadata.h"
#include "geometry/ConeBeamUtils.h"
#include "geometry/DetectorProjection.h"
#include "reconstruction/projector/GlCBCTProjector.h"
#include "reconstruction/SparseSharedImageSet.h"
#include "simulation/ConeBeamSimulation.h"

#include <algorithm>
#include <cmath>
#include <complex>

namespace Tessarin::CT {

ConeBeamSimulationOperation::ConeBeamSimulationOperation()
    : ML::Operation("ConeBeamSimulationOperation", ML::Operation::Everything) {
  // Refused when configured, naming the key: a NaN detector size would otherwise end, after the volume is
  // uploaded, in "No usable projection matrix for frame 0", and an unknown preset in a log line only.
  p_detSizeX.accept(ValueRange::above(0));
  p_detSizeY.accept(ValueRange::above(0));
  p_offsetTrans.accept(ValueRange::finite());
  p_offsetRot.accept(ValueRange::finite());
  p_detRotation.accept(ValueRange::finite());
  // process casts this integer straight to the preset enum, so this range is the check on it.
  p_simulationPreset.accept(ValueRange::integers(0, 7));
}
ConeBeamSimulationOperation::~ConeBeamSimulationOperation() = default;

namespace {

constexpr char const* kNeedVolume =
    "Need at least one non-label image element: give a CT volume (one 3-D image that is not a label map)";

bool isLabelMap(SharedImageSet const& set) { return set.modality() == Data::LABEL; }

// False for a missing or empty set. Callers rely on this and dereference sis() right after a true
// answer, so this test has to come before isLabelMap.
bool isVolume(ML::SISBasedElement const& e) {
  SharedImage const* image = e.sis() && e.sis()->size() > 0 ? e.sis()->get(-1) : nullptr;
  return image && image->descriptor().dimension() == 3;
}

/// Drops what marks the set as cone-beam data: the outputs are plain image sets.
void finishProjectionSet(SharedImageSet& set, Data::Modality modality) {
  // Removes the geometry, so it may run on the X-ray set only after everything that projects
  // through that set.
  set.components().remove<ConeBeamMetadata>();
  set.clearModalityOverride();
  set.setModality(modality);
}

/// D0, D1, D2 and the complex squares of D0, D2, D1 of one frame's model matrix.
std::shared_ptr<SharedImage> directionPixel(Eigen::Matrix4d const& m) {
  // Each matrix column is the image of one volume axis. It is divided by its full 3-D length, so
  // the magnitude also tells how far the axis lies in the plane: column (3, 0, 4) has length 5 and
  // gives 0.6, while (0, 2, 0) gives -i. A zero column stays 0 instead of dividing by zero.
  std::complex<float> d[3];
  for (int c = 0; c < 3; ++c) {
    Eigen::Vector3f const col = m.block<3, 1>(0, c).cast<float>();
    std::complex<float> v(col.x(), -col.y());
    float const len2 = col.squaredNorm();
    if (len2 > 0.f) v /= std::sqrt(len2);
    d[c] = v;
  }
  // A square is the same for a direction and its opposite: -i and i both give -1. The squares are
  // stored in the order 0, 2, 1, unlike the directions before them.
  std::complex<float> const values[6] = {d[0], d[1], d[2], d[0] * d[0], d[2] * d[2], d[1] * d[1]};
  auto mem = TypedImage<float>::create(Eigen::Vector3i(1, 1, 1), 12);
  for (int k = 0; k < 6; ++k) {
    // Value k fills channels 2k (real part) and 2k + 1 (imaginary part), which makes 12 channels
    // for 6 values.
    mem->pointer()[2 * k] = values[k].real();
    mem->pointer()[2 * k + 1] = values[k].imag();
  }
  return std::make_shared<SharedImage>(std::unique_ptr<MemImage>(std::move(mem)));
}

/// The set's values (stored / scale - shift) as float images with the same poses: the CPU expressions need
/// operands of one pixel type, and the projector reads float input.
std::shared_ptr<SharedImageSet> asFloat(SharedImageSet const& set) {
  // Pixels are shared, not copied, when the set is a single float image with shift 0 and scale 1.
  // Only the first descriptor is looked at, hence the condition on the size. Any other set is
  // converted image by image, and one image without CPU memory makes the whole result null, which
  // callers must check.
  SharedImage const* first = set.size() > 0 ? set.get(0) : nullptr;
  if (first && first->descriptor().pixelType() == PixelType::Float && first->descriptor().shift() == 0.0 &&
      first->descriptor().scale() == 1.0 && set.size() == 1)
    return std::shared_ptr<SharedImageSet>(set.clone(SharedImageSet::ShareImages));
  auto out = std::shared_ptr<SharedImageSet>(set.clone(SharedImageSet::NoImages));
  for (int i = 0; i < set.size(); ++i) {
    SharedImage const* image = set.get(i);
    MemImage const* m = image ? image->mem() : nullptr;
    if (!m) return nullptr;
    ImageDescriptor const& d = image->descriptor();
    // The new descriptor takes over the spacing but not the shift and scale, because the loop
    // below already applies them: stored 1200 with scale 2 and shift 100 becomes 500.
    ImageDescriptor fd(PixelType::Float, d.size(), d.channels());
    fd.setSpacing(d.spacing(), d.isMetric());
    auto f = MemImage::create(fd);
    for (std::size_t k = 0; k < m->elementCount(); ++k)
      f->setElementFromDouble(k, m->elementAsDouble(k) / d.scale() - d.shift());
    auto shared = std::make_shared<SharedImage>(std::move(f));
    shared->setMatrixToWorld(image->matrixToWorld());
    out->add(std::move(shared));
  }
  return out;
}

}  // namespace

double ConeBeamSimulationOperation::estimatedBytes(ML::DataItem const& item) const {
  double bytesPerPixel = 0.0;
  for (auto const& [name, element] : item.elements()) {
    auto* image = dynamic_cast<ML::ImageElement*>(element.get());
    if (!image || !isVolume(*image)) continue;
    // Per label value this counts the float projection, the u8 mask and the mask's channel in the
    // merged set. A CT and a label map with two values need 4 + 2 * 6 = 16 bytes per pixel, so 10
    // frames of 512 x 512 come to 83,886,080 bytes after the doubling below.
    bytesPerPixel += isLabelMap(*image->sis()) ? double(p_labelValues.value().size()) * (sizeof(float) + 2.0)
                                               : double(sizeof(float));
  }
  // Negative sizes count as 0, since process rejects them only later. The leading double keeps the
  // product from overflowing int.
  double const pixels =
      double(std::max(p_numFrames.value(), 0)) * std::max(p_width.value(), 0) * std::max(p_height.value(), 0);
  return 2.0 * pixels * bytesPerPixel;
}

void ConeBeamSimulationOperation::process(ML::DataItem& item) {
  using namespace SimulationKernels;
  auto const& fields = activeFields();
  // Without a field filter every name passes.
  auto inFilter = [&](std::string const& name) { return !fields || fields->count(name) > 0; };

  bool anyImage = false;
  for (auto const& [name, element] : item.elements()) anyImage |= dynamic_cast<ML::ImageElement*>(element.get()) != nullptr;
  if (!anyImage) throwOperationError("Need at least one image element");

  std::string ctName;
  std::shared_ptr<SharedImageSet> ct;
  int ctBatch = 0;
  // The first match wins. If none is found, ctBatch stays 0 and the check after the key points
  // refuses the item.
  for (auto const& [name, element] : item.elements()) {
    auto* image = dynamic_cast<ML::ImageElement*>(element.get());
    if (!inFilter(name) || !image || image->isTarget() || !isVolume(*image) || isLabelMap(*image->sis())) continue;
    ctName = name;
    ct = image->sis();
    ctBatch = image->batchSize();
    break;
  }

  Eigen::Vector3d centre = Eigen::Vector3d::Zero();
  bool centreFromPoint = false;
  if (!p_keypointsFieldName.value().empty()) {
    // The point is looked up by name directly, so it may lie outside the field filter.
    auto* points = dynamic_cast<ML::KeypointsElement*>(item.get(p_keypointsFieldName.value()).get());
    if (!points || !points->keypoints()) throwOperationError("Keypoints element not found");
    auto const& frames = points->keypoints()->frames();
    if (frames.size() != 1) throwOperationError("Keypoints element must have exactly one frame");
    // One frame holds one 3-D point per channel.
    if (frames.front().size() != 1) throwOperationError("Keypoints element must have exactly one channel");
    centre = frames.front().front();
    centreFromPoint = true;
  }
  // Covers both no CT found (0) and a CT set with several images.
  if (!ct || ctBatch != 1) throwOperationError(kNeedVolume);

  int const numFrames = p_numFrames.value(), width = p_width.value(), height = p_height.value();
  if (numFrames < 1) throwOperationError("Number of frames must be at least 1");
  if (width < 1 || height < 1) throwOperationError("Frame width and height must be at least 1");
  // Checked before any GPU work starts. An empty label list is accepted when no label map is going
  // to be projected.
  for (auto const& [name, element] : item.elements()) {
    auto* image = dynamic_cast<ML::ImageElement*>(element.get());
    if (inFilter(name) && image && name != ctName && isVolume(*image) && isLabelMap(*image->sis()) &&
        p_labelValues.value().empty())
      throwOperationError("Label values must not be empty");
  }

  SharedImage& volume = *ct->get(-1);
  ConeBeamSimulation sim(volume, nullptr);
  // The defaults come first so that the operation's own values below replace them.
  sim.configureDefaults();
  sim.p_projType = ConeBeamSimulation::LogAttenuation;
  sim.p_geometryPreset = static_cast<ConeBeamSimulation::GeometryPreset>(p_simulationPreset.value());
  ConeBeamGeometry& g = sim.geometry();
  g.detSizeX = p_detSizeX.value();
  // A relative height is a factor: width 400 and height 0.75 give 300.
  g.detSizeY = p_detSizeY.value() * (p_detSizeYIsRelative.value() ? p_detSizeX.value() : 1.0);
  sim.p_frames = numFrames;
  sim.p_width = width;
  sim.p_height = height;
  g.detRotation = p_detRotation.value();

  if (!centreFromPoint) centre = ct->matrixToWorld().block<3, 1>(0, 3);
  Eigen::Vector3d const extent = ct->get(0)->descriptor().extent();
  Eigen::Matrix4d pose = Eigen::Matrix4d::Identity();
  pose.block<3, 3>(0, 0) = Pose::eulerToMat(p_offsetRot.value());
  // The offset is a fraction of the volume's extent per axis: 0.5 on an extent of 200 moves the
  // centre by 100.
  pose.block<3, 1>(0, 3) = centre + p_offsetTrans.value().cwiseProduct(extent);
  g.setIsoMatrix(pose.inverse());

  std::shared_ptr<SharedImageSet> xray(Utils::makeConeBeamData());
  ConeBeamMetadata* meta = Utils::getConeBeamMetadata(*xray);
  // Copies the geometry, so every change to g has to be made before this line.
  meta->geometry() = g;
  meta->p_i0 = 0.0;
  while (xray->size() < numFrames) {
    ImageDescriptor d(PixelType::Float, width, height, 1, 1);
    // The pixel spacing is detector size over pixel count, for example 500 / 512 = 0.9765625.
    d.setSpacing(Eigen::Vector3d(g.detSizeX / width, g.detSizeY / height, 1.0), true);
    auto frame = std::make_shared<GlImage>(d);
    if (!frame->valid()) throwOperationError("Failed to create X-ray frames");
    xray->add(std::make_shared<SharedImage>(std::shared_ptr<GpuImage>(std::move(frame))));
  }

  // Built for this call's sets: a projector kept across items would point at sets that are gone.
  GlCBCTProjector projector(*ct, *xray);
  projector.setCancellation(progress());  // stops between frames once the run is cancelled
  auto project = [&](SharedImageSet& input, SharedImageSet& p, std::string const& name) {
    std::shared_ptr<SharedImageSet> floats = asFloat(input);
    if (!floats) throwOperationError("Failed to read volume");
    SharedImageSet& v = *floats;
    // Subtracting the minimum makes the lowest value contribute nothing along a ray: a volume from
    // -1000 to 3000 is projected as 0 to 4000.
    double const min = ImageMath::SetLeaf(v).min().minCoeff();
    // A volume of NaN (whose reduction skips every value) or one holding an infinity would give frames of NaN
    // or infinity, and a success.
    double const top = ImageMath::SetLeaf(v).max().maxCoeff();
    if (!(std::isfinite(min) && std::isfinite(top) && min <= top))
      throwOperationError("The volume '" + name + "' holds no finite values (they are NaN or infinite): "
                          "nothing to project");
    // Set on every call, because the label branch switches it off on the same projector.
    projector.p_interpolateInputApply = true;
    if (projector.apply(offsetExpr(ImageMath::SetLeaf(v), min), v, p, nullptr) != Success) {
      // A cancelled run also ends up here, so cancellation is reported first and not as a failed
      // projection.
      throwIfCancelled();
      throwOperationError("Failed to project volume");
    }
    if (p_logConverted.value()) return;
    // One maximum over all frames keeps their intensities comparable. It is read before the
    // assignment below overwrites the same set. With a maximum of 8, a pixel of 8 becomes about
    // 0.368 and a pixel of 0 becomes 1.
    double const max = ImageMath::SetLeaf(p).max().maxCoeff();
    // Nothing attenuates (max <= 0): every pixel has the full intensity, exp(0).
    ImageMath::SetLeaf target(p);
    if (!(target = intensityExpr(ImageMath::SetLeaf(p), max > 0.0 ? max : 1.0)))
      throwOperationError("Failed to write the intensities");
  };
  project(*ct, *xray, ctName);

  std::string const suffix = p_replace.value() ? "" : "_xray";
  ML::DataItem out;
  if (!p_directionFieldName.value().empty()) {
    auto field = std::make_shared<SharedImageSet>();
    for (int i = 0; i < numFrames; ++i) field->add(directionPixel(g.modelMatrix(i, numFrames)));
    out.set(p_directionFieldName.value(), std::make_shared<ML::VectorElement>(std::move(field)));
  }

  ML::ElementMap const elements = item.elements();
  for (auto const& [name, element] : elements) {
    throwIfCancelled();
    // Elements that are skipped here never enter the output item and so stay unchanged in the
    // caller's item.
    if (!inFilter(name) || !element || element->dimension() != 3) continue;
    if (auto* image = dynamic_cast<ML::ImageElement*>(element.get())) {
      if (name == ctName) continue;
      SharedImageSet& original = *image->sis();
      if (isLabelMap(original)) {
        std::shared_ptr<SharedImageSet> floats = asFloat(original);
        if (!floats) throwOperationError("Failed to read label map");
        SharedImageSet& input = *floats;
        std::vector<std::unique_ptr<SharedImageSet>> masks;
        for (int value : p_labelValues.value()) {
          auto hits = detail::cloneContainer(*xray, PixelType::Float, 0);
          // Label numbers are names, not amounts: a blend of labels 1 and 3 would read as 2.
          projector.p_interpolateInputApply = false;
          if (projector.apply(labelIndicatorExpr(ImageMath::SetLeaf(input), double(value)), input, *hits, nullptr) !=
              Success) {
            throwIfCancelled();
            throwOperationError("Failed to project label map");
          }
          auto mask = detail::cloneContainer(*xray, PixelType::UByte, 0);
          ImageMath::SetLeaf target(*mask);
          // The projection of the indicator is positive where the ray meets the label, however
          // short the stretch, and the mask keeps only that fact.
          if (!(target = positiveMaskExpr(ImageMath::SetLeaf(*hits))))
            throwOperationError("Failed to write the projected label mask");
          finishProjectionSet(*mask, Data::LABEL);
          masks.push_back(std::move(mask));
        }
        // These are plain pointers into masks, which must outlive the merge. Channels follow the
        // order of the label values, and a value listed twice gives two equal channels.
        std::vector<SharedImageSet const*> inputs;
        for (auto const& m : masks) inputs.push_back(m.get());
        MergeChannelsAlgorithm merge(inputs);
        merge.compute();
        std::shared_ptr<SharedImageSet> merged = merge.takeOutput().extractFirstImage();
        if (merge.status() != 0 || !merged) throwOperationError("Failed to merge label projections");
        // The original's components go in first and the modality is set last, so the label marking
        // stands.
        merged->components().assign(original.components());
        merged->clearModalityOverride();
        merged->setModality(Data::LABEL);
        prepareInputForDevice(*merged);
        auto result = std::make_shared<ML::ImageElement>(std::move(merged));
        // Targets are passed over only when the CT is chosen; here they are projected too and keep
        // their role.
        result->tagAsTarget(image->isTarget());
        out.set(name + suffix, std::move(result));
      } else {
        std::shared_ptr<SharedImageSet> p(detail::cloneContainer(*xray, PixelType::Float, 0));
        project(original, *p, name);
        finishProjectionSet(*p, Data::NA);
        p->components().assign(original.components());
        p->setModality(Data::NA);
        p->uploadGl();
        out.set(name + suffix, std::move(p));
      }
    } else if (auto* points = dynamic_cast<ML::KeypointsElement*>(element.get())) {
      if (!points->keypoints() || points->keypoints()->size() != 1)
        throwOperationError("Keypoints element must have exactly one frame");
      ML::KeypointSet::Frame const& frame = points->keypoints()->frame(0);
      auto projected = std::make_shared<ML::KeypointSet>();
      // Reads the geometry from the X-ray set, which is why that set is finished only after this
      // loop.
      for (int i = 0; i < numFrames; ++i) {
        ML::KeypointSet::Frame f;
        for (Eigen::Vector2d const& uv : Utils::project(*xray, i, frame, Utils::WorldCoordinates))
          f.emplace_back(uv.x(), uv.y(), 0.0);
        projected->addFrame(std::move(f));
      }
      auto copy = points->copy(false);
      static_cast<ML::KeypointsElement&>(*copy).setKeypoints(std::move(projected));
      out.set(name + suffix, std::shared_ptr<ML::DataElement>(std::move(copy)));
    }
  }

  // The last point at which a cancelled run can stop before the item is touched.
  throwIfCancelled();  // the item stays as it came
  finishProjectionSet(*xray, Data::NA);
  xray->uploadGl();
  out.set(ctName + suffix, xray);

  // Old elements under the output names give way to the results, including those of an earlier run
  // with the same suffix.
  for (auto const& [name, element] : out.elements()) item.pop(name);
  for (auto const& [name, element] : out.elements()) item.set(name, element);
}

}  // namespace Tessarin::CT
