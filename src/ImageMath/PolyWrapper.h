/*
 * Bridges compile-time trees and virtual calls: each override forwards to the stored tree, whose
 * type is known inside the wrapper. Operations that change the tree's type wrap their result in a
 * new PolyWrapper, so callers keep seeing ExprBase. Evaluation is double dispatch: the caller
 * picks the overload by its target, and the wrapper decides from the tree's level and Variables
 * whether to assign. The templates at the end complete ExprBaseTpl members that need the wrapper
 * or the image leaves.
 */
#pragma once
// Type erasure: PolyWrapper<E> holds a copy of a concrete tree behind ExprBase, so that code knowing only
// ExprBase can evaluate it, turn it into GLSL, convert it per image or substitute images for its Variables.
// Per-pixel evaluation stays the wrapped tree's own inlined loop. Tests: tests/ImageMath/PolyWrapperTest.
#include "ImageMath/Assignment.h"
#include "ImageMath/Variable.h"

#include "Lib/ImageMath/ExprBase.h"
#include "Lib/ImageMath/Runtime.h"

#include <memory>

namespace Tessarin::ImageMath {
namespace internal {

template <typename E>
class PolyWrapper : public ExprBase, public ExprInterface, public GlExprInterface {
public:
  explicit PolyWrapper(E const& e) : m_expr(e) {}

  E const& expression() const { return m_expr; }

  std::unique_ptr<ExprBase> clone() const override { return std::make_unique<PolyWrapper<E>>(m_expr); }
  std::unique_ptr<ExprBase> substituteVariableWithImg(SharedImage const& image) const override {
    // The branch must be if constexpr: the substitution is then not instantiated for a tree that
    // has no Variable.
    if constexpr (E::kHasVariable) return wrap(m_expr.substituteVariableWithImg(image));
    else return nullptr;
  }
  std::unique_ptr<ExprBase> substituteVariableWithImg(SharedImageSet const& set) const override {
    if constexpr (E::kHasVariable) return wrap(m_expr.substituteVariableWithImg(set));
    else return clone();
  }
  std::unique_ptr<ExprBase> convertToSharedImgExpr(unsigned long i) const override {
    return wrap(m_expr.convertToSharedImgExpr(i));
  }
  // Image and Memory level both report 1; only None (0) and Set (2) are told apart from them.
  int exprType() const override {
    if constexpr (E::kLevel == Level::None) return 0;
    else if constexpr (E::kLevel == Level::Set) return 2;
    else return 1;
  }
  bool evalImpl(Array<SharedImage, void, false>& out) const override {
    // A None-level tree fits an image target as well as a set target, so both overloads take it. A
    // Memory-level tree fits neither and gets false, as does a tree that still has a Variable; the
    // target is then left untouched.
    if constexpr (!E::kHasVariable && (E::kLevel == Level::Image || E::kLevel == Level::None)) return out.assign(m_expr);
    else return false;
  }
  bool evalImpl(Array<SharedImageSet, void, false>& out) const override {
    if constexpr (!E::kHasVariable && (E::kLevel == Level::Set || E::kLevel == Level::None)) return out.assign(m_expr);
    else return false;
  }
  GlExprInterface const* glExprInterface() const override { return this; }
  GlExprInterface* glExprInterface() override { return this; }

  ImageDescriptor imgDesc() const override { return m_expr.imgDesc(); }
  int numImgs() const override { return m_expr.numImgs(); }
  DeviceStrategy deviceStrategy() const override { return m_expr.deviceStrategy(); }

  std::string evalString(bool assignNames = false) const override {
    // Naming starts at the wrapper with an empty prefix and must precede the string, which uses
    // the names. The inner call passes false so that they are not assigned a second time.
    if (assignNames) tagAndAssignNamesHelper(*this, "");
    return m_expr.evalString(false);
  }
  void tagAndAssignNames(TagMap& tags, CounterMap& counters, std::string const& prefix) const override {
    m_expr.tagAndAssignNames(tags, counters, prefix);
  }
  void getUniformDefinitionList(std::string& out, std::vector<int> const& indices,
                                std::string const& prefix) const override {
    m_expr.getUniformDefinitionList(out, indices, prefix);
  }
  void getVariableDefinitionList(std::string& out, std::vector<int> const& indices,
                                 std::string const& prefix) const override {
    m_expr.getVariableDefinitionList(out, indices, prefix);
  }
  bool setArguments(GL::Program& program, std::vector<int> const& indices, std::string const& prefix) const override {
    return m_expr.setArguments(program, indices, prefix);
  }
  // The wrapped tree is the only child, and names, definitions and arguments are forwarded with
  // indices and prefix unchanged, so the wrapper adds nothing to the GLSL.
  std::vector<GlExprInterface*> children() override { return {&m_expr}; }
  std::vector<GlExprInterface const*> children() const override { return {&m_expr}; }
  bool isPassThrough() const override { return true; }

private:
  // X is deduced because a converted tree usually has another type than E. Since the wrapper's
  // virtual members are instantiated with it, converting repeatedly must reach a type that
  // converts to itself, or instantiation would not end.
  template <typename X>
  static std::unique_ptr<ExprBase> wrap(X const& x) {
    return std::make_unique<PolyWrapper<X>>(x);
  }
  E m_expr;
};

}  // namespace internal

// The return type is deduced, so code calling this must see the definition here and not just the
// declaration.
template <typename Self>
auto ExprBaseTpl<Self>::substituteVariableWithImg(SharedImage const& image) const {
  return self().substituteVariable(Array<SharedImage const, void, false>(image));
}
template <typename Self>
auto ExprBaseTpl<Self>::substituteVariableWithImg(SharedImageSet const& set) const {
  return self().substituteVariable(Array<SharedImageSet const, void, false>(set));
}
// Copies the tree, so the wrapper does not depend on the lifetime of this node.
template <typename Self>
std::unique_ptr<ExprBase> ExprBaseTpl<Self>::uniquePolyWrapper() const {
  return std::make_unique<internal::PolyWrapper<Self>>(self());
}
template <typename Self>
std::shared_ptr<ExprBase> ExprBaseTpl<Self>::sharedPolyWrapper() const {
  return std::make_shared<internal::PolyWrapper<Self>>(self());
}

}  // namespace Tessarin::ImageMath
