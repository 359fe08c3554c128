#pragma once
// The X-ray physics of the spectral simulation, over the tables of the "TessarinCTXRayData"
// repository. Units: energies keV, lengths mm, densities g/mm^3, integrated densities g/mm^2,
// mass attenuation mm^2/g. A spectrum is two parallel vectors (bin energies, photon weights).
// Failures are a log line in "CT.Spectral" and a false result (or (0, 0) for the decomposition);
// outputs are left as they were unless a function says otherwise. Tests: tests/simulation/Spectral*.
#include <Eigen/Core>

#include <string>
#include <vector>

namespace Tessarin {
class Progress;
class SharedImageSet;
}

namespace Tessarin::CT::Spectral {

inline constexpr char const* kLogCategory = "CT.Spectral";
inline constexpr char const* kRepository = "TessarinCTXRayData";

/// printf "%f" in the C locale: 120 -> "120.000000".
std::string fixedText(float value);
/// printf "%f" with trailing zeros and a trailing point removed: 120 -> "120", 0.5 -> "0.5".
std::string numberText(float value);

/// The stored tube spectrum "Spectrum_kV<kV>_anodeAngle<angle>_dE<dE>.bin": bin i at (i + 1.5) dE keV.
/// False (a warning, both vectors untouched) when the repository has no such spectrum.
bool loadXRaySpectrum(float dE, float kV, float anodeAngle, std::vector<float>& energies,
                      std::vector<float>& spectrum);

/// The fixed script and the expression that generateXRaySpectrum hands to the interpreter.
std::string const& spectrumScript();
std::string spectrumExpression(float dE, float kV, float anodeAngle);

/// A spectrum computed by the Python plug-in's interpreter (tungsten target, the energies the
/// script's model reports). False with both vectors untouched when there is no running
/// interpreter, Python fails, or the script left no float image of matching length in both sets.
bool generateXRaySpectrum(float dE, float kV, float anodeAngle, std::vector<float>& energies,
                          std::vector<float>& spectrum);

/// The mass attenuation of material `key` ("MuRho_<key>.bin") at each energy, linearly
/// interpolated. False on a missing or malformed table, or at the first energy outside the
/// table's range (entries before it are written, later ones keep what they held).
bool loadMuRho(std::string const& key, std::vector<float> const& energies, std::vector<float>& result);

/// spectrum[i] *= exp(-mu(E_i) rho d). False (logged) on a failure, which leaves the spectrum unchanged.
bool applyPrefilter(std::vector<float> const& energies, std::string const& key, float thickness, float density,
                    std::vector<float>& spectrum);
/// spectrum[i] *= (1 - exp(-mu(E_i) rho d)), times E_i when energy-integrating. False (logged) on a
/// failure, which leaves the spectrum unchanged.
bool applyDetector(std::vector<float> const& energies, std::string const& key, float thickness, float density,
                   bool energyIntegrating, std::vector<float>& spectrum);

/// Weighted least-squares (c1, c2) with mu_target ~ c1 mu_basis1 + c2 mu_basis2 over the energies,
/// rows weighted by w. (0, 0) on failure: a missing table, or bases that cannot be told apart.
Eigen::Vector2f decomposeMuRho(std::string const& target, std::string const& basis1, std::string const& basis2,
                               std::vector<float> const& energies, std::vector<float> const& weights);

/// I = sum_k w_k exp(min(-sum_m mu_m(E_k) d_m, 0)) per pixel, d_m channel m of the integrated
/// densities (one float image per projection, one channel per material, at most four) into the
/// intensities (one single-channel float image per projection, same size). One or two materials
/// over more pixels than a table has entries (1000 per material) go through a GPU look-up table;
/// otherwise the formula is summed bin by bin as image expressions. Needs the GL context current.
/// Only the selected intensity images are written. A cancelled `cancel` stops it between frames (or energy
/// bins) with false and no log line.
bool intDensityToIntensity(std::vector<std::string> const& materials, std::vector<float> const& energies,
                           std::vector<float> const& weights, SharedImageSet const& integratedDensities,
                           SharedImageSet& intensities, Progress const* cancel = nullptr);

}  // namespace Tessarin::CT::Spectral
