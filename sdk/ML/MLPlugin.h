#pragma once
// Host plug-in "Tessarin.ML": machine-learning pipelines; keeps the factory of C++ operations.
#include "Core/PluginBase.h"

namespace Tessarin::ML {

class MLPlugin : public PluginBase {
public:
  static char const* id();
  std::string author() const override;
  std::string description() const override;
  int init() override;
};

}  // namespace Tessarin::ML
