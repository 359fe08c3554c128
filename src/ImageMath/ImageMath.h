#pragma once
// The image expression engine: include this to write per-pixel formulas over images, image sets and
// constants, assign them to image leaves (CPU for every pixel type, or the GPU) and reduce them.
//
//   ImageMath::Array<SharedImageSet> out(outSet), a(aSet), b(bSet);
//   out = (a - 2.0) * b;                          // every selected image of outSet
//   Eigen::VectorXd s = (a * b).sum();            // one value per channel
#include "ImageMath/Array.h"
#include "ImageMath/Assignment.h"
#include "ImageMath/ChannelNodes.h"
#include "ImageMath/Coordinates.h"
#include "ImageMath/Classify.h"
#include "ImageMath/CommonKernels.h"
#include "ImageMath/ExprBaseTpl.h"
#include "ImageMath/ImgOps.h"
#include "ImageMath/MaskLeaf.h"
#include "ImageMath/OperatorNodes.h"
#include "ImageMath/PolyWrapper.h"
#include "ImageMath/Reduction.h"
#include "ImageMath/Resample.h"
#include "ImageMath/Scalar.h"
#include "ImageMath/Stash.h"
#include "ImageMath/Variable.h"
#include "ImageMath/WrapperNodes.h"
