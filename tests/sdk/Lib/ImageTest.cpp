/*
 * These tests cover pixel type dispatch, images in main memory, and the shared image that keeps a
 * memory copy and a GPU copy of the same pixels in step. Small images get known values, which are
 * read back through another access path: raw pointer, file, clone or download. For the shared
 * image, a fake GPU image with its own buffer replaces the graphics layer, so a test can write on
 * the GPU side, set the dirty flag and watch when mem() fetches the pixels. Failing calls are
 * expected to return null or false, and several are also checked for a logged error.
 */
#include "Lib/SharedImage.h"
#include "Lib/TypedImage.h"

#include "Core/Log.h"

#include <gtest/gtest.h>

#include <Eigen/LU>

#include <cstring>
#include <filesystem>
#include <fstream>

using namespace Tessarin;

TEST(PixelType, CodesSizesNamesAndTypeMapping) {
  EXPECT_EQ(pixelTypeCode(PixelType::UShort), 0x1403u);
  EXPECT_EQ(pixelTypeCode(PixelType::HalfFloat), 0x140Bu);
  EXPECT_EQ(pixelTypeOf<std::int16_t>(), PixelType::Short);
  EXPECT_EQ(pixelTypeOf<half>(), PixelType::HalfFloat);
  EXPECT_FALSE(pixelTypeFromCode(0x1407));
  for (PixelType t : kAllPixelTypes) {
    EXPECT_EQ(pixelTypeFromName(pixelTypeName(t)), t);
    // It starts at 0, so the size comparison after the visit also fails if the visitor was never
    // called.
    std::size_t visited = 0;
    EXPECT_TRUE(visitPixelType(t, [&](auto tag) {
      using T = typename decltype(tag)::Type;
      EXPECT_EQ(pixelTypeOf<T>(), t);
      visited = sizeof(T);
    }));
    EXPECT_EQ(visited, pixelTypeSize(t));
  }
  // Formula dispatch evaluates half images in float.
  bool tookFloat = false;
  // This differs from visitPixelType(), which passes the half type itself, as the loop above
  // checks.
  Utils::typeSwitch(PixelType::HalfFloat, [&](auto tag) { tookFloat = std::is_same_v<typename decltype(tag)::Type, float>; });
  EXPECT_TRUE(tookFloat);
  // For a code without a pixel type the callback must not run at all; the result false is the only
  // sign.
  EXPECT_FALSE(Utils::typeSwitch(0x1407u, [](auto) { FAIL(); }));
}

// Values out of range are clamped to the nearest limit, NaN becomes 0, and halves round away from
// zero. A plain cast would not do, since converting an out-of-range double to an integer is
// undefined in C++.
TEST(PixelType, SaturatingStores) {
  EXPECT_EQ(saturateCast<std::uint8_t>(300.0), 255);
  EXPECT_EQ(saturateCast<std::uint8_t>(-1.0), 0);
  EXPECT_EQ(saturateCast<std::int16_t>(-40000.0), -32768);
  EXPECT_EQ(saturateCast<std::int32_t>(std::nan("")), 0);
  EXPECT_EQ(saturateCast<std::uint32_t>(1e20), 4294967295u);
  EXPECT_EQ(saturateCast<std::int8_t>(-2.5), -3);
}

TEST(MemImage, CreateMakesTypedZeroFilledImages) {
  for (PixelType t : kAllPixelTypes) {
    // 3 x 2 pixels, 2 slices and 2 channels give the 24 elements expected below.
    auto img = MemImage::create(ImageDescriptor(t, 3, 2, 2, 2));
    ASSERT_TRUE(img) << pixelTypeName(t);
    EXPECT_EQ(img->type(), t);
    EXPECT_EQ(img->elementCount(), 24u);
    EXPECT_EQ(img->byteSize(), 24 * pixelTypeSize(t));
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(img->data()) % 64, 0u);
    for (std::size_t i = 0; i < img->elementCount(); ++i) ASSERT_EQ(img->elementAsDouble(i), 0.0);
  }
  Log::ScopedCapture capture;
  EXPECT_FALSE(MemImage::create(ImageDescriptor(static_cast<PixelType>(0x1407), 2, 2, 1)));
  // The element count would be 2^90, beyond 64 bits, so the product has to be checked before it is
  // used as an allocation size.
  EXPECT_FALSE(MemImage::create(ImageDescriptor(PixelType::Float, 1 << 30, 1 << 30, 1 << 30)));
  EXPECT_TRUE(capture->contains(Log::Error, "Lib.MemImage", "overflows"));
}

TEST(TypedImage, AccessFillCloneAndLayout) {
  auto img = TypedImage<float>::create(Eigen::Vector3i(4, 3, 2), 2);
  ASSERT_TRUE(img);
  img->at(1, 2, 1, 1) = 7.f;
  // Channels run fastest, then x, y and z: for x 1, y 2, z 1, channel 1 this is ((3 + 2) * 4 + 1)
  // * 2 + 1 = 43.
  EXPECT_EQ(img->pointer()[((1 * 3 + 2) * 4 + 1) * 2 + 1], 7.f);
  EXPECT_EQ(img->valueAt(1, 2, 1, 1), 7.0);
  // The copy is taken before the fill, so the old 7 and 0 in it prove that it has a buffer of its
  // own.
  auto copy = img->cloneTyped();
  img->fill(1.f);
  EXPECT_EQ(copy->at(1, 2, 1, 1), 7.f);
  EXPECT_EQ(copy->at(0, 0, 0, 0), 0.f);
  MemImage& base = *img;
  EXPECT_TRUE(base.typed<float>());
  EXPECT_FALSE(base.typed<double>());
}

// Borrow writes straight into the caller's buffer, which must outlive the image; pixel (2, 1) is
// element 1 * 3 + 2 = 5. Own works on a copy, so the vector keeps its 5.
TEST(TypedImage, BorrowedBufferIsNotCopied) {
  std::vector<std::uint16_t> buffer(6, 5);
  auto img = TypedImage<std::uint16_t>::create(Eigen::Vector3i(3, 2, 1), 1, buffer.data(), MemImage::Borrow);
  ASSERT_TRUE(img);
  img->at(2, 1) = 9;
  EXPECT_EQ(buffer[5], 9);
  EXPECT_FALSE(img->ownsData());
  auto owned = TypedImage<std::uint16_t>::create(Eigen::Vector3i(3, 2, 1), 1, buffer.data(), MemImage::Own);
  owned->at(0, 0) = 1;
  EXPECT_EQ(buffer[0], 5);
}

TEST(MemImage, RawSaveAndLoadRoundTripAndShortFileFails) {
  // The process id keeps test runs that go on at the same time out of each other's files.
  auto dir = std::filesystem::temp_directory_path() / ("tessarin_lib_raw_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::string const path = (dir / "img.raw").string();
  auto img = TypedImage<std::int16_t>::create(Eigen::Vector3i(5, 4, 1));
  for (int i = 0; i < 20; ++i) (*img)[i] = static_cast<std::int16_t>(i * 100 - 1000);
  ASSERT_TRUE(img->save(path));
  // 20 pixels of 2 bytes make exactly 40, so the file holds pixels only and no header; a reader
  // has to know size and type beforehand.
  EXPECT_EQ(std::filesystem::file_size(path), 40u);
  auto back = TypedImage<std::int16_t>::create(Eigen::Vector3i(5, 4, 1));
  ASSERT_TRUE(back->load(path));
  EXPECT_EQ(std::memcmp(back->data(), img->data(), 40), 0);

  Log::ScopedCapture capture;
  auto bigger = TypedImage<std::int16_t>::create(Eigen::Vector3i(5, 5, 1));
  // The 5 x 5 image needs 50 bytes and the file has 40. The fill value would expose a load that
  // copied what there was before giving up.
  bigger->fill(3);
  EXPECT_FALSE(bigger->load(path));
  EXPECT_EQ(bigger->at(0, 0), 3);  // untouched
  EXPECT_TRUE(capture->contains(Log::Error, "Lib.MemImage", "img.raw"));
  EXPECT_FALSE(back->load(path, 2));  // offset leaves too few bytes
  EXPECT_FALSE(back->load((dir / "missing.raw").string()));
  std::filesystem::remove_all(dir);
}

namespace {

// Stands in for the GL layer's image: a second buffer that counts transfers.
class FakeGpuImage : public GpuImage {
public:
  explicit FakeGpuImage(ImageDescriptor const& d) : GpuImage(d), pixels(MemImage::create(d)) {}
  bool download(MemImage& dst) const override {
    // Counted before the failure check, so a refused download counts as an attempt too.
    ++downloads;
    if (failDownload) return false;
    // The length comes from the destination, so both images must have the same size and type.
    std::memcpy(dst.data(), pixels->data(), dst.byteSize());
    return true;
  }
  bool upload(MemImage const& src) override {
    std::memcpy(pixels->data(), src.data(), src.byteSize());
    return true;
  }
  std::unique_ptr<MemImage> pixels;
  // Mutable because download() is const in the interface and still has to count.
  mutable int downloads = 0;
  bool failDownload = false;
};

}  // namespace

TEST(SharedImage, DirtyFlagsDriveDownloads) {
  auto mem = std::shared_ptr<MemImage>(MemImage::create(ImageDescriptor(PixelType::Float, 2, 2, 1)));
  SharedImage img(mem);
  EXPECT_TRUE(img.isMemCurrent());
  EXPECT_FALSE(img.hasGl());

  auto gpu = std::make_shared<FakeGpuImage>(mem->descriptor());
  img.setGpuImage(gpu);
  EXPECT_TRUE(img.isGlCurrent());
  EXPECT_TRUE(img.isMemCurrent());

  // A GPU write makes memory stale; the next mem() downloads once, in place for holders of the old buffer.
  static_cast<float*>(gpu->pixels->data())[3] = 42.f;
  // The write above went past the shared image, which learns of it only through this call; without
  // it mem() would go on returning the old pixels.
  img.setDirtyGl();
  EXPECT_FALSE(img.isMemCurrent());
  ASSERT_TRUE(img.typedMem<float>());
  EXPECT_EQ(img.typedMem<float>()->at(1, 1), 42.f);
  EXPECT_EQ(static_cast<float*>(mem->data())[3], 42.f);
  img.mem();
  EXPECT_EQ(gpu->downloads, 1);

  // A CPU write makes the GPU copy stale.
  img.setDirtyMem();
  EXPECT_FALSE(img.isGlCurrent());
  EXPECT_TRUE(img.isMemCurrent());

  // A failed download reports null and keeps the old memory.
  img.setDirtyGl();
  gpu->failDownload = true;
  Log::ScopedCapture capture;
  EXPECT_EQ(img.mem(), nullptr);
  EXPECT_TRUE(capture->contains(Log::Error, "Lib.SharedImage", "Download"));
  // The buffer still holds the 42 of the earlier download, although it now counts as stale.
  EXPECT_EQ(static_cast<float*>(mem->data())[3], 42.f);
}

TEST(SharedImage, GpuOnlyImageGetsMemoryOnDemandAndExclusiveDropsCopies) {
  ImageDescriptor d(PixelType::UByte, 3, 1, 1);
  auto gpu = std::make_shared<FakeGpuImage>(d);
  // The shift is set before wrapping, so it can be followed from the GPU image into the shared
  // descriptor and on into the memory created later.
  gpu->setShift(5);
  static_cast<std::uint8_t*>(gpu->pixels->data())[2] = 9;
  SharedImage img(std::static_pointer_cast<Image>(gpu));
  EXPECT_TRUE(img.hasGl());
  EXPECT_FALSE(img.hasMem());
  EXPECT_EQ(img.descriptor().shift(), 5);
  ASSERT_TRUE(img.typedMem<std::uint8_t>());
  EXPECT_EQ(img.typedMem<std::uint8_t>()->at(2), 9);
  EXPECT_EQ(img.mem()->shift(), 5);  // attributes follow the download
  EXPECT_TRUE(img.makeExclusive(Image::Memory));
  EXPECT_FALSE(img.hasGl());
  // The GPU copy was dropped just above, so making it the only one is refused, and the memory has
  // to survive the refusal.
  EXPECT_FALSE(img.makeExclusive(Image::Gpu));
  EXPECT_TRUE(img.hasMem());
}

TEST(SharedImage, CloneIsIndependentAndKeepsPoseAndMask) {
  auto mem = TypedImage<double>::create(Eigen::Vector3i(2, 2, 2));
  mem->fill(1.5);
  // Ownership moves into the shared image and mem is null from here on, so the pixels are reached
  // through img.typedMem().
  SharedImage img(std::unique_ptr<MemImage>(std::move(mem)));
  Eigen::Matrix4d pose = Eigen::Matrix4d::Identity();
  pose(0, 3) = 12;
  img.setMatrixToWorld(pose);
  img.setSpacing(Eigen::Vector3d(2, 2, 2), true);
  auto copy = img.clone();
  ASSERT_TRUE(copy);
  // Clearing the original after the clone would show in the copy if the two shared a buffer.
  img.typedMem<double>()->fill(0.0);
  EXPECT_EQ(copy->typedMem<double>()->at(1, 1, 1), 1.5);
  EXPECT_EQ(copy->matrixToWorld(), pose);
  // matrix() goes from world to image, the inverse of the pose that was set.
  EXPECT_TRUE(copy->matrix().isApprox(pose.inverse()));
  EXPECT_EQ(copy->descriptor().spacing(), Eigen::Vector3d(2, 2, 2));
  // World position of the first voxel centre: spacing 2, size 2 -> image (-1, -1, -1), shifted by 12 in x.
  EXPECT_TRUE(copy->pixelToWorld({0, 0, 0}).isApprox(Eigen::Vector3d(11, -1, -1)));
}
