#pragma once
// Non-template halves of the binary and unary operator nodes: the CPU bases giving the GPU halves access to
// the operands and the operation, and the GPU halves writing the GLSL text.
#include "Lib/ImageMath/ExprInterface.h"
#include "Lib/ImageMath/GlExprInterface.h"
#include "Lib/ImageMath/ImgOpsGl.h"

namespace Tessarin::ImageMath::internal {

/// CPU base of binary nodes: stores the node's pixel type and combines the operands' descriptors.
class BinaryOpBase : public ExprInterface {
public:
  explicit BinaryOpBase(PixelType type) : m_pixelType(type) {}
  PixelType pixelType() const { return m_pixelType; }
  /// combineImageDescriptors of both operands, with the node's pixel type.
  ImageDescriptor imgDesc() const override;
  virtual GlExprInterface* lhs() = 0;
  virtual GlExprInterface const* lhs() const = 0;
  virtual GlExprInterface* rhs() = 0;
  virtual GlExprInterface const* rhs() const = 0;
  virtual ImgOps::BinaryImgOpGl const* op() const = 0;

private:
  PixelType m_pixelType;
};

/// GPU half of binary nodes. The operation's text is applied to the operands' texts; function-like
/// operations get operands of the node's GLSL type, comparisons and conjunctions are turned into numbers of
/// the node's type, and the guarded division tests each channel (see ImgOps::GlslForm).
class BinaryOpGl : public CompositeGl {
public:
  std::string evalString(bool assignNames = false) const override;
  std::vector<GlExprInterface const*> children() const override;

private:
  BinaryOpBase const& node() const;
};

/// CPU base of unary nodes: the operand's descriptor with the node's pixel type.
class UnaryOpBase : public ExprInterface {
public:
  explicit UnaryOpBase(PixelType type) : m_pixelType(type) {}
  PixelType pixelType() const { return m_pixelType; }
  ImageDescriptor imgDesc() const override;
  virtual GlExprInterface const* operand() const = 0;
  virtual GlExprInterface* operand() = 0;
  virtual ImgOps::UnaryImgOpGl const* op() const = 0;

private:
  PixelType m_pixelType;
};

/// GPU half of unary nodes: the operation's text of the operand's text; everything else is the operand's.
class UnaryOpGl : public CompositeGl {
public:
  std::string evalString(bool assignNames = false) const override;
  std::vector<GlExprInterface const*> children() const override;

private:
  UnaryOpBase const& node() const;
};

}  // namespace Tessarin::ImageMath::internal
