/*
 * Exercises ConeBeamCalibration piece by piece on synthetic input: blank frames supply the image
 * sizes, and a known bead phantom projected through the sweep's own geometry supplies tracked
 * points. A typical test sets the phantom or configuration first, then points or poses, then calls
 * run or compute, and finally reads back poses, files, status or the geometry stored in the image
 * set. run reports by its return value, compute through status() and the log, so failures are
 * checked with a log capture that has to be alive before the call. Tests that write files work in
 * a temporary directory of their own and remove it at the end.
 */
#include "calibration/geometric/ConeBeamCalibration.h"

#include <Eigen/Geometry>
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <random>
#include <sstream>

#include "BeadSweep.h"
#include "Core/Filesystem.h"
#include "Core/Log.h"
#include "Core/Properties.h"
#include "Lib/DataList.h"
#include "geometry/ConeBeamGeometry.h"

using namespace Tessarin;
using namespace Tessarin::CT;

namespace {

// A file that cannot be opened reads as an empty string, so a missing result file shows up as a
// text mismatch in the comparing test.
std::string slurp(std::string const& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Replaces previous content. The stream closes on return, so the text is complete on disk before
// the code under test opens the file.
void write(std::string const& path, std::string const& text) {
  std::ofstream out(path);
  out << text;
}

// A cone-beam set of `frames` blank frames (the run works on given points; only sizes matter).
std::unique_ptr<SharedImageSet> blankSet(int frames, int w = 1024, int h = 768) {
  auto set = std::make_unique<SharedImageSet>();
  for (int j = 0; j < frames; ++j)
    set->add(std::make_shared<SharedImage>(
        std::shared_ptr<MemImage>(TypedImage<unsigned short>::create(Eigen::Vector3i(w, h, 1)))));
  // The I0 has to be non-zero for the set to count as calibration input: createCompatible refuses
  // a set where it is 0.
  CT::Utils::makeConeBeamData(*set).p_i0.setValue(1);
  return set;
}

// Exact projections of the sweep's phantom, tracked (id = bead).
std::vector<std::vector<PointInfo>> exactPoints(Testing::BeadSweep const& sweep, std::vector<Eigen::Vector3d> const& X) {
  std::vector<std::vector<PointInfo>> pts(static_cast<std::size_t>(sweep.frames));
  for (int j = 0; j < sweep.frames; ++j)
    for (std::size_t b = 0; b < X.size(); ++b) {
      // Points are appended in bead order, so pts[j][b] is bead b in frame j. The tests that edit
      // single points by index depend on this order.
      Eigen::Vector2d const q = sweep.project(j, X[b]);
      pts[static_cast<std::size_t>(j)].push_back({q.x(), q.y(), 5, static_cast<int>(b)});
    }
  return pts;
}

}  // namespace

TEST(ConeBeamCalibrationPhantom, HelixBuildsAndOrientation) {
  auto set = blankSet(2);
  ConeBeamCalibration c(set.get());
  ConeBeamCalibration::Phantom p;
  ASSERT_TRUE(c.setPhantom(p));
  auto const& X = c.phantomPoints();
  ASSERT_EQ(X.size(), 10u);
  // Heights are centred on zero: ten beads leave nine gaps of 5 mm, so the first lies at 9 * 5 / 2
  // = 22.5 and the last at -22.5.
  EXPECT_NEAR(X[0].z(), 22.5, 1e-12);
  EXPECT_NEAR((X[9] - Eigen::Vector3d(0, -60, -22.5)).norm(), 0, 1e-9);
  // Consecutive beads 12.5 degrees apart on the 60 mm circle.
  EXPECT_NEAR(std::acos(X[0].head<2>().normalized().dot(X[1].head<2>().normalized())) * 180 / M_PI, 12.5, 1e-9);

  // The second helix doubles the beads, and the written phantomSpheres is the total of 20. The
  // list must stay sorted by falling z across both helices, because a track id is also the index
  // of its bead; equal heights are allowed.
  p.doubleHelix = true;
  ASSERT_TRUE(c.setPhantom(p));
  EXPECT_EQ(c.phantomPoints().size(), 20u);
  Properties written;
  c.configuration(&written);
  EXPECT_EQ(written.get<int>("phantomSpheres"), 20);
  for (std::size_t i = 1; i < 20; ++i) EXPECT_GE(c.phantomPoints()[i - 1].z(), c.phantomPoints()[i].z());

  // A single bead is first and last at once: centring puts it at height 0, and the rule that the
  // last bead lies on -y gives (0, -60, 0).
  ConeBeamCalibration::Phantom one;
  one.spheres = 1;
  ASSERT_TRUE(c.setPhantom(one));
  EXPECT_NEAR((c.phantomPoints()[0] - Eigen::Vector3d(0, -60, 0)).norm(), 0, 1e-9);
  ConeBeamCalibration::Phantom bad;
  bad.diameter = 0;
  // A refused phantom must leave the previous one in place, here the single bead.
  EXPECT_FALSE(c.setPhantom(bad));
  EXPECT_EQ(c.phantomPoints().size(), 1u);
}

TEST(ConeBeamCalibrationPhantom, MatchesTheSweepHelixAndItsImagingConvention) {
  // Bead 0 (highest) must be imaged lowest: the sweep's camera rows run along +z, and tracking numbers tracks
  // from the largest mean row.
  Testing::BeadSweep sweep;
  auto set = blankSet(1);
  ConeBeamCalibration c(set.get());
  Properties p = sweep.calibrationKeys();
  c.configure(&p);
  auto const truth = sweep.phantom();
  ASSERT_EQ(c.phantomPoints().size(), truth.size());
  // Compared index by index and not as a set, since the same positions in another order would pair
  // tracks with the wrong beads.
  for (std::size_t i = 0; i < truth.size(); ++i) EXPECT_LT((c.phantomPoints()[i] - truth[i]).norm(), 1e-9) << i;
  EXPECT_GT(sweep.project(0, truth[0]).y(), sweep.project(0, truth[11]).y());
}

TEST(ConeBeamCalibrationConfiguration, RoundTripsEveryKey) {
  auto set = blankSet(2);
  ConeBeamCalibration a(set.get());
  Properties p;
  p.setParam("pixelSize", 0.3);
  p.setParam("optimizePoints", false);
  p.setParam("pointExtractionMinDiameter", 5.5);
  p.setParam("pointExtractionMatchingThreshold", 25);
  p.setParam("pointExtractionContrastEnhancement", true);
  p.setParam("deletedPointsMaxDist", 0.25f);
  p.setParam("phantomSpheres", 12);
  p.setParam("phantomDeltaAngle", 30.0);
  p.setParam("circularPhantom", true);
  p.setParam("outputFolder", "relative/out");
  a.configure(&p);
  // A relative folder is resolved when it is configured, so a later change of the working
  // directory does not move the output.
  EXPECT_EQ(a.outputFolder(), Filesystem::absolute("relative/out"));
  Properties first;
  a.configuration(&first);
  // The second object sees nothing but the written keys, so a key that is written but not read
  // back, or read under another name, makes the two outputs differ.
  ConeBeamCalibration b(set.get());
  b.configure(&first);
  Properties second;
  b.configuration(&second);
  EXPECT_EQ(first.paramNames(), second.paramNames());
  for (auto const& key : first.paramNames()) EXPECT_EQ(first.get<std::string>(key), second.get<std::string>(key)) << key;
  // This key is not among those set above; it has to be written all the same.
  EXPECT_TRUE(first.hasParam("contrastEnhancement"));
  // After two passes through text the value must still be the short 0.3, without digits from
  // binary rounding.
  EXPECT_EQ(second.get<std::string>("pixelSize"), "0.3");
}

TEST(ConeBeamCalibrationFiles, PointsRoundTripAtFullPrecision) {
  std::string const dir = Filesystem::createTemporaryDirectory("calibration-files");
  auto set = blankSet(2);
  ConeBeamCalibration c(set.get());
  // Id 3 comes before the untracked -1 so that saving has to reorder them. The file holds the
  // frame count, then for each frame its number of points and one line per point; the empty second
  // frame leaves just a 0.
  c.setImagePoints({{{1234.56789, 300.25, 4, 3}, {12.5, 300.25, 4, -1}}, {}});
  std::string const file = Filesystem::joinPath(dir, "points.txt");
  ASSERT_TRUE(c.saveImagePoints(file));
  // Sorted by id (untracked first); doubles at round-trip precision.
  EXPECT_EQ(slurp(file), "2\n2\n12.5 300.25 4 -1\n1234.56789 300.25 4 3\n0\n");
  ConeBeamCalibration d(set.get());
  ASSERT_TRUE(d.loadImagePoints(file));
  std::vector<std::vector<PointInfo>> back;
  d.imagePoints(back);
  ASSERT_EQ(back.size(), 2u);
  EXPECT_EQ(back[0][1].x, 1234.56789);
  EXPECT_EQ(back[0][1].trackId, 3);

  // Bad files leave the loaded points as they are.
  struct Bad {
    char const* text;
  };
  // In order: two frames announced but one present, a frame count beyond the 32-bit range, an id
  // below -1 (the -1 of an untracked point is valid), and text that is no number.
  for (Bad b : {Bad{"2\n1\n1 2 3 0\n"}, Bad{"99999999999\n"}, Bad{"1\n1\n1 2 3 -5\n"}, Bad{"x"}}) {
    write(file, b.text);
    Log::ScopedCapture capture;
    EXPECT_FALSE(d.loadImagePoints(file)) << b.text;
    d.imagePoints(back);
    EXPECT_EQ(back.size(), 2u) << b.text;
  }
  // Zero frames is a valid file, unlike the bad ones above: it loads and clears the points.
  Filesystem::writeFileAtomic(file, "0");
  EXPECT_TRUE(d.loadImagePoints(file));
  d.imagePoints(back);
  EXPECT_TRUE(back.empty());
  Log::ScopedCapture capture;
  EXPECT_FALSE(d.loadImagePoints(Filesystem::joinPath(dir, "missing.txt")));
  EXPECT_TRUE(capture->containsText("Could not read from file:"));
  Filesystem::removeAll(dir);
}

TEST(ConeBeamCalibrationFiles, PhantomFiles) {
  std::string const dir = Filesystem::createTemporaryDirectory("calibration-phantom");
  auto set = blankSet(2);
  ConeBeamCalibration c(set.get());
  std::string const file = Filesystem::joinPath(dir, "phantom.txt");
  struct Case {
    char const* text;
    char const* message;  // null: loads
  };
  // The layout is a bead count and then one line per bead, with or without a final newline. Counts
  // of 0 and 10000 are refused with the message about the number; three announced beads with two
  // present fail with the message about the points.
  for (Case k : {Case{"2\n1 2  3\n4 5  6", nullptr}, Case{"2\n1 2  3\n4 5  6\n", nullptr},
                 Case{"10000\n", "Could not load number of points from file:"},
                 Case{"0\n", "Could not load number of points from file:"},
                 Case{"abc\n", "Could not load number of points from file:"},
                 Case{"3\n1 2 3\n4 5 6\n", "Could not load points for phantom from file:"}}) {
    write(file, k.text);
    ConeBeamCalibration::Phantom p;
    // Back to the ten default beads before each load, so that a count of 10 after a failure proves
    // the phantom was not touched by the file.
    c.setPhantom(p);
    Log::ScopedCapture capture;
    bool const ok = c.setPhantom(file);
    EXPECT_EQ(ok, k.message == nullptr) << k.text;
    if (k.message) {
      EXPECT_TRUE(capture->containsText(std::string(k.message) + file)) << k.text;
      EXPECT_EQ(c.phantomPoints().size(), 10u);
    } else {
      EXPECT_EQ(c.phantomPoints().size(), 2u);
      // The sphere count follows the file, so the parameters agree with the loaded points.
      EXPECT_EQ(c.phantom().spheres, 2);
    }
  }
  write(file, "2\n1 2  3\n4 5  6.25");
  ASSERT_TRUE(c.setPhantom(file));
  ASSERT_TRUE(c.savePhantom(file));
  EXPECT_EQ(slurp(file), "2\n1 2  3\n4 5  6.25\n");
  Filesystem::removeAll(dir);
}

TEST(ConeBeamCalibrationFiles, ResultFilesLayout) {
  // The subfolders a/b are not created here; saveCalibration has to make both levels.
  std::string const dir = Filesystem::joinPath(Filesystem::createTemporaryDirectory("calibration-results"), "a/b");
  auto set = blankSet(3);
  ConeBeamCalibration c(set.get());
  Eigen::Matrix3d K = Eigen::Matrix3d::Identity();
  K(0, 0) = K(1, 1) = 1000;
  ASSERT_TRUE(c.setInitialPoses(K, std::vector<Eigen::Matrix3d>(3, Eigen::Matrix3d::Identity()),
                                std::vector<Eigen::Vector3d>(3, Eigen::Vector3d(0, 0, 500))));
  // Two poses for three frames are refused, and the three set before must survive: P.txt below
  // still has three lines.
  EXPECT_FALSE(c.setInitialPoses(K, std::vector<Eigen::Matrix3d>(2), std::vector<Eigen::Vector3d>(2)));
  Log::ScopedCapture capture;
  ASSERT_TRUE(c.saveCalibration(dir));
  // P is K * [R | t] written row by row. With R the identity and t = (0, 0, 500) the last column
  // is K * t = (0, 0, 500), so the rows are 1000 0 0 0, then 0 1000 0 0, then 0 0 1 500.
  std::string const line = "1000 0 0 0 0 1000 0 0 0 0 1 500 \n";
  EXPECT_EQ(slurp(Filesystem::joinPath(dir, "P.txt")), line + line + line);
  EXPECT_EQ(slurp(Filesystem::joinPath(dir, "K.txt")), "1000 0 0 0 1000 0 0 0 1 ");
  EXPECT_EQ(slurp(Filesystem::joinPath(dir, "info.txt")), "MRE: 0");
  // No run fitted the device parameters: they are not written as if they were a result.
  EXPECT_FALSE(Filesystem::exists(Filesystem::joinPath(dir, "deviceParameters.xml")));
  EXPECT_TRUE(capture->contains(Log::Info, "CT.Calibration", "deviceParameters.xml is not written"));
  // Three identical poses do not span a circle: no statistics, said as an error.
  EXPECT_TRUE(capture->containsText("Failed to compute statistics"));
  // Two steps up from a/b is the temporary directory itself, so the whole tree goes.
  Filesystem::removeAll(Filesystem::parentPath(Filesystem::parentPath(dir)));
}

TEST(ConeBeamCalibrationStatistics, PosesOnACircle) {
  Testing::BeadSweep sweep;
  sweep.frames = 12;
  auto set = blankSet(12);
  ConeBeamCalibration c(set.get());
  std::vector<Eigen::Matrix3d> R;
  std::vector<Eigen::Vector3d> t;
  for (int j = 0; j < 12; ++j) {
    R.push_back(sweep.rotation(j));
    t.push_back(sweep.translation(j));
  }
  ASSERT_TRUE(c.setInitialPoses(sweep.K(), R, t));
  auto s = c.computeStatistics();
  ASSERT_TRUE(s);
  for (double v : s->sourceRadialDeviation) EXPECT_NEAR(v, 0, 1e-9);
  for (double v : s->sourcePlaneDeviation) EXPECT_NEAR(v, 0, 1e-9);
  // Twelve poses give eleven steps; the 200 degree range makes each 200 / 11, about 18.18 degrees.
  ASSERT_EQ(s->sourceAngleSteps.size(), 11u);
  for (double v : s->sourceAngleSteps) EXPECT_NEAR(v, 200.0 / 11, 1e-9);
  for (double v : s->detectorAngleSteps) EXPECT_NEAR(v, 200.0 / 11, 1e-6);
  // Fewer poses than frames: no statistics instead of a read past the end.
  auto other = blankSet(13);
  ConeBeamCalibration d(other.get());
  // This object has 13 frames and was given no poses at all, so the statistics must come back
  // empty.
  d.setImagePoints({});
  EXPECT_FALSE(d.computeStatistics());
}

TEST(ConeBeamCalibrationRefinePose, ResidualJacobianAndFixedPoints) {
  Eigen::Matrix3d K;
  // Skew and unequal focal lengths keep the first two rows of K distinct, so a Jacobian that drops
  // the skew or mixes up the two focal lengths is caught.
  K << 1000, 2, 500, 0, 1010, 400, 0, 0, 1;
  std::vector<Eigen::Vector3d> X{{10, 0, 0}, {0, 20, 5}, {-15, 5, 10}, {5, -10, -8}, {3, 3, 3}};
  std::vector<Eigen::Vector2d> x;
  // The zero rotation is a case of its own: a rotation-vector derivative divides by the angle
  // unless small angles are handled separately.
  for (Eigen::Vector3d r0 : {Eigen::Vector3d::Zero().eval(), Eigen::Vector3d(0.3, -0.2, 0.5)}) {
    Eigen::VectorXd p(6);
    // The six parameters are the rotation vector followed by the translation.
    p << r0, 1, -2, 600;
    ConeBeamCalibration::RefinementData data{X, std::vector<Eigen::Vector2d>(5, Eigen::Vector2d::Zero()), K};
    Eigen::MatrixXd J(10, 6), Jn(10, 6);
    ConeBeamCalibration::computeJRefinement(p, data, J);
    for (int k = 0; k < 6; ++k) {
      Eigen::VectorXd a = p, b = p, ea(10), eb(10);
      a(k) += 1e-6;
      b(k) -= 1e-6;
      ConeBeamCalibration::computeEpsRefinement(a, data, ea);
      ConeBeamCalibration::computeEpsRefinement(b, data, eb);
      // Central difference over a total step of 2e-6. The first-order error cancels, which makes
      // it accurate enough to judge the analytic Jacobian at 1e-4 of its largest entry.
      Jn.col(k) = (ea - eb) / 2e-6;
    }
    EXPECT_LT((J - Jn).cwiseAbs().maxCoeff(), 1e-4 * Jn.cwiseAbs().maxCoeff()) << r0.transpose();
    // Residual order (u0 - x0, v0 - y0, ...): with zero image points the residual is the projection itself.
    Eigen::VectorXd e(10);
    ConeBeamCalibration::computeEpsRefinement(p, data, e);
    Eigen::Matrix3d const R = r0.norm() > 0 ? Eigen::AngleAxisd(r0.norm(), r0.normalized()).toRotationMatrix()
                                            : Eigen::Matrix3d::Identity();
    Eigen::Vector3d const q = K * (R * X[1] + Eigen::Vector3d(1, -2, 600));
    // Entries 2 and 3 belong to point 1, as each point takes two consecutive rows.
    EXPECT_NEAR(e(2), q.x() / q.z(), 1e-9);
    EXPECT_NEAR(e(3), q.y() / q.z(), 1e-9);
  }
  auto set = blankSet(1);
  ConeBeamCalibration c(set.get());
  // A perturbed pose comes back to the one that made the points; too few points leave it alone.
  Eigen::Matrix3d const Rtrue = Eigen::AngleAxisd(M_PI, Eigen::Vector3d::UnitY()).toRotationMatrix();
  Eigen::Vector3d const ttrue(2, 1, 700);
  for (auto const& p : X) {
    Eigen::Vector3d const q = K * (Rtrue * p + ttrue);
    x.push_back(q.head<2>() / q.z());
  }
  // The start is off by 0.01 rad about x and by up to 3 mm in depth, close enough for a local
  // refinement to find its way back.
  Eigen::Matrix3d R = Eigen::AngleAxisd(0.01, Eigen::Vector3d::UnitX()).toRotationMatrix() * Rtrue;
  Eigen::Vector3d t = ttrue + Eigen::Vector3d(0.5, -0.5, 3);
  c.refinePose(X, x, K, R, t);
  EXPECT_LT((R - Rtrue).norm(), 1e-6);
  EXPECT_LT((t - ttrue).norm(), 1e-4);
  Eigen::Matrix3d R2 = Rtrue;
  c.refinePose(X, x, K, R2, t);  // exact data: unchanged up to the rotation-vector round trip at π
  EXPECT_LT((R2 - Rtrue).norm(), 1e-9);
  Eigen::Matrix3d R3 = Eigen::Matrix3d::Identity();
  Eigen::Vector3d t3(1, 2, 3);
  // Two points give four equations for six unknowns, so the pose must be returned as passed.
  c.refinePose({X[0], X[1]}, {x[0], x[1]}, K, R3, t3);
  EXPECT_EQ(R3, Eigen::Matrix3d::Identity());
  // Five object points against four image points cannot be paired; this too must leave the pose
  // alone.
  c.refinePose(X, {x[0], x[1], x[2], x[3]}, K, R3, t3);
  EXPECT_EQ(t3, Eigen::Vector3d(1, 2, 3));
}

TEST(ConeBeamCalibrationRun, ExactPointsRecoverTheGeometry) {
  Testing::BeadSweep sweep;
  sweep.frames = 30;
  sweep.range = 120;
  auto set = blankSet(sweep.frames);
  ConeBeamCalibration c(set.get());
  Properties p = sweep.calibrationKeys();
  c.configure(&p);
  // With the tracked points supplied here, the blank frames are not searched for beads.
  c.setImagePoints(exactPoints(sweep, sweep.phantom()));
  ASSERT_TRUE(c.run(nullptr));
  // The points carry no noise, so the remaining error is down to the solver's convergence and
  // rounding; that is why the bounds can be this tight.
  EXPECT_LT(c.meanReprojectionError(), 1e-6);
  EXPECT_LT((c.intrinsics() - sweep.K()).norm(), 1e-4);
  for (int j = 0; j < sweep.frames; ++j) {
    // The source is the camera centre, the point that R * X + t maps to zero, hence -R^T * t.
    Eigen::Vector3d const s = -c.rotations()[static_cast<std::size_t>(j)].transpose() * c.translations()[static_cast<std::size_t>(j)];
    EXPECT_LT((s - sweep.source(j)).norm(), 1e-4) << j;
  }
  // The geometry of the set now holds one matrix pair per frame, with the detector size of the frames.
  ConeBeamGeometry const& g = ConeBeamMetadata::get(*set)->geometry();
  EXPECT_EQ(g.modelViewMatrices.size(), 30u);
  EXPECT_DOUBLE_EQ(g.detSizeX, 0.3 * 1024);
}

TEST(ConeBeamCalibrationRun, FailuresGiveAStatusAnErrorAndNoResult) {
  Testing::BeadSweep sweep;
  sweep.frames = 20;
  sweep.range = 80;
  std::string const root = Filesystem::createTemporaryDirectory("calibration-fail");
  std::string const blocker = Filesystem::joinPath(root, "file");
  // A regular file stands where the last case needs a directory, so file/out cannot be created.
  Filesystem::writeFileAtomic(blocker, "x");
  struct Case {
    char const* name;
    std::function<void(std::vector<std::vector<PointInfo>>&)> edit;
    std::string phantomFile;  // a flat plate when set
    std::string folder;
    int status;
    char const* message;
  };
  std::string const plate = Filesystem::joinPath(root, "plate.txt");
  std::string plateText = "12\n";
  // Twelve points on a 4 by 3 grid, all at z = 0. The count matches the sweep's beads, so this
  // case passes the track check and fails later, at the first pose estimate.
  for (int i = 0; i < 12; ++i) plateText += std::to_string(10 * (i % 4)) + " " + std::to_string(10 * (i / 4)) + "  0\n";
  Filesystem::writeFileAtomic(plate, plateText);
  std::vector<Case> cases{
      {"five visible beads",
       [](auto& pts) {
         // Keeps beads 0 to 4 in every frame, which leaves five tracks for twelve beads.
         for (auto& f : pts) f.erase(f.begin() + 5, f.end());
       },
       {}, "out", Algorithm::UnusableInput, "Number of tracks ( 5) and beads (12) does not match."},
      {"five per frame, twelve tracks",
       [](auto& pts) {
         // The window of five beads moves with the frame: frame 0 keeps 0 to 4, frame 1 keeps 11
         // and 0 to 3. Over 20 frames all twelve ids occur, so the track count is right while each
         // single frame has too few points for a pose.
         for (std::size_t j = 0; j < pts.size(); ++j) {
           std::vector<PointInfo> keep;
           for (auto const& p : pts[j])
             if ((p.trackId + static_cast<int>(j)) % 12 < 5) keep.push_back(p);
           pts[j] = keep;
         }
       },
       {}, "out", Algorithm::Error, "no frame has a first pose estimate"},
      {"flat plate", [](auto&) {}, plate, "out", Algorithm::Error, "no frame has a first pose estimate"},
      {"id beyond the beads", [](auto& pts) { pts[3][2].trackId = 12; }, {}, "out", Algorithm::UnusableInput,
       "Number of tracks ( 13) and beads (12) does not match."},
      {"id twice in a frame", [](auto& pts) { pts[3][2].trackId = 4; }, {}, "out", Algorithm::Error,
       "track 4 appears twice in frame 3"},
      {"unwritable folder", [](auto&) {}, {}, "file/out", Algorithm::Error, "could not be saved"},
  };
  for (Case const& k : cases) {
    auto set = blankSet(sweep.frames);
    // A copy, not a reference: the run works on this same object, and a reference would compare it
    // with itself.
    ConeBeamGeometry const before = ConeBeamMetadata::get(*set)->geometry();
    ConeBeamCalibration c(set.get());
    Properties p = sweep.calibrationKeys();
    std::string const folder = Filesystem::joinPath(root, k.folder);
    p.setParam("outputFolder", folder);
    if (!k.phantomFile.empty()) p.setParam("phantomFile", k.phantomFile);
    c.configure(&p);
    auto pts = exactPoints(sweep, sweep.phantom());
    k.edit(pts);
    c.setImagePoints(pts);
    Log::ScopedCapture capture;
    c.compute();
    EXPECT_EQ(c.status(), k.status) << k.name;
    EXPECT_TRUE(capture->contains(Log::Error, "CT.Calibration", k.message)) << k.name;
    EXPECT_FALSE(Filesystem::exists(Filesystem::joinPath(folder, "P.txt"))) << k.name;
    EXPECT_FALSE(Filesystem::exists(Filesystem::joinPath(folder, "deviceParameters.xml"))) << k.name;
    // This matters most for the unwritable folder, where the input is good: when the results
    // cannot be saved, the geometry of the set must stay as it was.
    ConeBeamGeometry const& after = ConeBeamMetadata::get(*set)->geometry();
    EXPECT_EQ(after.projectionMatrices.size(), before.projectionMatrices.size()) << k.name;
    EXPECT_EQ(after.detSizeX, before.detSizeX) << k.name;
  }
  Filesystem::removeAll(root);
}

TEST(ConeBeamCalibrationAccessors, RangeChecks) {
  auto set = blankSet(3);
  ConeBeamCalibration c(set.get());
  // Valid frames are 0 to 2, so 3 is the first index past the end.
  EXPECT_FALSE(c.extractPoints(3));
  Log::ScopedCapture capture;
  c.setImagePoints(-1, {{1, 2, 3, 0}});
  EXPECT_TRUE(capture->contains(Log::Error, "CT.Calibration", "Invalid value of parameter image in setImagePoints"));
  // The marker entry must still be there after the refused call, which shows that the output is
  // not cleared on an error.
  std::vector<PointInfo> out{{9, 9, 9, 9}};
  c.imagePoints(3, out);
  EXPECT_TRUE(capture->contains(Log::Error, "CT.Calibration", "Invalid value of parameter image in imagePoints"));
  EXPECT_EQ(out.size(), 1u);
  // Untracked points give no track: compute reports the mismatch without extracting again.
  c.setImagePoints({{{1, 2, 3, -1}}, {}, {}});
  c.compute();
  EXPECT_EQ(c.status(), Algorithm::UnusableInput);
  EXPECT_TRUE(capture->containsText("Number of tracks ( 0) and beads (10) does not match."));
}

TEST(ConeBeamCalibrationFactory, AcceptsOneConeBeamSetWithI0) {
  auto set = blankSet(2);
  // A null second argument only asks whether the data fits. With a pointer the algorithm is also
  // created and belongs to the caller, hence the unique_ptr below.
  EXPECT_TRUE(ConeBeamCalibration::createCompatible(DataList{set.get()}, nullptr));
  Algorithm* made = nullptr;
  ASSERT_TRUE(ConeBeamCalibration::createCompatible(DataList{set.get()}, &made));
  std::unique_ptr<Algorithm> owned(made);
  EXPECT_NE(dynamic_cast<ConeBeamCalibration*>(made), nullptr);
  ConeBeamMetadata::get(*set)->p_i0.setValue(0);
  EXPECT_FALSE(ConeBeamCalibration::createCompatible(DataList{set.get()}, nullptr));
  auto two = blankSet(2);
  EXPECT_FALSE(ConeBeamCalibration::createCompatible(DataList{set.get(), two.get()}, nullptr));
}

TEST(ConeBeamCalibrationRun, DebugFilesHoldTheMirroredObservations) {
  // With flipX, column 100 of a 1024-px frame is used as 923; the stored points keep 100.
  Testing::BeadSweep sweep;
  sweep.frames = 6;
  sweep.range = 20;
  std::string const dir = Filesystem::createTemporaryDirectory("calibration-debug");
  auto set = blankSet(sweep.frames);
  ConeBeamCalibration c(set.get());
  Properties p = sweep.calibrationKeys();
  p.setParam("outputFolder", dir);
  c.configure(&p);
  auto pts = exactPoints(sweep, sweep.phantom());
  // Mirroring maps column x to width - 1 - x, here 1024 - 1 - 100 = 923. The moved bead no longer
  // fits the phantom, so the return value of run is not checked below.
  pts[0][0].x = 100;
  c.setImagePoints(pts);
  c.m_flipX = true;
  c.m_debugLevel = 2;
  Log::ScopedCapture capture;
  c.run(nullptr);
  std::istringstream x(slurp(Filesystem::joinPath(dir, "x.txt")));
  double first = 0;
  x >> first;
  EXPECT_EQ(first, 923);
  std::vector<std::vector<PointInfo>> back;
  c.imagePoints(back);
  EXPECT_EQ(back[0][0].x, 100);
  std::string const X0 = slurp(Filesystem::joinPath(dir, "X0.txt"));
  // One line per bead of the twelve-bead phantom.
  EXPECT_EQ(std::count(X0.begin(), X0.end(), '\n'), 12);
  Filesystem::removeAll(dir);
}

TEST(ConeBeamCalibrationRun, CancelledExtractionEndsWithStatusCancelled) {
  auto set = blankSet(4, 64, 48);
  ConeBeamCalibration c(set.get());
  Progress progress;
  // Cancelled before the start and with no points set, so compute has to notice it while
  // extracting and must not report an error or success.
  progress.cancel();
  c.setProgress(&progress);
  Log::ScopedCapture capture;
  c.compute();
  EXPECT_EQ(c.status(), Algorithm::Cancelled);
}

TEST(ConeBeamCalibrationCylinder, MeasuresTheBodyOfAPhantomVolume) {
  // A solid cylinder of radius 20 mm about the volume's centre line; without estimated beads only slice 0 is read
  // (the slice list is bounds-checked instead of reading past the estimates).
  int const n = 64, slices = 8;
  auto volume = TypedImage<short>::create(Eigen::Vector3i(n, n, slices));
  volume->setSpacing(Eigen::Vector3d(1, 1, 2), true);
  for (int z = 0; z < slices; ++z)
    for (int y = 0; y < n; ++y)
      for (int x = 0; x < n; ++x) {
        // Distance of the voxel centre from the volume's axis; the half voxel makes it symmetric,
        // with columns 31 and 32 at -0.5 and 0.5.
        double const d = std::hypot(x - n / 2.0 + 0.5, y - n / 2.0 + 0.5);
        // The edge falls linearly from 200 to -1000 between radius 20 and 21. The half level of
        // -400 is reached at 20.5, which is the radius expected below.
        volume->at(x, y, z) = static_cast<short>(d < 20 ? 200 : (d > 21 ? -1000 : 200 - 1200 * (d - 20)));
      }
  auto set = blankSet(2);
  ConeBeamCalibration c(set.get());
  ConeBeamCalibration::Phantom p;
  c.setPhantom(p);
  // The zero radius and the centre of 99 would fail the checks below if fitCylinder returned
  // without writing them.
  double radius = 0, residual = -1;
  Eigen::Vector3d centre = Eigen::Vector3d::Constant(99);
  Eigen::Matrix3d rotation;
  c.fitCylinder(volume.get(), &radius, &centre, &rotation, &residual);
  EXPECT_NEAR(radius, 20.5, 0.6);
  EXPECT_LT(centre.head<2>().norm(), 0.3);
  EXPECT_LT(residual, 0.5);
}

// A phantom file named in the configuration that cannot be read fails the run (it used to calibrate against the
// built helix instead); an empty name is no file and says nothing. The helix the standard configurations build
// starts with bead 0 at the lowest z (their height step is negative) and turns its last bead onto -y.
TEST(ConeBeamCalibrationPhantomFile, UnreadableFileFailsTheRunAndAnEmptyNameIsNone) {
  {
    Log::ScopedCapture log;
    // Configuring needs no image set, so a null one will do here.
    ConeBeamCalibration c(nullptr);
    Properties p;
    p.setParam("phantomFile", std::string());
    c.configure(&p);
    for (auto const& r : log->records()) EXPECT_LT(r.level, Log::Error) << r.message;
    EXPECT_FALSE(c.phantom().fromFile);
  }
  ConeBeamCalibration c(nullptr);
  Properties p;
  p.setParam("phantomFile", std::string("/nonexistent/phantom.txt"));
  {
    // Keeps the messages of configure apart: the error looked for below must come from compute,
    // which has to remember the unreadable file.
    Log::ScopedCapture quiet;
    c.configure(&p);
  }
  Log::ScopedCapture log;
  c.compute();
  EXPECT_EQ(c.status(), Algorithm::Error);
  EXPECT_TRUE(log->contains(Log::Error, ConeBeamCalibration::kCategory,
                            "Calibration failed: the phantom file /nonexistent/phantom.txt cannot be read"));

  for (auto const& standard : ConeBeamCalibration::standardPhantoms()) {
    ConeBeamCalibration::Phantom helix;
    helix.spheres = standard.spheres;
    helix.deltaHeight = standard.deltaHeight;
    helix.deltaAngle = standard.deltaAngle;
    helix.diameter = standard.diameter;
    auto const beads = ConeBeamCalibration::helixPoints(helix);
    ASSERT_EQ(beads.size(), 24u) << standard.name;
    // The 24 beads have 23 gaps, so the first lies 11.5 steps of -4.5 mm from the centre, at
    // -51.75.
    EXPECT_NEAR(beads.front().z(), -4.5 * 11.5, 1e-9) << standard.name;
    EXPECT_NEAR(beads.front().z(), -beads.back().z(), 1e-9) << standard.name;
    EXPECT_NEAR(beads.back().x(), 0, 1e-9) << standard.name;
    EXPECT_NEAR(beads.back().y(), -standard.diameter / 2, 1e-9) << standard.name;
    for (auto const& b : beads) EXPECT_NEAR(b.head<2>().norm(), standard.diameter / 2, 1e-9) << standard.name;
  }
}
