// Frames per second of the per-frame preprocessing engine on 512 x 512 uint16 detector frames (offset map,
// two gain maps, defect mask, log conversion, gap closing) with every hardware thread, and the ratio against
// a plain single-threaded loop of the same per-pixel formulas run in the same process.
#include "Lib/SharedImageSet.h"
#include "Lib/TypedImage.h"
#include "geometry/ConeBeamUtils.h"
#include "preprocessing/ProjectionPreProcessing.h"

#include "Core/Log.h"
#include "BenchSize.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

namespace {

using namespace Tessarin;

// Builds one synthetic detector acquisition and times three ways of correcting it: a plain loop,
// the engine on the calling thread, and the engine with its frames scheduled. One static
// Acquisition serves every benchmark and holds the raw frames beside working frames that are
// processed in place. Each timed pass therefore starts with reset(), kept off the clock. The plain
// loop's best time is also cached as the reference for the engine's speed ratio.
int const kSide = Tessarin::Bench::size(512, 64), kFrames = Tessarin::Bench::size(32, 8);
std::size_t const kPixels = std::size_t(kSide) * kSide;

struct Acquisition {
  std::vector<std::vector<std::uint16_t>> raw;
  std::unique_ptr<TypedImage<float>> offset, low, high;
  std::unique_ptr<TypedImage<unsigned char>> mask;
  std::unique_ptr<SharedImageSet> set;

  Acquisition() {
    Eigen::Vector3i const size(kSide, kSide, 1);
    offset = TypedImage<float>::create(size);
    low = TypedImage<float>::create(size);
    high = TypedImage<float>::create(size);
    mask = TypedImage<unsigned char>::create(size);
    for (std::size_t i = 0; i < kPixels; ++i) {
      offset->pointer()[i] = 90.0f + float(i % 7);
      // Low gains span 9000 to 9100 and high gains 39888 to 40000, so the span plainFrame divides
      // by never reaches zero. The midpoints, 9050 and 39944, are the g0 and g1 its callers pass.
      low->pointer()[i] = 9000.0f + float((i * 13) % 101);
      high->pointer()[i] = 40000.0f - float((i * 7) % 113);
      // With a 64-bit size_t the product does not wrap, and 2654435761 shares no factor with 1000,
      // so this marks pixels 0, 1000, 2000 and so on: isolated defects.
      mask->pointer()[i] = (i * 2654435761u) % 1000 == 0;
    }
    set = CT::Utils::makeConeBeamData();
    for (int k = 0; k < kFrames; ++k) {
      std::vector<std::uint16_t> f(kPixels);
      // A smooth object in front of a bright field, as detector frames look.
      for (std::size_t i = 0; i < kPixels; ++i) {
        double x = double(i % kSide) / kSide - 0.5, y = double(i / kSide) / kSide - 0.5;
        // A paraboloid of radius 0.4 whose centre sways sideways with k; p peaks at 3 and is 0
        // outside.
        double p = 3.0 * std::max(0.0, 0.16 - (x - 0.1 * std::sin(0.2 * k)) * (x - 0.1 * std::sin(0.2 * k)) - y * y) / 0.16;
        // Values run from about 2589 (p = 3) to 50116 (p = 0 plus 16 of noise), so they fit 16
        // bits and stay below the 65535 that plainFrame leaves uncorrected.
        f[i] = std::uint16_t(100 + 50000 * std::exp(-p) + double((i * 2654435761u) % 17));
      }
      raw.push_back(f);
      set->add(std::shared_ptr<MemImage>(TypedImage<std::uint16_t>::create(size)));
    }
  }
  // Without this, a second pass would take the logarithm of values that are already log-scaled.
  void reset() {
    for (int k = 0; k < kFrames; ++k)
      std::memcpy(set->img(k)->mem()->data(), raw[std::size_t(k)].data(), kPixels * sizeof(std::uint16_t));
  }
};

Acquisition& acquisition() {
  static Acquisition a;
  return a;
}

// The same per-pixel formulas as a plain loop over one frame (offset, two-map gain blend, log scale).
void plainFrame(Acquisition const& a, std::uint16_t* frame, double g0, double g1, double factor, double maxValue) {
  for (std::size_t i = 0; i < kPixels; ++i) {
    // c starts as the raw value, so masked and saturated pixels skip the gain step but still get
    // the log scale.
    double v = frame[i], c = v;
    if (!a.mask->pointer()[i] && v < 65535) {
      double o = a.offset->pointer()[i], c0 = o < v ? v - o : 0.0;
      double gl = a.low->pointer()[i], gu = a.high->pointer()[i], span = gu - gl;
      // Linear blend of the two gain corrections: c0 = gl maps to g0 and c0 = gu to g1, with
      // extrapolation beyond them. For gl = 9000, gu = 40000 and c0 = 24500 both weights are 0.5,
      // giving about 24551.
      c = std::clamp(c0 * ((c0 - gl) / span * g1 / gu + (gu - c0) / span * g0 / gl), 0.0, 65535.0);
    }
    // The c < 1 branch avoids dividing by zero and meets the curve at its top: with the callers'
    // factor, c = 1 gives 65535, c = 50000 about 1598 and c = 65535 gives 0.
    double out = c < 1 ? 65535.0 : std::clamp(factor * std::log(maxValue / c), 0.0, 65535.0);
    frame[i] = std::uint16_t(out);
  }
}

// Seconds per frame of the plain loop (best of three runs over all frames).
double plainSecondsPerFrame() {
  // The static initialiser measures once; later calls return the stored value.
  static double const seconds = [] {
    Acquisition& a = acquisition();
    double best = 1e30;
    for (int run = 0; run < 3; ++run) {
      a.reset();
      auto t0 = std::chrono::steady_clock::now();
      for (int k = 0; k < kFrames; ++k)
        plainFrame(a, a.set->img(k)->mem()->typed<std::uint16_t>()->pointer(), 9050, 39944, 65535.0 / std::log(65535.0), 65535);
      best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    }
    return best / kFrames;
  }();
  return seconds;
}

void BM_PlainLoopOneThread(benchmark::State& state) {
  Acquisition& a = acquisition();
  for (auto _ : state) {
    state.PauseTiming();
    a.reset();
    state.ResumeTiming();
    for (int k = 0; k < kFrames; ++k)
      plainFrame(a, a.set->img(k)->mem()->typed<std::uint16_t>()->pointer(), 9050, 39944, 65535.0 / std::log(65535.0), 65535);
  }
  state.counters["frames_per_s"] = benchmark::Counter(double(kFrames) * double(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_Engine(benchmark::State& state) {
  Log::g_globalLevel = Log::Warning;
  Acquisition& a = acquisition();
  // Taken before the loop because it resets and overwrites the shared frames itself and would
  // otherwise count as engine time.
  double const reference = plainSecondsPerFrame();
  double engineSeconds = 0;
  for (auto _ : state) {
    state.PauseTiming();
    a.reset();
    state.ResumeTiming();
    // The clock covers the engine's construction and setup as well as the processing.
    auto t0 = std::chrono::steady_clock::now();
    CT::ProjectionPreProcessing engine(*a.set);
    engine.mask = a.mask.get();
    engine.setOffsetMap(a.offset.get());
    engine.setGainMaps({a.low.get(), a.high.get()});
    engine.bitDepth = 16;
    engine.init(kFrames, true);
    for (int k = 0; k < kFrames; ++k) engine.scheduleFrame(k);
    engine.process(nullptr);
    engineSeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  }
  double const perFrame = engineSeconds / (double(kFrames) * double(state.iterations()));
  state.counters["frames_per_s"] = 1.0 / perFrame;
  // Above 1 the engine is faster: 8 ms against 2 ms per frame gives 4.
  state.counters["vs_plain_loop"] = reference / perFrame;
}

// The engine's own per-frame work on the calling thread alone (no pool), for the per-thread cost.
void BM_EngineOneThread(benchmark::State& state) {
  Log::g_globalLevel = Log::Warning;
  Acquisition& a = acquisition();
  for (auto _ : state) {
    state.PauseTiming();
    a.reset();
    state.ResumeTiming();
    CT::ProjectionPreProcessing engine(*a.set);
    engine.mask = a.mask.get();
    engine.setOffsetMap(a.offset.get());
    engine.setGainMaps({a.low.get(), a.high.get()});
    engine.bitDepth = 16;
    engine.init(kFrames, false);
    for (int k = 0; k < kFrames; ++k) engine.processFrame(k);
  }
  state.counters["frames_per_s"] = benchmark::Counter(double(kFrames) * double(state.iterations()), benchmark::Counter::kIsRate);
}

// Wall time is what counts here, since CPU time of the calling thread would miss work done on
// other threads.
BENCHMARK(BM_PlainLoopOneThread)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_EngineOneThread)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Engine)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
