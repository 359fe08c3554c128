#pragma once
// Type-erased image-level reduction job, as the host's thread pool runs it.
#include "Lib/ImageMath/GlExprInterface.h"
#include "Lib/ImageMath/ImgOpsGl.h"

#include <Eigen/Core>

#include <vector>

namespace Tessarin::ImageMath::internal {

class ReductionWrapperBase {
public:
  virtual ~ReductionWrapperBase() = default;
  virtual GlExprInterface const* operand() const = 0;
  virtual GlExprInterface* operand() = 0;
  virtual ImgOps::BinaryImgOpGl const* op() const = 0;
  /// One value per channel; min/max append one position per channel when `positions` is given.
  virtual Eigen::VectorXd eval(std::vector<Eigen::Vector4i>* positions) const = 0;
};

}  // namespace Tessarin::ImageMath::internal
