// `tessarin ml NAME`: an operation created by name runs on a data item of input files and every element is
// saved; label maps (targets) are left alone, key points pass through, a bad key or input type is refused.
#include "Lib/DataList.h"
#include "Lib/IO/ImageFile.h"
#include "Lib/IO/TessarinFile.h"
#include "Lib/SharedImageSet.h"
#include "Lib/TypedImage.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cmath>
#include <fstream>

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

  /// A 24^3 volume of unit spacing centred at the origin: `inside` in the central 8^3 cube, `outside` elsewhere.
  template <typename T>
  fs::path writeVolume(std::string const& name, double inside, double outside, Data::Modality modality = Data::NA) {
    SharedImageSet set;
    auto f = TypedImage<T>::create(Eigen::Vector3i(24, 24, 24));
    f->setSpacing(Eigen::Vector3d(1, 1, 1), true);
    std::size_t i = 0;
    for (int z = 0; z < 24; ++z)
      for (int y = 0; y < 24; ++y)
        for (int x = 0; x < 24; ++x) {
          bool const in = x >= 8 && x < 16 && y >= 8 && y < 16 && z >= 8 && z < 16;
          f->pointer()[i++] = static_cast<T>(in ? inside : outside);
        }
    set.add(std::shared_ptr<MemImage>(std::move(f)));
    set.setModality(modality);
    DataList list;
    list.add(&set);
    fs::path p = m_dir / name;
    EXPECT_TRUE(TessarinFile(p.string()).save(list));
    return p;
  }

  /// A 40 x 40 float frame whose value is its column x.
  fs::path writeRamp(std::string const& name) {
    SharedImageSet set;
    auto f = TypedImage<float>::create(Eigen::Vector3i(40, 40, 1));
    for (int y = 0; y < 40; ++y)
      for (int x = 0; x < 40; ++x) f->pointer()[y * 40 + x] = float(x);
    set.add(std::shared_ptr<MemImage>(std::move(f)));
    fs::path p = m_dir / name;
    EXPECT_TRUE(IO::saveImageSet(set, p.string()));
    return p;
  }

  fs::path writeConfig(std::string const& name, std::string const& params) {
    fs::path p = m_dir / (name + ".xml");
    std::ofstream(p) << "<properties name=\"" << name << "\">\n" << params << "</properties>\n";
    return p;
  }
};

std::string param(std::string const& key, std::string const& value) {
  return "  <param name=\"" + key + "\" value=\"" + value + "\" />\n";
}

double valueAt(fs::path const& file, int x, int y, int z = 0) {
  auto set = IO::loadImageSet(file.string());
  return set && set->mem(0) ? set->mem(0)->valueAt(x, y, z) : NAN;
}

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

// Values that parse but cannot be meant stop the command before anything is computed, exit 2, naming the
// configuration, key and value; before, each ran to exit 0 (a NaN radius cleared the frame, probability 2 or a
// reversed range was taken, preset 99 logged an error and went on) or failed late naming no key.
TEST_F(MLRunTest, ValuesThatCannotBeMeantAreConfigurationErrors) {
  fs::path xray = write<float>("xray.nrrd", 1.0f);
  struct Case {
    char const* operation;
    std::string params;
    std::string message;
  };
  std::vector<Case> const cases = {
      {"XRayFixture", param("fixture_radius_tex", "nan"), "Parameter 'fixture_radius_tex' is refused: nan is not a number of at least 0"},
      {"XRayFixture", param("fixture_radius_tex", "-5"), "Parameter 'fixture_radius_tex' is refused: -5"},
      {"RandomXRayFixture", param("fixture_radius_tex_range", "0.2 0.3") + param("probability", "2"),
       "Parameter 'probability' is refused: 2 is not a number from 0 to 1"},
      {"RandomXRayFixture", param("fixture_radius_tex_range", "0.4 0.2"),
       "Parameter 'fixture_radius_tex_range' is refused: 0.4 0.2 is not a range"},
      {"ConeBeamSimulation", param("simulation_preset", "99"), "Parameter 'simulation_preset' is refused: 99 is not an integer from 0 to 7"},
      {"ConeBeamSimulation", param("det_size_x", "nan"), "Parameter 'det_size_x' is refused: nan is not a number above 0"},
      {"XRaySampling", param("direction_field_name", "") + param("rotation", "nan"),
       "Parameter 'rotation' is refused: nan is not a finite number"},
      // Failed inside the simulation before ("Failed to compute cone beam simulation"), naming no key.
      {"SimulateCBCT", param("num_frames", "0"), "Parameter 'num_frames' is refused: 0 is not an integer of at least 1"},
      {"SimulateCBCT", param("reconSize", "-5"), "Parameter 'reconSize' is refused: -5 is not a number above 0"},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.operation + (" " + c.params));
    fs::path config = writeConfig(c.operation, c.params);
    fs::path outDir = m_dir / (std::string("out-") + c.operation);
    std::string out, err;
    EXPECT_EQ(run(std::string("ml ") + c.operation + " --input " + xray.string() + " --config " + config.string() +
                      " --output " + outDir.string(),
                  out, err),
              2);
    EXPECT_NE(err.find(config.string() + ": " + c.message), std::string::npos) << err;
    EXPECT_NE(err.find("nothing was computed"), std::string::npos) << err;
    EXPECT_FALSE(fs::exists(outDir)) << "nothing saved";
  }
}

// The randomised operations read their configuration as strictly as the plain ones: a key that neither the
// wrapper nor the operation it wraps reads is refused, exit 2, naming it. Before, each ran (exit 0).
TEST_F(MLRunTest, RandomOperationsRefuseKeysNobodyReads) {
  fs::path const ramp = writeRamp("xray.nrrd");
  struct Case {
    char const* operation;
    std::string params;  // what the operation needs to run
  } const cases[] = {
      {"RandomConeBeamSimulation", param("simulation_preset", "3") + param("width", "32") + param("height", "32") +
                                       param("det_size_x_range", "100 100") + param("det_size_y_range", "100 100")},
      {"RandomSimulateCBCT", param("recon_size_range", "16 16") + param("det_size_y_range", "300 300") +
                                 param("num_frames_range", "8 8")},
      {"RandomXRaySampling", param("direction_field_name", "") + param("abs_rotation_range", "0") +
                                 param("scale_range", "0.5 0.5")},
      {"RandomXRayFixture", param("fixture_radius_tex_range", "0.3 0.3")},
      {"RandomXRayUndoLogConversion", ""},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.operation);
    fs::path const config = writeConfig(c.operation, c.params + param("probabilty", "0.5"));
    fs::path const outDir = m_dir / (std::string("out-") + c.operation);
    std::string out, err;
    EXPECT_EQ(run(std::string("ml ") + c.operation + " --input " + ramp.string() + " --config " + config.string() +
                      " --output " + outDir.string(),
                  out, err),
              2);
    EXPECT_NE(err.find(config.string() + ": " + c.operation + " reads no key 'probabilty'"), std::string::npos) << err;
    EXPECT_NE(err.find("nothing was computed"), std::string::npos) << err;
    // The keys it does read are not among the refused ones.
    EXPECT_EQ(err.find("reads no key"), err.rfind("reads no key")) << err;
    EXPECT_FALSE(fs::exists(outDir)) << "nothing saved";
  }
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

// Every operation by name on a small CT (HU: a 1000 HU cube in -1000 HU air) with a label map and one key
// point, or on a 40 x 40 ramp frame for the X-ray operations: exit code 0, the output there, one value against
// its formula.
TEST_F(MLRunTest, EveryOperationRunsOnSmallInputs) {
  fs::path const ct = writeVolume<std::int16_t>("ct.tsr", 1000, -1000);
  fs::path const labels = writeVolume<std::uint8_t>("labels.tsr", 1, 0, Data::LABEL);
  fs::path const points = m_dir / "points.txt";
  std::ofstream(points) << "0 0 0\n";
  fs::path const ramp = writeRamp("xray.nrrd");
  std::string const volumeInputs = ct.string() + " " + labels.string() + " " + points.string();
  // The single shot onto 32 x 32 pixels over 100 mm: the central ray crosses 8 mm of 2000 above the minimum.
  std::string const shot = param("simulation_preset", "3") + param("width", "32") + param("height", "32");
  std::string const shotSizes = param("det_size_x", "100") + param("det_size_y", "100");
  std::string const grid = param("reconSize", "16") + param("num_frames", "8") + param("crop_fan", "0");
  // Half-size window at the centre: output column i samples input column 0.5 i + 9.75.
  std::string const window = param("direction_field_name", "") + param("side_stretching", "0.5 0.5");
  struct Case {
    char const* name;
    std::string inputs, config;
    char const* file;
    int x, y, z;
    double expected, tolerance;
  } const cases[] = {
      {"XRayFixture", ramp.string(), param("fixture_radius_tex", "0.3"), "xray.nrrd", 25, 20, 0, 25.0, 0},
      {"XRayUndoLogConversion", ramp.string(), "", "xray.nrrd", 10, 5, 0, std::exp(-10.0 / 39.0), 1e-6},
      {"SmoothCTEdges", volumeInputs, "", "ct.nrrd", 12, 12, 12, 2024.0, 0},
      {"ConeBeamSimulation", volumeInputs, shot + shotSizes, "ct.nrrd", 16, 16, 0, 16000.0, 160.0},
      {"XRaySampling", ramp.string(), window, "xray.nrrd", 10, 20, 0, 14.75, 1e-3},
      {"SimulateCBCT", volumeInputs, grid, "ct.nrrd", 8, 8, 8, 1000.0, 1e-3},
      {"RandomConeBeamSimulation", volumeInputs,
       shot + param("det_size_x_range", "100 100") + param("det_size_y_range", "100 100"), "ct.nrrd", 16, 16, 0,
       16000.0, 160.0},
      {"RandomXRaySampling", ramp.string(),
       param("direction_field_name", "") + param("abs_rotation_range", "0") + param("scale_range", "0.5 0.5"),
       "xray.nrrd", 10, 20, 0, 14.75, 1e-3},
      {"RandomSimulateCBCT", volumeInputs,
       param("recon_size_range", "16 16") + param("det_size_y_range", "300 300") + param("num_frames_range", "8 8") +
           param("probability_crop_fan", "0"),
       "ct.nrrd", 8, 8, 8, 1000.0, 1e-3},
      {"RandomXRayFixture", ramp.string(), param("fixture_radius_tex_range", "0.3 0.3"), "xray.nrrd", 5, 20, 0, 0.0,
       0},
      {"RandomXRayUndoLogConversion", ramp.string(), "", "xray.nrrd", 39, 5, 0, std::exp(-1.0), 1e-6},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    std::string const out = (m_dir / (std::string("out-") + c.name)).string();
    std::string command = std::string("ml ") + c.name + " --input " + c.inputs + " --seed 3 --output " + out;
    if (!c.config.empty()) command += " --config " + writeConfig(c.name, c.config).string();
    std::string stdoutText, err;
    ASSERT_EQ(run(command, stdoutText, err), 0) << err;
    EXPECT_NEAR(valueAt(fs::path(out) / c.file, c.x, c.y, c.z), c.expected, c.tolerance);
    if (c.inputs == volumeInputs) {
      EXPECT_TRUE(fs::exists(fs::path(out) / "labels.nrrd"));
      EXPECT_TRUE(fs::exists(fs::path(out) / "points.txt"));
    }
  }
}

TEST_F(MLRunTest, RequiredKeysAreCheckedBeforeAnythingIsComputedAndReportedOnce) {
  fs::path const ramp = writeRamp("xray.nrrd");
  std::string out, err;
  EXPECT_EQ(run("ml XRaySampling --input " + ramp.string() + " --output " + (m_dir / "a").string(), out, err), 2);
  std::string const missing = "Missing required configure parameter 'direction_field_name'";
  auto const first = err.find(missing);
  ASSERT_NE(first, std::string::npos) << err;
  EXPECT_EQ(err.find(missing, first + 1), std::string::npos) << "printed once:\n" << err;
  EXPECT_TRUE(TessarinTest::filesIn(m_dir / "a").empty()) << "nothing written";

  // The same for a random wrapper's required range given a configuration without it.
  fs::path const config = writeConfig("RandomXRayFixture", param("probability", "0.5"));
  EXPECT_EQ(run("ml RandomXRayFixture --input " + ramp.string() + " --config " + config.string() + " --output " +
                    (m_dir / "b").string(),
                out, err),
            2);
  EXPECT_NE(err.find("'fixture_radius_tex_range'"), std::string::npos) << err;
  EXPECT_TRUE(TessarinTest::filesIn(m_dir / "b").empty());

  // A processing error is printed once too.
  fs::path const ct = write<std::int16_t>("ct.nrrd", 0);
  EXPECT_EQ(run("ml XRayUndoLogConversion --input " + ct.string() + " --output " + (m_dir / "c").string(), out, err),
            1);
  std::string const refused = "Input image must be of type float";
  auto const at = err.find(refused);
  ASSERT_NE(at, std::string::npos) << err;
  EXPECT_EQ(err.find(refused, at + 1), std::string::npos) << "printed once:\n" << err;
}

TEST_F(MLRunTest, KeyPointFilesThatAreNoRegularFilesAreRefused) {
  fs::path const ct = writeVolume<float>("ct.tsr", 1, 0);
  fs::path const fifo = m_dir / "fifo.txt";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  fs::path const zero = m_dir / "zero.txt";
  fs::create_symlink("/dev/zero", zero);
  for (fs::path const& points : {fifo, zero}) {
    SCOPED_TRACE(points.filename().string());
    // A reader that blocked or read on would be stopped by the timeout (exit 124).
    auto r = run("ml SmoothCTEdges --input " + ct.string() + " " + points.string() + " --output " +
                     (m_dir / ("out-" + points.stem().string())).string(),
                 "timeout 30");
    EXPECT_EQ(r.exitCode, 1) << r.err;
    EXPECT_NE(r.err.find("is not a regular file"), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(m_dir / ("out-" + points.stem().string()) / (points.stem().string() + ".txt")));
  }
  // A line no key-point list has.
  fs::path const longLine = m_dir / "long.txt";
  std::ofstream(longLine) << std::string(5000, '1') << "\n";
  std::string out, err;
  EXPECT_EQ(run("ml SmoothCTEdges --input " + ct.string() + " " + longLine.string() + " --output " +
                    (m_dir / "out-long").string(),
                out, err),
            1);
  EXPECT_NE(err.find("long.txt:1: the line is longer than 4096 characters"), std::string::npos) << err;
}

// A key-point file whose read fails half-way (pagemap refuses reads of a length that is no multiple of 8: EINVAL)
// is an error naming the file, not a shorter list; a native file with no items is an error naming the file, not
// a run on nothing that leaves an empty folder.
TEST_F(MLRunTest, AFailedReadAndAnEmptyNativeFileAreErrors) {
  fs::path const ct = writeVolume<float>("ct.tsr", 1, 0);
  fs::path const broken = m_dir / "broken.txt";
  fs::create_symlink("/proc/self/pagemap", broken);
  fs::path const empty = m_dir / "empty.tsr";
  ASSERT_TRUE(TessarinFile(empty.string()).save(DataList()));
  struct Case {
    fs::path input;
    std::string message;
  };
  for (Case const& c : {Case{broken, broken.string() + ": cannot be read"},
                        Case{empty, empty.string() + ": holds no data items"}}) {
    SCOPED_TRACE(c.input.filename().string());
    fs::path const out = m_dir / ("out-" + c.input.stem().string());
    auto r = run("ml SmoothCTEdges --input " + ct.string() + " " + c.input.string() + " --output " + out.string(),
                 "timeout 30");
    EXPECT_EQ(r.exitCode, 1) << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(out));
  }
}

TEST_F(MLRunTest, SizesBeyondTheMemoryAreRefusedBeforeTheyAreAllocated) {
  fs::path const ct = writeVolume<float>("ct.tsr", 1, 0);
  std::pair<char const*, std::string> const cases[] = {
      {"ConeBeamSimulation", param("num_frames", "100000000")},
      // The largest draw of the range counts.
      {"RandomSimulateCBCT", param("recon_size_range", "16 16") + param("det_size_y_range", "300 300") +
                                 param("num_frames_range", "10 100000000") + param("probability_reconstruct", "0.5")},
  };
  for (auto const& [name, keys] : cases) {
    SCOPED_TRACE(name);
    fs::path const out = m_dir / (std::string("out-") + name);
    // Memory growth until an allocation fails would show as a timeout (exit 124) or a later failure.
    auto r = run(std::string("ml ") + name + " --input " + ct.string() + " --config " +
                     writeConfig(name, keys).string() + " --output " + out.string(),
                 "timeout 60");
    EXPECT_EQ(r.exitCode, 1) << r.err;
    EXPECT_NE(r.err.find("MiB of memory are available; nothing was computed"), std::string::npos) << r.err;
    EXPECT_TRUE(TessarinTest::filesIn(out).empty());
  }
}

}  // namespace
