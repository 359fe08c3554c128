#include "reconstruction/GlProjectorInput.h"

#include "Core/Signal.h"
#include "GL/Buffer.h"
#include "GL/Framebuffer.h"
#include "GL/FullscreenSquare.h"
#include "GL/GL.h"
#include "GL/GlImage.h"
#include "GL/ImageProgram.h"
#include "GL/ProgramCache.h"
#include "GL/GlMask.h"
#include "Lib/Deformation.h"
#include "Lib/ExplicitMask.h"
#include "Lib/Mask.h"
#include "Lib/SharedImage.h"
#include "Lib/MemImage.h"
#include "Lib/SharedImageSet.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>

namespace Tessarin::CT {

namespace {

constexpr char kDeform[] =
    "uniform sampler2D deformIn_tex;\n"
    "vec3 deformIn_offset(ivec2 p) { return texelFetch(deformIn_tex, p, 0).xyz; }\n";
constexpr char kMask[] =
    "uniform sampler2D maskIn_tex;\n"
    "bool maskIn_inside(ivec2 p) { return texelFetch(maskIn_tex, p, 0).r > 0.5; }\n";

std::vector<unsigned char> maskSlice(Mask const& mask, int width, int height, int z) {
  std::vector<unsigned char> out(std::size_t(width) * height);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x)
      out[std::size_t(y) * width + x] = mask.isInside(Eigen::Vector3i(x, y, z)) ? 255 : 0;
  return out;
}

GL::Texture texture2D(int w, int h, GLenum type, int channels, void const* data) {
  GL::Texture t = GL::Texture::create2D(w, h, type, channels);
  if (!t.valid() || !t.upload(data)) throw GL::Error("Cannot upload the projector's input mask or deformation");
  t.setFilter(GL_NEAREST, GL_NEAREST);
  return t;
}

/// `count` elements as bits, element k bit k % 32 of word k / 32, the words filled in parallel: `inside(k)`.
template <class Inside>
std::vector<std::uint32_t> packBits(std::size_t count, Inside&& inside) {
  std::vector<std::uint32_t> words((count + 31) / 32, 0u);
  std::int64_t const wordCount = std::int64_t(words.size());
#pragma omp parallel for schedule(static)
  for (std::int64_t wi = 0; wi < wordCount; ++wi) {
    std::uint32_t bits = 0;
    for (int b = 0; b < 32; ++b) {
      std::size_t const k = std::size_t(wi) * 32 + std::size_t(b);
      if (k >= count) break;
      if (inside(k)) bits |= 1u << b;
    }
    words[std::size_t(wi)] = bits;
  }
  return words;
}

/// The mask on the image's grid as bits (voxel k = (z * height + y) * width + x is bit k % 32 of word k / 32):
/// the forward program reads one word from a storage buffer per sample, which llvmpipe does in a fraction of a
/// texture read's time, and a 256^3 mask takes 2 MB. The mask's own image when it is one of this grid, else
/// made explicit (on the GPU where the mask has a GPU form; a mask of pixel values reads the stored image); a
/// mask of positions is asked voxel by voxel, slab by slab.
std::vector<std::uint32_t> maskWordsOf(Mask const& mask, SharedImage const& image, Deformation const* deformation) {
  ImageDescriptor const& d = image.descriptor();
  int const w = d.width(), h = d.height(), n = d.slices();
  std::size_t const voxels = std::size_t(w) * h * n;
  std::vector<std::uint8_t> inside;
  std::uint8_t const* src = nullptr;
  int channels = 1;
  std::shared_ptr<SharedImage const> explicitMask;
  // A mask of pixel values on a deformed volume sees the values the samples show (as the frames' side does):
  // asked voxel by voxel with the deformed real value there.
  MemImage const* values = deformation && mask.requiresPixelValue() ? image.mem() : nullptr;
  if (deformation && mask.requiresPixelValue() && (!values || values->pixelCount() != voxels))
    throw GL::Error("The volume of the projector's input mask has no CPU copy to read its values from");
  bool const positions =
      values || (!dynamic_cast<ExplicitMask const*>(&mask) && !mask.glMask() && !mask.requiresPixelValue());
  int const valueChannels = values ? values->channels() : 1;
  auto realAt = [&](Eigen::Vector3i const& k) {
    if ((k.array() < 0).any() || (k.array() >= d.size().array()).any()) return 0.0;
    std::size_t const i = (std::size_t(k.z()) * h + std::size_t(k.y())) * std::size_t(w) + std::size_t(k.x());
    return d.storageToValue(values->elementAsDouble(i * std::size_t(valueChannels)));
  };
  // The trilinear real value (0 beyond the grid; an axis of one voxel reads its only voxel) at v + d(v).
  auto deformedAt = [&](Eigen::Vector3i const& v) {
    Eigen::Vector3d const half = d.size().cast<double>() / 2;
    Eigen::Vector3d const p = (v.cast<double>() + Eigen::Vector3d::Constant(0.5) - half).cwiseProduct(d.spacing());
    Eigen::Vector3d const q = v.cast<double>() + deformation->displacement(p).cwiseQuotient(d.spacing());
    Eigen::Vector3d const f = q.array().floor();
    double sum = 0;
    for (int c = 0; c < 8; ++c) {
      Eigen::Vector3i k;
      double weight = 1;
      for (int a = 0; a < 3; ++a) {
        int const o = (c >> a) & 1;
        if (d.size()[a] == 1) {
          weight *= o ? 0.0 : 1.0;
          k[a] = 0;
        } else {
          k[a] = int(f[a]) + o;
          weight *= o ? q[a] - f[a] : 1 - (q[a] - f[a]);
        }
      }
      if (weight != 0) sum += weight * realAt(k);
    }
    return sum;
  };
  if (!positions) {
    auto const* given = dynamic_cast<ExplicitMask const*>(&mask);
    if (given && given->maskImage() && given->maskImage()->descriptor().size() == d.size())
      explicitMask = std::shared_ptr<SharedImage const>(std::shared_ptr<SharedImage const>(), given->maskImage());
    else
      explicitMask = GlMask::createExplicitMaskGl(mask, image);
    MemImage const* mem = explicitMask ? explicitMask->mem() : nullptr;
    if (!mem || mem->type() != PixelType::UByte || mem->pixelCount() != voxels)
      throw GL::Error("The mask of the projector's input volume cannot be used");
    src = static_cast<std::uint8_t const*>(mem->data());
    channels = mem->channels();
  }
  return packBits(voxels, [&](std::size_t k) {
    if (!positions) return src[k * std::size_t(channels)] != 0;
    int const x = int(k % std::size_t(w)), y = int(k / std::size_t(w) % std::size_t(h)), z = int(k / (std::size_t(w) * h));
    return values ? mask.maskValue({x, y, z}, Eigen::Vector4f(float(deformedAt({x, y, z})), 0, 0, 0)) != 0
                  : mask.isInside({x, y, z});
  });
}

}  // namespace

std::vector<std::uint32_t> GlProjectorInput::maskWords(Mask const& mask, SharedImage const& image,
                                                       Deformation const* deformation) {
  return maskWordsOf(mask, image, deformation);
}

std::unique_ptr<GL::Buffer> GlProjectorInput::maskBits(Mask const& mask, SharedImage const& image,
                                                       Deformation const* deformation) {
  std::vector<std::uint32_t> const words = maskWordsOf(mask, image, deformation);
  auto buffer = std::make_unique<GL::Buffer>(words.size() * sizeof(std::uint32_t), words.data(), GL_STATIC_DRAW);
  if (!buffer->valid()) throw GL::Error("Cannot upload the mask of the projector's input volume");
  return buffer;
}

std::string GlProjectorInput::maskBitsCode(std::string const& prefix, int binding) {
  return "layout(std430, binding = " + std::to_string(binding) + ") readonly buffer " + prefix + "_bits { uint " +
         prefix + "_words[]; };\n"
         "uniform ivec3 " + prefix + "_size;\n"
         "bool " + prefix + "_inside(ivec3 k) {\n"
         "  int i = (k.z * " + prefix + "_size.y + k.y) * " + prefix + "_size.x + k.x;\n"
         "  return ((" + prefix + "_words[i >> 5] >> uint(i & 31)) & 1u) != 0u;\n"
         "}\n";
}

GlProjectorInput::GlProjectorInput(SharedImageSet const& in, bool frames, bool useMask, bool useDeformation,
                                   bool linear)
    : m_in(in), m_frames(frames), m_useMask(useMask), m_linear(linear) {
  if (useDeformation && !in.empty()) m_deformation = in.get(-1)->deformation();
  m_deformInclude = std::make_unique<GL::TextInclude>("deformIn", kDeform);
  m_maskInclude = std::make_unique<GL::TextInclude>("maskIn", kMask);
  // A mask of pixel values must see the values the deformation moves there: such frames are drawn as shown.
  m_framesPerSample = frames;
  for (int i = 0; frames && m_deformation && m_useMask && i < in.size(); ++i)
    if (in.get(i) && in.get(i)->mask() && in.get(i)->mask()->requiresPixelValue()) m_framesPerSample = false;
}

GlProjectorInput::~GlProjectorInput() = default;

bool GlProjectorInput::canShowMasks(SharedImageSet const& in) {
  for (int i = 0; i < in.size(); ++i) {
    SharedImage const* image = in.get(i);
    if (image && image->mask() && image->mask()->requiresPixelValue() &&
        !(image->isMemCurrent() && image->descriptor().channels() == 1 && image->descriptor().slices() == 1))
      return false;
  }
  return true;
}

bool GlProjectorInput::showsStored(SharedImage const& frame) {
  ImageDescriptor const& d = frame.descriptor();
  PixelType const t = d.pixelType();
  // A GPU image of integer texels cannot be sampled as values.
  if (frame.hasGl() && frame.gl() && frame.gl()->isInteger()) return false;
  return d.channels() == 1 && d.slices() == 1 &&
         (t == PixelType::Float || t == PixelType::HalfFloat || t == PixelType::UByte || t == PixelType::Byte ||
          t == PixelType::UShort || t == PixelType::Short || t == PixelType::Int || t == PixelType::UInt);
}

bool GlProjectorInput::changes(int i) const {
  return m_deformation || (m_useMask && m_in.get(i) && m_in.get(i)->mask());
}

std::vector<float> GlProjectorInput::offsetSlice(Deformation const& deformation, ImageDescriptor const& grid, int z) {
  int const w = grid.width(), h = grid.height();
  Eigen::Vector3d const spacing = grid.spacing();
  Eigen::Vector3d const half = grid.size().cast<double>() / 2;
  std::vector<float> out(std::size_t(w) * h * 3);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      // Image space of the voxel centre (mm, centred); the shown point lies d(p) further, d / spacing voxels.
      Eigen::Vector3d const p = (Eigen::Vector3d(x, y, z) + Eigen::Vector3d::Constant(0.5) - half).cwiseProduct(spacing);
      Eigen::Vector3d const o = deformation.displacement(p).cwiseQuotient(spacing);
      float* dst = out.data() + (std::size_t(y) * w + x) * 3;
      dst[0] = float(o.x()), dst[1] = float(o.y()), dst[2] = float(o.z());
    }
  return out;
}

void GlProjectorInput::draw(GlImage const& stored, bool volume, bool deform, bool mask, int slice) {
  if (!m_programs)
    m_programs = std::make_unique<GL::ProgramCache>(
        std::make_unique<GL::ImageProgram>("TessarinCT/projector/GlCBCTProjectorInput.frag", "", true, 0, 0), 4);
  std::vector<GL::AbstractInclude const*> const includes{deform ? m_deformInclude.get() : nullptr,
                                                         mask ? m_maskInclude.get() : nullptr};
  auto* program = dynamic_cast<GL::ImageProgram*>(m_programs->getProgram(includes, volume ? "\n#define VOLUME\n" : ""));
  if (!program || !program->enable()) throw GL::Error("The projector's input program cannot be used");
  program->setArgument("_src", stored.texture());
  Eigen::Vector3f const mapping = stored.texelMapping();
  program->setArgument("_inScale", mapping.x() / mapping.y());
  program->setArgument("_inShift", -mapping.z());
  if (volume) program->setArgument("_slice", slice);
  if (deform) program->setArgument("deformIn_tex", m_offsets);
  if (mask) program->setArgument("maskIn_tex", *m_mask);
  GL::FullscreenSquare::get()->drawFilled();
  program->unbindImages(true);
  program->disable();
}

std::pair<GL::AbstractInclude const*, GL::AbstractInclude const*> GlProjectorInput::volumeIncludes(int i) {
  SharedImage const* image = m_in.get(i);
  if (!image) return {nullptr, nullptr};
  ImageDescriptor const& d = image->descriptor();
  GL::AbstractInclude const* deform = nullptr;
  GL::AbstractInclude const* mask = nullptr;
  if (m_deformation) {
    GL::Texture& field = m_fields[i];
    if (!field.valid()) {
      // Nodes at the cell centres of a grid over the volume's box: the texture's own linear filter then
      // interpolates the field between them, and a volume of up to kVolumeFieldNodes voxels has one per voxel.
      Eigen::Vector3i n;
      for (int a = 0; a < 3; ++a) {
        int const size = std::max(1, d.size()[a]);
        int const step = (size + kVolumeFieldNodes - 1) / kVolumeFieldNodes;
        n[a] = (size + step - 1) / step;
      }
      Eigen::Vector3d const extent = d.extent();
      // Three floats to a node, computed and uploaded a slice of nodes at a time. Half floats would take half
      // of that, but their 11 bits move a nearest sample across a voxel's face wherever one lies within a
      // thousandth of a voxel of it.
      field = GL::Texture::create3D(n.x(), n.y(), n.z(), GL_FLOAT, 3);
      if (!field.valid()) throw GL::Error("Cannot allocate the deformation of the projector's input volume");
      std::vector<float> nodes(std::size_t(n.x()) * n.y() * 3);
      for (int z = 0; z < n.z(); ++z) {
#pragma omp parallel for schedule(static)
        for (int y = 0; y < n.y(); ++y)
          for (int x = 0; x < n.x(); ++x) {
            Eigen::Vector3d const tc = (Eigen::Vector3d(x, y, z) + Eigen::Vector3d::Constant(0.5)).cwiseQuotient(n.cast<double>());
            Eigen::Vector3d const p = (tc - Eigen::Vector3d::Constant(0.5)).cwiseProduct(extent);
            Eigen::Vector3d const o = m_deformation->displacement(p).cwiseQuotient(extent);
            float* dst = nodes.data() + 3 * (std::size_t(y) * n.x() + x);
            dst[0] = float(o.x()), dst[1] = float(o.y()), dst[2] = float(o.z());
          }
        if (!field.uploadSlices(nodes.data(), z, 1))
          throw GL::Error("Cannot upload the deformation of the projector's input volume");
      }
      field.setFilter(GL_LINEAR, GL_LINEAR);
      field.setWrap(GL_CLAMP_TO_EDGE);
    }
    if (!m_volumeDeformInclude)
      m_volumeDeformInclude = std::make_unique<GL::TextInclude>(
          "deformIn", "uniform sampler3D deformIn_tex;\n"
                      "vec3 deformIn_offset(vec3 p) { return texture(deformIn_tex, p).xyz; }\n"
                      "vec3 deformIn_position(vec3 p) { return p + deformIn_offset(p); }\n");
    deform = m_volumeDeformInclude.get();
  }
  std::shared_ptr<Mask> const m = m_useMask ? image->mask() : nullptr;
  if (m) {
    auto& bits = m_volumeMasks[i];
    if (!bits) bits = maskBits(*m, *image, m_deformation.get());
    // A sample (texture coordinates) counts as the voxel it lies in.
    if (!m_volumeMaskInclude)
      m_volumeMaskInclude = std::make_unique<GL::TextInclude>(
          "maskIn", maskBitsCode("maskIn", kMaskBinding) +
                        "bool maskIn_inside(vec3 p) {\n"
                        "  return maskIn_inside(clamp(ivec3(floor(p * vec3(maskIn_size))), ivec3(0), maskIn_size - 1));\n"
                        "}\n");
    mask = m_volumeMaskInclude.get();
  }
  return {deform, mask};
}

void GlProjectorInput::bindVolume(int i, GL::Program& program) const {
  if (auto f = m_fields.find(i); f != m_fields.end()) program.setArgument("deformIn_tex", f->second);
  if (auto m = m_volumeMasks.find(i); m != m_volumeMasks.end() && m->second) {
    m->second->bindBase(GL_SHADER_STORAGE_BUFFER, kMaskBinding);
    program.setArgument("maskIn_size", Eigen::Vector3i(m_in.get(i)->descriptor().size()));
  }
}

namespace {

/// A fingerprint of a frame's stored pixels and of how they map to real values: 64 bits at a time, at about the
/// speed the bytes are read.
std::uint64_t fingerprint(MemImage const& mem, ImageDescriptor const& d) {
  auto mix = [](std::uint64_t h, std::uint64_t v) {
    h ^= v + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2);
    return h * 0xff51afd7ed558ccdull;
  };
  std::uint64_t h = mix(0, std::uint64_t(d.width()) << 32 | std::uint32_t(d.height()));
  h = mix(h, std::uint64_t(d.pixelType()));
  double const ss[2] = {d.shift(), d.scale()};
  std::uint64_t bits[2];
  std::memcpy(bits, ss, sizeof bits);
  h = mix(mix(h, bits[0]), bits[1]);
  auto const* bytes = static_cast<unsigned char const*>(mem.data());
  std::size_t const n = mem.byteSize(), words = n / 8;
  // Four lanes, so the multiplications overlap.
  std::uint64_t lane[4] = {h, h ^ 1, h ^ 2, h ^ 3};
  std::size_t i = 0;
  for (; i + 4 <= words; i += 4)
    for (int l = 0; l < 4; ++l) {
      std::uint64_t v;
      std::memcpy(&v, bytes + (i + std::size_t(l)) * 8, 8);
      lane[l] = (lane[l] ^ v) * 0x9fb21c651e98df25ull;
      lane[l] ^= lane[l] >> 29;
    }
  for (; i < words; ++i) {
    std::uint64_t v;
    std::memcpy(&v, bytes + i * 8, 8);
    lane[0] = mix(lane[0], v);
  }
  std::uint64_t tail = 0;
  std::memcpy(&tail, bytes + words * 8, n - words * 8);
  return mix(mix(mix(mix(lane[0], lane[1]), lane[2]), lane[3]), tail ^ n);
}

}  // namespace

std::vector<std::uint32_t> GlProjectorInput::shownMaskWords(Mask const& mask, SharedImage const& frame, int f,
                                                            float const* offsets) {
  ImageDescriptor const& d = frame.descriptor();
  int const w = d.width(), h = d.height();
  std::size_t const pixels = std::size_t(w) * std::size_t(h);
  bool const values = mask.requiresPixelValue();
  MemImage const* mem = values ? frame.mem() : nullptr;
  if (values && (!mem || mem->pixelCount() != pixels))
    throw GL::Error("Projection frame " + std::to_string(f) + " has no CPU copy for its mask of pixel values");
  int const channels = mem ? mem->channels() : 1;
  auto real = [&](int x, int y) {
    if (x < 0 || y < 0 || x >= w || y >= h) return 0.0;
    return d.storageToValue(mem->elementAsDouble((std::size_t(y) * std::size_t(w) + std::size_t(x)) * std::size_t(channels)));
  };
  return packBits(pixels, [&](std::size_t k) {
    int const x = int(k % std::size_t(w)), y = int(k / std::size_t(w));
    double value = 0;
    if (values && offsets) {
      // As the frame is drawn as shown: bilinear at the moved centre, 0 beyond the frame.
      double const qx = x + double(offsets[3 * k]), qy = y + double(offsets[3 * k + 1]);
      int const x0 = int(std::floor(qx)), y0 = int(std::floor(qy));
      double const wx = qx - x0, wy = qy - y0;
      value = (1 - wy) * ((1 - wx) * real(x0, y0) + wx * real(x0 + 1, y0)) +
              wy * ((1 - wx) * real(x0, y0 + 1) + wx * real(x0 + 1, y0 + 1));
    } else if (values) {
      value = real(x, y);
    }
    return mask.maskValue({x, y, 0}, Eigen::Vector4f(float(value), 0, 0, 0)) != 0;
  });
}

struct FrameMaskCache::Entry {
  std::weak_ptr<Mask> mask;
  std::shared_ptr<SignalConnection> connection;
  std::shared_ptr<bool> changed = std::make_shared<bool>(false);
  std::weak_ptr<Deformation> deformation;
  bool deformed = false;
  std::uint64_t fingerprint = 0;
  std::vector<std::uint32_t> words;
  ~Entry() {
    if (connection && connection->isConnected()) connection->disconnect();
  }
};

FrameMaskCache::FrameMaskCache() = default;
FrameMaskCache::~FrameMaskCache() = default;

bool FrameMaskCache::keeps(Mask const& mask) { return !mask.glMask() && !dynamic_cast<ExplicitMask const*>(&mask); }

void FrameMaskCache::clear() {
  m_entries.clear();
  m_bytes = 0;
  m_offsets.clear();
  m_offsetsOf.reset();
}

std::vector<std::uint32_t> const& FrameMaskCache::bits(std::shared_ptr<Mask> const& mask, SharedImage const& frame,
                                                       int f, std::shared_ptr<Deformation> const& deformation) {
  bool const values = mask->requiresPixelValue();
  ImageDescriptor const& d = frame.descriptor();
  // A mask of positions is the same on every frame of a grid: one entry per mask and frame size.
  std::uint64_t print = std::uint64_t(d.width()) << 32 | std::uint32_t(d.height());
  if (values) {
    MemImage const* mem = frame.mem();
    if (!mem) throw GL::Error("Projection frame " + std::to_string(f) + " has no CPU copy for its mask of pixel values");
    print = fingerprint(*mem, d);
  }
  std::pair<Mask const*, SharedImage const*> const key(mask.get(), values ? &frame : nullptr);
  std::unique_ptr<Entry>& entry = m_entries[key];
  bool const fresh = entry && !entry->mask.expired() && entry->mask.lock() == mask && !*entry->changed &&
                     entry->fingerprint == print &&
                     (!values || (entry->deformed == bool(deformation) && entry->deformation.lock() == deformation));
  if (fresh) return entry->words;
  std::size_t const bytes = (std::size_t(d.width()) * std::size_t(d.height()) + 31) / 32 * 4;
  if (entry) m_bytes -= entry->words.size() * sizeof(std::uint32_t);
  if (m_bytes + bytes > kMaxBytes) {
    // Sets made anew for every call (a solver's temporaries) would pile up their frames' entries: those of
    // masks gone go first, then all.
    for (auto it = m_entries.begin(); it != m_entries.end();) {
      if (it->first != key && (!it->second || it->second->mask.expired())) {
        if (it->second) m_bytes -= it->second->words.size() * sizeof(std::uint32_t);
        it = m_entries.erase(it);
      } else {
        ++it;
      }
    }
    if (m_bytes + bytes > kMaxBytes) {
      m_entries.clear();
      m_bytes = 0;
    }
  }
  std::unique_ptr<Entry>& slot = m_entries[key];
  slot = std::make_unique<Entry>();
  Entry* const made = slot.get();
  made->mask = mask;
  made->connection = mask->signalParametersChanged.connect(nullptr, [changed = made->changed] { *changed = true; });
  made->deformation = deformation;
  made->deformed = bool(deformation);
  made->fingerprint = print;
  float const* const offsets = values && deformation ? this->offsets(deformation, d) : nullptr;
  made->words = GlProjectorInput::shownMaskWords(*mask, frame, f, offsets);
  m_bytes += made->words.size() * sizeof(std::uint32_t);
  ++m_computed;
  return made->words;
}

float const* FrameMaskCache::offsets(std::shared_ptr<Deformation> const& deformation, ImageDescriptor const& grid) {
  if (m_offsetsOf.lock() != deformation || m_offsetsSize != grid.size() || m_offsetsSpacing != grid.spacing()) {
    m_offsets = GlProjectorInput::offsetSlice(*deformation, grid, 0);
    m_offsetsOf = deformation;
    m_offsetsSize = grid.size();
    m_offsetsSpacing = grid.spacing();
  }
  return m_offsets.data();
}

FrameMaskCache& GlProjectorInput::maskCache() {
  if (m_maskCache) return *m_maskCache;
  if (!m_ownMaskCache) m_ownMaskCache = std::make_unique<FrameMaskCache>();
  return *m_ownMaskCache;
}

std::pair<GL::AbstractInclude const*, GL::AbstractInclude const*> GlProjectorInput::frameIncludes(int width,
                                                                                                 int height) {
  if (!m_framesPerSample) return {nullptr, nullptr};
  GL::AbstractInclude const* deform = nullptr;
  GL::AbstractInclude const* mask = nullptr;
  if (m_deformation) {
    SharedImage const* grid = nullptr;
    for (int i = 0; !grid && i < m_in.size(); ++i)
      if (m_in.get(i) && m_in.get(i)->descriptor().width() == width && m_in.get(i)->descriptor().height() == height)
        grid = m_in.get(i);
    if (!grid) throw GL::Error("No projection frame of the pass's size for the input deformation");
    if (!m_frameField.valid() || m_frameGrid != Eigen::Vector2i(width, height)) {
      // A node per pixel centre, in normalised detector units: the texture's linear filter gives the
      // displacement between them (exact for a displacement linear across the frame).
      std::vector<float> const offsets = offsetSlice(*m_deformation, grid->descriptor(), 0);
      std::vector<float> uv(std::size_t(width) * std::size_t(height) * 2);
      for (std::size_t k = 0; k < uv.size() / 2; ++k) {
        uv[2 * k] = offsets[3 * k] / float(width);
        uv[2 * k + 1] = offsets[3 * k + 1] / float(height);
      }
      m_frameField = GL::Texture::create2D(width, height, GL_FLOAT, 2);
      if (!m_frameField.valid() || !m_frameField.upload(uv.data()))
        throw GL::Error("Cannot upload the deformation of the projection frames");
      m_frameField.setFilter(GL_LINEAR, GL_LINEAR);
      m_frameField.setWrap(GL_CLAMP_TO_EDGE);
      m_frameGrid = Eigen::Vector2i(width, height);
    }
    if (!m_frameDeformInclude)
      m_frameDeformInclude = std::make_unique<GL::TextInclude>(
          "deformIn", "uniform sampler2D deformIn_tex;\n"
                      "vec2 deformIn_position(vec2 p) { return p + textureLod(deformIn_tex, p, 0.0).xy; }\n");
    deform = m_frameDeformInclude.get();
  }
  bool masked = false;
  for (int i = 0; m_useMask && !masked && i < m_in.size(); ++i) masked = m_in.get(i) && m_in.get(i)->mask();
  if (masked) {
    // maskIn_first[j]: the first word of frame j's bits in the pass's buffer, -1 for a frame without a mask.
    if (!m_frameMaskInclude)
      m_frameMaskInclude = std::make_unique<GL::TextInclude>(
          "maskIn", "layout(std430, binding = " + std::to_string(kFrameMaskBinding) +
                        ") readonly buffer maskIn_bits { uint maskIn_words[]; };\n"
                        "uniform ivec2 maskIn_size;\n"
                        "uniform int maskIn_first[NUMPROJ];\n"
                        "bool maskIn_inside(vec2 p, int j) {\n"
                        "  ivec2 k = clamp(ivec2(floor(p * vec2(maskIn_size))), ivec2(0), maskIn_size - 1);\n"
                        "  int i = k.y * maskIn_size.x + k.x;\n"
                        "  int first = maskIn_first[j];\n"
                        "  return first < 0 || ((maskIn_words[max(first, 0) + (i >> 5)] >> uint(i & 31)) & 1u) != 0u;\n"
                        "}\n");
    mask = m_frameMaskInclude.get();
  }
  return {deform, mask};
}

void GlProjectorInput::bindFrames(GL::Program& program, std::vector<int> const& frames) {
  if (m_frameDeformInclude && m_deformation) program.setArgument("deformIn_tex", m_frameField);
  if (!m_frameMaskInclude || frames.empty()) return;
  std::vector<std::uint32_t> words;
  std::vector<int> first;
  Eigen::Vector2i size = Eigen::Vector2i::Zero();
  for (int f : frames) {
    SharedImage const* image = m_in.get(f);
    std::shared_ptr<Mask> const mask = m_useMask && image ? image->mask() : nullptr;
    if (!mask) {
      first.push_back(-1);
      continue;
    }
    size = Eigen::Vector2i(image->descriptor().width(), image->descriptor().height());
    // A mask of positions serves every frame of its grid; one of pixel values is the frame's own.
    first.push_back(int(words.size()));
    // Masks made on the CPU are kept across calls; the others are made on the GPU once per call.
    if (FrameMaskCache::keeps(*mask)) {
      // Per sample the frames are not moved before their mask sees them.
      std::vector<std::uint32_t> const& kept = maskCache().bits(mask, *image, f, nullptr);
      words.insert(words.end(), kept.begin(), kept.end());
      continue;
    }
    auto key = std::make_pair(mask.get(), mask->requiresPixelValue() ? f : -1);
    auto it = m_frameMaskWords.find(key);
    if (it == m_frameMaskWords.end())
      it = m_frameMaskWords
               .emplace(key, mask->requiresPixelValue() ? shownMaskWords(*mask, *image, f, nullptr) : maskWords(*mask, *image))
               .first;
    words.insert(words.end(), it->second.begin(), it->second.end());
  }
  if (words.empty()) words.push_back(0u);
  std::size_t const bytes = words.size() * sizeof(std::uint32_t);
  if (!m_passMaskBits || m_passMaskBits->size() < bytes)
    m_passMaskBits = std::make_unique<GL::Buffer>(bytes, words.data(), GL_DYNAMIC_DRAW);
  else if (!m_passMaskBits->upload(words.data(), bytes))
    m_passMaskBits.reset();
  if (!m_passMaskBits || !m_passMaskBits->valid()) throw GL::Error("Cannot upload the masks of the projection frames");
  m_passMaskBits->bindBase(GL_SHADER_STORAGE_BUFFER, kFrameMaskBinding);
  program.setArgument("maskIn_size", size);
  program.setArgument("maskIn_first", first);
}

bool GlProjectorInput::showFrame(int f, GlImage const& stored, GL::Texture const& stack, int layer) {
  ImageDescriptor const& d = m_in.get(f)->descriptor();
  // A frame stored otherwise than as plain floats is drawn as its real values.
  bool const plain = d.pixelType() == PixelType::Float && d.shift() == 0.0 && d.scale() == 1.0 && !stored.isInteger();
  bool const shown = stagedShown(f);
  if (!shown && plain) return false;
  int const w = d.width(), h = d.height();
  if (shown && m_deformation && (!m_offsets.valid() || d.size() != m_offsetsSize || d.spacing() != m_offsetsSpacing)) {
    // One field serves every frame of the grid.
    m_offsetsCpu = offsetSlice(*m_deformation, d, 0);
    m_offsets = texture2D(w, h, GL_FLOAT, 3, m_offsetsCpu.data());
    m_offsetsSize = d.size();
    m_offsetsSpacing = d.spacing();
  }
  std::shared_ptr<Mask> const shownMask = m_useMask && shown ? m_in.get(f)->mask() : nullptr;
  Mask const* mask = shownMask.get();
  if (mask && mask->requiresPixelValue()) {
    // The mask asked with the values the frame shows: its real values, moved as the program moves them
    // (bilinear at p + o(p), 0 beyond the frame); the forward projection's output mask is the same.
    float const* offsets = m_deformation ? m_offsetsCpu.data() : nullptr;
    std::vector<std::uint32_t> own;
    if (!FrameMaskCache::keeps(*mask)) own = shownMaskWords(*mask, *m_in.get(f), f, offsets);
    std::vector<std::uint32_t> const& words =
        FrameMaskCache::keeps(*mask) ? maskCache().bits(shownMask, *m_in.get(f), f, m_deformation) : own;
    std::vector<unsigned char> inside(std::size_t(w) * std::size_t(h));
    for (std::size_t k = 0; k < inside.size(); ++k) inside[k] = (words[k >> 5] >> (k & 31)) & 1u ? 255 : 0;
    if (!m_valueMask.valid() || m_valueMask.width() != w || m_valueMask.height() != h)
      m_valueMask = texture2D(w, h, GL_UNSIGNED_BYTE, 1, inside.data());
    else if (!m_valueMask.upload(inside.data()))
      throw GL::Error("Cannot upload the projector's input mask");
    m_mask = &m_valueMask;
  } else if (mask) {
    GL::Texture& t = m_frameMasks[mask];
    if (!t.valid() || t.width() != w || t.height() != h) t = texture2D(w, h, GL_UNSIGNED_BYTE, 1, maskSlice(*mask, w, h, 0).data());
    m_mask = &t;
  }
  GL::Framebuffer fb;
  fb.attach(stack, layer);
  fb.bind();
  if (!fb.isComplete()) throw GL::Error("The shown input frame cannot be drawn");
  glDisable(GL_BLEND);
  glDisable(GL_SCISSOR_TEST);
  glViewport(0, 0, w, h);
  draw(stored, false, shown && m_deformation != nullptr, mask != nullptr, 0);
  fb.detachAll();
  GL::Framebuffer::unbind();
  return true;
}

}  // namespace Tessarin::CT
