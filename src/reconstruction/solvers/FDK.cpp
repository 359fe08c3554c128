#include "reconstruction/solvers/FDK.h"

#include "Core/Log.h"
#include "Core/Properties.h"
#include "GL/GlImage.h"
#include "ImageMath/ImageMath.h"
#include "Lib/Progress.h"
#include "Lib/SharedImage.h"
#include "Lib/SharedImageSet.h"
#include "Lib/TypedImage.h"
#include "geometry/ConeBeamMetadata.h"
#include "geometry/ConeBeamUtils.h"
#include "reconstruction/GlCBCTProjector.h"
#include "reconstruction/GlFourierFilter1D.h"
#include "reconstruction/LeastSquaresProblem.h"
#include "reconstruction/LinearResidual.h"
#include "reconstruction/SparseSharedImageSet.h"
#include "reconstruction/weights/GeometricLeaves.h"
#include "reconstruction/weights/ProjectionGeometry.h"
#include "reconstruction/weights/WeightFormulas.h"

#include <cmath>
#include <numbers>
#include <sstream>

namespace Tessarin::CT {

namespace {
constexpr char const* kCategory = "CT.Solver.FDK";
constexpr double kPi = 3.141592653589793;
using SetLeaf = ImageMath::Array<SharedImageSet, void, false>;

// Per-pixel weight of frame f: s * (Parker) * (Wang) * (cos when withCos), the CPU values of the weight
// leaves bound to that frame.
std::unique_ptr<TypedImage<float>> weightImage(SharedImageSet const& b, int frame, int weights, bool withCos,
                                               double scale) {
  ImageDescriptor const& desc = b.get(frame)->descriptor();
  int const w = desc.width(), h = desc.height();
  auto img = TypedImage<float>::create(Eigen::Vector3i(w, h, 1), 1);
  ParkerWeights const parker(b, frame);
  WangWeights const wang(b, frame);
  CosProjectionAngle const cosine(b, frame);
  float* p = img->pointer();
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      ImageMath::Position const pos(x, y, 0, 0);
      double v = scale;
      if (weights & 1) v *= parker.eval(0, pos);
      if (weights & 2) v *= wang.eval(0, pos);
      if (withCos) v *= cosine.eval(0, pos);
      p[y * w + x] = static_cast<float>(v);
    }
  return img;
}

// The weighted projection of frame f: weight image times the frame's values (line integrals).
std::unique_ptr<TypedImage<float>> weightedProjection(SharedImageSet const& b, int frame, int weights, double scale) {
  auto img = weightImage(b, frame, weights, true, scale);
  MemImage const* mem = b.get(frame)->mem();
  if (!mem) return nullptr;
  float* p = img->pointer();
  ImageDescriptor const& d = mem->descriptor();
  size_t const n = size_t(d.width()) * d.height();
  bool ok = true;
  visitPixelType(d.pixelType(), [&](auto tag) {
    using T = typename decltype(tag)::Type;
    auto const* t = dynamic_cast<TypedImage<T> const*>(mem);
    if (!t) {
      ok = false;
      return;
    }
    int const c = d.channels();
    for (size_t i = 0; i < n; ++i) p[i] *= static_cast<float>(double(t->pointer()[i * c]) / d.scale() - d.shift());
  });
  return ok ? std::move(img) : nullptr;
}

std::vector<int> selectedFrames(SharedImageSet const& b) {
  std::vector<int> frames;
  for (int i = 0; i < b.size(); ++i)
    if (b.selection().isSelected(i, Selection::EmptyIsAll)) frames.push_back(i);
  return frames;
}

// A set shaped like b for the adjoint: one shared zero frame everywhere, replaced where frames are filled.
std::unique_ptr<SharedImageSet> makeContainer(SharedImageSet const& b, std::shared_ptr<SharedImage>& blank) {
  auto c = b.clone(SharedImageSet::NoImages);
  if (!c) return nullptr;
  ImageDescriptor const& d = b.get(0)->descriptor();
  auto mem = TypedImage<float>::create(Eigen::Vector3i(d.width(), d.height(), 1), 1);
  std::fill(mem->pointer(), mem->pointer() + size_t(d.width()) * d.height(), 0.0f);
  mem->setSpacing(d.spacing(), d.isMetric());
  blank = std::make_shared<SharedImage>(std::unique_ptr<MemImage>(std::move(mem)));
  for (int i = 0; i < b.size(); ++i) {
    c->add(blank);
    c->setMatrix(i, b.getMatrix(i), false);
  }
  if (!ConeBeamMetadata::get(*c))
    if (auto const* meta = ConeBeamMetadata::get(b)) c->components().add(std::make_unique<ConeBeamMetadata>(*meta));
  return c;
}

// Ramp-filters frame f's weighted projection on the GPU into a new frame image.
std::shared_ptr<SharedImage> filterFrame(GlFourierFilter1D& filter, SharedImageSet const& b, int frame, int weights,
                                         double scale) {
  auto weighted = weightedProjection(b, frame, weights, scale);
  if (!weighted) return nullptr;
  weighted->setSpacing(b.get(frame)->descriptor().spacing(), b.get(frame)->descriptor().isMetric());
  GlImage in(*weighted);
  auto out = GlImage::makeCompatible(in, unsigned(PixelType::Float), false, 1);
  if (!in.valid() || !out || !out->valid()) return nullptr;
  filter.compute(in, *out);
  if (filter.status() != 0) return nullptr;
  return std::make_shared<SharedImage>(std::shared_ptr<GpuImage>(std::move(out)));
}

}  // namespace

// ---------------------------------------------------------------------------------------------------------

std::shared_ptr<ImageMath::ExprBase> fdkUpdateExpression(SharedImageSet& x, double U, int channels) {
  return (SetLeaf(x) + ImageMath::makeScalar(U) * ImageMath::Variable(channels)).sharedPolyWrapper();
}

std::shared_ptr<ImageMath::ExprBase> fdkScaledExpression(double U, int channels) {
  return (ImageMath::makeScalar(U) * ImageMath::Variable(channels)).sharedPolyWrapper();
}

void fdkNormalize(SharedImageSet& x, SharedImageSet const& D, int N) {
  using ConstLeaf = ImageMath::Array<SharedImageSet const, void, false>;
  SetLeaf xl(x);
  xl = ImageMath::select(ConstLeaf(D) == 0.0, SetLeaf(x), (SetLeaf(x) * N) / ConstLeaf(D));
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

FDK::FDK(OptimizationProblem& problem) : Solver(problem) {
  m_residual = problem.dataTerm().residual();
  if (m_residual && m_residual->b())
    m_filter = std::make_unique<GlFourierFilter1D>(const_cast<SharedImageSet&>(*m_residual->b()), nullptr);
  p_filterCacheMaxCost.setAttribute("enabled", "false");
  p_filterCacheMaxCost.setAttribute("min", "0");
  p_additionalWeights.setAttribute("values", "None, Parker, Wang, Parker+Wang");
  p_additionalWeights.setParamType(8);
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

Status FDK::solveImpl(Progress* progress) {
  // 1. Checks.
  auto const* A = m_residual ? dynamic_cast<CBCTProjector const*>(m_residual->A()) : nullptr;
  if (!A || !m_residual->b()) {
    Log::error(kCategory, "Problem not suitable for FDK.");
    return WrongInput;
  }
  SharedImageSet const& b = *m_residual->b();
  SharedImageSet& x = problem().currentSolution();
  if (!Utils::isConeBeamData(b) || b.size() == 0) {
    Log::error(kCategory, "Input to FDK solver must have ConeBeamData type");
    return WrongInput;
  }
  int const weights = p_additionalWeights.value();
  if (weights < 0 || weights > 3) {
    Log::error(kCategory, "Invalid additional weights {}", weights);
    return WrongInput;
  }
  // 2./3. Kernel for the detector pixel magnified to the iso-centre.
  double const sdd = ConeBeamMetadata::get(b)->geometry().sourceDetDistance;
  double const s = sdd != 0 ? b.get(0)->descriptor().spacing().x() * Weights::sourcePatDistance(b) / sdd : 0.0;
  if (!m_filter || s <= 0 || !std::isfinite(s) || !m_filter->init() || !m_filter->buildKernel(s, false)) {
    Log::error(kCategory, "Failed to construct filter kernel");
    return ProcessingError;
  }
  // The filter applies no weights and no scaling of its own: the weighted projections carry them.
  m_filter->setUseParkerWeights(false);
  m_filter->setUseWangWeights(false);
  if (!m_filter->init()) {
    Log::error(kCategory, "Failed to construct filter kernel");
    return ProcessingError;
  }

  std::vector<int> const frames = selectedFrames(b);
  int const N = static_cast<int>(frames.size());
  if (N == 0) {
    Log::error(kCategory, "No projection selected");
    return WrongInput;
  }
  double const U = kPi / N;
  int const channels = x.get(0) ? x.get(0)->descriptor().channels() : 1;

  std::shared_ptr<SharedImage> blank;
  auto container = makeContainer(b, blank);
  if (!container) return ProcessingError;

  // 5. Normaliser D = A^T w, accumulated block by block.
  std::unique_ptr<SharedImageSet> D;
  int const m = p_subsetSize.value() < 1 ? b.size() : p_subsetSize.value();
  auto forBlocks = [&](auto&& fill, auto&& consume) -> Status {
    for (size_t start = 0; start < frames.size(); start += size_t(m)) {
      Selection sel;
      std::vector<int> block;
      for (size_t k = start; k < std::min(frames.size(), start + size_t(m)); ++k) {
        block.push_back(frames[k]);
        sel.setSelected(frames[k], true);
      }
      for (int f : block) {
        auto img = fill(f);
        if (!img) return ProcessingError;
        container->replace(f, img);
      }
      container->setSelection(sel);
      Status st = consume(int(start / size_t(m)));
      for (int f : block) container->replace(f, blank);
      if (st != Success) return st;
    }
    return Success;
  };

  if (p_normalize.value()) {
    D = detail::cloneContainer(x, PixelType::Float, channels);
    if (!D) return ProcessingError;
    SetLeaf dl(*D);
    dl = ImageMath::makeScalar(0.0);
    auto accumulate = (SetLeaf(*D) + ImageMath::Variable(channels)).sharedPolyWrapper();
    Status st = forBlocks(
        [&](int f) {
          auto img = weightImage(b, f, weights, false, 1.0);
          img->setSpacing(b.get(f)->descriptor().spacing(), b.get(f)->descriptor().isMetric());
          return std::make_shared<SharedImage>(std::unique_ptr<MemImage>(std::move(img)));
        },
        [&](int) { return A->applyAdjoint(*container, *D, accumulate.get()); });
    if (st != Success) {
      Log::error(kCategory, "Failed to backproject constant function");
      return st;
    }
  }

  Progress::Task task(progress, b.size(), "Reconstructing...");
  Status status = Success;
  if (p_subsetSize.value() < 1) {
    // 7. Whole set: filter every selected frame once (cached), then one backprojection.
    std::string const key = filterSettingsKey(s);
    SharedImageSet const* filtered = m_cache.find(b, key);
    if (!filtered) {
      std::shared_ptr<SharedImage> blank2;
      auto f = makeContainer(b, blank2);
      for (int frame : frames) {
        auto img = f ? filterFrame(*m_filter, b, frame, weights, s) : nullptr;
        if (!img) {
          Log::error(kCategory, "Filtering unsuccessful");
          if (p_filterCacheMaxCost.value() == 0) m_cache.clear();
          return ProcessingError;
        }
        f->replace(frame, img);
      }
      filtered = m_cache.insert(b, key, std::move(f));
    }
    auto scaled = fdkScaledExpression(U, channels);
    SharedImageSet& fs = const_cast<SharedImageSet&>(*filtered);
    Selection all;
    for (int frame : frames) all.setSelected(frame, true);
    fs.setSelection(all);
    status = A->applyAdjoint(fs, x, scaled.get());
    if (p_filterCacheMaxCost.value() == 0) m_cache.clear();
    task.setCurrentStep(b.size());
    if (status != Success) return status;
  } else {
    // 8. Subsets of consecutive frames: x += U * A^T ramp(weighted block).
    auto update = fdkUpdateExpression(x, U, channels);
    int const blocks = (N + m - 1) / m;
    task.setSteps(blocks);
    status = forBlocks([&](int f) { return filterFrame(*m_filter, b, f, weights, s); },
                       [&](int i) {
                         Status st = A->applyAdjoint(*container, x, update.get());
                         task.setCurrentStep(i);
                         if (st == Success && task.wasCanceled()) return Cancelled;
                         return st;
                       });
    if (status != Success) return status;
  }

  // 9. Normalisation: x = x * N / D where D is not 0.
  if (D) fdkNormalize(x, *D, N);
  return Success;
}

}  // namespace Tessarin::CT
