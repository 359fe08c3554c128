// Resampling node: nearest-voxel CPU evaluation over a table of grids (identity, outside, halves, finer,
// rotated, one voxel), the result descriptor, intensity mappings, deformations, refused operands, set level;
// on llvmpipe: Nearest equals the CPU exactly, Linear interpolates, the wrapper goes through operator=.
#include "ImageMathFixtures.h"

#include "Lib/ImageMath/GlRuntime.h"
#include "support/GlContext.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <functional>

namespace Tessarin::ImageMath::test {
namespace {

using Node = internal::ResampleTpl<ImageLeaf, false>;
using DeformedNode = internal::ResampleTpl<ImageLeaf, true>;
using Voxel = std::array<int, 3>;

Eigen::Matrix4d translation(double x, double y, double z) {
  Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
  m.block<3, 1>(0, 3) = Eigen::Vector3d(x, y, z);
  return m;
}

/// A quarter turn about z: x goes to y, y to -x.
Eigen::Matrix4d quarterTurn() {
  Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
  m.block<2, 2>(0, 0) << 0, -1, 1, 0;
  return m;
}

struct Grid {
  Eigen::Vector3i size;
  Eigen::Vector3d spacing = Eigen::Vector3d::Ones();
  Eigen::Matrix4d pose = Eigen::Matrix4d::Identity();
};

ImageDescriptorWorld worldOf(Grid const& g, PixelType type = PixelType::Float, int channels = 1) {
  ImageDescriptor d(type, g.size, channels);
  d.setSpacing(g.spacing, true);
  return ImageDescriptorWorld(d, g.pose);
}

/// An image on the grid whose value at (x, y, z, c) is f(x, y, z, c).
template <typename T>
std::shared_ptr<SharedImage> imageOn(Grid const& g, int channels, Fill const& f) {
  auto img = makeImage<T>(g.size, channels, f);
  img->setSpacing(g.spacing, true);
  img->setMatrixToWorld(g.pose);
  return img;
}

// Never 0, distinct per voxel and channel, so a wrong voxel, a border or a zero shows.
double code(int x, int y, int z, int c) { return 1 + x + 10 * y + 100 * z + 1000 * c; }

struct ConstantDisplacement : Deformation {
  Eigen::Vector3d d;
  explicit ConstantDisplacement(Eigen::Vector3d v) : d(v) {}
  Eigen::Vector3d displacement(Eigen::Vector3d const&) const override { return d; }
};

/// Evaluates into an image or set through its leaf's assignment; whether it wrote.
template <typename Leaf = ImageLeaf, typename I, typename E>
bool tryAssign(I& image, E const& e) {
  Leaf target(image);
  return (target = e).ok();
}
template <typename Leaf = ImageLeaf, typename I, typename E>
void assign(I& image, E const& e) {
  EXPECT_TRUE(tryAssign<Leaf>(image, e));
}

/// Every element of `out` holds the element of `in` at the voxel `from` gives, same channel.
void expectVoxels(SharedImage const& out, SharedImage const& in, int channels,
                  std::function<Voxel(int, int, int)> const& from) {
  Eigen::Vector3i const s = out.descriptor().size();
  int bad = 0;
  for (int z = 0; z < s[2]; ++z)
    for (int y = 0; y < s[1]; ++y)
      for (int x = 0; x < s[0]; ++x)
        for (int c = 0; c < channels; ++c) {
          Voxel v = from(x, y, z);
          double want = at(in, v[0], v[1], v[2], c), got = at(out, x, y, z, c);
          if (got != want && bad++ < 3)
            ADD_FAILURE() << "at " << x << "," << y << "," << z << "," << c << ": " << got << ", voxel (" << v[0] << ","
                          << v[1] << "," << v[2] << ") holds " << want;
        }
}

TEST(Resample, NearestVoxelOverGrids) {
  Eigen::Vector3i const op(4, 3, 2);
  struct Case {
    char const* name;
    Grid operand;
    Grid result;
    std::function<Voxel(int, int, int)> from;
  };
  std::vector<Case> const cases = {
      {"identity", {op}, {op}, [](int x, int y, int z) { return Voxel{x, y, z}; }},
      // Operand moved away: every position lies beyond one edge per axis.
      {"outside takes the nearest edge", {op, Eigen::Vector3d::Ones(), translation(-20, 20, -20)}, {{2, 2, 1}},
       [](int, int, int) { return Voxel{3, 0, 1}; }},
      // Operand positions x -0.5 and 2.5, z 0.5.
      {"halves away from zero", {op}, {{2, 1, 1}, {3, 1, 1}, translation(-0.5, 0, 0)},
       [](int x, int, int) { return Voxel{x == 0 ? 0 : 3, 1, 1}; }},
      {"finer grid", {op}, {{8, 6, 4}, Eigen::Vector3d::Constant(0.5)},
       [](int x, int y, int z) { return Voxel{x / 2, y / 2, z / 2}; }},
      {"rotated result grid", {op}, {{3, 4, 2}, Eigen::Vector3d::Ones(), quarterTurn()},
       [](int x, int y, int z) { return Voxel{3 - y, x, z}; }},
      {"one-voxel operand", {{1, 1, 1}}, {{3, 2, 2}, Eigen::Vector3d(2, 1, 1), translation(5, -3, 1)},
       [](int, int, int) { return Voxel{0, 0, 0}; }},
  };
  for (Case const& k : cases) {
    SCOPED_TRACE(k.name);
    auto in = imageOn<float>(k.operand, 2, code);
    auto out = makeImage<float>(k.result.size, 2);
    // Border and wrap of the leaf play no part on the CPU.
    Node node(ImageLeaf(*in, false, Nearest, ClampToBorder, {-7, -7, -7, -7}), in->descriptorWorld(),
              worldOf(k.result));
    assign(*out, node);
    expectVoxels(*out, *in, 2, k.from);
  }
}

TEST(Resample, ResultDescriptorAndStrategy) {
  auto in = makeImage<float>({4, 3, 2}, 1);
  ImageDescriptorWorld grid = worldOf({{5, 6, 7}, Eigen::Vector3d(0.5, 2, 3)}, PixelType::UByte, 4);
  grid.setShiftAndScale(1.0, 2.0);
  Node node(ImageLeaf(*in), in->descriptorWorld(), grid);
  ImageDescriptor d = node.imgDesc();
  EXPECT_EQ(d.size(), Eigen::Vector3i(5, 6, 7));
  EXPECT_EQ(d.spacing(), Eigen::Vector3d(0.5, 2, 3));
  EXPECT_EQ(d.pixelType(), PixelType::Float);
  EXPECT_EQ(d.channels(), 1);
  EXPECT_EQ(d.shift(), 1.0);
  EXPECT_EQ(d.scale(), 2.0);
  EXPECT_EQ(node.numImgs(), 1);
  ASSERT_EQ(node.pixelMaps().size(), 1u);
  EXPECT_TRUE(node.pixelMaps()[0].isApprox(in->worldToPixelMatrix() * grid.pixelToWorldMatrix()));
  EXPECT_EQ(node.deviceStrategy(), Either);

  auto wide = makeImage<std::int32_t>({4, 3, 2}, 1);
  EXPECT_EQ(Node(ImageLeaf(*wide), wide->descriptorWorld(), grid).deviceStrategy(), CpuOnly);
}

TEST(Resample, IntensityMappingRoundTrip) {
  // Stored 6 reads as 6 / 2 + 0.5 = 3.5 and lands as (3.5 + 1) * 4 = 18; raw leaves carry 6 over.
  for (bool raw : {false, true}) {
    SCOPED_TRACE(raw ? "raw" : "mapped");
    auto in = makeImage<std::uint16_t>({2, 2, 1}, 1, [](int, int, int, int) { return 6; });
    in->setShiftAndScale(-0.5, 2.0);
    auto out = makeImage<std::uint16_t>({3, 3, 1}, 1);
    out->setShiftAndScale(1.0, 4.0);
    Node node(ImageLeaf(*in, raw), in->descriptorWorld(), worldOf({{3, 3, 1}}));
    ImageLeaf target(*out, raw);
    EXPECT_TRUE((target = node));
    EXPECT_EQ(at(*out, 2, 1), raw ? 6.0 : 18.0);
  }
}

TEST(Resample, DeformationsOnlyInTheKeepingForm) {
  Grid const g{{4, 3, 2}};
  auto in = imageOn<float>(g, 1, code);
  // The deformation's image is turned a quarter about z: +x in its image space is +y in the world.
  auto space = imageOn<float>({{2, 2, 2}, Eigen::Vector3d::Ones(), quarterTurn()}, 1, {});
  internal::ResampleBase::DeformationPair pair{std::make_shared<ConstantDisplacement>(Eigen::Vector3d(1, 0, 0)),
                                               std::cref(*space)};

  Node plain(ImageLeaf(*in), in->descriptorWorld(), worldOf(g), pair);
  EXPECT_TRUE(plain.deformations().empty());
  EXPECT_TRUE(plain.sharedImagesForDeformation().empty());
  auto out = makeImage<float>(g.size, 1);
  assign(*out, plain);
  expectVoxels(*out, *in, 1, [](int x, int y, int z) { return Voxel{x, y, z}; });

  DeformedNode deformed(ImageLeaf(*in), in->descriptorWorld(), worldOf(g), pair);
  EXPECT_EQ(deformed.deformations().size(), 1u);
  EXPECT_EQ(&deformed.sharedImagesForDeformation()[0].get(), space.get());
  EXPECT_EQ(deformed.deviceStrategy(), CpuOnly);
  assign(*out, DeformedNode(deformed));  // a copy keeps the deformation
  expectVoxels(*out, *in, 1, [](int x, int y, int z) { return Voxel{x, std::min(y + 1, 2), z}; });
}

TEST(Resample, OperandThatDoesNotHoldItsGridIsRefused) {
  auto in = makeImage<float>({4, 3, 2}, 1, code);
  struct Case {
    char const* name;
    Eigen::Vector3i claimed;
  };
  for (Case const& k : {Case{"larger grid than the memory", {8, 3, 2}}, Case{"grid without a voxel", {0, 0, 0}}}) {
    SCOPED_TRACE(k.name);
    auto out = makeImage<float>({2, 2, 1}, 1, [](int, int, int, int) { return 5; });
    Node node(ImageLeaf(*in), worldOf({k.claimed}),
              worldOf({{2, 2, 1}, Eigen::Vector3d::Ones(), translation(9, 0, 0)}));
    EXPECT_FALSE(tryAssign(*out, node));
    EXPECT_EQ(at(*out, 1, 1), 5.0);
  }
}

TEST(Resample, SetLevelPicksEachImageAndItsGrids) {
  Grid const g{{4, 3, 1}};
  auto a0 = imageOn<float>(g, 1, code);
  auto a1 = imageOn<float>(g, 1, [](int x, int y, int z, int c) { return -code(x, y, z, c); });
  auto in = makeSet({a0, a1});
  auto t0 = makeImage<float>(g.size, 1), t1 = makeImage<float>(g.size, 1);
  auto out = makeSet({t0, t1});
  // The second image's result grid is one voxel further along x.
  internal::ResampleTpl<SetLeaf, false> node(SetLeaf(*in), {worldOf(g), worldOf(g)},
                                             {worldOf(g), worldOf({g.size, g.spacing, translation(1, 0, 0)})}, {}, {});
  assign<SetLeaf>(*out, node);
  expectVoxels(*t0, *a0, 1, [](int x, int y, int z) { return Voxel{x, y, z}; });
  expectVoxels(*t1, *a1, 1, [](int x, int y, int z) { return Voxel{std::min(x + 1, 3), y, z}; });
}

// --- GPU ---------------------------------------------------------------------------------------------

class ResampleGpu : public Tessarin::Test::GlTest {};

TEST_F(ResampleGpu, NearestEqualsTheCpu) {
  struct Variant {
    PixelType type;
    int slices;
    int channels;
    bool mapped;
  };
  std::vector<Variant> const variants = {
      {PixelType::Float, 1, 1, false},  {PixelType::Float, 3, 2, false}, {PixelType::UShort, 1, 1, false},
      {PixelType::UShort, 3, 1, true}, {PixelType::UByte, 1, 1, false}, {PixelType::UByte, 3, 1, false},
  };
  Fill f = [](int x, int y, int z, int c) { return 1 + (x + 2 * y + 3 * z + 5 * c) % 7 * 11; };
  for (Variant const& v : variants) {
    SCOPED_TRACE(std::string(pixelTypeName(v.type)) + " slices " + std::to_string(v.slices));
    auto in = makeImage(v.type, {5, 4, v.slices}, v.channels, f);
    // Half-voxel result grid, moved so that halves and positions outside both occur (dyadic: exact in float).
    ImageDescriptorWorld grid =
        worldOf({{12, 9, v.slices == 1 ? 1 : 5}, Eigen::Vector3d::Constant(0.5), translation(0.25, 0, 0.5)});
    auto cpu = makeImage(v.type, grid.size(), v.channels);
    auto gpu = makeImage(v.type, grid.size(), v.channels);
    if (v.mapped) {
      in->setShiftAndScale(-0.5, 2.0);
      cpu->setShiftAndScale(1.0, 4.0);
      gpu->setShiftAndScale(1.0, 4.0);
    }
    Node node(ImageLeaf(*in), in->descriptorWorld(), grid);
    assign(*cpu, node);
    ASSERT_FALSE(cpu->hasGl());
    ASSERT_TRUE(gpu->gl());
    ImageLeaf target(*gpu);
    ASSERT_TRUE(internal::assignGl(target, *gpu, node));
    MemImage const* mc = cpu->mem();
    MemImage const* mg = gpu->mem();
    int bad = 0;
    for (std::size_t i = 0; i < mc->elementCount(); ++i)
      if (mc->elementAsDouble(i) != mg->elementAsDouble(i) && bad++ < 3)
        ADD_FAILURE() << "element " << i << ": CPU " << mc->elementAsDouble(i) << " GPU " << mg->elementAsDouble(i);
  }
}

TEST_F(ResampleGpu, LinearInterpolatesOnTheGpuOnly) {
  for (int slices : {1, 2}) {
    SCOPED_TRACE(slices);
    Grid const g{{4, 2, slices}};
    auto in = imageOn<float>(g, 1, [](int x, int y, int z, int) { return 10 * x + y + 100 * z; });
    // Half a voxel along x: the GPU blends neighbours, the CPU takes the voxel above.
    Node node(ImageLeaf(*in, false, Linear), in->descriptorWorld(),
              worldOf({g.size, g.spacing, translation(0.5, 0, 0)}));
    auto gpu = makeImage<float>(g.size, 1);
    auto cpu = makeImage<float>(g.size, 1);
    ASSERT_TRUE(gpu->gl());
    ImageLeaf target(*gpu);
    ASSERT_TRUE(internal::assignGl(target, *gpu, node));
    assign(*cpu, node);
    for (int z = 0; z < slices; ++z)
      for (int x = 0; x < 3; ++x) {
        EXPECT_NEAR(at(*gpu, x, 1, z), 10 * x + 5 + 1 + 100 * z, 1e-3) << x;
        EXPECT_EQ(at(*cpu, x, 1, z), 10 * (x + 1) + 1 + 100 * z) << x;
      }
  }
}

TEST_F(ResampleGpu, WrapperGoesThroughAssignment) {
  Grid const g{{5, 4, 2}};
  auto a = imageOn<float>(g, 1, code);
  auto b = imageOn<float>(g, 1, [](int x, int, int, int) { return 1000 * x; });
  Grid const moved{{3, 3, 2}, Eigen::Vector3d::Ones(), translation(1, 0, 0)};

  // Onto a smaller grid; the target has no GPU copy, strategy Gpu takes it there.
  auto small = makeImage<float>(moved.size, 1);
  assign(*small, Node(ImageLeaf(*a), a->descriptorWorld(), worldOf(moved)).withDeviceStrategy(Gpu));
  EXPECT_TRUE(small->hasGl());
  EXPECT_FALSE(small->isMemCurrent());
  expectVoxels(*small, *a, 1, [](int x, int y, int z) { return Voxel{x + 2, y + 1, z}; });

  // The operand read on its own grid and as a plain leaf in one tree.
  auto sum = makeImage<float>(g.size, 1);
  auto tree = Node(ImageLeaf(*a), a->descriptorWorld(), worldOf({g.size, g.spacing, translation(1, 0, 0)})) +
              ImageLeaf(*a) + ImageLeaf(*b);
  assign(*sum, tree.withDeviceStrategy(Gpu));
  EXPECT_FALSE(sum->isMemCurrent());
  for (int x = 0; x < 5; ++x)
    EXPECT_EQ(at(*sum, x, 2, 1), code(std::min(x + 1, 4), 2, 1, 0) + code(x, 2, 1, 0) + 1000 * x);

  // In place: the operand is the target, so the pass renders into a second texture.
  auto copy = imageOn<float>(g, 1, code);
  ASSERT_TRUE(a->gl());
  GpuImage const* before = a->gpuImage();
  assign(*a, Node(ImageLeaf(*a), a->descriptorWorld(), worldOf({g.size, g.spacing, translation(1, 0, 0)}))
                      .withDeviceStrategy(Gpu));
  EXPECT_NE(a->gpuImage(), before);
  expectVoxels(*a, *copy, 1, [](int x, int y, int z) { return Voxel{std::min(x + 1, 4), y, z}; });
}

TEST_F(ResampleGpu, DeformationStaysOnTheCpu) {
  Grid const g{{4, 3, 1}};
  auto in = imageOn<float>(g, 1, code);
  internal::ResampleBase::DeformationPair pair{std::make_shared<ConstantDisplacement>(Eigen::Vector3d(1, 0, 0)),
                                               std::cref(*in)};
  DeformedNode node(ImageLeaf(*in), in->descriptorWorld(), worldOf(g), pair);
  auto out = makeImage<float>(g.size, 1, [](int, int, int, int) { return 5; });
  ASSERT_TRUE(out->gl());
  ImageLeaf target(*out);
  EXPECT_FALSE(internal::assignGl(target, *out, node.withDeviceStrategy(Gpu)));
  EXPECT_TRUE(out->isGlCurrent());
  EXPECT_EQ(at(*out, 0, 0), 5.0);
  EXPECT_TRUE((target = node.withDeviceStrategy(Gpu)));
  expectVoxels(*out, *in, 1, [](int x, int y, int z) { return Voxel{std::min(x + 1, 3), y, z}; });
}

}  // namespace
}  // namespace Tessarin::ImageMath::test
