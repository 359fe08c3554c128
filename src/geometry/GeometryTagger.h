#pragma once
// Per-frame geometry uniforms of the geometry-dependent expression leaves (projective weights, fan
// cropping). All leaves over one projection set in one expression share one GeometryTagger: each leaf
// registers the uniforms and derived shader variables it needs on it, and only the leaf that created the
// tagger declares and uploads them, so every declaration appears once in the generated program.
// Names: uniforms are "<prefix>ConeBeamGeometry<n><name>", a name ending in "[]" declaring an array with
// one entry per frame of the pass; derived variables are "ConeBeamGeometry<n><name>" (no prefix).
// Declarations come in byte-wise name order. Tests: tests/geometry/GeometryTaggerTest.cpp.
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "Lib/ImageMath/GlExprInterface.h"

namespace Tessarin {
class SharedImageSet;
namespace GL {
class Program;
}
}  // namespace Tessarin

namespace Tessarin::CT {

class GeometryTagger {
public:
  /// Uploads one uniform: (program, set, full uniform name, frame indices of the pass).
  using UniformSetter =
      std::function<void(GL::Program&, SharedImageSet const&, std::string const&, std::vector<int> const&)>;
  /// GLSL initial value of a derived variable: (tagger name, prefix, frame indices).
  using VariableExpression =
      std::function<std::string(std::string const&, std::string const&, std::vector<int> const&)>;

  /// Empty; named "ConeBeamGeometry<counter>".
  GeometryTagger(SharedImageSet const* set, int counter);

  /// Registrations of a name replace earlier ones.
  void addUniform(std::string const& name, std::string const& glslType, UniformSetter setter) const;
  void addVariable(std::string const& name, std::string const& glslType, VariableExpression expression) const;

  void getUniformDefinitionList(std::string& out, std::vector<int> const& indices, std::string const& prefix) const;
  void getVariableDefinitionList(std::string& out, std::vector<int> const& indices, std::string const& prefix) const;
  /// Calls every setter with the registered name (an array name keeps its "[]"); true.
  bool setArguments(GL::Program& program, std::string const& prefix, std::vector<int> const& indices) const;

  std::string const& name() const { return m_name; }
  SharedImageSet const* set() const { return m_set; }

private:
  SharedImageSet const* m_set = nullptr;
  mutable std::map<std::string, UniformSetter> m_uniformSetters;
  mutable std::map<std::string, std::string> m_uniformTypes;
  mutable std::map<std::string, std::string> m_variableTypes;
  mutable std::map<std::string, VariableExpression> m_variableExpressions;
  std::string m_name;
};

/// GPU base of the leaves whose shader text depends on the per-frame geometry of a projection set.
/// A deriving leaf's tagAndAssignNames calls this one first, then registers its names on tagger(); its
/// declaration, definition and upload members forward here.
class ProjectiveGeometryImageMathLeaf : public ImageMath::internal::GlExprInterface {
public:
  explicit ProjectiveGeometryImageMathLeaf(SharedImageSet const& set) : m_set(&set) {}
  ProjectiveGeometryImageMathLeaf(ProjectiveGeometryImageMathLeaf const& other)
      : ImageMath::internal::GlExprInterface(other), m_set(other.m_set) {}
  ProjectiveGeometryImageMathLeaf& operator=(ProjectiveGeometryImageMathLeaf const&) = delete;
  ~ProjectiveGeometryImageMathLeaf() override = default;

  /// Finds the set's tagger among the ones made earlier in this pass, or creates it (numbered by the
  /// counter of GeometryTagger), and takes its name. The prefix is not used.
  void tagAndAssignNames(ImageMath::internal::TagMap& tags, ImageMath::internal::CounterMap& counters,
                         std::string const& prefix) const override;
  /// Only the leaf that created the tagger declares, defines and uploads.
  void getUniformDefinitionList(std::string& out, std::vector<int> const& indices,
                                std::string const& prefix) const override;
  void getVariableDefinitionList(std::string& out, std::vector<int> const& indices,
                                 std::string const& prefix) const override;
  /// False for a leaf that does not own its tagger.
  bool setArguments(GL::Program& program, std::vector<int> const& indices, std::string const& prefix) const override;

  SharedImageSet const& set() const { return *m_set; }
  /// The tagger in use after tagAndAssignNames (null before).
  GeometryTagger const* tagger() const { return m_tagger; }
  /// The tagger's name after tagAndAssignNames.
  std::string const& taggerName() const { return m_name; }

private:
  SharedImageSet const* m_set;
  mutable std::optional<GeometryTagger> m_ownTagger;
  mutable GeometryTagger const* m_tagger = nullptr;
  mutable std::string m_name;
};

}  // namespace Tessarin::CT
