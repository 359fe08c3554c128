// `tessarin ml NAME`: an operation created by name runs on a data item of input files and every element is
// saved; label maps (targets) are left alone, key points pass through, a bad key or input type is refused.
#include "Lib/DataList.h"
#include "Lib/IO/ImageFile.h"
#include "Lib/IO/TessarinFile.h"
#include "Lib/SharedImageSet.h"
#include "Lib/TypedImage.h"

#include <gtest/gtest.h>

#include "app/TessarinProcess.h"

namespace fs = std::filesystem;
using namespace Tessarin;

namespace {

class MLRunTest : public TessarinTest::TessarinProcessTest {
protected:
  template <typename T>
  fs::path write(std::string const& name, T value, Data::Modality modality = Data::NA) {
    SharedImageSet set;
    auto f = TypedImage<T>::create(Eigen::Vector3i(40, 40, 1));
    for (std::size_t i = 0; i < f->elementCount(); ++i) f->pointer()[i] = value;
    set.add(std::shared_ptr<MemImage>(std::move(f)));
    set.setModality(modality);
    fs::path p = m_dir / name;
    if (p.extension() == ".tsr") {
      DataList list;
      list.add(&set);
      EXPECT_TRUE(TessarinFile(p.string()).save(list));
    } else {
      EXPECT_TRUE(IO::saveImageSet(set, p.string()));
    }
    return p;
  }
};

TEST_F(MLRunTest, SmoothCTEdgesOnAVolumeWithLabelsAndKeypoints) {
  fs::path ct = write<std::int16_t>("ct.nrrd", 0);
  fs::path labels = write<std::uint8_t>("labels.tsr", 3, Data::LABEL);
  fs::path points = m_dir / "points.txt";
  std::ofstream(points) << "1 2 3\n0.1 -5 7\n\n4 5 6\n";
  fs::path config = m_dir / "air.xml";
  std::ofstream(config) << "<properties name=\"SmoothCTEdges\">\n  <param name=\"airValue\" value=\"-1000\" />\n"
                           "</properties>\n";
  std::string out, err;
  int code = run("ml SmoothCTEdges --input " + ct.string() + " " + labels.string() + " " + points.string() +
                     " --config " + config.string() + " --seed 7 --output " + (m_dir / "out").string(),
                 out, err);
  ASSERT_EQ(code, 0) << err;
  auto result = IO::loadImageSet((m_dir / "out" / "ct.nrrd").string());
  ASSERT_TRUE(result);
  EXPECT_EQ(result->mem(0)->valueAt(20, 20), 1000.0) << "interior: 0 - (-1000)";
  EXPECT_EQ(result->mem(0)->valueAt(0, 20), 250.0) << "border weight 0.25";
  auto label = IO::loadImageSet((m_dir / "out" / "labels.nrrd").string());
  ASSERT_TRUE(label);
  EXPECT_EQ(label->mem(0)->valueAt(0, 0), 3.0) << "targets are left alone";
  std::string const saved = TessarinTest::slurp(m_dir / "out" / "points.txt");
  EXPECT_NE(saved.find("0.10000000000000001 -5 7\n\n4 5 6"), std::string::npos) << saved;
}

TEST_F(MLRunTest, RefusesUnknownKeysNamesAndNonFloatUndoLog) {
  fs::path ct = write<std::int16_t>("ct.nrrd", 0);
  fs::path config = m_dir / "typo.xml";
  std::ofstream(config) << "<properties name=\"XRayFixture\">\n  <param name=\"radius\" value=\"0.3\" />\n"
                           "</properties>\n";
  std::string out, err;
  EXPECT_EQ(run("ml XRayFixture --input " + ct.string() + " --config " + config.string() + " --output " +
                    (m_dir / "a").string(),
                out, err),
            2);
  EXPECT_NE(err.find("reads no key 'radius'"), std::string::npos) << err;
  EXPECT_EQ(run("ml NoSuchOperation --input " + ct.string() + " --output " + (m_dir / "b").string(), out, err), 1);
  EXPECT_NE(err.find("known: ConeBeamSimulation, RandomConeBeamSimulation, RandomSimulateCBCT, RandomXRayFixture, "
                     "RandomXRaySampling, RandomXRayUndoLogConversion, SimulateCBCT, SmoothCTEdges, XRayFixture, "
                     "XRaySampling, XRayUndoLogConversion"),
            std::string::npos)
      << err;
  EXPECT_EQ(run("ml XRayUndoLogConversion --input " + ct.string() + " --output " + (m_dir / "c").string(), out, err),
            1);
  EXPECT_NE(err.find("[ML.XRayUndoLogConversionOperation] Input image must be of type float"), std::string::npos)
      << err;
  EXPECT_TRUE(TessarinTest::filesIn(m_dir / "c").empty()) << "nothing saved";
}

TEST_F(MLRunTest, SeedMakesARandomOperationRepeatable) {
  fs::path xray = write<float>("xray.nrrd", 1.0f);
  fs::path config = m_dir / "random.xml";
  std::ofstream(config) << "<properties name=\"RandomXRayFixture\">\n"
                           "  <param name=\"fixture_radius_tex_range\" value=\"0.1 0.5\" />\n</properties>\n";
  auto ones = [&](std::string const& dir, std::string const& seed) {
    std::string out, err;
    EXPECT_EQ(run("ml RandomXRayFixture --input " + xray.string() + " --config " + config.string() + " --seed " + seed +
                      " --output " + (m_dir / dir).string(),
                  out, err),
              0)
        << err;
    auto result = IO::loadImageSet((m_dir / dir / "xray.nrrd").string());
    double kept = 0;
    for (int y = 0; result && y < 40; ++y)
      for (int x = 0; x < 40; ++x) kept += result->mem(0)->valueAt(x, y);
    return kept;
  };
  double const a = ones("a", "12"), b = ones("b", "12"), c = ones("c", "13");
  EXPECT_GT(a, 0.0);
  EXPECT_EQ(a, b);
  EXPECT_NE(a, c);
}

}  // namespace
