#pragma once
// Type-erased root of image expressions: the form in which an expression crosses a virtual interface or is
// kept in a member. `internal::PolyWrapper<E>` (expression library) implements it over a concrete tree.
#include "Lib/ImageDescriptor.h"
#include "Lib/ImageMath/ExprInterface.h"
#include "Lib/ImageMath/GlExprInterface.h"

#include <memory>

namespace Tessarin {
class SharedImage;
class SharedImageSet;
}  // namespace Tessarin

namespace Tessarin::ImageMath {

template <typename Image, typename T, bool IsBlock>
class Array;

class ExprBase {
public:
  virtual ~ExprBase() = default;
  virtual std::unique_ptr<ExprBase> clone() const = 0;
  /// The expression with every Variable replaced by a leaf over the image; null when it has no Variable.
  virtual std::unique_ptr<ExprBase> substituteVariableWithImg(SharedImage const& image) const = 0;
  /// The expression with every Variable replaced by a leaf over the set; a plain copy without Variable.
  virtual std::unique_ptr<ExprBase> substituteVariableWithImg(SharedImageSet const& set) const = 0;
  virtual std::unique_ptr<ExprBase> convertToSharedImgExpr(unsigned long i) const = 0;
  /// 0: no image leaves; 1: image level; 2: set level.
  virtual int exprType() const = 0;
  /// Assigns the expression to the leaf when the levels fit and no Variable is left; else does nothing.
  /// True when every selected image was written.
  virtual bool evalImpl(Array<SharedImage, void, false>& out) const = 0;
  virtual bool evalImpl(Array<SharedImageSet, void, false>& out) const = 0;
  virtual internal::GlExprInterface const* glExprInterface() const = 0;
  virtual internal::GlExprInterface* glExprInterface() = 0;

  /// Evaluates into the leaf's set, every Variable standing for `variable` (when given); true when every
  /// selected image was written.
  bool eval(Array<SharedImageSet, void, false>& out, SharedImageSet const* variable = nullptr) const {
    if (!variable) return evalImpl(out);
    if (auto substituted = substituteVariableWithImg(*variable)) return substituted->evalImpl(out);
    return false;
  }
  /// Evaluates into the leaf's image, every Variable standing for `variable` (when given).
  bool eval(Array<SharedImage, void, false>& out, SharedImage const* variable = nullptr) const {
    if (!variable) return evalImpl(out);
    if (auto substituted = substituteVariableWithImg(*variable)) return substituted->evalImpl(out);
    return evalImpl(out);
  }
  ImageDescriptor imgDesc() const { return glExprInterface()->exprInterface()->imgDesc(); }
};

}  // namespace Tessarin::ImageMath
