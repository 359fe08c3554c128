#pragma once
// The X-ray data repository "TessarinCTXRayData": mass-attenuation tables "MuRho_<material>.bin"
// (98 elements by symbol, then 179 compounds, mixtures and tissues) and tube spectra
// "Spectrum_kV<30..250 step 10>_anodeAngle7_dE1.bin". One static instance registers itself when
// the library is loaded and leaves the registry when it is unloaded; callers reach it through
// Resource::query("TessarinCTXRayData", name). Tested in tests/plugin/RepositoryXRayDataTest.cpp.
#include "Core/Resource.h"

#include <memory>
#include <span>
#include <string>
#include <vector>

namespace Tessarin::CT {

namespace Resources {
struct EmbeddedEntry;
}

/// The library's instance (registered since library load).
Resource::Repository const& xrayDataRepository();
/// Another instance over the given stored entries (registered while it lives): the same name list, with the
/// data of those entries only.
std::unique_ptr<Resource::Repository> makeXRayDataRepository(std::span<Resources::EmbeddedEntry const> stored);

/// The material keys of the mass-attenuation tables, elements by atomic number first.
std::span<char const* const> xrayDataMaterials();
/// The tube voltages (kV) of the stored spectra; anode angle 7 degrees, energy step 1 keV.
std::span<int const> xrayDataSpectrumVoltages();

}  // namespace Tessarin::CT
