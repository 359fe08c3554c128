#pragma once
// GPU half of the mask leaf (ImageMath::MaskLeaf): the mask's code placed at global scope under the leaf's
// name, called with the operand's value at the pixel. Without a mask the leaf is 1 everywhere (nothing is
// masked out), as on the CPU.
#include "Lib/ImageMath/GlExprInterface.h"
#include "Lib/ImageMath/MaskNodes.h"

namespace Tessarin::ImageMath::internal {

class MaskLeafGl : public CompositeGl {
public:
  std::string evalString(bool assignNames = false) const override;
  void tagAndAssignNames(TagMap& tags, CounterMap& counters, std::string const& prefix) const override;
  void getUniformDefinitionList(std::string& out, std::vector<int> const& indices,
                                std::string const& prefix) const override;
  bool setArguments(GL::Program& program, std::vector<int> const& indices, std::string const& prefix) const override;
  std::vector<GlExprInterface const*> children() const override;
  /// An operand mask's expression may read images too.
  bool readsImageBesidesChildren(void const* image) const override;
  /// The operand is read per pixel in its own channel layout.
  ChildLayout childLayout(GlExprInterface const&) const override { return ChildLayout::OwnChannels; }

private:
  MaskLeafBase const& node() const;
  mutable std::string m_name = "uninitialized";
  mutable std::string m_prefix;
};

}  // namespace Tessarin::ImageMath::internal
