// Metal artefact reduction on llvmpipe with exact line integrals: a body with an insert and a small dense
// sphere, every projection pixel the chord-weighted sum through the ellipsoids (no projector involved), so
// the sphere's shadow and the projections without it are known in closed form. Checks: the projection
// masks cover the shadow in every frame; inside the widened mask no corrected pixel exceeds the maximum
// outside it and the metal's contribution is mostly gone; the reconstruction copy's mask is 0 at the
// sphere and 1 away from it; every frame keeps its own mask; in-place runs; the refusals.
#include "corrections/metal/MetalArtifactReduction.h"

#include "Core/Log.h"
#include "Core/Properties.h"
#include "Core/PropertiesIO.h"
#include "Lib/ExplicitMask.h"
#include "Lib/MorphologicalOperationsAlgorithm.h"
#include "Lib/Progress.h"
#include "Lib/SharedImageSet.h"
#include "Lib/TypedImage.h"
#include "geometry/ConeBeamMetadata.h"
#include "geometry/ConeBeamUtils.h"
#include "plugin/Registration.h"
#include "support/ShaderRepositoryTest.h"

#include <gtest/gtest.h>

#include <cmath>

namespace Tessarin::CT {
namespace {

// An axis-aligned ellipsoid that adds its value wherever it lies, so a ray gains value times chord
// length from it.
struct Ellipsoid {
  Eigen::Vector3d centre, radii;
  double value;
};
// The three overlap by addition: the insert raises the body to 1.5, and the sphere, which lies
// wholly inside the body, reaches 1 + 6 = 7. The threshold has to stay between those two sums.
Ellipsoid const kBody{{0, 0, 0}, {20, 18, 14}, 1.0};
Ellipsoid const kInsert{{-6, 3, 0}, {4, 5, 5}, 0.5};
Ellipsoid const kMetal{{7, -5, 2}, {3, 3, 3}, 6.0};
constexpr double kThreshold = 3.0;  // tissue reaches 1.5, the sphere 6
constexpr int kFrames = 90, kW = 80, kH = 56, kN = 48;

// Length of the line source + t d inside the ellipsoid.
double chord(Ellipsoid const& e, Eigen::Vector3d const& p, Eigen::Vector3d const& d) {
  // Dividing by the radii turns the ellipsoid into a unit sphere, which leaves the quadratic |q +
  // t k|^2 = 1 to solve for t.
  Eigen::Vector3d const q = (p - e.centre).cwiseQuotient(e.radii), k = d.cwiseQuotient(e.radii);
  double const a = k.squaredNorm(), b = 2 * q.dot(k), c = q.squaredNorm() - 1;
  double const disc = b * b - 4 * a * c;
  // The roots are sqrt(disc) / a apart in t, and the length of d converts that to distance, so d
  // need not be a unit vector. Through the centre of a sphere of radius 3 with |d| = 1000, a is
  // about 111111, the gap 0.006 and the chord 6. A miss or a tangent gives 0.
  return disc > 0 ? std::sqrt(disc) / a * d.norm() : 0.0;
}

struct Scan {
  std::unique_ptr<SharedImageSet> projections;
  // Holds lengths, not attenuation: multiply by the sphere's value for its share of a pixel. Both
  // tables are indexed by frame, then by y * kW + x.
  std::vector<std::vector<double>> metalChord;  // per frame and pixel
  std::vector<std::vector<double>> withoutMetal;
};

// Creates the frames first, then sets the geometry, then fills the pixels from the matrices of
// that same geometry. The analytic rays and the reconstruction therefore describe one scanner, and
// a geometry change carries through to the closed-form values.
Scan makeScan() {
  Scan s;
  s.projections = Utils::makeConeBeamData();
  for (int f = 0; f < kFrames; ++f) {
    auto mem = TypedImage<float>::create(Eigen::Vector3i(kW, kH, 1), 1);
    mem->setSpacing(Eigen::Vector3d(1.5, 1.5, 1.0), true);
    s.projections->add(std::make_shared<SharedImage>(std::unique_ptr<MemImage>(std::move(mem))));
  }
  auto& g = ConeBeamMetadata::get(*s.projections)->geometry();
  g.sourceDetDistance = 1000;
  g.sourcePatDistance = 500;
  g.detSizeX = 1.5 * kW;
  g.detSizeY = 1.5 * kH;
  // Gives 356 degrees, or 4 degrees for each of the 89 gaps between frames, so the last frame does
  // not repeat the first.
  g.angleRange = 360.0 * (kFrames - 1) / kFrames;
  g.useMatrices = false;
  for (int f = 0; f < kFrames; ++f) {
    Eigen::Matrix4d toTopLeft;
    // Maps the range -1..1 to 0..1 and flips y, so that v = 0 is the top edge and the row index
    // grows downwards.
    toTopLeft << 0.5, 0, 0, 0.5, 0, -0.5, 0, 0.5, 0, 0, 1, 0, 0, 0, 0, 1;
    Eigen::Matrix4d const inv = (toTopLeft * g.matrix(f, kFrames)).inverse();
    // The source projects to no finite point: its image has x, y and w equal to 0. Mapping that
    // homogeneous point back therefore yields the source position.
    Eigen::Vector4d const src = inv * Eigen::Vector4d(0, 0, 1, 0);
    Eigen::Vector3d const source = src.head<3>() / src.w();
    auto* mem = s.projections->get(f)->typedMem<float>();
    std::vector<double> metal(kW * kH), tissue(kW * kH);
    for (int y = 0; y < kH; ++y)
      for (int x = 0; x < kW; ++x) {
        // Rays go through pixel centres, so column 0 sits at 0.5 / 80 = 0.00625. Depth 0 just
        // picks one point on the ray, as the chord does not depend on the length of the direction.
        Eigen::Vector4d const q = inv * Eigen::Vector4d((x + 0.5) / kW, (y + 0.5) / kH, 0, 1);
        Eigen::Vector3d const dir = q.head<3>() / q.w() - source;
        int const i = y * kW + x;
        metal[i] = chord(kMetal, source, dir);
        tissue[i] = kBody.value * chord(kBody, source, dir) + kInsert.value * chord(kInsert, source, dir);
        mem->pointer()[i] = float(tissue[i] + kMetal.value * metal[i]);
      }
    // The pixels were written through a raw pointer, so the image has to be told that its
    // main-memory copy is the current one.
    s.projections->get(f)->setDirtyMem();
    s.metalChord.push_back(std::move(metal));
    s.withoutMetal.push_back(std::move(tissue));
  }
  return s;
}

class MetalArtifactReductionTest : public Tessarin::Test::ShaderRepositoryTest {
protected:
  // This function hides the base class's one, so the base setup has to be called explicitly.
  static void SetUpTestSuite() {
    Tessarin::Test::ShaderRepositoryTest::SetUpTestSuite();
    Registration::registerCTFrameworkComponents();
  }

  // Call it after construction and before compute(); tests that need other settings override them
  // afterwards. The 48 voxels of size 1 enclose the body, whose longest axis is 40.
  static void prepare(MetalArtifactReduction& mar) {
    ImageDescriptorWorld volume(ImageDescriptor(PixelType::Float, kN, kN, kN, 1));
    volume.setSpacing(Eigen::Vector3d::Ones(), true);
    mar.getReconAlgorithm()->setVolumeDescriptor(volume);
    mar.p_metalThreshold.setValue(kThreshold);
    mar.p_outputProjectionMasks.setValue(true);
  }
};

TEST_F(MetalArtifactReductionTest, MasksCoverTheShadowAndInpaintingRemovesTheMetal) {
  TESSARIN_REQUIRE_GL();
  Scan scan = makeScan();
  // Every frame carries a mask of its own, which it must keep.
  std::vector<std::shared_ptr<Mask>> frameMasks;
  for (int f = 0; f < kFrames; ++f) {
    auto m = TypedImage<std::uint8_t>::create(Eigen::Vector3i(kW, kH, 1), 1);
    m->fill(1);
    frameMasks.push_back(std::make_shared<ExplicitMask>(std::make_shared<SharedImage>(std::unique_ptr<MemImage>(std::move(m)))));
    scan.projections->get(f)->setMask(frameMasks.back());
  }
  // Taken before the run as the reference for pixels that must stay unchanged.
  auto original = scan.projections->clone();
  MetalArtifactReduction mar(*scan.projections, nullptr);
  prepare(mar);
  mar.compute();
  ASSERT_EQ(mar.status(), 0);
  OwningDataList out = mar.takeOutput();
  // The order is reconstruction, corrected projections, masks. The casts below do not check it, so
  // a new output must not shift these positions.
  ASSERT_EQ(out.size(), 3u);
  auto* recon = static_cast<SharedImageSet*>(out[0]);
  auto* corrected = static_cast<SharedImageSet*>(out[1]);
  auto* masks = static_cast<SharedImageSet*>(out[2]);
  ASSERT_EQ(corrected->size(), kFrames);
  ASSERT_EQ(masks->size(), kFrames);

  double metalBefore = 0, metalAfter = 0;
  for (int f = 0; f < kFrames; ++f) {
    SCOPED_TRACE(f);
    EXPECT_EQ(scan.projections->get(f)->mask(), frameMasks[f]);
    EXPECT_EQ(corrected->get(f)->mask(), frameMasks[f]);
    MemImage const* m = masks->mem(f);
    // The widened mask the inpainting used: the closing and dilation (3) of the projection mask.
    auto widened = TypedImage<std::uint8_t>::create(Eigen::Vector3i(kW, kH, 1), 1);
    for (int i = 0; i < kW * kH; ++i) widened->pointer()[i] = std::uint8_t(m->elementAsDouble(std::size_t(i)));
    // Repeats the widening done by the algorithm, so the operations, their order and the size 3
    // must stay in step with it. Otherwise the two pixel groups below are split at the wrong
    // border.
    MorphologicalOperationsAlgorithm::apply(*widened, MorphologicalOperationsAlgorithm::Closing, 3);
    MorphologicalOperationsAlgorithm::apply(*widened, MorphologicalOperationsAlgorithm::Dilation, 3);
    double outsideMax = -1e30;
    for (int i = 0; i < kW * kH; ++i) {
      double const mv = m->elementAsDouble(std::size_t(i));
      ASSERT_TRUE(mv == 0.0 || mv == 1.0);
      // Rays that merely graze the sphere, with a chord of 1 or less, may be missed by a mask made
      // from voxels and are not required to be in it.
      if (scan.metalChord[f][i] > 1.0) {
        ASSERT_EQ(mv, 1.0) << "pixel " << i << " chord " << scan.metalChord[f][i];
      }
      if (!widened->pointer()[i]) outsideMax = std::max(outsideMax, original->mem(f)->elementAsDouble(std::size_t(i)));
    }
    MemImage const* c = corrected->mem(f);
    // A second pass is needed because the maximum outside the mask is known only once the whole
    // frame has been seen.
    for (int i = 0; i < kW * kH; ++i) {
      double const v = c->elementAsDouble(std::size_t(i));
      if (widened->pointer()[i]) {
        ASSERT_LE(v, outsideMax + 1e-3) << "pixel " << i;
      } else {
        // Outside what the inpainting wrote the frame keeps its resolution: not smoothed.
        double const was = original->mem(f)->elementAsDouble(std::size_t(i));
        ASSERT_NEAR(v, was, 1e-5 * std::max(1.0, std::abs(was))) << "pixel " << i;
      }
      if (scan.metalChord[f][i] > 0.5) {
        metalBefore += kMetal.value * scan.metalChord[f][i];
        // Sums the absolute error against the metal-free integral, so overcorrection counts as
        // well. A central ray starts with 6 * 6 = 36 of metal. The sums run over all frames, so
        // single pixels may exceed the 15 percent.
        metalAfter += std::abs(v - scan.withoutMetal[f][i]);
      }
    }
  }
  EXPECT_LT(metalAfter, 0.15 * metalBefore);

  // The reconstruction copy's mask: 0 at the sphere, 1 away from it.
  auto const* nonMetal = dynamic_cast<ExplicitMask const*>(recon->get(0)->mask().get());
  ASSERT_NE(nonMetal, nullptr);
  int inside = 0;
  for (int z = 0; z < kN; ++z)
    for (int y = 0; y < kN; ++y)
      for (int x = 0; x < kN; ++x) {
        // The volume is centred on the origin, so index 0 lies at -23.5 and the sphere's centre
        // falls at index (30.5, 18.5, 25.5).
        Eigen::Vector3d const p = Eigen::Vector3d(x, y, z) - Eigen::Vector3d::Constant((kN - 1) / 2.0);
        double const r = (p - kMetal.centre).norm();
        unsigned const v = nonMetal->maskValue({x, y, z}, Eigen::Vector4f::Zero());
        // Voxels between radius 2 and 4.5 are left unchecked, since the mask's edge there depends
        // on sampling and blur.
        if (r < kMetal.radii.x() - 1.0) {
          EXPECT_EQ(v, 0u);
          ++inside;
        }
        if (r > kMetal.radii.x() + 1.5) {
          ASSERT_EQ(v, 1u) << x << ' ' << y << ' ' << z;
        }
      }
  // Guards against a loop that tests nothing: 32 voxel centres lie within radius 2.
  EXPECT_GT(inside, 20);
}

// Cancels the progress once the frame loop has reached a fraction.
class CancelFrames : public Progress::Listener {
public:
  explicit CancelFrames(double fraction) : m_fraction(fraction) {}
  void progressChanged(Progress const& progress, double fraction, std::string const& text) override {
    // Matching the text ignores progress reported by other steps, such as the reconstruction. It
    // has to equal the algorithm's own text, or the run is never cancelled and the status check
    // fails. The listener receives a const reference, hence the cast.
    if (text == "Metal artifact reduction..." && fraction >= m_fraction) const_cast<Progress&>(progress).cancel();
  }

private:
  double m_fraction;
};

// Stops halfway through the frame loop, when some frames have already been corrected, and expects
// none of them to have reached the input.
TEST_F(MetalArtifactReductionTest, ACancelledInPlaceRunLeavesTheInputAsItWas) {
  TESSARIN_REQUIRE_GL();
  Scan scan = makeScan();
  auto original = scan.projections->clone();
  std::vector<SharedImage const*> frames;
  for (int f = 0; f < kFrames; ++f) frames.push_back(scan.projections->get(f));
  MetalArtifactReduction mar(*scan.projections, nullptr);
  prepare(mar);
  mar.p_inPlace.setValue(true);
  Progress progress;
  CancelFrames cancel(0.5);
  progress.addListener(&cancel);
  mar.setProgress(&progress);
  mar.compute();
  // The listener is declared after the progress and so destroyed first; it is detached before that
  // can leave a dangling pointer.
  progress.removeListener(&cancel);
  EXPECT_EQ(mar.status(), 3);
  EXPECT_TRUE(mar.takeOutput().empty());
  for (int f = 0; f < kFrames; ++f) {
    // Comparing the pointers catches a frame that was swapped for another with equal pixels; the
    // loop below catches pixels overwritten in the same frame.
    EXPECT_EQ(scan.projections->get(f), frames[f]);
    MemImage const* now = scan.projections->mem(f);
    MemImage const* was = original->mem(f);
    for (int i = 0; i < kW * kH; ++i)
      ASSERT_EQ(now->elementAsDouble(std::size_t(i)), was->elementAsDouble(std::size_t(i))) << f << ' ' << i;
  }
}

TEST_F(MetalArtifactReductionTest, InPlaceRunsAndRefusals) {
  TESSARIN_REQUIRE_GL();
  Scan scan = makeScan();
  {
    MetalArtifactReduction mar(*scan.projections, nullptr);
    prepare(mar);
    // Zero counts as no threshold given and has to be set after prepare(), which stores a usable
    // one.
    mar.p_metalThreshold.setValue(0.0);
    Log::ScopedCapture capture;
    mar.compute();
    EXPECT_EQ(mar.status(), 1);
    EXPECT_TRUE(capture->contains(4, "CT.MetalArtifactReduction", "The threshold is not manually specified"));
    EXPECT_TRUE(mar.takeOutput().empty());
  }
  {
    MetalArtifactReduction mar(*scan.projections, nullptr);
    prepare(mar);
    Progress progress;
    // Cancelled before the start, so the run must end with the status of a cancellation, not that
    // of a refused input.
    progress.cancel();
    mar.setProgress(&progress);
    Log::ScopedCapture capture;
    mar.compute();
    EXPECT_EQ(mar.status(), 3);
    EXPECT_TRUE(mar.takeOutput().empty());
  }
  {
    MetalArtifactReduction mar(*scan.projections, nullptr);
    prepare(mar);
    mar.getReconAlgorithm()->p_problem.setValue("none");
    Log::ScopedCapture capture;
    mar.compute();
    EXPECT_EQ(mar.status(), 1);
    EXPECT_TRUE(mar.takeOutput().empty());
  }
  {
    SharedImageSet empty;
    Log::ScopedCapture capture;
    MetalArtifactReduction mar(empty, nullptr);
    // The threshold is set so that the missing frames, not a missing threshold, cause the refusal.
    mar.p_metalThreshold.setValue(kThreshold);
    mar.compute();
    EXPECT_EQ(mar.status(), 1);
  }
  // Runs last because it overwrites the scan that the refusals above share.
  MetalArtifactReduction mar(*scan.projections, nullptr);
  prepare(mar);
  mar.p_inPlace.setValue(true);
  mar.p_outputProjectionMasks.setValue(false);
  mar.compute();
  ASSERT_EQ(mar.status(), 0);
  EXPECT_EQ(mar.takeOutput().size(), 1u);  // the reconstruction copy only
  double changed = 0;
  // Rebuilds the original pixel as tissue plus 6 times the chord, so no copy of the input is
  // needed. A run that left the frames alone would sum to float rounding error, far below 100.
  for (int f = 0; f < kFrames; f += 10)
    for (int i = 0; i < kW * kH; ++i)
      if (scan.metalChord[f][i] > 1.0)
        changed += std::abs(scan.projections->mem(f)->elementAsDouble(std::size_t(i)) -
                            (scan.withoutMetal[f][i] + kMetal.value * scan.metalChord[f][i]));
  EXPECT_GT(changed, 100.0);

  // Configuration round trip, the embedded reconstruction's block included.
  mar.p_gaussianKernelSize.setValue(9);
  mar.p_metalThreshold.setValue(-0.25);  // a negative threshold is a threshold
  Properties p;
  mar.configuration(&p);
  MetalArtifactReduction again(*scan.projections, nullptr);
  again.configure(&p);
  Properties q;
  again.configuration(&q);
  // Comparing the XML text covers nested blocks too, so a lost setting of the embedded
  // reconstruction shows up.
  EXPECT_EQ(PropertiesIO::toXml(q), PropertiesIO::toXml(p));
  EXPECT_EQ(again.p_metalThreshold.value(), -0.25);

  EXPECT_TRUE(MetalArtifactReduction::createCompatible(DataList{scan.projections.get()}, nullptr));
  // A plain image without cone-beam geometry must be turned down.
  SharedImageSet plain(std::shared_ptr<Image>(TypedImage<float>::create(Eigen::Vector3i(4, 4, 1), 1)));
  EXPECT_FALSE(MetalArtifactReduction::createCompatible(DataList{&plain}, nullptr));
}

}  // namespace
}  // namespace Tessarin::CT
