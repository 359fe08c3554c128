#pragma once
// How an image set is drawn in 2-D views: intensity window (level and width; width 0 means the frame's own
// range) and opacity. Kept in the set's data-component list.
#include "Core/Parameter.h"
#include "Lib/DataComponent.h"

namespace Tessarin {

class DisplayOptions2d : public DataComponent<DisplayOptions2d> {
public:
  DisplayOptions2d() = default;
  DisplayOptions2d(DisplayOptions2d const&) = default;
  DisplayOptions2d& operator=(DisplayOptions2d const& o) {
    p_level.setValue(o.p_level.value());
    p_window.setValue(o.p_window.value());
    p_alpha.setValue(o.p_alpha.value());
    return *this;
  }
  bool operator==(DisplayOptions2d const& o) const {
    return p_level.value() == o.p_level.value() && p_window.value() == o.p_window.value() &&
           p_alpha.value() == o.p_alpha.value();
  }
  std::string id() const override { return "DisplayOptions2d"; }

  Parameter<double> p_level{"level", 0.0, this};
  Parameter<double> p_window{"window", 0.0, this};
  Parameter<double> p_alpha{"alpha", 1.0, this};
};

}  // namespace Tessarin
