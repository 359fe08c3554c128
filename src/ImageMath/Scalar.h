/*
 * Puts constants into expression trees, giving each leaf a CPU value through eval() and a GLSL
 * uniform through a shared CRTP base. The GPU side depends on order: tagAndAssignNames() picks the
 * uniform's name and decides which leaf declares it, and only then do evalString(),
 * getUniformDefinitionList() and setArguments() yield matching text and uploads. These steps
 * communicate through mutable members of the leaf, so tagging again overwrites the earlier result.
 * The base calls back into the derived leaf for the address, type and value of its constant.
 */
#pragma once
// Constant leaves: Scalar<T> (T = double, float, int, or double& for a caller-owned variable read at
// evaluation and upload time) and ChannelWiseScalar<T, N> (one value per channel; N = -1: size at run
// time). On the GPU each becomes a uniform; leaves over the same value (the same variable for double&)
// share one. Tested in tests/ImageMath/LeafTest and GlslTest.
#include "ImageMath/ExprBaseTpl.h"

#include "Lib/ImageMath/ExprInterface.h"
#include "Lib/ImageMath/GlExprInterface.h"
#include "Lib/ImageMath/Runtime.h"

#include <algorithm>
#include <cctype>
#include <optional>
#include <string>
#include <typeinfo>
#include <vector>

namespace Tessarin::ImageMath {
namespace internal {

/// Type-information name of T without white space ("d" for double).
template <typename T>
std::string compactTypeName() {
  std::string s = typeid(T).name();
  // The name becomes part of a GLSL identifier, which cannot contain spaces. The unsigned char
  // parameter matters because std::isspace is undefined for negative char values.
  s.erase(std::remove_if(s.begin(), s.end(), [](unsigned char c) { return std::isspace(c); }), s.end());
  return s;
}

/// GPU half of the constant leaves. Leaf provides valueAddress(), uniformType(), uniformValue(), and the
/// types CounterKey and ValueType.
template <typename Leaf>
class ScalarGl : public GlExprInterface {
public:
  // With assignNames the leaf is first tagged on its own under an empty prefix; otherwise the name
  // from the last tagging is returned, or "uninitialized" if there was none.
  std::string evalString(bool assignNames = false) const override {
    if (assignNames) tagAndAssignNamesHelper(*this, "");
    return m_name;
  }
  void tagAndAssignNames(TagMap& tags, CounterMap& counters, std::string const& prefix) const override {
    Leaf const& leaf = static_cast<Leaf const&>(*this);
    // Identity is the address of the value, not its content: two Scalar<double> leaves that both
    // hold 2.0 get two uniforms, while leaves bound to one double variable get one.
    TaggingIndex key{leaf.valueAddress(), {}};
    m_prefix = prefix;
    if (auto it = tags.find(key); it != tags.end()) {
      m_name = it->second;
      // Another leaf already declares this uniform; a second declaration or upload from here would
      // be redundant.
      m_declares = false;
      return;
    }
    m_declares = true;
    // The counter belongs to CounterKey, not to the exact leaf type, because Scalar<double> and
    // Scalar<double&> build names from the same stem and type name. With type name "d", no prefix
    // and a counter at 0, one of each gives scalard0 and scalard1; separate counters would give
    // scalard0 twice.
    int& count = counters[typeid(typename Leaf::CounterKey)];
    m_name = prefix + Leaf::kNameStem + compactTypeName<typename Leaf::ValueType>() + std::to_string(count++);
    tags[key] = m_name;
  }
  void getUniformDefinitionList(std::string& out, std::vector<int> const&, std::string const&) const override {
    if (m_declares) out += "uniform " + static_cast<Leaf const&>(*this).uniformType() + " " + m_name + ";\n";
  }
  void getVariableDefinitionList(std::string&, std::vector<int> const&, std::string const&) const override {}
  bool setArguments(GL::Program& program, std::vector<int> const&, std::string const& prefix) const override {
    if (!m_declares) return false;
    // m_name was built with the tagging prefix, so both prefixes are needed to find the name used
    // at upload.
    std::string name = renamed(m_name, m_prefix, prefix);
    // An empty value skips the upload, yet the result stays true: it reports that this leaf
    // declares a uniform.
    if (auto value = static_cast<Leaf const&>(*this).uniformValue()) uploadUniform(program, name, *value);
    return true;
  }
  std::vector<GlExprInterface*> children() override { return {}; }
  std::vector<GlExprInterface const*> children() const override { return {}; }

  std::string const& glslName() const { return m_name; }
  bool declaresUniform() const { return m_declares; }

private:
  // Mutable because tagging runs on const trees; copying a leaf copies this state too.
  mutable std::string m_name = "uninitialized";
  mutable std::string m_prefix;
  mutable bool m_declares = false;
};

}  // namespace internal

template <typename T>
class Scalar : public ExprBaseTpl<Scalar<T>>, public ExprInterface, public internal::ScalarGl<Scalar<T>> {
public:
  using ValueType = std::remove_cvref_t<T>;
  using CounterKey = Scalar<ValueType>;
  static_assert(std::is_same_v<ValueType, double> || std::is_same_v<ValueType, float> ||
                    std::is_same_v<ValueType, int>,
                "Scalar holds double, float, int or double&");
  static constexpr Level kLevel = Level::None;
  static constexpr bool kHasVariable = false;
  static constexpr bool kCpu = true;
  static constexpr char const* kNameStem = "scalar";

  explicit Scalar(T value) : m_value(value) {}

  ImageDescriptor imgDesc() const override {
    return ImageDescriptor(Utils::imageTypeId<ValueType>(), 1, 1, 1, 1);
  }
  int numImgs() const override { return 0; }
  DeviceStrategy deviceStrategy() const override { return Either; }
  PixelType valuePixelType() const { return Utils::imageTypeId<ValueType>(); }

  // There is no image to select, so conversion is a plain copy; a double& copy still refers to the
  // caller's variable.
  Scalar convertToSharedImgExpr(unsigned long) const { return *this; }
  template <typename P>
  Scalar convertToMemImgExpr() const { return *this; }
  template <typename Leaf>
  Scalar substituteVariable(Leaf const&) const { return *this; }
  template <typename F>
  void forEachLeaf(F&& f) const { f(*this); }

  double eval(std::uint64_t, Position const&) const { return static_cast<double>(m_value); }
  ValueType value() const { return m_value; }

  void const* valueAddress() const { return &m_value; }
  std::string uniformType() const { return std::is_same_v<ValueType, int> ? "int" : "float"; }
  std::optional<internal::UniformValue> uniformValue() const { return internal::UniformValue(m_value); }

private:
  // For T = double& this is a reference: eval() and uniformValue() see later changes,
  // valueAddress() gives the caller's variable, and that variable must outlive the leaf and its
  // copies.
  T m_value;
};

template <typename T, int N>
class ChannelWiseScalar : public ExprBaseTpl<ChannelWiseScalar<T, N>>,
                          public ExprInterface,
                          public internal::ScalarGl<ChannelWiseScalar<T, N>> {
public:
  using ValueType = T;
  using CounterKey = ChannelWiseScalar<T, -1>;
  using Storage = std::conditional_t<N < 0, std::vector<T>, Eigen::Matrix<T, (N < 0 ? 1 : N), 1>>;
  static constexpr Level kLevel = Level::None;
  static constexpr bool kHasVariable = false;
  static constexpr bool kCpu = true;
  static constexpr char const* kNameStem = "channelWiseScalar";

  explicit ChannelWiseScalar(Storage values) : m_values(std::move(values)) {}

  int size() const { return static_cast<int>(m_values.size()); }
  ImageDescriptor imgDesc() const override { return ImageDescriptor(Utils::pixelTypeId<T>(), 1, 1, 1, size()); }
  int numImgs() const override { return 0; }
  DeviceStrategy deviceStrategy() const override { return Either; }
  PixelType valuePixelType() const { return Utils::pixelTypeId<T>(); }

  ChannelWiseScalar convertToSharedImgExpr(unsigned long) const { return *this; }
  template <typename P>
  ChannelWiseScalar convertToMemImgExpr() const { return *this; }
  template <typename Leaf>
  ChannelWiseScalar substituteVariable(Leaf const&) const { return *this; }
  template <typename F>
  void forEachLeaf(F&& f) const { f(*this); }

  // Only the channel of the position counts; it must be below size().
  double eval(std::uint64_t, Position const& p) const { return static_cast<double>(m_values[p[3]]); }
  Storage const& values() const { return m_values; }

  // Address of the container member, not of its elements, so every copy of the leaf has its own
  // tagging key.
  void const* valueAddress() const { return &m_values; }
  std::string uniformType() const { return size() == 1 ? "float" : "vec" + std::to_string(size()); }
  std::optional<internal::UniformValue> uniformValue() const {
    // Fixed sizes 2 and 3 are handed over as double vectors; the other cases choose a float type
    // by the run-time size.
    if constexpr (N == 2) return internal::UniformValue(Eigen::Vector2d(m_values[0], m_values[1]));
    else if constexpr (N == 3) return internal::UniformValue(Eigen::Vector3d(m_values[0], m_values[1], m_values[2]));
    else {
      switch (size()) {
        case 1: return internal::UniformValue(float(m_values[0]));
        case 2: return internal::UniformValue(Eigen::Vector2f(m_values[0], m_values[1]));
        case 3: return internal::UniformValue(Eigen::Vector3f(m_values[0], m_values[1], m_values[2]));
        case 4: return internal::UniformValue(Eigen::Vector4f(m_values[0], m_values[1], m_values[2], m_values[3]));
      }
      // Reached for size 0 or more than 4 values, where no uniform value is built and
      // setArguments() uploads nothing.
      return std::nullopt;
    }
  }

private:
  Storage m_values;
};

// Defined here because it needs the complete ChannelWiseScalar. The factors are copied into the
// leaf, so the caller's vector may go away; factors {2, 0.5} scale channel 0 by 2 and channel 1 by
// 0.5.
template <typename Self>
auto ExprBaseTpl<Self>::operator*(std::vector<float> const& factors) const {
  return binary<ImgOps::mult>(ChannelWiseScalar<float, -1>(factors));
}

}  // namespace Tessarin::ImageMath
