// Resampling against closed forms: binning against block means and the world positions of the binned pixels;
// linear sampling against a function linear in world coordinates (which linear interpolation reproduces
// exactly), through spacing, size and rotated-target warps, across pixel types and intensity mappings.
#include "Lib/ImageResamplingAlgorithm.h"

#include "Core/Properties.h"
#include "Core/PropertiesIO.h"
#include "Lib/SharedImageSet.h"
#include "Lib/TypedImage.h"

#include <gtest/gtest.h>

#include <Eigen/Geometry>

#include <functional>

namespace Tessarin {
namespace {

using WorldFunction = std::function<double(Eigen::Vector3d const&)>;

// The rotation is applied first and the translation second, so a point p goes to R * p +
// translation and the origin lands on the translation itself.
Eigen::Matrix4d pose(double degrees, Eigen::Vector3d const& translation) {
  Eigen::Affine3d a = Eigen::Translation3d(translation) * Eigen::AngleAxisd(degrees * M_PI / 180, Eigen::Vector3d::UnitZ());
  return a.matrix();
}

// A frame whose pixel values are f at the pixel centres' world positions.
std::shared_ptr<SharedImage> frame(PixelType type, Eigen::Vector3i const& n, Eigen::Vector3d const& spacing,
                                   Eigen::Matrix4d const& toWorld, WorldFunction const& f) {
  // Spacing and pose have to be set before the fill loop, because pixelToWorld() reads both to
  // find where f is evaluated.
  auto image = std::make_shared<SharedImage>(MemImage::create(ImageDescriptor(type, n)));
  image->setSpacing(spacing, true);
  image->setMatrixToWorld(toWorld);
  MemImage* mem = image->mem();
  // f is called once per pixel with x running fastest. The order matters when f carries state, as
  // the pseudo-random source in the binning test does.
  for (int z = 0; z < n[2]; ++z)
    for (int y = 0; y < n[1]; ++y)
      for (int x = 0; x < n[0]; ++x)
        mem->setElementFromDouble(mem->elementIndex(x, y, z), f(image->pixelToWorld(Eigen::Vector3d(x, y, z))));
  return image;
}

// The offset of 40 keeps the values well above zero over the frames used here (about 39 at the
// centre of the linear test's frame), so a sampled pixel cannot be mistaken for the zero written
// outside the input.
double ramp(Eigen::Vector3d const& w) { return 3.0 * w.x() - 2.0 * w.y() + 0.5 * w.z() + 40.0; }

// The returned reference points at the list's own element, so the caller has to keep the list in a
// variable for as long as it uses the set.
SharedImageSet& only(OwningDataList& list) {
  EXPECT_EQ(list.size(), 1u);
  return *static_cast<SharedImageSet*>(list[0]);
}

// The frame is rotated, shifted and given three different spacings, so a mix-up of axes or a wrong
// pixel origin shows in the world positions even where the block means still agree.
TEST(ImageResampling, BinningTakesTheMeanOfEachBlockAndCentresThePixelOnIt) {
  struct Case {
    char const* name;
    PixelType type;
    // The expected size is size / binning rounded down, with the bin first limited to the axis
    // length: 5 / 2 gives 2 columns, and one slice binned by 2 stays one slice.
    Eigen::Vector3i size, binning, expected;
  };
  Case const cases[] = {
      {"2-D uint16, odd width", PixelType::UShort, {5, 4, 1}, {2, 2, 2}, {2, 2, 1}},
      {"volume float", PixelType::Float, {4, 6, 4}, {2, 2, 2}, {2, 3, 2}},
      {"one axis only", PixelType::Double, {6, 3, 1}, {3, 1, 1}, {2, 3, 1}},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    Eigen::Vector3d const spacing(0.4, 0.7, 1.3);
    // The seed is declared inside the loop and captured by reference, so each case starts from the
    // same sequence and a failure repeats exactly.
    unsigned seed = 11;
    SharedImageSet input(frame(c.type, c.size, spacing, pose(25, {3, -2, 1}), [&](Eigen::Vector3d const&) {
      // The generator relies on unsigned wrap-around. The value comes from the upper bits because
      // the low bits of such a generator repeat after few steps.
      seed = seed * 1103515245u + 12345u;
      return double((seed >> 16) % 1000);
    }));
    SharedImage const& in = *input.get(0);
    ImageResamplingAlgorithm resampling(input);
    resampling.setResamplingMode(ImageResamplingAlgorithm::TargetBinning);
    resampling.setTargetBinning(c.binning);
    resampling.compute();
    ASSERT_EQ(resampling.status(), Algorithm::Success);
    OwningDataList output = resampling.takeOutput();
    SharedImage const& out = *only(output).get(0);
    ASSERT_EQ(out.descriptor().size(), c.expected);
    EXPECT_EQ(out.descriptor().pixelType(), c.type);
    // This is the bin that really applies: for the 5 x 4 x 1 frame, {2, 2, 2} becomes {2, 2, 1}.
    // Spacing and block loops below must use it, or k would run past the only slice.
    Eigen::Vector3i const b = c.binning.cwiseMin(c.size);
    EXPECT_TRUE(out.descriptor().spacing().isApprox(spacing.cwiseProduct(b.cast<double>())));
    for (int z = 0; z < c.expected[2]; ++z)
      for (int y = 0; y < c.expected[1]; ++y)
        for (int x = 0; x < c.expected[0]; ++x) {
          double sum = 0;
          // The centre is averaged in world space from the same pixels as the value. With width 5
          // and bins of 2, column 4 belongs to no block, so the output grid is centred half an
          // input pixel off the input's, and its pose has to make up for that.
          Eigen::Vector3d centre = Eigen::Vector3d::Zero();
          for (int k = z * b[2]; k < (z + 1) * b[2]; ++k)
            for (int j = y * b[1]; j < (y + 1) * b[1]; ++j)
              for (int i = x * b[0]; i < (x + 1) * b[0]; ++i) {
                sum += in.mem()->valueAt(i, j, k);
                centre += in.pixelToWorld(Eigen::Vector3d(i, j, k));
              }
          double const count = b.prod();
          // An integer output holds the rounded mean, halves going away from zero: a block of four
          // that sums to 10 is stored as 3, not 2.
          double const mean = c.type == PixelType::UShort ? std::round(sum / count) : sum / count;
          EXPECT_NEAR(out.mem()->valueAt(x, y, z), mean, 1e-4) << x << "," << y << "," << z;
          EXPECT_LT((out.pixelToWorld(Eigen::Vector3d(x, y, z)) - centre / count).norm(), 1e-9);
        }
  }
}

// The settings arrive through configure() instead of the setters, with the modes as plain numbers,
// and the result replaces the frames of the input set.
TEST(ImageResampling, BinningInPlaceWithTheBeamHardeningSettings) {
  // Pixel centres lie at half-integers, so the values are multiples of 5 and fit uint16 without
  // rounding. The first bin holds 825, 835, 925 and 935, whose mean is the 880 expected below.
  SharedImageSet input(frame(PixelType::UShort, {6, 4, 1}, {1, 1, 1}, Eigen::Matrix4d::Identity(),
                             [](Eigen::Vector3d const& w) { return 10 * w.x() + 100 * w.y() + 1000; }));
  // A constant second frame shows that the whole set is processed: its size must shrink too, while
  // averaging leaves its value at 7.
  input.add(frame(PixelType::UShort, {6, 4, 1}, {1, 1, 1}, Eigen::Matrix4d::Identity(),
                  [](Eigen::Vector3d const&) { return 7.0; }));
  Properties p;
  p.setParam("createNewImage", false);
  p.setParam("interpolationMode", 1);
  p.setParam("reductionMode", 1);
  p.setParam("resamplingMode", 3);
  p.setParam("targetBinning", Eigen::Vector3i(2, 2, 2));
  ImageResamplingAlgorithm resampling(input);
  resampling.configure(&p);
  resampling.compute();
  ASSERT_EQ(resampling.status(), Algorithm::Success);
  // In-place work hands nothing over: the output list is empty and both results are found in the
  // input set.
  EXPECT_EQ(resampling.takeOutput().size(), 0u);
  ASSERT_EQ(input.size(), 2);
  for (int i = 0; i < 2; ++i) EXPECT_EQ(input.get(i)->descriptor().size(), Eigen::Vector3i(3, 2, 1));
  // The bin of pixels x 0..1, y 0..1 of a frame centred on the origin: mean world position (-2, -1).
  EXPECT_EQ(input.mem(0)->valueAt(0, 0), 10 * -2.0 + 100 * -1.0 + 1000);
  EXPECT_EQ(input.mem(1)->valueAt(2, 1), 7.0);
}

TEST(ImageResampling, LinearSamplingReproducesAFunctionLinearInTheWorld) {
  struct Case {
    char const* name;
    std::function<void(ImageResamplingAlgorithm&)> setup;
    // When set, the output grid is passed to the constructor; otherwise setup alone decides the
    // grid.
    std::optional<ImageDescriptorWorld> target;
    Eigen::Vector3i expectedSize;
  };
  Eigen::Vector3i const n(20, 16, 1);
  Eigen::Matrix4d const inPose = pose(10, {1, 2, 0});
  ImageDescriptorWorld rotated(ImageDescriptor(PixelType::UShort, 30, 25), pose(40, {1.5, 2.5, 0}));
  rotated.setSpacing({0.15, 0.15, 1}, true);
  // An intensity of 0 is therefore stored as 200, so pixels outside the input need the mapped zero
  // and not a raw 0.
  rotated.setShiftAndScale(100, 2);  // stored (value + 100) * 2
  // The first case sets no mode and so relies on the default one using the target spacing: 16 rows
  // of 0.3 cover 4.8, which makes 24 rows of 0.2, while the single slice stays single.
  Case const cases[] = {
      {"anisotropic to isotropic spacing", [](auto& r) { r.setTargetSpacing({0.2, 0.2, 0.2}); }, {}, {20, 24, 1}},
      {"new dimensions", [](auto& r) {
         r.setResamplingMode(ImageResamplingAlgorithm::TargetDimensions);
         // A dimension of 0 keeps the input's size on that axis, hence 16 rows and 1 slice in the
         // expected size.
         r.setTargetDimensions({13, 0, 0});
       }, {}, {13, 16, 1}},
      {"rotated target grid in another pixel type", nullptr, rotated, {30, 25, 1}},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    SharedImageSet input(frame(PixelType::Float, n, {0.2, 0.3, 1}, inPose, ramp));
    std::unique_ptr<ImageResamplingAlgorithm> resampling =
        c.target ? std::make_unique<ImageResamplingAlgorithm>(input, std::vector<ImageDescriptorWorld>{*c.target})
                 : std::make_unique<ImageResamplingAlgorithm>(input);
    if (c.setup) c.setup(*resampling);
    resampling->compute();
    ASSERT_EQ(resampling->status(), Algorithm::Success);
    OwningDataList output = resampling->takeOutput();
    SharedImage const& out = *only(output).get(0);
    ASSERT_EQ(out.descriptor().size(), c.expectedSize);
    ImageDescriptor const& d = out.descriptor();
    int inside = 0, outside = 0;
    for (int y = 0; y < d.height(); ++y)
      for (int x = 0; x < d.width(); ++x) {
        Eigen::Vector3d const w = out.pixelToWorld(Eigen::Vector3d(x, y, 0));
        Eigen::Vector3d const q = input.get(0)->worldToPixel(w);
        double const value = d.storageToValue(out.mem()->valueAt(x, y));
        // With a scale of 2 the stored integers are 0.5 apart in intensity, so rounding alone can
        // cost 0.25; 0.26 leaves a small margin on top.
        double const tolerance = d.pixelType() == PixelType::UShort ? 0.26 : 1e-3;
        // q is the output pixel in input pixel coordinates. Between the outermost centres the ramp
        // must be met, and more than half a pixel beyond them the value must be zero. The
        // half-pixel rim in between is left unchecked.
        if (q.x() >= 0 && q.y() >= 0 && q.x() <= n[0] - 1 && q.y() <= n[1] - 1) {
          EXPECT_NEAR(value, ramp(w), tolerance) << x << "," << y;
          ++inside;
        } else if (q.x() < -0.5 || q.y() < -0.5 || q.x() > n[0] - 0.5 || q.y() > n[1] - 0.5) {
          EXPECT_EQ(value, 0.0) << x << "," << y;
          ++outside;
        }
      }
    // Without these counts the test could pass with hardly a pixel compared. For the rotated 30 x
    // 25 grid, more than 250 must fall inside.
    EXPECT_GT(inside, d.width() * d.height() / 3);
    if (c.target) { EXPECT_GT(outside, 0); }
    // Without a target the frame keeps its pose, since new spacing or dimensions divide the same
    // extent about the same centre.
    EXPECT_TRUE(out.matrixToWorld().isApprox(c.target ? c.target->matrixToWorld() : inPose));
  }
}

TEST(ImageResampling, NearestTakesTheClosestInputPixel) {
  // The offsets turn world positions back into indices, so each pixel holds 100 * column + row and
  // a wrong value tells which input pixel was taken.
  SharedImageSet input(frame(PixelType::Int, {8, 6, 1}, {1, 1, 1}, Eigen::Matrix4d::Identity(),
                             [](Eigen::Vector3d const& w) { return 100 * (w.x() + 3.5) + (w.y() + 2.5); }));
  // The same grid moved by +0.6 pixel in x and -0.3 in y: nearest input pixel (x + 1, y).
  ImageDescriptorWorld target(input.get(0)->descriptor(), pose(0, {0.6, -0.3, 0}));
  ImageResamplingAlgorithm resampling(input, std::vector<ImageDescriptorWorld>{target});
  resampling.setInterpolationMode(ImageResamplingAlgorithm::Nearest);
  resampling.compute();
  ASSERT_EQ(resampling.status(), Algorithm::Success);
  OwningDataList output = resampling.takeOutput();
  MemImage const& out = *only(output).mem(0);
  // Column 7 would land at input x 7.6, beyond the outer edge at 7.5, so the loop stops at 6. Row
  // 0 lands at y -0.3, outside the pixel centres but still within the half pixel that belongs to
  // row 0.
  for (int y = 0; y < 6; ++y)
    for (int x = 0; x < 7; ++x) EXPECT_EQ(out.valueAt(x, y), input.mem(0)->valueAt(x + 1, y));
  EXPECT_EQ(out.valueAt(7, 0), 0.0);  // 1.6 pixels past the last column
}

TEST(ImageResampling, RefusesWhatCannotBeResampledAndLeavesTheInput) {
  struct Case {
    char const* name;
    std::function<void(ImageResamplingAlgorithm&)> setup;
    bool withTargets = false, empty = false;
  };
  // The last case asks for 4 / 1e-12 = 4e12 pixels along x and y, more than the int sizes can
  // hold, so it has to be refused before a size is computed from it.
  Case const cases[] = {
      {"empty set", nullptr, false, true},
      {"reference mode without a reference", [](auto& r) { r.setResamplingMode(ImageResamplingAlgorithm::Reference); }},
      {"targets of another count", nullptr, true},
      {"zero spacing", [](auto& r) { r.setTargetSpacing({0.5, 0, 1}); }},
      {"binning 0", [](auto& r) {
         r.setResamplingMode(ImageResamplingAlgorithm::TargetBinning);
         r.setTargetBinning({2, 0, 1});
       }},
      {"negative dimension", [](auto& r) {
         r.setResamplingMode(ImageResamplingAlgorithm::TargetDimensions);
         r.setTargetDimensions({-4, 3, 1});
       }},
      {"unknown mode", [](auto& r) { r.setResamplingMode(9); }},
      {"spacing too fine to allocate", [](auto& r) { r.setTargetSpacing({1e-12, 1e-12, 1}); }},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    SharedImageSet input;
    if (!c.empty) {
      input.add(frame(PixelType::Float, {4, 4, 1}, {1, 1, 1}, Eigen::Matrix4d::Identity(), ramp));
      input.add(frame(PixelType::Float, {4, 4, 1}, {1, 1, 1}, Eigen::Matrix4d::Identity(), ramp));
    }
    // One target against two frames is the count mismatch that the withTargets case needs.
    std::vector<ImageDescriptorWorld> targets(1, ImageDescriptorWorld(ImageDescriptor(PixelType::Float, 4, 4)));
    auto resampling = c.withTargets ? std::make_unique<ImageResamplingAlgorithm>(input, targets)
                                    : std::make_unique<ImageResamplingAlgorithm>(input);
    // In-place mode is the stricter setting here, because a refusal that came too late would
    // already have changed the input frames checked below.
    resampling->setCreateNewImage(false);
    if (c.setup) c.setup(*resampling);
    resampling->compute();
    EXPECT_NE(resampling->status(), Algorithm::Success);
    EXPECT_EQ(resampling->takeOutput().size(), 0u);
    for (int i = 0; i < input.size(); ++i) EXPECT_EQ(input.get(i)->descriptor().size(), Eigen::Vector3i(4, 4, 1));
  }
}

TEST(ImageResampling, ConfigurationRoundTrip) {
  // The set can stay empty because compute() is never called; only the parameters travel from a
  // through XML to b.
  SharedImageSet input;
  ImageResamplingAlgorithm a(input);
  a.setResamplingMode(ImageResamplingAlgorithm::TargetBinning);
  a.setTargetBinning({2, 3, 1});
  // The second value differs from 0.2 only in its sixteenth decimal, so writing too few digits to
  // the XML would lose it.
  a.setTargetSpacing({0.1, 0.2000000000000001, 3});
  a.setReductionMode(ImageResamplingAlgorithm::Maximum);
  a.setCreateNewImage(false);
  Properties p;
  a.configuration(&p);
  Properties read;
  ASSERT_TRUE(PropertiesIO::fromXml(PropertiesIO::toXml(p), read));
  ImageResamplingAlgorithm b(input);
  b.configure(&read);
  Properties q;
  b.configuration(&q);
  EXPECT_EQ(p, q);
  // Values are compared directly as well, since p and q would also be equal if both left out the
  // same parameter.
  EXPECT_EQ(b.p_targetSpacing.value(), a.p_targetSpacing.value());
  EXPECT_EQ(b.p_targetBinning.value(), Eigen::Vector3i(2, 3, 1));
}

}  // namespace
}  // namespace Tessarin
