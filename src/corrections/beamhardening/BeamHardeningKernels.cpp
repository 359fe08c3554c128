/*
 * Checks that operand images fit a target, then evaluates the image expressions of the header into
 * that target. Each entry point follows one path: validate shapes and types, wrap the target in an
 * Array, assign the expression, and turn the assignment's status into a bool. Formulas that read
 * the projections pass a generic lambda to withProjections, which picks the pixel type they are
 * read in. No state is kept between calls, so the caller carries the order of steps.
 */
#include "corrections/beamhardening/BeamHardeningKernels.h"

#include "Core/Log.h"
#include "Lib/ImageProcessing.h"

#include <cmath>

namespace Tessarin::CT::BeamHardening {

namespace {

constexpr char kCategory[] = "CT.BeamHardeningCompensation";

using Desc = ImageDescriptor;

// The pixel type is left out on purpose: checkImage compares it only on request.
bool sameFrame(Desc const& a, Desc const& b) { return a.size() == b.size() && a.channels() == b.channels(); }

// samePixelType is set for operands read through a run-time-typed leaf, and clear for those read
// through a typed leaf or converted to float first.
bool checkImage(SharedImage const& target, SharedImage const& operand, char const* what, bool samePixelType) {
  Desc const t = target.descriptor(), o = operand.descriptor();
  if (!sameFrame(t, o)) {
    Log::error(kCategory, "The {} ({}) does not match the target ({})", what, o.toString(), t.toString());
    return false;
  }
  if (samePixelType && t.pixelType() != o.pixelType()) {
    Log::error(kCategory, "The {} is {}, the target {}: both must be of one pixel type", what,
               pixelTypeName(o.pixelType()), pixelTypeName(t.pixelType()));
    return false;
  }
  return true;
}

/// The status of an assignment, with a line naming what could not be written (the engine logs why).
template <typename Result>
bool written(Result const& result, char const* what) {
  // The assignment is this function's argument, so it has already run when its status is tested
  // here.
  if (result) return true;
  Log::error(kCategory, "The {} could not be written", what);
  return false;
}

bool checkTarget(SharedImageSet const& target) {
  if (target.size() == 0) {
    Log::error(kCategory, "The target set holds no image");
    return false;
  }
  return true;
}

}  // namespace

namespace detail {
// Image i of the copy comes from image i of the set, so the pairing with target images survives
// the conversion. The first image that fails discards the whole copy.
std::unique_ptr<SharedImageSet> floatCopy(SharedImageSet const& set) {
  auto out = set.clone(SharedImageSet::NoImages);
  for (int i = 0; i < set.size(); ++i) {
    MemImage const* mem = set.img(i) ? set.img(i)->mem() : nullptr;
    auto f = mem ? ImageProcessing::createFloat(*mem) : nullptr;
    if (!f) {
      Log::error(kCategory, "Image {} of the projections cannot be converted to float", i);
      return nullptr;
    }
    out->add(std::make_shared<SharedImage>(std::shared_ptr<MemImage>(std::move(f))));
  }
  return out;
}
}  // namespace detail

bool checkOperand(SharedImageSet const& target, SharedImageSet const& operand, char const* what, bool samePixelType) {
  if (!checkTarget(target)) return false;
  int const n = operand.size();
  // One image is broadcast, otherwise the counts must agree: for a target of 360 images, 1 or 360
  // pass and 180 is refused.
  if (n == 0 || (n != 1 && n != target.size())) {
    Log::error(kCategory, "The {} hold {} images for a target of {}", what, n, target.size());
    return false;
  }
  for (int i = 0; i < target.size(); ++i) {
    SharedImage const* t = target.img(i);
    SharedImage const* o = operand.img(n == 1 ? 0 : i);
    if (!t || !o) {
      Log::error(kCategory, "Image {} of the {} or of the target is missing", i, what);
      return false;
    }
    if (!checkImage(*t, *o, what, samePixelType)) return false;
  }
  return true;
}

// Square and Cube return before p is checked, so p need not match the target for them.
bool writeMonomial(Monomial which, SharedImageSet& target, SharedImageSet const& p, SharedImageSet const& x) {
  if (!checkOperand(target, x, "image operand", true)) return false;
  Array<SharedImageSet> out(target);
  SetOperand X(x);
  if (which == Monomial::Square) return written(out = square(X), "square");
  if (which == Monomial::Cube) return written(out = power(X, 3), "cube");
  if (!checkOperand(target, p, "projections", false)) return false;
  return withProjections(p, [&](auto const& P) {
    switch (which) {
      case Monomial::ProjectionTimes: return written(out = projectionTimes(P, X), "monomial");
      case Monomial::ProjectionTimesSquare: return written(out = projectionTimesSquare(P, X), "monomial");
      case Monomial::SquaredProjectionTimes: return written(out = squaredProjectionTimes(P, X), "monomial");
      // Square and Cube have returned above. A new enumerator needs its own case, because this
      // branch writes nothing.
      default: return true;
    }
  });
}

bool writePower(SharedImageSet& target, SharedImageSet const& x, int k) {
  if (!checkOperand(target, x, "image operand", true)) return false;
  Array<SharedImageSet> out(target);
  return written(out = power(SetOperand(x), k), "power");
}

// Maps a to 0 and a + b to 1: with a = 0.2 and b = 0.8, a voxel of 0.6 becomes 0.5.
bool normalise(SharedImageSet& x, double a, double b) {
  if (!checkTarget(x)) return false;
  // Written as !(b > 0.0) so that a NaN range is caught too, which b <= 0.0 would let through.
  if (!(b > 0.0) || !std::isfinite(b) || !std::isfinite(a)) {
    Log::warn(kCategory, "The filtered volume is flat (range {} from {}): it is not normalised", b, a);
    return false;
  }
  Array<SharedImageSet> X(x);
  return written(X = normalised(X, a, b), "normalised volume");
}

bool writeThresholdMask(SharedImage& mask, SharedImage const& x, float t) {
  if (!checkImage(mask, x, "filtered volume", false)) return false;
  Array<SharedImage> out(mask);
  PixelType const type = x.descriptor().pixelType();
  if (type == PixelType::HalfFloat) {
    // Half floats are converted, never read as float memory.
    MemImage const* mem = x.mem();
    auto f = mem ? ImageProcessing::createFloat(*mem) : nullptr;
    if (!f) return false;
    SharedImage copy{std::shared_ptr<MemImage>(std::move(f))};
    return written(out = below(Array<SharedImage const, float>(copy), t), "threshold mask");
  }
  // Two results are needed: known says whether the type was recognised, ok whether the write
  // succeeded.
  bool ok = true;
  bool known = visitPixelType(type, [&](auto tag) {
    using T = typename decltype(tag)::Type;
    // Half floats were handled above; the if constexpr keeps the comparison from being
    // instantiated for them.
    if constexpr (!std::is_same_v<T, half>) ok = written(out = below(Array<SharedImage const, T>(x), t), "threshold mask");
  });
  if (!known) Log::error(kCategory, "The threshold mask cannot read pixel type {}", int(type));
  return known && ok;
}

// For masks of 0 and 1 the product is their intersection, accumulated in the first mask.
bool multiplyMask(SharedImage& mask, SharedImage const& other) {
  if (!checkImage(mask, other, "mask operand", true)) return false;
  Array<SharedImage> m(mask);
  return written(m = maskProduct(m, Array<SharedImage const>(other)), "mask product");
}

// Swaps 0 and 1. A uint8 mask holding 255 would not invert back and forth: 1 - 255 = -254
// saturates to 0.
bool writeComplement(SharedImage& target, SharedImage const& m) {
  if (!checkImage(target, m, "mask", true)) return false;
  Array<SharedImage> out(target);
  return written(out = complement(Array<SharedImage const>(m)), "mask complement");
}

// With c = (0, 1, 0.1, 0) a projection value of 2 becomes 0 + 2 + 0.1 · 4 + 0 = 2.4.
bool writeSingleMaterialCorrection(SharedImageSet& target, SharedImageSet const& p, Eigen::VectorXd const& c) {
  // The size must be settled first: the code below indexes four coefficients or builds a fixed
  // vector of six.
  if (c.size() != 4 && c.size() != 6) {
    Log::error(kCategory, "Only order 4 and 6 are supported");
    return false;
  }
  if (!checkOperand(target, p, "projections", false)) return false;
  Array<SharedImageSet> out(target);
  return withProjections(p, [&](auto const& P) {
    if (c.size() == 4) return written(out = polynomial4(P, c[0], c[1], c[2], c[3]), "corrected projections");
    return written(out = polynomial6(P, Eigen::Matrix<double, 6, 1>(c)), "corrected projections");
  });
}

// The length of c selects the formula and with it the meaning of c[1]: it weights f² for 2 or 3
// coefficients, but f for 4 or 7. With p = 2 and f = 3, c = (1, 0.5) gives 2 + 0.5 · 9 = 6.5,
// while c = (1, 0.5, 0.1, 0) gives 2 + 1.5 + 0.6 = 4.1.
bool writeDualMaterialCorrection(SharedImageSet& target, SharedImageSet const& p, SharedImageSet const& f,
                                 Eigen::VectorXd const& c) {
  if (c.size() != 2 && c.size() != 3 && c.size() != 4 && c.size() != 7) {
    Log::error(kCategory, "The dual-material correction takes 2, 3, 4 or 7 coefficients, not {}", c.size());
    return false;
  }
  if (!checkOperand(target, p, "projections", false)) return false;
  if (!checkOperand(target, f, "bone projections", false)) return false;
  // Declared outside the branch because F reads through fs until the correction is written.
  std::unique_ptr<SharedImageSet> copy;
  SharedImageSet const* fs = &f;
  if (f.img(0)->descriptor().pixelType() != PixelType::Float) {
    copy = detail::floatCopy(f);
    if (!copy) return false;
    fs = copy.get();
  }
  Array<SharedImageSet> out(target);
  ProjectionLeaf<float> F(*fs);
  return withProjections(p, [&](auto const& P) {
    char const* what = "corrected projections";
    switch (c.size()) {
      case 2: return written(out = dualPolynomial2(P, F, c[0], c[1]), what);
      case 3: return written(out = dualPolynomial3(P, F, c[0], c[1], c[2]), what);
      case 4: return written(out = dualPolynomial4(P, F, c[0], c[1], c[2], c[3]), what);
      // Only 7 reaches the default, as the check at the top refuses other sizes.
      default: return written(out = dualPolynomial7(P, F, Eigen::Matrix<double, 7, 1>(c)), what);
    }
  });
}

// A voxel of 5 with next neighbours 7, 5 and 2 yields 2 + 0 + 3 = 5 where the mask is 1, and 0
// where it is 0. On the last slice the missing neighbour reads 0, so that term is the voxel's own
// magnitude.
bool writeTotalVariation(SharedImageSet& target, SharedImageSet const& x, SharedImage const& m) {
  if (!checkOperand(target, x, "combination volume", true)) return false;
  SharedImage const* first = x.img(0);
  // The mask must be uint8 because totalVariation reads it through a fixed uint8 leaf.
  if (!first || first->descriptor().size() != m.descriptor().size() || m.descriptor().pixelType() != PixelType::UByte) {
    Log::error(kCategory, "The total-variation mask must be a uint8 image of the volume's size");
    return false;
  }
  Array<SharedImageSet> out(target);
  return written(out = totalVariation(x, m), "total variation");
}

}  // namespace Tessarin::CT::BeamHardening
