// Image sets through NRRD, MetaImage and the native file: pixels, descriptor and pose of every
// frame come back; bad saves and loads leave files and targets as they were.
#include "IoTestSupport.h"

#include "Lib/IO/Compression.h"
#include "Lib/IO/ImageFile.h"
#include "Lib/SharedImageSet.h"

#include "Core/Log.h"

#include <Eigen/Geometry>

#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>

namespace Tessarin::IO {
namespace {

using test::TempDir;

std::unique_ptr<SharedImageSet> makeSet(PixelType type, Eigen::Vector3i size, int channels, int frames,
                                        Eigen::Matrix4d const& pose) {
  auto set = std::make_unique<SharedImageSet>();
  for (int f = 0; f < frames; ++f) {
    ImageDescriptor d(type, size, channels);
    d.setSpacing({0.5, 0.75, 2.0}, true);
    auto mem = MemImage::create(d);
    auto bytes = test::pattern(mem->byteSize(), f + 3);
    if (type == PixelType::HalfFloat) {
      // Half values that survive the trip through float exactly (no NaN payload games).
      auto* p = static_cast<half*>(mem->data());
      for (std::size_t e = 0; e < mem->elementCount(); ++e) p[e] = half(static_cast<float>(bytes[e]) / 8.0f);
    } else {
      std::memcpy(mem->data(), bytes.data(), bytes.size());
    }
    auto image = std::make_shared<SharedImage>(std::move(mem));
    image->setMatrixToWorld(pose);
    set->add(std::move(image));
  }
  return set;
}

Eigen::Matrix4d pose() {
  Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
  m.topLeftCorner<3, 3>() = Eigen::AngleAxisd(-0.7, Eigen::Vector3d(0.2, -1, 0.4).normalized()).toRotationMatrix();
  m.topRightCorner<3, 1>() = Eigen::Vector3d(10, -20.5, 3.25);
  return m;
}

class ImageSetRoundTrip : public ::testing::TestWithParam<std::string> {};

TEST_P(ImageSetRoundTrip, EveryPixelTypeComesBackInPlace) {
  TempDir dir;
  std::string path = dir.file("set" + GetParam());
  bool native = formatFromPath(path) == ImageFormat::Native;
  struct Shape {
    Eigen::Vector3i size;
    int channels, frames;
  };
  Shape const shapes[] = {{{6, 5, 1}, 1, 1}, {{4, 3, 5}, 2, 1}, {{3, 4, 1}, 3, 4}, {{3, 2, 2}, 1, 3}};
  for (PixelType type : kAllPixelTypes)
    for (Shape const& shape : shapes) {
      SCOPED_TRACE(std::string(pixelTypeName(type)) + " " + std::to_string(shape.size.z()) + " slices, " +
                   std::to_string(shape.frames) + " frames");
      auto set = makeSet(type, shape.size, shape.channels, shape.frames, pose());
      IoResult saved = saveImageSet(*set, path);
      ASSERT_TRUE(saved.ok) << saved.message;
      IoResult result;
      auto loaded = loadImageSet(path, &result);
      ASSERT_TRUE(loaded) << result.message;
      ASSERT_EQ(loaded->size(), set->size());
      for (int f = 0; f < set->size(); ++f) {
        MemImage const* a = set->mem(f);
        MemImage const* b = loaded->mem(f);
        // Half float leaves through the file formats as float, with the same values.
        PixelType expected = type == PixelType::HalfFloat && !native ? PixelType::Float : type;
        EXPECT_EQ(b->type(), expected);
        EXPECT_EQ(b->size(), a->size());
        EXPECT_EQ(b->channels(), a->channels());
        EXPECT_TRUE(b->descriptor().spacing().head(shape.size.z() > 1 ? 3 : 2)
                        .isApprox(a->descriptor().spacing().head(shape.size.z() > 1 ? 3 : 2), 1e-12));
        if (expected == type) {
          EXPECT_EQ(std::memcmp(a->data(), b->data(), a->byteSize()), 0);
        } else {
          for (std::size_t e = 0; e < a->elementCount(); ++e) ASSERT_EQ(a->elementAsDouble(e), b->elementAsDouble(e));
        }
        // The same world position for every pixel corner.
        Eigen::Matrix4d pa = set->get(f)->pixelToWorldMatrix();
        Eigen::Matrix4d pb = loaded->get(f)->pixelToWorldMatrix();
        if (shape.size.z() == 1) {
          pa.col(2).setZero();
          pb.col(2).setZero();
        }
        EXPECT_TRUE(pa.isApprox(pb, 1e-12)) << pa << "\n\n" << pb;
      }
    }
}

INSTANTIATE_TEST_SUITE_P(Formats, ImageSetRoundTrip, ::testing::Values(".nrrd", ".nhdr", ".mhd", ".mha", ".tsr"),
                         [](auto const& info) { return info.param.substr(1); });

TEST(ImageFile, ShiftOfTheNrrdGridMatchesTheHostMatrix) {
  // A 3x3 identity-oriented image at origin (1, 2, 3) with spacing 2: its centre is at (3, 4, 3).
  TempDir dir;
  test::writeText(dir.file("a.nrrd"), std::string("NRRD0004\ntype: uint8\ndimension: 2\nspace: LPS\nsizes: 3 3\n"
                                                  "space directions: (2,0,0) (0,2,0)\nspace origin: (1,2,3)\n"
                                                  "encoding: raw\n\n") +
                                          std::string(9, 'x'));
  auto set = loadImageSet(dir.file("a.nrrd"));
  ASSERT_TRUE(set);
  EXPECT_EQ(set->name(), "a");
  EXPECT_TRUE((set->get(0)->matrixToWorld().topRightCorner<3, 1>().isApprox(Eigen::Vector3d(3, 4, 3))));
  EXPECT_EQ(set->get(0)->descriptor().spacing().head<2>(), Eigen::Vector2d(2, 2));
  EXPECT_TRUE(set->get(0)->descriptor().isMetric());
}

TEST(ImageFile, FailedSaveLeavesThePreviousFile) {
  TempDir dir;
  std::string path = dir.file("keep.nrrd");
  auto good = makeSet(PixelType::UByte, {2, 2, 1}, 1, 1, Eigen::Matrix4d::Identity());
  ASSERT_TRUE(saveImageSet(*good, path).ok);
  auto before = test::readBytes(path);

  // Frames of different sizes cannot share one NRRD file.
  auto mixed = makeSet(PixelType::UByte, {2, 2, 1}, 1, 1, Eigen::Matrix4d::Identity());
  mixed->add(std::shared_ptr<Image>(MemImage::create(ImageDescriptor(PixelType::UByte, 3, 3))));
  Log::ScopedCapture capture;
  IoResult result = saveImageSet(*mixed, path);
  EXPECT_FALSE(result.ok);
  EXPECT_NE(result.message.find("frame 1 differs"), std::string::npos) << result.message;
  EXPECT_EQ(test::readBytes(path), before);
  EXPECT_EQ(dir.entries().size(), 1u);
}

TEST(ImageFile, FailedLoadGivesNothing) {
  TempDir dir;
  test::writeText(dir.file("t.mha"), "NDims = 2\nDimSize = 4 4\nElementType = MET_FLOAT\nElementDataFile = LOCAL\nabc");
  Log::ScopedCapture capture;
  IoResult result;
  EXPECT_EQ(loadImageSet(dir.file("t.mha"), &result), nullptr);
  EXPECT_NE(result.message.find("data is truncated"), std::string::npos);
  EXPECT_TRUE(capture->contains(Log::Error, "IO.MetaImage", "t.mha"));
  EXPECT_EQ(loadImageSet(dir.file("t.png"), &result), nullptr);
  EXPECT_NE(result.message.find("unknown image file extension"), std::string::npos);
}

TEST(ImageFile, UnwritableFolderIsAClearError) {
  auto set = makeSet(PixelType::UByte, {2, 2, 1}, 1, 1, Eigen::Matrix4d::Identity());
  Log::ScopedCapture capture;
  IoResult result = saveImageSet(*set, "/nonexistent-folder/x.mhd");
  EXPECT_FALSE(result.ok);
  EXPECT_NE(result.message.find("/nonexistent-folder/x.mhd"), std::string::npos) << result.message;
}

}  // namespace
}  // namespace Tessarin::IO

namespace Tessarin::IO {
namespace {

// A gzip NRRD or compressed MetaImage whose stream is garbage, declaring 2 GiB of pixels behind 2.5 MB of
// bytes (within deflate's ratio, so the size check passes): the load fails naming the corrupt stream, without
// ever allocating the declared size. The child process that loads it may map only 256 MiB more than it has.
TEST(ImageFileLoad, AGarbageCompressedStreamFailsBeforeTheDeclaredSizeIsAllocated) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the address sanitizer reserves more address space than the limit allows";
#endif
  TempDir dir;
  std::vector<std::uint8_t> garbage = test::pattern(2500000, 7);
  std::string const declared = "sizes: 1024 1024 512\n";  // float: 2 GiB
  std::string gzip(garbage.begin(), garbage.end());
  gzip.replace(0, 10, std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03", 10));  // a gzip header, then garbage
  std::string zlib(garbage.begin(), garbage.end());
  zlib.replace(0, 2, "\x78\x9c");
  // A stream that starts valid: 256 KiB of real gzip, then 1.1 MB of garbage, declaring 1 GiB.
  std::string validStart;
  {
    DeflateWriter writer([&](void const* d, std::size_t n) {
      validStart.append(static_cast<char const*>(d), n);
      return true;
    }, DeflateWriter::Format::Gzip);
    std::vector<std::uint8_t> const pixels = test::pattern(600000, 11);
    ASSERT_TRUE(writer.write(pixels.data(), pixels.size()));
    ASSERT_GE(validStart.size(), 256u << 10);
    validStart.resize(256u << 10);
    std::vector<std::uint8_t> const tail = test::pattern(1100000, 9);
    validStart.append(tail.begin(), tail.end());
  }
  struct Case {
    char const* name;
    std::string text;
  };
  for (auto const& c : std::vector<Case>{
           {"a.nrrd", "NRRD0004\ntype: float\ndimension: 3\n" + declared + "encoding: gzip\n\n" + gzip},
           {"valid-start.nrrd", "NRRD0004\ntype: float\ndimension: 3\nsizes: 512 512 1024\nencoding: gzip\n\n" + validStart},
           {"a.mha", "ObjectType = Image\nNDims = 3\nDimSize = 1024 1024 512\nElementType = MET_FLOAT\n"
                     "CompressedData = True\nCompressedDataSize = " + std::to_string(zlib.size()) +
                     "\nElementDataFile = LOCAL\n" + zlib}}) {
    SCOPED_TRACE(c.name);
    std::string const path = dir.file(c.name);
    test::writeText(path, c.text);
    EXPECT_EXIT(
        {
          rlimit limit{};
          std::ifstream status("/proc/self/statm");
          std::size_t pages = 0;
          status >> pages;
          limit.rlim_cur = limit.rlim_max = pages * static_cast<std::size_t>(sysconf(_SC_PAGESIZE)) + (256u << 20);
          setrlimit(RLIMIT_AS, &limit);
          IoResult result;
          auto set = loadImageSet(path, &result);
          bool const named = !set && result.message.find("corrupt compressed data") != std::string::npos &&
                             result.message.find(path) != std::string::npos;
          std::fprintf(stderr, "%s\n", result.message.c_str());
          std::_Exit(named ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
  }
}

// A stream that compresses far past the ratio the reader trusts up front (4 MiB of mostly zeros in a few KB)
// is inflated ahead to its end before the frame is allocated, and still loads every value in place.
TEST(ImageFileLoad, AHighlyCompressedStreamLoadsWhole) {
  TempDir dir;
  auto set = std::make_unique<SharedImageSet>();
  auto mem = MemImage::create(ImageDescriptor(PixelType::Float, Eigen::Vector3i(128, 128, 64), 1));
  auto* values = static_cast<float*>(mem->data());
  for (std::size_t i = 0; i < mem->elementCount(); i += 99991) values[i] = float(i);
  values[mem->elementCount() - 1] = -1.5f;
  set->add(std::make_shared<SharedImage>(mem->clone()));
  for (char const* name : {"z.nrrd", "z.mha"}) {
    SCOPED_TRACE(name);
    SaveOptions options;
    options.compress = true;
    ASSERT_TRUE(saveImageSet(*set, dir.file(name), options));
    ASSERT_LT(std::filesystem::file_size(dir.file(name)), (4u << 20) / 64);
    IoResult result;
    auto loaded = loadImageSet(dir.file(name), &result);
    ASSERT_TRUE(loaded) << result.message;
    ASSERT_EQ(loaded->size(), 1);
    ASSERT_EQ(loaded->mem(0)->byteSize(), mem->byteSize());
    EXPECT_EQ(std::memcmp(loaded->mem(0)->data(), mem->data(), mem->byteSize()), 0);
  }
}

}  // namespace
}  // namespace Tessarin::IO
