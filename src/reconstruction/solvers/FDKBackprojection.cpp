#include "reconstruction/solvers/FDKPlan.h"

#include "Core/Log.h"
#include "Core/ScopeGuard.h"
#include "GL/GlImage.h"
#include "GL/Texture.h"
#include "ImageMath/ImageMath.h"
#include "Lib/SharedImage.h"
#include "Lib/SharedImageSet.h"
#include "geometry/ConeBeamMetadata.h"
#include "geometry/DetectorDataComponent.h"
#include "geometry/SourceDataComponent.h"
#include "reconstruction/handlers/MemoryManager.h"

#include <algorithm>
#include <string>

namespace Tessarin::CT {

using namespace fdk;

namespace {

// c's geometry for frames `left` and `right` columns wider than b's (`width` is b's frame width).
void padGeometry(SharedImageSet& c, SharedImageSet const& b, int width, int left, int right) {
  ConeBeamMetadata* meta = ConeBeamMetadata::get(c);
  if (!meta) return;
  double const wide = width + left + right;
  if (!meta->usingLegacyGeometry) {
    // Detector space is centred on the image: the wider image's centre lies (right - left) / 2 columns
    // further right, and source and detector move by as much the other way.
    for (int i = 0; i < c.size(); ++i) {
      auto* src = SourceDataComponent::get(c, i);
      auto* det = DetectorDataComponent::get(c, i);
      if (!src || !det || !b.get(i)) continue;
      double const px = b.get(i)->descriptor().extent().x() / width;
      Eigen::Vector3d const shift((right - left) * px / 2.0, 0, 0);
      src->locationSourceInDetectorSpace.setValue(src->locationSourceInDetectorSpace.value() - shift);
      Eigen::Matrix4d m = det->matrixWorldToDetector.value();
      m.block<3, 1>(0, 3) -= shift;
      det->matrixWorldToDetector.setValue(m);
    }
    return;
  }
  ConeBeamGeometry& g = meta->geometry();
  if (g.useMatrices && !g.projectionMatrices.empty()) {
    // Clip x maps to the new columns: u' = (u * W + left) / W', with u = (x + 1) / 2.
    Eigen::Matrix4d A = Eigen::Matrix4d::Identity();
    A(0, 0) = width / wide;
    A(0, 3) = (width + 2.0 * left) / wide - 1.0;
    for (auto& P : g.projectionMatrices) P = A * P;
  } else {
    double const px = g.detSizeX / width;
    g.detShearX += (right - left) * px / 2.0;
    g.detSizeX += (left + right) * px;
  }
}

}  // namespace

namespace fdk {

// A buffer the run needs could not be made (GPU or CPU memory).
Status cannotAllocate(char const* what) {
  Log::error(kCategory, "Cannot allocate {}", what);
  return ProcessingError;
}

// A float GPU frame of the given size, filled with `value` unless the caller overwrites it anyway.
std::shared_ptr<SharedImage> gpuFrame(ImageDescriptor const& like, int width, float value, bool fill) {
  ImageDescriptor d = like;
  d.setPixelType(PixelType::Float);
  d.setChannels(1);
  d.setShiftAndScale(0.0, 1.0);
  d.setDimensions(Eigen::Vector3i(width, like.height(), 1));
  d.setSpacing(like.spacing(), like.isMetric());
  auto gl = std::make_shared<GlImage>(d);
  if (!gl->valid()) return nullptr;
  if (fill && value == 0.0f) {
    gl->texture().clear();
  } else if (fill) {
    std::vector<float> v(std::size_t(width) * like.height(), value);
    if (!gl->texture().upload(v.data())) {
      Log::error(kCategory, "A detector frame of {} could not be uploaded", value);
      return nullptr;
    }
  }
  return std::make_shared<SharedImage>(std::static_pointer_cast<GpuImage>(gl));
}

// A set shaped like b for the adjoint: every frame one shared frame (`blank`) until a block fills it.
std::unique_ptr<SharedImageSet> makeContainer(SharedImageSet const& b, std::shared_ptr<SharedImage> const& blank,
                                              int left, int right) {
  auto c = b.clone(SharedImageSet::NoImages);
  if (!c || !blank) return nullptr;
  for (int i = 0; i < b.size(); ++i) {
    c->add(blank);
    c->setMatrix(i, b.getMatrix(i), false);
  }
  // A generator-based set keeps its geometry in every frame's components: the adjoint needs them too.
  if (auto const* meta = ConeBeamMetadata::get(b); meta && !meta->usingLegacyGeometry)
    c->elementwiseComponents() = b.elementwiseComponents();
  if (!ConeBeamMetadata::get(*c))
    if (auto const* meta = ConeBeamMetadata::get(b)) c->components().add(std::make_unique<ConeBeamMetadata>(*meta));
  if (left + right > 0) padGeometry(*c, b, b.get(0)->descriptor().width(), left, right);
  return c;
}

}  // namespace fdk

Status FDK::backprojectFrames(Plan& p) {
  // The filtered frames need no exact adjoint: the projector may take the ray density at their pixel centres
  // (a square root less per voxel and frame; the weight changes by a part in 10^5 or less at these detector sizes).
  if (p.gl) p.gl->setRayDensityAtPixels(true);
  auto const endDensityAtPixels = Tessarin::Utils::makeScopeGuard([gl = p.gl] {
    if (gl) gl->setRayDensityAtPixels(false);
  });
  auto const e = weightedProjections(p.weights, p.s, *p.cosine, *p.parker, *p.wang, p.share ? &*p.share : nullptr,
                                     *p.b);
  auto blank = gpuFrame(p.frameDesc, p.filteredWidth());
  if (!blank) return cannotAllocate("a padded projection frame");
  return p.wholeSet() ? filterWholeSet(p, *e, blank) : backprojectBlocks(p, e, blank);
}

// Whole set: the same weighted formula filtered once for every selected frame (cached), then one
// backprojection that writes U * A^T f into x.
Status FDK::filterWholeSet(Plan& p, ImageMath::ExprBase const& e, std::shared_ptr<SharedImage> const& blank) {
  SharedImageSet const& b = *p.b;
  std::string const key = filterSettingsKey(p.s) + " " + std::to_string(p.padLeft) + " " + std::to_string(p.padRight) +
                          " " + std::to_string(m_convolution.edgeFade());
  SharedImageSet const* filtered = m_cache.find(b, key);
  if (!filtered) {
    auto f = makeContainer(b, blank, p.padLeft, p.padRight);
    if (!f) return cannotAllocate("the filtered projections");
    for (int frame : p.frames) {
      auto img = gpuFrame(p.frameDesc, p.filteredWidth(), 0.0f, false);
      if (!img) return cannotAllocate("a filtered projection frame");
      f->replace(frame, img);
      if (Status st = m_convolution.applyFrame(frame, e, b, *f, nullptr); st != Success) {
        Log::error(kCategory, "Filtering unsuccessful");
        if (p_filterCacheMaxCost.value() == 0) m_cache.clear();
        return st;
      }
      if (!p.frameDone()) {
        if (p_filterCacheMaxCost.value() == 0) m_cache.clear();
        return Cancelled;
      }
    }
    filtered = m_cache.insert(b, key, std::move(f));
  } else {
    p.task->setCurrentStep(p.N);
  }
  auto scaled = fdkScaledExpression(p.U, p.channels);
  SharedImageSet& fs = const_cast<SharedImageSet&>(*filtered);
  fs.setSelection(p.selectedFrames());
  Status const status = p.A->applyAdjoint(fs, *p.x, scaled.get());
  if (p_filterCacheMaxCost.value() == 0) m_cache.clear();
  return status;
}

namespace {

// Whether the GPU projector adds straight into x: a plain float x, the frames carrying U already (the filter is
// linear), with no temporary volume and no update pass per block.
bool addsStraightIntoGrid(Plan const& p) {
  bool direct = p.gl && p.channels == 1;
  for (int i = 0; i < p.x->size() && direct; ++i) {
    ImageDescriptor const& d = p.x->get(i)->descriptor();
    direct = d.pixelType() == PixelType::Float && d.channels() == 1 && d.shift() == 0.0 && d.scale() == 1.0;
  }
  return direct;
}

// Plain float frames in memory without masks: the CPU evaluation reads other pixel types as stored, not as
// values, and masks are the GPU path's business.
bool plainFramesInMemory(Plan const& p) {
  bool plain = true;
  for (std::size_t k = 0; k < p.frames.size() && plain; ++k) {
    SharedImage const* frame = p.b->get(p.frames[k]);
    ImageDescriptor const& d = frame->descriptor();
    plain = frame->isMemCurrent() && !frame->mask() && d.pixelType() == PixelType::Float && d.channels() == 1 &&
            d.shift() == 0.0 && d.scale() == 1.0;
  }
  return plain;
}

// Frames nobody reads after the solve are overwritten by their filtered values when the padding leaves them
// their size and no GPU copy would go stale. Frames that share their pixels would be filtered twice. Padded
// frames cannot take their filtered values: they are filtered into a ring, and their own pages go once they
// are filtered. First: filtered in place; second: their pages released once filtered.
std::pair<bool, bool> expendableFrames(Plan const& p, bool expendable) {
  bool noGpuCopy = expendable;
  std::vector<MemImage const*> pixels;
  for (std::size_t k = 0; k < p.frames.size() && noGpuCopy; ++k) {
    noGpuCopy = !p.b->get(p.frames[k])->hasGl();
    pixels.push_back(p.b->get(p.frames[k])->memForUpload());
  }
  std::sort(pixels.begin(), pixels.end());
  bool const own = noGpuCopy && std::adjacent_find(pixels.begin(), pixels.end()) == pixels.end();
  return {own && p.padLeft + p.padRight == 0, own && p.padLeft + p.padRight > 0};
}

// The subset loop on the GPU: each block's frames filtered frame by frame into GPU frames, then back-projected
// into x (straight, or through the update x + U * v).
Status filterAndBackprojectOnGpu(Plan& p, ConvolutionFilter const& convolution, ImageMath::ExprBase const& blockFrames,
                                 SharedImageSet& container, std::shared_ptr<SharedImage> const& blank,
                                 ImageMath::ExprBase const& update, bool direct, EventHandler* memory) {
  SharedImageSet& x = *p.x;
  Status status = Success;
  std::vector<std::shared_ptr<SharedImage>> pool;
  for (auto const& block : p.blocks) {
    Selection sel;
    for (int f : block) sel.setSelected(f, true);
    if (memory) memory->compute(x, {EventHandler::PreSubIteration, -1, -1}, nullptr, sel);
    for (std::size_t k = 0; k < block.size() && status == Success; ++k) {
      if (pool.size() <= k) pool.push_back(gpuFrame(p.frameDesc, p.filteredWidth(), 0.0f, false));
      if (!pool[k]) return cannotAllocate("a filtered projection frame");
      container.replace(block[k], pool[k]);
      status = convolution.applyFrame(block[k], blockFrames, *p.b, container, nullptr);
      if (status == Success && !p.frameDone()) status = Cancelled;
    }
    if (status == Success) {
      container.setSelection(sel);
      if (direct) p.gl->setAccumulate(true);
      status = p.A->applyAdjoint(container, x, direct ? nullptr : &update);
      if (direct) p.gl->setAccumulate(false);
    }
    for (int f : block) container.replace(f, blank);
    if (status != Success) return status;
    if (memory) memory->compute(x, {EventHandler::PostSubIteration, -1, -1}, nullptr, sel);
    if (p.task->wasCanceled()) return Cancelled;
  }
  return Success;
}

}  // namespace

// Subsets of consecutive frames: x += U * A^T ramp(weighted block).
Status FDK::backprojectBlocks(Plan& p, std::shared_ptr<ImageMath::ExprBase> const& e,
                              std::shared_ptr<SharedImage> const& blank) {
  auto container = makeContainer(*p.b, blank, p.padLeft, p.padRight);
  if (!container) return cannotAllocate("the filtered projections");
  auto update = fdkUpdateExpression(*p.x, p.U, p.channels);
  bool const direct = addsStraightIntoGrid(p);
  auto const blockFrames =
      direct ? weightedProjections(p.weights, p.s * p.U, *p.cosine, *p.parker, *p.wang, p.share ? &*p.share : nullptr,
                                   *p.b)
             : e;
  auto const endAccumulate = Tessarin::Utils::makeScopeGuard([gl = p.gl] {
    if (gl) gl->setAccumulate(false);
  });
  EventHandler* memory = handler<MemoryManager>();
  // Frames held in memory are weighted and ramp-filtered on the CPU by workers while the GPU back-projects
  // the frames before them: the renderer never waits for the filtering, and no frame goes to the GPU and
  // back for its FFT.
  bool const cpuFiltering = direct && m_convolution.prepareCpu(p.W) && plainFramesInMemory(p);
  if (!cpuFiltering)
    return filterAndBackprojectOnGpu(p, m_convolution, *blockFrames, *container, blank, *update, direct, memory);
  auto const [inPlace, releaseInputs] = expendableFrames(p, projectionsExpendable());
  return filterOnCpuAndBackproject({m_convolution, *p.A, *p.gl, *p.b, *p.x, p.blocks, *blockFrames, *container, blank,
                                    p.frameDesc, p.filteredWidth(), inPlace, releaseInputs, memory, *p.task,
                                    [&p] { return p.frameDone(); }, m_workerHook});
}

}  // namespace Tessarin::CT
