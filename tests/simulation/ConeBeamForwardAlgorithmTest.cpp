// The forward-projection algorithm through its interface: selection rules, new or overwritten projections,
// the test ball in a copy, status propagation and the projector's configuration block.
#include "simulation/ConeBeamForwardAlgorithm.h"

#include "Core/Log.h"
#include "Core/Properties.h"
#include "Core/Resource.h"
#include "Lib/Progress.h"
#include "Lib/SharedImage.h"
#include "Lib/SharedImageSet.h"
#include "Lib/TypedImage.h"
#include "geometry/ConeBeamMetadata.h"
#include "plugin/Repository_TessarinCT.h"
#include "reconstruction/projector/GlCBCTProjector.h"
#include "support/GlContext.h"
#include "support/ShaderRepositoryTest.h"

#include <gtest/gtest.h>

using namespace Tessarin;
using namespace Tessarin::CT;

namespace {

constexpr int kFrames = 4, kDet = 32;

std::unique_ptr<SharedImageSet> makeProjections(bool metadata = true, float value = -1.f) {
  auto set = std::make_unique<SharedImageSet>();
  for (int f = 0; f < kFrames; ++f) {
    auto mem = TypedImage<float>::create(Eigen::Vector3i(kDet, kDet, 1), 1);
    mem->setSpacing(Eigen::Vector3d(2, 2, 1), true);  // 1 mm at the iso-centre
    std::fill(mem->pointer(), mem->pointer() + kDet * kDet, value);
    set->add(std::make_shared<SharedImage>(std::unique_ptr<MemImage>(std::move(mem))));
  }
  if (metadata) {
    auto& g = set->components().add(std::make_unique<ConeBeamMetadata>())->geometry();
    g.sourceDetDistance = 1000;
    g.sourcePatDistance = 500;
    g.detSizeX = g.detSizeY = 2 * kDet;
    g.angleRange = 360;
    g.useMatrices = false;
  }
  return set;
}

// n^3 voxels of 1 mm holding `value`, within `radius` mm of the centre only when a radius is given.
std::unique_ptr<SharedImageSet> makeVolume(int n, float value, double radius = 0) {
  auto mem = TypedImage<float>::create(Eigen::Vector3i(n, n, n), 1);
  mem->setSpacing(Eigen::Vector3d::Ones(), true);
  float* p = mem->pointer();
  double const c = (n - 1) / 2.0;
  for (int z = 0; z < n; ++z)
    for (int y = 0; y < n; ++y)
      for (int x = 0; x < n; ++x)
        *p++ = (radius <= 0 || Eigen::Vector3d(x - c, y - c, z - c).norm() <= radius) ? value : 0.f;
  return std::make_unique<SharedImageSet>(std::shared_ptr<Image>(std::move(mem)));
}

double centreValue(SharedImageSet const& set, int frame) {
  MemImage const* m = set.mem(frame);
  return (m->valueAt(15, 15, 0) + m->valueAt(16, 15, 0) + m->valueAt(15, 16, 0) + m->valueAt(16, 16, 0)) / 4;
}

class ConeBeamForwardAlgorithmTest : public Tessarin::Test::ShaderRepositoryTest {};

TEST(ConeBeamForwardAlgorithmSelection, AcceptsAVolumeAndConeBeamProjectionsOnly) {
  auto proj = makeProjections();
  auto plain = makeProjections(false);
  auto vol = makeVolume(8, 1.f);
  auto vol2 = makeVolume(8, 1.f);

  struct Case {
    char const* what;
    DataList data;
    bool accepted;
  } const cases[] = {
      {"volume and projections", DataList{vol.get(), proj.get()}, true},
      {"either order", DataList{proj.get(), vol.get()}, true},
      {"projections without metadata", DataList{vol.get(), plain.get()}, false},
      {"two volumes", DataList{vol.get(), vol2.get()}, false},
      {"one item", DataList{proj.get()}, false},
      {"three items", DataList{vol.get(), proj.get(), vol2.get()}, false},
      {"empty", DataList{}, false},
  };
  Log::ScopedCapture capture;
  for (auto const& c : cases) {
    EXPECT_EQ(ConeBeamForwardAlgorithm::createCompatible(c.data, nullptr), c.accepted) << c.what;
    Algorithm* out = nullptr;
    EXPECT_EQ(ConeBeamForwardAlgorithm::createCompatible(c.data, &out), c.accepted) << c.what;
    EXPECT_EQ(out != nullptr, c.accepted) << c.what;
    delete out;
  }
  EXPECT_TRUE(capture->records().empty());  // declining is not an error
}

TEST_F(ConeBeamForwardAlgorithmTest, CreateNewProjectsIntoANewSetHandedOverOnce) {
  TESSARIN_REQUIRE_GL();
  auto proj = makeProjections();
  auto vol = makeVolume(24, 1.f, 8);  // a ball of 16 mm diameter: the central ray crosses 16 mm
  ConeBeamForwardAlgorithm a(*proj, *vol);
  a.compute();
  ASSERT_EQ(a.status(), Algorithm::Success);
  EXPECT_EQ(centreValue(*proj, 0), -1.0);  // the given set is untouched

  OwningDataList out = a.takeOutput();
  ASSERT_EQ(out.size(), 1u);
  auto* created = dynamic_cast<SharedImageSet*>(out[0]);
  ASSERT_NE(created, nullptr);
  ASSERT_EQ(created->size(), kFrames);
  EXPECT_NE(ConeBeamMetadata::get(*created), nullptr);
  for (int f = 0; f < kFrames; ++f) EXPECT_NEAR(centreValue(*created, f), 16.0, 1.0) << f;
  // Each frame is held once: on the CPU, no GPU copy left beside it.
  for (int f = 0; f < kFrames; ++f) EXPECT_FALSE(created->get(f)->hasGl()) << f;
  EXPECT_TRUE(a.takeOutput().empty());
}

// Projections nobody reads again only give the geometry: their pixels go before the new frames are made; a
// volume nobody reads again is held once.
TEST_F(ConeBeamForwardAlgorithmTest, ExpendableInputProjectionsGiveUpTheirPixels) {
  TESSARIN_REQUIRE_GL();
  auto proj = makeProjections();
  auto vol = makeVolume(24, 1.f, 8);
  ConeBeamForwardAlgorithm a(*proj, *vol);
  a.setInputsExpendable(true);
  a.compute();
  ASSERT_EQ(a.status(), Algorithm::Success);
  for (int f = 0; f < kFrames; ++f) EXPECT_FALSE(proj->get(f)->valid()) << f;
  // The volume keeps the GPU copy the projector sampled, and only that one.
  EXPECT_TRUE(vol->get(0)->valid());
  EXPECT_FALSE(vol->get(0)->hasMem());
  OwningDataList out = a.takeOutput();
  auto* created = dynamic_cast<SharedImageSet*>(out[0]);
  ASSERT_NE(created, nullptr);
  for (int f = 0; f < kFrames; ++f) EXPECT_NEAR(centreValue(*created, f), 16.0, 1.0) << f;
}

TEST_F(ConeBeamForwardAlgorithmTest, CreateNewOffOverwritesTheGivenSet) {
  TESSARIN_REQUIRE_GL();
  auto proj = makeProjections();
  auto vol = makeVolume(16, 1.f);
  ConeBeamForwardAlgorithm a(*proj, *vol);
  a.p_createNew = false;
  a.compute();
  ASSERT_EQ(a.status(), Algorithm::Success);
  EXPECT_NEAR(centreValue(*proj, 0), 16.0, 0.5);
  EXPECT_TRUE(a.takeOutput().empty());
}

// Cancels the progress at the first projected frame.
class CancelAtFirstFrame : public Progress::Listener {
public:
  void progressChanged(Progress const& progress, double fraction, std::string const& text) override {
    if (text == "Forward projection..." && fraction > 0) const_cast<Progress&>(progress).cancel();
  }
};

TEST_F(ConeBeamForwardAlgorithmTest, ACancelledOverwriteLeavesTheGivenSetAsItWas) {
  TESSARIN_REQUIRE_GL();
  auto proj = makeProjections();
  auto vol = makeVolume(16, 1.f);
  ConeBeamForwardAlgorithm a(*proj, *vol);
  a.p_createNew = false;
  Progress progress;
  CancelAtFirstFrame cancel;
  progress.addListener(&cancel);
  a.setProgress(&progress);
  a.compute();
  progress.removeListener(&cancel);
  EXPECT_EQ(a.status(), Algorithm::Cancelled);
  for (int f = 0; f < kFrames; ++f) EXPECT_EQ(centreValue(*proj, f), -1.0) << f;
  // Without a cancellation the same run overwrites every frame.
  progress.resetCancel();
  a.compute();
  ASSERT_EQ(a.status(), Algorithm::Success);
  EXPECT_NEAR(centreValue(*proj, 0), 16.0, 0.5);
  for (int f = 1; f < kFrames; ++f) EXPECT_GT(centreValue(*proj, f), 15.5) << f;  // oblique views cross more
}

TEST_F(ConeBeamForwardAlgorithmTest, BallIsProjectedFromACopyAndTheVolumeStaysAsItWas) {
  TESSARIN_REQUIRE_GL();
  auto proj = makeProjections();
  auto vol = makeVolume(32, 5.f);
  ConeBeamForwardAlgorithm a(*proj, *vol);
  a.p_createBall = true;
  a.compute();
  ASSERT_EQ(a.status(), Algorithm::Success);
  for (std::size_t k = 0; k < vol->mem(0)->pixelCount(); ++k) ASSERT_EQ(vol->mem(0)->elementAsDouble(k), 5.0);
  OwningDataList out = a.takeOutput();
  ASSERT_EQ(out.size(), 1u);
  // The central ray passes near the ball's centre: a chord of about its diameter, 8 voxels.
  EXPECT_NEAR(centreValue(*dynamic_cast<SharedImageSet*>(out[0]), 0), 8.0, 1.5);
}

TEST_F(ConeBeamForwardAlgorithmTest, FailuresGiveAStatusAndNoOutput) {
  TESSARIN_REQUIRE_GL();
  auto vol = makeVolume(16, 1.f);
  {
    // The projector's refusal reaches the algorithm's status.
    auto plain = makeProjections(false);
    ConeBeamForwardAlgorithm a(*plain, *vol);
    a.p_createNew = false;
    Log::ScopedCapture capture;
    a.compute();
    EXPECT_EQ(a.status(), Algorithm::UnusableInput);
    EXPECT_FALSE(capture->records().empty());
    EXPECT_EQ(centreValue(*plain, 0), -1.0);
  }
  {
    auto proj = makeProjections();
    SharedImageSet empty;
    ConeBeamForwardAlgorithm a(*proj, empty);
    Log::ScopedCapture capture;
    a.compute();
    EXPECT_EQ(a.status(), Algorithm::UnusableInput);
    EXPECT_FALSE(capture->records().empty());
    EXPECT_TRUE(a.takeOutput().empty());
  }
  {
    auto proj = makeProjections();
    ConeBeamForwardAlgorithm a(*proj, *vol);
    a.p_projector.setValue(nullptr);
    Log::ScopedCapture capture;
    a.compute();
    EXPECT_EQ(a.status(), Algorithm::UnusableInput);
    EXPECT_TRUE(a.takeOutput().empty());
  }
}

TEST(ConeBeamForwardAlgorithmConfiguration, ProjectorBlockCarriesItsAttributeAndKeepsTheOperator) {
  auto proj = makeProjections();
  auto vol = makeVolume(8, 1.f);
  ConeBeamForwardAlgorithm a(*proj, *vol);

  Properties p;
  a.configuration(&p);
  EXPECT_TRUE(p.get<bool>("createNew", false));
  EXPECT_FALSE(p.get<bool>("createBall", true));
  Properties const* block = p.subProperties("Projector");
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(block->attribute("doNotDeleteIfEmpty"), std::optional<std::string>("1"));

  // A configuration without the block leaves the operator's settings; with it they reach the operator.
  auto* projector = dynamic_cast<GlCBCTProjector*>(a.p_projector.value().get());
  ASSERT_NE(projector, nullptr);
  Properties none;
  none.setParam("createBall", true);
  a.configure(&none);
  EXPECT_TRUE(a.p_createBall);
  EXPECT_TRUE(projector->p_interpolateInputApply);
  Properties with;
  with.subProperties("Projector", true)->setParam("interpolateInputApply", false);
  a.configure(&with);
  EXPECT_EQ(a.p_projector.value().get(), projector);
  EXPECT_FALSE(projector->p_interpolateInputApply);

  // Without an operator an existing block is removed.
  a.p_projector.setValue(nullptr);
  a.configuration(&p);
  EXPECT_EQ(p.subProperties("Projector"), nullptr);
}

}  // namespace
