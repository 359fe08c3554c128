/*
 * Pins down which GUI controller the factory hands out for which CT algorithm. One test fixes the
 * names and order of the factory's table; the other makes an algorithm per case, asks the factory
 * for a controller and sorts the answer by its dynamic type and two flags. The projections, volume
 * and geometry the algorithms refer to are locals of the test body, declared before the case
 * table, so they outlive what is built from them.
 */
#include <gtest/gtest.h>

#include <typeinfo>

#include "Lib/MemImage.h"
#include "Widgets/AlgorithmControllers.h"
#include "geometry/ConeBeamGeometry.h"
#include "geometry/ConeBeamGeometryAlgorithm.h"
#include "geometry/CopyConeBeamGeometryAlgorithm.h"
#include "geometry/GeometryAlgorithm.h"
#include "gui/CTAlgorithmControllerFactory.h"
#include "gui/ConeBeamGeometryController.h"
#include "gui/GeometryAlgorithmController.h"
#include "gui/GuiFixtures.h"
#include "gui/ReconstructionAlgorithmController.h"
#include "gui/ReconstructionDecoratorControllers.h"
#include "corrections/metal/MetalArtifactReduction.h"
#include "corrections/ring/RingArtifactReduction.h"
#include "io/ConeBeamReconLoader.h"
#include "io/NrrdImageIoAlgorithm.h"
#include "geometry/ProjectionMatrixIoAlgorithm.h"
#include "reconstruction/ReconstructionAlgorithm.h"
#include "simulation/SheppLogan.h"
#include "plugin/Registration.h"
#include "support/ShaderRepositoryTest.h"

namespace Tessarin::CT {
namespace {

TEST(CTAlgorithmControllerFactory, TableRowsInOrder) {
  char const* const expected[] = {
      "RingArtifactReduction", "HUCalibrationAlgorithm", "ConeBeamGeometryAlgorithm", "GeometryAlgorithm",
      "ConeBeamCalibration", "ConeBeamCalibrationSimulationAlgorithm", "ConvertToConeBeamData",
      "RadonTransformAlgorithm", "SheppLogan", "ConeBeamSimulation", "CBCTPostProcessing", "Gl2D3DRegistration",
      "Mesh2D3DRegistrationAlgorithm", "Eos2D3DRegistrationAlgorithm", "XRay2D3DRegistrationAlgorithm",
      "ConeBeamReconLoaderExtra", "ConeBeamReconLoaderXml", "NrrdImageIoAlgorithm",
      "ProjectionPreProcessingAlgorithm", "ReconstructionAlgorithm", "MetalArtifactReduction",
      "AutoFocusMotionCompensationAlgorithm", "BeamHardeningCompensation", "ConeBeamForwardAlgorithm",
      "GeometrySelfCalibration", "SyntheticCTFromMeshAlgorithm", "CopyConeBeamGeometryAlgorithm",
      "GridBasedDistortionCorrection", "ProjectionMatrixIoAlgorithm", "SpectralXRaySimulation"};
  auto const& rows = CTAlgorithmControllerFactory::rows();
  // An ASSERT, because the loop indexes `expected` by the table's size: a longer table would read
  // past the array's end.
  ASSERT_EQ(rows.size(), std::size(expected));
  // EXPECT_STREQ compares the characters, not the pointers. The message counts from one, so i = 0
  // is reported as "row 1".
  for (std::size_t i = 0; i < rows.size(); ++i) EXPECT_STREQ(rows[i].algorithmClass, expected[i]) << "row " << i + 1;
  CTAlgorithmControllerFactory factory;
  EXPECT_EQ(factory.name(), "CT");
}

// A type local to this test, so no table row can name it and the factory must answer null.
class ForeignAlgorithm : public Algorithm {
public:
  void compute() override {}
};

// What the test can tell apart by type; None stands for a null controller.
enum class Kind { None, Default, Io, Geometry, GeometryAlgorithm, Reconstruction, Decorator };

class FactoryTest : public Test::ShaderRepositoryTest {
protected:
  static void SetUpTestSuite() {
    // The static function here hides the base's, so the base set-up runs only through this
    // explicit call.
    ShaderRepositoryTest::SetUpTestSuite();
    Registration::registerCTFrameworkComponents();
  }
  void SetUp() override {
    ShaderRepositoryTest::SetUp();
    // Qt widgets need an application object before the first of them is constructed, so it is
    // obtained ahead of each test body.
    GuiTest::qtApp();
  }
};

TEST_F(FactoryTest, EachAlgorithmGetsItsController) {
  auto projections = GuiTest::projections(4);
  auto target = GuiTest::projections(4);
  auto volume = std::make_unique<SharedImageSet>(std::shared_ptr<Image>(MemImage::create(ImageDescriptor(PixelType::Float, 4, 4, 4))));
  ConeBeamGeometry geometry;
  struct Case {
    char const* what;
    std::function<std::unique_ptr<Algorithm>()> make;
    Kind kind;
    // Compared only for controllers that cast to DefaultAlgorithmController and are not of
    // Kind::Io; the other rows leave them at false.
    bool replaceOutput = false, closeAfterCompute = false;
  };
  // The lambdas capture by reference and run later, in the loop below, while the captured locals
  // are still in scope.
  std::vector<Case> cases = {
      {"foreign", [] { return std::make_unique<ForeignAlgorithm>(); }, Kind::None},
      {"base loader", [] { return std::make_unique<ConeBeamReconLoader>(); }, Kind::None},
      {"xml loader", [] { return std::make_unique<ConeBeamReconLoaderXml>(); }, Kind::Io},
      {"nrrd", [] { return std::make_unique<NrrdImageIoAlgorithm>(); }, Kind::Io},
      {"phantom", [] { return std::make_unique<SheppLogan>(); }, Kind::Default, false, false},
      {"ring", [&] { return std::make_unique<RingArtifactReduction>(*volume); }, Kind::Default, true, false},
      {"copy geometry", [&] { return std::make_unique<CopyConeBeamGeometryAlgorithm>(*projections, *target); },
       Kind::Default, false, true},
      {"matrix io", [&] { return std::make_unique<ProjectionMatrixIoAlgorithm>(&geometry); }, Kind::Default, true, false},
      {"legacy geometry", [&] { return std::make_unique<ConeBeamGeometryAlgorithm>(geometry); }, Kind::Geometry},
      {"geometry", [&] { return std::make_unique<GeometryAlgorithm>(*projections); }, Kind::GeometryAlgorithm, true, false},
      {"reconstruction", [&] { return std::make_unique<ReconstructionAlgorithm>(*projections, nullptr); },
       Kind::Reconstruction, true, false},
      {"metal artefacts", [&] { return std::make_unique<MetalArtifactReduction>(*projections, nullptr); },
       Kind::Decorator, true, false},
  };
  CTAlgorithmControllerFactory factory;
  EXPECT_EQ(factory.create(nullptr), nullptr);
  for (auto const& c : cases) {
    // Declared before the controller, so that in each round the controller is destroyed first and
    // never outlives its algorithm.
    std::unique_ptr<Algorithm> a = c.make();
    std::unique_ptr<AlgorithmController> controller(factory.create(a.get()));
    // A dynamic_cast also succeeds for derived types, so the casts go from the special types to
    // DefaultAlgorithmController; asking for that one first would claim each type derived from it.
    // A controller that matches no cast leaves None and fails any case that expects one.
    Kind got = Kind::None;
    if (!controller) got = Kind::None;
    else if (dynamic_cast<AlgorithmReconstructionDecoratorController*>(controller.get())) got = Kind::Decorator;
    else if (dynamic_cast<ReconstructionAlgorithmController*>(controller.get())) got = Kind::Reconstruction;
    else if (dynamic_cast<GeometryAlgorithmController*>(controller.get())) got = Kind::GeometryAlgorithm;
    else if (dynamic_cast<ConeBeamGeometryController*>(controller.get())) got = Kind::Geometry;
    else if (dynamic_cast<IoController*>(controller.get())) got = Kind::Io;
    else if (dynamic_cast<DefaultAlgorithmController*>(controller.get())) got = Kind::Default;
    EXPECT_EQ(got, c.kind) << c.what;
    if (auto* d = dynamic_cast<DefaultAlgorithmController*>(controller.get()); d && got != Kind::Io) {
      EXPECT_EQ(d->replaceOutput(), c.replaceOutput) << c.what;
      EXPECT_EQ(d->closeAfterCompute(), c.closeAfterCompute) << c.what;
    }
    if (controller) { EXPECT_EQ(controller->algorithm(), a.get()) << c.what; }
  }
}

}  // namespace
}  // namespace Tessarin::CT
