// `tessarin run ConeBeamCalibration` on a drawn sweep saved as a native file: the result files go into DIR
// (the default output folder) beside the calibrated set, whose geometry carries the per-frame matrices.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "BeadSweep.h"
#include "Core/Filesystem.h"
#include "Lib/DataList.h"
#include "Lib/IO/TessarinFile.h"
#include "geometry/ConeBeamDataLoader.h"
#include "geometry/ConeBeamGeometry.h"
#include "support/PluginFolder.h"

namespace fs = std::filesystem;
using namespace Tessarin;
using namespace Tessarin::CT;

TEST(CalibrationRunCommand, WritesTheResultFilesAndTheCalibratedSet) {
  static bool const registered = (TessarinFile::addPlugin(new ConeBeamDataLoader), true);
  (void)registered;
  Testing::BeadSweep sweep;
  sweep.frames = 40;
  sweep.range = 88;
  auto set = sweep.draw(3);
  fs::path const dir = Filesystem::createTemporaryDirectory("calibration-run");
  ASSERT_TRUE(TessarinFile((dir / "sweep.tsr").string()).save(DataList{set.get()}));
  {
    std::ofstream cfg(dir / "calib.xml");
    cfg << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<properties name=\"ConeBeamCalibration\">\n"
           "  <param name=\"pixelSize\" value=\"0.3\" />\n"
           "  <param name=\"phantomSpheres\" value=\"12\" />\n"
           "  <param name=\"phantomDeltaHeight\" value=\"8\" />\n"
           "  <param name=\"phantomDeltaAngle\" value=\"30\" />\n"
           "  <param name=\"phantomDiameter\" value=\"120\" />\n"
           "  <param name=\"pointExtractionMatchingThreshold\" value=\"25\" />\n"
           "</properties>\n";
  }
  fs::path const out = dir / "out";
  std::string const cmd = "TESSARIN_PLUGIN_PATH=" + TessarinTest::pluginFolder() + " " + std::string(TESSARIN_BIN_DIR) +
                          "/tessarin run ConeBeamCalibration --input " + (dir / "sweep.tsr").string() + " --config " +
                          (dir / "calib.xml").string() + " --output " + out.string() + " >" + (dir / "log").string() +
                          " 2>&1";
  int const rc = std::system(cmd.c_str());
  std::ifstream logFile(dir / "log");
  std::string const log((std::istreambuf_iterator<char>(logFile)), std::istreambuf_iterator<char>());
  ASSERT_EQ(rc, 0) << log;
  for (char const* name : {"points.txt", "phantom.txt", "P.txt", "K.txt", "R.txt", "t.txt", "X.txt", "info.txt"})
    EXPECT_TRUE(fs::exists(out / name)) << name << "\n" << log;
  // "fitDeviceParameters" is 0 here: the device parameters are placeholders (zero distances), not a result, and
  // the line says why they are not written. Before, deviceParameters.xml held SDD 0, SPD 0, range 0.
  EXPECT_FALSE(fs::exists(out / "deviceParameters.xml")) << log;
  EXPECT_NE(log.find("deviceParameters.xml is not written: the device parameters were not fitted"), std::string::npos)
      << log;
  fs::path saved;
  for (auto const& e : fs::directory_iterator(out))
    if (e.path().extension() == ".tsr") saved = e.path();
  ASSERT_FALSE(saved.empty()) << log;
  OwningDataList loaded;
  ASSERT_TRUE(TessarinFile(saved.string()).load(loaded));
  SharedImageSet* result = loaded.dataList().getImage(Data::IMAGESET);
  ASSERT_NE(result, nullptr);
  ConeBeamMetadata const* meta = ConeBeamMetadata::get(*result);
  ASSERT_NE(meta, nullptr);
  ConeBeamGeometry const& g = meta->geometry();
  ASSERT_EQ(g.projectionMatrices.size(), 40u);
  // A bead lands within half a pixel of where it was drawn, through the saved OpenGL matrices.
  auto const phantom = sweep.phantom();
  for (int j : {0, 39}) {
    Eigen::Vector4d const clip = g.projectionMatrices[static_cast<std::size_t>(j)] *
                                 g.modelViewMatrices[static_cast<std::size_t>(j)] * phantom[2].homogeneous();
    Eigen::Vector2d const ndc = clip.head<2>() / clip.w();
    Eigen::Vector2d const pixel((ndc.x() + 1) * 1024 / 2 - 0.5, (1 - ndc.y()) * 768 / 2 - 0.5);
    EXPECT_LT((pixel - sweep.project(j, phantom[2])).norm(), 0.5) << "frame " << j;
  }
  Filesystem::removeAll(dir.string());
}
