// FDK on exact line integrals through every form a user's geometry arrives in: parametric values, a per-frame
// angle list, projection-matrix files of both handednesses, the parametric generator, a DICOM series and a
// raw acquisition folder with a matrices file. Each form is built or loaded first; every pixel is then the
// chord of its ray through an ellipsoid phantom, computed from the frame's own camera as the set describes it
// (no projector involved). Scans: full, short with short-scan weights, displaced detector with offset-detector
// weights, and a displaced detector over a full turn with both (a displaced detector over a short scan leaves
// the lines only its long side sees unmeasured for part of the turn); each with the source on the central ray and beside it in both directions (the principal
// ray then misses the rotation axis, so the axis projects away from the principal point). Every row is held to
// the interior error of the full centred parametric scan times the row's factor; the displaced rows also to
// the truth in the ring that only the long side of the detector sees.
#include "reconstruction/solvers/FDK.h"

#include "Core/Filesystem.h"
#include "Core/Log.h"
#include "Core/Properties.h"
#include "Core/PropertiesIO.h"
#include "Dicom/DicomImport.h"
#include "Lib/Geometry/ProjectiveGeometry.h"
#include "Lib/SharedImage.h"
#include "Lib/SharedImageSet.h"
#include "Lib/TypedImage.h"
#include "geometry/ConeBeamMetadata.h"
#include "geometry/ConeBeamUtils.h"
#include "geometry/DetectorProjection.h"
#include "geometry/DetectorPropertiesDataComponent.h"
#include "geometry/GeometryUtils.h"
#include "io/ConeBeamReconLoader.h"
#include "plugin/CTAlgorithmFactory.h"
#include "plugin/Registration.h"
#include "reconstruction/projector/GlCBCTProjector.h"
#include "reconstruction/LeastSquaresProblem.h"
#include "support/DicomFixture.h"
#include "support/ShaderRepositoryTest.h"

#include <gtest/gtest.h>

#include "support/EllipsoidPhantom.h"
#include "support/FdkReconstruction.h"
#include "support/GridPose.h"
#include "FDKTestSupport.h"

#include <Eigen/LU>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <random>
#include <tuple>
#include <string>

using namespace Tessarin;
using namespace Tessarin::CT;
using Matrix34d = ProjectiveGeometry::Matrix34d;

namespace geometry_forms {

// 1 mm detector pixels (0.6 mm at the axis), a 48 mm cube of 1 mm voxels.
constexpr int kViews = 120, kWidth = 112, kHeight = 72, kGrid = 48;
constexpr double kPitch = 1.0, kSdd = 1000, kSpd = 600;
constexpr double kPi = 3.141592653589793;
// The axis projects a third of the width off the middle of a displaced detector: its short side reaches
// (1/6) * 112 mm = 18.7 mm on the detector, 11.2 mm at the axis; beyond that only the long side sees.
constexpr double kDisplacement = kWidth * kPitch / 3.0;
constexpr double kRingInner = 13.0, kRingOuter = 18.0;
constexpr double kSourceOffset = 20.0;  // mm beside the central ray: the principal point moves 33 mm

using Tessarin::phantom::Ellipsoid;
std::vector<Ellipsoid> const kPhantom = {{{0, 0, 0}, {21, 20, 15}, 1.0},
                                         {{4, -2, 0}, {4, 5, 6}, 0.5},
                                         {{-5, 4, 1}, {3.5, 3.5, 4}, -0.3}};

double truth(Eigen::Vector3d const& p) { return Tessarin::phantom::phantomValue(kPhantom, p); }

/// Replaces every frame by float line integrals along the rays of the frame's own camera (world to
/// normalised image coordinates, x right and y down from the top-left corner), with the frame's spacing.
void fillFromOwnCameras(SharedImageSet& set) {
  for (int f = 0; f < set.size(); ++f) {
    Eigen::Matrix4d const m = GeometryUtils::matrixGlToImageTopLeft(set, f);
    Matrix34d P;
    P << m.row(0), m.row(1), m.row(3);
    Eigen::Matrix3d const inv = P.leftCols<3>().inverse();
    Eigen::Vector3d const source = -inv * P.col(3);
    ImageDescriptor const& d = set.get(f)->descriptor();
    int const w = d.width(), h = d.height();
    auto mem = TypedImage<float>::create(Eigen::Vector3i(w, h, 1), 1);
    mem->setSpacing(Eigen::Vector3d(d.spacing().x(), d.spacing().y(), 1.0), true);
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        Eigen::Vector3d const dir = inv * Eigen::Vector3d((x + 0.5) / w * 2 - 1, (y + 0.5) / h * 2 - 1, 1.0);
        double v = 0;
        v += Tessarin::phantom::lineIntegral(kPhantom, source, dir);
        mem->pointer()[y * w + x] = float(v);
      }
    set.replace(f, std::make_shared<SharedImage>(std::unique_ptr<MemImage>(std::move(mem))));
  }
}

enum class Form { Parametric, AngleList, Matrices, MirroredMatrices, Generator, Dicom, RawFolder };
char const* formName(Form f) {
  switch (f) {
    case Form::Parametric: return "parametric";
    case Form::AngleList: return "angle list";
    case Form::Matrices: return "matrices";
    case Form::MirroredMatrices: return "mirrored matrices";
    case Form::Generator: return "generator";
    case Form::Dicom: return "DICOM series";
    case Form::RawFolder: return "raw folder";
  }
  return "";
}

struct ScanKind {
  char const* name;
  int weights;
  bool shortScan;
  bool displaced;
  double factor;  // allowed interior error over the full centred scan's
};

// Half a turn plus the fan as the axis ray sees it (the long side's for a displaced detector) plus 10 degrees.
double shortRange(bool displaced) {
  double const reach = kWidth * kPitch / 2 + (displaced ? kDisplacement : 0.0) + kSourceOffset * kSdd / kSpd;
  return 180.0 + 2.0 * std::atan(reach / kSdd) * 180.0 / kPi + 10.0;
}

/// Texture x where the world origin (on the rotation axis) projects in frame 0.
double axisU(ConeBeamGeometry const& g) {
  Eigen::Vector4d const q = g.matrix(0, kViews) * Eigen::Vector4d(0, 0, 0, 1);
  return (q.x() / q.w() + 1.0) * 0.5;
}

/// The scan as parametric values: the source `offset` mm beside the central ray (the camera moved sideways,
/// detOffsetX) and the detector moved so that the axis projects `displacement` mm off its middle.
ConeBeamGeometry parametricGeometry(double range, double displacement, double offset) {
  ConeBeamGeometry g;
  g.sourceDetDistance = kSdd;
  g.sourcePatDistance = kSpd;
  g.detSizeX = kWidth * kPitch;
  g.detSizeY = kHeight * kPitch;
  g.detOffsetX = offset;
  g.angleRange = range;
  g.reconSize = kGrid;
  g.useMatrices = false;
  // The axis projection is linear in the shear.
  g.detShearX = 0;
  double const u0 = axisU(g);
  g.detShearX = 1;
  double const perMm = axisU(g) - u0;
  g.detShearX = (displacement / g.detSizeX - (u0 - 0.5)) / perMm;
  return g;
}

std::shared_ptr<SharedImage> blankFrame(int height = kHeight) {
  auto mem = TypedImage<float>::create(Eigen::Vector3i(kWidth, height, 1), 1);
  mem->setSpacing(Eigen::Vector3d(kPitch, kPitch, 1), true);
  std::fill(mem->pointer(), mem->pointer() + kWidth * height, 0.0f);
  return std::make_shared<SharedImage>(std::unique_ptr<MemImage>(std::move(mem)));
}

std::unique_ptr<SharedImageSet> emptyVolume(int grid = kGrid) {
  auto mem = TypedImage<float>::create(Eigen::Vector3i(grid, grid, grid), 1);
  mem->setSpacing(Eigen::Vector3d::Ones(), true);
  std::fill(mem->pointer(), mem->pointer() + std::size_t(grid) * grid * grid, 0.0f);
  return std::make_unique<SharedImageSet>(std::make_shared<SharedImage>(std::unique_ptr<MemImage>(std::move(mem))));
}

struct Figures {
  double interior = 1e9;  // relative RMSE inside 85% of the body, |z| <= 10
  double ring = 0;        // mean over the ring the long side alone sees, over the truth there
  double lowest = 0, highest = 0;  // over every voxel
  double outside = 0;  // mean absolute value beyond the field of view (truth 0), |z| <= 8; 0 without such voxels
};

Figures figures(SharedImageSet const& x) {
  MemImage const& m = *x.mem(0);
  int const grid = m.width();
  double err = 0, ref = 0, ringSum = 0, ringTruth = 0, lowest = 1e300, highest = -1e300, outside = 0;
  long outsideCount = 0;
  // The field of view of the centred detector, and 2 mm to spare.
  double const field = kSpd * std::sin(std::atan(0.5 * kWidth * kPitch / kSdd)) + 2.0;
  for (int z = 0; z < grid; ++z)
    for (int y = 0; y < grid; ++y)
      for (int i = 0; i < grid; ++i) {
        Eigen::Vector3d const c = Eigen::Vector3d(i, y, z) - Eigen::Vector3d::Constant((grid - 1) / 2.0);
        double const v = m.valueAt(i, y, z), t = truth(c);
        lowest = std::min(lowest, std::isfinite(v) ? v : -1e300);
        highest = std::max(highest, std::isfinite(v) ? v : 1e300);
        if ((c.cwiseQuotient(kPhantom[0].radii * 0.85)).squaredNorm() <= 1.0 && std::abs(c.z()) <= 10) {
          err += (v - t) * (v - t);
          ref += t * t;
        }
        double const r = c.head<2>().norm();
        if (r >= kRingInner && r <= kRingOuter && std::abs(c.z()) <= 8) {
          ringSum += v;
          ringTruth += t;
        }
        if (r > field && std::abs(c.z()) <= 8) {
          outside += std::abs(v);
          ++outsideCount;
        }
      }
  double const interior = std::sqrt(err / ref);
  return {std::isfinite(interior) ? interior : 1e9, ringTruth != 0 ? ringSum / ringTruth : 0.0, lowest, highest,
          outsideCount > 0 ? outside / double(outsideCount) : 0.0};
}

class FDKGeometryForms : public Tessarin::Test::ShaderRepositoryTest {
protected:
  static void SetUpTestSuite() {
    ShaderRepositoryTest::SetUpTestSuite();
    static std::once_flag once;
    std::call_once(once, [] {
      Registration::registerCTFrameworkComponents();
      Registration::registerDicomComponents();
    });
  }
  void SetUp() override { dir = Filesystem::createTemporaryDirectory("geometry-forms"); }
  void TearDown() override { Filesystem::removeAll(dir); }

  std::unique_ptr<SharedImageSet> parametricSet(ConeBeamGeometry const& g) {
    auto set = CT::Utils::makeConeBeamData();
    for (int i = 0; i < views; ++i) set->add(blankFrame(height));
    ConeBeamMetadata::get(*set)->geometry() = g;
    return set;
  }

  /// The frames and a "P_CV.txt" of pixel-space matrices (u right, or u left for the mirrored file),
  /// through the conversion and the matrix load, as another toolkit's data arrives.
  std::unique_ptr<SharedImageSet> matrixFileSet(ConeBeamGeometry const& g, bool mirrored) {
    auto plain = std::make_unique<SharedImageSet>();
    std::vector<Matrix34d> matrices;
    std::mt19937 random(7);
    for (int i = 0; i < views; ++i) {
      Matrix34d P =
          ProjectiveGeometry::convertOpenGlToComputerVisionProjectionMatrix(g.matrix(i, views), kWidth, height);
      if (jitter > 0) P = jittered(P, random);
      if (mirrored) {
        Eigen::Matrix3d F = Eigen::Matrix3d::Identity();
        F.row(0) << -1, 0, kWidth - 1;
        P = F * P;
      }
      matrices.push_back(P);
      plain->add(blankFrame(height));
    }
    return Tessarin::Test::loadWithMatrixFile(factory, std::move(plain), matrices, dir, 0, frameComponents);
  }

  /// One XA file per view with its primary angle, the two distances and the pixel spacing, imported as a
  /// series: the geometry becomes an angle list with no range.
  std::unique_ptr<SharedImageSet> dicomSet(ConeBeamGeometry const& g) {
    std::string const folder = dir + "/dicom";
    Filesystem::createDirectories(folder);
    for (int i = 0; i < kViews; ++i) {
      Tessarin::test::DicomFixture f(Tessarin::test::kXaUid, kWidth, kHeight, 1, 0);
      char angle[40];
      std::snprintf(angle, sizeof(angle), "%.10f", g.frameAngle(i, kViews) - 100.0);
      f.set(DCM_InstanceNumber, std::to_string(i + 1))
          .set(DCM_PositionerPrimaryAngle, angle)
          .set(DCM_DistanceSourceToDetector, std::to_string(kSdd))
          .set(DCM_DistanceSourceToPatient, std::to_string(kSpd))
          .set(DCM_ImagerPixelSpacing, "1\\1");
      char name[32];
      std::snprintf(name, sizeof(name), "/f%03d.dcm", i);
      if (!f.save(folder + name)) return nullptr;
    }
    Log::ScopedCapture quiet;
    Dicom::ImportResult result = Dicom::DicomImport::load({folder});
    if (result.series.empty() || !result.series[0].set) return nullptr;
    return std::move(result.series[0].set);
  }

  /// A raw acquisition folder: 16-bit frames of the detector's size, a parameters.xml with the distances,
  /// the detector size and a "matrices" file of pixel-space matrices (12 numbers per frame).
  std::unique_ptr<SharedImageSet> rawFolderSet(ConeBeamGeometry const& g) {
    std::string const folder = dir + "/scan.raw";
    Filesystem::createDirectories(folder);
    std::vector<char> frame(std::size_t(kWidth) * kHeight * 2, 0);
    for (std::size_t k = 0; k < frame.size(); k += 2) frame[k + 1] = 8;  // 2048: an unattenuated detector
    std::ofstream matrices(folder + "/P.txt");
    matrices.precision(17);
    for (int i = 0; i < kViews; ++i) {
      char name[32];
      std::snprintf(name, sizeof(name), "/img%03d.raw", i);
      std::ofstream(folder + name, std::ios::binary).write(frame.data(), std::streamsize(frame.size()));
      Matrix34d const P =
          ProjectiveGeometry::convertOpenGlToComputerVisionProjectionMatrix(g.matrix(i, kViews), kWidth, kHeight);
      for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 4; ++c) matrices << P(r, c) << (r == 2 && c == 3 ? "\n" : " ");
    }
    matrices.close();
    Properties p("parameters");
    Properties* geometry = p.addSubProperties("Geometry");
    geometry->setParam("sourceDetDistance", kSdd);
    geometry->setParam("sourcePatDistance", kSpd);
    geometry->setParam("detSizeX", kWidth * kPitch);
    geometry->setParam("detSizeY", kHeight * kPitch);
    geometry->setParam("matrices", std::string("P.txt"));
    geometry->setParam("resProjX", kWidth);
    geometry->setParam("resProjY", kHeight);
    if (!PropertiesIO::save(p, folder + "/parameters.xml")) return nullptr;
    Log::ScopedCapture quiet;
    ConeBeamReconLoaderExtra loader;
    loader.setLocation(folder);
    loader.compute();
    if (loader.status() != 0) return nullptr;
    OwningDataList out = loader.takeOutput();
    if (out.size() != 1) return nullptr;
    return out.extractFirstImage();
  }

  std::unique_ptr<SharedImageSet> build(Form form, ConeBeamGeometry g) {
    std::unique_ptr<SharedImageSet> set;
    switch (form) {
      case Form::Parametric: set = parametricSet(g); break;
      case Form::AngleList: {
        // What a loader that knows only each frame's angle leaves: the list and no range.
        if (g.angles.empty())
          for (int i = 0; i < views; ++i) g.angles.push_back(g.frameAngle(i, views));
        g.angleRange = 0;
        set = parametricSet(g);
        break;
      }
      case Form::Matrices: set = matrixFileSet(g, false); break;
      case Form::MirroredMatrices: set = matrixFileSet(g, true); break;
      case Form::Generator: {
        // The legacy values as they are: the conversion gives the generator the same cameras.
        set = parametricSet(g);
        ConeBeamMetadata& meta = *ConeBeamMetadata::get(*set);
        meta.syncToModernGeometry();
        if (!meta.p_selectedGenerator.value() || meta.usingLegacyGeometry) return nullptr;
        break;
      }
      case Form::Dicom: set = dicomSet(g); break;
      case Form::RawFolder: set = rawFolderSet(g); break;
    }
    if (set && set->size() != views) return nullptr;
    if (set) fillFromOwnCameras(*set);
    return set;
  }

  Figures reconstruct(SharedImageSet& projections, int weights, int grid = kGrid) {
    auto volume = emptyVolume(grid);
    LeastSquaresProblem problem(*volume, std::make_unique<GlCBCTProjector>(*volume, projections), projections);
    FDK fdk(problem);
    fdk.p_additionalWeights = weights;
    EXPECT_EQ(fdk.solve(nullptr), Success);
    volume->get(0)->mem();  // the result back from the GPU
    return figures(*volume);
  }

  /// P (pixel space) of a camera whose source moved by a and whose detector moved by b, each component
  /// uniform in [-jitter, jitter] mm, in the camera's own axes: a calibrated C-arm's wobble.
  Matrix34d jittered(Matrix34d P, std::mt19937& random) const {
    std::uniform_real_distribution<double> mm(-jitter, jitter);
    Eigen::Vector3d const a(mm(random), mm(random), mm(random)), b(mm(random), mm(random), mm(random));
    P /= P.block<1, 3>(2, 0).norm();
    Eigen::Vector3d const m1 = P.block<1, 3>(0, 0).transpose(), m2 = P.block<1, 3>(1, 0).transpose(),
                          m3 = P.block<1, 3>(2, 0).transpose();
    double const cx = m1.dot(m3), cy = m2.dot(m3), fx = (m1 - cx * m3).norm(), fy = (m2 - cy * m3).norm();
    // The whole camera moved by a, then the detector by b - a against the source: the focal length and
    // the principal point change, the pixel pitch stays.
    P.col(3) -= Eigen::Vector3d(fx * a.x() + cx * a.z(), fy * a.y() + cy * a.z(), a.z());
    double const scale = (kSdd + b.z() - a.z()) / kSdd;
    Eigen::Matrix3d A = Eigen::Matrix3d::Identity();
    A(0, 0) = A(1, 1) = scale;
    A(0, 2) = (b.x() - a.x()) / kPitch + cx * (1 - scale);
    A(1, 2) = (b.y() - a.y()) / kPitch + cy * (1 - scale);
    return A * P;
  }

  CTAlgorithmFactory factory;
  std::string dir;
  int views = kViews, height = kHeight;
  double jitter = 0;             // mm, matrix files only
  bool frameComponents = false;  // matrix files into the frames' own components
};

TEST_F(FDKGeometryForms, EveryFormAndScanReachesTheFullScanError) {
  TESSARIN_REQUIRE_GL();
  double const full = 360.0 * (kViews - 1) / kViews;
  auto reference = build(Form::Parametric, parametricGeometry(full, 0, 0));
  ASSERT_TRUE(reference);
  Figures const ref = reconstruct(*reference, FDK::None);
  std::printf("reference (parametric, full, centred): interior error %.4f\n", ref.interior);
  ASSERT_LE(ref.interior, 0.1);

  ScanKind const kinds[] = {{"full", FDK::None, false, false, 1.15},
                            {"short + Parker", FDK::Parker, true, false, 1.15},
                            {"displaced + Wang", FDK::Wang, false, true, 1.15},
                            // Short-scan weights over a full turn vary strongly from view to view.
                            {"displaced + Parker+Wang", FDK::ParkerWang, false, true, 1.75}};
  Form const forms[] = {Form::Parametric, Form::AngleList, Form::Matrices, Form::MirroredMatrices,
                        Form::Generator,  Form::Dicom,     Form::RawFolder};
  for (Form form : forms)
    for (ScanKind const& kind : kinds)
      for (double offset : {0.0, kSourceOffset, -kSourceOffset}) {
        // A DICOM series carries angles and distances only: a centred detector on the central ray.
        if (form == Form::Dicom && (kind.displaced || offset != 0)) continue;
        std::string const row = std::string(formName(form)) + ", " + kind.name + ", source offset " +
                                std::to_string(int(offset));
        SCOPED_TRACE(row);
        ConeBeamGeometry const g = parametricGeometry(kind.shortScan ? shortRange(kind.displaced) : full,
                                                      kind.displaced ? -kDisplacement : 0.0, offset);
        auto set = build(form, g);
        ASSERT_TRUE(set);
        Figures const got = reconstruct(*set, kind.weights);
        std::printf("%-60s interior %.4f (limit %.4f)  ring %.3f\n", row.c_str(), got.interior,
                    kind.factor * ref.interior, got.ring);
        EXPECT_LE(got.interior, kind.factor * ref.interior);
        if (kind.displaced) {
          EXPECT_NEAR(got.ring, 1.0, 0.03);
        }
      }
}

// The warning about a displaced detector follows where the axis projects: a detector centred on the principal
// ray with the source beside the central ray truncates one side as much as a displaced one.
TEST_F(FDKGeometryForms, DisplacedDetectorWarningFollowsTheAxisProjection) {
  TESSARIN_REQUIRE_GL();
  ConeBeamGeometry g = parametricGeometry(360.0 * (kViews - 1) / kViews, 0, 0);
  g.detOffsetX = kSourceOffset;  // the principal point stays in the middle, the axis projects 33 mm off it
  auto set = build(Form::Parametric, g);
  ASSERT_TRUE(set);
  for (int weights : {FDK::None, FDK::Wang}) {
    SCOPED_TRACE(weights);
    Log::ScopedCapture log;
    reconstruct(*set, weights);
    EXPECT_EQ(log->contains(Log::Warning, "CT.Solver.FDK", "\"additionalWeights\""), weights == FDK::None);
    EXPECT_FALSE(log->containsText("needs a full turn"));
  }
  // Over a short scan the lines that only the long side sees are missed for part of the turn: said, not hidden.
  auto shortScan = build(Form::Parametric, parametricGeometry(shortRange(true), -kDisplacement, kSourceOffset));
  ASSERT_TRUE(shortScan);
  Log::ScopedCapture log;
  reconstruct(*shortScan, FDK::ParkerWang);
  EXPECT_TRUE(log->contains(Log::Warning, "CT.Solver.FDK", "A displaced detector needs a full turn."));
}

}  // namespace geometry_forms

namespace geometry_forms {

/// Replaces every frame by line integrals along the rays the detector model gives its pixel centres (a
/// curved detector's too).
void fillFromDetectorRays(SharedImageSet& set) {
  for (int f = 0; f < set.size(); ++f) {
    ImageDescriptor const& d = set.get(f)->descriptor();
    int const w = d.width(), h = d.height();
    std::vector<Eigen::Vector2d> pixels;
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) pixels.emplace_back((x + 0.5) / w, (y + 0.5) / h);
    auto const rays = CT::Utils::backproject(set, f, pixels, CT::Utils::TextureCoordinates);
    ASSERT_EQ(rays.size(), pixels.size());
    auto mem = TypedImage<float>::create(Eigen::Vector3i(w, h, 1), 1);
    mem->setSpacing(Eigen::Vector3d(d.spacing().x(), d.spacing().y(), 1.0), true);
    for (std::size_t k = 0; k < rays.size(); ++k)
      mem->pointer()[k] =
          float(Tessarin::phantom::lineIntegral(kPhantom, rays[k].start, rays[k].end - rays[k].start));
    set.replace(f, std::make_shared<SharedImage>(std::unique_ptr<MemImage>(std::move(mem))));
  }
}

std::vector<double> evenAngles(int n, double step, double start = 0) {
  std::vector<double> a;
  for (int k = 0; k < n; ++k) a.push_back(start + step * k);
  return a;
}

std::vector<double> joined(std::vector<double> a, std::vector<double> const& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Scans as C-arms and dental units make them, each row held to its own twin: the same scan stepped evenly
// (the regular subset an uneven scan contains), without the wobble, on a flat detector or with a narrow cone.
// The iterative solvers' pair (the separable footprints) on every form a full centred scan arrives in, on a
// C-arm's matrices wobbling by up to 5 mm, and on a grid tilted 4 degrees against the orbit's axis (its voxel
// columns drift across the detector's columns and change depth): every frame goes by columns in both
// directions, and the forward projection of the phantom's voxels is as close to the exact line integrals as
// the rays' (1.7 pixels a voxel). The wobble moves each frame's pixels by fractions of a pixel against the
// voxels, and the tilt puts the voxels' faces askew to the phantom's: both move the boxes' own error against
// the phantom (ProjectorPairTest holds the model to its boxes, and on its tilted grid the boxes are 2 % above
// the rays), and there the footprints are 2 % and 4 % above the rays (the general footprints 6 % at the tilt).
TEST_F(FDKGeometryForms, TheSolversPairGoesByColumnsOnEveryForm) {
  TESSARIN_REQUIRE_GL();
  double const full = 360.0 * (kViews - 1) / kViews;
  // Each voxel the phantom's mean over it (4^3 samples), the grid turned `tilt` degrees about x.
  auto phantomVolume = [](double tilt) {
    Eigen::Matrix3d const turn = Tessarin::Test::turnAboutX(tilt);
    auto x = emptyVolume(kGrid);
    float* v = dynamic_cast<TypedImage<float>*>(x->mem(0))->pointer();
    for (int z = 0; z < kGrid; ++z)
      for (int y = 0; y < kGrid; ++y)
        for (int i = 0; i < kGrid; ++i) {
          double sum = 0;
          for (int k = 0; k < 64; ++k)
            sum += truth(turn * (Eigen::Vector3d(i, y, z) - Eigen::Vector3d::Constant((kGrid - 1) / 2.0) +
                                 (Eigen::Vector3d(k & 3, (k >> 2) & 3, k >> 4) - Eigen::Vector3d::Constant(1.5)) / 4.0));
          v[(std::size_t(z) * kGrid + y) * kGrid + i] = float(sum / 64);
        }
    x->get(0)->setDirtyMem();
    Tessarin::Test::turnGrid(*x->get(0), turn);
    return x;
  };
  struct Row {
    Form form;
    double wobble;  // mm
    double tilt;    // degrees
    double factor;  // over the rays' error
  };
  for (Row const row : {Row{Form::Parametric, 0, 0, 1.01}, Row{Form::AngleList, 0, 0, 1.01},
                        Row{Form::Matrices, 0, 0, 1.01}, Row{Form::MirroredMatrices, 0, 0, 1.01},
                        Row{Form::Generator, 0, 0, 1.01}, Row{Form::Dicom, 0, 0, 1.01}, Row{Form::RawFolder, 0, 0, 1.01},
                        Row{Form::Matrices, 5.0, 0, 1.04}, Row{Form::MirroredMatrices, 0, 4.0, 1.06}}) {
    std::string const name = std::string(formName(row.form)) + (row.wobble > 0 ? ", wobbling orbit" : "") +
                             (row.tilt != 0 ? ", tilted grid" : "");
    SCOPED_TRACE(name);
    auto x = phantomVolume(row.tilt);
    jitter = row.wobble;
    auto b = build(row.form, parametricGeometry(full, 0, 0));
    jitter = 0;
    ASSERT_TRUE(b);
    GlCBCTProjector A(*x, *b);
    auto rays = b->clone(), footprints = b->clone();
    ASSERT_EQ(A.apply(*x, *rays, nullptr), Success);
    A.setFootprints(true);
    ASSERT_EQ(A.apply(*x, *footprints, nullptr), Success);
    auto back = emptyVolume(kGrid);
    back->get(0)->setMatrixToWorld(x->get(0)->matrixToWorld());
    ASSERT_EQ(A.applyAdjoint(*b, *back, nullptr), Success);
    EXPECT_EQ(A.footprintColumnFrames(), 2 * kViews);
    double const rayError = CT::Test::meanAbsDifference(*rays, *b),
                 footprintError = CT::Test::meanAbsDifference(*footprints, *b);
    std::printf("%-40s forward error footprints %.5f, rays %.5f\n", name.c_str(), footprintError, rayError);
    EXPECT_LE(footprintError, row.factor * rayError);
  }
}

TEST_F(FDKGeometryForms, DeviceScansReachTheirTwins) {
  TESSARIN_REQUIRE_GL();
  double const fullTurn = 360.0 * (kViews - 1) / kViews;
  auto withAngles = [](ConeBeamGeometry g, std::vector<double> const& angles) {
    g.angles = angles;
    g.angleRange = angles.back() - angles.front();
    return g;
  };
  auto run = [&](Form form, ConeBeamGeometry const& g, int n, int weights, double wobble = 0) {
    views = n;
    jitter = wobble;
    auto set = build(form, g);
    jitter = 0;
    EXPECT_TRUE(set);
    if (!set) return Figures{};
    return reconstruct(*set, weights);
  };
  auto report = [](std::string const& row, Figures const& got, Figures const& twin, double factor) {
    std::printf("%-58s interior %.4f, twin %.4f: %.3fx (limit %.2fx)\n", row.c_str(), got.interior, twin.interior,
                got.interior / twin.interior, factor);
    EXPECT_LE(got.interior, factor * twin.interior) << row;
  };

  // Uneven steps: 1.5 degrees over one half turn and 4.5 over the other, against the 4.5-degree scan they
  // contain; and random gaps (denser on one side of the turn) against the even 3-degree scan.
  ConeBeamGeometry const circle = parametricGeometry(fullTurn, 0, 0);
  std::vector<double> const sparse = evenAngles(80, 4.5);
  std::vector<double> const denseFirst = joined(evenAngles(120, 1.5), evenAngles(40, 4.5, 180));
  std::vector<double> const sparseFirst = joined(evenAngles(40, 4.5), evenAngles(120, 1.5, 180));
  // Views three times as dense on one side of the turn as on the other, each a random bit off its place.
  std::vector<double> randomGaps;
  std::mt19937 random(3);
  std::uniform_real_distribution<double> offPlace(-0.3, 0.3);
  for (int k = 0; k < 120; ++k) {
    // The k-th of 120 quantiles of the density 1 + sin(t) / 2 over the turn.
    double const q = 2 * kPi * (k + 0.5 + offPlace(random)) / 120;
    double t = q;
    for (int i = 0; i < 30; ++i) t -= (t + (1 - std::cos(t)) / 2 - q) / (1 + std::sin(t) / 2);
    randomGaps.push_back(t * 180.0 / kPi);
  }
  std::sort(randomGaps.begin(), randomGaps.end());
  // The parametric generator keeps even steps only: uneven ones reach a generator-based set as the frames'
  // own components (the matrices given to them).
  for (auto [form, components] : {std::pair{Form::AngleList, false}, std::pair{Form::Matrices, false},
                                  std::pair{Form::MirroredMatrices, false}, std::pair{Form::Matrices, true}}) {
    frameComponents = components;
    std::string const name = components ? "frame components" : formName(form);
    SCOPED_TRACE(name);
    Figures const subset = run(form, withAngles(circle, sparse), 80, FDK::None);
    report(name + ", dense half turn first", run(form, withAngles(circle, denseFirst), 160, FDK::None), subset, 1.02);
    report(name + ", sparse half turn first", run(form, withAngles(circle, sparseFirst), 160, FDK::None), subset,
           1.02);
    Figures const even = run(form, withAngles(circle, evenAngles(120, 3.0)), 120, FDK::None);
    report(name + ", random gaps", run(form, withAngles(circle, randomGaps), 120, FDK::None), even, 1.02);
  }
  frameComponents = false;

  // Source and detector each moved by up to 5 mm per frame, as a C-arm's calibration gives them (matrices).
  for (auto [kind, range, weights] : {std::tuple{"full", fullTurn, int(FDK::None)},
                                      std::tuple{"short + Parker", shortRange(false), int(FDK::Parker)}}) {
    ConeBeamGeometry const g = parametricGeometry(range, 0, 0);
    Figures const twin = run(Form::Matrices, g, kViews, weights);
    report(std::string("matrices, wobbling orbit, ") + kind, run(Form::Matrices, g, kViews, weights, 5.0), twin,
           1.10);
  }
  // A dense short scan wobbling by twice as much: the sources' steps (0.6 degrees, 6 mm) drown in the wobble,
  // and their order along the orbit is not the frames' order. Its normaliser is full size (the weights change
  // from slice to slice) and follows the wobble voxel by voxel: 1.28x, where one four times coarser, blurring
  // the wobble, read 1.19x, and none 2.6x.
  {
    ConeBeamGeometry const g = parametricGeometry(shortRange(false), 0, 0);
    Figures const twin = run(Form::Matrices, g, 360, FDK::Parker);
    report("matrices, 360 views wobbling by 10 mm, short + Parker", run(Form::Matrices, g, 360, FDK::Parker, 10.0),
           twin, 1.35);
  }

  // A short scan with a displaced detector, on a grid whose corners few weighted rays reach: the warning says
  // the interior comes out wrong, but no voxel blows up, in the normaliser's corners or in a ring at the short
  // edge, where the phantom (0 to 1.5) goes on beyond it; frames in memory and frames on the GPU alike.
  for (int weights : {int(FDK::Parker), int(FDK::ParkerWang)})
    for (bool onGpu : {false, true}) {
      views = kViews;
      auto set = build(Form::Parametric, parametricGeometry(shortRange(true), -kDisplacement, 0));
      ASSERT_TRUE(set);
      if (onGpu)
        for (int f = 0; f < set->size(); ++f) set->get(f)->makeExclusive(Image::Gpu);
      Log::ScopedCapture log;
      Figures const got = reconstruct(*set, weights, 96);
      std::printf("displaced short scan, weights %d, frames on the %s: values %.3f .. %.3f, interior %.4f\n",
                  weights, onGpu ? "GPU" : "CPU", got.lowest, got.highest, got.interior);
      EXPECT_GE(got.lowest, -1.0) << weights << onGpu;
      EXPECT_LE(got.highest, 3.0) << weights << onGpu;
      // Half the lines the long side alone sees are missing, but the cut-off rows no longer ring.
      EXPECT_LE(got.interior, 0.3) << weights << onGpu;
      if (weights == FDK::ParkerWang) {
        EXPECT_TRUE(log->contains(Log::Warning, "CT.Solver.FDK", "A displaced detector needs a full turn."));
      }
    }

  // A cylindrical detector about the source against its flat twin, inside the field of view and (72 mm grid)
  // beyond it, where the flat detector's frames are padded.
  for (int grid : {kGrid, 72}) {
    views = kViews;
    auto flat = build(Form::Parametric, circle);
    auto curved = build(Form::Parametric, circle);
    ASSERT_TRUE(flat && curved);
    auto& props = CT::Utils::createCurvedDetectorDataComponent(*curved);
    props.curvature.setValue(DetectorPropertiesDataComponent::CYLINDRICAL);
    props.radii.setValue(std::optional<std::vector<float>>(std::vector<float>(std::size_t(kViews), float(kSdd))));
    fillFromDetectorRays(*curved);
    Figures const twin = reconstruct(*flat, FDK::None, grid);
    Figures const got = reconstruct(*curved, FDK::None, grid);
    report("cylindrical detector, grid " + std::to_string(grid), got, twin, 1.15);
    // Beyond the field of view (the 72 mm grid's corners) the truth is 0: the padding keeps the ramp's tails'
    // haze away on the flat detector (0.014). The curved one is not padded (its radii and principal points, in
    // units of the frame, would have to follow the wider frame) and reads 0.092 there: held to that.
    std::printf("cylindrical detector, grid %d: mean |value| beyond the field %.4f, flat %.4f\n", grid, got.outside,
                twin.outside);
    EXPECT_LE(twin.outside, 0.02) << "grid " << grid;
    EXPECT_LE(got.outside, 0.1) << "grid " << grid;
  }

  // A wide cone (40 degrees from the detector's top to its bottom) against the same detector seen from five
  // times as far.
  {
    height = 146;
    ConeBeamGeometry wide = circle;
    wide.detSizeY = height * kPitch;
    ConeBeamGeometry narrow = wide;
    wide.sourceDetDistance = kSdd / 5;
    wide.sourcePatDistance = kSpd / 5;
    Figures const twin = run(Form::Parametric, narrow, kViews, FDK::None);
    report("wide cone, 40 degrees", run(Form::Parametric, wide, kViews, FDK::None), twin, 1.3);
    height = kHeight;
  }
}

}  // namespace geometry_forms
