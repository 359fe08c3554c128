/*
 * Produces simulated bead acquisitions in one pass through compute(). Either mode ends in the same
 * flat marker list, which is jittered, voxelised around its centre, projected by
 * ConeBeamSimulation and passed to processFrames for the distortion and the marker projections.
 * configure() and configuration() are a pair over the same keys and nested blocks; the geometry
 * block goes through m_coneBeamGeomAlg, which works on m_geometry. takeOutput() hands results over
 * once, and only after m_outputReady was set at the end of a full run.
 */
#include "calibration/simulation/ConeBeamCalibrationSimulationAlgorithm.h"

#include "Core/Log.h"
#include "Core/Properties.h"
#include "Lib/DataList.h"
#include "Lib/Geometry/Geometry.h"
#include "Lib/Geometry/ProjectiveGeometry.h"
#include "Lib/MemImage.h"
#include "Lib/PointCloud.h"
#include "Lib/SharedImage.h"
#include "Lib/SharedImageSet.h"
#include "calibration/geometric/ConeBeamCalibration.h"
#include "calibration/simulation/ConeBeamCalibrationPhantomUtils.h"
#include "geometry/ConeBeamGeometryAlgorithm.h"
#include "geometry/ConeBeamMetadata.h"
#include "simulation/ConeBeamSimulation.h"

#include <Eigen/Geometry>
#include <fmt/format.h>

#include <cmath>
#include <random>
#include <sstream>

namespace Tessarin::CT {

namespace {

void error(std::string const& message) { Log::log(Log::Error, ConeBeamCalibrationSimulationAlgorithm::kCategory, message); }

constexpr double kPi = 3.141592653589793;

/// The calibration's standard phantom of that name, or null (also for an empty name).
ConeBeamCalibration::StandardPhantom const* standardPhantom(std::string const& name) {
  if (name.empty()) return nullptr;
  // Callers keep a pointer into this list, so it relies on standardPhantoms() returning storage
  // that outlives the call.
  for (auto const& standard : ConeBeamCalibration::standardPhantoms())
    if (name == standard.name) return &standard;
  return nullptr;
}

}  // namespace

ConeBeamCalibrationSimulationAlgorithm::ConeBeamCalibrationSimulationAlgorithm()
    : m_mode(PhantomGeneration), m_phantom(std::make_unique<SimulationPhantom>()) {
  init();
}

// Gives every cloud a default radius and value, as compute() refuses lists whose length differs
// from the number of clouds. No phantom record is made in this mode.
ConeBeamCalibrationSimulationAlgorithm::ConeBeamCalibrationSimulationAlgorithm(std::vector<PointCloud*> const& clouds)
    : m_mode(PointClouds),
      m_inputPointClouds(clouds),
      m_markerRadii(clouds.size(), 2.5),
      m_huValues(clouds.size(), 3025) {
  init();
}

ConeBeamCalibrationSimulationAlgorithm::~ConeBeamCalibrationSimulationAlgorithm() = default;

void ConeBeamCalibrationSimulationAlgorithm::init() {
  m_coneBeamGeomAlg = std::make_unique<ConeBeamGeometryAlgorithm>(m_geometry);
  m_isoOffset = m_geometry.isoOffset();
  m_coneBeamGeomAlg->setFactoryInfo(FactoryInfo({}, "Cone-beam Geometry", DataList()));
  // The current configuration is read first and then changed, so that keys not named here go back
  // as they were.
  Properties p;
  m_coneBeamGeomAlg->configuration(&p);
  p.setParam("sourceDetDistance", 1200.0);
  p.setParam("sourcePatDistance", 700.0);
  p.setParam("detSizeX", 400.0);
  p.setParam("detSizeY", 400.0);
  p.setParam("angleRange", 30.0);
  m_coneBeamGeomAlg->configure(&p);
}

bool ConeBeamCalibrationSimulationAlgorithm::createCompatible(DataList const& data, Algorithm** algorithm) {
  std::vector<PointCloud*> clouds;
  // A single entry that is no point cloud, or a null one, refuses the whole list, while an empty
  // list passes.
  for (Data* d : data) {
    auto* cloud = dynamic_cast<PointCloud*>(d);
    if (!cloud) return false;
    clouds.push_back(cloud);
  }
  // With a null algorithm this is only a test; otherwise the caller owns the new object.
  if (algorithm) {
    if (clouds.empty())
      *algorithm = new ConeBeamCalibrationSimulationAlgorithm();
    else
      *algorithm = new ConeBeamCalibrationSimulationAlgorithm(clouds);
  }
  return true;
}

void ConeBeamCalibrationSimulationAlgorithm::configure(Properties const* p) {
  if (!p) return;
  Algorithm::configure(p);
  p->param("mode", m_mode);
  p->param("spacing", m_spacing);
  p->param("phantomNoiseStd", m_phantomNoiseStd);
  p->param("centerPhantom", m_centerPhantom);
  if (Properties const* q = p->subProperties("Projections")) {
    q->param("width", m_width);
    q->param("height", m_height);
    q->param("numberOfFrames", m_numberOfFrames);
    q->param("addPoissonNoise", m_addPoissonNoise);
  }
  if (Properties const* q = p->subProperties("Geometry")) {
    m_coneBeamGeomAlg->configure(q);
    // Kept apart from m_geometry, whose offset compute() replaces by minus the bead centre while
    // centerPhantom is on; with it off, compute() puts this value back.
    m_isoOffset = m_geometry.isoOffset();
  }
  if (Properties const* q = p->subProperties("Distortion")) {
    q->param("exportDeformationMaps", m_exportDeformationMaps);
    q->param("addCameraDistortion", m_addCameraDistortion);
    // The order is that of m_distCoeffs, with k3 last at index 4, and must match the same list in
    // configuration().
    char const* const names[5] = {"k1", "k2", "p1", "p2", "k3"};
    for (int k = 0; k < 5; ++k) q->param(names[k], m_distCoeffs[static_cast<std::size_t>(k)]);
    q->param("addElecMagDistortion", m_addElecMagDistortion);
    q->param("electroMagneticFfdSubdivision", m_electroMagneticFfdSubdivision);
    q->param("electroMagneticNoiseStd", m_electroMagneticNoiseStd);
  }
  if (m_mode == PhantomGeneration) {
    if (Properties const* q = p->subProperties("Phantom")) {
      // An earlier switch to point clouds may have dropped the record, so it is made anew with its
      // defaults.
      if (!m_phantom) m_phantom = std::make_unique<SimulationPhantom>();
      // A named configuration sets the helix: its values are shown in the block, read, and left alone, so the
      // phantom's own helix is still there once the name is cleared.
      SimulationPhantom shown = *m_phantom;
      SimulationPhantom& helix = standardPhantom(p_phantomConfiguration.value()) ? shown : *m_phantom;
      q->param("N", helix.N);
      q->param("deltaPitchZ", helix.deltaPitchZ);
      q->param("radius", helix.radius);
      q->param("deltaPitchRad", helix.deltaPitchRad);
      // A named configuration fixes only the helix, so the bead radius and value go to the stored
      // record in either case.
      q->param("markerRadius", m_phantom->markerRadius);
      q->param("huVal", m_phantom->huVal);
    }
  } else if (m_mode == PointClouds) {
    m_phantom.reset();
    m_markerRadii.resize(m_inputPointClouds.size(), 2.5);
    m_huValues.resize(m_inputPointClouds.size(), 3025);
    for (std::size_t i = 0; i < m_inputPointClouds.size(); ++i)
      if (Properties const* q = p->subProperties("PointCloud-" + std::to_string(i))) {
        q->param("markerRadius", m_markerRadii[i]);
        q->param("huVal", m_huValues[i]);
      }
  }
  signalParametersChanged();
}

void ConeBeamCalibrationSimulationAlgorithm::configuration(Properties* p) const {
  if (!p) return;
  Algorithm::configuration(p);
  p->setParam("mode", m_mode);
  p->setParamType("mode", 8);
  // The names stand in the order of PhantomSource, 0 then 1, so that a position in the list is the
  // enum value.
  p->setParamAttributes("mode", "values:'PointClouds,PhantomGeneration', read-only: true");
  p->setParam("spacing", m_spacing);
  p->setParam("phantomNoiseStd", m_phantomNoiseStd);
  p->setParamAttributes("phantomNoiseStd", "min: 0.0");
  p->setParam("centerPhantom", m_centerPhantom);

  Properties* q = p->addSubProperties("Projections");
  q->setParam("width", m_width);
  q->setParamAttributes("width", "min: 1");
  q->setParam("height", m_height);
  q->setParamAttributes("height", "min: 1");
  q->setParam("numberOfFrames", m_numberOfFrames);
  q->setParam("addPoissonNoise", m_addPoissonNoise);
  q->setParamAttributes("numberOfFrames", "min: 1");

  q = p->addSubProperties("Geometry");
  m_coneBeamGeomAlg->configuration(q);
  q->setAttribute("hidden", "true");

  q = p->addSubProperties("Distortion");
  q->setParam("exportDeformationMaps", m_exportDeformationMaps);
  q->setParam("addCameraDistortion", m_addCameraDistortion);
  char const* const names[5] = {"k1", "k2", "p1", "p2", "k3"};
  for (int k = 0; k < 5; ++k) q->setParam(names[k], m_distCoeffs[static_cast<std::size_t>(k)]);
  q->setParam("addElecMagDistortion", m_addElecMagDistortion);
  q->setParam("electroMagneticFfdSubdivision", m_electroMagneticFfdSubdivision);
  q->setParam("electroMagneticNoiseStd", m_electroMagneticNoiseStd);
  q->setParamAttributes("electroMagneticNoiseStd", "min: 0.0");
  // Switches, not counts: an editor shows them as check boxes.
  for (char const* key : {"exportDeformationMaps", "addCameraDistortion", "addElecMagDistortion"})
    q->setParamType(key, PropertiesDetail::Bool);
  // Coefficients and a deviation are real even where their value is whole ("0").
  for (char const* key : {"k1", "k2", "p1", "p2", "k3", "electroMagneticNoiseStd"}) q->setParamType(key, PropertiesDetail::Double);
  // q has moved on to the Distortion block by now, so the earlier block is fetched again by name.
  p->subProperties("Projections")->setParamType("addPoissonNoise", PropertiesDetail::Bool);
  for (char const* key : {"width", "height", "numberOfFrames"}) p->subProperties("Projections")->setParamType(key, PropertiesDetail::Int);
  p->setParamType("centerPhantom", PropertiesDetail::Bool);

  if (m_mode == PointClouds) {
    for (std::size_t i = 0; i < m_inputPointClouds.size(); ++i) {
      q = p->addSubProperties("PointCloud-" + std::to_string(i));
      // This method is const and cannot resize the lists, so a cloud without an entry shows the
      // default that configure() would give it.
      q->setParam("markerRadius", i < m_markerRadii.size() ? m_markerRadii[i] : 2.5);
      q->setParamAttributes("markerRadius", "min: 0.0");
      q->setParam("huVal", i < m_huValues.size() ? m_huValues[i] : 3025);
      q->setParamType("huVal", PropertiesDetail::Int);
    }
  } else if (m_mode == PhantomGeneration && m_phantom) {
    q = p->addSubProperties("Phantom");
    SimulationPhantom helix = *m_phantom;
    auto const* named = standardPhantom(p_phantomConfiguration.value());
    if (named) {
      // The helix simulated: the named one, as this block describes a helix (one step between beads).
      helix.N = std::uint64_t(named->spheres);
      // The named record is converted to the units of this block: the height step changes sign,
      // the diameter is halved, and a deltaAngle of 18 degrees becomes 0.314 rad.
      helix.deltaPitchZ = -named->deltaHeight;
      helix.radius = named->diameter / 2;
      helix.deltaPitchRad = named->deltaAngle * kPi / 180;
    }
    q->setParam("N", helix.N);
    q->setParam("deltaPitchZ", helix.deltaPitchZ);
    q->setParam("radius", helix.radius);
    q->setParam("deltaPitchRad", helix.deltaPitchRad);
    // Edits to these four would be read and then discarded by configure() while a known name is
    // set.
    if (named)
      for (char const* key : {"N", "deltaPitchZ", "radius", "deltaPitchRad"})
        q->setParamAttributes(key, "read-only: true");
    q->setParam("markerRadius", m_phantom->markerRadius);
    q->setParam("huVal", m_phantom->huVal);
    // Lengths and angles, also when they are whole numbers ("8"): an editor shows them as decimals.
    for (char const* key : {"deltaPitchZ", "radius", "deltaPitchRad", "markerRadius"})
      q->setParamType(key, PropertiesDetail::Double);
    // Counts, taken whole by an editor.
    for (char const* key : {"N", "huVal"}) q->setParamType(key, PropertiesDetail::Int);
  }
}

void ConeBeamCalibrationSimulationAlgorithm::compute() {
  // Error is the standing answer: returns below that set no other status, such as the one for too
  // large a volume, report failure through it.
  setStatus(Error);
  m_outputReady = false;
  if (m_mode == PhantomGeneration) {
    if (!m_phantom) return error("ConeBeamCalibrationSimulationAlgorithm: No phantom configuration provided.");
    m_generatedPointClouds.clear();
    SimulationPhantom const& ph = *m_phantom;
    double const n = static_cast<double>(ph.N);
    std::vector<Eigen::Vector3d> points;
    double heightStep = std::abs(ph.deltaPitchZ);
    std::string helixName = "generated";
    if (std::string const& name = p_phantomConfiguration.value(); !name.empty()) {
      std::string known;
      for (auto const& standard : ConeBeamCalibration::standardPhantoms()) {
        // Each name passed is collected for the error message; points that are still empty after
        // the loop mean that the name was not found.
        known += (known.empty() ? "\"" : ", \"") + std::string(standard.name) + "\"";
        if (name != standard.name) continue;
        ConeBeamCalibration::Phantom helix;
        helix.spheres = standard.spheres;
        helix.deltaHeight = standard.deltaHeight;
        helix.deltaAngle = standard.deltaAngle;
        helix.diameter = standard.diameter;
        points = ConeBeamCalibration::helixPoints(helix);
        heightStep = std::abs(standard.deltaHeight);
        helixName = "\"" + name + "\"";
      }
      if (points.empty()) {
        setStatus(UnusableInput);
        return error("ConeBeamCalibrationSimulationAlgorithm: unknown \"phantomConfiguration\" \"" + name +
                     "\" (known: " + known + ").");
      }
    } else {
      for (std::uint64_t k = 0; k < ph.N; ++k) {
        // With the defaults z runs from 8 - 96 = -88 to 192 - 96 = 96, so the helix is centred at
        // 4 and not at 0; the box further down finds the true centre. The 24 beads span 23 steps
        // of 2 pi / 23, one full turn.
        double const a = static_cast<double>(k + 1) * ph.deltaPitchRad;
        points.emplace_back(ph.radius * std::cos(a), ph.radius * std::sin(a),
                            static_cast<double>(k + 1) * ph.deltaPitchZ - n * ph.deltaPitchZ / 2);
      }
    }
    // Where the helix turns away from the source its neighbouring beads lie one height step apart in the image.
    // A rendered bead reaches 1.2 radii and the extraction's ring test looks 1.5 radii out, so beads larger than
    // a third of the step merge with or spoil their neighbours there, and the calibration loses those tracks.
    if (ph.markerRadius > heightStep / 3) {
      // The run goes on after this. With the default step of 8 mm the limit is 2.67 mm, which the
      // default radius of 2.5 mm keeps.
      Log::log(Log::Warning, kCategory,
               fmt::format("ConeBeamCalibrationSimulationAlgorithm: \"markerRadius\" {:g} mm is too large for the {} "
                           "helix (height step {:g} mm): neighbouring beads merge in side views and their tracks "
                           "are lost to a calibration; keep it at most {:g} mm.",
                           ph.markerRadius, helixName, heightStep, heightStep / 3));
    }
    m_generatedPointClouds.push_back(std::make_unique<PointCloud>(std::move(points)));
    // From here both modes share one path. The list borrows the cloud that m_generatedPointClouds
    // owns, so the pointer has to go when the owner gives the cloud away, as takeOutput() does.
    m_inputPointClouds = {m_generatedPointClouds.back().get()};
    m_markerRadii = {ph.markerRadius};
    m_huValues = {ph.huVal};
  }
  if (m_inputPointClouds.empty()) {
    setStatus(UnusableInput);
    return error("ConeBeamCalibrationSimulationAlgorithm: No input pointclouds.");
  }
  if (m_markerRadii.size() != m_inputPointClouds.size() || m_huValues.size() != m_inputPointClouds.size()) {
    setStatus(UnusableInput);
    return error(
        "ConeBeamCalibrationSimulationAlgorith; Number of marker sizes and/or HU values provided do not match the "
        "number of pointclouds used.");
  }
  std::vector<ConeBeamCalibrationPhantomUtils::Marker> markers;
  for (std::size_t i = 0; i < m_inputPointClouds.size(); ++i)
    for (Eigen::Vector3d const& p : m_inputPointClouds[i]->points())
      markers.push_back({p, m_markerRadii[i], m_huValues[i]});
  // Without markers there is nothing to voxelise or centre: stop before anything is simulated.
  if (markers.empty()) {
    setStatus(UnusableInput);
    return error("ConeBeamCalibrationSimulationAlgorithm: The input pointclouds hold no points.");
  }
  // Written as a negated test so that a NaN spacing is refused too.
  if (!(m_spacing.array() > 0).all()) {
    setStatus(UnusableInput);
    return error("ConeBeamCalibrationSimulationAlgorithm: \"spacing\" must be positive.");
  }

  std::vector<Eigen::Vector3d> designed;
  // Copied before the jitter, since processFrames gets the beads as designed next to the displaced
  // ones.
  for (auto const& m : markers) designed.push_back(m.position);
  Geometry::AlignedBox box;
  for (auto const& m : markers) box.add(m.position);
  // Taken before the jitter, so noise does not move the centre. The same box then also takes in
  // the jittered positions, and its size e covers both sets.
  Eigen::Vector3d const c = box.center();

  std::uint64_t const seed = p_seed.value() ? *p_seed.value() : (std::uint64_t(std::random_device{}()) << 32) | std::random_device{}();
  if (m_phantomNoiseStd > 0) {
    // The generator is seeded with 32 bits, so both halves of the seed are folded together and
    // either one can change the result.
    std::mt19937 rng(static_cast<std::uint32_t>(seed ^ (seed >> 32)));
    std::normal_distribution<double> noise(0.0, m_phantomNoiseStd);
    auto const directions = Geometry::uniformDistributedPointsOnSphere(static_cast<int>(markers.size()));
    // Each marker has its own direction and only the distance is random. Its absolute value is
    // used, so at a deviation of 0.1 mm the mean shift is about 0.08 mm.
    for (std::size_t j = 0; j < markers.size(); ++j) markers[j].position += directions[j] * std::abs(noise(rng));
  }
  for (auto const& m : markers) box.add(m.position);
  Eigen::Vector3d const e = box.size();

  double rmax = 0;
  for (double r : m_markerRadii) rmax = std::max(rmax, r);
  // Four times the largest radius is added per axis, half of it on each side: 5 mm for 2.5 mm
  // beads, whose shell ends at 3 mm, which leaves some room for jitter. The default helix is 184
  // mm high, so without jitter z gets (184 + 10) / 0.5 = 388 voxels.
  Eigen::Vector3d const dims = ((Eigen::Vector3d::Constant(4 * rmax) + e).array() / m_spacing.array()).floor();
  // The voxel count in double precision first: the int sizes of a huge phantom would overflow.
  if (dims.prod() >= 1073741824.0) {
    Log::log(Log::Warning, kCategory, "Volume too large. Phantom creation aborted.");
    return;
  }
  // A spacing coarser than the padded box floors to 0, so each axis keeps at least one voxel.
  ImageDescriptor d(PixelType::UShort, std::max(1, int(dims.x())), std::max(1, int(dims.y())),
                    std::max(1, int(dims.z())), 1);
  d.setSpacing(m_spacing, true);
  // Values are stored plus 1024, so that negative ones down to -1024 fit the unsigned type: 3025
  // becomes 4049.
  d.setShiftAndScale(1024.0, 1.0);
  std::vector<ConeBeamCalibrationPhantomUtils::Marker> centred = markers;
  // The drawing takes the volume's middle as origin, so it gets shifted copies; the pose below
  // puts c back, and the world positions in markers stay as they are.
  for (auto& m : centred) m.position -= c;
  std::unique_ptr<MemImage> volume = ConeBeamCalibrationPhantomUtils::createPhantomVolume(centred, d);
  if (!volume) return error("ConeBeamCalibrationSimulationAlgorithm: Phantom creation failed.");
  m_phantomVolume = std::make_unique<SharedImageSet>(std::shared_ptr<Image>(std::move(volume)));
  m_phantomVolume->setModalityOverride(Data::CT);
  // Names the data panel shows and `tessarin run` gives the saved files.
  m_phantomVolume->setName("phantom");
  Eigen::Matrix4d pose = Eigen::Matrix4d::Identity();
  pose.topRightCorner<3, 1>() = c;
  m_phantomVolume->get(0)->setMatrixToWorld(pose);
  m_markerPositions.clear();
  for (auto const& m : markers) m_markerPositions.push_back(m.position);

  // Has to precede the simulation, which gets a copy of m_geometry.
  m_geometry.setIsoOffset(m_centerPhantom ? Eigen::Vector3d(-c) : m_isoOffset);

  // Projections and maps of an earlier run go first, so a failure below leaves none of them
  // behind.
  m_projData.reset();
  m_projDataNoDistortion.reset();
  m_deformationMaps.reset();
  {
    ConeBeamSimulation simulation(*m_phantomVolume->get(0), nullptr);
    simulation.geometry() = m_geometry;
    Properties cfg;
    simulation.configuration(&cfg);
    cfg.setParam("width", m_width);
    cfg.setParam("height", m_height);
    cfg.setParam("frames", m_numberOfFrames);
    cfg.setParam("dataType", 5123u);
    cfg.setParam("i0", 0.98);
    cfg.setParam("addPoissonNoise", m_addPoissonNoise);
    if (p_seed.value()) cfg.setParam("randomSeed", static_cast<unsigned long long>(seed));
    simulation.configure(&cfg);
    simulation.setProgress(progress());
    simulation.compute();
    if (simulation.status() == Cancelled) return setStatus(Cancelled);
    OwningDataList out = simulation.takeOutput();
    m_projData = out.extractFirstImage();
  }
  if (!m_projData) return error("Simulation failed.");
  // Cloned before processFrames bakes the distortion into m_projData.
  m_projDataNoDistortion = m_projData->clone();
  if (!m_projDataNoDistortion) return error("Simulation failed.");
  m_projData->setName("projections");
  m_projDataNoDistortion->setName("projections-undistorted");
  // The count comes from the images, not from m_numberOfFrames. Each list gets one empty entry per
  // frame, which also clears the last run.
  int const n = m_projData->size();
  m_markerProjectionNoDistortion.assign(static_cast<std::size_t>(n), {});
  m_markerProjectionDistortion.assign(static_cast<std::size_t>(n), {});
  m_markerInitialEstimationProjection.assign(static_cast<std::size_t>(n), {});

  if (!processFrames(m_markerPositions, designed, seed)) return;  // status set there
  // Checked after a true return as well, so that a cancel does not end as Success.
  if (status() == Cancelled) return;

  // The ground truth is only logged: without metadata the loop is skipped and the run still
  // succeeds. The OpenGL matrix is converted to the computer vision form before it is split into
  // K, R and t.
  ConeBeamMetadata const* md = ConeBeamMetadata::get(*m_projData);
  for (int i = 0; md && i < n; ++i) {
    ProjectiveGeometry::Matrix34d P;
    ProjectiveGeometry::convertOpenGlToComputerVisionProjectionMatrix(md->geometry().matrix(i, n), 1, 1, P);
    Eigen::Matrix3d K, R;
    Eigen::Vector3d t;
    ProjectiveGeometry::decomposeProjectionMatrix(P, K, R, t, true);
    std::ostringstream s;
    s << "Ground truth " << i << ":\nP:\n" << P << "\nK:\n" << K << "\nR:\n" << R << "\nt:\n" << t.transpose();
    Log::log(Log::Info, kCategory, s.str());
  }
  // Set last, so that after any return above takeOutput() gives an empty list.
  m_outputReady = true;
  setStatus(Success);
}

OwningDataList ConeBeamCalibrationSimulationAlgorithm::takeOutput() {
  OwningDataList list;
  // Also makes a second call return an empty list, as the flag is cleared at the end.
  if (!m_outputReady) return list;
  if (m_deformationMaps) list.add(std::move(m_deformationMaps));
  // A named configuration's beads are the helix the calibration builds itself: no cloud to hand on (and none
  // the native file could store for `tessarin run`).
  if (!p_phantomConfiguration.value().empty()) {
    // The borrowed pointers are removed before their owners are destroyed, or m_inputPointClouds
    // would be left dangling.
    for (auto const& cloud : m_generatedPointClouds) std::erase(m_inputPointClouds, cloud.get());
    m_generatedPointClouds.clear();
  }
  for (auto& cloud : m_generatedPointClouds)
    if (cloud) {
      // The host owns the cloud from now on; this algorithm must not read it again.
      std::erase(m_inputPointClouds, cloud.get());
      list.add(std::move(cloud));
    }
  m_generatedPointClouds.clear();
  // Marker positions and projections are not part of the list and stay readable after the
  // handover.
  if (m_phantomVolume) list.add(std::move(m_phantomVolume));
  if (m_projData) list.add(std::move(m_projData));
  if (m_projDataNoDistortion) list.add(std::move(m_projDataNoDistortion));
  m_outputReady = false;
  return list;
}

}  // namespace Tessarin::CT
