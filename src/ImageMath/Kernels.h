#pragma once
// Explicit instantiation of per-pixel-type kernels, so that a formula used in many places is compiled once
// per pixel type in its own translation unit instead of in every caller.
//
//   // in a header seen by the callers:
//   TESSARIN_IMAGEMATH_DECLARE_ASSIGN(MyExpr)
//   // in one small .cpp per pixel type (MyExprUInt16.cpp, ...):
//   TESSARIN_IMAGEMATH_INSTANTIATE_ASSIGN(MyExpr, std::uint16_t)
//
// MyExpr is the image-level expression type (the type after convertToSharedImgExpr); the macros cover the
// memory-level loop for an image-level void target leaf. The reduction macros do the same for the
// memory-level reductions add, min and max of MyExpr.
#include "ImageMath/Assignment.h"
#include "ImageMath/Reduction.h"

#include <cstdint>
#include <utility>

namespace Tessarin::ImageMath::internal {

template <typename E, typename P>
using MemExpr = decltype(std::declval<E const&>().template convertToMemImgExpr<P>());
template <typename P>
using MemTarget = Array<TypedImage<P>, P, false>;

}  // namespace Tessarin::ImageMath::internal

#define TESSARIN_IMAGEMATH_ASSIGN_KERNEL(Prefix, Expr, P)                                            \
  Prefix template bool ::Tessarin::ImageMath::internal::assignMemory<                                \
      ::Tessarin::ImageMath::internal::MemTarget<P>, ::Tessarin::ImageMath::internal::MemExpr<Expr, P>>( \
      ::Tessarin::ImageMath::internal::MemTarget<P> const&, ::Tessarin::ImageMath::internal::MemExpr<Expr, P> const&);

#define TESSARIN_IMAGEMATH_REDUCE_KERNEL(Prefix, Expr, P)                                                          \
  Prefix template class ::Tessarin::ImageMath::internal::ReductionWrapperTpl<                                     \
      ::Tessarin::ImageMath::ImgOps::add, ::Tessarin::ImageMath::internal::MemExpr<Expr, P>>;                     \
  Prefix template class ::Tessarin::ImageMath::internal::ReductionWrapperTpl<                                     \
      ::Tessarin::ImageMath::ImgOps::min, ::Tessarin::ImageMath::internal::MemExpr<Expr, P>>;                     \
  Prefix template class ::Tessarin::ImageMath::internal::ReductionWrapperTpl<                                     \
      ::Tessarin::ImageMath::ImgOps::max, ::Tessarin::ImageMath::internal::MemExpr<Expr, P>>;

#define TESSARIN_IMAGEMATH_FOR_EACH_PIXEL_TYPE(M, Prefix, Expr) \
  M(Prefix, Expr, std::int8_t)                                  \
  M(Prefix, Expr, std::uint8_t)                                 \
  M(Prefix, Expr, std::int16_t)                                 \
  M(Prefix, Expr, std::uint16_t)                                \
  M(Prefix, Expr, std::int32_t)                                 \
  M(Prefix, Expr, std::uint32_t)                                \
  M(Prefix, Expr, float)                                        \
  M(Prefix, Expr, double)                                       \
  M(Prefix, Expr, ::Tessarin::half)

/// Declares the nine instances as compiled elsewhere.
#define TESSARIN_IMAGEMATH_DECLARE_ASSIGN(Expr) \
  TESSARIN_IMAGEMATH_FOR_EACH_PIXEL_TYPE(TESSARIN_IMAGEMATH_ASSIGN_KERNEL, extern, Expr)
#define TESSARIN_IMAGEMATH_DECLARE_REDUCE(Expr) \
  TESSARIN_IMAGEMATH_FOR_EACH_PIXEL_TYPE(TESSARIN_IMAGEMATH_REDUCE_KERNEL, extern, Expr)
/// Compiles one instance (one pixel type per translation unit).
#define TESSARIN_IMAGEMATH_INSTANTIATE_ASSIGN(Expr, P) TESSARIN_IMAGEMATH_ASSIGN_KERNEL(, Expr, P)
#define TESSARIN_IMAGEMATH_INSTANTIATE_REDUCE(Expr, P) TESSARIN_IMAGEMATH_REDUCE_KERNEL(, Expr, P)
