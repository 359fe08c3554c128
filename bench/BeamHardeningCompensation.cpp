// One single-material compensation (N = 4) and one dual-material compensation (N = 2) of 360 uint16
// projections of 256 x 256 (a water cylinder, with cupping), in seconds, beside one FDK reconstruction of the
// same projections on the same 128 x 128 x 50 grid in the same process: a run should cost little more than
// its N reconstructions (and, dual, one forward projection).
#include "corrections/beamhardening/BeamHardeningCompensation.h"

#include "Core/Resource.h"
#include "GL/Context.h"
#include "Lib/SharedImageSet.h"
#include "Lib/TypedImage.h"
#include "geometry/ConeBeamMetadata.h"
#include "plugin/Registration.h"
#include "plugin/Repository_TessarinCT.h"
#include "reconstruction/ReconstructionAlgorithm.h"
#include "BenchSize.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>

using namespace Tessarin;

namespace {

int const kFrames = Tessarin::Bench::size(360, 8), kSide = Tessarin::Bench::size(256, 64);
constexpr double kSdd = 1000, kSpd = 500, kDet = 200, kRadius = 35, kMu = 0.02, kScale = 10000;

bool setUp() {
  static std::unique_ptr<GL::Context> context = GL::Context::create();
  static bool registered = [] {
    static Repository_TessarinCT repository;
    Resource::addRepository(&repository);
    CT::Registration::registerCTFrameworkComponents();
    return true;
  }();
  if (context && !context->isCurrent()) context->makeCurrent();
  return context && registered;
}

std::unique_ptr<SharedImageSet> projections() {
  auto set = std::make_unique<SharedImageSet>();
  double const d = kDet / kSide, pMax = kMu * 2 * kRadius;
  for (int f = 0; f < kFrames; ++f) {
    auto img = TypedImage<std::uint16_t>::create(Eigen::Vector3i(kSide, kSide, 1), 1);
    img->setSpacing(Eigen::Vector3d(d, d, 1), true);
    for (int y = 0; y < kSide; ++y)
      for (int x = 0; x < kSide; ++x) {
        double u = (x + 0.5 - kSide / 2.0) * d, v = (y + 0.5 - kSide / 2.0) * d;
        double r = kSpd * std::abs(u) / std::sqrt(kSdd * kSdd + u * u);
        double L = r >= kRadius ? 0.0
                                : 2 * std::sqrt(kRadius * kRadius - r * r) * std::sqrt(kSdd * kSdd + u * u + v * v) /
                                      std::sqrt(kSdd * kSdd + u * u);
        double p = kMu * L;
        p -= 0.05 * p * p / pMax;
        img->pointer()[y * kSide + x] = std::uint16_t(std::lround(p * kScale));
      }
    auto shared = std::make_shared<SharedImage>(std::shared_ptr<MemImage>(std::move(img)));
    shared->setShiftAndScale(0.0, kScale);
    set->add(shared);
  }
  set->setModalityOverride(Data::XRAY);
  set->properties()->setParam("topDown", true);
  auto& g = set->components().add(std::make_unique<CT::ConeBeamMetadata>())->geometry();
  g.sourceDetDistance = kSdd;
  g.sourcePatDistance = kSpd;
  g.detSizeX = kDet;
  g.detSizeY = kDet;
  g.angleRange = 360;
  g.useMatrices = false;
  g.reconSize = 100;
  return set;
}

// One compensation per iteration on the shared projections, set up by `configure`.
template <typename Configure>
void runCompensation(benchmark::State& state, Configure configure) {
  if (!setUp()) {
    state.SkipWithError("no OpenGL context");
    return;
  }
  auto proj = projections();
  for (auto _ : state) {
    CT::BeamHardeningCompensation bh(*proj);
    configure(bh);
    bh.compute();
    if (bh.status() != Algorithm::Success) state.SkipWithError("the compensation failed");
  }
}

void BM_CompensationSingleN4(benchmark::State& state) {
  runCompensation(state, [](CT::BeamHardeningCompensation& bh) { bh.p_lambda.setValue(1.0); });
}
BENCHMARK(BM_CompensationSingleN4)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);

void BM_CompensationDualN2(benchmark::State& state) {
  runCompensation(state, [](CT::BeamHardeningCompensation& bh) {
    bh.p_mode.setValue(CT::BeamHardeningCompensation::DualMaterial);
    // The cylinder itself (about 0.02 per mm) is the strong absorber here, so the bone projection is not empty.
    bh.p_lowerThreshold.setValue(0.01);
    bh.p_upperThreshold.setValue(0.015);
  });
}
BENCHMARK(BM_CompensationDualN2)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);

void BM_FdkSameGrid(benchmark::State& state) {
  if (!setUp()) {
    state.SkipWithError("no OpenGL context");
    return;
  }
  auto proj = projections();
  CT::BeamHardeningCompensation like(*proj);
  for (auto _ : state) {
    CT::ReconstructionAlgorithm r(*proj, nullptr);
    r.p_problem.setValue("LeastSquaresProblem");
    r.p_solver.setValue("FDK");
    r.setVolumeDescriptor(like.getReconAlgorithm()->volumeDescriptor());
    r.compute();
    if (r.status() != Algorithm::Success) state.SkipWithError("the reconstruction failed");
  }
}
BENCHMARK(BM_FdkSameGrid)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(2);

}  // namespace
