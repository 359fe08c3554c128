// Build-time generator of the X-ray data tables of the "TessarinCTXRayData" repository:
//
//   tessarin-xray-data --output DIR
//
// writes "MuRho_<key>.bin" for every material key of base/XRayDataNames.h and
// "Spectrum_kV<kV>_anodeAngle7_dE1.bin" for every listed tube voltage. The attenuation data comes
// from xraylib; the spectra from a semi-empirical thick-target model. Model, constants and layouts:
// docs/xray-data.md. Exits with 1 (naming the key) when a material cannot be resolved, so a table
// that the repository lists is never silently missing.
#include "Core/Filesystem.h"
#include "base/XRayDataNames.h"

#include <xraylib/xraylib.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Attenuation grid: 1 keV to 500 keV in 0.5 keV steps, so every spectrum bin centre is a grid point.
constexpr float kE0 = 1.0f;
constexpr float kDE = 0.5f;
constexpr std::int32_t kCount = 999;

// A total cross-section in cm^2/g at E keV, or nothing.
using CrossSection = std::function<std::optional<double>(double)>;

std::string keyOfNistName(std::string const& name) {
  std::string key;
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (name[i] == ',' && i + 1 < name.size() && name[i + 1] == ' ') {
      key += '_';
      ++i;
    } else if (name[i] == ' ') {
      key += '_';
    } else if (name[i] != ',') {
      key += name[i];
    }
  }
  return key;
}

std::optional<double> checked(double value, xrl_error* error) {
  if (error) {
    xrl_error_free(error);
    return std::nullopt;
  }
  return value;
}

CrossSection element(int z) {
  return [z](double e) {
    xrl_error* error = nullptr;
    double v = CS_Total(z, e, &error);
    return checked(v, error);
  };
}

// A compound is resolved once into its elements and mass fractions and summed as the library's compound
// cross section sums them (same terms, same order: the tables come out bit for bit the same). The library's
// own per-call resolution leaks on every call (the formula parser's failure path for list names), which the
// sanitizer build reports.
// Elements and mass fractions of a parsed formula or a compound of the library's list (same fields).
template <typename Compound>
std::vector<std::pair<int, double>> partsOf(Compound* (*find)(char const*, xrl_error**), void (*release)(Compound*),
                                            std::string const& name) {
  std::vector<std::pair<int, double>> parts;
  xrl_error* error = nullptr;
  if (Compound* c = find(name.c_str(), &error)) {
    for (int i = 0; i < c->nElements; ++i) parts.emplace_back(c->Elements[i], c->massFractions[i]);
    release(c);
  }
  if (error) xrl_error_free(error);
  return parts;
}

std::vector<std::pair<int, double>> formulaParts(std::string const& formula) {
  return partsOf<compoundData>(&CompoundParser, &FreeCompoundData, formula);
}

std::vector<std::pair<int, double>> nistParts(std::string const& name) {
  return partsOf<compoundDataNIST>(&GetCompoundDataNISTByName, &FreeCompoundDataNIST, name);
}

CrossSection compound(std::vector<std::pair<int, double>> parts) {
  return [parts = std::move(parts)](double e) -> std::optional<double> {
    if (parts.empty()) return std::nullopt;
    double sum = 0.0;
    for (auto const& [z, w] : parts) {
      xrl_error* error = nullptr;
      double const v = CS_Total(z, e, &error);
      if (!checked(v, error)) return std::nullopt;
      sum += v * w;
    }
    return sum;
  };
}

std::optional<CrossSection> resolve(std::string const& key, std::vector<std::string> const& nist) {
  // Formulas that the NIST list does not hold under these keys.
  if (key == "H2O" || key == "CsI") return compound(formulaParts(key));
  if (key == "Cadmium_Zinc_Telluride") return compound(formulaParts("Cd0.9Zn0.1Te"));
  for (int z = 1; z <= 98; ++z) {
    xrl_error* error = nullptr;
    char* symbol = AtomicNumberToSymbol(z, &error);
    if (error) xrl_error_free(error);
    if (!symbol) continue;
    bool same = key == symbol;
    xrlFree(symbol);
    if (same) return element(z);
  }
  for (auto const& name : nist)
    if (keyOfNistName(name) == key) return compound(nistParts(name));
  return std::nullopt;
}

void append(std::string& out, void const* p, std::size_t n) { out.append(static_cast<char const*>(p), n); }

bool writeTable(fs::path const& dir, std::string const& key, CrossSection const& cs) {
  std::string bytes;
  append(bytes, &kE0, 4);
  append(bytes, &kDE, 4);
  append(bytes, &kCount, 4);
  for (std::int32_t k = 0; k < kCount; ++k) {
    double e = double(kE0) + double(k) * double(kDE);
    auto v = cs(e);
    if (!v || !std::isfinite(*v) || *v < 0) {
      std::cerr << "tessarin-xray-data: no cross-section of " << key << " at " << e << " keV\n";
      return false;
    }
    float mmSquaredPerGram = float(*v * 100.0);  // cm^2/g -> mm^2/g
    append(bytes, &mmSquaredPerGram, 4);
  }
  return Tessarin::Filesystem::writeFileAtomic((dir / ("MuRho_" + key + ".bin")).string(), bytes);
}

// --- Tube spectra -----------------------------------------------------------------------------

constexpr int kTungsten = 74;
constexpr double kAnodeAngleDeg = 7.0;
// Thomson-Whiddington constant of tungsten (keV^2 cm^2/g): T^2 = T0^2 - C rho x.
constexpr double kWhiddington = 3.35e5;
// Kramers' constant: photons per keV per electron per unit Z, thick target, dN/dE = k Z (T0 - E) / E.
constexpr double kKramers = 2.2e-6;
// K-line photons per electron: kCharacteristic (U - 1)^kCharacteristicExponent, U = T0 / E_K.
constexpr double kCharacteristic = 3.8e-3;
constexpr double kCharacteristicExponent = 1.63;

double muTungsten(double e) {
  xrl_error* error = nullptr;
  double v = CS_Total(kTungsten, e, &error);
  if (error) {
    xrl_error_free(error);
    return 0.0;
  }
  return v;
}

// Mean transmission of a photon with mass attenuation mu (cm^2/g) out of the anode, over the
// electron energies T in [lower, T0] (one photon per unit T), each made at the Thomson-Whiddington
// depth u / C of T (u = T0^2 - T^2) and leaving at the anode angle. Integrated over u, where the
// integrand exp(-a u) / (2 T) is smooth; beyond 40 / a it is below e^-40 and left out.
double selfAbsorption(double mu, double lower, double t0) {
  if (!(t0 > lower)) return 0.0;
  double const a = mu / (kWhiddington * std::sin(kAnodeAngleDeg * M_PI / 180.0));
  double const full = t0 * t0 - lower * lower;
  double const top = a > 0 ? std::min(full, 40.0 / a) : full;
  int const n = 400;  // even, Simpson
  double const h = top / n;
  double sum = 0.0;
  for (int i = 0; i <= n; ++i) {
    double u = i * h;
    double f = std::exp(-a * u) / (2.0 * std::sqrt(t0 * t0 - u));
    sum += f * (i == 0 || i == n ? 1.0 : (i % 2 ? 4.0 : 2.0));
  }
  return sum * h / 3.0 / (t0 - lower);
}

std::vector<float> spectrum(int kV) {
  double const t0 = kV;
  int const bins = kV - 1;  // bin i covers [i + 1, i + 2] keV
  std::vector<double> photons(std::size_t(bins), 0.0);
  int const sub = 20;
  for (int i = 0; i < bins; ++i) {
    double sum = 0.0;
    for (int s = 0; s < sub; ++s) {
      double e = (i + 1) + (s + 0.5) / sub;
      double unabsorbed = kKramers * kTungsten * (t0 - e) / e;
      sum += unabsorbed * selfAbsorption(muTungsten(e), e, t0) / sub;
    }
    photons[std::size_t(i)] = sum;
  }
  xrl_error* error = nullptr;
  double edge = EdgeEnergy(kTungsten, K_SHELL, &error);
  if (error) xrl_error_free(error), edge = 0;
  if (edge > 0 && t0 > edge) {
    int const lines[] = {KL3_LINE, KL2_LINE, KM3_LINE, KM2_LINE, KN3_LINE, KN2_LINE};
    double rates[6] = {}, energies[6] = {}, total = 0;
    for (int l = 0; l < 6; ++l) {
      error = nullptr;
      rates[l] = RadRate(kTungsten, lines[l], &error);
      if (error) xrl_error_free(error), rates[l] = 0;
      error = nullptr;
      energies[l] = LineEnergy(kTungsten, lines[l], &error);
      if (error) xrl_error_free(error), rates[l] = 0;
      total += rates[l];
    }
    double const count = kCharacteristic * std::pow(t0 / edge - 1.0, kCharacteristicExponent);
    for (int l = 0; l < 6; ++l) {
      int bin = int(std::floor(energies[l])) - 1;
      if (total <= 0 || rates[l] <= 0 || bin < 0 || bin >= bins) continue;
      photons[std::size_t(bin)] += count * rates[l] / total * selfAbsorption(muTungsten(energies[l]), edge, t0);
    }
  }
  std::vector<float> out(photons.size());
  for (std::size_t i = 0; i < photons.size(); ++i) out[i] = float(std::max(photons[i], 0.0));
  return out;
}

bool writeSpectrum(fs::path const& dir, int kV) {
  std::vector<float> values = spectrum(kV);
  std::string bytes;
  append(bytes, values.data(), values.size() * sizeof(float));
  std::string name = "Spectrum_kV" + std::to_string(kV) + "_anodeAngle7_dE1.bin";
  return Tessarin::Filesystem::writeFileAtomic((dir / name).string(), bytes);
}

}  // namespace

int main(int argc, char** argv) {
  static_assert(sizeof(float) == 4 && std::endian::native == std::endian::little, "tables are little-endian f32");
  if (argc != 3 || std::strcmp(argv[1], "--output") != 0) {
    std::cerr << "usage: tessarin-xray-data --output DIR\n";
    return 2;
  }
  fs::path dir = argv[2];
  std::error_code ec;
  fs::create_directories(dir, ec);

  std::vector<std::string> nist;
  {
    int n = 0;
    xrl_error* error = nullptr;
    char** list = GetCompoundDataNISTList(&n, &error);
    if (error) xrl_error_free(error);
    for (int i = 0; list && i < n; ++i) {
      nist.emplace_back(list[i]);
      xrlFree(list[i]);
    }
    if (list) xrlFree(list);
  }

  for (char const* key : Tessarin::CT::XRayData::kMaterials) {
    auto cs = resolve(key, nist);
    if (!cs) {
      std::cerr << "tessarin-xray-data: no attenuation data for " << key << "\n";
      return 1;
    }
    if (!writeTable(dir, key, *cs)) return 1;
  }
  for (int kV : Tessarin::CT::XRayData::kSpectrumVoltages)
    if (!writeSpectrum(dir, kV)) {
      std::cerr << "tessarin-xray-data: cannot write the " << kV << " kV spectrum\n";
      return 1;
    }
  return 0;
}
