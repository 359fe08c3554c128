// The reconstruction algorithm through its algorithm interface on llvmpipe: creation test, problem and solver
// choice by name, compute and hand-over, configuration round trip, refused stored names, outer region.
#include "reconstruction/ReconstructionAlgorithm.h"

#include "reconstruction/Functional.h"
#include "reconstruction/LeastSquaresProblem.h"
#include "reconstruction/LinearResidual.h"

#include "Core/Log.h"
#include "Core/ScopeGuard.h"
#include "Core/Properties.h"
#include "Core/Resource.h"
#include "Lib/Progress.h"
#include "Lib/SharedImage.h"
#include "Lib/SharedImageSet.h"
#include "Lib/TypedImage.h"
#include "geometry/ConeBeamMetadata.h"
#include "geometry/ConeBeamUtils.h"
#include "base/Factory.h"
#include "plugin/Registration.h"
#include "plugin/Repository_TessarinCT.h"
#include "support/GlContext.h"
#include "support/ShaderRepositoryTest.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <limits>

namespace Tessarin::CT {
namespace {

using SolverFactory = Factory<Solver, OptimizationProblem&>;

/// x = A^T b: the smallest solver that runs the projector through the problem.
class BackprojectionSolver : public Solver {
public:
  explicit BackprojectionSolver(OptimizationProblem& problem) : Solver(problem) {}
  float defaultInitValue() const override { return 0.f; }
  static bool isCompatible(OptimizationProblem const& problem) { return detail::hasLinearGradient(problem); }

  Parameter<int> p_testKey{"testSolverKey", 3, this};

protected:
  Status solveImpl(Progress*) override {
    LinearResidual const* r = m_problem.dataTerm().residual();
    if (!r || !r->A() || !r->b()) return WrongInput;
    return r->A()->applyAdjoint(*r->b(), m_problem.currentSolution(), nullptr);
  }
};

/// Accepts nothing: a registered name that never fits a problem.
class NeverCompatibleSolver : public BackprojectionSolver {
public:
  using BackprojectionSolver::BackprojectionSolver;
};

std::unique_ptr<SharedImageSet> makeProjections(int frames = 12, int size = 32, float value = 1.f) {
  auto set = Utils::makeConeBeamData();
  for (int f = 0; f < frames; ++f) {
    auto mem = TypedImage<float>::create(Eigen::Vector3i(size, size, 1), 1);
    mem->setSpacing(Eigen::Vector3d(64.0 / size, 64.0 / size, 1.0), true);
    std::fill(mem->pointer(), mem->pointer() + size * size, value);
    set->add(std::make_shared<SharedImage>(std::unique_ptr<MemImage>(std::move(mem))));
  }
  auto& g = ConeBeamMetadata::get(*set)->geometry();
  g.sourceDetDistance = 400;
  g.sourcePatDistance = 200;
  g.detSizeX = 64;
  g.detSizeY = 64;
  g.angleRange = 360;
  g.useMatrices = false;
  return set;
}

/// A configuration that shrinks the volume to size^3 voxels of 1 mm.
Properties smallVolume(int size) {
  Properties p;
  Properties* v = p.subProperties("VolumeDescriptor", true);
  v->setParam("width", size);
  v->setParam("height", size);
  v->setParam("slices", size);
  v->setParam("spacing", Eigen::Vector3d(1, 1, 1));
  return p;
}

class ReconstructionAlgorithmTest : public Tessarin::Test::ShaderRepositoryTest {
protected:
  static void SetUpTestSuite() {
    ShaderRepositoryTest::SetUpTestSuite();
    Registration::registerCTFrameworkComponents();
    auto& solvers = Singleton<SolverFactory>::instance();
    if (!solvers.hasType("TestBackprojection"))
      solvers.registerType<BackprojectionSolver>(
          "TestBackprojection", [](OptimizationProblem& p) { return std::make_unique<BackprojectionSolver>(p); },
          [](OptimizationProblem const& p) { return BackprojectionSolver::isCompatible(p); });
    if (!solvers.hasType("TestNever"))
      solvers.registerType<NeverCompatibleSolver>(
          "TestNever", [](OptimizationProblem& p) { return std::make_unique<NeverCompatibleSolver>(p); },
          [](OptimizationProblem const&) { return false; });
  }

  /// Created through the algorithm's creation test, on a small volume.
  std::unique_ptr<ReconstructionAlgorithm> create(SharedImageSet& projections, int size = 16) {
    Algorithm* a = nullptr;
    DataList data{&projections};
    EXPECT_TRUE(ReconstructionAlgorithm::createCompatible(data, &a));
    auto algo = std::unique_ptr<ReconstructionAlgorithm>(static_cast<ReconstructionAlgorithm*>(a));
    Properties p = smallVolume(size);
    algo->configure(&p);
    return algo;
  }
};

TEST_F(ReconstructionAlgorithmTest, CreationTestAcceptsConeBeamDataAndAnOptionalVolume) {
  TESSARIN_REQUIRE_GL();
  auto proj = makeProjections(2, 8);
  SharedImageSet plain;  // no metadata: not cone-beam data
  plain.add(std::make_shared<SharedImage>(std::unique_ptr<MemImage>(TypedImage<float>::create({8, 8, 1}, 1))));
  auto volume = std::make_unique<SharedImageSet>(
      std::make_shared<SharedImage>(std::unique_ptr<MemImage>(TypedImage<float>::create({8, 8, 8}, 1))));

  EXPECT_TRUE(ReconstructionAlgorithm::createCompatible(DataList{proj.get()}, nullptr));
  EXPECT_TRUE(ReconstructionAlgorithm::createCompatible(DataList{volume.get(), proj.get()}, nullptr));
  EXPECT_FALSE(ReconstructionAlgorithm::createCompatible(DataList{}, nullptr));
  EXPECT_FALSE(ReconstructionAlgorithm::createCompatible(DataList{&plain}, nullptr));
  EXPECT_FALSE(ReconstructionAlgorithm::createCompatible(DataList{proj.get(), proj.get()}, nullptr));
  EXPECT_FALSE(ReconstructionAlgorithm::createCompatible(DataList{proj.get(), volume.get(), volume.get()}, nullptr));
  // A one-slice grid is a 2-D image, as a VolumeDescriptor of one slice makes it (it was refused); a second
  // projection set is no grid.
  EXPECT_TRUE(ReconstructionAlgorithm::createCompatible(DataList{proj.get(), &plain}, nullptr));
  auto single = makeProjections(1, 8);
  EXPECT_FALSE(ReconstructionAlgorithm::createCompatible(DataList{proj.get(), single.get()}, nullptr));
}

// Without a grid the run names the default one it takes (512^3 voxels: minutes and gigabytes for what is often a
// small case), before it allocates it; a grid given says nothing.
TEST_F(ReconstructionAlgorithmTest, TheDefaultGridIsNamedWithItsSizeSpacingAndMemory) {
  TESSARIN_REQUIRE_GL();
  auto proj = makeProjections(2, 8);
  Log::setCategoryLevel("CT.Reconstruction", Log::Info);
  Tessarin::Utils::ScopeGuard level([] { Log::setCategoryLevel("CT.Reconstruction", 0); });
  {
    ReconstructionAlgorithm algo(*proj, nullptr);
    Log::ScopedCapture capture;
    algo.compute();  // no solver: fails, but after the line
    EXPECT_TRUE(capture->contains(Log::Info, "CT.Reconstruction",
                                  "No grid given (block 'VolumeDescriptor'): reconstructing the default grid of 512 x "
                                  "512 x 512 voxels of 1 x 1 x 1 mm, 512 MiB"));
    EXPECT_TRUE(capture->contains(Log::Error, "", "No solver set"));
  }
  auto algo = create(*proj, 8);
  Log::ScopedCapture capture;
  algo->compute();
  EXPECT_FALSE(capture->containsText("default grid"));
}

TEST_F(ReconstructionAlgorithmTest, NewAlgorithmHasNoSolverAndComputeFails) {
  TESSARIN_REQUIRE_GL();
  auto proj = makeProjections(2, 8);
  auto algo = create(*proj, 8);
  EXPECT_EQ(algo->p_problem.value(), "none");
  EXPECT_EQ(algo->p_solver.value(), "none");
  // Reconstruction size 0 becomes 512: the default 512-wide volume has 1 mm voxels.
  EXPECT_EQ(ConeBeamMetadata::get(*proj)->geometry().reconSize, 512);

  Log::ScopedCapture capture;
  algo->compute();
  EXPECT_EQ(algo->status(), 1);
  EXPECT_TRUE(capture->contains(4, "", "No solver set"));
  EXPECT_TRUE(algo->takeOutput().empty());  // nothing handed over from a failed run
}

TEST_F(ReconstructionAlgorithmTest, ProblemAndSolverChoiceByName) {
  TESSARIN_REQUIRE_GL();
  auto proj = makeProjections(2, 8);
  auto algo = create(*proj, 8);
  auto& solvers = Singleton<SolverFactory>::instance();

  // With no problem, any solver falls back to "none".
  algo->p_solver.setValue("TestBackprojection");
  EXPECT_EQ(algo->p_solver.value(), "none");
  EXPECT_EQ(algo->solver(), nullptr);

  algo->p_problem.setValue("LeastSquaresProblem");
  ASSERT_NE(algo->problem(), nullptr);
  EXPECT_NE(dynamic_cast<LeastSquaresProblem*>(algo->problem()), nullptr);
  std::vector<std::string> compatible = solvers.compatibleTypes(*algo->problem());
  EXPECT_EQ(std::count(compatible.begin(), compatible.end(), "TestNever"), 0);
  // The solver's choices after a problem change: the compatible names, then "none".
  compatible.push_back("none");
  std::string values;
  for (auto const& n : compatible) values += (values.empty() ? "" : ",") + n;
  EXPECT_EQ(algo->p_solver.attribute("values").value_or(""), values);

  algo->p_solver.setValue("TestBackprojection");
  ASSERT_NE(dynamic_cast<BackprojectionSolver*>(algo->solver()), nullptr);

  // An incompatible but known name selects the first compatible one.
  algo->p_solver.setValue("TestNever");
  EXPECT_EQ(algo->p_solver.value(), compatible.front());
  EXPECT_NE(algo->solver(), nullptr);

  // Back to no problem: solver dropped, every solver name offered again.
  algo->p_problem.setValue("none");
  EXPECT_EQ(algo->problem(), nullptr);
  EXPECT_EQ(algo->solver(), nullptr);
  EXPECT_EQ(algo->p_solver.value(), "none");
  EXPECT_NE(algo->p_solver.attribute("values").value_or("").find("TestNever"), std::string::npos);
}

TEST_F(ReconstructionAlgorithmTest, ComputeRunsTheSolverAndHandsTheVolumeOverOnce) {
  TESSARIN_REQUIRE_GL();
  auto proj = makeProjections();
  auto algo = create(*proj, 16);
  algo->p_problem.setValue("LeastSquaresProblem");
  algo->p_solver.setValue("TestBackprojection");
  ASSERT_NE(algo->solver(), nullptr);

  algo->compute();
  ASSERT_EQ(algo->status(), 0);
  SharedImageSet* out = algo->reconstruction();
  ASSERT_EQ(out->size(), 1);
  EXPECT_EQ(out->modality(), Data::CT);
  EXPECT_EQ(out->get(0)->descriptor().size(), Eigen::Vector3i(16, 16, 16));
  // Every frame's rays of value 1 cross the centre of the field of view: A^T 1 > 0 there.
  MemImage const* m = out->mem(0);
  ASSERT_NE(m, nullptr);
  EXPECT_GT(m->valueAt(8, 8, 8), 0.0);

  OwningDataList first = algo->takeOutput();
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0], out);
  EXPECT_TRUE(algo->takeOutput().empty());
  EXPECT_FALSE(algo->survivesDataDeletion(out));
  EXPECT_FALSE(algo->survivesDataDeletion(proj.get()));

  // The algorithm goes on using the set it handed over.
  algo->compute();
  EXPECT_EQ(algo->status(), 0);
  EXPECT_EQ(algo->reconstruction(), out);
}

// A grid, voxel type or iteration count that cannot be meant is refused, naming the key: never replaced by the
// default grid, never run as no iterations at all. The key is marked refused in the configuration, so that the
// host turns the whole configuration down before any work, and compute ends with status 2.
TEST_F(ReconstructionAlgorithmTest, OutOfRangeGridsAndIterationCountsAreRefusedNamingTheKey) {
  TESSARIN_REQUIRE_GL();
  auto proj = makeProjections(4, 8);
  double const nan = std::numeric_limits<double>::quiet_NaN();
  auto descriptor = [](char const* key, auto value) {
    return [key, value](Properties& p) { p.subProperties("VolumeDescriptor")->setParam(key, value); };
  };
  auto solver = [](char const* name, char const* key, int value) {
    return [name, key, value](Properties& p) {
      p.setParam("solver", std::string(name));
      p.setParam(key, value);
    };
  };
  struct Case {
    char const* what;
    std::function<void(Properties&)> set;
    char const* key;      // named in the log
    char const* refused;  // the path the configuration reports refused
  };
  Case const cases[] = {
      {"zero voxel size", descriptor("spacing", Eigen::Vector3d(0, 1, 1)), "\"spacing\"", "VolumeDescriptor/spacing"},
      {"negative voxel size", descriptor("spacing", Eigen::Vector3d(1, -1, 1)), "\"spacing\"", "VolumeDescriptor/spacing"},
      {"NaN voxel size", descriptor("spacing", Eigen::Vector3d(1, 1, nan)), "\"spacing\"", "VolumeDescriptor/spacing"},
      {"no slices", descriptor("slices", 0), "\"slices\"", "VolumeDescriptor/slices"},
      {"no channels", descriptor("channels", 0), "\"channels\"", "VolumeDescriptor/channels"},
      {"five channels", descriptor("channels", 5), "\"channels\"", "VolumeDescriptor/channels"},
      {"unknown pixel type", descriptor("type", 1), "\"type\"", "VolumeDescriptor/type"},
      {"NaN intensity shift", descriptor("shift", nan), "\"shift\" nan", "VolumeDescriptor/shift"},
      {"intensity scale 0", descriptor("scale", 0.0), "\"scale\" 0", "VolumeDescriptor/scale"},
      {"infinite intensity scale", descriptor("scale", std::numeric_limits<double>::infinity()), "\"scale\" inf",
       "VolumeDescriptor/scale"},
      {"NaN centre", descriptor("center", Eigen::Vector3d(0, nan, 0)), "\"center\" 0 nan 0", "VolumeDescriptor/center"},
      {"negative iterations", solver("SART", "maxIterations", -2), "\"maxIterations\"", "maxIterations"},
      {"SART without iterations", solver("SART", "maxIterations", 0), "\"maxIterations\"", "maxIterations"},
      {"MLEM without iterations", solver("MLEM", "maxIterations", 0), "\"maxIterations\"", "maxIterations"},
      {"SQS without iterations", solver("SQS", "maxIterations", 0), "\"maxIterations\"", "maxIterations"},
      {"CG without iterations", solver("CG", "maxIterations", 0), "\"maxIterations\"", "maxIterations"},
      {"SART negative subset size", solver("SART", "subsetSize", -3), "\"subsetSize\"", "subsetSize"},
      {"SART subsets larger than the set", solver("SART", "subsetSize", 99), "\"subsetSize\"", "subsetSize"},
      {"SART subset size 0", solver("SART", "subsetSize", 0), "\"subsetSize\"", "subsetSize"},
      {"MLEM subsets larger than the set", solver("MLEM", "subsetSize", 5), "\"subsetSize\"", "subsetSize"},
      {"SQS negative subset size", solver("SQS", "subsetSize", -3), "\"subsetSize\"", "subsetSize"},
      {"old key name", solver("SART", "subSetSize", 99), "\"subSetSize\"", "subSetSize"},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.what);
    auto algo = create(*proj, 8);
    algo->p_problem.setValue("LeastSquaresProblem");
    algo->p_solver.setValue("TestBackprojection");
    Properties p = smallVolume(8);
    p.setParam("problem", std::string("LeastSquaresProblem"));
    p.setParam("solver", std::string("TestBackprojection"));
    c.set(p);
    Log::ScopedCapture capture;
    algo->configure(&p);
    std::vector<std::string> refused;
    for (auto const& bad : p.unparsableKeys()) refused.push_back(bad.path);
    EXPECT_EQ(refused, std::vector<std::string>{c.refused});
    algo->compute();
    EXPECT_EQ(algo->status(), Algorithm::UnusableInput);
    EXPECT_TRUE(capture->containsText(c.key));
    EXPECT_TRUE(algo->takeOutput().empty());
    EXPECT_EQ(algo->volumeDescriptor().size(), Eigen::Vector3i(8, 8, 8));  // never the 512^3 default
  }
}

// The counts a solver can run with are taken: -1 (one subset of all frames) and 1 to the number of frames; the
// outer region's block, written also while the region is off, is not judged then.
TEST_F(ReconstructionAlgorithmTest, UsableCountsAndAnUnusedOuterRegionAreTaken) {
  TESSARIN_REQUIRE_GL();
  auto proj = makeProjections(4, 8);
  for (int size : {-1, 1, 4}) {
    SCOPED_TRACE(size);
    auto algo = create(*proj, 8);
    Properties p = smallVolume(8);
    p.setParam("problem", std::string("LeastSquaresProblem"));
    p.setParam("solver", std::string("SART"));
    p.setParam("maxIterations", 1);
    p.setParam("subsetSize", size);
    p.subProperties("ROIVolumeDescriptor", true)->setParam("spacing", Eigen::Vector3d(0, 0, 0));
    algo->configure(&p);
    EXPECT_TRUE(p.unparsableKeys().empty());
    algo->compute();
    EXPECT_EQ(algo->status(), Algorithm::Success);
  }
}

TEST_F(ReconstructionAlgorithmTest, ConfigurationRoundTrips) {
  TESSARIN_REQUIRE_GL();
  auto proj = makeProjections(2, 8);
  auto algo = create(*proj, 8);
  algo->p_problem.setValue("LeastSquaresProblem");
  algo->p_solver.setValue("TestBackprojection");
  static_cast<BackprojectionSolver*>(algo->solver())->p_testKey.setValue(7);
  algo->p_shiftAndScale.setValue(Eigen::Vector2d(2, 3));
  Properties in;
  Properties* v = in.subProperties("VolumeDescriptor", true);
  v->setParam("center", Eigen::Vector3d(1, 2, 3));
  algo->configure(&in);

  Properties written;
  algo->configuration(&written);
  EXPECT_EQ(written.get<std::string>("problem"), "LeastSquaresProblem");
  EXPECT_EQ(written.get<int>("testSolverKey"), 7);  // the solver writes into the algorithm's block
  ASSERT_NE(written.subProperties("OptimizationProblem"), nullptr);
  EXPECT_EQ(written.subProperties("OptimizationProblem")->attribute("collapsible").value_or(""), "true");
  ASSERT_NE(written.subProperties("ROIVolumeDescriptor"), nullptr);
  EXPECT_EQ(written.subProperties("ROIVolumeDescriptor")->attribute("hidden").value_or(""), "true");

  auto other = create(*proj, 4);
  other->configure(&written);
  EXPECT_EQ(other->p_problem.value(), "LeastSquaresProblem");
  ASSERT_NE(dynamic_cast<BackprojectionSolver*>(other->solver()), nullptr);
  EXPECT_EQ(static_cast<BackprojectionSolver*>(other->solver())->p_testKey.value(), 7);
  EXPECT_EQ(other->p_shiftAndScale.value(), Eigen::Vector2d(2, 3));
  EXPECT_EQ(other->volumeDescriptor().size(), Eigen::Vector3i(8, 8, 8));
  EXPECT_EQ(Eigen::Vector3d(other->volumeDescriptor().matrixToWorld().block<3, 1>(0, 3)), Eigen::Vector3d(1, 2, 3));
  Properties again;
  other->configuration(&again);
  EXPECT_EQ(again, written);

  // The new centre moves image 0 at the next compute.
  other->compute();
  EXPECT_EQ(Eigen::Vector3d(other->reconstruction()->get(0)->matrixToWorld().block<3, 1>(0, 3)),
            Eigen::Vector3d(1, 2, 3));
}

struct StoredNameCase {
  char const* problem;
  char const* solver;
  char const* logged;
};

class StoredNames : public ReconstructionAlgorithmTest, public ::testing::WithParamInterface<StoredNameCase> {};

TEST_P(StoredNames, UnknownNamesFailWithStatusTwo) {
  TESSARIN_REQUIRE_GL();
  auto proj = makeProjections(2, 8);
  auto algo = create(*proj, 8);
  Properties p;
  p.setParam("problem", std::string(GetParam().problem));
  p.setParam("solver", std::string(GetParam().solver));
  Log::ScopedCapture capture;
  algo->configure(&p);
  EXPECT_EQ(algo->solver(), nullptr);
  // Refused as a value that does not parse is, so a host stops before anything is computed (exit code 2).
  auto const refused = p.unparsableKeys();
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0].path, std::string(GetParam().problem).starts_with("NoSuch") ? "problem" : "solver");
  EXPECT_EQ(refused[0].text, std::string(GetParam().problem).starts_with("NoSuch") ? GetParam().problem : GetParam().solver);
  algo->compute();
  EXPECT_EQ(algo->status(), 2);
  EXPECT_TRUE(capture->contains(4, "CT.Reconstruction", GetParam().logged));
  // The choice is refused, and the log says nothing of a replacement.
  EXPECT_FALSE(capture->containsText("reset to")) << GetParam().logged;

  // A valid choice afterwards works again.
  algo->p_problem.setValue("LeastSquaresProblem");
  algo->p_solver.setValue("TestBackprojection");
  algo->compute();
  EXPECT_EQ(algo->status(), 0);
}

INSTANTIATE_TEST_SUITE_P(, StoredNames,
                         ::testing::Values(StoredNameCase{"NoSuchProblem", "TestBackprojection",
                                                          "Unknown optimization problem 'NoSuchProblem'"},
                                           StoredNameCase{"LeastSquaresProblem", "NoSuchSolver",
                                                          "Unknown solver 'NoSuchSolver'"}));

TEST_F(ReconstructionAlgorithmTest, OuterRegionSurroundsTheVolume) {
  TESSARIN_REQUIRE_GL();
  auto proj = makeProjections(2, 8);
  auto algo = create(*proj, 8);
  // Main volume: extent 512 (8 voxels of 64 mm); outer region: extent 1024 in voxels of 8 mm, same centre.
  ImageDescriptorWorld main(ImageDescriptor(PixelType::Float, 8, 8, 8, 1));
  main.setSpacing(Eigen::Vector3d::Constant(64), true);
  algo->setVolumeDescriptor(main);
  ImageDescriptorWorld outer(ImageDescriptor(PixelType::Float, 128, 128, 128, 1));
  outer.setSpacing(Eigen::Vector3d::Constant(8), true);
  algo->setOuterRegionVolumeDescriptor(outer);
  EXPECT_EQ(algo->reconstruction()->size(), 1);  // still off

  int changes = 0;
  algo->volumeGeometryChanged.connect(nullptr, [&] { ++changes; });
  algo->p_regionOfInterestEnabled.setValue(true);
  EXPECT_EQ(changes, 1);
  SharedImageSet* out = algo->reconstruction();
  ASSERT_EQ(out->size(), 2);
  SharedImage* ring = out->get(1);
  EXPECT_EQ(ring->descriptor().size(), Eigen::Vector3i(128, 128, 128));
  EXPECT_TRUE(ring->descriptor().spacing().isApprox(Eigen::Vector3d::Constant(8)));
  auto mask = std::dynamic_pointer_cast<CroppingMask>(ring->mask());
  ASSERT_NE(mask, nullptr);
  EXPECT_EQ(mask->lower(), Eigen::Vector3i(32, 32, 32));
  EXPECT_EQ(mask->upper(), Eigen::Vector3i(32, 32, 32));
  EXPECT_TRUE(mask->inverted());
  // The mask admits exactly the outer voxels outside the main volume.
  EXPECT_FALSE(mask->isInside({32, 64, 64}));
  EXPECT_FALSE(mask->isInside({95, 95, 95}));
  EXPECT_TRUE(mask->isInside({31, 64, 64}));
  EXPECT_TRUE(mask->isInside({96, 64, 64}));
  EXPECT_EQ(ring->mem()->valueAt(0, 0, 0), 0.0);

  algo->p_regionOfInterestEnabled.setValue(false);
  EXPECT_EQ(out->size(), 1);
}

TEST_F(ReconstructionAlgorithmTest, InitialVolumeWithTwoImagesKeepsItsOuterRegion) {
  TESSARIN_REQUIRE_GL();
  auto proj = makeProjections(2, 8);
  auto initial = std::make_unique<SharedImageSet>();
  initial->add(std::make_shared<SharedImage>(std::unique_ptr<MemImage>(TypedImage<float>::create({8, 8, 8}, 1))));
  auto ringMem = TypedImage<float>::create({4, 4, 4}, 1);
  ringMem->pointer()[0] = 5.f;
  initial->add(std::make_shared<SharedImage>(std::unique_ptr<MemImage>(std::move(ringMem))));
  Algorithm* a = nullptr;
  ASSERT_TRUE(ReconstructionAlgorithm::createCompatible(DataList{proj.get(), initial.get()}, &a));
  std::unique_ptr<Algorithm> owner(a);
  auto* algo = static_cast<ReconstructionAlgorithm*>(a);
  EXPECT_TRUE(algo->p_regionOfInterestEnabled.value());
  ASSERT_EQ(algo->reconstruction()->size(), 2);
  EXPECT_EQ(algo->reconstruction()->get(1)->descriptor().size(), Eigen::Vector3i(4, 4, 4));
  EXPECT_EQ(algo->reconstruction()->mem(1)->valueAt(0, 0, 0), 5.0);
  EXPECT_NE(algo->reconstruction()->get(0), initial->get(0));  // a clone, not the caller's image
}

// The outer region of a grid under 128 voxels an axis (the demo's 32^3) spans the same as that of the default
// grid, twice the reconstruction's extent: its spacing is no integer quotient that rounds to 0.
TEST_F(ReconstructionAlgorithmTest, OuterRegionOfASmallGridHasItsSpacing) {
  TESSARIN_REQUIRE_GL();
  auto proj = makeProjections(2, 8);
  Algorithm* a = nullptr;
  ASSERT_TRUE(ReconstructionAlgorithm::createCompatible(DataList{proj.get()}, &a));
  std::unique_ptr<Algorithm> plain(a);
  Eigen::Vector3d const expected = static_cast<ReconstructionAlgorithm*>(a)->outerRegionVolumeDescriptor().spacing();
  ASSERT_GT(expected.minCoeff(), 0);
  auto initial = std::make_unique<SharedImageSet>();
  initial->add(std::make_shared<SharedImage>(std::unique_ptr<MemImage>(TypedImage<float>::create({32, 32, 32}, 1))));
  ASSERT_TRUE(ReconstructionAlgorithm::createCompatible(DataList{proj.get(), initial.get()}, &a));
  std::unique_ptr<Algorithm> owner(a);
  auto* algo = static_cast<ReconstructionAlgorithm*>(a);
  EXPECT_TRUE(algo->outerRegionVolumeDescriptor().spacing().isApprox(expected))
      << algo->outerRegionVolumeDescriptor().spacing().transpose() << " against " << expected.transpose();
  algo->p_regionOfInterestEnabled.setValue(true);
  ASSERT_EQ(algo->reconstruction()->size(), 2);
  EXPECT_GT(algo->reconstruction()->get(1)->descriptor().spacing().minCoeff(), 0);
}

// The output starts over the initial volume's pixels: a run leaves the caller's volume as it was, or, when
// nothing reads it afterwards, takes its pixels over and leaves it without any.
TEST_F(ReconstructionAlgorithmTest, InitialVolumeIsCopiedByARunOrTakenWhenExpendable) {
  TESSARIN_REQUIRE_GL();
  for (bool const expendable : {false, true}) {
    SCOPED_TRACE(expendable ? "expendable" : "kept");
    auto proj = makeProjections(2, 8);
    auto initial = std::make_unique<SharedImageSet>();
    auto mem = TypedImage<float>::create({8, 8, 8}, 1);
    for (std::size_t i = 0; i < mem->elementCount(); ++i) mem->pointer()[i] = float(i % 17) - 3.f;
    initial->add(std::make_shared<SharedImage>(std::unique_ptr<MemImage>(std::move(mem))));
    Algorithm* a = nullptr;
    ASSERT_TRUE(ReconstructionAlgorithm::createCompatible(DataList{proj.get(), initial.get()}, &a));
    std::unique_ptr<Algorithm> owner(a);
    auto* algo = static_cast<ReconstructionAlgorithm*>(a);
    algo->p_regionOfInterestEnabled.setValue(false);
    algo->p_problem.setValue("LeastSquaresProblem");
    algo->p_solver.setValue("TestBackprojection");
    ASSERT_NE(algo->solver(), nullptr);
    algo->setInputsExpendable(expendable);
    algo->compute();
    ASSERT_EQ(algo->status(), 0);
    MemImage const* out = algo->reconstruction()->mem(0);
    ASSERT_NE(out, nullptr);
    EXPECT_GT(out->valueAt(4, 4, 4), 0.0);
    if (expendable) {
      EXPECT_FALSE(initial->get(0)->valid());
      continue;
    }
    auto const* kept = initial->get(0)->typedMem<float>();
    ASSERT_NE(kept, nullptr);
    EXPECT_NE(static_cast<MemImage const*>(kept), out);
    for (std::size_t i = 0; i < kept->elementCount(); ++i) ASSERT_EQ(kept->pointer()[i], float(i % 17) - 3.f) << i;
  }
}

}  // namespace
}  // namespace Tessarin::CT

namespace Tessarin::CT {
namespace {

// Every registered solver, on every problem it accepts, cancelled through the algorithm's progress at its
// first report: the run ends with status 3, hands no volume over and leaves the projections as they were.
TEST_F(ReconstructionAlgorithmTest, EverySolverCancelledHandsNothingOverAndKeepsTheProjections) {
  TESSARIN_REQUIRE_GL();
  struct CancelAtFirstReport : Progress::Listener {
    void progressChanged(Progress const& p, double, std::string const&) override { const_cast<Progress&>(p).cancel(); }
  } cancel;
  int runs = 0;
  for (std::string const& solver : Singleton<SolverFactory>::instance().availableTypes()) {
    if (solver.rfind("Test", 0) == 0) continue;
    for (char const* problem : {"LeastSquaresProblem", "StatisticallyWeightedLeastSquaresProblem"}) {
      SCOPED_TRACE(solver + " on " + problem);
      auto proj = makeProjections(8, 16, 0.5f);
      auto const before = proj->clone();
      auto algo = create(*proj, 8);
      algo->p_problem.setValue(problem);
      algo->p_solver.setValue(solver);
      if (!algo->solver()) continue;  // the solver does not take this problem
      ++runs;
      Progress progress;
      progress.addListener(&cancel);
      algo->setProgress(&progress);
      algo->compute();
      algo->setProgress(nullptr);
      progress.removeListener(&cancel);
      EXPECT_EQ(algo->status(), Algorithm::Cancelled);
      EXPECT_TRUE(algo->takeOutput().empty());
      ASSERT_EQ(proj->size(), before->size());
      for (int k = 0; k < proj->size(); ++k) {
        MemImage const* x = proj->mem(k);
        MemImage const* y = before->mem(k);
        ASSERT_EQ(x->byteSize(), y->byteSize());
        EXPECT_EQ(std::memcmp(x->data(), y->data(), x->byteSize()), 0) << "frame " << k;
      }
    }
  }
  EXPECT_GE(runs, 5) << "FDK, SART, SQS, MLEM and the generalized backprojection at least";
}

}  // namespace
}  // namespace Tessarin::CT
