#pragma once
// Non-template halves of the channel nodes: folding the channels of a pixel (sum, largest, length),
// stacking the channels of several operands, and channel views (select, reorder, repeat).
#include "Lib/ImageMath/ExprInterface.h"
#include "Lib/ImageMath/GlExprInterface.h"
#include "Lib/ImageMath/ImgOpsGl.h"

#include <cstdint>
#include <vector>

namespace Tessarin::ImageMath::internal {

class ChannelReductionBase : public ExprInterface {
public:
  virtual GlExprInterface const* operand() const = 0;
  virtual GlExprInterface* operand() = 0;
  virtual ImgOps::BinaryImgOpGl const* op() const = 0;
};

/// GLSL of a channel reduction: "add" a dot product with ones, "max" nested max of the components,
/// "length" the built-in length.
class ChannelReductionGl : public CompositeGl {
public:
  std::string evalString(bool assignNames = false) const override;
  std::vector<GlExprInterface const*> children() const override;
  ChildLayout childLayout(GlExprInterface const&) const override { return ChildLayout::OwnChannels; }

private:
  ChannelReductionBase const& node() const;
};

class CombineChannelsBase : public ExprInterface {
public:
  virtual std::vector<GlExprInterface const*> operands() const = 0;
  virtual std::vector<GlExprInterface*> operands() = 0;
};

/// GLSL of a channel combination: the vector constructor over the operands (at most 4 channels in all;
/// more give an empty text, which the GPU runtime declines).
class CombineChannelsGl : public CompositeGl {
public:
  std::string evalString(bool assignNames = false) const override;
  std::vector<GlExprInterface const*> children() const override;
  ChildLayout childLayout(GlExprInterface const&) const override { return ChildLayout::OwnChannels; }

private:
  CombineChannelsBase const& node() const;
};

/// Output channel k of a view is channel indices[k] of its operand.
class ChannelSwizzleViewBase : public ExprInterface {
public:
  explicit ChannelSwizzleViewBase(std::vector<std::uint64_t> indices) : m_indices(std::move(indices)) {}
  std::vector<std::uint64_t> const& indices() const { return m_indices; }
  ImageDescriptor imgDesc() const override;
  virtual GlExprInterface const* operand() const = 0;
  virtual GlExprInterface* operand() = 0;
  /// Every index names a channel of the operand.
  bool indicesValid() const;

protected:
  std::vector<std::uint64_t> m_indices;
};

/// GLSL of a view: a swizzle of the operand (indices below 4; a one-channel operand is broadcast first).
class ChannelSwizzleViewGl : public CompositeGl {
public:
  std::string evalString(bool assignNames = false) const override;
  std::vector<GlExprInterface const*> children() const override;
  ChildLayout childLayout(GlExprInterface const&) const override { return ChildLayout::OwnChannels; }

private:
  ChannelSwizzleViewBase const& node() const;
};

/// Channel map and offsets of a combination: per output channel the operand supplying it and the
/// channel within that operand. Counts (1, 2, 1) give the map (0, 1, 1, 2) and the offsets (0, 0, 1, 0).
std::vector<int> channelMap(std::vector<int> const& counts);
std::vector<int> channelOffsets(std::vector<int> const& counts);

}  // namespace Tessarin::ImageMath::internal
