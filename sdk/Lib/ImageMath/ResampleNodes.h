#pragma once
// Non-template halves of the resampling node, which reads an operand image on its own grid at the voxels
// of another grid: the node's interface and its GPU side.
//
// GPU text: the target pixel goes through the pixel map to an operand pixel p. With the Nearest filter the
// voxel nearest to p (halves away from zero, clamped to the edge) is fetched, which is the CPU's formula;
// with Linear the texture is sampled at (p + 0.5) / size, so the GPU interpolates where the CPU does not and
// the leaf's wrap mode and border apply outside. The map is applied in single precision: a position within
// float rounding of a half may take the other voxel than the CPU (maps of dyadic numbers are exact).
// A node carrying a deformation has no GPU form (host deformations are CPU objects): its text is empty and
// its strategy is CPU only.
#include "Lib/Deformation.h"
#include "Lib/ImageDescriptorWorld.h"
#include "Lib/ImageMath/ExprInterface.h"
#include "Lib/ImageMath/GlExprInterface.h"

#include <Eigen/Core>

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace Tessarin {
class SharedImage;
}

namespace Tessarin::ImageMath::internal {

class ResampleBase : public ExprInterface {
public:
  using Descriptors = std::vector<ImageDescriptorWorld>;
  using Deformations = std::vector<std::shared_ptr<Deformation>>;
  using DeformationImages = std::vector<std::reference_wrapper<SharedImage const>>;
  /// A deformation and the image whose image space it displaces.
  using DeformationPair = std::pair<std::shared_ptr<Deformation>, std::reference_wrapper<SharedImage const>>;

  /// The operand leaf's GPU side.
  virtual GlExprInterface* operand() = 0;
  virtual GlExprInterface const* operand() const = 0;
  /// Per image: the operand's grid and the grid produced.
  virtual Descriptors const& operandDesc() const = 0;
  virtual Descriptors const& resultDesc() const = 0;
  virtual Deformations const& deformations() const = 0;
  virtual DeformationImages const& sharedImagesForDeformation() const = 0;

  // What the GPU side needs of the operand leaf beyond its GPU interface.
  /// Per image: result pixel to operand pixel.
  virtual std::vector<Eigen::Matrix4d> const& pixelMaps() const = 0;
  /// GLSL name of the operand's texture (after naming).
  virtual std::string operandSampler() const = 0;
  /// Whether the operand leaf's filter interpolates.
  virtual bool operandInterpolates() const = 0;
  /// The operand's value from a vec4 read of its texture, as the leaf's own text reads it (stored integers
  /// recovered, its channels taken, its intensity mapping applied).
  virtual std::string operandValue(std::string const& sample) const = 0;

  /// W2P(operand) * P2W(result): a result pixel to world and on to an operand pixel.
  static Eigen::Matrix4d pixelMap(ImageDescriptorWorld const& operand, ImageDescriptorWorld const& result) {
    return operand.worldToPixelMatrix() * result.pixelToWorldMatrix();
  }
};

class ResampleGl : public CompositeGl {
public:
  std::string evalString(bool assignNames = false) const override;
  void tagAndAssignNames(TagMap& tags, CounterMap& counters, std::string const& prefix) const override;
  void getUniformDefinitionList(std::string& out, std::vector<int> const& indices,
                                std::string const& prefix) const override;
  void getVariableDefinitionList(std::string& out, std::vector<int> const& indices,
                                 std::string const& prefix) const override;
  bool setArguments(GL::Program& program, std::vector<int> const& indices, std::string const& prefix) const override;
  std::vector<GlExprInterface const*> children() const override;
  /// The operand is read on its own grid.
  ChildLayout childLayout(GlExprInterface const& child) const override;

private:
  ResampleBase const& node() const;
  bool declines() const;
  mutable std::string m_name = "uninitialized";
  mutable std::string m_prefix;
};

}  // namespace Tessarin::ImageMath::internal
