// The GPU cone-beam projector on llvmpipe: line integrals of a ball, adjointness of the two operations,
// pass batching and localisation, detector shapes, parameters and failures.
#include "reconstruction/GlCBCTProjector.h"

#include "Core/Log.h"
#include "Core/Properties.h"
#include "Core/Resource.h"
#include "GL/GL.h"
#include "Lib/SharedImage.h"
#include "Lib/SharedImageSet.h"
#include "Lib/TypedImage.h"
#include "geometry/ConeBeamMetadata.h"
#include "geometry/DetectorPropertiesDataComponent.h"
#include "plugin/Repository_TessarinCT.h"
#include "support/GlContext.h"
#include "support/ShaderRepositoryTest.h"

#include <gtest/gtest.h>

#include "Lib/Mask.h"

#include <cmath>
#include <random>

namespace Tessarin::CT {
namespace {

struct Scan {
  int frames = 8;
  int width = 128, height = 128;
  double detSizeX = 256, detSizeY = 256;  // mm: pixels of 2 mm, 1 mm at the iso-centre
  double sdd = 1000, spd = 500;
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

double dot(SharedImageSet const& a, SharedImageSet const& b) {
  double s = 0;
  for (int i = 0; i < a.size(); ++i) {
    MemImage const* ma = a.mem(i);
    MemImage const* mb = b.mem(i);
    for (std::size_t k = 0; k < ma->pixelCount(); ++k) s += ma->elementAsDouble(k) * mb->elementAsDouble(k);
  }
  return s;
}

void fillRandom(SharedImageSet& set, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> u(0.f, 1.f);
  for (int i = 0; i < set.size(); ++i) {
    MemImage* m = set.mem(i);
    for (std::size_t k = 0; k < m->pixelCount(); ++k) m->setElementFromDouble(k, u(rng));
    set.get(i)->setDirtyMem();
  }
}

class GlCBCTProjectorTest : public Test::ShaderRepositoryTest {};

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

// Masks are not applied by the passes yet: a masked set must be refused, never projected as if unmasked.
TEST_F(GlCBCTProjectorTest, MaskedSetsAreRefusedUnlessTheirMaskIsSwitchedOff) {
  TESSARIN_REQUIRE_GL();
  struct HalfMask : Mask {
    unsigned maskValue(Eigen::Vector3i const& p, Eigen::Vector4f const&) const override { return p.x() < 8; }
  };
  auto vol = makeVolume({16, 16, 16}, [](Eigen::Vector3d) { return 1.f; });
  Scan scan{2, 32, 32, 64, 64};
  auto proj = makeProjections(scan, 3.f);
  vol->get(0)->setMask(std::make_shared<HalfMask>());
  GlCBCTProjector projector(*vol, *proj);
  Log::ScopedCapture capture;
  EXPECT_EQ(projector.apply(*vol, *proj, nullptr), WrongInput);
  EXPECT_TRUE(capture->containsText("carries a mask"));
  EXPECT_EQ(proj->mem(0)->valueAt(16, 16, 0), 3.0);  // untouched
  EXPECT_EQ(projector.applyAdjoint(*proj, *vol, nullptr), WrongInput);
  projector.p_useMaskInputApply.setValue(false);
  EXPECT_EQ(projector.apply(*vol, *proj, nullptr), Success);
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
  auto y = makeProjections(scan);
  fillRandom(*y, 2);
  if (c.curvature >= 0)
    DetectorPropertiesDataComponent::getOrCreate(*y).curvature.setValue(
        static_cast<DetectorPropertiesDataComponent::Curvature>(c.curvature));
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

TEST_F(GlCBCTProjectorTest, RefusesProjectionsWithoutGeometryAndDeformedOutputs) {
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
  struct Shift : Deformation {
    Eigen::Vector3d displacement(Eigen::Vector3d const&) const override { return Eigen::Vector3d(1, 0, 0); }
  };
  Scan scan{2, 8, 8, 16, 16};
  auto proj = makeProjections(scan);
  vol->get(0)->setDeformation(std::make_shared<Shift>());
  Log::ScopedCapture log;
  EXPECT_EQ(GlCBCTProjector(*vol, *proj).applyAdjoint(*proj, *vol, nullptr), ProcessingError);
  ASSERT_FALSE(log->records().empty());
  EXPECT_EQ(log->records()[0].message, "Unable to invert the volume deformation");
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
