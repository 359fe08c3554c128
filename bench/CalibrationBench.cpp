// Geometric calibration speed: bead extraction of a 90-frame 1024 x 768 sweep on all cores, and the sparse bundle
// adjustment of 90 frames and 12 beads. Each reports seconds and a ratio against a plain reference run in the same
// process: a single-threaded 3x3 gradient pass over the same frames, and a dense LDLT solve of the same normal
// matrix size repeated as many times as the adjustment iterated.
#include "calibration/geometric/BundleAdjustment.h"
#include "calibration/geometric/ConeBeamCalibration.h"
#include "Core/Properties.h"

#include "../tests/calibration/BeadSweep.h"

#include <Eigen/Cholesky>
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <random>

namespace {

using namespace Tessarin;
using namespace Tessarin::CT;
using Clock = std::chrono::steady_clock;

Testing::BeadSweep const& sweep() {
  static Testing::BeadSweep s;
  return s;
}

SharedImageSet& frames() {
  static std::unique_ptr<SharedImageSet> set = sweep().draw(1);
  return *set;
}

double seconds(Clock::time_point a) { return std::chrono::duration<double>(Clock::now() - a).count(); }

// The reference: one plain gradient-magnitude pass per frame on one thread.
double referenceGradientSeconds() {
  auto const start = Clock::now();
  double sink = 0;
  for (int j = 0; j < frames().size(); ++j) {
    auto const* img = frames().mem(j)->typed<unsigned short>();
    int const W = img->width(), H = img->height();
    unsigned short const* p = img->pointer();
    for (int y = 1; y < H - 1; ++y)
      for (int x = 1; x < W - 1; ++x) {
        float const gx = float(p[y * W + x + 1]) - float(p[y * W + x - 1]);
        float const gy = float(p[(y + 1) * W + x]) - float(p[(y - 1) * W + x]);
        sink += std::sqrt(gx * gx + gy * gy);
      }
  }
  benchmark::DoNotOptimize(sink);
  return seconds(start);
}

void BM_ExtractSweep(benchmark::State& state) {
  ConeBeamCalibration c(&frames());
  Properties p;
  p.setParam("pixelSize", 0.3);
  c.configure(&p);
  double total = 0;
  for (auto _ : state) {
    auto const start = Clock::now();
    if (!c.extractPoints(-1)) state.SkipWithError("extraction failed");
    total += seconds(start);
  }
  double const reference = referenceGradientSeconds();
  state.counters["seconds"] = total / double(state.iterations());
  state.counters["ratio_to_gradient_pass"] = total / double(state.iterations()) / reference;
}
BENCHMARK(BM_ExtractSweep)->Unit(benchmark::kSecond)->Iterations(2)->UseRealTime();

void BM_BundleAdjustment(benchmark::State& state) {
  Testing::BeadSweep const& s = sweep();
  auto const X = s.phantom();
  int const C = s.frames, P = static_cast<int>(X.size());
  // Normalised problem (focal length 10, principal point at the origin), observations with 0.05 px of noise.
  double const scale = s.K()(0, 0) / 10;
  std::mt19937 rng(3);
  std::normal_distribution<double> noise(0, 0.05 / scale);
  std::vector<std::vector<Eigen::Vector2d>> obs(static_cast<std::size_t>(C));
  BundleAdjustmentCommon<6, 3, 3>::Visibility V = BundleAdjustmentCommon<6, 3, 3>::Visibility::Ones(C, P);
  for (int j = 0; j < C; ++j)
    for (auto const& x : X) {
      Eigen::Vector2d const q = (s.project(j, x) - s.K().block<2, 1>(0, 2)) / scale;
      obs[static_cast<std::size_t>(j)].push_back(q + Eigen::Vector2d(noise(rng), noise(rng)));
    }
  double total = 0;
  int iterations = 0;
  for (auto _ : state) {
    Eigen::Matrix3d K = Eigen::Matrix3d::Identity();
    K(0, 0) = K(1, 1) = 10.05;
    std::vector<Eigen::Matrix3d> R;
    std::vector<Eigen::Vector3d> t;
    for (int j = 0; j < C; ++j) {
      R.push_back(Eigen::AngleAxisd(0.002, Eigen::Vector3d::UnitX()).toRotationMatrix() * s.rotation(j));
      t.push_back(s.translation(j) + Eigen::Vector3d(0.3, -0.2, 1.0));
    }
    auto Xs = X;
    BundleAdjustmentCommon<6, 3, 3> ba;
    auto const start = Clock::now();
    ba.init(C, P);
    ba.run(K, R, t, Xs, obs, V, 200, 1e-10, 1e-10, 1e-10, 1e-10, nullptr);
    total += seconds(start);
    iterations = ba.iterations;
  }
  int const n = 3 + 6 * C + 3 * P;
  Eigen::MatrixXd A = Eigen::MatrixXd::Random(n, n);
  Eigen::MatrixXd const H = A.transpose() * A + Eigen::MatrixXd::Identity(n, n);
  Eigen::VectorXd const g = Eigen::VectorXd::Random(n);
  auto const start = Clock::now();
  for (int k = 0; k < std::max(iterations, 1); ++k) benchmark::DoNotOptimize(H.ldlt().solve(g));
  double const reference = seconds(start);
  state.counters["seconds"] = total / double(state.iterations());
  state.counters["iterations"] = iterations;
  state.counters["ratio_to_dense_ldlt"] = total / double(state.iterations()) / reference;
}
BENCHMARK(BM_BundleAdjustment)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace
