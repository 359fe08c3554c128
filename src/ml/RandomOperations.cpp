/*
 * Draws random parameter values for several CT and X-ray operations before they act. Each
 * constructor creates the wrapped operation and, where there is something to draw, registers the
 * parameters to be overwritten and puts limits on the ranges. randomizeOperation then reads those
 * ranges and writes new values straight into the wrapped operation. The values come from the
 * generator one after another, so for a given generator state the order of the draws decides which
 * parameter gets which value.
 */
#include "ml/RandomOperations.h"

namespace Tessarin::CT {

namespace {
double draw(Random::Generator& g, double lo, double hi) { return g.getUniformReal<double>(lo, hi); }
// Uses up one draw whatever the probability is, so changing a probability, even to 0 or 1, does
// not shift the values drawn after it.
bool flag(Random::Generator& g, double probability) { return draw(g, 0.0, 1.0) < probability; }
}  // namespace

RandomConeBeamSimulationOperation::RandomConeBeamSimulationOperation()
    : ML::RandomOperation<ConeBeamSimulationOperation>("RandomConeBeamSimulationOperation",
                                                       std::make_unique<ConeBeamSimulationOperation>(), 1.0) {
  auto& w = wrapped();
  // The same six parameters that randomizeOperation overwrites; the two places have to be changed
  // together.
  setRandomizedParameters({&w.p_detSizeY, &w.p_detSizeX, &w.p_offsetTrans, &w.p_offsetRot, &w.p_detRotation,
                           &w.p_logConverted});
  p_detSizeYRange.acceptOrdered(ValueRange::above(0));
  p_detSizeXRange.acceptOrdered(ValueRange::above(0));
  // These are half-widths: the draw runs from -t to t, so a negative entry would turn the interval
  // round.
  p_offsetTransRange.accept(ValueRange::atLeast(0));
  p_offsetRotRange.accept(ValueRange::atLeast(0));
  p_detRotationAbsRange.accept(ValueRange::atLeast(0));
  p_logConversionProbability.accept(ValueRange::between(0, 1));
}
RandomConeBeamSimulationOperation::~RandomConeBeamSimulationOperation() = default;

void RandomConeBeamSimulationOperation::randomizeOperation(ML::DataItem const&) {
  auto& g = randomGenerator();
  auto& w = wrapped();
  double const a = p_detRotationAbsRange.value();
  w.p_detRotation = draw(g, -a, a);
  w.p_detSizeX = draw(g, p_detSizeXRange.value()[0], p_detSizeXRange.value()[1]);
  w.p_detSizeY = draw(g, p_detSizeYRange.value()[0], p_detSizeYRange.value()[1]);
  w.p_logConverted = flag(g, p_logConversionProbability.value());
  Eigen::Vector3d trans, rot;
  // Each axis has its own half-width: a range of (10, 0, 5) draws x from [-10, 10], keeps y at 0
  // and draws z from [-5, 5].
  for (int i = 0; i < 3; ++i) trans[i] = draw(g, -p_offsetTransRange.value()[i], p_offsetTransRange.value()[i]);
  for (int i = 0; i < 3; ++i) rot[i] = draw(g, -p_offsetRotRange.value()[i], p_offsetRotRange.value()[i]);
  w.p_offsetTrans = trans;
  w.p_offsetRot = rot;
}

RandomSimulateCBCTOperation::RandomSimulateCBCTOperation()
    : ML::RandomOperation<SimulateCBCTOperation>("RandomSimulateCBCTOperation",
                                                 std::make_unique<SimulateCBCTOperation>(), 1.0) {
  auto& w = wrapped();
  // "crop_target" is not listed and not drawn, so it keeps the value set on the wrapped operation.
  setRandomizedParameters({&w.p_offsetRot, &w.p_reconSize, &w.p_detSizeY, &w.p_numFrames, &w.p_cropFan,
                           &w.p_reconstruct, &w.p_artifacts});
  p_absOffsetRotRange.accept(ValueRange::atLeast(0));
  p_reconSizeRange.acceptOrdered(ValueRange::above(0));
  p_detSizeYRange.acceptOrdered(ValueRange::above(0));
  // The same limit the wrapped operation puts on "num_frames", so it does not refuse a drawn
  // count.
  p_numFramesRange.acceptOrdered(ValueRange::integersFrom(1));
  for (auto* probability : {&p_probabilityReconstruct, &p_probabilityCropFan, &p_probabilityArtifacts})
    probability->accept(ValueRange::between(0, 1));
}
RandomSimulateCBCTOperation::~RandomSimulateCBCTOperation() = default;

// The wrapped parameters may still hold an earlier draw, so the upper bounds are passed instead. A
// reconstruction is counted as soon as its probability is above 0, because flag can then set it.
double RandomSimulateCBCTOperation::estimatedBytes(ML::DataItem const& item) const {
  return wrapped().estimatedBytesFor(item, p_numFramesRange.value().maxCoeff(), p_reconSizeRange.value().maxCoeff(),
                                     p_probabilityReconstruct.value() > 0.0);
}

void RandomSimulateCBCTOperation::randomizeOperation(ML::DataItem const&) {
  auto& g = randomGenerator();
  auto& w = wrapped();
  w.p_detSizeY = draw(g, p_detSizeYRange.value()[0], p_detSizeYRange.value()[1]);
  w.p_reconSize = draw(g, p_reconSizeRange.value()[0], p_reconSizeRange.value()[1]);
  double const a = p_absOffsetRotRange.value();
  Eigen::Vector3d rot;
  for (int i = 0; i < 3; ++i) rot[i] = draw(g, -a, a);
  w.p_offsetRot = rot;
  w.p_numFrames = g.getUniformInteger<int>(p_numFramesRange.value()[0], p_numFramesRange.value()[1]);
  // The three flags are drawn independently. "artifacts" without "reconstruct" has no effect,
  // since the wrapped operation imprints a wire only when it reconstructs an element.
  w.p_cropFan = flag(g, p_probabilityCropFan.value());
  w.p_reconstruct = flag(g, p_probabilityReconstruct.value());
  w.p_artifacts = flag(g, p_probabilityArtifacts.value());
}

RandomXRaySamplingOperation::RandomXRaySamplingOperation()
    : ML::RandomOperation<XRaySamplingOperation>("RandomXRaySamplingOperation",
                                                 std::make_unique<XRaySamplingOperation>(), 1.0) {
  auto& w = wrapped();
  setRandomizedParameters({&w.p_rotation, &w.p_sideStretching, &w.p_centerTex});
  p_absRotationRange.accept(ValueRange::atLeast(0));
  // The window's centre stays inside the image ("center_tex" from 0 to 1) whatever is drawn.
  p_centerOffsetRange.accept(ValueRange::between(0, 0.5));
  p_scaleRange.acceptOrdered(ValueRange::above(0));
  p_aspectRatioRange.acceptOrdered(ValueRange::above(0));
}
RandomXRaySamplingOperation::~RandomXRaySamplingOperation() = default;

void RandomXRaySamplingOperation::randomizeOperation(ML::DataItem const&) {
  auto& g = randomGenerator();
  auto& w = wrapped();
  double const a = p_absRotationRange.value(), c = p_centerOffsetRange.value();
  w.p_rotation = draw(g, -a, a);
  // Drawn into named values first: C++ leaves the evaluation order of constructor arguments open,
  // so drawing inside the Vector2d call could swap the axes from one compiler to another.
  double const cx = 0.5 + draw(g, -c, c);
  double const cy = 0.5 + draw(g, -c, c);
  w.p_centerTex = Eigen::Vector2d(cx, cy);
  double const s = draw(g, p_scaleRange.value()[0], p_scaleRange.value()[1]);
  double const q = draw(g, p_aspectRatioRange.value()[0], p_aspectRatioRange.value()[1]);
  // q is the ratio of the second side to the first: s = 0.8 and q = 1.5 give (0.8, 1.2).
  w.p_sideStretching = Eigen::Vector2d(s, s * q);
}

RandomXRayFixtureOperation::RandomXRayFixtureOperation()
    : ML::RandomOperation<XRayFixtureOperation>("RandomXRayFixtureOperation",
                                                std::make_unique<XRayFixtureOperation>(), 1.0) {
  setRandomizedParameters({&wrapped().p_radius});
  // Drawn between the bounds: reversed bounds or NaN would draw radii no one asked for.
  p_radiusRange.acceptOrdered(ValueRange::atLeast(0));
}
RandomXRayFixtureOperation::~RandomXRayFixtureOperation() = default;

void RandomXRayFixtureOperation::randomizeOperation(ML::DataItem const&) {
  wrapped().p_radius = draw(randomGenerator(), p_radiusRange.value()[0], p_radiusRange.value()[1]);
}

RandomXRayUndoLogConversionOperation::RandomXRayUndoLogConversionOperation()
    : ML::RandomOperation<XRayUndoLogConversionOperation>("RandomXRayUndoLogConversionOperation",
                                                          std::make_unique<XRayUndoLogConversionOperation>(), 1.0) {}
RandomXRayUndoLogConversionOperation::~RandomXRayUndoLogConversionOperation() = default;

// There is no parameter to draw, so no generator value is used up here.
void RandomXRayUndoLogConversionOperation::randomizeOperation(ML::DataItem const&) {}

}  // namespace Tessarin::CT
