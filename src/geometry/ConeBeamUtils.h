#pragma once
// Recognising, marking and reaching cone-beam projection sets. A set is cone-beam data when it carries a
// ConeBeamMetadata (exact type), reports modality X-ray and its "topDown" property is true or absent.
// Tests: tests/geometry/GeometryUtilsTest.cpp.
#include <memory>

namespace Tessarin {
class SharedImageSet;
}

namespace Tessarin::CT {

class ConeBeamMetadata;
class DetectorPropertiesDataComponent;

namespace Utils {

bool isConeBeamData(SharedImageSet const& set);
/// Marks the set ("topDown" true, modality X-ray) and returns its metadata, added when absent.
ConeBeamMetadata& makeConeBeamData(SharedImageSet& set);
/// A new, empty, marked set.
std::unique_ptr<SharedImageSet> makeConeBeamData();

ConeBeamMetadata* getConeBeamMetadata(SharedImageSet& set);
ConeBeamMetadata const* getConeBeamMetadata(SharedImageSet const& set);
DetectorPropertiesDataComponent& createCurvedDetectorDataComponent(SharedImageSet& set);
DetectorPropertiesDataComponent* getCurvedDetectorDataComponent(SharedImageSet& set);
DetectorPropertiesDataComponent const* getCurvedDetectorDataComponent(SharedImageSet const& set);

}  // namespace Utils

}  // namespace Tessarin::CT
