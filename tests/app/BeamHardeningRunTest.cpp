// `tessarin run` of the beam-hardening compensation on the demo's acquisition: the corrected projections and
// the coefficient file are written; N = 5, equal strong-absorber thresholds and a volume without cone-beam
// data each end with a clear error and write nothing.
#include "Lib/IO/ImageFile.h"
#include "Lib/SharedImageSet.h"

#include <gtest/gtest.h>

#include "app/TessarinProcess.h"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace fs = std::filesystem;
using namespace Tessarin;

namespace {

using TessarinTest::filesIn;

class BeamHardeningRunTest : public TessarinTest::DemoAcquisitionTest {
protected:
  static constexpr char const* kRoot = "BeamHardeningCompensation";
  std::string command(fs::path const& input, fs::path const& config, fs::path const& out) {
    return "run CT.BeamHardeningCompensation --input " + input.string() + " --config " + config.string() +
           " --output " + out.string();
  }
};

TEST_F(BeamHardeningRunTest, WritesTheCorrectedProjectionsAndTheCoefficientFile) {
  // A relative file is taken inside --output (not the working folder), joins the commit and is listed.
  fs::path const coefficients = m_dir / "bh" / "fit" / "coefficients.txt";
  fs::path cfg = writeConfig("bh", "  <param name=\"N\" value=\"4\" />\n  <param name=\"lambda\" value=\"1\" />\n"
                                   "  <param name=\"outputFile\" value=\"fit/coefficients.txt\" />\n",
                             kRoot);
  auto r = run(command(projections(), cfg, m_dir / "bh"), {}, true);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_FALSE(fs::exists(m_dir / "fit")) << "written beside the working folder";
  EXPECT_NE(r.out.find(coefficients.string() + "\n"), std::string::npos) << r.out;
  for (std::string const& f : filesIn(m_dir / "bh")) EXPECT_FALSE(f.starts_with(".tessarin-staging")) << f;
  std::vector<fs::path> nrrd;
  for (std::string const& f : filesIn(m_dir / "bh"))
    if (fs::path(f).extension() == ".nrrd") nrrd.push_back(m_dir / "bh" / f);
  ASSERT_EQ(nrrd.size(), 1u) << r.out;
  // The same projections as the run's input, in the demo's NRRD copy (the image loader reads no native file).
  auto in = IO::loadImageSet((s_acquisition / "projections.nrrd").string());
  auto out = IO::loadImageSet(nrrd[0].string());
  ASSERT_TRUE(in && out);
  EXPECT_EQ(out->size(), in->size());
  EXPECT_EQ(out->get(0)->descriptor().size(), in->get(0)->descriptor().size());
  EXPECT_EQ(out->get(0)->descriptor().pixelType(), PixelType::Float);

  // "c0 c1 c2 c3 " LF "1/s", no final line feed; the file's polynomial is what the projections received.
  std::ifstream file(coefficients, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  ASSERT_FALSE(text.empty());
  EXPECT_NE(text.back(), '\n');
  std::istringstream lines(text);
  std::string first, second;
  std::getline(lines, first);
  std::getline(lines, second);
  EXPECT_EQ(first.back(), ' ');
  std::istringstream values(first);
  double c[4] = {};
  for (double& v : c) values >> v;
  EXPECT_EQ(c[0], 0.0);
  EXPECT_NEAR(c[0] + c[1] + c[2] + c[3], 1.0, 1e-12);
  EXPECT_TRUE(std::isfinite(std::stod(second)));
  MemImage const* pi = in->mem(3);
  MemImage const* po = out->mem(3);
  for (std::size_t i = 0; i < pi->elementCount(); i += 5) {
    double p = in->get(3)->descriptor().storageToValue(pi->elementAsDouble(i));
    double want = ((c[0] + c[1] * p) + c[2] * (p * p)) + c[3] * (p * p * p);
    ASSERT_NEAR(po->elementAsDouble(i), want, 1e-5 * std::max(1.0, std::abs(want))) << i;
  }
}

TEST_F(BeamHardeningRunTest, RefusedRunsWriteNothing) {
  struct Case {
    char const* name;
    std::string body;
    bool volume;
    char const* message;
  };
  Case const cases[] = {
      {"n5", "  <param name=\"N\" value=\"5\" />\n", false, "Only order 4 and 6 are supported"},
      {"thresholds",
       "  <param name=\"mode\" value=\"1\" />\n  <param name=\"dualMaterialLowerThreshold\" value=\"0.4\" />\n"
       "  <param name=\"dualMaterialUpperThreshold\" value=\"0.4\" />\n",
       false, "thresholds must rise"},
      {"volume", "", true, "does not accept the given inputs"}};
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path const coefficients = m_dir / c.name / "coefficients.txt";
    fs::path cfg = writeConfig(c.name, c.body + "  <param name=\"outputFile\" value=\"" + coefficients.string() + "\" />\n", kRoot);
    auto r = run(command(c.volume ? phantom() : projections(), cfg, m_dir / c.name));
    EXPECT_NE(r.exitCode, 0);
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_TRUE(filesIn(m_dir / c.name).empty());
    EXPECT_FALSE(fs::exists(coefficients));
  }
}

// A coefficient file outside --output (absolute elsewhere, "../", a folder) is refused before anything is
// computed, naming the key; nothing is written there or into the output folder.
TEST_F(BeamHardeningRunTest, ACoefficientFileOutsideTheOutputFolderIsRefused) {
  fs::path const elsewhere = m_dir / "elsewhere.txt";
  for (std::string const& value : {elsewhere.string(), std::string("../up.txt"), std::string("sub/")}) {
    SCOPED_TRACE(value);
    fs::path cfg = writeConfig("outside", "  <param name=\"N\" value=\"4\" />\n  <param name=\"outputFile\" value=\"" +
                                              value + "\" />\n", kRoot);
    auto r = run(command(projections(), cfg, m_dir / "out"), {}, true);
    EXPECT_EQ(r.exitCode, 2) << r.err;
    EXPECT_NE(r.err.find("key 'outputFile'"), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(elsewhere));
    EXPECT_FALSE(fs::exists(m_dir / "up.txt"));
    EXPECT_FALSE(fs::exists(m_dir / "out"));
  }
}

}  // namespace
