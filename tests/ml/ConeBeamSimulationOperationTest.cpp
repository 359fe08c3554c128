// The cone-beam X-ray simulation operation on llvmpipe: path lengths through a cube against the analytic
// length, label footprints against the cube's projected outline, key points, the direction field, the
// intensity conversion, output names and the refused inputs (which leave the item as it was).
#include "ml/ConeBeamSimulationOperation.h"
#include "ml/SimulationFixtures.h"
#include "support/ShaderRepositoryTest.h"

#include "Core/Properties.h"
#include "Lib/Geometry/Pose.h"
#include "simulation/ConeBeamSimulation.h"
#include "ML/DataItem.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace Tessarin::CT {
namespace {

using ML::test::innerCube;
using ML::test::pixel;
using ML::test::sisOf;
using ML::test::volume;

class ConeBeamSimulationOperationTest : public Tessarin::Test::ShaderRepositoryTest {
protected:
  // One frame of 64^2 pixels over a 100 mm detector, single shot: source-detector 1200, source-patient 700.
  void configure(ConeBeamSimulationOperation& op, Properties extra = Properties()) {
    Properties p;
    p.setParam("simulation_preset", 3);
    p.setParam("num_frames", 1);
    p.setParam("width", 64);
    p.setParam("height", 64);
    p.setParam("det_size_x", 100.0);
    p.setParam("det_size_y", 100.0);
    p.copyFrom(extra);
    ASSERT_TRUE(op.configure(p));
  }

  static ML::DataItem cubeItem() {
    ML::DataItem item;
    item.set("ct", volume(32, innerCube(32, 16)));
    return item;
  }
};

TEST_F(ConeBeamSimulationOperationTest, CentralPixelHoldsThePathLengthThroughTheCube) {
  TESSARIN_REQUIRE_GL();
  ConeBeamSimulationOperation op;
  configure(op);
  ML::DataItem item = cubeItem();
  op.process(item);
  auto xray = sisOf(item, "ct");
  ASSERT_TRUE(xray);
  ASSERT_EQ(xray->size(), 1);
  EXPECT_EQ(xray->get(0)->descriptor().size(), Eigen::Vector3i(64, 64, 1));
  EXPECT_EQ(xray->get(0)->descriptor().pixelType(), PixelType::Float);
  // The central ray crosses 16 mm of value 1 (the rays next to it lean by under 0.1 degrees).
  EXPECT_NEAR(pixel(*xray, 0, 31, 31), 16.0, 0.16);
  EXPECT_NEAR(pixel(*xray, 0, 32, 32), 16.0, 0.16);
  // Outside the magnified outline (8 mm * 1200 / 692 = 13.9 mm, 8.9 pixels from the centre) nothing.
  EXPECT_NEAR(pixel(*xray, 0, 2, 32), 0.0, 1e-4);
  EXPECT_NEAR(pixel(*xray, 0, 32, 60), 0.0, 1e-4);
}

TEST_F(ConeBeamSimulationOperationTest, LabelMasksAreTheProjectedFootprint) {
  TESSARIN_REQUIRE_GL();
  ConeBeamSimulationOperation op;
  Properties extra;
  extra.setParam("label_values", std::vector<int>{1, 2});
  configure(op, extra);
  ML::DataItem item = cubeItem();
  auto labels = volume(32, innerCube(32, 16), PixelType::UByte);
  labels->setModality(Data::LABEL);
  auto labelElement = std::make_shared<ML::ImageElement>(labels);
  labelElement->tagAsTarget();
  item.set("labels", labelElement);
  op.process(item);

  auto masks = sisOf(item, "labels");
  ASSERT_TRUE(masks);
  ASSERT_EQ(masks->size(), 1);
  EXPECT_EQ(masks->get(0)->descriptor().channels(), 2);
  EXPECT_EQ(masks->get(0)->descriptor().pixelType(), PixelType::UByte);
  EXPECT_EQ(masks->modality(), Data::LABEL);
  EXPECT_TRUE(item.get("labels")->isTarget());
  // The footprint: a square of half-width 13.9 mm (8.9 pixels) and 10.8 mm (6.9 pixels) for the front face.
  double const halfWidthPx = 8.0 * 1200.0 / 692.0 / (100.0 / 64.0);
  for (int y = 0; y < 64; ++y)
    for (int x = 0; x < 64; ++x) {
      double const dx = std::abs(x + 0.5 - 32.0), dy = std::abs(y + 0.5 - 32.0);
      double const d = std::max(dx, dy);
      if (std::abs(d - halfWidthPx) < 1.0) continue;  // the rim pixels, sampled by the nearest voxel
      EXPECT_EQ(pixel(*masks, 0, x, y, 0), d < halfWidthPx ? 1.0 : 0.0) << x << "," << y;
      EXPECT_EQ(pixel(*masks, 0, x, y, 1), 0.0) << "label 2 is absent";
    }
}

TEST_F(ConeBeamSimulationOperationTest, CubeCentreKeyPointLandsAtTheDetectorCentre) {
  TESSARIN_REQUIRE_GL();
  ConeBeamSimulationOperation op;
  configure(op);
  ML::DataItem item = cubeItem();
  item.set("points", std::make_shared<ML::KeypointsElement>(std::make_shared<ML::KeypointSet>(
                         std::vector<ML::KeypointSet::Frame>{{Eigen::Vector3d::Zero(), Eigen::Vector3d(4, 0, 0)}})));
  op.process(item);
  auto* points = dynamic_cast<ML::KeypointsElement*>(item.get("points").get());
  ASSERT_TRUE(points && points->keypoints());
  ASSERT_EQ(points->keypoints()->size(), 1);
  auto const& f = points->keypoints()->frame(0);
  ASSERT_EQ(f.size(), 2u);
  EXPECT_NEAR(f[0].x(), 0.0, 1e-6);
  EXPECT_NEAR(f[0].y(), 0.0, 1e-6);
  EXPECT_EQ(f[0].z(), 0.0);
  // The point 4 mm along the volume's x axis: the single shot's model matrix turns that axis into the frame of
  // the detector (x, rows, central ray). Its part across the beam lands magnified by 1200 / 700 on the detector;
  // a part along the beam alone would land at the centre.
  ConeBeamSimulation sim(*sisOf(item, "ct")->get(0), nullptr);
  sim.p_geometryPreset = ConeBeamSimulation::SingleShot;
  Eigen::Vector3d const inFrame = sim.geometry().modelMatrix(0, 1).block<3, 3>(0, 0) * Eigen::Vector3d(4, 0, 0);
  double const across = inFrame.head<2>().norm();
  ASSERT_TRUE(std::abs(inFrame.z()) < 1e-9 || across < 1e-9) << inFrame.transpose() << ": the axis is oblique";
  EXPECT_NEAR(f[1].head<2>().norm(), across * 1200.0 / 700.0, 0.05) << inFrame.transpose();
}

TEST_F(ConeBeamSimulationOperationTest, DirectionFieldOfTheIdentityPose) {
  TESSARIN_REQUIRE_GL();
  ConeBeamSimulationOperation op;
  Properties extra;
  extra.setParam("direction_field_name", std::string("dirs"));
  extra.setParam("replace", false);
  // This offset turns the single shot's frame so that its model matrix is the identity: the volume's x axis
  // runs along the detector's x, its y axis along the detector's rows, its z axis along the central ray.
  Eigen::Vector3d const offset(90.0, 0.0, 180.0);
  extra.setParam("offset_rot", offset);
  ML::DataItem item = cubeItem();
  {
    ConeBeamSimulation sim(*sisOf(item, "ct")->get(0), nullptr);
    sim.p_geometryPreset = ConeBeamSimulation::SingleShot;
    Eigen::Matrix4d pose = Eigen::Matrix4d::Identity();
    pose.block<3, 3>(0, 0) = Pose::eulerToMat(offset);
    sim.geometry().setIsoMatrix(pose.inverse());
    Eigen::Matrix3d const model = sim.geometry().modelMatrix(0, 1).block<3, 3>(0, 0);
    ASSERT_TRUE(model.isApprox(Eigen::Matrix3d::Identity(), 1e-12)) << model;
  }
  configure(op, extra);
  op.process(item);
  ASSERT_TRUE(item.get("ct"));
  ASSERT_TRUE(item.get("ct_xray"));
  auto* dirs = dynamic_cast<ML::VectorElement*>(item.get("dirs").get());
  ASSERT_TRUE(dirs);
  ASSERT_EQ(dirs->sis()->size(), 1);
  ASSERT_EQ(dirs->sis()->get(0)->descriptor().channels(), 12);
  // Each direction is (column x, -column y) of the model matrix over the column's length: D0 = (1, 0),
  // D1 = (0, -1), D2 = (0, 0); then the complex squares D0^2 = (1, 0), D2^2 = (0, 0), D1^2 = (-1, 0).
  double const expected[12] = {1, 0, 0, -1, 0, 0, 1, 0, 0, 0, -1, 0};
  for (int c = 0; c < 12; ++c) EXPECT_NEAR(pixel(*dirs->sis(), 0, 0, 0, c), expected[c], 1e-6) << c;
}

TEST_F(ConeBeamSimulationOperationTest, IntensityConversionMapsMaxToInverseEAndZeroToOne) {
  TESSARIN_REQUIRE_GL();
  ConeBeamSimulationOperation op;
  Properties extra;
  extra.setParam("log_converted_projections", false);
  configure(op, extra);
  ML::DataItem item = cubeItem();
  op.process(item);
  auto xray = sisOf(item, "ct");
  double maxValue = 0.0, minValue = 2.0;
  for (int y = 0; y < 64; ++y)
    for (int x = 0; x < 64; ++x) {
      maxValue = std::max(maxValue, pixel(*xray, 0, x, y));
      minValue = std::min(minValue, pixel(*xray, 0, x, y));
    }
  EXPECT_NEAR(minValue, std::exp(-1.0), 1e-6);
  EXPECT_NEAR(pixel(*xray, 0, 2, 2), 1.0, 1e-6);
  EXPECT_NEAR(maxValue, 1.0, 1e-6);
}

TEST_F(ConeBeamSimulationOperationTest, EmptyVolumeGivesFullIntensityNotNaN) {
  TESSARIN_REQUIRE_GL();
  ConeBeamSimulationOperation op;
  Properties extra;
  extra.setParam("log_converted_projections", false);
  configure(op, extra);
  ML::DataItem item;
  item.set("ct", volume(32, [](int, int, int) { return 0.0; }));
  op.process(item);
  auto xray = sisOf(item, "ct");
  EXPECT_EQ(pixel(*xray, 0, 32, 32), 1.0);
}

TEST_F(ConeBeamSimulationOperationTest, RelativeDetectorHeight) {
  TESSARIN_REQUIRE_GL();
  ConeBeamSimulationOperation op;
  Properties extra;
  extra.setParam("det_size_x", 400.0);
  extra.setParam("det_size_y", 0.5);
  extra.setParam("detSizeY_is_relative", true);
  configure(op, extra);
  ML::DataItem item = cubeItem();
  op.process(item);
  // Pixel spacing follows the detector: 400 / 64 by 200 / 64.
  auto xray = sisOf(item, "ct");
  EXPECT_NEAR(xray->get(0)->descriptor().spacing().x(), 400.0 / 64, 1e-9);
  EXPECT_NEAR(xray->get(0)->descriptor().spacing().y(), 200.0 / 64, 1e-9);
}

TEST_F(ConeBeamSimulationOperationTest, SecondItemIsProjectedWithItsOwnVolume) {
  TESSARIN_REQUIRE_GL();
  ConeBeamSimulationOperation op;
  configure(op);
  ML::DataItem first = cubeItem();
  op.process(first);
  ML::DataItem second;
  second.set("ct", volume(32, innerCube(32, 8, 2.0)));
  op.process(second);
  // 8 mm of value 2.
  EXPECT_NEAR(pixel(*sisOf(second, "ct"), 0, 31, 31), 16.0, 0.16);
  EXPECT_NEAR(pixel(*sisOf(second, "ct"), 0, 26, 31), 0.0, 1e-4);
}

struct Refusal {
  char const* what;
  std::function<void(ML::DataItem&, Properties&)> setup;
  char const* message;
};

TEST_F(ConeBeamSimulationOperationTest, RefusedInputsLeaveTheItemAsItWas) {
  TESSARIN_REQUIRE_GL();
  auto twoFramePoints = [] {
    return std::make_shared<ML::KeypointsElement>(std::make_shared<ML::KeypointSet>(
        std::vector<ML::KeypointSet::Frame>{{Eigen::Vector3d::Zero()}, {Eigen::Vector3d::Zero()}}));
  };
  std::vector<Refusal> const cases = {
      {"no image", [](ML::DataItem& i, Properties&) { i.pop("ct"); }, "Need at least one image element"},
      {"only a label map",
       [](ML::DataItem& i, Properties&) {
         auto labels = volume(32, innerCube(32, 16), PixelType::UByte);
         labels->setModality(Data::LABEL);
         i.pop("ct");
         i.set("labels", labels);
       },
       "Need at least one non-label image element: give a CT volume (one 3-D image that is not a label map)"},
      {"a stack of 2-D frames",
       [](ML::DataItem& i, Properties&) {
         auto frames = std::make_shared<SharedImageSet>();
         for (int k = 0; k < 3; ++k)
           frames->add(std::make_shared<SharedImage>(
               MemImage::create(ImageDescriptor(PixelType::Float, Eigen::Vector3i(8, 8, 1), 1))));
         i.pop("ct");
         i.set("frames", frames);
       },
       "Need at least one non-label image element: give a CT volume (one 3-D image that is not a label map)"},
      {"two-frame key points", [&](ML::DataItem& i, Properties&) { i.set("points", twoFramePoints()); },
       "Keypoints element must have exactly one frame"},
      {"missing centre element", [](ML::DataItem&, Properties& p) { p.setParam("keypoints_field_name", std::string("c")); },
       "Keypoints element not found"},
      {"no frames", [](ML::DataItem&, Properties& p) { p.setParam("num_frames", 0); },
       "Number of frames must be at least 1"},
      // A volume of NaN gave frames of NaN and a success.
      {"a volume of NaN",
       [](ML::DataItem& i, Properties&) {
         i.pop("ct");
         i.set("ct", volume(32, [](int, int, int) { return std::nan(""); }));
       },
       "The volume 'ct' holds no finite values (they are NaN or infinite): nothing to project"},
      {"a volume holding an infinity",
       [](ML::DataItem& i, Properties&) {
         i.pop("ct");
         i.set("ct", volume(32, [](int x, int, int) { return x == 3 ? std::numeric_limits<double>::infinity() : 1.0; }));
       },
       "The volume 'ct' holds no finite values (they are NaN or infinite): nothing to project"},
      {"no label values",
       [](ML::DataItem& i, Properties& p) {
         auto labels = volume(32, innerCube(32, 16), PixelType::UByte);
         labels->setModality(Data::LABEL);
         i.set("labels", labels);
         p.setParam("label_values", std::vector<int>{});
       },
       "Label values must not be empty"},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.what);
    ConeBeamSimulationOperation op;
    ML::DataItem item = cubeItem();
    Properties p;
    c.setup(item, p);
    configure(op, p);
    std::vector<std::pair<std::string, ML::DataElement*>> before;
    for (auto const& [n, e] : item.elements()) before.emplace_back(n, e.get());
    try {
      op.process(item);
      ADD_FAILURE() << "no error";
    } catch (ML::OperationException const& e) {
      EXPECT_EQ(std::string(e.what()), std::string("[ML.ConeBeamSimulationOperation] ") + c.message);
    }
    std::vector<std::pair<std::string, ML::DataElement*>> after;
    for (auto const& [n, e] : item.elements()) after.emplace_back(n, e.get());
    EXPECT_EQ(before, after);
  }
}

}  // namespace
}  // namespace Tessarin::CT
