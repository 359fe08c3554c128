#pragma once
// Stash node: an expensive expression evaluated once per pixel into a per-thread cache, and a cheap
// expression reading that pixel's channel values through StashVariable leaves as often as it likes:
//
//   StashVariable<double> v(3);
//   auto unit = stash(leaf, v / sqrt(channelSum(v * v) + 1e-12));   // leaf read once per pixel
//
// The cache is keyed by the pixel (from the position, so any target layout works) and by the calling
// thread; each copy or level conversion of the node gets a cache of its own. On the GPU the expensive
// value becomes a local variable of the program. Tests: tests/ImageMath/StashTest.
#include "ImageMath/ExprBaseTpl.h"

#include "Lib/ImageMath/Runtime.h"
#include "Lib/ImageMath/StashNodes.h"
#include "Lib/PixelType.h"

#include <cmath>
#include <limits>
#include <memory>
#include <type_traits>

namespace Tessarin::ImageMath {

namespace internal {

/// A real value as the stash's value type T holds it: integers truncate toward zero and saturate (NaN 0).
template <typename T>
double asValueType(double v) {
  if constexpr (std::is_integral_v<T>) {
    if (std::isnan(v)) return 0.0;
    double t = std::trunc(v);
    if (t <= double(std::numeric_limits<T>::lowest())) return double(std::numeric_limits<T>::lowest());
    if (t >= double(std::numeric_limits<T>::max())) return double(std::numeric_limits<T>::max());
    return t;
  } else {
    return double(static_cast<T>(v));
  }
}

/// Visitor that binds the stash variables of a subtree to one cache. It does not enter the cheap side of
/// nested stashes: those variables belong to the nested node.
struct StashBinder {
  StashCache const* cache;
  static constexpr bool kStashBinder = true;
  template <typename Leaf>
  void operator()(Leaf const& leaf) const {
    if constexpr (requires { leaf.bindStash(cache); }) leaf.bindStash(cache);
  }
};

}  // namespace internal

/// Leaf standing for the stashed channel values of the pixel being evaluated; T is the type they are held
/// in. Unbound (outside any stash), its GPU text is the consumer's "varval".
template <typename T>
class StashVariable : public ExprBaseTpl<StashVariable<T>>, public ExprInterface, public internal::StashVariableGl {
public:
  static constexpr Level kLevel = Level::None;
  static constexpr bool kHasVariable = false;
  static constexpr bool kCpu = true;

  explicit StashVariable(int channels = 1) : m_channels(channels) {}

  ImageDescriptor imgDesc() const override {
    ImageDescriptor d(Utils::pixelTypeId<T>(), 0, 0, 0, m_channels);
    return d;
  }
  int numImgs() const override { return 0; }
  DeviceStrategy deviceStrategy() const override { return Either; }
  PixelType valuePixelType() const { return Utils::pixelTypeId<T>(); }
  int channelCount() const { return m_channels; }

  StashVariable convertToSharedImgExpr(unsigned long) const { return *this; }
  template <typename P>
  StashVariable convertToMemImgExpr() const { return *this; }
  template <typename Leaf>
  StashVariable substituteVariable(Leaf const&) const { return *this; }
  template <typename F>
  void forEachLeaf(F&& f) const { f(*this); }

  void bindStash(internal::StashCache const* cache) const { m_cache = cache; }
  internal::StashCache const* stashCache() const { return m_cache; }

  double eval(std::uint64_t, Position const& p) const {
    if (!m_cache) return 0.0;
    int const n = m_cache->channels();
    if (n < 1) return 0.0;
    int const c = m_channels == 1 ? 0 : std::min(p[3], n - 1);
    return m_cache->entry().values[c];
  }

protected:
  internal::StashCache const* boundCache() const override { return m_cache; }

private:
  int m_channels;
  mutable internal::StashCache const* m_cache = nullptr;
};

namespace internal {

template <typename E, typename C, typename T = double>
class StashTpl : public ExprBaseTpl<StashTpl<E, C, T>>, public StashBase, public StashGl {
public:
  static constexpr Level kLevel = maxLevel(E::kLevel, C::kLevel);
  static constexpr bool kHasVariable = E::kHasVariable || C::kHasVariable;
  static constexpr bool kCpu = E::kCpu && C::kCpu;

  StashTpl(E const& expensive, C const& cheap) : m_expensive(expensive), m_cheap(cheap) { init(); }
  StashTpl(StashTpl const& other) : m_expensive(other.m_expensive), m_cheap(other.m_cheap) { init(); }
  StashTpl& operator=(StashTpl const&) = delete;

  E const& expensiveExpression() const { return m_expensive; }
  E& expensiveExpression() { return m_expensive; }
  C const& cheapExpression() const { return m_cheap; }
  C& cheapExpression() { return m_cheap; }

  ImageDescriptor imgDesc() const override {
    ImageDescriptor d = m_expensive.imgDesc();
    d.setChannels(m_cheapChannels);
    return d;
  }
  int numImgs() const override { return m_expensive.numImgs(); }
  DeviceStrategy deviceStrategy() const override {
    return minStrategy(m_expensive.deviceStrategy(), m_cheap.deviceStrategy());
  }
  PixelType valuePixelType() const { return m_cheap.valuePixelType(); }
  GlExprInterface const* expensiveOperand() const override { return &m_expensive; }
  GlExprInterface const* cheapOperand() const override { return &m_cheap; }
  StashCache const& cache() const override { return *m_cache; }

  auto convertToSharedImgExpr(unsigned long i) const {
    auto e = m_expensive.convertToSharedImgExpr(i);
    auto c = m_cheap.convertToSharedImgExpr(i);
    return StashTpl<decltype(e), decltype(c), T>(e, c);
  }
  template <typename P>
  auto convertToMemImgExpr() const {
    auto e = m_expensive.template convertToMemImgExpr<P>();
    auto c = m_cheap.template convertToMemImgExpr<P>();
    return StashTpl<decltype(e), decltype(c), T>(e, c);
  }
  template <typename Leaf>
  auto substituteVariable(Leaf const& leaf) const {
    auto e = m_expensive.substituteVariable(leaf);
    auto c = m_cheap.substituteVariable(leaf);
    return StashTpl<decltype(e), decltype(c), T>(e, c);
  }
  template <typename F>
  void forEachLeaf(F&& f) const {
    // The expensive side is read per pixel in its own layout.
    forEachLeafInOwnLayout(m_expensive, f);
    if constexpr (!requires { std::decay_t<F>::kStashBinder; }) m_cheap.forEachLeaf(f);
  }

  double eval(std::uint64_t index, Position const& p) const {
    refresh(p);
    return double(m_cheap.eval(index, p));
  }

  /// Makes the calling thread's entry hold the pixel at p (evaluating the expensive side when it does not).
  void refresh(Position const& p) const {
    StashCache::Entry& entry = m_cache->entry();
    std::int64_t const pixel = (std::int64_t(p[2]) * m_h + p[1]) * m_w + p[0];
    if (entry.pixel == pixel) return;
    entry.pixel = pixel;
    std::uint64_t const base = std::uint64_t(pixel) * std::uint64_t(m_expensiveChannels);
    for (int l = 0; l < m_expensiveChannels; ++l)
      entry.values[l] = asValueType<T>(double(m_expensive.eval(base + l, Position(p[0], p[1], p[2], l))));
  }

private:
  void init() {
    ImageDescriptor d = m_expensive.imgDesc();
    m_w = std::max(0, d.width());
    m_h = std::max(0, d.height());
    m_expensiveChannels = std::max(0, d.channels());
    m_cheapChannels = m_cheap.imgDesc().channels();
    m_cache = std::make_shared<StashCache>(m_expensiveChannels);
    m_cheap.forEachLeaf(StashBinder{m_cache.get()});
  }

  E m_expensive;
  C m_cheap;
  std::int64_t m_w = 0;
  std::int64_t m_h = 0;
  int m_expensiveChannels = 0;
  int m_cheapChannels = 1;
  std::shared_ptr<StashCache> m_cache;
};

}  // namespace internal

/// The stash of `expensive`, read through the StashVariable leaves of `cheap`.
template <Expression E, Expression C>
auto stash(E const& expensive, C const& cheap) {
  return internal::StashTpl<E, C>(expensive, cheap);
}

}  // namespace Tessarin::ImageMath
