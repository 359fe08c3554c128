// Histogram clustering of two- and three-level volumes with noise: labels ascend with intensity, every voxel
// takes its level's label, a flat volume reports one cluster, and bad settings are refused.
#include "Seg/HistogramIntensityClusteringAlgorithm.h"

#include "Lib/SharedImageSet.h"
#include "Lib/TypedImage.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

namespace Tessarin {
namespace {

// Voxel i holds values[i % values.size()] plus noise, so a test can work out a voxel's true level
// from its index alone. The fixed seed makes the volume the same on each run, and a noise of 0
// gives the exact levels.
std::unique_ptr<SharedImageSet> levels(std::vector<double> const& values, double noise, Eigen::Vector3i size) {
  std::mt19937 rng(5);
  std::uniform_real_distribution<double> u(-noise, noise);
  auto img = TypedImage<float>::create(size, 1);
  for (std::size_t i = 0; i < img->elementCount(); ++i) img->pointer()[i] = float(values[i % values.size()] + u(rng));
  auto set = std::make_unique<SharedImageSet>();
  set->add(std::make_shared<SharedImage>(std::shared_ptr<MemImage>(std::move(img))));
  return set;
}

TEST(HistogramIntensityClustering, LabelsFollowTheLevels) {
  struct Case {
    std::vector<double> values;
    int clusters;
  };
  // Air and water; air, water and bone in unequal shares.
  for (Case c : {Case{{0.0, 0.02}, 2}, Case{{0.0, 0.02, 0.02, 0.02, 0.05}, 3}}) {
    // The volume has 720 voxels. The five-value pattern repeats 144 times, giving 144 voxels at 0,
    // 432 at 0.02 and 144 at 0.05. Noise of at most 0.002 keeps the levels from overlapping.
    auto set = levels(c.values, 0.002, {10, 9, 8});
    HistogramIntensityClusteringAlgorithm algorithm(set.get());
    algorithm.numClusters.setValue(c.clusters);
    algorithm.compute();
    ASSERT_EQ(algorithm.status(), Algorithm::Success);
    std::vector<int> want;
    for (int i = 1; i <= c.clusters; ++i) want.push_back(i);
    EXPECT_EQ(algorithm.clusterLabels(), want);
    OwningDataList out = algorithm.takeOutput();
    ASSERT_EQ(out.size(), 1u);
    // The pointer refers to an element of out, so out has to stay alive while the labels are read.
    auto* labels = dynamic_cast<SharedImageSet*>(out[0]);
    ASSERT_NE(labels, nullptr);
    MemImage const* l = labels->img(0)->mem();
    // Sorting and dropping repeats turns a level into its expected label, its position counted
    // from 1. For {0, 0.02, 0.02, 0.02, 0.05}, voxel 4 has level 0.05, which sits at index 2 and
    // so must carry label 3. Exact comparison in the search works because level is copied from the
    // same values.
    std::vector<double> sorted = c.values;
    std::sort(sorted.begin(), sorted.end());
    sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
    for (std::size_t i = 0; i < l->elementCount(); ++i) {
      double level = c.values[i % c.values.size()];
      int rank = int(std::find(sorted.begin(), sorted.end(), level) - sorted.begin()) + 1;
      ASSERT_EQ(l->elementAsDouble(i), rank) << i;
    }
  }
}

TEST(HistogramIntensityClustering, FlatVolumeHasOneClusterAndBadInputIsRefused) {
  auto flat = levels({3.0}, 0.0, {4, 4, 4});
  HistogramIntensityClusteringAlgorithm algorithm(flat.get());
  // The cluster count is left at its default here: finding a single cluster is a successful
  // result.
  algorithm.compute();
  EXPECT_EQ(algorithm.status(), Algorithm::Success);
  EXPECT_EQ(algorithm.clusterLabels().size(), 1u);

  // A null input is accepted by the constructor and refused by compute, after which the output
  // list is empty.
  HistogramIntensityClusteringAlgorithm none(nullptr);
  none.compute();
  EXPECT_EQ(none.status(), Algorithm::UnusableInput);
  EXPECT_EQ(none.takeOutput().size(), 0u);

  auto two = levels({0.0, 1.0}, 0.0, {4, 4, 4});
  HistogramIntensityClusteringAlgorithm one(two.get());
  // Asking for one cluster is refused even on a volume with two clean levels, unlike ending up
  // with one on flat data.
  one.numClusters.setValue(1);
  one.compute();
  EXPECT_EQ(one.status(), Algorithm::UnusableInput);
}

}  // namespace
}  // namespace Tessarin
