// The footprint pair's paths (by columns and bands, drifting columns, curved detectors, the general footprints)
// at sizes just below and above the limits their programs count (a band's walk of its entries, a transpose
// dispatch's frames, the column sums' memory), against the same footprint model evaluated on the CPU in double:
// a voxel's trapezoid across the detector's columns (its section's four corners projected) times its rectangle
// along the rows (its faces along the axial axis projected), scaled to the density of line integrals at its
// centre.
#include "reconstruction/projector/GlCBCTProjector.h"
#include "reconstruction/projector/GlCBCTProjectorDetail.h"

#include "Core/Log.h"
#include "GL/GL.h"
#include "Lib/SharedImage.h"
#include "Lib/SharedImageSet.h"
#include "Lib/TypedImage.h"
#include "geometry/ConeBeamMetadata.h"
#include "geometry/DetectorPropertiesDataComponent.h"
#include "support/GridPose.h"
#include "support/ShaderRepositoryTest.h"

#include <gtest/gtest.h>

#include <Eigen/LU>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <iostream>
#include <random>

namespace Tessarin::CT {
namespace projector_paths_test {

/// The footprints' path a case's frames take.
enum class Path {
  Bands,    // forward by bands, transpose by columns
  Drift,    // forward by column sums and pixel sums, each row's trapezoid of a drifting column; transpose alike
  Forward,  // forward by columns (bands), transpose by the general footprints (columns off the grid's z)
  General,  // the general footprints both ways
};

struct PathCase {
  char const* name;
  int voxels;              // a cube of voxels
  double voxelOverPixel;   // a voxel's width over a pixel's at the rotation axis
  int pixels;              // square frames
  int frames;              // 45 degrees apart
  Path path;
  bool walksSplit = false;       // a band's walk of its entries goes in parts
  int dispatches = 0;            // the transpose's dispatches by columns, where they count (0: any)
  int curvature = 0;             // 0 flat, 1 cylindrical
  double roll = 0;               // degrees the detector is turned in its plane
  double turnAboutX = 0;         // degrees the grid is turned about x
  bool columnsOff = false;       // the general footprints forced
};

// The frames' geometry: the source 600 mm from the axis, the detector 1200 mm, 256 mm square.
constexpr double kSid = 600, kSdd = 1200, kDetector = 256;

std::unique_ptr<SharedImageSet> makeFrames(PathCase const& c) {
  auto set = std::make_unique<SharedImageSet>();
  for (int f = 0; f < c.frames; ++f) {
    auto mem = TypedImage<float>::create(Eigen::Vector3i(c.pixels, c.pixels, 1), 1);
    mem->setSpacing(Eigen::Vector3d(kDetector / c.pixels, kDetector / c.pixels, 1.0), true);
    std::fill(mem->pointer(), mem->pointer() + std::size_t(c.pixels) * c.pixels, 0.f);
    set->add(std::make_shared<SharedImage>(std::unique_ptr<MemImage>(std::move(mem))));
  }
  auto* meta = set->components().add(std::make_unique<ConeBeamMetadata>());
  auto& g = meta->geometry();
  g.sourceDetDistance = kSdd;
  g.sourcePatDistance = kSid;
  g.detSizeX = kDetector;
  g.detSizeY = kDetector;
  g.angleRange = 45.0 * c.frames;
  g.detRotation = c.roll;
  g.useMatrices = false;
  if (c.curvature > 0)
    DetectorPropertiesDataComponent::getOrCreate(*set).curvature.setValue(
        static_cast<DetectorPropertiesDataComponent::Curvature>(c.curvature));
  return set;
}

std::unique_ptr<SharedImageSet> makeVolume(PathCase const& c) {
  auto mem = TypedImage<float>::create(Eigen::Vector3i::Constant(c.voxels), 1);
  double const spacing = c.voxelOverPixel * kDetector / c.pixels * kSid / kSdd;
  mem->setSpacing(Eigen::Vector3d::Constant(spacing), true);
  std::memset(mem->pointer(), 0, mem->pixelCount() * sizeof(float));
  auto set = std::make_unique<SharedImageSet>();
  set->add(std::make_shared<SharedImage>(std::unique_ptr<MemImage>(std::move(mem))));
  if (c.turnAboutX != 0) Tessarin::Test::turnGrid(*set->get(0), Tessarin::Test::turnAboutX(c.turnAboutX));
  return set;
}

/// One frame's footprint model in double: P takes the volume's centred physical coordinates to the normalised
/// detector's, flat; a curved detector's coordinates are the arc along its width and the height scaled to it.
struct FrameModel {
  Eigen::Matrix4d P;
  Eigen::Vector3d source;
  Eigen::Vector3d spacing, extent;
  int width = 0, height = 0;
  std::optional<projector::Curvature> curve;
  Eigen::Vector2d principal = Eigen::Vector2d::Zero();
  int axis = 2;
  // Whether the frame's voxel columns drift across the detector's columns and go by columns: a voxel's share
  // on row v is then that of the trapezoid its column's four edges cut from the row's centre line.
  bool drift = false;

  /// Pixel coordinates (u, v) of a point.
  Eigen::Vector2d pixel(Eigen::Vector3d const& x) const {
    Eigen::Vector4d const q = P * Eigen::Vector4d(x.x(), x.y(), x.z(), 1.0);
    Eigen::Vector2d uv(q.x() / q.w(), q.y() / q.w());
    if (curve && curve->cylindrical) {
      double const ratio = curve->verticalRatio, radius = curve->radius;
      double const gamma = std::atan((uv.x() - principal.x()) / ratio);
      uv = Eigen::Vector2d(principal.x() + radius * gamma + curve->offset.x(),
                           principal.y() + (uv.y() - principal.y()) * radius / ratio * std::cos(gamma) +
                               curve->offset.y());
    }
    return Eigen::Vector2d(uv.x() * width, uv.y() * height);
  }
  double depth(Eigen::Vector3d const& x) const { return (P * Eigen::Vector4d(x.x(), x.y(), x.z(), 1.0)).w(); }
  /// The centre of voxel k in the volume's centred physical coordinates.
  Eigen::Vector3d centre(Eigen::Vector3d const& k) const {
    return (k + Eigen::Vector3d::Constant(0.5)).cwiseProduct(spacing) - extent / 2;
  }
};

/// A voxel's footprint: its trapezoid's corners along u and its rectangle along v, in pixels, and its sum over
/// the detector: the voxel's volume times the density of line integrals at its centre, |det d(u, v, s) / dx|
/// with s the distance from the source (a difference quotient).
struct Footprint {
  std::array<double, 4> tau{};
  double r0 = 0, r1 = 0, g = 0;
  bool valid = false;
  // A drifting column's edges from its first face to its last, in pixels.
  std::array<Eigen::Vector2d, 4> edge0, edge1;
};

Footprint footprintOf(FrameModel const& m, Eigen::Vector3i const& k) {
  Footprint f;
  int const a = m.axis, b = a == 0 ? 1 : 0, c = a == 2 ? 1 : 2;
  Eigen::Vector3d const kc = k.cast<double>();
  Eigen::Vector3d const x = m.centre(kc);
  Eigen::Vector3d ea = Eigen::Vector3d::Zero(), eb = ea, ec = ea;
  ea[a] = 0.5 * m.spacing[a];
  eb[b] = 0.5 * m.spacing[b];
  ec[c] = 0.5 * m.spacing[c];
  Eigen::Vector3d const ends[6] = {x - ea, x + ea, x - eb - ec, x + eb - ec, x - eb + ec, x + eb + ec};
  for (Eigen::Vector3d const& p : ends)
    if (!(m.depth(p) > 0)) return f;
  f.r0 = m.pixel(x - ea).y();
  f.r1 = m.pixel(x + ea).y();
  if (f.r1 < f.r0) std::swap(f.r0, f.r1);
  Eigen::Vector3d const corners[4] = {x - eb - ec, x + eb - ec, x - eb + ec, x + eb + ec};
  for (int i = 0; i < 4; ++i) f.tau[std::size_t(i)] = m.pixel(corners[i]).x();
  std::sort(f.tau.begin(), f.tau.end());
  if (m.drift) {
    Eigen::Vector3d first = x, last = x;
    first[a] = -m.extent[a] / 2;
    last[a] = m.extent[a] / 2;
    for (int i = 0; i < 4; ++i) {
      f.edge0[std::size_t(i)] = m.pixel(first + corners[i] - x);
      f.edge1[std::size_t(i)] = m.pixel(last + corners[i] - x);
    }
  }
  double const h = 1e-4 * m.spacing.minCoeff();
  Eigen::Matrix3d J;
  for (int i = 0; i < 3; ++i) {
    Eigen::Vector3d d = Eigen::Vector3d::Zero();
    d[i] = h;
    Eigen::Vector2d const pu = m.pixel(x + d), pl = m.pixel(x - d);
    J(0, i) = (pu.x() - pl.x()) / (2 * h);
    J(1, i) = (pu.y() - pl.y()) / (2 * h);
    J(2, i) = ((x + d - m.source).norm() - (x - d - m.source).norm()) / (2 * h);
  }
  f.g = std::abs(J.determinant()) * m.spacing.prod();
  f.valid = f.r1 > f.r0 && f.tau[3] > f.tau[0];
  return f;
}

/// The integral of a trapezoid of height 1 up to x.
double trapezoidUpTo(std::array<double, 4> const& t, double x) {
  double const a = std::clamp(x, t[0], t[1]), b = std::clamp(x, t[2], t[3]);
  double const rise = t[1] - t[0], fall = t[3] - t[2];
  double r = rise > 0 ? (a - t[0]) * (a - t[0]) / (2 * rise) : 0;
  r += std::clamp(x, t[1], t[2]) - t[1];
  r += fall > 0 ? 0.5 * fall - (t[3] - b) * (t[3] - b) / (2 * fall) : 0;
  return r;
}

/// Calls `visit(u, v, weight)` for every pixel of the frame the voxel's footprint covers.
template <typename Visit>
void forEachPixel(FrameModel const& m, Footprint const& f, Visit const& visit) {
  if (!f.valid) return;
  int const u0 = std::max(0, int(std::floor(f.tau[0]))), u1 = std::min(m.width - 1, int(std::floor(f.tau[3])));
  int const v0 = std::max(0, int(std::floor(f.r0))), v1 = std::min(m.height - 1, int(std::floor(f.r1)));
  for (int v = v0; v <= v1; ++v) {
    double const rowShare = std::max(0.0, std::min(v + 1.0, f.r1) - std::max(double(v), f.r0)) / (f.r1 - f.r0);
    if (rowShare <= 0) continue;
    std::array<double, 4> tau = f.tau;
    if (m.drift) {
      for (int i = 0; i < 4; ++i) {
        Eigen::Vector2d const e0 = f.edge0[std::size_t(i)], e1 = f.edge1[std::size_t(i)];
        tau[std::size_t(i)] = e0.x() + (v + 0.5 - e0.y()) * (e1.x() - e0.x()) / (e1.y() - e0.y());
      }
      std::sort(tau.begin(), tau.end());
    }
    double const rowArea = 0.5 * (tau[3] + tau[2] - tau[1] - tau[0]);
    int const a0 = m.drift ? std::max(0, int(std::floor(tau[0]))) : u0;
    int const a1 = m.drift ? std::min(m.width - 1, int(std::floor(tau[3]))) : u1;
    for (int u = a0; u <= a1; ++u) {
      double const columnShare = (trapezoidUpTo(tau, u + 1.0) - trapezoidUpTo(tau, double(u))) / rowArea;
      if (columnShare > 0) visit(u, v, f.g * columnShare * rowShare);
    }
  }
}

/// The voxel axis whose projection at the volume's centre runs most along the detector's rows, its length
/// counted too: the footprints' axial axis.
int axialAxis(FrameModel const& m, Eigen::Vector3i const& size) {
  Eigen::Vector3d const x = m.centre(size.cast<double>() / 2 - Eigen::Vector3d::Constant(0.5));
  int best = 2;
  double most = -1;
  for (int a = 0; a < 3; ++a) {
    Eigen::Vector3d d = Eigen::Vector3d::Zero();
    d[a] = m.spacing[a];
    Eigen::Vector2d const step = m.pixel(x + 0.5 * d) - m.pixel(x - 0.5 * d);
    double const du = std::abs(step.x()), dv = std::abs(step.y());
    double const share = du + dv > 0 ? dv * dv / (du + dv) : 0;
    if (share > most) most = share, best = a;
  }
  return best;
}

std::vector<FrameModel> modelsOf(SharedImageSet const& frames, SharedImageSet const& volume, bool drift) {
  projector::DetectorModel const detector(frames);
  ImageDescriptor const& d = volume.get(0)->descriptor();
  std::vector<FrameModel> models;
  for (int f = 0; f < frames.size(); ++f) {
    FrameModel m;
    m.P = *GlCBCTProjector::projectionMatrix(frames, f, volume.get(0)->matrixToWorld());
    Eigen::Matrix<double, 3, 4> rows;
    rows << m.P.row(0), m.P.row(1), m.P.row(3);
    Eigen::Vector4d const s = Eigen::FullPivLU<Eigen::Matrix<double, 3, 4>>(rows).kernel().col(0);
    m.source = s.head<3>() / s(3);
    m.spacing = d.spacing();
    m.extent = d.extent();
    m.width = frames.get(f)->descriptor().width();
    m.height = frames.get(f)->descriptor().height();
    if (detector.cylindrical()) {
      m.curve = detector.curvature(f);
      Eigen::Vector3d const p0 = m.P.row(0).head<3>(), p1 = m.P.row(1).head<3>(), p3 = m.P.row(3).head<3>();
      m.principal = Eigen::Vector2d(p0.dot(p3), p1.dot(p3)) / p3.squaredNorm();
    }
    m.axis = axialAxis(m, d.size());
    m.drift = drift;
    models.push_back(m);
  }
  return models;
}

class ProjectorPaths : public Tessarin::Test::ShaderRepositoryTest, public ::testing::WithParamInterface<PathCase> {};

TEST_P(ProjectorPaths, BothHalvesMatchTheFootprintModelInDoubleAndEachOther) {
  TESSARIN_REQUIRE_GL();
  PathCase const c = GetParam();
  auto x = makeVolume(c);
  auto ATy = makeVolume(c);
  auto Ax = makeFrames(c);
  auto y = makeFrames(c);
  std::vector<FrameModel> const models = modelsOf(*Ax, *x, c.path == Path::Drift);

  // A few thousand random voxels anywhere in the grid (a band's walk meets every column however few hold a
  // value), and random frames of zero mean.
  std::mt19937 rng(11);
  std::uniform_int_distribution<int> voxel(0, c.voxels - 1);
  std::uniform_real_distribution<float> value(0.5f, 1.5f), centred(-1.f, 1.f);
  std::vector<Eigen::Vector3i> held;
  float* xv = static_cast<float*>(x->mem(0)->data());
  auto const at = [&](Eigen::Vector3i const& k) {
    return (std::size_t(k.z()) * std::size_t(c.voxels) + std::size_t(k.y())) * std::size_t(c.voxels) + std::size_t(k.x());
  };
  for (int i = 0; i < 3000; ++i) {
    Eigen::Vector3i const k(voxel(rng), voxel(rng), voxel(rng));
    if (xv[at(k)] == 0.f) held.push_back(k);
    xv[at(k)] = value(rng);
  }
  x->get(0)->setDirtyMem();
  for (int f = 0; f < c.frames; ++f) {
    float* p = static_cast<float*>(y->mem(f)->data());
    for (int i = 0; i < c.pixels * c.pixels; ++i) p[i] = centred(rng);
    y->get(f)->setDirtyMem();
  }

  Log::ScopedCapture log;
  Log::setCategoryLevel(projector::kCategory, Log::Info);
  struct LevelBack {
    ~LevelBack() { Log::setCategoryLevel(projector::kCategory, 0); }
  } levelBack;
  GlCBCTProjector A(*x, *Ax);
  A.setFootprints(true);
  A.setFootprintColumns(!c.columnsOff);
  ASSERT_EQ(A.apply(*x, *Ax, nullptr), Success);
  ASSERT_EQ(A.applyAdjoint(*y, *ATy, nullptr), Success);

  // The path the frames took, both ways.
  long long const frames = c.frames;
  switch (c.path) {
    case Path::Bands:
      EXPECT_EQ(A.footprintBandFrames(), frames);
      EXPECT_EQ(A.footprintColumnFrames(), 2 * frames);
      break;
    case Path::Drift:
      EXPECT_EQ(A.footprintBandFrames(), 0);
      EXPECT_EQ(A.footprintColumnFrames(), 2 * frames);
      break;
    case Path::Forward:
      EXPECT_EQ(A.footprintBandFrames(), frames);
      EXPECT_EQ(A.footprintColumnFrames(), frames);
      break;
    case Path::General:
      EXPECT_EQ(A.footprintColumnFrames(), 0);
      break;
  }
  if (c.path == Path::Bands || c.path == Path::Forward) {
    if (c.walksSplit) {
      EXPECT_GT(A.footprintBandWalks(), frames);
    } else {
      EXPECT_EQ(A.footprintBandWalks(), frames);
    }
  }
  if (c.dispatches > 0) {
    EXPECT_EQ(A.footprintColumnDispatches(), c.dispatches);
  }

  // The forward against the model: every pixel.
  double worst = 0, largest = 0;
  for (int f = 0; f < c.frames; ++f) {
    std::vector<double> expected(std::size_t(c.pixels) * std::size_t(c.pixels), 0.0);
    for (Eigen::Vector3i const& k : held) {
      double const xk = xv[at(k)];
      forEachPixel(models[std::size_t(f)], footprintOf(models[std::size_t(f)], k),
                   [&](int u, int v, double w) { expected[std::size_t(v) * std::size_t(c.pixels) + std::size_t(u)] += w * xk; });
    }
    float const* got = static_cast<float const*>(Ax->mem(f)->data());
    for (std::size_t i = 0; i < expected.size(); ++i) {
      worst = std::max(worst, std::abs(got[i] - expected[i]));
      largest = std::max(largest, std::abs(expected[i]));
    }
  }
  ASSERT_GT(largest, 0);
  EXPECT_LE(worst, 1e-4 * largest) << c.name << ": forward " << worst / largest << " of the largest value";

  // The transpose against the model at the voxels that hold a value and at the grid's corners.
  std::vector<Eigen::Vector3i> checked = held;
  for (int corner = 0; corner < 8; ++corner)
    checked.emplace_back((corner & 1) ? c.voxels - 1 : 0, (corner & 2) ? c.voxels - 1 : 0, (corner & 4) ? c.voxels - 1 : 0);
  float const* back = static_cast<float const*>(ATy->mem(0)->data());
  double worstBack = 0, largestBack = 0;
  for (Eigen::Vector3i const& k : checked) {
    double expected = 0;
    for (int f = 0; f < c.frames; ++f) {
      float const* yf = static_cast<float const*>(y->mem(f)->data());
      forEachPixel(models[std::size_t(f)], footprintOf(models[std::size_t(f)], k), [&](int u, int v, double w) {
        expected += w * yf[std::size_t(v) * std::size_t(c.pixels) + std::size_t(u)];
      });
    }
    worstBack = std::max(worstBack, std::abs(back[at(k)] - expected));
    largestBack = std::max(largestBack, std::abs(expected));
  }
  ASSERT_GT(largestBack, 0);
  EXPECT_LE(worstBack, 1e-4 * largestBack) << c.name << ": transpose " << worstBack / largestBack
                                           << " of the largest value";

  // Each half the other's transpose: <Ax, y> = <x, A^T y>.
  double lhs = 0, ax = 0, yy = 0, rhs = 0;
  for (int f = 0; f < c.frames; ++f) {
    float const* a = static_cast<float const*>(Ax->mem(f)->data());
    float const* b = static_cast<float const*>(y->mem(f)->data());
    for (int i = 0; i < c.pixels * c.pixels; ++i) lhs += double(a[i]) * b[i], ax += double(a[i]) * a[i], yy += double(b[i]) * b[i];
  }
  for (Eigen::Vector3i const& k : held) rhs += double(xv[at(k)]) * back[at(k)];
  double const scale = std::sqrt(ax * yy);
  EXPECT_LE(std::abs(lhs - rhs), 1e-6 * scale) << c.name << ": " << std::abs(lhs - rhs) / scale << " of |Ax| |y|";
  std::cout << c.name << ": forward " << worst / largest << ", transpose " << worstBack / largestBack
            << " of the largest value, adjointness " << std::abs(lhs - rhs) / scale << " of |Ax| |y|\n";

  // The same input gives the same bits, however the renderer's threads meet the split walks and dispatches
  // (up to 256^3: larger grids split their walks alike, at several times the cost).
  if (c.voxels <= 256) {
    auto Ax2 = makeFrames(c);
    auto ATy2 = makeVolume(c);
    ASSERT_EQ(A.apply(*x, *Ax2, nullptr), Success);
    ASSERT_EQ(A.applyAdjoint(*y, *ATy2, nullptr), Success);
    for (int f = 0; f < c.frames; ++f)
      EXPECT_EQ(std::memcmp(Ax->mem(f)->data(), Ax2->mem(f)->data(), std::size_t(c.pixels) * c.pixels * sizeof(float)), 0)
          << c.name << ": frame " << f;
    EXPECT_EQ(std::memcmp(ATy->mem(0)->data(), ATy2->mem(0)->data(), ATy->mem(0)->pixelCount() * sizeof(float)), 0)
        << c.name;
  }

  // A frame refused by columns says why, once, however often it is projected.
  int refusals = 0;
  for (Log::Record const& r : log->records())
    refusals += r.message.find("takes the general footprints") != std::string::npos ? 1 : 0;
  bool const refused = c.path == Path::General && !c.columnsOff;
  EXPECT_EQ(refusals, refused ? 1 : 0) << c.name;
  if (refused) {
    EXPECT_TRUE(log->containsText("its columns drift across a curved detector")) << c.name;
  }
}

// Sizes on both sides of each counted limit. A band's walk of its entries takes a loop turn an entry and, for
// each, the voxel loop over the column's voxels on the fragment's rows: voxels half a pixel wide or less on a
// large grid pass the renderer's turns (from 160^3 on from 128^2; 256^3 from 128^2, 384^3 from 192^2, 512^3
// from 256^2), 152^3 does not. Frames of 1024^2 into 256^3 go by bands within the column sums' memory (they need
// none). A transpose dispatch's frames add their turns: coarse voxels take fewer frames a dispatch. The large
// grids are what the limits need (some 20 s of one core in all, most of it 384^3 and 512^3); a few thousand
// voxels and one to four frames keep the reference cheap.
INSTANTIATE_TEST_SUITE_P(
    Cases, ProjectorPaths,
    ::testing::Values(
        PathCase{"64^3 from 64^2, a voxel a pixel", 64, 1.0, 64, 3, Path::Bands},
        PathCase{"128^3 from 128^2, half a pixel a voxel", 128, 0.5, 128, 2, Path::Bands},
        PathCase{"152^3 from 128^2, half a pixel a voxel", 152, 0.5, 128, 2, Path::Bands},
        PathCase{"160^3 from 128^2, half a pixel a voxel", 160, 0.5, 128, 2, Path::Bands, true},
        PathCase{"256^3 from 128^2, half a pixel a voxel", 256, 0.5, 128, 2, Path::Bands, true},
        PathCase{"384^3 from 192^2, half a pixel a voxel", 384, 0.5, 192, 2, Path::Bands, true},
        PathCase{"512^3 from 256^2, half a pixel a voxel", 512, 0.5, 256, 1, Path::Bands, true},
        PathCase{"256^3 from 1024^2, four pixels a voxel", 256, 4.0, 1024, 1, Path::Bands},
        PathCase{"12^3 from 256^2, 24 pixels a voxel, 3 frames", 12, 24.0, 256, 3, Path::Bands, false, 1},
        PathCase{"12^3 from 256^2, 24 pixels a voxel, 4 frames", 12, 24.0, 256, 4, Path::Bands, false, 2},
        PathCase{"12^3 from 256^2, 24 pixels a voxel, 16 frames", 12, 24.0, 256, 16, Path::Bands, false, 6},
        PathCase{"96^3 from 96^2, cylindrical", 96, 1.0, 96, 3, Path::Bands, false, 0, 1},
        PathCase{"96^3 from 96^2, detector turned 2 degrees", 96, 1.0, 96, 3, Path::Drift, false, 0, 0, 2},
        PathCase{"192^3 from 96^2, half a pixel, detector turned 2 degrees", 192, 0.5, 96, 2, Path::Drift, false, 0, 0,
                 2},
        PathCase{"64^3 from 64^2, grid turned 90 degrees about x", 64, 1.0, 64, 3, Path::Forward, false, 0, 0, 0, 90},
        PathCase{"64^3 from 64^2, cylindrical, detector turned 2 degrees", 64, 1.0, 64, 3, Path::General, false, 0, 1,
                 2},
        PathCase{"64^3 from 64^2, general footprints", 64, 1.0, 64, 3, Path::General, false, 0, 0, 0, 0, true},
        PathCase{"64^3 from 64^2, cylindrical, general footprints", 64, 1.0, 64, 3, Path::General, false, 0, 1, 0, 0,
                 true},
        PathCase{"32^3 from 64^2, four pixels a voxel, general footprints", 32, 4.0, 64, 3, Path::General, false, 0, 0,
                 0, 0, true}),
    [](auto const& info) { return "case" + std::to_string(info.index); });

}  // namespace projector_paths_test
}  // namespace Tessarin::CT
