#pragma once
// Intensity clustering of an image: k-means on the histogram of the first image of a set (bins weighted by
// their counts, centres started evenly over the value range), then every pixel takes the label of the nearest
// centre. Labels are 1 ... k in ascending order of the centres; clusterLabels() lists those that hold pixels,
// so a flat image reports one. The output is one uint8 label image of the input's size (a set).
// Settings: "numClusters" (2, 2 to 255), "numBins" (256). Tests: tests/sdk/Seg/HistogramIntensityClusteringTest.
#include "Core/Parameter.h"
#include "Lib/Algorithm.h"

#include <memory>
#include <vector>

namespace Tessarin {

class SharedImageSet;

class HistogramIntensityClusteringAlgorithm : public Algorithm {
public:
  explicit HistogramIntensityClusteringAlgorithm(SharedImageSet const* input);

  void compute() override;
  OwningDataList takeOutput() override;

  std::vector<int> const& clusterLabels() const { return m_labels; }
  /// The cluster centres (real values), one per label 1 ... k.
  std::vector<double> const& centres() const { return m_centres; }

  Parameter<int> numClusters{"numClusters", 2};
  Parameter<int> numBins{"numBins", 256};

private:
  SharedImageSet const* m_input;
  std::unique_ptr<SharedImageSet> m_output;
  std::vector<int> m_labels;
  std::vector<double> m_centres;
};

}  // namespace Tessarin
