#pragma once
// Host plug-in "Tessarin.Seg": segmentation services of the host.
#include "Core/PluginBase.h"

namespace Tessarin::Seg {

class SegPlugin : public PluginBase {
public:
  static char const* id();
  std::string author() const override;
  std::string description() const override;
  int init() override;
};

}  // namespace Tessarin::Seg
