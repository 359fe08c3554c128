#pragma once
// Gives another algorithm an embedded ReconstructionAlgorithm over the same projections, preset to the
// problem "LeastSquaresProblem" and the solver "FDK" with subsets of 100 frames. Algorithms that reconstruct
// inside their own computation (motion compensation, self-calibration, artefact reduction) derive from it and
// run the embedded algorithm; its configuration nests in their own as the hidden block "reconAlgorithm", and
// every change of it shows as a change of that parameter.
// An empty projection set gives no embedded algorithm ("Invalid cone-beam data configuration").
// Instantiated for Algorithm and OptimizingAlgorithm (explicitly, in the .cpp).
// Tests: tests/reconstruction/AlgorithmReconstructionDecoratorTest.cpp.
#include "reconstruction/ReconstructionAlgorithm.h"

#include "Core/Parameter.h"
#include "Lib/Algorithm.h"
#include "Lib/OptimizingAlgorithm.h"

#include <memory>

namespace Tessarin::CT {

class AlgorithmReconstructionDecoratorInterface {
public:
  virtual ~AlgorithmReconstructionDecoratorInterface() = default;
  /// The embedded algorithm; null when the projections were empty.
  virtual ReconstructionAlgorithm* getReconAlgorithm() const = 0;
};

template <typename Base>
class AlgorithmReconstructionDecorator : public Base, public AlgorithmReconstructionDecoratorInterface {
public:
  /// Borrows the projections, which must outlive the decorator.
  explicit AlgorithmReconstructionDecorator(SharedImageSet& projections);
  /// Takes the projections over.
  explicit AlgorithmReconstructionDecorator(std::unique_ptr<SharedImageSet> projections);
  ~AlgorithmReconstructionDecorator() override = 0;

  ReconstructionAlgorithm* getReconAlgorithm() const override { return p_reconAlgorithm.value().get(); }
  SharedImageSet& projections() const { return *m_projections; }

  void configure(Properties const* p) override {
    if (p) Base::configure(p);
  }
  /// The base's keys; the "reconAlgorithm" and "Optimizer" blocks are hidden from generic editors.
  void configuration(Properties* p) const override;
  void setProgress(Progress* progress) override;
  /// Never past the deletion of the embedded algorithm's output.
  bool survivesDataDeletion(Data const* data) const override;

protected:
  // Declared before the sub-property so that the embedded algorithm, which borrows them, goes first.
  std::unique_ptr<SharedImageSet> m_ownedProjections;
  SharedImageSet* m_projections = nullptr;

public:
  SubProperty<std::unique_ptr<ReconstructionAlgorithm>> p_reconAlgorithm{"reconAlgorithm", this};

private:
  void createReconstruction();
};

extern template class AlgorithmReconstructionDecorator<Algorithm>;
extern template class AlgorithmReconstructionDecorator<OptimizingAlgorithm>;

}  // namespace Tessarin::CT
