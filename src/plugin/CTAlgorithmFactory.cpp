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

// MaxOutputs: the most new data items the algorithm's takeOutput hands over (0: it works on its inputs in
// place; -1: it depends on the data, e.g. a folder's sets). A pipeline refuses a reference past it before
// anything runs, so it must follow takeOutput when that changes.
template <typename T, int MaxOutputs>
void add(AlgorithmFactory& factory, std::string id, std::string menuPath) {
  factory.registerAlgorithm<T>(std::move(id), std::move(menuPath), 0, std::nullopt, MaxOutputs);
}

// The menu order users see. A row without a class is skipped until its algorithm exists.
constexpr std::array<CTAlgorithmFactory::Registration, 29> kTable = {{
    {"ConeBeamGeometry", "CT;Legacy;Cone-beam Geometry", &add<ConeBeamGeometryAlgorithm, 0>},
    {"ConeBeamReconLoaderExtra", "IO;CT;CBCT Raw Folder", &add<ConeBeamReconLoaderExtra, -1>},
    {"ConeBeamGeometryAlgorithm", "CT;Geometry", &add<GeometryAlgorithm, 0>},
    {"ConeBeamCalibration", "CT;Cone-beam Calibration", &add<ConeBeamCalibration, 0>},
    // A bead-phantom sweep with known geometry, to try and test the calibration.
    {"ConeBeamCalibrationSimulationAlgorithm", "CT;Cone-beam Calibration Simulation",
     &add<ConeBeamCalibrationSimulationAlgorithm, -1>},
    {"ProjectionPreProcessing", "CT;Projection Preprocessing", &add<ProjectionPreProcessingAlgorithm, 1>},
    {"ConvertToConeBeamData", "CT;Convert to Cone-beam Projections", &add<ConvertToConeBeamData, 1>},
    {"CombineConeBeamData", "CT;Combine Cone-beam Data", &add<CombineConeBeamData, 1>},
    {"CopyConeBeamGeometryAlgorithm", "CT;Copy Cone-Beam Geometry", &add<CopyConeBeamGeometryAlgorithm, 0>},
    {"SheppLogan", "CT;Shepp-Logan Phantom", &add<SheppLogan, 1>},
    {"RadonTransform", "CT;Radon Transform", &add<RadonTransformAlgorithm, 1>},
    {"ConeBeamSimulation", "CT;Cone-beam Simulation", &add<ConeBeamSimulation, 1>},
    {"BeamHardeningCompensation", "CT;Beam Hardening Compensation", &add<BeamHardeningCompensation, -1>},
    {"MetalArtifactReduction", "CT;Metal Artifact Reduction", &add<MetalArtifactReduction, 3>},
    {"GeometrySelfCalibration", "CT;Geometry Self-calibration", &add<GeometrySelfCalibration, 0>},
    {"Reconstruction", "CT;CT Reconstruction", &add<ReconstructionAlgorithm, 1>},
    {"AutoFocusMotionCompensationAlgorithm", "CT;Auto Focus Motion Compensation Algorithm", &add<AutoFocusMotionCompensationAlgorithm, 0>},
    {"RingArtifactReduction", "CT;Ring Artifact Reduction", &add<RingArtifactReduction, 1>},
    {"HUCalibration", "CT;Hounsfield Calibration", &add<HUCalibrationAlgorithm, 1>},
    {"CBCTPostProcessing", "CT;Post Processing", &add<CBCTPostProcessing, 1>},
    {"Gl2D3DRegistration", "CT;Advanced;2D-3D Registration", &add<Gl2D3DRegistration, 0>},
    {"Eos2D3DRegistration", "CT;EOS 2D-3D Registration", &add<Eos2D3DRegistrationAlgorithm, 1>},
    {"XRay2D3DRegistration", "CT;XRay 2D-3D Registration", &add<XRay2D3DRegistrationAlgorithm, 1>},
    {"SyntheticCTFromMesh", "CT;Synthetic CT From Mesh", &add<SyntheticCTFromMeshAlgorithm, 1>},
    {"Mesh2D3DRegistration", "CT;Mesh 2D-3D Registration", &add<Mesh2D3DRegistrationAlgorithm, 2>},
    {"GridBasedDistortionCorrection", "CT;Grid Based Distortion Correction", &add<GridBasedDistortionCorrection, 3>},
    {"ProjectionMatrixIoAlgorithm", "CT;Projection Matrix IO Algorithm", &add<ProjectionMatrixIoAlgorithm, 0>},
    // Simulated acquisitions (the demo, scripted runs) reach the forward projection by this id.
    {"ConeBeamForward", "CT;Cone-beam Forward Projection", &add<ConeBeamForwardAlgorithm, 1>},
    {"SpectralXRaySimulation", "CT;Spectral X-ray Simulation", &add<SpectralXRaySimulation, 1>},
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
