#include "reconstruction/solvers/FDK.h"

#include "reconstruction/handlers/MemoryManager.h"

#include "Core/Log.h"
#include "Core/Properties.h"
#include "Core/ScopeGuard.h"
#include "Core/ThreadPool.h"
#include "GL/Buffer.h"
#include "GL/GL.h"
#include "GL/GlImage.h"
#include "GL/InstanceManager.h"
#include "GL/Program.h"
#include "GL/Texture.h"
#include "ImageMath/ImageMath.h"
#include "Lib/Progress.h"
#include "Lib/SharedImage.h"
#include "Lib/SharedImageSet.h"
#include "Lib/TypedImage.h"
#include "geometry/ConeBeamMetadata.h"
#include "geometry/ConeBeamUtils.h"
#include "geometry/DetectorDataComponent.h"
#include "geometry/DetectorPropertiesDataComponent.h"
#include "geometry/SourceDataComponent.h"
#include "reconstruction/GlCBCTProjector.h"
#include "reconstruction/GlFourierFilter1D.h"
#include "reconstruction/LeastSquaresProblem.h"
#include "reconstruction/LinearResidual.h"
#include "reconstruction/OutputExpression.h"
#include "reconstruction/SparseSharedImageSet.h"
#include "reconstruction/weights/GeometricLeaves.h"
#include "reconstruction/weights/ProjectionGeometry.h"
#include "reconstruction/weights/WeightFormulas.h"

#include <omp.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <future>
#include <limits>
#include <map>
#include <optional>
#include <sstream>

namespace Tessarin::CT {

namespace {
constexpr char const* kCategory = "CT.Solver.FDK";
constexpr double kPi = 3.141592653589793;
// Slices of a normaliser that is the same in every slice. More than one: a one-slice image is a 2-D texture on
// the GPU, which the normalisation's linear read of another grid does not take.
constexpr int kPlanarSlices = 4;
// Above this share of x's slices in the slabs beyond the covered ones, the weights' backprojection costs less
// in the passes over the filtered frames than in a pass of its own over the slabs (256^3 on llvmpipe: 13% of
// the slices took longer as slabs, 3% less).
constexpr double kFusedFromSlabShare = 0.05;
using SetLeaf = ImageMath::Array<SharedImageSet, void, false>;
using ConstSetLeaf = ImageMath::Array<SharedImageSet const, void, false>;

// A buffer the run needs could not be made (GPU or CPU memory).
Status cannotAllocate(char const* what) {
  Log::error(kCategory, "Cannot allocate {}", what);
  return ProcessingError;
}

std::vector<int> selectedFrames(SharedImageSet const& b) {
  std::vector<int> frames;
  for (int i = 0; i < b.size(); ++i)
    if (b.selection().isSelected(i, Selection::EmptyIsAll)) frames.push_back(i);
  return frames;
}

// Subsets of `o` consecutive frame indices, each holding the selected frames among them; empty ones left out.
std::vector<std::vector<int>> subsets(std::vector<int> const& frames, int count, int o) {
  std::vector<std::vector<int>> blocks(std::size_t((count + o - 1) / o));
  for (int f : frames) blocks[std::size_t(f / o)].push_back(f);
  std::erase_if(blocks, [](auto const& b) { return b.empty(); });
  return blocks;
}

// A float GPU frame of the given size, filled with `value` unless the caller overwrites it anyway.
std::shared_ptr<SharedImage> gpuFrame(ImageDescriptor const& like, int width, float value = 0.0f, bool fill = true) {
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

// Columns added left and right of every filtered frame. With offset-detector weights the detector is made
// symmetric about where the rotation axis projects: the ramp-filtered rows do not end at the short edge, and
// the backprojection must see what they spill beyond it, or the region only the long side covers comes out
// too bright. Every form of geometry (parametric, matrices, frame components) describes the wider detector.
std::pair<int, int> offsetPadding(SharedImageSet const& b, Weights::ScanFrames const& scan,
                                  std::vector<int> const& frames, int weights) {
  auto const* meta = ConeBeamMetadata::get(b);
  if (!(weights & FDK::Wang) || !meta || frames.empty() || scan.axisU.size() != std::size_t(b.size())) return {0, 0};
  int const W = b.get(frames[0])->descriptor().width();
  double mean = 0, widest = 0;
  for (int f : frames) {
    double const u = std::clamp(scan.axisU[std::size_t(f)], 0.0, 1.0);
    mean += u;
    widest = std::max(widest, std::abs(2.0 * u - 1.0) * W);
  }
  mean /= double(frames.size());
  int const pad = std::min(int(std::ceil(widest - 1e-6)), 4 * W);
  if (pad <= 0) return {0, 0};
  return mean < 0.5 ? std::make_pair(pad, 0) : std::make_pair(0, pad);
}

// Columns the filtered frames reach beyond the detector on each side so that every voxel of x projects onto
// them (at most W a side). The ramp filter spills negative tails past the detector's edges; a voxel outside
// the field of view that misses a view's detector lacks exactly that view's share of them, and the shares it
// does get from the other views sum to a positive haze (measured 0.06-0.1 where the truth is 0). The filter
// treats the samples beyond the edges as zeros, so its values there are the same ones the detector would
// have measured of an object that it covers.
std::pair<int, int> fieldPadding(SharedImageSet const& b, SharedImageSet const& x, std::vector<int> const& frames,
                                 int W) {
  double left = 0, right = 0;
  for (int k = 0; k < x.size(); ++k) {
    if (!x.get(k)) continue;
    Eigen::Matrix4d const toWorld = x.get(k)->textureToWorldMatrix();
    for (int f : frames) {
      auto const P = GlCBCTProjector::projectionMatrix(b, f, toWorld);
      if (!P) return {0, 0};
      for (int c = 0; c < 8; ++c) {
        Eigen::Vector4d const h = *P * Eigen::Vector4d(c & 1, (c >> 1) & 1, (c >> 2) & 1, 1);
        if (!(h.w() > 0)) return {W, W};  // the volume reaches behind the source
        double const u = h.x() / h.w() * W;
        left = std::max(left, -u);
        right = std::max(right, u - W);
      }
    }
  }
  // One column more for the interpolation at the last one.
  auto const columns = [W](double d) { return d > 0 ? std::min(W, int(std::ceil(d)) + 1) : 0; };
  return {columns(left), columns(right)};
}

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

// Whether every voxel of x projects onto every frame, the frames `left` and `right` columns wider than b's
// (`width` wide): the box's eight corners do (a projection keeps the box's points between its corners' on
// each side of a plane through the source), with the flat detector the check assumes and no deformation.
bool seenByEveryFrame(SharedImageSet const& b, SharedImageSet const& x, std::vector<int> const& frames, int width,
                      int left, int right) {
  double const margin = 1e-4;
  return everyFrameAndCorner(b, x, frames, [&](Eigen::Matrix4d const&, Eigen::Vector4d const& h) {
    double const u = h.x() / h.w(), v = h.y() / h.w();
    return u >= margin - double(left) / width && u <= 1.0 + double(right) / width - margin && v >= margin &&
           v <= 1.0 - margin;
  });
}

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

// A warning when the rotation axis projects off the detector's middle (a displaced detector, or a source
// beside the central ray) and no offset-detector weights are asked for: the region only the long side covers
// is measured once and comes out too bright.
// Where the rotation axis projects on average (texture x), 0.5 without frames.
double meanAxisU(Weights::ScanFrames const& scan, std::vector<int> const& frames) {
  if (frames.empty() || scan.axisU.empty()) return 0.5;
  double mean = 0;
  for (int f : frames) mean += scan.axisU[std::size_t(std::min(f, int(scan.axisU.size()) - 1))];
  return mean / double(frames.size());
}

void warnDisplacedDetector(Weights::ScanFrames const& scan, std::vector<int> const& frames, int weights) {
  if (frames.empty() || scan.axisU.empty()) return;
  double const mean = meanAxisU(scan, frames);
  if (std::abs(mean - 0.5) <= 0.05) return;
  if (weights & FDK::Wang) {
    // The lines that only the long side sees are measured once per turn, so a shorter scan misses some.
    int const n = int(scan.viewAngles.size());
    double const range = std::abs(scan.angleRange);
    if (n > 1 && range + range / (n - 1) < 359.0)
      Log::warn(kCategory, "The detector is displaced by {:.0f}% of its width and the scan covers {:.0f} degrees: "
                "the part of the volume only one side of the detector covers is seen over part of a turn and "
                "comes out wrong. A displaced detector needs a full turn.", std::abs(mean - 0.5) * 100.0, range);
    return;
  }
  Log::warn(kCategory, "The detector is displaced by {:.0f}% of its width from the central ray: the part of the "
            "volume only one side of it covers comes out too bright. Set \"additionalWeights\" to Wang (2) or "
            "Parker+Wang (3).", std::abs(mean - 0.5) * 100.0);
}

// A warning when the frames do not close a turn and no short-scan weights are asked for: the lines measured
// twice count double, those measured once single, and the volume comes out wrong.
void warnShortScan(Weights::ScanFrames const& scan, std::vector<int> const& frames, bool fullTurn, int weights) {
  if (weights & FDK::Parker || frames.size() < 3 || fullTurn) return;
  double lowest = 1e300, highest = -1e300;
  for (int f : frames) {
    if (std::size_t(f) >= scan.viewAngles.size()) return;
    lowest = std::min(lowest, scan.viewAngles[std::size_t(f)]);
    highest = std::max(highest, scan.viewAngles[std::size_t(f)]);
  }
  Log::warn(kCategory, "The scan covers {:.0f} degrees, less than a full turn: the lines it measures twice count "
            "double and the volume comes out wrong. Set \"additionalWeights\" to Parker (1) or Parker+Wang (3).",
            (highest - lowest) * 180.0 / kPi);
}

// Short-scan weights spread each line over the angle the scan covers: over no angle (every frame seen from one
// direction) every weight is 0 and the volume would come out empty. True when that is so (logged).
bool refuseShortScanWeightsWithoutAngle(Weights::ScanFrames const& scan, std::vector<int> const& frames, int weights) {
  if (!(weights & FDK::Parker) || frames.empty()) return false;
  double lowest = 1e300, highest = -1e300;
  for (int f : frames) {
    if (std::size_t(f) >= scan.viewAngles.size()) return false;
    lowest = std::min(lowest, scan.viewAngles[std::size_t(f)]);
    highest = std::max(highest, scan.viewAngles[std::size_t(f)]);
  }
  if (highest - lowest > 1e-9) return false;
  Log::error(kCategory, "The {} selected frames are all seen from one direction: the scan covers no angle, and "
             "short-scan weights (\"additionalWeights\" {}) over it are all 0. Nothing reconstructed: give a scan "
             "over an angle, or \"additionalWeights\" None (0) or Wang (2).",
             frames.size(), weights);
  return true;
}

bool allZero(MemImage const& m) {
  auto const* p = static_cast<unsigned char const*>(m.data());
  std::size_t const n = m.byteSize(), words = n / sizeof(std::uint64_t);
  auto const* w = reinterpret_cast<std::uint64_t const*>(p);
  for (std::size_t i = 0; i < words; ++i)
    if (w[i]) return false;
  for (std::size_t i = words * sizeof(std::uint64_t); i < n; ++i)
    if (p[i]) return false;
  return true;
}

// Gives the whole pages inside a frame nobody reads again back to the system: a stack read at once is freed
// only with its last frame (or stays with the allocator when its frames were allocated one by one), so the
// run would hold every frame to its end. The pages read as zeros if touched again.
void releasePages(MemImage& frame) {
  std::uintptr_t const page = std::uintptr_t(sysconf(_SC_PAGESIZE));
  auto const start = reinterpret_cast<std::uintptr_t>(frame.data());
  std::uintptr_t const first = (start + page - 1) / page * page, last = (start + frame.byteSize()) / page * page;
  if (last > first) madvise(reinterpret_cast<void*>(first), last - first, MADV_DONTNEED);
}

// A float image on the GPU for every volume of x, over the same box with x's columns and rows and
// kPlanarSlices slices, cleared to 0 and sampled linearly: the normaliser of weights that do not change along
// x's z axis, back-projected at the cost of a few slices. Null when a texture cannot be made.
std::unique_ptr<SharedImageSet> planarDensity(SharedImageSet const& x, int slices = kPlanarSlices, int first = 0,
                                             int last = -1) {
  auto D = std::make_unique<SharedImageSet>();
  for (int i = 0; i < x.size(); ++i) {
    ImageDescriptor d = x.get(i)->descriptor();
    int const n = d.slices(), to = last < 0 ? n - 1 : last;
    double const sz = d.spacing().z();
    Eigen::Vector3d const extent(d.extent().x(), d.extent().y(), (to - first + 1) * sz);
    Eigen::Vector3i const size(d.width(), d.height(), slices);
    d.setPixelType(PixelType::Float);
    d.setChannels(1);
    d.setShiftAndScale(0.0, 1.0);
    d.setDimensions(size);
    d.setSpacing(extent.cwiseQuotient(size.cast<double>()), d.isMetric());
    auto gl = std::make_shared<GlImage>(d);
    if (!gl->valid()) return nullptr;
    gl->texture().clear();
    gl->texture().setFilter(GL_LINEAR, GL_LINEAR);
    auto image = std::make_shared<SharedImage>(std::static_pointer_cast<GpuImage>(gl));
    // The slices' box within x's (image coordinates are centred on the box).
    Eigen::Matrix4d shift = Eigen::Matrix4d::Identity();
    shift(2, 3) = ((first + to + 1) / 2.0 - n / 2.0) * sz;
    image->setMatrixToWorld(x.get(i)->matrixToWorld() * shift);
    D->add(image);
  }
  return D;
}

// The slices of x (one volume) every frame's rows cover, as sameInEverySlice asks of the whole box, the
// columns held as there; none when a column test fails or fewer than twice kPlanarSlices are covered.
std::optional<std::pair<int, int>> coveredSlices(SharedImageSet const& b, SharedImageSet const& x,
                                                 std::vector<int> const& frames) {
  auto const* props = DetectorPropertiesDataComponent::get(b);
  if (x.size() != 1 || !x.get(0) || x.get(0)->deformation() ||
      (props && props->curvature.value() == DetectorPropertiesDataComponent::CYLINDRICAL))
    return std::nullopt;
  double const margin = 1e-4, along = 1e-7;
  double low = 0.0, high = 1.0;  // texture z
  Eigen::Matrix4d const toWorld = x.get(0)->textureToWorldMatrix();
  for (int f : frames) {
    auto const P = GlCBCTProjector::projectionMatrix(b, f, toWorld);
    if (!P) return std::nullopt;
    for (int r : {0, 3})
      if (std::abs((*P)(r, 2)) > along * P->row(r).cwiseAbs().sum()) return std::nullopt;
    for (int c = 0; c < 4; ++c) {
      Eigen::Vector4d const h0 = *P * Eigen::Vector4d(c & 1, (c >> 1) & 1, 0, 1);
      if (!(h0.w() > 0)) return std::nullopt;
      // v = (y0 + q tz) / w along the column, w the same at every tz.
      double const v0 = h0.y() / h0.w(), q = (*P)(1, 2) / h0.w();
      if (std::abs(q) < 1e-300) {
        if (!(v0 >= margin && v0 <= 1.0 - margin)) return std::nullopt;
        continue;
      }
      double const t1 = (margin - v0) / q, t2 = (1.0 - margin - v0) / q;
      low = std::max(low, std::min(t1, t2));
      high = std::min(high, std::max(t1, t2));
    }
  }
  int const n = x.get(0)->descriptor().slices();
  int const first = int(std::ceil(low * n - 1e-9)), last = int(std::floor(high * n + 1e-9)) - 1;
  if (last - first + 1 < 2 * kPlanarSlices) return std::nullopt;
  return std::make_pair(first, last);
}

// Whether the backprojection of per-column detector weights is the same in every slice of x: every frame
// keeps each of x's voxel columns (its z axis) on one detector column at one depth, and the whole box lies
// within every frame's rows (no slice loses a view off the detector's top or bottom). The weights then
// reach every voxel of a column alike, and so does the angular share of a circular path about that axis.
bool sameInEverySlice(SharedImageSet const& b, SharedImageSet const& x, std::vector<int> const& frames) {
  double const margin = 1e-4, along = 1e-7;
  return everyFrameAndCorner(b, x, frames, [&](Eigen::Matrix4d const& P, Eigen::Vector4d const& h) {
    for (int r : {0, 3})
      if (std::abs(P(r, 2)) > along * P.row(r).cwiseAbs().sum()) return false;
    double const v = h.y() / h.w();
    return v >= margin && v <= 1.0 - margin;
  });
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

// The weighted projection formula the ramp filter receives, by "additionalWeights"; with `share` each frame
// also carries its angular share (an uneven scan), right after the scale.
std::shared_ptr<ImageMath::ExprBase> weightedProjections(int weights, double s, CosProjectionAngle const& cosine,
                                                         ParkerWeights const& parker, WangWeights const& wang,
                                                         FrameFactor const* share, SharedImageSet const& b) {
  auto const sc = ImageMath::makeScalar(s);
  if (share) {
    auto const ss = sc * *share;
    switch (weights) {
      case FDK::None: return ((ss * cosine) * ConstSetLeaf(b)).sharedPolyWrapper();
      case FDK::Parker: return (((ss * parker) * cosine) * ConstSetLeaf(b)).sharedPolyWrapper();
      case FDK::Wang: return (((ss * wang) * cosine) * ConstSetLeaf(b)).sharedPolyWrapper();
      default: return ((((ss * parker) * wang) * cosine) * ConstSetLeaf(b)).sharedPolyWrapper();
    }
  }
  switch (weights) {
    case FDK::None: return ((sc * cosine) * ConstSetLeaf(b)).sharedPolyWrapper();
    case FDK::Parker: return (((sc * parker) * cosine) * ConstSetLeaf(b)).sharedPolyWrapper();
    case FDK::Wang: return (((sc * wang) * cosine) * ConstSetLeaf(b)).sharedPolyWrapper();
    default: return ((((sc * parker) * wang) * cosine) * ConstSetLeaf(b)).sharedPolyWrapper();
  }
}

// The redundancy weights whose backprojection normalises the result (null for none: the constant 1).
std::shared_ptr<ImageMath::ExprBase> weightFunction(int weights, ParkerWeights const& parker, WangWeights const& wang) {
  auto const one = ImageMath::makeScalar(1.0);
  switch (weights) {
    case FDK::Parker: return (parker * one).sharedPolyWrapper();
    case FDK::Wang: return (wang * one).sharedPolyWrapper();
    case FDK::ParkerWang: return ((parker * wang) * one).sharedPolyWrapper();
    default: return nullptr;
  }
}

// The redundancy weights of every selected frame, column by column over its own detector of `width` columns
// (they depend on the column alone), for the density of the backprojection's passes; frames not selected
// keep zeros.
std::shared_ptr<GlCBCTProjector::DensityColumns> densityColumns(int weights, ParkerWeights const& parker,
                                                                WangWeights const& wang, SharedImageSet const& b,
                                                                std::vector<int> const& frames, int width, int offset) {
  auto c = std::make_shared<GlCBCTProjector::DensityColumns>();
  c->width = width;
  c->offset = offset;
  c->weights.assign(std::size_t(b.size()) * std::size_t(width), 0.0f);
  for (int f : frames) {
    std::optional<ParkerWeights> p;
    std::optional<WangWeights> o;
    if (weights & FDK::Parker) p.emplace(parker.convertToSharedImgExpr(static_cast<unsigned long>(f)));
    if (weights & FDK::Wang) o.emplace(wang.convertToSharedImgExpr(static_cast<unsigned long>(f)));
    float* row = c->weights.data() + std::size_t(f) * std::size_t(width);
    for (int x = 0; x < width; ++x) {
      ImageMath::Position const at(x, 0, 0, 0);
      row[x] = float((p ? p->eval(0, at) : 1.0) * (o ? o->eval(0, at) : 1.0));
    }
  }
  return c;
}

// The subset loop for frames held in memory: workers weight and filter the frames on the CPU (cpuFrame), one
// chunk of a pass's worth of frames ahead of the GL thread, which hands each chunk to the projector as CPU
// frames (it uploads them straight into its stack of the pass: no GPU frame of their own, no copy on the GPU)
// and adds its backprojection into x (the frames carry U). The filtering of the next chunk runs while the
// renderer works on this one. Handler events and progress as in the GPU loop.
Status filterOnCpuAndBackproject(ConvolutionFilter const& filter, CBCTProjector const& A, GlCBCTProjector const& gl,
                                 SharedImageSet const& b, SharedImageSet& x, std::vector<std::vector<int>> const& blocks,
                                 ImageMath::ExprBase const& weighted, SharedImageSet& container,
                                 std::shared_ptr<SharedImage> const& blank, ImageDescriptor const& frameDesc,
                                 int filteredWidth, bool inPlace, bool releaseInputs, EventHandler* memory,
                                 Progress::Task& task,
                                 std::function<bool()> const& frameDone,
                                 std::function<void(int)> const& hook) {
  // At most as many frames per chunk as one backprojection pass takes, and a block's chunks alike (100 frames:
  // 4 of 25, not 30, 30, 30 and 10): during a short pass the workers could not filter the next chunk in time,
  // and the renderer waited for them at every block's start.
  int P = std::max(1, std::min(GL::getInt(GL_MAX_TEXTURE_IMAGE_UNITS),
                               GL::getInt(GL_MAX_COMBINED_TEXTURE_IMAGE_UNITS)) - 2);
  // A frame in flight is held twice more than the projections hold it: filtered (unless where it lay) and as
  // the pass's texel pairs, two floats a pixel. Large frames take fewer a pass, so that what is in flight
  // stays within 12% of the frames and the volume, or 32 MiB (dental frames: 17 of 3 MiB, not 25), for a few
  // percent more passes over the volume.
  {
    double const frameBytes = double(filteredWidth) * frameDesc.height() * sizeof(float);
    double held = 0;
    for (auto const& block : blocks)
      for (int f : block) held += double(b.get(f)->descriptor().byteSize().value_or(0));
    for (int i = 0; i < x.size(); ++i) held += double(x.get(i)->descriptor().byteSize().value_or(0));
    int const fits = int(std::max(0.12 * held, 32.0 * 1024 * 1024) / ((inPlace ? 2.0 : 3.0) * frameBytes));
    P = std::min(P, std::max(8, fits));
  }
  struct Chunk {
    std::vector<int> frames;
    std::size_t block;
  };
  std::vector<Chunk> chunks;
  // No chunk larger than the largest block's: the projector's texel pairs, made for the first pass, then
  // serve every pass (100, 100, 100, 60 frames: chunks of 25 and 20, not a last pair of 30).
  std::size_t largest = 1;
  for (auto const& block : blocks) largest = std::max(largest, block.size());
  std::size_t const perChunk = (largest + (largest + std::size_t(P) - 1) / std::size_t(P) - 1) /
                               ((largest + std::size_t(P) - 1) / std::size_t(P));
  for (std::size_t bi = 0; bi < blocks.size(); ++bi) {
    std::size_t const size = blocks[bi].size(), count = (size + perChunk - 1) / perChunk;
    for (std::size_t k = 0, start = 0; k < count; ++k) {
      std::size_t const end = size * (k + 1) / count;
      chunks.push_back({std::vector<int>(blocks[bi].begin() + long(start), blocks[bi].begin() + long(end)), bi});
      start = end;
    }
  }
  // Few workers: a frame takes one of them 6-7 ms (512 x 512), well under its share of a pass, and every
  // core they take the renderer lacks. One would keep up with today's passes, a second keeps the renderer from
  // waiting when a pass runs faster or a worker is held up; idle they sleep, so it costs no work of its own.
  // The first chunk, which the renderer waits for, is filtered on every core.
  // Given one thread, the GL thread filters each chunk itself, before the pass that precedes it: no worker.
  std::optional<Threading::ThreadPool> workers, first;
  if (omp_get_max_threads() > 1) workers.emplace(std::clamp(omp_get_max_threads() / 6, 1, 4));
  if (workers && chunks.size() > 1 && omp_get_max_threads() > int(workers->numThreads()))
    first.emplace(omp_get_max_threads() - int(workers->numThreads()));
  std::vector<std::vector<std::unique_ptr<ImageMath::ExprBase>>> exprs(chunks.size());
  std::vector<std::vector<std::future<bool>>> pending(chunks.size());
  // Projections nobody reads again are filtered where they lie: each pixel is read before its own value is
  // written, and the pass uploads the frame from there. Otherwise one chunk of CPU frames, made once and
  // filled again for every chunk once the pass before has packed them (the pass then reads its pairs only):
  // the frames are not allocated (and their pages not faulted in) again for every chunk, and no worker's heap
  // keeps freed frames.
  std::vector<std::shared_ptr<MemImage>> ring;
  for (std::size_t k = 0; k < (inPlace ? 0 : perChunk); ++k) {
    std::shared_ptr<MemImage> m(TypedImage<float>::create(Eigen::Vector3i(filteredWidth, frameDesc.height(), 1), 1));
    if (!m) return cannotAllocate("the frames being filtered");
    m->setSpacing(frameDesc.spacing(), frameDesc.isMetric());
    ring.push_back(std::move(m));
  }
  std::vector<std::vector<std::shared_ptr<MemImage>>> targets(chunks.size());
  std::vector<bool> launched(chunks.size(), false);
  auto launch = [&](std::size_t c) {
    if (c >= chunks.size() || launched[c]) return;
    launched[c] = true;
    for (std::size_t k = 0; k < chunks[c].frames.size(); ++k) {
      int const f = chunks[c].frames[k];
      targets[c].push_back(inPlace ? b.get(f)->sharedMem() : ring[k]);
      exprs[c].push_back(weighted.convertToSharedImgExpr(static_cast<unsigned long>(f)));
      ImageMath::ExprBase const* e = exprs[c].back().get();
      auto job = [&filter, &hook, e, f, into = targets[c].back()] {
        if (hook) hook(f);
        return filter.cpuFrame(*e, into);
      };
      if (!workers) {
        std::packaged_task<bool()> task(std::move(job));
        pending[c].push_back(task.get_future());
        task();
        continue;
      }
      Threading::ThreadPool& pool = c == 0 && first && k % 4 != 0 ? *first : *workers;
      pending[c].push_back(pool.enqueue(std::move(job)));
    }
  };
  // Jobs still queued on an early return read this frame's state: they finish before it goes.
  auto const drain = Tessarin::Utils::makeScopeGuard([&] {
    for (auto& chunk : pending)
      for (auto& job : chunk)
        if (job.valid()) job.wait();
  });
  auto const endAccumulate = Tessarin::Utils::makeScopeGuard([&gl] { gl.setAccumulate(false); });
  // Every pass has the same frame size: its texel pairs serve them all.
  gl.setHoldPassTextures(true);
  auto const endHold = Tessarin::Utils::makeScopeGuard([&gl] { gl.setHoldPassTextures(false); });
  // Frames of the pass filtered where they lay whose pages are still held (by frame index).
  std::map<int, MemImage*> unreleased;

  launch(0);
  for (std::size_t c = 0; c < chunks.size(); ++c) {
    if (inPlace) launch(c + 1);
    Chunk const& chunk = chunks[c];
    Selection blockSel;
    for (int f : blocks[chunk.block]) blockSel.setSelected(f, true);
    if (memory && (c == 0 || chunks[c - 1].block != chunk.block))
      memory->compute(x, {EventHandler::PreSubIteration, -1, -1}, nullptr, blockSel);
    Status status = Success;
    Selection sel;
    for (std::size_t k = 0; k < chunk.frames.size() && status == Success; ++k) {
      int const f = chunk.frames[k];
      // A worker's failure is the run's: a status and a line, never an exception through the solver.
      bool filtered = false;
      try {
        filtered = pending[c][k].get();
      } catch (std::exception const& e) {
        Log::error(kCategory, "Filtering frame {} failed: {}", f, e.what());
      } catch (...) {
        Log::error(kCategory, "Filtering frame {} failed", f);
      }
      exprs[c][k].reset();
      // Padded frames filtered into the ring from projections nobody reads again: the projection is done with.
      if (filtered && releaseInputs) releasePages(*b.get(f)->sharedMem());
      auto const* pixels = targets[c][k] ? targets[c][k]->typed<float>() : nullptr;
      if (!filtered || !pixels) {
        Log::error(kCategory, "Filtering unsuccessful");
        status = ProcessingError;
        break;
      }
      // The projector uploads the frame from here straight into its stack of the pass. A fresh image over the
      // slot each time: a GPU copy that anything made of an earlier frame in it goes with its image.
      container.replace(f, std::make_shared<SharedImage>(targets[c][k]));
      sel.setSelected(f, true);
      if (!frameDone()) status = Cancelled;
    }
    if (status == Success) {
      container.setSelection(sel);
      gl.setAccumulate(true);
      // Frames filtered where they lay are read no more once uploaded: their pages go before the pass runs.
      for (std::size_t k = 0; inPlace && k < chunk.frames.size(); ++k) unreleased[chunk.frames[k]] = targets[c][k].get();
      // The ring's frames are free once the pass has taken the last of them: the next chunk is filtered into
      // them while the renderer runs the pass.
      std::size_t uploads = 0;
      gl.setFrameUploaded([&, c](int f) {
        if (auto it = unreleased.find(f); it != unreleased.end()) {
          if (it->second) releasePages(*it->second);
          unreleased.erase(it);
        }
        if (++uploads == chunks[c].frames.size()) launch(c + 1);
      });
      auto const unhook = Tessarin::Utils::makeScopeGuard([&gl] { gl.setFrameUploaded(nullptr); });
      status = A.applyAdjoint(container, x, nullptr);
      gl.setAccumulate(false);
    }
    // Frames the pass took another way than the hook's are free when it returns.
    if (status == Success) launch(c + 1);
    for (int f : chunk.frames) container.replace(f, blank);
    // The pass has its copies of the frames (an upload is done when it returns): frames filtered where they
    // lay that the projector took another way than the hook's are read no more either.
    if (status == Success)
      for (auto const& [f, frame] : unreleased)
        if (frame) releasePages(*frame);
    unreleased.clear();
    targets[c].clear();
    if (status != Success) return status;
    if (memory && (c + 1 == chunks.size() || chunks[c + 1].block != chunk.block))
      memory->compute(x, {EventHandler::PostSubIteration, -1, -1}, nullptr, blockSel);
    if (task.wasCanceled()) return Cancelled;
  }
  return Success;
}

}  // namespace

// ---------------------------------------------------------------------------------------------------------

std::shared_ptr<ImageMath::ExprBase> fdkUpdateExpression(SharedImageSet& x, double U, int channels) {
  return (SetLeaf(x) + ImageMath::makeScalar(U) * ImageMath::Variable(channels)).sharedPolyWrapper();
}

std::shared_ptr<ImageMath::ExprBase> fdkScaledExpression(double U, int channels) {
  return (ImageMath::makeScalar(U) * ImageMath::Variable(channels)).sharedPolyWrapper();
}

namespace {

// The normalisation's compute program, one per context.
// One program for a float density and one for a half-float one.
// A third reads a float density of another size (a few slices over the same box) with linear samples.
struct NormalizeProgram : GL::InstanceManager<NormalizeProgram> {
  std::unique_ptr<GL::Program> program[3];
  bool failed[3] = {false, false, false};
};

// The plain float (or, with `half`, half-float) texture of a volume whose GPU copy is current, else null.
GL::Texture const* floatVolumeTexture(SharedImage const* image, bool half = false) {
  if (!image || !image->isGlCurrent()) return nullptr;
  ImageDescriptor const& d = image->descriptor();
  GlImage const* gl = image->gl();
  PixelType const type = half ? PixelType::HalfFloat : PixelType::Float;
  if (d.pixelType() != type || d.channels() != 1 || d.shift() != 0.0 || d.scale() != 1.0 || !gl || !gl->valid() ||
      gl->isInteger())
    return nullptr;
  GL::Texture const& t = gl->texture();
  return t.internalFormat() == (half ? GL_R16F : GL_R32F) && t.target() == GL::TextureTarget::Texture3D ? &t : nullptr;
}

// fdkNormalize as one dispatch for each selected volume where x is a plain float volume on the GPU and D one
// of float or half floats; the volumes it left alone. With `slices` (> 0) only that many of x's slices from
// `slice0` on, D holding or spanning those alone.
std::vector<int> normalizeOnGpu(SharedImageSet& x, SharedImageSet const& D, double N, double full, bool zero,
                                long& untrusted, int slice0 = 0, int slices = 0) {
  std::vector<int> const volumes = x.selection().indices(x.size(), Selection::EmptyIsAll);
  auto* slot = NormalizeProgram::get();
  if (!slot) return volumes;
  std::vector<int> left;
  GL::Program* enabled = nullptr;
  GL::Buffer counter;
  std::uint32_t const none = 0;
  counter.allocate(sizeof(none), &none);
  counter.bindBase(GL_SHADER_STORAGE_BUFFER, 0);
  bool counted = false;
  for (int k : volumes) {
    GL::Texture const* t = floatVolumeTexture(x.get(k));
    bool const half = k < D.size() && D.get(k) && D.get(k)->descriptor().pixelType() == PixelType::HalfFloat;
    GL::Texture const* d = k < D.size() ? floatVolumeTexture(D.get(k), half) : nullptr;
    int const depth = t && slices > 0 ? slices : t ? t->depth() : 0;
    bool const sampled = t && d && !half && (t->width() != d->width() || t->height() != d->height() ||
                                             depth != d->depth());
    int const variant = sampled ? 2 : int(half);
    if (!t || !d || (half && (t->width() != d->width() || t->height() != d->height() || depth != d->depth())) ||
        (slices > 0 && slice0 + slices > t->depth()) || slot->failed[variant]) {
      left.push_back(k);
      continue;
    }
    if (!slot->program[variant]) {
      try {
        char const* const defines[] = {"", "#define DENSITY_HALF\n", "#define DENSITY_SAMPLED\n"};
        slot->program[variant] = GL::Program::createCompute("TessarinCT/FDKNormalize.comp", defines[variant]);
      } catch (std::exception const& e) {
        Log::warn(kCategory, "The normalisation program does not build ({}); the expression engine normalises",
                  e.what());
        slot->failed[variant] = true;
      }
    }
    GL::Program* program = slot->program[variant].get();
    if (program && enabled != program) {
      if (enabled) {
        enabled->unbindImages(true);
        enabled->disable();
      }
      enabled = program->enable() ? program : nullptr;
      if (enabled) {
        program->setArgument("_frames", float(N));
        // Without a full density every density is divided by (negative ones too).
        program->setArgument("_trusted", full > 0 ? float(kTrustedWeightShare * full) : -std::numeric_limits<float>::max());
        program->setArgument("_full", float(full > 0 ? full : 1.0));
        program->setArgument("_zero", zero ? 1 : 0);
      }
    }
    if (enabled) {
      program->setArgument("_slice0", slices > 0 ? slice0 : 0);
      program->setArgument("_slices", slices > 0 ? slices : 0);
    }
    if (!enabled || !program->setImageArgument("_x", *t, GL_READ_WRITE) ||
        !(sampled ? program->setArgument("_densitySampler", *d) : program->setImageArgument("_density", *d, GL_READ_ONLY)) ||
        !program->dispatch((t->width() + 7) / 8, (t->height() + 7) / 8, depth)) {
      left.push_back(k);
      continue;
    }
    glMemoryBarrier(GL_ALL_BARRIER_BITS);
    x.get(k)->setDirtyGl();
    counted = true;
  }
  if (enabled) {
    enabled->unbindImages(true);
    enabled->disable();
  }
  GL::Buffer::unbind(GL_SHADER_STORAGE_BUFFER);
  std::uint32_t count = 0;
  if (counted && counter.download(&count, sizeof(count))) untrusted += long(count);
  return left;
}

}  // namespace

long fdkNormalize(SharedImageSet& x, SharedImageSet const& D, double N, double full, bool zeroUntrusted) {
  long untrusted = 0;
  std::vector<int> const left = normalizeOnGpu(x, D, N, full, zeroUntrusted, untrusted);
  if (left.empty()) return untrusted;
  // The rest through the expression engine, on those volumes alone; a density of another grid only the GPU
  // program reads, and a volume left unnormalised is a failure, not a volume at another scale.
  for (int k : left)
    if (SharedImage const* d = k < D.size() ? D.get(k) : nullptr;
        d && x.get(k) && d->descriptor().size() != x.get(k)->descriptor().size()) {
      Log::error(kCategory, "Volume {} is not normalised: its normaliser has fewer slices", k);
      return -1;
    }
  Selection const selection = x.selection();
  auto const restore = Tessarin::Utils::makeScopeGuard([&] { x.setSelection(selection); });
  Selection rest;
  for (int k : left) rest.setSelected(k, true);
  x.setSelection(rest);
  // The engine's loops take no half-float operands: such densities go in as float copies.
  SharedImageSet const* density = &D;
  std::unique_ptr<SharedImageSet> widened;
  for (int k : left) {
    SharedImage const* d = k < D.size() ? D.get(k) : nullptr;
    if (!d || d->descriptor().pixelType() != PixelType::HalfFloat) continue;
    if (!widened) widened = D.clone(SharedImageSet::ShareImages);
    if (!widened) break;
    auto const* counts = d->typedMem<half>();
    if (!counts) continue;
    std::shared_ptr<MemImage> wide(TypedImage<float>::create(counts->size(), 1));
    if (!wide) continue;
    wide->setSpacing(counts->descriptor().spacing(), counts->descriptor().isMetric());
    std::transform(counts->pointer(), counts->pointer() + counts->elementCount(), wide->typed<float>()->pointer(),
                   [](half h) { return float(h); });
    widened->replace(k, std::make_shared<SharedImage>(wide));
    widened->get(k)->setMatrixToWorld(d->matrixToWorld());
  }
  if (widened) density = widened.get();
  using ConstLeaf = ImageMath::Array<SharedImageSet const, void, false>;
  SetLeaf xl(x);
  auto unwritten = [] {
    Log::error(kCategory, "The normalised volume could not be written");
    return -1L;
  };
  if (!(full > 0)) {
    if (!(xl = ImageMath::select(ConstLeaf(*density) == 0.0, SetLeaf(x), (SetLeaf(x) * N) / ConstLeaf(*density))))
      return unwritten();
    return untrusted;
  }
  double const trusted = kTrustedWeightShare * full;
  for (int k : left) {
    SharedImage const* d = k < density->size() ? density->get(k) : nullptr;
    MemImage const* m = d ? d->mem() : nullptr;
    if (!m) continue;
    for (std::size_t e = 0, n = std::size_t(m->elementCount()); e < n; ++e) {
      double const v = m->elementAsDouble(e);
      untrusted += v != 0.0 && v < trusted;
    }
  }
  auto const unnormalised = zeroUntrusted ? ImageMath::makeScalar(0.0) * SetLeaf(x) : ImageMath::makeScalar(N / full) * SetLeaf(x);
  if (!(xl = ImageMath::select(ConstLeaf(*density) == 0.0, SetLeaf(x),
                               ImageMath::select(ConstLeaf(*density) < trusted, unnormalised,
                                                 (SetLeaf(x) * N) / ConstLeaf(*density)))))
    return unwritten();
  return untrusted;
}

// ---------------------------------------------------------------------------------------------------------

struct FDKFilterCache::Entry : SignalReceiver {
  SharedImageSet const* key = nullptr;  // null once the set is gone: such an entry never matches
  std::vector<SharedImage const*> frames;
  std::string settings;
  std::unique_ptr<SharedImageSet> result;
  bool valid = true;

  bool matches(SharedImageSet const& set) const {
    if (!key || key != &set || int(frames.size()) != set.size()) return false;
    for (int i = 0; i < set.size(); ++i)
      if (frames[i] != set.get(i)) return false;
    return true;
  }
  void watch(SharedImageSet const& set) {
    auto invalidate = [this] {
      valid = false;
      disconnectAll();
    };
    set.signalFramesChanged.connect(this, invalidate);
    set.signalTransformationChanged.connect(this, invalidate);
    // A later set may be allocated at the same address; it must not find this result.
    set.signalDeleted.connect(this, [this](Data const*) {
      valid = false;
      key = nullptr;
      disconnectAll();
    });
  }
};

FDKFilterCache::FDKFilterCache() = default;
FDKFilterCache::~FDKFilterCache() = default;

void FDKFilterCache::setCapacity(int n) {
  if (n < 1) {
    Log::error("", "Nonpositive cache size requested, using 1 instead");
    n = 1;
  }
  m_capacity = n;
  trim();
}

SharedImageSet const* FDKFilterCache::find(SharedImageSet const& set, std::string const& settings) {
  purge();
  for (auto it = m_entries.begin(); it != m_entries.end(); ++it) {
    if (!(*it)->matches(set)) continue;
    m_entries.splice(m_entries.begin(), m_entries, it);
    Entry& e = *m_entries.front();
    if (e.valid && e.settings == settings) {
      Log::info("CT.Pipeline.LRUCacheDecoratorBlock", "Found result in cache");
      return e.result.get();
    }
    Log::info("CT.Pipeline.LRUCacheDecoratorBlock", "Overriding outdated result");
    return nullptr;
  }
  return nullptr;
}

SharedImageSet const* FDKFilterCache::insert(SharedImageSet const& set, std::string const& settings,
                                             std::unique_ptr<SharedImageSet> result) {
  Log::info("CT.Pipeline.LRUCacheDecoratorBlock", "Adding result to cache");
  purge();
  // An outdated result of the same set is replaced, not evicted.
  std::list<std::unique_ptr<Entry>> outdated;
  for (auto it = m_entries.begin(); it != m_entries.end();) {
    auto next = std::next(it);
    if ((*it)->key == &set) outdated.splice(outdated.end(), m_entries, it);
    it = next;
  }
  auto e = std::make_unique<Entry>();
  e->key = &set;
  for (int i = 0; i < set.size(); ++i) e->frames.push_back(set.get(i));
  e->settings = settings;
  e->result = std::move(result);
  e->watch(set);
  SharedImageSet const* r = e->result.get();
  m_entries.push_front(std::move(e));
  trim();
  return r;
}

bool FDKFilterCache::contains(SharedImageSet const& set) const {
  for (auto const& e : m_entries)
    if (e->matches(set) && e->valid) return true;
  return false;
}

void FDKFilterCache::purge() {
  m_entries.remove_if([](auto const& e) { return e->key == nullptr; });
}

void FDKFilterCache::trim() {
  while (int(m_entries.size()) > m_capacity) {
    // Detach first: the observers and the result's destructor see the cache without it.
    std::unique_ptr<Entry> last = std::move(m_entries.back());
    m_entries.pop_back();
    SharedImageSet const* key = last->key;
    last.reset();
    signalEvicted.emitSignal(key);
  }
}

void FDKFilterCache::clear() {
  // The list is emptied before the results are destroyed, so a destructor that looks at the cache sees
  // it empty. Clearing is no eviction: nothing is signalled.
  std::list<std::unique_ptr<Entry>> old;
  old.swap(m_entries);
  old.clear();
}

// ---------------------------------------------------------------------------------------------------------

FDK::FDK(OptimizationProblem& problem)
    : Solver(problem),
      m_residual(problem.dataTerm().residual()),
      m_convolution(m_residual && m_residual->b() ? *m_residual->b() : m_emptySet) {
  if (m_residual && m_residual->b())
    m_filter = std::make_unique<GlFourierFilter1D>(const_cast<SharedImageSet&>(*m_residual->b()), nullptr);
  p_filterCacheMaxCost.setAttribute("enabled", "false");
  p_filterCacheMaxCost.setAttribute("min", "0");
  p_additionalWeights.setAttribute("values", "None, Parker, Wang, Parker+Wang");
  p_additionalWeights.setParamType(8);
  p_subsetSize.setAttribute("tooltip", "frames filtered and back-projected per block (below 1: all at once, keeping the "
                                       "filtered frames in a cache)");
  p_filterCacheMaxCost.setAttribute("tooltip", "how many filtered sets the cache keeps (all-at-once mode only)");
  p_additionalWeights.setAttribute("tooltip", "redundancy weights: Parker for a short scan (less than a full turn plus "
                                              "the fan), Wang for a detector shifted sideways, or both");
  p_normalize.setAttribute("tooltip", "divide by how many weighted rays reach each voxel, so voxels seen by fewer "
                                      "frames keep their scale");
  m_cache.setCapacity(std::max(1, p_filterCacheMaxCost.value()));
  m_connections.push_back(p_filterCacheMaxCost.signalValueChanged.connect(
      nullptr, [this] { m_cache.setCapacity(std::max(1, p_filterCacheMaxCost.value())); }));
  m_connections.push_back(p_subsetSize.signalValueChanged.connect(nullptr, [this] {
    if (p_subsetSize.value() < 1) {
      p_filterCacheMaxCost.setAttribute("enabled", "true");
    } else {
      p_filterCacheMaxCost = 0;
      p_filterCacheMaxCost.setAttribute("enabled", "false");
    }
  }));
}

FDK::~FDK() {
  for (auto& c : m_connections)
    if (c) c->disconnect();
}

bool FDK::isCompatible(OptimizationProblem const& problem) {
  if (!detail::hasLinearGradient(problem) || !problem.regTerms().empty()) return false;
  auto const* residual = problem.dataTerm().residual();
  return residual && residual->A() && dynamic_cast<CBCTProjector const*>(residual->A());
}

void FDK::configure(Properties const* p) {
  Solver::configure(p);
  if (p && m_filter)
    if (auto const* sub = p->subProperties("Filter")) m_filter->configure(sub);
}

void FDK::configuration(Properties* p) const {
  Solver::configuration(p);
  if (!p || !m_filter) return;
  Properties filter("Filter");
  m_filter->configuration(&filter);
  filter.removeParam("Use Parker weights");
  filter.removeParam("Use Wang weights");
  filter.removeParam("Scaling");
  p->addSubProperties(filter);
}

std::string FDK::filterSettingsKey(double scale) const {
  std::ostringstream s;
  s.precision(17);
  s << m_filter->kernelMode() << ' ' << m_filter->alpha() << ' ' << scale << ' ' << p_additionalWeights.value();
  return s.str();
}

namespace {

// The axis of x's grid (0, 1, 2 for its x, y, z) that every frame's detector columns and depth ignore, the axis
// the scan turns about when its path is a circle about it; -1 for none (a tilted axis, or no matrix).
int rotationAxis(SharedImageSet const& b, SharedImageSet const& x, std::vector<int> const& frames) {
  if (x.size() != 1 || !x.get(0) || frames.empty()) return -1;
  double const along = 1e-7;
  bool keeps[3] = {true, true, true};
  Eigen::Matrix4d const toWorld = x.get(0)->textureToWorldMatrix();
  for (int f : frames) {
    auto const P = GlCBCTProjector::projectionMatrix(b, f, toWorld);
    if (!P) return -1;
    for (int a = 0; a < 3; ++a)
      for (int r : {0, 3})
        if (std::abs((*P)(r, a)) > along * P->row(r).cwiseAbs().sum()) keeps[a] = false;
  }
  return keeps[2] ? 2 : keeps[1] ? 1 : keeps[0] ? 0 : -1;
}

// Whether x can be reconstructed turned: one plain float volume without mask or deformation.
bool turnable(SharedImageSet const& x) {
  if (x.size() != 1 || !x.get(0) || x.get(0)->mask() || x.get(0)->deformation()) return false;
  ImageDescriptor const& d = x.get(0)->descriptor();
  return d.pixelType() == PixelType::Float && d.channels() == 1 && d.shift() == 0.0 && d.scale() == 1.0;
}

// A float GPU volume over x's box and voxels with its axes turned so that x's axis `axis` (0 or 1) is its z,
// cleared to 0; null when the texture cannot be made. A rotation, not a mirror: the box keeps its handedness.
std::unique_ptr<SharedImageSet> turnedGrid(SharedImageSet const& x, int axis) {
  ImageDescriptor d = x.get(0)->descriptor();
  Eigen::Vector3i const n(d.width(), d.height(), d.slices());
  Eigen::Vector3d const sp = d.spacing();
  Eigen::Matrix4d R = Eigen::Matrix4d::Identity();  // turned image coordinates to x's
  if (axis == 1) {
    R.topLeftCorner<3, 3>() << 1, 0, 0, 0, 0, -1, 0, 1, 0;
    d.setDimensions(Eigen::Vector3i(n.x(), n.z(), n.y()));
    d.setSpacing(Eigen::Vector3d(sp.x(), sp.z(), sp.y()), d.isMetric());
  } else {
    R.topLeftCorner<3, 3>() << 0, 0, 1, 0, 1, 0, -1, 0, 0;
    d.setDimensions(Eigen::Vector3i(n.z(), n.y(), n.x()));
    d.setSpacing(Eigen::Vector3d(sp.z(), sp.y(), sp.x()), d.isMetric());
  }
  auto gl = std::make_shared<GlImage>(d);
  if (!gl->valid()) return nullptr;
  gl->texture().clear();
  auto image = std::make_shared<SharedImage>(std::static_pointer_cast<GpuImage>(gl));
  image->setMatrixToWorld(x.get(0)->matrixToWorld() * R);
  auto set = std::make_unique<SharedImageSet>();
  set->add(image);
  return set;
}

// The copy's compute program, one per context.
struct TurnProgram : GL::InstanceManager<TurnProgram> {
  std::unique_ptr<GL::Program> program;
  bool failed = false;
};

// Voxel q of `to` is voxel origin + Q q of `from`, Q a signed permutation, where the two grids hold the same
// voxels with their axes turned; false (logged) when they do not.
bool turnedVoxels(SharedImage const& from, SharedImage const& to, Eigen::Vector3i& origin, Eigen::Matrix3i& Q) {
  Eigen::Matrix4d const M = from.textureToWorldMatrix().inverse() * to.textureToWorldMatrix();
  ImageDescriptor const& df = from.descriptor();
  ImageDescriptor const& dt = to.descriptor();
  Eigen::Vector3d const nf(df.width(), df.height(), df.slices()), nt(dt.width(), dt.height(), dt.slices());
  auto index = [&](Eigen::Vector3d const& q) {
    Eigen::Vector4d const t = M * Eigen::Vector4d((q.x() + 0.5) / nt.x(), (q.y() + 0.5) / nt.y(), (q.z() + 0.5) / nt.z(), 1);
    return Eigen::Vector3d(t.x() * nf.x() - 0.5, t.y() * nf.y() - 0.5, t.z() * nf.z() - 0.5);
  };
  Eigen::Vector3d const o = index(Eigen::Vector3d::Zero());
  for (int a = 0; a < 3; ++a) {
    Eigen::Vector3d const step = index(Eigen::Vector3d::Unit(a)) - o;
    Q.col(a) = step.array().round().cast<int>().matrix();
    if ((step - Q.col(a).cast<double>()).cwiseAbs().maxCoeff() > 1e-3 || Q.col(a).cwiseAbs().sum() != 1) {
      Log::error(kCategory, "The turned grid does not hold the grid's voxels");
      return false;
    }
  }
  origin = o.array().round().cast<int>().matrix();
  return true;
}

// Tightly packed read-backs into client memory while alive; the pack state goes back afterwards.
class PackToClient {
public:
  PackToClient() {
    glGetIntegerv(GL_PACK_ALIGNMENT, &m_alignment);
    glGetIntegerv(GL_PACK_ROW_LENGTH, &m_rowLength);
    glGetIntegerv(GL_PACK_IMAGE_HEIGHT, &m_imageHeight);
    glGetIntegerv(GL_PIXEL_PACK_BUFFER_BINDING, &m_buffer);
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glPixelStorei(GL_PACK_ROW_LENGTH, 0);
    glPixelStorei(GL_PACK_IMAGE_HEIGHT, 0);
    glBindBuffer(GL_PIXEL_PACK_BUFFER, 0);
  }
  ~PackToClient() {
    glPixelStorei(GL_PACK_ALIGNMENT, m_alignment);
    glPixelStorei(GL_PACK_ROW_LENGTH, m_rowLength);
    glPixelStorei(GL_PACK_IMAGE_HEIGHT, m_imageHeight);
    glBindBuffer(GL_PIXEL_PACK_BUFFER, GLuint(m_buffer));
  }
  PackToClient(PackToClient const&) = delete;
  PackToClient& operator=(PackToClient const&) = delete;

private:
  GLint m_alignment = 4, m_rowLength = 0, m_imageHeight = 0, m_buffer = 0;
};

// Writes every voxel of `to` from the voxel of `from` at the same place (the two grids hold the same voxels with
// their axes turned); false (logged) when the grids are not so related or the copy cannot run.
bool copyTurned(SharedImage const& from, SharedImage& to) {
  Eigen::Vector3i origin;
  Eigen::Matrix3i Q;
  if (!turnedVoxels(from, to, origin, Q)) return false;
  GL::Texture const* source = from.isGlCurrent() && from.gl() ? &from.gl()->texture() : nullptr;
  GL::Texture const* target = to.gl() ? &to.gl()->texture() : nullptr;
  auto* slot = TurnProgram::get();
  if (!source || !target || !slot || slot->failed) {
    Log::error(kCategory, "The turned grid cannot be copied on the GPU");
    return false;
  }
  if (!slot->program) {
    try {
      slot->program = GL::Program::createCompute("TessarinCT/FDKTurnGrid.comp", "");
    } catch (std::exception const& e) {
      Log::error(kCategory, "The turned grid's copy does not build ({})", e.what());
      slot->failed = true;
      return false;
    }
  }
  GL::Program& program = *slot->program;
  bool ok = program.enable();
  if (ok) {
    program.setArgument("_origin", origin);
    program.setArgument("_stepX", Eigen::Vector3i(Q.col(0)));
    program.setArgument("_stepY", Eigen::Vector3i(Q.col(1)));
    program.setArgument("_stepZ", Eigen::Vector3i(Q.col(2)));
    ok = program.setImageArgument("_from", *source, GL_READ_ONLY) && program.setImageArgument("_to", *target, GL_WRITE_ONLY) &&
         program.dispatch((target->width() + 7) / 8, (target->height() + 7) / 8, target->depth());
    glMemoryBarrier(GL_ALL_BARRIER_BITS);
    program.unbindImages(true);
    program.disable();
  }
  if (!ok) {
    Log::error(kCategory, "The turned grid could not be copied");
    return false;
  }
  to.setDirtyGl();
  return true;
}

}  // namespace

// What the stages of one solve share: the input, the grid reconstructed into, the geometry's scales, the paddings,
// the blocks of frames and the normaliser chosen.
struct FDK::Plan {
  CBCTProjector const* A = nullptr;
  GlCBCTProjector const* gl = nullptr;
  SharedImageSet const* b = nullptr;
  // The grid the passes write: the problem's, or (turned) the same box with its axes turned so that the
  // rotation axis is its z, written back into the problem's at the end.
  SharedImageSet* x = nullptr;
  std::unique_ptr<SharedImageSet> turned;
  int axis = -1;  // the problem's grid's axis the rotation axis runs along, -1 for none
  bool wasTurned = false;
  int weights = 0;
  std::vector<int> frames;
  int N = 0;
  ImageDescriptor frameDesc;
  int W = 0;
  Weights::Trajectory trajectory;
  double pitchX = 0, pitchY = 0, s = 0;
  Weights::ScanFrames scan;
  bool fullTurn = false;
  double meanShare = 0;
  std::shared_ptr<std::vector<double> const> shares;
  int padLeft = 0, padRight = 0;
  std::optional<CosProjectionAngle> cosine;
  std::optional<ParkerWeights> parker;
  std::optional<WangWeights> wang;
  std::optional<FrameFactor> share;
  Eigen::Vector3d voxel = Eigen::Vector3d::Ones();
  double pixelArea = 0;
  int channels = 1;
  bool angularCount = false, fused = false, seenWhole = false, counted = false, planar = false;
  double countWeight = 0, U = 0, fullDensity = 0;
  std::vector<std::vector<int>> blocks;
  std::optional<std::pair<int, int>> countCovered, weightsCovered, covered;
  std::shared_ptr<GlCBCTProjector::DensityColumns> weightColumns;
  std::unique_ptr<SharedImageSet> D;
  Progress::Task* task = nullptr;
  int done = 0;

  bool frameDone() {
    task->setCurrentStep(++done);
    return !task->wasCanceled();
  }
};

Status FDK::solveImpl(Progress* progress) {
  Plan p;
  if (Status st = planPasses(p); st != Success) return st;
  if (Status st = prepareWeightsAndFilter(p); st != Success) return st;
  Progress::Task task(progress, p.N, "Reconstructing...");
  p.task = &task;
  // The projector steps and watches the same progress, so a long backprojection can be interrupted.
  Progress* const lent = p.A->progress();
  p.A->setProgress(progress);
  auto const restoreProgress = Tessarin::Utils::makeScopeGuard([&] { p.A->setProgress(lent); });
  GlCBCTProjector const* gl = p.gl;
  auto const endFused = Tessarin::Utils::makeScopeGuard([gl] {
    if (gl) gl->setDensityTarget(nullptr);
    if (gl) gl->setDensityColumns(nullptr);
    if (gl) gl->setAngularShares({});
  });
  if (Status st = prepareNormaliser(p); st != Success) return st;
  if (Status st = backprojectFrames(p); st != Success) return st;
  long untrusted = 0;
  if (Status st = normalise(p, untrusted); st != Success) return st;
  if (p.turned)
    if (Status st = turnBack(p); st != Success) return st;
  report(p, untrusted);
  return Success;
}

Status FDK::planPasses(Plan& p) {
  // Checks, all before anything is computed.
  auto const* A = m_residual ? dynamic_cast<CBCTProjector const*>(m_residual->A()) : nullptr;
  if (!A || !m_residual->b()) {
    Log::error(kCategory, "Problem not suitable for FDK.");
    return WrongInput;
  }
  p.A = A;
  p.gl = dynamic_cast<GlCBCTProjector const*>(A);
  p.b = m_residual->b();
  SharedImageSet const& b = *p.b;
  SharedImageSet& x = problem().currentSolution();
  p.x = &x;
  if (!Utils::isConeBeamData(b) || b.size() == 0) {
    Log::error(kCategory, "Input to FDK solver must have ConeBeamData type");
    return WrongInput;
  }
  if (x.size() == 0 || !x.get(0)) {
    Log::error(kCategory, "Problem not suitable for FDK.");
    return WrongInput;
  }
  p.weights = p_additionalWeights.value();
  int const weights = p.weights;
  if (weights < None || weights > ParkerWang) {
    Log::error(kCategory, "Invalid additional weights {}", weights);
    return WrongInput;
  }
  p.frames = selectedFrames(b);
  std::vector<int> const& frames = p.frames;
  p.N = static_cast<int>(frames.size());
  if (p.N == 0) {
    Log::error(kCategory, "No projection selected");
    return WrongInput;
  }
  p.frameDesc = b.get(frames[0])->descriptor();
  ImageDescriptor const& frameDesc = p.frameDesc;
  for (int f : frames)
    if (b.get(f)->descriptor().width() != frameDesc.width() || b.get(f)->descriptor().height() != frameDesc.height()) {
      Log::error(kCategory, "Projection frames differ in size");
      return WrongInput;
    }
  p.W = frameDesc.width();

  // The detector pixel magnified to the iso-centre, from the geometry the projector uses (parametric, matrices or
  // frame components alike).
  p.trajectory = Weights::trajectory(b);
  Weights::FrameValues const detector = Weights::frameValues(b, frames[0]);
  p.pitchX = detector.width > 0 ? detector.width / frameDesc.width() : frameDesc.spacing().x();
  p.pitchY = detector.height > 0 ? detector.height / frameDesc.height() : frameDesc.spacing().y();
  double const sdd = p.trajectory.sourceDetDistance;
  p.s = sdd != 0 ? p.pitchX * p.trajectory.sourcePatDistance / sdd : 0.0;
  p.scan = Weights::scanFrames(b);
  warnDisplacedDetector(p.scan, frames, weights);
  // Every frame weighs by its angular share about the axis: uneven steps count as the angles they cover.
  p.shares = std::make_shared<std::vector<double> const>(Weights::angularShares(p.scan, frames, &p.fullTurn,
                                                                                 &p.meanShare));
  warnShortScan(p.scan, frames, p.fullTurn, weights);
  if (refuseShortScanWeightsWithoutAngle(p.scan, frames, weights)) return WrongInput;
  // A curved detector is not padded: its columns lie on a cylinder whose offsets the padding would have to move
  // with the frame, and the reach is measured with the flat matrix.
  auto const* detectorProps = DetectorPropertiesDataComponent::get(b);
  bool const curved = detectorProps && detectorProps->curvature.value() == DetectorPropertiesDataComponent::CYLINDRICAL;
  auto const [offsetLeft, offsetRight] = curved ? std::pair(0, 0) : offsetPadding(b, p.scan, frames, weights);
  auto const [fieldLeft, fieldRight] = curved ? std::pair(0, 0) : fieldPadding(b, x, frames, frameDesc.width());
  p.padLeft = std::max(offsetLeft, fieldLeft);
  p.padRight = std::max(offsetRight, fieldRight);
  // A scan short of a turn measures the lines beyond a detector edge that cuts the object off by no other view
  // (those of a displaced detector's short edge mostly): the filter ringing on the step there gave a bright ring
  // of up to three times the object's value, with or without normalisation. The row's edge value fades out beyond
  // it instead, over a quarter of the detector's width, whatever the padding (which only decides how much of the
  // filtered rows the backprojection sees). Over a full turn the conjugate views measure those lines, and the
  // faded values would count them twice.
  m_convolution.setPadding(p.padLeft, p.padRight);
  m_convolution.setEdgeFade(p.fullTurn ? 0 : std::max(1, frameDesc.width() / 4));
  return prepareGrid(p);
}

Status FDK::prepareGrid(Plan& p) {
  SharedImageSet const& b = *p.b;
  SharedImageSet& grid = *p.x;
  std::vector<int> const& frames = p.frames;
  int const weights = p.weights;
  // The fast paths (the backprojection's columns, the normalisers of a few slices and of slabs) follow the
  // grid's z: a grid whose rotation axis runs along its x or y (most files from other tools) is reconstructed
  // in the same box with its axes turned so that the axis is its z, and turned back at the end.
  p.axis = rotationAxis(b, grid, frames);
  if (m_turnedGrid && p.gl && (p.axis == 0 || p.axis == 1) && turnable(grid)) {
    SharedImage* v = grid.get(0);
    MemImage const* m = v->hasGl() ? nullptr : v->memForUpload();
    bool const zero = m && allZero(*m);
    // The CPU zeros' pages go before the turned grid is made: the two are never resident together.
    if (zero) releasePages(*v->sharedMem());
    p.turned = turnedGrid(grid, p.axis);
    if (!p.turned) return cannotAllocate("the turned grid");
    if (!zero) {
      grid.uploadGl();
      if (!copyTurned(*grid.get(0), *p.turned->get(0))) return ProcessingError;
    }
    p.x = p.turned.get();
    p.wasTurned = true;
    Log::debug(kCategory, "The grid is reconstructed turned: the rotation axis runs along its {}",
               p.axis == 0 ? "x" : "y");
  } else {
    // A start that is zero and on the CPU alone (the usual one) goes to the GPU as a cleared texture, its CPU copy
    // first: the volume is never held twice.
    for (int i = 0; i < grid.size(); ++i) {
      SharedImage* v = grid.get(i);
      MemImage const* m = v && !v->hasGl() ? v->memForUpload() : nullptr;
      if (!m || !allZero(*m)) continue;
      // The CPU zeros' pages go before the texture is made (a driver may write a texture's whole storage then):
      // the two are never resident together. Given back, the pages read as zeros again.
      releasePages(*v->sharedMem());
      auto zeros = std::make_shared<GlImage>(v->descriptor());
      if (!zeros->valid()) continue;
      v->assign(std::static_pointer_cast<GpuImage>(zeros));
      zeros->texture().clear();
    }
    grid.uploadGl();
    // FDK writes x on the GPU only: a CPU copy would be stale at once and is made again when it is read.
    for (int i = 0; i < grid.size(); ++i)
      if (grid.get(i)->isGlCurrent()) grid.get(i)->makeExclusive(Image::Gpu);
  }
  SharedImageSet& x = *p.x;
  ImageDescriptor const& frameDesc = p.frameDesc;
  GlCBCTProjector const* gl = p.gl;
  int const N = p.N;
  // The adjoint weighs every ray by the voxel volume over the detector pixel's area at the voxel: at the
  // iso-centre a gain of (voxel volume) / (magnified pixel area). The normalisation divides it out; without
  // it the sum is scaled back here, so the volume does not depend on the voxel and pixel sizes.
  p.voxel = x.get(0)->descriptor().spacing();
  Eigen::Vector3d const& voxel = p.voxel;
  double const s = p.s;
  p.pixelArea = s * p.pitchY * (s / p.pitchX);
  p.channels = x.get(0)->descriptor().channels();
  // Without redundancy weights D is A^T 1 over the frames' own detector: the GPU projector adds it up in the
  // passes of the backprojection below, which costs one addition per voxel and frame instead of a second
  // backprojection.
  // Without redundancy weights the padding only widens the frames to the volume's reach: D counts it as the
  // frames' own, as a detector that wide would.
  // Uneven steps weigh the frames by their angular shares, which a count of views cannot follow: such a scan's D
  // is the angle each frame's share subtends at the voxel instead, over the same padded frames.
  p.angularCount = p_normalize.value() && gl && weights == None && !p.shares->empty();
  p.fused = p_normalize.value() && gl && weights == None && p.channels == 1 && !p.angularCount;
  p.countWeight = voxel.prod() / p.pixelArea;
  // A volume that every frame sees whole would be counted N times in every voxel: the normalisation is then
  // the scale without it, and neither D nor its pass is needed. So with redundancy weights, whose backprojection
  // over the frames' own detector then is what their identity gives every voxel (conjugate rays sum to 1).
  p.seenWhole = p_normalize.value() &&
                (p.fused || p.angularCount ? seenByEveryFrame(b, x, frames, frameDesc.width(), p.padLeft, p.padRight)
                                           : weights != None && seenByEveryFrame(b, x, frames, frameDesc.width(), 0, 0));
  double const gain = p_normalize.value() && !p.seenWhole ? 1.0 : p.pixelArea / (voxel.x() * voxel.y() * voxel.z());
  // pi / N is half the angular step of a full circle: every ray is measured twice. Redundancy weights make
  // every ray count once, so the step is the scan's own (range / (frames - 1) over the whole set, or the mean
  // angular share of an uneven scan).
  double step = kPi / N;
  if (weights != None && (!p_normalize.value() || p.seenWhole) && b.size() > 1)
    step = !p.shares->empty() ? p.meanShare
                              : std::abs(p.trajectory.angleRange) * kPi / 180.0 / (b.size() - 1) * b.size() / N;
  p.U = step * gain;
  int const o = p_subsetSize.value() < 1 ? b.size() : std::min(p_subsetSize.value(), b.size());
  p.blocks = subsets(frames, b.size(), o);
  return Success;
}

Status FDK::prepareWeightsAndFilter(Plan& p) {
  SharedImageSet const& b = *p.b;
  // The filter applies no weights and no scaling of its own: the weighted projections carry them.
  if (m_filter) {
    m_filter->setUseParkerWeights(false);
    m_filter->setUseWangWeights(false);
  }
  // The kernel for the detector pixel magnified to the iso-centre reaches across the whole row the filter sees
  // (padded, the edge fade included) in both directions: cut at half the row, the ramp's negative tails between
  // pixels further apart are missing, and every filtered value gains a share of the row's sum, which shows most
  // where the volume is empty (outside the field of view).
  int const rowWidth = m_convolution.filteredRowWidth(p.frameDesc.width());
  double const s = p.s;
  GlImage const* kernel = nullptr;
  if (m_filter && s > 0 && std::isfinite(s) && m_filter->init()) kernel = m_filter->buildKernel(s, false, 2 * rowWidth);
  if (!kernel || !m_convolution.setKernel(kernel)) {
    Log::error(kCategory, "Failed to construct filter kernel");
    return ProcessingError;
  }
  // The geometric leaves; every formula binds them to one frame at a time.
  p.cosine.emplace(b);
  p.parker.emplace(b);
  p.wang.emplace(b);
  if (!p.shares->empty()) p.share.emplace(b, p.shares);
  // Together the two weights must still pair conjugate rays: a line that only the long side of the
  // detector sees keeps its full weight instead of its short-scan share.
  p.parker->setPairedWithOffsetDetector(p.weights == ParkerWang);
  return Success;
}

Status FDK::prepareNormaliser(Plan& p) {
  SharedImageSet const& b = *p.b;
  SharedImageSet& x = *p.x;
  CBCTProjector const* A = p.A;
  GlCBCTProjector const* gl = p.gl;
  std::vector<int> const& frames = p.frames;
  int const N = p.N, W = p.W, weights = p.weights, channels = p.channels, padLeft = p.padLeft,
            padRight = p.padRight;
  ImageDescriptor const& frameDesc = p.frameDesc;
  ParkerWeights const& parker = *p.parker;
  WangWeights const& wang = *p.wang;
  bool const fused = p.fused, seenWhole = p.seenWhole, angularCount = p.angularCount;
  std::shared_ptr<std::vector<double> const> const& shares = p.shares;
  Weights::Trajectory const& trajectory = p.trajectory;
  double const meanShare = p.meanShare, pixelArea = p.pixelArea, countWeight = p.countWeight;
  Eigen::Vector3d const& voxel = p.voxel;
  std::vector<std::vector<int>> const& blocks = p.blocks;
  Progress::Task& task = *p.task;
  std::unique_ptr<SharedImageSet>& D = p.D;
  double& fullDensity = p.fullDensity;
  // Normaliser D = A^T w over the unpadded detector with redundancy weights (angular weighting for short
  // scans, below; the weights are evaluated on the GPU block by block), else over the padded frames.
  // The fused sum counts views, exact in half floats up to 2048 frames: half the memory of a float density.
  // The count's weight goes into the normalisation instead.
  p.counted = fused && N <= 2048;
  bool const counted = p.counted;
  // The count is the same in every slice whose voxels every frame's rows reach, where each voxel column stays on
  // one detector column: it is counted on the slabs beyond those slices and two of them, by short passes over
  // frames of one texel each once the frames are back-projected, and the slices between take the two slices'
  // count, instead of a half-float volume of x's size. Those slices, for x of one plain float volume on the GPU;
  // masks on the frames or x make the count differ from slice to slice.
  auto slabsCovered = [&]() -> std::optional<std::pair<int, int>> {
    if (seenWhole || !m_planarNormaliser || x.size() != 1 || x.get(0)->mask()) return std::nullopt;
    ImageDescriptor const& d = x.get(0)->descriptor();
    bool plain = d.pixelType() == PixelType::Float && d.shift() == 0.0 && d.scale() == 1.0 && x.get(0)->isGlCurrent();
    for (std::size_t k = 0; k < frames.size() && plain; ++k) plain = b.get(frames[k]) && !b.get(frames[k])->mask();
    auto covered = plain ? coveredSlices(b, x, frames) : std::nullopt;
    // A one-slice image is a 2-D texture on the GPU: such a slab above takes a covered slice with it.
    if (covered && covered->second == d.slices() - 2) covered->second = d.slices() - 3;
    return covered;
  };
  p.countCovered = counted ? slabsCovered() : std::nullopt;
  auto const& countCovered = p.countCovered;
  if (countCovered)
    Log::debug(kCategory, "The view count is normalised from 2 slices and slabs of {} and {}", countCovered->first,
               x.get(0)->descriptor().slices() - 1 - countCovered->second);
  // Short-scan weights on a flat detector depend on the column alone, and so does the angular share of a
  // circular path about x's z axis: where every view covers the box's slices, their backprojection is the same
  // in every slice (to float rounding), and a few slices of it cost a few slices of a pass over x. Plain float
  // volumes on the GPU only.
  bool& planar = p.planar;
  planar = m_planarNormaliser && p_normalize.value() && !seenWhole && !fused && gl && weights == Parker &&
                channels == 1 && sameInEverySlice(b, x, frames);
  for (int i = 0; i < x.size() && planar; ++i) {
    ImageDescriptor const& d = x.get(i)->descriptor();
    planar = d.pixelType() == PixelType::Float && d.shift() == 0.0 && d.scale() == 1.0 && x.get(i)->isGlCurrent() &&
             d.slices() > 2 * kPlanarSlices;
  }
  // Where only slices at the box's top or bottom lose views off the detector, the short-scan weights are
  // back-projected as the view count is: on the slabs there and two of the covered slices, by short passes over
  // frames of one row (the weights are read by the column) once the frames are back-projected, the covered
  // slices taking the two slices'. Neither a D of x's grid nor work in the passes over the filtered frames,
  // which the weights' additions there made half as long again (a 220-degree scan into 256^3, 1.5 mm voxels).
  auto& weightsCovered = p.weightsCovered;
  if (!planar && p_normalize.value() && !fused && gl && weights == Parker && channels == 1)
    weightsCovered = slabsCovered();
  if (weightsCovered)
    Log::debug(kCategory, "The short-scan weights are normalised from 2 slices and slabs of {} and {}",
               weightsCovered->first, x.get(0)->descriptor().slices() - 1 - weightsCovered->second);
  // Else (masks, a volume of another scale) those slices get the full-size backprojection and the slices between
  // them the planar one, copied into a D of x's grid.
  auto& covered = p.covered;
  if (!planar && !weightsCovered && m_planarNormaliser && p_normalize.value() && !seenWhole && !fused && gl &&
      weights == Parker && channels == 1 && x.get(0)->descriptor().pixelType() == PixelType::Float &&
      x.get(0)->isGlCurrent())
    covered = coveredSlices(b, x, frames);
  // Else the weights' backprojection goes into the passes that back-project the filtered frames: each frame adds
  // its weights' column where the voxel projects onto its own detector (one load and a few products per voxel
  // and frame). Slabs beyond the covered slices that are thin enough still cost less as a pass of their own.
  auto& weightColumns = p.weightColumns;
  if (weightsCovered) {
    weightColumns = densityColumns(weights, parker, wang, b, frames, frameDesc.width(), padLeft);
  } else if (!planar && m_fusedNormaliser && p_normalize.value() && !seenWhole && !fused && gl && weights != None &&
             channels == 1) {
    int const n = x.get(0)->descriptor().slices();
    int const slabs = covered ? covered->first + (n - 1 - covered->second) : n;
    if (slabs > kFusedFromSlabShare * n) {
      covered.reset();
      weightColumns = densityColumns(weights, parker, wang, b, frames, frameDesc.width(), padLeft);
    }
  }
  if (planar) {
    D = planarDensity(x);
    if (!D) return cannotAllocate("the normalisation volume");
    Log::debug(kCategory, "The short-scan weights are normalised from {} slices", kPlanarSlices);
  } else if (p_normalize.value() && !seenWhole && !countCovered && !weightsCovered) {
    D = detail::cloneContainer(x, counted ? PixelType::HalfFloat : PixelType::Float, channels);
    if (!D) return cannotAllocate("the normalisation volume");
    // Only the GPU copy is used: it is made there, cleared to 0, with no pass over a CPU copy and no upload.
    for (int i = 0; i < D->size(); ++i) {
      auto zeros = std::make_shared<GlImage>(D->get(i)->descriptor());
      if (!zeros->valid()) return cannotAllocate("the normalisation volume");
      zeros->texture().clear();
      D->get(i)->assign(std::static_pointer_cast<GpuImage>(zeros));
    }
  }
  if (fused && !seenWhole) {
    // Each view that sees a voxel counts once, at the ray density the iso-centre has. The ray density itself
    // (A^T 1) carries the adjoint's distance weighting, whose mean over the views is not its iso-centre value
    // away from the axis: a full scan read up to a few percent low off-centre. Counted, a voxel every view sees
    // is divided by exactly what the scale without normalisation multiplies by, and one seen by fewer views
    // keeps its scale.
    if (!countCovered) gl->setDensityTarget(D.get(), counted ? 1.0 : countWeight);
    fullDensity = counted ? double(N) : N * countWeight;
  } else if (p_normalize.value() && !fused && !seenWhole) {
    auto const w = weightColumns ? nullptr : weightFunction(weights, parker, wang);
    // Over a short scan the density's view-dependent part (the distance weighting, already right in the
    // numerator) does not average out in A^T w and biases the result by up to a few percent. What the short
    // scan's weights must add up to is the ray directions they cover, pi at every voxel: so they are
    // back-projected weighted by the angle each frame's source step subtends at the voxel, in units of the
    // nominal step and times the iso-centre gain, so D keeps the scale of A^T w.
    double const step = angularCount ? meanShare
                        : b.size() > 2 ? std::abs(trajectory.angleRange) * kPi / 180.0 / (b.size() - 1) : 0.0;
    if (gl && ((weights & Parker) || angularCount) && step > 0) {
      if (weightColumns) weightColumns->angularScale = voxel.prod() / pixelArea / step;
      else gl->setAngularWeight(voxel.prod() / pixelArea / step);
      // The shares among all the frames, which D's blocks of frames cannot tell on their own.
      std::vector<double> perFrame(std::size_t(b.size()), 0.0);
      for (int f : frames) perFrame[std::size_t(f)] = meanShare * (shares->empty() ? 1.0 : (*shares)[std::size_t(f)]);
      if (meanShare > 0) gl->setAngularShares(std::move(perFrame));
    }
    // The weights' identity: short-scan weights sum to 1 over the pi of directions a voxel needs, offset-detector
    // weights to half the views of a turn; no weights count every view.
    if (gl && (weights & Parker) && step > 0) fullDensity = kPi * countWeight / step;
    else if (weights == Wang) fullDensity = 0.5 * N * countWeight;
    else if (weights == None) fullDensity = N * countWeight;
    if (weightColumns && !weightsCovered) {
      // The shares stay for the passes below; the scope's end resets them.
      gl->setDensityTarget(D.get());
      gl->setDensityColumns(weightColumns);
      Log::debug(kCategory, "The redundancy weights are normalised in the backprojection's passes");
    }
    auto const resetAngular = Tessarin::Utils::makeScopeGuard([gl, keep = bool(weightColumns)] {
      if (gl) gl->setAngularWeight(0.0);
      if (gl && !keep) gl->setAngularShares({});
    });
    int const onesLeft = angularCount ? padLeft : 0, onesRight = angularCount ? padRight : 0;
    auto ones = weightColumns ? nullptr : gpuFrame(frameDesc, W + onesLeft + onesRight, 1.0f);
    auto container = weightColumns ? nullptr : makeContainer(b, ones, onesLeft, onesRight);
    Status st = container || weightColumns ? Success : cannotAllocate("the frames of ones");
    if (st == Success && !w && !weightColumns) {
      Selection sel;
      for (int f : frames) sel.setSelected(f, true);
      container->setSelection(sel);
      st = A->applyAdjoint(*container, *D, nullptr);
    } else if (st == Success && !weightColumns) {
      // The sets the weights are back-projected into: D, or the planar slices and the slabs beyond them.
      std::vector<std::unique_ptr<SharedImageSet>> parts;
      std::vector<SharedImageSet*> targets{D.get()};
      int const n = x.get(0)->descriptor().slices();
      if (covered) {
        parts.push_back(planarDensity(x, kPlanarSlices, covered->first, covered->second));
        if (covered->first > 0) parts.push_back(planarDensity(x, covered->first, 0, covered->first - 1));
        if (covered->second < n - 1) parts.push_back(planarDensity(x, n - 1 - covered->second, covered->second + 1, n - 1));
        targets.clear();
        for (auto& part : parts) {
          if (!part) return cannotAllocate("the normalisation volume");
          targets.push_back(part.get());
        }
      }
      std::vector<std::shared_ptr<ImageMath::ExprBase>> accumulates;
      for (SharedImageSet* t : targets) accumulates.push_back((SetLeaf(*t) + ImageMath::Variable(channels)).sharedPolyWrapper());
      std::vector<std::shared_ptr<SharedImage>> pool;
      for (auto const& block : blocks) {
        if (st != Success) break;
        Selection sel;
        for (std::size_t k = 0; k < block.size(); ++k) {
          if (pool.size() <= k) pool.push_back(gpuFrame(frameDesc, W, 0.0f, false));
          if (!pool[k]) return cannotAllocate("a weight frame");
          container->replace(block[k], pool[k]);
          sel.setSelected(block[k], true);
        }
        container->setSelection(sel);
        st = detail::evalInto(*w, *container, nullptr);
        for (std::size_t t = 0; t < targets.size() && st == Success; ++t)
          st = A->applyAdjoint(*container, *targets[t], accumulates[t].get());
        for (int f : block) container->replace(f, ones);
        if (st == Success && task.wasCanceled()) return Cancelled;
      }
      if (st == Success && covered) {
        // D's slices: the slabs as they are, every covered slice from the planar slices' first.
        GL::Texture const& into = D->get(0)->gl()->texture();
        auto copy = [&](SharedImageSet const& from, int fromSlice, int toSlice, int count) {
          GL::Texture const& t = from.get(0)->gl()->texture();
          glCopyImageSubData(t.id(), t.glTarget(), 0, 0, 0, fromSlice, into.id(), into.glTarget(), 0, 0, 0, toSlice,
                             t.width(), t.height(), count);
        };
        for (int z = covered->first; z <= covered->second; ++z) copy(*parts[0], 0, z, 1);
        std::size_t next = 1;
        if (covered->first > 0) copy(*parts[next++], 0, 0, covered->first);
        if (covered->second < n - 1) copy(*parts[next], 0, covered->second + 1, n - 1 - covered->second);
        D->get(0)->setDirtyGl();
        Log::debug(kCategory, "The short-scan weights are normalised from {} slices and slabs of {} and {}",
                   kPlanarSlices, covered->first, n - 1 - covered->second);
      }
    }
    if (st != Success) {
      if (st != Cancelled) Log::error(kCategory, "Failed to backproject constant function");
      return st;
    }
  }

  return Success;
}

Status FDK::backprojectFrames(Plan& p) {
  SharedImageSet const& b = *p.b;
  SharedImageSet& x = *p.x;
  CBCTProjector const* A = p.A;
  GlCBCTProjector const* gl = p.gl;
  std::vector<int> const& frames = p.frames;
  int const N = p.N, W = p.W, weights = p.weights, channels = p.channels, padLeft = p.padLeft,
            padRight = p.padRight;
  ImageDescriptor const& frameDesc = p.frameDesc;
  double const s = p.s, U = p.U;
  CosProjectionAngle const& cosine = *p.cosine;
  ParkerWeights const& parker = *p.parker;
  WangWeights const& wang = *p.wang;
  std::optional<FrameFactor> const& share = p.share;
  std::vector<std::vector<int>> const& blocks = p.blocks;
  Progress::Task& task = *p.task;
  auto frameDone = [&p] { return p.frameDone(); };
  // The filtered frames need no exact adjoint: the projector may take the ray density at their pixel centres
  // (a square root less per voxel and frame; the weight changes by a part in 10^5 or less at these detector sizes).
  if (gl) gl->setRayDensityAtPixels(true);
  auto const endDensityAtPixels = Tessarin::Utils::makeScopeGuard([gl] {
    if (gl) gl->setRayDensityAtPixels(false);
  });
  auto const e = weightedProjections(weights, s, cosine, parker, wang, share ? &*share : nullptr, b);
  auto blank = gpuFrame(frameDesc, W + padLeft + padRight);
  if (!blank) return cannotAllocate("a padded projection frame");
  Status status = Success;
  if (p_subsetSize.value() < 1) {
    // Whole set: the same weighted formula filtered once for every selected frame (cached), then one
    // backprojection that writes U * A^T f into x.
    std::string const key = filterSettingsKey(s) + " " + std::to_string(padLeft) + " " + std::to_string(padRight) +
                            " " + std::to_string(m_convolution.edgeFade());
    SharedImageSet const* filtered = m_cache.find(b, key);
    if (!filtered) {
      auto f = makeContainer(b, blank, padLeft, padRight);
      if (!f) return cannotAllocate("the filtered projections");
      for (int frame : frames) {
        auto img = gpuFrame(frameDesc, W + padLeft + padRight, 0.0f, false);
        if (!img) return cannotAllocate("a filtered projection frame");
        f->replace(frame, img);
        if (Status st = m_convolution.applyFrame(frame, *e, b, *f, nullptr); st != Success) {
          Log::error(kCategory, "Filtering unsuccessful");
          if (p_filterCacheMaxCost.value() == 0) m_cache.clear();
          return st;
        }
        if (!frameDone()) {
          if (p_filterCacheMaxCost.value() == 0) m_cache.clear();
          return Cancelled;
        }
      }
      filtered = m_cache.insert(b, key, std::move(f));
    } else {
      task.setCurrentStep(N);
    }
    auto scaled = fdkScaledExpression(U, channels);
    SharedImageSet& fs = const_cast<SharedImageSet&>(*filtered);
    Selection all;
    for (int frame : frames) all.setSelected(frame, true);
    fs.setSelection(all);
    status = A->applyAdjoint(fs, x, scaled.get());
    if (p_filterCacheMaxCost.value() == 0) m_cache.clear();
    if (status != Success) return status;
  } else {
    // Subsets of consecutive frames: x += U * A^T ramp(weighted block).
    auto container = makeContainer(b, blank, padLeft, padRight);
    if (!container) return cannotAllocate("the filtered projections");
    auto update = fdkUpdateExpression(x, U, channels);
    // The GPU projector adds straight into a plain float x when the frames carry U already (the filter is
    // linear): no temporary volume and no update pass per block.
    bool direct = gl && channels == 1;
    for (int i = 0; i < x.size() && direct; ++i) {
      ImageDescriptor const& d = x.get(i)->descriptor();
      direct = d.pixelType() == PixelType::Float && d.channels() == 1 && d.shift() == 0.0 && d.scale() == 1.0;
    }
    auto const blockFrames =
        direct ? weightedProjections(weights, s * U, cosine, parker, wang, share ? &*share : nullptr, b) : e;
    auto const endAccumulate = Tessarin::Utils::makeScopeGuard([gl] {
      if (gl) gl->setAccumulate(false);
    });
    EventHandler* memory = handler<MemoryManager>();
    // Frames held in memory are weighted and ramp-filtered on the CPU by workers while the GPU back-projects
    // the frames before them: the renderer never waits for the filtering, and no frame goes to the GPU and
    // back for its FFT.
    // Plain float frames without masks only: the CPU evaluation reads other pixel types as stored, not as
    // values, and masks are the GPU path's business.
    bool cpuFiltering = direct && m_convolution.prepareCpu(W);
    for (std::size_t k = 0; k < frames.size() && cpuFiltering; ++k) {
      SharedImage const* frame = b.get(frames[k]);
      ImageDescriptor const& d = frame->descriptor();
      cpuFiltering = frame->isMemCurrent() && !frame->mask() && d.pixelType() == PixelType::Float &&
                     d.channels() == 1 && d.shift() == 0.0 && d.scale() == 1.0;
    }
    // Frames nobody reads after the solve are overwritten by their filtered values when the padding leaves
    // them their size and no GPU copy would go stale.
    // Frames that share their pixels would be filtered twice.
    // Padded frames cannot take their filtered values: they are filtered into a ring, and their own pages go
    // once they are filtered.
    bool const expendable = cpuFiltering && projectionsExpendable();
    bool noGpuCopy = expendable;
    std::vector<MemImage const*> pixels;
    for (std::size_t k = 0; k < frames.size() && noGpuCopy; ++k) {
      noGpuCopy = !b.get(frames[k])->hasGl();
      pixels.push_back(b.get(frames[k])->memForUpload());
    }
    std::sort(pixels.begin(), pixels.end());
    bool const own = noGpuCopy && std::adjacent_find(pixels.begin(), pixels.end()) == pixels.end();
    bool const inPlace = own && padLeft + padRight == 0;
    bool const releaseInputs = own && padLeft + padRight > 0;
    if (cpuFiltering) {
      status = filterOnCpuAndBackproject(m_convolution, *A, *gl, b, x, blocks, *blockFrames, *container, blank,
                                         frameDesc, W + padLeft + padRight, inPlace, releaseInputs, memory, task,
                                         frameDone, m_workerHook);
      if (status != Success) return status;
    }
    std::vector<std::shared_ptr<SharedImage>> pool;
    for (auto const& block : cpuFiltering ? std::vector<std::vector<int>>{} : blocks) {
      Selection sel;
      for (int f : block) sel.setSelected(f, true);
      if (memory) memory->compute(x, {EventHandler::PreSubIteration, -1, -1}, nullptr, sel);
      for (std::size_t k = 0; k < block.size() && status == Success; ++k) {
        if (pool.size() <= k) pool.push_back(gpuFrame(frameDesc, W + padLeft + padRight, 0.0f, false));
        if (!pool[k]) return cannotAllocate("a filtered projection frame");
        container->replace(block[k], pool[k]);
        status = m_convolution.applyFrame(block[k], *blockFrames, b, *container, nullptr);
        if (status == Success && !frameDone()) status = Cancelled;
      }
      if (status == Success) {
        container->setSelection(sel);
        if (direct) gl->setAccumulate(true);
        status = A->applyAdjoint(*container, x, direct ? nullptr : update.get());
        if (direct) gl->setAccumulate(false);
      }
      for (int f : block) container->replace(f, blank);
      if (status != Success) return status;
      if (memory) memory->compute(x, {EventHandler::PostSubIteration, -1, -1}, nullptr, sel);
      if (task.wasCanceled()) return Cancelled;
    }
  }
  return Success;
}

Status FDK::normalise(Plan& p, long& untrusted) {
  SharedImageSet const& b = *p.b;
  SharedImageSet& x = *p.x;
  CBCTProjector const* A = p.A;
  GlCBCTProjector const* gl = p.gl;
  std::vector<int> const& frames = p.frames;
  int const N = p.N, W = p.W, padLeft = p.padLeft, padRight = p.padRight;
  ImageDescriptor const& frameDesc = p.frameDesc;
  bool const fused = p.fused, seenWhole = p.seenWhole, counted = p.counted;
  double const countWeight = p.countWeight, fullDensity = p.fullDensity;
  auto const& countCovered = p.countCovered;
  auto const& weightsCovered = p.weightsCovered;
  auto const& weightColumns = p.weightColumns;
  auto const& D = p.D;
  // x = x * N / D where D is not 0. Ending the fused sum first makes its additions visible.
  if ((fused && !seenWhole) || weightColumns) gl->setDensityTarget(nullptr);
  // What D holds where every frame adds its full share: a count's weight goes into the normalisation.
  double const frameShares = counted ? N / countWeight : double(N);
  if (std::optional<std::pair<int, int>> const slabbed = countCovered ? countCovered : weightsCovered) {
    // The count reads no frame values, only where each frame lies: one texel over the padded frame's extent
    // (the same extent to the bit) keeps the geometry and costs nothing per frame. The weights are read by the
    // frame's column: one row of the padded frame's columns.
    std::shared_ptr<SharedImage> blankFrame;
    {
      ImageDescriptor d = frameDesc;
      d.setPixelType(PixelType::Float);
      d.setChannels(1);
      d.setShiftAndScale(0.0, 1.0);
      d.setDimensions(Eigen::Vector3i(W + padLeft + padRight, frameDesc.height(), 1));
      Eigen::Vector3d const extent = d.extent();
      int const columns = countCovered ? 1 : W + padLeft + padRight;
      d.setDimensions(Eigen::Vector3i(columns, 1, 1));
      d.setSpacing(Eigen::Vector3d(countCovered ? extent.x() : frameDesc.spacing().x(), extent.y(),
                                   frameDesc.spacing().z()),
                   frameDesc.isMetric());
      auto texel = std::make_shared<GlImage>(d);
      if (texel->valid()) {
        texel->texture().clear();
        blankFrame = std::make_shared<SharedImage>(std::static_pointer_cast<GpuImage>(texel));
      }
    }
    auto blanks = blankFrame ? makeContainer(b, blankFrame, padLeft, padRight) : nullptr;
    std::string const what = countCovered ? "view count" : "weights' backprojection";
    if (!blanks) return cannotAllocate(countCovered ? "the frames of the view count" : "the frames of the weights");
    Selection sel;
    for (int f : frames) sel.setSelected(f, true);
    blanks->setSelection(sel);
    int const n = x.get(0)->descriptor().slices(), first = slabbed->first, last = slabbed->second;
    // x's slices normalised on slabs: those below the covered ones and two of these (a pass's columns are a few
    // slices deep anyway), and those above.
    std::vector<std::pair<int, int>> slabs{{0, first + 1}};
    if (last < n - 1) slabs.emplace_back(last + 1, n - 1);
    auto normalise = [&](SharedImageSet const& count, int from, int to) {
      return normalizeOnGpu(x, count, frameShares, fullDensity, cropFan.value(), untrusted, from, to - from + 1).empty();
    };
    for (auto const& [from, to] : slabs) {
      auto part = planarDensity(x, to - from + 1, from, to);
      auto values = planarDensity(x, to - from + 1, from, to);
      if (!part || !values) return cannotAllocate(("the " + what).c_str());
      if (countCovered) {
        gl->setDensityTarget(part.get(), 1.0);
      } else {
        gl->setDensityTarget(part.get());
        gl->setDensityColumns(weightColumns);
      }
      Status const st = A->applyAdjoint(*blanks, *values, nullptr);
      gl->setDensityTarget(nullptr);
      if (st != Success) return st;
      bool normalised = normalise(*part, from, to);
      if (normalised && from == 0 && first + 2 <= last) {
        // The covered slices beyond the two take their count, sampled over them.
        auto planar = planarDensity(x, 2, first + 2, last);
        if (!planar) return cannotAllocate(("the " + what).c_str());
        GL::Texture const& t = part->get(0)->gl()->texture();
        GL::Texture const& into = planar->get(0)->gl()->texture();
        glCopyImageSubData(t.id(), t.glTarget(), 0, 0, 0, first, into.id(), into.glTarget(), 0, 0, 0, 0, t.width(),
                           t.height(), 2);
        planar->get(0)->setDirtyGl();
        normalised = normalise(*planar, first + 2, last);
      }
      if (!normalised) {
        Log::error(kCategory, "The volume is not normalised: its {} is on the GPU only", what);
        return ProcessingError;
      }
    }
  }
  if (D) {
    long const count = fdkNormalize(x, *D, frameShares, fullDensity, cropFan.value());
    if (count < 0) return ProcessingError;
    untrusted += count;
  }
  return Success;
}

void FDK::report(Plan const& p, long untrusted) {
  m_report = Report{};
  m_report.axis = p.axis;
  m_report.turned = p.wasTurned;
  m_report.padLeft = p.padLeft;
  m_report.padRight = p.padRight;
  m_report.untrusted = untrusted;
  m_report.normaliser = !p_normalize.value() ? "none"
                        : p.seenWhole        ? "seen whole"
                        : p.countCovered     ? "view count on slabs"
                        : p.fused            ? "view count"
                        : p.planar           ? "planar"
                        : p.weightsCovered   ? "weights on slabs"
                        : p.covered          ? "planar and slabs"
                        : p.weightColumns    ? "weights in the passes"
                                             : "weights' backprojection";
  if (untrusted > 0)
    Log::info(kCategory, "{} voxels are reached by too few weighted rays to be normalised: they keep the scale "
              "without normalisation{}", untrusted, cropFan.value() ? " (0: \"cropFan\" is on)" : "");
}

Status FDK::turnBack(Plan& p) {
  SharedImageSet& grid = problem().currentSolution();
  SharedImage* v = grid.get(0);
  SharedImage const& turned = *p.turned->get(0);
  // Voxel t of the turned grid is voxel origin + Q t of x.
  Eigen::Vector3i origin;
  Eigen::Matrix3i Q;
  if (!turnedVoxels(*v, turned, origin, Q)) return ProcessingError;
  GL::Texture const* source = turned.isGlCurrent() && turned.gl() ? &turned.gl()->texture() : nullptr;
  if (!source || source->internalFormat() != GL_R32F) {
    Log::error(kCategory, "The turned grid cannot be read back");
    return ProcessingError;
  }
  // Read back slab by slab straight into x's layout in memory: a GPU volume in x's layout beside the turned
  // one held the volume twice on the GPU (a 384^3 grid peaked at 775 MiB against 566 unturned). x's old copies
  // go first; a zero start's pages are not resident, a start with values has been copied into the turned grid.
  ImageDescriptor const d = v->descriptor();
  v->assign(nullptr);
  std::shared_ptr<MemImage> mem = MemImage::create(d);
  if (!mem || !mem->data()) return cannotAllocate("the reconstructed volume");
  float* dst = static_cast<float*>(mem->data());
  std::ptrdiff_t const nx = d.width(), nxy = std::ptrdiff_t(d.width()) * d.height();
  int const tw = source->width(), th = source->height(), td = source->depth();
  int const slab = std::clamp(int((8 << 20) / (std::size_t(tw) * th * sizeof(float))), 1, td);
  std::vector<float> buffer(std::size_t(tw) * th * slab);
  glMemoryBarrier(GL_TEXTURE_UPDATE_BARRIER_BIT);
  PackToClient const pack;
  Eigen::Vector3i const qx = Q.col(0), qy = Q.col(1), qz = Q.col(2);
  for (int z0 = 0; z0 < td; z0 += slab) {
    int const n = std::min(slab, td - z0);
    glGetTextureSubImage(source->id(), 0, 0, 0, z0, tw, th, n, GL_RED, GL_FLOAT,
                         GLsizei(std::size_t(tw) * th * n * sizeof(float)), buffer.data());
    if (GL::checkError("turned grid read-back", __FILE__, __LINE__) != GL_NO_ERROR) {
      Log::error(kCategory, "The turned grid could not be read back");
      return ProcessingError;
    }
    // A row of the turned grid walks x by one signed step: x's offsets are linear in t.
    std::ptrdiff_t const sx = qx.x() + nx * qx.y() + nxy * qx.z();
#pragma omp parallel for schedule(static)
    for (int r = 0; r < n * th; ++r) {
      int const k = z0 + r / th, j = r % th;
      Eigen::Vector3i const start = origin + qy * j + qz * k;
      std::ptrdiff_t at = start.x() + nx * start.y() + nxy * start.z();
      float const* row = buffer.data() + std::size_t(r) * tw;
      for (int i = 0; i < tw; ++i, at += sx) dst[at] = row[i];
    }
  }
  v->assign(mem);
  p.turned.reset();
  p.x = &grid;
  return Success;
}

}  // namespace Tessarin::CT
