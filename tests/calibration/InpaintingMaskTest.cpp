// The inpainting mask against a brute-force disc test per pixel, and the GPU evaluation against the CPU.
#include "calibration/distortion/InpaintingMask.h"
#include "support/GlContext.h"

#include "GL/GlImage.h"
#include "Lib/SharedImageSet.h"
#include "Lib/TypedImage.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace Tessarin::CT::detail {
namespace {

using GridBasedDistortionCorrectionUtils::BeadDetection;
using Lists = std::vector<std::vector<BeadDetection>>;

// Builds n float images of 32 by 24 pixels that share one spacing and pose. reference() and
// values() repeat that size, and reference() also relies on the spacing of 0.5, so these numbers
// must change together.
std::unique_ptr<SharedImageSet> frames(int n, Eigen::Matrix4d const& pose = Eigen::Matrix4d::Identity()) {
  auto set = std::make_unique<SharedImageSet>();
  for (int i = 0; i < n; ++i) {
    auto image = std::make_shared<SharedImage>(std::shared_ptr<MemImage>(TypedImage<float>::create(Eigen::Vector3i(32, 24, 1))));
    image->setSpacing(Eigen::Vector3d(0.5, 0.5, 1.0), true);
    image->setMatrixToWorld(pose);
    set->add(image);
  }
  return set;
}

/// A valid bead at the world position of pixel (px, py) of the frame.
BeadDetection bead(SharedImage const& frame, double px, double py, double radius, bool valid = true) {
  BeadDetection b;
  // The centre passes through the frame's own mapping, so spacing and pose are already in it. Only
  // x and y are kept; reference() puts z = 0 back before mapping the other way.
  b.center = frame.pixelToWorld(Eigen::Vector3d(px, py, 0)).head<2>();
  b.radius = radius;
  b.valid = valid;
  return b;
}

/// 0 within r pixels of a valid bead (at most r), else 1.
std::vector<int> reference(SharedImage const& frame, std::vector<BeadDetection> const& beads, int margin) {
  // Every pixel starts at 1 and discs only ever write 0, so overlapping beads and their order
  // cannot change the result.
  std::vector<int> want(32 * 24, 1);
  for (BeadDetection const& b : beads) {
    if (!b.valid) continue;
    Eigen::Vector2d c = frame.worldToPixel(Eigen::Vector3d(b.center.x(), b.center.y(), 0)).head<2>();
    // The margin is in pixels and is not scaled by the spacing. A radius of 0.2 with margin -1
    // gives -0.6, which no distance can be less than or equal to, so nothing is marked.
    double r = 2.0 * b.radius + margin;  // spacing 0.5: two pixels per world unit
    for (int y = 0; y < 24; ++y)
      for (int x = 0; x < 32; ++x)
        if (std::hypot(x - c.x(), y - c.y()) <= r) want[std::size_t(y) * 32 + x] = 0;
  }
  return want;
}

// Reads row by row, the same order as the index y * 32 + x in reference(), so the two vectors
// compare element by element.
std::vector<int> values(SharedImage const& mask) {
  std::vector<int> v;
  for (int y = 0; y < 24; ++y)
    for (int x = 0; x < 32; ++x) v.push_back(int(mask.mem()->valueAt(x, y)));
  return v;
}

TEST(InpaintingMask, DiscsOfValidBeadsAreZero) {
  struct Case {
    char const* what;
    std::vector<std::array<double, 4>> beads;  // px, py, radius, valid
    int margin;
  };
  for (Case const& c : {Case{"radius 1 + margin 2 = 4 pixels", {{10, 8, 1.0, 1}}, 2},
                        Case{"overlapping", {{10, 8, 2.0, 1}, {13.5, 9.25, 1.5, 1}}, 0},
                        Case{"over the border", {{1, 22, 3.0, 1}}, 1},
                        Case{"an invalid bead", {{20, 12, 2.0, 0}, {5, 5, 0.5, 1}}, 2},
                        Case{"radius 0 marks its centre pixel", {{7, 9, 0.0, 1}}, 0},
                        Case{"negative pixel radius marks nothing", {{7, 9, 0.2, 1}}, -1}}) {
    auto set = frames(1);
    std::vector<BeadDetection> beads;
    for (auto const& b : c.beads) beads.push_back(bead(*set->get(0), b[0], b[1], b[2], b[3] != 0));
    // The outer list has one entry per frame, so the braces wrap the beads of the single frame.
    auto mask = createInpaintingMask(*set, {beads}, c.margin);
    ASSERT_EQ(mask->size(), 1) << c.what;
    EXPECT_EQ(mask->get(0)->descriptor().pixelType(), PixelType::UByte);
    EXPECT_EQ(values(*mask->get(0)), reference(*set->get(0), beads, c.margin)) << c.what;
    // The order of the beads does not matter.
    std::reverse(beads.begin(), beads.end());
    EXPECT_EQ(values(*createInpaintingMask(*set, {beads}, c.margin)->get(0)), reference(*set->get(0), beads, c.margin)) << c.what;
  }
}

// Checks the boundary with fixed numbers instead of reference(): 2 * 1.0 + 2 = 4 pixels, so (14,
// 8) and (10, 4) lie exactly on the edge and are 0, while (15, 8) is 5 away and stays 1.
TEST(InpaintingMask, DistanceEqualToTheRadiusIsOnTheBead) {
  auto set = frames(1);
  auto mask = createInpaintingMask(*set, {{bead(*set->get(0), 10, 8, 1.0)}}, 2);
  EXPECT_EQ(mask->get(0)->mem()->valueAt(14, 8), 0.0);
  EXPECT_EQ(mask->get(0)->mem()->valueAt(15, 8), 1.0);
  EXPECT_EQ(mask->get(0)->mem()->valueAt(10, 4), 0.0);
}

TEST(InpaintingMask, FramesWithoutBeadsHaveNothingToInpaint) {
  auto set = frames(3);
  // The first two cases hold fewer lists than there are frames: none at all, then one empty list
  // for three frames. Frames without a list must still get a mask full of ones.
  for (Lists const& lists : {Lists{}, Lists{{}}, Lists{{bead(*set->get(0), 5, 5, 1.0, false)}, {}, {}}}) {
    auto mask = createInpaintingMask(*set, lists, 2);
    EXPECT_EQ(mask->name(), "Inpainting mask");
    ASSERT_EQ(mask->size(), 3);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(values(*mask->get(i)), std::vector<int>(32 * 24, 1)) << "frame " << i;
  }
}

TEST(InpaintingMask, MirroredFramesKeepTheirRadius) {
  Eigen::Matrix4d mirror = Eigen::Matrix4d::Identity();
  // Flips the world x axis. The expected radius is 2 * 1.5 + 2 = 5 pixels; a scale that took over
  // the sign of the flipped axis would give -3 + 2 = -1 and mark nothing.
  mirror(0, 0) = -1;
  auto set = frames(1, mirror);
  std::vector<BeadDetection> beads = {bead(*set->get(0), 12, 12, 1.5)};
  EXPECT_EQ(values(*createInpaintingMask(*set, {beads}, 2)->get(0)), reference(*set->get(0), beads, 2));
}

class InpaintingMaskGpu : public Tessarin::Test::GlTest {};

TEST_F(InpaintingMaskGpu, AgreesWithTheCpu) {
  TESSARIN_REQUIRE_GL();
  auto cpu = frames(2), gpu = frames(2);
  // Requests the GL side of each frame before the mask is made; this is the only difference
  // between the two sets.
  for (int i = 0; i < 2; ++i) gpu->get(i)->gl();
  // Both sets have the same geometry, so beads placed with the CPU frames fit the GPU frames too.
  // The second bead is off the pixel grid, and the last, with 3.4 pixels around (3, 3), reaches
  // over the border.
  Lists lists = {{bead(*cpu->get(0), 10, 8, 1.0), bead(*cpu->get(0), 20.3, 15.7, 2.2)}, {bead(*cpu->get(1), 3, 3, 0.7)}};
  auto a = createInpaintingMask(*cpu, lists, 2);
  auto b = createInpaintingMask(*gpu, lists, 2);
  // Must come before values(), which reads the mask through mem().
  EXPECT_FALSE(b->get(0)->isMemCurrent()) << "the GPU did not take the mask";
  for (int i = 0; i < 2; ++i) EXPECT_EQ(values(*b->get(i)), values(*a->get(i))) << "frame " << i;
  // Ties the CPU result to the brute-force mask, since the comparison above would also pass if
  // both paths were wrong in the same way.
  EXPECT_EQ(values(*a->get(0)), reference(*cpu->get(0), lists[0], 2));
}

}  // namespace
}  // namespace Tessarin::CT::detail
