// GPU reductions on llvmpipe: one table of reductions over expressions, run through the public builders on
// images without GPU copies (CPU) and with them (GPU), must agree, positions and ties included; NaN is
// treated as on the CPU; declined attempts write nothing; sets with frames on both sides combine right.
#include "ImageMathFixtures.h"

#include "GL/ImageMathGl.h"
#include "GL/ImageMathGlInternal.h"
#include "Lib/ImageMath/GlRuntime.h"
#include "support/GlContext.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <functional>
#include <limits>
#include <thread>

namespace Tessarin::ImageMath::test {
namespace gpu_reduction_test {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kMax = std::numeric_limits<double>::max();

/// Routes the runtime's GPU reductions through the real reducer and counts the ones it took, so a test
/// knows the GPU did the work rather than a silent CPU fallback. The plain hooks come back afterwards.
class ReducerSpy {
public:
  ReducerSpy() {
    s_accepted = 0;
    internal::setGlReducer(&spy);
  }
  ~ReducerSpy() { GL::ImageMathGl::install(); }
  ReducerSpy(ReducerSpy const&) = delete;
  ReducerSpy& operator=(ReducerSpy const&) = delete;
  int taken() const { return s_accepted.exchange(0); }

private:
  static bool spy(internal::GlExprInterface const& expr, char const* op, Eigen::VectorXd& result,
                  std::vector<Eigen::Vector4i>* positions) {
    bool ok = GL::ImageMathGl::detail::reduce(expr, op, result, positions);
    if (ok) ++s_accepted;
    return ok;
  }
  static inline std::atomic<int> s_accepted{0};
};

struct Outcome {
  Eigen::VectorXd values;
  std::vector<Eigen::Vector4i> positions;
};

struct Leaves {
  ImageLeaf a, b, c;  // c: three channels
};

struct Case {
  char const* name;
  std::function<Outcome(Leaves const&)> run;
};

std::vector<Case> const& cases() {
  // Values stay exact in single precision where positions are asked, so ties must break the same way.
  static std::vector<Case> const table = {
      {"sum", [](Leaves const& l) { return Outcome{(l.a * l.b - 3.0).sum(), {}}; }},
      {"mean", [](Leaves const& l) { return Outcome{(l.a + l.b * 0.5).mean(), {}}; }},
      {"l1 norm", [](Leaves const& l) { return Outcome{(l.a - l.b * 2.0).l1Norm(), {}}; }},
      {"squared l2 norm", [](Leaves const& l) { return Outcome{(l.a - l.b).squaredl2Norm(), {}}; }},
      {"transcendental sum", [](Leaves const& l) { return Outcome{(sqrt(l.a) + sin(l.b)).sum(), {}}; }},
      {"min", [](Leaves const& l) { return Outcome{(l.a - l.b).min(), {}}; }},
      {"max", [](Leaves const& l) { return Outcome{(l.a * l.b).max(), {}}; }},
      {"min with positions",
       [](Leaves const& l) {
         Outcome o;
         o.values = (l.a - l.b).min(&o.positions);
         return o;
       }},
      {"max with positions",
       [](Leaves const& l) {
         Outcome o;
         o.values = (l.a * l.b).max(&o.positions);
         return o;
       }},
      {"three channels, sum", [](Leaves const& l) { return Outcome{(l.c * std::vector<float>{1, 2, 3}).sum(), {}}; }},
      {"three channels, min with positions",
       [](Leaves const& l) {
         Outcome o;
         o.values = (l.c * std::vector<float>{1, -2, 3}).min(&o.positions);
         return o;
       }},
  };
  return table;
}

struct Variant {
  PixelType type;
  Eigen::Vector3i size;
  bool mapped;
};

struct Images {
  std::shared_ptr<SharedImage> a, b, c;
  Leaves leaves() const { return {ImageLeaf(*a), ImageLeaf(*b), ImageLeaf(*c)}; }
};

Images makeImages(Variant const& v, bool onGpu) {
  Fill fa = [](int x, int y, int z, int c) { return 1 + (x + 2 * y + 3 * z + c) % 7; };
  Fill fb = [](int x, int y, int z, int) { return 1 + (3 * x + y + 2 * z) % 5; };
  Images i{makeImage(v.type, v.size, 1, fa), makeImage(v.type, v.size, 1, fb), makeImage(v.type, v.size, 3, fa)};
  for (auto* img : {i.a.get(), i.b.get(), i.c.get()}) {
    if (v.mapped) img->setShiftAndScale(-0.5, 2.0);  // stored s reads as s / 2 + 0.5
    if (onGpu) img->gl();
  }
  return i;
}

std::string describe(Variant const& v) {
  return std::string(pixelTypeName(v.type)) + (v.mapped ? " mapped " : " ") + std::to_string(v.size[0]) + "x" +
         std::to_string(v.size[1]) + "x" + std::to_string(v.size[2]);
}

void expectSame(Outcome const& cpu, Outcome const& gpu) {
  ASSERT_EQ(cpu.values.size(), gpu.values.size());
  for (Eigen::Index k = 0; k < cpu.values.size(); ++k)
    EXPECT_NEAR(gpu.values[k], cpu.values[k], 1e-5 * std::max(1.0, std::abs(cpu.values[k]))) << "channel " << k;
  EXPECT_EQ(gpu.positions, cpu.positions);
}

class GpuReduction : public Tessarin::Test::GlTest {};

TEST_F(GpuReduction, CpuAndGpuAgreeOnTheTable) {
  std::vector<Variant> const variants = {
      {PixelType::Float, {5, 4, 1}, false},  {PixelType::Float, {5, 4, 3}, false},
      {PixelType::UShort, {5, 4, 1}, false}, {PixelType::UShort, {5, 4, 3}, true},
      {PixelType::UByte, {5, 4, 1}, false},  {PixelType::UByte, {3, 4, 3}, false},
      {PixelType::Float, {48, 32, 24}, false},  // enough pixels for the multi-threaded folds
  };
  ReducerSpy spy;
  for (Variant const& v : variants) {
    Images onCpu = makeImages(v, false), onGpu = makeImages(v, true);
    for (Case const& k : cases()) {
      SCOPED_TRACE(std::string(k.name) + " on " + describe(v));
      Outcome cpu = k.run(onCpu.leaves());
      ASSERT_EQ(spy.taken(), 0);
      Outcome gpu = k.run(onGpu.leaves());
      ASSERT_EQ(spy.taken(), 1);
      expectSame(cpu, gpu);
    }
  }
}

TEST_F(GpuReduction, NaNAsOnTheCpu) {
  // A NaN is never an extreme but makes a sum NaN; a channel of NaN only keeps the neutral value and
  // reports no position.
  auto img = makeImage<float>({4, 3, 2}, 2, [](int x, int y, int z, int c) {
    if (c == 1 || (x == 1 && y == 1)) return kNaN;
    return double(x - y + z);
  });
  ImageLeaf leaf(*img);
  ASSERT_TRUE(img->gl());
  ReducerSpy spy;
  Outcome mn, mx;
  mn.values = (leaf * 2.0).min(&mn.positions);
  mx.values = (leaf * 2.0).max(&mx.positions);
  Eigen::VectorXd sum = leaf.sum(), plainMin = leaf.min();
  ASSERT_EQ(spy.taken(), 4);
  EXPECT_EQ(mn.values, Eigen::Vector2d(-4, kMax));
  EXPECT_EQ(mn.positions, (std::vector<Eigen::Vector4i>{{0, 2, 0, 0}, {-1, -1, -1, -1}}));
  EXPECT_EQ(mx.values, Eigen::Vector2d(8, -kMax));
  EXPECT_EQ(mx.positions, (std::vector<Eigen::Vector4i>{{3, 0, 1, 0}, {-1, -1, -1, -1}}));
  EXPECT_TRUE(std::isnan(sum[0]) && std::isnan(sum[1]));
  EXPECT_EQ(plainMin, Eigen::Vector2d(-2, kMax));
}

TEST_F(GpuReduction, DeclinedAttemptsWriteNothing) {
  Fill f = [](int x, int y, int, int) { return x + y; };
  auto a = makeImage<float>({4, 4, 1}, 1, f);
  auto onCpu = makeImage<float>({4, 4, 1}, 1, f);
  auto bytes = makeImage<std::uint8_t>({4, 4, 1}, 1, f);
  auto small = makeImage<float>({2, 2, 1}, 1, f);
  auto wide = makeImage<std::int32_t>({4, 4, 1}, 1, f);
  for (auto* img : {a.get(), bytes.get(), small.get()}) ASSERT_TRUE(img->gl());
  ImageLeaf la(*a), lc(*onCpu), lb(*bytes), ls(*small), lw(*wide);
  struct Attempt {
    char const* why;
    std::function<bool(Eigen::VectorXd&, std::vector<Eigen::Vector4i>*)> run;
  };
  std::vector<Attempt> attempts = {
      {"off the GL thread",
       [&](Eigen::VectorXd& r, std::vector<Eigen::Vector4i>* p) {
         bool taken = true;
         std::thread([&] { taken = internal::reduceGl((la + 1.0).withDeviceStrategy(Gpu), "min", r, p); }).join();
         return taken;
       }},
      {"CPU-only operand", [&](auto& r, auto* p) { return internal::reduceGl(la + lw, "min", r, p); }},
      {"forced to the CPU",
       [&](auto& r, auto* p) { return internal::reduceGl(la.withDeviceStrategy(CpuOnly), "min", r, p); }},
      {"operand not on the GPU", [&](auto& r, auto* p) { return internal::reduceGl(la + lc, "min", r, p); }},
      {"run-time types differ", [&](auto& r, auto* p) { return internal::reduceGl(la + lb, "min", r, p); }},
      {"operand of another size", [&](auto& r, auto* p) { return internal::reduceGl(la + ls, "min", r, p); }},
      {"Variable left", [&](auto& r, auto* p) { return internal::reduceGl(la + Variable(1), "min", r, p); }},
      {"unknown operation", [&](auto& r, auto* p) { return internal::reduceGl(la, "product", r, p); }},
  };
  for (Attempt const& attempt : attempts) {
    SCOPED_TRACE(attempt.why);
    Eigen::VectorXd result = Eigen::Vector2d(7, 7);
    std::vector<Eigen::Vector4i> positions{Eigen::Vector4i(1, 2, 3, 4)};
    EXPECT_FALSE(attempt.run(result, &positions));
    EXPECT_EQ(result, Eigen::Vector2d(7, 7));
    EXPECT_EQ(positions, std::vector<Eigen::Vector4i>{Eigen::Vector4i(1, 2, 3, 4)});
  }
  EXPECT_FALSE(onCpu->hasGl());  // an Either tree does not upload
  // The declined trees still reduce, on the CPU.
  EXPECT_EQ((la + lc).sum()[0], 2 * 48.0);
}

TEST_F(GpuReduction, SetWithFramesOnBothSides) {
  // Frame i holds x + y + 10 i, except that frames 1 and 3 share the set's maximum 100 at different pixels
  // and frames 0 and 2 its minimum -5. Frames 1 and 2 are on the GPU, so each tie has a frame on either
  // side, and the lower frame wins it.
  std::vector<std::shared_ptr<SharedImage>> frames;
  for (int i = 0; i < 4; ++i)
    frames.push_back(makeImage<float>({5, 3, 2}, 1, [i](int x, int y, int z, int) {
      if (i % 2 == 1 && x == i && y == 2 - i / 2 && z == 1) return 100.0;
      if (i % 2 == 0 && x == 4 - i && y == 1 && z == 0) return -5.0;
      return double(x + y + 10 * i);
    }));
  double expectedSum = 0;
  for (int i = 0; i < 4; ++i) {
    Eigen::VectorXd s = ImageLeaf(*frames[i]).sum();  // CPU: no frame is on the GPU yet
    expectedSum += s[0];
  }
  ASSERT_TRUE(frames[1]->gl() && frames[2]->gl());
  auto set = makeSet(frames);
  SetLeaf leaf(*set);
  ReducerSpy spy;

  EXPECT_DOUBLE_EQ(leaf.sum()[0], expectedSum);
  EXPECT_EQ(spy.taken(), 2);
  std::vector<Eigen::Vector4i> pos;
  EXPECT_EQ(leaf.max(&pos)[0], 100);
  EXPECT_EQ(leaf.min(&pos)[0], -5);
  EXPECT_EQ(spy.taken(), 4);
  EXPECT_EQ(pos, (std::vector<Eigen::Vector4i>{{1, 2, 1, 1}, {4, 1, 0, 0}}));

  // Forcing the GPU takes every frame there, uploading the others, with the same answer.
  pos.clear();
  EXPECT_EQ(leaf.withDeviceStrategy(Gpu).max(&pos)[0], 100);
  EXPECT_EQ(spy.taken(), 4);
  EXPECT_EQ(pos, std::vector<Eigen::Vector4i>{Eigen::Vector4i(1, 2, 1, 1)});
}

}  // namespace
}  // namespace Tessarin::ImageMath::test
