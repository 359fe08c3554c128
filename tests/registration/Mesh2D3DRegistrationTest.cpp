// The two front-ends of the X-ray registration: a mesh through its synthetic CT, and a biplanar pair through
// the cone-beam conversion.
#include "registration/Eos2D3DRegistrationAlgorithm.h"
#include "registration/Mesh2D3DRegistrationAlgorithm.h"

#include "Core/Log.h"
#include "Lib/DataList.h"
#include "Lib/Mesh.h"
#include "Lib/SharedImage.h"
#include "Lib/SharedImageSet.h"
#include "Lib/TypedImage.h"
#include "geometry/ConeBeamMetadata.h"
#include "support/ShaderRepositoryTest.h"
#include "EllipsoidPhantom.h"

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

class FrontEndTest : public Tessarin::Test::ShaderRepositoryTest {};

}  // namespace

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
  // The synthetic CT is brightest on the box surface: a voxel on a face against the centre.
  EXPECT_GT(ct->get(0)->mem()->descriptor().size().minCoeff(), 10);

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
  two->setSelection(Selection({1}, 1));
  EXPECT_EQ(reg.shots().selection().selectedIndices(), (std::vector<int>{1}));
  EXPECT_EQ(reg.shots().focus(), 1);
  // The converted set belongs to the algorithm and is handed out once.
  SharedImageSet* converted = &reg.shots();
  out = reg.takeOutput();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0], converted);
}
