// GPU convolution (host filter and the CT operator) against a CPU reference on small images.
#include "reconstruction/ConvolutionFilter.h"

#include "ReconFixtures.h"

#include "Core/Log.h"
#include "GL/GlConvolutionFilter.h"
#include "GL/GlImage.h"
#include "Lib/SharedImageSet.h"
#include "Lib/TypedImage.h"
#include "support/GlContext.h"

#include <gtest/gtest.h>

#include <malloc.h>

#include <random>
#include <thread>

namespace Tessarin::CT {
namespace {

using test::flatten;
using test::floatSet;

// The fixed seed makes a run repeatable, so a failing element can be looked at again; tests draw
// input and taps from different seeds to keep the two unrelated.
std::vector<float> randomValues(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> u(-1.f, 1.f);
  std::vector<float> v(n);
  for (auto& x : v) x = u(rng);
  return v;
}

// out(p) = sum_t k(t) in(p -/+ (t - centre)) per slice, outside samples 0 or the clamped edge.
std::vector<float> referenceConvolution(std::vector<float> const& in, Eigen::Vector3i size,
                                        std::vector<float> const& k, int kw, int kh, bool zeroBorder,
                                        bool transposed) {
  std::vector<float> out(in.size(), 0.f);
  for (int z = 0; z < size.z(); ++z)
    for (int y = 0; y < size.y(); ++y)
      for (int x = 0; x < size.x(); ++x) {
        // Products are formed in float but summed in double, so the summation itself adds next to
        // no rounding to the reference.
        double acc = 0;
        for (int j = 0; j < kh; ++j)
          for (int i = 0; i < kw; ++i) {
            // The centre is kw / 2 in integer division: 5 taps reach from -2 to 2, but 4 taps from
            // -2 to 1. For even kernels the direction of the pass therefore decides which side
            // gets the extra sample.
            int ox = i - kw / 2, oy = j - kh / 2;
            int qx = transposed ? x + ox : x - ox, qy = transposed ? y + oy : y - oy;
            // Skipping a sample is the same as adding a zero. In the other mode each axis is
            // clamped by itself, so a position past a corner reads the corner pixel.
            if (qx < 0 || qy < 0 || qx >= size.x() || qy >= size.y()) {
              if (zeroBorder) continue;
              qx = std::clamp(qx, 0, size.x() - 1);
              qy = std::clamp(qy, 0, size.y() - 1);
            }
            // Only x and y are shifted; z stays fixed, so a volume is filtered slice by slice and
            // nothing leaks between slices.
            acc += k[j * kw + i] * in[(z * size.y() + qy) * size.x() + qx];
          }
        out[(z * size.y() + y) * size.x() + x] = float(acc);
      }
  return out;
}

// Lays the taps out row by row, tap (i, j) at j * kw + i, as referenceConvolution reads them; taps
// must hold at least kw * kh values. Callers pass on the bare pointer and keep the returned owner
// alive while a filter uses it.
std::unique_ptr<GlImage> kernelImage(std::vector<float> const& taps, int kw, int kh) {
  auto mem = TypedImage<float>::create(Eigen::Vector3i(kw, kh, 1), 1);
  for (int e = 0; e < kw * kh; ++e) (*mem)[e] = taps[e];
  return std::make_unique<GlImage>(*mem);
}

// Copies the flattened set, frame after frame, into the container type the reference returns, so
// both can be compared by the same index.
std::vector<float> values(SharedImageSet const& set) {
  Eigen::VectorXf v = flatten(set);
  return std::vector<float>(v.data(), v.data() + v.size());
}

class ConvolutionFilterTest : public Tessarin::Test::GlTest {};

// One row of the parameter table. The name ends up in the test's name, so it must be unique and
// consist of letters, digits and underscores; zeroBorder and transposed go to the filter and to
// the reference alike.
struct HostCase {
  char const* name;
  Eigen::Vector3i size;
  int kw, kh;
  bool zeroBorder, transposed;
};

class HostConvolution : public ConvolutionFilterTest, public ::testing::WithParamInterface<HostCase> {};

// Runs the same random input and taps through the GPU filter and through referenceConvolution and
// compares element by element, with an absolute tolerance because inputs and taps lie within -1
// and 1.
TEST_P(HostConvolution, MatchesCpuReference) {
  TESSARIN_REQUIRE_GL();
  HostCase const c = GetParam();
  std::size_t const n = std::size_t(c.size.prod());
  std::vector<float> const input = randomValues(n, 3);
  std::vector<float> const taps = randomValues(std::size_t(c.kw * c.kh), 7);
  auto in = floatSet({c.size}, input);
  auto out = floatSet({c.size});
  auto kernel = kernelImage(taps, c.kw, c.kh);

  GlConvolutionFilter filter(nullptr, c.zeroBorder);
  ASSERT_TRUE(filter.setKernel(kernel.get()));
  ASSERT_TRUE(filter.compute(*in->gl(0), *out->gl(0), c.transposed));
  // compute() gets the bare GL image, so the shared image has to be told that its GL copy is the
  // newer one before values() reads the set.
  out->get(0)->setDirtyGl();

  std::vector<float> const expected = referenceConvolution(input, c.size, taps, c.kw, c.kh, c.zeroBorder,
                                                           c.transposed);
  std::vector<float> const got = values(*out);
  for (std::size_t e = 0; e < n; ++e) EXPECT_NEAR(got[e], expected[e], 1e-5f) << "element " << e;
}

// Each case pins one rule: the border mode, the off-centre middle of an even kernel (offsets -2 to
// 1 for 4 taps), and the separation of slices. With 7 taps on 3 columns the offsets run from -3 to
// 3, so at every pixel four of the seven taps fall outside.
INSTANTIATE_TEST_SUITE_P(Cases, HostConvolution,
                         ::testing::Values(HostCase{"Row5TapsZero", {9, 3, 1}, 5, 1, true, false},
                                           HostCase{"Square3x3Clamp", {6, 5, 1}, 3, 3, false, false},
                                           HostCase{"EvenKernelTransposed", {5, 4, 1}, 4, 3, true, true},
                                           HostCase{"KernelWiderThanImage", {3, 2, 1}, 7, 1, true, false},
                                           HostCase{"VolumeSliceBySlice", {4, 3, 3}, 3, 3, true, false}),
                         [](auto const& info) { return std::string(info.param.name); });

// Checks <Ax, y> = <x, A^T y> with unrelated random x and y, which needs no reference and fails if
// the transposed pass mirrors the offsets wrongly.
TEST_F(ConvolutionFilterTest, HostFilterTransposedPassIsTheAdjoint) {
  TESSARIN_REQUIRE_GL();
  Eigen::Vector3i const size(7, 5, 1);
  // With a symmetric kernel both passes would be equal and an ignored transposed flag would go
  // unnoticed.
  std::vector<float> const taps = randomValues(6, 11);  // 3x2, not symmetric
  auto kernel = kernelImage(taps, 3, 2);
  auto x = floatSet({size}, randomValues(35, 1));
  auto y = floatSet({size}, randomValues(35, 2));
  auto Ax = floatSet({size});
  auto ATy = floatSet({size});
  // The identity needs zeros outside the image. With a clamped edge the border pixels are counted
  // several times and the mirrored pass is no longer the transpose, so this test depends on the
  // constructor's default border.
  GlConvolutionFilter filter;
  ASSERT_TRUE(filter.setKernel(kernel.get()));
  ASSERT_TRUE(filter.compute(*x->gl(0), *Ax->gl(0), false));
  ASSERT_TRUE(filter.compute(*y->gl(0), *ATy->gl(0), true));
  Ax->get(0)->setDirtyGl();
  ATy->get(0)->setDirtyGl();
  EXPECT_NEAR(flatten(*Ax).dot(flatten(*y)), flatten(*x).dot(flatten(*ATy)), 1e-4f);
}

TEST_F(ConvolutionFilterTest, HostFilterRefusesUnsuitableKernelsAndImages) {
  TESSARIN_REQUIRE_GL();
  Log::ScopedCapture capture;
  GlConvolutionFilter filter;
  EXPECT_FALSE(filter.setKernel(nullptr));
  GlImage twoChannels(PixelType::Float, 3, 1, 1, 2);
  EXPECT_FALSE(filter.setKernel(&twoChannels));
  GlImage integer(PixelType::UShort, 3, 1, 1, 1, true);
  EXPECT_FALSE(filter.setKernel(&integer));
  // None of the three refused kernels may be kept, not even the last one.
  EXPECT_EQ(filter.kernel(), nullptr);

  // The sizes differ from the start, yet the first compute() has to report the missing kernel; the
  // size message is expected once a kernel is set.
  auto a = floatSet({{4, 4, 1}});
  auto b = floatSet({{4, 3, 1}});
  EXPECT_FALSE(filter.compute(*a->gl(0), *b->gl(0)));
  EXPECT_TRUE(capture->containsText("No valid kernel"));
  auto kernel = kernelImage({1.f, 2.f, 1.f}, 3, 1);
  ASSERT_TRUE(filter.setKernel(kernel.get()));
  EXPECT_FALSE(filter.compute(*a->gl(0), *b->gl(0)));
  EXPECT_TRUE(capture->containsText("do not have matching sizes"));
  // The kernel is valid and the sizes agree here, so using one image as source and target is the
  // only reason left to refuse.
  EXPECT_FALSE(filter.compute(*a->gl(0), *a->gl(0)));
}

// --- The operator ------------------------------------------------------------------------------------

TEST_F(ConvolutionFilterTest, DeltaRowReproducesTheKernel) {
  TESSARIN_REQUIRE_GL();
  std::vector<float> const taps{1.f, -2.f, 5.f, 3.f, 0.5f};
  auto kernel = kernelImage(taps, 5, 1);
  std::vector<float> delta(9, 0.f);
  // The single 1 sits at index 4, the middle of 9, so the five output samples it reaches, 2 to 6,
  // all lie inside the row and the border mode has no effect.
  delta[4] = 1.f;
  auto in = floatSet({{9, 1, 1}}, delta);
  auto out = floatSet({{9, 1, 1}});
  ConvolutionFilter op(*in, kernel.get());
  ASSERT_TRUE(op.kernelValid());
  ASSERT_EQ(op.apply(*in, *out, nullptr), Success);
  std::vector<float> const got = values(*out);
  // At x = 2 the tap i = 0 has offset -2 and reads in(4) = 1, which gives taps[0] = 1. The taps
  // appear in their own order; a correlation would give them reversed, starting with 0.5.
  std::vector<float> const expected{0, 0, 1.f, -2.f, 5.f, 3.f, 0.5f, 0, 0};
  for (int e = 0; e < 9; ++e) EXPECT_FLOAT_EQ(got[e], expected[e]) << e;
}

TEST_F(ConvolutionFilterTest, SymmetricKernelGivesASelfAdjointOperator) {
  TESSARIN_REQUIRE_GL();
  // The taps are unchanged by a half turn, so mirroring the kernel does nothing and the adjoint
  // has to equal the forward pass.
  std::vector<float> const taps{0.5f, 1.f, 0.5f, 1.f, 3.f, 1.f, 0.5f, 1.f, 0.5f};
  auto kernel = kernelImage(taps, 3, 3);
  // Frames of different sizes, 12 and 9 pixels, make a 21 by 21 matrix and show that each frame is
  // filtered at its own size.
  auto set = floatSet({{4, 3, 1}, {3, 3, 1}});
  ConvolutionFilter op(*set, kernel.get());
  Eigen::MatrixXf const M = op.extractApplyMatrix();
  ASSERT_EQ(M.rows(), 21);
  EXPECT_TRUE(M.isApprox(op.extractApplyAdjointMatrix()));
  EXPECT_TRUE(M.isApprox(M.transpose(), 1e-6f));
  // <Ax, y> = <x, A^T y> on random sets.
  auto x = floatSet({{4, 3, 1}, {3, 3, 1}}, randomValues(21, 5));
  auto y = floatSet({{4, 3, 1}, {3, 3, 1}}, randomValues(21, 6));
  auto Ax = floatSet({{4, 3, 1}, {3, 3, 1}});
  auto ATy = floatSet({{4, 3, 1}, {3, 3, 1}});
  ASSERT_EQ(op.apply(*x, *Ax, nullptr), Success);
  ASSERT_EQ(op.applyAdjoint(*y, *ATy, nullptr), Success);
  EXPECT_NEAR(flatten(*Ax).dot(flatten(*y)), flatten(*x).dot(flatten(*ATy)), 1e-4f);
  // The second frame against the reference.
  Eigen::VectorXf const xs = flatten(*x);
  Eigen::VectorXf const Axs = flatten(*Ax);
  // The first frame fills values 0 to 11, so the second one is 12 to 20. The reference is asked
  // for a zero border, which fixes the operator's own border handling as well.
  std::vector<float> const ref =
      referenceConvolution(std::vector<float>(xs.data() + 12, xs.data() + 21), {3, 3, 1}, taps, 3, 3, true, false);
  for (int e = 0; e < 9; ++e) EXPECT_NEAR(Axs[12 + e], ref[e], 1e-5f);
}

TEST_F(ConvolutionFilterTest, ExpressionsAndSelectionAreHonoured) {
  TESSARIN_REQUIRE_GL();
  auto kernel = kernelImage({1.f, 1.f, 1.f}, 3, 1);
  auto in = floatSet({{4, 1, 1}, {4, 1, 1}}, {1, 2, 3, 4, 5, 6, 7, 8});
  auto out = floatSet({{4, 1, 1}, {4, 1, 1}}, std::vector<float>(8, 10.f));
  in->setSelection(Selection({1}));
  ConvolutionFilter op(*in, kernel.get());
  // out = out + conv(2 in), frame 0 not selected in the input: kept.
  auto inExpr = (2.0 * ImageMath::Array<SharedImageSet const>(*in)).uniquePolyWrapper();
  // Variable(1) stands for the filtered result, so this expression adds it to what the output
  // already holds instead of replacing it.
  auto outExpr = (ImageMath::Array<SharedImageSet>(*out) + ImageMath::Variable(1)).uniquePolyWrapper();
  ASSERT_EQ(op.apply(*inExpr, *in, *out, outExpr.get()), Success);
  // Frame 1 holds 5, 6, 7, 8, doubled to 10, 12, 14, 16. The three-tap sums with zeros outside are
  // 10 + 12 = 22, 10 + 12 + 14 = 36, 42 and 30, each added to the 10 already there.
  std::vector<float> const expected{10, 10, 10, 10, 10 + 22, 10 + 36, 10 + 42, 10 + 30};
  std::vector<float> const got = values(*out);
  for (int e = 0; e < 8; ++e) EXPECT_FLOAT_EQ(got[e], expected[e]) << e;
}

TEST_F(ConvolutionFilterTest, RefusalsLeaveTheOutputUntouched) {
  TESSARIN_REQUIRE_GL();
  Log::ScopedCapture capture;
  auto kernel = kernelImage({1.f, 2.f, 1.f}, 3, 1);
  auto in = floatSet({{4, 2, 1}, {4, 2, 1}}, randomValues(16, 4));
  // The constant 7 serves as a marker: a refused call that had already written a frame would
  // change it.
  auto out = floatSet({{4, 2, 1}, {4, 2, 1}}, std::vector<float>(16, 7.f));

  ConvolutionFilter op(*in);
  EXPECT_FALSE(op.kernelValid());
  EXPECT_EQ(op.apply(*in, *out, nullptr), ProcessingError);
  EXPECT_TRUE(capture->contains(Log::Error, "", "No valid kernel"));
  ASSERT_TRUE(op.setKernel(kernel.get()));
  EXPECT_EQ(op.apply(*in, *in, nullptr), ProcessingError);
  EXPECT_TRUE(capture->containsText("Input and output images should not be the same!"));
  auto oneFrame = floatSet({{4, 2, 1}});
  EXPECT_EQ(op.apply(*in, *oneFrame, nullptr), ProcessingError);
  // Frame 0 fits and only frame 1 is narrower (8 + 6 = 14 values). As the set must still be all 7
  // afterwards, the sizes of all frames have to be compared before the first one is written.
  auto otherSizes = floatSet({{4, 2, 1}, {3, 2, 1}}, std::vector<float>(14, 7.f));
  EXPECT_EQ(op.apply(*in, *otherSizes, nullptr), ProcessingError);
  EXPECT_TRUE(capture->containsText("Input and output images do not have matching sizes"));
  EXPECT_TRUE((flatten(*otherSizes).array() == 7.f).all());
  // A refused null kernel also drops the one set before, which the failing apply() on the next
  // line shows.
  EXPECT_FALSE(op.setKernel(nullptr));
  EXPECT_EQ(op.apply(*in, *out, nullptr), ProcessingError);
  EXPECT_TRUE((flatten(*out).array() == 7.f).all());

  auto empty = floatSet({});
  auto emptyOut = floatSet({});
  // The kernel was dropped above and has to be set again, since a set without frames counts as
  // success only for an operator that could filter.
  ASSERT_TRUE(op.setKernel(kernel.get()));
  EXPECT_EQ(op.apply(*empty, *emptyOut, nullptr), Success);
}

TEST_F(ConvolutionFilterTest, CloneFiltersWithTheSameKernel) {
  TESSARIN_REQUIRE_GL();
  auto kernel = kernelImage({0.25f, 0.5f, 0.25f}, 3, 1);
  auto in = floatSet({{5, 2, 1}}, randomValues(10, 9));
  auto a = floatSet({{5, 2, 1}});
  auto b = floatSet({{5, 2, 1}});
  ConvolutionFilter op(*in, kernel.get());
  auto copy = op.clone();
  ASSERT_EQ(op.apply(*in, *a, nullptr), Success);
  ASSERT_EQ(copy->apply(*in, *b, nullptr), Success);
  EXPECT_TRUE(flatten(*a).isApprox(flatten(*b)));
  // Two outputs that were both left at zero would agree as well, so the result must also be
  // non-zero.
  EXPECT_GT(flatten(*a).norm(), 0.f);
}

// A padded frame filtered on the CPU (the FDK workers' path): the frame's expression placed between zero columns
// and filtered along the padded row, as the reference convolution of the padded row gives; on a thread of its
// own (as a worker) the call keeps no memory past its return, where a frame of the detector's width per thread
// stayed for the thread's life.
TEST_F(ConvolutionFilterTest, PaddedCpuFrameIsFilteredInItsTargetAndKeepsNoMemory) {
  TESSARIN_REQUIRE_GL();
  // A padded row is 3 + 256 + 5 = 264 samples wide; the unequal margins reveal a frame that was
  // shifted by the wrong one.
  int const W = 256, H = 64, left = 3, right = 5, wide = W + left + right;
  std::vector<float> const input = randomValues(std::size_t(W) * H, 5);
  std::vector<float> const taps = randomValues(33, 13);
  auto kernel = kernelImage(taps, 33, 1);
  auto in = floatSet({{W, H, 1}}, input);
  ConvolutionFilter op(*in, kernel.get());
  op.gpuFilter().setMethod(GlConvolutionFilter::Method::Fourier);
  op.setPadding(left, right);
  // Done on the test's thread, where the GL context is current. The worker below has none, so
  // whatever needs GL has to be finished before it starts.
  ASSERT_TRUE(op.prepareCpu(W));
  auto frameExpr = (2.0 * ImageMath::Array<SharedImageSet const>(*in)).sharedPolyWrapper()->convertToSharedImgExpr(0);
  // Allocated before the worker starts, so the target's own memory does not count towards what the
  // call keeps.
  std::shared_ptr<MemImage> into(TypedImage<float>::create(Eigen::Vector3i(wide, H, 1), 1));

  bool filtered = false;
  long kept = 0;
  std::thread worker([&] {
    auto inUse = [] {
      // uordblks counts heap bytes in use and hblkhd those in separately mapped blocks, where
      // glibc puts large requests; a frame left behind could lie in either.
      struct mallinfo2 const m = mallinfo2();
      return long(m.uordblks + m.hblkhd);
    };
    long const before = inUse();
    filtered = op.cpuFrame(*frameExpr, into);
    // Both readings are taken inside the thread: its start-up stays out of the difference, and a
    // buffer held in thread-local storage is still there to be counted, while after join() it
    // would be gone.
    kept = inUse() - before;
  });
  worker.join();
  ASSERT_TRUE(filtered);
  // The limit is half a frame, 4 * 256 * 64 / 2 = 32768 bytes. A kept frame of 65536 bytes fails,
  // small leftovers of the allocator or the library pass.
  EXPECT_LT(kept, long(sizeof(float)) * W * H / 2) << "bytes still allocated after the call";

  std::vector<float> padded(std::size_t(wide) * H, 0.f);
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < W; ++x) padded[std::size_t(y) * wide + left + x] = 2.f * input[std::size_t(y) * W + x];
  // With 33 taps the kernel reaches 16 samples to each side, further than the margins of 3 and 5,
  // so a Fourier product that wrapped around the row's ends would show up as an error there.
  std::vector<float> const expected = referenceConvolution(padded, {wide, H, 1}, taps, 33, 1, true, false);
  float const* got = into->typed<float>()->pointer();
  double worst = 0, peak = 0;
  for (std::size_t e = 0; e < expected.size(); ++e) {
    worst = std::max(worst, double(std::abs(got[e] - expected[e])));
    peak = std::max(peak, double(std::abs(expected[e])));
  }
  // The error is measured against the largest expected value, as the rounding of a float Fourier
  // transform grows with the size of the whole signal and not of the single sample.
  EXPECT_LE(worst, 1e-5 * peak);
  EXPECT_GT(peak, 1.0);
}

}  // namespace
}  // namespace Tessarin::CT
