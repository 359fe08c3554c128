// The two front-ends of the X-ray registration: a mesh through its synthetic CT, and a biplanar pair through
// the cone-beam conversion; both register from a 5 mm / 5 degree error to within 1 mm and 1 degree.
#include "registration/Eos2D3DRegistrationAlgorithm.h"
#include "registration/Mesh2D3DRegistrationAlgorithm.h"

#include "Core/Log.h"
#include "Lib/DataList.h"
#include "Lib/Geometry/Pose.h"
#include "Lib/Mesh.h"
#include "Lib/SharedImage.h"
#include "Lib/SharedImageSet.h"
#include "Lib/TransformationStashDataComponent.h"
#include "Lib/TypedImage.h"
#include "geometry/ConeBeamMetadata.h"
#include "simulation/ConeBeamSimulation.h"
#include "simulation/SyntheticCTFromMeshAlgorithm.h"
#include "support/ShaderRepositoryTest.h"
#include "EllipsoidPhantom.h"

#include <Eigen/Geometry>
#include <gtest/gtest.h>

#include <cmath>

using namespace Tessarin;
using namespace Tessarin::CT;
using namespace Tessarin::CT::test;

namespace {

// A closed box mesh (12 triangles) from lo to hi.
std::unique_ptr<Mesh> box(Eigen::Vector3d const& lo, Eigen::Vector3d const& hi) {
  std::vector<Eigen::Vector3d> v;
  for (int k = 0; k < 8; ++k) v.emplace_back(k & 1 ? hi.x() : lo.x(), k & 2 ? hi.y() : lo.y(), k & 4 ? hi.z() : lo.z());
  std::vector<Eigen::Vector3i> f = {{0, 2, 1}, {1, 2, 3}, {4, 5, 6}, {5, 7, 6}, {0, 1, 4}, {1, 5, 4},
                                    {2, 6, 3}, {3, 6, 7}, {0, 4, 2}, {2, 4, 6}, {1, 3, 5}, {3, 7, 5}};
  return std::make_unique<Mesh>(std::move(v), std::move(f));
}

std::unique_ptr<SharedImageSet> pair(int frames) {
  auto set = std::make_unique<SharedImageSet>();
  for (int i = 0; i < frames; ++i) {
    auto m = TypedImage<unsigned short>::create(Eigen::Vector3i(48 - 4 * i, 40, 1), 1);
    for (std::size_t k = 0; k < m->elementCount(); ++k) (*m)[k] = static_cast<unsigned short>(1000 + k % 50);
    m->setSpacing(Eigen::Vector3d(0.18, 0.18, 1), true);
    set->add(std::make_shared<SharedImage>(std::shared_ptr<MemImage>(std::move(m))));
  }
  return set;
}

// A sphere (latitude-longitude triangles) and a box: one mesh of two closed parts, off-centre and asymmetric.
std::unique_ptr<Mesh> sphereAndBox() {
  std::vector<Eigen::Vector3d> v;
  std::vector<Eigen::Vector3i> f;
  Eigen::Vector3d const c(-8, 4, 3);
  double const r = 9;
  int const nLat = 12, nLon = 24;
  v.push_back(c + Eigen::Vector3d(0, 0, r));
  for (int i = 1; i < nLat; ++i)
    for (int j = 0; j < nLon; ++j) {
      double const th = M_PI * i / nLat, ph = 2 * M_PI * j / nLon;
      v.push_back(c + r * Eigen::Vector3d(std::sin(th) * std::cos(ph), std::sin(th) * std::sin(ph), std::cos(th)));
    }
  v.push_back(c + Eigen::Vector3d(0, 0, -r));
  int const south = int(v.size()) - 1;
  auto at = [&](int i, int j) { return 1 + (i - 1) * nLon + j % nLon; };
  for (int j = 0; j < nLon; ++j) f.emplace_back(0, at(1, j), at(1, j + 1));
  for (int i = 1; i + 1 < nLat; ++i)
    for (int j = 0; j < nLon; ++j) {
      f.emplace_back(at(i, j), at(i + 1, j), at(i + 1, j + 1));
      f.emplace_back(at(i, j), at(i + 1, j + 1), at(i, j + 1));
    }
  for (int j = 0; j < nLon; ++j) f.emplace_back(south, at(nLat - 1, j + 1), at(nLat - 1, j));
  std::unique_ptr<Mesh> const b = box(Eigen::Vector3d(4, -12, -6), Eigen::Vector3d(16, 6, 2));
  int const offset = int(v.size());
  v.insert(v.end(), b->vertices().begin(), b->vertices().end());
  for (Eigen::Vector3i const& t : b->faces()) f.emplace_back(t + Eigen::Vector3i::Constant(offset));
  return std::make_unique<Mesh>(std::move(v), std::move(f));
}

// The 5 mm / 5 degree error of the driver's recovery test.
Eigen::Matrix4d const& poseError() {
  static Eigen::Matrix4d const e = Pose::eulerToMat(Eigen::Vector3d(2.9, -2.9, 2.9), Eigen::Vector3d(2.9, -2.9, 2.9));
  return e;
}

// Translation (mm) and rotation angle (degrees) of a rigid matrix.
std::pair<double, double> sizeOf(Eigen::Matrix4d const& m) {
  return {m.block<3, 1>(0, 3).norm(), Eigen::AngleAxisd(Eigen::Matrix3d(m.block<3, 3>(0, 0))).angle() * 180 / M_PI};
}

class FrontEndTest : public Tessarin::Test::ShaderRepositoryTest {};

// Runs a simulation and hands over its projections (null when it fails).
std::unique_ptr<SharedImageSet> simulate(ConeBeamSimulation& sim) {
  sim.compute();
  if (sim.status() != Algorithm::Success) return nullptr;
  OwningDataList simulated = sim.takeOutput();
  return simulated.extractFirstImage();
}

TEST_F(FrontEndTest, MeshRegistrationHandsOutItsSyntheticCtOnce) {
  TESSARIN_REQUIRE_GL();
  auto shotSet = shots(trueGeometry(), 2, 16, 16);
  auto mesh = box(Eigen::Vector3d(-8, -6, -5), Eigen::Vector3d(8, 6, 5));
  auto other = box(Eigen::Vector3d(0, 0, 0), Eigen::Vector3d(1, 1, 1));
  auto second = shots(trueGeometry(), 2, 16, 16);
  struct Case {
    char const* what;
    DataList data;
    bool ok;
  };
  std::vector<Case> const cases = {
      {"mesh and shots", DataList{mesh.get(), shotSet.get()}, true},
      {"a third item", DataList{mesh.get(), shotSet.get(), second.get()}, false},
      {"two shot sets", DataList{shotSet.get(), second.get()}, false},
      {"two meshes", DataList{mesh.get(), other.get()}, false},
  };
  for (Case const& c : cases) EXPECT_EQ(Mesh2D3DRegistrationAlgorithm::createCompatible(c.data, nullptr), c.ok) << c.what;

  OwningDataList first;  // outlives the algorithm, as the host's data does
  Algorithm* made = nullptr;
  ASSERT_TRUE(Mesh2D3DRegistrationAlgorithm::createCompatible(DataList{mesh.get(), shotSet.get()}, &made));
  std::unique_ptr<Algorithm> algo(made);
  auto& reg = static_cast<Mesh2D3DRegistrationAlgorithm&>(*algo);
  SharedImageSet* ct = reg.m_syntheticCTAlgorithm.reference();
  ASSERT_NE(ct, nullptr);
  EXPECT_EQ(reg.m_registration.registrationVolume(), ct);
  // Made by the first prepare, not at creation: nothing to hand out before it.
  EXPECT_TRUE(ct->empty());
  EXPECT_TRUE(reg.takeOutput().empty());
  ASSERT_TRUE(reg.m_registration.prepare());
  ASSERT_EQ(ct->size(), 1);
  EXPECT_GT(ct->get(0)->mem()->descriptor().size().minCoeff(), 10);
  // The pose record starts from the synthetic CT's frame, as it does for a volume given at creation.
  auto const* stash = ct->components().get<TransformationStashDataComponent>();
  ASSERT_NE(stash, nullptr);
  ASSERT_NE(stash->matrices("xray2d3d__orig"), nullptr);
  ASSERT_EQ(stash->matrices("xray2d3d__orig")->size(), 1u);
  EXPECT_TRUE(stash->matrices("xray2d3d__orig")->at(0).isApprox(ct->get(0)->matrix(), 1e-12));

  // The embedded driver's failure is this algorithm's failure.
  reg.m_registration.p_initializationMode = XRay2D3DRegistrationAlgorithm::Custom;
  reg.compute();
  EXPECT_NE(reg.status(), Algorithm::Success);
  EXPECT_EQ(reg.status(), reg.m_registration.status());

  first = reg.takeOutput();
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0], ct);
  EXPECT_TRUE(reg.takeOutput().empty());
  EXPECT_FALSE(reg.survivesDataDeletion(ct));
  EXPECT_FALSE(reg.survivesDataDeletion(shotSet.get()));
}

TEST_F(FrontEndTest, BiplanarPairIsConvertedWithoutTouchingIt) {
  TESSARIN_REQUIRE_GL();
  auto vol = volume();
  vol->setModality(Data::CT);
  auto two = pair(2), three = pair(3);
  EXPECT_TRUE(Eos2D3DRegistrationAlgorithm::createCompatible(DataList{vol.get(), two.get()}, nullptr));
  EXPECT_FALSE(Eos2D3DRegistrationAlgorithm::createCompatible(DataList{vol.get(), three.get()}, nullptr));
  EXPECT_FALSE(Eos2D3DRegistrationAlgorithm::createCompatible(DataList{two.get()}, nullptr));

  OwningDataList out;  // outlives the algorithm, as the host's data does
  Eos2D3DRegistrationAlgorithm reg(*two, *vol);
  EXPECT_EQ(ConeBeamMetadata::get(*two), nullptr);  // the pair itself stays plain
  ASSERT_NE(ConeBeamMetadata::get(reg.shots()), nullptr);
  EXPECT_TRUE(reg.shotsWithGeomGeom().useFanBeam);
  EXPECT_EQ(reg.numShots(), 2);
  // The shots read the pair's pixels until prepare gives them a copy of their own.
  auto pixelsOfPair = [&](SharedImage const* frame) {
    return frame->mem() == two->get(0)->mem() || frame->mem() == two->get(1)->mem();
  };
  EXPECT_TRUE(pixelsOfPair(reg.shots().get(0)));
  EXPECT_TRUE(pixelsOfPair(reg.shots().get(1)));
  ASSERT_TRUE(reg.prepare());
  for (int i = 0; i < 2; ++i) EXPECT_FALSE(pixelsOfPair(reg.shots().get(i))) << i;
  // An edit of the pair in place does not reach them: the wider frame is the first shot.
  double const before = reg.shots().get(0)->mem()->valueAt(3, 2);
  EXPECT_EQ(before, two->get(0)->mem()->valueAt(3, 2));
  two->get(0)->mem()->setElementFromDouble(2 * 48 + 3, before + 7);
  EXPECT_EQ(reg.shots().get(0)->mem()->valueAt(3, 2), before);
  two->setSelection(Selection({1}, 1));
  EXPECT_EQ(reg.shots().selection().selectedIndices(), (std::vector<int>{1}));
  EXPECT_EQ(reg.shots().focus(), 1);
  // The converted set belongs to the algorithm and is handed out once.
  SharedImageSet* converted = &reg.shots();
  out = reg.takeOutput();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0], converted);
}

TEST_F(FrontEndTest, SimulatedBiplanarPairRegisters) {
  TESSARIN_REQUIRE_GL();
  // The phantom at 4 mm voxels fills the biplanar field (about 440 x 324 mm); 64 x 48 pixels of photon counts,
  // the simulation's default output.
  auto vol = volume();
  vol->setModality(Data::CT);
  vol->get(0)->mem()->setSpacing(Eigen::Vector3d::Constant(4), true);
  ConeBeamSimulation sim(*vol->get(0), nullptr);
  sim.p_geometryPreset = ConeBeamSimulation::EOS;
  sim.p_width = 64;
  sim.p_height = 48;
  std::unique_ptr<SharedImageSet> pair = simulate(sim);
  ASSERT_TRUE(pair);
  ASSERT_GT(ConeBeamMetadata::get(*pair)->p_i0.value(), 0);

  Eos2D3DRegistrationAlgorithm reg(*pair, *vol);
  // The converted set keeps the intensity model: its DRRs are photon counts as its frames are.
  EXPECT_EQ(ConeBeamMetadata::get(reg.shots())->p_i0.value(), ConeBeamMetadata::get(*pair)->p_i0.value());
  ConeBeamGeometry& G = reg.shotsWithGeomGeom();
  ASSERT_TRUE(G.useFanBeam);
  Eigen::Matrix4d const truth = G.isoMatrix();
  G.setIsoMatrix(truth * poseError());
  reg.geometryChanged.emitSignal();
  reg.compute();
  ASSERT_EQ(reg.status(), Algorithm::Success);
  auto const [mm, deg] = sizeOf(truth.inverse() * G.isoMatrix());
  EXPECT_LT(mm, 1.0);
  EXPECT_LT(deg, 1.0);
}

TEST_F(FrontEndTest, SphereAndBoxMeshRegistersThroughItsSyntheticCt) {
  TESSARIN_REQUIRE_GL();
  auto mesh = sphereAndBox();
  // The shots: the simulation's projections of the mesh's synthetic CT along the true geometry (64^2, 2 views).
  SyntheticCTFromMeshAlgorithm ct(mesh.get(), nullptr);
  ct.compute();
  ASSERT_EQ(ct.status(), Algorithm::Success);
  OwningDataList made = ct.takeOutput();
  std::unique_ptr<SharedImageSet> ctSet = made.extractFirstImage();
  ASSERT_TRUE(ctSet);
  auto reference = shots(trueGeometry(), 2, 64, 64);
  ConeBeamSimulation sim(*ctSet->get(0), reference.get());
  sim.p_projType = ConeBeamSimulation::LogAttenuation;
  sim.p_frames = 2;
  sim.p_width = 64;
  sim.p_height = 64;
  std::unique_ptr<SharedImageSet> shotSet = simulate(sim);
  ASSERT_TRUE(shotSet);
  shotSet->setModality(Data::XRAY);

  Mesh2D3DRegistrationAlgorithm reg(*shotSet, *mesh);
  XRay2D3DRegistrationAlgorithm& driver = reg.m_registration;
  driver.shotsWithGeomGeom().setIsoMatrix(poseError());
  driver.geometryChanged.emitSignal();
  reg.compute();
  ASSERT_EQ(reg.status(), Algorithm::Success);
  auto const [mm, deg] = sizeOf(driver.shotsWithGeomGeom().isoMatrix());
  EXPECT_LT(mm, 1.0);
  EXPECT_LT(deg, 1.0);
  EXPECT_NE(driver.volume().components().get<TransformationStashDataComponent>()->matrices("xray2d3d__reg"), nullptr);
}

}  // namespace
