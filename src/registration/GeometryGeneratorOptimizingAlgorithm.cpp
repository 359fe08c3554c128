/*
 * Fits a geometry generator's parameters to a cost that a subclass supplies through evaluate().
 * Choosing a generator id swaps the generator held in the projections' metadata and drops the
 * optimiser, since the length of the parameter vector depends on both the generator and the
 * selected frames. compute() then wraps the selected generator, reads its current values as the
 * start vector and lets the optimiser call evaluate() on trial vectors. The projections' selection
 * is shared state: sequential mode narrows it to one frame at a time, so the same code fits either
 * the whole set or a single frame.
 */
#include "registration/GeometryGeneratorOptimizingAlgorithm.h"

#include "Core/Log.h"
#include "Lib/OptimizerNL.h"
#include "Lib/Progress.h"
#include "Lib/SharedImageSet.h"
#include "geometry/ConeBeamMetadata.h"
#include "geometry/GeometryGeneratorParameterWrapper.h"
#include "geometry/RelativeTransformation.h"
#include "geometry/TransformationGenerators.h"
#include "reconstruction/ScopedSelection.h"

#include <algorithm>
#include <optional>

namespace Tessarin::CT {

namespace {
constexpr char const* kNoGenerator = "No generator selected";

// Builds the comma-separated choice list; with factory types A and B it gives "A,B,none", so
// "none" is offered even when the factory is empty.
std::string generatorValues() {
  std::string values;
  for (std::string const& t : geometryGeneratorFactory().availableTypes()) values += t + ",";
  return values + "none";
}
}  // namespace

GeometryGeneratorOptimizingAlgorithm::GeometryGeneratorOptimizingAlgorithm(SharedImageSet* projections)
    : m_projections(projections) {
  p_generatorId.setParamType(9);
  p_generatorId.setAttribute("values", generatorValues());
  p_generatorId.signalValueChanged.connect(this, [this] { generatorChosen(); });
  ConeBeamMetadata const* md = m_projections ? ConeBeamMetadata::get(*m_projections) : nullptr;
  // Without metadata, or with the legacy geometry, there is no generator to optimise, so both
  // parameters are hidden though they still exist.
  if (!md || md->usingLegacyGeometry) {
    p_generatorId.setAttribute("hidden", "true");
    p_sequentialMode.setAttribute("hidden", "true");
  }
}

GeometryGeneratorOptimizingAlgorithm::~GeometryGeneratorOptimizingAlgorithm() = default;

ConeBeamMetadata* GeometryGeneratorOptimizingAlgorithm::modernMetadata() const {
  ConeBeamMetadata* md = m_projections ? ConeBeamMetadata::get(*m_projections) : nullptr;
  return md && !md->usingLegacyGeometry ? md : nullptr;
}

void GeometryGeneratorOptimizingAlgorithm::generatorChosen() {
  // The parameter vector changes with the generator: the next compute makes an optimiser that fits it.
  setOptimizer(nullptr);
  ConeBeamMetadata* md = m_projections ? ConeBeamMetadata::get(*m_projections) : nullptr;
  if (!md) return;
  // Removes just the generator this object added earlier. One that came with the metadata has no
  // key here and stays.
  if (!m_addedKey.empty()) {
    md->removeGenerator(m_addedKey);
    m_addedKey.clear();
  }
  std::string const id = p_generatorId;
  // When the selected generator already has this id it is used as it is. m_addedKey stays empty,
  // so a later choice will not remove it.
  if (auto const* selected = md->selectedGenerator(); selected && selected->value() && selected->value()->id() == id)
    return;
  if (id == "none") return;
  std::unique_ptr<GeometryGenerator> generator =
      geometryGeneratorFactory().create(id, GeneratorSetArgument(std::cref(*m_projections)));
  if (!generator) return;
  if (auto* relative = dynamic_cast<RelativeGlobalTransformationGenerator*>(generator.get()))
    relative->p_transformationSetup->p_useIsoCenterParameters = true;
  // Passes parameter changes inside the generator on as changes of this algorithm, so its
  // listeners need not know the generator.
  generator->signalParametersChanged.connect(this, [this] { signalParametersChanged.emitSignal(); });
  m_addedKey = md->addGenerator(std::move(generator), true, true);
}

std::shared_ptr<Optimizer> GeometryGeneratorOptimizingAlgorithm::createDefaultOptimizer() const {
  ConeBeamMetadata* md = m_projections ? ConeBeamMetadata::get(*m_projections) : nullptr;
  if (!md) return nullptr;
  if (md->usingLegacyGeometry) {
    Log::error("", "Legacy geometry detected, cannot create optimizer");
    return nullptr;
  }
  if (p_generatorId.value() == "none") return nullptr;
  auto const* selected = md->selectedGenerator();
  if (!selected || !selected->value()) {
    Log::error("", kNoGenerator);
    return nullptr;
  }
  // In sequential mode the dimension must be that of one frame. The guard keeps frame 0 alone
  // selected while the wrapper is built and its names are read; a generator with 6 values per
  // frame then gives 6 instead of 600 for 100 frames.
  std::optional<detail::ScopedSelectionGuard> single;
  if (p_sequentialMode) single.emplace(detail::scopedSelection(m_projections, Selection::fromFirstLastSkip(0, 0, 0), true, true));
  auto const wrapper = selected->value()->createParameterWrapper(*m_projections);
  int const n = wrapper->dim();
  std::vector<std::string> names;
  for (int i = 0; i < n; ++i) names.push_back(wrapper->name(i));
  auto opt = std::make_shared<OptimizerNL>(n, OptimizerNL::kDefaultAlgorithm);
  opt->initialStep = 1.0;
  opt->relTolX = 1e-4;
  opt->setParamNames(names);
  opt->setProgress(progress());
  return opt;
}

bool GeometryGeneratorOptimizingAlgorithm::optimizeSelected(Optimizer& opt, ConeBeamMetadata& md) {
  auto const* selected = md.selectedGenerator();
  m_wrapper = selected->value()->createParameterWrapper(*m_projections);
  int const n = m_wrapper->dim();
  Eigen::VectorXd x = Eigen::VectorXd::Zero(n);
  // A generator with nothing to fit counts as done, not as cancelled, so a sequential run goes on
  // to the next frame.
  if (n == 0) return true;
  m_wrapper->serialize(x.data());
  // An optimiser made for another generator or frame count would read past x.
  if (opt.dimension() != n) opt.setDimension(n);
  opt.execute(x);
  // The last trial is not the best one: the best vector goes back into the generator and is scored once.
  evaluate(n, x.data(), nullptr);
  return opt.runStatus() != Optimizer::Cancelled;
}

void GeometryGeneratorOptimizingAlgorithm::compute() {
  // Error is set first so that the early returns below report failure without setting it
  // themselves.
  setStatus(Error);
  std::shared_ptr<Optimizer> opt = optimizer();
  if (!opt) return;
  opt->minimize = false;
  opt->setCostFunction(this);
  ConeBeamMetadata* md = m_projections ? ConeBeamMetadata::get(*m_projections) : nullptr;
  if (!md) return;
  auto const* selected = md->selectedGenerator();
  if (!selected || !selected->value()) {
    Log::error("", kNoGenerator);
    return;
  }
  if (!p_sequentialMode) {
    bool const done = optimizeSelected(*opt, *md);
    setStatus(done ? Success : Cancelled);
    return;
  }

  // S is a copy taken before the loop, which changes the live selection; the loop bounds and the
  // test for skipped frames must use this copy.
  Selection const S = m_projections->selection();
  int const frames = m_projections->size();
  Progress::Task task(progress(), frames, "Sequential optimization...");
  int first = 0, last = frames - 1;
  // The last index is clamped to the set: with 10 frames and a selection reaching 12, the loop
  // ends at 9.
  if (!S.isNone()) first = S.firstSelected(), last = std::min(S.lastSelected(), frames - 1);
  bool cancelled = false;
  for (int c = first; c <= last; ++c) {
    Selection focus = m_projections->selection();
    focus.setFocus(c);
    m_projections->setSelection(focus);
    task.setCurrentStep(c);
    if (task.wasCanceled()) {
      cancelled = true;
      break;
    }
    if (!S.isSelected(c, 2)) continue;
    Selection single = m_projections->selection();
    single.setSingle(m_projections->focus());
    // The guard lasts until the end of this pass, so the wrapper is created, optimised and scored
    // while frame c alone is selected.
    auto guard = detail::scopedSelection(m_projections, single, true, true);
    if (!optimizeSelected(*opt, *md)) {
      cancelled = true;
      break;
    }
  }
  setStatus(cancelled ? Cancelled : Success);
}

}  // namespace Tessarin::CT
