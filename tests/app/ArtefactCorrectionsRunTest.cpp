// `tessarin run` of the artefact corrections on the demo's acquisition: HU calibration and ring reduction of
// the phantom volume, metal artefact reduction of the projections (with the phantom as the CT volume), and
// the inputs each refuses, with nothing written.
#include "Lib/IO/ImageFile.h"
#include "Lib/SharedImageSet.h"

#include <gtest/gtest.h>

#include "app/TessarinProcess.h"

#include <fmt/format.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace fs = std::filesystem;
using namespace Tessarin;

namespace {

using TessarinTest::filesIn;

// Runs the command as a separate process on the demo acquisition, then judges it by exit code,
// error text and the files left in the output folder. Each run gets its own folder below m_dir, so
// the file counts and the checks for an empty folder see that run alone. Successful runs are read
// back through the image loader and compared with the phantom, or checked by the kinds of file
// they saved; refused runs must exit with 1, say why and leave nothing behind.
class ArtefactCorrectionsRunTest : public TessarinTest::DemoAcquisitionTest {
protected:
  std::vector<fs::path> nrrdFiles(fs::path const& dir) {
    std::vector<fs::path> out;
    // The listed names are relative to dir, so they are joined to it again before a caller can
    // load them. The extension match is exact, which leaves the native files out of the count.
    for (std::string const& f : filesIn(dir))
      if (fs::path(f).extension() == ".nrrd") out.push_back(dir / f);
    return out;
  }
};

// The viewer copy (NRRD, which has no rescale) holds Hounsfield units themselves; the native file keeps the
// stored encoding (uint16 (HU + 1024) x scale) with its shift and scale.
TEST_F(ArtefactCorrectionsRunTest, HounsfieldCalibrationWritesTheMappedVolume) {
  auto in = IO::loadImageSet(phantom().string());
  ASSERT_TRUE(in);
  for (bool twelveBit : {true, false}) {
    SCOPED_TRACE(twelveBit ? "12 bit" : "x 4");
    std::string const name = twelveBit ? "hu12" : "hu4";
    fs::path cfg = writeConfig("HUCalibration", fmt::format("  <param name=\"valueToHUmapping\" value=\"0 -1000; 1 0; 2 1000\" />\n"
                                                            "  <param name=\"convertTo12Bit\" value=\"{}\" />\n",
                                                            twelveBit));
    auto r = run("run CT.HUCalibration --input " + phantom().string() + " --config " + cfg.string() + " --output " +
                 (m_dir / name).string());
    ASSERT_EQ(r.exitCode, 0) << r.err;
    auto files = nrrdFiles(m_dir / name);
    // Must stop the test here on failure, since files[0] is read next.
    ASSERT_EQ(files.size(), 1u) << r.out;
    auto out = IO::loadImageSet(files[0].string());
    ASSERT_TRUE(out);
    ASSERT_EQ(out->get(0)->descriptor().pixelType(), PixelType::Float);
    EXPECT_EQ(out->get(0)->descriptor().shift(), 0.0);
    EXPECT_EQ(out->get(0)->descriptor().scale(), 1.0);
    // The loop below indexes the output with the input's range, so unequal counts have to end the
    // test first.
    ASSERT_EQ(out->mem(0)->elementCount(), in->mem(0)->elementCount());
    double const scale = twelveBit ? 1.0 : 4.0;
    for (std::size_t i = 0; i < in->mem(0)->elementCount(); i += 7) {
      // The mapping's points are in real values, so the phantom's own shift and scale are applied
      // to its stored element first.
      double const v = in->get(0)->descriptor().storageToValue(in->mem(0)->elementAsDouble(i));
      double const hu = v <= 0 ? -1000 : v >= 2 ? 1000 : 1000 * v - 1000;  // the two segments meet at (1, 0)
      // Repeats the integer encoding, fraction dropped. For v = 1.0304, hu is 30.4 and hu + 1024
      // is 1054.4: at scale 1 that stores 1054 and reads back as 30, at scale 4 it stores 4217
      // (from 4217.6) and reads back as 30.25.
      double const stored = std::trunc((std::clamp(hu, -1024.0, twelveBit ? 3071.0 : 65535.0 / 4.0 - 1024.0) + 1024) * scale);
      // Exact equality is sound because the expected values are whole or quarter units of at most
      // 1000 in magnitude, which a float holds without rounding.
      ASSERT_EQ(out->mem(0)->elementAsDouble(i), stored / scale - 1024) << i;
    }
  }
}

TEST_F(ArtefactCorrectionsRunTest, RingReductionWritesACorrectedCopyAndRefusesTwoItems) {
  fs::path cfg = writeConfig("RingArtifactReduction", "  <param name=\"inPlace\" value=\"false\" />\n");
  auto r = run("run CT.RingArtifactReduction --input " + phantom().string() + " --config " + cfg.string() +
               " --output " + (m_dir / "ring").string());
  ASSERT_EQ(r.exitCode, 0) << r.err;
  auto files = nrrdFiles(m_dir / "ring");
  ASSERT_EQ(files.size(), 1u) << r.out;
  auto in = IO::loadImageSet(phantom().string());
  auto out = IO::loadImageSet(files[0].string());
  ASSERT_TRUE(in && out);
  // Only the grid is compared; the corrected values themselves are not checked here.
  EXPECT_EQ(out->get(0)->descriptor().size(), in->get(0)->descriptor().size());

  // The same file given twice makes the two items.
  r = run("run CT.RingArtifactReduction --input " + phantom().string() + " " + phantom().string() + " --output " +
          (m_dir / "two").string());
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.err.find("CT.RingArtifactReduction does not accept the given inputs"), std::string::npos) << r.err;
  EXPECT_TRUE(filesIn(m_dir / "two").empty());
}

TEST_F(ArtefactCorrectionsRunTest, MetalReductionCorrectsTheProjectionsAndRefusesAVolumeAlone) {
  auto phantomSet = IO::loadImageSet(phantom().string());
  ASSERT_TRUE(phantomSet);
  // Refers into phantomSet, which has to outlive it.
  ImageDescriptor const& d = phantomSet->get(0)->descriptor();
  // The reconstruction grid is copied from the phantom, so both volumes share size and spacing.
  fs::path cfg = writeConfig(
      "MetalArtifactReduction",
      fmt::format("  <param name=\"metalThreshold\" value=\"0.5\" />\n"
                  "  <param name=\"outputProjectionMasks\" value=\"true\" />\n"
                  "  <properties name=\"reconAlgorithm\">\n"
                  "    <properties name=\"VolumeDescriptor\">\n"
                  "      <param name=\"width\" value=\"{}\" />\n      <param name=\"height\" value=\"{}\" />\n"
                  "      <param name=\"slices\" value=\"{}\" />\n      <param name=\"spacing\" value=\"{} {} {}\" />\n"
                  "    </properties>\n"
                  "  </properties>\n",
                  d.width(), d.height(), d.slices(), d.spacing().x(), d.spacing().y(), d.spacing().z()));
  auto r = run("run CT.MetalArtifactReduction --input " + projections().string() + " " + phantom().string() +
               " --config " + cfg.string() + " --output " + (m_dir / "mar").string());
  ASSERT_EQ(r.exitCode, 0) << r.err;
  // Kept in a variable because the search below needs begin and end of one and the same vector.
  std::vector<std::string> const files = filesIn(m_dir / "mar");
  EXPECT_EQ(nrrdFiles(m_dir / "mar").size(), 3u) << r.out;  // reconstruction, projections, masks
  EXPECT_NE(std::find_if(files.begin(), files.end(), [](std::string const& f) { return fs::path(f).extension() == ".tsr"; }),
            files.end())
      << r.out;

  r = run("run CT.MetalArtifactReduction --input " + phantom().string() + " --output " + (m_dir / "alone").string());
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.err.find("CT.MetalArtifactReduction does not accept the given inputs"), std::string::npos) << r.err;
  // The refusal must also name the kind of input that was lacking, not just reject the volume.
  EXPECT_NE(r.err.find("cone-beam projections"), std::string::npos) << r.err;
  EXPECT_TRUE(filesIn(m_dir / "alone").empty());
}

}  // namespace
