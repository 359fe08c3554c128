#include "ml/XRayUndoLogConversionOperation.h"

#include "ml/AppearanceKernels.h"

#include "ML/DataItem.h"
#include "Lib/SharedImage.h"
#include "Lib/SharedImageSet.h"

#include "Lib/ImageMath/GlRuntime.h"
#include "Lib/TypedImage.h"

#include <omp.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <tuple>
#include <vector>

namespace Tessarin::CT {

XRayUndoLogConversionOperation::XRayUndoLogConversionOperation()
    : ML::Operation("XRayUndoLogConversionOperation", ML::Operation::EverythingButLabels) {}
XRayUndoLogConversionOperation::~XRayUndoLogConversionOperation() = default;

namespace {
bool allFloat(SharedImageSet const& set) {
  for (int i = 0; i < set.size(); ++i) {
    SharedImage const* image = set.get(i);
    if (!image || image->descriptor().pixelType() != PixelType::Float) return false;
  }
  return true;
}

/// A run of float values of one image, with its intensity mapping.
struct Span {
  float* data;
  std::size_t count;
  double shift, scale;
};

/// Pixels per work item: large enough that a core streams through it, small enough to balance a few frames.
constexpr std::size_t kChunk = std::size_t(1) << 16;

struct Chunk {
  Span const* span;
  std::size_t begin, end;
};

std::vector<Chunk> chunksOf(std::vector<Span> const& spans) {
  std::vector<Chunk> chunks;
  for (Span const& s : spans)
    for (std::size_t b = 0; b < s.count; b += kChunk) chunks.push_back({&s, b, std::min(s.count, b + kChunk)});
  return chunks;
}

int threadsFor(std::size_t chunks) { return int(std::max<std::size_t>(1, std::min<std::size_t>(chunks, omp_get_max_threads()))); }

/// min and max of the values (stored / scale - shift) of every span; NaN never wins.
std::pair<double, double> extremes(std::vector<Chunk> const& chunks) {
  double lo = std::numeric_limits<double>::max(), hi = -std::numeric_limits<double>::max();
  std::ptrdiff_t const n = std::ptrdiff_t(chunks.size());
#pragma omp parallel num_threads(threadsFor(chunks.size()))
  {
    double localLo = std::numeric_limits<double>::max(), localHi = -std::numeric_limits<double>::max();
#pragma omp for schedule(static) nowait
    for (std::ptrdiff_t k = 0; k < n; ++k) {
      Chunk const& c = chunks[std::size_t(k)];
      float const* v = c.span->data;
      double const shift = c.span->shift, scale = c.span->scale;
      if (shift == 0.0 && scale == 1.0) {
        for (std::size_t i = c.begin; i < c.end; ++i) {
          double const x = double(v[i]);
          if (x < localLo) localLo = x;
          if (x > localHi) localHi = x;
        }
      } else {
        for (std::size_t i = c.begin; i < c.end; ++i) {
          double const x = double(v[i]) / scale - shift;
          if (x < localLo) localLo = x;
          if (x > localHi) localHi = x;
        }
      }
    }
#pragma omp critical(tessarin_undo_log_extremes)
    {
      if (localLo < lo) lo = localLo;
      if (localHi > hi) hi = localHi;
    }
  }
  return {lo, hi};
}

/// x -> exp((-1 * (x - min)) / (max - min)) in double, in that order, stored through each image's mapping.
void undoLog(std::vector<Chunk> const& chunks, double min, double max) {
  double const range = max - min;
  std::ptrdiff_t const n = std::ptrdiff_t(chunks.size());
#pragma omp parallel for schedule(static) num_threads(threadsFor(chunks.size()))
  for (std::ptrdiff_t k = 0; k < n; ++k) {
    Chunk const& c = chunks[std::size_t(k)];
    float* v = c.span->data;
    double const shift = c.span->shift, scale = c.span->scale;
    if (shift == 0.0 && scale == 1.0) {
      for (std::size_t i = c.begin; i < c.end; ++i) v[i] = float(std::exp((-1.0 * (double(v[i]) - min)) / range));
    } else {
      for (std::size_t i = c.begin; i < c.end; ++i) {
        double const e = std::exp((-1.0 * (double(v[i]) / scale - shift - min)) / range);
        v[i] = float((e + shift) * scale);
      }
    }
  }
}

}  // namespace

void XRayUndoLogConversionOperation::process(ML::DataItem& item) {
  if (p_undo.value())
    for (ML::SISBasedElement const* e : imageElementsToProcess(item))
      if (e->sis() && !allFloat(*e->sis()))
        throwOperationError("Input image must be of type float for XRayUndoLogConversionOperation");
  ML::Operation::process(item);
}

std::shared_ptr<SharedImageSet> XRayUndoLogConversionOperation::processImages(
    std::shared_ptr<SharedImageSet> input) const {
  if (inputIsEmptyOrNull(input)) return input;
  if (!p_undo.value()) return input;
  // Every image, not only the current one: an integer image would be turned into 0/1 values. Checked before
  // anything is moved, so a refused set is left as it came.
  if (!allFloat(*input)) throwOperationError("Input image must be of type float for XRayUndoLogConversionOperation");
  prepareInputForDevice(*input);
  bool anyGl = false;
  for (int i = 0; i < input->size(); ++i) anyGl |= input->get(i)->hasGl();

  // Sets held only in memory are reduced in one pass over all their frames, split in chunks over one team
  // of threads (a reduction per frame would start a team for every frame); others by the image expressions,
  // which let the GPU reduce what it holds.
  double min, max;
  if (!anyGl) {
    std::vector<Span> all;
    for (int i = 0; i < input->size(); ++i) {
      TypedImage<float>* mem = input->get(i)->typedMem<float>();
      if (!mem) throwOperationError("An input image cannot be read into memory");
      all.push_back({mem->pointer(), mem->elementCount(), mem->shift(), mem->scale()});
    }
    std::tie(min, max) = extremes(chunksOf(all));
  } else {
    max = ImageMath::SetLeaf(*input).max().maxCoeff();
    min = ImageMath::SetLeaf(*input).min().minCoeff();
  }
  if (max == min) return input;
  if (!(min < max) || !std::isfinite(max - min)) {
    warnOperationUnexpectedBehaviour("The images hold no finite range of values; they are left unchanged");
    return input;
  }

  // Selected images with a GPU copy are converted there (nothing is read back); the others, and any the GPU
  // does not take, in memory, all in one pass.
  // The memory copies are taken before anything changes, so a copy that cannot be had leaves the set whole.
  std::vector<SharedImage*> inMemory, onGpu;
  std::vector<Span> spans;
  for (int i = 0; i < input->size(); ++i) {
    if (!input->selection().isSelected(i, Selection::EmptyIsAll)) continue;
    SharedImage& image = *input->get(i);
    if (image.hasGl() && image.descriptor().channels() <= 4) {
      onGpu.push_back(&image);
      continue;
    }
    TypedImage<float>* mem = image.typedMem<float>();
    if (!mem) throwOperationError("An input image cannot be read into memory");
    spans.push_back({mem->pointer(), mem->elementCount(), mem->shift(), mem->scale()});
    inMemory.push_back(&image);
  }
  undoLog(chunksOf(spans), min, max);
  for (SharedImage* image : inMemory) image->setDirtyMem();
  for (SharedImage* image : onGpu) {
    ImageMath::ImageLeaf target(*image);
    auto const e = AppearanceKernels::undoLogExpr(ImageMath::ImageLeaf(*image), min, max);
    if (ImageMath::internal::assignGl(target, *image, e)) continue;
    // Refused by the GPU: converted from its memory copy.
    TypedImage<float>* mem = image->typedMem<float>();
    if (!mem) throwOperationError("An input image cannot be read into memory");
    undoLog(chunksOf({{mem->pointer(), mem->elementCount(), mem->shift(), mem->scale()}}), min, max);
    image->setDirtyMem();
  }
  return input;
}

}  // namespace Tessarin::CT
