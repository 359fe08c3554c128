// `tessarin demo` end to end at a small size: the phantom, the simulated scan and the FDK volume are written,
// and the printed RMSE says the reconstruction resembles the phantom.
#include "Lib/IO/ImageFile.h"
#include "Lib/SharedImageSet.h"

#include <gtest/gtest.h>

#include "app/TessarinProcess.h"
#include "support/HeaderFields.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <vector>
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
  for (char const* name : {"phantom.nrrd", "projections.nrrd", "projections.tsr", "P_CV.txt", "volume.nrrd", "phantom_axial.png",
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

  // The scan geometry is printed with the times: distances, detector pixel and voxel sizes, the ramp filter.
  for (char const* geometry : {"source to detector 1000 mm", "source to rotation axis 500 mm", "pixels 16 mm",
                               "voxels 10.67 mm", "FDK ramp filter: Shepp-Logan kernel"})
    EXPECT_NE(out.find(geometry), std::string::npos) << geometry << "\n" << out;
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
  // Sizes whose memory this machine does not have are refused before anything is made.
  EXPECT_EQ(run("demo --size 1024 --frames 4096 --detector 4096 --output result", out, err), 1);
  EXPECT_NE(err.find("MiB of memory are available"), std::string::npos) << err;
  EXPECT_FALSE(fs::exists(m_dir / "result"));
}

using TessarinTest::headerFields;
using TessarinTest::numbersIn;

// The demo's projection stack opens in ITK-based viewers: by the rules of ITK's NRRD reader (as many domain
// axes as the space has dimensions, each with a direction), and through teem's reader, an implementation of
// its own, which reads the detector's pixel size (768 mm / 24), the frame spacing 1 and the centre of the first
// pixel as origin.
TEST_F(DemoTest, ProjectionStackOpensInViewersWithItsSpacingAndOrigin) {
  std::string out, err;
  ASSERT_EQ(run("demo --size 16 --frames 24 --detector 24 --output result", out, err), 0) << err;
  fs::path const file = m_dir / "result" / "projections.nrrd";
  auto fields = headerFields(slurp(file));
  EXPECT_EQ(fields["dimension"], "3");
  EXPECT_EQ(fields["space"], "left-posterior-superior");
  EXPECT_EQ(fields["kinds"], "domain domain domain");
  EXPECT_EQ(numbersIn(fields["space directions"]), (std::vector<double>{32, 0, 0, 0, 32, 0, 0, 0, 1}));
  EXPECT_EQ(numbersIn(fields["space origin"]), (std::vector<double>{-368, -368, 0}));

  std::string unu;
  for (char const* name : {"teem-unu", "unu"})
    if (std::system(("command -v " + std::string(name) + " >/dev/null 2>&1").c_str()) == 0) unu = name;
  if (unu.empty()) GTEST_SKIP() << "teem's unu is not installed (scripts/setup.sh installs teem-apps)";
  // unu writes the header back from what it parsed.
  fs::path const copy = m_dir / "copy.nhdr";
  ASSERT_EQ(std::system((unu + " save -f nrrd -i " + file.string() + " -o " + copy.string()).c_str()), 0);
  auto parsed = headerFields(slurp(copy));
  EXPECT_EQ(parsed["sizes"], "24 24 24");
  EXPECT_EQ(numbersIn(parsed["space directions"]), (std::vector<double>{32, 0, 0, 0, 32, 0, 0, 0, 1}));
  EXPECT_EQ(numbersIn(parsed["space origin"]), (std::vector<double>{-368, -368, 0}));

  // Our reader still sees 24 frames of 24x24.
  auto projections = IO::loadImageSet(file.string());
  ASSERT_TRUE(projections);
  EXPECT_EQ(projections->size(), 24);
  EXPECT_EQ(projections->get(0)->descriptor().size(), Eigen::Vector3i(24, 24, 1));
}
