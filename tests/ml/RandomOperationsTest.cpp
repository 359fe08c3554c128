// The randomised operations: the acting rate against the probability, reproducibility under a seed, the
// drawing order against a generator replayed here, the configuration split and report, required ranges.
#include "ml/RandomOperations.h"

#include "Core/Properties.h"
#include "Core/Random.h"
#include "Lib/MemImage.h"
#include "Lib/SharedImage.h"
#include "Lib/SharedImageSet.h"
#include "ML/DataItem.h"
#include "ML/OperationFactory.h"
#include "plugin/Registration.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

namespace Tessarin::CT {
namespace {

// Builds the smallest item a wrapper can act on: one 2x2 single-channel float frame of ones under
// the name "xray". radii makes a fresh one per call, so no item is processed twice.
ML::DataItem tinyItem() {
  auto mem = MemImage::create(ImageDescriptor(PixelType::Float, Eigen::Vector3i(2, 2, 1), 1));
  for (std::size_t i = 0; i < 4; ++i) mem->setElementFromDouble(i, 1.0);
  auto set = std::make_shared<SharedImageSet>();
  set->add(std::make_shared<SharedImage>(std::move(mem)));
  ML::DataItem item;
  item.set("xray", set);
  return item;
}

/// How often the fixture wrapper acted over `n` items: each acting call draws a new radius.
std::vector<double> radii(RandomXRayFixtureOperation& op, int n) {
  std::vector<double> out;
  for (int i = 0; i < n; ++i) {
    // Acting is read off the wrapped radius, which process overwrites only when it acts. An
    // unchanged value is recorded as -1, a mark no real draw can produce because radii below 0 are
    // refused. Two equal draws in a row would count as a skip, which is negligible for doubles
    // drawn from 0.2 to 0.8.
    double const before = op.wrapped().p_radius.value();
    ML::DataItem item = tinyItem();
    op.process(item);
    double const after = op.wrapped().p_radius.value();
    out.push_back(after == before ? -1.0 : after);
  }
  return out;
}

// Returns its argument so that seeding can be chained to it. The check inside is EXPECT_TRUE
// because gtest's ASSERT macros return without a value and so do not compile in a function that
// returns a reference.
RandomXRayFixtureOperation& configured(RandomXRayFixtureOperation& op, double probability) {
  Properties p;
  p.setParam("probability", probability);
  p.setParam("fixture_radius_tex_range", Eigen::Vector2d(0.2, 0.8));
  EXPECT_TRUE(op.configure(p));
  return op;
}

TEST(RandomOperationsTest, ActingRateFollowsTheProbability) {
  RandomXRayFixtureOperation op;
  configured(op, 0.3).seedRandomEngine(11);
  auto r = radii(op, 1000);
  int const acted = int(std::count_if(r.begin(), r.end(), [](double v) { return v >= 0; }));
  // For 1000 independent decisions at 0.3 the standard deviation is sqrt(1000 * 0.3 * 0.7) = 14.5,
  // so the tolerance of 45 is about three of them. With the seed fixed, a failure points to a
  // changed draw sequence or rate, not to chance.
  EXPECT_NEAR(acted, 300, 45);
  for (double v : r)
    if (v >= 0) { EXPECT_TRUE(v >= 0.2 && v <= 0.8) << v; }

  // Same seed as above with probability 0: the radius must never change, so all 200 entries are
  // -1.
  RandomXRayFixtureOperation never;
  configured(never, 0.0).seedRandomEngine(11);
  auto none = radii(never, 200);
  EXPECT_TRUE(std::all_of(none.begin(), none.end(), [](double v) { return v < 0; }));
}

// The compared vectors hold -1 for a skipped item and the radius for an acting one, so a single
// equality covers both the decisions and the drawn values.
TEST(RandomOperationsTest, SameSeedGivesTheSameDecisionsAndDraws) {
  RandomXRayFixtureOperation a, b;
  configured(a, 0.5).seedRandomEngine(3);
  configured(b, 0.5).seedRandomEngine(3);
  EXPECT_EQ(radii(a, 50), radii(b, 50));
  // Here a has already drawn for fifty items, so reseeding has to restart its sequence. The
  // inequality below holds as soon as one decision or radius among the fifty differs.
  a.seedRandomEngine(3);
  auto again = radii(a, 50);
  b.seedRandomEngine(4);
  EXPECT_NE(again, radii(b, 50));
}

// The using-declaration makes randomizeOperation public in the derived struct. The tests can then
// run the draws alone, without process, its probability decision or a GL context.
struct ExposedConeBeam : RandomConeBeamSimulationOperation {
  using RandomConeBeamSimulationOperation::randomizeOperation;
};
struct ExposedCBCT : RandomSimulateCBCTOperation {
  using RandomSimulateCBCTOperation::randomizeOperation;
};
struct ExposedSampling : RandomXRaySamplingOperation {
  using RandomXRaySamplingOperation::randomizeOperation;
};

// Replays the draws on a second generator with the same seed. The expectations are themselves part
// of the replay: each call on g advances it, so they must stay in the order in which the operation
// draws. A draw added to or moved within randomizeOperation has to be mirrored here.
TEST(RandomOperationsTest, ConeBeamDrawsInItsOrder) {
  ExposedConeBeam op;
  Properties p;
  p.setParam("det_rotation_abs_range", 5.0);
  p.setParam("det_size_x_range", Eigen::Vector2d(100, 200));
  p.setParam("detSizeY_range", Eigen::Vector2d(300, 400));
  p.setParam("offset_trans_range", Eigen::Vector3d(10, 0, 0));
  p.setParam("offset_rot_range", Eigen::Vector3d(1, 2, 3));
  p.setParam("log_conversion_probability", 0.5);
  ASSERT_TRUE(op.configure(p));
  op.seedRandomEngine(21);
  // Calling randomizeOperation directly takes no acting decision, so the first number of the
  // sequence is already the detector rotation. An item without elements is enough, since these
  // draws need nothing from it.
  op.randomizeOperation(ML::DataItem());
  Random::Generator g(21);
  auto& w = op.wrapped();
  EXPECT_DOUBLE_EQ(w.p_detRotation.value(), g.getUniformReal(-5.0, 5.0));
  EXPECT_DOUBLE_EQ(w.p_detSizeX.value(), g.getUniformReal(100.0, 200.0));
  EXPECT_DOUBLE_EQ(w.p_detSizeY.value(), g.getUniformReal(300.0, 400.0));
  // The flag uses up one uniform number, between the detector size and the translation. A number
  // below the configured probability 0.5 means log-converted.
  EXPECT_EQ(w.p_logConverted.value(), g.getUniformReal(0.0, 1.0) < 0.5);
  // An absolute range r stands for the interval from -r to r, per component: the 10 given for x
  // allows translations from -10 to 10.
  EXPECT_DOUBLE_EQ(w.p_offsetTrans.value().x(), g.getUniformReal(-10.0, 10.0));
  EXPECT_EQ(w.p_offsetTrans.value().y(), 0.0);
  EXPECT_EQ(w.p_offsetTrans.value().z(), 0.0);
  // The y and z ranges are 0, yet each still takes its draw from the operation's generator. These
  // two calls discard the matching numbers; without them the rotation checks below would be
  // compared with numbers two places too early.
  g.getUniformReal(0.0, 0.0);
  g.getUniformReal(0.0, 0.0);
  EXPECT_DOUBLE_EQ(w.p_offsetRot.value().x(), g.getUniformReal(-1.0, 1.0));
  EXPECT_DOUBLE_EQ(w.p_offsetRot.value().y(), g.getUniformReal(-2.0, 2.0));
  EXPECT_DOUBLE_EQ(w.p_offsetRot.value().z(), g.getUniformReal(-3.0, 3.0));
}

// There is no configure call, so the ranges keep their defaults. Exact equality over twenty draws
// means that these defaults leave no spread: any width in a range would show within a few items.
TEST(RandomOperationsTest, ConeBeamDefaultsAlwaysGiveTheFixedValues) {
  ExposedConeBeam op;
  op.seedRandomEngine(5);
  for (int i = 0; i < 20; ++i) {
    op.randomizeOperation(ML::DataItem());
    EXPECT_EQ(op.wrapped().p_detSizeX.value(), 500.0);
    EXPECT_EQ(op.wrapped().p_detSizeY.value(), 500.0);
    EXPECT_EQ(op.wrapped().p_detRotation.value(), 0.0);
    EXPECT_EQ(op.wrapped().p_offsetTrans.value(), Eigen::Vector3d::Zero());
    EXPECT_TRUE(op.wrapped().p_logConverted.value());
  }
}

TEST(RandomOperationsTest, CBCTFlagsAndFrameCount) {
  ExposedCBCT op;
  Properties p;
  // Equal bounds pin a value, so the sizes can be compared exactly below. Only the frame count and
  // the rotation offset are left to vary.
  p.setParam("recon_size_range", Eigen::Vector2d(100, 100));
  p.setParam("det_size_y_range", Eigen::Vector2d(200, 200));
  p.setParam("num_frames_range", Eigen::Vector2i(10, 20));
  p.setParam("probability_reconstruct", 0.0);
  p.setParam("probability_crop_fan", 1.0);
  p.setParam("abs_offset_rot_range", 5.0);
  ASSERT_TRUE(op.configure(p));
  op.seedRandomEngine(9);
  for (int i = 0; i < 50; ++i) {
    op.randomizeOperation(ML::DataItem());
    auto& w = op.wrapped();
    EXPECT_EQ(w.p_reconSize.value(), 100.0);
    EXPECT_EQ(w.p_detSizeY.value(), 200.0);
    // Both ends are legal results for the integer range: 10 and 20 frames are accepted as well as
    // anything between.
    EXPECT_TRUE(w.p_numFrames.value() >= 10 && w.p_numFrames.value() <= 20);
    EXPECT_FALSE(w.p_reconstruct.value());
    EXPECT_TRUE(w.p_cropFan.value());
    // No probability was configured for the artifacts, so this checks that they stay off by
    // default.
    EXPECT_FALSE(w.p_artifacts.value());
    // The largest absolute component is bounded, which limits all three angles at once.
    EXPECT_LE(w.p_offsetRot.value().cwiseAbs().maxCoeff(), 5.0);
  }
}

// No seed is set: the ranges that are given have no width, so the result cannot depend on the
// state of the generator.
TEST(RandomOperationsTest, SamplingStretchAndCentre) {
  ExposedSampling op;
  Properties p;
  p.setParam("direction_field_name", std::string("dirs"));
  p.setParam("abs_rotation_range", 0.0);
  p.setParam("scale_range", Eigen::Vector2d(2, 2));
  p.setParam("aspect_ratio_range", Eigen::Vector2d(0.5, 0.5));
  ASSERT_TRUE(op.configure(p));
  op.randomizeOperation(ML::DataItem());
  // Scale 2 and aspect ratio 0.5 give the stretch (2, 1): the second side is half the first.
  EXPECT_EQ(op.wrapped().p_sideStretching.value(), Eigen::Vector2d(2, 1));
  // No centre offset range was given, so the centre must stay in the middle of the texture.
  EXPECT_EQ(op.wrapped().p_centerTex.value(), Eigen::Vector2d(0.5, 0.5));
  EXPECT_EQ(op.wrapped().p_directionFieldName.value(), "dirs");
}

// The reported configuration joins the wrapper's keys with those of the wrapped operation, leaving
// out the ones drawn anew per item. Reporting a drawn value would present the last item's random
// number as a setting.
TEST(RandomOperationsTest, ConfigurationListsRangesNotDrawnKeys) {
  RandomXRayFixtureOperation op;
  configured(op, 0.25);
  Properties const c = op.configuration();
  EXPECT_TRUE(c.hasParam("probability"));
  EXPECT_TRUE(c.hasParam("fixture_radius_tex_range"));
  EXPECT_FALSE(c.hasParam("fixture_radius_tex"));
  EXPECT_EQ(op.p_probability.value(), 0.25);
  // "probability" is the wrapper's own: the wrapped operation never reads it.
  RandomConeBeamSimulationOperation cb;
  Properties const d = cb.configuration();
  EXPECT_TRUE(d.hasParam("det_size_x_range"));
  // A wrapped key that is not drawn, such as the preset, still has to be reported.
  EXPECT_TRUE(d.hasParam("simulation_preset"));
  for (char const* drawn : {"det_size_x", "det_size_y", "offset_trans", "offset_rot", "det_rotation",
                            "log_converted_projections"})
    EXPECT_FALSE(d.hasParam(drawn)) << drawn;
}

TEST(RandomOperationsTest, ConfigureSplitsKeysBetweenWrapperAndWrapped) {
  RandomConeBeamSimulationOperation op;
  Properties p;
  p.setParam("probability", 0.4);
  p.setParam("num_frames", 3);             // the wrapped operation's only
  p.setParam("det_size_x_range", Eigen::Vector2d(1, 2));  // the wrapper's only
  p.setParam("det_size_x", 123.0);         // a drawn key: still configurable, overwritten per item
  ASSERT_TRUE(op.configure(p));
  EXPECT_EQ(op.p_probability.value(), 0.4);
  EXPECT_EQ(op.wrapped().p_numFrames.value(), 3);
  EXPECT_EQ(op.wrapped().p_detSizeX.value(), 123.0);
  EXPECT_EQ(op.p_detSizeXRange.value(), Eigen::Vector2d(1, 2));
  // The wrapped operation's parameters are its own: none named "probability".
  for (ParameterBase const* q : op.wrapped().parameters()) EXPECT_NE(q->name(), "probability");
  // A bad wrapped value throws before the wrapper's keys are read.
  RandomConeBeamSimulationOperation bad;
  Properties q;
  q.setParam("probability", 0.1);
  // setParamText stores the value as text, and it is converted only when configure reads it.
  // "many" therefore fails inside configure, as an integer parameter, and not on this line.
  q.setParamText("num_frames", std::string("many"));
  EXPECT_ANY_THROW(bad.configure(q));
  EXPECT_EQ(bad.p_probability.value(), 1.0);
}

/// Pearson's correlation coefficient of two equally long samples.
double pearson(std::vector<double> const& a, std::vector<double> const& b) {
  double const n = double(a.size());
  double ma = 0, mb = 0;
  // Each term is divided by n while summing, so ma and mb end as the means. The samples must not
  // be empty.
  for (std::size_t i = 0; i < a.size(); ++i) ma += a[i] / n, mb += b[i] / n;
  double sab = 0, saa = 0, sbb = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    sab += (a[i] - ma) * (b[i] - mb);
    saa += (a[i] - ma) * (a[i] - ma);
    sbb += (b[i] - mb) * (b[i] - mb);
  }
  // A constant sample makes the denominator 0 and the result NaN. NaN fails the caller's "less
  // than 0.05" check, so the columns compared have to vary.
  return sab / std::sqrt(saa * sbb);
}

// The wire of the CBCT simulation is drawn from the wrapped operation's generator. Drawing an item with
// drawForItem (the wrapper's decision and acquisition draws) followed by the wrapped drawWire is the draw
// sequence of process on an item with a wire, without the simulation and reconstruction themselves.
TEST(RandomOperationsTest, TheWireIsIndependentOfTheAcquisitionDrawsAndRepeatsUnderItsSeed) {
  // The ranges below have width and the three flags get probability 0.5, so that each acquisition
  // column varies and its correlation is defined.
  RandomSimulateCBCTOperation op;
  Properties p;
  p.setParam("recon_size_range", Eigen::Vector2d(100, 300));
  p.setParam("det_size_y_range", Eigen::Vector2d(100, 400));
  p.setParam("num_frames_range", Eigen::Vector2i(100, 400));
  p.setParam("abs_offset_rot_range", 10.0);
  p.setParam("probability_reconstruct", 0.5);
  p.setParam("probability_crop_fan", 0.5);
  p.setParam("probability_artifacts", 0.5);
  ASSERT_TRUE(op.configure(p));

  // Columns: the acquisition draws, then the wire's nine coordinates (per reconSize) and its radius.
  auto draw = [&](unsigned seed) {
    // Seeding the wrapper has to restart the wrapped operation's generator too. The wire columns
    // come from that one, and a second run with the same seed must repeat them exactly.
    op.seedRandomEngine(seed);
    // Columns 0 to 8 hold the acquisition draws, 9 to 17 the wire's coordinates and 18 its radius.
    std::vector<std::vector<double>> columns(9 + 10);
    ML::DataItem const item;
    // The correlation of two independent samples of length n scatters by about 1 / sqrt(n), here
    // 0.01. The limit of 0.05 used below is thus five standard deviations wide, which leaves room
    // for the 90 pairs tested. Far fewer items would make the limit fail by chance.
    for (int i = 0; i < 10000; ++i) {
      // The probability is left unset and has to default to 1, so every item acts and the columns
      // keep equal lengths.
      EXPECT_TRUE(op.drawForItem(item));
      auto& w = op.wrapped();
      double const acquisition[9] = {w.p_detSizeY.value(),   w.p_reconSize.value(),   w.p_offsetRot.value().x(),
                                     w.p_offsetRot.value().y(), w.p_offsetRot.value().z(), double(w.p_numFrames.value()),
                                     double(w.p_cropFan.value()), double(w.p_reconstruct.value()),
                                     double(w.p_artifacts.value())};
      for (int k = 0; k < 9; ++k) columns[k].push_back(acquisition[k]);
      // Must follow drawForItem: the bound and the division below use the reconstruction size that
      // was drawn for this same item.
      SimulateCBCTOperation::Wire const wire = w.drawWire();
      for (int k = 0; k < 9; ++k) {
        // k / 3 selects the control point and k % 3 its axis: k = 5 is the z coordinate of the
        // second point.
        double const q = wire.control[k / 3][k % 3];
        // Control points stay inside the reconstructed cube, which is centred at 0: for a size of
        // 300 no coordinate may exceed 150 in magnitude.
        EXPECT_LE(std::abs(q), 0.5 * w.p_reconSize.value());
        // Dividing removes the item's scale: 75 at size 300 becomes 0.25. Left in, a coordinate
        // whose mean is not 0 would correlate with the size in column 1 through the scale alone,
        // even with independent draws.
        columns[9 + k].push_back(q / w.p_reconSize.value());
      }
      columns[18].push_back(wire.radius);
    }
    return columns;
  };
  auto const columns = draw(2024);
  // Pairs each acquisition column with each wire column only. Correlations within either group are
  // not tested.
  for (int a = 0; a < 9; ++a)
    for (int b = 9; b < 19; ++b) EXPECT_LT(std::abs(pearson(columns[a], columns[b])), 0.05) << a << " " << b;
  // Exact equality of all 19 columns, so one extra or missing draw in either generator during the
  // second run would show.
  EXPECT_EQ(columns, draw(2024));
  EXPECT_NE(columns, draw(2025));
}

TEST(RandomOperationsTest, ProbabilityOneAlwaysActsAndZeroNever) {
  RandomXRayFixtureOperation op;
  ML::DataItem const item;
  configured(op, 1.0).seedRandomEngine(1);
  // Drawing without process keeps 20000 repetitions cheap. The assertion stops at the first wrong
  // decision and reports its index.
  for (int i = 0; i < 20000; ++i) ASSERT_TRUE(op.drawForItem(item)) << i;
  // Only the probability changes here; the generator runs on from where the first loop left it.
  configured(op, 0.0);
  for (int i = 0; i < 20000; ++i) ASSERT_FALSE(op.drawForItem(item)) << i;
  // lo + (hi - lo) u rounds to hi for about half the draws when hi is the next number after lo.
  Random::Generator g(7);
  // f and d are the next representable numbers after 1, so an interval that excludes its upper end
  // contains 1 alone. Every draw must return exactly that, in both precisions.
  float const f = std::nextafter(1.f, 2.f);
  double const d = std::nextafter(1.0, 2.0);
  for (int i = 0; i < 200; ++i) {
    ASSERT_EQ(g.getUniformReal<float>(1.f, f), 1.f);
    ASSERT_EQ(g.getUniformReal<double>(1.0, d), 1.0);
  }
  // Generators with equal seeds give equal sequences. A derived seed must therefore differ from
  // the one derived for another index and from the seed it was made from.
  EXPECT_NE(Random::deriveSeed(5, 1), Random::deriveSeed(5, 0));
  EXPECT_NE(Random::deriveSeed(5, 1), 5u);
}

TEST(RandomOperationsTest, RequiredRangesAreRequired) {
  // An empty set of properties must throw, not fall back to a default range.
  EXPECT_ANY_THROW(RandomXRayFixtureOperation().configure(Properties()));
  EXPECT_ANY_THROW(RandomSimulateCBCTOperation().configure(Properties()));
  // With the rotation range present, the missing key named at the end of the next check is the one
  // left to cause the exception.
  Properties onlyRotation;
  onlyRotation.setParam("abs_rotation_range", 1.0);
  EXPECT_ANY_THROW(RandomXRaySamplingOperation().configure(onlyRotation));  // direction_field_name
  // The drawn wrapped keys are optional: the fixture's radius need not be given.
  Properties range;
  range.setParam("fixture_radius_tex_range", Eigen::Vector2d(0.1, 0.2));
  EXPECT_TRUE(RandomXRayFixtureOperation().configure(range));
}

// Values that parse but cannot be meant are refused when configured, naming key and value, before any work:
// each of these was taken before (a NaN radius cleared every pixel, probability 2 or NaN changed nothing,
// reversed range bounds were drawn from anyway, preset 99 logged an error and went on, a NaN detector size
// failed frames later naming no key, a NaN sampling grid failed only when saved).
TEST(RandomOperationsTest, HostileValuesAreRefusedAtConfiguration) {
  // Fills the factory that the cases are created from; it has to run before the first create.
  Registration::registerMLOperations();
  struct Case {
    char const* operation;
    char const* key;
    char const* value;
    std::string message;  // empty: accepted
  };
  // A message need only occur somewhere in the exception's text, so some rows give just its end.
  // Components are counted from 1, as in "its component 2" for "0 nan 0". The alias detSizeX is
  // reported under the key det_size_x. Rows with an empty message mark boundary values that must
  // be accepted, such as probability 0 and 1 or a range with equal bounds.
  std::vector<Case> const cases = {
      {"XRayFixture", "fixture_radius_tex", "nan", "Parameter 'fixture_radius_tex' is refused: nan is not a number of at least 0"},
      {"XRayFixture", "fixture_radius_tex", "-5", "Parameter 'fixture_radius_tex' is refused: -5 is not a number of at least 0"},
      {"XRayFixture", "fixture_radius_tex", "inf", "is not a number of at least 0"},
      {"XRayFixture", "fixture_radius_tex", "0", ""},
      {"RandomXRayFixture", "probability", "nan", "Parameter 'probability' is refused: nan is not a number from 0 to 1"},
      {"RandomXRayFixture", "probability", "2", "Parameter 'probability' is refused: 2 is not a number from 0 to 1"},
      {"RandomXRayFixture", "probability", "-1", "Parameter 'probability' is refused: -1 is not a number from 0 to 1"},
      {"RandomXRayFixture", "probability", "1", ""},
      {"RandomXRayFixture", "probability", "0", ""},
      {"RandomXRayFixture", "fixture_radius_tex_range", "nan nan",
       "Parameter 'fixture_radius_tex_range' is refused: nan nan: its component 1 is not a number of at least 0"},
      {"RandomXRayFixture", "fixture_radius_tex_range", "0.4 0.2",
       "Parameter 'fixture_radius_tex_range' is refused: 0.4 0.2 is not a range: its lower bound lies above its upper bound"},
      {"RandomXRayFixture", "fixture_radius_tex_range", "0.3 0.3", ""},
      {"RandomXRayUndoLogConversion", "probability", "1.5", "Parameter 'probability' is refused: 1.5"},
      {"ConeBeamSimulation", "simulation_preset", "99", "Parameter 'simulation_preset' is refused: 99 is not an integer from 0 to 7"},
      {"ConeBeamSimulation", "simulation_preset", "-1", "is not an integer from 0 to 7"},
      {"ConeBeamSimulation", "simulation_preset", "7", ""},
      {"ConeBeamSimulation", "det_size_x", "nan", "Parameter 'det_size_x' is refused: nan is not a number above 0"},
      {"ConeBeamSimulation", "detSizeX", "0", "Parameter 'det_size_x' is refused: 0 is not a number above 0"},
      {"ConeBeamSimulation", "det_size_y", "-3", "Parameter 'det_size_y' is refused: -3 is not a number above 0"},
      {"ConeBeamSimulation", "offset_trans", "0 nan 0", "Parameter 'offset_trans' is refused: 0 nan 0: its component 2 is not a finite number"},
      {"ConeBeamSimulation", "det_rotation", "inf", "Parameter 'det_rotation' is refused: inf is not a finite number"},
      {"XRaySampling", "rotation", "nan", "Parameter 'rotation' is refused: nan is not a finite number"},
      {"XRaySampling", "center_tex", "nan 0.5", "Parameter 'center_tex' is refused: nan 0.5: its component 1 is not a number from 0 to 1"},
      {"XRaySampling", "center_tex", "0.5 1.5", "its component 2 is not a number from 0 to 1"},
      {"XRaySampling", "center_tex", "0 1", ""},
      {"XRaySampling", "side_stretching", "0 1", "Parameter 'side_stretching' is refused: 0 1: its component 1 is not a number above 0"},
      {"RandomConeBeamSimulation", "det_size_x_range", "600 500", "is not a range: its lower bound lies above its upper bound"},
      {"RandomConeBeamSimulation", "log_conversion_probability", "nan", "is not a number from 0 to 1"},
      {"RandomConeBeamSimulation", "det_rotation_abs_range", "-2", "is not a number of at least 0"},
      {"RandomSimulateCBCT", "num_frames_range", "20 10", "is not a range"},
      {"RandomSimulateCBCT", "probability_artifacts", "3", "is not a number from 0 to 1"},
      {"RandomXRaySampling", "scale_range", "2 1", "is not a range"},
      {"RandomXRaySampling", "abs_rotation_range", "nan", "is not a number of at least 0"},
      {"RandomXRaySampling", "center_offset_range", "0.6", "0.6 is not a number from 0 to 0.5"},
      {"RandomXRaySampling", "center_offset_range", "0.5", ""},
  };
  auto& factory = ML::getCppOperationFactory();
  for (auto const& c : cases) {
    SCOPED_TRACE(std::string(c.operation) + " " + c.key + " " + c.value);
    auto op = factory.create(c.operation);
    ASSERT_TRUE(op);
    Properties p;
    // The required keys of the operations, so that only the key under test can be refused.
    std::string const name = c.operation;
    if (name == "XRaySampling" || name == "RandomXRaySampling") p.setParam("direction_field_name", std::string());
    // A required key is filled in only when it is not the one under test, whose value is set from
    // the case's text further down.
    if (name == "RandomXRaySampling" && std::string(c.key) != "abs_rotation_range") p.setParam("abs_rotation_range", 0.0);
    if (name == "RandomXRayFixture" && std::string(c.key) != "fixture_radius_tex_range")
      p.setParam("fixture_radius_tex_range", Eigen::Vector2d(0.2, 0.3));
    if (name == "RandomSimulateCBCT") {
      p.setParam("recon_size_range", Eigen::Vector2d(100, 100));
      p.setParam("det_size_y_range", Eigen::Vector2d(100, 100));
      if (std::string(c.key) != "num_frames_range") p.setParam("num_frames_range", Eigen::Vector2i(10, 10));
    }
    // Values go in as text so that they pass through the same conversion as a written
    // configuration. This is how "nan", "inf" or "-1" reaches the check of the parameter.
    p.setParamText(c.key, std::string(c.value));
    std::string refused;
    try {
      // Only ParamException is caught. A refusal by any other exception type escapes the loop and
      // fails the test.
      op->configure(p);
    } catch (ML::ParamException const& e) {
      refused = e.what();
    }
    // The empty message needs its own branch because find locates an empty string in any text,
    // which would let every outcome pass. In the other branch a value that was wrongly accepted
    // leaves refused empty, so the search fails.
    if (c.message.empty()) EXPECT_EQ(refused, "");
    else EXPECT_NE(refused.find(c.message), std::string::npos) << refused;
  }
}

TEST(RandomOperationsTest, AllElevenOperationsAreCreatedByName) {
  // Registers again although another test may already have done so in this process. Each test can
  // then run alone, and repeated registration has to work.
  Registration::registerMLOperations();
  auto& factory = ML::getCppOperationFactory();
  // Pairs the name used with the factory and the name the created object reports. A new operation
  // needs a row here, and the count in the test's name changes with it.
  std::pair<char const*, char const*> const names[] = {
      {"ConeBeamSimulation", "ConeBeamSimulationOperation"},
      {"RandomConeBeamSimulation", "RandomConeBeamSimulationOperation"},
      {"XRayFixture", "XRayFixtureOperation"},
      {"XRayUndoLogConversion", "XRayUndoLogConversionOperation"},
      {"XRaySampling", "XRaySamplingOperation"},
      {"RandomXRayFixture", "RandomXRayFixtureOperation"},
      {"RandomXRayUndoLogConversion", "RandomXRayUndoLogConversionOperation"},
      {"RandomXRaySampling", "RandomXRaySamplingOperation"},
      {"SmoothCTEdges", "SmoothCTEdgesOperation"},
      {"SimulateCBCT", "SimulateCBCTOperation"},
      {"RandomSimulateCBCT", "RandomSimulateCBCTOperation"}};
  for (auto const& [name, className] : names) {
    // Creating by name alone does not configure the operation, so even those with required ranges
    // must come back non-null here.
    auto op = factory.create(name);
    ASSERT_TRUE(op) << name;
    EXPECT_EQ(op->name(), className);
  }
  // A tree is handed to configure: a missing required range gives no operation.
  EXPECT_FALSE(factory.create("RandomXRayFixture", Properties()));
}

}  // namespace
}  // namespace Tessarin::CT
