/*
 * Builds the embedded reconstruction for the wrapped algorithm and keeps the two in step. Both
 * constructors only differ in who owns the projections; they share one setup routine that presets
 * the algorithm and stores it in the sub-property. The overrides act on the base and, where one
 * exists, on the embedded algorithm, which may be null.
 */
#include "reconstruction/AlgorithmReconstructionDecorator.h"

#include "reconstruction/solvers/FDK.h"

#include "Core/Log.h"
#include "Core/Properties.h"
#include "Lib/SharedImageSet.h"

namespace Tessarin::CT {

template <typename Base>
AlgorithmReconstructionDecorator<Base>::AlgorithmReconstructionDecorator(SharedImageSet& projections)
    : m_projections(&projections) {
  createReconstruction();
}

// The header declares m_ownedProjections before m_projections, so the pointer is taken from the
// already filled owner.
template <typename Base>
AlgorithmReconstructionDecorator<Base>::AlgorithmReconstructionDecorator(std::unique_ptr<SharedImageSet> projections)
    : m_ownedProjections(std::move(projections)), m_projections(m_ownedProjections.get()) {
  createReconstruction();
}

// Pure virtual in the header, yet derived destructors call it, so it needs this body.
template <typename Base>
AlgorithmReconstructionDecorator<Base>::~AlgorithmReconstructionDecorator() = default;

template <typename Base>
void AlgorithmReconstructionDecorator<Base>::createReconstruction() {
  if (!m_projections || m_projections->empty()) {
    Log::log(Log::Error, "", "Invalid cone-beam data configuration", __FILE__, __LINE__);
    return;
  }
  auto recon = std::make_unique<ReconstructionAlgorithm>(*m_projections, nullptr);
  recon->p_problem.setValue("LeastSquaresProblem");
  recon->p_solver.setValue("FDK");
  // The solver must be chosen before it can be fetched; a solver that is not an FDK skips the
  // subset size.
  if (auto* fdk = dynamic_cast<FDK*>(recon->solver())) fdk->p_subsetSize.setValue(100);
  p_reconAlgorithm.setValue(std::move(recon));
}

template <typename Base>
void AlgorithmReconstructionDecorator<Base>::configuration(Properties* p) const {
  if (!p) return;
  Base::configuration(p);
  for (char const* block : {"reconAlgorithm", "Optimizer"})
    if (Properties* b = p->subProperties(block)) b->setAttribute("hidden", "true");
}

template <typename Base>
void AlgorithmReconstructionDecorator<Base>::setProgress(Progress* progress) {
  Base::setProgress(progress);
  if (ReconstructionAlgorithm* recon = getReconAlgorithm()) recon->setProgress(progress);
}

template <typename Base>
bool AlgorithmReconstructionDecorator<Base>::survivesDataDeletion(Data const* data) const {
  // The embedded reconstruction's volume, and whatever else it keeps (its projections).
  if (ReconstructionAlgorithm* recon = getReconAlgorithm())
    if (data && (data == recon->reconstruction() || !recon->survivesDataDeletion(data))) return false;
  return Base::survivesDataDeletion(data);
}

// The member templates are defined in this file, so another Base needs its own instantiation here.
template class AlgorithmReconstructionDecorator<Algorithm>;
template class AlgorithmReconstructionDecorator<OptimizingAlgorithm>;

}  // namespace Tessarin::CT
