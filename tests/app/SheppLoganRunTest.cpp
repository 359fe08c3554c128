// `tessarin run CT.SheppLogan` end to end: a generator without inputs, configured from a file, saved as NRRD.
#include "Lib/IO/ImageFile.h"
#include "Lib/SharedImageSet.h"

#include <gtest/gtest.h>

#include "app/TessarinProcess.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace fs = std::filesystem;
using namespace Tessarin;

namespace {

class SheppLoganRunTest : public TessarinTest::TessarinProcessTest {};

}  // namespace

TEST_F(SheppLoganRunTest, WritesTheConfiguredPhantomAsNrrd) {
  {
    std::ofstream cfg(m_dir / "phantom.xml");
    cfg << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<properties name=\"SheppLogan\">\n"
           "  <param name=\"dim\" value=\"32\" />\n"
           "  <param name=\"zDim\" value=\"16\" />\n"
           "  <param name=\"smooth\" value=\"0\" />\n"
           "</properties>\n";
  }
  fs::path outDir = m_dir / "result";
  std::string out, err;
  int code = run("run CT.SheppLogan --config " + (m_dir / "phantom.xml").string() + " --output " + outDir.string(), out,
                 err);
  ASSERT_EQ(code, 0) << err;
  fs::path file = outDir / "SheppLogan.nrrd";
  EXPECT_NE(out.find(file.string()), std::string::npos) << out;
  ASSERT_TRUE(fs::exists(file));

  auto set = IO::loadImageSet(file.string());
  ASSERT_TRUE(set);
  ASSERT_EQ(set->size(), 1);
  ImageDescriptor const& d = set->get(0)->descriptor();
  EXPECT_EQ(d.pixelType(), PixelType::UShort);
  EXPECT_EQ(d.size(), Eigen::Vector3i(32, 32, 16));
  EXPECT_TRUE(d.spacing().isApprox(Eigen::Vector3d::Constant(1.6))) << d.spacing().transpose();
  MemImage const* m = set->mem(0);
  EXPECT_EQ(m->valueAt(16, 16, 8), 13106);  // brain
  EXPECT_EQ(m->valueAt(16, 30, 8), 65535);  // outer shell
  EXPECT_EQ(m->valueAt(0, 0, 0), 0);
}

TEST_F(SheppLoganRunTest, ReportsABadConfigurationAndSavesNothing) {
  std::string out, err;
  {
    std::ofstream cfg(m_dir / "bad.xml");
    cfg << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<properties name=\"SheppLogan\"><param name=\"type\" value=\"5124\" /></properties>\n";
  }
  fs::path outDir = m_dir / "result";
  int code = run("run CT.SheppLogan --config " + (m_dir / "bad.xml").string() + " --output " + outDir.string(), out, err);
  EXPECT_EQ(code, 1);
  EXPECT_NE(err.find("Unsupported pixel type 5124"), std::string::npos) << err;
  EXPECT_NE(err.find("failed with status 2"), std::string::npos) << err;
  EXPECT_FALSE(fs::exists(outDir / "SheppLogan.nrrd"));
}

// A key given two values cannot be told apart as the author's choice: the configuration is refused, exit 2,
// naming key and block (the later "dim" was taken before).
TEST_F(SheppLoganRunTest, AKeyGivenTwiceIsAConfigurationError) {
  std::ofstream(m_dir / "twice.xml") << "<properties name=\"SheppLogan\"><param name=\"dim\" value=\"8\" />"
                                        "<param name=\"dim\" value=\"16\" /></properties>\n";
  fs::path outDir = m_dir / "twice";
  std::string out, err;
  EXPECT_EQ(run("run CT.SheppLogan --config " + (m_dir / "twice.xml").string() + " --output " + outDir.string(), out, err), 2);
  EXPECT_NE(err.find("parameter 'dim' is given a value twice in block 'SheppLogan'"), std::string::npos) << err;
  EXPECT_FALSE(fs::exists(outDir));
}
