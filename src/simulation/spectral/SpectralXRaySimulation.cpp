/*
 * Simulates cone-beam projections of a CT volume, of surface meshes or of both. compute reduces
 * the objects to integrated densities of two basis materials, turns these into intensities with a
 * normalized spectrum, then applies noise, clamping and the optional logarithm. One set,
 * m_projections, runs through everything: between successful runs its 1 x 1 pixel frames carry
 * just the scan geometry for the sub-algorithms, and during a run it grows to full size, serving
 * first as scratch for mesh path lengths and then as the intensity target. m_matrixGeometries
 * holds templates or loaded matrices, m_frameGeometries the poses the selected generator computed.
 */
#include "simulation/spectral/SpectralXRaySimulation.h"

#include "Core/Log.h"
#include "Core/Properties.h"
#include "Lib/DataList.h"
#include "Lib/MemImage.h"
#include "Lib/Mesh.h"
#include "Lib/PoissonNoise.h"
#include "Lib/SharedImage.h"
#include "Lib/Progress.h"
#include "Lib/SharedImageSet.h"
#include "geometry/ConeBeamDisplayOptions.h"
#include "geometry/ConeBeamMetadata.h"
#include "geometry/ConeBeamUtils.h"
#include "geometry/DetectorDataComponent.h"
#include "geometry/GeometryAlgorithm.h"
#include "geometry/GeometryGenerator.h"
#include "geometry/GeometryUtils.h"
#include "geometry/MeshProjection.h"
#include "geometry/ParametricGeometryGenerator.h"
#include "geometry/SourceDataComponent.h"
#include "geometry/ProjectionMatrixIoAlgorithm.h"
#include "reconstruction/projector/GlCBCTProjector.h"
#include "reconstruction/SparseSharedImageSet.h"
#include "simulation/spectral/BasisDensity.h"
#include "simulation/spectral/Spectral.h"
#include "simulation/spectral/SpectralKernels.h"

#include <cfloat>
#include <cmath>

namespace Tessarin::CT {

namespace {

constexpr char const* kCategory = "CT.SpectralXRaySimulation";

/// Rebuilds `set` to `frames` float frames of width x height with metric spacing size / pixels. Each frame's
/// detector component gets its index and the range; `target` (when given) receives one template per frame
/// with the source at (0, 0, 1200).
void updateProjections(SharedImageSet& set, int frames, int width, int height, float sizeX, float sizeY,
                       std::vector<GeometryUtils::FullGeometryRepresentation>* target) {
  while (set.size() > frames) set.remove(set.size() - 1);
  // The physical detector size stays the same whatever the pixel count: 300 mm over 600 pixels
  // gives a spacing of 0.5 mm, over the single pixel of the idle set 300 mm.
  ImageDescriptor d(PixelType::Float, width, height, 1, 1);
  d.setSpacing(Eigen::Vector3d(double(sizeX / float(width)), double(sizeY / float(height)), 1.0), true);
  if (target) target->clear();
  for (int i = 0; i < frames; ++i) {
    auto image = std::make_shared<SharedImage>(std::shared_ptr<Image>(MemImage::create(d)));
    if (i < set.size())
      set.replace(i, image);
    else
      set.add(image);
    // The source position is a placeholder that overwrites the frame's earlier one, so callers
    // have to apply the generator's geometry after this function, or the frames stay at the
    // template pose.
    SourceDataComponent source = SourceDataComponent::getOrCreate(set, i);
    source.locationSourceInDetectorSpace.setValue(Eigen::Vector3d(0, 0, 1200));
    DetectorDataComponent& detector = DetectorDataComponent::getOrCreate(set, i);
    detector.persistentIndexAndRange.setValue(Eigen::Vector2i(i, frames));
    if (target)
      target->emplace_back(source, detector, ImageDescriptorWorld(d, set.getMatrix(i).inverse()));
  }
}

/// The CT in real units as float images, or null when it already is (plain float, no intensity mapping):
/// the expression's CPU form reads its leaf in the target's type, which an integer volume is not.
std::unique_ptr<SharedImageSet> floatValues(SharedImageSet const& ct) {
  // One frame with another pixel type, shift or scale is enough to have the whole set converted.
  bool plain = true;
  for (int i = 0; i < ct.size(); ++i) {
    ImageDescriptor const& d = ct.get(i)->descriptor();
    plain = plain && d.pixelType() == PixelType::Float && d.shift() == 0.0 && d.scale() == 1.0;
  }
  if (plain) return nullptr;
  auto out = detail::cloneContainer(ct, PixelType::Float, 0);
  for (int i = 0; out && i < ct.size(); ++i) {
    MemImage const* from = ct.mem(i);
    MemImage* to = out->mem(i);
    if (!from || !to) return nullptr;
    ImageDescriptor const& d = ct.get(i)->descriptor();
    std::size_t const n = std::min(from->elementCount(), to->elementCount());
    // Stored numbers go through the source frame's shift and scale here, so the copy holds real
    // values and needs no mapping of its own.
    for (std::size_t k = 0; k < n; ++k) to->setElementFromDouble(k, d.storageToValue(from->elementAsDouble(k)));
    out->get(i)->setDirtyMem();
  }
  return out;
}

}  // namespace

// Bound through functions with local static tables, so the tables are filled by the time these
// references are initialized, whatever the order in which the translation units start up.
std::map<int, Spectral::MaterialRow> const& SpectralXRaySimulation::m_prefilterDict = Spectral::prefilterMaterials();
std::map<int, Spectral::MaterialRow> const& SpectralXRaySimulation::m_detectorDict = Spectral::detectorMaterials();

// Sets up the parameters' ranges and labels, adds one material and one density parameter per mesh,
// then builds the geometry. The mode's visibility is updated once by hand at the end, because the
// connected signal reacts to later changes only. The meshes and the CT are held as plain pointers
// and must outlive this object.
SpectralXRaySimulation::SpectralXRaySimulation(SharedImageSet const* ct, std::vector<Mesh*> meshes)
    : m_ct(ct), m_meshes(std::move(meshes)) {
  p_simulationMode.setAttribute("values", "Polychromatic, Monochromatic");
  for (auto* p : {&p_detectorSizeX, &p_detectorSizeY}) {
    p->setAttribute("min", "0.1");
    p->setAttribute("suffix", " mm");
    p->setAttribute("decimals", "2");
  }
  for (auto* p : {&p_width, &p_height}) {
    p->setAttribute("min", "1");
    p->setAttribute("suffix", " pixel");
  }
  p_frames.setAttribute("min", "1");
  p_tubeVoltage.setRange(10.0f, 500.0f);
  p_tubeVoltage.setAttribute("suffix", " kV");
  p_tubeVoltage.setAttribute("decimals", "1");
  p_energyResolution.setAttribute("suffix", " keV");
  p_energyResolution.setAttribute("hidden", "true");
  p_energyResolution.setAttribute("decimals", "1");
  p_anodeAngle.setAttribute("suffix", " \xC2\xB0");
  p_anodeAngle.setAttribute("decimals", "1");
  std::string const prefilters = Spectral::selectionList(m_prefilterDict);
  p_prefilterMaterial0.setLabel("Prefilter #1");
  p_prefilterMaterial0.setAttribute("values", prefilters);
  p_prefilterThickness0.setLabel("Thickness prefilter #1");
  p_prefilterMaterial1.setLabel("Prefilter #2");
  p_prefilterMaterial1.setAttribute("values", prefilters);
  p_prefilterThickness1.setLabel("Thickness prefilter #2");
  for (auto* p : {&p_prefilterThickness0, &p_prefilterThickness1, &p_detectorThickness}) {
    p->setAttribute("suffix", " mm");
    p->setAttribute("decimals", "2");
    p->setAttribute("min", "0.0");
  }
  p_detectorMaterial.setAttribute("values", Spectral::selectionList(m_detectorDict));
  p_xrayEnergy.setLabel("X-ray energy");
  p_xrayEnergy.setRange(10.0f, 500.0f);
  p_xrayEnergy.setAttribute("suffix", " keV");
  p_xrayEnergy.setAttribute("decimals", "1");

  // Reserved first: a registered parameter must not move.
  p_meshMaterials.reserve(m_meshes.size());
  p_meshDensities.reserve(m_meshes.size());
  // The index ties a mesh to its two parameters: compute reads entry m of all three vectors
  // together. A null mesh therefore still gets its pair, with an empty name in the label, so that
  // the later meshes keep their numbers. Densities are entered in g/cm^3, unlike those of the
  // material tables.
  for (std::size_t i = 0; i < m_meshes.size(); ++i) {
    std::string const name = m_meshes[i] ? m_meshes[i]->name() : std::string();
    auto material =
        std::make_unique<Parameter<std::string>>("meshMaterial" + std::to_string(i), "Al", std::string(), nullptr);
    material->setLabel(name + " material");
    registerParameter(material.get());
    auto density = std::make_unique<Parameter<float>>("meshDensity" + std::to_string(i), 2.7f, 0.0f, nullptr);
    density->setLabel(name + " density");
    density->setAttribute("suffix", " g/cm\xC2\xB3");
    density->setAttribute("decimals", "2");
    density->setAttribute("min", "0.0");
    registerParameter(density.get());
    p_meshMaterials.push_back(std::move(material));
    p_meshDensities.push_back(std::move(density));
  }

  p_photonsPerPixel.setAttribute("hidden", "true");
  p_addNoise.signalValueChanged.connect(
      this, [this] { p_photonsPerPixel.setAttribute("hidden", p_addNoise ? "false" : "true"); });

  setupGeometry();

  p_simulationMode.signalValueChanged.connect(this, [this] { updateModeVisibility(); });
  updateModeVisibility();
}

SpectralXRaySimulation::~SpectralXRaySimulation() = default;

// Both flags come from their own comparison, so a mode that is neither of the two hides both
// groups.
void SpectralXRaySimulation::updateModeVisibility() {
  char const* const poly = p_simulationMode.value() == Polychromatic ? "false" : "true";
  for (ParameterBase* p : std::initializer_list<ParameterBase*>{
           &p_tubeVoltage, &p_anodeAngle, &p_prefilterMaterial0, &p_prefilterThickness0, &p_prefilterMaterial1,
           &p_prefilterThickness1, &p_detectorMaterial, &p_detectorThickness, &p_energyIntegratingDetector})
    p->setAttribute("hidden", poly);
  p_xrayEnergy.setAttribute("hidden", p_simulationMode.value() == Monochromatic ? "false" : "true");
}

// Builds the idle projection set, gives it a default circular scan if it has no generator, and
// wires up the geometry and matrix sub-algorithms. The order matters: the frames must exist before
// a generator can compute their poses, and both sub-algorithms must be in place before the
// parameter signals are connected, since those handlers use matrixAlgorithm() without a null test.
void SpectralXRaySimulation::setupGeometry() {
  m_projections = std::make_unique<SharedImageSet>();
  Utils::makeConeBeamData(*m_projections).enableModernGeometry();
  // One pixel per frame is enough to carry a pose, so editing the geometry does not allocate full
  // detector frames.
  updateProjections(*m_projections, p_frames, 1, 1, p_detectorSizeX, p_detectorSizeY, &m_matrixGeometries);
  auto& display = m_projections->components().getOrCreate<ConeBeamDisplayOptions>();
  display.renderMode3d.setValue(ConeBeamDisplayOptions::RenderMode3d(1));
  display.renderSource.setValue(true);

  ConeBeamMetadata& md = *ConeBeamMetadata::get(*m_projections);
  if (!md.selectedGenerator() && !md.usingLegacyGeometry) {
    // Made without the set: fitted to the set's blank frames it would only warn that they are no circle.
    auto generator = geometryGeneratorFactory().create("ParametricGeometryGenerator", GeneratorSetArgument());
    if (auto* parametric = dynamic_cast<ParametricGeometryGenerator*>(generator.get())) {
      parametric->p_sourceDetDistance.setValue(1200.0);
      parametric->p_sourcePatDistance.setValue(500.0);
      parametric->p_angleRange.setValue(180.0);
      parametric->p_detRotation.setValue(0.0);
      parametric->p_detShear.setValue(Eigen::Vector2d::Zero());
      parametric->p_detSrcXShift.setValue(0.0);
    } else {
      Log::error(kCategory, "Failed to create default ParametricGeometryGenerator.");
    }
    if (generator) md.addGenerator(std::move(generator), true, false);
    if (auto const* selected = md.selectedGenerator(); selected && selected->value())
      m_frameGeometries = selected->value()->computeFullGeometryRepresentation(*m_projections);
  }

  auto geometry = std::make_unique<GeometryAlgorithm>(*m_projections);
  geometry->setFactoryInfo({"Geometry", "Geometry", {}});
  geometry->signalParametersChanged.connect(this, [this] { signalParametersChanged.emitSignal(); });
  p_geometryAlg.setValue(std::move(geometry));

  // The reader is given the address of m_matrixGeometries, so that member has to stay the same
  // object; its contents may be replaced, as setGeometry does.
  auto matrices = std::make_unique<ProjectionMatrixIoAlgorithm>(&m_matrixGeometries);
  matrices->p_frames.setValue(p_frames);
  matrices->p_width.setValue(p_width);
  matrices->p_height.setValue(p_height);
  matrices->p_mode.setAttribute("hidden", "true");
  matrices->setFactoryInfo({"Matrix IO", "Matrix IO", {}});
  matrices->signalChanged.connect(this, [this] { onMatricesLoaded(); });
  p_matrixIOAlg.setValue(std::move(matrices));
  updateMatrixSpacing();

  // Each handler passes the new value to the matrix reader before refreshing, so reader and
  // projection set agree on frame count, image size and spacing.
  p_frames.signalValueChanged.connect(this, [this] {
    matrixAlgorithm()->p_frames.setValue(p_frames);
    refreshGeometry();
  });
  p_width.signalValueChanged.connect(this, [this] {
    matrixAlgorithm()->p_width.setValue(p_width);
    updateMatrixSpacing();
    refreshGeometry();
  });
  p_height.signalValueChanged.connect(this, [this] {
    matrixAlgorithm()->p_height.setValue(p_height);
    updateMatrixSpacing();
    refreshGeometry();
  });
  for (auto* size : {&p_detectorSizeX, &p_detectorSizeY})
    size->signalValueChanged.connect(this, [this] {
      updateMatrixSpacing();
      refreshGeometry();
    });
}

void SpectralXRaySimulation::updateMatrixSpacing() {
  if (!matrixAlgorithm()) return;
  matrixAlgorithm()->p_pixelSpacing.setValue(
      Eigen::Vector2d(double(p_detectorSizeX / float(p_width)), double(p_detectorSizeY / float(p_height))));
}

// Rebuilding the frames wipes their poses, so the selected generator computes them anew for the
// current frame count and size. The rebuild also refills m_matrixGeometries with one template per
// frame, which replaces matrices loaded earlier. Without a generator the frames keep the template
// pose.
void SpectralXRaySimulation::refreshGeometry() {
  updateProjections(*m_projections, p_frames, 1, 1, p_detectorSizeX, p_detectorSizeY, &m_matrixGeometries);
  ConeBeamMetadata const* md = ConeBeamMetadata::get(*m_projections);
  auto const* selected = md ? md->selectedGenerator() : nullptr;
  if (!selected || !selected->value()) return;
  m_frameGeometries = selected->value()->computeFullGeometryRepresentation(*m_projections);
  if (!GeometryUtils::applyFullGeometryRepresentation(*m_projections, m_frameGeometries))
    Log::error(kCategory, "Mismatch between number of frames and FullGeometryRepresentation vector");
}

// Puts m_matrixGeometries onto the projection set and makes the result the set's generator. Matrix
// loading and setGeometry both end here, so both need that vector filled first, with an entry
// count that fits the set.
bool SpectralXRaySimulation::installSnapshot() {
  // The generator is made first, so a refused snapshot changes nothing.
  auto snapshot = geometryGeneratorFactory().create("SnapshotGenerator", GeneratorSetArgument(std::cref(*m_projections)));
  if (!snapshot) return false;
  if (!GeometryUtils::applyFullGeometryRepresentation(*m_projections, m_matrixGeometries)) {
    Log::error(kCategory, "The loaded matrices do not fit the projection set");
    return false;
  }
  // Made a second time because the first one was built while the set still had its previous
  // geometry; that one served as a test that the factory can deliver.
  snapshot = geometryGeneratorFactory().create("SnapshotGenerator", GeneratorSetArgument(std::cref(*m_projections)));
  if (!snapshot) return false;
  ConeBeamMetadata::get(*m_projections)->addGenerator(std::move(snapshot), true, false);
  return true;
}

void SpectralXRaySimulation::onMatricesLoaded() {
  if (matrixAlgorithm()->status() != Success) {
    Log::error(kCategory, "Failed to load projection matrices. ");
    return;
  }
  if (!installSnapshot()) return;
  // configure looks for this flag by name in the "geometryAlg" block and runs the matrix reader
  // again when it finds it set.
  geometryAlgorithm()->loadMatrices.setValue(true);
}

// Takes one geometry per frame and installs it as a snapshot generator; any other count is refused
// before anything changes. The old vector is kept aside, so a failed installation leaves
// m_matrixGeometries as it was.
bool SpectralXRaySimulation::setGeometry(std::vector<GeometryUtils::FullGeometryRepresentation> const& geometry) {
  if (int(geometry.size()) != p_frames.value()) {
    Log::error(kCategory, "Mismatch between provided number of frames and FullGeometryRepresentation vector");
    return false;
  }
  std::vector<GeometryUtils::FullGeometryRepresentation> previous = m_matrixGeometries;
  // The caller may pass this very member, in which case there is nothing to copy.
  if (&geometry != &m_matrixGeometries) m_matrixGeometries = geometry;
  if (installSnapshot()) return true;
  m_matrixGeometries = std::move(previous);
  return false;
}

void SpectralXRaySimulation::configure(Properties const* p) {
  if (!p) return;
  // Values outside the tables would only show up as a silently wrong run: keep the current value.
  struct Enumerated {
    ParameterBase* parameter;
    int current;
    std::map<int, Spectral::MaterialRow> const* table;
  };
  // The current values must be copied before Algorithm::configure overwrites them, as they are
  // what an invalid entry falls back to. The mode has no table, so its null pointer selects the
  // direct comparison with the two modes below.
  Enumerated const enums[] = {{&p_simulationMode, p_simulationMode.value(), nullptr},
                              {&p_prefilterMaterial0, p_prefilterMaterial0.value(), &m_prefilterDict},
                              {&p_prefilterMaterial1, p_prefilterMaterial1.value(), &m_prefilterDict},
                              {&p_detectorMaterial, p_detectorMaterial.value(), &m_detectorDict}};
  Algorithm::configure(p);
  auto valueOf = [this](ParameterBase* b) {
    if (b == &p_simulationMode) return int(p_simulationMode.value());
    if (b == &p_prefilterMaterial0) return int(p_prefilterMaterial0.value());
    if (b == &p_prefilterMaterial1) return int(p_prefilterMaterial1.value());
    return int(p_detectorMaterial.value());
  };
  for (Enumerated const& e : enums) {
    int const v = valueOf(e.parameter);
    // The prefilter table ends at 11 and the detector table at 10, so a stored 11 is tungsten for
    // a prefilter but is rejected for the detector, which then returns to the value it had before.
    bool const valid = e.table ? e.table->count(v) > 0 : (v == Polychromatic || v == Monochromatic);
    if (valid) continue;
    Log::warn(kCategory, "'{}' has no value {}; keeping {}", e.parameter->name(), v, e.current);
    if (e.parameter == &p_simulationMode) p_simulationMode.setValue(SimulationMode(e.current));
    if (e.parameter == &p_prefilterMaterial0) p_prefilterMaterial0.setValue(PrefilterMaterials(e.current));
    if (e.parameter == &p_prefilterMaterial1) p_prefilterMaterial1.setValue(PrefilterMaterials(e.current));
    if (e.parameter == &p_detectorMaterial) p_detectorMaterial.setValue(DetectorMaterials(e.current));
  }

  // Handled after the parameters are in place, so the matrix reader runs with the configured
  // values. The flag acts as a request and is cleared once the reader has run.
  Properties const* block = p->subProperties("geometryAlg");
  if (block && matrixAlgorithm() && geometryAlgorithm()) {
    bool load = false;
    block->param("loadMatrices", load);
    if (load) {
      matrixAlgorithm()->compute();
      geometryAlgorithm()->loadMatrices.setValue(false);
    }
  }
}

void SpectralXRaySimulation::configuration(Properties* p) const {
  if (!p) return;
  Algorithm::configuration(p);
  for (char const* key : {"matrixIOAlg", "geometryAlg"})
    if (Properties* block = p->subProperties(key)) block->setAttribute("hidden", "true");
}

// Accepts at most one CT volume and needs at least a CT or a mesh. Volumes of another modality are
// passed over: one of them plus a mesh is accepted and simulates the mesh alone, while two CT
// volumes are refused as ambiguous. With a null `out` this is a pure test; otherwise the caller
// receives an object created with new.
bool SpectralXRaySimulation::createCompatible(DataList const& data, Algorithm** out) {
  // A volume file without a modality (NRRD, raw) counts as CT: it is how users bring their own volumes.
  std::vector<SharedImageSet*> cts;
  for (SharedImageSet* v : data.getImages(Data::VOLUME))
    if (v->modality() == Data::CT || v->modality() == Data::NA) cts.push_back(v);
  if (cts.size() > 1) return false;
  std::vector<Mesh*> const meshes = data.getSurfaces();
  if (cts.empty() && meshes.empty()) return false;
  if (out) *out = new SpectralXRaySimulation(cts.empty() ? nullptr : cts.front(), meshes);
  return true;
}

OwningDataList SpectralXRaySimulation::takeOutput() {
  OwningDataList list;
  // The output is moved out, so a second call without a new run returns an empty list.
  if (m_output) list.add(std::move(m_output));
  return list;
}

// Fills m_energies and m_weights with the spectrum as the detector sees it: tube spectrum, then
// prefilters, then detector response, all as factors on the weights. The weights are not
// normalized here; compute does that.
bool SpectralXRaySimulation::buildSpectrum() {
  m_energies.clear();
  m_weights.clear();
  if (p_simulationMode.value() == Monochromatic) {
    // One bin of weight 1 is the whole spectrum. Filters and detector are skipped: they would only
    // scale this single weight, and the normalization in compute would divide that factor out
    // again.
    m_energies = {p_xrayEnergy.value()};
    m_weights = {1.0f};
    return true;
  }
  if (p_simulationMode.value() != Polychromatic) {
    Log::error(kCategory, "Unknown simulation mode {}", int(p_simulationMode.value()));
    return false;
  }
  // A failed load leaves both vectors untouched, so the script starts from the empty ones cleared
  // above.
  if (!Spectral::loadXRaySpectrum(p_energyResolution, p_tubeVoltage, p_anodeAngle, m_energies, m_weights)) {
    Log::info(kCategory, "Trying to use python script to generate missing spectrum");
    if (!Spectral::generateXRaySpectrum(p_energyResolution, p_tubeVoltage, p_anodeAngle, m_energies, m_weights))
      return false;
  }
  // A missing attenuation table would silently leave the spectrum unfiltered.
  auto known = [&](Spectral::MaterialRow const& row, char const* what) {
    std::vector<float> mu;
    // Loading at the actual bin energies also rejects a table that exists but does not cover the
    // whole spectrum.
    if (!row.key.empty() && Spectral::loadMuRho(row.key, m_energies, mu)) return true;
    Log::error(kCategory, "No attenuation table for the {} material '{}'", what, row.name);
    return false;
  };
  struct Filter {
    int value;
    float thickness;
  };
  // Each filter multiplies the weights by its own exponential, so their order does not matter, and
  // the same material chosen twice acts like one layer of the summed thickness.
  for (Filter f : {Filter{p_prefilterMaterial0.value(), p_prefilterThickness0},
                   Filter{p_prefilterMaterial1.value(), p_prefilterThickness1}}) {
    if (f.value == Spectral::PrefilterNone) continue;
    Spectral::MaterialRow const row = Spectral::materialRow(m_prefilterDict, f.value);
    if (!known(row, "prefilter")) return false;
    if (!Spectral::applyPrefilter(m_energies, row.key, f.thickness, row.density, m_weights)) return false;
  }
  // The detector contributes the absorbed fraction, and with energy integration also the photon
  // energy, which favours the harder part of the spectrum.
  if (p_detectorMaterial.value() != Spectral::DetectorNone) {
    Spectral::MaterialRow const row = Spectral::materialRow(m_detectorDict, p_detectorMaterial.value());
    if (!known(row, "detector")) return false;
    if (!Spectral::applyDetector(m_energies, row.key, p_detectorThickness, row.density, p_energyIntegratingDetector,
                                 m_weights))
      return false;
  }
  return true;
}

// Runs the whole simulation. The status is Error from the start, so an early return counts as a
// failure unless the cancellation check has set Cancelled; Success is set on the last line only.
// The steps depend on their order: scan geometry, spectrum, CT into the basis channels, meshes
// added on top, intensities, noise, clamp and logarithm, then the copy that takeOutput hands over.
void SpectralXRaySimulation::compute() {
  setStatus(Error);
  Log::info(kCategory, "Starting spectral X-ray simulation...");
  // This order defines the basis channels throughout the run: channel 0 is water, channel 1
  // aluminum. The decomposition and the intensity step rely on it.
  std::vector<std::string> const materials{"H2O", "Al"};
  // A cancelled run stops between frames and steps, with no output.
  Progress* const cancel = progress();
  auto cancelled = [&] {
    if (!cancel || !cancel->wasCanceled()) return false;
    Log::info(kCategory, "Spectral X-ray simulation cancelled");
    setStatus(Cancelled);
    return true;
  };
  if (cancelled()) return;
  int const frames = p_frames, width = p_width, height = p_height;
  // No template vector is passed, so matrices loaded into m_matrixGeometries survive the run.
  updateProjections(*m_projections, frames, width, height, p_detectorSizeX, p_detectorSizeY, nullptr);

  ConeBeamMetadata* md = ConeBeamMetadata::get(*m_projections);
  auto const* selected = md ? md->selectedGenerator() : nullptr;
  if (!selected || !selected->value()) {
    Log::error(kCategory, "The projection set has no selected geometry generator");
    return;
  }
  m_frameGeometries = selected->value()->computeFullGeometryRepresentation(*m_projections);
  if (!GeometryUtils::applyFullGeometryRepresentation(*m_projections, m_frameGeometries)) {
    Log::error(kCategory, "The geometry generator gave {} frame geometries for {} frames", m_frameGeometries.size(),
               m_projections->size());
    return;
  }

  // Makes blank full-size frames with the same poses as the projection set, or null if the poses
  // do not fit. It reads m_frameGeometries, which must therefore be computed beforehand.
  auto coneBeamFrames = [&](int channels) {
    auto set = std::make_unique<SharedImageSet>();
    Utils::makeConeBeamData(*set);
    ImageDescriptor const d(PixelType::Float, width, height, 1, channels);
    for (int i = 0; i < frames; ++i)
      set->add(std::make_shared<SharedImage>(std::shared_ptr<Image>(MemImage::create(d))));
    // A frame without its geometry would be projected from the wrong place: no set rather than that one.
    if (!GeometryUtils::applyFullGeometryRepresentation(*set, m_frameGeometries)) set.reset();
    else ConeBeamMetadata::get(*set)->enableModernGeometry();
    return set;
  };
  auto basis = coneBeamFrames(2);
  if (!basis) {
    Log::error(kCategory, "The material frames could not be given the scan geometry");
    return;
  }

  if (cancelled() || !buildSpectrum()) return;
  if (cancelled()) return;
  // Weights that sum to 1 make the intensity of an unattenuated ray 1, and its logarithm 0: {1, 3}
  // becomes {0.25, 0.75}. Filters thus change the shape of the spectrum but not the level of the
  // open beam. The negated comparison also catches a NaN sum.
  double sum = 0.0;
  for (float w : m_weights) sum += w;
  float const total = float(sum);
  if (!(total > 0.0f) || !std::isfinite(total)) {
    Log::error(kCategory, "The spectrum's weights sum to {}: nothing reaches the detector", total);
    return;
  }
  for (float& w : m_weights) w /= total;

  if (m_ct) {
    std::unique_ptr<SharedImageSet> const converted = floatValues(*m_ct);
    SharedImageSet const& ct = converted ? *converted : *m_ct;
    // The projector takes one channel: each basis channel is its own pass, stored into the two-channel set.
    auto single = coneBeamFrames(1);
    if (!single) {
      Log::error(kCategory, "The projection frames could not be given the scan geometry");
      return;
    }
    for (int channel = 0; channel < 2; ++channel) {
      if (cancelled()) return;
      // The same frames serve both passes, so the first channel's line integrals are cleared
      // before the second pass.
      if (!Spectral::fillZero(*single)) {
        Log::error(kCategory, "The projection frames could not be cleared");
        return;
      }
      GlCBCTProjector projector(ct, *single);
      projector.setCancellation(cancel);
      CT::Status const s = projector.apply(Spectral::basisDensityChannel(ct, channel), ct, *single, nullptr);
      // Asked before the projector's status is examined, so a projection stopped by the user ends
      // as Cancelled and not as a logged failure.
      if (cancelled()) return;
      if (s != CT::Success) {
        Log::error(kCategory, "The forward projection of the CT volume failed (status {})", int(s));
        return;
      }
      for (int i = 0; i < frames; ++i) {
        MemImage const* from = single->mem(i);
        MemImage* to = basis->mem(i);
        if (!from || !to) return;
        auto const* f = static_cast<float const*>(from->data());
        auto* t = static_cast<float*>(to->data());
        // The basis frames interleave their channels: pixel 3 has water at element 6 and aluminum
        // at element 7.
        for (std::size_t k = 0; k < from->elementCount(); ++k) t[2 * k + channel] = f[k];
        basis->get(i)->setDirtyMem();
      }
    }
  } else if (!Spectral::fillZero(*basis)) {
    Log::error(kCategory, "The basis densities could not be cleared");
    return;
  }

  if (!Spectral::fillZero(*m_projections)) {
    Log::error(kCategory, "The projection frames could not be cleared");
    return;
  }
  // Each mesh is projected to path lengths in m_projections, split into the two basis materials
  // and added to the basis frames, on top of the CT's share or of zeros. The scratch frames must
  // be zero at the start of each turn.
  for (std::size_t m = 0; m < m_meshes.size(); ++m) {
    if (cancelled()) return;
    Mesh const* mesh = m_meshes[m];
    if (!mesh) continue;
    if (!mesh->isManifold())
      Log::warn(kCategory, "Mesh {} is not manifold, forward projection may not be valid.", mesh->name());
    if (!Utils::meshForwardProjection(*m_projections, *mesh)) {
      Log::error(kCategory, "The forward projection of mesh {} failed", mesh->name());
      return;
    }
    // The fit is weighted with the filtered, normalized spectrum, so it is closest at the energies
    // that contribute most to the image.
    Eigen::Vector2f const ab =
        Spectral::decomposeMuRho(p_meshMaterials[m]->value(), materials[0], materials[1], m_energies, m_weights);
    // A failed decomposition reports (0, 0); without this test the mesh would simply vanish from
    // the projections.
    float const norm = std::sqrt(ab[0] * ab[0] + ab[1] * ab[1]);
    if (double(norm) < 1e-6) {
      Log::error(kCategory, "Basis material decomposition of mesh failed");
      return;
    }
    // The factor 0.001 turns g/cm^3 into g/mm^3. For coefficients (0, 1) and a density of 2.7, a
    // path of 10 mm adds 10 x 0.0027 = 0.027 g/mm^2 to the aluminum channel.
    float const rho = p_meshDensities[m]->value();
    if (!Spectral::accumulatePathLengths(*basis, *m_projections,
                                         Eigen::Vector2f(ab[0] * 0.001f * rho, ab[1] * 0.001f * rho))) {
      Log::error(kCategory, "The path lengths of mesh {} cannot be added to the basis densities", mesh->name());
      return;
    }
    // Filled, not scaled: a NaN path length must not reach the next mesh.
    if (!Spectral::fillZero(*m_projections)) {
      Log::error(kCategory, "The projection frames could not be cleared");
      return;
    }
  }

  if (cancelled()) return;
  // The projection set changes its role here, from cleared path-length scratch to the target of
  // the intensities.
  bool const intensities = Spectral::intDensityToIntensity(materials, m_energies, m_weights, *basis, *m_projections, cancel);
  if (cancelled() || !intensities) return;

  if (p_addNoise) {
    // The value of a single photon when the open beam is 1: 10000 photons per pixel give 0.0001.
    // The lower limit of 1 avoids a division by zero. Noise belongs before the logarithm, since it
    // acts on intensities.
    double const perCount = 1.0 / double(std::max(1, p_photonsPerPixel.value()));
    for (int i = 0; i < frames; ++i) {
      if (cancelled()) return;
      if (MemImage* mem = m_projections->mem(i)) {
        PoissonNoise::apply(*mem, perCount, 0, std::uint64_t(i));
        m_projections->get(i)->setDirtyMem();
      }
    }
  }
  // The lower bound of the clamp below limits a line integral to -ln(1e-12), about 27.6. Noise can
  // lift an intensity above 1, which then gives a small negative line integral.
  if (cancelled()) return;
  // Clamped also without noise: an intensity that underflows to 0 must not become an infinite line integral.
  if (!Spectral::clampValues(*m_projections, 1e-12f, FLT_MAX) ||
      (p_logConversion && !Spectral::negativeLog(*m_projections))) {
    Log::error(kCategory, "The intensities could not be converted");
    return;
  }

  if (cancelled()) return;
  // A copy is handed out because the geometry sub-algorithm keeps referring to m_projections,
  // which has to stay here.
  m_output = m_projections->clone();
  auto& display = m_output->components().getOrCreate<ConeBeamDisplayOptions>();
  display.renderMode3d.setValue(ConeBeamDisplayOptions::RenderMode3d(3));
  display.renderSource.setValue(true);

  // Back to the idle form of one pixel per frame. Rebuilding resets the poses to the template, so
  // the poses of this run are applied once more.
  updateProjections(*m_projections, frames, 1, 1, p_detectorSizeX, p_detectorSizeY, nullptr);
  if (!GeometryUtils::applyFullGeometryRepresentation(*m_projections, m_frameGeometries)) {
    Log::error(kCategory, "The scan geometry could not be put back on the projection set");
    // A run that ends in Error must not leave an output for takeOutput.
    m_output.reset();
    return;
  }
  Log::info(kCategory, "Spectral X-ray simulation completed successfully");
  setStatus(Success);
}

}  // namespace Tessarin::CT
