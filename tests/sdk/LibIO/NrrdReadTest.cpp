// NRRD headers written by other programs: byte order, spaces, skips, detached data, axis kinds;
// and damaged files, each of which must fail with a message naming the file and the fault.
#include "IoTestSupport.h"

#include "Lib/IO/Compression.h"
#include "Lib/IO/Nrrd.h"

#include "Core/Log.h"


namespace Tessarin::IO {
namespace nrrd_read_test {

using test::TempDir;

// Writes small NRRD files by hand, reads them through Nrrd::read and checks the layout, the pixel
// bytes or the error message that comes back. Each test puts its file into a TempDir and passes
// the path to loadSized, which gathers the result, the output header, one buffer per frame and the
// number of buffer requests. Small string helpers build the contents, with raw or gzip data behind
// the header. The damaged files sit in one table that a single parameterised test runs through.
// The last two tests use the request count to check that bad data is refused before memory is
// asked for.
struct Loaded {
  IoResult result;
  Nrrd::Header header;
  std::vector<std::vector<std::uint8_t>> frames;
  int targetCalls = 0;
};

// The header passed to the target callback is not yet the output header: size frames by a local parse.
Loaded loadSized(std::string const& path) {
  Loaded out;
  Nrrd::Header parsed;
  IoResult head = Nrrd::readHeader(path, parsed);
  out.result = Nrrd::read(path, out.header, [&](int f) -> void* {
    ++out.targetCalls;
    // Growing the outer vector may move the inner ones, but a moved vector keeps its heap block,
    // so pointers handed out for earlier frames stay valid while later frames are added.
    out.frames.resize(f + 1);
    out.frames[f].resize(parsed.layout.frameBytes());
    return out.frames[f].data();
  });
  // An error from read wins, since its message is what the tests look at. The outcome of the
  // separate header parse replaces it only when read reports success on a header that readHeader
  // refused, so such a disagreement cannot pass as a good load.
  if (!head.ok && out.result.ok) out.result = head;
  return out;
}

// The header must already end in a newline: the one added here then forms the empty line that
// closes a NRRD header, and the data begin at the very next byte.
std::string attached(std::string const& header, std::string const& data) { return header + "\n" + data; }

TEST(NrrdRead, BigEndianIsSwapped) {
  TempDir dir;
  std::string data{'\x01', '\x02', '\x03', '\x04'};
  test::writeText(dir.file("a.nrrd"),
                  attached("NRRD0004\ntype: uint16\ndimension: 2\nsizes: 2 1\nendian: big\nencoding: raw\n", data));
  Loaded l = loadSized(dir.file("a.nrrd"));
  ASSERT_TRUE(l.result.ok) << l.result.message;
  std::uint16_t values[2];
  // The frame is raw bytes in host order after the read. File bytes 01 02 mean 0x0102 when
  // big-endian; left unswapped on a little-endian host they would come out as 0x0201.
  std::memcpy(values, l.frames[0].data(), 4);
  EXPECT_EQ(values[0], 0x0102);
  EXPECT_EQ(values[1], 0x0304);
}

TEST(NrrdRead, RasSpaceIsTurnedIntoLps) {
  TempDir dir;
  test::writeText(dir.file("a.nrrd"), attached("NRRD0005\ntype: uint8\ndimension: 3\nspace: right-anterior-superior\n"
                                               "sizes: 1 1 1\nspace directions: (2,0,0) (0,3,0) (0,0,4)\n"
                                               "space origin: (10,20,30)\nencoding: raw\n",
                                               "x"));
  Loaded l = loadSized(dir.file("a.nrrd"));
  ASSERT_TRUE(l.result.ok) << l.result.message;
  ImageLayout const& layout = l.header.layout;
  // Going from RAS to LPS negates the first two world coordinates. The axis (2,0,0) becomes
  // (-2,0,0), which splits into the spacing 2 and the unit direction (-1,0,0); the origin
  // (10,20,30) becomes (-10,-20,30). Spacing stays positive, so the sign has to show up in the
  // direction matrix.
  EXPECT_EQ(layout.spacing, Eigen::Vector3d(2, 3, 4));
  EXPECT_EQ(layout.direction, Eigen::Vector3d(-1, -1, 1).asDiagonal().toDenseMatrix());
  EXPECT_EQ(layout.origin, Eigen::Vector3d(-10, -20, 30));
}

TEST(NrrdRead, SpacingsWithoutOrientationLeaveThePlacementOpen) {
  TempDir dir;
  test::writeText(dir.file("a.nrrd"),
                  attached("NRRD0004\ntype: uchar\ndimension: 2\nsizes: 1 1\nspacings: 0.5 2\nencoding: raw\n", "x"));
  Loaded l = loadSized(dir.file("a.nrrd"));
  ASSERT_TRUE(l.result.ok) << l.result.message;
  // Spacings say how large a pixel is but not where the image lies, so the layout must report that
  // it has no placement. The third axis, which a 2D file does not have, gets spacing 1.
  EXPECT_FALSE(l.header.layout.hasPlacement);
  EXPECT_EQ(l.header.layout.spacing, Eigen::Vector3d(0.5, 2, 1));
  // NaN is the spacing of an axis that is not one of space: the channels keep theirs unknown.
  test::writeText(dir.file("rgb.nrrd"), attached("NRRD0004\ntype: uchar\ndimension: 3\nsizes: 3 1 1\n"
                                                 "kinds: RGB-color domain domain\nspacings: nan 0.5 2\nencoding: raw\n",
                                                 "xyz"));
  Loaded rgb = loadSized(dir.file("rgb.nrrd"));
  ASSERT_TRUE(rgb.result.ok) << rgb.result.message;
  // Axis 0 holds the three colour channels, so its nan is dropped and the values of file axes 1
  // and 2 move down to become the x and y spacing.
  EXPECT_EQ(rgb.header.layout.spacing, Eigen::Vector3d(0.5, 2, 1));
}

TEST(NrrdRead, DetachedDataWithSkipsResolvesAgainstTheHeaderFolder) {
  TempDir dir;
  std::filesystem::create_directories(dir.file("sub"));
  // The line skip is applied before the byte skip: two lines go first, then the three bytes XYZ,
  // which leaves exactly the two pixels "ab". In the opposite order the byte skip would eat into
  // the first line and the result would differ.
  test::writeText(dir.file("sub/pixels.dat"), "comment line\nanother\nXYZab");
  test::writeText(dir.file("h.nhdr"), "NRRD0004\ntype: uint8\ndimension: 1\nsizes: 2\nencoding: raw\n"
                                      "data file: sub/pixels.dat\nline skip: 2\nbyte skip: 3\n");
  // The working folder must not matter.
  auto cwd = std::filesystem::current_path();
  std::filesystem::current_path("/");
  Loaded l = loadSized(dir.file("h.nhdr"));
  // The working folder belongs to the whole process, so it is put back before the first ASSERT. A
  // failing ASSERT leaves the test at once, and the tests after it would then run in the root
  // folder.
  std::filesystem::current_path(cwd);
  ASSERT_TRUE(l.result.ok) << l.result.message;
  EXPECT_EQ(std::string(l.frames[0].begin(), l.frames[0].end()), "ab");
}

TEST(NrrdRead, ByteSkipMinusOneTakesTheEndOfTheFile) {
  TempDir dir;
  test::writeText(dir.file("d.raw"), "garbage-ok");
  // Here the data file is given by its absolute path. The sizes ask for 1 * 2 = 2 bytes, so a skip
  // of -1 means that the last two of the file's ten bytes are the pixels and the eight before them
  // are ignored.
  test::writeText(dir.file("h.nhdr"), "NRRD0004\ntype: uint8\ndimension: 2\nsizes: 1 2\nencoding: raw\n"
                                      "data file: " + dir.file("d.raw") + "\nbyte skip: -1\n");
  Loaded l = loadSized(dir.file("h.nhdr"));
  ASSERT_TRUE(l.result.ok) << l.result.message;
  EXPECT_EQ(std::string(l.frames[0].begin(), l.frames[0].end()), "ok");
}

TEST(NrrdRead, AxisRolesComeFromDirectionsOrKinds) {
  struct Case {
    char const* header;
    int channels, frames;
    std::array<std::int64_t, 3> size;
  };
  // A direction of "none" marks an axis outside space: in front it holds channels, at the end
  // frames. Without directions the kinds decide, and with two domain axes the depth becomes 1.
  // With neither, a fourth axis counts as frames, while three plain axes make one volume and not a
  // series of 2D frames.
  Case const cases[] = {
      {"dimension: 4\nsizes: 3 2 2 2\nspace: LPS\nspace directions: none (1,0,0) (0,1,0) (0,0,1)\n", 3, 1, {2, 2, 2}},
      {"dimension: 4\nsizes: 2 2 2 5\nspace: LPS\nspace directions: (1,0,0) (0,1,0) (0,0,1) none\n", 1, 5, {2, 2, 2}},
      {"dimension: 4\nsizes: 3 2 2 5\nkinds: RGB-color domain domain time\n", 3, 5, {2, 2, 1}},
      {"dimension: 4\nsizes: 2 2 2 5\n", 1, 5, {2, 2, 2}},
      {"dimension: 3\nsizes: 2 2 2\n", 1, 1, {2, 2, 2}},
  };
  TempDir dir;
  for (Case const& c : cases) {
    SCOPED_TRACE(c.header);
    // One byte per value, so the product is the exact data size: 3 * 1 * 2 * 2 * 2 = 24 for the
    // first row and 3 * 5 * 2 * 2 * 1 = 60 for the third. Fewer bytes would fail as truncated data
    // and hide the axis check.
    std::int64_t bytes = c.channels * c.frames * c.size[0] * c.size[1] * c.size[2];
    test::writeText(dir.file("a.nrrd"),
                    attached(std::string("NRRD0004\ntype: uint8\nencoding: raw\n") + c.header, std::string(bytes, 'x')));
    Loaded l = loadSized(dir.file("a.nrrd"));
    ASSERT_TRUE(l.result.ok) << l.result.message;
    EXPECT_EQ(l.header.layout.channels, c.channels);
    EXPECT_EQ(l.header.layout.frames, c.frames);
    EXPECT_EQ(l.header.layout.size, c.size);
  }
}

std::string gzipped(std::string const& data) {
  std::string out;
  DeflateWriter deflater(
      [&out](void const* p, std::size_t n) {
        out.append(static_cast<char const*>(p), n);
        return true;
      },
      DeflateWriter::Format::Gzip);
  deflater.write(data.data(), data.size());
  // finish has to run before out is used: the compressor may still hold data back, and the gzip
  // trailer can only be written once the last input byte is known.
  deflater.finish();
  return out;
}

// gzip allows members one after the other (what `cat a.gz b.gz` makes); their data join. This was refused
// with "compressed data ends before the declared size".
TEST(NrrdRead, ConcatenatedGzipMembersJoin) {
  TempDir dir;
  std::vector<std::uint8_t> pixels(4 * 4 * 2);
  for (std::size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<std::uint8_t>(7 * i + 1);
  // The 32 bytes are cut after byte 10, in the middle of the second row of 8 bytes. The reader
  // must therefore carry on across the member boundary within a row to get the remaining 22 bytes.
  std::string const first(pixels.begin(), pixels.begin() + 10), second(pixels.begin() + 10, pixels.end());
  std::string const path = dir.file("two.nrrd");
  test::writeText(path, attached("NRRD0004\ntype: uint16\ndimension: 2\nsizes: 4 4\nendian: little\nencoding: gzip\n",
                                 gzipped(first) + gzipped(second)));
  Loaded l = loadSized(path);
  ASSERT_TRUE(l.result.ok) << l.result.message;
  ASSERT_EQ(l.frames.size(), 1u);
  EXPECT_EQ(l.frames[0], pixels);

  // A third member beyond the pixels is not needed and not read; bytes that are no member fail as before.
  test::writeText(path, attached("NRRD0004\ntype: uint16\ndimension: 2\nsizes: 4 4\nendian: little\nencoding: gzip\n",
                                 gzipped(first) + "not a gzip member"));
  Log::ScopedCapture quiet;
  EXPECT_FALSE(loadSized(path).result.ok);
}

struct BadFile {
  char const* name;
  std::string content;  // empty: the file does not exist
  char const* expected;
};

std::vector<BadFile> badFiles() {
  // Describes 4 * 4 pixels of two bytes, 32 in all, and leaves the encoding line to each case.
  // That is why 31 bytes count as truncated and why the string compressed below is 32 long.
  std::string const u16 = "NRRD0004\ntype: uint16\ndimension: 2\nsizes: 4 4\nendian: little\n";
  std::string zipped = gzipped(std::string(32, 'x'));
  std::string corrupt = zipped;
  // XOR with a value other than zero changes the byte whatever it held, so the damage does not
  // depend on what the compressor produced.
  corrupt[zipped.size() / 2] ^= 0x5a;
  corrupt[zipped.size() / 2 + 1] ^= 0x33;
  return {
      {"missing file", "", "cannot open file"},
      {"skewed axes",
       attached("NRRD0004\ntype: uint8\ndimension: 2\nsizes: 1 1\nspace: LPS\nspace directions: (1,0,0) (0.5,1,0)\n"
                "encoding: raw\n",
                "x"),
       "the axes are not perpendicular"},
      {"empty file", "\n", "not a NRRD file"},
      {"no magic", "P5\n4 4\n255\n", "not a NRRD file"},
      {"truncated data", attached(u16 + "encoding: raw\n", std::string(31, 'x')), "data is truncated"},
      {"no data at all", u16 + "encoding: raw\n", "data is truncated"},
      {"unknown pixel type", attached("NRRD0004\ntype: int64\ndimension: 1\nsizes: 1\nencoding: raw\n", "12345678"),
       "unsupported pixel type \"int64\""},
      {"block pixel type", attached("NRRD0004\ntype: block\ndimension: 1\nsizes: 1\nencoding: raw\n", "x"),
       "unsupported pixel type"},
      {"dimension 0", attached("NRRD0004\ntype: uint8\ndimension: 0\nsizes: 1\nencoding: raw\n", "x"),
       "bad dimension"},
      {"sizes do not match", attached("NRRD0004\ntype: uint8\ndimension: 3\nsizes: 1 1\nencoding: raw\n", "x"),
       "\"sizes\" has 2 entries for dimension 3"},
      {"zero size", attached("NRRD0004\ntype: uint8\ndimension: 2\nsizes: 1 0\nencoding: raw\n", "x"), "bad sizes"},
      {"five spatial axes", attached("NRRD0004\ntype: uint8\ndimension: 5\nsizes: 1 1 1 1 1\nencoding: raw\n", "x"),
       "unsupported axis layout"},
      {"unknown encoding", attached("NRRD0004\ntype: uint8\ndimension: 1\nsizes: 1\nencoding: bzip2\n", "x"),
       "unsupported encoding"},
      {"missing data file", "NRRD0004\ntype: uint8\ndimension: 1\nsizes: 1\nencoding: raw\ndata file: gone.raw\n",
       "gone.raw"},
      {"corrupt gzip", attached(u16 + "encoding: gzip\n", corrupt), "corrupt compressed data"},
      {"gzip ends early", attached(u16 + "encoding: gzip\n", zipped.substr(0, zipped.size() - 12)), "compressed data"},
      {"huge volume, raw",
       attached("NRRD0004\ntype: float\ndimension: 3\nsizes: 100000 100000 100000\nendian: little\nencoding: raw\n", "x"),
       "data is truncated"},
      {"huge volume, gzip",
       attached("NRRD0004\ntype: float\ndimension: 3\nsizes: 100000 100000 100000\nendian: little\nencoding: gzip\n",
                zipped),
       "cannot come from"},
      {"overflowing sizes",
       attached("NRRD0004\ntype: double\ndimension: 3\nsizes: 2000000000 2000000000 2000000000\nencoding: raw\n", "x"),
       "image size overflows"},
      {"zero direction", attached("NRRD0004\ntype: uint8\ndimension: 2\nsizes: 1 1\nspace: LPS\n"
                                  "space directions: (0,0,0) (0,1,0)\nencoding: raw\n", "x"),
       "zero"},
      {"malformed line", attached("NRRD0004\ntype uint8\n", "x"), "malformed header line 2"},
      // Outside text is quoted escaped: a file cannot rewrite the terminal its error is printed on.
      {"control characters in sizes",
       attached("NRRD0004\ntype: uint8\ndimension: 2\nsizes: 1 \x1b[2J\nencoding: raw\n", "x"), "\\x1b[2J"},
      {"control characters in the pixel type",
       attached("NRRD0004\ntype: uint8\x07\x1b]0;x\ndimension: 1\nsizes: 1\nencoding: raw\n", "x"),
       "unsupported pixel type \"uint8\\x07\\x1b]0;x\""},
      {"infinite spacing", attached("NRRD0004\ntype: uint8\ndimension: 2\nsizes: 1 1\nspacings: inf 1\nencoding: raw\n", "x"),
       "spacing of axis 0 is not finite"},
      {"negative infinite spacing",
       attached("NRRD0004\ntype: uint8\ndimension: 2\nsizes: 1 1\nspacings: 1 -inf\nencoding: raw\n", "x"),
       "spacing of axis 1 is not finite"},
      // Taken for 1 before: a spatial axis with no spacing.
      {"no spacing on a spatial axis",
       attached("NRRD0004\ntype: uint8\ndimension: 3\nsizes: 1 1 1\nspacings: nan 1 1\nencoding: raw\n", "x"),
       "\"spacings\" gives spatial axis 0 no spacing (nan)"},
      {"no spacing on the last spatial axis",
       attached("NRRD0004\ntype: uint8\ndimension: 2\nsizes: 1 1\nspacings: 0.5 nan\nencoding: raw\n", "x"),
       "\"spacings\" gives spatial axis 1 no spacing (nan)"},
      {"spacing out of range", attached("NRRD0004\ntype: uint8\ndimension: 2\nsizes: 1 1\nspacings: 1e400 1\nencoding: raw\n", "x"),
       "bad spacings"},
      // Taken silently before: a frame axis the data do not have.
      {"frame axis 7",
       attached("NRRD0004\ntype: uint8\ndimension: 3\nsizes: 2 2 2\nencoding: raw\nTessarin_FrameAxis:=7\n",
                std::string(8, 'x')),
       "bad Tessarin_FrameAxis \"7\": the data have axes 0 to 2"},
      {"frame axis not a number",
       attached("NRRD0004\ntype: uint8\ndimension: 3\nsizes: 2 2 2\nencoding: raw\nTessarin_FrameAxis:=last\n",
                std::string(8, 'x')),
       "bad Tessarin_FrameAxis \"last\""},
  };
}

class NrrdBadFile : public ::testing::TestWithParam<BadFile> {};

TEST_P(NrrdBadFile, FailsWithAClearMessageAndNoImage) {
  TempDir dir;
  BadFile const& c = GetParam();
  std::string path = dir.file("bad.nrrd");
  // Empty content stands for a file that is not there, which is why the "empty file" case holds a
  // single newline.
  if (!c.content.empty()) test::writeText(path, c.content);
  Log::ScopedCapture capture;
  Loaded l = loadSized(path);
  EXPECT_FALSE(l.result.ok);
  EXPECT_NE(l.result.message.find(path), std::string::npos) << l.result.message;
  EXPECT_NE(l.result.message.find(c.expected), std::string::npos) << l.result.message;
  EXPECT_TRUE(capture->contains(Log::Error, "IO.Nrrd", c.expected));
  // The cast matters where char is signed: a byte such as 0xC3 would be negative there, count as
  // less than 0x20 and be taken for a control character.
  for (char ch : l.result.message) EXPECT_FALSE(static_cast<unsigned char>(ch) < 0x20 || ch == 0x7f) << l.result.message;
  // Nothing handed over: the output header keeps its defaults.
  EXPECT_EQ(l.header.layout.size, (std::array<std::int64_t, 3>{0, 0, 1}));
}

INSTANTIATE_TEST_SUITE_P(Cases, NrrdBadFile, ::testing::ValuesIn(badFiles()), [](auto const& info) {
  std::string name = info.param.name;
  // GoogleTest accepts only letters, digits and underscores in these names, so "huge volume, raw"
  // becomes "huge_volume__raw". Names must also be unique, so two cases may not differ in
  // punctuation alone.
  for (char& ch : name)
    if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
  return name;
});

TEST(NrrdRead, SizesAreCheckedBeforeAnyFrameIsRequested) {
  TempDir dir;
  test::writeText(dir.file("a.nrrd"),
                  attached("NRRD0004\ntype: uint8\ndimension: 3\nsizes: 4 4 3\nencoding: raw\n", std::string(47, 'x')));
  Log::ScopedCapture capture;
  Loaded l = loadSized(dir.file("a.nrrd"));
  EXPECT_FALSE(l.result.ok);
  // One frame of 4 * 4 * 3 = 48 bytes is declared and 47 are there. A count of 0 shows that the
  // shortage was noticed before the reader asked for a buffer.
  EXPECT_EQ(l.targetCalls, 0);
}

// Memory follows the bytes the stream delivers, not the bytes it has consumed: a gzip frame of 8 MiB whose
// first 1 MiB inflates (incompressible bytes, so 1/8 of the frame's compressed size) and then turns to garbage
// fails before its frame buffer is requested.
TEST(NrrdRead, AFrameBufferWaitsForTheBytesThatFillIt) {
  TempDir dir;
  std::string prefix;
  DeflateWriter deflater(
      [&prefix](void const* p, std::size_t n) {
        prefix.append(static_cast<char const*>(p), n);
        return true;
      },
      DeflateWriter::Format::Gzip, 1);
  std::string valid(1 << 20, '\0');
  std::uint32_t x = 12345;
  // A fixed start value gives the same bytes on every run. The unsigned arithmetic wraps by
  // definition, and the top byte is taken because the low bits of such a generator repeat after
  // short cycles.
  for (char& c : valid) c = char((x = x * 1664525u + 1013904223u) >> 24);
  deflater.write(valid.data(), valid.size());  // what the deflater has emitted so far is a valid start
  // There is no finish() before this, so the compressed stream is still open when the garbage
  // begins. The declared frame is 2048 * 4096 bytes = 8 MiB, of which at most the first 1 MiB can
  // be delivered.
  std::string const garbage(1 << 16, '\xFF');
  test::writeText(dir.file("a.nrrd"),
                  attached("NRRD0004\ntype: uint8\ndimension: 2\nsizes: 2048 4096\nencoding: gzip\n", prefix + garbage));
  Log::ScopedCapture capture;
  Loaded l = loadSized(dir.file("a.nrrd"));
  EXPECT_FALSE(l.result.ok);
  EXPECT_NE(l.result.message.find("corrupt compressed data"), std::string::npos) << l.result.message;
  EXPECT_EQ(l.targetCalls, 0);
}

}  // namespace
}  // namespace Tessarin::IO
