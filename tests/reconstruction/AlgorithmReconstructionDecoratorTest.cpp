// The reconstruction decorator: the embedded preset reconstruction, its nested hidden configuration, change
// forwarding and data-deletion answers.
#include "reconstruction/AlgorithmReconstructionDecorator.h"

#include "reconstruction/solvers/FDK.h"

#include "Core/Log.h"
#include "Core/Properties.h"
#include "Lib/SharedImage.h"
#include "Lib/SharedImageSet.h"
#include "Lib/TypedImage.h"
#include "geometry/ConeBeamMetadata.h"
#include "geometry/ConeBeamUtils.h"
#include "plugin/Registration.h"
#include "support/GlContext.h"

#include <gtest/gtest.h>

namespace Tessarin::CT {
namespace {

// The smallest concrete decorator the tests can build. The inherited constructors let a test pass
// projections by reference or hand over an owning pointer; the empty compute() means no
// reconstruction runs, so only set-up, configuration and answers are checked.
class Embedding : public AlgorithmReconstructionDecorator<Algorithm> {
public:
  using AlgorithmReconstructionDecorator<Algorithm>::AlgorithmReconstructionDecorator;
  ~Embedding() override = default;
  void compute() override {}
};

std::unique_ptr<SharedImageSet> makeProjections() {
  auto set = Utils::makeConeBeamData();
  for (int f = 0; f < 4; ++f)
    set->add(std::make_shared<SharedImage>(std::unique_ptr<MemImage>(TypedImage<float>::create({8, 8, 1}, 1))));
  // A reference into the set's own metadata: the assignments below change the geometry that the
  // returned set carries.
  auto& g = ConeBeamMetadata::get(*set)->geometry();
  // Distances of 400 and 200 magnify by 400 / 200 = 2, so the detector of 20 covers about 10 at
  // the rotation centre.
  g.sourceDetDistance = 400;
  g.sourcePatDistance = 200;
  g.detSizeX = 20;
  g.detSizeY = 20;
  g.useMatrices = false;
  return set;
}

class AlgorithmReconstructionDecoratorTest : public Tessarin::Test::GlTest {
protected:
  // googletest calls this once, before the suite's first test, so the registered components are
  // shared by the tests below.
  static void SetUpTestSuite() { Registration::registerCTFrameworkComponents(); }
};

TEST_F(AlgorithmReconstructionDecoratorTest, EmbedsThePresetReconstruction) {
  TESSARIN_REQUIRE_GL();
  // Declared before the decorator, which is built on a reference to it, so that it is destroyed
  // after it.
  auto proj = makeProjections();
  Embedding e(*proj);
  ReconstructionAlgorithm* recon = e.getReconAlgorithm();
  ASSERT_NE(recon, nullptr);
  EXPECT_EQ(&recon->measurements(), proj.get());
  EXPECT_EQ(recon->p_problem.value(), "LeastSquaresProblem");
  EXPECT_EQ(recon->p_solver.value(), "FDK");
  // The parameter above only holds a name; the cast checks that the solver object really has that
  // type.
  auto* fdk = dynamic_cast<FDK*>(recon->solver());
  ASSERT_NE(fdk, nullptr);
  EXPECT_EQ(fdk->p_subsetSize.value(), 100);

  EXPECT_FALSE(e.survivesDataDeletion(recon->reconstruction()));
  EXPECT_FALSE(e.survivesDataDeletion(proj.get()));  // the embedded reconstruction keeps them
}

TEST_F(AlgorithmReconstructionDecoratorTest, NestsAHiddenConfigurationAndForwardsChanges) {
  TESSARIN_REQUIRE_GL();
  auto proj = makeProjections();
  Embedding e(*proj);
  Properties p;
  e.configuration(&p);
  Properties const* block = p.subProperties("reconAlgorithm");
  ASSERT_NE(block, nullptr);
  // value_or("") turns a missing attribute into a failed comparison instead of an exception.
  EXPECT_EQ(block->attribute("hidden").value_or(""), "true");
  EXPECT_EQ(block->attribute("doNotDeleteIfEmpty").value_or(""), "1");
  EXPECT_EQ(block->get<std::string>("solver"), "FDK");
  EXPECT_EQ(block->get<int>("subsetSize"), 100);  // the solver's keys at the block's top level
  EXPECT_NE(block->subProperties("OptimizationProblem"), nullptr);

  int changes = 0;
  e.signalParametersChanged.connect(nullptr, [&] { ++changes; });
  e.getReconAlgorithm()->p_shiftAndScale.setValue(Eigen::Vector2d(1, 2));
  // A lower bound, since one change may be signalled more than once.
  EXPECT_GE(changes, 1);

  // Configuring the decorator reconfigures the embedded algorithm.
  Properties q = p;
  // 7 differs from the preset's 100, so the check below cannot pass on an untouched default.
  q.subProperties("reconAlgorithm")->setParam("subsetSize", 7);
  Embedding other(*proj);
  other.configure(&q);
  EXPECT_EQ(static_cast<FDK*>(other.getReconAlgorithm()->solver())->p_subsetSize.value(), 7);
}

TEST_F(AlgorithmReconstructionDecoratorTest, EmptyProjectionsGiveNoReconstruction) {
  auto owned = std::make_unique<SharedImageSet>();
  // Capturing has to begin before the construction, which is what logs the error.
  Log::ScopedCapture capture;
  Embedding e(std::move(owned));
  EXPECT_EQ(e.getReconAlgorithm(), nullptr);
  EXPECT_TRUE(capture->contains(4, "", "Invalid cone-beam data configuration"));
  Properties p;
  e.configuration(&p);
  // Without an embedded algorithm no block is written, not even an empty one.
  EXPECT_EQ(p.subProperties("reconAlgorithm"), nullptr);
  // Passes by returning: there is no embedded algorithm to hand the null progress to.
  e.setProgress(nullptr);
}

}  // namespace
}  // namespace Tessarin::CT
