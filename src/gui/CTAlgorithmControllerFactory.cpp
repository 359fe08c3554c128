/*
 * Maps an Algorithm to the controller that edits it by walking a fixed table from top to bottom. A
 * row pairs a type test with a function that builds the controller, both instantiated from small
 * templates in the anonymous namespace, so adding an algorithm means adding one row. The create
 * method stops at the first row whose test succeeds and calls that row's maker. The makers
 * downcast without a check of their own, so they rely on the test in the same row having run
 * first. The order of the rows matters wherever one listed class derives from another.
 */
#include "gui/CTAlgorithmControllerFactory.h"

#include "Widgets/AlgorithmControllers.h"
#include "calibration/distortion/GridBasedDistortionCorrection.h"
#include "calibration/geometric/ConeBeamCalibration.h"
#include "calibration/simulation/ConeBeamCalibrationSimulationAlgorithm.h"
#include "corrections/beamhardening/BeamHardeningCompensation.h"
#include "reconstruction/hu/HUCalibrationAlgorithm.h"
#include "corrections/metal/MetalArtifactReduction.h"
#include "corrections/ring/RingArtifactReduction.h"
#include "geometry/ConeBeamGeometryAlgorithm.h"
#include "geometry/CopyConeBeamGeometryAlgorithm.h"
#include "geometry/GeometryAlgorithm.h"
#include "gui/ConeBeamCalibrationController.h"
#include "gui/ConeBeamCalibrationSimulationAlgorithmController.h"
#include "gui/ConeBeamGeometryController.h"
#include "gui/ConeBeamSimulationController.h"
#include "gui/GeometryAlgorithmController.h"
#include "gui/Gl2D3DRegistrationController.h"
#include "gui/GridBasedDistortionCorrectionController.h"
#include "gui/Mesh2D3DRegistrationController.h"
#include "gui/ReconstructionAlgorithmController.h"
#include "gui/ReconstructionDecoratorControllers.h"
#include "gui/SpectralXRaySimulationController.h"
#include "gui/XRay2D3DRegistrationAlgorithmController.h"
#include "io/ConeBeamReconLoader.h"
#include "io/ConvertToConeBeamData.h"
#include "io/NrrdImageIoAlgorithm.h"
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

namespace Tessarin::CT {

CTAlgorithmControllerFactory::CTAlgorithmControllerFactory() : AlgorithmControllerFactory("CT", false) {}
CTAlgorithmControllerFactory::~CTAlgorithmControllerFactory() = default;

namespace {
using Row = CTAlgorithmControllerFactory::Row;

// The test is a dynamic_cast, so it looks at the object's runtime type and also accepts subclasses
// of T. A null pointer gives false.
template <typename T>
bool is(Algorithm* a) {
  return dynamic_cast<T*>(a) != nullptr;
}
// The two flags are template parameters so that each combination becomes a plain function without
// captures, which fits the function pointer in Row. For example, makeDefault<true, false> replaces
// the output and leaves the panel open after computing.
template <bool ReplaceOutput, bool CloseAfterCompute>
AlgorithmController* makeDefault(Algorithm* a) {
  return new DefaultAlgorithmController(a, QString(), ReplaceOutput, CloseAfterCompute);
}
// Has the same signature as the other makers, so it can stand in the table directly.
AlgorithmController* makeIo(Algorithm* a) {
  // IoController needs the IoAlgorithm interface, which the row's own test does not establish,
  // hence the second cast here. An algorithm without that interface still gets a panel through the
  // default maker.
  if (auto* io = dynamic_cast<IoAlgorithm*>(a)) return new IoController(io, false, false);
  return makeDefault<false, false>(a);
}
// C is the controller and A the type its constructor takes. The static_cast is unchecked: it is
// valid only because the row's test has already proved the object to be the row's class, so A must
// be that class or one of its bases.
template <typename C, typename A>
AlgorithmController* make(Algorithm* a) {
  return new C(static_cast<A*>(a));
}
// #cls turns the class name into the row's text, so the name and the tested type cannot drift
// apart. Makers with two template arguments are wrapped in parentheses in the table, because the
// preprocessor would otherwise split them at the comma into extra macro arguments.
#define TESSARIN_ROW(cls, maker) Row{#cls, &is<cls>, maker}
}  // namespace

// First match wins; a derived class matches its base's row. Algorithms without a dedicated controller get
// the default parameter panel.
std::vector<Row> const& CTAlgorithmControllerFactory::rows() {
  // Built once, on the first call, and then shared by reference. A subclass has to stand above its
  // base, or the base's row would take it. Eos2D3DRegistrationAlgorithm is cast to
  // XRay2D3DRegistrationAlgorithm, the type its controller expects, so that row depends on the
  // inheritance between the two.
  static std::vector<Row> const table = {
      TESSARIN_ROW(RingArtifactReduction, (&makeDefault<true, false>)),
      TESSARIN_ROW(HUCalibrationAlgorithm, (&makeDefault<false, false>)),
      TESSARIN_ROW(ConeBeamGeometryAlgorithm, (&make<ConeBeamGeometryController, ConeBeamGeometryAlgorithm>)),
      TESSARIN_ROW(GeometryAlgorithm, (&make<GeometryAlgorithmController, GeometryAlgorithm>)),
      TESSARIN_ROW(ConeBeamCalibration, (&make<ConeBeamCalibrationController, ConeBeamCalibration>)),
      TESSARIN_ROW(ConeBeamCalibrationSimulationAlgorithm,
                   (&make<ConeBeamCalibrationSimulationAlgorithmController, ConeBeamCalibrationSimulationAlgorithm>)),
      TESSARIN_ROW(ConvertToConeBeamData, (&makeDefault<false, false>)),
      TESSARIN_ROW(RadonTransformAlgorithm, (&makeDefault<false, false>)),
      TESSARIN_ROW(SheppLogan, (&makeDefault<false, false>)),
      TESSARIN_ROW(ConeBeamSimulation, (&make<ConeBeamSimulationController, ConeBeamSimulation>)),
      TESSARIN_ROW(CBCTPostProcessing, (&makeDefault<true, false>)),
      TESSARIN_ROW(Gl2D3DRegistration, (&make<Gl2D3DRegistrationController, Gl2D3DRegistration>)),
      TESSARIN_ROW(Mesh2D3DRegistrationAlgorithm,
                   (&make<Mesh2D3DRegistrationController, Mesh2D3DRegistrationAlgorithm>)),
      TESSARIN_ROW(Eos2D3DRegistrationAlgorithm,
                   (&make<XRay2D3DRegistrationAlgorithmController, XRay2D3DRegistrationAlgorithm>)),
      TESSARIN_ROW(XRay2D3DRegistrationAlgorithm,
                   (&make<XRay2D3DRegistrationAlgorithmController, XRay2D3DRegistrationAlgorithm>)),
      TESSARIN_ROW(ConeBeamReconLoaderExtra, &makeIo),
      TESSARIN_ROW(ConeBeamReconLoaderXml, &makeIo),
      TESSARIN_ROW(NrrdImageIoAlgorithm, &makeIo),
      TESSARIN_ROW(ProjectionPreProcessingAlgorithm,
                   (&makeDefault<true, false>)),
      TESSARIN_ROW(ReconstructionAlgorithm, (&make<ReconstructionAlgorithmController, ReconstructionAlgorithm>)),
      TESSARIN_ROW(MetalArtifactReduction, (&make<AlgorithmReconstructionDecoratorController, Algorithm>)),
      TESSARIN_ROW(AutoFocusMotionCompensationAlgorithm,
                   (&make<AutoFocusMotionCompensationAlgorithmController, AutoFocusMotionCompensationAlgorithm>)),
      TESSARIN_ROW(BeamHardeningCompensation, (&make<AlgorithmReconstructionDecoratorController, Algorithm>)),
      TESSARIN_ROW(ConeBeamForwardAlgorithm, (&makeDefault<false, false>)),
      TESSARIN_ROW(GeometrySelfCalibration, (&make<GeometrySelfCalibrationController, GeometrySelfCalibration>)),
      TESSARIN_ROW(SyntheticCTFromMeshAlgorithm, (&makeDefault<false, false>)),
      TESSARIN_ROW(CopyConeBeamGeometryAlgorithm, (&makeDefault<false, true>)),
      TESSARIN_ROW(GridBasedDistortionCorrection,
                   (&make<GridBasedDistortionCorrectionController, GridBasedDistortionCorrection>)),
      TESSARIN_ROW(ProjectionMatrixIoAlgorithm, (&makeDefault<true, false>)),
      TESSARIN_ROW(SpectralXRaySimulation, (&make<SpectralXRaySimulationController, SpectralXRaySimulation>)),
  };
  return table;
}
#undef TESSARIN_ROW

// Each call builds a new controller and the factory keeps no pointer to it.
AlgorithmController* CTAlgorithmControllerFactory::create(Algorithm* a) const {
  if (!a) return nullptr;
  // Linear search: the tests run in table order and later rows are not tried once one has matched.
  for (Row const& row : rows())
    if (row.matches(a)) return row.make(a);
  return nullptr;
}

}  // namespace Tessarin::CT
