/*
 * Uploads generated data to textures and downloads it again, comparing bytes over the combinations
 * of target, pixel type, channel count and integer or normalised storage from allCases().
 * makeData() limits its values to those the storage can return unchanged, which is what makes a
 * bytewise comparison valid. Separate tests cover large normalised 32-bit values, the format
 * lookup in both directions, and requests that must be refused with a logged error.
 */
#include "Core/Log.h"
#include "GL/Texture.h"
#include "support/GlContext.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

namespace Tessarin {
namespace {

using Tessarin::Test::GlTest;

char const* typeName(GLenum t) {
  switch (t) {
    case GL_BYTE: return "int8";
    case GL_UNSIGNED_BYTE: return "uint8";
    case GL_SHORT: return "int16";
    case GL_UNSIGNED_SHORT: return "uint16";
    case GL_INT: return "int32";
    case GL_UNSIGNED_INT: return "uint32";
    case GL_FLOAT: return "float";
    case GL_DOUBLE: return "double";
    case GL_HALF_FLOAT: return "half";
    default: return "?";
  }
}

// Values that every storage of the type keeps exactly.
std::vector<unsigned char> makeData(GLenum type, bool integer, std::size_t count) {
  // A fixed seed for each type makes a failure repeatable.
  std::mt19937 rng(1234 + type);
  std::vector<unsigned char> bytes(count * GL::pixelTypeSize(type));
  for (std::size_t i = 0; i < count; ++i) {
    auto* p = bytes.data() + i * GL::pixelTypeSize(type);
    // Copies exactly sizeof v bytes, so v must already have the width of the pixel type. That is
    // why the 8- and 16-bit cases cast: a plain int would spill four bytes over the neighbouring
    // elements. memcpy also avoids any alignment demand on p.
    auto put = [&](auto v) { std::memcpy(p, &v, sizeof v); };
    switch (type) {
      // Signed normalised storage may map the lowest value to -1 and read it back as its neighbour.
      case GL_BYTE: put(static_cast<std::int8_t>(std::uniform_int_distribution<int>(integer ? -128 : -127, 127)(rng))); break;
      case GL_UNSIGNED_BYTE: put(static_cast<std::uint8_t>(std::uniform_int_distribution<int>(0, 255)(rng))); break;
      case GL_SHORT: put(static_cast<std::int16_t>(std::uniform_int_distribution<int>(integer ? -32768 : -32767, 32767)(rng))); break;
      case GL_UNSIGNED_SHORT: put(static_cast<std::uint16_t>(std::uniform_int_distribution<int>(0, 65535)(rng))); break;
      // Normalised 32-bit integers are stored as floats: exact below 2^23.
      case GL_INT: put(integer ? static_cast<std::int32_t>(rng()) : std::uniform_int_distribution<std::int32_t>(-(1 << 23), 1 << 23)(rng)); break;
      case GL_UNSIGNED_INT: put(integer ? static_cast<std::uint32_t>(rng()) : std::uniform_int_distribution<std::uint32_t>(0, 1u << 23)(rng)); break;
      case GL_FLOAT: put(std::uniform_real_distribution<float>(-1e6f, 1e6f)(rng)); break;
      // Drawn as float and then widened, because GL_DOUBLE textures are stored in a 32-bit float
      // format (see FormatTable). A double with more digits would come back rounded.
      case GL_DOUBLE: put(static_cast<double>(std::uniform_real_distribution<float>(-1e3f, 1e3f)(rng))); break;
      case GL_HALF_FLOAT: {
        // Normal, finite halfs: exponent 1..30.
        auto exp = static_cast<std::uint16_t>(std::uniform_int_distribution<int>(1, 30)(rng));
        auto mant = static_cast<std::uint16_t>(std::uniform_int_distribution<int>(0, 1023)(rng));
        auto sign = static_cast<std::uint16_t>(rng() & 1u);
        // Packs the 16-bit half layout: sign 1, exponent 15 and mantissa 0 give 0x8000 | 0x3C00 =
        // 0xBC00, which is -1.0.
        put(static_cast<std::uint16_t>((sign << 15) | (exp << 10) | mant));
        break;
      }
      default: break;
    }
  }
  return bytes;
}

struct RoundTripCase {
  GL::TextureTarget target;
  GLenum type;
  int channels;
  bool integer;
};

// Nine types, six of them with an integer form, make 15 variants; times four channel counts and
// three targets that is 180 cases.
std::vector<RoundTripCase> allCases() {
  std::vector<RoundTripCase> cases;
  GLenum const types[] = {GL_BYTE, GL_UNSIGNED_BYTE, GL_SHORT, GL_UNSIGNED_SHORT, GL_INT,
                          GL_UNSIGNED_INT, GL_FLOAT, GL_DOUBLE, GL_HALF_FLOAT};
  for (auto target : {GL::TextureTarget::Texture2D, GL::TextureTarget::Texture3D, GL::TextureTarget::Texture2DArray})
    for (GLenum t : types)
      for (int c = 1; c <= 4; ++c)
        for (bool integer : {false, true}) {
          bool const hasInteger = t != GL_FLOAT && t != GL_DOUBLE && t != GL_HALF_FLOAT;
          // Float types would fall back to the float format, and the isInteger() check in the
          // round trip would then fail.
          if (integer && !hasInteger) continue;
          cases.push_back({target, t, c, integer});
        }
  return cases;
}

TEST_F(GlTest, RoundTripEveryPixelTypeAndChannelCount) {
  for (auto const& tc : allCases()) {
    // A 2-D texture accepts only depth 1, while the other two targets get two layers so that the
    // step from slice to slice is tested as well.
    bool const layered = tc.target != GL::TextureTarget::Texture2D;
    // Odd width and height: rows of 1- and 3-channel 8-bit textures are not 4-byte aligned.
    int const w = 5, h = 3, d = layered ? 2 : 1;
    // Names the current case in a failure message, since one test body runs through them all.
    SCOPED_TRACE(testing::Message() << typeName(tc.type) << " x" << tc.channels << (tc.integer ? " integer" : " normalised")
                                    << (tc.target == GL::TextureTarget::Texture2D  ? " 2-D"
                                        : tc.target == GL::TextureTarget::Texture3D ? " 3-D"
                                                                                    : " array"));
    GL::Texture tex(tc.target, w, h, d, tc.type, tc.channels, tc.integer);
    ASSERT_TRUE(tex.valid());
    EXPECT_EQ(tex.isInteger(), tc.integer);
    std::size_t const count = static_cast<std::size_t>(w) * h * d * tc.channels;
    auto data = makeData(tc.type, tc.integer, count);
    // Both sizes count tightly packed client data without row padding. For example, 5 x 3 x 2
    // texels of 3-channel uint8 take 90 bytes.
    ASSERT_EQ(tex.byteSize(), data.size());
    ASSERT_TRUE(tex.upload(data.data()));
    // A sentinel past the end catches downloads writing beyond the image.
    std::vector<unsigned char> back(data.size() + 16, 0xAB);
    ASSERT_TRUE(tex.download(back.data()));
    EXPECT_EQ(std::memcmp(back.data(), data.data(), data.size()), 0);
    for (std::size_t i = data.size(); i < back.size(); ++i) ASSERT_EQ(back[i], 0xAB) << "overrun at " << i;
  }
}

// The extremes map to 1.0 and -1.0, which a float holds exactly, so they must return unchanged.
// The third value lies between 2^26 and 2^27, where neighbouring floats are 8 apart, so it may
// come back rounded; 16 allows two such steps.
TEST_F(GlTest, NormalisedInt32KeepsLargeValuesToFloatPrecision) {
  GL::Texture tex = GL::Texture::create2D(3, 1, GL_INT, 1);
  std::int32_t const v[3] = {2147483647, -2147483647, 123456789};
  std::int32_t back[3] = {};
  ASSERT_TRUE(tex.upload(v));
  ASSERT_TRUE(tex.download(back));
  EXPECT_EQ(back[0], 2147483647);
  EXPECT_EQ(back[1], -2147483647);
  EXPECT_NEAR(back[2], v[2], 16);
}

TEST_F(GlTest, FormatTable) {
  EXPECT_EQ(GL::textureFormat(GL_UNSIGNED_SHORT, 1).internalFormat, static_cast<GLenum>(GL_R16));
  EXPECT_EQ(GL::textureFormat(GL_UNSIGNED_SHORT, 1, true).internalFormat, static_cast<GLenum>(GL_R16UI));
  EXPECT_EQ(GL::textureFormat(GL_BYTE, 3).internalFormat, static_cast<GLenum>(GL_RGB8_SNORM));
  EXPECT_EQ(GL::textureFormat(GL_DOUBLE, 2).internalFormat, static_cast<GLenum>(GL_RG32F));
  EXPECT_EQ(GL::textureFormat(GL_HALF_FLOAT, 4).internalFormat, static_cast<GLenum>(GL_RGBA16F));
  // Float types have no integer form: the request falls back to the float format.
  EXPECT_FALSE(GL::textureFormat(GL_FLOAT, 1, true).integer);
  // Five channels and an unknown type give an invalid format that the caller can test for.
  EXPECT_FALSE(GL::textureFormat(GL_FLOAT, 5).valid());
  EXPECT_FALSE(GL::textureFormat(0x1234, 1).valid());
  // The reverse lookup, from an internal format back to its pixel type and integer flag.
  GL::TextureFormat r32ui = GL::textureFormatOfInternal(33334);
  EXPECT_TRUE(r32ui.integer);
  EXPECT_EQ(r32ui.pixelType, static_cast<GLenum>(GL_UNSIGNED_INT));
  EXPECT_EQ(GL::textureFormatOfInternal(GL_R32F).pixelType, static_cast<GLenum>(GL_FLOAT));
}

TEST_F(GlTest, InvalidTexturesAndUploadsAreRefused) {
  // Must exist before the first refused call, because the messages are checked only after several
  // of them.
  Log::ScopedCapture capture;
  GL::Texture zero(GL::TextureTarget::Texture3D, 0, 4, 4, GL_FLOAT, 1);
  EXPECT_FALSE(zero.valid());
  GL::Texture flat(GL::TextureTarget::Texture2D, 4, 4, 2, GL_FLOAT, 1);  // 2-D with depth 2
  EXPECT_FALSE(flat.valid());
  GL::Texture vol = GL::Texture::create3D(2, 2, 2, GL_FLOAT, 1);
  std::vector<float> slice(4, 1.f);
  // The volume has slices 0 and 1, so one slice starting at 2 is out of range. The same data is
  // accepted further down when it starts at 1.
  EXPECT_FALSE(vol.uploadSlices(slice.data(), 2, 1));
  EXPECT_TRUE(capture->contains(Log::Error, "GL", "cannot create a 0x4x4 texture"));
  EXPECT_TRUE(capture->contains(Log::Error, "GL", "outside depth 2"));
  EXPECT_TRUE(vol.uploadSlices(slice.data(), 1, 1));
  // The fill of -1 tells a download that wrote nothing from one that returned zeros. Slice 1 held
  // ones before the clear, so clear() must really have reset it.
  std::vector<float> back(8, -1.f);
  vol.clear();
  ASSERT_TRUE(vol.download(back.data()));
  EXPECT_EQ(back, std::vector<float>(8, 0.f));
}

}  // namespace
}  // namespace Tessarin
