/*
 * Writes the GLSL text of nodes that fold, stack or pick channels, and builds the index tables for
 * stacking. The Gl classes hold no data: node() casts across to the other base of the same object,
 * which supplies operands, operation and indices. Each evalString names the whole subtree once if
 * asked, then wraps the operand texts, which are requested without naming.
 */
#include "Lib/ImageMath/ChannelNodes.h"

#include "Lib/ImageMath/Runtime.h"

namespace Tessarin::ImageMath::internal {

namespace {
int channelsOf(GlExprInterface const* e) { return e->exprInterface()->imgDesc().channels(); }
// Component letters by channel index; only indices 0 to 3 may be looked up.
char const kComponents[] = "xyzw";

}  // namespace

// Operand i appears counts[i] times. An operand with count 0 adds nothing but still uses up its
// number: (2, 0, 1) gives (0, 0, 2).
std::vector<int> channelMap(std::vector<int> const& counts) {
  std::vector<int> map;
  for (std::size_t i = 0; i < counts.size(); ++i)
    for (int j = 0; j < counts[i]; ++j) map.push_back(static_cast<int>(i));
  return map;
}

// Has the same length as channelMap for the same counts, so entry k of both describes output
// channel k.
std::vector<int> channelOffsets(std::vector<int> const& counts) {
  std::vector<int> offsets;
  for (int count : counts)
    for (int j = 0; j < count; ++j) offsets.push_back(j);
  return offsets;
}

// --- reduction --------------------------------------------------------------------------------------

ChannelReductionBase const& ChannelReductionGl::node() const { return dynamic_cast<ChannelReductionBase const&>(*this); }

std::string ChannelReductionGl::evalString(bool assignNames) const {
  if (assignNames) tagAndAssignNamesHelper(*this, "");
  GlExprInterface const* operand = node().operand();
  std::string t = operand->evalString(false);
  int n = channelsOf(operand);
  // The operation is recognised by the text it produces for two dummy operands: a leading
  // "length", then "max" anywhere, and everything else is treated as a sum.
  std::string probe = node().op()->evalString("a", "b");
  // Tested before the one-channel shortcut, because the length of a single value drops its sign:
  // -3 gives 3.
  if (probe.rfind("length", 0) == 0) return n < 1 ? "0.0" : "length(" + t + ")";
  if (n <= 1) return "float(" + t + ")";
  if (probe.find("max") != std::string::npos) {
    // The parentheses make the component apply to the whole operand text. For three channels and
    // text c the result is max(max((c).x, (c).y), (c).z), so the operand text is repeated once per
    // channel.
    std::string v = "(" + t + ")";
    std::string r = v + ".x";
    for (int i = 1; i < n && i < 4; ++i) r = "max(" + r + ", " + v + "." + kComponents[i] + ")";
    return r;
  }
  // The dot product with ones adds the components: (2, 3, 5) gives 10.
  return "dot(" + t + ", " + glslType(n) + "(1.0))";
}
std::vector<GlExprInterface const*> ChannelReductionGl::children() const { return {node().operand()}; }

// --- combination ------------------------------------------------------------------------------------

CombineChannelsBase const& CombineChannelsGl::node() const { return dynamic_cast<CombineChannelsBase const&>(*this); }

std::string CombineChannelsGl::evalString(bool assignNames) const {
  if (assignNames) tagAndAssignNamesHelper(*this, "");
  int total = node().imgDesc().channels();
  if (glslType(total).empty()) return "";
  std::string s = glslType(total) + "(";
  bool first = true;
  for (GlExprInterface const* e : node().operands()) {
    if (!first) s += ", ";
    first = false;
    int n = channelsOf(e);
    // One-channel operands are converted explicitly, since their text may be an int constant.
    // Operands a with one channel and b with three give vec4(float(a), b).
    s += n == 1 ? "float(" + e->evalString(false) + ")" : e->evalString(false);
  }
  return s + ")";
}
std::vector<GlExprInterface const*> CombineChannelsGl::children() const { return node().operands(); }

// --- view -------------------------------------------------------------------------------------------

ImageDescriptor ChannelSwizzleViewBase::imgDesc() const {
  // All but the channel count is the operand's. Repeated indices count separately, so (0, 0, 0)
  // over one channel gives three.
  ImageDescriptor d = operand()->exprInterface()->imgDesc();
  d.setChannels(static_cast<int>(m_indices.size()));
  return d;
}

bool ChannelSwizzleViewBase::indicesValid() const {
  int n = operand()->exprInterface()->imgDesc().channels();
  // An empty index list passes this check, although evalString has no text for it.
  for (std::uint64_t i : m_indices)
    if (i >= static_cast<std::uint64_t>(n)) return false;
  return true;
}

ChannelSwizzleViewBase const& ChannelSwizzleViewGl::node() const {
  return dynamic_cast<ChannelSwizzleViewBase const&>(*this);
}

std::string ChannelSwizzleViewGl::evalString(bool assignNames) const {
  if (assignNames) tagAndAssignNamesHelper(*this, "");
  auto const& indices = node().indices();
  if (indices.empty() || indices.size() > 4) return "";
  std::string swizzle;
  for (std::uint64_t i : indices) {
    if (i >= 4) return "";
    swizzle += kComponents[i];
  }
  GlExprInterface const* operand = node().operand();
  std::string t = operand->evalString(false);
  // Broadcasting to a vec4 first gives every component letter the same value; indices (0, 0, 0)
  // become vec4(float(t)).xxx.
  if (channelsOf(operand) == 1) return "vec4(float(" + t + "))." + swizzle;
  return "(" + t + ")." + swizzle;
}
std::vector<GlExprInterface const*> ChannelSwizzleViewGl::children() const { return {node().operand()}; }

}  // namespace Tessarin::ImageMath::internal
