#pragma once
// Cone-beam X-ray projections of one CT volume (Hounsfield values) and any number of closed meshes with a
// polychromatic beam (tube spectrum, two prefilters, a detector material; basis materials "H2O" and "Al")
// or a monochromatic one, with optional Poisson photon noise and log conversion. The result is a float
// projection set with the cone-beam geometry of the algorithm's own working set, handed over by takeOutput.
//
// The working projection set carries the geometry between runs with 1 x 1 pixel per frame; a run brings it
// to width x height, uses it as the mesh scratch target and as the intensity target, copies it out and
// shrinks it again. Its geometry comes from a parametric circular trajectory by default, from the nested
// "geometryAlg" editor, from a matrix file loaded by the nested "matrixIOAlg", or from setGeometry.
//
// Status 0 after a run that completed, 1 on every failure (logged in "CT.SpectralXRaySimulation"); a failed
// run keeps the previous output. Enumeration values outside their tables are refused by configure.
// Needs the OpenGL context current for compute. Tests: tests/simulation/SpectralXRaySimulationTest.cpp.
#include "Core/Parameter.h"
#include "Core/Signal.h"
#include "Lib/Algorithm.h"
#include "geometry/FullGeometryRepresentation.h"
#include "geometry/GeometryAlgorithm.h"
#include "geometry/ProjectionMatrixIoAlgorithm.h"
#include "simulation/spectral/SpectralMaterials.h"

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace Tessarin {
class Mesh;
class SharedImageSet;
}  // namespace Tessarin

namespace Tessarin::CT {

class SpectralXRaySimulation : public Algorithm, public SignalReceiver {
public:
  enum SimulationMode : int { Polychromatic = 0, Monochromatic = 1 };
  using PrefilterMaterials = Spectral::PrefilterMaterials;
  using DetectorMaterials = Spectral::DetectorMaterials;

  /// Both inputs are borrowed and may be empty.
  SpectralXRaySimulation(SharedImageSet const* ct, std::vector<Mesh*> meshes);
  ~SpectralXRaySimulation() override;

  void configure(Properties const* p) override;
  void configuration(Properties* p) const override;
  void compute() override;
  /// The projection set of the last successful run, once.
  OwningDataList takeOutput() override;

  /// At most one CT volume (kind 2, modality CT or none) and any meshes, at least one of the two.
  static bool createCompatible(DataList const& data, Algorithm** out);

  /// Takes one representation per frame as the working set's geometry under a snapshot generator.
  bool setGeometry(std::vector<GeometryUtils::FullGeometryRepresentation> const& geometry);

  SharedImageSet& projections() { return *m_projections; }
  SharedImageSet const& projections() const { return *m_projections; }
  std::vector<GeometryUtils::FullGeometryRepresentation> const& frameGeometries() const { return m_frameGeometries; }
  GeometryAlgorithm* geometryAlgorithm() const { return p_geometryAlg.value().get(); }
  ProjectionMatrixIoAlgorithm* matrixAlgorithm() const { return p_matrixIOAlg.value().get(); }
  /// The spectrum of the last run that got that far (normalised weights).
  std::vector<float> const& energies() const { return m_energies; }
  std::vector<float> const& weights() const { return m_weights; }

  static std::map<int, Spectral::MaterialRow> const& m_prefilterDict;
  static std::map<int, Spectral::MaterialRow> const& m_detectorDict;

  Parameter<SimulationMode> p_simulationMode{"simulationMode", Monochromatic, this};
  Parameter<float> p_detectorSizeX{"detectorSizeX", 300.0f, this};
  Parameter<float> p_detectorSizeY{"detectorSizeY", 300.0f, this};
  Parameter<int> p_width{"width", 512, this};
  Parameter<int> p_height{"height", 512, this};
  Parameter<int> p_frames{"frames", 400, this};
  Parameter<bool> p_visualizeGeometry{"visualizeGeometry", true, this};
  std::vector<std::unique_ptr<Parameter<std::string>>> p_meshMaterials;
  std::vector<std::unique_ptr<Parameter<float>>> p_meshDensities;
  Parameter<bool> p_logConversion{"logConversion", true, this};
  Parameter<float> p_tubeVoltage{"tubeVoltage", 120.0f, this};
  Parameter<float> p_energyResolution{"energyResolution", 1.0f, this};
  Parameter<float> p_anodeAngle{"anodeAngle", 7.0f, this};
  Parameter<PrefilterMaterials> p_prefilterMaterial0{"prefilterMaterial0", Spectral::Aluminum, this};
  Parameter<float> p_prefilterThickness0{"prefilterThickness0", 5.0f, this};
  Parameter<PrefilterMaterials> p_prefilterMaterial1{"prefilterMaterial1", Spectral::PrefilterNone, this};
  Parameter<float> p_prefilterThickness1{"prefilterThickness1", 0.0f, this};
  Parameter<DetectorMaterials> p_detectorMaterial{"detectorMaterial", Spectral::CesiumIodide, this};
  Parameter<float> p_detectorThickness{"detectorThickness", 1.0f, this};
  Parameter<bool> p_energyIntegratingDetector{"energyIntegratingDetector", true, this};
  Parameter<float> p_xrayEnergy{"xrayEnergy", 120.0f, this};
  Parameter<bool> p_addNoise{"addNoise", false, this};
  Parameter<int> p_photonsPerPixel{"photonsPerPixel", 10000, this};
  SubProperty<std::unique_ptr<ProjectionMatrixIoAlgorithm>> p_matrixIOAlg{"matrixIOAlg", this};
  SubProperty<std::unique_ptr<GeometryAlgorithm>> p_geometryAlg{"geometryAlg", this};

private:
  void setupGeometry();
  void refreshGeometry();
  void updateMatrixSpacing();
  void onMatricesLoaded();
  void updateModeVisibility();
  /// The spectrum of the current parameters into m_energies / m_weights (not normalised); false logged.
  bool buildSpectrum();
  bool installSnapshot();

  std::vector<GeometryUtils::FullGeometryRepresentation> m_frameGeometries;
  std::vector<GeometryUtils::FullGeometryRepresentation> m_matrixGeometries;
  SharedImageSet const* m_ct = nullptr;
  std::vector<Mesh*> m_meshes;
  std::unique_ptr<SharedImageSet> m_output;
  std::unique_ptr<SharedImageSet> m_projections;
  std::vector<float> m_energies, m_weights;
};

}  // namespace Tessarin::CT
