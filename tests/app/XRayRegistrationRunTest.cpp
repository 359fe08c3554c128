// `tessarin run` of the X-ray 2D-3D registrations on files the test writes: the demo phantom as a CT volume,
// two simulated X-ray shots of it (32^2, line integrals), a plain two-image pair and a mesh. Each run goes
// through and the registered volume comes back from the output folder's native file with its pose stash
// (original, initialised, registered), whichever way the run saves it: XRay2D3DRegistration makes no new data
// (its inputs are saved), the pair registration hands out its converted pair (the volume it recorded the pose
// on is saved beside it) and the mesh registration its synthetic CT, which holds the stash.
#include "Lib/DataList.h"
#include "Lib/IO/ImageFile.h"
#include "Lib/IO/TessarinFile.h"
#include "Lib/SharedImageSet.h"
#include "Lib/TransformationStashDataComponent.h"

#include <gtest/gtest.h>

#include "app/TessarinProcess.h"

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using namespace Tessarin;

namespace {

using TessarinTest::filesIn;

class XRayRegistrationRunTest : public TessarinTest::DemoAcquisitionTest {
protected:
  void SetUp() override {
    TessarinTest::DemoAcquisitionTest::SetUp();
    if (HasFatalFailure()) return;
    // The phantom as a CT volume: the native file keeps the modality.
    auto set = IO::loadImageSet(phantom().string());
    ASSERT_TRUE(set);
    set->setModality(Data::CT);
    m_ct = m_dir / "ct.tsr";
    ASSERT_TRUE(IO::saveImageSet(*set, m_ct.string()).ok);
    // Two shots 90 degrees apart; preset -1 keeps the configured size.
    fs::path const sim = writeConfig("simulation",
                                     "  <param name=\"geometryPreset\" value=\"-1\" />\n"
                                     "  <param name=\"width\" value=\"32\" />\n  <param name=\"height\" value=\"32\" />\n"
                                     "  <param name=\"frames\" value=\"2\" />\n  <param name=\"projType\" value=\"1\" />\n");
    auto r = run("run CT.ConeBeamSimulation --input " + m_ct.string() + " --config " + sim.string() + " --output " +
                 (m_dir / "sim").string());
    ASSERT_EQ(r.exitCode, 0) << r.err;
    m_shots = m_dir / "sim" / "Cone-beam_Simulation.tsr";
    ASSERT_TRUE(fs::exists(m_shots)) << r.out;
  }

  /// Every host image set of the native files in a folder that carries a pose stash.
  static std::vector<TransformationStashDataComponent> stashesIn(fs::path const& dir, OwningDataList& keep) {
    std::vector<TransformationStashDataComponent> out;
    for (std::string const& f : filesIn(dir)) {
      if (fs::path(f).extension() != ".tsr") continue;
      TessarinFile file((dir / f).string());
      OwningDataList items;
      EXPECT_TRUE(file.load(items)) << file.errorMessage();
      for (std::size_t i = 0; i < items.size(); ++i)
        if (auto* set = dynamic_cast<SharedImageSet*>(items[i]))
          if (auto const* s = set->components().get<TransformationStashDataComponent>()) out.push_back(*s);
      for (auto& d : items.extractAll()) keep.add(std::move(d));
    }
    return out;
  }

  fs::path m_ct, m_shots;
};

// Three evaluations per level on two levels: the run, not the optimum, is under test.
constexpr char kTwoShortLevels[] =
    "  <param name=\"numResolutionLevels\" value=\"2\" />\n"
    "  <properties name=\"NestedGl2D3DRegistration\">\n"
    "    <properties name=\"Optimizer\">\n      <param name=\"maxEval\" value=\"3\" />\n    </properties>\n"
    "  </properties>\n";

TEST_F(XRayRegistrationRunTest, EachIdSavesTheRegisteredVolumeWithItsPoseStash) {
  // A plain pair (no scan geometry) of two 32^2 frames: the pair registration gives it the biplanar geometry.
  fs::path const pair = m_dir / "pair.tsr";
  {
    auto shots = IO::loadImageSet((m_dir / "sim" / "Cone-beam_Simulation.nrrd").string());
    ASSERT_TRUE(shots);
    ASSERT_EQ(shots->size(), 2);
    SharedImageSet plain;
    for (int i = 0; i < 2; ++i) plain.add(shots->getShared(i));
    ASSERT_TRUE(IO::saveImageSet(plain, pair.string()).ok);
  }
  fs::path const mesh = m_dir / "octa.obj";
  std::ofstream(mesh) << "v 40 0 0\nv -40 0 0\nv 0 40 0\nv 0 -40 0\nv 0 0 40\nv 0 0 -40\n"
                         "f 1 3 5\nf 3 2 5\nf 2 4 5\nf 4 1 5\nf 3 1 6\nf 2 3 6\nf 4 2 6\nf 1 4 6\n";
  struct Case {
    char const* id;
    std::string inputs;
    bool config;       // the mesh registration has no configuration of its own
    char const* saved;  // what the run says of its inputs; null: nothing
  } const cases[] = {
      {"XRay2D3DRegistration", m_ct.string() + " " + m_shots.string(), true, "made no new data"},
      {"Eos2D3DRegistration", m_ct.string() + " " + pair.string(), true, "those inputs are saved with its outputs"},
      {"Mesh2D3DRegistration", mesh.string() + " " + m_shots.string(), false, nullptr},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.id);
    fs::path const out = m_dir / c.id;
    std::string args = std::string("run ") + c.id + " --input " + c.inputs + " --output " + out.string();
    if (c.config) args += " --config " + writeConfig(c.id, kTwoShortLevels).string();
    auto r = run(args);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    if (c.saved) EXPECT_NE((r.out + r.err).find(c.saved), std::string::npos) << r.out << r.err;
    else EXPECT_EQ((r.out + r.err).find("inputs"), std::string::npos) << r.out << r.err;
    OwningDataList keep;
    std::vector<TransformationStashDataComponent> const stashes = stashesIn(out, keep);
    ASSERT_EQ(stashes.size(), 1u) << r.out;
    TransformationStashDataComponent const& s = stashes[0];
    EXPECT_EQ(s.names(), (std::vector<std::string>{"xray2d3d__orig", "xray2d3d__init", "xray2d3d__reg"}));
    ASSERT_EQ(s.original().size(), 1u);  // one matrix per volume frame
    for (auto const& [name, m] : s.entries()) EXPECT_EQ(m.size(), 1u) << name;
  }
}

}  // namespace
