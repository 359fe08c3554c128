// MetaImage headers written by other programs, and damaged MetaImage files.
#include "IoTestSupport.h"

#include "Lib/IO/Compression.h"
#include "Lib/IO/MetaImage.h"

#include "Core/Log.h"

namespace Tessarin::IO {
namespace {

using test::TempDir;

struct Loaded {
  IoResult result;
  MetaImage::Header header;
  std::vector<std::vector<std::uint8_t>> frames;
};

// Reads the header twice: the first pass supplies the frame size the callback needs, and read()
// then fills its own header, which the tests inspect. The first result is ignored because read()
// has to report the same bad header itself.
Loaded load(std::string const& path) {
  Loaded out;
  MetaImage::Header parsed;
  MetaImage::readHeader(path, parsed);
  out.result = MetaImage::read(path, out.header, [&](int f) -> void* {
    // Relies on frames arriving in ascending order, since a smaller index would cut off the later
    // ones. Growing the outer vector moves the inner ones, so pointers already handed out stay
    // valid.
    out.frames.resize(f + 1);
    out.frames[f].resize(parsed.layout.frameBytes());
    return out.frames[f].data();
  });
  return out;
}

TEST(MetaImageRead, BigEndianDataInASubfolderWithHeaderSize) {
  TempDir dir;
  std::filesystem::create_directories(dir.file("data"));
  // Three bytes for HeaderSize to skip, then two big-endian shorts. None of the bytes is zero,
  // which would end the literal early.
  test::writeText(dir.file("data/v.raw"), std::string("HDR") + "\x01\x02\x03\x04");
  test::writeText(dir.file("v.mhd"), "ObjectType = Image\nNDims = 2\nDimSize = 1 2\nElementType = MET_SHORT\n"
                                     "ElementSize = 0.5 2\nPosition = 3 4\nBinaryDataByteOrderMSB = True\n"
                                     "HeaderSize = 3\nElementDataFile = data/v.raw\n");
  Loaded l = load(dir.file("v.mhd"));
  ASSERT_TRUE(l.result.ok) << l.result.message;
  std::int16_t values[2];
  // Copied out rather than cast, because a byte buffer may not be read through a short pointer.
  // The values are expected in host order, so the reader must have swapped them on a little-endian
  // machine.
  std::memcpy(values, l.frames[0].data(), 4);
  EXPECT_EQ(values[0], 0x0102);
  EXPECT_EQ(values[1], 0x0304);
  // The file gives two axes only; the third gets spacing 1 and origin 0.
  EXPECT_EQ(l.header.layout.spacing, Eigen::Vector3d(0.5, 2, 1));
  EXPECT_EQ(l.header.layout.origin, Eigen::Vector3d(3, 4, 0));
  EXPECT_TRUE(l.header.layout.hasPlacement);
}

TEST(MetaImageRead, TransformMatrixGroupsAreAxisDirections) {
  TempDir dir;
  // Axis 0 points along world y, axis 1 along world -x.
  test::writeText(dir.file("v.mha"), "NDims = 2\nDimSize = 1 1\nElementType = MET_UCHAR\n"
                                     "TransformMatrix = 0 1 -1 0\nElementDataFile = LOCAL\nx");
  Loaded l = load(dir.file("v.mha"));
  ASSERT_TRUE(l.result.ok) << l.result.message;
  Eigen::Matrix3d expected;
  // Eigen fills row by row, while each group of the file is a column here: (0, 1) becomes column 0
  // as (0, 1, 0), and (-1, 0) becomes column 1 as (-1, 0, 0).
  expected << 0, -1, 0, 1, 0, 0, 0, 0, 1;
  EXPECT_EQ(l.header.layout.direction, expected);
}

TEST(MetaImageRead, FourthAxisHoldsFrames) {
  TempDir dir;
  // Each frame takes 2 * 1 * 1 pixels * 2 channels * 1 byte = 4 bytes, so three frames need the 12
  // bytes that follow the header.
  test::writeText(dir.file("v.mha"), "NDims = 4\nDimSize = 2 1 1 3\nElementType = MET_UCHAR_ARRAY\n"
                                     "ElementNumberOfChannels = 2\nElementDataFile = LOCAL\n" +
                                         std::string(12, 'z'));
  Loaded l = load(dir.file("v.mha"));
  ASSERT_TRUE(l.result.ok) << l.result.message;
  EXPECT_EQ(l.header.layout.frames, 3);
  EXPECT_EQ(l.header.layout.channels, 2);
  EXPECT_EQ(l.frames.size(), 3u);
}

struct BadFile {
  char const* name;
  std::string content;  // empty: no file
  char const* expected;
};

// Built from a byte range, not a C string, because compressed data may hold zero bytes.
std::string compressed(std::string const& data) {
  auto bytes = compressBuffer(data.data(), data.size());
  return {bytes.begin(), bytes.end()};
}

// Each case has one defect and a piece of the message it must cause. Where a header breaks several
// rules, the expected text also fixes which check comes first.
std::vector<BadFile> badFiles() {
  // 4 x 4 pixels of 2 bytes need 32 bytes of data. The truncated case supplies 31, one short, and
  // the transform cases supply all 32 so that only the matrix is wrong.
  std::string const head = "ObjectType = Image\nNDims = 2\nDimSize = 4 4\nElementType = MET_USHORT\n";
  std::string zipped = compressed(std::string(32, 'q'));
  std::string corrupt = zipped;
  // XOR with a nonzero mask is sure to change the byte. The length stays the same, so
  // CompressedDataSize still matches and the failure has to come from unpacking.
  corrupt[zipped.size() / 2] ^= 0x5a;
  corrupt[zipped.size() / 2 + 1] ^= 0x33;
  // The two size limits are separate: 100000^3 floats are 4 * 10^15 bytes, which fits in 64 bits
  // and fails only against the real file length, while 2000000000^3 is 8 * 10^27 and cannot be
  // counted in 64 bits at all.
  return {
      {"missing file", "", "cannot open file"},
      {"no fields", "just text without equals\n", "malformed header line 1"},
      // Outside text is quoted escaped: a file cannot rewrite the terminal its error is printed on.
      {"control characters in a header line", "\x1b]0;owned\x07\x1b[2J\n", "malformed header line 1: \"\\x1b]0;owned\\x07\\x1b[2J\""},
      {"control characters in the pixel type",
       "NDims = 1\nDimSize = 1\nElementType = MET_\rUCHAR\nElementDataFile = LOCAL\nx", "unsupported pixel type \"MET_\\x0dUCHAR\""},
      {"not an image", "ObjectType = Scene\nNDims = 3\n", "unsupported ObjectType"},
      {"missing NDims", "DimSize = 1 1\nElementType = MET_UCHAR\nElementDataFile = LOCAL\nx", "missing field \"NDims\""},
      {"bad dimension", "NDims = 5\nDimSize = 1 1 1 1 1\nElementType = MET_UCHAR\nElementDataFile = LOCAL\nx",
       "bad dimension"},
      {"sizes do not match", "NDims = 3\nDimSize = 1 1\nElementType = MET_UCHAR\nElementDataFile = LOCAL\nx",
       "DimSize has 2 entries for NDims 3"},
      {"unknown pixel type", "NDims = 1\nDimSize = 1\nElementType = MET_LONG_LONG\nElementDataFile = LOCAL\n12345678",
       "unsupported pixel type \"MET_LONG_LONG\""},
      {"no data file field", head, "ElementDataFile"},
      {"missing data file", head + "ElementDataFile = gone.raw\n", "gone.raw"},
      {"file list", head + "ElementDataFile = LIST\na.raw\n", "multiple data files"},
      {"truncated data", head + "ElementDataFile = LOCAL\n" + std::string(31, 'x'), "data is truncated"},
      {"corrupt compressed data",
       head + "CompressedData = True\nCompressedDataSize = " + std::to_string(corrupt.size()) +
           "\nElementDataFile = LOCAL\n" + corrupt,
       "corrupt compressed data"},
      {"compressed size beyond the file",
       head + "CompressedData = True\nCompressedDataSize = 100000\nElementDataFile = LOCAL\n" + zipped,
       "CompressedDataSize 100000 exceeds"},
      {"huge volume", "NDims = 3\nDimSize = 100000 100000 100000\nElementType = MET_FLOAT\nElementDataFile = LOCAL\nx",
       "data is truncated"},
      {"huge compressed volume",
       "NDims = 3\nDimSize = 100000 100000 100000\nElementType = MET_FLOAT\nCompressedData = True\n"
       "ElementDataFile = LOCAL\n" + zipped,
       "cannot come from"},
      {"overflowing sizes",
       "NDims = 3\nDimSize = 2000000000 2000000000 2000000000\nElementType = MET_DOUBLE\nElementDataFile = LOCAL\nx",
       "image size overflows"},
      {"negative spacing", "NDims = 1\nDimSize = 1\nElementSpacing = -1\nElementType = MET_UCHAR\nElementDataFile = LOCAL\nx",
       "spacing of axis 0 is not positive"},
      {"NaN in the transform", head + "TransformMatrix = nan 0 0 1\nElementDataFile = LOCAL\n" + std::string(32, 'x'),
       "TransformMatrix axis 0 is not finite"},
      {"infinite transform", head + "TransformMatrix = 1 0 0 inf\nElementDataFile = LOCAL\n" + std::string(32, 'x'),
       "TransformMatrix axis 1 is not finite"},
      // Taken silently before: the header size was ignored with LOCAL data.
      {"HeaderSize beyond LOCAL data",
       head + "HeaderSize = 9223372036854775807\nElementDataFile = LOCAL\n" + std::string(32, 'x'),
       "bad HeaderSize 9223372036854775807: it exceeds the 32 bytes after the header"},
  };
}

class MetaImageBadFile : public ::testing::TestWithParam<BadFile> {};

// A failure has to show in three places: the result, the error log and a header that was left
// alone.
TEST_P(MetaImageBadFile, FailsWithAClearMessageAndNoImage) {
  TempDir dir;
  BadFile const& c = GetParam();
  std::string path = dir.file("bad.mha");
  if (!c.content.empty()) test::writeText(path, c.content);
  // Has to exist before the load, or the logged error would not be captured.
  Log::ScopedCapture capture;
  Loaded l = load(path);
  EXPECT_FALSE(l.result.ok);
  EXPECT_NE(l.result.message.find(path), std::string::npos) << l.result.message;
  EXPECT_NE(l.result.message.find(c.expected), std::string::npos) << l.result.message;
  EXPECT_TRUE(capture->contains(Log::Error, "IO.MetaImage", c.expected));
  // The cast matters where char is signed: a byte of 0x80 or more would turn negative and count as
  // a control character.
  for (char ch : l.result.message) EXPECT_FALSE(static_cast<unsigned char>(ch) < 0x20 || ch == 0x7f) << l.result.message;
  // This is the size of a header nobody filled in. It must hold even for cases such as the
  // truncated data, whose DimSize of 4 4 parses without trouble.
  EXPECT_EQ(l.header.layout.size, (std::array<std::int64_t, 3>{0, 0, 1}));
}

// GoogleTest accepts only letters, digits and underscores in a name, so "missing NDims" becomes
// "missing_NDims". Case names must still differ after this replacement.
INSTANTIATE_TEST_SUITE_P(Cases, MetaImageBadFile, ::testing::ValuesIn(badFiles()), [](auto const& info) {
  std::string name = info.param.name;
  for (char& ch : name)
    if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
  return name;
});

}  // namespace
}  // namespace Tessarin::IO
