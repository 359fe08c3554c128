#pragma once
// CPU-side interfaces of the mask nodes: the mask leaf (a host Mask read as an expression value) and the
// operand mask (an expression used as a host Mask). Their GPU halves live in the GL layer (GL/GlMask.h).
#include "Lib/ImageMath/ExprInterface.h"
#include "Lib/ImageMath/GlExprInterface.h"

#include <memory>

namespace Tessarin {
class Mask;
}

namespace Tessarin::ImageMath {

namespace internal {

class MaskLeafBase : public ExprInterface {
public:
  virtual std::shared_ptr<Mask> mask() const = 0;
  virtual GlExprInterface* operand() = 0;
  virtual GlExprInterface const* operand() const = 0;
};

}  // namespace internal

class OperandMaskBase {
public:
  virtual ~OperandMaskBase() = default;
  virtual internal::GlExprInterface* operand() = 0;
  virtual internal::GlExprInterface const* operand() const = 0;
};

}  // namespace Tessarin::ImageMath
