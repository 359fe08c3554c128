#include "reconstruction/Solver.h"

#include "reconstruction/Functional.h"
#include "reconstruction/projector/GlCBCTProjector.h"
#include "reconstruction/IterativeSolver.h"
#include "reconstruction/LeastSquaresProblem.h"
#include "reconstruction/LinearOperatorAlgebra.h"
#include "reconstruction/LinearResidual.h"
#include "reconstruction/SparseSharedImageSet.h"
#include "reconstruction/TurnedGrid.h"
#include "reconstruction/handlers/CropFanEventHandler.h"
#include "reconstruction/handlers/Initializer.h"
#include "reconstruction/handlers/LoggingHandler.h"
#include "reconstruction/handlers/MemoryManager.h"
#include "reconstruction/handlers/PositivityHandler.h"

#include "Core/Log.h"
#include "Core/WorkCounts.h"
#include "Core/Properties.h"

#include <fmt/format.h>

namespace Tessarin::CT {

namespace {

/// The GPU projectors in an operator, through the adjoints, sums and compositions that wrap them.
void projectorsIn(LinearOperator const* A, std::vector<GlCBCTProjector const*>& found) {
  if (auto const* p = dynamic_cast<GlCBCTProjector const*>(A)) {
    found.push_back(p);
  } else if (auto const* w = dynamic_cast<LinearOperatorAdjointWrapper const*>(A)) {
    projectorsIn(&w->wrapped(), found);
  } else if (auto const* n = dynamic_cast<LinearOperatorTreeNode const*>(A)) {
    projectorsIn(&n->left(), found);
    projectorsIn(&n->right(), found);
  }
}

/// While alive, the projectors of an iterative solver's data term run the footprint pair (each half the other's
/// transpose and both faithful line integrals), and what they ran before after.
class FootprintPair {
public:
  FootprintPair(Solver const& solver, OptimizationProblem const& problem) {
    Functional const* data = problem.dataTermPtr();
    if (!dynamic_cast<IterativeSolver const*>(&solver) || !data || !data->residual()) return;
    projectorsIn(data->residual()->A(), m_projectors);
    // A subset solver projects the data term's frames part by part.
    SharedImageSet const* b = data->residual()->b();
    int const frames = b ? detail::numSelected(b, Selection::EmptyIsAll) : 0;
    for (GlCBCTProjector const* p : m_projectors) {
      m_before.push_back(p->footprints());
      m_solveFramesBefore.push_back(p->solveFrames());
      p->setFootprints(true);
      p->setSolveFrames(frames);
    }
  }
  ~FootprintPair() {
    // The solve's work buffers go with it, however it ended.
    for (std::size_t k = 0; k < m_projectors.size(); ++k) {
      m_projectors[k]->setFootprints(m_before[k]);
      m_projectors[k]->setSolveFrames(m_solveFramesBefore[k]);
      m_projectors[k]->releaseWorkBuffers();
    }
  }
  FootprintPair(FootprintPair const&) = delete;
  FootprintPair& operator=(FootprintPair const&) = delete;

private:
  std::vector<GlCBCTProjector const*> m_projectors;
  std::vector<bool> m_before;
  std::vector<int> m_solveFramesBefore;
};

}  // namespace

Solver::Solver(OptimizationProblem& problem)
    : m_problem(problem.currentSolution(), problem.dataTermPtr(), problem.regTerms()),
      m_developmentProblem(dynamic_cast<DummyDevelopmentProblem const*>(&problem) != nullptr) {
  registerParameter(&cropFan);
  registerParameter(&forcePositivity);
  cropFan.setAttribute("tooltip", "set to 0 the voxels outside the cone every frame sees (above and below)");
  forcePositivity.setAttribute("tooltip", "clamp negative voxels to 0 after every step");
  m_handlers.push_back(std::make_unique<Initializer>(*this));
  auto crop = std::make_unique<CropFanEventHandler>(*this);
  followParameter(cropFan, *crop);
  m_handlers.push_back(std::move(crop));
  // The cost is that of the problem as the caller built it, regularisation included.
  m_handlers.push_back(std::make_unique<LoggingHandler>(problem));
  auto positivity = std::make_unique<PositivityHandler>();
  followParameter(forcePositivity, *positivity);
  m_handlers.push_back(std::move(positivity));
  m_handlers.push_back(std::make_unique<MemoryManager>(*this));
}

Solver::~Solver() {
  // Handlers go first, last to first: their parameter connections end with them.
  while (!m_handlers.empty()) m_handlers.pop_back();
}

void Solver::followParameter(Parameter<bool>& parameter, EventHandler& handler) {
  handler.enabled = parameter.value();
  parameter.signalValueChanged.connect(&handler, [&parameter, &handler] { handler.enabled = parameter.value(); });
}

void Solver::configure(Properties const* p) {
  if (!p) return;
  Configurable::configure(p);
  Properties const* block = p->subProperties("EventHandlers");
  for (auto& h : m_handlers)
    if (h && h->enabled) h->configure(block);
}

void Solver::configuration(Properties* p) const {
  if (!p) return;
  Configurable::configuration(p);
  Properties* block = p->addSubProperties("EventHandlers");
  for (auto const& h : m_handlers)
    if (h && h->enabled) h->configuration(block);
}

Status Solver::fireEvent(EventHandler::Event e, Progress* progress, Selection const& selection) {
  Status first = Success;
  for (auto& h : m_handlers)
    if (h)
      if (Status s = h->compute(m_problem.currentSolution(), e, progress, selection); s != Success && first == Success)
        first = s;
  return first;
}

void Solver::refuseInvalid(Properties const& p, Parameter<int>& parameter, int before, bool valid,
                           std::string const& expected) {
  std::string const* key = p.hasParam(parameter.name()) ? &parameter.name() : nullptr;
  for (std::string const& old : parameter.deprecatedNames())
    if (!key && p.hasParam(old)) key = &old;
  if (!key) return;
  std::erase_if(m_refusals, [&](Refusal const& r) { return r.parameter == &parameter; });
  if (valid) return;
  std::string const message =
      fmt::format("\"{}\" {} is refused: it must be {}", *key, parameter.value(), expected);
  Log::error("CT.Solver", "{}", message);
  p.refuseParam(*key, expected);
  parameter.setValue(before);
  m_refusals.push_back({&parameter, before, message});
}

Status Solver::solve(Progress* progress) {
  countWork(Work::Solve);
  for (Refusal const& r : m_refusals)
    if (r.parameter->value() == r.kept) {
      Log::error("CT.Solver", "{} (configuration); nothing computed", r.message);
      return WrongInput;
    }
  // The footprints' columns follow the grid's z: an iterative solve of a scan about the grid's x or y runs in the
  // grid turned so that the axis is its z, handlers and all, and its result goes back in the caller's layout.
  auto* iterative = dynamic_cast<IterativeSolver*>(this);
  detail::TurnedSolve turn(*this, iterative && iterative->turnedGrid());
  if (iterative) iterative->m_turnedAxis = turn.axis();
  if (turn.status() != Success) return turn.status();
  Status s = fireEvent({EventHandler::Start, -1, -1}, progress);
  // Every iterative solver, however its data term's operator is wrapped, iterates with the footprint pair.
  FootprintPair const pair(*this, m_problem);
  if (s == Success) s = solveImpl(progress);
  Status const end = fireEvent({EventHandler::End, -1, -1}, progress);
  if (s == Success && end == Success) return turn.handBack();
  return s != Success ? s : end;
}

}  // namespace Tessarin::CT
