#include "reconstruction/solvers/FDKPlan.h"

#include "Core/Log.h"
#include "Core/ScopeGuard.h"
#include "GL/Buffer.h"
#include "GL/GL.h"
#include "GL/GlImage.h"
#include "GL/InstanceManager.h"
#include "GL/Program.h"
#include "GL/Texture.h"
#include "ImageMath/ImageMath.h"
#include "Lib/SharedImage.h"
#include "Lib/SharedImageSet.h"
#include "Lib/TypedImage.h"
#include "reconstruction/OutputExpression.h"
#include "reconstruction/SparseSharedImageSet.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>

namespace Tessarin::CT {

using namespace fdk;

namespace {

using SetLeaf = ImageMath::Array<SharedImageSet, void, false>;
// Above this share of x's slices in the slabs beyond the covered ones, the weights' backprojection costs less
// in the passes over the filtered frames than in a pass of its own over the slabs.
constexpr double kFusedFromSlabShare = 0.05;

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

}  // namespace

namespace fdk {

// A float image on the GPU for every volume of x, over the same box with x's columns and rows and
// kPlanarSlices slices, cleared to 0 and sampled linearly: the normaliser of weights that do not change along
// x's z axis, back-projected at the cost of a few slices. Null when a texture cannot be made.
std::unique_ptr<SharedImageSet> planarDensity(SharedImageSet const& x, int slices, int first, int last) {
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

// fdkNormalize as one dispatch for each selected volume where x is a plain float volume on the GPU and D one
// of float or half floats; the volumes it left alone. With `slices` (> 0) only that many of x's slices from
// `slice0` on, D holding or spanning those alone.
std::vector<int> normalizeOnGpu(SharedImageSet& x, SharedImageSet const& D, double N, double full, bool zero,
                                long& untrusted, int slice0, int slices) {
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

}  // namespace fdk

namespace {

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

// Where the normaliser is a volume of its own (x's grid, or a few slices of it), that volume, cleared to 0.
Status makeDensity(Plan& p) {
  SharedImageSet const& x = *p.x;
  if (p.planar) {
    p.D = planarDensity(x);
    if (!p.D) return cannotAllocate("the normalisation volume");
    Log::debug(kCategory, "The short-scan weights are normalised from {} slices", kPlanarSlices);
  } else if (p.normalize && !p.seenWhole && !p.countCovered && !p.weightsCovered) {
    p.D = detail::cloneContainer(x, p.counted ? PixelType::HalfFloat : PixelType::Float, p.channels);
    if (!p.D) return cannotAllocate("the normalisation volume");
    // Only the GPU copy is used: it is made there, cleared to 0, with no pass over a CPU copy and no upload.
    for (int i = 0; i < p.D->size(); ++i) {
      auto zeros = std::make_shared<GlImage>(p.D->get(i)->descriptor());
      if (!zeros->valid()) return cannotAllocate("the normalisation volume");
      zeros->texture().clear();
      p.D->get(i)->assign(std::static_pointer_cast<GpuImage>(zeros));
    }
  }
  return Success;
}

// The weights' backprojection weighted by the angle each frame's source step subtends at the voxel.
void setAngularWeighting(Plan& p, double step) {
  if (!p.gl || !((p.weights & FDK::Parker) || p.angularCount) || !(step > 0)) return;
  if (p.weightColumns) p.weightColumns->angularScale = p.voxel.prod() / p.pixelArea / step;
  else p.gl->setAngularWeight(p.voxel.prod() / p.pixelArea / step);
  // The shares among all the frames, which D's blocks of frames cannot tell on their own.
  std::vector<double> perFrame(std::size_t(p.b->size()), 0.0);
  for (int f : p.frames) perFrame[std::size_t(f)] = p.meanShare * (p.shares->empty() ? 1.0 : (*p.shares)[std::size_t(f)]);
  if (p.meanShare > 0) p.gl->setAngularShares(std::move(perFrame));
}

// D's slices: the slabs as they are, every covered slice from the planar slices' first.
void copyCoveredSlices(Plan& p, std::vector<std::unique_ptr<SharedImageSet>> const& parts) {
  int const n = p.x->get(0)->descriptor().slices();
  GL::Texture const& into = p.D->get(0)->gl()->texture();
  auto copy = [&](SharedImageSet const& from, int fromSlice, int toSlice, int count) {
    GL::Texture const& t = from.get(0)->gl()->texture();
    glCopyImageSubData(t.id(), t.glTarget(), 0, 0, 0, fromSlice, into.id(), into.glTarget(), 0, 0, 0, toSlice,
                       t.width(), t.height(), count);
  };
  for (int z = p.covered->first; z <= p.covered->second; ++z) copy(*parts[0], 0, z, 1);
  std::size_t next = 1;
  if (p.covered->first > 0) copy(*parts[next++], 0, 0, p.covered->first);
  if (p.covered->second < n - 1) copy(*parts[next], 0, p.covered->second + 1, n - 1 - p.covered->second);
  p.D->get(0)->setDirtyGl();
  Log::debug(kCategory, "The short-scan weights are normalised from {} slices and slabs of {} and {}",
             kPlanarSlices, p.covered->first, n - 1 - p.covered->second);
}

// The weights evaluated block by block into frames of their own and back-projected into D (or, with covered
// slices, into the planar slices and the slabs beyond them).
Status backprojectWeightBlocks(Plan& p, ImageMath::ExprBase const& w, SharedImageSet& container,
                               std::shared_ptr<SharedImage> const& ones) {
  SharedImageSet const& x = *p.x;
  Status st = Success;
  // The sets the weights are back-projected into: D, or the planar slices and the slabs beyond them.
  std::vector<std::unique_ptr<SharedImageSet>> parts;
  std::vector<SharedImageSet*> targets{p.D.get()};
  int const n = x.get(0)->descriptor().slices();
  if (p.covered) {
    parts.push_back(planarDensity(x, kPlanarSlices, p.covered->first, p.covered->second));
    if (p.covered->first > 0) parts.push_back(planarDensity(x, p.covered->first, 0, p.covered->first - 1));
    if (p.covered->second < n - 1) parts.push_back(planarDensity(x, n - 1 - p.covered->second, p.covered->second + 1, n - 1));
    targets.clear();
    for (auto& part : parts) {
      if (!part) return cannotAllocate("the normalisation volume");
      targets.push_back(part.get());
    }
  }
  std::vector<std::shared_ptr<ImageMath::ExprBase>> accumulates;
  for (SharedImageSet* t : targets) accumulates.push_back((SetLeaf(*t) + ImageMath::Variable(p.channels)).sharedPolyWrapper());
  std::vector<std::shared_ptr<SharedImage>> pool;
  for (auto const& block : p.blocks) {
    if (st != Success) break;
    Selection sel;
    for (std::size_t k = 0; k < block.size(); ++k) {
      if (pool.size() <= k) pool.push_back(gpuFrame(p.frameDesc, p.W, 0.0f, false));
      if (!pool[k]) return cannotAllocate("a weight frame");
      container.replace(block[k], pool[k]);
      sel.setSelected(block[k], true);
    }
    container.setSelection(sel);
    st = detail::evalInto(w, container, nullptr);
    for (std::size_t t = 0; t < targets.size() && st == Success; ++t)
      st = p.A->applyAdjoint(container, *targets[t], accumulates[t].get());
    for (int f : block) container.replace(f, ones);
    if (st == Success && p.task->wasCanceled()) return Cancelled;
  }
  if (st == Success && p.covered) copyCoveredSlices(p, parts);
  if (st != Success && st != Cancelled) Log::error(kCategory, "Failed to backproject constant function");
  return st;
}

// The frames of the passes that normalise on slabs. The count reads no frame values, only where each frame lies:
// one texel over the padded frame's extent (the same extent to the bit) keeps the geometry and costs nothing per
// frame. The weights are read by the frame's column: one row of the padded frame's columns. Null when the
// texture cannot be made.
std::shared_ptr<SharedImage> slabFrame(Plan const& p) {
  ImageDescriptor d = p.frameDesc;
  d.setPixelType(PixelType::Float);
  d.setChannels(1);
  d.setShiftAndScale(0.0, 1.0);
  d.setDimensions(Eigen::Vector3i(p.filteredWidth(), p.frameDesc.height(), 1));
  Eigen::Vector3d const extent = d.extent();
  int const columns = p.countCovered ? 1 : p.filteredWidth();
  d.setDimensions(Eigen::Vector3i(columns, 1, 1));
  d.setSpacing(Eigen::Vector3d(p.countCovered ? extent.x() : p.frameDesc.spacing().x(), extent.y(),
                               p.frameDesc.spacing().z()),
               p.frameDesc.isMetric());
  auto texel = std::make_shared<GlImage>(d);
  if (!texel->valid()) return nullptr;
  texel->texture().clear();
  return std::make_shared<SharedImage>(std::static_pointer_cast<GpuImage>(texel));
}

// x's slices normalised on slabs, by short passes over frames of one texel (the view count) or one row (the
// short-scan weights), the covered slices between taking two slices' normaliser.
Status normaliseOnSlabs(Plan& p, std::pair<int, int> const& slabbed, double frameShares, bool zeroUntrusted,
                        long& untrusted) {
  SharedImageSet& x = *p.x;
  std::shared_ptr<SharedImage> const blankFrame = slabFrame(p);
  auto blanks = blankFrame ? makeContainer(*p.b, blankFrame, p.padLeft, p.padRight) : nullptr;
  std::string const what = p.countCovered ? "view count" : "weights' backprojection";
  if (!blanks) return cannotAllocate(p.countCovered ? "the frames of the view count" : "the frames of the weights");
  blanks->setSelection(p.selectedFrames());
  int const n = x.get(0)->descriptor().slices(), first = slabbed.first, last = slabbed.second;
  // x's slices normalised on slabs: those below the covered ones and two of these (a pass's columns are a few
  // slices deep anyway), and those above.
  std::vector<std::pair<int, int>> slabs{{0, first + 1}};
  if (last < n - 1) slabs.emplace_back(last + 1, n - 1);
  auto normalise = [&](SharedImageSet const& count, int from, int to) {
    return normalizeOnGpu(x, count, frameShares, p.fullDensity, zeroUntrusted, untrusted, from, to - from + 1).empty();
  };
  for (auto const& [from, to] : slabs) {
    auto part = planarDensity(x, to - from + 1, from, to);
    auto values = planarDensity(x, to - from + 1, from, to);
    if (!part || !values) return cannotAllocate(("the " + what).c_str());
    if (p.countCovered) {
      p.gl->setDensityTarget(part.get(), 1.0);
    } else {
      p.gl->setDensityTarget(part.get());
      p.gl->setDensityColumns(p.weightColumns);
    }
    Status const st = p.A->applyAdjoint(*blanks, *values, nullptr);
    p.gl->setDensityTarget(nullptr);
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
  return Success;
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

std::optional<std::pair<int, int>> FDK::slabsCovered(Plan const& p) const {
  // The count is the same in every slice whose voxels every frame's rows reach, where each voxel column stays on
  // one detector column: it is counted on the slabs beyond those slices and two of them, by short passes over
  // frames of one texel each once the frames are back-projected, and the slices between take the two slices'
  // count, instead of a half-float volume of x's size. Those slices, for x of one plain float volume on the GPU;
  // masks on the frames or x make the count differ from slice to slice.
  SharedImageSet const& b = *p.b;
  SharedImageSet const& x = *p.x;
  if (p.seenWhole || !m_planarNormaliser || x.size() != 1 || x.get(0)->mask()) return std::nullopt;
  ImageDescriptor const& d = x.get(0)->descriptor();
  bool plain = d.pixelType() == PixelType::Float && d.shift() == 0.0 && d.scale() == 1.0 && x.get(0)->isGlCurrent();
  for (std::size_t k = 0; k < p.frames.size() && plain; ++k) plain = b.get(p.frames[k]) && !b.get(p.frames[k])->mask();
  auto covered = plain ? coveredSlices(b, x, p.frames) : std::nullopt;
  // A one-slice image is a 2-D texture on the GPU: such a slab above takes a covered slice with it.
  if (covered && covered->second == d.slices() - 2) covered->second = d.slices() - 3;
  return covered;
}

void FDK::chooseNormaliser(Plan& p) const {
  SharedImageSet const& b = *p.b;
  SharedImageSet const& x = *p.x;
  // Normaliser D = A^T w over the unpadded detector with redundancy weights (angular weighting for short
  // scans, below; the weights are evaluated on the GPU block by block), else over the padded frames.
  // The fused sum counts views, exact in half floats up to 2048 frames: half the memory of a float density.
  // The count's weight goes into the normalisation instead.
  p.counted = p.fused && p.N <= 2048;
  p.countCovered = p.counted ? slabsCovered(p) : std::nullopt;
  if (p.countCovered)
    Log::debug(kCategory, "The view count is normalised from 2 slices and slabs of {} and {}", p.countCovered->first,
               x.get(0)->descriptor().slices() - 1 - p.countCovered->second);
  // Short-scan weights on a flat detector depend on the column alone, and so does the angular share of a
  // circular path about x's z axis: where every view covers the box's slices, their backprojection is the same
  // in every slice (to float rounding), and a few slices of it cost a few slices of a pass over x. Plain float
  // volumes on the GPU only.
  p.planar = m_planarNormaliser && p.normalize && !p.seenWhole && !p.fused && p.gl && p.weights == Parker &&
                p.channels == 1 && sameInEverySlice(b, x, p.frames);
  for (int i = 0; i < x.size() && p.planar; ++i) {
    ImageDescriptor const& d = x.get(i)->descriptor();
    p.planar = d.pixelType() == PixelType::Float && d.shift() == 0.0 && d.scale() == 1.0 && x.get(i)->isGlCurrent() &&
             d.slices() > 2 * kPlanarSlices;
  }
  // Where only slices at the box's top or bottom lose views off the detector, the short-scan weights are
  // back-projected as the view count is: on the slabs there and two of the covered slices, by short passes over
  // frames of one row (the weights are read by the column) once the frames are back-projected, the covered
  // slices taking the two slices'. Neither a D of x's grid nor work in the passes over the filtered frames,
  // whose cost the weights' additions there would raise by much.
  if (!p.planar && p.normalize && !p.fused && p.gl && p.weights == Parker && p.channels == 1)
    p.weightsCovered = slabsCovered(p);
  if (p.weightsCovered)
    Log::debug(kCategory, "The short-scan weights are normalised from 2 slices and slabs of {} and {}",
               p.weightsCovered->first, x.get(0)->descriptor().slices() - 1 - p.weightsCovered->second);
  // Else (masks, a volume of another scale) those slices get the full-size backprojection and the slices between
  // them the planar one, copied into a D of x's grid.
  if (!p.planar && !p.weightsCovered && m_planarNormaliser && p.normalize && !p.seenWhole && !p.fused && p.gl &&
      p.weights == Parker && p.channels == 1 && x.get(0)->descriptor().pixelType() == PixelType::Float &&
      x.get(0)->isGlCurrent())
    p.covered = coveredSlices(b, x, p.frames);
  // Else the weights' backprojection goes into the passes that back-project the filtered frames: each frame adds
  // its weights' column where the voxel projects onto its own detector (one load and a few products per voxel
  // and frame). Slabs beyond the covered slices that are thin enough still cost less as a pass of their own.
  if (p.weightsCovered) {
    p.weightColumns = densityColumns(p.weights, *p.parker, *p.wang, b, p.frames, p.frameDesc.width(), p.padLeft);
  } else if (!p.planar && m_fusedNormaliser && p.normalize && !p.seenWhole && !p.fused && p.gl && p.weights != None &&
             p.channels == 1) {
    int const n = x.get(0)->descriptor().slices();
    int const slabs = p.covered ? p.covered->first + (n - 1 - p.covered->second) : n;
    if (slabs > kFusedFromSlabShare * n) {
      p.covered.reset();
      p.weightColumns = densityColumns(p.weights, *p.parker, *p.wang, b, p.frames, p.frameDesc.width(), p.padLeft);
    }
  }
}

Status FDK::prepareNormaliser(Plan& p) {
  chooseNormaliser(p);
  if (Status st = makeDensity(p); st != Success) return st;
  if (p.fused && !p.seenWhole) {
    // Each view that sees a voxel counts once, at the ray density the iso-centre has. The ray density itself
    // (A^T 1) carries the adjoint's distance weighting, whose mean over the views is not its iso-centre value
    // away from the axis: a full scan read up to a few percent low off-centre. Counted, a voxel every view sees
    // is divided by exactly what the scale without normalisation multiplies by, and one seen by fewer views
    // keeps its scale.
    if (!p.countCovered) p.gl->setDensityTarget(p.D.get(), p.counted ? 1.0 : p.countWeight);
    p.fullDensity = p.counted ? double(p.N) : p.N * p.countWeight;
  } else if (p.normalize && !p.fused && !p.seenWhole) {
    return backprojectWeights(p);
  }
  return Success;
}

Status FDK::backprojectWeights(Plan& p) {
  SharedImageSet const& b = *p.b;
  auto const w = p.weightColumns ? nullptr : weightFunction(p.weights, *p.parker, *p.wang);
  // Over a short scan the density's view-dependent part (the distance weighting, already right in the
  // numerator) does not average out in A^T w and biases the result by up to a few percent. What the short
  // scan's weights must add up to is the ray directions they cover, pi at every voxel: so they are
  // back-projected weighted by the angle each frame's source step subtends at the voxel, in units of the
  // nominal step and times the iso-centre gain, so D keeps the scale of A^T w.
  double const step = p.angularCount ? p.meanShare
                      : b.size() > 2 ? std::abs(p.trajectory.angleRange) * kPi / 180.0 / (b.size() - 1) : 0.0;
  setAngularWeighting(p, step);
  // The weights' identity: short-scan weights sum to 1 over the pi of directions a voxel needs, offset-detector
  // weights to half the views of a turn; no weights count every view.
  if (p.gl && (p.weights & FDK::Parker) && step > 0) p.fullDensity = kPi * p.countWeight / step;
  else if (p.weights == Wang) p.fullDensity = 0.5 * p.N * p.countWeight;
  else if (p.weights == None) p.fullDensity = p.N * p.countWeight;
  if (p.weightColumns && !p.weightsCovered) {
    // The shares stay for the passes below; the scope's end resets them.
    p.gl->setDensityTarget(p.D.get());
    p.gl->setDensityColumns(p.weightColumns);
    Log::debug(kCategory, "The redundancy weights are normalised in the backprojection's passes");
  }
  auto const resetAngular = Tessarin::Utils::makeScopeGuard([gl = p.gl, keep = bool(p.weightColumns)] {
    if (gl) gl->setAngularWeight(0.0);
    if (gl && !keep) gl->setAngularShares({});
  });
  int const onesLeft = p.angularCount ? p.padLeft : 0, onesRight = p.angularCount ? p.padRight : 0;
  auto ones = p.weightColumns ? nullptr : gpuFrame(p.frameDesc, p.W + onesLeft + onesRight, 1.0f);
  auto container = p.weightColumns ? nullptr : makeContainer(b, ones, onesLeft, onesRight);
  Status st = container || p.weightColumns ? Success : cannotAllocate("the frames of ones");
  if (st == Success && !w && !p.weightColumns) {
    container->setSelection(p.selectedFrames());
    st = p.A->applyAdjoint(*container, *p.D, nullptr);
  } else if (st == Success && !p.weightColumns) {
    return backprojectWeightBlocks(p, *w, *container, ones);
  }
  if (st != Success) {
    if (st != Cancelled) Log::error(kCategory, "Failed to backproject constant function");
    return st;
  }
  return Success;
}

Status FDK::normalise(Plan& p, long& untrusted) {
  // x = x * N / D where D is not 0. Ending the fused sum first makes its additions visible.
  if ((p.fused && !p.seenWhole) || p.weightColumns) p.gl->setDensityTarget(nullptr);
  // What D holds where every frame adds its full share: a count's weight goes into the normalisation.
  double const frameShares = p.counted ? p.N / p.countWeight : double(p.N);
  if (std::optional<std::pair<int, int>> const slabbed = p.countCovered ? p.countCovered : p.weightsCovered)
    if (Status st = normaliseOnSlabs(p, *slabbed, frameShares, cropFan.value(), untrusted); st != Success) return st;
  if (p.D) {
    long const count = fdkNormalize(*p.x, *p.D, frameShares, p.fullDensity, cropFan.value());
    if (count < 0) return ProcessingError;
    untrusted += count;
  }
  return Success;
}

}  // namespace Tessarin::CT
