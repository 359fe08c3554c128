/*
 * Gives the display options their value semantics and their loading: copying and comparing go
 * through the values of the three parameters, and configure() lets the base class read the stored
 * properties before it applies the limits to what was read.
 */
#include "geometry/ConeBeamDisplayOptions.h"

#include <algorithm>
#include <cmath>

#include "Core/Log.h"

namespace Tessarin::CT {

ConeBeamDisplayOptions::ConeBeamDisplayOptions(ConeBeamDisplayOptions const& other) : DataComponent(other) {
  *this = other;
}

ConeBeamDisplayOptions& ConeBeamDisplayOptions::operator=(ConeBeamDisplayOptions const& other) {
  // Only the values are carried over, because each parameter was constructed with a pointer to its
  // own component.
  renderMode3d.setValue(other.renderMode3d.value());
  renderSource.setValue(other.renderSource.value());
  sliceOpacity.setValue(other.sliceOpacity.value());
  return *this;
}

bool ConeBeamDisplayOptions::operator==(ConeBeamDisplayOptions const& other) const {
  return renderMode3d.value() == other.renderMode3d.value() && renderSource.value() == other.renderSource.value() &&
         sliceOpacity.value() == other.sliceOpacity.value();
}

void ConeBeamDisplayOptions::configure(Properties const* p) {
  DataComponent::configure(p);
  int const mode = static_cast<int>(renderMode3d.value());
  if (mode < Off || mode > Images) {
    int const clamped = std::clamp(mode, static_cast<int>(Off), static_cast<int>(Images));
    Log::warn("CT.ConeBeamDisplay.Controller", "renderMode3d {} is out of range 0 to 6; using {}", mode, clamped);
    renderMode3d.setValue(static_cast<RenderMode3d>(clamped));
  }
  double const opacity = sliceOpacity.value();
  // Written as a negated range test so that NaN, which fails both comparisons, gets in here too.
  // std::clamp would hand a NaN back, so it is replaced by 1.0; 1.7 also becomes 1.0 and -0.2
  // becomes 0.0.
  if (!(opacity >= 0.0 && opacity <= 1.0)) {
    double const clamped = std::isnan(opacity) ? 1.0 : std::clamp(opacity, 0.0, 1.0);
    Log::warn("CT.ConeBeamDisplay.Controller", "sliceOpacity {} is out of range 0 to 1; using {}", opacity, clamped);
    sliceOpacity.setValue(clamped);
  }
}

ConeBeamDisplayOptions& ConeBeamDisplayOptions::getOrCreate(DataComponentList& list) {
  return list.getOrCreate<ConeBeamDisplayOptions>();
}

}  // namespace Tessarin::CT
