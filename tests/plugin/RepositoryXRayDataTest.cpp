// The X-ray data repository: its fixed name list, its registration at library load, and that it
// outlives the plug-in object.
#include "support/PluginFolder.h"
#include "base/TessarinCTXRayDataRepository.h"
#include "Resources/EmbeddedResources.h"

#include "Core/DynamicLibrary.h"
#include "Core/Log.h"
#include "Core/Resource.h"
#include "plugin/CTPlugin.h"

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <algorithm>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

namespace Tessarin {
namespace {

using namespace CT;

constexpr char const* kRepository = "TessarinCTXRayData";

TEST(XRayDataRepository, RegisteredSinceLoadUnderItsName) {
  auto const& repository = xrayDataRepository();
  EXPECT_EQ(repository.name(), kRepository);
  // A lower bound and not an exact count, since a loaded copy of the plug-in library registers a
  // further instance under the same name.
  EXPECT_GE(Resource::repositoryCount(kRepository), 1);
  EXPECT_TRUE(Resource::contains(kRepository, "MuRho_W.bin"));
}

TEST(XRayDataRepository, NameListHoldsEveryMaterialAndSpectrumOnce) {
  auto const names = xrayDataRepository().entryNames();
  ASSERT_EQ(names.size(), 300u);
  // The set drops repeats, so equal sizes prove that the names are unique.
  EXPECT_EQ(std::set<std::string>(names.begin(), names.end()).size(), 300u);
  // rfind with start position 0 can match at the very beginning alone, which makes it a prefix
  // test. The 277 materials and 23 spectra add up to 300, so no name falls outside the two groups.
  EXPECT_EQ(std::count_if(names.begin(), names.end(), [](auto const& n) { return n.rfind("MuRho_", 0) == 0; }), 277);
  EXPECT_EQ(std::count_if(names.begin(), names.end(),
                          [](auto const& n) { return n.rfind("Spectrum_kV", 0) == 0 && n.ends_with("_anodeAngle7_dE1.bin"); }),
            23);
  // Elements by atomic number first, then compounds, then spectra by tube voltage.
  EXPECT_EQ(names[0], "MuRho_H.bin");
  // An element's index is its atomic number minus one: uranium, number 92, is at 91 and
  // californium, number 98, at 97. Compounds then fill 98 to 276 and spectra 277 to 299.
  EXPECT_EQ(names[91], "MuRho_U.bin");
  EXPECT_EQ(names[97], "MuRho_Cf.bin");
  EXPECT_EQ(names[98], "MuRho_12-Ddihlorobenzene.bin");
  EXPECT_EQ(names[276], "MuRho_Xylene.bin");
  EXPECT_EQ(names[277], "Spectrum_kV30_anodeAngle7_dE1.bin");
  EXPECT_EQ(names[299], "Spectrum_kV250_anodeAngle7_dE1.bin");
  EXPECT_EQ(xrayDataMaterials().size(), 277u);
  EXPECT_EQ(xrayDataSpectrumVoltages().size(), 23u);
}

TEST(XRayDataRepository, ContainsTable) {
  auto const& repository = xrayDataRepository();
  struct Case {
    char const* name;
    bool present;
  };
  // Names are matched as text and not interpreted: 125 kV lies between listed voltages but is not
  // rounded to one, and "120.0" does not count as 120.
  for (Case c : {Case{"MuRho_W.bin", true},
                 {"MuRho_Water_Liquid.bin", true},
                 {"MuRho_H2O.bin", true},
                 {"MuRho_CsI.bin", true},
                 {"MuRho_12-Ddihlorobenzene.bin", true},
                 {"MuRho_Polymethyl_Methacralate_(Lucite_Perspex).bin", true},
                 {"MuRho_Tissue_Soft_(ICRU_four-component).bin", true},
                 {"Spectrum_kV30_anodeAngle7_dE1.bin", true},
                 {"Spectrum_kV120_anodeAngle7_dE1.bin", true},
                 {"Spectrum_kV250_anodeAngle7_dE1.bin", true},
                 // One letter off the stored spellings.
                 {"MuRho_12-Dichlorobenzene.bin", false},
                 {"MuRho_Polymethyl_Methacrylate_(Lucite_Perspex).bin", false},
                 {"MuRho_w.bin", false},
                 {"muRho_W.bin", false},
                 {"MuRho_W.BIN", false},
                 {"MuRho_W", false},
                 {"MuRho_.bin", false},
                 {"MuRho_Es.bin", false},
                 {"Spectrum_kV125_anodeAngle7_dE1.bin", false},
                 {"Spectrum_kV260_anodeAngle7_dE1.bin", false},
                 {"Spectrum_kV20_anodeAngle7_dE1.bin", false},
                 {"Spectrum_kV120_anodeAngle8_dE1.bin", false},
                 {"Spectrum_kV120_anodeAngle7_dE2.bin", false},
                 {"Spectrum_kV120.0_anodeAngle7_dE1.bin", false},
                 {"TessarinCTXRayData/MuRho_W.bin", false},
                 {"", false}}) {
    EXPECT_EQ(repository.contains(c.name), c.present) << '"' << c.name << '"';
    // The same answer is required through the registry, which finds the repository by name first.
    EXPECT_EQ(Resource::contains(kRepository, c.name), c.present) << '"' << c.name << '"';
  }
}

// A listed entry whose data the build does not store fails its query with an error line naming it; a stored one
// answers silently. The shipped instance stores every entry, so an instance over only the tungsten table shows
// the missing case.
TEST(XRayDataRepository, QueryOfListedEntriesWithoutStoredDataFailsWithALogLine) {
  auto const& repository = xrayDataRepository();
  Log::ScopedCapture capture;
  // This name is not on the list, so the query fails silently, unlike the listed names without
  // data further down.
  EXPECT_FALSE(repository.query("Spectrum_kV125_anodeAngle7_dE1.bin"));
  EXPECT_TRUE(capture->records().empty()) << "absent entries are not errors";

  std::vector<Resources::EmbeddedEntry> tungsten;
  // Wrapped in a string so that the text is compared and not a pointer.
  for (auto const& entry : Resources::xrayDataResources())
    if (std::string(entry.name) == "MuRho_W.bin") tungsten.push_back(entry);
  ASSERT_EQ(tungsten.size(), 1u) << "the build stores the tungsten table";
  // Receives a single entry, yet still lists the full set of names, because the list does not
  // depend on what is stored. The vector is declared earlier and so outlives this instance.
  auto const partial = makeXRayDataRepository(tungsten);
  struct Case {
    char const* name;
    bool stored;
  };
  for (Case c : {Case{"MuRho_W.bin", true}, Case{"MuRho_Water_Liquid.bin", false},
                 Case{"Spectrum_kV120_anodeAngle7_dE1.bin", false}}) {
    SCOPED_TRACE(c.name);
    capture->clear();
    EXPECT_TRUE(partial->contains(c.name)) << "listed whether stored or not";
    auto const bytes = partial->query(c.name);
    // Taken before the shipped instance is queried below, so that only the partial instance's
    // output is judged.
    auto const records = capture->records();
    if (c.stored) {
      ASSERT_TRUE(bytes);
      auto const shipped = repository.query(c.name);
      ASSERT_TRUE(shipped);
      // Built with explicit lengths because the data is binary and may contain zero bytes.
      EXPECT_EQ(std::string(bytes->data(), bytes->size()), std::string(shipped->data(), shipped->size()))
          << "the same bytes as the shipped instance";
      EXPECT_TRUE(records.empty());
      continue;
    }
    EXPECT_FALSE(bytes);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, Log::Error);
    EXPECT_EQ(records[0].category, "Core.Resource.Repository");
    EXPECT_EQ(records[0].message, std::string("No data stored for resource ") + c.name + " from repository " + kRepository);
  }
}

TEST(XRayDataRepository, StaysReachableAfterThePluginIsDestroyed) {
  {
    CTPlugin plugin;
    plugin.init();
    // The plug-in's shader repository serves as the contrast: it goes away with the object, while
    // the X-ray data remains reachable.
    EXPECT_EQ(Resource::repositoryCount("TessarinCT"), 1);
  }
  EXPECT_EQ(Resource::repositoryCount("TessarinCT"), 0);
  EXPECT_TRUE(Resource::contains(kRepository, "Spectrum_kV120_anodeAngle7_dE1.bin"));
}

TEST(XRayDataRepository, ShippedLibraryRegistersOnLoadAndLeavesOnUnload) {
  std::string const path = TessarinTest::pluginFolder() + "/libTessarinCT.so";
  // The test program already has its own registered instance, so the library's effect is measured
  // relative to this count.
  int const before = Resource::repositoryCount(kRepository);
  {
    Platform::DynamicLib library(path);
    EXPECT_EQ(Resource::repositoryCount(kRepository), before + 1);
    // A new registration goes to the end of the list, so the last name shows that the library's
    // instance was added after the existing ones.
    EXPECT_EQ(Resource::repositoryNames().back(), kRepository) << "the library's instance answers now";
    EXPECT_TRUE(Resource::contains(kRepository, "MuRho_Water_Liquid.bin"));
  }
  // Only when the loader really unmapped the library has its instance been destroyed (glibc keeps
  // a library with unique symbols mapped).
  if (void* still = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD)) {
    // RTLD_NOLOAD loads nothing and gives a handle only if the library is still mapped. That
    // handle adds a reference, which has to be released again.
    dlclose(still);
    EXPECT_EQ(Resource::repositoryCount(kRepository), before + 1);
  } else {
    // Reached when the library was really unmapped: destroying its instance must have taken the
    // registration along, leaving the starting count.
    EXPECT_EQ(Resource::repositoryCount(kRepository), before);
  }
}

}  // namespace
}  // namespace Tessarin
