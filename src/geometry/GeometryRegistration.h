#pragma once
// Registration of the cone-beam data components with the host's data-component factory, in this order:
// "ConeBeamMetadata", "CT.Detector", "CT.Source", "DetectorPropertiesDataComponent", "ConeBeamDisplayOptions".
// Called once from the plug-in's initialisation, after the GL objects and before the ML operations.
namespace Tessarin::CT {

void registerGeometryDataComponents();

}  // namespace Tessarin::CT
