// The host's ML layer: data items and elements, the operation base (policies, field filter, parameters,
// random generator, device moves, unexpected behaviour), the parameter readers and the image resampler.
#include "Core/Log.h"
#include "Core/Parameter.h"
#include "Core/Properties.h"
#include "Lib/MemImage.h"
#include "Lib/SharedImage.h"
#include "Lib/SharedImageSet.h"
#include "Lib/TypedImage.h"
#include "ML/DataItem.h"
#include "ML/ImageResampler.h"
#include "ML/Operation.h"
#include "ML/ParameterReaders.h"
#include "support/GlContext.h"

#include <gtest/gtest.h>

#include <cmath>

namespace Tessarin::ML {
namespace {

// Gives every pixel of frame f the value plus f, so frames can be told apart: floatSet(2, {4, 4,
// 1}, 3) fills frame 0 with 3 and frame 1 with 4.
std::shared_ptr<SharedImageSet> floatSet(int frames, Eigen::Vector3i size, double value) {
  auto set = std::make_shared<SharedImageSet>();
  for (int f = 0; f < frames; ++f) {
    auto img = TypedImage<float>::create(size, 1);
    for (std::size_t i = 0; i < img->elementCount(); ++i) img->pointer()[i] = float(value + f);
    // The move leaves img empty, so the pixels have to be written before this line.
    set->add(std::make_shared<SharedImage>(std::shared_ptr<MemImage>(std::move(img))));
  }
  return set;
}

// Setting "b" again swaps its element but keeps its place ahead of "a"; popping takes the element
// out of the item and returns it, or null for an unknown name.
TEST(DataItem, KeepsInsertionOrderAndPops) {
  DataItem item;
  item.set("b", floatSet(1, {2, 2, 1}, 0));
  item.set("a", std::make_shared<KeypointsElement>(std::make_shared<KeypointSet>()));
  item.set("b", floatSet(3, {2, 2, 2}, 0));  // replaced in place
  std::vector<std::string> names;
  for (auto const& [name, e] : item.elements()) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"b", "a"}));
  auto b = item.get("b");
  ASSERT_TRUE(b);
  EXPECT_EQ(b->kind(), DataElement::Kind::Image);
  // The replacement holds three images of depth 2: the batch size counts the images, and the depth
  // above 1 makes the dimension 3.
  EXPECT_EQ(b->batchSize(), 3);
  EXPECT_EQ(b->dimension(), 3);
  EXPECT_FALSE(item.pop("missing"));
  EXPECT_TRUE(item.pop("a"));
  EXPECT_FALSE(item.get("a"));
  EXPECT_EQ(item.size(), 1u);
}

// copy(true) keeps the same set pointer while copy(false) makes a new set with its own pixels; the
// target tag survives both.
TEST(DataElement, CopiesShareOrDuplicateTheData) {
  auto set = floatSet(2, {3, 1, 1}, 5);
  ImageElement e(set);
  e.tagAsTarget();
  auto shared = e.copy(true);
  auto deep = e.copy(false);
  EXPECT_TRUE(shared->isTarget() && deep->isTarget());
  // A reference cast throws std::bad_cast if the copy is not an SISBasedElement, so a wrong kind
  // cannot pass unnoticed.
  EXPECT_EQ(dynamic_cast<SISBasedElement&>(*shared).sis(), set);
  auto deepSet = dynamic_cast<SISBasedElement&>(*deep).sis();
  ASSERT_TRUE(deepSet);
  EXPECT_NE(deepSet, set);
  set->mem(0)->setElementFromDouble(0, 99.0);
  EXPECT_EQ(deepSet->mem(0)->elementAsDouble(0), 5.0) << "a deep copy does not follow the original";
  // Images of 3 x 1 x 1 count as 2-D: a height of 1 does not lower the dimension further.
  EXPECT_EQ(dynamic_cast<SISBasedElement&>(*deep).dimension(), 2);

  auto points = std::make_shared<KeypointSet>(std::vector<KeypointSet::Frame>{{Eigen::Vector3d(1, 2, 3)}});
  KeypointsElement k(points);
  auto kd = k.copy(false);
  EXPECT_EQ(kd->batchSize(), 1);
  EXPECT_NE(dynamic_cast<KeypointsElement&>(*kd).keypoints(), points);
}

// Adds 1 to every image it is given and records the element count it saw.
class AddOne : public Operation {
public:
  explicit AddOne(ProcessingPolicy p = EverythingButLabels) : Operation("AddOneOperation", p) {}
  Parameter<int> p_amount{"amount", 1};
  // Counts processImages calls, those with null or empty input included, as the increment precedes
  // the check. It is mutable because processImages is const.
  mutable int calls = 0;
  using Operation::prepareInputForDevice;
  using Operation::warnOperationUnexpectedBehaviour;

protected:
  // Adds the amount to the pixels in place and returns the same set, so the caller's images change
  // too.
  std::shared_ptr<SharedImageSet> processImages(std::shared_ptr<SharedImageSet> in) const override {
    ++calls;
    // The loop dereferences the set, so null has to leave here; handing the input back is what
    // makes a null set come out as null.
    if (inputIsEmptyOrNull(in)) return in;
    for (int i = 0; i < in->size(); ++i)
      for (std::size_t k = 0; k < in->mem(i)->elementCount(); ++k)
        in->mem(i)->setElementFromDouble(k, in->mem(i)->elementAsDouble(k) + p_amount.value());
    return in;
  }
};

// All images start at 0 and AddOne adds 1, so a row's 1 means the element was processed once and 0
// means it was skipped.
TEST(Operation, PoliciesAndFieldFilterChooseTheElements) {
  struct Row {
    Operation::ProcessingPolicy policy;
    std::optional<std::set<std::string>> fields;
    double image, label, other;
  };
  // No field set means no filter by name. The last row shows policy and filter combined:
  // Everything would admit "image", but the filter does not name it, so it stays 0. "other" is not
  // tagged as a target and so follows the non-label rule.
  Row const rows[] = {{Operation::EverythingButLabels, std::nullopt, 1, 0, 1},
                      {Operation::Everything, std::nullopt, 1, 1, 1},
                      {Operation::OnlyLabels, std::nullopt, 0, 1, 0},
                      {Operation::Everything, std::set<std::string>{"label", "other"}, 0, 1, 1}};
  for (Row const& r : rows) {
    DataItem item;
    item.set("image", floatSet(1, {1, 1, 1}, 0));
    auto label = std::make_shared<ImageElement>(floatSet(1, {1, 1, 1}, 0));
    label->tagAsTarget();
    item.set("label", label);
    item.set("other", std::make_shared<VectorElement>(floatSet(1, {1, 1, 1}, 0)));
    // A keypoints element without keypoints rides along in each row, so process also has to get
    // past an element that holds no images.
    item.set("points", std::make_shared<KeypointsElement>(nullptr));
    AddOne op(r.policy);
    op.setActiveFields(r.fields);
    op.process(item);
    // Looks the element up again after process, so the check holds whether the operation changed
    // the set in place or put in another.
    auto valueOf = [&](char const* name) {
      return dynamic_cast<SISBasedElement&>(*item.get(name)).sis()->mem(0)->elementAsDouble(0);
    };
    EXPECT_EQ(valueOf("image"), r.image);
    EXPECT_EQ(valueOf("label"), r.label);
    EXPECT_EQ(valueOf("other"), r.other);
  }
}

TEST(Operation, ConfiguresItsParametersInOrder) {
  AddOne op;
  op.registerParameter(&op.p_amount);
  // Registering the same parameter twice must leave a single entry.
  op.registerParameter(&op.p_amount);
  ASSERT_EQ(op.parameters().size(), 1u);
  Properties p;
  p.setParam("amount", 5);
  EXPECT_TRUE(op.configure(p));
  EXPECT_EQ(op.p_amount.value(), 5);
  EXPECT_EQ(op.configuration().paramText("amount"), std::optional<std::string>("5"));
  // The null set still reaches processImages, as the call count of 1 on the next line shows.
  EXPECT_EQ(op.process(std::shared_ptr<SharedImageSet>()), nullptr);
  EXPECT_EQ(op.calls, 1);
  EXPECT_FALSE(op.doesNotModifyInput());
  EXPECT_FALSE(op.allowChannelBatchOnGPU());
}

TEST(Operation, SeededGeneratorsRepeat) {
  AddOne a, b;
  a.seedRandomEngine(42);
  b.seedRandomEngine(42);
  for (int i = 0; i < 5; ++i) {
    // Each draw advances the generator, so the value is kept for the range check, and a and b must
    // make the same draws in the same order.
    float fa = a.randomGenerator().getUniformReal<float>(-1.f, 1.f);
    EXPECT_EQ(fa, b.randomGenerator().getUniformReal<float>(-1.f, 1.f));
    EXPECT_TRUE(fa >= -1.f && fa <= 1.f);
    int ia = a.randomGenerator().getUniformInteger<int>(3, 5);
    EXPECT_EQ(ia, b.randomGenerator().getUniformInteger<int>(3, 5));
    // Both integer bounds are inclusive: 3, 4 and 5 may all come up.
    EXPECT_TRUE(ia >= 3 && ia <= 5);
  }
  // After ten draws a is seeded again and must match c, which has drawn nothing: seeding restarts
  // the sequence.
  a.seedRandomEngine(42);
  AddOne c;
  c.seedRandomEngine(42);
  EXPECT_EQ(a.randomGenerator().getUniformReal<double>(0.0, 1.0), c.randomGenerator().getUniformReal(0.0, 1.0));
}

// The same call logs a warning by default and throws once errors are switched on; the log channel,
// "ML." plus the operation's name, then appears in brackets before the message.
TEST(Operation, UnexpectedBehaviourWarnsOrThrows) {
  AddOne op;
  Log::ScopedCapture capture;
  op.warnOperationUnexpectedBehaviour("odd input");
  EXPECT_TRUE(capture->contains(Log::Warning, "ML.AddOneOperation", "odd input"));
  op.setErrorOnUnexpectedBehaviour(true);
  try {
    op.warnOperationUnexpectedBehaviour("odd input");
    FAIL() << "no exception";
  } catch (OperationException const& e) {
    EXPECT_STREQ(e.what(), "[ML.AddOneOperation] odd input");
  }
}

class OperationGpu : public Tessarin::Test::GlTest {};

// The steps share one set and build on each other: default device, then Gpu, then Cpu, which must
// drop the GL copies made in between.
TEST_F(OperationGpu, PrepareInputMovesImagesToTheDevice) {
  TESSARIN_REQUIRE_GL();
  auto set = floatSet(2, {4, 4, 1}, 3);
  AddOne op;
  op.prepareInputForDevice(*set);
  EXPECT_FALSE(set->get(0)->hasGl()) << "the default device leaves images where they are";
  op.setComputingDevice(ComputingDevice::Gpu);
  op.prepareInputForDevice(*set);
  EXPECT_TRUE(set->get(0)->isGlCurrent() && set->get(1)->isGlCurrent());
  op.setComputingDevice(ComputingDevice::Cpu);
  op.prepareInputForDevice(*set);
  EXPECT_FALSE(set->get(0)->hasGl());
  // Pixel 15 is the last of the 4 x 4 frame 1, filled with 3 + 1 = 4, so the values survive the
  // round trip.
  EXPECT_EQ(set->mem(1)->elementAsDouble(15), 4.0);
}

// Two numbers take z from the fallback, so "1 2" gives (1, 2, 9); one number fills all three. Any
// other row returns false and leaves out as it was.
TEST(ParameterReaders, Vec3FromThreeTwoOrOneNumbers) {
  struct Row {
    char const* text;
    bool ok;
    Eigen::Vector3d want;
  };
  // start differs from fallback in every component, so an untouched result cannot be mistaken for
  // one filled from the fallback.
  Eigen::Vector3d const fallback(7, 8, 9), start(-1, -1, -1);
  Row const rows[] = {{"1 2 3", true, {1, 2, 3}}, {"1 2", true, {1, 2, 9}}, {"4", true, {4, 4, 4}},
                      {"1 2 3 4", false, start}, {"a b", false, start},    {"", false, start}};
  for (Row const& r : rows) {
    Properties p;
    p.setParamText("v", std::string(r.text));
    Eigen::Vector3d out = start;
    EXPECT_EQ(detail::readVec3OrVec2OrScalar(p, "v", out, fallback), r.ok) << r.text;
    EXPECT_EQ(out, r.want) << r.text;
  }
  // Here the key is absent altogether, unlike the table's last row, where it exists with empty
  // text.
  Properties empty;
  Eigen::Vector3d out = start;
  EXPECT_FALSE(detail::readVec3OrVec2OrScalar(empty, "v", out, fallback));
}

TEST(ImageResampler, TrilinearOntoGridsAndNullOnFailure) {
  // A ramp v = x along a 5-pixel row, resampled onto a grid of half the spacing: the new pixel centres fall
  // between the old ones and take the mean of their neighbours.
  auto set = std::make_shared<SharedImageSet>();
  auto img = TypedImage<float>::create(Eigen::Vector3i(5, 1, 1), 1);
  for (int x = 0; x < 5; ++x) img->pointer()[x] = float(x);
  set->add(std::make_shared<SharedImage>(std::shared_ptr<MemImage>(std::move(img))));
  // Eight pixels of 0.5 mm have centres from -1.75 to 1.75 mm, inside the old centres' range of -2
  // to 2, so no sample needs a value from beyond the row.
  ImageDescriptor d(PixelType::Float, 8, 1, 1, 1);
  d.setSpacing(Eigen::Vector3d(0.5, 1, 1), true);
  ImageResampler resampler;
  auto out = resampler.resample(*set, {ImageDescriptorWorld(d)});
  ASSERT_TRUE(out);
  ASSERT_EQ(out->size(), 1);
  // Old centres at x - 2 (mm), new ones at 0.5 (k - 3.5): k = 1 -> -1.25 -> old pixel 0.75.
  EXPECT_NEAR(out->mem(0)->elementAsDouble(1), 0.75, 1e-6);
  // k = 4 lies at 0.25 mm, old pixel 2.25: weights 0.75 and 0.25 on the values 2 and 3 give 2.25.
  EXPECT_NEAR(out->mem(0)->elementAsDouble(4), 2.25, 1e-6);

  Log::ScopedCapture capture;
  EXPECT_FALSE(resampler.resample(SharedImageSet(), {ImageDescriptorWorld(d)})) << "empty input";
  auto two = floatSet(2, {2, 2, 1}, 0);
  // Two images accept neither an empty grid list nor three grids; both calls return null.
  EXPECT_FALSE(resampler.resample(*two, {}));
  EXPECT_FALSE(resampler.resample(*two, {ImageDescriptorWorld(d), ImageDescriptorWorld(d), ImageDescriptorWorld(d)}));
  EXPECT_TRUE(resampler.resample(*two, {ImageDescriptorWorld(d)})) << "one grid serves every image";
}

}  // namespace
}  // namespace Tessarin::ML
