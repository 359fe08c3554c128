#pragma once
// Host plug-in "Tessarin.ML": machine-learning pipelines; keeps the factory of C++ operations and hands the
// host the model runner "ML.MachineLearningModel".
#include "Lib/Plugin/TessarinLibPlugin.h"

namespace Tessarin::ML {

class MLPlugin : public TessarinLibPlugin {
public:
  static char const* id();
  std::string author() const override;
  std::string description() const override;
  int init() override;
};

}  // namespace Tessarin::ML
