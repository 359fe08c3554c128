/*
 * Projects a volume on the GPU by drawing one full-screen square per target with a shader program.
 * Setters and public fields hold the settings; compute turns them into defines and matching shader
 * arguments, attaches the target to the shared framebuffer and draws. setSecondVolume also
 * replaces the program cache, since two volumes need another fragment shader. The list form of
 * compute runs the single form frame by frame, then waits for the GPU.
 */
#include "simulation/GlConeBeamForward.h"

#include "Core/Log.h"
#include "Core/WorkCounts.h"
#include "GL/Framebuffer.h"
#include "GL/FullscreenSquare.h"
#include "GL/GL.h"
#include "GL/GlImage.h"
#include "GL/Program.h"
#include "GL/ProgramCache.h"
#include "GL/Sampler.h"
#include "GL/StateGuard.h"
#include "Lib/GlUtils.h"
#include "Lib/Mask.h"

#include <Eigen/LU>

#include <cmath>
#include <exception>

namespace Tessarin::CT {

namespace {

constexpr char const* kCategory = "CT.GlConeBeamForward";
constexpr char const* kVert = "TessarinCT/Legacy/ConeBeamForward.vert";
constexpr char const* kFrag = "TessarinCT/Legacy/ConeBeamForward.frag";
constexpr char const* kFragMulti = "TessarinCT/Legacy/ConeBeamForwardMulti.frag";
constexpr char const* kShaderFailure = "Could not instantiate shaders for forward projection.";

}  // namespace

GlConeBeamForward::GlConeBeamForward(GlImage const& volume, GL::Program* program) : m_volume(&volume) {
  m_sampler = std::make_unique<GL::Sampler>();
  m_sampler->setWrapping(GL::Sampler::Wrap::ClampToEdge);
  if (program) m_programs = std::make_unique<GL::ProgramCache>(std::unique_ptr<GL::Program>(program), 10);
  else {
    try {
      buildPrograms(false);
    } catch (std::exception const&) {
      // logged; a later compute reports the same and draws nothing
    }
  }
  m_framebuffer = std::make_unique<GL::Framebuffer>();
  m_quad = std::make_unique<GL::FullscreenSquare>();
}

GlConeBeamForward::~GlConeBeamForward() {
  m_quad.reset();
  m_framebuffer.reset();
  m_sampler.reset();
  m_mask.reset();
  m_programs.reset();
}

// The cache is assigned after the program has been created, so a throw leaves the previous
// m_programs in place. setSecondVolume relies on this to carry on with the old programs; in the
// constructor the cache then stays null.
void GlConeBeamForward::buildPrograms(bool multi) {
  try {
    auto base = GL::Program::createVertexFragment(kVert, multi ? kFragMulti : kFrag, "", GL::Program::Immediate);
    m_programs = std::make_unique<GL::ProgramCache>(std::move(base), 10);
  } catch (std::exception const&) {
    Log::error(kCategory, "{}", kShaderFailure);
    throw;
  }
}

// Each change of pointer rebuilds, even from one volume to another, and this also replaces a
// program handed to the constructor. The pointer is changed last because definesText emits MULTI
// from it and compute binds "vol2" by it.
void GlConeBeamForward::setSecondVolume(GlImage const* volume) {
  if (volume == m_secondVolume) return;
  try {
    buildPrograms(volume != nullptr);
  } catch (std::exception const&) {
    return;  // keep the old pointer: MULTI must not be defined against the single-volume program
  }
  m_secondVolume = volume;
}

void GlConeBeamForward::setMask(std::shared_ptr<Mask> mask) {
  m_mask = std::move(mask);
  m_maskUsable = m_mask && m_mask->glMask();
  if (m_mask && !m_maskUsable) Log::warn(kCategory, "Mask does not have OpenGL representation. Mask will not be used.");
}

// The conditions must match those under which compute sets the arguments: "i0" and "attScale" go
// with DETVAL, "metalThreshold" with METAL, "yScaleFarPlane" with FANBEAM. With a projection
// image, m_i0 = 1000 and the other settings at their defaults, the text is DIFF followed by
// DETVAL.
std::string GlConeBeamForward::definesText(bool projection, bool maskImage) const {
  std::string d;
  if (projection) d += "#define DIFF\n";
  if (m_mult) d += "#define MULT\n";
  if (m_secondVolume) d += "#define MULTI\n";
  if (m_i0 != 0.0) d += "#define DETVAL\n";
  if (maskImage) d += "#define MASK\n";
  if (projection && m_metalThreshold > 0.0) d += "#define METAL\n";
  if (m_metalMaskOnly) d += "#define METAL_MASK_ONLY\n";
  if (m_useFanBeam) d += "#define FANBEAM\n";
  return d;
}

float GlConeBeamForward::attScale(bool physicalUnits, double scaling, int width, double spacingX) {
  if (!physicalUnits) return kAttScale;
  // Width times spacingX is the extent along x, so the same extent sampled more finely gives the
  // same result. With scaling 1, 500 voxels of 1 mm give 0.002 / 0.000017, about 117.6. None of
  // the three factors may be zero.
  return static_cast<float>((1.0 / (scaling * width)) / (spacingX * 0.001 * 0.017));
}

float GlConeBeamForward::yScaleFarPlane(Eigen::Matrix4d const& matInv, double fanHeight) {
  if (fanHeight == 0.0) return 0.f;
  // Both points lie on the far clip plane (z = 1), at its centre and its upper edge. Dividing by w
  // turns them into volume coordinates, so d is the plane's half height: a fan height of 20 with d
  // = 100 gives 0.1.
  Eigen::Vector4d const a = matInv * Eigen::Vector4d(0, 0, 1, 1);
  Eigen::Vector4d const b = matInv * Eigen::Vector4d(0, 1, 1, 1);
  double const d = (a.head<3>() / a.w() - b.head<3>() / b.w()).norm();
  return static_cast<float>(fanHeight * 0.5 / d);
}

double GlConeBeamForward::defaultMinVal(ImageDescriptor const& volume) {
  double const v = GlUtils::storageToNormalized(volume, volume.shift() - 1024.0);
  // NaN needs its own test because the comparison with 0 is false for it.
  return std::isnan(v) || v < 0.0 ? 0.0 : v;
}

bool GlConeBeamForward::compute(GlImage* target, Eigen::Matrix4d const& matrix, GlImage const* projection,
                                GlImage const* maskImage) {
  if (!target) return false;
  countWork(Work::Projection);
  if (!m_volume) {
    Log::error(kCategory, "No volume to project");
    return false;
  }
  // A singular matrix would give every ray NaN: refuse it instead of writing garbage frames.
  double const det = matrix.determinant();
  if (!std::isfinite(det) || std::abs(det) < 1e-300) {
    Log::error(kCategory, "The projection matrix cannot be inverted");
    return false;
  }
  auto fbGuard = m_framebuffer->guardedBind();
  GL::StateGuard state(8);
  // With blending on, the new values would be mixed with what the target already holds.
  glDisable(GL_BLEND);

  GL::Program* prog = nullptr;
  std::vector<GL::AbstractInclude const*> includes;
  try {
    // A missing cache takes the same path as a failed shader build: prog ends up null and one
    // error is logged.
    if (!m_programs) throw std::runtime_error("no programs");
    prog = m_programs->getProgram(includes, definesText(projection != nullptr, maskImage != nullptr));
  } catch (std::exception const&) {
    prog = nullptr;
  }
  if (!prog || !prog->enable()) {
    Log::error(kCategory, "{}", kShaderFailure);
    return false;
  }
  ImageDescriptor const& vd = m_volume->descriptor();
  Eigen::Vector3d const vbox = vd.extent();
  Eigen::Matrix4d const matInv = matrix.inverse();

  prog->setArgument("vol", m_volume->texture(), *m_sampler);
  if (projection) prog->setArgument("proj", *projection);
  if (maskImage) prog->setArgument("mask", *maskImage);
  prog->setArgument("matInv", matInv);
  prog->setArgument("minVal", m_minVal ? *m_minVal : defaultMinVal(vd));
  prog->setArgument("vbox", vbox);
  prog->setArgument("vofs", m_volumeOffset);
  if (m_secondVolume) {
    prog->setArgument("vol2", m_secondVolume->texture(), *m_sampler);
    prog->setArgument("vbox2", Eigen::Vector3d(m_secondVolume->descriptor().extent()));
    prog->setArgument("stepRatio", float(m_secondVolume->descriptor().spacing().x() / vd.spacing().x()));
  }
  // One voxel as a fraction of the volume's width, for example 1 / 512.
  prog->setArgument("step", 1.0f / float(vd.width()));
  prog->setArgument("scale", float(1.0 / m_scaling));
  if (m_i0 != 0.0) {
    prog->setArgument("attScale", attScale(m_physicalUnits, m_scaling, vd.width(), vd.spacing().x()));
    prog->setArgument("i0", float(m_i0));
  }
  if (projection && m_metalThreshold > 0.0) prog->setArgument("metalThreshold", float(m_metalThreshold));
  if (m_useFanBeam) prog->setArgument("yScaleFarPlane", yScaleFarPlane(matInv, m_fanBeamHeight));

  ImageDescriptor const& td = target->descriptor();
  glViewport(0, 0, td.width(), td.height());
  m_framebuffer->attach(target->texture(), 0);
  m_quad->drawFilled();
  prog->unbindImages(true);
  prog->disable();
  return true;
}

bool GlConeBeamForward::compute(std::vector<GlImage*> targets, std::vector<Eigen::Matrix4d> const& matrices,
                                std::vector<GlImage const*> const& projections,
                                std::vector<GlImage const*> const* maskImages) {
  size_t const n = std::min(targets.size(), matrices.size());
  for (size_t i = 0; i < n; ++i) {
    GlImage const* proj = i < projections.size() ? projections[i] : nullptr;
    GlImage const* mask = nullptr;
    if (maskImages) {
      if (maskImages->size() == 1) mask = maskImages->front();
      else if (i < maskImages->size()) mask = (*maskImages)[i];
    }
    // A null target also returns false, so it ends the whole batch instead of being skipped. The
    // wait on this path lets the frames already drawn complete.
    if (!compute(targets[i], matrices[i], proj, mask)) {
      Log::error(kCategory, "Projection {} of {} could not be drawn", i, n);
      GL::finish();
      return false;
    }
  }
  GL::finish();
  return true;
}

}  // namespace Tessarin::CT
