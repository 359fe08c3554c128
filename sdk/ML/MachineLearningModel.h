#pragma once
// "ML.MachineLearningModel": applies the model named by "configPath" to every image of its input set and
// outputs one float image set of the same frames and shapes. The runner here knows one model kind, a fixed
// linear filter stored as text (a stand-in for a real inference runtime, which would load a network file,
// run it on a device and map tensors to image frames):
//   tessarin-linear-filter 1
//   size KX KY KZ            odd extents, each 1..15
//   weights w_0 ... w_(KX*KY*KZ-1)    x fastest, then y, then z
//   bias B
// out(p) = B + sum_k w_k in(p + k - K/2), neighbours outside the image clamped to the edge; each channel
// alone. Errors (missing or malformed file, a second image set, no input) set status 1 or 2, log a line in
// "ML.MachineLearningModel" and output nothing. Tests: tests/sdk/HostPlugins/MachineLearningModelTest, tests/reconstruction/MLVolumeInferenceTest.
#include "Core/Parameter.h"
#include "Lib/Algorithm.h"
#include "Lib/AlgorithmFactory.h"
#include "Lib/DataList.h"

#include <memory>
#include <string>
#include <vector>

namespace Tessarin {
class SharedImageSet;
}

namespace Tessarin::ML {

struct LinearFilterModel {
  int size[3] = {1, 1, 1};
  std::vector<double> weights;
  double bias = 0.0;
};

/// Reads a model file; false with a reason in `error`.
bool readLinearFilterModel(std::string const& path, LinearFilterModel& model, std::string& error);

class MachineLearningModel : public Algorithm {
public:
  explicit MachineLearningModel(SharedImageSet* input);

  static bool createCompatible(DataList const& data, Algorithm** a);

  void compute() override;
  OwningDataList takeOutput() override;

  Parameter<std::string> configPath{"configPath", ""};

private:
  SharedImageSet* m_input;
  std::unique_ptr<SharedImageSet> m_output;
};

/// The host's ML algorithm factory ("ML"), holding "MachineLearningModel".
std::unique_ptr<AlgorithmFactory> createModelAlgorithmFactory();

}  // namespace Tessarin::ML
