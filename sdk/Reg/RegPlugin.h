#pragma once
// Host plug-in "Tessarin.Reg": image registration services of the host.
#include "Core/PluginBase.h"

namespace Tessarin::Reg {

class RegPlugin : public PluginBase {
public:
  static char const* id();
  std::string author() const override;
  std::string description() const override;
  int init() override;
};

}  // namespace Tessarin::Reg
