/*
 * Checks that geometry generators reproduce, move and restore the source and detector geometry of
 * small circular scans. The generator tests capture the geometry of a set, then reorder frames or
 * change parameters and compare the recomputed matrices with values saved beforehand. Stored
 * entries and setups are matched to a frame by its persistentIndexAndRange and not by its
 * position, so the index has to travel with the frame. The ConeBeamMetadata tests go the other
 * way: changing the selected generator writes new matrices into the frames' components. Tests that
 * create generators by name or work through the metadata call registerOnce first.
 */
#include "CircleScan.h"

#include <gtest/gtest.h>

#include <Eigen/LU>

#include "Core/Properties.h"
#include "Lib/Geometry/Pose.h"
#include "Lib/MemImage.h"
#include "Lib/SharedImageSet.h"
#include "geometry/ConeBeamMetadata.h"
#include "geometry/ConeBeamUtils.h"
#include "geometry/DetectorDataComponent.h"
#include "geometry/GeometryUtils.h"
#include "geometry/ParametricGeometryGenerator.h"
#include "geometry/SnapshotGenerator.h"
#include "geometry/SourceDataComponent.h"
#include "geometry/TransformationGenerators.h"
#include "plugin/Registration.h"

using namespace Tessarin;
using namespace Tessarin::CT;

namespace {

using test::circle;
using test::circleSet;

// Reorders a three-frame set to old frames 1, 0, 2. Both components are dereferenced without a
// check, so each frame needs a source and a detector component, and frames beyond the third would
// be dropped.
void swapFrames01(SharedImageSet& set) {
  auto first = set.getShared(0);
  // Moving a frame moves its components with it.
  auto copy = set.clone();
  // The clone has to exist before this call, because from here on it is the only place the images
  // and components are read from.
  set.clear();
  for (int i : {1, 0, 2})
    set.add(copy->getShared(i));
  // Components are written in a second pass, when all three frames are back in the set and the
  // target positions exist.
  for (int i : {1, 0, 2}) {
    // Maps an old position to its new one: old 1 goes to 0, old 0 goes to 1, and 2 stays.
    int const to = i == 1 ? 0 : i == 0 ? 1 : 2;
    SourceDataComponent::getOrCreate(set, to) = *SourceDataComponent::get(*copy, i);
    DetectorDataComponent::getOrCreate(set, to) = *DetectorDataComponent::get(*copy, i);
  }
  (void)first;
}

// Takes one type name as the sign that all generators are registered, so that several tests in one
// process, or one test run alone, can call it in any order.
void registerOnce() {
  if (!geometryGeneratorFactory().hasType("SnapshotGenerator"))
    Registration::registerGeometryGenerators();
}

}  // namespace

TEST(SnapshotGenerator, SurvivesFrameReordering) {
  auto set = circleSet(3);
  SnapshotGenerator const snap(*set);
  // Kept as a copy, since the swap below rewrites the detector components.
  auto const before0 = DetectorDataComponent::get(*set, 0)->matrixWorldToDetector.value();
  swapFrames01(*set);
  // Position 1 now holds the old frame 0, so the answer has to be the stored entry 0 with its
  // index (0, 3). A lookup by position would return entry 1.
  auto const rep = snap.computeFullGeometryRepresentation(*set, 1);
  EXPECT_TRUE(rep.matrixWorldToDetector.isApprox(before0));
  EXPECT_EQ(rep.persistentIndexAndRange, Eigen::Vector2i(0, 3));
  ASSERT_TRUE(rep.imageDescriptor);
}

TEST(SnapshotGenerator, ConfigurationCounts) {
  auto set = circleSet(3);
  SnapshotGenerator const snap(*set);
  Properties p;
  snap.configuration(&p);
  EXPECT_EQ(p.get<int>("numStoredGeometries"), 3);
  EXPECT_EQ(p.paramAttribute("id", "hidden"), "true");
  // One stored-geometry count to configure, the number of entries expected afterwards, and whether
  // entry 0 still carries the index (0, 3) of the captured set.
  struct Case {
    int count;
    int expected;
    bool keepsFirst;
  };
  // Starting from three entries: 2 shortens the list and keeps the front, 3 leaves it, 5 gives
  // five entries whose first is no longer the captured one, and -1 is ignored, so three remain.
  for (Case c : {Case{2, 2, true}, Case{3, 3, true}, Case{5, 5, false}, Case{-1, 3, true}}) {
    // Each case starts from a fresh copy, so a shortened list does not carry over into the next
    // case.
    SnapshotGenerator target(snap);
    Properties q;
    q.setParam("numStoredGeometries", c.count);
    Log::ScopedCapture capture;
    target.configure(&q);
    EXPECT_EQ(target.numStoredGeometries(), c.expected) << c.count;
    // Compares two booleans, so the check also fails when entry 0 survives although it was
    // expected to be replaced.
    EXPECT_EQ(target.storedGeometry(0)->detectorComponent->persistentIndexAndRange.value() == Eigen::Vector2i(0, 3),
              c.keepsFirst)
        << c.count;
  }
  SnapshotGenerator empty;
  Properties e;
  empty.configuration(&e);
  EXPECT_EQ(e.get<int>("numStoredGeometries"), 0);
  // A full round trip restores the entries.
  SnapshotGenerator restored;
  // Reuses p, which still holds the full configuration written at the top of the test; q carried
  // nothing but a count.
  restored.configure(&p);
  EXPECT_TRUE(restored == snap);
}

TEST(SnapshotGenerator, PersistentIndexWithoutEntryKeepsFrame) {
  auto set = circleSet(2);
  SnapshotGenerator const snap(*set);
  // Set after the snapshot was taken, so index 7 has no counterpart among the two stored entries.
  DetectorDataComponent::get(*set, 1)->persistentIndexAndRange.setValue(Eigen::Vector2i(7, 8));
  Log::ScopedCapture capture;
  auto const rep = snap.computeFullGeometryRepresentation(*set, 1);
  EXPECT_TRUE(rep.matrixWorldToDetector.isApprox(DetectorDataComponent::get(*set, 1)->matrixWorldToDetector.value()));
  // The fallback to the frame's own geometry is not silent: at least one log record has to exist.
  EXPECT_FALSE(capture->records().empty());
}

TEST(RelativeTransformationSetup, Synchronisation) {
  RelativeTransformationSetupWrapper s;
  // With the iso parameters on, they are the editable side and the matrix is derived from them,
  // which the hidden attributes mirror.
  s.p_useIsoCenterParameters.setValue(true);
  EXPECT_EQ(s.p_transformation.attribute("hidden"), "true");
  EXPECT_EQ(s.p_isoRotation.attribute("hidden"), "false");
  s.p_isoRotation.setValue({0, 0, 0});
  s.p_isoCenterOffset.setValue({0, 0, 0});
  EXPECT_TRUE(s.p_transformation.value().isIdentity());
  // With zero rotation the offset passes unchanged into the translation column: (1, 2, 3).
  s.p_isoCenterOffset.setValue({1, 2, 3});
  EXPECT_TRUE(s.p_transformation.value().col(3).head(3).isApprox(Eigen::Vector3d(1, 2, 3)));
  // A centre below 1e-12 counts as zero.
  s.p_isoRotation.setValue({0, 0, 90});
  // The explicit matrix type forces a copy. The two comparisons below are exact, because a centre
  // of 2e-12 changes the entries by amounts that any usual tolerance would swallow.
  Eigen::Matrix4d const plain = s.p_transformation.value();
  s.p_isoRotationCenter.setValue({1e-13, 0, 0});
  EXPECT_EQ(s.p_transformation.value(), plain);
  s.p_isoRotationCenter.setValue({2e-12, 0, 0});
  EXPECT_NE(s.p_transformation.value(), plain);
  // The matrix drives the iso parameters while they are off.
  s.p_useIsoCenterParameters.setValue(false);
  EXPECT_EQ(s.p_transformation.attribute("hidden"), "false");
  // A zero centre is set first, so the parameters derived from the next matrix are not mixed with
  // the 2e-12 left from above.
  s.p_isoRotationCenter.setValue({0, 0, 0});
  s.p_transformation.setValue(Pose::eulerToMat(Eigen::Vector3d(4, 5, 6), Eigen::Vector3d(10, 20, 30)));
  EXPECT_TRUE(s.p_isoRotation.value().isApprox(Eigen::Vector3d(10, 20, 30), 1e-9));
  // A copy has to link its parameters among themselves and not to those of s: zeroing the copy's
  // offset clears its own translation, while s keeps (4, 5, 6).
  RelativeTransformationSetupWrapper copy(s);
  copy.p_useIsoCenterParameters.setValue(true);
  copy.p_isoCenterOffset.setValue({0, 0, 0});
  EXPECT_TRUE(copy.p_transformation.value().col(3).head(3).isZero());
  EXPECT_FALSE(s.p_transformation.value().col(3).head(3).isZero());
  // Detector reference: only the matrix is written.
  s.p_reference.setValue(RelativeTransformationConfig::Detector);
  Properties p;
  s.configuration(&p);
  // The exact list also proves that no iso parameter is written in this mode.
  EXPECT_EQ(p.paramNames(), (std::vector<std::string>{"keepSourceFixedRelativeToDetector", "reference", "transformation"}));
}

TEST(RelativeGlobalTransformationGenerator, IdentityIsNoOpAndWorldKeepsSource) {
  auto set = circleSet(3);
  RelativeGlobalTransformationGenerator g(*set);
  // Building the generator from a set captures the current geometry as its input, which is what
  // the transformation is later applied to.
  ASSERT_TRUE(g.input() && g.input()->id() == "SnapshotGenerator");
  for (int i = 0; i < 3; ++i) {
    auto const rep = g.computeFullGeometryRepresentation(*set, i);
    EXPECT_TRUE(rep.matrixWorldToDetector.isApprox(DetectorDataComponent::get(*set, i)->matrixWorldToDetector.value()));
  }
  // With the source released from the detector, moving the detector by 5 along x and turning it by
  // 10 degrees about z has to leave the source's world position where it was.
  g.p_transformationSetup->p_keepSourceFixedRelativeToDetector.setValue(false);
  g.p_transformationSetup->p_transformation.setValue(Pose::eulerToMat(Eigen::Vector3d(5, 0, 0), Eigen::Vector3d(0, 0, 10)));
  for (int i = 0; i < 3; ++i)
    EXPECT_TRUE(GeometryUtils::sourcePositionWorld(g.computeFullGeometryRepresentation(*set, i))
                    .isApprox(GeometryUtils::sourcePositionWorld(*set, i), 1e-9));
  RelativeGlobalTransformationGenerator h(g);
  EXPECT_TRUE(g == h);
  Eigen::Matrix4d m = h.p_transformationSetup->p_transformation.value();
  // Equality has a tolerance: a matrix entry off by 1e-10 still counts as equal, while the further
  // 1e-6 added below does not.
  m(0, 0) += 1e-10;
  h.p_transformationSetup->p_transformation.setValue(m);
  EXPECT_TRUE(g == h);
  m(0, 0) += 1e-6;
  h.p_transformationSetup->p_transformation.setValue(m);
  EXPECT_FALSE(g == h);
  // The casts to the base class allow generators of different types to be compared, and these are
  // unequal.
  EXPECT_FALSE(static_cast<GeometryGenerator const&>(g) == static_cast<GeometryGenerator const&>(*g.input()));
}

TEST(RelativePerFrameTransformationGenerator, SetupsByPersistentIndexAndFactoryRoundTrip) {
  registerOnce();
  auto set = circleSet(3);
  RelativePerFrameTransformationGenerator g(*set);
  // One setup per frame; the test stops here otherwise, because the next lines dereference setup
  // 0.
  ASSERT_EQ(g.numTransformationSetups(), 3);
  (*g.transformationSetup(0))->p_reference.setValue(RelativeTransformationConfig::Detector);
  (*g.transformationSetup(0))->p_transformation.setValue(Pose::translation(Eigen::Vector3d(0, 0, 5)));
  // Setup 0 shifts by 5 along z in the detector's reference. After the swap its frame sits at
  // position 1 and has to give this same matrix.
  auto const moved0 = g.computeFullGeometryRepresentation(*set, 0).matrixWorldToDetector;
  swapFrames01(*set);
  EXPECT_TRUE(g.computeFullGeometryRepresentation(*set, 1).matrixWorldToDetector.isApprox(moved0));

  Properties p;
  g.configuration(&p);
  // Created without a set, so the setups and the input can come from nothing but the properties in
  // p.
  auto restored = geometryGeneratorFactory().create("RelativePerFrameTransformationGenerator", GeneratorSetArgument());
  ASSERT_TRUE(restored);
  restored->configure(&p);
  EXPECT_TRUE(*restored == g);
  auto const& r = static_cast<RelativePerFrameTransformationGenerator const&>(*restored);
  ASSERT_TRUE(r.input());
  EXPECT_EQ(r.input()->id(), "SnapshotGenerator");
  // Setups stay in front of the input in the written order.
  Properties q;
  restored->configuration(&q);
  auto const blocks = q.subProperties();
  // Three setups plus the input generator make four blocks.
  ASSERT_EQ(blocks.size(), 4u);
  EXPECT_EQ(blocks.back()->name(), "generator");
  // A changed reference is a different generator.
  (*g.transformationSetup(0))->p_reference.setValue(RelativeTransformationConfig::World);
  EXPECT_FALSE(*restored == g);
}

TEST(ConeBeamMetadataApplication, SelectionDrivesFramesAndOnlySelectedGenerator) {
  registerOnce();
  auto set = circleSet(3);
  ConeBeamMetadata& m = *ConeBeamMetadata::get(*set);
  m.enableModernGeometry();
  // Invalid indices are written first, so the (i, 3) found below can only come from applying the
  // generator.
  for (int i = 0; i < 3; ++i)
    DetectorDataComponent::get(*set, i)->persistentIndexAndRange.setValue(Eigen::Vector2i(-1, -1));
  auto first = std::make_unique<ParametricGeometryGenerator>(circle(90));
  // The raw pointer is taken before the move, because the metadata owns the generator afterwards;
  // it is usable as long as the metadata keeps it.
  ParametricGeometryGenerator* firstPtr = first.get();
  std::string const a = m.addGenerator(std::move(first), true);
  ASSERT_FALSE(a.empty());
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(DetectorDataComponent::get(*set, i)->persistentIndexAndRange.value(), Eigen::Vector2i(i, 3));
  // Computed directly from the generator, to compare with what the metadata wrote into the frame.
  auto const expected = firstPtr->computeFullGeometryRepresentation(*set, 2);
  EXPECT_TRUE(DetectorDataComponent::get(*set, 2)->matrixWorldToDetector.value().isApprox(expected.matrixWorldToDetector));

  std::string const b = m.addGenerator(std::make_unique<ParametricGeometryGenerator>(circle(270)), true);
  auto const afterB = DetectorDataComponent::get(*set, 2)->matrixWorldToDetector.value();
  // The generator that is no longer selected does not touch the frames.
  firstPtr->p_angleRange.setValue(10);
  // Exact equality is intended: frame 2 must not be rewritten at all.
  EXPECT_EQ(DetectorDataComponent::get(*set, 2)->matrixWorldToDetector.value(), afterB);
}

TEST(ConeBeamMetadataApplication, SelectedFramesAndDelayedBatches) {
  registerOnce();
  auto set = circleSet(5);
  ConeBeamMetadata& m = *ConeBeamMetadata::get(*set);
  m.enableModernGeometry();
  auto gen = std::make_unique<ParametricGeometryGenerator>(circle());
  ParametricGeometryGenerator* g = gen.get();
  m.addGenerator(std::move(gen), true);
  std::vector<Eigen::Matrix4d> before;
  for (int i = 0; i < 5; ++i)
    before.push_back(DetectorDataComponent::get(*set, i)->matrixWorldToDetector.value());
  // While frames are selected, a parameter change reaches these alone: frames 0, 3 and 4 have to
  // stay bit-identical and 1 and 2 have to differ.
  set->setSelection(Selection({1, 2}));
  g->p_angleRange.setValue(100);
  for (int i = 0; i < 5; ++i)
    EXPECT_EQ(DetectorDataComponent::get(*set, i)->matrixWorldToDetector.value() == before[i], i != 1 && i != 2) << i;

  // An empty selection restricts nothing, so frame 4, left out above, is updated again and can
  // serve as the counter.
  set->setSelection(Selection());
  int recomputes = 0;
  auto link = DetectorDataComponent::get(*set, 4)->matrixWorldToDetector.signalValueChanged.connect(nullptr, [&] { ++recomputes; });
  // Batches nest. Ten changes inside two begins lead to a single recompute, at the second end.
  m.delayGeneratorUpdateBegin();
  m.delayGeneratorUpdateBegin();
  for (int k = 1; k <= 10; ++k)
    g->p_angleRange.setValue(100 + k);
  m.delayGeneratorUpdateEnd();
  EXPECT_EQ(recomputes, 0);  // the inner end does not end the outer batch
  m.delayGeneratorUpdateEnd();
  EXPECT_EQ(recomputes, 1);
  // A batch without any change causes no recompute.
  m.delayGeneratorUpdateBegin();
  m.delayGeneratorUpdateEnd();
  EXPECT_EQ(recomputes, 1);
  // The slot captures a local counter by reference, so the link is cut before that counter goes
  // out of scope.
  link->disconnect();
}

TEST(ConeBeamMetadataApplication, SyncToModernGeometry) {
  registerOnce();
  struct Case {
    bool useMatrices;
    bool motion;
    std::vector<std::string> keys;
  };
  // Plain parameters give a parametric generator; motion adds a per-frame generator on top of it;
  // matrices with motion need the per-frame generator alone; matrices without motion need none.
  for (Case const& c : {Case{false, false, {"ParametricGeometryGenerator-0"}},
                        Case{true, true, {"RelativePerFrameTransformationGenerator-0"}},
                        Case{true, false, {}},
                        Case{false, true, {"ParametricGeometryGenerator-0", "RelativePerFrameTransformationGenerator-0"}}}) {
    auto set = CT::Utils::makeConeBeamData();
    for (int i = 0; i < 3; ++i)
      set->add(std::shared_ptr<Image>(MemImage::create(ImageDescriptor(PixelType::Float, 4, 4))));
    ConeBeamMetadata& m = *ConeBeamMetadata::get(*set);
    ConeBeamGeometry& g = m.geometry();
    g.sourceDetDistance = 1000;
    g.sourcePatDistance = 600;
    g.detSizeX = g.detSizeY = 400;
    g.angleRange = 180;
    g.reconSize = 100;
    g.useMatrices = c.useMatrices;
    if (c.motion)
      g.frameIsoMatrices.assign(3, Pose::eulerToMat(Eigen::Vector3d(1, 2, 3), Eigen::Vector3d(0, 0, 2)));
    // A copy, not a reference: the expected projections have to come from the values before the
    // sync.
    ConeBeamGeometry const legacy = g;
    m.syncToModernGeometry();
    EXPECT_FALSE(m.usingLegacyGeometry);
    EXPECT_EQ(m.generatorKeys(), c.keys);
    if (!c.keys.empty()) {
      EXPECT_EQ(*m.p_selectedGenerator.value(), c.keys.back());
    }
    // Whatever generators it takes, the frames project as the legacy geometry did, the per-frame motion
    // counted once.
    for (int i = 0; i < 3; ++i) {
      Eigen::Matrix4d const a = GeometryUtils::matrixGlToImage(*set, i), b = legacy.matrix(i, 3);
      // Rows 0, 1 and 3 determine the projected position as x/w and y/w. Each difference is
      // divided by its row's norm, so 1e-6 is a relative bound.
      for (int row : {0, 1, 3})
        EXPECT_LT((a.row(row) - b.row(row)).norm() / b.row(row).norm(), 1e-6) << i << " row " << row;
    }
    auto const keys = m.generatorKeys();
    // A second sync must not add generators to the ones already made.
    m.syncToModernGeometry();
    EXPECT_EQ(m.generatorKeys(), keys);
  }
}
