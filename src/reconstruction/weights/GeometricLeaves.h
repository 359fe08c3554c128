#pragma once
// Image-expression leaves whose value follows from a projection set's geometry: the ray cosine, the
// short-scan and offset-detector redundancy weights (per detector pixel) and the field-of-view mask (per
// voxel of a volume). Each has a CPU value (reconstruction/weights/WeightFormulas.h) and a GLSL text that
// computes the same formula, so a tree holding them runs on either device.
//
// Frame binding: a leaf made from a set is unbound (frame -1) and describes the set by ratios of sums
// over its frames (and the mean principal point); converting a set-level tree to image i binds every leaf
// to frame i, which is how per-frame weighting (FDK) uses them.
//
// GLSL protocol: the leaves over one set and one bound frame share a geometry block named
// "ConeBeamGeometry<k>" (uniforms DetSrcProj[], DetVerRatio, InvDetSrcRatioSquared, DetSrcRatio, helper
// variables DetSrcProjMean, DetPos and InvDetSrcRatioSquaredVar); only the first leaf to claim the block
// declares and uploads it. Each leaf also has its own name ("ParkerWeights<k>", "WangWeights<k>",
// "CropFan<k>") for its own uniforms and variables. The per-frame values are uploaded by the leaf
// itself from the set's metadata at setArguments time.
#include "ImageMath/ExprBaseTpl.h"

#include "Lib/ImageDescriptorWorld.h"
#include "Lib/ImageMath/ExprInterface.h"
#include "Lib/ImageMath/GlExprInterface.h"
#include "reconstruction/weights/ProjectionGeometry.h"

#include <Eigen/Core>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

namespace Tessarin {
class SharedImageSet;
}

namespace Tessarin::CT {

/// Geometry values of a set as the leaves use them (frame >= 0: that frame, clamped to the set; -1: all
/// frames, ratios of sums). Detector offsets are in texture units.
struct LeafGeometry {
  std::vector<Eigen::Vector2d> principalPoints;  ///< per used frame (one when bound); never empty
  Eigen::Vector2d meanPrincipalPoint = Eigen::Vector2d::Constant(0.5);
  double detVerRatio = 0;            ///< height / width
  double invDetSrcRatioSquared = 0;  ///< (width / distance)^2
  double detSrcRatio = 0;            ///< distance / width
  double maxFanBeamAngle = 0;        ///< atan(0.5 width / distance)
};
LeafGeometry leafGeometry(SharedImageSet const& set, int frame);

namespace detail {

/// The shared part of the geometric leaves: naming, the geometry block and the upload of its values.
class GeometricLeafBase : public ImageMath::ExprInterface, public ImageMath::internal::GlExprInterface {
public:
  GeometricLeafBase(SharedImageSet const& set, int frame);

  // CPU contract: a constant-like leaf of one float channel.
  ImageDescriptor imgDesc() const override;
  int numImgs() const override { return 0; }
  ImageMath::DeviceStrategy deviceStrategy() const override { return ImageMath::Either; }
  PixelType valuePixelType() const { return PixelType::Float; }

  void tagAndAssignNames(ImageMath::internal::TagMap& tags, ImageMath::internal::CounterMap& counters,
                         std::string const& prefix) const override;
  void getUniformDefinitionList(std::string& out, std::vector<int> const& indices,
                                std::string const& prefix) const override;
  void getVariableDefinitionList(std::string& out, std::vector<int> const& indices,
                                 std::string const& prefix) const override;
  bool setArguments(GL::Program& program, std::vector<int> const& indices, std::string const& prefix) const override;
  std::vector<ImageMath::internal::GlExprInterface*> children() override { return {}; }
  std::vector<ImageMath::internal::GlExprInterface const*> children() const override { return {}; }

  SharedImageSet const& set() const { return *m_set; }
  int frame() const { return m_frame; }
  LeafGeometry const& geometry() const { return m_geom; }
  /// Name of the geometry block and of the leaf's own uniforms (after tagging).
  std::string const& geometryName() const { return m_geomName; }
  std::string const& ownName() const { return m_name; }
  bool declaresGeometry() const { return m_declaresGeom; }

protected:
  /// Re-binds to a frame (copies made by the image-level conversion).
  void bind(int frame);
  /// Detector position of pixel (x, y) minus the principal point, y scaled by DetVerRatio (as GDetPos).
  Eigen::Vector2d detPos(int x, int y) const;

  virtual char const* nameStem() const = 0;
  virtual void ownUniforms(std::string& out, std::string const& own) const = 0;
  virtual void ownVariables(std::string& out, std::string const& own, std::string const& geom) const = 0;
  virtual bool uploadOwn(GL::Program& program, std::string const& own) const = 0;
  /// Called after binding; leaves refresh the values derived from the geometry.
  virtual void updateDerived() {}
  std::string rename(std::string const& name, std::string const& prefix) const;
  /// The scan's per-frame angles and axis projections (shared by the copies bound to frames).
  void loadScan();
  /// Texture x of the axis projection minus the principal point: of the bound frame, or the means.
  double axisOffset() const;
  /// The frame's view angle (radians from the scan's first); 0 when unbound.
  double scanViewAngle() const;

  SharedImageSet const* m_set;
  std::shared_ptr<Weights::ScanFrames const> m_scan;
  int m_frame;
  int m_width = 1, m_height = 1;  // detector pixels (of frame 0)
  LeafGeometry m_geom;
  mutable std::string m_geomName = "uninitialized";
  mutable std::string m_name = "uninitialized";
  mutable std::string m_prefix;
  mutable bool m_declaresGeom = false;
};

}  // namespace detail

/// Cosine of the angle between a pixel's ray and the principal ray: inversesqrt(1 + (W/D)^2 |DetPos|^2).
class CosProjectionAngle : public ImageMath::ExprBaseTpl<CosProjectionAngle>, public detail::GeometricLeafBase {
public:
  static constexpr ImageMath::Level kLevel = ImageMath::Level::None;
  static constexpr bool kHasVariable = false;
  static constexpr bool kCpu = true;

  explicit CosProjectionAngle(SharedImageSet const& set, int frame = -1) : GeometricLeafBase(set, frame) {
    makeSquares();
  }
  using GeometricLeafBase::valuePixelType;

  std::string evalString(bool assignNames = false) const override;
  CosProjectionAngle convertToSharedImgExpr(unsigned long i) const;
  template <typename P>
  CosProjectionAngle convertToMemImgExpr() const { return *this; }
  template <typename Leaf>
  CosProjectionAngle substituteVariable(Leaf const&) const { return *this; }
  template <typename F>
  void forEachLeaf(F&& f) const { f(*this); }
  double eval(std::uint64_t, ImageMath::Position const& p) const {
    // The squares of detPos's two parts per column and per row: the same value as the formula, bit for bit.
    if (p[0] >= 0 && p[0] < m_width && p[1] >= 0 && p[1] < m_height) {
      double const* sq = m_squares->data();
      return 1.0 / std::sqrt(1.0 + m_geom.invDetSrcRatioSquared * (sq[p[0]] + sq[m_width + p[1]]));
    }
    return evalAnywhere(p);
  }

protected:
  char const* nameStem() const override { return "CosProjectionAngle"; }
  void updateDerived() override { makeSquares(); }
  void ownUniforms(std::string&, std::string const&) const override {}
  void ownVariables(std::string&, std::string const&, std::string const&) const override {}
  bool uploadOwn(GL::Program&, std::string const&) const override { return true; }

private:
  // Made when the leaf is made or bound, before any thread evaluates it; shared by its copies.
  void makeSquares();
  double evalAnywhere(ImageMath::Position const& p) const;
  std::shared_ptr<std::vector<double> const> m_squares;  // m_width column squares, then m_height row squares
};

/// Short-scan weight of a pixel: the frame's own view angle, the fan angle of the pixel's column measured
/// from the ray through the rotation axis; conjugate rays sum to 1. The scanned range and the fan (the wider
/// side of the detector as seen from the axis) are taken from the set when the leaf is made.
class ParkerWeights : public ImageMath::ExprBaseTpl<ParkerWeights>, public detail::GeometricLeafBase {
public:
  static constexpr ImageMath::Level kLevel = ImageMath::Level::None;
  static constexpr bool kHasVariable = false;
  static constexpr bool kCpu = true;

  explicit ParkerWeights(SharedImageSet const& set, int frame = -1);
  using GeometricLeafBase::valuePixelType;

  std::string evalString(bool assignNames = false) const override;
  ParkerWeights convertToSharedImgExpr(unsigned long i) const;
  template <typename P>
  ParkerWeights convertToMemImgExpr() const { return *this; }
  template <typename Leaf>
  ParkerWeights substituteVariable(Leaf const&) const { return *this; }
  template <typename F>
  void forEachLeaf(F&& f) const { f(*this); }
  double eval(std::uint64_t, ImageMath::Position const& p) const;

  double angleStep() const { return m_angleStep; }
  double angleDirection() const { return m_direction; }
  double overScan() const { return m_overScan; }
  double viewAngle() const { return scanViewAngle(); }
  double maxFanBeamAngle() const { return m_delta; }
  /// For a product with offset-detector weights of the same set: the value becomes this ray's short-scan
  /// share among the two measurements of its line divided by its offset-detector weight
  /// (Weights::pairedParkerWeight), so that the product's conjugate rays sum to 1.
  void setPairedWithOffsetDetector(bool paired);
  bool pairedWithOffsetDetector() const { return m_paired; }

protected:
  char const* nameStem() const override { return "ParkerWeights"; }
  void ownUniforms(std::string& out, std::string const& own) const override;
  void ownVariables(std::string& out, std::string const& own, std::string const& geom) const override;
  bool uploadOwn(GL::Program& program, std::string const& own) const override;
  void updateDerived() override;

private:
  double m_angleRange = 0;  // degrees, frozen when made
  double m_angleStep = 0, m_direction = 1, m_overScan = 0;
  double m_delta = 0;      // fan half-angle, frozen when made
  double m_axisAngle = 0;  // angle of the axis ray from the principal ray (of the bound frame)
  double m_thetaAngle = 0; // offset-detector band edge, for the paired form
  bool m_paired = false;
  // The weight depends on the column alone: one value per column, made when the leaf is made or bound
  // (before any thread evaluates it) and shared by its copies, so a frame costs one evaluation per column.
  void makeColumns();
  double column(int x) const;
  std::shared_ptr<std::vector<double> const> m_columns;
};

/// Offset-detector weight of a pixel: 1 outside the overlap band around the ray through the rotation axis
/// (as wide as the short side of the detector seen from the axis), a sine blend inside that makes the two
/// rays of one line sum to 1. The band is placed from where the axis projects, not from the principal
/// point: with the source beside the central ray the two differ.
class WangWeights : public ImageMath::ExprBaseTpl<WangWeights>, public detail::GeometricLeafBase {
public:
  static constexpr ImageMath::Level kLevel = ImageMath::Level::None;
  static constexpr bool kHasVariable = false;
  static constexpr bool kCpu = true;

  explicit WangWeights(SharedImageSet const& set, int frame = -1);
  using GeometricLeafBase::valuePixelType;

  std::string evalString(bool assignNames = false) const override;
  WangWeights convertToSharedImgExpr(unsigned long i) const;
  template <typename P>
  WangWeights convertToMemImgExpr() const { return *this; }
  template <typename Leaf>
  WangWeights substituteVariable(Leaf const&) const { return *this; }
  template <typename F>
  void forEachLeaf(F&& f) const { f(*this); }
  double eval(std::uint64_t, ImageMath::Position const& p) const;

  /// Signed distance from the axis projection to the mirror of the short edge, texture units (0: no band).
  double theta() const;
  /// The same as angles from the principal ray's side: the band edge and the axis ray.
  double thetaAngle() const { return m_thetaAngle; }
  double axisAngle() const { return m_axisAngle; }

protected:
  char const* nameStem() const override { return "WangWeights"; }
  void ownUniforms(std::string& out, std::string const& own) const override;
  void ownVariables(std::string& out, std::string const& own, std::string const& geom) const override;
  bool uploadOwn(GL::Program& program, std::string const& own) const override;
  void updateDerived() override;

private:
  double m_axisAngle = 0, m_thetaAngle = 0, m_theta = 0;
  // One value per column, as for ParkerWeights.
  std::shared_ptr<std::vector<double> const> m_columns;
};

/// A factor of its own for every frame, the same at every pixel: FDK's angular share of each frame of an
/// uneven scan. Unbound it is 1; bound to frame i, factors[i] (1 past the list's end).
class FrameFactor : public ImageMath::ExprBaseTpl<FrameFactor>, public detail::GeometricLeafBase {
public:
  static constexpr ImageMath::Level kLevel = ImageMath::Level::None;
  static constexpr bool kHasVariable = false;
  static constexpr bool kCpu = true;

  FrameFactor(SharedImageSet const& set, std::shared_ptr<std::vector<double> const> factors, int frame = -1);
  using GeometricLeafBase::valuePixelType;

  std::string evalString(bool assignNames = false) const override;
  FrameFactor convertToSharedImgExpr(unsigned long i) const;
  template <typename P>
  FrameFactor convertToMemImgExpr() const { return *this; }
  template <typename Leaf>
  FrameFactor substituteVariable(Leaf const&) const { return *this; }
  template <typename F>
  void forEachLeaf(F&& f) const { f(*this); }
  double eval(std::uint64_t, ImageMath::Position const&) const { return m_value; }
  double value() const { return m_value; }

protected:
  char const* nameStem() const override { return "FrameFactor"; }
  void ownUniforms(std::string& out, std::string const& own) const override;
  void ownVariables(std::string&, std::string const&, std::string const&) const override {}
  bool uploadOwn(GL::Program& program, std::string const& own) const override;
  void updateDerived() override;

private:
  std::shared_ptr<std::vector<double> const> m_factors;
  double m_value = 1.0;
};

/// Field-of-view mask of a volume (1 inside, 0 outside): the voxels inside the radius `radius` * half the
/// larger lateral extent around the rotation axis (0: no radial bound, negative: nothing) and inside the
/// cone the detector's top and bottom edges see (by `mode`, Weights::CropFanMode).
class CropFan : public ImageMath::ExprBaseTpl<CropFan>, public detail::GeometricLeafBase {
public:
  static constexpr ImageMath::Level kLevel = ImageMath::Level::None;
  static constexpr bool kHasVariable = false;
  static constexpr bool kCpu = true;

  CropFan(SharedImageSet const& projections, ImageDescriptorWorld const& volume, int mode, double radius);
  using GeometricLeafBase::valuePixelType;

  std::string evalString(bool assignNames = false) const override;
  CropFan convertToSharedImgExpr(unsigned long) const { return *this; }
  template <typename P>
  CropFan convertToMemImgExpr() const { return *this; }
  template <typename Leaf>
  CropFan substituteVariable(Leaf const&) const { return *this; }
  template <typename F>
  void forEachLeaf(F&& f) const { f(*this); }
  double eval(std::uint64_t, ImageMath::Position const& p) const;

  /// False when the trajectory fixes no centre (fewer than two non-parallel central rays); the mask is
  /// then 0 everywhere.
  bool valid() const { return m_valid; }
  Eigen::Matrix4d const& matrixWorldToGeometryCenter() const { return m_worldToCenter; }
  double srcPatDist() const { return m_srcPatDist; }
  double phiMin() const { return m_phiMin; }
  double phiMax() const { return m_phiMax; }
  double cropRadius() const { return m_cropRadius; }
  /// The mask at a world point.
  double valueAtWorld(Eigen::Vector3d const& world) const;

protected:
  char const* nameStem() const override { return "CropFan"; }
  void ownUniforms(std::string& out, std::string const& own) const override;
  void ownVariables(std::string& out, std::string const& own, std::string const& geom) const override;
  bool uploadOwn(GL::Program& program, std::string const& own) const override;

private:
  int m_mode;
  double m_radius;
  bool m_valid = false;
  Eigen::Matrix4d m_worldToCenter = Eigen::Matrix4d::Identity();
  Eigen::Matrix4d m_textureToWorld = Eigen::Matrix4d::Identity();
  Eigen::Vector3i m_volumeSize = Eigen::Vector3i::Ones();
  double m_srcPatDist = 0, m_phiMin = 0, m_phiMax = 0, m_cropRadius = 0;
};

}  // namespace Tessarin::CT
