#pragma once
// The materials a user can choose for the two prefilters and the detector layer of the spectral
// simulation: display name, key of the attenuation table ("MuRho_<key>.bin") and density (g/mm^3),
// by enumeration value. The values are what configurations store, so their numbering is fixed.
// Value 0 ("None") is no filter or no detector model; its key names no table.
// Tests: tests/simulation/SpectralMaterialsTest.cpp.
#include <map>
#include <string>

namespace Tessarin::CT::Spectral {

enum PrefilterMaterials : int {
  PrefilterNone = 0,
  Aluminum = 1,
  Beryllium = 2,
  Carbon = 3,
  Copper = 4,
  Gold = 5,
  Lead = 6,
  PTFE = 7,
  Silver = 8,
  Tin = 9,
  Titanium = 10,
  Tungsten = 11,
};

enum DetectorMaterials : int {
  DetectorNone = 0,
  AmorphousSelenium = 1,
  AmorphousSilicon = 2,
  BismuthGermaniumOxide = 3,
  CadmiumTelluride = 4,
  CadmiumTungstate = 5,
  CadmiumZincTelluride = 6,
  CesiumIodide = 7,
  GadoliniumOxysulfide = 8,
  Silicon = 9,
  SodiumIodide = 10,
};

struct MaterialRow {
  std::string name;
  std::string key;
  float density = 0.0f;  // g/mm^3
};

/// The tables, in ascending enumeration value; filled once, then read-only.
std::map<int, MaterialRow> const& prefilterMaterials();
std::map<int, MaterialRow> const& detectorMaterials();

/// The row of a value; an empty row (no name, no key, density 0) for a value without one.
MaterialRow materialRow(std::map<int, MaterialRow> const& table, int value);
/// The display names joined by ", " in value order: the "values" attribute of a selection.
std::string selectionList(std::map<int, MaterialRow> const& table);

}  // namespace Tessarin::CT::Spectral
