#pragma once
// Image leaf Array<Image, T, IsBlock> over a SharedImageSet (set level), a SharedImage (image level) or a
// TypedImage<T> (memory level); each also const (readable, not assignable). T = void: the pixel type is
// the image's, decided at run time; IsBlock: an offset view (block) whose first axes are those with extent
// other than 1, so a column or slice of a volume combines with a 1-D or 2-D image.
//
// Values: a stored number s reads as s / scale - shift (the image's intensity mapping) unless the leaf is
// raw. Non-block leaves read at the element index of the target (same layout required, checked before a
// loop runs); blocks read at the position, clamped to the edge or giving the border value (unmapped) under
// clamp-to-border. The leaf borrows its image. Tests: tests/ImageMath/LeafTest, AssignTest.
#include "ImageMath/ExprBaseTpl.h"
#include "ImageMath/HostImage.h"

#include "Lib/ImageMath/ExprInterface.h"
#include "Lib/ImageMath/GlExprInterface.h"
#include "Lib/ImageMath/LeafBinding.h"
#include "Lib/ImageMath/Runtime.h"
#include "Lib/SharedImage.h"
#include "Lib/TypedImage.h"


#include <algorithm>
#include <array>
#include <sstream>
#include <string>

namespace Tessarin::ImageMath {

namespace internal {

template <typename I>
struct LeafTraits;
template <>
struct LeafTraits<SharedImageSet> {
  static constexpr Level level = Level::Set;
};
template <>
struct LeafTraits<SharedImage> {
  static constexpr Level level = Level::Image;
};
template <typename Q>
struct LeafTraits<TypedImage<Q>> {
  static constexpr Level level = Level::Memory;
};

/// Strategy of an image leaf: integer 32-bit and double pixels or more than 4 channels stay on the CPU.
inline DeviceStrategy leafStrategy(ImageDescriptor const& d) {
  PixelType t = d.pixelType();
  if (t == PixelType::Int || t == PixelType::UInt || t == PixelType::Double || d.channels() > 4) return CpuOnly;
  return Either;
}

class ArrayBase : public ExprInterface {};

/// GLSL of the stored value from a sample: normalised integer textures return s / max, so the integer is
/// recovered (and rounded where no filter interpolates, so equality with integers holds as on the CPU).
inline std::string glslStoredValue(std::string const& sample, PixelType type, bool interpolated) {
  char const* norm = nullptr;
  switch (type) {
    case PixelType::UByte: norm = "255.0"; break;
    case PixelType::Byte: norm = "127.0"; break;
    case PixelType::UShort: norm = "65535.0"; break;
    case PixelType::Short: norm = "32767.0"; break;
    default: return sample;
  }
  std::string scaled = sample + " * " + norm;
  return interpolated ? "(" + scaled + ")" : "round(" + scaled + ")";
}

/// GPU half of image leaves: naming, declarations and sampling text. Leaf provides imageAddress(),
/// settings(), imageDescriptor() and kIsBlock.
template <typename Leaf>
class ArrayGl : public GlExprInterface {
public:
  std::string evalString(bool assignNames = false) const override {
    if (assignNames) tagAndAssignNamesHelper(*this, "");
    ImageDescriptor d = leaf().imageDescriptor();
    std::string swizzle = glslSwizzle(std::min(d.channels(), 4));
    if constexpr (Leaf::kIsBlock) return m_name + "Value" + swizzle;
    std::string coord = d.slices() > 1 ? "imgmathCoord" : "imgmathCoord.xy";
    return valueOf("texture(" + m_name + ", " + coord + ")");
  }
  /// The leaf's value from a vec4 read of its texture: its channels, stored integers recovered, its
  /// intensity mapping applied.
  std::string valueOf(std::string const& sample) const {
    ImageDescriptor d = leaf().imageDescriptor();
    std::string v = glslStoredValue(sample + glslSwizzle(std::min(d.channels(), 4)), d.pixelType(),
                                    leaf().settings().filter != Nearest);
    return "(" + v + " * " + m_name + "Scale - " + m_name + "Shift)";
  }
  void tagAndAssignNames(TagMap& tags, CounterMap& counters, std::string const& prefix) const override {
    LeafSettings const& s = leaf().settings();
    std::ostringstream detail;
    detail << s.raw << ' ' << s.filter << ' ' << s.wrap << ' ' << s.border[0] << ' ' << s.border[1] << ' '
           << s.border[2] << ' ' << s.border[3];
    if constexpr (Leaf::kIsBlock) detail << " block " << s.offset.transpose() << ' ' << s.axisOrder.transpose();
    TaggingIndex key{leaf().imageAddress(), detail.str()};
    m_prefix = prefix;
    if (auto it = tags.find(key); it != tags.end()) {
      m_name = it->second;
      m_declares = false;
      return;
    }
    m_declares = true;
    int& count = counters[typeid(ArrayBase)];
    m_name = prefix + "image" + std::to_string(count++);
    tags[key] = m_name;
  }
  void getUniformDefinitionList(std::string& out, std::vector<int> const&, std::string const&) const override {
    if (!m_declares) return;
    bool volume = leaf().imageDescriptor().slices() > 1;
    out += std::string("uniform ") + (volume ? "sampler3D " : "sampler2D ") + m_name + ";\n";
    out += "uniform float " + m_name + "Scale;\nuniform float " + m_name + "Shift;\n";
    if constexpr (Leaf::kIsBlock) out += "uniform ivec3 " + m_name + "Offset;\nuniform vec4 " + m_name + "Border;\n";
  }
  void getVariableDefinitionList(std::string& out, std::vector<int> const&, std::string const&) const override {
    if constexpr (Leaf::kIsBlock) {
      if (!m_declares) return;
      LeafSettings const& s = leaf().settings();
      bool volume = leaf().imageDescriptor().slices() > 1;
      char const* axes = "xyz";
      std::string swz = {axes[s.inverse[0]], axes[s.inverse[1]], axes[s.inverse[2]]};
      std::string n = m_name;
      std::string size = volume ? "textureSize(" + n + ", 0)" : "ivec3(textureSize(" + n + ", 0), 1)";
      out += "  ivec3 " + n + "Size = " + size + ";\n";
      out += "  ivec3 " + n + "Pos = (imgmathPos + " + n + "Offset)." + swz + ";\n";
      out += "  bool " + n + "Outside = any(lessThan(" + n + "Pos, ivec3(0))) || any(greaterThanEqual(" + n + "Pos, " +
             n + "Size));\n";
      out += "  " + n + "Pos = clamp(" + n + "Pos, ivec3(0), " + n + "Size - 1);\n";
      std::string fetch = "texelFetch(" + n + ", " + n + (volume ? "Pos" : "Pos.xy") + ", 0)";
      fetch = glslStoredValue(fetch, leaf().imageDescriptor().pixelType(), false);
      out += "  vec4 " + n + "Value = " + fetch + " * " + n + "Scale - " + n + "Shift;\n";
      if (s.wrap == ClampToBorder) out += "  if (" + n + "Outside) " + n + "Value = " + n + "Border;\n";
    }
  }
  bool setArguments(GL::Program& program, std::vector<int> const&, std::string const& prefix) const override {
    if (!m_declares) return false;
    return uploadImageLeaf(program, ImageLeafBinding{renamed(m_name, m_prefix, prefix), leaf().sharedImage(), &leaf().settings(), Leaf::kIsBlock});
  }
  std::vector<GlExprInterface*> children() override { return {}; }
  std::vector<GlExprInterface const*> children() const override { return {}; }
  void const* imageSource() const override { return leaf().imageAddress(); }
  bool isRuntimeTypedLeaf() const override { return Leaf::kRuntimeTyped; }
  bool isRawLeaf() const override { return leaf().settings().raw; }
  bool isBlockLeaf() const override { return Leaf::kIsBlock; }

  std::string const& glslName() const { return m_name; }

private:
  Leaf const& leaf() const { return static_cast<Leaf const&>(*this); }
  mutable std::string m_name = "uninitialized";
  mutable std::string m_prefix;
  mutable bool m_declares = false;
};

/// Block axis order for a block of the given size (axes with extent other than 1 first).
inline Eigen::Vector3i blockAxisOrder(Eigen::Vector3i const& size) {
  int ones = int(size[0] == 1) + int(size[1] == 1) + int(size[2] == 1);
  if (ones == 2) {
    if (size[2] != 1) return {2, 0, 1};
    if (size[1] != 1) return {1, 2, 0};
  } else if (ones == 1) {
    if (size[1] == 1) return {0, 2, 1};
    if (size[0] == 1) return {1, 2, 0};
  }
  return {0, 1, 2};
}

}  // namespace internal

// A dropped assignment status is an error, not a warning, in every file that sees an image leaf. The pragma
// holds to the end of the including file, which is where the assignments are written.
#pragma GCC diagnostic error "-Wunused-result"

/// What an assignment returns: the target leaf, and whether every selected image was written. It cannot be
/// dropped (a refused assignment would pass for a written one): test it, or take ok() or leaf().
template <typename Leaf>
class [[nodiscard("an assignment can be refused: check it")]] Assigned {
public:
  Assigned(Leaf& leaf, bool ok) : m_leaf(&leaf), m_ok(ok) {}
  explicit operator bool() const { return m_ok; }
  [[nodiscard]] bool ok() const { return m_ok; }
  [[nodiscard]] Leaf& leaf() const { return *m_leaf; }
  operator Leaf&() const { return *m_leaf; }

private:
  Leaf* m_leaf;
  bool m_ok;
};

template <typename Image, typename T = void, bool IsBlock = false>
class Array : public ExprBaseTpl<Array<Image, T, IsBlock>>,
              public internal::ArrayBase,
              public internal::ArrayGl<Array<Image, T, IsBlock>> {
public:
  using ImageType = Image;
  using BareImage = std::remove_const_t<Image>;
  using PixelT = T;
  static constexpr Level kLevel = internal::LeafTraits<BareImage>::level;
  static constexpr bool kIsBlock = IsBlock;
  static constexpr bool kRuntimeTyped = std::is_void_v<T>;
  static constexpr bool kHasVariable = false;
  static constexpr bool kCpu = true;
  static_assert(kLevel != Level::Memory || std::is_same_v<BareImage, TypedImage<std::remove_const_t<T>>>,
                "a memory leaf has the pixel type of its TypedImage");

  explicit Array(Image& image, bool raw = false, MagFilter filter = Nearest, Wrap wrap = ClampToEdge,
                 std::array<float, 4> border = {0.f, 0.f, 0.f, 0.f})
      : Array(&image, internal::LeafSettings{raw, filter, wrap, border}) {}
  /// A leaf over an image that may be missing (null): such a leaf is never evaluated.
  Array(Image* image, internal::LeafSettings const& settings) : m_image(image), m_settings(settings) { init(); }
  Array(Array const& other) : m_image(other.m_image), m_settings(other.m_settings) { init(); }

  // --- contract -------------------------------------------------------------------------------
  ImageDescriptor imgDesc() const override {
    ImageDescriptor d = imageDescriptor();
    if constexpr (IsBlock) d.setDimensions(m_settings.size);
    return d;
  }
  int numImgs() const override {
    if constexpr (kLevel == Level::Set) return m_image ? host::imageCount(*m_image) : 0;
    else return 1;
  }
  DeviceStrategy deviceStrategy() const override { return m_strategy; }
  PixelType valuePixelType() const {
    if constexpr (kLevel == Level::Memory) return PixelType::Double;
    else if constexpr (std::is_void_v<T>) return imageDescriptor().pixelType();
    else return Utils::pixelTypeId<T>();
  }

  // --- level conversions -------------------------------------------------------------------------
  auto convertToSharedImgExpr(unsigned long i) const {
    if constexpr (kLevel == Level::Set) {
      using ImgT = std::conditional_t<std::is_const_v<Image>, SharedImage const, SharedImage>;
      ImgT* img = nullptr;
      if (m_image) {
        int n = host::imageCount(*m_image);
        if (n == 1) img = host::imageAt(*m_image, 0);
        else if (i < static_cast<unsigned long>(n)) img = host::imageAt(*m_image, static_cast<int>(i));
      }
      return Array<ImgT, T, IsBlock>(img, m_settings);
    } else {
      return *this;
    }
  }
  template <typename P>
  auto convertToMemImgExpr() const {
    if constexpr (kLevel == Level::Image) {
      using Q = std::conditional_t<std::is_void_v<T>, P, T>;
      using MemT = std::conditional_t<std::is_const_v<Image>, TypedImage<Q> const, TypedImage<Q>>;
      MemT* mem = m_image ? m_image->template typedMem<Q>() : nullptr;
      return Array<MemT, Q, IsBlock>(mem, m_settings);
    } else {
      static_assert(kLevel == Level::Memory, "convert set-level trees per image first");
      return *this;
    }
  }
  template <typename Leaf>
  Array substituteVariable(Leaf const&) const { return *this; }
  template <typename F>
  void forEachLeaf(F&& f) const { f(*this); }

  // --- blocks ----------------------------------------------------------------------------------
  /// The block view of offset and size (both in image axes) over the same image.
  auto block(Eigen::Vector3i const& offset, Eigen::Vector3i const& size) const {
    static_assert(!IsBlock, "a block of a block is not supported");
    internal::LeafSettings s = m_settings;
    s.axisOrder = internal::blockAxisOrder(size);
    for (int i = 0; i < 3; ++i) {
      s.offset[i] = offset[s.axisOrder[i]];
      s.size[i] = size[s.axisOrder[i]];
      s.inverse[s.axisOrder[i]] = i;
    }
    return Array<Image, T, true>(m_image, s);
  }

  // --- CPU evaluation ----------------------------------------------------------------------------
  double eval(std::uint64_t index, Position const& p) const {
    static_assert(kLevel == Level::Memory, "only memory-level trees are evaluated");
    if constexpr (!IsBlock) {
      double s = static_cast<double>(m_data[index]);
      return m_identity ? s : s / m_scale - m_shift;
    } else {
      int const v[3] = {p[0] + m_settings.offset[0], p[1] + m_settings.offset[1], p[2] + m_settings.offset[2]};
      int x = v[m_settings.inverse[0]];
      int y = v[m_settings.inverse[1]];
      int z = v[m_settings.inverse[2]];
      int c = p[3] < m_extent[3] ? p[3] : m_extent[3] - 1;
      if (x < 0 || y < 0 || z < 0 || x >= m_extent[0] || y >= m_extent[1] || z >= m_extent[2]) {
        if (m_settings.wrap == ClampToBorder) return p[3] < 4 ? static_cast<double>(m_settings.border[p[3]]) : 0.0;
        x = std::clamp(x, 0, m_extent[0] - 1);
        y = std::clamp(y, 0, m_extent[1] - 1);
        z = std::clamp(z, 0, m_extent[2] - 1);
      }
      double s = static_cast<double>(
          m_data[((std::uint64_t(z) * m_extent[1] + y) * m_extent[0] + x) * m_extent[3] + c]);
      return m_identity ? s : s / m_scale - m_shift;
    }
  }

  // --- accessors ---------------------------------------------------------------------------------
  Image* image() const { return m_image; }
  internal::LeafSettings const& settings() const { return m_settings; }
  bool raw() const { return m_settings.raw; }
  void setRaw(bool raw) {
    m_settings.raw = raw;
    init();
  }
  bool setMagFilter(MagFilter f) override { return change(m_settings.filter, f); }
  bool setWrap(Wrap w) override { return change(m_settings.wrap, w); }
  void setBorder(std::array<float, 4> const& b) { m_settings.border = b; }
  void const* imageAddress() const { return m_image; }
  /// Descriptor of the wrapped image (set level: the default image); empty without an image.
  ImageDescriptor imageDescriptor() const {
    if (!m_image) return ImageDescriptor();
    if constexpr (kLevel == Level::Set) return host::defaultDescriptor(*m_image);
    else return m_image->descriptor();
  }
  SharedImage const* sharedImage() const {
    if constexpr (kLevel == Level::Image) return m_image;
    else return nullptr;
  }
  /// Memory level: the element pointer (null without image).
  auto data() const { return m_data; }
  /// An image-level leaf over another image with this leaf's settings (blocks keep their block fields).
  template <typename I>
  Array<I, T, IsBlock> cloneLeaf(I& image) const {
    return Array<I, T, IsBlock>(&image, m_settings);
  }

  // --- assignment (Assignment.h) -----------------------------------------------------------------
  /// Evaluates e into the target; false (logged, that image left as it was) when an image could not be written.
  template <Expression E>
  [[nodiscard]] bool assign(E const& e);
  template <Number N>
  [[nodiscard]] bool assign(N v) { return assign(makeScalar(v)); }
  /// The same evaluation; the result is the target leaf with the status, and must be used.
  template <Expression E>
  Assigned<Array> operator=(E const& e) { return Assigned<Array>(*this, assign(e)); }
  Assigned<Array> operator=(Array const& other) { return Assigned<Array>(*this, assign(other)); }
  template <Number N>
  Assigned<Array> operator=(N v) { return operator=(makeScalar(v)); }
  template <Expression E>
  Assigned<Array> operator+=(E const& e) { return operator=(Array(*this) + e); }
  template <Number N>
  Assigned<Array> operator+=(N v) { return operator=(Array(*this) + v); }
  template <Expression E>
  Assigned<Array> operator-=(E const& e) { return operator=(Array(*this) - e); }
  template <Number N>
  Assigned<Array> operator-=(N v) { return operator=(Array(*this) - v); }
  template <Expression E>
  Assigned<Array> operator*=(E const& e) { return operator=(Array(*this) * e); }
  template <Number N>
  Assigned<Array> operator*=(N v) { return operator=(Array(*this) * v); }

private:
  template <typename V>
  static bool change(V& field, V value) {
    if (field == value) return false;
    field = value;
    return true;
  }
  void init() {
    if constexpr (kLevel == Level::Memory) {
      m_strategy = CpuOnly;
      if (m_image) {
        m_data = m_image->pointer();
        m_extent = {m_image->width(), m_image->height(), m_image->slices(), m_image->channels()};
        m_shift = m_image->shift();
        m_scale = m_image->scale();
      }
      // s / 1 - 0 is s exactly, so the identity mapping skips the division.
      m_identity = m_settings.raw || (m_shift == 0.0 && m_scale == 1.0);
    } else {
      m_strategy = m_image ? internal::leafStrategy(imageDescriptor()) : CpuOnly;
    }
  }

  using DataPtr = std::conditional_t<kLevel == Level::Memory,
                                     std::conditional_t<std::is_const_v<Image>, std::add_const_t<T>*, T*>, void*>;

  Image* m_image = nullptr;
  internal::LeafSettings m_settings;
  DeviceStrategy m_strategy = CpuOnly;
  DataPtr m_data = nullptr;
  std::array<int, 4> m_extent{0, 0, 0, 1};
  double m_shift = 0.0;
  double m_scale = 1.0;
  bool m_identity = true;
};

/// Shorthand for the common leaves.
using SetLeaf = Array<SharedImageSet, void, false>;
using ImageLeaf = Array<SharedImage, void, false>;

}  // namespace Tessarin::ImageMath
