#include "reconstruction/GlCBCTProjector.h"

#include "reconstruction/GlProjectorExpression.h"
#include "reconstruction/GlProjectorInput.h"
#include "reconstruction/OutputExpression.h"
#include "reconstruction/SparseSharedImageSet.h"

#include "geometry/ConeBeamMetadata.h"
#include "geometry/DetectorDataComponent.h"
#include "geometry/DetectorPropertiesDataComponent.h"
#include "geometry/SourceDataComponent.h"

#include "Core/Log.h"
#include "Core/Properties.h"
#include "Core/Timer.h"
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

namespace Tessarin::CT {

namespace {

constexpr char kCategory[] = "CT.GlCBCTProjector";

bool isIntegerType(PixelType t) {
  switch (t) {
    case PixelType::Byte:
    case PixelType::UByte:
    case PixelType::Short:
    case PixelType::UShort:
    case PixelType::Int:
    case PixelType::UInt:
      return true;
    default:
      return false;
  }
}

/// What the programs need of the detector shape of one frame.
struct Curvature {
  bool cylindrical = false;
  Eigen::Vector2f offset = Eigen::Vector2f::Zero();
  float radius = 0;
  float verticalRatio = 0;
};

class DetectorModel {
public:
  explicit DetectorModel(SharedImageSet const& projections) : m_set(projections) {
    auto const* props = DetectorPropertiesDataComponent::get(projections);
    m_props = props;
    m_cylindrical = props && props->curvature.value() == DetectorPropertiesDataComponent::CYLINDRICAL;
    auto const* md = ConeBeamMetadata::get(projections);
    m_legacy = md && md->usingLegacyGeometry;
    if (m_legacy)
      m_width = md->geometry().detSizeX;
    else if (!projections.empty())
      m_width = projections.get(0)->descriptor().extent().x();
    if (!(m_width > 0) && !projections.empty()) m_width = projections.get(0)->descriptor().extent().x();
  }
  bool cylindrical() const { return m_cylindrical; }
  /// Empty when the distance or width needed by a curved detector has no source.
  std::optional<Curvature> curvature(int frame) const {
    Curvature c;
    if (!m_cylindrical) return c;
    c.cylindrical = true;
    double D = 0;
    if (m_legacy) {
      D = ConeBeamMetadata::get(m_set)->geometry().sourceDetDistance;
    } else {
      auto const* src = SourceDataComponent::get(m_set, frame);
      if (!src) return std::nullopt;
      D = std::abs(src->locationSourceInDetectorSpace.value().z());
    }
    if (!(m_width > 0) || !(D > 0)) return std::nullopt;
    auto const& offsets = m_props->curvedOffsets.value();
    if (frame < static_cast<int>(offsets.size())) c.offset = (offsets[frame] / m_width).cast<float>();
    double radius = D;
    auto const& radii = m_props->radii.value();
    if (radii && frame < static_cast<int>(radii->size())) radius = (*radii)[frame];
    c.radius = static_cast<float>(radius / m_width);
    c.verticalRatio = static_cast<float>(D / m_width);
    return c;
  }

private:
  SharedImageSet const& m_set;
  DetectorPropertiesDataComponent const* m_props = nullptr;
  bool m_cylindrical = false;
  bool m_legacy = true;
  double m_width = 0;
};

Eigen::Vector2f principalPoint(Eigen::Matrix4d const& P) {
  Eigen::Vector3d const p0 = P.row(0).head<3>(), p1 = P.row(1).head<3>(), p3 = P.row(3).head<3>();
  double const n = p3.squaredNorm();
  if (!(n > 0)) return Eigen::Vector2f::Zero();
  return Eigen::Vector2f(static_cast<float>(p0.dot(p3) / n), static_cast<float>(p1.dot(p3) / n));
}

/// P is usable when it is finite and invertible.
bool invertible(Eigen::Matrix4d const& P, Eigen::Matrix4d* inverse = nullptr) {
  if (!P.allFinite()) return false;
  double const det = P.determinant();
  double const scale = P.cwiseAbs().maxCoeff();
  if (!std::isfinite(det) || !(std::abs(det) > 1e-12 * std::pow(scale, 4))) return false;
  if (inverse) *inverse = P.inverse();
  return inverse ? inverse->allFinite() : true;
}

bool isPlainFloat(SharedImage const& image) {
  auto const& d = image.descriptor();
  return d.pixelType() == PixelType::Float && d.channels() == 1 && d.shift() == 0.0 && d.scale() == 1.0;
}

bool allPlainFloat(SharedImageSet const& set) {
  for (int i = 0; i < set.size(); ++i)
    if (!isPlainFloat(*set.get(i))) return false;
  return true;
}

/// Image-space point (mm, centred) of the voxel centre `index` and back.
Eigen::Vector3d voxelToImage(Eigen::Vector3d const& index, ImageDescriptor const& d) {
  return (index + Eigen::Vector3d::Constant(0.5) - d.size().cast<double>() / 2).cwiseProduct(d.spacing());
}
Eigen::Vector3d imageToVoxel(Eigen::Vector3d const& point, ImageDescriptor const& d) {
  return point.cwiseQuotient(d.spacing()) + d.size().cast<double>() / 2 - Eigen::Vector3d::Constant(0.5);
}

/// Trilinear value of a float image at a voxel position, 0 outside its grid.
float sampleLinear(float const* data, Eigen::Vector3i const& size, Eigen::Vector3d const& q) {
  double value = 0;
  Eigen::Vector3d const f = q.array().floor();
  Eigen::Vector3d const w = q - f;
  for (int c = 0; c < 8; ++c) {
    Eigen::Vector3i const i = f.cast<int>() + Eigen::Vector3i(c & 1, (c >> 1) & 1, (c >> 2) & 1);
    // A flat grid (one slice) reads its only slice along that axis.
    Eigen::Vector3i k = i;
    double weight = 1;
    for (int a = 0; a < 3; ++a) {
      if (size[a] == 1) {
        if (c >> a & 1) weight = 0;
        k[a] = 0;
      } else {
        weight *= (c >> a & 1) ? w[a] : 1 - w[a];
      }
    }
    if (weight == 0 || (k.array() < 0).any() || (k.array() >= size.array()).any()) continue;
    value += weight * data[(std::size_t(k.z()) * size.y() + k.y()) * size.x() + k.x()];
  }
  return static_cast<float>(value);
}

/// The set as its deformation shows it: image i at point x takes its value at x + d(x) (image space).
void applyDeformation(SharedImageSet& set, Deformation const& deformation) {
  for (int i = 0; i < set.size(); ++i) {
    auto* m = set.get(i)->typedMem<float>();
    if (!m) continue;
    ImageDescriptor const& d = set.get(i)->descriptor();
    Eigen::Vector3i const size = d.size();
    std::vector<float> const source(m->pointer(), m->pointer() + m->pixelCount());
    float* dst = m->pointer();
#pragma omp parallel for schedule(static)
    for (int z = 0; z < size.z(); ++z)
      for (int y = 0; y < size.y(); ++y)
        for (int x = 0; x < size.x(); ++x) {
          Eigen::Vector3d const p = voxelToImage(Eigen::Vector3d(x, y, z), d);
          Eigen::Vector3d const q = imageToVoxel(p + deformation.displacement(p), d);
          dst[(std::size_t(z) * size.y() + y) * size.x() + x] = sampleLinear(source.data(), size, q);
        }
    set.get(i)->setDirtyMem();
  }
}

/// Zeroes the pixels outside each image's mask.
void applyMasks(SharedImageSet& set, SharedImageSet const& source) {
  for (int i = 0; i < set.size(); ++i) {
    std::shared_ptr<Mask> const mask = source.get(i)->mask();
    auto* m = set.get(i)->typedMem<float>();
    if (!mask || !m) continue;
    Eigen::Vector3i const size = set.get(i)->descriptor().size();
    float* p = m->pointer();
    bool const needsValue = mask->requiresPixelValue();
    for (int z = 0; z < size.z(); ++z)
      for (int y = 0; y < size.y(); ++y)
        for (int x = 0; x < size.x(); ++x, ++p) {
          Eigen::Vector3i const at(x, y, z);
          bool const inside = needsValue ? mask->maskValue(at, Eigen::Vector4f(*p, 0, 0, 0)) != 0 : mask->isInside(at);
          if (!inside) *p = 0.f;
        }
    set.get(i)->setDirtyMem();
  }
}

bool hasMask(SharedImageSet const& set) {
  for (int i = 0; i < set.size(); ++i)
    if (set.get(i) && set.get(i)->mask()) return true;
  return false;
}

/// The input as single-channel float images in real units: the set itself when it already is that. The
/// programs show its deformation and masks through the "deformIn" and "maskIn" includes; only a mask that
/// reads pixel values is beyond them, and then the copy takes the deformation and the masks (`shownOnCopy`).
SharedImageSet const& floatInput(ImageMath::ExprBase const* expr, SharedImageSet const& in, bool useMask,
                                 std::unique_ptr<SharedImageSet>& holder, bool& shownOnCopy) {
  std::shared_ptr<Deformation> const deformation = in.empty() ? nullptr : in.get(-1)->deformation();
  bool const masked = useMask && hasMask(in);
  shownOnCopy = masked && !GlProjectorInput::canShowMasks(in);
  if (!expr && !shownOnCopy && allPlainFloat(in)) return in;
  Log::debug(kCategory, "The input is written into a float copy.");
  holder = detail::cloneContainer(in, PixelType::Float, 1);
  if (expr) {
    detail::evalInto(*expr, *holder, nullptr);
  } else {
    for (int i = 0; i < in.size(); ++i) {
      MemImage const* s = in.mem(i);
      MemImage* d = holder->mem(i);
      if (!s || !d) continue;
      auto const& desc = in.get(i)->descriptor();
      std::size_t const n = std::min(d->pixelCount(), s->pixelCount());
      int const sc = s->channels();
      for (std::size_t p = 0; p < n; ++p) d->setElementFromDouble(p, desc.storageToValue(s->elementAsDouble(p * sc)));
      holder->get(i)->setDirtyMem();
    }
  }
  if (shownOnCopy) {
    if (deformation) applyDeformation(*holder, *deformation);
    applyMasks(*holder, in);
  }
  return *holder;
}

/// Offsets (x, y, z per pixel, in the image's voxel units) from each pixel centre p of `d`'s grid to
/// p + e(p), where x -> x + e(x) inverts x -> x + displacement(x); empty when the inversion does not converge.
std::optional<std::vector<float>> inverseOffsets(Deformation const& deformation, ImageDescriptor const& d) {
  Eigen::Vector3i const size = d.size();
  double const tolerance = 1e-3 * d.spacing().minCoeff();
  std::vector<float> offsets(std::size_t(size.prod()) * 3);
  bool ok = true;
#pragma omp parallel for schedule(static) reduction(&& : ok)
  for (int z = 0; z < size.z(); ++z)
    for (int y = 0; y < size.y(); ++y)
      for (int x = 0; x < size.x(); ++x) {
        Eigen::Vector3d const target = voxelToImage(Eigen::Vector3d(x, y, z), d);
        // Fixed point of q = target - displacement(q): converges where the deformation is a contraction.
        Eigen::Vector3d q = target;
        double residual = INFINITY;
        for (int it = 0; it < 100 && !(residual < tolerance); ++it) {
          Eigen::Vector3d const next = target - deformation.displacement(q);
          residual = (next - q).norm();
          q = next;
        }
        if (!(residual < tolerance) || !q.allFinite()) ok = false;
        Eigen::Vector3d const o = (q - target).cwiseQuotient(d.spacing());
        float* out = offsets.data() + 3 * ((std::size_t(z) * size.y() + y) * size.x() + x);
        out[0] = float(o.x()), out[1] = float(o.y()), out[2] = float(o.z());
      }
  if (!ok) return std::nullopt;
  return offsets;
}

/// The output side of a pass: the mask of the images drawn and the inverse of their deformation, as
/// textures the programs read through the "maskOut" and "deformOut" includes.
class OutputSide {
public:
  /// `flat`: the output images are projection frames (2-D, detector coordinates), else volumes.
  explicit OutputSide(bool flat) : m_flat(flat) {}

  /// False (logged) when the output's deformation cannot be inverted.
  bool prepare(SharedImageSet const& out, bool useMask) {
    m_useMask = useMask;
    std::shared_ptr<Deformation> const deformation = out.empty() ? nullptr : out.get(-1)->deformation();
    if (!deformation) return true;
    ImageDescriptor const& d = out.get(-1)->descriptor();
    auto offsets = inverseOffsets(*deformation, d);
    if (!offsets) {
      if (m_flat)
        Log::error(kCategory, "Unable to invert the projection deformation");
      else
        Log::error(kCategory, "Unable to invert the volume deformation");
      return false;
    }
    if (m_flat) {
      // Normalised detector units (u, v) of the pixel centres.
      std::vector<float> uv(std::size_t(d.width()) * d.height() * 2);
      for (std::size_t k = 0; k < uv.size() / 2; ++k) {
        uv[2 * k] = (*offsets)[3 * k] / float(d.width());
        uv[2 * k + 1] = (*offsets)[3 * k + 1] / float(d.height());
      }
      m_deform = GL::Texture::create2D(d.width(), d.height(), GL_FLOAT, 2);
      m_deform.upload(uv.data());
      m_deformInclude = std::make_unique<GL::TextInclude>(
          "deformOut", "uniform sampler2D deformOut_tex;\n"
                       "vec2 deformOut_position(vec2 uv, ivec2 pixel) { return uv + texelFetch(deformOut_tex, pixel, 0).xy; }\n");
    } else {
      m_deform = GL::Texture::create3D(d.width(), d.height(), d.slices(), GL_FLOAT, 3);
      m_deform.upload(offsets->data());
      m_deformInclude = std::make_unique<GL::TextInclude>(
          "deformOut", "uniform sampler3D deformOut_tex;\n"
                       "vec3 deformOut_position(vec3 p) { return p + texelFetch(deformOut_tex, ivec3(p), 0).xyz; }\n");
    }
    m_deform.setFilter(GL_NEAREST, GL_NEAREST);
    return true;
  }

  /// Includes for output image i (mask slot null when the image has no mask or masks are off).
  GL::AbstractInclude const* deformInclude() const { return m_deformInclude.get(); }
  GL::AbstractInclude const* maskInclude(SharedImageSet const& out, int i) {
    m_mask = nullptr;
    if (!m_useMask || !out.get(i)->mask()) return nullptr;
    Mask const* mask = out.get(i)->mask().get();
    auto& image = m_maskImages[mask];
    if (!image) image = maskImage(*mask, out.get(i)->descriptor());
    if (!image) return nullptr;
    m_mask = image.get();
    if (!m_maskInclude) {
      std::string const sampler = m_flat ? "sampler2D" : "sampler3D";
      std::string const fetch = m_flat ? "texelFetch(maskOut_tex, p.xy, 0)" : "texelFetch(maskOut_tex, p, 0)";
      m_maskInclude = std::make_unique<GL::TextInclude>(
          "maskOut", "uniform " + sampler + " maskOut_tex;\nbool maskOut_inside(ivec3 p) { return " + fetch +
                         ".r > 0.5; }\n");
    }
    return m_maskInclude.get();
  }
  /// Binds the textures of the includes given for the current image.
  void bind(GL::Program& program) const {
    if (m_mask) program.setArgument("maskOut_tex", *m_mask);
    if (m_deformInclude) program.setArgument("deformOut_tex", m_deform);
  }

private:
  /// 255 inside the mask, 0 outside, on the image's grid.
  static std::unique_ptr<GlImage> maskImage(Mask const& mask, ImageDescriptor const& frame) {
    ImageDescriptor d(PixelType::UByte, frame.width(), frame.height(), frame.slices(), 1);
    auto mem = MemImage::create(d);
    if (!mem) return nullptr;
    auto* p = static_cast<std::uint8_t*>(mem->data());
    for (int z = 0; z < frame.slices(); ++z)
      for (int y = 0; y < frame.height(); ++y)
        for (int x = 0; x < frame.width(); ++x) *p++ = mask.isInside(Eigen::Vector3i(x, y, z)) ? 255 : 0;
    auto image = std::make_unique<GlImage>(*mem);
    image->texture().setFilter(GL_NEAREST, GL_NEAREST);
    return image;
  }

  bool m_flat;
  bool m_useMask = false;
  GL::Texture m_deform;
  std::unique_ptr<GL::TextInclude> m_deformInclude, m_maskInclude;
  std::map<Mask const*, std::unique_ptr<GlImage>> m_maskImages;
  GlImage const* m_mask = nullptr;
};

/// Writes the real values of `raw` into the chosen images of `out` in out's storage.
void storeInto(SharedImageSet const& raw, SharedImageSet& out, std::vector<int> const& indices) {
  for (int i : indices) {
    // A plain float output takes the rendered GPU frame itself: no download of either side, no second copy.
    SharedImage* o = out.get(i);
    SharedImage const* r = raw.get(i);
    if (o && r && r->isGlCurrent() && isPlainFloat(*o) && r->descriptor().size() == o->descriptor().size()) {
      o->assign(r->sharedGpuImage());
      continue;
    }
    MemImage const* s = raw.mem(i);
    MemImage* d = out.mem(i);
    if (!s || !d) continue;
    auto const& desc = out.get(i)->descriptor();
    int const dc = d->channels();
    std::size_t const n = std::min(d->pixelCount(), s->pixelCount());
    for (std::size_t p = 0; p < n; ++p) {
      double const v = desc.valueToStorage(s->elementAsDouble(p));
      for (int c = 0; c < dc; ++c) d->setElementFromDouble(p * dc + c, v);
    }
    out.get(i)->setDirtyMem();
  }
}

/// Where a pass renders: the output itself when it is plain float and has no output expression, else a float
/// temporary whose values are stored into the output (through the expression) once the passes are done. A
/// staged pass (one that may be cancelled) always renders into the temporary, so that a cancellation leaves
/// the output as it was.
///
/// With an output expression: `inProgram`, the programs apply it where they write ("exprOut"), straight into
/// the output. Otherwise, when the result is drawn in several passes into a plain float output, the passes add
/// into the update target the expression allows (a temporary only when it reads the output otherwise than as
/// the bare output plus a term) and the expression is evaluated afterwards with that target as its Variable.
class PassTarget {
public:
  PassTarget(SharedImageSet& out, ImageMath::ExprBase const* outExpr, bool staged = false, bool inProgram = false,
             bool multiPass = false)
      : m_out(out), m_outExpr(outExpr) {
    if (inProgram) return;
    if (outExpr && multiPass && !staged && allPlainFloat(out)) {
      auto [update, tmp] = detail::checkOutExprAndCreateUpdateExprAndTmpOut(outExpr, out, 1, false);
      if (update && !tmp) {
        m_throughOut = true;
        return;
      }
      if (update) {
        m_raw = std::move(tmp);
        return;
      }
    }
    if (outExpr || staged || !allPlainFloat(out)) m_raw = detail::cloneContainer(out, PixelType::Float, 1);
  }
  SharedImageSet& set() { return m_raw ? *m_raw : m_out; }
  /// ProcessingError when the output expression could not be written (the engine logs why).
  Status finish(std::vector<int> const& selected) {
    if (m_throughOut) return detail::evalInto(*m_outExpr, m_out, &m_out);
    if (!m_raw) return Success;
    if (m_outExpr) return detail::evalInto(*m_outExpr, m_out, m_raw.get());
    storeInto(*m_raw, m_out, selected);
    return Success;
  }

private:
  SharedImageSet& m_out;
  ImageMath::ExprBase const* m_outExpr;
  std::unique_ptr<SharedImageSet> m_raw;
  bool m_throughOut = false;  // the passes add into the output, which the expression then reads
};

/// Whether the programs can apply the output expression where they write: a GPU form of one channel and a
/// plain float output they write in place.
bool outputInProgram(ImageMath::ExprBase const* outExpr, SharedImageSet const& out) {
  return outExpr && allPlainFloat(out) && GlProjectorExpression::runsInPrograms(*outExpr);
}

GL::ImageProgram& imageProgram(GL::Program* p) {
  auto* ip = dynamic_cast<GL::ImageProgram*>(p);
  if (!ip) throw std::bad_cast();
  return *ip;
}

Eigen::Vector3d dehomogenise(Eigen::Vector4d const& h) { return h.head<3>() / h.w(); }

/// Pixels per forward render target: 8 frames of 512 x 512, 512 llvmpipe tiles of 64 x 64, 8 MB of floats.
constexpr double kAtlasPixels = 2.0 * 1024 * 1024;

/// One render target for several frames of one size and format, side by side in rows; kept while they fit.
struct TileAtlas {
  GL::Texture texture;
  int width = 0, height = 0, cols = 1, rows = 1;
  GLenum format = 0;

  /// Frames of w x h the next batch may hold: as many as the pixel budget allows, at most `limit` (0: no limit)
  /// and `remaining`.
  int fit(int w, int h, GLenum internalFormat, int limit, int remaining, int maxSize) {
    int n = std::max(1, static_cast<int>(kAtlasPixels / (double(w) * double(h))));
    if (limit > 0) n = std::min(n, limit);
    n = std::max(1, std::min(n, remaining));
    bool const same = texture.valid() && w == width && h == height && internalFormat == format;
    if (same && cols * rows >= n) return n;
    int const c = std::clamp(n, 1, std::max(1, maxSize / w));
    int const r = std::clamp((n + c - 1) / c, 1, std::max(1, maxSize / h));
    texture = GL::Texture();  // the old one goes before the new one comes
    texture = GL::Texture::fromInternalFormat(GL::TextureTarget::Texture2D, c * w, r * h, 1, internalFormat);
    if (!texture.valid()) throw GL::Error("Cannot allocate the forward projection's render target");
    texture.setFilter(GL_NEAREST, GL_NEAREST);
    width = w, height = h, cols = c, rows = r, format = internalFormat;
    return std::min(n, c * r);
  }
  Eigen::Vector2i origin(int k) const { return Eigen::Vector2i(k % cols * width, k / cols * height); }
};

/// Pixels of a w x h frame whose rays can meet the box `part` (texture coordinates of a volume of `extent`,
/// centred) under P (normalised detector coordinates), with a pixel's margin; the whole frame when the box
/// reaches the source's plane.
Eigen::AlignedBox2i footprint(Eigen::Matrix4d const& P, Eigen::Vector3d const& extent, Eigen::AlignedBox3f const& part,
                              int w, int h) {
  Eigen::AlignedBox2i const whole(Eigen::Vector2i::Zero(), Eigen::Vector2i(w, h));
  double const depth = P(3, 3);  // of the volume's centre
  Eigen::AlignedBox2d box;
  for (int c = 0; c < 8; ++c) {
    Eigen::Vector3d const tc = part.corner(static_cast<Eigen::AlignedBox3f::CornerType>(c)).cast<double>();
    Eigen::Vector4d corner;
    corner << (tc - Eigen::Vector3d::Constant(0.5)).cwiseProduct(extent), 1.0;
    Eigen::Vector4d const q = P * corner;
    if (!(q.w() * depth > 0)) return whole;
    box.extend(Eigen::Vector2d(q.x() / q.w() * w, q.y() / q.w() * h));
  }
  if (!box.min().allFinite() || !box.max().allFinite()) return whole;
  // Pixel x is drawn when its centre x + 0.5 lies in the projected box.
  auto lo = [](double v, int n) { return static_cast<int>(std::clamp(std::floor(v - 0.5) - 1, 0.0, double(n))); };
  auto hi = [](double v, int n) { return static_cast<int>(std::clamp(std::ceil(v - 0.5) + 2, 0.0, double(n))); };
  return Eigen::AlignedBox2i(Eigen::Vector2i(lo(box.min().x(), w), lo(box.min().y(), h)),
                             Eigen::Vector2i(hi(box.max().x(), w), hi(box.max().y(), h)));
}

/// Texture coordinates outside which the trilinear (or nearest) samples of `vol` read zeros only, from one
/// pass that finds each column's first and last non-zero slice; empty when every voxel is 0.
Eigen::AlignedBox3f occupiedBox(GL::ImageProgram& program, GlImage const& vol) {
  GL::Texture const& t = vol.texture();
  Eigen::AlignedBox3f const whole(Eigen::Vector3f::Zero(), Eigen::Vector3f::Ones());
  if (t.isInteger() || !t.is3D()) return whole;
  Eigen::Vector3i const size(t.width(), t.height(), t.depth());
  GL::Texture columns = GL::Texture::create2D(size.x(), size.y(), GL_FLOAT, 2);
  if (!columns.valid()) return whole;
  program.enable();
  program.setArgument("_vol", t);
  program.setArgument("_slices", size.z());
  bool const ok = program.compute(columns, Eigen::AlignedBox3d());
  program.unbindImages(true);
  program.disable();
  std::vector<float> range(std::size_t(size.x()) * size.y() * 2);
  if (!ok || !columns.download(range.data())) return whole;
  Eigen::AlignedBox3f voxels;
  for (int y = 0; y < size.y(); ++y)
    for (int x = 0; x < size.x(); ++x) {
      float const* r = range.data() + 2 * (std::size_t(y) * size.x() + x);
      if (!(r[0] <= r[1])) continue;
      voxels.extend(Eigen::Vector3f(float(x), float(y), r[0]));
      voxels.extend(Eigen::Vector3f(float(x), float(y), r[1]));
    }
  if (voxels.isEmpty()) return voxels;
  // A sample at t reads the voxels at floor(t n - 1/2) and the next: beyond a voxel's margin only zeros.
  Eigen::Vector3f const n = size.cast<float>();
  return Eigen::AlignedBox3f((voxels.min() - Eigen::Vector3f::Ones()).cwiseQuotient(n).cwiseMax(0.f),
                             (voxels.max() + Eigen::Vector3f::Constant(2.f)).cwiseQuotient(n).cwiseMin(1.f));
}

/// The caller's input expression cloned (the caller's keeps its filter), its leaves read at voxel (pixel)
/// centres: the programs interpolate the expression's values as they interpolate a stored input, so a nonlinear
/// expression gives what the volume of its values would give. Null when there is none or it only reads the
/// selected images as stored, which the programs then sample themselves.
std::unique_ptr<ImageMath::ExprBase> inputExpression(ImageMath::ExprBase const* inExpr, SharedImageSet const& in) {
  if (!inExpr) return nullptr;
  bool plain = true;
  for (int i : in.selection().indices(in.size(), Selection::EmptyIsAll))
    plain = plain && GlProjectorExpression::isPlainLeafOver(*inExpr, i, in.get(i));
  if (plain) return nullptr;
  auto expr = inExpr->clone();
  expr->glExprInterface()->setMagFilterRecursive(ImageMath::Nearest);
  return expr;
}

/// Whether the programs evaluate the input expression themselves ("exprIn"): it has a GPU form of one channel
/// and the input shows as stored (no mask in use, no deformation), so nothing has to be drawn before it.
bool inProgram(ImageMath::ExprBase const& expr, SharedImageSet const& in, GlProjectorInput const& probe) {
  if (!GlProjectorExpression::runsInPrograms(expr)) return false;
  for (int i : in.selection().indices(in.size(), Selection::EmptyIsAll))
    if (probe.changes(i)) return false;
  return true;
}

}  // namespace

CBCTProjector::CBCTProjector(CBCTProjector const& other) : LinearOperatorEvalInputExpr<false>(other) {}

GlCBCTProjector::GlCBCTProjector(SharedImageSet const& volumes, SharedImageSet const& projections)
    : CBCTProjector(volumes, projections) {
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
}

GlCBCTProjector::~GlCBCTProjector() = default;

std::unique_ptr<LinearOperator> GlCBCTProjector::clone() const {
  auto copy = std::make_unique<GlCBCTProjector>(*m_domain, *m_range);
  Properties p;
  configuration(&p);
  copy->configure(&p);
  copy->m_maxFramesPerPass = m_maxFramesPerPass;
  copy->m_slicesPerDraw = m_slicesPerDraw;
  copy->m_computeBackprojection = m_computeBackprojection;
  return copy;
}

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
    if (!(W > 0) || !(H > 0) || s.z() == 0.0) return std::nullopt;
    Eigen::Matrix4d central;
    central << s.z() / W, 0, -s.x() / W - 0.5, 0.5 * s.z(),  //
        0, s.z() / H, -s.y() / H - 0.5, 0.5 * s.z(),         //
        0, 0, 1, 0,                                          //
        0, 0, -1, s.z();
    if (s.z() < 0) central.row(3) *= -1.0, central.row(0) *= -1.0, central.row(1) *= -1.0;
    T = central * det->matrixWorldToDetector.value();
  }
  return Eigen::Matrix4d(T * volumeToWorld);
}

std::optional<std::pair<int, int>> GlCBCTProjector::localisationSlab(std::vector<Eigen::Matrix4d> const& matrices,
                                                                     Eigen::Vector2d const& fadeOff,
                                                                     Eigen::Vector3i const& size,
                                                                     Eigen::Vector3d const& spacing) {
  Eigen::Vector2d const m(std::abs(fadeOff.x()) / 2, std::abs(fadeOff.y()) / 2);
  Eigen::Vector2d const corners[4] = {{-m.x(), -m.y()}, {-m.x(), 1 + m.y()}, {1 + m.x(), -m.y()}, {1 + m.x(), 1 + m.y()}};
  Eigen::Vector3d const extent = spacing.cwiseProduct(size.cast<double>());
  Eigen::AlignedBox3d box;
  auto toVoxel = [&](Eigen::Vector3d const& q) {
    return Eigen::Vector3d(q.cwiseQuotient(spacing) - Eigen::Vector3d::Constant(0.5) + size.cast<double>() / 2);
  };
  for (auto const& P : matrices) {
    Eigen::Matrix4d inv;
    if (!invertible(P, &inv)) continue;
    Eigen::Vector3d const source = dehomogenise(inv * Eigen::Vector4d(0, 0, 1, 0));
    // The cone from the source through the widened detector, cut at a distance beyond the whole volume.
    double const reach = source.norm() + extent.norm();
    box.extend(toVoxel(source));
    for (auto const& c : corners) {
      Eigen::Vector4d const h = inv * Eigen::Vector4d(c.x(), c.y(), 0, 1);
      Eigen::Vector3d dir = dehomogenise(h) - source;
      if (h.w() < 0) dir = -dir;
      if (!(dir.norm() > 0)) continue;
      box.extend(toVoxel(source + dir.normalized() * reach));
    }
  }
  if (box.isEmpty()) return std::nullopt;
  double const lo = std::max(box.min().z(), 0.0), hi = std::min(box.max().z(), double(size.z() - 1));
  if (hi < lo) return std::nullopt;
  return std::make_pair(static_cast<int>(lo), static_cast<int>(hi));
}

void GlCBCTProjector::syncDensity() const {
  if (!m_densityPending) return;
  glMemoryBarrier(GL_ALL_BARRIER_BITS);
  m_densityPending = false;
}

void GlCBCTProjector::ensurePrograms() const {
  if (!m_forwardCache)
    m_forwardCache = std::make_unique<GL::ProgramCache>(
        std::make_unique<GL::ImageProgram>("TessarinCT/GlCBCTProjectorForward.frag", "", true, 0, 0), 10);
  if (!m_occupancyProgram)
    m_occupancyProgram = std::make_unique<GL::ImageProgram>("TessarinCT/GlCBCTProjectorOccupancy.frag", "", false, 0, 0);
  if (!m_backwardCache)
    m_backwardCache = std::make_unique<GL::ProgramCache>(
        std::make_unique<GL::ImageProgram>("TessarinCT/GlCBCTProjectorBackward.frag", "", true, 0, 0), 10);
  if (!m_backwardComputeCache)
    m_backwardComputeCache = std::make_unique<GL::ProgramCache>(
        GL::Program::createCompute("TessarinCT/GlCBCTProjectorBackward.comp", "", GL::Program::Deferred), 10);
}

Status GlCBCTProjector::applyChecked(ImageMath::ExprBase const* inExpr, SharedImageSet const& in, SharedImageSet& out,
                                     ImageMath::ExprBase const* outExpr) const {
  if (!ConeBeamMetadata::get(out)) {
    Log::error(kCategory, "Projections don't have ConeBeamMetadata");
    return WrongInput;
  }
  auto const expr = inputExpression(inExpr, in);
  GlProjectorInput probe(in, false, p_useMaskInputApply);
  if (expr && inProgram(*expr, in, probe)) {
    GlProjectorInput input(in, false, false, false);
    return forward(in, out, outExpr, input, expr.get());
  }
  std::unique_ptr<SharedImageSet> holder;
  bool shownOnCopy = false;
  SharedImageSet const& values = floatInput(expr.get(), in, p_useMaskInputApply, holder, shownOnCopy);
  GlProjectorInput input(in, false, p_useMaskInputApply && !shownOnCopy, !shownOnCopy);
  return forward(values, out, outExpr, input);
}

Status GlCBCTProjector::applyAdjointChecked(ImageMath::ExprBase const* inExpr, SharedImageSet const& in,
                                            SharedImageSet& out, ImageMath::ExprBase const* outExpr) const {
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
  std::unique_ptr<SharedImageSet> holder;
  bool shownOnCopy = false;
  SharedImageSet const& values = floatInput(expr.get(), in, p_useMaskInputApplyAdjoint, holder, shownOnCopy);
  GlProjectorInput input(in, true, p_useMaskInputApplyAdjoint && !shownOnCopy, !shownOnCopy);
  return backward(values, in, out, outExpr, input);
}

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

Status GlCBCTProjector::forward(SharedImageSet const& in, SharedImageSet& out, ImageMath::ExprBase const* outExpr,
                                GlProjectorInput& input, ImageMath::ExprBase const* inExpr) const {
  std::vector<int> const volumes = in.selection().indices(in.size(), Selection::EmptyIsAll);
  std::vector<int> const frames = out.selection().indices(out.size(), Selection::EmptyIsAll);
  DetectorModel const detector(out);

  // The matrices first, so that a degenerate geometry draws nothing.
  std::vector<std::vector<Eigen::Matrix4d>> inverses(frames.size());
  std::vector<std::vector<Eigen::Matrix4d>> matrices(frames.size());
  for (std::size_t fi = 0; fi < frames.size(); ++fi) {
    for (int j : volumes) {
      auto P = projectionMatrix(out, frames[fi], in.get(j)->matrixToWorld());
      Eigen::Matrix4d inv;
      if (!P || !invertible(*P, &inv)) {
        Log::error(kCategory, "No usable projection matrix for frame {}", frames[fi]);
        return WrongInput;
      }
      if (detector.cylindrical() && !detector.curvature(frames[fi])) {
        Log::error(kCategory, "No detector width or source distance for the curved detector of frame {}", frames[fi]);
        return WrongInput;
      }
      matrices[fi].push_back(*P);
      inverses[fi].push_back(inv);
    }
  }

  OutputSide side(true);
  if (!side.prepare(out, p_useMaskOutputApply)) return ProcessingError;
  // With a progress the caller's frames would be half overwritten by a cancellation: render them aside.
  // One volume draws each frame in one pass: the output expression goes into the program ("exprOut").
  bool const exprOutInProgram = volumes.size() == 1 && !m_progress && outputInProgram(outExpr, out);
  PassTarget pass(out, outExpr, m_progress != nullptr && !m_outputDisposable, exprOutInProgram, volumes.size() > 1);
  SharedImageSet& target = pass.set();
  Progress::Task task(m_progress, static_cast<int>(frames.size()), "Forward projection...");

  try {
    ensurePrograms();
    GL::StateGuard guard(GL::StateGuard::All);
    glDisable(GL_BLEND);
    glDisable(GL_DEPTH_TEST);
    std::string defines;
    if (detector.cylindrical()) defines += "\n#define CYLINDRICAL_DETECTOR\n";
    // The input expression's values interpolated as the volume's would be.
    if (inExpr && p_interpolateInputApply.value()) defines += "\n#define EXPRIN_TRILINEAR\n";
    GLenum const filter = p_interpolateInputApply.value() ? GL_LINEAR : GL_NEAREST;
    // A displaced or curved detector does not map the box's corners to the rays that meet it.
    // The output expression gives every pixel its value, also where no ray meets the volume.
    bool const clipToFootprint =
        m_skipEmptySpace && !detector.cylindrical() && !side.deformInclude() && !exprOutInProgram;
    int const maxSize = GL::getInt(GL_MAX_TEXTURE_SIZE);

    // Sampling state and the part of each volume that is not 0, once for every frame.
    std::vector<std::unique_ptr<GlImageParameters>> sampling;
    std::vector<Eigen::AlignedBox3f> occupied;
    std::vector<GlImage*> sources;
    // An input expression is sampled along the rays through the "exprIn" include, one per volume.
    std::vector<std::unique_ptr<GlProjectorExpression>> exprs;
    std::vector<GL::AbstractInclude const*> exprIncludes;
    for (int j : volumes) {
      if (inExpr) {
        exprs.push_back(std::make_unique<GlProjectorExpression>(*inExpr, "exprIn"));
        exprIncludes.push_back(exprs.back()->include(j, in.get(j)->descriptor().size()));
        sources.push_back(nullptr);
        sampling.push_back(nullptr);
        occupied.emplace_back(Eigen::Vector3f::Zero(), Eigen::Vector3f::Ones());
        continue;
      }
      GlImage* vol = in.gl(j);
      if (!vol || !vol->valid()) throw GL::Error("No GPU image for volume " + std::to_string(j));
      // The volume as its mask and deformation show it, drawn on the GPU.
      if (GlImage* shown = input.shownVolume(j, *vol)) vol = shown;
      sources.push_back(vol);
      sampling.push_back(std::make_unique<GlImageParameters>(*vol, filter, GL_CLAMP_TO_EDGE));
      occupied.push_back(m_skipEmptySpace ? occupiedBox(*m_occupancyProgram, *vol)
                                          : Eigen::AlignedBox3f(Eigen::Vector3f::Zero(), Eigen::Vector3f::Ones()));
      // A volume of zeros is still drawn when the output expression gives the pixels their values.
      if (occupied.back().isEmpty() && exprOutInProgram)
        occupied.back() = Eigen::AlignedBox3f(Eigen::Vector3f::Zero(), Eigen::Vector3f::Ones());
    }

    TileAtlas atlas;
    GL::Framebuffer fb;
    GL::FullscreenSquare const* square = GL::FullscreenSquare::get();
    std::size_t fi = 0;
    while (fi < frames.size()) {
      if (task.wasCanceled()) return Cancelled;
      // The next frames of one size and format share one render target, side by side: one llvmpipe scene for
      // the lot keeps every thread busy to its end, where a frame of its own ends on its slowest tiles.
      GlImage* first = target.gl(frames[fi]);
      if (!first || !first->valid()) throw GL::Error("No GPU image for projection frame " + std::to_string(frames[fi]));
      GL::Texture const& firstTex = first->texture();
      int const w = firstTex.width(), h = firstTex.height();
      std::size_t end = fi + 1;
      int const wanted = m_maxFramesPerForwardPass > 0 ? m_maxFramesPerForwardPass : std::numeric_limits<int>::max();
      int const remaining = static_cast<int>(std::min<std::size_t>(frames.size() - fi, std::size_t(wanted)));
      // A frame on its own is drawn in place.
      bool const inPlace = remaining == 1;
      int const capacity =
          inPlace ? 1 : atlas.fit(w, h, firstTex.internalFormat(), m_maxFramesPerForwardPass, remaining, maxSize);
      while (end < frames.size() && end - fi < std::size_t(capacity)) {
        GlImage const* g = target.gl(frames[end]);
        if (!g || !g->valid() || g->texture().width() != w || g->texture().height() != h ||
            g->texture().internalFormat() != firstTex.internalFormat())
          break;
        ++end;
      }

      fb.attach(inPlace ? firstTex : atlas.texture);
      if (!fb.isComplete()) throw GL::Error("The forward projection's render target is incomplete");
      fb.bind();
      glDisable(GL_SCISSOR_TEST);
      GLfloat const zero[4] = {0, 0, 0, 0};
      // A frame drawn in place through the output expression reads what it holds.
      if (!(inPlace && exprOutInProgram)) glClearBufferfv(GL_COLOR, 0, zero);
      glEnable(GL_SCISSOR_TEST);

      for (std::size_t k = fi; k < end; ++k) {
        int const i = frames[k];
        Eigen::Vector2i const origin = inPlace ? Eigen::Vector2i::Zero() : atlas.origin(static_cast<int>(k - fi));
        std::vector<GL::AbstractInclude const*> includes{nullptr, nullptr, side.deformInclude(),
                                                         side.maskInclude(out, i), nullptr, nullptr};
        std::unique_ptr<GlProjectorExpression> exprOut;
        if (exprOutInProgram) {
          exprOut = std::make_unique<GlProjectorExpression>(*outExpr, "exprOut");
          includes[5] = exprOut->include(i, Eigen::Vector3i(w, h, 1));
        }
        glViewport(origin.x(), origin.y(), w, h);
        for (std::size_t vj = 0; vj < volumes.size(); ++vj) {
          int const j = volumes[vj];
          // Later volumes add into what the first wrote; the pass never samples its target.
          if (vj == 0) {
            glDisable(GL_BLEND);
          } else {
            glEnable(GL_BLEND);
            glBlendEquation(GL_FUNC_ADD);
            glBlendFunc(GL_ONE, GL_ONE);
          }
          GlImage* vol = sources[vj];
          auto const& vd = in.get(j)->descriptor();
          // A volume of zeros adds nothing; pixels whose rays miss its non-zero part would only write
          // the 0 the clear left there.
          if (occupied[vj].isEmpty() && !exprOutInProgram) continue;
          Eigen::AlignedBox2i rect(Eigen::Vector2i::Zero(), Eigen::Vector2i(w, h));
          if (clipToFootprint) rect = footprint(matrices[k][vj], vd.extent(), occupied[vj], w, h);
          if ((rect.sizes().array() <= 0).any()) continue;
          glScissor(origin.x() + rect.min().x(), origin.y() + rect.min().y(), rect.sizes().x(), rect.sizes().y());

          Eigen::Matrix4d const& inv = inverses[k][vj];
          if (inExpr) includes[4] = exprIncludes[vj];
          GL::ImageProgram& program = imageProgram(m_forwardCache->getProgram(includes, defines));
          program.enable();
          program.setArgument("_tcScale", Eigen::Vector3f(1.f, 1.f, 1.f));
          program.setArgument("_sliceTc", 0.5f);
          program.setArgument("_tileOrigin", origin);
          program.setArgument("_occupiedLo", occupied[vj].min());
          program.setArgument("_occupiedHi", occupied[vj].max());
          program.setArgument("_halfPixel", Eigen::Vector2f(0.5f / w, 0.5f / h));
          program.setArgument("_vbox", Eigen::Vector3d(vd.extent()));
          if (vol) program.setArgument("_vol", *vol);
          if (inExpr) exprs[vj]->bind(program);
          if (exprOut) exprOut->bind(program);
          program.setArgument("_step", 1.f / vd.width());
          program.setArgument("_source", Eigen::Vector3f(dehomogenise(inv * Eigen::Vector4d(0, 0, 1, 0)).cast<float>()));
          program.setArgument("_spacing", Eigen::Vector3d(vd.spacing()));
          program.setArgument("_typeShift", 0.f);
          program.setArgument("_typeScale", 1.f);
          program.setArgument("_imgShift", 0.f);
          program.setArgument("_imgScale", 1.f);
          if (detector.cylindrical()) {
            Curvature const c = *detector.curvature(i);
            program.setArgument("_offsetCurvature", c.offset);
            program.setArgument("_radiusCurvature", double(c.radius));
            program.setArgument("_detVerRatio", c.verticalRatio);
            program.setArgument("_principalPoint", principalPoint(matrices[k][vj]));
          }
          program.setArgument("_matInv", Eigen::Matrix4f(inv.cast<float>()));
          side.bind(program);
          GL::Debug::checkAndThrow("forward projection uniforms");
          square->drawFilled();
          program.unbindImages(true);
          program.disable();
          if (inExpr) exprs[vj]->release();
          if (exprOut) exprOut->release();
        }
      }
      glDisable(GL_BLEND);
      GL::Framebuffer::unbind();
      GL::Debug::checkAndThrow("forward projection draws");

      // The first copy waits for the batch; frames after a cancellation keep what they held.
      for (std::size_t k = fi; k < end; ++k) {
        int const i = frames[k];
        Eigen::Vector2i const origin = atlas.origin(static_cast<int>(k - fi));
        GL::Texture const& dst = target.gl(i)->texture();
        if (!inPlace)
          glCopyImageSubData(atlas.texture.id(), atlas.texture.glTarget(), 0, origin.x(), origin.y(), 0, dst.id(),
                             dst.glTarget(), 0, 0, 0, 0, w, h, 1);
        if (!volumes.empty()) target.get(i)->setDirtyGl();
        task.incrementStep();
        if (task.wasCanceled()) {
          fb.detachAll();
          return Cancelled;
        }
      }
      GL::Debug::checkAndThrow("forward projection copy");
      fi = end;
    }
    fb.detachAll();
    glFinish();
  } catch (std::exception const& e) {
    Log::error(kCategory, "{}", e.what());
    return ProcessingError;
  }
  if (task.wasCanceled()) return Cancelled;
  return pass.finish(frames);
}

namespace {

/// What the backward program needs of one frame for one volume: P taken to voxel coordinates, and the
/// three vectors of the ray density already multiplied by the voxel volume over the pixel area.
struct BackwardFrame {
  Eigen::Matrix4f matrix;
  Eigen::Vector3f density[3];
};

BackwardFrame backwardFrame(Eigen::Matrix4d const& P, ImageDescriptor const& volume, int width, int height) {
  // Voxel coordinates (index + 0.5) to the volume's centred physical coordinates.
  Eigen::Matrix4d V = Eigen::Matrix4d::Identity();
  V.diagonal().head<3>() = volume.spacing();
  V.col(3).head<3>() = -volume.extent() / 2;
  Eigen::Vector3d const a = P.row(0).head<3>(), b = P.row(1).head<3>(), c = P.row(3).head<3>();
  double const scale = volume.spacing().prod() * double(width) * double(height);
  BackwardFrame f;
  f.matrix = (P * V).cast<float>();
  f.density[0] = (scale * a.cross(b)).cast<float>();
  f.density[1] = (scale * a.cross(c)).cast<float>();
  f.density[2] = (scale * c.cross(b)).cast<float>();
  return f;
}

// The source of P (centred physical coordinates): the point P takes to the detector's plane at infinity.
std::optional<Eigen::Vector3d> sourceOf(Eigen::Matrix4d const& P) {
  Eigen::Matrix<double, 3, 4> M;
  M << P.row(0), P.row(1), P.row(3);
  Eigen::Matrix<double, 4, Eigen::Dynamic> const k = Eigen::FullPivLU<Eigen::Matrix<double, 3, 4>>(M).kernel();
  if (k.cols() != 1 || std::abs(k(3, 0)) < 1e-12 * k.col(0).norm()) return std::nullopt;
  return Eigen::Vector3d(k.col(0).head<3>() / k(3, 0));
}

// Sources, per-frame steps (central differences over neighbouring set indices, one-sided at the ends) and
// the orbit's axis (unit, from the summed turns of the path) of every frame of the set; empty when a frame
// has no finite source.
struct SourcePath {
  std::vector<Eigen::Vector3d> sources, tangents;
  Eigen::Vector3d axis = Eigen::Vector3d::Zero();
};

std::optional<SourcePath> sourcePath(SharedImageSet const& in, Eigen::Matrix4d const& volumeToWorld) {
  SourcePath path;
  int const n = in.size();
  for (int f = 0; f < n; ++f) {
    auto const P = GlCBCTProjector::projectionMatrix(in, f, volumeToWorld);
    auto const s = P ? sourceOf(*P) : std::nullopt;
    if (!s) return std::nullopt;
    path.sources.push_back(*s);
  }
  if (n < 3) return std::nullopt;
  for (int f = 0; f < n; ++f) {
    int const a = std::max(f - 1, 0), b = std::min(f + 1, n - 1);
    path.tangents.push_back((path.sources[b] - path.sources[a]) / double(b - a));
  }
  for (int f = 1; f + 1 < n; ++f)
    path.axis += (path.sources[f] - path.sources[f - 1]).cross(path.sources[f + 1] - path.sources[f]);
  if (path.axis.norm() == 0) return std::nullopt;
  path.axis.normalize();
  return path;
}

}  // namespace

Status GlCBCTProjector::backward(SharedImageSet const& values, SharedImageSet const& in, SharedImageSet& out,
                                 ImageMath::ExprBase const* outExpr, GlProjectorInput& input,
                                 ImageMath::ExprBase const* inExpr) const {
  std::vector<int> const frames = in.selection().indices(in.size(), Selection::EmptyIsAll);
  std::vector<int> const volumes = out.selection().indices(out.size(), Selection::EmptyIsAll);
  DetectorModel const detector(in);
  for (int f : frames)
    if (detector.cylindrical() && !detector.curvature(f)) {
      Log::error(kCategory, "No detector width or source distance for the curved detector of frame {}", f);
      return WrongInput;
    }
  // The matrices first, so that a degenerate geometry draws nothing.
  std::vector<std::vector<Eigen::Matrix4d>> matrices(volumes.size());
  for (std::size_t vk = 0; vk < volumes.size(); ++vk)
    for (int f : frames) {
      auto P = projectionMatrix(in, f, out.get(volumes[vk])->matrixToWorld());
      if (!P || !invertible(*P)) {
        Log::error(kCategory, "No usable projection matrix for frame {}", f);
        return WrongInput;
      }
      matrices[vk].push_back(*P);
    }

  std::vector<SourcePath> paths;
  if (m_angularScale > 0)
    for (int k : volumes) {
      auto path = sourcePath(in, out.get(k)->matrixToWorld());
      if (!path) {
        Log::error(kCategory, "No circular source path for the angular weights");
        return WrongInput;
      }
      paths.push_back(std::move(*path));
    }

  OutputSide side(false);
  if (!side.prepare(out, p_useMaskOutputApplyAdjoint)) return ProcessingError;
  // The output expression goes into the program ("exprOut") when every voxel is drawn once (one pass, no
  // localisation), or in every pass when it only adds a term to the output.
  int framesPerPass = std::min({int(frames.size()), GL::getInt(GL_MAX_TEXTURE_IMAGE_UNITS) - 2,
                                GL::getInt(GL_MAX_COMBINED_TEXTURE_IMAGE_UNITS) - 2});
  if (m_maxFramesPerPass > 0) framesPerPass = std::min(framesPerPass, m_maxFramesPerPass);
  bool const multiPass = framesPerPass > 0 && int(frames.size()) > framesPerPass;
  // With a progress a cancellation must leave the output as it was: the expression then waits for the end.
  bool exprOutInProgram = !m_accumulate && !m_progress && outputInProgram(outExpr, out);
  if (exprOutInProgram && multiPass)
    exprOutInProgram = ImageMath::classifyExpression<ImageMath::ImgOps::add>(*outExpr, 1, out) == ImageMath::LinearUpdate;
  else if (exprOutInProgram)
    exprOutInProgram = !p_localizeBackprojection.value();
  PassTarget pass(out, outExpr, m_progress && outExpr, exprOutInProgram, multiPass);
  SharedImageSet& target = pass.set();

  try {
    int const n = static_cast<int>(frames.size());
    int B = std::min({n, GL::getInt(GL_MAX_TEXTURE_IMAGE_UNITS) - 2, GL::getInt(GL_MAX_COMBINED_TEXTURE_IMAGE_UNITS) - 2});
    if (m_maxFramesPerPass > 0) B = std::min(B, m_maxFramesPerPass);
    int const K = std::clamp(std::min(m_slicesPerDraw, GL::getInt(GL_MAX_DRAW_BUFFERS)), 1, 8);
    int const passes = B > 0 ? (n + B - 1) / B : 0;
    Progress::Task task(m_progress, passes * static_cast<int>(volumes.size()), "Backprojection...");
    ensurePrograms();
    GL::StateGuard guard(GL::StateGuard::All);
    glDisable(GL_DEPTH_TEST);
    glDisable(GL_SCISSOR_TEST);
    GL::Framebuffer fb;
    GL::FullscreenSquare const* square = GL::FullscreenSquare::get();
    GLenum const filter = p_interpolateInputAdjoint.value() ? GL_LINEAR : GL_NEAREST;
    std::optional<double> const maxTime = p_backprojectionMaxTimeToGlFinish.value();
    // One stack of frames serves every pass.
    GL::Texture stack;
    // An input expression is drawn into the stack frame by frame, in place of the frames.
    std::unique_ptr<GlProjectorExpression> expr =
        inExpr ? std::make_unique<GlProjectorExpression>(*inExpr, "exprIn") : nullptr;

    for (std::size_t vk = 0; vk < volumes.size(); ++vk) {
      int const k = volumes[vk];
      GlImage* dst = target.gl(k);
      if (!dst || !dst->valid()) throw GL::Error("No GPU image for volume " + std::to_string(k));
      GL::Texture& tex = dst->texture();
      // Every pass adds into the target, so it starts from zero; no voxel outside a slab keeps old values.
      // Accumulating into the output itself keeps what it holds.
      // Through the output expression each pass reads what the volume holds.
      if (!exprOutInProgram && !(m_accumulate && &target == &out && !outExpr)) tex.clear();
      auto const& vd = target.get(k)->descriptor();
      GL::Texture* densityTex = nullptr;
      if (m_density) {
        SharedImage* di = k < m_density->size() ? m_density->get(k) : nullptr;
        GlImage* dgl = di ? di->gl() : nullptr;
        if (!dgl || !dgl->valid() || di->descriptor().size() != vd.size() || di->descriptor().channels() != 1 ||
            di->descriptor().pixelType() != PixelType::Float || dgl->isInteger())
          throw GL::Error("The density target does not match volume " + std::to_string(k));
        densityTex = &dgl->texture();
      }
      Eigen::Vector3i const size = vd.size();
      std::vector<GL::AbstractInclude const*> includes{nullptr, nullptr, side.deformInclude(),
                                                       side.maskInclude(out, k), nullptr, nullptr};
      std::unique_ptr<GlProjectorExpression> exprOut;
      if (exprOutInProgram) {
        exprOut = std::make_unique<GlProjectorExpression>(*outExpr, "exprOut");
        includes[5] = exprOut->include(k, size);
      }
      // The plain case runs as a compute program: a draw keeps only as many threads busy as its target has
      // tiles, a dispatch all of them.
      bool const compute = m_computeBackprojection && !exprOut && !side.deformInclude() &&
                           !side.maskInclude(out, k) && !dst->isInteger() && tex.internalFormat() == GL_R32F &&
                           tex.target() == GL::TextureTarget::Texture3D;
      Timer timer;
      double firstPassMs = 0;
      int passesSinceFinish = 0;
      bool firstPass = true;

      for (int start = 0; B > 0 && start < n; start += B) {
        if (task.wasCanceled()) return Cancelled;
        GL::Debug::checkAndThrow("before a backprojection pass");
        int const count = std::min(B, n - start);
        std::vector<Eigen::Matrix4d> const passMatrices(matrices[vk].begin() + start,
                                                        matrices[vk].begin() + start + count);
        std::vector<Eigen::Matrix4f> matricesF;
        std::vector<Eigen::Vector3f> density;
        std::vector<Eigen::Vector2f> offsets, principalPoints;
        std::vector<float> radii, ratios;
        GlImage const* first = values.gl(frames[start]);
        if (!first || !first->valid()) throw GL::Error("No GPU image for projection frame");
        int const W = first->texture().width(), H = first->texture().height();
        if (!stack.valid() || stack.width() != W || stack.height() != H || stack.depth() < count)
          stack = GL::Texture(GL::TextureTarget::Texture2DArray, W, H, B, static_cast<GLenum>(PixelType::Float), 1);
        for (int e = 0; e < count; ++e) {
          int const f = frames[start + e];
          BackwardFrame const bf = backwardFrame(passMatrices[e], vd, W, H);
          matricesF.push_back(bf.matrix);
          density.insert(density.end(), bf.density, bf.density + 3);
          if (detector.cylindrical()) {
            Curvature const c = *detector.curvature(f);
            offsets.push_back(c.offset);
            radii.push_back(c.radius);
            ratios.push_back(c.verticalRatio);
            principalPoints.push_back(principalPoint(passMatrices[e]));
          }
          GlImage const* img = values.gl(f);
          if (!img || !img->valid() || img->texture().width() != W || img->texture().height() != H)
            throw std::runtime_error("Projection frame " + std::to_string(f) + " differs in size from the pass");
          // The frame as its mask and deformation show it, drawn straight into its layer.
          if (expr)
            expr->drawInto(f, stack, e, m_expressionPrograms);
          else if (!input.showFrame(f, *img, stack, e))
            glCopyImageSubData(img->texture().id(), GL_TEXTURE_2D, 0, 0, 0, 0, stack.id(), GL_TEXTURE_2D_ARRAY, 0, 0,
                               0, e, W, H, 1);
        }
        stack.setFilter(filter, filter);
        stack.setWrap(GL_CLAMP_TO_EDGE);

        int z0 = 0, z1 = size.z() - 1;
        if (p_localizeBackprojection.value()) {
          auto slab = localisationSlab(passMatrices, p_fadeOff.value(), size, vd.spacing());
          if (!slab) {
            task.incrementStep();
            continue;
          }
          z0 = slab->first;
          z1 = slab->second;
        }

        std::string defines = GL::ImageProgram::genericSamplerDefine(false);
        defines += "\n#define NUMPROJ " + std::to_string(count);
        defines += "\n#define EXPRIN_NUM_IMG " + std::to_string(count);
        defines += "\n#define SLICES " + std::to_string(K) + "\n";
        if (detector.cylindrical()) defines += "\n#define CYLINDRICAL_DETECTOR";
        if (m_angularScale > 0) defines += "\n#define ANGULAR_WEIGHT";
        if (densityTex) defines += "\n#define DENSITY";
        GL::Program& program = compute ? *m_backwardComputeCache->getProgram({}, defines)
                                       : imageProgram(m_backwardCache->getProgram(includes, defines));
        if (!program.enable()) throw GL::Error("Backprojection program cannot be used");
        program.setArgument("_halfPixel", Eigen::Vector2f(0.5f / W, 0.5f / H));
        program.setArgument("_matrices", matricesF);
        program.setArgument("_density", density);
        program.setArgument("_angularScale", float(std::max(m_angularScale, 0.0)));
        if (m_angularScale > 0) {
          std::vector<Eigen::Vector3f> sources, tangents;
          for (int e = 0; e < count; ++e) {
            sources.push_back(paths[vk].sources[std::size_t(frames[start + e])].cast<float>());
            tangents.push_back(paths[vk].tangents[std::size_t(frames[start + e])].cast<float>());
          }
          program.setArgument("_sources", sources);
          program.setArgument("_tangents", tangents);
          program.setArgument("_axis", Eigen::Vector3f(paths[vk].axis.cast<float>()));
          program.setArgument("_voxelSize", Eigen::Vector3f(vd.spacing().cast<float>()));
          program.setArgument("_halfExtent", Eigen::Vector3f((vd.extent() / 2).cast<float>()));
        }
        program.setArgument("_vbox", Eigen::Vector3d(vd.extent()));
        program.setArgument("_spacing", Eigen::Vector3d(vd.spacing()));
        program.setArgument("fadeOff", Eigen::Vector2d(p_fadeOff.value()));
        program.setArgument("_typeShift", 0.f);
        program.setArgument("_typeScale", 1.f);
        program.setArgument("_imgShift", 0.f);
        program.setArgument("_imgScale", 1.f);
        if (detector.cylindrical()) {
          program.setArgument("_offsetsCurvature", offsets);
          program.setArgument("_radiiCurvature", radii);
          program.setArgument("_principalPoints", principalPoints);
          program.setArgument("_detVerRatios", ratios);
        }
        program.setArgument("_proj", stack);
        side.bind(program);
        if (exprOut) exprOut->bind(program);
        GL::Debug::checkAndThrow("backprojection uniforms");

        if (densityTex && !program.setImageArgument("_densityImage", *densityTex))
          throw GL::Error("The density target cannot be bound as an image");
        // The density's image stores of the pass before must land before this pass adds to them; issued after
        // the pass's uploads, so the renderer has the next draws queued as soon as it is free.
        if (densityTex) syncDensity();

        if (compute) {
          if (!program.setImageArgument("_target", tex))
            throw GL::Error("The backprojection target cannot be bound as an image");
          program.setArgument("_slice0", z0);
          program.setArgument("_sliceLast", z1);
          if (!program.dispatch((size.x() + 7) / 8, (size.y() + 7) / 8, (z1 - z0 + K) / K))
            throw GL::Error("The backprojection cannot be dispatched");
          // The next pass adds to these stores, and whatever follows reads them.
          glMemoryBarrier(GL_ALL_BARRIER_BITS);
        } else {
          fb.bind();
          glViewport(0, 0, size.x(), size.y());
          glEnable(GL_BLEND);
          glBlendEquation(GL_FUNC_ADD);
          glBlendFunc(GL_ONE, GL_ONE);
          // The output expression writes the voxels' new values itself; the density still adds.
          if (exprOut)
            for (int s = 0; s < K; ++s) glDisablei(GL_BLEND, GLuint(s));
          for (int z = z0; z <= z1; z += K) {
            // Draws are queued: a cancellation ends the pass after the slices in flight.
            if (task.wasCanceled()) break;
            int const slices = std::min(K, z1 - z + 1);
            for (int s = 0; s < K; ++s) {
              if (s < slices)
                fb.attach(tex, z + s, s);
              else
                fb.detach(s);
            }
            fb.setDrawBuffers();
            if (!fb.isComplete()) throw GL::Error("Backprojection target is not complete");
            program.setArgument("_slice0", z);
            if (densityTex) program.setArgument("_sliceCount", slices);
            square->drawFilled();
          }
          fb.detachAll();
          GL::Framebuffer::unbind();
          glDisable(GL_BLEND);
        }
        program.unbindImages(true);
        program.disable();
        if (exprOut) {
          exprOut->release();
          // The next pass reads what this one wrote.
          glTextureBarrier();
        }
        GL::Debug::checkAndThrow("backprojection draw");
        target.get(k)->setDirtyGl();
        if (densityTex) {
          m_density->get(k)->setDirtyGl();
          m_densityPending = true;
        }
        if (task.wasCanceled()) return Cancelled;

        if (maxTime) {
          if (firstPass) {
            glFinish();
            firstPassMs = timer.getPassedMsAndReset();
            passesSinceFinish = 0;
          } else if (firstPassMs * passesSinceFinish > *maxTime) {
            glFinish();
            timer.getPassedMsAndReset();
            passesSinceFinish = 0;
          } else {
            ++passesSinceFinish;
          }
        }
        firstPass = false;
        task.incrementStep();
      }
      target.get(k)->setDirtyGl();
      // An accumulating caller queues more work behind this (FDK's next frames): it does not wait here.
      if (!m_accumulate) glFinish();
    }
    if (!m_accumulate) glFinish();
  } catch (std::exception const& e) {
    Log::error(kCategory, "Exception:{}", e.what());
    return ProcessingError;
  }
  return pass.finish(volumes);
}

}  // namespace Tessarin::CT
