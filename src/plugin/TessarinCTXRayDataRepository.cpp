/*
 * Publishes X-ray attenuation and spectrum data as a resource repository. One file-local object
 * builds its name list from the fixed material and voltage tables plus whatever the generated
 * table stores, then enters itself in the resource registry during static initialisation and
 * leaves it on destruction. Two views are kept apart: the listed names answer contains and
 * entryNames, while the stored table supplies the bytes for query. A name can therefore be listed
 * and still have no data. After construction nothing changes either view, and the free functions
 * at the end give read access to the object and both tables.
 */
#include "plugin/TessarinCTXRayDataRepository.h"

#include "Core/Cryptography.h"
#include "Core/Log.h"
#include "plugin/resources/EmbeddedResources.h"

#include <optional>
#include <string>
#include <unordered_set>

namespace Tessarin::CT {

namespace {

// Each string goes unchanged into an entry name, "H2O" becoming "MuRho_H2O.bin", so a change of
// case, underscore or bracket makes a different entry. The elements stand in order of atomic
// number Z at index Z - 1: iron, Z = 26, is at index 25. "CsI" and "Cesium_Iodide" are different
// strings and thus give two entries.
constexpr char const* kMaterials[] = {
    // Elements 1 (H) to 98 (Cf).
    "H", "He", "Li", "Be", "B", "C", "N", "O", "F", "Ne", "Na", "Mg", "Al", "Si", "P", "S", "Cl", "Ar", "K", "Ca",
    "Sc", "Ti", "V", "Cr", "Mn", "Fe", "Co", "Ni", "Cu", "Zn", "Ga", "Ge", "As", "Se", "Br", "Kr", "Rb", "Sr", "Y",
    "Zr", "Nb", "Mo", "Tc", "Ru", "Rh", "Pd", "Ag", "Cd", "In", "Sn", "Sb", "Te", "I", "Xe", "Cs", "Ba", "La", "Ce",
    "Pr", "Nd", "Pm", "Sm", "Eu", "Gd", "Tb", "Dy", "Ho", "Er", "Tm", "Yb", "Lu", "Hf", "Ta", "W", "Re", "Os", "Ir",
    "Pt", "Au", "Hg", "Tl", "Pb", "Bi", "Po", "At", "Rn", "Fr", "Ra", "Ac", "Th", "Pa", "U", "Np", "Pu", "Am", "Cm",
    "Bk", "Cf",
    // Compounds, mixtures and tissues.
    "12-Ddihlorobenzene", "12-Dichloroethane", "A-150_Tissue-Equivalent_Plastic", "Acetone", "Acetylene", "Adenine",
    "Adipose_Tissue_(ICRP)", "Air_Dry_(near_sea_level)", "Alanine", "Aluminum_Oxide", "Amber", "Ammonia", "Aniline",
    "Anthracene", "B-100_Bone-Equivalent_Plastic", "Bakelite", "Barium_Fluoride", "Barium_Sulfate", "Benzene",
    "Beryllium_oxide", "Bismuth_Germanium_oxide", "Blood_(ICRP)", "Bone_Compact_(ICRU)", "Bone_Cortical_(ICRP)",
    "Boron_Carbide", "Boron_Oxide", "Brain_(ICRP)", "Butane", "C-552_Air-Equivalent_Plastic", "Cadmium_Telluride",
    "Cadmium_Tungstate", "Cadmium_Zinc_Telluride", "Calcium_Carbonate", "Calcium_Fluoride", "Calcium_Oxide",
    "Calcium_Sulfate", "Calcium_Tungstate", "Carbon_Dioxide", "Carbon_Tetrachloride", "Cellulose_Acetate_Butyrate",
    "Cellulose_Acetate_Cellophane", "Cellulose_Nitrate", "Ceric_Sulfate_Dosimeter_Solution", "Cesium_Fluoride",
    "Cesium_Iodide", "Chlorobenzene", "Chloroform", "Concrete_Portland", "CsI", "Cyclohexane",
    "Dichlorodiethyl_Ether", "Diethyl_Ether", "Dimethyl_Sulfoxide", "Ethane", "Ethyl_Alcohol", "Ethyl_Cellulose",
    "Ethylene", "Eye_Lens_(ICRP)", "Ferric_Oxide", "Ferroboride", "Ferrous_Oxide",
    "Ferrous_Sulfate_Dosimeter_Solution", "Freon-12", "Freon-12B2", "Freon-13", "Freon-13B1", "Freon-13I1",
    "Gadolinium_Oxysulfide", "Gallium_Arsenide", "Gel_in_Photographic_Emulsion", "Glass_Lead", "Glass_Plate",
    "Glass_Pyrex", "Glucose", "Glutamine", "Glycerol", "Guanine", "Gypsum_Plaster_of_Paris", "H2O",
    "Kapton_Polyimide_Film", "Lanthanum_Oxybromide", "Lanthanum_Oxysulfide", "Lead_Oxide", "Lithium_Amide",
    "Lithium_Carbonate", "Lithium_Fluoride", "Lithium_Hydride", "Lithium_Iodide", "Lithium_Oxide",
    "Lithium_Tetraborate", "Lung_(ICRP)", "M3_Wax", "MS20_Tissue_Substitute", "Magnesium_Carbonate",
    "Magnesium_Fluoride", "Magnesium_Oxide", "Magnesium_Tetraborate", "Mercuric_Iodide", "Methane", "Methanol",
    "Mix_D_Wax", "Muscle-Equivalent_Liquid_with_Sucrose", "Muscle-Equivalent_Liquid_without_Sucrose",
    "Muscle_Skeletal", "Muscle_Striated", "N-Butyl_Alcohol", "N-Heptane", "N-Hexane", "N-Pentane",
    "N-Propyl_Alcohol", "NN-Dimethyl_Formamide", "Naphthalene", "Nitrobenzene", "Nitrous_Oxide", "Octane_Liquid",
    "Paraffin_Wax", "Photographic_Emulsion", "Plastic_Scintillator_(Vinyltoluene_based)", "Plutonium_Dioxide",
    "Polyacrylonitrile", "Polycarbonate_(Makrolon_Lexan)", "Polychlorostyrene", "Polyethylene",
    "Polyethylene_Terephthalate_(Mylar)", "Polymethyl_Methacralate_(Lucite_Perspex)", "Polyoxymethylene",
    "Polypropylene", "Polystyrene", "Polytetrafluoroethylene_(Teflon)", "Polytrifluorochloroethylene",
    "Polyvinyl_Acetate", "Polyvinyl_Alcohol", "Polyvinyl_Butyral", "Polyvinyl_Chloride", "Polyvinyl_Pyrrolidone",
    "Polyvinylidene_Chloride_Saran", "Polyvinylidene_Fluoride", "Potassium_Iodide", "Potassium_Oxide", "Propane",
    "Propane_Liquid", "Pyridine", "Rubber_Butyl", "Rubber_Natural", "Rubber_Neoprene", "Silicon_Dioxide",
    "Silver_Bromide", "Silver_Chloride", "Silver_Halides_in_Photographic_Emulsion", "Silver_Iodide", "Skin_(ICRP)",
    "Sodium_Carbonate", "Sodium_Iodide", "Sodium_Monoxide", "Sodium_Nitrate", "Stilbene", "Sucrose", "Terphenyl",
    "Testes_(ICRP)", "Tetrachloroethylene", "Thallium_Chloride", "Tissue-Equivalent_GAS_(Methane_based)",
    "Tissue-Equivalent_GAS_(Propane_based)", "Tissue_Soft_(ICRP)", "Tissue_Soft_(ICRU_four-component)",
    "Titanium_Dioxide", "Toluene", "Trichloroethylene", "Triethyl_Phosphate", "Tungsten_Hexafluoride",
    "Uranium_Dicarbide", "Uranium_Monocarbide", "Uranium_Oxide", "Urea", "Valine", "Viton_Fluoroelastomer",
    "Water_Liquid", "Water_Vapor", "Xylene",
};

// Tube voltages in kV, from 30 to 250 in steps of 10, which makes 23 spectrum entries.
constexpr int kSpectrumVoltages[] = {30,  40,  50,  60,  70,  80,  90,  100, 110, 120, 130, 140,
                                     150, 160, 170, 180, 190, 200, 210, 220, 230, 240, 250};

// Only the voltage varies; angle and energy step are fixed parts of the name. For 120 the result
// is "Spectrum_kV120_anodeAngle7_dE1.bin".
std::string spectrumName(int kV) { return "Spectrum_kV" + std::to_string(kV) + "_anodeAngle7_dE1.bin"; }

// Every listed name is answered by contains; the data of an entry comes from the generated
// table, and a listed entry without stored data in this build fails its query with an error line.
class Repository_TessarinCTXRayData : public Resource::Repository {
public:
  Repository_TessarinCTXRayData()
      : m_resources(Resources::makeTable(Resources::xrayDataResources())), m_key(Resources::resourceKey()) {
    // The order of these three loops is the order entryNames reports, since addName appends at the
    // end.
    for (char const* material : kMaterials) addName(std::string("MuRho_") + material + ".bin");
    for (int kV : kSpectrumVoltages) addName(spectrumName(kV));
    // Most useful for stored entries that neither table names: those are appended in sorted order.
    // A stored entry already listed above keeps its earlier place, because addName drops the
    // repeat.
    for (auto const& name : Resources::sortedNames(m_resources)) addName(name);
    // Has to stay last: from here on the registry can reach this object, so the tables, the key
    // and the name list must be complete.
    Resource::addRepository(this);
  }
  // Leave the registry before the tables go (see Repository_TessarinCT).
  ~Repository_TessarinCTXRayData() override { Resource::removeRepository(this); }

  std::string name() const override { return "TessarinCTXRayData"; }

  // Looks only at the listed names, so true does not promise that query will deliver data.
  bool contains(std::string_view const& name) const override { return m_listed.find(name) != m_listed.end(); }

  std::optional<ByteBuffer> query(std::string_view const& name) const override {
    // An unlisted name returns empty without a log line; only a listed name that lacks data is
    // reported as an error below.
    if (!contains(name)) return std::nullopt;
    if (m_resources.find(name) == m_resources.end()) {
      // Asking first avoids building the message text when errors of this category are filtered
      // out.
      if (Log::isAccepted(Log::Error, Resources::kLogCategory))
        Log::log(Log::Error, Resources::kLogCategory,
                 "No data stored for resource " + std::string(name) + " from repository " + this->name(), {}, -1);
      return std::nullopt;
    }
    // Only names present in m_resources get this far. The repository name is passed along with the
    // entry name.
    return Resources::query(m_resources, m_key, name, this->name());
  }

  /// In list order: materials, spectra, then any further stored entry.
  std::vector<std::string> entryNames() const override { return m_names; }

private:
  // Keeps m_listed and m_names in step: both hold the same names, the set for lookup and the
  // vector for order. A duplicate changes neither.
  void addName(std::string name) {
    // insert takes a copy of the string, so the original can still be moved into the vector
    // afterwards. The second member of its result is false when the name was already there.
    if (m_listed.insert(name).second) m_names.push_back(std::move(name));
  }

  Resources::Table m_resources;
  std::optional<Cryptography::Key> m_key;
  std::vector<std::string> m_names;
  // StringHash together with std::equal_to<> allows lookup by string_view, so contains need not
  // build a temporary std::string.
  std::unordered_set<std::string, Resources::StringHash, std::equal_to<>> m_listed;
};

// Constructed during static initialisation, so the generated table, the key setting and the
// resource registry are all used before any plug-in init step runs. The constant tables above are
// constexpr and thus ready by then. Its destructor takes it out of the registry again when static
// objects are torn down.
Repository_TessarinCTXRayData repositoryInstance;

}  // namespace

// Refers to the static object, so callers must not use the reference once static destruction has
// reached it.
Resource::Repository const& xrayDataRepository() { return repositoryInstance; }

// The span views the constant array itself, so it stays valid without copying, in the order of the
// table.
std::span<char const* const> xrayDataMaterials() { return kMaterials; }

std::span<int const> xrayDataSpectrumVoltages() { return kSpectrumVoltages; }

}  // namespace Tessarin::CT
