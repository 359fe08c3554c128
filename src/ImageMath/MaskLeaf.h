#pragma once
// Mask nodes. MaskLeaf turns a host Mask into a one-channel expression value: per pixel the mask's value
// for the position and the operand's first four channels (read once per pixel through a stash). OperandMask
// goes the other way: an expression whose StashVariable leaves stand for the pixel value becomes a host
// Mask, usable on the CPU and, through its GPU form, in programs. Tests: tests/ImageMath/MaskTest.
//
//   auto masked = select(MaskLeaf(leaf, image.mask()).cast<bool>(), value, leaf);
//   auto m = std::make_shared<OperandMask<decltype(e), std::uint8_t>>(e);  // e reads StashVariable<uint8_t>
#include "ImageMath/Assignment.h"
#include "ImageMath/Conversion.h"
#include "ImageMath/ExprBaseTpl.h"
#include "ImageMath/Stash.h"

#include "Core/Log.h"
#include "GL/AbstractInclude.h"
#include "GL/GlMask.h"
#include "GL/MaskLeafGl.h"
#include "GL/Program.h"
#include "Lib/ImageMath/GlExpr.h"
#include "Lib/ImageMath/MaskNodes.h"
#include "Lib/Mask.h"
#include "Lib/SharedImage.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>

namespace Tessarin::ImageMath {

namespace internal {
/// Constructor tag of level conversions and copies: the no-mask message is logged once, at creation.
struct MaskLeafConverted {};
}  // namespace internal

template <typename E>
class MaskLeaf : public ExprBaseTpl<MaskLeaf<E>>, public internal::MaskLeafBase, public internal::MaskLeafGl {
public:
  using StashType = internal::StashTpl<E, StashVariable<double>>;
  static constexpr Level kLevel = E::kLevel;
  static constexpr bool kHasVariable = E::kHasVariable;
  static constexpr bool kCpu = E::kCpu;

  /// Without a mask nothing is masked out: the leaf is 1 everywhere (logged once, here).
  MaskLeaf(E const& operand, std::shared_ptr<Mask> mask) : MaskLeaf(operand, std::move(mask), internal::MaskLeafConverted{}) {
    if (!m_mask) Log::error("", "No mask provided!");
  }

  ImageDescriptor imgDesc() const override {
    return ImageDescriptor(m_stash.expensiveExpression().valuePixelType(), 0, 0, 0, 1);
  }
  int numImgs() const override { return m_stash.expensiveExpression().numImgs(); }
  DeviceStrategy deviceStrategy() const override {
    DeviceStrategy s = m_stash.expensiveExpression().deviceStrategy();
    return m_mask && !m_mask->glMask() ? CpuOnly : s;
  }
  PixelType valuePixelType() const { return PixelType::Double; }

  std::shared_ptr<Mask> mask() const override { return m_mask; }
  E const* operand() const override { return &m_stash.expensiveExpression(); }
  E* operand() override { return &m_stash.expensiveExpression(); }

  auto convertToSharedImgExpr(unsigned long i) const {
    auto e = m_stash.expensiveExpression().convertToSharedImgExpr(i);
    return MaskLeaf<decltype(e)>(e, m_mask, internal::MaskLeafConverted{});
  }
  template <typename P>
  auto convertToMemImgExpr() const {
    auto e = m_stash.expensiveExpression().template convertToMemImgExpr<P>();
    return MaskLeaf<decltype(e)>(e, m_mask, internal::MaskLeafConverted{});
  }
  template <typename Leaf>
  auto substituteVariable(Leaf const& leaf) const {
    auto e = m_stash.expensiveExpression().substituteVariable(leaf);
    return MaskLeaf<decltype(e)>(e, m_mask, internal::MaskLeafConverted{});
  }
  template <typename F>
  void forEachLeaf(F&& f) const { m_stash.forEachLeaf(f); }

  double eval(std::uint64_t, Position const& p) const {
    if (!m_mask) return 1.0;
    m_stash.refresh(p);
    double const* stashed = m_stash.cache().entry().values;
    Eigen::Vector4f values = Eigen::Vector4f::Zero();
    for (int k = 0; k < m_channels; ++k) values[k] = static_cast<float>(stashed[k]);
    return static_cast<double>(m_mask->maskValue(Eigen::Vector3i(p[0], p[1], p[2]), values));
  }

private:
  template <typename>
  friend class MaskLeaf;
  MaskLeaf(E const& operand, std::shared_ptr<Mask> mask, internal::MaskLeafConverted)
      : m_channels(std::clamp(operand.imgDesc().channels(), 0, 4)),
        m_mask(std::move(mask)),
        m_stash(operand, StashVariable<double>(std::max(operand.imgDesc().channels(), 1))) {}

  int m_channels;
  std::shared_ptr<Mask> m_mask;
  StashType m_stash;
};

/// An expression used as a host Mask. Its StashVariable<T> leaves stand for the pixel value (first four
/// channels), converted to T as a T would hold it (integers truncate and saturate); the mask value is the
/// expression's channel 0 at the pixel, truncated toward zero (negative and NaN give 0).
template <typename E, typename T = double>
class OperandMask : public Mask, public GlMask, public OperandMaskBase {
public:
  static_assert(E::kLevel != Level::Set, "an operand mask is made of an image-level expression");
  static_assert(E::kCpu && !E::kHasVariable, "an operand mask must be evaluable on the CPU");

  explicit OperandMask(E const& e)
      : GlMask("TessarinLib/ImageMath/OpenGL/ImageMathOperandMask.glh"),
        m_cache(std::make_shared<internal::StashCache>(4)),
        m_expr(e) {
    m_expr.forEachLeaf(internal::StashBinder{m_cache.get()});
    m_descriptor = m_expr.imgDesc();
    makeEvaluator();
    m_glExpr = std::make_unique<GlExpr>(m_expr, "maskExpr");
    m_include = std::make_shared<GL::TextInclude>("maskExpr", includeText(*m_glExpr));
  }
  OperandMask(OperandMask const&) = delete;
  OperandMask& operator=(OperandMask const&) = delete;

  unsigned maskValue(Eigen::Vector3i const& position, Eigen::Vector4f const& pixelValue) const override {
    if (!m_eval) return 0;
    ImageDescriptor const& d = m_descriptor;
    std::int64_t const pixel =
        std::int64_t(d.channels()) * (std::int64_t(d.width()) * (std::int64_t(position.z()) * d.height() + position.y()) +
                                      position.x());
    // The values are stored for every call: the same pixel of another image has other values.
    internal::StashCache::Entry& entry = m_cache->entry();
    entry.pixel = pixel;
    for (int k = 0; k < 4; ++k) entry.values[k] = internal::asValueType<T>(double(pixelValue[k]));
    double v = m_eval(std::uint64_t(std::max<std::int64_t>(pixel, 0)),
                      Position(position.x(), position.y(), position.z(), 0));
    if (!(v >= 1.0)) return 0;
    if (v >= double(std::numeric_limits<unsigned>::max())) return std::numeric_limits<unsigned>::max();
    return static_cast<unsigned>(v);
  }
  bool requiresPixelValue() const override { return true; }
  bool isCompatible(SharedImage const* image) const override {
    if (!image) return false;
    ImageDescriptor const& d = m_descriptor;
    std::int64_t const elements = std::int64_t(std::max(d.width(), 0)) * std::max(d.height(), 0) *
                                  std::max(d.slices(), 0) * std::max(d.channels(), 0);
    if (elements <= 1) return true;
    return d.isApprox(image->descriptor(), 0x71);
  }
  GlMask const* glMask() const override { return this; }
  std::vector<GL::AbstractInclude const*> dependentIncludes() const override { return {m_include.get()}; }
  bool setIncludeArguments(GL::Program& program, std::string const& prefix) const override {
    m_glExpr->setIncludeArguments(program, prefix + "Expr");
    program.setArgument(prefix + "Expr_size", Eigen::Vector3i(m_descriptor.width(), m_descriptor.height(),
                                                              std::max(m_descriptor.slices(), 1)));
    program.setArgument(prefix + "MaskInteger", std::is_integral_v<T> ? 1 : 0);
    program.setArgument(prefix + "MaskTypeShift", kTypeShift);
    program.setArgument(prefix + "MaskTypeScale", kTypeScale);
    return true;
  }

  E* operand() override { return &m_expr; }
  E const* operand() const override { return &m_expr; }
  E const& expression() const { return m_expr; }

  /// The range uniforms of T: the lowest value and the width of the range (as single-precision floats).
  static constexpr float kTypeShift = std::is_integral_v<T> ? float(std::numeric_limits<T>::lowest()) : 0.f;
  static constexpr float kTypeScale =
      std::is_integral_v<T> ? float(double(std::numeric_limits<T>::max()) - double(std::numeric_limits<T>::lowest()))
                            : 1.f;

private:
  void makeEvaluator() {
    internal::prepareMemory(m_expr);
    // Leaves of run-time pixel type are read as their images' type; the node type may be another.
    PixelType type = m_descriptor.pixelType();
    auto untyped = internal::getVoidArrays(m_expr);
    if (!untyped.empty() && untyped.front()->exprInterface())
      type = untyped.front()->exprInterface()->imgDesc().pixelType();
    if constexpr (E::kLevel == Level::Image) {
      std::string why;
      if (!internal::checkImageOperands(m_expr, why)) {
        Log::error("ImageMath", "Operand mask without its images: {}", why);
        return;
      }
    }
    internal::pixelTypeSwitch(type, [&](auto tag) {
      using P = typename decltype(tag)::Type;
      auto mem = m_expr.template convertToMemImgExpr<P>();
      std::size_t elements = std::size_t(std::max(m_descriptor.width(), 0)) * std::max(m_descriptor.height(), 0) *
                             std::max(m_descriptor.slices(), 0) * std::max(m_descriptor.channels(), 0);
      std::string why;
      Eigen::Vector3i const reach(m_descriptor.width(), m_descriptor.height(), m_descriptor.slices());
      if (!internal::checkMemoryOperands(mem, elements, reach, why)) {
        Log::error("ImageMath", "Operand mask cannot read its images: {}", why);
        return;
      }
      m_eval = [mem](std::uint64_t index, Position const& p) { return double(mem.eval(index, p)); };
    });
  }

  static std::string includeText(GlExpr const& glsl) {
    return "uniform ivec3 maskExpr_size;\n" + glsl.uniforms() +
           "vec4 maskExpr_value(ivec3 imgmathPos, vec4 varval) {\n"
           "  vec3 imgmathCoord = (vec3(imgmathPos) + 0.5) / vec3(maskExpr_size);\n" +
           glsl.variables() + "  return " + glsl.expressionVec4() + ";\n}\n";
  }

  std::shared_ptr<internal::StashCache> m_cache;
  E m_expr;
  ImageDescriptor m_descriptor;
  std::function<double(std::uint64_t, Position const&)> m_eval;
  std::unique_ptr<GlExpr> m_glExpr;
  std::shared_ptr<GL::TextInclude> m_include;
};

}  // namespace Tessarin::ImageMath
