#pragma once
// Resampling node ResampleTpl<E, B>: an image leaf E read on its own grid at the voxels of another grid.
// Per image a pixel map, W2P(operand grid) * P2W(result grid), takes a result pixel to an operand pixel.
// The CPU takes the nearest operand voxel (halves away from zero, clamped to the edge: the leaf's wrap mode
// and border play no part) and its channel k, mapped unless the leaf is raw; it never interpolates. The
// GPU side is ResampleGl (Lib/ImageMath/ResampleNodes.h). The node's descriptor is the result grid with
// the operand's pixel type and channel count.
//
// B = false, the form in use, keeps no deformation whatever is passed. B = true keeps them and, on the CPU,
// moves the world point of each result voxel by the first deformation (a displacement in the image space
// of its image) before it goes to the operand grid; such a node stays on the CPU.
// Tests: tests/ImageMath/ResampleTest.
#include "ImageMath/Array.h"
#include "ImageMath/ExprBaseTpl.h"

#include "Lib/ImageMath/ResampleNodes.h"
#include "Lib/SharedImage.h"

#include <Eigen/Core>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <utility>

namespace Tessarin::ImageMath::internal {

template <typename E, bool B>
class ResampleTpl : public ExprBaseTpl<ResampleTpl<E, B>>, public ResampleBase, public ResampleGl {
public:
  static constexpr Level kLevel = E::kLevel;
  static constexpr bool kHasVariable = E::kHasVariable;
  static constexpr bool kCpu = E::kCpu;

  /// One operand grid and one result grid for every image of the operand.
  ResampleTpl(E const& operand, ImageDescriptorWorld const& operandDesc, ImageDescriptorWorld const& resultDesc,
              std::optional<DeformationPair> const& deformation = std::nullopt)
      : ResampleTpl(operand, Descriptors(count(operand), operandDesc), Descriptors(count(operand), resultDesc),
                    deformation ? Deformations(count(operand), deformation->first) : Deformations(),
                    deformation ? DeformationImages(count(operand), deformation->second) : DeformationImages()) {}
  /// Per image lists; a result list longer than the operand list is cut to its length.
  ResampleTpl(E const& operand, Descriptors operandDesc, Descriptors resultDesc, Deformations deformations,
              DeformationImages deformationImages)
      : m_operand(operand), m_resultDesc(std::move(resultDesc)), m_operandDesc(std::move(operandDesc)) {
    if constexpr (B) {
      m_deformations = std::move(deformations);
      m_deformationImages = std::move(deformationImages);
    }
    init();
  }
  ResampleTpl(ResampleTpl const& other)
      : ResampleTpl(other.m_operand, other.m_operandDesc, other.m_resultDesc, other.m_deformations,
                    other.m_deformationImages) {}
  // Member-wise assignment would assign the operand leaf, that is evaluate into the operand's image.
  ResampleTpl& operator=(ResampleTpl const&) = delete;

  // --- contract -------------------------------------------------------------------------------
  ImageDescriptor imgDesc() const override {
    return m_resultDesc.empty() ? ImageDescriptor() : ImageDescriptor(m_resultDesc.front().descriptor());
  }
  int numImgs() const override { return 1; }
  DeviceStrategy deviceStrategy() const override { return m_deformation ? CpuOnly : m_operand.deviceStrategy(); }
  PixelType valuePixelType() const { return m_operand.valuePixelType(); }

  // --- accessors -------------------------------------------------------------------------------
  GlExprInterface* operand() override { return &m_operand; }
  GlExprInterface const* operand() const override { return &m_operand; }
  E const& operandLeaf() const { return m_operand; }
  Descriptors const& operandDesc() const override { return m_operandDesc; }
  Descriptors const& resultDesc() const override { return m_resultDesc; }
  Deformations const& deformations() const override { return m_deformations; }
  DeformationImages const& sharedImagesForDeformation() const override { return m_deformationImages; }
  std::vector<Eigen::Matrix4d> const& pixelMaps() const override { return m_pixelMaps; }
  std::vector<Eigen::Matrix4d> const& resultPixelToWorld() const { return m_resultP2W; }
  std::vector<Eigen::Matrix4d> const& operandWorldToPixel() const { return m_operandW2P; }

  // --- GPU side --------------------------------------------------------------------------------
  std::string operandSampler() const override { return m_operand.glslName(); }
  bool operandInterpolates() const override { return m_operand.settings().filter != Nearest; }
  std::string operandValue(std::string const& sample) const override { return m_operand.valueOf(sample); }

  // --- level conversions -----------------------------------------------------------------------
  auto convertToSharedImgExpr(unsigned long i) const {
    if constexpr (kLevel == Level::Set) {
      auto e = m_operand.convertToSharedImgExpr(i);
      return ResampleTpl<decltype(e), B>(e, pick(m_operandDesc, i), pick(m_resultDesc, i), pick(m_deformations, i),
                                         pick(m_deformationImages, i));
    } else {
      return *this;
    }
  }
  template <typename P>
  auto convertToMemImgExpr() const {
    auto e = m_operand.template convertToMemImgExpr<P>();
    return ResampleTpl<decltype(e), B>(e, m_operandDesc, m_resultDesc, m_deformations, m_deformationImages);
  }
  template <typename Leaf>
  auto substituteVariable(Leaf const& leaf) const {
    auto e = m_operand.substituteVariable(leaf);
    return ResampleTpl<decltype(e), B>(e, m_operandDesc, m_resultDesc, m_deformations, m_deformationImages);
  }
  template <typename F>
  void forEachLeaf(F&& f) const {
    // The operand is read on its own grid: its memory must hold that grid, whatever the target's size.
    if constexpr (requires { f.relayout(std::size_t{}); }) m_operand.forEachLeaf(f.relayout(operandElements()));
    else m_operand.forEachLeaf(f);
  }

  // --- CPU evaluation --------------------------------------------------------------------------
  double eval(std::uint64_t, Position const& p) const {
    static_assert(kLevel == Level::Memory, "only memory-level trees are evaluated");
    double const x = p[0], y = p[1], z = p[2];
    double q[3];
    if constexpr (B) {
      if (m_deformation) {
        Eigen::Vector3d w = (m_toDeformation * Eigen::Vector4d(x, y, z, 1.0)).template head<3>();
        w += m_deformation->displacement(w);
        Eigen::Vector4d o = m_fromDeformation * w.homogeneous();
        q[0] = o[0];
        q[1] = o[1];
        q[2] = o[2];
      } else {
        mapPoint(x, y, z, q);
      }
    } else {
      mapPoint(x, y, z, q);
    }
    int const ix = nearestIndex(q[0], m_extent[0]);
    int const iy = nearestIndex(q[1], m_extent[1]);
    int const iz = nearestIndex(q[2], m_extent[2]);
    int const c = std::min(p[3], m_extent[3] - 1);
    std::uint64_t const index = ((std::uint64_t(iz) * m_extent[1] + iy) * m_extent[0] + ix) * m_extent[3] + c;
    return double(m_operand.eval(index, Position(ix, iy, iz, c)));
  }

private:
  static std::size_t count(E const& operand) { return std::size_t(std::max(1, operand.numImgs())); }
  template <typename V>
  static V pick(V const& list, unsigned long i) {
    if (list.size() <= 1) return list;
    return V(1, list[std::min<std::size_t>(i, list.size() - 1)]);
  }
  /// Nearest index, halves away from zero, clamped to [0, n - 1] (NaN gives 0).
  static int nearestIndex(double v, int n) {
    double const r = std::round(v);
    if (!(r > 0.0)) return 0;
    if (r >= double(n - 1)) return n - 1;
    return static_cast<int>(r);
  }
  void mapPoint(double x, double y, double z, double* q) const {
    // The first three rows only: the map is affine.
    for (int i = 0; i < 3; ++i) q[i] = m_map(i, 0) * x + m_map(i, 1) * y + m_map(i, 2) * z + m_map(i, 3);
  }
  /// Elements of the operand grid; without a voxel nothing can be read and the check refuses any memory.
  std::size_t operandElements() const {
    for (int e : m_extent)
      if (e < 1) return std::numeric_limits<std::size_t>::max();
    return std::size_t(m_extent[0]) * m_extent[1] * m_extent[2] * m_extent[3];
  }

  void init() {
    if (m_resultDesc.size() > m_operandDesc.size()) m_resultDesc.resize(m_operandDesc.size());
    for (std::size_t i = 0; i < m_resultDesc.size(); ++i) {
      ImageDescriptorWorld const& op = m_operandDesc[i];
      ImageDescriptorWorld& res = m_resultDesc[i];
      m_pixelMaps.push_back(pixelMap(op, res));
      m_resultP2W.push_back(res.pixelToWorldMatrix());
      m_operandW2P.push_back(op.worldToPixelMatrix());
      res.setPixelType(op.pixelType());
      res.setChannels(op.channels());
    }
    if (!m_pixelMaps.empty()) {
      ImageDescriptorWorld const& op = m_operandDesc.front();
      m_extent = {op.width(), op.height(), op.slices(), op.channels()};
      m_map = m_pixelMaps.front();
    }
    if constexpr (B) {
      if (!m_pixelMaps.empty() && !m_deformations.empty() && m_deformations.front() && !m_deformationImages.empty()) {
        ImageDescriptorWorld const space = m_deformationImages.front().get().descriptorWorld();
        m_deformation = m_deformations.front().get();
        m_toDeformation = space.worldToImageMatrix() * m_resultP2W.front();
        m_fromDeformation = m_operandW2P.front() * space.imageToWorldMatrix();
      }
    }
  }

  E m_operand;
  Descriptors m_resultDesc;
  Descriptors m_operandDesc;
  Deformations m_deformations;
  DeformationImages m_deformationImages;
  std::vector<Eigen::Matrix4d> m_pixelMaps;
  std::vector<Eigen::Matrix4d> m_resultP2W;
  std::vector<Eigen::Matrix4d> m_operandW2P;
  // CPU evaluation: the first image's map and operand grid (W, H, D, C; no voxel without descriptors).
  Eigen::Matrix4d m_map = Eigen::Matrix4d::Identity();
  std::array<int, 4> m_extent{0, 0, 0, 0};
  Deformation const* m_deformation = nullptr;  ///< B only: the first deformation, when there is one
  Eigen::Matrix4d m_toDeformation = Eigen::Matrix4d::Identity();    ///< result pixel -> its image space
  Eigen::Matrix4d m_fromDeformation = Eigen::Matrix4d::Identity();  ///< that image space -> operand pixel
};

}  // namespace Tessarin::ImageMath::internal
