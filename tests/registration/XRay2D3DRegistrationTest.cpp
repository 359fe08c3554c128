// The X-ray 2D-3D registration driver on llvmpipe: shots are analytic line integrals through the ellipsoid
// phantom (EllipsoidPhantom.h), the volume is the same phantom voxelised at 64^3. The pose error is applied
// to the shots' iso-matrix; the truth is the identity.
#include "registration/XRay2D3DRegistrationAlgorithm.h"

#include "Core/Log.h"
#include "Core/Properties.h"
#include "Core/WorkCounts.h"
#include "Lib/DataList.h"
#include "Lib/Geometry/Pose.h"
#include "Lib/ImagePyramid.h"
#include "Lib/MaskEditor.h"
#include "Lib/Progress.h"
#include "Lib/SharedImageSet.h"
#include "Lib/TransformationStashDataComponent.h"
#include "Lib/TypedImage.h"
#include "geometry/ConeBeamMetadata.h"
#include "Reg/SimilarityMeasureWrapper.h"
#include "registration/Gl2D3DRegistration.h"
#include "registration/XRay2D3DRegistrationInitializationPointDirection.h"
#include "PhantomRegistrationTest.h"

#include <Eigen/Geometry>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>

using namespace Tessarin;
using namespace Tessarin::CT;
using namespace Tessarin::CT::test;
using Phase = XRay2D3DRegistrationHistoryEntry::ComputationPhase;

namespace {

// Translation (mm) and rotation angle (degrees) of a rigid matrix.
std::pair<double, double> poseError(Eigen::Matrix4d const& m) {
  // AngleAxis gives an angle from 0 to pi, so the result is an unsigned 0 to 180 degrees and can
  // be compared with an upper bound directly.
  double const angle = Eigen::AngleAxisd(Eigen::Matrix3d(m.block<3, 3>(0, 0))).angle() * 180 / M_PI;
  return {m.block<3, 1>(0, 3).norm(), angle};
}

// The phases in the order of the history, so that a test can compare the whole sequence at once.
std::vector<Phase> phases(XRay2D3DRegistrationAlgorithm const& a) {
  std::vector<Phase> out;
  for (auto const& e : a.history()) out.push_back(e.p_computationPhase.value());
  return out;
}

class XRay2D3DRegistrationTest : public PhantomRegistrationTest<kDet> {
protected:
  // Looks the geometry up in m_shots on each call, so it follows a test that swaps in new shots.
  // It must not be called after m_shots has been moved away.
  ConeBeamGeometry& geometry() { return ConeBeamMetadata::get(*m_shots)->geometry(); }
  // The stash is a component of the volume, not of the algorithm, and so remains when a driver is
  // destroyed.
  TransformationStashDataComponent const* stash() const {
    return s_volume->components().get<TransformationStashDataComponent>();
  }
};

// Runs the whole chain from a pose error of about 5 mm and 5 degrees: preparation, initialisation,
// the coarsest level, then level 0. It then checks the pose, the levels that ran, the stash and
// the history, which must agree with one another.
TEST_F(XRay2D3DRegistrationTest, ThreeLevelsRecoverTheVolumePose) {
  TESSARIN_REQUIRE_GL();
  XRay2D3DRegistrationAlgorithm reg(*m_shots, *s_volume);
  ASSERT_TRUE(reg.prepare());
  ASSERT_EQ(reg.numLevels(), 3);
  // Three components of 2.9 give a length of 2.9 * sqrt(3), about 5.02. The two checks below make
  // sure that the start really is that far off.
  Eigen::Matrix4d const error = Pose::eulerToMat(Eigen::Vector3d(2.9, -2.9, 2.9), Eigen::Vector3d(2.9, -2.9, 2.9));
  ASSERT_NEAR(poseError(error).first, 5, 0.05);
  ASSERT_NEAR(poseError(error).second, 5, 0.1);
  geometry().setIsoMatrix(error);
  // The iso-matrix was written straight into the geometry object, which tells nobody. The signal
  // carries the change on to the level copies made by prepare().
  reg.geometryChanged.emitSignal();
  // Every level compares by local NCC over square windows (the driver's default).
  for (int l = 0; l < reg.numLevels(); ++l) {
    EXPECT_EQ(reg.nestedRegAlg(l)->similarityMeasure(0)->measure(), SimilarityMeasureWrapper::LNCC) << l;
    EXPECT_EQ(reg.nestedRegAlg(l)->similarityMeasure(0)->patchSize(), Eigen::Vector3i(15, 15, 0)) << l;
  }
  std::vector<int> levels;
  // Connected after prepare(), so the list holds the level changes of compute() and not those of
  // the preparation.
  reg.resolutionLevelChanged.connect(nullptr, [&](int l) { levels.push_back(l); });

  reg.compute();
  ASSERT_EQ(reg.status(), Algorithm::Success);
  // The truth is the identity, so the iso-matrix that remains is itself the error.
  auto const [mm, deg] = poseError(geometry().isoMatrix());
  EXPECT_LT(mm, 1.0);
  EXPECT_LT(deg, 1.0);
  // The coarsest level ran first, then level 0; level 1 was never optimised.
  EXPECT_EQ(levels, (std::vector<int>{2, 0}));
  EXPECT_EQ(reg.nestedRegAlg(2)->status(), Algorithm::Success);
  EXPECT_EQ(reg.nestedRegAlg(0)->status(), Algorithm::Success);
  EXPECT_NE(reg.nestedRegAlg(1)->status(), Algorithm::Success);
  // The level that gives the final pose must be left in full DRR mode after the run.
  EXPECT_EQ(reg.nestedRegAlg(0)->p_drrMode.value(), Gl2D3DRegistration::Full);

  ASSERT_NE(stash(), nullptr);
  EXPECT_EQ(stash()->names(), (std::vector<std::string>{"xray2d3d__orig", "xray2d3d__init", "xray2d3d__reg"}));
  // The phantom volume has one frame, and an entry holds one matrix per frame.
  for (auto const& [name, m] : stash()->entries()) EXPECT_EQ(m.size(), 1u) << name;
  // Entries are O * D^-1 with D the change of the iso-matrix since construction (the identity then).
  EXPECT_TRUE(stash()->matrices("xray2d3d__init")->at(0).isApprox(error.inverse(), 1e-9));
  // With O and the starting iso-matrix both the identity, D is the current iso-matrix and the
  // entry is simply its inverse.
  EXPECT_TRUE(stash()->matrices("xray2d3d__reg")->at(0).isApprox(geometry().isoMatrix().inverse(), 1e-9));
  EXPECT_TRUE(stash()->matrices("xray2d3d__orig")->at(0).isApprox(Eigen::Matrix4d::Identity(), 1e-12));
  EXPECT_EQ(phases(reg), (std::vector<Phase>{Phase::Original, Phase::Initialization, Phase::Optimized}));
  // Ids count from 1 and the constructor records the first entry, so the third entry has id 3.
  EXPECT_EQ(reg.history().back().p_id.value(), 3);
}

// Cancels at two depths with one Progress object: first during preparation, then, with the levels
// already built, inside the coarse level. The cancel flag is set before compute() and stays set,
// so the outcome does not depend on timing.
TEST_F(XRay2D3DRegistrationTest, CancelledRunRecordsNothing) {
  TESSARIN_REQUIRE_GL();
  XRay2D3DRegistrationAlgorithm reg(*m_shots, *s_volume);
  reg.p_numResolutionLevels = 2;
  geometry().setIsoMatrix(Pose::eulerToMat(Eigen::Vector3d(2, 0, 0), Eigen::Vector3d(0, 0, 2)));
  Progress progress;
  progress.cancel();
  reg.setProgress(&progress);
  // Cancelled while preparing: no level built, no pose initialised.
  reg.compute();
  EXPECT_EQ(reg.status(), Algorithm::Cancelled);
  EXPECT_FALSE(reg.isPrepared());
  // Level 0 works on the input shots and exists from construction on, so an unprepared driver
  // reports one level.
  EXPECT_EQ(reg.numLevels(), 1);
  EXPECT_EQ(stash()->names(), (std::vector<std::string>{"xray2d3d__orig"}));
  EXPECT_EQ(phases(reg), (std::vector<Phase>{Phase::Original}));
  // Cancelled in the coarse level: the initialisation stays, nothing of the registration is recorded.
  reg.setProgress(nullptr);
  // Prepared without a progress object, since the cancelled one would stop it again. The next
  // compute() finds the levels ready and gets as far as the coarse level.
  ASSERT_TRUE(reg.prepare());
  reg.setProgress(&progress);
  reg.compute();
  EXPECT_EQ(reg.status(), Algorithm::Cancelled);
  EXPECT_EQ(stash()->names(), (std::vector<std::string>{"xray2d3d__orig", "xray2d3d__init"}));
  EXPECT_EQ(phases(reg), (std::vector<Phase>{Phase::Original, Phase::Initialization}));
  // A cancelled run must not leave level 0 in a reduced DRR mode.
  EXPECT_EQ(reg.nestedRegAlg(0)->p_drrMode.value(), Gl2D3DRegistration::Full);
}

// Checks that the level copies stay tied to the full-size shots: geometry, selection and masks go
// down to them, a changed level count rebuilds them, and a level's geometry goes back up on
// request.
TEST_F(XRay2D3DRegistrationTest, LevelsFollowTheShots) {
  TESSARIN_REQUIRE_GL();
  XRay2D3DRegistrationAlgorithm reg(*m_shots, *s_volume);
  EXPECT_EQ(reg.p_currentResolutionLevel.value(), 0);
  // The attribute is text and holds the highest valid index, 2 for three levels. It is already set
  // before prepare().
  EXPECT_EQ(reg.p_currentResolutionLevel.attribute("max"), "2");
  ASSERT_TRUE(reg.prepare());
  SharedImageSet* coarse = reg.ownedShotsWithGeom(2);
  ASSERT_NE(coarse, nullptr);
  ASSERT_EQ(coarse->size(), 2);
  // The width halves from level to level, so level 2 has a quarter of the detector width.
  EXPECT_EQ(coarse->get(0)->descriptor().width(), kDet / 4);
  // Same physical extent, and the level pixel is the mean of the 4 x 4 block it covers.
  EXPECT_NEAR(coarse->get(0)->descriptor().extent().x(), m_shots->get(0)->descriptor().extent().x(), 1e-9);
  MemImage const* full = m_shots->get(1)->mem();
  double sum = 0;
  // Pixel (2, 5) of level 2 covers x from 2 * 4 = 8 to 11 and y from 5 * 4 = 20 to 23, 16 pixels
  // in all.
  for (int y = 20; y < 24; ++y)
    for (int x = 8; x < 12; ++x) sum += full->valueAt(x, y);
  EXPECT_NEAR(coarse->get(1)->mem()->valueAt(2, 5), sum / 16, 1e-5);

  // Geometry, selection and masks reach the level copies.
  geometry().reconOffsetX = 4;
  reg.geometryChanged.emitSignal();
  EXPECT_EQ(ConeBeamMetadata::get(*coarse)->geometry().reconOffsetX, 4);
  // Selection and mask edits reach the copies without a signal from the test, unlike the geometry
  // edit above.
  m_shots->setSelection(Selection({1}, 1));
  EXPECT_EQ(coarse->selection().selectedIndices(), (std::vector<int>{1}));
  reg.maskEditor()->setMaskType(MaskEditor::Box, 1);
  EXPECT_NE(coarse->get(1)->mask(), nullptr);
  EXPECT_EQ(coarse->get(0)->mask(), nullptr);

  // Fewer levels: rebuilt from level 0's configuration, current level back to 0.
  reg.p_currentResolutionLevel = 2;
  // Set on level 0 before the rebuild, so that finding it on level 1 afterwards proves that the
  // new level took over level 0's configuration.
  reg.nestedRegAlg(0)->p_halfResolution = true;
  // Assigning the property rebuilds at once. Pointers to the old levels, such as coarse, must not
  // be used after this line.
  reg.p_numResolutionLevels = 2;
  EXPECT_EQ(reg.numLevels(), 2);
  EXPECT_EQ(reg.ownedShotsWithGeom(2), nullptr);
  // A level that does not exist gives a null pointer, for an index past the end as well as for a
  // negative one.
  EXPECT_EQ(reg.nestedRegAlg(2), nullptr);
  EXPECT_EQ(reg.nestedRegAlg(-1), nullptr);
  EXPECT_EQ(reg.p_currentResolutionLevel.value(), 0);
  EXPECT_TRUE(reg.nestedRegAlg(1)->p_halfResolution.value());
  EXPECT_EQ(reg.nestedRegAlg(1)->p_drrMode.value(), Gl2D3DRegistration::Full);

  // A level's geometry is committed only by saveOptimizationResult, and only for a valid level.
  ConeBeamMetadata::get(*reg.ownedShotsWithGeom(1))->geometry().reconOffsetY = -3;
  reg.p_currentResolutionLevel = 1;
  reg.saveOptimizationResult();
  EXPECT_EQ(geometry().reconOffsetY, -3);
  Log::ScopedCapture capture;
  // With two levels the valid indices are 0 and 1, so saving level 2 is refused with an error.
  reg.p_currentResolutionLevel = 2;
  reg.saveOptimizationResult();
  EXPECT_TRUE(capture->contains(Log::Error, "CT.XRay2D3DRegistration.Algorithm", "Invalid resolution settings"));
}

// Creating the driver and editing a mask build nothing; a cancel after the first shot's pyramid leaves no
// level built; the next prepare builds every level, with the mask set before it.
TEST_F(XRay2D3DRegistrationTest, LevelsAreBuiltAtTheFirstPrepareAndACancelStopsBetweenShots) {
  TESSARIN_REQUIRE_GL();
  // The counter keeps running across drivers and tests, so the checks use the difference from this
  // value.
  std::int64_t const atStart = workCount(Work::Resampling);
  XRay2D3DRegistrationAlgorithm reg(*m_shots, *s_volume);
  reg.maskEditor()->setMaskType(MaskEditor::Box, 1);
  EXPECT_EQ(workCount(Work::Resampling), atStart);
  EXPECT_FALSE(reg.isPrepared());
  EXPECT_EQ(reg.numLevels(), 1);
  EXPECT_EQ(reg.nestedRegAlg(1), nullptr);
  EXPECT_EQ(reg.ownedShotsWithGeom(1), nullptr);

  // Cancels once the preparation has passed its first shot (the volume is its step 0).
  struct CancelAfterFirstShot : Progress::Listener {
    void progressChanged(Progress const& p, double fraction, std::string const& text) override {
      // The volume and the two shots make three steps, so a fraction of 2/3 means that the volume
      // and the first shot are done. The 1e-9 allows for rounding. The cast is needed because the
      // listener gets a const reference; the Progress object itself is not const.
      if (text == "Preparing the registration" && fraction >= 2.0 / 3 - 1e-9) const_cast<Progress&>(p).cancel();
    }
  } listener;
  Progress progress;
  progress.addListener(&listener);
  reg.setProgress(&progress);
  EXPECT_FALSE(reg.prepare());
  // Has to go before the next prepare(), which would otherwise be cancelled at the same point.
  progress.removeListener(&listener);
  // The first shot's two levels, not the second's.
  EXPECT_EQ(workCount(Work::Resampling) - atStart, 2);
  EXPECT_FALSE(reg.isPrepared());
  EXPECT_EQ(reg.numLevels(), 1);
  EXPECT_EQ(reg.ownedShotsWithGeom(1), nullptr);

  // The cancel flag stays set until it is reset; without this the next prepare() would stop as
  // well.
  progress.resetCancel();
  ASSERT_TRUE(reg.prepare());
  // The copies from the cancelled attempt are not reused: 2 from then plus 2 shots times 2 levels
  // make 6.
  EXPECT_EQ(workCount(Work::Resampling) - atStart, 2 + 2 * 2);
  ASSERT_EQ(reg.numLevels(), 3);
  SharedImageSet* coarse = reg.ownedShotsWithGeom(2);
  ASSERT_NE(coarse, nullptr);
  EXPECT_NE(coarse->get(1)->mask(), nullptr);
  EXPECT_EQ(coarse->get(0)->mask(), nullptr);
  // Prepared once: again is free.
  ASSERT_TRUE(reg.prepare());
  EXPECT_EQ(workCount(Work::Resampling) - atStart, 6);
}

TEST_F(XRay2D3DRegistrationTest, InitialisationModesAndRotationCentre) {
  TESSARIN_REQUIRE_GL();
  XRay2D3DRegistrationAlgorithm reg(*m_shots, *s_volume);
  geometry().setIsoMatrix(Pose::eulerToMat(Eigen::Vector3d(1, 2, 3), Eigen::Vector3d(4, 5, 6)));
  Eigen::Matrix4d const before = geometry().isoMatrix();
  int emitted = 0;
  reg.geometryChanged.connect(nullptr, [&] { ++emitted; });
  // Setting the centre to its present value still emits the signal once but must leave the pose
  // alone.
  reg.setRotationCenter(reg.rotationCenter());
  EXPECT_EQ(emitted, 1);
  EXPECT_TRUE(geometry().isoMatrix().isApprox(before, 1e-12));
  // The centre is a parameter of the geometry, not part of the pose. Moving it has to be balanced
  // by the translation, so that the iso-matrix stays the same up to rounding.
  reg.setRotationCenter(Eigen::Vector3d(10, -5, 2));
  EXPECT_TRUE(reg.rotationCenter().isApprox(Eigen::Vector3d(10, -5, 2), 1e-9));
  EXPECT_TRUE(geometry().isoMatrix().isApprox(before, 1e-9));

  Log::ScopedCapture capture;
  reg.p_initializationMode = XRay2D3DRegistrationAlgorithm::Custom;
  EXPECT_FALSE(reg.canInitialize());
  // A failed initialisation returns false, logs the reason and leaves both the flag and the
  // history untouched.
  EXPECT_FALSE(reg.initialize());
  EXPECT_TRUE(capture->contains(Log::Error, "CT.XRay2D3DRegistration.Algorithm", "Custom initialization not set"));
  EXPECT_FALSE(reg.p_initialized.value());
  EXPECT_EQ(reg.history().size(), 1u);

  // Point and direction without annotations: compute stops before registering anything.
  reg.p_initializationMode = XRay2D3DRegistrationAlgorithm::PointDirection;
  EXPECT_FALSE(reg.canInitialize());
  reg.compute();
  EXPECT_NE(reg.status(), Algorithm::Success);
  // Just the original pose written at construction is there, so neither an initialisation nor a
  // result was stored.
  EXPECT_EQ(stash()->names().size(), 1u);
}

TEST_F(XRay2D3DRegistrationTest, HistoryIdsAndShotBlocks) {
  TESSARIN_REQUIRE_GL();
  XRay2D3DRegistrationAlgorithm reg(*m_shots, *s_volume);
  ASSERT_EQ(reg.history().size(), 1u);
  EXPECT_EQ(reg.history()[0].p_id.value(), 1);
  EXPECT_EQ(reg.history()[0].shots.size(), 2u);
  // The fallback passed to get() is true, so a false result shows that the value is really stored
  // in the block.
  EXPECT_FALSE(reg.history()[0].shots[0].get<bool>("useMask", true));
  reg.history()[0].p_id = 5;
  reg.saveCurrentConfigurationToHistory(Phase::Unknown);
  reg.history()[1].p_id = 2;
  // A new id is the highest id in the history plus one, not the last one plus one: with ids 5 and
  // 2 the next is 6 and not 3.
  EXPECT_EQ(reg.saveCurrentConfigurationToHistory(Phase::Unknown), 6);

  Log::ScopedCapture capture;
  // The last argument bounds the shot indices: with 5 the valid ones are 0 to 4.
  XRay2D3DRegistrationHistoryEntry e(0, geometry(), Phase::Unknown, 5);
  Properties p;
  // The index is read from the leading digits, so "Shot3b" counts as shot 3. "ShotX" has no
  // digits, -1 is negative and 5 is past the end; these three are logged and skipped.
  p.addSubProperties("Shot3b")->setParam("useMask", true);
  p.addSubProperties("ShotX");
  p.addSubProperties("Shot-1");
  p.addSubProperties("Shot5");
  e.configure(&p);
  // The list grows to the highest valid index plus one, 3 + 1 = 4. The shots without a block of
  // their own get empty ones.
  ASSERT_EQ(e.shots.size(), 4u);
  EXPECT_TRUE(e.shots[3].get<bool>("useMask", false));
  EXPECT_TRUE(e.shots[0].empty());
  EXPECT_TRUE(capture->contains(Log::Error, "", "Invalid shot propertyShotX"));
  EXPECT_TRUE(capture->contains(Log::Error, "", "Invalid shot propertyShot-1"));
  EXPECT_TRUE(capture->contains(Log::Error, "", "Invalid shot propertyShot5"));

  // An entry for another shot count is refused and changes nothing.
  geometry().reconOffsetZ = 7;
  // The entry has four shot blocks and the driver two shots. The check has to come before anything
  // is applied; the offset of 7 would show a half-loaded entry.
  EXPECT_FALSE(reg.loadHistory(e, true));
  EXPECT_TRUE(capture->contains(Log::Error, "CT.XRay2D3DRegistration.Algorithm",
                                "Malformed history entry, not all shots have an entry"));
  EXPECT_EQ(geometry().reconOffsetZ, 7);
  EXPECT_FALSE(reg.loadHistory(99));
}

// Saves a fully annotated driver a, then loads the result into a driver b that has new shots and a
// volume without a's stash. What b shows afterwards can therefore come just from the saved
// properties or from b's own construction.
TEST_F(XRay2D3DRegistrationTest, ConfigurationRestoresAnnotationsMasksAndHistory) {
  TESSARIN_REQUIRE_GL();
  Properties saved;
  Eigen::Matrix4d entryPose;
  {
    XRay2D3DRegistrationAlgorithm a(*m_shots, *s_volume);
    a.p_anatomyName = "knee";
    a.initKeyPoints()->setVolumeKeyPoint("tip", Eigen::Vector3d(1, 2, 3));
    a.initKeyPoints()->setShotKeyPoint(1, "tip", Eigen::Vector3d(-4.5, 6.25, 0));
    a.initPointDirection()->volumeTargetPoints = {Eigen::Vector3d(0, 0, 0), Eigen::Vector3d(0, 0, 10)};
    a.initPointDirection()->setShotTargetPoints(0, {Eigen::Vector3d(1, 1, 0), Eigen::Vector3d(2, 3, 0)});
    Selection s({0, 1}, 0);
    m_shots->setSelection(s);
    a.maskEditor()->setMaskType(MaskEditor::Box, 0);
    Properties box;
    // The current settings are read first, so that configure() changes the corners of the box and
    // nothing else about the mask.
    a.maskEditor()->configuration(&box);
    box.setParam("min", Eigen::Vector3d(0.25, 0.125, -1));
    box.setParam("max", Eigen::Vector3d(0.75, 0.5, 1));
    a.maskEditor()->configure(&box);
    geometry().reconOffsetX = 2.5;
    ASSERT_TRUE(a.initialize());  // NOOP: entry 2
    entryPose = geometry().isoMatrix();
    // Changed between the two entries so that entry 2 holds 2.5 and entry 3 holds -1; loading the
    // wrong one would show.
    geometry().reconOffsetX = -1;
    a.finalizeRegistration();  // entry 3
    a.configuration(&saved);
    EXPECT_EQ(saved.subProperties("Shot0")->attribute("hidden"), "true");
    EXPECT_EQ(saved.paramAttribute("initializationMode", "values"), "PointDirection,KeyPoints,NOOP,Custom");
    EXPECT_EQ(saved.subProperties("History")->subPropertiesAll("HistoryEntry").size(), 3u);
    // The mask is stored in mm from the image centre: 160 mm across, 0.25 .. 0.75 gives -40 .. 40.
    Properties const* mask = saved.subProperties("Shot0")->subProperties("Mask");
    ASSERT_NE(mask, nullptr);
    // The stored value is (v - 0.5) * extent. For y, 0.125 and 0.5 over 160 mm give -60 and 0; for
    // z, -1 and 1 over a thickness of 1 mm give -1.5 and 0.5.
    EXPECT_TRUE(mask->get<Eigen::Vector3d>("min").isApprox(Eigen::Vector3d(-40, -60, -1.5), 1e-12));
    EXPECT_TRUE(mask->get<Eigen::Vector3d>("max").isApprox(Eigen::Vector3d(40, 0, 0.5), 1e-12));
  }
  // The volume outlives a, so its stash would still hold a's entries when b is created.
  s_volume->components().remove<TransformationStashDataComponent>();
  auto shots2 = shots(trueGeometry());
  m_shots = std::move(shots2);
  XRay2D3DRegistrationAlgorithm b(*m_shots, *s_volume);
  b.configure(&saved);
  EXPECT_EQ(b.p_anatomyName.value(), "knee");
  EXPECT_EQ(b.initKeyPoints()->volumeKeyPoints().at("tip"), Eigen::Vector3d(1, 2, 3));
  EXPECT_EQ(b.initKeyPoints()->shotKeyPoints(1).at("tip"), Eigen::Vector3d(-4.5, 6.25, 0));
  EXPECT_EQ(b.initPointDirection()->volumeTargetPoints[1], Eigen::Vector3d(0, 0, 10));
  EXPECT_EQ(b.initPointDirection()->shotTargetPoints(0)[1], Eigen::Vector3d(2, 3, 0));
  auto const* box = dynamic_cast<BoxMask const*>(b.maskEditor()->mask(0).get());
  ASSERT_NE(box, nullptr);
  // The way back divides by the extent and adds 0.5, so -40 / 160 + 0.5 gives 0.25 again.
  EXPECT_TRUE(box->p_min.value().isApprox(Eigen::Vector3d(0.25, 0.125, -1), 1e-12));
  EXPECT_TRUE(box->p_max.value().isApprox(Eigen::Vector3d(0.75, 0.5, 1), 1e-12));
  EXPECT_EQ(b.maskEditor()->mask(1), nullptr);
  // The current state carries no geometry; the history does.
  EXPECT_EQ(geometry().reconOffsetX, 0);
  ASSERT_EQ(b.history().size(), 3u);
  EXPECT_EQ(phases(b), (std::vector<Phase>{Phase::Original, Phase::Initialization, Phase::Optimized}));
  // The argument is an id, not an index: id 2 is the initialisation entry with offset 2.5, whereas
  // index 2 would be the optimised one.
  ASSERT_TRUE(b.loadHistory(2));
  // Compared exactly, so saving and loading must not round the pose.
  EXPECT_EQ(geometry().isoMatrix(), entryPose);
  EXPECT_EQ(geometry().reconOffsetX, 2.5);

  // A shorter "History" keeps the first entries.
  Properties two;
  Properties* h = two.addSubProperties("History");
  h->addSubProperties("HistoryEntry")->setParam("comment", "first");
  // An empty block leaves the entry's values as they were, so the second entry keeps its phase.
  h->addSubProperties("HistoryEntry");
  b.configure(&two);
  // The third entry is dropped because the new list has two blocks.
  ASSERT_EQ(b.history().size(), 2u);
  EXPECT_EQ(b.history()[0].p_comment.value(), "first");
  EXPECT_EQ(b.history()[1].p_computationPhase.value(), Phase::Initialization);
}

// A configuration with one bad value must change nothing at all, so the values have to be checked
// before the first one is applied. The whole state is compared before and after each case.
TEST_F(XRay2D3DRegistrationTest, BadConfigurationIsRefusedWhole) {
  TESSARIN_REQUIRE_GL();
  XRay2D3DRegistrationAlgorithm reg(*m_shots, *s_volume);
  Properties before;
  reg.configuration(&before);
  struct Case {
    char const* what;
    std::function<void(Properties&)> edit;
    char const* logged;
  };
  std::vector<Case> const cases = {
      {"huge shot index", [](Properties& p) { p.addSubProperties("Shot99999999")->setParam("useMask", false); },
       "Shot99999999"},
      {"level out of range", [](Properties& p) { p.setParam("currentResolutionLevel", 7); }, "currentResolutionLevel"},
      {"negative level", [](Properties& p) { p.setParam("currentResolutionLevel", -1); }, "currentResolutionLevel"},
      {"no levels", [](Properties& p) { p.setParam("numResolutionLevels", 0); }, "numResolutionLevels"},
      {"shot index in the history",
       [](Properties& p) { p.addSubProperties("History")->addSubProperties("HistoryEntry")->addSubProperties("Shot2"); },
       "Shot2"},
  };
  for (Case const& c : cases) {
    Properties p;
    // A valid change placed beside the bad one. If configure() applied values as it read them,
    // this name would show up in the comparison.
    p.setParam("anatomyName", "changed");
    c.edit(p);
    // Created anew for each case, so a message from an earlier case cannot satisfy the check.
    Log::ScopedCapture capture;
    reg.configure(&p);
    EXPECT_TRUE(capture->contains(Log::Error, "CT.XRay2D3DRegistration.Algorithm", c.logged)) << c.what;
    Properties after;
    reg.configuration(&after);
    EXPECT_EQ(after, before) << c.what;
  }
}

TEST_F(XRay2D3DRegistrationTest, CreationChecksAndOwnership) {
  TESSARIN_REQUIRE_GL();
  // An X-ray set that has an image but no cone-beam metadata.
  auto plain = std::make_unique<SharedImageSet>();
  plain->setModality(Data::XRAY);
  plain->add(std::make_shared<SharedImage>(std::shared_ptr<MemImage>(TypedImage<float>::create(Eigen::Vector3i(8, 8, 1), 1))));
  // The reverse case: a cone-beam set with the right modality but without a single frame.
  auto empty = CT::Utils::makeConeBeamData();
  empty->setModality(Data::XRAY);
  struct Case {
    char const* what;
    DataList data;
    bool ok;
  };
  std::vector<Case> const cases = {
      {"shots and volume", DataList{m_shots.get(), s_volume.get()}, true},
      {"volume alone", DataList{s_volume.get()}, false},
      {"three items", DataList{m_shots.get(), s_volume.get(), s_volume.get()}, false},
      {"shots without metadata", DataList{plain.get(), s_volume.get()}, false},
      {"shots without frames", DataList{empty.get(), s_volume.get()}, false},
  };
  // The checks use data alone, with nullptr in place of an algorithm pointer.
  for (Case const& c : cases) EXPECT_EQ(XRay2D3DRegistrationAlgorithm::createCompatible(c.data, nullptr), c.ok) << c.what;

  // Given ownership, the shots are handed out once.
  SharedImageSet* raw = m_shots.get();
  OwningDataList out;  // outlives the algorithm, as the host's data does
  XRay2D3DRegistrationAlgorithm owner(std::move(m_shots), *s_volume);
  // The driver works on both inputs directly, so it must not go on living when either of them is
  // deleted, even the shots it owns.
  EXPECT_FALSE(owner.survivesDataDeletion(raw));
  EXPECT_FALSE(owner.survivesDataDeletion(s_volume.get()));
  out = owner.takeOutput();
  ASSERT_EQ(out.size(), 1u);
  // The same object is handed out, not a copy. After that the driver has nothing left to give, so
  // a second call returns an empty list.
  EXPECT_EQ(out[0], raw);
  EXPECT_TRUE(owner.takeOutput().empty());
}

// A volume with several frames is replaced by one averaged frame in a separate set. That set
// exists, empty, from construction and is filled in place by the first prepare(), so pointers to
// it stay valid.
TEST_F(XRay2D3DRegistrationTest, MultiFrameVolumesAreCompounded) {
  TESSARIN_REQUIRE_GL();
  SharedImageSet two;
  two.setModality(Data::CT);
  auto a = TypedImage<float>::create(Eigen::Vector3i(8, 8, 8), 1);
  auto b = TypedImage<float>::create(Eigen::Vector3i(8, 8, 8), 1);
  // 512 is 8 * 8 * 8. One frame is constant and the other holds its own index, so the mean differs
  // from voxel to voxel.
  for (int i = 0; i < 512; ++i) {
    a->data()[i] = 1.0f;
    b->data()[i] = float(i);
  }
  two.add(std::make_shared<SharedImage>(std::shared_ptr<MemImage>(std::move(a))));
  two.add(std::make_shared<SharedImage>(std::shared_ptr<MemImage>(std::move(b))));
  XRay2D3DRegistrationAlgorithm reg(*m_shots, two);
  ASSERT_NE(reg.registrationVolume(), &two);
  // Compounded by the first prepare, into the set the registrations hold from creation on.
  SharedImageSet* const compounded = reg.registrationVolume();
  EXPECT_EQ(compounded->size(), 0);
  EXPECT_EQ(reg.nestedRegAlg(0)->volume(), compounded);
  ASSERT_TRUE(reg.prepare());
  EXPECT_EQ(reg.registrationVolume(), compounded);
  ASSERT_EQ(reg.registrationVolume()->size(), 1);
  // Voxel (3, 0, 0) has index 3: the frames hold 1 and 3 there, and the mean is 2.
  EXPECT_FLOAT_EQ(reg.registrationVolume()->get(0)->mem()->valueAt(3, 0, 0), (1.0f + 3.0f) / 2);
  // Stash entries go to the input set, one matrix per input frame.
  auto const* st = two.components().get<TransformationStashDataComponent>();
  ASSERT_NE(st, nullptr);
  EXPECT_EQ(st->matrices("xray2d3d__orig")->size(), 2u);

  // Frames of different sizes cannot be compounded: the compute fails, nothing half-built.
  two.add(std::make_shared<SharedImage>(std::shared_ptr<MemImage>(TypedImage<float>::create(Eigen::Vector3i(4, 4, 4), 1))));
  Log::ScopedCapture capture;
  XRay2D3DRegistrationAlgorithm uneven(*m_shots, two);
  // Construction accepts the uneven frames because compounding waits for the preparation, so the
  // error appears here.
  uneven.compute();
  EXPECT_EQ(uneven.status(), Algorithm::Error);
  EXPECT_TRUE(capture->contains(Log::Error, "CT.XRay2D3DRegistration.Algorithm", "Compounding failed"));
  EXPECT_FALSE(uneven.isPrepared());
  // After the failure the set is still empty and level 0 is the one level, the same state as
  // before compute().
  EXPECT_EQ(uneven.registrationVolume()->size(), 0);
  EXPECT_EQ(uneven.numLevels(), 1);
}

}  // namespace
