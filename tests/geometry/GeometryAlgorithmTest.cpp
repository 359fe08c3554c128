/*
 * Tests the algorithm that edits the geometry of a cone beam set, driven through its action ids
 * and Properties. A set starts with legacy geometry, where the generator actions are refused until
 * switchToModernGeometry has run. The switch changes the metadata of the set itself, so a later
 * algorithm on the same set finds it modern. Further tests cover pruning of per-frame blocks,
 * which data is accepted and creation through the factory.
 */
#include "geometry/GeometryAlgorithm.h"

#include <gtest/gtest.h>

#include "Core/Log.h"
#include "Core/Properties.h"
#include "Lib/MemImage.h"
#include "Lib/SharedImageSet.h"
#include "geometry/ConeBeamMetadata.h"
#include "geometry/ConeBeamUtils.h"
#include "geometry/GeometryGenerator.h"
#include "plugin/CTAlgorithmFactory.h"
#include "plugin/Registration.h"

using namespace Tessarin;
using namespace Tessarin::CT;

namespace {

class GeometryAlgorithmTest : public ::testing::Test {
protected:
  void SetUp() override {
    // The generator factory outlives a single test, so registration runs just when the type is
    // absent.
    if (!geometryGeneratorFactory().hasType("ParametricGeometryGenerator")) Registration::registerGeometryGenerators();
    set = CT::Utils::makeConeBeamData();
    for (int i = 0; i < 4; ++i)
      set->add(std::shared_ptr<Image>(MemImage::create(ImageDescriptor(PixelType::Float, 8, 8))));
    ConeBeamGeometry& g = ConeBeamMetadata::get(*set)->geometry();
    g.sourceDetDistance = 1000;
    g.sourcePatDistance = 600;
    g.detSizeX = 100;
    g.detSizeY = 100;
    g.angleRange = 180;
  }
  ConeBeamMetadata& metadata() { return *ConeBeamMetadata::get(*set); }
  // The algorithm works on the fixture's set, so it must not be used once set is released. EXPECT
  // is used because ASSERT cannot return from a function with a result.
  std::unique_ptr<GeometryAlgorithm> modern() {
    auto a = std::make_unique<GeometryAlgorithm>(*set);
    EXPECT_EQ(a->runAction("switchToModernGeometry"), Algorithm::Success);
    return a;
  }

  std::unique_ptr<SharedImageSet> set;
};

// Keeps the order of paramNames, so comparisons also fix the sequence of the keys.
std::vector<std::string> keys(Properties const& p) {
  std::vector<std::string> out;
  for (auto const& k : p.paramNames()) out.push_back(k);
  return out;
}

TEST_F(GeometryAlgorithmTest, LegacySetOffersOnlyTheSwitch) {
  GeometryAlgorithm a(*set);
  EXPECT_EQ(a.plotGeometry.attribute("read-only"), "true");
  EXPECT_EQ(a.plotRelativeTo.attribute("read-only"), "true");
  EXPECT_EQ(a.loadMatrices.attribute("hidden"), "true");
  ASSERT_EQ(a.actions().size(), 6u);
  EXPECT_EQ(a.actions()[0].id, "switchToModernGeometry");

  // A legacy set shows five parameters and no nested blocks; the matrix, the source location and
  // the generator selection appear after the switch.
  Properties p;
  a.configuration(&p);
  EXPECT_EQ(keys(p), (std::vector<std::string>{"plotGeometry", "loadMatrices", "plotRelativeTo",
                                               "storeGeometrySnapshot", "generatorId"}));
  EXPECT_EQ(p.numSubProperties(), 0u);

  // These actions can still be called but return Error with one shared message. The log is
  // captured anew each time, so an action cannot pass on the message of the one before.
  for (char const* action :
       {"installGenerator", "applyGenerator", "resetPersistentIndexAndRange", "removeSelectedGenerator",
        "clearGenerators"}) {
    Log::ScopedCapture log;
    EXPECT_EQ(a.runAction(action), Algorithm::Error) << action;
    EXPECT_TRUE(log->contains(Log::Error, "CT.GeometryAlgorithm", "This action is not available for legacy geometry."))
        << action;
  }
  EXPECT_TRUE(metadata().usingLegacyGeometry);
}

TEST_F(GeometryAlgorithmTest, SwitchMakesTheGeometryEditable) {
  auto a = modern();
  EXPECT_FALSE(metadata().usingLegacyGeometry);
  EXPECT_EQ(a->plotGeometry.attribute("read-only"), "false");
  Properties p;
  a->configuration(&p);
  for (char const* key : {"selectedGenerator", "generatorUsesSelection", "matrixWorldToDetector",
                          "locationSourceInDetectorSpace"})
    EXPECT_TRUE(p.hasParam(key)) << key;
  // A set made modern never offers the switch again.
  EXPECT_EQ(GeometryAlgorithm(*set).actions().front().id, "installGenerator");
}

TEST_F(GeometryAlgorithmTest, GeneratorActions) {
  auto a = modern();
  // The table counts from zero, so whatever generators and selection the switch left behind are
  // cleared first.
  metadata().clearGenerators();
  metadata().p_selectedGenerator.setValue(std::nullopt);

  struct Case {
    char const* action;
    char const* generatorId;
    bool snapshot;
    Algorithm::Status status;
    int generatorsAfter;
    bool selectedAfter;
  };
  // The rows run in order on one algorithm and build on each other, so moving one changes the
  // counts. With a snapshot requested, installing goes from 1 to 3, as the snapshot adds an entry
  // of its own. Removing the selected generator leaves 2 and no selection, and the reset changes
  // neither.
  Case const cases[] = {
      {"installGenerator", "none", false, Algorithm::Error, 0, false},
      {"applyGenerator", "ParametricGeometryGenerator", false, Algorithm::Error, 0, false},
      {"removeSelectedGenerator", "none", false, Algorithm::Error, 0, false},
      {"installGenerator", "NoSuchGenerator", false, Algorithm::Error, 0, false},
      {"installGenerator", "ParametricGeometryGenerator", false, Algorithm::Success, 1, true},
      {"applyGenerator", "none", false, Algorithm::Success, 1, true},
      {"installGenerator", "ParametricGeometryGenerator", true, Algorithm::Success, 3, true},
      {"removeSelectedGenerator", "none", false, Algorithm::Success, 2, false},
      {"resetPersistentIndexAndRange", "none", false, Algorithm::Success, 2, false},
      {"clearGenerators", "none", false, Algorithm::Success, 0, false},
  };
  for (Case const& c : cases) {
    // applyGenerator works on the selected generator and not on generatorId: it fails in the
    // second row although a type is named, and later succeeds with none.
    a->generatorId.setValue(std::string(c.generatorId));
    a->storeGeometrySnapshot.setValue(c.snapshot);
    Log::ScopedCapture log;
    EXPECT_EQ(a->runAction(c.action), c.status) << c.action << " " << c.generatorId;
    EXPECT_EQ(metadata().numGenerators(), c.generatorsAfter) << c.action << " " << c.generatorId;
    EXPECT_EQ(metadata().selectedGenerator() != nullptr, c.selectedAfter) << c.action << " " << c.generatorId;
    // A failure must log a reason: either nothing is selected or the unknown type is named.
    if (c.status == Algorithm::Error) {
      bool const logged = log->contains(Log::Error, "CT.GeometryAlgorithm", "No generator selected.") ||
                          log->contains(Log::Error, "CT.GeometryAlgorithm", "NoSuchGenerator");
      EXPECT_TRUE(logged) << c.action;
    }
  }
  EXPECT_FALSE(metadata().p_selectedGenerator.value().has_value());
}

TEST_F(GeometryAlgorithmTest, GeneratorChoicesListTheFactory) {
  GeometryAlgorithm a(*set);
  std::string expected;
  // The names bring their own comma, so two types A and B give A,B,none and an empty factory just
  // none.
  for (auto const& name : geometryGeneratorFactory().availableTypes()) expected += name + ",";
  EXPECT_EQ(a.generatorId.attribute("values"), expected + "none");
  EXPECT_EQ(a.generatorId.value(), "none");
}

TEST_F(GeometryAlgorithmTest, PruningKeepsTheFocusedFrameAtAnyDepth) {
  Properties p;
  // nested points into p's own tree, two levels down, to show that pruning descends beyond the
  // direct children.
  Properties* nested = p.addSubProperties("generator")->addSubProperties("inner");
  for (int i = 0; i < 10; ++i) {
    p.addSubProperties("storedGeometry-" + std::to_string(i));
    nested->addSubProperties("storedGeometry-" + std::to_string(i));
  }
  // If the rest after the prefix is not a number, the block belongs to no frame and has to
  // survive, also when the rest is empty.
  p.addSubProperties("storedGeometry-x");
  p.addSubProperties("storedGeometry-");
  // Of the ten numbered blocks on either level the one for frame 3 remains, and the order of the
  // survivors is kept.
  GeometryAlgorithm::prunePerFrameBlocks(p, "storedGeometry-", 3);
  std::vector<std::string> top;
  for (auto const* c : p.subProperties()) top.push_back(c->name());
  EXPECT_EQ(top, (std::vector<std::string>{"generator", "storedGeometry-3", "storedGeometry-x", "storedGeometry-"}));
  ASSERT_EQ(nested->numSubProperties(), 1u);
  EXPECT_EQ(nested->subProperties().front()->name(), "storedGeometry-3");
}

TEST_F(GeometryAlgorithmTest, CompatibilityAndFactory) {
  // The new algorithm is handed over as a raw pointer, so the caller deletes it. The rejected
  // cases below pass null, as no algorithm comes back.
  Algorithm* out = nullptr;
  EXPECT_TRUE(GeometryAlgorithm::createCompatible(DataList{set.get()}, &out));
  ASSERT_NE(out, nullptr);
  delete out;
  auto other = CT::Utils::makeConeBeamData();
  other->add(std::shared_ptr<Image>(MemImage::create(ImageDescriptor(PixelType::Float, 8, 8))));
  other->add(std::shared_ptr<Image>(MemImage::create(ImageDescriptor(PixelType::Float, 8, 8))));
  EXPECT_FALSE(GeometryAlgorithm::createCompatible(DataList{set.get(), other.get()}, nullptr));
  SharedImageSet plain;
  plain.add(std::shared_ptr<Image>(MemImage::create(ImageDescriptor(PixelType::Float, 8, 8))));
  plain.add(std::shared_ptr<Image>(MemImage::create(ImageDescriptor(PixelType::Float, 8, 8))));
  // X-ray frames alone are not enough: plain was not made by makeConeBeamData and is refused.
  plain.setModalityOverride(Data::XRAY);
  EXPECT_FALSE(GeometryAlgorithm::createCompatible(DataList{&plain}, nullptr));

  CTAlgorithmFactory factory;
  auto made = factory.instantiateAlgorithm("CT.ConeBeamGeometryAlgorithm", DataList{set.get()});
  ASSERT_NE(made, nullptr);
  // The cast proves that the name led to this class and not just to some algorithm.
  EXPECT_NE(dynamic_cast<GeometryAlgorithm*>(made.get()), nullptr);
}

}  // namespace
