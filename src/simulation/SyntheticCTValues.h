#pragma once
// The synthetic-CT value of a voxel from its distance d to a mesh surface and whether it lies inside:
//   inside:  exp(-insideDecay * d)
//   outside: firstOutsideAmplitude * exp(-firstOutsideDecay * d) + secondOutsideAmplitude * exp(-secondOutsideDecay * d)
// A label above 0 is inside. Evaluated in place on a float set holding d; a NaN distance stays NaN.
// Tests: tests/simulation/SyntheticCTFromMeshTest.cpp.
namespace Tessarin {
class SharedImageSet;
}

namespace Tessarin::CT {

struct SyntheticCTParameters {
  double insideDecay = 0.5;
  double firstOutsideDecay = 10.0;
  double firstOutsideAmplitude = 1.0;
  double secondOutsideDecay = 0.2;
  double secondOutsideAmplitude = 0.2;

  double value(double d, bool inside) const;
};

/// Overwrites every selected image of `values` (32-bit float, one channel; an empty selection selects all;
/// excluded images keep their distances) with its values. `labels` holds unsigned 8-bit images of the same
/// sizes: one image serves every value image, otherwise image i labels image i. False, with nothing
/// changed, when the counts, types or sizes do not fit.
bool applySyntheticCTValues(SharedImageSet& values, SharedImageSet const& labels, SyntheticCTParameters const& p);

}  // namespace Tessarin::CT
