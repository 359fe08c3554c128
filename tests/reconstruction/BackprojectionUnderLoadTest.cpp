// The compute backprojection at a size where its work groups take many tiles: the same volume bit for bit
// from two reconstructions at once (two threads, a context each), and a plain CPU formula of the same
// backprojection in every voxel.
#include "reconstruction/projector/GlCBCTProjector.h"

#include "GL/Context.h"
#include "GL/GL.h"
#include "Lib/SharedImage.h"
#include "Lib/SharedImageSet.h"
#include "Lib/TypedImage.h"
#include "geometry/ConeBeamMetadata.h"
#include "support/ShaderRepositoryTest.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

namespace Tessarin::CT {
namespace backprojection_under_load_test {

// 32 views of 128^2 pixels (passes of 30 and 2 frames) on a cone of 40 degrees into a 256^3 grid of 1 mm
// voxels: a pass has 32 x 32 x 32 tiles of 8 x 8 columns of 8 voxels.
struct Scan {
  int frames = 32, width = 128, height = 128;
  Eigen::Vector3i size{256, 256, 256};
  double sdd = 1000, spd = 500;
  double detSize = 728;  // mm
};

std::unique_ptr<SharedImageSet> makeFrames(Scan const& s) {
  auto set = std::make_unique<SharedImageSet>();
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> uniform(0.f, 1.f);
  for (int f = 0; f < s.frames; ++f) {
    auto mem = TypedImage<float>::create(Eigen::Vector3i(s.width, s.height, 1), 1);
    mem->setSpacing(Eigen::Vector3d(s.detSize / s.width, s.detSize / s.height, 1.0), true);
    std::generate(mem->pointer(), mem->pointer() + s.width * s.height, [&] { return uniform(rng); });
    set->add(std::make_shared<SharedImage>(std::unique_ptr<MemImage>(std::move(mem))));
  }
  auto& g = set->components().add(std::make_unique<ConeBeamMetadata>())->geometry();
  g.sourceDetDistance = s.sdd;
  g.sourcePatDistance = s.spd;
  g.detSizeX = g.detSizeY = s.detSize;
  g.angleRange = 360;
  g.useMatrices = false;
  return set;
}

std::unique_ptr<SharedImageSet> makeVolume(Scan const& s) {
  auto mem = TypedImage<float>::create(s.size, 1);
  mem->setSpacing(Eigen::Vector3d::Ones(), true);
  std::fill(mem->pointer(), mem->pointer() + mem->pixelCount(), 0.f);
  auto set = std::make_unique<SharedImageSet>();
  set->add(std::make_shared<SharedImage>(std::unique_ptr<MemImage>(std::move(mem))));
  return set;
}

// FDK's backprojection with the projector's own geometry (the frame matrices), written out on the CPU: each
// frame's value times the ray density at the pixel centres, interpolated bilinearly (texel indices clamped to
// the frame) where the voxel centre projects, over w^2; nothing where it projects off the detector. `inner`
// counts only projections at least `margin` inside the detector, `outer` also those up to `margin` beyond it:
// the float position on the GPU may fall either side of the edge there. The frames are not negative, so the
// GPU's voxel lies between the two.
struct Reference {
  std::vector<float> inner, outer;
};

Reference cpuBackprojection(SharedImageSet const& frames, SharedImageSet const& volume, double margin) {
  ImageDescriptor const& vd = volume.get(0)->descriptor();
  Eigen::Vector3i const size = vd.size();
  Eigen::Matrix4d V = Eigen::Matrix4d::Identity();
  V.diagonal().head<3>() = vd.spacing();
  V.col(3).head<3>() = -vd.extent() / 2;
  int const n = frames.size();
  int const W = frames.get(0)->descriptor().width(), H = frames.get(0)->descriptor().height();
  // Per frame: the matrix from voxel coordinates, and the weighted texels with a clamped border of one.
  std::vector<Eigen::Matrix4d> M(n);
  std::vector<std::vector<double>> texels(n, std::vector<double>(std::size_t(W + 2) * (H + 2)));
  for (int j = 0; j < n; ++j) {
    Eigen::Matrix4d const P = *GlCBCTProjector::projectionMatrix(frames, j, volume.get(0)->matrixToWorld());
    M[j] = P * V;
    // The orbit's axis along the volume's z: along a column of voxels only v changes.
    if (M[j](0, 2) != 0 || M[j](3, 2) != 0) return {};
    Eigen::Vector3d const a = P.row(0).head<3>(), b = P.row(1).head<3>(), c = P.row(3).head<3>();
    double const scale = vd.spacing().prod() * W * H;
    Eigen::Vector3d const n0 = scale * a.cross(b), n1 = scale * a.cross(c), n2 = scale * c.cross(b);
    MemImage const* mem = frames.mem(j);
    for (int r = 0; r < H + 2; ++r)
      for (int col = 0; col < W + 2; ++col) {
        int const cc = std::clamp(col - 1, 0, W - 1), rr = std::clamp(r - 1, 0, H - 1);
        double const u = (cc + 0.5) / W, v = (rr + 0.5) / H;
        texels[j][std::size_t(r) * (W + 2) + col] = mem->valueAt(cc, rr) * (n0 - v * n1 - u * n2).norm();
      }
  }
  std::size_t const voxels = std::size_t(size.prod());
  Reference ref{std::vector<float>(voxels), std::vector<float>(voxels)};
  int const X = size.x(), Z = size.z();
  for (int y = 0; y < size.y(); ++y) {
    // The row's sums by x and z, frame by frame: one frame's texels stay in the cache for the row.
    std::vector<double> inner(std::size_t(X) * Z, 0.0), outer(std::size_t(X) * Z, 0.0);
    for (int j = 0; j < n; ++j) {
      double const* t = texels[j].data();
      Eigen::Matrix4d const& m = M[j];
      for (int x = 0; x < X; ++x) {
        double const hx = m(0, 0) * (x + 0.5) + m(0, 1) * (y + 0.5) + m(0, 3);
        double const hw = m(3, 0) * (x + 0.5) + m(3, 1) * (y + 0.5) + m(3, 3);
        if (!(hw > 0)) continue;
        double const iw = 1.0 / hw, g = iw * iw, u = hx * iw;
        if (u < -margin || u > 1 + margin) continue;
        bool const innerU = u >= margin && u <= 1 - margin;
        // Coordinates in the bordered texels: the first texel of a pair at index - 1.
        double const fx = std::clamp(u, 0.0, 1.0) * W + 0.5;
        int const c0 = int(fx);
        double const wu = fx - c0;
        double const dv = m(1, 2) * iw;
        double v = (m(1, 0) * (x + 0.5) + m(1, 1) * (y + 0.5) + m(1, 2) * 0.5 + m(1, 3)) * iw;
        double* in = inner.data() + std::size_t(x) * Z;
        double* out = outer.data() + std::size_t(x) * Z;
        for (int z = 0; z < Z; ++z, v += dv) {
          if (v < -margin || v > 1 + margin) continue;
          double const fy = std::clamp(v, 0.0, 1.0) * H + 0.5;
          int const r0 = int(fy);
          double const wv = fy - r0;
          double const* row0 = t + std::size_t(r0) * (W + 2) + c0;
          double const* row1 = row0 + (W + 2);
          double const value =
              ((1 - wv) * ((1 - wu) * row0[0] + wu * row0[1]) + wv * ((1 - wu) * row1[0] + wu * row1[1])) * g;
          out[z] += value;
          if (innerU && v >= margin && v <= 1 - margin) in[z] += value;
        }
      }
    }
    for (int z = 0; z < Z; ++z)
      for (int x = 0; x < X; ++x) {
        std::size_t const k = (std::size_t(z) * size.y() + y) * X + x;
        ref.inner[k] = float(inner[std::size_t(x) * Z + z]);
        ref.outer[k] = float(outer[std::size_t(x) * Z + z]);
      }
  }
  return ref;
}

// FDK's settings: the ray density at the pixel centres, frames from the CPU.
std::vector<float> gpuBackprojection(Scan const& scan) {
  auto frames = makeFrames(scan);
  auto x = makeVolume(scan);
  GlCBCTProjector A(*x, *frames);
  A.setRayDensityAtPixels(true);
  if (A.applyAdjoint(*frames, *x, nullptr) != Success) return {};
  float const* p = x->mem(0)->typed<float>()->pointer();
  return std::vector<float>(p, p + x->mem(0)->pixelCount());
}

class BackprojectionUnderLoad : public Tessarin::Test::ShaderRepositoryTest {};

// Each of the compute program's work groups once took rows of tiles from the shared counter until none was
// left, and llvmpipe ends an invocation's loops after 65535 iterations in all: the rows a group took late
// missed frames, more of them the fewer threads the renderer had free.
TEST_F(BackprojectionUnderLoad, TwoAtOnceEqualEachOtherAndTheCpuFormulaInEveryVoxel) {
  TESSARIN_REQUIRE_GL();
  Scan const scan;
  std::vector<float> other;
  bool otherContext = false;
  std::thread second([&] {
    auto context = GL::Context::create();
    otherContext = context != nullptr;
    if (context) other = gpuBackprojection(scan);
  });
  std::vector<float> const volume = gpuBackprojection(scan);
  second.join();
  ASSERT_TRUE(otherContext) << "no second context for the second reconstruction";
  std::size_t const voxels = std::size_t(scan.size.prod());
  ASSERT_EQ(volume.size(), voxels);
  ASSERT_EQ(other.size(), voxels);

  std::size_t differ = 0;
  for (std::size_t k = 0; k < voxels; ++k) differ += std::memcmp(&volume[k], &other[k], sizeof(float)) != 0;
  EXPECT_EQ(differ, 0u) << "voxels that differ between the two reconstructions";

  auto const reference = cpuBackprojection(*makeFrames(scan), *makeVolume(scan), 1e-5);
  ASSERT_EQ(reference.outer.size(), voxels) << "the reference takes the orbit's axis along the volume's z";
  float const peak = *std::max_element(reference.outer.begin(), reference.outer.end());
  ASSERT_GT(peak, 0.f);
  double const tolerance = 1e-4 * peak;
  std::size_t wrong = 0, edge = 0;
  double worst = 0;
  Eigen::Vector3i first(-1, -1, -1);
  for (std::size_t k = 0; k < voxels; ++k) {
    double const below = reference.inner[k] - double(volume[k]), above = double(volume[k]) - reference.outer[k];
    double const off = std::max({below, above, 0.0});
    edge += reference.inner[k] != reference.outer[k];
    worst = std::max(worst, off);
    if (off > tolerance && wrong++ == 0)
      first = Eigen::Vector3i(int(k % scan.size.x()), int(k / scan.size.x() % scan.size.y()),
                              int(k / (std::size_t(scan.size.x()) * scan.size.y())));
  }
  EXPECT_EQ(wrong, 0u) << "voxels off the CPU formula by more than 1e-4 of the peak " << peak << ", worst by "
                       << worst / peak << " of it, the first at " << first.transpose();
  // The edge of the detector runs through the grid: the margin matters in a few voxels only.
  EXPECT_LT(edge, voxels / 1000);
}

// The compute backprojection cuts each row of tiles into runs whose loop iterations, by its count per tile,
// stay below llvmpipe's limit of 65535 per invocation. Given the limit itself as the budget, a run is as long as
// the count allows (one row of tiles here, as many as fit): a shader that loops more than the count says then
// takes its run past the limit, and the run's last tiles miss frames. So the row must come out as it does in
// the usual short runs, bit for bit. The orbit's axis along the grid's z (columns along the detector's v) and along
// its y. (The count is conservative: the widest row a 3-D texture takes, 256 tiles in one run, keeps within the
// limit today.)
TEST_F(BackprojectionUnderLoad, RunsAsLongAsTheLoopCountAllowsMissNoFrame) {
  TESSARIN_REQUIRE_GL();
  int const frames = std::min(GL::getInt(GL_MAX_TEXTURE_IMAGE_UNITS), GL::getInt(GL_MAX_COMBINED_TEXTURE_IMAGE_UNITS)) - 2;
  int const slices = 8;
  int const tiles = 65535 / GlCBCTProjector::backprojectionTileIterations(frames, slices);
  Eigen::Matrix4d alongY = Eigen::Matrix4d::Identity();
  alongY.topLeftCorner<3, 3>() << 1, 0, 0, 0, 0, -1, 0, 1, 0;
  for (auto const& [name, along] : {std::pair{"axis along z", Eigen::Matrix4d(Eigen::Matrix4d::Identity())},
                                    std::pair{"axis along y", alongY}}) {
    SCOPED_TRACE(name);
    Eigen::Matrix4d const pose = along;  // a lambda cannot capture a structured binding (C++17, clang)
    // A row of `count` tiles over 312 mm (inside the field of view), back-projected in runs within the budget.
    auto run = [&](int count, int budget) {
      Scan scan;
      scan.frames = frames;  // one pass
      scan.size = Eigen::Vector3i(8 * count, 8, slices);
      auto const framesSet = makeFrames(scan);
      auto x = makeVolume(scan);
      x->get(0)->setSpacing(Eigen::Vector3d::Constant(312.0 / scan.size.x()), true);
      x->get(0)->setMatrixToWorld(pose);
      GlCBCTProjector A(*x, *framesSet);
      A.setRayDensityAtPixels(true);
      A.setSlicesPerDraw(slices);
      A.setRunIterationBudget(budget);
      EXPECT_EQ(A.applyAdjoint(*framesSet, *x, nullptr), Success);
      float const* p = x->mem(0)->typed<float>()->pointer();
      return std::vector<float>(p, p + x->mem(0)->pixelCount());
    };
    auto differing = [](std::vector<float> const& a, std::vector<float> const& b) {
      std::size_t n = 0;
      for (std::size_t i = 0; i < a.size(); ++i) n += std::memcmp(&a[i], &b[i], sizeof(float)) != 0;
      return n;
    };
    std::vector<float> const usual = run(tiles, 0), longest = run(tiles, 65535);
    ASSERT_EQ(usual.size(), longest.size());
    EXPECT_GT(*std::min_element(usual.begin(), usual.end()), 0.f) << "every voxel is seen by every frame";
    EXPECT_EQ(differing(usual, longest), 0u) << "voxels that missed frames in runs as long as the loop count allows";
  }
}

}  // namespace backprojection_under_load_test
}  // namespace Tessarin::CT
