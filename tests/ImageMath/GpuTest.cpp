// GPU evaluation on llvmpipe: one table of expressions evaluated on the CPU and on the GPU for 2-D and 3-D
// images of float, uint16 (plain and with an intensity mapping) and uint8 must agree; in-place assignment;
// declined attempts write nothing.
#include "ImageMathFixtures.h"

#include "GL/GlImage.h"
#include "GL/ImageMathGl.h"
#include "Lib/ImageMath/GlRuntime.h"
#include "support/GlContext.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <thread>

namespace Tessarin::ImageMath::test {
namespace gpu_test {

/// Evaluates an expression into a target either by the CPU path or the GPU entry point.
struct Evaluation {
  // Chooses the path. The table entries don't look at it, so both devices are given the same
  // expression.
  bool gpu = false;
  SharedImage* image = nullptr;
  // Written by the GPU branch alone. The CPU branch checks its own result, and this stays false
  // there.
  bool accepted = false;
  // A template, because every table entry passes an expression of a different type. A
  // std::function can hold the entry, which takes an Evaluation, but it could not hold a callable
  // that accepts any expression.
  template <typename E>
  void operator()(E const& e) {
    ImageLeaf target(*image);
    // The GPU entry point is called directly so that a declined attempt shows up as false. The
    // plain assignment chooses the device itself, so this branch gives a CPU result only while the
    // target has no GPU copy; the test checks that after the run.
    if (gpu) accepted = internal::assignGl(target, *image, e);
    else EXPECT_TRUE((target = e));
  }
};

// The operands shared by all table entries. They have one size within a variant, and the images
// behind them are held by the test while the entries run.
struct Leaves {
  ImageLeaf a, b, c;  // c: three channels
  ImageLeaf border;   // a with clamp-to-border, for blocks
};

// One row of the table. channels is the channel count of the target and has to match what the
// expression in run yields. run is called twice per variant, once for each device.
struct Case {
  char const* name;
  int channels;
  std::function<void(Evaluation&, Leaves const&)> run;
};

// The table is built on the first call and then kept, so references to its rows stay valid across
// the loops of the test.
std::vector<Case> const& cases() {
  static std::vector<Case> const table = {
      {"add", 1, [](Evaluation& r, Leaves const& l) { r(l.a + l.b); }},
      {"subtract", 1, [](Evaluation& r, Leaves const& l) { r(l.a - l.b * 0.5); }},
      {"multiply", 1, [](Evaluation& r, Leaves const& l) { r(l.a * l.b); }},
      {"divide", 1, [](Evaluation& r, Leaves const& l) { r(l.a / l.b * 10.0); }},
      {"pow", 1, [](Evaluation& r, Leaves const& l) { r(l.a.pow(2.0)); }},
      {"min max", 1, [](Evaluation& r, Leaves const& l) { r(l.a.min(l.b) + l.a.max(l.b) * 2.0); }},
      {"comparisons", 1,
       [](Evaluation& r, Leaves const& l) { r((l.a < l.b) + (l.a <= l.b) * 2.0 + (l.a > l.b) + (l.a == l.b) * 4.0 + (l.a != 3.0) * 8.0); }},
      {"logical and", 1, [](Evaluation& r, Leaves const& l) { r(((l.a > 2.0) && (l.b < 5.0)) * 3.0); }},
      {"atan2", 1, [](Evaluation& r, Leaves const& l) { r(atan(l.a, l.b) * 10.0); }},
      {"divide if not zero", 1, [](Evaluation& r, Leaves const& l) { r(divideIfNotZero(l.a * 10.0, l.b - 3.0) + 20.0); }},
      {"unary", 1,
       [](Evaluation& r, Leaves const& l) { r(abs(l.a - l.b) + sqrt(l.a) * 3.0 + log(l.a) + exp(l.b * 0.25) + sign(l.a - 4.0)); }},
      {"sine, negation, square", 1, [](Evaluation& r, Leaves const& l) { r(sin(l.a) * 5.0 + 20.0 - l.b + l.a.pow2()); }},
      {"casts", 1,
       [](Evaluation& r, Leaves const& l) { r((l.a * 0.7).cast<int>() + (l.a - 3.0).cast<bool>() * 10.0 + l.b.cast<float>()); }},
      {"select", 1, [](Evaluation& r, Leaves const& l) { r((l.a > l.b).select(l.a * 2.0, l.b + 1.0)); }},
      {"select constants", 1, [](Evaluation& r, Leaves const& l) { r((l.a > 3.0).select(7.0, 2.0)); }},
      {"clamp", 1, [](Evaluation& r, Leaves const& l) { r(l.a.clamp(2, 5) * 3.0); }},
      {"constant", 1, [](Evaluation& r, Leaves const&) { r(Scalar<double>(2.5) * 2.0); }},
      {"block clamped", 1,
       [](Evaluation& r, Leaves const& l) { r(l.a.block({-1, 1, 0}, l.a.imgDesc().size()) + l.b); }},
      {"block border", 1,
       [](Evaluation& r, Leaves const& l) { r(l.border.block({1, -1, 0}, l.a.imgDesc().size()) * 2.0 + 1.0); }},
      {"channels", 3, [](Evaluation& r, Leaves const& l) { r(l.c * std::vector<float>{1, 2, 3} + l.c.pow2()); }},
      {"channel constant", 3, [](Evaluation& r, Leaves const&) { r(ChannelWiseScalar<double, 3>(Eigen::Vector3d(1, 2, 3)) + 1.0); }},
      {"broadcast", 3, [](Evaluation& r, Leaves const&) { r(Scalar<float>(4.f)); }},
      {"channel folds, views and combinations", 3,
       [](Evaluation& r, Leaves const& l) {
         // One channel from a and two from c make the three channels of the target, and the
         // one-channel length and maximum apply to each of them. Channels 2 and 0 are taken out of
         // order: where c is (1, 2, 3) they are 3 and 1, so ignoring the indices would change the
         // result.
         r(l.c / channelLength(l.c) * 10.0 + combineChannels(l.a, l.c.channels({2, 0})) + channelMax(l.c));
       }},
      {"stash normalisation", 3,
       [](Evaluation& r, Leaves const& l) {
         // v stands for the three channels of c inside the second argument of stash. For c = (1,
         // 2, 3) the length is sqrt(14), so the results are about 12.67, 15.35 and 18.02; the
         // factor and offset keep them distinct after rounding to integers.
         StashVariable<double> v(3);
         r(stash(l.c, v / sqrt(channelSum(v * v))) * 10.0 + 10.0);
       }},
      {"mask leaf", 1,
       [](Evaluation& r, Leaves const& l) {
         // The mask is itself an expression over a one-channel placeholder, here fed with a. A
         // pixel with a = 4 passes and yields 8; one with a = 3 does not and yields b.
         StashVariable<float> v(1);
         auto mask = std::make_shared<OperandMask<decltype(v > 3.0)>>(v > 3.0);
         r(select(MaskLeaf(l.a, mask).cast<bool>(), l.a * 2.0, l.b));
       }},
      {"coordinates projection", 1,
       [](Evaluation& r, Leaves const& l) {
         // The vector reduces the coordinates to a single channel, which the one-channel target
         // needs.
         r(makeCoordinates(*l.a.image(), CoordinateType::Pixel, Eigen::Vector4d(1, 2, 3, 0.5)) + l.a);
       }},
  };
  return table;
}

// Pixel type and size hold for inputs and targets alike. mapped gives the inputs one intensity
// mapping and the targets another, so confusing the two changes the result.
struct Variant {
  PixelType type;
  Eigen::Vector3i size;
  bool mapped;
};

std::string describe(Variant const& v) {
  return std::string(pixelTypeName(v.type)) + (v.mapped ? " mapped " : " ") + std::to_string(v.size[0]) + "x" +
         std::to_string(v.size[1]) + "x" + std::to_string(v.size[2]);
}

class GpuAssign : public Tessarin::Test::GlTest {};

TEST_F(GpuAssign, CpuAndGpuAgreeOnTheTable) {
  // Width and height differ in each row, so swapped axes show up. Image rows of 5 or 3 bytes are
  // no multiple of four, so a texture transfer that assumed GL's default row alignment would shift
  // pixels.
  std::vector<Variant> const variants = {
      {PixelType::Float, {5, 4, 1}, false},  {PixelType::Float, {5, 4, 3}, false},
      {PixelType::UShort, {5, 4, 1}, false}, {PixelType::UShort, {5, 4, 3}, true},
      {PixelType::UByte, {5, 4, 1}, false},  {PixelType::UByte, {3, 4, 3}, false},
  };
  // Values run from 1 to 7 here and from 1 to 5 in fb, so the logarithm and the plain division
  // stay finite. fb does reach 3, for example at (0, 2, 0), which makes the divisor b - 3 zero in
  // the guarded division.
  Fill fa = [](int x, int y, int z, int c) { return 1 + (x + 2 * y + 3 * z + c) % 7; };
  Fill fb = [](int x, int y, int z, int) { return 1 + (3 * x + y + 2 * z) % 5; };
  for (Variant const& v : variants) {
    auto a = makeImage(v.type, v.size, 1, fa);
    auto b = makeImage(v.type, v.size, 1, fb);
    auto c = makeImage(v.type, v.size, 3, fa);
    // With the mapping, stored 1 to 7 read as 1 to 4 and stored 1 to 5 as 1 to 3, so the inputs
    // stay positive and b - 3 still reaches zero.
    if (v.mapped) {
      // Stored s reads as s / 2 + 0.5 (inputs) and values store as (v - 1) * 4 (targets).
      for (auto* img : {a.get(), b.get(), c.get()}) img->setShiftAndScale(-0.5, 2.0);
    }
    // The border leaf reads the same image as a but yields the border colour outside it. The
    // border case shifts by (1, -1), so in a 5 wide image it asks for column 5 and row -1, where a
    // clamped leaf would repeat the edge pixel.
    Leaves leaves{ImageLeaf(*a), ImageLeaf(*b), ImageLeaf(*c), ImageLeaf(*a, false, Nearest, ClampToBorder, {9, 9, 9, 9})};
    for (Case const& k : cases()) {
      SCOPED_TRACE(std::string(k.name) + " on " + describe(v));
      // Fresh targets for each case, so no pixel of an earlier case can pass for a result and the
      // CPU target starts without a GPU copy.
      auto cpu = makeImage(v.type, v.size, k.channels);
      auto gpu = makeImage(v.type, v.size, k.channels);
      if (v.mapped) {
        cpu->setShiftAndScale(1.0, 4.0);
        gpu->setShiftAndScale(1.0, 4.0);
      }
      Evaluation onCpu{false, cpu.get()};
      k.run(onCpu, leaves);
      // Proves that the first run stayed on the CPU. Otherwise the comparison below would set one
      // GPU result against another.
      ASSERT_FALSE(cpu->hasGl());
      Evaluation onGpu{true, gpu.get()};
      // Creates the GPU copy before the run. A target held only on the CPU is declined when the
      // strategy leaves the device open.
      ASSERT_TRUE(gpu->gl());
      k.run(onGpu, leaves);
      ASSERT_TRUE(onGpu.accepted);
      MemImage const* mc = cpu->mem();
      MemImage const* mg = gpu->mem();
      ASSERT_TRUE(mc && mg);
      bool integer = v.type != PixelType::Float;
      int bad = 0;
      for (int z = 0; z < v.size[2]; ++z)
        for (int y = 0; y < v.size[1]; ++y)
          for (int x = 0; x < v.size[0]; ++x)
            for (int ch = 0; ch < k.channels; ++ch) {
              // For float images the tolerance is relative above 1 and absolute below: 5e-4 for a
              // value of 50, 1e-5 for 0.2.
              double e = mc->valueAt(x, y, z, ch), g = mg->valueAt(x, y, z, ch);
              // Integers may round the other way where the single-precision value sits on a half.
              double tolerance = integer ? 1.0 : 1e-5 * std::max(1.0, std::abs(e));
              // The comparison is negated so that a NaN on either side counts as a mismatch. At
              // most three mismatches are reported per case.
              if (!(std::abs(e - g) <= tolerance) && bad++ < 3)
                ADD_FAILURE() << "at " << x << "," << y << "," << z << "," << ch << ": CPU " << e << " GPU " << g;
            }
    }
  }
}

// The target is also an operand, and GL leaves the result undefined when a pass samples the
// texture it renders to.
TEST_F(GpuAssign, InPlaceRendersIntoASecondTexture) {
  // The decimal digits spell out the coordinates, so each pixel is unique and a wrong neighbour is
  // noticed.
  Fill f = [](int x, int y, int z, int) { return x + 10 * y + 100 * z; };
  auto a = makeImage<float>({4, 3, 2}, 1, f);
  auto b = makeImage<float>({4, 3, 2}, 1, f);
  ImageLeaf la(*a), lb(*b);
  ASSERT_TRUE(a->gl());
  // Kept only to compare addresses. The assignment may replace the GPU image, so this pointer must
  // not be followed afterwards.
  GpuImage const* before = a->gpuImage();
  EXPECT_TRUE((la = la * 2.0 + lb.block({1, 0, 0}, {4, 3, 2})));  // GPU: the target has a GPU copy
  EXPECT_NE(a->gpuImage(), before);
  EXPECT_FALSE(a->isMemCurrent());
  // at() goes through mem(), so the CPU copy is brought up to date here, after the check above.
  // The block is clamped at the right edge: at (3, 0, 0) the result is 2 * 3 + 3 = 9.
  for (int z = 0; z < 2; ++z)
    for (int y = 0; y < 3; ++y)
      for (int x = 0; x < 4; ++x) EXPECT_FLOAT_EQ(at(*a, x, y, z), 2 * f(x, y, z, 0) + f(std::min(x + 1, 3), y, z, 0));
}

TEST_F(GpuAssign, SetLevelGoesToTheGpuWhenTheTargetIsThere) {
  auto o0 = makeImage<float>({3, 3, 1}, 1);
  auto o1 = makeImage<float>({3, 3, 1}, 1);
  auto i0 = makeImage<float>({3, 3, 1}, 1, [](int x, int, int, int) { return x; });
  // Only the second output gets a GPU copy, so one assignment has to choose the device separately
  // for each image of the set.
  ASSERT_TRUE(o1->gl());
  auto out = makeSet({o0, o1});
  // The input set has one image for two outputs, and both outputs are expected to be computed from
  // it.
  auto in = makeSet({i0});
  SetLeaf lo(*out), li(*in);
  EXPECT_TRUE((lo = li + 1.0));
  // The location checks come before the pixel reads, because at() calls mem() and would bring the
  // CPU copy up to date.
  EXPECT_FALSE(o0->hasGl());        // CPU
  EXPECT_FALSE(o1->isMemCurrent());  // written on the GPU
  for (auto const& img : {o0, o1}) EXPECT_DOUBLE_EQ(at(*img, 2, 1), 3.0);
}

/// A target whose CPU copy and GPU copy both hold `value`, for checking that nothing was written.
std::shared_ptr<SharedImage> syncedTarget(double value) {
  auto img = makeImage<float>({4, 4, 1}, 1, [=](int, int, int, int) { return value; });
  // Called for its effect: it creates the GPU copy, after which both copies are current.
  // expectUnchanged relies on this.
  img->gl();
  return img;
}

void expectUnchanged(SharedImage& img, double value) {
  // The flags are checked first, since gl() and mem() below may synchronise the copies and hide a
  // change.
  EXPECT_TRUE(img.isMemCurrent());
  EXPECT_TRUE(img.isGlCurrent());
  // Reads the texture itself into a separate image, so a write to the GPU copy is seen even if the
  // CPU copy still holds the old value.
  auto downloaded = img.gl()->toMem();
  ASSERT_TRUE(downloaded);
  EXPECT_EQ(downloaded->valueAt(3, 3), value);
  EXPECT_EQ(img.mem()->valueAt(3, 3), value);
}

TEST_F(GpuAssign, DeclinedAttemptsWriteNothing) {
  auto a = makeImage<float>({4, 4, 1}, 1, [](int x, int, int, int) { return x; });
  auto small = makeImage<float>({2, 2, 1}, 1);
  auto wide = makeImage<std::int32_t>({4, 4, 1}, 1);
  ImageLeaf la(*a), ls(*small), lw(*wide);
  struct Attempt {
    char const* why;
    std::function<bool(ImageLeaf&, SharedImage&)> run;
  };
  std::vector<Attempt> attempts = {
      {"off the GL thread",
       [&](ImageLeaf& t, SharedImage& img) {
         // Starts as true so that the attempt fails the test unless assignGl really returns false.
         // The thread is joined before r is read.
         bool r = true;
         std::thread([&] { r = internal::assignGl(t, img, (la + 1.0).withDeviceStrategy(Gpu)); }).join();
         return r;
       }},
      {"CPU-only operand", [&](ImageLeaf& t, SharedImage& img) { return internal::assignGl(t, img, la + lw); }},
      {"operand of another size", [&](ImageLeaf& t, SharedImage& img) { return internal::assignGl(t, img, la + ls); }},
      {"forced to the CPU",
       [&](ImageLeaf& t, SharedImage& img) { return internal::assignGl(t, img, (la + 1.0).withDeviceStrategy(CpuOnly)); }},
      {"Variable left", [&](ImageLeaf& t, SharedImage& img) { return internal::assignGl(t, img, la + Variable(1)); }},
  };
  for (auto const& attempt : attempts) {
    SCOPED_TRACE(attempt.why);
    // A new target for each attempt, so a stray write by one cannot affect the next.
    auto target = syncedTarget(5.0);
    ImageLeaf t(*target);
    EXPECT_FALSE(attempt.run(t, *target));
    expectUnchanged(*target, 5.0);
  }
  // Strategy Either with a target only on the CPU: declined without creating a GPU copy.
  auto cpuOnly = makeImage<float>({4, 4, 1}, 1);
  ImageLeaf t(*cpuOnly);
  EXPECT_FALSE(internal::assignGl(t, *cpuOnly, la + 1.0));
  EXPECT_FALSE(cpuOnly->hasGl());
}

TEST_F(GpuAssign, ProgramsAreCachedByText) {
  auto a = makeImage<float>({4, 4, 1}, 1);
  auto b = makeImage<float>({4, 4, 1}, 1);
  ImageLeaf la(*a), lb(*b);
  ASSERT_TRUE(a->gl());
  EXPECT_TRUE((la = lb * 3.0 + 1.0));
  // Taken after the first assignment, because programs compiled earlier may already be counted.
  // Only the difference matters.
  std::size_t n = GL::ImageMathGl::cachedPrograms();
  EXPECT_TRUE((la = lb * 4.0 + 2.0));  // the same text, other uniform values
  EXPECT_EQ(GL::ImageMathGl::cachedPrograms(), n);
  // b is zero everywhere, so the second assignment gives 0 * 4 + 2 = 2. A reused program that kept
  // the old uniforms would give 1.
  EXPECT_DOUBLE_EQ(at(*a, 1, 1), 2.0);
}

}  // namespace
}  // namespace Tessarin::ImageMath::test
