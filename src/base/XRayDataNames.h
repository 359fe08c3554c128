#pragma once
// The names of the X-ray data tables, shared by the repository and by the build tool that
// generates the tables (tools/xray-data), so the two cannot drift apart.

namespace Tessarin::CT::XRayData {

// Material keys of the mass-attenuation tables "MuRho_<key>.bin".
inline constexpr char const* kMaterials[] = {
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

// Tube voltages (kV) of the spectra "Spectrum_kV<kV>_anodeAngle7_dE1.bin".
inline constexpr int kSpectrumVoltages[] = {30,  40,  50,  60,  70,  80,  90,  100, 110, 120, 130, 140,
                                            150, 160, 170, 180, 190, 200, 210, 220, 230, 240, 250};

}  // namespace Tessarin::CT::XRayData
