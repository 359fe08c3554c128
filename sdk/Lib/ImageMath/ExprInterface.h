#pragma once
// CPU-side interface of every expression node: what the node produces, how many images it spans and where
// it can run. Template nodes implement it; the host reads it without knowing the node's type.
#include "Lib/ImageDescriptor.h"
#include "Lib/ImageMath/DeviceStrategy.h"

namespace Tessarin::ImageMath {

class ExprInterface {
public:
  virtual ~ExprInterface() = default;
  /// Descriptor of the node's value (size, channels and the node's pixel type).
  virtual ImageDescriptor imgDesc() const = 0;
  /// Images spanned: a set leaf its set size, an image leaf 1, a constant 0; nodes the maximum.
  virtual int numImgs() const = 0;
  /// The leaf's own strategy; nodes the minimum over their operands.
  virtual DeviceStrategy deviceStrategy() const = 0;
};

}  // namespace Tessarin::ImageMath
