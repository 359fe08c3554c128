/*
 * Marks image sets as cone-beam data and recognises them again through the same three things: the
 * metadata component, the modality and the "topDown" property. The remaining functions only
 * forward to the get and getOrCreate of the component classes.
 */
#include "geometry/ConeBeamUtils.h"

#include "Core/Properties.h"
#include "Lib/SharedImageSet.h"
#include "geometry/ConeBeamMetadata.h"
#include "geometry/DetectorPropertiesDataComponent.h"

namespace Tessarin::CT::Utils {

bool isConeBeamData(SharedImageSet const& set) {
  if (!ConeBeamMetadata::get(set))
    return false;
  if (set.modality() != Data::XRAY)
    return false;
  // Preset to true so that a set without the property passes; only a stored false rejects it.
  bool topDown = true;
  set.properties()->param("topDown", topDown);
  return topDown;
}

// Writes just what isConeBeamData() tests, so change the two together. Metadata already on the set
// is kept.
ConeBeamMetadata& makeConeBeamData(SharedImageSet& set) {
  set.properties()->setParam("topDown", true);
  set.setModalityOverride(Data::XRAY);
  return set.components().getOrCreate<ConeBeamMetadata>();
}

std::unique_ptr<SharedImageSet> makeConeBeamData() {
  auto set = std::make_unique<SharedImageSet>();
  makeConeBeamData(*set);
  return set;
}

ConeBeamMetadata* getConeBeamMetadata(SharedImageSet& set) { return ConeBeamMetadata::get(set); }
ConeBeamMetadata const* getConeBeamMetadata(SharedImageSet const& set) { return ConeBeamMetadata::get(set); }

DetectorPropertiesDataComponent& createCurvedDetectorDataComponent(SharedImageSet& set) {
  return DetectorPropertiesDataComponent::getOrCreate(set);
}

DetectorPropertiesDataComponent* getCurvedDetectorDataComponent(SharedImageSet& set) {
  return DetectorPropertiesDataComponent::get(set);
}

DetectorPropertiesDataComponent const* getCurvedDetectorDataComponent(SharedImageSet const& set) {
  return DetectorPropertiesDataComponent::get(set);
}

}  // namespace Tessarin::CT::Utils
