// Voxelised bead phantoms, against the soft-ball weight written out: full value inside the radius, half at
// 1.1 r, nothing from 1.2 r; integer voxels saturate where beads are too bright or overlap.
#include "calibration/simulation/ConeBeamCalibrationPhantomUtils.h"

#include <gtest/gtest.h>

#include "Core/Log.h"
#include "Lib/MemImage.h"
#include "Lib/TypedImage.h"

using namespace Tessarin;
using CT::ConeBeamCalibrationPhantomUtils::createPhantomVolume;
using CT::ConeBeamCalibrationPhantomUtils::Marker;

namespace {

std::unique_ptr<MemImage> templ(PixelType type, int n, double spacing, double shift) {
  ImageDescriptor d(type, n, n, n);
  d.setSpacing(Eigen::Vector3d::Constant(spacing), true);
  d.setShiftAndScale(shift, 1.0);
  return MemImage::create(d);
}

// Value of voxel (x, y, z) through the untyped interface.
double at(MemImage const& m, int x, int y, int z) { return m.elementAsDouble(m.elementIndex(x, y, z)); }

}  // namespace

TEST(CalibrationPhantomVolume, SoftBallProfile) {
  // 33 voxels of 0.25 mm: voxel 16 sits on the origin; r = 2.5 mm is 10 voxels, 1.1 r 11, 1.2 r 12.
  auto t = templ(PixelType::Float, 33, 0.25, 1024);
  auto v = createPhantomVolume({Marker{Eigen::Vector3d::Zero(), 2.5, 3025}}, *t);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->type(), PixelType::Float);
  EXPECT_EQ(v->descriptor().shift(), 1024);
  EXPECT_EQ(at(*v, 16, 16, 16), 4049);
  EXPECT_EQ(at(*v, 26, 16, 16), 4049);            // at the radius
  EXPECT_FLOAT_EQ(at(*v, 16, 5, 16), 4049 * 0.5);  // 1.1 r
  EXPECT_EQ(at(*v, 16, 16, 28), 0);               // 1.2 r
  EXPECT_EQ(at(*v, 0, 0, 0), 0);
  // Off-centre markers land where the volume frame puts them: +1 mm along x is 4 voxels on.
  auto moved = createPhantomVolume({Marker{Eigen::Vector3d(1, 0, 0), 0.5, 100}}, *t);
  EXPECT_EQ(at(*moved, 20, 16, 16), 1124);
  EXPECT_EQ(at(*moved, 16, 16, 16), 0);
}

TEST(CalibrationPhantomVolume, IntegerVoxelsSaturate) {
  struct Case {
    PixelType type;
    std::vector<Marker> markers;
    double expected;  // at the centre voxel
  };
  Marker const bright{Eigen::Vector3d::Zero(), 1.0, 300};
  Marker const big{Eigen::Vector3d::Zero(), 1.0, 40000};
  Marker const dark{Eigen::Vector3d::Zero(), 1.0, -20000};
  Case const cases[] = {
      {PixelType::UByte, {bright}, 255},            // not the wrapped 44
      {PixelType::UShort, {big, big}, 65535},       // overlapping beads never wrap
      {PixelType::Short, {dark, dark}, -32768},
      {PixelType::UInt, {dark}, 0},
      {PixelType::Int, {big, big}, 80000},
      {PixelType::Double, {bright, dark}, -19700},
  };
  for (Case const& c : cases) {
    auto t = templ(c.type, 9, 0.5, 0);
    auto v = createPhantomVolume(c.markers, *t);
    ASSERT_TRUE(v) << pixelTypeCode(c.type);
    EXPECT_EQ(v->type(), c.type);
    EXPECT_EQ(at(*v, 4, 4, 4), c.expected) << pixelTypeCode(c.type);
  }
}

TEST(CalibrationPhantomVolume, PointMarkersAndEmptyLists) {
  // Radius 0 fills the 3 x 3 x 3 block around its voxel and nothing else.
  auto t = templ(PixelType::UShort, 9, 1.0, 0);
  auto v = createPhantomVolume({Marker{Eigen::Vector3d::Zero(), 0.0, 7}}, *t);
  ASSERT_TRUE(v);
  double sum = 0;
  for (int z = 0; z < 9; ++z)
    for (int y = 0; y < 9; ++y)
      for (int x = 0; x < 9; ++x) sum += at(*v, x, y, z);
  EXPECT_EQ(sum, 27 * 7);
  EXPECT_EQ(at(*v, 3, 5, 4), 7);
  // A half-float template gives a float volume.
  auto h = createPhantomVolume({Marker{Eigen::Vector3d::Zero(), 1.0, 5}}, *templ(PixelType::HalfFloat, 5, 1.0, 0));
  ASSERT_TRUE(h);
  EXPECT_EQ(h->type(), PixelType::Float);

  Log::ScopedCapture capture;
  EXPECT_FALSE(createPhantomVolume({}, *t));
  EXPECT_TRUE(capture->contains(Log::Error, "CT.Calibration.PhantomUtils", "Empty marker list. Phantom creation aborted."));
}
