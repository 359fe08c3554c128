#pragma once
// GPU-side interface of every expression node: the GLSL text of its value, the naming of its leaves, the
// declarations and uploads its text needs, and its children.
//
// GLSL value convention: the text of a node with n channels is an expression of type float (n = 1), vec2,
// vec3 or vec4; an int constant may appear as int where GLSL converts it implicitly. The program that uses
// the text defines, before the expression:
//   ivec3 imgmathPos;    the target pixel (x, y, slice)
//   vec3  imgmathCoord;  normalised texture coordinate of that pixel's centre
//   vec4  varval;        the consumer's value a Variable stands for (only where Variables occur)
// `GlExpr` assembles such a program text from a tree.
#include "Lib/ImageMath/DeviceStrategy.h"

#include <Eigen/Core>

#include <cstddef>
#include <functional>
#include <string>
#include <typeindex>
#include <unordered_map>
#include <variant>
#include <vector>

namespace Tessarin::GL {
class Program;
}

namespace Tessarin::ImageMath {

class ExprInterface;

namespace internal {

/// Identifies a leaf by what it reads: leaves with equal indices share one GLSL name (and one uniform).
struct TaggingIndex {
  void const* address = nullptr;
  std::string detail;  ///< sampling configuration of image leaves; empty for constants
  bool operator==(TaggingIndex const&) const = default;
};

struct TaggingIndexHash {
  std::size_t operator()(TaggingIndex const& t) const {
    return std::hash<void const*>()(t.address) ^ (std::hash<std::string>()(t.detail) * 31u);
  }
};

using TagMap = std::unordered_map<TaggingIndex, std::string, TaggingIndexHash>;
/// Per leaf kind, the next number of a name.
using CounterMap = std::unordered_map<std::type_index, int>;

/// GLSL type holding n channels: "float", "vec2", "vec3", "vec4"; "" for any other count.
std::string glslType(int channels);
/// Swizzle taking the first n channels of a vec4: ".r", ".rg", ".rgb", "" (4); "" for other counts.
std::string glslSwizzle(int channels);

/// A uniform value of a leaf, handed to the GL layer's uploader.
using UniformValue = std::variant<int, float, double, Eigen::Vector2d, Eigen::Vector3d, Eigen::Vector2f,
                                  Eigen::Vector3f, Eigen::Vector4f, Eigen::Matrix4f>;
/// Sets a uniform of a compiled program; installed by the GL side of the runtime (this library does not
/// link the GL layer). Returns false when the program has no such uniform.
using UniformUploader = bool (*)(GL::Program& program, std::string const& name, UniformValue const& value);
void setUniformUploader(UniformUploader uploader);
/// False (nothing uploaded) while no uploader is installed.
bool uploadUniform(GL::Program& program, std::string const& name, UniformValue const& value);

/// How a node reads one of its children, for the GPU's layout checks (the CPU reads each child the same way).
enum class ChildLayout : int {
  Inherited = 0,    ///< at the node's own element indices: the target's size and channel layout
  OwnChannels = 1,  ///< in the child's own channel layout, at the target's size
  OwnGrid = 2,      ///< on the child's own grid, whatever its size (resampling)
};

class GlExprInterface {
public:
  virtual ~GlExprInterface() = default;

  /// GLSL text of the node's value; with assignNames true the subtree's leaves are named first.
  virtual std::string evalString(bool assignNames = false) const = 0;
  /// Gives every leaf of the subtree its GLSL name; identical leaves (equal TaggingIndex) share one.
  virtual void tagAndAssignNames(TagMap& tags, CounterMap& counters, std::string const& prefix) const = 0;
  /// Appends the uniform declarations of the subtree (only the leaf that owns a name declares it).
  virtual void getUniformDefinitionList(std::string& out, std::vector<int> const& indices,
                                        std::string const& prefix) const = 0;
  /// Appends GLSL statements defining helper variables the subtree's text refers to.
  virtual void getVariableDefinitionList(std::string& out, std::vector<int> const& indices,
                                         std::string const& prefix) const = 0;
  /// Uploads the subtree's values to a compiled program; names given under another prefix are rewritten.
  virtual bool setArguments(GL::Program& program, std::vector<int> const& indices,
                            std::string const& prefix) const = 0;
  virtual std::vector<GlExprInterface*> children() = 0;
  virtual std::vector<GlExprInterface const*> children() const = 0;
  /// Texture filter and wrap of image leaves; true when something changed. Nodes keep these defaults.
  virtual bool setMagFilter(MagFilter) { return false; }
  virtual bool setWrap(Wrap) { return false; }

  /// Nodes that only forward to their one child (device-strategy wrappers, type-erased wrappers).
  virtual bool isPassThrough() const { return false; }
  /// The image set, image or memory image an image leaf reads; null for every other node.
  virtual void const* imageSource() const { return nullptr; }
  /// True for image leaves whose pixel type is decided at run time.
  virtual bool isRuntimeTypedLeaf() const { return false; }
  /// Image leaves reading stored values without the intensity mapping.
  virtual bool isRawLeaf() const { return false; }
  /// Image leaves that are offset views (blocks).
  virtual bool isBlockLeaf() const { return false; }
  /// Whether the node reads the image through something that is not among its children (a mask's own
  /// expression); in-place detection relies on it.
  virtual bool readsImageBesidesChildren(void const* /*image*/) const { return false; }
  /// How this node reads `child`; nodes that re-index their operands override it.
  virtual ChildLayout childLayout(GlExprInterface const& /*child*/) const { return ChildLayout::Inherited; }

  /// The CPU interface of the same node.
  ExprInterface const* exprInterface() const;
  ExprInterface* exprInterface();
  /// Sets the filter on every leaf of the tree; true when any leaf changed.
  bool setMagFilterRecursive(MagFilter filter);
};

/// GPU half of nodes made of their children: naming, declarations and uploads are the children's, in
/// order. A node gives its text and children() const, and overrides what it adds of its own.
class CompositeGl : public GlExprInterface {
public:
  void tagAndAssignNames(TagMap& tags, CounterMap& counters, std::string const& prefix) const override;
  void getUniformDefinitionList(std::string& out, std::vector<int> const& indices,
                                std::string const& prefix) const override;
  void getVariableDefinitionList(std::string& out, std::vector<int> const& indices,
                                 std::string const& prefix) const override;
  bool setArguments(GL::Program& program, std::vector<int> const& indices, std::string const& prefix) const override;
  std::vector<GlExprInterface*> children() override;
  std::vector<GlExprInterface const*> children() const override = 0;
};

/// GPU half of leaves that name, declare and upload nothing (placeholders, fixed texts).
class PlainLeafGl : public GlExprInterface {
public:
  void tagAndAssignNames(TagMap&, CounterMap&, std::string const&) const override {}
  void getUniformDefinitionList(std::string&, std::vector<int> const&, std::string const&) const override {}
  void getVariableDefinitionList(std::string&, std::vector<int> const&, std::string const&) const override {}
  bool setArguments(GL::Program&, std::vector<int> const&, std::string const&) const override { return false; }
  std::vector<GlExprInterface*> children() override { return {}; }
  std::vector<GlExprInterface const*> children() const override { return {}; }
};

/// A GLSL name given under `from` as it reads in a program built under `to` (names are prefix-qualified).
std::string renamed(std::string const& name, std::string const& from, std::string const& to);

}  // namespace internal
}  // namespace Tessarin::ImageMath
