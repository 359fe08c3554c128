#pragma once
// Per-set display options of cone-beam data. Id "ConeBeamDisplayOptions".
#include "Core/Parameter.h"
#include "Lib/DataComponent.h"

namespace Tessarin::CT {

class ConeBeamDisplayOptions : public DataComponent<ConeBeamDisplayOptions> {
public:
  enum RenderMode3d : int { None = 0, Source = 1, Frustum = 2, Full = 3 };

  ConeBeamDisplayOptions() = default;
  ConeBeamDisplayOptions(ConeBeamDisplayOptions const& other) = default;
  ConeBeamDisplayOptions& operator=(ConeBeamDisplayOptions const& other) = default;
  bool operator==(ConeBeamDisplayOptions const& other) const {
    return renderMode3d.value() == other.renderMode3d.value() && renderSource.value() == other.renderSource.value() &&
           sliceOpacity.value() == other.sliceOpacity.value();
  }

  std::string id() const override { return "ConeBeamDisplayOptions"; }

  Parameter<RenderMode3d> renderMode3d{"renderMode3d", Full, this};
  Parameter<bool> renderSource{"renderSource", true, this};
  Parameter<double> sliceOpacity{"sliceOpacity", 1.0, this};
};

}  // namespace Tessarin::CT
