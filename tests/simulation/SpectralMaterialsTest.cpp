// The prefilter and detector material tables: the selection lists, keys that name stored tables, and
// densities that attenuate as the physical materials do.
#include "simulation/spectral/SpectralMaterials.h"

#include "simulation/spectral/Spectral.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace Tessarin::CT::Spectral;

namespace {

TEST(SpectralMaterials, SelectionListsAndKeys) {
  EXPECT_EQ(selectionList(prefilterMaterials()),
            "None, Aluminum, Beryllium, Carbon, Copper, Gold, Lead, PTFE, Silver, Tin, Titanium, Tungsten");
  EXPECT_EQ(selectionList(detectorMaterials()),
            "None, Amorphous Selenium, Amorphous Silicon, Bismuth Germanium Oxide, Cadmium Telluride, "
            "Cadmium Tungstate, Cadmium Zinc Telluride, Cesium Iodide, Gadolinium Oxysulfide, Silicon, Sodium Iodide");
  EXPECT_EQ(materialRow(prefilterMaterials(), PTFE).key, "Polytetrafluoroethylene_(Teflon)");
  EXPECT_EQ(materialRow(detectorMaterials(), BismuthGermaniumOxide).key, "Bismuth_Germanium_oxide");
  EXPECT_EQ(materialRow(detectorMaterials(), AmorphousSilicon).key, "Si");
  EXPECT_EQ(materialRow(detectorMaterials(), Silicon).key, "Si");

  // Every material but None has a table covering the spectra's energies.
  for (auto const* table : {&prefilterMaterials(), &detectorMaterials()})
    for (auto const& [value, row] : *table) {
      if (value == 0) continue;
      std::vector<float> mu;
      EXPECT_TRUE(loadMuRho(row.key, {1.5f, 60.5f, 249.5f}, mu)) << row.name;
    }

  // A value without a row (a configuration holding 12) reads as an empty row.
  MaterialRow none = materialRow(prefilterMaterials(), 12);
  EXPECT_TRUE(none.name.empty() && none.key.empty());
  EXPECT_EQ(none.density, 0.0f);
}

TEST(SpectralMaterials, DensitiesAreThoseOfTheMaterials) {
  // g/cm^3 of the handbooks; the table holds g/mm^3.
  struct Case {
    std::map<int, MaterialRow> const* table;
    int value;
    double gramsPerCm3;
  };
  Case const cases[] = {
      {&prefilterMaterials(), Aluminum, 2.70},   {&prefilterMaterials(), Copper, 8.94},
      {&prefilterMaterials(), Titanium, 4.506},  {&prefilterMaterials(), Tungsten, 19.25},
      {&prefilterMaterials(), Lead, 11.35},      {&detectorMaterials(), BismuthGermaniumOxide, 7.13},
      {&detectorMaterials(), CadmiumZincTelluride, 5.8}, {&detectorMaterials(), CesiumIodide, 4.51},
  };
  for (auto const& c : cases) {
    MaterialRow row = materialRow(*c.table, c.value);
    EXPECT_NEAR(row.density, c.gramsPerCm3 * 1e-3, 1e-3 * c.gramsPerCm3 * 1e-3) << row.name;
  }
}

}  // namespace
