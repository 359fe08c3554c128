/*
 * Merges operand descriptors, names expression trees, searches them, and merges per-channel
 * extrema. The searches walk the tree through children(), skip null children and keep no state
 * between calls. Pass-through wrappers are stepped over by one loop, which the child listing
 * applies to the node and again to its children.
 */
#include "Lib/ImageMath/Runtime.h"

#include "Lib/ImageMath/ExprInterface.h"
#include "Lib/ImageMath/WrapperNodes.h"

#include <cstdint>

namespace Tessarin::ImageMath::internal {

ImageDescriptor combineImageDescriptors(std::vector<ImageDescriptor> const& descriptors, bool /*stackChannels*/,
                                        std::optional<PixelType> pixelType) {
  if (descriptors.empty()) return {};
  std::size_t best = 0;
  // Below any real count, so the first descriptor is taken even if it has no pixels. Size and
  // channels may come from different operands: 512x512 with 1 channel and 1x1 with 3 give 512x512
  // with 3.
  std::int64_t bestCount = -1;
  int channels = 0;
  for (std::size_t i = 0; i < descriptors.size(); ++i) {
    ImageDescriptor const& d = descriptors[i];
    // Widening the first factor makes the whole product 64-bit; 2048 x 2048 x 1024 voxels is
    // already 2^32.
    std::int64_t count = std::int64_t(d.width()) * d.height() * d.slices();
    if (count > bestCount) {
      bestCount = count;
      best = i;
    }
    channels = std::max(channels, d.channels());
  }
  ImageDescriptor result = descriptors[best];
  result.setChannels(channels);
  if (pixelType) result.setPixelType(*pixelType);
  return result;
}

void tagAndAssignNamesHelper(GlExprInterface const& root, std::string const& prefix) {
  // Both maps start empty on each call, so numbering restarts: separate calls with the same prefix
  // can hand out the same names.
  TagMap tags;
  CounterMap counters;
  root.tagAndAssignNames(tags, counters, prefix);
}

bool containsOutputImage(GlExprInterface const& node, void const* image, GlExprInterface const** found) {
  // The null test comes first because a node without an image could otherwise match a null
  // argument. The node is tested before its children, and found is left untouched when nothing
  // matches.
  if (image && (node.imageSource() == image || node.readsImageBesidesChildren(image))) {
    if (found) *found = &node;
    return true;
  }
  for (GlExprInterface const* child : node.children())
    if (child && containsOutputImage(*child, image, found)) return true;
  return false;
}

GlExprInterface const& skipNoOpNodes(GlExprInterface const& node) {
  GlExprInterface const* n = &node;
  // Follows a chain of wrappers to its end, but stops at one that does not have exactly one
  // non-null child, so the result is always a valid node.
  while (n->isPassThrough()) {
    auto c = n->children();
    if (c.size() != 1 || !c[0]) break;
    n = c[0];
  }
  return *n;
}

std::vector<GlExprInterface const*> getChildrenNoOpNodes(GlExprInterface const& node) {
  std::vector<GlExprInterface const*> result;
  for (GlExprInterface const* child : skipNoOpNodes(node).children())
    if (child) result.push_back(&skipNoOpNodes(*child));
  return result;
}

bool isVariable(GlExprInterface const& node) { return dynamic_cast<VariableGl const*>(&node) != nullptr; }

namespace {
void collectVoidArrays(GlExprInterface const& node, std::vector<GlExprInterface const*>& out) {
  if (node.isRuntimeTypedLeaf()) out.push_back(&node);
  for (GlExprInterface const* child : node.children())
    if (child) collectVoidArrays(*child, out);
}
}  // namespace

std::vector<GlExprInterface const*> getVoidArrays(GlExprInterface const& root) {
  std::vector<GlExprInterface const*> out;
  collectVoidArrays(root, out);
  return out;
}

void vec4argmin(std::vector<Eigen::Vector4d>& best, std::vector<Eigen::Vector4d> const& candidate) {
  // The strict comparison keeps the earlier position on ties and ignores a NaN candidate. Channels
  // beyond the shorter list stay as they are.
  for (std::size_t k = 0; k < best.size() && k < candidate.size(); ++k)
    if (candidate[k][3] < best[k][3]) best[k] = candidate[k];
}
void vec4argmax(std::vector<Eigen::Vector4d>& best, std::vector<Eigen::Vector4d> const& candidate) {
  for (std::size_t k = 0; k < best.size() && k < candidate.size(); ++k)
    if (candidate[k][3] > best[k][3]) best[k] = candidate[k];
}

}  // namespace Tessarin::ImageMath::internal
