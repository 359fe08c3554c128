#pragma once
// The synthetic-CT value of a voxel from its distance d to a mesh surface and whether it lies inside:
//   inside:  exp(-insideDecay * d)
//   outside: firstOutsideAmplitude * exp(-firstOutsideDecay * d) + secondOutsideAmplitude * exp(-secondOutsideDecay * d)
// A label above 0 is inside. Evaluated in place on a float set holding d; a NaN distance stays NaN.
// With an OpenGL 4.3 context or later the values are one image formula on the GPU,
//   select(label > 0, exp(-a d), A1 exp(-b1 d) + A2 exp(-b2 d)),
// otherwise a CPU loop over the typed images.
// Tests: tests/simulation/SyntheticCTFromMeshTest.cpp.
namespace Tessarin {
class SharedImageSet;
namespace GL {
struct Version;
}
}  // namespace Tessarin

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
/// `version`: the context's version that decides the path (null: the current context's; no context, the CPU).
/// `onGpu`, when given, tells which path ran.
bool applySyntheticCTValues(SharedImageSet& values, SharedImageSet const& labels, SyntheticCTParameters const& p,
                            GL::Version const* version = nullptr, bool* onGpu = nullptr);

/// Whether a context of this version evaluates the values on the GPU: 4.3 and later.
bool syntheticCTValuesOnGpu(GL::Version const& version);

}  // namespace Tessarin::CT
