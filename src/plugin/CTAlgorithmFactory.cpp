#include "plugin/CTAlgorithmFactory.h"

#include "Lib/IO/TessarinFile.h"
#include "calibration/geometric/ConeBeamCalibration.h"
#include "calibration/distortion/GridBasedDistortionCorrection.h"
#include "calibration/simulation/ConeBeamCalibrationSimulationAlgorithm.h"
#include "corrections/beamhardening/BeamHardeningCompensation.h"
#include "reconstruction/hu/HUCalibrationAlgorithm.h"
#include "corrections/metal/MetalArtifactReduction.h"
#include "corrections/ring/RingArtifactReduction.h"
#include "geometry/CombineConeBeamData.h"
#include "geometry/ConeBeamGeometryAlgorithm.h"
#include "geometry/ConeBeamDataLoader.h"
#include "geometry/CopyConeBeamGeometryAlgorithm.h"
#include "geometry/GeometryAlgorithm.h"
#include "io/ConeBeamReconLoader.h"
#include "io/ConvertToConeBeamData.h"
#include "geometry/ProjectionMatrixIoAlgorithm.h"
#include "preprocessing/ProjectionPreProcessingAlgorithm.h"
#include "reconstruction/CBCTPostProcessing.h"
#include "reconstruction/ReconstructionAlgorithm.h"
#include "registration/AutoFocusMotionCompensationAlgorithm.h"
#include "registration/Eos2D3DRegistrationAlgorithm.h"
#include "registration/GeometrySelfCalibration.h"
#include "registration/Gl2D3DRegistration.h"
#include "registration/Mesh2D3DRegistrationAlgorithm.h"
#include "registration/XRay2D3DRegistrationAlgorithm.h"
#include "simulation/ConeBeamForwardAlgorithm.h"
#include "simulation/ConeBeamSimulation.h"
#include "simulation/RadonTransformAlgorithm.h"
#include "simulation/SheppLogan.h"
#include "simulation/SyntheticCTFromMeshAlgorithm.h"
#include "simulation/spectral/SpectralXRaySimulation.h"

#include <array>

namespace Tessarin::CT {

namespace {

template <typename T>
void add(AlgorithmFactory& factory, std::string id, std::string menuPath) {
  factory.registerAlgorithm<T>(std::move(id), std::move(menuPath), 0, std::nullopt);
}

// The menu order users see. A row without a class is skipped until its algorithm exists.
constexpr std::array<CTAlgorithmFactory::Registration, 29> kTable = {{
    {"ConeBeamGeometry", "CT;Legacy;Cone-beam Geometry", &add<ConeBeamGeometryAlgorithm>},
    {"ConeBeamReconLoaderExtra", "IO;CT;CBCT Raw Folder", &add<ConeBeamReconLoaderExtra>},
    {"ConeBeamGeometryAlgorithm", "CT;Geometry", &add<GeometryAlgorithm>},
    {"ConeBeamCalibration", "CT;Cone-beam Calibration", &add<ConeBeamCalibration>},
    // A bead-phantom sweep with known geometry, to try and test the calibration.
    {"ConeBeamCalibrationSimulationAlgorithm", "CT;Cone-beam Calibration Simulation",
     &add<ConeBeamCalibrationSimulationAlgorithm>},
    {"ProjectionPreProcessing", "CT;Projection Preprocessing", &add<ProjectionPreProcessingAlgorithm>},
    {"ConvertToConeBeamData", "CT;Convert to Cone-beam Projections", &add<ConvertToConeBeamData>},
    {"CombineConeBeamData", "CT;Combine Cone-beam Data", &add<CombineConeBeamData>},
    {"CopyConeBeamGeometryAlgorithm", "CT;Copy Cone-Beam Geometry", &add<CopyConeBeamGeometryAlgorithm>},
    {"SheppLogan", "CT;Shepp-Logan Phantom", &add<SheppLogan>},
    {"RadonTransform", "CT;Radon Transform", &add<RadonTransformAlgorithm>},
    {"ConeBeamSimulation", "CT;Cone-beam Simulation", &add<ConeBeamSimulation>},
    {"BeamHardeningCompensation", "CT;Beam Hardening Compensation", &add<BeamHardeningCompensation>},
    {"MetalArtifactReduction", "CT;Metal Artifact Reduction", &add<MetalArtifactReduction>},
    {"GeometrySelfCalibration", "CT;Geometry Self-calibration", &add<GeometrySelfCalibration>},
    {"Reconstruction", "CT;CT Reconstruction", &add<ReconstructionAlgorithm>},
    {"AutoFocusMotionCompensationAlgorithm", "CT;Auto Focus Motion Compensation Algorithm", &add<AutoFocusMotionCompensationAlgorithm>},
    {"RingArtifactReduction", "CT;Ring Artifact Reduction", &add<RingArtifactReduction>},
    {"HUCalibration", "CT;Hounsfield Calibration", &add<HUCalibrationAlgorithm>},
    {"CBCTPostProcessing", "CT;Post Processing", &add<CBCTPostProcessing>},
    {"Gl2D3DRegistration", "CT;Advanced;2D-3D Registration", &add<Gl2D3DRegistration>},
    {"Eos2D3DRegistration", "CT;EOS 2D-3D Registration", &add<Eos2D3DRegistrationAlgorithm>},
    {"XRay2D3DRegistration", "CT;XRay 2D-3D Registration", &add<XRay2D3DRegistrationAlgorithm>},
    {"SyntheticCTFromMesh", "CT;Synthetic CT From Mesh", &add<SyntheticCTFromMeshAlgorithm>},
    {"Mesh2D3DRegistration", "CT;Mesh 2D-3D Registration", &add<Mesh2D3DRegistrationAlgorithm>},
    {"GridBasedDistortionCorrection", "CT;Grid Based Distortion Correction", &add<GridBasedDistortionCorrection>},
    {"ProjectionMatrixIoAlgorithm", "CT;Projection Matrix IO Algorithm", &add<ProjectionMatrixIoAlgorithm>},
    // Simulated acquisitions (the demo, scripted runs) reach the forward projection by this id.
    {"ConeBeamForward", "CT;Cone-beam Forward Projection", &add<ConeBeamForwardAlgorithm>},
    {"SpectralXRaySimulation", "CT;Spectral X-ray Simulation", &add<SpectralXRaySimulation>},
}};

}  // namespace

CTAlgorithmFactory::CTAlgorithmFactory() : AlgorithmFactory("CT", true) {
  // The native data file keeps its format plug-ins for the life of the process: hand over one loader only,
  // however often the factory is made.
  static bool const loaderAdded = (TessarinFile::addPlugin(new ConeBeamDataLoader), true);
  (void)loaderAdded;
  for (Registration const& row : kTable)
    if (row.registerInto) row.registerInto(*this, row.id, row.menuPath);
}

CTAlgorithmFactory::~CTAlgorithmFactory() = default;

std::span<CTAlgorithmFactory::Registration const> CTAlgorithmFactory::registrationTable() { return kTable; }

}  // namespace Tessarin::CT
