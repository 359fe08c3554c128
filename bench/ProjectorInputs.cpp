// The cost of what the projector evaluates on the volume as stored: forward projection and backprojection, each
// on its own, of a 256^3 volume stored as 16 bits with a shift and scale, with a mask (a cylinder, no GPU
// form) and a smooth deformation, against the same of the plain float volume run first in the same process.
// Counters: "x_plain" (this run's time over the plain one's), "cpu_x_plain" (the same of the process's CPU
// seconds, steadier on a shared machine) and "rss_above_plain_mb" (the growth of the
// process's peak resident memory over the plain run's peak; llvmpipe's textures live there too), beside
// "volume_mb", the size of the float volume. BM_UInt16Volume, the 16-bit volume without mask and deformation, shows
// what the stored type alone costs; ...WithMask and ...WithDeformation each of the two.
// BM_FramesWithMaskAndDeformation backprojects into the plain float volume from frames with a detector mask
// (a box, no GPU form) and a smooth deformation: perSample 1 evaluates both at every sample of the program on
// the frames as stored, perSample 0 draws every frame as shown into the pass's stack first; both against the
// plain backprojection; BM_FramesWithMask the same with the mask alone; BM_FramesWithValueMask from frames with a
// mask of pixel values, asked on the CPU, with one projector kept for every call (kept 1: the masks kept from
// call to call) or a new one per call (kept 0). Each case calls the projector once untimed first, so that no case's time holds the
// compilation of its program variants.
#include "Core/Resource.h"
#include "GL/Context.h"
#include "Lib/Deformation.h"
#include "Lib/Mask.h"
#include "Lib/SharedImage.h"
#include "Lib/SharedImageSet.h"
#include "Lib/TypedImage.h"
#include "geometry/ConeBeamMetadata.h"
#include "plugin/Repository_TessarinCT.h"
#include "reconstruction/projector/GlCBCTProjector.h"

#include "ProcessCpu.h"
#include "BenchSize.h"

#include <benchmark/benchmark.h>

#include <omp.h>
#include <sys/resource.h>

#include <cmath>
#include <cstdint>

namespace {

using namespace Tessarin;

int const kSize = Tessarin::Bench::size(256, 64), kFrames = Tessarin::Bench::size(120, 8), kDet = Tessarin::Bench::size(384, 64);
double const kSpacing = 0.8;

GL::Context* context() {
  static std::unique_ptr<GL::Context> ctx = GL::Context::create();
  if (ctx) ctx->makeCurrent();
  return ctx.get();
}

using Bench::processCpuSeconds;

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
std::unique_ptr<SharedImageSet> typedVolume(bool mask, bool deformation) {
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
  if (mask) set->get(0)->setMask(std::make_shared<FovMask>());
  if (deformation) set->get(0)->setDeformation(std::make_shared<Breathing>());
  return set;
}

/// A detector mask: a frame less a border of an eighth of its width and height.
struct DetectorMask : Mask {
  unsigned maskValue(Eigen::Vector3i const& p, Eigen::Vector4f const&) const override {
    int const b = kDet / 8;
    return p.x() >= b && p.y() >= b && p.x() < kDet - b && p.y() < kDet - b ? 1u : 0u;
  }
};

/// A detector mask of pixel values (no GPU form): inside where the frame's value is above the air's.
struct ValueMask : Mask {
  unsigned maskValue(Eigen::Vector3i const&, Eigen::Vector4f const& v) const override { return v[0] > -1e6f ? 1u : 0u; }
  bool requiresPixelValue() const override { return true; }
};

/// Puts a mask and a deformation on the shared frames for one case, and takes them off again.
struct ShownFrames {
  SharedImageSet& set;
  ShownFrames(SharedImageSet& s, bool mask, bool deformation, bool values = false) : set(s) {
    std::shared_ptr<Mask> m;
    if (mask) m = values ? std::shared_ptr<Mask>(std::make_shared<ValueMask>()) : std::make_shared<DetectorMask>();
    for (int f = 0; mask && f < set.size(); ++f) set.get(f)->setMask(m);
    if (deformation) set.get(-1)->setDeformation(std::make_shared<Breathing>());
  }
  ~ShownFrames() {
    for (int f = 0; f < set.size(); ++f) set.get(f)->setMask(nullptr);
    set.get(-1)->setDeformation(nullptr);
  }
};

/// Per operation (0 forward, 1 backprojection): the plain run's wall and CPU seconds and peak memory.
struct PlainFigures {
  double seconds = 0, cpu = 0, peakMb = 0;
};
PlainFigures& plain(int operation) {
  static PlainFigures f[2];
  return f[operation];
}

/// One forward projection (operation 0) or one backprojection into the volume (1) per iteration.
/// `typed`: 0 the plain float volume, 1 the 16-bit one with its mask and deformation, 2 the 16-bit one alone,
/// 3 with its mask only, 4 with its deformation only, 5 the plain volume from masked, deformed frames, 6 from
/// masked frames (`frames`: 1 shown per sample, 0 drawn as shown first), 7 from frames with a mask of pixel values
/// (`frames`: 1 one projector for every call, as a solver holds it, so the frames' masks are kept from the untimed
/// call on; 0 a new projector per call, which asks the mask on the CPU again).
void run(benchmark::State& state, int typed, int operation, int frames = 1) {
  if (!context()) {
    state.SkipWithError("no OpenGL context");
    return;
  }
  SharedImageSet& y = projections().set;
  auto volume = typed && typed < 5 ? typedVolume(typed == 1 || typed == 3, typed == 1 || typed == 4) : plainVolume();
  volume->gl(0);
  ShownFrames const shown(y, typed >= 5, typed == 5, typed == 7);
  bool const kept = typed == 7 && frames != 0;
  // A mask of pixel values reads the frames' CPU copies (a forward case before may have left them stale).
  for (int f = 0; typed == 7 && f < y.size(); ++f) y.mem(f);
  std::unique_ptr<CT::GlCBCTProjector> held;
  {
    // Untimed: the program variants are compiled on first use, once per process.
    auto A = std::make_unique<CT::GlCBCTProjector>(*volume, y);
    A->setFramesShownPerSample(typed == 7 || frames != 0);
    if ((operation == 0 ? A->apply(*volume, y, nullptr) : A->applyAdjoint(y, *volume, nullptr)) != CT::Success) {
      state.SkipWithError("the projector failed");
      return;
    }
    if (kept) held = std::move(A);
  }
  double seconds = 0, cpu = 0;
  for (auto _ : state) {
    std::unique_ptr<CT::GlCBCTProjector> made;
    if (!kept) made = std::make_unique<CT::GlCBCTProjector>(*volume, y);
    CT::GlCBCTProjector& A = kept ? *held : *made;
    A.setFramesShownPerSample(typed == 7 || frames != 0);
    double const t0 = omp_get_wtime(), c0 = processCpuSeconds();
    CT::Status const status = operation == 0 ? A.apply(*volume, y, nullptr) : A.applyAdjoint(y, *volume, nullptr);
    if (status != CT::Success) state.SkipWithError("the projector failed");
    seconds += omp_get_wtime() - t0;
    cpu += processCpuSeconds() - c0;
  }
  seconds /= double(state.iterations());
  cpu /= double(state.iterations());
  double const peak = peakRssMb();
  state.counters["seconds"] = seconds;
  state.counters["process_cpu_s"] = cpu;
  state.counters["peak_rss_mb"] = peak;
  state.counters["volume_mb"] = double(kSize) * kSize * kSize * 4 / (1024.0 * 1024.0);
  PlainFigures& p = plain(operation);
  if (!typed) {
    p = {seconds, cpu, peak};
  } else if (p.seconds > 0) {
    state.counters["x_plain"] = seconds / p.seconds;
    state.counters["cpu_x_plain"] = cpu / p.cpu;
    state.counters["rss_above_plain_mb"] = peak - p.peakMb;
  }
}

void BM_PlainFloatVolume(benchmark::State& state) { run(state, 0, int(state.range(0))); }
void BM_UInt16VolumeWithMaskAndDeformation(benchmark::State& state) { run(state, 1, int(state.range(0))); }
void BM_UInt16Volume(benchmark::State& state) { run(state, 2, int(state.range(0))); }
void BM_UInt16VolumeWithMask(benchmark::State& state) { run(state, 3, int(state.range(0))); }
void BM_UInt16VolumeWithDeformation(benchmark::State& state) { run(state, 4, int(state.range(0))); }
void BM_FramesWithMaskAndDeformation(benchmark::State& state) { run(state, 5, 1, int(state.range(0))); }
void BM_FramesWithMask(benchmark::State& state) { run(state, 6, 1, int(state.range(0))); }
void BM_FramesWithValueMask(benchmark::State& state) { run(state, 7, 1, int(state.range(0))); }

// Plain first for each operation: the typed run's ratios and memory are measured against it.
BENCHMARK(BM_PlainFloatVolume)->ArgName("adjoint")->Arg(0)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
BENCHMARK(BM_UInt16VolumeWithMaskAndDeformation)->ArgName("adjoint")->Arg(0)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
BENCHMARK(BM_UInt16Volume)->ArgName("adjoint")->Arg(0)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
BENCHMARK(BM_UInt16VolumeWithMask)->ArgName("adjoint")->Arg(0)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
BENCHMARK(BM_UInt16VolumeWithDeformation)->ArgName("adjoint")->Arg(0)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
BENCHMARK(BM_PlainFloatVolume)->ArgName("adjoint")->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
BENCHMARK(BM_UInt16VolumeWithMaskAndDeformation)->ArgName("adjoint")->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
BENCHMARK(BM_UInt16Volume)->ArgName("adjoint")->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
BENCHMARK(BM_UInt16VolumeWithMask)->ArgName("adjoint")->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
BENCHMARK(BM_UInt16VolumeWithDeformation)->ArgName("adjoint")->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

BENCHMARK(BM_FramesWithMaskAndDeformation)->ArgName("perSample")->Arg(0)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
BENCHMARK(BM_FramesWithMaskAndDeformation)->ArgName("perSample")->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
BENCHMARK(BM_FramesWithMask)->ArgName("perSample")->Arg(0)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
BENCHMARK(BM_FramesWithMask)->ArgName("perSample")->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
BENCHMARK(BM_FramesWithValueMask)->ArgName("kept")->Arg(0)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
BENCHMARK(BM_FramesWithValueMask)->ArgName("kept")->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

}  // namespace
