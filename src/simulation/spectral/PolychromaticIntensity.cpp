// Integrated densities to polychromatic intensities: a GPU look-up table for one or two
// materials over large sets, else one image-expression pass per energy bin.
#include "simulation/spectral/IntensityAccumulation.h"
#include "simulation/spectral/Spectral.h"

#include "Core/Log.h"
#include "GL/GlImage.h"
#include "GL/ImageProgram.h"
#include "GL/Sampler.h"
#include "ImageMath/ImageMath.h"
#include "Lib/SharedImage.h"
#include "Lib/SharedImageSet.h"
#include "Lib/MemImage.h"
#include "Lib/Progress.h"
#include "Lib/TypedImage.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>

namespace Tessarin::CT::Spectral {

namespace {

constexpr int kSamples = 1000;
// 1/999 rounded to single precision: sample 999 lies at the maximum up to rounding.
constexpr double kStepFactor = 0.0010010009864345193;

void logError(std::string const& message) {
  if (Log::enabled(Log::Error, kLogCategory)) Log::log(Log::Error, kLogCategory, message, {}, -1);
}

// The shapes the conversion needs; the first mismatch is logged.
bool checkSets(std::size_t materials, std::size_t energies, std::size_t weights, SharedImageSet const& in,
               SharedImageSet const& out) {
  auto fail = [](std::string const& why) {
    logError("Polychromatic simulation failed: " + why);
    return false;
  };
  if (energies != weights)
    return fail(std::to_string(weights) + " spectrum weights for " + std::to_string(energies) + " energies");
  if (in.size() == 0) return fail("no integrated densities");
  if (in.size() != out.size())
    return fail(std::to_string(in.size()) + " density images for " + std::to_string(out.size()) + " intensity images");
  for (int i = 0; i < in.size(); ++i) {
    ImageDescriptor const& d = in.get(i)->descriptor();
    ImageDescriptor const& o = out.get(i)->descriptor();
    if (d.pixelType() != PixelType::Float || o.pixelType() != PixelType::Float)
      return fail("image " + std::to_string(i) + " is not of float pixels");
    if (std::size_t(d.channels()) != materials)
      return fail("image " + std::to_string(i) + " holds " + std::to_string(d.channels()) + " channels for " +
                  std::to_string(materials) + " materials");
    if (o.channels() != 1) return fail("intensity image " + std::to_string(i) + " has more than one channel");
    if (d.width() != o.width() || d.height() != o.height() || d.slices() != o.slices())
      return fail("image " + std::to_string(i) + " differs in size from its intensity image");
  }
  return true;
}

// The smallest and largest real value (stored / scale - shift) of each channel over every frame,
// NaN never taken, as the whole-set reductions give them; but in one parallel pass over the CPU
// copies: frame by frame, a reduction starts a thread team per frame and channel, which on a busy
// machine costs far more than reading the data. Frames may differ in size: the rows of all frames are
// numbered in one run, each frame read with its own extent. False (logged) when a frame has no CPU copy.
bool densityRange(SharedImageSet const& set, int n, Eigen::Vector2d& lo, Eigen::Vector2d& hi) {
  struct Frame {
    float const* data;
    double scale, shift;
    std::int64_t width, firstRow;
  };
  std::vector<Frame> frames;
  std::int64_t rows = 0;
  for (int f = 0; f < set.size(); ++f) {
    SharedImage const* image = set.get(f);
    MemImage const* mem = image ? image->mem() : nullptr;  // downloads a stale CPU copy, on this (the GL) thread
    if (!mem || !mem->data()) {
      logError("Polychromatic simulation failed: integrated density image " + std::to_string(f) +
               " has no CPU copy");
      return false;
    }
    ImageDescriptor const& d = image->descriptor();
    frames.push_back({static_cast<float const*>(mem->data()), d.scale(), d.shift(), std::int64_t(d.width()), rows});
    rows += std::int64_t(d.height()) * d.slices();
  }
  double const inf = std::numeric_limits<double>::max();
  lo = Eigen::Vector2d::Constant(inf);
  hi = Eigen::Vector2d::Constant(-inf);
#pragma omp parallel
  {
    double l[2] = {inf, inf}, h[2] = {-inf, -inf};
#pragma omp for schedule(static)
    for (std::int64_t r = 0; r < rows; ++r) {
      auto const next = std::upper_bound(frames.begin(), frames.end(), r,
                                         [](std::int64_t row, Frame const& f) { return row < f.firstRow; });
      Frame const& fr = *(next - 1);
      std::int64_t const width = fr.width;
      float const* p = fr.data + (r - fr.firstRow) * width * n;
      for (std::int64_t x = 0; x < width * n; x += n)
        for (int c = 0; c < n; ++c) {
          double v = double(p[x + c]) / fr.scale - fr.shift;
          if (v < l[c]) l[c] = v;
          if (h[c] < v) h[c] = v;
        }
    }
#pragma omp critical(tessarin_spectral_range)
    for (int c = 0; c < n; ++c) {
      if (l[c] < lo[c]) lo[c] = l[c];
      if (hi[c] < h[c]) hi[c] = h[c];
    }
  }
  return true;
}

bool lookUpPath(Progress const* cancel, int n, std::vector<std::vector<float>> const& mu, std::vector<float> const& weights,
                SharedImageSet const& densities, SharedImageSet& intensities) {
  Eigen::Vector2d lo, hi;
  if (!densityRange(densities, n, lo, hi)) return false;
  Eigen::Vector2d minimum(lo[0], n == 2 ? lo[1] : 0.0), maximum(hi[0], n == 2 ? hi[1] : 1.0);
  for (int c = 0; c < n; ++c)
    if (!std::isfinite(minimum[c]) || !std::isfinite(maximum[c]) || minimum[c] > maximum[c]) {
      logError("Polychromatic simulation failed: channel " + std::to_string(c) +
               " of the integrated densities holds no finite value");
      return false;
    }
  Eigen::Vector2d step = (maximum - minimum) * kStepFactor;
  int const rows = n == 2 ? kSamples : 1;

  auto table = TypedImage<float>::create(Eigen::Vector3i(kSamples, rows, 1), 1);
  float* t = table->pointer();
  std::size_t const bins = weights.size();
  // Without negative attenuation or density the exponent never reaches the clamp, and
  // exp(-mu0 d0 - mu1 d1) = exp(-mu0 d0) exp(-mu1 d1): the table is then a product of two
  // 1000 x bins factors, 2000 exponentials per bin instead of a million. One parallel region over
  // the whole table (a region per row costs more than its row on a busy machine); every entry is
  // summed by one thread in ascending bin order.
  bool separable = minimum[0] >= 0 && (n == 1 || minimum[1] >= 0);
  for (int m = 0; m < n; ++m)
    for (float v : mu[std::size_t(m)]) separable = separable && v >= 0;
  if (separable) {
    std::vector<float> first(std::size_t(kSamples) * bins), second(std::size_t(rows) * bins);
    for (int j = 0; j < kSamples; ++j) {
      float const d0 = float(minimum[0] + j * step[0]);
      for (std::size_t k = 0; k < bins; ++k) first[std::size_t(j) * bins + k] = std::exp(-mu[0][k] * d0);
    }
    for (int x = 0; x < rows; ++x) {
      float const d1 = float(minimum[1] + x * step[1]);
      for (std::size_t k = 0; k < bins; ++k)
        second[std::size_t(x) * bins + k] = weights[k] * (n == 2 ? std::exp(-mu[1][k] * d1) : 1.0f);
    }
#pragma omp parallel for collapse(2) schedule(static)
    for (int x = 0; x < rows; ++x)
      for (int j = 0; j < kSamples; ++j) {
        float const* a = first.data() + std::size_t(j) * bins;
        float const* b = second.data() + std::size_t(x) * bins;
        float sum = 0.0f;
        for (std::size_t k = 0; k < bins; ++k) sum += b[k] * a[k];
        t[std::size_t(x) * kSamples + std::size_t(j)] = sum;
      }
  } else {
    // The table is the intensity of its own density samples, bin by bin through the kernel the images use.
    auto samples = TypedImage<float>::create(Eigen::Vector3i(kSamples, rows, 1), n);
    float* sp = samples->pointer();
    for (int x = 0; x < rows; ++x)
      for (int j = 0; j < kSamples; ++j) {
        float* e = sp + (std::size_t(x) * kSamples + std::size_t(j)) * std::size_t(n);
        e[0] = float(minimum[0] + j * step[0]);
        if (n == 2) e[1] = float(minimum[1] + x * step[1]);
      }
    std::fill(t, t + std::size_t(kSamples) * rows, 0.0f);
    SharedImageSet sampleSet, tableSet;
    sampleSet.add(std::make_shared<SharedImage>(std::shared_ptr<MemImage>(std::move(samples))));
    auto tableImage = std::make_shared<SharedImage>(std::shared_ptr<MemImage>(std::move(table)));
    tableSet.add(tableImage);
    for (std::size_t k = 0; k < bins; ++k) {
      std::vector<float> muK(static_cast<std::size_t>(n));
      for (int m = 0; m < n; ++m) muK[std::size_t(m)] = mu[std::size_t(m)][k];
      if (!accumulateIntensityBin(tableSet, sampleSet, muK, weights[k])) return false;
    }
    auto const* done = dynamic_cast<TypedImage<float> const*>(tableImage->mem());
    if (!done) {
      logError("Polychromatic simulation failed: the look-up table has no CPU copy");
      return false;
    }
    table = TypedImage<float>::create(Eigen::Vector3i(kSamples, rows, 1), 1);
    std::copy(done->pointer(), done->pointer() + std::size_t(kSamples) * rows, table->pointer());
  }

  // Texel centres of the tabulated densities; a channel without range reads its first centre.
  Eigen::Vector2d size(kSamples, rows), slope, offset;
  for (int c = 0; c < 2; ++c) {
    double range = maximum[c] - minimum[c];
    slope[c] = range > 0 ? (size[c] - 1) / (range * size[c]) : 0.0;
    offset[c] = 0.5 / size[c] - minimum[c] * slope[c];
  }
  if (n == 1) slope[1] = 0.0, offset[1] = 0.5;

  try {
    GlImage lookUp(*table);
    GL::ImageProgram program("TessarinCT/SpectralXRaySimulationLookUp.frag");
    GL::Sampler sampler;
    sampler.setFilter(GL_LINEAR, GL_LINEAR);
    sampler.setWrapping(GL::Sampler::Wrap::ClampToEdge);
    program.enable();
    program.setArgument("u_lookUp", lookUp.texture(), sampler);
    program.setArgument("u_lenToTexOffset", offset);
    program.setArgument("u_lenToTexSlope", slope);
    for (int i = 0; i < intensities.size(); ++i) {
      if (!intensities.selection().isSelected(i, Selection::EmptyIsAll)) continue;
      if (cancel && cancel->wasCanceled()) {
        program.unbindImages(true);
        program.disable();
        return false;
      }
      GlImage* in = densities.gl(i);
      GlImage* out = intensities.gl(i);
      if (!in || !out) {
        logError("Polychromatic simulation failed: image " + std::to_string(i) + " has no GPU copy");
        program.unbindImages(true);
        program.disable();
        return false;
      }
      program.setArgument("u_intDensity", *in);
      program.setArgument("u_intDensityMapping", in->texelMapping());
      program.setArgument("u_intensityMapping", out->texelMapping());
      if (!program.compute(out->texture())) {
        logError("Polychromatic simulation failed: intensity image " + std::to_string(i) + " could not be drawn");
        program.unbindImages(true);
        program.disable();
        return false;
      }
      intensities.get(i)->setDirtyGl();
    }
    program.unbindImages(true);
    program.disable();
  } catch (std::exception const& e) {
    logError(e.what());
    return false;
  }
  return true;
}

// The shapes were checked; what the assignments could still refuse is an image without a CPU copy, so
// that is checked here before anything is written.
bool expressionPath(Progress const* cancel, int n, std::vector<std::vector<float>> const& mu, std::vector<float> const& weights,
                    SharedImageSet const& densities, SharedImageSet& intensities) {
  for (int i = 0; i < intensities.size(); ++i) {
    if (!intensities.selection().isSelected(i, Selection::EmptyIsAll)) continue;
    SharedImage const* in = densities.get(i);
    SharedImage* out = intensities.get(i);
    if ((!in->hasGl() && !in->mem()) || (!out->hasGl() && !out->mem())) {
      logError("Polychromatic simulation failed: image " + std::to_string(i) + " has no CPU copy");
      return false;
    }
  }
  ImageMath::Array<SharedImageSet> cleared(intensities);
  if (!(cleared = 0.0f)) {
    logError("Polychromatic simulation failed: the intensities could not be cleared");
    return false;
  }
  for (std::size_t k = 0; k < weights.size(); ++k) {
    if (cancel && cancel->wasCanceled()) return false;
    std::vector<float> muK(static_cast<std::size_t>(n));
    for (int m = 0; m < n; ++m) muK[std::size_t(m)] = mu[std::size_t(m)][k];
    if (!accumulateIntensityBin(intensities, densities, muK, weights[k])) return false;
  }
  return true;
}

}  // namespace

bool intDensityToIntensity(std::vector<std::string> const& materials, std::vector<float> const& energies,
                           std::vector<float> const& weights, SharedImageSet const& integratedDensities,
                           SharedImageSet& intensities, Progress const* cancel) {
  int const n = int(materials.size());
  if (n >= 5) {
    logError("Polychromatic simulation only supports up to four materials");
    return false;
  }
  if (n == 0) {
    logError("Polychromatic simulation needs at least one material");
    return false;
  }
  std::vector<std::vector<float>> mu(static_cast<std::size_t>(n));
  for (int m = 0; m < n; ++m)
    if (!loadMuRho(materials[std::size_t(m)], energies, mu[std::size_t(m)])) {
      logError("Could not load material properties. Polychromatic simulation failed");
      return false;
    }
  if (!checkSets(std::size_t(n), energies.size(), weights.size(), integratedDensities, intensities)) return false;

  bool lookUp = false;
  if (n <= 2) {
    ImageDescriptor const& d = integratedDensities.get(0)->descriptor();
    std::uint64_t const pixels = std::uint64_t(integratedDensities.size()) * std::uint64_t(d.width()) *
                                 std::uint64_t(d.height());
    std::uint64_t const entries = n == 2 ? std::uint64_t(kSamples) * kSamples : std::uint64_t(kSamples);
    // The table pass draws 2-D images only.
    lookUp = pixels > entries && d.slices() == 1;
  }
  if (lookUp) return lookUpPath(cancel, n, mu, weights, integratedDensities, intensities);
  return expressionPath(cancel, n, mu, weights, integratedDensities, intensities);
}

}  // namespace Tessarin::CT::Spectral
