#pragma once
// Host helpers of image expressions that do not depend on a node's type: descriptor combination, leaf
// naming, tree queries used by the classification of output expressions, and the position bookkeeping of
// reductions.
#include "Lib/ImageDescriptor.h"
#include "Lib/ImageMath/GlExprInterface.h"

#include <Eigen/Core>

#include <optional>
#include <string>
#include <vector>

namespace Tessarin {
class SharedImageSet;
}

namespace Tessarin::ImageMath::internal {

/// One descriptor covering all operands: size, spacing and intensity mapping of the operand with the most
/// pixels (the first on ties, so constants never win over images), the largest channel count, and the given
/// pixel type or else that operand's. The flag marks channel stacking; its caller overwrites the channel
/// count afterwards. An empty list gives a default descriptor.
ImageDescriptor combineImageDescriptors(std::vector<ImageDescriptor> const& descriptors, bool stackChannels,
                                        std::optional<PixelType> pixelType = std::nullopt);

/// Names every leaf below the root; identical leaves share a name.
void tagAndAssignNamesHelper(GlExprInterface const& root, std::string const& prefix);

/// Whether a leaf below the node reads the given image set (or image); the first such leaf is stored in
/// `found` when given.
bool containsOutputImage(GlExprInterface const& node, void const* image, GlExprInterface const** found = nullptr);
inline bool containsOutputImage(GlExprInterface const& node, SharedImageSet const& set,
                                GlExprInterface const** found = nullptr) {
  return containsOutputImage(node, static_cast<void const*>(&set), found);
}

/// The node's children in operand order, pass-through nodes replaced by what they wrap.
std::vector<GlExprInterface const*> getChildrenNoOpNodes(GlExprInterface const& node);
/// The node itself, or what it wraps when it is a pass-through node.
GlExprInterface const& skipNoOpNodes(GlExprInterface const& node);

bool isVariable(GlExprInterface const& node);

/// The image leaves with run-time pixel type, in tree order.
std::vector<GlExprInterface const*> getVoidArrays(GlExprInterface const& root);

/// Per channel: best[k] takes candidate[k] when the candidate's value (component 3) is smaller / larger.
void vec4argmin(std::vector<Eigen::Vector4d>& best, std::vector<Eigen::Vector4d> const& candidate);
void vec4argmax(std::vector<Eigen::Vector4d>& best, std::vector<Eigen::Vector4d> const& candidate);

}  // namespace Tessarin::ImageMath::internal
