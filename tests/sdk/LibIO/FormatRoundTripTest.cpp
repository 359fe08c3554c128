// NRRD and MetaImage on the layout level: every element type, 2-D and 3-D, channels, frames and
// orientation survive a write and a read, in every written variant of both formats.
#include "IoTestSupport.h"

#include "Lib/IO/MetaImage.h"
#include "Lib/IO/Nrrd.h"

#include <Eigen/Geometry>

#include <functional>

namespace Tessarin::IO {
namespace {

using test::TempDir;

// Puts both formats behind one pair of signatures, so a single test body can drive them without
// knowing their own Header and WriteOptions types.
struct Variant {
  std::string name;
  std::string extension;
  std::function<IoResult(std::string const&, ImageLayout const&, FrameSource const&)> write;
  std::function<IoResult(std::string const&, ImageLayout&, FrameTarget const&)> read;
};

// GoogleTest finds this by argument-dependent lookup and prints the name for a parameter; without
// it the struct would show up as raw bytes.
void PrintTo(Variant const& v, std::ostream* os) { *os << v.name; }

// The encoding is captured by value because the writer runs long after this function has returned.
Variant nrrdVariant(std::string name, std::string extension, Nrrd::Encoding encoding) {
  return {name, extension,
          [encoding](std::string const& path, ImageLayout const& layout, FrameSource const& source) {
            Nrrd::WriteOptions options;
            options.encoding = encoding;
            return Nrrd::write(path, layout, source, options);
          },
          [](std::string const& path, ImageLayout& layout, FrameTarget const& target) {
            Nrrd::Header header;
            IoResult r = Nrrd::read(path, header, target);
            // The layout is handed over even when the read failed, so a caller has to look at the
            // result before using it.
            layout = header.layout;
            return r;
          }};
}

Variant metaVariant(std::string name, std::string extension, bool compressed) {
  return {name, extension,
          [compressed](std::string const& path, ImageLayout const& layout, FrameSource const& source) {
            MetaImage::WriteOptions options;
            options.compressed = compressed;
            return MetaImage::write(path, layout, source, options);
          },
          [](std::string const& path, ImageLayout& layout, FrameTarget const& target) {
            MetaImage::Header header;
            IoResult r = MetaImage::read(path, header, target);
            layout = header.layout;
            return r;
          }};
}

// The names end up in the test names, so each must be unique and hold only letters, digits and
// underscores.
std::vector<Variant> variants() {
  return {nrrdVariant("NrrdRaw", ".nrrd", Nrrd::Encoding::Raw),
          nrrdVariant("NrrdGzip", ".nrrd", Nrrd::Encoding::Gzip),
          nrrdVariant("NhdrRaw", ".nhdr", Nrrd::Encoding::Raw),
          nrrdVariant("NhdrGzip", ".nhdr", Nrrd::Encoding::Gzip),
          metaVariant("Mhd", ".mhd", false),
          metaVariant("Mha", ".mha", false),
          metaVariant("MhaCompressed", ".mha", true)};
}

// A 2-D shape keeps 1 as its third size, so the product of the three sizes is still the pixel
// count.
struct Shape {
  char const* name;
  std::array<std::int64_t, 3> size;
  int spatialDims;
  int channels;
  int frames;
};

// Within each shape the sizes differ from axis to axis, so a reader or writer that swaps two axes
// changes the layout.
constexpr Shape kShapes[] = {
    {"2-D", {5, 4, 1}, 2, 1, 1},
    {"3-D", {4, 3, 2}, 3, 1, 1},
    {"2-D, 3 channels, 3 frames", {3, 2, 1}, 2, 3, 3},
    {"3-D, 2 channels, 2 frames", {2, 3, 4}, 3, 2, 2},
};

constexpr ElementType kTypes[] = {ElementType::Int8,  ElementType::UInt8,  ElementType::Int16, ElementType::UInt16,
                                  ElementType::Int32, ElementType::UInt32, ElementType::Float, ElementType::Double};

// The axis is normalized before the rotation is built, because AngleAxisd gives a true rotation
// matrix only for a unit axis.
ImageLayout makeLayout(ElementType type, Shape const& shape, bool rotated) {
  ImageLayout layout;
  layout.type = type;
  layout.size = shape.size;
  layout.spatialDims = shape.spatialDims;
  layout.channels = shape.channels;
  layout.frames = shape.frames;
  layout.spacing = {0.25, 1.5, 3.0};
  layout.hasPlacement = true;
  if (rotated) {
    layout.direction = (Eigen::AngleAxisd(0.3, Eigen::Vector3d(1, 2, 3).normalized())).toRotationMatrix();
    layout.origin = {-12.5, 7.125, 33.0};
  } else {
    // With two axes in the file there is no place for a third coordinate, so z has to be 0 to come
    // back equal.
    layout.origin = {-12.5, 7.125, 0.0};
  }
  return layout;
}

// Here a is the layout that was written and b the one read back; the order matters, since a alone
// decides how many spacings are compared.
void expectSameLayout(ImageLayout const& a, ImageLayout const& b) {
  EXPECT_EQ(a.type, b.type);
  EXPECT_EQ(a.size, b.size);
  EXPECT_EQ(a.channels, b.channels);
  EXPECT_EQ(a.frames, b.frames);
  EXPECT_TRUE(b.hasPlacement);
  // A 2-D image has no third spacing in a file.
  int axes = a.size[2] > 1 || a.spatialDims == 3 ? 3 : 2;
  // Size {5, 4, 1} with two spatial dimensions compares 0.25 and 1.5 and leaves out 3.0; size {4,
  // 3, 2} compares all three.
  EXPECT_TRUE(a.spacing.head(axes).isApprox(b.spacing.head(axes), 1e-12)) << b.spacing.transpose();
  EXPECT_TRUE(a.direction.isApprox(b.direction, 1e-12)) << b.direction;
  EXPECT_TRUE((a.origin - b.origin).norm() < 1e-12) << b.origin.transpose();
}

class FormatRoundTrip : public ::testing::TestWithParam<Variant> {};

// Each variant makes 40 round trips: 8 element types times 5 placements, namely four rotated
// shapes plus the single 2-D image unrotated. They all reuse one path, so later writes also
// replace an existing file.
TEST_P(FormatRoundTrip, EveryTypeShapeAndOrientationSurvives) {
  TempDir dir;
  Variant const& variant = GetParam();
  for (ElementType type : kTypes)
    for (Shape const& shape : kShapes)
      for (bool rotated : {false, true}) {
        // The unrotated placement matters only for a single 2-D image (MetaImage writes it with two axes).
        if (!rotated && (shape.spatialDims != 2 || shape.frames > 1)) continue;
        SCOPED_TRACE(std::string(elementTypeName(type)) + ", " + shape.name + (rotated ? ", rotated" : ""));
        ImageLayout layout = makeLayout(type, shape, rotated);
        std::vector<std::vector<std::uint8_t>> frames;
        // The seed changes with the frame, so frames that are swapped or repeated fail the
        // comparison below.
        for (int f = 0; f < layout.frames; ++f) frames.push_back(test::pattern(layout.frameBytes(), f + 1));
        std::string path = dir.file(std::string("image") + variant.extension);
        IoResult written = variant.write(path, layout, [&](int f) { return frames[f].data(); });
        ASSERT_TRUE(written.ok) << written.message;

        ImageLayout read;
        // Sized up front, so at() throws on a frame index outside the layout instead of letting
        // the reader write past the end. A frame the reader never asks for stays empty and fails
        // the final comparison.
        std::vector<std::vector<std::uint8_t>> got(layout.frames);
        IoResult result = variant.read(path, read, [&](int f) -> void* {
          got.at(f).resize(layout.frameBytes());
          return got[f].data();
        });
        ASSERT_TRUE(result.ok) << result.message;
        expectSameLayout(layout, read);
        EXPECT_EQ(got, frames);
      }
  // Only the written files remain: no temporary file is left behind.
  for (auto const& name : dir.entries()) EXPECT_NE(name.front(), '.') << name;
}

INSTANTIATE_TEST_SUITE_P(Variants, FormatRoundTrip, ::testing::ValuesIn(variants()),
                         [](auto const& info) { return info.param.name; });

}  // namespace
}  // namespace Tessarin::IO
