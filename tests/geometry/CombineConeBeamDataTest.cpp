/*
 * Checks the merging of several cone-beam sets into one and the copying of geometry from one set
 * to another, on small synthetic scans. The sets come in two forms: legacy ones describe the scan
 * by parameters in their metadata, modern ones are the same sets after conversion to per-frame
 * components. Each test builds its inputs, runs compute(), then reads the status before or beside
 * the result. Merged output is taken over by the caller through takeOutput(), while a geometry
 * copy writes into its target set, so refusal tests compare the target before and after.
 */
#include "geometry/CombineConeBeamData.h"

#include <gtest/gtest.h>

#include "Core/Log.h"
#include "Lib/Geometry/ProjectiveGeometry.h"
#include "Lib/MemImage.h"
#include "Lib/SharedImageSet.h"
#include "geometry/ConeBeamMetadata.h"
#include "geometry/ConeBeamUtils.h"
#include "geometry/CopyConeBeamGeometryAlgorithm.h"
#include "geometry/DetectorDataComponent.h"
#include "geometry/SourceDataComponent.h"

using namespace Tessarin;
using namespace Tessarin::CT;

namespace {

// The frame count also goes into the folder name, so a test can tell which input the metadata came
// from. Only the range, the count and isoRotation vary between sets; distances and detector size
// are shared.
std::unique_ptr<SharedImageSet> legacySet(int frames, double range, double isoRotation = 0) {
  auto set = CT::Utils::makeConeBeamData();
  for (int i = 0; i < frames; ++i)
    set->add(std::shared_ptr<Image>(MemImage::create(ImageDescriptor(PixelType::Float, 8, 8))));
  ConeBeamMetadata& m = *ConeBeamMetadata::get(*set);
  ConeBeamGeometry& g = m.geometry();
  g.sourceDetDistance = 1000;
  g.sourcePatDistance = 600;
  g.detSizeX = 100;
  g.detSizeY = 80;
  g.angleRange = range;
  g.reconRotX = isoRotation;
  g.frameIsoMatrices.assign(frames, Eigen::Matrix4d::Identity());
  // The last frame alone gets an offset of 4 along x, so a mix-up of per-frame matrices shows. It
  // needs at least one frame, since back() on an empty vector is undefined.
  g.frameIsoMatrices.back()(0, 3) = 4;
  m.p_folder.setValue("/scan/" + std::to_string(frames));
  return set;
}

// Uses a range of 90, which a test must repeat when it rebuilds the matching legacy matrices.
std::unique_ptr<SharedImageSet> modernSet(int frames) {
  auto set = legacySet(frames, 90);
  ConeBeamMetadata::get(*set)->syncToModernGeometry();
  return set;
}

// Frobenius error relative to b, so b must not be zero.
double relative(Eigen::Matrix4d const& a, Eigen::Matrix4d const& b) { return (a - b).norm() / b.norm(); }

}  // namespace

TEST(CombineConeBeamData, FramesAndMatricesOfEveryInput) {
  auto three = legacySet(3, 200, 10);
  auto two = legacySet(2, 60);
  three->setTimestamp(2, 7.5);
  CombineConeBeamData combine({three.get(), two.get()});
  combine.compute();
  EXPECT_EQ(combine.status(), Algorithm::Success);
  OwningDataList out = combine.takeOutput();
  ASSERT_EQ(out.size(), 1u);
  auto* set = dynamic_cast<SharedImageSet*>(out[0]);
  ASSERT_NE(set, nullptr);
  ASSERT_EQ(set->size(), 5);
  ConeBeamGeometry const& G = ConeBeamMetadata::get(*set)->geometry();
  EXPECT_TRUE(G.useMatrices);
  ASSERT_EQ(G.projectionMatrices.size(), 5u);
  struct Source {
    SharedImageSet* set;
    int frame;
  } const sources[] = {{three.get(), 0}, {three.get(), 1}, {three.get(), 2}, {two.get(), 0}, {two.get(), 1}};
  for (int k = 0; k < 5; ++k) {
    auto const& src = sources[k];
    // The expected matrix is computed with the source set's own frame count, not the combined 5:
    // frame 1 of the second set is frame 1 of 2, although it lands at index 4.
    Eigen::Matrix4d const expected = ConeBeamMetadata::get(*src.set)->geometry().matrix(src.frame, src.set->size());
    EXPECT_LT(relative(G.projectionMatrices[k] * G.modelViewMatrices[k], expected), 1e-9) << k;
    EXPECT_LT(relative(G.matrix(k, 5), expected), 1e-9) << k << ": the combined geometry gives the same matrix";
    // Compares pointers, so a copy with equal pixels would fail.
    EXPECT_EQ(set->get(k), src.set->get(src.frame)) << "frames are shared";
  }
  EXPECT_EQ(set->timestamp(2), 7.5);
  EXPECT_EQ(ConeBeamMetadata::get(*set)->p_folder.value(), "/scan/3");
  EXPECT_TRUE(combine.takeOutput().empty()) << "handed over once";
}

TEST(CombineConeBeamData, SelectionFiltersFrames) {
  auto three = legacySet(3, 200);
  auto two = legacySet(2, 60);
  // Only frame 1 of the first set is selected; the second set has no selection set here and
  // contributes both frames, giving 1 + 2 = 3.
  three->setSelection(Selection({1}));
  CombineConeBeamData combine({three.get(), two.get()});
  combine.compute();
  OwningDataList out = combine.takeOutput();
  ASSERT_EQ(out.size(), 1u);
  auto* set = static_cast<SharedImageSet*>(out[0]);
  ASSERT_EQ(set->size(), 3);
  EXPECT_EQ(set->get(0), three->get(1));
}

TEST(CombineConeBeamData, ModernInputsContributeTheirFrameGeometry) {
  auto legacy = legacySet(2, 60);
  auto modern = modernSet(3);
  CombineConeBeamData combine({legacy.get(), modern.get()});
  combine.compute();
  ASSERT_EQ(combine.status(), Algorithm::Success);
  OwningDataList out = combine.takeOutput();
  ConeBeamGeometry const& G = ConeBeamMetadata::get(*static_cast<SharedImageSet*>(out[0]))->geometry();
  ASSERT_EQ(G.projectionMatrices.size(), 5u);
  // Rebuilt with the count and range of modernSet(3). Its frame 1 sits at combined index 3, after
  // the two legacy frames.
  Eigen::Matrix4d const legacyMatrix = ConeBeamMetadata::get(*legacySet(3, 90))->geometry().matrix(1, 3);
  // The modern set was made from the same legacy geometry: frame 1 projects points to the same place (the depth
  // range of the two OpenGL forms may differ).
  for (Eigen::Vector3d p : {Eigen::Vector3d(0, 0, 0), Eigen::Vector3d(20, -10, 30), Eigen::Vector3d(-40, 5, -15)}) {
    Eigen::Vector3d const a = ProjectiveGeometry::projectGl(G.projectionMatrices[3] * G.modelViewMatrices[3], p);
    Eigen::Vector3d const b = ProjectiveGeometry::projectGl(legacyMatrix, p);
    EXPECT_LT((a.head<2>() - b.head<2>()).norm(), 1e-9);
  }
}

TEST(CombineConeBeamData, AFailedInputHandsNothingOver) {
  auto a = legacySet(3, 200);
  // A plain set without cone-beam set-up stands between two valid ones, so the failure comes after
  // a usable input and must still leave no partial output.
  SharedImageSet plain;
  plain.add(std::shared_ptr<Image>(MemImage::create(ImageDescriptor(PixelType::Float, 8, 8))));
  auto c = legacySet(2, 60);
  CombineConeBeamData combine({a.get(), &plain, c.get()});
  combine.compute();
  EXPECT_EQ(combine.status(), Algorithm::UnusableInput);
  EXPECT_TRUE(combine.takeOutput().empty());

  EXPECT_FALSE(CombineConeBeamData::createCompatible(DataList{a.get()}, nullptr));
  EXPECT_FALSE(CombineConeBeamData::createCompatible(DataList{a.get(), c.get(), &plain}, nullptr));
  EXPECT_TRUE(CombineConeBeamData::createCompatible(DataList{a.get(), c.get()}, nullptr));
}

TEST(CopyConeBeamGeometry, RefusalsChangeNothing) {
  struct Case {
    std::unique_ptr<SharedImageSet> source, target;
    std::string message;
  };
  // The first pair has equal frame counts, leaving the format as the only mismatch; the second
  // pair is modern on both sides and differs only in count.
  Case cases[2];
  cases[0] = {legacySet(3, 200), modernSet(3), "Incompatible geometries. Please update the geometries to the new format."};
  cases[1] = {modernSet(4), modernSet(5), "Input SharedImageSets have different frame counts: 4 vs. 5."};
  for (Case& c : cases) {
    Eigen::Matrix4d const before = DetectorDataComponent::get(*c.target, 0)->matrixWorldToDetector.value();
    // Gives the source a matrix unlike the target's, so an unwanted copy would be noticed. The
    // null check covers the legacy source, which need not have a detector component.
    if (auto* d = DetectorDataComponent::get(*c.source, 0)) d->matrixWorldToDetector.setValue(Eigen::Matrix4d::Identity() * 3);
    Log::ScopedCapture log;
    CopyConeBeamGeometryAlgorithm copy(*c.source, *c.target);
    copy.compute();
    EXPECT_EQ(copy.status(), Algorithm::UnusableInput) << c.message;
    EXPECT_TRUE(log->contains(Log::Warning, "CT.CopyConeBeamGeometryAlgorithm", c.message)) << c.message;
    EXPECT_EQ(DetectorDataComponent::get(*c.target, 0)->matrixWorldToDetector.value(), before);
  }
}

TEST(CopyConeBeamGeometry, CopiesGeometryOntoAnotherSet) {
  auto source = legacySet(3, 200);
  // Between legacy sets the frame counts may differ: the scan parameters of 3 frames are copied
  // onto 5.
  auto target = legacySet(5, 10);
  CopyConeBeamGeometryAlgorithm legacyCopy(*source, *target);
  legacyCopy.compute();
  EXPECT_EQ(legacyCopy.status(), Algorithm::Success);
  EXPECT_EQ(ConeBeamMetadata::get(*target)->geometry().angleRange, 200);

  auto modernSource = modernSet(4);
  auto modernTarget = modernSet(4);
  // With the target's generators cleared, equal keys at the end show that they were copied rather
  // than already there.
  ConeBeamMetadata::get(*modernTarget)->clearGenerators();
  Eigen::Matrix4d moved = Eigen::Matrix4d::Identity();
  moved(1, 3) = 12;
  // A matrix set by hand on one frame shows that the stored per-frame values are carried over.
  DetectorDataComponent::get(*modernSource, 2)->matrixWorldToDetector.setValue(moved);
  Algorithm* made = nullptr;
  ASSERT_TRUE(CopyConeBeamGeometryAlgorithm::createCompatible(DataList{modernSource.get(), modernTarget.get()}, &made));
  // The algorithm created by the factory is owned here and freed at the end of the test.
  std::unique_ptr<Algorithm> copy(made);
  copy->compute();
  EXPECT_EQ(copy->status(), Algorithm::Success);
  EXPECT_EQ(DetectorDataComponent::get(*modernTarget, 2)->matrixWorldToDetector.value(), moved);
  EXPECT_EQ(ConeBeamMetadata::get(*modernTarget)->generatorKeys(), ConeBeamMetadata::get(*modernSource)->generatorKeys());
}
