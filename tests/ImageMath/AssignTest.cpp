// Assignment: the store conversion, intensity mapping, frame selections, one-image operands over sets,
// device routing, in-place operators, the rejection of unfit operands and how a refusal or a failed job
// reaches the caller through every assignment form.
#include "ImageMathFixtures.h"

#include "Core/Log.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <stdexcept>
#include <type_traits>

namespace Tessarin::ImageMath::test {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Dropping what an assignment returns does not compile (a refusal would pass for a written image).
static_assert(std::is_same_v<decltype(std::declval<SetLeaf&>() = 1.0), Assigned<SetLeaf>>);
static_assert(std::is_same_v<decltype(std::declval<ImageLeaf&>() += 1.0), Assigned<ImageLeaf>>);
static_assert(std::is_convertible_v<Assigned<ImageLeaf>, ImageLeaf&>, "the result is still the target leaf");
static_assert(!std::is_convertible_v<Assigned<ImageLeaf>, bool>, "tested, not silently converted");

/// A CPU element loop that fails the way an allocation inside a job would.
struct ThrowingOp : ImgOps::UnaryImgOpGl {
  std::string evalString(std::string const& a) const override { return a; }
  template <typename A>
  A operator()(A) const {
    throw std::runtime_error("out of memory in the element loop");
  }
};

TEST(Assign, StoreConversionTable) {
  struct Case {
    PixelType type;
    double value, stored;
  } const cases[] = {
      {PixelType::UByte, 2.5, 3},         {PixelType::Byte, -2.5, -3},        {PixelType::UByte, 0.4999, 0},
      {PixelType::UByte, kNaN, 0},        {PixelType::UByte, 300, 255},       {PixelType::UByte, -1, 0},
      {PixelType::Byte, 300, 127},        {PixelType::Byte, -300, -128},      {PixelType::UShort, 70000, 65535},
      {PixelType::Short, -70000, -32768}, {PixelType::Int, 3e10, 2147483647}, {PixelType::Int, kNaN, 0},
      {PixelType::UInt, -5, 0},           {PixelType::UInt, 5e9, 4294967295}, {PixelType::UInt, 2.5, 3},
      {PixelType::Float, 0.1, double(0.1f)}, {PixelType::Double, 0.1, 0.1},   {PixelType::HalfFloat, 0.5, 0.5},
      {PixelType::UByte, 0.49999999999999994, 0},
  };
  for (auto const& c : cases) {
    auto img = makeImage(c.type, {2, 1, 1}, 1);
    ImageLeaf leaf(*img);
    EXPECT_TRUE((leaf = c.value));
    EXPECT_EQ(at(*img, 1), c.stored) << pixelTypeName(c.type) << " " << c.value;
  }
}

TEST(Assign, RawAndMappedValues) {
  auto img = makeImage<float>({2, 1, 1}, 1);
  img->setShiftAndScale(1024, 1);
  ImageLeaf mapped(*img);
  EXPECT_TRUE((mapped = 0.0));
  EXPECT_EQ(at(*img, 0), 1024);
  ImageLeaf raw(*img, true);
  EXPECT_TRUE((raw = 0.0));
  EXPECT_EQ(at(*img, 0), 0);

  // Reading: s / scale - shift unless raw.
  auto src = makeImage<float>({1, 1, 1}, 1, [](int, int, int, int) { return 1500; });
  src->setShiftAndScale(1000, 1);
  auto out = makeImage<float>({1, 1, 1}, 1);
  ImageLeaf o(*out);
  EXPECT_TRUE((o = ImageLeaf(*src)));
  EXPECT_EQ(at(*out, 0), 500);
  EXPECT_TRUE((o = ImageLeaf(*src, true)));
  EXPECT_EQ(at(*out, 0), 1500);

  // A value read and stored with the same mapping comes back as the same stored number.
  src->setShiftAndScale(10, 4);
  auto copy = makeImage<float>({1, 1, 1}, 1);
  copy->setShiftAndScale(10, 4);
  ImageLeaf c(*copy);
  EXPECT_TRUE((c = ImageLeaf(*src)));
  EXPECT_EQ(at(*copy, 0), 1500);
}

TEST(Assign, OnlySelectedFramesAreWritten) {
  std::vector<std::shared_ptr<SharedImage>> frames;
  for (int i = 0; i < 5; ++i) frames.push_back(makeImage<float>({2, 2, 1}, 1));
  auto set = makeSet(frames);
  set->setSelection(Selection({1, 3}));
  SetLeaf leaf(*set);
  EXPECT_TRUE((leaf = 4.0));
  for (int i = 0; i < 5; ++i) EXPECT_EQ(at(*set->get(i), 1, 1), (i == 1 || i == 3) ? 4.0 : 0.0) << i;
  set->setSelection(Selection());
  EXPECT_TRUE((leaf = 2.0));
  for (int i = 0; i < 5; ++i) EXPECT_EQ(at(*set->get(i), 0, 0), 2.0) << i;
}

TEST(Assign, OneImageOperandServesEverySetFrame) {
  auto mask = makeImage<std::uint8_t>({3, 1, 1}, 1, [](int x, int, int, int) { return x; });
  auto one = makeSet({makeImage<float>({3, 1, 1}, 1, [](int, int, int, int) { return 10; })});
  std::vector<std::shared_ptr<SharedImage>> frames;
  for (int i = 0; i < 3; ++i) frames.push_back(makeImage<float>({3, 1, 1}, 1, [i](int, int, int, int) { return i; }));
  auto set = makeSet(frames);
  SetLeaf s(*set);
  auto expr = s + SetLeaf(*one) * Array<SharedImage, std::uint8_t>(*mask);
  EXPECT_EQ(expr.numImgs(), 3);
  EXPECT_TRUE((s = expr));
  for (int i = 0; i < 3; ++i)
    for (int x = 0; x < 3; ++x) EXPECT_EQ(at(*set->get(i), x), i + 10 * x) << i << "," << x;
}

TEST(Assign, RejectsUnfitOperands) {
  Log::ScopedCapture log;
  std::vector<std::shared_ptr<SharedImage>> three, two;
  for (int i = 0; i < 3; ++i) three.push_back(makeImage<float>({2, 1, 1}, 1));
  for (int i = 0; i < 2; ++i) two.push_back(makeImage<float>({2, 1, 1}, 1, [](int, int, int, int) { return 1; }));
  auto target = makeSet(three);
  auto operand = makeSet(two);
  SetLeaf t(*target);
  EXPECT_FALSE(t.assign(SetLeaf(*operand) + 1.0));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(at(*target->get(i), 0), 0.0);
  EXPECT_TRUE(log->containsText("operand set holds 2 images"));

  // A smaller operand is not read past its end.
  auto small = makeImage<float>({1, 1, 1}, 1, [](int, int, int, int) { return 5; });
  auto big = makeImage<float>({4, 4, 1}, 1);
  ImageLeaf b(*big);
  EXPECT_FALSE(b.assign(ImageLeaf(*small) * 2.0));
  EXPECT_EQ(at(*big, 0), 0.0);
  EXPECT_TRUE(log->containsText("smaller than the target"));

  // A run-time-typed operand of another pixel type than the target has no memory of that type.
  auto bytes = makeImage<std::uint8_t>({4, 4, 1}, 1, [](int, int, int, int) { return 3; });
  EXPECT_FALSE(b.assign(ImageLeaf(*bytes) + 1.0));
  EXPECT_EQ(at(*big, 0), 0.0);
  EXPECT_TRUE(log->containsText("no CPU copy of pixel type"));
  // With its pixel type fixed it is read as what it is.
  EXPECT_TRUE(b.assign(Array<SharedImage, std::uint8_t>(*bytes) + 1.0));
  EXPECT_EQ(at(*big, 0), 4.0);

  // The refusal reaches code that knows the expression only by its type-erased form.
  auto erased = (SetLeaf(*operand) + 1.0).uniquePolyWrapper();
  SetLeaf again(*target);
  EXPECT_FALSE(erased->eval(again));
  auto same = makeSet(three);
  auto fits = (SetLeaf(*same) + 1.0).uniquePolyWrapper();
  EXPECT_TRUE(fits->eval(again));
  EXPECT_EQ(at(*target->get(2), 0), 1.0);
}

TEST(Assign, EveryFormReportsARefusal) {
  // Each form assigns an operand set of 2 images to a target of 3 (or an image smaller than its target):
  // the engine refuses, and the result the caller holds says so; the target is left as it was.
  std::vector<std::shared_ptr<SharedImage>> three, two;
  for (int i = 0; i < 3; ++i) three.push_back(makeImage<float>({2, 1, 1}, 2, [](int, int, int, int) { return 5; }));
  for (int i = 0; i < 2; ++i) two.push_back(makeImage<float>({2, 1, 1}, 2, [](int, int, int, int) { return 1; }));
  auto target = makeSet(three);
  auto operand = makeSet(two);
  auto small = makeImage<float>({1, 1, 1}, 2, [](int, int, int, int) { return 1; });
  auto bytes = makeImage<std::uint8_t>({2, 1, 1}, 2, [](int, int, int, int) { return 1; });
  SetLeaf t(*target), o(*operand);
  ImageLeaf image(*three[0]), tiny(*small), byteLeaf(*bytes);
  Array<TypedImage<float>, float> memory(*three[1]->typedMem<float>());
  Array<TypedImage<float> const, float> smallMemory(*small->typedMem<float>());
  struct Case {
    char const* form;
    std::function<bool()> refused, fits;
  } const cases[] = {
      {"set =", [&] { return bool(t = o * 2.0); }, [&] { return bool(t = t * 1.0); }},
      {"set +=", [&] { return bool(t += o); }, [&] { return bool(t += 0.0); }},
      {"set -=", [&] { return bool(t -= o); }, [&] { return bool(t -= 0.0); }},
      {"set *=", [&] { return bool(t *= o); }, [&] { return bool(t *= 1.0); }},
      {"image =", [&] { return bool(image = tiny + 1.0); }, [&] { return bool(image = image + 0.0); }},
      {"image *=", [&] { return bool(image *= tiny); }, [&] { return bool(image *= 1.0); }},
      {"memory =", [&] { return bool(memory = smallMemory * 2.0); }, [&] { return bool(memory = memory * 1.0); }},
      {"set view =", [&] { return bool(t.channels({1}) = o.channels({0})); },
       [&] { return bool(t.channels({1}) = 5.0); }},
      {"set view +=", [&] { return bool(t.channels({0}) += o.channels({1})); },
       [&] { return bool(t.channels({0}) += Scalar<double>(0.0)); }},
      // A run-time-typed operand of another pixel type than the target.
      {"image view =", [&] { return bool(image.channels({1}) = byteLeaf.channels({0})); },
       [&] { return bool(image.channels({1}) = 5.0); }},
      {"invalid view =", [&] { return bool(t.channels({2}) = 1.0); }, [&] { return bool(t.channels({0}) = 5.0); }},
  };
  for (auto const& c : cases) {
    Log::ScopedCapture log;
    EXPECT_FALSE(c.refused()) << c.form;
    EXPECT_TRUE(log->containsText("rejected") || log->containsText("refused")) << c.form;
    for (int i = 0; i < 3; ++i)
      for (int ch = 0; ch < 2; ++ch) EXPECT_EQ(at(*three[i], 0, 0, 0, ch), 5.0) << c.form << " image " << i;
    EXPECT_TRUE(c.fits()) << c.form;
  }
  // What callers rely on stays: the result of an assignment is the target leaf.
  auto result = (t = 5.0);
  EXPECT_TRUE(result.ok());
  EXPECT_EQ(&result.leaf(), &t);
  SetLeaf& same = t = 5.0;
  EXPECT_EQ(&same, &t);
}

TEST(Assign, AJobThatThrowsFailsTheAssignment) {
  // Three CPU frames, each a job on the pool: the job of every frame throws. The exception is caught on the
  // pool thread and logged; the assignment must not then report the frames as written.
  std::vector<std::shared_ptr<SharedImage>> frames;
  for (int i = 0; i < 3; ++i) frames.push_back(makeImage<float>({4, 2, 1}, 2, [](int, int, int, int) { return 7; }));
  auto set = makeSet(frames);
  SetLeaf t(*set);
  struct Case {
    char const* form;
    std::function<bool()> run;
  } const cases[] = {
      {"assign()", [&] { return t.assign(t.unary<ThrowingOp>()); }},
      {"operator=", [&] { return bool(t = t.unary<ThrowingOp>() + 1.0); }},
      {"operator+=", [&] { return bool(t += t.unary<ThrowingOp>()); }},
      {"channel view", [&] { return bool(t.channels({1}) = t.channels({0}).unary<ThrowingOp>()); }},
  };
  for (auto const& c : cases) {
    Log::ScopedCapture log;
    EXPECT_FALSE(c.run()) << c.form;
    EXPECT_TRUE(log->containsText("out of memory in the element loop")) << c.form;
  }
  // A job that does not throw still reports success.
  EXPECT_TRUE(t.assign(t + 1.0));
  EXPECT_EQ(at(*frames[2], 3, 1, 0, 1), 8.0);
}

TEST(Assign, InPlaceOperators) {
  auto a = makeImage<float>({3, 2, 1}, 1, [](int x, int y, int, int) { return x + 10 * y; });
  auto b = makeImage<float>({3, 2, 1}, 1, [](int x, int, int, int) { return x; });
  ImageLeaf la(*a), lb(*b);
  EXPECT_TRUE((la += lb));
  EXPECT_EQ(at(*a, 2, 1), 14);
  EXPECT_TRUE((la -= 1.0));
  EXPECT_EQ(at(*a, 2, 1), 13);
  EXPECT_TRUE((la *= 0.5));
  EXPECT_EQ(at(*a, 2, 1), 6.5);
  auto u = makeImage<std::uint8_t>({1, 1, 1}, 1, [](int, int, int, int) { return 5; });
  ImageLeaf lu(*u);
  EXPECT_TRUE((lu *= 0.5));  // 2.5 rounds half away from zero
  EXPECT_EQ(at(*u, 0), 3);
}

TEST(Assign, SerialAndParallelSlicesAgree) {
  for (int slices : {8, 9, 17}) {
    auto a = makeImage<float>({3, 2, slices}, 2, [](int x, int y, int z, int c) { return x + 3 * y + 7 * z + 100 * c; });
    auto out = makeImage<float>({3, 2, slices}, 2);
    ImageLeaf lo(*out);
    EXPECT_TRUE((lo = ImageLeaf(*a) * 2.0));
    for (int z = 0; z < slices; ++z)
      for (int c = 0; c < 2; ++c) EXPECT_EQ(at(*out, 2, 1, z, c), 2 * (2 + 3 + 7 * z + 100 * c));
  }
}

TEST(Assign, HalfFloatImages) {
  auto h = makeImage<half>({2, 1, 1}, 1, [](int x, int, int, int) { return x + 0.25; });
  auto out = makeImage<half>({2, 1, 1}, 1);
  ImageLeaf lo(*out);
  EXPECT_TRUE((lo = ImageLeaf(*h) * 2.0));
  EXPECT_EQ(at(*out, 1), 2.5);
}

TEST(Assign, Routing) {
  auto plain = makeImage<float>({2, 2, 1}, 1);
  auto wide = makeImage<float>({2, 2, 1}, 5);
  ImageLeaf p(*plain), w(*wide);
  // Without a GPU copy Either stays on the CPU; Gpu goes to the GPU path (which falls back by itself).
  EXPECT_FALSE(internal::routesToGpu(p, p + 1.0));
  EXPECT_TRUE(internal::routesToGpu(p, (p + 1.0).withDeviceStrategy(Gpu)));
  // A 5-channel target is CPU only whatever the expression says.
  EXPECT_FALSE(internal::routesToGpu(w, Scalar<double>(1).withDeviceStrategy(Gpu)));
  // A forced GPU evaluation that the GPU declines is still computed, by the CPU.
  EXPECT_TRUE((p = (Scalar<double>(3.0) + 0.0).withDeviceStrategy(Gpu)));
  EXPECT_EQ(at(*plain, 1, 1), 3.0);
}

TEST(Assign, MarksTheCpuCopyDirtyOnlyWhenWritten) {
  auto img = makeImage<float>({2, 1, 1}, 1);
  ImageLeaf leaf(*img);
  EXPECT_TRUE((leaf = 1.0));
  EXPECT_TRUE(img->isMemCurrent());
  EXPECT_EQ(at(*img, 0), 1.0);
}

}  // namespace
}  // namespace Tessarin::ImageMath::test
