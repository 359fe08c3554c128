#pragma once
// How an image set is drawn in 2-D views: intensity window (level and width; width 0 means the frame's own
// range, "not initialised"), opacity, masking mode (0 the whole image, 1 only the pixels inside the
// frame's mask) and an optional transfer function (colour and alpha over the window). Kept in the set's
// data-component list.
#include "Core/Parameter.h"
#include "Lib/DataComponent.h"
#include "Lib/TransferFunction.h"

namespace Tessarin {

class DisplayOptions2d : public DataComponent<DisplayOptions2d> {
public:
  DisplayOptions2d() = default;
  DisplayOptions2d(DisplayOptions2d const&) = default;
  DisplayOptions2d& operator=(DisplayOptions2d const& o) {
    p_level.setValue(o.p_level.value());
    p_window.setValue(o.p_window.value());
    p_alpha.setValue(o.p_alpha.value());
    p_maskingMode.setValue(o.p_maskingMode.value());
    m_transferFunction = o.m_transferFunction;
    return *this;
  }
  bool operator==(DisplayOptions2d const& o) const {
    return p_level.value() == o.p_level.value() && p_window.value() == o.p_window.value() &&
           p_alpha.value() == o.p_alpha.value() && p_maskingMode.value() == o.p_maskingMode.value() &&
           m_transferFunction == o.m_transferFunction;
  }
  std::string id() const override { return "DisplayOptions2d"; }

  Parameter<double> p_level{"level", 0.0, this};
  Parameter<double> p_window{"window", 0.0, this};
  Parameter<double> p_alpha{"alpha", 1.0, this};
  Parameter<int> p_maskingMode{"maskingMode", 0, this};

  void setMaskingMode(int mode) { p_maskingMode.setValue(mode); }
  int maskingMode() const { return p_maskingMode.value(); }
  /// Whether a window was set (by the user or auto-windowing).
  bool isWindowingInitialized() const { return p_window.value() > 0; }
  TransferFunction& transferFunction() { return m_transferFunction; }
  TransferFunction const& transferFunction() const { return m_transferFunction; }

private:
  TransferFunction m_transferFunction;
};

}  // namespace Tessarin
