#pragma once
// An algorithm that fits parameters by minimising its own cost (`evaluate`) with an Optimizer. The optimiser
// is made by `createDefaultOptimizer` on first use unless one was set; its settings are written and read as
// the child block "Optimizer" of the algorithm's configuration. Tests: tests/sdk/Lib/OptimizerTest.
#include "Lib/Algorithm.h"
#include "Lib/Optimizer.h"

#include <memory>

namespace Tessarin {

class OptimizingAlgorithm : public Algorithm, public CostFunction {
public:
  OptimizingAlgorithm();
  ~OptimizingAlgorithm() override;

  /// The optimiser, made by createDefaultOptimizer when none is set (null when it makes none).
  std::shared_ptr<Optimizer> optimizer();
  void setOptimizer(std::shared_ptr<Optimizer> optimizer);
  bool hasOptimizer() const { return m_optimizer != nullptr; }
  /// A new optimiser as createDefaultOptimizer makes it, not kept (for dialogs that offer a fresh one).
  std::shared_ptr<Optimizer> newDefaultOptimizer() const { return createDefaultOptimizer(); }

  void configure(Properties const* p) override;
  void configuration(Properties* p) const override;

protected:
  virtual std::shared_ptr<Optimizer> createDefaultOptimizer() const = 0;

private:
  std::shared_ptr<Optimizer> m_optimizer;
  std::unique_ptr<Properties> m_pendingOptimizerSettings;  // read before the optimiser exists
};

}  // namespace Tessarin
