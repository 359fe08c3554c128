#include "reconstruction/solvers/FDKPlan.h"

#include "Core/Log.h"
#include "Core/ScopeGuard.h"
#include "Core/ThreadPool.h"
#include "GL/GL.h"
#include "GL/GlImage.h"
#include "ImageMath/ImageMath.h"
#include "Lib/SharedImage.h"
#include "Lib/SharedImageSet.h"
#include "Lib/TypedImage.h"
#include "reconstruction/GlFourierFilter1D.h"
#include "reconstruction/handlers/MemoryManager.h"

#include <omp.h>

#include <algorithm>
#include <cmath>
#include <future>
#include <map>
#include <optional>

namespace Tessarin::CT {

using namespace fdk;

namespace fdk {

namespace {
using ConstSetLeaf = ImageMath::Array<SharedImageSet const, void, false>;
}  // namespace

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

namespace {

// Frames a chunk may hold: at most as many as one backprojection pass takes, and a block's chunks alike (100
// frames: 4 of 25, not 30, 30, 30 and 10): during a short pass the workers could not filter the next chunk in
// time, and the renderer waited for them at every block's start.
int framesPerChunk(CpuFilterRun const& r) {
  int P = std::max(1, std::min(GL::getInt(GL_MAX_TEXTURE_IMAGE_UNITS),
                               GL::getInt(GL_MAX_COMBINED_TEXTURE_IMAGE_UNITS)) - 2);
  // A frame in flight is held twice more than the projections hold it: filtered (unless where it lay) and as
  // the pass's texel pairs, two floats a pixel. Large frames take fewer a pass, so that what is in flight
  // stays within a small share of the frames and the volume (or a floor of 32 MiB), for a few more passes over
  // the volume.
  double const frameBytes = double(r.filteredWidth) * r.frameDesc.height() * sizeof(float);
  double held = 0;
  for (auto const& block : r.blocks)
    for (int f : block) held += double(r.b.get(f)->descriptor().byteSize().value_or(0));
  for (int i = 0; i < r.x.size(); ++i) held += double(r.x.get(i)->descriptor().byteSize().value_or(0));
  int const fits = int(std::max(0.12 * held, 32.0 * 1024 * 1024) / ((r.inPlace ? 2.0 : 3.0) * frameBytes));
  return std::min(P, std::max(8, fits));
}

// The subset loop for frames held in memory: workers weight and filter the frames on the CPU (cpuFrame), one
// chunk of a pass's worth of frames ahead of the GL thread, which hands each chunk to the projector as CPU
// frames (it uploads them straight into its stack of the pass: no GPU frame of their own, no copy on the GPU)
// and adds its backprojection into x (the frames carry U). The filtering of the next chunk runs while the
// renderer works on this one. Handler events and progress as in the GPU loop.
class CpuFilterPipeline {
public:
  explicit CpuFilterPipeline(CpuFilterRun const& run) : r(run) {
    cutChunks(framesPerChunk(r));
    startWorkers();
    exprs.resize(chunks.size());
    pending.resize(chunks.size());
    targets.resize(chunks.size());
    launched.assign(chunks.size(), false);
  }
  Status run();

private:
  struct Chunk {
    std::vector<int> frames;
    std::size_t block;
  };
  void cutChunks(int P);
  void startWorkers();
  Status makeRing();
  void launch(std::size_t c);
  Status collect(std::size_t c, Selection& sel);
  Status backproject(std::size_t c, Selection const& sel);
  Status runChunk(std::size_t c);
  void drain();
  bool firstOfBlock(std::size_t c) const { return c == 0 || chunks[c - 1].block != chunks[c].block; }
  bool lastOfBlock(std::size_t c) const { return c + 1 == chunks.size() || chunks[c + 1].block != chunks[c].block; }

  CpuFilterRun const& r;
  std::vector<Chunk> chunks;
  std::size_t perChunk = 1;
  std::optional<Threading::ThreadPool> workers, first;
  std::vector<std::vector<std::unique_ptr<ImageMath::ExprBase>>> exprs;
  std::vector<std::vector<std::future<bool>>> pending;
  std::vector<std::shared_ptr<MemImage>> ring;
  std::vector<std::vector<std::shared_ptr<MemImage>>> targets;
  std::vector<bool> launched;
  // Frames of the pass filtered where they lay whose pages are still held (by frame index).
  std::map<int, MemImage*> unreleased;
};

void CpuFilterPipeline::cutChunks(int P) {
  // No chunk larger than the largest block's: the projector's texel pairs, made for the first pass, then
  // serve every pass (100, 100, 100, 60 frames: chunks of 25 and 20, not a last pair of 30).
  std::size_t largest = 1;
  for (auto const& block : r.blocks) largest = std::max(largest, block.size());
  perChunk = (largest + (largest + std::size_t(P) - 1) / std::size_t(P) - 1) /
             ((largest + std::size_t(P) - 1) / std::size_t(P));
  for (std::size_t bi = 0; bi < r.blocks.size(); ++bi) {
    std::size_t const size = r.blocks[bi].size(), count = (size + perChunk - 1) / perChunk;
    for (std::size_t k = 0, start = 0; k < count; ++k) {
      std::size_t const end = size * (k + 1) / count;
      chunks.push_back({std::vector<int>(r.blocks[bi].begin() + long(start), r.blocks[bi].begin() + long(end)), bi});
      start = end;
    }
  }
}

void CpuFilterPipeline::startWorkers() {
  // Few workers: a frame takes one of them well under its share of a pass, and every core they take the
  // renderer lacks. One would keep up with the passes, a second keeps the renderer from waiting when a pass
  // runs faster or a worker is held up; idle they sleep, so it costs no work of its own. The first chunk, which
  // the renderer waits for, is filtered on every core.
  // Given one thread, the GL thread filters each chunk itself, before the pass that precedes it: no worker.
  if (omp_get_max_threads() > 1) workers.emplace(std::clamp(omp_get_max_threads() / 6, 1, 4));
  if (workers && chunks.size() > 1 && omp_get_max_threads() > int(workers->numThreads()))
    first.emplace(omp_get_max_threads() - int(workers->numThreads()));
}

// Projections nobody reads again are filtered where they lie: each pixel is read before its own value is
// written, and the pass uploads the frame from there. Otherwise one chunk of CPU frames, made once and
// filled again for every chunk once the pass before has packed them (the pass then reads its pairs only):
// the frames are not allocated (and their pages not faulted in) again for every chunk, and no worker's heap
// keeps freed frames.
Status CpuFilterPipeline::makeRing() {
  for (std::size_t k = 0; k < (r.inPlace ? 0 : perChunk); ++k) {
    std::shared_ptr<MemImage> m(
        TypedImage<float>::create(Eigen::Vector3i(r.filteredWidth, r.frameDesc.height(), 1), 1));
    if (!m) return cannotAllocate("the frames being filtered");
    m->setSpacing(r.frameDesc.spacing(), r.frameDesc.isMetric());
    ring.push_back(std::move(m));
  }
  return Success;
}

void CpuFilterPipeline::launch(std::size_t c) {
  if (c >= chunks.size() || launched[c]) return;
  launched[c] = true;
  for (std::size_t k = 0; k < chunks[c].frames.size(); ++k) {
    int const f = chunks[c].frames[k];
    targets[c].push_back(r.inPlace ? r.b.get(f)->sharedMem() : ring[k]);
    exprs[c].push_back(r.weighted.convertToSharedImgExpr(static_cast<unsigned long>(f)));
    ImageMath::ExprBase const* e = exprs[c].back().get();
    auto job = [&filter = r.filter, &hook = r.hook, e, f, into = targets[c].back()] {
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
}

// Waits for chunk c's filtered frames and puts them into the container; `sel` gets them.
Status CpuFilterPipeline::collect(std::size_t c, Selection& sel) {
  for (std::size_t k = 0; k < chunks[c].frames.size(); ++k) {
    int const f = chunks[c].frames[k];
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
    if (filtered && r.releaseInputs) releasePages(*r.b.get(f)->sharedMem());
    auto const* pixels = targets[c][k] ? targets[c][k]->typed<float>() : nullptr;
    if (!filtered || !pixels) {
      Log::error(kCategory, "Filtering unsuccessful");
      return ProcessingError;
    }
    // The projector uploads the frame from here straight into its stack of the pass. A fresh image over the
    // slot each time: a GPU copy that anything made of an earlier frame in it goes with its image.
    r.container.replace(f, std::make_shared<SharedImage>(targets[c][k]));
    sel.setSelected(f, true);
    if (!r.frameDone()) return Cancelled;
  }
  return Success;
}

// Adds chunk c's backprojection into x; the next chunk is launched once the pass has taken this one's frames.
Status CpuFilterPipeline::backproject(std::size_t c, Selection const& sel) {
  r.container.setSelection(sel);
  r.gl.setAccumulate(true);
  // Frames filtered where they lay are read no more once uploaded: their pages go before the pass runs.
  for (std::size_t k = 0; r.inPlace && k < chunks[c].frames.size(); ++k)
    unreleased[chunks[c].frames[k]] = targets[c][k].get();
  // The ring's frames are free once the pass has taken the last of them: the next chunk is filtered into
  // them while the renderer runs the pass.
  std::size_t uploads = 0;
  r.gl.setFrameUploaded([&, c](int f) {
    if (auto it = unreleased.find(f); it != unreleased.end()) {
      if (it->second) releasePages(*it->second);
      unreleased.erase(it);
    }
    if (++uploads == chunks[c].frames.size()) launch(c + 1);
  });
  auto const unhook = Tessarin::Utils::makeScopeGuard([this] { r.gl.setFrameUploaded(nullptr); });
  Status const status = r.A.applyAdjoint(r.container, r.x, nullptr);
  r.gl.setAccumulate(false);
  return status;
}

Status CpuFilterPipeline::runChunk(std::size_t c) {
  if (r.inPlace) launch(c + 1);
  Chunk const& chunk = chunks[c];
  Selection blockSel;
  for (int f : r.blocks[chunk.block]) blockSel.setSelected(f, true);
  if (r.memory && firstOfBlock(c)) r.memory->compute(r.x, {EventHandler::PreSubIteration, -1, -1}, nullptr, blockSel);
  Selection sel;
  Status status = collect(c, sel);
  if (status == Success) status = backproject(c, sel);
  // Frames the pass took another way than the hook's are free when it returns.
  if (status == Success) launch(c + 1);
  for (int f : chunk.frames) r.container.replace(f, r.blank);
  // The pass has its copies of the frames (an upload is done when it returns): frames filtered where they
  // lay that the projector took another way than the hook's are read no more either.
  if (status == Success)
    for (auto const& [f, frame] : unreleased)
      if (frame) releasePages(*frame);
  unreleased.clear();
  targets[c].clear();
  if (status != Success) return status;
  if (r.memory && lastOfBlock(c)) r.memory->compute(r.x, {EventHandler::PostSubIteration, -1, -1}, nullptr, blockSel);
  if (r.task.wasCanceled()) return Cancelled;
  return Success;
}

// Jobs still queued on an early return read the pipeline's state: they finish before it goes.
void CpuFilterPipeline::drain() {
  for (auto& chunk : pending)
    for (auto& job : chunk)
      if (job.valid()) job.wait();
}

Status CpuFilterPipeline::run() {
  if (Status st = makeRing(); st != Success) return st;
  auto const endDrain = Tessarin::Utils::makeScopeGuard([this] { drain(); });
  auto const endAccumulate = Tessarin::Utils::makeScopeGuard([this] { r.gl.setAccumulate(false); });
  // Every pass has the same frame size: its texel pairs serve them all.
  r.gl.setHoldPassTextures(true);
  auto const endHold = Tessarin::Utils::makeScopeGuard([this] { r.gl.setHoldPassTextures(false); });
  launch(0);
  for (std::size_t c = 0; c < chunks.size(); ++c)
    if (Status st = runChunk(c); st != Success) return st;
  return Success;
}

}  // namespace

Status filterOnCpuAndBackproject(CpuFilterRun const& run) { return CpuFilterPipeline(run).run(); }

}  // namespace fdk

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
  GlImage const* kernel = nullptr;
  if (m_filter && p.s > 0 && std::isfinite(p.s) && m_filter->init())
    kernel = m_filter->buildKernel(p.s, false, 2 * rowWidth);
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

}  // namespace Tessarin::CT
