// The CBCT acquisition operation on llvmpipe: the FDK result of a small Shepp-Logan head against the
// phantom resampled onto the same grid, the field-of-view crop against the CropFan leaf, the wire's
// reproducibility under a seed, the grid size, and the refused inputs (which change nothing).
#include "ml/SimulateCBCTOperation.h"
#include "ml/SimulationFixtures.h"
#include "support/ShaderRepositoryTest.h"

#include "Core/Properties.h"
#include "plugin/Registration.h"
#include "Lib/DataList.h"
#include "simulation/SheppLogan.h"

#include <gtest/gtest.h>

#include <functional>

#include <cmath>

namespace Tessarin::CT {
namespace {

using ML::test::sisOf;
using ML::test::volume;

std::shared_ptr<SharedImageSet> sheppLogan32() {
  SheppLogan phantom;
  phantom.setParameters(0, 5126u, 32, 32.0, 0.0, 0);
  phantom.compute();
  std::shared_ptr<SharedImageSet> set = phantom.takeOutput().extractFirstImage();
  if (set) set->get(0)->setMatrixToWorld(Eigen::Matrix4d::Identity());
  return set;
}

double correlation(std::vector<double> const& a, std::vector<double> const& b) {
  double ma = 0, mb = 0;
  for (std::size_t i = 0; i < a.size(); ++i) ma += a[i], mb += b[i];
  ma /= a.size(), mb /= b.size();
  double sab = 0, saa = 0, sbb = 0;
  for (std::size_t i = 0; i < a.size(); ++i)
    sab += (a[i] - ma) * (b[i] - mb), saa += (a[i] - ma) * (a[i] - ma), sbb += (b[i] - mb) * (b[i] - mb);
  return sab / std::sqrt(saa * sbb);
}

class SimulateCBCTOperationTest : public Tessarin::Test::ShaderRepositoryTest {
protected:
  static void SetUpTestSuite() {
    ShaderRepositoryTest::SetUpTestSuite();
    Registration::registerCTFrameworkComponents();
  }

  static void configure(SimulateCBCTOperation& op, bool reconstruct, bool artifacts = false, int frames = 36) {
    Properties p;
    p.setParam("reconSize", 32.0);
    p.setParam("num_frames", frames);
    p.setParam("reconstruct", reconstruct);
    p.setParam("artifacts", artifacts);
    ASSERT_TRUE(op.configure(p));
  }
};

TEST_F(SimulateCBCTOperationTest, ReconstructionFollowsThePhantomInsideTheFieldOfView) {
  TESSARIN_REQUIRE_GL();
  auto phantom = sheppLogan32();
  ASSERT_TRUE(phantom);
  SimulateCBCTOperation op;
  configure(op, true);
  ML::DataItem item;
  item.set("ct", phantom);
  op.process(item);
  auto rec = sisOf(item, "ct");
  ASSERT_TRUE(rec);
  ASSERT_NE(rec.get(), phantom.get());
  ASSERT_EQ(rec->size(), 1);
  EXPECT_EQ(rec->get(0)->descriptor().size(), Eigen::Vector3i(32, 32, 32));
  // The grid spans reconSize with the phantom's spacing.
  EXPECT_NEAR(rec->get(0)->descriptor().spacing().x(), 1.0, 1e-12);

  std::vector<double> a, b;
  MemImage const* r = rec->get(0)->mem();
  MemImage const* p = phantom->get(0)->mem();
  // Inside a centred ball of radius 12 voxels: well within the scanner's field of view.
  for (int z = 0; z < 32; ++z)
    for (int y = 0; y < 32; ++y)
      for (int x = 0; x < 32; ++x) {
        Eigen::Vector3d const c = Eigen::Vector3d(x, y, z) - Eigen::Vector3d::Constant(15.5);
        if (c.norm() > 12) continue;
        a.push_back(r->valueAt(x, y, z));
        b.push_back(p->valueAt(x, y, z));
      }
  EXPECT_GT(correlation(a, b), 0.9);
}

TEST_F(SimulateCBCTOperationTest, ResampledVolumeIsZeroOutsideTheFieldOfView) {
  TESSARIN_REQUIRE_GL();
  // A narrow detector (20 mm high) gives a field of view that the 32 mm cube overfills in z.
  SimulateCBCTOperation op;
  Properties p;
  p.setParam("reconSize", 32.0);
  p.setParam("num_frames", 8);
  p.setParam("det_size_y", 20.0);
  ASSERT_TRUE(op.configure(p));
  ML::DataItem item;
  item.set("ct", volume(32, [](int, int, int) { return 1.0; }));
  auto labels = volume(32, [](int, int, int) { return 3.0; }, PixelType::UByte);
  labels->setModality(Data::LABEL);
  auto target = std::make_shared<ML::ImageElement>(labels);
  target->tagAsTarget();
  item.set("labels", target);
  op.process(item);
  auto out = sisOf(item, "ct");
  auto lab = sisOf(item, "labels");
  EXPECT_EQ(lab->get(0)->descriptor().pixelType(), PixelType::UByte);
  // Inside: the centre keeps its value; outside the cone (top and bottom slices): 0.
  EXPECT_NEAR(out->get(0)->mem()->valueAt(16, 16, 16), 1.0, 1e-5);
  EXPECT_EQ(lab->get(0)->mem()->valueAt(16, 16, 16), 3.0);
  EXPECT_EQ(out->get(0)->mem()->valueAt(16, 16, 0), 0.0);
  EXPECT_EQ(out->get(0)->mem()->valueAt(16, 16, 31), 0.0);
  EXPECT_EQ(lab->get(0)->mem()->valueAt(16, 16, 0), 0.0);
}

TEST_F(SimulateCBCTOperationTest, UncroppedTargetsAreZeroWhereNoRayPasses) {
  TESSARIN_REQUIRE_GL();
  SimulateCBCTOperation op;
  Properties p;
  p.setParam("reconSize", 32.0);
  p.setParam("num_frames", 8);
  p.setParam("det_size_y", 20.0);
  p.setParam("reconstruct", true);
  p.setParam("crop_fan", false);
  ASSERT_TRUE(op.configure(p));
  ML::DataItem item;
  item.set("ct", volume(32, ML::test::innerCube(32, 8)));
  // Stored 250 in u8: ray counts in the label's own type would have wrapped or saturated.
  auto labels = volume(32, [](int, int, int) { return 250.0; }, PixelType::UByte);
  labels->setModality(Data::LABEL);
  auto target = std::make_shared<ML::ImageElement>(labels);
  target->tagAsTarget();
  item.set("labels", target);
  op.process(item);
  auto lab = sisOf(item, "labels");
  EXPECT_EQ(lab->get(0)->descriptor().pixelType(), PixelType::UByte);
  EXPECT_EQ(lab->get(0)->mem()->valueAt(16, 16, 16), 250.0);
  // A 20 mm detector at magnification 1200 / 700 covers about +-5.8 mm at the axis: slices 0 and 31 see no ray.
  EXPECT_EQ(lab->get(0)->mem()->valueAt(16, 16, 0), 0.0);
  EXPECT_EQ(lab->get(0)->mem()->valueAt(16, 16, 31), 0.0);
}

TEST_F(SimulateCBCTOperationTest, SeededWireIsReproducible) {
  TESSARIN_REQUIRE_GL();
  auto run = [&](bool artifacts = true) {
    SimulateCBCTOperation op;
    configure(op, true, artifacts, 6);
    op.seedRandomEngine(7);
    ML::DataItem item;
    item.set("ct", volume(32, ML::test::innerCube(32, 16, 0.2)));
    op.process(item);
    return ML::test::sisOf(item, "ct");
  };
  auto first = run(), second = run();
  MemImage const* a = first->get(0)->mem();
  MemImage const* b = second->get(0)->mem();
  ASSERT_EQ(a->elementCount(), b->elementCount());
  double diff = 0;
  for (std::size_t i = 0; i < a->elementCount(); ++i) diff = std::max(diff, std::abs(a->elementAsDouble(i) - b->elementAsDouble(i)));
  EXPECT_LT(diff, 1e-4);
  // The wire is there: without it the reconstruction differs.
  auto clean = run(false);
  MemImage const* c = clean->get(0)->mem();
  double wire = 0;
  for (std::size_t i = 0; i < a->elementCount(); ++i) wire = std::max(wire, std::abs(a->elementAsDouble(i) - c->elementAsDouble(i)));
  EXPECT_GT(wire, 0.05);
}

// The grid: ceil(reconSize / s) voxels of the volume's spacing s, centred on the volume. A volume whose value
// is its world x (trilinear sampling keeps a linear function) shows each output voxel's world position.
TEST_F(SimulateCBCTOperationTest, GridSpansReconSizeAtTheVolumesSpacing) {
  TESSARIN_REQUIRE_GL();
  for (double spacing : {0.5, 2.0}) {
    SCOPED_TRACE(spacing);
    int const nIn = int(std::lround(24.0 / spacing));
    double const half = 0.5 * (nIn - 1);
    SimulateCBCTOperation op;
    Properties p;
    p.setParam("reconSize", 15.0);
    p.setParam("num_frames", 4);
    p.setParam("crop_fan", false);
    ASSERT_TRUE(op.configure(p));
    ML::DataItem item;
    item.set("ct", volume(nIn, [&](int x, int, int) { return (x - half) * spacing; }, PixelType::Float, spacing));
    op.process(item);
    auto out = sisOf(item, "ct");
    ASSERT_TRUE(out);
    int const n = int(std::ceil(15.0 / spacing));  // 30 at 0.5, 8 at 2
    ASSERT_EQ(out->get(0)->descriptor().size(), Eigen::Vector3i(n, n, n));
    EXPECT_DOUBLE_EQ(out->get(0)->descriptor().spacing().x(), spacing);
    MemImage const* m = out->get(0)->mem();
    for (int i : {0, n / 3, n / 2, n - 1})
      for (int j : {0, n - 1})
        EXPECT_NEAR(m->valueAt(i, j, n / 2), (i - 0.5 * (n - 1)) * spacing, 1e-4) << i << " " << j;
  }
}

// With a reconstruction and "crop_fan", nothing outside the scanner's field of view keeps a value. A ray of the
// circular scan (source 700 mm from the axis, detector 1200 mm from the source, 20 mm high) reaches height
// |z| <= 10 * (700 + rho) / 1200 at distance rho from the axis at most; every voxel above that is 0.
TEST_F(SimulateCBCTOperationTest, ReconstructionIsZeroOutsideTheFieldOfViewOverTheWholeVolume) {
  TESSARIN_REQUIRE_GL();
  SimulateCBCTOperation op;
  Properties p;
  p.setParam("reconSize", 32.0);
  p.setParam("num_frames", 12);
  p.setParam("det_size_y", 20.0);
  p.setParam("reconstruct", true);
  ASSERT_TRUE(op.configure(p));
  ML::DataItem item;
  item.set("ct", volume(32, [](int, int, int) { return 1.0; }));
  op.process(item);
  auto out = sisOf(item, "ct");
  ASSERT_TRUE(out);
  MemImage const* m = out->get(0)->mem();
  ASSERT_EQ(m->width(), 32);
  int outside = 0, lit = 0, nonzeroInside = 0;
  for (int z = 0; z < 32; ++z)
    for (int y = 0; y < 32; ++y)
      for (int x = 0; x < 32; ++x) {
        double const rho = std::hypot(x - 15.5, y - 15.5), height = std::abs(z - 15.5);
        double const v = m->valueAt(x, y, z);
        if (height > 10.0 * (700.0 + rho) / 1200.0) {
          ++outside;
          if (v != 0.0) ++lit;
        } else if (height < 2.0 && rho < 8.0 && v != 0.0) {
          ++nonzeroInside;
        }
      }
  EXPECT_GT(outside, 32 * 32 * 16);
  EXPECT_EQ(lit, 0) << "voxels no ray reaches that hold a value";
  EXPECT_GT(nonzeroInside, 500);
}

struct CbctRefusal {
  char const* what;
  std::function<void(ML::DataItem&, Properties&)> setup;
  char const* message;
};

TEST_F(SimulateCBCTOperationTest, RefusedInputsLeaveTheItemAsItWas) {
  TESSARIN_REQUIRE_GL();
  auto points = [](int frames, int perFrame) {
    std::vector<ML::KeypointSet::Frame> f(frames, ML::KeypointSet::Frame(perFrame, Eigen::Vector3d::Zero()));
    return std::make_shared<ML::KeypointsElement>(std::make_shared<ML::KeypointSet>(f));
  };
  std::vector<CbctRefusal> const cases = {
      {"two key-point elements",
       [&](ML::DataItem& i, Properties&) {
         i.set("a", points(1, 1));
         i.set("b", points(1, 1));
       },
       "Invalid number of input keypoints elements, expected 1 only"},
      {"batch of two",
       [](ML::DataItem& i, Properties&) {
         auto two = volume(8, [](int, int, int) { return 1.0; });
         two->add(std::shared_ptr<SharedImage>(two->get(0)->clone()));
         i.set("two", two);
       },
       "Invalid input image batch size, expected 1 only: give a volume (one 3-D image per element)"},
      {"no image", [](ML::DataItem& i, Properties&) { i.pop("ct"); }, "No input image element found"},
      {"two key-point frames", [&](ML::DataItem& i, Properties&) { i.set("a", points(2, 1)); },
       "Invalid number of keypoints elements, expected 1 only"},
      {"two key points", [&](ML::DataItem& i, Properties&) { i.set("a", points(1, 2)); },
       "Invalid number of keypoints channels, expected 1 only"},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.what);
    SimulateCBCTOperation op;
    ML::DataItem item;
    item.set("ct", volume(8, [](int, int, int) { return 1.0; }));
    Properties p;
    p.setParam("reconSize", 8.0);
    p.setParam("num_frames", 4);
    c.setup(item, p);
    ASSERT_TRUE(op.configure(p));
    std::vector<std::pair<std::string, SharedImageSet*>> before;
    for (auto const& [n, e] : item.elements())
      before.emplace_back(n, dynamic_cast<ML::SISBasedElement*>(e.get()) ? static_cast<ML::SISBasedElement&>(*e).sis().get() : nullptr);
    try {
      op.process(item);
      ADD_FAILURE() << "no error";
    } catch (ML::OperationException const& e) {
      EXPECT_EQ(std::string(e.what()), std::string("[ML.SimulateCBCTOperation] ") + c.message);
    }
    std::vector<std::pair<std::string, SharedImageSet*>> after;
    for (auto const& [n, e] : item.elements())
      after.emplace_back(n, dynamic_cast<ML::SISBasedElement*>(e.get()) ? static_cast<ML::SISBasedElement&>(*e).sis().get() : nullptr);
    EXPECT_EQ(before, after);
  }
  // No frames or no grid are refused when configured, naming the key (tests/app/MLRunTest.cpp); set on the
  // operation itself they are still refused when it runs.
  struct Direct {
    char const* what;
    std::function<void(SimulateCBCTOperation&)> set;
    char const* message;
  };
  for (Direct const& c : std::vector<Direct>{
           {"no frames", [](SimulateCBCTOperation& op) { op.p_numFrames.setValue(0); },
            "Failed to compute cone beam simulation"},
           {"empty grid", [](SimulateCBCTOperation& op) { op.p_reconSize.setValue(0.0); }, "Invalid reconstruction size"}}) {
    SCOPED_TRACE(c.what);
    SimulateCBCTOperation op;
    ML::DataItem item;
    item.set("ct", volume(8, [](int, int, int) { return 1.0; }));
    Properties p;
    p.setParam("reconSize", 8.0);
    p.setParam("num_frames", 4);
    ASSERT_TRUE(op.configure(p));
    c.set(op);
    try {
      op.process(item);
      ADD_FAILURE() << "no error";
    } catch (ML::OperationException const& e) {
      EXPECT_EQ(std::string(e.what()), std::string("[ML.SimulateCBCTOperation] ") + c.message);
    }
  }
}

}  // namespace
}  // namespace Tessarin::CT
