// Display options, the geometry visualisation's vertex lists and the display handler.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>

#include <cmath>

#include "Core/Properties.h"
#include "GL/GlView.h"
#include "Lib/DisplayOptions2d.h"
#include "Lib/Selection.h"
#include "Widgets/Views.h"
#include "geometry/ConeBeamDisplayOptions.h"
#include "geometry/ConeBeamGeometry.h"
#include "geometry/ConeBeamUtils.h"
#include "geometry/GeometryGenerator.h"
#include "geometry/DetectorProjection.h"
#include "geometry/DetectorPropertiesDataComponent.h"
#include "gui/ConeBeamDataDisplayHandler.h"
#include "gui/ConeBeamGeometryVisualisation.h"
#include "gui/GuiFixtures.h"
#include "plugin/Registration.h"
#include "support/GlContext.h"

namespace Tessarin::CT {
namespace {

using Mode = ConeBeamDisplayOptions::RenderMode3d;

// Both calls receive the same component container, so the second has to find the object the first
// one added. Comparing addresses proves that; comparing values would also pass for two separate
// objects that both hold the defaults.
TEST(ConeBeamDisplayOptions, DefaultsAndGetOrCreateGiveOneObject) {
  auto set = GuiTest::projections(2);
  ConeBeamDisplayOptions& a = ConeBeamDisplayOptions::getOrCreate(set->components());
  ConeBeamDisplayOptions& b = ConeBeamDisplayOptions::getOrCreate(set->components());
  EXPECT_EQ(&a, &b);
  EXPECT_EQ(a.renderMode3d.value(), ConeBeamDisplayOptions::Image);
  EXPECT_TRUE(a.renderSource.value());
  EXPECT_EQ(a.sliceOpacity.value(), 1.0);
}

// The counter separates a copy that changes nothing from one that does: two default objects are
// equal, so the assignment leaves it at 0, while a single differing field, the opacity at 0.5,
// raises it to exactly 1.
TEST(ConeBeamDisplayOptions, AssigningEqualOptionsEmitsNothing) {
  ConeBeamDisplayOptions a, b;
  int changes = 0;
  a.signalParametersChanged.connect(nullptr, [&] { ++changes; });
  a = b;
  EXPECT_EQ(changes, 0);
  b.sliceOpacity.setValue(0.5);
  a.assign(b);
  EXPECT_EQ(changes, 1);
  EXPECT_TRUE(a.equals(b));
}

// The values go in as text, the form a stored configuration has, and come out through configure().
// Out-of-range modes land on the nearest end, so 9 becomes Images (6) and -2 becomes Off (0);
// opacity is held to 0..1, so 3.5 gives 1 and -0.5 gives 0. NaN needs a rule of its own, because
// comparisons with it are false and a plain clamp would let it through; it ends at 1, which is
// also the default.
TEST(ConeBeamDisplayOptions, LoadedValuesAreClampedIntoRange) {
  struct Case {
    char const* mode;
    char const* opacity;
    Mode expectedMode;
    double expectedOpacity;
  } const cases[] = {
      {"6", "0.5", ConeBeamDisplayOptions::Images, 0.5},
      {"9", "1", ConeBeamDisplayOptions::Images, 1.0},
      {"-2", "1", ConeBeamDisplayOptions::Off, 1.0},
      {"2", "3.5", ConeBeamDisplayOptions::Trajectory, 1.0},
      {"1", "-0.5", ConeBeamDisplayOptions::Outline, 0.0},
      {"3", "nan", ConeBeamDisplayOptions::Image, 1.0},
  };
  for (auto const& c : cases) {
    ConeBeamDisplayOptions o;
    Properties p;
    p.setParamText("renderMode3d", std::string(c.mode));
    p.setParamText("sliceOpacity", std::string(c.opacity));
    o.configure(&p);
    EXPECT_EQ(o.renderMode3d.value(), c.expectedMode) << c.mode;
    EXPECT_EQ(o.sliceOpacity.value(), c.expectedOpacity) << c.opacity;
  }
}

// --- frame filter ------------------------------------------------------------------------------------
TEST(ConeBeamGeometryVisualisation, FrameFilterTable) {
  // An empty selection and a null pointer are separate inputs, and the table keeps them apart: in
  // Image mode null draws all five frames, while an empty selection falls back to the focus frame
  // 2.
  Selection none;
  Selection some(std::vector<int>{1, 3}, 0);
  // Expected result of shouldDrawFrame for a mode, a selection and a focus frame. Outline follows
  // the focus and ignores the selection; Trajectory takes the selection if it has entries and
  // otherwise all frames; Everything ignores the selection. Off lets all frames pass as well, so
  // an empty picture in that mode has to come from the code that builds and draws the scene, not
  // from this filter.
  struct Case {
    Mode mode;
    Selection const* selection;
    int focus;
    std::vector<int> drawn;  // of frames 0..4
  } const cases[] = {
      {ConeBeamDisplayOptions::Outline, &some, 2, {2}},
      {ConeBeamDisplayOptions::Trajectory, nullptr, 0, {0, 1, 2, 3, 4}},
      {ConeBeamDisplayOptions::Trajectory, &none, 0, {0, 1, 2, 3, 4}},
      {ConeBeamDisplayOptions::Trajectory, &some, 0, {1, 3}},
      {ConeBeamDisplayOptions::Selection, &some, 0, {1, 3}},
      {ConeBeamDisplayOptions::Image, nullptr, 2, {0, 1, 2, 3, 4}},
      {ConeBeamDisplayOptions::Image, &some, 2, {1, 3}},
      {ConeBeamDisplayOptions::Image, &none, 2, {2}},
      {ConeBeamDisplayOptions::Off, &some, 0, {0, 1, 2, 3, 4}},
      {ConeBeamDisplayOptions::Everything, &some, 0, {0, 1, 2, 3, 4}},
      {ConeBeamDisplayOptions::Images, &none, 0, {0, 1, 2, 3, 4}},
  };
  for (auto const& c : cases) {
    std::vector<int> drawn;
    for (int j = 0; j < 5; ++j)
      if (ConeBeamGeometryVisualisation::shouldDrawFrame(j, c.focus, c.selection, c.mode)) drawn.push_back(j);
    EXPECT_EQ(drawn, c.drawn) << "mode " << int(c.mode);
  }
}

/// Counts the parts of a frame's line list: detector edges (both ends detector-coloured) and rays.
struct LineCounts {
  int detectorEdges = 0, rays = 0, sourceSegments = 0;
};
// Vertices are taken in pairs, two to a segment, and the segment is classed by the colours of its
// ends. Yellow marks a source end: two yellow ends make a source segment, one makes a ray, none
// makes a detector edge. The exact float comparison works because 0 and 1 are represented exactly,
// so a change of the source colour in the visualisation must be repeated here.
LineCounts countLines(ConeBeamGeometryVisualisation::Scene const& s) {
  LineCounts n;
  Eigen::Vector3f const yellow(1, 1, 0);
  for (std::size_t i = 0; i + 1 < s.lines.size(); i += 2) {
    bool const a = s.colors[i] == yellow, b = s.colors[i + 1] == yellow;
    if (a && b) ++n.sourceSegments;
    else if (a || b) ++n.rays;
    else ++n.detectorEdges;
  }
  return n;
}

// A point-source frame contributes 2 detector edges and 4 corner rays, which is 6 segments or 12
// vertices. For 360 frames that gives the 720 edges and 1440 rays expected below.
TEST(ConeBeamGeometryVisualisation, TrajectoryOf360FramesDrawsEveryFrame) {
  auto set = GuiTest::projections(360, 4, 4);
  ConeBeamDisplayOptions::getOrCreate(set->components()).renderMode3d.setValue(ConeBeamDisplayOptions::Trajectory);
  ConeBeamGeometryVisualisation vis(*set);
  auto scene = vis.buildScene();
  LineCounts n = countLines(scene);
  EXPECT_EQ(n.detectorEdges, 720) << "two detector edges (one pair) per frame";
  EXPECT_EQ(n.rays, 1440);
  EXPECT_EQ(n.sourceSegments, 0);
  EXPECT_EQ(scene.sources.size(), 360u);
  EXPECT_TRUE(scene.images.empty());
  // Every ray runs from the source to a detector corner at the source-detector distance of 1000 mm
  // (the corner lies further out: sqrt(1000^2 + half diagonal^2)).
  auto rays = Utils::backproject(*set, 17, {Eigen::Vector2d(0, 0)}, Utils::TextureCoordinates);
  ASSERT_EQ(rays.size(), 1u);
  Eigen::Vector3d const source = scene.sources[17];
  EXPECT_LT((source - rays[0].start).norm(), 1e-6);
  // Half of the 160 x 120 mm detector is 80 and 60 mm, so the corner ray measures sqrt(1010000),
  // about 1004.99 mm.
  double const corner = std::sqrt(1000.0 * 1000.0 + 80.0 * 80.0 + 60.0 * 60.0);
  // Frame 17 starts at vertex 17 * 12 = 204. Its first four vertices belong to the two detector
  // edges, so 208 and 209 are the ends of its first ray. Reordering the segments within a frame
  // breaks this index.
  EXPECT_NEAR((scene.lines[17 * 12 + 4] - scene.lines[17 * 12 + 5]).norm(), corner, 1e-6);
}

// One visualisation is kept through all the changes of geometry and mode, so buildScene() has to
// read both afresh at each call. A scene cached at construction would miss the NaN frames as well
// as the return to valid ones.
TEST(ConeBeamGeometryVisualisation, NaNFrameAndModes) {
  auto set = GuiTest::projections(6, 4, 4);
  auto& options = ConeBeamDisplayOptions::getOrCreate(set->components());
  ConeBeamGeometryVisualisation vis(*set);
  // A reference into the set's own metadata, not a copy: writing through it changes what the
  // visualisation sees.
  auto& g = set->components().get<ConeBeamMetadata>()->geometry();
  g.detRotation = std::numeric_limits<double>::quiet_NaN();  // every frame matrix is NaN
  options.renderMode3d.setValue(ConeBeamDisplayOptions::Everything);
  auto nan = vis.buildScene();
  EXPECT_TRUE(nan.lines.empty());
  EXPECT_TRUE(nan.sources.empty());
  EXPECT_TRUE(nan.images.empty());
  g.detRotation = 0;

  // Whether a mode yields lines, and how many images it yields for 6 flat frames. Image gives a
  // single image although the frame filter, without a selection, lets all frames through in that
  // mode; Images and Everything give one per frame.
  struct Case {
    Mode mode;
    bool lines;
    std::size_t images;
  } const cases[] = {
      {ConeBeamDisplayOptions::Off, false, 0},      {ConeBeamDisplayOptions::Outline, true, 0},
      {ConeBeamDisplayOptions::Trajectory, true, 0}, {ConeBeamDisplayOptions::Image, true, 1},
      {ConeBeamDisplayOptions::Everything, true, 6}, {ConeBeamDisplayOptions::Images, true, 6},
  };
  for (auto const& c : cases) {
    options.renderMode3d.setValue(c.mode);
    auto s = vis.buildScene();
    EXPECT_EQ(!s.lines.empty(), c.lines) << int(c.mode);
    EXPECT_EQ(s.images.size(), c.images) << int(c.mode);
    // Since the sources are present even in Off, a caller cannot take a non-empty source list as
    // leave to draw; the mode has to be checked too.
    EXPECT_EQ(s.sources.size(), 6u) << "sources are collected in every mode";
  }
}

// Drawn for real: mode "Off" leaves the view empty, source points too; "Outline" draws them.
TEST(ConeBeamGeometryVisualisation, OffDrawsNothingNotEvenTheSources) {
  TESSARIN_REQUIRE_GL();
  GuiTest::qtApp();
  auto set = GuiTest::projections(12, 8, 6);
  auto& options = ConeBeamDisplayOptions::getOrCreate(set->components());
  options.renderSource.setValue(true);
  ConeBeamGeometryVisualisation vis(*set);
  InteractiveView view(std::make_unique<GlVolumeView>(160, 120));
  view.resize(160, 120);
  // With a black background, a pixel above the threshold of 40 in lit() must come from the
  // visualisation.
  view.setBackgroundColor(Eigen::Vector3d::Zero());
  view.addObject(&vis);
  // Renders the view anew and counts the bright pixels, so each call reflects the render mode set
  // just before it.
  auto lit = [&] {
    QImage const image = view.grabView();
    int n = 0;
    for (int y = 0; y < image.height(); ++y)
      for (int x = 0; x < image.width(); ++x) n += qGray(image.pixel(x, y)) > 40 ? 1 : 0;
    return n;
  };
  options.renderMode3d.setValue(ConeBeamDisplayOptions::Outline);
  EXPECT_GT(lit(), 0);
  options.renderMode3d.setValue(ConeBeamDisplayOptions::Off);
  EXPECT_EQ(lit(), 0);
  // The view was given the address of a local object, so the object is taken out again before the
  // two go out of scope.
  view.removeObject(&vis);
}

// Built from a bare geometry and a frame count, the visualisation has no image set to take
// pictures from. A request for Image therefore reads back as Trajectory, while Off is kept. Its 8
// frames with 4 rays each give the 32 rays.
TEST(ConeBeamGeometryVisualisation, LegacyGeometryKeepsToOffAndTrajectory) {
  ConeBeamGeometry g;
  g.sourceDetDistance = 1000;
  g.sourcePatDistance = 500;
  g.detSizeX = 100;
  g.detSizeY = 100;
  g.angleRange = 360;
  g.useMatrices = false;
  ConeBeamGeometryVisualisation vis(g, 8);
  vis.setRenderMode(ConeBeamDisplayOptions::Image);
  EXPECT_EQ(vis.renderMode(), ConeBeamDisplayOptions::Trajectory);
  auto s = vis.buildScene();
  EXPECT_EQ(countLines(s).rays, 32);
  EXPECT_EQ(s.sources.size(), 8u);
  // The detector lies at the source-detector distance: the centre of its corners is 1000 mm from the source.
  Eigen::Vector3d centre = (s.lines[0] + s.lines[1] + s.lines[2] + s.lines[3]) / 4;
  // The first four vertices are the ends of the two detector edges and so cover all four corners,
  // which makes their mean the detector centre. The distances below fix the order: corners run
  // round the outline, so 0-1 and 2-3 are opposite sides, 0-3 is a row of 100 mm and 0-2 the
  // diagonal of about 141.4 mm.
  EXPECT_NEAR((centre - s.sources[0]).norm(), 1000, 1e-6);
  EXPECT_NEAR((s.lines[0] - s.lines[3]).norm(), 100, 1e-6) << "corners 0 and 3 span one detector row";
  EXPECT_NEAR((s.lines[0] - s.lines[2]).norm(), std::sqrt(2.0) * 100, 1e-6) << "corners 0 and 2 span the diagonal";
  vis.setRenderMode(ConeBeamDisplayOptions::Off);
  EXPECT_TRUE(vis.buildScene().lines.empty());
}

/// The set of GuiTest::projections in generator form (per-frame geometry, no legacy matrices) with a detector of
/// this curvature; a cylinder of radius 1000 mm about the source.
std::unique_ptr<SharedImageSet> generatorSet(int frames, DetectorPropertiesDataComponent::Curvature curvature, int w = 8,
                                             int h = 6, float (*value)(int, int, int) = nullptr) {
  // Several tests in the same process call this helper, so the generators are registered only if
  // they are not there yet.
  if (!geometryGeneratorFactory().hasType("SnapshotGenerator")) Registration::registerGeometryGenerators();
  auto set = GuiTest::projections(frames, w, h, 160, 120, value);
  auto& props = Utils::createCurvedDetectorDataComponent(*set);
  props.curvature.setValue(curvature);
  // One radius for each frame. 1000 mm equals the source-detector distance of these sets, which is
  // what puts the cylinder's axis at the source.
  props.radii.setValue(std::optional<std::vector<float>>(std::vector<float>(std::size_t(frames), 1000.0f)));
  ConeBeamMetadata::get(*set)->syncToModernGeometry();
  // Without this check a set that had stayed in the legacy form would go through the callers'
  // tests unnoticed, and the generator form would not be exercised.
  EXPECT_FALSE(ConeBeamMetadata::get(*set)->usingLegacyGeometry);
  return set;
}

// A fan beam has a source segment per frame and no source points, in the legacy form ("useFanBeam") and in the
// generator form (a FANFLAT detector), even with "renderSource" on.
TEST(ConeBeamGeometryVisualisation, FanFlatDetectorDrawsASourceSegmentAndNoPoints) {
  auto legacy = GuiTest::projections(3, 4, 4);
  legacy->components().get<ConeBeamMetadata>()->geometry().useFanBeam = true;
  auto generator = generatorSet(3, DetectorPropertiesDataComponent::FANFLAT, 4, 4);
  // Both forms go through identical checks, so a difference between the legacy and the generator
  // path shows up under the name held in "form".
  for (SharedImageSet* set : {legacy.get(), generator.get()}) {
    auto& options = ConeBeamDisplayOptions::getOrCreate(set->components());
    options.renderMode3d.setValue(ConeBeamDisplayOptions::Trajectory);
    options.renderSource.setValue(true);
    ConeBeamGeometryVisualisation vis(*set);
    auto s = vis.buildScene();
    std::string const form = set == legacy.get() ? "legacy" : "generator";
    EXPECT_TRUE(s.fanBeam) << form;
    LineCounts n = countLines(s);
    EXPECT_EQ(n.sourceSegments, 3) << form;
    EXPECT_EQ(n.rays, 12) << form;
    EXPECT_FALSE(vis.drawsSourcePoints(s)) << form;
    // The segment runs between the sources of the detector's first and last row.
    auto rows = Utils::backproject(*set, 1, {Eigen::Vector2d(0, 0), Eigen::Vector2d(0, 1)}, Utils::TextureCoordinates);
    ASSERT_EQ(rows.size(), 2u) << form;
    // A fan-beam frame has one segment more than a point-source frame: 2 edges, 1 source segment
    // and 4 rays make 7 segments or 14 vertices. Frame 1 thus starts at vertex 14, and its source
    // segment follows the four edge vertices, at 18 and 19.
    EXPECT_LT((s.lines[14 + 4] - rows[0].start).norm(), 1e-6) << form;
    EXPECT_LT((s.lines[14 + 5] - rows[1].start).norm(), 1e-6) << form;
  }
  // The same set with a flat detector shows its sources as points.
  auto flat = generatorSet(3, DetectorPropertiesDataComponent::FLAT, 4, 4);
  // The option is switched on here as in the fan-beam cases, so the detector's curvature is what
  // decides between points and segments.
  ConeBeamDisplayOptions::getOrCreate(flat->components()).renderSource.setValue(true);
  ConeBeamGeometryVisualisation vis(*flat);
  auto s = vis.buildScene();
  EXPECT_FALSE(s.fanBeam);
  EXPECT_TRUE(vis.drawsSourcePoints(s));
  EXPECT_EQ(s.sources.size(), 3u);
}

// A cylindrical detector's image lies on the cylinder in 8 strips: every strip corner is the detector point the
// geometry projects to that strip's edge (u = k/8) at the top and bottom rows.
TEST(ConeBeamGeometryVisualisation, CylindricalDetectorImageIn8StripsOnTheCylinder) {
  auto set = generatorSet(2, DetectorPropertiesDataComponent::CYLINDRICAL, 16, 8);
  ConeBeamDisplayOptions::getOrCreate(set->components()).renderMode3d.setValue(ConeBeamDisplayOptions::Everything);
  ConeBeamGeometryVisualisation vis(*set);
  auto s = vis.buildScene();
  ASSERT_EQ(s.images.size(), 16u);
  for (int frame = 0; frame < 2; ++frame)
    for (int k = 0; k < 8; ++k) {
      // Strips are stored frame by frame: strip 3 of frame 1 is entry 1 * 8 + 3 = 11 of the 16.
      auto const& strip = s.images[std::size_t(frame * 8 + k)];
      EXPECT_EQ(strip.frame, frame);
      EXPECT_EQ(strip.strip, k);
      EXPECT_EQ(strip.strips, 8);
      auto uv = Utils::project(*set, frame, {strip.c00, strip.c10, strip.c01, strip.c11}, Utils::TextureCoordinates);
      ASSERT_EQ(uv.size(), 4u);
      // In the corner names the first digit stands for u and the second for v, and the order
      // matches the list passed to project(). Strip 3 runs from u = 0.375 to 0.5, so its c10 is
      // expected at (0.5, 0) and its c01 at (0.375, 1).
      Eigen::Vector2d const expected[] = {{k / 8.0, 0}, {(k + 1) / 8.0, 0}, {k / 8.0, 1}, {(k + 1) / 8.0, 1}};
      for (int c = 0; c < 4; ++c) EXPECT_LT((uv[c] - expected[c]).norm(), 1e-9) << "frame " << frame << " strip " << k;
    }
  // Curved: the middle of the detector lies behind the plane of its two straight edges (u = 0 and u = 1); the
  // radius 1000 mm about the source gives a sagitta of 1000 (1 - cos(0.08)) = 3.2 mm over its 160 mm.
  Eigen::Vector3d const a = s.lines[0], b = s.lines[1], c = s.lines[2];
  // Three of frame 0's detector corners span the plane of its straight edges. The point measured
  // against it is the first corner of strip 4, at u = 4/8, the middle of the arc where the
  // distance from the plane is largest.
  Eigen::Vector3d const normal = (b - a).cross(c - a).normalized();
  EXPECT_NEAR(std::abs(normal.dot(s.images[4].c00 - a)), 1000 * (1 - std::cos(0.08)), 0.05);
}

// Drawn for real: the image of a cylindrical detector whose values rise along u shows them rising across the
// whole detector, each strip its own part of the image (not the whole image 8 times).
TEST(ConeBeamGeometryVisualisation, CylindricalStripsShowTheirPartOfTheImage) {
  TESSARIN_REQUIRE_GL();
  auto set = generatorSet(1, DetectorPropertiesDataComponent::CYLINDRICAL, 64, 8,
                          [](int, int x, int) { return float(x) / 63.0f; });
  auto& options = ConeBeamDisplayOptions::getOrCreate(set->components());
  options.renderMode3d.setValue(ConeBeamDisplayOptions::Images);
  auto& display = set->components().getOrCreate<DisplayOptions2d>();
  // A window of 1 about the level 0.5 covers the values 0 to 1 exactly, so the ramp uses the full
  // grey range and is not cut off at either end.
  display.p_window.setValue(1.0);
  display.p_level.setValue(0.5);
  ConeBeamGeometryVisualisation vis(*set);
  GlVolumeView view(200, 120);
  view.setBackgroundColor(Eigen::Vector3d::Zero());
  view.addObject(&vis);
  // From beyond the detector, looking back at the source: the whole detector fills the view's middle.
  auto centre = Utils::backproject(*set, 0, {Eigen::Vector2d(0.5, 0.5)}, Utils::TextureCoordinates);
  ASSERT_EQ(centre.size(), 1u);
  view.setCamera(centre[0].end, 400, 90, 0);
  view.render();
  Eigen::Matrix4d const mvp = view.viewState().modelViewProjection();
  auto const& img = view.image();
  std::vector<int> gray;
  // Samples are ordered by u, not by screen position, so the test holds whether u runs left or
  // right as seen from behind the detector. Starting at 1 and stopping at 31 keeps them off the
  // detector's outer edges.
  for (int i = 1; i < 32; ++i) {
    auto ray = Utils::backproject(*set, 0, {Eigen::Vector2d(i / 32.0, 0.5)}, Utils::TextureCoordinates);
    Eigen::Vector4d const p = mvp * ray[0].end.homogeneous();
    // Clip coordinates are divided by w, mapped from -1..1 to the view's width and shifted by half
    // a pixel, because pixel centres lie at halves: at width 200, x = -0.995 gives pixel 0. The
    // next line flips y, as image rows run downwards.
    int const x = int(std::lround((p.x() / p.w() + 1) / 2 * view.width() - 0.5));
    int const y = int(std::lround((1 - p.y() / p.w()) / 2 * view.height() - 0.5));
    ASSERT_TRUE(x >= 0 && x < view.width() && y >= 0 && y < view.height()) << i;
    // Four bytes make a pixel, and the second is the green channel, which stands for the
    // brightness of a grey image.
    gray.push_back(img[(std::size_t(y) * view.width() + x) * 4 + 1]);
  }
  // Three grey levels of slack absorb rounding and interpolation. Were the whole image repeated in
  // each strip, the grey would drop at the strip borders, for instance between i = 3 and i = 4.
  for (std::size_t i = 1; i < gray.size(); ++i) EXPECT_GE(gray[i] + 3, gray[i - 1]) << ::testing::PrintToString(gray);
  // The samples span 30/32 of the ramp, about 239 of 255 levels. With the image repeated per strip
  // the first and last would sit at 0.25 and 0.75 of it, about 127 apart, which is below the
  // limit.
  EXPECT_GT(gray.back() - gray.front(), 150) << ::testing::PrintToString(gray);
  view.removeObject(&vis);
}

// A set without cone-beam metadata has to be reported through the scene's valid flag and empty
// bounds, so that a view can hold such an object without special treatment.
TEST(ConeBeamGeometryVisualisation, MissingMetadataIsAnErrorAndDrawsNothing) {
  SharedImageSet set;
  ConeBeamGeometryVisualisation vis(set);
  EXPECT_FALSE(vis.buildScene().valid);
  EXPECT_TRUE(vis.bounds().isEmpty());
}

// --- display handler ------------------------------------------------------------------------------
class HandlerTest : public ::testing::Test {
protected:
  // Qt widgets cannot be created before the application object exists, and the tests of this
  // fixture create views.
  void SetUp() override { GuiTest::qtApp(); }
};

TEST_F(HandlerTest, OneVisualisationPerSetSharedByThreeDViews) {
  auto set = GuiTest::projections(4);
  // Views outlive the handler, as in the display widget (which tells the handler of a view's deletion).
  InteractiveView a(std::make_unique<GlVolumeView>()), b(std::make_unique<GlVolumeView>());
  ImageView2D slice;
  ConeBeamDataDisplayHandler handler;
  EXPECT_TRUE(handler.handlesType(set.get()));
  EXPECT_TRUE(handler.canBeShownInView(set.get(), a));
  EXPECT_TRUE(handler.canBeShownInView(set.get(), slice));
  handler.show(set.get(), a);
  handler.show(set.get(), a);
  handler.show(set.get(), b);
  handler.show(set.get(), slice);
  EXPECT_EQ(a.glView()->objects().size(), 1u);
  ASSERT_EQ(b.glView()->objects().size(), 1u);
  EXPECT_EQ(a.glView()->objects()[0], b.glView()->objects()[0]);
  EXPECT_EQ(slice.sliceView()->slice().data().size(), 1u);
  // Kept to compare after hiding and showing again: the handler must hold on to the visualisation
  // while no longer listing it in this view.
  GlObject* first = a.glView()->objects()[0];
  handler.hide(set.get(), a);
  EXPECT_TRUE(a.glView()->objects().empty());
  handler.show(set.get(), a);
  ASSERT_EQ(a.glView()->objects().size(), 1u);
  EXPECT_EQ(a.glView()->objects()[0], first) << "a hidden set's visualisation is reused";
  SharedImageSet other;
  handler.hide(&other, a);  // never shown: nothing changes
  EXPECT_EQ(a.glView()->objects().size(), 1u);
}

TEST_F(HandlerTest, DeletedSetLeavesNoVisualisationInAnyView) {
  auto set = GuiTest::projections(4);
  InteractiveView a(std::make_unique<GlVolumeView>());
  ImageView2D slice;
  ConeBeamDataDisplayHandler handler;
  handler.show(set.get(), a);
  handler.show(set.get(), slice);
  // The set dies while both views and the handler are still alive. The handler has to learn of
  // this and take its objects out, or the views would go on holding pointers to a visualisation of
  // a deleted set.
  set.reset();
  EXPECT_TRUE(a.glView()->objects().empty());
  EXPECT_TRUE(slice.sliceView()->slice().data().empty());
  EXPECT_EQ(handler.recordCount(), 0u);
}

// A handler that takes nothing: registering it makes the display make its handlers again.
class NoHandler : public DataDisplayHandler {
public:
  bool handlesType(Data const*) const override { return false; }
  bool canBeShownInView(Data const*, GUI::View const&) const override { return false; }
  void show(Data*, GUI::View&) override {}
  void hide(Data*, GUI::View&) override {}
  void onViewDeleted(GUI::View&) override {}
  QWidget* createDisplayOptionsWidget(Data*, GUI::DisplayBase&, GUI::View&) override { return nullptr; }
};

TEST_F(HandlerTest, HandlersMadeAgainTakeTheirObjectsOutOfTheViews) {
  TESSARIN_REQUIRE_GL();
  auto& factory = DataDisplayHandlerFactory::get();
  // The factory is shared by the whole process, so the test remembers whether the handler was
  // there before and at the end removes just what it added itself.
  bool const registered = factory.has(ConeBeamDataDisplayHandler::kId);
  if (!registered)
    factory.registerHandler(ConeBeamDataDisplayHandler::kId, [] { return std::make_unique<ConeBeamDataDisplayHandler>(); });
  auto set = GuiTest::projections(4);
  {
    // The display lives in an inner block so that it is gone before the handlers are unregistered
    // below; the first set is declared outside and outlives it.
    DisplayWidgetMulti display;
    display.showData(set.get());
    GlView* view3d = display.view3D()->glView();
    ASSERT_EQ(view3d->objects().size(), 1u);
    factory.registerHandler("Test.NoHandler", [] { return std::make_unique<NoHandler>(); });
    auto other = GuiTest::projections(2);
    display.showData(other.get());  // the handlers are made again here
    for (GlObject* o : view3d->objects()) EXPECT_NE(o->typeName(), "") << "every object in the view is alive";
    // The set shown before keeps its geometry in the 3-D view, beside the new one's.
    EXPECT_EQ(view3d->objects().size(), 2u);
    // Rendering calls into the objects the view still lists, so a pointer left over from the
    // replaced handlers would be used here.
    display.view3D()->grabView();
    display.hideData(other.get());
    EXPECT_EQ(view3d->objects().size(), 1u);
    display.hideData(set.get());
    EXPECT_TRUE(view3d->objects().empty());
  }
  factory.unregisterHandler("Test.NoHandler");
  if (!registered) factory.unregisterHandler(ConeBeamDataDisplayHandler::kId);
}

// Stands in for the display widget and counts the redraws the options widget asks for.
class CountingDisplay : public GUI::DisplayBase {
public:
  void update() override { ++updates; }
  int updates = 0;
};

TEST_F(HandlerTest, OptionsWidgetWritesTheOptionsAndRedraws) {
  struct Case {
    char const* what;
    bool fanBeam;
    bool sourceBox;
  } const cases[] = {{"point source", false, true}, {"fan beam", true, false}};
  for (auto const& c : cases) {
    auto set = GuiTest::projections(2);
    // Set before the widget is made, because the widget's content depends on it: a fan beam has no
    // source points, so it gets no check box for them.
    set->components().get<ConeBeamMetadata>()->geometry().useFanBeam = c.fanBeam;
    InteractiveView view(std::make_unique<GlVolumeView>());
    CountingDisplay display;
    ConeBeamDataDisplayHandler handler;
    EXPECT_EQ(handler.createDisplayOptionsWidget(set.get(), display, view), nullptr) << "not shown there yet";
    handler.show(set.get(), view);
    std::unique_ptr<QWidget> w(handler.createDisplayOptionsWidget(set.get(), display, view));
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(w->findChild<QCheckBox*>("renderSource") != nullptr, c.sourceBox) << c.what;
    auto* combo = w->findChild<QComboBox*>("renderMode");
    ASSERT_NE(combo, nullptr);
    // One entry for each render mode: Off, Outline, Trajectory, Image, Images, Selection and
    // Everything. A new mode changes this number.
    EXPECT_EQ(combo->count(), 7);
    auto& options = ConeBeamDisplayOptions::getOrCreate(set->components());
    int changes = 0;
    // Connected after the widget was built, so that only changes caused by the selection below are
    // counted.
    options.renderMode3d.signalValueChanged.connect(nullptr, [&] { ++changes; });
    // The set starts in Image mode, so this is a real change. It must reach the option once and
    // cause one redraw; a second count would mean that the option's signal had come back through
    // the combo box.
    combo->setCurrentText("Images");
    EXPECT_EQ(options.renderMode3d.value(), ConeBeamDisplayOptions::Images);
    EXPECT_EQ(changes, 1);
    EXPECT_EQ(display.updates, 1);
  }
}

}  // namespace
}  // namespace Tessarin::CT
