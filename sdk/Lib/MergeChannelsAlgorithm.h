#pragma once
// Stacks the channels of several image sets into one set: frame i of the output holds, in input order, every
// channel of frame i of every input. All inputs need the same number of frames and the same frame sizes;
// the output takes the pixel type, intensity mapping, spacing and pose of the first input's frames and holds
// CPU images. Status 0, or 2 for inputs that do not match (nothing handed out).
// Tests: tests/ml/HostStandInsTest.
#include "Lib/Algorithm.h"

#include <memory>
#include <vector>

namespace Tessarin {

class SharedImageSet;

class MergeChannelsAlgorithm : public Algorithm {
public:
  /// The sets are borrowed and must outlive compute.
  explicit MergeChannelsAlgorithm(std::vector<SharedImageSet const*> inputs);
  ~MergeChannelsAlgorithm() override;

  void compute() override;
  OwningDataList takeOutput() override;

private:
  std::vector<SharedImageSet const*> m_inputs;
  std::unique_ptr<SharedImageSet> m_output;
};

}  // namespace Tessarin
