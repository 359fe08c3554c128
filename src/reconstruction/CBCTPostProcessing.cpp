/*
 * Crops a reconstructed volume in place and optionally calibrates it to Hounsfield units. A run
 * first masks the volume on the GPU with limits derived from the projections' trajectory, then
 * cuts voxel margins on the CPU, then calibrates what is left. The first two steps replace the
 * image inside the borrowed volume set, so a later failure does not undo them. Only the calibrated
 * result is kept apart, for the caller to take afterwards.
 */
#include "reconstruction/CBCTPostProcessing.h"

#include "Core/Log.h"
#include "Core/Properties.h"
#include "GL/Framebuffer.h"
#include "GL/FullscreenSquare.h"
#include "GL/GlImage.h"
#include "GL/ImageProgram.h"
#include "GL/StateGuard.h"
#include "Lib/MemImage.h"
#include "Lib/SharedImage.h"
#include "Lib/SharedImageSet.h"
#include "reconstruction/hu/HUCalibrationAlgorithm.h"
#include "geometry/ConeBeamMetadata.h"
#include "geometry/ConeBeamUtils.h"
#include "geometry/ParametricGeometryGenerator.h"

#include <cmath>
#include <numbers>

namespace Tessarin::CT {

namespace {
constexpr char const* kCategory = "CT.PostProcessing";
}

// Both sets are held by reference and must outlive the algorithm.
CBCTPostProcessing::CBCTPostProcessing(SharedImageSet& volume, SharedImageSet const& projections)
    : m_volume(volume), m_projections(projections), m_huSettings(std::make_unique<Properties>("HUCalibration")) {}

// Defined here because the header only forward-declares the types its unique_ptr members delete.
CBCTPostProcessing::~CBCTPostProcessing() = default;

// With a null algorithm pointer this only tests whether the data fit; otherwise the caller
// receives a new object. A single volume or projection image set is looked for under one data type
// first, then under the other.
bool CBCTPostProcessing::createCompatible(DataList const& data, Algorithm** algorithm) {
  if (data.size() != 2) return false;
  SharedImageSet* volume = data.getImage(Data::VOLUME, Data::CT);
  if (!volume) volume = data.getImage(Data::VOLUMESET, Data::CT);
  SharedImageSet* projections = data.getImage(Data::IMAGESET, Data::XRAY);
  if (!projections) projections = data.getImage(Data::IMAGE, Data::XRAY);
  if (!volume || !projections || volume == projections || !Utils::isConeBeamData(*projections)) return false;
  if (algorithm) *algorithm = new CBCTPostProcessing(*volume, *projections);
  return true;
}

void CBCTPostProcessing::configure(Properties const* p) {
  if (!p) return;
  p->param("cropRadius", m_cropRadius);
  // Read into a plain int so that an out-of-range value, such as 4, is logged and the previous
  // mode stays.
  int mode = m_mode;
  if (p->param("cropFan", mode)) {
    if (mode >= NONE && mode <= BOTTOMONLY) m_mode = static_cast<CropFanMode>(mode);
    else Log::error(kCategory, "Ignoring cropFan {}: the modes are 0 to 3", mode);
  }
  Eigen::Vector3i v;
  if (p->param("cropLower", v)) m_cropLower = v;
  if (p->param("cropUpper", v)) m_cropUpper = v;
  if (Properties const* hu = p->subProperties("HUCalibration")) {
    hu->param("applyHUCalibration", m_applyHU);
    *m_huSettings = *hu;
    // The on/off flag lives in m_applyHU, so the stored block holds just the keys handed to the
    // calibration; configuration() adds the flag back.
    m_huSettings->removeParam("applyHUCalibration");
  }
  signalParametersChanged.emitSignal();
}

void CBCTPostProcessing::configuration(Properties* p) const {
  if (!p) return;
  p->setParam("cropRadius", m_cropRadius);
  p->setParam("cropFan", static_cast<int>(m_mode));
  p->setParamType("cropFan", 8);
  p->setParamAttributes("cropFan", "values: 'None, Both, Only Top, Only Bottom'");
  p->setParam("cropLower", m_cropLower);
  p->setParam("cropUpper", m_cropUpper);
  Properties* hu = p->subProperties("HUCalibration", true);
  *hu = *m_huSettings;
  // Name and flag are written after the copy, since the stored block does not carry the flag.
  hu->setName("HUCalibration");
  hu->setParam("applyHUCalibration", m_applyHU);
  hu->setParamType("applyHUCalibration", PropertiesDetail::Bool);
}

CBCTPostProcessing::CropSettings CBCTPostProcessing::cropSettings(Eigen::Vector3d const& extent) const {
  CropSettings s;
  if (m_mode != NONE) s.defines += "#define CROP_FAN\n";
  if (m_cropRadius < 0) s.defines += "#define CROP_REAR\n";
  // The radius is a fraction of the volume width: 0.9 gives 0.45, and -0.9 gives 0.45 too but with
  // CROP_REAR defined. Zero gives about 0.707, half the diagonal of a unit square, so the cylinder
  // reaches the corners.
  s.radius = m_cropRadius == 0 ? std::sqrt(0.5) : static_cast<double>(0.5f * static_cast<float>(std::abs(m_cropRadius)));
  s.extent = extent;

  // The circular trajectory of the set, whichever geometry drives its frames.
  ParametricGeometryGenerator const trajectory = ParametricGeometryGenerator::getOrFitParametricGeometry(m_projections);
  double const D = trajectory.p_sourceDetDistance.value();
  double const S = trajectory.p_sourcePatDistance.value();
  double H = 0, t = 0;
  Eigen::Vector3d offset = Eigen::Vector3d::Zero();
  ConeBeamMetadata const* meta = ConeBeamMetadata::get(m_projections);
  // Detector tilt and isocentre offset are taken from the legacy geometry alone. Otherwise both
  // stay zero and the detector height comes from the first frame.
  if (meta && meta->usingLegacyGeometry) {
    ConeBeamGeometry const& g = meta->geometry();
    H = g.detSizeY;
    t = std::tan(g.angleTilt * std::numbers::pi / 180.0);
    offset = g.isoOffset();
  } else if (!m_projections.empty()) {
    H = m_projections.get(0)->descriptor().extent().y();
  }
  // The centre is expressed as a fraction of the extent: an offset of 10 in an extent of 200 gives
  // 0.05. An axis of zero extent gets 0 instead of a division by zero.
  for (int a = 0; a < 3; ++a) s.center[a] = extent[a] != 0 ? offset[a] / extent[a] : 0.0;
  s.srcPatDist = S;
  s.tiltOffset = S * t;
  constexpr double pi = std::numbers::pi;
  // Angles from the source to the lower and upper detector edges. With D = 1000, H = 400 and no
  // tilt they are about -0.197 and +0.197 rad.
  double const lo = std::atan2(D * t - 0.5 * H, D), hi = std::atan2(D * t + 0.5 * H, D);
  switch (m_mode) {
    case NONE: s.phiMin = s.phiMax = 0.f; break;
    // A one-sided crop opens the other limit to pi, so just one edge of the fan constrains the
    // volume.
    case TOPONLY: s.phiMin = static_cast<float>(-pi), s.phiMax = static_cast<float>(hi); break;
    case BOTTOMONLY: s.phiMin = static_cast<float>(lo), s.phiMax = static_cast<float>(pi); break;
    default: s.phiMin = static_cast<float>(lo), s.phiMax = static_cast<float>(hi); break;
  }
  return s;
}

bool CBCTPostProcessing::cropOnGpu(CropSettings const& s) {
  SharedImage* image = m_volume.get(-1);
  GlImage* source = m_volume.gl(-1);
  // Exceptions from building the program or drawing end up as a logged false, which compute()
  // reports as Error.
  try {
    GL::ImageProgram program("FixedFunctionPipeline.vert", "TessarinCT/Legacy/VolumeClampAndCrop.frag", s.defines,
                             GL::Program::Validated);
    // A fresh target: the pass reads the old texture and draws into the new one, which then replaces it.
    auto target = std::make_shared<GlImage>(source->descriptor());
    if (!target->valid()) {
      Log::error(kCategory, "Cannot create the cropped volume ({})", source->descriptor().toString());
      return false;
    }
    GL::StateGuard guard(GL::StateGuard::All);
    glDisable(GL_BLEND);
    GL::Framebuffer framebuffer;
    framebuffer.bind();
    program.enable();
    program.setArgument("vol", *source);
    program.setArgument("radius", s.radius);
    program.setArgument("extent", s.extent);
    program.setArgument("center", s.center);
    program.setArgument("srcPatDist", s.srcPatDist);
    program.setArgument("tiltOffset", s.tiltOffset);
    program.setArgument("phiMin", s.phiMin);
    program.setArgument("phiMax", s.phiMax);
    int const slices = source->descriptor().slices();
    for (int k = 0; k < slices; ++k) {
      // Samples at slice centres: four slices give 0.125, 0.375, 0.625 and 0.875.
      program.setArgument("u_sliceOffset", (k + 0.5) / slices);
      framebuffer.attach(target->texture(), k, 0, 0);
      framebuffer.setDrawBuffers();
      // The slices share one size, so the viewport is set once.
      if (k == 0) framebuffer.setViewport();
      GL::FullscreenSquare::get()->drawFilled();
    }
    program.unbindImages(true);
    program.disable();
    framebuffer.detachAll();
    GL::Framebuffer::unbind();
    // Swapped in after the last slice is drawn, so an exception during the loop leaves the volume
    // with its old image.
    image->assign(target);
    image->setDirtyGl();
  } catch (std::exception const& e) {
    Log::error(kCategory, "Field-of-view crop failed: {}", e.what());
    return false;
  }
  return true;
}

bool CBCTPostProcessing::cropMargins() {
  SharedImage* image = m_volume.get(-1);
  MemImage const* mem = image->mem();
  if (!mem) {
    Log::error(kCategory, "The volume has no pixels to crop");
    return false;
  }
  ImageDescriptor d = mem->descriptor();
  // A width of 512 with margins 10 and 20 leaves 482. The check below refuses negative margins and
  // demands at least one voxel per axis before anything is changed.
  Eigen::Vector3i const size = d.size() - m_cropLower - m_cropUpper;
  if ((m_cropLower.array() < 0).any() || (m_cropUpper.array() < 0).any() || (size.array() < 1).any()) {
    Log::error(kCategory, "Crop margins {} {} {} / {} {} {} do not fit a volume of {} x {} x {}", m_cropLower[0],
               m_cropLower[1], m_cropLower[2], m_cropUpper[0], m_cropUpper[1], m_cropUpper[2], d.width(), d.height(),
               d.slices());
    return false;
  }
  d.setDimensions(size);
  std::shared_ptr<MemImage> cropped = MemImage::create(d);
  if (!cropped) return false;
  int const c = d.channels();
  // k counts output elements in storage order, channel fastest, then x, y and z; the loop nesting
  // must keep that order.
  std::size_t k = 0;
  for (int z = 0; z < size.z(); ++z)
    for (int y = 0; y < size.y(); ++y)
      for (int x = 0; x < size.x(); ++x)
        for (int ch = 0; ch < c; ++ch)
          cropped->setElementFromDouble(
              k++, mem->valueAt(x + m_cropLower.x(), y + m_cropLower.y(), z + m_cropLower.z(), ch));
  // Keep the remaining voxels where they were in the world.
  Eigen::Vector3d const shift =
      (m_cropLower - m_cropUpper).cast<double>().cwiseProduct(d.spacing()) / 2.0;
  // Unequal margins move the volume's centre. Margins 10 and 20 at spacing 0.5 shift it by (10 -
  // 20) * 0.5 / 2 = -2.5 along that axis, which the upper 3x3 block turns into world directions.
  Eigen::Matrix4d m = image->matrixToWorld();
  m.block<3, 1>(0, 3) += m.block<3, 3>(0, 0) * shift;
  image->assign(cropped);
  image->setMatrixToWorld(m);
  return true;
}

// Each run works on the volume the previous one left, so margins are cut again every time.
void CBCTPostProcessing::compute() {
  // Error is the starting status, so the early return after a failed GPU crop needs no status of
  // its own.
  setStatus(Error);
  if (m_volume.empty() || !m_volume.gl(-1) || !m_volume.gl(-1)->valid()) {
    Log::error(kCategory, "The volume has no GPU image");
    setStatus(UnusableInput);
    return;
  }
  // Skipped only if the fan mode is NONE and the radius is 0; a fan crop with radius 0 still runs.
  if (m_mode != NONE || m_cropRadius != 0) {
    if (!cropOnGpu(cropSettings(m_volume.get(-1)->descriptor().extent()))) return;
  }
  if (m_cropLower != Eigen::Vector3i::Zero() || m_cropUpper != Eigen::Vector3i::Zero()) {
    if (!cropMargins()) {
      setStatus(UnusableInput);
      return;
    }
  }
  // Drops an earlier calibrated set, so a run without calibration hands out an empty list.
  m_output.reset();
  if (m_applyHU) {
    HUCalibrationAlgorithm calibration(m_volume);
    calibration.setProgress(m_progress);
    calibration.configure(m_huSettings.get());
    calibration.compute();
    m_output = calibration.takeOutput().extractFirstImage();
    if (calibration.status() != Success || !m_output) {
      Log::error(kCategory, "Hounsfield calibration failed; the volume is cropped only");
      m_output.reset();
      // A calibration that reports Success but yields no image counts as Error; other statuses
      // pass through unchanged.
      setStatus(calibration.status() == Success ? Error : calibration.status());
      return;
    }
  }
  setStatus(Success);
}

// Moves the result out, so a second call returns an empty list until the next calibrated run.
OwningDataList CBCTPostProcessing::takeOutput() {
  OwningDataList out;
  if (m_output) out.add(std::move(m_output));
  return out;
}

}  // namespace Tessarin::CT
