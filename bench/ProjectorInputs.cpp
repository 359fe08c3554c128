// The cost of what the projector evaluates on the volume as stored: one forward projection and one
// backprojection of a 256^3 volume stored as 16 bits with a shift and scale, with a mask (a cylinder, no GPU
// form) and a smooth deformation, against the same of the plain float volume run first in the same process.
// Counters: "x_plain" (this run's time over the plain one's) and "rss_above_plain_mb" (the growth of the
// process's peak resident memory over the plain run's peak; llvmpipe's textures live there too), beside
// "volume_mb", the size of the float volume.
#include "Core/Resource.h"
#include "GL/Context.h"
#include "Lib/Deformation.h"
#include "Lib/Mask.h"
#include "Lib/SharedImage.h"
#include "Lib/SharedImageSet.h"
#include "Lib/TypedImage.h"
#include "geometry/ConeBeamMetadata.h"
#include "plugin/Repository_TessarinCT.h"
#include "reconstruction/GlCBCTProjector.h"

#include <benchmark/benchmark.h>

#include <omp.h>
#include <sys/resource.h>

#include <cmath>
#include <cstdint>

namespace {

using namespace Tessarin;

constexpr int kSize = 256, kFrames = 120, kDet = 384;
constexpr double kSpacing = 0.8;

GL::Context* context() {
  static std::unique_ptr<GL::Context> ctx = GL::Context::create();
  if (ctx) ctx->makeCurrent();
  return ctx.get();
}

double peakRssMb() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return double(u.ru_maxrss) / 1024.0;
}

/// A head-like content in HU: water inside an ellipsoid, a denser shell and two inserts, air around.
float content(int x, int y, int z) {
  double const h = (kSize - 1) / 2.0;
  double const u = (x - h) / h, v = (y - h) / h, w = (z - h) / h;
  double const r = u * u / 0.64 + v * v / 0.81 + w * w / 0.81;
  if (r > 1) return -1000.f;
  if (r > 0.85) return 800.f;
  if ((u - 0.3) * (u - 0.3) + v * v + w * w < 0.02) return 300.f;
  if ((u + 0.3) * (u + 0.3) + v * v + w * w < 0.02) return -200.f;
  return 0.f;
}

/// Inside a cylinder about the z axis: the field of view of a scan.
struct FovMask : Mask {
  unsigned maskValue(Eigen::Vector3i const& p, Eigen::Vector4f const&) const override {
    double const h = (kSize - 1) / 2.0, dx = p.x() - h, dy = p.y() - h;
    return dx * dx + dy * dy < 0.9 * h * h ? 1u : 0u;
  }
};

/// A smooth displacement of a few millimetres.
struct Breathing : Deformation {
  Eigen::Vector3d displacement(Eigen::Vector3d const& p) const override {
    return Eigen::Vector3d(1.5 * std::sin(0.02 * p.y()), 0.02 * p.x(), 2.0 * std::cos(0.015 * p.x()));
  }
};

struct Projections {
  SharedImageSet set;
  Projections() {
    static Repository_TessarinCT repository;
    static bool added = (Resource::addRepository(&repository), true);
    (void)added;
    for (int f = 0; f < kFrames; ++f) {
      auto p = TypedImage<float>::create(Eigen::Vector3i(kDet, kDet, 1), 1);
      p->setSpacing(Eigen::Vector3d(1.0, 1.0, 1.0), true);
      std::fill(p->pointer(), p->pointer() + std::size_t(kDet) * kDet, 1.f);
      set.add(std::make_shared<SharedImage>(std::unique_ptr<MemImage>(std::move(p))));
    }
    set.setModalityOverride(Data::XRAY);
    set.properties()->setParam("topDown", true);
    auto& g = set.components().add(std::make_unique<CT::ConeBeamMetadata>())->geometry();
    g.sourceDetDistance = 1000;
    g.sourcePatDistance = 500;
    g.detSizeX = g.detSizeY = kDet;
    g.angleRange = 360;
    g.useMatrices = false;
    for (int f = 0; f < kFrames; ++f) set.gl(f);
  }
};

Projections& projections() {
  static Projections p;
  return p;
}

std::unique_ptr<SharedImageSet> plainVolume() {
  auto mem = TypedImage<float>::create(Eigen::Vector3i::Constant(kSize), 1);
  mem->setSpacing(Eigen::Vector3d::Constant(kSpacing), true);
  float* p = mem->pointer();
  for (int z = 0; z < kSize; ++z)
    for (int y = 0; y < kSize; ++y)
      for (int x = 0; x < kSize; ++x) *p++ = content(x, y, z);
  auto set = std::make_unique<SharedImageSet>();
  set->add(std::make_shared<SharedImage>(std::unique_ptr<MemImage>(std::move(mem))));
  return set;
}

/// The same values stored as (value + 1000) * 10 in 16 bits, with the mask and the deformation.
std::unique_ptr<SharedImageSet> typedVolume() {
  auto mem = TypedImage<std::uint16_t>::create(Eigen::Vector3i::Constant(kSize), 1);
  mem->setSpacing(Eigen::Vector3d::Constant(kSpacing), true);
  mem->setShift(1000.0);
  mem->setScale(10.0);
  std::uint16_t* p = mem->pointer();
  for (int z = 0; z < kSize; ++z)
    for (int y = 0; y < kSize; ++y)
      for (int x = 0; x < kSize; ++x) *p++ = std::uint16_t(std::lround((content(x, y, z) + 1000.0) * 10.0));
  auto set = std::make_unique<SharedImageSet>();
  set->add(std::make_shared<SharedImage>(std::unique_ptr<MemImage>(std::move(mem))));
  set->get(0)->setMask(std::make_shared<FovMask>());
  set->get(0)->setDeformation(std::make_shared<Breathing>());
  return set;
}

double& plainSeconds() {
  static double s = 0;
  return s;
}
double& plainPeakMb() {
  static double s = 0;
  return s;
}

/// One forward projection and one backprojection into the same volume per iteration.
void run(benchmark::State& state, bool typed) {
  if (!context()) {
    state.SkipWithError("no OpenGL context");
    return;
  }
  SharedImageSet& y = projections().set;
  auto volume = typed ? typedVolume() : plainVolume();
  volume->gl(0);
  double seconds = 0;
  for (auto _ : state) {
    CT::GlCBCTProjector A(*volume, y);
    double const t0 = omp_get_wtime();
    if (A.apply(*volume, y, nullptr) != CT::Success || A.applyAdjoint(y, *volume, nullptr) != CT::Success)
      state.SkipWithError("the projector failed");
    seconds += omp_get_wtime() - t0;
  }
  seconds /= double(state.iterations());
  double const peak = peakRssMb();
  state.counters["seconds"] = seconds;
  state.counters["peak_rss_mb"] = peak;
  state.counters["volume_mb"] = double(kSize) * kSize * kSize * 4 / (1024.0 * 1024.0);
  if (!typed) {
    plainSeconds() = seconds;
    plainPeakMb() = peak;
  } else if (plainSeconds() > 0) {
    state.counters["x_plain"] = seconds / plainSeconds();
    state.counters["rss_above_plain_mb"] = peak - plainPeakMb();
  }
}

void BM_PlainFloatVolume(benchmark::State& state) { run(state, false); }
void BM_UInt16VolumeWithMaskAndDeformation(benchmark::State& state) { run(state, true); }

BENCHMARK(BM_PlainFloatVolume)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
BENCHMARK(BM_UInt16VolumeWithMaskAndDeformation)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

}  // namespace
