// Volume post-processing on llvmpipe: the field-of-view crop modes on a volume of ones, margins, settings,
// configuration and failures.
#include "reconstruction/CBCTPostProcessing.h"

#include "Core/Log.h"
#include "Core/Properties.h"
#include "Core/Resource.h"
#include "Lib/SharedImage.h"
#include "Lib/SharedImageSet.h"
#include "Lib/TypedImage.h"
#include "geometry/ConeBeamMetadata.h"
#include "geometry/ConeBeamUtils.h"
#include "plugin/Repository_TessarinCT.h"
#include "support/GlContext.h"
#include "support/ShaderRepositoryTest.h"

#include <gtest/gtest.h>

#include <cmath>

namespace Tessarin::CT {
namespace cbct_post_processing_test {

// Half cone angle atan(10 / 400): at the axis, 200 mm from the source, the cone spans z = -5 .. 5 mm.
std::unique_ptr<SharedImageSet> makeProjections() {
  // Four blank 8 x 8 frames are enough, since the crop tests look at the scan's geometry and the
  // volume, not at projection values. The pixel spacing has to agree with the detector size set
  // below: 8 pixels x 2.5 mm = 20 mm.
  auto set = Utils::makeConeBeamData();
  for (int f = 0; f < 4; ++f) {
    auto mem = TypedImage<float>::create(Eigen::Vector3i(8, 8, 1), 1);
    mem->setSpacing(Eigen::Vector3d(2.5, 2.5, 1.0), true);
    set->add(std::make_shared<SharedImage>(std::unique_ptr<MemImage>(std::move(mem))));
  }
  auto& g = ConeBeamMetadata::get(*set)->geometry();
  // These numbers fix every expected cone value in the tests: half the detector is 10 mm at 400
  // mm, so at 200 mm the cone reaches 10 * 200 / 400 = 5 mm above and below the centre. Changing
  // one of them moves the slices that the crop tests expect to be cut.
  g.sourceDetDistance = 400;
  g.sourcePatDistance = 200;
  g.detSizeX = 20;
  g.detSizeY = 20;
  g.angleRange = 360;
  g.useMatrices = false;
  return set;
}

/// 32 x 32 x 32 ones with 1 mm voxels: x, y, z in -15.5 .. 15.5 mm.
std::unique_ptr<SharedImageSet> makeOnes() {
  auto mem = TypedImage<float>::create(Eigen::Vector3i(32, 32, 32), 1);
  mem->setSpacing(Eigen::Vector3d::Ones(), true);
  std::fill(mem->pointer(), mem->pointer() + mem->elementCount(), 1.f);
  auto set = std::make_unique<SharedImageSet>(std::make_shared<SharedImage>(std::unique_ptr<MemImage>(std::move(mem))));
  set->setModality(Data::CT);
  return set;
}

class CBCTPostProcessingTest : public Tessarin::Test::ShaderRepositoryTest {};

// One crop setting with the voxel values it must leave. The input is 1 everywhere, so an expected
// 0 means cut and 1 means kept.
struct CropCase {
  CBCTPostProcessing::CropFanMode mode;
  // A fraction of the half width of the volume: 0.9 gives 0.9 * 16 = 14.4 mm, which lies between
  // the two radii probed, 11.5 and 15.5 mm. 0 leaves the slice uncut out to its corners.
  double radius;
  // Expected values: far from the axis in the central slice, at the axis in the central, top and bottom slices.
  double outer, centre, top, bottom;
};

class CropModes : public CBCTPostProcessingTest, public ::testing::WithParamInterface<CropCase> {};

TEST_P(CropModes, CropVolumeOfOnes) {
  TESSARIN_REQUIRE_GL();
  CropCase const c = GetParam();
  auto proj = makeProjections();
  auto vol = makeOnes();
  vol->gl(0);  // the pass works on the GPU copy
  CBCTPostProcessing algo(*vol, *proj);
  algo.setCropFanMode(c.mode);
  algo.setCropRadius(c.radius);
  algo.compute();
  ASSERT_EQ(algo.status(), 0);
  MemImage const* m = vol->mem(0);
  ASSERT_NE(m, nullptr);
  ASSERT_EQ(m->descriptor().size(), Eigen::Vector3i(32, 32, 32));
  EXPECT_EQ(m->valueAt(0, 16, 16), c.outer) << "15.5 mm from the axis";
  EXPECT_EQ(m->valueAt(4, 16, 16), 1.0) << "11.5 mm from the axis";
  EXPECT_EQ(m->valueAt(16, 16, 16), c.centre);
  // Slice 31 lies at z = 15.5 mm and slice 0 at -15.5 mm, both far outside the 5 mm cone, so each
  // shows whether its side of the fan crop is active.
  EXPECT_EQ(m->valueAt(16, 16, 31), c.top);
  EXPECT_EQ(m->valueAt(16, 16, 0), c.bottom);
  // Slices 20 and 11 lie at z = 4.5 and -4.5 mm, just within the 5 mm limit, so a cone computed
  // slightly too narrow fails here in the fan modes.
  EXPECT_EQ(m->valueAt(16, 16, 20), 1.0) << "inside the cone";
  EXPECT_EQ(m->valueAt(16, 16, 11), 1.0) << "inside the cone";
}

// The radius and the fan mode are varied separately as well as together, so a radius of 0 must not
// switch off the cone crop, nor NONE the radial one. The one-sided modes must leave the opposite
// end slice at 1.
INSTANTIATE_TEST_SUITE_P(, CropModes,
                         ::testing::Values(CropCase{CBCTPostProcessing::NONE, 0.0, 1, 1, 1, 1},
                                           CropCase{CBCTPostProcessing::NONE, 0.9, 0, 1, 1, 1},
                                           CropCase{CBCTPostProcessing::BOTH, 0.9, 0, 1, 0, 0},
                                           CropCase{CBCTPostProcessing::BOTH, 0.0, 1, 1, 0, 0},
                                           CropCase{CBCTPostProcessing::TOPONLY, 0.9, 0, 1, 0, 1},
                                           CropCase{CBCTPostProcessing::BOTTOMONLY, 0.9, 0, 1, 1, 0}));

TEST(CBCTPostProcessingSettings, RadiusAndDefines) {
  auto proj = makeProjections();
  auto vol = makeOnes();
  CBCTPostProcessing algo(*vol, *proj);
  Eigen::Vector3d const extent(32, 32, 32);

  // No fan mode has been set yet, so this block also pins the default, which limits the cone on
  // both sides. Radius 0 becomes sqrt(0.5) of the extent: 0.7071 * 32 = 22.6 mm, the distance from
  // the axis to a slice's corner.
  algo.setCropRadius(0.0);
  CBCTPostProcessing::CropSettings s = algo.cropSettings(extent);
  EXPECT_EQ(s.radius, 0.7071067811865476);
  EXPECT_EQ(s.defines, "#define CROP_FAN\n");
  EXPECT_NEAR(s.phiMax, std::atan2(10.0, 400.0), 1e-7);
  EXPECT_NEAR(s.phiMin, -std::atan2(10.0, 400.0), 1e-7);
  EXPECT_EQ(s.srcPatDist, 200);

  // The sign only selects the CROP_REAR define; the radius itself is |-0.9| / 2 = 0.45 of the
  // extent. The comparison is exact, so the literal has to stay a float.
  algo.setCropRadius(-0.9);
  algo.setCropFanMode(CBCTPostProcessing::NONE);
  s = algo.cropSettings(extent);
  EXPECT_EQ(s.radius, 0.45f);
  EXPECT_EQ(s.defines, "#define CROP_REAR\n");
  EXPECT_EQ(s.phiMin, 0.f);

  // With only the top cropped, the lower bound opens to -pi, an angle no voxel falls below.
  algo.setCropFanMode(CBCTPostProcessing::TOPONLY);
  s = algo.cropSettings(extent);
  EXPECT_NEAR(s.phiMin, -M_PI, 1e-6);
}

TEST_F(CBCTPostProcessingTest, MarginsCutVoxelsAndKeepTheRestInPlace) {
  TESSARIN_REQUIRE_GL();
  auto proj = makeProjections();
  auto vol = makeOnes();
  // A marker in the first voxel that survives the lower x margin of 2; it must end up at index (0,
  // 0, 0).
  vol->mem(0)->setElementFromDouble(vol->mem(0)->elementIndex(2, 0, 0, 0), 7.0);
  vol->get(0)->setDirtyMem();
  CBCTPostProcessing algo(*vol, *proj);
  algo.setCropFanMode(CBCTPostProcessing::NONE);
  algo.setCropRadius(0);
  algo.setCropMargins({2, 0, 0}, {0, 4, 1});
  // Has to be read before compute(), which crops the volume in place and thereby renumbers its
  // voxels.
  Eigen::Vector3d const before = vol->get(0)->pixelToWorld(Eigen::Vector3d(2, 0, 0));
  algo.compute();
  ASSERT_EQ(algo.status(), 0);
  MemImage const* m = vol->mem(0);
  // Lower and upper margins add up per axis: 32 - 2 = 30, 32 - 4 = 28, 32 - 1 = 31.
  EXPECT_EQ(m->descriptor().size(), Eigen::Vector3i(30, 28, 31));
  EXPECT_EQ(m->valueAt(0, 0, 0), 7.0);
  EXPECT_TRUE(vol->get(0)->pixelToWorld(Eigen::Vector3d(0, 0, 0)).isApprox(before));

  // The volume is already down to 30 voxels in x, so a margin of 40 leaves nothing and the run
  // must fail.
  algo.setCropMargins({40, 0, 0}, {0, 0, 0});
  algo.compute();
  EXPECT_EQ(algo.status(), 2);
}

TEST_F(CBCTPostProcessingTest, ConfigurationAndFailures) {
  TESSARIN_REQUIRE_GL();
  auto proj = makeProjections();
  auto vol = makeOnes();
  EXPECT_TRUE(CBCTPostProcessing::createCompatible(DataList{vol.get(), proj.get()}, nullptr));
  EXPECT_FALSE(CBCTPostProcessing::createCompatible(DataList{vol.get()}, nullptr));
  EXPECT_FALSE(CBCTPostProcessing::createCompatible(DataList{vol.get(), vol.get()}, nullptr));

  CBCTPostProcessing algo(*vol, *proj);
  Properties in;
  in.setParam("cropRadius", 0.5);
  in.setParam("cropFan", 2);
  in.setParam("cropLower", Eigen::Vector3i(1, 2, 3));
  in.subProperties("HUCalibration", true)->setParam("applyHUCalibration", true);
  algo.configure(&in);
  Properties out;
  algo.configuration(&out);
  EXPECT_EQ(out.get<double>("cropRadius"), 0.5);
  EXPECT_EQ(out.get<int>("cropFan"), 2);
  EXPECT_EQ(out.paramType("cropFan"), 8);
  EXPECT_EQ(out.get<Eigen::Vector3i>("cropLower"), Eigen::Vector3i(1, 2, 3));
  ASSERT_NE(out.subProperties("HUCalibration"), nullptr);
  EXPECT_TRUE(out.subProperties("HUCalibration")->get<bool>("applyHUCalibration"));
  // Round trip through a second object: a setting that is written but not read back shows up as a
  // difference, provided its value is not the default.
  CBCTPostProcessing copy(*vol, *proj);
  copy.configure(&out);
  Properties again;
  copy.configuration(&again);
  EXPECT_EQ(again, out);

  // The calibration is the last step: the float default pairs (0, -1024), (4, 15359) map 1.0 to
  // 0.25 * 15359 - 0.75 * 1024 = 3071.75 HU, stored (3071.75 + 1024) * 4 = 16383 in uint16.
  {
    // Without margins the indices stay put, so (16, 16, 16) below is still a voxel next to the
    // centre, which the crop keeps at 1.0.
    copy.setCropMargins(Eigen::Vector3i::Zero(), Eigen::Vector3i::Zero());
    copy.compute();
    EXPECT_EQ(copy.status(), 0);
    // The list owns the calibrated set, so it has to outlive the raw pointers taken from it below.
    OwningDataList output = copy.takeOutput();
    ASSERT_EQ(output.size(), 1u);
    auto* calibrated = dynamic_cast<SharedImageSet*>(output[0]);
    ASSERT_NE(calibrated, nullptr);
    auto const* mem = calibrated->get(0)->typedMem<std::uint16_t>();
    ASSERT_NE(mem, nullptr);
    EXPECT_EQ(mem->descriptor().shift(), 1024.0);
    EXPECT_EQ(mem->descriptor().scale(), 4.0);
    EXPECT_EQ(mem->at(16, 16, 16), 16383);
    // Pairs out of order fail the run, and nothing is handed out.
    Properties bad;
    // The first coordinates descend from 1 to 0, which the mapping does not accept.
    bad.subProperties("HUCalibration", true)->setParam("applyHUCalibration", true);
    bad.subProperties("HUCalibration")->setParam("valueToHUmapping",
                                                 std::vector<Eigen::Vector2d>{{1, 0}, {0, 100}});
    copy.configure(&bad);
    Log::ScopedCapture capture;
    copy.compute();
    EXPECT_EQ(copy.status(), 2);
    // The earlier result was already taken out above, so an empty list here shows that the failed
    // run produced none.
    EXPECT_TRUE(copy.takeOutput().empty());
  }
  // A set without any volume must end in status 2 as well.
  SharedImageSet empty;
  CBCTPostProcessing none(empty, *proj);
  Log::ScopedCapture capture;
  none.compute();
  EXPECT_EQ(none.status(), 2);
}

}  // namespace
}  // namespace Tessarin::CT
