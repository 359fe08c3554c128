#pragma once
// What the projector's program assembly, its forward and adjoint draws and its input staging share: the
// detector model, the output side's includes (mask, inverse deformation), the pass target and small helpers.
// Private to the projector's own sources.
#include "reconstruction/projector/GlCBCTProjector.h"
#include "reconstruction/GlProjectorExpression.h"
#include "reconstruction/GlProjectorInput.h"
#include "reconstruction/OutputExpression.h"
#include "reconstruction/SparseSharedImageSet.h"

#include "geometry/ConeBeamMetadata.h"
#include "geometry/DetectorPropertiesDataComponent.h"
#include "geometry/SourceDataComponent.h"

#include "Core/Log.h"
#include "GL/Buffer.h"
#include "GL/GL.h"
#include "GL/GlImage.h"
#include "GL/ImageProgram.h"
#include "GL/Texture.h"
#include "Lib/Deformation.h"
#include "Lib/ExplicitMask.h"
#include "Lib/Mask.h"
#include "Lib/MemImage.h"
#include "Lib/SharedImage.h"
#include "Lib/SharedImageSet.h"

#include <Eigen/LU>

#include <omp.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <typeinfo>
#include <vector>

namespace Tessarin::CT::projector {

constexpr char kCategory[] = "CT.GlCBCTProjector";
// The frames one packing program's ray densities cover: more than a backprojection pass holds.
constexpr int kMaxPackedFrames = 64;

inline bool isIntegerType(PixelType t) {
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

/// What the backward program needs of one frame for one volume: P taken to voxel coordinates, and the
/// three vectors of the ray density already multiplied by the voxel volume over the pixel area. The forward
/// projection that is its transpose takes the very same floats.
struct BackwardFrame {
  Eigen::Matrix4f matrix;
  Eigen::Vector3f density[3];
};

inline BackwardFrame backwardFrame(Eigen::Matrix4d const& P, ImageDescriptor const& volume, int width, int height) {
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

/// The voxel axis of the footprints' rectangles for frame `w` x `h` under `m` (voxel coordinates to the
/// homogeneous normalised detector position): the axis whose projection at the volume's centre runs most
/// along the detector's rows, in pixels (z for a scan about the grid's z). Its length counts as well as its
/// direction: an axis that points nearly at the source projects onto a few hundredths of a pixel, whichever
/// way, and would give every voxel a rectangle of no height.
inline int footprintAxis(Eigen::Matrix4f const& m, Eigen::Vector3i const& size, int w, int h) {
  Eigen::Matrix4d const M = m.cast<double>();
  Eigen::Vector4d const c = M * Eigen::Vector4d(size.x() / 2.0, size.y() / 2.0, size.z() / 2.0, 1.0);
  if (!(c.w() > 0)) return 2;
  int best = 2;
  double most = -1;
  for (int a = 0; a < 3; ++a) {
    Eigen::Vector4d const d = M.col(a);
    double const du = std::abs(d.x() * c.w() - c.x() * d.w()) * w, dv = std::abs(d.y() * c.w() - c.y() * d.w()) * h;
    double const share = du + dv > 0 ? dv * dv / (du + dv) : 0;
    if (share > most) {
      most = share;
      best = a;
    }
  }
  return best;
}

/// The widest projection along u and v, in pixels, of the voxels at the volume's corners (nearest the source or
/// farthest out in the fan) in frame `w` x `h` under `m`; infinite where a corner voxel reaches behind the
/// source.
inline Eigen::Vector2d footprintSpans(Eigen::Matrix4f const& m, Eigen::Vector3i const& size, int w, int h) {
  Eigen::Matrix4d const M = m.cast<double>();
  double spanU = 0, spanV = 0;
  for (int corner = 0; corner < 8; ++corner) {
    Eigen::Vector3d const c((corner & 1) ? size.x() - 0.5 : 0.5, (corner & 2) ? size.y() - 0.5 : 0.5,
                            (corner & 4) ? size.z() - 0.5 : 0.5);
    double u0 = 1e300, u1 = -1e300, v0 = 1e300, v1 = -1e300;
    for (int k = 0; k < 8; ++k) {
      Eigen::Vector4d const q = M * Eigen::Vector4d(c.x() + ((k & 1) ? 0.5 : -0.5), c.y() + ((k & 2) ? 0.5 : -0.5),
                                                    c.z() + ((k & 4) ? 0.5 : -0.5), 1.0);
      if (!(q.w() > 0)) return Eigen::Vector2d::Constant(std::numeric_limits<double>::infinity());
      u0 = std::min(u0, q.x() / q.w() * w), u1 = std::max(u1, q.x() / q.w() * w);
      v0 = std::min(v0, q.y() / q.w() * h), v1 = std::max(v1, q.y() / q.w() * h);
    }
    spanU = std::max(spanU, u1 - u0), spanV = std::max(spanV, v1 - v0);
  }
  return Eigen::Vector2d(spanU, spanV);
}

/// The most pixels along u and v a voxel's footprint covers (`footprintSpans` with half again to spare), at
/// most 24: the general footprints' loops over a voxel's pixels stop there, on both sides of the pair alike.
/// The footprints by columns take every pixel.
inline Eigen::Vector2i footprintMost(Eigen::Matrix4f const& m, Eigen::Vector3i const& size, int w, int h) {
  constexpr int kMost = 24;
  Eigen::Vector2d const spans = footprintSpans(m, size, w, h);
  auto const count = [&](double span) {
    return std::isfinite(span) ? std::clamp(static_cast<int>(std::ceil(1.5 * span)) + 2, 1, kMost) : kMost;
  };
  return Eigen::Vector2i(count(spans.x()), count(spans.y()));
}

/// Whether the general footprints' cut at 24 pixels (footprintMost) takes part of some voxel's footprint.
inline bool footprintCut(Eigen::Matrix4f const& m, Eigen::Vector3i const& size, int w, int h) {
  Eigen::Vector2d const spans = footprintSpans(m, size, w, h);
  return std::isfinite(spans.x()) && std::isfinite(spans.y()) && spans.maxCoeff() + 1 > 24;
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

inline Eigen::Vector2f principalPoint(Eigen::Matrix4d const& P) {
  Eigen::Vector3d const p0 = P.row(0).head<3>(), p1 = P.row(1).head<3>(), p3 = P.row(3).head<3>();
  double const n = p3.squaredNorm();
  if (!(n > 0)) return Eigen::Vector2f::Zero();
  return Eigen::Vector2f(static_cast<float>(p0.dot(p3) / n), static_cast<float>(p1.dot(p3) / n));
}

/// P is usable when it is finite and invertible.
inline bool invertible(Eigen::Matrix4d const& P, Eigen::Matrix4d* inverse = nullptr) {
  if (!P.allFinite()) return false;
  double const det = P.determinant();
  double const scale = P.cwiseAbs().maxCoeff();
  if (!std::isfinite(det) || !(std::abs(det) > 1e-12 * std::pow(scale, 4))) return false;
  if (inverse) *inverse = P.inverse();
  return inverse ? inverse->allFinite() : true;
}

inline bool isPlainFloat(SharedImage const& image) {
  auto const& d = image.descriptor();
  return d.pixelType() == PixelType::Float && d.channels() == 1 && d.shift() == 0.0 && d.scale() == 1.0;
}

inline bool allPlainFloat(SharedImageSet const& set) {
  for (int i = 0; i < set.size(); ++i)
    if (!isPlainFloat(*set.get(i))) return false;
  return true;
}

/// Image-space point (mm, centred) of the voxel centre `index` and back.
inline Eigen::Vector3d voxelToImage(Eigen::Vector3d const& index, ImageDescriptor const& d) {
  return (index + Eigen::Vector3d::Constant(0.5) - d.size().cast<double>() / 2).cwiseProduct(d.spacing());
}
inline Eigen::Vector3d imageToVoxel(Eigen::Vector3d const& point, ImageDescriptor const& d) {
  return point.cwiseQuotient(d.spacing()) + d.size().cast<double>() / 2 - Eigen::Vector3d::Constant(0.5);
}

/// Offsets (x, y, z per pixel, in the image's voxel units) from each pixel centre p of slices [z0, z0 + count)
/// of `d`'s grid to p + e(p), where x -> x + e(x) inverts x -> x + displacement(x); empty when the inversion
/// does not converge.
std::optional<std::vector<float>> inverseOffsets(Deformation const& deformation, ImageDescriptor const& d, int z0,
                                                 int count);

/// The output side of a pass: the mask of the images drawn and the inverse of their deformation, as
/// textures the programs read through the "maskOut" and "deformOut" includes.
class OutputSide {
public:
  /// `flat`: the output images are projection frames (2-D, detector coordinates), else volumes. `masks`: where
  /// the frames' CPU-made masks are kept across calls (the projector's), else the side's own.
  explicit OutputSide(bool flat, FrameMaskCache* masks = nullptr) : m_flat(flat), m_masks(masks) {}

  /// False (logged) when the output's deformation cannot be inverted.
  bool prepare(SharedImageSet const& out, bool useMask) {
    m_useMask = useMask;
    std::shared_ptr<Deformation> const deformation = out.empty() ? nullptr : out.get(-1)->deformation();
    if (!deformation) return true;
    if (m_flat) m_deformation = deformation;
    ImageDescriptor const& image = out.get(-1)->descriptor();
    // A volume's inverse is sampled on a field of at most GlProjectorInput::kFieldNodes nodes per axis over its
    // box and interpolated by the texture: a fraction of the volume's memory and of the inversions.
    ImageDescriptor d = image;
    if (!m_flat) {
      Eigen::Vector3i n;
      for (int a = 0; a < 3; ++a) {
        int const size = std::max(1, image.size()[a]);
        int const step = (size + GlProjectorInput::kFieldNodes - 1) / GlProjectorInput::kFieldNodes;
        n[a] = (size + step - 1) / step;
      }
      d = ImageDescriptor(PixelType::Float, n, 1);
      d.setSpacing(image.extent().cwiseQuotient(n.cast<double>()));
    }
    auto fail = [&] {
      m_deform = GL::Texture();
      if (m_flat)
        Log::error(kCategory, "Unable to invert the projection deformation");
      else
        Log::error(kCategory, "Unable to invert the volume deformation");
      return false;
    };
    if (m_flat) {
      auto offsets = inverseOffsets(*deformation, d, 0, 1);
      if (!offsets) return fail();
      // Normalised detector units (u, v) of the pixel centres.
      std::vector<float> uv(std::size_t(d.width()) * d.height() * 2);
      for (std::size_t k = 0; k < uv.size() / 2; ++k) {
        uv[2 * k] = (*offsets)[3 * k] / float(d.width());
        uv[2 * k + 1] = (*offsets)[3 * k + 1] / float(d.height());
      }
      m_deform = GL::Texture::create2D(d.width(), d.height(), GL_FLOAT, 2);
      m_deform.upload(uv.data());
      m_deform.setFilter(GL_NEAREST, GL_NEAREST);
      m_deformInclude = std::make_unique<GL::TextInclude>(
          "deformOut", "uniform sampler2D deformOut_tex;\n"
                       "vec2 deformOut_position(vec2 uv, ivec2 pixel) { return uv + texelFetch(deformOut_tex, pixel, 0).xy; }\n");
      return true;
    }
    // Offsets in the volume's voxels; p (voxel coordinates, centres at index + 0.5) reads the field linearly.
    // Inverted and uploaded a few slices of nodes at a time: no CPU copy of the field.
    Eigen::Vector3d const ratio = d.spacing().cwiseQuotient(image.spacing());
    m_deform = GL::Texture::create3D(d.width(), d.height(), d.slices(), GL_FLOAT, 3);
    if (!m_deform.valid()) {
      Log::error(kCategory, "Cannot allocate the inverse deformation of the output volume");
      return false;
    }
    constexpr int kSlab = 16;
    for (int z0 = 0; z0 < d.slices(); z0 += kSlab) {
      int const count = std::min(kSlab, d.slices() - z0);
      auto offsets = inverseOffsets(*deformation, d, z0, count);
      if (!offsets) return fail();
      for (std::size_t k = 0; k < offsets->size(); ++k) (*offsets)[k] *= float(ratio[int(k % 3)]);
      if (!m_deform.uploadSlices(offsets->data(), z0, count)) {
        Log::error(kCategory, "Cannot upload the inverse deformation of the output volume");
        m_deform = GL::Texture();
        return false;
      }
    }
    m_deform.setFilter(GL_LINEAR, GL_LINEAR);
    m_deform.setWrap(GL_CLAMP_TO_EDGE);
    m_deformSize = image.size().cast<float>();
    m_deformInclude = std::make_unique<GL::TextInclude>(
        "deformOut", "uniform sampler3D deformOut_tex;\nuniform vec3 deformOut_size;\n"
                     "vec3 deformOut_position(vec3 p) { return p + texture(deformOut_tex, p / deformOut_size).xyz; }\n");
    return true;
  }

  /// Includes for output image i (mask slot null when the image has no mask or masks are off).
  GL::AbstractInclude const* deformInclude() const { return m_deformInclude.get(); }
  GL::AbstractInclude const* maskInclude(SharedImageSet const& out, int i) {
    m_mask = nullptr;
    m_maskBits = nullptr;
    if (!m_useMask || !out.get(i)->mask()) return nullptr;
    Mask const* mask = out.get(i)->mask().get();
    if (!m_flat) {
      // A volume's mask as bits in a storage buffer (2 MB at 256^3), as the input side reads its own.
      auto& bits = m_maskBuffers[mask];
      if (!bits) bits = GlProjectorInput::maskBits(*mask, *out.get(i));
      m_maskBits = bits.get();
      m_maskSize = out.get(i)->descriptor().size();
      if (!m_maskInclude)
        m_maskInclude = std::make_unique<GL::TextInclude>("maskOut", GlProjectorInput::maskBitsCode("maskOut", kMaskBinding));
      return m_maskInclude.get();
    }
    // A mask given as an image of the output's grid is read as it is.
    std::shared_ptr<Mask> const shared = out.get(i)->mask();
    auto const* given = dynamic_cast<ExplicitMask const*>(mask);
    if (given && given->maskImage() && given->maskImage()->descriptor().size() == out.get(i)->descriptor().size()) {
      GlImage const* gl = given->maskImage()->gl();
      m_mask = gl ? &gl->texture() : nullptr;
    } else if (FrameMaskCache::keeps(*mask) || mask->requiresPixelValue()) {
      // The mask the backprojection of these frames applies: asked on the frames as shown, a mask of pixel
      // values with the values frame i shows now (before this projection writes it), moved by the set's
      // deformation. The program reads it where the pixel's displaced ray meets the detector, so that the two
      // operations stay each other's transpose.
      ImageDescriptor const& d = out.get(i)->descriptor();
      std::vector<std::uint32_t> own;
      if (!FrameMaskCache::keeps(*mask))
        own = GlProjectorInput::shownMaskWords(*mask, *out.get(i), i,
                                               m_deformation ? masks().offsets(m_deformation, d) : nullptr);
      std::vector<std::uint32_t> const& words =
          FrameMaskCache::keeps(*mask) ? masks().bits(shared, *out.get(i), i, m_deformation) : own;
      // A mask of positions serves every frame of its grid: uploaded once per call.
      GL::Texture& texture = mask->requiresPixelValue() ? m_valueMask : m_maskImages[mask];
      if (mask->requiresPixelValue() || !texture.valid() || texture.width() != d.width() || texture.height() != d.height())
        texture = wordsTexture(words, d.width(), d.height(), texture);
      m_mask = texture.valid() ? &texture : nullptr;
    } else {
      auto& texture = m_maskImages[mask];
      if (!texture.valid()) texture = maskTexture(*mask, out.get(i)->descriptor());
      m_mask = texture.valid() ? &texture : nullptr;
    }
    if (!m_mask) return nullptr;
    if (!m_maskInclude)
      m_maskInclude = std::make_unique<GL::TextInclude>(
          "maskOut", "uniform sampler2D maskOut_tex;\n"
                     "bool maskOut_inside(ivec3 p) { return texelFetch(maskOut_tex, p.xy, 0).r > 0.0; }\n"
                     "bool maskOut_insideAt(vec2 uv) {\n"
                     "  ivec2 n = textureSize(maskOut_tex, 0);\n"
                     "  return maskOut_inside(ivec3(clamp(ivec2(floor(uv * vec2(n))), ivec2(0), n - 1), 0));\n"
                     "}\n");
    return m_maskInclude.get();
  }
  /// Binds the textures and buffers of the includes given for the current image.
  void bind(GL::Program& program) const {
    if (m_mask) program.setArgument("maskOut_tex", *m_mask);
    if (m_maskBits) {
      m_maskBits->bindBase(GL_SHADER_STORAGE_BUFFER, kMaskBinding);
      program.setArgument("maskOut_size", m_maskSize);
    }
    if (m_deformInclude) program.setArgument("deformOut_tex", m_deform);
    if (m_deformInclude && !m_flat) program.setArgument("deformOut_size", m_deformSize);
  }

private:
  /// Storage-buffer binding of a volume mask's bits in the backprojection programs.
  static constexpr int kMaskBinding = 6;

  FrameMaskCache& masks() {
    if (m_masks) return *m_masks;
    if (!m_ownMasks) m_ownMasks = std::make_unique<FrameMaskCache>();
    return *m_ownMasks;
  }

  /// The bits of a frame's mask as 255 inside, 0 outside, into `reuse` when it has the frame's size.
  static GL::Texture wordsTexture(std::vector<std::uint32_t> const& words, int w, int h, GL::Texture& reuse) {
    std::vector<std::uint8_t> pixels(std::size_t(w) * h);
    for (std::size_t k = 0; k < pixels.size(); ++k) pixels[k] = (words[k >> 5] >> (k & 31)) & 1u ? 255 : 0;
    GL::Texture t = reuse.valid() && reuse.width() == w && reuse.height() == h ? std::move(reuse)
                                                                                : GL::Texture::create2D(w, h, GL_UNSIGNED_BYTE, 1);
    if (!t.valid() || !t.upload(pixels.data())) return GL::Texture();
    t.setFilter(GL_NEAREST, GL_NEAREST);
    return t;
  }

  /// 255 inside the mask, 0 outside, on the frame's grid.
  static GL::Texture maskTexture(Mask const& mask, ImageDescriptor const& frame) {
    int const w = frame.width(), h = frame.height();
    GL::Texture t = GL::Texture::create2D(w, h, GL_UNSIGNED_BYTE, 1);
    if (!t.valid()) return t;
    std::vector<std::uint8_t> pixels(std::size_t(w) * h);
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) pixels[std::size_t(y) * w + x] = mask.isInside(Eigen::Vector3i(x, y, 0)) ? 255 : 0;
    if (!t.upload(pixels.data())) return GL::Texture();
    t.setFilter(GL_NEAREST, GL_NEAREST);
    return t;
  }

  bool m_flat;
  FrameMaskCache* m_masks = nullptr;
  std::unique_ptr<FrameMaskCache> m_ownMasks;
  std::shared_ptr<Deformation> m_deformation;  // frames: the set's, for the values their mask sees
  GL::Texture m_valueMask;
  bool m_useMask = false;
  GL::Texture m_deform;
  Eigen::Vector3f m_deformSize = Eigen::Vector3f::Ones();
  std::unique_ptr<GL::TextInclude> m_deformInclude, m_maskInclude;
  std::map<Mask const*, GL::Texture> m_maskImages;
  std::map<Mask const*, std::unique_ptr<GL::Buffer>> m_maskBuffers;
  GL::Texture const* m_mask = nullptr;
  GL::Buffer const* m_maskBits = nullptr;
  Eigen::Vector3i m_maskSize = Eigen::Vector3i::Zero();
};

/// The programs that store a float result into 8 or 16-bit texels: GlCBCTProjectorStore.frag (unsigned) and
/// GlCBCTProjectorStoreSigned.comp (signed).
struct GlStorePrograms {
  GL::ImageProgram* store = nullptr;
  GL::ProgramCache* signedStore = nullptr;
};

/// Writes the float texture `src` into `dst` (8 or 16-bit normalised texels of the same width and height), in
/// the storage `d` describes; false when it cannot be written. `slices`: the slices of dst written, from src's
/// first (all of dst, src of the same size, when empty).
bool storeOnGpu(GlStorePrograms& programs, GL::Texture const& src, GL::Texture& dst, ImageDescriptor const& d,
                std::optional<std::pair<int, int>> slices = std::nullopt);

/// Whether image i of `out` can take a float result through storeOnGpu: one channel stored as 8 or 16 bits,
/// signed or not, its GPU image current, a normalised 3-D texture.
inline bool storesOnGpu(SharedImageSet const& out, int i) {
  SharedImage const* o = out.get(i);
  if (!o || !o->isGlCurrent()) return false;
  ImageDescriptor const& d = o->descriptor();
  GlImage const* gl = out.gl(i);
  PixelType const t = d.pixelType();
  return (t == PixelType::UByte || t == PixelType::UShort || t == PixelType::Byte || t == PixelType::Short) &&
         d.channels() == 1 && gl && gl->valid() && !gl->isInteger() && gl->texture().is3D();
}

/// Writes the real values of `raw` into the chosen images of `out` in out's storage. With `store` (the
/// programs of storeOnGpu), an 8 or 16-bit volume whose GPU image is current is written there: no download of
/// the float result, no CPU pass. ProcessingError, naming the image, when one of them cannot be written (an
/// index with no image in either set, as in a sparse set, is nothing to write).
inline Status storeInto(SharedImageSet const& raw, SharedImageSet& out, std::vector<int> const& indices,
                      GlStorePrograms* store = nullptr) {
  // The CPU conversions are gathered first (their downloads need the GL thread) and run in one parallel region:
  // a region per image pays the region's start-up once for each of many small frames.
  struct Conversion {
    MemImage const* from;
    MemImage* to;
    ImageDescriptor const* storage;
  };
  std::vector<Conversion> conversions;
  std::vector<int> converted;
  // Images before one that cannot be written keep their values.
  auto runConversions = [&] {
    auto convert = [](Conversion const& c, std::int64_t p) {
      double const v = c.storage->valueToStorage(c.from->elementAsDouble(std::size_t(p)));
      int const dc = c.to->channels();
      for (int k = 0; k < dc; ++k) c.to->setElementFromDouble(std::size_t(p) * dc + k, v);
    };
    auto pixels = [](Conversion const& c) { return std::int64_t(std::min(c.to->pixelCount(), c.from->pixelCount())); };
    if (conversions.size() >= 2 * std::size_t(std::max(1, omp_get_max_threads()))) {
      // Many images: each thread converts whole images.
      std::int64_t const count = std::int64_t(conversions.size());
#pragma omp parallel for schedule(dynamic, 4)
      for (std::int64_t k = 0; k < count; ++k) {
        Conversion const& c = conversions[std::size_t(k)];
        std::int64_t const n = pixels(c);
        for (std::int64_t p = 0; p < n; ++p) convert(c, p);
      }
    } else {
      for (Conversion const& c : conversions) {
        std::int64_t const n = pixels(c);
#pragma omp parallel for schedule(static) if (n >= 65536)
        for (std::int64_t p = 0; p < n; ++p) convert(c, p);
      }
    }
    for (int i : converted) out.get(i)->setDirtyMem();
  };
  for (int i : indices) {
    // A plain float output takes the rendered GPU frame itself: no download of either side, no second copy.
    SharedImage* o = out.get(i);
    SharedImage const* r = raw.get(i);
    if (o && r && r->isGlCurrent() && isPlainFloat(*o) && r->descriptor().size() == o->descriptor().size()) {
      o->assign(r->sharedGpuImage());
      continue;
    }
    if (store && o && r && r->isGlCurrent() && storesOnGpu(out, i) && r->descriptor().size() == o->descriptor().size()) {
      ImageDescriptor const& d = o->descriptor();
      GlImage* dst = o->gl();
      GlImage const* src = raw.gl(i);
      if (src && src->texture().is3D() && storeOnGpu(*store, src->texture(), dst->texture(), d)) {
        o->setDirtyGl();
        continue;
      }
    }
    if (!o && !r) continue;
    MemImage const* s = r ? raw.mem(i) : nullptr;
    MemImage* d = o ? out.mem(i) : nullptr;
    if (!s || !d) {
      Log::error(kCategory, "Image {} of the result cannot be written: {} has no CPU copy", i,
                 s ? "the output" : "the computed image");
      runConversions();
      return ProcessingError;
    }
    conversions.push_back({s, d, &out.get(i)->descriptor()});
    converted.push_back(i);
  }
  runConversions();
  return Success;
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
  /// `direct`: the caller draws into the output itself (or a slab of its own) and stores nothing here.
  PassTarget(SharedImageSet& out, ImageMath::ExprBase const* outExpr, bool staged = false, bool inProgram = false,
             bool multiPass = false, bool direct = false)
      : m_out(out), m_outExpr(outExpr) {
    if (inProgram || direct) return;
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
  /// ProcessingError when the output expression could not be written (the engine logs why). `store`: as for
  /// storeInto. The temporary goes as soon as its values are stored.
  Status finish(std::vector<int> const& selected, GlStorePrograms* store = nullptr) {
    if (m_throughOut) return detail::evalInto(*m_outExpr, m_out, &m_out);
    if (!m_raw) return Success;
    if (m_outExpr) return detail::evalInto(*m_outExpr, m_out, m_raw.get());
    Status const stored = storeInto(*m_raw, m_out, selected, store);
    glFinish();
    m_raw.reset();
    return stored;
  }

private:
  SharedImageSet& m_out;
  ImageMath::ExprBase const* m_outExpr;
  std::unique_ptr<SharedImageSet> m_raw;
  bool m_throughOut = false;  // the passes add into the output, which the expression then reads
};

/// Whether the programs can apply the output expression where they write: a GPU form of one channel and a
/// plain float output they write in place.
inline bool outputInProgram(ImageMath::ExprBase const* outExpr, SharedImageSet const& out) {
  return outExpr && allPlainFloat(out) && GlProjectorExpression::runsInPrograms(*outExpr);
}

inline GL::ImageProgram& imageProgram(GL::Program* p) {
  auto* ip = dynamic_cast<GL::ImageProgram*>(p);
  if (!ip) throw std::bad_cast();
  return *ip;
}

inline Eigen::Vector3d dehomogenise(Eigen::Vector4d const& h) { return h.head<3>() / h.w(); }

/// The projection frames as single-channel float images in real units: the set itself when it already is that.
/// The programs show their deformation and masks through the "deformIn" and "maskIn" includes (a mask that
/// reads pixel values is asked on the CPU with the values shown); only a mask of pixel values on a frame without
/// a CPU copy is beyond them, and then the copy takes the deformation and the masks (`shownOnCopy`). Null (logged) when a frame has no CPU copy to convert.
SharedImageSet const* floatInput(ImageMath::ExprBase const* expr, SharedImageSet const& in, bool useMask,
                                 std::unique_ptr<SharedImageSet>& holder, bool& shownOnCopy);
/// The caller's input expression cloned (the caller's keeps its filter), its leaves read at voxel (pixel)
/// centres: the programs interpolate the expression's values as they interpolate a stored input, so a nonlinear
/// expression gives what the volume of its values would give. Null when there is none or it only reads the
/// selected images as stored, which the programs then sample themselves.
std::unique_ptr<ImageMath::ExprBase> inputExpression(ImageMath::ExprBase const* inExpr, SharedImageSet const& in);
/// Whether the programs evaluate the input expression themselves ("exprIn"): it has a GPU form of one channel
/// and the input shows as stored (no mask in use, no deformation), so nothing has to be drawn before it.
bool inProgram(ImageMath::ExprBase const& expr, SharedImageSet const& in, GlProjectorInput const& probe);

}  // namespace Tessarin::CT::projector
