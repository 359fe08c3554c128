/*
 * Exercises the per-frame parameters of a scan as text files in a folder, and the tracking
 * sequences held beside them. save writes motion tags, detector motion values and iso-matrices to
 * separate files; load reads them back and checks the detector values against the frame count set
 * by resize. Loading is all or nothing: a bad file leaves the object as it was and logs an error.
 * The tracking tests cover slot bookkeeping and how a calibration follows from averaged raw poses.
 */
#include <gtest/gtest.h>

#include "Core/Filesystem.h"
#include "Core/Log.h"
#include "Lib/Geometry/Pose.h"
#include "geometry/ConeBeamFramePars.h"

using namespace Tessarin;
using CT::ConeBeamFramePars;
using Eigen::Matrix4d;
using Eigen::Vector3d;

namespace {

// Gives each test a temporary folder of its own, so load cannot pick up another test's files.
class FrameParsFiles : public ::testing::Test {
protected:
  void SetUp() override { dir = Filesystem::createTemporaryDirectory("framepars"); }
  void TearDown() override { Filesystem::removeAll(dir); }
  std::string file(char const* name) const { return Filesystem::joinPath(dir, name); }
  std::string read(char const* name) const { return Filesystem::readText(file(name)).value_or("<missing>"); }
  // ASSERT needs a void function and returns only from this helper; the calling test goes on after
  // a failed write.
  void write(char const* name, std::string const& text) const {
    ASSERT_TRUE(Filesystem::writeFileAtomic(file(name), text));
  }
  std::string dir;
};

TEST_F(FrameParsFiles, FileFormats) {
  ConeBeamFramePars fp;
  fp.motionTags = {true, false, true};
  // Six values describe one frame, while three tags are set: save writes the lists as they stand
  // and does not compare their lengths.
  fp.detMotionPars = {0.5, 0.0000001, 1234567, 0, -2, 1.0 / 3.0};
  fp.isoZoneStarts = {5};
  fp.isoMatrices = {Matrix4d::Identity()};
  ASSERT_TRUE(fp.save(dir));
  EXPECT_EQ(read("MotionDetected.txt"), "1\n0\n1\n");
  // Round-trip precision: 1/3 keeps all its digits.
  EXPECT_EQ(read("MotionDetPars.txt"), "0.5 1e-07 1234567 0 -2 0.3333333333333333\n");
  EXPECT_EQ(read("IsoMatrices.txt"), "5 1 0 0 0 0 1 0 0 0 0 1 0 0 0 0 1 \n");
  // Nothing to write: no file.
  std::string const other = Filesystem::createTemporaryDirectory("framepars-empty");
  EXPECT_TRUE(ConeBeamFramePars().save(other));
  EXPECT_TRUE(Filesystem::listFiles(other).empty());
  Filesystem::removeAll(other);
}

TEST_F(FrameParsFiles, SaveAndLoadRoundTrip) {
  ConeBeamFramePars fp;
  fp.resize(3);
  fp.setDetMatrix(1, Pose::eulerToMat(Vector3d(0.1, 0.2, 0.3), Vector3d(1.0 / 7, 2, 3)));
  fp.motionTags = {false, true, false};
  Matrix4d const a = Pose::eulerToMat(Vector3d(1, 2, 3), Vector3d(10.0 / 3, 20, 30));
  Matrix4d const b = Pose::eulerToMat(Vector3d(4, 5, 6), Vector3d(40, 50.0 / 7, 60));
  Matrix4d const c = Pose::eulerToMat(Vector3d(7, 8, 9), Vector3d(70, 80, 90.0 / 11));
  fp.isoZoneStarts = {0, 4, 9};
  fp.isoMatrices = {a, b, c};
  ASSERT_TRUE(fp.save(dir));

  ConeBeamFramePars loaded;
  // The frame count must be set before load, as it tells how many detector values to expect. An
  // object without frames skips the detector files, as isoOnly shows.
  loaded.resize(3);
  ASSERT_TRUE(loaded.load(dir));
  EXPECT_EQ(loaded.motionTags, fp.motionTags);
  EXPECT_EQ(loaded.detMotionPars, fp.detMotionPars);  // bit-exact
  EXPECT_EQ(loaded.isoZoneStarts, fp.isoZoneStarts);
  EXPECT_EQ(loaded.isoMatrices, fp.isoMatrices);
  ASSERT_EQ(loaded.isoRelativeMatrices.size(), 3u);
  // The first zone has no predecessor and keeps a itself; the third is relative to the second, so
  // that c = relative * b.
  EXPECT_EQ(loaded.isoRelativeMatrices[0], a);
  EXPECT_TRUE(loaded.isoRelativeMatrices[2].isApprox(c * b.inverse(), 1e-12));

  // Without detector parameters only the iso-matrices are read.
  ConeBeamFramePars isoOnly;
  ASSERT_TRUE(isoOnly.load(dir));
  EXPECT_TRUE(isoOnly.motionTags.empty());
  EXPECT_EQ(isoOnly.isoMatrices.size(), 3u);
}

TEST_F(FrameParsFiles, LastLineWithoutNewline) {
  // A line is the start frame followed by the matrix column by column, so the translation 5 6 7
  // sits just before the final 1. The second line ends without a newline and must still be read.
  write("IsoMatrices.txt", "2 1 0 0 0 0 1 0 0 0 0 1 0 0 0 0 1 \n7 1 0 0 0 0 1 0 0 0 0 1 0 5 6 7 1");
  ConeBeamFramePars fp;
  ASSERT_TRUE(fp.load(dir));
  ASSERT_EQ(fp.isoZoneStarts, (std::vector<int>{2, 7}));
  EXPECT_EQ(Vector3d(fp.isoMatrices[1].block<3, 1>(0, 3)), Vector3d(5, 6, 7));
}

TEST_F(FrameParsFiles, FailedLoadLeavesEverythingAsItWas) {
  ConeBeamFramePars fp;
  fp.resize(2);
  fp.setDetPar(0, 0, 9.0);
  fp.addIsoMatrix(3, Pose::translation(Vector3d(1, 1, 1)));
  ConeBeamFramePars const before = fp;
  // fp has two frames, so the detector file needs 2 * 6 = 12 values and six are too few. The line
  // with the x has twelve entries, so it fails on the text and not on the count.
  struct Case {
    char const* name;
    char const* file;
    char const* text;
    char const* message;
  } const cases[] = {
      {"truncated matrix", "IsoMatrices.txt", "0 1 0 0 0 0 1 0 0 0 0 1 0 0 0 0 1 \n4 1 0 0", "incomplete"},
      {"negative start", "IsoMatrices.txt", "-4 1 0 0 0 0 1 0 0 0 0 1 0 0 0 0 1 \n", "invalid start"},
      {"not a number", "MotionDetPars.txt", "1 2 3 x 5 6 1 2 3 4 5 6\n", "not a number"},
      {"too few values", "MotionDetPars.txt", "1 2 3 4 5 6\n", "holds 6 values"},
      {"bad tag", "MotionDetected.txt", "1\n7\n", "not 0 or 1"},
  };
  for (auto const& c : cases) {
    std::string const sub = Filesystem::joinPath(dir, c.name);
    ASSERT_TRUE(Filesystem::createDirectories(sub));
    // A valid companion file is not applied either when another one fails.
    ASSERT_TRUE(Filesystem::writeFileAtomic(Filesystem::joinPath(sub, "MotionDetected.txt"), "1\n1\n") ||
                std::string(c.file) == "MotionDetected.txt");
    ASSERT_TRUE(Filesystem::writeFileAtomic(Filesystem::joinPath(sub, c.file), c.text));
    // Captured anew per case, so a message from an earlier one cannot satisfy the checks.
    Log::ScopedCapture log;
    EXPECT_FALSE(fp.load(sub)) << c.name;
    EXPECT_TRUE(log->contains(Log::Error, "CT.ConeBeamFramePars", c.message)) << c.name;
    EXPECT_TRUE(log->containsText(c.file)) << c.name;
    EXPECT_EQ(fp.detMotionPars, before.detMotionPars) << c.name;
    EXPECT_EQ(fp.motionTags, before.motionTags) << c.name;
    EXPECT_EQ(fp.isoZoneStarts, before.isoZoneStarts) << c.name;
    EXPECT_EQ(fp.isoMatrices, before.isoMatrices) << c.name;
  }
  Log::ScopedCapture log;
  EXPECT_FALSE(fp.load(Filesystem::joinPath(dir, "no-such-folder")));
  EXPECT_TRUE(log->contains(Log::Error, "CT.ConeBeamFramePars", "No frame parameter files found"));
}

TEST_F(FrameParsFiles, FailedSaveReportsFailure) {
  ConeBeamFramePars fp;
  fp.motionTags = {true};
  fp.resize(1);
  Log::ScopedCapture log;
  // The parent folders are absent and save does not create them.
  EXPECT_FALSE(fp.save(Filesystem::joinPath(dir, "missing/sub")));
  EXPECT_TRUE(log->contains(Log::Error, "CT.ConeBeamFramePars", "MotionDetected.txt"));
  EXPECT_FALSE(fp.save(""));
}

TEST(FrameParsTracking, SlotsGrowAndShrink) {
  ConeBeamFramePars fp;
  // Filling slot 3 creates slots 0 to 3; the skipped ones are null and get first frame 0.
  fp.setTrackingSequence(std::make_unique<TrackingSequence>(), 3, 12);
  EXPECT_EQ(fp.trackingCount(), 4);
  EXPECT_EQ(fp.tracking(0), nullptr);
  EXPECT_NE(fp.tracking(3), nullptr);
  EXPECT_EQ(fp.tracking(4), nullptr);
  EXPECT_EQ(fp.tracking(-1), nullptr);
  EXPECT_EQ(fp.trackingFirstFrames, (std::vector<int>{0, 0, 0, 12}));
  // The count drops from 4 to 0, not to 3, because empty slots at the end are not counted. The
  // first frames keep their four entries until clearTracking, so the two lengths may differ.
  fp.setTrackingSequence(nullptr, 3, 12);
  EXPECT_EQ(fp.trackingCount(), 0);
  EXPECT_EQ(fp.trackingFirstFrames.size(), 4u);
  fp.setTrackingSequence(std::make_unique<TrackingSequence>(), -1, 0);
  EXPECT_EQ(fp.trackingCount(), 0);
  fp.clearTracking();
  EXPECT_TRUE(fp.trackingFirstFrames.empty());
}

TEST(FrameParsTracking, DelayAndRegistration) {
  std::vector<Matrix4d> raw = {Pose::eulerToMat(Vector3d(10, 0, 0), Vector3d(0, 0, 10)),
                               Pose::eulerToMat(Vector3d(20, 0, 0), Vector3d(0, 0, 30))};
  // Both arguments vary along a single axis, so the mean pose is plain arithmetic: (10 + 20) / 2 =
  // 15 and (10 + 30) / 2 = 20.
  Matrix4d const average = Pose::eulerToMat(Vector3d(15, 0, 0), Vector3d(0, 0, 20));
  ConeBeamFramePars fp;
  auto first = std::make_unique<TrackingSequence>(raw);
  Matrix4d const keptCalibration = Pose::translation(Vector3d(0, 0, 1));
  first->setCalibration(keptCalibration);
  fp.setTrackingSequence(std::move(first), 0, 0);
  fp.setTrackingSequence(std::make_unique<TrackingSequence>(raw), 1, 2);

  // Identity registration: calibration = inverse of slot 0's average raw pose.
  fp.setTrackingDelayAndRegistration(0.25, Matrix4d::Identity(), 1);
  // s refers to the sequence in slot 1 for the rest of the test, so that slot must not be
  // refilled.
  TrackingSequence const& s = *fp.tracking(1);
  EXPECT_EQ(s.temporalOffset(), 0.25);
  EXPECT_EQ(s.registration(), Matrix4d::Identity());
  EXPECT_LT((s.calibration() - average.inverse()).cwiseAbs().maxCoeff(), 1e-12);
  EXPECT_EQ(fp.tracking(0)->calibration(), keptCalibration);  // restored

  Matrix4d const R = Pose::eulerToMat(Vector3d(1, 2, 3), Vector3d(4, 5, 6));
  fp.setTrackingDelayAndRegistration(0.0, R, 1);
  // R enters the calibration as it is but is stored as a registration in inverse form; the
  // identity used before could not tell the two apart.
  EXPECT_LT((s.calibration() - average.inverse() * R).cwiseAbs().maxCoeff(), 1e-12);
  EXPECT_LT((s.registration() - R.inverse()).cwiseAbs().maxCoeff(), 1e-12);

  // Empty slot 0: nothing happens.
  fp.trackingSequences[0].reset();
  fp.setTrackingDelayAndRegistration(5.0, Matrix4d::Identity(), 1);
  // The offset is still 0.0 from the previous call, not 5.0: slot 0 supplies the average, and
  // without it slot 1 is left untouched.
  EXPECT_EQ(s.temporalOffset(), 0.0);
}

}  // namespace
