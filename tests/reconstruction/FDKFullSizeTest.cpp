// FDK at a full grid size (256^3), where a backprojection pass's runs of tiles come near the renderer's loop limit
// and the slab normaliser has slabs of many slices: a short scan with short-scan weights on exact line integrals,
// reconstructed twice to the same bits and held at sampled voxels to a plain FDK on the CPU (cosine weight, ramp
// filter, short-scan weights, backprojection with the distance weight), written here from the textbook formula.
// CPU cost about 45 s of user time at 2 threads (two FDKs of 72 views into 256^3 and the formula at 75 voxels).
#include "reconstruction/solvers/FDK.h"

#include "FDKTestSupport.h"
#include "reconstruction/projector/GlCBCTProjector.h"
#include "reconstruction/LeastSquaresProblem.h"
#include "support/EllipsoidPhantom.h"
#include "support/GlContext.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <numbers>
#include <string>
#include <vector>

using namespace Tessarin;
using namespace Tessarin::CT;

namespace fdk_full_size_test {

using Tessarin::phantom::Ellipsoid;

// Inside the field of view and the cone from every view: the detector never cuts the body off.
std::vector<Ellipsoid> const kBody = {{{0, 0, 0}, {70, 60, 50}, 1.0},
                                      {{20, -10, 5}, {15, 18, 20}, 0.5},
                                      {{-25, 15, -10}, {12, 12, 15}, -0.3}};
constexpr int kN = 256;
constexpr double kVoxel = 0.6;  // mm: the grid's corners lie beyond the field of view, its ends beyond the cone

Tessarin::CT::Test::ScanSpec scanSpec() {
  Tessarin::CT::Test::ScanSpec s;
  s.frames = 72;
  s.width = 256;
  s.height = 192;
  s.detSizeX = 384;  // 1.5 mm pixels, 0.75 mm at the axis: the field of view's radius is 94 mm
  s.detSizeY = 288;
  s.sdd = 1000;
  s.spd = 500;
  s.angleRange = 180.0 + 2.0 * std::atan(0.5 * s.detSizeX / s.sdd) * 180.0 / std::numbers::pi + 10.0;
  return s;
}

// A frame's geometry: world to texture coordinates, the source and the detector's pixels in the world.
struct View {
  Eigen::Matrix4d toTexture, fromTexture;
  Eigen::Vector3d source;
  Eigen::Vector3d pixel(double x, double y, int w, int h) const {
    Eigen::Vector4d const q = fromTexture * Eigen::Vector4d((x + 0.5) / w, (y + 0.5) / h, 0, 1);
    return q.head<3>() / q.w();
  }
};

View view(SharedImageSet const& projections, int f) {
  auto const& g = ConeBeamMetadata::get(projections)->geometry();
  Eigen::Matrix4d toTopLeft;
  toTopLeft << 0.5, 0, 0, 0.5, 0, -0.5, 0, 0.5, 0, 0, 1, 0, 0, 0, 0, 1;
  View v;
  v.toTexture = toTopLeft * g.matrix(f, projections.size());
  v.fromTexture = v.toTexture.inverse();
  Eigen::Vector4d const s = v.fromTexture * Eigen::Vector4d(0, 0, 1, 0);
  v.source = s.head<3>() / s.w();
  return v;
}

void fillLineIntegrals(SharedImageSet& projections) {
  for (int f = 0; f < projections.size(); ++f) {
    View const v = view(projections, f);
    auto* mem = dynamic_cast<TypedImage<float>*>(projections.get(f)->mem());
    int const w = mem->width(), h = mem->height();
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x)
        mem->pointer()[y * w + x] =
            float(Tessarin::phantom::lineIntegral(kBody, v.source, v.pixel(x, y, w, h) - v.source));
    projections.get(f)->setDirtyMem();
  }
}

// Parker's short-scan weight in its over-scan form: a sine ramp up over the first 2 delta - 2 gamma + q radians
// of the view angle and down over the last 2 delta + 2 gamma + q, so that a ray and its conjugate at
// beta + pi + 2 gamma sum to 1.
double shortScanWeight(double beta, double gamma, double delta, double q) {
  auto step = [](double b) { return b <= -0.5 ? 0.0 : b >= 0.5 ? 1.0 : 0.5 * (1.0 + std::sin(std::numbers::pi * b)); };
  return step(beta / (2 * delta - 2 * gamma + q) - 0.5) -
         step((beta - std::numbers::pi + 2 * gamma) / (2 * delta + 2 * gamma + q) - 0.5);
}

// Plain FDK on the CPU at single points:
//   f(p) = sum over views of dBeta (SID / U)^2 Q(u, v),  Q = ramp * (tau w_short cos b)
// with U the point's depth along the central ray, the ramp's taps 1 / (4 tau^2) at 0 and -1 / (pi^2 k^2 tau^2)
// at odd k for the pixel pitch tau at the axis, and Q sampled bilinearly where the point projects.
class CpuFdk {
public:
  explicit CpuFdk(SharedImageSet const& projections) : m_b(projections) {
    auto const& g = ConeBeamMetadata::get(projections)->geometry();
    int const n = projections.size();
    m_w = projections.get(0)->descriptor().width();
    m_h = projections.get(0)->descriptor().height();
    m_sid = g.sourcePatDistance;
    m_tau = g.detSizeX / m_w * g.sourcePatDistance / g.sourceDetDistance;
    m_delta = std::atan(0.5 * g.detSizeX / g.sourceDetDistance);
    m_q = std::max(0.0, g.angleRange * std::numbers::pi / 180.0 - (std::numbers::pi + 2 * m_delta));
    m_step = g.angleRange * std::numbers::pi / 180.0 / (n - 1);
    // View angles about the axis (the world's z) from the first source, in the direction the scan turns.
    double previous = 0, angle = 0;
    for (int f = 0; f < n; ++f) {
      m_views.push_back(view(projections, f));
      double const a = std::atan2(m_views.back().source.y(), m_views.back().source.x());
      if (f > 0) angle += std::remainder(a - previous, 2 * std::numbers::pi);
      previous = a;
      m_beta.push_back(angle);
    }
    m_direction = m_beta.back() >= 0 ? 1.0 : -1.0;
    for (double& b : m_beta) b *= m_direction;
  }

  double at(Eigen::Vector3d const& p) {
    double sum = 0;
    for (int f = 0; f < int(m_views.size()); ++f) {
      View const& v = m_views[std::size_t(f)];
      Eigen::Vector4d const h = v.toTexture * p.homogeneous();
      double const x = h.x() / h.w() * m_w - 0.5, y = h.y() / h.w() * m_h - 0.5;
      int const x0 = int(std::floor(x)), y0 = int(std::floor(y));
      double const fx = x - x0, fy = y - y0;
      auto sample = [&](int c, int r) {
        if (c < 0 || c >= m_w || r < 0 || r >= m_h) return 0.0;
        return row(f, r)[std::size_t(c)];
      };
      double const q = (1 - fy) * ((1 - fx) * sample(x0, y0) + fx * sample(x0 + 1, y0)) +
                       fy * ((1 - fx) * sample(x0, y0 + 1) + fx * sample(x0 + 1, y0 + 1));
      Eigen::Vector3d const central = (v.pixel(m_w / 2.0 - 0.5, m_h / 2.0 - 0.5, m_w, m_h) - v.source).normalized();
      double const U = (p - v.source).dot(central);
      sum += m_step * (m_sid / U) * (m_sid / U) * q;
    }
    return sum;
  }

private:
  // Row r of frame f weighted and ramp-filtered over the detector's own columns, once.
  std::vector<double> const& row(int f, int r) {
    auto [it, made] = m_rows.try_emplace({f, r});
    if (!made) return it->second;
    View const& v = m_views[std::size_t(f)];
    float const* pixels = m_b.get(f)->mem()->typed<float>()->pointer() + std::size_t(r) * m_w;
    Eigen::Vector3d const centre = v.pixel(m_w / 2.0 - 0.5, m_h / 2.0 - 0.5, m_w, m_h) - v.source;
    std::vector<double> weighted(static_cast<std::size_t>(m_w), 0.0);
    for (int c = 0; c < m_w; ++c) {
      Eigen::Vector3d const ray = v.pixel(c, r, m_w, m_h) - v.source;
      double const cosine = ray.dot(centre) / (ray.norm() * centre.norm());
      // The fan angle in the plane of the orbit, signed in the direction the scan turns.
      Eigen::Vector2d const a = centre.head<2>(), b = ray.head<2>();
      double const gamma = m_direction * std::atan2(a.x() * b.y() - a.y() * b.x(), a.dot(b));
      weighted[std::size_t(c)] = m_tau * shortScanWeight(m_beta[std::size_t(f)], gamma, m_delta, m_q) * cosine * pixels[c];
    }
    std::vector<double>& out = it->second;
    out.assign(std::size_t(m_w), 0.0);
    for (int i = 0; i < m_w; ++i)
      for (int j = 0; j < m_w; ++j) {
        int const k = i - j;
        double const tap = k == 0 ? 1.0 / (4 * m_tau * m_tau)
                           : k % 2 != 0 ? -1.0 / (std::numbers::pi * std::numbers::pi * double(k) * k * m_tau * m_tau)
                                        : 0.0;
        out[std::size_t(i)] += tap * weighted[std::size_t(j)];
      }
    return out;
  }

  SharedImageSet const& m_b;
  int m_w = 0, m_h = 0;
  double m_sid = 0, m_tau = 0, m_delta = 0, m_q = 0, m_step = 0, m_direction = 1;
  std::vector<View> m_views;
  std::vector<double> m_beta;
  std::map<std::pair<int, int>, std::vector<double>> m_rows;
};

class FDKFullSize : public Tessarin::Test::GlTest {
protected:
  Tessarin::CT::Test::ShaderRepository m_shaders;
};

TEST_F(FDKFullSize, ShortScanAt256CubedRepeatsAndMatchesThePlainFormula) {
  TESSARIN_REQUIRE_GL();
  auto measured = Tessarin::CT::Test::makeProjections(scanSpec());
  fillLineIntegrals(*measured);
  std::vector<float> volumes[2];
  for (int run = 0; run < 2; ++run) {
    // Frames held in memory, as files give them: weighted and filtered on the CPU by the workers.
    auto proj = measured->clone();
    ASSERT_TRUE(proj);
    for (int f = 0; f < proj->size(); ++f) ASSERT_TRUE(proj->get(f)->makeExclusive(Image::Memory));
    auto mem = TypedImage<float>::create(Eigen::Vector3i(kN, kN, kN), 1);
    mem->setSpacing(Eigen::Vector3d::Constant(kVoxel), true);
    std::fill(mem->pointer(), mem->pointer() + std::size_t(kN) * kN * kN, 0.0f);
    SharedImageSet volume;
    volume.add(std::make_shared<SharedImage>(std::unique_ptr<MemImage>(std::move(mem))));
    LeastSquaresProblem problem(volume, std::make_unique<GlCBCTProjector>(volume, *proj), *proj);
    FDK fdk(problem);
    fdk.p_additionalWeights = FDK::Parker;
    ASSERT_EQ(fdk.solve(nullptr), Success);
    EXPECT_EQ(fdk.lastReport().normaliser, "weights on slabs");
    EXPECT_GT(fdk.lastReport().padLeft, 0);
    auto const* t = volume.get(0)->mem()->typed<float>();
    ASSERT_TRUE(t);
    volumes[run].assign(t->pointer(), t->pointer() + std::size_t(kN) * kN * kN);
  }
  std::size_t differ = 0;
  for (std::size_t i = 0; i < volumes[0].size(); ++i) differ += volumes[0][i] != volumes[1][i];
  EXPECT_EQ(differ, 0u) << "voxels that differ between two runs";

  // Voxels over the whole grid that every view sees, the rows' ends (the last tiles of a run) among them. The two
  // FDKs differ in their details (the weights' discretisation): inside the body by under 1 % of the peak, beside
  // its surface, where both show the short scan's artefacts, by up to 2.5 % (measured). A pass of frames missed
  // by a run of tiles or a slab normalised wrong is off by far more.
  CpuFdk reference(*measured);
  double worst = 0, worstInside = 0, peak = 0;
  int sampled = 0, inside = 0;
  for (int z : {60, 128, 196})
    for (int y : {20, 70, 128, 190, 240})
      for (int x : {2, 60, 128, 200, 253}) {
        Eigen::Vector3d const p = (Eigen::Vector3d(x, y, z) + Eigen::Vector3d::Constant(0.5 - kN / 2.0)) * kVoxel;
        if (p.head<2>().norm() > 85) continue;
        double const expected = reference.at(p);
        double const got = volumes[0][(std::size_t(z) * kN + y) * kN + x];
        worst = std::max(worst, std::abs(got - expected));
        peak = std::max(peak, std::abs(expected));
        ++sampled;
        if (p.cwiseQuotient(kBody[0].radii * 0.9).squaredNorm() <= 1.0) {
          worstInside = std::max(worstInside, std::abs(got - expected));
          ++inside;
        }
      }
  RecordProperty("sampledVoxels", std::to_string(sampled));
  RecordProperty("worstOverPeak", std::to_string(worst / peak));
  RecordProperty("worstInsideOverPeak", std::to_string(worstInside / peak));
  ASSERT_GE(sampled, 40);
  ASSERT_GE(inside, 10);
  EXPECT_GT(peak, 0.9);
  EXPECT_LE(worstInside, 1e-2 * peak) << "worst inside the body " << worstInside << " of " << peak;
  EXPECT_LE(worst, 3e-2 * peak) << "worst " << worst << " of " << peak;
}

}  // namespace fdk_full_size_test
