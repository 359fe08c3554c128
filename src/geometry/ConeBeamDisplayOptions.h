#pragma once
// How a cone-beam projection set is drawn in 3-D views: which frames and parts of the geometry
// ("renderMode3d"), whether source points are drawn ("renderSource") and the opacity of the projection
// images ("sliceOpacity"). A data component of the set, saved and loaded with it. A loaded mode outside
// 0..6 or an opacity outside 0..1 is clamped, with a warning in "CT.ConeBeamDisplay.Controller".
#include "Core/Parameter.h"
#include "Lib/DataComponent.h"

namespace Tessarin {
class SharedImageSet;
}

namespace Tessarin::CT {

class ConeBeamDisplayOptions : public DataComponent<ConeBeamDisplayOptions> {
public:
  enum RenderMode3d : int { Off = 0, Outline = 1, Trajectory = 2, Image = 3, Selection = 4, Everything = 5, Images = 6 };

  ConeBeamDisplayOptions() = default;
  explicit ConeBeamDisplayOptions(SharedImageSet const&) {}
  ConeBeamDisplayOptions(ConeBeamDisplayOptions const& other);
  ConeBeamDisplayOptions& operator=(ConeBeamDisplayOptions const& other);
  bool operator==(ConeBeamDisplayOptions const& other) const;

  std::string id() const override { return "ConeBeamDisplayOptions"; }
  void configure(Properties const* p) override;

  /// The options of the set's list: the existing component, else a new default one added to the list.
  static ConeBeamDisplayOptions& getOrCreate(DataComponentList& list);

  Parameter<RenderMode3d> renderMode3d{"renderMode3d", Image, this};
  Parameter<bool> renderSource{"renderSource", true, this};
  Parameter<double> sliceOpacity{"sliceOpacity", 1.0, this};
};

}  // namespace Tessarin::CT
