// Items per second of the simulation operations on the headless GL context: ConeBeamSimulation on a 128^3 CT
// (one 256^2 frame), against the projector alone on the same volume and frame (the ceiling: what the
// operation adds is the set-up, the float copy and the output sets); SimulateCBCT on a 64^3 CT with 90
// frames, resampling (the default) and reconstructing with FDK.
#include "ml/ConeBeamSimulationOperation.h"
#include "ml/SimulateCBCTOperation.h"

#include "Core/Properties.h"
#include "Core/Resource.h"
#include "GL/Context.h"
#include "GL/GL.h"
#include "Lib/SharedImage.h"
#include "Lib/SharedImageSet.h"
#include "Lib/TypedImage.h"
#include "ML/DataItem.h"
#include "geometry/ConeBeamMetadata.h"
#include "plugin/Registration.h"
#include "plugin/Repository_TessarinCT.h"
#include "reconstruction/projector/GlCBCTProjector.h"

#include <benchmark/benchmark.h>

#include <memory>

using namespace Tessarin;

namespace {

// True once a GL context is current and the components are registered. The set-up sits in function
// statics, so the first benchmark to run pays for it and later calls only make the context current
// again if it isn't. A failed context creation is kept too: every later call returns false without
// another try.
bool ready() {
  static std::unique_ptr<GL::Context> context = GL::Context::create();
  if (!context) return false;
  if (!context->isCurrent()) context->makeCurrent();
  static Repository_TessarinCT repository;
  // The comma expression makes both calls in order and yields true; as a static's initialiser it
  // runs once per process.
  static bool added = (Resource::addRepository(&repository), CT::Registration::registerCTFrameworkComponents(), true);
  return added;
}

// An n^3 volume with unit spacing, 1 inside a centred ball of radius 0.4 n and 0 outside. For n =
// 128 the centre is at index 63.5 and the radius is 51.2 voxels.
std::shared_ptr<SharedImageSet> ball(int n) {
  auto img = TypedImage<float>::create(Eigen::Vector3i(n, n, n), 1);
  img->setSpacing(Eigen::Vector3d::Ones(), true);
  float* p = img->pointer();
  // x must stay the innermost loop: p steps through memory once per voxel, x fastest.
  for (int z = 0; z < n; ++z)
    for (int y = 0; y < n; ++y)
      for (int x = 0; x < n; ++x) {
        Eigen::Vector3d const c = Eigen::Vector3d(x, y, z) - Eigen::Vector3d::Constant((n - 1) / 2.0);
        *p++ = c.norm() < n * 0.4 ? 1.f : 0.f;
      }
  auto set = std::make_shared<SharedImageSet>();
  set->add(std::make_shared<SharedImage>(std::shared_ptr<MemImage>(std::move(img))));
  return set;
}

void BM_ConeBeamSimulation(benchmark::State& state) {
  if (!ready()) return state.SkipWithError("no OpenGL context");
  auto ct = ball(128);
  CT::ConeBeamSimulationOperation op;
  Properties p;
  p.setParam("width", 256);
  p.setParam("height", 256);
  op.configure(p);
  for (auto _ : state) {
    ML::DataItem item;
    item.set("ct", ct);
    op.process(item);
    // GL calls may return before their work is done; without this wait the iteration could end
    // with work still queued.
    glFinish();
  }
  state.counters["items/s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}
// Wall time, which the rate counter then divides by as well: CPU time of this thread would miss
// work done by the GPU or by driver threads.
BENCHMARK(BM_ConeBeamSimulation)->Unit(benchmark::kMillisecond)->UseRealTime();

/// The forward projection alone: one 256^2 frame of the same volume, sets made once.
void BM_ConeBeamProjectorOnly(benchmark::State& state) {
  if (!ready()) return state.SkipWithError("no OpenGL context");
  auto ct = ball(128);
  ct->uploadGl();
  SharedImageSet frames;
  auto img = TypedImage<float>::create(Eigen::Vector3i(256, 256, 1), 1);
  frames.add(std::make_shared<SharedImage>(std::shared_ptr<MemImage>(std::move(img))));
  auto* meta = frames.components().add(std::make_unique<CT::ConeBeamMetadata>());
  // Magnification 1200 / 700 = 1.71, so the ball, 102.4 across, projects to roughly 176 and fits
  // on the detector of 500.
  meta->geometry().sourceDetDistance = 1200;
  meta->geometry().sourcePatDistance = 700;
  meta->geometry().detSizeX = meta->geometry().detSizeY = 500;
  frames.uploadGl();
  CT::GlCBCTProjector projector(*ct, frames);
  for (auto _ : state) {
    projector.apply(*ct, frames, nullptr);
    glFinish();
  }
  state.counters["items/s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ConeBeamProjectorOnly)->Unit(benchmark::kMillisecond)->UseRealTime();

void runCBCT(benchmark::State& state, bool reconstruct) {
  if (!ready()) return state.SkipWithError("no OpenGL context");
  auto ct = ball(64);
  CT::SimulateCBCTOperation op;
  Properties p;
  p.setParam("reconSize", 64.0);
  p.setParam("num_frames", 90);
  p.setParam("reconstruct", reconstruct);
  op.configure(p);
  for (auto _ : state) {
    ML::DataItem item;
    item.set("ct", ct);
    op.process(item);
    glFinish();
  }
  // An item is one whole simulated scan of 90 frames, not one frame.
  state.counters["items/s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}
void BM_SimulateCBCT(benchmark::State& s) { runCBCT(s, false); }
void BM_SimulateCBCTReconstruct(benchmark::State& s) { runCBCT(s, true); }
BENCHMARK(BM_SimulateCBCT)->Unit(benchmark::kMillisecond)->UseRealTime();
// The count is fixed at two runs instead of being left to the library's minimum time.
BENCHMARK(BM_SimulateCBCTReconstruct)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

}  // namespace
