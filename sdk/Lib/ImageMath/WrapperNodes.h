#pragma once
// Non-template halves of the cast, device-strategy and select nodes.
#include "Lib/ImageMath/ExprInterface.h"
#include "Lib/ImageMath/GlExprInterface.h"

#include <type_traits>

namespace Tessarin::ImageMath::internal {

/// CPU base of single-operand wrappers (cast, device strategy).
class UnaryWrapperBase : public ExprInterface {
public:
  virtual GlExprInterface const* operand() const = 0;
  virtual GlExprInterface* operand() = 0;
};

/// Shared forwarding of a node with one operand whose text is built from the operand's text.
class SingleOperandGl : public CompositeGl {
public:
  std::vector<GlExprInterface const*> children() const override;

protected:
  UnaryWrapperBase const& wrapper() const;
  UnaryWrapperBase& wrapper();
};

/// GPU half of the cast node: bool gives 1 for nonzero, int truncates toward zero, float is the identity
/// (the GPU computes in single precision anyway). The result keeps the operand's channel count.
class CastWrapperGl : public SingleOperandGl {
public:
  enum CastType : int { Bool = 0, Int = 1, Float = 2 };
  explicit CastWrapperGl(CastType type) : m_castType(type) {}
  template <typename T>
  static constexpr CastType castType() {
    if constexpr (std::is_same_v<T, bool>) return Bool;
    else if constexpr (std::is_integral_v<T>) return Int;
    else return Float;
  }
  CastType castTypeValue() const { return m_castType; }
  std::string evalString(bool assignNames = false) const override;

private:
  CastType m_castType;
};

/// GPU half of the device-strategy wrapper: transparent, its text is its operand's.
class DeviceStrategyWrapperGl : public SingleOperandGl {
public:
  std::string evalString(bool assignNames = false) const override;
  bool isPassThrough() const override { return true; }
};

/// CPU base of the select node: access to the three operands.
class SelectBase : public ExprInterface {
public:
  virtual GlExprInterface* lhs() = 0;
  virtual GlExprInterface const* lhs() const = 0;
  virtual GlExprInterface* rhs() = 0;
  virtual GlExprInterface const* rhs() const = 0;
  virtual GlExprInterface* condition() = 0;
  virtual GlExprInterface const* condition() const = 0;
};

/// GPU half of the select node: a conditional on channel 0 of the condition; only the chosen branch
/// contributes, so a NaN in the other one does not leak.
class SelectGl : public CompositeGl {
public:
  std::string evalString(bool assignNames = false) const override;
  std::vector<GlExprInterface const*> children() const override;
  /// The condition is read in its own channel layout (channel 0 of each pixel).
  ChildLayout childLayout(GlExprInterface const& child) const override;

private:
  SelectBase const& node() const;
};

/// GPU half of the Variable placeholder: reads the consumer-defined vec4 "varval".
class VariableGl : public PlainLeafGl {
public:
  std::string evalString(bool assignNames = false) const override;
};

}  // namespace Tessarin::ImageMath::internal
