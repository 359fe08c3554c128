#include "plugin/Registration.h"

#include "plugin/Factory.h"
#include "reconstruction/GlCBCTProjector.h"

namespace Tessarin::CT::Registration {

void registerCTFrameworkComponents() {
  using OperatorFactory = Factory<LinearOperator, SharedImageSet const&, SharedImageSet const&>;
  Singleton<OperatorFactory>::instance().registerType<GlCBCTProjector>(
      "GlCBCTProjector", [](SharedImageSet const& volumes, SharedImageSet const& projections) {
        return std::make_unique<GlCBCTProjector>(volumes, projections);
      });
}

}  // namespace Tessarin::CT::Registration
