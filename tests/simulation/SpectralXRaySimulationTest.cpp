// The spectral simulation algorithm: its parameters and their visibility, the per-mesh keys, the selection
// rules, the configuration round trip, the working set's geometry, and runs on llvmpipe checked against
// analytic chords through a water cylinder and aluminium boxes (Beer-Lambert summed here in double).
#include "simulation/spectral/SpectralXRaySimulation.h"

#include "Core/Log.h"
#include "Core/Properties.h"
#include "Lib/DataList.h"
#include "Lib/Mesh.h"
#include "Lib/SharedImage.h"
#include "Lib/SharedImageSet.h"
#include "Lib/TypedImage.h"
#include "geometry/ConeBeamMetadata.h"
#include "geometry/DetectorDataComponent.h"
#include "geometry/DetectorProjection.h"
#include "geometry/GeometryAlgorithm.h"
#include "geometry/GeometryGenerator.h"
#include "geometry/ProjectionMatrixIoAlgorithm.h"
#include "plugin/Registration.h"
#include "simulation/spectral/Spectral.h"
#include "support/ShaderRepositoryTest.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <numeric>

using namespace Tessarin;
using namespace Tessarin::CT;

namespace {

// Both fixtures call this before each test, while the factory is shared by the whole process. The
// check keeps the generators from being registered a second time.
void registerGenerators() {
  if (!geometryGeneratorFactory().hasType("ParametricGeometryGenerator")) Registration::registerGeometryGenerators();
}

// A missing attribute reads as an empty text, which equals neither "true" nor "false", so the
// visibility checks fail when the attribute was never set.
std::string attr(ParameterBase const& p, char const* name) { return p.attribute(name).value_or(""); }

/// An axis-aligned box with outward-facing triangles.
Mesh box(Eigen::Vector3d const& lo, Eigen::Vector3d const& hi, std::string const& name) {
  std::vector<Eigen::Vector3d> v;
  // The bits of i choose the corner: bit 0 for x, bit 1 for y, bit 2 for z. Corner 5 is (hi.x,
  // lo.y, hi.z).
  for (int i = 0; i < 8; ++i) v.emplace_back(i & 1 ? hi.x() : lo.x(), i & 2 ? hi.y() : lo.y(), i & 4 ? hi.z() : lo.z());
  std::vector<Eigen::Vector3i> faces{{0, 1, 3}, {0, 3, 2}, {4, 6, 7}, {4, 7, 5}, {0, 4, 5}, {0, 5, 1},
                                     {2, 3, 7}, {2, 7, 6}, {0, 2, 6}, {0, 6, 4}, {1, 5, 7}, {1, 7, 3}};
  Eigen::Vector3d const centre = (lo + hi) / 2;
  for (auto& f : faces) {
    Eigen::Vector3d const n = (v[f[1]] - v[f[0]]).cross(v[f[2]] - v[f[0]]);
    // The box is convex, so a normal pointing towards the centre is an inward one, and swapping
    // two indices reverses it. Face {0, 1, 3} lies at lo.z with its normal along +z, which is
    // inward, and becomes {0, 3, 1}.
    if (n.dot(v[f[0]] - centre) < 0) std::swap(f[1], f[2]);
  }
  Mesh m(v, faces);
  m.setName(name);
  return m;
}

/// Parameter interval [t0, t1] of the unit-direction line start + t d inside the box (slab method).
std::pair<double, double> boxInterval(CT::Utils::LineSegment const& s, Eigen::Vector3d const& lo, Eigen::Vector3d const& hi) {
  // With a direction of unit length, t is a distance in mm, so differences of t are chord lengths.
  // The ends of the segment do not limit the interval; the line is treated as infinite.
  Eigen::Vector3d const d = (s.end - s.start).normalized();
  double t0 = -1e30, t1 = 1e30;
  for (int i = 0; i < 3; ++i) {
    // A line parallel to a slab divides by zero. Starting between the planes it gets one infinity
    // of each sign, which narrows nothing; starting outside it gets two of the same sign, which
    // empties the interval.
    double a = (lo[i] - s.start[i]) / d[i], b = (hi[i] - s.start[i]) / d[i];
    if (a > b) std::swap(a, b);
    t0 = std::max(t0, a);
    t1 = std::min(t1, b);
  }
  // For a line that misses the box t0 is greater than t1; callers have to handle this.
  return {t0, t1};
}

double boxChord(CT::Utils::LineSegment const& s, Eigen::Vector3d const& lo, Eigen::Vector3d const& hi) {
  auto [t0, t1] = boxInterval(s, lo, hi);
  // A miss yields a negative difference, which becomes a chord of 0.
  return std::max(0.0, t1 - t0);
}

/// Chord of the line through the cylinder x^2 + y^2 <= r^2, |z| <= halfLength.
double cylinderChord(CT::Utils::LineSegment const& s, double r, double halfLength) {
  Eigen::Vector3d const d = (s.end - s.start).normalized();
  Eigen::Vector3d const o = s.start;
  // Coefficients of a t^2 + b t + c = 0, the points where the line's distance from the z axis
  // equals r. The z components drop out, so the end caps are dealt with separately below.
  double const a = d.x() * d.x() + d.y() * d.y();
  double const b = 2 * (o.x() * d.x() + o.y() * d.y());
  double const c = o.x() * o.x() + o.y() * o.y() - r * r;
  double const disc = b * b - 4 * a * c;
  // Returning here keeps the division by 2a away from zero and the square root away from negative
  // numbers. A line that just touches the surface (disc = 0) has chord 0.
  if (a <= 0 || disc <= 0) return 0;
  double t0 = (-b - std::sqrt(disc)) / (2 * a), t1 = (-b + std::sqrt(disc)) / (2 * a);
  // The huge x and y bounds leave z as the limiting slab, so this is the stretch between the end
  // caps. Both intervals use the same start and unit direction, so their t values can be compared
  // directly.
  auto [z0, z1] = boxInterval(s, Eigen::Vector3d(-1e9, -1e9, -halfLength), Eigen::Vector3d(1e9, 1e9, halfLength));
  return std::max(0.0, std::min(t1, z1) - std::max(t0, z0));
}

/// n^3 int16 voxels of 1 mm: HU 0 inside a cylinder of radius r about the z axis, -1001 (no matter) outside.
std::unique_ptr<SharedImageSet> waterCylinder(int n, double r) {
  auto mem = TypedImage<std::int16_t>::create(Eigen::Vector3i(n, n, n), 1);
  mem->setSpacing(Eigen::Vector3d::Ones(), true);
  std::int16_t* p = mem->pointer();
  // The axis passes through the middle of the grid: for n = 64 it is at 31.5, between voxels 31
  // and 32. With 1 mm voxels the volume is 64 mm long, which is the half length of 32 used in the
  // expected chords.
  double const c = (n - 1) / 2.0;
  for (int z = 0; z < n; ++z)
    for (int y = 0; y < n; ++y)
      for (int x = 0; x < n; ++x) *p++ = (x - c) * (x - c) + (y - c) * (y - c) <= r * r ? 0 : -1001;
  auto set = std::make_unique<SharedImageSet>(std::shared_ptr<Image>(std::move(mem)));
  set->setModalityOverride(Data::CT);
  return set;
}

// Reads the buffer as single-channel float, row by row, without checking type or bounds. Callers
// must pass a float image and coordinates within it.
float pixel(SharedImageSet const& set, int frame, int x, int y) {
  return static_cast<float const*>(set.get(frame)->mem()->data())[y * set.get(frame)->descriptor().width() + x];
}

// Uses the pixel's centre in texture coordinates, so pixel 0 of 40 is at 0.0125. The line comes
// from the geometry attached to the set itself, which means a comparison with the chord tests that
// geometry along with the pixel values.
CT::Utils::LineSegment ray(SharedImageSet const& set, int frame, int x, int y) {
  auto const& d = set.get(frame)->descriptor();
  return CT::Utils::backproject(set, frame, {Eigen::Vector2d((x + 0.5) / d.width(), (y + 0.5) / d.height())},
                            CT::Utils::TextureCoordinates)
      .at(0);
}

/// Small runs: a few frames of 40 x 40 pixels on a 200 mm detector (2 mm at the iso-centre).
void smallDetector(SpectralXRaySimulation& a, int frames = 2) {
  a.p_frames = frames;
  a.p_width = 40;
  a.p_height = 40;
  a.p_detectorSizeX = 200.0f;
  a.p_detectorSizeY = 200.0f;
}

}  // namespace

// Covers what can be checked without rendering. The generators are registered before a test builds
// its algorithm, whose working set is expected to select the parametric one.
class SpectralXRaySimulationTest : public ::testing::Test {
protected:
  void SetUp() override { registerGenerators(); }
};

TEST_F(SpectralXRaySimulationTest, ModeAndNoiseShowAndHideTheirParameters) {
  SpectralXRaySimulation a(nullptr, {});
  // Parameters that matter for a spectrum and are therefore shown in polychromatic mode alone. The
  // single X-ray energy behaves the other way round, and the energy resolution stays hidden in
  // both modes.
  std::vector<ParameterBase const*> const poly{
      &a.p_tubeVoltage,        &a.p_anodeAngle,        &a.p_prefilterMaterial0,
      &a.p_prefilterThickness0, &a.p_prefilterMaterial1, &a.p_prefilterThickness1,
      &a.p_detectorMaterial,   &a.p_detectorThickness, &a.p_energyIntegratingDetector};
  auto expectHidden = [&](char const* polyHidden, char const* energyHidden, char const* when) {
    for (auto const* p : poly) EXPECT_EQ(attr(*p, "hidden"), polyHidden) << p->name() << " " << when;
    EXPECT_EQ(attr(a.p_xrayEnergy, "hidden"), energyHidden) << when;
    EXPECT_EQ(attr(a.p_energyResolution, "hidden"), "true") << when;
  };
  expectHidden("true", "false", "new");
  EXPECT_EQ(attr(a.p_photonsPerPixel, "hidden"), "true");
  a.p_simulationMode = SpectralXRaySimulation::Polychromatic;
  expectHidden("false", "true", "polychromatic");
  // Assigning the parameter is enough to update the visibility of its dependants; no run is
  // needed.
  a.p_addNoise = true;
  EXPECT_EQ(attr(a.p_photonsPerPixel, "hidden"), "false");
  a.p_addNoise = false;
  EXPECT_EQ(attr(a.p_photonsPerPixel, "hidden"), "true");

  EXPECT_EQ(attr(a.p_anodeAngle, "suffix"), " \xC2\xB0");
  EXPECT_EQ(attr(a.p_tubeVoltage, "min"), "10");
  EXPECT_EQ(attr(a.p_tubeVoltage, "max"), "500");
  EXPECT_EQ(attr(a.p_prefilterMaterial1, "values"),
            "None, Aluminum, Beryllium, Carbon, Copper, Gold, Lead, PTFE, Silver, Tin, Titanium, Tungsten");
  EXPECT_EQ(a.p_prefilterMaterial0.label(), "Prefilter #1");
}

TEST_F(SpectralXRaySimulationTest, ConfigureRefusesValuesOutsideTheTables) {
  SpectralXRaySimulation a(nullptr, {});
  a.p_simulationMode = SpectralXRaySimulation::Polychromatic;
  struct Case {
    char const* key;
    int value;
  };
  // Each value lies just outside its list. The prefilter list has 12 entries, 0 to 11, so 12 and
  // -1 are refused; the detector list has 11, so 11 is refused; the modes are 0 and 1.
  for (Case c : {Case{"simulationMode", 2}, Case{"prefilterMaterial0", 12}, Case{"prefilterMaterial1", -1},
                 Case{"detectorMaterial", 11}}) {
    Properties p;
    p.setParam(c.key, c.value);
    Log::ScopedCapture capture;
    a.configure(&p);
    // The message has to name the key, so that the refused entry can be found in a configuration.
    EXPECT_TRUE(capture->containsText(c.key)) << c.key;
  }
  // A refused value leaves the current one in place: the mode set above and the initial materials
  // of the others.
  EXPECT_EQ(a.p_simulationMode.value(), SpectralXRaySimulation::Polychromatic);
  EXPECT_EQ(a.p_prefilterMaterial0.value(), Spectral::Aluminum);
  EXPECT_EQ(a.p_prefilterMaterial1.value(), Spectral::PrefilterNone);
  EXPECT_EQ(a.p_detectorMaterial.value(), Spectral::CesiumIodide);
  // The refused mode did not disturb the visibility that belongs to the polychromatic mode.
  EXPECT_EQ(attr(a.p_tubeVoltage, "hidden"), "false");
}

TEST_F(SpectralXRaySimulationTest, EveryMeshGetsAMaterialAndADensity) {
  Mesh first = box({0, 0, 0}, {1, 1, 1}, "liver"), second = box({0, 0, 0}, {1, 1, 1}, "stent");
  SpectralXRaySimulation a(nullptr, {&first, &second});
  std::vector<std::string> keys;
  // rfind with position 0 is a prefix test. Keys are collected in the order of declaration, so the
  // test fixes the order as well as the names.
  for (ParameterBase* p : a.parameters())
    if (p->name().rfind("mesh", 0) == 0) keys.push_back(p->name());
  EXPECT_EQ(keys, (std::vector<std::string>{"meshMaterial0", "meshDensity0", "meshMaterial1", "meshDensity1"}));
  ASSERT_EQ(a.p_meshMaterials.size(), 2u);
  EXPECT_EQ(a.p_meshMaterials[1]->value(), "Al");
  // Initial value and default differ: a new mesh starts as Al with 2.7, while the defaults are an
  // empty name and 0.
  EXPECT_EQ(a.p_meshMaterials[1]->defaultValue(), std::optional<std::string>(""));
  EXPECT_FLOAT_EQ(a.p_meshDensities[0]->value(), 2.7f);
  EXPECT_EQ(a.p_meshDensities[0]->defaultValue(), std::optional<float>(0.0f));
  // Labels carry the mesh's name but keys carry its index, so meshes that share a name still have
  // separate entries in a configuration.
  EXPECT_EQ(a.p_meshMaterials[0]->label(), "liver material");
  EXPECT_EQ(a.p_meshDensities[1]->label(), "stent density");
  EXPECT_EQ(attr(*a.p_meshDensities[1], "suffix"), " g/cm\xC2\xB3");
}

TEST_F(SpectralXRaySimulationTest, CreateCompatibleTakesAtMostOneCt) {
  auto ct1 = waterCylinder(4, 1), ct2 = waterCylinder(4, 1);
  Mesh mesh = box({0, 0, 0}, {1, 1, 1}, "m");
  struct Case {
    DataList data;
    bool compatible;
  };
  // An empty list is refused here, although other tests construct the algorithm directly without
  // any data.
  Case const cases[] = {{DataList{ct1.get(), ct2.get()}, false},
                        {DataList{&mesh}, true},
                        {DataList{ct1.get(), &mesh}, true},
                        {DataList{}, false}};
  for (auto const& c : cases) {
    // With a null output pointer the call answers the question of compatibility without handing
    // over an algorithm.
    EXPECT_EQ(SpectralXRaySimulation::createCompatible(c.data, nullptr), c.compatible);
    Algorithm* out = nullptr;
    EXPECT_EQ(SpectralXRaySimulation::createCompatible(c.data, &out), c.compatible);
    EXPECT_EQ(out != nullptr, c.compatible);
    // The caller owns the algorithm it receives. In the refused cases the pointer is still null,
    // and deleting null does nothing.
    delete out;
  }
}

TEST_F(SpectralXRaySimulationTest, ConfigurationRoundTripIncludesTheNestedBlocks) {
  Mesh mesh = box({0, 0, 0}, {1, 1, 1}, "m");
  SpectralXRaySimulation a(nullptr, {&mesh});
  a.p_simulationMode = SpectralXRaySimulation::Polychromatic;
  a.p_tubeVoltage = 90.5f;
  a.p_prefilterMaterial1 = Spectral::Copper;
  a.p_detectorMaterial = Spectral::GadoliniumOxysulfide;
  a.p_frames = 12;
  a.p_width = 64;
  a.p_photonsPerPixel = 333;
  a.p_meshMaterials[0]->setValue("Ti");
  a.p_meshDensities[0]->setValue(4.5f);
  // Settings of the two nested algorithms, to show that their own blocks are written and read back
  // too.
  a.matrixAlgorithm()->p_matrixFormat.setValue(ProjectionMatrixIoAlgorithm::OpenGL);
  a.geometryAlgorithm()->plotGeometry.setValue(true);
  Properties p;
  a.configuration(&p);
  for (char const* key : {"matrixIOAlg", "geometryAlg"}) {
    Properties const* block = p.subProperties(key);
    ASSERT_TRUE(block) << key;
    EXPECT_EQ(block->attribute("hidden").value_or(""), "true") << key;
    EXPECT_EQ(block->attribute("doNotDeleteIfEmpty").value_or(""), "1") << key;
  }
  // Built with the same mesh, because the keys meshMaterial0 and meshDensity0 exist only if there
  // is a mesh with index 0.
  SpectralXRaySimulation b(nullptr, {&mesh});
  b.configure(&p);
  EXPECT_EQ(b.p_simulationMode.value(), SpectralXRaySimulation::Polychromatic);
  EXPECT_FLOAT_EQ(b.p_tubeVoltage.value(), 90.5f);
  EXPECT_EQ(b.p_prefilterMaterial1.value(), Spectral::Copper);
  EXPECT_EQ(b.p_detectorMaterial.value(), Spectral::GadoliniumOxysulfide);
  EXPECT_EQ(b.p_frames.value(), 12);
  // Configuring the frame count also resizes the working set, just as assigning the parameter
  // does.
  EXPECT_EQ(b.projections().size(), 12);
  EXPECT_EQ(b.p_photonsPerPixel.value(), 333);
  EXPECT_EQ(b.p_meshMaterials[0]->value(), "Ti");
  EXPECT_FLOAT_EQ(b.p_meshDensities[0]->value(), 4.5f);
  EXPECT_EQ(b.matrixAlgorithm()->p_matrixFormat.value(), ProjectionMatrixIoAlgorithm::OpenGL);
  // The width was set on the simulation and not on the nested algorithm, which has to follow it.
  EXPECT_EQ(b.matrixAlgorithm()->p_width.value(), 64);
  EXPECT_TRUE(b.geometryAlgorithm()->plotGeometry.value());
}

TEST_F(SpectralXRaySimulationTest, WorkingSetFollowsFramesAndDetectorSize) {
  SpectralXRaySimulation a(nullptr, {});
  // A reference and not a copy: the checks after each parameter change look at the algorithm's own
  // working set.
  SharedImageSet const& set = a.projections();
  ASSERT_EQ(set.size(), 400);
  EXPECT_EQ(set.get(0)->descriptor().width(), 1);
  // Until a run, each frame is an image one pixel wide that stands for the whole detector, so its
  // spacing equals the detector's 300 mm.
  EXPECT_DOUBLE_EQ(set.get(399)->descriptor().spacing().x(), 300.0);
  auto const* md = ConeBeamMetadata::get(set);
  ASSERT_TRUE(md && md->selectedGenerator() && md->selectedGenerator()->value());
  EXPECT_EQ(md->selectedGenerator()->value()->id(), "ParametricGeometryGenerator");
  // Holds the frame's index and the total number of frames. The total has to be rewritten on all
  // remaining frames when the count changes, as the checks for 10 and 400 frames show.
  EXPECT_EQ(DetectorDataComponent::get(set, 7)->persistentIndexAndRange.value(), Eigen::Vector2i(7, 400));
  EXPECT_EQ(a.frameGeometries().size(), 400u);
  EXPECT_EQ(a.matrixAlgorithm()->p_frames.value(), 400);
  // The matrix algorithm gets the spacing of the real pixels: 300 mm / 512 = 0.5859375 mm.
  EXPECT_EQ(a.matrixAlgorithm()->p_pixelSpacing.value(), Eigen::Vector2d(0.5859375, 0.5859375));
  EXPECT_EQ(attr(a.matrixAlgorithm()->p_mode, "hidden"), "true");

  a.p_frames = 10;
  EXPECT_EQ(set.size(), 10);
  EXPECT_EQ(a.frameGeometries().size(), 10u);
  EXPECT_EQ(DetectorDataComponent::get(set, 9)->persistentIndexAndRange.value(), Eigen::Vector2i(9, 10));
  a.p_frames = 400;
  EXPECT_EQ(set.size(), 400);
  EXPECT_EQ(DetectorDataComponent::get(set, 399)->persistentIndexAndRange.value(), Eigen::Vector2i(399, 400));

  a.p_width = 1024;
  EXPECT_EQ(a.matrixAlgorithm()->p_width.value(), 1024);
  // Doubling the columns halves the x spacing and leaves y alone. The working images themselves
  // keep their width of one pixel.
  EXPECT_EQ(a.matrixAlgorithm()->p_pixelSpacing.value(), Eigen::Vector2d(0.29296875, 0.5859375));
  EXPECT_EQ(set.get(0)->descriptor().width(), 1);
}

TEST_F(SpectralXRaySimulationTest, SetGeometryTakesOneRepresentationPerFrame) {
  SpectralXRaySimulation a(nullptr, {});
  a.p_frames = 3;
  auto geometry = a.frameGeometries();
  ASSERT_EQ(geometry.size(), 3u);
  // A recognisable source position, so that the last check can tell the given geometry from a
  // generated one.
  for (auto& g : geometry) g.locationSourceInDetectorSpace = Eigen::Vector3d(5, 0, 900);
  auto shorter = geometry;
  shorter.pop_back();
  {
    Log::ScopedCapture capture;
    EXPECT_FALSE(a.setGeometry(shorter));
    EXPECT_TRUE(capture->containsText("Mismatch between provided number of frames and FullGeometryRepresentation vector"));
  }
  // The refused call must leave the selected generator as it was.
  EXPECT_EQ(ConeBeamMetadata::get(a.projections())->selectedGenerator()->value()->id(), "ParametricGeometryGenerator");
  EXPECT_TRUE(a.setGeometry(geometry));
  // An accepted geometry replaces the parametric description by a generator that returns the given
  // frames.
  EXPECT_EQ(ConeBeamMetadata::get(a.projections())->selectedGenerator()->value()->id(), "SnapshotGenerator");
  auto const now = GeometryGenerator::currentGeometry(a.projections(), 2);
  EXPECT_EQ(now.locationSourceInDetectorSpace, Eigen::Vector3d(5, 0, 900));
}

// Runs on llvmpipe.
class SpectralXRaySimulationGl : public Tessarin::Test::ShaderRepositoryTest {
protected:
  // This override hides the base class's SetUp, so the base version has to be called explicitly
  // for the shader test environment to be prepared.
  void SetUp() override {
    Tessarin::Test::ShaderRepositoryTest::SetUp();
    registerGenerators();
  }
};

TEST_F(SpectralXRaySimulationGl, MonochromaticWaterCylinderFollowsTheChord) {
  auto ct = waterCylinder(64, 30);
  SpectralXRaySimulation a(ct.get(), {});
  smallDetector(a);
  a.p_xrayEnergy = 120.0f;
  a.compute();
  ASSERT_EQ(a.status(), Algorithm::Success);
  OwningDataList out = a.takeOutput();
  ASSERT_EQ(out.size(), 1u);
  auto const* result = dynamic_cast<SharedImageSet const*>(out[0]);
  ASSERT_TRUE(result && result->size() == 2);
  EXPECT_DOUBLE_EQ(result->get(0)->descriptor().spacing().x(), 5.0);
  // Taking the output hands over ownership, so a second call has nothing left to give.
  EXPECT_TRUE(a.takeOutput().empty());
  // After a successful run the working set is back to images one pixel wide; the full-size images
  // belong to the result.
  EXPECT_EQ(a.projections().get(0)->descriptor().width(), 1);
  int checked = 0;
  for (int frame = 0; frame < 2; ++frame)
    for (int y = 0; y < 40; y += 3)
      for (int x = 0; x < 40; ++x) {
        double const chord = cylinderChord(ray(*result, frame, x, y), 30, 32);
        // Near the rim the voxel steps are large compared with the chord, so a tolerance of 1
        // percent would not hold for short chords.
        if (chord <= 5) continue;
        // Mass attenuation times density times length, with the density in g/mm^3 and the chord in
        // mm. A chord of 60 mm gives 16.138 * 0.001018 * 60, or about 0.986.
        double const expected = 16.138 * 0.001018 * chord;
        EXPECT_NEAR(pixel(*result, frame, x, y), expected, 0.01 * expected) << frame << " " << x << "," << y;
        ++checked;
      }
  // Guards against passing without a single comparison, for instance when the rays miss the
  // cylinder and all pixels are skipped.
  EXPECT_GT(checked, 50);
}

TEST_F(SpectralXRaySimulationGl, AluminiumBoxesAddUp) {
  // The boxes share the region x = 0 to 20. Meshes are summed independently, so shared matter
  // counts twice: a line along x through the centre has chords of 40 and 30 mm and is expected to
  // give 27.781 * 0.0027 * 70, or about 5.25, although the union is 50 mm long.
  Eigen::Vector3d const lo1(-20, -20, -20), hi1(20, 20, 20), lo2(0, -10, -10), hi2(30, 10, 10);
  Mesh first = box(lo1, hi1, "a"), second = box(lo2, hi2, "b");
  SpectralXRaySimulation a(nullptr, {&first, &second});
  smallDetector(a);
  a.p_xrayEnergy = 60.0f;
  a.compute();
  ASSERT_EQ(a.status(), Algorithm::Success);
  auto out = a.takeOutput();
  auto const* result = dynamic_cast<SharedImageSet const*>(out[0]);
  ASSERT_TRUE(result);
  int overlapping = 0;
  for (int frame = 0; frame < 2; ++frame)
    for (int y = 0; y < 40; y += 2)
      for (int x = 0; x < 40; x += 2) {
        auto const r = ray(*result, frame, x, y);
        double const c1 = boxChord(r, lo1, hi1), c2 = boxChord(r, lo2, hi2);
        double const expected = 27.781 * 0.0027 * (c1 + c2);
        if (c1 + c2 < 5) continue;
        EXPECT_NEAR(pixel(*result, frame, x, y), expected, 0.01 * expected) << frame << " " << x << "," << y;
        // Counts the rays that pass through both boxes by a clear margin; without enough of them
        // the sum would not really be tested.
        overlapping += c1 > 5 && c2 > 5;
      }
  EXPECT_GT(overlapping, 5);
}

TEST_F(SpectralXRaySimulationGl, PolychromaticCylinderHardensTheBeam) {
  auto ct = waterCylinder(64, 30);
  SpectralXRaySimulation a(ct.get(), {});
  smallDetector(a, 1);
  a.p_simulationMode = SpectralXRaySimulation::Polychromatic;
  a.compute();
  ASSERT_EQ(a.status(), Algorithm::Success);
  auto out = a.takeOutput();
  auto const* result = dynamic_cast<SharedImageSet const*>(out[0]);
  ASSERT_TRUE(result);

  // The reference spectrum: 120 kV, 5 mm aluminium, 1 mm caesium iodide, energy-integrating.
  std::vector<float> e, w, mu;
  ASSERT_TRUE(Spectral::loadXRaySpectrum(1.0f, 120.0f, 7.0f, e, w));
  // The order follows the beam: the filter changes the spectrum before the detector weights what
  // is left. Both calls modify w in place.
  Spectral::applyPrefilter(e, "Al", 5.0f, 0.0027f, w);
  Spectral::applyDetector(e, "Cesium_Iodide", 1.0f, 0.00451f, true, w);
  ASSERT_TRUE(Spectral::loadMuRho("H2O", e, mu));
  // Dividing by the sum makes the unattenuated intensity 1, so a chord of 0 has the logarithm 0.
  double const total = std::accumulate(w.begin(), w.end(), 0.0);
  std::vector<std::pair<double, double>> perMm;
  for (int x = 0; x < 40; ++x) {
    double const chord = cylinderChord(ray(*result, 0, x, 20), 30, 32);
    if (chord <= 5) continue;
    double intensity = 0;
    // Intensities are added over the energies before the logarithm is taken. Averaging the
    // attenuation coefficients instead would give a value proportional to the chord, without any
    // hardening.
    for (std::size_t k = 0; k < e.size(); ++k) intensity += w[k] / total * std::exp(-double(mu[k]) * 0.001018 * chord);
    double const expected = -std::log(intensity);
    EXPECT_NEAR(pixel(*result, 0, x, 20), expected, 0.01 * expected) << x;
    // Away from the stair-stepped rim, where the hardening is larger than the voxelisation error.
    if (chord > 25) perMm.emplace_back(chord, pixel(*result, 0, x, 20) / chord);
  }
  ASSERT_GT(perMm.size(), 3u);
  // Pairs sort by their first member, so the front holds the shortest chord and the back the
  // longest.
  std::sort(perMm.begin(), perMm.end());
  // Low energies are absorbed first, so the beam that remains is attenuated less per mm. The value
  // per mm must therefore be larger for the shortest chord than for the longest.
  EXPECT_GT(perMm.front().second, perMm.back().second) << "no beam hardening";
}

TEST_F(SpectralXRaySimulationGl, NothingToProjectGivesFlatFieldsAndNoise) {
  SpectralXRaySimulation a(nullptr, {});
  smallDetector(a, 1);  // 1600 pixels: the look-up path of the intensity conversion
  a.p_simulationMode = SpectralXRaySimulation::Polychromatic;
  a.compute();
  ASSERT_EQ(a.status(), Algorithm::Success);
  auto out = a.takeOutput();
  for (int y = 0; y < 40; ++y)
    for (int x = 0; x < 40; ++x) ASSERT_NEAR(pixel(*dynamic_cast<SharedImageSet*>(out[0]), 0, x, y), 0.0f, 1e-6f);

  // The same algorithm is reused with other parameters, which also shows that a run does not
  // depend on the mode of the one before. Without the logarithm, the pixels hold relative
  // intensities, 1 where nothing attenuates.
  a.p_simulationMode = SpectralXRaySimulation::Monochromatic;
  a.p_logConversion = false;
  a.p_addNoise = true;
  a.p_width = 64;
  a.p_height = 64;
  a.p_frames = 2;
  std::vector<float> images[2];
  for (auto& image : images) {
    a.compute();
    ASSERT_EQ(a.status(), Algorithm::Success);
    auto noisy = a.takeOutput();
    auto const* set = dynamic_cast<SharedImageSet const*>(noisy[0]);
    for (int f = 0; f < 2; ++f)
      for (int y = 0; y < 64; ++y)
        for (int x = 0; x < 64; ++x) image.push_back(pixel(*set, f, x, y));
  }
  double const mean = std::accumulate(images[0].begin(), images[0].end(), 0.0) / images[0].size();
  double var = 0;
  for (float v : images[0]) var += (v - mean) * (v - mean);
  // Dividing by n - 1 gives the unbiased estimate, here from 64 * 64 * 2 = 8192 pixels.
  var /= images[0].size() - 1;
  EXPECT_NEAR(mean, 1.0, 0.002);
  // Photon counts with mean N have a relative variance of 1/N, so 1e-4 corresponds to N = 10000.
  // With 8192 samples the estimate scatters by about 1.6e-6, well within the tolerance.
  EXPECT_NEAR(var, 1e-4, 5e-6);
  // Noisy intensities keep a positive lower bound, so that a logarithm of them stays defined.
  EXPECT_GE(*std::min_element(images[0].begin(), images[0].end()), 1e-12f);
  // The noise repeats exactly between runs with equal parameters, so the statistical checks above
  // cannot fail now and then by chance.
  EXPECT_EQ(images[0], images[1]);
}

TEST_F(SpectralXRaySimulationGl, FailedRunsKeepThePreviousOutput) {
  Mesh mesh = box({-5, -5, -5}, {5, 5, 5}, "m");
  SpectralXRaySimulation a(nullptr, {&mesh});
  smallDetector(a, 1);
  a.compute();
  ASSERT_EQ(a.status(), Algorithm::Success);

  struct Case {
    char const* what;
    std::function<void(SpectralXRaySimulation&)> set;
    char const* message;
  };
  Case const cases[] = {
      {"no weight", [](auto& s) {
         s.p_simulationMode = SpectralXRaySimulation::Polychromatic;
         // A detector of thickness 0 absorbs nothing, so all spectral weights become 0 and the
         // spectrum cannot be normalised.
         s.p_detectorThickness = 0.0f;
       }, "sum to"},
      {"unknown mesh material", [](auto& s) { s.p_meshMaterials[0]->setValue("NoSuchMaterial"); },
       "Basis material decomposition of mesh failed"},
  };
  for (auto const& c : cases) {
    // A new algorithm per case, so there is no earlier output that takeOutput could return.
    SpectralXRaySimulation b(nullptr, {&mesh});
    smallDetector(b, 1);
    c.set(b);
    Log::ScopedCapture capture;
    b.compute();
    EXPECT_EQ(b.status(), Algorithm::Error) << c.what;
    EXPECT_TRUE(capture->containsText(c.message)) << c.what;
    EXPECT_TRUE(b.takeOutput().empty()) << c.what;
    // After a failure the working set keeps the 40 pixel width of the attempted run, unlike after
    // a success, where it returns to one pixel.
    EXPECT_EQ(b.projections().get(0)->descriptor().width(), 40) << c.what;
  }

  // A later failure leaves the earlier output in place.
  a.p_meshMaterials[0]->setValue("NoSuchMaterial");
  a.compute();
  EXPECT_EQ(a.status(), Algorithm::Error);
  // The output of the first run was not taken before the second one, so it must still be there
  // although the status is now an error.
  EXPECT_EQ(a.takeOutput().size(), 1u);
}

TEST_F(SpectralXRaySimulationGl, MissingSpectrumWithoutInterpreterStopsWithThreeMessages) {
  SpectralXRaySimulation a(nullptr, {});
  smallDetector(a, 1);
  a.p_simulationMode = SpectralXRaySimulation::Polychromatic;
  // The repository has no spectrum for 125 kV, so the run has to go on to its fallback.
  a.p_tubeVoltage = 125.0f;
  // Lets the informational message through, which the level check below expects. The level is
  // changed around the run alone, and the captured records are read afterwards.
  Log::setCategoryLevel("CT", Log::Info);
  Log::ScopedCapture capture;
  a.compute();
  Log::setCategoryLevel("CT", 0);
  EXPECT_EQ(a.status(), Algorithm::Error);
  EXPECT_TRUE(a.takeOutput().empty());
  std::vector<int> levels;
  for (auto const& r : capture->records())
    if (r.category == "CT.Spectral" || r.message == "Trying to use python script to generate missing spectrum")
      levels.push_back(r.level);
  // The order reflects the course of the run: the missing spectrum is a warning, the attempt to
  // generate it is information, and the lack of an interpreter is the error that ends the run.
  EXPECT_EQ(levels, (std::vector<int>{Log::Warning, Log::Info, Log::Error}));
  EXPECT_TRUE(capture->containsText("Python interpreter not"));
}
