// One-call execution of an algorithm type: created for the data, configured, computed, its output taken;
// incompatible data and a failing status give nothing.
#include "Lib/AlgorithmUtils.h"

#include "Lib/MorphologicalOperationsAlgorithm.h"
#include "Lib/SharedImageSet.h"
#include "Lib/TypedImage.h"

#include <gtest/gtest.h>

namespace Tessarin {
namespace {

std::unique_ptr<SharedImageSet> singleVoxel() {
  auto img = TypedImage<std::uint8_t>::create(Eigen::Vector3i(5, 5, 1), 1);
  std::fill_n(img->pointer(), img->elementCount(), 0);
  img->pointer()[12] = 1;  // the centre
  auto set = std::make_unique<SharedImageSet>();
  set->add(std::make_shared<SharedImage>(std::shared_ptr<MemImage>(std::move(img))));
  return set;
}

TEST(AlgorithmUtils, ExecuteConfiguresComputesAndHandsOutTheOutput) {
  auto set = singleVoxel();
  Properties p;
  p.setParam("mode", int(MorphologicalOperationsAlgorithm::Dilation));
  p.setParam("opSize", 3);
  auto out = AlgorithmUtils::execute<MorphologicalOperationsAlgorithm>(DataList{set.get()}, p);
  ASSERT_TRUE(out.has_value());
  ASSERT_EQ(out->size(), 1u);
  MemImage const* m = dynamic_cast<SharedImageSet*>((*out)[0])->img(0)->mem();
  // A 3 x 3 dilation of the centre voxel: the 9 voxels around it.
  double sum = 0;
  for (std::size_t i = 0; i < m->elementCount(); ++i) sum += m->elementAsDouble(i);
  EXPECT_EQ(sum, 9.0);
  EXPECT_EQ(m->valueAt(1, 1, 0), 1.0);
  EXPECT_EQ(m->valueAt(0, 0, 0), 0.0);
  EXPECT_EQ(set->img(0)->mem()->valueAt(1, 1, 0), 0.0);  // not in place
}

TEST(AlgorithmUtils, IncompatibleDataAndFailedRunsGiveNothing) {
  auto set = singleVoxel();
  Properties none;
  EXPECT_FALSE(AlgorithmUtils::execute<MorphologicalOperationsAlgorithm>(DataList{}, none).has_value());
  EXPECT_FALSE(
      AlgorithmUtils::execute<MorphologicalOperationsAlgorithm>(DataList{set.get(), set.get()}, none).has_value());
  Properties bad;
  bad.setParam("opSize", 0);  // status 2
  EXPECT_FALSE(AlgorithmUtils::execute<MorphologicalOperationsAlgorithm>(DataList{set.get()}, bad).has_value());
}

}  // namespace
}  // namespace Tessarin
