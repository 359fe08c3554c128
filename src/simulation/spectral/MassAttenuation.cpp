// Mass-attenuation tables, prefilter and detector responses, two-material decomposition.
#include "simulation/spectral/Spectral.h"

#include "Core/Log.h"
#include "Core/Resource.h"

#include <Eigen/Cholesky>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

namespace Tessarin::CT::Spectral {

namespace {

void logError(std::string const& message) {
  if (Log::enabled(Log::Error, kLogCategory)) Log::log(Log::Error, kLogCategory, message, {}, -1);
}

// Every energy at which the spectrum is weighted must have a value: a longer spectrum is refused.
bool responseOf(std::vector<float> const& energies, std::string const& key, std::vector<float> const& spectrum,
                std::vector<float>& mu) {
  if (spectrum.size() > energies.size()) {
    logError("Spectrum of " + std::to_string(spectrum.size()) + " bins for " + std::to_string(energies.size()) +
             " energies");
    return false;
  }
  return loadMuRho(key, energies, mu);
}

}  // namespace

bool loadMuRho(std::string const& key, std::vector<float> const& energies, std::vector<float>& result) {
  std::string const file = "MuRho_" + key + ".bin";
  auto bytes = Resource::query(kRepository, file);
  if (!bytes) {
    logError("Could not load mass attenuation of " + key);
    return false;
  }
  if (bytes->size() <= 11) {
    logError("File " + file + " does not contain any data");
    return false;
  }
  float e0 = 0, dE = 0;
  std::int32_t n = 0;
  std::memcpy(&e0, bytes->data(), 4);
  std::memcpy(&dE, bytes->data() + 4, 4);
  std::memcpy(&n, bytes->data() + 8, 4);
  // A count past the bytes, a negative count or a step that cannot divide is no table either.
  if (n < 0 || std::uint64_t(n) > (bytes->size() - 12) / 4 || !(dE > 0) || !std::isfinite(dE) ||
      !std::isfinite(e0)) {
    logError("File " + file + " does not contain a valid table");
    return false;
  }
  std::vector<float> v(static_cast<std::size_t>(n));
  if (n) std::memcpy(v.data(), bytes->data() + 12, std::size_t(n) * 4);

  result.resize(energies.size());
  if (energies.empty()) return true;
  float const eMax = std::fma(float(n - 1), dE, e0);
  for (std::size_t i = 0; i < energies.size(); ++i) {
    float const e = energies[i];
    if (!(e >= e0 && e <= eMax)) {
      logError("Mass attenuation coeffiecients are available for the energy range: [" + fixedText(e0) + ", " +
               fixedText(eMax) + "]. Requested energy " + fixedText(e) + " is out of range");
      return false;
    }
    float const u = (e - e0) / dE;
    std::int32_t k = std::int32_t(u);
    if (k >= n - 1) {
      result[i] = v[std::size_t(n - 1)];
      continue;
    }
    if (k < 0) k = 0;
    float const g = std::fma(float(k), dE, e0);
    float const t = (e - g) / dE;
    result[i] = std::fma(1.0f - t, v[std::size_t(k)], t * v[std::size_t(k) + 1]);
  }
  return true;
}

bool applyPrefilter(std::vector<float> const& energies, std::string const& key, float thickness, float density,
                    std::vector<float>& spectrum) {
  std::vector<float> mu;
  if (!responseOf(energies, key, spectrum, mu)) {
    logError("Application of prefilter failed");
    return false;
  }
  for (std::size_t i = 0; i < spectrum.size(); ++i) spectrum[i] *= std::exp(((-mu[i]) * density) * thickness);
  return true;
}

bool applyDetector(std::vector<float> const& energies, std::string const& key, float thickness, float density,
                   bool energyIntegrating, std::vector<float>& spectrum) {
  std::vector<float> mu;
  if (!responseOf(energies, key, spectrum, mu)) {
    logError("Application of detector failed");
    return false;
  }
  for (std::size_t i = 0; i < spectrum.size(); ++i) {
    float const absorbed = 1.0f - std::exp(((-mu[i]) * density) * thickness);
    spectrum[i] *= energyIntegrating ? energies[i] * absorbed : absorbed;
  }
  return true;
}

Eigen::Vector2f decomposeMuRho(std::string const& target, std::string const& basis1, std::string const& basis2,
                               std::vector<float> const& energies, std::vector<float> const& weights) {
  std::vector<float> mt, m1, m2;
  if (!loadMuRho(target, energies, mt) || !loadMuRho(basis1, energies, m1) || !loadMuRho(basis2, energies, m2)) {
    logError("MuRho decomposition failed");
    return Eigen::Vector2f::Zero();
  }
  // The weighted rows are formed in single precision; the normal equations square the condition
  // number, so they are formed and solved in double.
  Eigen::Index const n = Eigen::Index(std::min(energies.size(), weights.size()));
  Eigen::MatrixXd a(n, 2);
  Eigen::VectorXd b(n);
  Eigen::Index weighted = 0;
  for (Eigen::Index i = 0; i < n; ++i) {
    float const w = weights[std::size_t(i)];
    a(i, 0) = m1[std::size_t(i)] * w;
    a(i, 1) = m2[std::size_t(i)] * w;
    b[i] = mt[std::size_t(i)] * w;
    if (w != 0) ++weighted;
  }
  Eigen::Matrix2d m = a.transpose() * a;
  Eigen::Vector2d r = a.transpose() * b;
  Eigen::LDLT<Eigen::Matrix2d> ldlt(m);
  // A zero pivot of a system over several weighted energies means the bases cannot be told apart
  // (identical curves): any split fits, so none is reported as the answer. One energy is rank one
  // by nature, and any solution of its one equation serves.
  if (weighted >= 2 && !m.isZero(0.0)) {
    Eigen::Vector2d d = ldlt.vectorD();
    double const tiny = std::numeric_limits<float>::min();
    if (!(std::abs(d[0]) > tiny) || !(std::abs(d[1]) > tiny)) {
      logError("MuRho decomposition failed");
      return Eigen::Vector2f::Zero();
    }
  }
  return ldlt.solve(r).cast<float>();
}

}  // namespace Tessarin::CT::Spectral
