#pragma once
// Optimisation of the generator geometry of a cone-beam projection set against a subclass's cost.
//
// "generatorId" names a generator type of the generator factory; choosing one adds a generator of that type
// to the projections' metadata (after a snapshot of the current geometry) and selects it, choosing "none"
// removes the one added before. compute() runs the optimiser over the selected generator's flat parameter
// vector (GeometryGeneratorParameterWrapper), once for all frames or, with "sequentialMode", once per
// selected frame with only that frame selected. The subclass's evaluate(n, x, g) writes x back through
// parameterWrapper() and scores the geometry; the cost is maximised. After each run the optimiser's best
// vector is written back and scored once; a cancelled run ends with status 3.
// Both parameters are hidden unless the projections use the generator geometry.
// Tests: tests/registration/GeometryGeneratorOptimizingAlgorithmTest.cpp.
#include "Core/Parameter.h"
#include "Core/Signal.h"
#include "Lib/OptimizingAlgorithm.h"

#include <Eigen/Core>

#include <memory>
#include <string>

namespace Tessarin {
class SharedImageSet;
}

namespace Tessarin::CT {

class ConeBeamMetadata;
class GeometryGeneratorParameterWrapper;

class GeometryGeneratorOptimizingAlgorithm : public OptimizingAlgorithm, public SignalReceiver {
public:
  explicit GeometryGeneratorOptimizingAlgorithm(SharedImageSet* projections);
  ~GeometryGeneratorOptimizingAlgorithm() override;

  void compute() override;

  /// The key under which this object's generator sits in the metadata; empty when it added none.
  std::string const& addedGeneratorKey() const { return m_addedKey; }

  Parameter<std::string> p_generatorId{"generatorId", "none", this};
  Parameter<bool> p_sequentialMode{"sequentialMode", false, this};

protected:
  std::shared_ptr<Optimizer> createDefaultOptimizer() const override;
  /// The wrapper of the current run (null outside compute); evaluate writes the optimiser's vector into it.
  GeometryGeneratorParameterWrapper* parameterWrapper() const { return m_wrapper.get(); }
  /// The metadata of the projections when it uses the generator geometry, else null.
  ConeBeamMetadata* modernMetadata() const;

private:
  void generatorChosen();
  /// One optimiser run over the selected generator for the frames now selected; false when cancelled.
  bool optimizeSelected(Optimizer& opt, ConeBeamMetadata& md);

  std::unique_ptr<GeometryGeneratorParameterWrapper> m_wrapper;
  SharedImageSet* m_projections;
  std::string m_addedKey;
};

}  // namespace Tessarin::CT
