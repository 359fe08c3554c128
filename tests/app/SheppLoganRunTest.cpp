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

// A value outside what `describe` lists for its key (the codes of "mode" and "type", the lower bounds of the
// sizes, of "smooth" and of "extent") stops the command before anything runs: exit 2, naming the file, the key
// and what it takes. Before, mode 17 and smooth -1 made a phantom (exit 0); the others were refused only
// after computing, with exit 1 ("failed with status 2").
TEST_F(SheppLoganRunTest, ValuesOutsideTheDescribedOnesAreRefusedBeforeAnythingRuns) {
  struct Case {
    char const* key;
    char const* value;
    char const* expected;
  };
  Case const cases[] = {
      {"mode", "17", "is not one of 0, 1 (head, cylinders)"},
      {"type", "7", "is not one of 5121, 5123, 5126"},
      {"type", "5124", "is not one of 5121, 5123, 5126"},
      {"dim", "0", "is not an integer of at least 1"},
      {"dim", "-16", "is not an integer of at least 1"},
      {"zDim", "-1", "is not an integer of at least 0"},
      {"smooth", "-1", "is not a number of at least 0"},
      {"smooth", "nan", "is not a number of at least 0"},
      {"extent", "nan", "is not a number above 0"},
      {"extent", "0", "is not a number above 0"},
      {"extent", "-5", "is not a number above 0"},
  };
  fs::path const cfg = m_dir / "bad.xml";
  fs::path const outDir = m_dir / "result";
  for (Case const& c : cases) {
    SCOPED_TRACE(std::string(c.key) + " " + c.value);
    std::ofstream(cfg) << "<properties name=\"SheppLogan\"><param name=\"dim\" value=\"8\" /><param name=\"" << c.key
                       << "\" value=\"" << c.value << "\" /></properties>\n";
    if (std::string(c.key) == "dim")
      std::ofstream(cfg) << "<properties name=\"SheppLogan\"><param name=\"dim\" value=\"" << c.value
                         << "\" /></properties>\n";
    std::string out, err;
    EXPECT_EQ(run("run CT.SheppLogan --config " + cfg.string() + " --output " + outDir.string(), out, err), 2);
    EXPECT_NE(err.find(cfg.string() + ": the value '" + c.value + "' of key '" + c.key + "' " + c.expected),
              std::string::npos)
        << err;
    EXPECT_NE(err.find("nothing was computed"), std::string::npos) << err;
    EXPECT_EQ(err.find("CT.SheppLogan failed"), std::string::npos) << "refused before computing: " << err;
    EXPECT_FALSE(fs::exists(outDir));
  }
  // The edges of what is listed are taken.
  std::ofstream(cfg) << "<properties name=\"SheppLogan\"><param name=\"mode\" value=\"1\" />"
                        "<param name=\"type\" value=\"5126\" /><param name=\"dim\" value=\"1\" />"
                        "<param name=\"zDim\" value=\"0\" /><param name=\"smooth\" value=\"0\" />"
                        "<param name=\"extent\" value=\"1e-3\" /></properties>\n";
  std::string out, err;
  EXPECT_EQ(run("run CT.SheppLogan --config " + cfg.string() + " --output " + outDir.string(), out, err), 0) << err;
  EXPECT_TRUE(fs::exists(outDir / "SheppLogan.nrrd"));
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

// A second root element was dropped unread (its "dim" 16 lost, exit 0): the file is refused, exit 2, naming it.
TEST_F(SheppLoganRunTest, AConfigurationWithTwoRootElementsIsRefused) {
  std::ofstream(m_dir / "two.xml") << "<properties name=\"SheppLogan\"><param name=\"zDim\" value=\"2\" /></properties>\n"
                                      "<properties name=\"SheppLogan\"><param name=\"dim\" value=\"16\" /></properties>\n";
  fs::path outDir = m_dir / "two";
  std::string out, err;
  EXPECT_EQ(run("run CT.SheppLogan --config " + (m_dir / "two.xml").string() + " --output " + outDir.string(), out, err), 2);
  EXPECT_NE(err.find("Cannot read property file '" + (m_dir / "two.xml").string() + "': a second root element <properties>"),
            std::string::npos)
      << err;
  EXPECT_FALSE(fs::exists(outDir));
}
