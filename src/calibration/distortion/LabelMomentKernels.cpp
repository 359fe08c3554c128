// The label moment formulas of DistortionKernels.h for every pixel type.
#include "calibration/distortion/DistortionKernels.h"

TESSARIN_IMAGEMATH_FOR_EACH_PIXEL_TYPE(TESSARIN_IMAGEMATH_REDUCE_KERNEL, , ::Tessarin::CT::DistortionKernels::LabelMomentImageExpr)
TESSARIN_IMAGEMATH_REDUCE_KERNEL(, ::Tessarin::CT::DistortionKernels::LabelCountImageExpr, std::uint16_t)
