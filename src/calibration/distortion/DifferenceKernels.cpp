// The difference formulas of DistortionKernels.h for every pixel type.
#include "calibration/distortion/DistortionKernels.h"

TESSARIN_IMAGEMATH_FOR_EACH_PIXEL_TYPE(TESSARIN_IMAGEMATH_ASSIGN_KERNEL, , ::Tessarin::CT::DistortionKernels::DifferenceImageExpr)
