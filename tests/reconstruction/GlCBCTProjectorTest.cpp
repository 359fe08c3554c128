// The GPU cone-beam projector on llvmpipe: line integrals of a ball, adjointness of the two operations,
// pass batching and localisation, detector shapes, parameters and failures.
#include "reconstruction/projector/GlCBCTProjector.h"
#include "reconstruction/projector/GlCBCTProjectorDetail.h"

#include "FDKTestSupport.h"
#include "ReconFixtures.h"

#include "Core/Log.h"
#include "Core/Parameter.h"
#include "Core/Properties.h"
#include "Core/Resource.h"
#include "GL/GL.h"
#include "GL/GlImage.h"
#include "ImageMath/ImageMath.h"
#include "Lib/SharedImage.h"
#include "Lib/SharedImageSet.h"
#include "Lib/TypedImage.h"
#include "geometry/ConeBeamMetadata.h"
#include "geometry/DetectorPropertiesDataComponent.h"
#include "plugin/Repository_TessarinCT.h"
#include "support/GlContext.h"
#include "support/GridPose.h"
#include "support/ShaderRepositoryTest.h"

#include <gtest/gtest.h>

#include <Eigen/LU>

#include "Lib/Mask.h"
#include "Lib/Progress.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <iostream>
#include <random>

namespace Tessarin::CT {
namespace gl_cbct_projector_test {
// The source of a frame's matrix P: the point rows 0, 1 and 3 all map to zero.
Eigen::Vector3d sourceOf(Eigen::Matrix4d const& P) {
  Eigen::Matrix<double, 3, 4> M;
  M << P.row(0), P.row(1), P.row(3);
  Eigen::Vector4d const s = Eigen::FullPivLU<Eigen::Matrix<double, 3, 4>>(M).kernel().col(0);
  return s.head<3>() / s(3);
}

// The unit direction, away from the source towards the origin, of pixel (u, v)'s ray: where rows 0 and 1 of P
// meet u and v at the pixel centre.
Eigen::Vector3d pixelRay(Eigen::Matrix4d const& P, Eigen::Vector3d const& source, int u, int v, int width,
                         int height) {
  double const un = (u + 0.5) / width, vn = (v + 0.5) / height;
  Eigen::Vector3d const n0 = (P.row(0) - un * P.row(3)).head<3>(), n1 = (P.row(1) - vn * P.row(3)).head<3>();
  Eigen::Vector3d dir = n0.cross(n1).normalized();
  return dir.dot(-source) < 0 ? Eigen::Vector3d(-dir) : dir;
}


struct Scan {
  int frames = 8;
  int width = 128, height = 128;
  double detSizeX = 256, detSizeY = 256;  // mm: pixels of 2 mm, 1 mm at the iso-centre
  double sdd = 1000, spd = 500;
  double roll = 0;  // degrees the detector is turned in its plane
};

std::unique_ptr<SharedImageSet> makeProjections(Scan const& s, float value = 0.f) {
  auto set = std::make_unique<SharedImageSet>();
  for (int f = 0; f < s.frames; ++f) {
    auto mem = TypedImage<float>::create(Eigen::Vector3i(s.width, s.height, 1), 1);
    mem->setSpacing(Eigen::Vector3d(s.detSizeX / s.width, s.detSizeY / s.height, 1.0), true);
    std::fill(mem->pointer(), mem->pointer() + s.width * s.height, value);
    set->add(std::make_shared<SharedImage>(std::unique_ptr<MemImage>(std::move(mem))));
  }
  auto* meta = set->components().add(std::make_unique<ConeBeamMetadata>());
  auto& g = meta->geometry();
  g.sourceDetDistance = s.sdd;
  g.sourcePatDistance = s.spd;
  g.detSizeX = s.detSizeX;
  g.detSizeY = s.detSizeY;
  g.angleRange = 360;
  g.detRotation = s.roll;
  g.useMatrices = false;
  return set;
}

std::unique_ptr<SharedImageSet> makeVolume(Eigen::Vector3i const& size, std::function<float(Eigen::Vector3d)> const& f,
                                           PixelType type = PixelType::Float) {
  auto mem = TypedImage<float>::create(size, 1);
  mem->setSpacing(Eigen::Vector3d::Ones(), true);
  float* p = mem->pointer();
  for (int z = 0; z < size.z(); ++z)
    for (int y = 0; y < size.y(); ++y)
      for (int x = 0; x < size.x(); ++x)
        *p++ = f(Eigen::Vector3d(x, y, z) - (size.cast<double>() - Eigen::Vector3d::Ones()) / 2);
  auto set = std::make_unique<SharedImageSet>();
  if (type == PixelType::Float) {
    set->add(std::make_shared<SharedImage>(std::unique_ptr<MemImage>(std::move(mem))));
  } else {
    ImageDescriptor d(type, size, 1);
    auto conv = MemImage::create(d);
    for (std::size_t i = 0; i < mem->pixelCount(); ++i) conv->setElementFromDouble(i, mem->elementAsDouble(i));
    set->add(std::make_shared<SharedImage>(std::move(conv)));
  }
  return set;
}

/// Fraction of a voxel centred at c inside the ball of radius r (4^3 sub-samples).
float ballValue(Eigen::Vector3d const& c, double r) {
  int inside = 0;
  for (int i = 0; i < 64; ++i) {
    Eigen::Vector3d const o((i % 4 + 0.5) / 4 - 0.5, ((i / 4) % 4 + 0.5) / 4 - 0.5, (i / 16 + 0.5) / 4 - 0.5);
    inside += (c + o).norm() <= r;
  }
  return inside / 64.f;
}

double value(SharedImageSet const& set, int i, int x, int y, int z = 0) { return set.mem(i)->valueAt(x, y, z); }

using CT::Test::dot;

void fillRandom(SharedImageSet& set, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> u(0.f, 1.f);
  for (int i = 0; i < set.size(); ++i) {
    MemImage* m = set.mem(i);
    for (std::size_t k = 0; k < m->pixelCount(); ++k) m->setElementFromDouble(k, u(rng));
    set.get(i)->setDirtyMem();
  }
}

/// Random frames of the scan on a detector of the given curvature (-1: no detector component; 0 flat;
/// 1 cylindrical; 2 fan-flat).
std::unique_ptr<SharedImageSet> randomProjections(Scan const& scan, unsigned seed, int curvature) {
  auto y = makeProjections(scan);
  fillRandom(*y, seed);
  if (curvature >= 0)
    DetectorPropertiesDataComponent::getOrCreate(*y).curvature.setValue(
        static_cast<DetectorPropertiesDataComponent::Curvature>(curvature));
  return y;
}

class GlCBCTProjectorTest : public Tessarin::Test::ShaderRepositoryTest {};

// --- Forward projection of a ball -----------------------------------------------------------------------

class BallProjection : public GlCBCTProjectorTest, public ::testing::WithParamInterface<int> {};

TEST_P(BallProjection, GivesChordLengthsOfTheBall) {
  TESSARIN_REQUIRE_GL();
  int const curvature = GetParam();
  double const r = 20;
  auto vol = makeVolume({64, 64, 64}, [&](Eigen::Vector3d c) { return ballValue(c, r); });
  Scan scan;
  auto proj = makeProjections(scan);
  if (curvature >= 0) DetectorPropertiesDataComponent::getOrCreate(*proj).curvature.setValue(
      static_cast<DetectorPropertiesDataComponent::Curvature>(curvature));
  GlCBCTProjector A(*vol, *proj);
  ASSERT_EQ(A.apply(*vol, *proj, nullptr), Success);

  for (int f = 0; f < scan.frames; ++f) {
    // The central ray passes between the four central pixels; their mean is the central line integral.
    double const centre = (value(*proj, f, 63, 63) + value(*proj, f, 64, 63) + value(*proj, f, 63, 64) +
                           value(*proj, f, 64, 64)) / 4;
    EXPECT_NEAR(centre, 2 * r, 0.02 * 2 * r) << "frame " << f;
  }
  if (curvature == DetectorPropertiesDataComponent::CYLINDRICAL) return;
  // Along the central row of a flat detector: the chord at the ray's distance rho from the centre.
  for (int x = 64; x < 128; x += 3) {
    double const xd = (x + 0.5 - 64) * 2.0;  // mm on the detector
    double const yd = 1.0;                   // half a pixel below the centre
    double const d = std::sqrt(xd * xd + yd * yd);
    double const rho = scan.spd * d / std::sqrt(scan.sdd * scan.sdd + d * d);
    double const expected = rho < r ? 2 * std::sqrt(r * r - rho * rho) : 0.0;
    EXPECT_NEAR(value(*proj, 0, x, 64), expected, 0.8) << "x " << x << " rho " << rho;
  }
}

// -1: no detector component; 0 flat; 1 cylindrical; 2 fan-flat.
INSTANTIATE_TEST_SUITE_P(Detectors, BallProjection, ::testing::Values(-1, 0, 1, 2));

// The pass samples only the part of a volume that is not 0 and draws only the pixels whose rays can meet it, with
// several frames to a render target. An off-centre ball gives its chord lengths on every pixel of every frame
// (odd frame sizes; between those of radii r -/+ 1, the reach of the voxels' edge and the trilinear filter), and
// the same integrals as when tiny values in the volume's corners make the whole box count.
TEST_F(GlCBCTProjectorTest, EmptySpaceIsSkippedWithoutChangingTheLineIntegrals) {
  TESSARIN_REQUIRE_GL();
  Eigen::Vector3d const centre(9, -6, 4);
  double const r = 7;
  auto ball = [&](Eigen::Vector3d c) { return ballValue(c - centre, r); };
  auto sparse = makeVolume({40, 40, 40}, ball);
  auto dense = makeVolume({40, 40, 40}, [&](Eigen::Vector3d c) {
    return (c.cwiseAbs().array() > 19).all() ? 1e-30f : ball(c);
  });
  Scan scan{6, 61, 47, 122, 94};
  auto ps = makeProjections(scan, 7.f), pd = makeProjections(scan, 7.f);
  ASSERT_EQ(GlCBCTProjector(*sparse, *ps).apply(*sparse, *ps, nullptr), Success);
  ASSERT_EQ(GlCBCTProjector(*dense, *pd).apply(*dense, *pd, nullptr), Success);

  int hits = 0;
  for (int f = 0; f < scan.frames; ++f) {
    Eigen::Matrix4d const inv =
        GlCBCTProjector::projectionMatrix(*ps, f, sparse->get(0)->matrixToWorld())->inverse();
    Eigen::Vector4d const s4 = inv * Eigen::Vector4d(0, 0, 1, 0);
    Eigen::Vector3d const source = s4.head<3>() / s4.w();
    for (int y = 0; y < scan.height; ++y)
      for (int x = 0; x < scan.width; ++x) {
        Eigen::Vector4d const q = inv * Eigen::Vector4d((x + 0.5) / scan.width, (y + 0.5) / scan.height, 0, 1);
        Eigen::Vector3d dir = (q.head<3>() / q.w() - source).normalized();
        if (q.w() < 0) dir = -dir;
        Eigen::Vector3d const toCentre = centre - source;
        double const rho = (toCentre - toCentre.dot(dir) * dir).norm();
        auto chord = [&](double radius) { return rho < radius ? 2 * std::sqrt(radius * radius - rho * rho) : 0.0; };
        hits += chord(r) > 1;
        double const v = value(*ps, f, x, y);
        ASSERT_GE(v, chord(r - 1) - 0.2) << "frame " << f << " pixel " << x << " " << y;
        ASSERT_LE(v, chord(r + 1) + 0.2) << "frame " << f << " pixel " << x << " " << y;
        ASSERT_NEAR(v, value(*pd, f, x, y), 1e-3) << "frame " << f << " pixel " << x << " " << y;
      }
  }
  EXPECT_GT(hits, 6 * 100) << "the ball is seen by every frame";

  // A volume of zeros is not drawn, yet every frame is written.
  auto zeros = makeVolume({40, 40, 40}, [](Eigen::Vector3d) { return 0.f; });
  ASSERT_EQ(GlCBCTProjector(*zeros, *pd).apply(*zeros, *pd, nullptr), Success);
  EXPECT_EQ(dot(*pd, *pd), 0.0);
}

TEST_F(GlCBCTProjectorTest, FanFlatDetectorProjectsLikeAFlatOne) {
  TESSARIN_REQUIRE_GL();
  auto vol = makeVolume({32, 32, 32}, [](Eigen::Vector3d c) { return float(c.x() > 0) + 0.5f * float(c.z() > 3); });
  Scan scan{3, 40, 30, 120, 90};
  auto flat = makeProjections(scan), fan = makeProjections(scan);
  DetectorPropertiesDataComponent::getOrCreate(*fan).curvature.setValue(DetectorPropertiesDataComponent::FANFLAT);
  ASSERT_EQ(GlCBCTProjector(*vol, *flat).apply(*vol, *flat, nullptr), Success);
  ASSERT_EQ(GlCBCTProjector(*vol, *fan).apply(*vol, *fan, nullptr), Success);
  EXPECT_DOUBLE_EQ(dot(*flat, *flat), dot(*flat, *fan));
}

TEST_F(GlCBCTProjectorTest, TwoSelectedVolumesProjectToTheSumAndUnselectedFramesStay) {
  TESSARIN_REQUIRE_GL();
  auto a = makeVolume({24, 24, 24}, [](Eigen::Vector3d c) { return c.norm() < 8 ? 1.f : 0.f; });
  auto b = makeVolume({24, 24, 24}, [](Eigen::Vector3d c) { return std::abs(c.x()) < 4 ? 2.f : 0.f; });
  SharedImageSet both;
  both.add(a->getShared(0));
  both.add(b->getShared(0));
  Scan scan{3, 32, 32, 64, 64};
  auto pa = makeProjections(scan), pb = makeProjections(scan), sum = makeProjections(scan, 7.f);
  sum->setSelection(Selection({0, 2}));
  ASSERT_EQ(GlCBCTProjector(*a, *pa).apply(*a, *pa, nullptr), Success);
  ASSERT_EQ(GlCBCTProjector(*b, *pb).apply(*b, *pb, nullptr), Success);
  ASSERT_EQ(GlCBCTProjector(both, *sum).apply(both, *sum, nullptr), Success);
  for (int f : {0, 2})
    for (int y = 0; y < 32; y += 5)
      for (int x = 0; x < 32; x += 3)
        EXPECT_NEAR(value(*sum, f, x, y), value(*pa, f, x, y) + value(*pb, f, x, y), 1e-3) << f << " " << x << " " << y;
  EXPECT_EQ(value(*sum, 1, 5, 5), 7.0) << "an unselected frame is not drawn";
}

// --- Adjointness and batching --------------------------------------------------------------------------

struct AdjointCase {
  char const* name;
  int curvature;
  int maxFrames;  // 0: as many as the GPU samples at once
  bool localize;
};

class Adjointness : public GlCBCTProjectorTest, public ::testing::WithParamInterface<AdjointCase> {};

TEST_P(Adjointness, InnerProductsAgree) {
  TESSARIN_REQUIRE_GL();
  AdjointCase const c = GetParam();
  auto x = makeVolume({32, 32, 32}, [](Eigen::Vector3d) { return 0.f; });
  fillRandom(*x, 1);
  Scan scan{31, 64, 48, 128, 96};
  auto y = randomProjections(scan, 2, c.curvature);
  GlCBCTProjector A(*x, *y);
  A.setMaxFramesPerPass(c.maxFrames);
  A.p_localizeBackprojection.setValue(c.localize);
  auto Ax = makeProjections(scan);
  if (c.curvature >= 0) DetectorPropertiesDataComponent::getOrCreate(*Ax) = *DetectorPropertiesDataComponent::get(*y);
  auto ATy = makeVolume({32, 32, 32}, [](Eigen::Vector3d) { return 0.f; });
  ASSERT_EQ(A.apply(*x, *Ax, nullptr), Success);
  ASSERT_EQ(A.applyAdjoint(*y, *ATy, nullptr), Success);
  double const lhs = dot(*Ax, *y), rhs = dot(*x, *ATy);
  ASSERT_GT(lhs, 0);
  EXPECT_LT(std::abs(lhs - rhs) / lhs, 0.01) << c.name << ": " << lhs << " vs " << rhs;
}

INSTANTIATE_TEST_SUITE_P(Cases, Adjointness,
                         ::testing::Values(AdjointCase{"flat, two passes on llvmpipe", -1, 0, false},
                                           AdjointCase{"flat, passes of 7", 0, 7, false},
                                           AdjointCase{"cylindrical", 1, 0, false},
                                           AdjointCase{"fan-flat, localised", 2, 5, true}),
                         [](auto const& info) { return "case" + std::to_string(info.index); });

struct BoxMask : Mask {
  Eigen::Vector3i lo, hi;  // inside: lo <= p < hi
  BoxMask(Eigen::Vector3i l, Eigen::Vector3i h) : lo(l), hi(h) {}
  unsigned maskValue(Eigen::Vector3i const& p, Eigen::Vector4f const&) const override {
    return (p.array() >= lo.array()).all() && (p.array() < hi.array()).all();
  }
};

// Zero-mean random volumes and frames, where a mismatch of high frequencies is not hidden under the mean: the
// iterative solvers' pair (the footprints) is its own transpose, to float rounding, for every detector form,
// with the masks of both sides, in several passes, drawn or computed, with either interpolation setting, over a
// volume partly outside the cone. The rays and the voxel-driven backprojection are not.
struct ZeroMeanCase {
  char const* name;
  int curvature;      // as in randomProjections
  int maxFrames;      // 0: as many as the GPU samples at once
  bool masks;         // a box mask on the volume and on every frame
  bool interpolate;   // "interpolateInputAdjoint"
  bool compute;       // the compute backprojection (else drawn)
  bool localize;
  double tilt = 0;    // degrees the volume is turned about x: its columns cross the detector's columns
  int frames = 13;    // more than 16: the transpose by columns takes its frames in several dispatches
  double roll = 0;    // degrees the detector is turned in its plane: the columns drift across its columns
};

class ZeroMeanAdjointness : public GlCBCTProjectorTest, public ::testing::WithParamInterface<ZeroMeanCase> {};

TEST_P(ZeroMeanAdjointness, FootprintPairIsItsOwnTranspose) {
  TESSARIN_REQUIRE_GL();
  ZeroMeanCase const c = GetParam();
  Eigen::Vector3i const size(30, 34, 26);
  auto zeros = [](Eigen::Vector3d) { return 0.f; };
  auto x = makeVolume(size, zeros);
  // A wide cone (SDD / SID 1.3, 40 degrees) and a volume wider than the field of view: voxels project
  // off the detector, onto its edges and behind its corners.
  Scan scan{c.frames, 37, 29, 95, 76, 52, 40, c.roll};
  auto y = randomProjections(scan, 7, c.curvature);
  auto centre = [](SharedImageSet& set, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> u(-1.f, 1.f);
    for (int i = 0; i < set.size(); ++i) {
      MemImage* m = set.mem(i);
      for (std::size_t k = 0; k < m->pixelCount(); ++k) m->setElementFromDouble(k, u(rng));
      set.get(i)->setDirtyMem();
    }
  };
  centre(*x, 3);
  centre(*y, 4);
  auto Ax = makeProjections(scan);
  if (c.curvature >= 0) DetectorPropertiesDataComponent::getOrCreate(*Ax) = *DetectorPropertiesDataComponent::get(*y);
  auto ATy = makeVolume(size, zeros);
  if (c.masks) {
    auto volumeMask = std::make_shared<BoxMask>(Eigen::Vector3i(3, 0, 5), Eigen::Vector3i(25, 30, 26));
    x->get(0)->setMask(volumeMask);
    ATy->get(0)->setMask(volumeMask);
    auto frameMask = std::make_shared<BoxMask>(Eigen::Vector3i(4, 2, 0), Eigen::Vector3i(30, 27, 1));
    for (int f = 0; f < scan.frames; ++f) {
      y->get(f)->setMask(frameMask);
      Ax->get(f)->setMask(frameMask);
    }
  }
  if (c.tilt != 0) {
    Tessarin::Test::turnGrid(*x->get(0), Tessarin::Test::turnAboutX(c.tilt));
    ATy->get(0)->setMatrixToWorld(x->get(0)->matrixToWorld());
  }
  GlCBCTProjector A(*x, *y);
  A.setMaxFramesPerPass(c.maxFrames);
  A.setComputeBackprojection(c.compute);
  A.p_interpolateInputAdjoint.setValue(c.interpolate);
  A.p_localizeBackprojection.setValue(c.localize);
  A.setFootprints(true);
  ASSERT_EQ(A.apply(*x, *Ax, nullptr), Success);
  ASSERT_EQ(A.applyAdjoint(*y, *ATy, nullptr), Success);
  double const lhs = dot(*Ax, *y), rhs = dot(*x, *ATy);
  double const scale = std::sqrt(dot(*Ax, *Ax) * dot(*y, *y));
  ASSERT_GT(scale, 0);
  // The pair reaches 6e-10 to 2.1e-8 of ||Ax|| ||y|| on these rows; the rays pair, no transpose, 2.4e-4.
  EXPECT_LE(std::abs(lhs - rhs), 1e-6 * scale) << c.name << ": " << lhs << " vs " << rhs << " of " << scale;
  // A scan about the grid's axis goes by columns (the drawn backprojection keeps the general footprints of
  // the same model). A turned detector or a tilted grid goes by columns where both directions do (the compute
  // backprojection on a flat detector).
  long long const byColumns = A.footprintColumnFrames();
  // A grid turned a quarter about x keeps its columns on the detector's columns, along its y axis: the forward
  // goes by columns, the transpose by columns walks z only and takes the general footprints.
  bool const quarter = c.tilt != 0 && std::abs(std::remainder(c.tilt, 90.0)) < 1e-9;
  bool const drifting = c.roll != 0 || (c.tilt != 0 && !quarter);
  if (quarter) {
    EXPECT_EQ(byColumns, scan.frames);
  } else if (drifting && (!c.compute || c.curvature == 1)) {
    EXPECT_EQ(byColumns, 0);
  } else {
    EXPECT_EQ(byColumns, (c.compute ? 2 : 1) * scan.frames);
  }

  // Frames and a volume like Ax and ATy (detector form, masks), projected and backprojected by A as it is now.
  auto project = [&](std::unique_ptr<SharedImageSet>& frames, std::unique_ptr<SharedImageSet>& volume) {
    frames = makeProjections(scan);
    if (c.curvature >= 0)
      DetectorPropertiesDataComponent::getOrCreate(*frames) = *DetectorPropertiesDataComponent::get(*y);
    volume = makeVolume(size, zeros);
    volume->get(0)->setMatrixToWorld(x->get(0)->matrixToWorld());
    if (c.masks) {
      for (int f = 0; f < scan.frames; ++f) frames->get(f)->setMask(y->get(f)->mask());
      volume->get(0)->setMask(x->get(0)->mask());
    }
    ASSERT_EQ(A.apply(*x, *frames, nullptr), Success);
    ASSERT_EQ(A.applyAdjoint(*y, *volume, nullptr), Success);
  };
  // The largest difference between two sets' values, and the largest value of the second.
  auto gap = [](SharedImageSet const& a, SharedImageSet const& b) {
    double diff = 0, most = 0;
    for (int i = 0; i < a.size(); ++i)
      for (std::size_t k = 0; k < a.mem(i)->pixelCount(); ++k) {
        diff = std::max(diff, std::abs(a.mem(i)->elementAsDouble(k) - b.mem(i)->elementAsDouble(k)));
        most = std::max(most, std::abs(b.mem(i)->elementAsDouble(k)));
      }
    return std::make_pair(diff, most);
  };

  // The general footprints on the same data: the same model, so the same numbers to float rounding, and a
  // transpose pair of their own.
  {
    A.setFootprintColumns(false);
    std::unique_ptr<SharedImageSet> Ax2, ATy2;
    project(Ax2, ATy2);
    EXPECT_EQ(A.footprintColumnFrames(), byColumns);
    double const lhs2 = dot(*Ax2, *y), rhs2 = dot(*x, *ATy2);
    EXPECT_LE(std::abs(lhs2 - rhs2), 1e-6 * scale) << c.name << ", general footprints";
    auto const [frameDiff, frameMost] = gap(*Ax, *Ax2);
    auto const [volumeDiff, volumeMost] = gap(*ATy, *ATy2);
    std::cout << c.name << ": by columns against the general footprints " << frameDiff / frameMost << " / "
              << volumeDiff / volumeMost << " of the largest value, general footprints' adjointness "
              << std::abs(lhs2 - rhs2) / scale << "\n";
    // A drifting column takes on each row the trapezoid its edges cut from the row; the general footprints keep
    // each voxel's at its centre. On random voxels the two differ by some 3 % of the largest value with the
    // detector turned 3 degrees (a voxel's trapezoid moved by up to a seventieth of a pixel between its rows),
    // by some 16 % on a grid tilted 20 degrees (a third of a pixel a row); the models' errors against exact
    // line integrals are held in ProjectorPairTest.
    // Where the columns do not drift the two differ by float rounding (some 4e-6 of the largest value).
    double const sameModel = !drifting ? 2e-5 : c.tilt != 0 ? 0.25 : 0.05;
    EXPECT_LE(frameDiff, sameModel * frameMost) << c.name;
    EXPECT_LE(volumeDiff, sameModel * volumeMost) << c.name;
    A.setFootprintColumns(true);
  }

  // The rays and the voxels' samples are no transpose: their mismatch is far above the rounding (printed for the
  // record).
  A.setFootprints(false);
  std::unique_ptr<SharedImageSet> rays, samples;
  project(rays, samples);
  double const raysLhs = dot(*rays, *y), raysRhs = dot(*x, *samples);
  double const raysScale = std::sqrt(dot(*rays, *rays) * dot(*y, *y));
  std::cout << c.name << ": footprints " << std::abs(lhs - rhs) / scale << ", rays "
            << std::abs(raysLhs - raysRhs) / raysScale << " of ||Ax|| ||y||\n";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ZeroMeanAdjointness,
    ::testing::Values(ZeroMeanCase{"flat, no detector component", -1, 0, false, true, true, false},
                      ZeroMeanCase{"flat, passes of 4, drawn", 0, 4, false, true, false, false},
                      ZeroMeanCase{"cylindrical", 1, 0, false, true, true, false},
                      ZeroMeanCase{"cylindrical, masks, passes of 5", 1, 5, true, true, true, false},
                      ZeroMeanCase{"fan-flat, localised passes of 6", 2, 6, false, true, true, true},
                      ZeroMeanCase{"flat, masks, drawn", 0, 0, true, true, false, false},
                      ZeroMeanCase{"flat, masks, nearest", 0, 0, true, false, true, false},
                      ZeroMeanCase{"flat, masks, tilted grid", 0, 0, true, true, true, false, 20},
                      ZeroMeanCase{"cylindrical, tilted grid, passes of 3", 1, 3, false, true, true, false, -15},
                      ZeroMeanCase{"flat, masks, 37 frames", 0, 0, true, true, true, false, 0, 37},
                      ZeroMeanCase{"flat, masks, detector turned 3 degrees, 37 frames", 0, 0, true, true, true, false,
                                   0, 37, 3},
                      ZeroMeanCase{"flat, detector turned -1 degree, drawn", -1, 0, false, true, false, false, 0, 13,
                                   -1},
                      ZeroMeanCase{"cylindrical, detector turned 2 degrees", 1, 0, false, true, true, false, 0, 13, 2},
                      ZeroMeanCase{"flat, masks, grid turned 90 degrees, 37 frames", 0, 0, true, true, true, false, 90,
                                   37}),
    [](auto const& info) { return "case" + std::to_string(info.index); });

// The plain backprojection runs as a compute program; drawn into render targets (the way of masked, deformed and
// integer volumes) it must give the same voxels and the same normaliser: an odd volume whose sizes are no
// multiple of the work group or of the slices per draw, every variant of the program. The compute program
// interpolates the frames itself: a volume wider and taller than the detector sees checks its edges against
// the texture's edge clamp, bilinear and nearest.

TEST_F(GlCBCTProjectorTest, ComputeAndDrawnBackprojectionsAgree) {
  TESSARIN_REQUIRE_GL();
  struct Case {
    char const* name;
    int curvature;  // as in Adjointness
    bool localize, density, angular;
    int maxFrames, slicesPerDraw;
    bool masked = false;  // a box mask on the volume (its bits read by both programs)
    bool interpolate = true;
    Eigen::Vector3i size{30, 26, 21};
    double spacing = 1;  // mm; half a millimetre moves a sample by at most half a row per slice
    bool upsideDown = false;  // the volume turned about x: its slices go down the detector's rows
  };
  Eigen::Vector3i const beyond(71, 66, 57);
  Case const cases[] = {
      {"flat, passes of 7, 3 slices per draw", -1, false, false, false, 7, 3},
      {"flat, normaliser", 0, false, true, false, 0, 8},
      {"cylindrical, localised, normaliser", 1, true, true, false, 5, 8},
      {"angular weights", -1, false, false, true, 0, 4},
      {"masked, passes of 7", -1, false, false, false, 7, 8, true},
      {"flat, beyond the detector", -1, false, true, false, 0, 8, false, true, beyond},
      {"flat, beyond the detector, nearest samples", -1, false, false, false, 0, 8, false, false, beyond},
      {"cylindrical, beyond the detector", 1, false, false, false, 0, 8, false, true, beyond},
      {"flat, half-millimetre voxels, passes of 7", -1, false, false, false, 7, 8, false, true, {30, 26, 21}, 0.5},
      {"flat, half-millimetre voxels beyond the rows", -1, false, true, false, 0, 8, false, true, {24, 24, 120}, 0.5},
      {"flat, half-millimetre voxels upside down", -1, false, false, false, 0, 8, false, true, {24, 24, 120}, 0.5, true},
  };
  for (Case const& c : cases) {
    Eigen::Vector3i const size = c.size;
    auto y = randomProjections(Scan{31, 64, 48, 128, 96}, 6, c.curvature);
    std::unique_ptr<SharedImageSet> x[2], density[2];
    for (int compute : {0, 1}) {
      x[compute] = makeVolume(size, [](Eigen::Vector3d) { return 0.f; });
      x[compute]->get(0)->setSpacing(Eigen::Vector3d::Constant(c.spacing), true);
      Eigen::Matrix4d turned = Eigen::Matrix4d::Identity();
      turned(1, 1) = turned(2, 2) = -1;
      if (c.upsideDown) x[compute]->get(0)->setMatrixToWorld(turned);
      if (c.masked) x[compute]->get(0)->setMask(std::make_shared<BoxMask>(Eigen::Vector3i(3, 0, 5), Eigen::Vector3i(27, 20, 21)));
      density[compute] = makeVolume(size, [](Eigen::Vector3d) { return 0.f; });
      density[compute]->get(0)->setSpacing(Eigen::Vector3d::Constant(c.spacing), true);
      GlCBCTProjector A(*x[compute], *y);
      A.setComputeBackprojection(compute == 1);
      A.setMaxFramesPerPass(c.maxFrames);
      A.setSlicesPerDraw(c.slicesPerDraw);
      A.p_interpolateInputAdjoint.setValue(c.interpolate);
      A.p_localizeBackprojection.setValue(c.localize);
      if (c.angular) A.setAngularWeight(1.0);
      if (c.density) A.setDensityTarget(density[compute].get());
      ASSERT_EQ(A.applyAdjoint(*y, *x[compute], nullptr), Success) << c.name;
      A.setDensityTarget(nullptr);
      A.setAngularWeight(0.0);
    }
    auto compare = [&](SharedImageSet& a, SharedImageSet& b, char const* what) {
      double worst = 0, largest = 0;
      for (std::size_t k = 0; k < a.mem(0)->pixelCount(); ++k) {
        worst = std::max(worst, std::abs(a.mem(0)->elementAsDouble(k) - b.mem(0)->elementAsDouble(k)));
        largest = std::max(largest, std::abs(b.mem(0)->elementAsDouble(k)));
      }
      EXPECT_GT(largest, 0) << c.name << ", " << what;
      EXPECT_LE(worst, 1e-6 * largest) << c.name << ", " << what;
    };
    compare(*x[1], *x[0], "volume");
    if (c.density) compare(*density[1], *density[0], "normaliser");
  }
}

// FDK's weight at the pixel centres: frames of ones back-project to the closed-form A^T 1 (the ray density where
// each voxel centre projects, summed over the frames) up to the interpolation of the density between pixel
// centres, on the detector and beyond its edges, in passes and whole. Where the weight is not the ray density
// alone (a curved detector, the angular weight) the setting changes nothing.
TEST_F(GlCBCTProjectorTest, RayDensityAtPixelsKeepsTheBackprojectionOfOnes) {
  TESSARIN_REQUIRE_GL();
  struct Case {
    char const* name;
    int maxFrames;
    Eigen::Vector3i size;
    double bound;  // relative to the largest voxel
    bool onGpu = false;  // frames with a GPU copy are packed by a program, CPU frames on the CPU
  };
  // Between pixel centres the density's interpolation errs by the second order of its change over a pixel
  // (here 6e-5 at the detector's edge). Within half a pixel of the edge the clamped texel keeps the edge
  // pixel's density: a first-order error there, up to 3e-5 of the voxel's sum.
  Case const cases[] = {{"whole, inside the detector", 0, {30, 26, 21}, 1e-5},
                        {"passes of 7, beyond the detector", 7, {71, 66, 57}, 1e-4},
                        {"frames on the GPU, passes of 7, beyond the detector", 7, {71, 66, 57}, 1e-4, true}};
  Scan const scan{31, 64, 48, 128, 96};
  for (Case const& c : cases) {
    auto y = makeProjections(scan, 1.f);
    if (c.onGpu) y->uploadGl();
    auto x = makeVolume(c.size, [](Eigen::Vector3d) { return 0.f; });
    GlCBCTProjector A(*x, *y);
    A.setMaxFramesPerPass(c.maxFrames);
    A.setRayDensityAtPixels(true);
    ASSERT_EQ(A.applyAdjoint(*y, *x, nullptr), Success) << c.name;
    auto const reference = A.columnSumsOfOnes(*y, *x);
    ASSERT_TRUE(reference) << c.name;
    double worst = 0, largest = 0;
    for (std::size_t k = 0; k < x->mem(0)->pixelCount(); ++k) {
      worst = std::max(worst, std::abs(x->mem(0)->elementAsDouble(k) - reference->mem(0)->elementAsDouble(k)));
      largest = std::max(largest, std::abs(reference->mem(0)->elementAsDouble(k)));
    }
    EXPECT_GT(largest, 0) << c.name;
    EXPECT_LE(worst, c.bound * largest) << c.name;
  }
  for (bool angular : {false, true}) {
    auto y = randomProjections(scan, 8, angular ? -1 : 1);
    std::unique_ptr<SharedImageSet> x[2];
    for (int atPixels : {0, 1}) {
      x[atPixels] = makeVolume({30, 26, 21}, [](Eigen::Vector3d) { return 0.f; });
      GlCBCTProjector A(*x[atPixels], *y);
      A.setRayDensityAtPixels(atPixels == 1);
      if (angular) A.setAngularWeight(1.0);
      ASSERT_EQ(A.applyAdjoint(*y, *x[atPixels], nullptr), Success);
    }
    EXPECT_EQ(dot(*x[0], *x[0]), dot(*x[1], *x[1])) << (angular ? "angular weight" : "curved detector");
    EXPECT_EQ(dot(*x[0], *x[1]), dot(*x[0], *x[0])) << (angular ? "angular weight" : "curved detector");
  }
}

// Over a full circle the ray directions through every voxel seen by all frames span 2 pi, whatever the voxel's
// distance to the source: the angular weighting of ones gives 2 pi there. Resetting it gives the adjoint back.
TEST_F(GlCBCTProjectorTest, AngularWeightsOfOnesCountTheFullCircleAtEveryVoxel) {
  TESSARIN_REQUIRE_GL();
  Scan scan{120, 64, 48, 128, 96};
  auto y = makeProjections(scan, 1.f);
  ConeBeamMetadata::get(*y)->geometry().angleRange = 357;  // 3 degree steps, the last one closing the circle
  auto x = makeVolume({32, 32, 32}, [](Eigen::Vector3d) { return 0.f; });
  auto adjoint = makeVolume({32, 32, 32}, [](Eigen::Vector3d) { return 0.f; });
  GlCBCTProjector A(*x, *y);
  ASSERT_EQ(A.applyAdjoint(*y, *adjoint, nullptr), Success);
  A.setAngularWeight(1.0);
  ASSERT_EQ(A.applyAdjoint(*y, *x, nullptr), Success);
  double const twoPi = 2 * 3.141592653589793;
  for (int yi = 0; yi < 32; ++yi)
    for (int xi = 0; xi < 32; ++xi) {
      Eigen::Vector2d const c(xi - 15.5, yi - 15.5);
      if (c.norm() > 15) continue;
      for (int z : {4, 16, 27}) EXPECT_NEAR(value(*x, 0, xi, yi, z), twoPi, 0.001 * twoPi) << xi << " " << yi << " " << z;
    }
  A.setAngularWeight(0.0);
  auto again = makeVolume({32, 32, 32}, [](Eigen::Vector3d) { return 0.f; });
  ASSERT_EQ(A.applyAdjoint(*y, *again, nullptr), Success);
  EXPECT_EQ(dot(*again, *again), dot(*adjoint, *adjoint));
}

// Redundancy weights for the density (one value per frame and column) add what back-projecting frames of
// those weights adds, A^T w with the ray density or with the angular weight, in the passes that back-project
// other frames, whose volume stays as without them: compute and drawn programs, passes, a curved detector,
// columns that are not along the orbit's axis, and values frames wider than the weights' detector.
TEST_F(GlCBCTProjectorTest, DensityColumnsAddTheBackprojectionOfTheWeights) {
  TESSARIN_REQUIRE_GL();
  struct Case {
    char const* name;
    bool compute, angular;
    int curvature, maxFrames, offset;  // offset: texels of padding each side of the values frames
    bool tilted = false;  // the volume turned about x by a few degrees: its columns leave the axis
  };
  Case const cases[] = {{"compute, ray density", true, false, -1, 0, 0},
                        {"drawn, ray density", false, false, -1, 0, 0},
                        {"compute, angular, passes of 7", true, true, -1, 7, 0},
                        {"drawn, angular, passes of 7", false, true, -1, 7, 0},
                        {"compute, angular, tilted columns", true, true, -1, 0, 0, true},
                        {"cylindrical, ray density", true, false, 1, 0, 0},
                        {"cylindrical, angular", true, true, 1, 0, 0},
                        {"compute, angular, wider frames", true, true, -1, 0, 5},
                        {"compute, ray density, wider frames", true, false, -1, 0, 5}};
  Scan const scan{31, 64, 48, 128, 96};
  auto weight = [](int f, int x) { return float(0.55 + 0.45 * std::sin(0.21 * x + 0.37 * f)); };
  auto columns = std::make_shared<GlCBCTProjector::DensityColumns>();
  columns->width = scan.width;
  for (int f = 0; f < scan.frames; ++f)
    for (int x = 0; x < scan.width; ++x) columns->weights.push_back(weight(f, x));
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    auto w = randomProjections(scan, 3, c.curvature);
    for (int f = 0; f < w->size(); ++f)
      for (int y = 0; y < scan.height; ++y)
        for (int x = 0; x < scan.width; ++x) w->mem(f)->typed<float>()->pointer()[y * scan.width + x] = weight(f, x);
    // Values frames as wide as the weights' detector plus `offset` texels each side over the same geometry: the
    // detector grows by as many pixels of the same pitch.
    Scan wide = scan;
    wide.width += 2 * c.offset;
    wide.detSizeX = scan.detSizeX * wide.width / scan.width;
    auto y = randomProjections(wide, 7, c.curvature);
    Eigen::Matrix4d turned = Eigen::Matrix4d::Identity();
    double const a = c.tilted ? 0.07 : 0.0;
    turned(1, 1) = turned(2, 2) = std::cos(a);
    turned(1, 2) = -std::sin(a);
    turned(2, 1) = std::sin(a);
    auto zeros = [&] {
      auto v = makeVolume({30, 26, 21}, [](Eigen::Vector3d) { return 0.f; });
      v->get(0)->setMatrixToWorld(turned);
      return v;
    };
    auto reference = zeros(), density = zeros(), x = zeros(), plain = zeros();
    GlCBCTProjector A(*x, *y);
    A.setComputeBackprojection(c.compute);
    A.setMaxFramesPerPass(c.maxFrames);
    A.setRayDensityAtPixels(true);
    columns->offset = c.offset;
    columns->angularScale = c.angular ? 0.8 : 0.0;
    {
      GlCBCTProjector W(*reference, *w);
      W.setComputeBackprojection(c.compute);
      if (c.angular) W.setAngularWeight(0.8);
      ASSERT_EQ(W.applyAdjoint(*w, *reference, nullptr), Success);
    }
    ASSERT_EQ(A.applyAdjoint(*y, *plain, nullptr), Success);
    A.setDensityTarget(density.get());
    A.setDensityColumns(columns);
    ASSERT_EQ(A.applyAdjoint(*y, *x, nullptr), Success);
    A.setDensityColumns(nullptr);
    A.setDensityTarget(nullptr);
    auto compare = [&](SharedImageSet& got, SharedImageSet& want, double bound, char const* what) {
      double worst = 0, largest = 0;
      for (std::size_t k = 0; k < want.mem(0)->pixelCount(); ++k) {
        worst = std::max(worst, std::abs(got.mem(0)->elementAsDouble(k) - want.mem(0)->elementAsDouble(k)));
        largest = std::max(largest, std::abs(want.mem(0)->elementAsDouble(k)));
      }
      EXPECT_GT(largest, 0) << what;
      EXPECT_LE(worst, bound * largest) << what;
    };
    compare(*density, *reference, 1e-5, "density");
    compare(*x, *plain, 0.0, "volume");
  }
}

// FDK's normaliser A^T 1 comes out of the backprojection's own passes: <A^T 1, v> is the sum of A v, the
// backprojection itself is unchanged, and a second call adds to the density instead of replacing it.
TEST_F(GlCBCTProjectorTest, DensityTargetAddsTheBackprojectionOfOnesInTheSamePass) {
  TESSARIN_REQUIRE_GL();
  Scan scan{31, 64, 48, 128, 96};
  auto y = makeProjections(scan);
  fillRandom(*y, 4);
  auto zeros = [] { return makeVolume({32, 32, 32}, [](Eigen::Vector3d) { return 0.f; }); };
  auto x = zeros(), plain = zeros(), density = zeros();
  GlCBCTProjector A(*x, *y);
  A.setMaxFramesPerPass(7);
  A.setSlicesPerDraw(3);  // 32 slices: the last draw holds two, its third slice is left alone
  ASSERT_EQ(A.applyAdjoint(*y, *plain, nullptr), Success);
  A.setDensityTarget(density.get());
  ASSERT_EQ(A.applyAdjoint(*y, *x, nullptr), Success);
  A.setDensityTarget(nullptr);

  double maxDiff = 0, maxRef = 0;
  for (std::size_t k = 0; k < x->mem(0)->pixelCount(); ++k) {
    maxDiff = std::max(maxDiff, std::abs(x->mem(0)->elementAsDouble(k) - plain->mem(0)->elementAsDouble(k)));
    maxRef = std::max(maxRef, std::abs(plain->mem(0)->elementAsDouble(k)));
  }
  EXPECT_GT(maxRef, 0);
  EXPECT_LT(maxDiff, 1e-6 * maxRef);

  auto v = zeros();
  fillRandom(*v, 5);
  auto Av = makeProjections(scan);
  ASSERT_EQ(A.apply(*v, *Av, nullptr), Success);
  double sumAv = 0;
  for (int f = 0; f < Av->size(); ++f)
    for (std::size_t k = 0; k < Av->mem(f)->pixelCount(); ++k) sumAv += Av->mem(f)->elementAsDouble(k);
  double const DdotV = dot(*density, *v);
  ASSERT_GT(sumAv, 0);
  EXPECT_LT(std::abs(DdotV - sumAv) / sumAv, 0.01) << DdotV << " vs " << sumAv;

  std::vector<double> once(density->mem(0)->pixelCount());
  for (std::size_t k = 0; k < once.size(); ++k) once[k] = density->mem(0)->elementAsDouble(k);
  A.setDensityTarget(density.get());
  ASSERT_EQ(A.applyAdjoint(*y, *x, nullptr), Success);
  A.setDensityTarget(nullptr);
  double worst = 0, largest = 0;
  for (std::size_t k = 0; k < once.size(); ++k) {
    worst = std::max(worst, std::abs(density->mem(0)->elementAsDouble(k) - 2 * once[k]));
    largest = std::max(largest, once[k]);
  }
  EXPECT_GT(largest, 0);
  EXPECT_LT(worst, 1e-5 * largest);

  // Accumulating adds A^T y to what the volume holds (x held A^T y): 2 A^T y, as the plain run doubled.
  A.setAccumulate(true);
  ASSERT_EQ(A.applyAdjoint(*y, *x, nullptr), Success);
  A.setAccumulate(false);
  maxDiff = 0;
  for (std::size_t k = 0; k < x->mem(0)->pixelCount(); ++k)
    maxDiff = std::max(maxDiff, std::abs(x->mem(0)->elementAsDouble(k) - 2 * plain->mem(0)->elementAsDouble(k)));
  EXPECT_LT(maxDiff, 1e-5 * maxRef);
}

TEST_F(GlCBCTProjectorTest, SeveralPassesEqualOnePassAndLocalisationClearsOutsideTheSlabs) {
  TESSARIN_REQUIRE_GL();
  // A tall volume and a flat detector strip: each frame reaches only the central slices.
  Scan scan{12, 40, 8, 80, 16};
  auto y = makeProjections(scan);
  fillRandom(*y, 3);
  auto reference = makeVolume({24, 24, 64}, [](Eigen::Vector3d) { return 0.f; });
  GlCBCTProjector one(*reference, *y);
  one.setMaxFramesPerPass(12);
  ASSERT_EQ(one.applyAdjoint(*y, *reference, nullptr), Success);

  for (bool localize : {false, true}) {
    auto multi = makeVolume({24, 24, 64}, [](Eigen::Vector3d) { return 5.f; });  // stale content
    GlCBCTProjector A(*multi, *y);
    A.setMaxFramesPerPass(5);
    A.setSlicesPerDraw(3);
    A.p_localizeBackprojection.setValue(localize);
    ASSERT_EQ(A.applyAdjoint(*y, *multi, nullptr), Success);
    double maxDiff = 0, maxRef = 0;
    MemImage const* m = multi->mem(0);
    MemImage const* r = reference->mem(0);
    for (std::size_t k = 0; k < m->pixelCount(); ++k) {
      maxDiff = std::max(maxDiff, std::abs(m->elementAsDouble(k) - r->elementAsDouble(k)));
      maxRef = std::max(maxRef, std::abs(r->elementAsDouble(k)));
    }
    EXPECT_GT(maxRef, 0);
    EXPECT_LT(maxDiff, 1e-5 * maxRef) << "localize " << localize;
    EXPECT_EQ(value(*multi, 0, 12, 12, 0), 0.0) << "the top slice lies outside every cone";
  }
}

TEST_F(GlCBCTProjectorTest, LocalisationSlabCoversTheWidenedConeOnly) {
  // Frame 0 of a strip detector 16 mm high at 1000 mm: 8 mm at the iso-centre, widened by 5 %.
  Scan scan{1, 40, 8, 80, 16};
  auto y = makeProjections(scan);
  Eigen::Matrix4d const P = *GlCBCTProjector::projectionMatrix(*y, 0, Eigen::Matrix4d::Identity());
  auto slab = GlCBCTProjector::localisationSlab({P}, Eigen::Vector2d(-0.2, 0.1), {24, 24, 64}, Eigen::Vector3d::Ones());
  ASSERT_TRUE(slab);
  EXPECT_GT(slab->first, 20);
  EXPECT_LT(slab->second, 44);
  auto none = GlCBCTProjector::localisationSlab({}, Eigen::Vector2d(-0.2, 0.1), {24, 24, 64}, Eigen::Vector3d::Ones());
  EXPECT_FALSE(none);
}

// --- Masks, deformations and cancellation ------------------------------------------------------------


struct Translation : Deformation {
  Eigen::Vector3d d;
  explicit Translation(Eigen::Vector3d v) : d(v) {}
  Eigen::Vector3d displacement(Eigen::Vector3d const&) const override { return d; }
};

/// x -> -x: its inverse exists, but the fixed point of x = y - d(x) runs away.
struct Mirror : Deformation {
  Eigen::Vector3d displacement(Eigen::Vector3d const& x) const override { return -2 * x; }
};

TEST_F(GlCBCTProjectorTest, MasksAreAppliedOnBothSidesAndKeepTheOperatorsAdjoint) {
  TESSARIN_REQUIRE_GL();
  Scan scan{5, 40, 32, 80, 64};
  auto x = makeVolume({24, 24, 24}, [](Eigen::Vector3d) { return 0.f; });
  fillRandom(*x, 4);
  auto y = makeProjections(scan);
  fillRandom(*y, 5);
  // CPU reference of the volume mask: the volume multiplied by it.
  auto volumeMask = std::make_shared<BoxMask>(Eigen::Vector3i(0, 4, 2), Eigen::Vector3i(13, 24, 20));
  auto xMasked = makeVolume({24, 24, 24}, [](Eigen::Vector3d) { return 0.f; });
  for (int z = 0; z < 24; ++z)
    for (int yy = 0; yy < 24; ++yy)
      for (int xx = 0; xx < 24; ++xx) {
        std::size_t const k = (std::size_t(z) * 24 + yy) * 24 + xx;
        xMasked->mem(0)->setElementFromDouble(
            k, volumeMask->isInside({xx, yy, z}) ? x->mem(0)->elementAsDouble(k) : 0.0);
      }
  xMasked->get(0)->setDirtyMem();
  x->get(0)->setMask(volumeMask);
  auto projMask = std::make_shared<BoxMask>(Eigen::Vector3i(5, 3, 0), Eigen::Vector3i(33, 30, 1));
  for (int f = 0; f < y->size(); ++f) y->get(f)->setMask(projMask);

  auto Ax = makeProjections(scan), reference = makeProjections(scan);
  for (int f = 0; f < Ax->size(); ++f) Ax->get(f)->setMask(projMask);
  // A sample counts where the voxel it lies in is inside: with nearest samples that is the masked volume's.
  GlCBCTProjector A(*x, *y), R(*xMasked, *reference);
  A.p_interpolateInputApply.setValue(false);
  R.p_interpolateInputApply.setValue(false);
  ASSERT_EQ(A.apply(*x, *Ax, nullptr), Success);
  ASSERT_EQ(R.apply(*xMasked, *reference, nullptr), Success);
  double maxRef = 0;
  for (int f = 0; f < scan.frames; ++f)
    for (int v = 0; v < scan.height; ++v)
      for (int u = 0; u < scan.width; ++u) {
        double const expected = projMask->isInside({u, v, 0}) ? value(*reference, f, u, v) : 0.0;
        maxRef = std::max(maxRef, expected);
        ASSERT_NEAR(value(*Ax, f, u, v), expected, 1e-4 * (1 + std::abs(expected))) << f << " " << u << " " << v;
      }
  EXPECT_GT(maxRef, 1.0);

  auto ATy = makeVolume({24, 24, 24}, [](Eigen::Vector3d) { return 0.f; });
  ATy->get(0)->setMask(volumeMask);
  ASSERT_EQ(A.applyAdjoint(*y, *ATy, nullptr), Success);
  EXPECT_EQ(value(*ATy, 0, 20, 10, 10), 0.0) << "outside the volume mask";
  double const lhs = dot(*Ax, *y), rhs = dot(*x, *ATy);
  EXPECT_LT(std::abs(lhs - rhs) / lhs, 0.01) << lhs << " vs " << rhs;

  // Switched off, the masks change nothing.
  A.p_useMaskInputApply.setValue(false);
  A.p_useMaskOutputApply.setValue(false);
  auto plain = makeProjections(scan);
  ASSERT_EQ(A.apply(*x, *Ax, nullptr), Success);
  x->get(0)->setMask(nullptr);
  GlCBCTProjector P(*x, *plain);
  P.p_interpolateInputApply.setValue(false);
  ASSERT_EQ(P.apply(*x, *plain, nullptr), Success);
  EXPECT_NEAR(dot(*Ax, *Ax), dot(*plain, *plain), 1e-6 * dot(*plain, *plain));
}

TEST_F(GlCBCTProjectorTest, DeformedVolumesAndProjectionsAreProjectedAsTheyAreShown) {
  TESSARIN_REQUIRE_GL();
  Scan scan{6, 48, 40, 96, 80};
  auto ball = [](Eigen::Vector3d c) { return ballValue(c, 6); };
  // Shown at x is the stored value at x + d: a ball stored at the centre is shown at -d.
  Eigen::Vector3d const d(3, -2, 1);
  auto deformed = makeVolume({28, 28, 28}, ball);
  deformed->get(0)->setDeformation(std::make_shared<Translation>(d));
  auto moved = makeVolume({28, 28, 28}, [&](Eigen::Vector3d c) { return ballValue(c + d, 6); });
  auto a = makeProjections(scan), b = makeProjections(scan);
  ASSERT_EQ(GlCBCTProjector(*deformed, *a).apply(*deformed, *a, nullptr), Success);
  ASSERT_EQ(GlCBCTProjector(*moved, *b).apply(*moved, *b, nullptr), Success);
  EXPECT_NEAR(dot(*a, *b) / dot(*b, *b), 1.0, 1e-4);
  EXPECT_NEAR(dot(*a, *a) / dot(*b, *b), 1.0, 1e-4);

  // Adjointness with the volume deformed (the backprojection inverts it) and with deformed projections.
  for (bool deformProjections : {false, true}) {
    auto x = makeVolume({28, 28, 28}, [](Eigen::Vector3d c) { return c.norm() < 11 ? 1.f : 0.f; });
    auto y = makeProjections(scan);
    fillRandom(*y, 6);
    auto Ax = makeProjections(scan);
    auto ATy = makeVolume({28, 28, 28}, [](Eigen::Vector3d) { return 0.f; });
    if (deformProjections) {
      auto shift = std::make_shared<Translation>(Eigen::Vector3d(4, -2, 0));  // two by one pixels
      y->get(-1)->setDeformation(shift);
      Ax->get(-1)->setDeformation(shift);
    } else {
      x->get(0)->setDeformation(std::make_shared<Translation>(d));
      ATy->get(0)->setDeformation(std::make_shared<Translation>(d));
    }
    GlCBCTProjector A(*x, *y);
    ASSERT_EQ(A.apply(*x, *Ax, nullptr), Success);
    ASSERT_EQ(A.applyAdjoint(*y, *ATy, nullptr), Success);
    double const lhs = dot(*Ax, *y), rhs = dot(*x, *ATy);
    EXPECT_LT(std::abs(lhs - rhs) / lhs, 0.01) << "projections deformed " << deformProjections << ": " << lhs
                                                << " vs " << rhs;
  }
}

/// A smooth displacement that varies across the image (mm).
struct Wave : Deformation {
  Eigen::Vector3d displacement(Eigen::Vector3d const& p) const override {
    return Eigen::Vector3d(0.8 + 0.05 * p.y(), -0.6 + 0.03 * p.z() + 0.02 * p.x(), 0.4 * std::sin(0.1 * p.x()));
  }
};

/// Inside where the stored value is above a threshold: a mask that reads pixel values.
struct AboveMask : Mask {
  float threshold;
  explicit AboveMask(float t) : threshold(t) {}
  unsigned maskValue(Eigen::Vector3i const&, Eigen::Vector4f const& v) const override { return v[0] > threshold; }
  bool requiresPixelValue() const override { return true; }
};

/// Zero-border trilinear value of image i of a float set at voxel position q; an axis of one voxel reads it.
double storedAt(SharedImageSet const& set, int i, Eigen::Vector3d const& q) {
  Eigen::Vector3i const size = set.get(i)->descriptor().size();
  double sum = 0;
  for (int c = 0; c < 8; ++c) {
    Eigen::Vector3i k;
    double w = 1;
    for (int a = 0; a < 3; ++a) {
      int const o = (c >> a) & 1;
      if (size[a] == 1) {
        w *= o ? 0.0 : 1.0;
        k[a] = 0;
      } else {
        k[a] = static_cast<int>(std::floor(q[a])) + o;
        double const f = q[a] - std::floor(q[a]);
        w *= o ? f : 1 - f;
      }
    }
    if (w == 0 || (k.array() < 0).any() || (k.array() >= size.array()).any()) continue;
    sum += w * value(set, i, k.x(), k.y(), k.z());
  }
  return sum;
}

/// The set as its deformation and masks show it, written out on the CPU into `copy` (of the same shape): voxel
/// v holds the stored value at v + d(v) / spacing, and 0 outside the mask (which sees that value).
void writeShown(SharedImageSet const& set, SharedImageSet& copy, Deformation const* d, Mask const* mask) {
  for (int i = 0; i < set.size(); ++i) {
    auto const& desc = set.get(i)->descriptor();
    MemImage* out = copy.mem(i);
    std::size_t k = 0;
    for (int z = 0; z < desc.slices(); ++z)
      for (int y = 0; y < desc.height(); ++y)
        for (int x = 0; x < desc.width(); ++x, ++k) {
          Eigen::Vector3d const v(x, y, z);
          double val = value(set, i, x, y, z);
          if (d) {
            Eigen::Vector3d const p = (v + Eigen::Vector3d::Constant(0.5) - desc.size().cast<double>() / 2)
                                          .cwiseProduct(desc.spacing());
            val = storedAt(set, i, v + d->displacement(p).cwiseQuotient(desc.spacing()));
          }
          if (mask && !mask->maskValue({x, y, z}, Eigen::Vector4f(float(val), 0, 0, 0))) val = 0;
          out->setElementFromDouble(k, val);
        }
    copy.get(i)->setDirtyMem();
  }
}

struct InputSideCase {
  char const* name;
  bool adjoint;
  bool deform;
  int mask;  // 0 none, 1 box (by position), 2 by pixel value
  bool interpolate;
};

class InputSideIncludes : public GlCBCTProjectorTest, public ::testing::WithParamInterface<InputSideCase> {};

// The input's mask and deformation shown by the programs equal the projection of the input written out as
// they show it (the CPU reference), for both operations and both filters. A forward sample counts where the
// voxel it lies in is inside the mask: written out, that is the masked volume for nearest samples only
// (trilinear ones: MaskedDeformedVolumeEqualsTheCpuRaySum).
TEST_P(InputSideIncludes, EqualTheProjectionOfTheShownInputWrittenOut) {
  TESSARIN_REQUIRE_GL();
  InputSideCase const c = GetParam();
  Scan scan{5, 40, 32, 80, 64};
  // Volumes are sampled where the deformation moves each sample of the rays, frames are drawn pixel by pixel:
  // the volume written out at its voxels is projected as the moved samples only under a move by whole voxels,
  // with zeros near the border it reads beyond.
  std::shared_ptr<Deformation> const deformation =
      c.adjoint ? std::shared_ptr<Deformation>(std::make_shared<Wave>())
                : std::make_shared<Translation>(Eigen::Vector3d(1, -1, 1));
  bool const ramp = c.adjoint || !c.deform;
  auto x = makeVolume({20, 22, 18}, [&](Eigen::Vector3d p) { return ballValue(p, 6) + (ramp ? 0.02f * float(p.x() + 10) : 0.f); });
  auto y = makeProjections(scan);
  fillRandom(*y, 9);
  SharedImageSet& in = c.adjoint ? *y : *x;
  std::shared_ptr<Mask> mask;
  if (c.mask == 1)
    mask = c.adjoint ? std::make_shared<BoxMask>(Eigen::Vector3i(4, 3, 0), Eigen::Vector3i(33, 27, 1))
                     : std::make_shared<BoxMask>(Eigen::Vector3i(3, 2, 4), Eigen::Vector3i(17, 20, 15));
  if (c.mask == 2) mask = std::make_shared<AboveMask>(c.adjoint ? 0.4f : 0.3f);
  auto reference = c.adjoint ? makeProjections(scan) : makeVolume({20, 22, 18}, [](Eigen::Vector3d) { return 0.f; });
  writeShown(in, *reference, c.deform ? deformation.get() : nullptr, mask.get());
  for (int i = 0; i < in.size(); ++i) in.get(i)->setMask(mask);
  if (c.deform) in.get(-1)->setDeformation(deformation);

  auto run = [&](SharedImageSet const& input) {
    GlCBCTProjector A(*x, *y);
    A.p_interpolateInputApply.setValue(c.interpolate);
    A.p_interpolateInputAdjoint.setValue(c.interpolate);
    A.setMaxFramesPerPass(3);  // two passes, the second with fewer layers
    if (c.adjoint) {
      auto out = makeVolume({20, 22, 18}, [](Eigen::Vector3d) { return 0.f; });
      EXPECT_EQ(A.applyAdjoint(input, *out, nullptr), Success);
      return out;
    }
    auto out = makeProjections(scan);
    EXPECT_EQ(A.apply(input, *out, nullptr), Success);
    return out;
  };
  auto const shown = run(in);
  auto const expected = run(*reference);
  double maxValue = 0, maxDiff = 0;
  for (int i = 0; i < expected->size(); ++i)
    for (std::size_t k = 0; k < expected->mem(i)->pixelCount(); ++k) {
      double const e = expected->mem(i)->elementAsDouble(k);
      maxValue = std::max(maxValue, std::abs(e));
      maxDiff = std::max(maxDiff, std::abs(shown->mem(i)->elementAsDouble(k) - e));
    }
  EXPECT_GT(maxValue, 0.5) << c.name;
  EXPECT_LT(maxDiff, 2e-4 * maxValue) << c.name << ": " << maxDiff << " of " << maxValue;
  // The input itself is left as it was.
  EXPECT_EQ(in.get(-1)->mask(), mask);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, InputSideIncludes,
    ::testing::Values(InputSideCase{"forward, box mask, nearest", false, false, 1, false},
                      InputSideCase{"forward, deformation", false, true, 0, true},
                      InputSideCase{"forward, both, nearest", false, true, 1, false},
                      InputSideCase{"forward, value mask, nearest", false, false, 2, false},
                      InputSideCase{"forward, value mask, deformation, nearest", false, true, 2, false},
                      InputSideCase{"adjoint, box mask, nearest", true, false, 1, false},
                      InputSideCase{"adjoint, value mask, nearest", true, false, 2, false},
                      InputSideCase{"adjoint, value mask, deformation", true, true, 2, true}),
    [](auto const& info) { return "case" + std::to_string(info.index); });

// The frames' mask and deformation are evaluated at every sample of the backprojection, on the frames as
// stored, and equal a CPU formula of the masked, deformed backprojection voxel by voxel: frame f adds, where
// the voxel centre c projects to (u, v) on the detector in front of the source, the voxel's volume times the
// ray density |grad u x grad v| (per pixel area) times the frame as shown there: 0 where the pixel (u, v)
// lies in is outside the mask (a mask of pixel values sees that pixel's stored value), else the stored frame at
// (u, v) moved by the displacement there, bilinear (or nearest) with 0 beyond the frame. The displacement
// field has a node per pixel centre and keeps its edge values beyond the outer centres; the Wave is linear
// across a frame, so the formula takes it at the position clamped to those centres. Two runs give the same
// bits.
TEST_F(GlCBCTProjectorTest, MaskedDeformedFramesBackprojectAsTheCpuFormula) {
  TESSARIN_REQUIRE_GL();
  struct Case {
    char const* name;
    bool deform;
    int mask;  // 0 none, 1 box, 2 by pixel value
    bool interpolate, compute;
  };
  Case const cases[] = {
      {"deformation", true, 0, true, true},
      {"box mask and deformation", true, 1, true, true},
      {"box mask and deformation, nearest", true, 1, false, true},
      {"box mask and deformation, drawn", true, 1, true, false},
      {"box mask", false, 1, true, true},
      {"value mask", false, 2, true, true},
  };
  Scan const scan{5, 40, 32, 80, 64};
  Eigen::Vector3i const size(20, 22, 18);
  Wave const wave;
  for (Case const& c : cases) {
    auto y = makeProjections(scan);
    fillRandom(*y, 11);
    std::shared_ptr<Mask> mask;
    // The volume projects onto about pixels 9 ... 31 x 5 ... 27: the box cuts every frame.
    if (c.mask == 1) mask = std::make_shared<BoxMask>(Eigen::Vector3i(12, 9, 0), Eigen::Vector3i(28, 23, 1));
    if (c.mask == 2) mask = std::make_shared<AboveMask>(0.4f);
    for (int f = 0; f < y->size(); ++f) y->get(f)->setMask(mask);
    if (c.deform) y->get(-1)->setDeformation(std::make_shared<Wave>());

    auto run = [&] {
      auto out = makeVolume(size, [](Eigen::Vector3d) { return 0.f; });
      GlCBCTProjector A(*out, *y);
      A.p_interpolateInputAdjoint.setValue(c.interpolate);
      A.setComputeBackprojection(c.compute);
      A.setMaxFramesPerPass(3);  // two passes, the second with fewer frames
      EXPECT_EQ(A.applyAdjoint(*y, *out, nullptr), Success) << c.name;
      return out;
    };
    auto const first = run();
    auto const second = run();
    ImageDescriptor const& vd = first->get(0)->descriptor();
    std::size_t const voxels = first->mem(0)->pixelCount();
    EXPECT_EQ(std::memcmp(first->mem(0)->data(), second->mem(0)->data(), voxels * sizeof(float)), 0) << c.name;

    int const W = scan.width, H = scan.height;
    Eigen::Vector2d const pixel(scan.detSizeX / W, scan.detSizeY / H);
    auto stored = [&](int f, int x, int yy) {
      if (x < 0 || yy < 0 || x >= W || yy >= H) {
        if (c.deform) return 0.0;
        x = std::clamp(x, 0, W - 1);
        yy = std::clamp(yy, 0, H - 1);
      }
      return value(*y, f, x, yy);
    };
    double maxValue = 0, maxDiff = 0;
    std::size_t k = 0;
    for (int z = 0; z < size.z(); ++z)
      for (int yy = 0; yy < size.y(); ++yy)
        for (int x = 0; x < size.x(); ++x, ++k) {
          Eigen::Vector3d const centre = (Eigen::Vector3d(x, yy, z) + Eigen::Vector3d::Constant(0.5))
                                             .cwiseProduct(vd.spacing()) - vd.extent() / 2;
          double expected = 0;
          for (int f = 0; f < scan.frames; ++f) {
            Eigen::Matrix4d const P = *GlCBCTProjector::projectionMatrix(*y, f, first->get(0)->matrixToWorld());
            Eigen::Vector4d const h = P * centre.homogeneous();
            double const w = h[3], u = h[0] / w, v = h[1] / w;
            if (!(w > 0) || u < 0 || u > 1 || v < 0 || v > 1) continue;
            Eigen::Vector3d const a = P.row(0).head<3>(), b = P.row(1).head<3>(), d = P.row(3).head<3>();
            Eigen::Vector3d const du = (a - u * d) / w, dv = (b - v * d) / w;
            double const density = vd.spacing().prod() * W * H * du.cross(dv).norm();
            Eigen::Vector2d q(u * W, v * H);  // pixel units, centres at index + 0.5
            Eigen::Vector2i const in(std::clamp(int(std::floor(q.x())), 0, W - 1),
                                     std::clamp(int(std::floor(q.y())), 0, H - 1));
            if (mask && !mask->maskValue({in.x(), in.y(), 0}, Eigen::Vector4f(float(value(*y, f, in.x(), in.y())), 0, 0, 0)))
              continue;
            if (c.deform) {
              Eigen::Vector2d const node(std::clamp(q.x(), 0.5, W - 0.5), std::clamp(q.y(), 0.5, H - 0.5));
              Eigen::Vector3d const p((node.x() - W / 2.0) * pixel.x(), (node.y() - H / 2.0) * pixel.y(), 0.0);
              Eigen::Vector3d const moved = wave.displacement(p);
              q += Eigen::Vector2d(moved.x() / pixel.x(), moved.y() / pixel.y());
            }
            double shown;
            if (c.interpolate) {
              Eigen::Vector2d const t = q - Eigen::Vector2d::Constant(0.5);
              int const x0 = int(std::floor(t.x())), y0 = int(std::floor(t.y()));
              double const wx = t.x() - x0, wy = t.y() - y0;
              shown = (1 - wy) * ((1 - wx) * stored(f, x0, y0) + wx * stored(f, x0 + 1, y0)) +
                      wy * ((1 - wx) * stored(f, x0, y0 + 1) + wx * stored(f, x0 + 1, y0 + 1));
            } else {
              shown = stored(f, int(std::floor(q.x())), int(std::floor(q.y())));
            }
            expected += density * shown;
          }
          maxValue = std::max(maxValue, std::abs(expected));
          maxDiff = std::max(maxDiff, std::abs(first->mem(0)->elementAsDouble(k) - expected));
        }
    EXPECT_GT(maxValue, 0.5) << c.name;
    EXPECT_LT(maxDiff, 2e-4 * maxValue) << c.name << ": " << maxDiff << " of " << maxValue;
  }
}

/// Inside where the real value is above the threshold and the pixel lies left of a column: a mask that reads the
/// pixel's value and its position. Counts the pixels it is asked about.
struct AboveLeftOfMask : Mask {
  Parameter<double> p_threshold{"threshold", 0.35, this};
  int column;
  mutable std::atomic<long> asked{0};
  explicit AboveLeftOfMask(int c) : column(c) {}
  unsigned maskValue(Eigen::Vector3i const& p, Eigen::Vector4f const& v) const override {
    ++asked;
    return v[0] > p_threshold.value() && p.x() < column;
  }
  bool requiresPixelValue() const override { return true; }
};

/// The unit direction, away from the source, of the ray through normalised detector position (un, vn).
Eigen::Vector3d rayAt(Eigen::Matrix4d const& P, Eigen::Vector3d const& source, double un, double vn) {
  Eigen::Vector3d const n0 = (P.row(0) - un * P.row(3)).head<3>(), n1 = (P.row(1) - vn * P.row(3)).head<3>();
  Eigen::Vector3d dir = n0.cross(n1).normalized();
  return dir.dot(-source) < 0 ? Eigen::Vector3d(-dir) : dir;
}

// A mask of pixel values on deformed frames sees the frames as shown in both operations. The forward projection
// into such frames gives pixel v the line integral of the ray through its displaced position u (u + d(u) = v),
// where the pixel u lies in passes the mask asked with the value the frames show there (the frame's stored value
// bilinear at that pixel's centre moved by d, 0 beyond the frame, read before the projection writes it), else 0:
// the transpose of the backprojection, which asks the mask there. CPU formula: u by fixed-point iteration, the
// line integral of the stored volume's trilinear values in steps of a twentieth of a voxel. Under a move by whole
// pixels each operation equals the plain one on the frames the CPU writes out as shown, so <A x, y> = <x, A^T y>
// as closely as for those plain frames (5e-4 here); without a deformation, or with a mask of positions, within
// 1 % (samples there ask the mask of the pixel they lie in and read the stored frame around it). Two runs give
// the same bits.
TEST_F(GlCBCTProjectorTest, ValueMaskedDeformedFramesProjectAsTheTransposeOfTheirBackprojection) {
  TESSARIN_REQUIRE_GL();
  Scan const scan{5, 40, 32, 80, 64};
  int const W = scan.width, H = scan.height;
  Eigen::Vector2d const pixel(scan.detSizeX / W, scan.detSizeY / H);
  Eigen::Vector3i const size(28, 30, 26);
  Eigen::Vector3d const half = size.cast<double>() / 2;
  auto x = makeVolume(size, [](Eigen::Vector3d c) {
    return float(2.0 * std::exp(-(c - Eigen::Vector3d(1, -1, 0.5)).squaredNorm() / 12.0));
  });
  struct Case {
    char const* name;
    std::shared_ptr<Deformation> deformation;
    bool byPosition;  // a box mask in place of the mask of pixel values
    // Whether <A x, y> is checked; whether the backprojection equals the plain one of the frames written out
    // as shown (they are drawn as shown; without a deformation each sample asks the mask of the pixel it lies
    // in and reads the stored frame around it, which differs where a mask edge meets the interpolation).
    bool adjoint, shownAdjoint;
  };
  Case const cases[] = {
      {"no deformation", nullptr, false, true, false},
      {"move by two by one pixels", std::make_shared<Translation>(Eigen::Vector3d(4, -2, 0)), false, true, true},
      {"smooth deformation", std::make_shared<Wave>(), false, false, false},
      {"mask of positions, moved", std::make_shared<Translation>(Eigen::Vector3d(4, -2, 0)), true, true, false},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    // The volume's shadow covers about pixels 6 ... 34 x 3 ... 28.
    std::shared_ptr<Mask> const mask =
        c.byPosition ? std::shared_ptr<Mask>(std::make_shared<BoxMask>(Eigen::Vector3i(12, 9, 0), Eigen::Vector3i(28, 23, 1)))
                     : std::make_shared<AboveLeftOfMask>(24);
    auto y = makeProjections(scan);
    fillRandom(*y, 21);
    auto shownY = makeProjections(scan);  // y as its deformation and mask show it, written out on the CPU
    writeShown(*y, *shownY, c.deformation.get(), mask.get());
    for (int f = 0; f < y->size(); ++f) y->get(f)->setMask(mask);
    if (c.deformation) y->get(-1)->setDeformation(c.deformation);

    // Ax holds y's values before the projection writes it: its mask sees them.
    auto project = [&] {
      auto Ax = makeProjections(scan);
      for (int f = 0; f < y->size(); ++f) {
        std::memcpy(Ax->mem(f)->data(), y->mem(f)->data(), std::size_t(W) * H * sizeof(float));
        Ax->get(f)->setDirtyMem();
        Ax->get(f)->setMask(mask);
      }
      if (c.deformation) Ax->get(-1)->setDeformation(c.deformation);
      GlCBCTProjector A(*x, *Ax);
      EXPECT_EQ(A.apply(*x, *Ax, nullptr), Success);
      return Ax;
    };
    auto const Ax = project();
    auto const again = project();
    for (int f = 0; f < scan.frames; ++f)
      EXPECT_EQ(std::memcmp(Ax->mem(f)->data(), again->mem(f)->data(), std::size_t(W) * H * sizeof(float)), 0) << f;

    // The CPU formula, pixel by pixel.
    Eigen::Matrix4d const toWorld = x->get(0)->matrixToWorld();
    auto moved = [&](Eigen::Vector2d const& q) {  // d at pixel position q (pixel units, centres at index + 0.5)
      if (!c.deformation) return Eigen::Vector2d(0, 0);
      Eigen::Vector3d const p((q.x() - W / 2.0) * pixel.x(), (q.y() - H / 2.0) * pixel.y(), 0.0);
      Eigen::Vector3d const d = c.deformation->displacement(p);
      return Eigen::Vector2d(d.x() / pixel.x(), d.y() / pixel.y());
    };
    double maxRef = 0, maxDiff = 0;
    int inside = 0, outside = 0;
    for (int f = 0; f < scan.frames; ++f) {
      auto const P = GlCBCTProjector::projectionMatrix(*Ax, f, toWorld);
      ASSERT_TRUE(P.has_value());
      Eigen::Vector3d const source = sourceOf(*P);
      for (int v = 0; v < H; ++v)
        for (int u = 0; u < W; ++u) {
          Eigen::Vector2d const centre(u + 0.5, v + 0.5);
          Eigen::Vector2d shown = centre;
          for (int it = 0; it < 100; ++it) shown = centre - moved(shown);
          Eigen::Vector2i const k(std::clamp(int(std::floor(shown.x())), 0, W - 1),
                                  std::clamp(int(std::floor(shown.y())), 0, H - 1));
          // The mask of the value shown at k (the box's by position alone).
          bool const in = c.byPosition ? mask->isInside({k.x(), k.y(), 0}) : value(*shownY, f, k.x(), k.y()) != 0.0;
          double sum = 0;
          if (in) {
            Eigen::Vector3d const dir = rayAt(*P, source, shown.x() / W, shown.y() / H);
            double const reach = half.norm() + 1, t0 = -source.dot(dir) - reach, step = 0.05;
            for (double t = t0 + step / 2; t < t0 + 2 * reach; t += step) {
              Eigen::Vector3d const p = source + t * dir;
              if ((p.cwiseAbs().array() > half.array()).any()) continue;
              sum += storedAt(*x, 0, p + half - Eigen::Vector3d::Constant(0.5)) * step;
            }
          }
          (in ? inside : outside) += sum > 1.0 || !in;
          maxRef = std::max(maxRef, sum);
          maxDiff = std::max(maxDiff, std::abs(value(*Ax, f, u, v) - sum));
        }
    }
    EXPECT_GT(maxRef, 5.0);
    EXPECT_GT(inside, 200) << "pixels the mask lets through on the volume's shadow";
    EXPECT_GT(outside, 1500);
    EXPECT_LT(maxDiff, 2e-3 * maxRef) << maxDiff << " of " << maxRef;
    if (!c.adjoint) continue;

    GlCBCTProjector A(*x, *y);
    auto ATy = makeVolume(size, [](Eigen::Vector3d) { return 0.f; });
    ASSERT_EQ(A.applyAdjoint(*y, *ATy, nullptr), Success);
    auto plainAx = makeProjections(scan);
    auto plainATy = makeVolume(size, [](Eigen::Vector3d) { return 0.f; });
    GlCBCTProjector plain(*x, *plainAx);
    ASSERT_EQ(plain.apply(*x, *plainAx, nullptr), Success);
    ASSERT_EQ(plain.applyAdjoint(*shownY, *plainATy, nullptr), Success);
    double const lhs = dot(*Ax, *y), rhs = dot(*x, *ATy);
    double const plainLhs = dot(*plainAx, *shownY), plainRhs = dot(*x, *plainATy);
    EXPECT_NEAR(lhs, plainLhs, 1e-5 * plainLhs);
    if (c.shownAdjoint) {
      EXPECT_NEAR(rhs, plainRhs, 1e-5 * plainRhs);
    }
    // As adjoint as the plain operators are (the ray-driven forward and the voxel-driven backprojection).
    double const bound = c.shownAdjoint ? std::abs(plainLhs - plainRhs) + 1e-5 * lhs : 0.01 * lhs;
    EXPECT_LT(std::abs(lhs - rhs), bound) << lhs << " vs " << rhs << ", plain " << plainLhs << " vs " << plainRhs;
  }
}

// A frame mask made on the CPU is kept from call to call by the projector: a mask of pixel values once per frame
// (remade for a frame whose values change, and for every frame when the mask's parameter changes), a mask of
// positions once per grid; both operations share them. The kept masks give the same bits as new ones.
TEST_F(GlCBCTProjectorTest, CpuFrameMasksAreKeptAcrossCallsUntilTheMaskOrTheFramesChange) {
  TESSARIN_REQUIRE_GL();
  Scan const scan{5, 40, 32, 80, 64};
  Eigen::Vector3i const size(20, 22, 18);
  auto x = makeVolume(size, [](Eigen::Vector3d c) { return ballValue(c, 6); });
  auto y = makeProjections(scan);
  fillRandom(*y, 23);
  auto mask = std::make_shared<AboveLeftOfMask>(30);
  for (int f = 0; f < y->size(); ++f) y->get(f)->setMask(mask);
  GlCBCTProjector A(*x, *y);
  auto backproject = [&] {
    auto out = makeVolume(size, [](Eigen::Vector3d) { return 0.f; });
    EXPECT_EQ(A.applyAdjoint(*y, *out, nullptr), Success);
    return out;
  };
  std::size_t const voxels = std::size_t(size.prod());
  auto const first = backproject();
  EXPECT_EQ(A.frameMasksMade(), 5u);
  long const asked = mask->asked;
  auto const second = backproject();
  EXPECT_EQ(A.frameMasksMade(), 5u) << "kept";
  EXPECT_EQ(mask->asked, asked);
  EXPECT_EQ(std::memcmp(first->mem(0)->data(), second->mem(0)->data(), voxels * sizeof(float)), 0);

  // One frame changes: that frame's mask alone is made again.
  y->mem(2)->setElementFromDouble(17 * 40 + 12, 0.9);
  y->get(2)->setDirtyMem();
  backproject();
  EXPECT_EQ(A.frameMasksMade(), 6u);
  // The mask changes: every frame's.
  mask->p_threshold.setValue(0.5);
  auto const stricter = backproject();
  EXPECT_EQ(A.frameMasksMade(), 11u);
  EXPECT_LT(dot(*stricter, *stricter), dot(*first, *first));
  // The forward projection into the same frames asks the same kept masks of their values.
  ASSERT_EQ(A.apply(*x, *y, nullptr), Success);
  EXPECT_EQ(A.frameMasksMade(), 11u) << "the forward projection shares the adjoint's masks";
  // Its result changed the frames: the next call makes their masks again (from their CPU copies; frames held on
  // the GPU only go through a float copy that takes the masks).
  for (int f = 0; f < y->size(); ++f) ASSERT_NE(y->mem(f), nullptr);
  backproject();
  EXPECT_EQ(A.frameMasksMade(), 16u);

  // A mask of positions: once per grid, whatever the frames hold.
  auto box = std::make_shared<BoxMask>(Eigen::Vector3i(5, 3, 0), Eigen::Vector3i(33, 30, 1));
  for (int f = 0; f < y->size(); ++f) y->get(f)->setMask(box);
  std::size_t const before = A.frameMasksMade();
  backproject();
  fillRandom(*y, 24);
  ASSERT_EQ(A.apply(*x, *y, nullptr), Success);
  backproject();
  EXPECT_EQ(A.frameMasksMade(), before + 1);
}

/// Inside a cylinder about the volume's z axis through (cx, cy) voxels, by voxel index.
struct CylinderMask : Mask {
  double cx, cy, r;
  CylinderMask(double x, double y, double radius) : cx(x), cy(y), r(radius) {}
  unsigned maskValue(Eigen::Vector3i const& p, Eigen::Vector4f const&) const override {
    return (p.x() + 0.5 - cx) * (p.x() + 0.5 - cx) + (p.y() + 0.5 - cy) * (p.y() + 0.5 - cy) < r * r;
  }
};

// Trilinear samples of the stored volume, moved by a smooth deformation and cut by a mask, equal an independent
// CPU ray sum of the analytic content: along the ray of each pixel (from the null space of the frame's matrix), in
// steps of a fiftieth of a voxel, the content at x + d(x) where the voxel x lies in is inside the mask. The
// program steps by up to a voxel: a ray gains or loses up to a step of content where it crosses the mask's edge,
// and trilinear samples of the voxelised content differ from it by its curvature: 2.5 % of the largest pixel at
// most, 2 % relative RMS over the frames (measured 1.3 % and 1.1 %). Left out of the program, the mask makes the
// RMS 13 %, the deformation 17 %.
TEST_F(GlCBCTProjectorTest, MaskedDeformedVolumeEqualsTheCpuRaySum) {
  TESSARIN_REQUIRE_GL();
  Scan scan{3, 40, 32, 80, 64};
  Eigen::Vector3i const size(24, 26, 22);
  Eigen::Vector3d const half = size.cast<double>() / 2;
  // Smooth content (mm, centred): a Gaussian blob off centre, next to nothing at the grid's faces (a deformation
  // would move a sharp face inside, where samples blur it over a voxel).
  auto content = [&](Eigen::Vector3d const& x) {
    if ((x.cwiseAbs().array() > half.array()).any()) return 0.0;
    return 2.0 * std::exp(-(x - Eigen::Vector3d(2, -1, 1)).squaredNorm() / 18.0);
  };
  auto mask = std::make_shared<CylinderMask>(10.0, 14.0, 8.0);
  auto deformation = std::make_shared<Wave>();
  struct Case {
    PixelType type;
    double shift, scale;
  };
  for (Case c : {Case{PixelType::Float, 0.0, 1.0}, Case{PixelType::UShort, 1.0, 2000.0}}) {
    SCOPED_TRACE(pixelTypeName(c.type));
    ImageDescriptor d(c.type, size, 1);
    d.setShift(c.shift);
    d.setScale(c.scale);
    auto stored = MemImage::create(d);
    stored->setSpacing(Eigen::Vector3d::Ones(), true);
    std::size_t k = 0;
    for (int z = 0; z < size.z(); ++z)
      for (int y = 0; y < size.y(); ++y)
        for (int x = 0; x < size.x(); ++x, ++k) {
          double const v = content(Eigen::Vector3d(x, y, z) + Eigen::Vector3d::Constant(0.5) - half);
          stored->setElementFromDouble(k, c.type == PixelType::Float ? v : std::round((v + c.shift) * c.scale));
        }
    SharedImageSet volume;
    volume.add(std::make_shared<SharedImage>(std::move(stored)));
    auto a = makeProjections(scan);
    auto run = [&](bool withMask, bool withDeformation) {
      volume.get(0)->setMask(withMask ? mask : nullptr);
      volume.get(0)->setDeformation(withDeformation ? deformation : nullptr);
      EXPECT_EQ(GlCBCTProjector(volume, *a).apply(volume, *a, nullptr), Success);
    };
    run(true, true);

    Eigen::Matrix4d const toWorld = volume.get(0)->matrixToWorld();
    double maxRef = 0, maxDiff = 0, sq = 0, sqRef = 0;
    for (int f = 0; f < scan.frames; ++f) {
      auto const P = GlCBCTProjector::projectionMatrix(*a, f, toWorld);
      ASSERT_TRUE(P.has_value());
      Eigen::Vector3d const source = sourceOf(*P);
      for (int v = 0; v < scan.height; ++v)
        for (int u = 0; u < scan.width; ++u) {
          Eigen::Vector3d const dir = pixelRay(*P, source, u, v, scan.width, scan.height);
          double const reach = half.norm() + 1, t0 = -source.dot(dir) - reach, step = 0.02;
          double sum = 0;
          for (double t = t0; t < t0 + 2 * reach; t += step) {
            Eigen::Vector3d const x = source + t * dir;
            Eigen::Vector3d const voxel = (x + half).array().floor();
            if ((voxel.array() < 0).any() || (voxel.array() >= size.cast<double>().array()).any()) continue;
            if (!mask->maskValue(voxel.cast<int>(), Eigen::Vector4f::Zero())) continue;
            sum += content(x + deformation->displacement(x)) * step;
          }
          double const got = value(*a, f, u, v);
          maxRef = std::max(maxRef, sum);
          maxDiff = std::max(maxDiff, std::abs(got - sum));
          sq += (got - sum) * (got - sum);
          sqRef += sum * sum;
        }
    }
    EXPECT_GT(maxRef, 10.0);
    EXPECT_LT(maxDiff, 0.025 * maxRef) << maxDiff << " of " << maxRef;
    EXPECT_LT(std::sqrt(sq / sqRef), 0.02);
  }
}

/// A displacement varying over a few voxels (mm): a wave of 24 mm along each axis, 1.5 mm high.
struct FineWave : Deformation {
  Eigen::Vector3d displacement(Eigen::Vector3d const& p) const override {
    double const k = 2 * std::acos(-1.0) / 24;
    return 1.5 * Eigen::Vector3d(std::sin(k * p.y()), std::sin(k * p.z() + 1), std::sin(k * p.x() + 2));
  }
};

// A deformation that varies over a few voxels, on a volume of 256^3 voxels, projects as the CPU line integral of
// the deformed volume: along each pixel's ray in steps of a tenth of a voxel, the stored volume's trilinear value
// at x + d(x), within 1e-3 of the largest ray sum. A field of 128 nodes an axis read at the ends of blocks of
// 8 samples takes the samples up to a voxel off.
TEST_F(GlCBCTProjectorTest, FineDeformationOfALargeVolumeEqualsTheCpuLineIntegral) {
  TESSARIN_REQUIRE_GL();
  int const N = 256;
  Scan scan{2, 32, 32, 560, 560};
  scan.sdd = 1100, scan.spd = 600;
  Eigen::Vector3d const half = Eigen::Vector3d::Constant(N / 2.0);
  auto volume = makeVolume({N, N, N}, [](Eigen::Vector3d x) {
    return float(std::exp(-(x - Eigen::Vector3d(10, -6, 4)).squaredNorm() / (2 * 20.0 * 20.0)));
  });
  auto deformation = std::make_shared<FineWave>();
  volume->get(0)->setDeformation(deformation);
  auto a = makeProjections(scan);
  ASSERT_EQ(GlCBCTProjector(*volume, *a).apply(*volume, *a, nullptr), Success);

  Eigen::Matrix4d const toWorld = volume->get(0)->matrixToWorld();
  double maxRef = 0, maxDiff = 0, sq = 0, sqRef = 0;
  for (int f = 0; f < scan.frames; ++f) {
    auto const P = GlCBCTProjector::projectionMatrix(*a, f, toWorld);
    ASSERT_TRUE(P.has_value());
    Eigen::Vector3d const source = sourceOf(*P);
    for (int v = 0; v < scan.height; ++v)
      for (int u = 0; u < scan.width; ++u) {
        Eigen::Vector3d const dir = pixelRay(*P, source, u, v, scan.width, scan.height);
        double const reach = half.norm() + 1, t0 = -source.dot(dir) - reach, step = 0.1;
        double sum = 0;
        for (double t = t0 + step / 2; t < t0 + 2 * reach; t += step) {
          Eigen::Vector3d const x = source + t * dir;
          if ((x.cwiseAbs().array() > half.array()).any()) continue;
          // Voxel positions of the point the deformation shows at x (voxel centres at integers).
          Eigen::Vector3d const q = x + deformation->displacement(x) + half - Eigen::Vector3d::Constant(0.5);
          sum += storedAt(*volume, 0, q) * step;
        }
        double const got = value(*a, f, u, v);
        maxRef = std::max(maxRef, sum);
        maxDiff = std::max(maxDiff, std::abs(got - sum));
        sq += (got - sum) * (got - sum);
        sqRef += sum * sum;
      }
  }
  EXPECT_GT(maxRef, 20.0);
  EXPECT_LT(maxDiff, 1e-3 * maxRef) << maxDiff << " of " << maxRef << ", RMS " << std::sqrt(sq / sqRef);
}

// Volumes stored as integers with a shift and scale are projected from their stored texture as the float volume
// of their real values (stored / scale - shift, computed here) is, also with a mask and a deformation on them.
TEST_F(GlCBCTProjectorTest, IntegerVolumesWithShiftAndScaleProjectAsTheirRealValues) {
  TESSARIN_REQUIRE_GL();
  struct Case {
    PixelType type;
    double shift, scale;
    bool maskAndDeformation;
  };
  Scan scan{4, 40, 32, 80, 64};
  Eigen::Vector3i const size(20, 22, 18);
  for (Case c : {Case{PixelType::UByte, 1.0, 50.0, false}, Case{PixelType::Byte, -1.0, 50.0, false},
                 Case{PixelType::Short, -2.0, 1000.0, false},
                 Case{PixelType::UShort, 1000.0, 10.0, false}, Case{PixelType::UInt, 0.75, 4000.0, false},
                 Case{PixelType::UShort, 1000.0, 10.0, true}, Case{PixelType::Short, -2.0, 1000.0, true}}) {
    SCOPED_TRACE(std::string(pixelTypeName(c.type)) + (c.maskAndDeformation ? " with mask and deformation" : ""));
    ImageDescriptor d(c.type, size, 1);
    d.setShift(c.shift);
    d.setScale(c.scale);
    auto stored = MemImage::create(d);
    auto real = makeVolume(size, [](Eigen::Vector3d) { return 0.f; });
    std::size_t k = 0;
    for (int z = 0; z < size.z(); ++z)
      for (int y = 0; y < size.y(); ++y)
        for (int x = 0; x < size.x(); ++x, ++k) {
          Eigen::Vector3d const p = Eigen::Vector3d(x, y, z) - (size.cast<double>() - Eigen::Vector3d::Ones()) / 2;
          double const v = 3.0 * ballValue(p, 6) - 0.5 + 0.01 * x;
          stored->setElementFromDouble(k, std::round((v + c.shift) * c.scale));
          real->mem(0)->setElementFromDouble(k, stored->elementAsDouble(k) / c.scale - c.shift);
        }
    real->get(0)->setDirtyMem();
    SharedImageSet typed;
    typed.add(std::make_shared<SharedImage>(std::move(stored)));
    auto moved = makeVolume(size, [](Eigen::Vector3d) { return 0.f; });
    if (c.maskAndDeformation) {
      // Whole voxels and nearest samples, so that the moved and masked volume written out is the reference.
      Eigen::Vector3d const shift(1, 0, -1);
      auto box = std::make_shared<BoxMask>(Eigen::Vector3i(2, 3, 1), Eigen::Vector3i(17, 19, 16));
      Translation const t(shift);
      writeShown(*real, *moved, &t, box.get());
      typed.get(0)->setMask(box);
      typed.get(0)->setDeformation(std::make_shared<Translation>(shift));
    }
    SharedImageSet const& reference = c.maskAndDeformation ? *moved : *real;
    auto a = makeProjections(scan), b = makeProjections(scan);
    GlCBCTProjector A(typed, *a), B(reference, *b);
    // 8-bit volumes too are interpolated in float precision (the renderer's own filter of 8-bit texels was up
    // to 0.23 % off).
    bool const nearest = c.maskAndDeformation;
    A.p_interpolateInputApply.setValue(!nearest);
    B.p_interpolateInputApply.setValue(!nearest);
    MemImage const* const storedMem = typed.get(0)->mem();
    ASSERT_EQ(A.apply(typed, *a, nullptr), Success);
    ASSERT_EQ(B.apply(reference, *b, nullptr), Success);
    double maxValue = 0, maxDiff = 0;
    for (int f = 0; f < scan.frames; ++f)
      for (std::size_t q = 0; q < b->mem(f)->pixelCount(); ++q) {
        double const e = b->mem(f)->elementAsDouble(q);
        maxValue = std::max(maxValue, std::abs(e));
        maxDiff = std::max(maxDiff, std::abs(a->mem(f)->elementAsDouble(q) - e));
      }
    EXPECT_GT(maxValue, 5.0);
    EXPECT_LT(maxDiff, 2e-4 * maxValue) << maxDiff << " of " << maxValue;
    // The input stays as stored: no float copy replaced either of its copies (the descriptor alone would show
    // the current CPU copy's type and miss a float GPU copy).
    SharedImage const& input = *typed.get(0);
    EXPECT_TRUE(input.isMemCurrent());
    EXPECT_EQ(input.sharedMem().get(), storedMem);
    if (input.gpuImage()) {
      EXPECT_EQ(input.gpuImage()->descriptor().pixelType(), c.type);
    }
  }
}

TEST_F(GlCBCTProjectorTest, AnOutputDeformationThatCannotBeInvertedFailsTheCall) {
  TESSARIN_REQUIRE_GL();
  auto vol = makeVolume({8, 8, 8}, [](Eigen::Vector3d) { return 2.f; });
  Scan scan{2, 8, 8, 16, 16};
  auto proj = makeProjections(scan, 1.f);
  vol->get(0)->setDeformation(std::make_shared<Mirror>());
  Log::ScopedCapture log;
  EXPECT_EQ(GlCBCTProjector(*vol, *proj).applyAdjoint(*proj, *vol, nullptr), ProcessingError);
  EXPECT_TRUE(log->containsText("Unable to invert the volume deformation"));
  EXPECT_EQ(value(*vol, 0, 4, 4, 4), 2.0) << "nothing drawn";
}

/// Cancels its progress object once the overall fraction passes a threshold.
struct CancelAt : Progress::Listener {
  double threshold;
  double highest = 0;
  explicit CancelAt(double t) : threshold(t) {}
  void progressChanged(Progress const& p, double fraction, std::string const&) override {
    highest = std::max(highest, fraction);
    if (fraction >= threshold) const_cast<Progress&>(p).cancel();
  }
};

TEST_F(GlCBCTProjectorTest, CancellingThroughTheProgressEndsWithinAPass) {
  TESSARIN_REQUIRE_GL();
  auto vol = makeVolume({16, 16, 16}, [](Eigen::Vector3d c) { return c.norm() < 6 ? 1.f : 0.f; });
  Scan scan{40, 16, 16, 32, 32};
  auto proj = makeProjections(scan, 7.f);
  Progress progress;
  CancelAt cancel(0.25);
  progress.addListener(&cancel);
  GlCBCTProjector A(*vol, *proj);
  A.setProgress(&progress);
  EXPECT_EQ(A.apply(*vol, *proj, nullptr), Cancelled);
  // Stepped per frame, it stops at the quarter; the frames drawn before it stay aside, so the set
  // holds what it held, the drawn frames included.
  EXPECT_LT(cancel.highest, 0.3);
  for (int frame : {0, 9, 11, 39}) EXPECT_EQ(value(*proj, frame, 8, 8), 7.0) << "frame " << frame;

  // Through an output expression nothing reaches the output.
  progress.resetCancel();
  auto target = makeProjections(scan, 7.f);
  ImageMath::Array<SharedImageSet> leaf(*target);
  auto expr = leaf + ImageMath::Variable(1);
  EXPECT_EQ(A.apply(ImageMath::Array<SharedImageSet const>(*vol), *vol, *target, &expr), Cancelled);
  EXPECT_EQ(value(*target, 0, 8, 8), 7.0);

  // The backprojection looks between passes: passes of 5 frames, cancelled at a quarter.
  progress.resetCancel();
  auto back = makeVolume({16, 16, 16}, [](Eigen::Vector3d) { return 3.f; });
  ImageMath::Array<SharedImageSet> volLeaf(*back);
  auto update = volLeaf + ImageMath::Variable(1);
  A.setMaxFramesPerPass(5);
  EXPECT_EQ(A.applyAdjoint(ImageMath::Array<SharedImageSet const>(*proj), *proj, *back, &update), Cancelled);
  EXPECT_EQ(value(*back, 0, 8, 8, 8), 3.0);
  progress.removeListener(&cancel);
}

// Many small frames of stored 16-bit numbers with a rescale and per-frame source and detector components, as a
// series of X-ray files brings them: the frames are drawn in batches and their values stored for all frames at
// once (threads over the frames), the same numbers on two runs, each the rounded storage of the float projection
// into frames of the same geometry; a cancellation at a quarter stops between batches and leaves the frames as they were.
TEST_F(GlCBCTProjectorTest, ManyStoredFramesWithPerFrameGeometryAreStoredAtOnceAndCancelBetweenBatches) {
  TESSARIN_REQUIRE_GL();
  auto vol = makeVolume({16, 16, 16}, [](Eigen::Vector3d c) { return c.norm() < 6 ? 1.f : 0.f; });
  Scan const scan{240, 16, 16, 32, 32};
  auto reference = makeProjections(scan);
  auto stored = [&](int seed) {
    auto set = makeProjections(scan);
    for (int f = 0; f < set->size(); ++f) {
      ImageDescriptor d(PixelType::UShort, Eigen::Vector3i(scan.width, scan.height, 1), 1);
      d.setSpacing(set->get(f)->descriptor().spacing());
      d.setScale(1000.0);
      auto mem = MemImage::create(d);
      for (std::size_t k = 0; k < mem->pixelCount(); ++k) mem->setElementFromDouble(k, double(seed));
      set->get(f)->assign(std::move(mem));
    }
    ConeBeamMetadata::get(*set)->syncToModernGeometry();
    ConeBeamMetadata::get(*set)->clearGenerators();
    return set;
  };
  ConeBeamMetadata::get(*reference)->syncToModernGeometry();
  ConeBeamMetadata::get(*reference)->clearGenerators();
  ASSERT_EQ(GlCBCTProjector(*vol, *reference).apply(*vol, *reference, nullptr), Success);
  auto first = stored(0), second = stored(0);
  GlCBCTProjector A(*vol, *first);
  A.setMaxFramesPerForwardPass(24);
  ASSERT_EQ(A.apply(*vol, *first, nullptr), Success);
  ASSERT_EQ(A.apply(*vol, *second, nullptr), Success);
  int lit = 0;
  for (int f = 0; f < scan.frames; ++f) {
    ASSERT_EQ(std::memcmp(first->mem(f)->data(), second->mem(f)->data(), 2 * 16 * 16), 0) << "frame " << f;
    ImageDescriptor const& d = first->get(f)->descriptor();
    for (int y = 0; y < 16; ++y)
      for (int x = 0; x < 16; ++x) {
        double const expected = std::clamp(std::round(d.valueToStorage(value(*reference, f, x, y))), 0.0, 65535.0);
        ASSERT_EQ(first->mem(f)->elementAsDouble(std::size_t(y) * 16 + x), expected) << f << " " << x << " " << y;
        lit += expected > 2000;
      }
  }
  EXPECT_GT(lit, scan.frames * 20) << "the ball is seen";

  auto untouched = stored(7);
  Progress progress;
  CancelAt cancel(0.25);
  progress.addListener(&cancel);
  A.setProgress(&progress);
  EXPECT_EQ(A.apply(*vol, *untouched, nullptr), Cancelled);
  EXPECT_LT(cancel.highest, 0.25 + 24.0 / scan.frames);
  for (int f : {0, 30, 239}) EXPECT_EQ(untouched->mem(f)->elementAsDouble(100), 7.0) << "frame " << f;
  A.setProgress(nullptr);
  progress.removeListener(&cancel);
}

// --- Expression slots -----------------------------------------------------------------------------------

// The same set with every value replaced by f(a, b) of the two sets' values, on the CPU.
std::unique_ptr<SharedImageSet> combined(SharedImageSet const& a, SharedImageSet const& b,
                                         std::function<double(double, double)> const& f, bool frames) {
  auto out = std::make_unique<SharedImageSet>();
  for (int i = 0; i < a.size(); ++i) {
    MemImage const* ma = a.mem(i);
    MemImage const* mb = b.mem(i);
    auto m = TypedImage<float>::create(a.get(i)->descriptor().size(), 1);
    m->setSpacing(a.get(i)->descriptor().spacing(), true);
    for (std::size_t k = 0; k < m->pixelCount(); ++k)
      m->setElementFromDouble(k, f(ma->elementAsDouble(k), mb->elementAsDouble(k)));
    out->add(std::make_shared<SharedImage>(std::unique_ptr<MemImage>(std::move(m))));
  }
  if (frames) out->components().add(std::make_unique<ConeBeamMetadata>(*ConeBeamMetadata::get(a)));
  return out;
}

/// The set with its images on the GPU only (no CPU copy).
std::unique_ptr<SharedImageSet> onGpuOnly(SharedImageSet const& set) {
  auto out = std::make_unique<SharedImageSet>();
  for (int i = 0; i < set.size(); ++i) {
    auto img = std::make_shared<SharedImage>(std::shared_ptr<GpuImage>(std::make_shared<GlImage>(*set.mem(i))));
    img->setMatrixToWorld(set.get(i)->matrixToWorld());
    out->add(img);
  }
  return out;
}

struct ExpressionCase {
  char const* name;
  bool adjoint;
  bool linear;       // 2a - b / 2 + 1, else a * b
  bool interpolate;  // the operation's filter for the clone of the expression
};

class ExpressionSlots : public GlCBCTProjectorTest, public ::testing::WithParamInterface<ExpressionCase> {};

// An input expression over two sets goes into the programs ("exprIn") and equals the projection of its values
// written out on the CPU, also a nonlinear one with interpolation (the values are interpolated, as those of a
// written-out volume); no copy of the input is made (it is not even read on the CPU) and the caller's
// expression keeps its filter.
TEST_P(ExpressionSlots, InputExpressionEqualsTheProjectionOfItsValues) {
  TESSARIN_REQUIRE_GL();
  ExpressionCase const c = GetParam();
  Scan scan{5, 40, 32, 80, 64};
  Eigen::Vector3i const size(20, 22, 18);
  auto a = c.adjoint ? makeProjections(scan) : makeVolume(size, [](Eigen::Vector3d p) { return ballValue(p, 7); });
  auto b = c.adjoint ? makeProjections(scan)
                     : makeVolume(size, [](Eigen::Vector3d p) { return std::abs(p.y()) < 5 ? 0.5f : 0.f; });
  if (c.adjoint) fillRandom(*a, 3), fillRandom(*b, 4);
  auto const f = c.linear ? std::function<double(double, double)>([](double x, double y) { return 2 * x - y / 2 + 1; })
                          : std::function<double(double, double)>([](double x, double y) { return x * y; });
  auto const reference = combined(*a, *b, f, c.adjoint);
  auto gpuA = onGpuOnly(*a);
  if (c.adjoint) gpuA->components().add(std::make_unique<ConeBeamMetadata>(*ConeBeamMetadata::get(*a)));

  ImageMath::Array<SharedImageSet const> la(*gpuA), lb(*b);
  std::unique_ptr<ImageMath::ExprBase> expr;
  if (c.linear) expr = (2.0 * la - 0.5 * lb + 1.0).sharedPolyWrapper()->clone();
  else expr = (la * lb).sharedPolyWrapper()->clone();

  auto volume = makeVolume(size, [](Eigen::Vector3d) { return 0.f; });
  auto frames = makeProjections(scan);
  GlCBCTProjector A(*volume, *frames);
  A.p_interpolateInputApply.setValue(c.interpolate);
  A.p_interpolateInputAdjoint.setValue(c.interpolate);
  A.setMaxFramesPerPass(3);  // two passes
  auto run = [&](ImageMath::ExprBase const* e, SharedImageSet const& in) {
    std::unique_ptr<SharedImageSet> out =
        c.adjoint ? makeVolume(size, [](Eigen::Vector3d) { return 0.f; }) : makeProjections(scan);
    Status st = c.adjoint ? (e ? A.applyAdjoint(*e, in, *out, nullptr) : A.applyAdjoint(in, *out, nullptr))
                          : (e ? A.apply(*e, in, *out, nullptr) : A.apply(in, *out, nullptr));
    EXPECT_EQ(st, Success) << c.name;
    return out;
  };
  int const level = Log::g_globalLevel.load();
  Log::g_globalLevel = Log::Debug;
  Log::setCategoryLevel("CT.GlCBCTProjector", Log::Debug);
  std::unique_ptr<SharedImageSet> got;
  {
    Log::ScopedCapture log;
    got = run(expr.get(), *gpuA);
    EXPECT_FALSE(log->contains(Log::Debug, "CT.GlCBCTProjector", "float copy")) << c.name << ": the input was copied";
  }
  Log::setCategoryLevel("CT.GlCBCTProjector", 0);
  Log::g_globalLevel = level;
  auto const expected = run(nullptr, *reference);
  EXPECT_FALSE(gpuA->get(0)->hasMem()) << c.name << ": the input was read on the CPU";
  double maxValue = 0, maxDiff = 0;
  for (int i = 0; i < expected->size(); ++i)
    for (std::size_t k = 0; k < expected->mem(i)->pixelCount(); ++k) {
      double const e = expected->mem(i)->elementAsDouble(k);
      maxValue = std::max(maxValue, std::abs(e));
      maxDiff = std::max(maxDiff, std::abs(got->mem(i)->elementAsDouble(k) - e));
    }
  EXPECT_GT(maxValue, 1.0) << c.name;
  EXPECT_LT(maxDiff, 2e-5 * maxValue) << c.name << ": " << maxDiff << " of " << maxValue;
  // The operation filtered a clone: the caller's leaves are still nearest.
  EXPECT_FALSE(expr->glExprInterface()->setMagFilterRecursive(ImageMath::Nearest)) << c.name;
}

INSTANTIATE_TEST_SUITE_P(Cases, ExpressionSlots,
                         ::testing::Values(ExpressionCase{"forward, linear, interpolated", false, true, true},
                                           ExpressionCase{"forward, product, nearest", false, false, false},
                                           ExpressionCase{"forward, product, interpolated", false, false, true},
                                           ExpressionCase{"adjoint, product, interpolated", true, false, true},
                                           ExpressionCase{"adjoint, linear, interpolated", true, true, true},
                                           ExpressionCase{"adjoint, product, nearest", true, false, false}),
                         [](auto const& info) { return "case" + std::to_string(info.index); });

struct OutputExpressionCase {
  char const* name;
  bool adjoint;
  int volumes;    // forward: selected input volumes (passes into each frame)
  int maxFrames;  // adjoint: frames per pass (0: all in one)
  int shape;      // 0: out + 2 X, 1: X * X, 2: 0.5 X, 3: out * X + 1
  bool inputExpression = false;  // the input through 2 x ("exprIn" in the same programs)
};

class OutputExpressionSlot : public GlCBCTProjectorTest, public ::testing::WithParamInterface<OutputExpressionCase> {};

// An output expression over the output and the result X gives, whether the programs apply it where they write
// (one pass, or every pass of an update that only adds a term) or the passes are collected first (in the
// output itself or in a temporary), what the CPU formula gives from the output as it was and X computed alone;
// also beside an input expression in the same programs.
TEST_P(OutputExpressionSlot, EqualsTheFormulaOfTheOutputAndTheResult) {
  TESSARIN_REQUIRE_GL();
  OutputExpressionCase const c = GetParam();
  Scan scan{5, 40, 32, 80, 64};
  Eigen::Vector3i const size(20, 22, 18);
  auto a = makeVolume(size, [](Eigen::Vector3d p) { return ballValue(p, 7); });
  auto b = makeVolume(size, [](Eigen::Vector3d p) { return std::abs(p.y()) < 5 ? 0.5f : 0.f; });
  SharedImageSet volumes;
  volumes.add(a->getShared(0));
  if (c.volumes > 1) volumes.add(b->getShared(0));
  auto frames = makeProjections(scan);
  fillRandom(*frames, 5);

  auto fresh = [&] {
    std::unique_ptr<SharedImageSet> out = c.adjoint ? makeVolume(size, [](Eigen::Vector3d) { return 0.f; })
                                                    : makeProjections(scan);
    fillRandom(*out, 6);
    return out;
  };
  GlCBCTProjector A(volumes, *frames);
  if (c.maxFrames > 0) A.setMaxFramesPerPass(c.maxFrames);
  SharedImageSet const& in = c.adjoint ? *frames : volumes;
  auto const twice = (2.0 * ImageMath::Array<SharedImageSet const>(in)).sharedPolyWrapper();
  auto run = [&](SharedImageSet& out, ImageMath::ExprBase const* e) {
    if (c.inputExpression) return c.adjoint ? A.applyAdjoint(*twice, in, out, e) : A.apply(*twice, in, out, e);
    return c.adjoint ? A.applyAdjoint(in, out, e) : A.apply(in, out, e);
  };
  // X alone, into a zeroed output.
  auto raw = fresh();
  for (int i = 0; i < raw->size(); ++i) {
    std::fill_n(raw->get(i)->typedMem<float>()->pointer(), raw->mem(i)->pixelCount(), 0.f);
    raw->get(i)->setDirtyMem();
  }
  ASSERT_EQ(run(*raw, nullptr), Success) << c.name;

  auto out = fresh(), before = fresh();
  ImageMath::Array<SharedImageSet> o(*out);
  ImageMath::Variable X(1);
  std::shared_ptr<ImageMath::ExprBase> expr;
  std::function<double(double, double)> formula;
  switch (c.shape) {
    case 0: expr = (o + 2.0 * X).sharedPolyWrapper(), formula = [](double y, double x) { return y + 2 * x; }; break;
    case 1: expr = (X * X).sharedPolyWrapper(), formula = [](double, double x) { return x * x; }; break;
    case 2: expr = (0.5 * X).sharedPolyWrapper(), formula = [](double, double x) { return 0.5 * x; }; break;
    default: expr = (o * X + 1.0).sharedPolyWrapper(), formula = [](double y, double x) { return y * x + 1; };
  }
  ASSERT_EQ(run(*out, expr.get()), Success) << c.name;
  double maxValue = 0, maxDiff = 0;
  for (int i = 0; i < out->size(); ++i)
    for (std::size_t k = 0; k < out->mem(i)->pixelCount(); ++k) {
      double const e = formula(before->mem(i)->elementAsDouble(k), raw->mem(i)->elementAsDouble(k));
      maxValue = std::max(maxValue, std::abs(e));
      maxDiff = std::max(maxDiff, std::abs(out->mem(i)->elementAsDouble(k) - e));
    }
  EXPECT_GT(maxValue, 1.0) << c.name;
  EXPECT_LT(maxDiff, 2e-5 * maxValue) << c.name << ": " << maxDiff << " of " << maxValue;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OutputExpressionSlot,
    ::testing::Values(OutputExpressionCase{"forward, one pass, update", false, 1, 0, 0},
                      OutputExpressionCase{"forward, one pass, square", false, 1, 0, 1},
                      OutputExpressionCase{"forward, two volumes, update", false, 2, 0, 0},
                      OutputExpressionCase{"forward, two volumes, scaled", false, 2, 0, 2},
                      OutputExpressionCase{"forward, two volumes, product", false, 2, 0, 3},
                      OutputExpressionCase{"adjoint, one pass, update", true, 1, 0, 0},
                      OutputExpressionCase{"adjoint, one pass, square", true, 1, 0, 1},
                      OutputExpressionCase{"adjoint, passes, update", true, 1, 2, 0},
                      OutputExpressionCase{"adjoint, passes, scaled", true, 1, 2, 2},
                      OutputExpressionCase{"adjoint, passes, product", true, 1, 2, 3},
                      OutputExpressionCase{"forward, one pass, update, input expression", false, 1, 0, 0, true},
                      OutputExpressionCase{"adjoint, passes, update, input expression", true, 1, 2, 0, true}),
    [](auto const& info) { return "case" + std::to_string(info.index); });

TEST_F(GlCBCTProjectorTest, AStagedRunHandsItsGpuFramesOverAndADisposableOutputIsDrawnInPlace) {
  TESSARIN_REQUIRE_GL();
  auto vol = makeVolume({16, 16, 16}, [](Eigen::Vector3d c) { return c.norm() < 6 ? 1.f : 0.f; });
  Scan scan{40, 16, 16, 32, 32};
  auto direct = makeProjections(scan, 7.f), staged = makeProjections(scan, 7.f);
  GlCBCTProjector A(*vol, *direct);
  ASSERT_EQ(A.apply(*vol, *direct, nullptr), Success);
  Progress progress;
  A.setProgress(&progress);
  ASSERT_EQ(A.apply(*vol, *staged, nullptr), Success);
  for (int frame : {0, 13, 39}) {
    EXPECT_FALSE(staged->get(frame)->hasMem()) << "frame " << frame << ": no CPU copy of the staged frame";
    for (int x : {2, 8, 13}) EXPECT_EQ(value(*staged, frame, x, 8), value(*direct, frame, x, 8)) << frame << " " << x;
  }
  EXPECT_GT(value(*direct, 0, 8, 8), 1.0) << "the ball is seen";

  // Cancelled with a disposable output: the frames drawn before the cancellation are written, the rest not.
  auto disposable = makeProjections(scan, 7.f);
  CancelAt cancel(0.25);
  progress.addListener(&cancel);
  A.setOutputDisposable(true);
  EXPECT_EQ(A.apply(*vol, *disposable, nullptr), Cancelled);
  A.setOutputDisposable(false);
  progress.removeListener(&cancel);
  EXPECT_EQ(value(*disposable, 0, 8, 8), value(*direct, 0, 8, 8));
  EXPECT_EQ(value(*disposable, 39, 8, 8), 7.0);
}

// Frames held in memory only are drawn batch by batch into one render target and read back into their memory:
// whatever the batch size (one frame, batches that leave a remainder, all at once), each frame gets the ball's
// chord through its centre and no GPU copy of the set is left behind.
TEST_F(GlCBCTProjectorTest, MemoryFramesAreReadBackBatchByBatchWithoutAGpuCopy) {
  TESSARIN_REQUIRE_GL();
  double const r = 6;
  auto vol = makeVolume({24, 24, 24}, [&](Eigen::Vector3d c) { return ballValue(c, r); });
  Scan scan{7, 33, 31, 66, 62};
  for (int batch : {1, 3, 0}) {
    auto proj = makeProjections(scan, 7.f);
    GlCBCTProjector A(*vol, *proj);
    A.setMaxFramesPerForwardPass(batch);
    A.setMemoryFramesFromBytes(0);  // a set this small is otherwise drawn into a GPU copy
    ASSERT_EQ(A.apply(*vol, *proj, nullptr), Success) << "batch " << batch;
    for (int f = 0; f < scan.frames; ++f) {
      EXPECT_FALSE(proj->get(f)->hasGl()) << "batch " << batch << " frame " << f;
      ASSERT_TRUE(proj->get(f)->isMemCurrent()) << "batch " << batch << " frame " << f;
      // Pixel 16 of 33 (and 15 of 31) holds the central ray, through the ball's centre.
      double const v = value(*proj, f, 16, 15);
      EXPECT_GE(v, 2 * (r - 1) - 0.2) << "batch " << batch << " frame " << f;
      EXPECT_LE(v, 2 * (r + 1) + 0.2) << "batch " << batch << " frame " << f;
      EXPECT_EQ(value(*proj, f, 0, 0), 0.0) << "batch " << batch << " frame " << f << ": a ray that misses it";
    }
  }
}

// --- Outputs, state and failures ------------------------------------------------------------------------

TEST_F(GlCBCTProjectorTest, OutputExpressionAndIntegerOutputGoThroughTheTemporary) {
  TESSARIN_REQUIRE_GL();
  auto vol = makeVolume({24, 24, 24}, [](Eigen::Vector3d c) { return c.norm() < 8 ? 1.f : 0.f; });
  Scan scan{2, 32, 32, 64, 64};
  auto plain = makeProjections(scan), updated = makeProjections(scan, 1.f);
  GlCBCTProjector A(*vol, *plain);
  ASSERT_EQ(A.apply(*vol, *plain, nullptr), Success);
  // updated = updated + 2 * A vol
  ImageMath::Array<SharedImageSet> leaf(*updated);
  auto expr = leaf + 2.0 * ImageMath::Variable(1);
  ASSERT_EQ(A.apply(ImageMath::Array<SharedImageSet const>(*vol), *vol, *updated, &expr), Success);
  for (int x = 0; x < 32; x += 4) EXPECT_NEAR(value(*updated, 1, x, 16), 1 + 2 * value(*plain, 1, x, 16), 1e-4);

  // Backprojection into a 16-bit volume stores rounded values.
  auto y = makeProjections(scan, 10.3f);
  auto v16 = makeVolume({24, 24, 24}, [](Eigen::Vector3d) { return 0.f; }, PixelType::UShort);
  auto vf = makeVolume({24, 24, 24}, [](Eigen::Vector3d) { return 0.f; });
  ASSERT_EQ(GlCBCTProjector(*vf, *y).applyAdjoint(*y, *vf, nullptr), Success);
  ASSERT_EQ(GlCBCTProjector(*v16, *y).applyAdjoint(*y, *v16, nullptr), Success);
  EXPECT_NEAR(value(*v16, 0, 12, 12, 12), std::round(value(*vf, 0, 12, 12, 12)), 0.5);
  EXPECT_GT(value(*vf, 0, 12, 12, 12), 10.0);
}

// Frames stored as integers with a shift and scale take the projection as stored numbers: (L + shift) * scale
// rounded to the nearest and saturated, L the line integral of the pixel's ray, here through a box of constant
// value (its chord times the value, on the CPU from the frame's matrix). Unsigned frames held on the GPU are
// drawn in place through the program's type constants (their GPU image then holds the result and the CPU copy
// is stale); signed ones go through a float temporary. The same call twice gives the same numbers.
TEST_F(GlCBCTProjectorTest, IntegerFramesTakeTheLineIntegralsAsRoundedStoredNumbers) {
  TESSARIN_REQUIRE_GL();
  Eigen::Vector3i const size(24, 20, 16);
  double const c = 2.37;
  auto vol = makeVolume(size, [&](Eigen::Vector3d) { return float(c); });
  Scan const scan{5, 48, 40, 96, 80};
  struct Case {
    PixelType type;
    double shift, scale;
    bool onGpu;
  };
  Case const cases[] = {
      {PixelType::UShort, 10.0, 100.0, true},
      {PixelType::UByte, 0.0, 6.0, true},  // chords beyond 255 / 6 saturate
      {PixelType::Short, -100.0, 100.0, true},
      {PixelType::UShort, 10.0, 100.0, false},
      {PixelType::Float, 0.0, 1.0, true},
  };
  Eigen::Vector3d const half = size.cast<double>() / 2;
  auto chord = [&](Eigen::Matrix4d const& P, double u, double v) {
    Eigen::Vector4d const a = P.row(0) - u * P.row(3), b = P.row(1) - v * P.row(3);
    Eigen::Matrix<double, 3, 4> M;
    M << P.row(0), P.row(1), P.row(3);
    Eigen::Vector4d const k = Eigen::FullPivLU<Eigen::Matrix<double, 3, 4>>(M).kernel().col(0);
    Eigen::Vector3d const source = k.head<3>() / k[3];
    Eigen::Vector3d dir = a.head<3>().cross(b.head<3>()).normalized();
    double t0 = -1e30, t1 = 1e30;
    for (int ax = 0; ax < 3; ++ax) {
      if (std::abs(dir[ax]) < 1e-15) {
        if (std::abs(source[ax]) > half[ax]) return 0.0;
        continue;
      }
      double const ta = (-half[ax] - source[ax]) / dir[ax], tb = (half[ax] - source[ax]) / dir[ax];
      t0 = std::max(t0, std::min(ta, tb));
      t1 = std::min(t1, std::max(ta, tb));
    }
    return std::max(0.0, t1 - t0);
  };
  for (Case const& k : cases) {
    auto run = [&] {
      auto out = makeProjections(scan);
      for (int f = 0; f < out->size(); ++f) {
        ImageDescriptor d(k.type, Eigen::Vector3i(scan.width, scan.height, 1), 1);
        d.setShift(k.shift);
        d.setScale(k.scale);
        auto stored = MemImage::create(d);
        stored->setSpacing(out->get(f)->descriptor().spacing(), true);
        out->replace(f, std::make_shared<SharedImage>(std::move(stored)));
        if (k.onGpu) out->gl(f);
      }
      EXPECT_EQ(GlCBCTProjector(*vol, *out).apply(*vol, *out, nullptr), Success);
      return out;
    };
    auto const out = run();
    auto const again = run();
    int const lowest = k.type == PixelType::UShort || k.type == PixelType::UByte ? 0 : -32768;
    int const highest = k.type == PixelType::UShort ? 65535 : k.type == PixelType::UByte ? 255 : 32767;
    int saturated = 0;
    double worst = 0;
    for (int f = 0; f < scan.frames; ++f) {
      if (k.onGpu && k.type == PixelType::UShort) {
        EXPECT_TRUE(out->get(f)->isGlCurrent() && !out->get(f)->isMemCurrent()) << "drawn in place";
      }
      Eigen::Matrix4d const P = *GlCBCTProjector::projectionMatrix(*out, f, vol->get(0)->matrixToWorld());
      for (int y = 0; y < scan.height; ++y)
        for (int x = 0; x < scan.width; ++x) {
          double const L = c * chord(P, (x + 0.5) / scan.width, (y + 0.5) / scan.height);
          double const stored = out->mem(f)->elementAsDouble(std::size_t(y) * scan.width + x);
          ASSERT_EQ(stored, again->mem(f)->elementAsDouble(std::size_t(y) * scan.width + x));
          double const exact = (L + k.shift) * k.scale;
          if (k.type == PixelType::Float) {
            worst = std::max(worst, std::abs(stored - exact));
            continue;
          }
          double const expected = std::clamp(exact, double(lowest), double(highest));
          saturated += exact > highest;
          // Rounded to the nearest: within half a number, and a little for the float sum along the ray.
          worst = std::max(worst, std::abs(stored - expected));
          ASSERT_EQ(stored, std::round(stored));
        }
    }
    // A float frame shows the float error of the sum itself.
    EXPECT_LT(worst, k.type == PixelType::Float ? 2e-4 : 0.5 + 2e-4 * k.scale) << pixelTypeName(k.type);
    if (k.type == PixelType::UByte) {
      EXPECT_GT(saturated, 0);
    }
  }
}

// A backprojection into a volume stored as 8 or 16 bits, signed or not, with a shift and scale, held on the
// GPU, is stored there from the float result (several passes, slab by slab): every voxel holds the stored
// number of the float backprojection, (value + shift) * scale rounded half away from zero and saturated,
// computed here on the CPU (the signed types down to their lowest number, which a normalised write cannot give).
TEST_F(GlCBCTProjectorTest, BackprojectionIntoIntegerVolumesStoresRoundedSaturatedNumbers) {
  TESSARIN_REQUIRE_GL();
  Scan scan{7, 32, 32, 64, 64};
  auto y = makeProjections(scan);
  fillRandom(*y, 11);
  Eigen::Vector3i const size(20, 18, 16);
  auto vf = makeVolume(size, [](Eigen::Vector3d) { return 0.f; });
  GlCBCTProjector F(*vf, *y);
  F.setMaxFramesPerPass(3);
  ASSERT_EQ(F.applyAdjoint(*y, *vf, nullptr), Success);
  struct Case {
    PixelType type;
    double shift, scale, minStored, maxStored;
  };
  // The backprojection spans about 1.3 to 5.6: both ends saturate in 16 bits, the low one in 8.
  for (Case c : {Case{PixelType::UShort, -2.0, 20000.0, 0.0, 65535.0}, Case{PixelType::UByte, -1.5, 60.0, 0.0, 255.0},
                 Case{PixelType::Short, -3.5, 15000.0, -32768.0, 32767.0}, Case{PixelType::Byte, -3.0, 60.0, -128.0, 127.0}}) {
    SCOPED_TRACE(pixelTypeName(c.type));
    ImageDescriptor d(c.type, size, 1);
    d.setShift(c.shift);
    d.setScale(c.scale);
    SharedImageSet typed;
    typed.add(std::make_shared<SharedImage>(MemImage::create(d)));
    typed.gl(0);
    GlCBCTProjector A(typed, *y);
    A.setMaxFramesPerPass(3);
    ASSERT_EQ(A.applyAdjoint(*y, typed, nullptr), Success);
    EXPECT_EQ(typed.get(0)->descriptor().pixelType(), c.type);
    int low = 0, high = 0, mismatches = 0;
    for (std::size_t k = 0; k < typed.mem(0)->pixelCount(); ++k) {
      double const v = vf->mem(0)->elementAsDouble(k);
      double const expected = std::clamp(std::round((v + c.shift) * c.scale), c.minStored, c.maxStored);
      low += expected == c.minStored;
      high += expected == c.maxStored;
      // A number within float rounding of a half may round either way.
      double const exact = (v + c.shift) * c.scale, diff = std::abs(typed.mem(0)->elementAsDouble(k) - expected);
      if (diff > 1.0 || (diff == 1.0 && std::abs(exact - std::floor(exact) - 0.5) > 1e-3 + 1e-6 * std::abs(exact)))
        ++mismatches;
    }
    EXPECT_EQ(mismatches, 0);
    EXPECT_GT(low + high, 0) << "some voxels saturate";
    EXPECT_LT(low + high, int(typed.mem(0)->pixelCount())) << "most do not";
  }
}

// Projection frames stored as 8, 16 or 32 bits or half floats with a shift and scale are backprojected from
// their GPU images as their real values (no float copy): the result equals the backprojection of float frames
// holding those real values, also with the frames' mask and deformation shown on the way.
TEST_F(GlCBCTProjectorTest, IntegerFramesBackprojectAsTheirRealValues) {
  TESSARIN_REQUIRE_GL();
  Scan scan{5, 32, 32, 64, 64};
  Eigen::Vector3i const size(20, 20, 20);
  struct Case {
    PixelType type;
    double shift, scale;
    bool maskAndDeformation;
    bool valueMask = false;  // a mask of pixel values, which sees the real values
  };
  for (Case c : {Case{PixelType::UShort, 0.5, 10000.0, false}, Case{PixelType::Short, -0.5, 20000.0, false},
                 Case{PixelType::Short, -0.5, 20000.0, false, true},
                 Case{PixelType::UByte, 0.0, 200.0, false}, Case{PixelType::UShort, 0.5, 10000.0, true},
                 Case{PixelType::HalfFloat, 0.0, 1000.0, false}, Case{PixelType::UInt, 0.5, 1e6, false},
                 Case{PixelType::HalfFloat, 0.0, 1000.0, true}}) {
    SCOPED_TRACE(std::string(pixelTypeName(c.type)) + (c.maskAndDeformation ? " masked, deformed" : "") +
                 (c.valueMask ? " value mask" : ""));
    auto real = makeProjections(scan), typed = makeProjections(scan);
    fillRandom(*real, 21);
    for (int f = 0; f < scan.frames; ++f) {
      ImageDescriptor d(c.type, Eigen::Vector3i(scan.width, scan.height, 1), 1);
      d.setShift(c.shift);
      d.setScale(c.scale);
      auto stored = MemImage::create(d);
      stored->setSpacing(real->get(f)->descriptor().spacing(), true);
      for (std::size_t k = 0; k < stored->pixelCount(); ++k) {
        double const n = std::round((real->mem(f)->elementAsDouble(k) + c.shift) * c.scale);
        stored->setElementFromDouble(k, n);
        real->mem(f)->setElementFromDouble(k, n / c.scale - c.shift);
      }
      real->get(f)->setDirtyMem();
      typed->replace(f, std::make_shared<SharedImage>(std::move(stored)));
    }
    if (c.maskAndDeformation)
      for (SharedImageSet* set : {real.get(), typed.get()}) {
        for (int f = 0; f < scan.frames; ++f)
          set->get(f)->setMask(std::make_shared<BoxMask>(Eigen::Vector3i(4, 2, 0), Eigen::Vector3i(29, 27, 1)));
        set->get(-1)->setDeformation(std::make_shared<Translation>(Eigen::Vector3d(3, -2, 0)));
      }
    if (c.valueMask)
      for (SharedImageSet* set : {real.get(), typed.get()})
        for (int f = 0; f < scan.frames; ++f) set->get(f)->setMask(std::make_shared<AboveMask>(0.4f));
    auto a = makeVolume(size, [](Eigen::Vector3d) { return 0.f; }), b = makeVolume(size, [](Eigen::Vector3d) { return 0.f; });
    ASSERT_EQ(GlCBCTProjector(*a, *typed).applyAdjoint(*typed, *a, nullptr), Success);
    ASSERT_EQ(GlCBCTProjector(*b, *real).applyAdjoint(*real, *b, nullptr), Success);
    EXPECT_TRUE(typed->get(0)->hasGl()) << "drawn from its own GPU image, not from a float copy";
    double maxRef = 0, maxDiff = 0;
    for (std::size_t k = 0; k < a->mem(0)->pixelCount(); ++k) {
      maxRef = std::max(maxRef, std::abs(b->mem(0)->elementAsDouble(k)));
      maxDiff = std::max(maxDiff, std::abs(a->mem(0)->elementAsDouble(k) - b->mem(0)->elementAsDouble(k)));
    }
    EXPECT_GT(maxRef, 0.1);
    EXPECT_LT(maxDiff, 1e-4 * maxRef);
  }
}

TEST_F(GlCBCTProjectorTest, CallersBlendingIsRestoredAndDoesNotAlterTheSums) {
  TESSARIN_REQUIRE_GL();
  auto vol = makeVolume({16, 16, 16}, [](Eigen::Vector3d) { return 0.f; });
  Scan scan{3, 24, 24, 48, 48};
  auto y = makeProjections(scan, 1.f);
  auto ref = makeVolume({16, 16, 16}, [](Eigen::Vector3d) { return 0.f; });
  ASSERT_EQ(GlCBCTProjector(*ref, *y).applyAdjoint(*y, *ref, nullptr), Success);
  glEnable(GL_BLEND);
  glBlendFunc(GL_ONE, GL_ONE);
  auto again = makeVolume({16, 16, 16}, [](Eigen::Vector3d) { return 3.f; });
  again->gl(0);  // a GPU copy holding 3s
  Status const s = GlCBCTProjector(*again, *y).applyAdjoint(*y, *again, nullptr);
  EXPECT_TRUE(glIsEnabled(GL_BLEND));
  GLint src = 0;
  glGetIntegerv(GL_BLEND_SRC_RGB, &src);
  EXPECT_EQ(src, GL_ONE);
  glDisable(GL_BLEND);
  glBlendFunc(GL_ONE, GL_ZERO);
  ASSERT_EQ(s, Success);
  EXPECT_FLOAT_EQ(float(value(*again, 0, 8, 8, 8)), float(value(*ref, 0, 8, 8, 8)));
}

TEST_F(GlCBCTProjectorTest, RefusesProjectionsWithoutGeometryOrWithASingularOne) {
  TESSARIN_REQUIRE_GL();
  auto vol = makeVolume({8, 8, 8}, [](Eigen::Vector3d) { return 1.f; });
  SharedImageSet bare;
  bare.add(std::make_shared<SharedImage>(std::unique_ptr<MemImage>(TypedImage<float>::create(Eigen::Vector3i(8, 8, 1), 1))));
  GlCBCTProjector A(*vol, bare);
  {
    Log::ScopedCapture log;
    EXPECT_EQ(A.apply(*vol, bare, nullptr), WrongInput);
    EXPECT_EQ(A.applyAdjoint(bare, *vol, nullptr), WrongInput);
    ASSERT_EQ(log->records().size(), 2u);
    EXPECT_EQ(log->records()[0].message, "Projections don't have ConeBeamMetadata");
    EXPECT_EQ(log->records()[0].category, "CT.GlCBCTProjector");
  }
  // A detector of no width makes P singular: nothing is drawn and the input is at fault.
  Scan scan{2, 8, 8, 0, 16};
  auto proj = makeProjections(scan, 4.f);
  Log::ScopedCapture log;
  EXPECT_EQ(GlCBCTProjector(*vol, *proj).apply(*vol, *proj, nullptr), WrongInput);
  EXPECT_EQ(value(*proj, 1, 4, 4), 4.0);
  EXPECT_EQ(GlCBCTProjector(*vol, *proj).applyAdjoint(*proj, *vol, nullptr), WrongInput);
  EXPECT_EQ(value(*vol, 0, 4, 4, 4), 1.0);
  EXPECT_TRUE(log->containsText("No usable projection matrix"));
}

TEST_F(GlCBCTProjectorTest, GlErrorBeforeAPassIsStatusFour) {
  TESSARIN_REQUIRE_GL();
  auto vol = makeVolume({8, 8, 8}, [](Eigen::Vector3d) { return 0.f; });
  Scan scan{2, 8, 8, 16, 16};
  auto proj = makeProjections(scan, 1.f);
  GlCBCTProjector A(*vol, *proj);
  vol->gl(0);
  proj->gl(0);
  proj->gl(1);
  glEnable(0x1234);  // GL_INVALID_ENUM, pending
  Log::ScopedCapture log;
  EXPECT_EQ(A.applyAdjoint(*proj, *vol, nullptr), ProcessingError);
  ASSERT_FALSE(log->records().empty());
  EXPECT_EQ(log->records().back().message.rfind("Exception:", 0), 0u) << log->records().back().message;
  while (glGetError() != GL_NO_ERROR) {
  }
}

TEST_F(GlCBCTProjectorTest, AFailedFrameUploadNamesItsFrame) {
  TESSARIN_REQUIRE_GL();
  // CPU frames go into the pass as packed texel pairs (interpolated) or as they are (nearest). A GL error
  // raised while frame 2 goes in (injected where the pass reports the upload) ends the backprojection with
  // that frame named, not as an error of the uniforms set afterwards.
  for (bool interpolate : {true, false}) {
    auto vol = makeVolume({8, 8, 8}, [](Eigen::Vector3d) { return 0.f; });
    Scan scan{4, 8, 8, 16, 16};
    auto proj = makeProjections(scan, 1.f);
    GlCBCTProjector A(*vol, *proj);
    A.p_interpolateInputAdjoint.setValue(interpolate);
    A.setFrameUploaded([](int f) {
      if (f == 2) glEnable(0x1234);  // GL_INVALID_ENUM
    });
    Log::ScopedCapture log;
    EXPECT_EQ(A.applyAdjoint(*proj, *vol, nullptr), ProcessingError) << interpolate;
    EXPECT_TRUE(log->containsText("upload of projection frame 2")) << interpolate;
    EXPECT_FALSE(log->containsText("backprojection uniforms")) << interpolate;
    while (glGetError() != GL_NO_ERROR) {
    }
  }
}

TEST_F(GlCBCTProjectorTest, AResultThatCannotBeStoredIsAFailure) {
  TESSARIN_REQUIRE_GL();
  // An 8-bit output is rendered into a float temporary and then stored; its image 1 has only a GPU copy that
  // cannot be read back, so it cannot take the values: the pass fails naming it instead of reporting Success.
  SharedImageSet out;
  out.add(std::make_shared<SharedImage>(std::shared_ptr<MemImage>(TypedImage<std::uint8_t>::create(Eigen::Vector3i(2, 2, 1), 1))));
  out.add(std::make_shared<SharedImage>(std::shared_ptr<GpuImage>(
      std::make_shared<test::UnreadableGpuImage>(ImageDescriptor(PixelType::UByte, Eigen::Vector3i(2, 2, 1))))));
  projector::PassTarget pass(out, nullptr);
  ASSERT_NE(&pass.set(), &out);
  for (int i = 0; i < 2; ++i) {
    auto* values = pass.set().get(i)->typedMem<float>();
    ASSERT_TRUE(values);
    std::fill(values->pointer(), values->pointer() + 4, 7.f);
    pass.set().get(i)->setDirtyMem();
  }
  Log::ScopedCapture log;
  EXPECT_EQ(pass.finish({0, 1}), ProcessingError);
  EXPECT_TRUE(log->containsText("Image 1 of the result cannot be written"));
  EXPECT_EQ(out.get(0)->typedMem<std::uint8_t>()->pointer()[3], 7);
}

TEST(GlCBCTProjectorModel, CloneCarriesEveryParameterAndTypeConstants) {
  SharedImageSet v, p;
  GlCBCTProjector A(v, p);
  A.p_useMaskOutputApply.setValue(false);
  A.p_fadeOff.setValue(Eigen::Vector2d(-0.3, 0.4));
  A.p_interpolateInputAdjoint.setValue(false);
  A.p_localizeBackprojection.setValue(true);
  auto c = A.clone();
  auto* B = dynamic_cast<GlCBCTProjector*>(c.get());
  ASSERT_TRUE(B);
  EXPECT_FALSE(B->p_useMaskOutputApply.value());
  EXPECT_TRUE(B->p_useMaskInputApply.value());
  EXPECT_EQ(B->p_fadeOff.value(), Eigen::Vector2d(-0.3, 0.4));
  EXPECT_FALSE(B->p_interpolateInputAdjoint.value());
  EXPECT_TRUE(B->p_localizeBackprojection.value());
  EXPECT_FALSE(B->p_backprojectionMaxTimeToGlFinish.value().has_value());
  EXPECT_EQ(B->domainRef(), &v);
  EXPECT_EQ(B->rangeRef(), &p);
  A.p_backprojectionMaxTimeToGlFinish.setValue(12.5);
  auto d = A.clone();
  EXPECT_EQ(dynamic_cast<GlCBCTProjector&>(*d).p_backprojectionMaxTimeToGlFinish.value(), 12.5);

  struct Row {
    PixelType type;
    float shift, scale;
    bool integer;
  };
  for (Row r : {Row{PixelType::Byte, -128, 255, true}, Row{PixelType::UByte, 0, 255, true},
                Row{PixelType::Short, -32768, 65535, true}, Row{PixelType::UShort, 0, 65535, true},
                Row{PixelType::Int, -2147483648.f, 4294967296.f, true}, Row{PixelType::UInt, 0, 4294967296.f, true},
                Row{PixelType::Float, 0, 1, false}, Row{PixelType::Double, 0, 1, false}}) {
    auto const [shift, scale] = GlCBCTProjector::pixelTypeConstants(r.type);
    EXPECT_EQ(shift, r.shift);
    EXPECT_EQ(scale, r.scale);
    EXPECT_EQ(GlCBCTProjector::integerDefine(r.type), r.integer ? "\n#define INTEGER" : "");
  }
}

}  // namespace
}  // namespace Tessarin::CT
