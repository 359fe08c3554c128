#pragma once
// What the solver benchmarks share: the headless context, the shader repository, a float volume, a
// cone-beam projection set on a circular trajectory and a clock that times the second iteration of a solve.
#include "reconstruction/EventHandler.h"

#include "Core/Resource.h"
#include "GL/Context.h"
#include "Lib/SharedImage.h"
#include "Lib/SharedImageSet.h"
#include "Lib/TypedImage.h"
#include "geometry/ConeBeamMetadata.h"
#include "plugin/Repository_TessarinCT.h"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

namespace Tessarin::Bench {

using Clock = std::chrono::steady_clock;

inline Tessarin::GL::Context* glContext() {
  static std::unique_ptr<Tessarin::GL::Context> ctx = Tessarin::GL::Context::create();
  if (ctx) ctx->makeCurrent();
  return ctx.get();
}

inline void addShaderRepository() {
  static Tessarin::Repository_TessarinCT repository;
  static bool const added = (Tessarin::Resource::addRepository(&repository), true);
  (void)added;
}

/// n^3 voxels over 200 mm, every voxel `value`.
inline std::unique_ptr<Tessarin::SharedImageSet> floatVolume(int n, float value) {
  using namespace Tessarin;
  auto mem = TypedImage<float>::create(Eigen::Vector3i(n, n, n), 1);
  mem->setSpacing(Eigen::Vector3d::Constant(200.0 / n), true);
  std::fill(mem->pointer(), mem->pointer() + std::size_t(n) * n * n, value);
  auto set = std::make_unique<SharedImageSet>();
  set->add(std::make_shared<SharedImage>(std::unique_ptr<MemImage>(std::move(mem))));
  return set;
}

/// `frames` projections of det x det pixels over a 400 mm detector, 1000 mm from the source, 500 mm to the
/// centre; pixel i holds value(i).
inline std::unique_ptr<Tessarin::SharedImageSet> coneBeamProjections(int frames, int det,
                                                                     std::function<float(std::size_t)> const& value) {
  using namespace Tessarin;
  auto set = std::make_unique<SharedImageSet>();
  for (int f = 0; f < frames; ++f) {
    auto p = TypedImage<float>::create(Eigen::Vector3i(det, det, 1), 1);
    p->setSpacing(Eigen::Vector3d(400.0 / det, 400.0 / det, 1), true);
    for (std::size_t i = 0; i < std::size_t(det) * det; ++i) p->pointer()[i] = value(i);
    set->add(std::make_shared<SharedImage>(std::unique_ptr<MemImage>(std::move(p))));
  }
  set->setModalityOverride(Data::XRAY);
  set->properties()->setParam("topDown", true);
  auto* md = set->components().add(std::make_unique<CT::ConeBeamMetadata>());
  md->geometry().sourceDetDistance = 1000;
  md->geometry().sourcePatDistance = 500;
  md->geometry().detSizeX = md->geometry().detSizeY = 400;
  md->geometry().angleRange = 360.0 * (frames - 1) / frames;
  md->geometry().useMatrices = false;
  return set;
}

/// The solve's start, its first iteration's start and end and the wall time of its second.
class IterationClock : public Tessarin::CT::EventHandler {
public:
  Clock::time_point solveStart, firstStart, firstEnd, start, end;

  /// What the solver does before its first iteration.
  double setupSeconds() const { return std::chrono::duration<double>(firstStart - solveStart).count(); }
  /// The second iteration's wall time.
  double iterationSeconds() const { return std::chrono::duration<double>(end - start).count(); }
  /// How much longer the first iteration took than the second (programs compiled on first use and the like).
  double firstIterationExcess() const {
    return std::chrono::duration<double>(firstEnd - firstStart).count() - iterationSeconds();
  }

protected:
  void startImpl(Tessarin::SharedImageSet&, Event, Tessarin::Progress*) override { solveStart = Clock::now(); }
  void preIterationImpl(Tessarin::SharedImageSet&, Event e, Tessarin::Progress*) override {
    if (e.iteration == 0) firstStart = Clock::now();
    if (e.iteration == 1) start = Clock::now();
  }
  void postIterationImpl(Tessarin::SharedImageSet&, Event e, Tessarin::Progress*) override {
    if (e.iteration == 0) firstEnd = Clock::now();
    if (e.iteration == 1) end = Clock::now();
  }
};

}  // namespace Tessarin::Bench
