/*
 * Keeps the two fixed material tables and the lookups over them. Each table is built on first use
 * and handed out by const reference, so its callers share one instance. A stored integer becomes a
 * row through materialRow, whose key and density then feed the attenuation functions;
 * selectionList turns the same table into the text of a choice.
 */
#include "simulation/spectral/SpectralMaterials.h"

namespace Tessarin::CT::Spectral {

// Titanium, tungsten, bismuth germanium oxide and cadmium zinc telluride at their physical
// densities (4.506, 19.25, 7.13 and 5.8 g/cm^3); only the values are stored, so no file depends on it.
std::map<int, MaterialRow> const& prefilterMaterials() {
  // Densities are a thousandth of the g/cm^3 figure: aluminum at 2.7 is stored as 0.0027.
  static std::map<int, MaterialRow> const table{
      {PrefilterNone, {"None", "None", 0.0f}},
      {Aluminum, {"Aluminum", "Al", 0.0027f}},
      {Beryllium, {"Beryllium", "Be", 0.00185f}},
      {Carbon, {"Carbon", "C", 0.00226f}},
      {Copper, {"Copper", "Cu", 0.00894f}},
      {Gold, {"Gold", "Au", 0.01928f}},
      {Lead, {"Lead", "Pb", 0.01135f}},
      {PTFE, {"PTFE", "Polytetrafluoroethylene_(Teflon)", 0.0022f}},
      {Silver, {"Silver", "Ag", 0.0105f}},
      {Tin, {"Tin", "Sn", 0.00729f}},
      {Titanium, {"Titanium", "Ti", 0.004506f}},
      {Tungsten, {"Tungsten", "W", 0.01925f}},
  };
  return table;
}

std::map<int, MaterialRow> const& detectorMaterials() {
  static std::map<int, MaterialRow> const table{
      {DetectorNone, {"None", "None", 0.0f}},
      {AmorphousSelenium, {"Amorphous Selenium", "Se", 0.00436f}},
      {AmorphousSilicon, {"Amorphous Silicon", "Si", 0.0022f}},
      {BismuthGermaniumOxide, {"Bismuth Germanium Oxide", "Bismuth_Germanium_oxide", 0.00713f}},
      {CadmiumTelluride, {"Cadmium Telluride", "Cadmium_Telluride", 0.00585f}},
      {CadmiumTungstate, {"Cadmium Tungstate", "Cadmium_Tungstate", 0.0079f}},
      {CadmiumZincTelluride, {"Cadmium Zinc Telluride", "Cadmium_Zinc_Telluride", 0.0058f}},
      {CesiumIodide, {"Cesium Iodide", "Cesium_Iodide", 0.00451f}},
      {GadoliniumOxysulfide, {"Gadolinium Oxysulfide", "Gadolinium_Oxysulfide", 0.00744f}},
      {Silicon, {"Silicon", "Si", 0.00233f}},
      {SodiumIodide, {"Sodium Iodide", "Sodium_Iodide", 0.00367f}},
  };
  return table;
}

MaterialRow materialRow(std::map<int, MaterialRow> const& table, int value) {
  auto it = table.find(value);
  // The default row's empty key is what a caller can test to tell an unknown value.
  return it == table.end() ? MaterialRow{} : it->second;
}

std::string selectionList(std::map<int, MaterialRow> const& table) {
  std::string s;
  // The map's ascending keys fix the order, and as neither table has gaps, a name's position in
  // the list equals its value.
  for (auto const& [value, row] : table) s += (s.empty() ? "" : ", ") + row.name;
  return s;
}

}  // namespace Tessarin::CT::Spectral
