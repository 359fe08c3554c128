// Acquisition folders written here and loaded back: a raw-frame folder with its parameter file, detector
// calibration, every second frame, a frame of the wrong size, matrices and timestamps; an ITEX folder read
// through the XML loader; the frame loaders' name matching and order; options and configuration.
#include "io/ConeBeamReconLoader.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>

#include "Core/Filesystem.h"
#include "Core/Log.h"
#include "Core/Properties.h"
#include "Core/PropertiesIO.h"
#include "Lib/AlgorithmFactory.h"
#include "Lib/IO/TessarinFile.h"
#include "Lib/Progress.h"
#include "Lib/SharedImage.h"
#include "Lib/SharedImageSet.h"
#include "Lib/TypedImage.h"
#include "geometry/ConeBeamGeometry.h"
#include "geometry/ConeBeamMetadata.h"
#include "io/ProjectionLoader.h"
#include "plugin/CTAlgorithmFactory.h"
#include "preprocessing/ProjectionPreProcessing.h"

using namespace Tessarin;
using namespace Tessarin::CT;

namespace {

/// Raw detector value of acquisition frame k at (x, y); at most 4095 (12 bits).
double rawValue(int k, int x, int y) { return 1000.0 + 100.0 * k + (x % 7) + 3 * (y % 5); }

/// What the engine makes of a raw value with 12 bits, offset 0 and one flat gain map: line integrals scaled
/// to 16 bits, 65535 / ln(4095) * ln(4095 / v), truncated.
double lineIntegral(double v) { return std::trunc(65535.0 / std::log(4095.0) * std::log(4095.0 / v)); }

// Writes a frame as 16-bit pixels, low byte first whatever the host's byte order, with x running
// fastest and no padding between rows. rawValue(0, 5, 3) is 1000 + 5 + 9 = 1014, or 0x03F6, so the
// bytes are F6 03. With no headerBytes the file is exactly w * h * 2 bytes long, which lets a test
// make a frame of the wrong size just by passing another h. A header given in headerBytes goes in
// front of the pixels unchanged.
void writeU16(std::string const& path, int w, int h, int k, std::string const& headerBytes = {}) {
  std::ofstream out(path, std::ios::binary);
  out << headerBytes;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      auto v = static_cast<std::uint16_t>(rawValue(k, x, y));
      out.put(char(v & 0xFF)).put(char(v >> 8));
    }
}

// Writes n copies of one 32-bit float in the host's byte order, without a header. The calibration
// maps pass kW * kH as n, so such a map is 1480 * 60 * 4 = 355200 bytes.
void writeFloats(std::string const& path, std::size_t n, float value) {
  std::ofstream out(path, std::ios::binary);
  for (std::size_t i = 0; i < n; ++i) out.write(reinterpret_cast<char const*>(&value), 4);
}

/// Entry i of the matrix files: a translation by (i, 2i, -3i) with a distinct last column entry per frame.
Eigen::Matrix4d entry(int i) {
  // Entry 0 is the plain identity. Entry 4 has the translation (4, 8, -12) and 2 at (0, 1), so a
  // matrix that ends up with another frame differs from the expected one.
  Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
  m.col(3).head<3>() = Eigen::Vector3d(i, 2.0 * i, -3.0 * i);
  m(0, 1) = 0.5 * i;  // makes row and column order tell apart
  return m;
}

// Writes four lines of four numbers per entry. With columnMajor a line holds a column: the second
// line of entry 1 is "0.5 1 0 0" and the fourth is its translation. Row-major output would put the
// 0.5 on the first line, which is how a reader using the wrong order is caught. The file is
// replaced if it exists, so a test can shorten one written earlier.
void writeMatrices(std::string const& path, int count, bool columnMajor) {
  std::ofstream out(path);
  for (int i = 0; i < count; ++i) {
    Eigen::Matrix4d m = entry(i);
    for (int a = 0; a < 4; ++a)
      for (int b = 0; b < 4; ++b) out << (columnMajor ? m(b, a) : m(a, b)) << (b == 3 ? "\n" : " ");
  }
}

// Builds the 64-byte ITEX header followed by a comment of the given length, so the pixels start at
// 64 + comment. A reader that ignored the comment length would take 'c' bytes for pixels. The
// default type goes with the two-byte pixels that writeU16 appends.
std::string itexHeader(int w, int h, int comment, int type = 2) {
  std::string hdr(64, '\0');
  // Stores a 16-bit field low byte first. A comment length of 100 becomes the bytes 0x64 0x00 at
  // offsets 2 and 3.
  auto put = [&](int at, int v) {
    hdr[std::size_t(at)] = char(v & 0xFF);
    hdr[std::size_t(at + 1)] = char((v >> 8) & 0xFF);
  };
  hdr[0] = 'I';
  hdr[1] = 'M';
  put(2, comment);
  put(4, w);
  put(6, h);
  put(12, type);
  return hdr + std::string(std::size_t(comment), 'c');
}

// Log categories whose Info messages the tests look for. The fixture raises them to Info before a
// test and sets them to Warning afterwards.
constexpr char const* kInfoCategories[] = {"CT.ConeBeamReconLoader", "CT.ConeBeamReconLoader.Extra",
                                           "CT.ProjectionRawFileLoader"};

/// Runs the loader on the location and takes its output; the one set, or null (with a failure) otherwise.
template <typename Loader>
SharedImageSet* loadOne(Loader& loader, std::string const& location, OwningDataList& out) {
  loader.setLocation(location);
  loader.compute();
  EXPECT_EQ(loader.status(), 0);
  // The output is moved into the caller's list, and the pointer returned below refers to an
  // element of that list. The caller must therefore keep the list alive as long as it uses the
  // set.
  out = loader.takeOutput();
  EXPECT_EQ(out.size(), 1u);
  // A null result covers both a wrong number of outputs and an output of another type, so callers
  // check the pointer with ASSERT_TRUE before using it.
  return out.size() == 1 ? dynamic_cast<SharedImageSet*>(out[0]) : nullptr;
}

// Declared ahead of the definitions further down because the native file test already calls the
// overload for the XML loader. The two overloads share one template body, expectRefusedBy.
void expectRefused(ConeBeamReconLoader& loader, std::string const& location, std::vector<std::string> const& texts,
                   std::string const& what);
void expectRefused(ConeBeamReconLoaderXml& loader, std::string const& location, std::vector<std::string> const& texts,
                   std::string const& what);

// Gives a test its own temporary directory in dir and the log levels its message checks need.
// Whatever a test writes goes below dir, so removing that directory cleans up after it.
class AcquisitionLoaderTest : public ::testing::Test {
protected:
  void SetUp() override {
    // The directory is made anew for a test, so fixed names such as "scan.raw" or "parameters.xml"
    // cannot collide between tests.
    dir = Filesystem::createTemporaryDirectory("acquisition");
    for (char const* c : kInfoCategories) Log::setCategoryLevel(c, Log::Info);
  }
  void TearDown() override {
    Filesystem::removeAll(dir);
    for (char const* c : kInfoCategories) Log::setCategoryLevel(c, Log::Warning);
  }
  std::string dir;
};

// 1480 x 60 is the smallest detector format of the raw table.
constexpr int kW = 1480, kH = 60, kFiles = 10, kBad = 4;

/// A raw folder whose own name matches the frame pattern: parameters.xml, calibration, 10 frames of which
/// frame 4 has the wrong size, matrices and timestamps.
std::string writeRawAcquisition(std::string const& root) {
  std::string const folder = Filesystem::joinPath(root, "scan.raw");
  // Creating the calibration folder also creates the acquisition folder above it, and the root
  // above that if it is not there yet. Callers can therefore pass a root that does not exist.
  std::string const calib = Filesystem::joinPath(folder, "calib");
  Filesystem::createDirectories(calib);
  for (int k = 0; k < kFiles; ++k) {
    // One digit is enough for ten files, so the byte-wise order of the names is the acquisition
    // order. More than ten files would need padded numbers, since "img010.raw" sorts before
    // "img02.raw".
    std::string const name = Filesystem::joinPath(folder, "img0" + std::to_string(k) + ".raw");
    // One row less makes the file 1480 * 59 * 2 = 174640 bytes instead of 177600. The bad frame
    // has an even number so that a load with "loadSkip" 2 does reach it and has to drop it.
    if (k == kBad) writeU16(name, kW, kH - 1, k);
    else writeU16(name, kW, kH, k);
  }
  // A zero offset and a flat gain leave no pattern in the frames, which is what lets lineIntegral
  // predict the pixels from the raw value alone.
  writeFloats(Filesystem::joinPath(calib, "offsetMean.raw"), std::size_t(kW) * kH, 0.0f);
  writeFloats(Filesystem::joinPath(calib, "gainMean_00.raw"), std::size_t(kW) * kH, 2000.0f);
  writeMatrices(Filesystem::joinPath(calib, "ModelViewMatrices.txt"), kFiles, true);
  writeMatrices(Filesystem::joinPath(calib, "ProjectionMatrices.txt"), kFiles, true);
  {
    // The stream sits in its own block so that it is flushed and closed before anything reads the
    // folder. Frame 6 gets the time 100 + 0.5 * 6 = 103.
    std::ofstream ts(Filesystem::joinPath(folder, "timestamps.txt"));
    for (int k = 0; k < kFiles; ++k) ts << 100.0 + 0.5 * k << "\n";
  }
  Properties p("parameters");
  Properties* g = p.addSubProperties("Geometry");
  // File and folder names in the parameter tree are relative to the acquisition folder:
  // "timestamps.txt" lies beside the frames and "calib" below them.
  g->setParam("timestamps", std::string("timestamps.txt"));
  Properties* c = p.addSubProperties("Calibration");
  c->setParam("path", std::string("calib"));
  c->setParam("maps", 1);
  c->setParam("depth", 12);
  // A "loadSkip" of 2 means every second frame: 0, 2, 4, 6 and 8 are visited. Many expectations
  // rest on this: frame 8 is the last one needed, so files with a line per frame must hold at
  // least nine entries, and four frames remain once the bad one is dropped.
  p.addSubProperties("ReconLoader")->setParam("loadSkip", 2);
  // EXPECT is used here because the ASSERT macros return without a value and so do not compile in
  // a function that returns a string.
  EXPECT_TRUE(PropertiesIO::save(p, Filesystem::joinPath(folder, "parameters.xml")));
  return folder;
}

// Checks that the set holds the listed acquisition frames in that order. frames[j] is the
// acquisition number of set position j, so a dropped or shifted frame shows up as pixels differing
// by its 100 * k term. The ASSERTs here leave only this helper; the calling test goes on after a
// failure.
void expectFrames(SharedImageSet const& set, std::vector<int> const& frames, int w, int h) {
  ASSERT_EQ(set.size(), int(frames.size()));
  for (int j = 0; j < set.size(); ++j) {
    MemImage const* m = set.mem(j);
    ASSERT_EQ(m->descriptor().size(), Eigen::Vector3i(w, h, 1));
    // The two corners catch a wrong size or row length, and (5, 3) catches swapped axes because
    // the x and y patterns differ. The tolerance is one stored step, since both sides cut off
    // fractions: a raw 1000 gives about 11107.8 and is expected as 11107.
    for (auto [x, y] : {std::pair{0, 0}, std::pair{5, 3}, std::pair{w - 1, h - 1}})
      EXPECT_NEAR(m->valueAt(x, y), lineIntegral(rawValue(frames[std::size_t(j)], x, y)), 1.0)
          << "frame " << j << " at " << x << ", " << y;
  }
}

TEST_F(AcquisitionLoaderTest, ParameterFolderGivesOnePreprocessedSetWithItsGeometry) {
  std::string const folder = writeRawAcquisition(dir);
  // The capture must exist before the load starts, because the messages checked below are written
  // while compute runs.
  Log::ScopedCapture capture;
  ConeBeamReconLoader loader;
  OwningDataList out;
  SharedImageSet* set = loadOne(loader, folder, out);
  ASSERT_TRUE(set);
  // The loader counts the frames left out between two loaded ones, so a "loadSkip" of 2 reads back
  // as a skip of 1.
  EXPECT_EQ(loader.frameSkip(), 1);
  EXPECT_TRUE(capture->containsText("Found local parameter file."));
  EXPECT_TRUE(capture->contains(Log::Info, "CT.ProjectionRawFileLoader", "Found 10 files to load"))
      << "parameters.xml and timestamps.txt are not frames although the folder is named scan.raw";
  // A frame of the wrong size is a warning and not a failure: the load goes on without it and
  // still ends with status 0, as loadOne has checked.
  EXPECT_TRUE(capture->contains(Log::Warning, "CT.ProjectionRawFileLoader",
                                "Could not load image " + Filesystem::joinPath(folder, "img04.raw") + ". Incorrect file size"));
  EXPECT_TRUE(capture->containsText("Using 1 gain maps"));
  EXPECT_TRUE(capture->containsText("Loaded modelview matrices."));
  EXPECT_TRUE(capture->containsText("Loaded projection matrices."));
  EXPECT_TRUE(capture->containsText("Loaded timestamps from timestamps.txt"));

  // Frames 0, 2, 4, 6, 8 are visited; 4 has the wrong size, so the set holds 0, 2, 6, 8 and each keeps its
  // own matrices and timestamp.
  std::vector<int> const frames = {0, 2, 6, 8};
  expectFrames(*set, frames, kW, kH);
  ConeBeamGeometry const& g = ConeBeamMetadata::get(*set)->geometry();
  // The files hold ten matrices, yet the geometry must hold one for each loaded frame. Position 2
  // has to carry entry(6) and the time 103; indexing by position would give entry(2), and counting
  // visited files would give entry(4).
  ASSERT_EQ(g.modelViewMatrices.size(), frames.size());
  ASSERT_EQ(g.projectionMatrices.size(), frames.size());
  for (std::size_t j = 0; j < frames.size(); ++j) {
    EXPECT_TRUE(g.modelViewMatrices[j].isApprox(entry(frames[j]))) << j;
    EXPECT_TRUE(g.projectionMatrices[j].isApprox(entry(frames[j]))) << j;
    EXPECT_DOUBLE_EQ(set->timestamp(int(j)), 100.0 + 0.5 * frames[j]) << j;
  }
  EXPECT_EQ(set->properties()->get<std::string>("filename"), folder);
  EXPECT_EQ(ConeBeamMetadata::get(*set)->p_folder.value(), folder);
  // Output can be taken only once. loadOne already has it, so a second call gives an empty list.
  EXPECT_TRUE(loader.takeOutput().empty());
}

// Cancelled through its progress while it reads frames, a load ends with status 3 and hands over nothing,
// not the frames read so far; the acquisition folder is left as it was.
TEST_F(AcquisitionLoaderTest, CancelledLoadHandsOverNothing) {
  std::string const folder = writeRawAcquisition(dir);
  struct CancelAtFirstFrame : Progress::Listener {
    void progressChanged(Progress const& p, double f, std::string const&) override {
      // The first report may still carry a fraction of 0, so the listener waits for real progress
      // and the cancel arrives during the work. The cast is needed because a listener is handed a
      // const Progress.
      if (f > 0) const_cast<Progress&>(p).cancel();
    }
  } cancel;
  // Lists path and size of the regular files below the folder. Directory iteration has no defined
  // order, so the list is sorted before it is compared. An added, removed or resized file shows as
  // a difference; contents are not compared.
  auto listing = [&] {
    std::vector<std::pair<std::string, std::uintmax_t>> files;
    for (auto const& e : std::filesystem::recursive_directory_iterator(folder))
      if (e.is_regular_file()) files.emplace_back(e.path().string(), e.file_size());
    std::sort(files.begin(), files.end());
    return files;
  };
  auto const before = listing();
  Progress progress;
  progress.addListener(&cancel);
  ConeBeamReconLoader loader;
  loader.setProgress(&progress);
  loader.setLocation(folder);
  loader.compute();
  // Loader and listener are detached right after the run, so that neither side keeps a pointer to
  // a local object that is about to be destroyed.
  loader.setProgress(nullptr);
  progress.removeListener(&cancel);
  EXPECT_EQ(loader.status(), Algorithm::Cancelled);
  EXPECT_TRUE(loader.takeOutput().empty());
  EXPECT_EQ(listing(), before);
}

TEST_F(AcquisitionLoaderTest, ShortGeometryFilesAreReportedAndNotUsed) {
  // Frame 8 is the last one visited, and its index needs entries 0 to 8. That is why the message
  // asks for nine although the folder holds ten frames and only four are loaded.
  std::string const folder = writeRawAcquisition(dir);
  // Eight entries where frame 8 needs nine: the matrices stay unset instead of taking stale values.
  writeMatrices(Filesystem::joinPath(folder, "calib/ModelViewMatrices.txt"), 8, true);
  Log::ScopedCapture capture;
  ConeBeamReconLoader loader;
  OwningDataList out;
  // These matrices were found in the calibration folder and are not named by a key of the
  // parameter file. A short file therefore only costs the matrices, and the load itself succeeds.
  // A file named by "matrices" that is too short stops the load instead.
  SharedImageSet* set = loadOne(loader, folder, out);
  ASSERT_TRUE(set);
  EXPECT_TRUE(capture->containsText("ModelViewMatrices.txt holds 8 entries of 16 numbers where 9 are needed"));
  EXPECT_TRUE(ConeBeamMetadata::get(*set)->geometry().modelViewMatrices.empty());
  // The two matrix files are judged separately: the intact projection matrices are still taken for
  // the four loaded frames.
  EXPECT_EQ(ConeBeamMetadata::get(*set)->geometry().projectionMatrices.size(), 4u);
}

TEST_F(AcquisitionLoaderTest, FailuresAreReportedWithStatusOne) {
  struct Case {
    char const* name;
    std::string parameterText;  // empty: no parameter file
    char const* message;
  };
  std::vector<Case> const cases = {
      {"no frames", "", "No frames were loaded from"},
      {"broken parameter file", "<properties><param name=", "Could not read the parameter file"},
  };
  for (Case const& c : cases) {
    std::string const folder = Filesystem::joinPath(dir, c.name);
    Filesystem::createDirectories(folder);
    if (!c.parameterText.empty()) {
      // The temporary stream is closed at the end of the statement, so the text is on disk before
      // the loader starts.
      std::ofstream(Filesystem::joinPath(folder, "parameters.xml")) << c.parameterText;
    }
    Log::ScopedCapture capture;
    ConeBeamReconLoader loader;
    loader.setLocation(folder);
    loader.compute();
    // The name doubles as the folder name and as the label printed on a failure.
    EXPECT_EQ(loader.status(), 1) << c.name;
    EXPECT_TRUE(capture->containsText(c.message)) << c.name;
    EXPECT_TRUE(loader.takeOutput().empty()) << c.name;
  }
}

// A frame size in the parameter file that no file of the folder can have (a width of a billion pixels, a height
// of 0) is refused naming its key and value, not reported as a folder without frames.
TEST_F(AcquisitionLoaderTest, AFrameSizeNoDetectorHasIsRefusedNamingTheKey) {
  struct Case {
    char const* key;
    int value;
    char const* message;
  };
  for (Case const& c : {Case{"resProjX", 1000000000,
                             "\"resProjX\" 1000000000 in block 'Geometry' is refused: it must be a frame width of 1 to "
                             "65536 pixels; nothing was loaded"},
                        Case{"resProjY", 0,
                             "\"resProjY\" 0 in block 'Geometry' is refused: it must be a frame height of 1 to 65536 "
                             "pixels; nothing was loaded"}}) {
    SCOPED_TRACE(c.key);
    std::string const root = Filesystem::joinPath(dir, c.key);
    // The folder is complete and would load as it stands, so the one bad size key is the only
    // reason left for a refusal.
    std::string const folder = writeRawAcquisition(root);
    std::string const parameters = Filesystem::joinPath(folder, "parameters.xml");
    auto tree = PropertiesIO::load(parameters);
    ASSERT_TRUE(tree);
    Properties* g = tree->subProperties("Geometry");
    ASSERT_TRUE(g);
    // Both size keys are first set to the true frame size and then the tested key is overwritten.
    // Each case thus has one wrong value, and the message must name that key and not the other.
    g->setParam("resProjX", kW);
    g->setParam("resProjY", kH);
    g->setParam(c.key, c.value);
    ASSERT_TRUE(PropertiesIO::save(*tree, parameters));
    Log::ScopedCapture capture;
    // The loader that reads raw frames of the size the parameter file gives.
    ConeBeamReconLoaderExtra loader;
    loader.setLocation(folder);
    loader.compute();
    EXPECT_EQ(loader.status(), 1);
    EXPECT_TRUE(capture->contains(Log::Error, "CT.ConeBeamReconLoader", folder + ": " + c.message));
    // A size that fits no file would also leave the folder without matching frames. The check for
    // this other message makes sure the value is refused before the files are compared with it.
    EXPECT_FALSE(capture->containsText("No frames were loaded"));
    EXPECT_TRUE(loader.takeOutput().empty());
  }
}

TEST_F(AcquisitionLoaderTest, ItexFolderThroughTheXmlLoader) {
  constexpr int w = 32, h = 20, n = 6, truncated = 3;
  for (int k = 0; k < n; ++k) {
    std::string const path = Filesystem::joinPath(dir, "f" + std::to_string(k) + ".img");
    // Odd frames carry a 100-byte comment and even ones none, so the start of the pixels
    // alternates between 64 and 164. The offset has to be taken from each file's own header.
    writeU16(path, w, h, k, itexHeader(w, h, k % 2 ? 100 : 0));
    // Frame 3 is odd and has a comment, so its full length is 64 + 100 + 2 * 32 * 20 = 1444 bytes.
    // Cutting it to 1434 leaves the header whole but the last row five pixels short.
    if (k == truncated) std::filesystem::resize_file(path, 64 + 100 + 2 * w * h - 10);
  }
  writeMatrices(Filesystem::joinPath(dir, "ModelViewMatrices.txt"), n, true);
  Properties p("acquisition");
  p.addSubProperties("Calibration")->setParam("depth", 12);
  // The upper-case extension is deliberate input: the loader has to recognise a parameter file
  // whatever the case of its ending. The frames are looked for in the folder that holds it.
  std::string const xml = Filesystem::joinPath(dir, "acquisition.XML");
  ASSERT_TRUE(PropertiesIO::save(p, xml));

  Log::ScopedCapture capture;
  ConeBeamReconLoaderXml loader;
  OwningDataList out;
  SharedImageSet* set = loadOne(loader, xml, out);
  ASSERT_TRUE(set);
  EXPECT_TRUE(capture->contains(Log::Warning, "CT.ProjectionRawFileLoader.Extra",
                                "loadITEX: " + Filesystem::joinPath(dir, "f3.img") + " is shorter than its header announces!"));
  // A folder without distances: the built-in values are used, and the warning names the keys and values.
  EXPECT_TRUE(capture->contains(Log::Warning, "CT.ConeBeamReconLoader.Extra", "Set default geometry parameters"));
  EXPECT_TRUE(capture->containsText("gives no \"sourceDetDistance\""));
  EXPECT_TRUE(capture->containsText("sourceDetDistance 527.811, sourcePatDistance 334.3, detSizeX 121.6"));
  std::vector<int> const frames = {0, 1, 2, 4, 5};
  expectFrames(*set, frames, w, h);
  ConeBeamGeometry const& g = ConeBeamMetadata::get(*set)->geometry();
  ASSERT_EQ(g.modelViewMatrices.size(), frames.size());
  // Position 3 of the set is acquisition frame 4, because frame 3 was dropped. Its matrix must be
  // entry(4); entry(3) would mean the matrices were not thinned together with the frames.
  EXPECT_TRUE(g.modelViewMatrices[3].isApprox(entry(4)));
  // For this loader the recorded file name is the parameter file that was opened, while the folder
  // loader records the folder.
  EXPECT_EQ(set->properties()->get<std::string>("filename"), xml);
}

// Found by fuzzing: a parameter file whose calibration block name is garbled (so the bit depth stays unset) over
// an 8 x 4 ITEX frame of 257s. Its log conversion gave NaN, stored into the uint16 frame as it came (undefined
// behaviour); a NaN pixel now stores as 0.
TEST_F(AcquisitionLoaderTest, NaNFromTheLogConversionStoresAsZero) {
  // Writes the bytes exactly as given and returns the path. Binary mode and the explicit length
  // matter, because the data may contain zero bytes and line ends that must not be altered.
  auto write = [&](char const* name, std::vector<unsigned char> const& bytes) {
    std::string const path = Filesystem::joinPath(dir, name);
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<char const*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return path;
  };
  std::string const xml = write("acquisition.xml", {
      0x3c, 0x3f, 0x78, 0x6d, 0x6c, 0x20, 0x76, 0x65, 0x72, 0x73, 0x69, 0x6f, 0x6e, 0x3d, 0x22, 0x31,
      0x2e, 0x30, 0x22, 0x20, 0x65, 0x6e, 0x63, 0x6f, 0x64, 0x69, 0x6e, 0x67, 0x3d, 0x22, 0x55, 0x54,
      0x46, 0x2d, 0x38, 0x22, 0x3f, 0x3e, 0x0a, 0x3c, 0x70, 0x72, 0x6f, 0x70, 0x65, 0x72, 0x74, 0x69,
      0x65, 0x73, 0x20, 0x6e, 0x61, 0x6d, 0x65, 0x3d, 0x22, 0x61, 0x63, 0x71, 0x75, 0x69, 0x73, 0x69,
      0x74, 0x69, 0x6f, 0x6e, 0x22, 0x3e, 0x0a, 0x20, 0x20, 0x3c, 0x70, 0x72, 0x6f, 0x70, 0x65, 0x72,
      0x74, 0x69, 0x65, 0x73, 0x20, 0xee, 0x61, 0x6d, 0x65, 0x3d, 0x22, 0x43, 0x61, 0x6c, 0x69, 0x62,
      0x72, 0x61, 0x74, 0x69, 0x6f, 0x6e, 0x22, 0x3e, 0x0a, 0x20, 0x20, 0x20, 0x20, 0x3c, 0x70, 0x61,
      0x72, 0x61, 0x6d, 0x20, 0x6e, 0x61, 0x6d, 0x65, 0x3d, 0x22, 0x64, 0x65, 0x70, 0x74, 0x68, 0x22,
      0x20, 0x76, 0x61, 0x6c, 0x75, 0x65, 0x3d, 0x22, 0x31, 0x32, 0x22, 0x20, 0x2f, 0x3e, 0x0a, 0x20,
      0x20, 0x3c, 0x2f, 0x70, 0x72, 0x6f, 0x70, 0x65, 0x72, 0x74, 0x69, 0x65, 0x73, 0x3e, 0x0a, 0x20,
      0x20, 0x3c, 0x70, 0x72, 0x6f, 0x70, 0x65, 0x72, 0x74, 0x69, 0x65, 0x73, 0x20, 0x6e, 0x61, 0x6d,
      0x65, 0x3d, 0x22, 0x44, 0x61, 0x74, 0x61, 0x22, 0x3e, 0x0a, 0x20, 0x20, 0x20, 0x20, 0x3c, 0x70,
      0x72, 0x6f, 0x70, 0x65, 0x72, 0x74, 0x69, 0x65, 0x73, 0x20, 0x6e, 0x61, 0x6d, 0x65, 0x3d, 0x22,
      0x53, 0x65, 0x72, 0x69, 0x65, 0x73, 0x22, 0x3e, 0x0a, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x3c,
      0x70, 0x61, 0x72, 0x61, 0x6d, 0x20, 0x6e, 0x61, 0x6d, 0x65, 0x3d, 0x22, 0x70, 0x61, 0x74, 0x68,
      0x22, 0x20, 0x76, 0x61, 0x6c, 0x75, 0x65, 0x3d, 0x22, 0x2e, 0x22, 0x20, 0x2f, 0x3e, 0x0a, 0x20,
      0x20, 0x20, 0x20, 0x3c, 0x2f, 0x70, 0x72, 0x6f, 0x70, 0x65, 0x72, 0x74, 0x69, 0x65, 0x73, 0x3e,
      0x0a, 0x20, 0x20, 0x3c, 0x2f, 0x70, 0x72, 0x6f, 0x70, 0x65, 0x72, 0x74, 0x69, 0x65, 0x73, 0x3e,
      0x0a, 0x3c, 0x2f, 0x70, 0x72, 0x6f, 0x70, 0x65, 0x72, 0x74, 0x69, 0x65, 0x73, 0x3e, 0x0a, 0x20,
  });
  write("f0.img", {
      0x49, 0x4d, 0x00, 0x00, 0x08, 0x00, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00,
      0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
      0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x40, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
      0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
      0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01,
      0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01,
      0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01,
      0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01,
  });
  Log::ScopedCapture capture;
  ConeBeamReconLoaderXml loader;
  // The file's blocks are as a fuzzer left them (a nameless block, a key nothing reads): read leniently.
  Properties lenient;
  lenient.setParam("lenient", true);
  loader.configure(&lenient);
  OwningDataList out;
  SharedImageSet* set = loadOne(loader, xml, out);
  ASSERT_TRUE(set);
  ASSERT_EQ(set->size(), 1);
  MemImage const* img = set->mem(0);
  ASSERT_TRUE(img);
  // The whole frame is checked and not just a sample, since a converted NaN could leave any pixel
  // with an arbitrary value.
  for (std::size_t k = 0; k < img->pixelCount(); ++k) ASSERT_EQ(img->elementAsDouble(k), 0.0) << k;
}

TEST_F(AcquisitionLoaderTest, XmlLoaderFailures) {
  std::string const broken = Filesystem::joinPath(dir, "broken.xml");
  std::ofstream(broken) << "<properties><param";
  std::string const empty = Filesystem::joinPath(dir, "empty.xml");
  // This file is valid but names no data, and its folder holds no frames. It must fail for lack of
  // frames and not as an unreadable parameter file.
  ASSERT_TRUE(PropertiesIO::save(Properties("acquisition"), empty));
  // Three different reasons for status 1. Nothing is ever written at the path of the last case,
  // and the message expected there is about the kind of file, not about a file that is missing.
  struct Case {
    std::string location;
    char const* message;
  } const cases[] = {
      {broken, "Could not read the parameter file"},
      {empty, "No frames were loaded for the parameter file"},
      {Filesystem::joinPath(dir, "scan.xml.bak"), "is neither an XML parameter file nor a native data file"},
  };
  for (Case const& c : cases) {
    Log::ScopedCapture capture;
    ConeBeamReconLoaderXml loader;
    loader.setLocation(c.location);
    loader.compute();
    EXPECT_EQ(loader.status(), 1) << c.location;
    EXPECT_TRUE(capture->containsText(c.message)) << c.location;
    EXPECT_TRUE(loader.takeOutput().empty());
  }
}

TEST_F(AcquisitionLoaderTest, RawNamesOrderAndFrameSelection) {
  // 496 x 336 frames; the names sort byte-wise (img1, img10, img2, ...), the notes file is no frame.
  constexpr int w = 496, h = 336;
  // The list mixes the name forms that count as frames: .raw in either case, a name containing
  // _raw with a numeric ending, and .img. They are given out of order so that the loader's sorting
  // is visible. '.' sorts before '0', which puts img1.raw ahead of img10.raw.
  std::vector<std::string> const names = {"img1.raw", "img10.raw", "img2.raw", "scan_raw.0001", "img3.RAW", "x.img"};
  for (std::size_t i = 0; i < names.size(); ++i) writeU16(Filesystem::joinPath(dir, names[i]), w, h, int(i));
  std::ofstream(Filesystem::joinPath(dir, "notes.txt")) << "not a frame";
  // The loader works on a reference to this set, so the set has to outlive it.
  auto set = std::make_unique<SharedImageSet>();
  ProjectionRawFileLoader loader(*set);
  ASSERT_EQ(loader.setFolder(dir), 6);
  std::vector<std::string> got;
  for (auto const& f : loader.files()) got.push_back(Filesystem::fileName(f));
  EXPECT_EQ(got, (std::vector<std::string>{"img1.raw", "img10.raw", "img2.raw", "img3.RAW", "scan_raw.0001", "x.img"}));
  // These files have no header; the format has to fit their 496 * 336 * 2 = 333312 bytes.
  EXPECT_EQ(loader.format().size(), Eigen::Vector3i(w, h, 1));
  // The list is indexed by file position and covers only files 0 to 3. Positions past its end
  // count as not valid.
  loader.setValidFrames({true, true, true, false});
  std::vector<int> appended;
  loader.setFrameAppended([&](int index) { appended.push_back(index); });
  // The argument is the number of files left out between two visits, so 1 visits every second
  // file.
  loader.load(1);  // visits 0, 2, 4; 4 lies beyond the valid-frames list
  // loadedFrames gives positions in the sorted file list, whereas the callback reports positions
  // in the set. File 2 is appended as image 1, hence {0, 2} here and {0, 1} for the callback.
  EXPECT_EQ(loader.loadedFrames(), (std::vector<int>{0, 2}));
  EXPECT_EQ(appended, (std::vector<int>{0, 1}));
  ASSERT_EQ(set->size(), 2);
  // The content identifies the file: img2.raw is third in the list of names and also third after
  // sorting, so its first pixel is 1000 + 100 * 2 = 1200. These are raw detector values, as no
  // preprocessing runs in this loader on its own.
  EXPECT_EQ(set->mem(1)->valueAt(0, 0), rawValue(2, 0, 0)) << "file img2.raw was written as the third";

  Log::ScopedCapture capture;
  // Five bytes fit no frame of 16-bit pixels, and the name sorts ahead of the others. This one
  // file makes setFolder return 0 although six good frames are still in the folder.
  std::ofstream(Filesystem::joinPath(dir, "a.raw")) << "12345";
  EXPECT_EQ(loader.setFolder(dir), 0);
  EXPECT_TRUE(capture->contains(Log::Error, "CT.ProjectionRawFileLoader", "Failed to determine format of input files"));
}

TEST_F(AcquisitionLoaderTest, OptionsAndSkips) {
  // Input keys with the "loadSkip" value, then the options expected from them. "loadSkip" 3 and
  // "frameSkip" 2 say the same thing, so giving both still yields 2 and they do not add up. The
  // pair rotate 3 with flip 1 is turned into flip 2 without a rotation, while rotate 1 with flip 2
  // is kept as it is and warned about.
  struct Case {
    std::vector<std::pair<char const*, int>> keys;
    int loadSkip;
    int frameSkip, rotation, flip;
    bool warns;
  };
  std::vector<Case> const cases = {
      {{}, 1, 0, 0, 0, false},
      {{}, 3, 2, 0, 0, false},
      {{{"frameSkip", 2}}, 3, 2, 0, 0, false},
      {{{"rotate", 3}}, 1, 0, 3, 0, false},
      {{{"rotate", 3}, {"flip", 1}}, 1, 0, 0, 2, false},
      {{{"rotate", 1}, {"flip", 2}}, 1, 0, 1, 2, true},
  };
  for (Case const& c : cases) {
    Properties p("Properties");
    p.addSubProperties("ReconLoader")->setParam("loadSkip", c.loadSkip);
    // These keys stand at the top level of the tree, while "loadSkip" belongs in the "ReconLoader"
    // block.
    for (auto const& [key, value] : c.keys) p.setParam(key, value);
    Log::ScopedCapture capture;
    ConeBeamReconLoader loader;
    loader.setAcquisitionFolder(dir);
    loader.configure(&p);
    // The folder is empty and no frames come in. The test is only about the options as they stand
    // after configure and load.
    loader.load();
    bool raw = true, down = true;
    // The start values of -1 occur in none of the expected results, so an option that is not
    // written back is noticed.
    int skip = -1, rotation = -1, flip = -1, bits = -1;
    loader.options(raw, down, skip, rotation, flip, bits);
    EXPECT_EQ(std::tuple(skip, rotation, flip), std::tuple(c.frameSkip, c.rotation, c.flip)) << c.loadSkip;
    // Compared with the flag and not just checked for presence, so the warning must also stay away
    // in the five cases that do not expect it.
    EXPECT_EQ(capture->containsText("This kind of configuration of the algorithm is known to fail: rotate = 1, flip = 2"), c.warns);
  }
}

TEST_F(AcquisitionLoaderTest, ConfigurationRoundTrip) {
  Properties p("Properties");
  p.setParam("frameSkip", 2);
  p.setParam("rotate", 2);
  Properties* cal = p.addSubProperties("Calibration");
  cal->setParam("geometryPath", std::string("trajectory"));
  cal->setParam("firstTurn", Eigen::Vector2i(0, 100));
  cal->setParam("secondTurn", Eigen::Vector2i(200, 300));
  p.addSubProperties("ReconLoader")->setParam("loadSkip", 3);
  // The extended loader is held to the same round trip as its base class, through base class
  // pointers.
  for (bool extra : {false, true}) {
    std::unique_ptr<ConeBeamReconLoader> a, b;
    a.reset(extra ? new ConeBeamReconLoaderExtra : new ConeBeamReconLoader);
    b.reset(extra ? new ConeBeamReconLoaderExtra : new ConeBeamReconLoader);
    a->configure(&p);
    Properties first("Properties"), second("Properties");
    // The settings travel from p into a, out to first, into b and out to second. If a key were
    // written in a form that configure does not read back, first and second would differ. The XML
    // of both is printed on a failure.
    a->configuration(&first);
    b->configure(&first);
    b->configuration(&second);
    EXPECT_EQ(first, second) << PropertiesIO::toXml(first) << PropertiesIO::toXml(second);
    // Two trees that both lost a setting would still be equal, so two of the given values are
    // checked directly as well.
    EXPECT_EQ(first.get<int>("rotate"), 2);
    EXPECT_EQ(first.subProperties("Calibration")->get<Eigen::Vector2i>("secondTurn"), Eigen::Vector2i(200, 300));
  }
}

TEST(AcquisitionLoaderRegistration, TheRawFolderLoaderIsOfferedForAnEmptySelection) {
  CTAlgorithmFactory factory;
  auto algorithm = factory.instantiateAlgorithm("CT.ConeBeamReconLoaderExtra", DataList());
  ASSERT_TRUE(algorithm);
  EXPECT_TRUE(dynamic_cast<ConeBeamReconLoaderExtra*>(algorithm.get()));
  auto set = std::make_unique<SharedImageSet>();
  DataList one{set.get()};
  // The loader makes its own data and takes none as input: it is offered for an empty selection
  // and refused when an image set is selected.
  EXPECT_FALSE(ConeBeamReconLoaderExtra::createCompatible(one, nullptr));
}

TEST_F(AcquisitionLoaderTest, ExtendedLoaderTurnsRecordsFlatMaskAndCustomTrajectory) {
  constexpr int w = 184, h = 686, files = 6, entries = 1799;
  std::string const folder = Filesystem::joinPath(dir, "acq");
  std::string const trajectory = Filesystem::joinPath(folder, "traj");
  Filesystem::createDirectories(trajectory);
  for (int k = 0; k < files; ++k) writeU16(Filesystem::joinPath(folder, "p" + std::to_string(k) + ".raw"), w, h, k);
  {
    // The flat image and the record file lie beside the acquisition folder, in its parent, and not
    // among the frames. The block around the streams closes the four files before the load.
    std::ofstream flat(Filesystem::joinPath(dir, "flat-original.raw"), std::ios::binary);
    // The flat is 5000 in every pixel, written as the bytes 0x88 0x13. Being uniform it adds no
    // pattern, so the frames can still be compared with lineIntegral.
    for (int i = 0; i < w * h; ++i) flat.put(char(5000 & 0xFF)).put(char(5000 >> 8));
    std::ofstream records(Filesystem::joinPath(dir, "geometryFile"));  // nine numbers for each frame file
    for (int i = 0; i < 9 * files; ++i) records << i * 0.25 << (i % 9 == 8 ? "\n" : " ");
    std::ofstream angle(Filesystem::joinPath(trajectory, "Angle.bin"), std::ios::binary);
    std::ofstream rcp(Filesystem::joinPath(trajectory, "RCP.bin"), std::ios::binary);
    // The trajectory is two parallel files with the same index: one float per entry for the angle
    // and three for the position. There are far more entries than frames, and the loaded frames
    // use the entries with their own acquisition numbers.
    for (int i = 0; i < entries; ++i) {
      float const a = 0.1f * float(i), r[3] = {float(i), 2.0f * float(i), 3.0f * float(i)};
      angle.write(reinterpret_cast<char const*>(&a), 4);
      rcp.write(reinterpret_cast<char const*>(r), 12);
    }
  }
  Properties p("parameters");
  Properties* g = p.addSubProperties("Geometry");
  g->setParam("resProjX", w);
  g->setParam("resProjY", h);
  Properties* c = p.addSubProperties("Calibration");
  c->setParam("depth", 12);
  c->setParam("geometryPath", std::string("traj"));
  // A turn is a first frame and an end that is not included: (0, 2) gives frames 0 and 1, and (3,
  // 5) gives 3 and 4. Frame 2 lies between the turns and is left out.
  c->setParam("firstTurn", Eigen::Vector2i(0, 2));
  c->setParam("secondTurn", Eigen::Vector2i(3, 5));
  ASSERT_TRUE(PropertiesIO::save(p, Filesystem::joinPath(folder, "parameters.xml")));

  Log::ScopedCapture capture;
  ConeBeamReconLoaderExtra loader;
  OwningDataList out;
  SharedImageSet* set = loadOne(loader, folder, out);
  ASSERT_TRUE(set);
  EXPECT_TRUE(capture->containsText("Found mask, range [5000..5000]"));
  EXPECT_TRUE(capture->containsText("Found geometry file, loaded 6 records"));
  EXPECT_TRUE(capture->containsText("Loaded custom DVT trajectory"));
  std::vector<int> const frames = {0, 1, 3, 4};  // the two turns; frame 5 lies beyond both
  expectFrames(*set, frames, w, h);
  ConeBeamGeometry const& geometry = ConeBeamMetadata::get(*set)->geometry();
  // The records are kept for all six files and not only for the four loaded frames: 9 * 6 = 54
  // numbers. frameNumbers is what leads from a position in the set to its record, so position 2
  // uses record 3.
  EXPECT_EQ(geometry.frameGeometryRecords.size(), 54u);
  EXPECT_EQ(geometry.frameGeometryRecords[53], 53 * 0.25);
  EXPECT_EQ(geometry.frameNumbers, frames);
  ASSERT_EQ(geometry.angles.size(), frames.size());
  ASSERT_EQ(geometry.offsets.size(), frames.size());
  for (std::size_t j = 0; j < frames.size(); ++j) {
    double const i = frames[j];
    // The loader reverses the angle's sign and turns a stored position (r0, r1, r2) into (-r1, r0,
    // -r2). Entry 3 is written as 0.3 and (3, 6, 9) and comes back as -0.3 and (-6, 3, -9). The
    // tolerance allows for the angles having been stored as 32-bit floats.
    EXPECT_NEAR(geometry.angles[j], -0.1 * i, 1e-5) << j;
    // isApprox is relative to the size of the vectors, so against a zero vector it would demand
    // exact zeros. Entry 0 is therefore let through.
    EXPECT_TRUE(geometry.offsets[j].isApprox(Eigen::Vector3d(-2 * i, i, -3 * i)) || i == 0) << j;
  }
  // The parameter file gives only the frame size here, so this distance is a value the loader
  // itself puts in for the custom trajectory.
  EXPECT_EQ(geometry.sourceDetDistance, 600);
}

// Frame 4 of ten is truncated and "loadSkip" 2 visits 0, 2, 4, 6, 8: the set holds acquisition frames 0, 2, 6, 8,
// and each keeps the angle the parameter file gives its acquisition frame (from "angleRange" over all ten
// frames, or from an "angles" list of ten) and its own line of "geometryFile".
TEST_F(AcquisitionLoaderTest, DroppedAndSkippedFramesKeepTheirOwnAnglesAndRecords) {
  constexpr int files = 10, truncated = 4;
  constexpr double range = 180.0;
  std::vector<double> listed;
  // Uneven steps make a wrong index visible: entries 2 and 6 are 15 and 51, and no constant step
  // leads through the list.
  for (int k = 0; k < files; ++k) listed.push_back(7.0 * k + 0.25 * k * k);  // not equidistant
  struct Case {
    char const* name;
    bool withList;
  };
  for (Case const c : {Case{"angleRange", false}, Case{"angles list", true}}) {
    SCOPED_TRACE(c.name);
    // Each case needs a root of its own, because "geometryFile" is looked for in the parent of the
    // acquisition folder and the two cases would otherwise share it.
    std::string const root = Filesystem::joinPath(dir, c.withList ? "list" : "range");
    std::string const folder = Filesystem::joinPath(root, "acq");
    Filesystem::createDirectories(folder);
    for (int k = 0; k < files; ++k)
      writeU16(Filesystem::joinPath(folder, "p" + std::to_string(k) + ".raw"), kW, k == truncated ? kH - 1 : kH, k);
    {
      // Value 5 of record k is acquisition frame k's vertical detector shift; the others are not read.
      std::ofstream records(Filesystem::joinPath(root, "geometryFile"));
      for (int k = 0; k < files; ++k)
        for (int v = 0; v < 9; ++v) records << (v == 5 ? 3.0 + 1.5 * k : 100.0 * k + v) << (v == 8 ? "\n" : " ");
    }
    Properties p("parameters");
    Properties* g = p.addSubProperties("Geometry");
    g->setParam("sourceDetDistance", 1000.0);
    g->setParam("sourcePatDistance", 600.0);
    g->setParam("detSizeX", 296.0);
    g->setParam("detSizeY", 12.0);
    g->setParam("angleRange", range);
    // With the list present "angleRange" is still set, and the expected values below show that the
    // list wins.
    if (c.withList) g->setParam("angles", listed);
    p.addSubProperties("Calibration")->setParam("depth", 12);
    p.addSubProperties("ReconLoader")->setParam("loadSkip", 2);
    ASSERT_TRUE(PropertiesIO::save(p, Filesystem::joinPath(folder, "parameters.xml")));

    Log::ScopedCapture capture;
    ConeBeamReconLoaderExtra loader;
    OwningDataList out;
    SharedImageSet* set = loadOne(loader, folder, out);
    ASSERT_TRUE(set);
    EXPECT_TRUE(capture->containsText("Found geometry file, loaded 10 records"));
    std::vector<int> const frames = {0, 2, 6, 8};
    ASSERT_EQ(set->size(), int(frames.size()));
    ConeBeamGeometry const& loaded = ConeBeamMetadata::get(*set)->geometry();
    ASSERT_EQ(loaded.angles.size(), frames.size());

    // The reference: the whole acquisition with every frame, whose frame k is acquisition frame k.
    ConeBeamGeometry full;
    // This geometry has no frame numbers, so its index is the acquisition frame itself. It borrows
    // the loaded records, which must cover all ten files for that to work; the size is checked
    // next.
    full.configure(g);
    full.frameGeometryRecords = loaded.frameGeometryRecords;
    ASSERT_EQ(full.frameGeometryRecords.size(), 9u * files);
    for (std::size_t j = 0; j < frames.size(); ++j) {
      int const k = frames[j];
      // The last frame sits at the end of the range, hence the division by files - 1. Frame 2
      // belongs at 180 * 2 / 9 = 40 degrees. Spreading the range over the four loaded frames
      // instead would put it, as position 1, at 180 * 1 / 3 = 60.
      double const expected = c.withList ? listed[std::size_t(k)] : range * k / (files - 1);
      EXPECT_NEAR(loaded.frameAngle(int(j), set->size()), expected, 1e-12) << "frame " << j;
      EXPECT_TRUE(loaded.matrix(int(j), set->size()).isApprox(full.matrix(k, files), 1e-12))
          << "frame " << j << " is not posed as acquisition frame " << k;
    }
    // The records do move the detector: acquisition frame 6 posed with frame 2's record is posed elsewhere.
    ConeBeamGeometry otherRecord = full;
    // A control for the comparison above: if the shift had no effect on the matrix, records given
    // to the wrong frames would pass unnoticed.
    otherRecord.frameGeometryRecords[9 * 6 + 5] = otherRecord.frameGeometryRecords[9 * 2 + 5];
    EXPECT_FALSE(otherRecord.matrix(6, files).isApprox(full.matrix(6, files), 1e-6));
  }
}

// A record file that does not hold nine numbers for every frame file (one short, one extra, something that is
// not a number) ends the load with an error naming the file.
TEST_F(AcquisitionLoaderTest, GeometryRecordsThatDoNotMatchTheFramesAreRefused) {
  constexpr int files = 4;
  struct Case {
    char const* name;
    std::string text;
  };
  // Produces count numbers, nine to a line. For the four frame files 36 are needed, so 27 is a
  // record short and 45 a record too many. The third case has 36 tokens in all, but one of them is
  // a word, so counting tokens would not be enough to find it.
  auto numbers = [](int count) {
    std::string t;
    for (int i = 0; i < count; ++i) t += std::to_string(i) + (i % 9 == 8 ? "\n" : " ");
    return t;
  };
  std::vector<Case> const cases = {{"one record short", numbers(27)},
                                   {"one record extra", numbers(45)},
                                   {"a word", numbers(18) + "x " + numbers(17)}};
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    // The index of the case serves as folder name. It is computed from the element's address, so
    // the loop variable has to stay a reference into the vector.
    std::string const root = Filesystem::joinPath(dir, std::to_string(&c - cases.data()));
    std::string const folder = Filesystem::joinPath(root, "acq");
    Filesystem::createDirectories(folder);
    for (int k = 0; k < files; ++k) writeU16(Filesystem::joinPath(folder, "p" + std::to_string(k) + ".raw"), kW, kH, k);
    std::ofstream(Filesystem::joinPath(root, "geometryFile")) << c.text;
    Properties p("parameters");
    p.addSubProperties("Geometry")->setParam("sourceDetDistance", 1000.0);
    p.addSubProperties("Calibration")->setParam("depth", 12);
    ASSERT_TRUE(PropertiesIO::save(p, Filesystem::joinPath(folder, "parameters.xml")));
    Log::ScopedCapture capture;
    ConeBeamReconLoaderExtra loader;
    loader.setLocation(folder);
    loader.compute();
    EXPECT_EQ(loader.status(), Algorithm::Error);
    EXPECT_TRUE(loader.takeOutput().empty());
    // The error is logged under the base loader's category although the extended loader runs.
    EXPECT_TRUE(capture->contains(Log::Error, "CT.ConeBeamReconLoader",
                                  Filesystem::joinPath(root, "geometryFile") + " holds"));
    EXPECT_TRUE(capture->containsText("frames of the acquisition need 36 (nine per frame)"));
  }
}

TEST_F(AcquisitionLoaderTest, NativeDataFileThroughTheXmlLoader) {
  constexpr int w = 40, h = 30, n = 5;
  auto frames = std::make_unique<SharedImageSet>();
  for (int k = 0; k < n; ++k) {
    auto f = TypedImage<std::uint16_t>::create(Eigen::Vector3i(w, h, 1));
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) f->at(x, y) = static_cast<std::uint16_t>(rawValue(k, x, y));
    frames->add(std::shared_ptr<Image>(std::move(f)));
  }
  // Makes a set with one constant float image, the in-memory counterpart of the flat calibration
  // files used elsewhere.
  auto map = [&](float value) {
    auto m = TypedImage<float>::create(Eigen::Vector3i(w, h, 1));
    m->fill(value);
    return std::make_unique<SharedImageSet>(std::shared_ptr<Image>(std::move(m)));
  };
  auto offset = map(0.0f), gain = map(2000.0f);
  // The group gathers the three sets and the parameter tree. The sets stay owned by the test, so
  // they must live until the last save at the end of this test.
  TessarinFileGroup group(ProjectionTessarinFileLoader::kGroupId);
  group.add(frames.get(), 1);
  group.add(offset.get(), 2);
  group.add(gain.get(), 3);
  // The "Config" block plays the part of parameters.xml. It names no calibration folder or number
  // of maps, since the offset and gain images are in the file itself.
  Properties* config = group.properties().addSubProperties("Config");
  config->addSubProperties("ReconLoader")->setParam("loadSkip", 2);
  config->addSubProperties("Calibration")->setParam("depth", 12);
  Properties* modelView = group.properties().addSubProperties("Matrices")->addSubProperties("Data")->addSubProperties("ModelView");
  // The matrices are stored one by one under the frame number as key. After "loadSkip" 2 the set
  // holds frames 0, 2 and 4, so position 1 must have the matrix stored under "2".
  for (int k = 0; k < n; ++k) modelView->setParam(std::to_string(k), entry(k));
  std::string const path = Filesystem::joinPath(dir, "acq.tsr");
  {
    // The file object is destroyed at the end of the block, before the loader opens the same path.
    TessarinFile file(path);
    file.addGroup(&group);
    ASSERT_TRUE(file.save(DataList{frames.get(), offset.get(), gain.get()})) << file.errorMessage();
  }

  Log::ScopedCapture capture;
  ConeBeamReconLoaderXml loader;
  OwningDataList out;
  SharedImageSet* set = loadOne(loader, path, out);
  ASSERT_TRUE(set);
  EXPECT_TRUE(capture->containsText("Using 1 gain maps"));
  std::vector<int> const loaded = {0, 2, 4};
  expectFrames(*set, loaded, w, h);
  ConeBeamGeometry const& g = ConeBeamMetadata::get(*set)->geometry();
  ASSERT_EQ(g.modelViewMatrices.size(), loaded.size());
  for (std::size_t j = 0; j < loaded.size(); ++j) EXPECT_TRUE(g.modelViewMatrices[j].isApprox(entry(loaded[j]))) << j;

  // A geometry in the file's parameter tree that the native reader would refuse is refused here, naming the file.
  config->addSubProperties("Geometry")->setParam("sourceDetDistance", -1000.0);
  std::string const spoilt = Filesystem::joinPath(dir, "spoilt.tsr");
  {
    TessarinFile file(spoilt);
    file.addGroup(&group);
    ASSERT_TRUE(file.save(DataList{frames.get(), offset.get(), gain.get()})) << file.errorMessage();
  }
  ConeBeamReconLoaderXml refused;
  expectRefused(refused, spoilt, {spoilt + ": the scan geometry is not usable: Geometry/sourceDetDistance is -1000"},
                "native file");
}

TEST_F(AcquisitionLoaderTest, OneGainMapFlattensAUniformExposure) {
  // Raw v = O + G t with a patterned offset O and gain G: the corrected frame of a uniform exposure t is flat.
  constexpr int w = 32, h = 448;
  std::string const calib = Filesystem::joinPath(dir, "calib");
  Filesystem::createDirectories(calib);
  // The offset varies by column and the gain by row, so an exchange of the two maps or of the axes
  // leaves a visible pattern.
  auto O = [](int x, int) { return 100.0f + 10.0f * float(x % 5); };
  auto G = [](int, int y) { return 1000.0f + 50.0f * float(y % 3); };
  std::vector<float> offset, gain;
  // The loops run row by row with x fastest, the same layout as the frames written below. Map and
  // frame would not match pixel for pixel otherwise.
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      offset.push_back(O(x, y));
      gain.push_back(G(x, y));
    }
  auto writeMap = [](std::string const& path, std::vector<float> const& v) {
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<char const*>(v.data()), std::streamsize(v.size() * 4));
  };
  writeMap(Filesystem::joinPath(calib, "offsetMean.raw"), offset);
  writeMap(Filesystem::joinPath(calib, "gainMean_00.raw"), gain);
  for (int k = 0; k < 2; ++k) {
    // Two exposures, 0.5 and 0.75. At 0.5 the raw values run from 100 + 500 = 600 to 140 + 550 =
    // 690.
    double const t = 0.5 + 0.25 * k;
    std::ofstream f(Filesystem::joinPath(dir, "p" + std::to_string(k) + ".raw"), std::ios::binary);
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        auto v = static_cast<std::uint16_t>(std::lround(O(x, y) + G(x, y) * t));
        f.put(char(v & 0xFF)).put(char(v >> 8));
      }
  }
  Properties p("parameters");
  Properties* c = p.addSubProperties("Calibration");
  c->setParam("path", std::string("calib"));
  c->setParam("maps", 1);
  c->setParam("depth", 12);
  ASSERT_TRUE(PropertiesIO::save(p, Filesystem::joinPath(dir, "parameters.xml")));
  ConeBeamReconLoaderExtra loader;
  OwningDataList out;
  SharedImageSet* set = loadOne(loader, dir, out);
  ASSERT_TRUE(set);
  ASSERT_EQ(set->size(), 2);
  for (int k = 0; k < 2; ++k) {
    MemImage const* m = set->mem(k);
    double lo = 1e9, hi = -1e9;
    for (std::size_t i = 0; i < std::size_t(w) * h; ++i) {
      lo = std::min(lo, m->elementAsDouble(i));
      hi = std::max(hi, m->elementAsDouble(i));
    }
    // Without correction frame 0 would spread over 65535 / ln(4095) * ln(690 / 600), about 1101
    // steps. Rounding to whole raw values leaves a little: at t = 0.75 and G = 1050 the product
    // 787.5 is stored as 788, which moves the line integral by about 5. The limit of 20 lies
    // between the two.
    EXPECT_LE(hi - lo, 20.0) << "frame " << k << ": the offset and gain patterns are left in the frame";
  }
}

TEST_F(AcquisitionLoaderTest, OnlyTheFirstSeriesIsLoaded) {
  std::string const frames = Filesystem::joinPath(dir, "frames");
  Filesystem::createDirectories(frames);
  for (int k = 0; k < 3; ++k) writeU16(Filesystem::joinPath(frames, "f" + std::to_string(k) + ".raw"), kW, kH, k);
  Properties p("parameters");
  Properties* data = p.addSubProperties("Data");
  // Adds two blocks of the same name side by side, both pointing to the same folder. One output
  // set with three frames shows that the second block adds neither another set nor more frames.
  for (int s = 0; s < 2; ++s) data->addSubProperties("Series")->setParam("folder", std::string("frames"));
  p.addSubProperties("Calibration")->setParam("depth", 12);
  ASSERT_TRUE(PropertiesIO::save(p, Filesystem::joinPath(dir, "parameters.xml")));
  Log::ScopedCapture capture;
  ConeBeamReconLoader loader;
  OwningDataList out;
  SharedImageSet* set = loadOne(loader, dir, out);
  ASSERT_TRUE(set);
  EXPECT_TRUE(capture->containsText("ConeBeamData with multiple datasets detected which is currently not supported."));
  expectFrames(*set, {0, 1, 2}, kW, kH);
  // The folder recorded is the one the series names, where the frames lie, and not the folder of
  // the parameter file.
  EXPECT_EQ(ConeBeamMetadata::get(*set)->p_folder.value(), frames);
}


/// The raw acquisition of writeRawAcquisition with its parameter file changed by `edit`.
std::string editedAcquisition(std::string const& root, std::function<void(Properties&, std::string const&)> const& edit) {
  std::string const folder = writeRawAcquisition(root);
  std::string const parameters = Filesystem::joinPath(folder, "parameters.xml");
  std::unique_ptr<Properties> p = PropertiesIO::load(parameters);
  EXPECT_TRUE(p);
  // The edit gets the folder as well as the tree, so it can add, replace or remove files of the
  // acquisition. It runs after the complete acquisition is written and before the changed tree is
  // saved.
  edit(*p, folder);
  EXPECT_TRUE(PropertiesIO::save(*p, parameters));
  return folder;
}

void writeLines(std::string const& path, int count, int perLine, double value = 1.0) {
  std::ofstream out(path);
  for (int i = 0; i < count; ++i)
    for (int k = 0; k < perLine; ++k) out << (k == 0 ? value + i : value * (k % 5 == 0)) << (k + 1 == perLine ? "\n" : " ");
}

/// A camera per acquisition frame, row-major 3x4 lines: source 600 mm from the axis, 1000 mm to the detector.
void writeCameras(std::string const& path, int count) {
  std::ofstream out(path);
  // 17 significant digits bring a double back unchanged from text, so the file itself adds no
  // rounding to the matrices.
  out.precision(17);
  for (int f = 0; f < count; ++f) {
    double const a = 0.3 * f;
    Eigen::Matrix3d R;
    // The view direction is the last row, (-sin a, cos a, 0), which turns about the z axis by 0.3
    // radians per frame. The middle row makes image y run against world z.
    R << std::cos(a), std::sin(a), 0, 0, 0, -1, -std::sin(a), std::cos(a), 0;
    Eigen::Matrix3d K;
    // The principal point is the centre of the pixel grid, (739.5, 29.5). The world origin lies at
    // depth 600 on the axis and projects exactly there: 739.5 * 600 / 600 = 739.5.
    K << 1000, 0, 0.5 * (kW - 1), 0, 1000, 0.5 * (kH - 1), 0, 0, 1;
    Eigen::Matrix<double, 3, 4> Rt;
    Rt << R, Eigen::Vector3d(0, 0, 600);
    Eigen::Matrix<double, 3, 4> const P = K * Rt;
    for (int r = 0; r < 3; ++r)
      for (int c = 0; c < 4; ++c) out << ' ' << P(r, c);
    out << '\n';
  }
}

template <typename Loader>
void expectRefusedBy(Loader& loader, std::string const& location, std::vector<std::string> const& texts,
                     std::string const& what) {
  Log::ScopedCapture capture;
  loader.setLocation(location);
  loader.compute();
  EXPECT_EQ(loader.status(), Algorithm::Error) << what;
  for (std::string const& t : texts) EXPECT_TRUE(capture->contains(Log::Error, "CT.ConeBeamReconLoader", t)) << what << ": " << t;
  EXPECT_TRUE(loader.takeOutput().empty()) << what;
}

void expectRefused(ConeBeamReconLoader& loader, std::string const& location, std::vector<std::string> const& texts,
                   std::string const& what) {
  expectRefusedBy(loader, location, texts, what);
}
void expectRefused(ConeBeamReconLoaderXml& loader, std::string const& location, std::vector<std::string> const& texts,
                   std::string const& what) {
  expectRefusedBy(loader, location, texts, what);
}


// Every file the parameter file names is read, or the load stops with status 1 naming it; a parameter file that
// cannot be read stops the load instead of leaving the folder to some built-in geometry.
TEST_F(AcquisitionLoaderTest, NamedInputsThatCannotBeUsedStopTheLoad) {
  // Makes an edit that sets a single "Geometry" key. The lambda captures by copy because it is
  // stored in the table and runs long after the arguments of this call are gone.
  auto geometryKey = [](char const* key, std::string const& value) {
    return [=](Properties& p, std::string const&) { p.subProperties("Geometry", true)->setParam(key, value); };
  };
  // An edit that spoils the acquisition, and the parts of the error it must lead to.
  struct Case {
    char const* name;
    std::function<void(Properties&, std::string const&)> edit;
    std::vector<std::string> texts;  // each must appear in one error line
  };
  std::vector<Case> const cases = {
      {"matrices missing", geometryKey("matrices", "cameras.txt"), {"cameras.txt", "\"matrices\"", "does not exist"}},
      {"matrices short",
       [](Properties& p, std::string const& f) {
         // Five cameras cover frames 0 to 4, but frame 8 is visited too. A file that is named by a
         // key must reach that far, or the load stops.
         writeCameras(Filesystem::joinPath(f, "cameras.txt"), 5);
         p.subProperties("Geometry", true)->setParam("matrices", std::string("cameras.txt"));
       },
       {"cameras.txt holds 5 entries of 12 numbers where 9 are needed"}},
      // Read as the end of the file before: "holds 0 entries".
      {"matrices with a NaN",
       [](Properties& p, std::string const& f) {
         writeCameras(Filesystem::joinPath(f, "cameras.txt"), kFiles);
         std::string text = Filesystem::readText(Filesystem::joinPath(f, "cameras.txt")).value_or("");
         // The camera text starts with a blank, so the position found is 0 and "nan" lands in
         // front of the first number as the first token of entry 0. Ten complete cameras follow,
         // so the file is not short and only the value can be the reason.
         text.replace(0, text.find_first_of(" \t\n"), "nan");
         std::ofstream(Filesystem::joinPath(f, "cameras.txt")) << text;
         p.subProperties("Geometry", true)->setParam("matrices", std::string("cameras.txt"));
       },
       {"cameras.txt holds a value that is not finite (nan) in entry 0"}},
      {"matrices with a word",
       [](Properties& p, std::string const& f) {
         writeCameras(Filesystem::joinPath(f, "cameras.txt"), kFiles);
         std::string text = Filesystem::readText(Filesystem::joinPath(f, "cameras.txt")).value_or("");
         // The word starts with an escape byte, as a terminal control sequence does. The error has
         // to show it as the visible characters \x1b, so that printing the message does not send
         // the control byte to the terminal.
         text.replace(0, text.find_first_of(" \t\n"), "\x1b[2J");
         std::ofstream(Filesystem::joinPath(f, "cameras.txt")) << text;
         p.subProperties("Geometry", true)->setParam("matrices", std::string("cameras.txt"));
       },
       {"cameras.txt holds \"\\x1b[2J\" in entry 0, which is not a number"}},
      {"matrices singular",
       [](Properties& p, std::string const& f) {
         writeLines(Filesystem::joinPath(f, "cameras.txt"), 10, 12, 0.0);  // all zero
         Properties* g = p.subProperties("Geometry", true);
         g->setParam("matrices", std::string("cameras.txt"));
         // The detector size has to be there, since its absence is refused too. With it the load
         // gets as far as the matrices themselves. 740 mm over 1480 pixels is a pitch of 0.5 mm.
         g->setParam("detSizeX", 0.5 * kW);
         g->setParam("detSizeY", 0.5 * kH);
       },
       {"cameras.txt: the matrix of frame 0", "degenerate"}},
      // Pixel matrices need the detector's size to be scaled: without it the frames kept a 1 mm pitch and the
      // reconstruction failed later with "Failed to construct filter kernel".
      {"matrices without a detector size",
       [](Properties& p, std::string const& f) {
         writeCameras(Filesystem::joinPath(f, "cameras.txt"), kFiles);
         p.subProperties("Geometry", true)->setParam("matrices", std::string("cameras.txt"));
       },
       {"\"Geometry\"/\"matrices\" names", "cameras.txt, but the block gives no detector size",
        "\"detSizeX\" and \"detSizeY\""}},
      {"isoMatrices missing", geometryKey("isoMatrices", "iso.txt"), {"iso.txt", "\"isoMatrices\"", "does not exist"}},
      {"isoMatrices singular",
       [](Properties& p, std::string const& f) {
         // Sixteen numbers per line make a full 4x4 matrix for each of the ten frames, so the
         // count is right and only the singular matrix is left to refuse.
         writeLines(Filesystem::joinPath(f, "iso.txt"), 10, 16, 0.0);
         p.subProperties("Geometry", true)->setParam("isoMatrices", std::string("iso.txt"));
       },
       {"iso.txt: the iso matrix of frame 0 is singular"}},
      {"timestamps missing", geometryKey("timestamps", "times.txt"), {"times.txt", "\"timestamps\"", "does not exist"}},
      {"timestamps short",
       [](Properties& p, std::string const& f) {
         // Timestamps are one number per entry, which makes this line three entries although it is
         // a single line of text.
         std::ofstream(Filesystem::joinPath(f, "times.txt")) << "1 2 3\n";
         p.subProperties("Geometry", true)->setParam("timestamps", std::string("times.txt"));
       },
       {"times.txt holds 3 entries of 1 numbers where 9 are needed"}},
      {"calibration folder missing",
       [](Properties& p, std::string const&) { p.subProperties("Calibration")->setParam("path", std::string("nocalib")); },
       {"nocalib", "does not exist"}},
      {"calibration unusable",
       [](Properties&, std::string const& f) { Filesystem::removeAll(Filesystem::joinPath(f, "calib/gainMean_00.raw")); },
       {"The detector calibration in", "calib is not usable"}},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    std::string const root = Filesystem::joinPath(dir, c.name);
    Filesystem::createDirectories(root);
    std::string const folder = editedAcquisition(root, c.edit);
    ConeBeamReconLoader loader;
    expectRefused(loader, folder, c.texts, c.name);
  }

  struct ParameterFile {
    char const* name;
    std::string text;
  };
  std::string nested = "<?xml version=\"1.0\"?>\n";
  // The tags are balanced and the text is well-formed, so it is the depth alone that has to be
  // refused.
  for (int i = 0; i < 300; ++i) nested += "<properties name=\"b\">";
  for (int i = 0; i < 300; ++i) nested += "</properties>";
  std::string random(4096, '\0');
  // Looks random but is computed from the index, so a failing run can be repeated with the same
  // bytes.
  for (std::size_t i = 0; i < random.size(); ++i) random[i] = char((i * 2654435761u) >> 13);
  for (auto const& f : {ParameterFile{"malformed", "<properties><param name="}, ParameterFile{"random bytes", random},
                        ParameterFile{"nested 300 deep", nested}}) {
    SCOPED_TRACE(f.name);
    std::string const root = Filesystem::joinPath(dir, std::string("file ") + f.name);
    Filesystem::createDirectories(root);
    std::string const folder = writeRawAcquisition(root);
    // Replaces the good parameter file. Everything else in the folder stays loadable, so a load
    // that fell back to built-in values would get through and fail the test.
    std::ofstream(Filesystem::joinPath(folder, "parameters.xml"), std::ios::binary) << f.text;
    ConeBeamReconLoader loader;
    expectRefused(loader, folder, {Filesystem::joinPath(folder, "parameters.xml")}, f.name);
  }

  // Frames 184 pixels wide need their custom trajectory.
  std::string const narrow = Filesystem::joinPath(dir, "narrow");
  // The trajectory folder exists but is empty. The expected error must name that folder and not a
  // missing path.
  Filesystem::createDirectories(Filesystem::joinPath(narrow, "traj"));
  for (int k = 0; k < 2; ++k) writeU16(Filesystem::joinPath(narrow, "p" + std::to_string(k) + ".raw"), 184, 686, k);
  Properties p("parameters");
  p.addSubProperties("Calibration")->setParam("geometryPath", std::string("traj"));
  ASSERT_TRUE(PropertiesIO::save(p, Filesystem::joinPath(narrow, "parameters.xml")));
  ConeBeamReconLoaderExtra extra;
  expectRefused(extra, narrow, {"Could not load custom DVT trajectory", Filesystem::joinPath(narrow, "traj")},
                "custom trajectory");
}

// An entry where the folder's files are looked for that is no file stops the load, naming it and what it is.
// Before, a parameters.xml that was a pipe, a folder or a loop was taken as no file (the built-in device
// geometry stood in, with its warning), and such an entry named like a frame was skipped without a word.
TEST_F(AcquisitionLoaderTest, EntriesThatAreNoFilesStopTheLoad) {
  // An entry to create at a path and the words the error must use for it.
  struct Kind {
    char const* name;
    std::function<void(std::string const&)> make;
    char const* what;
  };
  std::vector<Kind> const kinds = {
      {"pipe", [](std::string const& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, "a named pipe (FIFO)"},
      {"folder", [](std::string const& p) { ASSERT_TRUE(Filesystem::createDirectories(p)); }, "a folder"},
      {"link loop", [](std::string const& p) { std::filesystem::create_symlink(Filesystem::fileName(p), p); },
       "a symbolic link that loops or leads nowhere"},
      {"device", [](std::string const& p) { std::filesystem::create_symlink("/dev/zero", p); }, "a device"},
  };
  // The entry is once the parameter file and once something named like a frame, because the two
  // are found in different ways. No img99.raw was written, so in that case it is added to a
  // complete folder.
  for (char const* entry : {"parameters.xml", "img99.raw"}) {
    for (Kind const& k : kinds) {
      std::string const what = std::string(entry) + " as " + k.name;
      SCOPED_TRACE(what);
      std::string const root = Filesystem::joinPath(dir, what);
      Filesystem::createDirectories(root);
      std::string const folder = writeRawAcquisition(root);
      std::string const path = Filesystem::joinPath(folder, entry);
      // mkfifo and create_symlink fail if the path exists, so the regular parameters.xml has to go
      // first.
      Filesystem::removeFile(path);
      k.make(path);
      // The test also has to come to an end: opening a pipe that nobody writes to blocks, and
      // /dev/zero never runs out of bytes. The kind of entry must therefore be found out before it
      // is read.
      ConeBeamReconLoader loader;
      expectRefused(loader, folder, {path, std::string(" is ") + k.what + ", not a file"}, what);
    }
  }
}

// A raw folder's geometry is held to the checks of the native file's reader when it is made, so that nothing
// loads (and is saved) that the reader would refuse; the error names the parameter file and the key.
TEST_F(AcquisitionLoaderTest, GeometryThatTheNativeReaderRefusesIsRefusedAtLoad) {
  double const nan = std::nan(""), inf = std::numeric_limits<double>::infinity();
  // Sets a complete, usable scan and returns its block. The cases change one key afterwards, so
  // the error can only stem from that key.
  auto scan = [](Properties& p) {
    Properties* g = p.subProperties("Geometry", true);
    g->setParam("sourceDetDistance", 1000.0);
    g->setParam("sourcePatDistance", 600.0);
    g->setParam("detSizeX", 148.0);
    g->setParam("detSizeY", 6.0);
    g->setParam("angleRange", 200.0);
    return g;
  };
  // Without the folder's matrix files the frames are computed from the parameters.
  auto parametric = [](std::string const& folder) {
    // Both files must go. Matrices read from the folder would pose the frames without the
    // parameters that are tested here.
    for (char const* name : {"calib/ModelViewMatrices.txt", "calib/ProjectionMatrices.txt"})
      Filesystem::removeAll(Filesystem::joinPath(folder, name));
  };
  // A change to the valid scan and the message it must produce. The values are saved to XML and
  // read back, so the NaN and infinite ones have to survive as text to be named.
  struct Case {
    char const* name;
    std::function<void(Properties*)> spoil;
    std::string message;
  };
  std::vector<Case> const cases = {
      {"sourceDetDistance -1000", [](Properties* g) { g->setParam("sourceDetDistance", -1000.0); },
       "Geometry/sourceDetDistance is -1000"},
      {"sourceDetDistance NaN", [&](Properties* g) { g->setParam("sourceDetDistance", nan); },
       "Geometry/sourceDetDistance is nan"},
      {"sourcePatDistance beyond the detector", [](Properties* g) { g->setParam("sourcePatDistance", 1500.0); },
       "Geometry/sourcePatDistance 1500 is above sourceDetDistance 1000"},
      {"angleRange inf", [&](Properties* g) { g->setParam("angleRange", inf); }, "Geometry/angleRange is inf"},
      {"detSizeY 0", [](Properties* g) { g->setParam("detSizeY", 0.0); }, "Geometry/detSizeY is 0"},
      {"angles of the wrong length", [](Properties* g) { g->setParam("angles", std::vector<double>{0, 10, 20}); },
       "Geometry/angles holds 3 entries for 4 frames"},
      {"offsets of the wrong length",
       [](Properties* g) { g->setParam("offsets", std::vector<Eigen::Vector3d>(7, Eigen::Vector3d::Zero())); },
       "Geometry/offsets holds 7 entries for 4 frames"},
      {"NaN angle", [&](Properties* g) { g->setParam("angles", std::vector<double>(10, nan)); },
       "Geometry/angles holds nan for frame 0"},
      // Finite but no scanner's: taken before.
      {"angleTilt 1e300", [](Properties* g) { g->setParam("angleTilt", 1e300); },
       "Geometry/angleTilt is 1e+300 (must lie between -90 and 90 degrees)"},
      {"sourceDetDistance 1e300", [](Properties* g) { g->setParam("sourceDetDistance", 1e300); },
       "Geometry/sourceDetDistance is 1e+300 (at most 1000000 mm)"},
  };
  {
    // The same scan unspoilt loads.
    std::string const root = Filesystem::joinPath(dir, "good");
    Filesystem::createDirectories(root);
    // The same scan without a spoilt key is the control: if it did not load, the refusals below
    // would prove nothing.
    std::string const folder = editedAcquisition(root, [&](Properties& p, std::string const& f) {
      parametric(f);
      scan(p);
    });
    ConeBeamReconLoader loader;
    OwningDataList out;
    EXPECT_TRUE(loadOne(loader, folder, out));
  }
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    std::string const root = Filesystem::joinPath(dir, c.name);
    Filesystem::createDirectories(root);
    std::string const folder = editedAcquisition(root, [&](Properties& p, std::string const& f) {
      parametric(f);
      // scan has to run before the case's change, or it would overwrite the bad value. A list of
      // angles may be as long as the whole acquisition: the NaN case gives ten and is refused for
      // the value, while three entries match neither the ten frames nor the four loaded ones.
      c.spoil(scan(p));
    });
    ConeBeamReconLoader loader;
    expectRefused(loader, folder, {Filesystem::joinPath(folder, "parameters.xml"), c.message}, c.name);
  }
}

// Without "sourceDetDistance" one device's built-in values fill the geometry, but only the keys the parameter
// file leaves out: the user's own detector size stays (it was replaced by the device's 121.6 x 123.2).
TEST_F(AcquisitionLoaderTest, BuiltInDeviceValuesKeepTheUsersOwnKeys) {
  std::string const folder = editedAcquisition(dir, [](Properties& p, std::string const&) {
    Properties* c = p.subProperties("Calibration");
    // The parameter file then no longer names the folder with the gain maps and the matrix files.
    c->removeParam("path");
    c->removeParam("maps");
    Properties* g = p.subProperties("Geometry", true);
    g->setParam("detSizeX", 50.0);
    g->setParam("detSizeY", 40.0);
  });
  Log::ScopedCapture capture;
  ConeBeamReconLoaderExtra loader;
  OwningDataList out;
  SharedImageSet* set = loadOne(loader, folder, out);
  ASSERT_TRUE(set);
  ConeBeamGeometry const& g = ConeBeamMetadata::get(*set)->geometry();
  EXPECT_EQ(g.detSizeX, 50.0);
  EXPECT_EQ(g.detSizeY, 40.0);
  // Neither this distance nor the angle range below is given by the file, so both come from the
  // built-in set. The detector size is a key of the same set, yet the user's 50 x 40 stays.
  EXPECT_EQ(g.sourceDetDistance, 527.811);
  EXPECT_EQ(g.angleRange, 200.0);
  EXPECT_TRUE(capture->containsText("the built-in values sourceDetDistance 527.811, sourcePatDistance 334.3, detShearX 2.067"));
  // The warning must list only the values really filled in, so the built-in detector width may not
  // appear in it.
  EXPECT_FALSE(capture->containsText("detSizeX 121.6"));
}

// The layout of docs/formats.md: a "Recon3DPars" block (frame size) beside "Geometry" with a matrices file.
TEST_F(AcquisitionLoaderTest, Recon3DParsBesideGeometryMatricesLoads) {
  std::string const folder = editedAcquisition(dir, [](Properties& p, std::string const& f) {
    writeCameras(Filesystem::joinPath(f, "cameras.txt"), kFiles);
    Properties* g = p.subProperties("Geometry", true);
    g->setParam("matrices", std::string("cameras.txt"));
    // The matrices are in pixels and can only be scaled with a detector size. Here it stands in
    // "Geometry", while the frame size comes from the other block.
    g->setParam("detSizeX", 0.5 * kW);
    g->setParam("detSizeY", 0.5 * kH);
    Properties* recon = p.addSubProperties("Recon3DPars");
    recon->setParam("resProjX", kW);
    recon->setParam("resProjY", kH);
  });
  Log::ScopedCapture capture;
  ConeBeamReconLoader loader;
  OwningDataList out;
  SharedImageSet* set = loadOne(loader, folder, out);
  ASSERT_TRUE(set);
  EXPECT_TRUE(capture->containsText("Loaded matrices from cameras.txt"));
  // Ten cameras are in the file, and four remain for the frames 0, 2, 6 and 8.
  EXPECT_EQ(ConeBeamMetadata::get(*set)->geometry().projectionMatrices.size(), 4u);
}

// A crop at load moves the detector of the scan geometry with the frames: a world point lands on the cropped
// frame's pixel that showed it in the whole frame (the whole frame's pixel less the crop's start); a geometry
// that cannot follow (matrices only, no detector size) stops the load naming it.
TEST_F(AcquisitionLoaderTest, LoadTimeCropMovesTheDetector) {
  // Numbers of pixels cut off: 10 and 20 at the start and end of a row, 5 and 3 at the first and
  // last rows.
  Eigen::Vector4i const crop(10, 20, 5, 3);
  // Only writes an acquisition and returns its folder. parametric swaps the matrix files for scan
  // parameters, and a cut that is all zero stands for the crop above. The shear of 1.5 is there so
  // that the crop's shift has to be added to a detector that is already off centre.
  auto load = [&](char const* name, bool cropped, bool parametric, Eigen::Vector4i const& cut = Eigen::Vector4i::Zero()) {
    std::string const root = Filesystem::joinPath(dir, name);
    Filesystem::createDirectories(root);
    return editedAcquisition(root, [&](Properties& p, std::string const& folder) {
      if (parametric) {
        for (char const* file : {"calib/ModelViewMatrices.txt", "calib/ProjectionMatrices.txt"})
          Filesystem::removeAll(Filesystem::joinPath(folder, file));
        Properties* g = p.subProperties("Geometry", true);
        g->setParam("sourceDetDistance", 1000.0);
        g->setParam("sourcePatDistance", 600.0);
        g->setParam("detSizeX", 148.0);
        g->setParam("detSizeY", 6.0);
        g->setParam("detShearX", 1.5);
        g->setParam("angleRange", 200.0);
      }
      if (cropped) p.subProperties("ReconLoader", true)->setParam("loadCropping", cut.any() ? cut : crop);
    });
  };
  // Turns a world point into pixel coordinates: the range -1 to 1 covers the whole image and pixel
  // centres lie on whole numbers. For a width of 1480 that gives -0.5 at the left edge, 739.5 in
  // the middle and 1479.5 at the right edge. y is flipped, because rows count downwards.
  auto pixel = [](Eigen::Matrix4d const& G, Eigen::Vector3d const& p, int w, int h) {
    Eigen::Vector4d const c = G * p.homogeneous();
    return Eigen::Vector2d((c.x() / c.w() + 1) * w / 2 - 0.5, (1 - c.y() / c.w()) * h / 2 - 0.5);
  };
  ConeBeamReconLoader whole, cut;
  OwningDataList a, b;
  SharedImageSet* full = loadOne(whole, load("whole", false, true), a);
  SharedImageSet* part = loadOne(cut, load("cut", true, true), b);
  ASSERT_TRUE(full && part);
  ASSERT_EQ(full->size(), part->size());
  int const w = part->mem(0)->width(), h = part->mem(0)->height();
  // The cropped frames are 1480 - 10 - 20 = 1450 pixels wide and 60 - 5 - 3 = 52 high.
  ASSERT_EQ(w, kW - 30);
  ASSERT_EQ(h, kH - 8);
  ConeBeamGeometry const& g0 = ConeBeamMetadata::get(*full)->geometry();
  ConeBeamGeometry const& g1 = ConeBeamMetadata::get(*part)->geometry();
  int const n = full->size();
  for (int i = 0; i < n; ++i)
    for (Eigen::Vector3d const& p : {Eigen::Vector3d(0, 0, 0), Eigen::Vector3d(20, -15, 1), Eigen::Vector3d(-30, 5, -2)}) {
      // Only the start of the crop moves the pixel origin, so 10 and 5 are subtracted. The amounts
      // cut at the far ends show up in the new size w and h, which is why the two calls use
      // different sizes.
      Eigen::Vector2d const want = pixel(g0.matrix(i, n), p, kW, kH) - Eigen::Vector2d(crop[0], crop[2]);
      EXPECT_LT((pixel(g1.matrix(i, n), p, w, h) - want).norm(), 1e-6) << "frame " << i << " point " << p.transpose();
    }

  ConeBeamReconLoader refused;
  // Without the parameters only the folder's matrices give the geometry, and its detector size is
  // 0. The crop's shift in millimetres cannot be worked out from that.
  expectRefused(refused, load("matrices only", true, false), {"cannot follow them", "detSizeX 0"}, "matrices only");

  // Frames the engine cannot transform (a crop wider than they are) keep raw detector values: the load fails
  // naming the frame.
  ConeBeamReconLoader failing;
  // Cutting 1480 columns from frames 1480 wide leaves nothing. The count is of loaded frames, so
  // it is 4 and not 10.
  expectRefused(failing, load("too wide a crop", true, true, Eigen::Vector4i(kW, 0, 0, 0)),
                {"4 of the 4 frames could not be preprocessed (first: frame 0)"}, "too wide a crop");
}

// The frames hold ln(4095 / v) stored as integers times 65535 / ln(4095) (12 bits): their intensity mapping
// gives the line integral back, and their pitch is the detector's. With "originalValues" they keep intensities,
// and the loader says so.
TEST_F(AcquisitionLoaderTest, FramesCarryTheirValuesAndPitch) {
  std::string const folder = editedAcquisition(dir, [](Properties& p, std::string const&) {
    Properties* g = p.subProperties("Geometry", true);
    g->setParam("detSizeX", 296.0);
    g->setParam("detSizeY", 18.0);
  });
  {
    ConeBeamReconLoader loader;
    OwningDataList out;
    SharedImageSet* set = loadOne(loader, folder, out);
    ASSERT_TRUE(set);
    ImageDescriptor const& d = set->get(0)->descriptor();
    // About 7879 stored steps per unit of line integral.
    double const factor = 65535.0 / std::log(4095.0);
    EXPECT_NEAR(d.scale(), factor, 1e-9 * factor);
    // The raw value at (5, 3) of frame 0 is 1014, so the line integral is ln(4095 / 1014), about
    // 1.396, stored as about 10998. Going back through the descriptor may be off by one stored
    // step, which is 1 / factor.
    EXPECT_NEAR(d.storageToValue(set->mem(0)->valueAt(5, 3)), std::log(4095.0 / rawValue(0, 5, 3)), 1.0 / factor);
    // The pitch is the detector size over the frame size: 296 / 1480 = 0.2 mm and 18 / 60 = 0.3
    // mm. They differ so that swapped axes would be noticed.
    EXPECT_NEAR(d.spacing().x(), 0.2, 1e-12);
    EXPECT_NEAR(d.spacing().y(), 0.3, 1e-12);
  }
  Log::ScopedCapture capture;
  ConeBeamReconLoader raw;
  Properties options;
  options.setParam("originalValues", true);
  // The option is set before the location is loaded. The tree holds just this key, so the rest
  // comes from the folder's own parameter file, as in the first load.
  raw.configure(&options);
  OwningDataList out;
  ASSERT_TRUE(loadOne(raw, folder, out));
  EXPECT_TRUE(capture->contains(Log::Warning, "CT.ConeBeamReconLoader", "the frames keep the detector's intensities"));
}

}  // namespace
