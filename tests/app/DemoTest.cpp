// `tessarin demo` end to end at a small size: the phantom, the simulated scan and the FDK volume are written,
// and the printed RMSE says the reconstruction resembles the phantom.
#include "Lib/IO/ImageFile.h"
#include "Lib/SharedImageSet.h"

#include <gtest/gtest.h>

#include "app/TessarinProcess.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

namespace fs = std::filesystem;
using namespace Tessarin;

namespace {

using TessarinTest::slurp;

class DemoTest : public TessarinTest::TessarinProcessTest {};

}  // namespace

TEST_F(DemoTest, SmallRunWritesEveryFileAndAnRmseWithinBound) {
  std::string out, err;
  int code = run("demo --size 24 --frames 48 --detector 48 --output result", out, err);
  ASSERT_EQ(code, 0) << out << err;

  fs::path const dir = m_dir / "result";  // relative to the working directory
  for (char const* name : {"phantom.nrrd", "projections.nrrd", "volume.nrrd", "phantom_axial.png",
                           "phantom_coronal.png", "phantom_sagittal.png", "volume_axial.png", "volume_coronal.png",
                           "volume_sagittal.png", "projection_middle.png"})
    EXPECT_TRUE(fs::exists(dir / name)) << name;

  // PNG files begin with the signature and an IHDR chunk.
  std::string const png = slurp(dir / "volume_axial.png");
  ASSERT_GE(png.size(), 24u);
  EXPECT_EQ(png.substr(1, 3), "PNG");
  EXPECT_EQ(png.substr(12, 4), "IHDR");

  auto volume = IO::loadImageSet((dir / "volume.nrrd").string());
  auto phantom = IO::loadImageSet((dir / "phantom.nrrd").string());
  ASSERT_TRUE(volume && phantom);
  EXPECT_EQ(volume->get(0)->descriptor().size(), Eigen::Vector3i(24, 24, 24));
  EXPECT_EQ(phantom->get(0)->descriptor().size(), Eigen::Vector3i(24, 24, 24));
  auto projections = IO::loadImageSet((dir / "projections.nrrd").string());
  ASSERT_TRUE(projections);

  // Each step's time is printed, then the RMSE.
  for (char const* stepName : {"phantom", "forward projection", "FDK reconstruction", "writing files", "total"})
    EXPECT_NE(out.find(stepName), std::string::npos) << stepName << "\n" << out;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(out, m, std::regex("RMSE of the volume against the phantom: ([0-9.]+)"))) << out;
  double const rmse = std::stod(m[1]);
  EXPECT_GT(rmse, 0.0);
  // A blurred but recognisable head (about 0.05 here); an all-zero volume would be 0.17 off.
  EXPECT_LT(rmse, 0.08) << out;
}

TEST_F(DemoTest, RefusesMeaninglessSizes) {
  std::string out, err;
  EXPECT_NE(run("demo --size 2 --output result", out, err), 0);
  EXPECT_NE(err.find("--size"), std::string::npos) << err;
  EXPECT_NE(run("demo --frames x", out, err), 0);
  EXPECT_FALSE(fs::exists(m_dir / "result"));
}
