#pragma once
// Coordinates leaf: per pixel the coordinates (x, y, z, 1) of an image or of each image of a set, as four
// channels. Every kind is affine in the pixel index, so each image keeps one 4x4 matrix from (x, y, z, 1):
//   Pixel:   the pixel index;
//   Texture: (index + 0.5) times per-axis factors (1 / extent by default: normalised texture coordinates);
//   Image:   spacing * (index - extent / 2 + 0.5), the metric position relative to the image centre;
//   World:   the image position mapped by the image's image-to-world matrix.
// The projection form (makeCoordinates with a 4-vector v) is one channel: v . (coordinates, 1), per image
// folded into one row applied to (x, y, z, 1), so a plane distance or a ramp costs one dot product.
// Tests: tests/ImageMath/CoordinatesTest.
#include "ImageMath/Array.h"
#include "ImageMath/ExprBaseTpl.h"

#include "Lib/ImageMath/ExprInterface.h"
#include "Lib/ImageMath/GlExprInterface.h"
#include "Lib/ImageMath/Runtime.h"

#include <Eigen/Dense>

#include <optional>
#include <vector>

namespace Tessarin::ImageMath {

enum class CoordinateType : int { World = 0, Image = 1, Texture = 2, Pixel = 3 };

namespace internal {

/// The per-image data of a coordinates leaf.
struct CoordinatesImpl {
  std::vector<ImageDescriptor> descriptors;
  CoordinateType type = CoordinateType::Image;
  std::vector<Eigen::Matrix4d> matrices;  ///< per image: (x, y, z, 1) -> coordinates
  std::vector<Eigen::Vector4d> rows;      ///< per image, with the flag: v^T * matrix
  Eigen::Vector4d projection = Eigen::Vector4d::Zero();  ///< v of the projection form
  bool flag = false;                                      ///< projection form: one channel, v . coordinates

  /// Adds one image's data.
  void add(ImageDescriptor const& d, Eigen::Matrix4d const& imageToWorld) {
    descriptors.push_back(d);
    matrices.push_back(matrixFor(d, type, imageToWorld));
    rows.push_back(matrices.back().transpose() * projection);
  }

  /// The matrix of one image of the given descriptor; `imageToWorld` is used by World only.
  static Eigen::Matrix4d matrixFor(ImageDescriptor const& d, CoordinateType type,
                                   Eigen::Matrix4d const& imageToWorld = Eigen::Matrix4d::Identity()) {
    Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
    Eigen::Vector3d extent(d.width(), d.height(), d.slices());
    if (type == CoordinateType::Pixel) return m;
    if (type == CoordinateType::Texture) {
      for (int i = 0; i < 3; ++i) {
        m(i, i) = 1.0 / std::max(1.0, extent[i]);
        m(i, 3) = 0.5 * m(i, i);
      }
      return m;
    }
    for (int i = 0; i < 3; ++i) {
      m(i, i) = d.spacing()[i];
      m(i, 3) = d.spacing()[i] * (0.5 - extent[i] / 2.0);
    }
    return type == CoordinateType::World ? Eigen::Matrix4d(imageToWorld * m) : m;
  }
};

class CoordinatesGl : public GlExprInterface {
public:
  std::string evalString(bool assignNames = false) const override {
    if (assignNames) tagAndAssignNamesHelper(*this, "");
    if (projectionForm()) return "dot(" + m_name + "[0], vec4(vec3(imgmathPos), 1.0))";
    return "(" + m_name + " * vec4(vec3(imgmathPos), 1.0))";
  }
  void tagAndAssignNames(TagMap& tags, CounterMap& counters, std::string const& prefix) const override {
    TaggingIndex key{this, "coordinates"};
    m_prefix = prefix;
    m_declares = true;
    int& count = counters[typeid(CoordinatesGl)];
    m_name = prefix + "coordinates" + std::to_string(count++);
    tags[key] = m_name;
  }
  void getUniformDefinitionList(std::string& out, std::vector<int> const&, std::string const&) const override {
    if (m_declares) out += "uniform mat4 " + m_name + ";\n";
  }
  void getVariableDefinitionList(std::string&, std::vector<int> const&, std::string const&) const override {}
  bool setArguments(GL::Program& program, std::vector<int> const&, std::string const& prefix) const override {
    if (!m_declares) return false;
    uploadUniform(program, renamed(m_name, m_prefix, prefix), UniformValue(Eigen::Matrix4f(matrix().template cast<float>())));
    return true;
  }
  std::vector<GlExprInterface*> children() override { return {}; }
  std::vector<GlExprInterface const*> children() const override { return {}; }

protected:
  /// The matrix uploaded; in the projection form its first column holds the row.
  virtual Eigen::Matrix4d matrix() const = 0;
  virtual bool projectionForm() const = 0;

private:
  mutable std::string m_name = "uninitialized";
  mutable std::string m_prefix;
  mutable bool m_declares = false;
};

}  // namespace internal

template <typename I>
class Coordinates : public ExprBaseTpl<Coordinates<I>>, public ExprInterface, public internal::CoordinatesGl {
public:
  using BareImage = std::remove_const_t<I>;
  static constexpr Level kLevel = internal::LeafTraits<BareImage>::level;
  static constexpr bool kHasVariable = false;
  static constexpr bool kCpu = true;

  explicit Coordinates(internal::CoordinatesImpl impl) : m_impl(std::move(impl)) {}

  ImageDescriptor imgDesc() const override {
    ImageDescriptor d = m_impl.descriptors.empty() ? ImageDescriptor() : m_impl.descriptors.front();
    d.setChannels(m_impl.flag ? 1 : 4);
    d.setPixelType(PixelType::Float);
    return d;
  }
  int numImgs() const override { return static_cast<int>(m_impl.descriptors.size()); }
  DeviceStrategy deviceStrategy() const override { return Either; }
  PixelType valuePixelType() const { return PixelType::Double; }
  internal::CoordinatesImpl const& impl() const { return m_impl; }

  auto convertToSharedImgExpr(unsigned long i) const {
    if constexpr (kLevel == Level::Set) {
      internal::CoordinatesImpl one = m_impl;
      std::size_t k = m_impl.descriptors.size() == 1 ? 0 : std::min<std::size_t>(i, m_impl.descriptors.size() - 1);
      if (!m_impl.descriptors.empty()) {
        one.descriptors = {m_impl.descriptors[k]};
        one.matrices = {m_impl.matrices[k]};
        one.rows = {m_impl.rows[k]};
      }
      return Coordinates<SharedImage const>(one);
    } else {
      return *this;
    }
  }
  template <typename P>
  auto convertToMemImgExpr() const {
    if constexpr (kLevel == Level::Image) return Coordinates<TypedImage<P> const>(m_impl);
    else return *this;
  }
  template <typename Leaf>
  Coordinates substituteVariable(Leaf const&) const { return *this; }
  template <typename F>
  void forEachLeaf(F&&) const {}

  double eval(std::uint64_t, Position const& p) const {
    if (m_impl.flag) {
      Eigen::Vector4d const& r = m_impl.rows.front();
      return r[0] * p[0] + r[1] * p[1] + r[2] * p[2] + r[3];
    }
    Eigen::Matrix4d const& m = m_impl.matrices.front();
    int row = std::min(p[3], 3);
    return m(row, 0) * p[0] + m(row, 1) * p[1] + m(row, 2) * p[2] + m(row, 3);
  }

protected:
  Eigen::Matrix4d matrix() const override {
    if (m_impl.matrices.empty()) return Eigen::Matrix4d::Identity();
    if (!m_impl.flag) return m_impl.matrices.front();
    Eigen::Matrix4d m = Eigen::Matrix4d::Zero();
    m.col(0) = m_impl.rows.front();
    return m;
  }
  bool projectionForm() const override { return m_impl.flag; }

private:
  internal::CoordinatesImpl m_impl;
};

namespace internal {
/// The data of a coordinates leaf over the images; with `v` the projection form.
inline CoordinatesImpl coordinatesOf(std::vector<SharedImage const*> const& images, CoordinateType type,
                                     std::optional<Eigen::Vector4d> const& v = std::nullopt) {
  CoordinatesImpl impl;
  impl.type = type;
  impl.flag = v.has_value();
  if (v) impl.projection = *v;
  for (SharedImage const* image : images) impl.add(image->descriptor(), image->matrix().inverse());
  return impl;
}
inline std::vector<SharedImage const*> imagesOf(SharedImageSet const& set) {
  std::vector<SharedImage const*> images;
  for (int i = 0; i < host::imageCount(set); ++i) images.push_back(host::imageAt(set, i));
  return images;
}
}  // namespace internal

/// Coordinates of the pixels of an image.
inline Coordinates<SharedImage const> makeCoordinates(SharedImage const& image, CoordinateType type) {
  return Coordinates<SharedImage const>(internal::coordinatesOf({&image}, type));
}
/// Coordinates of the pixels of every image of a set.
inline Coordinates<SharedImageSet const> makeCoordinates(SharedImageSet const& set, CoordinateType type) {
  return Coordinates<SharedImageSet const>(internal::coordinatesOf(internal::imagesOf(set), type));
}
/// One channel: v . (coordinates of the type, 1) at every pixel of the image.
inline Coordinates<SharedImage const> makeCoordinates(SharedImage const& image, CoordinateType type,
                                                      Eigen::Vector4d const& v) {
  return Coordinates<SharedImage const>(internal::coordinatesOf({&image}, type, v));
}
/// One channel: v . (coordinates of the type, 1) at every pixel of every image of the set.
inline Coordinates<SharedImageSet const> makeCoordinates(SharedImageSet const& set, CoordinateType type,
                                                         Eigen::Vector4d const& v) {
  return Coordinates<SharedImageSet const>(internal::coordinatesOf(internal::imagesOf(set), type, v));
}

}  // namespace Tessarin::ImageMath
