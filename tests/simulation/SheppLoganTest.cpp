#include "simulation/SheppLogan.h"

#include "Core/Log.h"
#include "Core/Properties.h"
#include "Lib/Progress.h"

#include <gtest/gtest.h>

#include <cmath>
#include <set>

using namespace Tessarin;
using namespace Tessarin::CT;

namespace {

// Runs the phantom and returns its single volume (null when it made none).
std::unique_ptr<SharedImageSet> run(SheppLogan& s) {
  s.compute();
  OwningDataList out = s.takeOutput();
  return out.extractFirstImage();
}

std::unique_ptr<SharedImageSet> run(int mode, unsigned type, int dim, double smooth, int zDim = 0) {
  SheppLogan s;
  s.setParameters(mode, type, dim, 51.2, smooth, zDim);
  return run(s);
}

double at(SharedImageSet const& set, int x, int y, int z) { return set.mem(0)->valueAt(x, y, z); }

}  // namespace

TEST(SheppLoganTest, DefaultsGiveTheHeadPhantomIn16Bit) {
  SheppLogan s;
  Log::ScopedCapture capture;
  Log::setCategoryLevel("CT.SheppLogan", Log::Info);
  auto set = run(s);
  Log::setCategoryLevel("CT.SheppLogan", 0);
  ASSERT_TRUE(set);
  EXPECT_EQ(s.status(), Algorithm::Success);
  EXPECT_EQ(set->modality(), Data::CT);
  EXPECT_EQ(set->size(), 1);
  ImageDescriptor const& d = set->get(0)->descriptor();
  EXPECT_EQ(d.pixelType(), PixelType::UShort);
  EXPECT_EQ(d.size(), Eigen::Vector3i(256, 256, 256));
  EXPECT_EQ(d.channels(), 1);
  EXPECT_TRUE(d.spacing().isApprox(Eigen::Vector3d::Constant(0.2)));
  EXPECT_TRUE(d.isMetric());
  EXPECT_EQ(at(*set, 128, 241, 128), 65535);  // outer shell
  EXPECT_EQ(at(*set, 128, 128, 128), 13106);  // brain: 1.0 - 0.8 is just below 0.2
  EXPECT_EQ(at(*set, 0, 0, 0), 0);
  EXPECT_TRUE(capture->contains(Log::Info, "CT.SheppLogan", "Creating Shepp-Logan phantom volume took "));
  // The volume is handed over once.
  EXPECT_TRUE(s.takeOutput().empty());
}

// Values of the ten-ellipsoid head (mode 0) and of the generated cylinder phantom (mode 1), hard edges, at
// voxels of a 64^3 grid chosen well inside each region.
TEST(SheppLoganTest, RegionValuesForEachPixelType) {
  struct Case {
    int mode;
    unsigned type;
    int x, y, z;
    double expected;
    char const* region;
  };
  Case const cases[] = {
      {0, 5123, 32, 60, 32, 65535, "shell"},
      {0, 5123, 32, 32, 32, 13106, "brain"},
      {0, 5123, 38, 30, 32, 0, "dark ellipsoid (right)"},
      {0, 5123, 32, 35, 40, 19660, "bright ellipsoid"},
      {0, 5121, 32, 60, 32, 255, "shell"},
      {0, 5121, 32, 32, 32, 50, "brain"},
      {0, 5121, 32, 35, 40, 76, "bright ellipsoid"},
      {0, 5126, 32, 60, 32, 1.0, "shell"},
      {0, 5126, 32, 32, 32, 0.2, "brain"},
      {0, 5126, 32, 35, 40, 0.3, "bright ellipsoid"},
      {0, 5126, 0, 0, 0, 0.0, "air"},
      // Cylinder phantom: ring 0 at z = -0.625, radius 0.8404, sphere 0 at angle 0 (+y).
      {1, 5126, 32, 59, 11, 1.0, "sphere in the shell"},
      {1, 5126, 59, 32, 9, 0.5, "shell between rings"},
      {1, 5126, 32, 32, 32, 0.1, "inside"},
      {1, 5123, 32, 59, 11, 65535, "sphere in the shell"},
      {1, 5121, 59, 32, 9, 127, "shell between rings"},
  };
  for (Case const& c : cases) {
    auto set = run(c.mode, c.type, 64, 0.0);
    ASSERT_TRUE(set) << c.region;
    EXPECT_EQ(static_cast<unsigned>(set->get(0)->descriptor().pixelType()), c.type);
    double v = at(*set, c.x, c.y, c.z);
    if (c.type == 5126) EXPECT_NEAR(v, c.expected, 1e-6) << c.mode << " " << c.region;
    else EXPECT_EQ(v, c.expected) << c.mode << " " << c.type << " " << c.region;
  }
}

TEST(SheppLoganTest, HardEdgesAreTwoValuedAndSoftEdgesBlend) {
  // The row through the centre crosses the outer shell at |x| = 0.69 into air.
  auto hard = run(0, 5126, 64, 0.0);
  auto soft = run(0, 5126, 64, 2.0);
  ASSERT_TRUE(hard && soft);
  int blended = 0;
  for (int x = 0; x < 11; ++x) {
    double h = at(*hard, x, 32, 32);
    EXPECT_TRUE(h == 0.0 || std::abs(h - 1.0) < 1e-6) << x << ": " << h;
    double s = at(*soft, x, 32, 32);
    blended += s > 1e-3 && s < 0.999;
  }
  EXPECT_GT(blended, 0);
}

TEST(SheppLoganTest, SlabsAreCentredOnThePhantom) {
  auto cube = run(1, 5126, 32, 1.0);
  ASSERT_TRUE(cube);
  // A single slice is the centre plane, the middle of three slices as well.
  auto one = run(1, 5126, 32, 1.0, 1);
  auto three = run(1, 5126, 32, 1.0, 3);
  ASSERT_TRUE(one && three);
  EXPECT_EQ(one->get(0)->descriptor().size(), Eigen::Vector3i(32, 32, 1));
  for (int y = 0; y < 32; ++y)
    for (int x = 0; x < 32; ++x) ASSERT_EQ(at(*one, x, y, 0), at(*three, x, y, 1)) << x << "," << y;
  // A thinner and a thicker slab hold the cube's middle slices at the same pitch.
  auto thin = run(1, 5126, 32, 1.0, 16);
  auto thick = run(1, 5126, 32, 1.0, 48);
  ASSERT_TRUE(thin && thick);
  for (int z = 0; z < 16; ++z)
    for (int y = 0; y < 32; ++y)
      for (int x = 0; x < 32; ++x) ASSERT_EQ(at(*thin, x, y, z), at(*cube, x, y, z + 8)) << x << "," << y << "," << z;
  for (int z = 0; z < 32; ++z)
    for (int y = 0; y < 32; ++y)
      for (int x = 0; x < 32; ++x) ASSERT_EQ(at(*thick, x, y, z + 8), at(*cube, x, y, z)) << x << "," << y << "," << z;
}

TEST(SheppLoganTest, NegativeSumsStoreZeroInIntegerTypes) {
  // A wide soft band lets the inner -0.8 ellipsoid reach beyond the shell that encloses it.
  auto f = run(0, 5126, 32, 6.0);
  auto u = run(0, 5123, 32, 6.0);
  ASSERT_TRUE(f && u);
  int negative = 0;
  auto const* fm = f->mem(0);
  auto const* um = u->mem(0);
  for (std::size_t i = 0; i < fm->elementCount(); ++i) {
    if (fm->elementAsDouble(i) < -1e-3) {
      ++negative;
      ASSERT_EQ(um->elementAsDouble(i), 0) << i;
    }
  }
  EXPECT_GT(negative, 0);
}

TEST(SheppLoganTest, GeneratedGeometryHas254Records) {
  SheppLogan s;
  std::vector<double> g{1.0, 2.0};
  EXPECT_EQ(s.createGeometry(g), 254);
  ASSERT_EQ(g.size(), 2540u);
  auto rec = [&](int n) { return std::vector<double>(g.begin() + 10 * n, g.begin() + 10 * n + 10); };
  EXPECT_EQ(rec(0), (std::vector<double>{0.5, 0.92, 0.92, 2.5, 0, 0, -0.95, 0, 0, 0}));
  EXPECT_EQ(rec(1), (std::vector<double>{-0.4, 0.78, 0.78, 2.5, 0, 0, -1.05, 0, 0, 0}));
  // First sphere of the lowest ring, on +y.
  EXPECT_EQ(rec(2)[0], 0.5);
  EXPECT_EQ(rec(2)[1], 0.04);
  EXPECT_EQ(rec(2)[4], 0.0);
  EXPECT_NEAR(rec(2)[5], 0.8404, 1e-4);
  EXPECT_EQ(rec(2)[6], -0.625);
  // Last sphere of the highest ring.
  std::vector<double> last = rec(253);
  EXPECT_EQ(last[6], 0.625);
  EXPECT_NEAR(std::hypot(last[4], last[5]), 0.6459, 1e-4);
  EXPECT_NEAR(std::atan2(last[4], last[5]), 27 * 2 * M_PI / 28 - 2 * M_PI, 1e-12);
}

TEST(SheppLoganTest, SettingsThatCannotGiveAVolumeFailWithStatus2) {
  struct Case {
    unsigned type;
    int dim, zDim;
    double extent;
    char const* message;
  };
  Case const cases[] = {
      {5124, 16, 0, 51.2, "Unsupported pixel type 5124"},
      {5123, 0, 0, 51.2, "Invalid size"},
      {5123, 16, -1, 51.2, "Invalid size"},
      {5123, 16, 0, 0.0, "Invalid \"extent\""},
  };
  for (Case const& c : cases) {
    SheppLogan s;
    s.setParameters(0, 5123, 16, 51.2, 0.0, 0);
    s.compute();
    ASSERT_EQ(s.status(), Algorithm::Success);
    s.setParameters(0, c.type, c.dim, c.extent, 0.0, c.zDim);
    Log::ScopedCapture capture;
    s.compute();
    EXPECT_EQ(s.status(), Algorithm::UnusableInput) << c.message;
    EXPECT_TRUE(capture->contains(Log::Error, "CT.SheppLogan", c.message)) << c.message;
    // The earlier volume does not pass as the result of the failed run.
    EXPECT_TRUE(s.takeOutput().empty()) << c.message;
  }
}

TEST(SheppLoganTest, ConfigurationRoundTripAndMissingKeys) {
  SheppLogan a;
  a.setParameters(1, 5126, 48, 30.5, 0.25, 12);
  Properties p;
  a.configuration(&p);
  SheppLogan b;
  b.configure(&p);
  EXPECT_EQ(b.mode(), 1);
  EXPECT_EQ(b.type(), 5126u);
  EXPECT_EQ(b.dim(), 48);
  EXPECT_EQ(b.zDim(), 12);
  EXPECT_EQ(b.extent(), 30.5);
  EXPECT_EQ(b.smooth(), 0.25);

  Properties partial;
  partial.setParam("dim", 8);
  SheppLogan c;
  c.configure(&partial);
  c.configure(nullptr);
  EXPECT_EQ(c.dim(), 8);
  EXPECT_EQ(c.type(), 5123u);
  EXPECT_EQ(c.extent(), 51.2);
  EXPECT_EQ(c.smooth(), 1.0);
}

TEST(SheppLoganTest, CreatedOnlyForAnEmptySelection) {
  Algorithm* out = nullptr;
  EXPECT_TRUE(SheppLogan::createCompatible(DataList{}, nullptr));
  EXPECT_TRUE(SheppLogan::createCompatible(DataList{}, &out));
  ASSERT_NE(out, nullptr);
  std::unique_ptr<Algorithm> owned(out);
  EXPECT_NE(dynamic_cast<SheppLogan*>(owned.get()), nullptr);

  SharedImageSet set;
  out = nullptr;
  EXPECT_FALSE(SheppLogan::createCompatible(DataList{&set}, &out));
  EXPECT_EQ(out, nullptr);
}

TEST(SheppLoganTest, CancellingThroughTheProgressEndsTheRunWithoutAVolume) {
  // Cancels once a third of the slices are done; the slices still in work finish, the rest are skipped.
  struct CancelAt : Progress::Listener {
    int calls = 0;
    void progressChanged(Progress const& p, double fraction, std::string const&) override {
      ++calls;
      if (fraction >= 1.0 / 3) const_cast<Progress&>(p).cancel();
    }
  } cancel;
  Progress progress;
  progress.addListener(&cancel);
  SheppLogan s;
  s.setParameters(0, 5126, 48, 51.2, 0.0, 0);
  s.setProgress(&progress);
  EXPECT_FALSE(run(s));
  EXPECT_EQ(s.status(), Algorithm::Cancelled);
  EXPECT_LT(cancel.calls, 48) << "the remaining slices were not computed";
  progress.removeListener(&cancel);

  // Without a cancellation the same progress object sees every slice.
  progress.resetCancel();
  SheppLogan again;
  again.setParameters(0, 5126, 8, 51.2, 0.0, 0);
  again.setProgress(&progress);
  EXPECT_TRUE(run(again));
  EXPECT_EQ(again.status(), Algorithm::Success);
}
