// Milliseconds per 1024 x 1024 float frame of the grid-guided bead detector with 150 beads, and its ratio
// against the per-label measurements as whole-image reductions (three passes over the frame per bead, the
// form the detector had before it bounded them to each component's box), run in the same process on the
// same labels.
#include "calibration/distortion/DistortionKernels.h"
#include "calibration/distortion/GridBasedDistortionCorrectionUtils.h"

#include "Core/Log.h"
#include "Core/Random.h"
#include "Lib/ConnectedComponentsAlgorithm.h"
#include "Lib/SharedImageSet.h"
#include "Lib/TypedImage.h"
#include "BenchSize.h"

#include <Eigen/LU>
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstring>

namespace {

using namespace Tessarin;
using namespace Tessarin::CT;

// Side of the square frame in pixels. kPitch below is the bead spacing in pixels and does not
// scale with it, so a smaller frame holds fewer of the filled nodes.
int const kSide = Tessarin::Bench::size(1024, 256);
double const kPitch = 70.0;

// Synthetic bead image with a known grid. `pixels` keeps the master copy and `image` is the
// working copy that reset() rewrites from it.
struct Frame {
  std::vector<float> pixels;
  std::shared_ptr<SharedImage> image;
  Eigen::Matrix3d grid;
  int beads = 0;

  Frame() {
    double const a = 7.0 * 3.14159265358979 / 180;
    Eigen::Matrix3d lattice;
    // Maps node indices (u, v, 1) to pixels: a 7 degree rotation scaled by the pitch, with node
    // (0, 0) a fraction of a pixel off the frame centre.
    lattice << kPitch * std::cos(a), -kPitch * std::sin(a), kSide / 2.0 + 0.3, kPitch * std::sin(a),
        kPitch * std::cos(a), kSide / 2.0 - 0.2, 0, 0, 1;
    image = std::make_shared<SharedImage>(std::shared_ptr<MemImage>(TypedImage<float>::create(Eigen::Vector3i(kSide, kSide, 1))));
    Eigen::Matrix4d p = image->pixelToWorldMatrix();
    Eigen::Matrix3d pw;
    // Drops the z row and column of the 4x4 matrix, so `grid` takes node indices straight to world
    // x and y, the form handed to the detector.
    pw << p(0, 0), p(0, 1), p(0, 3), p(1, 0), p(1, 1), p(1, 3), 0, 0, 1;
    grid = pw * lattice;
    Eigen::Matrix3d const inverse = lattice.inverse();
    Random::Generator random(3);
    pixels.resize(std::size_t(kSide) * kSide);
    // Occupancy of nodes, stored with an offset of 32 so that negative indices fit; the test on
    // abs(u) and abs(v) below keeps lookups inside the table.
    std::vector<char> filled(64 * 64, 0);
    // 150 nodes filled, the inner ones first.
    for (int ring = 0; beads < 150 && ring < 10; ++ring)
      for (int u = -ring; u <= ring && beads < 150; ++u)
        for (int v = -ring; v <= ring && beads < 150; ++v)
          if (std::max(std::abs(u), std::abs(v)) == ring) {
            // Rings 0 to 5 fill 11 x 11 = 121 nodes, and the remaining 29 come from part of ring
            // 6.
            filled[(u + 32) * 64 + v + 32] = 1;
            ++beads;
          }
    for (int y = 0; y < kSide; ++y)
      for (int x = 0; x < kSide; ++x) {
        Eigen::Vector3d uv = inverse * Eigen::Vector3d(x, y, 1);
        // Rounding picks the nearest node, so a pixel is tested against one bead only. This holds
        // because the bead radius is far below half the pitch.
        int u = int(std::round(uv.x())), v = int(std::round(uv.y()));
        double value = 0;
        if (std::abs(u) < 32 && std::abs(v) < 32 && filled[(u + 32) * 64 + v + 32]) {
          Eigen::Vector3d c = lattice * Eigen::Vector3d(u, v, 1);
          // A disc with a one pixel soft edge: distance 5.5 or less gives 1, 6.0 gives 0.5, 6.5 or
          // more gives 0.
          value = std::clamp(6.5 - std::hypot(x - c.x(), y - c.y()), 0.0, 1.0);
        }
        pixels[std::size_t(y) * kSide + x] = float(value + random.getNormal(0, 0.02));
      }
    reset();
  }
  void reset() {
    std::memcpy(image->mem()->data(), pixels.data(), pixels.size() * sizeof(float));
    image->setDirtyMem();
    image->setMask(nullptr);
  }
};

Frame& frame() {
  static Frame f;
  return f;
}

/// The three measurements per label over the whole label image, in milliseconds for all labels: the
/// first 20 labels are timed (best of two runs) and scaled, as every label costs the same three passes.
double wholeImageLabelLoopMs() {
  // Measured on the first call only; later calls return the stored number.
  static double const ms = [] {
    Frame& f = frame();
    f.reset();
    auto binary = std::make_shared<SharedImage>(std::shared_ptr<MemImage>(TypedImage<float>::create(Eigen::Vector3i(kSide, kSide, 1))));
    for (std::size_t i = 0; i < f.pixels.size(); ++i) binary->typedMem<float>()->pointer()[i] = f.pixels[i] > 0.5f ? 1.f : 0.f;
    SharedImageSet set(binary);
    ConnectedComponentsAlgorithm cc(&set);
    cc.connectivity = 4;
    cc.threshold = 1.0;
    cc.compute();
    auto labels = cc.takeOutput().extractFirstImage();
    SharedImage& l = *labels->get(0);
    int const count = cc.componentCounts().front();
    auto coordinates = DistortionKernels::combinedPixelCoordinates(l);
    DistortionKernels::LabelLeaf const leaf(l);
    int const timed = std::min(count, 20);
    double best = 1e30, sink = 0;
    for (int run = 0; run < 2; ++run) {
      auto t0 = std::chrono::steady_clock::now();
      for (int k = 1; k <= timed; ++k) {
        // The moments must come first: the sums m[0] and m[1] over m[2] give the centroid that the
        // distance pass needs.
        Eigen::VectorXd m = DistortionKernels::labelMomentExpr(leaf, k, coordinates).sum();
        Eigen::VectorXd n = DistortionKernels::labelIndicatorExpr(leaf, k).sum();
        Eigen::VectorXd d =
            DistortionKernels::labelDistanceExpr(leaf, k, coordinates, Eigen::Vector2d(m[0] / m[2], m[1] / m[2])).min();
        sink += n[0] + d[0];
      }
      best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() * 1e3);
    }
    benchmark::DoNotOptimize(sink);
    // Scales to all labels: 20 labels in 10 ms with a count of 150 gives 75 ms.
    return best * count / timed;
  }();
  return ms;
}

void BM_WholeImageLabelLoop(benchmark::State& state) {
  // Manual time is given in seconds, hence the factor on the milliseconds.
  for (auto _ : state) state.SetIterationTime(wholeImageLabelLoopMs() * 1e-3);
  state.counters["ms_per_frame"] = wholeImageLabelLoopMs();
}

void BM_MorphologicalDetector(benchmark::State& state) {
  Log::g_globalLevel = Log::Warning;
  Frame& f = frame();
  // Taken before the loop so that its cost stays out of the detector's timing.
  double const reference = wholeImageLabelLoopMs();
  double ms = 0;
  std::size_t found = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // Every iteration starts from the same pixels and no mask, and the pause keeps this copy out
    // of the reported time.
    f.reset();
    state.ResumeTiming();
    auto t0 = std::chrono::steady_clock::now();
    auto beads = GridBasedDistortionCorrectionUtils::morphologicalOpeningDetectPoints(*f.image, 0.25, f.grid);
    ms += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() * 1e3;
    found = beads ? beads->size() : 0;
  }
  double const perFrame = ms / double(state.iterations());
  state.counters["ms_per_frame"] = perFrame;
  state.counters["beads"] = double(found);
  // Above 1 the whole detector is faster than the label measurements alone: 75 ms against 15 ms
  // gives 5.
  state.counters["whole_image_label_loop_vs_detector"] = reference / perFrame;
}

BENCHMARK(BM_WholeImageLabelLoop)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);
BENCHMARK(BM_MorphologicalDetector)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

}  // namespace
