/*
 * Creates the optimiser lazily and carries its settings across that delay: a block that arrives
 * before an optimiser exists is kept aside, applied when the default one is made, and written out
 * again if saving comes first.
 */
#include "Lib/OptimizingAlgorithm.h"

#include "Core/Properties.h"

namespace Tessarin {

OptimizingAlgorithm::OptimizingAlgorithm() = default;
OptimizingAlgorithm::~OptimizingAlgorithm() = default;

std::shared_ptr<Optimizer> OptimizingAlgorithm::optimizer() {
  if (!m_optimizer) {
    m_optimizer = createDefaultOptimizer();
    if (m_optimizer && m_pendingOptimizerSettings) m_optimizer->configure(m_pendingOptimizerSettings.get());
    m_pendingOptimizerSettings.reset();
  }
  return m_optimizer;
}

void OptimizingAlgorithm::setOptimizer(std::shared_ptr<Optimizer> optimizer) { m_optimizer = std::move(optimizer); }

void OptimizingAlgorithm::configure(Properties const* p) {
  Algorithm::configure(p);
  if (!p) return;
  Properties const* sub = p->subProperties("Optimizer");
  if (!sub) return;
  // Without an optimiser the block is copied, because p belongs to the caller and may be gone when
  // optimizer() runs.
  if (m_optimizer) m_optimizer->configure(sub);
  else m_pendingOptimizerSettings = std::make_unique<Properties>(*sub);
}

void OptimizingAlgorithm::configuration(Properties* p) const {
  Algorithm::configuration(p);
  if (!p) return;
  if (m_optimizer) m_optimizer->configuration(p->addSubProperties("Optimizer"));
  else if (m_pendingOptimizerSettings) p->addSubProperties(*m_pendingOptimizerSettings);
}

}  // namespace Tessarin
