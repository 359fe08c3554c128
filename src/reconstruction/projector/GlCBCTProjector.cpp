/*
 * Sets up the cone-beam projector and its adjoint: it maps volume points to detector coordinates,
 * picks the slices a set of frames can reach, makes the GL programs once and decides how each
 * call's input reaches them. The public apply and applyAdjoint overloads end in applyChecked and
 * applyAdjointChecked, which check the geometry, choose between evaluating an input expression in
 * the program and writing it into a float copy, and then call forward or backward. Programs, frame
 * masks and run-time choices are mutable members shared by successive calls, so a const projector
 * still changes state. GL work needs the context current on the calling thread.
 */
#include "reconstruction/projector/GlCBCTProjector.h"

#include "reconstruction/GlProjectorExpression.h"
#include "reconstruction/GlProjectorInput.h"
#include "reconstruction/OutputExpression.h"
#include "reconstruction/SparseSharedImageSet.h"

#include "geometry/ConeBeamMetadata.h"
#include "geometry/DetectorDataComponent.h"
#include "geometry/DetectorPropertiesDataComponent.h"
#include "geometry/SourceDataComponent.h"

#include "Core/Log.h"
#include "Core/WorkCounts.h"
#include "Core/ThreadPool.h"
#include "Core/Properties.h"
#include "Core/Timer.h"
#include "GL/Buffer.h"
#include "GL/Framebuffer.h"
#include "GL/FullscreenSquare.h"
#include "GL/GL.h"
#include "GL/GlImage.h"
#include "GL/ImageProgram.h"
#include "GL/ProgramCache.h"
#include "GL/StateGuard.h"
#include "GL/Texture.h"
#include "Lib/Progress.h"
#include "Lib/SharedImage.h"

#include <Eigen/Geometry>
#include <Eigen/LU>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <typeinfo>

#include "reconstruction/projector/GlCBCTProjectorDetail.h"

namespace Tessarin::CT {

using namespace projector;

namespace projector {

/// Offsets (x, y, z per pixel, in the image's voxel units) from each pixel centre p of slices [z0, z0 + count)
/// of `d`'s grid to p + e(p), where x -> x + e(x) inverts x -> x + displacement(x); empty when the inversion
/// does not converge.
std::optional<std::vector<float>> inverseOffsets(Deformation const& deformation, ImageDescriptor const& d, int z0,
                                                 int count) {
  Eigen::Vector3i const size = d.size();
  // A thousandth of the smallest voxel edge: spacing 0.5 x 0.5 x 2 mm gives 0.0005 mm.
  double const tolerance = 1e-3 * d.spacing().minCoeff();
  // The first factor is widened to size_t so that the whole product is computed in that type; an
  // int product could overflow for large slabs.
  std::vector<float> offsets(std::size_t(size.x()) * size.y() * std::size_t(count) * 3);
  // Each thread works on its own copy of ok and the reduction joins them with &&, so one pixel
  // that fails rejects the whole slab. The loops still run to their end, as a parallel loop cannot
  // be left early.
  bool ok = true;
#pragma omp parallel for collapse(2) schedule(dynamic, 4) reduction(&& : ok)
  for (int dz = 0; dz < count; ++dz)
    for (int y = 0; y < size.y(); ++y)
      for (int x = 0; x < size.x(); ++x) {
        Eigen::Vector3d const target = voxelToImage(Eigen::Vector3d(x, y, z0 + dz), d);
        // Fixed point of q = target - displacement(q): converges where the deformation is a contraction.
        Eigen::Vector3d q = target;
        double residual = INFINITY;
        // The negated comparison also treats a NaN residual as not converged. A constant
        // displacement of 2 mm takes two rounds: the first step has length 2, the second 0.
        for (int it = 0; it < 100 && !(residual < tolerance); ++it) {
          Eigen::Vector3d const next = target - deformation.displacement(q);
          // This step is also the error of the previous q: q + displacement(q) misses target by
          // exactly this length.
          residual = (next - q).norm();
          q = next;
        }
        if (!(residual < tolerance) || !q.allFinite()) ok = false;
        Eigen::Vector3d const o = (q - target).cwiseQuotient(d.spacing());
        // Three floats per pixel, x fastest, with slices counted from z0. In a 4 x 3 slice, dz =
        // 1, y = 2, x = 3 is pixel (1 * 3 + 2) * 4 + 3 = 23 and starts at float 69. Each pixel has
        // its own place, so the threads need no lock.
        float* out = offsets.data() + 3 * ((std::size_t(dz) * size.y() + y) * size.x() + x);
        out[0] = float(o.x()), out[1] = float(o.y()), out[2] = float(o.z());
      }
  if (!ok) return std::nullopt;
  return offsets;
}

}  // namespace projector

// Only the base is copied. The mask parameters are built anew with this object as their owner and
// start at their defaults, and the borrowed progress pointers start as null.
CBCTProjector::CBCTProjector(CBCTProjector const& other) : LinearOperatorEvalInputExpr<false>(other) {}

// Without a watched progress object the answer is false, so callers need no null check.
bool CBCTProjector::watchedCancelled() const { return m_cancellation && m_cancellation->isCancelled(); }

GlCBCTProjector::GlCBCTProjector(SharedImageSet const& volumes, SharedImageSet const& projections)
    : CBCTProjector(volumes, projections) {
  // The list's type is spelled out because the parameters have different value types and nested
  // braces give the compiler nothing to deduce from.
  for (auto [p, meaning] : std::initializer_list<std::pair<ParameterBase*, char const*>>{
           {&p_useMaskInputApply, "forward projection: voxels outside the volume's mask count as 0"},
           {&p_useMaskOutputApply, "forward projection: pixels outside the frames' masks get 0"},
           {&p_useMaskInputApplyAdjoint, "backprojection: pixels outside the frames' masks count as 0"},
           {&p_useMaskOutputApplyAdjoint, "backprojection: voxels outside the volume's mask get 0"},
           {&p_fadeOff, "margins (in detector widths) beyond the frames' edges that a localised backprojection keeps"},
           {&p_interpolateInputApply, "forward projection samples the volume linearly (else the nearest voxel)"},
           {&p_interpolateInputAdjoint, "backprojection samples the frames linearly (else the nearest pixel)"},
           {&p_localizeBackprojection, "backproject each block of frames only into the slices they reach"},
           {&p_backprojectionMaxTimeToGlFinish, "milliseconds of queued GPU work after which the backprojection "
                                                "waits for the GPU (empty: never waits)"}})
    p->setAttribute("tooltip", meaning);
  // Switches written as "1"/"0": the type tells an editor so.
  for (ParameterBase* p : std::initializer_list<ParameterBase*>{
           &p_useMaskInputApply, &p_useMaskOutputApply, &p_useMaskInputApplyAdjoint, &p_useMaskOutputApplyAdjoint,
           &p_interpolateInputApply, &p_interpolateInputAdjoint, &p_localizeBackprojection})
    p->setParamType(PropertiesDetail::Bool);
}

GlCBCTProjector::~GlCBCTProjector() {
  // The texture is held as a bare GL name, with 0 for none, so no member's destructor frees it;
  // the context must be current here.
  if (m_footprintTableTexture) glDeleteTextures(1, &m_footprintTableTexture);
}

std::unique_ptr<LinearOperator> GlCBCTProjector::clone() const {
  auto copy = std::make_unique<GlCBCTProjector>(*m_domain, *m_range);
  // Parameter values travel through the Properties object. Members that are not parameters are not
  // part of it and keep their defaults in the copy unless they are assigned below.
  Properties p;
  configuration(&p);
  copy->configure(&p);
  copy->m_maxFramesPerPass = m_maxFramesPerPass;
  copy->m_slicesPerDraw = m_slicesPerDraw;
  copy->m_computeBackprojection = m_computeBackprojection;
  copy->m_footprints = m_footprints;  // a clone projects with the same pair (SQS builds its diagonal with one)
  copy->m_footprintColumnsOn = m_footprintColumnsOn;
  return copy;
}

// The first value is the type's lowest, the second the width of its range: for Byte, -128 + 255 =
// 127 is the highest. For the 32-bit types the width is 2^32, since a float cannot hold 2^32 - 1.
// Other types get the identity, 0 and 1.
std::pair<float, float> GlCBCTProjector::pixelTypeConstants(PixelType type) {
  switch (type) {
    case PixelType::Byte: return {-128.f, 255.f};
    case PixelType::UByte: return {0.f, 255.f};
    case PixelType::Short: return {-32768.f, 65535.f};
    case PixelType::UShort: return {0.f, 65535.f};
    case PixelType::Int: return {-2147483648.f, 4294967296.f};
    case PixelType::UInt: return {0.f, 4294967296.f};
    default: return {0.f, 1.f};
  }
}

std::string GlCBCTProjector::integerDefine(PixelType type) { return isIntegerType(type) ? "\n#define INTEGER" : ""; }

std::optional<Eigen::Matrix4d> GlCBCTProjector::projectionMatrix(SharedImageSet const& projections, int frame,
                                                                 Eigen::Matrix4d const& volumeToWorld) {
  auto const* md = ConeBeamMetadata::get(projections);
  if (!md || frame < 0 || frame >= projections.size()) return std::nullopt;
  Eigen::Matrix4d T;
  if (md->usingLegacyGeometry) {
    // Clip space to normalised detector coordinates: u = (x_ndc + 1) / 2, v = (1 - y_ndc) / 2.
    Eigen::Matrix4d toTopLeft;
    // The offsets sit in the w column, so the map holds before the division by w: x_ndc = -1 and 1
    // become u = 0 and 1, while y_ndc = 1 becomes v = 0, the top.
    toTopLeft << 0.5, 0, 0, 0.5,  //
        0, -0.5, 0, 0.5,          //
        0, 0, 1, 0,               //
        0, 0, 0, 1;
    T = toTopLeft * md->geometry().matrix(frame, projections.size());
  } else {
    // Detector space: the frame's image space (mm, centred, x along rows, y down), detector plane z = 0.
    auto const* src = SourceDataComponent::get(projections, frame);
    auto const* det = DetectorDataComponent::get(projections, frame);
    if (!src || !det) return std::nullopt;
    Eigen::Vector3d const s = src->locationSourceInDetectorSpace.value();
    Eigen::Vector3d const extent = projections.get(frame)->descriptor().extent();
    double const W = extent.x(), H = extent.y();
    // The extents are divisors, and a source in the detector plane has no central projection onto
    // it. The negated comparisons also turn away NaN extents.
    if (!(W > 0) || !(H > 0) || s.z() == 0.0) return std::nullopt;
    Eigen::Matrix4d central;
    // The ray from s through (x, y, z) meets the detector at (s.z x - s.x z) / (s.z - z); dividing
    // by W and adding 0.5 gives u, with w = s.z - z. For W = 400, s = (0, 0, 1000) and the point
    // (50, 0, 500), the first row gives 125 - 250 + 500 = 375 and w = 500, so u = 0.75, which is
    // 100 mm right of the centre.
    central << s.z() / W, 0, -s.x() / W - 0.5, 0.5 * s.z(),  //
        0, s.z() / H, -s.y() / H - 0.5, 0.5 * s.z(),         //
        0, 0, 1, 0,                                          //
        0, 0, -1, s.z();
    // Negating the numerators together with w leaves u and v as they are but makes w positive from
    // the source towards the detector, whichever side of the detector the source is on.
    if (s.z() < 0) central.row(3) *= -1.0, central.row(0) *= -1.0, central.row(1) *= -1.0;
    T = central * det->matrixWorldToDetector.value();
  }
  return Eigen::Matrix4d(T * volumeToWorld);
}

std::optional<std::pair<int, int>> GlCBCTProjector::localisationSlab(std::vector<Eigen::Matrix4d> const& matrices,
                                                                     Eigen::Vector2d const& fadeOff,
                                                                     Eigen::Vector3i const& size,
                                                                     Eigen::Vector3d const& spacing) {
  // Half of each margin's size goes to either side and its sign is ignored: a fadeOff of (-0.2,
  // 0.1) widens u to [-0.1, 1.1] and v to [-0.05, 1.05].
  Eigen::Vector2d const m(std::abs(fadeOff.x()) / 2, std::abs(fadeOff.y()) / 2);
  Eigen::Vector2d const corners[4] = {{-m.x(), -m.y()}, {-m.x(), 1 + m.y()}, {1 + m.x(), -m.y()}, {1 + m.x(), 1 + m.y()}};
  Eigen::Vector3d const extent = spacing.cwiseProduct(size.cast<double>());
  Eigen::AlignedBox3d box;
  auto toVoxel = [&](Eigen::Vector3d const& q) {
    // From centred millimetres to voxel indices with whole numbers at voxel centres: along an axis
    // of 512 voxels, 0 mm is index 255.5.
    return Eigen::Vector3d(q.cwiseQuotient(spacing) - Eigen::Vector3d::Constant(0.5) + size.cast<double>() / 2);
  };
  for (auto const& P : matrices) {
    Eigen::Matrix4d inv;
    // A frame whose matrix cannot be inverted adds nothing to the box; if that holds for all of
    // them, the box stays empty and no slab is returned.
    if (!invertible(P, &inv)) continue;
    // The source is the one point where the numerators of u and v and w itself all vanish, so its
    // image is a multiple of (0, 0, 1, 0).
    Eigen::Vector3d const source = dehomogenise(inv * Eigen::Vector4d(0, 0, 1, 0));
    // The cone from the source through the widened detector, cut at a distance beyond the whole volume.
    double const reach = source.norm() + extent.norm();
    box.extend(toVoxel(source));
    for (auto const& c : corners) {
      Eigen::Vector4d const h = inv * Eigen::Vector4d(c.x(), c.y(), 0, 1);
      Eigen::Vector3d dir = dehomogenise(h) - source;
      // A negative h.w puts the dehomogenised point where the projection's w is negative, behind
      // the source, so the ray through this corner runs the opposite way.
      if (h.w() < 0) dir = -dir;
      if (!(dir.norm() > 0)) continue;
      box.extend(toVoxel(source + dir.normalized() * reach));
    }
  }
  if (box.isEmpty()) return std::nullopt;
  // After the clamp both ends are non-negative and the casts below round down: 10.7 to 20.9 gives
  // slices 10 to 20. A box wholly above or below the volume leaves hi < lo.
  double const lo = std::max(box.min().z(), 0.0), hi = std::min(box.max().z(), double(size.z() - 1));
  if (hi < lo) return std::nullopt;
  return std::make_pair(static_cast<int>(lo), static_cast<int>(hi));
}

void GlCBCTProjector::setDensityColumns(std::shared_ptr<DensityColumns const> columns) const {
  // Additions made with the previous weights are made visible before those weights go.
  syncDensity();
  // Made again for the next weights: a set of weights is uploaded once for all its passes.
  m_densityColumnsBuffer.reset();
  m_densityColumns = std::move(columns);
}

void GlCBCTProjector::syncDensity() const {
  if (!m_densityPending) return;
  // Shader writes to images and buffers are not ordered with later reads unless a barrier asks for
  // it. All bits are set because this function does not know how the density will be read next;
  // the flag keeps calls with nothing pending free of the cost.
  glMemoryBarrier(GL_ALL_BARRIER_BITS);
  m_densityPending = false;
}

// llvmpipe keeps what a stage's last dispatch or draw read and wrote referenced until the next one of that stage
// rebinds it: the call's temporaries, deleted at its end, would otherwise stay in memory into the next call
// (with their successors beside them). A dispatch and a one-pixel draw that bind nothing let go of them.
void GlCBCTProjector::releaseDriverBindings() const {
  // Both small programs are made on the first call and kept, so later calls only dispatch and
  // draw.
  if (!m_releaseCompute)
    m_releaseCompute = std::make_unique<GL::Program>(std::vector<GL::ShaderSource>{
        {GL::ShaderStage::Compute, "GlCBCTProjector release", "#version 450\nlayout(local_size_x = 1) in;\nvoid main() {}\n"}});
  if (m_releaseCompute->dispatch(1)) m_releaseCompute->disable();
  if (!m_releaseDraw)
    m_releaseDraw = std::make_unique<GL::Program>(std::vector<GL::ShaderSource>{
        {GL::ShaderStage::Vertex, "GL/ImageProgram.vert", {}},
        {GL::ShaderStage::Fragment, "GlCBCTProjector release",
         "#version 450 compatibility\nlayout(location = 0) out vec4 _fragOut;\nvoid main() { _fragOut = vec4(0.0); }\n"}});
  GL::StateGuard guard(GL::StateGuard::All);
  GL::Texture pixel = GL::Texture::create2D(1, 1, GL_UNSIGNED_BYTE, 1);
  GL::Framebuffer fb;
  fb.attach(pixel);
  fb.bind();
  glViewport(0, 0, 1, 1);
  glDisable(GL_BLEND);
  // Drawing into an incomplete framebuffer is a GL error, so the draw is skipped then.
  if (fb.isComplete() && m_releaseDraw->enable()) {
    GL::FullscreenSquare::get()->drawFilled();
    m_releaseDraw->disable();
  }
  fb.detachAll();
  GL::Framebuffer::unbind();
}

void GlCBCTProjector::setHoldPassTextures(bool hold) const {
  m_holdPassTextures = hold;
  // Switching the hold on only records the choice, and with no pairs held there is nothing for the
  // driver to let go of.
  if (hold || !m_heldPairs) return;
  // The projector's own reference goes first; the dispatch and draw that follow then replace the
  // driver's last bindings, which could otherwise keep the memory in use.
  m_heldPairs.reset();
  releaseDriverBindings();
}

// Each program or cache is made only while its pointer is null, so calling this repeatedly costs a
// few tests. The members stay set for the projector's lifetime unless something resets them.
void GlCBCTProjector::ensurePrograms() const {
  if (!m_forwardCache)
    m_forwardCache = std::make_unique<GL::ProgramCache>(
        std::make_unique<GL::ImageProgram>("TessarinCT/projector/GlCBCTProjectorForward.frag", "", true, 0, 0), 10);
  if (!m_footprintCache)
    m_footprintCache = std::make_unique<GL::ProgramCache>(
        std::make_unique<GL::ImageProgram>("TessarinCT/projector/GlCBCTProjectorFootprintForward.frag", "", true, 0, 0), 10);
  if (!m_occupancyProgram)
    m_occupancyProgram = std::make_unique<GL::ImageProgram>("TessarinCT/projector/GlCBCTProjectorOccupancy.frag", "", false, 0, 0);
  if (!m_storeProgram)
    m_storeProgram = std::make_unique<GL::ImageProgram>("TessarinCT/projector/GlCBCTProjectorStore.frag", "", false, 0, 0);
  if (!m_storeSignedCache)
    m_storeSignedCache = std::make_unique<GL::ProgramCache>(
        GL::Program::createCompute("TessarinCT/projector/GlCBCTProjectorStoreSigned.comp", "", GL::Program::Deferred), 2);
  if (!m_backwardCache)
    m_backwardCache = std::make_unique<GL::ProgramCache>(
        std::make_unique<GL::ImageProgram>("TessarinCT/projector/GlCBCTProjectorBackward.frag", "", true, 0, 0), 10);
  if (!m_backwardComputeCache)
    m_backwardComputeCache = std::make_unique<GL::ProgramCache>(
        GL::Program::createCompute("TessarinCT/projector/GlCBCTProjectorBackward.comp", "", GL::Program::Deferred), 10);
  if (!m_packFramesProgram) m_packFramesProgram = GL::Program::createCompute("TessarinCT/projector/GlCBCTProjectorPackFrames.comp");
  // Built from the same source as the plain packing program; the defines switch on the ray density
  // and pass kMaxPackedFrames on, so that shader and C++ code share one limit.
  if (!m_packFramesDensityProgram)
    m_packFramesDensityProgram =
        GL::Program::createCompute("TessarinCT/projector/GlCBCTProjectorPackFrames.comp",
                                   "#define RAY_DENSITY\n#define PACK_MAX_FRAMES " + std::to_string(kMaxPackedFrames) + "\n",
                                   GL::Program::Deferred);
}

FrameMaskCache& GlCBCTProjector::frameMasks() const {
  if (!m_frameMasks) m_frameMasks = std::make_shared<FrameMaskCache>();
  return *m_frameMasks;
}

// Reads the count without making the cache, so a projector that has needed no frame mask reports
// 0.
std::size_t GlCBCTProjector::frameMasksMade() const { return m_frameMasks ? m_frameMasks->computed() : 0; }

Status GlCBCTProjector::applyChecked(ImageMath::ExprBase const* inExpr, SharedImageSet const& in, SharedImageSet& out,
                                     ImageMath::ExprBase const* outExpr) const {
  // Counted before the checks, so calls turned away for wrong input count too.
  countWork(Work::Projection);
  if (!ConeBeamMetadata::get(out)) {
    Log::error(kCategory, "Projections don't have ConeBeamMetadata");
    return WrongInput;
  }
  auto const expr = inputExpression(inExpr, in);
  // The probe only serves the question whether the programs can evaluate the expression; the input
  // that is really used is built afterwards with the flags of the chosen path.
  GlProjectorInput probe(in, false, p_useMaskInputApply);
  if (expr && inProgram(*expr, in, probe)) {
    // On this path the mask and deformation switches are off: an expression beside a shown mask or
    // deformation takes the float copy below.
    GlProjectorInput input(in, false, false, false);
    return forward(in, out, outExpr, input, expr.get());
  }
  // Volumes are sampled as stored, whatever their pixel type, with their masks and deformation evaluated along
  // the rays; only an expression the programs cannot evaluate is written into float volumes first.
  std::unique_ptr<SharedImageSet> holder;
  if (expr) {
    Log::debug(kCategory, "The input expression is written into a float copy.");
    holder = detail::cloneContainer(in, PixelType::Float, 1);
    if (Status s = detail::evalInto(*expr, *holder, nullptr); s != Success) return s;
  }
  // Built from the original set even when the values come from the float copy, so its mask and
  // deformation still act at the samples along the rays.
  GlProjectorInput input(in, false, p_useMaskInputApply, true, p_interpolateInputApply);
  Status const status = forward(holder ? *holder : in, out, outExpr, input);
  // The status is kept first so that the bindings are let go of after a failed pass as well.
  releaseDriverBindings();
  return status;
}

Status GlCBCTProjector::applyAdjointChecked(ImageMath::ExprBase const* inExpr, SharedImageSet const& in,
                                            SharedImageSet& out, ImageMath::ExprBase const* outExpr) const {
  countWork(Work::Projection);
  if (!ConeBeamMetadata::get(in)) {
    Log::error(kCategory, "Projections don't have ConeBeamMetadata");
    return WrongInput;
  }
  auto const expr = inputExpression(inExpr, in);
  GlProjectorInput probe(in, true, p_useMaskInputApplyAdjoint);
  if (expr && inProgram(*expr, in, probe)) {
    GlProjectorInput input(in, true, false, false);
    return backward(in, in, out, outExpr, input, expr.get());
  }
  // Owns the float copy, if one is made. The pointer in values does not own what it refers to, so
  // holder has to live until backward has returned.
  std::unique_ptr<SharedImageSet> holder;
  bool shownOnCopy = false;
  SharedImageSet const* values = floatInput(expr.get(), in, p_useMaskInputApplyAdjoint, holder, shownOnCopy);
  if (!values) return ProcessingError;
  // Where the copy already shows the frames through their mask and deformation, both are switched
  // off here; they would otherwise be applied twice.
  GlProjectorInput input(in, true, p_useMaskInputApplyAdjoint && !shownOnCopy, !shownOnCopy);
  // The cache belongs to the projector, not to this call, so masks made on the CPU can serve the
  // next backprojection.
  input.useMaskCache(&frameMasks());
  if (!m_framesShownPerSample) input.showFramesBeforehand();
  // The pixel values come from values, which may be a copy, while geometry and selection are read
  // from the original set.
  Status const status = backward(*values, in, out, outExpr, input);
  // In accumulating mode the bindings are left alone between calls, so the driver may hold on to
  // the last pass's objects until a later release.
  if (!m_accumulate) releaseDriverBindings();
  return status;
}

// The four public overloads differ only in the input expression: its address here, null where the
// input is read as it is stored.
Status GlCBCTProjector::apply(ImageMath::ExprBase const& inExpr, SharedImageSet const& in, SharedImageSet& out,
                              ImageMath::ExprBase const* outExpr) const {
  return applyChecked(&inExpr, in, out, outExpr);
}

Status GlCBCTProjector::apply(SharedImageSet const& in, SharedImageSet& out, ImageMath::ExprBase const* outExpr) const {
  return applyChecked(nullptr, in, out, outExpr);
}

Status GlCBCTProjector::applyAdjoint(ImageMath::ExprBase const& inExpr, SharedImageSet const& in, SharedImageSet& out,
                                     ImageMath::ExprBase const* outExpr) const {
  return applyAdjointChecked(&inExpr, in, out, outExpr);
}

Status GlCBCTProjector::applyAdjoint(SharedImageSet const& in, SharedImageSet& out,
                                     ImageMath::ExprBase const* outExpr) const {
  return applyAdjointChecked(nullptr, in, out, outExpr);
}

}  // namespace Tessarin::CT
