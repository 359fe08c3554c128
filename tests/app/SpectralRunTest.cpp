// `tessarin run CT.SpectralXRaySimulation` on a CT volume file: a monochromatic water cylinder comes out as
// line integrals of the analytic chord; two CT volumes and a spectrum nobody can make write nothing.
#include "Lib/IO/ImageFile.h"
#include "Lib/SharedImageSet.h"
#include "Lib/TypedImage.h"

#include <gtest/gtest.h>

#include "app/TessarinProcess.h"

#include <cmath>
#include <filesystem>
#include <fstream>

namespace {

using namespace Tessarin;

class SpectralRunTest : public TessarinTest::TessarinProcessTest {
protected:
  /// 32^3 int16 voxels of 1 mm: HU 0 within 12 mm of the z axis, -1001 (no matter) elsewhere.
  void writeCt(std::string const& name) {
    auto mem = TypedImage<std::int16_t>::create(Eigen::Vector3i(32, 32, 32), 1);
    mem->setSpacing(Eigen::Vector3d::Ones(), true);
    std::int16_t* p = mem->pointer();
    for (int z = 0; z < 32; ++z)
      for (int y = 0; y < 32; ++y)
        for (int x = 0; x < 32; ++x) *p++ = (x - 15.5) * (x - 15.5) + (y - 15.5) * (y - 15.5) <= 144 ? 0 : -1001;
    SharedImageSet set(std::shared_ptr<Image>(std::move(mem)));
    ASSERT_TRUE(IO::saveImageSet(set, (m_dir / name).string()));
  }
  void writeConfig(std::string const& extra) {
    std::ofstream cfg(m_dir / "sim.xml");
    cfg << "<?xml version=\"1.0\"?>\n<properties name=\"Spectral X-ray Simulation\">\n"
           "  <param name=\"frames\" value=\"2\" />\n  <param name=\"width\" value=\"17\" />\n"
           "  <param name=\"height\" value=\"17\" />\n  <param name=\"detectorSizeX\" value=\"85\" />\n"
           "  <param name=\"detectorSizeY\" value=\"85\" />\n"
        << extra << "</properties>\n";
  }
};

TEST_F(SpectralRunTest, WritesTheLineIntegralsOfACtVolume) {
  writeCt("ct.nrrd");
  writeConfig("  <param name=\"xrayEnergy\" value=\"120\" />\n");
  std::string out, err;
  ASSERT_EQ(run("run CT.SpectralXRaySimulation --input ct.nrrd --config sim.xml --output result", out, err), 0) << err;
  std::vector<std::string> files = TessarinTest::filesIn(m_dir / "result");
  std::string nrrd;
  for (auto const& f : files)
    if (f.size() > 5 && f.substr(f.size() - 5) == ".nrrd") nrrd = f;
  ASSERT_FALSE(nrrd.empty()) << out;
  auto set = IO::loadImageSet((m_dir / "result" / nrrd).string());
  ASSERT_TRUE(set);
  auto const& d = set->get(0)->descriptor();
  ASSERT_EQ(d.pixelType(), PixelType::Float);
  EXPECT_EQ(d.width(), 17);
  // The central ray crosses the cylinder's diameter, 24 mm of water.
  double const expected = 16.138 * 0.001018 * 24.0;
  EXPECT_NEAR(set->mem(0)->valueAt(8, 8, 0), expected, 0.02 * expected);
  EXPECT_NEAR(set->mem(0)->valueAt(0, 0, 0), 0.0, 1e-6);
}

TEST_F(SpectralRunTest, RefusesTwoCtVolumesAndAMissingSpectrum) {
  writeCt("a.nrrd");
  writeCt("b.nrrd");
  writeConfig("");
  std::string out, err;
  EXPECT_NE(run("run CT.SpectralXRaySimulation --input a.nrrd --input b.nrrd --config sim.xml --output two", out, err),
            0);
  EXPECT_FALSE(std::filesystem::exists(m_dir / "two") && !TessarinTest::filesIn(m_dir / "two").empty());

  writeConfig("  <param name=\"simulationMode\" value=\"0\" />\n  <param name=\"tubeVoltage\" value=\"125\" />\n");
  EXPECT_EQ(run("run CT.SpectralXRaySimulation --input a.nrrd --config sim.xml --output missing", out, err), 1);
  EXPECT_NE(err.find("Trying to use python script to generate missing spectrum"), std::string::npos) << err;
  // The host's interpreter cannot make the spectrum either (here: the script finds no host module).
  EXPECT_NE(err.find("not available in repository"), std::string::npos) << err;
  EXPECT_NE(err.find("failed with status 1"), std::string::npos) << err;
  EXPECT_FALSE(std::filesystem::exists(m_dir / "missing") && !TessarinTest::filesIn(m_dir / "missing").empty());
}

}  // namespace
