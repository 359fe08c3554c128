// The compute backprojection at a size where its work groups take many tiles: the same volume bit for bit
// from two reconstructions at once (two threads, a context each), and a plain CPU formula of the same
// backprojection in every voxel.
#include "reconstruction/GlCBCTProjector.h"

#include "GL/Context.h"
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

}  // namespace backprojection_under_load_test
}  // namespace Tessarin::CT
