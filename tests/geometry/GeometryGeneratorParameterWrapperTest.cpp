/*
 * Checks how geometry generators expose their settings as one flat vector of doubles with a name
 * for each slot, and what writing such a vector back triggers. The tests build a small cone-beam
 * set, ask a generator for its parameter wrapper and inspect length, names and serialized values.
 * The last test attaches the generator to the set's metadata, so deserializing has to reach the
 * per-frame detector matrices, and a signal counts how often it does.
 */
#include <gtest/gtest.h>

#include "Lib/MemImage.h"
#include "Lib/Selection.h"
#include "Lib/SharedImageSet.h"
#include "geometry/ConeBeamMetadata.h"
#include "geometry/ConeBeamUtils.h"
#include "geometry/DetectorDataComponent.h"
#include "geometry/GeometryGeneratorParameterWrapper.h"
#include "geometry/GeometryUtils.h"
#include "geometry/MotionModelGenerator.h"
#include "geometry/ParametricGeometryGenerator.h"
#include "geometry/SnapshotGenerator.h"
#include "geometry/TransformationGenerators.h"

using namespace Tessarin;
using namespace Tessarin::CT;

namespace {

// Each frame gets its index and range, from (0, frames) to (frames - 1, frames), before the
// geometry is computed from the set and written back into its frames.
std::unique_ptr<SharedImageSet> circleSet(int frames) {
  ParametricGeometryGenerator g;
  g.p_sourceDetDistance.setValue(1000);
  g.p_sourcePatDistance.setValue(600);
  g.p_angleRange.setValue(180);
  auto set = CT::Utils::makeConeBeamData();
  for (int i = 0; i < frames; ++i) {
    set->add(std::shared_ptr<Image>(MemImage::create(ImageDescriptor(PixelType::Float, 4, 4))));
    DetectorDataComponent::getOrCreate(*set, i).persistentIndexAndRange.setValue(Eigen::Vector2i(i, frames));
  }
  GeometryUtils::applyFullGeometryRepresentation(*set, g.computeFullGeometryRepresentation(*set));
  return set;
}

std::vector<std::string> names(ParameterWrapperBase const& w) {
  std::vector<std::string> out;
  for (int i = 0; i < w.dim(); ++i)
    out.push_back(w.name(i));
  return out;
}

}  // namespace

// Frames 1 and 3 give two setups of six values each, so the length is 12 and slot 6 opens the
// second setup. The names carry the frame number, not the position in the selection.
TEST(GeometryGeneratorParameterWrapper, SetupsOfSelectedFramesOnly) {
  auto set = circleSet(5);
  RelativePerFrameTransformationGenerator g(*set);
  set->setSelection(Selection({1, 3}));
  auto w = g.createParameterWrapper(*set);
  ASSERT_EQ(w->wrappers().size(), 2u);
  EXPECT_EQ(w->dim(), 12);
  EXPECT_EQ(w->name(0), "transformation Setup-1 transformation tx");
  EXPECT_EQ(w->name(6), "transformation Setup-3 transformation tx");
  // An empty selection exposes every frame's setup.
  set->setSelection(Selection());
  EXPECT_EQ(g.createParameterWrapper(*set)->wrappers().size(), 5u);
}

TEST(GeometryGeneratorParameterWrapper, IsoRotationBeforeOffsetAndScalarsInOrder) {
  auto set = circleSet(3);
  ParametricGeometryGenerator g;
  g.p_transformationSetup->p_useIsoCenterParameters.setValue(true);
  g.p_transformationSetup->p_isoRotation.setValue(Eigen::Vector3d(1, 2, 3));
  g.p_transformationSetup->p_isoCenterOffset.setValue(Eigen::Vector3d(4, 5, 6));
  g.p_sourceDetDistance.setValue(1000);
  g.p_detShear.setValue(Eigen::Vector2d(7, 8));
  auto w = g.createParameterWrapper(*set);
  // Rotation, offset, then the five doubles and the shear.
  ASSERT_EQ(w->dim(), 3 + 3 + 5 + 2);
  std::vector<double> v(static_cast<size_t>(w->dim()));
  w->serialize(v.data());
  EXPECT_EQ(std::vector<double>(v.begin(), v.begin() + 6), (std::vector<double>{1, 2, 3, 4, 5, 6}));
  // The iso-center values fill slots 0 to 5 and the five doubles 6 to 10, so the shear starts at
  // 11.
  EXPECT_EQ(v[6], 1000);
  EXPECT_EQ(v[11], 7);
  EXPECT_EQ(names(*w)[0], "transformation Setup iso Rotation [0]");
  EXPECT_EQ(names(*w)[6], "sourceDetDistance");

  SnapshotGenerator snap(*set);
  EXPECT_EQ(snap.createParameterWrapper(*set)->dim(), 0);
  // A motion-model generator exposes its control points (3 transforms at rest).
  EXPECT_EQ(MotionModelGenerator(*set).createParameterWrapper(*set)->dim(), 18);
}

TEST(GeometryGeneratorParameterWrapper, DeserializeRecomputesOnce) {
  auto set = circleSet(4);
  ConeBeamMetadata& m = *ConeBeamMetadata::get(*set);
  m.enableModernGeometry();
  auto gen = std::make_unique<ParametricGeometryGenerator>();
  // The metadata takes ownership below, so this raw pointer keeps the generator reachable after
  // the move.
  ParametricGeometryGenerator* g = gen.get();
  g->p_sourceDetDistance.setValue(1000);
  g->p_sourcePatDistance.setValue(600);
  g->p_angleRange.setValue(180);
  m.addGenerator(std::move(gen), true);
  auto w = g->createParameterWrapper(*set);
  std::vector<double> v(static_cast<size_t>(w->dim()));
  w->serialize(v.data());
  // Every slot changes, so one recomputation per parameter would push the counter well above one.
  for (double& x : v)
    x += 1.0;
  int recomputes = 0;
  auto link = DetectorDataComponent::get(*set, 3)->matrixWorldToDetector.signalValueChanged.connect(nullptr, [&] {
    ++recomputes;
  });
  w->deserialize(v.data());
  EXPECT_EQ(recomputes, 1);
  // A clone batches as well.
  for (double& x : v)
    x += 1.0;
  w->clone()->deserialize(v.data());
  EXPECT_EQ(recomputes, 2);
  // Adding 1 twice to the starting 180 gives 182, so the clone writes to the same generator as the
  // original wrapper.
  EXPECT_EQ(g->p_angleRange.value(), 182);
  // The frames hold the generator's new geometry.
  EXPECT_TRUE(DetectorDataComponent::get(*set, 3)->matrixWorldToDetector.value().isApprox(
      g->computeFullGeometryRepresentation(*set, 3).matrixWorldToDetector));
  // The callback refers to the local counter and is cut off before that counter goes out of scope.
  link->disconnect();
}
