/*
 * Renders simulated X-ray frames of one volume on the GPU and hands them over as a cone-beam set.
 * Presets, configuration and direct setters all write into one geometry and the size parameters;
 * compute checks these, makes a fresh output set and lets updateProjections draw frame after frame
 * into it. The same drawing routine serves live updates, through a plain pointer that outlasts
 * takeOutput and is cleared when the set is deleted. Given a reference set, geometry and sizes
 * come from it and the preset and motion setters return without effect. Motion depends on the
 * frame count and the iso matrix, so a geometry preset has to be applied before a motion preset.
 */
#include "simulation/ConeBeamSimulation.h"

#include "Core/Log.h"
#include "Core/Properties.h"
#include "GL/GL.h"
#include "GL/GlImage.h"
#include "Lib/DataList.h"
#include "Lib/MemImage.h"
#include "Lib/PoissonNoise.h"
#include "Lib/Progress.h"
#include "Lib/SharedImage.h"
#include "Lib/SharedImageSet.h"
#include "geometry/ConeBeamGeometryAlgorithm.h"
#include "geometry/ConeBeamMetadata.h"
#include "geometry/ConeBeamUtils.h"
#include "geometry/DetectorPropertiesDataComponent.h"
#include "geometry/SimulatedMotion.h"
#include "simulation/GlConeBeamForward.h"
#include "simulation/SimulationPresets.h"

#include <Eigen/LU>

#include <algorithm>
#include <cmath>

namespace Tessarin::CT {

namespace {

constexpr char const* kCategory = "CT.ConeBeamSimulation";

void copyParam(Parameter<int> const& from, Parameter<int>& to) { to.setValue(from.value()); }

}  // namespace

// Indexed directly by the preset value, so the order must follow the enumeration, and -1 (no
// preset) must not be used as an index.
char const* const ConeBeamSimulation::kGeometryPresetLabels[8] = {
    "Half scan", "Full scan", "Short scan", "Single X-Ray shot", "Biplanar shot", "EOS", "C-Arm",
    "Cardiovascular C-Arm"};
char const* const ConeBeamSimulation::kMotionPresetLabels[8] = {
    "No Motion", "Following Detector", "Nod after 25%", "Nod after 50%", "Nod after 75%",
    "Device Jitter ", "Ramp", "Iso-jitter"};
char const* const ConeBeamSimulation::kProjectionLabels[2] = {"Photon count projection",
                                                               "Log-converted attenuation projection"};

// Connects the parameters before giving them values, so that sizes taken from a reference set also
// reach the geometry algorithm. The default presets are not applied here: in free mode width,
// height and frames stay 0, which compute refuses, until a preset or the caller sets them.
ConeBeamSimulation::ConeBeamSimulation(SharedImage& volume, SharedImageSet* projections)
    : m_volume(volume), m_projections(projections) {
  // Presets and codes are written as their numbers: a generic editor takes them whole, as counts.
  for (ParameterBase* p : {static_cast<ParameterBase*>(&p_geometryPreset), static_cast<ParameterBase*>(&p_motionPreset),
                           static_cast<ParameterBase*>(&p_projType), static_cast<ParameterBase*>(&p_dataType)})
    p->setParamType(PropertiesDetail::Int);
  // The geometry preset passes through a range check that can restore the old value;
  // setMotionPreset simply ignores a value out of range.
  p_geometryPreset.signalValueChanged.connect(this, [this] { onGeometryPresetChanged(); });
  p_motionPreset.signalValueChanged.connect(this, [this] { setMotionPreset(p_motionPreset.value()); });
  // Has to exist before any size changes, because the three connections below dereference it when
  // they fire.
  m_geometryAlgorithm = std::make_unique<ConeBeamGeometryAlgorithm>(m_geometry);
  p_width.signalValueChanged.connect(this, [this] { copyParam(p_width, m_geometryAlgorithm->p_width); });
  p_height.signalValueChanged.connect(this, [this] { copyParam(p_height, m_geometryAlgorithm->p_height); });
  p_frames.signalValueChanged.connect(this, [this] { copyParam(p_frames, m_geometryAlgorithm->p_frames); });

  if (m_projections) {
    if (auto const* md = ConeBeamMetadata::get(*m_projections)) m_geometry = md->geometry();
    p_frames = m_projections->size();
    if (m_projections->size() >= 1) {
      // The frame's descriptor, not its GPU copy: the size is the same and no context is needed.
      if (SharedImage const* first = m_projections->get(0)) {
        p_width = first->descriptor().width();
        p_height = first->descriptor().height();
      }
    }
  } else {
    m_geometry.sourceDetDistance = 1200;
    m_geometry.sourcePatDistance = 700;
    m_geometry.angleRange = 180;
    m_geometry.detSizeX = m_geometry.detSizeY = 300;
    m_geometry.useMatrices = false;
    // The volume's matrix leads from world to volume, so its inverse holds the world position of
    // the volume's origin in the last column. Only this translation is taken over; the default iso
    // matrix keeps an identity rotation even for a rotated volume.
    Eigen::Matrix4d const inv = m_volume.matrix().inverse();
    m_defaultIsoMatrix.block<3, 1>(0, 3) = inv.block<3, 1>(0, 3);
    m_geometry.setIsoMatrix(m_defaultIsoMatrix);
  }
  setStatus(Success);
}

// Enlarges an untouched 300 by 300 detector until it covers the upright cylinder around the
// volume. Once grown, the size no longer equals 300, so further calls change nothing until a
// preset writes 300 back.
void ConeBeamSimulation::fitDetectorToVolume() {
  ImageDescriptor const& d = m_volume.descriptor();
  Eigen::Vector3d const e = d.extent();
  double const sdd = m_geometry.sourceDetDistance, spd = m_geometry.sourcePatDistance;
  // The radius is half the diagonal of the x-y cross-section, so the corners stay in view at every
  // rotation angle. The later test r < 0.95 * spd also keeps the square root and the divisor spd -
  // r positive: at spd 700, r must be below 665.
  double const r = 0.5 * std::hypot(e.x(), e.y()), halfHeight = 0.5 * e.z();
  // Given frames or matrices fix the detector; a volume reaching the source is left alone too: no detector at
  // these distances takes it in.
  if (!m_projections && !m_geometry.useMatrices && m_geometry.detSizeX == 300 && m_geometry.detSizeY == 300 &&
      sdd > 0 && spd > 0 && r < 0.95 * spd) {
    // The fan tangent to the cylinder, and the cylinder's near rim, seen from the source.
    double const width = 2 * sdd * r / std::sqrt(spd * spd - r * r);
    // The near rim is magnified most, hence the division by spd - r. For a cube of 200 mm at
    // distances 1200 and 700, r is 141.4, the width 495.1 and the height 429.7, which become 496
    // and 430.
    double const height = 2 * sdd * halfHeight / (spd - r);
    m_geometry.detSizeX = std::max(300.0, std::ceil(width));
    m_geometry.detSizeY = std::max(300.0, std::ceil(height));
  }
}

// Sets the flag first, so presets chosen later fit the detector again even if nothing needed to
// grow this time.
void ConeBeamSimulation::fitToVolume() {
  m_fitDetector = true;
  fitDetectorToVolume();
  ImageDescriptor const& d = m_volume.descriptor();
  // A volume held only on the GPU (a reconstruction) is read back for this when it is small; a large one is
  // not copied for a first look.
  std::optional<std::size_t> const bytes = d.byteSize();
  // The limit is 64 MiB: a volume of 256 x 256 x 256 voxels of 4 bytes just meets it. An unknown
  // byte size counts as too large unless the pixels are already in memory.
  bool const readable = m_volume.hasMem() || (bytes && *bytes <= (std::size_t(64) << 20));
  // The scaling is tested first, so a value the user has changed spares the read-back altogether.
  MemImage const* mem = p_scaling.value() == 1.0 && readable && d.width() > 0 ? m_volume.mem() : nullptr;
  if (mem) {
    // The central rays run along y at the first frame and along x a quarter turn on: the thicker of the two
    // lines through the middle sets the scaling.
    int const cx = d.width() / 2, cy = d.height() / 2, cz = d.slices() / 2;
    // Sums voxel values along two lines through the middle voxel. Negative values, such as air in
    // a CT scale, count as 0 so that they do not cancel out dense material.
    double alongX = 0, alongY = 0;
    for (int x = 0; x < d.width(); ++x) alongX += std::max(0.0, d.storageToValue(mem->valueAt(x, cy, cz)));
    for (int y = 0; y < d.height(); ++y) alongY += std::max(0.0, d.storageToValue(mem->valueAt(cx, y, cz)));
    double const integral = std::max(alongX * d.spacing().x(), alongY * d.spacing().y());
    // Up to 4 the scaling stays 1, since at least exp(-4), about 1.8 % of i0, still arrives. An
    // integral of 20 gives scaling 10, so p = 2 and about 13.5 % of i0 remains.
    if (integral > 4) p_scaling.setValue(integral / 2);
  }
}

// The connection goes first: its handler writes to this object, while the set may belong to the
// host and live on, or be deleted a few lines below.
ConeBeamSimulation::~ConeBeamSimulation() {
  if (m_currentOutputDeleted) m_currentOutputDeleted->disconnect();
  m_geometryAlgorithm.reset();
  m_motion.reset();
  m_output.reset();
}

// Runs on each change of the parameter. A refused value is replaced by the last accepted one:
// setting 9 after 2 gives 2 again.
void ConeBeamSimulation::onGeometryPresetChanged() {
  int const v = p_geometryPreset.value();
  if (!validGeometryPreset(v)) {
    Log::error(kCategory, "Geometry preset {} is not one of -1 to 7; keeping preset {}", v, m_appliedGeometryPreset);
    // Without the blocker, writing the old value back would call this method again.
    SignalBlocker block(p_geometryPreset.signalValueChanged);
    p_geometryPreset = static_cast<GeometryPreset>(m_appliedGeometryPreset);
    return;
  }
  m_appliedGeometryPreset = v;
  setGeometryPreset(static_cast<GeometryPreset>(v));
}

// Reads the parameters with the preset signals blocked, then applies by hand the presets whose
// value changed. A preset equal to the current one is not applied again, so it does not reset a
// geometry adjusted since.
void ConeBeamSimulation::configure(Properties const* p) {
  if (!p) return;
  int const oldGeometry = p_geometryPreset.value();
  int const oldMotion = p_motionPreset.value();
  {
    SignalBlocker blockGeometry(p_geometryPreset.signalValueChanged);
    SignalBlocker blockMotion(p_motionPreset.signalValueChanged);
    Configurable::configure(p);
    if (p_geometryPreset.value() != oldGeometry) {
      if (!validGeometryPreset(p_geometryPreset.value())) {
        Log::error(kCategory, "Geometry preset {} is not one of -1 to 7; keeping preset {}",
                   int(p_geometryPreset.value()), oldGeometry);
        p_geometryPreset = static_cast<GeometryPreset>(oldGeometry);
      } else {
        m_appliedGeometryPreset = p_geometryPreset.value();
        setGeometryPreset(p_geometryPreset.value());
      }
    }
    // Comes after the geometry preset because the motion's key frames are computed from the frame
    // count that preset sets.
    if (p_motionPreset.value() != oldMotion) setMotionPreset(p_motionPreset.value());
  }
  // Read after the presets, so that stored geometry values win over those a preset has just
  // written.
  if (Properties const* g = p->subProperties("geometry")) m_geometry.configure(g);
  if (Properties const* m = p->subProperties("motion")) {
    // Created on demand: motion() returns null until a motion has been set or configured.
    if (!m_motion) m_motion = std::make_unique<Properties>("motion");
    m_motion->copyFrom(*m, 0);
  }
}

void ConeBeamSimulation::configuration(Properties* p) const {
  if (!p) return;
  Configurable::configuration(p);
  m_geometry.configuration(p->subProperties("geometry", true));
  if (m_motion) p->addSubProperties("motion")->copyFrom(*m_motion, 0);
}

// Switches the set that live updates draw into; null switches them off. The old connection must go
// first, or the deletion of the earlier set would clear the pointer to the new one.
void ConeBeamSimulation::setCurrentOutput(SharedImageSet* set) {
  if (m_currentOutputDeleted) m_currentOutputDeleted->disconnect();
  m_currentOutputDeleted.reset();
  m_currentOutput = set;
  // The host owns the set once it is handed over: stop live updates the moment it goes away.
  if (set) m_currentOutputDeleted = set->signalDeleted.connect(this, [this] { m_currentOutput = nullptr; });
}

// Validates before touching the previous output, so a run refused for its set-up leaves the last
// set and live updates as they were.
void ConeBeamSimulation::compute() {
  bool const sized = p_width >= 1 && p_height >= 1 && p_frames >= 1;
  if (!sized || !(m_geometry.sourceDetDistance > 0 || m_geometry.useMatrices)) {
    Log::error(kCategory, "Algorithm was not configured properly.");
    // Which keys: a fresh simulation has none of them set.
    std::string why;
    for (auto const* p : {&p_width, &p_height, &p_frames})
      if (p->value() < 1)
        why += fmt::format("{}\"{}\" is {}: it must be an integer of at least 1", why.empty() ? "" : "; ", p->name(),
                           p->value());
    if (!(m_geometry.sourceDetDistance > 0 || m_geometry.useMatrices))
      why += fmt::format("{}\"geometry/sourceDetDistance\" is {}: it must be above 0 (or \"geometry/useMatrices\" 1)",
                         why.empty() ? "" : "; ", m_geometry.sourceDetDistance);
    Log::error(kCategory, "{}", why);
    setStatus(UnusableInput);
    return;
  }
  // Checked before rendering because frame i is paired with reference frame i: 10 reference frames
  // cannot serve 12 rendered ones.
  if (m_projections && p_subtract && m_projections->size() < p_frames) {
    Log::error(kCategory, "Cannot subtract: the given set holds {} frames, {} are to be rendered",
               m_projections->size(), int(p_frames));
    setStatus(UnusableInput);
    return;
  }
  // Taken again at each run, so changes to the reference set's metadata count and replace edits
  // made to this object's own geometry.
  if (m_projections)
    if (auto const* md = ConeBeamMetadata::get(*m_projections)) m_geometry = md->geometry();
  // The pointer is cleared before the set it may refer to is destroyed. If the host has taken that
  // set, m_output is already null and the host's set is left alone.
  setCurrentOutput(nullptr);
  m_output.reset();
  m_output = Utils::makeConeBeamData();
  setCurrentOutput(m_output.get());
  int const s = updateProjections(progress());
  setStatus(s);
  if (s != Success) {
    // A cancelled or failed run hands nothing over.
    setCurrentOutput(nullptr);
    m_output.reset();
  }
}

// Moves the set out but keeps m_currentOutput, so live updates go on in the host's set. A second
// call returns an empty list.
OwningDataList ConeBeamSimulation::takeOutput() {
  OwningDataList list;
  if (m_output) list.add(std::move(m_output));
  return list;
}

// Draws all frames into the current set and records the geometry and scale used. Without a set it
// succeeds and does nothing. On failure or cancellation the set is left partly updated; compute
// discards it, whereas a live update leaves it in place.
int ConeBeamSimulation::updateProjections(Progress* progress) {
  SharedImageSet* out = m_currentOutput;
  if (!out) return Success;
  ConeBeamMetadata& md = Utils::makeConeBeamData(*out);
  md.geometry() = m_geometry;
  ConeBeamGeometry const& g = md.geometry();
  if (m_projections)
    if (auto const* det = Utils::getCurvedDetectorDataComponent(*m_projections))
      Utils::createCurvedDetectorDataComponent(*out) = *det;

  GlImage* volume = m_volume.gl();
  if (!volume) {
    Log::error(kCategory, "The volume has no GPU image");
    return Error;
  }
  bool const photons = p_projType.value() == PhotonCount;
  Progress::Task task(progress, p_frames, "Creating projections...");
  GlConeBeamForward projector(*volume, nullptr);
  projector.setUseFanBeam(g.useFanBeam, g.detSizeY);
  projector.m_scaling = p_scaling;
  // An i0 of 0 stands for log-converted attenuation, both here and in the metadata written at the
  // end.
  projector.m_i0 = photons ? p_i0.value() : 0.0;
  projector.m_physicalUnits = p_physicalUnits;

  Eigen::Matrix4d const volumeToWorld = m_volume.matrix().inverse();
  // Time between frames: a duration of 1 over 400 frames gives 0.0025, so the last timestamp is
  // 0.9975. A duration of 0 leaves the timestamps unset.
  double const dt = p_duration / std::max(1, p_frames.value());
  bool cancelled = false;
  for (int i = 0; i < p_frames; ++i) {
    // Drawing commands only queue up on the GPU. Waiting every tenth frame keeps the progress
    // honest and lets a cancellation take effect without a long backlog; waiting for each frame
    // would cost speed.
    if (i % 10 == 0) {
      GL::finish();
      task.setCurrentStep(i);
      if (task.wasCanceled()) {
        cancelled = true;
        break;
      }
    }
    // Read from right to left: volume to world, then world to the detector of frame i.
    Eigen::Matrix4d const Q = g.matrix(i, p_frames) * volumeToWorld;
    // Adds an image only where the set has none yet. Existing frames are drawn into again and keep
    // their size and pixel type.
    if (i >= out->size()) {
      ImageDescriptor d(static_cast<PixelType>(p_dataType.value()), p_width, p_height, 1, 1);
      // Pixel spacing is detector size over pixel count: 300 mm across 512 pixels gives about
      // 0.586 mm.
      d.setSpacing(Eigen::Vector3d(g.detSizeX / p_width, g.detSizeY / p_height, 1.0), true);
      auto frame = std::make_shared<GlImage>(d);
      if (!frame->valid()) {
        Log::error(kCategory, "Cannot create projection frame {}", i);
        return Error;
      }
      out->add(std::make_shared<SharedImage>(std::shared_ptr<GpuImage>(std::move(frame))));
    }
    SharedImage* target = out->get(i);
    GlImage const* difference = (p_subtract && m_projections) ? m_projections->gl(i) : nullptr;
    if (!projector.compute(target->gl(), Q, difference, nullptr)) {
      Log::error(kCategory, "The forward projection of frame {} failed", i);
      return Error;
    }
    // Marks the GPU pixels as the current ones. This must come before the move to CPU memory
    // below, which has to deliver the frame just drawn.
    target->setDirtyGl();
    if (p_streamProj) target->makeExclusive(Image::Memory);
    if (dt > 0) out->setTimestamp(i, dt * i);
  }
  GL::finish();
  // Also reached after a cancellation, because the loop is left by break, so the frames already
  // drawn keep a matching description.
  md.p_globalScaling = p_scaling.value();
  md.p_i0 = photons ? p_i0.value() : 0.0;
  if (cancelled) return Cancelled;
  if (photons && p_addPoissonNoise && !addNoise(*out)) return Error;
  return Success;
}

// Replaces the frames by noisy copies. Type codes from 5126 up are treated as floating point,
// where one photon is worth 1 / (i0 * 65535): with i0 = 1 a pixel of 0.5 stands for about 32768
// photons. In integer frames a pixel value is the count itself.
bool ConeBeamSimulation::addNoise(SharedImageSet& out) {
  bool const floating = p_dataType.value() >= 5126u;
  double const perCount = floating ? 1.0 / (p_i0.value() * 65535.0) : 1.0;
  std::optional<std::uint64_t> seed;
  if (p_randomSeed.value()) seed = *p_randomSeed.value();
  auto noisy = PoissonNoise::noisyCopy(out, perCount, seed);
  if (!noisy) {
    Log::error(kCategory, "Cannot add Poisson noise to the projections");
    return false;
  }
  // Swapped in only after the whole copy has succeeded, so a failure leaves the noise-free frames
  // untouched.
  for (int i = 0; i < out.size(); ++i) out.replace(i, noisy->getShared(i));
  return true;
}

// Clears per-frame angles, offsets and matrices and zeroes the distances and detector values
// before filling in the device, so nothing of the preceding preset remains. Returns at once for -1
// or with a reference set.
void ConeBeamSimulation::setGeometryPreset(GeometryPreset preset) {
  if (preset == -1 || m_projections) return;
  ConeBeamGeometry& g = m_geometry;
  g.angles.clear();
  g.offsets.clear();
  g.useMatrices = false;
  g.useFanBeam = false;
  g.reconSize = m_volume.descriptor().extent().maxCoeff();
  g.setIsoMatrix(m_defaultIsoMatrix);
  // Saved before the reset so that the scan presets keep the start angle already chosen.
  double const a0 = g.angleStart;
  setGeometryGlobalParam(g, 0, 0, a0, 0, 0);
  setGeometryDetectorParam(g, 0, 0, 0, 0, 0, 0);
  // Common defaults; the cases below overwrite only what differs. The C-arm presets, for example,
  // change the size but keep 400 frames.
  p_width = 512;
  p_height = 512;
  p_frames = 400;
  switch (preset) {
    case HalfScan:
    case FullScan:
      setGeometryGlobalParam(g, 1200, 700, a0, preset == HalfScan ? 180 : 360, 0);
      setGeometryDetectorParam(g, 300, 300, 0, 0, 0, 0);
      break;
    case ShortScan:
      setGeometryGlobalParam(g, 527.8, 334.3, a0, 200, 4.89);
      setGeometryDetectorParam(g, 130.05, 130.05, 0, 0, -2.5, 0);
      break;
    case SingleShot:
    case BiplanarShot:
      setGeometryGlobalParam(g, 1200, 700, a0 + 180, preset == SingleShot ? 0 : 90, 0);
      setGeometryDetectorParam(g, 300, 300, 0, 0, 0, 0);
      p_frames = preset == SingleShot ? 1 : 2;
      break;
    case EOS:
      p_width = 1800;
      p_height = 1800;
      GeometryPresets::EOS::setGeometry(g, 1800);
      p_frames = 2;
      break;
    case CArm:
    case CardiovascularCArm:
      p_width = preset == CArm ? 2000 : 3000;
      p_height = preset == CArm ? 2000 : 3000;
      GeometryPresets::CArm::setGeometry(g, preset == CardiovascularCArm);
      break;
    default: break;
  }
  // A simulation fitted to its volume stays so: a preset at the default distances gives the 300-mm detector
  // back, which the volume may overfill.
  if (m_fitDetector) fitDetectorToVolume();
}

// Turns a preset into key frames, amplitude and offset, using the frame count at the time of the
// call.
void ConeBeamSimulation::setMotionPreset(MotionPreset preset) {
  if (preset == -1 || m_projections || preset < 0 || preset > 7) return;
  int const n = p_frames;
  // Integer division and truncation give whole frame indices. With 400 frames q = 100, h = 200 and
  // c = 25, so NodAfter25 uses frames 75, 100 and 125, and FollowingDetector 100, 125 and 137.
  int const q = n / 4, h = n / 2, c = static_cast<int>(q * 0.25);
  Eigen::Vector3d const head(0, -40, -66), none(0, 0, 0), nod(0, 10, 3), jitter(25, 0.5, 5);
  switch (preset) {
    case NoMotion: setMotion(0, {0, 0, 0}, none, none, false); break;
    case FollowingDetector:
      setMotion(6, {q, q + c, q + static_cast<int>(1.5 * c)}, Eigen::Vector3d(0, -15, -5), head, false);
      break;
    case NodAfter25: setMotion(4, {q - c, q, q + c}, nod, head, false); break;
    case NodAfter50: setMotion(4, {h - c, h, h + c}, nod, head, false); break;
    case NodAfter75: setMotion(4, {3 * q - c, 3 * q, 3 * q + c}, nod, head, false); break;
    case DeviceJitter: setMotion(3, {0, 0, 0}, jitter, none, true); break;
    case Ramp: setMotion(4, {q - c, q, q + c}, Eigen::Vector3d(0, 10, 5), none, false); break;
    case IsoJitter: setMotion(4, {0, 0, 0}, jitter, none, true); break;
  }
}

// Records the parameters for configuration() and then, if a motion preset is selected, computes
// one iso matrix set from them.
void ConeBeamSimulation::setMotion(int par, Eigen::Vector3i pos, Eigen::Vector3d amp, Eigen::Vector3d ofs,
                                   bool jitterMode) {
  if (m_projections) return;
  if (!m_motion) m_motion = std::make_unique<Properties>("motion");
  m_motion->setParam("par", par);
  m_motion->setParam("pos", pos);
  m_motion->setParam("amp", amp);
  m_motion->setParam("ofs", ofs);
  m_motion->setParam("jitterMode", jitterMode);
  // With preset -1 the parameters are only recorded, and the frame matrices in the geometry stay
  // as they are.
  if (p_motionPreset.value() == -1) return;
  // Cleared before the test for zero amplitude, so that choosing no motion removes the matrices of
  // an earlier one.
  m_geometry.frameIsoMatrices.clear();
  if (amp.isZero()) return;  // no motion (NoMotion passes "par" 0, which the motion model would reject)
  std::optional<std::uint64_t> seed;
  if (p_randomSeed.value()) seed = *p_randomSeed.value();
  Utils::Motion::computeMotion(m_geometry.frameIsoMatrices, m_geometry.isoMatrix(), p_frames, par, pos, amp, ofs,
                               jitterMode, seed, nullptr);
}

// Tests whether the data suit this algorithm and, when out is not null, creates one that the
// caller must delete. Volume and projections are borrowed and have to outlive it.
bool ConeBeamSimulation::createCompatible(DataList const& data, Algorithm** out) {
  if (data.size() < 1 || data.size() > 2) return false;
  SharedImageSet* volume = data.getImage(Data::VOLUME, Data::CT);
  if (!volume) volume = data.getImage(Data::VOLUMESET, Data::CT);
  // Files without a modality (NRRD, MetaImage) load as NA: a volume of no stated modality counts as CT.
  if (!volume)
    for (SharedImageSet* s : data.getImages(Data::VOLUME))
      if (s->modality() == Data::NA && !volume) volume = s;
  if (!volume || !volume->get(-1)) return false;
  SharedImageSet* projections = nullptr;
  // A second item must be the single X-ray set and hold cone-beam data; anything else rejects the
  // whole list instead of falling back to free mode.
  if (data.size() == 2) {
    auto const sets = data.getImages(Data::UNKNOWN, Data::XRAY);
    if (sets.size() != 1 || !Utils::isConeBeamData(*sets.front())) return false;
    projections = sets.front();
  }
  if (out) *out = new ConeBeamSimulation(*volume->get(-1), projections);
  return true;
}

}  // namespace Tessarin::CT
