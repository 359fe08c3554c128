/*
 * Regroups the channels of expressions and writes expressions into chosen channels of an image.
 * Each node takes its operand's extent at construction, because eval ignores the caller's linear
 * index and computes its own from the position. The convert methods rebuild the node around the
 * converted operand, so the extents are taken afresh at set, image and memory level. Assignment
 * through a view descends the same levels: the set function routes each image to the GPU or to a
 * pool job, the image function falls back from GPU to CPU, and the memory function writes the
 * elements.
 */
#pragma once
// Channel nodes: a reduction folding the channels of a pixel into one (ImgOps::add, max, length), a
// combination stacking the channels of two or three operands (combineChannels), and a channel view
// selecting, reordering or repeating channels (head<N>, streamChannels, channels). A view over an image
// leaf can be assigned to: only the viewed channels of the image are written, in view order, so with a
// repeated index the last occurrence wins. View indices are checked at construction: an index past the
// operand's channels makes the view CPU-only, log an error, read 0 and refuse assignments. All three read
// their operands by position in the operands' own layouts, so a one-channel fold broadcasts into a
// multi-channel formula (v / channelLength(v)).
// Tests: tests/ImageMath/ChannelTest.
#include "ImageMath/Array.h"
#include "ImageMath/Assignment.h"
#include "ImageMath/ExprBaseTpl.h"
#include "ImageMath/Scalar.h"

#include "Core/Log.h"
#include "Lib/ImageMath/ChannelNodes.h"
#include "Lib/ImageMath/GlRuntime.h"
#include "Lib/ImageMath/Runtime.h"

#include <array>
#include <cmath>
#include <tuple>

namespace Tessarin::ImageMath {
namespace internal {

template <typename Op, typename E>
class ChannelReductionTpl : public ExprBaseTpl<ChannelReductionTpl<Op, E>>,
                            public ChannelReductionBase,
                            public ChannelReductionGl {
public:
  // The last branch of eval computes a maximum for whatever is neither length nor add, so another
  // operation must be stopped here.
  static_assert(std::is_same_v<Op, ImgOps::add> || std::is_same_v<Op, ImgOps::max> ||
                    std::is_same_v<Op, ImgOps::length>,
                "channels fold with add, max or length");
  static constexpr Level kLevel = E::kLevel;
  static constexpr bool kHasVariable = E::kHasVariable;
  static constexpr bool kCpu = E::kCpu;

  ChannelReductionTpl(E const& operand, Op const& op) : m_operand(operand), m_op(op) {
    ImageDescriptor d = m_operand.imgDesc();
    // Negative extents become 0, since a negative value cast to unsigned would turn into a huge
    // stride.
    m_w = std::uint64_t(std::max(0, d.width()));
    m_h = std::uint64_t(std::max(0, d.height()));
    m_n = std::max(0, d.channels());
  }

  ImageDescriptor imgDesc() const override {
    ImageDescriptor d = m_operand.imgDesc();
    d.setChannels(1);
    d.setPixelType(valuePixelType());
    return d;
  }
  int numImgs() const override { return m_operand.numImgs(); }
  DeviceStrategy deviceStrategy() const override { return m_operand.deviceStrategy(); }
  PixelType valuePixelType() const {
    // A length is a square root, so it is reported as Double even for integer operands. At memory
    // level eval already yields double.
    if constexpr (std::is_same_v<Op, ImgOps::length> || E::kLevel == Level::Memory) return PixelType::Double;
    else return m_operand.valuePixelType();
  }
  E const* operand() const override { return &m_operand; }
  E* operand() override { return &m_operand; }
  ImgOps::BinaryImgOpGl const* op() const override { return &m_op; }

  auto convertToSharedImgExpr(unsigned long i) const {
    // The new node reads its extents from image i, so the images of a set may differ in size.
    auto e = m_operand.convertToSharedImgExpr(i);
    return ChannelReductionTpl<Op, decltype(e)>(e, m_op);
  }
  template <typename P>
  auto convertToMemImgExpr() const {
    auto e = m_operand.template convertToMemImgExpr<P>();
    return ChannelReductionTpl<Op, decltype(e)>(e, m_op);
  }
  template <typename Leaf>
  auto substituteVariable(Leaf const& leaf) const {
    auto e = m_operand.substituteVariable(leaf);
    return ChannelReductionTpl<Op, decltype(e)>(e, m_op);
  }
  template <typename F>
  void forEachLeaf(F&& f) const {
    // The operand is read in its own layout, whatever the caller's channel count.
    forEachLeafInOwnLayout(m_operand, f);
  }

  // The linear index and p[3] are ignored: the whole pixel is folded whichever channel is asked
  // for, which is what broadcasts the result. With a 4 x 3 operand of 3 channels, position (1, 2,
  // 0) gives base ((0 * 3 + 2) * 4 + 1) * 3 = 27, and elements 27 to 29 are folded.
  double eval(std::uint64_t, Position const& p) const {
    int const n = m_n;
    std::uint64_t const base = ((std::uint64_t(p[2]) * m_h + p[1]) * m_w + p[0]) * std::uint64_t(n);
    auto value = [&](int i) { return double(m_operand.eval(base + i, Position(p[0], p[1], p[2], i))); };
    if constexpr (std::is_same_v<Op, ImgOps::length>) {
      double s = 0.0;
      for (int i = 0; i < n; ++i) {
        double v = value(i);
        s += v * v;
      }
      return std::sqrt(s);
    } else if constexpr (std::is_same_v<Op, ImgOps::add>) {
      double r = value(0);
      for (int i = 1; i < n; ++i) r += value(i);
      return r;
    } else {
      // Starting from the first channel rather than 0 keeps negative maxima right: (-5, -2) gives
      // -2. The operand must have at least one channel.
      double m = value(0);
      for (int i = 1; i < n; ++i) {
        double v = value(i);
        // A NaN in a later channel fails this comparison and is skipped, while a NaN in the first
        // channel stays the result.
        if (m < v) m = v;
      }
      return m;
    }
  }

private:
  E m_operand;
  Op m_op;
  std::uint64_t m_w = 0;
  std::uint64_t m_h = 0;
  int m_n = 0;
};

// Output channels are numbered through the operands in order. For operands of 2 and 1 channels the
// total is 3, the map is {0, 0, 1} (which operand) and the offsets are {0, 1, 0} (which channel
// within it).
template <typename... E>
class CombineChannelsTpl : public ExprBaseTpl<CombineChannelsTpl<E...>>,
                           public CombineChannelsBase,
                           public CombineChannelsGl {
public:
  static constexpr Level kLevel = [] {
    Level l = Level::None;
    ((l = maxLevel(l, E::kLevel)), ...);
    return l;
  }();
  static constexpr bool kHasVariable = (E::kHasVariable || ...);
  // A single operand without a CPU form makes the whole stack unavailable on the CPU.
  static constexpr bool kCpu = (E::kCpu && ...);

  explicit CombineChannelsTpl(E const&... operands) : m_operands(operands...) {
    std::apply([&](auto const&... o) { (m_counts.push_back(o.imgDesc().channels()), ...); }, m_operands);
    std::apply([&](auto const&... o) { (m_extents.push_back(extentOf(o.imgDesc())), ...); }, m_operands);
    for (int c : m_counts) m_total += c;
    m_map = channelMap(m_counts);
    m_offsets = channelOffsets(m_counts);
  }

  ImageDescriptor imgDesc() const override {
    std::vector<ImageDescriptor> list;
    std::apply([&](auto const&... o) { (list.push_back(o.imgDesc()), ...); }, m_operands);
    ImageDescriptor d = combineImageDescriptors(list, true);
    // The channel count of the combined descriptor is replaced by the sum over the operands.
    d.setChannels(m_total);
    return d;
  }
  // The largest operand set decides the count.
  int numImgs() const override {
    int n = 0;
    std::apply([&](auto const&... o) { ((n = std::max(n, o.numImgs())), ...); }, m_operands);
    return n;
  }
  DeviceStrategy deviceStrategy() const override {
    DeviceStrategy s = Either;
    std::apply([&](auto const&... o) { ((s = minStrategy(s, o.deviceStrategy())), ...); }, m_operands);
    return s;
  }
  // The pointers refer to elements of this node's own tuple, in the order of counts(), and are
  // valid only while this node exists.
  std::vector<GlExprInterface const*> operands() const override {
    return std::apply([](auto const&... o) { return std::vector<GlExprInterface const*>{&o...}; }, m_operands);
  }
  std::vector<GlExprInterface*> operands() override {
    return std::apply([](auto&... o) { return std::vector<GlExprInterface*>{const_cast<std::remove_const_t<std::remove_reference_t<decltype(o)>>*>(&o)...}; },
                      m_operands);
  }
  std::vector<int> const& counts() const { return m_counts; }
  std::vector<int> const& channelMapping() const { return m_map; }
  std::vector<int> const& offsets() const { return m_offsets; }

  auto convertToSharedImgExpr(unsigned long i) const {
    return std::apply([&](auto const&... o) { return makeCombination(o.convertToSharedImgExpr(i)...); }, m_operands);
  }
  template <typename P>
  auto convertToMemImgExpr() const {
    return std::apply([&](auto const&... o) { return makeCombination(o.template convertToMemImgExpr<P>()...); },
                      m_operands);
  }
  template <typename Leaf>
  auto substituteVariable(Leaf const& leaf) const {
    return std::apply([&](auto const&... o) { return makeCombination(o.substituteVariable(leaf)...); }, m_operands);
  }
  template <typename F>
  void forEachLeaf(F&& f) const {
    // Operands are read in their own layouts.
    std::apply([&](auto const&... o) { (forEachLeafInOwnLayout(o, f), ...); }, m_operands);
  }

  double eval(std::uint64_t, Position const& p) const {
    // A channel past the end repeats the last one instead of reading outside the maps. This needs
    // a total of at least one channel.
    int const c = p[3] < m_total ? p[3] : m_total - 1;
    int const k = m_map[c];
    int const ch = m_offsets[c];
    Eigen::Vector2<std::uint64_t> const& e = m_extents[k];
    // The index is built with the extent and channel count of operand k alone, as operands may
    // differ in both. With 4 x 3 operands of 2 and 1 channels, position (1, 2, 0) reads element 9
    // * 2 + 1 = 19 of the first for channel 1, and element 9 * 1 + 0 = 9 of the second for channel
    // 2.
    std::uint64_t const i = ((std::uint64_t(p[2]) * e[1] + p[1]) * e[0] + p[0]) * std::uint64_t(m_counts[k]) + ch;
    return evalOperand(k, i, Position(p[0], p[1], p[2], ch), std::index_sequence_for<E...>());
  }

private:
  static Eigen::Vector2<std::uint64_t> extentOf(ImageDescriptor const& d) {
    return {std::uint64_t(std::max(0, d.width())), std::uint64_t(std::max(0, d.height()))};
  }
  template <typename... X>
  static CombineChannelsTpl<X...> makeCombination(X const&... x) { return CombineChannelsTpl<X...>(x...); }
  // Turns the run-time operand number into a compile-time tuple index. The fold stops at the first
  // match, so just one operand is evaluated; a k that matches none gives 0.
  template <std::size_t... I>
  double evalOperand(int k, std::uint64_t i, Position const& p, std::index_sequence<I...>) const {
    double r = 0.0;
    ((k == int(I) ? (r = double(std::get<I>(m_operands).eval(i, p)), true) : false) || ...);
    return r;
  }

  std::tuple<E const...> m_operands;
  std::vector<int> m_counts;
  std::vector<Eigen::Vector2<std::uint64_t>> m_extents;  // per operand: width, height of its own layout
  int m_total = 0;
  std::vector<int> m_map;
  std::vector<int> m_offsets;
};

template <typename E>
class ChannelSwizzleViewTpl : public ExprBaseTpl<ChannelSwizzleViewTpl<E>>,
                              public ChannelSwizzleViewBase,
                              public ChannelSwizzleViewGl {
public:
  static constexpr Level kLevel = E::kLevel;
  static constexpr bool kHasVariable = E::kHasVariable;
  static constexpr bool kCpu = E::kCpu;

  ChannelSwizzleViewTpl(E const& operand, std::vector<std::uint64_t> const& indices)
      : ChannelSwizzleViewBase(indices), m_operand(operand) {
    init();
  }
  // Copies recompute the extents and validity but stay silent, so copying an invalid view does not
  // repeat the error logged when it was built.
  ChannelSwizzleViewTpl(ChannelSwizzleViewTpl const& other)
      : ChannelSwizzleViewBase(other.m_indices), m_operand(other.m_operand) {
    init(false);
  }

  int numImgs() const override { return m_operand.numImgs(); }
  DeviceStrategy deviceStrategy() const override {
    if (!m_valid) return CpuOnly;
    // Views of more than four channels are kept off the GPU, whatever the operand allows.
    return minStrategy(m_operand.deviceStrategy(), m_indices.size() <= 4 ? Either : CpuOnly);
  }
  PixelType valuePixelType() const { return m_operand.valuePixelType(); }
  E const* operand() const override { return &m_operand; }
  E* operand() override { return &m_operand; }
  bool valid() const { return m_valid; }

  auto convertToSharedImgExpr(unsigned long i) const {
    auto e = m_operand.convertToSharedImgExpr(i);
    // The indices are carried over unchanged and checked again, now against the channel count of
    // image i.
    return ChannelSwizzleViewTpl<decltype(e)>(e, m_indices);
  }
  template <typename P>
  auto convertToMemImgExpr() const {
    auto e = m_operand.template convertToMemImgExpr<P>();
    return ChannelSwizzleViewTpl<decltype(e)>(e, m_indices);
  }
  template <typename Leaf>
  auto substituteVariable(Leaf const& leaf) const {
    auto e = m_operand.substituteVariable(leaf);
    return ChannelSwizzleViewTpl<decltype(e)>(e, m_indices);
  }
  template <typename F>
  void forEachLeaf(F&& f) const {
    // eval can reach any channel of the operand, so leaf checks must go by the operand's full
    // layout, not by the number of viewed channels.
    forEachLeafInOwnLayout(m_operand, f);
  }

  double eval(std::uint64_t, Position const& p) const {
    // Unlike a channel combination, which repeats its last channel, a view reads 0 past its end.
    if (!m_valid || p[3] >= int(m_indices.size())) return 0.0;
    int const c = static_cast<int>(m_indices[p[3]]);
    // With indices {2, 0} over a 4 x 3 image of 3 channels, channel 0 at (1, 2, 0) reads element 9
    // * 3 + 2 = 29.
    std::uint64_t const i = ((std::uint64_t(p[2]) * m_h + p[1]) * m_w + p[0]) * m_c + c;
    return double(m_operand.eval(i, Position(p[0], p[1], p[2], c)));
  }

  /// Assigns through the view (views over assignable image leaves); the view with whether every selected
  /// image was written, which must be used.
  template <Expression X>
  Assigned<ChannelSwizzleViewTpl> operator=(X const& x);
  template <Number N>
  Assigned<ChannelSwizzleViewTpl> operator=(N v) { return operator=(makeScalar(v)); }
  /// A view of the same type is an expression too: assigned through, not copied over this view.
  Assigned<ChannelSwizzleViewTpl> operator=(ChannelSwizzleViewTpl const& x) {
    // The template must be named explicitly: a plain operator=(x) would pick this non-template
    // overload again and recurse without end.
    return this->template operator= <ChannelSwizzleViewTpl>(x);
  }
  // The current values are read through a copy of this view, so this is an ordinary assignment of
  // a sum, with the same checks and the same status.
  template <Expression X>
  Assigned<ChannelSwizzleViewTpl> operator+=(X const& x) { return operator=(ChannelSwizzleViewTpl(*this) + x); }

private:
  // Must run from a constructor body, once m_operand is built, because everything here derives
  // from the operand's descriptor.
  void init(bool log = true) {
    ImageDescriptor d = m_operand.imgDesc();
    m_w = std::uint64_t(std::max(0, d.width()));
    m_h = std::uint64_t(std::max(0, d.height()));
    m_c = std::uint64_t(std::max(0, d.channels()));
    m_valid = indicesValid();
    if (!m_valid && log)
      Log::error("ImageMath", "A channel view reads channels past the {} of its operand", d.channels());
  }

  E m_operand;
  std::uint64_t m_w = 0, m_h = 0, m_c = 0;
  bool m_valid = true;
};

// --- assignment through a view -----------------------------------------------------------------------

template <typename Leaf, typename X>
bool assignViewMemory(Leaf const& target, std::vector<std::uint64_t> const& indices, X const& x) {
  auto* img = target.image();
  if (!img) return false;
  int const w = img->width(), h = img->height(), d = img->slices(), channels = img->channels();
  std::size_t const n = indices.size();
  std::string why;
  // The expression is read as an image with n channels, one per viewed channel, so operands are
  // measured against w * h * d * n elements and not against the target's own count.
  if (!checkMemoryOperands(x, std::size_t(w) * h * d * n, Eigen::Vector3i(w, h, d), why)) {
    Log::error("ImageMath", "Assignment through a channel view rejected: {}", why);
    return false;
  }
  // Raw targets and the identity mapping store v directly. Otherwise shift 1000 and scale 2 turn v
  // = 5 into (5 + 1000) * 2 = 2010 before conversion to P.
  bool const mapped = !target.raw() && !(img->shift() == 0.0 && img->scale() == 1.0);
  double const shift = img->shift(), scale = img->scale();
  auto* data = img->pointer();
  using P = std::remove_pointer_t<decltype(data)>;
  // Writes stay within slice z, so slices can run on different threads without two of them storing
  // to one element.
  auto slice = [&](int z) {
    for (int y = 0; y < h; ++y)
      for (int x0 = 0; x0 < w; ++x0) {
        std::uint64_t const pixel = (std::uint64_t(z) * h + y) * w + x0;
        for (std::size_t k = 0; k < n; ++k) {
          double v = double(x.eval(pixel * n + k, Position(x0, y, z, int(k))));
          // Source and destination use different strides. For pixel 9, indices {2, 0} and 3
          // channels, k = 0 reads element 18 and writes 29, k = 1 reads 19 and writes 27; element
          // 28 keeps its value.
          data[pixel * channels + indices[k]] = storeConvert<P>(mapped ? (v + shift) * scale : v);
        }
      }
  };
  if (d < 9) {
    for (int z = 0; z < d; ++z) slice(z);
  } else {
#pragma omp parallel for schedule(static)
    for (int z = 0; z < d; ++z) slice(z);
  }
  return true;
}

// Runs on the calling thread for a single image and inside pool jobs for a set. For a set, the CPU
// copies must already be current, since a download needs the GL thread.
template <typename Leaf, typename X>
bool assignViewImageCpu(ChannelSwizzleViewTpl<Leaf> const& view, X const& x) {
  auto* image = view.operand()->image();
  if (!image) return false;
  // The other branch is discarded at compile time, so a tree without CPU evaluation still compiles
  // and fails with this message at run time.
  if constexpr (!X::kCpu || X::kHasVariable) {
    Log::error("ImageMath", "An expression with {} cannot be evaluated on the CPU",
               X::kHasVariable ? "a Variable" : "GPU-only leaves");
    return false;
  } else {
    MemImage* mem = image->mem();
    if (!mem) {
      Log::error("ImageMath", "Assignment through a channel view to {} rejected: the image has no CPU copy",
                 image->descriptor().toString());
      return false;
    }
    bool written = false;
    pixelTypeSwitch(mem->type(), [&](auto tag) {
      using P = typename decltype(tag)::Type;
      // Both sides are converted for the target's pixel type P, so the element loop is compiled
      // for one matching pair of types.
      auto t = view.operand()->template convertToMemImgExpr<P>();
      auto m = x.template convertToMemImgExpr<P>();
      written = assignViewMemory(t, view.indices(), m);
    });
    // A rejected assignment leaves the image unmarked, as its CPU copy has not changed.
    if (written) image->setDirtyMem();
    return written;
  }
}

// The view has the first word: with five indices it is CpuOnly and even an expression that demands
// the GPU is sent to the CPU path. An expression that allows either side follows the image, going
// to the GPU only if a GPU copy exists.
template <typename Leaf, typename X>
bool viewRoutesToGpu(ChannelSwizzleViewTpl<Leaf> const& view, X const& x) {
  if (view.deviceStrategy() == CpuOnly) return false;
  DeviceStrategy s = x.deviceStrategy();
  return s == Gpu || (s == Either && view.operand()->image() && view.operand()->image()->hasGl());
}

template <typename Leaf, typename X>
bool assignViewImage(ChannelSwizzleViewTpl<Leaf> const& view, X const& x) {
  auto* image = view.operand()->image();
  if (!image) return false;
  std::string why;
  if (!checkImageOperands(x, why)) {
    Log::error("ImageMath", "Assignment through a channel view rejected: {}", why);
    return false;
  }
  if (viewRoutesToGpu(view, x)) {
    // The GPU writes whole pixels under a channel mask, so the view is turned round: for each
    // image channel, inverse names the channel of x that feeds it. Indices {2, 0} give mask {true,
    // false, true, false} and inverse {1, 0, 0, 0}. The zeros of unviewed channels are only
    // fillers behind the mask. For a repeated index the later k overwrites the earlier, matching
    // the order of the CPU loop.
    std::array<bool, 4> mask{false, false, false, false};
    std::vector<std::uint64_t> inverse(4, 0);
    for (std::size_t k = 0; k < view.indices().size(); ++k) {
      mask[view.indices()[k]] = true;
      inverse[view.indices()[k]] = k;
    }
    ChannelSwizzleViewTpl<X> spread(x, inverse);
    auto& shared = *const_cast<SharedImage*>(static_cast<SharedImage const*>(image));
    // When the GPU does not take the work, control drops to the CPU path below.
    if (assignGlMasked(*view.operand(), shared, spread, mask, int(view.indices().size()))) return true;
  }
  return assignViewImageCpu(view, x);
}

template <typename Leaf, typename X>
bool assignViewSet(ChannelSwizzleViewTpl<Leaf> const& view, X const& x) {
  auto* set = view.operand()->image();
  if (!set) return false;
  int n = host::imageCount(*set);
  std::string why;
  // Checked before the loop, so a refusal here leaves the whole set untouched. Later failures
  // concern single images: the loop goes on, the other images are still written and the result is
  // false.
  if (!checkSetOperands(x, n, why)) {
    Log::error("ImageMath", "Assignment through a channel view rejected: {}", why);
    return false;
  }
  // Written by the CPU jobs; read once they have all finished.
  std::atomic<bool> ok = true;
  Selection selection = host::selectionOf(*set);
  std::unique_ptr<Threading::ThreadPool> pool;
  for (int i = 0; i < n; ++i) {
    if (!selection.isSelected(i, Selection::EmptyIsAll)) continue;
    auto v = view.convertToSharedImgExpr(static_cast<unsigned long>(i));
    auto e = x.convertToSharedImgExpr(static_cast<unsigned long>(i));
    // A set entry without an image is skipped and does not count as a failure.
    if (!v.operand()->image()) continue;
    // GPU work is done at once on this thread; only CPU work becomes jobs.
    if (viewRoutesToGpu(v, e)) {
      if (!assignViewImage(v, e)) ok = false;
      continue;
    }
    // assignViewImageCpu does not look for missing images itself, so this has to happen before the
    // job is made.
    if (!checkImageOperands(e, why)) {
      Log::error("ImageMath", "Assignment through a channel view to image {} rejected: {}", i, why);
      ok = false;
      continue;
    }
    // The target's and operands' CPU copies are fetched here, before dispatch, because a job must
    // not trigger a GPU download.
    v.operand()->image()->mem();
    prepareMemory(e);
    // v and e are captured by value, as they end with this iteration while the job may still be
    // running. ok is captured by reference, so this function must not return before the jobs do.
    dispatchThread([v, e, &ok] { if (!assignViewImageCpu(v, e)) ok = false; }, pool, &ok);
  }
  // The result may be read only after this wait. The pool is still null when no job was
  // dispatched.
  if (pool) pool->waitUntilFinished(0);
  return ok;
}

template <typename E>
struct IsAssignableLeaf : std::false_type {};
// Refuses leaves over const images and block leaves; an expression that is not an Array falls to
// the primary template and is refused too.
template <typename I, typename T, bool B>
struct IsAssignableLeaf<Array<I, T, B>> : std::bool_constant<!std::is_const_v<I> && !B> {};

template <typename E>
template <Expression X>
Assigned<ChannelSwizzleViewTpl<E>> ChannelSwizzleViewTpl<E>::operator=(X const& x) {
  static_assert(IsAssignableLeaf<E>::value, "only views over assignable, non-block image leaves are assigned to");
  // Refused before anything is written, because an invalid index would address an element outside
  // its pixel.
  if (!m_valid) {
    Log::error("ImageMath", "Assignment through an invalid channel view refused");
    return Assigned<ChannelSwizzleViewTpl>(*this, false);
  }
  bool ok;
  // The level is known at compile time, so only the matching path is instantiated.
  if constexpr (E::kLevel == Level::Set) ok = assignViewSet(*this, x);
  else if constexpr (E::kLevel == Level::Image) ok = assignViewImage(*this, x);
  else ok = assignViewMemory(m_operand, m_indices, x);
  return Assigned<ChannelSwizzleViewTpl>(*this, ok);
}

}  // namespace internal

// --- builders ---------------------------------------------------------------------------------------------

/// Stacks the channels of the operands, first operand first; a number becomes a constant channel.
template <typename A, typename B>
auto combineChannels(A const& a, B const& b) {
  // Lets numbers and expressions be mixed: combineChannels(v, 1) stacks a constant 1 after the
  // channels of v. Expressions pass through unchanged, and the node's operand types are deduced
  // from what wrap returns.
  auto wrap = [](auto const& v) {
    if constexpr (Number<std::decay_t<decltype(v)>>) return Scalar<double>(double(v));
    else return v;
  };
  using WA = decltype(wrap(a));
  using WB = decltype(wrap(b));
  return internal::CombineChannelsTpl<WA, WB>(wrap(a), wrap(b));
}
template <typename A, typename B, typename C>
auto combineChannels(A const& a, B const& b, C const& c) {
  auto wrap = [](auto const& v) {
    if constexpr (Number<std::decay_t<decltype(v)>>) return Scalar<double>(double(v));
    else return v;
  };
  using WA = decltype(wrap(a));
  using WB = decltype(wrap(b));
  using WC = decltype(wrap(c));
  return internal::CombineChannelsTpl<WA, WB, WC>(wrap(a), wrap(b), wrap(c));
}

/// The channels of e folded into one with ImgOps::add, ImgOps::max or ImgOps::length.
template <typename Op, Expression E>
auto reduceChannels(E const& e) {
  return internal::ChannelReductionTpl<Op, E>(e, Op());
}
template <Expression E>
auto channelSum(E const& e) { return reduceChannels<ImgOps::add>(e); }
template <Expression E>
auto channelMax(E const& e) { return reduceChannels<ImgOps::max>(e); }
// A pixel (3, 4) folds to sqrt(9 + 16) = 5.
template <Expression E>
auto channelLength(E const& e) { return reduceChannels<ImgOps::length>(e); }

// The first N channels in order: head<2>() views {0, 1}. An N above the operand's channel count
// gives an invalid view, not a shorter one.
template <typename Self>
template <int N>
auto ExprBaseTpl<Self>::head() const {
  std::vector<std::uint64_t> indices(N);
  for (int i = 0; i < N; ++i) indices[i] = std::uint64_t(i);
  return internal::ChannelSwizzleViewTpl<Self>(self(), indices);
}

// Repeats channel 0 n times, so streamChannels(3) views {0, 0, 0} and spreads a one-channel image
// over three channels. More than four copies restrict the view to the CPU.
template <typename Self>
auto ExprBaseTpl<Self>::streamChannels(int n) const {
  // A negative count throws std::length_error, as the vector does.
  return internal::ChannelSwizzleViewTpl<Self>(self(), std::vector<std::uint64_t>(static_cast<std::size_t>(n), 0));
}

// Indices may come in any order and repeat: {2, 1, 0} reverses three channels.
template <typename Self>
auto ExprBaseTpl<Self>::channels(std::vector<std::uint64_t> const& indices) const {
  return internal::ChannelSwizzleViewTpl<Self>(self(), indices);
}

}  // namespace Tessarin::ImageMath
